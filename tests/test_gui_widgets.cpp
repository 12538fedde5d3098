// The image button and the wizard page base, as real widgets drawn off screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include "kvpushbutton.h"
#include "kvwizardpage.h"
#include "qt_test_app.h"

namespace {

::testing::Environment* const g_qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtTestApplication("test_gui_widgets"));

// A picture whose every column has its own colour (red = column number).
QPixmap columns(int w, int h)
{
    // Red is twice the column number, so painted_column can halve it back: column 72 is stored as
    // 144. A picture may be at most 128 wide, or red would pass 255 and no longer name one column.
    QImage image(w, h, QImage::Format_RGB32);
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y)
            image.setPixel(x, y, qRgb(x * 2, 100, 200));
    return QPixmap::fromImage(image);
}

// Red value of the button's top-left pixel as painted.
int painted_column(KVPushButton& b)
{
    // grab() paints the widget into a pixmap at once, so a test can set state and see the result
    // without showing the button or running the event loop.
    return qRed(b.grab().toImage().pixel(0, 0)) / 2;
}

void send(QWidget& w, QEvent::Type type)
{
    QEvent e(type);
    QApplication::sendEvent(&w, &e);
}

}  // namespace

TEST(PushButton, LooksAreCutFromTheQuartersOfThePicture)
{
    struct Case {
        int w, h;
        // First picture column of each look, look * width / 4 with the product taken first: 10
        // columns give 0, 2, 5, 7, where steps of a rounded quarter would give 0, 2, 4, 6.
        int starts[4];
    };
    for (const Case& c : {Case{96, 16, {0, 24, 48, 72}}, Case{10, 4, {0, 2, 5, 7}}}) {
        KVPushButton b;
        b.SetStatePixmap(columns(c.w, c.h));
        EXPECT_EQ(b.minimumSize(), QSize(c.w / 4, c.h));
        b.resize(c.w / 4, c.h);
        for (int look = 0; look < 4; ++look) {
            b.state = look;
            EXPECT_EQ(painted_column(b), c.starts[look]) << c.w << " look " << look;
        }
        b.state = 7;  // out of range: the normal look
        EXPECT_EQ(painted_column(b), 0);
    }
    KVPushButton none;
    none.SetStatePixmap(QPixmap());
    EXPECT_EQ(none.minimumSize(), QSize(0, 0));
}

TEST(PushButton, HoverPressAndReleaseChangeTheLook)
{
    QWidget window;
    // The window's cursor is neither the default arrow nor the hand. A child without its own
    // cursor reports its parent's, so getting the old shape back after Leave means the button
    // dropped its cursor instead of setting an arrow.
    window.setCursor(Qt::IBeamCursor);
    KVPushButton b(&window);
    b.SetStatePixmap(columns(96, 16));
    b.setGeometry(0, 0, 24, 16);
    window.resize(200, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(b.state, 0);

    const Qt::CursorShape before = b.cursor().shape();
    send(b, QEvent::Enter);
    EXPECT_EQ(b.state, 1);
    EXPECT_EQ(b.cursor().shape(), Qt::PointingHandCursor);
    send(b, QEvent::Leave);
    EXPECT_EQ(b.state, 0);
    EXPECT_EQ(b.cursor().shape(), before);

    QSignalSpy clicked(&b, &QPushButton::clicked);
    QTest::mousePress(&b, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(b.state, 2);
    // QTest delivers the release to the button although the point is beyond its 24 by 16 area;
    // QPushButton then ends the press without emitting clicked.
    QTest::mouseRelease(&b, Qt::LeftButton, Qt::NoModifier, QPoint(150, 80));  // outside
    EXPECT_EQ(b.state, 0);
    EXPECT_EQ(clicked.count(), 0);

    QTest::mousePress(&b, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QTest::mouseRelease(&b, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(b.state, 0);  // normal after a click, not hover
    EXPECT_EQ(clicked.count(), 1);
}

TEST(PushButton, DisabledLookBlocksClicksUntilEnabled)
{
    KVPushButton b;
    b.SetStatePixmap(columns(96, 16));
    b.resize(24, 16);
    b.show();
    QSignalSpy clicked(&b, &QPushButton::clicked);
    b.SetButtonEnabled(false);
    EXPECT_EQ(b.state, 3);
    EXPECT_EQ(painted_column(b), 72);
    QTest::mouseClick(&b, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_EQ(b.state, 3);
    b.SetButtonEnabled(true);
    EXPECT_EQ(b.state, 0);
    QTest::mouseClick(&b, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(clicked.count(), 1);
    // setEnabled alone keeps the look.
    b.setEnabled(false);
    EXPECT_EQ(b.state, 0);
    EXPECT_FALSE(b.autoDefault());
}

TEST(WizardPage, NearWhiteAndShownUnlessRefused)
{
    QWidget parent;
    KVWizardPage page(&parent);
    EXPECT_EQ(page.initializePage(), 0);
    EXPECT_TRUE(page.hasMouseTracking());
    EXPECT_TRUE(page.autoFillBackground());
    // Naming the Inactive group makes the answer independent of which window has the focus.
    EXPECT_EQ(page.palette().color(QPalette::Inactive, QPalette::Window), QColor(255, 253, 255));
    page.resize(20, 20);
    EXPECT_EQ(page.grab().toImage().pixelColor(10, 10), QColor(255, 253, 255));
    page.show();
    // Called by name through the meta-object, which works only for a slot or an invokable method;
    // if the name were not found, the page would stay shown and the next check would fail.
    QMetaObject::invokeMethod(&page, "hide");
    EXPECT_TRUE(page.isHidden());
}
