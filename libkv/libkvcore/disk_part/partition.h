// Partition records, sorted partition lists, CHS arithmetic and size texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct arch_record;
struct disk_record;

// A CHS address (sectors count from 1) or, in a disk record, a geometry.
struct chs_record {
    uint32_t cylinder;
    uint32_t head;
    uint32_t sector;
};

enum part_status : uint32_t {
    STATUS_DELETED = 0,
    STATUS_PRIMARY = 1,
    STATUS_PRIMARY_BOOT = 2,
    STATUS_LOGICAL = 3,
    STATUS_EXT = 4,
    STATUS_EXT_IN_EXT = 5,
};

// File-system type numbers (`upart_type`).
enum upart_type_t : uint32_t {
    UP_UNK = 0,
    UP_BEOS = 1,
    UP_BTRFS = 2,
    UP_CRAMFS = 3,
    UP_EXFAT = 4,
    UP_EXT2 = 5,
    UP_EXT3 = 6,
    UP_EXT4 = 7,
    UP_FAT12 = 9,
    UP_FAT16 = 10,
    UP_FAT32 = 11,
    UP_FREEBSD = 13,
    UP_GFS2 = 14,
    UP_HFS = 15,
    UP_HFSP = 16,
    UP_HFSX = 17,
    UP_HPFS = 18,
    UP_ISO = 19,
    UP_JFS = 20,
    UP_LINSWAP = 21,
    UP_LINSWAP2 = 22,
    UP_LUKS = 23,
    UP_LVM = 24,
    UP_LVM2 = 25,
    UP_MD = 26,
    UP_MD1 = 27,
    UP_NETWARE = 28,
    UP_NTFS = 29,
    UP_OPENBSD = 30,
    UP_OS2MB = 31,
    UP_RFS = 32,
    UP_RFS2 = 33,
    UP_RFS3 = 34,
    UP_RFS4 = 35,
    UP_SUN = 36,
    UP_SYSV4 = 37,
    UP_UFS = 38,
    UP_UFS2 = 39,
    UP_VMFS = 40,
    UP_XFS = 41,
    UP_XFS2 = 42,
    UP_XFS3 = 43,
    UP_XFS4 = 44,
    UP_ZFS = 45,
};

// Name of a file-system type number ("Unknown" for 0; null for numbers
// without a name).
const char* upart_type_name(uint32_t upart_type);

struct partition_record {
    char fsname[80];          // volume label, trailing blanks removed
    char gpt_name[80];        // name from a GPT entry
    char info[80];            // what the recogniser had to say
    uint64_t part_offset;     // first byte on the disk
    uint64_t part_size;       // bytes
    uint64_t sb_origin;       // where the boot sector / superblock belongs
    uint64_t sb_offset;       // where the one actually used was found
    uint32_t sb_size;
    uint32_t blocksize;
    uint8_t part_guid[16];    // as stored on disk
    uint8_t gpt_type_guid[16];
    uint32_t part_type;       // Intel system type byte, 0 = none
    uint32_t upart_type;      // upart_type_t
    uint32_t status;          // part_status
    uint32_t order;           // 1-based position in the table, 255 = none
    uint32_t errcode;
    const arch_record* arch;
};

struct partition_list_node {
    partition_record* part;
    partition_list_node* prev;
    partition_list_node* next;
    uint32_t to_remove;
};

partition_record* part_record_new(const arch_record* arch);
// Resets everything but `part_offset`.
void part_record_reset(partition_record* part, const arch_record* arch);
void copy_partition_record(partition_record* dst, const partition_record* src);
// Copies at most `len` characters into `fsname` and drops blanks at its end.
void part_set_fsname_trimmed(partition_record* part, const char* src, size_t len);

partition_list_node* part_list_node_new(partition_record* part);
// Inserts `part` keeping the list sorted by offset, then size (then boot-sector
// offset when `compare_sb` is set). A duplicate (same offset, size and Intel
// type, and same or unknown file system, without `compare_sb`) is not linked:
// `*duplicate` becomes 1 and the caller still owns `part`.
partition_list_node* part_list_insert_sorted(partition_list_node* head, partition_record* part,
                                             int compare_sb, int* duplicate);
// Frees every node and its record.
void part_list_free_all(partition_list_node* head);

// The owner of a whole list (nodes and records).
struct part_list_deleter {
    void operator()(partition_list_node* head) const { part_list_free_all(head); }
};
using part_list_ptr = std::unique_ptr<partition_list_node, part_list_deleter>;

// Holds a partition a table gives against the end of its disk. One that
// starts past the end is no part of this disk: 1, leave it out. One that
// starts inside and ends past is cut at the end, as a copy of a larger disk
// broken off leaves it: 0, kept. Both add a line to the disk's table note
// naming `table` ("MBR", "GPT") and the partition's `number`.
int part_fit_to_disk(disk_record* disk, partition_record* part, const char* table, uint32_t number);

uint32_t chs_to_sector(const disk_record* disk, uint32_t cylinder, uint32_t head, uint32_t sector);
uint32_t offset_to_sector(const disk_record* disk, uint64_t offset);
uint32_t offset_to_head(const disk_record* disk, uint64_t offset);
uint32_t offset_to_cylinder(const disk_record* disk, uint64_t offset);
void offset_to_chs(const disk_record* disk, uint64_t offset, chs_record* out);
// Warns (level 64) where a boot sector's heads per cylinder or sectors per
// track differ from the disk's; `fs` names the file system in the message.
void warn_geometry_mismatch(const disk_record* disk, uint32_t heads, uint32_t secs_track, const char* fs);

// "512 B", "10 KB / 10 KiB", ... "500 GB / 465 GiB". `out` holds at least 64 bytes.
void size_to_text(uint64_t size, char* out);
