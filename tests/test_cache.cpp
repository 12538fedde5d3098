// The read cache in front of a disk record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "disk_cache.h"
#include "mem_disk.h"

namespace {

int g_hint = -1;
void record_hint(disk_record*, int sequential)
{
    g_hint = sequential;
}

// A cached memory disk; `st` watches what reaches the device below the cache.
struct Cached {
    explicit Cached(mem_disk_options opt = {}, uint32_t mode = DISK_MODE_READAHEAD_32K)
        : size(opt.size)
    {
        disk_record* raw = mem_disk_new(opt);
        st = mem_disk_state_of(raw);
        disk.reset(disk_cache_wrap(raw, mode));
    }
    disk_cache_record* cache() const { return static_cast<disk_cache_record*>(disk->data); }
    std::vector<uint8_t> read(uint64_t offset, uint32_t count, int* result)
    {
        std::vector<uint8_t> buf(count, 0xee);
        *result = disk_pread(disk.get(), buf.data(), count, offset);
        return buf;
    }
    uint64_t size;
    mem_disk_state* st;
    DiskPtr disk;
};

}  // namespace

TEST(Cache, WrapCopiesTheRecord)
{
    mem_disk_options opt;
    opt.model = "Model X";
    opt.sector_size = 4096;
    disk_record* raw = mem_disk_new(opt);
    DiskPtr d(disk_cache_wrap(raw, DISK_MODE_READAHEAD_8K));
    EXPECT_EQ(d->device, raw->device);  // shared, freed once by the owner
    EXPECT_STREQ(d->model, "Model X");
    EXPECT_EQ(d->sector_size, 4096u);
    EXPECT_EQ(d->disk_size, opt.size);
    EXPECT_EQ(static_cast<disk_cache_record*>(d->data)->read_ahead, 8192u);
    EXPECT_STREQ(disk_description(d.get()), raw->description_text);
    // Access hints reach the device below; a device without them ignores them.
    disk_access_hint(d.get(), 1);
    raw->access_hint = record_hint;
    disk_access_hint(d.get(), 1);
    EXPECT_EQ(g_hint, 1);
    disk_access_hint(d.get(), 0);
    EXPECT_EQ(g_hint, 0);

    struct Mode {
        uint32_t mode;
        uint32_t read_ahead;
    };
    for (Mode m : {Mode{0, 0}, Mode{DISK_MODE_READAHEAD_32K, 32768},
                   Mode{DISK_MODE_READAHEAD_8K | DISK_MODE_READAHEAD_32K, 8192}}) {
        DiskPtr w(disk_cache_wrap(mem_disk_new(opt), m.mode));
        EXPECT_EQ(static_cast<disk_cache_record*>(w->data)->read_ahead, m.read_ahead);
    }
}

TEST(Cache, ReadAheadHitsAndStraddles)
{
    Cached c;
    int r;
    EXPECT_EQ(c.read(0, 512, &r), mem_disk_expected(0, 512, c.size));
    EXPECT_EQ(r, 512);
    EXPECT_EQ(c.cache()->last, 1u);
    EXPECT_EQ(c.cache()->slots[1].size, 32768u);
    EXPECT_EQ(c.st->stats.raw_reads, 1u);

    // A hit reads nothing from the device.
    EXPECT_EQ(c.read(1024, 512, &r), mem_disk_expected(1024, 512, c.size));
    EXPECT_EQ(r, 512);
    EXPECT_EQ(c.st->stats.raw_reads, 1u);

    // Past the slot's end: the rest comes from a new miss.
    EXPECT_EQ(c.read(32768 - 100, 300, &r), mem_disk_expected(32768 - 100, 300, c.size));
    EXPECT_EQ(r, 300);
    EXPECT_EQ(c.st->stats.raw_reads, 2u);
    EXPECT_EQ(c.st->stats.log.back().first, 32768u);
}

TEST(Cache, NoReadAheadPastTheEnd)
{
    Cached c;
    int r;
    c.read(c.size - 32768, 512, &r);
    EXPECT_EQ(r, 512);
    EXPECT_EQ(c.st->stats.log.back().second, 512u);
    c.read(c.size - 40960, 512, &r);
    EXPECT_EQ(c.st->stats.log.back().second, 32768u);
}

TEST(Cache, ReadFastPointsIntoTheSlot)
{
    Cached c;
    int r;
    c.read(0, 512, &r);
    uint8_t buf[512];
    const void* p = disk_read_fast(c.disk.get(), buf, 512, 32768 - 512);  // ends at the slot's end
    EXPECT_EQ(p, c.cache()->slots[1].buffer + 32768 - 512);
    EXPECT_EQ(c.st->stats.raw_reads, 1u);
    // Not cached: read into the caller's buffer.
    p = disk_read_fast(c.disk.get(), buf, 512, 65536);
    EXPECT_EQ(p, buf);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 512), mem_disk_expected(65536, 512, c.size));
    // Past the end: null.
    EXPECT_EQ(disk_read_fast(c.disk.get(), buf, 512, c.size - 100), nullptr);
}

TEST(Cache, SixteenSlotsInARing)
{
    mem_disk_options opt;
    opt.size = 4 << 20;
    Cached c(opt);
    int r;
    for (int i = 0; i < 16; ++i)
        c.read(uint64_t(i) * 65536, 512, &r);
    EXPECT_EQ(c.cache()->last, 0u);
    uint8_t* slot1 = c.cache()->slots[1].buffer;
    EXPECT_EQ(c.st->stats.raw_reads, 16u);
    c.read(0, 512, &r);  // still cached in slot 1
    EXPECT_EQ(c.st->stats.raw_reads, 16u);
    c.read(16 * 65536, 512, &r);  // the 17th distinct miss reuses slot 1
    EXPECT_EQ(c.cache()->last, 1u);
    EXPECT_EQ(c.cache()->slots[1].buffer, slot1);
    EXPECT_EQ(c.cache()->slots[1].offset, 16u * 65536);
    c.read(0, 512, &r);  // gone from the cache
    EXPECT_EQ(c.st->stats.raw_reads, 18u);
}

TEST(Cache, WriteIsRefusedAndEmptiesOverlappingSlots)
{
    Cached c;
    int r;
    c.read(0, 512, &r);
    uint8_t buf[512] = {};
    EXPECT_EQ(disk_pwrite(c.disk.get(), buf, 512, 4096), -1);  // the source has no write path
    EXPECT_EQ(c.cache()->slots[1].size, 0u);
    c.read(0, 512, &r);
    EXPECT_EQ(c.st->stats.raw_reads, 2u);
    EXPECT_EQ(r, 512);
}

TEST(Cache, BadSectorIsolatedOnFirstFailure)
{
    Cached c;
    c.st->bad.push_back({4096 + 1024, 4096 + 1536, false});  // short reads from here
    int r;
    std::vector<uint8_t> got = c.read(4096, 4096, &r);
    EXPECT_EQ(r, 1024);  // the good bytes before the bad sector
    std::vector<uint8_t> want = mem_disk_expected(4096, 1024, c.size);
    want.resize(4096, 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(c.cache()->failures, 1u);

    // Right after, a second failing read returns the short result unsplit.
    c.st->bad.push_back({20480, 20992, false});
    uint64_t before = c.st->stats.raw_reads;
    got = c.read(20480 - 1024, 4096, &r);
    EXPECT_EQ(r, 1024);
    EXPECT_EQ(c.st->stats.raw_reads, before + 1);
    EXPECT_EQ(c.cache()->failures, 2u);
    // No read-ahead while failures is not 0; the next complete read clears it.
    c.read(204800, 512, &r);
    EXPECT_EQ(c.st->stats.log.back().second, 512u);
    EXPECT_EQ(c.cache()->failures, 0u);
}

TEST(Cache, ShortSlotNeverLeaksOtherBytes)
{
    // A slot buffer first holds one range, then is refilled by a short read
    // of another: the unread part must be zero, not the old range's bytes.
    mem_disk_options opt;
    opt.size = 4 << 20;
    Cached c(opt, 0);
    int r;
    for (int i = 0; i < 16; ++i)
        c.read(uint64_t(i) * 65536, 32768, &r);
    c.st->bad.push_back({2 << 20 | 4096, (2 << 20) + 32768, true});  // reads touching it fail
    c.cache()->failures = 1;  // no splitting: the slot keeps the failed read
    std::vector<uint8_t> got = c.read(2 << 20, 8192, &r);
    EXPECT_LT(r, 0);
    EXPECT_EQ(got, std::vector<uint8_t>(8192, 0));
    // A later hit on that slot reports the same failure and the same zeros.
    got = c.read((2 << 20) + 100, 200, &r);
    EXPECT_LT(r, 0);
    EXPECT_EQ(got, std::vector<uint8_t>(200, 0));
}

TEST(Cache, ShortSlotEndsAStraddlingRead)
{
    // A slot short at its own end: a read past it returns the slot's good
    // bytes only, not those plus whatever a later region gives.
    mem_disk_options opt;
    opt.size = 1 << 20;
    Cached c(opt, 0);
    c.st->bad.push_back({10240, 10752, false});
    c.cache()->failures = 1;  // keep the short slot as it is
    int r;
    c.read(8192, 4096, &r);
    EXPECT_EQ(r, 2048);
    c.st->bad.clear();
    std::vector<uint8_t> got = c.read(9216, 8192, &r);
    EXPECT_EQ(r, 1024);
    std::vector<uint8_t> want = mem_disk_expected(9216, 1024, c.size);
    want.resize(8192, 0);
    EXPECT_EQ(got, want);
    uint8_t buf[4096];
    EXPECT_EQ(disk_read_fast(c.disk.get(), buf, 2048, 9216), nullptr);  // partly unread: no pointer
}

TEST(Cache, CachedReadsEqualPlainReads)
{
    mem_disk_options opt;
    opt.size = (8 << 20) + 1234;  // not a whole number of sectors
    for (uint32_t sector : {512u, 4096u}) {
        opt.sector_size = sector;
        for (uint32_t mode : {0u, uint32_t(DISK_MODE_READAHEAD_8K), uint32_t(DISK_MODE_READAHEAD_32K)}) {
            SCOPED_TRACE(std::to_string(sector) + "/" + std::to_string(mode));
            Cached c(opt, mode);
            std::mt19937_64 rng(sector * 31 + mode);
            for (int i = 0; i < 3000; ++i) {
                // Mostly small reads near each other, as the scanners make them.
                uint64_t offset = rng() % 4 == 0 ? rng() % (opt.size + 4096) : (rng() % 96) * 512 + rng() % 7;
                uint32_t count = 1 + static_cast<uint32_t>(rng() % (rng() % 8 == 0 ? 200000 : 5000));
                int r;
                std::vector<uint8_t> got = c.read(offset, count, &r);
                uint64_t avail = offset < opt.size ? opt.size - offset : 0;
                ASSERT_EQ(r, static_cast<int>(std::min<uint64_t>(avail, count))) << offset << "+" << count;
                ASSERT_EQ(got, mem_disk_expected(offset, count, opt.size)) << offset << "+" << count;
            }
        }
    }
}

TEST(Cache, SequentialPassReadsLargeWindows)
{
    mem_disk_options opt;
    opt.size = (4 << 20) + 3000;
    Cached c(opt);
    const uint32_t step = 4000;
    int r;
    for (uint64_t off = 0; off < opt.size; off += step) {
        std::vector<uint8_t> got = c.read(off, step, &r);
        ASSERT_EQ(r, static_cast<int>(std::min<uint64_t>(step, opt.size - off))) << off;
        ASSERT_EQ(got, mem_disk_expected(off, step, opt.size)) << off;
    }
    // Few large device reads; the windows stop at the end of the device
    // (only the last request itself runs past it).
    EXPECT_LT(c.st->stats.raw_reads, 30u);
    const uint64_t last_end = (opt.size - 1) / step * step + step;
    for (const auto& [offset, count] : c.st->stats.log)
        EXPECT_LE(offset + count, (last_end + 511) / 512 * 512);
}
