// Partition tables of real images made by sfdisk, sgdisk and the mkfs tools,
// checked against an independent reader of the same bytes (The Sleuth Kit's
// mmls and fsstat).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "arch.h"
#include "disk_cache.h"
#include "platform/device.h"
#include "command.h"
#include "fixture_layout.h"

namespace {

const std::string kImages = KV_IMAGE_DIR;
constexpr uint64_t kMiB = 1024 * 1024;

struct Found {
    uint32_t order;
    uint64_t offset;
    uint64_t size;
    uint32_t status;
    std::string fs;
    std::string label;
    std::string info;
};

// Reads an image as the engine reads a listed disk: through the read cache,
// with the table kind detected.
std::vector<Found> read_image(const std::string& name, const arch_record** arch)
{
    std::vector<Found> out;
    disk_record* raw = file_test_availability_win32((kImages + "/" + name).c_str(), 0, &arch_none,
                                                    DISK_MODE_READAHEAD_32K);
    if (raw == nullptr)
        return out;
    disk_record* disk = disk_cache_wrap(raw, DISK_MODE_READAHEAD_32K);
    partition_list_node* list = read_partition_table_auto(disk);
    for (partition_list_node* n = list; n; n = n->next) {
        const char* fs = upart_type_name(n->part->upart_type);
        out.push_back({n->part->order, n->part->part_offset, n->part->part_size, n->part->status, fs ? fs : "",
                       n->part->fsname, n->part->info});
    }
    *arch = disk->arch;
    part_list_free_all(list);
    disk_record_free(disk);
    return out;
}

// fsstat's "File System Type" and volume label at a byte offset.
std::pair<std::string, std::string> fsstat(const std::string& name, uint64_t offset)
{
    std::istringstream in(command_output("fsstat -o " + std::to_string(offset / 512) + " '" + kImages + "/" + name +
                              "' 2>/dev/null"));
    std::string type, label, line;
    auto value = [](const std::string& l) {
        std::string v = l.substr(l.find(':') + 2);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\n'))
            v.pop_back();
        return v;
    };
    while (std::getline(in, line)) {
        if (line.rfind("File System Type: ", 0) == 0)
            type = value(line);
        else if (line.rfind("Volume Label (Boot Sector): ", 0) == 0 || line.rfind("Volume Name: ", 0) == 0)
            label = value(line);
    }
    return {type, label};
}

bool is_container(const Found& f)
{
    return f.status == STATUS_EXT || f.status == STATUS_EXT_IN_EXT;
}

}  // namespace

TEST(PartitionImages, TablesAgreeWithMmlsAndFsstat)
{
    struct Case {
        const char* image;
        const arch_record* arch;
        size_t partitions;  // primaries and logicals
    };
    const Case cases[] = {
        {"mbr.img", &arch_intel, 5},
        {"gpt.img", &arch_gpt, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const arch_record* arch = nullptr;
        std::vector<Found> found = read_image(c.image, &arch);
        EXPECT_EQ(arch, c.arch);
        std::set<std::pair<uint64_t, uint64_t>> ours;
        for (const Found& f : found)
            if (!is_container(f))
                ours.insert({f.offset, f.size});
        EXPECT_EQ(ours.size(), c.partitions);
        EXPECT_EQ(ours, mmls_partitions(kImages + "/" + c.image));

        for (const Found& f : found) {
            if (is_container(f) || f.fs.empty() || f.fs == "Unknown")
                continue;
            SCOPED_TRACE(f.offset);
            auto [type, label] = fsstat(c.image, f.offset);
            EXPECT_EQ(f.fs, type);
            if (!label.empty()) {
                EXPECT_EQ(f.label, label);
            }
        }
    }
}

TEST(PartitionImages, MbrDetails)
{
    const arch_record* arch = nullptr;
    std::vector<Found> f = read_image("mbr.img", &arch);
    struct Want {
        uint32_t order;
        uint32_t status;
        const char* fs;
        const char* label;
    };
    // Primaries 1 and 2, the extended partition, then logicals 5 to 7 with
    // the links of the chain between them.
    const Want want[] = {
        {1, STATUS_PRIMARY_BOOT, "FAT16", "MBRFAT16"}, {2, STATUS_PRIMARY, "NTFS", "MBRNTFS"},
        {3, STATUS_EXT, "Unknown", ""},                {5, STATUS_LOGICAL, "FAT32", "MBRFAT32"},
        {6, STATUS_EXT_IN_EXT, "Unknown", ""},         {6, STATUS_LOGICAL, "exFAT", ""},
        {7, STATUS_EXT_IN_EXT, "Unknown", ""},         {7, STATUS_LOGICAL, "Unknown", ""},
    };
    ASSERT_EQ(f.size(), std::size(want));
    for (size_t i = 0; i < f.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f[i].order, want[i].order);
        EXPECT_EQ(f[i].status, want[i].status);
        EXPECT_EQ(f[i].fs, want[i].fs);
        EXPECT_EQ(f[i].label, want[i].label);
    }
}

TEST(PartitionImages, WholeDiskVolumes)
{
    struct Case {
        const char* image;
        uint64_t size;
        const char* fs;
        const char* label;
        const char* info;
    };
    const Case cases[] = {
        {"fat32.img", 41943040, "FAT32", "WHOLEFAT32", "FAT32"},
        {"ntfs.img", 16777216, "NTFS", "WHOLENTFS", "NTFS"},
        {"ntfs_nosector0.img", 16777216, "NTFS", "WHOLENTFS", "NTFS found using backup sector!"},
        {"exfat_nosector0.img", 8388608, "exFAT", "", "exFAT found using backup sector!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const arch_record* arch = nullptr;
        std::vector<Found> f = read_image(c.image, &arch);
        EXPECT_EQ(arch, &arch_none);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].offset, 0u);
        EXPECT_EQ(f[0].size, c.size);
        EXPECT_EQ(f[0].order, 255u);
        EXPECT_EQ(f[0].status, STATUS_PRIMARY);
        EXPECT_EQ(f[0].fs, c.fs);
        EXPECT_EQ(f[0].label, c.label);
        EXPECT_EQ(f[0].info, c.info);
        // mmls sees no table on a whole-disk volume.
        EXPECT_TRUE(mmls_partitions(kImages + "/" + c.image).empty());
    }
}

TEST(PartitionImages, KvprobePartitions)
{
    const std::string table = "[disks]\n0 = " + kImages + "/gpt.img\n1 = " + kImages + "/ntfs_nosector0.img\n";
    std::string out = kvprobe_with_table(table, "partitions 0");
    EXPECT_EQ(out,
              "1\t1048576\t8388608\tprimary\tUnknown\t\t\n"
              "2\t9437184\t41943040\tprimary\tFAT32\tGPTFAT32\tFAT32\n"
              "3\t51380224\t8388608\tprimary\texFAT\t\texFAT\n"
              "4\t59768832\t16777216\tprimary\tNTFS\tGPTNTFS\tNTFS\n");
    out = kvprobe_with_table(table, "partitions 1");
    EXPECT_EQ(out, "255\t0\t16777216\tprimary\tNTFS\tWHOLENTFS\tNTFS found using backup sector!\n");
    std::string err;
    EXPECT_EQ(kvprobe_with_table(table, "partitions 7", nullptr, &err), "");
    EXPECT_NE(err.find("no device"), std::string::npos);
}

// Whole-disk volumes whose first sector is gone come back from their backup
// boot sector, wherever the disk's sector size puts it (a FAT32 backup is
// sector 6: byte 3072 on 512-byte sectors, 24576 on 4096-byte ones).
TEST(PartitionImages, KvprobePartitionsOfWholeDisksWithoutTheirFirstSector)
{
    struct Case {
        const char* image;
        uint32_t sectorSize;
        const char* want;
    };
    const Case cases[] = {
        {"fat32_nosector0.img", 512, "255\t0\t41943040\tprimary\tFAT32\tWHOLEFAT32\tFAT found using backup sector!\n"},
        {"fat32_4k_lost.img", 4096, "255\t0\t285212672\tprimary\tFAT32\tLOST4KFAT\tFAT found using backup sector!\n"},
        {"ntfs_nosector0.img", 512, "255\t0\t16777216\tprimary\tNTFS\tWHOLENTFS\tNTFS found using backup sector!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string table = "[disks]\n0 = " + kImages + "/" + c.image + "\n[disk0]\nsector_size = " +
                                  std::to_string(c.sectorSize) + "\n";
        EXPECT_EQ(kvprobe_with_table(table, "partitions 0"), c.want);
    }
}

// The sector size `kvprobe devices` shows for device 0 of `table`.
uint32_t listed_sector_size(const std::string& table)
{
    std::istringstream fields(kvprobe_with_table(table, "devices"));
    std::string field;
    for (int i = 0; i < 4 && std::getline(fields, field, '\t'); ++i) {
    }
    return field.empty() ? 0 : static_cast<uint32_t>(std::stoul(field));
}

// (offset, size) of every row of `kvprobe partitions`.
std::set<std::pair<uint64_t, uint64_t>> listed_extents(const std::string& listing)
{
    std::set<std::pair<uint64_t, uint64_t>> out;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string order, offset, size;
        std::getline(fields, order, '\t');
        std::getline(fields, offset, '\t');
        std::getline(fields, size, '\t');
        out.insert({std::stoull(offset), std::stoull(size)});
    }
    return out;
}

// Images made with sectors of 1024 or 4096 bytes, listed with no sector size
// in the device table: the place of the GPT header or the boot sector's bytes
// per sector gives it, and the partitions lie where mmls reads them. A sector
// size the table sets wins; an image that shows none keeps 512.
TEST(PartitionImages, SectorSizeShownByTheImage)
{
    struct Case {
        const char* image;
        uint32_t tableSays;  // 0: no sector_size in the table
        uint32_t sectorSize;
        const char* partitions;  // kvprobe partitions 0; null: not compared
        bool likeMmls;           // the same extents as mmls lists
    };
    const Case cases[] = {
        {"gpt_4k.img", 0, 4096,
         "1\t1048576\t8388608\tprimary\tFAT12\tGPT4KFAT\tFAT12\n"
         "2\t16777216\t33554432\tprimary\tUnknown\t\t\n",
         true},
        {"gpt_4k.img", 512, 512, nullptr, false},
        {"gpt.img", 0, 512, nullptr, true},
        {"mbr.img", 0, 512, nullptr, false},
        {"fat_1k.img", 0, 1024, "255\t0\t16777216\tprimary\tFAT16\tSECTOR1K\tFAT16\n", false},
        {"fat_1k.img", 4096, 4096, "255\t0\t16777216\tprimary\tUnknown\t\t\n", false},
        {"fat32.img", 0, 512, nullptr, false},
        {"ntfs_4k.img", 0, 4096, "255\t0\t33554432\tprimary\tNTFS\tBIGSECTOR\tNTFS\n", false},
        {"exfat_nosector0.img", 0, 512, nullptr, false},
        // Its first sector is zeroed: nothing shows its 4096-byte sectors.
        {"fat32_4k_lost.img", 0, 512, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " " + std::to_string(c.tableSays));
        std::string table = "[disks]\n0 = " + kImages + "/" + c.image + "\n";
        if (c.tableSays != 0)
            table += "[disk0]\nsector_size = " + std::to_string(c.tableSays) + "\n";
        EXPECT_EQ(listed_sector_size(table), c.sectorSize);
        const std::string listing = kvprobe_with_table(table, "partitions 0");
        if (c.partitions != nullptr) {
            EXPECT_EQ(listing, c.partitions);
        }
        if (c.likeMmls) {
            const auto mmls = mmls_partitions(kImages + "/" + c.image);
            ASSERT_FALSE(mmls.empty());
            EXPECT_EQ(listed_extents(listing), mmls);
        }
    }
}

// A FAT volume of 1024-byte sectors is read with no sector size in the table:
// its deleted file comes back as The Sleuth Kit reads it.
TEST(PartitionImages, UndeleteOnAVolumeOf1024ByteSectors)
{
    const std::string image = kImages + "/fat_1k.img";
    std::vector<FlsEntry> deleted;
    for (const FlsEntry& e : fls_entries(image, "-r"))
        if (e.deleted && !e.virtual_entry())
            deleted.push_back(e);
    ASSERT_EQ(deleted.size(), 1u);
    ASSERT_EQ(deleted[0].name, "_one.txt");
    const std::string want = command_output("icat '" + image + "' " + deleted[0].address);
    ASSERT_EQ(want.size(), 8893u);

    const std::string out = testing::TempDir() + "kv_fat1k_" + std::to_string(getpid());
    int status = -1;
    const std::string listing = kvprobe_on_image(image, "-q scan undelete 0 0 --copy '" + out + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(listing.find("one.txt\t8893\t"), std::string::npos) << listing;
    std::ifstream copied(out + "/RecoveredData/FAT/丢失的文件/one.txt", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, want);
    std::system(("rm -rf '" + out + "'").c_str());
}

// Partitions against the disk's end, in copies of mbr_cut_copy.img and
// gpt_4k.img cut short as a copy broken off leaves them, and in
// mbr_past_end.img, a 2 MiB image whose table was written for a 1000 GB disk. A partition that
// starts past the end is left out and one that ends past it is cut there,
// each named on stderr; a table none of whose partitions starts on the disk
// is no table of it (mmls lists nothing there either), and the disk reads as
// one without a table.
TEST(PartitionImages, PartitionsPastTheDisksEnd)
{
    const std::string fat = "1\t1048576\t16777216\tprimary\tFAT16\tCOPYFAT\tFAT16\n";
    struct Case {
        const char* image;
        uint64_t cutTo;  // 0: as built
        const char* arch;
        std::string partitions;
        std::vector<std::string> notes;  // each on stderr
    };
    const Case cases[] = {
        {"mbr_cut_copy.img", 0, "Intel",
         fat + "2\t20971520\t41943040\tprimary\tUnknown\t\t\n"
               "3\t63963136\t3145728\textended\tUnknown\t\t\n"
               "5\t65011712\t1048576\tlogical\tUnknown\t\t\n",
         {}},
        {"mbr_cut_copy.img", 32 * kMiB, "Intel", fat + "2\t20971520\t12582912\tprimary\tUnknown\t\t\n",
         {"MBR partition 2 ends at byte 62914560, past the disk's end (33554432 bytes): cut there",
          "MBR partition 3 starts at byte 63963136, past the disk's end (33554432 bytes): not listed"}},
        {"mbr_cut_copy.img", 12 * kMiB, "Intel", "1\t1048576\t11534336\tprimary\tFAT16\tCOPYFAT\tFAT16\n",
         {"MBR partition 1 ends at byte 17825792, past the disk's end (12582912 bytes): cut there",
          "MBR partition 2 starts at byte 20971520, past the disk's end (12582912 bytes): not listed"}},
        {"mbr_cut_copy.img", 1 * kMiB, "None", "255\t0\t1048576\tprimary\tUnknown\t\t\n",
         {"MBR partition 1 starts at byte 1048576, past the disk's end (1048576 bytes): not listed",
          "sector 0 is no partition table of this disk: none of its 3 partitions starts before the disk's end"}},
        {"gpt_4k.img", 20 * kMiB, "EFI GPT",
         "1\t1048576\t8388608\tprimary\tFAT12\tGPT4KFAT\tFAT12\n2\t16777216\t4194304\tprimary\tUnknown\t\t\n",
         {"GPT partition 2 ends at byte 50331648, past the disk's end (20971520 bytes): cut there"}},
        {"gpt_4k.img", 10 * kMiB, "EFI GPT", "1\t1048576\t8388608\tprimary\tFAT12\tGPT4KFAT\tFAT12\n",
         {"GPT partition 2 starts at byte 16777216, past the disk's end (10485760 bytes): not listed"}},
        {"mbr_past_end.img", 0, "None", "255\t0\t2097152\tprimary\tUnknown\t\t\n",
         {"MBR partition 1 starts at byte 983000154112, past the disk's end (2097152 bytes): not listed",
          "MBR partition 2 starts at byte 991000788992, past the disk's end (2097152 bytes): not listed",
          "sector 0 is no partition table of this disk: none of its 2 partitions starts before the disk's end"}},
    };
    const std::string copy = testing::TempDir() + "kv_cut_" + std::to_string(getpid()) + ".img";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " " + std::to_string(c.cutTo));
        std::string image = kImages + "/" + c.image;
        if (c.cutTo != 0) {
            ASSERT_EQ(std::system(("cp --sparse=always '" + image + "' '" + copy + "' && truncate -s " +
                                   std::to_string(c.cutTo) + " '" + copy + "'")
                                      .c_str()),
                      0);
            image = copy;
        }
        std::string err;
        EXPECT_EQ(kvprobe_on_image(image, "partitions 0", nullptr, &err), c.partitions);
        EXPECT_NE(err.find(std::string("partition table: ") + c.arch + "\n"), std::string::npos) << err;
        for (const std::string& note : c.notes) {
            EXPECT_NE(err.find("kvprobe: " + note + "\n"), std::string::npos) << err;
        }
        if (c.notes.empty()) {
            EXPECT_EQ(err.find("past the disk's end"), std::string::npos) << err;
            // Every partition as mmls reads it (the extended one is its meta row).
            auto mmls = mmls_partitions(image);
            mmls.insert({63963136, 3145728});
            EXPECT_EQ(listed_extents(c.partitions), mmls);
        }
    }
    EXPECT_TRUE(mmls_partitions(kImages + "/mbr_past_end.img").empty());
    remove(copy.c_str());
}

// A GPT whose primary header is zeroed reads from its backup exactly as the
// intact disk does (and as mmls reads the backup); an empty GPT lists nothing.
TEST(PartitionImages, KvprobePartitionsOfDamagedAndEmptyGpt)
{
    const std::string table = "[disks]\n0 = " + kImages + "/gpt.img\n1 = " + kImages + "/gpt_noprimary.img\n2 = " +
                              kImages + "/gpt_empty.img\n";
    // Standard output; `err` gets standard error.
    auto probe = [&](int index, std::string* err = nullptr) {
        return kvprobe_with_table(table, "partitions " + std::to_string(index), nullptr, err);
    };
    const std::string intact = probe(0);
    ASSERT_NE(intact, "");
    std::string err;
    EXPECT_EQ(probe(1, &err), intact);
    EXPECT_NE(err.find("partition table: EFI GPT"), std::string::npos);

    // The same places as mmls reads from the backup.
    const std::set<std::pair<uint64_t, uint64_t>> mmls = mmls_partitions(kImages + "/gpt_noprimary.img", "gpt");
    ASSERT_EQ(mmls.size(), 4u);
    std::set<std::pair<uint64_t, uint64_t>> ours;
    std::istringstream lines(probe(1));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string order, offset, size;
        std::getline(fields, order, '\t');
        std::getline(fields, offset, '\t');
        std::getline(fields, size, '\t');
        ours.insert({std::stoull(offset), std::stoull(size)});
    }
    EXPECT_EQ(ours, mmls);

    EXPECT_EQ(probe(2, &err), "");
    EXPECT_NE(err.find("partition table: EFI GPT"), std::string::npos);
}

// Disks partitioned anew over what an earlier layout left behind: the old
// GPT's backup at the disk's end, or the backup boot sector of a file system
// that filled the whole disk. The MBR in sector 0 is the live table, as mmls
// and layout.tsv read it; the leftovers make no table and no volume.
TEST(PartitionImages, LeftoversOfAnEarlierLayoutGiveWayToTheMbr)
{
    for (const char* image :
         {"stale_gpt_backup.img", "stale_whole_fat32.img", "stale_whole_ntfs.img", "stale_whole_exfat.img"}) {
        SCOPED_TRACE(image);
        const arch_record* arch = nullptr;
        const std::vector<Found> found = read_image(image, &arch);
        EXPECT_EQ(arch, &arch_intel);
        std::set<std::pair<uint64_t, uint64_t>> ours;
        for (const Found& f : found)
            ours.insert({f.offset, f.size});
        EXPECT_EQ(ours, mmls_partitions(kImages + "/" + image));

        size_t rows = 0;
        for (const layout_row& r : fixture_layout(kImages)) {
            if (r.image != image)
                continue;
            ++rows;
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].order, static_cast<uint32_t>(r.order));
            EXPECT_EQ(found[0].offset, r.offset);
            EXPECT_EQ(found[0].size, r.size);
            EXPECT_EQ(found[0].fs, "FAT12");
            EXPECT_EQ(found[0].label, r.label);
        }
        EXPECT_EQ(rows, 1u);
    }
}

TEST(PartitionImages, KvprobeSearchFindsTheLostPartitions)
{
    // A copy of mbr.img whose partition table is gone.
    std::string dir = testing::TempDir();
    std::string img = dir + "kv_lost_" + std::to_string(getpid()) + ".img";
    ASSERT_EQ(system(("cp --sparse=always '" + kImages + "/mbr.img' '" + img + "' && dd if=/dev/zero of='" + img +
                      "' bs=512 count=1 conv=notrunc status=none")
                         .c_str()),
              0);
    std::string out = kvprobe_on_image(img, "search 0");
    EXPECT_EQ(out,
              "255\t1048576\t16777216\tdeleted\tFAT16\tMBRFAT16\tFAT16\n"
              "255\t17825792\t16777216\tdeleted\tNTFS\tMBRNTFS\tNTFS\n"
              "255\t35651584\t41943040\tdeleted\tFAT32\tMBRFAT32\tFAT32\n");
    remove(img.c_str());
}
