#include "disk_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common.h"

// The sectors of one device found unreadable, shared by every cache record
// over it (a scan may open a device more than once) while any is open.
struct bad_sector_set {
    std::mutex lock;
    std::set<uint64_t> sectors;  // numbers in the device's sector size
    // Sectors [first, end) of read-aheads that failed: one of them is bad,
    // which one is found only when it is asked for, without a read-ahead.
    std::map<uint64_t, uint64_t> suspect;
    std::atomic<size_t> size{0};  // of both; read without the lock: a good disk never takes it
};

struct bad_sector_map {
    std::shared_ptr<bad_sector_set> set;
};

namespace {

disk_cache_record* cache_of(disk_record* disk)
{
    return static_cast<disk_cache_record*>(disk->data);
}

bool slot_usable(const cache_slot& s)
{
    return s.buffer != nullptr && s.size != 0;
}

// The bytes of a slot that came from the device. A slot whose read came back
// short has zeros after them and answers for nothing there.
uint32_t slot_good(const cache_slot& s)
{
    return s.result > 0 ? std::min(static_cast<uint32_t>(s.result), s.size) : 0;
}

// Slots are searched from the most recently filled one backwards.
template <typename Match>
cache_slot* find_slot(disk_cache_record* c, Match match)
{
    for (unsigned k = 0; k < kCacheSlots; ++k) {
        cache_slot& s = c->slots[(c->last + kCacheSlots - k) % kCacheSlots];
        if (slot_usable(s) && match(s))
            return &s;
    }
    return nullptr;
}

// The set of the device `device` (none: a set of its own) in sectors of `ss` bytes.
std::shared_ptr<bad_sector_set> bad_sectors_of(const char* device, uint32_t ss)
{
    if (device == nullptr)
        return std::make_shared<bad_sector_set>();
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<bad_sector_set>> sets;
    std::lock_guard<std::mutex> hold(lock);
    std::weak_ptr<bad_sector_set>& slot = sets[std::to_string(ss) + ":" + device];
    std::shared_ptr<bad_sector_set> set = slot.lock();
    if (!set) {
        set = std::make_shared<bad_sector_set>();
        slot = set;
    }
    return set;
}

bool known_bad(const disk_cache_record* c, uint64_t sector)
{
    bad_sector_set& b = *c->bad->set;
    if (b.size.load(std::memory_order_acquire) == 0)
        return false;
    std::lock_guard<std::mutex> hold(b.lock);
    return b.sectors.count(sector) != 0;
}

void remember_bad(disk_cache_record* c, uint64_t sector)
{
    bad_sector_set& b = *c->bad->set;
    std::lock_guard<std::mutex> hold(b.lock);
    b.sectors.insert(sector);
    // The bad sector a failed read-ahead held: the rest of it may be read ahead again.
    for (auto it = b.suspect.begin(); it != b.suspect.end();)
        it = it->first <= sector && sector < it->second ? b.suspect.erase(it) : std::next(it);
    b.size.store(b.sectors.size() + b.suspect.size(), std::memory_order_release);
}

// Bytes of [offset, offset + count) before the first sector in the map.
uint64_t readable_run(const disk_cache_record* c, uint32_t ss, uint64_t offset, uint64_t count)
{
    if (c->bad == nullptr || count == 0 || ss == 0)
        return count;
    bad_sector_set& b = *c->bad->set;
    if (b.size.load(std::memory_order_acquire) == 0)
        return count;
    std::lock_guard<std::mutex> hold(b.lock);
    auto it = b.sectors.lower_bound(offset / ss);
    if (it == b.sectors.end() || *it > (offset + count - 1) / ss)
        return count;
    return *it * ss > offset ? *it * ss - offset : 0;
}

void remember_suspect(disk_cache_record* c, uint64_t first, uint64_t end)
{
    if (first >= end)
        return;
    bad_sector_set& b = *c->bad->set;
    std::lock_guard<std::mutex> hold(b.lock);
    uint64_t& e = b.suspect[first];
    e = std::max(e, end);
    b.size.store(b.sectors.size() + b.suspect.size(), std::memory_order_release);
}

// Bytes of [offset, offset + count) a read-ahead may cover: those before the
// first sector known bad or of a failed read-ahead.
uint64_t read_ahead_run(const disk_cache_record* c, uint32_t ss, uint64_t offset, uint64_t count)
{
    uint64_t run = readable_run(c, ss, offset, count);
    bad_sector_set& b = *c->bad->set;
    if (run == 0 || b.size.load(std::memory_order_acquire) == 0)
        return run;
    const uint64_t lo = offset / ss;
    const uint64_t hi = (offset + run - 1) / ss;
    std::lock_guard<std::mutex> hold(b.lock);
    for (const auto& [first, end] : b.suspect)
        if (first <= hi && end > lo)
            run = std::min(run, first > lo ? first * ss - offset : 0);
    return run;
}

// Reads [offset + from, offset + count) of the source sector by sector into
// `buffer` (the request's bytes), after a read of several sectors failed: a
// device fails a whole request for one bad sector, so only the sectors that
// fail on their own are left as zeros. A sector whose read ends in an error
// goes into the map; one already there is not read again. Nothing is read at
// or past the device's end. Returns the bytes of the request before the
// first sector that failed (`count` when none did).
uint32_t read_sector_by_sector(disk_cache_record* c, uint8_t* buffer, uint32_t count, uint64_t offset,
                               uint32_t from, uint32_t ss)
{
    const uint64_t real_end = c->source->real_size;
    uint32_t first_failure = count;
    uint32_t at = from;
    while (at < count) {
        const uint64_t pos = offset + at;
        if (pos >= real_end) {
            memset(buffer + at, 0, count - at);
            return std::min(first_failure, at);
        }
        const uint64_t piece64 = std::min<uint64_t>({ss - pos % ss, count - at, real_end - pos});
        const uint32_t piece = static_cast<uint32_t>(piece64);
        const uint64_t sector = pos / ss;
        uint32_t good = 0;
        if (!known_bad(c, sector)) {
            const int got = c->source->pread(c->source, buffer + at, piece, pos);
            if (got < 0)
                remember_bad(c, sector);
            good = got > 0 ? std::min(static_cast<uint32_t>(got), piece) : 0;
        }
        if (good < piece) {
            memset(buffer + at + good, 0, piece - good);
            first_failure = std::min(first_failure, at + good);
        }
        at += piece;
    }
    return first_failure;
}

// Reads a request that holds sectors of the map: the runs between them in
// one read each (sector by sector when that fails), the known ones as zeros.
// Returns the bytes before the first sector that failed.
uint32_t read_around_bad(disk_cache_record* c, uint8_t* buffer, uint32_t count, uint64_t offset, uint32_t ss)
{
    uint32_t first_failure = count;
    uint32_t at = 0;
    while (at < count) {
        const uint64_t pos = offset + at;
        const uint32_t run = static_cast<uint32_t>(readable_run(c, ss, pos, count - at));
        if (run > 0) {
            const int got = c->source->pread(c->source, buffer + at, run, pos);
            const uint32_t good = got > 0 ? std::min(static_cast<uint32_t>(got), run) : 0;
            if (good < run) {
                memset(buffer + at + good, 0, run - good);
                const uint32_t failed = pos + good >= c->source->real_size
                                            ? good
                                            : read_sector_by_sector(c, buffer + at, run, pos, good, ss);
                first_failure = std::min(first_failure, at + failed);
            }
            at += run;
            continue;
        }
        // A sector of the map: zeros, never read.
        const uint32_t piece = std::min<uint32_t>(static_cast<uint32_t>(ss - pos % ss), count - at);
        memset(buffer + at, 0, piece);
        first_failure = std::min(first_failure, at);
        at += piece;
    }
    return first_failure;
}

// Makes `s` stand for the request alone, as read into `buffer`: `good`
// bytes from the device, then zeros.
void keep_request_in_slot(cache_slot& s, const uint8_t* buffer, uint32_t count, uint64_t offset, uint32_t good)
{
    memcpy(s.buffer, buffer, count);
    s.size = count;
    s.offset = offset;
    s.result = static_cast<int>(good);
}

int cached_read(disk_record* disk, uint8_t* buffer, uint32_t count, uint64_t offset, bool read_ahead)
{
    disk_cache_record* c = cache_of(disk);
    cache_slot* hit = find_slot(c, [&](const cache_slot& s) {
        return s.offset <= offset && offset < s.offset + slot_good(s);
    });
    if (hit != nullptr) {
        const uint64_t into = offset - hit->offset;
        const uint32_t avail = static_cast<uint32_t>(slot_good(*hit) - into);
        if (count <= avail) {
            memcpy(buffer, hit->buffer + into, count);
            return static_cast<int>(count);
        }
        // The rest is read on its own: where the slot came back short, that
        // is a fresh read of the failed part, sector by sector.
        memcpy(buffer, hit->buffer + into, avail);
        int tail = cached_read(disk, buffer + avail, count - avail, offset + avail, read_ahead);
        if (tail < 0)
            return static_cast<int>(avail);
        return static_cast<int>(avail + static_cast<uint32_t>(tail));
    }

    const uint32_t ss = disk->sector_size;
    const uint64_t real_end = c->source->real_size;
    // A request over a sector known bad reads its other sectors alone.
    if (ss != 0 && readable_run(c, ss, offset, count) < count) {
        c->failures += 1;
        return static_cast<int>(read_around_bad(c, buffer, count, offset, ss));
    }

    // A read as large as a stream window gains nothing from a slot: it goes
    // straight into the caller's buffer. When it fails, what it asked for is
    // read again sector by sector.
    if (read_ahead && count >= kCacheStreamWindow) {
        const int r = c->source->pread(c->source, buffer, count, offset);
        if (r >= 0 && static_cast<uint32_t>(r) == count)
            return r;
        const uint32_t good = r > 0 ? std::min(static_cast<uint32_t>(r), count) : 0;
        if (ss != 0 && offset + good < real_end) {
            c->failures += 1;
            return static_cast<int>(read_sector_by_sector(c, buffer, count, offset, good, ss));
        }
    }
    uint32_t n = count;
    if (read_ahead && c->read_ahead > count && offset + c->read_ahead < real_end)
        n = c->read_ahead;
    // A miss that starts where the previous one ended is a sequential pass
    // (carving, copying out): read a larger window, up to the end of the
    // device, so that the device sees few large reads instead of many small ones.
    const cache_slot& prev = c->slots[c->last];
    if (read_ahead && c->read_ahead != 0 && slot_usable(prev) && prev.offset + prev.size == offset &&
        offset < real_end) {
        uint64_t window = std::min<uint64_t>(kCacheStreamWindow, real_end - offset);
        if (window > n)
            n = static_cast<uint32_t>(window);
    }
    // A read-ahead stops before a sector known bad and before what a failed
    // read-ahead covered.
    if (n > count && ss != 0)
        n = static_cast<uint32_t>(std::max<uint64_t>(count, read_ahead_run(c, ss, offset, n) / ss * ss));
    c->last = (c->last + 1) % kCacheSlots;
    cache_slot& s = c->slots[c->last];
    if (s.capacity < n) {
        free(s.buffer);
        s.buffer = nullptr;
    }
    if (s.buffer == nullptr) {
        s.capacity = std::max(n, kCacheMinCapacity);
        s.buffer = static_cast<uint8_t*>(alloc_page_aligned_zeroed_or_exit(s.capacity));
    }
    s.size = n;
    s.offset = offset;
    s.result = c->source->pread(c->source, s.buffer, n, offset);
    // What the read did not bring is zero, never bytes of the slot's former range.
    uint32_t good = slot_good(s);
    if (good < n)
        memset(s.buffer + good, 0, n - good);
    if (good < count && n > count && offset + good < real_end) {
        // The read-ahead failed, which says nothing of the part asked for:
        // that is read again on its own, and the slot keeps only it.
        if (ss != 0)
            remember_suspect(c, (offset + count + ss - 1) / ss, (offset + n + ss - 1) / ss);
        const int r = c->source->pread(c->source, buffer, count, offset);
        good = r > 0 ? std::min(static_cast<uint32_t>(r), count) : 0;
        if (good < count)
            memset(buffer + good, 0, count - good);
        keep_request_in_slot(s, buffer, count, offset, good);
        n = count;
    } else {
        memcpy(buffer, s.buffer, count);
    }
    if (good >= count) {
        c->failures = 0;
        return static_cast<int>(count);
    }
    if (offset + good >= real_end)
        return s.result < 0 ? s.result : static_cast<int>(good);  // the device ends there: nothing failed
    c->failures += 1;
    if (ss == 0)
        return s.result < 0 ? s.result : static_cast<int>(good);
    const uint32_t first_failure = read_sector_by_sector(c, buffer, count, offset, good, ss);
    keep_request_in_slot(s, buffer, count, offset, first_failure);
    return static_cast<int>(first_failure);
}

const char* cache_description(disk_record* disk)
{
    disk_record* src = cache_of(disk)->source;
    src->geom = disk->geom;
    src->disk_size = disk->disk_size;
    return src->description(src);
}

const char* cache_description_short(disk_record* disk)
{
    disk_record* src = cache_of(disk)->source;
    src->geom = disk->geom;
    src->disk_size = disk->disk_size;
    return src->description_short(src);
}

int cache_pread(disk_record* disk, void* buffer, uint32_t count, uint64_t offset)
{
    disk_cache_record* c = cache_of(disk);
    return cached_read(disk, static_cast<uint8_t*>(buffer), count, offset, c->failures == 0);
}

const void* cache_read_fast(disk_record* disk, void* buffer, uint32_t count, uint64_t offset)
{
    disk_cache_record* c = cache_of(disk);
    cache_slot* s = find_slot(c, [&](const cache_slot& slot) {
        return slot.offset <= offset && offset + count <= slot.offset + slot.size;
    });
    // A slot whose read came back short only answers for the bytes it really read.
    if (s != nullptr && offset + count <= s->offset + slot_good(*s))
        return s->buffer + (offset - s->offset);
    int got = cache_pread(disk, buffer, count, offset);
    return got >= 0 && static_cast<uint32_t>(got) == count ? buffer : nullptr;
}

int cache_pwrite(disk_record* disk, const void* buffer, uint32_t count, uint64_t offset)
{
    disk_cache_record* c = cache_of(disk);
    for (cache_slot& s : c->slots) {
        if (s.size != 0 && count != 0 && s.offset <= offset + count - 1 && offset <= s.offset + s.size - 1)
            s.size = 0;
    }
    disk->write_used = 1;
    return c->source->pwrite(c->source, buffer, count, offset);
}

int cache_sync(disk_record* disk)
{
    disk_record* src = cache_of(disk)->source;
    return src->sync(src);
}

void cache_access_hint(disk_record* disk, int sequential)
{
    disk_access_hint(cache_of(disk)->source, sequential);
}

void cache_will_need(disk_record* disk, uint64_t offset, uint64_t length)
{
    disk_will_need(cache_of(disk)->source, offset, length);
}

int cache_clean(disk_record* disk)
{
    disk_cache_record* c = cache_of(disk);
    if (c == nullptr)
        return 0;
    disk_record* src = c->source;
    if (src != nullptr) {
        if (src->clean != nullptr)
            src->clean(src);
        // `device` and `model` are shared with the wrapping record.
        free(src);
    }
    for (cache_slot& s : c->slots)
        free(s.buffer);
    delete c->bad;
    free(c);
    disk->data = nullptr;
    return 0;
}

}  // namespace

int disk_image_file_fd(disk_record* disk)
{
    // The cache holds nothing but what it read from the file: a copy taken
    // straight from the file gives the same bytes.
    if (disk != nullptr && disk->pread == cache_pread)
        disk = cache_of(disk)->source;
    return file_image_fd(disk);
}

uint64_t disk_known_readable(disk_record* disk, uint64_t offset, uint64_t count)
{
    if (disk == nullptr || disk->pread != cache_pread)
        return count;
    return readable_run(cache_of(disk), disk->sector_size, offset, count);
}

std::vector<std::pair<uint64_t, uint64_t>> disk_unreadable_runs(disk_record* disk)
{
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    if (disk == nullptr || disk->pread != cache_pread)
        return runs;
    bad_sector_set& b = *cache_of(disk)->bad->set;
    std::lock_guard<std::mutex> hold(b.lock);
    for (const uint64_t sector : b.sectors) {
        if (!runs.empty() && runs.back().second + 1 == sector)
            runs.back().second = sector;
        else
            runs.emplace_back(sector, sector);
    }
    return runs;
}

disk_record* disk_cache_wrap(disk_record* src, uint32_t mode)
{
    auto* c = static_cast<disk_cache_record*>(alloc_zeroed_or_exit(sizeof(disk_cache_record)));
    c->source = src;
    c->bad = new bad_sector_map{bad_sectors_of(src->device, src->sector_size)};
    if (mode & DISK_MODE_READAHEAD_8K)
        c->read_ahead = 8192;
    else if (mode & DISK_MODE_READAHEAD_32K)
        c->read_ahead = 32768;
    else
        c->read_ahead = 0;

    auto* d = static_cast<disk_record*>(alloc_zeroed_or_exit(sizeof(disk_record)));
    memcpy(d->description_text, src->description_text, sizeof d->description_text);
    d->geom = src->geom;
    d->disk_size = src->disk_size;
    d->real_size = src->real_size;
    d->device = src->device;
    d->model = src->model;
    d->arch = src->arch;
    d->access_mode = src->access_mode;
    d->sector_size = src->sector_size;
    d->write_used = 0;
    d->data = c;
    d->description = cache_description;
    d->description_short = cache_description_short;
    d->read_fast = cache_read_fast;
    d->pread = cache_pread;
    d->pwrite = cache_pwrite;
    d->sync = cache_sync;
    d->access_hint = cache_access_hint;
    d->will_need = cache_will_need;
    d->clean = cache_clean;
    return d;
}
