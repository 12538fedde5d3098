/*
 * Supports online requests and downloads: it snapshots the application's identity, upgrades
 * addresses to https, hashes files, creates download targets and starts a finished download. The
 * functions do not call one another; the identity is read from the application's globals. A
 * download is started only when its SHA-256 equals the expected digest and its first bytes mark an
 * ELF binary or a "#!" script; otherwise the user is told where the file is.
 */
#include "kvonlineinfo.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QObject>

#include "kvappstatus.h"
#include "platform/process.h"

KVOnlineIdentity KVCurrentOnlineIdentity()
{
    KVOnlineIdentity id;
    id.siteUrl = g_SiteUrl;
    id.version = g_Version;
    id.appTitle = g_AppTitle;
    id.appName = g_AppName;
    id.skin = g_AppStatus.GetSkin();
    id.language = g_AppStatus.GetLanguage();
    return id;
}

QUrl KVSecureUrl(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return QUrl();
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return url;
    if (scheme != QLatin1String("http"))
        return QUrl();
    QUrl upgraded(url);
    upgraded.setScheme(QStringLiteral("https"));
    if (upgraded.port() == 80)
        upgraded.setPort(-1);
    return upgraded;
}

QString KVFileSha256(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A read error gives an empty string, while an empty file still gives a 64-digit digest.
    if (!hash.addData(&f))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

bool KVOpenFreshFile(QFile& file, const QString& path)
{
    // QFile must be closed before its name is changed.
    if (file.isOpen())
        file.close();
    file.setFileName(path);
    if (path.isEmpty())
        return false;
    // remove() unlinks a symbolic link itself; NewOnly is O_CREAT|O_EXCL, which
    // also refuses a link that reappears in between.
    QFileInfo info(path);
    if (info.exists() || info.isSymLink())
        QFile::remove(path);
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
}

bool KVIsNativeExecutable(const QString& path)
{
    QFileInfo info(path);
    if (info.isSymLink() || !info.isFile())
        return false;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = f.read(4);
    return head == QByteArray("\x7f" "ELF", 4) || head.startsWith("#!");
}

bool KVStartDownloadedFile(const QString& path, const QString& expectedSha256, QWidget* parent)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // toHex() below yields lower-case digits, so the expected digest is brought to the same form.
    // An empty one skips the start.
    const QString expected = expectedSha256.trimmed().toLower();
    // The digest and the start go through one open descriptor: a file put in
    // the package's place after the check is never what runs.
    plat::program_file program;
    if (!expected.isEmpty() && program.open(QFile::encodeName(absolute).toStdString())) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        QByteArray head;
        char buffer[65536];
        uint64_t offset = 0;
        long n;
        while ((n = program.read_at(offset, buffer, sizeof buffer)) > 0) {
            // A read may be short, so the signature is gathered across reads: after 3 bytes, the
            // next read adds 1.
            if (head.size() < 4)
                head += QByteArray(buffer, static_cast<int>(qMin<long>(n, 4 - head.size())));
            hash.addData(buffer, static_cast<int>(n));
            offset += static_cast<uint64_t>(n);
        }
        const bool native = head == QByteArray("\x7f" "ELF", 4) || head.startsWith("#!");
        // The loop also ends on a negative n, when the digest covers only part of the file.
        if (n == 0 && native && QString::fromLatin1(hash.result().toHex()) == expected &&
            program.make_executable() && program.start_detached(QFile::encodeName(absolute).toStdString()))
            return true;
    }
    QMessageBox::information(parent, QObject::tr(" "),
                             QObject::tr("文件已下载到：%1").arg(absolute), QMessageBox::Ok);
    return false;
}
