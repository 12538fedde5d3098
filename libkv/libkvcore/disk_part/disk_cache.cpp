#include "disk_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common.h"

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

// Reads [offset + from, offset + count) of the source sector by sector into
// `buffer` (the request's bytes), after a read of several sectors came back
// short: a device fails a whole request for one bad sector, so only the
// sectors that fail on their own are left as zeros. Nothing is read at or past
// the device's end. Returns the bytes of the request before the first sector
// that failed (`count` when none did).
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
        const int got = c->source->pread(c->source, buffer + at, piece, pos);
        const uint32_t good = got > 0 ? std::min(static_cast<uint32_t>(got), piece) : 0;
        if (good < piece) {
            memset(buffer + at + good, 0, piece - good);
            first_failure = std::min(first_failure, at + good);
        }
        at += piece;
    }
    return first_failure;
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

    // A read as large as a stream window gains nothing from a slot: it goes
    // straight into the caller's buffer. Only a short one takes the slot path,
    // which keeps what the device gave and zeroes the rest.
    if (read_ahead && count >= kCacheStreamWindow) {
        const int r = c->source->pread(c->source, buffer, count, offset);
        if (r >= 0 && static_cast<uint32_t>(r) == count)
            return r;
    }
    uint32_t n = count;
    if (read_ahead && c->read_ahead > count && offset + c->read_ahead < c->source->real_size)
        n = c->read_ahead;
    // A miss that starts where the previous one ended is a sequential pass
    // (carving, copying out): read a larger window, up to the end of the
    // device, so that the device sees few large reads instead of many small ones.
    const cache_slot& prev = c->slots[c->last];
    if (read_ahead && c->read_ahead != 0 && slot_usable(prev) && prev.offset + prev.size == offset &&
        offset < c->source->real_size) {
        uint64_t window = std::min<uint64_t>(kCacheStreamWindow, c->source->real_size - offset);
        if (window > n)
            n = static_cast<uint32_t>(window);
    }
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
    const uint32_t good = slot_good(s);
    if (good < n)
        memset(s.buffer + good, 0, n - good);
    memcpy(buffer, s.buffer, count);
    if (good >= count) {
        c->failures = 0;
        return static_cast<int>(count);
    }
    const uint64_t real_end = c->source->real_size;
    if (offset + good >= real_end)
        return s.result < 0 ? s.result : static_cast<int>(good);  // the device ends there: nothing failed
    c->failures += 1;
    const uint32_t ss = disk->sector_size;
    if (ss == 0 || offset % ss + count <= ss)
        return s.result < 0 ? s.result : static_cast<int>(good);  // one sector: it is the one that failed
    return static_cast<int>(read_sector_by_sector(c, buffer, count, offset, good, ss));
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

disk_record* disk_cache_wrap(disk_record* src, uint32_t mode)
{
    auto* c = static_cast<disk_cache_record*>(alloc_zeroed_or_exit(sizeof(disk_cache_record)));
    c->source = src;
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
