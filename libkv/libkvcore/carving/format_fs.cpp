// File-system structures as carvable formats: a FAT boot sector with the
// volume behind it, the first cluster of a FAT subdirectory, runs of FAT
// directory entries and NTFS MFT records. The FAT and Unformat readers also
// ask these checks whether a sector they read is such a structure.
#include <cstring>

#include "carve.h"
#include "endian.h"
#include "fat.h"
#include "fat_layout.h"
#include "file_hint.h"
#include "formats.h"
#include "ntfs_layout.h"
#include "signature.h"

namespace {

// ---------------------------------------------------------------- fat

const uint8_t kBootMarker[2] = {0x55, 0xAA};

int fat_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (buffer_size < sizeof(fat_boot_sector))
        return 0;
    const fat_boot_sector* bs = fat_boot_sector_at(buffer);
    // No disk to compare with: the boot sector's own sector size must be plausible.
    fat_layout l;
    if (fat_boot_sector_sane(bs, 0, -1, &l) != 0 || l.fat_length < fat_min_length_of(l))
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = fat_hint.extension;
    candidate->expected_size = l.volume_sectors * l.sector_size;
    candidate->block_check = block_check_stop_at_expected;
    return 1;
}

// ---------------------------------------------------------------- fatdir / fatseg

constexpr uint32_t kEntrySize = FAT_DIR_ENTRY_SIZE;
constexpr uint32_t kSegmentLimit = 4096;  // bytes of a buffer that the segment test looks at

const uint8_t kDotEntry[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const uint8_t kDotDotEntry[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

int fatdir_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                        carve_record* candidate)
{
    if (buffer_size < 2 * kEntrySize || fat_de_attr(buffer) != FAT_ATTR_DIRECTORY ||
        fat_de_attr(buffer + kEntrySize) != FAT_ATTR_DIRECTORY ||
        memcmp(buffer, kDotEntry, sizeof kDotEntry) != 0 ||
        memcmp(buffer + kEntrySize, kDotDotEntry, sizeof kDotDotEntry) != 0)
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = fatdir_hint.extension;
    return 1;
}

// Attributes 0x10..0x2F: a directory has no size, an archived file has one,
// unless it is empty: no size and no cluster.
bool short_entry_ok(const uint8_t* entry)
{
    const uint8_t kind = fat_de_attr(entry) >> 4;
    const uint32_t size = fat_de_size(entry);
    if (kind == 2 && size == 0 && fat_de_first_cluster(entry) != 0)
        return false;
    if (kind == 1 && size != 0)
        return false;
    return entry[0] != FAT_DE_END;
}

bool long_entry_ok(const uint8_t* entry)
{
    const uint8_t seq = entry[FAT_LFN_ORDER];
    return le16(entry + FAT_LFN_CLUSTER) == 0 &&
           (seq == FAT_DE_DELETED || (seq >= FAT_LFN_LAST && seq <= 0x5F) || seq <= 0x0F);
}

// A volume label (in a root directory, often its first entry): no data, no
// cluster; some systems set the archive bit on it too.
bool label_entry_ok(const uint8_t* entry)
{
    return entry[0] != FAT_DE_END && fat_de_size(entry) == 0 && fat_de_first_cluster(entry) == 0;
}

bool entry_ok(const uint8_t* entry)
{
    const uint8_t attr = fat_de_attr(entry);
    if (attr == FAT_ATTR_VOLUME || attr == (FAT_ATTR_VOLUME | FAT_ATTR_ARCHIVE))
        return label_entry_ok(entry);
    if (attr >= 0x10 && attr <= 0x2F)
        return short_entry_ok(entry);
    if (attr == FAT_ATTR_LONG_NAME)
        return long_entry_ok(entry);
    return false;
}

bool all_zero(const uint8_t* p, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

// Entries after the first, up to the first all-zero one: every entry a
// plausible short or long-name entry.
bool segment_ok(const uint8_t* buffer, uint32_t buffer_size)
{
    if (buffer_size % kEntrySize != 0)
        return false;
    const uint32_t count = (buffer_size < kSegmentLimit ? buffer_size : kSegmentLimit) / kEntrySize;
    for (uint32_t i = 1; i < count; ++i) {
        const uint8_t* entry = buffer + i * kEntrySize;
        if (fat_de_attr(entry) == 0)
            return all_zero(entry, kEntrySize);
        if (!entry_ok(entry))
            return false;
    }
    return true;
}

uint32_t fatseg_block_check(const uint8_t*, uint32_t window_size, carve_record* record)
{
    record->expected_size = window_size / 2;
    return BLOCK_STOP;
}

int fatseg_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                        carve_record* candidate)
{
    if (buffer_size < kEntrySize)
        return 0;
    // A directory's first cluster belongs to "fatdir".
    if (buffer_size >= kEntrySize + 8 && memcmp(buffer, kDotEntry, 8) == 0 &&
        memcmp(buffer + kEntrySize, kDotDotEntry, 8) == 0)
        return 0;
    if (!entry_ok(buffer) || !segment_ok(buffer, buffer_size))
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = fatseg_hint.extension;
    candidate->block_check = fatseg_block_check;
    candidate->rename_hook = nullptr;
    return 1;
}

// ---------------------------------------------------------------- mft

using ntfs_layout::kRecordMagic;
constexpr uint32_t kMftSlot = 1024;

// A record may be used to its last byte (bytes in use = the slot). The 8
// bytes that end a record's used part, taken up to their first zero
// byte, hold the attribute list's end marker FF FF FF FF.
bool ends_with_marker(const uint8_t* tail)
{
    uint32_t len = 0;
    while (len < 8 && tail[len] != 0)
        ++len;
    for (uint32_t i = 0; i + 4 <= len; ++i) {
        if (tail[i] == 0xFF && tail[i + 1] == 0xFF && tail[i + 2] == 0xFF && tail[i + 3] == 0xFF)
            return true;
    }
    return false;
}

// Looks at the 1 KiB slots of the new block: another record header ends
// the file; a slot whose used part ends with the end marker counts as one
// more record. Slots whose fields would lie past the window are not read.
uint32_t mft_block_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    for (uint64_t i = window_size / 2; i < window_size; i += kMftSlot) {
        if (i + sizeof kRecordMagic > window_size)
            break;
        if (ntfs_layout::HasRecordMagic(window + i))
            return BLOCK_STOP;
        if (i + ntfs_layout::kRecordBytesInUse + 4 > window_size)
            break;
        const uint64_t bytes_in_use = le32(window + i + ntfs_layout::kRecordBytesInUse);
        const uint64_t end = i + bytes_in_use;
        if (bytes_in_use <= kMftSlot && end >= 8 && end <= window_size && ends_with_marker(window + end - 8))
            record->expected_size += kMftSlot;
    }
    return BLOCK_CONTINUE;
}

int mft_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record* current,
                     carve_record* candidate)
{
    ntfs_layout::RecordHeader h;
    if (!ntfs_layout::DecodeRecordHeader(buffer, buffer_size, &h))
        return 0;
    const uint32_t usa_offset = h.usaOffset;
    const uint32_t usa_count = h.usaCount;
    const uint32_t attrs_offset = h.firstAttribute;
    const uint32_t bytes_in_use = h.bytesInUse;
    const uint32_t bytes_allocated = h.bytesAllocated;
    if (usa_offset + usa_count > attrs_offset || attrs_offset < ntfs_layout::kRecordHeaderMin || attrs_offset % 8 != 0 ||
        attrs_offset >= bytes_in_use || bytes_in_use > bytes_allocated || bytes_in_use > kMftSlot)
        return 0;
    // The used part must lie inside what the caller gave.
    if (bytes_in_use > buffer_size || !ends_with_marker(buffer + bytes_in_use - 8))
        return 0;
    if (current != nullptr && current->stats != nullptr && current->stats->hint == &mft_hint)
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = mft_hint.extension;
    candidate->min_size = 1024;
    candidate->block_check = mft_block_check;
    return 1;
}

}  // namespace

// ---------------------------------------------------------------- registration

void fat_register(format_stats* stats)
{
    register_signature(FAT_BS_MARKER, kBootMarker, sizeof kBootMarker, fat_header_check, stats);
}

void fatdir_register(format_stats* stats)
{
    register_signature(0, kDotEntry, sizeof kDotEntry, fatdir_header_check, stats);
}

void fatseg_register(format_stats* stats)
{
    // Attribute byte of the first entry: directories and archived files
    // (with their read-only, hidden and system variants), long-name parts,
    // and the volume label that begins many a root directory.
    static const uint8_t kFirstAttributes[11] = {0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22, 0x23, 0x0F, 0x08, 0x28};
    for (const uint8_t& attr : kFirstAttributes)
        register_signature(11, &attr, 1, fatseg_header_check, stats);
}

void mft_register(format_stats* stats)
{
    register_signature(0, kRecordMagic, sizeof kRecordMagic, mft_header_check, stats);
}
