// The program's start-up run whole, in this process: each case builds and
// destroys its own application object, as main does, from a scratch working
// directory. A hook armed at every application start plays the user.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QNetworkProxy>
#include <QSettings>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "kvappstatus.h"
#include "kvonlineinfo.h"
#include "kvpushbutton.h"
#include "kvrecoverymodepage.h"
#include "kvrekindowizardface.h"
#include "kvstartup.h"
#include "kvusrinfo.h"
#include "platform/process.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

// What the user does while the program runs; called every 10 ms.
std::function<void()> g_user;

// RunRekindo builds its application object itself, so a test has no moment to reach into it. Qt
// calls this function whenever a core application object is constructed, which gives each run its
// proxy and its timer before the start-up goes on.
void ArmUser()
{
    // Every request of the program goes to a closed local port.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 1));
    // The timer is a child of the application object and dies with it, so the next run starts with
    // a fresh timer and none is left over from the last.
    auto* timer = new QTimer(QCoreApplication::instance());
    // g_user is read afresh at each tick, so a test may set or clear it at any time; an empty
    // function is skipped because calling it would throw.
    QObject::connect(timer, &QTimer::timeout, [] {
        if (g_user)
            g_user();
    });
    timer->start(10);
}
Q_COREAPP_STARTUP_FUNCTION(ArmUser)

struct BoxSeen {
    // Counts the boxes over all runs that share this object; title and text keep just the last
    // box's.
    int count = 0;
    QString title, text;
};

// Answers every message box with OK.
std::function<void()> AnswerBoxes(BoxSeen& seen)
{
    // Holds a reference, so the BoxSeen must outlive every run made while this hook is installed.
    return [&seen] {
        // A modal box runs its own event loop, in which the timer keeps firing, so the box is
        // found while the program waits inside it. The cast passes over modal widgets that are not
        // message boxes.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            ++seen.count;
            seen.title = box->windowTitle();
            seen.text = box->text();
            // The click ends the box's loop and may destroy the box, so title and text are read
            // first. The box must have an OK button, since button() returns null for one it lacks.
            box->button(QMessageBox::Ok)->click();
        }
    };
}

// Gives each case a scratch working directory, its own runtime folder and an identity source that
// points at a closed local port. Tests set g_user first and then call Run(), which returns once
// the program has ended.
class Startup : public ScratchDirTest {
protected:
    Startup() : ScratchDirTest("kv_startup_") {}

    void SetUp() override
    {
        ScratchDirTest::SetUp();
        // Remembered so that TearDown can leave the scratch folder before the base class cleans
        // up.
        oldDir_ = fs::current_path();
        fs::current_path(dir_);
        // The single-instance lock lives in the runtime folder.
        fs::create_directories(dir_ / "run");
        // A runtime folder is expected to be accessible to its owner alone, whatever the umask
        // gave it.
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        g_UsrInfo.SetIdentitySource([] {
            KVOnlineIdentity id;
            id.siteUrl = "http://127.0.0.1:1";
            return id;
        });
    }

    void TearDown() override
    {
        // Test hooks capture locals of the test body by reference, and those are gone by now, so
        // the hook is dropped first.
        g_user = nullptr;
        g_UsrInfo.SetIdentitySource(nullptr);
        unsetenv("XDG_RUNTIME_DIR");
        fs::current_path(oldDir_);
        ScratchDirTest::TearDown();
    }

    int Run()
    {
        // The application object keeps referring to argv while it lives, so the name is a writable
        // array and argv ends with a null pointer, as main's does.
        static char name[] = "tavrosk";
        char* argv[] = {name, nullptr};
        return RunRekindo(1, argv);
    }

    // The title the default settings give.
    static QString DefaultTitle()
    {
        // Skins 0 to 3 list 65 titles, indexes 0 to 64, so index 65 exists in skin 4's list of 73
        // but not in theirs. Past the end value() would give an empty string.
        return KVAppStatus::ReadTitleList(QStringLiteral(":/images/chinese/skin4/title.txt")).value(65);
    }

    fs::path oldDir_;
};

// Closes the main window as soon as it is on screen, counting the showings.
std::function<void()> CloseMainWindow(int& shown)
{
    // Closing hides the window, so the next tick no longer counts it: a total of 1 means one
    // showing and an accepted close. A close that was refused would be counted again at each tick.
    return [&shown] {
        KVRekindoWizardFace* window = g_AppStatus.GetMainWindow();
        if (window != nullptr && window->isVisible()) {
            ++shown;
            window->close();
        }
    };
}

}  // namespace

// A missing key takes its default, while a key that is present but not a number reads 0: "skin=x"
// gives skin 0, not 4. Keys without a section count as [General], and those under [other] are
// ignored.
TEST(StartupSettings, KeysDefaultsAndNonNumbers)
{
    // The process id keeps test processes running side by side out of each other's folder.
    const fs::path dir = fs::path(testing::TempDir()) / ("kv_settings_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const struct {
        const char* file;  // nullptr: no settings file at all
        int language, skin, site, solution;
        const char* companionSha256;
    } cases[] = {
        {nullptr, 0, 4, 5, 65, ""},
        {"", 0, 4, 5, 65, ""},
        {"[General]\nlanguage=1\nskin=2\nurl=3\nsolution=7\ncompanion_sha256=00ff\n", 1, 2, 3, 7, "00ff"},
        {"language=2\n", 2, 4, 5, 65, ""},
        {"language=abc\nskin=x\nurl=\nsolution=65b\n", 0, 0, 0, 0, ""},
        {"[other]\nlanguage=1\nskin=1\ncompanion_sha256=00ff\n", 0, 4, 5, 65, ""},
        // An index past the title list reads 9.
        {"solution=5000\n", 0, 4, 5, 9, ""},
    };
    // Numbers the files so that each case has its own name. QSettings objects on one path share
    // cached contents, which could carry one case into the next.
    int n = 0;
    for (const auto& c : cases) {
        const fs::path file = dir / ("rekindo" + std::to_string(n++) + ".dat");
        if (c.file != nullptr)
            std::ofstream(file) << c.file;
        // The stream above is a temporary that closes at the end of its statement, so the text is
        // on disk before it is read. With a null text the file does not exist at all.
        QSettings settings(QString::fromStdString(file.string()), QSettings::IniFormat);
        ReadSettings(settings);
        EXPECT_EQ(g_AppStatus.GetLanguage(), c.language) << (c.file ? c.file : "none");
        EXPECT_EQ(g_AppStatus.GetSkin(), c.skin) << (c.file ? c.file : "none");
        EXPECT_EQ(g_AppStatus.GetSolution(), c.solution) << (c.file ? c.file : "none");
        EXPECT_EQ(g_AppStatus.GetCompanionSha256(), QString::fromUtf8(c.companionSha256)) << (c.file ? c.file : "none");
        // The site is compared by its address: the one ReadSettings chose is saved, SetSite then
        // puts in the one for the expected number, and both must match.
        const QString site = g_SiteUrl;
        g_AppStatus.SetSite(c.site);
        EXPECT_EQ(site, g_SiteUrl) << (c.file ? c.file : "none");
    }
    // The title follows the stored language and skin.
    std::ofstream(dir / "last.dat") << "language=1\nskin=0\nsolution=3\n";
    QSettings settings(QString::fromStdString((dir / "last.dat").string()), QSettings::IniFormat);
    ReadSettings(settings);
    EXPECT_EQ(g_AppTitle, KVAppStatus::ReadTitleList(QStringLiteral(":/images/english/skin0/title.txt")).value(3));
    fs::remove_all(dir);
}

// Installed, settings and logs live in the user's configuration folder; from
// any other folder (a build tree) the working directory stays the rule.
TEST(StartupDataFolder, OnlyTheInstalledProgramMovesToTheUsersFolder)
{
    const fs::path dir = fs::path(testing::TempDir()) / ("datafolder_" + std::to_string(getpid()));
    // Clears what an earlier process with the same id may have left, since creating the symlink
    // fails if it already exists.
    fs::remove_all(dir);
    fs::create_directories(dir / "prefix/bin");
    fs::create_directories(dir / "build/tavrosk_gui");
    // Makes link/bin and prefix/bin two spellings of one folder, so a plain comparison of the path
    // strings would not pass the second row.
    fs::create_directory_symlink(dir / "prefix", dir / "link");
    const QString config = QString::fromStdString((dir / "config").string());
    // A null array means the variable was unset, an empty one that it was set to nothing; the
    // restore below needs the difference.
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    auto q = [&](const char* sub) { return QString::fromStdString((dir / sub).string()); };
    const struct {
        QString program, installed, expected;
    } cases[] = {
        {q("prefix/bin"), q("prefix/bin"), config + "/rekindo"},
        {q("link/bin"), q("prefix/bin"), config + "/rekindo"},    // the same folder by another path
        {q("prefix/bin/"), q("prefix/bin"), config + "/rekindo"},
        {q("build/tavrosk_gui"), q("prefix/bin"), QString()},    // a build tree
        {q("prefix/bin"), q("missing/bin"), QString()},           // not installed at all
    };
    for (const auto& c : cases)
        EXPECT_EQ(DataFolderFor(c.program, c.installed), c.expected) << c.program.toStdString();
    if (oldConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldConfig);
    fs::remove_all(dir);
}

// Each Step appends its label, the thread id and a newline to the text so far, so after three
// steps Text() returns three lines, oldest first.
TEST(StartupTrace, EveryRecordRepeatsTheStepsBefore)
{
    KVStartupTrace trace;
    trace.Step("Current Thread: ");
    trace.Step("开始创建窗口: ");
    trace.Step("setAttribute:WA_DeleteOnClose ");
    const std::string tid = std::to_string(plat::current_thread_id());
    EXPECT_EQ(trace.Text(), "Current Thread: " + tid + "\n开始创建窗口: " + tid + "\nsetAttribute:WA_DeleteOnClose " +
                                tid + "\n");
}

// Needs root because the program refuses to start without it. No settings file is written, so the
// title must be the default one, and the logs must appear in the working directory.
TEST_F(Startup, ClosingTheModePageEndsWithZeroAndTheTraceIsLogged)
{
    if (!plat::is_administrator())
        GTEST_SKIP() << "needs root";
    int shown = 0;
    g_user = CloseMainWindow(shown);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(shown, 1);
    // The status object outlives the run, so its window pointer must be cleared when the window
    // goes.
    EXPECT_EQ(g_AppStatus.GetMainWindow(), nullptr);
    EXPECT_EQ(g_AppTitle, DefaultTitle());
    for (const char* log : {"trace.log", "debug.log", "info.log", "warning.log", "error.log", "fatal.log"})
        EXPECT_TRUE(fs::exists(dir_ / log)) << log;
    // The third record holds the lines of the first two steps before its own.
    const std::string debug = slurp(dir_ / "debug.log");
    // Run() executes the start-up on the calling thread, so the ids in the log equal the test's
    // own.
    const std::string tid = std::to_string(plat::current_thread_id());
    EXPECT_NE(debug.find("Current Thread: " + tid + "\n开始创建窗口: " + tid + "\nsetAttribute:WA_DeleteOnClose " + tid),
              std::string::npos)
        << debug;
    EXPECT_NE(debug.find("开始更新检查: " + tid), std::string::npos);
}

// What a widget paints by itself, without any background.
bool PaintsSomething(QWidget* widget)
{
    if (widget->width() <= 0 || widget->height() <= 0)
        return false;
    QImage canvas(widget->size(), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    // Empty flags leave out both the window background and the child widgets, so any pixel that is
    // not transparent comes from the widget's own painting.
    widget->render(&canvas, QPoint(), QRegion(), QWidget::RenderFlags());
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x)
            if (qAlpha(canvas.pixel(x, y)) != 0)
                return true;
    return false;
}

TEST_F(Startup, LanguageSettingPicksTheTranslation)
{
    if (!plat::is_administrator())
        GTEST_SKIP() << "needs root";
    // The English translation is compiled in.
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/tavrosk.qm")));
    // Language 1 gives English; 0 and the unknown 2 both give Chinese. The last column checks Qt's
    // own button texts, which are translated apart from the program's.
    const struct {
        const char* settings;
        const char* heading;  // a text of the mode page
        const char* title;    // the administrator refusal's title, as translated
        const char* yes;      // a message box's standard button
    } cases[] = {
        {"language=1\nskin=0\n", "What happened to your files?", "Dear user", "&Yes"},
        // The default skin 4 in English too.
        {"language=1\n", "What happened to your files?", "Dear user", "&Yes"},
        {"language=0\n", "请选择您遇到的问题", "尊敬的用户", "是(&Y)"},
        {"language=2\n", "请选择您遇到的问题", "尊敬的用户", "是(&Y)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        std::ofstream(dir_ / "rekindo.dat") << c.settings;
        // Filled inside the run, because widgets and translators are gone once Run() returns, and
        // checked afterwards.
        QString heading, title, yes;
        int pictures = 0;
        g_user = [&] {
            KVRekindoWizardFace* window = g_AppStatus.GetMainWindow();
            if (window == nullptr || !window->isVisible())
                return;
            KVRecoveryModePage* page = window->ModePage();
            heading = page->headerLabel->text();
            // Reset at each call, so a second tick with the window still visible cannot add to the
            // six.
            pictures = 0;
            for (QWidget* mode : {page->deleteButton, page->formatButton, page->usbButton, page->recbinButton,
                                  page->partButton, page->deepButton})
                pictures += PaintsSomething(mode);
            // The refusal box does not appear for root, so its title is translated directly while
            // the program's translator is installed.
            title = QObject::tr("尊敬的用户");
            // Never shown; it exists to read the label Qt gives its Yes button.
            QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Yes | QMessageBox::No);
            yes = box.button(QMessageBox::Yes)->text();
            window->close();
        };
        EXPECT_EQ(Run(), 0);
        EXPECT_TRUE(heading.contains(QString::fromUtf8(c.heading))) << heading.toStdString();
        EXPECT_EQ(title, QString::fromUtf8(c.title));
        EXPECT_EQ(yes, QString::fromUtf8(c.yes));
        EXPECT_EQ(pictures, 6);
    }
    // These settings live in a global that outlasts the run, and the last row leaves language 2
    // behind.
    g_AppStatus.SetLanguage(0);
    g_AppStatus.SetSkin(4);
}

TEST_F(Startup, SecondInstanceIsTurnedAway)
{
    if (!plat::is_administrator())
        GTEST_SKIP() << "needs root";
    // Held until the test ends, so both runs below meet it.
    plat::instance_lock first;
    // The lock is named after the title. Run() with default settings therefore asks for this same
    // name, in the runtime folder that SetUp chose.
    ASSERT_TRUE(first.acquire(DefaultTitle().toUtf8().toStdString()));
    // The running instance's log files, in the same working folder.
    const char* const logs[] = {"trace.log", "debug.log", "info.log", "warning.log", "error.log", "fatal.log"};
    for (const char* log : logs)
        std::ofstream(dir_ / log) << "first instance: " << log << "\n";
    BoxSeen seen;
    int shown = 0;
    auto answer = AnswerBoxes(seen);
    auto close = CloseMainWindow(shown);
    // Also closes a main window, so that if one opened by mistake the test would fail on the count
    // instead of waiting forever.
    g_user = [&] {
        answer();
        close();
    };
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.text, QStringLiteral("软件目前正在运行!"));
    EXPECT_TRUE(seen.title.isEmpty());
    EXPECT_EQ(shown, 0);
    // An exact match shows that the refused start neither emptied these files nor appended to
    // them.
    for (const char* log : logs)
        EXPECT_EQ(slurp(dir_ / log), std::string("first instance: ") + log + "\n") << log;

    // Another title does not exclude it.
    std::ofstream(dir_ / "rekindo.dat") << "solution=3\n";
    // Index 3 gives another title and so another lock name, while the first lock is still held.
    // The box count stays at 1 from the run before.
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(seen.count, 1);
}

TEST_F(Startup, UnopenableTraceLogRegistersNoLogButStartsTheWindow)
{
    if (!plat::is_administrator())
        GTEST_SKIP() << "needs root";
    // A folder of that name makes opening the log fail even for root, whom file permissions would
    // not stop.
    fs::create_directories(dir_ / "trace.log");
    int shown = 0;
    g_user = CloseMainWindow(shown);
    testing::internal::CaptureStderr();
    const int result = Run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(shown, 1);
    EXPECT_NE(err.find("mr_exception"), std::string::npos) << err;
    // The failure at the first log keeps the later ones from being created, though the window
    // still opens.
    EXPECT_FALSE(fs::exists(dir_ / "debug.log"));
}

TEST_F(Startup, WithoutAdministratorRightsTheProgramRefuses)
{
    // Run as an ordinary user: as root, a child becomes one first (Qt
    // refuses a mere effective identity) and reports through its exit status.
    const bool root = plat::is_administrator();
    // Without root there is no fork and pid is 0, so the ordinary user's process takes the same
    // branch as a forked child.
    const pid_t pid = root ? fork() : 0;
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Called as root, setuid changes the real, effective and saved ids together. Exit status
        // 10 means this step failed, 11 that the program did not refuse as expected, and 0 that it
        // did.
        if (root && setuid(65534) != 0)
            _exit(10);
        BoxSeen seen;
        g_user = AnswerBoxes(seen);
        const int result = Run();
        const bool refused = result == -1 && seen.count == 1 && seen.title == QStringLiteral("尊敬的用户") &&
                             g_AppStatus.GetMainWindow() == nullptr;
        // The child leaves by _exit, so it runs neither TearDown on the folder it shares with the
        // parent nor the rest of the tests.
        if (root)
            _exit(refused ? 0 : 11);
        EXPECT_TRUE(refused) << "result " << result << ", boxes " << seen.count;
        return;
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so this is checked before the status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
