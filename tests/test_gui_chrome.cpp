// The window chrome as real widgets drawn off screen: the frameless dialog,
// its title bars and bottom bar, and the companion product's dialogs.
#include <gtest/gtest.h>

// Mouse events go through the window, as the platform would send them:
// moves reach the widget that holds the press, also outside the window.
#define QTEST_QPA_MOUSE_HANDLING

#include <QApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include <memory>

#include "ihttpdownloads.h"
#include "kvappstatus.h"
#include "kvbottombar.h"
#include "kvdialog.h"
#include "kviphonedialog.h"
#include "kvpushbutton.h"
#include "kvtitlebar.h"
#include "local_http_server.h"

namespace {

// QtEnvironment makes this before the application and deletes it last, so SkinRoot may be called
// only between its SetUp and TearDown.
QTemporaryDir* g_home = nullptr;  // config folder and skins
// TestTranslator reads this on each lookup, so it must be set before the widget whose text is
// wanted is built. The fixture puts it back to false around every case.
bool g_english = false;

// Comes without a trailing slash; callers append a path that begins with one.
QString SkinRoot()
{
    return g_home->path() + QStringLiteral("/skins");
}

// Points the skin folders at pictures made by the test, and gives the few
// English texts the bottom bar needs.
class TestTranslator : public QTranslator {
public:
    // Hands back the path with %1 and %2 still in it, so the caller fills in language and skin
    // just as in the source text; "chinese" and 0 give the folder /chinese/skin0/ that MakeSkins
    // writes. A null string tells Qt that this translator has no text, and the source text is used
    // in its place.
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        const QByteArray ctx(context);
        const QString text = QString::fromUtf8(source);
        if (ctx == "KVAppStatus" && text == QStringLiteral(":/images/%1/skin%2/"))
            return SkinRoot() + QStringLiteral("/%1/skin%2/");
        if (g_english && ctx == "QObject" && text == QStringLiteral("<B><font color=\"#ffffff\"> 版本:"))
            return QStringLiteral("<B><font color=\"#ffffff\"> Current Version:");
        return QString();
    }
    // Nothing is loaded from a file here, so the base class would call itself empty, and
    // installTranslator looks at this before it announces a language change.
    bool isEmpty() const override { return false; }
};

// A picture of one colour; the tests tell pictures apart by colour.
void Picture(const QString& folder, const QString& name, int w, int h, QColor colour)
{
    // Saving an image does not create folders. mkpath also succeeds when the folder is already
    // there, so repeated calls for one skin do no harm. The folder must end in a slash, because
    // the file name is simply appended.
    QDir().mkpath(folder);
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    // A failed ASSERT leaves only this helper; the failure is recorded and MakeSkins carries on
    // with the next picture.
    ASSERT_TRUE(image.save(folder + name));
}

// Writes one numbered title per line in UTF-8, with no newline after the last: 3 lines give 标题0,
// 标题1 and 标题2. Opening for writing empties an older list first.
void TitleList(const QString& folder, int lines)
{
    QFile f(folder + QStringLiteral("title.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    QStringList titles;
    for (int i = 0; i < lines; ++i)
        titles << QStringLiteral("标题%1").arg(i);
    f.write(titles.join('\n').toUtf8());
}

// Builds three skin folders: Chinese and English skin 0 and Chinese skin 4. The sizes and colours
// here are the numbers the cases below compare with, so a change in one place needs the other
// changed too.
void MakeSkins()
{
    const QString zh0 = SkinRoot() + QStringLiteral("/chinese/skin0/");
    const QString en0 = SkinRoot() + QStringLiteral("/english/skin0/");
    const QString zh4 = SkinRoot() + QStringLiteral("/chinese/skin4/");
    for (const QString& folder : {zh0, en0, zh4}) {
        // BackgroundFillsTheWindow looks for exactly this colour.
        Picture(folder, "background.png", 665, 497, QColor(10, 20, 30));
        // The widths of max, min and exit are four times what WizardBarButtonSizes expects of the
        // buttons: 96 / 4 = 24, 92 / 4 = 23 and 112 / 4 = 28.
        Picture(folder, "max.png", 96, 16, Qt::red);
        Picture(folder, "min.png", 92, 16, Qt::green);
        Picture(folder, "help.png", 132, 22, Qt::blue);
        Picture(folder, "exit.png", 112, 16, Qt::yellow);
        Picture(folder, "logo.png", 82, 82, Qt::cyan);
        Picture(folder, "learn.png", 440, 40, Qt::magenta);
        Picture(folder, "rate.png", 440, 40, Qt::darkRed);
        Picture(folder, "qq.png", 380, 29, Qt::darkGreen);
    }
    Picture(zh0, "service.png", 212, 19, Qt::darkBlue);
    Picture(zh4, "service.png", 212, 19, Qt::darkBlue);
    Picture(zh4, "iphone.png", 384, 28, Qt::darkCyan);
    TitleList(zh0, 65);
    TitleList(en0, 65);
    // Longer than the skin 0 lists, since the cases select solutions up to 71 together with skin
    // 4; 73 lines cover the indexes 0 to 72.
    TitleList(zh4, 73);

    // "title.png": strip i is coloured red = i.
    QImage titles(240, 65 * 72, QImage::Format_RGB32);
    // Each strip is 72 rows high, so strip 9 fills rows 648 to 719 with red 9. The highest index,
    // 64, fits a colour channel, and PNG keeps the values exactly, so a test can read the strip
    // number back from a single pixel.
    for (int i = 0; i < 65; ++i)
        for (int y = 0; y < 72; ++y)
            for (int x = 0; x < 240; ++x)
                titles.setPixel(x, i * 72 + y, qRgb(i, 50, 50));
    ASSERT_TRUE(titles.save(zh0 + QStringLiteral("title.png")));

    // Companion pictures only in Chinese skin 4, every one its own colour.
    int n = 0;
    // The counter runs on through both names, so green goes from 10 to 120 and no two pictures
    // match: dobackground_phone.png is the fourth and gets 40, clbackground_phone.png is the tenth
    // and gets 100.
    for (const char* base : {"dobackground", "clbackground"})
        for (const char* variant : {"", "_u", "_sd", "_phone", "_disk", "_photo"})
            Picture(zh4, QStringLiteral("%1%2.png").arg(base, variant), 417, 283, QColor(200, 10 * ++n, 0));
    Picture(zh4, "dobutton.png", 400, 23, QColor(1, 2, 3));
    // The tests get the picture number back by dividing the channel by its step: clbutton3.png has
    // blue 120, and 120 / 40 = 3. The download pictures below work the same way with green and a
    // step of 30.
    for (int i = 1; i <= 5; ++i)
        Picture(zh4, QStringLiteral("clbutton%1.png").arg(i), 400, 23, QColor(0, 0, 40 * i));
    for (int i = 1; i <= 7; ++i)
        Picture(zh4, QStringLiteral("download_%1.png").arg(i), 40, 40, QColor(0, 30 * i, 0));
}

// GoogleTest runs SetUp once before the first case and TearDown once after the last, and it owns
// the object registered below. All cases therefore share one QApplication, one translator and one
// set of pictures.
class QtEnvironment : public ::testing::Environment {
public:
    // The order counts: the folder comes first because the environment variables and pictures use
    // it, and both variables must be set before the QApplication is made.
    void SetUp() override
    {
        g_home = new QTemporaryDir();
        // The registry file and the installation id land in a throw-away folder.
        qputenv("XDG_CONFIG_HOME", (g_home->path() + QStringLiteral("/config")).toUtf8());
        // A platform chosen by whoever starts the tests is kept. The QApplication constructor
        // loads the platform plugin, so setting this later would have no effect.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps referring to argc and argv for as long as it lives, so they must
        // outlast this function; hence static.
        static int argc = 1;
        static char name[] = "test_gui_chrome";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        translator_ = new TestTranslator;
        QCoreApplication::installTranslator(translator_);
        MakeSkins();
    }
    void TearDown() override
    {
        // The translator goes first, while the application it is installed in still exists, and
        // the temporary folder goes last, since deleting it removes the pictures and settings from
        // disk.
        delete translator_;
        delete app_;
        delete g_home;
    }

private:
    QApplication* app_ = nullptr;
    QTranslator* translator_ = nullptr;
};

::testing::Environment* const g_qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Collects the addresses the program asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Addresses in the order they were opened. Nothing is removed on its own; a test clears the
    // list before each click it wants to count.
    QList<QUrl> urls;
public slots:
    // QDesktopServices finds this slot by the name "open" given to setUrlHandler, so renaming it
    // would only show up when the tests run.
    void open(const QUrl& url) { urls.append(url); }
};

// The point must lie inside the pixmap; by default it is the top left corner, which is enough for
// pictures of one colour.
QRgb PixelOf(const QPixmap& pixmap, QPoint at = QPoint(0, 0))
{
    return pixmap.toImage().pixel(at);
}

// Searches the whole tree below the parent for both type and object name. A missing child is
// recorded as a failure with its name, but the test goes on and gets a null pointer.
template <class T>
T* Child(QObject* parent, const char* name)
{
    T* child = parent->findChild<T*>(QLatin1String(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

// Each case from its own working directory, in Chinese skin 0, with the site
// on a local server that answers nothing unless told to.
class Chrome : public ::testing::Test {
protected:
    // The old folder and site are saved before they are replaced, and the server must be running
    // before its address can become the site. Relative file names in the cases then land in this
    // case's own work folder.
    void SetUp() override
    {
        oldDir = QDir::currentPath();
        ASSERT_TRUE(work.isValid());
        QDir::setCurrent(work.path());
        server = std::make_unique<TestServer>();
        Response silent;
        silent.silent = true;
        server->Route("/download/brenvatoki/silent/", silent);
        oldSite = g_SiteUrl;
        g_SiteUrl = server->Base();
        g_english = false;
        SetSkin(0, 0, 0);
    }
    // Also runs after a failed assertion, so whatever a case must not leave behind for the next
    // one is undone here rather than at the end of the case.
    void TearDown() override
    {
        // The handler object is a local variable of the test and is gone by now; Qt must not call
        // it any more.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        // Has to name the same scope, organisation and application as WriteRegistry, or it would
        // clear a different file. The file is shared by the whole run, so a key left here would
        // make the next case see an installed companion.
        QSettings registry(QSettings::IniFormat, QSettings::UserScope, "HKEY_CURRENT_USER", "Software");
        registry.clear();
        registry.sync();
        g_english = false;
        SetSkin(0, 0, 0);
        g_SiteUrl = oldSite;
        server.reset();
        // A case may have ended in another folder, as CompanionInstalledStartsFromItsOwnFolder
        // does. Going back also leaves the work folder before its member is destroyed and deletes
        // it.
        QDir::setCurrent(oldDir);
    }
    // Sets all three values in one go, so that a case never mixes its own skin with the solution
    // of an earlier one. Widgets are built after this call so that they start out with the new
    // values.
    static void SetSkin(int language, int skin, int solution)
    {
        g_AppStatus.SetLanguage(language);
        g_AppStatus.SetSkin(skin);
        g_AppStatus.SetSolution(solution);
    }
    // What SetUp found, put back by TearDown.
    QString oldDir, oldSite;
    QTemporaryDir work;
    // New for each case, so request counts start at 0 and a case can compare them with plain
    // numbers.
    std::unique_ptr<TestServer> server;
};

// A dialog shown at a known place with a known minimum size.
struct ShownDialog {
    // All the work is done here and nothing is kept, so the object's lifetime does not matter. The
    // default rectangle spans x 100 to 499 and y 100 to 399, numbers the dragging cases rely on,
    // and the 300x200 minimum is what their clamped cases run into. Waiting for exposure makes
    // sure a native window exists, without which windowHandle() would be null.
    explicit ShownDialog(KVDialog& d, QRect geometry = QRect(100, 100, 400, 300))
    {
        d.setMinimumSize(300, 200);
        d.setGeometry(geometry);
        d.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&d));
    }
};

// ------------------------------------------------------------- dialog base

class Probe : public KVDialog {
public:
    using KVDialog::HitTest;
    using KVDialog::borderWidth;
    // The flag is changed first so that the rebuilt layout can take it into account. Called before
    // the dialog is shown, it gives a window that never displayed the bar.
    void DropBottomBar()
    {
        showBottomBar = false;
        RebuildLayout();
    }
};

// Two spies tell a swallowed key from a hidden window: Escape must neither hide the dialog nor end
// it with a result. Return is sent to the dialog, not to the button, so the click can only come
// through the dialog's default button handling.
TEST_F(Chrome, EscapeIsSwallowedAndEnterStillClicksTheDefault)
{
    KVDialog d;
    auto* ok = new QPushButton(QStringLiteral("OK"), d.CentralWidget());
    ok->setDefault(true);
    ShownDialog shown(d);
    QSignalSpy finished(&d, &QDialog::finished);
    QSignalSpy clicked(ok, &QPushButton::clicked);
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(finished.count(), 0);
    QTest::keyClick(&d, Qt::Key_Return);
    EXPECT_EQ(clicked.count(), 1);
}

// Runs the same steps for a resizable and a fixed dialog. In the fixed one the button is hidden
// and both double clicks must leave the geometry alone, which is why the first expectation depends
// on the flag and the second does not.
TEST_F(Chrome, MaximiseFillsTheWorkAreaAndRestoresOnlyWhenResizable)
{
    const QRect workArea = QGuiApplication::primaryScreen()->availableGeometry();
    for (bool resizable : {true, false}) {
        SCOPED_TRACE(resizable);
        KVDialog d;
        d.SetMaximizable(resizable);
        ShownDialog shown(d);
        const QRect normal = d.geometry();
        auto* bar = d.TitleBar();
        auto* max = Child<KVPushButton>(bar, "maxButton");
        // isVisibleTo asks whether the button would show if the bar did, so the answer does not
        // depend on the state of the window around it.
        EXPECT_EQ(max->isVisibleTo(bar), resizable);
        if (resizable) {
            QTest::mouseClick(max, Qt::LeftButton);
            EXPECT_EQ(d.geometry(), workArea);
            EXPECT_TRUE(d.IsMaximized());
            QTest::mouseClick(max, Qt::LeftButton);
            EXPECT_EQ(d.geometry(), normal);
            EXPECT_FALSE(d.IsMaximized());
        }
        // A spot in the middle of the bar without a button on it, so the double click reaches the
        // bar itself.
        const QPoint empty(bar->width() / 2, 10);
        QTest::mouseDClick(bar, Qt::LeftButton, Qt::NoModifier, empty);
        EXPECT_EQ(d.geometry(), resizable ? workArea : normal);
        QTest::mouseDClick(bar, Qt::LeftButton, Qt::NoModifier, empty);
        EXPECT_EQ(d.geometry(), normal);
    }
}

// The rectangle to return to is the one in force when SetCentralWidget was called. The later
// setGeometry gives the window another place and size on purpose: if restoring brought that back,
// the comparison with atChange would fail.
TEST_F(Chrome, RestoreReturnsToTheGeometryOfTheLastContentChange)
{
    KVDialog d;
    ShownDialog shown(d, QRect(40, 50, 420, 310));
    d.SetCentralWidget(new QLabel(QStringLiteral("page")));
    const QRect atChange = d.geometry();
    d.setGeometry(60, 70, 500, 350);
    // Enlarges the window directly instead of through the title bar, so the double click below has
    // to recognise a state the bar did not bring about itself.
    d.showFullScreen();
    EXPECT_EQ(d.geometry(), QGuiApplication::primaryScreen()->availableGeometry());
    QTest::mouseDClick(d.TitleBar(), Qt::LeftButton, Qt::NoModifier, QPoint(d.TitleBar()->width() / 2, 10));
    EXPECT_EQ(d.geometry(), atChange);
    EXPECT_FALSE(d.IsMaximized());
}

TEST_F(Chrome, TitleBarButtonMasks)
{
    KVDialog d;
    ShownDialog shown(d);
    auto* bar = d.TitleBar();
    // Looks the button up again on every call, so the answer stays right after the button set has
    // changed.
    auto visible = [bar](const char* name) { return Child<QWidget>(bar, name)->isVisibleTo(bar); };
    // The default bar hides its help button.
    EXPECT_TRUE(visible("maxButton") && visible("minButton") && visible("closeButton"));
    EXPECT_FALSE(visible("helpButton"));
    EXPECT_TRUE(bar->styleSheet().startsWith(QStringLiteral("QLabel{font-size:24px;"))) << bar->styleSheet().toStdString();

    d.SetTitleBarButtons(KVTitleButtonMin | KVTitleButtonClose);
    EXPECT_FALSE(visible("maxButton"));
    EXPECT_TRUE(visible("minButton") && visible("closeButton"));
    EXPECT_EQ(bar->GetButtons(), 11);

    // Even from an empty set, switching resizing off and on again must bring back the three
    // default buttons, while help stays hidden.
    d.SetTitleBarButtons(0);
    d.SetMaximizable(false);
    d.SetMaximizable(true);
    EXPECT_TRUE(visible("maxButton") && visible("minButton") && visible("closeButton"));
    EXPECT_FALSE(visible("helpButton"));
}

// exec() blocks, so the clicks are queued beforehand and run inside its event loop. The window is
// brought back from the minimised state before the close button is clicked. Closing this way
// yields 0, the value of QDialog::Rejected.
TEST_F(Chrome, CloseButtonEndsTheModalRunWithZeroAndMinimiseMinimises)
{
    KVDialog d;
    d.setMinimumSize(300, 200);
    QTimer::singleShot(50, &d, [&d] {
        auto* min = Child<KVPushButton>(d.TitleBar(), "minButton");
        QTest::mouseClick(min, Qt::LeftButton);
        EXPECT_TRUE(d.isMinimized());
        d.showNormal();
        QTest::mouseClick(Child<KVPushButton>(d.TitleBar(), "closeButton"), Qt::LeftButton);
    });
    EXPECT_EQ(d.exec(), 0);
    EXPECT_FALSE(d.isVisible());
}

// QRect::right() and bottom() name the last pixel inside, hence the extra 1 in the sums. In a
// 400x300 window the content runs from x 12 to 387, and the bottom bar, 38 high and ending at y
// 297, starts at y 260, so the content has to end above that. Without the bar the content itself
// reaches 297.
TEST_F(Chrome, LayoutWithAndWithoutTheBottomBar)
{
    for (bool bottom : {true, false}) {
        SCOPED_TRACE(bottom);
        Probe d;
        if (!bottom)
            d.DropBottomBar();
        ShownDialog shown(d);
        // Qt normally puts layout work off to the event loop; this computes the geometry now,
        // before it is measured.
        d.layout()->activate();
        EXPECT_EQ(d.TitleBar()->height(), 30);
        EXPECT_EQ(d.TitleBar()->geometry().top(), 0);
        EXPECT_EQ(d.BottomBar()->isVisible(), bottom);
        const QRect content = d.CentralWidget()->geometry();
        EXPECT_EQ(content.left(), 2 + 10);
        EXPECT_EQ(content.right(), d.width() - 1 - 2 - 10);
        if (bottom) {
            EXPECT_EQ(d.BottomBar()->height(), 38);
            EXPECT_EQ(d.BottomBar()->geometry().bottom(), d.height() - 1 - 2);
            EXPECT_LT(content.bottom(), d.BottomBar()->geometry().top());
        } else {
            EXPECT_EQ(content.bottom(), d.height() - 1 - 2);
        }
    }
}

// The old bar stays a child of the dialog, so pointers to it remain valid until the dialog goes,
// but it must be hidden and cut off. Emitting its signal by hand plays the part of a click on a
// bar that can no longer be clicked.
TEST_F(Chrome, ReplacedTitleBarIsHiddenAndSilent)
{
    KVDialog d;
    ShownDialog shown(d);
    auto* old = d.TitleBar();
    auto* wizard = new KVWizardTitleBar;
    d.SetTitleBar(wizard);
    EXPECT_EQ(wizard->parent(), &d);
    EXPECT_EQ(old->parent(), &d);
    EXPECT_FALSE(old->isVisible());
    d.layout()->activate();
    EXPECT_EQ(wizard->height(), 115);
    QSignalSpy finished(&d, &QDialog::finished);
    emit static_cast<KVTitleBar*>(old)->signal_close(0);
    EXPECT_EQ(finished.count(), 0);
    // The spy has counted nothing so far, so a total of 1 shows that only the new bar is
    // connected, and connected once.
    emit wizard->signal_close(0);
    EXPECT_EQ(finished.count(), 1);
}

// The dialog is never shown; its size and border are enough, since HitTest takes points in window
// coordinates. Corners are listed beside the sides they touch because a corner point lies in two
// edge zones and must be reported as the corner.
TEST_F(Chrome, HitTestRegions)
{
    Probe d;
    d.resize(400, 300);
    d.borderWidth = 4;
    const struct { QPoint at; KVDialog::ResizeRegion region; } cases[] = {
        {{1, 1}, KVDialog::TopLeft},     {{1, 298}, KVDialog::BottomLeft}, {{1, 150}, KVDialog::Left},
        {{398, 1}, KVDialog::TopRight},  {{398, 298}, KVDialog::BottomRight}, {{398, 150}, KVDialog::Right},
        {{200, 1}, KVDialog::Top},       {{200, 298}, KVDialog::Bottom},   {{200, 150}, KVDialog::None},
        {{396, 296}, KVDialog::None},
    };
    // The last case lies right on the limit: 400 - 4 = 396 and 300 - 4 = 296, and that point still
    // counts as inside.
    for (const auto& c : cases)
        EXPECT_EQ(d.HitTest(c.at), c.region) << c.at.x() << "," << c.at.y();
    // A dialog that cannot be resized has no regions at all; the same point was TopLeft a moment
    // ago.
    d.SetMaximizable(false);
    EXPECT_EQ(d.HitTest(QPoint(1, 1)), KVDialog::None);

    // With the shipped border of 0 the regions lie just outside the window.
    Probe plain;
    // The limits are now 0 and 400, and both comparisons leave out the limit itself: x = 401 is
    // Right and -1 is beyond the left edge, while (0, 0) is nothing.
    plain.resize(400, 300);
    EXPECT_EQ(plain.HitTest(QPoint(0, 0)), KVDialog::None);
    EXPECT_EQ(plain.HitTest(QPoint(401, 150)), KVDialog::Right);
    EXPECT_EQ(plain.HitTest(QPoint(-1, -1)), KVDialog::TopLeft);
}

// Press inside, let the cursor timer see the pointer beyond an edge, then drag.
TEST_F(Chrome, DraggingAcrossAnEdgeResizesAndRespectsTheMinimum)
{
    // Expected rectangles are given by their inclusive corners. In "right" only the right edge
    // follows the pointer, to 560. When clamped, the right edge stops at 100 + 300 = 400 and the
    // top edge at 399 - 200 = 199; the opposite edge stays where it was.
    const struct {
        const char* name;
        QPoint cursor;   // global, where the cursor timer sees the pointer
        QPoint moveTo;   // global, the drag's move event
        Qt::CursorShape shape;
        QRect expected;
    } cases[] = {
        // The window is (100,100) 400x300: right edge 499, bottom 399.
        {"right", {520, 250}, {560, 250}, Qt::SizeHorCursor, QRect(QPoint(100, 100), QPoint(560, 399))},
        {"bottom", {300, 420}, {300, 450}, Qt::SizeVerCursor, QRect(QPoint(100, 100), QPoint(499, 450))},
        {"top-left", {90, 90}, {80, 70}, Qt::SizeFDiagCursor, QRect(QPoint(80, 70), QPoint(499, 399))},
        {"bottom-left", {90, 420}, {60, 430}, Qt::SizeBDiagCursor, QRect(QPoint(60, 100), QPoint(499, 430))},
        // A move far back inside is clamped to the minimum size.
        {"right clamped", {520, 250}, {150, 250}, Qt::SizeHorCursor, QRect(QPoint(100, 100), QPoint(400, 399))},
        {"top clamped", {300, 90}, {300, 390}, Qt::SizeVerCursor, QRect(QPoint(100, 199), QPoint(499, 399))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KVDialog d;
        ShownDialog shown(d);
        QWindow* window = d.windowHandle();
        // The pointer goes down well inside the window; the region comes from the cursor position
        // set next, not from the place of the press.
        QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
        QCursor::setPos(c.cursor);
        // The shape changes when the cursor timer next fires, so the test polls for it. It also
        // proves that the region is known before the drag's move arrives.
        QTRY_COMPARE(d.cursor().shape(), c.shape);
        // The table holds global points but the event wants window coordinates: 560 - 100 = 460
        // across in the first case.
        QTest::mouseMove(window, c.moveTo - d.geometry().topLeft());
        EXPECT_EQ(d.geometry(), c.expected);
        // The origin is read again because the drag may have moved it; in "top-left" it is (80,
        // 70) by now, which makes the release point (0, 0).
        QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, c.moveTo - d.geometry().topLeft());
        // Parks the pointer at a point that lies inside the window in every case, and waits until
        // the dialog has noticed.
        QCursor::setPos(QPoint(300, 250));
        QTRY_COMPARE(d.cursor().shape(), Qt::ArrowCursor);
    }
}

// Covers both reasons for no resize: a pointer that is over the content, and a dialog that may not
// be resized although the pointer is beyond its edge.
TEST_F(Chrome, DragWithoutAResizeRegionNeverMovesOrResizes)
{
    KVDialog d;
    ShownDialog shown(d);
    const QRect before = d.geometry();
    // Put in a known place first, because the pointer position outlives the earlier cases.
    QCursor::setPos(QPoint(300, 250));
    QTRY_COMPARE(d.cursor().shape(), Qt::ArrowCursor);
    QWindow* window = d.windowHandle();
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
    QTest::mouseMove(window, QPoint(250, 200));
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, QPoint(250, 200));
    EXPECT_EQ(d.geometry(), before);

    KVDialog fixed;
    fixed.SetMaximizable(false);
    ShownDialog shownFixed(fixed);
    QCursor::setPos(QPoint(520, 250));
    // Nothing is expected to change, so there is nothing to poll for; the fixed wait gives the
    // cursor timer time to fire.
    QTest::qWait(60);
    EXPECT_EQ(fixed.cursor().shape(), Qt::ArrowCursor);
    QTest::mousePress(fixed.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
    // Window x 460 is global 560, the same move that widens the window in the "right" case above.
    QTest::mouseMove(fixed.windowHandle(), QPoint(460, 150));
    QTest::mouseRelease(fixed.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(460, 150));
    EXPECT_EQ(fixed.geometry(), QRect(100, 100, 400, 300));
}

// The points lie near the left edge and in the bottom right corner. As the picture has a single
// colour, this proves that the whole window is covered, not how the picture is placed.
TEST_F(Chrome, BackgroundFillsTheWindow)
{
    KVDialog d;
    ShownDialog shown(d);
    const QImage painted = d.grab().toImage();
    EXPECT_EQ(painted.pixel(1, 100), qRgb(10, 20, 30));
    EXPECT_EQ(painted.pixel(398, 298), qRgb(10, 20, 30));
}

// ---------------------------------------------------------------- title bars

TEST_F(Chrome, DraggingTheTitleBarMovesTheWindow)
{
    KVDialog d;
    ShownDialog shown(d);
    QWindow* window = d.windowHandle();
    const QPoint press(200, 15);
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, press);
    // The window follows by the distance from the press: 100 + 30 = 130 and 100 + 20 = 120.
    QTest::mouseMove(window, press + QPoint(30, 20));
    EXPECT_EQ(d.pos(), QPoint(130, 120));
    // The window moved under the pointer: the pointer is at `press` again.
    QTest::mouseMove(window, press + QPoint(-50, 5));
    // Counted from the new position: 130 - 50 = 80 and 120 + 5 = 125.
    EXPECT_EQ(d.pos(), QPoint(80, 125));
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, press);
    // After the release a move must no longer drag the window, so the position stays.
    QTest::mouseMove(window, press + QPoint(40, 40));
    EXPECT_EQ(d.pos(), QPoint(80, 125));
}

// The main window's side of the shrink-on-drag, as the main window does it.
class WizardWindow : public KVDialog {
public:
    // The bar only reports where the drag began; shrinking the window and clearing its enlarged
    // state is left to the window. The handler keeps each point so that a test can count the
    // requests, and SetTitleBar makes the dialog the bar's parent, so nothing has to be deleted
    // here.
    WizardWindow()
    {
        bar = new KVWizardTitleBar;
        SetTitleBar(bar);
        connect(bar, &KVWizardTitleBar::signal_restoreNormalSizeAt, this, [this](const QPoint& at) {
            restores.append(at);
            resize(minimumSize());
            maximized = false;
        });
    }
    KVWizardTitleBar* bar;
    QList<QPoint> restores;
};

// The first move after a press asks for the shrink and leaves the window where it is; from the
// second move on the window follows. The minimum size matters, as the handler shrinks to it.
TEST_F(Chrome, WizardBarShrinksTheEnlargedWindowOnTheFirstMove)
{
    WizardWindow d;
    d.setMinimumSize(665, 497);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    d.showFullScreen();
    const QPoint origin = d.pos();
    QWindow* window = d.windowHandle();
    const QPoint press(300, 40);
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, press);
    QTest::mouseMove(window, press + QPoint(10, 5));
    ASSERT_EQ(d.restores.size(), 1);
    // The reported point is the global place of the press, not of the move.
    EXPECT_EQ(d.restores.first(), origin + press);
    EXPECT_EQ(d.size(), QSize(665, 497));
    EXPECT_EQ(d.pos(), origin);
    EXPECT_FALSE(d.IsMaximized());
    QTest::mouseMove(window, press + QPoint(20, 8));
    // The full distance from the press counts, (20, 8), not just the (10, 3) since the previous
    // move.
    EXPECT_EQ(d.pos(), origin + QPoint(20, 8));
    // The pointer stays over the same spot of the moving window.
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, press);

    // At its minimum size the window only moves. (Another spot, or the two
    // presses would make a double click.)
    const QPoint start = d.pos();
    const QPoint again(150, 60);
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, again);
    QTest::mouseMove(window, again + QPoint(2, 2));
    QTest::mouseMove(window, again + QPoint(5, 5));
    EXPECT_EQ(d.restores.size(), 1);
    // The first move only starts the drag here too: had it already shifted the window by 2, the
    // second, given in window coordinates, would have ended at 7 instead of 5.
    EXPECT_EQ(d.pos(), start + QPoint(5, 5));
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, again);
}

// Solution n must show strip n of title.png, checked at the first and last index; -1 stands for no
// solution and must give an empty label that still keeps its 240x72 size.
TEST_F(Chrome, WizardTitleStripFollowsTheSolution)
{
    const struct { int solution; int strip; } cases[] = {{0, 0}, {9, 9}, {64, 64}, {-1, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.solution);
        // Set before the bar is built, so the bar finds the value when it is constructed.
        g_AppStatus.SetSolution(c.solution);
        KVWizardTitleBar bar;
        auto* strip = Child<QLabel>(&bar, "titleLabel");
        EXPECT_EQ(strip->size(), QSize(240, 72));
        const QPixmap shown = strip->pixmap(Qt::ReturnByValue);
        if (c.strip < 0) {
            EXPECT_TRUE(shown.isNull());
            continue;
        }
        ASSERT_EQ(shown.size(), QSize(240, 72));
        EXPECT_EQ(qRed(PixelOf(shown)), c.strip);
        // The opposite corner is checked as well: a cut that was a row off would pick up the red
        // of the neighbouring strip.
        EXPECT_EQ(qRed(PixelOf(shown, QPoint(239, 71))), c.strip);
    }
}

// The bar is shown on its own, without a dialog, so the sizes come from the bar and not from a
// window layout.
TEST_F(Chrome, WizardBarButtonSizes)
{
    KVWizardTitleBar bar;
    bar.resize(800, 115);
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    EXPECT_EQ(Child<QWidget>(&bar, "maxButton")->size(), QSize(24, 16));
    EXPECT_EQ(Child<QWidget>(&bar, "minButton")->size(), QSize(23, 16));
    EXPECT_EQ(Child<QWidget>(&bar, "closeButton")->size(), QSize(28, 16));
    EXPECT_EQ(Child<QWidget>(&bar, "helpButton")->size(), QSize(113, 42));
    EXPECT_EQ(Child<QWidget>(&bar, "rateButton")->size(), QSize(113, 42));
    EXPECT_EQ(Child<QWidget>(&bar, "serviceButton")->height(), 19);
    EXPECT_EQ(Child<QLabel>(&bar, "logoLabel")->size(), QSize(82, 82));
}

TEST_F(Chrome, SiteButtonsOpenTheirPages)
{
    UrlCatcher catcher;
    // Only https addresses are caught, which is the scheme the site address must have for the
    // clicks to be seen here. TearDown removes the handler.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    WizardWindow d;
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    // Wholly on the screen, where the clicks land; the window mask follows
    // the new size at the next paint.
    d.setGeometry(0, 0, 800, 560);
    d.layout()->activate();
    d.repaint();
    // Each button is looked up inside the bar that owns it; the contact button sits in the bottom
    // bar, the other three in the wizard bar.
    const struct { QWidget* owner; const char* button; const char* page; } cases[] = {
        {d.bar, "serviceButton", "/software/service"},
        {d.bar, "helpButton", "/software/help/"},
        {d.bar, "rateButton", "/software/praise/"},
        {d.BottomBar(), "contactButton", "/software/qq/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // Emptied per button, so a size of 1 means one click opened exactly one page.
        catcher.urls.clear();
        QTest::mouseClick(Child<KVPushButton>(c.owner, c.button), Qt::LeftButton);
        ASSERT_EQ(catcher.urls.size(), 1);
        EXPECT_EQ(catcher.urls.first(), QUrl(g_SiteUrl + QLatin1String(c.page)));
    }
}

// ---------------------------------------------------------------- bottom bar

TEST_F(Chrome, BottomBarShowsVersionAndContactLine)
{
    // TestTranslator has an English text for the version prefix only, so the contact line is
    // expected in Chinese in both rounds.
    const struct { int language; const char* version; } cases[] = {
        {0, "<B><font color=\"#ffffff\"> 版本:4.7.0.2</B>"},
        {1, "<B><font color=\"#ffffff\"> Current Version:4.7.0.2</B>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        g_english = c.language == 1;
        g_AppStatus.SetLanguage(c.language);
        g_AppStatus.SetSite(5);
        KVBottomBar bar;
        EXPECT_EQ(Child<QLabel>(&bar, "versionLabel")->text(), QString::fromUtf8(c.version));
        auto* contact = Child<QLabel>(&bar, "contactLabel");
        EXPECT_EQ(contact->text(), QStringLiteral("<B><font color=\"#ffffff\">客服电话：000-00000005</B>"));
        EXPECT_TRUE(contact->openExternalLinks());
    }
}

// ------------------------------------------------------------ companion product

// Answers the modal windows that goIphone opens, one decision per window.
struct ModalDriver {
    // Each entry is the window title, a bar and the text, the form used by the expected strings
    // below.
    QStringList boxes;          // texts of the information boxes, answered with OK
    int downloadDialogs = 0;
    // Asked again on every tick while a download dialog is on top. Returning false means "not
    // yet"; after true it is dropped and not called again.
    std::function<bool(KVIphoneDialog*)> onDownload;  // true when done with it
    QTimer timer;
    // goIphone blocks in its modal windows, so the answers have to come from a timer that fires
    // within their event loops. The lambda holds this object's address, so a driver must stay
    // where it was made; its timer stops when it is destroyed.
    ModalDriver()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                boxes << box->windowTitle() + QLatin1Char('|') + box->text();
                box->button(QMessageBox::Ok)->click();
            } else if (auto* dialog = qobject_cast<KVIphoneDialog*>(modal)) {
                // The same dialog is seen on many ticks; the property marks it so that it is
                // counted once.
                if (dialog->property("seen").isNull()) {
                    dialog->setProperty("seen", true);
                    ++downloadDialogs;
                }
                if (onDownload && onDownload(dialog))
                    onDownload = nullptr;
            }
        });
        timer.start(20);
    }
};

// Writes one group to the settings file that stands in for the registry. Publisher is always
// stored, because a group without any value would not exist in an INI file, and "key there,
// INSTDIR missing" could not be set up.
void WriteRegistry(const QString& key, const QVariant& installDir, bool withInstallDir = true)
{
    QSettings registry(QSettings::IniFormat, QSettings::UserScope, "HKEY_CURRENT_USER", "Software");
    registry.beginGroup(key);
    registry.setValue(QStringLiteral("Publisher"), QStringLiteral("someone"));
    if (withInstallDir)
        registry.setValue(QStringLiteral("INSTDIR"), installDir);
    registry.endGroup();
    // Writes the file now, so that code reading it through its own QSettings object finds the
    // entries.
    registry.sync();
}

// A relative name: it means the file in the current folder, which is the case's work folder.
const QString kInstaller = QStringLiteral("brenvatoki_silent.exe");
const QString kNoInstallDir = QStringLiteral("提示|HKEY_CURRENT_USER\\Software\\zudurazezirivorodiv\\未找到INSTDIR!");
const QString kInUse = QStringLiteral("提示|当前安装包正在使用，请稍后!");

TEST_F(Chrome, CompanionKeyMissingOffersTheDownload)
{
    // A key that differs only in letter case is somebody else's.
    for (bool otherCase : {false, true}) {
        SCOPED_TRACE(otherCase);
        if (otherCase)
            WriteRegistry(QStringLiteral("Zudurazezirivorodiv"), QStringLiteral("/opt"));
        // Both rounds share one server, so the count is compared with what the earlier round left.
        const int before = server->Count("/download/brenvatoki/silent/");
        ModalDriver driver;
        driver.onDownload = [&](KVIphoneDialog* dialog) {
            // Cancelling waits until the request has reached the server; clicking at once could
            // end the download before it was made and the count would depend on timing.
            if (server->Count("/download/brenvatoki/silent/") == before)
                return false;
            QTest::mouseClick(Child<KVPushButton>(dialog, "cancelButton"), Qt::LeftButton);
            return true;
        };
        KVBottomBar bar;
        bar.goIphone();
        EXPECT_EQ(driver.downloadDialogs, 1);
        EXPECT_TRUE(driver.boxes.isEmpty());
        EXPECT_EQ(server->Count("/download/brenvatoki/silent/"), before + 1);
        EXPECT_TRUE(QFileInfo(kInstaller).isFile());
        // The server got the request but sent nothing, so the file was created and stayed empty.
        EXPECT_EQ(QFileInfo(kInstaller).size(), 0);
        EXPECT_EQ(QDir::currentPath(), work.path());
    }
}

// A missing value and an empty one must lead to the same notice. There is neither a download
// dialog nor an installer file nor a request to the server.
TEST_F(Chrome, CompanionKeyWithoutInstallDirOnlyInforms)
{
    const struct { const char* name; QVariant dir; bool present; } cases[] = {
        {"missing", QVariant(), false},
        {"empty", QString(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRegistry(QStringLiteral("zudurazezirivorodiv"), c.dir, c.present);
        ModalDriver driver;
        KVBottomBar bar;
        bar.goIphone();
        EXPECT_EQ(driver.boxes, QStringList{kNoInstallDir});
        EXPECT_EQ(driver.downloadDialogs, 0);
        EXPECT_FALSE(QFileInfo::exists(kInstaller));
    }
    EXPECT_EQ(server->Count("/download/brenvatoki/silent/"), 0);
}

TEST_F(Chrome, CompanionInstalledStartsFromItsOwnFolder)
{
    const QString folder = work.path() + QStringLiteral("/Companion App");
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile program(folder + QStringLiteral("/Quenmora.exe"));
    ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    // The script notes the folder it runs in, so one file proves both that the program was started
    // and where. The folder name has a space in it, so a command line split at spaces would not
    // find the program.
    program.write("#!/bin/sh\npwd > started.flag\n");
    program.close();
    program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    WriteRegistry(QStringLiteral("zudurazezirivorodiv"), folder);

    ModalDriver driver;
    KVBottomBar bar;
    bar.goIphone();
    // Starting the companion changes this process's own current folder too; TearDown changes it
    // back.
    EXPECT_EQ(QDir::currentPath(), folder);
    const QString flag = folder + QStringLiteral("/started.flag");
    // Waits for content rather than for the file, since the shell creates the file before pwd has
    // written to it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(flag).size() > 0; }, 5000));
    QFile started(flag);
    ASSERT_TRUE(started.open(QIODevice::ReadOnly));
    EXPECT_EQ(started.readAll().trimmed(), folder.toUtf8());
    EXPECT_TRUE(driver.boxes.isEmpty());
    EXPECT_EQ(driver.downloadDialogs, 0);
    EXPECT_EQ(server->Count("/download/brenvatoki/silent/"), 0);
}

TEST_F(Chrome, CompanionInstallerThatCannotBeWrittenIsReportedInUse)
{
    QFile target(QStringLiteral("elsewhere.txt"));
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.write("keep me");
    target.close();

    // Still running: a native program at the installer's name.
    QFile::copy(QStringLiteral("/bin/sleep"), kInstaller);
    QFile::setPermissions(kInstaller, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess running;
    running.start(QDir(work.path()).filePath(kInstaller), {QStringLiteral("30")});
    ASSERT_TRUE(running.waitForStarted());

    // Each later case replaces what the one before it left at the installer's name. Removing a
    // link takes away the link and not its target, so elsewhere.txt survives the setup, and its
    // text at the end shows that nothing was written through the link.
    const struct { const char* name; std::function<void()> plant; } cases[] = {
        {"running", [] {}},
        {"symlink", [] { QFile::remove(kInstaller); QFile::link(QStringLiteral("elsewhere.txt"), kInstaller); }},
        {"folder", [] { QFile::remove(kInstaller); QDir().mkdir(kInstaller); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        ModalDriver driver;
        KVBottomBar bar;
        bar.goIphone();
        EXPECT_EQ(driver.boxes, QStringList{kInUse});
        EXPECT_EQ(driver.downloadDialogs, 0);
        if (QByteArray(c.name) == "running") {
            running.kill();
            running.waitForFinished();
        }
    }
    EXPECT_EQ(server->Count("/download/brenvatoki/silent/"), 0);
    QFile kept(QStringLiteral("elsewhere.txt"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("keep me"));
}

// The server sends the same bytes in all three rounds and only the configured digest differs. The
// file is saved each time, but it may run only when its SHA-256 matches; a digest of other bytes
// and no digest at all are treated alike.
TEST_F(Chrome, CompanionInstallerRunsOnlyWithTheConfiguredDigest)
{
    const QByteArray installer = "#!/bin/sh\necho ran > started.flag\n";
    server->Route("/download/brenvatoki/silent/", Ok(installer));
    SetSkin(0, 4, 0);
    const struct { const char* what; QString digest; bool runs; } cases[] = {
        {"matching", QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex()), true},
        {"other", QString::fromLatin1(QCryptographicHash::hash("other", QCryptographicHash::Sha256).toHex()), false},
        {"none", QString(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the trace of the matching round, so a flag found later can only come from this
        // one.
        QFile::remove(QStringLiteral("started.flag"));
        g_AppStatus.SetCompanionSha256(c.digest);
        // Becomes valid when the completion dialog is first seen, so it also tells whether that
        // dialog appeared at all.
        QElapsedTimer sinceComplete;
        KVIphoneDialog* download = nullptr;
        QStringList boxes;
        QTimer watch;
        // Does not use ModalDriver because the completion dialog has to be observed and left
        // alone, so that its own countdown ends it.
        QObject::connect(&watch, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* d = qobject_cast<KVIphoneDialog*>(modal))
                download = d;
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                boxes << box->windowTitle() + QLatin1Char('|') + box->text();
                box->button(QMessageBox::Ok)->click();
            }
            if (qobject_cast<KVIphoneCompleteDialog*>(modal) && !sinceComplete.isValid()) {
                sinceComplete.start();
                EXPECT_EQ(modal->parentWidget(), download);
                EXPECT_FALSE(download->isVisible());
            }
        });
        watch.start(20);
        KVBottomBar bar;
        bar.goIphone();
        // Cleared straight after the run, before any assertion could leave the test and carry the
        // digest over to other cases.
        g_AppStatus.SetCompanionSha256(QString());
        EXPECT_EQ(ReadFile(kInstaller), installer);
        if (c.runs) {
            ASSERT_TRUE(sinceComplete.isValid());
            // Read once goIphone has returned, so the time covers how long the completion dialog
            // stayed open without a click.
            EXPECT_GE(sinceComplete.elapsed(), 5000);
            EXPECT_LT(sinceComplete.elapsed(), 8000);
            EXPECT_TRUE(QTest::qWaitFor([] { return QFileInfo::exists("started.flag"); }, 5000));
            EXPECT_TRUE(boxes.isEmpty());
        } else {
            // The path is shown, nothing runs, and there is no completion to count down.
            EXPECT_FALSE(sinceComplete.isValid());
            EXPECT_EQ(boxes, QStringList{QStringLiteral(" |文件已下载到：") + QFileInfo(kInstaller).absoluteFilePath()});
            // Gives a program started against expectation time to leave its flag before the check.
            QTest::qWait(200);
            EXPECT_FALSE(QFileInfo::exists("started.flag"));
            // The matching round ran a file of this same name, so this also shows that no execute
            // permission is left over from it.
            EXPECT_FALSE(QFileInfo(kInstaller).isExecutable());
        }
    }
}

TEST_F(Chrome, CompanionDownloadThatKeepsFailingIsReported)
{
    server->Route("/download/brenvatoki/silent/", Response{404, "Not Found", "no", {}, -1, false});
    ModalDriver driver;
    KVIphoneDialog d;
    d.show();
    // Retries pause for milliseconds here instead of seconds.
    auto* content = d.findChild<KVCancelDownloadWidget*>();
    ASSERT_NE(content, nullptr);
    // Set before the event loop runs, so it is in place for the first retry.
    content->Downloader()->set_retry_pause_unit(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !driver.boxes.isEmpty(); }, 10000));
    EXPECT_EQ(driver.boxes, QStringList{QStringLiteral("提示|下载的过程当中遇到问题!")});
    EXPECT_FALSE(d.isVisible());
    // One first try and ten retries.
    EXPECT_EQ(server->Count("/download/brenvatoki/silent/"), 11);
}

// The server stops after 100 of 5000 bytes and sends 50 more on request, so the download is
// certain to be unfinished when it is cancelled.
TEST_F(Chrome, CompanionDownloadDroppedByItsButtonKeepsThePartialFile)
{
    Response slow = Ok(QByteArray(5000, 'x'));
    slow.holdAfter = 100;  // then 50 more on demand
    server->Route("/download/brenvatoki/silent/", slow);
    KVIphoneDialog d;
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    auto* bar = d.findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    // Progress signals are throttled: a second piece, a while later, shows.
    ASSERT_TRUE(QTest::qWaitFor([this] { return server->Count("/download/brenvatoki/silent/") == 1; }, 5000));
    QTest::qWait(200);
    server->SendMore(50);
    ASSERT_TRUE(QTest::qWaitFor([bar] { return bar->value() == 150; }, 5000));
    EXPECT_EQ(bar->maximum(), 5000);

    // No title-bar button, no Escape, no keypad Enter closes it.
    for (const char* name : {"maxButton", "minButton", "closeButton", "helpButton"})
        EXPECT_FALSE(Child<QWidget>(d.TitleBar(), name)->isVisibleTo(d.TitleBar())) << name;
    QTest::keyClick(&d, Qt::Key_Escape);
    // QDialog lets keypad Enter press the default button even though it carries a modifier, so it
    // is tried apart from Escape.
    QTest::keyClick(&d, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(d.isVisible());

    QTest::mouseClick(Child<KVPushButton>(&d, "cancelButton"), Qt::LeftButton);
    EXPECT_FALSE(d.isVisible());
    // Lets the server send the rest. The file must still hold just the 150 bytes from before the
    // click, and a request count of 1 shows that dropping the download does not trigger a retry.
    server->Release();
    QTest::qWait(200);
    EXPECT_EQ(ReadFile(kInstaller), QByteArray(150, 'x'));
    EXPECT_EQ(server->Count("/download/brenvatoki/silent/"), 1);
}

QtMessageHandler g_previousHandler = nullptr;
// The message handler is a plain function without room for an object, so it reaches the test's
// list through this pointer; null means messages are discarded.
QStringList* g_debug = nullptr;
// Takes the place of Qt's handler and does not pass messages on, so while it is installed they
// appear only in the list.
void Capture(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (g_debug != nullptr)
        g_debug->append(text);
}

TEST_F(Chrome, CompanionDownloadThatCannotStartLeavesTheDialogOpen)
{
    QStringList debug;
    g_debug = &debug;
    g_previousHandler = qInstallMessageHandler(Capture);
    g_SiteUrl = QStringLiteral("https://127.0.0.1:1");
    // A folder of that name is in the way, so opening it for writing fails before there is
    // anything to download.
    QDir().mkdir(kInstaller);  // the file cannot be made
    {
        // The inner block destroys the dialog while messages are still being collected. Only then
        // is the old handler put back, and the pointer is cleared before the list goes out of
        // scope.
        KVIphoneDialog d;
        d.show();
        QTest::qWait(100);
        EXPECT_TRUE(d.isVisible());
    }
    qInstallMessageHandler(g_previousHandler);
    g_debug = nullptr;
    EXPECT_TRUE(debug.contains(QStringLiteral("下载的过程当中遇到问题!")));
}

// Skin 4 adds a suffix to the file name that depends on the solution, and solution 65 gets none.
// Skin 0 has no companion pictures, so that round checks only the path and that both dialogs keep
// their 417x283 size without them.
TEST_F(Chrome, CompanionBackgroundsFollowTheSolutionInSkinFour)
{
    const struct { int skin; int solution; const char* variant; } cases[] = {
        {4, 69, "_phone"}, {4, 71, "_photo"}, {4, 67, "_u"}, {4, 65, ""}, {0, 9, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.solution);
        SetSkin(0, c.skin, c.solution);
        EXPECT_EQ(KVCompanionBackground(QStringLiteral("dobackground")),
                  g_AppStatus.GetImagePath() + QStringLiteral("dobackground%1.png").arg(c.variant));
        KVIphoneDialog download;
        KVIphoneCompleteDialog complete;
        EXPECT_EQ(download.size(), QSize(417, 283));
        EXPECT_EQ(complete.size(), QSize(417, 283));
        EXPECT_FALSE(download.BottomBar()->isVisibleTo(&download));
        if (c.skin != 4)
            continue;
        const QPixmap expected(g_AppStatus.GetImagePath() + QStringLiteral("dobackground%1.png").arg(c.variant));
        // Every picture has its own colour, so one pixel names the file: for solution 69 the
        // download dialog must show green 40 and the completion dialog green 100.
        EXPECT_EQ(download.grab().toImage().pixel(5, 150), PixelOf(expected));
        const QPixmap expectedDone(g_AppStatus.GetImagePath() + QStringLiteral("clbackground%1.png").arg(c.variant));
        EXPECT_EQ(complete.grab().toImage().pixel(5, 150), PixelOf(expectedDone));
    }
}

TEST_F(Chrome, DownloadAnimationTurnsThroughSixFrames)
{
    SetSkin(0, 4, 0);
    KVIphoneDialog d;
    auto* content = d.findChild<KVCancelDownloadWidget*>();
    ASSERT_NE(content, nullptr);
    auto* label = Child<QLabel>(content, "animationLabel");
    // Turns the colour back into the picture number, so green 90 is frame 3.
    auto frame = [label] { return qGreen(PixelOf(label->pixmap(Qt::ReturnByValue))) / 30; };
    EXPECT_EQ(frame(), 1);
    QList<int> frames;
    for (int i = 0; i < 8; ++i) {
        // Ticks are given by hand and the event loop does not run in between, so the sequence does
        // not depend on time. The first tick shows frame 1 again, and after 6 comes 1, though a
        // seventh picture exists.
        content->onTimerOut();
        frames << frame();
    }
    EXPECT_EQ(frames, (QList<int>{1, 2, 3, 4, 5, 6, 1, 2}));
}

// The completion dialog must take its parent down with it, whether the countdown ends or the
// button is clicked.
TEST_F(Chrome, CompletionCountdownAndButtonCloseBothDialogs)
{
    SetSkin(0, 4, 0);
    for (bool byButton : {false, true}) {
        SCOPED_TRACE(byButton);
        QDialog owner;
        owner.show();
        KVIphoneCompleteDialog d(&owner);
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        auto* content = d.findChild<KVCloseWidget*>();
        ASSERT_NE(content, nullptr);
        auto* button = Child<KVPushButton>(content, "closeButton");
        // Blue divided by 40 gives the number of the clbutton picture on display.
        auto look = [button] { return qBlue(PixelOf(button->grab())) / 40; };
        EXPECT_EQ(look(), 1);
        if (byButton) {
            QTest::mouseClick(button, Qt::LeftButton);
        } else {
            QList<int> looks;
            for (int i = 0; i < 5; ++i) {
                content->onTimerOut();
                looks << look();
            }
            EXPECT_EQ(looks, (QList<int>{1, 2, 3, 4, 5}));
            EXPECT_EQ(content->cursor().shape(), Qt::WaitCursor);
            EXPECT_TRUE(d.isVisible());
            // The five ticks before went through all five pictures with the dialog still open; the
            // sixth closes it.
            content->onTimerOut();
        }
        EXPECT_FALSE(d.isVisible());
        EXPECT_FALSE(owner.isVisible());
    }
}

}  // namespace

#include "test_gui_chrome.moc"
