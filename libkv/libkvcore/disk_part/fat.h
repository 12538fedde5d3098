// FAT12/16/32 boot sectors: recognition, labels, the partition search's
// record, FAT entries, and the OS/2 Boot Manager partition.
// Every check returns 0 for "recognised" and 1 for "not this file system".
#pragma once

#include <cstddef>
#include <cstdint>

#include "disk.h"
#include "fat_layout.h"
#include "partition.h"

// The first 512 bytes of a FAT volume. Kept as bytes: fields are read by
// offset with the little-endian helpers, never through a packed layout.
struct fat_boot_sector {
    uint8_t raw[512];
};
static_assert(sizeof(fat_boot_sector) == 512, "a FAT boot sector is 512 bytes");

// Views a buffer of at least 512 bytes as a boot sector.
inline const fat_boot_sector* fat_boot_sector_at(const void* buffer)
{
    return static_cast<const fat_boot_sector*>(buffer);
}

// Byte offsets of the boot-sector fields.
enum : size_t {
    FAT_BS_SECTOR_SIZE = 11,   // u16
    FAT_BS_CLUSTER_SIZE = 13,  // u8, sectors per cluster
    FAT_BS_RESERVED = 14,      // u16
    FAT_BS_FATS = 16,          // u8
    FAT_BS_DIR_ENTRIES = 17,   // u16
    FAT_BS_SECTORS = 19,       // u16
    FAT_BS_MEDIA = 21,         // u8
    FAT_BS_FAT_LENGTH = 22,    // u16
    FAT_BS_SECS_TRACK = 24,    // u16
    FAT_BS_HEADS = 26,         // u16
    FAT_BS_HIDDEN = 28,        // u32
    FAT_BS_TOTAL_SECT = 32,    // u32
    FAT_BS_FAT32_LENGTH = 36,  // u32
    FAT_BS_EXT_SIGNATURE = 38, // u8, FAT12/16: 0x28 or 0x29 when the serial follows
    FAT_BS_SERIAL = 39,        // u32, FAT12/16
    FAT_BS_FLAGS = 40,         // u16, FAT32
    FAT_BS_VERSION = 42,       // 2 bytes, FAT32: major, minor
    FAT_BS_LABEL = 43,         // 11 bytes, FAT12/16
    FAT_BS_ROOT_CLUSTER = 44,  // u32, FAT32
    FAT_BS_INFO_SECTOR = 48,   // u16, FAT32
    FAT_BS_BACKUP_BOOT = 50,   // u16, FAT32
    FAT_BS_TYPE_TEXT = 54,     // 8 bytes, FAT12/16
    FAT32_BS_EXT_SIGNATURE = 66, // u8, as FAT_BS_EXT_SIGNATURE
    FAT32_BS_SERIAL = 67,      // u32
    FAT32_BS_LABEL = 71,       // 11 bytes
    FAT32_BS_TYPE_TEXT = 82,   // 8 bytes
    FAT_BS_MARKER = 510,       // u16, 0xAA55
};

uint32_t fat_sector_size(const fat_boot_sector* bs);
uint32_t fat_dir_entries(const fat_boot_sector* bs);
uint32_t fat_sectors(const fat_boot_sector* bs);
// The volume serial: FAT32's (a boot sector without a 16-bit FAT length)
// or FAT12/16's, when the end marker is there and the extended signature
// before the serial is 0x28 or 0x29; else 0.
uint32_t fat_volume_serial(const fat_boot_sector* bs);

// What the boot sector's fields say about the volume, in sectors of
// `sector_size` bytes. Everything is 64-bit: the fields come from the disk.
// Every reader of a FAT volume takes its data area from here: FAT12 and
// FAT16 keep a fixed root directory of `root_entries` entries between the
// FATs and the data area, FAT32 none (its field is 0).
struct fat_layout {
    uint32_t sector_size;
    uint32_t cluster_size;     // sectors per cluster
    uint32_t fats;
    uint32_t reserved;
    uint32_t fat_length;       // sectors per FAT
    uint64_t volume_sectors;
    uint64_t fat1_start;
    uint64_t fat2_start;
    uint32_t root_entries;     // entries of the fixed root directory
    uint64_t root_start;       // the fixed root directory, after the FATs
    uint64_t data_start;       // cluster 2, after the root directory's last sector
    uint32_t cluster_count;    // clusters are numbered 2 .. cluster_count + 1
    uint32_t upart_type;       // UP_FAT12, UP_FAT16 or UP_FAT32 by the cluster count
};

// Derives the layout. 1 (and nothing usable) when the fields cannot describe
// a volume: no bytes per sector, no sectors per cluster, or a data area that
// starts past the end of the volume.
int fat_get_layout(const fat_boot_sector* bs, fat_layout* out);

// A label may hold, up to its first zero byte (at most `len`), only bytes
// 0x20..0x7F other than " * / : < > ? \ |.
bool fat_label_is_valid(const char* label, size_t len);

// Walks the first `max_entries` 32-byte entries of `dir` (never past `len`
// bytes) up to the first entry whose first byte is 0. Every volume-label entry
// (not deleted, not a long-name part) replaces `fsname`, which is cleared when
// that label is not valid. `fsname` is left alone when there is none.
void fat_label_from_dir(partition_record* part, const uint8_t* dir, size_t len, size_t max_entries);

// The boot sector's end marker, a jump instruction and one or two FATs: the
// quick test before anything else is looked at.
bool fat_boot_sector_marked(const fat_boot_sector* bs);
// The full test of the boot sector's fields, without reading anything.
// `disk_sector_size` is the disk's sector size, which the boot sector's must
// equal; 0 where there is no disk (a carved sector): then any multiple of 512.
// `verbose` < 0 says nothing; 0 logs why a sector is refused and what is
// unusual; above 0 also the geometry. 0 and the layout when it passes.
int fat_boot_sector_sane(const fat_boot_sector* bs, uint32_t disk_sector_size, int verbose, fat_layout* out);
// The fewest sectors each FAT of the volume must have.
uint64_t fat_min_length_of(const fat_layout& l);

int check_FAT(disk_record* disk, partition_record* part, int verbose);
// Validates `bs` against the disk; sets `upart_type` and may set `part_size`.
int test_FAT(disk_record* disk, const fat_boot_sector* bs, partition_record* part, int verbose,
             int dump);
// Info text and label by `upart_type`; 1 for a type that is not FAT.
int set_FAT_info(disk_record* disk, const fat_boot_sector* bs, partition_record* part);
// Label from the FAT32 root directory, else from the boot sector. Always 0.
int fat32_set_part_name(disk_record* disk, partition_record* part, const fat_boot_sector* bs);
// Fills a record for a boot sector found by the partition search; `backup` is
// set when `bs` was read where a FAT32 backup boot sector lies (sector 6).
int recover_FAT(disk_record* disk, const fat_boot_sector* bs, partition_record* part, int verbose,
                int dump, int backup);
// 0 when the first (at most 1000) sectors of both FAT copies are equal.
int comp_FAT(disk_record* disk, const partition_record* part, uint32_t fat_length, uint32_t reserved);
// The FAT entry of `cluster`, from the FAT starting `fat_start` disk sectors
// into the partition; 0 on a read error or a type other than FAT12/16/32.
uint32_t get_next_cluster(disk_record* disk, const partition_record* part, uint32_t upart_type,
                          uint32_t fat_start, uint32_t cluster);
// 1 when the partition is FAT by its Intel system type (Intel tables only) or
// by its file-system type.
int part_is_fat(const partition_record* part);

int check_OS2MB(disk_record* disk, partition_record* part, int verbose);
// `sector` holds at least 512 bytes.
int test_OS2MB(disk_record* disk, const uint8_t* sector, partition_record* part, int verbose, int dump);
