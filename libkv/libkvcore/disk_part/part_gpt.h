// EFI GPT partition tables: the primary header at LBA 1 and its entry array,
// both guarded by CRC-32, and their backup at the disk's last LBA.
#pragma once

#include <cstdint>

#include "arch.h"

// Partition type GUIDs, as the 16 bytes stored on disk.
extern const uint8_t GPT_ENT_TYPE_MS_BASIC_DATA[16];
extern const uint8_t GPT_ENT_TYPE_MS_RESERVED[16];
extern const uint8_t GPT_ENT_TYPE_EFI[16];

// CRC-32 (reflected 0xEDB88320) of `len` bytes, continuing `crc`; start with
// 0xFFFFFFFF and complement the result.
uint32_t gpt_crc32(const uint8_t* buffer, uint32_t len, uint32_t crc);

// At most `n` UTF-16LE units up to the first zero unit, each as one byte (its
// low byte, or '?' above U+00FF); terminated when it stopped before `n`.
// Returns the characters written.
uint32_t gpt_name_to_text(char* out, const uint8_t* name, uint32_t n);

// The partitions of the primary table, or of the backup when the primary
// header or its array is damaged; null when neither is sound or none is used.
partition_list_node* read_table_gpt(disk_record* disk, int verbose, int saveheader);
// 1 when the disk holds a sound GPT (primary or backup), even one with no partition.
int gpt_table_present(disk_record* disk);
int check_part_gpt(disk_record* disk, int verbose, partition_record* part, int saveheader);
int is_type_known_gpt(const partition_record* part);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" of a GUID stored in GPT byte order;
// `out` holds 37 bytes.
void gpt_guid_to_text(const uint8_t* guid, char* out);
