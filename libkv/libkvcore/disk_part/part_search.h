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

// A partition of a table whose first sector holds no file system it names:
// the volume is taken from its backup boot sector where that lies in the
// partition and describes a volume starting at the partition's start (FAT32:
// sector 6; exFAT: the boot region after the first; NTFS: the partition's
// last sector). The file-system fields of `p` are filled, its place and its
// table's fields kept. 0 found, 1 not.
int check_part_backup(disk_record* disk, int verbose, partition_record* p);

// "%f" of a byte count in GiB, as the detail texts show sizes.
float size_in_gib(uint64_t size);

// ---- The lost-partition search ----

constexpr unsigned kMaxLocationGenerators = 128;
constexpr unsigned kMaxSearchCandidates = 1023;

// The probe locations start, start + step, start + 2 * step, ...
struct location_generator {
    uint64_t start;
    uint64_t step;
};

struct location_generator_table {
    location_generator gen[kMaxLocationGenerators];
    unsigned count;
};

// Adds {start, step} unless a generator of the table already covers it; one
// that it covers is widened (smaller step) or extended (earlier start) instead.
// A step of 0 or a full table adds nothing.
void location_generator_add(location_generator_table* table, uint64_t start, uint64_t step);
// Moves every generator's start past `location` and returns the smallest start
// (UINT64_MAX for an empty table). A start that would pass UINT64_MAX stays there.
uint64_t location_generator_next(location_generator_table* table, uint64_t location);

// Sorted, distinct probe locations off the generators' progressions.
struct search_candidates {
    uint64_t offset[kMaxSearchCandidates];
    unsigned count;
};

// An offset already present, or one more for a full list, changes nothing.
void search_candidates_add(search_candidates* list, uint64_t offset);
// Drops every offset at or below `location`.
void search_candidates_drop_through(search_candidates* list, uint64_t location);

// Walks the disk for boot sectors of partitions no table describes. `known`
// only lends its offsets as probe locations; `mib` > 0 also probes around
// every 1 MiB boundary. Returns a new sorted list of deleted partitions (null
// when none was found), owned by the caller. A disk without sector size,
// heads or sectors per track is refused: null, nothing read or reported.
// Progress and stop requests go through task_hooks.h.
partition_list_node* search_part(disk_record* disk, const partition_list_node* known, int verbose, int dump,
                                 int reserved1, int reserved2, int mib);
// The engine's entry point: the same as search_part.
partition_list_node* search_part_api(disk_record* disk, const partition_list_node* known, int verbose,
                                     int dump, int reserved1, int reserved2, int mib);

// Logs why the partitions of `list` (all ending past the disk's end) cannot
// be recovered. The list is left to the caller.
void log_partitions_past_disk_end(disk_record* disk, const partition_list_node* list);
