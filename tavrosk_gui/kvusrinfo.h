// Usage statistics: one fire-and-forget HTTPS POST per notable user step or
// worker milestone.
#pragma once

#include <atomic>
#include <functional>

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include "kvonlineinfo.h"

#include <QNetworkAccessManager>

class KVUsrInfo : public QObject {
    Q_OBJECT
public:
    // Replaces "www" in the site address to reach the statistics host.
    static const char* const kStatisticsHostLabel;

    explicit KVUsrInfo(QObject* parent = nullptr);
    ~KVUsrInfo() override;

    // Where the values of a post come from; the application state by default.
    void SetIdentitySource(std::function<KVOnlineIdentity()> source);

    // Any thread; never waits for the network.
    void SendStatistics(const QString& event);

    // A random UUID kept in the user's config folder, made on first use.
    QString InstallationId();

    static QString StatisticsUrl(const QString& siteUrl);
    QString ComposeBody(const KVOnlineIdentity& id, const QString& event);

    bool IsCompleted() const { return completed.load(); }
    // Replies not yet finished and released (GUI thread).
    int LiveReplies() const;

public slots:
    void DataPostCompleted();

private:
    void Post(const QUrl& url, const QByteArray& body);

    QMutex mutex;
    std::atomic<bool> completed{true};
    // Created on the GUI thread at the first post, as a child of the
    // application so it goes before the application does.
    QPointer<QNetworkAccessManager> manager;
    std::function<KVOnlineIdentity()> identitySource;
    QString installationId;
};

extern KVUsrInfo g_UsrInfo;
