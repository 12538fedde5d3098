// Probes for the boot sectors of partitions that no table describes: used by
// the whole-disk layout and by the lost-partition search.
#pragma once

#include <cstdint>

#include "disk.h"
#include "partition.h"

// Tests the 4096 bytes in `buffer`, read at p->part_offset, for a FAT or NTFS
// boot sector or (on Intel disks) an extended boot record of an unrecognised
// logical partition. 1 found (p filled), 0 not.
int search_type_0(const uint8_t* buffer, disk_record* disk, partition_record* p, int verbose, int dump);

// Read 512 bytes at p->part_offset through read_fast (into `buffer`) and test
// them as a backup boot sector. 1 found (p filled), 0 not, -1 when nothing
// could be read.
int search_NTFS_backup(uint8_t* buffer, disk_record* disk, partition_record* p, int verbose, int dump);
int search_FAT_backup(uint8_t* buffer, disk_record* disk, partition_record* p, int verbose, int dump);
int search_exFAT_backup(uint8_t* buffer, disk_record* disk, partition_record* p);

// "%f" of a byte count in GiB, as the detail texts show sizes.
float size_in_gib(uint64_t size);
