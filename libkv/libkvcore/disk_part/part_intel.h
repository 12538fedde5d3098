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
