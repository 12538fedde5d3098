// The search space of a carving pass: the source byte ranges still to be
// examined, as a sorted list of disjoint extents with a head node.
#pragma once

#include <cstdint>

#include "disk.h"
#include "partition.h"

struct format_stats;

// One extent. The head of a list is an extent too (its own fields unused);
// the list is circular, in ascending order of `first`, extents never overlap.
struct space_extent {
    space_extent* next;
    space_extent* prev;
    uint64_t first;        // absolute source offset, inclusive
    uint64_t last;         // inclusive; first <= last
    format_stats* found;   // a file of this format begins at `first`
    uint32_t in_file;      // 1 once a file start or file data was marked at `first`
};

inline uint64_t space_extent_size(const space_extent* e) { return e->last - e->first + 1; }

// A new, unlinked extent (never null: the process ends when memory runs out).
space_extent* space_extent_new(uint64_t first, uint64_t last, format_stats* found, uint32_t in_file);
// Links `node` right after / right before `pos`.
void space_extent_insert_after(space_extent* node, space_extent* pos);
void space_extent_insert_before(space_extent* node, space_extent* pos);
// Unlinks and frees one extent.
void space_extent_delete(space_extent* e);

// Makes `head` an empty list.
void search_space_init(space_extent* head);
bool search_space_is_empty(const space_extent* head);
// Appends [first, last] at the end; keeping the order is the caller's part.
// Nothing is added when first > last.
void search_space_append(space_extent* head, uint64_t first, uint64_t last, format_stats* found);

// Appends the partition's bytes, cut at the disk's end (both its working and
// its reported size). Nothing when the partition has no byte on the disk.
void search_space_from_partition(space_extent* head, disk_record* disk, const partition_record* part);
// Appends [0, real_size - 1] (nothing for a disk of size 0).
void search_space_from_disk(space_extent* head, disk_record* disk);

// Takes what the partition's file system allocates out of the list (FAT12/16/32,
// exFAT, NTFS). The file system's cluster size in bytes, or 0 (other types,
// unreadable boot sector); 0 means no preset block size.
uint32_t search_space_drop_used(disk_record* disk, partition_record* part, space_extent* head);

// Removes every byte of [first, last]. An extent that loses its first byte
// loses its `found` mark; one that contains the range is split in two (the
// upper part without `found`, `in_file` 0). Works from the end of the list,
// where the ascending removals of the used-space walkers land.
void search_space_remove(space_extent* head, uint64_t first, uint64_t last);

// Records that a file of `stats` begins at `location`: `extent` itself when
// location is its first byte, else the upper part split off at `location`
// (marked). An extent that does not hold `location` is returned unchanged;
// null gives null.
space_extent* search_space_mark_file_start(space_extent* extent, uint64_t location, format_stats* stats);

// Steps back from `*current` to the nearest extent with a `found` mark, giving
// up after 10 extents or 1 GiB: 0 with `*current` and `*location` moved there,
// or -1 with both left alone.
int search_space_find_prev_start(space_extent* head, space_extent** current, uint64_t* location);

// Where a pass starts: the `first` of `current`.
uint64_t search_space_resume_location(const space_extent* current);

// The largest power of two from 65536 down to `minimum` on whose grid all
// marked file starts share one remainder (returned in `*offset`). An empty
// list gives `minimum` and offset 0.
uint32_t search_space_guess_block_size(const space_extent* head, uint32_t minimum, uint64_t* offset);

// Raises every extent's `first` onto the grid (offset mod block_size); an
// extent left with nothing is freed. A block size of 0 changes nothing.
void search_space_align_to_blocks(uint32_t block_size, space_extent* head, uint64_t offset);

// One line per extent to the record layer's log (level 8): "* " before the
// current one, then "first/unit-last/unit: ext". Nothing for verbosity <= 0.
void search_space_log(const space_extent* head, const space_extent* current, uint32_t unit, int verbosity);

// Frees every extent; the head stays, as an empty list.
void search_space_free(space_extent* head);

// Moves the position (`*current`, `*offset`) one block on: within the extent
// while a block starts at or before its last byte, else to the next extent's
// first byte (the head once the last extent is done). Nothing at the head;
// a block size of 0 goes straight to the next extent.
void search_space_next_block(space_extent* head, space_extent** current, uint64_t* offset, uint32_t block_size);
