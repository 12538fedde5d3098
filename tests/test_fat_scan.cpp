// FAT scans and rebuilds: the directory-sector search, the geometry guessed
// from directory heads, merging and the FAT32 folder repair, the parameter
// sets of a formatted volume, the deleted-file scan and the recovery of
// deleted partitions. Memory volumes cover the edge cases and damaged data;
// the fixture volumes, and copies of them formatted again with mkfs.fat, the
// real cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arch.h"
#include "disk.h"
#include "disk_cache.h"
#include "endian.h"
#include "fatrebuild.h"
#include "fatscan.h"
#include "fatutils.h"
#include "kvdirentry.h"
#include "kvdirtree.h"
#include "kvdisk.h"
#include "kvfatpartition.h"
#include "kvfiledescriptor.h"
#include "kvfiletype.h"
#include "kvtaskstatus.h"
#include "fat_entries.h"
#include "fixture_layout.h"
#include "mem_disk.h"

namespace {

using FilePtr = boost::shared_ptr<KVFileDescriptor>;
using TreePtr = boost::shared_ptr<KVDirTree>;



// The name is the full 11-byte short-name field: one dot and ten spaces, since FAT pads names with
// spaces and stores no terminator. 0x10 is the directory attribute. The cluster is the directory's
// own first cluster, which the search later turns into the descriptor's ID.
Entry Dot(uint32_t cluster)
{
    return ShortEntry(".          ", 0x10, cluster);
}

// Names the parent's first cluster. By FAT convention 0 stands for the root directory, even on
// FAT32, where the root has a cluster number of its own; that is why so many cases below pass 0.
Entry DotDot(uint32_t cluster)
{
    return ShortEntry("..         ", 0x10, cluster);
}

// Lays the entries back to back, 32 bytes apiece, and writes no end mark after them. A directory
// made this way ends because the bytes that follow are zero already, so a caller reusing a place
// must clear it first or write at least as many entries as before. The caller also makes sure that
// there is room.
void Put(uint8_t* at, const std::vector<Entry>& entries)
{
    for (size_t i = 0; i < entries.size(); ++i)
        std::memcpy(at + 32 * i, entries[i].data(), 32);
}



// Lower-case digits without prefix or leading zeros, the form in which the search appends an
// offset to "fatdir" or "fatseg". Sixteen digits and the terminator fit the 24-byte buffer for
// every 64-bit value.
std::string Hex(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

// Gives the first match in list order, and an empty pointer if there is none, so a caller tests
// the result before using it. Empty pointers in the list are passed over.
FilePtr FindName(const KVFileList& list, const std::string& name)
{
    for (const auto& f : list)
        if (f && f->GetName() == name)
            return f;
    return {};
}

// The offset is counted from the start of the disk, not of the partition. The descriptor must have
// at least one data block, since front() of an empty list is undefined; a first block that is no
// disk run gives UINT64_MAX, which matches no offset a case expects.
uint64_t FirstOffset(const FilePtr& f)
{
    auto* run = dynamic_cast<KVCommonDataBlock*>(f->GetDataBlocks().front().get());
    return run ? run->GetOffset() : UINT64_MAX;
}

// ---------------------------------------------------------------- trace checks

// The rules of the two trace types as the file-type list states them: a
// directory's first sector begins with "." and ".."; a segment does not, and
// holds valid file, folder or long-name entries (no volume label) up to its
// end mark. Counts the calls.
std::atomic<int> g_dirChecks{0};
// Set back to 0 by TraceChecks. Several tests read it to learn whether a segment search ran at
// all: 0 means that no sector was even offered to the segment rule.
std::atomic<int> g_segChecks{0};

bool SegmentRule(const uint8_t* data, uint32_t size)
{
    // Directory heads are refused before the entries are looked at. Their "." and ".." could pass
    // as ordinary folder entries, and the same sector would then count both as a head and as a
    // segment.
    if (size < 32 || size % 32 != 0 || FATUtils::BuiltInDirHeaderCheck(data, size))
        return false;
    int entries = 0;
    // Walks the entries up to the first one whose first byte is 0, the end mark. Byte 11 holds the
    // attributes: exactly 0x08 is a volume label and ends the matter, while a long-name entry,
    // with 0x0F there, passes this comparison and is left to IsValidEntry.
    for (uint32_t at = 0; at < size && data[at] != 0; at += 32, ++entries)
        if (data[at + 11] == 0x08 || !KVDirEntry::IsValidEntry(data + at))
            return false;
    // A sector that begins with an end mark has no entry and is no segment. Without this, zeroed
    // free space would be one long row of hits.
    return entries > 0;
}

// Stands in for the file-type list's own checks while TraceChecks has it installed. A type other
// than the two is turned down and not counted.
bool RulesCheck(const std::string& type, const uint8_t* data, uint32_t size)
{
    if (type == "fatdir") {
        ++g_dirChecks;
        return FATUtils::BuiltInDirHeaderCheck(data, size);
    }
    if (type == "fatseg") {
        ++g_segChecks;
        return SegmentRule(data, size);
    }
    return false;
}

// For the search loop: a unit starts with a marker ('D' a head, 'S' a
// segment, 'B' both) and its number; every call is logged.
std::vector<std::pair<std::string, int>> g_markerCalls;

// The call is logged before it is answered, so the log shows refused units too, in the order in
// which they were asked about. The number comes from one byte and wraps after 255; the marker
// tests stay within the first units of the partition, where it is unique.
bool MarkerCheck(const std::string& type, const uint8_t* data, uint32_t)
{
    g_markerCalls.emplace_back(type, data[1]);
    return data[0] == 'B' || (type == "fatdir" && data[0] == 'D') || (type == "fatseg" && data[0] == 'S');
}

// Installs a check for as long as the object lives. The hook is global, so the destructor must run
// however the test ends, also when a failed ASSERT returns early. It puts back nullptr and not
// whatever was installed before; two such objects cannot be nested.
class TraceChecks {
public:
    explicit TraceChecks(FATUtils::TraceTypeCheck check)
    {
        // Counters and log are cleared before the check goes in, so that what a test reads from
        // them belongs to its own searches.
        g_dirChecks = 0;
        g_segChecks = 0;
        g_markerCalls.clear();
        FATUtils::SetTraceTypeCheck(check);
    }
    // With nullptr the checks of the file-type list apply again, which is also how
    // RealChecksRegistered and the "_real" runs reach them.
    ~TraceChecks() { FATUtils::SetTraceTypeCheck(nullptr); }
};

// Makes a new object at each call, so its hit list holds nothing from an earlier search. The name
// selects the rule that the trace check applies.
boost::shared_ptr<KVFileType> Type(const std::string& name)
{
    boost::shared_ptr<KVFileType> t(new KVFileType(name));
    t->Init();
    return t;
}

// Whether the file-type list already carries the "fatdir" and "fatseg" checks.
bool RealChecksRegistered()
{
    // Tries one directory head and one plain file entry on both types. Each type must take its own
    // sector and refuse the other's: accepting is not enough, because a check that says yes to
    // everything would make the results of a search worthless.
    std::vector<uint8_t> head(512, 0), seg(512, 0);
    Put(head.data(), {Dot(5), DotDot(0)});
    Put(seg.data(), {ShortEntry("FILE    TXT", 0x20, 9, 100)});
    // The hook must be out of the way here, or the answers would come from RulesCheck. It is left
    // at nullptr, so a caller that wants another check has to install it afterwards.
    FATUtils::SetTraceTypeCheck(nullptr);
    auto dir = Type("fatdir");
    auto segment = Type("fatseg");
    return FATUtils::CheckTraceType(*dir, head.data(), 512) && !FATUtils::CheckTraceType(*dir, seg.data(), 512) &&
           FATUtils::CheckTraceType(*segment, seg.data(), 512) && !FATUtils::CheckTraceType(*segment, head.data(), 512);
}

// ---------------------------------------------------------------- memory volumes

struct Mem {
    boost::shared_ptr<KVDisk> disk;
    // A plain pointer to the state behind the record that `disk` was made from. Tests use it to
    // change bytes, to mark ranges as unreadable and to read the statistics; nothing is freed
    // through it.
    mem_disk_state* state = nullptr;
    // The offset counts from the start of the device and is not checked against the size of the
    // memory. A test that works inside a partition adds the partition's start itself.
    uint8_t* At(uint64_t offset) { return state->bytes.data() + offset; }
};

// Zero-filled; a device larger than the memory reads zeros past it.
Mem NewMem(uint64_t size, uint64_t deviceSize = 0)
{
    // `size` is the memory really held, `deviceSize` the size the device claims. A claim no larger
    // than the memory, such as the default 0, is ignored. With 1 MiB and 200 MiB, clusters far
    // beyond the first megabyte can be read without 200 MiB being allocated.
    mem_disk_options opt;
    opt.size = size;
    disk_record* record = mem_disk_new(opt);
    Mem m;
    m.state = mem_disk_state_of(record);
    std::fill(m.state->bytes.begin(), m.state->bytes.end(), 0);
    if (deviceSize > size)
        record->real_size = deviceSize;
    m.disk.reset(new KVDisk(record));
    return m;
}

std::unique_ptr<KVFATPartition> FatPart(KVDisk* disk, uint64_t offset, uint64_t size, uint32_t up = UP_FAT32,
                                        bool deleted = false)
{
    // The record is filled in by hand instead of coming from a partition table, hence arch_none.
    // No geometry is set: the caller either runs Init(), which needs a boot sector, or sets it
    // with SetGeometry. STATUS_DELETED is what marks a partition as one to be recovered.
    partition_record* p = part_record_new(&arch_none);
    p->part_offset = offset;
    p->part_size = size;
    p->upart_type = up;
    p->status = deleted ? STATUS_DELETED : STATUS_PRIMARY;
    return std::make_unique<KVFATPartition>(p, disk);
}

void SetGeometry(KVFATPartition& fat, uint32_t clusterSize, uint64_t dataStart, uint32_t last)
{
    // Gives the partition the state that a successful FakeFATPart leaves: no usable FAT, one free
    // range from cluster 2 to the last, and marked as initialised though no boot sector was read.
    // `dataStart` counts from the partition's start; the block offsets of descriptors count from
    // the disk's start.
    fat.SetFATAvailable(0);
    fat.SetClusterSize(clusterSize);
    fat.SetDataStart(dataStart);
    fat.SetLastCluster(last);
    fat.SetFreeClusterMap({{2, last}});
    fat.SetInitialized();
}

// A descriptor as the search records it: one disk run.
FilePtr Hit(KVDisk* disk, uint64_t diskOffset, uint64_t size, int64_t id = 0, int64_t parent = 0, bool head = true)
{
    // The block's offset is a disk offset and goes into the name as well. SearchDirSectors itself
    // builds the name from the partition offset, so for a partition that does not start at 0 these
    // names differ from those of a real search. `head` also decides whether the descriptor is a
    // folder.
    KVDataBlockList blocks;
    blocks.push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(diskOffset, size, disk)));
    return FilePtr(new KVFileDescriptor(id, parent, head, (head ? "fatdir" : "fatseg") + Hex(diskOffset),
                                        static_cast<int64_t>(size), 0, 0, false, blocks, false));
}

// A head written on the disk and recorded as found there.
FilePtr WriteHead(Mem& m, uint64_t diskOffset, uint32_t cluster, uint32_t parent = 0,
                  const std::vector<Entry>& entries = {})
{
    // The descriptor covers 512 bytes whatever is written, which leaves room for 14 entries after
    // "." and "..". Its ID and parent are the two cluster numbers, as the search would read them
    // from the dot entries.
    std::vector<Entry> all{Dot(cluster), DotDot(parent)};
    all.insert(all.end(), entries.begin(), entries.end());
    Put(m.At(diskOffset), all);
    return Hit(m.disk.get(), diskOffset, 512, cluster, parent);
}

// A small FAT32 volume at kBase: 512-byte sectors and clusters, 32 reserved
// sectors, one FAT of 16 sectors, root at cluster 2, `claimedSectors` in the
// boot sector (the memory holds 1 MiB of it).
class SmallFat32 {
public:
    // Because the volume does not start at 0, a disk offset and a partition offset differ by 4096
    // here, and mixing them up changes the outcome.
    static constexpr uint64_t kBase = 4096;
    static constexpr uint64_t kSize = 1 << 20;
    // 48 sectors, or 24576 bytes, from the volume's start. Cluster 2, the first one and the root,
    // lies there, at 28672 on the disk.
    static constexpr uint64_t kDataStart = (32 + 16) * 512;

    explicit SmallFat32(uint32_t claimedSectors = 2048) : mem_(NewMem(kBase + kSize))
    {
        // Fills in the FAT32 boot sector fields: bytes per sector at 11, sectors per cluster at
        // 13, reserved sectors at 14, number of FATs at 16, total sectors at 32, FAT size at 36,
        // root cluster at 44. With 2048 sectors the data area has 2048 - 48 = 2000 clusters,
        // numbered 2 to 2001.
        uint8_t* bs = mem_.At(kBase);
        bs[0] = 0xEB;
        bs[1] = 0x58;
        bs[2] = 0x90;
        put_le16(bs + 11, 512);
        bs[13] = 1;
        put_le16(bs + 14, 32);
        bs[16] = 1;
        bs[21] = 0xF8;
        // Only this field changes with `claimedSectors`. The partition that Open() makes keeps its
        // size of 1 MiB, so the boot sector can claim gigabytes while the partition's name and
        // range stay the same.
        put_le32(bs + 32, claimedSectors);
        put_le32(bs + 36, 16);
        put_le32(bs + 44, 2);
        put_le16(bs + 48, 1);
        put_le16(bs + 50, 6);
        bs[510] = 0x55;
        bs[511] = 0xAA;
        // Entries 0 and 1 are reserved and carry the media byte and an end mark. Entry 2 ends the
        // root's chain at once: the root is one cluster with room for 16 entries. The other
        // entries are 0, so their clusters count as free until a test says otherwise.
        SetFat(0, 0x0FFFFFF8);
        SetFat(1, 0x0FFFFFFF);
        SetFat(2, 0x0FFFFFFF);
    }
    // The FAT follows the 32 reserved sectors, with 4 bytes per cluster. Its 16 sectors hold 2048
    // entries, so the cluster must be below 2048; a larger one would write into the data area.
    void SetFat(uint32_t cluster, uint32_t value) { put_le32(mem_.At(kBase + 32 * 512 + 4ull * cluster), value); }
    // Cluster numbers begin at 2, hence the subtraction. The memory ends with cluster 2001, and
    // nothing here stops a larger number.
    uint8_t* Cluster(uint32_t c) { return mem_.At(kBase + kDataStart + (c - 2) * 512ull); }
    // Makes a new partition object on the same memory without initialising it. A test can open the
    // volume twice, once as it stands and once as deleted, and both see the same bytes.
    std::unique_ptr<KVFATPartition> Open(bool deleted = false)
    {
        return FatPart(mem_.disk.get(), kBase, kSize, UP_FAT32, deleted);
    }
    Mem& Memory() { return mem_; }

    // A directory segment at cluster 10 listing two files at 20 and 21.
    void PlantSegment()
    {
        // The FAT entries of clusters 10, 20 and 21 stay 0, so all three lie in free space, and no
        // directory names cluster 10. The sizes 10 and 11 are the exact lengths of the two texts,
        // so contents can be compared without padding.
        Put(Cluster(10), {ShortEntry("FILE1   TXT", 0x20, 20, 10), ShortEntry("FILE2   TXT", 0x20, 21, 11)});
        std::memcpy(Cluster(20), "first one.", 10);
        std::memcpy(Cluster(21), "second one.", 11);
    }

private:
    Mem mem_;
};

// Every descriptor below `folder`, by name, with its parent's name.
void Walk(const KVFileDescriptor* folder, std::multimap<std::string, std::pair<std::string, KVFileDescriptor*>>& out)
{
    // Goes depth first and leaves out `folder` itself. The result is a multimap because one name
    // may occur in several folders. It holds plain pointers into the tree, so the tree must
    // outlive it.
    for (const auto& child : KVDirTree::GetChildren(folder)) {
        out.emplace(child->GetName(), std::make_pair(folder->GetName(), child.get()));
        if (child->IsFolder())
            Walk(child.get(), out);
    }
}

std::map<std::string, std::string> FileContents(const KVDirTree& tree)
{
    // Folders are left out, and of several files with one name the last one visited is kept. That
    // suits volumes whose file names differ; a test that cares about duplicates uses Walk
    // directly.
    std::multimap<std::string, std::pair<std::string, KVFileDescriptor*>> all;
    Walk(tree.GetRoot().get(), all);
    std::map<std::string, std::string> files;
    for (auto& item : all)
        if (!item.second.second->IsFolder())
            files[item.first] = Contents(*item.second.second);
    return files;
}

// ---------------------------------------------------------------- fixture volumes

bool FindLayout(const std::string& image, int order, uint64_t* offset, uint64_t* size)
{
    // The two results are written only when the row is found; on failure they keep what the caller
    // put there.
    layout_row r;
    if (!find_layout_row(KV_IMAGE_DIR, image, order, &r))
        return false;
    *offset = r.offset;
    *size = r.size;
    return true;
}

struct Volume {
    // Declared before the partition on purpose of order: members are destroyed in reverse, so the
    // partition, which was given a plain pointer to this disk, goes first.
    boost::shared_ptr<KVDisk> disk;
    std::unique_ptr<KVFATPartition> part;
};

// Read-only, through the read cache, like the program opens a device.
Volume OpenFile(const std::string& path, uint64_t offset, uint64_t size, uint32_t up, bool deleted = false)
{
    // On failure the test is marked as failed and a Volume without a partition comes back.
    // ADD_FAILURE does not leave the calling test, so callers check `part` before they use it.
    Volume v;
    disk_record* raw = file_test_availability_win32(path.c_str(), 0, &arch_none, 8);
    if (raw == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return v;
    }
    v.disk.reset(new KVDisk(disk_cache_wrap(raw, 8)));
    v.part = FatPart(v.disk.get(), offset, size, up, deleted);
    return v;
}

struct ImageVolume {
    // File name within KV_IMAGE_DIR. Together with `order` it selects the row of layout.tsv that
    // says where the volume begins and how long it is.
    const char* image;
    int order;
    uint32_t up;
};

// The deleted-file tests run once for each of these volumes: one FAT16 and three FAT32. The FAT16
// one matters because functions with FAT32 in their names are expected to handle it too.
const ImageVolume kImageFats[] = {
    {"mbr.img", 1, UP_FAT16},
    {"mbr.img", 5, UP_FAT32},
    {"gpt.img", 2, UP_FAT32},
    {"fat32.img", 0, UP_FAT32},
};

Volume OpenImage(const ImageVolume& iv, bool deleted = false)
{
    uint64_t offset = 0, size = 0;
    if (!FindLayout(iv.image, iv.order, &offset, &size)) {
        ADD_FAILURE() << iv.image << " #" << iv.order << " missing from layout.tsv";
        return {};
    }
    return OpenFile(std::string(KV_IMAGE_DIR) + "/" + iv.image, offset, size, iv.up, deleted);
}

// An image volume copied into memory, to be damaged there.
Volume MemCopy(const ImageVolume& iv, Mem* mem)
{
    // The copy starts at offset 0 of the memory disk, so for this volume partition offsets and
    // disk offsets are the same number. FixOnFat32 relies on that when it passes ClusterToOffset()
    // straight to At().
    uint64_t offset = 0, size = 0;
    if (!FindLayout(iv.image, iv.order, &offset, &size)) {
        ADD_FAILURE() << iv.image << " missing from layout.tsv";
        return {};
    }
    *mem = NewMem(size);
    std::ifstream in(std::string(KV_IMAGE_DIR) + "/" + iv.image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(mem->At(0)), static_cast<std::streamsize>(size));
    // A file that ends early sets the stream's fail bit, so this also catches an image shorter
    // than its layout row says.
    EXPECT_TRUE(in.good());
    Volume v;
    v.disk = mem->disk;
    v.part = FatPart(mem->disk.get(), 0, size, iv.up);
    return v;
}

std::string ParamName(const testing::TestParamInfo<ImageVolume>& info)
{
    // Test names may hold only letters, digits and underscores, so the extension with its dot is
    // cut off: "mbr.img" with order 5 becomes "mbr_5".
    std::string image = info.param.image;
    return image.substr(0, image.find('.')) + "_" + std::to_string(info.param.order);
}

}  // namespace

// ================================================================ directory-sector search

class SectorSearch : public testing::Test {
protected:
    static constexpr uint64_t kPart = 4096;  // partition start on the disk
    static constexpr int kUnit = 512;

    void SetUp() override
    {
        mem_ = NewMem(1 << 20);
        part_ = FatPart(mem_.disk.get(), kPart, (1 << 20) - kPart);
        // The stop flag is global. A request left over from another test would end the search
        // after its first unit.
        g_TaskStatus.SetStopRequested(false);
        // Every unit carries its number (from the partition's start) in its second byte.
        for (uint64_t u = 0; kPart + (u + 1) * kUnit <= mem_.state->bytes.size(); ++u)
            mem_.At(kPart + u * kUnit)[1] = static_cast<uint8_t>(u);
    }
    // Marks unit `i` of a block starting at partition offset `at` (a multiple of the unit).
    void Mark(uint64_t at, int i, char marker)
    {
        // Changes byte 0 only; the unit's number in byte 1 stays, and that is what MarkerCheck
        // logs.
        uint8_t* p = mem_.At(kPart + at + uint64_t{kUnit} * i);
        p[0] = static_cast<uint8_t>(marker);
    }
    // Takes partition offsets and stores disk offsets, as the blocks of a partition's free space
    // do. Runs are searched in the order given.
    KVDataBlockList Blocks(std::initializer_list<std::pair<uint64_t, uint64_t>> runs)  // partition offset, size
    {
        KVDataBlockList list;
        for (const auto& r : runs)
            list.push_back(
                boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(kPart + r.first, r.second, mem_.disk.get())));
        return list;
    }
    // The units offered to one type, in order of the calls and with repeats, so a test can tell a
    // unit that was asked about and refused from one that was never reached.
    std::vector<int> Checked(const std::string& type) const
    {
        std::vector<int> units;
        for (const auto& c : g_markerCalls)
            if (c.first == type)
                units.push_back(c.second);
        return units;
    }

    Mem mem_;
    std::unique_ptr<KVFATPartition> part_;
};

TEST_F(SectorSearch, HitsAreNamedByOffsetAndLinkedByTheirDotEntries)
{
    TraceChecks checks(RulesCheck);
    // The block does not start at the partition's beginning, and the partition not at the disk's.
    // Offset within the block, within the partition and on the disk are therefore three different
    // numbers, and the name and the data block below must each use the right one.
    const uint64_t block = 8192;
    Put(mem_.At(kPart + block + 2 * kUnit), {Dot(7), DotDot(3), ShortEntry("A       TXT", 0x20, 9, 5)});
    Put(mem_.At(kPart + block + 4 * kUnit), {ShortEntry("B       TXT", 0x20, 11, 5)});
    Entry badDot = Dot(12);
    // Bytes 24 and 25 are the write date: the year since 1980 from bit 9, the month from bit 5,
    // the day below. This gives 2023, month 13, day 1. The sector still passes as a head, because
    // the head check does not depend on that date.
    put_le16(&badDot[24], (43 << 9) | (13 << 5) | 1);  // write month 13: no entry can be made of it
    Put(mem_.At(kPart + block + 6 * kUnit), {badDot, DotDot(3)});

    auto dir = Type("fatdir"), seg = Type("fatseg");
    KVDataBlockList blocks = Blocks({{block, 8 * kUnit}});
    // Limit 0 means no limit. The result 0 stands for a search that ran to its end, not for the
    // number of hits, which the type objects hold.
    ASSERT_EQ(FATUtils::SearchDirSectors(part_.get(), blocks, kUnit, {dir, seg}, 0), 0);

    ASSERT_EQ(dir->GetFileCount(), 2);
    ASSERT_EQ(seg->GetFileCount(), 1);
    FilePtr head = dir->GetFileList()->front();
    // The name carries the partition offset, the data block further down the disk offset; here
    // they differ by kPart, 4096.
    EXPECT_EQ(head->GetName(), "fatdir" + Hex(block + 2 * kUnit));
    EXPECT_EQ(head->GetID(), 7);
    EXPECT_EQ(head->GetParentID(), 3);
    EXPECT_TRUE(head->IsFolder());
    EXPECT_FALSE(head->IsDeleted());
    EXPECT_FALSE(head->IsChecked());
    EXPECT_EQ(head->GetModifyTime(), 0);
    ASSERT_EQ(head->GetDataBlockNum(), 1u);
    auto* run = dynamic_cast<KVCommonDataBlock*>(head->GetDataBlocks().front().get());
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->GetOffset(), kPart + block + 2 * kUnit);
    EXPECT_EQ(run->GetSize(), kUnit);
    EXPECT_EQ(run->GetDisk(), mem_.disk.get());

    FilePtr broken = dir->GetFileList()->back();
    EXPECT_EQ(broken->GetID(), 0);  // its "." entry cannot be made
    // The two dot entries are read independently, so an unusable "." costs the ID but not the
    // parent.
    EXPECT_EQ(broken->GetParentID(), 3);

    FilePtr segment = seg->GetFileList()->front();
    EXPECT_EQ(segment->GetName(), "fatseg" + Hex(block + 4 * kUnit));
    EXPECT_EQ(segment->GetID(), 0);
    EXPECT_EQ(segment->GetParentID(), 0);
    // A segment is recorded as a plain file of one unit. It has no dot entries, so there is no
    // cluster or parent to take from it and both numbers stay 0.
    EXPECT_FALSE(segment->IsFolder());
    EXPECT_EQ(segment->GetFileSize(), static_cast<uint64_t>(kUnit));
    EXPECT_TRUE(g_TaskStatus.IsStoppable());
}

TEST_F(SectorSearch, TailShorterThanAUnitIsNotSearched)
{
    TraceChecks checks(MarkerCheck);
    Mark(0, 3, 'D');
    Mark(0, 10, 'D');  // the start of the 200-byte tail
    // Ten whole units and 200 bytes, 5320 bytes in all. The tail counts in the total but is not
    // searched, so progress stops short of 1 although the search is complete.
    KVDataBlockList blocks = Blocks({{0, 10 * kUnit + 200}});
    auto dir = Type("fatdir");
    ASSERT_EQ(FATUtils::SearchDirSectors(part_.get(), blocks, kUnit, {dir}, 0), 0);
    EXPECT_EQ(dir->GetFileCount(), 1);
    EXPECT_EQ(Checked("fatdir"), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(g_TaskStatus.GetTotal(), 10u * kUnit + 200);
    EXPECT_DOUBLE_EQ(g_TaskStatus.GetProgress(), 0.96);  // 5120 of 5320 bytes, cut to two decimals
}

TEST_F(SectorSearch, SectorBothTypesAcceptIsOneHitInEach)
{
    TraceChecks checks(MarkerCheck);
    Mark(0, 1, 'B');
    KVDataBlockList blocks = Blocks({{0, 4 * kUnit}});
    auto dir = Type("fatdir"), seg = Type("fatseg");
    // The types are given in the opposite order to the other tests. A hit by the first type does
    // not keep the second from being asked about the same unit.
    ASSERT_EQ(FATUtils::SearchDirSectors(part_.get(), blocks, kUnit, {seg, dir}, 0), 0);
    ASSERT_EQ(dir->GetFileCount(), 1);
    ASSERT_EQ(seg->GetFileCount(), 1);
    EXPECT_EQ(FirstOffset(dir->GetFileList()->front()), FirstOffset(seg->GetFileList()->front()));
}

TEST_F(SectorSearch, LimitEndsRightAfterTheLastHeadWanted)
{
    TraceChecks checks(MarkerCheck);
    Mark(0, 2, 'D');
    Mark(0, 4, 'D');
    Mark(0, 6, 'D');
    // Sixteen units in two runs, with heads in units 2, 4 and 6. With a limit of 2 the search ends
    // at unit 4, so unit 6 and the second run are not touched.
    KVDataBlockList blocks = Blocks({{0, 8 * kUnit}, {16 * kUnit, 8 * kUnit}});
    auto dir = Type("fatdir"), seg = Type("fatseg");
    // The limit counts heads, not segments. "fatdir" comes first in the list, so when unit 4
    // brings the second head the search returns before "fatseg" is asked about it. Unit 4 is then
    // not counted as done either, which leaves progress at 4 of 16.
    ASSERT_EQ(FATUtils::SearchDirSectors(part_.get(), blocks, kUnit, {dir, seg}, 2), 0);
    EXPECT_EQ(dir->GetFileCount(), 2);
    EXPECT_EQ(Checked("fatdir"), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(Checked("fatseg"), (std::vector<int>{0, 1, 2, 3}));  // not the fifth unit
    EXPECT_DOUBLE_EQ(g_TaskStatus.GetProgress(), 0.25);            // 4 of 16 units counted
}

TEST_F(SectorSearch, StopRequestEndsAfterTheCurrentUnit)
{
    TraceChecks checks(MarkerCheck);
    Mark(0, 0, 'D');
    Mark(0, 1, 'D');
    KVDataBlockList blocks = Blocks({{0, 4 * kUnit}, {8 * kUnit, 4 * kUnit}});
    auto dir = Type("fatdir");
    // The request is there before the search starts. It is looked at after a unit has been judged,
    // so unit 0 is still searched and its hit kept, and the second head in unit 1 is not seen.
    g_TaskStatus.SetStopRequested(true);
    ASSERT_EQ(FATUtils::SearchDirSectors(part_.get(), blocks, kUnit, {dir}, 0), 0);
    // The search takes the request back once it has obeyed it; otherwise the next operation would
    // stop at once too.
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());
    EXPECT_EQ(dir->GetFileCount(), 1);  // found before the stop, kept
    EXPECT_EQ(Checked("fatdir"), (std::vector<int>{0}));
    EXPECT_DOUBLE_EQ(g_TaskStatus.GetProgress(), 0.12);  // 1 of 8 units
}

TEST_F(SectorSearch, BadArgumentsReadNothing)
{
    TraceChecks checks(MarkerCheck);
    KVDataBlockList blocks = Blocks({{0, 4 * kUnit}});
    boost::shared_ptr<KVFileType> none;
    struct Case {
        const char* what;
        KVFileTypeList types;
        int unit;
        int limit;
        bool partition;
    };
    // One fault in each row, everything else being valid, so a row fails for the reason its text
    // gives. The wrong number of types, a type that is neither of the two, an empty pointer, a
    // negative limit and a unit that is not positive are all refused with -1.
    const Case cases[] = {
        {"three types", {Type("fatdir"), Type("fatseg"), Type("fatdir")}, kUnit, 0, true},
        {"mft", {Type("fatdir"), Type("mft")}, kUnit, 0, true},
        {"no type", {}, kUnit, 0, true},
        {"empty type pointer", {none}, kUnit, 0, true},
        {"negative limit", {Type("fatdir")}, kUnit, -1, true},
        {"unit 0", {Type("fatdir")}, 0, 0, true},
        {"negative unit", {Type("fatdir")}, -512, 0, true},
        {"no partition", {Type("fatdir")}, kUnit, 0, false},
    };
    for (const auto& c : cases) {
        const uint64_t reads = mem_.state->stats.raw_reads;
        // Total and done are set to 1 first, which is a progress of 100 percent. The 0.0 expected
        // afterwards then proves that the refused call really set the progress back and did not
        // just find it at 0.
        g_TaskStatus.SetTotal(1);
        g_TaskStatus.SetDone(1);
        EXPECT_EQ(FATUtils::SearchDirSectors(c.partition ? part_.get() : nullptr, blocks, c.unit, c.types, c.limit), -1)
            << c.what;
        // Compares the device's own counter of reads, so even a read whose result was thrown away
        // would show.
        EXPECT_EQ(mem_.state->stats.raw_reads, reads) << c.what;
        EXPECT_EQ(g_TaskStatus.GetTotal(), 4u * kUnit) << c.what;  // set before the arguments are tested
        EXPECT_DOUBLE_EQ(g_TaskStatus.GetProgress(), 0.0) << c.what;
    }
    EXPECT_TRUE(g_markerCalls.empty());
}

namespace {
// A block that is no disk run: the search passes it over.
class MemoryBlock : public KVFileDataBlock {
public:
    void SetSize(int64_t) override {}
    // Two units long. Read() fills them with 'D', which MarkerCheck accepts as heads, so the block
    // would give hits at once if the search read it.
    int64_t GetSize() const override { return 1024; }
    int Read(char* buffer, uint64_t, int size) override
    {
        std::memset(buffer, 'D', static_cast<size_t>(size));
        return size;
    }
    int Write(const char*, uint64_t, int) override { return 0; }
    int GetMemoryUsage() const override { return 0; }
    std::string ToString() const override { return "memory"; }
    bool IsNonResident() const override { return false; }
};
}  // namespace

TEST_F(SectorSearch, BlocksThatAreNoDiskRunAndFailedReadsFindNothing)
{
    TraceChecks checks(MarkerCheck);
    Mark(0, 0, 'D');
    KVDataBlockList blocks = Blocks({{0, 4 * kUnit}});
    blocks.push_front(boost::shared_ptr<KVFileDataBlock>(new MemoryBlock));
    // A run filled with one byte value rather than lying on the disk: four units of 'D'. It is a
    // KVCommonDataBlock as real runs are, so its class alone does not tell that it has no place on
    // the disk.
    auto fill = boost::shared_ptr<KVCommonDataBlock>(new KVCommonDataBlock(0, 0, mem_.disk.get()));
    fill->SetFill(2048, 'D');
    blocks.push_front(fill);
    // The unit after the head cannot be read: the head's bytes must not be
    // judged again as if they lay there.
    mem_.state->bad.push_back({kPart + kUnit, kPart + 2 * kUnit, true});

    auto dir = Type("fatdir");
    ASSERT_EQ(FATUtils::SearchDirSectors(part_.get(), blocks, kUnit, {dir}, 0), 0);
    ASSERT_EQ(dir->GetFileCount(), 1);
    EXPECT_EQ(FirstOffset(dir->GetFileList()->front()), kPart);
    // One call for each unit of the real run. The unreadable unit is still offered to the check,
    // but not with the head's bytes, or there would be two hits. The six units of the other two
    // blocks are not offered at all.
    EXPECT_EQ(Checked("fatdir").size(), 4u);
}

// ================================================================ geometry

class Geometry : public testing::Test {
protected:
    void SetUp() override { mem_ = NewMem(8 << 20); }
    // CalcClusterFromDirs checks again that each head is a directory head, so a rule must be
    // installed even though no search runs here.
    TraceChecks checks_{RulesCheck};
    Mem mem_;
};

TEST_F(Geometry, ClusterSizeFromHeads)
{
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint64_t>> heads;  // cluster, disk offset
        int expect;
    };
    // The size is the distance between the outer heads divided by the difference of their cluster
    // numbers: 32768 / (11 - 3) = 4096. 9216 / 3 = 3072 is refused because it is no power of two,
    // and 128 KiB because it is too large. The last gap is 4 GiB + 4096, which would look like a
    // good 4096 if it were cut to 32 bits.
    const Case cases[] = {
        {"3 and 11, 32768 apart", {{3, 65536}, {11, 65536 + 32768}}, 4096},
        {"3 and 6, 3072 apart", {{3, 65536}, {6, 65536 + 3072}}, 1024},
        {"3 and 6, 9216 apart: 3072", {{3, 65536}, {6, 65536 + 9216}}, -1},
        {"the first and the last name one cluster", {{9, 65536}, {4, 65536 + 8192}, {9, 65536 + 16384}}, -1},
        {"extremes of unsorted heads", {{20, 65536 + 16 * 8192}, {4, 65536}, {12, 65536 + 8 * 8192}}, 8192},
        {"extremes only, the middle disagrees", {{20, 65536 + 16 * 8192}, {4, 65536}, {12, 65536 + 512}}, 8192},
        {"one head", {{3, 65536}}, -1},
        {"no head", {}, -1},
        {"a cluster of 128 KiB", {{3, 65536}, {4, 65536 + 131072}}, -1},
        {"a gap wider than 4 GiB per cluster", {{3, 0}, {4, (1ull << 32) + 4096}}, -1},
    };
    for (const auto& c : cases) {
        KVFileList heads;
        bool pastMemory = false;
        for (const auto& h : c.heads) {
            // A head beyond the 8 MiB of memory can only be described, not written. That concerns
            // the last row, whose second head lies past 4 GiB.
            if (h.second + 512 <= mem_.state->bytes.size()) {
                heads.push_back(WriteHead(mem_, h.second, h.first));
            } else {
                heads.push_back(Hit(mem_.disk.get(), h.second, 512, h.first));
                pastMemory = true;
            }
        }
        // Heads that cannot be written here: only their offsets are judged.
        if (pastMemory)
            FATUtils::SetTraceTypeCheck([](const std::string&, const uint8_t*, uint32_t) { return true; });
        EXPECT_EQ(FATUtils::CalcClusterFromDirs(heads), c.expect) << c.what;
        // Puts the strict rule back, since the row before may have replaced it by one that accepts
        // everything.
        FATUtils::SetTraceTypeCheck(RulesCheck);
    }
}

TEST_F(Geometry, HeadsWithoutDataOrOfOtherKindsAreRefused)
{
    FilePtr a = WriteHead(mem_, 65536, 3), b = WriteHead(mem_, 65536 + 4096, 4);
    FilePtr empty(new KVFileDescriptor(5, 0, true, "empty", 0, 0, 0, false, {}, false));
    FilePtr longer = WriteHead(mem_, 65536 + 8192, 5);
    // Adds the sector right behind the first one, so the head has 1024 bytes where a single sector
    // is expected.
    longer->AddDataBlock(65536 + 8192 + 512, 512, mem_.disk.get());
    FilePtr notHead = Hit(mem_.disk.get(), 65536 + 16384, 512, 7);  // zeros there
    struct Case {
        const char* what;
        KVFileList heads;
        int expect;
    };
    // Two kinds of refusal: -2 when a descriptor is missing or does not hold exactly the data a
    // head should have, -3 when the data is there but its bytes are no directory head. The
    // position in the list makes no difference, as the two -3 rows show.
    const Case cases[] = {
        {"a head without data", {a, empty}, -2},
        {"an empty pointer", {a, FilePtr()}, -2},
        {"a larger head", {a, longer}, -2},
        {"not a directory head", {a, notHead}, -3},
        {"not a directory head first", {notHead, a}, -3},
        {"sound", {a, b}, 4096},
    };
    for (auto c : cases)
        EXPECT_EQ(FATUtils::CalcClusterFromDirs(c.heads), c.expect) << c.what;
}

TEST_F(Geometry, DataStart)
{
    const uint64_t p = 1 << 20;
    struct Case {
        const char* what;
        uint64_t headOffset;
        int64_t id;
        int clusterBytes;
        uint64_t expect;
    };
    // The result is head offset - partition start - (cluster - 2) * cluster bytes. In the first
    // row that is 4 MiB + 12288 - 3 * 4096 = 4 MiB. In the second the product is 9830334464, more
    // than 32 bits hold. Cluster 100 in the seventh row would need 98 * 4096 = 401408 bytes before
    // a head that lies at 8192.
    const Case cases[] = {
        {"4 MiB", p + (4 << 20) + 3 * 4096, 5, 4096, 4 << 20},
        {"more than 4 GiB into the data area", p + (4 << 20) + 299998ull * 32768, 300000, 32768, 4 << 20},
        {"only the low 32 bits of the ID", p + (4 << 20) + 3 * 4096, (int64_t{1} << 32) + 5, 4096, 4 << 20},
        {"cluster bytes below 512", p + 8192, 5, 256, 0},
        {"ID 0", p + 8192, 0, 4096, 0},
        {"ID 1: no such cluster", p + 8192, 1, 4096, 0},
        {"the data area would begin before the partition", p + 8192, 100, 4096, 0},
        {"the head lies before the partition", p - 4096, 2, 4096, 0},
    };
    for (const auto& c : cases) {
        // Nothing is written at these offsets: the calculation goes by the descriptor's place and
        // ID and does not need the sector. 0 is the answer for failure.
        FilePtr head = Hit(mem_.disk.get(), c.headOffset, 512, c.id);
        EXPECT_EQ(FATUtils::CalcDataStart(p, *head, c.clusterBytes), c.expect) << c.what;
    }
    FilePtr noBlock(new KVFileDescriptor(5, 0, true, "x", 0, 0, 0, false, {}, false));
    EXPECT_EQ(FATUtils::CalcDataStart(p, *noBlock, 4096), 0u);
}

TEST_F(Geometry, FakePartitionFromHeads)
{
    const uint64_t p = 1 << 20;
    const uint64_t gib = 1ull << 30;
    // Clusters 5 and 12 lie 7 * 4096 bytes apart, which gives 4096 bytes per cluster; the data
    // start follows from either head.
    KVFileList heads{WriteHead(mem_, p + (4 << 20) + 3 * 4096, 5), WriteHead(mem_, p + (4 << 20) + 10 * 4096, 12)};
    auto fat = FatPart(mem_.disk.get(), p, gib);
    ASSERT_EQ(KVFATUtils::FakeFATPart(heads, *fat), 0);
    // The data area has 261120 whole clusters, and since numbering begins at 2 the last one is
    // that count plus 1: 261121.
    const uint32_t last = static_cast<uint32_t>((gib - (4 << 20)) / 4096 + 1);
    EXPECT_EQ(fat->IsFATAvailable(), 0);
    EXPECT_EQ(fat->GetClusterSize(), 4096u);
    EXPECT_EQ(fat->GetDataStart(), 4u << 20);
    EXPECT_EQ(fat->GetLastCluster(), last);
    EXPECT_EQ(fat->GetFreeClusterMap(), (KVFATPartition::FreeClusterMap{{2, last}}));
    EXPECT_TRUE(fat->IsInitialized());
    EXPECT_EQ(fat->ClusterToOffset(5), (4u << 20) + 3 * 4096);

    struct Case {
        const char* what;
        KVFileList heads;
        uint64_t partSize;
    };
    // Each row stops the guess at another step: too few heads, one head given twice so that there
    // is no distance, a data area that would begin before the partition, and a data start at 4 MiB
    // in a partition that ends there.
    const Case failures[] = {
        {"one head", {heads.front()}, gib},
        {"no cluster size", {heads.front(), heads.front()}, gib},
        {"no data start", {WriteHead(mem_, p + 8192, 100), WriteHead(mem_, p + 8192 + 4096, 101)}, gib},
        {"the data area starts past the partition's end", heads, 4 << 20},
    };
    for (auto c : failures) {
        auto untouched = FatPart(mem_.disk.get(), p, c.partSize);
        EXPECT_EQ(KVFATUtils::FakeFATPart(c.heads, *untouched), -1) << c.what;
        // A failed guess must leave the partition as it was. The geometry is stored only once all
        // of it is known, so a caller may try something else with the same object.
        EXPECT_FALSE(untouched->IsInitialized()) << c.what;
        EXPECT_EQ(untouched->IsFATAvailable(), 1) << c.what;
        EXPECT_EQ(untouched->GetClusterSize(), 0u) << c.what;
        EXPECT_TRUE(untouched->GetFreeClusterMap().empty()) << c.what;
    }
}

TEST_F(Geometry, LoneHeadTakesTheVolumesOwnGeometryOrWhatItsEntriesConfirm)
{
    // A head at cluster 5 listing a folder at cluster 9 and a picture at 12.
    const uint64_t p = 1 << 20, size = 6 << 20, headAt = 0x40000;
    struct Layout {
        uint32_t clusterSize;
        uint64_t dataStart;
    };
    // k4 and k8 both put cluster 5 exactly on the head: 0x40000 less three clusters of 4096 or
    // 8192 bytes. `off` puts it at 0x20000 + 3 * 2048 = 137216, away from the head at 262144, so
    // that geometry cannot belong to it.
    const Layout k4{4096, headAt - 3 * 4096}, k8{8192, headAt - 3 * 8192}, off{2048, 0x20000};
    const Layout none{0, 0};
    // The start of a JPEG: SOI, an APP0 segment, then a frame.
    const std::vector<uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                                    0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                                    0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03,
                                    0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    struct Case {
        const char* what;
        Layout boot;     // the volume's boot sector now; none: unreadable
        Layout planted;  // where the entries' data lies; none: nowhere
        bool entries;
        Layout expect;  // none: no geometry
    };
    const Case cases[] = {
        {"the volume's geometry fits and the entries confirm it", k4, k4, true, k4},
        {"the volume's geometry fits, nothing to confirm it with", k4, none, false, k4},
        {"the volume's geometry fits, the entries' data is gone", k4, none, true, k4},
        {"no boot sector: the entries tell the size", none, k8, true, k8},
        {"a boot sector that does not fit the head is passed over", off, k8, true, k8},
        {"the entries confirm another size than the fitting boot sector", k4, k8, true, k8},
        {"no boot sector, nothing to confirm", none, none, true, none},
        {"a boot sector that does not fit, nothing to confirm", off, none, false, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New memory for every row. Otherwise the folder and picture planted for an earlier layout
        // could still be found and confirm the wrong cluster size.
        mem_ = NewMem(8 << 20);
        std::vector<Entry> entries;
        if (c.entries)
            entries = {ShortEntry("SUB        ", 0x10, 9), ShortEntry("PIC     JPG", 0x20, 12, 3000)};
        KVFileList heads{WriteHead(mem_, p + headAt, 5, 0, entries)};
        if (c.planted.clusterSize != 0) {
            // Plants what the two entries name, under the layout being tried: cluster 9 is 7
            // clusters past the data start, cluster 12 is 10. A folder is confirmed by its own "."
            // and "..", the picture by how a JPEG begins.
            const uint64_t base = p + c.planted.dataStart;
            Put(mem_.At(base + 7 * c.planted.clusterSize), {Dot(9), DotDot(5)});
            std::memcpy(mem_.At(base + 10 * c.planted.clusterSize), jpeg.data(), jpeg.size());
        }
        // Plays the volume as it is known now. Where the row has no boot geometry it stays
        // uninitialised, like a volume whose boot sector cannot be read.
        auto volume = FatPart(mem_.disk.get(), p, size);
        if (c.boot.clusterSize != 0)
            SetGeometry(*volume, c.boot.clusterSize, c.boot.dataStart, 1000);
        auto fat = FatPart(mem_.disk.get(), p, size);
        if (c.expect.clusterSize == 0) {
            EXPECT_EQ(KVFATUtils::FakeFATPart(heads, *fat, volume.get()), -1);
            EXPECT_FALSE(fat->IsInitialized());
            continue;
        }
        ASSERT_EQ(KVFATUtils::FakeFATPart(heads, *fat, volume.get()), 0);
        EXPECT_EQ(fat->GetClusterSize(), c.expect.clusterSize);
        EXPECT_EQ(fat->GetDataStart(), c.expect.dataStart);
        // Whatever size wins, cluster 5 must lead back to the head itself; a geometry that breaks
        // this is wrong by definition.
        EXPECT_EQ(fat->ClusterToOffset(5), headAt);
        EXPECT_EQ(fat->IsFATAvailable(), 0);
    }
}

// ================================================================ merging

class Merge : public testing::Test {
protected:
    static constexpr uint64_t kPart = 1 << 20;
    static constexpr uint64_t kData = 1 << 16;  // partition-relative data start

    void SetUp() override
    {
        mem_ = NewMem(4 << 20);
        fat_ = FatPart(mem_.disk.get(), kPart, 2 << 20);
    }
    // Disk offset of a cluster. The cluster size is a parameter because the tests set different
    // ones on `fat_`, and it must be the one given to SetGeometry.
    uint64_t ClusterDisk(uint32_t c, uint32_t size) const { return kPart + kData + uint64_t{c - 2} * size; }
    // Shows what is left of a list and in which order. Each item must have a data block, so lists
    // with empty pointers or items without data cannot go through here.
    std::vector<uint64_t> Offsets(const KVFileList& list) const
    {
        std::vector<uint64_t> v;
        for (const auto& f : list)
            v.push_back(FirstOffset(f));
        return v;
    }

    Mem mem_;
    std::unique_ptr<KVFATPartition> fat_;
};

TEST_F(Merge, HeadsGrowToAClusterAndSwallowTheirSegments)
{
    SetGeometry(*fat_, 4096, kData, 400);
    const uint64_t h = ClusterDisk(10, 4096);
    // The head is one sector at the start of cluster 10 and should become the whole 4096 bytes.
    // The first two segments lie inside that cluster and vanish into it, one even at the head's
    // own offset; the third begins the next cluster and is none of the head's business.
    KVFileList heads{Hit(mem_.disk.get(), h, 512, 10)};
    KVFileList segments{Hit(mem_.disk.get(), h, 512, 0, 0, false), Hit(mem_.disk.get(), h + 1024, 512, 0, 0, false),
                        Hit(mem_.disk.get(), h + 4096, 512, 0, 0, false)};
    ASSERT_EQ(FATUtils::MergeDirSectors(*fat_, heads, segments), 0);
    ASSERT_EQ(heads.front()->GetDataBlockNum(), 1u);
    EXPECT_EQ(heads.front()->GetDataSize(), 4096u);
    EXPECT_EQ(FirstOffset(heads.front()), h);
    EXPECT_EQ(Offsets(segments), (std::vector<uint64_t>{h + 4096}));
    // That segment starts cluster 11: it grows too.
    EXPECT_EQ(segments.front()->GetDataSize(), 4096u);
    EXPECT_EQ(segments.front()->GetDataBlockNum(), 1u);
}

TEST_F(Merge, SegmentsStartingAClusterTakeTheRestOfIt)
{
    SetGeometry(*fat_, 4096, kData, 400);
    const uint64_t c = ClusterDisk(20, 4096);
    const uint64_t elsewhere = ClusterDisk(30, 4096) + 1536;
    KVFileList heads;
    // The segment that starts the cluster comes after another of the same cluster in the list, so
    // growing it must take in pieces both before and after it. The one in cluster 30 lies 1536
    // bytes in and has no starting piece to join, so it stays one sector. The order of those left
    // does not change.
    KVFileList segments{Hit(mem_.disk.get(), c + 2048, 512, 0, 0, false),
                        Hit(mem_.disk.get(), elsewhere, 512, 0, 0, false), Hit(mem_.disk.get(), c, 512, 0, 0, false),
                        Hit(mem_.disk.get(), c + 3584, 512, 0, 0, false)};
    ASSERT_EQ(FATUtils::MergeDirSectors(*fat_, heads, segments), 0);
    EXPECT_EQ(Offsets(segments), (std::vector<uint64_t>{elsewhere, c}));
    EXPECT_EQ(segments.front()->GetDataSize(), 512u);  // not at a cluster's start: one sector still
    EXPECT_EQ(segments.back()->GetDataSize(), 4096u);
}

TEST_F(Merge, ClustersOfOneSectorGrowNothing)
{
    SetGeometry(*fat_, 512, kData, 4000);
    const uint64_t h = ClusterDisk(10, 512);
    KVFileList heads{Hit(mem_.disk.get(), h, 512, 10)};
    // The segments follow the head without a gap and still stay separate. Merging goes by the
    // cluster an item lies in, not by items touching; joining whole clusters is the work of
    // LinkDirClusters.
    KVFileList segments{Hit(mem_.disk.get(), h + 512, 512, 0, 0, false),
                        Hit(mem_.disk.get(), h + 1024, 512, 0, 0, false)};
    ASSERT_EQ(FATUtils::MergeDirSectors(*fat_, heads, segments), 0);
    EXPECT_EQ(heads.front()->GetDataSize(), 512u);
    EXPECT_EQ(Offsets(segments), (std::vector<uint64_t>{h + 512, h + 1024}));
    EXPECT_EQ(segments.back()->GetDataSize(), 512u);
}

TEST_F(Merge, EmptyListsAndItemsWithoutData)
{
    SetGeometry(*fat_, 4096, kData, 400);
    KVFileList none, alsoNone;
    // Two empty lists give -1. Below, the lists are not empty but hold nothing to merge, and that
    // counts as success.
    EXPECT_EQ(FATUtils::MergeDirSectors(*fat_, none, alsoNone), -1);

    FilePtr noData(new KVFileDescriptor(5, 0, true, "x", 0, 0, 0, false, {}, false));
    KVFileList heads{noData, FilePtr()};
    // An empty pointer, a descriptor without data and a sector before the partition's start, for
    // which no cluster can be worked out. All of them stay in the list untouched.
    KVFileList segments{FilePtr(), noData, Hit(mem_.disk.get(), kPart - 512, 512, 0, 0, false)};
    EXPECT_EQ(FATUtils::MergeDirSectors(*fat_, heads, segments), 0);
    EXPECT_EQ(segments.size(), 3u);
    EXPECT_EQ(noData->GetDataBlockNum(), 0u);
}

// ================================================================ joining the clusters of a directory

namespace {

// Single-entry files that move what follows to where a case wants it.
void AddFiles(std::vector<Entry>& s, int n)
{
    // The name is numbered by the entry's place in the stream, so names differ within 1000
    // entries. The format yields exactly 11 characters, which with the terminator fill the 12-byte
    // buffer; the modulo keeps the number to three digits.
    for (int i = 0; i < n; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "F%03zu    TXT", s.size() % 1000);
        s.push_back(ShortEntry(name, 0x20, 90, 10));
    }
}

// A file named by `longEntries` long-name entries (tag letters) and its
// short entry, both carrying the checksum of that short name.
void AddName(std::vector<Entry>& s, char tag, size_t longEntries, bool deleted = false)
{
    // Four letters, the tag, "~1", a space and "TXT" make the 11 bytes of the short name. The
    // checksum is taken before deletion overwrites the first byte with 0xE5, so the long entries
    // of a deleted name still carry the sum of the old name, as they do on a real volume.
    const std::string short11 = std::string("NAME") + tag + "~1 TXT";
    const uint8_t sum = ShortNameSum(short11);
    // A long-name entry holds 13 characters, so the name fills its entries exactly. With the short
    // entry the call adds longEntries + 1 entries to the stream.
    for (const Entry& e : LongEntries(std::u16string(13 * longEntries, char16_t(tag)), deleted, sum))
        s.push_back(e);
    s.push_back(ShortEntry(deleted ? "\xE5" + short11.substr(1) : short11, 0x20, 91, 10));
}

}  // namespace

TEST_F(Merge, ClustersOfOneDirectoryAreJoinedWhereTheirEntriesShowIt)
{
    // Entries in a stream, laid 16 to a cluster into the clusters given; the
    // first piece is a head (with "." and "..") or a segment.
    struct Piece {
        bool head;
        std::vector<Entry> entries;
        // Where the stream is laid, 16 entries at a time. The stream must be long enough to reach
        // the last cluster named here.
        std::vector<uint32_t> clusters;
    };
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
        // Clusters of each item afterwards: the heads, then the segments left.
        std::vector<std::vector<uint32_t>> want;
    };
    // A head starts with two entries already used, so AddFiles(s, 12) brings the stream to entry
    // 14 and leaves two places in the first cluster.
    auto headStream = [](const std::function<void(std::vector<Entry>&)>& fill) {
        std::vector<Entry> s{Dot(10), DotDot(0)};
        fill(s);
        return s;
    };
    auto segStream = [](const std::function<void(std::vector<Entry>&)>& fill) {
        std::vector<Entry> s;
        fill(s);
        return s;
    };
    // A name of 5 long entries from entry 14: two here, three and the short one next.
    const auto straddling = headStream([](auto& s) { AddFiles(s, 12), AddName(s, 'A', 5), AddFiles(s, 2); });
    // Its long entries end the cluster: only the short entry is left for the next.
    const auto shortLeft = headStream([](auto& s) { AddFiles(s, 9), AddName(s, 'B', 5), AddFiles(s, 2); });
    // Deleting also overwrites the order byte of each long entry with 0xE5, so the sequence
    // numbers are gone and the checksum is what still ties the two halves together.
    const auto deleted = headStream([](auto& s) { AddFiles(s, 12), AddName(s, 'C', 5, true), AddFiles(s, 2); });
    // 2 + 17 = 19 entries: the first cluster is full and ends between two files. Nothing in it
    // tells where the directory goes on, so only the cluster right after can be assumed.
    const auto full = headStream([](auto& s) { AddFiles(s, 14 + 3); });
    const auto ended = headStream([](auto& s) { AddFiles(s, 3); });
    // 20 long entries from entry 12: 4 here, 16 filling the next, the short one after.
    const auto longest = headStream([](auto& s) { AddFiles(s, 10), AddName(s, 'D', 20), AddFiles(s, 1); });
    const auto fresh = segStream([](auto& s) { AddFiles(s, 2); });
    // Starts in the middle of a name of another directory.
    const auto midName = segStream([](auto& s) {
        // Three long entries and a short one, of which the first is dropped. The segment thus
        // begins inside a name whose start lies in some other cluster.
        std::vector<Entry> other;
        AddName(other, 'E', 3);
        s.assign(other.begin() + 1, other.end());
        AddFiles(s, 1);
    });
    std::vector<Entry> wrongSum = straddling;
    // Entries 16 to 18 are the long entries in the second cluster, and byte 13 of a long entry is
    // the checksum. The clusters are neighbours in that case, yet a name cut in two must match;
    // lying next to each other does not make up for it.
    for (size_t i = 16; i < 19; ++i)
        wrongSum[i][13] ^= 0x5A;
    // Two segments each holding the end of the other's last name.
    std::vector<Entry> loopA, loopB;
    {
        // Each segment starts with the rest of one name and ends with the first long entry of the
        // other: 2 + 13 + 1 = 16 entries, a full cluster. A continues in B and B in A, so
        // following the links without a check would not end.
        std::vector<Entry> p, q;
        AddName(p, 'P', 2);
        AddName(q, 'Q', 2);
        loopA.assign(q.begin() + 1, q.end());  // Q's order 1 and short entry
        AddFiles(loopA, 13);
        loopA.push_back(p[0]);  // P's first long entry ends the cluster
        loopB.assign(p.begin() + 1, p.end());
        AddFiles(loopB, 13);
        loopB.push_back(q[0]);
    }

    const Case cases[] = {
        {"a long name runs on into the cluster right after", {{true, straddling, {10, 11}}}, {{10, 11}}},
        {"the rest of the name lies further on; a fresh cluster right after is left alone",
         {{true, straddling, {10, 30}}, {false, fresh, {11}}},
         {{10, 30}, {11}}},
        {"the rest of the name lies before", {{true, straddling, {30, 12}}}, {{30, 12}}},
        {"only the short entry is left for the next cluster", {{true, shortLeft, {10, 25}}}, {{10, 25}}},
        {"a deleted name: its checksum shows where it goes on", {{true, deleted, {10, 25}}}, {{10, 25}}},
        {"a name longer than a cluster: three clusters apart", {{true, longest, {10, 40, 20}}, {false, fresh, {11}}},
         {{10, 40, 20}, {11}}},
        {"a full cluster is followed by the cluster right after", {{true, full, {10, 11}}}, {{10, 11}}},
        {"a full cluster, and its next one elsewhere: nothing shows which", {{true, full, {10, 30}}}, {{10}, {30}}},
        {"a full cluster, the one after starts in another name", {{true, full, {10}}, {false, midName, {11}}},
         {{10}, {11}}},
        {"an end mark: the directory goes on nowhere", {{true, ended, {10}}, {false, fresh, {11}}}, {{10}, {11}}},
        {"a checksum of another name: not joined", {{true, wrongSum, {10, 11}}}, {{10}, {11}}},
        {"two segments naming each other: one chain, no loop",
         {{false, loopA, {50}}, {false, loopB, {60}}},
         {{50, 60}}},
    };
    // With 512-byte clusters a cluster holds 16 entries, which is the unit the streams above are
    // counted in.
    SetGeometry(*fat_, 512, kData, 4000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The unused end of a cluster must read as an end mark, so nothing of an earlier case may
        // remain there.
        std::fill(mem_.state->bytes.begin(), mem_.state->bytes.end(), 0);
        KVFileList heads, segments;
        for (const Piece& p : c.pieces) {
            for (size_t k = 0; k < p.clusters.size(); ++k) {
                // Takes the k-th group of 16 entries. The last group may be shorter; the zeros
                // after it end the directory.
                const size_t from = 16 * k, to = std::min(p.entries.size(), from + 16);
                Put(mem_.At(ClusterDisk(p.clusters[k], 512)),
                    std::vector<Entry>(p.entries.begin() + static_cast<std::ptrdiff_t>(from),
                                       p.entries.begin() + static_cast<std::ptrdiff_t>(to)));
                const uint64_t at = ClusterDisk(p.clusters[k], 512);
                // Only the first cluster of a head stream is a head. Its further clusters have no
                // dot entries, and a search would report them as segments, so that is how they are
                // handed in.
                if (k == 0 && p.head)
                    heads.push_back(Hit(mem_.disk.get(), at, 512, 10));
                else
                    segments.push_back(Hit(mem_.disk.get(), at, 512, 0, 0, false));
            }
        }
        FATUtils::LinkDirClusters(*fat_, heads, segments);
        std::vector<std::vector<uint32_t>> got;
        for (const KVFileList* list : {&heads, &segments}) {
            for (const auto& item : *list) {
                std::vector<uint32_t> clusters;
                for (const auto& block : item->GetDataBlocks()) {
                    auto* run = dynamic_cast<KVCommonDataBlock*>(block.get());
                    ASSERT_NE(run, nullptr);
                    // Turns each run back into cluster numbers, the reverse of ClusterDisk.
                    // Clusters 10 and 11 may come back as one run of 1024 bytes or as two runs;
                    // both read as {10, 11}, so the comparison depends on the order of the
                    // clusters alone.
                    for (int64_t b = 0; b < run->GetSize(); b += 512)
                        clusters.push_back(
                            static_cast<uint32_t>((run->GetOffset() + static_cast<uint64_t>(b) - kPart - kData) / 512 + 2));
                }
                got.push_back(clusters);
            }
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(Merge, JoinedClustersStopAtTheLargestDirectoryAndTheRestStaysAPiece)
{
    // 65 full clusters of 32 KiB in a row: one more than a directory may be.
    constexpr uint32_t kCluster = 32768, kCount = FATUtils::kMaxDirBytes / kCluster + 1;
    SetGeometry(*fat_, kCluster, kData, 80);
    std::vector<Entry> files;
    // 32768 / 32 = 1024 entries leave no end mark in the cluster, so each cluster calls for the
    // next one.
    AddFiles(files, kCluster / 32);
    KVFileList heads, segments;
    for (uint32_t k = 0; k < kCount; ++k) {
        std::vector<Entry> all = files;
        // The dot entries replace two files instead of being put in front, which keeps the first
        // cluster exactly full.
        if (k == 0)
            all[0] = Dot(2), all[1] = DotDot(0);
        Put(mem_.At(ClusterDisk(2 + k, kCluster)), all);
        if (k == 0)
            heads.push_back(Hit(mem_.disk.get(), ClusterDisk(2, kCluster), kCluster, 2));
        else
            segments.push_back(Hit(mem_.disk.get(), ClusterDisk(2 + k, kCluster), kCluster, 0, 0, false));
    }
    // The result is the number of joins: 64 clusters in the head take 63 of them, which is 65 - 2.
    EXPECT_EQ(FATUtils::LinkDirClusters(*fat_, heads, segments), static_cast<int>(kCount) - 2);
    EXPECT_EQ(heads.front()->GetDataSize(), FATUtils::kMaxDirBytes);
    ASSERT_EQ(segments.size(), 1u);
    // The cluster left over is number 66, the last. It stays in the list as a segment, so its
    // files are not lost when the head has reached its limit.
    EXPECT_EQ(FirstOffset(segments.front()), ClusterDisk(2 + kCount - 1, kCluster));
    EXPECT_EQ(segments.front()->GetDataSize(), kCluster);
}

// ================================================================ FAT32 folder repair

namespace {
// A deleted folder entry as the reader turns it into a corrupted descriptor.
FilePtr CorruptedFolder(int64_t id, int64_t parent, int32_t created = kStamp)
{
    // Deleted, without data blocks, and with the creation time that WriteDir puts into the true
    // directory unless told otherwise. A test that wants a folder not to qualify changes one of
    // these.
    FilePtr f(new KVFileDescriptor(id, parent, true, "lost", 0, created, created, false, {}, true));
    f->SetCorrupted(true);
    return f;
}
}  // namespace

TEST(FixCorruptedDir, CandidatesShareTheLow16BitsAndStayBelowTheLastCluster)
{
    TraceChecks checks(RulesCheck);
    // 1 MiB of memory on a 200 MiB device: every read is logged, those past
    // the memory read zeros.
    Mem mem = NewMem(1 << 20, 200ull << 20);
    auto fat = FatPart(mem.disk.get(), 0, 200ull << 20);
    // With 200000 as the last cluster, the numbers that share the low half 5 are 65541, 131077 and
    // 196613; the next, 262149, is too high. The partition starts at 0, so the offsets in the read
    // log can be compared with ClusterToOffset().
    SetGeometry(*fat, 512, 65536, 200000);
    FilePtr dir = CorruptedFolder(5, 0);
    // Only reads logged from here on belong to the repair.
    const uint64_t before = mem.state->stats.log.size();
    // 0 although nothing was found: the folder qualified and was searched for. -1 is kept for
    // folders that do not qualify.
    EXPECT_EQ(FATUtils::FixCorruptedDir(*fat, *dir), 0);
    std::vector<uint64_t> read;
    for (size_t i = before; i < mem.state->stats.log.size(); ++i)
        read.push_back(mem.state->stats.log[i].first);
    // Cluster 5 itself is not tried, and the candidates come in rising order. The places read are
    // zeros, so none passes the head check and the folder stays corrupted under its old ID.
    EXPECT_EQ(read, (std::vector<uint64_t>{fat->ClusterToOffset(5 + 65536), fat->ClusterToOffset(5 + 2 * 65536),
                                           fat->ClusterToOffset(5 + 3 * 65536)}));
    EXPECT_TRUE(dir->IsCorrupted());
    EXPECT_EQ(dir->GetID(), 5);
    EXPECT_EQ(g_dirChecks, 3);
}

class FixOnFat32 : public testing::Test {
protected:
    static constexpr uint32_t kTrue = 70000;  // above 65536: its low half is 4464

    void SetUp() override
    {
        v_ = MemCopy({"fat32.img", 0, UP_FAT32}, &mem_);
        ASSERT_TRUE(v_.part);
        ASSERT_EQ(v_.part->Init(), 0);
        // The tests write to cluster 70000 and the one after it, so the image must have that many
        // clusters.
        ASSERT_GT(v_.part->GetLastCluster(), kTrue + 10);
    }
    uint8_t* Cluster(uint32_t c) { return mem_.At(v_.part->ClusterToOffset(c)); }
    // The folder's true directory: "." (created at `created`), "..", a deleted file.
    void WriteDir(uint32_t dot, uint32_t parent, uint16_t createdTime = kTime)
    {
        Entry d = Dot(dot);
        // Bytes 14 and 15 are the creation time. It is one of the things the repair compares with
        // the folder's own entry.
        put_le16(&d[14], createdTime);
        Entry gone = ShortEntry("LOST    TXT", 0x20, kTrue + 1, 18);
        // 0xE5 takes the place of the first letter, so the file comes back as "ost.txt". Its 18
        // bytes are written to the cluster behind the directory.
        gone[0] = 0xE5;
        Put(Cluster(kTrue), {d, DotDot(parent), gone});
        std::memcpy(Cluster(kTrue + 1), "found it again!!\n\n", 18);
    }

    TraceChecks checks_{RulesCheck};
    Mem mem_;
    Volume v_;
};

TEST_F(FixOnFat32, FoldersThatDoNotQualifyStayAsTheyAre)
{
    WriteDir(kTrue, 0);
    struct Case {
        const char* what;
        int64_t id;
        bool corrupted;
        bool deleted;
    };
    // Only a deleted, corrupted folder whose ID is a plain cluster number of at most 16 bits
    // qualifies. 70000 and 65537 already have a high half, so there is nothing to be completed,
    // and a negative ID names no cluster.
    const Case cases[] = {
        {"ID 70000", kTrue, true, true},
        {"ID 65537", 65537, true, true},
        {"not corrupted", kTrue & 0xFFFF, false, true},
        {"not deleted", kTrue & 0xFFFF, true, false},
        {"a reserved ID", -5, true, true},
    };
    for (const auto& c : cases) {
        FilePtr dir = CorruptedFolder(c.id, 0);
        dir->SetCorrupted(c.corrupted);
        dir->SetDeleted(c.deleted);
        EXPECT_EQ(FATUtils::FixCorruptedDir(*v_.part, *dir), -1) << c.what;
        EXPECT_EQ(dir->GetID(), c.id) << c.what;
        EXPECT_EQ(dir->IsCorrupted(), c.corrupted) << c.what;
    }
}

TEST_F(FixOnFat32, TheTrueDirectoryMustMatchTimeAndParent)
{
    struct Case {
        const char* what;
        uint32_t dot;
        uint32_t parent;
        uint16_t createdTime;
        bool found;
    };
    const Case cases[] = {
        {"match", kTrue, 0, kTime, true},
        {"another creation time", kTrue, 0, kTime + 1, false},
        {"another parent", kTrue, 84, kTime, false},
    };
    for (const auto& c : cases) {
        // Writes the directory anew for each row in the same place, so the folder searched for is
        // the same and only what lies at cluster 70000 differs.
        WriteDir(c.dot, c.parent, c.createdTime);
        FilePtr dir = CorruptedFolder(kTrue & 0xFFFF, 0);
        EXPECT_EQ(FATUtils::FixCorruptedDir(*v_.part, *dir), 0) << c.what;
        EXPECT_EQ(dir->IsCorrupted(), !c.found) << c.what;
        EXPECT_EQ(dir->GetID(), c.found ? kTrue : (kTrue & 0xFFFF)) << c.what;
        // With a match the folder gets one run, at the true cluster. Without one it gets neither
        // data nor a new ID, so nothing of a stranger's directory is shown under its name.
        EXPECT_EQ(dir->GetDataBlockNum(), c.found ? 1u : 0u) << c.what;
        if (c.found) {
            EXPECT_EQ(FirstOffset(dir), v_.part->ClusterToOffset(kTrue)) << c.what;
        }
    }
}

TEST_F(FixOnFat32, AnEmptyChainKeepsTheOldBlocks)
{
    WriteDir(0, 0);  // "." names no cluster: no chain can be built
    FilePtr dir = CorruptedFolder(kTrue & 0xFFFF, 0);
    dir->AddDataBlock(12345, 512, mem_.disk.get());
    EXPECT_EQ(FATUtils::FixCorruptedDir(*v_.part, *dir), 0);
    // The ID comes from the cluster where the match was found, not from the "." entry, which says
    // 0 here. So the folder counts as repaired even though its old run at 12345 is kept.
    EXPECT_EQ(dir->GetID(), kTrue);
    EXPECT_FALSE(dir->IsCorrupted());
    ASSERT_EQ(dir->GetDataBlockNum(), 1u);
    EXPECT_EQ(FirstOffset(dir), 12345u);
}

TEST_F(FixOnFat32, TheDirectoryReaderRepairsThroughTheInstalledHook)
{
    WriteDir(kTrue, 0);
    // The deleted folder in the root keeps only the low half of its cluster.
    Entry lost = ShortEntry("LOSTDIR    ", 0x10, kTrue & 0xFFFF);
    lost[0] = 0xE5;
    uint8_t* root = Cluster(2);
    size_t slot = 0;
    // The first entry beginning with 0 is the root's end mark, and the new entry goes there. The
    // slot must be below 16 for it to lie within the root's first 512-byte cluster, and the zeros
    // behind it then mark the end.
    while (root[slot * 32] != 0)
        ++slot;
    ASSERT_LT(slot, 16u);
    Put(root + slot * 32, {lost});

    boost::shared_ptr<KVFileList> list;
    ASSERT_EQ(FATUtils::FindFAT32DeletedFiles(*v_.part, list), 0);
    // Both names lack their first letter because the deletion mark replaced it.
    FilePtr folder = FindName(*list, "ostdir"), file = FindName(*list, "ost.txt");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->GetID(), kTrue);
    EXPECT_FALSE(folder->IsCorrupted());
    ASSERT_TRUE(file);
    // The file hangs on the repaired number. If the folder's ID changed only after its entries
    // were read, the file would point to a parent that is not in the list.
    EXPECT_EQ(file->GetParentID(), kTrue);
    EXPECT_TRUE(file->IsDeleted());
    EXPECT_EQ(Contents(*file), "found it again!!\n\n");

    // Without the repair the folder stays corrupted, and nothing is read of it.
    FATUtils::SetCorruptedDirFixer(nullptr);
    // No assertion stands between taking the hook out and putting it back. The hook is global, and
    // an early return here would leave the tests that follow without the repair.
    auto plain = FATUtils::ReadDirectory(FATUtils::GetRootDirectory(*v_.part), *v_.part, 1, 0, {});
    FATUtils::InstallCorruptedDirFixer();
    ASSERT_TRUE(FindName(*plain, "ostdir"));
    EXPECT_TRUE(FindName(*plain, "ostdir")->IsCorrupted());
    // Still 4464, the low half of 70000, which is all the entry on the disk holds.
    EXPECT_EQ(FindName(*plain, "ostdir")->GetID(), kTrue & 0xFFFF);
    EXPECT_FALSE(FindName(*plain, "ost.txt"));
}

// ================================================================ parameter sets

class Unformat : public testing::Test {
protected:
    static constexpr uint64_t kPart = 1 << 20;
    static constexpr uint64_t kPartSize = 16 << 20;

    void SetUp() override
    {
        mem_ = NewMem(kPart + kPartSize);
        part_ = FatPart(mem_.disk.get(), kPart, kPartSize);
        // FATUnformat keeps its lists in static members, so they are cleared before a test and
        // again after it; otherwise sets made from this fixture's disk would still be there when
        // the disk is gone.
        FATUnformat::Reset();
    }
    void TearDown() override { FATUnformat::Reset(); }

    // Heads at partition offsets: each (cluster, offset) written on the disk.
    boost::shared_ptr<KVFileList> Heads(const std::vector<std::pair<uint32_t, uint64_t>>& heads)
    {
        boost::shared_ptr<KVFileList> list(new KVFileList);
        for (const auto& h : heads)
            list->push_back(WriteHead(mem_, kPart + h.second, h.first));
        return list;
    }
    // Heads whose neighbouring pairs imply `values` as cluster sizes.
    boost::shared_ptr<KVFileList> HeadsFor(const std::vector<uint32_t>& values)
    {
        // The cluster number rises by one from head to head and the offset by v, so a pair implies
        // v / 1 as its cluster size. {4096, 8192} puts cluster 100 at 1 MiB, 101 at 4096 bytes and
        // 102 at 12288 bytes beyond it.
        std::vector<std::pair<uint32_t, uint64_t>> heads{{100, 1 << 20}};
        for (uint32_t v : values)
            heads.emplace_back(heads.back().first + 1, heads.back().second + v);
        return Heads(heads);
    }
    std::vector<size_t> SetSizes() const
    {
        std::vector<size_t> sizes;
        for (const auto& set : FATUnformat::GetFATList())
            sizes.push_back(set->dirs.size());
        return sizes;
    }

    TraceChecks checks_{RulesCheck};
    Mem mem_;
    std::unique_ptr<KVFATPartition> part_;
};

TEST_F(Unformat, HeadsSplitIntoRunsOfOneClusterSize)
{
    struct Case {
        std::vector<uint32_t> values;        // implied by each pair of neighbouring heads
        std::vector<std::vector<int>> sets;  // head positions
    };
    // A run goes on while neighbouring pairs imply the same size. In the second row the pair of
    // heads 2 and 3 says 8192 and not 4096, so head 3 opens a new run. In the fourth, head 2 opens
    // one, the pair of 2 and 3 sets its size to 8192, and the 2048 after it ends the run again.
    const Case cases[] = {
        {{4096}, {{0, 1}}},
        {{4096, 4096, 8192, 2048, 2048}, {{0, 1, 2}, {3, 4, 5}}},
        {{4096, 8192, 4096}, {{0, 1}, {2, 3}}},
        {{4096, 8192, 8192, 2048}, {{0, 1}, {2, 3}}},  // the fifth head alone is dropped
        {{4096, 3000}, {{0, 1}}},                      // a pair without a valid size still ends a run
    };
    for (const auto& c : cases) {
        auto heads = HeadsFor(c.values);
        // The order as made here, against which the positions in the sets are counted, whatever is
        // done with the list later.
        const std::vector<FilePtr> h(heads->begin(), heads->end());
        ASSERT_EQ(FATUnformat::Init(heads, boost::shared_ptr<KVFileList>(new KVFileList), part_.get()), 0);
        EXPECT_EQ(FATUnformat::ClusterDirs(), 0);
        std::vector<std::vector<int>> sets;
        for (const auto& set : FATUnformat::GetFATList()) {
            sets.emplace_back();
            for (const auto& head : set->dirs)
                sets.back().push_back(static_cast<int>(std::find(h.begin(), h.end(), head) - h.begin()));
        }
        EXPECT_EQ(sets, c.sets) << c.values.size() << " values";
    }
}

TEST_F(Unformat, SegmentsGoToTheSetWhoseRangeHoldsThem)
{
    auto heads = HeadsFor({4096, 4096, 8192, 2048, 2048});
    const std::vector<FilePtr> h(heads->begin(), heads->end());
    auto at = [&](uint64_t diskOffset) { return Hit(mem_.disk.get(), diskOffset, 512, 0, 0, false); };
    FilePtr first = at(FirstOffset(h[0]) + 512), between = at(FirstOffset(h[2]) + 512),
            second = at(FirstOffset(h[5]) + 512), start = at(kPart), early = at(kPart + 512),
            outside = at(kPart + kPartSize + 512);
    boost::shared_ptr<KVFileList> segs(new KVFileList{first, between, second, start, early, outside});
    // The three steps build on each other: Init takes the lists, ClusterDirs makes the sets from
    // the heads, and only then do ranges exist into which ClusterDirSegs can sort the segments.
    ASSERT_EQ(FATUnformat::Init(heads, segs, part_.get()), 0);
    ASSERT_EQ(FATUnformat::ClusterDirs(), 0);
    ASSERT_EQ(FATUnformat::ClusterDirSegs(), 0);
    const auto& sets = FATUnformat::GetFATList();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets.front()->start, kPart);
    EXPECT_EQ(sets.front()->end, FirstOffset(h[2]));
    EXPECT_EQ(sets.back()->start, FirstOffset(h[3]));
    EXPECT_EQ(sets.back()->end, kPart + kPartSize);
    // `start` is missing although it lies exactly at the set's start: the lower bound itself does
    // not belong to the range. `early`, one sector on, does.
    EXPECT_EQ(sets.front()->segs, (KVFileList{first, early}));
    EXPECT_EQ(sets.back()->segs, (KVFileList{second}));
}

TEST_F(Unformat, OneHeadIsASetOfItsOwn)
{
    // The partition has no geometry of its own and the head lists nothing
    // to confirm one: a set, but no tree.
    KVDirTreeList out;
    // A single head in the whole list makes a set, unlike a head left alone behind a run, which is
    // dropped. There is no second head to measure a cluster size with, so the trees depend on
    // other evidence.
    EXPECT_EQ(FATUnformat::Run(Heads({{5, 8192}}), boost::shared_ptr<KVFileList>(new KVFileList), part_.get(), out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(FATUnformat::IsInited());
    EXPECT_EQ(SetSizes(), (std::vector<size_t>{1}));

    // With the volume's geometry fitting the head, its folder is listed.
    SetGeometry(*part_, 2048, 4096, 1000);
    // Cluster 5 lies at 4096 + 3 * 2048 = 10240, just where the head is written, so the volume's
    // geometry fits it. The file's cluster 7 is two clusters further on.
    Put(mem_.At(kPart + 4096 + 3 * 2048), {Dot(5), DotDot(0), ShortEntry("KEPT    TXT", 0x20, 7, 12)});
    std::memcpy(mem_.At(kPart + 4096 + 5 * 2048), "kept intact\n", 12);
    KVFileList one{Hit(mem_.disk.get(), kPart + 4096 + 3 * 2048, 512, 5, 0)};
    EXPECT_EQ(FATUnformat::Run(boost::shared_ptr<KVFileList>(new KVFileList(one)),
                               boost::shared_ptr<KVFileList>(new KVFileList), part_.get(), out),
              0);
    // One set gives two trees, the one with the files first and the one with the pieces second,
    // here without any piece.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.front()->GetName(), "1# FAT/丢失的文件");
    std::multimap<std::string, std::pair<std::string, KVFileDescriptor*>> all;
    Walk(out.front()->GetRoot().get(), all);
    ASSERT_EQ(all.count("kept.txt"), 1u);
    EXPECT_EQ(all.find("kept.txt")->second.first, "DIRHEAD_0");
    EXPECT_EQ(Contents(*all.find("kept.txt")->second.second), "kept intact\n");
    out.clear();

    // Clusters 5 and 6 lie 4096 apart, but three clusters do not fit in front of offset 8192, so
    // the set has no data start. An empty pointer instead of a segment list is accepted all the
    // same.
    EXPECT_EQ(FATUnformat::Run(Heads({{5, 8192}, {6, 12288}}), boost::shared_ptr<KVFileList>(), part_.get(), out), 0);
    EXPECT_TRUE(out.empty());  // no segment list either
}

TEST_F(Unformat, HeadsNamingOneClusterFormASetThatFails)
{
    KVDirTreeList out;
    // Heads of the same cluster imply no size for any pair, yet they stay together as one set of
    // three. Working out its geometry then fails, and the set is left without trees while Run
    // still returns 0.
    auto heads = Heads({{9, 8192}, {9, 12288}, {9, 20480}});
    EXPECT_EQ(FATUnformat::Run(heads, boost::shared_ptr<KVFileList>(new KVFileList), part_.get(), out), 0);
    EXPECT_EQ(SetSizes(), (std::vector<size_t>{3}));
    EXPECT_TRUE(out.empty());
}

TEST_F(Unformat, TreesOfASetCarryItsNumber)
{
    // Set 1: clusters 1000 and 1001 at the partition's start imply no data
    // area. Set 2: clusters 100-102 from 1 MiB on, 2048-byte clusters.
    const uint64_t second = 1 << 20;
    // Set 1 fails because (1000 - 2) * 4096 bytes would have to lie before offset 8192. From
    // cluster 1001 to 100 the numbers fall while the offsets rise, so that pair implies no size
    // and set 2 begins there.
    auto heads = Heads({{1000, 8192}, {1001, 12288}});
    Put(mem_.At(kPart + second),
        {Dot(100), DotDot(0), ShortEntry("KEPT    TXT", 0x20, 110, 12), ShortEntry("SUB        ", 0x10, 101)});
    heads->push_back(Hit(mem_.disk.get(), kPart + second, 512, 100, 0));
    heads->push_back(WriteHead(mem_, kPart + second + 2048, 101, 100));  // SUB itself: already listed
    heads->push_back(WriteHead(mem_, kPart + second + 4096, 102, 0));
    std::memcpy(mem_.At(kPart + second + 10 * 2048), "kept intact\n", 12);
    // The segment lies in cluster 103, 1024 bytes in, so it does not start a cluster and stays a
    // single sector. Its file is at cluster 111, which is 11 clusters after cluster 100.
    Put(mem_.At(kPart + second + 6144 + 1024), {ShortEntry("SEGFILE TXT", 0x20, 111, 5)});
    std::memcpy(mem_.At(kPart + second + 11 * 2048), "piece", 5);
    boost::shared_ptr<KVFileList> segs(
        new KVFileList{Hit(mem_.disk.get(), kPart + second + 6144 + 1024, 512, 0, 0, false)});

    KVDirTreeList out;
    // A tree that is already in the list: Run appends and must leave it in first place.
    out.push_back(TreePtr(new KVDirTree));
    out.back()->SetName("格式化丢失的文件");
    EXPECT_EQ(FATUnformat::Run(heads, segs, part_.get(), out), 0);
    ASSERT_EQ(SetSizes(), (std::vector<size_t>{2, 3}));
    ASSERT_EQ(out.size(), 3u);
    auto it = out.begin();
    EXPECT_EQ((*it++)->GetName(), "格式化丢失的文件");
    TreePtr files = *it++, pieces = *it;
    // Numbered by set, not by tree: the first set gave none, and the number 2 is still used for
    // the second.
    EXPECT_EQ(files->GetName(), "2# FAT/丢失的文件");
    EXPECT_EQ(pieces->GetName(), "2# FAT/文件碎片");

    std::multimap<std::string, std::pair<std::string, KVFileDescriptor*>> all;
    Walk(files->GetRoot().get(), all);
    ASSERT_EQ(all.count("kept.txt"), 1u);
    EXPECT_EQ(all.find("kept.txt")->second.first, "DIRHEAD_0");
    EXPECT_EQ(Contents(*all.find("kept.txt")->second.second), "kept intact\n");
    ASSERT_EQ(all.count("sub"), 1u);  // listed in its parent, its own head left out
    EXPECT_EQ(all.find("sub")->second.first, "DIRHEAD_0");
    // This is the head at cluster 102. The numbers count the heads shown at the top, so leaving
    // out "sub" leaves no gap.
    EXPECT_EQ(all.count("DIRHEAD_1"), 1u);
    EXPECT_EQ(all.count("DIRHEAD_2"), 0u);
    EXPECT_EQ(FileContents(*pieces), (std::map<std::string, std::string>{{"segfile.txt", "piece"}}));
}

// ================================================================ deleted files on the fixture volumes

class ImageScan : public testing::TestWithParam<ImageVolume> {
protected:
    void SetUp() override { g_TaskStatus.SetStopRequested(false); }
    void TearDown() override { g_TaskStatus.SetStopRequested(false); }
};

TEST_P(ImageScan, DeletedFilesAreListedWithTheirContents)
{
    Volume v = OpenImage(GetParam());
    ASSERT_TRUE(v.part);
    ASSERT_EQ(v.part->Init(), 0);
    // Starts with a list holding an empty pointer. The loops below use each item without a test,
    // so they would fail if the old list were added to instead of replaced.
    boost::shared_ptr<KVFileList> list(new KVFileList{FilePtr()});  // replaced
    ASSERT_EQ(FATUtils::FindFAT32DeletedFiles(*v.part, list), 0);
    EXPECT_EQ(g_TaskStatus.GetTotal(), 2u);

    struct Want {
        const char* name;
        const char* parent;
        bool deleted;
        std::string data;
    };
    // The deleted short names lost their first letter to the deletion mark. The long name is
    // whole, because its characters lie in long-name entries where the mark overwrites just the
    // order byte. "one.txt" was in the deleted folder and shows that such folders are entered too.
    const Want want[] = {
        {"hello.txt", "", false, "hello world\n"},
        {"nested.txt", "docs", false, "inside a folder\n"},
        {"eleted.txt", "", true, Repeated("deleted short name 0123456789\n", 5000)},
        {"Removed with a long name.txt", "", true, Repeated("deleted long name abcdefghij\n", 3000)},
        {"one.txt", "lddir", true, "gone but not forgotten\n"},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.name);
        FilePtr f = FindName(*list, w.name);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->IsDeleted(), w.deleted);
        EXPECT_EQ(f->GetFileSize(), w.data.size());
        EXPECT_EQ(f->GetModifyTime(), kStamp);
        // A file of the root has parent 0; the others must carry the ID of the folder that is in
        // the same list.
        EXPECT_EQ(f->GetParentID(), *w.parent ? FindName(*list, w.parent)->GetID() : 0);
        EXPECT_EQ(Contents(*f), w.data);
    }
    FilePtr lddir = FindName(*list, "lddir");
    ASSERT_TRUE(lddir);
    EXPECT_TRUE(lddir->IsDeleted());
    EXPECT_TRUE(lddir->IsFolder());
    // A directory tree is linked by these numbers, so two descriptors with one ID would mix up
    // their children.
    std::set<int64_t> ids;
    for (const auto& f : *list)
        EXPECT_TRUE(ids.insert(f->GetID()).second) << "ID " << f->GetID() << " twice";
}

TEST_P(ImageScan, StopDuringTheWalkKeepsWhatWasListed)
{
    Volume v = OpenImage(GetParam());
    ASSERT_TRUE(v.part);
    ASSERT_EQ(v.part->Init(), 0);
    // Requested before the walk begins: the root is still listed in full, its folders among it,
    // but none of them is entered. Hence "docs" is there and "nested.txt" is not.
    g_TaskStatus.SetStopRequested(true);
    boost::shared_ptr<KVFileList> list;
    ASSERT_EQ(FATUtils::FindFAT32DeletedFiles(*v.part, list), 0);
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());
    EXPECT_TRUE(FindName(*list, "hello.txt"));
    EXPECT_TRUE(FindName(*list, "docs"));
    EXPECT_FALSE(FindName(*list, "nested.txt"));
    EXPECT_FALSE(FindName(*list, "one.txt"));

    // A partition recovery stopped the same way still names its trees.
    Volume deleted = OpenImage(GetParam(), true);
    KVDirTreeList trees;
    g_TaskStatus.SetStopRequested(true);
    ASSERT_EQ(FATUtils::PartRecoverFAT32(*deleted.part, trees), 0);
    ASSERT_EQ(trees.size(), 2u);
    auto files = FileContents(*trees.front());
    EXPECT_EQ(files.count("hello.txt"), 1u);
    EXPECT_EQ(files.count("nested.txt"), 0u);
    EXPECT_NE(trees.front()->GetName().find("_文件"), std::string::npos);
}

TEST_P(ImageScan, DeletedPartitionWithItsRootGivesItsTreeAndNoSegmentSearch)
{
    TraceChecks checks(RulesCheck);
    Volume v = OpenImage(GetParam(), true);
    ASSERT_TRUE(v.part);
    KVDirTreeList trees;
    ASSERT_EQ(FATUtils::PartRecoverFAT32(*v.part, trees), 0);
    ASSERT_EQ(trees.size(), 2u);
    // In a deleted partition the whole data area counts as free, from cluster 2 to the last,
    // whatever its FAT says.
    EXPECT_EQ(v.part->GetFreeClusterMap(), (KVFATPartition::FreeClusterMap{{2, v.part->GetLastCluster()}}));

    const bool fat16 = GetParam().up == UP_FAT16;
    // The names give the partition's size in GiB: 16 MiB is 0.015625 and 40 MiB is 0.0390625.
    const std::string prefix = fat16 ? "FAT16_0.015625GB" : "FAT32_0.0390625GB";
    EXPECT_EQ(trees.front()->GetName(), prefix + "_文件");
    EXPECT_EQ(trees.back()->GetName(), prefix + "_碎片");
    EXPECT_TRUE(trees.back()->IsEmpty());
    // The files came from the root, so the search for segments is not needed; the zero shows that
    // it was skipped and did not merely find nothing.
    EXPECT_EQ(g_segChecks, 0);

    const auto files = FileContents(*trees.front());
    EXPECT_EQ(files.at("hello.txt"), "hello world\n");
    EXPECT_EQ(files.at("data.bin").size(), 40000u);
    EXPECT_EQ(files.at("nested.txt"), "inside a folder\n");
    EXPECT_EQ(files.at("one.txt"), "gone but not forgotten\n");
    EXPECT_EQ(files.at("eleted.txt"), Repeated("deleted short name 0123456789\n", 5000));
}

INSTANTIATE_TEST_SUITE_P(Images, ImageScan, testing::ValuesIn(kImageFats), ParamName);

TEST(DeletedScan, OneClusterNamedInTwoFoldersGivesTwoIds)
{
    // Deleted files of two folders both name cluster 30 (reused after one was
    // deleted): the tree needs two IDs.
    SmallFat32 vol;
    Put(vol.Cluster(2), {ShortEntry("A          ", 0x10, 5), ShortEntry("B          ", 0x10, 6)});
    Entry one = ShortEntry("ONE     TXT", 0x20, 30, 5), two = ShortEntry("TWO     TXT", 0x20, 30, 5);
    // Both entries are deleted and name cluster 30, whose FAT entry is 0, so the same data is
    // readable through either of them. The folders' own clusters are marked as used further down.
    one[0] = two[0] = 0xE5;
    Put(vol.Cluster(5), {Dot(5), DotDot(0), one});
    Put(vol.Cluster(6), {Dot(6), DotDot(0), two});
    vol.SetFat(5, 0x0FFFFFFF);
    vol.SetFat(6, 0x0FFFFFFF);
    std::memcpy(vol.Cluster(30), "hello", 5);
    auto part = vol.Open();
    ASSERT_EQ(part->Init(), 0);
    boost::shared_ptr<KVFileList> list;
    ASSERT_EQ(FATUtils::FindFAT32DeletedFiles(*part, list), 0);
    FilePtr a = FindName(*list, "ne.txt"), b = FindName(*list, "wo.txt");
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(a->GetID(), b->GetID());
    // The cluster number does not serve as the ID of a file, not even of the first one to name it.
    EXPECT_NE(a->GetID(), 30);
    EXPECT_EQ(a->GetParentID(), 5);
    EXPECT_EQ(b->GetParentID(), 6);
    EXPECT_EQ(Contents(*a), "hello");
    EXPECT_EQ(Contents(*b), "hello");
}

TEST(PartRecover, UnreadableBootSectorAppendsNothing)
{
    Mem mem;
    Volume v = MemCopy({"fat32.img", 0, UP_FAT32}, &mem);
    ASSERT_TRUE(v.part);
    // Without a boot sector there is no geometry to read the root with, so the call fails with -1.
    // A volume that can be read but holds nothing still gives its two trees, as the next test
    // shows.
    std::memset(mem.At(0), 0, 512);
    KVDirTreeList trees;
    EXPECT_EQ(FATUtils::PartRecoverFAT32(*v.part, trees), -1);
    EXPECT_TRUE(trees.empty());
}

TEST(PartRecover, SegmentSearchOnlyUpTo4194304Sectors)
{
    struct Case {
        uint32_t sectors;
        bool searched;
    };
    // 4194304 sectors of 512 bytes are 2 GiB. The two rows differ by a single sector, which fixes
    // the limit as still included.
    for (const Case c : {Case{4194304, true}, Case{4194305, false}}) {
        TraceChecks checks(RulesCheck);
        SmallFat32 vol(c.sectors);
        vol.PlantSegment();
        auto part = vol.Open(true);
        KVDirTreeList trees;
        ASSERT_EQ(FATUtils::PartRecoverFAT32(*part, trees), 0) << c.sectors;
        ASSERT_EQ(trees.size(), 2u);
        // The root is empty in both rows, so the limit alone decides whether segments are searched
        // for.
        EXPECT_TRUE(trees.front()->IsEmpty()) << c.sectors;
        EXPECT_EQ(g_segChecks > 0, c.searched) << c.sectors;
        const auto pieces = FileContents(*trees.back());
        if (c.searched)
            EXPECT_EQ(pieces,
                      (std::map<std::string, std::string>{{"file1.txt", "first one."}, {"file2.txt", "second one."}}));
        else
            EXPECT_TRUE(pieces.empty());
        // 1 MiB is 0.0009765625 GiB, which six significant digits show as 0.000976562. The name
        // follows the partition's size and not the sectors that the boot sector claims.
        EXPECT_EQ(trees.back()->GetName(), "FAT32_0.000976562GB_碎片");
    }
}

TEST(PartRecover, SizeNamesUseSixSignificantDigits)
{
    struct Case {
        uint64_t bytes;
        const char* name;
    };
    // A whole number is written without decimals. 16000000000 bytes are 14.90116 GiB, cut to six
    // digits as 14.9012.
    const Case cases[] = {
        {8ull << 30, "FAT32_8GB_文件"},
        {16000000000ull, "FAT32_14.9012GB_文件"},
    };
    for (const auto& c : cases) {
        // Only the boot sector is read: a small memory behind a large device.
        Mem mem = NewMem(1 << 20, c.bytes);
        SmallFat32 vol;
        // 64 KiB take in the boot sector, the FAT and the root, which ends at 25088. The copy goes
        // to offset 0, where this partition starts.
        std::memcpy(mem.At(0), vol.Memory().At(SmallFat32::kBase), 64 << 10);
        auto part = FatPart(mem.disk.get(), 0, c.bytes, UP_FAT32, true);
        KVDirTreeList trees;
        ASSERT_EQ(FATUtils::PartRecoverFAT32(*part, trees), 0);
        EXPECT_EQ(trees.front()->GetName(), c.name);
    }
}

TEST(UndeleteDirs, NoFreeClusterSearchesNothing)
{
    TraceChecks checks(RulesCheck);
    SmallFat32 vol;
    vol.PlantSegment();
    // Marks every entry of the FAT but the root's, which is marked already. The planted segment is
    // still on the disk, so finding nothing is due to the free map alone.
    for (uint32_t c = 3; c < 2048; ++c)
        vol.SetFat(c, 0x0FFFFFFF);
    auto part = vol.Open();
    ASSERT_EQ(part->Init(), 0);
    ASSERT_TRUE(part->GetFreeClusterMap().empty());
    boost::shared_ptr<KVFileList> list;
    EXPECT_EQ(FATUtils::UndeleteFAT32Dirs(*part, list), 0);
    // A list is made even when there is nothing to put in it, so the caller need not expect an
    // empty pointer.
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(g_segChecks, 0);
}

TEST(UndeleteDirs, SegmentsInFreeSpaceBecomeFilesUnderMadeUpFolders)
{
    TraceChecks checks(RulesCheck);
    SmallFat32 vol;
    vol.PlantSegment();
    auto part = vol.Open();
    ASSERT_EQ(part->Init(), 0);
    boost::shared_ptr<KVFileList> list(new KVFileList);
    // The call adds to a list that exists, whereas FindFAT32DeletedFiles replaces it. The earlier
    // folder has a made-up ID too, so the new ones must not repeat it.
    FilePtr earlier = KVDirTree::MakeFolder(KVDirTree::NewId(), 0, "earlier");
    list->push_back(earlier);
    EXPECT_EQ(FATUtils::UndeleteFAT32Dirs(*part, list), 0);
    EXPECT_EQ(g_TaskStatus.GetStatusText(), "从FAT目录碎片中读取文件");
    FilePtr folder = FindName(*list, "SEGDIR_0"), one = FindName(*list, "file1.txt");
    ASSERT_TRUE(FindName(*list, "earlier"));
    ASSERT_TRUE(folder);
    ASSERT_TRUE(one);
    EXPECT_EQ(folder->GetParentID(), 0);
    // The segment does not say which directory it was part of, so its files are gathered under a
    // folder made for it at the top level.
    EXPECT_EQ(one->GetParentID(), folder->GetID());
    EXPECT_EQ(Contents(*one), "first one.");
    EXPECT_EQ(Contents(*FindName(*list, "file2.txt")), "second one.");
}

// ================================================================ damaged volumes

TEST(DamagedVolumes, RandomDirectoryDataEndsCleanly)
{
    TraceChecks checks(RulesCheck);
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Odd seeds give a boot sector that agrees with the memory. Even ones claim 4194304
        // sectors, most of which are not there, and so also reach clusters beyond what is held.
        SmallFat32 vol(seed % 2 ? 2048 : 4194304);
        std::uniform_int_distribution<uint32_t> any;
        std::uniform_int_distribution<uint32_t> cluster(3, 2000);
        for (uint32_t c = 3; c <= 2000; ++c) {
            uint8_t* p = vol.Cluster(c);
            // On average three clusters in eight are filled; the rest stay zero. The seed fixes a
            // volume for one build only, since the standard leaves the algorithm of
            // uniform_int_distribution to the library.
            const uint32_t kind = any(rng) % 8;
            if (kind == 0) {  // a head pointing anywhere, with entries pointing anywhere
                // Two heads in three name a plausible cluster, the others any 32-bit number.
                // Purely random numbers would nearly all be out of range and be refused early; the
                // plausible ones lead the code on into other damaged clusters.
                std::vector<Entry> entries{Dot(rng() % 3 ? cluster(rng) : any(rng)), DotDot(any(rng) % 3000)};
                for (int i = 0; i < 6; ++i) {
                    Entry e = ShortEntry("F" + std::to_string(i) + "      TXT", i % 2 ? 0x10 : 0x20,
                                         i % 3 ? cluster(rng) : any(rng), any(rng));
                    if (rng() % 2)
                        e[0] = 0xE5;
                    entries.push_back(e);
                }
                Put(p, entries);
            } else if (kind == 1) {  // a segment
                std::vector<Entry> entries;
                for (int i = 0; i < 10; ++i)
                    entries.push_back(ShortEntry("G" + std::to_string(i) + "      BIN", i % 4 ? 0x20 : 0x10,
                                                 cluster(rng), i % 4 ? any(rng) % 100000 : 0));
                Put(p, entries);
            } else if (kind == 2) {
                // Noise without any structure, which a check should mostly refuse at once.
                for (int i = 0; i < 512; ++i)
                    p[i] = static_cast<uint8_t>(rng());
            }
            // A quarter of the FAT entries point somewhere, in two cases of three to a cluster in
            // range. That makes chains which cross, run into themselves or leave the volume.
            if (any(rng) % 4 == 0)
                vol.SetFat(c, any(rng) % 3 ? cluster(rng) : any(rng));
        }

        auto part = vol.Open();
        ASSERT_EQ(part->Init(), 0);
        KVDataBlockList free;
        part->GetFreeSpace(free);
        auto dir = Type("fatdir"), seg = Type("fatseg");
        ASSERT_EQ(FATUtils::SearchDirSectors(part.get(), free, 512, {dir, seg}, 0), 0);
        // Without hits the steps that follow would have nothing to work on and would pass for that
        // reason.
        EXPECT_GT(dir->GetFileCount(), 0);
        EXPECT_GT(seg->GetFileCount(), 0);
        KVDirTreeList out;
        // What comes out is not compared with anything. The point is that each step ends, and
        // reading every file follows the damaged chains to their end as well.
        FATUnformat::Run(dir->GetFileList(), seg->GetFileList(), part.get(), out);
        for (const auto& tree : out)
            FileContents(*tree);

        boost::shared_ptr<KVFileList> list;
        FATUtils::FindFAT32DeletedFiles(*part, list);
        // Adds to the list that the deleted-file scan has just filled, so IDs from both sources
        // meet in one list.
        FATUtils::UndeleteFAT32Dirs(*part, list);
        auto deleted = vol.Open(true);
        KVDirTreeList trees;
        EXPECT_EQ(FATUtils::PartRecoverFAT32(*deleted, trees), 0);
        EXPECT_EQ(trees.size(), 2u);
    }
    // The sets of the last round are still held in static members, while the volume they were made
    // from no longer exists.
    FATUnformat::Reset();
}

// ================================================================ formatted copies

namespace {

// A fixture volume copied into a temporary file and formatted again with
// mkfs.fat: the new FAT and root know nothing of the old files, whose
// directory clusters still lie in the new free space. Before the format the
// FAT32 copies get a folder "many" of 40 files, so that its directory spans
// three clusters: the two after the first are directory segments. A larger
// reserved area moves the new data area away from the old one; a quick
// format with the old parameters keeps it where it was.
struct FormattedCase {
    // Becomes part of the temporary file's name, of a shell command and of the test's name, so it
    // may hold only letters, digits and underscores.
    const char* name;
    ImageVolume source;
    const char* mkfsArgs;
    int manyFiles;
    bool sameLayout;
};

// The -R values change the reserved area and with it the data start. With 40 files "many" needs 42
// entries, 16 to a cluster, so three clusters. The FAT16 copy gets no such folder and therefore
// has no segments.
const FormattedCase kFormatted[] = {
    {"fat32_moved", {"fat32.img", 0, UP_FAT32}, "-F 32 -s 1 -R 64", 40, false},
    {"fat32_quick", {"fat32.img", 0, UP_FAT32}, "-F 32 -s 1", 40, true},
    {"fat16_moved", {"mbr.img", 1, UP_FAT16}, "-F 16 -s 4 -R 8", 0, false},
};

struct FormattedVolume {
    std::string path;
    uint64_t size = 0;
    // The partition type of the source, needed each time the copy is opened, since it holds a bare
    // volume without a partition table.
    uint32_t up = 0;
    // Before the format: the old geometry and what the old directories held.
    uint32_t oldCluster = 0;
    uint64_t oldDataStart = 0;
    // Filled from the descriptors' IDs, which for folders are their first clusters. "many" is
    // missing where no such folder was made, and the tests take the number of heads to expect from
    // the size of this map.
    std::map<std::string, int64_t> oldDirs;           // docs, lddir (and many) -> first cluster
    std::map<std::string, std::string> headFiles;     // listed in the first cluster of a directory
    std::map<std::string, std::string> segmentFiles;  // listed in a later cluster
    uint64_t newDataStart = 0;
};

std::string g_tempDir;
// Keeps each copy for all tests of one process, as copying and formatting are slow. A failed copy
// stays in the map with an empty path, so it is reported again and not tried again.
std::map<std::string, FormattedVolume> g_formatted;

// "set -e" ends the script at the first command that fails, so 0 means that all of them worked.
// The environment keeps a user's mtools settings out and fixes time zone and clock. Paths go into
// the script without quotes and must not contain spaces.
int Shell(const std::string& script)
{
    const std::string cmd =
        "set -e; export PATH=\"$PATH:/usr/sbin:/sbin\" MTOOLSRC=/dev/null MTOOLS_SKIP_CHECK=1 "
        "TZ=UTC SOURCE_DATE_EPOCH=1700000000; " +
        script;
    return std::system(cmd.c_str());
}

bool CopyRange(const std::string& from, uint64_t offset, uint64_t size, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<char> chunk(1 << 20);
    for (uint64_t left = size; left > 0 && in && out;) {
        // The last piece is cut to what is left. Since no read then asks for more than the range
        // holds, the stream is still good() at the end; a source file that is too short sets its
        // fail bit and the copy counts as failed.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        in.read(chunk.data(), static_cast<std::streamsize>(n));
        out.write(chunk.data(), in.gcount());
        left -= static_cast<uint64_t>(in.gcount());
        if (in.gcount() == 0)
            break;
    }
    return in.good() && out.good();
}

std::string ManyName(int i)
{
    char b[32];
    std::snprintf(b, sizeof b, "entry_%02d.txt", i);
    return b;
}

std::string ManyContent(int i)
{
    char b[32];
    std::snprintf(b, sizeof b, "many file %02d\n", i);
    return b;
}

bool PrepareSteps(const FormattedCase& c, FormattedVolume& f);

// Leaves `f.path` empty when the copy could not be made.
bool Prepare(const FormattedCase& c, FormattedVolume& f)
{
    if (PrepareSteps(c, f))
        return true;
    // The path is set early in PrepareSteps, before the file is complete, so it has to be cleared
    // after a failure at any later step; SetUp takes an empty path as the sign of one.
    f.path.clear();
    return false;
}

bool PrepareSteps(const FormattedCase& c, FormattedVolume& f)
{
    uint64_t offset = 0;
    if (!FindLayout(c.source.image, c.source.order, &offset, &f.size))
        return false;
    // The steps must stay in this order: copy the volume, add the folder, note what the old volume
    // holds, format, read the new data start. After the format the old geometry can no longer be
    // read from the file.
    f.path = g_tempDir + "/" + c.name + ".img";
    f.up = c.source.up;
    if (!CopyRange(std::string(KV_IMAGE_DIR) + "/" + c.source.image, offset, f.size, f.path))
        return false;
    if (c.manyFiles > 0) {
        const std::string many = g_tempDir + "/" + c.name + "_many";
        std::string script = "mkdir -p " + many + "; ";
        // Twelve characters are the text without its line break. The break is added as \n in the
        // script, where printf turns it into one character, so that the script itself stays on one
        // line.
        for (int i = 0; i < c.manyFiles; ++i)
            script += "printf '" + ManyContent(i).substr(0, 12) + "\\n' > " + many + "/" + ManyName(i) + "; ";
        script += "mmd -i " + f.path + " ::/many; mcopy -i " + f.path + " -m " + many + "/* ::/many/";
        if (Shell(script) != 0)
            return false;
    }

    // What the old volume held, read with the directory reader.
    {
        // The volume is opened in a block of its own, so that disk and read cache are gone before
        // mkfs.fat rewrites the file; the new volume is then read through a new cache.
        Volume v = OpenFile(f.path, 0, f.size, f.up);
        if (!v.part || v.part->Init() != 0)
            return false;
        f.oldCluster = v.part->GetClusterSize();
        f.oldDataStart = v.part->GetDataStart();
        auto list = FATUtils::ReadDirectory(FATUtils::GetRootDirectory(*v.part), *v.part, 1, 0, {});
        for (const char* dir : {"docs", "lddir", "many"})
            if (FilePtr d = FindName(*list, dir))
                f.oldDirs[dir] = d->GetID();
        f.headFiles["nested.txt"] = "inside a folder\n";
        f.headFiles["one.txt"] = "gone but not forgotten\n";
        // The first cluster of "many" also holds "." and "..", so with 16 entries to a cluster the
        // first 14 files are listed in the head and the other 26 in segments.
        const int perCluster = static_cast<int>(f.oldCluster / 32);
        for (int i = 0; i < c.manyFiles; ++i)
            (i < perCluster - 2 ? f.headFiles : f.segmentFiles)[ManyName(i)] = ManyContent(i);
    }

    // --invariant and the fixed volume ID make the result the same at each run, and --mbr=n keeps
    // a partition table out of the boot sector. The label becomes an entry of the new root, so the
    // root is not quite empty.
    if (Shell("mkfs.fat --invariant --mbr=n -i 4b56f00d -n FORMATTED " + std::string(c.mkfsArgs) + " " + f.path +
              " >/dev/null") != 0)
        return false;
    Volume v = OpenFile(f.path, 0, f.size, f.up);
    if (!v.part || v.part->Init() != 0)
        return false;
    f.newDataStart = v.part->GetDataStart();
    return true;
}

struct FormattedParam {
    const FormattedCase* volume;
    bool realChecks;
};

std::vector<FormattedParam> FormattedParams()
{
    // Every copy is tested with RulesCheck and with the checks of the file-type list, so a
    // difference between the two shows as a failure in one of the pair.
    std::vector<FormattedParam> params;
    for (const auto& c : kFormatted)
        for (bool real : {false, true})
            params.push_back({&c, real});
    return params;
}

}  // namespace

class Formatted : public testing::TestWithParam<FormattedParam> {
protected:
    static void TearDownTestSuite()
    {
        // The files are removed and both globals cleared together; a map entry that outlived its
        // file would make a later SetUp open a path that is gone.
        if (!g_tempDir.empty())
            std::filesystem::remove_all(g_tempDir);
        g_tempDir.clear();
        g_formatted.clear();
    }

    void SetUp() override
    {
        // Made on first use: each test may run in a process of its own.
        const FormattedCase& c = *GetParam().volume;
        if (g_tempDir.empty()) {
            char pattern[] = "/tmp/kv_fat_scan.XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            g_tempDir = pattern;
        }
        if (g_formatted.count(c.name) == 0) {
            // operator[] creates the entry before Prepare runs, which is why a failed copy is
            // found by count() the next time. This assertion reports the first failure, the one on
            // the path the later ones.
            ASSERT_TRUE(Prepare(c, g_formatted[c.name])) << "could not make the formatted copy " << c.name;
        }
        // The pointer stays good while other copies are added, because a std::map does not move
        // its elements.
        f_ = &g_formatted[c.name];
        ASSERT_FALSE(f_->path.empty()) << "the formatted copy " << c.name << " failed before";
        if (GetParam().realChecks) {
            if (!RealChecksRegistered()) {
                // Skipping leaves before the volume is opened. TearDown runs all the same and must
                // not rely on `v_`.
                GTEST_SKIP() << "the file-type list has no \"fatdir\"/\"fatseg\" checks yet";
            }
            FATUtils::SetTraceTypeCheck(nullptr);
        } else {
            FATUtils::SetTraceTypeCheck(RulesCheck);
        }
        g_TaskStatus.SetStopRequested(false);
        v_ = OpenFile(f_->path, 0, f_->size, f_->up);
        ASSERT_TRUE(v_.part);
        ASSERT_EQ(v_.part->Init(), 0);
        if (c.sameLayout) {
            // Makes sure that mkfs.fat did what the case is about. If the data start of a "moved"
            // copy had stayed in place, the tests would pass without the old geometry ever being
            // worked out.
            ASSERT_EQ(f_->newDataStart, f_->oldDataStart);
        } else {
            ASSERT_NE(f_->newDataStart, f_->oldDataStart);  // the old geometry is not the boot sector's
        }
    }
    void TearDown() override
    {
        FATUtils::SetTraceTypeCheck(nullptr);
        FATUnformat::Reset();
    }

    // The hits of both types in the new free space, one cluster at a time.
    void Search(boost::shared_ptr<KVFileType>& dir, boost::shared_ptr<KVFileType>& seg)
    {
        // Both types are made before the first assertion. A failed ASSERT here returns from this
        // helper only, and the calling test goes on with `dir` and `seg`, which must not be empty
        // then.
        dir = Type("fatdir");
        seg = Type("fatseg");
        KVDataBlockList free;
        ASSERT_EQ(v_.part->GetFreeSpace(free), 0);
        ASSERT_EQ(
            FATUtils::SearchDirSectors(v_.part.get(), free, static_cast<int>(v_.part->GetClusterSize()), {dir, seg}, 0),
            0);
    }
    // Where a cluster of the old volume lies. The copy is a file that starts with the volume, so
    // the result is partition offset and disk offset at once.
    uint64_t OldOffset(int64_t cluster) const { return f_->oldDataStart + uint64_t(cluster - 2) * f_->oldCluster; }
    std::map<std::string, std::string> AllOldFiles() const
    {
        auto all = f_->headFiles;
        all.insert(f_->segmentFiles.begin(), f_->segmentFiles.end());
        return all;
    }
    // The files listed in segments, read through the new boot sector's
    // geometry: their contents are right only where the data area stayed.
    void ExpectSegmentFiles(const std::map<std::string, std::string>& found) const
    {
        // In a moved copy the segment's cluster numbers lead to other places under the new
        // geometry, so there only the names can be expected. Where the layout is unchanged the
        // contents must be right as well, and under RulesCheck nothing else may turn up.
        if (GetParam().volume->sameLayout) {
            ExpectHolds(found, f_->segmentFiles);
            if (!GetParam().realChecks) {
                EXPECT_EQ(found, f_->segmentFiles);
            }
            return;
        }
        for (const auto& w : f_->segmentFiles)
            EXPECT_EQ(found.count(w.first), 1u) << w.first;
    }
    template <class Map>
    static void ExpectHolds(const std::map<std::string, std::string>& found, const Map& want)
    {
        // Looks for what is wanted and says nothing about further files. Tests that want an exact
        // match compare the maps themselves.
        for (const auto& w : want) {
            auto it = found.find(w.first);
            if (it == found.end())
                ADD_FAILURE() << w.first << " not found";
            else
                EXPECT_EQ(it->second, w.second) << w.first;
        }
    }

    FormattedVolume* f_ = nullptr;
    Volume v_;
};

TEST_P(Formatted, SearchFindsTheOldDirectoriesInTheNewFreeSpace)
{
    boost::shared_ptr<KVFileType> dir, seg;
    Search(dir, seg);
    std::map<uint64_t, FilePtr> heads;
    for (const auto& h : *dir->GetFileList())
        heads[FirstOffset(h)] = h;
    // Exactly the old directories and nothing more: the new root is in use, so it does not lie in
    // the free space that is searched.
    ASSERT_EQ(heads.size(), f_->oldDirs.size());
    for (const auto& d : f_->oldDirs) {
        SCOPED_TRACE(d.first);
        auto it = heads.find(OldOffset(d.second));
        ASSERT_NE(it, heads.end());
        // The ID and the parent are the numbers of the old volume, read from the dot entries; the
        // new FAT has no part in them. The parent is 0 because all these folders were in the root.
        EXPECT_EQ(it->second->GetID(), d.second);
        EXPECT_EQ(it->second->GetParentID(), 0);
        EXPECT_EQ(it->second->GetName(), "fatdir" + Hex(OldOffset(d.second)));
    }
    // "many" spans further clusters: each one a segment.
    const size_t segments =
        f_->segmentFiles.empty() ? 0 : (f_->segmentFiles.size() + f_->oldCluster / 32 - 1) / (f_->oldCluster / 32);
    EXPECT_EQ(seg->GetFileCount(), static_cast<int>(segments));
}

TEST_P(Formatted, GeometryIsRecoveredFromTheHeads)
{
    boost::shared_ptr<KVFileType> dir, seg;
    Search(dir, seg);
    // Copies only the KVPartition part, so place and size come along but not the geometry that
    // Init() read from the new boot sector. What is compared below must therefore have come from
    // the heads.
    KVFATPartition guessed(static_cast<const KVPartition&>(*v_.part));
    ASSERT_EQ(KVFATUtils::FakeFATPart(*dir->GetFileList(), guessed), 0);
    EXPECT_EQ(guessed.GetClusterSize(), f_->oldCluster);
    EXPECT_EQ(guessed.GetDataStart(), f_->oldDataStart);
    // Whole clusters behind the old data start, plus 1 because the first of them is number 2.
    EXPECT_EQ(guessed.GetLastCluster(), (f_->size - f_->oldDataStart) / f_->oldCluster + 1);
    EXPECT_EQ(guessed.IsFATAvailable(), 0);
}

TEST_P(Formatted, RebuiltTreesHoldTheOldFilesWithTheirContents)
{
    boost::shared_ptr<KVFileType> dir, seg;
    Search(dir, seg);
    KVDirTreeList out;
    ASSERT_EQ(FATUnformat::Run(dir->GetFileList(), seg->GetFileList(), v_.part.get(), out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.front()->GetName(), "1# FAT/丢失的文件");
    EXPECT_EQ(out.back()->GetName(), "1# FAT/文件碎片");

    std::multimap<std::string, std::pair<std::string, KVFileDescriptor*>> all;
    Walk(out.front()->GetRoot().get(), all);
    std::map<std::string, std::string> inHeads;
    for (auto& item : all) {
        // Every folder in this tree is a made-up one for a head and hangs directly on the root,
        // whose name is that of the tree. The old root is gone, and with it the names "docs" and
        // "lddir".
        if (item.second.second->IsFolder()) {
            EXPECT_EQ(item.first.compare(0, 8, "DIRHEAD_"), 0) << item.first;
            EXPECT_EQ(item.second.first, out.front()->GetName()) << item.first;
        } else {
            inHeads[item.first] = Contents(*item.second.second);
        }
    }
    ASSERT_EQ(all.count("nested.txt"), 1u);
    ASSERT_EQ(all.count("one.txt"), 1u);
    // The made-up folder keeps the head's cluster as its ID, so the link from a file to its old
    // directory survives even though the name does not.
    EXPECT_EQ(all.find("nested.txt")->second.second->GetParentID(), f_->oldDirs.at("docs"));
    EXPECT_EQ(all.find("one.txt")->second.second->GetParentID(), f_->oldDirs.at("lddir"));
    EXPECT_TRUE(all.find("one.txt")->second.second->IsDeleted());
    // Unlike in the next test, the contents must be right in the moved copies too, because the
    // trees are read with the geometry worked out from the heads.
    ExpectHolds(inHeads, f_->headFiles);
    ExpectHolds(FileContents(*out.back()), f_->segmentFiles);
    // The registered checks may accept further sectors and so bring in more files; the exact
    // comparison is kept for RulesCheck.
    if (!GetParam().realChecks) {
        EXPECT_EQ(inHeads, f_->headFiles);
        EXPECT_EQ(FileContents(*out.back()), f_->segmentFiles);
    }
}

TEST_P(Formatted, SegmentsOfTheFreeSpaceBecomeFiles)
{
    boost::shared_ptr<KVFileList> list;
    // Works with the partition's own geometry, that of the new boot sector. That is why
    // ExpectSegmentFiles treats moved copies differently.
    ASSERT_EQ(FATUtils::UndeleteFAT32Dirs(*v_.part, list), 0);
    std::map<std::string, std::string> found;
    for (const auto& f : *list)
        if (!f->IsFolder())
            found[f->GetName()] = Contents(*f);
    ExpectSegmentFiles(found);

    // Stopped at once: the first cluster is all that is searched.
    g_TaskStatus.SetStopRequested(true);
    // The flag is set before the call, and the call takes it back. A list is still made, and it is
    // empty because the first free cluster holds no segment.
    boost::shared_ptr<KVFileList> stopped;
    ASSERT_EQ(FATUtils::UndeleteFAT32Dirs(*v_.part, stopped), 0);
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());
    EXPECT_TRUE(stopped->empty());
}

TEST_P(Formatted, DeletedPartitionWithoutItsTreeIsSearchedForSegments)
{
    Volume deleted = OpenFile(f_->path, 0, f_->size, f_->up, true);
    KVDirTreeList trees;
    ASSERT_EQ(FATUtils::PartRecoverFAT32(*deleted.part, trees), 0);
    ASSERT_EQ(trees.size(), 2u);
    EXPECT_TRUE(trees.front()->IsEmpty());  // the new root holds only its label
    ExpectSegmentFiles(FileContents(*trees.back()));
    // The FAT16 copy has no segments, so its second tree must be empty as well; in the FAT32
    // copies it must not be.
    EXPECT_EQ(trees.back()->IsEmpty(), f_->segmentFiles.empty());
}

INSTANTIATE_TEST_SUITE_P(Copies, Formatted, testing::ValuesIn(FormattedParams()),
                         [](const testing::TestParamInfo<FormattedParam>& info) {
                             // Gives names such as "fat32_moved_rules", so a failing run shows
                             // both the copy and the kind of check.
                             return std::string(info.param.volume->name) + (info.param.realChecks ? "_real" : "_rules");
                         });
