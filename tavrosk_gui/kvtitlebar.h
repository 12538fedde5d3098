// The bars drawn at the top of every frameless window: the plain 30-px bar
// of the dialogs and the 115-px bar of the main window.
#pragma once

#include <QCursor>
#include <QPoint>
#include <QString>
#include <QWidget>

class QLabel;
class KVPushButton;

// Button mask bits shared by both bars.
enum KVTitleBarButton {
    KVTitleButtonMax = 1,
    KVTitleButtonMin = 2,
    KVTitleButtonHelp = 4,  // KVTitleBar only
    KVTitleButtonClose = 8,
};

// What KVDialog needs of a title bar. Every bar also has the signals
// signal_min(), signal_maxrestore() and signal_close(int), which the dialog
// connects by name.
class KVTitleBarBase : public QWidget {
public:
    using QWidget::QWidget;

    virtual int GetFixedHeight() = 0;
    virtual void SetBorderWidth(int width) = 0;
    // Shows the buttons whose bit is set; the mask is not kept.
    virtual void SetButtons(int mask) = 0;
    // The bar's default mask, whatever SetButtons was given.
    virtual int GetButtons() = 0;
    virtual void SetTitle(const QString& title) = 0;
};

class KVTitleBar : public KVTitleBarBase {
    Q_OBJECT
public:
    explicit KVTitleBar(QWidget* parent = nullptr);

    int GetFixedHeight() override { return 30; }
    void SetBorderWidth(int width) override { borderWidth = width; }
    void SetButtons(int mask) override;
    int GetButtons() override { return defaultButtons; }
    void SetTitle(const QString& title) override;

    virtual void SetBarHeight(int height) { barHeight = height; }

signals:
    void signal_min();
    void signal_maxrestore();
    void signal_close(int result);

public slots:
    virtual void slot_btnclick();

protected:
    virtual int GetBarHeight() { return barHeight; }
    virtual void InitWidgets();
    virtual void InitStyle();
    virtual void InitLayout();

    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

    QLabel* logoLabel = nullptr;
    QLabel* titleLabel = nullptr;
    KVPushButton* maxButton = nullptr;
    KVPushButton* minButton = nullptr;
    KVPushButton* helpButton = nullptr;
    KVPushButton* closeButton = nullptr;
    int buttonTopMargin = 0;
    int defaultButtons = KVTitleButtonMax | KVTitleButtonMin | KVTitleButtonClose;
    int borderWidth = 0;
    int barHeight = 30;
    QString titleText;
    QPoint pressPos;
    QPoint currentPos;
    bool pressed = false;
    QCursor savedCursor;
};

class KVWizardTitleBar : public KVTitleBarBase {
    Q_OBJECT
public:
    explicit KVWizardTitleBar(QWidget* parent = nullptr);

    int GetFixedHeight() override { return 115; }
    void SetBorderWidth(int width) override { borderWidth = width; }
    void SetButtons(int mask) override;
    int GetButtons() override { return defaultButtons; }
    void SetTitle(const QString&) override {}

    virtual void SetBarHeight(int height) { barHeight = height; }

signals:
    void signal_min();
    void signal_maxrestore();
    void signal_close(int result);
    // The first move of a drag while the window is larger than its minimum
    // size; the main window connects its RestoreNormalSizeAt here. The point
    // is the press position in global coordinates.
    void signal_restoreNormalSizeAt(const QPoint& globalPressPos);

public slots:
    virtual void slot_btnclick();
    void goLearn();
    void goRate();
    void goPro();

protected:
    virtual void InitWidgets();
    virtual void InitStyle();
    virtual void InitLayout();

    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

    QLabel* logoLabel = nullptr;
    QLabel* titleLabel = nullptr;
    KVPushButton* maxButton = nullptr;
    KVPushButton* minButton = nullptr;
    KVPushButton* closeButton = nullptr;
    KVPushButton* serviceButton = nullptr;
    KVPushButton* helpButton = nullptr;
    KVPushButton* rateButton = nullptr;
    int buttonTopMargin = 0;
    int defaultButtons = KVTitleButtonMax | KVTitleButtonMin | KVTitleButtonClose;
    int borderWidth = 0;
    QPoint pressPos;
    QPoint currentPos;
    bool pressed = false;
    QCursor savedCursor;
    int barHeight = 115;
    bool restorePending = false;
};

// Opens a page of the site: `pattern` (already translated) with g_SiteUrl for %1.
void KVOpenSitePage(const QString& pattern);
