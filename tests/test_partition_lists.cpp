// The partition lists of a disk: each partition of the table, or each lost
// partition found, becomes an object of the class its file system needs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "arch.h"
#include "disk_cache.h"
#include "fixture_layout.h"
#include "kvdisk.h"
#include "kvfatpartition.h"
#include "kvntfspartition.h"
#include "kvpartition.h"
#include "kvtaskstatus.h"

namespace {

const std::string kImages = KV_IMAGE_DIR;

boost::shared_ptr<KVDisk> open_image(const std::string& path)
{
    disk_record* record = open_engine_record(path);
    return record ? boost::shared_ptr<KVDisk>(new KVDisk(record)) : boost::shared_ptr<KVDisk>();
}

// "NTFS", "FAT", "EXFAT" or "plain", then ":" and the type name and offset.
std::string kind(const boost::shared_ptr<KVPartition>& p)
{
    const char* k = dynamic_cast<KVNTFSPartition*>(p.get())     ? "NTFS"
                    : dynamic_cast<KVFATPartition*>(p.get())    ? "FAT"
                    : dynamic_cast<KVExFATPartition*>(p.get())  ? "EXFAT"
                                                                : "plain";
    return std::string(k) + "@" + std::to_string(p->GetOffset() >> 20) + "M" + (p->IsDeleted() ? "/deleted" : "");
}

std::vector<std::string> kinds(const KVPartitionList& list)
{
    std::vector<std::string> v;
    for (const auto& p : list)
        v.push_back(kind(p));
    return v;
}

}  // namespace

TEST(PartitionLists, TablePartitionsGetTheirFileSystemClass)
{
    auto mbr = open_image(kImages + "/mbr.img");
    ASSERT_TRUE(mbr);
    // FAT16, NTFS, the extended partition, FAT32, the chain's links, exFAT in
    // a type-0x07 partition, the empty Linux partition.
    EXPECT_EQ(kinds(mbr->GetPartitions()),
              (std::vector<std::string>{"FAT@1M", "NTFS@17M", "plain@33M", "FAT@34M", "plain@74M", "EXFAT@75M",
                                        "plain@83M", "plain@84M"}));
    auto gpt = open_image(kImages + "/gpt.img");
    ASSERT_TRUE(gpt);
    // The EFI system partition is not examined: a plain partition.
    EXPECT_EQ(kinds(gpt->GetPartitions()),
              (std::vector<std::string>{"plain@1M", "FAT@9M", "EXFAT@49M", "NTFS@57M"}));
    auto whole = open_image(kImages + "/ntfs.img");
    ASSERT_TRUE(whole);
    EXPECT_EQ(kinds(whole->GetPartitions()), std::vector<std::string>{"NTFS@0M"});
}

TEST(PartitionLists, WrappingRule)
{
    struct Case {
        const arch_record* arch;
        uint32_t part_type;
        uint32_t upart_type;
        const char* kind;
    };
    const Case cases[] = {
        {&arch_intel, 0x07, UP_EXFAT, "EXFAT"}, {&arch_intel, 0x07, UP_UNK, "NTFS"},
        {&arch_intel, 0x17, UP_UNK, "NTFS"},    {&arch_gpt, 0, UP_NTFS, "NTFS"},
        {&arch_gpt, 0, UP_UNK, "plain"},        {&arch_none, 0, UP_NTFS, "NTFS"},
        {&arch_intel, 0x0c, UP_FAT32, "FAT"},   {&arch_intel, 0x01, UP_FAT12, "FAT"},
        {&arch_intel, 0x83, UP_UNK, "plain"},
        // Type 0x07 says NTFS only while no recogniser named another file
        // system: Linux tools leave it on FAT volumes.
        {&arch_intel, 0x07, UP_FAT32, "FAT"},   {&arch_intel, 0x07, UP_FAT16, "FAT"},
        {&arch_intel, 0x17, UP_FAT12, "FAT"},   {&arch_intel, 0x07, UP_NTFS, "NTFS"},
        {&arch_intel, 0x07, UP_EXT4, "plain"},
    };
    for (const Case& c : cases) {
        partition_record* p = part_record_new(c.arch);
        p->part_type = c.part_type;
        p->upart_type = c.upart_type;
        p->status = STATUS_PRIMARY;
        SCOPED_TRACE(std::string(c.arch->name) + " " + std::to_string(c.part_type) + " " +
                     std::to_string(c.upart_type));
        auto wrapped = WrapPartition(p, nullptr);
        EXPECT_EQ(kind(wrapped), std::string(c.kind) + "@0M");
        // The predicates answer for the object's class.
        EXPECT_EQ(wrapped->IsNTFS(), std::string(c.kind) == "NTFS");
        EXPECT_EQ(wrapped->IsFAT(), std::string(c.kind) == "FAT");
        EXPECT_EQ(wrapped->IsExFAT(), std::string(c.kind) == "EXFAT");
    }
}

// A FAT16 volume in an Intel partition of type 0x07, as made on Linux.
TEST(PartitionLists, FatVolumeUnderTheNtfsTypeByte)
{
    auto disk = open_image(kImages + "/mbr_fat07.img");
    ASSERT_TRUE(disk);
    KVPartitionList parts = disk->GetPartitions();
    ASSERT_EQ(kinds(parts), std::vector<std::string>{"FAT@1M"});
    const auto& p = parts.front();
    EXPECT_EQ(p->GetPartRecord()->part_type, 0x07u);
    EXPECT_EQ(p->GetTypeName(), "FAT16");
    EXPECT_FALSE(p->IsNTFS());
    EXPECT_EQ(p->Init(), 0);
    EXPECT_EQ(p->GetClusterSize(), 2048u);
}

TEST(PartitionLists, LostPartitionsAreFoundAndWrapped)
{
    // A copy of mbr.img whose partition table is gone.
    std::string img = testing::TempDir() + "kv_lists_" + std::to_string(getpid()) + ".img";
    ASSERT_EQ(system(("cp --sparse=always '" + kImages + "/mbr.img' '" + img + "' && dd if=/dev/zero of='" + img +
                      "' bs=512 count=1 conv=notrunc status=none")
                         .c_str()),
              0);
    auto disk = open_image(img);
    ASSERT_TRUE(disk);
    EXPECT_EQ(kinds(disk->SearchPartitions()),
              (std::vector<std::string>{"FAT@1M/deleted", "NTFS@17M/deleted", "FAT@34M/deleted"}));
    remove(img.c_str());
}

TEST(PartitionLists, BlankDisk)
{
    std::string img = testing::TempDir() + "kv_blank_" + std::to_string(getpid()) + ".img";
    std::ofstream(img).close();
    std::filesystem::resize_file(img, 8 << 20);
    auto disk = open_image(img);
    ASSERT_TRUE(disk);
    // No table: one whole-disk partition with no file system.
    EXPECT_EQ(kinds(disk->GetPartitions()), std::vector<std::string>{"plain@0M"});
    EXPECT_TRUE(disk->SearchPartitions().empty());
    remove(img.c_str());
}

namespace {

// A disk whose first read at or past `gate_at` once the search walks (the
// table reading before it looks for a backup GPT at the disk's end) waits
// until a stop is requested, so that the request lands while the search is
// at a known place.
int (*g_ungated_pread)(disk_record*, void*, uint32_t, uint64_t) = nullptr;
uint64_t g_gate_at = 0;
std::atomic<bool> g_at_gate{false};

int gated_pread(disk_record* d, void* buffer, uint32_t count, uint64_t offset)
{
    if (offset >= g_gate_at && g_TaskStatus.IsStoppable() && !g_at_gate.exchange(true)) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!g_TaskStatus.IsStopRequested() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return g_ungated_pread(d, buffer, count, offset);
}

}  // namespace

// The wiped-MBR disk searched on one thread while another asks it to stop
// once the search has walked past the NTFS volume: the partitions found so
// far come back, the later FAT32 one does not, and the request is cleared.
TEST(PartitionLists, StopRequestFromAnotherThreadEndsTheSearch)
{
    disk_record* record = open_engine_record(kImages + "/mbr_wiped.img");
    ASSERT_NE(record, nullptr);
    g_ungated_pread = record->pread;
    g_gate_at = 33 << 20;
    g_at_gate = false;
    record->pread = gated_pread;
    auto disk = boost::shared_ptr<KVDisk>(new KVDisk(record));
    g_TaskStatus.SetStopRequested(false);
    g_TaskStatus.SetStoppable(false);  // an earlier search may have left it set

    std::atomic<bool> stoppable_seen{false};
    std::string detail_at_stop;
    std::thread gui([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!g_at_gate && std::chrono::steady_clock::now() < give_up) {
            if (g_TaskStatus.IsStoppable())
                stoppable_seen = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stoppable_seen = stoppable_seen || g_TaskStatus.IsStoppable();
        detail_at_stop = g_TaskStatus.GetDetailText();
        g_TaskStatus.SetStopRequested(true);
    });
    KVPartitionList found = disk->SearchPartitions();
    gui.join();

    EXPECT_TRUE(g_at_gate);
    EXPECT_TRUE(stoppable_seen);
    EXPECT_EQ(detail_at_stop, "搜索到一个分区. 大小为 0.015625 GB.");
    EXPECT_EQ(kinds(found), (std::vector<std::string>{"FAT@1M/deleted", "NTFS@17M/deleted"}));
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());
    EXPECT_EQ(g_TaskStatus.GetStatusText(), "正在努力搜索分区痕迹");
    EXPECT_DOUBLE_EQ(g_TaskStatus.GetProgress(), 1.0);
}
