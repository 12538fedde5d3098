// The engine's NTFS mount, attribute reads and KVNTFSPartition: the fixture
// volumes, damaged copies of ntfs.img held in memory, and hand-made runlists
// and compression blocks (no Debian tool can write compressed files).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "arch.h"
#include "common.h"
#include "disk_cache.h"
#include "endian.h"
#include "kvdisk.h"
#include "kvntfspartition.h"
#include "kvntfswrapper.h"
#include "logger.h"
#include "fixture_layout.h"
#include "mem_disk.h"
#include "ntfs.h"
#include "ntfs_device.h"
#include "ntfs_layout.h"

// Runlist elements compare and print by value (found by argument lookup).
bool operator==(const runlist_element& a, const runlist_element& b)
{
    return a.vcn == b.vcn && a.lcn == b.lcn && a.length == b.length;
}

std::ostream& operator<<(std::ostream& os, const runlist_element& e)
{
    return os << "{" << e.vcn << "," << e.lcn << "," << e.length << "}";
}

namespace {

// ---------------------------------------------------------------- support

// Every disk here gets this pwrite: nothing may reach a source.
int g_pwrite_calls = 0;
// Counts the attempt and also fails it, so a write is noticed even where the engine ignores the
// result. The fixtures compare the counter with 0 in TearDown, after the partition has been
// destroyed, which covers writes made while unmounting.
int counting_pwrite(disk_record*, const void*, uint32_t, uint64_t)
{
    ++g_pwrite_calls;
    return -1;
}

// Reads that reach a disk record, per record.
std::map<disk_record*, int (*)(disk_record*, void*, uint32_t, uint64_t)> g_real_pread;
// Keyed by the record's address, and entries are not erased. A new record at a reused address goes
// on from the old count, so compare two readings of the same live disk rather than an absolute
// number.
std::map<disk_record*, int> g_reads;
int counting_pread(disk_record* d, void* buf, uint32_t count, uint64_t offset)
{
    ++g_reads[d];
    return g_real_pread[d](d, buf, count, offset);
}

// Call this once per record. It saves the current pread before replacing it; a second call would
// save counting_pread as the real function, and the next read would call itself without end.
void instrument(disk_record* d)
{
    g_real_pread[d] = d->pread;
    d->pread = counting_pread;
    d->pwrite = counting_pwrite;
}

// The engine's debug, warning and error logs, each in its own file; a capture
// sees what was written while it lives.
std::string log_path(const char* level)
{
    // The path is worked out anew on each call from the process id and the level, so the loggers,
    // the captures and the final clean-up agree on it, while two runs at the same time keep
    // separate files.
    return testing::TempDir() + "kv_ntfs_partition_" + std::to_string(getpid()) + "_" + level + ".log";
}

void add_loggers_once()
{
    // The static initializer runs the lambda on the first call and not again, so there is one
    // logger per level however many captures are made. Constructing a LogCapture is what triggers
    // it.
    static const bool added = [] {
        using mirel::common::log_manager;
        using mirel::common::logger;
        log_manager::instance().add_logger(log_path("debug"), mirel::common::log_level_debug,
                                           logger::log_mode::Truncate, true);
        log_manager::instance().add_logger(log_path("warning"), mirel::common::log_level_warning,
                                           logger::log_mode::Truncate, true);
        log_manager::instance().add_logger(log_path("error"), mirel::common::log_level_error,
                                           logger::log_mode::Truncate, true);
        return true;
    }();
    (void)added;
}

// The log files go when the run ends (the loggers keep writing to the unlinked files).
class RemoveLogFiles : public testing::Environment {
public:
    // Called by GoogleTest after the last test. If no capture was ever made the files don't exist;
    // unlink then fails and its result is ignored.
    void TearDown() override
    {
        for (const char* level : {"debug", "warning", "error"})
            unlink(log_path(level).c_str());
    }
};
// Registering from a static initializer puts the environment in place before main starts the
// tests. GoogleTest owns the object and deletes it, so nothing here may do so.
testing::Environment* const g_remove_logs = testing::AddGlobalTestEnvironment(new RemoveLogFiles);

std::string file_bytes(const std::string& path)
{
    // A file that can't be opened gives an empty string and no error. Callers that need the
    // contents check the size themselves, as NtfsCopy::SetUp does with its 16 MiB.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class LogCapture {
public:
    LogCapture()
    {
        // The loggers must exist before the sizes are taken, since adding them truncates the
        // files. The sizes mark where this capture starts; each accessor reads its file again and
        // returns what follows the mark, so a later call can return more than an earlier one.
        add_loggers_once();
        debug_at_ = file_bytes(log_path("debug")).size();
        error_at_ = file_bytes(log_path("error")).size();
        warning_at_ = file_bytes(log_path("warning")).size();
    }
    std::string debug() const { return file_bytes(log_path("debug")).substr(debug_at_); }
    std::string errors() const { return file_bytes(log_path("error")).substr(error_at_); }
    std::string warnings() const { return file_bytes(log_path("warning")).substr(warning_at_); }

private:
    size_t debug_at_, error_at_, warning_at_;
};

// The text argument is evaluated a second time when the check fails, to print it. Passing
// log.errors() is fine, as it just reads the file again, but an expression with side effects is
// not.
#define EXPECT_HAS(text, part) \
    EXPECT_NE((text).find(part), std::string::npos) << "missing: " << (part) << "\nin:\n" << (text)
#define EXPECT_LACKS(text, part) \
    EXPECT_EQ((text).find(part), std::string::npos) << "unexpected: " << (part) << "\nin:\n" << (text)

struct Row {
    std::string image;
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string label;
};

// Looks up a partition in the fixture layout by image name and order number. The order comes as
// text and goes through std::stoi, which throws on anything that doesn't start with a number. On a
// miss *out stays as it was.
bool find_row(const std::string& image, const std::string& order, Row* out)
{
    layout_row r;
    if (!find_layout_row(KV_IMAGE_DIR, image, std::stoi(order), &r))
        return false;
    out->image = r.image;
    out->offset = r.offset;
    out->size = r.size;
    out->label = r.label;
    return true;
}

std::string image_path(const std::string& image) { return std::string(KV_IMAGE_DIR) + "/" + image; }

// The fixture as the program reads it: the file behind the read cache.
KVDisk* open_cached(const std::string& path)
{
    disk_record* d = file_test_availability_win32(path.c_str(), 0, &arch_none, DISK_MODE_READAHEAD_8K);
    if (d == nullptr)
        return nullptr;
    // The cache record goes on top of the file record, and instrument is applied to the cache. The
    // read counter therefore counts what the engine asks for, including requests the cache could
    // answer without touching the file.
    disk_record* c = disk_cache_wrap(d, DISK_MODE_READAHEAD_8K);
    instrument(c);
    return new KVDisk(c);
}

// A memory disk of `size` bytes holding `bytes` at `at` (zeros elsewhere).
KVDisk* mem_copy(const std::string& bytes, uint64_t size, uint64_t at = 0)
{
    mem_disk_options o;
    o.size = size;
    disk_record* d = mem_disk_new(o);
    mem_disk_state* st = mem_disk_state_of(d);
    // Everything outside the copied image must read as zeros, so that a search running past the
    // volume can't come upon leftover bytes. The caller must keep at + bytes.size() within size,
    // since the copy is not bounded: 16 MiB at 3 MiB fits a 20 MiB disk.
    std::fill(st->bytes.begin(), st->bytes.end(), 0);
    std::copy(bytes.begin(), bytes.end(), st->bytes.begin() + static_cast<std::ptrdiff_t>(at));
    instrument(d);
    return new KVDisk(d);
}

// Builds the partition entry a scan would have produced. The type byte belongs to the Intel scheme
// and is set just for that one; the other schemes are told apart by upart_type alone.
partition_record* make_part(uint64_t offset, uint64_t size, const arch_record* arch = &arch_none)
{
    partition_record* p = part_record_new(arch);
    p->part_offset = offset;
    p->part_size = size;
    p->upart_type = UP_NTFS;
    if (arch == &arch_intel)
        p->part_type = 0x07;
    return p;
}

std::string data_bin()
{
    const std::string line = "kv fixture data 0123456789 abcdefghijklmnopqrstuvwxyz\n";
    std::string s;
    // A line has 54 bytes, so the loop stops after 741 lines (40014 bytes) and the cut drops the
    // last 14. The text thus ends in the middle of a line, after 40 of its bytes, and must match
    // data.bin in the images byte for byte.
    while (s.size() < 40000)
        s += line;
    return s.substr(0, 40000);
}

// Opens a file's unnamed $DATA for the length of a scope. If the path or the attribute can't be
// opened, na stays null, and users have to check it. Don't copy a handle: both copies would close
// the same attribute and inode.
struct AttrHandle {
    ntfs_inode* ni = nullptr;
    ntfs_attr* na = nullptr;
    AttrHandle(ntfs_volume* vol, const char* path)
    {
        ni = ntfs_pathname_to_inode(vol, nullptr, path);
        if (ni != nullptr)
            na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    }
    // The attribute goes first because it refers to its inode; closing the inode first would leave
    // it pointing at freed memory.
    ~AttrHandle()
    {
        if (na != nullptr)
            ntfs_attr_close(na);
        if (ni != nullptr)
            ntfs_inode_close(ni);
    }
};

// A file's contents through NTFSAttrPRead; empty when it cannot be opened or read whole.
std::string read_file(ntfs_volume* vol, const char* path)
{
    // A failure comes back as a marker text instead of file contents. A comparison with the
    // expected contents then fails and its message tells whether opening or reading went wrong.
    AttrHandle h(vol, path);
    if (h.na == nullptr)
        return "<no attribute>";
    std::string out(static_cast<size_t>(h.na->data_size), '\0');
    if (NTFSAttrPRead(h.na, 0, h.na->data_size, &out[0]) != h.na->data_size)
        return "<short read>";
    return out;
}

// The clusters of a file's unnamed $DATA, from the library's own runlist.
std::vector<s64> file_clusters(ntfs_volume* vol, const char* path)
{
    std::vector<s64> out;
    AttrHandle h(vol, path);
    // A resident file has no clusters of its own and gives an empty list, as does a file that
    // can't be opened or mapped. A caller that expects clusters must therefore check the number it
    // gets.
    if (h.na == nullptr || !NAttrNonResident(h.na) || ntfs_attr_map_whole_runlist(h.na) != 0)
        return out;
    // The runlist ends at the element of length 0. Holes have a negative LCN, so the inner loop
    // skips them: {0,100,3} followed by a hole of 5 gives 100, 101, 102.
    for (runlist_element* rl = h.na->rl; rl->length != 0; ++rl)
        for (s64 c = 0; rl->lcn >= 0 && c < rl->length; ++c)
            out.push_back(rl->lcn + c);
    return out;
}

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;  // disk offset, size

Runs runs_of(const KVDataBlockList& list)
{
    Runs r;
    for (const auto& b : list) {
        auto* c = dynamic_cast<KVCommonDataBlock*>(b.get());
        // A null, foreign or fill block turns the whole result into one run of size 0.
        // expected_runs adds at least a cluster to each run it makes, so the two lists can't then
        // compare equal.
        if (c == nullptr || c->IsFill())
            return {{0, 0}};
        r.emplace_back(c->GetOffset(), static_cast<uint64_t>(c->GetSize()));
    }
    return r;
}

// The free runs $Bitmap gives for `clusters` clusters, the bitmap read by the
// library itself (not through NTFSAttrPRead).
Runs expected_runs(ntfs_volume* vol, uint64_t part_offset, uint64_t clusters)
{
    // The whole bitmap is read in one call, which keeps the expected list independent of the
    // engine's own reader and of the way it splits its reads.
    std::vector<uint8_t> bitmap(static_cast<size_t>(vol->lcnbmp_na->data_size));
    EXPECT_EQ(ntfs_attr_pread(vol->lcnbmp_na, 0, vol->lcnbmp_na->data_size, bitmap.data()),
              vol->lcnbmp_na->data_size);
    const uint64_t cs = vol->cluster_size;
    Runs r;
    bool open = false;
    for (uint64_t i = 0; i < clusters; ++i) {
        // Cluster i is bit i % 8, counted from the low end, of byte i / 8: cluster 10 is bit 2 of
        // byte 1. A cluster beyond the end of the bitmap counts as free.
        const bool used = i / 8 < bitmap.size() && (bitmap[i / 8] >> (i % 8) & 1);
        if (used) {
            open = false;
        } else if (open) {
            r.back().second += cs;
        } else {
            // A free cluster starts a run here unless the one before it was free too, in which
            // case that run grows. With 4096-byte clusters and the bits 1,0,0,1,0 the result is a
            // run of 8192 bytes at 4096 and one of 4096 bytes at 16384, both counted from the
            // partition's start.
            r.emplace_back(part_offset + i * cs, cs);
            open = true;
        }
    }
    return r;
}

// Structural rules every free-space list follows.
void expect_well_formed(const Runs& runs, uint64_t part_offset, uint64_t cluster, uint64_t clusters)
{
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(runs[i].second, 0u);
        EXPECT_EQ(runs[i].second % cluster, 0u);
        EXPECT_EQ((runs[i].first - part_offset) % cluster, 0u);
        EXPECT_LE(runs[i].first + runs[i].second, part_offset + clusters * cluster);
        if (i > 0) {
            // The comparison is strict, so two runs that merely touch fail as well: they should
            // have been reported as a single run.
            EXPECT_GT(runs[i].first, runs[i - 1].first + runs[i - 1].second) << "not sorted or not maximal";
        }
    }
}

bool cluster_free(const Runs& runs, uint64_t part_offset, uint64_t cluster_size, s64 lcn)
{
    // A run covers its start but not its end, so a cluster that begins exactly where a free run
    // stops counts as in use.
    const uint64_t at = part_offset + static_cast<uint64_t>(lcn) * cluster_size;
    for (const auto& r : runs)
        if (at >= r.first && at < r.first + r.second)
            return true;
    return false;
}

// GoogleTest allows one stdout capture at a time, so fn must not start another. An ASSERT inside
// fn returns from the lambda alone: the output is still collected and the calling test goes on.
std::string captured_stdout(const std::function<void()>& fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------- fixture volumes

struct Fixture {
    // The order is text because find_row expects it that way. The scheme is passed to make_part,
    // so that the engine sees the same kind of partition entry as after a real scan of that image.
    const char* image;
    const char* order;
    const arch_record* arch;
};

// GoogleTest finds this by argument lookup and uses it to name the parameter. Without it a failure
// would show the struct's raw bytes.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.image << " partition " << f.order; }

// Runs the same tests over several partitioned images. SetUp finds the partition in the layout,
// opens the image behind the cache and makes an unmounted KVNTFSPartition, leaving each test to
// mount it through Init or GetFreeSpace.
class FixtureVolume : public testing::TestWithParam<Fixture> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(find_row(GetParam().image, GetParam().order, &row_)) << "missing from layout.tsv";
        disk_.reset(open_cached(image_path(row_.image)));
        ASSERT_NE(disk_, nullptr);
        g_pwrite_calls = 0;
        part_.reset(new KVNTFSPartition(make_part(row_.offset, row_.size, GetParam().arch), disk_.get()));
        // The boot sector is read straight from the image file, not through the engine. The
        // geometry expected by the tests thus comes from the bytes on disk and not from the code
        // being tested.
        std::ifstream in(image_path(row_.image), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(row_.offset));
        boot_.assign(512, '\0');
        ASSERT_TRUE(in.read(&boot_[0], 512));
    }
    // The partition goes before the disk, as it was given a bare pointer to it. The write counter
    // is read last, so that writes made while closing the volume or the disk count too.
    void TearDown() override
    {
        part_.reset();
        disk_.reset();
        EXPECT_EQ(g_pwrite_calls, 0);
    }

    Row row_;
    std::unique_ptr<KVDisk> disk_;  // outlives the partition
    std::unique_ptr<KVNTFSPartition> part_;
    std::string boot_;
};

TEST_P(FixtureVolume, InitMountsReadOnlyOnceAndAnswersTheGeometry)
{
    EXPECT_EQ(part_->GetClusterSize(), 4096u) << "before Init: the base answer";
    EXPECT_EQ(part_->HasMFT(), 1);
    LogCapture log;
    std::string out = captured_stdout([&] { ASSERT_EQ(part_->Init(), 0); });
    EXPECT_EQ(out, "");
    EXPECT_HAS(log.debug(), "分配ntfs_device");
    EXPECT_HAS(log.debug(), "成功挂载NTFS分区！");
    EXPECT_LACKS(log.debug(), "尝试直接启动NTFS分区");
    EXPECT_EQ(log.errors(), "");

    ntfs_volume* vol = part_->GetVolume();
    ASSERT_NE(vol, nullptr);
    EXPECT_TRUE(NVolReadOnly(vol));
    EXPECT_TRUE(NDevReadOnly(vol->dev));
    // Bytes per sector (offset 11) times sectors per cluster (offset 13): 512 * 8 = 4096 for
    // ntfs.img. The cast matters, since a plain char from 128 up may be negative.
    const uint32_t cluster = le16(boot_.data() + 11) * static_cast<uint8_t>(boot_[13]);
    EXPECT_EQ(vol->cluster_size, cluster);
    EXPECT_EQ(part_->GetClusterSize(), cluster);
    EXPECT_DOUBLE_EQ(part_->GetClusterSizeKB(), cluster / 1024.0);
    EXPECT_DOUBLE_EQ(part_->GetNTFSClusterSizeKB(), cluster / 1024.0);
    EXPECT_EQ(vol->sector_size, 512);
    EXPECT_EQ(vol->mft_record_size, 1024u);
    EXPECT_EQ(vol->mft_record_size_bits, 10);
    // The sector count at offset 40 is divided by the sectors per cluster, and a remainder is
    // dropped. In ntfs.img 32767 sectors at 8 each give 4095 clusters; the last 7 sectors belong
    // to none.
    EXPECT_EQ(vol->nr_clusters, static_cast<s64>(le64(boot_.data() + 40)) / (cluster / 512));
    EXPECT_EQ(vol->mft_lcn, static_cast<s64>(le64(boot_.data() + 48)));
    EXPECT_EQ(vol->mftmirr_size, 4);
    EXPECT_STREQ(vol->vol_name, row_.label.c_str());
    EXPECT_EQ(vol->major_ver, 3);
    EXPECT_EQ(vol->minor_ver, 1);
    EXPECT_EQ(vol->upcase_len, 65536u);
    EXPECT_EQ(vol->attrdef_len, 2560);
    EXPECT_NE(vol->mftmirr_na, nullptr);
    EXPECT_NE(vol->mftbmp_na, nullptr);
    ASSERT_NE(vol->lcnbmp_na, nullptr);
    ASSERT_NE(vol->mft_na, nullptr);
    // The boot sector says where $MFT starts and $MFT's own record says it again in its runlist.
    // Both must name the same cluster.
    EXPECT_EQ(vol->mft_na->rl[0].lcn, vol->mft_lcn);

    // Once mounted, Init does not touch the disk again.
    const int reads = g_reads[disk_->GetDiskRecord()];
    EXPECT_EQ(part_->Init(), 0);
    EXPECT_EQ(part_->GetVolume(), vol);
    // The counter sits above the cache, so an equal count means that no read was even asked for,
    // not just that the cache answered it.
    EXPECT_EQ(g_reads[disk_->GetDiskRecord()], reads);
}

// Covers the two ways a file is stored. The 40000 bytes of data.bin can't fit in a 1024-byte MFT
// record and lie in clusters; the 12 bytes of hello.txt are inside the record. Reads of both must
// follow the same rules for cutting, for the end and for bad arguments.
TEST_P(FixtureVolume, ReadsResidentAndNonResidentFiles)
{
    ASSERT_EQ(part_->Init(), 0);
    ntfs_volume* vol = part_->GetVolume();
    const std::string data = data_bin();
    EXPECT_EQ(read_file(vol, "hello.txt"), "hello world\n");
    EXPECT_EQ(read_file(vol, "A long file name.txt"), "a file with a long name\n");
    EXPECT_EQ(read_file(vol, "data.bin"), data);

    AttrHandle bin(vol, "data.bin");
    ASSERT_NE(bin.na, nullptr);
    EXPECT_TRUE(NAttrNonResident(bin.na));
    AttrHandle hello(vol, "hello.txt");
    ASSERT_NE(hello.na, nullptr);
    EXPECT_FALSE(NAttrNonResident(hello.na));

    struct Case {
        const char* name;
        AttrHandle* h;
        const std::string* content;
        s64 pos;
        s64 count;
        s64 result;
    };
    const std::string hello_text = "hello world\n";
    // A read that passes the end is shortened and one that starts there returns 0, neither being
    // an error: from 39990 just 10 of 100 bytes are left in data.bin, and from 6 there are 6 of
    // 100 in hello.txt.
    const Case cases[] = {
        {"across a cluster boundary", &bin, &data, 4000, 300, 300},
        {"odd offset, several clusters", &bin, &data, 12345, 9999, 9999},
        {"ends past the data: cut", &bin, &data, 39990, 100, 10},
        {"at the end", &bin, &data, 40000, 10, 0},
        {"far past the end", &bin, &data, 1 << 30, 10, 0},
        {"nothing asked", &bin, &data, 100, 0, 0},
        {"resident middle", &hello, &hello_text, 6, 5, 5},
        {"resident cut", &hello, &hello_text, 6, 100, 6},
        {"resident past the end", &hello, &hello_text, 12, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is a byte longer than the request and filled with '#'. The byte just after
        // the result is checked below, which catches an overrun and, for a shortened read, writes
        // into the unused part of the request. The extra byte also makes &buf[0] a real element
        // when count is 0.
        std::string buf(static_cast<size_t>(c.count) + 1, '#');
        ASSERT_EQ(NTFSAttrPRead(c.h->na, c.pos, c.count, &buf[0]), c.result);
        // The position is limited to the content's size because substr throws for a start beyond
        // it, as with the case at 1 << 30.
        EXPECT_EQ(buf.substr(0, static_cast<size_t>(c.result)),
                  c.content->substr(std::min<size_t>(c.pos, c.content->size()), c.result));
        EXPECT_EQ(buf[static_cast<size_t>(c.result)], '#') << "wrote past the result";
    }
    char b[4];
    {
        // A resident value running past its attribute (though not past the
        // record) is damage: refused, never read from the next attribute.
        ATTR_RECORD* attr = mft_find_first_attr(AT_DATA, hello.ni->mrec);
        ASSERT_NE(attr, nullptr);
        auto* a = reinterpret_cast<uint8_t*>(attr);
        const uint32_t kept = le32(a + ntfs_layout::kAttrValueLength);
        // The value starts after the attribute's header, so a value as long as the whole attribute
        // overruns it by the value's offset. The edit is made in the inode's record in memory,
        // after the attribute was opened, so the refusal depends on checking that record at read
        // time. The old length is put back and tried below.
        put_le32(a + ntfs_layout::kAttrValueLength, le32(a + ntfs_layout::kAttrLength));
        errno = 0;
        EXPECT_EQ(NTFSAttrPRead(hello.na, 0, 4, b), -1);
        EXPECT_EQ(errno, EIO);
        put_le32(a + ntfs_layout::kAttrValueLength, kept);
        EXPECT_EQ(NTFSAttrPRead(hello.na, 0, 4, b), 4);
    }
    // Negative position, negative count, null buffer and null attribute are each refused with
    // EINVAL. errno is zeroed before each call because a library call need not clear it, and a
    // value left by the call before would pass for the right one.
    errno = 0;
    EXPECT_EQ(NTFSAttrPRead(bin.na, -1, 4, b), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(NTFSAttrPRead(bin.na, 0, -1, b), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(NTFSAttrPRead(bin.na, 0, 4, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(NTFSAttrPRead(nullptr, 0, 4, b), -1);
    EXPECT_EQ(errno, EINVAL);

    // The starting value -1 shows that the size is really written. NTFSAttrReadAll returns a
    // buffer that the caller must free, and accepts a null size pointer, as the second call shows.
    s64 size = -1;
    void* all = NTFSAttrReadAll(bin.ni, AT_DATA, AT_UNNAMED, 0, &size);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(size, 40000);
    EXPECT_EQ(std::string(static_cast<char*>(all), 40000), data);
    free(all);
    all = NTFSAttrReadAll(hello.ni, AT_DATA, AT_UNNAMED, 0, nullptr);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(all), 12), "hello world\n");
    free(all);
    LogCapture log;
    // An ordinary file has no $INDEX_ROOT; that attribute belongs to directories. The open inside
    // NTFSAttrReadAll fails, and the caller gets null and a line in the error log.
    EXPECT_EQ(NTFSAttrReadAll(hello.ni, AT_INDEX_ROOT, AT_UNNAMED, 0, &size), nullptr);
    EXPECT_HAS(log.errors(), "ntfs_attr_open failed");
}

TEST_P(FixtureVolume, FreeSpaceIsTheBitmapsFreeClusters)
{
    KVDataBlockList list;
    list.push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(1, 1, disk_.get())));  // replaced
    // Init is not called here: GetFreeSpace mounts the volume by itself. The block put in the list
    // beforehand must be gone afterwards, or the comparison with the bitmap's runs fails.
    ASSERT_EQ(part_->GetFreeSpace(list), 0);
    ntfs_volume* vol = part_->GetVolume();
    ASSERT_NE(vol, nullptr);
    const uint64_t cs = vol->cluster_size;
    // The smaller of the partition entry and the boot sector's count decides how far the listing
    // goes. The remainder of the division below is dropped, so a partial cluster at the end is not
    // offered.
    const uint64_t sectors = std::min<uint64_t>(row_.size / 512, le64(boot_.data() + 40));
    const uint64_t clusters = sectors / (cs / 512);
    const Runs runs = runs_of(list);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs, expected_runs(vol, row_.offset, clusters));
    expect_well_formed(runs, row_.offset, cs, clusters);

    // Clusters the files and $MFT occupy are never offered.
    const std::vector<s64> data = file_clusters(vol, "data.bin");
    // Rounded up to whole clusters: with 4096-byte clusters 40000 bytes need 10, as 9 hold just
    // 36864. The check also makes sure that the loop below has clusters to look at.
    ASSERT_EQ(data.size(), (40000 + cs - 1) / cs);
    for (s64 lcn : data)
        EXPECT_FALSE(cluster_free(runs, row_.offset, cs, lcn)) << "data.bin cluster " << lcn;
    EXPECT_TRUE(file_clusters(vol, "hello.txt").empty()) << "hello.txt is resident";
    EXPECT_FALSE(cluster_free(runs, row_.offset, cs, vol->mft_lcn));
    EXPECT_FALSE(cluster_free(runs, row_.offset, cs, 0)) << "the boot sector's cluster";
}

// The same tests for a partition in an Intel table, one in a GPT and a volume that fills the disk
// without a table. The first two show that disk offsets include the partition's start.
INSTANTIATE_TEST_SUITE_P(Images, FixtureVolume,
                         testing::Values(Fixture{"mbr.img", "2", &arch_intel}, Fixture{"gpt.img", "4", &arch_gpt},
                                         Fixture{"ntfs.img", "0", &arch_none}));

// ---------------------------------------------------------------- ntfs.img in memory

constexpr uint64_t kMiB = 1024 * 1024;

// Tests here edit image_, a string holding the whole volume, and then call open, which copies it
// to a new memory disk. An edit made after open doesn't reach the opened volume, and edits stay in
// image_ until the test puts a saved copy back.
class NtfsCopy : public testing::Test {
protected:
    void SetUp() override
    {
        image_ = file_bytes(image_path("ntfs.img"));
        ASSERT_EQ(image_.size(), 16 * kMiB);
        cluster_ = le16(image_.data() + 11) * static_cast<uint8_t>(image_[13]);
        // Offset 48 holds the first cluster of $MFT: 4 in ntfs.img, so the table starts at byte 4
        // * 4096 = 16384, and record 3 at 16384 + 3 * 1024 = 19456.
        mft_ = le64(image_.data() + 48) * cluster_;
        g_pwrite_calls = 0;
    }
    void TearDown() override { EXPECT_EQ(g_pwrite_calls, 0); }

    // A partition over a fresh memory copy (the disk is kept in disk_).
    KVNTFSPartition* open(uint64_t disk_size, uint64_t part_size, uint64_t at = 0)
    {
        // The old partition must be destroyed before the disk it points to is replaced. Pointers
        // taken earlier from part_, the volume included, are dead after this.
        part_.reset();
        disk_.reset(mem_copy(image_, disk_size, at));
        part_.reset(new KVNTFSPartition(make_part(at, part_size), disk_.get()));
        return part_.get();
    }
    // Byte offset of MFT record n in the image, and a copy with its fix-ups applied.
    uint64_t record_at(unsigned n) const { return mft_ + 1024u * n; }
    // On disk the last two bytes of each 512-byte sector of a record hold a sequence number, and
    // the true bytes are kept in an array whose offset is at byte 4. Its first entry is the number
    // itself, so sector 1 takes entry 1 and sector 2 entry 2. Works on a copy and leaves image_ as
    // it is.
    std::string fixed_record(unsigned n) const
    {
        std::string r = image_.substr(record_at(n), 1024);
        const unsigned usa = le16(r.data() + 4);
        for (unsigned s = 1; s <= 2; ++s) {
            r[512 * s - 2] = r[usa + 2 * s];
            r[512 * s - 1] = r[usa + 2 * s + 1];
        }
        return r;
    }
    // Offset in the image of the first attribute of `type` in record n.
    uint64_t attr_at(unsigned n, uint32_t type) const
    {
        const std::string r = fixed_record(n);
        // The first attribute's offset is at byte 20 of the record. Each attribute starts with its
        // type and length, and the length leads to the next one; the type 0xFFFFFFFF ends the
        // list.
        for (uint32_t p = le16(r.data() + 20); p + 8 <= r.size() && le32(r.data() + p) != 0xFFFFFFFF;
             p += le32(r.data() + p + 4)) {
            if (le32(r.data() + p) == type)
                return record_at(n) + p;
            if (le32(r.data() + p + 4) == 0)
                break;
        }
        // Reports the failure but doesn't stop the caller, which goes on with offset 0, the boot
        // sector. Any errors that follow are a result of this one.
        ADD_FAILURE() << "no attribute " << type << " in record " << n;
        return 0;
    }
    // A change to the image away from the fix-up positions of its sector.
    void poke(uint64_t at, const std::string& bytes)
    {
        // Bytes 510 and 511 of a record's sector hold the sequence number. Changing them would
        // make the record fail as a torn write instead of with the damage intended. The ASSERT
        // leaves poke with the image unchanged, but the test goes on.
        for (size_t i = 0; i < bytes.size(); ++i)
            ASSERT_LT((at + i) % 512, 510u) << "would hit a fix-up";
        image_.replace(at, bytes.size(), bytes);
    }

    std::string image_;
    uint64_t cluster_ = 0;
    uint64_t mft_ = 0;
    std::unique_ptr<KVDisk> disk_;
    std::unique_ptr<KVNTFSPartition> part_;
};

TEST_F(NtfsCopy, MirrorIsOptionalAndNeverComparedWithTheMft)
{
    {
        SCOPED_TRACE("mirror contents differ from $MFT");
        const uint64_t mirror = le64(image_.data() + 56) * cluster_;
        // 4096 bytes are the mirror's four records of 1024. The mount must still load the mirror
        // and log no error, so its contents can't have been compared with $MFT's.
        std::fill(image_.begin() + static_cast<std::ptrdiff_t>(mirror),
                  image_.begin() + static_cast<std::ptrdiff_t>(mirror + 4096), '\0');
        LogCapture log;
        ASSERT_EQ(open(16 * kMiB, 16 * kMiB)->Init(), 0);
        EXPECT_EQ(log.errors(), "");
        EXPECT_NE(part_->GetVolume()->mftmirr_na, nullptr);
        EXPECT_NE(part_->GetVolume()->lcnbmp_ni, nullptr) << "fully mounted";
    }
    {
        SCOPED_TRACE("boot sector names another mirror location");
        std::string lcn(8, '\0');
        // One cluster further on, 2048 instead of 2047, is still inside the volume, so the boot
        // sector passes and the difference shows up against $MFTMirr's own runlist. The mirror
        // zeroed in the block above is still in image_.
        put_le64(&lcn[0], le64(image_.data() + 56) + 1);
        poke(56, lcn);
        LogCapture log;
        ASSERT_EQ(open(16 * kMiB, 16 * kMiB)->Init(), 0);
        EXPECT_HAS(log.errors(), "Error: $MFTMirr location mismatch! Run chkdsk.");
        EXPECT_HAS(log.errors(), "Failed to load $MFTMirr");
        ntfs_volume* vol = part_->GetVolume();
        EXPECT_EQ(vol->mftmirr_na, nullptr);
        EXPECT_EQ(vol->mftmirr_ni, nullptr);
        EXPECT_NE(vol->lcnbmp_ni, nullptr) << "fully mounted";
        EXPECT_EQ(read_file(vol, "data.bin"), data_bin());
    }
}

TEST_F(NtfsCopy, DamagedMftRecordZeroIsReadFromTheMirror)
{
    struct Case {
        const char* name;
        size_t offset;  // in record 0
        std::string bytes;
        const char* message;
    };
    std::string alloc(4, '\0');
    put_le32(&alloc[0], 2048);
    // "XXXX" reads as 0x58585858. The bytes 08 04 are 0x0408 = 1032, past the 1024-byte record.
    // The last case has no bytes of its own: its place has to be looked up in the image, and the
    // loop fills it in.
    const Case cases[] = {
        {"magic", 0, "XXXX", "Record 0 has no FILE magic (0x58585858)"},
        {"allocation size", 28, alloc, "Record 0 has corrupt allocation size (1024 <> 2048)"},
        {"first attribute past the record", 20, std::string("\x08\x04", 2), "Record 0 is corrupt"},
        {"attribute length runs off the record", 0, "", "Record 0 is corrupt"},
    };
    const uint64_t mirror = le64(image_.data() + 56) * cluster_;
    const std::string pristine = image_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same damage to $MFT's record 0 alone, then to its copy in $MFTMirr too.
        image_ = pristine;
        std::string len(4, '\0');
        // 0x2000 = 8192 goes into the length field of the attribute of type 0x10, which then ends
        // far outside the 1024-byte record.
        put_le32(&len[0], 0x2000);
        // The place is kept relative to the record so that the same damage can be done to the
        // mirror's copy further down. It is worked out from the undamaged image: after the change
        // attr_at could no longer walk the record.
        const uint64_t at = c.bytes.empty() ? attr_at(0, 0x10) + 4 - record_at(0) : c.offset;
        const std::string& bytes = c.bytes.empty() ? len : c.bytes;
        poke(record_at(0) + at, bytes);
        {
            LogCapture log;
            const std::string out = captured_stdout([&] { ASSERT_EQ(open(16 * kMiB, 16 * kMiB)->Init(), 0); });
            EXPECT_EQ(out, "");
            EXPECT_HAS(log.errors(), c.message);
            EXPECT_HAS(log.errors(), "Failed to load $MFT from its record 0, trying the copy in $MFTMirr.\n");
            EXPECT_HAS(log.debug(), "$MFT loaded from the copy of its record 0 in $MFTMirr.\n");
            ntfs_volume* vol = part_->GetVolume();
            ASSERT_NE(vol, nullptr);
            EXPECT_NE(vol->lcnbmp_ni, nullptr) << "fully mounted";
            EXPECT_NE(vol->mftmirr_na, nullptr);
            EXPECT_EQ(read_file(vol, "data.bin"), data_bin());
            KVDataBlockList list;
            EXPECT_EQ(part_->GetFreeSpace(list), 0);
            EXPECT_FALSE(list.empty());
        }

        // The damage to $MFT is still in place, so now both copies of record 0 are bad. Neither
        // the mount nor the start-up after it can find $MFT, and Init must report failure.
        poke(mirror + at, bytes);
        LogCapture log;
        int result = 0;
        const std::string out = captured_stdout([&] { result = open(16 * kMiB, 16 * kMiB)->Init(); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(part_->GetVolume(), nullptr);
        EXPECT_EQ(out, "ERROR:NTFS分区打开失败!\n");
        EXPECT_HAS(log.errors(), c.message);
        EXPECT_HAS(log.errors(), "Failed to load $MFT");
        EXPECT_HAS(log.debug(), "挂载失败！\n尝试直接启动NTFS分区！");
        // The object is left unmounted and a later call tries anew.
        captured_stdout([&] { EXPECT_EQ(part_->Init(), -1); });
        KVDataBlockList list;
        // GetFreeSpace tries to mount by itself, fails as Init did and returns -1 with its own
        // message. That differs from a volume that starts without $Bitmap, where it returns 0.
        const std::string more = captured_stdout([&] { EXPECT_EQ(part_->GetFreeSpace(list), -1); });
        EXPECT_HAS(more, "ERROR:KVNTFSPartition::GetFreeSpace中挂载NTFS分区失败!");
    }
}

TEST_F(NtfsCopy, MountFailureFallsBackToTheStartup)
{
    struct Case {
        const char* name;
        unsigned record;
        const char* message;
    };
    // Each of these system files is needed for the full mount but not for finding $MFT. With one
    // damaged, Init falls back to the start-up and still returns 0, so its result alone doesn't
    // tell a caller which parts of the volume are there.
    const Case cases[] = {
        {"$Bitmap", 6, "Failed to open inode FILE_Bitmap"},
        {"$UpCase", 10, "Failed to open inode FILE_UpCase"},
        {"$Volume", 3, "Failed to open inode FILE_Volume"},
        {"$AttrDef", 4, "Failed to open $AttrDef"},
    };
    const std::string pristine = image_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        image_ = pristine;
        poke(record_at(c.record), "XXXX");
        LogCapture log;
        const std::string out = captured_stdout([&] { ASSERT_EQ(open(16 * kMiB, 16 * kMiB)->Init(), 0); });
        EXPECT_EQ(out, "");
        EXPECT_HAS(log.errors(), c.message);
        EXPECT_HAS(log.debug(), "挂载失败！\n尝试直接启动NTFS分区！");
        EXPECT_HAS(log.debug(), "启动成功！");
        ntfs_volume* vol = part_->GetVolume();
        ASSERT_NE(vol, nullptr);
        // lcnbmp_ni tells the two outcomes apart throughout these tests: set after a full mount,
        // null after a mere start-up.
        EXPECT_EQ(vol->lcnbmp_ni, nullptr) << "started only";
        EXPECT_EQ(vol->vol_ni, nullptr);
        EXPECT_EQ(vol->attrdef, nullptr);
        ASSERT_NE(vol->mft_na, nullptr);

        // No $Bitmap inode: nothing to list, and the list is still emptied.
        KVDataBlockList list;
        list.push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(1, 1, disk_.get())));
        const std::string warn = captured_stdout([&] { EXPECT_EQ(part_->GetFreeSpace(list), 0); });
        // The result is 0 and the list empty, just as for a full volume; the warning on stdout is
        // what tells the two apart.
        EXPECT_EQ(warn, "Warning:KVNTFSPartition::GetFreeSpace 调用 ntfs_attr_open 读取Bitmap失败\n");
        EXPECT_TRUE(list.empty());
    }
}

TEST_F(NtfsCopy, VolumeInformationAndName)
{
    const std::string pristine = image_;
    {
        SCOPED_TRACE("dirty volume");
        // The offset of a resident value is at byte 20 of its attribute, and the volume flags are
        // at byte 10 of the value. The sum is attribute + value offset + 10, where bit 0x01 marks
        // the volume dirty. The value offset is read from the copy with the fix-ups applied.
        poke(attr_at(3, 0x70) + le16(fixed_record(3).data() + (attr_at(3, 0x70) - record_at(3)) + 20) + 10,
             std::string(1, '\x01'));
        LogCapture log;
        const std::string out = captured_stdout([&] { ASSERT_EQ(open(16 * kMiB, 16 * kMiB)->Init(), 0); });
        EXPECT_EQ(out, "Warning:NTFS分区卷被污染.\n\n");
        EXPECT_HAS(log.warnings(), "NTFS分区卷被污染.");
        EXPECT_EQ(static_cast<int>(part_->GetVolume()->flags & VOLUME_IS_DIRTY), static_cast<int>(VOLUME_IS_DIRTY));
        EXPECT_EQ(read_file(part_->GetVolume(), "hello.txt"), "hello world\n") << "used after the warning";
    }
    {
        SCOPED_TRACE("no $VOLUME_NAME");
        image_ = pristine;
        // Changing the type from 0x60 to 0x61 hides the attribute while the list stays in
        // ascending order, as 0x61 is still below 0x70. A volume without a name is no failure: the
        // name is simply empty.
        poke(attr_at(3, 0x60), std::string("\x61", 1));
        ASSERT_EQ(open(16 * kMiB, 16 * kMiB)->Init(), 0);
        EXPECT_NE(part_->GetVolume()->lcnbmp_ni, nullptr) << "fully mounted";
        EXPECT_STREQ(part_->GetVolume()->vol_name, "");
    }
    {
        SCOPED_TRACE("$VOLUME_INFORMATION missing");
        image_ = pristine;
        // The same trick on type 0x70. This attribute is required, so the mount fails and Init
        // ends with the start-up alone.
        poke(attr_at(3, 0x70), std::string("\x71", 1));
        LogCapture log;
        ASSERT_EQ(open(16 * kMiB, 16 * kMiB)->Init(), 0);
        EXPECT_HAS(log.errors(), "$VOLUME_INFORMATION attribute not found in $Volume");
        EXPECT_EQ(part_->GetVolume()->lcnbmp_ni, nullptr) << "started only";
    }
}

TEST_F(NtfsCopy, BackupBootSectorSearch)
{
    const std::string zeros(512, '\0');
    // The first sector stays blank in image_ for the blocks below, apart from the one that saves
    // it and puts it back. They differ in where the backup can be found, or whether there is one
    // at all.
    image_.replace(0, 512, zeros);
    {
        SCOPED_TRACE("partition ends at the volume's end: the backup is its last sector");
        LogCapture log;
        ASSERT_EQ(open(16 * kMiB, 16 * kMiB)->Init(), 0);
        EXPECT_HAS(log.debug(), "Try to read the ntfs boot sector backup !");
        EXPECT_HAS(log.debug(), "Find a ntfs boot sector");
        EXPECT_HAS(log.debug(), "Try to mount using this backup!");
        EXPECT_HAS(log.errors(), "NTFS signature is missing.");
        EXPECT_EQ(read_file(part_->GetVolume(), "data.bin"), data_bin());
        // Sector 0 no longer describes the volume; the free space still follows $Bitmap.
        KVDataBlockList list;
        ASSERT_EQ(part_->GetFreeSpace(list), 0);
        // The volume's 32767 sectors give 4095 clusters. The backup is sector 32767 of the disk,
        // right behind the volume, so this partition holds one sector more than the volume counts.
        EXPECT_EQ(runs_of(list), expected_runs(part_->GetVolume(), 0, 4095));
    }
    {
        SCOPED_TRACE("a damaged first sector keeping the cluster fields: free space from the volume, not from it");
        std::string damaged = image_;
        // Starts from the untouched image, since here the first sector has to look plausible: its
        // cluster size is right and just the signature and the sector count are wrong. A listing
        // that trusted it would stop after 100 / 8 = 12 clusters.
        image_ = file_bytes(image_path("ntfs.img"));
        image_[3] = 'X';                                             // the boot check refuses it
        image_.replace(40, 8, std::string("\x64\0\0\0\0\0\0\0", 8));  // 100 sectors: 12 clusters
        ASSERT_EQ(open(16 * kMiB, 16 * kMiB)->Init(), 0);
        KVDataBlockList list;
        ASSERT_EQ(part_->GetFreeSpace(list), 0);
        EXPECT_EQ(runs_of(list), expected_runs(part_->GetVolume(), 0, 4095));
        image_ = damaged;
    }
    {
        SCOPED_TRACE("an unreadable first sector: free space all the same");
        ASSERT_EQ(open(16 * kMiB, 16 * kMiB)->Init(), 0);
        // The bad range is added after Init, so the mount is not affected; what it tests is
        // whether GetFreeSpace still succeeds when sector 0 can't be read.
        mem_disk_state_of(disk_->GetDiskRecord())->bad.push_back({0, 512, true});
        KVDataBlockList list;
        ASSERT_EQ(part_->GetFreeSpace(list), 0);
        EXPECT_EQ(runs_of(list), expected_runs(part_->GetVolume(), 0, 4095));
    }
    {
        SCOPED_TRACE("partition entry 8 sectors short: the backup lies further on");
        // The entry now ends after sector 32759 and the backup is in sector 32767, so the search
        // has to go 8 sectors past the partition's last one to find it.
        ASSERT_EQ(open(16 * kMiB, 16 * kMiB - 4096)->Init(), 0);
        EXPECT_EQ(read_file(part_->GetVolume(), "hello.txt"), "hello world\n");
    }
    {
        SCOPED_TRACE("no backup either: the search reads off the disk");
        // Removes the backup as well, and it stays removed for the next block. Here the partition
        // ends with the disk, so the search soon runs into a failing read.
        image_.replace(16 * kMiB - 512, 512, zeros);
        LogCapture log;
        const std::string out = captured_stdout([&] { EXPECT_EQ(open(16 * kMiB, 16 * kMiB)->Init(), -1); });
        EXPECT_EQ(out, "ERROR:NTFS分区打开失败!\n");
        EXPECT_HAS(log.debug(), "Reach the end of the disk?");
    }
    {
        SCOPED_TRACE("no backup within 10000 sectors");
        // 12000 more sectors are more than the search covers, so it must give up because of its
        // limit and not at the end of the disk. The missing log line below confirms which of the
        // two happened.
        const uint64_t disk_size = 16 * kMiB + 12000 * 512;
        LogCapture log;
        captured_stdout([&] { EXPECT_EQ(open(disk_size, 16 * kMiB)->Init(), -1); });
        EXPECT_LACKS(log.debug(), "Reach the end of the disk?");
        // Finds the end of the furthest read in the memory disk's log. The search starts at sector
        // 32767 and covers 10000 sectors, so the last one is 42766 and the reads end at sector
        // 42767, which is (32767 + 10000) * 512 bytes.
        uint64_t last = 0;
        for (const auto& r : mem_disk_state_of(disk_->GetDiskRecord())->stats.log)
            last = std::max(last, r.first + r.second);
        // 10000 sectors from the partition's last one, read twice (mount and start-up).
        EXPECT_EQ(last, 16 * kMiB - 512 + 10000 * 512);
    }
}

TEST_F(NtfsCopy, FreeSpaceFollowsTheSectorCountRule)
{
    struct Case {
        const char* name;
        uint64_t disk_size;
        uint64_t part_size;
        uint64_t clusters;
    };
    // The volume has 32767 sectors (4095 clusters); the boot sector claims them.
    const Case cases[] = {
        {"entry larger than the volume", 24 * kMiB, 24 * kMiB, 4095},
        {"entry equal", 16 * kMiB, 16 * kMiB, 4095},
        {"entry smaller than the volume", 16 * kMiB, 12 * kMiB + 4096 + 512, 3073},
    };
    // The smaller count wins and is rounded down. In the third case 12 MiB + 4096 + 512 bytes are
    // 24585 sectors, and 24585 / 8 = 3073 clusters with a sector left over; in the other two the
    // 32767 sectors of the volume are the smaller count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVNTFSPartition* p = open(c.disk_size, c.part_size);
        KVDataBlockList list;
        ASSERT_EQ(p->GetFreeSpace(list), 0);
        const Runs runs = runs_of(list);
        EXPECT_EQ(runs, expected_runs(p->GetVolume(), 0, c.clusters));
        expect_well_formed(runs, 0, cluster_, c.clusters);
    }
    {
        SCOPED_TRACE("a partition not at the disk's start");
        // The volume lies 3 MiB into the disk. Cluster numbers in $Bitmap count from the
        // partition's start, so that offset has to show up in the disk offset of each run.
        KVNTFSPartition* p = open(20 * kMiB, 16 * kMiB, 3 * kMiB);
        KVDataBlockList list;
        ASSERT_EQ(p->GetFreeSpace(list), 0);
        EXPECT_EQ(runs_of(list), expected_runs(p->GetVolume(), 3 * kMiB, 4095));
    }
}

TEST_F(NtfsCopy, FreeStretchAtTheLastCluster)
{
    // Where $Bitmap's data lies, from the library's runlist.
    ASSERT_EQ(open(16 * kMiB, 16 * kMiB)->Init(), 0);
    ntfs_attr* na = part_->GetVolume()->lcnbmp_na;
    ASSERT_EQ(ntfs_attr_map_whole_runlist(na), 0);
    // The first run is enough: 4096 bits take 512 bytes, well within one cluster. Being an offset
    // from the volume's start it also holds for image_, as this copy begins at 0.
    const uint64_t bitmap = static_cast<uint64_t>(na->rl[0].lcn) * cluster_;
    // Sets or clears the bits from first to last, both included. It changes image_, so the edit
    // takes effect at the next open.
    auto set_bits = [&](uint64_t first, uint64_t last, bool used) {
        for (uint64_t i = first; i <= last; ++i) {
            char& byte = image_[bitmap + i / 8];
            byte = static_cast<char>(used ? (byte | (1 << (i % 8))) : (byte & ~(1 << (i % 8))));
        }
    };
    struct Case {
        const char* name;
        bool last_used;
        uint64_t end;  // where the final run ends
    };
    const Case cases[] = {
        {"free up to the last cluster", false, 4095 * 4096},
        {"last cluster in use", true, 4094 * 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order counts: clear 4080 to 4094, mark 4070 to 4079 so that the final run can't
        // begin earlier, then set the last cluster as the case asks. The second case starts from
        // the first one's bits, which these calls overwrite.
        set_bits(4080, 4094, false);
        set_bits(4070, 4079, true);
        set_bits(4094, 4094, c.last_used);
        set_bits(4095, 4095, true);  // past the volume
        KVNTFSPartition* p = open(16 * kMiB, 16 * kMiB);
        KVDataBlockList list;
        ASSERT_EQ(p->GetFreeSpace(list), 0);
        const Runs runs = runs_of(list);
        ASSERT_FALSE(runs.empty());
        // With the last cluster free the run has 15 clusters and no used bit of the volume follows
        // it, so it must be closed by the end of the bitmap walk. With 4094 in use it has 14 and
        // is closed in the usual way.
        EXPECT_EQ(runs.back().first, 4080u * 4096);
        EXPECT_EQ(runs.back().first + runs.back().second, c.end);
        EXPECT_EQ(runs, expected_runs(p->GetVolume(), 0, 4095));
    }
}

// A volume of 4.5 GiB made by mkntfs in a sparse temporary file: free
// clusters beyond 4 GiB keep their 64-bit offsets.
TEST(LargeVolume, FreeClustersBeyondFourGiB)
{
    // The tool may be in either directory. A machine without it skips the test instead of failing
    // it.
    const char* mkntfs = access("/usr/sbin/mkntfs", X_OK) == 0 ? "/usr/sbin/mkntfs" : "/sbin/mkntfs";
    if (access(mkntfs, X_OK) != 0)
        GTEST_SKIP() << "mkntfs is not installed";
    const std::string path = testing::TempDir() + "kv_large_ntfs_" + std::to_string(getpid()) + ".img";
    // Removes the image when the test is left by any route, including an ASSERT that returns
    // early.
    struct Remove {
        std::string path;
        ~Remove() { unlink(path.c_str()); }
    } remove{path};
    const uint64_t size = 4608 * kMiB;
    {
        // Creates an empty file, which truncate then extends to 4.5 GiB without writing data, so
        // it takes up little real space.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    }
    // -F is needed because the target is a plain file and not a block device, and -f skips filling
    // it with zeros, which would use up the full 4.5 GiB. The start sector and the geometry are
    // given because they can't be asked of a file. The path is quoted for the shell.
    const std::string cmd = std::string(mkntfs) + " -q -F -f -c 4096 -s 512 -p 0 -H 255 -S 63 -L BIG '" + path +
                            "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Mark one cluster past 4 GiB in use, so that a free run starts beyond it.
    const uint64_t used = 4 * 1024 * kMiB / 4096 + 100;
    {
        // This first mount serves to find $Bitmap on the disk. It sits in a scope of its own, so
        // its cache is gone before the changed image is opened again.
        std::unique_ptr<KVDisk> disk(open_cached(path));
        ASSERT_NE(disk, nullptr);
        KVNTFSPartition part(make_part(0, size), disk.get());
        ASSERT_EQ(part.Init(), 0);
        // Cluster 1048676 is bit 4 of byte 131084 of the bitmap. That byte is in the bitmap's
        // cluster 32, at offset 12, and cluster 32 has to be translated to its place in the volume
        // before the byte can be written.
        const s64 lcn = ntfs_attr_vcn_to_lcn(part.GetVolume()->lcnbmp_na, static_cast<VCN>(used / 8 / 4096));
        ASSERT_GE(lcn, 0);
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(static_cast<uint64_t>(lcn) * 4096 + used / 8 % 4096));
        // The whole byte is replaced, not merged, so the seven neighbours of the marked cluster
        // are written as free.
        const char bit = static_cast<char>(1 << (used % 8));
        ASSERT_TRUE(f.write(&bit, 1));
    }
    {
        std::unique_ptr<KVDisk> disk(open_cached(path));
        ASSERT_NE(disk, nullptr);
        KVNTFSPartition part(make_part(0, size), disk.get());
        KVDataBlockList list;
        ASSERT_EQ(part.GetFreeSpace(list), 0);
        // The volume leaves out the last sector, which holds the backup boot sector: (9437184 - 1)
        // / 8 = 1179647 clusters.
        const uint64_t clusters = (size / 512 - 1) / 8;
        const Runs runs = runs_of(list);
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs, expected_runs(part.GetVolume(), 0, clusters));
        // The run starts at 1048677 * 4096 = 4295380992, which is above 2^32. Cut to 32 bits it
        // would be 413696, so a lost upper half shows up here.
        EXPECT_EQ(runs.back().first, (used + 1) * 4096);
        expect_well_formed(runs, 0, 4096, clusters);
    }
}

// ---------------------------------------------------------------- boot sector

class BootSector : public testing::Test {
protected:
    // Takes the first sector of the real image as a valid starting point. Each table row then
    // changes a few bytes in a copy, so an error can come from that change alone.
    void SetUp() override
    {
        const std::string img = file_bytes(image_path("ntfs.img"));
        ASSERT_GE(img.size(), 512u);
        sector_.assign(img.begin(), img.begin() + 512);
    }
    std::vector<uint8_t> sector_;
};

// Checks the test that decides whether a sector is an NTFS boot sector at all. It is separate from
// the parse below, which works out sizes and has limits of its own.
TEST_F(BootSector, CheckTable)
{
    struct Case {
        const char* name;
        size_t offset;
        std::vector<uint8_t> bytes;
        int valid;
        const char* error;  // null: no error line
    };
    // Sizes are judged by their product where that matters: 4096 * 32 = 131072 is too large a
    // cluster while 4096 * 16 = 65536 is allowed. Record size 0xE1 (-31) passes here, though the
    // parse refuses the 2 GiB it stands for.
    const Case cases[] = {
        {"fixture", 0, {}, 1, nullptr},
        {"OEM id", 3, {'N', 'T', 'F', 'S', ' ', ' ', ' ', 'X'}, 0, "NTFS signature is missing.\n"},
        {"128 bytes per sector", 11, {0x80, 0x00}, 0, "Unexpected bytes per sector value (128).\n"},
        {"8192 bytes per sector", 11, {0x00, 0x20}, 0, "Unexpected bytes per sector value (8192).\n"},
        {"256 bytes per sector", 11, {0x00, 0x01}, 1, nullptr},
        {"3 sectors per cluster", 13, {3}, 0, "Unexpected sectors per cluster value (3).\n"},
        {"128 KiB clusters", 11, {0x00, 0x10, 32}, 0, "Unexpected cluster size (131072).\n"},
        {"64 KiB clusters", 11, {0x00, 0x10, 16}, 1, nullptr},
        {"reserved sectors", 14, {1, 0}, 0, "Reserved fields aren't zero (1, 0, 0, 0, 0, 0).\n"},
        {"fats", 16, {2}, 0, "Reserved fields aren't zero (0, 0, 0, 0, 0, 2).\n"},
        {"large sectors", 32, {1, 0, 0, 0}, 0, "Reserved fields aren't zero (0, 0, 0, 0, 1, 0).\n"},
        {"mft record 0x80", 64, {0x80}, 0, "Unexpected clusters per mft record (128).\n"},
        {"mft record 0xE0", 64, {0xE0}, 0, "Unexpected clusters per mft record (224).\n"},
        {"mft record 0xF8", 64, {0xF8}, 0, "Unexpected clusters per mft record (248).\n"},
        {"mft record 0xE1", 64, {0xE1}, 1, nullptr},
        {"mft record 2 clusters", 64, {2}, 1, nullptr},
        {"index record 3", 68, {3}, 0, "Unexpected clusters per index record (3).\n"},
        {"end marker", 510, {0x00, 0x00}, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> s = sector_;
        std::copy(c.bytes.begin(), c.bytes.end(), s.begin() + static_cast<std::ptrdiff_t>(c.offset));
        LogCapture log;
        EXPECT_EQ(NTFSBootSectorIsNTFS(s.data()), c.valid);
        if (c.error != nullptr) {
            // The message ends with a newline and the logger adds another, hence the extra one.
            // Comparing the full text also shows that the first problem found ends the check, with
            // no second error line.
            EXPECT_EQ(log.errors(), std::string(c.error) + "\n");
            EXPECT_LACKS(log.debug(), "Bootsector check completed successfully.");
        } else {
            EXPECT_EQ(log.errors(), "");
            EXPECT_HAS(log.debug(), "Bootsector check completed successfully.");
        }
        // A wrong end marker is worth a warning but doesn't refuse the sector, so the row above
        // expects a valid result with no error.
        if (c.offset == 510) {
            EXPECT_HAS(log.debug(), "Warning: Bootsector has invalid end of sector marker.\n");
        }
    }
}

// A device over a memory disk, for the steps that seek or read.
struct MemDevice {
    DiskPtr disk;
    partition_record part{};
    ntfs_io_private io{};
    ntfs_device* dev = nullptr;
    ntfs_volume* vol = nullptr;
    // io keeps pointers to the disk and to part, and the device keeps a pointer to io. A MemDevice
    // must therefore stay where it was built: a copy would still point into the old object.
    explicit MemDevice(uint64_t size = 1 << 20)
    {
        mem_disk_options o;
        o.size = size;
        disk.reset(mem_disk_new(o));
        disk->pwrite = counting_pwrite;
        part.part_offset = 0;
        part.part_size = size;
        io = {disk.get(), &part, 0};
        dev = ntfs_device_alloc("/", 0, &ntfs_device_disk_io_ops, &io);
        vol = ntfs_volume_alloc();
        vol->dev = dev;
    }
    // The volume was just allocated and not mounted, so plain free is enough. The device goes
    // next, and the disk last, when the members are destroyed after this body.
    ~MemDevice()
    {
        free(vol);
        ntfs_device_free(dev);
    }
};

TEST_F(BootSector, ParseTable)
{
    struct Case {
        const char* name;
        size_t offset;
        std::vector<uint8_t> bytes;
        int result;
        const char* error;
        uint32_t cluster;
        uint32_t mft_record;
        uint32_t index_record;
        int mirror;
    };
    // Positive record sizes count clusters and negative ones are powers of two: 0xF6 is -10, so
    // 2^10 = 1024 bytes, while 2 means 2 * 4096 = 8192. The mirror has 4 records, or as many as
    // fit in a cluster if that is more: 65536 / 1024 = 64, 4096 / 256 = 16.
    const Case cases[] = {
        {"fixture: 4 KiB clusters, -10 = 1 KiB records", 0, {}, 0, nullptr, 4096, 1024, 4096, 4},
        {"2-cluster records", 64, {2}, 0, nullptr, 4096, 8192, 4096, 4},
        {"512-byte clusters, -9 records", 13, {1}, 0, nullptr, 512, 1024, 512, 4},
        {"64 KiB clusters: mirror of a cluster", 11, {0x00, 0x10, 16}, 0, nullptr, 65536, 1024, 65536, 64},
        {"-12 index records", 68, {0xF4}, 0, nullptr, 4096, 1024, 4096, 4},
        {"2-cluster index records", 68, {2}, 0, nullptr, 4096, 1024, 8192, 4},
        {"sectors per cluster not a power of 2", 13, {6}, -1, "sectors_per_cluster (6) is not a power of 2.\n", 0, 0, 0,
         0},
        {"no sectors", 40, {0, 0, 0, 0, 0, 0, 0, 0}, -1, "Volume size is set to zero.\n", 0, 0, 0, 0},
        {"last sector past 64 bits", 40, {0, 0, 0, 0, 0, 0, 0, 0x40}, -1,
         "Failed to read last sector (4611686018427387904)", 0, 0, 0, 0},
        {"$MFT past the clusters", 48, {0x00, 0x10, 0, 0, 0, 0, 0, 0}, -1,
         "$MFT LCN (4096) or $MFTMirr LCN (2047) is greater than the number of clusters (4095).\n", 0, 0, 0, 0},
        {"$MFTMirr past the clusters", 56, {0x00, 0x20, 0, 0, 0, 0, 0, 0}, -1,
         "$MFT LCN (4) or $MFTMirr LCN (8192) is greater than the number of clusters (4095).\n", 0, 0, 0, 0},
        {"2 GiB records", 64, {0xE1}, -1, "mft_record_size (2147483648) is out of range.\n", 0, 0, 0, 0},
        {"64-cluster records (256 KiB)", 64, {64}, -1, "mft_record_size (262144) is out of range.\n", 0, 0, 0, 0},
        {"-16: 64 KiB records, the largest", 64, {0xF0}, 0, nullptr, 4096, 65536, 4096, 4},
        {"-8: 256-byte records, the smallest", 64, {0xF8}, 0, nullptr, 4096, 256, 4096, 16},
        {"-7: 128-byte records", 64, {0xF9}, -1, "mft_record_size (128) is out of range.\n", 0, 0, 0, 0},
        {"-8: 256-byte index records", 68, {0xF8}, 0, nullptr, 4096, 1024, 256, 4},
        {"-7: 128-byte index records", 68, {0xF9}, -1,
         "index_record_size (128) is not a power of 2 from 256 to 65536.\n", 0, 0, 0, 0},
        {"-31: 2 GiB index records", 68, {0xE1}, -1,
         "index_record_size (2147483648) is not a power of 2 from 256 to 65536.\n", 0, 0, 0, 0},
        {"32-cluster index records (128 KiB)", 68, {32}, -1,
         "index_record_size (131072) is not a power of 2 from 256 to 65536.\n", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> s = sector_;
        std::copy(c.bytes.begin(), c.bytes.end(), s.begin() + static_cast<std::ptrdiff_t>(c.offset));
        // Each row gets a fresh device and volume, so that fields set by an earlier parse can't
        // pass for results of this one.
        MemDevice m(16 * kMiB);
        LogCapture log;
        errno = 0;
        ASSERT_EQ(NTFSBootSectorParse(m.vol, s.data()), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(log.errors(), std::string(c.error) + "\n");
            continue;
        }
        EXPECT_EQ(log.errors(), "");
        EXPECT_EQ(m.vol->sector_size, le16(s.data() + 11));
        EXPECT_EQ(m.vol->cluster_size, c.cluster);
        EXPECT_EQ(1u << m.vol->cluster_size_bits, c.cluster);
        EXPECT_EQ(m.vol->mft_record_size, c.mft_record);
        EXPECT_EQ(1u << m.vol->mft_record_size_bits, c.mft_record);
        EXPECT_EQ(m.vol->indx_record_size, c.index_record);
        EXPECT_EQ(m.vol->mftmirr_size, c.mirror);
        EXPECT_EQ(m.vol->nr_clusters, static_cast<s64>(le64(s.data() + 40)) / (c.cluster / m.vol->sector_size));
        // The parse has to leave the device at the last sector: (32767 - 1) * 512 = 16776192 for
        // the fixture. It is the position that is checked, not a read, and with 4096-byte sectors
        // it lies beyond the 16 MiB of the memory disk.
        EXPECT_EQ(m.io.position, (le64(s.data() + 40) - 1) * m.vol->sector_size) << "seeks to the last sector";
    }
}

// Null devices and devices without operations are refused before anything is read. The operations
// are put back afterwards because the mount below needs them.
TEST(Startup, RefusesABadDevice)
{
    errno = 0;
    EXPECT_EQ(NTFSVolumeStartup(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    MemDevice m;
    m.dev->d_ops = nullptr;
    errno = 0;
    EXPECT_EQ(NTFSVolumeStartup(m.dev), nullptr);
    EXPECT_EQ(errno, EINVAL);
    m.dev->d_ops = &ntfs_device_disk_io_ops;

    // A blank disk: no boot sector anywhere, the device is left closed.
    LogCapture log;
    errno = 0;
    EXPECT_EQ(NTFSDeviceMount(m.dev), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // After a failed mount the caller still owns the device, and it must be closed so that
    // MemDevice can free it.
    EXPECT_FALSE(NDevOpen(m.dev));
    EXPECT_HAS(log.debug(), "Reach the end of the disk?");
}

// ---------------------------------------------------------------- runlists

// A non-resident attribute record with its mapping pairs at offset 64.
struct AttrRecord {
    std::vector<uint64_t> storage;  // aligned
    AttrRecord(const std::vector<uint8_t>& pairs, s64 lowest, s64 highest, s64 allocated)
    {
        // Rounded up to a multiple of 8: 4 bytes of pairs give 68, so 72. The padding is zero, and
        // a zero byte also ends the pairs. Rows that want no end marker therefore use exactly 8
        // bytes, which leaves no padding.
        const size_t length = (64 + pairs.size() + 7) / 8 * 8;
        storage.assign(length / 8, 0);
        uint8_t* a = bytes();
        put_le32(a, 0x80);
        put_le32(a + 4, static_cast<uint32_t>(length));
        // Byte 8 marks the attribute as non-resident. Offsets 16 and 24 hold its first and last
        // VCN, 32 the offset of the pairs, and 40, 48 and 56 the allocated, data and initialized
        // sizes, which are all set to the same value here.
        a[8] = 1;
        put_le64(a + 16, static_cast<uint64_t>(lowest));
        put_le64(a + 24, static_cast<uint64_t>(highest));
        put_le16(a + 32, 64);
        put_le64(a + 40, static_cast<uint64_t>(allocated));
        put_le64(a + 48, static_cast<uint64_t>(allocated));
        put_le64(a + 56, static_cast<uint64_t>(allocated));
        std::copy(pairs.begin(), pairs.end(), a + 64);
    }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(storage.data()); }
    ATTR_RECORD* attr() { return reinterpret_cast<ATTR_RECORD*>(storage.data()); }
};

using RL = std::vector<runlist_element>;

// The closing element is copied as well, so its VCN and LCN are compared too. A null list gives an
// empty vector, which can't equal an expected runlist, as those have at least that last element.
RL to_vector(const runlist_element* rl)
{
    RL out;
    if (rl == nullptr)
        return out;
    for (;; ++rl) {
        out.push_back(*rl);
        if (rl->length == 0)
            break;
    }
    return out;
}

// Just enough of a volume for decoding runlists: the decoder needs the cluster size to turn the
// allocated size into clusters. Size and bits are set together because they must agree, 12 bits
// being 4096.
struct ClusterVolume {
    ntfs_volume* vol = ntfs_volume_alloc();
    explicit ClusterVolume(unsigned bits = 12)
    {
        vol->cluster_size = 1u << bits;
        vol->cluster_size_bits = static_cast<u8>(bits);
    }
    ~ClusterVolume() { free(vol); }
};

// In a mapping pair the low half of the first byte is the number of length bytes, the high half
// the number of LCN bytes. The LCN is a signed change from the previous run: 11 05 20 is 5
// clusters at 0x20, and a following 11 02 F0 is 2 clusters at 0x20 - 0x10 = 0x10. Without LCN
// bytes the run is sparse.
TEST(Runlist, DecodeTable)
{
    const s64 H = LCN_HOLE, U = LCN_RL_NOT_MAPPED, E = LCN_ENOENT;
    struct Case {
        const char* name;
        std::vector<uint8_t> pairs;
        s64 lowest, highest, allocated_clusters;
        RL expected;  // empty: refused with `error`
        int error;
        const char* message;
    };
    // Enough runs to make the decoder enlarge its array while it works. Each pair adds 2 to the
    // LCN, so run i is at 2 * (i + 1) and no two runs can be joined.
    std::vector<uint8_t> many;  // 300 one-cluster runs two clusters apart
    for (int i = 0; i < 300; ++i)
        many.insert(many.end(), {0x11, 0x01, 0x02});
    many.push_back(0);
    RL many_rl;
    for (int i = 0; i < 300; ++i)
        many_rl.push_back({i, 2 * (i + 1), 1});
    many_rl.push_back({300, E, 0});

    // The VCN range must agree with the runs: highest 4 needs 5 clusters, so a run of 4 is
    // refused. Clusters of the allocation that this extent doesn't describe become unmapped
    // elements, after it ({5,U,5}) or before it ({0,U,5}), to be filled by other extents.
    const Case cases[] = {
        {"one run", {0x11, 0x05, 0x20, 0x00}, 0, 4, 5, {{0, 0x20, 5}, {5, E, 0}}, 0, nullptr},
        {"sparse run", {0x01, 0x03, 0x11, 0x02, 0x10, 0x00}, 0, 4, 5, {{0, H, 3}, {3, 0x10, 2}, {5, E, 0}}, 0, nullptr},
        {"negative LCN change", {0x11, 0x02, 0x20, 0x11, 0x02, 0xF0, 0x00}, 0, 3, 4,
         {{0, 0x20, 2}, {2, 0x10, 2}, {4, E, 0}}, 0, nullptr},
        {"two-byte fields", {0x22, 0x00, 0x01, 0x34, 0x12, 0x00}, 0, 255, 256, {{0, 0x1234, 256}, {256, E, 0}}, 0,
         nullptr},
        {"highest 0: no final check", {0x11, 0x05, 0x20, 0x00}, 0, 0, 9, {{0, 0x20, 5}, {5, E, 0}}, 0, nullptr},
        {"more extents follow", {0x11, 0x05, 0x20, 0x00}, 0, 4, 10, {{0, 0x20, 5}, {5, U, 5}, {10, E, 0}}, 0, nullptr},
        {"later extent", {0x11, 0x05, 0x20, 0x00}, 5, 9, 10, {{0, U, 5}, {5, 0x20, 5}, {10, U, 0}}, 0, nullptr},
        {"array grows", many, 0, 299, 300, many_rl, 0, nullptr},
        {"runs one cluster short", {0x11, 0x04, 0x20, 0x00}, 0, 4, 5, {}, EIO,
         "Corrupt mapping pairs array in non-resident attribute.\n"},
        {"highest past the allocation", {0x11, 0x05, 0x20, 0x00}, 0, 4, 4, {}, EIO,
         "Corrupt attribute. deltaxcn = 0x4, max_cluster = 0x3\n"},
        {"missing length", {0x10, 0x20, 0x00}, 0, 0, 1, {}, EIO, "Missing length entry in mapping pairs array.\n"},
        {"negative length", {0x11, 0xFF, 0x20, 0x00}, 0, 0, 1, {}, EIO, "Invalid length in mapping pairs array.\n"},
        {"LCN below -1", {0x11, 0x01, 0xFE, 0x00}, 0, 0, 1, {}, EIO, "Invalid LCN < -1 in mapping pairs array.\n"},
        {"no end marker", {0x11, 0x01, 0x20, 0x11, 0x01, 0x01, 0x01, 0x01}, 0, 0, 1, {}, EIO, "Corrupt attribute.\n"},
        {"length field past the end", {0x11, 0x01, 0x20, 0x11, 0x01, 0x01, 0x12, 0x01}, 0, 0, 1, {}, EIO,
         "Corrupt attribute.\n"},
        {"LCN field past the end", {0x11, 0x01, 0x20, 0x11, 0x01, 0x01, 0x41, 0x01}, 0, 0, 1, {}, EIO,
         "Corrupt attribute.\n"},
        {"field wider than 64 bits", {0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, 0, 0, 1, {}, EIO, "Corrupt attribute.\n"},
        {"LCN changes adding up past 64 bits",
         {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x11, 0x01, 0x01, 0x00}, 0, 0, 2, {}, EIO,
         "Corrupt attribute.\n"},
        {"run lengths adding up past 64 bits",
         {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x11, 0x01, 0x01, 0x00}, 0, 0, 2, {}, EIO,
         "Corrupt attribute.\n"},
        {"a sparse run between two real ones", {0x11, 0x02, 0x30, 0x01, 0x04, 0x11, 0x02, 0x10, 0x00}, 0, 7, 8,
         {{0, 0x30, 2}, {2, H, 4}, {6, 0x40, 2}, {8, E, 0}}, 0, nullptr},
        {"negative lowest VCN", {0x00}, -1, 0, 1, {}, EINVAL, nullptr},
    };
    ClusterVolume cv;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row gives the allocation in clusters and the record wants bytes; 4096 must match the
        // 12 bits of the volume above.
        AttrRecord rec(c.pairs, c.lowest, c.highest, c.allocated_clusters * 4096);
        LogCapture log;
        errno = 0;
        runlist_element* rl = NTFSMappingPairsDecompress(cv.vol, rec.attr(), nullptr);
        // An empty expected list means a refusal. Then errno has to tell damage (EIO) from a wrong
        // call (EINVAL), and the log is checked if the row names a message. Freeing the null
        // result further down is harmless.
        if (c.expected.empty()) {
            EXPECT_EQ(rl, nullptr);
            EXPECT_EQ(errno, c.error);
            if (c.message != nullptr) {
                EXPECT_HAS(log.errors(), c.message);
            }
        } else {
            EXPECT_EQ(to_vector(rl), c.expected);
        }
        free(rl);
    }

    AttrRecord bad({0x00}, 0, 0, 0);
    // The record is 72 bytes long, so pairs at 200 lie outside it and must be refused without
    // being read.
    put_le16(bad.bytes() + 32, 200);  // mapping pairs past the attribute
    errno = 0;
    EXPECT_EQ(NTFSMappingPairsDecompress(cv.vol, bad.attr(), nullptr), nullptr);
    EXPECT_EQ(errno, EIO);
    AttrRecord resident({0x00}, 0, 0, 0);
    // Clearing the non-resident byte makes it a resident attribute, which has no mapping pairs: a
    // wrong call, hence EINVAL and not EIO.
    resident.bytes()[8] = 0;
    errno = 0;
    EXPECT_EQ(NTFSMappingPairsDecompress(cv.vol, resident.attr(), nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Runlist, ExtentsMergeIntoOneRunlist)
{
    ClusterVolume cv;
    AttrRecord base({0x11, 0x05, 0x20, 0x00}, 0, 4, 10 * 4096);
    AttrRecord next({0x11, 0x05, 0x40, 0x00}, 5, 9, 10 * 4096);
    runlist_element* rl = NTFSMappingPairsDecompress(cv.vol, base.attr(), nullptr);
    ASSERT_NE(rl, nullptr);
    // The list passed in is taken over and may be replaced, so just the returned pointer is used
    // and freed from here on. The unmapped part {5,U,5} left by the first extent is filled by the
    // second. LCNs start from 0 again in each extent: the result is 0x40, not 0x20 + 0x40.
    rl = NTFSMappingPairsDecompress(cv.vol, next.attr(), rl);
    ASSERT_NE(rl, nullptr);
    EXPECT_EQ(to_vector(rl), (RL{{0, 0x20, 5}, {5, 0x40, 5}, {10, LCN_ENOENT, 0}}));
    free(rl);
}

// ---------------------------------------------------------------- synthetic attributes

// An open-attribute record over a memory disk, with a hand-made runlist;
// clusters of 512 bytes, compression blocks of 16 clusters.
class SynthAttr : public testing::Test {
protected:
    // The three constants belong together: 2^9 = 512, and 16 clusters make a block of 8192 = 2^13
    // bytes, the 13 that make() puts in the attribute.
    static constexpr unsigned kBits = 9;
    static constexpr s64 kCluster = 512;
    static constexpr s64 kBlock = 16 * kCluster;

    void SetUp() override
    {
        m_.reset(new MemDevice(1 << 20));
        ntfs_volume* vol = m_->vol;
        vol->cluster_size = kCluster;
        vol->cluster_size_bits = kBits;
        vol->mft_record_size = 1024;
        ni_ = ntfs_inode_allocate(vol);
        ASSERT_NE(ni_, nullptr);
    }
    void TearDown() override
    {
        // Attributes close before the inode they refer to, and the device goes last because the
        // inode's volume belongs to it.
        for (ntfs_attr* na : attrs_)
            ntfs_attr_close(na);
        ntfs_inode_close(ni_);
        m_.reset();
        EXPECT_EQ(g_pwrite_calls, 0);
    }
    // Builds by hand what ntfs_attr_open would have filled in. The runs must finish with an
    // element of length 0, whose VCN gives the allocated size. The attribute is remembered in
    // attrs_ and closed by TearDown, so tests must not close it.
    ntfs_attr* make(const RL& runs, s64 data_size, s64 initialized, bool compressed)
    {
        auto* na = static_cast<ntfs_attr*>(calloc(1, sizeof(ntfs_attr)));
        // Allocated with malloc because ntfs_attr_close releases the runlist together with the
        // attribute.
        na->rl = static_cast<runlist_element*>(malloc(sizeof(runlist_element) * runs.size()));
        std::copy(runs.begin(), runs.end(), na->rl);
        na->ni = ni_;
        na->type = AT_DATA;
        na->name = AT_UNNAMED;
        NAttrSetNonResident(na);
        NAttrSetInitialized(na);
        na->allocated_size = runs.back().vcn * kCluster;
        na->data_size = data_size;
        na->initialized_size = initialized;
        if (compressed) {
            // This flag is on the inode, which the attributes of a test share. It stays set for
            // those made later, until a test changes it.
            ni_->flags = FILE_ATTR_COMPRESSED;
            na->compression_block_size = kBlock;
            na->compression_block_size_bits = 13;
            na->compression_block_clusters = 16;
        }
        attrs_.push_back(na);
        return na;
    }
    void put(s64 lcn, const std::vector<uint8_t>& bytes)
    {
        // Writes straight into the memory disk's bytes, so it doesn't go through pwrite and can't
        // upset the write counter.
        std::copy(bytes.begin(), bytes.end(), mem_disk_state_of(m_->disk.get())->bytes.begin() + lcn * kCluster);
    }
    // Returns what the memory disk holds at a cluster, so a test can compare a read with the
    // disk's own contents without writing any first.
    std::vector<uint8_t> disk_bytes(s64 lcn, size_t n)
    {
        auto& b = mem_disk_state_of(m_->disk.get())->bytes;
        return std::vector<uint8_t>(b.begin() + lcn * kCluster, b.begin() + lcn * kCluster + static_cast<s64>(n));
    }

    std::unique_ptr<MemDevice> m_;
    ntfs_inode* ni_ = nullptr;
    std::vector<ntfs_attr*> attrs_;
};

TEST_F(SynthAttr, SparseRunsAndTheInitializedSize)
{
    const s64 H = LCN_HOLE;
    // vcn 0-3 on LCN 100, 4-7 sparse, 8-9 on LCN 300.
    ntfs_attr* na = make({{0, 100, 4}, {4, H, 4}, {8, 300, 2}, {10, LCN_ENOENT, 0}}, 10 * kCluster - 100,
                         9 * kCluster, false);
    // The file in bytes: 0 to 2047 from LCN 100, zeros up to 4095, 4096 to 4607 from LCN 300, and
    // zeros from the initialized size 4608 to the end at 5020. The last part has clusters on the
    // disk, but what they hold must not be shown.
    std::vector<uint8_t> expected = disk_bytes(100, 4 * kCluster);
    expected.resize(8 * kCluster, 0);
    const std::vector<uint8_t> tail = disk_bytes(300, kCluster);
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.resize(10 * kCluster - 100, 0);  // past the initialized size: zeros

    struct Case {
        const char* name;
        s64 pos, count, result;
    };
    const Case cases[] = {
        {"everything", 0, 10 * kCluster, 10 * kCluster - 100},
        {"into the hole", 2000, 300, 300},
        {"inside the hole", 2100, 100, 100},
        {"hole into a real run", 4000, 300, 300},
        {"across the initialized size", 4500, 400, 400},
        {"past the initialized size", 4700, 50, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with 0xEE so that zeros have to be written by the read: a hole that was merely
        // skipped would leave these bytes behind.
        std::vector<uint8_t> buf(static_cast<size_t>(c.count), 0xEE);
        ASSERT_EQ(NTFSAttrPRead(na, c.pos, c.count, buf.data()), c.result);
        buf.resize(static_cast<size_t>(c.result));
        EXPECT_EQ(buf, std::vector<uint8_t>(expected.begin() + c.pos, expected.begin() + c.pos + c.result));
    }
}

TEST_F(SynthAttr, BadRunsEndTheRead)
{
    // A run of length 0 in the middle, and a run of a bad LCN.
    ntfs_attr* zero = make({{0, 100, 2}, {2, 200, 0}, {2, 300, 2}, {4, LCN_ENOENT, 0}}, 4 * kCluster,
                           4 * kCluster, false);
    std::vector<uint8_t> buf(4 * kCluster);
    // An error after some data gives a short count, and the error itself is reported by a read
    // that starts at the bad place. A run of length 0 counts as the end of the list, so the real
    // run behind it is not used.
    EXPECT_EQ(NTFSAttrPRead(zero, 0, 4 * kCluster, buf.data()), 2 * kCluster) << "what came before";
    errno = 0;
    EXPECT_EQ(NTFSAttrPRead(zero, 2 * kCluster, 100, buf.data()), -1);
    EXPECT_EQ(errno, EIO);

    ntfs_attr* bad = make({{0, LCN_EIO, 2}, {2, LCN_ENOENT, 0}}, 2 * kCluster, 2 * kCluster, false);
    errno = 0;
    EXPECT_EQ(NTFSAttrPRead(bad, 0, 10, buf.data()), -1);
    EXPECT_EQ(errno, EIO);

    // Runs on clusters past the disk's end: the device reads nothing.
    ntfs_attr* off = make({{0, 100, 1}, {1, 1 << 20, 1}, {2, LCN_ENOENT, 0}}, 2 * kCluster, 2 * kCluster, false);
    // LCN 2^20 at 512 bytes is 512 MiB into a disk of 1 MiB. The first cluster is still returned,
    // and the read that begins in the second run fails.
    EXPECT_EQ(NTFSAttrPRead(off, 0, 2 * kCluster, buf.data()), kCluster);
    errno = 0;
    EXPECT_EQ(NTFSAttrPRead(off, kCluster, 10, buf.data()), -1);
    EXPECT_EQ(errno, EIO);

    // Encrypted contents can't be given out as the file's data. The request is refused with
    // EACCES, even though the clusters of this range could be read.
    ni_->flags = FILE_ATTR_ENCRYPTED;
    errno = 0;
    EXPECT_EQ(NTFSAttrPRead(off, 0, 10, buf.data()), -1);
    EXPECT_EQ(errno, EACCES);
}

// LZNT1 helpers: a compressed sub-block from its stored body, and a literal-only one.
std::vector<uint8_t> sub_block(const std::vector<uint8_t>& body, bool compressed = true)
{
    // The low 12 bits are the size of the whole sub-block, header included, minus 3: a body of 9
    // bytes gives 9 + 2 - 3 = 8, so 0xB008. 4096 stored bytes give 0x3FFF, the largest value, so a
    // body must not be longer. The header is stored low byte first.
    const uint16_t header = static_cast<uint16_t>((compressed ? 0xB000 : 0x3000) | (body.size() + 2 - 3));
    std::vector<uint8_t> out;
    out.reserve(body.size() + 2);
    out.push_back(static_cast<uint8_t>(header));
    out.push_back(static_cast<uint8_t>(header >> 8));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> literal_sub_block(const std::vector<uint8_t>& text)
{
    std::vector<uint8_t> body;
    for (size_t i = 0; i < text.size(); ++i) {
        // A flag byte comes before each group of eight tokens, and a 0 bit means a literal. A last
        // group with fewer than eight still gets its flag byte.
        if (i % 8 == 0)
            body.push_back(0x00);
        body.push_back(text[i]);
    }
    return sub_block(body);
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// "abc", a back-reference of 14 bytes 3 back (overlapping), "X", and a
// back-reference written at position 18, where the split is 11/5 bits.
const std::vector<uint8_t> kRefBody = {0x28, 'a', 'b', 'c', 0x0B, 0x20, 'X', 0x02, 0x88};
// The flags 0x28 mark tokens 3 and 5 as references. At position 3 the word 0x200B splits 4/12: 2 +
// 1 = 3 back, 11 + 3 = 14 bytes. That fills up to 17, then comes X. At position 18 the word 0x8802
// splits 5/11: 17 + 1 = 18 back, 2 + 3 = 5 bytes, the "abcab" at the start.
const std::string kRefText = "abcabcabcabcabcabXabcab";

std::vector<uint8_t> padded(std::string text, size_t size = 4096)
{
    // A sub-block stands for 4096 bytes, and what its tokens don't fill must come out as zeros. A
    // text longer than size is cut.
    text.resize(size, '\0');
    return bytes_of(text);
}

TEST(Lznt1, DecompressTable)
{
    std::vector<uint8_t> raw(4096);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<uint8_t>(i * 7 + 3);
    // One byte short of a full sub-block. Data stored uncompressed must be exactly 4096 bytes, so
    // this one is refused.
    std::vector<uint8_t> raw_short(raw.begin(), raw.end() - 1);
    const std::vector<uint8_t> end = {0, 0};
    const std::string lits = "literal-only text, more than eight";
    std::vector<uint8_t> two_blocks = padded(kRefText);
    const std::vector<uint8_t> lit_expanded = padded(lits);
    two_blocks.insert(two_blocks.end(), lit_expanded.begin(), lit_expanded.end());

    struct Case {
        const char* name;
        std::vector<uint8_t> stored;
        uint32_t dest_size;
        int result;
        std::vector<uint8_t> expected;  // the destination's first bytes
    };
    // With one byte written a reference can give at most 4095 more: 0x0FFC is 0xFFC + 3 = 4095
    // bytes from 1 back and just fits, 0x0FFD is one too many. The word 0x1000 asks for 2 back
    // when just one byte exists. Header 0xB040 claims 0x40 + 3 = 67 bytes where 7 are stored.
    const Case cases[] = {
        {"literals only", cat({literal_sub_block(bytes_of(lits)), end}), 4096, 0, padded(lits)},
        {"back-references, overlapping, 11/5 split", cat({sub_block(kRefBody), end}), 4096, 0, padded(kRefText)},
        {"two sub-blocks", cat({sub_block(kRefBody), literal_sub_block(bytes_of(lits)), end}), 8192, 0, two_blocks},
        {"no end marker: the block's end", sub_block(kRefBody), 4096, 0, padded(kRefText)},
        {"stored sub-block 0x3FFF", cat({sub_block(raw, false), end}), 4096, 0, raw},
        {"stored sub-block of 4095 bytes", cat({sub_block(raw_short, false), end}), 4096, -1, {}},
        {"header 0: nothing", {0, 0, 1, 2, 3, 4, 5, 6}, 4096, 0, std::vector<uint8_t>(8, 0xEE)},
        {"back-reference first", cat({sub_block({0x01, 0x00, 0x00}), end}), 4096, -1, {}},
        {"reaches before the sub-block", cat({sub_block({0x02, 'a', 0x00, 0x10}), end}), 4096, -1, {}},
        {"fills the sub-block exactly", cat({sub_block({0x02, 'a', 0xFC, 0x0F}), end}), 4096, 0,
         std::vector<uint8_t>(4096, 'a')},
        {"runs past the sub-block", cat({sub_block({0x02, 'a', 0xFD, 0x0F}), end}), 4096, -1, {}},
        {"literal past the sub-block", cat({sub_block({0x02, 'a', 0xFC, 0x0F, 'b'}), end}), 4096, -1, {}},
        {"stored size past the block", {0x40, 0xB0, 0x00, 'a', 'b', 'c', 'd'}, 4096, -1, {}},
        {"destination smaller than a sub-block", cat({sub_block(kRefBody), end}), 4000, -1, {}},
        {"fewer than 6 bytes left", {0x02, 0xB0, 0x00, 'a', 'b'}, 4096, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with 0xEE and longer than the largest destination used, so an overrun lands
        // inside the vector, and the byte right behind dest_size shows it.
        std::vector<uint8_t> dest(8192 + 64, 0xEE);
        errno = 0;
        ASSERT_EQ(NTFSDecompress(dest.data(), c.dest_size, c.stored.data(), static_cast<uint32_t>(c.stored.size())),
                  c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, EOVERFLOW);
            continue;
        }
        EXPECT_EQ(std::vector<uint8_t>(dest.begin(), dest.begin() + static_cast<std::ptrdiff_t>(c.expected.size())),
                  c.expected);
        EXPECT_EQ(dest[c.dest_size], 0xEE) << "wrote past the destination";
    }
}

TEST_F(SynthAttr, CompressionBlockTestTable)
{
    const s64 H = LCN_HOLE, E = LCN_ENOENT;
    struct Case {
        const char* name;
        RL runs;
        s64 vcn;
        bool compressed;
    };
    // A block counts as compressed when fewer than 16 real clusters back it, however many runs
    // they are split into. So 10 + 6 real clusters are plain data, while 10 followed by a hole, or
    // by the end of the runlist, are compressed.
    const Case cases[] = {
        {"one run holds the block", {{0, 100, 16}, {16, E, 0}}, 0, false},
        {"a hole after 10 clusters", {{0, 100, 10}, {10, H, 6}, {16, E, 0}}, 0, true},
        {"two real runs", {{0, 100, 10}, {10, 200, 6}, {16, E, 0}}, 0, false},
        {"three runs, then a hole", {{0, 100, 10}, {10, 200, 3}, {13, H, 3}, {16, E, 0}}, 0, true},
        {"block starts inside a run", {{0, 100, 20}, {20, H, 12}, {32, E, 0}}, 16, true},
        {"block starts inside a longer run", {{0, 100, 40}, {40, E, 0}}, 16, false},
        {"runlist ends inside the block", {{0, 100, 10}, {10, E, 0}}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ntfs_attr* na = make(c.runs, c.runs.back().vcn * kCluster, c.runs.back().vcn * kCluster, true);
        // The test has to be given the element that contains the VCN, not the first of the list.
        // For VCN 16 in a run of 20 that leaves 4 real clusters before the hole.
        runlist_element* rl = ntfs_attr_find_vcn(na, c.vcn);
        ASSERT_NE(rl, nullptr);
        EXPECT_EQ(NTFSIsCompressionBlockCompressed(na, rl, c.vcn, 16), c.compressed);
    }
}

TEST_F(SynthAttr, CompressedFile)
{
    const s64 H = LCN_HOLE;
    // Block 0: compressed in 10 clusters at LCN 100. Block 1: sparse. Block 2:
    // stored as is at LCN 200. Block 3: compressed over two runs (LCN 300, 400).
    std::vector<uint8_t> raw(4096);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<uint8_t>(i * 13 + 1);
    // The block takes 11 + 4098 + 2 = 4111 bytes, which fits in the 10 clusters (5120 bytes) the
    // runlist gives it. It expands to two sub-blocks, 8192 bytes in all.
    put(100, cat({sub_block(kRefBody), sub_block(raw, false), {0, 0}}));
    std::vector<uint8_t> stored_as_is(kBlock);
    for (size_t i = 0; i < stored_as_is.size(); ++i)
        stored_as_is[i] = static_cast<uint8_t>(i * 5 + 11);
    put(200, stored_as_is);
    std::vector<uint8_t> text(1800);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<uint8_t>('A' + i % 26);
    const std::vector<uint8_t> block3 = cat({literal_sub_block(text), {0, 0}});
    // 1800 literals need 225 flag bytes; with the header and the end marker that is 2029 bytes.
    // The first run takes 1536 and the second 493, so reading the block must join two places on
    // the disk.
    ASSERT_GT(block3.size(), 3u * kCluster) << "must cross into the second run";
    put(300, std::vector<uint8_t>(block3.begin(), block3.begin() + 3 * kCluster));
    put(400, std::vector<uint8_t>(block3.begin() + 3 * kCluster, block3.end()));

    // Each block of 16 clusters has to be made up completely, holes included: 10 + 6, then 16
    // sparse, 16 real, and 3 + 2 + 11. The list ends at VCN 64, four blocks.
    const RL runs = {{0, 100, 10}, {10, H, 6}, {16, H, 16}, {32, 200, 16}, {48, 300, 3}, {51, 400, 2},
                     {53, H, 11}, {64, LCN_ENOENT, 0}};
    // The file ends 1000 bytes before its last block does, at 31768, so the final read has to
    // expand the whole block and hand out a part of it.
    const s64 size = 64 * kCluster - 1000;
    ntfs_attr* na = make(runs, size, size, true);

    // Built from the uncompressed pieces: two sub-blocks for block 0, zeros up to 16384 for the
    // sparse block, the stored block as it is, and then the text with zeros to the end of the
    // file.
    std::vector<uint8_t> expected = padded(std::string(kRefText));
    expected.insert(expected.end(), raw.begin(), raw.end());
    expected.resize(2 * kBlock, 0);
    expected.insert(expected.end(), stored_as_is.begin(), stored_as_is.end());
    expected.insert(expected.end(), text.begin(), text.end());
    expected.resize(static_cast<size_t>(size), 0);

    struct Case {
        const char* name;
        s64 pos, count, result;
    };
    // Positions count bytes of the expanded file, so most rows are chosen around the block limits
    // at 8192, 16384 and 24576, where the way of reading changes within one request.
    const Case cases[] = {
        {"whole file", 0, size + 500, size},
        {"inside block 0", 10, 20, 20},
        {"block 0 into the sparse block", kBlock - 100, 300, 300},
        {"sparse into the stored block", 2 * kBlock - 50, 100, 100},
        {"stored block into block 3", 3 * kBlock - 10, 1000, 1000},
        {"block 3 across its runs", 3 * kBlock + 1500, 200, 200},
        {"last bytes", size - 10, 10, 10},
        {"past the end", size, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf(static_cast<size_t>(c.count), 0xEE);
        ASSERT_EQ(NTFSAttrPRead(na, c.pos, c.count, buf.data()), c.result);
        buf.resize(static_cast<size_t>(c.result));
        EXPECT_EQ(buf, std::vector<uint8_t>(expected.begin() + c.pos, expected.begin() + c.pos + c.result));
        // The raw reads change the attribute only while they run.
        EXPECT_EQ(na->data_size, size);
        EXPECT_EQ(na->initialized_size, size);
        EXPECT_TRUE(NAttrCompressed(na));
    }

    {
        SCOPED_TRACE("initialized size inside block 2");
        // Just the first 100 bytes of block 2 count as written. The other 300 must be zeros
        // although the disk holds data there. The old size is put back for the blocks below.
        na->initialized_size = 2 * kBlock + 100;
        std::vector<uint8_t> buf(400, 0xEE);
        ASSERT_EQ(NTFSAttrPRead(na, 2 * kBlock, 400, buf.data()), 400);
        std::vector<uint8_t> want(stored_as_is.begin(), stored_as_is.begin() + 100);
        want.resize(400, 0);
        EXPECT_EQ(buf, want);
        na->initialized_size = size;
    }
    {
        SCOPED_TRACE("a damaged compression block");
        put(300, {0x01, 0xB0, 0x01, 0x00, 0x00, 0x00});  // a back-reference as the first token
        std::vector<uint8_t> buf(2 * kBlock, 0xEE);
        // A read that starts in the damaged block returns -1 with EOVERFLOW, the decompressor's
        // own error, where a block with missing runs gives EIO. The next read starts a block
        // earlier and stops at the damage with what it has.
        errno = 0;
        EXPECT_EQ(NTFSAttrPRead(na, 3 * kBlock, 100, buf.data()), -1);
        EXPECT_EQ(errno, EOVERFLOW);
        ASSERT_EQ(NTFSAttrPRead(na, 2 * kBlock, 2 * kBlock, buf.data()), kBlock) << "the blocks before it";
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + kBlock), stored_as_is);
        // The sizes and the compressed state must be put back on the failing path too, or the next
        // read of this attribute would take the compressed bytes for the file's data.
        EXPECT_EQ(na->data_size, size);
        EXPECT_EQ(na->initialized_size, size);
        EXPECT_TRUE(NAttrCompressed(na));
    }
    {
        SCOPED_TRACE("a block whose runs are missing");
        // The sizes promise two blocks but the runlist covers one. The first can be read because
        // LCN 100 still holds the data of block 0; the second has no run at all, not even a sparse
        // one.
        ntfs_attr* cut = make({{0, 100, 10}, {10, H, 6}, {16, LCN_ENOENT, 0}}, 2 * kBlock, 2 * kBlock, true);
        std::vector<uint8_t> buf(2 * kBlock, 0xEE);
        EXPECT_EQ(NTFSAttrPRead(cut, 0, 2 * kBlock, buf.data()), kBlock);
        errno = 0;
        EXPECT_EQ(NTFSAttrPRead(cut, kBlock, 10, buf.data()), -1);
        EXPECT_EQ(errno, EIO);
    }
    errno = 0;
    std::vector<uint8_t> buf(10);
    // Whether the attribute counts as compressed depends on the inode's flags as well, not just on
    // its block size. The function checks this itself, so calling it for a plain attribute is an
    // error and not an ordinary read.
    ni_->flags = FILE_ATTR_NORMAL;
    EXPECT_EQ(NTFSCompressedAttrPRead(na, 0, 10, buf.data()), -1) << "not counted as compressed";
    EXPECT_EQ(errno, EINVAL);
}

// ---------------------------------------------------------------- time

TEST(NtfsTime, ToUnix)
{
    struct Case {
        uint64_t ntfs;
        int32_t unix_time;
    };
    // NTFS counts steps of 100 ns from 1601, Unix seconds from 1970, which is 11644473600 seconds
    // later. The result keeps the low 32 bits: the value 1 gives -11644473599, and adding 3 * 2^32
    // = 12884901888 makes that 1240428289. The division drops fractions toward zero on both sides
    // of 1970.
    const Case cases[] = {
        {116444736000000000ull, 0},
        {0, 0},  // no time recorded: unknown, not 2009-04-22 (the low 32 bits of -11644473600)
        {1, 1240428289},  // a recorded time before 1970 still wraps
        {116444736000000000ull + 10000000ull * 1700000000ull, 1700000000},
        {116444736000000000ull + 9999999ull, 0},         // truncated
        {116444736000000000ull - 9999999ull, 0},         // toward zero
        {116444736000000000ull - 10000000ull, -1},
        {116444736000000000ull + 10000000ull * 0x80000000ull, INT32_MIN},  // past 2038: wraps
        {0xFFFFFFFFFFFFFFFFull, 1240428288},  // -1 as signed: still before 1970
        {0x8000000000000000ull, -1973774053},  // the most negative: no overflow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ntfs);
        EXPECT_EQ(NtfsTimeToUnix(c.ntfs), c.unix_time);
    }
}

}  // namespace
