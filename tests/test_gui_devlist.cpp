// The device list over fixture images listed through a device table: which
// rows each recovery mode gets, their texts, the matching of volumes to
// partitions, and the partitions a recycle-bin scan is given.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "fixture_layout.h"
#include "kvappstatus.h"
#include "kvdevicelist.h"
#include "kvselectdevicepage.h"
#include "kvtaskstatus.h"
#include "kvusrinfo.h"
#include "platform/device.h"
#include "private_mounts.h"
#include "qt_test_app.h"

namespace fs = std::filesystem;

namespace {

const std::string kImages = KV_IMAGE_DIR;

::testing::Environment* const g_qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtTestApplication("test_gui_devlist"));

uint64_t offset_of(const std::string& image, int order)
{
    layout_row row;
    EXPECT_TRUE(find_layout_row(kImages, image, order, &row)) << image << " " << order;
    return row.offset;
}

uint64_t size_of(const std::string& image, int order)
{
    layout_row row;
    EXPECT_TRUE(find_layout_row(kImages, image, order, &row)) << image << " " << order;
    return row.size;
}

struct Row {
    int kind;
    std::string drive;
    std::string path;
    bool operator==(const Row& o) const { return kind == o.kind && drive == o.drive && path == o.path; }
};

std::ostream& operator<<(std::ostream& os, const Row& r)
{
    return os << "{" << r.kind << ", " << r.drive << ", " << r.path << "}";
}

std::vector<Row> rows(const QList<KVDeviceEntry*>& entries)
{
    std::vector<Row> out;
    for (const KVDeviceEntry* e : entries)
        out.push_back({e->kind, e->driveText.toStdString(), e->drivePath.toStdString()});
    return out;
}

// Answers every question box that comes up with the buttons given, in turn
// (the last one for all further boxes); counts the boxes.
class BoxAnswerer {
public:
    explicit BoxAnswerer(std::vector<QMessageBox::StandardButton> answers) : answers_(std::move(answers))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            text_ = box->text();
            const size_t i = std::min(static_cast<size_t>(asked_), answers_.size() - 1);
            ++asked_;
            box->button(answers_[i])->click();
        });
        timer_.start(20);
    }
    int asked() const { return asked_; }
    QString text() const { return text_; }

private:
    std::vector<QMessageBox::StandardButton> answers_;
    QTimer timer_;
    int asked_ = 0;
    QString text_;
};


class DeviceList : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::path(testing::TempDir()) / ("kv_devlist_" + std::to_string(getpid()) + "_" +
                                                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        g_TaskStatus.SetStopRequested(false);
        // Usage events of a scan go to a closed local port.
        g_UsrInfo.SetIdentitySource([] {
            KVOnlineIdentity id;
            id.siteUrl = "http://127.0.0.1:1";
            return id;
        });
    }
    void TearDown() override
    {
        EXPECT_TRUE(QTest::qWaitFor([] { return g_UsrInfo.IsCompleted() && g_UsrInfo.LiveReplies() == 0; }, 20000));
        g_UsrInfo.SetIdentitySource(nullptr);
        g_AppStatus.dirTreeList.clear();
        g_AppStatus.SetCurPart({});
        g_AppStatus.SetCurDisk({});
        g_AppStatus.SetRecoveryType(KVAppStatus::Undelete);
        g_PartitionList.clear();
        g_DiskList.clear();
        g_DriverInfoList.clear();
        unsetenv(plat::kDeviceTableEnv);
        plat::scan_devices();
        fs::remove_all(dir_);
    }

    void UseTable(const std::string& text)
    {
        const fs::path table = dir_ / "devices.ini";
        std::ofstream(table) << text;
        setenv(plat::kDeviceTableEnv, table.c_str(), 1);
    }

    // Disk 0: mbr.img, fixed, holding C (FAT16) and D (NTFS); its FAT32
    // logical is also H, a volume on no single disk; its exFAT logical is G,
    // whose image is gone; its Linux logical is mounted nowhere. Disk 1:
    // gpt.img, removable, holding E (its FAT32). F: a FAT32 volume opened on
    // its own.
    void UseMachine()
    {
        const std::string mbr = kImages + "/mbr.img";
        const std::string gpt = kImages + "/gpt.img";
        UseTable("[disks]\n0 = " + mbr + "\n1 = " + gpt +
                 "\n[disk0]\nvendor = ACME\nmodel = Fixed Disk\n"
                 "[disk1]\nmodel = USB Stick\nremovable = 1\n"
                 "[volumes]\n"
                 "0 = " + mbr + "\n1 = " + mbr + "\n2 = " + gpt + "\n3 = " + kImages + "/fat32.img\n" +
                 "4 = " + (dir_ / "gone.img").string() + "\n5 = " + mbr + "\n" +
                 "[volume0]\nmount = /mnt/c\ndisk = 0\noffset = " + std::to_string(offset_of("mbr.img", 1)) + "\n" +
                 "[volume1]\nmount = /mnt/d\ndisk = 0\noffset = " + std::to_string(offset_of("mbr.img", 2)) + "\n" +
                 "[volume2]\nmount = /mnt/e\ndisk = 1\nremovable = 1\noffset = " +
                 std::to_string(offset_of("gpt.img", 2)) + "\n" +
                 "[volume3]\nmount = /mnt/f\n"
                 "[volume4]\nmount = /mnt/g\ndisk = 0\noffset = " + std::to_string(offset_of("mbr.img", 6)) + "\n" +
                 "[volume5]\nmount = /mnt/h\noffset = " + std::to_string(offset_of("mbr.img", 5)) + "\n");
    }

    // A recycle-bin scan as the scan thread runs it, which asks the device
    // list for the fixed volumes when it starts.
    void RunRecycleBinScan()
    {
        g_PartitionList.clear();
        g_AppStatus.SetRecoveryType(KVAppStatus::RecbinRecovery);
        g_AppStatus.StartScanThread(true);
        QTRY_VERIFY_WITH_TIMEOUT(g_AppStatus.IsScanFinished(), 60000);
        g_AppStatus.StartScanThread(false);
    }

    fs::path dir_;
};

}  // namespace

TEST_F(DeviceList, RowsPerRecoveryType)
{
    UseMachine();
    const std::string mbr = kImages + "/mbr.img";
    const std::string gpt = kImages + "/gpt.img";
    const std::string fat32 = kImages + "/fat32.img";
    const Row c{1, "/mnt/c", "/mnt/c"}, d{1, "/mnt/d", "/mnt/d"}, e{1, "/mnt/e", "/mnt/e"},
        f{1, "/mnt/f", "/mnt/f"};
    // The partitions no listed volume names are named in their disk image.
    auto in = [](const std::string& image, int n) {
        const std::string root = image + "#" + std::to_string(n);
        return Row{1, root, root};
    };
    const Row gpt1 = in(gpt, 1), gpt3 = in(gpt, 3), gpt4 = in(gpt, 4), mbr5 = in(mbr, 5), mbr7 = in(mbr, 7);
    // A volume opened on its own is listed as a device too; the volumes that
    // repeat a disk image are not.
    const Row disk_fat32{0, fat32, ""}, disk_gpt{0, gpt, ""}, disk_mbr{0, mbr, ""};
    struct Case {
        int type;
        std::vector<Row> expected;
    };
    // Partitions before disks, mounted volumes first; otherwise in the order
    // the disks are listed (mbr.img, gpt.img, then the volume opened alone).
    const Case cases[] = {
        {KVAppStatus::Undelete, {c, d, e, f, mbr5, mbr7, gpt1, gpt3, gpt4}},
        {KVAppStatus::Unformat, {c, d, e, f, mbr5, mbr7, gpt1, gpt3, gpt4}},
        {KVAppStatus::RecbinRecovery, {c, d, e, f, mbr5, mbr7, gpt1, gpt3, gpt4}},
        {KVAppStatus::PartRecovery, {disk_mbr, disk_gpt, disk_fat32}},
        {KVAppStatus::DeepRecovery, {c, d, e, f, mbr5, mbr7, gpt1, gpt3, gpt4, disk_mbr, disk_gpt, disk_fat32}},
        {KVAppStatus::USBRecovery, {e, gpt1, gpt3, gpt4}},
    };
    KVDeviceList list;
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.type);
        g_AppStatus.SetRecoveryType(cs.type);
        EXPECT_EQ(rows(list.Refresh()), cs.expected);
    }
    // Every partition of every disk is kept, listed or not.
    size_t partitions = 0;
    for (const auto& disk : g_DiskList)
        partitions += disk->GetPartitions().size();
    EXPECT_EQ(g_PartitionList.size(), partitions);
    EXPECT_EQ(g_DiskList.size(), 3u);
}

// The window numbers devices as every kvprobe command does: folders,
// missing, unreadable and empty entries are left out and keep no index, two
// volume images of one size are both listed, and a volume's disk number is
// the index of its disk in that list.
TEST_F(DeviceList, LeftOutEntriesKeepNoIndex)
{
    fs::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "empty.img").close();
    std::ofstream(dir_ / "short.img") << std::string(100, 'x');  // no whole first sector
    fs::copy_file(kImages + "/fat32.img", dir_ / "fat32_copy.img");
    const std::string mbr = kImages + "/mbr.img", fat32 = kImages + "/fat32.img";
    const std::string folder = (dir_ / "folder").string(), missing = (dir_ / "missing.img").string(),
                      empty = (dir_ / "empty.img").string(), unreadable = (dir_ / "short.img").string(),
                      copy = (dir_ / "fat32_copy.img").string();
    struct Case {
        const char* what;
        std::vector<std::string> disks;    // mbr.img among them, holding the volume /mnt/c
        std::vector<std::string> volumes;  // after /mnt/c
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"a folder and a missing file first", {folder, missing, mbr}, {}, {mbr}},
        {"unreadable and empty entries first", {unreadable, empty, mbr}, {fat32}, {mbr, fat32}},
        {"two volumes of one size", {mbr}, {folder, fat32, copy}, {mbr, fat32, copy}},
    };
    KVDeviceList list;
    g_AppStatus.SetRecoveryType(KVAppStatus::DeepRecovery);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = "[disks]\n";
        size_t mbrKey = 0;
        for (size_t i = 0; i < c.disks.size(); ++i) {
            text += std::to_string(i) + " = " + c.disks[i] + "\n";
            if (c.disks[i] == mbr)
                mbrKey = i;
        }
        text += "[volumes]\n0 = " + mbr + "\n";
        for (size_t i = 0; i < c.volumes.size(); ++i)
            text += std::to_string(i + 1) + " = " + c.volumes[i] + "\n";
        text += "[volume0]\nmount = /mnt/c\ndisk = " + std::to_string(mbrKey) +
                "\noffset = " + std::to_string(offset_of("mbr.img", 1)) + "\n";
        UseTable(text);

        const std::vector<Row> got = rows(list.Refresh());
        std::vector<std::string> listed;
        for (const auto& disk : g_DiskList)
            listed.push_back(disk->GetDeviceName());
        EXPECT_EQ(listed, c.listed);
        std::vector<std::string> diskRows, expectedRows = c.listed;
        for (const Row& r : got)
            if (r.kind == 0)
                diskRows.push_back(r.drive);
        std::sort(diskRows.begin(), diskRows.end());
        std::sort(expectedRows.begin(), expectedRows.end());
        EXPECT_EQ(diskRows, expectedRows);
        EXPECT_NE(std::find(got.begin(), got.end(), Row{1, "/mnt/c", "/mnt/c"}), got.end());
        int number = -1;
        uint64_t start = 0;
        EXPECT_EQ(KVDeviceList::GetVolumeExtent("/mnt/c", number, start), 1);
        EXPECT_EQ(number, 0);  // mbr.img is device 0 of every list here
        EXPECT_EQ(start, offset_of("mbr.img", 1));
    }
}

TEST_F(DeviceList, EntryTextsAndTheMatchedPartitions)
{
    UseMachine();
    g_AppStatus.SetRecoveryType(KVAppStatus::DeepRecovery);
    KVDeviceList list;
    const QList<KVDeviceEntry*> entries = list.Refresh();
    ASSERT_EQ(entries.size(), 12);

    struct Expect {
        std::string drive;
        std::string image;
        int order;
        const char* description;
    };
    const Expect parts[] = {
        {"/mnt/c", "mbr.img", 1, "FAT16分区"},
        {"/mnt/d", "mbr.img", 2, "NTFS分区"},
        {"/mnt/e", "gpt.img", 2, "FAT32分区"},
        {"/mnt/f", "fat32.img", 0, "FAT32分区"},
        {kImages + "/gpt.img#4", "gpt.img", 4, "NTFS分区"},
        {kImages + "/mbr.img#5", "mbr.img", 5, "FAT32分区"},
    };
    for (const Expect& part : parts) {
        SCOPED_TRACE(part.drive);
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const KVDeviceEntry* e) { return e->driveText.toStdString() == part.drive; });
        ASSERT_NE(it, entries.end());
        const KVDeviceEntry* e = *it;
        EXPECT_EQ(e->deviceText, QStringLiteral("分区"));
        EXPECT_EQ(e->drivePath, e->driveText);
        EXPECT_EQ(e->description, QString::fromUtf8(part.description));
        EXPECT_FALSE(e->disk);
        ASSERT_TRUE(e->partition);
        EXPECT_EQ(e->partition->GetOffset(), offset_of(part.image, part.order));
        EXPECT_EQ(e->partition->GetSize(), size_of(part.image, part.order));
        EXPECT_EQ(e->sizeText, KVDeviceList::PartitionSizeText(e->partition->GetSize()));
        EXPECT_EQ(e->partition->GetDisk()->GetDeviceName(), kImages + "/" + part.image);
    }
    // The FAT16 partition of mbr.img is well below 1 GiB.
    EXPECT_EQ(entries[0]->sizeText.right(2), QStringLiteral("MB"));

    const KVDeviceEntry* gpt = entries[10];  // the second listed disk
    EXPECT_EQ(gpt->deviceText, QStringLiteral("硬盘"));
    EXPECT_EQ(gpt->description, QStringLiteral("USB Stick"));
    EXPECT_EQ(gpt->sizeText, QStringLiteral("0.09GB"));  // 100 MiB, cut to two decimals
    EXPECT_TRUE(gpt->drivePath.isEmpty());
    ASSERT_TRUE(gpt->disk);
    EXPECT_FALSE(gpt->partition);
    EXPECT_EQ(entries[9]->description, QStringLiteral("ACME Fixed Disk"));
}

TEST_F(DeviceList, VolumesMatchByDiskAndStartOffset)
{
    UseMachine();
    KVDeviceList::RefreshDriverInfos();
    // G's image is gone: no driver info. H lies on no listed disk: it has
    // one, but it matches no partition. The partitions no volume lies on
    // follow, disk by disk, named in their image.
    const std::string mbrImage = kImages + "/mbr.img", gptImage = kImages + "/gpt.img";
    std::vector<std::string> paths;
    for (const auto& info : g_DriverInfoList)
        paths.push_back(info->path.toStdString());
    EXPECT_EQ(paths, (std::vector<std::string>{"/mnt/c", "/mnt/d", "/mnt/e", "/mnt/f", "/mnt/h", mbrImage + "#5",
                                               mbrImage + "#7", gptImage + "#1", gptImage + "#3", gptImage + "#4"}));
    const auto h = std::next(g_DriverInfoList.begin(), 4);
    EXPECT_EQ((*h)->deviceNumber, -1);
    EXPECT_EQ((*h)->startOffset, offset_of("mbr.img", 5));
    EXPECT_EQ((*std::next(h))->deviceNumber, 0);
    EXPECT_EQ((*std::next(h))->startOffset, offset_of("mbr.img", 5));
    EXPECT_EQ(g_DriverInfoList.back()->deviceNumber, 1);
    EXPECT_EQ(g_DriverInfoList.back()->startOffset, offset_of("gpt.img", 4));
    EXPECT_EQ(g_DriverInfoList.front()->deviceNumber, 0);
    EXPECT_EQ(g_DriverInfoList.front()->displayName, QStringLiteral("/mnt/c"));

    g_DiskList = KVDisk::EnumDisks();
    const auto mbr = g_DiskList.front();
    ASSERT_EQ(mbr->GetDeviceName(), kImages + "/mbr.img");
    std::map<uint64_t, std::string> roots;
    for (const auto& p : mbr->GetPartitions())
        roots[p->GetOffset()] = KVDeviceList::GetDriveRoot(*p).toStdString();
    EXPECT_EQ(roots[offset_of("mbr.img", 1)], "/mnt/c");
    EXPECT_EQ(roots[offset_of("mbr.img", 2)], "/mnt/d");
    EXPECT_EQ(roots[offset_of("mbr.img", 5)], mbrImage + "#5");  // H is on no single disk
    EXPECT_EQ(roots[offset_of("mbr.img", 6)], "");               // G: cannot be opened
    EXPECT_EQ(roots[offset_of("mbr.img", 7)], mbrImage + "#7");  // no volume at all

    // A volume opened as a device is its own root, but only once some volume
    // is known at all.
    const auto fat32 = g_DiskList.back();
    ASSERT_EQ(fat32->GetDeviceName(), kImages + "/fat32.img");
    const auto whole = fat32->GetPartitions();
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(KVDeviceList::GetDriveRoot(*whole.front()), QStringLiteral("/mnt/f"));
    EXPECT_EQ(KVDeviceList::GetDisplayName(*whole.front()), QStringLiteral("/mnt/f"));
    g_DriverInfoList.clear();
    EXPECT_TRUE(KVDeviceList::GetDriveRoot(*whole.front()).isEmpty());
    EXPECT_TRUE(KVDeviceList::GetDisplayName(*whole.front()).isEmpty());
}

TEST_F(DeviceList, VolumeQueries)
{
    UseTable("[volumes]\n0 = " + kImages + "/fat32.img\n1 = " + kImages + "/ntfs.img\n2 = " + kImages +
             "/mbr.img\n3 = " + (dir_ / "gone.img").string() + "\n[volume0]\nmount = /mnt/f\n[volume1]\nremovable = 1\n");
    plat::scan_devices();
    const QString ntfs = QString::fromStdString(kImages + "/ntfs.img");  // unmounted: its device path
    struct Case {
        QString root;
        bool available;
        uint32_t serial;
        int extents;
        bool fixed;
    };
    const Case cases[] = {
        {"/mnt/f", true, 0x4b560301u, 1, true},
        {ntfs, true, 0x00000401u, 1, false},
        {QString::fromStdString(kImages + "/mbr.img"), true, 0, 1, true},  // a partition table, no file system
        {QString::fromStdString((dir_ / "gone.img").string()), false, 0, -1, true},
        // Not a listed volume: a folder on the file system that holds it.
        {"/mnt/nowhere", true, 0, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root.toStdString());
        EXPECT_EQ(KVDeviceList::IsDriveAvailable(c.root), c.available);
        EXPECT_EQ(KVDeviceList::GetVolumeSerial(c.root), c.serial);
        int number = 7;
        uint64_t start = 7;
        EXPECT_EQ(KVDeviceList::GetVolumeExtent(c.root, number, start), c.extents);
        EXPECT_EQ(KVDeviceList::IsFixedDrive(c.root), c.fixed);
    }
    EXPECT_FALSE(KVDeviceList::IsDriveAvailable(QString()));
    EXPECT_TRUE(KVDeviceList::GetShellDisplayName(QString()).isEmpty());

    // Any other path: the file system that holds it, also for a folder not
    // made yet.
    const QString here = QString::fromStdString(dir_.string());
    EXPECT_TRUE(KVDeviceList::IsDriveAvailable(here));
    EXPECT_TRUE(KVDeviceList::IsDriveAvailable(here + "/not/made/yet"));
    EXPECT_GT(KVDeviceList::GetDiskFreeSpace(here), 0u);
    // The same file system: equal but for what tests running beside this one
    // write meanwhile.
    EXPECT_NEAR(static_cast<double>(KVDeviceList::GetDiskFreeSpace(here + "/not/made/yet")),
                static_cast<double>(KVDeviceList::GetDiskFreeSpace(here)), 1024.0 * 1024 * 1024);
    EXPECT_EQ(KVDeviceList::GetDiskFreeSpace(QString()), 0u);
}

TEST_F(DeviceList, SizeTexts)
{
    struct Case {
        uint64_t bytes;
        const char* partition;
        const char* disk;
    };
    const Case cases[] = {
        {1073741824ULL, "1024MB", "1GB"},  // exactly 1 GiB is not more than 1 GiB
        {1073741825ULL, "1GB", "1GB"},
        {500107862016ULL, "465.76GB", "465.76GB"},
        {1048576, "1024KB", "0GB"},
        {1048577, "1MB", "0GB"},
        {1536, "1.5KB", "0GB"},
        {104857600, "100MB", "0.09GB"},
        {5000000000000ULL, "4656.61GB", "4656.61GB"},
        {0, "0KB", "0GB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KVDeviceList::PartitionSizeText(c.bytes), QString(c.partition)) << c.bytes;
        EXPECT_EQ(KVDeviceList::DiskSizeText(c.bytes), QString(c.disk)) << c.bytes;
    }
}

TEST_F(DeviceList, SelectionFollowsTheRowAndRefreshClearsIt)
{
    UseMachine();
    g_AppStatus.SetRecoveryType(KVAppStatus::DeepRecovery);
    KVDeviceList list;
    EXPECT_EQ(list.GetSelectedIndex(), -1);
    const QList<KVDeviceEntry*> entries = list.Refresh();
    ASSERT_EQ(entries.size(), 12);

    list.SelectEntry(11);
    EXPECT_EQ(list.GetSelectedIndex(), 11);
    ASSERT_TRUE(entries[11]->disk);
    EXPECT_EQ(g_AppStatus.GetCurDisk(), entries[11]->disk);
    EXPECT_FALSE(g_AppStatus.GetCurPart());

    list.SelectEntry(1);
    EXPECT_EQ(g_AppStatus.GetCurPart(), entries[1]->partition);
    EXPECT_FALSE(g_AppStatus.GetCurDisk());

    list.Refresh();
    EXPECT_FALSE(g_AppStatus.GetCurPart());
    EXPECT_FALSE(g_AppStatus.GetCurDisk());
}

TEST_F(DeviceList, NoRemovableVolumeAsksAgain)
{
    // Only fixed volumes: USB recovery finds nothing and asks whether to look again.
    UseTable("[disks]\n0 = " + kImages + "/mbr.img\n[volumes]\n0 = " + kImages +
             "/mbr.img\n[volume0]\nmount = /mnt/c\ndisk = 0\noffset = " + std::to_string(offset_of("mbr.img", 1)) +
             "\n");
    g_AppStatus.SetRecoveryType(KVAppStatus::USBRecovery);
    KVDeviceList list;
    {
        BoxAnswerer answerer({QMessageBox::No});
        EXPECT_TRUE(list.Refresh().isEmpty());
        EXPECT_EQ(answerer.asked(), 1);
        EXPECT_TRUE(answerer.text().startsWith(QStringLiteral("电脑中未发现可用移动存储设备")));
    }
    {
        BoxAnswerer answerer({QMessageBox::Yes, QMessageBox::Yes, QMessageBox::No});
        EXPECT_TRUE(list.Refresh().isEmpty());
        EXPECT_EQ(answerer.asked(), 3);
    }
    // Other modes never ask.
    g_AppStatus.SetRecoveryType(KVAppStatus::Undelete);
    BoxAnswerer answerer({QMessageBox::No});
    const std::string mbr = kImages + "/mbr.img#";
    EXPECT_EQ(rows(list.Refresh()), (std::vector<Row>{{1, "/mnt/c", "/mnt/c"},
                                                      {1, mbr + "2", mbr + "2"},
                                                      {1, mbr + "5", mbr + "5"},
                                                      {1, mbr + "6", mbr + "6"},
                                                      {1, mbr + "7", mbr + "7"}}));
    EXPECT_EQ(answerer.asked(), 0);
}

TEST_F(DeviceList, RecycleBinScanLooksAtFixedVolumesOnly)
{
    // The same NTFS volume with a recycle bin on a fixed and on a removable disk.
    const std::string fixed = kImages + "/ntfs_files.img";
    const std::string removable = kImages + "/ntfs_files_dirty.img";
    const std::string start = std::to_string(offset_of("ntfs_files.img", 1));
    UseTable("[disks]\n0 = " + fixed + "\n1 = " + removable + "\n[disk1]\nremovable = 1\n[volumes]\n0 = " + fixed +
             "\n1 = " + removable + "\n[volume0]\nmount = /mnt/c\ndisk = 0\noffset = " + start +
             "\n[volume1]\nmount = /mnt/e\nremovable = 1\ndisk = 1\noffset = " + start + "\n");

    KVDeviceList::RefreshFixedPartitions();
    ASSERT_EQ(g_PartitionList.size(), 1u);
    EXPECT_EQ(g_PartitionList.front()->GetDisk()->GetDeviceName(), fixed);
    EXPECT_EQ(g_PartitionList.front()->GetOffset(), offset_of("ntfs_files.img", 1));
    EXPECT_EQ(g_DiskList.size(), 2u);

    // The scan thread asks the device list when it starts, not the device page.
    RunRecycleBinScan();
    ASSERT_EQ(g_PartitionList.size(), 1u);
    EXPECT_EQ(g_PartitionList.front()->GetDisk()->GetDeviceName(), fixed);
    ASSERT_EQ(g_AppStatus.dirTreeList.size(), 1u);
    EXPECT_FALSE(g_AppStatus.dirTreeList.front()->IsEmpty());
}

TEST_F(DeviceList, DiskImagesAloneListTheirPartitions)
{
    // No volume at all: every partition of each image is named in the image,
    // a file system on a whole image by the image itself; containers of
    // logical partitions get no row.
    const std::string mbr = kImages + "/mbr.img", gpt = kImages + "/gpt.img", fat32 = kImages + "/fat32.img";
    UseTable("[disks]\n0 = " + mbr + "\n1 = " + gpt + "\n2 = " + fat32 + "\n[disk1]\nremovable = 1\n");
    // In the order the table lists the disks.
    auto part = [](const std::string& root) { return Row{1, root, root}; };
    std::vector<Row> gptParts, all;
    for (int n : {1, 2, 5, 6, 7})
        all.push_back(part(mbr + "#" + std::to_string(n)));
    for (int n : {1, 2, 3, 4})
        gptParts.push_back(part(gpt + "#" + std::to_string(n)));
    all.insert(all.end(), gptParts.begin(), gptParts.end());
    all.push_back(part(fat32));
    const std::vector<Row> disks = {{0, mbr, ""}, {0, gpt, ""}, {0, fat32, ""}};
    std::vector<Row> deep = all;
    deep.insert(deep.end(), disks.begin(), disks.end());
    struct Case {
        int type;
        std::vector<Row> expected;
    };
    const Case cases[] = {
        {KVAppStatus::Undelete, all},
        {KVAppStatus::Unformat, all},
        {KVAppStatus::RecbinRecovery, all},
        {KVAppStatus::USBRecovery, gptParts},  // gpt.img alone is removable
        {KVAppStatus::PartRecovery, disks},
        {KVAppStatus::DeepRecovery, deep},
    };
    KVDeviceList list;
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.type);
        g_AppStatus.SetRecoveryType(cs.type);
        const QList<KVDeviceEntry*> entries = list.Refresh();
        ASSERT_EQ(rows(entries), cs.expected);
        // Each row holds the partition its name says.
        for (const KVDeviceEntry* e : entries) {
            if (!e->partition)
                continue;
            const std::string root = e->drivePath.toStdString();
            const size_t hash = root.rfind('#');
            const std::string image = root.substr(0, hash).substr(kImages.size() + 1);
            const int order = hash == std::string::npos ? 0 : std::stoi(root.substr(hash + 1));
            EXPECT_EQ(e->partition->GetDisk()->GetDeviceName(), kImages + "/" + image) << root;
            EXPECT_EQ(e->partition->GetOffset(), offset_of(image, order)) << root;
        }
    }

    // The volume queries know these names too.
    struct Query {
        std::string root;
        uint32_t serial;
        int disk;
        uint64_t start;
        bool fixed;
    };
    const Query queries[] = {
        {mbr + "#1", 0x4b560101u, 0, offset_of("mbr.img", 1), true},
        {mbr + "#5", 0x4b560105u, 0, offset_of("mbr.img", 5), true},
        {gpt + "#2", 0x4b560202u, 1, offset_of("gpt.img", 2), false},
        {fat32, 0x4b560301u, 2, 0, true},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(q.root);
        const QString root = QString::fromStdString(q.root);
        EXPECT_TRUE(KVDeviceList::IsDriveAvailable(root));
        EXPECT_EQ(KVDeviceList::GetVolumeSerial(root), q.serial);
        int number = -1;
        uint64_t start = 1;
        EXPECT_EQ(KVDeviceList::GetVolumeExtent(root, number, start), 1);
        EXPECT_EQ(number, q.disk);
        EXPECT_EQ(start, q.start);
        EXPECT_EQ(KVDeviceList::IsFixedDrive(root), q.fixed);
    }
    // An extended container, a number the table lacks.
    for (const std::string& none : {mbr + "#3", mbr + "#8", gpt + "#5"}) {
        int number = -1;
        uint64_t start = 0;
        EXPECT_EQ(KVDeviceList::GetVolumeExtent(QString::fromStdString(none), number, start), -1) << none;
    }

    // The device page shows them rather than "没有检测到设备！".
    g_AppStatus.SetRecoveryType(KVAppStatus::Unformat);
    BoxAnswerer answerer({QMessageBox::Ok});
    KVSelectDevicePage page;
    ASSERT_EQ(page.initializePage(), 0);
    EXPECT_EQ(answerer.asked(), 0);
    ASSERT_EQ(page.deviceTable->rowCount(), static_cast<int>(all.size()));
    for (int r = 0; r < page.deviceTable->rowCount(); ++r)
        EXPECT_EQ(page.deviceTable->item(r, 1)->text().toStdString(), all[r].drive);
}

TEST_F(DeviceList, AVolumeOnAListedDiskIsOnlyThatDisksPartition)
{
    // The NTFS volume (with a recycle bin) of a fixed disk image, also listed
    // as a volume image of its own that lies on the disk.
    const std::string disk = kImages + "/ntfs_files.img";
    const uint64_t start = offset_of("ntfs_files.img", 1);
    const fs::path volume = dir_ / "ntfs_files_1.img";
    ASSERT_EQ(system(("dd if='" + disk + "' of='" + volume.string() + "' iflag=skip_bytes,count_bytes skip=" +
                      std::to_string(start) + " count=" + std::to_string(size_of("ntfs_files.img", 1)) +
                      " status=none")
                         .c_str()),
              0);
    UseTable("[disks]\n0 = " + disk + "\n[volumes]\n0 = " + volume.string() +
             "\n[volume0]\nmount = /mnt/c\ndisk = 0\noffset = " + std::to_string(start) + "\n");

    const Row c{1, "/mnt/c", "/mnt/c"};
    struct Case {
        int type;
        std::vector<Row> expected;
    };
    const Case cases[] = {
        {KVAppStatus::Undelete, {c}},
        {KVAppStatus::PartRecovery, {{0, disk, ""}}},
        {KVAppStatus::DeepRecovery, {c, {0, disk, ""}}},
    };
    KVDeviceList list;
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.type);
        g_AppStatus.SetRecoveryType(cs.type);
        EXPECT_EQ(rows(list.Refresh()), cs.expected);
    }
    EXPECT_EQ(g_DiskList.size(), 1u);

    // The recycle-bin scan reads the volume once.
    RunRecycleBinScan();
    ASSERT_EQ(g_PartitionList.size(), 1u);
    EXPECT_EQ(g_PartitionList.front()->GetDisk()->GetDeviceName(), disk);
    EXPECT_EQ(g_PartitionList.front()->GetOffset(), start);
    ASSERT_EQ(g_AppStatus.dirTreeList.size(), 1u);
    EXPECT_FALSE(g_AppStatus.dirTreeList.front()->IsEmpty());
}

TEST_F(DeviceList, UnmountedPartitionsOfAWholeDiskShowTheirDevicePath)
{
    unsetenv(plat::kDeviceTableEnv);
    LoopOptions withPartitions;
    withPartitions.partitions = true;
    const std::string dev = attach_loop(kImages + "/mbr.img", withPartitions);
    if (dev.empty())
        GTEST_SKIP() << "no loop devices with partitions here";
    g_AppStatus.SetRecoveryType(KVAppStatus::Undelete);
    std::map<uint64_t, std::string> roots;
    {
        KVDeviceList list;
        for (const KVDeviceEntry* e : list.Refresh())
            if (e->partition && e->partition->GetDisk()->GetDeviceName() == dev)
                roots[e->partition->GetOffset()] = e->drivePath.toStdString();
        KVDeviceList::RefreshFixedPartitions();
    }
    size_t fixed = 0;
    for (const auto& p : g_PartitionList)
        fixed += p->GetDisk()->GetDeviceName() == dev;
    g_PartitionList.clear();
    g_DiskList.clear();
    EXPECT_TRUE(detach_loop(dev));

    EXPECT_EQ(roots[offset_of("mbr.img", 1)], dev + "p1");
    EXPECT_EQ(roots[offset_of("mbr.img", 2)], dev + "p2");
    EXPECT_EQ(roots[offset_of("mbr.img", 5)], dev + "p5");
    EXPECT_EQ(roots[offset_of("mbr.img", 6)], dev + "p6");
    // A loop device is no removable disk: its partitions count as fixed.
    EXPECT_EQ(fixed, roots.size());
}
