// Downloads one file over HTTPS into a local file: follows at most
// kMaxRedirects redirects, restarts a failed transfer from the beginning
// after a growing pause (at most kMaxRetries times; one that went silent at
// most kMaxSilentRetries times), drives an optional progress bar and, when
// asked, hands the finished file to the system. Every way it can fail ends in
// downloadFailed.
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
#include "kvonlineinfo.h"
#include <QProgressBar>
class QTimer;
class QWidget;

class iHttpDownloadS : public QObject {
    Q_OBJECT
public:
    static constexpr int kInactivityMs = kKVSilenceTimeoutMs;
    static constexpr int kMaxRetries = 10;
    static constexpr int kMaxRedirects = kKVMaxRedirects;
    // A server that takes requests and never answers is reported after three
    // silences and two pauses: 30 + 1 + 30 + 2 + 30 s, within two minutes.
    static constexpr int kMaxSilentRetries = 2;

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
    // How long a request may receive nothing, from its start on.
    void set_inactivity_timeout(int ms) { inactivityMs = ms; }
    // The most the file may hold; a longer answer is a failure.
    void set_size_limit(qint64 bytes) { sizeLimit = bytes; }
    void set_retry_pause_unit(int ms) { pauseUnitMs = ms; }

signals:
    // Nothing more is tried: the last retry failed too, the redirects went
    // on too long, the answer was empty or too large, or the file could not
    // be written.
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
    void Fail(const QString& message);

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
    int silences = 0;
    int redirects = 0;
    qint64 sizeLimit = kKVMaxDownloadBytes;
    int pauseUnitMs = 1000;
    bool writeFailed = false;
};
