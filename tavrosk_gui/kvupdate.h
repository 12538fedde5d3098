// The start-up check for a newer version: announces the start to the site,
// reads the update description and, when told to, downloads the package.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "kvonlineinfo.h"

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
#include <QProgressDialog>

class KVUpdate : public QObject {
    Q_OBJECT
public:
    // The package is stored under this name in the working directory.
    static const char* const kPackageName;

    explicit KVUpdate(QObject* parent, const KVOnlineIdentity& identity = KVCurrentOnlineIdentity());
    ~KVUpdate() override;

    void StartCheck();
    bool IsNewerVersion(const QString& version) const;
    static bool IsNewerVersion(const QString& version, const QString& current);

    QProgressDialog* ProgressDialog() const { return progress; }
    // How long a request may receive nothing before it is given up.
    void set_silence_timeout(int ms) { silenceMs = ms; }
    QUrl DescriptionUrl() const { return descriptionUrl; }

signals:
    // Only once an updater process has actually been started.
    void runUpdate();

public slots:
    void ParseUpdate();
    void ReadReady();
    void DProgress(qint64 received, qint64 total);
    void RunUpdate();
    void WriteUpdateFile();
    void InstallOpenFinished();

private:
    void UserClosedProgress();
    QNetworkReply* Get(const QUrl& address);

    bool dropped = false;
    QNetworkAccessManager* manager;
    QNetworkReply* reply = nullptr;
    QString description;
    qint64 descriptionBytes = 0;
    QPointer<QProgressDialog> progress;
    QFile* package = nullptr;

    KVOnlineIdentity identity;
    QUrl descriptionUrl;  // empty when the site address is refused
    QString packageSha256;
    bool downloading = false;
    bool packageWritten = false;  // the file is ours and every write landed
    bool packageTooLarge = false;
    int silenceMs = kKVSilenceTimeoutMs;
};
