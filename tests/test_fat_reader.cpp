// FAT partitions, directory entries and directory reading: entry parsing
// tables, small FAT16/FAT32 volumes built in memory for the edge cases and
// the damaged ones, and the FAT volumes of the fixture images.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arch.h"
#include "command.h"
#include "disk.h"
#include "disk_cache.h"
#include "endian.h"
#include "fatutils.h"
#include "kvdirentry.h"
#include "kvdirtree.h"
#include "kvdisk.h"
#include "kvfatpartition.h"
#include "kvfiledescriptor.h"
#include "kvtaskstatus.h"
#include "kvvolumes.h"
#include "fat_entries.h"
#include "fixture_layout.h"
#include "mem_disk.h"
#include "time_zone.h"

namespace {

using FilePtr = boost::shared_ptr<KVFileDescriptor>;



// Lays the entries end to end as they would lie on disk, 32 bytes apiece, and can append wholly
// zero entries, which is how a directory's end is marked. Join({a}, 1) gives 64 bytes: one entry
// and one terminator. Groups built from the result may point into it, so keep the returned vector
// in a named variable while such a group is in use.
std::vector<uint8_t> Join(const std::vector<Entry>& entries, size_t extraZeroEntries = 0)
{
    std::vector<uint8_t> out;
    for (const auto& e : entries)
        out.insert(out.end(), e.begin(), e.end());
    out.resize(out.size() + 32 * extraZeroEntries, 0);
    return out;
}

// Redirects standard output while fn runs and returns the text. GoogleTest allows one stdout
// capture at a time, so calls must not be nested. Some callers compare the text, others use the
// call to keep expected error messages out of the test log.
std::string Captured(const std::function<void()>& fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// Returns the first item with that exact name, or an empty pointer when there is none. Several
// tests dereference the result at once, so check the set of names before relying on it, and don't
// look up a name that occurs twice.
FilePtr Find(const KVFileList& list, const std::string& name)
{
    for (const auto& f : list)
        if (f->GetName() == name)
            return f;
    return {};
}

// A multiset keeps duplicates but drops the order, so comparing two of them catches an item listed
// twice as well as a missing one, without tying the test to the order in which directories are
// walked.
std::multiset<std::string> Names(const KVFileList& list)
{
    std::multiset<std::string> names;
    for (const auto& f : list)
        names.insert(f->GetName());
    return names;
}



// Builds a descriptor without any volume behind it, for code that looks at identity, kind and
// state. The one block sits at 4096 * id with a null disk, so it can be counted but has nothing to
// read from. With withBlock false the item has no data, which the duplicate and directory rules
// treat differently.
FilePtr MakeFile(int64_t id, bool folder, bool deleted, const std::string& name, bool withBlock = true)
{
    KVDataBlockList blocks;
    if (withBlock)
        blocks.push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(4096 * id, 512, nullptr)));
    return FilePtr(new KVFileDescriptor(id, 0, folder, name, folder ? 0 : 512, 0, 0, false, blocks, deleted));
}

// ---------------------------------------------------------------- memory volumes

// A small FAT16 or FAT32 volume on a memory disk, starting at kBase: 512-byte
// sectors, one FAT, everything zero but the boot sector and the reserved
// FAT entries. Tests write entries and chains, then open the partition.
class SynthFat {
public:
    // The partition starts 4096 bytes into the disk. Because this is not zero, offsets relative to
    // the partition and offsets on the disk differ, and a test that compares one with the other
    // fails instead of passing by luck.
    static constexpr uint64_t kBase = 8 * 512;

    // Works out the layout from the wanted number of data clusters, then writes a matching boot
    // sector. Example: FAT16, 4 sectors per cluster, 300 clusters and 512 root entries give 1
    // reserved sector, 2 FAT sectors, 32 root sectors and 1200 data sectors, 1235 in total. The
    // sizes must be fixed before the disk is allocated, since they decide its length.
    SynthFat(uint32_t up, uint8_t sectorsPerCluster, uint32_t clusters, uint16_t rootEntries = 512)
        : up_(up), spc_(sectorsPerCluster)
    {
        const bool fat32 = up == UP_FAT32;
        es_ = fat32 ? 4 : 2;
        reserved_ = fat32 ? 8 : 1;
        rootEntries_ = fat32 ? 0 : rootEntries;
        // Two extra entries are needed because cluster numbers start at 2 and entries 0 and 1 are
        // reserved. The sum is rounded up to whole sectors: 1000 clusters on FAT32 need 1002 * 4 =
        // 4008 bytes, so 8 sectors.
        spf_ = ((clusters + 2) * es_ + 511) / 512;
        total_ = reserved_ + spf_ + rootEntries_ * 32 / 512 + clusters * spc_;
        mem_disk_options opt;
        opt.size = kBase + uint64_t{total_} * 512;
        disk_record* record = mem_disk_new(opt);
        // A raw pointer into the memory disk's storage, through which the tests edit the volume
        // behind the reader's back. It is valid as long as that storage stays where it is, so
        // neither the disk nor its byte buffer may be replaced while the SynthFat is in use.
        bytes_ = mem_disk_state_of(record)->bytes.data();
        // Zero bytes are what the rest relies on: a FAT entry of 0 is a free cluster, a zero
        // directory entry ends a directory, and the boot sector fields not written below read as
        // 0.
        std::fill_n(bytes_, opt.size, 0);
        disk_.reset(new KVDisk(record));

        uint8_t* bs = Part(0);
        bs[0] = 0xEB;
        bs[1] = 0x3C;
        bs[2] = 0x90;
        put_le16(bs + 11, 512);
        bs[13] = spc_;
        put_le16(bs + 14, static_cast<uint16_t>(reserved_));
        bs[16] = 1;
        put_le16(bs + 17, static_cast<uint16_t>(rootEntries_));
        bs[21] = 0xF8;
        // FAT keeps the sector count in a 16-bit field at 19 or, when that is 0, in a 32-bit field
        // at 32. One of the two is filled and the other stays 0 from the clearing above. FAT32
        // uses the 32-bit field whatever the size.
        if (!fat32 && total_ < 65536)
            put_le16(bs + 19, static_cast<uint16_t>(total_));
        else
            put_le32(bs + 32, total_);
        // FAT32 keeps its FAT length in a 32-bit field at 36 and leaves the 16-bit one at 22 as 0;
        // a volume with both set is refused by Init. The root directory is a chain from cluster 2.
        // Sector 1 is named as FSInfo and sector 6 as the backup boot sector, both inside the 8
        // reserved sectors, but neither is filled in.
        if (fat32) {
            put_le32(bs + 36, spf_);
            put_le32(bs + 44, 2);
            put_le16(bs + 48, 1);
            put_le16(bs + 50, 6);
        } else {
            put_le16(bs + 22, static_cast<uint16_t>(spf_));
        }
        bs[510] = 0x55;
        bs[511] = 0xAA;
        // The two reserved entries are written first, since SetFat needs es_ and reserved_ set,
        // and the low byte of entry 0 repeats the media byte 0xF8 of the boot sector. On FAT32
        // cluster 2 is marked as an ended chain too; without that the root directory would count
        // as free space.
        SetFat(0, fat32 ? 0x0FFFFFF8 : 0xFFF8);
        SetFat(1, End());
        if (fat32)
            SetFat(2, End());  // the root directory
    }

    // Turns an offset inside the partition into a pointer. There is no bounds check, so a wrong
    // cluster or offset writes over another area of the volume or beyond the buffer.
    uint8_t* Part(uint64_t offset) { return bytes_ + kBase + offset; }
    uint32_t End() const { return es_ == 4 ? 0x0FFFFFFF : 0xFFFF; }
    uint32_t ClusterBytes() const { return 512u * spc_; }
    uint64_t DataStart() const { return 512ull * (reserved_ + spf_) + rootEntries_ * 32ull; }
    // The data sectors divided by the cluster size give the number of clusters; adding 1 gives the
    // highest number, because numbering starts at 2. With 1200 data sectors and 4 per cluster that
    // is 300 + 1 = 301.
    uint32_t LastCluster() const { return (total_ - reserved_ - spf_ - rootEntries_ * 32 / 512) / spc_ + 1; }
    uint32_t TotalSectors() const { return total_; }
    // The cluster must be 2 or more: c - 2 is unsigned and would wrap for 0 and 1. DiskOffsetOf
    // below does the same sum but returns a position on the disk, which is what data blocks carry,
    // while DataStart is counted from the partition.
    uint8_t* Cluster(uint32_t c) { return Part(DataStart() + uint64_t{c - 2} * ClusterBytes()); }
    uint64_t DiskOffsetOf(uint32_t c) const { return kBase + DataStart() + uint64_t{c - 2} * ClusterBytes(); }
    // FAT16 has its root in a fixed area between the FAT and cluster 2; FAT32 keeps it in an
    // ordinary cluster. Tests that fill the root through this function work for both.
    uint8_t* Root() { return up_ == UP_FAT32 ? Cluster(2) : Part(512ull * (reserved_ + spf_)); }

    // Writes one entry of the single FAT, 2 or 4 bytes wide. On FAT16 the value is cut to its low
    // 16 bits. Tests set their entries before they call Init, which reads the table for the
    // free-cluster map.
    void SetFat(uint32_t cluster, uint32_t value)
    {
        uint8_t* p = Part(512ull * reserved_ + uint64_t{cluster} * es_);
        if (es_ == 2)
            put_le16(p, static_cast<uint16_t>(value));
        else
            put_le32(p, value);
    }
    // Links the clusters in the order given and ends the last one. Chain({5, 6, 9}) writes 6 into
    // entry 5, 9 into entry 6 and the end mark into entry 9. An empty list writes nothing.
    void Chain(std::initializer_list<uint32_t> clusters)
    {
        const std::vector<uint32_t> c(clusters);
        for (size_t i = 0; i < c.size(); ++i)
            SetFat(c[i], i + 1 < c.size() ? c[i + 1] : End());
    }
    // Overwrites slots from the start of the directory and leaves the slots after them as they
    // were, so a shorter second list would leave old entries behind. With 512-byte clusters 16
    // entries fit; more run on into the next cluster number.
    static void Put(uint8_t* dir, const std::vector<Entry>& entries)
    {
        for (size_t i = 0; i < entries.size(); ++i)
            std::memcpy(dir + 32 * i, entries[i].data(), 32);
    }
    // A one-cluster directory at `cluster`: "." and "..", then `entries`.
    void Dir(uint32_t cluster, uint32_t parent, std::vector<Entry> entries, bool inUse = true)
    {
        // The two dot entries go in front, so the caller's first entry lands in slot 2 at byte 64.
        // A parent of 0 means the root directory, as is usual in FAT. The reader's check of a
        // directory's first bytes looks for this header.
        entries.insert(entries.begin(), {ShortEntry(".          ", 0x10, cluster), ShortEntry("..         ", 0x10, parent)});
        Put(Cluster(cluster), entries);
        // With inUse false the directory's bytes are there but its cluster stays free in the FAT,
        // the state a deleted folder is left in while nothing has overwritten it.
        if (inUse)
            SetFat(cluster, End());
    }

    // Makes a new partition object over the same disk, not yet initialised, so a test can change
    // the boot sector or the FAT and open the volume again. The partition gets a raw disk pointer:
    // the SynthFat must outlive it. With deleted set it is marked as one found by a search.
    std::unique_ptr<KVFATPartition> Open(bool deleted = false)
    {
        partition_record* p = part_record_new(&arch_intel);
        p->part_offset = kBase;
        p->part_size = uint64_t{total_} * 512;
        p->upart_type = up_;
        p->status = deleted ? STATUS_DELETED : STATUS_PRIMARY;
        return std::make_unique<KVFATPartition>(p, disk_.get());
    }
    std::unique_ptr<KVFATPartition> Init()
    {
        // EXPECT is used because GoogleTest's ASSERT macros work only in functions returning void.
        // The partition is therefore returned even when Init failed, and the test goes on with the
        // failure recorded.
        auto part = Open();
        EXPECT_EQ(part->Init(), 0);
        return part;
    }

    KVDisk* Disk() { return disk_.get(); }

private:
    uint32_t up_;
    uint8_t spc_;
    uint32_t es_ = 0, reserved_ = 0, rootEntries_ = 0, spf_ = 0, total_ = 0;
    uint8_t* bytes_ = nullptr;
    boost::shared_ptr<KVDisk> disk_;
};

// Reads from the root with a fresh list. An empty pointer from the reader becomes an empty list,
// so callers can compare names without a null check. The items are shared pointers, so copying the
// list does not copy the files.
KVFileList ReadAll(KVFATPartition& part, int recursive = 1, int deletedOnly = 0)
{
    auto list = FATUtils::ReadDirectory(FATUtils::GetRootDirectory(part), part, recursive, deletedOnly, {});
    return list ? *list : KVFileList{};
}

// A group made of raw entries kept alive by the caller's buffer.
KVDirEntryGroup GroupOf(const std::vector<uint8_t>& raw)
{
    KVDirEntryGroup group;
    // Puts the entries into a group as they stand, without the sequence and checksum checks that
    // InitEntriesGroup and ReadEntriesTable make. That lets tests hand over groups those functions
    // would refuse. An entry CreateEntry rejects becomes a null element, and a tail shorter than
    // 32 bytes is ignored.
    for (size_t at = 0; at + 32 <= raw.size(); at += 32)
        group.push_back(KVDirEntry::CreateEntry(raw.data() + at));
    return group;
}

}  // namespace

// ================================================================ entries

TEST(FatDirEntry, ShortEntryValidity)
{
    struct Case {
        const char* what;
        std::function<void(Entry&)> change;
        bool valid;        // in bytes found by a search
        bool inDirectory;  // in a directory read through its chain: any attribute up to 0x3F
    };
    // The rows start from one good entry, FILE.TXT with attribute 0x20, cluster 5 and size 100, so
    // what a row leaves alone matters too. Attribute 0x30 fails in both columns because the size
    // of 100 stays on a folder; with the size cleared it is accepted in a directory. Dates are
    // packed as (year - 1980) << 9 | month << 5 | day, times as hour << 11 | minute << 5 | seconds
    // / 2.
    const Case cases[] = {
        {"archive file", [](Entry&) {}, true, true},
        {"attribute 0x00", [](Entry& e) { e[11] = 0x00; }, false, true},
        {"attribute 0x30", [](Entry& e) { e[11] = 0x30; }, false, false},
        {"attribute 0x27", [](Entry& e) { e[11] = 0x27; }, true, true},
        {"attribute 0x06", [](Entry& e) { e[11] = 0x06; }, true, true},
        {"attribute 0x04", [](Entry& e) { e[11] = 0x04; }, false, true},
        {"attribute 0x01", [](Entry& e) { e[11] = 0x01; }, false, true},
        {"attribute 0x07", [](Entry& e) { e[11] = 0x07; }, false, true},
        {"attribute 0x21", [](Entry& e) { e[11] = 0x21; }, true, true},
        {"folder 0x30 without a size", [](Entry& e) { e[11] = 0x30; put_le32(&e[28], 0); }, false, true},
        {"attribute 0x40", [](Entry& e) { e[11] = 0x40; }, false, false},
        {"attribute 0x3F", [](Entry& e) { e[11] = 0x3F; put_le32(&e[28], 0); }, false, true},
        {"case flags 24", [](Entry& e) { e[12] = 24; }, true, true},
        {"case flags 4", [](Entry& e) { e[12] = 4; }, false, false},
        {"tenths 199", [](Entry& e) { e[13] = 199; }, true, true},
        {"tenths 200", [](Entry& e) { e[13] = 200; }, false, false},
        {"creation month 13", [](Entry& e) { put_le16(&e[16], (43 << 9) | (13 << 5) | 1); }, false, false},
        {"creation day 0", [](Entry& e) { put_le16(&e[16], (43 << 9) | (11 << 5)); }, false, false},
        {"creation 24:00", [](Entry& e) { put_le16(&e[14], 24 << 11); }, false, false},
        {"write minute 60", [](Entry& e) { put_le16(&e[22], 60 << 5); }, false, false},
        {"write seconds/2 30", [](Entry& e) { put_le16(&e[22], 30); }, false, false},
        {"write year 2107", [](Entry& e) { put_le16(&e[24], (127 << 9) | (12 << 5) | 31); }, true, true},
        {"no creation time kept", [](Entry& e) { std::fill(&e[13], &e[18], 0); }, true, true},
        {"no write date", [](Entry& e) { put_le16(&e[24], 0); }, false, false},
        {"no time kept at all (no clock)", [](Entry& e) { std::fill(&e[13], &e[26], 0); }, true, true},
        {"folder of size 4096", [](Entry& e) { e[11] = 0x10; put_le32(&e[28], 4096); }, false, false},
        {"deleted folder of size 4096", [](Entry& e) { e[0] = 0xE5; e[11] = 0x10; put_le32(&e[28], 4096); }, true, true},
        {"0x05 folder of size 4096", [](Entry& e) { e[0] = 0x05; e[11] = 0x10; put_le32(&e[28], 4096); }, true, true},
        {"label without dates", [](Entry& e) { e[11] = 0x08; std::fill(e.begin() + 13, e.end(), 0); }, true, true},
        {"label with a cluster", [](Entry& e) { e[11] = 0x08; put_le32(&e[28], 0); }, false, false},
        {"label with a size", [](Entry& e) { e[11] = 0x08; put_le16(&e[26], 0); }, false, false},
        {"label with a high cluster word",
         [](Entry& e) { e[11] = 0x08; put_le32(&e[28], 0); put_le16(&e[26], 0); put_le16(&e[20], 1); }, false, false},
    };
    for (const auto& c : cases) {
        Entry e = ShortEntry("FILE    TXT", 0x20, 5, 100);
        c.change(e);
        // The same bytes go through the short-entry check, the general check and the factory,
        // which must agree under either rule. Without a rule argument the stricter search rule
        // applies; Rule::Directory trusts the chain that led to the entry and accepts more
        // attributes.
        EXPECT_EQ(KVDirEntry::IsValidShortEntry(e.data()), c.valid) << c.what;
        EXPECT_EQ(KVDirEntry::IsValidEntry(e.data()), c.valid) << c.what;
        EXPECT_EQ(static_cast<bool>(KVDirEntry::CreateEntry(e.data())), c.valid) << c.what;
        const auto rule = KVDirEntry::Rule::Directory;
        EXPECT_EQ(KVDirEntry::IsValidShortEntry(e.data(), rule), c.inDirectory) << c.what;
        EXPECT_EQ(KVDirEntry::IsValidEntry(e.data(), rule), c.inDirectory) << c.what;
        auto entry = KVDirEntry::CreateEntry(e.data(), rule);
        ASSERT_EQ(static_cast<bool>(entry), c.inDirectory) << c.what;
        // A plain volume label is left out because IsDirectory reports true for attribute 0x08,
        // although bit 0x10 is not set. For the other accepted rows the answer follows bit 0x10.
        if (entry && e[11] != 0x08) {
            EXPECT_EQ(entry->IsDirectory(), (e[11] & 0x10) != 0) << c.what;
        }
    }
}

TEST(FatDirEntry, EntryTimesAreTheZonesLocalTimeOfThatDate)
{
    // FAT keeps the wall-clock time of the machine that wrote the entry: in a
    // zone with summer time, a July entry is summer time.
    struct Case {
        const char* zone;
        int year, month, day, hour, minute;
        int32_t unix_time;
    };
    const Case cases[] = {
        {"UTC", 2023, 7, 1, 12, 0, 1688212800},
        {"America/New_York", 2023, 7, 1, 12, 0, 1688227200},   // EDT, UTC-4
        {"America/New_York", 2023, 1, 15, 12, 0, 1673802000},  // EST, UTC-5
        {"Asia/Shanghai", 2023, 7, 1, 12, 0, 1688184000},
    };
    for (const Case& c : cases) {
        ScopedTimeZone zone(c.zone);
        std::tm t{};
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        // The flag says standard time even for the July rows, so the conversion has to find out
        // about summer time from the date and zone. Noon in New York on 1 July is 16:00 UTC,
        // 1688227200; taking the flag at its word would give 17:00 UTC, an hour later.
        t.tm_isdst = 0;
        EXPECT_EQ(FATUtils::EntryTimeToUnix(&t), c.unix_time) << c.zone << " " << c.month;
    }
    // A zeroed tm has day 0, which is no date. The conversion gives 0 for it, the value also used
    // for a file that keeps no creation time.
    std::tm no_date{};
    EXPECT_EQ(FATUtils::EntryTimeToUnix(&no_date), 0);
}

TEST(FatDirEntry, LongEntryValidity)
{
    struct Case {
        const char* what;
        std::function<void(Entry&)> change;
        bool valid;
    };
    // The first byte 0x41 is order 1 with the last-piece bit 0x40. Bit 0x20 makes a sequence byte
    // bad, yet the deleted mark 0xE5 has that bit set as well, so the mark has to be recognised
    // before the sequence is judged. Bytes 12, 26 and 27 must be 0 in a long entry.
    const Case cases[] = {
        {"plain", [](Entry&) {}, true},
        {"deleted", [](Entry& e) { e[0] = 0xE5; }, true},
        {"sequence with bit 0x20", [](Entry& e) { e[0] = 0x21; }, false},
        {"byte 26 set", [](Entry& e) { e[26] = 1; }, false},
        {"byte 27 set", [](Entry& e) { e[27] = 1; }, false},
        {"type byte set", [](Entry& e) { e[12] = 1; }, false},
    };
    for (const auto& c : cases) {
        Entry e = LongEntry(0x41, u"name.txt");
        c.change(e);
        EXPECT_EQ(KVDirEntry::IsValidLongEntry(e.data()), c.valid) << c.what;
        EXPECT_EQ(KVDirEntry::IsValidEntry(e.data()), c.valid) << c.what;
    }
    // A null pointer is an accepted argument: the check answers false and the factory gives an
    // empty pointer, so neither reads through it.
    EXPECT_FALSE(KVDirEntry::IsValidEntry(nullptr));
    EXPECT_FALSE(KVDirEntry::CreateEntry(nullptr));
}

TEST(FatDirEntry, ShortNamesFromTheOemCodePage)
{
    struct Case {
        std::string raw11;
        std::string name, ext;
        bool deleted;
    };
    // The raw bytes are GBK, two per Chinese character, and the expected names are UTF-8. Padding
    // spaces are cut from name and extension separately. A byte that forms no character becomes an
    // underscore, as in the 0xFF row. Literals such as "\xE5\xB5" "A" are split because a hex
    // escape would otherwise swallow the following A as another digit.
    const Case cases[] = {
        {"HELLO   TXT", "HELLO", "TXT", false},
        {"README     ", "README", "", false},
        {"\xE5OO     TXT", "OO", "TXT", true},
        // The mark overwrote a lead byte: its trail byte goes too.
        {"\xE5\xB5" "A     TXT", "A", "TXT", true},
        {"\xD6\xD0\xCE\xC4    TXT", "中文", "TXT", false},
        {"\xB2\xE2\xCA\xD4    \xCE\xC4 ", "测试", "文", false},
        // 0x05 stands for a real 0xE5 lead byte of a live name.
        {"\x05\xA4      DAT", "澶", "DAT", false},
        {"A\xFF      BIN", "A_", "BIN", false},
    };
    for (const auto& c : cases) {
        Entry e = ShortEntry(c.raw11, 0x20, 9, 10);
        auto entry = KVDirEntry::CreateEntry(e.data());
        ASSERT_TRUE(entry) << c.name;
        EXPECT_FALSE(entry->IsLongEntry());
        EXPECT_EQ(entry->GetName(), c.name);
        EXPECT_EQ(entry->GetExtension(), c.ext) << c.name;
        EXPECT_EQ(entry->IsDeleted(), c.deleted) << c.name;
    }
}

TEST(FatDirEntry, ShortEntryFields)
{
    // The first cluster is split across the entry: 0x0012 in the word at 20 and 0x3456 in the word
    // at 26. A reader that ignored the high word would return 0x3456.
    Entry e = ShortEntry("DATA    BIN", 0x20, 0x00123456, 40000);
    put_le16(&e[18], (44 << 9) | (2 << 5) | 29);  // access 2024-02-29
    auto file = KVDirEntry::CreateEntry(e.data());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetFirstCluster(), 0x00123456u);
    EXPECT_EQ(file->GetFileSize(), 40000u);
    EXPECT_FALSE(file->IsDirectory());
    const std::tm* m = file->GetModifyTime();
    ASSERT_NE(m, nullptr);
    // The tm fields count years from 1900 and months from 0, so these numbers are 2023-11-14
    // 22:13:20. FAT stores seconds in steps of two, here 10 for 20 seconds.
    EXPECT_EQ(std::vector<int>({m->tm_year, m->tm_mon, m->tm_mday, m->tm_hour, m->tm_min, m->tm_sec}),
              std::vector<int>({123, 10, 14, 22, 13, 20}));
    // An access stamp is a date without a time of day, so the hour, minute and second must come
    // back as 0 and not be borrowed from one of the other stamps.
    const std::tm* a = file->GetAccessTime();
    EXPECT_EQ(std::vector<int>({a->tm_year, a->tm_mon, a->tm_mday, a->tm_hour, a->tm_min, a->tm_sec}),
              std::vector<int>({124, 1, 29, 0, 0, 0}));
    EXPECT_EQ(file->GetCreateTime()->tm_hour, 22);

    // The directory flag by attribute.
    const std::pair<uint8_t, bool> flags[] = {{0x10, true}, {0x16, true}, {0x08, true}, {0x20, false}, {0x06, false}};
    for (const auto& [attr, dir] : flags) {
        // A label has to be built with cluster 0, since the search rule refuses one that points at
        // data. The other attributes get cluster 3. Size 0 suits both files and folders here.
        Entry d = ShortEntry("X          ", attr, attr == 0x08 ? 0 : 3, 0);
        auto entry = KVDirEntry::CreateEntry(d.data());
        ASSERT_TRUE(entry) << int(attr);
        EXPECT_EQ(entry->IsDirectory(), dir) << int(attr);
    }
}

TEST(FatDirEntry, LongNamePieces)
{
    // Ten characters, then 0x0000 and 0xFFFF padding.
    Entry e = LongEntry(0x41, u"abcdefghij");
    auto piece = KVDirEntry::CreateEntry(e.data());
    ASSERT_TRUE(piece);
    EXPECT_TRUE(piece->IsLongEntry());
    EXPECT_EQ(piece->GetName(), "abcdefghij");
    EXPECT_EQ(piece->GetLongEntryOrder(), 1);
    EXPECT_TRUE(piece->IsLastLongEntry());
    EXPECT_FALSE(piece->IsDeleted());

    // All thirteen units used, one of them outside the BMP.
    e = LongEntry(0x02, u"中文名 \U0001F600 12345678");
    piece = KVDirEntry::CreateEntry(e.data());
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->GetName(), "中文名 😀 123456");  // 13 units: the pair counts twice
    EXPECT_EQ(piece->GetLongEntryOrder(), 2);
    EXPECT_FALSE(piece->IsLastLongEntry());

    // A deleted piece keeps its text, not its order.
    e = LongEntry(0x43, u"gone");
    e[0] = 0xE5;
    piece = KVDirEntry::CreateEntry(e.data());
    ASSERT_TRUE(piece);
    EXPECT_TRUE(piece->IsDeleted());
    EXPECT_EQ(piece->GetName(), "gone");
    EXPECT_EQ(piece->GetLongEntryOrder(), 0);
    EXPECT_FALSE(piece->IsLastLongEntry());

    // A lone surrogate is dropped.
    e = LongEntry(0x41, std::u16string(u"a") + char16_t(0xD800) + u"b");
    EXPECT_EQ(KVDirEntry::CreateEntry(e.data())->GetName(), "ab");
}

TEST(FatDirEntry, PropertiesOfTheOtherKindReportAnError)
{
    Entry s = ShortEntry("HELLO   TXT", 0x20, 2, 12);
    Entry l = LongEntry(0x41, u"hello.txt");
    auto shortEntry = KVDirEntry::CreateEntry(s.data());
    auto longEntry = KVDirEntry::CreateEntry(l.data());
    ASSERT_TRUE(shortEntry && longEntry);
    // Both kinds share one entry class, and asking for a property of the other kind prints one
    // message followed by a blank line and returns a neutral value. The texts are compared in
    // full, line breaks included, so rewording a message in the reader means changing it here.
    const std::string shortAsLong = "ERROR:短目录项没有相应属性\n\n";
    const std::string longAsShort = "ERROR:长目录项没有相应属性\n\n";
    EXPECT_EQ(Captured([&] { EXPECT_EQ(shortEntry->GetLongEntryOrder(), 0); }), shortAsLong);
    EXPECT_EQ(Captured([&] { EXPECT_FALSE(shortEntry->IsLastLongEntry()); }), shortAsLong);
    // Seven calls, seven copies of the message: a long entry has no cluster, size, extension,
    // directory flag or times. The three time getters return null instead of a date, so callers
    // that don't know the kind must check before dereferencing.
    EXPECT_EQ(Captured([&] {
                  EXPECT_EQ(longEntry->GetFirstCluster(), 0u);
                  EXPECT_EQ(longEntry->GetFileSize(), 0u);
                  EXPECT_EQ(longEntry->GetExtension(), "");
                  EXPECT_FALSE(longEntry->IsDirectory());
                  EXPECT_EQ(longEntry->GetModifyTime(), nullptr);
                  EXPECT_EQ(longEntry->GetCreateTime(), nullptr);
                  EXPECT_EQ(longEntry->GetAccessTime(), nullptr);
              }),
              longAsShort + longAsShort + longAsShort + longAsShort + longAsShort + longAsShort + longAsShort);
}

TEST(FatDirEntry, GroupSequenceNumbers)
{
    auto lfn = [](int order) { return LongEntry(static_cast<uint8_t>(order), u"x"); };
    auto deleted = [] {
        Entry e = LongEntry(0x01, u"x");
        e[0] = 0xE5;
        return e;
    };
    const Entry s = ShortEntry("NAME    TXT", 0x20, 5, 1);
    // Twenty pieces are the longest name there can be, since 255 characters need 20 entries of 13.
    // On disk the last piece comes first: 0x54 (0x40 | 20), then 19 down to 1, then the short
    // entry, 21 entries in all.
    std::vector<Entry> twenty;
    for (int k = 20; k >= 1; --k)
        twenty.push_back(lfn(k == 20 ? (0x40 | k) : k));
    twenty.push_back(s);

    struct Case {
        const char* what;
        std::vector<Entry> entries;
        bool ok;
    };
    // Orders must fall by one down to 1 right before the short entry. A deleted piece has lost its
    // number, so it fits any place and is not compared. A short entry is allowed at the end alone,
    // which is why two in a row fail.
    const Case cases[] = {
        {"3 2 1 S", {lfn(0x43), lfn(2), lfn(1), s}, true},
        {"3 1 2 S", {lfn(0x43), lfn(1), lfn(2), s}, false},
        {"3 deleted 1 S", {lfn(0x43), deleted(), lfn(1), s}, true},
        {"short alone", {s}, true},
        {"2 1 1 S", {lfn(0x42), lfn(1), lfn(1), s}, false},
        {"twenty pieces", twenty, true},
        {"a short entry before the end", {s, s}, false},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> raw = Join(c.entries);
        auto group = KVDirEntry::InitEntriesGroup(raw.data(), static_cast<int>(c.entries.size()));
        EXPECT_EQ(static_cast<bool>(group), c.ok) << c.what;
        if (group) {
            EXPECT_EQ(group->size(), c.entries.size()) << c.what;
        }
    }
    // An entry that is refused ends the group.
    std::vector<uint8_t> raw = Join({lfn(0x42), lfn(1), s});
    // Byte 26 of the second entry must be 0 in a long entry. With it set the entry is refused, and
    // the group as a whole is refused with it instead of being returned without that piece.
    raw[32 + 26] = 1;
    EXPECT_FALSE(KVDirEntry::InitEntriesGroup(raw.data(), 3));
}

TEST(FatDirEntry, EntriesTableSplitsGroups)
{
    const Entry a = ShortEntry("A       TXT", 0x20, 5, 1);
    const Entry b = ShortEntry("B       TXT", 0x20, 6, 1);
    // An attribute of 0x77 is above 0x3F, so no rule accepts these bytes as an entry. They stand
    // for data that is not a directory slot, and unlike zero bytes they don't end the walk.
    Entry junk{};
    junk.fill(0x77);  // attribute 0x77: no entry
    Entry firstByteZero = ShortEntry("ZZZ     TXT", 0x20, 8, 1);
    firstByteZero[0] = 0;
    // The name has 20 characters and so takes two long entries; with the short one the group has
    // 3. The checksum ties the long entries to the short name and must be computed from the same
    // 11 characters as the entry that follows.
    std::vector<Entry> longName = LongEntries(u"A long file name.txt", false, ShortNameSum("ALONGF~1TXT"));
    longName.push_back(ShortEntry("ALONGF~1TXT", 0x20, 7, 24));
    std::vector<Entry> brokenRun = LongEntries(u"A long file name.txt", false, ShortNameSum("ALONGF~1TXT"));
    // Long entries come last piece first, so index 1 is the piece that should stand directly
    // before the short entry. Replacing it cuts the link, and the remaining piece must not be
    // attached.
    brokenRun[1] = junk;
    brokenRun.push_back(ShortEntry("ALONGF~1TXT", 0x20, 7, 24));

    struct Case {
        const char* what;
        std::vector<uint8_t> raw;
        std::vector<size_t> groupSizes;
    };
    // The sizes show where one group ends and the next begins. A group closes at its short entry.
    // Long entries that find no short entry after them are dropped and do not form a group, and a
    // wholly zero slot ends the walk while a zero first byte alone does not.
    std::vector<Case> cases = {
        {"second entry zero ends the walk", Join({a}, 1), {1}},
        {"nothing after the zero entry is read", Join({a, Entry{}, b}), {1}},
        {"a zero first byte alone does not end it", Join({firstByteZero, b}), {1, 1}},
        {"an unknown entry before a short one", Join({junk, a}), {1}},
        {"a long name", Join(longName), {3}},
        {"long entries after the last short one", Join({a, LongEntry(0x41, u"orphan")}), {1}},
        // The name is cut: the short entry stands alone.
        {"an unknown entry inside a long run", Join(brokenRun), {1}},
        {"a cut name, then the next group", [&] {
             std::vector<Entry> all = brokenRun;
             all.push_back(b);
             return Join(all);
         }(), {1, 1}},
    };
    for (const auto& c : cases) {
        boost::shared_ptr<KVDirEntryTable> table;
        // The table pointer is empty on entry: the function creates the table, stores it in the
        // argument and returns the same one. Both are checked, as callers may use either.
        auto result = FATUtils::ReadEntriesTable(c.raw.data(), static_cast<int>(c.raw.size()), table);
        ASSERT_TRUE(table) << c.what;
        EXPECT_EQ(result, table) << c.what;
        std::vector<size_t> sizes;
        for (const auto& g : *table)
            sizes.push_back(g->size());
        EXPECT_EQ(sizes, c.groupSizes) << c.what;
    }

    // Groups are appended to a table given; a buffer that is not whole entries is refused.
    boost::shared_ptr<KVDirEntryTable> table(new KVDirEntryTable);
    const std::vector<uint8_t> two = Join({a, b});
    // Two entries from the first call and one from the second make 3 groups, so a call adds to
    // what is there. A caller that wants a clean result has to pass an empty or new table.
    FATUtils::ReadEntriesTable(two.data(), 64, table);
    FATUtils::ReadEntriesTable(two.data(), 32, table);
    EXPECT_EQ(table->size(), 3u);
    boost::shared_ptr<KVDirEntryTable> none;
    // 33 bytes is one entry and one byte over. The call fails before a table is made, so the
    // caller's pointer stays empty, and the same holds for a null buffer.
    EXPECT_FALSE(FATUtils::ReadEntriesTable(two.data(), 33, none));
    EXPECT_FALSE(none);
    EXPECT_FALSE(FATUtils::ReadEntriesTable(nullptr, 64, none));
}

TEST(FatDirEntry, LongNamesJoinTheShortEntryOfTheirChecksum)
{
    const std::u16string name = u"Quarterly report.docx";
    const std::string short11 = "QUARTE~1DOC";
    // The checksum covers the 11 bytes of the short name and is stored in the long entries.
    // Deletion destroys the short name's first byte but not the checksum, which is what makes it
    // possible to test a candidate for the lost letter.
    const uint8_t sum = ShortNameSum(short11);
    const std::vector<Entry> live = LongEntries(name, false, sum);
    const std::vector<Entry> gone = LongEntries(name, true, sum);
    const Entry liveShort = ShortEntry(short11, 0x20, 5, 10);
    // Deletion replaces the first byte with 0xE5, so "QUARTE~1DOC" keeps only "UARTE~1DOC" as
    // readable text. The cluster and size stay as they were.
    const Entry goneShort = ShortEntry("\xE5" + short11.substr(1), 0x20, 5, 10);
    const auto then = [](std::vector<Entry> longs, const Entry& s) {
        longs.push_back(s);
        return longs;
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;  // long entries, then the short one
        int joined;
        const char* shortName;  // as the short entry then reads
    };
    // A live name joins when its pieces are complete and the checksum fits. For a deleted one the
    // first letter is drawn from the long name and tried against the checksum: Q fits, so UARTE~1
    // becomes QUARTE~1. Where the wanted letter is an X and the long name begins with Q, nothing
    // is joined. An underscore is accepted in place of a character such as an apostrophe, but not
    // in place of a letter.
    const Case cases[] = {
        {"a live name", then(live, liveShort), 2, "QUARTE~1"},
        {"another name's checksum", then(LongEntries(name, false, sum ^ 1), liveShort), 0, "QUARTE~1"},
        {"deleted long entries before a live short entry", then(gone, liveShort), 0, "QUARTE~1"},
        {"a live name without its first piece", then({live[1]}, liveShort), 0, "QUARTE~1"},
        {"a live name without its last piece", then({live[0]}, liveShort), 0, "QUARTE~1"},
        {"a deleted name gives the first letter back", then(gone, goneShort), 2, "QUARTE~1"},
        {"a deleted name whose checksum wants another first letter",
         then(LongEntries(name, true, ShortNameSum("XUARTE~1DOC")), goneShort), 0, "UARTE~1"},
        {"a deleted name cut before its end, the extension disagrees", then({gone[1]}, goneShort), 0, "UARTE~1"},
        {"13 characters, no end mark, the extension agrees",
         then(LongEntries(u"Thirteen1.txt", true, ShortNameSum("THIRTE~1TXT")),
              ShortEntry("\xE5HIRTE~1TXT", 0x20, 5, 10)),
         1, "THIRTE~1"},
        {"a first letter beyond ASCII, drawn from its letter",
         then(LongEntries(u"\u00C9t\u00E9 2023.txt", true, ShortNameSum("ETE202~1TXT")),
              ShortEntry("\xE5TE202~1TXT", 0x20, 5, 10)),
         1, "ETE202~1"},
        {"a first character given as \"_\" though an 8.3 name holds it (mtools)",
         then(LongEntries(u"'quote'.txt", true, ShortNameSum("_QUOTE~1TXT")), ShortEntry("\xE5QUOTE~1TXT", 0x20, 5, 10)),
         1, "_QUOTE~1"},
        {"13 characters, no end mark, an extension character given as \"_\"",
         then(LongEntries(u"Thirteen1.t'x", true, ShortNameSum("THIRTE~1T_X")),
              ShortEntry("\xE5HIRTE~1T_X", 0x20, 5, 10)),
         1, "THIRTE~1"},
        {"a letter given as \"_\"",
         then(LongEntries(u"quarterly.txt", true, ShortNameSum("_UARTE~1TXT")), ShortEntry("\xE5UARTE~1TXT", 0x20, 5, 10)),
         0, "UARTE~1"},
        {"a stale piece of another name in front", then({LongEntry(0xE5, u"older name.txt", sum), gone[0], gone[1]}, goneShort),
         2, "QUARTE~1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> raw = Join(c.entries);
        const int longs = static_cast<int>(c.entries.size()) - 1;
        // Returns how many of the long entries directly before the short one belong to it. With
        // the stale piece in front, three are passed and 2 are counted, although the stale one
        // carries the same checksum.
        EXPECT_EQ(KVDirEntry::LongEntriesOf(raw.data(), longs), c.joined);
        boost::shared_ptr<KVDirEntryTable> table;
        FATUtils::ReadEntriesTable(raw.data(), static_cast<int>(raw.size()), table);
        ASSERT_TRUE(table);
        ASSERT_EQ(table->size(), 1u);
        // Entries that don't belong are left out of the group and don't become a group of their
        // own, so the table has one group whatever happens. Its size is the joined pieces plus the
        // short entry.
        EXPECT_EQ(table->front()->size(), static_cast<size_t>(c.joined) + 1);
        EXPECT_EQ(table->front()->back()->GetName(), c.shortName);
    }
}

TEST(FatDirEntry, DateTimeValidity)
{
    EXPECT_TRUE(FATDateTimeValid(kDate, kTime));
    // The largest year that fits, 1980 + 127 = 2107, and the last time of a day, 23:59:58. The
    // rows after it each step over one limit: month 0, month 13, day 0, hour 24, minute 60 and 30
    // two-second steps.
    EXPECT_TRUE(FATDateTimeValid((127 << 9) | (1 << 5) | 1, (23 << 11) | (59 << 5) | 29));
    EXPECT_FALSE(FATDateTimeValid((0 << 5) | 1, 0));
    EXPECT_FALSE(FATDateTimeValid((13 << 5) | 1, 0));
    EXPECT_FALSE(FATDateTimeValid(1 << 5, 0));
    EXPECT_FALSE(FATDateTimeValid(kDate, 24 << 11));
    EXPECT_FALSE(FATDateTimeValid(kDate, 60 << 5));
    EXPECT_FALSE(FATDateTimeValid(kDate, 30));
}

// ================================================================ partitions in memory

TEST(FatPartition, InitReadsTheGeometry)
{
    SynthFat v(UP_FAT16, 4, 300, 512);
    auto part = v.Open();
    // Before Init the geometry is unset and the cluster size reads 0, so dividing by it or using
    // offsets is possible only after a successful Init.
    EXPECT_EQ(part->GetClusterSize(), 0u);
    ASSERT_EQ(part->Init(), 0);
    EXPECT_TRUE(part->IsInitialized());
    EXPECT_EQ(part->GetFATKind(), 1);
    EXPECT_EQ(part->GetFATEntrySize(), 2u);
    EXPECT_EQ(part->GetBytesPerSector(), 512);
    EXPECT_EQ(part->GetSectorsPerCluster(), 4);
    EXPECT_EQ(part->GetReservedSectors(), 1);
    EXPECT_EQ(part->GetNumberOfFATs(), 1);
    EXPECT_EQ(part->GetRootEntries(), 512);
    EXPECT_EQ(part->GetTotalSectors(), v.TotalSectors());  // from the 16-bit field
    EXPECT_EQ(part->GetClusterSize(), 2048u);
    EXPECT_DOUBLE_EQ(part->GetClusterSizeKB(), 2.0);
    // 300 clusters numbered from 2 end at 301. The free count is 300 because a FAT16 root lies
    // outside the clusters; the FAT32 volume below has 999 of 1000 free, since its root takes
    // cluster 2.
    EXPECT_EQ(part->GetLastCluster(), 301u);
    EXPECT_EQ(part->GetDataStart(), v.DataStart());
    EXPECT_EQ(part->HasMFT(), 0);
    // Everything but the reserved entries is free: one run.
    EXPECT_EQ(part->GetFreeClusterCount(), 300u);
    EXPECT_EQ(part->GetFreeClusterMap(), (KVFATPartition::FreeClusterMap{{2, 301}}));

    // Initialised once: a changed boot sector is not read again.
    v.Part(0)[13] = 8;
    // Init returns success without reading again, so a partition object keeps the geometry it
    // first saw. To pick up changed bytes a new object is needed, which is why the other tests
    // call Open or Init on the volume once more.
    EXPECT_EQ(part->Init(), 0);
    EXPECT_EQ(part->GetClusterSize(), 2048u);

    SynthFat v32(UP_FAT32, 1, 1000);
    auto p32 = v32.Init();
    EXPECT_EQ(p32->GetFATKind(), 2);
    EXPECT_EQ(p32->GetFATEntrySize(), 4u);
    EXPECT_EQ(p32->GetRootCluster(), 2u);
    EXPECT_EQ(p32->GetFSInfoSector(), 1);
    EXPECT_EQ(p32->GetBackupBootSector(), 6);
    EXPECT_EQ(p32->GetRootEntries(), 0);
    EXPECT_EQ(p32->GetLastCluster(), 1001u);
    EXPECT_EQ(p32->GetFreeClusterCount(), 999u);  // all but the root
}

TEST(FatPartition, InitRefusesBadBootSectors)
{
    struct Case {
        const char* what;
        std::function<void(uint8_t*)> change;
        int result;
        uint32_t clusterSize;
    };
    // A refused volume returns -1 and keeps cluster size 0. The sectors per cluster must be a
    // power of two up to 128, the largest giving 128 * 512 = 65536 bytes. The 65535-sector FAT row
    // is far larger than the whole volume of 1235 sectors, so subtracting it from the total would
    // go below zero.
    const Case cases[] = {
        {"both total-sector fields 0", [](uint8_t* bs) { put_le16(bs + 19, 0); put_le32(bs + 32, 0); }, -1, 0},
        {"no bytes per sector", [](uint8_t* bs) { put_le16(bs + 11, 0); }, -1, 0},
        {"no FAT", [](uint8_t* bs) { bs[16] = 0; }, -1, 0},
        {"no sectors per FAT", [](uint8_t* bs) { put_le16(bs + 22, 0); }, -1, 0},
        {"no reserved sectors", [](uint8_t* bs) { put_le16(bs + 14, 0); }, -1, 0},
        {"3 sectors per cluster", [](uint8_t* bs) { bs[13] = 3; }, -1, 0},
        {"0 sectors per cluster", [](uint8_t* bs) { bs[13] = 0; }, -1, 0},
        {"255 sectors per cluster", [](uint8_t* bs) { bs[13] = 255; }, -1, 0},
        {"128 sectors per cluster", [](uint8_t* bs) { bs[13] = 128; }, 0, 65536},
        {"total in the 32-bit field", [](uint8_t* bs) { put_le32(bs + 32, le16(bs + 19)); put_le16(bs + 19, 0); }, 0, 2048},
        // The data area would start past the volume's end: the cluster count would wrap.
        {"FATs larger than the volume", [](uint8_t* bs) { put_le16(bs + 22, 0xFFFF); }, -1, 0},
    };
    for (const auto& c : cases) {
        // A new volume for each row, because the change damages the boot sector and would
        // otherwise carry over into the next one.
        SynthFat v(UP_FAT16, 4, 300);
        c.change(v.Part(0));
        auto part = v.Open();
        EXPECT_EQ(part->Init(), c.result) << c.what;
        EXPECT_EQ(part->IsInitialized(), c.result == 0) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(part->GetClusterSize(), c.clusterSize) << c.what;
        }
    }

    // A FAT32 boot sector that gives a 16-bit FAT length too: where the
    // data area starts is not known.
    SynthFat v32(UP_FAT32, 1, 1000);
    put_le16(v32.Part(0) + 22, 1);
    auto p32 = v32.Open();
    Captured([&] { EXPECT_EQ(p32->Init(), -1); });

    // A boot sector that cannot be read leaves zeros: refused.
    SynthFat v(UP_FAT16, 4, 300);
    partition_record* p = part_record_new(&arch_intel);
    p->part_offset = SynthFat::kBase;
    // At 256 bytes the partition ends inside its first sector, so the 512-byte read cannot be
    // served. The disk itself holds a good boot sector there, which shows that the partition's
    // limit counts and not the disk's.
    p->part_size = 256;  // shorter than a sector
    p->upart_type = UP_FAT16;
    p->status = STATUS_PRIMARY;
    KVFATPartition tiny(p, v.Disk());
    Captured([&] { EXPECT_EQ(tiny.Init(), -1); });
}

TEST(FatPartition, ClusterCountStaysInsideTheFatAndThePartition)
{
    // A boot sector claiming more sectors than the partition and the FAT hold.
    SynthFat v(UP_FAT16, 1, 1000);
    put_le16(v.Part(0) + 19, 0);
    put_le32(v.Part(0) + 32, 5000000);
    auto part = v.Open();
    ASSERT_EQ(part->Init(), 0);
    // The last cluster is the lowest of three limits. The boot sector claims 5000000 sectors, the
    // 4-sector FAT has 1024 entries and so reaches cluster 1023, and the partition has room for
    // 1000 clusters, ending at 1001. The last one wins. Without these limits chains could lead
    // outside the partition.
    const uint64_t fatEntries = uint64_t{part->GetSectorsPerFAT()} * 512 / 2;
    EXPECT_LE(part->GetLastCluster(), fatEntries - 1);
    EXPECT_LE(part->ClusterToOffset(part->GetLastCluster()) + part->GetClusterSize(), part->GetSize());
    EXPECT_EQ(part->GetLastCluster(), 1001u);
}

TEST(FatPartition, FatEntriesDecode)
{
    struct Case {
        uint32_t raw, decoded;
    };
    // GetFATEntry reduces an entry to three meanings: 0 for a free cluster, 1 for the end of a
    // chain, otherwise the next cluster. Values from 0x0FFFFFF0 up, the bad-cluster mark among
    // them, become 1. The top four bits are cut off first, so 0x10000000 is free and 0xF0000003
    // leads to cluster 3.
    const Case fat32[] = {
        {0x00000000, 0}, {0x00000001, 1}, {0x00000005, 5}, {0x0FFFFFEF, 0x0FFFFFEF}, {0x0FFFFFF0, 1},
        {0x0FFFFFF7, 1}, {0x0FFFFFF8, 1}, {0x0FFFFFFF, 1},  {0x1FFFFFFF, 1},        {0x10000000, 0},
        {0xF0000003, 3},
    };
    SynthFat v32(UP_FAT32, 1, 64);
    for (size_t i = 0; i < std::size(fat32); ++i)
        v32.SetFat(static_cast<uint32_t>(10 + i), fat32[i].raw);
    auto p32 = v32.Init();
    for (size_t i = 0; i < std::size(fat32); ++i) {
        // The entry without FAT32's reserved top four bits.
        EXPECT_EQ(p32->ReadFATEntry(static_cast<uint32_t>(10 + i)), fat32[i].raw & 0x0FFFFFFFu);
        EXPECT_EQ(p32->GetFATEntry(static_cast<uint32_t>(10 + i)), fat32[i].decoded) << std::hex << fat32[i].raw;
    }

    const Case fat16[] = {{0x0000, 0}, {0x0001, 1}, {0x0002, 2}, {0xFFEF, 0xFFEF}, {0xFFF0, 1}, {0xFFF7, 1}, {0xFFFF, 1}};
    SynthFat v16(UP_FAT16, 1, 64);
    for (size_t i = 0; i < std::size(fat16); ++i)
        v16.SetFat(static_cast<uint32_t>(10 + i), fat16[i].raw);
    auto p16 = v16.Init();
    for (size_t i = 0; i < std::size(fat16); ++i)
        EXPECT_EQ(p16->GetFATEntry(static_cast<uint32_t>(10 + i)), fat16[i].decoded) << std::hex << fat16[i].raw;

    // Entries past the first FAT are not read from the second copy or the data.
    EXPECT_EQ(p16->ReadFATEntry(100000), 0u);
    // Without a usable FAT every chain is one cluster long.
    p16->SetFATAvailable(0);
    EXPECT_EQ(p16->GetFATEntry(12), 1u);
    EXPECT_EQ(p16->GetFATEntry(10), 1u);
}

TEST(FatPartition, FreeClusterRuns)
{
    SynthFat v(UP_FAT16, 2, 20);  // clusters 2..21
    v.Chain({2, 3});
    v.SetFat(7, 0xFFFF);
    v.SetFat(12, 0xFFF7);  // bad: not free
    auto part = v.Init();
    ASSERT_EQ(part->GetLastCluster(), 21u);
    // The last run closes at the last cluster.
    const KVFATPartition::FreeClusterMap want{{4, 6}, {8, 11}, {13, 21}};
    EXPECT_EQ(part->GetFreeClusterMap(), want);
    EXPECT_EQ(part->GetFreeClusterCount(), 3u + 4u + 9u);

    KVDataBlockList list;
    // A dummy block in front shows that GetFreeSpace appends: one old block plus three runs make
    // 4. It is removed before the runs are compared one by one.
    list.push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(1, 1, nullptr)));
    ASSERT_EQ(part->GetFreeSpace(list), 0);
    ASSERT_EQ(list.size(), 4u);  // not emptied first
    list.pop_front();
    auto it = list.begin();
    for (const auto& run : want) {
        auto* block = dynamic_cast<KVCommonDataBlock*>(it++->get());
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->GetOffset(), v.DiskOffsetOf(run.first));
        // Both ends belong to a run, hence the + 1. The run 13 to 21 is 9 clusters of 1024 bytes,
        // 9216 in all. The offsets are positions on the disk, with the partition's start already
        // added.
        EXPECT_EQ(block->GetSize(), int64_t{run.second - run.first + 1} * 1024);
        EXPECT_EQ(block->GetDisk(), v.Disk());
    }

    // Checks both edges of the runs and the numbers that are no clusters: 0, 1, the one after the
    // last, and the largest 32-bit value, which would wrap if the lookup added to it carelessly.
    const std::pair<uint32_t, bool> free[] = {{0, false}, {1, false}, {2, false}, {3, false}, {4, true},
                                             {6, true},   {7, false}, {11, true}, {12, false}, {13, true},
                                             {21, true},  {22, false}, {UINT32_MAX, false}};
    for (const auto& [cluster, isFree] : free)
        EXPECT_EQ(part->IsClusterFree(cluster), isFree) << cluster;

    // This replaces the map by a single run over the volume but does not touch the count.
    // Afterwards the map and the count disagree, 20 clusters against 16, and IsClusterFree follows
    // the map even for cluster 2, which the FAT still shows in use.
    part->MarkAllClustersFree();
    EXPECT_EQ(part->GetFreeClusterMap(), (KVFATPartition::FreeClusterMap{{2, 21}}));
    EXPECT_EQ(part->GetFreeClusterCount(), 16u);  // unchanged
    EXPECT_TRUE(part->IsClusterFree(2));
}

TEST(FatPartition, NoFreeClusterAndDeletedPartitions)
{
    SynthFat full(UP_FAT16, 1, 8);
    for (uint32_t c = 2; c <= 9; ++c)
        full.SetFat(c, 0xFFFF);
    auto part = full.Init();
    EXPECT_TRUE(part->GetFreeClusterMap().empty());
    KVDataBlockList list;
    // An empty map is reported as -1, so a full volume and one whose map is unknown look the same
    // to the caller. The list is left as it was.
    EXPECT_EQ(part->GetFreeSpace(list), -1);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(part->IsClusterFree(2));

    // A partition found by the search: its FAT is not read.
    SynthFat lost(UP_FAT32, 2, 100);
    auto deleted = lost.Open(true);
    ASSERT_EQ(deleted->Init(), 0);
    EXPECT_TRUE(deleted->GetFreeClusterMap().empty());
    // The count here is an estimate, total sectors divided by sectors per cluster: 209 / 2 = 104,
    // although the volume has 100 clusters. The sectors before the data area are included, so it
    // must not be used as a cluster limit.
    EXPECT_EQ(deleted->GetFreeClusterCount(), lost.TotalSectors() / 2);
    EXPECT_EQ(deleted->GetFreeSpace(list), -1);
    // For a partition whose FAT is not used, treating the clusters as free is what makes free
    // space available to a caller. The one block then covers the 100 real clusters of 1024 bytes,
    // not the estimated 104.
    deleted->MarkAllClustersFree();
    EXPECT_EQ(deleted->GetFreeSpace(list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front()->GetSize(), 100 * 1024);
}

TEST(FatPartition, OffsetsAndClusters)
{
    SynthFat v(UP_FAT16, 4, 50);
    auto part = v.Init();
    const uint64_t ds = part->GetDataStart();
    // Offsets here count from the start of the partition, unlike those in data blocks. 0 is
    // returned for the numbers 0 and 1, which have no data; it cannot be mistaken for a cluster,
    // as the boot sector lies there.
    EXPECT_EQ(part->ClusterToOffset(0), 0u);
    EXPECT_EQ(part->ClusterToOffset(1), 0u);
    EXPECT_EQ(part->ClusterToOffset(2), ds);
    EXPECT_EQ(part->ClusterToOffset(5), ds + 3 * 2048);
    EXPECT_EQ(part->OffsetToCluster(ds), 2u);
    EXPECT_EQ(part->OffsetToCluster(ds + 2048), 3u);
    // OffsetToCluster accepts only the first byte of a cluster. One byte further, or an offset
    // before the data area, gives 0 instead of being rounded to a neighbour.
    EXPECT_EQ(part->OffsetToCluster(ds + 2049), 0u);
    EXPECT_EQ(part->OffsetToCluster(ds - 2048), 0u);
    EXPECT_EQ(part->SectorsToBytes(3), 1536u);
    uint8_t sector[512];
    EXPECT_EQ(part->ReadBootSector(sector), 512);
    EXPECT_EQ(le16(sector + 510), 0xAA55);
    EXPECT_EQ(part->ReadSector(1, sector), 512);
    EXPECT_EQ(le16(sector), 0xFFF8);  // the FAT follows the one reserved sector

    // The setters of a FAT description made up from found directories.
    KVFATPartition made(*part);
    EXPECT_FALSE(made.IsInitialized());
    EXPECT_EQ(made.GetOffset(), part->GetOffset());
    made.SetDataStart(4096);
    made.SetClusterSize(512);
    made.SetLastCluster(100);
    made.SetFATAvailable(0);
    made.SetFreeClusterMap({{10, 20}});
    made.SetInitialized();
    EXPECT_TRUE(made.IsInitialized());
    EXPECT_EQ(made.ClusterToOffset(3), 4096u + 512u);
    EXPECT_TRUE(made.IsClusterFree(15));
    EXPECT_EQ(made.GetFATEntry(3), 1u);
}

TEST(FatPartition, ExFatReadsNothing)
{
    partition_record* p = part_record_new(&arch_intel);
    p->upart_type = UP_EXFAT;
    // The disk pointer is null, so this passes only if no call reads from it. GetFreeSpace returns
    // 0 with an empty list, unlike the FAT class, which returns -1 when it has nothing to give.
    KVExFATPartition exfat(p, nullptr);
    KVDataBlockList list;
    EXPECT_EQ(exfat.Init(), 0);
    EXPECT_EQ(exfat.GetFreeSpace(list), 0);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(exfat.GetClusterSize(), 4096u);
    EXPECT_EQ(exfat.GetExFATClusterSize(), 4096u);
    EXPECT_DOUBLE_EQ(exfat.GetExFATClusterSizeKB(), 4.0);
}

// ================================================================ chains and found files

TEST(FatChains, BlocksFollowTheChainAndEnd)
{
    SynthFat v(UP_FAT16, 1, 40);  // clusters 2..41, 512 bytes
    v.Chain({5, 6, 9});
    v.SetFat(10, 11);
    v.SetFat(11, 10);            // a circle
    v.SetFat(20, 41 + 5);        // leaves the volume
    v.SetFat(25, 26);
    v.SetFat(26, 25);
    auto part = v.Init();

    struct Case {
        const char* what;
        uint32_t first;
        std::vector<uint32_t> clusters;
    };
    // The walk has to end for whatever the FAT contains. It stops at an end mark, at a free entry,
    // at a link outside 2 to 41 and at a cluster it has already taken; for 10 -> 11 -> 10 the
    // result is 10 and 11. A first cluster outside the range gives no block at all.
    const Case cases[] = {
        {"a chain", 5, {5, 6, 9}},
        {"a circle ends at the first cluster seen twice", 10, {10, 11}},
        {"a cluster outside the volume ends it", 20, {20}},
        {"a free first cluster is one cluster", 30, {30}},
        {"a circle entered from its second cluster", 26, {26, 25}},
        {"a first cluster outside the volume gives nothing", 42, {}},
        {"cluster 0 gives nothing", 0, {}},
        {"cluster 1 gives nothing", 1, {}},
    };
    for (const auto& c : cases) {
        KVDataBlockList list;
        FATUtils::GenerateBlockList(c.first, *part, &list);
        std::vector<uint32_t> got;
        for (const auto& b : list) {
            // GenerateBlockList adds one block per cluster, even for neighbours such as 5 and 6.
            // Joining them is left to MergeDataBlocks, so callers of this function must not expect
            // runs.
            auto* run = dynamic_cast<KVCommonDataBlock*>(b.get());
            ASSERT_NE(run, nullptr);
            EXPECT_EQ(run->GetSize(), 512);
            // The block's offset is a position on the disk; the partition's start has to come off
            // before it can be turned back into a cluster.
            got.push_back(part->OffsetToCluster(run->GetOffset() - part->GetOffset()));
        }
        EXPECT_EQ(got, c.clusters) << c.what;
    }
    FATUtils::GenerateBlockList(5, *part, nullptr);  // no list: nothing happens

    // Only as many clusters as the bytes asked for.
    KVDataBlockList list;
    // 513 bytes need two clusters of 512, so the limit is rounded up and the third cluster of the
    // chain is not taken.
    FATUtils::GenerateBlockList(5, *part, &list, 513);
    EXPECT_EQ(list.size(), 2u);
    // Without a usable FAT a chain is its first cluster.
    part->SetFATAvailable(0);
    list.clear();
    FATUtils::GenerateBlockList(5, *part, &list);
    EXPECT_EQ(list.size(), 1u);
}

TEST(FatChains, CircleThroughTheWholeVolumeEnds)
{
    // Every cluster points to the next and the last one back to the first.
    SynthFat v(UP_FAT32, 1, 300);
    // Cluster 2 is the root and keeps its end mark, so the ring runs from 3 to 301, which is 299
    // clusters. The walk has to return to the start to notice the circle, the longest it can get
    // on this volume.
    for (uint32_t c = 3; c < 301; ++c)
        v.SetFat(c, c + 1);
    v.SetFat(301, 3);
    auto part = v.Init();
    KVDataBlockList list;
    FATUtils::GenerateBlockList(3, *part, &list);
    EXPECT_EQ(list.size(), 299u);
    // The 299 blocks lie side by side on the disk, so merging leaves one. This also shows that the
    // walk took them in order.
    MergeDataBlocks(list);
    EXPECT_EQ(list.size(), 1u);
}

TEST(FatFoundFiles, DeletedFileGrowsThroughFreeClusters)
{
    SynthFat v(UP_FAT16, 8, 120);  // 4096-byte clusters, 2..121
    // Size 10000 needs three clusters of 4096. The FAT entries of a deleted file are cleared, so
    // there is no chain to follow and the reader has to work from the first cluster and the size.
    const std::vector<uint8_t> raw = Join({ShortEntry("\xE5IG     DAT", 0x20, 100, 10000)});
    {
        auto part = v.Init();
        auto file = FATUtils::GenerateFileDescriptor(GroupOf(raw), *part, 77);
        ASSERT_TRUE(file);
        // The first letter is gone for good without a long name, and the rest is shown in lower
        // case. The first cluster serves as the item's ID, and the parent ID is the number handed
        // in.
        EXPECT_EQ(file->GetName(), "ig.dat");
        EXPECT_TRUE(file->IsDeleted());
        EXPECT_EQ(file->GetID(), 100);
        EXPECT_EQ(file->GetParentID(), 77);
        ASSERT_EQ(file->GetDataBlockNum(), 1u);
        auto* run = dynamic_cast<KVCommonDataBlock*>(file->GetDataBlocks().front().get());
        EXPECT_EQ(run->GetOffset(), v.DiskOffsetOf(100));
        // Clusters 100 to 102 are free and adjacent: one run, cut from 12288 to the 10000 bytes
        // the entry states.
        EXPECT_EQ(run->GetSize(), 10000);
    }

    // Clusters in use again are stepped over: the file goes on in the free
    // ones after them, up to its size; where the free clusters run out
    // first, what was found is a partial copy.
    struct Case {
        const char* what;
        std::vector<uint32_t> inUse;
        uint32_t first;
        std::vector<std::pair<uint32_t, int64_t>> runs;  // first cluster, bytes
        bool partial;
    };
    // In the first row cluster 100 gives 4096 bytes, 101 is in use and skipped, and the remaining
    // 5904 come from 102 and 103 as one run. Starting at 120 there are two clusters left on the
    // volume, 8192 bytes. When the first cluster itself is in use, it is taken and the search goes
    // no further.
    const Case cases[] = {
        {"around one live cluster", {101}, 100, {{100, 4096}, {102, 10000 - 4096}}, false},
        {"around live clusters apart", {101, 103}, 100, {{100, 4096}, {102, 4096}, {104, 10000 - 8192}}, false},
        {"past a live run", {101, 102, 103}, 100, {{100, 4096}, {104, 10000 - 4096}}, false},
        {"to the end of the volume", {}, 120, {{120, 8192}}, true},
        {"to the end, around a live cluster", {121}, 119, {{119, 8192}}, true},
        {"a first cluster in use", {100}, 100, {{100, 4096}}, true},
    };
    for (const auto& c : cases) {
        // Clears the FAT of the row before, then marks this row's clusters. A new partition is
        // opened afterwards because the free map belongs to the object that read the FAT.
        for (uint32_t k = 2; k <= 121; ++k)
            v.SetFat(k, 0);
        for (uint32_t k : c.inUse)
            v.SetFat(k, 0xFFFF);
        auto part = v.Init();
        std::vector<uint8_t> entry = Join({ShortEntry("\xE5IG     DAT", 0x20, static_cast<uint16_t>(c.first), 10000)});
        auto file = FATUtils::GenerateFileDescriptor(GroupOf(entry), *part, 0);
        ASSERT_TRUE(file) << c.what;
        std::vector<std::pair<uint32_t, int64_t>> runs;
        for (const auto& b : file->GetDataBlocks()) {
            auto* run = dynamic_cast<KVCommonDataBlock*>(b.get());
            ASSERT_TRUE(run) << c.what;
            // Turns the run's disk offset back into a cluster number by measuring from cluster 2,
            // the first one of the data area.
            const uint64_t rel = run->GetOffset() - v.DiskOffsetOf(2);
            runs.push_back({static_cast<uint32_t>(rel / 4096 + 2), run->GetSize()});
        }
        EXPECT_EQ(runs, c.runs) << c.what;
        // The file size stays what the entry says, while GetDataSize counts what was found. For a
        // partial file the two differ: 10000 against 8192 or 4096.
        EXPECT_EQ(file->GetFileSize(), 10000u) << c.what;

        // The copy holds what was found and says whether it is whole.
        const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) /
                                          ("kv_growth_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        KVCopyContext ctx;
        ctx.dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        // A partial file still copies with result 0; ctx.shortRead is what tells the two apart. A
        // caller that looks at the return value alone would take a partial copy for a whole one.
        EXPECT_EQ(file->CopyFileInto(ctx), 0) << c.what;
        close(ctx.dirFd);
        EXPECT_EQ(ctx.shortRead, c.partial) << c.what;
        EXPECT_EQ(std::filesystem::file_size(dir / ctx.writtenName), file->GetDataSize()) << c.what;
        std::filesystem::remove_all(dir);
    }
}

TEST(FatFoundFiles, DescriptorsFromGroups)
{
    SynthFat v(UP_FAT16, 8, 60);
    v.Chain({40, 41, 42});
    v.Dir(50, 0, {});
    // The first 64 bytes, where "." and ".." should be, are filled with letters. The cluster is
    // marked in use, so the folder fails because of its contents and not because the cluster is
    // free.
    std::fill_n(v.Cluster(51), 64, 0x41);  // not a directory
    v.SetFat(51, 0xFFFF);
    auto part = v.Init();

    std::vector<Entry> longName = LongEntries(u"Long name.txt");
    longName.push_back(ShortEntry("LONGNA~1TXT", 0x20, 40, 5000));
    const std::vector<uint8_t> lfn = Join(longName);
    auto file = FATUtils::GenerateFileDescriptor(GroupOf(lfn), *part, 3);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetName(), "Long name.txt");
    EXPECT_FALSE(file->IsDeleted());
    EXPECT_FALSE(file->IsFolder());
    EXPECT_EQ(file->GetModifyTime(), kStamp);
    EXPECT_EQ(file->GetCreateTime(), kStamp);
    // The chain is longer than the size: cut, merged into one run.
    ASSERT_EQ(file->GetDataBlockNum(), 1u);
    EXPECT_EQ(file->GetDataSize(), 5000u);

    const std::vector<uint8_t> dir = Join({ShortEntry("SUB        ", 0x10, 50)});
    file = FATUtils::GenerateFileDescriptor(GroupOf(dir), *part, 0);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->IsFolder());
    EXPECT_FALSE(file->IsCorrupted());
    EXPECT_EQ(file->GetDataBlockNum(), 1u);

    const std::vector<uint8_t> badDir = Join({ShortEntry("BAD        ", 0x10, 51)});
    file = FATUtils::GenerateFileDescriptor(GroupOf(badDir), *part, 0);
    ASSERT_TRUE(file);
    // A folder whose first bytes are no directory header is still returned, flagged as corrupted
    // and without blocks. It stays visible in a listing, and there is nothing in it that could be
    // read as entries.
    EXPECT_TRUE(file->IsCorrupted());
    EXPECT_EQ(file->GetDataBlockNum(), 0u);

    // Groups that give no file.
    const std::vector<uint8_t> empty = Join({ShortEntry("EMPTY   TXT", 0x20, 0, 0)});
    EXPECT_FALSE(FATUtils::GenerateFileDescriptor(GroupOf(empty), *part, 0));
    const std::vector<uint8_t> noCluster = Join({ShortEntry("LOST    TXT", 0x20, 0, 10)});
    EXPECT_FALSE(FATUtils::GenerateFileDescriptor(GroupOf(noCluster), *part, 0));
    std::vector<Entry> svi = LongEntries(u"System Volume Information");
    svi.push_back(ShortEntry("SYSTEM~1   ", 0x16, 50));
    const std::vector<uint8_t> sviRaw = Join(svi);
    EXPECT_FALSE(FATUtils::GenerateFileDescriptor(GroupOf(sviRaw), *part, 0));
    // Long entries must come first and be followed by exactly one short entry.
    const std::vector<uint8_t> twoShort = Join({ShortEntry("A       TXT", 0x20, 40, 1), ShortEntry("B       TXT", 0x20, 40, 1)});
    EXPECT_FALSE(FATUtils::GenerateFileDescriptor(GroupOf(twoShort), *part, 0));
    const std::vector<uint8_t> onlyLong = Join({LongEntry(0x41, u"x")});
    EXPECT_FALSE(FATUtils::GenerateFileDescriptor(GroupOf(onlyLong), *part, 0));

    // 8.3 names: the OEM bytes as UTF-8, then lowered (ASCII only); an entry
    // that keeps no creation time has none.
    Entry cjk = ShortEntry("\xD6\xD0\xCE\xC4    TXT", 0x20, 40, 10);
    // Clears bytes 13 to 17, the tenths, creation time and creation date. The write stamp further
    // on is untouched, so one time is missing and the other is still there.
    std::fill(cjk.begin() + 13, cjk.begin() + 18, 0);
    const std::vector<uint8_t> cjkRaw = Join({cjk});
    file = FATUtils::GenerateFileDescriptor(GroupOf(cjkRaw), *part, 0);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetName(), "中文.txt");
    EXPECT_EQ(file->GetCreateTime(), 0);
    EXPECT_EQ(file->GetModifyTime(), kStamp);

    // A character outside the BMP split between two long entries survives.
    std::vector<Entry> split = LongEntries(u"twelve chars\U0001F600.txt");
    split.push_back(ShortEntry("TWELVE~1TXT", 0x20, 40, 10));
    const std::vector<uint8_t> splitRaw = Join(split);
    file = FATUtils::GenerateFileDescriptor(GroupOf(splitRaw), *part, 0);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetName(), "twelve chars😀.txt");

    // Deleted only when every entry of the group is.
    std::vector<Entry> half = LongEntries(u"Half.txt", true);
    half.push_back(ShortEntry("HALF    TXT", 0x20, 40, 10));
    const std::vector<uint8_t> halfRaw = Join(half);
    file = FATUtils::GenerateFileDescriptor(GroupOf(halfRaw), *part, 0);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->IsDeleted());
}

TEST(FatFoundFiles, DuplicateNamesAndIds)
{
    struct NameCase {
        std::vector<std::string> names;
        std::string merged;
        int result;
    };
    // Names that look temporary are left out, and what remains is sorted, freed of duplicates and
    // written one after the other: b, a, b becomes "a.txtb.txt". A name with ".tmp" in the middle
    // counts as temporary too. If nothing remains the result is -1 and the text is "UNKNOWN_", to
    // which the caller adds the ID.
    const NameCase names[] = {
        {{"report.doc", "~WRL0001.tmp"}, "report.doc", 0},
        {{"b.txt", "a.txt", "b.txt"}, "a.txtb.txt", 0},
        {{"~a.tmp", "x.tmp.bak"}, "UNKNOWN_", -1},
        {{}, "UNKNOWN_", -1},
    };
    for (const auto& c : names) {
        // The string starts with old text so that the check shows it is replaced and not appended
        // to.
        std::string merged = "old";
        EXPECT_EQ(FATUtils::MergeDuplicateNames(c.names, merged), c.result);
        EXPECT_EQ(merged, c.merged);
    }

    // One live item: the deleted ones of its ID go.
    KVFileList list{MakeFile(9, false, true, "old.txt"), MakeFile(5, false, false, "a"),
                    MakeFile(9, false, false, "new.txt"), MakeFile(9, false, true, "older.txt")};
    FATUtils::ResolveDuplicateIds(list, 1);
    EXPECT_EQ(Names(list), (std::multiset<std::string>{"a", "new.txt"}));
    EXPECT_EQ(list.front()->GetID(), 5);  // sorted by ID

    // All deleted, keep one: the last of the run takes the merged name.
    list = {MakeFile(7, false, true, "report.doc"), MakeFile(7, false, true, "~WRL0001.tmp")};
    FATUtils::ResolveDuplicateIds(list, 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front()->GetName(), "report.doc");
    list = {MakeFile(8, false, true, "a.tmp"), MakeFile(8, false, true, "b.tmp")};
    FATUtils::ResolveDuplicateIds(list, 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front()->GetName(), "UNKNOWN_8");

    // All deleted across a tree: new reserved IDs, nothing removed.
    list = {MakeFile(8, true, true, "d1"), MakeFile(8, true, true, "d2")};
    FATUtils::ResolveDuplicateIds(list, 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_GT(list.front()->GetID(), 1000000);
    EXPECT_NE(list.front()->GetID(), list.back()->GetID());

    // Two live files and a deleted one: files get new IDs, the deleted one goes.
    list = {MakeFile(4, false, false, "x"), MakeFile(4, false, false, "y"), MakeFile(4, false, true, "z")};
    FATUtils::ResolveDuplicateIds(list, 1);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(Names(list), (std::multiset<std::string>{"x", "y"}));
    for (const auto& f : list)
        EXPECT_GT(f->GetID(), 1000000);
    EXPECT_NE(list.front()->GetID(), list.back()->GetID());

    // Deleted files mixed with folders: folders without data go, live folders keep their ID.
    list = {MakeFile(6, true, false, "dir"), MakeFile(6, true, false, "nodata", false), MakeFile(6, false, false, "f")};
    FATUtils::ResolveDuplicateIds(list, 1);
    EXPECT_EQ(Names(list), (std::multiset<std::string>{"dir", "f"}));
    EXPECT_EQ(Find(list, "dir")->GetID(), 6);

    KVFileList none;
    FATUtils::ResolveDuplicateIds(none, 1);
    EXPECT_TRUE(none.empty());
}

TEST(FatFoundFiles, ValidClusterSizes)
{
    // Valid sizes are the powers of two from 512 to 65536. 1536 and 49152 are whole sectors but no
    // powers of two, and 131072 is a power of two beyond the limit.
    const std::pair<uint32_t, bool> cases[] = {{0, false},     {256, false},   {512, true},    {1024, true},
                                               {1536, false},  {4096, true},   {65536, true},  {131072, false},
                                               {3 * 512, false}, {96 * 512, false}};
    for (const auto& [bytes, valid] : cases)
        EXPECT_EQ(FATUtils::IsValidClusterSize(bytes), valid) << bytes;
}

// ================================================================ directories in memory

TEST(FatDirectories, RootDirectoryAndLabel)
{
    SynthFat v(UP_FAT16, 1, 40, 512);
    SynthFat::Put(v.Root(), {ShortEntry("VOLUME     ", 0x08), ShortEntry("A       TXT", 0x20, 5, 10)});
    v.SetFat(5, 0xFFFF);
    auto part = v.Init();
    auto root = FATUtils::GetRootDirectory(*part);
    EXPECT_EQ(root->GetID(), 0);
    EXPECT_EQ(root->GetParentID(), 0);
    EXPECT_EQ(root->GetName(), "FAT_ROOT");
    EXPECT_TRUE(root->IsFolder());
    ASSERT_EQ(root->GetDataBlockNum(), 1u);
    auto* run = dynamic_cast<KVCommonDataBlock*>(root->GetDataBlocks().front().get());
    // 512 root entries of 32 bytes make 16384. The block must end exactly where cluster 2 begins,
    // which the next check adds up on the disk.
    EXPECT_EQ(run->GetSize(), 16384);
    EXPECT_EQ(run->GetOffset() + 16384, part->GetOffset() + part->GetDataStart());

    // A label first is no item.
    KVFileList items = ReadAll(*part, 0);
    EXPECT_EQ(Names(items), (std::multiset<std::string>{"a.txt"}));
    EXPECT_EQ(items.front()->GetParentID(), 0);

    // A label that is not first stays, as a folder with ID 0.
    SynthFat::Put(v.Root(), {ShortEntry("A       TXT", 0x20, 5, 10), ShortEntry("VOLUME     ", 0x08)});
    items = ReadAll(*part, 0);
    ASSERT_EQ(Names(items), (std::multiset<std::string>{"a.txt", "volume"}));
    EXPECT_TRUE(Find(items, "volume")->IsFolder());
    EXPECT_EQ(Find(items, "volume")->GetID(), 0);

    // FAT32: the root is a chain of clusters.
    SynthFat v32(UP_FAT32, 1, 40);
    v32.Chain({2, 3});
    auto p32 = v32.Init();
    root = FATUtils::GetRootDirectory(*p32);
    // Clusters 2 and 3 are neighbours, so the root's chain is merged into one block of 1024 bytes.
    // FAT16 reaches the same form without using the FAT.
    ASSERT_EQ(root->GetDataBlockNum(), 1u);
    EXPECT_EQ(root->GetDataSize(), 1024u);
}

TEST(FatDirectories, DotEntriesOfSubdirectories)
{
    SynthFat v(UP_FAT16, 1, 40);
    v.Dir(5, 0, {ShortEntry("IN      TXT", 0x20, 7, 3)});
    // "." followed by something else than "..": kept.
    SynthFat::Put(v.Cluster(6), {ShortEntry(".          ", 0x10, 6), ShortEntry("IN2     TXT", 0x20, 8, 3)});
    v.SetFat(6, 0xFFFF);
    v.SetFat(7, 0xFFFF);
    v.SetFat(8, 0xFFFF);
    auto part = v.Init();

    // Makes a folder descriptor from a cluster number, with the number as its ID as the reader
    // does it. The items read from it must then name that ID as their parent.
    auto dirAt = [&](uint32_t cluster) {
        KVDataBlockList blocks;
        FATUtils::GenerateBlockList(cluster, *part, &blocks);
        return FilePtr(new KVFileDescriptor(cluster, 0, true, "d", 0, 0, 0, false, blocks, false));
    };
    auto items = FATUtils::ReadDirectory(dirAt(5), *part, 0, 0, {});
    EXPECT_EQ(Names(*items), (std::multiset<std::string>{"in.txt"}));
    EXPECT_EQ(items->front()->GetParentID(), 5);
    items = FATUtils::ReadDirectory(dirAt(6), *part, 0, 0, {});
    // The dot entries are skipped as a pair. Cluster 6 has "." followed by an ordinary file, so
    // "." stays in the list as an item.
    EXPECT_EQ(Names(*items), (std::multiset<std::string>{".", "in2.txt"}));

    // Not a folder, or a folder without data: nothing, and the list given is kept.
    KVFileList seed{MakeFile(3, false, false, "seed")};
    auto given = boost::shared_ptr<KVFileList>(new KVFileList(seed));
    // The same list object is returned with its one item untouched, so a caller can chain several
    // folders into one list without losing earlier results when one of them cannot be read.
    EXPECT_EQ(FATUtils::ReadDirectory(MakeFile(9, false, false, "file"), *part, 1, 0, given), given);
    EXPECT_EQ(FATUtils::ReadDirectory(MakeFile(9, true, false, "nodata", false), *part, 1, 0, given), given);
    EXPECT_EQ(given->size(), 1u);
}

TEST(FatDirectories, DeletedItemsWhoseClusterIsInUse)
{
    // Both kinds read the same root, in which NEW.BIN owns 19, 20 and 21 and the two deleted
    // entries point at 20 and 21. FAT16 leaves them out. FAT32 lists them as corrupted, which
    // gives the folder repair hook something to work on.
    for (uint32_t up : {UP_FAT16, UP_FAT32}) {
        SCOPED_TRACE(up == UP_FAT16 ? "FAT16" : "FAT32");
        SynthFat v(up, 1, 60);
        // OLDDIR's and OLD.TXT's first clusters now belong to NEW.BIN.
        SynthFat::Put(v.Root(), {ShortEntry("\xE5LDDIR     ", 0x10, 20), ShortEntry("\xE5LD     TXT", 0x20, 21, 100),
                                 ShortEntry("NEW     BIN", 0x20, 19, 1536), ShortEntry("\xE5REE    TXT", 0x20, 30, 100)});
        v.Chain({19, 20, 21});
        auto part = v.Init();
        KVFileList items = ReadAll(*part, 1);
        if (up == UP_FAT16) {
            EXPECT_EQ(Names(items), (std::multiset<std::string>{"new.bin", "ree.txt"}));
        } else {
            // Listed, corrupted, without data; the live file keeps its ID.
            EXPECT_EQ(Names(items), (std::multiset<std::string>{"new.bin", "lddir", "ld.txt", "ree.txt"}));
            for (const char* name : {"lddir", "ld.txt"}) {
                EXPECT_TRUE(Find(items, name)->IsCorrupted()) << name;
                EXPECT_EQ(Find(items, name)->GetDataBlockNum(), 0u) << name;
            }
        }
        EXPECT_EQ(Find(items, "new.bin")->GetID(), 19);
        EXPECT_FALSE(Find(items, "ree.txt")->IsCorrupted());
        EXPECT_EQ(Find(items, "ree.txt")->GetDataSize(), 100u);
    }
}

namespace {

// The hook is a plain function pointer without an argument for test data, so these two globals
// carry its target in and the call count out. A test must set both before it starts the walk.
int g_fixerCalls = 0;
uint32_t g_fixerTarget = 0;

// Stands in for the repair of deleted FAT32 folders: relocates to a known cluster.
int RelocatingFixer(KVFATPartition& fat, KVFileDescriptor& dir)
{
    ++g_fixerCalls;
    KVDataBlockList blocks;
    // The target's blocks come from the FAT; since the cluster is free, that is one cluster. The
    // new ID matters because the children take it as their parent, and the corrupted flag has to
    // be cleared for the walk to enter the folder.
    FATUtils::GenerateBlockList(g_fixerTarget, fat, &blocks);
    dir.SetID(g_fixerTarget);
    dir.SetDataBlocks(blocks);
    dir.SetCorrupted(false);
    return 0;
}

}  // namespace

TEST(FatDirectories, CorruptedDeletedFat32FolderGoesToTheRepair)
{
    SynthFat v(UP_FAT32, 1, 60);
    SynthFat::Put(v.Root(), {ShortEntry("\xE5LDDIR     ", 0x10, 20), ShortEntry("NEW     BIN", 0x20, 19, 1024)});
    v.Chain({19, 20});
    // Where the folder really is: free clusters.
    v.Dir(40, 0, {ShortEntry("\xE5NSIDE  TXT", 0x20, 41, 10)}, false);
    auto part = v.Init();

    g_fixerCalls = 0;
    g_fixerTarget = 40;
    FATUtils::SetCorruptedDirFixer(RelocatingFixer);
    KVFileList items = ReadAll(*part, 1);
    // The hook is shared by the whole process. Without this reset it would run in later walks too,
    // including the second one below, which checks the behaviour without a repair.
    FATUtils::SetCorruptedDirFixer(nullptr);
    EXPECT_EQ(g_fixerCalls, 1);
    EXPECT_EQ(Names(items), (std::multiset<std::string>{"new.bin", "lddir", "nside.txt"}));
    EXPECT_EQ(Find(items, "nside.txt")->GetParentID(), 40);
    EXPECT_TRUE(Find(items, "nside.txt")->IsDeleted());

    // Without the repair the folder stays corrupted and is not read.
    items = ReadAll(*part, 1);
    EXPECT_EQ(Names(items), (std::multiset<std::string>{"new.bin", "lddir"}));
}

TEST(FatDirectories, DeletedEntriesSharingAFirstCluster)
{
    SynthFat v(UP_FAT16, 1, 60);
    std::vector<Entry> root = {ShortEntry("\xE5" "EPORT  DOC", 0x20, 30, 700)};
    // Word-style leftovers: the temporary file has the same first cluster, 30, and the same size,
    // 700, as the deleted document, so both entries describe one set of data. The literal "\xE5"
    // "EPORT" is split because E would be read as a hex digit.
    std::vector<Entry> tmp = LongEntries(u"~WRL0001.tmp", true, ShortNameSum("~WRL0001TMP"));
    tmp.push_back(ShortEntry("\xE5WRL0001TMP", 0x20, 30, 700));
    root.insert(root.end(), tmp.begin(), tmp.end());
    root.push_back(ShortEntry("\xE5" "A      TMP", 0x20, 40, 10));
    root.push_back(ShortEntry("\xE5" "B      TMP", 0x20, 40, 10));
    // Of different sizes: a file written into the cluster another left.
    root.push_back(ShortEntry("\xE5" "MALL   TXT", 0x20, 50, 300));
    root.push_back(ShortEntry("\xE5" "ARGE   BIN", 0x20, 50, 1500));
    SynthFat::Put(v.Root(), root);
    auto part = v.Init();
    KVFileList items = ReadAll(*part, 0);
    // The pair at cluster 30 becomes one item under the name that is not temporary. Both names at
    // 40 are temporary, which leaves "UNKNOWN_" and the ID. At 50 the sizes 300 and 1500 differ,
    // so both items stay and one of them needs another ID.
    EXPECT_EQ(Names(items), (std::multiset<std::string>{"eport.doc", "UNKNOWN_40", "mall.txt", "arge.bin"}));
    EXPECT_EQ(Find(items, "eport.doc")->GetDataSize(), 700u);
    EXPECT_EQ(Find(items, "mall.txt")->GetDataSize(), 300u);
    EXPECT_EQ(Find(items, "arge.bin")->GetDataSize(), 1500u);
    EXPECT_NE(Find(items, "mall.txt")->GetID(), Find(items, "arge.bin")->GetID());
}

TEST(FatDirectories, DeletedOnlyMode)
{
    SynthFat v(UP_FAT16, 1, 60);
    SynthFat::Put(v.Root(), {ShortEntry("CLEAN      ", 0x10, 5), ShortEntry("MIXED      ", 0x10, 6),
                             ShortEntry("TOP     TXT", 0x20, 9, 10)});
    v.Dir(5, 0, {ShortEntry("KEEP    TXT", 0x20, 7, 10)});
    v.Dir(6, 0, {ShortEntry("LIVE    TXT", 0x20, 8, 10), ShortEntry("\xE5" "EAD    TXT", 0x20, 20, 10)});
    v.SetFat(7, 0xFFFF);
    v.SetFat(8, 0xFFFF);
    v.SetFat(9, 0xFFFF);
    auto part = v.Init();

    auto root = FATUtils::GetRootDirectory(*part);
    auto items = FATUtils::ReadDirectory(root, *part, 1, 1, {});
    // The clean folder's items are dropped; the mixed one contributes all its items.
    EXPECT_EQ(Names(*items), (std::multiset<std::string>{"clean", "mixed", "top.txt", "live.txt", "ead.txt"}));
    EXPECT_TRUE(root->IsChecked());
    EXPECT_TRUE(Find(*items, "mixed")->IsChecked());
    EXPECT_FALSE(Find(*items, "clean")->IsChecked());
    EXPECT_EQ(Find(*items, "ead.txt")->GetParentID(), 6);

    // A live root with nothing deleted anywhere contributes nothing.
    std::fill_n(v.Cluster(6) + 3 * 32, 32, 0);  // drop MIXED's deleted entry
    root = FATUtils::GetRootDirectory(*part);
    items = FATUtils::ReadDirectory(root, *part, 1, 1, {});
    EXPECT_TRUE(items->empty());
    EXPECT_FALSE(root->IsChecked());
}

TEST(FatDirectories, DirectoriesLinkedIntoThemselvesAreReadOnce)
{
    SynthFat v(UP_FAT16, 1, 60);
    // A contains B; B points back at A; two live entries name C.
    SynthFat::Put(v.Root(), {ShortEntry("A          ", 0x10, 5), ShortEntry("C          ", 0x10, 7),
                             ShortEntry("C2         ", 0x10, 7)});
    v.Dir(5, 0, {ShortEntry("B          ", 0x10, 6), ShortEntry("INA     TXT", 0x20, 10, 5)});
    // BACK and SELF lead to clusters 5 and 6, which are already being read. Following them would
    // never end, so a directory's first cluster is entered once.
    v.Dir(6, 5, {ShortEntry("BACK       ", 0x10, 5), ShortEntry("SELF       ", 0x10, 6), ShortEntry("INB     TXT", 0x20, 11, 5)});
    v.Dir(7, 0, {ShortEntry("INC     TXT", 0x20, 12, 5)});
    for (uint32_t c : {10, 11, 12})
        v.SetFat(c, 0xFFFF);
    auto part = v.Init();
    KVFileList items = ReadAll(*part, 1);
    // The links themselves still appear as items; it is their contents that are not read again.
    // inc.txt is therefore listed once although both C and C2 point at its folder.
    EXPECT_EQ(Names(items), (std::multiset<std::string>{"a", "c", "c2", "b", "ina.txt", "back", "self", "inb.txt",
                                                       "inc.txt"}));
}

TEST(FatDirectories, StopRequestEndsTheWalkBetweenSubdirectories)
{
    SynthFat v(UP_FAT16, 1, 60);
    SynthFat::Put(v.Root(), {ShortEntry("A          ", 0x10, 5), ShortEntry("B          ", 0x10, 6),
                             ShortEntry("TOP     TXT", 0x20, 9, 10)});
    v.Dir(5, 0, {ShortEntry("INA     TXT", 0x20, 7, 10)});
    v.Dir(6, 0, {ShortEntry("INB     TXT", 0x20, 8, 10)});
    for (uint32_t c : {7, 8, 9})
        v.SetFat(c, 0xFFFF);
    auto part = v.Init();
    // The request is made before the walk begins, yet the root's own items are complete, because
    // it is looked at between subdirectories. The walk also clears the flag; otherwise the next
    // task would stop at once.
    g_TaskStatus.SetStopRequested(true);
    KVFileList items = ReadAll(*part, 1);
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());
    EXPECT_EQ(Names(items), (std::multiset<std::string>{"a", "b", "top.txt"}));
    for (const auto& f : items)
        EXPECT_EQ(f->GetParentID(), 0) << f->GetName();
}

TEST(FatDirectories, RecycleBinFinder)
{
    struct Case {
        const char* what;
        std::vector<Entry> root;
        std::string found;
    };
    // The short form of $RECYCLE.BIN is the 11 characters "$RECYCLEBIN". A deleted one shows as
    // RECYCLE.BIN without the first character and is given its "$" back in the result. A live
    // folder is preferred even when the deleted one comes first, and a file of that name does not
    // count.
    const Case cases[] = {
        {"RECYCLER", {ShortEntry("A       TXT", 0x20, 9, 1), ShortEntry("RECYCLER   ", 0x10, 5)}, "recycler"},
        {"$RECYCLE.BIN", {ShortEntry("$RECYCLEBIN", 0x16, 5)}, "$recycle.bin"},
        // Deleted, it lost its "$": still the recycle bin.
        {"deleted $RECYCLE.BIN", {ShortEntry("\xE5RECYCLEBIN", 0x16, 20)}, "$recycle.bin"},
        {"a live one before a deleted one", {ShortEntry("\xE5RECYCLEBIN", 0x16, 20), ShortEntry("RECYCLER   ", 0x10, 5)},
         "recycler"},
        {"a file named RECYCLER", {ShortEntry("RECYCLER   ", 0x20, 9, 1)}, ""},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) {
        SynthFat v(UP_FAT16, 1, 60);
        SynthFat::Put(v.Root(), c.root);
        v.Dir(5, 0, {});
        v.SetFat(9, 0xFFFF);
        auto part = v.Init();
        // Clusters 5 and 9 are in use and 20 is free, so the deleted folder is a recoverable one.
        // An empty pointer means no recycle bin, which the comparison below treats as an empty
        // name.
        auto bin = FATUtils::FindRecycleBin(*part);
        EXPECT_EQ(bin ? bin->GetName() : "", c.found) << c.what;
    }
    // The name test itself, in any mix of case.
    for (const char* name : {"$Recycle.Bin", "RECYCLER", "recycler", "$RECYCLE.BIN"})
        EXPECT_TRUE(IsRecycleBinFolder(MakeFile(5, true, false, name))) << name;
    EXPECT_TRUE(IsRecycleBinFolder(MakeFile(5, true, true, "$RECYCLE.BIN")));
    EXPECT_FALSE(IsRecycleBinFolder(MakeFile(5, false, false, "RECYCLER")));
    EXPECT_FALSE(IsRecycleBinFolder(MakeFile(5, true, false, "RECYCLED")));
    EXPECT_FALSE(IsRecycleBinFolder({}));
}

TEST(FatDirectories, DirHeaderCheckCanBeReplaced)
{
    SynthFat v(UP_FAT16, 1, 60);
    v.Dir(5, 0, {});
    auto part = v.Init();
    KVDataBlockList blocks;
    FATUtils::GenerateBlockList(5, *part, &blocks);
    EXPECT_TRUE(KVFATUtils::IsBlockValidDir(blocks));
    EXPECT_FALSE(KVFATUtils::IsBlockValidDir({}));
    // The replacement refuses everything, so the same blocks now fail. Passing nullptr brings the
    // built-in check back; it has to be done here since the setting outlives the test.
    FATUtils::SetDirHeaderCheck([](const uint8_t*, size_t) { return false; });
    EXPECT_FALSE(KVFATUtils::IsBlockValidDir(blocks));
    FATUtils::SetDirHeaderCheck(nullptr);
    EXPECT_TRUE(KVFATUtils::IsBlockValidDir(blocks));
}

TEST(FatDirectories, RandomDirectoryDataNeverBreaksTheReader)
{
    SynthFat v(UP_FAT32, 1, 200);
    // A fixed seed keeps the data the same from run to run, so a failure can be repeated.
    std::mt19937 rng(1234);
    // Half the entries are free. Of the rest about a quarter end a chain and the others point
    // anywhere from 2 to 221, so chains cross, run in circles and leave the volume, whose last
    // cluster is 201.
    for (uint32_t c = 3; c <= 201; ++c)
        v.SetFat(c, rng() % 2 ? 0 : (rng() % 4 ? 2 + rng() % 220 : 0x0FFFFFFF));
    // Written after the random links, so the root has four clusters, 64 entries, in a known chain.
    // Everything below it follows the random FAT.
    v.Chain({2, 3, 4, 5});
    for (int round = 0; round < 40; ++round) {
        // Plausible entries most of the time, garbage in between.
        for (uint32_t c = 2; c <= 201; ++c) {
            uint8_t* p = v.Cluster(c);
            for (int i = 0; i < 16; ++i) {
                Entry e = rng() % 3 ? ShortEntry("F" + std::to_string(rng() % 100000) + "     XYZ", rng() % 2 ? 0x10 : 0x20,
                                                 rng() % 260, rng() % 3000)
                                    : LongEntry(static_cast<uint8_t>(rng() % 0x60), u"junk");
                // One entry in five is replaced by noise in all 32 bytes. The rest are well formed
                // but point at clusters up to 259 and mix in long entries that belong to no short
                // one.
                if (rng() % 5 == 0)
                    for (auto& b : e)
                        b = static_cast<uint8_t>(rng());
                std::memcpy(p + 32 * i, e.data(), 32);
            }
        }
        auto part = v.Init();
        KVFileList items = ReadAll(*part, 1);
        for (const auto& f : items) {
            if (!f->IsFolder()) {
                // Finishing at all is the main point. The one rule checked on the result is that a
                // file never has more data than its entry states, whatever its chain looks like.
                EXPECT_LE(f->GetDataSize(), f->GetFileSize()) << f->GetName();
            }
        }
    }
}

// ================================================================ directory segments

namespace {

// A segment block that asks the walk to stop once it has been read.
class StoppingBlock : public KVCommonDataBlock {
public:
    using KVCommonDataBlock::KVCommonDataBlock;
    int Read(char* buffer, uint64_t offset, int size) override
    {
        // The flag goes up before the data is read, and the read still succeeds. The walk
        // therefore meets the request in the middle of a segment, which must be finished before
        // the loop ends.
        g_TaskStatus.SetStopRequested(true);
        return KVCommonDataBlock::Read(buffer, offset, size);
    }
};

// Makes a segment as a descriptor with one block over size bytes from the given cluster. A size
// larger than a cluster runs on into the next one. The block holds a raw disk pointer, so the
// SynthFat must outlive the segment.
FilePtr Segment(SynthFat& v, uint32_t cluster, int64_t size, bool stops = false)
{
    KVDataBlockList blocks;
    if (stops)
        blocks.push_back(boost::shared_ptr<KVFileDataBlock>(new StoppingBlock(v.DiskOffsetOf(cluster), size, v.Disk())));
    else
        blocks.push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(v.DiskOffsetOf(cluster), size, v.Disk())));
    return FilePtr(new KVFileDescriptor(KVDirTree::NewId(), 0, false, "fatseg", size, 0, 0, false, blocks, false));
}

}  // namespace

TEST(FatSegments, SegmentsBecomeMadeUpFolders)
{
    SynthFat v(UP_FAT16, 1, 80);  // 512-byte clusters
    // Cluster 10 has no dot entries, so it looks like a later piece of some directory whose start
    // is lost. It names a deleted file, a live one and a deleted folder, whose own contents lie in
    // cluster 30.
    SynthFat::Put(v.Cluster(10), {ShortEntry("\xE5" "ONE    TXT", 0x20, 20, 100), ShortEntry("LIVE    TXT", 0x20, 21, 100),
                                  ShortEntry("\xE5LDDIR     ", 0x10, 30)});
    v.SetFat(21, 0xFFFF);
    v.Dir(30, 0, {ShortEntry("\xE5NNER   TXT", 0x20, 31, 50)}, false);
    SynthFat::Put(v.Cluster(12), {ShortEntry("\xE5" "WO     TXT", 0x20, 40, 100)});
    // Clusters 13 and 14 joined into one segment: a name of 18 long entries
    // fills the first and ends in the second.
    const std::u16string longName = u"A name that runs on into the next cluster " + std::u16string(184, u'x') + u".txt";
    std::vector<Entry> joined = LongEntries(longName, false, ShortNameSum("ANAMET~1TXT"));
    joined.push_back(ShortEntry("ANAMET~1TXT", 0x20, 50, 100));
    ASSERT_EQ(joined.size(), 19u);
    SynthFat::Put(v.Cluster(13), joined);
    auto part = v.Init();

    boost::shared_ptr<KVFileList> out(new KVFileList);
    KVFileList segments{Segment(v, 10, 512), Segment(v, 11, 512) /* empty */, Segment(v, 13, 1024) /* joined */,
                        Segment(v, 12, 512)};
    ASSERT_EQ(FATUtils::SegsToFiles(*part, segments, 555, out, 1), 0);
    // The live files' clusters are in use: removed at the end.
    const std::string name(longName.begin(), longName.end());
    // The made-up folders are numbered in the order of the segments, and the empty one at 11 uses
    // no number: SEGDIR_1 comes from 13 and SEGDIR_2 from 12. live.txt is missing as its cluster
    // 21 is in use; the long-named file is also a live entry, but its cluster 50 is free.
    EXPECT_EQ(Names(*out), (std::multiset<std::string>{"one.txt", "lddir", "SEGDIR_0", name, "SEGDIR_1", "wo.txt",
                                                       "SEGDIR_2", "nner.txt"}));
    auto seg0 = Find(*out, "SEGDIR_0");
    EXPECT_TRUE(seg0->IsFolder());
    EXPECT_EQ(seg0->GetParentID(), 555);
    EXPECT_EQ(Find(*out, "one.txt")->GetParentID(), seg0->GetID());
    EXPECT_EQ(Find(*out, name)->GetParentID(), Find(*out, "SEGDIR_1")->GetID());
    EXPECT_EQ(Find(*out, "wo.txt")->GetParentID(), Find(*out, "SEGDIR_2")->GetID());
    // The file inside the deleted folder has the folder's cluster, 30, as its parent and not one
    // of the made-up folders, so the real tree is kept where it can be read.
    EXPECT_EQ(Find(*out, "nner.txt")->GetParentID(), 30);
    EXPECT_EQ(g_TaskStatus.GetStatusText(), "从FAT目录碎片中读取文件");

    // No segments, or no list to put files into, is an error and gives -1. This differs from
    // ReadDirectory, which can be called with an empty list pointer.
    EXPECT_EQ(FATUtils::SegsToFiles(*part, {}, 0, out, 0), -1);
    EXPECT_EQ(FATUtils::SegsToFiles(*part, segments, 0, {}, 0), -1);
}

TEST(FatSegments, StopRequestEndsTheLoopAfterTheCurrentSegment)
{
    SynthFat v(UP_FAT16, 1, 80);
    SynthFat::Put(v.Cluster(10), {ShortEntry("\xE5" "ONE    TXT", 0x20, 20, 100)});
    SynthFat::Put(v.Cluster(12), {ShortEntry("\xE5" "WO     TXT", 0x20, 40, 100)});
    auto part = v.Init();
    boost::shared_ptr<KVFileList> out(new KVFileList);
    KVFileList segments{Segment(v, 10, 512, true), Segment(v, 12, 512)};
    ASSERT_EQ(FATUtils::SegsToFiles(*part, segments, 0, out, 0), 0);
    // The first segment's block raises the request, but its file and folder are delivered. The
    // second segment is not read, and the request is cleared for the next task.
    EXPECT_EQ(Names(*out), (std::multiset<std::string>{"one.txt", "SEGDIR_0"}));
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());
}

// ================================================================ fixture images

namespace {

struct ImageVolume {
    std::string image;
    int order;
    uint32_t up;
};

const ImageVolume kImageFats[] = {
    {"mbr.img", 1, UP_FAT16},
    {"mbr.img", 5, UP_FAT32},
    {"gpt.img", 2, UP_FAT32},
    {"fat32.img", 0, UP_FAT32},
};

// GoogleTest takes only letters, digits and underscores in a parameter's name, so the extension is
// cut off. The partition number keeps the names unique, as mbr.img occurs twice: mbr_1 and mbr_5.
std::string ImageName(const testing::TestParamInfo<ImageVolume>& info)
{
    std::string name = info.param.image.substr(0, info.param.image.find('.')) + "_" + std::to_string(info.param.order);
    return name;
}

// Offset and size of a partition from layout.tsv.
bool FindLayout(const std::string& image, int order, uint64_t* offset, uint64_t* size)
{
    // The two results are written only when the row exists, so a caller has to look at the return
    // value or set them beforehand.
    layout_row r;
    if (!find_layout_row(KV_IMAGE_DIR, image, order, &r))
        return false;
    *offset = r.offset;
    *size = r.size;
    return true;
}

// The partition holds a raw pointer to the disk. Members are destroyed in reverse order, so the
// partition goes first; swapping the two lines would leave it with a dangling pointer for a
// moment.
struct OpenVolume {
    boost::shared_ptr<KVDisk> disk;
    std::unique_ptr<KVFATPartition> part;
};

OpenVolume OpenImage(const std::string& image, int order, uint32_t up)
{
    OpenVolume v;
    uint64_t offset = 0, size = 0;
    if (!FindLayout(image, order, &offset, &size)) {
        // A function that returns a value cannot use ASSERT, so the failure is recorded here and a
        // volume without a partition is returned. Callers check part before they use it.
        ADD_FAILURE() << image << " #" << order << " missing from layout.tsv";
        return v;
    }
    const std::string path = std::string(KV_IMAGE_DIR) + "/" + image;
    disk_record* raw = file_test_availability_win32(path.c_str(), 0, &arch_none, 8);
    if (raw == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return v;
    }
    // The cache is put around the raw record and KVDisk is given the wrapped one, so reads through
    // the partition pass the cache as well.
    v.disk.reset(new KVDisk(disk_cache_wrap(raw, 8)));
    partition_record* p = part_record_new(&arch_none);
    p->part_offset = offset;
    p->part_size = size;
    p->upart_type = up;
    p->status = STATUS_PRIMARY;
    v.part = std::make_unique<KVFATPartition>(p, v.disk.get());
    return v;
}

class ImageFat : public testing::TestWithParam<ImageVolume> {
protected:
    void SetUp() override
    {
        v_ = OpenImage(GetParam().image, GetParam().order, GetParam().up);
        // A failed ASSERT in SetUp keeps the test body from running, so the bodies can use v_.part
        // without a check of their own.
        ASSERT_TRUE(v_.part);
        ASSERT_EQ(v_.part->Init(), 0);
    }
    bool Fat16() const { return GetParam().up == UP_FAT16; }

    OpenVolume v_;
};

}  // namespace

TEST_P(ImageFat, Geometry)
{
    KVFATPartition& p = *v_.part;
    EXPECT_EQ(p.GetBytesPerSector(), 512);
    EXPECT_EQ(p.GetNumberOfFATs(), 2);
    if (Fat16()) {
        EXPECT_EQ(p.GetFATKind(), 1);
        EXPECT_EQ(p.GetFATEntrySize(), 2u);
        EXPECT_EQ(p.GetSectorsPerCluster(), 4);
        EXPECT_EQ(p.GetReservedSectors(), 4);
        EXPECT_EQ(p.GetRootEntries(), 512);
        EXPECT_EQ(p.GetSectorsPerFAT(), 32u);
        EXPECT_EQ(p.GetTotalSectors(), 32768u);
        EXPECT_EQ(p.GetClusterSize(), 2048u);
        EXPECT_EQ(p.GetLastCluster(), 8168u);
        // Reserved sectors, both FATs and the root add up to 4 + 2 * 32 + 32 = 100 sectors, 51200
        // bytes. The remaining 32668 sectors make 8167 clusters of 4, so the last is 8168.
        EXPECT_EQ(p.GetDataStart(), 51200u);
        EXPECT_EQ(p.GetRootCluster(), 0u);
    } else {
        EXPECT_EQ(p.GetFATKind(), 2);
        EXPECT_EQ(p.GetFATEntrySize(), 4u);
        EXPECT_EQ(p.GetSectorsPerCluster(), 1);
        EXPECT_EQ(p.GetReservedSectors(), 32);
        EXPECT_EQ(p.GetRootEntries(), 0);
        EXPECT_EQ(p.GetSectorsPerFAT(), 630u);
        EXPECT_EQ(p.GetTotalSectors(), 81920u);
        EXPECT_EQ(p.GetClusterSize(), 512u);
        EXPECT_EQ(p.GetLastCluster(), 80629u);
        // 32 + 2 * 630 = 1292 sectors come before the data, 661504 bytes; there is no root area.
        // That leaves 80628 clusters of one sector, ending at 80629. Forgetting the second FAT
        // would shift each file by 630 sectors.
        EXPECT_EQ(p.GetDataStart(), 661504u);
        EXPECT_EQ(p.GetRootCluster(), 2u);
        EXPECT_EQ(p.GetFSInfoSector(), 1);
        EXPECT_EQ(p.GetBackupBootSector(), 6);
    }
}

TEST_P(ImageFat, ListingReadsBackEveryFile)
{
    KVFATPartition& p = *v_.part;
    auto root = FATUtils::GetRootDirectory(p);
    ASSERT_EQ(root->GetDataBlockNum(), 1u);
    auto* rootRun = dynamic_cast<KVCommonDataBlock*>(root->GetDataBlocks().front().get());
    if (Fat16()) {
        EXPECT_EQ(rootRun->GetSize(), 16384);
        // The fixed root ends where the data area begins, so its start is 51200 - 16384 = 34816
        // bytes into the partition.
        EXPECT_EQ(rootRun->GetOffset(), p.GetOffset() + 51200 - 16384);
    } else {
        EXPECT_EQ(rootRun->GetOffset(), p.GetOffset() + p.ClusterToOffset(2));
    }

    KVFileList items = *FATUtils::ReadDirectory(root, p, 1, 0, {});
    EXPECT_EQ(Names(items), (std::multiset<std::string>{"hello.txt", "A long file name.txt", "data.bin", "docs",
                                                       "nested.txt", "eleted.txt", "Removed with a long name.txt",
                                                       "lddir", "one.txt"}));
    EXPECT_TRUE(root->IsChecked());  // it holds deleted items

    struct Want {
        const char* name;
        const char* parent;  // "" for the root
        bool deleted;
        std::string data;
    };
    // Deleted items with a short name alone have lost their first letter, hence eleted.txt and
    // lddir, while the long name survives whole. The deleted files are larger than one cluster on
    // these volumes or lie inside a deleted folder, so reading them back exercises the search
    // through free clusters and the walk into the folder.
    const Want want[] = {
        {"hello.txt", "", false, "hello world\n"},
        {"A long file name.txt", "", false, "a file with a long name\n"},
        {"data.bin", "", false, Repeated("kv fixture data 0123456789 abcdefghijklmnopqrstuvwxyz\n", 40000)},
        {"nested.txt", "docs", false, "inside a folder\n"},
        {"eleted.txt", "", true, Repeated("deleted short name 0123456789\n", 5000)},
        {"Removed with a long name.txt", "", true, Repeated("deleted long name abcdefghij\n", 3000)},
        {"one.txt", "lddir", true, "gone but not forgotten\n"},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.name);
        FilePtr f = Find(items, w.name);
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->IsFolder());
        EXPECT_FALSE(f->IsCorrupted());
        EXPECT_EQ(f->IsDeleted(), w.deleted);
        EXPECT_EQ(f->GetFileSize(), w.data.size());
        EXPECT_EQ(f->GetModifyTime(), kStamp);
        EXPECT_EQ(f->GetCreateTime(), kStamp);
        // Items in the root have parent 0, the root's ID. The others must name the ID of the
        // folder they were found in, looked up by its name.
        EXPECT_EQ(f->GetParentID(), *w.parent ? Find(items, w.parent)->GetID() : 0);
        EXPECT_EQ(Contents(*f), w.data);
    }
    FilePtr docs = Find(items, "docs"), lddir = Find(items, "lddir");
    EXPECT_TRUE(docs->IsFolder());
    EXPECT_FALSE(docs->IsDeleted());
    EXPECT_FALSE(docs->IsChecked());
    EXPECT_TRUE(lddir->IsFolder());
    EXPECT_TRUE(lddir->IsDeleted());
    EXPECT_EQ(docs->GetParentID(), 0);

    // The FAT: a one-cluster file ends at once, data.bin's clusters follow each other.
    EXPECT_EQ(p.GetFATEntry(static_cast<uint32_t>(Find(items, "hello.txt")->GetID())), 1u);
    const auto dataId = static_cast<uint32_t>(Find(items, "data.bin")->GetID());
    EXPECT_EQ(p.GetFATEntry(dataId), dataId + 1);
    EXPECT_FALSE(p.IsClusterFree(dataId));
    EXPECT_TRUE(p.IsClusterFree(static_cast<uint32_t>(Find(items, "eleted.txt")->GetID())));

    // Deleted-only: the live folder without deleted items gives nothing.
    KVFileList deletedOnly = *FATUtils::ReadDirectory(FATUtils::GetRootDirectory(p), p, 1, 1, {});
    // nested.txt is the one item missing here compared with the full listing. Its folder docs has
    // nothing deleted in it, but docs itself remains as an item of the root.
    EXPECT_EQ(Names(deletedOnly), (std::multiset<std::string>{"hello.txt", "A long file name.txt", "data.bin", "docs",
                                                             "eleted.txt", "Removed with a long name.txt", "lddir",
                                                             "one.txt"}));
    EXPECT_FALSE(FATUtils::FindRecycleBin(p));
}

TEST_P(ImageFat, FreeSpaceHoldsNoFile)
{
    KVFATPartition& p = *v_.part;
    KVDataBlockList free;
    ASSERT_EQ(p.GetFreeSpace(free), 0);
    ASSERT_FALSE(free.empty());
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // [begin, end) on the disk
    uint64_t total = 0;
    for (const auto& b : free) {
        auto* run = dynamic_cast<KVCommonDataBlock*>(b.get());
        ASSERT_NE(run, nullptr);
        runs.emplace_back(run->GetOffset(), run->GetOffset() + run->GetSize());
        total += run->GetSize();
    }
    // The comparison is strict: two runs that touch would be one run that was split by mistake.
    for (size_t i = 1; i < runs.size(); ++i)
        EXPECT_LT(runs[i - 1].second, runs[i].first) << "runs sorted, apart (a used cluster between)";
    EXPECT_EQ(total, uint64_t{p.GetFreeClusterCount()} * p.GetClusterSize());
    EXPECT_GE(runs.front().first, p.GetOffset() + p.GetDataStart());
    EXPECT_LE(runs.back().second, p.GetOffset() + p.GetSize());

    // Both helpers use half-open ranges, so a file that ends where a free run begins does not
    // overlap it. They are not opposites: a live block must not touch a run at all, while a
    // deleted one must lie wholly within a single run.
    auto overlaps = [&](uint64_t b, uint64_t e) {
        for (const auto& r : runs)
            if (b < r.second && r.first < e)
                return true;
        return false;
    };
    auto inside = [&](uint64_t b, uint64_t e) {
        for (const auto& r : runs)
            if (r.first <= b && e <= r.second)
                return true;
        return false;
    };
    auto root = FATUtils::GetRootDirectory(p);
    KVFileList items = *FATUtils::ReadDirectory(root, p, 1, 0, {});
    // The root is not part of its own listing and is added by hand, so that its area is also shown
    // to be outside the free space.
    items.push_back(root);
    for (const auto& f : items) {
        for (const auto& b : f->GetDataBlocks()) {
            auto* run = dynamic_cast<KVCommonDataBlock*>(b.get());
            const uint64_t begin = run->GetOffset(), end = begin + run->GetSize();
            if (f->IsDeleted())
                EXPECT_TRUE(inside(begin, end)) << f->GetName() << ": deleted data lies in free clusters";
            else
                EXPECT_FALSE(overlaps(begin, end)) << f->GetName();
        }
    }
}

// Runs the three ImageFat tests on each of the four volumes, with names such as
// Images/ImageFat.Geometry/mbr_1.
INSTANTIATE_TEST_SUITE_P(Images, ImageFat, testing::ValuesIn(kImageFats), ImageName);

// The FAT12 table is decoded as fsstat gives it: the geometry (the fixed
// root directory between the FATs and cluster 2), every chain of its FAT
// CONTENTS, and every cluster outside them free; so a file of several
// clusters is read whole.
TEST(ImageFat12, DecodesItsTwelveBitTable)
{
    OpenVolume v = OpenImage("gpt.img", 1, UP_FAT12);
    ASSERT_TRUE(v.part);
    ASSERT_EQ(v.part->Init(), 0);
    KVFATPartition& p = *v.part;
    EXPECT_EQ(p.GetFATKind(), KVFATPartition::kKindFAT12);
    // An entry takes 12 bits on the disk, yet the size reported is 2 bytes, as for FAT16. Offsets
    // into the table on the disk therefore can't be computed from this value.
    EXPECT_EQ(p.GetFATEntrySize(), 2u);
    uint64_t offset = 0, size = 0;
    ASSERT_TRUE(FindLayout("gpt.img", 1, &offset, &size));
    // fsstat takes the start of the partition in sectors, hence the division. Its error output is
    // dropped; if the tool is missing or fails, the text is empty and the searches below stop the
    // test.
    const std::string stat = command_output("fsstat -o " + std::to_string(offset / 512) + " '" + KV_IMAGE_DIR +
                                            "/gpt.img' 2>/dev/null");
    std::smatch root, area;
    ASSERT_TRUE(std::regex_search(stat, root, std::regex(R"(Root Directory: (\d+) - (\d+))"))) << stat;
    ASSERT_TRUE(std::regex_search(stat, area, std::regex(R"(Cluster Area: (\d+) - )"))) << stat;
    EXPECT_EQ(p.GetRootStart(), std::stoull(root[1]) * 512);
    // fsstat's ranges include both ends, so the number of root sectors is last - first + 1. Times
    // 512 it must equal the number of root entries times 32.
    EXPECT_EQ(p.GetRootEntries() * 32ull, (std::stoull(root[2]) - std::stoull(root[1]) + 1) * 512);
    EXPECT_EQ(p.GetDataStart(), std::stoull(area[1]) * 512);
    EXPECT_EQ(p.GetClusterSize(), 2048u);
    EXPECT_EQ(p.GetLastCluster(), 4082u);  // fsstat: clusters 2 - 4082

    // "60-63 (4) -> EOF": a chain's sectors and where it goes on.
    const uint64_t dataSector = std::stoull(area[1]);
    // A cluster has 4 sectors, and the whole-number division brings each of them to the same
    // cluster. That lets the last sector of a range be converted the same way as the first.
    auto cluster_of = [&](uint64_t sector) { return static_cast<uint32_t>(2 + (sector - dataSector) / 4); };
    std::set<uint32_t> used;
    size_t runs = 0;
    const std::regex run(R"((\d+)-(\d+) \(\d+\) -> (EOF|\d+))");
    for (auto it = std::sregex_iterator(stat.begin(), stat.end(), run); it != std::sregex_iterator(); ++it) {
        const uint32_t first = cluster_of(std::stoull((*it)[1])), last = cluster_of(std::stoull((*it)[2]));
        // Inside a range the clusters follow each other, so an entry holds its own number plus 1.
        // The last one leads to the start of the next range or, at EOF, reads as 1.
        for (uint32_t c = first; c < last; ++c)
            EXPECT_EQ(p.GetFATEntry(c), c + 1) << c;
        EXPECT_EQ(p.GetFATEntry(last), (*it)[3] == "EOF" ? 1u : cluster_of(std::stoull((*it)[3]))) << last;
        for (uint32_t c = first; c <= last; ++c)
            used.insert(c);
        ++runs;
    }
    // If the pattern matched nothing, the loop above would pass without checking a thing and every
    // cluster would be expected to be free. This stops the test in that case.
    ASSERT_GT(runs, 0u) << stat;
    for (uint32_t c = 2; c <= p.GetLastCluster(); ++c) {
        EXPECT_EQ(p.IsClusterFree(c), used.count(c) == 0) << c;
        EXPECT_EQ(p.GetFATEntry(c) == 0, used.count(c) == 0) << c;
    }
    // Clusters 2 to 4082 are 4081, the last number minus 1. Taking away those found in chains must
    // leave the free count.
    EXPECT_EQ(p.GetFreeClusterCount(), p.GetLastCluster() - 1 - used.size());

    auto root_dir = FATUtils::GetRootDirectory(p);
    EXPECT_EQ(root_dir->GetDataSize(), p.GetRootEntries() * 32ull);
    KVFileList items = *FATUtils::ReadDirectory(root_dir, p, 1, 0, {});
    const std::string data = Repeated("kv fixture data 0123456789 abcdefghijklmnopqrstuvwxyz\n", 40000);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"hello.txt", "hello world\n"},
        {"A long file name.txt", "a file with a long name\n"},
        {"nested.txt", "inside a folder\n"},
        {"data.bin", data},
    };
    for (const auto& c : cases) {
        FilePtr f = Find(items, c.name);
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(Contents(*f), c.bytes) << c.name;
    }
    // 40000 bytes need 20 clusters of 2048, so this file comes out right only if the 12-bit links
    // between them are decoded properly, those at odd and at even positions alike.
    EXPECT_EQ(Find(items, "data.bin")->GetFileSize(), 40000u);
    EXPECT_FALSE(FATUtils::FindRecycleBin(p));
}

// The directory walk's core over the bytes of each directory of a fixture
// volume as Sleuth Kit's icat reads them, against what fls lists in that
// directory: every live item by name, kind and size (a file of size 0 is no
// item), every deleted one whose long name survived, and as many items in all.
// (fat_stalelfn.img is left out: there fls gives a deleted file the long
// name of another.)
TEST(DirItemsCore, MatchSleuthKitListings)
{
    struct Case {
        const char* image;
        bool fixedRoot;  // FAT12/16: the root is one area, not clusters
    };
    const Case cases[] = {{"fat12_folders.img", true}, {"fat_attrs.img", true}, {"fat_lfnfrag.img", false},
                          {"fat_recycle.img", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string image = std::string(KV_IMAGE_DIR) + "/" + c.image;
        std::smatch m;
        const std::string stat = command_output("fsstat '" + image + "' 2>/dev/null");
        ASSERT_TRUE(std::regex_search(stat, m, std::regex(R"(Cluster Size: (\d+))"))) << stat;
        const int clusterSize = std::stoi(m[1]);
        // The root (inode 2) and every live folder below it.
        std::vector<std::string> dirs = {"2"};
        for (const FlsEntry& e : fls_entries(image, "-r -D"))
            if (!e.deleted)
                dirs.push_back(e.address);
        for (const std::string& dir : dirs) {
            SCOPED_TRACE("folder " + dir);
            const std::string bytes = command_output("icat '" + image + "' " + dir);
            FATUtils::DirParse how;
            how.rule = KVDirEntry::Rule::Directory;
            // The unit is the cluster size for a directory made of clusters, and 0 for the fixed
            // root, which is one continuous area.
            how.unit = dir == "2" && c.fixedRoot ? 0 : clusterSize;
            how.wholeDirectory = true;
            const std::vector<FATUtils::DirItem> items =
                FATUtils::ParseDirItems(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), how);
            // A name of 8.3 entries alone is shown in lower case.
            const auto lower = [](std::string n) {
                std::transform(n.begin(), n.end(), n.begin(), [](char ch) {
                    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
                });
                return n;
            };
            std::map<std::string, const FATUtils::DirItem*> byName;
            for (const auto& item : items)
                byName[lower(item.name)] = &item;
            size_t listed = 0;
            for (const FlsEntry& e : fls_entries(image, "-l", nullptr, dir)) {
                if (e.virtual_entry())
                    continue;
                std::vector<std::string> fields;
                std::istringstream columns(e.name);
                for (std::string f; std::getline(columns, f, '\t');)
                    fields.push_back(f);
                // The long listing separates its columns with tabs: the name, four times, then the
                // size in column 5. Fewer than six columns means that the output has another form
                // than the one expected here.
                ASSERT_GE(fields.size(), 6u) << e.name;
                const std::string& name = fields[0];
                const uint64_t size = std::stoull(fields[5]);
                if (!e.directory() && size == 0)
                    continue;
                // Counted before the next check, so a deleted short name that can't be compared by
                // name still has to be matched by an item in the total.
                ++listed;
                if (e.deleted && name[0] == '_')
                    continue;  // a deleted 8.3 name: its first letter is lost
                auto it = byName.find(lower(name));
                ASSERT_NE(it, byName.end()) << name;
                EXPECT_EQ(it->second->deleted, e.deleted) << name;
                EXPECT_EQ(it->second->folder, e.directory()) << name;
                if (!e.directory())
                    EXPECT_EQ(it->second->size, size) << name;
            }
            EXPECT_EQ(items.size(), listed);
        }
    }
}

// The serial each kind of boot sector carries, as fsstat and dump.exfat read
// it; a partition table's sector has none.
TEST(BootSectorSerial, MatchesIndependentReaders)
{
    struct Case {
        const char* image;
        const char* command;  // prints the serial
        const char* pattern;  // its hex digits
    };
    // Each pattern has one group with the serial's hex digits. The NTFS pattern skips the first
    // eight digits and captures the last eight, so the comparison is between 32-bit values for all
    // the formats.
    const Case cases[] = {
        {"fat12_folders.img", "fsstat", R"(Volume ID: 0x([0-9a-f]+))"},
        {"fat_attrs.img", "fsstat", R"(Volume ID: 0x([0-9a-f]+))"},
        {"fat32.img", "fsstat", R"(Volume ID: 0x([0-9a-f]+))"},
        // The low half of NTFS's 64-bit serial.
        {"ntfs.img", "fsstat", R"(Volume Serial Number: [0-9A-F]{8}([0-9A-F]{8}))"},
        {"realfiles_exfat.img", "dump.exfat", R"(Volume Serial:\s+0x([0-9a-f]+))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string image = std::string(KV_IMAGE_DIR) + "/" + c.image;
        const std::string out = command_output(std::string(c.command) + " '" + image + "' 2>/dev/null");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex(c.pattern))) << out;
        // Starts out as zeros, so if the image could not be read the serial would come out wrong
        // instead of being made from random memory.
        uint8_t sector[512] = {};
        std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(sector), sizeof sector);
        EXPECT_EQ(BootSectorSerial(sector, sizeof sector), std::stoul(m[1], nullptr, 16));
        // One byte short of a sector gives 0, even though the bytes themselves are good. The same
        // 0 stands for a sector without a serial, so callers can't tell the two cases apart.
        EXPECT_EQ(BootSectorSerial(sector, 511), 0u);
    }
    uint8_t table[512] = {};
    std::ifstream(std::string(KV_IMAGE_DIR) + "/mbr.img", std::ios::binary)
        .read(reinterpret_cast<char*>(table), sizeof table);
    EXPECT_EQ(BootSectorSerial(table, sizeof table), 0u);
}
