// The read cache in front of a disk record.
#include <gtest/gtest.h>

#include <algorithm>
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

namespace {

// The pattern of [offset, offset + count) with the bytes in [bad_begin,
// bad_end) as zeros.
std::vector<uint8_t> expected_with_hole(uint64_t offset, uint32_t count, uint64_t size, uint64_t bad_begin,
                                        uint64_t bad_end)
{
    std::vector<uint8_t> v = mem_disk_expected(offset, count, size);
    for (uint64_t i = std::max(offset, bad_begin); i < std::min<uint64_t>(offset + count, bad_end); ++i)
        v[i - offset] = 0;
    return v;
}

}  // namespace

// One unreadable sector, whether the device gives the bytes before it or
// fails the whole request: every other sector of the request is read, the
// bad one is zeros, and the result is the bytes before it. Past the first
// failure (read-ahead off) a second one is isolated the same way.
TEST(Cache, OnlyTheFailingSectorIsZeroed)
{
    struct Case {
        const char* what;
        uint32_t sector;
        uint64_t bad_begin, bad_end;
        uint64_t offset;
        uint32_t count;
        int result;
    };
    const Case cases[] = {
        {"middle of the request", 512, 5120, 5632, 4096, 4096, 1024},
        {"first sector", 512, 4096, 4608, 4096, 4096, 0},
        {"last sector", 512, 8192 - 512, 8192, 4096, 4096, 3584},
        {"two sectors apart", 512, 5120, 5632, 4096, 12288, 1024},
        {"request not on sector boundaries", 512, 5120, 5632, 4000, 3000, 1120},
        {"a 4096-byte sector", 4096, 8192, 12288, 0, 20000, 8192},
    };
    for (bool fail : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (fail ? ", the request fails" : ", the read stops short"));
            mem_disk_options opt;
            opt.sector_size = c.sector;
            Cached cd(opt);
            cd.st->bad.push_back({c.bad_begin, c.bad_end, fail});
            int r;
            EXPECT_EQ(cd.read(c.offset, c.count, &r),
                      expected_with_hole(c.offset, c.count, cd.size, c.bad_begin, c.bad_end));
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(cd.cache()->failures, 1u);

            // A second failure right after is isolated too.
            cd.st->bad.push_back({65536 + 2 * c.sector, 65536 + 3 * c.sector, fail});
            EXPECT_EQ(cd.read(65536, 8 * c.sector, &r),
                      expected_with_hole(65536, 8 * c.sector, cd.size, 65536 + 2 * c.sector, 65536 + 3 * c.sector));
            EXPECT_EQ(r, static_cast<int>(2 * c.sector));
            EXPECT_EQ(cd.cache()->failures, 2u);
            // No read-ahead while failures is not 0; the next complete read clears it.
            cd.read(204800, 512, &r);
            EXPECT_EQ(cd.st->stats.log.back().second, c.sector);
            EXPECT_EQ(cd.cache()->failures, 0u);
        }
    }
}

// Reads near an unreadable sector, as a directory read next to a bad file
// makes them: a failed read-ahead costs nothing of the part asked for, the
// bad sector is found on its own, and once known it is never read again
// (the reads around it still give every other sector). A sequential pass
// over it and a read of other devices are not hurt.
TEST(Cache, BadSectorsAreFoundOnceAndNeverReadAgain)
{
    const uint64_t bad = 40960;
    struct Case {
        const char* what;
        uint64_t offset;
        uint32_t count;
    };
    const Case cases[] = {
        {"before it, its read-ahead over it", 32768, 512},
        {"the sector itself", bad, 512},
        {"across it", bad - 512, 2048},
        {"a window across it", 0, 262144},
        {"after it", bad + 512, 4096},
    };
    {
        Cached c;
        c.st->bad.push_back({bad, bad + 512, true});
        auto touching = [&] {
            size_t n = 0;
            for (const auto& [off, cnt] : c.st->stats.log)
                n += off < bad + 512 && bad < off + cnt;
            return n;
        };
        for (int round = 0; round < 3; ++round) {
            for (const Case& k : cases) {
                SCOPED_TRACE(std::string(k.what) + ", round " + std::to_string(round));
                int r;
                EXPECT_EQ(c.read(k.offset, k.count, &r), expected_with_hole(k.offset, k.count, c.size, bad, bad + 512));
                const bool over = k.offset < bad + 512 && bad < k.offset + k.count;
                EXPECT_EQ(r, static_cast<int>(over ? bad - k.offset : k.count));
            }
        }
        EXPECT_LE(touching(), 3u);
        EXPECT_EQ(disk_known_readable(c.disk.get(), bad - 1024, 4096), 1024u);
        EXPECT_EQ(disk_known_readable(c.disk.get(), bad + 512, 4096), 4096u);
        // Another device of the same kind knows nothing of it.
        mem_disk_options other;
        other.path = "mem:other";
        Cached d(other);
        EXPECT_EQ(disk_known_readable(d.disk.get(), bad, 512), 512u);
    }
}

// A pass through a disk in small reads, as a copy makes it, over a stream
// window that came back short at one bad sector: the reads past it are not
// answered from the window's zeros but read again.
TEST(Cache, ReadsPastAShortSlotAreReadAgain)
{
    mem_disk_options opt;
    opt.size = 4 << 20;
    const uint64_t bad = 300000 / 512 * 512;  // inside the second window
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "the request fails" : "the read stops short");
        Cached c(opt);
        c.st->bad.push_back({bad, bad + 512, fail});
        std::vector<uint8_t> whole;
        uint32_t short_reads = 0;
        for (uint64_t off = 0; off < 1 << 20; off += 4096) {
            int r;
            std::vector<uint8_t> got = c.read(off, 4096, &r);
            whole.insert(whole.end(), got.begin(), got.end());
            if (r != 4096)
                ++short_reads;
        }
        EXPECT_EQ(whole, expected_with_hole(0, 1 << 20, c.size, bad, bad + 512));
        EXPECT_EQ(short_reads, 1u);
        // Still a few large reads, besides the bad sector's own.
        EXPECT_LT(c.st->stats.raw_reads, 30u);
    }
}

TEST(Cache, ShortSlotNeverLeaksOtherBytes)
{
    // A slot buffer first holds one range, then is refilled by a failed read
    // of another: the unread part must be zero, not the old range's bytes.
    mem_disk_options opt;
    opt.size = 4 << 20;
    Cached c(opt, 0);
    int r;
    for (int i = 0; i < 16; ++i)
        c.read(uint64_t(i) * 65536, 32768, &r);
    const uint64_t at = 2 << 20;
    c.st->bad.push_back({at + 4096, at + 32768, true});  // reads touching it fail
    std::vector<uint8_t> got = c.read(at, 8192, &r);
    EXPECT_EQ(r, 4096);
    EXPECT_EQ(got, expected_with_hole(at, 8192, c.size, at + 4096, at + 8192));
    // The failed slot answers for nothing: a later read in its range reads again.
    got = c.read(at + 100, 200, &r);
    EXPECT_EQ(r, 200);
    EXPECT_EQ(got, mem_disk_expected(at + 100, 200, c.size));
    got = c.read(at + 4096 + 100, 200, &r);
    EXPECT_LE(r, 0);
    EXPECT_EQ(got, std::vector<uint8_t>(200, 0));
}

TEST(Cache, ShortSlotAnswersOnlyForWhatItRead)
{
    // A slot short at a sector that fails for a while: a read straddling its
    // end gives the slot's bytes and reads the rest again, which now comes.
    mem_disk_options opt;
    opt.size = 1 << 20;
    Cached c(opt, 0);
    c.st->bad.push_back({10240, 10752, false});
    int r;
    EXPECT_EQ(c.read(8192, 4096, &r), expected_with_hole(8192, 4096, c.size, 10240, 10752));
    EXPECT_EQ(r, 2048);
    uint8_t buf[4096];
    EXPECT_EQ(disk_read_fast(c.disk.get(), buf, 2048, 9216), nullptr);  // partly unread: no pointer
    c.st->bad.clear();
    EXPECT_EQ(c.read(9216, 8192, &r), mem_disk_expected(9216, 8192, c.size));
    EXPECT_EQ(r, 8192);
    const void* p = disk_read_fast(c.disk.get(), buf, 2048, 9216);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, mem_disk_expected(9216, 2048, c.size).data(), 2048), 0);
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
