// Downloads one file over HTTPS into a local file: follows redirects,
// restarts a stalled or failed transfer from the beginning after a growing
// pause (at most kMaxRetries times, then downloadFailed), drives an optional
// progress bar and, when asked, hands the finished file to the system.
#pragma once

#include <functional>

#include <QFile>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QDialog>
class QNetworkAccessManager;
#include <QProgressBar>
class QTimer;
class QWidget;

class iHttpDownloadS : public QObject {
    Q_OBJECT
public:
    static constexpr int kInactivityMs = 30000;
    static constexpr int kMaxRetries = 10;

    // The pause before retry n (1..kMaxRetries), in pause units (seconds):
    // doubling from 1, capped at 60.
    static int RetryPause(int retry);

    iHttpDownloadS(QObject* parent, QProgressBar* bar);
    ~iHttpDownloadS() override;

    bool downloadFile(const QUrl& url, const QString& filePath);
    void setErrorMessage(const QString& message);

    // The SHA-256 (hex) the file must have to be started at the end; empty:
    // it is never started, its path is shown instead.
    void set_expected_sha256(const QString& digest) { expectedSha256 = digest; }
    // Builds the completion dialog shown after the file was started, with the
    // owner dialog as parent; it is run modally and deleted when it closes.
    void set_complete_dialog(std::function<QDialog*(QWidget*)> factory) { completeDialog = std::move(factory); }
    void set_inactivity_timeout(int ms) { inactivityMs = ms; }
    void set_retry_pause_unit(int ms) { pauseUnitMs = ms; }

signals:
    // The last retry failed too; nothing more is tried.
    void downloadFailed();

public slots:
    void replyFinished(QNetworkReply* reply);
    void replayDownloadProgress(qint64 received, qint64 total);
    void slotError(QNetworkReply::NetworkError code);
    void slotReadyRead();
    void handleTimeOut();
    QUrl redirectUrl(const QUrl& possible, const QUrl& previous) const;
    void exec_file(const QString& path);
    void set_start();
    void set_ower_dialog(QDialog* dialog);

private:
    bool Start(const QUrl& address, const QString& filePath);
    void Abandon();
    void Retry();

    QNetworkAccessManager* manager;
    QNetworkReply* reply = nullptr;
    QFile file;
    QPointer<QProgressBar> progressBar;
    QTimer* timer;
    QString path;
    QUrl url;
    bool start = false;
    QPointer<QDialog> owner;

    QString expectedSha256;
    std::function<QDialog*(QWidget*)> completeDialog;
    int inactivityMs = kInactivityMs;
    QTimer* retryTimer;
    int retries = 0;
    int pauseUnitMs = 1000;
    bool writeFailed = false;
};
