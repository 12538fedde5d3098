// Taking the clusters that a file system still allocates out of a search
// space, so that a free-space carving pass searches only unallocated space.
// Each remover returns the file system's cluster size in bytes, or 0 when it
// could not read the file system (then little or nothing was removed).
#pragma once

#include <cstdint>

#include "disk.h"
#include "partition.h"

struct space_extent;

// FAT12, FAT16 and FAT32 (by the partition's upart_type).
uint32_t fat_remove_used_space(disk_record* disk, partition_record* part, space_extent* space);

// The walkers over FAT 1: `fat_start` and `data_start` count sectors of
// `sector_size` bytes from the partition start; clusters are numbered
// 2 .. cluster_count + 1. FAT12 and FAT16 also remove the system area
// (boot sector, FATs, root directory); FAT32 does not.
void fat12_remove_used_space(disk_record* disk, partition_record* part, space_extent* space, uint32_t fat_start,
                             uint32_t cluster_count, uint32_t data_start, uint32_t cluster_sectors,
                             uint32_t sector_size);
void fat16_remove_used_space(disk_record* disk, partition_record* part, space_extent* space, uint32_t fat_start,
                             uint32_t cluster_count, uint32_t data_start, uint32_t cluster_sectors,
                             uint32_t sector_size);
void fat32_remove_used_space(disk_record* disk, partition_record* part, space_extent* space, uint32_t fat_start,
                             uint32_t cluster_count, uint32_t data_start, uint32_t cluster_sectors,
                             uint32_t sector_size);

// exFAT, from the allocation bitmap named in the root directory.
uint32_t exfat_remove_used_space(disk_record* disk, partition_record* part, space_extent* space);

// NTFS, from $Bitmap through libntfs-3g.
uint32_t ntfs_remove_used_space(disk_record* disk, partition_record* part, space_extent* space);
