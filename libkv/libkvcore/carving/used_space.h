// Taking the clusters that a file system still allocates out of a search
// space, so that a free-space carving pass searches only unallocated space.
// Each remover returns the file system's cluster size in bytes, or 0 when it
// could not read the file system (then little or nothing was removed).
#pragma once

#include <cstdint>

#include "disk.h"
#include "partition.h"

struct space_extent;

// FAT12, FAT16 and FAT32 (by the partition's upart_type). Clusters that the
// boot sector places past the partition's end are not walked.
uint32_t fat_remove_used_space(disk_record* disk, partition_record* part, space_extent* space);

// The walkers over FAT 1: `fat_start` and `data_start` count sectors of
// `sector_size` bytes from the partition start; clusters are numbered
// 2 .. cluster_count + 1. Each first removes the system area (reserved
// sectors, FATs, FAT12/16 root directory), so that what stays begins in the
// cluster area.
void fat12_remove_used_space(disk_record* disk, partition_record* part, space_extent* space, uint32_t fat_start,
                             uint32_t cluster_count, uint32_t data_start, uint32_t cluster_sectors,
                             uint32_t sector_size);
void fat16_remove_used_space(disk_record* disk, partition_record* part, space_extent* space, uint32_t fat_start,
                             uint32_t cluster_count, uint32_t data_start, uint32_t cluster_sectors,
                             uint32_t sector_size);
void fat32_remove_used_space(disk_record* disk, partition_record* part, space_extent* space, uint32_t fat_start,
                             uint32_t cluster_count, uint32_t data_start, uint32_t cluster_sectors,
                             uint32_t sector_size);

// exFAT, from the allocation bitmap named in the root directory; everything
// before the cluster heap leaves too.
uint32_t exfat_remove_used_space(disk_record* disk, partition_record* part, space_extent* space);

// NTFS, from $Bitmap through libntfs-3g.
uint32_t ntfs_remove_used_space(disk_record* disk, partition_record* part, space_extent* space);

struct ntfs_boot_sector;
// The clusters that the NTFS remover walks: the smaller of the boot sector's
// sector count and the partition's, over the sectors per cluster, in 64 bits
// (a volume of 2^32 sectors or more must not wrap). 0 without a cluster size.
uint64_t ntfs_walked_clusters(const ntfs_boot_sector* bs, uint64_t part_size);

// The NTFS cluster walk over any bitmap source, in chunks of 512 bytes (4096
// clusters). The reader fills `size` bytes of the bitmap from `byte_offset`
// (bytes it cannot deliver stay 0) and answers one of these.
enum : int {
    NTFS_BITMAP_OK = 0,
    NTFS_BITMAP_NO_OPEN = 1,
    NTFS_BITMAP_NO_READ = 2,
};
enum : uint32_t { NTFS_BITMAP_CHUNK = 512 };
using ntfs_bitmap_reader = int (*)(void* context, uint64_t byte_offset, uint8_t* chunk, uint32_t size);
// Removes every allocated cluster n (at part_offset + n * cluster_size) below
// cluster_count. A failing reader ends the walk with its answer: the runs
// removed so far stay removed, the pending one is dropped.
int ntfs_remove_clusters_by_bitmap(space_extent* space, uint64_t part_offset, uint64_t cluster_count,
                                   uint32_t cluster_size, ntfs_bitmap_reader read, void* context);
