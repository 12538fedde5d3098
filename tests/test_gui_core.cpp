// The application state, the task-status view and the two workers, driven
// the way the wizard pages drive them.
#include <gtest/gtest.h>

// Before Qt, whose "slots" keyword would clash with the cache's field.
#include "arch.h"
#include "disk_cache.h"

#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kvappstatus.h"
#include "fixture_layout.h"
#include "kvdisk.h"
#include "kvtaskstatus.h"
#include "kvusrinfo.h"
#include "platform/process.h"
#include "scratch.h"
#include "qt_test_app.h"

namespace fs = std::filesystem;

namespace {

// Checks the titles, paths and texts that the global application state derives from its settings,
// then runs real scans and a copy on fixture images. The globals outlive a test, so the GuiCore
// fixture resets stop flag, sources, results, language and skin between its tests. A worker run
// has a fixed order: set the recovery type and source, start with true, wait for the finished flag
// while Qt events run, then call the same start method with false to acknowledge the end. The
// Platform tests use no application state; they check the instance lock and starting a program
// from an open descriptor.
const std::string kImages = KV_IMAGE_DIR;

::testing::Environment* const g_qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtTestApplication("test_gui_core"));

// Gives an empty pointer when the engine cannot open the image, so callers must test the result
// before they dereference it.
boost::shared_ptr<KVDisk> open_image(const std::string& path)
{
    disk_record* record = open_engine_record(path);
    return record ? boost::shared_ptr<KVDisk>(new KVDisk(record)) : boost::shared_ptr<KVDisk>();
}

// Matches the exact starting byte, not a range: an offset in the middle of a partition finds
// nothing and gives an empty pointer.
boost::shared_ptr<KVPartition> partition_at(KVDisk& disk, uint64_t offset)
{
    for (const auto& p : disk.GetPartitions())
        if (p->GetOffset() == offset)
            return p;
    return {};
}

// Depth first, with a folder pushed before its contents, so expected lists must keep that order.
// Folders get a trailing slash to tell them from files; the slash between parent and name has to
// come from GetParentPath itself.
void walk(const KVFileDescriptor* entry, std::vector<std::string>& out)
{
    for (const auto& c : KVDirTree::GetChildren(entry)) {
        out.push_back(c->GetParentPath() + c->GetName() + (c->IsFolder() ? "/" : ""));
        if (c->IsFolder())
            walk(c.get(), out);
    }
}

// Joins the trees in list order. The roots themselves are not listed, only what lies below them.
std::vector<std::string> entries(const KVDirTreeList& trees)
{
    std::vector<std::string> v;
    for (const auto& t : trees)
        walk(t->GetRoot().get(), v);
    return v;
}

// The file has an empty block list, so these trees serve for counting and size sums, not for
// copying data. The checked flag decides whether the file counts as selected.
boost::shared_ptr<KVDirTree> tree_with_file(int64_t size, bool checked)
{
    boost::shared_ptr<KVDirTree> tree(new KVDirTree);
    tree->InsertFile(boost::shared_ptr<KVFileDescriptor>(
        new KVFileDescriptor(100, 0, false, "f.bin", size, 0, 0, checked, KVDataBlockList(), false)));
    tree->BuildDirTree();
    return tree;
}

// Gives each test its own scratch folder and returns the global state to a known start afterwards.
// Tests that start workers rely on the waiting in TearDown, since usage events may still be in
// flight when the scan has ended.
class GuiCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name together keep test processes running side by side out of each
        // other's folder.
        dir_ = fs::path(testing::TempDir()) / ("kv_gui_" + std::to_string(getpid()) + "_" +
                                                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        g_TaskStatus.SetStopRequested(false);
        // Counts the usage events; a closed local port keeps them off the network.
        posts_ = 0;
        // The source captures this fixture, so it must be taken out again before the fixture is
        // destroyed. It counts how often an identity is asked for, which the scan test reads as
        // the number of events.
        g_UsrInfo.SetIdentitySource([this] {
            ++posts_;
            KVOnlineIdentity id;
            id.siteUrl = "http://127.0.0.1:1";
            return id;
        });
    }
    void TearDown() override
    {
        // Let the refused posts end before the application goes.
        EXPECT_TRUE(QTest::qWaitFor([] { return g_UsrInfo.IsCompleted() && g_UsrInfo.LiveReplies() == 0; }, 20000));
        // Comes after the wait above: an event still running could otherwise call for an identity
        // once the source is gone.
        g_UsrInfo.SetIdentitySource(nullptr);
        // Results and device pointers live in a global, so without this a later test would begin
        // with this test's trees and source.
        g_AppStatus.dirTreeList.clear();
        g_AppStatus.SetCurPart({});
        g_AppStatus.SetCurDisk({});
        g_AppStatus.SetLanguage(0);
        g_AppStatus.SetSkin(0);
        g_TaskStatus.SetStopRequested(false);
        fs::remove_all(dir_);
    }
    fs::path dir_;
    // Atomic because the identity source may be called from a thread other than the one that reads
    // the count.
    std::atomic<int> posts_{0};
};

}  // namespace

// A plain TEST, not a GuiCore one, because the fixture's SetUp already writes to g_TaskStatus and
// would hide what static initialisation left there.
TEST(GuiStartup, TaskStatusAndIdentityBeforeMain)
{
    // The first test to run, so the task status is as start-up left it:
    // g_TaskStatus must be built before g_AppStatus, whose view writes this.
    EXPECT_EQ(g_TaskStatus.GetStatusText(), "正在分解任务...");
    EXPECT_EQ(g_TaskStatus.GetProgress(), 0.0);
    EXPECT_EQ(g_Version, "4.7.0.2");
    EXPECT_EQ(g_AppName, "Calvenmoor");
    // No solution has been chosen yet, and it is SetSolution that fills the title.
    EXPECT_TRUE(g_AppTitle.isEmpty());
    EXPECT_TRUE(g_SiteUrl.startsWith("https://"));
    EXPECT_FALSE(g_SiteUrl.endsWith("/"));
    EXPECT_FALSE(g_OrganizationName.isEmpty());
    EXPECT_EQ(g_AppStatus.GetMainWindow(), nullptr);
    EXPECT_FALSE(g_AppStatus.IsScanFinished());
    EXPECT_FALSE(g_AppStatus.IsRecoverFinished());
}

// The solution is a zero-based index into the title list of the current language and skin, while
// the titles count from one: index 64 reads 65. An index past the end becomes 9, whose title ends
// in 10; a negative one is kept and gives an empty title.
TEST_F(GuiCore, SolutionPicksTheTitleOrFallsBackToNine)
{
    struct Case {
        int language, skin, value, solution;
        const char* title;
    };
    const Case cases[] = {
        {0, 0, 65, 9, "数据恢复 10"},     // 65 entries: 65 is out of range
        {0, 3, 64, 64, "数据恢复 65"},    // last entry
        {1, 2, 65, 9, "Data Recovery 10"},
        {0, 4, 65, 65, "数据恢复 66"},    // 73 entries in Chinese skin 4
        {0, 4, 67, 67, "数据恢复 68"},
        {0, 4, 72, 72, ""},                // the empty entry after the last line break
        {0, 4, 73, 9, "数据恢复 10"},
        {0, 0, -1, -1, ""},                // negative: kept, no entry
        {1, 4, 65, 65, "Data Recovery 66"},  // English skin 4 has the same 73
        {1, 5, 65, 9, ""},                 // no such skin: no list, no entry 9
        {2, 4, 0, 0, "数据恢复 1"},        // any language but 1 is Chinese
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.language) + "/" + std::to_string(c.skin) + "/" + std::to_string(c.value));
        // A leftover value makes the rows with an empty title meaningful: they pass only if
        // SetSolution really overwrites the old title.
        g_AppTitle = "stale";
        // Language and skin go first because they choose the list that SetSolution checks the
        // value against: 65 falls back to 9 in skin 0 but is valid in skin 4.
        g_AppStatus.SetLanguage(c.language);
        g_AppStatus.SetSkin(c.skin);
        g_AppStatus.SetSolution(c.value);
        EXPECT_EQ(g_AppStatus.GetSolution(), c.solution);
        EXPECT_EQ(g_AppTitle, QString::fromUtf8(c.title));
        EXPECT_EQ(g_DisplayName, g_AppTitle);
    }
}

// These sizes are the limits the solution test depends on. In skin 4 the 73rd entry is the empty
// text after the last line break, so 72 entries precede it.
TEST_F(GuiCore, TitleListsHaveTheirLineCounts)
{
    for (const char* lang : {"chinese", "english"})
        for (int skin = 0; skin < 4; ++skin)
            EXPECT_EQ(KVAppStatus::ReadTitleList(QString(":/images/%1/skin%2/title.txt").arg(lang).arg(skin)).size(),
                      65)
                << lang << skin;
    for (const char* lang : {"chinese", "english"}) {
        const QStringList skin4 = KVAppStatus::ReadTitleList(QString(":/images/%1/skin4/title.txt").arg(lang));
        ASSERT_EQ(skin4.size(), 73) << lang;
        EXPECT_TRUE(skin4.last().isEmpty());
        // A carriage return left over from the line ending would become part of the displayed
        // title.
        EXPECT_FALSE(skin4.at(0).contains('\r'));
    }
    // A missing resource gives no entries at all, not a list holding one empty string.
    EXPECT_TRUE(KVAppStatus::ReadTitleList(":/images/none/title.txt").isEmpty());
}

// Rows run from 1 to 5, so contacts[0] belongs to row 1 and urls[4] to row 5.
TEST_F(GuiCore, SiteRowsAndTheFallback)
{
    QStringList urls, contacts;
    for (int row = 1; row <= 5; ++row) {
        g_AppStatus.SetSite(row);
        urls << g_SiteUrl;
        contacts << g_AppStatus.GetContactInfo();
        EXPECT_TRUE(g_SiteUrl.startsWith("https://")) << row;
        EXPECT_FALSE(g_SiteUrl.endsWith("/")) << row;
    }
    EXPECT_TRUE(contacts[0].startsWith("客服电话：") && contacts[0].contains("  客服QQ "));
    EXPECT_TRUE(contacts[1].startsWith("客服电话：") && contacts[1].contains("  客服QQ "));
    EXPECT_TRUE(contacts[2].startsWith("Email: "));
    EXPECT_TRUE(contacts[3].startsWith("Email: "));
    EXPECT_TRUE(contacts[4].startsWith("客服电话：") && !contacts[4].contains("QQ"));
    // Just below the range, just above it, and negative. The fallback is mixed: it takes the
    // address of row 5 but the contact text of row 1.
    for (int row : {0, 6, -1}) {
        g_AppStatus.SetSite(row);
        EXPECT_EQ(g_SiteUrl, urls[4]) << row;
        EXPECT_EQ(g_AppStatus.GetContactInfo(), contacts[0]) << row;
    }
}

// Only language 1 selects the English folder; other numbers get the Chinese one. The protected
// folder depends on the language but not on the skin, and the public folder on neither.
TEST_F(GuiCore, ImageFolders)
{
    struct Case {
        int language, skin;
        const char* path;
        const char* protectedPath;
    };
    const Case cases[] = {
        {1, 2, ":/images/english/skin2/", ":/images/english/protected/"},
        {0, 4, ":/images/chinese/skin4/", ":/images/chinese/protected/"},
        {2, 4, ":/images/chinese/skin4/", ":/images/chinese/protected/"},
        {5, 4, ":/images/chinese/skin4/", ":/images/chinese/protected/"},
    };
    for (const Case& c : cases) {
        g_AppStatus.SetLanguage(c.language);
        g_AppStatus.SetSkin(c.skin);
        EXPECT_EQ(g_AppStatus.GetImagePath(), c.path);
        EXPECT_EQ(g_AppStatus.GetProtectedImagePath(), c.protectedPath);
        EXPECT_EQ(g_AppStatus.GetPublicImagePath(), ":/images/public/");
    }
}

TEST_F(GuiCore, LineTablesPairUp)
{
    // CR LF between lines, none after the last, no empty line.
    for (const char* base : {"title", "info"}) {
        QFile ch(QString(":/%1_ch.txt").arg(base)), en(QString(":/%1_en.txt").arg(base));
        ASSERT_TRUE(ch.open(QIODevice::ReadOnly) && en.open(QIODevice::ReadOnly)) << base;
        const QString chText = QString::fromUtf8(ch.readAll()), enText = QString::fromUtf8(en.readAll());
        // Splitting on the exact pair lets the checks below catch both kinds of damage: a lone LF
        // or CR stays inside a line, and a line break at the end of the file yields an empty last
        // line.
        const QStringList chLines = chText.split(QStringLiteral("\r\n"));
        const QStringList enLines = enText.split(QStringLiteral("\r\n"));
        // Line n of one language needs a line n in the other, so a line added to one file must be
        // added to both.
        EXPECT_EQ(chLines.size(), enLines.size()) << base;
        EXPECT_GT(chLines.size(), 2) << base;
        for (const QStringList& lines : {chLines, enLines})
            for (const QString& line : lines)
                EXPECT_FALSE(line.isEmpty() || line.contains('\n') || line.contains('\r')) << base;
    }
    // The lookup compares whole lines, so these status texts must match the table character for
    // character, dots and full-width marks included.
    QFile ch(":/title_ch.txt");
    ASSERT_TRUE(ch.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(ch.readAll()).split(QStringLiteral("\r\n"));
    for (const char* text : {"正在分解任务...", "正在初始化扫描过程...", "正在努力搜索文件！"})
        EXPECT_TRUE(lines.contains(QString::fromUtf8(text))) << text;
}

TEST_F(GuiCore, SelectedSizeAndCount)
{
    struct Case {
        int64_t size;
        const char* text;
    };
    // A unit is used from two of it upwards, and above bytes the whole quotient is raised by one.
    // So 2047 stays in bytes, 2048 is 2 + 1 = 3 KB, and 2097151 is 2047 + 1 = 2048 KB, one byte
    // short of switching to MB.
    const Case cases[] = {
        {0, "0 <font color=\"#000000\"> B"},
        {1, "1 <font color=\"#000000\"> B"},
        {2047, "2047 <font color=\"#000000\"> B"},
        {2048, "3 <font color=\"#000000\"> KB"},
        {2097151, "2048 <font color=\"#000000\"> KB"},
        {2097152, "3 <font color=\"#000000\"> MB"},
        {2147483648LL, "3 <font color=\"#000000\"> GB"},
        {3LL << 30, "4 <font color=\"#000000\"> GB"},
    };
    for (const Case& c : cases) {
        g_AppStatus.dirTreeList.clear();
        g_AppStatus.dirTreeList.push_back(tree_with_file(c.size, true));
        EXPECT_EQ(g_AppStatus.FormatSize(), c.text) << c.size;
    }
    g_AppStatus.dirTreeList.clear();
    EXPECT_EQ(g_AppStatus.FormatCount(), "0");
    // Selection is summed over all trees: the files of 10 and 30 are checked, giving a count of 2
    // and a size of 40, while the unchecked 20 is left out.
    g_AppStatus.dirTreeList.push_back(tree_with_file(10, true));
    g_AppStatus.dirTreeList.push_back(tree_with_file(20, false));
    g_AppStatus.dirTreeList.push_back(tree_with_file(30, true));
    EXPECT_EQ(g_AppStatus.FormatCount(), "2");
    EXPECT_EQ(g_AppStatus.GetSelectedSize(), 40u);
}

TEST_F(GuiCore, TaskStatusViewTextsAndProgress)
{
    KVQTaskStatus& view = g_AppStatus.GetTaskStatus();
    struct Case {
        uint64_t done, total;
        double progress;
        const char* suffix;
    };
    // A total of zero counts as complete, whatever was done, which also avoids a division by zero.
    // 1 of 3 is cut to 0.33, but 1 of 300 keeps a third decimal, 0.003, so that small progress
    // does not show as 0%.
    const Case cases[] = {
        {7, 0, 1.0, "(100%)"},    {1, 3, 0.33, "(33%)"},  {1, 300, 0.003, "(0.3%)"},
        {0, 10, 0.0, "(0%)"},     {5, 1000, 0.005, "(0.5%)"}, {10, 10, 1.0, "(100%)"},
    };
    g_TaskStatus.SetStatusText("正在初始化扫描过程...");
    for (const Case& c : cases) {
        g_TaskStatus.SetDone(c.done);
        g_TaskStatus.SetTotal(c.total);
        EXPECT_DOUBLE_EQ(view.GetProgress(), c.progress) << c.done << "/" << c.total;
        EXPECT_EQ(view.GetStatusText(), QString::fromUtf8("正在初始化扫描过程...") + c.suffix);
    }
    EXPECT_LE(view.GetElapsedSeconds(), 1);
    EXPECT_GE(view.GetElapsedSeconds(), 0);

    g_TaskStatus.SetDetailText("");
    EXPECT_TRUE(view.GetDetailText().isEmpty());
    // The length of 20 bytes is given so that the string holds an embedded NUL: 13 bytes of label,
    // 5 of file name, the NUL, and the first letter of the tail. The view must stop at the NUL.
    g_TaskStatus.SetDetailText(std::string("当前文件:a.txt\0tail", 20));
    EXPECT_EQ(view.GetDetailText(), QString::fromUtf8("当前文件:a.txt"));

    g_TaskStatus.SetStoppable(true);
    EXPECT_TRUE(view.IsStoppable());
    g_TaskStatus.SetStatusText("x");  // every new step is not stoppable at first
    EXPECT_FALSE(view.IsStoppable());
}

// With no worker to clear it, a stop request set here would linger. The asserts secure that
// premise, since a running scan does accept the request.
TEST_F(GuiCore, RequestStopNeedsAStartedWorker)
{
    ASSERT_FALSE(g_AppStatus.IsScanStarted());
    ASSERT_FALSE(g_AppStatus.IsRecoverStarted());
    g_AppStatus.RequestStop();
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());
}

TEST_F(GuiCore, UndeleteScanThenCopy)
{
    auto disk = open_image(kImages + "/mbr.img");
    ASSERT_TRUE(disk);
    // The first partition looked for starts at 1 MiB, byte 1048576.
    auto fat16 = partition_at(*disk, 1 << 20);
    ASSERT_TRUE(fat16);
    g_AppStatus.SetRecoveryType(KVAppStatus::Undelete);
    g_AppStatus.SetCurPart(fat16);
    // An old result is replaced, and an old stop request must not end the scan.
    g_AppStatus.dirTreeList.push_back(tree_with_file(1, true));
    g_TaskStatus.SetStopRequested(true);

    EXPECT_FALSE(g_AppStatus.IsScanFinished());
    g_AppStatus.StartScanThread(true);
    EXPECT_TRUE(g_AppStatus.IsScanStarted());
    // Polls while running the event loop, so that queued signals and network replies are still
    // handled; a plain sleep would hold them up.
    QTRY_VERIFY_WITH_TIMEOUT(g_AppStatus.IsScanFinished(), 60000);
    // Deleting a FAT entry overwrites the first byte of its short name, so eleted.txt and lddir
    // come back without their first letter, while the long name survives whole.
    const std::vector<std::string> expected{"FAT/丢失的文件/eleted.txt", "FAT/丢失的文件/Removed with a long name.txt",
                                            "FAT/丢失的文件/lddir/", "FAT/丢失的文件/lddir/one.txt"};
    EXPECT_EQ(entries(g_AppStatus.dirTreeList), expected);
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());
    EXPECT_EQ(posts_, 2);  // start and end
    // Stays finished until the page acknowledges it.
    EXPECT_TRUE(g_AppStatus.IsScanFinished());
    // Passing false starts nothing; it acknowledges the end and resets the finished flag.
    g_AppStatus.StartScanThread(false);
    EXPECT_FALSE(g_AppStatus.IsScanFinished());

    // The copy works on its own list: emptying the result after the start
    // does not disturb it.
    for (const auto& t : g_AppStatus.dirTreeList)
        t->GetRoot()->SetCheckedRecursive(true);
    // The folder does not exist yet, so the copy has to create it along with the tree below it.
    const fs::path target = dir_ / "RecoveredData";
    g_AppStatus.SetTargetFolder(QString::fromStdString(target.string()));
    g_TaskStatus.SetStopRequested(true);  // stale: cleared at the copy's start
    g_AppStatus.StartRecoverThread(true);
    QTRY_VERIFY_WITH_TIMEOUT(g_AppStatus.IsRecoverFinished(), 60000);
    g_AppStatus.StartRecoverThread(false);
    EXPECT_FALSE(g_AppStatus.IsRecoverFinished());
    // The copy reports its own start and end, on top of the two events from the scan.
    EXPECT_EQ(posts_, 4);
    EXPECT_EQ(slurp(target / "FAT/丢失的文件/lddir/one.txt"), "gone but not forgotten\n");
    EXPECT_EQ(fs::file_size(target / "FAT/丢失的文件/eleted.txt"), 5000u);
}

TEST_F(GuiCore, ScanThreadSignalsItsEndAndDropsTheOldResult)
{
    // A mode with nothing to scan still replaces the list.
    g_AppStatus.SetRecoveryType(KVAppStatus::Undelete);
    g_AppStatus.dirTreeList.push_back(tree_with_file(1, true));
    KVScanThread thread;
    // Attached before the start, so that even a thread that ends at once cannot signal before
    // anyone listens.
    QSignalSpy spy(&thread, &QThread::finished);
    thread.start();
    ASSERT_TRUE(spy.wait(60000));
    EXPECT_TRUE(g_AppStatus.dirTreeList.empty());
}

// A disk that answers every read some milliseconds late, so that a scan of
// it lasts long enough to be stopped however fast the machine is, and still
// runs its carving loop when a busy machine gets round to the stop request
// (the carving reads the disk in few large pieces).
int (*g_quick_pread)(disk_record*, void*, uint32_t, uint64_t) = nullptr;

// Forwards to the saved function unchanged, so results stay the same and only time is added: 100
// reads take at least 2.5 seconds. g_quick_pread must be set before the first call.
int slow_pread(disk_record* disk, void* buffer, uint32_t count, uint64_t offset)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return g_quick_pread(disk, buffer, count, offset);
}

TEST_F(GuiCore, DeepScanHonoursAStopRequest)
{
    disk_record* record = open_engine_record(kImages + "/mbr.img");
    ASSERT_NE(record, nullptr);
    // Save first, then replace: in the other order slow_pread would end up calling itself without
    // end.
    g_quick_pread = record->pread;
    record->pread = slow_pread;
    boost::shared_ptr<KVDisk> disk(new KVDisk(record));
    g_AppStatus.SetRecoveryType(KVAppStatus::DeepRecovery);
    g_AppStatus.SetCurDisk(disk);
    g_AppStatus.StartScanThread(true);
    // Waits for a step that allows stopping. The second condition ends the wait early if the scan
    // is already over, so the assert below fails with its message and not after a minute's
    // timeout.
    QTRY_VERIFY_WITH_TIMEOUT(g_TaskStatus.IsStoppable() || g_AppStatus.IsScanFinished(), 60000);
    ASSERT_FALSE(g_AppStatus.IsScanFinished()) << "the whole-disk scan ended before it could be stopped";
    const auto asked = std::chrono::steady_clock::now();
    g_AppStatus.RequestStop();
    EXPECT_TRUE(g_TaskStatus.IsStopRequested());
    QTRY_VERIFY_WITH_TIMEOUT(g_AppStatus.IsScanFinished(), 60000);
    // Much tighter than the 60 seconds allowed above, to show that the scan reacted to the
    // request. The steady clock is not affected by changes to the system time.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    // The loop that saw the request cleared it.
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());
    g_AppStatus.StartScanThread(false);
}

TEST(Platform, AdministratorMeansRoot)
{
    // Compared with the effective user id, so the test holds whether or not it is run as root.
    EXPECT_EQ(plat::is_administrator(), geteuid() == 0);
}

TEST(Platform, OneInstancePerTitle)
{
    const fs::path dir = fs::path(testing::TempDir()) / ("kv_lock_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        // All the locks live in one process, so the refusal below shows that a lock belongs to its
        // holder. POSIX record locks belong to the process and would let the second one through.
        plat::instance_lock first, second, other;
        ASSERT_TRUE(first.acquire("数据恢复 10", dir.string()));
        EXPECT_FALSE(second.acquire("数据恢复 10", dir.string()));
        EXPECT_TRUE(other.acquire("another title", dir.string()));
        first.release();
        EXPECT_TRUE(second.acquire("数据恢复 10", dir.string()));
        // A title with a slash stays one file inside the folder.
        plat::instance_lock slash;
        EXPECT_TRUE(slash.acquire("../a/b", dir.string()));
        // The title contains both a parent step and slashes; the lock file must still lie directly
        // in the folder.
        EXPECT_EQ(fs::path(slash.path()).parent_path(), dir);
    }
    // A planted link at the lock's place is refused, not followed.
    plat::instance_lock probe;
    // Taken and released only to learn which path this title maps to.
    probe.acquire("linked", dir.string());
    const fs::path lockPath = probe.path();
    probe.release();
    fs::remove(lockPath);
    // The link's target does not exist. If acquire followed the link while creating its file, the
    // target would appear, which the last check rules out.
    fs::create_symlink(dir / "elsewhere", lockPath);
    plat::instance_lock linked;
    EXPECT_FALSE(linked.acquire("linked", dir.string()));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    fs::remove_all(dir);
}

// What was read through the descriptor is what runs, whatever is put at the
// name afterwards; an ELF image starts as well as a script, and only regular
// files open.
TEST(Platform, ProgramStartsFromItsOpenDescriptor)
{
    const fs::path dir = fs::path(testing::TempDir()) / ("kv_exec_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement. That matters because Linux refuses
    // to execute a file that is still open for writing.
    const auto write = [](const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    };
    const fs::path program = dir / "setup.bin";
    const fs::path flag = dir / "ran.txt";
    // The script leaves a word in the flag file, and the word tells which of the two programs
    // really ran.
    write(program, "#!/bin/sh\necho checked > '" + flag.string() + "'\n");
    plat::program_file file;
    ASSERT_TRUE(file.open(program.string()));
    char head[2];
    ASSERT_EQ(file.read_at(0, head, 2), 2);
    EXPECT_EQ(std::string(head, 2), "#!");
    ASSERT_TRUE(file.make_executable());
    // Exactly owner read, write and execute: neither the group nor others may touch the program.
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
    // Swapped between the check and the start.
    write(dir / "swapped", "#!/bin/sh\necho swapped > '" + flag.string() + "'\n");
    // The replacement is made runnable too, so that a start by name would succeed and give itself
    // away with its own word.
    fs::permissions(dir / "swapped", fs::perms::owner_all);
    // A rename only points the name at another file; the open descriptor keeps the old one.
    // Writing into the existing file would change the very content that is held open.
    fs::rename(dir / "swapped", program);
    ASSERT_TRUE(file.start_detached(program.string()));
    // A detached start leaves no child to wait for, so the flag is polled for about 5 seconds. An
    // empty line does not count, because the shell creates the file before echo writes to it.
    // After a timeout the result is empty and the comparison fails.
    const auto readFlag = [&] {
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(flag);
            std::string line;
            if (std::getline(in, line) && !line.empty())
                return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::string();
    };
    EXPECT_EQ(readFlag(), "checked");

    // An ELF image: /bin/true copied, opened, then removed before the start.
    fs::remove(flag);
    // Works on a copy, since the test changes the file's mode and then deletes it.
    fs::copy_file("/bin/true", dir / "true");
    plat::program_file elf;
    ASSERT_TRUE(elf.open((dir / "true").string()));
    ASSERT_TRUE(elf.make_executable());
    fs::remove(dir / "true");
    // No file has this name any more, so only the open descriptor can supply the image.
    EXPECT_TRUE(elf.start_detached("true"));

    // Not executable content: the start reports the failed exec.
    write(dir / "data", "plain data");
    plat::program_file data;
    ASSERT_TRUE(data.open((dir / "data").string()));
    ASSERT_TRUE(data.make_executable());
    // The file has execute permission but neither a script line nor an ELF header, so the failure
    // comes from exec itself and must reach the caller even though the start is detached.
    EXPECT_FALSE(data.start_detached("data"));

    plat::program_file refused;
    // The link points to a runnable regular file, so the refusal is due to the link and not to its
    // target.
    fs::create_symlink(program, dir / "link");
    EXPECT_FALSE(refused.open((dir / "link").string()));
    EXPECT_FALSE(refused.open(dir.string()));
    EXPECT_FALSE(refused.open((dir / "missing").string()));
    // After three failed opens the object holds no file, and starting it must fail as well.
    EXPECT_FALSE(refused.start_detached("none"));
    fs::remove_all(dir);
}
