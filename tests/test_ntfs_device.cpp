// The libntfs-3g device over a disk record: its operations on a memory disk,
// and read-only mounts of the NTFS fixture volumes (run it under ASAN too).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "disk_cache.h"
#include "endian.h"
#include "fixture_layout.h"
#include "mem_disk.h"
#include "ntfs.h"
#include "ntfs_device.h"

// Every fsync of this program, counted on its way to the system's: on a block
// device it is a cache flush sent to the disk being recovered.
static int g_fsync_calls = 0;
// C linkage and the system's own name make the dynamic linker pick this definition for the whole
// process, so calls made inside shared libraries are counted as well as those of the program.
extern "C" int fsync(int fd)
{
    ++g_fsync_calls;
    // RTLD_NEXT finds the next definition in search order; calling fsync by name here would
    // recurse without end. The static keeps the lookup to the first call.
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

namespace {

// Every disk in these tests gets this pwrite: nothing may reach a source.
int g_pwrite_calls = 0;
// Counts first and then fails. A caller that swallows the error still leaves the count above zero,
// which is what the tests look at.
int counting_pwrite(disk_record*, const void*, uint32_t, uint64_t)
{
    ++g_pwrite_calls;
    return -1;
}

// Record-layer log lines written while it lives.
class LogCapture {
public:
    // The members are initialised in declaration order, so file_ exists by the time it is passed
    // to log_set_stream. The stream that was active before is kept in old_.
    LogCapture() : file_(tmpfile()), old_(log_set_stream(file_)) {}
    // The old stream goes back before the file is closed, or the next log line would be written to
    // a closed FILE.
    ~LogCapture()
    {
        log_set_stream(old_);
        fclose(file_);
    }
    // Returns everything logged since construction, not just what is new. The flush and rewind
    // turn the stream from writing to reading, and reading on to the end leaves it ready for
    // further log lines.
    std::string text()
    {
        fflush(file_);
        rewind(file_);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            s.append(buf, n);
        return s;
    }

private:
    FILE* file_;
    FILE* old_;
};

// ---------------------------------------------------------------- device operations

constexpr uint64_t kPartOffset = 64 * 1024;
// The partition covers bytes 65536 to 327679 of a 1 MiB disk, with readable disk on both sides. A
// read that forgets the offset or runs over the end therefore still succeeds, and shows only in
// the compared bytes or in the read log.
constexpr uint64_t kPartSize = 256 * 1024;

// Gives each test a new disk, partition and device. The device is left unopened, and the tests
// call its operations directly through d_ops.
class DeviceOps : public testing::Test {
protected:
    void SetUp() override
    {
        mem_disk_options o;
        o.size = 1 << 20;
        disk_.reset(mem_disk_new(o));
        disk_->pwrite = counting_pwrite;
        // The counter is global and the tests share one process, so it has to start from zero here
        // for the check in TearDown to mean anything.
        g_pwrite_calls = 0;
        part_.part_offset = kPartOffset;
        part_.part_size = kPartSize;
        // io_ points at the disk and at part_, and the device points at io_, so all three must
        // outlive dev_. The last value is the starting position.
        io_ = {disk_.get(), &part_, 0};
        dev_ = ntfs_device_alloc("/", 0, &ntfs_device_disk_io_ops, &io_);
        ASSERT_NE(dev_, nullptr);
    }
    // Runs even when the assertion in SetUp failed, hence the null check.
    void TearDown() override
    {
        if (dev_ == nullptr)
            return;
        // ntfs_device_free refuses an open device, so one that a test left open is closed first.
        if (NDevOpen(dev_))
            dev_->d_ops->close(dev_);
        EXPECT_EQ(ntfs_device_free(dev_), 0);
        EXPECT_EQ(g_pwrite_calls, 0);
    }
    mem_disk_state* mem() { return mem_disk_state_of(disk_.get()); }
    // Turns a position in the partition into one on the disk: 100 becomes 65636. The last argument
    // repeats the disk size given in SetUp.
    std::vector<uint8_t> expected(uint64_t part_pos, uint32_t count)
    {
        return mem_disk_expected(kPartOffset + part_pos, count, 1 << 20);
    }

    DiskPtr disk_;
    partition_record part_{};
    ntfs_io_private io_{};
    ntfs_device* dev_ = nullptr;
};

TEST_F(DeviceOps, OpenAndCloseKeepTheStateBits)
{
    struct Case {
        int flags;
        bool read_only;
    };
    // O_WRONLY is expected to set the read-only bit just as O_RDONLY does; O_RDWR is the case that
    // leaves it clear.
    for (const Case& c : {Case{O_RDONLY, true}, Case{O_WRONLY, true}, Case{O_RDWR, false}}) {
        SCOPED_TRACE(c.flags);
        // A separate device for each set of flags; the fixture's own dev_ stays closed throughout.
        ntfs_device* dev = ntfs_device_alloc("/", 0, &ntfs_device_disk_io_ops, &io_);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->d_ops->open(dev, c.flags), 0);
        EXPECT_TRUE(NDevOpen(dev));
        EXPECT_EQ(static_cast<bool>(NDevReadOnly(dev)), c.read_only);
        // Cleared so that an error left by an earlier call cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(dev->d_ops->open(dev, c.flags), -1);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(dev->d_ops->close(dev), 0);
        EXPECT_FALSE(NDevOpen(dev));
        errno = 0;
        EXPECT_EQ(dev->d_ops->close(dev), -1);
        EXPECT_EQ(errno, EBADF);
        // Closing must leave the private pointer in place, because the caller owns that record.
        EXPECT_EQ(dev->d_private, &io_);
        EXPECT_EQ(ntfs_device_free(dev), 0);  // refuses while open
    }
}

// The steps build on one another: each starts at the position the previous one left, so reordering
// or inserting one changes the expected values after it.
TEST_F(DeviceOps, SeekCountsFromThePartitionStartAndEnd)
{
    struct Step {
        s64 offset;
        int whence;
        s64 result;
        // Checked apart from the result, because a refused seek returns -1 while the stored
        // position has to stay as it was.
        uint64_t position;
    };
    // With end at 262144, the step of -end - 4097 starts from 266240 and would land on -1, one
    // byte before the start. INT64_MAX counted from the end would overflow s64. Both must be
    // refused.
    const s64 end = static_cast<s64>(kPartSize);
    const Step steps[] = {
        {100, SEEK_SET, 100, 100},
        {50, SEEK_CUR, 150, 150},
        {-512, SEEK_END, end - 512, kPartSize - 512},
        {7, 99, end - 512, kPartSize - 512},  // unknown whence: position kept
        {4096, SEEK_END, end + 4096, kPartSize + 4096},
        {-1, SEEK_SET, -1, kPartSize + 4096},  // before the start: refused
        {-end - 4097, SEEK_CUR, -1, kPartSize + 4096},
        {INT64_MAX, SEEK_END, -1, kPartSize + 4096},
        {0, SEEK_SET, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.offset << " whence " << s.whence);
        errno = 0;
        EXPECT_EQ(dev_->d_ops->seek(dev_, s.offset, s.whence), s.result);
        if (s.result == -1) {
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(io_.position, s.position);
    }
}

// A sequential read that cannot be met in full gives 0, not a part count. Starting 256 bytes
// before the end and asking for 512 yields 0, although 256 bytes are there.
TEST_F(DeviceOps, SequentialReadsAllOrNothing)
{
    struct Case {
        const char* name;
        uint64_t position;
        uint32_t count;
        s64 result;  // count or 0; on 0 the position stays
        bool short_disk;
        bool failing_disk;
    };
    const Case cases[] = {
        {"first bytes", 0, 4096, 4096, false, false},
        {"last sector", kPartSize - 512, 512, 512, false, false},
        {"unaligned", 1000, 3000, 3000, false, false},
        {"across the end", kPartSize - 256, 512, 0, false, false},
        {"at the end", kPartSize, 1, 0, false, false},
        {"past the end", kPartSize + 8192, 512, 0, false, false},
        {"disk returns half", 8192, 4096, 0, true, false},
        {"disk fails", 8192, 4096, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one disk, so faults and logged reads of the previous case have to go
        // first.
        mem()->bad.clear();
        mem()->stats.log.clear();
        // The bad range starts 2048 bytes into the 4096-byte read, so just the first half can be
        // delivered. The read must then count as failed and not move the position.
        if (c.short_disk)
            mem()->bad.push_back({kPartOffset + 8192 + 2048, kPartOffset + 8192 + 4096, false});
        if (c.failing_disk)
            mem()->bad.push_back({kPartOffset + 8192, kPartOffset + 8192 + 512, true});
        // Set directly instead of through seek, so this test does not depend on seek.
        io_.position = c.position;
        std::vector<uint8_t> buf(c.count, 0xEE);
        EXPECT_EQ(dev_->d_ops->read(dev_, buf.data(), c.count), c.result);
        // Holds for both outcomes: a result of 0 means the position is unchanged.
        EXPECT_EQ(io_.position, c.position + static_cast<uint64_t>(c.result));
        if (c.result > 0) {
            EXPECT_EQ(buf, expected(c.position, c.count));
        }
        // A log entry is an offset and a length, so the sum is where that disk read ended. It is
        // checked for failed cases too, since a refused read must not have touched what follows
        // the partition.
        for (const auto& r : mem()->stats.log)
            EXPECT_LE(r.first + r.second, kPartOffset + kPartSize) << "read beyond the partition";
    }
}

// Unlike the sequential read, a positioned one is cut short at the partition end: 512 bytes asked
// for 100 bytes before it give 100. A disk failure gives -1 with EIO instead of 0.
TEST_F(DeviceOps, PositionedReadsCountFromThePartitionStart)
{
    struct Case {
        const char* name;
        s64 offset;
        s64 count;
        s64 result;
        int error;  // errno when the result is negative
        bool failing_disk;
    };
    const s64 size = static_cast<s64>(kPartSize);
    const Case cases[] = {
        {"partition start, not disk start", 0, 16, 16, 0, false},
        {"middle", 12345, 777, 777, 0, false},
        {"cut at the end", size - 100, 512, 100, 0, false},
        {"at the end", size, 512, 0, 0, false},
        {"far past the end", size * 4, 512, 0, 0, false},
        {"disk fails", 8192, 512, -1, EIO, true},
        {"negative offset", -1, 512, -1, EINVAL, false},
        {"negative count", 0, -1, -1, EINVAL, false},
    };
    // A nonzero starting value, so that both a reset and an advance of the sequential position
    // would show.
    io_.position = 4242;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mem()->bad.clear();
        mem()->stats.log.clear();
        if (c.failing_disk)
            mem()->bad.push_back({kPartOffset + 8192, kPartOffset + 8192 + 512, true});
        // A negative or zero count still gets one byte, because converting -1 to a vector size
        // would ask for a huge allocation.
        std::vector<uint8_t> buf(c.count > 0 ? c.count : 1, 0xEE);
        errno = 0;
        EXPECT_EQ(dev_->d_ops->pread(dev_, buf.data(), c.count, c.offset), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.error);
        }
        if (c.result > 0) {
            // Drops the tail that was not read, so that the comparison covers just the returned
            // bytes.
            buf.resize(c.result);
            EXPECT_EQ(buf, expected(c.offset, static_cast<uint32_t>(c.result)));
        }
        EXPECT_EQ(io_.position, 4242u);
        for (const auto& r : mem()->stats.log)
            EXPECT_LE(r.first + r.second, kPartOffset + kPartSize) << "read beyond the partition";
    }
}

TEST_F(DeviceOps, WritesAreRefusedBeforeTheDisk)
{
    // Opened for writing on purpose: the refusal has to come from the write operations themselves,
    // not from the device being marked read-only.
    ASSERT_EQ(dev_->d_ops->open(dev_, O_RDWR), 0);
    const uint8_t data[512] = {1, 2, 3};
    errno = 0;
    EXPECT_EQ(dev_->d_ops->write(dev_, data, sizeof data), -1);
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_EQ(dev_->d_ops->pwrite(dev_, data, sizeof data, 0), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(io_.position, 0u);
    // The disk's own pwrite would fail as well, so the error alone does not show where the write
    // stopped; the zero count does.
    EXPECT_EQ(g_pwrite_calls, 0);
    std::vector<uint8_t> buf(512);
    ASSERT_EQ(dev_->d_ops->pread(dev_, buf.data(), 512, 0), 512);
    EXPECT_EQ(buf, expected(0, 512));
}

// A value that is neither success nor the usual -1, so it can reach the caller only if the disk's
// result is passed on unchanged.
int sync_result_7(disk_record*) { return 7; }

TEST_F(DeviceOps, StatAndIoctlFailAndSyncIsTheDisks)
{
    LogCapture log;
    struct stat st;
    errno = 0;
    EXPECT_EQ(dev_->d_ops->stat(dev_, &st), -1);
    EXPECT_EQ(errno, ENOTSUP);
    // Preset so that the check after the call can show that the refused ioctl left its argument
    // alone.
    int arg = 512;
    errno = 0;
    EXPECT_EQ(dev_->d_ops->ioctl(dev_, 0x40081271 /* BLKBSZSET */, &arg), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(arg, 512);
    const std::string text = log.text();
    EXPECT_NE(text.find("ntfs_device_disk_io_stat"), std::string::npos) << text;
    EXPECT_NE(text.find("ntfs_device_disk_io_ioctl"), std::string::npos) << text;

    disk_->sync = sync_result_7;
    EXPECT_EQ(dev_->d_ops->sync(dev_), 7);
}

// ---------------------------------------------------------------- fixture volumes

struct NtfsRow {
    std::string image;
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string label;
};

// Leaves out untouched when there is no such row. The order must be a number, since std::stoi
// throws on other text.
bool find_row(const std::string& image, const std::string& order, NtfsRow* out)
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

// The fixture's disk as the program reads it: the file back end behind an 8 KiB read-ahead cache.
DiskPtr open_cached(const std::string& image)
{
    const std::string path = std::string(KV_IMAGE_DIR) + "/" + image;
    disk_record* d = file_test_availability_win32(path.c_str(), 0, nullptr, DISK_MODE_READAHEAD_8K);
    if (d == nullptr)
        return nullptr;
    disk_record* c = disk_cache_wrap(d, DISK_MODE_READAHEAD_8K);
    // Hooked on the outer record, so a write is caught before it enters the cache or reaches the
    // file behind it.
    c->pwrite = counting_pwrite;
    return DiskPtr(c);
}

// Must match the bytes stored in the images. The line is 54 bytes long, so 741 copies make 40014
// bytes and the cut to 40000 ends in the middle of a line.
std::string data_bin()
{
    std::string line = "kv fixture data 0123456789 abcdefghijklmnopqrstuvwxyz\n", s;
    while (s.size() < 40000)
        s += line;
    return s.substr(0, 40000);
}

// The unnamed $DATA of an open inode, through the library.
bool read_data(ntfs_inode* ni, std::string* out)
{
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (na == nullptr)
        return false;
    // The buffer takes its full size before the read, because the library writes straight into it.
    // A short or failed read then differs from that size and gives false.
    out->assign(static_cast<size_t>(na->data_size), '\0');
    const s64 got = ntfs_attr_pread(na, 0, na->data_size, &(*out)[0]);
    ntfs_attr_close(na);
    return got == static_cast<s64>(out->size());
}

bool read_file(ntfs_volume* vol, const char* path, std::string* out)
{
    ntfs_inode* ni = ntfs_pathname_to_inode(vol, nullptr, path);
    if (ni == nullptr)
        return false;
    const bool ok = read_data(ni, out);
    ntfs_inode_close(ni);
    return ok;
}

// First cluster of a file's unnamed $DATA, -1 when it has none.
s64 first_lcn(ntfs_volume* vol, const char* path)
{
    ntfs_inode* ni = ntfs_pathname_to_inode(vol, nullptr, path);
    if (ni == nullptr)
        return -1;
    s64 lcn = -1;
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    // A small file keeps its data inside the MFT record and has no clusters, so a resident
    // attribute leaves -1. The run list has to be mapped before rl can be used.
    if (na != nullptr && NAttrNonResident(na) && ntfs_attr_map_whole_runlist(na) == 0 && na->rl != nullptr)
        lcn = na->rl[0].lcn;
    if (na != nullptr)
        ntfs_attr_close(na);
    ntfs_inode_close(ni);
    return lcn;
}

// The bitmap has one bit per cluster, lowest bit first: cluster 10 is bit 2 of byte 1. A negative
// cluster, or one beyond the bytes supplied, counts as not in use, and the range test must come
// before the indexing.
bool cluster_in_use(const std::string& bitmap, s64 lcn)
{
    return lcn >= 0 && static_cast<size_t>(lcn / 8) < bitmap.size() &&
           (static_cast<uint8_t>(bitmap[lcn / 8]) >> (lcn % 8)) & 1;
}

struct Fixture {
    const char* image;
    const char* order;  // as layout.tsv has it
};

// Found by googletest through the namespace of Fixture; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.image << " partition " << f.order; }

class FixtureVolume : public testing::TestWithParam<Fixture> {};

TEST_P(FixtureVolume, MountsReadOnlyAtThePartitionOffset)
{
    NtfsRow row;
    ASSERT_TRUE(find_row(GetParam().image, GetParam().order, &row)) << "missing from layout.tsv";
    DiskPtr disk = open_cached(row.image);
    ASSERT_NE(disk, nullptr);
    // Both counters start from zero before the mount, so the checks at the end cover mounting,
    // reading and unmounting together.
    g_pwrite_calls = 0;
    g_fsync_calls = 0;
    partition_record part{};
    part.part_offset = row.offset;
    part.part_size = row.size;

    dir_access_record dir;
    ASSERT_EQ(ntfs_dir_partition_open(disk.get(), &part, &dir, 3), 0);
    EXPECT_STREQ(dir.current_directory, "/");
    // The root directory of an NTFS volume is MFT record 5.
    EXPECT_EQ(dir.current_inode, 5u);
    EXPECT_EQ(dir.verbose, 3);
    EXPECT_EQ(dir.param, 0u);
    EXPECT_EQ(dir.capabilities, 0u);
    EXPECT_EQ(dir.close, &ntfs_dir_partition_close);
    EXPECT_EQ(dir.local_dir, nullptr);
    ASSERT_NE(dir.private_dir, nullptr);
    ntfs_dir_private* priv = dir.private_dir;
    // iconv_open reports failure as (iconv_t)-1, not as null.
    EXPECT_NE(priv->cd, reinterpret_cast<iconv_t>(-1));
    ASSERT_NE(priv->io, nullptr);
    // The open directory keeps pointers to the caller's disk and partition, so both have to live
    // until it is closed.
    EXPECT_EQ(priv->io->disk, disk.get());
    EXPECT_EQ(priv->io->partition, &part);
    ntfs_volume* vol = priv->vol;
    ASSERT_NE(vol, nullptr);
    EXPECT_TRUE(NVolReadOnly(vol));
    EXPECT_TRUE(NDevReadOnly(vol->dev));

    ntfs_boot_sector bs;
    // The test reads the boot sector by itself, so the geometry the library reports is compared
    // with an independent source.
    ASSERT_EQ(disk_pread(disk.get(), bs.raw, 512, row.offset), 512);
    const uint32_t spc = bs.raw[NTFS_BS_SECTORS_PER_CLUSTER];
    EXPECT_EQ(vol->cluster_size, ntfs_sector_size(&bs) * spc);
    EXPECT_EQ(static_cast<uint64_t>(vol->nr_clusters), le64(bs.raw + NTFS_BS_SECTORS_NR) / spc);
    ASSERT_NE(vol->vol_name, nullptr);
    EXPECT_EQ(std::string(vol->vol_name), row.label);

    // The used-space removal reads the cluster bitmap this way.
    ntfs_attr* bitmap_na = ntfs_attr_open(vol->lcnbmp_ni, AT_DATA, AT_UNNAMED, 0);
    ASSERT_NE(bitmap_na, nullptr);
    // 512 bytes describe the first 4096 clusters. A file whose first cluster lies beyond that
    // would be reported as unused by the check further down.
    std::string bitmap(512, '\0');
    EXPECT_EQ(ntfs_attr_pread(bitmap_na, 0, 512, &bitmap[0]), 512);
    ntfs_attr_close(bitmap_na);
    EXPECT_TRUE(cluster_in_use(bitmap, 0));  // the boot sector's cluster

    struct File {
        const char* path;
        std::string content;
    };
    for (const File& f : {File{"/hello.txt", "hello world\n"},
                          File{"/A long file name.txt", "a file with a long name\n"},
                          File{"/data.bin", data_bin()}}) {
        SCOPED_TRACE(f.path);
        std::string got;
        EXPECT_TRUE(read_file(vol, f.path, &got));
        EXPECT_EQ(got, f.content);
    }
    // data.bin lives in clusters: the bitmap and its run list must agree.
    const s64 lcn = first_lcn(vol, "/data.bin");
    // Cluster 0 holds the boot sector, so a file cannot start there; the -1 for having no clusters
    // fails here too.
    EXPECT_GT(lcn, 0);
    EXPECT_TRUE(cluster_in_use(bitmap, lcn)) << "cluster " << lcn;

    ntfs_dir_partition_close(&dir);
    EXPECT_EQ(dir.private_dir, nullptr);
    ntfs_dir_partition_close(&dir);  // a second close does nothing
    EXPECT_EQ(g_pwrite_calls, 0);
    // The unmount syncs its device, which ends at the read-only file record.
    EXPECT_EQ(g_fsync_calls, 0);
    // Called directly as well, to show that the zero count comes from the disk record and not
    // merely from an unmount that skipped its sync.
    EXPECT_EQ(disk_sync(disk.get()), 0);
    EXPECT_EQ(g_fsync_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Images, FixtureVolume,
                         testing::Values(Fixture{"mbr.img", "2"}, Fixture{"gpt.img", "4"},
                                         Fixture{"ntfs.img", "0"}),
                         [](const testing::TestParamInfo<Fixture>& i) {
                             // Test names may not contain a dot, so mbr.img becomes mbr. They must
                             // also be unique: a second partition of the same image would need its
                             // order in the name.
                             const std::string s = i.param.image;
                             return s.substr(0, s.find('.'));
                         });

TEST(NtfsOpen, WhatIsNotAReadableNtfsVolumeFailsAndLeavesTheRecord)
{
    struct Case {
        const char* name;
        const char* image;
        const char* order;
        uint64_t size;  // 0: the partition's own
    };
    const Case cases[] = {
        {"FAT16 partition", "mbr.img", "1", 0},
        {"empty partition", "mbr.img", "7", 0},
        {"NTFS ending before its MFT", "ntfs.img", "0", 16 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NtfsRow row;
        ASSERT_TRUE(find_row(c.image, c.order, &row));
        DiskPtr disk = open_cached(row.image);
        ASSERT_NE(disk, nullptr);
        g_pwrite_calls = 0;
        partition_record part{};
        part.part_offset = row.offset;
        // Shortening the partition to 16 KiB puts the MFT outside it while the boot sector stays
        // valid, so the open gets past the first check and fails later.
        part.part_size = c.size != 0 ? c.size : row.size;
        dir_access_record dir;
        // A nonzero pattern, so that a failed open which merely clears the record is noticed as
        // well.
        memset(&dir, 0xA5, sizeof dir);
        dir_access_record before;
        // Copied with memcpy because an assignment need not carry over padding bytes, which the
        // memcmp below also compares.
        memcpy(&before, &dir, sizeof dir);
        EXPECT_EQ(ntfs_dir_partition_open(disk.get(), &part, &dir, 0), -1);
        EXPECT_EQ(memcmp(&dir, &before, sizeof dir), 0);
        EXPECT_EQ(g_pwrite_calls, 0);
    }
}

// ---------------------------------------------------------------- damaged volumes

// ntfs.img in a memory disk, to be damaged.
class DamagedVolume : public testing::Test {
protected:
    void SetUp() override
    {
        std::ifstream in(std::string(KV_IMAGE_DIR) + "/ntfs.img", std::ios::binary);
        bytes_.resize(16u << 20);
        // A read that ends early sets the stream's fail state, so an image smaller than 16 MiB
        // stops the test here.
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(bytes_.data()), bytes_.size()));
        memcpy(bs_.raw, bytes_.data(), 512);
        cluster_ = ntfs_sector_size(&bs_) * bs_.raw[NTFS_BS_SECTORS_PER_CLUSTER];
        record_size_ = ntfs_mft_record_size(&bs_);
        ASSERT_GT(cluster_, 0u);
        ASSERT_GT(record_size_, 0u);
    }

    // Byte offset in the image of a field of MFT record `n`, read from `lcn_field`'s copy.
    uint64_t record_offset(uint32_t lcn_field, uint32_t n) const
    {
        // Counts on from the table's first cluster without following its run list, so it holds for
        // records in the first run. With 4096-byte clusters, 1024-byte records and a table at
        // cluster 4, record 3 is at 16384 + 3072 = 19456.
        return le64(bs_.raw + lcn_field) * cluster_ + uint64_t{n} * record_size_;
    }

    // Offset in the image of the value of resident attribute `type` of MFT record `n`.
    uint64_t resident_value(uint32_t n, uint32_t type)
    {
        const uint64_t rec = record_offset(NTFS_BS_MFT_LCN, n);
        // Works on a copy, so the record in bytes_ keeps its update sequence and still mounts.
        std::vector<uint8_t> r(bytes_.begin() + rec, bytes_.begin() + rec + record_size_);
        // Undo the update sequence so the walk sees the real sector ends.
        const uint16_t usa = le16(&r[4]), usa_count = le16(&r[6]);
        // Entry 0 of the array is the check value and the others hold the displaced bytes: entry 1
        // goes back to bytes 510 and 511, entry 2 to 1022 and 1023.
        for (uint16_t i = 1; i < usa_count && i * 512u <= r.size(); ++i)
            memcpy(&r[i * 512 - 2], &r[usa + 2 * i], 2);
        // The first attribute's offset is at byte 20 of the record, and a type of 0xFFFFFFFF ends
        // the list. Requiring 24 bytes keeps the header fields read below inside the record.
        for (uint32_t pos = le16(&r[20]); pos + 24 <= r.size() && le32(&r[pos]) != 0xFFFFFFFF;
             pos += le32(&r[pos + 4])) {
            // A zero length would keep the walk on the same attribute for ever.
            if (le32(&r[pos + 4]) == 0)
                break;
            // Byte 8 is zero for a resident attribute, and the field at byte 20 gives where its
            // value starts, counted from the attribute. The sum is a position in the image, not in
            // the record.
            if (le32(&r[pos]) == type && r[pos + 8] == 0)
                return rec + pos + le16(&r[pos + 20]);
        }
        // Zero can stand for not found because the image begins with its boot sector, not with an
        // attribute value.
        return 0;
    }

    // Copies bytes_ into a new disk, so damage must be done before the call, and bytes_ remains as
    // the reference to compare with afterwards. A further call replaces the disk, so an earlier
    // directory must be closed first.
    int open(dir_access_record* dir, std::string* log_text)
    {
        mem_disk_options o;
        o.size = bytes_.size();
        disk_.reset(mem_disk_new(o));
        mem_disk_state_of(disk_.get())->bytes = bytes_;
        disk_->pwrite = counting_pwrite;
        g_pwrite_calls = 0;
        part_.part_offset = 0;
        part_.part_size = bytes_.size();
        // Lives just for this call, so the returned text holds what the open logged and nothing
        // from the later close.
        LogCapture log;
        const int r = ntfs_dir_partition_open(disk_.get(), &part_, dir, 0);
        *log_text = log.text();
        return r;
    }

    std::vector<uint8_t> bytes_;
    ntfs_boot_sector bs_{};
    uint32_t cluster_ = 0;
    uint32_t record_size_ = 0;
    DiskPtr disk_;
    partition_record part_{};
};

TEST_F(DamagedVolume, DirtyVolumeOpensWithItsWarning)
{
    // $Volume (record 3), $VOLUME_INFORMATION (0x70): flags at byte 10 of the
    // value. $MFTMirr holds record 3 too, and a mismatch would fail the mount.
    const uint64_t value = resident_value(3, 0x70);
    ASSERT_NE(value, 0u);
    // The last two bytes of each 512-byte block are replaced when the update sequence is undone,
    // so a flag set at remainder 510 or 511 would be lost.
    ASSERT_LT((value + 10) % 512, 510u) << "the flags sit under the update sequence";
    // The same distance from the record's start locates the flags in the mirror's copy, which has
    // its own place on the disk.
    const uint64_t in_record = value - record_offset(NTFS_BS_MFT_LCN, 3);
    bytes_[value + 10] |= 0x01;
    bytes_[record_offset(NTFS_BS_MFTMIRR_LCN, 3) + in_record + 10] |= 0x01;

    dir_access_record dir;
    std::string log;
    ASSERT_EQ(open(&dir, &log), 0);
    EXPECT_NE(log.find("NTFS Volume is dirty.\n"), std::string::npos) << log;
    // This message belongs to the fallback start-up; its absence shows that the full mount
    // accepted the dirty volume.
    EXPECT_EQ(log.find("NTFS filesystem need to be repaired.\n"), std::string::npos) << log;
    EXPECT_TRUE(dir.private_dir->vol->flags & VOLUME_IS_DIRTY);
    ntfs_dir_partition_close(&dir);
    EXPECT_EQ(g_pwrite_calls, 0);
    // The disk must still equal the damaged image, dirty flag included: neither opening nor
    // closing may clear it.
    EXPECT_EQ(mem_disk_state_of(disk_.get())->bytes, bytes_);
}

TEST_F(DamagedVolume, MirrorMismatchFallsBackToTheBasicStartUp)
{
    // The full mount compares $MFTMirr with $MFT; the basic start-up does not read it.
    const uint64_t mirror = record_offset(NTFS_BS_MFTMIRR_LCN, 0);
    // Flipping bits guarantees a different value whatever was there. The change is made in the
    // mirror alone, so $MFT itself stays readable for the fallback.
    bytes_[mirror + 0x10] ^= 0xFF;  // sequence number of the mirror's copy of $MFT

    dir_access_record dir;
    std::string log;
    ASSERT_EQ(open(&dir, &log), 0);
    // The return value is 0 on both paths, so the log line is what proves that the fallback was
    // taken.
    EXPECT_NE(log.find("NTFS filesystem need to be repaired.\n"), std::string::npos) << log;
    ntfs_volume* vol = dir.private_dir->vol;
    ASSERT_NE(vol, nullptr);
    EXPECT_TRUE(NVolReadOnly(vol));
    EXPECT_EQ(vol->cluster_size, cluster_);
    // The close has to release a volume from the basic start-up too, which went through fewer
    // steps than a full mount.
    ntfs_dir_partition_close(&dir);
    EXPECT_EQ(g_pwrite_calls, 0);
    EXPECT_EQ(mem_disk_state_of(disk_.get())->bytes, bytes_);
}

}  // namespace
