// The program's start-up, kept out of main so that tests can run it whole.
#pragma once

#include <string>

#include <QString>

class QSettings;
class QTranslator;

// Whether the process may read raw devices (on this platform: root).
bool IsAdministrator();
// Takes the single-instance lock named after g_AppTitle and keeps it for
// the life of the process; false when another instance holds it.
bool AcquireInstanceMutex();

// Stores the four settings of "rekindo.dat" in g_AppStatus, in the order
// the title lookup needs. A missing key gives its default, a text that is
// not a number 0.
void ReadSettings(QSettings& settings);

// The folder the program keeps "rekindo.dat" and its log files in when it
// runs installed, that is from `installedBinDir`: "rekindo" in the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config). Empty when
// `programDir` is another folder (a build tree): the working directory is
// used as it is.
QString DataFolderFor(const QString& programDir, const QString& installedBinDir);

// Makes DataFolderFor(the program's folder, the install folder) the working
// directory, creating it (owner only) when missing. False, after a message on
// stderr, when that fails.
bool EnterDataFolder();

// Loads the translation the stored language asks for into `translator`:
// ":/tavrosk.qm" (English) for language 1, else Qt's own Chinese, so the
// standard buttons read like the rest of the window. The caller installs it.
// True when a translation was loaded.
bool LoadTranslation(QTranslator& translator);

// The start-up trace: every step appends its text, the thread id and a
// line break, and logs the whole buffer so far as one debug record.
class KVStartupTrace {
public:
    void Step(const char* text);
    const std::string& Text() const { return buffer; }

private:
    std::string buffer;
};

// Everything main does; returns the process's exit code: -1 without
// administrator rights, 0 beside a running instance (both refused before any
// log file is opened), else the main window's result.
int RunRekindo(int argc, char* argv[]);
