// The partition lists of a disk: each partition of the table, or each lost
// partition found, becomes an object of the class its file system needs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "arch.h"
#include "disk_cache.h"
#include "fixture_layout.h"
#include "kvdisk.h"
#include "kvfatpartition.h"
#include "kvntfspartition.h"
#include "kvpartition.h"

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
    };
    for (const Case& c : cases) {
        partition_record* p = part_record_new(c.arch);
        p->part_type = c.part_type;
        p->upart_type = c.upart_type;
        p->status = STATUS_PRIMARY;
        EXPECT_EQ(kind(WrapPartition(p, nullptr)), std::string(c.kind) + "@0M")
            << c.arch->name << " " << c.part_type << " " << c.upart_type;
    }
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
