// What the online services (statistics, update, downloads) need of the
// application state, gathered in one value so they can be built and tested
// without the whole wizard.
#pragma once

#include <QString>
#include <QUrl>

class QFile;
class QWidget;

// How long a request may go without receiving anything (before its answer
// starts or between two pieces of it) before it is given up.
constexpr int kKVSilenceTimeoutMs = 30000;
// At most this many redirects are followed for one download.
constexpr int kKVMaxRedirects = 5;
// The most a downloaded program (the companion installer, an update
// package) may hold, and the most the update description may hold.
constexpr qint64 kKVMaxDownloadBytes = qint64(1) << 30;
constexpr qint64 kKVMaxDescriptionBytes = 64 * 1024;

struct KVOnlineIdentity {
    QString siteUrl;   // g_SiteUrl, e.g. "https://www.example.com"
    QString version;   // g_Version
    QString appTitle;  // g_AppTitle
    QString appName;   // g_AppName
    int skin = 0;
    int language = 0;
    QWidget* mainWindow = nullptr;  // parent of the update's dialogs; may be none
};

// The identity strings and the skin and language of g_AppStatus as they are now.
// The main window is left to the caller (start-up knows it as a widget).
KVOnlineIdentity KVCurrentOnlineIdentity();

// The address a request may go to: https as it is, http upgraded to https
// (port 80 becomes the default port), anything else refused with an empty
// QUrl. Nothing leaves the program in clear text, whatever is configured or
// named by a server.
QUrl KVSecureUrl(const QUrl& url);

// The SHA-256 of a file as lower-case hex; empty when it does not open.
QString KVFileSha256(const QString& path);

// Creates `path` afresh for writing: an existing entry (file or symbolic link)
// is unlinked, then the file is created exclusively, so a link planted at the
// name is never followed and a file we did not create is never reused.
bool KVOpenFreshFile(QFile& file, const QString& path);

// True when the file is a regular file holding content this platform runs
// (an ELF image or a "#!" script).
bool KVIsNativeExecutable(const QString& path);

// Hands a completely downloaded file to the system. It is started only when
// its SHA-256 equals `expectedSha256` (hex, either case; empty never matches)
// and it is native executable content: then it is made executable for its
// owner only and started detached, from the very descriptor its bytes were
// hashed through. Anything else is only reported to the user with its path.
// Returns true when a process was started.
bool KVStartDownloadedFile(const QString& path, const QString& expectedSha256, QWidget* parent);
