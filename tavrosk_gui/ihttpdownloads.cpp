/*
 * Runs one download as a chain of requests, with a single current reply and a single output file.
 * downloadFile resets the counters and calls Start; data then arrives in slotReadyRead, and
 * replyFinished follows a redirect, reports a failure or completes the file. Network errors and
 * silence go through Retry, which drops the request and lets retryTimer call Start again from the
 * first byte. Fail ends the download without another try. Since reply is cleared before a request
 * is aborted, late signals from an old request are recognised and ignored.
 */
#include "ihttpdownloads.h"

#include <QDebug>
#include <QDialog>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QTimer>

#include "kvonlineinfo.h"

iHttpDownloadS::iHttpDownloadS(QObject* parent, QProgressBar* bar)
    : QObject(parent),
      manager(new QNetworkAccessManager(this)),
      progressBar(bar),
      timer(new QTimer(this)),
      retryTimer(new QTimer(this))
{
    // Connected on the manager, not on the reply, so abandoned requests still reach replyFinished
    // after Abandon has cut the reply's own connections.
    connect(manager, &QNetworkAccessManager::finished, this, &iHttpDownloadS::replyFinished);
    connect(timer, &QTimer::timeout, this, &iHttpDownloadS::handleTimeOut);
    retryTimer->setSingleShot(true);
    connect(retryTimer, &QTimer::timeout, this, [this] {
        // Start only returns its refusal. With no caller waiting here, the signal has to be sent
        // from this place.
        if (!Start(url, path))
            emit downloadFailed();
    });
}

iHttpDownloadS::~iHttpDownloadS()
{
    retryTimer->stop();
    Abandon();
    // Deleted by hand while the members are still alive; as a child object it would otherwise go
    // only after file and the others were destroyed.
    delete manager;
    manager = nullptr;
    file.close();
}

void iHttpDownloadS::setErrorMessage(const QString& message)
{
    qDebug() << message;
}

int iHttpDownloadS::RetryPause(int retry)
{
    // Retries 1, 2 and 3 wait 1, 2 and 4 units; retry 6 waits 32, and retry 7 would wait 64 but is
    // cut to 60. Bounding the shift keeps larger retry numbers from overflowing.
    return qMin(60, 1 << qBound(0, retry - 1, 6));
}

bool iHttpDownloadS::downloadFile(const QUrl& address, const QString& filePath)
{
    // A retry still pending from an earlier download would otherwise start the old address again.
    retryTimer->stop();
    retries = 0;
    silences = 0;
    redirects = 0;
    return Start(address, filePath);
}

// Sends the request without touching the retry count: retries and redirects
// come through here.
bool iHttpDownloadS::Start(const QUrl& requested, const QString& filePath)
{
    if (!requested.isValid()) {
        setErrorMessage(QStringLiteral("Error:URL has specify a invalid name."));
        return false;
    }
    const QUrl address = KVSecureUrl(requested);
    if (address.isEmpty()) {
        setErrorMessage(QStringLiteral("Error:URL must start with 'https:'"));
        return false;
    }
    if (address.path(QUrl::FullyDecoded).isEmpty()) {
        setErrorMessage(QStringLiteral("Error:URL's path is empty."));
        return false;
    }
    if (filePath.isEmpty()) {
        setErrorMessage(QStringLiteral("Error:invalid filePath."));
        return false;
    }
    if (!KVOpenFreshFile(file, filePath)) {
        setErrorMessage(QStringLiteral("Error:Cannot open file."));
        return false;
    }
    writeFailed = false;
    // Kept for the retries. After a redirect this is the new address, so a retry goes straight
    // there and does not repeat the redirect.
    url = address;
    path = filePath;
    reply = manager->get(QNetworkRequest(url));
    connect(reply, &QNetworkReply::readyRead, this, &iHttpDownloadS::slotReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &iHttpDownloadS::replayDownloadProgress);
    connect(reply, &QNetworkReply::errorOccurred, this, &iHttpDownloadS::slotError);
    // A server that takes the request and never answers is silent too.
    timer->start(inactivityMs);
    return true;
}

void iHttpDownloadS::Abandon()
{
    timer->stop();
    QNetworkReply* old = reply;
    // Cleared before abort(), which can emit finished at once: replyFinished then sees a reply
    // that is not the current one and leaves the state alone.
    reply = nullptr;
    if (old == nullptr)
        return;
    disconnect(old, nullptr, this, nullptr);
    old->abort();
    old->deleteLater();
}

void iHttpDownloadS::slotReadyRead()
{
    if (reply == nullptr)
        return;
    const QByteArray data = reply->readAll();
    // Checked before writing, so the file does not grow past the limit. file.pos() is the amount
    // already written in this attempt.
    if (file.pos() + data.size() > sizeLimit) {
        Fail(QStringLiteral("Error:File is larger than %1 bytes.").arg(sizeLimit));
        return;
    }
    // Only noted here; the transfer runs on and replyFinished reports the failure.
    if (file.write(data) != data.size())
        writeFailed = true;
    // Each arrival opens a new window, so a slow transfer may last longer than inactivityMs as
    // long as data keeps coming.
    timer->start(inactivityMs);
}

void iHttpDownloadS::handleTimeOut()
{
    qDebug() << "time out..";
    // Counted over the whole download and not reset when data arrives. With a limit of 2, the
    // first two silences retry and the third fails; each retry also uses up one of kMaxRetries.
    if (++silences > kMaxSilentRetries) {
        Fail(QStringLiteral("Error:No answer for %1 ms, %2 times.").arg(inactivityMs).arg(silences));
        return;
    }
    Retry();
}

void iHttpDownloadS::slotError(QNetworkReply::NetworkError code)
{
    qDebug() << "error:" << static_cast<int>(code);
    setErrorMessage(QStringLiteral("Error:NetworkError code:%1").arg(static_cast<int>(code)));
    Retry();
}

// A server that is down or a machine that is offline is not asked again at
// once: the pause grows, and after the last retry the failure is reported.
void iHttpDownloadS::Retry()
{
    Abandon();
    if (file.isOpen())
        file.close();
    // The first request is not a retry, so a limit of 10 allows eleven failed attempts. With the
    // default unit the ten pauses add up to 303 seconds.
    if (retries >= kMaxRetries) {
        setErrorMessage(QStringLiteral("Error:Download failed after %1 retries.").arg(retries));
        emit downloadFailed();
        return;
    }
    ++retries;
    timer->stop();
    const int pause = RetryPause(retries) * pauseUnitMs;
    qDebug().noquote() << QStringLiteral("retry %1 in %2 ms").arg(retries).arg(pause);
    retryTimer->start(pause);
}

// A failure that asking again would not mend: reported at once.
void iHttpDownloadS::Fail(const QString& message)
{
    // Both the pending retry and the running request must be gone before the signal, so that
    // nothing continues after the failure is reported.
    retryTimer->stop();
    Abandon();
    if (file.isOpen())
        file.close();
    if (!message.isEmpty())
        setErrorMessage(message);
    emit downloadFailed();
}

void iHttpDownloadS::replayDownloadProgress(qint64 received, qint64 total)
{
    if (total > 0)
        qDebug() << QStringLiteral("%1%").arg(
            QString::number(double(received) / double(total) * 100.0, 'g', QLocale::FloatingPointShortest));
    if (progressBar && total != 0) {
        progressBar->setMaximum(static_cast<int>(total));
        progressBar->setValue(static_cast<int>(received));
    }
}

QUrl iHttpDownloadS::redirectUrl(const QUrl& possible, const QUrl& previous) const
{
    // The one caller here passes an empty previous address, so loops are ended by the redirect
    // counter, not by this comparison.
    if (!possible.isEmpty() && possible != previous)
        return possible;
    return QUrl();
}

void iHttpDownloadS::replyFinished(QNetworkReply* finished)
{
    if (finished == nullptr)
        return;
    // Requests that failed with an error end here too: slotError has already called Abandon
    // through Retry.
    if (finished != reply) {  // an abandoned request
        finished->deleteLater();
        return;
    }
    // The inactivity timer must not restart a transfer that has ended.
    timer->stop();
    reply = nullptr;
    // Deletion waits for the event loop, so finished can still be read below.
    finished->deleteLater();

    // A redirect is followed whatever its body; the file starts afresh at
    // the new address.
    const QUrl target = redirectUrl(
        finished->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(), QUrl());
    if (!target.isEmpty()) {
        if (++redirects > kMaxRedirects) {
            Fail(QStringLiteral("Error:More than %1 redirects.").arg(kMaxRedirects));
            return;
        }
        if (!Start(finished->url().resolved(target), path))
            Fail(QString());  // Start said why
        return;
    }
    // Buffered bytes must reach the file first, both for the size test below and to bring out a
    // late write error.
    if (!file.flush())
        writeFailed = true;
    if (file.size() == 0) {
        qDebug() << "Nothing be downloaded.";
        Fail(QStringLiteral("Error:The answer was empty."));
        return;
    }
    qDebug() << "finished";
    // Closed before exec_file, so the file is complete and no longer held open for writing when it
    // is started.
    file.close();
    finished->close();
    if (writeFailed) {
        Fail(QStringLiteral("Error:Cannot write file."));
        return;
    }
    if (start)
        exec_file(path);
}

void iHttpDownloadS::exec_file(const QString& filePath)
{
    if (!KVStartDownloadedFile(filePath, expectedSha256, owner.data())) {
        // Nothing runs, so there is nothing to wait for: the path was shown.
        if (owner)
            owner->close();
        return;
    }
    if (owner)
        owner->hide();
    if (completeDialog) {
        QDialog* dialog = completeDialog(owner.data());
        if (dialog != nullptr) {
            dialog->exec();
            delete dialog;
        }
    }
}

void iHttpDownloadS::set_start()
{
    start = true;
}

void iHttpDownloadS::set_ower_dialog(QDialog* dialog)
{
    // Held through a QPointer, which turns null if the dialog is destroyed during the download;
    // exec_file tests it before use.
    owner = dialog;
}
