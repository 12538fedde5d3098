// Intel (MBR) partition tables: the master boot record and the chain of
// extended boot records.
#pragma once

#include <cstdint>

#include "arch.h"

// Byte offsets in a boot record and in one 16-byte entry.
enum : uint32_t {
    MBR_ENTRIES = 446,
    MBR_ENTRY_SIZE = 16,
    MBR_SIGNATURE = 510,
    MBR_E_BOOT_FLAG = 0,
    MBR_E_SYS_TYPE = 4,
    MBR_E_START_LBA = 8,
    MBR_E_SECTOR_COUNT = 12,
};

// Boot records read from one extended chain at the most: a damaged disk can
// link its records into a loop.
constexpr unsigned kMaxExtendedRecords = 128;

// What a disk's first sector holds as a master boot record.
enum mbr_kind : int {
    MBR_NO_TABLE = 0,    // no signature, no entry in use, or boot code where the entries belong
    MBR_PROTECTIVE = 1,  // an entry of type 0xEE guards a GPT (hybrid tables too)
    MBR_OWN_TABLE = 2,   // partitions of its own
};
// `sector` holds at least 512 bytes. A table's boot flags are 0x00 or 0x80:
// any other value is taken for boot code or a boot sector's bytes.
int mbr_table_kind(const uint8_t* sector);

int is_extended_type(uint32_t type);
partition_list_node* read_table_i386(disk_record* disk, int verbose, int saveheader);
partition_list_node* read_ext_chain_i386(disk_record* disk, partition_list_node* list, int verbose, int saveheader);
// Resets `p` for the Intel kind, fills it from the entry at `entry` (16 bytes)
// and runs its recognisers. Returns 0.
int entry_to_partition_i386(disk_record* disk, uint64_t base, partition_record* p, const uint8_t* entry,
                            uint32_t status, uint32_t order, int verbose, int saveheader);
int check_part_i386(disk_record* disk, int verbose, partition_record* p, int saveheader);
int check_part_any_fs(disk_record* disk, int verbose, partition_record* p);
int is_type_known_i386(const partition_record* p);
// Turns the boot record in `buffer` (read at p->part_offset) into a deleted
// logical partition. 0 when it did, 1 when not.
int recover_logical_from_ebr(disk_record* disk, const uint8_t* buffer, partition_record* p);
