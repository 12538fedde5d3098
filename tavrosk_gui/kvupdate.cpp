/*
 * Looks for a newer version on the site, downloads its package and hands it over to be started.
 * StartCheck requests a short text, ReadReady collects it, and ParseUpdate reads the version, the
 * address, the question flag and an optional digest from its lines. It then requests the package,
 * which WriteUpdateFile stores and RunUpdate finishes. Both requests use the same reply member one
 * after the other, so the finishing slots compare it with the sender. A failed check ends with at
 * most a debug line, a failed download with a message box.
 */
#include "kvupdate.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressDialog>
#include <QStringList>

const char* const KVUpdate::kPackageName = "update.zip";

KVUpdate::KVUpdate(QObject* parent, const KVOnlineIdentity& id)
    : QObject(parent), manager(new QNetworkAccessManager(this)), identity(id)
{
    descriptionUrl =
        KVSecureUrl(QUrl(QStringLiteral("%1/update/version.txt").arg(identity.siteUrl), QUrl::TolerantMode));
    progress = new QProgressDialog(tr("正在下载"), QString(), 0, 1, identity.mainWindow,
                                   Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    // Without this the dialog shows itself a few seconds after construction.
    progress->reset();
    // The dialog can be closed by a cancel or by a plain reject, so both lead to the same slot; a
    // second call only sets the same flag again.
    connect(progress.data(), &QProgressDialog::canceled, this, &KVUpdate::UserClosedProgress);
    connect(progress.data(), &QDialog::rejected, this, &KVUpdate::UserClosedProgress);
}

KVUpdate::~KVUpdate()
{
    // A dialog with a main window as parent is deleted by that window; only one without a parent
    // is left to this destructor.
    if (progress && progress->parent() == nullptr)
        delete progress.data();
}

// Every request gives up after a silence and follows a few redirects, each
// to an https address only (Qt refuses one that would leave https).
QNetworkReply* KVUpdate::Get(const QUrl& address)
{
    QNetworkRequest request(address);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kKVMaxRedirects);
    request.setTransferTimeout(silenceMs);
    return manager->get(request);
}

void KVUpdate::StartCheck()
{
    const QString count = tr("%1/software/count/install.asp?method=open&version=%2&installname=%3")
                              .arg(identity.siteUrl, identity.version, identity.appName);
    const QUrl countUrl = KVSecureUrl(QUrl(count, QUrl::TolerantMode));
    // This request runs beside the check and has no influence on it. Its reply is not kept in a
    // member, which is why InstallOpenFinished gets it from sender().
    if (!countUrl.isEmpty()) {
        QNetworkReply* install = Get(countUrl);
        connect(install, &QNetworkReply::finished, this, &KVUpdate::InstallOpenFinished);
    }

    if (descriptionUrl.isEmpty())
        return;
    // Emptied first, or a second check would append its text to that of the earlier one.
    description.clear();
    descriptionBytes = 0;
    reply = Get(descriptionUrl);
    connect(reply, &QNetworkReply::readyRead, this, &KVUpdate::ReadReady);
    connect(reply, &QNetworkReply::finished, this, &KVUpdate::ParseUpdate);
}

bool KVUpdate::IsNewerVersion(const QString& version) const
{
    return IsNewerVersion(version, identity.version);
}

// Compares part by part as numbers, so 1.10.0 is newer than 1.9.5, which a text comparison would
// deny. Versions with different numbers of parts are not compared and count as not newer, and a
// part that is no number counts as 0.
bool KVUpdate::IsNewerVersion(const QString& version, const QString& current)
{
    const QStringList next = version.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    const QStringList now = current.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (next.size() != now.size() || next.isEmpty())
        return false;
    for (int i = 0; i < next.size(); ++i) {
        const int a = next.at(i).toInt(nullptr, 10);
        const int b = now.at(i).toInt(nullptr, 10);
        if (a != b)
            return a > b;
    }
    return false;
}

void KVUpdate::InstallOpenFinished()
{
    QNetworkReply* install = qobject_cast<QNetworkReply*>(sender());
    if (install == nullptr)
        return;
    if (install->error() == QNetworkReply::NoError)
        qDebug() << QString::fromUtf8(install->readAll());
    // A reply must not be deleted directly inside a slot of its own signal.
    install->deleteLater();
}

void KVUpdate::ReadReady()
{
    if (reply == nullptr)
        return;
    const QByteArray chunk = reply->readAll();
    // The size is counted in received bytes over all chunks, before anything is decoded or cut
    // off.
    descriptionBytes += chunk.size();
    if (descriptionBytes > kKVMaxDescriptionBytes) {
        qDebug() << "update description larger than" << kKVMaxDescriptionBytes << "bytes";
        // abort() can emit finished() before it returns, so ParseUpdate may already have cleared
        // reply; it must not be used after this.
        reply->abort();  // finishes it with an error: the check ends
        return;
    }
    const int zero = chunk.indexOf('\0');
    description += QString::fromUtf8(zero < 0 ? chunk : chunk.left(zero));
}

void KVUpdate::ParseUpdate()
{
    QNetworkReply* done = reply;
    if (done == nullptr || sender() != done)
        return;
    // Cleared before the question below, whose event loop can deliver other signals, and free
    // again for the package request.
    reply = nullptr;
    done->deleteLater();
    if (done->error() != QNetworkReply::NoError) {
        qDebug() << "update description:" << done->errorString();
        return;
    }

    QStringList lines = description.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    if (lines.size() < 3)
        return;
    for (QString& line : lines)
        line = line.trimmed();
    if (!IsNewerVersion(lines.at(0)))
        return;
    const QUrl packageUrl = KVSecureUrl(QUrl(lines.at(1), QUrl::TolerantMode));
    if (packageUrl.isEmpty()) {
        qDebug() << "update package refused:" << lines.at(1);
        return;
    }
    // A fourth line names the package's SHA-256; without it the package is
    // only stored (older descriptions end after the third line).
    packageSha256 = lines.size() > 3 ? lines.at(3) : QString();
    // Only n or N leads to a question; with other text in this line the download starts at once.
    if (lines.at(2) == QLatin1String("n") || lines.at(2) == QLatin1String("N")) {
        const auto answer = QMessageBox::question(
            identity.mainWindow, QString(),
            tr("检测到软件有更新，新版本的软件具备更强的数据恢复能力！是否立即更新?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        if (answer != QMessageBox::Yes)
            return;
    }

    if (progress) {
        progress->setLabelText(tr("正在下载新版本的软件。版本号：%1。").arg(lines.at(0)));
        progress->setWindowModality(Qt::WindowModal);
        progress->setCancelButton(nullptr);
        progress->show();
    }

    delete package;
    package = new QFile(this);
    // Opened before the request so the first data finds its file. A failure is only noted here and
    // is reported by RunUpdate.
    packageWritten = KVOpenFreshFile(*package, QLatin1String(kPackageName));
    packageTooLarge = false;
    dropped = false;
    downloading = true;

    reply = Get(packageUrl);
    connect(reply, &QNetworkReply::finished, this, &KVUpdate::RunUpdate);
    connect(reply, &QNetworkReply::readyRead, this, &KVUpdate::WriteUpdateFile);
    connect(reply, &QNetworkReply::downloadProgress, this, &KVUpdate::DProgress);
}

void KVUpdate::WriteUpdateFile()
{
    if (reply == nullptr || package == nullptr)
        return;
    // Read even when the limit has been passed, since this empties the reply's buffer.
    const QByteArray data = reply->readAll();
    if (packageTooLarge)
        return;
    if (package->isOpen() && package->pos() + data.size() > kKVMaxDownloadBytes) {
        // Both flags are set before abort(), which can run RunUpdate inside the call. RunUpdate
        // calls this method again, and the flag then keeps it from aborting twice.
        packageTooLarge = true;
        packageWritten = false;
        reply->abort();  // RunUpdate reports it
        return;
    }
    // One failed or short write spoils the whole package; later chunks do not set the flag back to
    // true.
    if (!package->isOpen())
        packageWritten = false;
    else if (package->write(data) != data.size())
        packageWritten = false;
}

void KVUpdate::UserClosedProgress()
{
    // Only marks the download; RunUpdate then returns before it looks at the package.
    if (downloading)
        dropped = true;
}

void KVUpdate::DProgress(qint64 received, qint64 total)
{
    if (!progress)
        return;
    progress->setMaximum(static_cast<int>(total));
    // A modal progress dialog processes events here; the download may end inside.
    progress->setValue(static_cast<int>(received));
    // Checked again because RunUpdate may have run inside setValue and ended the download.
    if (downloading && progress->wasCanceled())
        dropped = true;
}

void KVUpdate::RunUpdate()
{
    QNetworkReply* done = reply;
    if (done == nullptr || sender() != done)
        return;
    // Cleared before the dialog is hidden, so closing it from here on no longer counts as dropping
    // the download.
    downloading = false;
    if (dropped)
        return;

    // Fetches data that is still unread. This needs reply, so it has to come before reply is
    // cleared.
    WriteUpdateFile();
    if (package != nullptr) {
        // Written data may still sit in a buffer, so a full disk can show up only here.
        if (!package->flush())
            packageWritten = false;
        package->close();
    }
    if (progress)
        progress->hide();

    reply = nullptr;
    done->deleteLater();
    if (done->error() == QNetworkReply::NoError && packageWritten) {
        // The package itself is the updater when it is a program of this
        // platform with the announced digest; otherwise its path is shown and
        // the program goes on, since nothing would take over from it.
        if (KVStartDownloadedFile(QLatin1String(kPackageName), packageSha256, nullptr))
            emit runUpdate();
        return;
    }
    // The size limit is asked first, because abort() also leaves a network error whose text would
    // hide the real reason.
    const QString text = packageTooLarge ? tr("更新包过大，已停止下载。")
                         : done->error() != QNetworkReply::NoError
                             ? done->errorString()
                             : (package != nullptr ? package->errorString() : QString());
    QMessageBox::warning(nullptr, tr(" "), text, QMessageBox::Ok);
}
