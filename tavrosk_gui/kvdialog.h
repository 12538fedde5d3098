// The frameless, skinned base of every window: its own title bar on top,
// the content in the middle, the bottom bar below, the skin's background
// behind all of it; maximise/restore and edge resizing done by hand.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QRect>

class QHBoxLayout;
class QTimer;
class QVBoxLayout;
class KVBottomBar;
class KVTitleBarBase;

class KVDialog : public QDialog {
    Q_OBJECT
public:
    enum ResizeRegion {
        None = 0,
        Left = 1,
        Right = 2,
        Top = 3,
        Bottom = 4,
        TopLeft = 5,
        BottomLeft = 6,
        TopRight = 7,
        BottomRight = 8,
    };

    explicit KVDialog(QWidget* parent = nullptr);

    // The old bar is hidden and disconnected but stays a child of the dialog.
    void SetTitleBar(KVTitleBarBase* bar);
    // The old content is hidden and stays where it is; the present geometry
    // becomes the one a restore returns to.
    void SetCentralWidget(QWidget* widget);
    // Also resets the title bar's buttons to its default mask, with or
    // without the maximise button.
    void SetMaximizable(bool on);
    void SetTitleBarButtons(int mask);
    void SetBackground(const QString& path);
    void RebuildLayout();

    KVTitleBarBase* TitleBar() const { return titleBar; }
    KVBottomBar* BottomBar() const { return bottomBar; }
    QWidget* CentralWidget() const { return centralWidget; }
    bool IsMaximized() const { return maximized; }

public slots:
    // Takes the primary screen's work area; does not save the normal geometry.
    void showFullScreen();

protected slots:
    void slot_maxrestore();
    void updateMouseStatus();
    void keyPressEvent(QKeyEvent* event) override;
    void done(int val) override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    ResizeRegion HitTest(const QPoint& pos) const;
    void SetRegionCursor(ResizeRegion region);
    void ResizeTo(const QPoint& globalPos, ResizeRegion region);

    KVTitleBarBase* titleBar = nullptr;
    KVBottomBar* bottomBar = nullptr;
    QWidget* centralWidget = nullptr;
    int borderWidth = 0;
    QPixmap background;
    bool resizable = true;
    bool pressed = false;
    ResizeRegion resizeRegion = None;
    bool showBottomBar = true;
    QHBoxLayout* innerLayout = nullptr;
    QVBoxLayout* outerLayout = nullptr;
    QTimer* cursorTimer = nullptr;
    bool maximized = false;
    QRect normalGeometry;

private:
    void ConnectTitleBar(KVTitleBarBase* bar);
};
