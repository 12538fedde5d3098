/*
 * Backs a disk_record with memory so that reads can be checked, counted and made to fail. A dense
 * disk holds pattern bytes computed from their offsets; a sparse one keeps a map of 512-byte
 * sectors and reads as zeros elsewhere. mem_pread hands mem_raw_read to disk_pread_aligned, and
 * both the contents and the read statistics live in the state behind disk->data until mem_clean
 * deletes it.
 */
#include "mem_disk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common.h"

namespace {

int mem_raw_read(disk_record* disk, void* buffer, uint32_t count, uint64_t offset)
{
    mem_disk_state* st = mem_disk_state_of(disk);
    st->stats.raw_reads++;
    st->stats.log.emplace_back(offset, count);
    if (offset % disk->sector_size != 0 || count % disk->sector_size != 0)
        st->stats.unaligned_reads++;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t end = std::min<uint64_t>(offset + count, st->sparse ? disk->real_size : st->bytes.size());
    // The first bad byte in the range ends the read.
    for (const auto& r : st->bad) {
        // Bad ranges are half-open, and one that starts before the read leaves it no bytes.
        // Reading 1024 bytes at 512 with a range from 1024 gives 512; with a range from 0 to 600
        // it gives 0.
        if (r.begin < offset + count && r.end > offset) {
            if (r.fail)
                return -1;  // like a failed device read: the buffer is left as it was
            end = std::min(end, std::max(r.begin, offset));
        }
    }
    // A read starting past the end has `end` below `offset`, where the unsigned subtraction would
    // wrap.
    uint64_t got = end > offset ? end - offset : 0;
    if (st->sparse) {
        memset(out, 0, count);
        // Starts at the stored sector that holds `offset`, or the next one after it: for offset
        // 700 that is key 1, copied from its byte 188.
        for (auto s = st->sectors.lower_bound(offset / 512); s != st->sectors.end() && s->first * 512 < end; ++s) {
            const uint64_t from = std::max(offset, s->first * 512);
            const uint64_t to = std::min(end, s->first * 512 + 512);
            memcpy(out + (from - offset), s->second.data() + (from - s->first * 512), to - from);
        }
    } else if (got) {
        memcpy(out, st->bytes.data() + offset, got);
    }
    memset(out + got, 0, count - got);
    st->stats.raw_bytes += got;
    return static_cast<int>(got);
}

int mem_pread(disk_record* disk, void* buffer, uint32_t count, uint64_t offset)
{
    return disk_pread_aligned(mem_raw_read, disk, buffer, count, offset);
}

int mem_nowrite(disk_record*, const void*, uint32_t, uint64_t) { return -1; }
int mem_sync(disk_record*) { return 0; }

int mem_clean(disk_record* disk)
{
    // The record itself and its device and model strings are not freed here.
    delete mem_disk_state_of(disk);
    disk->data = nullptr;
    free(disk->rbuffer);
    free(disk->wbuffer);
    disk->rbuffer = disk->wbuffer = nullptr;
    disk->rbuffer_size = disk->wbuffer_size = 0;
    return 0;
}

const char* mem_description(disk_record* disk)
{
    char size[64];
    size_to_text(disk->disk_size, size);
    snprintf(disk->description_text, sizeof disk->description_text, "Disk %s - %s - CHS %u %u %u (RO)",
             disk->device, size, disk->geom.cylinder, disk->geom.head, disk->geom.sector);
    return disk->description_text;
}

const char* mem_description_short(disk_record* disk)
{
    char size[64];
    size_to_text(disk->disk_size, size);
    snprintf(disk->short_description_text, sizeof disk->short_description_text, "Disk %s - %s (RO)",
             disk->device, size);
    return disk->short_description_text;
}

}  // namespace

// Byte 0 gives 0, byte 1 gives 131 and byte 512 gives 1. Without the shifted terms the pattern
// would repeat every 256 bytes.
uint8_t mem_disk_pattern(uint64_t offset)
{
    // Differs between neighbouring bytes and between sectors.
    return static_cast<uint8_t>((offset * 131) ^ (offset >> 9) ^ (offset >> 17));
}

mem_disk_state* mem_disk_state_of(disk_record* disk)
{
    return static_cast<mem_disk_state*>(disk->data);
}

disk_record* mem_disk_new(const mem_disk_options& opt)
{
    auto* st = new mem_disk_state;
    st->sparse = opt.sparse;
    if (!opt.sparse) {
        st->bytes.resize(opt.size);
        for (uint64_t i = 0; i < opt.size; ++i)
            st->bytes[i] = mem_disk_pattern(i);
    }
    auto* d = static_cast<disk_record*>(alloc_zeroed_or_exit(sizeof(disk_record)));
    d->device = strdup(opt.path.c_str());
    d->model = opt.model.empty() ? nullptr : strdup(opt.model.c_str());
    d->geom = opt.geom;
    d->sector_size = opt.sector_size;
    d->real_size = opt.size;
    d->access_mode = opt.access_mode;
    d->data = st;
    d->description = mem_description;
    d->description_short = mem_description_short;
    d->read_fast = disk_read_fast_via_pread;
    d->pread = mem_pread;
    d->pwrite = mem_nowrite;
    d->sync = mem_sync;
    d->clean = mem_clean;
    disk_fix_size_from_chs(d);
    return d;
}

// Matches a dense disk of `size` bytes, zeros past its end included: offset 998, count 4 and size
// 1000 give two pattern bytes, then two zeros.
std::vector<uint8_t> mem_disk_expected(uint64_t offset, uint32_t count, uint64_t size)
{
    std::vector<uint8_t> v(count, 0);
    for (uint32_t i = 0; i < count && offset + i < size; ++i)
        v[i] = mem_disk_pattern(offset + i);
    return v;
}
