// One open device (a whole disk, a volume or an image) and the operations
// through which everything else reads it.
#pragma once

#include <cstdint>
#include <memory>

#include "partition.h"

struct arch_record;

// access_mode bits
enum : uint32_t {
    DISK_MODE_RDWR = 2,          // open for writing: always refused here
    DISK_MODE_READAHEAD_8K = 4,  // cache read-ahead of 8192 bytes
    DISK_MODE_READAHEAD_32K = 8, // cache read-ahead of 32768 bytes
    DISK_MODE_ALL = 0x10,        // device scan: list every device, no duplicate test
    DISK_MODE_DIRECT = 0x4000,   // every transfer needs a sector-aligned buffer
};

struct disk_record {
    char description_text[128];
    char short_description_text[128];
    chs_record geom;        // cylinders, heads per cylinder, sectors per track
    uint64_t disk_size;     // working size in bytes
    char* device;           // path, owned
    char* model;            // vendor and product, owned, may be null
    const char* (*description)(disk_record* disk);
    const char* (*description_short)(disk_record* disk);
    // Pointer to `count` bytes at `offset`, or null when not all were read.
    // May point into memory the record owns; valid until its next operation.
    const void* (*read_fast)(disk_record* disk, void* buffer, uint32_t count, uint64_t offset);
    // Bytes read, or negative on failure.
    int (*pread)(disk_record* disk, void* buffer, uint32_t count, uint64_t offset);
    int (*pwrite)(disk_record* disk, const void* buffer, uint32_t count, uint64_t offset);
    // Flushes what was written; a read-only record has nothing to flush and
    // succeeds without reaching the device.
    int (*sync)(disk_record* disk);
    // Optional (may be null): the caller is about to read front to back
    // (sequential 1) or is done with that (0).
    void (*access_hint)(disk_record* disk, int sequential);
    // Optional (may be null): the caller will read `length` bytes at
    // `offset` soon; the back end may start fetching them without waiting.
    void (*will_need)(disk_record* disk, uint64_t offset, uint64_t length);
    // Releases the back end; the record and its texts stay for the owner.
    int (*clean)(disk_record* disk);
    const arch_record* arch;
    void* data;             // back-end private data
    uint64_t real_size;     // size the device reported
    uint8_t* rbuffer;
    uint8_t* wbuffer;
    uint32_t rbuffer_size;
    uint32_t wbuffer_size;
    uint32_t write_used;
    uint32_t access_mode;
    uint32_t sector_size;
    // What the last read of the partition table left out, cut or refused
    // because the disk ends first, a line each; empty when nothing.
    char table_note[512];
};

// Adds a line to the disk's table note (dropped when the note is full).
void disk_add_table_note(disk_record* disk, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void disk_clear_table_note(disk_record* disk) { disk->table_note[0] = '\0'; }

// Calls through the record's operations.
inline const char* disk_description(disk_record* d) { return d->description(d); }
inline const char* disk_description_short(disk_record* d) { return d->description_short(d); }
inline const void* disk_read_fast(disk_record* d, void* buf, uint32_t count, uint64_t offset)
{
    return d->read_fast(d, buf, count, offset);
}
inline void disk_access_hint(disk_record* d, int sequential)
{
    if (d->access_hint != nullptr)
        d->access_hint(d, sequential);
}
inline void disk_will_need(disk_record* d, uint64_t offset, uint64_t length)
{
    if (d->will_need != nullptr)
        d->will_need(d, offset, length);
}
inline int disk_pread(disk_record* d, void* buf, uint32_t count, uint64_t offset)
{
    return d->pread(d, buf, count, offset);
}
inline int disk_pwrite(disk_record* d, const void* buf, uint32_t count, uint64_t offset)
{
    return d->pwrite(d, buf, count, offset);
}
inline int disk_sync(disk_record* d) { return d->sync(d); }

// Runs `clean` (when set) and frees the record with its `device` and `model` texts.
void disk_record_free(disk_record* disk);

// The owner of a record that nothing else frees.
struct disk_record_deleter {
    void operator()(disk_record* disk) const { disk_record_free(disk); }
};
using disk_record_ptr = std::unique_ptr<disk_record, disk_record_deleter>;

// A raw read of a back end: whole sectors at sector offsets.
using disk_raw_read_fn = int (*)(disk_record* disk, void* buffer, uint32_t count, uint64_t offset);

// Reads any byte range through `raw`, which only ever sees whole sectors at
// sector offsets (through `rbuffer` when the request is not). Returns the bytes
// of the request that were read (never more than `count`), or negative.
int disk_pread_aligned(disk_raw_read_fn raw, disk_record* disk, void* buffer, uint32_t count,
                       uint64_t offset);

// The read_fast of a back end whose pread is aligned: `buffer` when all
// `count` bytes came, else null.
const void* disk_read_fast_via_pread(disk_record* disk, void* buffer, uint32_t count, uint64_t offset);

// Vendor and product as one text: the vendor without its trailing blanks and
// one blank (nothing for a vendor of blanks), then the product without its
// trailing blanks. Null when that is empty. Allocated with malloc.
char* disk_make_model(const char* vendor, const char* product);

// Cylinders from the size (or the size from the cylinders when the device
// gave none), then `disk_size` = `real_size`.
void disk_fix_size_from_chs(disk_record* disk);

// Opens a device or image for reading and builds its record; null when it
// cannot be opened, when write access is asked for, or when its size is 0.
disk_record* file_test_availability_win32(const char* device, int verbose, const arch_record* arch,
                                          uint32_t mode);

// The descriptor of the image file that a record made by
// file_test_availability_win32 reads, at the same offsets; -1 for a block
// device, a character device, any other kind of record, or one whose read
// operation was replaced (it may not read the file as it is).
int file_image_fd(disk_record* disk);

// Size in bytes of the volume listed at `letter` ('A' = the first volume of
// the device list), 0 when there is none or it does not open.
uint64_t drive_letter_get_size_win32(char letter);

// Size of an open device: the system's answer, else its end.
uint64_t disk_get_size_win32(int fd, const char* device, int verbose);
