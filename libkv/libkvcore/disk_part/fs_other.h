// Recognisers for the file systems other than FAT and NTFS: exFAT (with the
// cluster arithmetic the used-space removal needs), ISO 9660, btrfs, cramfs,
// HPFS, NetWare and gfs2, plus the combined test for Linux-style volumes.
//
// Each kind comes as a check (reads a fixed area of the partition), a test
// (judges a buffer alone) and, where the format has one, an info step.
// Checks and tests return 0 for a match and 1 for no match; nothing is ever
// written to the disk, and a refused partition record keeps its values.
#pragma once

#include <cstdint>

#include "disk.h"
#include "partition.h"

// The 512-byte main boot sector of an exFAT volume, as read from the disk.
// Fields are read through the accessors below, never through a struct layout.
struct exfat_boot_sector {
    uint8_t raw[512];
};
static_assert(sizeof(exfat_boot_sector) == 512, "an exFAT boot sector is 512 bytes");

// Views a buffer of at least 512 bytes as a boot sector.
inline const exfat_boot_sector* exfat_boot_sector_at(const void* buffer)
{
    return static_cast<const exfat_boot_sector*>(buffer);
}

enum : uint32_t {
    EXFAT_BOOT_SECTOR_SIZE = 512,
    EXFAT_BOOT_REGION_SECTORS = 12,  // the backup boot region follows the main one
    EXFAT_MIN_SECTOR_SHIFT = 9,
    EXFAT_MAX_SECTOR_SHIFT = 12,
    EXFAT_MAX_CLUSTER_SHIFT = 25,    // bytes-per-sector shift + sectors-per-cluster shift
};

// Raw fields (sector counts are in the volume's own sectors).
uint64_t exfat_partition_offset(const exfat_boot_sector* bs);
uint64_t exfat_volume_length(const exfat_boot_sector* bs);
uint32_t exfat_fat_offset(const exfat_boot_sector* bs);
uint32_t exfat_cluster_heap_offset(const exfat_boot_sector* bs);
uint32_t exfat_cluster_count(const exfat_boot_sector* bs);
uint32_t exfat_root_cluster(const exfat_boot_sector* bs);
uint32_t exfat_sector_shift(const exfat_boot_sector* bs);
uint32_t exfat_cluster_sector_shift(const exfat_boot_sector* bs);
// 1 and the volume serial in `serial` when the name is "EXFAT   "; else 0.
int exfat_volume_serial(const exfat_boot_sector* bs, uint32_t* serial);

// exFAT directory entries: 32 bytes, the first of them the entry's type.
enum : size_t {
    EXFAT_DE_SIZE = 32,
    EXFAT_DE_TYPE = 0,
    EXFAT_DE_FIRST_CLUSTER = 20,
};
enum : uint8_t { EXFAT_DE_ALLOCATION_BITMAP = 0x81 };
// 1 and the first cluster of the allocation bitmap in `cluster` when one of
// the whole entries of `dir` (`size` bytes) is its entry; else 0.
int exfat_find_bitmap(const uint8_t* dir, size_t size, uint32_t* cluster);

// 1 when both shifts are in range (sector shift 9..12, their sum at most 25),
// so that sector and cluster sizes can be computed; else 0.
int exfat_shifts_valid(const exfat_boot_sector* bs);
// Sector size in bytes, 0 when the shifts are out of range.
uint32_t exfat_sector_size(const exfat_boot_sector* bs);
// Cluster size in bytes, 0 when the shifts are out of range.
uint32_t exfat_cluster_size(const exfat_boot_sector* bs);

// Byte offset of a cluster from the volume start; cluster 2 is the first of
// the cluster heap. UINT64_MAX when the shifts are out of range.
uint64_t exfat_cluster_to_offset(const exfat_boot_sector* bs, uint32_t cluster);
// Reads one cluster (exfat_cluster_size bytes) at part_offset +
// exfat_cluster_to_offset into `buffer`. The result is not reported: nothing is
// read when the shifts are out of range, and a failed read leaves the buffer
// to whatever the disk's read made of it.
void exfat_read_cluster(disk_record* disk, const partition_record* part, const exfat_boot_sector* bs,
                        uint8_t* buffer, uint32_t cluster);

// Accepts the marker, the name "EXFAT   " and in-range shifts; sets upart_type.
int test_exFAT(const exfat_boot_sector* bs, partition_record* part);
// Clears fsname; info "exFAT", or the backup text when sb_offset is set. Always 0.
int set_exFAT_info(partition_record* part);
int check_exFAT(disk_record* disk, partition_record* part);
// Fills a partition record from a boot sector read at part_offset by the
// search: sizes, Intel and GPT types, and the move back to the volume start
// when the sector read is the backup boot sector.
int recover_exFAT(disk_record* disk, const exfat_boot_sector* bs, partition_record* part);

// ISO 9660: `descriptor` is a volume descriptor of at least ISO_DESCRIPTOR_SIZE bytes.
enum : uint32_t { ISO_DESCRIPTOR_OFFSET = 32768, ISO_DESCRIPTOR_SIZE = 2048 };
int test_ISO(const uint8_t* descriptor, partition_record* part);
int set_ISO_info(const uint8_t* descriptor, partition_record* part);
int check_ISO(disk_record* disk, partition_record* part);
// test_ISO and set_ISO_info on a descriptor the caller has read; also sets
// part_size and blocksize when the both-endian fields agree. `verbose` and
// `dump` select no output.
int recover_ISO(disk_record* disk, const uint8_t* descriptor, partition_record* part, int verbose,
                int dump);

// btrfs: `sb` is a superblock of at least BTRFS_SUPERBLOCK_SIZE bytes.
enum : uint32_t { BTRFS_SUPERBLOCK_OFFSET = 65536, BTRFS_SUPERBLOCK_SIZE = 4096 };
int test_btrfs(const uint8_t* sb, partition_record* part);
int set_btrfs_info(const uint8_t* sb, partition_record* part);
int check_btrfs(disk_record* disk, partition_record* part, int verbose);

// cramfs: `sb` is a superblock of at least CRAMFS_SUPERBLOCK_SIZE bytes.
enum : uint32_t { CRAMFS_SUPERBLOCK_OFFSET = 512, CRAMFS_SUPERBLOCK_SIZE = 512 };
int test_cramfs(disk_record* disk, const uint8_t* sb, partition_record* part, int verbose);
int set_cramfs_info(const uint8_t* sb, partition_record* part);
int check_cramfs(disk_record* disk, partition_record* part, int verbose);

// HPFS: `sector` is the partition's first sector, at least 512 bytes. Sets
// part_size from the BIOS parameter block as well as upart_type.
int test_HPFS(disk_record* disk, const uint8_t* sector, partition_record* part, int verbose, int dump);
int check_HPFS(disk_record* disk, partition_record* part, int verbose);

// NetWare: `sector` is the partition's first 512 bytes.
int test_netware(const uint8_t* sector, partition_record* part);
int check_netware(disk_record* disk, partition_record* part);

// gfs2: `sb` is the 512 bytes at 64 KiB into the partition.
enum : uint32_t { GFS2_SUPERBLOCK_OFFSET = 65536, GFS2_SUPERBLOCK_SIZE = 512 };
int test_gfs2(const uint8_t* sb, partition_record* part);
// Clears info (the label is left as it was). Always 0.
int set_gfs2_info(partition_record* part);
int check_gfs2(disk_record* disk, partition_record* part);

// cramfs, then btrfs, then gfs2; 0 as soon as one recognises the partition.
int check_linux_fs(disk_record* disk, partition_record* part, int verbose);
