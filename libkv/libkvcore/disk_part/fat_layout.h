// FAT on-disk structures past the boot sector: short and long directory
// entries, FAT12/16/32 entries, where the data area starts and how long a
// FAT must be. Every reader of these bytes goes through here; the boot
// sector's own fields are in fat.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "endian.h"

// ---------------------------------------------------------------- directory entries

constexpr size_t FAT_DIR_ENTRY_SIZE = 32;

// Byte offsets of a short (8.3) directory entry.
enum : size_t {
    FAT_DE_NAME = 0,         // 8 bytes, blank-padded
    FAT_DE_EXT = 8,          // 3 bytes, blank-padded
    FAT_DE_ATTR = 11,        // u8
    FAT_DE_CASE = 12,        // u8, lower-case flags of name and extension
    FAT_DE_CTIME_MS = 13,    // u8, creation time in 10 ms units
    FAT_DE_CTIME = 14,       // u16
    FAT_DE_CDATE = 16,       // u16
    FAT_DE_ADATE = 18,       // u16, last access
    FAT_DE_CLUSTER_HI = 20,  // u16, FAT32: high half of the first cluster
    FAT_DE_MTIME = 22,       // u16
    FAT_DE_MDATE = 24,       // u16
    FAT_DE_CLUSTER_LO = 26,  // u16
    FAT_DE_SIZE = 28,        // u32
};
constexpr size_t FAT_DE_NAME_LEN = 11;  // name and extension together

// Byte offsets of a long-name entry (attribute FAT_ATTR_LONG_NAME).
enum : size_t {
    FAT_LFN_ORDER = 0,     // u8, sequence number; FAT_LFN_LAST on the last piece
    FAT_LFN_ATTR = 11,     // u8
    FAT_LFN_TYPE = 12,     // u8, 0
    FAT_LFN_CHECKSUM = 13, // u8, of the short name it belongs to
    FAT_LFN_CLUSTER = 26,  // u16, always 0
};

// Where the 13 UTF-16 units of a long-name piece lie.
constexpr size_t FAT_LFN_UNIT_OFFSETS[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Attribute bits; FAT_ATTR_LONG_NAME is the whole byte of a long-name entry.
constexpr uint8_t FAT_ATTR_READ_ONLY = 0x01;
constexpr uint8_t FAT_ATTR_HIDDEN = 0x02;
constexpr uint8_t FAT_ATTR_SYSTEM = 0x04;
constexpr uint8_t FAT_ATTR_VOLUME = 0x08;
constexpr uint8_t FAT_ATTR_DIRECTORY = 0x10;
constexpr uint8_t FAT_ATTR_ARCHIVE = 0x20;
constexpr uint8_t FAT_ATTR_LONG_NAME = 0x0F;

// First name byte: end of the directory, deleted entry, and the stand-in for
// a real 0xE5 (a lead byte of a double-byte character).
constexpr uint8_t FAT_DE_END = 0x00;
constexpr uint8_t FAT_DE_DELETED = 0xE5;
constexpr uint8_t FAT_DE_E5_STAND_IN = 0x05;
constexpr uint8_t FAT_LFN_LAST = 0x40;

// `e` holds FAT_DIR_ENTRY_SIZE bytes.
inline uint8_t fat_de_attr(const uint8_t* e) { return e[FAT_DE_ATTR]; }
inline bool fat_de_is_long(const uint8_t* e) { return e[FAT_DE_ATTR] == FAT_ATTR_LONG_NAME; }
inline uint16_t fat_de_cluster_hi(const uint8_t* e) { return le16(e + FAT_DE_CLUSTER_HI); }
inline uint16_t fat_de_cluster_lo(const uint8_t* e) { return le16(e + FAT_DE_CLUSTER_LO); }
inline uint32_t fat_de_first_cluster(const uint8_t* e)
{
    return (static_cast<uint32_t>(fat_de_cluster_hi(e)) << 16) | fat_de_cluster_lo(e);
}
inline uint32_t fat_de_size(const uint8_t* e) { return le32(e + FAT_DE_SIZE); }

// A volume-label entry: the label bit set, not deleted, and not a long-name
// piece (nor anything else with all four low bits set).
inline bool fat_de_is_label(const uint8_t* e)
{
    const uint8_t attr = fat_de_attr(e);
    return (attr & FAT_ATTR_VOLUME) != 0 && (attr & FAT_ATTR_LONG_NAME) != FAT_ATTR_LONG_NAME &&
           e[0] != FAT_DE_DELETED;
}

// ---------------------------------------------------------------- FAT entries

// Bits of one FAT entry by the cluster count (what decides the type).
inline unsigned fat_entry_bits(uint64_t cluster_count)
{
    return cluster_count <= 4084 ? 12 : cluster_count <= 65524 ? 16 : 32;
}

// Byte offset of the entry of `cluster` in its FAT; a 12-bit entry takes the
// two bytes there.
inline uint64_t fat_entry_offset(unsigned bits, uint64_t cluster)
{
    return bits == 12 ? cluster + cluster / 2 : cluster * (bits / 8);
}

// Bytes an entry is read from: 2 for FAT12 and FAT16, 4 for FAT32.
inline unsigned fat_entry_bytes(unsigned bits) { return bits == 32 ? 4 : 2; }

// The entry of `cluster` from the fat_entry_bytes(bits) bytes at `p` (found at
// fat_entry_offset); FAT32's top four bits are reserved and dropped.
inline uint32_t fat_entry_decode(unsigned bits, const uint8_t* p, uint64_t cluster)
{
    if (bits == 12) {
        const uint32_t v = le16(p);
        return (cluster & 1) ? v >> 4 : v & 0x0FFF;
    }
    if (bits == 16)
        return le16(p);
    return le32(p) & 0x0FFFFFFF;
}

// The highest entry value that names a cluster; those above it are
// reserved, bad-cluster and end-of-chain marks. A FAT12 volume may have
// clusters up to 0xFF6 (4084 of them, and mkfs.fat makes that many): only
// 0xFF7 (bad) and 0xFF8 to 0xFFF (ends) are marks there.
inline uint32_t fat_entry_max_cluster(unsigned bits)
{
    return bits == 12 ? 0x0FF6 : bits == 16 ? 0xFFEF : 0x0FFFFFEF;
}

// A decoded entry as a chain step: 0 free, 1 the chain ends there (an end,
// bad-cluster or reserved mark, or the value 1), else the next cluster.
inline uint32_t fat_entry_next(unsigned bits, uint32_t entry)
{
    if (entry == 0)
        return 0;
    return entry == 1 || entry > fat_entry_max_cluster(bits) ? 1 : entry;
}

// ---------------------------------------------------------------- geometry

// First sector of the data area (cluster 2): after the reserved sectors, the
// FATs and the fixed root directory of `root_entries` entries (0 on FAT32).
// `sector_size` is not 0.
inline uint64_t fat_data_start(uint32_t reserved, uint32_t fats, uint32_t fat_length, uint32_t root_entries,
                               uint32_t sector_size)
{
    const uint64_t root_start = reserved + static_cast<uint64_t>(fats) * fat_length;
    const uint64_t root_sectors =
        (static_cast<uint64_t>(root_entries) * FAT_DIR_ENTRY_SIZE + sector_size - 1) / sector_size;
    return root_start + root_sectors;
}

// The fewest sectors a FAT of `bits`-bit entries needs for `cluster_count`
// clusters (with the two reserved entries and slack for a partial sector).
// `sector_size` is not 0; 64-bit so that a count near 2^32 does not wrap.
inline uint64_t fat_min_length(unsigned bits, uint64_t cluster_count, uint64_t sector_size)
{
    if (bits == 12)
        return ((cluster_count + (2 * sector_size) / 3 + 1) * 3 / 2) / sector_size;
    const uint64_t bytes = bits / 8;
    return ((cluster_count + sector_size / bytes + 1) * bytes) / sector_size;
}
