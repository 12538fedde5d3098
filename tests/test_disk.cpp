// Disk records: sector-aligned reads, the device back end over image files,
// model texts and the size fix.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "disk.h"
#include "mem_disk.h"
#include "platform/device.h"

namespace fs = std::filesystem;

namespace {



// A sparse image file with a recognisable first and last sector.
fs::path make_image(const fs::path& dir, const char* name, uint64_t size)
{
    // Creating a directory that already exists is not an error here, so one test can make several
    // images in the same folder.
    fs::create_directories(dir);
    fs::path p = dir / name;
    // O_TRUNC empties an older file of that name, so the bytes ftruncate adds below all read as
    // zeros.
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    // Below 1024 bytes the first and last sectors would overlap, and below 512 the offset size -
    // 512 would wrap. Such an image stays all zeros; size 0 gives an empty file.
    if (size >= 1024) {
        std::vector<uint8_t> s(512);
        // Byte i of the sector holds i modulo 256, so the values run 0 to 255 twice: byte 5 is 5,
        // byte 255 is 255 and byte 256 is 0 again.
        for (int i = 0; i < 512; ++i)
            s[i] = static_cast<uint8_t>(i);
        EXPECT_EQ(pwrite(fd, s.data(), 512, 0), 512);
        EXPECT_EQ(pwrite(fd, s.data(), 512, static_cast<off_t>(size - 512)), 512);
    }
    close(fd);
    return p;
}

// Gives each test its own folder, named after the process id and the test, so runs side by side do
// not touch each other's images.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("kv_disk_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // A device table inherited from the caller's environment would otherwise decide which
        // devices the tests see.
        unsetenv("KV_DEVICE_TABLE");
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace

// Each request is checked for its result, its bytes and the path it took. Example: offset size -
// 100 is rounded down to size - 512, the device gives 512 bytes, and the 412 before the offset are
// taken off, leaving 100. For size + 700 the device gives nothing and 188 would be taken off, so
// the result has to be held at 0.
TEST(AlignedRead, OffsetsCountsAndEnds)
{
    struct Case {
        uint32_t sector;
        uint64_t offset;
        uint32_t count;
        int result;
        bool direct;  // went to the device without the bounce buffer
    };
    const uint64_t size = 64 * 1024;
    const Case cases[] = {
        {512, 5, 10, 10, false},
        {512, 512, 1024, 1024, true},
        {512, 511, 2, 2, false},             // straddles a sector boundary
        {512, 0, 512, 512, true},
        {512, size - 100, 300, 100, false},  // runs past the end: what came, rest zero
        {512, size - 512, 1024, 512, true},
        {512, size, 512, 0, true},           // at the end
        {512, size + 700, 10, 0, false},     // past the end, odd offset: never negative
        {4096, 4095, 2, 2, false},
        {4096, 8192, 4096, 4096, true},
        {4096, 100, 4096, 4096, false},
        {4096, size - 10, 4096, 10, false},  // the r bytes before the offset do not count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sector) + "/" + std::to_string(c.offset) + "/" + std::to_string(c.count));
        mem_disk_options opt;
        opt.size = size;
        opt.sector_size = c.sector;
        // A new disk per case is needed because the bounce buffer, once made, stays with the
        // record and would make a later direct read look bounced.
        DiskPtr d(mem_disk_new(opt));
        mem_disk_state* st = mem_disk_state_of(d.get());
        // The 0xee fill exposes bytes that the read neither filled nor cleared.
        std::vector<uint8_t> buf(c.count, 0xee);
        int got = disk_pread(d.get(), buf.data(), c.count, c.offset);
        EXPECT_EQ(got, c.result);
        // The whole buffer is compared, not just the bytes counted in the result: when 100 of 300
        // arrive, the other 200 must be zero.
        EXPECT_EQ(buf, mem_disk_expected(c.offset, c.count, size));
        EXPECT_EQ(st->stats.unaligned_reads, 0u);
        // The bounce buffer is made on first need, so a null pointer after the read shows that the
        // data went straight to the caller.
        EXPECT_EQ(d->rbuffer == nullptr, c.direct);
        if (!c.direct) {
            // Even a 10-byte request gets the smallest buffer, 64 KiB; the largest bounced case
            // here covers two 4096-byte sectors and still fits.
            EXPECT_EQ(d->rbuffer_size, 65536u);
        }
    }
}

TEST(AlignedRead, DirectFlagNeedsAnAlignedBuffer)
{
    mem_disk_options opt;
    opt.access_mode = DISK_MODE_DIRECT;
    DiskPtr d(mem_disk_new(opt));
    // The array is larger than the 1024 bytes read so that the same request also fits one byte
    // further on.
    alignas(512) static uint8_t aligned[2048];
    EXPECT_EQ(disk_pread(d.get(), aligned, 1024, 512), 1024);
    // The aligned read must come first, as this check could not hold once a bounce buffer exists.
    EXPECT_EQ(d->rbuffer, nullptr);
    // The same request into a misaligned buffer goes through the bounce buffer.
    EXPECT_EQ(disk_pread(d.get(), aligned + 1, 1024, 512), 1024);
    EXPECT_NE(d->rbuffer, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(aligned + 1, aligned + 1025), mem_disk_expected(512, 1024, opt.size));
}

TEST(AlignedRead, BounceBufferGrowsByDoubling)
{
    mem_disk_options opt;
    opt.size = 1 << 20;
    DiskPtr d(mem_disk_new(opt));
    std::vector<uint8_t> buf(200000);
    // Offset 7 plus 200000 bytes ends at 200007, which rounds up to 200192 with 512-byte sectors.
    // Doubling from 65536 passes 131072, still too small, and stops at 262144.
    EXPECT_EQ(disk_pread(d.get(), buf.data(), 200000, 7), 200000);
    EXPECT_EQ(d->rbuffer_size, 262144u);
    EXPECT_EQ(buf, mem_disk_expected(7, 200000, opt.size));
    EXPECT_EQ(disk_pread(d.get(), buf.data(), 100, 3), 100);
    EXPECT_EQ(d->rbuffer_size, 262144u);  // reused, never shrinks
}

TEST(AlignedRead, HugeUnalignedRequestIsReadInPieces)
{
    mem_disk_options opt;
    opt.size = 40u << 20;
    DiskPtr d(mem_disk_new(opt));
    // The odd count and offset 1000 rule out a direct read, and more than 36 MiB cannot fit in one
    // fill of a buffer held to 16 MiB.
    const uint32_t count = (36u << 20) + 77;
    std::vector<uint8_t> buf(count);
    EXPECT_EQ(disk_pread(d.get(), buf.data(), count, 1000), static_cast<int>(count));
    EXPECT_LE(d->rbuffer_size, 16u << 20);
    EXPECT_EQ(buf, mem_disk_expected(1000, count, opt.size));
    EXPECT_EQ(mem_disk_state_of(d.get())->stats.unaligned_reads, 0u);

    // Past the end the pieces stop at the first short one.
    EXPECT_EQ(disk_pread(d.get(), buf.data(), count, opt.size - 5000), 5000);
    // The buffer still holds the first read's data, so this also proves that everything after the
    // 5000 bytes is cleared.
    EXPECT_EQ(buf, mem_disk_expected(opt.size - 5000, count, opt.size));
}

TEST(AlignedRead, FailedReadsStayNegativeAndBadSectorsShort)
{
    mem_disk_options opt;
    DiskPtr d(mem_disk_new(opt));
    mem_disk_state* st = mem_disk_state_of(d.get());
    // The last member picks the outcome: with true a read touching the range fails, with false it
    // ends short at the start of the range.
    st->bad.push_back({4096, 4608, true});
    st->bad.push_back({8192, 8704, false});
    std::vector<uint8_t> buf(1024, 0xee);
    // Reads once into the bounce buffer, then fails: the caller never sees
    // the bytes of the earlier request.
    EXPECT_EQ(disk_pread(d.get(), buf.data(), 100, 3000), 100);
    EXPECT_LT(disk_pread(d.get(), buf.data(), 100, 4100), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), std::vector<uint8_t>(100, 0));
    // A short device read: the bytes before the bad sector, seen from the offset.
    EXPECT_EQ(disk_pread(d.get(), buf.data(), 1000, 7700), 492);
    // The read starts at sector 7680 and gets 512 bytes up to 8192; less the 20 before offset
    // 7700, that leaves 492.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 492), mem_disk_expected(7700, 492, opt.size));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 492, buf.begin() + 1000), std::vector<uint8_t>(508, 0));
    // The offset lies inside the short-reading sector, so no byte comes back and the result is 0,
    // not the negative value of a failed read.
    EXPECT_EQ(disk_pread(d.get(), buf.data(), 10, 8200), 0);
}

TEST(AlignedRead, ReadFast)
{
    mem_disk_options opt;
    opt.size = 8192;
    DiskPtr d(mem_disk_new(opt));
    uint8_t buf[600];
    // A complete read returns the caller's own buffer. At 8000 only 192 of the 600 bytes exist,
    // and a short read counts as failure and gives null.
    EXPECT_EQ(disk_read_fast(d.get(), buf, 600, 10), buf);
    EXPECT_EQ(disk_read_fast(d.get(), buf, 600, 8000), nullptr);
}

TEST(Model, VendorAndProductTexts)
{
    struct Case {
        const char* vendor;
        const char* product;
        const char* model;  // null: no model
    };
    // Trailing blanks are cut from both texts and one space joins them. A blank vendor adds no
    // space, while a vendor without a product keeps the space after it.
    const Case cases[] = {
        {"ATA     ", "Samsung SSD 860  ", "ATA Samsung SSD 860"},
        {"        ", "WDC WD10EZEX", "WDC WD10EZEX"},
        {"", "Virtual disk", "Virtual disk"},
        {"Kingston", "", "Kingston "},
        {"   ", "   ", nullptr},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        char* m = disk_make_model(c.vendor, c.product);
        if (c.model == nullptr)
            EXPECT_EQ(m, nullptr) << c.vendor << "|" << c.product;
        else
            EXPECT_STREQ(m, c.model);
        // The caller owns the returned text; free accepts the null of the cases without a model.
        free(m);
    }
}

TEST(SizeFix, CylindersFromSizeAndSizeFromCylinders)
{
    disk_record d{};
    d.sector_size = 512;
    d.geom = {0, 255, 63};
    // The extra 1000 bytes are less than a cylinder (255 * 63 * 512 = 8225280 bytes), so the
    // division drops them from the count while disk_size must keep them.
    d.real_size = 100ull * 255 * 63 * 512 + 1000;
    disk_fix_size_from_chs(&d);
    EXPECT_EQ(d.geom.cylinder, 100u);
    EXPECT_EQ(d.disk_size, d.real_size);

    disk_record small{};
    small.sector_size = 512;
    small.geom = {0, 255, 63};
    small.real_size = 1 << 20;  // less than a cylinder
    disk_fix_size_from_chs(&small);
    // The division gives 0 here, and the count is raised to 1 so that the geometry never describes
    // an empty disk.
    EXPECT_EQ(small.geom.cylinder, 1u);

    disk_record nosize{};
    nosize.sector_size = 512;
    // With real_size left at 0 the calculation runs the other way: 10 * 16 * 63 * 512 = 5160960
    // bytes.
    nosize.geom = {10, 16, 63};
    disk_fix_size_from_chs(&nosize);
    EXPECT_EQ(nosize.real_size, 10ull * 16 * 63 * 512);
    EXPECT_EQ(nosize.disk_size, nosize.real_size);
}

TEST_F(TempDir, OpensAnImageReadOnly)
{
    const uint64_t size = 100ull << 20;
    fs::path img = make_image(dir_, "disk.img", size);
    DiskPtr d(file_test_availability_win32(img.c_str(), 0, nullptr, DISK_MODE_READAHEAD_32K));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->disk_size, size);
    EXPECT_EQ(d->real_size, size);
    EXPECT_EQ(d->sector_size, 512u);
    EXPECT_EQ(d->geom.head, 255u);
    EXPECT_EQ(d->geom.sector, 63u);
    // 104857600 bytes hold 12 whole cylinders of 8225280 bytes; the rest is dropped. In the
    // description MB counts millions of bytes and MiB counts 1048576.
    EXPECT_EQ(d->geom.cylinder, static_cast<uint32_t>(size / 255 / 63 / 512));
    EXPECT_EQ(d->model, nullptr);
    EXPECT_STREQ(d->device, img.c_str());
    EXPECT_EQ(std::string(disk_description(d.get())),
              "Disk " + img.string() + " - 104 MB / 100 MiB - CHS 12 255 63 (RO)");
    EXPECT_EQ(std::string(disk_description_short(d.get())), "Disk " + img.string() + " - 104 MB / 100 MiB (RO)");

    uint8_t buf[1024];
    EXPECT_EQ(disk_pread(d.get(), buf, 10, 5), 10);
    EXPECT_EQ(buf[0], 5);
    EXPECT_EQ(buf[9], 14);
    // Across the end: what came, and zeros after it.
    memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(disk_pread(d.get(), buf, 1024, size - 256), 256);
    // Offset size - 256 is the middle of the last sector, where the pattern starts again at 0.
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[255], 255);
    EXPECT_EQ(buf[256], 0);
    EXPECT_EQ(buf[1023], 0);
    EXPECT_EQ(disk_pread(d.get(), buf, 512, size), 0);

    // No write path: refused, and the record never counts as written.
    EXPECT_EQ(disk_pwrite(d.get(), buf, 512, 0), -1);
    EXPECT_EQ(d->write_used, 0u);
    EXPECT_EQ(disk_sync(d.get()), 0);
}

TEST_F(TempDir, RefusesWhatItCannotReadOnly)
{
    fs::path img = make_image(dir_, "disk.img", 1 << 20);
    fs::path empty = make_image(dir_, "empty.img", 0);
    // The image itself is fine, so the null comes from asking for write access.
    EXPECT_EQ(file_test_availability_win32(img.c_str(), 0, nullptr, DISK_MODE_RDWR), nullptr);
    EXPECT_EQ(file_test_availability_win32((dir_ / "missing.img").c_str(), 0, nullptr, 0), nullptr);
    EXPECT_EQ(file_test_availability_win32(empty.c_str(), 0, nullptr, 0), nullptr);
}

TEST_F(TempDir, DriveLetterSizes)
{
    fs::path vol = make_image(dir_, "vol.img", 3 << 20);
    fs::path ini = dir_ / "table.ini";
    FILE* f = fopen(ini.c_str(), "w");
    // The keys 0 and 1 stand for the letters A and B. The second path is never created, which
    // gives a volume that is listed but cannot be opened.
    fprintf(f, "[volumes]\n0 = %s\n1 = %s\n", vol.c_str(), (dir_ / "gone.img").c_str());
    fclose(f);
    setenv("KV_DEVICE_TABLE", ini.c_str(), 1);
    // The table is taken in by a scan, so the variable has to be set before it.
    plat::scan_devices();
    EXPECT_EQ(drive_letter_get_size_win32('A'), 3u << 20);
    EXPECT_EQ(drive_letter_get_size_win32('b'), 0u);  // listed but does not open
    EXPECT_EQ(drive_letter_get_size_win32('C'), 0u);  // nothing there
    unsetenv("KV_DEVICE_TABLE");
    // Scanning again without the variable drops the entries, so later tests do not meet images
    // that TearDown has deleted.
    plat::scan_devices();
}
