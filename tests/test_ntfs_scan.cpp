// Parsed MFT records, the directory index walk and the MFT scans: records
// built by hand (names, runs, damage), the fixture volumes, and copies of
// ntfs.img changed in a temporary file: files created there with libntfs-3g
// (folders, a recycle folder, a folder with several index blocks), then
// "deleted" the way a deletion leaves them (in-use flag and $MFT bitmap bit
// cleared, the record and its data left), or damaged on purpose.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/make_shared.hpp>

#include "arch.h"
#include "command.h"
#include "disk_cache.h"
#include "endian.h"
#include "fixture_layout.h"
#include "kvdirtree.h"
#include "kvdisk.h"
#include "kvfiledescriptor.h"
#include "kvntfsmftrecord.h"
#include "kvntfspartition.h"
#include "kvntfsreaddir.h"
#include "kvtaskstatus.h"
#include "mem_disk.h"
#include "ntfs.h"

namespace {

// ---------------------------------------------------------------- support

std::string image_path(const std::string& image) { return std::string(KV_IMAGE_DIR) + "/" + image; }

// Reads the whole file through the stream buffer. A file that cannot be opened gives an empty
// string, so a comparison with expected bytes fails instead of the helper reporting an error.
std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A failed stat gives 0 rather than an error, so a mistyped image path turns into a partition of
// size 0 in open_whole.
uint64_t file_size(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Where a partition lies in an image, both in bytes; open_volume copies the two values straight
// into the partition record.
struct Row {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The order arrives as text because the fixtures name it that way; std::stoi throws on text that
// is not a number. On false, *out keeps what it held.
bool find_row(const std::string& image, const std::string& order, Row* out)
{
    layout_row r;
    if (!find_layout_row(KV_IMAGE_DIR, image, std::stoi(order), &r))
        return false;
    out->offset = r.offset;
    out->size = r.size;
    return true;
}

// A temporary copy of an image, removed with the object. Tests change only these.
class TempImage {
public:
    explicit TempImage(const std::string& source)
    {
        // The process id keeps test programs running at the same time apart, and the counter keeps
        // several copies within one process apart.
        static int counter = 0;
        path_ = testing::TempDir() + "kv_ntfs_scan_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".img";
        std::ifstream in(source, std::ios::binary);
        std::ofstream out(path_, std::ios::binary);
        // The copy is complete only when `out` closes at the end of the constructor, so the path
        // can be opened as soon as the object exists.
        out << in.rdbuf();
    }
    ~TempImage() { unlink(path_.c_str()); }
    // A second object with the same path would remove the file while the first still uses it.
    TempImage(const TempImage&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Overwrites bytes in place at an absolute offset of the image. Opening with both in and out keeps
// the rest of the file; out alone would truncate it. The bytes go to the disk form of a structure,
// where the last two bytes of each 512-byte sector of a record or index block hold the update
// sequence number, so a patch must stay clear of them unless it means to tear the sector.
void patch_file(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes)
{
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Low byte first: 0xFFF0 becomes F0 FF.
std::vector<uint8_t> le16_bytes(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

std::vector<uint8_t> le32_bytes(uint32_t v)
{
    std::vector<uint8_t> b(4);
    put_le32(b.data(), v);
    return b;
}

std::vector<uint8_t> le64_bytes(uint64_t v)
{
    std::vector<uint8_t> b(8);
    put_le64(b.data(), v);
    return b;
}

// The expected content of data.bin on the fixture volumes. The line has 54 bytes, so the loop
// stops at 741 lines (40014 bytes) and the cut to 40000 drops the last 14 bytes of the final line.
std::string data_bin()
{
    const std::string line = "kv fixture data 0123456789 abcdefghijklmnopqrstuvwxyz\n";
    std::string s;
    while (s.size() < 40000)
        s += line;
    return s.substr(0, 40000);
}

// Test content that depends on the position: byte i is seed + (i * 7 + i / 251) % 23, so with seed
// 'g' the first bytes are 'g', 'n', 'u'. The i / 251 term shifts the 23-byte cycle as the file
// goes on, so a cluster read from the wrong place does not match.
std::string pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + static_cast<char>((i * 7 + i / 251) % 23));
    return s;
}

// Reads that reach the image: a read covering `g_stop_at` requests a stop,
// as the GUI would while the scan runs.
int (*g_real_pread)(disk_record*, void*, uint32_t, uint64_t) = nullptr;
// UINT64_MAX stands for no stop. A test sets a disk offset here only after Init(), so that the
// reads of the mount itself cannot trigger it.
uint64_t g_stop_at = UINT64_MAX;
int stopping_pread(disk_record* d, void* buf, uint32_t count, uint64_t offset)
{
    // The first comparison keeps the subtraction from wrapping, and subtracting avoids an overflow
    // of offset + count. A read of 1024 bytes at 4096 covers 4096 to 5119: for 5119 the difference
    // 1023 is below 1024, for 5120 it is not. The request is raised before the real read, which
    // still takes place, so the record being read is delivered.
    if (g_stop_at >= offset && g_stop_at - offset < count)
        g_TaskStatus.SetStopRequested(true);
    return g_real_pread(d, buf, count, offset);
}

// An image as the program reads it (through the read cache), or straight from
// the file with reads watched by stopping_pread.
struct Volume {
    // Declared before `part`, so it is destroyed after it: the partition holds a plain pointer to
    // this disk. Moving a new Volume over a filled one would replace the disk first, so tests
    // assign only to an empty one.
    std::unique_ptr<KVDisk> disk;
    std::unique_ptr<KVNTFSPartition> part;
    // The tests ask for the volume after Init() or after a scan on the same partition.
    ntfs_volume* vol() const { return part->GetVolume(); }
};

// Opens an image and describes one NTFS partition in it by hand, with no search for partitions, so
// the offset and size passed in decide what the code under test sees. Mounting is left to Init()
// or to the scans.
Volume open_volume(const std::string& path, uint64_t offset, uint64_t size, bool watched = false)
{
    Volume v;
    disk_record* d = file_test_availability_win32(path.c_str(), 0, &arch_none, DISK_MODE_READAHEAD_8K);
    // The caller gets a Volume with both pointers null; the fixture's SetUp checks `part` for
    // this.
    if (d == nullptr)
        return v;
    // A watched disk gets no cache: a read-ahead could cover g_stop_at while an earlier record is
    // being fetched, and the stop would come too soon. The original pread is kept in one global,
    // so the wrapper serves one kind of disk at a time.
    if (watched) {
        g_real_pread = d->pread;
        d->pread = stopping_pread;
    } else {
        d = disk_cache_wrap(d, DISK_MODE_READAHEAD_8K);
    }
    v.disk.reset(new KVDisk(d));
    partition_record* p = part_record_new(&arch_none);
    p->part_offset = offset;
    p->part_size = size;
    p->upart_type = UP_NTFS;
    v.part.reset(new KVNTFSPartition(p, v.disk.get()));
    return v;
}

// For an image that is one bare volume without a partition table: the partition starts at 0 and
// takes the whole file.
Volume open_whole(const std::string& path, bool watched = false)
{
    return open_volume(path, 0, file_size(path), watched);
}

// Where record n of $MFT lies, from the volume's own $MFT runlist.
uint64_t record_offset(ntfs_volume* vol, uint64_t n, uint64_t partOffset = 0)
{
    // The byte position inside $MFT is split into a cluster, which the runlist maps, and a rest
    // inside that cluster. With 1 KiB records and 4 KiB clusters, record 66 is at 67584: VCN 16,
    // rest 2048.
    const uint64_t at = n << vol->mft_record_size_bits;
    const LCN lcn = ntfs_attr_vcn_to_lcn(vol->mft_na, static_cast<VCN>(at >> vol->cluster_size_bits));
    // A negative LCN means a hole or an error; cast to unsigned it would give an absurd offset
    // that a later patch would write to.
    EXPECT_GE(lcn, 0);
    return partOffset + (static_cast<uint64_t>(lcn) << vol->cluster_size_bits) + (at & (vol->cluster_size - 1));
}

// ntfs_ucstombs allocates the output when it is handed a null pointer, so it is freed here. A name
// that cannot be converted gives "<bad>", which matches no expected name.
std::string name_of(const ntfschar* name, int len)
{
    char* out = nullptr;
    const int n = ntfs_ucstombs(name, len, &out, 0);
    std::string s = n >= 0 ? std::string(out, static_cast<size_t>(n)) : "<bad>";
    free(out);
    return s;
}

// Of records with the same name the last in the list wins, so the map cannot show duplicates;
// tests check the count that the scan returns as well.
std::map<std::string, boost::shared_ptr<KVNTFSMFTRecord>> by_name(const KVNTFSMFTRecordList& list)
{
    std::map<std::string, boost::shared_ptr<KVNTFSMFTRecord>> m;
    for (const auto& r : list)
        m[r->GetName()] = r;
    return m;
}

// Duplicates collapse here too, which is why the tests pair this set with the scan's count or the
// list's size.
std::set<std::string> names_of(const KVNTFSMFTRecordList& list)
{
    std::set<std::string> s;
    for (const auto& r : list)
        s.insert(r->GetName());
    return s;
}

// Reads the whole content in one call. A failed or short read returns a marker text, so the
// caller's single comparison covers both the count and the bytes.
std::string read_all(KVFileDescriptor& f)
{
    std::string s(f.GetDataSize(), '\0');
    if (f.ReadData(&s[0], 0, s.size()) != static_cast<int>(s.size()))
        return "<short read>";
    return s;
}

// Every descriptor of a built tree by its path below the root.
void collect_paths(const KVFileDescriptor* dir, const std::string& prefix,
                   std::map<std::string, const KVFileDescriptor*>* out)
{
    // A folder is entered under its own path without a slash, and its children get the slash:
    // "keep", then "keep/gone1.txt".
    for (const auto& child : KVDirTree::GetChildren(dir)) {
        const std::string path = prefix + child->GetName();
        (*out)[path] = child.get();
        if (child->IsFolder())
            collect_paths(child.get(), path + "/", out);
    }
}

// Takes the tree from the caller because the map holds plain pointers to descriptors the tree
// owns: the tree must outlive the map. All records are inserted before the tree is built, so a
// child may come before its folder in the list.
std::map<std::string, const KVFileDescriptor*> tree_of(const KVNTFSMFTRecordList& list, KVDirTree* tree)
{
    for (const auto& r : list)
        tree->InsertFile(boost::make_shared<KVFileDescriptor>(r));
    tree->BuildDirTree();
    std::map<std::string, const KVFileDescriptor*> paths;
    collect_paths(tree->GetRoot().get(), "", &paths);
    return paths;
}

std::set<std::string> keys(const std::map<std::string, const KVFileDescriptor*>& m)
{
    std::set<std::string> s;
    for (const auto& [k, v] : m)
        s.insert(k);
    return s;
}

// The stop flag and g_stop_at are process-wide, so a request left by one test would end the next
// test's scan early. They are reset before and after each test; a fixture that overrides SetUp has
// to call this one.
class StopFlagReset : public testing::Test {
protected:
    void SetUp() override
    {
        g_TaskStatus.SetStopRequested(false);
        g_stop_at = UINT64_MAX;
    }
    void TearDown() override
    {
        g_TaskStatus.SetStopRequested(false);
        g_stop_at = UINT64_MAX;
    }
};

// ---------------------------------------------------------------- hand-made records

constexpr uint64_t kCluster = 4096;
// A start other than 0 makes a block offset that forgot the partition's start show up: LCN 100
// must come out as 1048576 + 409600 = 1458176.
constexpr uint64_t kPartStart = 1 << 20;

// NTFS counts 100-nanosecond steps from 1601, ten million to the second; the constant is the
// 11644473600 seconds up to 1970 in those steps. Second 1 becomes 116444736010000000.
uint64_t ntfs_time(int64_t unix_seconds)
{
    return static_cast<uint64_t>(unix_seconds) * 10000000ull + 116444736000000000ull;
}

// Writes each 16-bit unit low byte first. Units are not checked, so control characters, NULs and
// lone surrogates reach the record as they are.
std::vector<uint8_t> utf16(const std::u16string& s)
{
    std::vector<uint8_t> b;
    for (char16_t c : s) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}

// Attributes and the values in them start on multiples of 8: 24 stays 24, 25 becomes 32.
size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Builds a resident attribute: a 24-byte header, the name at 24, then the value at the next
// multiple of 8, all padded to a multiple of 8. The unnamed value "abc" sits at 24 in an attribute
// of 32 bytes; with the name "$I30" (8 bytes) a value starts at 32. Byte 8 stays 0, which marks
// the attribute as resident.
std::vector<uint8_t> resident(uint32_t type, const std::vector<uint8_t>& value, const std::u16string& name = u"")
{
    const size_t valueOffset = align8(24 + 2 * name.size());
    std::vector<uint8_t> a(align8(valueOffset + value.size()), 0);
    put_le32(&a[0], type);
    put_le32(&a[4], static_cast<uint32_t>(a.size()));
    a[9] = static_cast<uint8_t>(name.size());
    put_le16(&a[10], 24);
    put_le32(&a[16], static_cast<uint32_t>(value.size()));
    put_le16(&a[20], static_cast<uint16_t>(valueOffset));
    const auto n = utf16(name);
    std::copy(n.begin(), n.end(), a.begin() + 24);
    std::copy(value.begin(), value.end(), a.begin() + static_cast<std::ptrdiff_t>(valueOffset));
    return a;
}

// Minimal two's-complement bytes that sign-extend back to v.
std::vector<uint8_t> signed_bytes(int64_t v)
{
    std::vector<uint8_t> b;
    // The loop runs at least once, so 0 still gives one byte. It ends only when the rest is pure
    // sign and the last byte's top bit agrees: 128 gives 80 and then 00, since 80 alone would read
    // as -128, while -50 is the single byte CE.
    do {
        b.push_back(static_cast<uint8_t>(v));
        v >>= 8;
    } while (!((v == 0 && !(b.back() & 0x80)) || (v == -1 && (b.back() & 0x80))));
    return b;
}

// Runs of (length, LCN), LCN -1 for a sparse run.
std::vector<uint8_t> mapping_pairs(const std::vector<std::pair<int64_t, int64_t>>& runs)
{
    std::vector<uint8_t> out;
    // LCNs are stored as differences from the previous stored run. The runs (2, 100), (1, 50), (3,
    // 300) become 11 02 64, then 11 01 CE for -50, then 21 03 FA 00 for +250, and a final 00. The
    // low half of each leading byte counts the length bytes, the high half the difference bytes.
    int64_t previous = 0;
    for (const auto& [length, lcn] : runs) {
        const auto l = signed_bytes(length);
        // A sparse run has no difference bytes, so the high half of its leading byte is 0, and
        // `previous` stays: the next stored run counts from the last stored one, not from the
        // hole.
        if (lcn < 0) {
            out.push_back(static_cast<uint8_t>(l.size()));
            out.insert(out.end(), l.begin(), l.end());
            continue;
        }
        const auto d = signed_bytes(lcn - previous);
        previous = lcn;
        out.push_back(static_cast<uint8_t>(l.size() | (d.size() << 4)));
        out.insert(out.end(), l.begin(), l.end());
        out.insert(out.end(), d.begin(), d.end());
    }
    out.push_back(0);
    return out;
}

// What nonresident() needs for a $DATA attribute. The values are written as given and not checked
// against each other, so a test can make them disagree on purpose.
struct NonResident {
    std::vector<uint8_t> pairs;
    // The last cluster number the runs cover, so one less than the count of clusters: runs of 2, 1
    // and 3 clusters give 5.
    uint64_t highestVcn = 0;
    // Together with highestVcn this implies a cluster size, allocated / (highestVcn + 1), which
    // the parser may prefer to the volume's.
    uint64_t allocated = 0;
    uint64_t dataSize = 0;
    uint64_t initSize = 0;
    // The power of two of clusters in a compression block: 4 means 16 clusters. Any value but 0
    // also selects the longer header and sets the compressed flag.
    uint8_t compressionUnit = 0;
    uint64_t compressedSize = 0;
    std::u16string name;
};

std::vector<uint8_t> nonresident(const NonResident& n);

// A non-resident $DATA of the given runs and sizes (compressed when `unit` is set).
std::vector<uint8_t> nr(const std::vector<uint8_t>& pairs, uint64_t highestVcn, uint64_t allocated, uint64_t dataSize,
                        uint64_t initSize, uint8_t unit = 0, uint64_t compressed = 0)
{
    NonResident n;
    n.pairs = pairs;
    n.highestVcn = highestVcn;
    n.allocated = allocated;
    n.dataSize = dataSize;
    n.initSize = initSize;
    n.compressionUnit = unit;
    n.compressedSize = compressed;
    return nonresident(n);
}

// A sparse (flag 0x8000), not compressed, $DATA; Windows gives those a
// compression unit and a compressed size too.
std::vector<uint8_t> sparse_nr(const std::vector<uint8_t>& pairs, uint64_t highestVcn, uint64_t allocated,
                               uint64_t dataSize, uint64_t initSize, uint8_t unit, uint64_t compressed)
{
    auto a = nr(pairs, highestVcn, allocated, dataSize, initSize, unit, compressed);
    // Replaces the compressed flag that nonresident() set because of the unit, while the longer
    // header and the compressed size stay.
    put_le16(&a[12], 0x8000);
    return a;
}

// A non-resident $DATA stream named `name`.
std::vector<uint8_t> named_nr(const std::vector<uint8_t>& pairs, uint64_t highestVcn, uint64_t allocated,
                              uint64_t size, const std::u16string& name)
{
    NonResident n;
    n.pairs = pairs;
    n.highestVcn = highestVcn;
    n.allocated = allocated;
    n.dataSize = n.initSize = size;
    n.name = name;
    return nonresident(n);
}

std::vector<uint8_t> nonresident(const NonResident& n)
{
    // The compressed size is an extra 8-byte field at 64, so the name and the runs move up by 8
    // when there is a compression unit. The lowest VCN at 16 is left 0, and extent() fills it in.
    const size_t header = n.compressionUnit != 0 ? 72 : 64;
    const size_t pairsOffset = align8(header + 2 * n.name.size());
    std::vector<uint8_t> a(align8(pairsOffset + n.pairs.size()), 0);
    put_le32(&a[0], 0x80);
    put_le32(&a[4], static_cast<uint32_t>(a.size()));
    a[8] = 1;
    a[9] = static_cast<uint8_t>(n.name.size());
    put_le16(&a[10], static_cast<uint16_t>(header));
    put_le64(&a[24], n.highestVcn);
    put_le16(&a[32], static_cast<uint16_t>(pairsOffset));
    a[34] = n.compressionUnit;
    put_le64(&a[40], n.allocated);
    put_le64(&a[48], n.dataSize);
    put_le64(&a[56], n.initSize);
    if (n.compressionUnit != 0) {
        put_le16(&a[12], 0x0001);
        put_le64(&a[64], n.compressedSize);
    }
    const auto name = utf16(n.name);
    std::copy(name.begin(), name.end(), a.begin() + static_cast<std::ptrdiff_t>(header));
    std::copy(n.pairs.begin(), n.pairs.end(), a.begin() + static_cast<std::ptrdiff_t>(pairsOffset));
    return a;
}

// A value of 48 bytes with the two times at its start and the rest 0. With its header the
// attribute takes 72 bytes, which places the attribute after it at 128.
std::vector<uint8_t> standard_information(int64_t created, int64_t modified)
{
    std::vector<uint8_t> v(48, 0);
    put_le64(&v[0], ntfs_time(created));
    put_le64(&v[8], ntfs_time(modified));
    return resident(0x10, v);
}

// The fixed part of a $FILE_NAME is 66 bytes, followed by the name. The namespace is 0 for POSIX,
// 1 for Win32, 2 for DOS and 3 for Win32 and DOS in one. The sizes stored in the value stay 0, so
// a file size the parser reports must come from $DATA.
std::vector<uint8_t> file_name(uint64_t parent, const std::u16string& name, uint8_t nameSpace)
{
    std::vector<uint8_t> v(66, 0);
    put_le64(&v[0], parent | (uint64_t{3} << 48));  // a sequence number that must not show
    v[64] = static_cast<uint8_t>(name.size());
    v[65] = nameSpace;
    const auto n = utf16(name);
    v.insert(v.end(), n.begin(), n.end());
    return resident(0x30, v);
}

// An empty folder index: a 16-byte root header, a 16-byte index header and one closing entry of 16
// bytes, 48 in all. Both offsets in the index header count from that header at 16, so the first
// entry is at 16 + 16 = 32 and the entries end at 16 + 32 = 48.
std::vector<uint8_t> index_root()
{
    std::vector<uint8_t> v(48, 0);
    put_le32(&v[0], 0x30);
    put_le32(&v[8], 4096);
    put_le32(&v[16], 16);  // first entry
    put_le32(&v[20], 32);  // end of entries
    put_le32(&v[24], 32);
    put_le16(&v[16 + 16 + 8], 16);
    put_le16(&v[16 + 16 + 12], 2);  // the last entry, nothing else
    return resident(0x90, v, u"$I30");
}

std::vector<uint8_t> data(const std::string& bytes, const std::u16string& name = u"")
{
    return resident(0x80, std::vector<uint8_t>(bytes.begin(), bytes.end()), name);
}

// The 48-byte header and the three 2-byte update sequence entries of a 1024-byte record end at 54;
// the next multiple of 8 is 56.
constexpr uint32_t kFirstAttr = 56;

// A record (fix-ups applied) holding the attributes in the given order.
std::vector<uint8_t> record_of(uint32_t number, const std::vector<std::vector<uint8_t>>& attrs, size_t size = 1024)
{
    std::vector<uint8_t> r(size, 0);
    memcpy(r.data(), "FILE", 4);
    put_le16(&r[4], 48);
    // One update sequence entry for each 512-byte sector and one for the sequence number itself: 3
    // for a record of 1024 bytes.
    put_le16(&r[6], static_cast<uint16_t>(size / 512 + 1));
    put_le16(&r[16], 1);
    put_le16(&r[18], 1);
    put_le16(&r[20], kFirstAttr);
    // Bit 0 is the in-use flag and bit 1 the folder flag, so records start out live and not marked
    // as folders, even those given an index root.
    put_le16(&r[22], 1);
    put_le32(&r[28], static_cast<uint32_t>(size));
    put_le32(&r[44], number);
    // The attributes are laid end to end, so their order here is the order the parser meets them
    // in. Nothing checks that they fit: the caller picks a size that leaves room for them and the
    // closing 8 bytes.
    size_t at = kFirstAttr;
    for (const auto& a : attrs) {
        std::copy(a.begin(), a.end(), r.begin() + static_cast<std::ptrdiff_t>(at));
        at += a.size();
    }
    put_le32(&r[at], 0xFFFFFFFF);
    // The bytes in use include the end marker and the 4 bytes after it.
    put_le32(&r[24], static_cast<uint32_t>(at + 8));
    return r;
}

// A volume with only the sizes filled in, enough to parse a record but not to read from. The
// cluster size has to be a power of two, since its exponent is taken from the trailing zero bits:
// 4096 gives 12.
ntfs_volume geometry(uint32_t cluster = kCluster)
{
    ntfs_volume v{};
    v.cluster_size = cluster;
    v.cluster_size_bits = static_cast<u8>(__builtin_ctz(cluster));
    v.mft_record_size = 1024;
    v.mft_record_size_bits = 10;
    return v;
}

// Parses with no disk, no known record number and no reader for extension records, so the result
// rests on the bytes alone. The tests expect 0 for a file with a parent, -1 when no parent was
// found, -2 for a header that is refused and -3 for an extension record.
int parse(KVNTFSMFTRecord& rec, const std::vector<uint8_t>& raw)
{
    const ntfs_volume vol = geometry();
    return rec.ParseRecord(raw.data(), kPartStart, nullptr, &vol, raw.size());
}

using Runs = std::vector<std::tuple<std::string, uint64_t, uint64_t>>;  // kind ("disk", "fill", "res"), offset, size

// Flattens a block list into values that can be compared and printed. A fill block's offset is
// given as 0 because zeros have no place on the disk, and a compressed stream appears as one
// "lznt1" entry of its expanded size.
Runs runs_of(const KVDataBlockList& list)
{
    Runs r;
    for (const auto& b : list) {
        if (auto* c = dynamic_cast<KVCommonDataBlock*>(b.get()))
            r.emplace_back(c->IsFill() ? "fill" : "disk", c->IsFill() ? 0 : c->GetOffset(),
                           static_cast<uint64_t>(c->GetSize()));
        else if (dynamic_cast<KVNTFSCompressedDataBlock*>(b.get()) != nullptr)
            r.emplace_back("lznt1", 0, static_cast<uint64_t>(b->GetSize()));
        else
            r.emplace_back("res", 0, static_cast<uint64_t>(b->GetSize()));
    }
    return r;
}

// The usual file: times first, then a Win32 name in the root folder (record 5), then the data. The
// tests that damage single fields compute their offsets from this order.
std::vector<std::vector<uint8_t>> file_attrs(const std::vector<std::vector<uint8_t>>& data_attrs,
                                              const std::u16string& name = u"file.txt")
{
    std::vector<std::vector<uint8_t>> a{standard_information(1700000000, 1700000100), file_name(5, name, 1)};
    a.insert(a.end(), data_attrs.begin(), data_attrs.end());
    return a;
}

TEST(ParsedRecord, FileAndFolderFields)
{
    KVNTFSMFTRecord rec;
    EXPECT_EQ(rec.GetRecordNumber(), -1);
    EXPECT_EQ(rec.GetParentRecordNumber(), -1);
    EXPECT_EQ(rec.GetCreationTime(), -1);

    // One record object is parsed into again and again in this test, so each expectation also
    // shows that nothing of the previous parse is left over.
    ASSERT_EQ(parse(rec, record_of(100, file_attrs({data("abc")}))), 0);
    EXPECT_EQ(rec.GetRecordNumber(), 100);
    EXPECT_EQ(rec.GetParentRecordNumber(), 5);
    EXPECT_EQ(rec.GetName(), "file.txt");
    EXPECT_EQ(rec.GetCreationTime(), 1700000000);
    EXPECT_EQ(rec.GetModificationTime(), 1700000100);
    EXPECT_EQ(rec.GetFileSize(), 3u);
    EXPECT_FALSE(rec.IsDirectory());
    EXPECT_FALSE(rec.IsDeleted());
    EXPECT_EQ(runs_of(rec.GetDataBlocks()), (Runs{{"res", 0, 3}}));

    // A folder: $INDEX_ROOT present, no extension handling, no data.
    ASSERT_EQ(parse(rec, record_of(101, {standard_information(1, 2), file_name(77, u"a.folder.d", 1), index_root()})),
              0);
    EXPECT_TRUE(rec.IsDirectory());
    EXPECT_EQ(rec.GetName(), "a.folder.d");
    EXPECT_EQ(rec.GetParentRecordNumber(), 77);
    EXPECT_EQ(rec.GetFileSize(), 0u);
    EXPECT_TRUE(rec.GetDataBlocks().empty());

    // Without $STANDARD_INFORMATION the times stay unknown; without a
    // $FILE_NAME there is no parent, which the result says.
    ASSERT_EQ(parse(rec, record_of(102, {file_name(5, u"x", 1)})), 0);
    // The folder parsed before this had the times 1 and 2; -1 shows that they were cleared and not
    // kept.
    EXPECT_EQ(rec.GetCreationTime(), -1);
    EXPECT_EQ(rec.GetModificationTime(), -1);
    // The result -1 only says that there is no parent. The record was still taken, as its new
    // number 103 and its cleared name show, unlike the -2 and -3 cases, which leave the object
    // alone.
    EXPECT_EQ(parse(rec, record_of(103, {standard_information(1, 2), data("zz")})), -1);
    EXPECT_EQ(rec.GetParentRecordNumber(), -1);
    EXPECT_EQ(rec.GetRecordNumber(), 103);
    EXPECT_EQ(rec.GetName(), "");
}

TEST(ParsedRecord, NameChoice)
{
    // The lowest namespace gives the name, and among equal ones the later attribute. The exception
    // concerns the extension: for a.html (3) followed by A.HTM (2) the second wins, but the longer
    // ".html" is kept, giving "A.html". Folders have no extension handling, so there the result is
    // "A.HTM".
    struct Case {
        const char* what;
        std::vector<std::tuple<std::u16string, uint8_t>> names;  // in record order
        bool folder;
        std::string expected;
    };
    const Case cases[] = {
        {"Win32 then DOS", {{u"report.html", 1}, {u"REPORT~1.HTM", 2}}, false, "report.html"},
        {"DOS then Win32", {{u"REPORT~1.HTM", 2}, {u"report.html", 1}}, false, "report.html"},
        {"POSIX wins", {{u"REPORT~1.HTM", 2}, {u"posix.html", 0}, {u"report.html", 1}}, false, "posix.html"},
        {"later lower namespace keeps the longer extension", {{u"a.html", 3}, {u"A.HTM", 2}}, false, "A.html"},
        {"folders keep their names", {{u"a.html", 3}, {u"A.HTM", 2}}, true, "A.HTM"},
        {"equal namespaces: the later one", {{u"first.txt", 1}, {u"second.txt", 1}}, false, "second.txt"},
        // Kept as they are: the copy replaces what a target cannot hold.
        {"control characters kept", {{u"a\u0001b\u001Fc.txt", 1}}, false, "a\x01" "b\x1F" "c.txt"},
        {"only control characters", {{u"\u0001\u0002", 1}}, false, "\x01\x02"},
        {"an empty name", {{u"", 1}}, false, ""},
        {"stops at a NUL unit", {{std::u16string(u"cut\0tail", 8), 1}}, false, "cut"},
        {"Chinese name in UTF-8", {{u"\u6587\u4EF6.txt", 1}}, false, "\xE6\x96\x87\xE4\xBB\xB6.txt"},
        {"a namespace above 3 never names", {{u"x.txt", 1}, {u"weird", 7}}, false, "x.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<uint8_t>> attrs{standard_information(1, 2)};
        // Each name gets a parent of its own, 40, 41 and so on, so the parent reported tells which
        // attribute it came from; after the loop the last one used is parent - 1.
        uint64_t parent = 40;
        for (const auto& [name, ns] : c.names)
            attrs.push_back(file_name(parent++, name, ns));
        if (c.folder)
            attrs.push_back(index_root());
        KVNTFSMFTRecord rec;
        ASSERT_EQ(parse(rec, record_of(200, attrs)), 0);
        EXPECT_EQ(rec.GetName(), c.expected);
        // The last $FILE_NAME gives the parent, whichever gives the name.
        EXPECT_EQ(rec.GetParentRecordNumber(), static_cast<int64_t>(parent - 1));
        // The return value counts all the $FILE_NAME attributes, including one with an unknown
        // namespace that is not chosen as the name.
        EXPECT_EQ(rec.GetFileNames(record_of(200, attrs).data(), 1024), static_cast<int>(c.names.size()));
    }
}

TEST(ParsedRecord, ParentLookupFollowsTheShownName)
{
    // Names in record order with their parents; the parent a lookup gives.
    struct Case {
        const char* what;
        std::vector<std::tuple<std::u16string, uint8_t, uint64_t>> names;
        int64_t expected;
    };
    // Unlike ParseRecord, which reports the parent of the last name, this lookup gives the parent
    // belonging to the name that would be shown. For REPORT~1.HTM in 40 followed by report.html in
    // 41 it is 41, and with the two swapped it is still 41.
    const Case cases[] = {
        {"one name", {{u"a.txt", 3, 40}}, 40},
        {"DOS name first, its Win32 name in another folder", {{u"REPORT~1.HTM", 2, 40}, {u"report.html", 1, 41}}, 41},
        {"Win32 first", {{u"report.html", 1, 41}, {u"REPORT~1.HTM", 2, 40}}, 41},
        {"a POSIX link wins", {{u"REPORT~1.HTM", 2, 40}, {u"posix.html", 0, 42}, {u"report.html", 1, 41}}, 42},
        {"equal namespaces: the later one", {{u"first.txt", 1, 40}, {u"second.txt", 1, 41}}, 41},
        {"no name of a known kind: the first", {{u"weird", 7, 40}, {u"odd", 9, 41}}, 40},
        {"no name", {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<uint8_t>> attrs{standard_information(1, 2)};
        for (const auto& [name, ns, parent] : c.names)
            attrs.push_back(file_name(parent, name, ns));
        const std::vector<uint8_t> raw = record_of(300, attrs);
        // Works on the raw record bytes, with no record object, and needs them with the fix-ups
        // applied, as record_of builds them.
        EXPECT_EQ(MFTRecordParentRef(raw.data(), raw.size()), c.expected);
    }
}

TEST(ParsedRecord, DataRuns)
{
    const uint64_t cs = kCluster;
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> data;
        // The expected GetFileSize(). It can differ from the data size in the attribute: it is 0
        // where the walk found no usable run, and 200 where the initialized size of 200 exceeds
        // the data size of 100.
        uint64_t size;
        Runs runs;
        bool extents = false;  // the record has an $ATTRIBUTE_LIST
        bool corrupted = false;
    };
    // The implied cluster size is the allocated size divided by the clusters the runs cover: 3 *
    // 1536 over 3 clusters gives 1536, which then scales both the offset and the length. Limits
    // are tested on both sides: a total 100 clusters past the data is shortened, 101 drops the
    // blocks; a single run of 12 clusters for 10 clusters of data is taken, one of 13 is not.
    const Case cases[] = {
        {"three fragments add up to the size",
         {nr(mapping_pairs({{2, 100}, {1, 50}, {3, 300}}), 5, 6 * cs, 5 * cs + 10, 5 * cs + 10)},
         5 * cs + 10,
         {{"disk", kPartStart + 100 * cs, 2 * cs}, {"disk", kPartStart + 50 * cs, cs}, {"disk", kPartStart + 300 * cs, 2 * cs + 10}}},
        {"a small resident named stream is cut off",
         {nr(mapping_pairs({{1, 20}}), 0, cs, 1000, 1000), data("zone", u"Zone.Identifier")},
         1000,
         {{"disk", kPartStart + 20 * cs, 1000}}},
        {"a sparse run reads as zeros",
         {nr(mapping_pairs({{1, 7}, {2, -1}, {1, 9}}), 3, 4 * cs, 4 * cs, 4 * cs)},
         4 * cs,
         {{"disk", kPartStart + 7 * cs, cs}, {"fill", 0, 2 * cs}, {"disk", kPartStart + 9 * cs, cs}}},
        {"100 clusters past the size are kept, the last run shortened",
         {nr(mapping_pairs({{99, 1000}, {101, 2000}}), 199, 200 * cs, 100 * cs, 100 * cs)},
         100 * cs,
         {{"disk", kPartStart + 1000 * cs, 99 * cs}, {"disk", kPartStart + 2000 * cs, cs}}},
        {"101 clusters past the size drop every block",
         {nr(mapping_pairs({{99, 1000}, {102, 2000}}), 200, 201 * cs, 100 * cs, 100 * cs)},
         100 * cs,
         {}},
        {"a run 2 clusters longer than the data is taken",
         {nr(mapping_pairs({{12, 40}}), 11, 12 * cs, 10 * cs, 10 * cs)},
         10 * cs,
         {{"disk", kPartStart + 40 * cs, 10 * cs}}},
        {"a run 3 clusters longer than the data ends the walk before it",
         {nr(mapping_pairs({{13, 40}}), 12, 13 * cs, 10 * cs, 10 * cs)},
         0,
         {}},
        {"an implied cluster size of 1536 is used",
         {nr(mapping_pairs({{3, 10}}), 2, 3 * 1536, 3 * 1536, 3 * 1536)},
         3 * 1536,
         {{"disk", kPartStart + 10 * 1536, 3 * 1536}}},
        {"an implied 1000 is not a cluster size",
         {nr(mapping_pairs({{1, 10}}), 0, 1000, 100, 100)},
         100,
         {{"disk", kPartStart + 10 * cs, 100}}},
        {"nor is an implied 0",
         {nr(mapping_pairs({{1, 10}}), 0, 0, 100, 100)},
         100,
         {{"disk", kPartStart + 10 * cs, 100}}},
        {"an implied 0x80000 is too large",
         {nr(mapping_pairs({{1, 10}}), 0, 0x80000, 100, 100)},
         100,
         {{"disk", kPartStart + 10 * cs, 100}}},
        {"a compressed attribute's stored size says nothing of the cluster size; it expands on reading",
         {nr(mapping_pairs({{4, 30}, {12, -1}}), 15, 16 * cs, 16 * cs, 16 * cs, 4, 4 * cs)},
         16 * cs,
         {{"lznt1", 0, 16 * cs}}},
        {"nor does a sparse one's (its compressed size counts only the stored clusters)",
         {sparse_nr(mapping_pairs({{1, 10}, {7, -1}}), 7, 8 * cs, 8 * cs, 8 * cs, 4, cs)},
         8 * cs,
         {{"disk", kPartStart + 10 * cs, cs}, {"fill", 0, 7 * cs}}},
        {"a sparse attribute's allocated size spans its holes: it tells clusters other than the volume's",
         {sparse_nr(mapping_pairs({{1, 10}, {7, -1}}), 7, 8 * 1024, 8 * 1024, 8 * 1024, 4, 1024)},
         8 * 1024,
         {{"disk", kPartStart + 10 * 1024, 1024}, {"fill", 0, 7 * 1024}}},
        {"a named non-resident stream is not the file's data",
         {nr(mapping_pairs({{1, 20}}), 0, cs, 1000, 1000), named_nr(mapping_pairs({{2, 70}}), 1, 2 * cs, 5000, u"s")},
         1000,
         {{"disk", kPartStart + 20 * cs, 1000}}},
        {"only named streams: no data",
         {named_nr(mapping_pairs({{2, 70}}), 1, 2 * cs, 5000, u"s"), data("zone", u"Zone.Identifier")},
         0,
         {}},
        {"the first extent of a listed attribute keeps the volume's cluster size; without the other extents the "
         "file is corrupted",
         {nr(mapping_pairs({{50, 500}}), 49, 100 * cs, 100 * cs, 100 * cs)},
         100 * cs,
         {{"disk", kPartStart + 500 * cs, 50 * cs}, {"fill", 0, 50 * cs}},
         true,
         true},
        {"an initialized size above the data size counts, up to what the runs hold",
         {nr(mapping_pairs({{1, 10}}), 0, cs, 100, 200)},
         200,
         {{"disk", kPartStart + 10 * cs, 200}}},
        {"past the initialized size the file reads as zeros, not as what the clusters hold",
         {nr(mapping_pairs({{3, 40}}), 2, 3 * cs, 3 * cs - 100, cs + 10)},
         3 * cs - 100,
         {{"disk", kPartStart + 40 * cs, cs + 10}, {"fill", 0, 2 * cs - 110}}},
        {"nothing initialized: all zeros",
         {nr(mapping_pairs({{1, 40}}), 0, cs, 100, 0)},
         100,
         {{"fill", 0, 100}}},
        {"a length field past the attribute: no blocks",
         {nr({0x08, 1, 2}, 0, cs, 100, 100)},
         0,
         {}},
        {"an empty runlist", {nr({0x00}, 0, 0, 0, 0)}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<uint8_t>> attrs{standard_information(1, 2)};
        // An attribute list of zeros is enough to show that the record is only part of the file.
        // Here 100 allocated clusters over a first extent of 50 would imply 8192-byte clusters, a
        // plausible but wrong size, so the volume's 4096 has to be kept.
        if (c.extents) {
            std::vector<uint8_t> list(32, 0);
            attrs.push_back(resident(0x20, list));
        }
        // The list goes in before the name, which keeps the attributes in ascending order of type:
        // 0x10, 0x20, 0x30, 0x80.
        attrs.push_back(file_name(5, u"f.bin", 1));
        attrs.insert(attrs.end(), c.data.begin(), c.data.end());
        KVNTFSMFTRecord rec;
        ASSERT_EQ(parse(rec, record_of(300, attrs)), 0);
        EXPECT_EQ(rec.GetFileSize(), c.size);
        EXPECT_EQ(runs_of(rec.GetDataBlocks()), c.runs);
        EXPECT_EQ(rec.IsCorrupted(), c.corrupted);
    }
}

TEST(ParsedRecord, RecordNumberFromWhereItWasRead)
{
    // The 42-byte header of older NTFS versions ends before the number field:
    // bytes 44-47 hold update-sequence entries.
    auto short_header = [](std::vector<uint8_t> r) {
        // An update sequence offset of 42 is what tells the short header from the 48-byte one.
        put_le16(&r[4], 42);
        // Filler that would read as record number 240589 if the parser took the field anyway.
        put_le32(&r[44], 0x0003ABCD);
        return r;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> raw;
        int64_t readAt;
        int64_t number;
    };
    const auto full = record_of(100, file_attrs({data("abc")}));
    const Case cases[] = {
        {"48-byte header, number unknown: the field", full, -1, 100},
        {"48-byte header read at 77: where it was read", full, 77, 77},
        {"42-byte header read at 77", short_header(full), 77, 77},
        {"42-byte header, number unknown", short_header(full), -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ntfs_volume vol = geometry();
        KVNTFSMFTRecord rec;
        // The last argument is the number the caller knows from where it read the record; it wins
        // over the field in the header, and -1 means not known.
        EXPECT_EQ(rec.ParseRecord(c.raw.data(), kPartStart, nullptr, &vol, c.raw.size(), c.readAt), 0);
        EXPECT_EQ(rec.GetRecordNumber(), c.number);
        EXPECT_EQ(rec.GetName(), "file.txt");
        // A record whose number stays unknown (-1) counts as a system file; 77 and 100 do not.
        EXPECT_EQ(rec.IsSystemFile(), c.number < 0);
    }
}

// A base record whose attribute list names extension records: entries of
// (type, lowest VCN, record).
std::vector<uint8_t> attribute_list(const std::vector<std::tuple<uint32_t, uint64_t, uint64_t>>& entries)
{
    std::vector<uint8_t> v;
    for (const auto& [type, vcn, record] : entries) {
        // An entry is 26 bytes long without a name and is padded to 32. The name offset points at
        // 26 although the name length is 0.
        std::vector<uint8_t> e(32, 0);
        put_le32(&e[0], type);
        put_le16(&e[4], 32);
        e[7] = 26;
        put_le64(&e[8], vcn);
        // The upper 16 bits of a record reference are a sequence number, which must be masked off
        // to get the record's number.
        put_le64(&e[16], record | (uint64_t{1} << 48));
        v.insert(v.end(), e.begin(), e.end());
    }
    return resident(0x20, v);
}

std::vector<uint8_t> extension_of(uint64_t base, uint32_t number, const std::vector<std::vector<uint8_t>>& attrs)
{
    auto r = record_of(number, attrs);
    // A base reference other than 0 is what makes a record an extension. Its sequence number 2
    // differs from the 1 that record_of gives the base, and the tests still expect the record to
    // be accepted: the number in the lower 48 bits decides.
    put_le64(&r[32], base | (uint64_t{2} << 48));
    return r;
}

// A non-resident $DATA extent starting at `lowestVcn` (sizes 0, as Windows
// writes them in every extent but the first).
std::vector<uint8_t> extent(const std::vector<uint8_t>& pairs, uint64_t lowestVcn, uint64_t highestVcn)
{
    auto a = nr(pairs, highestVcn, 0, 0, 0);
    // The lowest VCN tells where in the file the extent belongs; the parser has to order the
    // extents by it.
    put_le64(&a[16], lowestVcn);
    return a;
}

TEST(ParsedRecord, AttributeListBringsTheExtensionRecords)
{
    const uint64_t cs = kCluster;
    // Record 300 holds the first 50 clusters and the list; 301 the name, 302
    // the next 30 clusters, 303 the last 20.
    const auto base = record_of(
        300, {standard_information(1700000000, 1700000100),
              attribute_list({{0x10, 0, 300}, {0x30, 0, 301}, {0x80, 0, 300}, {0x80, 50, 302}, {0x80, 80, 303}}),
              nr(mapping_pairs({{50, 500}}), 49, 100 * cs, 100 * cs - 10, 100 * cs - 10)});
    // Kept intact as the starting point; each case changes its own copy. The extents cover VCN 50
    // to 79 and 80 to 99, which with the base's 0 to 49 makes the 100 clusters that the sizes
    // claim.
    std::map<uint64_t, std::vector<uint8_t>> good = {
        {301, extension_of(300, 301, {file_name(5, u"big.bin", 1)})},
        {302, extension_of(300, 302, {extent(mapping_pairs({{30, 900}}), 50, 79)})},
        {303, extension_of(300, 303, {extent(mapping_pairs({{10, 2000}, {10, 40}}), 80, 99)})},
    };
    // The data size is 10 bytes short of 100 clusters, so the last of the four runs loses those 10
    // bytes.
    const Runs whole = {{"disk", kPartStart + 500 * cs, 50 * cs},
                        {"disk", kPartStart + 900 * cs, 30 * cs},
                        {"disk", kPartStart + 2000 * cs, 10 * cs},
                        {"disk", kPartStart + 40 * cs, 10 * cs - 10}};
    struct Case {
        const char* what;
        std::function<void(std::map<uint64_t, std::vector<uint8_t>>&)> change;
        bool reader;
        int result;
        std::string name;
        Runs runs;
        bool corrupted;
        std::vector<uint64_t> missing;  // what the core says it lacked
    };
    // An extent that is not available becomes zeros of the same length, so the data after it keeps
    // its position in the file: without 302 the clusters 50 to 79 read as zeros and 303 still
    // follows at 80. A lost name does not touch the data: with 301 refused the runs are whole, yet
    // the result is -1 and the file is marked corrupted.
    const Case cases[] = {
        {"every record read", [](auto&) {}, true, 0, "big.bin", whole, false, {}},
        {"extents taken by their VCN, not by the order of the records",
         [&](auto& m) { std::swap(m[302], m[303]); }, true, 0, "big.bin", whole, false, {}},
        {"no reader: neither the name nor the rest of the data", [](auto&) {}, false, -1, "",
         {{"disk", kPartStart + 500 * cs, 50 * cs}, {"fill", 0, 50 * cs - 10}}, true, {301, 302, 303}},
        {"an extension that cannot be read", [](auto& m) { m.erase(302); }, true, 0, "big.bin",
         {{"disk", kPartStart + 500 * cs, 50 * cs}, {"fill", 0, 30 * cs}, {"disk", kPartStart + 2000 * cs, 10 * cs},
          {"disk", kPartStart + 40 * cs, 10 * cs - 10}},
         true, {302}},
        {"an extension now of another file", [](auto& m) { put_le64(&m[303][32], 999); }, true, 0, "big.bin",
         {{"disk", kPartStart + 500 * cs, 50 * cs}, {"disk", kPartStart + 900 * cs, 30 * cs}, {"fill", 0, 20 * cs - 10}},
         true, {303}},
        {"a listed record that is a base record", [](auto& m) { put_le64(&m[301][32], 0); }, true, -1, "", whole,
         true, {301}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto records = good;
        c.change(records);
        // Serves extension records from the map in place of $MFT. A number that is not in the map
        // gives -1, as a failed read would.
        KVNTFSRecordReader reader = [&records](uint64_t n, std::vector<uint8_t>* raw) {
            auto it = records.find(n);
            if (it == records.end())
                return -1;
            *raw = it->second;
            return 0;
        };
        const ntfs_volume vol = geometry();
        KVNTFSMFTRecord rec;
        // A default-constructed reader stands for having none; the record must still be parsed as
        // far as its own bytes go.
        EXPECT_EQ(rec.ParseRecord(base.data(), kPartStart, nullptr, &vol, base.size(), 300,
                                  c.reader ? reader : KVNTFSRecordReader()),
                  c.result);
        EXPECT_EQ(rec.GetName(), c.name);
        EXPECT_EQ(rec.GetModificationTime(), 1700000100);
        EXPECT_EQ(rec.GetFileSize(), 100 * cs - 10);
        EXPECT_EQ(runs_of(rec.GetDataBlocks()), c.runs);
        EXPECT_EQ(rec.IsCorrupted(), c.corrupted);

        // The core over the same bytes, given what the reader held: the same
        // file, the records its list names and those it lacked.
        NTFSRecordReads reads;
        // Without a reader the list of reads stays empty, so the core has to report all three
        // listed records as lacking.
        for (const auto& r : records)
            if (c.reader)
                reads.records.emplace_back(r.first, r.second);
        NTFSRecordGeometry g;
        g.recordSize = base.size();
        g.clusterSize = vol.cluster_size;
        g.volumeStart = kPartStart;
        const NTFSRecordContents core = ParseNTFSRecordBytes(base.data(), g, 300, &reads);
        EXPECT_EQ(core.result, c.result);
        EXPECT_EQ(core.file.name, c.name);
        EXPECT_EQ(core.file.fileSize, rec.GetFileSize());
        EXPECT_EQ(core.file.corrupted, c.corrupted);
        EXPECT_EQ(core.data.size(), c.runs.size());
        // The list also names record 300 itself, which is not reported: only records other than
        // the base have to be fetched.
        EXPECT_EQ(core.listed, (std::vector<uint64_t>{301, 302, 303}));
        EXPECT_EQ(core.missing, c.missing);
    }

    // An extension record alone is no file: refused, the record left as it was.
    KVNTFSMFTRecord rec;
    ASSERT_EQ(parse(rec, record_of(100, file_attrs({data("abc")}))), 0);
    // The file parsed just before must survive, so -3 means that the object was not touched.
    EXPECT_EQ(parse(rec, good[301]), -3);
    EXPECT_EQ(rec.GetRecordNumber(), 100);
    EXPECT_EQ(rec.GetName(), "file.txt");
}

// A folder is told by its header's flag or by an index root in any record
// of the file: a folder with many names keeps its index root in an
// extension record, and a deleted folder keeps the flag.
TEST(ParsedRecord, FolderByItsFlagOrAnIndexRootInAnyRecord)
{
    constexpr uint16_t kInUse = 1, kFolder = 2;
    struct Case {
        const char* what;
        uint16_t flags;
        bool indexInExtension;  // else the extension holds a $DATA
        bool reader;
        bool folder;
    };
    const Case cases[] = {
        {"flag and index root", kInUse | kFolder, true, true, true},
        {"deleted: the flag without in-use", kFolder, true, true, true},
        {"the flag when the extension cannot be read", kInUse | kFolder, true, false, true},
        {"an index root in the extension without the flag", kInUse, true, true, true},
        {"neither", kInUse, false, true, false},
        {"neither, deleted", 0, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The list entry's type has to agree with what the extension really holds: 0x90 for an
        // index root, 0x80 for data.
        const uint32_t moved = c.indexInExtension ? 0x90 : 0x80;
        auto base = record_of(400, {standard_information(1, 2),
                                    attribute_list({{0x10, 0, 400}, {0x30, 0, 400}, {moved, 0, 401}}),
                                    file_name(5, u"many.names.d", 1)});
        // record_of writes the in-use flag alone, so the case's flags replace it afterwards.
        put_le16(&base[22], c.flags);
        const auto ext = extension_of(400, 401, {c.indexInExtension ? index_root() : data("abc")});
        KVNTFSRecordReader reader = [&ext](uint64_t n, std::vector<uint8_t>* raw) {
            if (n != 401)
                return -1;
            *raw = ext;
            return 0;
        };
        const ntfs_volume vol = geometry();
        KVNTFSMFTRecord rec;
        ASSERT_EQ(rec.ParseRecord(base.data(), kPartStart, nullptr, &vol, base.size(), 400,
                                  c.reader ? reader : KVNTFSRecordReader()),
                  0);
        EXPECT_EQ(rec.IsDirectory(), c.folder);
        EXPECT_EQ(rec.GetName(), "many.names.d");
        EXPECT_EQ(rec.IsCorrupted(), !c.reader);
        // The descriptor built from the record must come to the same answer, since the tree is
        // made of descriptors and not of records.
        EXPECT_EQ(KVFileDescriptor(boost::make_shared<KVNTFSMFTRecord>(rec)).IsFolder(), c.folder);
    }
}

// LZNT1: a compressed sub-block holding `text` as literals only.
std::vector<uint8_t> lznt1_literals(const std::string& text)
{
    std::vector<uint8_t> body;
    // LZNT1 puts a flag byte before each group of eight tokens, one bit per token; 0 says that all
    // eight are plain bytes.
    for (size_t i = 0; i < text.size(); ++i) {
        if (i % 8 == 0)
            body.push_back(0x00);
        body.push_back(static_cast<uint8_t>(text[i]));
    }
    // The lower 12 bits hold the size of the sub-block, header included, minus 3; 0xB000 is the
    // format's mark with the compressed bit. Eight characters give a body of 9 bytes, 11 with the
    // header, so the value is 8 and the header 0xB008, stored as 08 B0. The body must not exceed
    // 4096 bytes, or the size would run into the mark.
    const auto header = static_cast<uint16_t>(0xB000 | (body.size() + 2 - 3));
    body.insert(body.begin(), {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8)});
    return body;
}

// A compressed file on a memory disk of 512-byte clusters (compression blocks
// of 16 clusters, 8 KiB): the record's blocks must deliver the expanded bytes.
class CompressedRecord : public testing::Test {
protected:
    static constexpr uint64_t cs = 512;
    static constexpr uint64_t kBlock = 16 * cs;

    void SetUp() override
    {
        mem_disk_options o;
        o.size = 1 << 20;
        disk_record* d = mem_disk_new(o);
        // Points into the memory of the disk that disk_ takes over, so the bytes are usable only
        // while disk_ lives.
        bytes_ = &mem_disk_state_of(d)->bytes;
        // Zeros after a stored sub-block end its LZNT1 stream, so put() need not write a
        // terminator, and clusters without content are known to be zero.
        std::fill(bytes_->begin(), bytes_->end(), 0);
        disk_.reset(new KVDisk(d));
    }
    // Places bytes from the start of a cluster on. They may run over into the clusters after it,
    // and nothing checks the end of the disk: 1 MiB holds 2048 clusters.
    void put(uint64_t lcn, const std::vector<uint8_t>& b)
    {
        std::copy(b.begin(), b.end(), bytes_->begin() + static_cast<std::ptrdiff_t>(lcn * cs));
    }
    // The partition starts at 0, so LCN times cluster size is directly the position in the memory
    // disk. The disk is passed in because compressed blocks are read from it and expanded later,
    // when the file is read.
    boost::shared_ptr<KVNTFSMFTRecord> parse_on_disk(const std::vector<uint8_t>& dataAttr, uint32_t cluster = cs)
    {
        const ntfs_volume vol = geometry(cluster);
        auto rec = boost::make_shared<KVNTFSMFTRecord>();
        const auto raw = record_of(800, file_attrs({dataAttr}, u"packed.txt"));
        EXPECT_EQ(rec->ParseRecord(raw.data(), 0, disk_.get(), &vol, raw.size()), 0);
        return rec;
    }

    std::vector<uint8_t>* bytes_ = nullptr;
    std::unique_ptr<KVDisk> disk_;
};

TEST_F(CompressedRecord, ReadsExpandTheCompressionBlocks)
{
    // Block 0 compressed into 2 clusters at LCN 100; block 1 sparse; block 2
    // stored as is at LCN 200; block 3 compressed into 1 cluster at LCN 300,
    // the file ending 300 bytes into it.
    std::string text0, text3;
    // The text has 470 characters. With 59 flag bytes and the 2-byte header it takes 531 bytes as
    // LZNT1, just over one cluster, so the expansion has to join two.
    for (int i = 0; i < 60; ++i)
        text0 += "line " + std::to_string(i) + " ";
    for (int i = 0; i < 40; ++i)
        text3 += static_cast<char>('a' + i % 26) + std::string("bcdefgh");
    text3.resize(300);
    auto stored0 = lznt1_literals(text0);
    ASSERT_GT(stored0.size(), cs) << "must take both clusters";
    put(100, stored0);
    std::vector<uint8_t> raw(kBlock);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<uint8_t>(i * 7 + 1);
    put(200, raw);
    put(300, lznt1_literals(text3));

    const uint64_t size = 3 * kBlock + 300;
    // How a block of 16 clusters is stored shows in its runs: 2 stored and 14 sparse means
    // compressed, 16 sparse means zeros, 16 stored means plain data. That makes 64 clusters for
    // the four blocks.
    const auto pairs = mapping_pairs({{2, 100}, {14, -1}, {16, -1}, {16, 200}, {1, 300}, {15, -1}});
    std::string expected = text0;
    // Fills up the rest of block 0 and all of the sparse block 1 with zeros: text0 is shorter than
    // its block, and the bytes after it must read as 0.
    expected.resize(2 * kBlock, '\0');
    expected.append(raw.begin(), raw.end());
    expected += text3;

    struct Case {
        const char* what;
        std::vector<uint8_t> pairs;
        uint64_t clusters;  // of the runs
        uint64_t initialized;
        std::string content;
    };
    // Initialized up to 8192 + 4096 = 12288, so everything after that reads as zeros, even the
    // stored blocks 2 and 3, while the file keeps its full size.
    std::string half = expected.substr(0, kBlock + kBlock / 2);
    half.resize(size, '\0');
    const Case cases[] = {
        {"all initialized", pairs, 64, size, expected},
        {"initialized up to inside the sparse block", pairs, 64, kBlock + kBlock / 2, half},
        {"runs ending inside the last block", mapping_pairs({{2, 100}, {14, -1}, {16, -1}, {16, 200}, {1, 300}}), 49,
         size, expected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Unit 4 gives blocks of 16 clusters, 8 KiB here. The runs cover VCN 0 up to clusters - 1:
        // 63 with the closing hole, 48 when the runs stop inside the last block.
        auto rec = parse_on_disk(nr(c.pairs, c.clusters - 1, c.clusters * cs, size, c.initialized, 4, 35 * cs));
        EXPECT_EQ(rec->GetFileSize(), size);
        EXPECT_FALSE(rec->IsCorrupted());
        // The whole stream is one block of the expanded size; the runs behind it do not show in
        // the list.
        EXPECT_EQ(runs_of(rec->GetDataBlocks()), (Runs{{"lznt1", 0, size}}));
        KVFileDescriptor f(rec);
        EXPECT_FALSE(f.IsCorrupted());
        EXPECT_TRUE(read_all(f) == c.content);
        // Pieces across block boundaries, as a copy or a preview reads them.
        for (uint64_t at : {uint64_t{0}, kBlock - 10, 2 * kBlock - 1, 3 * kBlock - 100}) {
            // The positions are 0, 8182, 16383 and 24476. The second crosses from block 0 to block
            // 1 after 10 bytes, the third from block 1 to block 2 after a single byte, and the
            // last from block 2 into block 3.
            std::string piece(200, 'x');
            ASSERT_EQ(f.ReadData(&piece[0], at, piece.size()), 200);
            EXPECT_EQ(piece, c.content.substr(at, 200)) << at;
        }
    }

    {
        SCOPED_TRACE("a block that does not expand ends the read");
        // Nothing has been expanded yet at that point, so the reference has nothing to copy from.
        // The bytes overwrite the start of block 3, the last one, leaving the three blocks before
        // it sound.
        put(300, {0x01, 0xB0, 0x01, 0x00, 0x00, 0x00});  // a back-reference as the first token
        auto rec = parse_on_disk(nr(pairs, 63, 64 * cs, size, size, 4, 35 * cs));
        KVFileDescriptor f(rec);
        std::string all(size, 'x');
        EXPECT_LT(f.ReadData(&all[0], 0, size), static_cast<int>(size));
        const auto block = rec->GetDataBlocks().front();
        // A read that runs into the bad block returns what came before it, 24576 bytes; one that
        // starts in the bad block returns -1.
        EXPECT_EQ(block->Read(&all[0], 0, static_cast<int>(size)), static_cast<int>(3 * kBlock)) << "the blocks before it";
        EXPECT_EQ(all.substr(0, 3 * kBlock), expected.substr(0, 3 * kBlock));
        char c;
        EXPECT_EQ(block->Read(&c, 3 * kBlock, 1), -1);
    }
}

TEST_F(CompressedRecord, UnexpandableStreamsMarkTheFileCorrupted)
{
    const auto pairs = mapping_pairs({{2, 100}, {14, -1}});
    struct Case {
        const char* what;
        std::vector<uint8_t> attr;
        uint32_t cluster;
        bool corrupted;
    };
    // Unit 0 gives the short header without a compressed size; the flag is then set by hand,
    // leaving a stream whose block size is not known.
    auto flagged_without_unit = nr(pairs, 15, 16 * cs, 5000, 5000);
    put_le16(&flagged_without_unit[12], 0x0001);
    // A block is the cluster size times two to the power of the unit: 512 * 16 = 8 KiB is
    // accepted, 512 * 4 = 2 KiB is too small and 4096 * 1024 = 4 MiB too large. In the last case
    // the run's length byte FF reads as -1.
    const Case cases[] = {
        {"compression unit 4 of 512-byte clusters", nr(pairs, 15, 16 * cs, 5000, 5000, 4, 2 * cs), cs, false},
        {"compressed flag without a compression unit", flagged_without_unit, cs, true},
        {"blocks of 2 KiB (unit 2): smaller than LZNT1's 4 KiB", nr(pairs, 15, 16 * cs, 5000, 5000, 2, 2 * cs), cs,
         true},
        {"blocks of 4 MiB (unit 10 of 4 KiB clusters)", nr(pairs, 15, 16 * 4096, 5000, 5000, 10, 2 * 4096), 4096,
         true},
        {"a runlist that does not decode", nr({0x11, 0xFF, 0x20, 0x00}, 0, 16 * cs, 5000, 5000, 4, 2 * cs), cs, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto rec = parse_on_disk(c.attr, c.cluster);
        EXPECT_EQ(rec->IsCorrupted(), c.corrupted);
        KVFileDescriptor f(rec);
        EXPECT_EQ(f.IsCorrupted(), c.corrupted);
        if (!c.corrupted)
            continue;
        // Never the stored clusters in the file's place.
        EXPECT_EQ(f.GetDataBlockNum(), 0u);
        // The copy is refused outright: plain stored clusters would be compressed bytes under the
        // file's name.
        EXPECT_EQ(f.CopyFileTo(testing::TempDir() + "kv_corrupted_copy"), -1);
        // A later parse of a sound record clears the mark.
        rec->ParseRecord(record_of(801, file_attrs({data("ok")})).data(), 0, disk_.get(), nullptr, 1024);
        // The same object is used again here, and this parse gets no volume: resident data needs
        // no cluster size.
        EXPECT_FALSE(rec->IsCorrupted());
    }
}

TEST(ParsedRecord, DamagedRecordsAreRefusedUntouched)
{
    // Each damage is applied to a good record; the byte offsets follow the
    // layout record_of builds: $STANDARD_INFORMATION at 56 (72 bytes), $FILE_NAME at 128.
    const auto good = record_of(400, file_attrs({data("payload")}));
    // The lengths are read from the good record, so the offsets follow the builders: 56 for the
    // times, 56 + 72 = 128 for the name, and 128 + 112 = 240 for the data, as "file.txt" needs 24
    // + 66 + 16 = 106 bytes, padded to 112.
    const uint32_t si = kFirstAttr, fn = si + le32(&good[si + 4]), da = fn + le32(&good[fn + 4]);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    // Header damage: nothing of the record can be trusted.
    const Case header[] = {
        {"no FILE magic", [](auto& r) { memcpy(r.data(), "BAAD", 4); }},
        {"first attribute past the record", [](auto& r) { put_le16(&r[20], 1016); }},
        {"first attribute inside the header", [](auto& r) { put_le16(&r[20], 8); }},
        {"bytes in use past the buffer", [](auto& r) { put_le32(&r[24], 2000); put_le32(&r[28], 4096); }},
    };
    for (const auto& c : header) {
        SCOPED_TRACE(c.what);
        KVNTFSMFTRecord rec;
        // Parsing the good record first gives the object something to lose; the checks after the
        // bad parse then show that it was left alone.
        ASSERT_EQ(parse(rec, good), 0);
        auto bad = good;
        c.damage(bad);
        EXPECT_EQ(parse(rec, bad), -2);
        EXPECT_EQ(rec.GetRecordNumber(), 400);
        EXPECT_EQ(rec.GetName(), "file.txt");
        EXPECT_EQ(rec.GetFileSize(), 7u);
        // The parent lookup tells the two kinds apart: -2 when there is no record at all, -1 for a
        // record whose attributes cannot be reached. The std::string makes this a comparison of
        // text and not of pointers.
        EXPECT_EQ(MFTRecordParentRef(bad.data(), bad.size()), c.what == std::string("no FILE magic") ? -2 : -1);
    }

    // Attribute damage: the attributes before the damaged one still give
    // what they hold, and the record is corrupted (its data is not all there).
    struct AttrCase {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        int result;
        bool times;        // $STANDARD_INFORMATION kept
        const char* name;  // from $FILE_NAME, "" when it is lost
    };
    // Offsets within an attribute: 4 is its length, 8 the non-resident flag, 9 the name length, 16
    // the value's length and 20 its offset; a $FILE_NAME's value starts at 24 and has its name
    // length at 64. The value of "file.txt" needs 66 + 16 = 82 bytes, so 66 + 2 * 8 - 1 = 81 is
    // one too few.
    const AttrCase attrs[] = {
        {"first attribute's length past the bytes in use", [&](auto& r) { put_le32(&r[si + 4], 0x7FFFFFF8); }, -1,
         false, ""},
        {"$STANDARD_INFORMATION of 47 bytes", [&](auto& r) { put_le32(&r[si + 16], 47); }, -1, false, ""},
        {"non-resident $STANDARD_INFORMATION", [&](auto& r) { r[si + 8] = 1; }, -1, false, ""},
        {"attribute length 0", [&](auto& r) { put_le32(&r[fn + 4], 0); }, -1, true, ""},
        {"attribute name past the attribute", [&](auto& r) { r[fn + 9] = 200; }, -1, true, ""},
        {"$FILE_NAME without room for its name", [&](auto& r) { put_le32(&r[fn + 16], 66 + 2 * 8 - 1); }, -1, true,
         ""},
        {"$FILE_NAME shorter than its header", [&](auto& r) { put_le32(&r[fn + 16], 65); }, -1, true, ""},
        {"$FILE_NAME name length past its value", [&](auto& r) { r[fn + 24 + 64] = 200; }, -1, true, ""},
        {"non-resident $FILE_NAME", [&](auto& r) { r[fn + 8] = 1; }, -1, true, ""},
        {"$DATA length past the record", [&](auto& r) { put_le32(&r[da + 4], 0x10000); }, 0, true, "file.txt"},
        {"resident value past the attribute", [&](auto& r) { put_le32(&r[da + 16], 5000); }, 0, true, "file.txt"},
        {"resident value offset past the attribute", [&](auto& r) { put_le16(&r[da + 20], 0xFFF0); }, 0, true,
         "file.txt"},
        {"non-resident header cut short", [&](auto& r) { r[da + 8] = 1; }, 0, true, "file.txt"},
        {"no end marker", [&](auto& r) { put_le32(&r[le32(&r[24]) - 8], 0x100); }, 0, true, "file.txt"},
    };
    for (const auto& c : attrs) {
        SCOPED_TRACE(c.what);
        auto bad = good;
        c.damage(bad);
        KVNTFSMFTRecord rec;
        EXPECT_EQ(parse(rec, bad), c.result);
        EXPECT_EQ(rec.GetRecordNumber(), 400);
        EXPECT_TRUE(rec.IsCorrupted());
        EXPECT_EQ(rec.GetName(), c.name);
        EXPECT_EQ(rec.GetModificationTime(), c.times ? 1700000100 : -1);
        EXPECT_EQ(rec.GetParentRecordNumber(), *c.name != '\0' ? 5 : -1);
        // The data attribute comes last: no damage leaves a sound copy of it.
        EXPECT_EQ(rec.GetFileSize(), c.what == std::string("no end marker") ? 7u : 0u);
        EXPECT_TRUE(KVFileDescriptor(boost::make_shared<KVNTFSMFTRecord>(rec)).IsCorrupted());
        // The single-record readers still refuse the record as it is.
        KVDataBlockList blocks;
        // ParseRecord keeps what it found before the damage, while these two report -1 for the
        // whole record.
        EXPECT_EQ(rec.GetData(nullptr, bad.data(), bad.size(), blocks, nullptr, 0), -1);
        EXPECT_EQ(rec.GetFileNames(bad.data(), bad.size()), -1);
    }
    // A buffer smaller than the record it holds is walked only as far as it goes.
    KVNTFSMFTRecord rec;
    const auto big = record_of(401, file_attrs({data(std::string(1500, 'x'))}), 4096);
    // The record has 1776 bytes in use, more than the 1024 offered, so the header is refused
    // before an attribute is looked at; with all 4096 bytes the same record parses.
    EXPECT_EQ(rec.ParseRecord(big.data(), 0, nullptr, nullptr, 1024), -2);
    EXPECT_EQ(rec.ParseRecord(big.data(), 0, nullptr, nullptr, 4096), 0);
    EXPECT_EQ(rec.GetFileSize(), 1500u);

    // A $FILE_NAME value shorter than its name is damage, not a shorter name:
    // nothing is taken from it.
    std::vector<uint8_t> short_name = file_name(5, u"abcdefgh", 1);
    put_le32(&short_name[16], 70);  // two units of the eight fit
    KVNTFSMFTRecord cut;
    EXPECT_EQ(parse(cut, record_of(402, {short_name})), -1);
    EXPECT_EQ(cut.GetName(), "");
    // 60 bytes is less than the fixed part of 66, so here not even the name's length can be read.
    put_le32(&short_name[16], 60);
    EXPECT_EQ(parse(cut, record_of(403, {short_name})), -1);
    EXPECT_EQ(cut.GetName(), "");
}

TEST(ParsedRecord, RandomDamageNeverReadsOutside)
{
    // Under the sanitizers this is the bounds test of the whole parse; here
    // it also checks that what comes out stays consistent.
    const auto good = record_of(
        700, {standard_information(1, 2), file_name(5, u"random.bin", 1), file_name(5, u"RANDOM~1.BIN", 2),
              nr(mapping_pairs({{3, 100}, {2, -1}, {4, 900}}), 8, 9 * kCluster, 9 * kCluster - 5, 9 * kCluster - 5),
              data("stream", u"s")});
    // A fixed seed makes each run damage the same bytes, so a failing round can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    int parsed = 0;
    for (int round = 0; round < 3000; ++round) {
        auto bad = good;
        // One to four bytes are changed: few enough that many records still parse and the deeper
        // checks are reached.
        const int flips = 1 + static_cast<int>(next() % 4);
        for (int i = 0; i < flips; ++i) {
            // Mostly the attributes, sometimes the header.
            const size_t at = next() % 8 == 0 ? next() % 56 : 56 + next() % (le32(&good[24]) - 56);
            // Takes bits 16 to 23, because the low bits of this kind of generator repeat after a
            // short cycle. The new byte can happen to equal the old one.
            bad[at] = static_cast<uint8_t>(next() >> 16);
        }
        KVNTFSMFTRecord rec;
        const int r = parse(rec, bad);
        ASSERT_TRUE(r == 0 || r == -1 || r == -2 || r == -3) << r;
        // With -2 or -3 nothing was put into the object, so there is nothing to compare.
        if (r < -1)
            continue;
        ++parsed;
        // The length of a name is one byte, so at most 255 units of up to three UTF-8 bytes each,
        // 765 in all, can come out.
        EXPECT_LE(rec.GetName().size(), 1023u);
        // The blocks must add up to the file size exactly. An empty list is let through with sum
        // 0, because a damaged runlist can drop the blocks and still leave a size.
        EXPECT_EQ(GetDataBlocksSize(rec.GetDataBlocks()), rec.GetDataBlocks().empty() ? 0 : rec.GetFileSize());
        // The result does not matter here; the call is made so that the lookup also walks the
        // damaged bytes.
        MFTRecordParentRef(bad.data(), bad.size());
    }
    // Guards the test itself: if nearly all rounds were refused at the header, the checks above
    // would hardly run.
    EXPECT_GT(parsed, 300);
}

TEST(ParsedRecord, Fixups)
{
    // The on-disk form of a record: the last two bytes of each sector hold
    // the update sequence number, the real bytes wait in the array.
    auto on_disk = [](std::vector<uint8_t> r) {
        r.resize(1024);
        put_le16(&r[48], 0x0042);
        for (int i = 1; i <= 2; ++i) {
            // For sector 1 the bytes at 510 go to array entry 1 at 50, for sector 2 those at 1022
            // go to entry 2 at 52; entry 0 at 48 holds the sequence number that takes their place.
            std::copy(r.begin() + i * 512 - 2, r.begin() + i * 512, r.begin() + 48 + 2 * i);
            put_le16(&r[i * 512 - 2], 0x0042);
        }
        return r;
    };
    auto good = record_of(500, file_attrs({data("x")}));
    // Two different values, so restoring the sectors from the wrong array entries would be seen.
    put_le16(&good[510], 0xBEEF);
    put_le16(&good[1022], 0xCAFE);
    const auto disk = on_disk(good);

    auto fixed = disk;
    ASSERT_EQ(NTFSApplyFixups(fixed.data(), fixed.size()), 0);
    EXPECT_EQ(le16(&fixed[510]), 0xBEEF);
    EXPECT_EQ(le16(&fixed[1022]), 0xCAFE);

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        // The size passed to the call, not that of the buffer: the last case hands over 1000 of
        // the 1024 bytes.
        size_t size;
    };
    // The array count must be the sectors plus one, 3 for 1024 bytes. An array at 1020 would need
    // 6 bytes where only 4 are left.
    const Case cases[] = {
        {"a torn second sector", [](auto& r) { put_le16(&r[1022], 0x0043); }, 1024},
        {"array count not matching the size", [](auto& r) { put_le16(&r[6], 2); }, 1024},
        {"array count of 0", [](auto& r) { put_le16(&r[6], 0); }, 1024},
        {"odd array offset", [](auto& r) { put_le16(&r[4], 49); }, 1024},
        {"array past the record", [](auto& r) { put_le16(&r[4], 1020); }, 1024},
        {"size not a multiple of 512", [](auto&) {}, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bad = disk;
        c.damage(bad);
        EXPECT_EQ(NTFSApplyFixups(bad.data(), c.size), -1);
    }
}

TEST(ParsedRecord, SystemFiles)
{
    struct Case {
        int64_t number;
        const char* name;
        bool system;
    };
    // Numbers up to 16 are system files whatever their name, and so is an unknown number. Above
    // that the name decides, with case: "$MFT" has to match as a whole, since "$MFTMirror" does
    // not count, while "$Txf" counts inside a longer name such as "a$TxfLog.blf".
    const Case cases[] = {
        {0, "anything", true},     {16, "x", true},         {17, "x", false},       {30, "$Extend", true},
        {30, ".", true},           {30, "$UsnJrnl", true},  {30, "$Txf", true},      {30, "$txf", false},
        {30, "a$TxfLog.blf", true}, {30, "$Recycle.Bin", false}, {-1, "x", true},   {30, "$MFT", true},
        {30, "$MFTMirror", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + " " + c.name);
        KVNTFSMFTRecord rec;
        rec.SetRecordNumber(c.number);
        rec.SetName(c.name);
        EXPECT_EQ(rec.IsSystemFile(), c.system);
    }
}

TEST(ParsedRecord, ResidentBlock)
{
    KVNTFSResidentDataBlock block;
    block.SetData("0123456789", 10);
    EXPECT_EQ(block.GetMemoryUsage(), 34);
    EXPECT_EQ(block.ToString(), "A Resident Data Block: size = 10");
    EXPECT_FALSE(block.IsNonResident());
    struct Case {
        uint64_t offset;
        int count;
        int result;
        const char* bytes;
    };
    // A read is cut at the end of the data, so 100 bytes from 4 give 6. Starting exactly at the
    // end gives 0, starting past it -1, and a negative count also -1.
    const Case cases[] = {{4, 100, 6, "456789"}, {0, 3, 3, "012"}, {10, 5, 0, ""}, {11, 1, -1, ""}, {2, -1, -1, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        // Zeroed for each case, so the buffer ends as a string after the bytes read, and a failed
        // read must leave it empty.
        char buf[128] = {};
        EXPECT_EQ(block.Read(buf, c.offset, c.count), c.result);
        EXPECT_EQ(std::string(buf), c.bytes);
    }
    // A size raised above the held bytes reads zeros there.
    block.SetSize(12);
    char buf[12];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(block.Read(buf, 8, 4), 4);
    EXPECT_EQ(std::string(buf, 4), std::string("89\0\0", 4));
    // Writes over "9" and the first byte past the original data, so the raised size has to be
    // backed by memory that can be written.
    EXPECT_EQ(block.Write("AB", 9, 2), 2);
    EXPECT_EQ(block.Read(buf, 8, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "8A");
}

TEST(ParsedRecord, DescriptorFromRecord)
{
    auto make = [](std::vector<std::vector<uint8_t>> attrs) {
        auto rec = boost::make_shared<KVNTFSMFTRecord>();
        // The result is not checked, because one caller builds a record without a parent on
        // purpose, for which it is -1.
        parse(*rec, record_of(600, attrs));
        return rec;
    };
    auto file = make(file_attrs({data("hello")}));
    file->SetDeleted(true);
    KVFileDescriptor f(file);
    EXPECT_EQ(f.GetID(), 600);
    // Record 5 is the root folder on NTFS, while the tree has its own id for the root; a parent of
    // 5 is translated, other numbers such as 77 below pass through.
    EXPECT_EQ(f.GetParentID(), KVFileDescriptor::RootID);  // the volume's root
    EXPECT_EQ(f.GetName(), "file.txt");
    EXPECT_EQ(f.GetFileSize(), 5u);
    EXPECT_EQ(f.GetModifyTime(), 1700000100);
    EXPECT_EQ(f.GetCreateTime(), 1700000000);
    EXPECT_TRUE(f.IsDeleted());
    EXPECT_FALSE(f.IsChecked());
    EXPECT_FALSE(f.IsCorrupted());
    EXPECT_FALSE(f.IsFolder());
    EXPECT_EQ(read_all(f), "hello");

    KVFileDescriptor nested(make({standard_information(1, 2), file_name(77, u"n", 1), data("abc")}));
    EXPECT_EQ(nested.GetParentID(), 77);
    EXPECT_EQ(nested.GetDataBlockNum(), 1u);

    // A folder carries no data; neither does a record without a parent.
    auto folder = make({standard_information(1, 2), file_name(5, u"d", 1), data("stray"), index_root()});
    // The folder's record does hold a $DATA attribute; the descriptor must leave it out.
    KVFileDescriptor d(folder);
    EXPECT_TRUE(d.IsFolder());
    EXPECT_EQ(d.GetDataBlockNum(), 0u);
    KVFileDescriptor orphan(make({standard_information(1, 2), data("abc")}));
    EXPECT_EQ(orphan.GetParentID(), -1);
    EXPECT_EQ(orphan.GetDataBlockNum(), 0u);

    std::ostringstream dump;
    dump << *file;
    EXPECT_EQ(dump.str(), "INODE: 600\t NAME:file.txt\tPARENT_INODE:5");
}

// ---------------------------------------------------------------- fixture volumes

struct Fixture {
    const char* image;
    const char* order;
};

// googletest finds this by its name and uses it to show the parameter; without it the output would
// show the raw bytes of two pointers.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.image << " partition " << f.order; }

class FixtureVolume : public StopFlagReset, public testing::WithParamInterface<Fixture> {
protected:
    void SetUp() override
    {
        // This SetUp hides the base class's, so the reset of the stop flag has to be called by
        // hand. A failed assertion below ends SetUp, and googletest then skips the test body.
        StopFlagReset::SetUp();
        ASSERT_TRUE(find_row(GetParam().image, GetParam().order, &row_));
        v_ = open_volume(image_path(GetParam().image), row_.offset, row_.size);
        ASSERT_TRUE(v_.part);
    }
    Row row_;
    Volume v_;
};

TEST_P(FixtureVolume, RecordScanFindsTheFiles)
{
    KVNTFSMFTRecordList list;
    // The second argument 1 asks for live records only, 0 for deleted ones too. System files and
    // nameless reserved records are left out, so only the three user files count.
    ASSERT_EQ(v_.part->ScanFileRecords(list, 1), 3);
    const auto files = by_name(list);
    const std::map<std::string, std::string> expected = {
        {"hello.txt", "hello world\n"}, {"A long file name.txt", "a file with a long name\n"}, {"data.bin", data_bin()}};
    ASSERT_EQ(names_of(list), (std::set<std::string>{"hello.txt", "A long file name.txt", "data.bin"}));
    ntfs_volume* vol = v_.vol();
    for (const auto& [name, contents] : expected) {
        SCOPED_TRACE(name);
        const auto& rec = files.at(name);
        EXPECT_EQ(rec->GetParentRecordNumber(), 5);
        EXPECT_FALSE(rec->IsDirectory());
        EXPECT_FALSE(rec->IsDeleted());
        EXPECT_EQ(rec->GetFileSize(), contents.size());
        // Times and number as the library itself reads the inode.
        ntfs_inode* ni = ntfs_pathname_to_inode(vol, nullptr, name.c_str());
        ASSERT_NE(ni, nullptr);
        EXPECT_EQ(rec->GetRecordNumber(), static_cast<int64_t>(ni->mft_no));
        EXPECT_EQ(rec->GetCreationTime(), NtfsTimeToUnix(static_cast<uint64_t>(ni->creation_time)));
        EXPECT_EQ(rec->GetModificationTime(), NtfsTimeToUnix(static_cast<uint64_t>(ni->last_data_change_time)));
        EXPECT_GT(rec->GetModificationTime(), 1600000000);
        // Closed before the content is read through the descriptor: the library was needed only
        // for the reference values.
        ntfs_inode_close(ni);

        KVFileDescriptor f(rec);
        EXPECT_EQ(f.GetParentID(), 0);
        EXPECT_EQ(read_all(f), contents);
    }
    // data.bin is non-resident: its blocks lie inside the partition on the disk.
    for (const auto& b : files.at("data.bin")->GetDataBlocks()) {
        // Data outside the record must appear as plain disk blocks; a resident block would make
        // the cast fail.
        auto* c = dynamic_cast<KVCommonDataBlock*>(b.get());
        ASSERT_NE(c, nullptr);
        EXPECT_GE(c->GetOffset(), row_.offset);
        // The block offsets are absolute on the disk. In the MBR and GPT images the partition does
        // not start at 0, so an offset relative to the volume would fall out of this range.
        EXPECT_LE(c->GetOffset() + static_cast<uint64_t>(c->GetSize()), row_.offset + row_.size);
    }

    // All records: the same files (nothing on a fresh volume is deleted).
    KVNTFSMFTRecordList all;
    EXPECT_EQ(v_.part->ScanFileRecords(all, 0), 3);
    EXPECT_EQ(names_of(all), names_of(list));
    KVNTFSMFTRecordList deleted;
    EXPECT_EQ(v_.part->ScanDeletedFileRecords(deleted), 0);
    // Appending: the count is the list's length.
    EXPECT_EQ(v_.part->ScanFileRecords(list, 1), 6);
}

TEST_P(FixtureVolume, RecordReaders)
{
    // Reading single records needs the volume mounted first, whereas the scan tests start without
    // this call.
    ASSERT_EQ(v_.part->Init(), 0);
    KVNTFSMFTRecord root;
    ASSERT_EQ(v_.part->ReadMFTRecord(5, root), 0);
    EXPECT_EQ(root.GetName(), ".");
    EXPECT_TRUE(root.IsDirectory());
    EXPECT_TRUE(root.IsSystemFile());
    // The root is its own parent, so a walk up the folders has to treat record 5 as the end.
    EXPECT_EQ(root.GetParentRecordNumber(), 5);
    EXPECT_EQ(v_.part->GetParentRecordNumber(66), 5);
    // Records 17-23 are reserved: "FILE" records without a name.
    KVNTFSMFTRecord reserved;
    // -1 here means that no parent was found; the record itself can be read.
    EXPECT_EQ(v_.part->ReadMFTRecord(17, reserved), -1);
    // Past the end of $MFT nothing can be read.
    KVNTFSMFTRecord none;
    EXPECT_EQ(v_.part->ReadMFTRecord(1u << 30, none), -1);
    EXPECT_EQ(v_.part->GetParentRecordNumber(uint64_t{1} << 47), -1);
}

TEST_P(FixtureVolume, NoRecycleFolder)
{
    KVNTFSMFTRecordList list;
    EXPECT_EQ(v_.part->ScanRecycleBin(list), 0);
    EXPECT_TRUE(list.empty());
    // 0 stands for no recycle folder. Record 0 is $MFT itself, so the value cannot clash with a
    // real folder.
    EXPECT_EQ(v_.part->GetRecycleFolderRecord(), 0u);
}

// One answer of a directory walk. `mref` keeps the sequence number in its upper 16 bits, so two
// entries are equal only if that agrees as well; the printed form masks it off.
struct Entry {
    std::string name;
    int nameSpace;
    s64 pos;
    u64 mref;
    unsigned type;
    bool operator==(const Entry& o) const
    {
        return name == o.name && nameSpace == o.nameSpace && pos == o.pos && mref == o.mref && type == o.type;
    }
};

std::ostream& operator<<(std::ostream& os, const Entry& e)
{
    return os << e.name << " ns" << e.nameSpace << " @" << e.pos << " #" << (e.mref & 0xFFFFFFFFFFFFull) << " t"
              << e.type;
}

struct Listing {
    std::vector<Entry> entries;
    size_t stopAfter = SIZE_MAX;  // answer non-zero for the entry with this index
};

// The entry is stored before the answer is given, so the one that stops the walk is already in the
// list. As a stopped walk resumes at that same entry, joined listings hold it twice.
int collect(void* context, const ntfschar* name, const int len, const int ns, const s64 pos, const MFT_REF mref,
            const unsigned type)
{
    auto* l = static_cast<Listing*>(context);
    l->entries.push_back({name_of(name, len), ns, pos, mref, type});
    return l->entries.size() - 1 == l->stopAfter ? 1 : 0;
}

// The library's own walk of the same index, as the reference.
std::vector<Entry> library_listing(ntfs_inode* dir)
{
    Listing l;
    s64 pos = 0;
    // Starting at position 0 makes the library report "." and ".." first, as NTFSReadDir does.
    EXPECT_EQ(ntfs_readdir(dir, &pos, &l, collect), 0);
    return l.entries;
}

// Names and references only: the library types system files its own way.
std::vector<std::pair<std::string, u64>> refs(const std::vector<Entry>& list)
{
    std::vector<std::pair<std::string, u64>> r;
    for (const auto& e : list)
        r.emplace_back(e.name, e.mref);
    return r;
}

TEST_P(FixtureVolume, RootIndexWalk)
{
    ASSERT_EQ(v_.part->Init(), 0);
    ntfs_volume* vol = v_.vol();
    ntfs_inode* root = ntfs_inode_open(vol, 5);
    ASSERT_NE(root, nullptr);

    Listing all;
    s64 pos = 0;
    ASSERT_EQ(NTFSReadDir(root, &pos, &all, collect), 0);
    ASSERT_GE(all.entries.size(), 5u);
    // Positions 0 and 1 are reserved for the two dot entries, which are made up and not read from
    // the index. For the root both point at the root itself, record 5 with sequence number 5.
    EXPECT_EQ(all.entries[0], (Entry{".", 0, 0, MK_MREF(5, 5), NTFS_DT_DIR}));
    EXPECT_EQ(all.entries[1], (Entry{"..", 0, 1, MK_MREF(5, 5), NTFS_DT_DIR}));
    std::set<std::string> names;
    for (size_t i = 2; i < all.entries.size(); ++i) {
        names.insert(all.entries[i].name);
        EXPECT_NE(all.entries[i].mref & 0xFFFFFFFFFFFFull, 5u) << "the root's own entry";
        // Positions have to rise strictly, or a walk resumed from one of them would repeat or skip
        // entries.
        EXPECT_GT(all.entries[i].pos, all.entries[i - 1].pos);
    }
    for (const char* n : {"hello.txt", "A long file name.txt", "data.bin", "$MFT", "$Bitmap"})
        EXPECT_EQ(names.count(n), 1u) << n;
    // The library's walk hides the metadata files; the rest must agree.
    std::vector<Entry> user;
    // Records below 16 are the metadata files. The dot entries also refer to record 5, so they are
    // let through by their position.
    for (const auto& e : all.entries)
        if (e.pos < 2 || (e.mref & 0xFFFFFFFFFFFFull) >= 16)
            user.push_back(e);
    EXPECT_EQ(refs(user), refs(library_listing(root)));
    // Null when the whole index fits in the record; in that case the walk ends right after the
    // root part.
    ntfs_attr* ia = ntfs_attr_open(root, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4);
    // Positions below the record size belong to the index root, those above it to the index
    // blocks, so the end is the sum of both.
    const s64 end = static_cast<s64>(vol->mft_record_size) + (ia != nullptr ? ia->data_size : 0);
    if (ia != nullptr)
        ntfs_attr_close(ia);
    EXPECT_EQ(pos, end);
    // A finished walk stays finished.
    Listing again;
    EXPECT_EQ(NTFSReadDir(root, &pos, &again, collect), 0);
    EXPECT_TRUE(again.entries.empty());

    // From position 2: no "." or "..".
    Listing from2;
    pos = 2;
    ASSERT_EQ(NTFSReadDir(root, &pos, &from2, collect), 0);
    EXPECT_EQ(from2.entries, std::vector<Entry>(all.entries.begin() + 2, all.entries.end()));

    // Stopped at data.bin, a second call starts with it again.
    Listing first;
    // Finds the index of data.bin in the full listing, since the order depends on how the names
    // are sorted on the volume.
    for (size_t i = 0; i < all.entries.size(); ++i)
        if (all.entries[i].name == "data.bin")
            first.stopAfter = i;
    pos = 0;
    ASSERT_EQ(NTFSReadDir(root, &pos, &first, collect), 0);
    EXPECT_EQ(first.entries.back().name, "data.bin");
    EXPECT_EQ(pos, first.entries.back().pos);
    Listing rest;
    ASSERT_EQ(NTFSReadDir(root, &pos, &rest, collect), 0);
    ASSERT_FALSE(rest.entries.empty());
    EXPECT_EQ(rest.entries.front().name, "data.bin");
    // The entry that stopped the first walk is delivered again by the second, so one copy is
    // dropped; the two parts must then give the full listing with no gap.
    first.entries.pop_back();
    first.entries.insert(first.entries.end(), rest.entries.begin(), rest.entries.end());
    EXPECT_EQ(first.entries, all.entries);

    // A file is no directory; missing arguments are refused.
    ntfs_inode* file = ntfs_inode_open(vol, 64);
    ASSERT_NE(file, nullptr);
    pos = 0;
    // errno is cleared first, so the value checked below comes from this call.
    errno = 0;
    EXPECT_EQ(NTFSReadDir(file, &pos, &all, collect), -1);
    EXPECT_EQ(errno, ENOTDIR);
    ntfs_inode_close(file);
    EXPECT_EQ(NTFSReadDir(root, nullptr, &all, collect), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(NTFSReadDir(root, &pos, &all, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    ntfs_inode_close(root);
}

INSTANTIATE_TEST_SUITE_P(Images, FixtureVolume,
                         testing::Values(Fixture{"ntfs.img", "0"}, Fixture{"mbr.img", "2"}, Fixture{"gpt.img", "4"}));

// 4096-byte sectors and 64 KiB clusters: the root's 4 KiB index blocks are
// smaller than a cluster and number their VCNs in 512-byte units (not in
// sectors), and its MFT records are 4 KiB.
TEST(BigSectorVolume, IndexBlocksSmallerThanAClusterAreWalked)
{
    layout_row row;
    ASSERT_TRUE(find_layout_row(KV_IMAGE_DIR, "ntfs_4k.img", 0, &row));
    // Opened at the offset in the layout table, not as a whole file.
    Volume v = open_volume(image_path("ntfs_4k.img"), row.offset, row.size);
    ASSERT_EQ(v.part->Init(), 0);
    ntfs_volume* vol = v.vol();
    ASSERT_EQ(vol->sector_size, 4096);
    ASSERT_EQ(vol->cluster_size, 65536u);
    ASSERT_EQ(vol->mft_record_size, 4096u);

    ntfs_inode* root = ntfs_inode_open(vol, 5);
    ASSERT_NE(root, nullptr);
    ntfs_attr* ia = ntfs_attr_open(root, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4);
    ASSERT_NE(ia, nullptr);
    // With one block only, the numbering of the blocks would not matter: block 0 has VCN 0 in any
    // unit.
    ASSERT_GT(ia->data_size, 4096) << "several index blocks";
    const s64 end = static_cast<s64>(vol->mft_record_size) + ia->data_size;
    ntfs_attr_close(ia);
    Listing all;
    s64 pos = 0;
    ASSERT_EQ(NTFSReadDir(root, &pos, &all, collect), 0) << strerror(errno);
    // Ending exactly here shows that the walk went through all the blocks and did not stop at the
    // first.
    EXPECT_EQ(pos, end);
    std::vector<Entry> user;
    std::set<std::string> names;
    for (const auto& e : all.entries) {
        if (e.pos < 2 || (e.mref & 0xFFFFFFFFFFFFull) >= 16)
            user.push_back(e);
        names.insert(e.name);
    }
    EXPECT_EQ(refs(user), refs(library_listing(root)));
    for (const char* n : {"hello.txt", "many_001.txt", "many_060.txt", "many_120.txt"})
        EXPECT_EQ(names.count(n), 1u) << n;
    ntfs_inode_close(root);

    KVNTFSMFTRecordList list;
    // hello.txt and the 120 files many_001.txt to many_120.txt.
    EXPECT_EQ(v.part->ScanFileRecords(list, 1), 121);
    const auto files = by_name(list);
    KVFileDescriptor hello(files.at("hello.txt"));
    EXPECT_EQ(read_all(hello), "hello world\n");
    KVFileDescriptor many(files.at("many_077.txt"));
    EXPECT_EQ(read_all(many), "file 077\n");
    // The recycle-bin scan walks the same root to the end.
    KVNTFSMFTRecordList none;
    EXPECT_EQ(v.part->ScanRecycleBin(none), 0);
}

// ---------------------------------------------------------------- changed copies of ntfs.img

// Clears the in-use flag of each record and its $MFT bitmap bit, as a
// deletion does; the record's attributes and the file's clusters stay.
void mark_deleted(const std::string& path, const std::vector<u64>& records)
{
    ntfs_volume* vol = ntfs_mount(path.c_str(), 0);
    ASSERT_NE(vol, nullptr) << strerror(errno);
    std::vector<uint8_t> rec(vol->mft_record_size);
    for (u64 n : records) {
        // The record's byte position in $MFT; the bitmap below holds one bit for each record, so
        // record 66 is bit 2 of byte 8.
        const s64 at = static_cast<s64>(n) << vol->mft_record_size_bits;
        // This read applies the fix-ups and the matching write sets them up again. A plain write
        // would put the repaired bytes on the disk, and the record would look torn.
        ASSERT_EQ(ntfs_attr_mst_pread(vol->mft_na, at, 1, vol->mft_record_size, rec.data()), 1);
        // Clears only bit 0 of the flags, so a deleted folder keeps its folder flag.
        put_le16(&rec[22], le16(&rec[22]) & ~1u);
        ASSERT_EQ(ntfs_attr_mst_pwrite(vol->mft_na, at, 1, vol->mft_record_size, rec.data()), 1);
        uint8_t byte = 0;
        ASSERT_EQ(ntfs_attr_pread(vol->mftbmp_na, static_cast<s64>(n / 8), 1, &byte), 1);
        byte = static_cast<uint8_t>(byte & ~(1u << (n % 8)));
        ASSERT_EQ(ntfs_attr_pwrite(vol->mftbmp_na, static_cast<s64>(n / 8), 1, &byte), 1);
    }
    // Unmounting writes everything out; until then a test opening the image could see the old
    // state.
    ASSERT_EQ(ntfs_umount(vol, FALSE), 0);
}

class ChangedCopy : public StopFlagReset {};

TEST_F(ChangedCopy, DeletedDataBin)
{
    TempImage copy(image_path("ntfs.img"));
    mark_deleted(copy.path(), {66});

    Volume v = open_whole(copy.path());
    KVNTFSMFTRecordList deleted;
    ASSERT_EQ(v.part->ScanDeletedFileRecords(deleted), 1);
    const auto& rec = deleted.front();
    EXPECT_EQ(rec->GetName(), "data.bin");
    EXPECT_EQ(rec->GetRecordNumber(), 66);
    EXPECT_TRUE(rec->IsDeleted());
    EXPECT_EQ(rec->GetFileSize(), 40000u);
    KVFileDescriptor f(rec);
    EXPECT_TRUE(f.IsDeleted());
    EXPECT_EQ(f.GetParentID(), 0);
    EXPECT_EQ(read_all(f), data_bin());

    KVNTFSMFTRecordList live;
    EXPECT_EQ(v.part->ScanFileRecords(live, 1), 2);
    EXPECT_EQ(names_of(live), (std::set<std::string>{"hello.txt", "A long file name.txt"}));
    KVNTFSMFTRecordList all;
    EXPECT_EQ(v.part->ScanFileRecords(all, 0), 3);
    // With deleted records included, the flag on each record is the only thing that tells them
    // apart.
    for (const auto& r : all)
        EXPECT_EQ(r->IsDeleted(), r->GetName() == "data.bin") << r->GetName();

    KVDirTree tree;
    const auto paths = tree_of(deleted, &tree);
    EXPECT_EQ(keys(paths), (std::set<std::string>{"data.bin"}));
}

TEST_F(ChangedCopy, DamagedRecordsAreSkipped)
{
    TempImage copy(image_path("ntfs.img"));
    uint64_t hello = 0, data = 0;
    {
        Volume v = open_whole(copy.path());
        ASSERT_EQ(v.part->Init(), 0);
        // The offsets are looked up while the copy is still sound; the volume is closed before the
        // file is patched, so the later scan reads the damaged bytes afresh.
        hello = record_offset(v.vol(), 64);
        data = record_offset(v.vol(), 66);
    }
    // data.bin: a torn sector (its end no longer holds the sequence number).
    patch_file(copy.path(), data + 1022, {0x55, 0xAA});
    // hello.txt: its first attribute claims to run far past the record.
    patch_file(copy.path(), hello + le16(file_bytes(copy.path()).data() + hello + 20) + 4, le32_bytes(0x7FFFFFF8));

    Volume v = open_whole(copy.path());
    KVNTFSMFTRecordList list;
    // hello.txt is passed over as well: with its first attribute unusable it has neither a name
    // nor data left.
    EXPECT_EQ(v.part->ScanFileRecords(list, 0), 1);
    EXPECT_EQ(names_of(list), (std::set<std::string>{"A long file name.txt"}));
    KVNTFSMFTRecord rec;
    // -2 because the fix-ups fail and no record can be taken, in contrast to record 64 below,
    // whose header is still good.
    EXPECT_EQ(v.part->ReadMFTRecord(66, rec), -2);
    // A sound header with its first attribute damaged: nothing to take, no parent.
    EXPECT_EQ(v.part->ReadMFTRecord(64, rec), -1);
    EXPECT_TRUE(rec.IsCorrupted());
    EXPECT_EQ(rec.GetName(), "");
    EXPECT_EQ(v.part->GetParentRecordNumber(66), -2);
    EXPECT_EQ(v.part->GetParentRecordNumber(64), -1);
}

// The disk offset of the first attribute of `type` in record n of a whole-disk
// image, found by walking the record's bytes (fix-ups applied in a copy).
uint64_t attr_offset(const std::string& image, uint64_t n, uint32_t type)
{
    Volume v = open_whole(image);
    EXPECT_EQ(v.part->Init(), 0);
    const uint64_t at = record_offset(v.vol(), n);
    // Works on a copy in memory. The bytes in the image stay as stored, and only the position
    // found is returned, as the image's own offset.
    std::string raw = file_bytes(image).substr(at, v.vol()->mft_record_size);
    EXPECT_EQ(NTFSApplyFixups(&raw[0], raw.size()), 0);
    // The first attribute's offset is at 20 in the header. Type and length need 8 bytes, so the
    // walk stops when fewer are left.
    for (uint64_t pos = le16(raw.data() + 20); pos + 8 <= raw.size();) {
        const uint32_t t = le32(raw.data() + pos);
        if (t == type)
            return at + pos;
        const uint32_t len = le32(raw.data() + pos + 4);
        // A length of 0 would keep the loop in place for ever.
        if (t == 0xFFFFFFFF || len == 0)
            break;
        pos += len;
    }
    ADD_FAILURE() << "no attribute " << type << " in record " << n;
    return 0;
}

// The disk offset of the value of that attribute (resident).
uint64_t value_offset(const std::string& image, uint64_t n, uint32_t type)
{
    const uint64_t attr = attr_offset(image, n, type);
    // The value's offset is the 16-bit field at 20 in a resident attribute; it counts from the
    // attribute's start.
    return attr + le16(file_bytes(image).data() + attr + 20);
}

TEST_F(ChangedCopy, NamelessRecords)
{
    // "A long file name.txt" loses its name but keeps 24 bytes of data: it
    // is still a find. hello.txt loses its name and its data: nothing is left.
    TempImage copy(image_path("ntfs.img"));
    const uint64_t longName = value_offset(copy.path(), 65, 0x30);
    const uint64_t hello = value_offset(copy.path(), 64, 0x30);
    const uint64_t helloData = attr_offset(copy.path(), 64, 0x80);
    // The name's value, the 66 fixed bytes and a name of 20 characters, must stay in front of the
    // sequence number at the sector's end, or the patches could tear the sector.
    for (uint64_t at : {longName, hello, helloData})
        ASSERT_LT((at % 512) + 66 + 2 * 20, 510u) << "a patch would cross a sector end";
    // Name lengths 0.
    patch_file(copy.path(), longName + 64, {0x00});
    patch_file(copy.path(), hello + 64, {0x00});
    // The length of the resident value is the field at 16; setting it to 0 leaves an empty $DATA
    // attribute in place.
    patch_file(copy.path(), helloData + 16, le32_bytes(0));

    Volume v = open_whole(copy.path());
    KVNTFSMFTRecordList list;
    ASSERT_EQ(v.part->ScanFileRecords(list, 1), 2);
    const auto found = by_name(list);
    ASSERT_EQ(names_of(list), (std::set<std::string>{"data.bin", ""}));
    // The record without a name is filed under the empty string, and its number shows which of the
    // two it is.
    EXPECT_EQ(found.at("")->GetRecordNumber(), 65);
    KVFileDescriptor f(found.at(""));
    EXPECT_EQ(read_all(f), "a file with a long name\n");
}

TEST_F(ChangedCopy, StopRequests)
{
    // Requested before the walk: nothing is read, the request is cleared.
    {
        Volume v = open_whole(image_path("ntfs.img"));
        ASSERT_EQ(v.part->Init(), 0);
        g_TaskStatus.SetStopRequested(true);
        KVNTFSMFTRecordList list;
        EXPECT_EQ(v.part->ScanFileRecords(list, 0), 0);
        // The scan itself clears the request, so the next operation is not stopped by it.
        EXPECT_FALSE(g_TaskStatus.IsStopRequested());
    }
    // Requested while record 65 is read: the walk ends before record 66.
    uint64_t second = 0;
    {
        Volume v = open_whole(image_path("ntfs.img"));
        ASSERT_EQ(v.part->Init(), 0);
        // Looked up through a volume of its own, so that the watched one starts with the stop not
        // yet set.
        second = record_offset(v.vol(), 65);
    }
    Volume v = open_whole(image_path("ntfs.img"), true);
    ASSERT_EQ(v.part->Init(), 0);
    // Set after Init(), whose reads must not trigger it. Record 64 is read before this offset is
    // reached, and 65 still counts as its read goes through.
    g_stop_at = second;
    KVNTFSMFTRecordList list;
    EXPECT_EQ(v.part->ScanFileRecords(list, 1), 2);
    EXPECT_EQ(names_of(list), (std::set<std::string>{"hello.txt", "A long file name.txt"}));
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());
}

// A copy of ntfs.img with folders and files made by libntfs-3g, some of them
// then deleted:
//   keep/            stay.txt, gone1.txt (deleted), gone2.bin (deleted)
//   outer/inner/     deep.txt (deleted)
//   many/            300 empty files: an index of several blocks
//   $Recycle.Bin/S-1-5-21-1/  $IABC123.txt, $RABC123.txt, $RGONE01.txt (deleted),
//                             $RDIR001/ (deleted) holding inside.txt (deleted)
class BuiltVolume : public StopFlagReset {
protected:
    // The image is built once for the whole suite, since making over 300 files takes time. The
    // tests only read it; a test that changes bytes makes a TempImage of its own from path().
    static void SetUpTestSuite()
    {
        image_ = new TempImage(image_path("ntfs.img"));
        numbers_ = new std::map<std::string, u64>;
        build();
    }
    static void TearDownTestSuite()
    {
        delete image_;
        delete numbers_;
        image_ = nullptr;
    }

    // Creates one file or folder and returns its inode still open, so the caller can add children
    // and must close it. The record number is remembered under the full path, by which the tests
    // ask for it later.
    static ntfs_inode* make(ntfs_inode* dir, const std::string& path, const std::string& name, mode_t type,
                            const std::string& contents = "")
    {
        ntfschar* uname = nullptr;
        const int len = ntfs_mbstoucs(name.c_str(), &uname);
        ntfs_inode* ni = ntfs_create(dir, 0, uname, static_cast<u8>(len), type);
        free(uname);
        if (ni == nullptr)
            return nullptr;
        (*numbers_)[path] = ni->mft_no;
        // Empty content writes nothing, which is how the 300 small files are made.
        if (!contents.empty()) {
            ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
            if (na == nullptr || ntfs_attr_pwrite(na, 0, static_cast<s64>(contents.size()), contents.data()) !=
                                     static_cast<s64>(contents.size()))
                ADD_FAILURE() << "cannot write " << path;
            if (na != nullptr)
                ntfs_attr_close(na);
        }
        return ni;
    }

    static void build()
    {
        ntfs_volume* vol = ntfs_mount(image_->path().c_str(), 0);
        ASSERT_NE(vol, nullptr) << strerror(errno);
        ntfs_inode* root = ntfs_inode_open(vol, 5);
        auto file = [&](ntfs_inode* dir, const std::string& path, const std::string& contents) {
            // The part after the last slash is the name; without a slash rfind gives npos, and
            // npos + 1 wraps to 0, so the whole path is taken.
            const std::string name = path.substr(path.rfind('/') + 1);
            ntfs_inode* ni = make(dir, path, name, S_IFREG, contents);
            ASSERT_NE(ni, nullptr) << path;
            ntfs_inode_close(ni);
        };
        auto folder = [&](ntfs_inode* dir, const std::string& path) {
            const size_t slash = path.rfind('/');
            return make(dir, path, slash == std::string::npos ? path : path.substr(slash + 1), S_IFDIR);
        };
        ntfs_inode* keep = folder(root, "keep");
        file(keep, "keep/stay.txt", "still here\n");
        file(keep, "keep/gone1.txt", "gone one\n");
        file(keep, "keep/gone2.bin", pattern(10000, 'g'));
        // Each folder is closed after its children and before its own parent, since it was created
        // through that parent.
        ntfs_inode_close(keep);
        ntfs_inode* outer = folder(root, "outer");
        ntfs_inode* inner = folder(outer, "outer/inner");
        file(inner, "outer/inner/deep.txt", pattern(6000, 'd'));
        ntfs_inode_close(inner);
        ntfs_inode_close(outer);
        ntfs_inode* many = folder(root, "many");
        for (int i = 0; i < 300; ++i) {
            char name[32];
            snprintf(name, sizeof name, "many/f%03d.txt", i);
            file(many, name, "");
        }
        ntfs_inode_close(many);
        ntfs_inode* bin = folder(root, "$Recycle.Bin");
        ntfs_inode* sid = folder(bin, "$Recycle.Bin/S-1-5-21-1");
        file(sid, "$Recycle.Bin/S-1-5-21-1/$IABC123.txt", "$I record\n");
        file(sid, "$Recycle.Bin/S-1-5-21-1/$RABC123.txt", "kept in the bin\n");
        file(sid, "$Recycle.Bin/S-1-5-21-1/$RGONE01.txt", pattern(9000, 'r'));
        ntfs_inode* dir = folder(sid, "$Recycle.Bin/S-1-5-21-1/$RDIR001");
        file(dir, "$Recycle.Bin/S-1-5-21-1/$RDIR001/inside.txt", "inside a deleted folder\n");
        ntfs_inode_close(dir);
        ntfs_inode_close(sid);
        ntfs_inode_close(bin);
        ntfs_inode_close(root);
        ASSERT_EQ(ntfs_umount(vol, FALSE), 0);

        std::vector<u64> gone;
        for (const char* p : {"keep/gone1.txt", "keep/gone2.bin", "outer/inner/deep.txt",
                              "$Recycle.Bin/S-1-5-21-1/$RGONE01.txt", "$Recycle.Bin/S-1-5-21-1/$RDIR001",
                              "$Recycle.Bin/S-1-5-21-1/$RDIR001/inside.txt"})
            gone.push_back(number(p));
        // Called only after the unmount, because it mounts the same image itself.
        mark_deleted(image_->path(), gone);
    }

    // Throws for a path that was not built, so a mistyped name fails the test at once.
    static int64_t number(const std::string& path) { return static_cast<int64_t>(numbers_->at(path)); }
    static const std::string& path() { return image_->path(); }

    static TempImage* image_;
    static std::map<std::string, u64>* numbers_;
};

TempImage* BuiltVolume::image_ = nullptr;
std::map<std::string, u64>* BuiltVolume::numbers_ = nullptr;

TEST_F(BuiltVolume, DeletedScanFetchesParentFolders)
{
    Volume v = open_whole(path());
    KVNTFSMFTRecordList list;
    // Six deleted records and the five live folders above them. Folders shared by several files,
    // such as keep, are fetched once.
    ASSERT_EQ(v.part->ScanDeletedFileRecords(list), 11);
    // The deleted records first (deleted), then the folders above them (not).
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& r : list)
        got.emplace_back(r->GetName(), r->IsDeleted());
    // The split after six rests on the count just asserted. Sets are used because the order inside
    // each half is not what is being tested here.
    const std::set<std::pair<std::string, bool>> scanned(got.begin(), got.begin() + 6), parents(got.begin() + 6, got.end());
    EXPECT_EQ(scanned, (std::set<std::pair<std::string, bool>>{{"gone1.txt", true},
                                                                {"gone2.bin", true},
                                                                {"deep.txt", true},
                                                                {"$RGONE01.txt", true},
                                                                {"$RDIR001", true},
                                                                {"inside.txt", true}}));
    EXPECT_EQ(parents, (std::set<std::pair<std::string, bool>>{
                           {"keep", false}, {"inner", false}, {"outer", false}, {"S-1-5-21-1", false}, {"$Recycle.Bin", false}}));

    KVDirTree tree;
    const auto paths = tree_of(list, &tree);
    // The tree shows $Recycle.Bin under its Chinese display name, so the paths below it begin with
    // that and not with the name in the record.
    EXPECT_EQ(keys(paths), (std::set<std::string>{"keep", "keep/gone1.txt", "keep/gone2.bin", "outer", "outer/inner",
                                                  "outer/inner/deep.txt", "回收站", "回收站/S-1-5-21-1",
                                                  "回收站/S-1-5-21-1/$RGONE01.txt", "回收站/S-1-5-21-1/$RDIR001",
                                                  "回收站/S-1-5-21-1/$RDIR001/inside.txt"}));
    // The data of deleted files is still where their records say.
    const std::map<std::string, std::string> contents = {
        {"keep/gone1.txt", "gone one\n"},
        {"keep/gone2.bin", pattern(10000, 'g')},
        {"outer/inner/deep.txt", pattern(6000, 'd')},
        {"回收站/S-1-5-21-1/$RGONE01.txt", pattern(9000, 'r')},
        {"回收站/S-1-5-21-1/$RDIR001/inside.txt", "inside a deleted folder\n"},
    };
    for (const auto& [p, bytes] : contents) {
        SCOPED_TRACE(p);
        // The tree hands out const descriptors, but reading goes through a non-const method.
        auto* f = const_cast<KVFileDescriptor*>(paths.at(p));
        EXPECT_TRUE(f->IsDeleted());
        EXPECT_EQ(read_all(*f), bytes);
    }
}

TEST_F(BuiltVolume, StoppedDeletedScanStillFetchesParents)
{
    uint64_t at = 0;
    {
        Volume v = open_whole(path());
        ASSERT_EQ(v.part->Init(), 0);
        at = record_offset(v.vol(), static_cast<uint64_t>(number("keep/gone1.txt")));
    }
    Volume v = open_whole(path(), true);
    ASSERT_EQ(v.part->Init(), 0);
    // gone1.txt is the first deleted record the walk meets. Its read raises the request, so the
    // walk ends there, while its folder keep must still be fetched for the tree to place the file.
    g_stop_at = at;
    KVNTFSMFTRecordList list;
    ASSERT_EQ(v.part->ScanDeletedFileRecords(list), 2);
    EXPECT_EQ(list.front()->GetName(), "gone1.txt");
    EXPECT_EQ(list.back()->GetName(), "keep");
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());
}

TEST_F(BuiltVolume, LiveScanSeesTheLiveFiles)
{
    Volume v = open_whole(path());
    KVNTFSMFTRecordList list;
    ASSERT_GT(v.part->ScanFileRecords(list, 1), 0);
    const auto names = names_of(list);
    for (const char* n : {"keep", "stay.txt", "outer", "inner", "many", "f000.txt", "f299.txt", "$Recycle.Bin",
                          "S-1-5-21-1", "$IABC123.txt", "$RABC123.txt", "data.bin"})
        EXPECT_EQ(names.count(n), 1u) << n;
    for (const char* n : {"gone1.txt", "deep.txt", "inside.txt", "$RDIR001"})
        EXPECT_EQ(names.count(n), 0u) << n;
    // Empty files with a name are files all the same.
    EXPECT_EQ(list.size(), 3u + 9u + 300u);
}

TEST_F(BuiltVolume, RecycleBinScan)
{
    // Records are numbered in creation order here, which fixes the order below.
    const int64_t bin = number("$Recycle.Bin"), sid = number("$Recycle.Bin/S-1-5-21-1"),
                  gone = number("$Recycle.Bin/S-1-5-21-1/$RGONE01.txt"), dir = number("$Recycle.Bin/S-1-5-21-1/$RDIR001"),
                  inside = number("$Recycle.Bin/S-1-5-21-1/$RDIR001/inside.txt");
    // The expected order further down holds only if the numbers rise this way, so a library that
    // numbers differently fails here with a clear cause.
    ASSERT_LT(bin, sid);
    ASSERT_LT(sid, gone);
    ASSERT_LT(gone, dir);
    ASSERT_LT(dir, inside);

    Volume v = open_whole(path());
    KVNTFSMFTRecordList list;
    ASSERT_EQ(v.part->ScanRecycleBin(list), 5);
    EXPECT_EQ(v.part->GetRecycleFolderRecord(), static_cast<uint64_t>(bin));
    std::vector<int64_t> order;
    for (const auto& r : list) {
        order.push_back(r->GetRecordNumber());
        // The scan of the bin reports its finds as not deleted, although three of them have had
        // their in-use flag cleared.
        EXPECT_FALSE(r->IsDeleted());
    }
    // The folder; then $RGONE01's chain in record order (the live SID folder
    // it passes through, then the file); then the deleted folder, whose
    // parent is known by then; then the file in it.
    EXPECT_EQ(order, (std::vector<int64_t>{bin, sid, gone, dir, inside}));

    KVDirTree tree;
    const auto paths = tree_of(list, &tree);
    EXPECT_EQ(keys(paths), (std::set<std::string>{"回收站", "回收站/S-1-5-21-1", "回收站/S-1-5-21-1/$RGONE01.txt",
                                                  "回收站/S-1-5-21-1/$RDIR001", "回收站/S-1-5-21-1/$RDIR001/inside.txt"}));
    EXPECT_EQ(read_all(*const_cast<KVFileDescriptor*>(paths.at("回收站/S-1-5-21-1/$RGONE01.txt"))), pattern(9000, 'r'));

    // A stop request ends the walk at once: only the folder.
    g_TaskStatus.SetStopRequested(true);
    KVNTFSMFTRecordList stopped;
    // The folder itself is listed before the walk over the records looks at the request, so it is
    // still in the result.
    EXPECT_EQ(v.part->ScanRecycleBin(stopped), 1);
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());
}

// Gives a test the recycle folder number a scan leaves on the partition.
struct RecyclePartition : KVNTFSPartition {
    using KVNTFSPartition::KVNTFSPartition;
    using KVNTFSPartition::mRecycleFolderRecord;
};

TEST_F(BuiltVolume, UnreadableRootEntriesDoNotHideTheRecycleFolder)
{
    // $BadClus (record 8) comes before "$Recycle.Bin" in the root's index.
    TempImage copy(path());
    uint64_t badclus = 0;
    {
        Volume v = open_whole(copy.path());
        ASSERT_EQ(v.part->Init(), 0);
        badclus = record_offset(v.vol(), 8);
    }
    struct Case {
        const char* what;
        uint64_t at;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"a torn sector", badclus + 1022, {0x55, 0xAA}},
        {"no FILE magic", badclus, {'B', 'A', 'A', 'D'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases patch the same copy, so the damage adds up: in the second the sector is still
        // torn as well.
        patch_file(copy.path(), c.at, c.bytes);
        Volume v = open_whole(copy.path());
        KVNTFSMFTRecordList list;
        EXPECT_EQ(v.part->ScanRecycleBin(list), 5);
        EXPECT_EQ(v.part->GetRecycleFolderRecord(), static_cast<uint64_t>(number("$Recycle.Bin")));
    }
}

TEST_F(BuiltVolume, EachRecycleScanLooksForTheFolderAfresh)
{
    // A partition object that an earlier scan left with a folder number, on a
    // volume without a recycle folder: nothing is found.
    const std::string plain = image_path("ntfs.img");
    KVDisk disk(file_test_availability_win32(plain.c_str(), 0, &arch_none, 0));
    partition_record* p = part_record_new(&arch_none);
    p->part_size = file_size(plain);
    p->upart_type = UP_NTFS;
    RecyclePartition part(p, &disk);
    // 5 is the root folder, which does exist: a scan that relied on the old number would find a
    // folder and return something.
    part.mRecycleFolderRecord = 5;
    KVNTFSMFTRecordList list;
    EXPECT_EQ(part.ScanRecycleBin(list), 0);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(part.GetRecycleFolderRecord(), 0u);
}

// kvprobe ntfs-records over an image: its exit code and its standard output.
std::pair<int, std::string> kvprobe_ntfs_records(const std::string& image, const std::string& args)
{
    int status = -1;
    const std::string out = kvprobe_on_image(image, "ntfs-records 0 0 " + args, &status);
    // A program ended by a signal has no exit code; -1 then matches none of the expected values.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// One line per record: number, parent, deleted, size, name, modification time.
std::string probe_line(int64_t number, int64_t parent, bool deleted, uint64_t size, const std::string& name,
                       int32_t mtime)
{
    return std::to_string(number) + "\t" + std::to_string(parent) + "\t" + (deleted ? "1" : "0") + "\t" +
           std::to_string(size) + "\t" + name + "\t" + std::to_string(mtime) + "\n";
}

TEST_F(BuiltVolume, KvprobeNtfsRecords)
{
    // Times as the records hold them (the library opens no deleted inode;
    // RecordScanFindsTheFiles compares them with its own), the rest from the build.
    std::map<int64_t, int32_t> mtime;
    {
        // The volume is closed at the end of this block, before kvprobe opens the same image.
        Volume v = open_whole(path());
        ASSERT_EQ(v.part->Init(), 0);
        for (const auto& [p, n] : *numbers_) {
            KVNTFSMFTRecord rec;
            ASSERT_EQ(v.part->ReadMFTRecord(n, rec), 0) << p;
            ASSERT_GT(rec.GetModificationTime(), 1600000000) << p;
            mtime[static_cast<int64_t>(n)] = rec.GetModificationTime();
        }
    }
    auto line = [&](const std::string& p, bool deleted, uint64_t size) {
        const int64_t n = number(p);
        const size_t slash = p.rfind('/');
        // A path without a slash lies in the root, record 5; otherwise the parent's number is
        // looked up under the path with its last part cut off.
        const int64_t parent = slash == std::string::npos ? 5 : number(p.substr(0, slash));
        return probe_line(n, parent, deleted, size, p.substr(slash + 1), mtime.at(n));
    };
    {
        SCOPED_TRACE("--deleted: the deleted records, then the folders above them");
        const auto [rc, out] = kvprobe_ntfs_records(path(), "--deleted");
        EXPECT_EQ(rc, 0);
        const std::string expected =
            line("keep/gone1.txt", true, 9) + line("keep/gone2.bin", true, 10000) +
            line("outer/inner/deep.txt", true, 6000) + line("$Recycle.Bin/S-1-5-21-1/$RGONE01.txt", true, 9000) +
            line("$Recycle.Bin/S-1-5-21-1/$RDIR001", true, 0) +
            line("$Recycle.Bin/S-1-5-21-1/$RDIR001/inside.txt", true, 24) + line("keep", false, 0) +
            line("outer/inner", false, 0) + line("outer", false, 0) + line("$Recycle.Bin/S-1-5-21-1", false, 0) +
            line("$Recycle.Bin", false, 0);
        // The scan's order: record order, then the parents in the order met.
        std::multiset<std::string> got, want;
        std::istringstream g(out), w(expected);
        for (std::string l; std::getline(g, l);)
            got.insert(l);
        for (std::string l; std::getline(w, l);)
            want.insert(l);
        EXPECT_EQ(got, want);
    }
    {
        SCOPED_TRACE("--recycle");
        const auto [rc, out] = kvprobe_ntfs_records(path(), "--recycle");
        EXPECT_EQ(rc, 0);
        // Here the order counts: the text must match line for line, in the order RecycleBinScan
        // checks. The deleted column is 0 throughout, as that scan reports its finds as not
        // deleted.
        EXPECT_EQ(out, line("$Recycle.Bin", false, 0) + line("$Recycle.Bin/S-1-5-21-1", false, 0) +
                           line("$Recycle.Bin/S-1-5-21-1/$RGONE01.txt", false, 9000) +
                           line("$Recycle.Bin/S-1-5-21-1/$RDIR001", false, 0) +
                           line("$Recycle.Bin/S-1-5-21-1/$RDIR001/inside.txt", false, 24));
    }
    {
        SCOPED_TRACE("--copy: one deleted record's data");
        const std::string dir = testing::TempDir() + "kv_probe_copy_" + std::to_string(getpid());
        const auto [rc, out] =
            kvprobe_ntfs_records(path(), "--copy '" + dir + "' " + std::to_string(number("keep/gone2.bin")));
        // Only the $MFT bitmap lets the record go here; $Bitmap still gives
        // its clusters to the volume, so its copy is not called whole.
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(out, "");
        // The bytes are complete even so; the exit code speaks of the doubt about the clusters,
        // not of a failed copy.
        EXPECT_EQ(file_bytes(dir + "/gone2.bin"), pattern(10000, 'g'));
        unlink((dir + "/gone2.bin").c_str());
        rmdir(dir.c_str());
        // The codes differ: 1 when the request was understood but no whole copy came of it, 2 for
        // arguments that make no sense, such as a number with trailing letters or two modes at
        // once.
        EXPECT_EQ(kvprobe_ntfs_records(path(), "--copy '" + dir + "' 5").first, 1) << "a folder";
        EXPECT_EQ(kvprobe_ntfs_records(path(), "--copy '" + dir + "' 5x").first, 2);
        EXPECT_EQ(kvprobe_ntfs_records(path(), "--deleted --recycle").first, 2);
    }
}

TEST(Kvprobe, NtfsRecordsOfTheFixtureVolume)
{
    // ntfs.img holds three files and nothing deleted.
    const auto [rc, out] = kvprobe_ntfs_records(image_path("ntfs.img"), "");
    EXPECT_EQ(rc, 0);
    Volume v = open_whole(image_path("ntfs.img"));
    ASSERT_EQ(v.part->Init(), 0);
    std::string expected;
    for (const auto& [n, name, size] : std::vector<std::tuple<u64, std::string, uint64_t>>{
             {64, "hello.txt", 12}, {65, "A long file name.txt", 24}, {66, "data.bin", 40000}}) {
        ntfs_inode* ni = ntfs_inode_open(v.vol(), n);
        ASSERT_NE(ni, nullptr);
        expected += probe_line(static_cast<int64_t>(n), 5, false, size, name,
                               NtfsTimeToUnix(static_cast<uint64_t>(ni->last_data_change_time)));
        ntfs_inode_close(ni);
    }
    // The exact text, so the record order and the absence of further lines are checked as well.
    EXPECT_EQ(out, expected);
    EXPECT_EQ(kvprobe_ntfs_records(image_path("ntfs.img"), "--deleted"), std::make_pair(0, std::string()));
    EXPECT_EQ(kvprobe_ntfs_records(image_path("ntfs.img"), "--recycle"), std::make_pair(0, std::string()));
}

TEST_F(BuiltVolume, ParentLoopsEndTheChain)
{
    // inner names itself as its parent, or inner and outer name each other:
    // deep.txt's chain of folders must still end.
    const u64 inner = static_cast<u64>(number("outer/inner")), outer = static_cast<u64>(number("outer"));
    struct Case {
        const char* what;
        u64 record;
        u64 parent;
        std::set<std::string> folders;  // the folders fetched above the deleted files
    };
    // inner already has outer as its parent, so making inner the parent of outer closes a ring of
    // two: both are fetched once and the walk ends. When inner names itself it is not fetched at
    // all, and outer is then out of reach.
    const Case cases[] = {
        {"a folder that is its own parent", inner, inner, {"keep", "S-1-5-21-1", "$Recycle.Bin"}},
        {"two folders that hold each other", outer, inner, {"keep", "inner", "outer", "S-1-5-21-1", "$Recycle.Bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempImage copy(path());
        const uint64_t fn = value_offset(copy.path(), c.record, 0x30);
        // The parent reference is the first 8 bytes of the name's value; they must not reach the
        // last two bytes of a sector.
        ASSERT_LT(fn % 512 + 8, 510u);
        patch_file(copy.path(), fn, le64_bytes(c.parent | (uint64_t{1} << 48)));
        Volume v = open_whole(copy.path());
        KVNTFSMFTRecordList list;
        // More than the six deleted records, so folders were fetched too.
        ASSERT_GT(v.part->ScanDeletedFileRecords(list), 6);
        std::set<std::string> folders;
        for (const auto& r : list)
            if (!r->IsDeleted())
                folders.insert(r->GetName());
        EXPECT_EQ(folders, c.folders);
        // The tree still holds deep.txt, under a made-up folder when its own is missing.
        KVDirTree tree;
        const auto paths = tree_of(list, &tree);
        bool deep = false;
        for (const auto& [p, f] : paths)
            deep = deep || f->GetName() == "deep.txt";
        // Its place in the tree is left open, since the loop leaves no true path to the root.
        EXPECT_TRUE(deep);
    }
}

TEST_F(BuiltVolume, SmallFolderEndsAfterItsRoot)
{
    Volume v = open_whole(path());
    ASSERT_EQ(v.part->Init(), 0);
    ntfs_inode* keep = ntfs_inode_open(v.vol(), static_cast<u64>(number("keep")));
    ASSERT_NE(keep, nullptr);
    Listing l;
    s64 pos = 0;
    ASSERT_EQ(NTFSReadDir(keep, &pos, &l, collect), 0);
    // With no index blocks the end of the walk is just the size of the record, where the blocks'
    // positions would start.
    EXPECT_EQ(pos, static_cast<s64>(v.vol()->mft_record_size));
    std::vector<std::string> names;
    for (const auto& e : l.entries)
        names.push_back(e.name);
    // Deleted as the scans see it: the index entries stay, as the test made them.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "gone1.txt", "gone2.bin", "stay.txt"}));
    // For a folder below the root ".." comes from its parent, here the root.
    EXPECT_EQ(l.entries[1].mref & 0xFFFFFFFFFFFFull, 5u);
    ntfs_inode_close(keep);
}

TEST_F(BuiltVolume, IndexBlocksWalk)
{
    Volume v = open_whole(path());
    ASSERT_EQ(v.part->Init(), 0);
    ntfs_volume* vol = v.vol();
    ntfs_inode* many = ntfs_inode_open(vol, static_cast<u64>(number("many")));
    ASSERT_NE(many, nullptr);
    ntfs_attr* ia = ntfs_attr_open(many, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4);
    ASSERT_NE(ia, nullptr);
    ASSERT_GE(ia->data_size, 3 * 4096) << "needs several index blocks";
    const s64 end = static_cast<s64>(vol->mft_record_size) + ia->data_size;
    ntfs_attr_close(ia);

    Listing all;
    // Starting at 2 leaves out "." and "..", so the entries are just the 300 files.
    s64 pos = 2;
    ASSERT_EQ(NTFSReadDir(many, &pos, &all, collect), 0);
    EXPECT_EQ(pos, end);
    // Root entries first, then the blocks in VCN order: each name once.
    std::set<std::string> names;
    for (const auto& e : all.entries) {
        names.insert(e.name);
        EXPECT_EQ(e.type, NTFS_DT_REG);
    }
    EXPECT_EQ(all.entries.size(), 300u);
    ASSERT_EQ(names.size(), 300u);
    EXPECT_EQ(*names.begin(), "f000.txt");
    EXPECT_EQ(*names.rbegin(), "f299.txt");
    std::vector<Entry> reference = library_listing(many);
    // The library's walk starts at 0, so its two dot entries are dropped before the comparison,
    // which covers names, positions, references and types.
    reference.erase(reference.begin(), reference.begin() + 2);
    EXPECT_EQ(all.entries, reference);

    // Stopped inside a block, resumed there; entries in blocks sit past the root.
    Listing first;
    // Counting from 0, the entry with index 200 stops the walk, so the first part has 201 entries
    // and the second the remaining 100, with the stopping entry in both: 301 in total.
    first.stopAfter = 200;
    pos = 2;
    ASSERT_EQ(NTFSReadDir(many, &pos, &first, collect), 0);
    EXPECT_GE(pos, static_cast<s64>(vol->mft_record_size));
    Listing rest;
    ASSERT_EQ(NTFSReadDir(many, &pos, &rest, collect), 0);
    EXPECT_EQ(rest.entries.front(), first.entries.back());
    EXPECT_EQ(first.entries.size() + rest.entries.size(), 301u);
    ntfs_inode_close(many);
}

// Where many's second index block lies on the disk, through the library.
uint64_t second_block(ntfs_volume* vol, u64 many)
{
    ntfs_inode* ni = ntfs_inode_open(vol, many);
    EXPECT_NE(ni, nullptr);
    ntfs_attr* ia = ntfs_attr_open(ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4);
    EXPECT_NE(ia, nullptr);
    // The second block starts 4096 bytes into the index. With 1 KiB clusters that is VCN 4, with 4
    // KiB clusters VCN 1, and with larger ones VCN 0 with the rest added below.
    const LCN lcn = ntfs_attr_vcn_to_lcn(ia, 4096 >> vol->cluster_size_bits);
    ntfs_attr_close(ia);
    ntfs_inode_close(ni);
    return (static_cast<uint64_t>(lcn) << vol->cluster_size_bits) + (4096 & (vol->cluster_size - 1));
}

// The $INDEX_ROOT value of an open folder, inside its record in memory.
uint8_t* root_value(ntfs_inode* ni)
{
    ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
    EXPECT_EQ(ntfs_attr_lookup(AT_INDEX_ROOT, NTFS_INDEX_I30, 4, CASE_SENSITIVE, 0, nullptr, 0, ctx), 0);
    // The pointer leads into the record held by the open inode, so it stays usable after the
    // search context is released but not after the inode is closed.
    auto* a = reinterpret_cast<uint8_t*>(ctx->attr);
    uint8_t* value = a + le16(a + 20);
    ntfs_attr_put_search_ctx(ctx);
    return value;
}

TEST_F(BuiltVolume, DamagedIndexRootsFailTheWalk)
{
    // The library refuses to open a folder whose record holds a damaged
    // index root, so the damage goes into the record of the open inode.
    struct Case {
        const char* what;
        size_t at;  // from the start of the root's value; 32 is the first entry
        std::vector<uint8_t> bytes;
    };
    // The index header sits at 16 of the value: the first entry's offset at 16 and the end of the
    // entries at 20, both counted from 16. In an entry the length is at 8, the key's length at 10
    // and the key at 16, with the name's length at 64 in the key. A key of 40 bytes is shorter
    // than the 66 fixed ones.
    const Case cases[] = {
        {"first entry far past the value", 16, le32_bytes(0x00FFFFF0)},
        {"first entry inside the header", 16, le32_bytes(4)},
        {"end of entries past the value", 20, le32_bytes(0x1000)},
        {"entry length 0", 32 + 8, le16_bytes(0)},
        {"key length past the entries", 32 + 10, le16_bytes(0xFFF0)},
        {"key too short for its name", 32 + 10, le16_bytes(40)},
        {"name longer than the key", 32 + 16 + 64, {200}},
        {"block size not a power of two", 8, le32_bytes(3000)},
        {"block size below 512", 8, le32_bytes(256)},
    };
    Volume v = open_whole(path());
    ASSERT_EQ(v.part->Init(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ntfs_inode* ni = ntfs_inode_open(v.vol(), static_cast<u64>(number("keep")));
        ASSERT_NE(ni, nullptr);
        ASSERT_EQ(ntfs_attr_open(ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4), nullptr) << "keep's index fits its record";
        uint8_t* value = root_value(ni);
        // The offsets in the table assume that the first entry is at 32; with a gap after the
        // header the damage would land elsewhere.
        ASSERT_EQ(le32(value + 16), 16u) << "first entry right after the header";
        std::copy(c.bytes.begin(), c.bytes.end(), value + c.at);
        Listing l;
        s64 pos = 2;
        errno = 0;
        EXPECT_EQ(NTFSReadDir(ni, &pos, &l, collect), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_TRUE(l.entries.empty());
        // A failed walk leaves the position where it was, and the empty list shows that the damage
        // was noticed before an entry was handed out.
        EXPECT_EQ(pos, 2);
        ntfs_inode_close(ni);  // not dirty: nothing is written
    }
}

TEST_F(BuiltVolume, DamagedIndexBlocksFailTheWalk)
{
    uint64_t block1 = 0;
    {
        Volume v = open_whole(path());
        ASSERT_EQ(v.part->Init(), 0);
        block1 = second_block(v.vol(), static_cast<u64>(number("many")));
    }
    struct Case {
        const char* what;
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    // In an index block the VCN is at 16, the index header at 24, and in it the end of the entries
    // at 28 and the allocated size at 32. Byte 510 is the end of the first sector, where the
    // sequence number must stand. The damage is in the second block, so the walk has to get
    // through the root and the first block before it fails.
    const Case cases[] = {
        {"VCN not its place", block1 + 16, le64_bytes(7)},
        {"allocated size wrong", block1 + 32, le32_bytes(1000)},
        {"end of entries past the block", block1 + 28, le32_bytes(8000)},
        {"torn sector", block1 + 510, le16_bytes(0xDEAD)},
        {"not an index block", block1, {'B', 'A', 'A', 'D'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each case, so that only one kind of damage is present at a time.
        TempImage copy(path());
        patch_file(copy.path(), c.offset, c.bytes);
        Volume v = open_whole(copy.path());
        ASSERT_EQ(v.part->Init(), 0);
        ntfs_inode* ni = ntfs_inode_open(v.vol(), static_cast<u64>(number("many")));
        ASSERT_NE(ni, nullptr);
        Listing l;
        s64 pos = 2;
        errno = 0;
        EXPECT_EQ(NTFSReadDir(ni, &pos, &l, collect), -1);
        EXPECT_EQ(errno, EIO);
        // The root's entries and the first block's were delivered already.
        EXPECT_GT(l.entries.size(), 0u);
        EXPECT_LT(l.entries.size(), 300u);
        ntfs_inode_close(ni);
    }
}

} // namespace
