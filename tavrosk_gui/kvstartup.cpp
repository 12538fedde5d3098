/*
 * Brings the program from process start to the running wizard window. RunRekindo fixes the order:
 * the data folder becomes the working directory first, because the settings and log files are
 * opened by relative names; the settings then decide the translation, and the translation must be
 * installed before any message is shown. The checks for rights and for a running instance follow,
 * and only then are log files, window and update check created. The other functions are the
 * separate steps of this sequence, mostly passing their results on through g_AppStatus.
 */
#include "kvstartup.h"

#include <iostream>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <QTextCodec>
#include <QThread>
#include <QTranslator>

#include "kvappstatus.h"
#include "kvrekindowizardface.h"
#include "kvupdate.h"
#include "kvusrinfo.h"
#include "logger.h"
#include "platform/process.h"

bool IsAdministrator()
{
    return plat::is_administrator();
}

bool AcquireInstanceMutex()
{
    // Never released: the lock goes when the process ends.
    static plat::instance_lock lock;
    return lock.acquire(g_AppTitle.toUtf8().toStdString());
}

void ReadSettings(QSettings& settings)
{
    g_AppStatus.SetLanguage(settings.value(QStringLiteral("language"), 0).toInt());
    g_AppStatus.SetSkin(settings.value(QStringLiteral("skin"), 4).toInt());
    g_AppStatus.SetSite(settings.value(QStringLiteral("url"), 5).toInt());
    g_AppStatus.SetSolution(settings.value(QStringLiteral("solution"), 65).toInt());
    g_AppStatus.SetCompanionSha256(settings.value(QStringLiteral("companion_sha256")).toString());
}

QString DataFolderFor(const QString& programDir, const QString& installedBinDir)
{
    // Canonical paths have links and dot parts resolved, so a program folder reached through a
    // link still equals the install folder.
    const QString program = QFileInfo(programDir).canonicalFilePath();
    const QString installed = QFileInfo(installedBinDir).canonicalFilePath();
    // A path that does not exist gives an empty canonical path. Without the first test, two
    // missing folders would compare equal and count as installed.
    if (program.isEmpty() || program != installed)
        return QString();
    // The generic location does not contain the application's name, which RunRekindo sets only
    // later. A configuration folder of /home/user/.config gives /home/user/.config/rekindo.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (config.isEmpty())
        return QString();
    return config + QStringLiteral("/rekindo");
}

bool EnterDataFolder()
{
    const QString folder = DataFolderFor(QCoreApplication::applicationDirPath(), QStringLiteral(KV_INSTALL_BINDIR));
    if (folder.isEmpty())
        return true;
    // The steps run in this order and stop at the first failure. mkpath also succeeds for an
    // existing folder, so its permissions are narrowed to the owner on every start, before the
    // folder becomes the working directory.
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner) ||
        !QDir::setCurrent(folder)) {
        std::cerr << "tavrosk: cannot use the folder " << folder.toStdString() << " for its settings and logs"
                  << std::endl;
        return false;
    }
    return true;
}

bool LoadTranslation(QTranslator& translator)
{
    if (g_AppStatus.GetLanguage() == 1)
        return translator.load(QStringLiteral(":/tavrosk.qm"));
    // The interface is Chinese whatever the system's locale: the standard
    // buttons and dialogs take Qt's own Chinese (Debian qttranslations5-l10n).
    return translator.load(QStringLiteral("qt_zh_CN"), QLibraryInfo::location(QLibraryInfo::TranslationsPath));
}

void KVStartupTrace::Step(const char* text)
{
    // The buffer is never emptied, so the third record repeats the first two steps and the last
    // record shows the whole path so far.
    buffer += text;
    buffer += std::to_string(plat::current_thread_id());
    buffer += "\n";
    log_debug(buffer);
}

namespace {

void RegisterLogFiles()
{
    using mirel::common::log_manager;
    using mirel::common::logger;
    // One file per level, each with the mask of that level alone.
    const struct {
        const char* name;
        unsigned mask;
    } files[] = {
        {"trace.log", mirel::common::log_level_trace},     {"debug.log", mirel::common::log_level_debug},
        {"info.log", mirel::common::log_level_info},       {"warning.log", mirel::common::log_level_warning},
        {"error.log", mirel::common::log_level_error},     {"fatal.log", mirel::common::log_level_fatal},
    };
    // The try encloses the whole loop: the first file that fails ends the registration, the files
    // before it stay registered, and the program goes on.
    try {
        for (const auto& f : files)
            log_manager::instance().add_logger(f.name, f.mask, logger::log_mode::Truncate, true);
    } catch (mirel::common::mr_exception* e) {
        std::cerr << e->to_string() << std::endl;
        // The exception is thrown as a pointer, so the handler has to free it.
        delete e;
    }
}

}  // namespace

int RunRekindo(int argc, char* argv[])
{
    // A root session may start with the C locale; names are UTF-8 here.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    QApplication app(argc, argv);
    QThread::currentThread()->setPriority(QThread::HighestPriority);

    // Installed, the program keeps its settings and logs in the user's own
    // folder; from a build tree, in the working directory.
    if (!EnterDataFolder())
        return -1;
    // A relative name, resolved against the working directory that EnterDataFolder has just
    // chosen.
    QSettings settings(QStringLiteral("rekindo.dat"), QSettings::IniFormat);
    ReadSettings(settings);

    // Qt keeps only a pointer to an installed translator, so it lives here until RunRekindo
    // returns. Installing it this early lets the refusals below appear in the chosen language.
    QTranslator translator;
    // The result is not needed: when nothing loads, the texts appear as written in the source.
    LoadTranslation(translator);
    QCoreApplication::installTranslator(&translator);

    QCoreApplication::setApplicationName(g_AppTitle);
    QCoreApplication::setOrganizationName(g_OrganizationName);
    QCoreApplication::setOrganizationDomain(g_SiteUrl);
    QGuiApplication::setApplicationDisplayName(g_DisplayName);
    QGuiApplication::setQuitOnLastWindowClosed(true);

    // Both refusals come before the log files: registering one truncates it,
    // and the files in this folder may be a running instance's.
    if (!IsAdministrator()) {
        QMessageBox::warning(nullptr, QObject::tr("尊敬的用户"),
                             QObject::tr("数据恢复需要扫描你的硬盘信息，所以必须以管理员身份运行。<br>"
                                         "请以管理员身份打开软件！"));
        return -1;
    }
    if (!AcquireInstanceMutex()) {
        // An empty title: the translator never changes an empty text.
        QMessageBox::warning(nullptr, QString(), QObject::tr("软件目前正在运行!"), QMessageBox::Ok);
        return 0;
    }

    RegisterLogFiles();

    KVStartupTrace trace;
    trace.Step("Current Thread: ");

    g_UsrInfo.SendStatistics(QObject::tr("启动程序"));

    trace.Step("开始创建窗口: ");
    // On the heap because WA_DeleteOnClose makes the window delete itself; a local object would be
    // destroyed twice.
    auto* window = new KVRekindoWizardFace(nullptr);
    trace.Step("setAttribute:WA_DeleteOnClose ");
    window->setAttribute(Qt::WA_DeleteOnClose);
    trace.Step("setAttribute:WA_QuitOnClose ");
    window->setAttribute(Qt::WA_QuitOnClose);
    g_AppStatus.SetMainWindow(window);

    trace.Step("开始更新检查: ");
    KVOnlineIdentity identity = KVCurrentOnlineIdentity();
    identity.mainWindow = window;
    // A local of this function, so the update check stays alive for as long as the window's exec()
    // runs.
    KVUpdate update(nullptr, identity);
    // Connected before StartCheck so that no signal is missed. quit() ends the event loops of this
    // thread, including the one the window runs in exec().
    QObject::connect(&update, SIGNAL(runUpdate()), &app, SLOT(quit()));
    update.StartCheck();

    const int result = window->exec();
    // The window has deleted itself.
    g_AppStatus.SetMainWindow(nullptr);
    return result;
}
