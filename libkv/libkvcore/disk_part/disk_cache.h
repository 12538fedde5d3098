// A read cache in front of a disk record: 16 recently read ranges, filled
// with a read-ahead on a miss, and the map of the sectors found unreadable.
//
// Failed reads: a read that fails is read again once, the part asked for
// alone when a read-ahead was part of it, then sector by sector. A sector
// whose own read fails with an error is kept in the map and never read again
// in this run: it reads as zeros, and a result counts the bytes before the
// first such sector (the good sectors after it are in the buffer all the same).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "disk.h"

constexpr unsigned kCacheSlots = 16;
constexpr uint32_t kCacheMinCapacity = 32768;
// Bytes read on a miss that continues the previous miss (a sequential pass).
constexpr uint32_t kCacheStreamWindow = 262144;

struct cache_slot {
    uint8_t* buffer;
    uint32_t capacity;
    uint32_t size;     // bytes of the device the slot stands for; 0 = empty
    uint64_t offset;
    int result;        // what the source's pread returned when the slot was filled
};

struct bad_sector_map;

struct disk_cache_record {
    disk_record* source;  // owned
    cache_slot slots[kCacheSlots];
    uint32_t last;        // the most recently filled slot
    uint32_t read_ahead;  // 0, 8192 or 32768
    uint32_t failures;    // consecutive misses whose device read came back short
    bad_sector_map* bad;  // owned; sectors whose own read failed
};

// Wraps `disk` (which the cache then owns and reaches alone) in a new record
// with the same texts, sizes and geometry. Read-ahead: 8192 bytes with mode bit
// 4, else 32768 with bit 8, else none.
disk_record* disk_cache_wrap(disk_record* disk, uint32_t mode);

// Bytes of [offset, offset + count) before the first sector of `disk` known
// to be unreadable (`count` when none is, or `disk` is no read cache).
uint64_t disk_known_readable(disk_record* disk, uint64_t offset, uint64_t count);

// The sectors of `disk`'s device found unreadable so far in this run, as
// runs [first, last] of sector numbers (in its sector size), in order; none
// when `disk` is no read cache.
std::vector<std::pair<uint64_t, uint64_t>> disk_unreadable_runs(disk_record* disk);

// The descriptor of the image file behind `disk` (a record of an image, or
// the read cache over one), whose bytes are the disk's at the same offsets;
// -1 when there is none (see file_image_fd).
int disk_image_file_fd(disk_record* disk);
