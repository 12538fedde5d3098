// The wizard's main window and pages, driven as a user drives them: real
// widgets off screen, the fixture images listed through a device table, real
// scans and a real copy into a scratch folder.
#include <gtest/gtest.h>

// Before Qt, whose "slots" keyword would clash with the cache's field.
#include "arch.h"
#include "disk_cache.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QDesktopServices>
#include <QDesktopWidget>
#include <QScreen>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QStyle>
#include <QRegularExpression>
#include <QTest>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QTranslator>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "fixture_layout.h"
#include "kvappstatus.h"
#include "kvdevicelist.h"
#include "kvdisk.h"
#include "kvlinetable.h"
#include "kvbottombar.h"
#include "kvnofilepage.h"
#include "kvpreviewthread.h"
#include "kvpreviewview.h"
#include "kvpushbutton.h"
#include "kvqtaskstatus.h"
#include "kvquitdialog.h"
#include "kvrekindowizardface.h"
#include "kvthumbailview.h"
#include "kvtitlebar.h"
#include "kvtaskstatus.h"
#include "kvusrinfo.h"
#define KV_OWN_BOX_ANSWERER
#include "local_http_server.h"
#include "platform/device.h"
#include "private_mounts.h"
#include "qt_test_app.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

const std::string kImages = KV_IMAGE_DIR;

// The whole program runs in a mount namespace of its own, entered before any
// thread exists: the small and read-only targets the tests mount never show
// outside it and go with it.
const bool g_privateMounts = enter_private_mount_namespace();

::testing::Environment* const g_qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtTestApplication("test_gui_pages"));

uint64_t offset_of(const std::string& image, int order)
{
    layout_row row;
    EXPECT_TRUE(find_layout_row(kImages, image, order, &row)) << image << " " << order;
    return row.offset;
}

// Answers every modal message box with the buttons given, in turn (the last
// one for all further boxes), and remembers what each box said.
class BoxAnswerer {
public:
    explicit BoxAnswerer(std::vector<QMessageBox::StandardButton> answers) : answers_(std::move(answers))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            titles_.push_back(box->windowTitle());
            texts_.push_back(box->text());
            const size_t i = std::min(texts_.size() - 1, answers_.size() - 1);
            box->button(answers_[i])->click();
        });
        timer_.start(10);
    }
    int asked() const { return static_cast<int>(texts_.size()); }
    QString text(int i = -1) const { return texts_.empty() ? QString() : texts_.at(i < 0 ? texts_.size() - 1 : i); }
    QString title(int i = -1) const { return titles_.empty() ? QString() : titles_.at(i < 0 ? titles_.size() - 1 : i); }

private:
    std::vector<QMessageBox::StandardButton> answers_;
    QTimer timer_;
    std::vector<QString> texts_;
    std::vector<QString> titles_;
};

// Answers the deep-scan offer: takes it or closes it.
class OfferAnswerer {
public:
    explicit OfferAnswerer(bool take)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this, take] {
            auto* offer = qobject_cast<KVQuitDialog*>(QApplication::activeModalWidget());
            if (offer == nullptr)
                return;
            ++seen_;
            if (take)
                offer->findChild<KVQuitWidget*>()->deepButton->click();
            else
                offer->close();
        });
        timer_.start(10);
    }
    int seen() const { return seen_; }

private:
    QTimer timer_;
    int seen_ = 0;
};

// Collects the URLs the program hands to the desktop instead of opening them.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    UrlCatcher()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open");
    }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    std::vector<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

// A disk that can be told to answer every read late, so that a scan or a
// copy of it lasts long enough to be interrupted however fast the machine is:
// by the delay for each 512 KiB a read asks for (once for a smaller one), so
// that a pass over the disk lasts as long whatever size its reads have.
std::atomic<int> g_readDelayMs{0};
int (*g_quickPread)(disk_record*, void*, uint32_t, uint64_t) = nullptr;

int slow_pread(disk_record* disk, void* buffer, uint32_t count, uint64_t offset)
{
    if (const int ms = g_readDelayMs.load()) {
        const uint32_t pieces = count / 524288 > 1 ? count / 524288 : 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms) * pieces);
    }
    return g_quickPread(disk, buffer, count, offset);
}

boost::shared_ptr<KVDisk> open_slow_image(const std::string& path)
{
    disk_record* record = open_engine_record(path);
    if (record == nullptr)
        return {};
    g_quickPread = record->pread;
    record->pread = slow_pread;
    return boost::shared_ptr<KVDisk>(new KVDisk(record));
}

boost::shared_ptr<KVPartition> partition_at(KVDisk& disk, uint64_t offset)
{
    for (const auto& p : disk.GetPartitions())
        if (p->GetOffset() == offset)
            return p;
    return {};
}

void check_all_results(bool checked)
{
    for (const auto& tree : g_AppStatus.dirTreeList)
        if (tree->GetRoot())
            tree->GetRoot()->SetCheckedRecursive(checked);
}

// One file of `size` bytes; read from the start of `disk` when one is given.
boost::shared_ptr<KVDirTree> tree_with_file(int64_t size, bool checked, KVDisk* disk = nullptr)
{
    KVDataBlockList blocks;
    if (disk != nullptr)
        blocks.push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(0, size, disk)));
    boost::shared_ptr<KVDirTree> tree(new KVDirTree);
    tree->InsertFile(boost::shared_ptr<KVFileDescriptor>(
        new KVFileDescriptor(100, 0, false, "f.bin", size, 0, 0, checked, blocks, false)));
    tree->BuildDirTree();
    return tree;
}

// Every regular file under `dir` with its content.
std::vector<std::pair<std::string, std::string>> files_under(const fs::path& dir)
{
    std::vector<std::pair<std::string, std::string>> out;
    if (!fs::exists(dir))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out.emplace_back(e.path().filename().string(), slurp(e.path()));
    return out;
}

class Wizard : public ScratchDirTest {
protected:
    Wizard() : ScratchDirTest("kv_pages_") {}

    void SetUp() override
    {
        ScratchDirTest::SetUp();
        g_readDelayMs = 0;
        posts_ = 0;
        postPages_.clear();
        // Usage events go to a closed local port; each one notes the page
        // that was on screen when it was posted.
        g_UsrInfo.SetIdentitySource([this] {
            // Only the GUI's own posts are counted: the workers post theirs
            // from their threads.
            if (QThread::currentThread() == qApp->thread()) {
                ++posts_;
                postPages_.push_back(window_ ? window_->CurrentPage() : nullptr);
            }
            KVOnlineIdentity id;
            id.siteUrl = statsSite_;
            return id;
        });
        g_AppStatus.SetLanguage(Language());
        g_AppStatus.SetRecoveryType(KVAppStatus::Undelete);
        UseStandardTable();
        window_ = new KVRekindoWizardFace(nullptr);
        window_->show();
    }

    void TearDown() override
    {
        // Whatever a test left running ends before the next one starts.
        g_readDelayMs = 0;
        g_AppStatus.RequestStop();
        EXPECT_TRUE(
            QTest::qWaitFor([] { return !g_AppStatus.IsScanStarted() || g_AppStatus.IsScanFinished(); }, 60000));
        EXPECT_TRUE(QTest::qWaitFor(
            [] { return !g_AppStatus.IsRecoverStarted() || g_AppStatus.IsRecoverFinished(); }, 60000));
        {
            BoxAnswerer boxes({QMessageBox::Ok});
            window_->ScanningPage()->refreshTimer->stop();
            EXPECT_TRUE(QTest::qWaitFor([this] { return !window_->CopyPage()->refreshTimer->isActive(); }, 10000));
        }
        g_AppStatus.StartScanThread(false);
        g_AppStatus.StartRecoverThread(false);
        delete window_;
        window_ = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([] { return g_UsrInfo.IsCompleted() && g_UsrInfo.LiveReplies() == 0; }, 20000));
        g_UsrInfo.SetIdentitySource(nullptr);
        g_AppStatus.dirTreeList.clear();
        g_AppStatus.SetCurPart({});
        g_AppStatus.SetCurDisk({});
        g_AppStatus.SetLanguage(0);
        g_PartitionList.clear();
        g_DiskList.clear();
        g_DriverInfoList.clear();
        unsetenv(plat::kDeviceTableEnv);
        plat::scan_devices();
        ScratchDirTest::TearDown();
    }

    void UseTable(const std::string& text)
    {
        const fs::path ini = dir_ / "table.ini";
        std::ofstream(ini) << text;
        setenv(plat::kDeviceTableEnv, ini.c_str(), 1);
        plat::scan_devices();
    }

    // mbr.img as a fixed disk; its FAT16 volume mounted at /mnt/c and its
    // exFAT volume at /mnt/g.
    void UseStandardTable()
    {
        const std::string mbr = kImages + "/mbr.img";
        UseTable("[disks]\n0 = " + mbr + "\n[volumes]\n0 = " + mbr + "\n1 = " + mbr +
                 "\n[volume0]\nmount = /mnt/c\ndisk = 0\noffset = " + std::to_string(offset_of("mbr.img", 1)) +
                 "\n[volume1]\nmount = /mnt/g\ndisk = 0\noffset = " + std::to_string(offset_of("mbr.img", 6)) +
                 "\n");
    }

    // Makes the device row whose drive text is `drive` the current one, as a
    // click on it does; false when there is no such row.
    bool ChooseDrive(const QString& drive)
    {
        QTableWidget* table = window_->DevicePage()->deviceTable;
        for (int row = 0; row < table->rowCount(); ++row) {
            if (table->item(row, 1) && table->item(row, 1)->text() == drive) {
                QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                                  table->visualItemRect(table->item(row, 1)).center());
                return table->currentRow() == row;
            }
        }
        return false;
    }

    void Click(KVPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    bool WaitForPage(QWidget* page, int ms = 60000)
    {
        return QTest::qWaitFor([this, page] { return window_->CurrentPage() == page; }, ms);
    }

    // Starts a whole-disk deep scan of mbr.img behind a disk that answers
    // every read late, so that it lasts until it is stopped; false when the
    // image does not open.
    bool StartSlowDeepScan()
    {
        auto disk = open_slow_image(kImages + "/mbr.img");
        if (!disk)
            return false;
        g_readDelayMs = 20;
        g_AppStatus.SetRecoveryType(KVAppStatus::DeepRecovery);
        g_AppStatus.SetCurPart({});
        g_AppStatus.SetCurDisk(disk);
        window_->SwitchToPage(window_->ScanningPage(), true);
        return true;
    }

    // Starts a scan of `drive` in the mode of `mode`'s button through the
    // wizard and waits for the result page.
    void ScanToResults(KVPushButton* mode, const QString& drive)
    {
        Click(mode);
        ASSERT_EQ(window_->CurrentPage(), window_->DevicePage());
        ASSERT_TRUE(ChooseDrive(drive));
        Click(window_->DevicePage()->nextButton);
        ASSERT_TRUE(WaitForPage(window_->ResultPage()));
    }
    // The image's FAT16 partition in Undelete.
    void ScanFat16() { ScanToResults(window_->ModePage()->deleteButton, QStringLiteral("/mnt/c")); }

    QSize MinSize() const { return QSize(665, 497); }

    // The interface language the window is built in.
    virtual int Language() const { return 0; }

    KVRekindoWizardFace* window_ = nullptr;
    int posts_ = 0;
    std::vector<QWidget*> postPages_;
    QString statsSite_ = QStringLiteral("https://127.0.0.1:1");  // set before anything posts
};

}  // namespace

// ---------------------------------------------------------------- line tables

TEST(LineTables, FirstMatchingLineIsReplacedEverywhere)
{
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"甲乙丙(50%)", "ONE(50%)"},       // line 0 inside a longer text
        {"乙丙", "TWO"},                   // line 1 alone
        {"甲乙丙 甲乙丙", "ONE ONE"},      // every occurrence
        {"甲乙丙 乙丙", "ONE 乙丙"},       // line 1 also occurs but only line 0 is used
        {"丁", "丁"},                      // line 2 has no English line
        {"nothing here", "nothing here"},  // no line occurs
        {"甲乙", "甲乙"},                  // case- and text-exact
    };
    for (const auto& c : cases) {
        KVLineTable ch(QStringLiteral(":/none")), en(QStringLiteral(":/none"));
        ch.lines = QStringList{QStringLiteral("甲乙丙"), QStringLiteral("乙丙"), QStringLiteral("丁")};
        en.lines = QStringList{QStringLiteral("ONE"), QStringLiteral("TWO")};
        EXPECT_EQ(TranslateByLineTable(QString::fromUtf8(c.text), ch, en), QString::fromUtf8(c.expected)) << c.text;
    }
}

TEST(LineTables, CompiledTablesHoldTheEnglishLinesInOrder)
{
    const char* const title[][2] = {
        {"正在努力搜索文件！", "Searching files！"},
        {"正在仔细整理搜索到的文件!", "Organizing the files that can be found！"},
        {"正在整理文件目录结构!", "Organizing the file directory structure!"},
        {"正在检查文件目录结构！", "Checking the file directory structure!"},
        {"恢复文件到目标文件夹", "Restore the files to the destination folder"},
        {"从FAT目录碎片中读取文件", "Reading files from the fragmentation of the FAT directories"},
        {"读取FAT目录结构", "Reading the FAT directory structure"},
        {"扫描FAT目录碎片", "Scanning the fragmentation of the FAT directories"},
        {"按文件类型深度搜索文件", "Searching files by file type deeply"},
        {"正在搜索文件痕迹", "Searching the trace of the files"},
        {"计算FAT参数", "Calculate the FAT parameter"},
        {"从FAT32目录头中读取文件", "Reading files from the fragmentation of the FAT32 directories"},
        {"从FAT目录碎片中读取文件", "Reading files from the fragmentation of the FAT directories"},
        {"正在解析扫描到的MFT(1/2)...", "Parsing the scanned MFT(1/2)…"},
        {"正在解析扫描到的MFT(2/2)...", "Parsing the scanned MFT(2/2)…"},
        {"正在初始化扫描过程...", "Starting..."},
        {"正在努力搜索分区痕迹", "Searching the trace of the partition"},
        {"正在分解任务...", "Preparing the task..."},
        {"正在初始化恢复过程...", "Starting the recovery..."},
    };
    const char* const info[][2] = {
        {"扫描到文件:", "The file get scanned:"},
        {"搜索到一个NTFS分区. 大小为", "Find out a NTFS partition. Its size is"},
        {"搜索到一个FAT分区. 大小为", "Find out a FAT partition. Its size is"},
        {"当前文件", "Current file"},
        {"扫描到的文件数量:", "The number of scanned files:"},
        {"搜索到一个分区. 大小为 ", "Found a partition of "},
    };
    KVLineTables t;
    auto expectTable = [](KVLineTable& ch, KVLineTable& en, const auto& rows, size_t count) {
        ASSERT_TRUE(ch.Load() && en.Load()) << ch.resource.toStdString();
        ASSERT_EQ(static_cast<size_t>(ch.lines.size()), count);
        ASSERT_EQ(static_cast<size_t>(en.lines.size()), count);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(ch.lines.at(i), QString::fromUtf8(rows[i][0])) << i;
            EXPECT_EQ(en.lines.at(i), QString::fromUtf8(rows[i][1])) << i;
        }
    };
    expectTable(t.titleCh, t.titleEn, title, std::size(title));
    expectTable(t.infoCh, t.infoEn, info, std::size(info));
}

TEST(LineTables, EngineTextsComeOutInEnglish)
{
    const struct {
        bool status;  // a status text (title tables), else a detail text (info tables)
        const char* engine;
        const char* shown;
    } cases[] = {
        {true, "正在努力搜索文件！(50%)", "Searching files！(50%)"},
        {true, "正在努力搜索文件！(1/2)(3%)", "Searching files！(1/2)(3%)"},
        {true, "恢复文件到目标文件夹(12%)", "Restore the files to the destination folder(12%)"},
        {true, "正在分解任务...(0%)", "Preparing the task...(0%)"},
        {true, "正在初始化恢复过程...(0%)", "Starting the recovery...(0%)"},
        {false, "当前文件:报告.doc", "Current file:报告.doc"},
        {false, "当前文件:.jpg", "Current file:.jpg"},
        {false, "扫描到的文件数量: 12", "The number of scanned files: 12"},
        // The lost-partition search's three lines.
        {false, "搜索到一个NTFS分区. 大小为 2.000000 GB。", "Find out a NTFS partition. Its size is 2.000000 GB。"},
        {false, "搜索到一个FAT分区. 大小为 0.500000 GB。", "Find out a FAT partition. Its size is 0.500000 GB。"},
        {false, "搜索到一个分区. 大小为 1.000000 GB.", "Found a partition of 1 GB."},
        {false, "搜索到一个分区. 大小为 0.076172 GB.", "Found a partition of 0.0762 GB."},
        // The FAT trace search's time, whole.
        {false, "已花费时间: 3分5秒", "Time spent: 3 min 5 s"},
        {false, "已花费时间: 120分0秒", "Time spent: 120 min 0 s"},
        {false, "报告.doc", "报告.doc"},
        // The trees' names are the program's; a file's name stays as the disk has it.
        {false, "当前文件:格式化丢失的文件", "Current file:Lost files of the formatted volume"},
        {false, "当前文件:FAT/文件碎片", "Current file:FAT/File fragments"},
        {false, "当前文件:回收站2_丢失的文件", "Current file:Recycle_bin2_Lost files"},
        {false, "当前文件:FAT32_14.9012GB_碎片", "Current file:FAT32_14.9012GB_fragments"},
        {false, "当前文件:丢失的文件.txt", "Current file:丢失的文件.txt"},
    };
    QTranslator english;
    ASSERT_TRUE(english.load(QStringLiteral(":/tavrosk.qm")));
    QCoreApplication::installTranslator(&english);
    g_AppStatus.SetLanguage(1);
    KVLineTables tables;
    QLabel status, detail;
    for (const auto& c : cases) {
        const QString engine = QString::fromUtf8(c.engine);
        ShowTaskTexts(&status, &detail, c.status ? engine : QString(), c.status ? QString() : engine,
                      QStringLiteral("0:0:1"), tables);
        const QString shown = c.status ? status.text() : detail.text();
        EXPECT_EQ(shown, QString::fromUtf8(c.shown) + (c.status ? QStringLiteral("\n0:0:1") : QString()))
            << c.engine;
    }
    g_AppStatus.SetLanguage(0);
    QCoreApplication::removeTranslator(&english);
}

TEST(LineTables, MissingTableLeavesTheTextAndIsTriedAgain)
{
    KVLineTable ch(QStringLiteral(":/no_such_table.txt")), en(QStringLiteral(":/title_en.txt"));
    EXPECT_EQ(TranslateByLineTable(QStringLiteral("正在努力搜索文件！"), ch, en), QStringLiteral("正在努力搜索文件！"));
    EXPECT_TRUE(ch.lines.isEmpty());
    ch.resource = QStringLiteral(":/title_ch.txt");
    EXPECT_EQ(TranslateByLineTable(QStringLiteral("正在努力搜索文件！"), ch, en), QStringLiteral("Searching files！"));
}

TEST(ProgressView, ElapsedTextAndBar)
{
    EXPECT_EQ(FormatElapsedText(QStringLiteral("%1:%2:%3"), 307), QStringLiteral("0:5:7"));
    EXPECT_EQ(FormatElapsedText(QStringLiteral("%1:%2:%3"), 3725), QStringLiteral("1:2:5"));
    EXPECT_EQ(FormatElapsedText(QStringLiteral("%1:%2:%3"), 0), QStringLiteral("0:0:0"));

    const struct {
        double p;
        int maximum;
        int value;
    } cases[] = {{0.0, 0, -1}, {1.0, 0, -1}, {0.5, 10000, 5000}, {0.33339, 10000, 3333}, {0.99999999, 0, -1}};
    for (const auto& c : cases) {
        QProgressBar bar;
        bar.setMaximum(0);
        ShowStepProgress(&bar, [&] { return c.p; });
        EXPECT_EQ(bar.maximum(), c.maximum) << c.p;
        if (c.value >= 0) {
            EXPECT_EQ(bar.value(), c.value) << c.p;
        }
    }
}

TEST(PathPage, NeedsTwoPercentMoreRoomThanTheFilesTake)
{
    const struct {
        uint64_t freeBytes, size;
        bool room;
    } cases[] = {{1020, 1000, false}, {1021, 1000, true}, {0, 0, false}, {1, 0, true}, {0, 1, false}};
    for (const auto& c : cases)
        EXPECT_EQ(KVPathPage::HasRoom(c.freeBytes, c.size), c.room) << c.freeBytes << " " << c.size;
}

// ---------------------------------------------------------- deep-scan offer

TEST(DeepScanOffer, BackgroundFollowsSkinAndSolution)
{
    const struct {
        int skin;
        int solution;
        const char* picture;
    } cases[] = {
        {4, 67, "drbackground_u.png"},    {4, 68, "drbackground_sd.png"},   {4, 69, "drbackground_phone.png"},
        {4, 70, "drbackground_disk.png"}, {4, 71, "drbackground_photo.png"}, {4, 65, "drbackground.png"},
        {2, 69, "drbackground.png"},
    };
    const int skin = g_AppStatus.GetSkin();
    for (const auto& c : cases) {
        g_AppStatus.SetSkin(c.skin);
        g_AppStatus.SetSolution(c.solution);
        EXPECT_EQ(KVQuitDialog::BackgroundPath(), g_AppStatus.GetImagePath() + QString::fromUtf8(c.picture))
            << c.skin << " " << c.solution;
    }
    g_AppStatus.SetSkin(skin);
    g_AppStatus.SetSolution(65);
}

TEST(DeepScanOffer, ButtonTakesItAndClosingDeclines)
{
    for (bool take : {true, false}) {
        KVQuitDialog offer(nullptr);
        EXPECT_EQ(offer.size(), QSize(417, 283));
        EXPECT_FALSE(offer.IsDeepRecoveryChosen());
        OfferAnswerer answer(take);
        offer.exec();
        EXPECT_EQ(answer.seen(), 1);
        EXPECT_EQ(offer.IsDeepRecoveryChosen(), take);
    }
    // Escape does not close it.
    KVQuitDialog offer(nullptr);
    offer.show();
    QTest::keyClick(&offer, Qt::Key_Escape);
    EXPECT_TRUE(offer.isVisible());
    EXPECT_FALSE(offer.IsDeepRecoveryChosen());
}

// -------------------------------------------------------------- the wizard

TEST_F(Wizard, StartsOnTheModePageAtItsMinimumSize)
{
    EXPECT_EQ(window_->CurrentPage(), window_->ModePage());
    EXPECT_EQ(window_->CentralWidget(), window_->ModePage());
    EXPECT_EQ(window_->size(), MinSize());
    EXPECT_FALSE(window_->DevicePage()->isVisible());
    EXPECT_FALSE(window_->ResultPage()->isVisible());
    // Every mode tooltip is rich text that renders its bullets.
    KVRecoveryModePage* mode = window_->ModePage();
    for (KVPushButton* b : {mode->deleteButton, mode->formatButton, mode->usbButton, mode->recbinButton,
                            mode->partButton, mode->deepButton}) {
        EXPECT_TRUE(Qt::mightBeRichText(b->toolTip()));
        QTextDocument doc;
        doc.setHtml(b->toolTip());
        EXPECT_TRUE(doc.toPlainText().contains(QChar(0x2022))) << b->toolTip().toStdString();
        EXPECT_EQ(b->size(), QSize(139, 109));
    }
}

TEST_F(Wizard, ModeButtonsPostRecordAndMoveOn)
{
    KVRecoveryModePage* mode = window_->ModePage();
    const struct {
        KVPushButton* button;
        int type;
    } cases[] = {
        {mode->deleteButton, KVAppStatus::Undelete},     {mode->formatButton, KVAppStatus::Unformat},
        {mode->partButton, KVAppStatus::PartRecovery},   {mode->deepButton, KVAppStatus::DeepRecovery},
        {mode->usbButton, KVAppStatus::USBRecovery},
    };
    for (const auto& c : cases) {
        const int before = posts_;
        // USB recovery of a machine without removable volumes asks to look again.
        BoxAnswerer boxes({QMessageBox::No});
        Click(c.button);
        EXPECT_EQ(g_AppStatus.GetRecoveryType(), c.type);
        ASSERT_EQ(posts_, before + 1);
        EXPECT_EQ(postPages_.back(), window_->ModePage()) << "posted before the page changed";
        if (c.type == KVAppStatus::USBRecovery) {
            // The device list asked its own question; no second warning.
            EXPECT_EQ(boxes.asked(), 1);
            EXPECT_EQ(window_->CurrentPage(), window_->ModePage());
            EXPECT_EQ(window_->size(), MinSize());
        } else {
            EXPECT_EQ(boxes.asked(), 0);
            EXPECT_EQ(window_->CurrentPage(), window_->DevicePage()) << c.type;
            window_->SwitchToPage(window_->ModePage(), true);
        }
    }

    // The recycle bin needs no device: the scan starts at once.
    Click(mode->recbinButton);
    EXPECT_EQ(g_AppStatus.GetRecoveryType(), KVAppStatus::RecbinRecovery);
    EXPECT_EQ(window_->CurrentPage(), window_->ScanningPage());
    EXPECT_TRUE(g_AppStatus.IsScanStarted());
    EXPECT_TRUE(QTest::qWaitFor([this] { return window_->CurrentPage() != window_->ScanningPage(); }, 60000));
}

TEST_F(Wizard, DevicePageSelectsTheFirstRowAndChecksTheChoice)
{
    g_AppStatus.SetRecoveryType(KVAppStatus::Undelete);
    window_->SwitchToPage(window_->DevicePage(), true);
    KVSelectDevicePage* page = window_->DevicePage();
    ASSERT_EQ(window_->CurrentPage(), page);
    QTableWidget* table = page->deviceTable;
    ASSERT_GT(table->rowCount(), 0);
    EXPECT_EQ(table->currentRow(), 0);
    EXPECT_EQ(page->SelectedRow(), 0);
    EXPECT_TRUE(g_AppStatus.GetCurPart() || g_AppStatus.GetCurDisk());
    for (int r = 0; r < table->rowCount(); ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_FALSE(table->item(r, c)->flags() & Qt::ItemIsEditable);
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), QStringLiteral("设备"));
    EXPECT_EQ(table->horizontalHeaderItem(3)->text(), QStringLiteral("大小"));

    // exFAT is refused in Undelete only.
    ASSERT_TRUE(ChooseDrive("/mnt/g"));
    ASSERT_TRUE(g_AppStatus.GetCurPart());
    EXPECT_EQ(g_AppStatus.GetCurPart()->GetOffset(), offset_of("mbr.img", 6));
    {
        BoxAnswerer boxes({QMessageBox::Ok});
        Click(page->nextButton);
        EXPECT_EQ(boxes.asked(), 1);
        EXPECT_EQ(boxes.text(), QStringLiteral("暂不支持此种分区模式，请尝试使用万能恢复！"));
        EXPECT_EQ(window_->CurrentPage(), page);
        EXPECT_FALSE(g_AppStatus.IsScanStarted());
    }

    // Back leads to the mode page; so does closing the window.
    Click(page->backButton);
    EXPECT_EQ(window_->CurrentPage(), window_->ModePage());
    window_->SwitchToPage(page, true);
    window_->close();
    EXPECT_EQ(window_->CurrentPage(), window_->ModePage());
    EXPECT_TRUE(window_->isVisible());
}

TEST_F(Wizard, NoDeviceRefusesTheDevicePage)
{
    UseTable("[disks]\n");
    BoxAnswerer boxes({QMessageBox::Ok});
    Click(window_->ModePage()->formatButton);
    EXPECT_EQ(boxes.asked(), 1);
    EXPECT_EQ(boxes.text(), QStringLiteral("没有检测到设备！"));
    EXPECT_EQ(window_->CurrentPage(), window_->ModePage());
    EXPECT_EQ(window_->CentralWidget(), window_->ModePage());
    EXPECT_EQ(window_->size(), MinSize());
}

TEST_F(Wizard, NothingFoundOffersADeepScanOfTheSamePartition)
{
    // exFAT volumes are read by nothing: a quick scan finds nothing there.
    Click(window_->ModePage()->formatButton);
    ASSERT_TRUE(ChooseDrive("/mnt/g"));
    const boost::shared_ptr<KVPartition> chosen = g_AppStatus.GetCurPart();
    Click(window_->DevicePage()->nextButton);
    EXPECT_EQ(window_->CurrentPage(), window_->ScanningPage());
    ASSERT_TRUE(WaitForPage(window_->NoFilePage()));
    EXPECT_FALSE(g_AppStatus.IsScanStarted());
    EXPECT_EQ(window_->size(), MinSize());

    // Closing the window goes back to a fresh device list.
    window_->close();
    EXPECT_EQ(window_->CurrentPage(), window_->DevicePage());
    EXPECT_GT(window_->DevicePage()->deviceTable->rowCount(), 0);

    // Back on the nothing-found page: the deep scan keeps the partition.
    ASSERT_TRUE(ChooseDrive("/mnt/g"));
    Click(window_->DevicePage()->nextButton);
    ASSERT_TRUE(WaitForPage(window_->NoFilePage()));
    Click(window_->NoFilePage()->deepButton);
    EXPECT_EQ(g_AppStatus.GetRecoveryType(), KVAppStatus::DeepRecovery);
    EXPECT_EQ(window_->CurrentPage(), window_->ScanningPage());
    ASSERT_TRUE(g_AppStatus.GetCurPart());
    EXPECT_EQ(g_AppStatus.GetCurPart()->GetOffset(), chosen->GetOffset());
    // A deep scan shows the result page even when it found nothing.
    ASSERT_TRUE(WaitForPage(window_->ResultPage()));

    // Back and finish both lead to the mode page.
    for (int button = 0; button < 2; ++button) {
        window_->SwitchToPage(window_->NoFilePage(), true);
        Click(button == 0 ? window_->NoFilePage()->backButton : window_->NoFilePage()->finishButton);
        EXPECT_EQ(window_->CurrentPage(), window_->ModePage());
    }
}

TEST_F(Wizard, NothingFoundSaysWhatHappened)
{
    // A disk with a partition table and nothing else, beside the standard
    // one; one with partitions whose file system cannot be read (1 FAT32
    // and 2 NTFS without their boot sectors and backups, 3 never
    // formatted) and a sound FAT16 (4) with nothing deleted; a FAT16 whose
    // folder "docs" names a cluster that holds no directory.
    const std::string mbr = kImages + "/mbr.img";
    const std::string empty = kImages + "/gpt_empty.img";
    const std::string nofs = kImages + "/nofs.img";
    const std::string baddir = kImages + "/fat_baddir.img";
    UseTable("[disks]\n0 = " + mbr + "\n1 = " + empty + "\n2 = " + nofs + "\n3 = " + baddir + "\n[volumes]\n0 = " +
             mbr + "\n1 = " + mbr + "\n[volume0]\nmount = /mnt/c\ndisk = 0\noffset = " +
             std::to_string(offset_of("mbr.img", 1)) + "\n[volume1]\nmount = /mnt/g\ndisk = 0\noffset = " +
             std::to_string(offset_of("mbr.img", 6)) + "\n");
    // The reasons a quick scan that found nothing can give.
    const char* const noFileSystem = "此分区上没有可读取的文件系统";
    const char* const nothingDeleted = "未找到已删除或丢失的文件";
    const char* const damaged = "文件目录信息已经被破坏";
    KVNoFilePage* page = window_->NoFilePage();
    auto quickScan = [&](KVPushButton* mode, const std::string& drive) {
        Click(mode);
        ASSERT_TRUE(ChooseDrive(QString::fromStdString(drive)));
        Click(window_->DevicePage()->nextButton);
    };
    const struct {
        const char* what;
        std::function<void()> scan;
        const char* says;
    } cases[] = {
        // exFAT volumes are read by nothing: the traces searched found nothing.
        {"unformat of an unread volume", [&] { quickScan(window_->ModePage()->formatButton, "/mnt/g"); },
         noFileSystem},
        {"undelete of an NTFS partition without boot sectors",
         [&] { quickScan(window_->ModePage()->deleteButton, nofs + "#2"); }, noFileSystem},
        {"unformat of a partition never formatted",
         [&] { quickScan(window_->ModePage()->formatButton, nofs + "#3"); }, noFileSystem},
        {"undelete of a sound volume with nothing deleted",
         [&] { quickScan(window_->ModePage()->deleteButton, nofs + "#4"); }, nothingDeleted},
        {"undelete of a volume with a damaged folder", [&] { quickScan(window_->ModePage()->deleteButton, baddir); },
         damaged},
        // No file system anywhere on the disk: no partition is lost.
        {"lost-partition search",
         [&] {
             Click(window_->ModePage()->partButton);
             ASSERT_TRUE(ChooseDrive(QString::fromStdString(empty)));
             Click(window_->DevicePage()->nextButton);
         },
         "未能在此磁盘上找到丢失的分区"},
        // The fixed volumes hold no recycle bin.
        {"recycle-bin scan", [&] { Click(window_->ModePage()->recbinButton); }, "回收站中未找到文件"},
        // Stopped at once, before the search met anything.
        {"stopped",
         [&] {
             auto disk = open_slow_image(empty);
             ASSERT_TRUE(disk);
             g_readDelayMs = 20;
             g_AppStatus.SetRecoveryType(KVAppStatus::PartRecovery);
             g_AppStatus.SetCurPart({});
             g_AppStatus.SetCurDisk(disk);
             window_->SwitchToPage(window_->ScanningPage(), true);
             ASSERT_TRUE(QTest::qWaitFor([] { return g_TaskStatus.IsStoppable(); }, 60000));
             BoxAnswerer boxes({QMessageBox::Yes});
             window_->ScanningPage()->stopScanning();
             EXPECT_EQ(boxes.asked(), 1);
             g_readDelayMs = 0;
         },
         "扫描已被中断"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window_->SwitchToPage(window_->ModePage(), true);
        c.scan();
        ASSERT_TRUE(WaitForPage(page));
        const QString text = page->messageLabel->text();
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.says))) << text.toStdString();
        for (const char* other : {noFileSystem, nothingDeleted, damaged})
            if (strcmp(other, c.says) != 0)
                EXPECT_FALSE(text.contains(QString::fromUtf8(other))) << text.toStdString();
    }
}

TEST_F(Wizard, UndeleteFromDeviceToCopiedFiles)
{
    UrlCatcher urls;
    TestServer stats;
    statsSite_ = stats.Base();
    ASSERT_NO_FATAL_FAILURE(ScanFat16());
    // The device choice is posted after the scanning page was shown.
    EXPECT_EQ(postPages_.at(1), window_->ScanningPage());
    // The result page fills the screen's work area and can be maximised.
    EXPECT_EQ(window_->geometry(), QGuiApplication::primaryScreen()->availableGeometry());
    EXPECT_TRUE(window_->IsMaximized());
    EXPECT_FALSE(g_AppStatus.dirTreeList.empty());

    // To the path page with the result page's next button: nothing checked
    // sends the user back.
    check_all_results(false);
    Click(window_->ResultPage()->NextButton());
    KVPathPage* path = window_->PathPage();
    ASSERT_EQ(window_->CurrentPage(), path);
    EXPECT_EQ(window_->size(), MinSize());
    {
        BoxAnswerer boxes({QMessageBox::Ok});
        Click(path->nextButton);
        EXPECT_EQ(boxes.text(), QStringLiteral("没有文件被选中，请先选择要恢复的文件！"));
        EXPECT_EQ(window_->CurrentPage(), window_->ResultPage());
    }
    // The results survived the trip to the path page.
    ASSERT_FALSE(g_AppStatus.dirTreeList.empty());
    check_all_results(true);
    Click(window_->ResultPage()->NextButton());
    ASSERT_EQ(window_->CurrentPage(), path);
    EXPECT_TRUE(path->infoLabel->text().contains(g_AppStatus.FormatCount()));

    const fs::path target = dir_ / "out";
    fs::create_directories(target);
    path->pathEdit->setText(QString::fromStdString(target.string() + "/"));
    BoxAnswerer boxes({QMessageBox::Ok});
    Click(path->nextButton);
    EXPECT_EQ(g_AppStatus.GetTargetFolder(), QString::fromStdString(target.string() + "/RecoveredData"));
    // The target-folder event goes out without the folder.
    const QByteArray folderEvent = QStringLiteral("&Mehod=目标文件夹&").toUtf8();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return std::any_of(stats.requests.begin(), stats.requests.end(),
                               [&](const Request& r) { return r.body.contains(folderEvent); });
        },
        5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.asked() > 0; }, 60000));
    EXPECT_EQ(boxes.title(), QStringLiteral("恭喜您"));
    EXPECT_EQ(boxes.text(), QStringLiteral("恢复完成"));
    ASSERT_TRUE(WaitForPage(window_->ResultPage(), 5000));
    ASSERT_EQ(urls.urls.size(), 1u);
    EXPECT_EQ(urls.urls[0].toLocalFile(), QString::fromStdString((target / "RecoveredData").string()));

    // Every copied file holds the bytes The Sleuth Kit reads for one of the
    // volume's deleted files, and each of those was copied.
    std::vector<std::string> copied;
    for (const auto& f : files_under(target / "RecoveredData"))
        copied.push_back(f.second);
    std::vector<std::string> deleted;
    const std::string sectors = std::to_string(offset_of("mbr.img", 1) / 512);
    const std::string mbr = kImages + "/mbr.img";
    std::istringstream fls(command_output("fls -rd -o " + sectors + " '" + mbr + "'"));
    const std::regex regular(R"(r/r \* (\d+):)");
    for (std::string line; std::getline(fls, line);) {
        std::smatch m;
        if (std::regex_search(line, m, regular))
            deleted.push_back(command_output("icat -o " + sectors + " '" + mbr + "' " + m[1].str()));
    }
    ASSERT_EQ(deleted.size(), 3u);
    std::sort(copied.begin(), copied.end());
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(copied, deleted);
    EXPECT_TRUE(std::find(copied.begin(), copied.end(), "gone but not forgotten\n") != copied.end());
    for (const Request& r : stats.requests)
        EXPECT_FALSE(r.body.contains(QByteArray::fromStdString(target.string()))) << r.body.toStdString();
    // The result page came back as it was.
    EXPECT_FALSE(g_AppStatus.dirTreeList.empty());
    EXPECT_EQ(window_->geometry(), QGuiApplication::primaryScreen()->availableGeometry());
}

TEST_F(Wizard, ClosingTheResultPageFollowsTheMode)
{
    ASSERT_NO_FATAL_FAILURE(ScanFat16());

    // Undelete: the deep scan is offered; declining drops the results and
    // centres the small window.
    {
        OfferAnswerer offer(false);
        window_->close();
        EXPECT_EQ(offer.seen(), 1);
    }
    EXPECT_EQ(window_->CurrentPage(), window_->ModePage());
    EXPECT_TRUE(g_AppStatus.dirTreeList.empty());
    EXPECT_EQ(window_->size(), MinSize());
    const QWidget* desktop = QApplication::desktop();
    EXPECT_EQ(window_->pos(), QPoint(desktop->width() / 2 - 665 / 2, desktop->height() / 2 - 497 / 2));

    // Taking the offer scans the same partition deeply.
    ASSERT_NO_FATAL_FAILURE(ScanFat16());
    const auto part = g_AppStatus.GetCurPart();
    {
        OfferAnswerer offer(true);
        window_->close();
        EXPECT_EQ(offer.seen(), 1);
    }
    EXPECT_EQ(g_AppStatus.GetRecoveryType(), KVAppStatus::DeepRecovery);
    EXPECT_EQ(g_AppStatus.GetCurPart(), part);
    ASSERT_TRUE(WaitForPage(window_->ResultPage()));

    // After a deep scan the mode page follows at once, without an offer.
    {
        OfferAnswerer offer(false);
        window_->close();
        EXPECT_EQ(offer.seen(), 0);
    }
    EXPECT_EQ(window_->CurrentPage(), window_->ModePage());
    EXPECT_TRUE(g_AppStatus.dirTreeList.empty());

    // A recycle-bin result is dropped without an offer.
    ASSERT_NO_FATAL_FAILURE(ScanFat16());
    g_AppStatus.SetRecoveryType(KVAppStatus::RecbinRecovery);
    {
        OfferAnswerer offer(false);
        window_->close();
        EXPECT_EQ(offer.seen(), 0);
    }
    EXPECT_EQ(window_->CurrentPage(), window_->ModePage());
    EXPECT_TRUE(g_AppStatus.dirTreeList.empty());
    EXPECT_EQ(window_->ResultPage()->Model()->rowCount(), 0);
}

TEST_F(Wizard, ResultPageBackButtonOffersTheDeepScanOnlyAfterQuickModes)
{
    ASSERT_NO_FATAL_FAILURE(ScanFat16());
    {
        OfferAnswerer offer(false);
        Click(window_->ResultPage()->PreButton());
        EXPECT_EQ(offer.seen(), 1);
    }
    EXPECT_EQ(window_->CurrentPage(), window_->ModePage());
    EXPECT_TRUE(g_AppStatus.dirTreeList.empty());
    EXPECT_EQ(window_->size(), MinSize());

    // Unlike the close button, the back button offers nothing after USB recovery.
    ASSERT_NO_FATAL_FAILURE(ScanFat16());
    g_AppStatus.SetRecoveryType(KVAppStatus::USBRecovery);
    {
        OfferAnswerer offer(false);
        Click(window_->ResultPage()->PreButton());
        EXPECT_EQ(offer.seen(), 0);
    }
    EXPECT_EQ(window_->CurrentPage(), window_->ModePage());
}

TEST_F(Wizard, ClosingThePathPageReturnsToTheResultsUnlessRecycleBin)
{
    ASSERT_NO_FATAL_FAILURE(ScanFat16());
    const auto trees = g_AppStatus.dirTreeList;
    window_->SwitchToPage(window_->PathPage(), true);
    window_->close();
    EXPECT_EQ(window_->CurrentPage(), window_->ResultPage());
    EXPECT_EQ(g_AppStatus.dirTreeList, trees);

    // The same place in a recycle-bin recovery drops the results.
    window_->SwitchToPage(window_->PathPage(), true);
    g_AppStatus.SetRecoveryType(KVAppStatus::RecbinRecovery);
    window_->close();
    EXPECT_EQ(window_->CurrentPage(), window_->ModePage());
    EXPECT_TRUE(g_AppStatus.dirTreeList.empty());
}

TEST_F(Wizard, LeavingTheRestoredResultPageNeitherClearsNorMoves)
{
    ASSERT_NO_FATAL_FAILURE(ScanFat16());
    // The user drags the full-screen window by its title bar.
    const QRect full = window_->geometry();
    const QPoint press(full.x() + 400, full.y() + 10);
    auto* bar = qobject_cast<KVWizardTitleBar*>(window_->TitleBar());
    ASSERT_NE(bar, nullptr);
    emit bar->signal_restoreNormalSizeAt(press);
    EXPECT_EQ(window_->size(), MinSize());
    EXPECT_FALSE(window_->IsMaximized());
    EXPECT_EQ(window_->x(), static_cast<int>(full.x() + press.x() * (1.0 - 665.0 / full.width())));
    EXPECT_EQ(window_->y(), full.y());

    const QPoint where = window_->pos();
    window_->SwitchToPage(window_->ModePage(), true);
    EXPECT_FALSE(g_AppStatus.dirTreeList.empty());
    EXPECT_EQ(window_->pos(), where);
}

namespace {

// carve_pictures.img as disk 0 and as its own volume, /mnt/p.
std::string PicturesTable()
{
    const std::string pictures = kImages + "/carve_pictures.img";
    return "[disks]\n0 = " + pictures + "\n[volumes]\n0 = " + pictures +
           "\n[volume0]\nmount = /mnt/p\ndisk = 0\noffset = 0\n";
}

// Selects the folder `name` of the first result tree, so the grid shows its
// files; false when there is no such folder.
bool ShowResultFolder(KVRecoveryPage* results, const QString& name)
{
    QStandardItem* tree = results->ResultRootItem()->child(0);
    if (tree == nullptr)
        return false;
    for (int r = 0; r < tree->rowCount(); ++r)
        if (tree->child(r, 0)->text() == name) {
            results->TreeView()->selectionModel()->select(
                tree->child(r, 0)->index(), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            return true;
        }
    return false;
}

}  // namespace

TEST_F(Wizard, LeavingTheSmallResultPageStopsItsThumbnailsBeforeTheNextScan)
{
    // Deleted pictures found by a deep scan: their grid takes seconds to fill.
    UseTable(PicturesTable());
    KVRecoveryPage* results = window_->ResultPage();
    KVThumbailWidget* grid = results->ThumbnailView()->GetThumbailWidget();
    auto* bar = qobject_cast<KVWizardTitleBar*>(window_->TitleBar());
    ASSERT_NE(bar, nullptr);
    // The second scan releases the first one's results.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(ScanToResults(window_->ModePage()->deepButton, QStringLiteral("/mnt/p")));
        emit bar->signal_restoreNormalSizeAt(window_->geometry().topLeft() + QPoint(400, 10));
        ASSERT_EQ(window_->size(), MinSize());

        ASSERT_TRUE(ShowResultFolder(results, QStringLiteral("jpg")));
        // Leave while the thumbnails are being made: some done, more queued.
        ASSERT_TRUE(QTest::qWaitFor(
            [grid] {
                int done = 0;
                for (KVFileWidget* tile : grid->GetTiles())
                    done += tile->IsUpdated() ? 1 : 0;
                return done > 0 && grid->GetGenerationThread()->isRunning();
            },
            30000));
        EXPECT_GE(grid->GetTiles().size(), 40);

        window_->close();
        EXPECT_EQ(window_->CurrentPage(), window_->ModePage());
        EXPECT_EQ(window_->size(), MinSize());
        EXPECT_FALSE(grid->GetGenerationThread()->isRunning());
        EXPECT_FALSE(grid->GetGenerationThread()->GetTileThread()->isRunning());
        EXPECT_TRUE(grid->GetTiles().isEmpty());
        EXPECT_FALSE(results->PreviewThread()->isRunning());
        // At this size the results stay until the next scan replaces them.
        EXPECT_FALSE(g_AppStatus.dirTreeList.empty());
    }
}

// Runs `action` once, from the first event the timer gets: before the
// timer's own slots, whose event processing then sees what it posted.
class BeforeTimeout : public QObject {
public:
    BeforeTimeout(QTimer* timer, std::function<void()> action) : action_(std::move(action))
    {
        timer->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Timer && action_) {
            std::function<void()> action;
            action.swap(action_);
            action();
        }
        return false;
    }

private:
    std::function<void()> action_;
};

TEST_F(Wizard, BackFromTheSmallThumbnailPageThenANewDeviceListReadsNoFreedDisk)
{
    // Deep scan of a volume of pictures, the "jpg" folder open and its
    // thumbnails on their way, the window restored to its smallest size,
    // Back, Deep Scan, and the device page lists the disks anew: they are
    // freed then. The Back arrives as users' clicks do, inside the result
    // page's periodic event processing.
    UseTable(PicturesTable());
    KVRecoveryPage* results = window_->ResultPage();
    KVThumbailWidget* grid = results->ThumbnailView()->GetThumbailWidget();
    auto* bar = qobject_cast<KVWizardTitleBar*>(window_->TitleBar());
    ASSERT_NE(bar, nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(ScanToResults(window_->ModePage()->deepButton, QStringLiteral("/mnt/p")));

        ASSERT_TRUE(ShowResultFolder(results, QStringLiteral("jpg")));
        ASSERT_TRUE(QTest::qWaitFor([grid] { return grid->GetGenerationThread()->isRunning(); }, 30000));
        emit bar->signal_restoreNormalSizeAt(window_->geometry().topLeft() + QPoint(400, 10));
        ASSERT_EQ(window_->size(), MinSize());

        KVPushButton* back = results->PreButton();
        BeforeTimeout click(results->UpdateTimer(),
                            [back] { QMetaObject::invokeMethod(back, "click", Qt::QueuedConnection); });
        ASSERT_TRUE(WaitForPage(window_->ModePage(), 30000));
        EXPECT_FALSE(results->UpdateTimer()->isActive());
        EXPECT_TRUE(grid->GetTiles().isEmpty());
        EXPECT_FALSE(grid->GetGenerationThread()->isRunning());
        EXPECT_FALSE(grid->GetGenerationThread()->GetTileThread()->isRunning());

        Click(window_->ModePage()->deepButton);
        ASSERT_EQ(window_->CurrentPage(), window_->DevicePage());
        // Anything still reading the freed disks would do so now.
        QTest::qWait(1500);
        EXPECT_TRUE(grid->GetTiles().isEmpty());
        EXPECT_FALSE(grid->GetGenerationThread()->isRunning());
        EXPECT_FALSE(grid->GetGenerationThread()->GetTileThread()->isRunning());
        // The results and every disk they read stay until the next scan.
        EXPECT_FALSE(g_AppStatus.dirTreeList.empty());
        EXPECT_FALSE(g_AppStatus.GetResultDisks().empty());
        window_->close();
        ASSERT_EQ(window_->CurrentPage(), window_->ModePage());
    }
}

TEST_F(Wizard, PathPageRefusals)
{
    ASSERT_NO_FATAL_FAILURE(ScanFat16());
    check_all_results(true);
    window_->SwitchToPage(window_->PathPage(), true);
    KVPathPage* path = window_->PathPage();

    // An empty path.
    {
        path->pathEdit->clear();
        BoxAnswerer boxes({QMessageBox::Ok});
        Click(path->nextButton);
        EXPECT_EQ(boxes.asked(), 1);
        EXPECT_EQ(boxes.title(), QStringLiteral("警告"));
        EXPECT_EQ(boxes.text(), QStringLiteral("不合法的存放路径！"));
    }
    // A volume without room for the checked files.
    {
        g_AppStatus.dirTreeList.push_back(tree_with_file(int64_t(1) << 60, true));
        path->pathEdit->setText(QString::fromStdString(dir_.string()));
        BoxAnswerer boxes({QMessageBox::Ok});
        Click(path->nextButton);
        EXPECT_EQ(boxes.asked(), 1);
        EXPECT_EQ(boxes.text(), QStringLiteral("所选择的分区剩余空间不足，请重新选择存放路径，或是减少此次恢复的文件数量！"));
        EXPECT_EQ(window_->CurrentPage(), path);
        g_AppStatus.dirTreeList.pop_back();
    }
    // The information label warns about the volume of an existing folder,
    // and prompts for a folder otherwise.
    path->pathEdit->setText(QString::fromStdString(dir_.string()));
    path->RefreshInfoText();
    EXPECT_TRUE(path->infoLabel->text().contains(QStringLiteral("盘存在未恢复的文件")));
    path->pathEdit->setText(QString::fromStdString((dir_ / "missing").string()));
    path->RefreshInfoText();
    EXPECT_TRUE(path->infoLabel->text().contains(QStringLiteral("请选择目录存放恢复出来的文件")));

    // The folder dialog is Qt's own (a loaded Qt translation reaches it) and
    // opens at the folder in the field, or the nearest one above it that
    // exists; cancelling it empties the field.
    QString opened;
    bool own = false;
    QTimer cancel;
    QObject::connect(&cancel, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            opened = dialog->directory().absolutePath();
            own = dialog->testOption(QFileDialog::DontUseNativeDialog);
            dialog->reject();
        }
    });
    cancel.start(20);
    fs::create_directories(dir_ / "chosen");
    const struct {
        std::string typed;
        std::string start;
    } starts[] = {
        {(dir_ / "chosen").string(), (dir_ / "chosen").string()},
        {(dir_ / "chosen/").string(), (dir_ / "chosen").string()},
        {(dir_ / "chosen/not/yet").string(), (dir_ / "chosen").string()},
    };
    for (const auto& c : starts) {
        opened.clear();
        path->pathEdit->setText(QString::fromStdString(c.typed));
        Click(path->folderButton);
        EXPECT_EQ(opened, QString::fromStdString(c.start)) << c.typed;
        EXPECT_TRUE(own);
        EXPECT_TRUE(path->pathEdit->text().isEmpty());
        EXPECT_TRUE(path->infoLabel->text().contains(QStringLiteral("请选择目录存放恢复出来的文件")));
    }

    // Back keeps the results.
    Click(path->backButton);
    EXPECT_EQ(window_->CurrentPage(), window_->ResultPage());
    EXPECT_GT(g_AppStatus.GetSelectedFileCount(), 0u);
}

TEST_F(Wizard, PathPageJoinsTheTypedFolderAndMakesAMissingOne)
{
    UrlCatcher urls;
    ASSERT_NO_FATAL_FAILURE(ScanFat16());
    KVPathPage* path = window_->PathPage();
    fs::create_directories(dir_ / "x");
    std::ofstream(dir_ / "file") << "not a folder";
    const struct {
        const char* typed;   // below the scratch folder
        const char* target;  // below it too; null when the folder is refused
        const char* cause;   // what the refusal says
    } cases[] = {
        {"x", "x/RecoveredData", nullptr},
        {"x/", "x/RecoveredData", nullptr},
        {"new/deeper", "new/deeper/RecoveredData", nullptr},  // made with its parent
        {"file/sub", nullptr, "路径中有一项不是文件夹"},
        {"file", nullptr, "已有同名的文件"},
    };
    for (const auto& c : cases) {
        check_all_results(true);
        window_->SwitchToPage(path, true);
        path->pathEdit->setText(QString::fromStdString((dir_ / c.typed).string()));
        const int before = posts_;
        BoxAnswerer boxes({QMessageBox::Ok});
        Click(path->nextButton);
        // The choice is posted whether the copy starts or not.
        EXPECT_EQ(posts_, before + 1) << c.typed;
        if (c.target == nullptr) {
            EXPECT_EQ(boxes.asked(), 1) << c.typed;
            EXPECT_TRUE(boxes.text().startsWith(QStringLiteral("无法创建存放恢复数据的文件夹")))
                << boxes.text().toStdString();
            EXPECT_TRUE(boxes.text().contains(QString::fromUtf8(c.cause))) << boxes.text().toStdString();
            EXPECT_EQ(window_->CurrentPage(), path);
            EXPECT_FALSE(g_AppStatus.IsRecoverStarted());
            continue;
        }
        EXPECT_EQ(g_AppStatus.GetTargetFolder(), QString::fromStdString((dir_ / c.target).string())) << c.typed;
        ASSERT_EQ(window_->CurrentPage(), window_->CopyPage()) << boxes.text().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.asked() > 0; }, 60000));
        ASSERT_TRUE(WaitForPage(window_->ResultPage(), 5000));
        EXPECT_FALSE(files_under(dir_ / c.target).empty()) << c.typed;
    }
    // Never a sibling named after the typed folder.
    EXPECT_FALSE(fs::exists(dir_ / "xRecoveredData"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "file"));
}

// Restores an environment variable when it goes.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {}
    ~EnvGuard()
    {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

TEST_F(Wizard, PathPageNeverTargetsTheScannedDevice)
{
    UrlCatcher urls;
    // The scanned volume, mounted writable as the user's system mounts it (a
    // copy: the fixture stays as it is).
    const std::string image = (dir_ / "ntfs.img").string();
    ASSERT_EQ(system(("cp --sparse=always '" + kImages + "/ntfs.img' '" + image + "'").c_str()), 0);
    const fs::path mnt = dir_ / "source";
    fs::create_directories(mnt);
    if (!mount_ntfs(image, mnt.string()))
        GTEST_SKIP() << "ntfs-3g cannot mount the fixture image here";
    struct Unmount {
        std::string where;
        ~Unmount() { EXPECT_TRUE(::unmount(where)); }
    } unmount{mnt.string()};
    ASSERT_TRUE(fs::exists(mnt / "hello.txt"));

    UseTable("[disks]\n0 = " + image + "\n");
    boost::shared_ptr<KVDisk> disk(new KVDisk(open_engine_record(image)));
    KVPartitionList parts = disk->GetPartitions();
    ASSERT_FALSE(parts.empty());
    // The user's home folder is proposed first, unless it is on the source.
    EnvGuard home("HOME");
    const fs::path elsewhere = dir_ / "home";
    fs::create_directories(elsewhere);
    qputenv("HOME", QByteArray::fromStdString(elsewhere.string()));
    g_AppStatus.SetCurPart(parts.front());
    g_AppStatus.dirTreeList = {tree_with_file(1000, true, disk.get())};
    window_->SwitchToPage(window_->PathPage(), true);
    EXPECT_EQ(window_->PathPage()->pathEdit->text(), QString::fromStdString(elsewhere.string()));
    qputenv("HOME", QByteArray::fromStdString(mnt.string()));

    const QString source = QString::fromStdString(mnt.string());
    const struct {
        int type;
        bool wholeDisk;
    } cases[] = {
        {KVAppStatus::Undelete, false},
        {KVAppStatus::DeepRecovery, true},
        {KVAppStatus::RecbinRecovery, false},  // every fixed volume's partitions
    };
    KVPathPage* path = window_->PathPage();
    for (const auto& c : cases) {
        g_AppStatus.SetRecoveryType(c.type);
        g_AppStatus.SetCurDisk(c.wholeDisk ? disk : boost::shared_ptr<KVDisk>());
        g_AppStatus.SetCurPart(c.type == KVAppStatus::Undelete ? parts.front() : boost::shared_ptr<KVPartition>());
        g_PartitionList = c.type == KVAppStatus::RecbinRecovery ? parts : KVPartitionList();
        g_AppStatus.dirTreeList = {tree_with_file(1000, true, disk.get())};
        EXPECT_FALSE(KVPathPage::IsOnScannedDevice(QString::fromStdString(dir_.string()))) << c.type;

        window_->SwitchToPage(path, true);
        EXPECT_FALSE(path->pathEdit->text().isEmpty()) << c.type;
        EXPECT_FALSE(path->pathEdit->text().startsWith(source)) << path->pathEdit->text().toStdString();
        EXPECT_FALSE(KVPathPage::IsOnScannedDevice(path->pathEdit->text())) << path->pathEdit->text().toStdString();

        // The volume itself, and a folder still to be made on it (never made).
        for (const QString& typed : {source, source + QStringLiteral("/sub/new")}) {
            path->pathEdit->setText(typed);
            BoxAnswerer boxes({QMessageBox::Ok});
            Click(path->nextButton);
            EXPECT_EQ(boxes.asked(), 1) << c.type << " " << typed.toStdString();
            EXPECT_EQ(boxes.text(), QStringLiteral("选择存放恢复数据的位置不能与数据丢失前所在位置有重合，否则可能导致"
                                                   "数据二次损坏，请重新选择存放路径!"));
            EXPECT_EQ(window_->CurrentPage(), path);
            EXPECT_FALSE(g_AppStatus.IsRecoverStarted());
        }
        EXPECT_FALSE(fs::exists(mnt / "sub"));
    }

    // The copy itself refuses the source too, and says so.
    g_AppStatus.SetRecoveryType(KVAppStatus::Undelete);
    g_AppStatus.SetCurDisk({});
    g_AppStatus.SetCurPart(parts.front());
    g_AppStatus.SetTargetFolder(source + QStringLiteral("/RecoveredData"));
    BoxAnswerer boxes({QMessageBox::Ok});
    window_->SwitchToPage(window_->CopyPage(), true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.asked() > 0; }, 60000));
    EXPECT_TRUE(g_AppStatus.GetCopyResult().onSource);
    EXPECT_EQ(boxes.title(), QStringLiteral("恢复未完成"));
    EXPECT_TRUE(boxes.text().startsWith(QStringLiteral("选择存放恢复数据的位置不能与数据丢失前所在位置有重合")))
        << boxes.text().toStdString();
    EXPECT_TRUE(urls.urls.empty());
    g_PartitionList.clear();
}

TEST_F(Wizard, CopyPageTellsAFullOrReadOnlyTargetPlainly)
{
    if (!g_privateMounts)
        GTEST_SKIP() << "no private mount namespace here";
    UrlCatcher urls;
    ASSERT_NO_FATAL_FAILURE(ScanFat16());
    KVPathPage* path = window_->PathPage();
    const struct {
        const char* name;
        const char* options;
        bool readOnly;
        const char* cause;
        bool folderMade;  // the target folder exists afterwards and is opened
    } cases[] = {
        {"readonly", "size=1m", true, "目标分区是只读的", false},
        // Room for the bytes, but inodes for the target folder and one more only.
        {"full", "size=1m,nr_inodes=3", false, "目标分区没有剩余空间", true},
    };
    for (const auto& c : cases) {
        const fs::path mnt = dir_ / c.name;
        fs::create_directories(mnt);
        if (!mount_tmpfs(mnt.string(), c.options, c.readOnly))
            GTEST_SKIP() << "no tmpfs mount here";
        struct Unmount {
            std::string where;
            ~Unmount() { EXPECT_EQ(umount(where.c_str()), 0); }
        } unmount{mnt.string()};

        check_all_results(true);
        window_->SwitchToPage(path, true);
        path->pathEdit->setText(QString::fromStdString(mnt.string()));
        const size_t opened = urls.urls.size();
        BoxAnswerer boxes({QMessageBox::Ok});
        Click(path->nextButton);
        ASSERT_EQ(window_->CurrentPage(), window_->CopyPage()) << boxes.text().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.asked() > 0; }, 60000));
        ASSERT_TRUE(WaitForPage(window_->ResultPage(), 5000));

        const KVCopyResult result = g_AppStatus.GetCopyResult();
        EXPECT_GT(result.failed, 0u) << c.name;
        EXPECT_EQ(boxes.title(), QStringLiteral("恢复未完成")) << c.name;
        const QString text = boxes.text();
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.cause))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("恢复失败：%1 个文件").arg(result.failed))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("完整恢复：%1 个文件").arg(result.copied))) << text.toStdString();
        EXPECT_EQ(urls.urls.size(), opened + (c.folderMade ? 1 : 0)) << c.name;
    }
}

TEST(CopyResult, EndTextCountsEveryKindOfCopyApartInBothLanguages)
{
    // Only a copy of whole files is complete; one that wrote every file in
    // full but not all of them whole is done. The text names what ended the
    // copy, then the files recovered whole and every other kind there is.
    auto result = [](std::initializer_list<uint64_t> counts, int error = 0, bool stopped = false,
                     bool onSource = false) {
        KVCopyResult r;
        uint64_t* fields[] = {&r.copied, &r.overwritten, &r.guessed, &r.damaged,
                              &r.partial, &r.failed, &r.notTried, &r.skipped};
        size_t i = 0;
        for (uint64_t count : counts)
            *fields[i++] = count;
        r.error = error;
        r.stopped = stopped;
        r.onSource = onSource;
        return r;
    };
    const struct {
        const char* what;
        KVCopyResult result;
        bool done;
        bool complete;
        const char* text[2];  // Chinese, English
    } cases[] = {
        {"whole", result({3}), true, true, {nullptr, nullptr}},
        {"overwritten", result({2, 1}), true, false,
         {"选中的文件都已复制，但有些文件不完整：它们的内容可能不是原来的，使用前请先检查。\n\n"
          "完整恢复：2 个文件\n已复制，但已被其他文件覆盖：1 个文件",
          "Every chosen file was copied, but some are not whole: their contents may not be what they were. "
          "Check them before you use them.\n\n"
          "Recovered whole: 2 files\nCopied, but overwritten by another file: 1 files"}},
        {"guessed and damaged", result({0, 0, 1, 2}), true, false,
         {"选中的文件都已复制，但有些文件不完整：它们的内容可能不是原来的，使用前请先检查。\n\n"
          "完整恢复：0 个文件\n已复制，但后面的部分是推测的：1 个文件\n已复制，但已损坏（格式检查未通过）：2 个文件",
          "Every chosen file was copied, but some are not whole: their contents may not be what they were. "
          "Check them before you use them.\n\n"
          "Recovered whole: 0 files\nCopied, but their later pieces were guessed: 1 files\n"
          "Copied, but damaged (their format check fails): 2 files"}},
        {"partial", result({1, 0, 0, 0, 1}), false, false,
         {"部分文件未能完整恢复。\n\n完整恢复：1 个文件\n部分恢复（无法读取的部分以零填充，或短于原大小）：1 个文件",
          "Some files could not be recovered whole.\n\nRecovered whole: 1 files\n"
          "Recovered in part (unreadable parts filled with zeros, or shorter than the file was): 1 files"}},
        {"failed", result({0, 1, 0, 0, 0, 2}), false, false,
         {"部分文件未能完整恢复。\n\n完整恢复：0 个文件\n已复制，但已被其他文件覆盖：1 个文件\n恢复失败：2 个文件",
          "Some files could not be recovered whole.\n\nRecovered whole: 0 files\n"
          "Copied, but overwritten by another file: 1 files\nFailed: 2 files"}},
        {"full target", result({1, 0, 1, 0, 0, 1, 3}, ENOSPC), false, false,
         {"目标位置无法继续写入：目标分区没有剩余空间。\n\n完整恢复：1 个文件\n已复制，但后面的部分是推测的：1 个文件\n"
          "恢复失败：1 个文件\n目标位置无法再写入，未复制：3 个文件",
          "The target can take no more data: the target partition is full.\n\nRecovered whole: 1 files\n"
          "Copied, but their later pieces were guessed: 1 files\nFailed: 1 files\n"
          "Not copied, as the target took no more: 3 files"}},
        {"stopped", result({2, 0, 0, 1, 0, 0, 0, 4}, 0, true), false, false,
         {"恢复已中断。\n\n完整恢复：2 个文件\n已复制，但已损坏（格式检查未通过）：1 个文件\n因中断未恢复：4 个文件",
          "The recovery was stopped.\n\nRecovered whole: 2 files\n"
          "Copied, but damaged (their format check fails): 1 files\nNot copied (stopped): 4 files"}},
        // Whole files that a stop came after, and a target on the source.
        {"stopped after the last file", result({3}, 0, true), false, false,
         {"恢复已中断。\n\n完整恢复：3 个文件", "The recovery was stopped.\n\nRecovered whole: 3 files"}},
        // Sectors of the source that could not be read are told apart from the files.
        {"unreadable sectors", [&] {
             KVCopyResult r = result({4, 0, 0, 0, 1});
             r.unreadableSectors = 3;
             return r;
         }(),
         false, false,
         {"部分文件未能完整恢复。\n\n完整恢复：4 个文件\n部分恢复（无法读取的部分以零填充，或短于原大小）：1 个文件\n\n"
          "源磁盘上有 3 个扇区无法读取，其内容以零代替。",
          "Some files could not be recovered whole.\n\nRecovered whole: 4 files\n"
          "Recovered in part (unreadable parts filled with zeros, or shorter than the file was): 1 files\n\n"
          "3 sectors of the source disk could not be read: zeros stand in their place."}},
        {"target on the source", result({0, 0, 0, 0, 0, 0, 5}, 0, false, true), false, false,
         {"选择存放恢复数据的位置不能与数据丢失前所在位置有重合，否则可能导致数据二次损坏，请重新选择存放路径!\n\n"
          "完整恢复：0 个文件\n目标位置无法再写入，未复制：5 个文件",
          nullptr}},
    };
    QTranslator english;
    ASSERT_TRUE(english.load(QStringLiteral(":/tavrosk.qm")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KVRecoverThread::IsDone(c.result), c.done);
        EXPECT_EQ(KVRecoverThread::IsComplete(c.result), c.complete);
        for (int language : {0, 1}) {
            if (c.text[language] == nullptr)
                continue;
            if (language == 1)
                QCoreApplication::installTranslator(&english);
            const QString text = KVCopyFilePage::ResultText(c.result);
            if (language == 1)
                QCoreApplication::removeTranslator(&english);
            EXPECT_EQ(text, QString::fromUtf8(c.text[language])) << language;
        }
    }
}

TEST_F(Wizard, CopyPageCongratulatesOnlyAWholeCopy)
{
    UrlCatcher urls;
    const std::string image = kImages + "/mbr.img";
    const std::string bytes = slurp(image);
    boost::shared_ptr<KVDisk> disk(new KVDisk(open_engine_record(image)));
    ASSERT_EQ(disk->GetSize(), bytes.size());
    const struct {
        const char* what;
        uint64_t offset;  // of the file's one run on the disk, 4 KiB long
        uint8_t verdict;  // the engine's, before the copy
        const char* title;
        const char* text;  // what the box says; partial copies also count the files
        uint64_t partial;
        const char* heading;  // the copy page's once the copy has ended
    } cases[] = {
        {"whole", 512, VerdictWhole, "恭喜您", "恢复完成", 0, "恢复完成"},
        // The run goes 3.5 KiB past the disk's end: those bytes are zeros.
        {"past the end", bytes.size() - 512, VerdictWhole, "恢复未完成", "部分文件未能完整恢复。", 1, "恢复未完成"},
        // Every byte read, but another file uses the clusters now.
        {"overwritten", 512, VerdictOverwritten, "文件已复制", "选中的文件都已复制，但有些文件不完整", 0,
         "文件已复制，但有些文件不完整"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KVDataBlockList blocks;
        blocks.push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(c.offset, 4096, disk.get())));
        boost::shared_ptr<KVDirTree> tree(new KVDirTree);
        boost::shared_ptr<KVFileDescriptor> file(
            new KVFileDescriptor(100, 0, false, "run.bin", 4096, 0, 0, true, blocks, false));
        file->AddVerdict(c.verdict);
        tree->InsertFile(file);
        tree->BuildDirTree();
        g_AppStatus.SetRecoveryType(KVAppStatus::Undelete);
        g_AppStatus.SetCurPart({});
        g_AppStatus.SetCurDisk(disk);
        g_AppStatus.dirTreeList = {tree};
        window_->SwitchToPage(window_->PathPage(), true);
        const fs::path target = dir_ / ("out" + std::to_string(round++));
        fs::create_directories(target);
        window_->PathPage()->pathEdit->setText(QString::fromStdString(target.string()));
        BoxAnswerer boxes({QMessageBox::Ok});
        Click(window_->PathPage()->nextButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.asked() > 0; }, 60000));
        EXPECT_EQ(boxes.title(), QString::fromUtf8(c.title));
        EXPECT_TRUE(boxes.text().startsWith(QString::fromUtf8(c.text))) << boxes.text().toStdString();
        EXPECT_EQ(g_AppStatus.GetCopyResult().partial, c.partial);
        EXPECT_TRUE(window_->CopyPage()->titleLabel->text().contains(QString::fromUtf8(c.heading) + "</B>"))
            << window_->CopyPage()->titleLabel->text().toStdString();
        if (c.partial != 0)
            EXPECT_TRUE(
                boxes.text().contains(QStringLiteral("部分恢复（无法读取的部分以零填充，或短于原大小）：1 个文件")))
                << boxes.text().toStdString();
        if (c.verdict != VerdictWhole)
            EXPECT_TRUE(boxes.text().endsWith(QStringLiteral("完整恢复：0 个文件\n已复制，但已被其他文件覆盖：1 个文件")))
                << boxes.text().toStdString();

        const auto copied = files_under(target / "RecoveredData");
        ASSERT_EQ(copied.size(), 1u);
        std::string expected = bytes.substr(c.offset, 4096);
        expected.resize(4096, '\0');
        EXPECT_TRUE(copied[0].second == expected);
        ASSERT_TRUE(WaitForPage(window_->ResultPage(), 5000));
    }
}

TEST_F(Wizard, FilesOnReusedClustersAreMarkedAndTheirCopyIsNeverCalledWhole)
{
    // fat_reuse.img: deleted files whose clusters live files use now, one of
    // them also with its later clusters guessed, and one whose clusters fall
    // short of its size; the engine judged none of them whole.
    UrlCatcher urls;
    const std::string image = kImages + "/fat_reuse.img";
    UseTable("[disks]\n0 = " + image + "\n");
    ASSERT_NO_FATAL_FAILURE(ScanToResults(window_->ModePage()->deleteButton, QString::fromStdString(image)));
    KVRecoveryPage* page = window_->ResultPage();
    const struct {
        const char* name;
        const char* word;
        int reasons;  // lines of the tip
    } marks[] = {
        {"uge.bin", "不完整", 1},
        {"ig.bin", "已被覆盖", 2},
        {"ame.bin", "已被覆盖", 1},
    };
    ASSERT_EQ(page->FileItems().size(), 3);
    for (const auto& m : marks) {
        SCOPED_TRACE(m.name);
        QStandardItem* item = nullptr;
        for (QStandardItem* i : page->FileItems())
            if (i->text() == QString::fromUtf8(m.name))
                item = i;
        ASSERT_TRUE(item);
        QStandardItem* condition = item->parent()->child(item->row(), 3);
        ASSERT_TRUE(condition);
        EXPECT_EQ(condition->text(), QString::fromUtf8(m.word));
        EXPECT_EQ(condition->toolTip().split('\n').size(), m.reasons) << condition->toolTip().toStdString();
        EXPECT_TRUE(condition->toolTip().startsWith(QString::fromUtf8(m.word) + QStringLiteral("："))) 
            << condition->toolTip().toStdString();
    }

    // Copied with the short file, then without it.
    const struct {
        bool withShort;
        const char* title;
        const char* first;  // the box's first line
        const char* heading;
        uint64_t overwritten, partial;
    } copies[] = {
        {true, "恢复未完成", "部分文件未能完整恢复。", "恢复未完成", 2, 1},
        {false, "文件已复制", "选中的文件都已复制，但有些文件不完整", "文件已复制，但有些文件不完整", 2, 0},
    };
    int round = 0;
    for (const auto& c : copies) {
        SCOPED_TRACE(c.title);
        check_all_results(true);
        for (QStandardItem* i : page->FileItems())
            if (i->text() == QStringLiteral("uge.bin"))
                page->FileOf(i)->SetChecked(c.withShort);
        Click(page->NextButton());
        ASSERT_EQ(window_->CurrentPage(), window_->PathPage());
        const fs::path target = dir_ / ("out" + std::to_string(round++));
        fs::create_directories(target);
        window_->PathPage()->pathEdit->setText(QString::fromStdString(target.string()));
        BoxAnswerer boxes({QMessageBox::Ok});
        Click(window_->PathPage()->nextButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.asked() > 0; }, 60000));
        const KVCopyResult result = g_AppStatus.GetCopyResult();
        EXPECT_EQ(result.copied, 0u);
        EXPECT_EQ(result.overwritten, c.overwritten);
        EXPECT_EQ(result.partial, c.partial);
        EXPECT_EQ(boxes.title(), QString::fromUtf8(c.title));
        const QString text = boxes.text();
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.first))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("\n完整恢复：0 个文件\n已复制，但已被其他文件覆盖：2 个文件")))
            << text.toStdString();
        EXPECT_EQ(text.contains(QStringLiteral("部分恢复（无法读取的部分以零填充，或短于原大小）：1 个文件")),
                  c.withShort)
            << text.toStdString();
        EXPECT_TRUE(window_->CopyPage()->titleLabel->text().contains(QString::fromUtf8(c.heading) + "</B>"))
            << window_->CopyPage()->titleLabel->text().toStdString();
        ASSERT_TRUE(WaitForPage(page, 5000));
    }
}

TEST_F(Wizard, ScanningPageStopQuestionAndStopButton)
{
    ASSERT_TRUE(StartSlowDeepScan());
    KVScanningPage* page = window_->ScanningPage();
    ASSERT_TRUE(QTest::qWaitFor([] { return g_TaskStatus.IsStoppable() || g_AppStatus.IsScanFinished(); }, 60000));
    ASSERT_FALSE(g_AppStatus.IsScanFinished()) << "the scan ended before it could be stopped";
    ASSERT_TRUE(QTest::qWaitFor([page] { return page->stopButton->isEnabled(); }, 10000));

    // No leaves the scan running and posts nothing; closing the window only asks.
    const int before = posts_;
    {
        BoxAnswerer boxes({QMessageBox::No});
        Click(page->stopButton);
        window_->close();
        EXPECT_EQ(boxes.asked(), 2);
        EXPECT_EQ(boxes.title(), QStringLiteral("警告"));
        EXPECT_TRUE(boxes.text().startsWith(QStringLiteral("现在中断扫描会导致无法扫描出所有丢失的文件")));
    }
    EXPECT_EQ(posts_, before);
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());
    EXPECT_EQ(window_->CurrentPage(), page);
    EXPECT_TRUE(window_->isVisible());

    // Yes stops the step; the scan goes on to its end and the result page follows.
    {
        BoxAnswerer boxes({QMessageBox::Yes});
        window_->close();
        EXPECT_EQ(boxes.asked(), 1);
    }
    EXPECT_EQ(posts_, before + 1);
    g_readDelayMs = 0;
    ASSERT_TRUE(WaitForPage(window_->ResultPage()));
}

TEST_F(Wizard, ProgressPagesShowTheEngineTexts)
{
    KVScanningPage* page = window_->ScanningPage();
    const struct {
        int language;
        const char* status;
        const char* detail;
        const char* shownStatus;
        const char* shownDetail;
    } cases[] = {
        {0, "正在努力搜索文件！", "当前文件:a<b>.txt", "正在努力搜索文件！(50%)", "当前文件:a<b>.txt"},
        {1, "正在努力搜索文件！", "当前文件:a<b>.txt", "Searching files！(50%)", "Current file:a<b>.txt"},
        {2, "未知的步骤", "无", "未知的步骤(50%)", "无"},
    };
    for (const auto& c : cases) {
        g_AppStatus.SetLanguage(c.language);
        g_TaskStatus.SetStatusText(c.status);
        g_TaskStatus.SetDetailText(c.detail);
        g_TaskStatus.SetTotal(10);
        g_TaskStatus.SetDone(5);
        g_TaskStatus.SetStoppable(false);
        page->updateInfo();
        EXPECT_TRUE(page->statusLabel->text().startsWith(QString::fromUtf8(c.shownStatus) + "\n"))
            << page->statusLabel->text().toStdString();
        // Seconds since the status text was set: a second can turn meanwhile.
        EXPECT_TRUE(page->statusLabel->text().endsWith(QStringLiteral("0:0:0")) ||
                    page->statusLabel->text().endsWith(QStringLiteral("0:0:1")))
            << page->statusLabel->text().toStdString();
        EXPECT_EQ(page->detailLabel->text(), QString::fromUtf8(c.shownDetail));
        // Disk names are shown as they are, never as markup.
        EXPECT_EQ(page->detailLabel->textFormat(), Qt::PlainText);
        EXPECT_EQ(page->progressBar->maximum(), 10000);
        EXPECT_EQ(page->progressBar->value(), 5000);
        EXPECT_FALSE(page->stopButton->isEnabled());
        EXPECT_EQ(page->stopButton->state, 3);
        EXPECT_EQ(page->stopButton->toolTip(), QStringLiteral("当前进程无法中断，请耐心等候!"));
    }
    // While a stop is possible the tip says what the button does.
    g_TaskStatus.SetStoppable(true);
    page->updateInfo();
    EXPECT_TRUE(page->stopButton->isEnabled());
    EXPECT_EQ(page->stopButton->toolTip(), QStringLiteral("中断扫描：结束当前步骤，显示已找到的文件"));

    // The copy page shows the copy step the same way.
    KVCopyFilePage* copy = window_->CopyPage();
    g_AppStatus.SetLanguage(1);
    g_TaskStatus.SetStatusText("恢复文件到目标文件夹");
    g_TaskStatus.SetDetailText("当前文件:报告.doc");
    copy->updateInfo();
    EXPECT_TRUE(
        copy->statusLabel->text().startsWith(QStringLiteral("Restore the files to the destination folder(50%)\n")))
        << copy->statusLabel->text().toStdString();
    EXPECT_EQ(copy->detailLabel->text(), QStringLiteral("Current file:报告.doc"));
    EXPECT_EQ(copy->progressBar->value(), 5000);
    g_AppStatus.SetLanguage(0);
    g_TaskStatus.SetStoppable(false);
    g_TaskStatus.SetTotal(0);
    g_TaskStatus.SetDone(0);
}

TEST_F(Wizard, CopyPageButtonsAndInterruptions)
{
    UrlCatcher urls;
    auto disk = open_slow_image(kImages + "/mbr.img");
    ASSERT_TRUE(disk);
    auto fat16 = partition_at(*disk, offset_of("mbr.img", 1));
    ASSERT_TRUE(fat16);
    g_AppStatus.SetRecoveryType(KVAppStatus::Undelete);
    g_AppStatus.SetCurPart(fat16);
    window_->SwitchToPage(window_->ScanningPage(), true);
    ASSERT_TRUE(WaitForPage(window_->ResultPage()));
    check_all_results(true);
    window_->SwitchToPage(window_->PathPage(), true);
    const fs::path target = dir_ / "out";
    fs::create_directories(target);

    // Every read of the copy waits, so the copy is still running when asked.
    KVCopyFilePage* copy = window_->CopyPage();
    for (int round = 0; round < 2; ++round) {
        g_readDelayMs = 1500;
        check_all_results(true);
        window_->PathPage()->pathEdit->setText(QString::fromStdString(target.string() + "/"));
        {
            BoxAnswerer unexpected({QMessageBox::Ok});
            Click(window_->PathPage()->nextButton);
            ASSERT_EQ(unexpected.asked(), 0) << unexpected.text().toStdString();
        }
        ASSERT_EQ(window_->CurrentPage(), copy);
        ASSERT_TRUE(g_AppStatus.IsRecoverStarted());
        {
            // The next button only asks for patience; No keeps the copy going.
            BoxAnswerer boxes({QMessageBox::Ok, QMessageBox::No});
            Click(copy->nextButton);
            Click(copy->backButton);
            EXPECT_EQ(boxes.asked(), 2);
            EXPECT_EQ(boxes.text(0), QStringLiteral("这是数据恢复的最后一个步骤，请耐心等候恢复完成！"));
            EXPECT_EQ(boxes.title(1), QStringLiteral("警告"));
            EXPECT_EQ(window_->CurrentPage(), copy);
            EXPECT_FALSE(g_TaskStatus.IsStopRequested());
        }
        ASSERT_FALSE(g_AppStatus.IsRecoverFinished()) << "the copy ended before it could be interrupted";
        BoxAnswerer boxes({QMessageBox::Yes, QMessageBox::Ok});
        if (round == 0) {
            // The back button: the result page at once.
            Click(copy->backButton);
            EXPECT_EQ(window_->CurrentPage(), window_->ResultPage());
        } else {
            // Closing the window: the path page at once.
            window_->close();
            EXPECT_EQ(boxes.text(0), QStringLiteral("恢复尚未完成，确定要中断恢复？"));
            EXPECT_EQ(window_->CurrentPage(), window_->PathPage());
        }
        EXPECT_TRUE(g_TaskStatus.IsStopRequested() || g_AppStatus.IsRecoverFinished());
        g_readDelayMs = 0;
        // When the copy has stopped between files, the copy page says it was
        // interrupted (no congratulation) and brings back the result page.
        ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.asked() == 2; }, 60000));
        EXPECT_EQ(boxes.title(1), QStringLiteral("恢复未完成"));
        EXPECT_TRUE(boxes.text(1).startsWith(QStringLiteral("恢复已中断。"))) << boxes.text(1).toStdString();
        EXPECT_TRUE(g_AppStatus.GetCopyResult().stopped);
        ASSERT_TRUE(WaitForPage(window_->ResultPage(), 5000));
        EXPECT_EQ(urls.urls.size(), static_cast<size_t>(round + 1));
        EXPECT_FALSE(copy->refreshTimer->isActive());
        // The results the user looks at survive the end of the copy.
        EXPECT_FALSE(g_AppStatus.dirTreeList.empty());
        window_->SwitchToPage(window_->PathPage(), true);
    }
}

// ---------------------------------------------------- the English interface

namespace {

// Han ideographs, kana and hangul. Full-width marks ("！", "，") are not
// counted: the English line tables keep them.
bool HasCjk(const QString& text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if ((u >= 0x2E80 && u <= 0x2FDF) || (u >= 0x3040 && u <= 0x31FF) || (u >= 0x3400 && u <= 0x4DBF) ||
            (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xAC00 && u <= 0xD7AF) || (u >= 0xF900 && u <= 0xFAFF) ||
            c.isSurrogate())
            return true;
    }
    return false;
}

QString PlainText(const QString& text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    QTextDocument doc;
    doc.setHtml(text);
    return doc.toPlainText();
}

void ModelTexts(const QAbstractItemModel* model, const QModelIndex& parent, QStringList& out)
{
    for (int r = 0; r < model->rowCount(parent); ++r) {
        for (int c = 0; c < model->columnCount(parent); ++c) {
            const QModelIndex index = model->index(r, c, parent);
            out << model->data(index, Qt::DisplayRole).toString() << PlainText(model->data(index, Qt::ToolTipRole).toString());
        }
        ModelTexts(model, model->index(r, 0, parent), out);
    }
}

// What `root` and its children that would be on screen with it show: texts,
// tool tips, titles, list entries and headers. A preview shows a file's own
// contents and is left out.
QStringList ShownTexts(QWidget* root)
{
    QStringList out;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        if (w != root && !w->isVisibleTo(root))
            continue;
        if (w->isWindow())
            out << w->windowTitle();
        out << PlainText(w->toolTip());
        if (auto* label = qobject_cast<QLabel*>(w); label && !qobject_cast<KVPreviewWidget*>(w))
            out << PlainText(label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            out << button->text();
        if (auto* edit = qobject_cast<QLineEdit*>(w))
            out << edit->placeholderText();
        if (auto* combo = qobject_cast<QComboBox*>(w))
            for (int i = 0; i < combo->count(); ++i)
                out << combo->itemText(i);
        if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->model() && !qobject_cast<QComboBox*>(w->parentWidget())) {
            const QAbstractItemModel* model = view->model();
            for (int c = 0; c < model->columnCount(view->rootIndex()); ++c)
                out << model->headerData(c, Qt::Horizontal).toString();
            ModelTexts(model, QModelIndex(), out);
        }
    }
    return out;
}

// The names of every found file and folder below the trees' roots: they come
// from the disk and may be in any language. The roots are named by the page.
QStringList DiskNames()
{
    QStringList names;
    std::function<void(KVFileDescriptor*)> walk = [&](KVFileDescriptor* folder) {
        for (const auto& child : KVDirTree::GetChildren(folder)) {
            names << QString::fromStdString(child->GetName());
            if (child->IsFolder())
                walk(child.get());
        }
    };
    for (const auto& tree : g_AppStatus.dirTreeList)
        if (tree->GetRoot())
            walk(tree->GetRoot().get());
    // The longest first, so that a name holding another goes whole.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    return names;
}

// Every 5 ms, notes each text of a visible window that holds a CJK character
// once the names from the disk are taken out.
class ChineseTextWatch {
public:
    ChineseTextWatch()
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible())
                    Check(w);
        });
        timer_.start(5);
    }
    void Check(QWidget* root, const QString& where = QString())
    {
        const QStringList names = DiskNames();
        for (QString text : ShownTexts(root)) {
            const QString original = text;
            for (const QString& name : names)
                if (!name.isEmpty())
                    text.replace(name, QString());
            if (HasCjk(text))
                found_.insert((where.isEmpty() ? root->metaObject()->className() : where) + QStringLiteral(": ") +
                              original);
        }
    }
    void CheckText(const QString& where, const QString& text)
    {
        if (HasCjk(PlainText(text)))
            found_.insert(where + QStringLiteral(": ") + text);
    }
    QStringList Found() const { return QStringList(found_.begin(), found_.end()); }

private:
    QTimer timer_;
    QSet<QString> found_;
};

class EnglishWizard : public Wizard {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(english_.load(QStringLiteral(":/tavrosk.qm")));
        QCoreApplication::installTranslator(&english_);
        Wizard::SetUp();
    }
    void TearDown() override
    {
        Wizard::TearDown();
        QCoreApplication::removeTranslator(&english_);
    }
    int Language() const override { return 1; }

    void CheckBoxes(const BoxAnswerer& boxes, const char* where)
    {
        for (int i = 0; i < boxes.asked(); ++i) {
            watch_.CheckText(QString::fromUtf8(where), boxes.title(i));
            watch_.CheckText(QString::fromUtf8(where), boxes.text(i));
        }
    }

    QTranslator english_;
    ChineseTextWatch watch_;
};

}  // namespace

TEST_F(EnglishWizard, DevicePageColumnsHoldTheirWholeTexts)
{
    // Disks and partitions named by the long paths of their images.
    g_AppStatus.SetRecoveryType(KVAppStatus::DeepRecovery);
    window_->SwitchToPage(window_->DevicePage(), true);
    QTableWidget* table = window_->DevicePage()->deviceTable;
    ASSERT_GT(table->rowCount(), 1);
    const QFontMetrics header(table->horizontalHeader()->font());
    for (int c = 0; c < table->columnCount(); ++c) {
        const QString heading = table->horizontalHeaderItem(c)->text();
        EXPECT_GE(table->columnWidth(c), header.horizontalAdvance(heading)) << heading.toStdString();
        for (int r = 0; r < table->rowCount(); ++r) {
            const QString text = table->item(r, c)->text();
            EXPECT_GE(table->columnWidth(c), table->fontMetrics().horizontalAdvance(text)) << text.toStdString();
        }
    }
}

TEST_F(EnglishWizard, EveryPageAndDialogShowsEnglish)
{
    UrlCatcher urls;
    KVRecoveryModePage* mode = window_->ModePage();
    watch_.Check(window_, "mode page");

    // Device page; an exFAT volume is refused in Undelete.
    Click(mode->deleteButton);
    ASSERT_EQ(window_->CurrentPage(), window_->DevicePage());
    watch_.Check(window_, "device page");
    ASSERT_TRUE(ChooseDrive("/mnt/g"));
    {
        BoxAnswerer boxes({QMessageBox::Ok});
        Click(window_->DevicePage()->nextButton);
        EXPECT_EQ(boxes.asked(), 1);
        CheckBoxes(boxes, "device refused");
    }

    // A scan of the FAT16 volume, its result page and a preview.
    ASSERT_TRUE(ChooseDrive("/mnt/c"));
    Click(window_->DevicePage()->nextButton);
    ASSERT_TRUE(WaitForPage(window_->ResultPage()));
    KVRecoveryPage* result = window_->ResultPage();
    watch_.Check(window_, "result page");
    {
        BoxAnswerer boxes({QMessageBox::Ok});
        result->NameEdit()->setText(QStringLiteral("no-such-file-anywhere"));
        result->search();
        CheckBoxes(boxes, "search");
        result->NameEdit()->clear();
    }

    // The path page: nothing checked, then an unusable folder, then a copy.
    check_all_results(false);
    {
        BoxAnswerer boxes({QMessageBox::Ok});
        Click(result->NextButton());
        Click(window_->PathPage()->nextButton);
        CheckBoxes(boxes, "nothing checked");
    }
    check_all_results(true);
    Click(result->NextButton());
    KVPathPage* path = window_->PathPage();
    ASSERT_EQ(window_->CurrentPage(), path);
    watch_.Check(window_, "path page");
    {
        BoxAnswerer boxes({QMessageBox::Ok});
        path->pathEdit->clear();
        Click(path->nextButton);
        EXPECT_EQ(boxes.asked(), 1);
        CheckBoxes(boxes, "path refused");
    }
    const fs::path target = dir_ / "out";
    fs::create_directories(target);
    path->pathEdit->setText(QString::fromStdString(target.string()));
    {
        BoxAnswerer boxes({QMessageBox::Ok});
        Click(path->nextButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.asked() > 0; }, 60000));
        EXPECT_EQ(boxes.text(), QStringLiteral("Recovery complete"));
        CheckBoxes(boxes, "copy done");
    }
    ASSERT_TRUE(WaitForPage(window_->ResultPage(), 5000));
    // The folder the copy made is named by the program.
    EXPECT_TRUE(fs::is_directory(target / "RecoveredData" / "Found files_1"));

    // Closing offers the deep scan; declined, the mode page follows.
    {
        OfferAnswerer offer(false);
        window_->close();
        EXPECT_EQ(offer.seen(), 1);
    }
    ASSERT_EQ(window_->CurrentPage(), window_->ModePage());

    // Nothing found on the exFAT volume.
    Click(mode->formatButton);
    ASSERT_TRUE(ChooseDrive("/mnt/g"));
    Click(window_->DevicePage()->nextButton);
    ASSERT_TRUE(WaitForPage(window_->NoFilePage()));
    watch_.Check(window_, "nothing-found page");

    // A deep scan of a slow disk: the scanning page while it runs, the stop
    // question, and the result page of tiles.
    ASSERT_TRUE(StartSlowDeepScan());
    KVScanningPage* scanning = window_->ScanningPage();
    ASSERT_TRUE(QTest::qWaitFor([scanning] { return scanning->stopButton->isEnabled(); }, 60000));
    watch_.Check(window_, "scanning page");
    EXPECT_TRUE(scanning->statusLabel->text().startsWith(QStringLiteral("Searching files by file type deeply")))
        << scanning->statusLabel->text().toStdString();
    {
        BoxAnswerer boxes({QMessageBox::No});
        Click(scanning->stopButton);
        CheckBoxes(boxes, "stop question");
    }
    {
        BoxAnswerer boxes({QMessageBox::Yes});
        Click(scanning->stopButton);
    }
    g_readDelayMs = 0;
    ASSERT_TRUE(WaitForPage(window_->ResultPage()));
    QTest::qWait(1500);  // the tiles' pictures and names
    watch_.Check(window_, "deep result page");

    // Pages not on screen now, as they would show, and the deep-scan offer.
    for (QWidget* page : std::initializer_list<QWidget*>{window_->ModePage(), window_->DevicePage(),
                                                         window_->ScanningPage(), window_->PathPage(),
                                                         window_->CopyPage(), window_->NoFilePage()})
        watch_.Check(page);
    KVQuitDialog offer(nullptr);
    watch_.Check(&offer);

    EXPECT_TRUE(watch_.Found().isEmpty()) << watch_.Found().join(QStringLiteral("\n")).toStdString();
}

// ------------------------------------------------ every label's whole text

namespace {

// Whether `label` lies in a scrolled view, where a part out of sight is
// meant to be hidden.
bool InScrolledView(const QWidget* label)
{
    for (const QWidget* w = label->parentWidget(); w != nullptr; w = w->parentWidget())
        if (qobject_cast<const QAbstractScrollArea*>(w))
            return true;
    return false;
}

// The labels of `root` on screen whose text does not fit them: a line wider
// than the label, lines taller than it, or, when it wraps, a word wider than
// a line; or whose text, fitting the label, is clipped by a parent or hidden
// under a sibling.
QStringList CutLabels(QWidget* root)
{
    QStringList cut;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(root) || label->text().isEmpty() || qobject_cast<KVPreviewWidget*>(label))
            continue;
        // A message box over a page sizes itself to its text, as one alone
        // does (the watch leaves those out).
        if (label->window() != root->window() && qobject_cast<QMessageBox*>(label->window()))
            continue;
        const QRect room = label->contentsRect();
        bool fits;
        QSize need;
        if (label->wordWrap()) {
            need = QSize(label->width(), label->heightForWidth(label->width()));
            fits = need.height() <= label->height();
            if (label->textFormat() == Qt::PlainText || !Qt::mightBeRichText(label->text()))
                for (const QString& word : label->text().split(QRegularExpression(QStringLiteral("\\s+"))))
                    fits = fits && label->fontMetrics().horizontalAdvance(word) <= room.width();
        } else {
            need = label->sizeHint();
            fits = need.width() <= label->width() && need.height() <= label->height();
        }
        // Where the label draws its text, by its alignment, must be in sight.
        QString hidden;
        if (fits && label->isVisible() && !InScrolledView(label)) {
            const QRect text = QStyle::alignedRect(label->layoutDirection(), label->alignment(), need, label->rect());
            const QRect out = QRegion(text).subtracted(label->visibleRegion()).boundingRect();
            if (!out.isEmpty())
                hidden = QStringLiteral(" (%1x%2 of it hidden)").arg(out.width()).arg(out.height());
        }
        if (!fits || !hidden.isEmpty())
            cut << QStringLiteral("%1 %2x%3 needing %4x%5%6: %7")
                       .arg(label->parentWidget()->metaObject()->className())
                       .arg(label->width())
                       .arg(label->height())
                       .arg(need.width())
                       .arg(need.height())
                       .arg(hidden)
                       .arg(PlainText(label->text()));
    }
    return cut;
}

// The first file (not folder) of the first tree of the scan's results.
KVFileDescriptor* FirstFoundFile()
{
    std::function<KVFileDescriptor*(KVFileDescriptor*)> first = [&](KVFileDescriptor* folder) -> KVFileDescriptor* {
        for (const auto& child : KVDirTree::GetChildren(folder)) {
            KVFileDescriptor* found = child->IsFolder() ? first(child.get()) : child.get();
            if (found != nullptr)
                return found;
        }
        return nullptr;
    };
    return g_AppStatus.dirTreeList.empty() ? nullptr : first(g_AppStatus.dirTreeList.front()->GetRoot().get());
}

// Every 5 ms, notes each label of a visible window that cuts its text.
class CutLabelWatch {
public:
    CutLabelWatch()
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && !qobject_cast<QMessageBox*>(w))
                    for (const QString& c : CutLabels(w))
                        found_.insert(c);
        });
        timer_.start(5);
    }
    QStringList Found() const { return QStringList(found_.begin(), found_.end()); }
    // Checks the window now, without waiting for the next tick.
    void CheckNow(QWidget* window)
    {
        QCoreApplication::processEvents();
        for (const QString& c : CutLabels(window))
            found_.insert(c);
    }

private:
    QTimer timer_;
    QSet<QString> found_;
};

// Goes through every page at the window's own size, in the base's language,
// with the texts a scan, a copy and a deep scan put on them, in the skin and
// with the site's contact line that the program starts with when its
// settings name none.
template <class Base>
class LabelFit : public Base {
protected:
    void SetUp() override
    {
        skin_ = g_AppStatus.GetSkin();
        g_AppStatus.SetSkin(4);
        g_AppStatus.SetSite(5);
        Base::SetUp();
    }
    void TearDown() override
    {
        Base::TearDown();
        g_AppStatus.SetSkin(skin_);
    }

    void VisitEveryPage()
    {
        KVRekindoWizardFace* window = this->window_;
        ASSERT_EQ(window->size(), this->MinSize());
        this->Click(window->ModePage()->deleteButton);
        ASSERT_EQ(window->CurrentPage(), window->DevicePage());
        // The partitions of an image differ only in their "#n" ends, which
        // stay in sight however narrow the column.
        QTableWidget* table = window->DevicePage()->deviceTable;
        int numbered = 0;
        for (int row = 0; row < table->rowCount(); ++row) {
            const QString drive = table->item(row, 1)->text();
            const int hash = drive.lastIndexOf(QLatin1Char('#'));
            if (hash < 0)
                continue;
            ++numbered;
            const int room = table->columnWidth(1) - 2 * table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) - 2;
            const QString shown = table->fontMetrics().elidedText(drive, table->textElideMode(), room);
            EXPECT_TRUE(shown.endsWith(drive.mid(hash))) << shown.toStdString();
        }
        EXPECT_GT(numbered, 0);

        ASSERT_TRUE(this->ChooseDrive("/mnt/c"));
        this->Click(window->DevicePage()->nextButton);
        ASSERT_TRUE(this->WaitForPage(window->ResultPage()));
        check_all_results(true);
        this->Click(window->ResultPage()->NextButton());
        KVPathPage* path = window->PathPage();
        ASSERT_EQ(window->CurrentPage(), path);
        const fs::path target = this->dir_ / "out";
        fs::create_directories(target);
        path->pathEdit->setText(QString::fromStdString(target.string()));
        {
            BoxAnswerer boxes({QMessageBox::Ok});
            this->Click(path->nextButton);
            ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.asked() > 0; }, 60000));
        }
        // An ended copy is no longer "recovering".
        EXPECT_EQ(PlainText(window->CopyPage()->titleLabel->text()),
                  QCoreApplication::translate("KVCopyFilePage", "恢复完成"));
        ASSERT_TRUE(this->WaitForPage(window->ResultPage(), 5000));

        // The same files, one of them judged overwritten: the list marks it
        // and the copy's heading says not all are whole.
        KVFileDescriptor* file = FirstFoundFile();
        ASSERT_NE(file, nullptr);
        file->AddVerdict(VerdictOverwritten);
        window->SwitchToPage(window->ResultPage(), true);
        check_all_results(true);
        this->Click(window->ResultPage()->NextButton());
        ASSERT_EQ(window->CurrentPage(), path);
        const fs::path second = this->dir_ / "out2";
        fs::create_directories(second);
        path->pathEdit->setText(QString::fromStdString(second.string()));
        {
            // The page's heading is measured while the box is up over it.
            QTimer answer;
            bool answered = false;
            QObject::connect(&answer, &QTimer::timeout, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (box == nullptr || answered)
                    return;
                answered = true;
                EXPECT_EQ(PlainText(window->CopyPage()->titleLabel->text()),
                          QCoreApplication::translate("KVCopyFilePage", "文件已复制，但有些文件不完整"));
                watch_.CheckNow(window);
                box->button(QMessageBox::Ok)->click();
            });
            answer.start(10);
            this->Click(path->nextButton);
            ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 60000));
        }
        ASSERT_TRUE(this->WaitForPage(window->ResultPage(), 5000));
        {
            OfferAnswerer offer(false);
            window->close();
        }
        ASSERT_EQ(window->CurrentPage(), window->ModePage());

        this->Click(window->ModePage()->formatButton);
        ASSERT_TRUE(this->ChooseDrive("/mnt/g"));
        this->Click(window->DevicePage()->nextButton);
        ASSERT_TRUE(this->WaitForPage(window->NoFilePage()));
        watch_.CheckNow(window);

        // A deep scan long enough for its time to count.
        ASSERT_TRUE(this->StartSlowDeepScan());
        KVScanningPage* scanning = window->ScanningPage();
        ASSERT_TRUE(QTest::qWaitFor([scanning] { return scanning->stopButton->isEnabled(); }, 60000));
        QTest::qWait(1500);
        EXPECT_TRUE(scanning->statusLabel->text().contains(QStringLiteral(":0:1")) ||
                    scanning->statusLabel->text().contains(QStringLiteral(":0:2")))
            << scanning->statusLabel->text().toStdString();
        {
            BoxAnswerer boxes({QMessageBox::Yes});
            this->Click(scanning->stopButton);
        }
        g_readDelayMs = 0;
        ASSERT_TRUE(this->WaitForPage(window->ResultPage()));
        QTest::qWait(1500);
    }
    // The nothing-found page with each reason it can give.
    void ShowEveryReason()
    {
        KVRekindoWizardFace* window = this->window_;
        KVNoFilePage* page = window->NoFilePage();
        for (auto reason : {KVNoFilePage::NothingFound, KVNoFilePage::Stopped, KVNoFilePage::NoLostPartition,
                            KVNoFilePage::NothingInRecycleBins, KVNoFilePage::NoFileSystem,
                            KVNoFilePage::RecordsDamaged}) {
            page->SetReason(reason);
            window->SwitchToPage(page, true);
            ASSERT_EQ(window->CurrentPage(), page);
            ASSERT_EQ(window->size(), this->MinSize());
            EXPECT_FALSE(PlainText(page->messageLabel->text()).trimmed().isEmpty()) << reason;
            watch_.CheckNow(window);
        }
    }

    // The bottom bar, at its width in the window, with each deployment
    // site's contact line (the bar reads it when it is made).
    void ShowEverySitesBar()
    {
        const KVBottomBar* shown = this->window_->template findChild<KVBottomBar*>();
        ASSERT_NE(shown, nullptr);
        ASSERT_GT(shown->width(), 0);
        for (int site = 1; site <= 5; ++site) {
            g_AppStatus.SetSite(site);
            // Inside a window of its own size, as in the program: a bar
            // alone would grow to what its labels ask for.
            QWidget holder;
            holder.resize(shown->size());
            auto* bar = new KVBottomBar(&holder);
            bar->setGeometry(QRect(QPoint(0, 0), shown->size()));
            holder.show();
            watch_.CheckNow(&holder);
        }
        g_AppStatus.SetSite(5);
    }

    CutLabelWatch watch_;
    int skin_ = 0;
};

// The window in each language, named by it.
struct LanguageName {
    template <typename T>
    static std::string GetName(int i)
    {
        return i == 0 ? "Chinese" : "English";
    }
};
using Languages = ::testing::Types<Wizard, EnglishWizard>;
TYPED_TEST_SUITE(LabelFit, Languages, LanguageName);

}  // namespace

TYPED_TEST(LabelFit, EveryLabelShowsItsWholeText)
{
    this->VisitEveryPage();
    EXPECT_TRUE(this->watch_.Found().isEmpty()) << this->watch_.Found().join(QStringLiteral("\n")).toStdString();
}

TYPED_TEST(LabelFit, EveryNothingFoundReasonShowsWhole)
{
    this->ShowEveryReason();
    EXPECT_TRUE(this->watch_.Found().isEmpty()) << this->watch_.Found().join(QStringLiteral("\n")).toStdString();
}

TYPED_TEST(LabelFit, EverySitesContactLineShowsWholeBesideTheVersion)
{
    this->ShowEverySitesBar();
    EXPECT_TRUE(this->watch_.Found().isEmpty()) << this->watch_.Found().join(QStringLiteral("\n")).toStdString();
}

TEST_F(Wizard, ClosingOnTheModePageEndsTheModalRun)
{
    QTimer::singleShot(0, window_, [this] { window_->close(); });
    EXPECT_EQ(window_->exec(), 0);
    // QCoreApplication::exit leaves a quit request behind; an application
    // loop of our own clears it for the tests that follow.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
}

#include "test_gui_pages.moc"
