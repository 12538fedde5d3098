// NTFS: boot-sector recognition, the volume name from $Volume, and bounded
// attribute lookups in raw MFT records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntfs3g.h"

#include "disk.h"
#include "partition.h"

// The first 512 bytes of a volume, as read. Fields are read with le16/le32/le64
// at their byte offsets (NTFS_BS_*), never through a struct layout.
struct ntfs_boot_sector {
    uint8_t raw[512];
};

enum : uint32_t {
    NTFS_BS_SYSTEM_ID = 3,             // "NTFS"
    NTFS_BS_BYTES_PER_SECTOR = 11,     // u16
    NTFS_BS_SECTORS_PER_CLUSTER = 13,  // u8
    NTFS_BS_RESERVED_SECTORS = 14,     // u16
    NTFS_BS_FATS = 16,                 // u8
    NTFS_BS_DIR_ENTRIES = 17,          // 2 bytes
    NTFS_BS_SECTORS16 = 19,            // 2 bytes
    NTFS_BS_FAT_LENGTH = 22,           // u16
    NTFS_BS_SECTORS_PER_TRACK = 24,    // u16
    NTFS_BS_HEADS = 26,                // u16
    NTFS_BS_TOTAL_SECT32 = 32,         // u32
    NTFS_BS_SECTORS_NR = 40,           // u64, the volume has this + 1 sectors
    NTFS_BS_MFT_LCN = 48,              // u64
    NTFS_BS_MFTMIRR_LCN = 56,          // u64
    NTFS_BS_CLUSTERS_PER_MFT = 64,     // s8
    NTFS_BS_CLUSTERS_PER_INDEX = 68,   // s8
    NTFS_BS_SERIAL = 72,               // u64, the volume serial; its low half is the one shown
    NTFS_BS_MARKER = 510,              // u16 0xAA55
};

enum : uint32_t {
    NTFS_MFT_RECORD_MIN = 256,
    NTFS_MFT_RECORD_MAX = 65536,
};

// 0 recognised (type 29 set in `upart_type`), 1 not (also on a short read).
int check_NTFS(disk_record* disk, partition_record* part, int verbose, int dump);
// Validation only; sets `upart_type` and may shrink `part_size` to the volume.
int test_NTFS(disk_record* disk, const ntfs_boot_sector* bs, partition_record* part, int verbose,
              int dump);
// Fills `part` from a boot sector found by the partition search. `backup` > 0:
// `bs` was read where a volume's last sector (its backup boot sector) would be,
// so `part_offset` is moved back to the volume's start.
int recover_NTFS(disk_record* disk, const ntfs_boot_sector* bs, partition_record* part, int verbose,
                 int dump, int backup);
// Info text and volume name; the result of ntfs_get_volume_name.
int set_NTFS_info(disk_record* disk, const ntfs_boot_sector* bs, partition_record* part, int verbose);
// Looks for `attr_type` (0x60, $VOLUME_NAME) in the first four MFT records.
// 1 name found, 0 not found, 1 or 2 when the MFT is unreadable or malformed.
int ntfs_get_volume_name(disk_record* disk, partition_record* part, const ntfs_boot_sector* bs,
                         uint32_t attr_type, int verbose);

// The attribute walk of a raw MFT record held in [record, end): 1 found (and
// copied into `fsname`), 0 end of the list, 2 malformed.
int ntfs_get_attr_mft(const uint8_t* record, uint32_t attr_type, partition_record* part,
                      const uint8_t* end, int verbose, const char* file_name);
int ntfs_get_attr(const uint8_t* attr, uint32_t attr_type, partition_record* part, const uint8_t* end,
                  int verbose, const char* file_name);

// The u16 bytes-per-sector field.
uint32_t ntfs_sector_size(const ntfs_boot_sector* bs);
// 1 and the low half of the volume serial in `serial` when the system id is
// "NTFS    "; else 0.
int ntfs_volume_serial(const ntfs_boot_sector* bs, uint32_t* serial);
// MFT record size in bytes from `clusters_per_mft_record`; 0 unless it is a
// power of two from 256 to 65536.
uint32_t ntfs_mft_record_size(const ntfs_boot_sector* bs);

// 1 for an Intel-table partition of system type 0x07 or 0x17, else 0.
int part_type_is_ntfs(const partition_record* part);

// Bounded check of a raw MFT record of `size` bytes: the header ("FILE",
// attrs_offset, bytes_in_use within the record and the buffer) and every
// attribute's length, name and resident value up to the end marker, with a
// resident $STANDARD_INFORMATION of at least 48 bytes and a resident
// $FILE_NAME holding 66 bytes plus its name. 0 when sound, else EIO (EINVAL
// for a null record). libntfs-3g's own lookup is only safe on records that
// pass this. The fix-ups must already be applied.
int mft_record_check(const void* record, size_t size);
// mft_record_check, also telling where the walk failed: `bad` receives the
// offset of the first attribute that is not sound (or of the missing end
// marker), 0 when the record is sound or its header is not.
int mft_record_walk(const void* record, size_t size, uint32_t* bad);

// Next attribute of `type` in the context (named and unnamed alike); NULL with
// errno EINVAL for a NULL context, EIO for a malformed record, or the lookup's
// errno (ENOENT) when there are no more. The context's record is checked first,
// taking its bytes_allocated (at most 65536) as the buffer size.
ATTR_RECORD* mft_find_attr(uint32_t type, ntfs_attr_search_ctx* ctx);
// First attribute of `type` in a raw record in memory (a pointer into it);
// NULL with errno EINVAL for a NULL record, EIO for a malformed one, ENOENT
// when absent. The buffer must hold the record's bytes_allocated bytes.
ATTR_RECORD* mft_find_first_attr(uint32_t type, MFT_RECORD* record);
