// Downloads one file over HTTP(S) into a local file: follows redirects,
// restarts a stalled or failed transfer from the beginning, drives an optional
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
    static const int kInactivityMs = 30000;

    iHttpDownloadS(QObject* parent, QProgressBar* bar);
    ~iHttpDownloadS() override;

    bool downloadFile(const QUrl& url, const QString& filePath);
    void setErrorMessage(const QString& message);

    // Plain http is accepted only when the site itself is configured as http;
    // otherwise only https (the file may be started afterwards).
    void set_site_url(const QString& site) { siteUrl_ = site; }
    // Builds the completion dialog shown after the file was started, with the
    // owner dialog as parent; it is run modally and deleted when it closes.
    void set_complete_dialog(std::function<QDialog*(QWidget*)> factory) { completeDialog = std::move(factory); }
    void set_inactivity_timeout(int ms) { inactivityMs = ms; }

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
    void Abandon();

    QNetworkAccessManager* manager;
    QNetworkReply* reply = nullptr;
    QFile file;
    QPointer<QProgressBar> progressBar;
    QTimer* timer;
    QString path;
    QUrl url;
    bool start = false;
    QPointer<QDialog> owner;

    QString siteUrl_;
    std::function<QDialog*(QWidget*)> completeDialog;
    int inactivityMs = kInactivityMs;
    bool writeFailed = false;
};
