// Partition-table kinds: Intel (MBR), EFI GPT and "None" (one file system
// over the whole disk), each a constant record of operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disk.h"
#include "partition.h"

struct arch_record {
    const char* name;         // "Intel", "EFI GPT", "None"
    const char* option_name;  // "partition_i386", "partition_gpt", "partition_none"
    const char* help_text;    // may be null
    partition_list_node* (*read_part_table)(disk_record* disk, int verbose, int saveheader);
    int (*write_part_table)(disk_record* disk, const partition_list_node* list, int flag);
    partition_list_node* (*number_partitions)(const disk_record* disk, partition_list_node* list);
    void (*geometry_from_boot_sector)(const uint8_t* buffer, int verbose, chs_record* geometry);
    int (*check_partition)(disk_record* disk, int verbose, partition_record* part, int saveheader);
    int (*write_boot_code)(disk_record* disk);
    void (*previous_status)(const disk_record* disk, partition_record* part);
    void (*next_status)(const disk_record* disk, partition_record* part);
    int (*check_table_layout)(disk_record* disk, const partition_list_node* list);
    uint32_t (*get_part_type)(const partition_record* part);
    int (*set_part_type)(partition_record* part, uint32_t type);
    void (*init_table_layout)(disk_record* disk, partition_list_node* list);
    int (*erase_part_table)(disk_record* disk);
    const char* (*part_type_name)(const partition_record* part);
    int (*is_part_type_known)(const partition_record* part);
};

extern const arch_record arch_intel;
extern const arch_record arch_gpt;
extern const arch_record arch_none;

// Chooses the disk's kind: "None" when its start holds a file system, else
// EFI GPT when a valid GPT is there, else Intel when an MBR is; a disk where
// none reads keeps the kind it had.
void autodetect_arch(disk_record* disk);
// The sector size the first `len` bytes of an image show: where its GPT
// header lies ("EFI PART" at byte 512, 1024, 2048 or 4096), else the bytes
// per sector of a FAT, NTFS or exFAT boot sector at byte 0 when that is one
// of those four. 0 when they show none.
uint32_t image_sector_size(const uint8_t* head, size_t len);
// autodetect_arch, then the chosen kind's table.
partition_list_node* read_partition_table_auto(disk_record* disk);

// The whole-disk layout: always one partition over the whole disk, with the
// file system that was recognised in it (or none).
partition_list_node* read_part_none(disk_record* disk, int verbose, int saveheader);
int check_part_none(disk_record* disk, int verbose, partition_record* part, int saveheader);
