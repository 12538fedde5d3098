/*
 * Posts a short text body about a named event to the statistics address derived from the site
 * address. SendStatistics composes everything on the calling thread, holding the mutex while the
 * identity source runs and the installation id is looked up. The finished address and bytes then
 * go to Post on the object's own thread, directly or through its event queue. The reply's finished
 * signal leads to DataPostCompleted, which sets the completed flag and releases the reply without
 * looking at the outcome.
 */
#include "kvusrinfo.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QThread>
#include <QUrl>
#include <QUuid>

const char* const KVUsrInfo::kStatisticsHostLabel = "stat";

KVUsrInfo::KVUsrInfo(QObject* parent) : QObject(parent), identitySource(KVCurrentOnlineIdentity) {}

KVUsrInfo::~KVUsrInfo() = default;

void KVUsrInfo::SetIdentitySource(std::function<KVOnlineIdentity()> source)
{
    QMutexLocker lock(&mutex);
    identitySource = std::move(source);
}

QString KVUsrInfo::InstallationId()
{
    if (!installationId.isEmpty())
        return installationId;
    QSettings settings(QSettings::IniFormat, QSettings::UserScope,
                       QStringLiteral("tavrosk"), QStringLiteral("installation"));
    QString id = settings.value(QStringLiteral("id")).toString();
    // A missing or unparsable id gives a null UUID and is replaced by a fresh one; a valid id is
    // kept as stored.
    if (QUuid::fromString(id).isNull()) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        settings.setValue(QStringLiteral("id"), id);
        settings.sync();
    }
    installationId = id;
    return installationId;
}

QString KVUsrInfo::StatisticsUrl(const QString& siteUrl)
{
    QString url = siteUrl;
    url.replace(QStringLiteral("www"), QLatin1String(kStatisticsHostLabel), Qt::CaseSensitive);
    return url;
}

QString KVUsrInfo::ComposeBody(const KVOnlineIdentity& id, const QString& event)
{
    // Values go in as they are: the endpoint expects them unescaped. The
    // multi-argument arg() keeps a "%n" inside a value from being replaced.
    return tr("softName=%1&version=%2&encoding=%3&Target=%4&Mehod=%5&skin=%6&language=%7")
        .arg(id.appTitle, id.version, InstallationId(), tr("主程序"), event,
             QString::number(id.skin), QString::number(id.language));
}

void KVUsrInfo::SendStatistics(const QString& event)
{
    // The mutex is not recursive and stays held while the identity source runs, so a source that
    // calls SendStatistics or SetIdentitySource would deadlock.
    QMutexLocker lock(&mutex);
    const KVOnlineIdentity id = identitySource ? identitySource() : KVOnlineIdentity();
    const QByteArray body = ComposeBody(id, event).toUtf8();
    const QUrl url = KVSecureUrl(QUrl(StatisticsUrl(id.siteUrl), QUrl::TolerantMode));
    if (url.isEmpty())
        return;  // dropped, as any post that cannot be sent
    completed = false;
    // The network manager lives on the object's thread. The queued lambda copies the address and
    // the body because this call returns before it runs.
    if (QThread::currentThread() == thread())
        Post(url, body);
    else
        QMetaObject::invokeMethod(this, [this, url, body] { Post(url, body); }, Qt::QueuedConnection);
}

void KVUsrInfo::Post(const QUrl& url, const QByteArray& body)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr)
        return;  // no event loop will ever carry it
    if (manager.isNull())
        manager = new QNetworkAccessManager(app);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/html; charset=utf-8"));
    QNetworkReply* reply = manager->post(request, body);
    connect(reply, &QNetworkReply::finished, this, &KVUsrInfo::DataPostCompleted);
}

void KVUsrInfo::DataPostCompleted()
{
    completed = true;
    // sender() is null when the slot is called directly. The reply is still emitting here, hence
    // deleteLater instead of delete.
    if (QNetworkReply* reply = qobject_cast<QNetworkReply*>(sender()))
        reply->deleteLater();
}

int KVUsrInfo::LiveReplies() const
{
    return manager.isNull() ? 0 : manager->findChildren<QNetworkReply*>().size();
}

KVUsrInfo g_UsrInfo;
