// The offer of the companion phone-recovery product: a dialog that downloads
// its installer at once, and the completion dialog shown once it has started.
#pragma once

#include <QUrl>
#include <QWidget>

#include "kvdialog.h"

class QLabel;
class QProgressBar;
class QTimer;
class KVPushButton;
class iHttpDownloadS;

// The installer's address on the site (g_SiteUrl).
QUrl KVCompanionInstallerUrl();

// The skin's background for a companion dialog: `base` + ".png", or one of
// the product-variant pictures in skin 4.
QString KVCompanionBackground(const QString& base);

class KVIphoneDialog : public KVDialog {
    Q_OBJECT
public:
    explicit KVIphoneDialog(QWidget* parent = nullptr);

protected slots:
    // Neither Escape nor the keypad's Enter ends the download.
    void keyPressEvent(QKeyEvent* event) override;
};

class KVIphoneCompleteDialog : public KVDialog {
    Q_OBJECT
public:
    explicit KVIphoneCompleteDialog(QWidget* parent = nullptr);
};

// The download dialog's content: animation, progress and the button that
// drops the download.
class KVCancelDownloadWidget : public QWidget {
    Q_OBJECT
public:
    explicit KVCancelDownloadWidget(QWidget* parent = nullptr);

    // Starts the download; always 0.
    virtual int initializePage();

    iHttpDownloadS* Downloader() const { return downloader; }

public slots:
    void setDR();
    void onTimerOut();

private:
    // The downloader gave up: tell the user and close the dialog.
    void DownloadFailed();

    KVPushButton* button = nullptr;
    QLabel* animationLabel = nullptr;
    int frame = 1;
    iHttpDownloadS* downloader = nullptr;
    QTimer* animationTimer = nullptr;
    QProgressBar* progressBar = nullptr;
};

// The completion dialog's content: a button that counts down and closes
// both dialogs.
class KVCloseWidget : public QWidget {
    Q_OBJECT
public:
    explicit KVCloseWidget(QWidget* parent = nullptr);

public slots:
    void setDR();
    // Shows the busy cursor; always 0.
    virtual int initializePage();
    void onTimerOut();

private:
    KVPushButton* button = nullptr;
    int countdown = 1;
    QTimer* countdownTimer = nullptr;
    bool firstTickDone = false;
};
