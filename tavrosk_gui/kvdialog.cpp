/*
 * Puts a title bar, a content widget and a bottom bar into one layout and does the work a window
 * frame would do. The setters swap a part and call RebuildLayout(), which builds the layouts anew
 * around the current three. Mouse moves and a timer both run HitTest() and keep its answer in
 * resizeRegion; a left press then makes the following moves go to ResizeTo() with that region. The
 * flag maximized and normalGeometry carry the maximise state between calls of slot_maxrestore().
 */
#include "kvdialog.h"

#include <QBitmap>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "kvappstatus.h"
#include "kvbottombar.h"
#include "kvtitlebar.h"

KVDialog::KVDialog(QWidget* parent) : QDialog(parent)
{
    // Without tracking, Qt sends moves only while a button is down, and the cursor would not
    // change on hovering over an edge.
    setMouseTracking(true);

    titleBar = new KVTitleBar(this);
    titleBar->setMouseTracking(true);
    ConnectTitleBar(titleBar);
    bottomBar = new KVBottomBar(this);
    centralWidget = new QWidget(this);
    centralWidget->setMouseTracking(true);

    // Needs both bars and the content to exist already, since it uses all three pointers
    // unchecked.
    RebuildLayout();

    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint);
    maximized = false;
    background = QPixmap(g_AppStatus.GetImagePath() + QStringLiteral("background.png"));
    titleBar->SetBorderWidth(borderWidth);

    cursorTimer = new QTimer(this);
    // 20 ms gives about 50 hit tests a second.
    cursorTimer->setInterval(20);
    connect(cursorTimer, &QTimer::timeout, this, &KVDialog::updateMouseStatus);
    cursorTimer->start();
}

// The bars share no Qt base with signals, so they are connected by name.
void KVDialog::ConnectTitleBar(KVTitleBarBase* bar)
{
    // Connections by name are checked only at run time: a renamed signal or slot still compiles.
    // Keep these strings equal to those SetTitleBar() disconnects.
    connect(bar, SIGNAL(signal_min()), this, SLOT(showMinimized()));
    connect(bar, SIGNAL(signal_maxrestore()), this, SLOT(slot_maxrestore()));
    connect(bar, SIGNAL(signal_close(int)), this, SLOT(done(int)));
}

void KVDialog::SetTitleBar(KVTitleBarBase* bar)
{
    // The current bar must not go through the swap: it would be disconnected and taken for its own
    // successor.
    if (bar == nullptr || bar == titleBar)
        return;
    titleBar->hide();
    disconnect(titleBar, SIGNAL(signal_min()), this, SLOT(showMinimized()));
    disconnect(titleBar, SIGNAL(signal_maxrestore()), this, SLOT(slot_maxrestore()));
    disconnect(titleBar, SIGNAL(signal_close(int)), this, SLOT(done(int)));
    titleBar = bar;
    titleBar->setParent(this);
    ConnectTitleBar(titleBar);
    RebuildLayout();
    titleBar->setMouseTracking(true);
    // setParent() hides a widget, so the new bar has to be shown again; the same holds for new
    // content in SetCentralWidget().
    titleBar->show();
}

void KVDialog::SetCentralWidget(QWidget* widget)
{
    if (widget == nullptr)
        return;
    if (widget != centralWidget)
        centralWidget->hide();
    centralWidget = widget;
    centralWidget->setParent(this);
    RebuildLayout();
    centralWidget->setMouseTracking(true);
    centralWidget->show();
    normalGeometry = geometry();
}

void KVDialog::SetMaximizable(bool on)
{
    // This flag also gates HitTest() and slot_maxrestore(), so switching it off ends edge resizing
    // as well. In the mask only the maximise bit changes.
    resizable = on;
    const int mask = titleBar->GetButtons();
    titleBar->SetButtons(on ? (mask | KVTitleButtonMax) : (mask & ~KVTitleButtonMax));
}

void KVDialog::SetTitleBarButtons(int mask)
{
    // Leaves resizable alone: a maximise button shown this way does nothing while resizing is off.
    titleBar->SetButtons(mask);
}

void KVDialog::SetBackground(const QString& path)
{
    // A picture that does not load gives a null pixmap, and paintEvent() then falls back to
    // QDialog's painting.
    background = QPixmap(path);
    update();
}

void KVDialog::RebuildLayout()
{
    // A widget takes no second layout while it has one, so the old ones go first. The inner layout
    // is a child of the outer and must be deleted before it, or innerLayout would point at freed
    // memory. Deleting a layout leaves its widgets alive.
    if (innerLayout != nullptr) {
        innerLayout->removeWidget(centralWidget);
        delete innerLayout;
        innerLayout = nullptr;
    }
    if (outerLayout != nullptr) {
        outerLayout->removeWidget(titleBar);
        outerLayout->removeWidget(bottomBar);
        delete outerLayout;
        outerLayout = nullptr;
    }

    innerLayout = new QHBoxLayout;
    innerLayout->addSpacing(10);
    innerLayout->addWidget(centralWidget, 1);
    innerLayout->addSpacing(10);

    outerLayout = new QVBoxLayout;
    outerLayout->addWidget(titleBar, 0);
    titleBar->setFixedHeight(titleBar->GetFixedHeight());
    outerLayout->addLayout(innerLayout, 0);
    if (showBottomBar) {
        outerLayout->addWidget(bottomBar, 0);
        bottomBar->setFixedHeight(38);
        bottomBar->show();
    } else {
        // Still a child of the dialog, the bar would otherwise stay visible outside the layout.
        bottomBar->hide();
    }
    // The title bar touches the top edge; the other sides keep 2 pixels beyond the border, so a
    // border of 4 gives 6.
    outerLayout->setContentsMargins(borderWidth + 2, 0, borderWidth + 2, borderWidth + 2);
    setLayout(outerLayout);
}

void KVDialog::showFullScreen()
{
    // Only the geometry changes; the window state does not become full screen, and maximized alone
    // records it.
    setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    maximized = true;
    repaint();
}

void KVDialog::slot_maxrestore()
{
    if (!resizable)
        return;
    if (!maximized) {
        maximized = true;
        // Must be saved before showFullScreen() replaces the geometry, or restoring would have
        // nothing to return to.
        normalGeometry = geometry();
        showFullScreen();
        update();
    } else {
        maximized = false;
        setGeometry(normalGeometry);
    }
}

KVDialog::ResizeRegion KVDialog::HitTest(const QPoint& pos) const
{
    if (!resizable || (windowState() & Qt::WindowFullScreen))
        return None;
    // With a border of 5 and a width of 400, x from 0 to 4 is the left edge and x from 396 the
    // right.
    const int b = borderWidth;
    const bool left = pos.x() < b;
    const bool top = pos.y() < b;
    const bool right = pos.x() > width() - b;
    const bool bottom = pos.y() > height() - b;
    // Corners come before plain edges, because a corner meets both edge conditions.
    if (left && top)
        return TopLeft;
    if (left && bottom)
        return BottomLeft;
    if (left)
        return Left;
    if (right && top)
        return TopRight;
    if (right && bottom)
        return BottomRight;
    if (right)
        return Right;
    if (top)
        return Top;
    if (bottom)
        return Bottom;
    return None;
}

void KVDialog::SetRegionCursor(ResizeRegion region)
{
    switch (region) {
    case Left:
    case Right:
        setCursor(Qt::SizeHorCursor);
        break;
    case Top:
    case Bottom:
        setCursor(Qt::SizeVerCursor);
        break;
    case TopLeft:
    case BottomRight:
        setCursor(Qt::SizeFDiagCursor);
        break;
    case BottomLeft:
    case TopRight:
        setCursor(Qt::SizeBDiagCursor);
        break;
    case None:
        setCursor(Qt::ArrowCursor);
        break;
    }
}

void KVDialog::ResizeTo(const QPoint& globalPos, ResizeRegion region)
{
    // Works in screen coordinates, like geometry() of a top-level window, so a moving left or top
    // edge does not shift the pointer's position. The edge opposite the dragged one stays put; a
    // corner moves one edge on each axis.
    QRect r = geometry();
    const int minW = minimumWidth();
    const int minH = minimumHeight();
    int gx = globalPos.x();
    int gy = globalPos.y();
    if (region == Left || region == TopLeft || region == BottomLeft) {
        // right() is left + width - 1. With left 100, width 400 and a minimum of 200, right is
        // 499; a pointer at 350 is moved back to 299, which gives a width of 201.
        if (r.right() - gx < minW)
            gx = r.right() - minW;
        r.setLeft(gx);
    }
    if (region == Right || region == TopRight || region == BottomRight) {
        if (gx - r.left() < minW)
            gx = r.left() + minW;
        r.setRight(gx);
    }
    if (region == Top || region == TopLeft || region == TopRight) {
        if (r.bottom() - gy < minH)
            gy = r.bottom() - minH;
        r.setTop(gy);
    }
    if (region == Bottom || region == BottomLeft || region == BottomRight) {
        if (gy - r.top() < minH)
            gy = r.top() + minH;
        r.setBottom(gy);
    }
    if (r.width() < minW || r.height() < minH)
        return;
    setGeometry(r);
}

void KVDialog::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QDialog::mousePressEvent(event);
        return;
    }
    // A press after a release the dialog never saw only ends that drag.
    if (pressed) {
        pressed = false;
        return;
    }
    // No hit test here: the drag uses the region found by the last move or timer tick. With None,
    // ResizeTo() sets the geometry unchanged.
    pressed = true;
}

void KVDialog::mouseMoveEvent(QMouseEvent* event)
{
    if (pressed) {
        ResizeTo(event->globalPos(), resizeRegion);
        return;
    }
    resizeRegion = HitTest(event->pos());
    SetRegionCursor(resizeRegion);
}

void KVDialog::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QDialog::mouseReleaseEvent(event);
        return;
    }
    pressed = false;
    // The edge may have moved away from the pointer during the drag, so the region is found again.
    resizeRegion = HitTest(event->pos());
    SetRegionCursor(resizeRegion);
}

void KVDialog::updateMouseStatus()
{
    // Asks for the global cursor position, so the cursor shape is kept right even where no move
    // event reaches the dialog.
    resizeRegion = HitTest(mapFromGlobal(QCursor::pos()));
    SetRegionCursor(resizeRegion);
    // Handlers of pending events run nested in this call, so nothing after it may rely on state
    // read before.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void KVDialog::keyPressEvent(QKeyEvent* event)
{
    // No window of the program closes by Escape.
    if (event->key() == Qt::Key_Escape)
        return;
    QDialog::keyPressEvent(event);
}

void KVDialog::paintEvent(QPaintEvent* event)
{
    // Pixels of color0 are cut from the window and those of color1 stay. The mask is made at each
    // paint, so it follows the size; the border width is also the corner radius, and 0 gives
    // square corners.
    QBitmap mask(size());
    mask.fill(Qt::color0);
    {
        // The inner block ends this painter before the bitmap is used as the mask.
        QPainter painter(&mask);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::color1);
        painter.drawRoundedRect(QRect(0, 0, width(), height()), borderWidth, borderWidth, Qt::AbsoluteSize);
    }
    setMask(mask);

    if (background.isNull()) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(QRect(0, 0, width(), height()),
                       background.scaled(size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

void KVDialog::closeEvent(QCloseEvent* event)
{
    QDialog::closeEvent(event);
}

void KVDialog::done(int val)
{
    // The title bar's signal_close(int) arrives here, so its number becomes the dialog's result
    // code.
    QDialog::done(val);
}
