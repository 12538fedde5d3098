/*
 * Recognises FAT12, FAT16 and FAT32 volumes by their boot sector and fills in the partition
 * record: type, size, label and partition codes. check_FAT reads the sector from disk, recover_FAT
 * is handed one already read; both go through test_FAT, which relies on fat_boot_sector_sane and
 * fat_get_layout. set_FAT_info has to come after test_FAT, because it branches on the upart_type
 * stored there. The int functions that test or check return 0 for success and 1 for refusal, while
 * get_next_cluster returns a FAT entry and 0 on failure.
 */
#include "fat.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "arch.h"
#include "common.h"
#include "endian.h"
#include "fat_layout.h"

namespace {

// Log levels of this file.
constexpr unsigned kErr = LOG_LVL_128;
constexpr unsigned kWarn = LOG_LVL_64;
constexpr unsigned kInfo = LOG_LVL_16;

// GPT type GUIDs as stored on disk (first three groups little-endian).
constexpr uint8_t kGuidBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                        0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
constexpr uint8_t kGuidEfiSystem[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                        0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

// The FAT32 backup boot sector is sector 6 of its volume.
constexpr uint64_t kBackupBootSector = 6;

// Buffers are sized from the disk's sector size; one read must fit an int.
constexpr uint64_t kMaxRead = INT_MAX;

// base + sectors x sector_size; false when it does not fit in 64 bits.
bool byte_offset(uint64_t base, uint64_t sectors, uint64_t sector_size, uint64_t* out)
{
    // Example: 2^55 sectors of 512 bytes make 2^64 and are refused by the multiplication. After
    // false, `out` is either untouched or holds a wrapped sum, so it must not be used.
    uint64_t bytes;
    return !__builtin_mul_overflow(sectors, sector_size, &bytes) && !__builtin_add_overflow(base, bytes, out);
}

// True when all `count` bytes at `offset` arrived.
bool read_all(disk_record* disk, void* buf, uint64_t count, uint64_t offset)
{
    // The upper limit keeps the cast to uint32_t exact and lets the int result of disk_pread
    // express the full count. A count of zero is reported as a failure.
    if (count == 0 || count > kMaxRead)
        return false;
    int got = disk_pread(disk, buf, static_cast<uint32_t>(count), offset);
    return got >= 0 && static_cast<uint64_t>(got) == count;
}

void set_info(partition_record* part, const char* text)
{
    copy_bounded_text(part->info, text, sizeof part->info - 1);
}

// Copies an 11-byte label into `fsname`, dropping it when it is not valid.
void take_label(partition_record* part, const uint8_t* label)
{
    // An emptied `fsname` is how fat32_set_part_name learns that the root directory gave no label,
    // so clearing a bad one here lets the boot sector's label take its place.
    part_set_fsname_trimmed(part, reinterpret_cast<const char*>(label), 11);
    if (!fat_label_is_valid(part->fsname, 11))
        part->fsname[0] = '\0';
}

// For %lu arguments in log lines only: unsigned long has 32 bits on Windows, so no offset or size
// used in a computation may pass through here.
unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

// For UP_FAT32 `info_sector` must offer at least 496 bytes, since the last field read is the four
// bytes at 492. For the other types it is not touched.
void log_boot_sector_fields(const uint8_t* b, const uint8_t* info_sector, uint32_t upart_type)
{
    log_printf(kInfo, "\n\ntest_FAT()\n");
    log_printf(kInfo, "sector_size  %u\n", le16(b + FAT_BS_SECTOR_SIZE));
    log_printf(kInfo, "cluster_size %u\n", b[FAT_BS_CLUSTER_SIZE]);
    log_printf(kInfo, "reserved     %u\n", le16(b + FAT_BS_RESERVED));
    log_printf(kInfo, "fats         %u\n", b[FAT_BS_FATS]);
    log_printf(kInfo, "dir_entries  %u\n", le16(b + FAT_BS_DIR_ENTRIES));
    log_printf(kInfo, "sectors      %u\n", le16(b + FAT_BS_SECTORS));
    log_printf(kInfo, "media        %02X\n", b[FAT_BS_MEDIA]);
    log_printf(kInfo, "fat_length   %u\n", le16(b + FAT_BS_FAT_LENGTH));
    log_printf(kInfo, "secs_track   %u\n", le16(b + FAT_BS_SECS_TRACK));
    log_printf(kInfo, "heads        %u\n", le16(b + FAT_BS_HEADS));
    log_printf(kInfo, "hidden       %u\n", le32(b + FAT_BS_HIDDEN));
    log_printf(kInfo, "total_sect   %u\n", le32(b + FAT_BS_TOTAL_SECT));
    if (upart_type != UP_FAT32)
        return;
    log_printf(kInfo, "fat32_length %u\n", le32(b + FAT_BS_FAT32_LENGTH));
    log_printf(kInfo, "flags        %04X\n", le16(b + FAT_BS_FLAGS));
    log_printf(kInfo, "version      %u.%u\n", b[FAT_BS_VERSION], b[FAT_BS_VERSION + 1]);
    log_printf(kInfo, "root_cluster %u\n", le32(b + FAT_BS_ROOT_CLUSTER));
    log_printf(kInfo, "info_sector  %u\n", le16(b + FAT_BS_INFO_SECTOR));
    log_printf(kInfo, "backup_boot  %u\n", le16(b + FAT_BS_BACKUP_BOOT));
    const uint32_t next_free = le32(info_sector + 492);
    log_printf(kInfo, "free_count   %u\n", le32(info_sector + 488));
    if (next_free == 0xFFFFFFFF)
        log_printf(kInfo, "next_free    uninitialised\n");
    else
        log_printf(kInfo, "next_free    %u\n", next_free);
}

}  // namespace

// The fields are assembled from raw little-endian bytes because the FAT boot sector does not align
// them: the sector size, for one, sits at odd offset 11.
uint32_t fat_sector_size(const fat_boot_sector* bs) { return le16(bs->raw + FAT_BS_SECTOR_SIZE); }
uint32_t fat_dir_entries(const fat_boot_sector* bs) { return le16(bs->raw + FAT_BS_DIR_ENTRIES); }
uint32_t fat_sectors(const fat_boot_sector* bs) { return le16(bs->raw + FAT_BS_SECTORS); }

// Returns 0 for "no serial", so a volume whose stored serial is 0 looks the same as one without
// any.
uint32_t fat_volume_serial(const fat_boot_sector* bs)
{
    if (le16(bs->raw + FAT_BS_MARKER) != 0xAA55)
        return 0;
    // A zero 16-bit FAT length marks the FAT32 form of the boot sector, where the signature and
    // serial lie further on. This needs no layout, so it also answers for sectors fat_get_layout
    // would refuse.
    const bool fat32 = le16(bs->raw + FAT_BS_FAT_LENGTH) == 0;
    // Both signatures announce a serial number, but only 0x29 also announces a label and type
    // text, which is why set_FAT_info asks for 0x29 alone.
    const uint8_t signature = bs->raw[fat32 ? FAT32_BS_EXT_SIGNATURE : FAT_BS_EXT_SIGNATURE];
    if (signature != 0x28 && signature != 0x29)
        return 0;
    return le32(bs->raw + (fat32 ? FAT32_BS_SERIAL : FAT_BS_SERIAL));
}

// Derives the sector numbers of the volume's areas, counted from its start. With 1 reserved sector
// and 2 FATs of 250 sectors, the second FAT starts at 1 + 250 = 251 and the root directory at 1 +
// 2 * 250 = 501. `out` is written only on success.
int fat_get_layout(const fat_boot_sector* bs, fat_layout* out)
{
    const uint8_t* b = bs->raw;
    fat_layout l{};
    l.sector_size = fat_sector_size(bs);
    l.cluster_size = b[FAT_BS_CLUSTER_SIZE];
    // Both values are used as divisors further down, so a zero has to be refused first.
    if (l.sector_size == 0 || l.cluster_size == 0)
        return 1;
    l.fats = b[FAT_BS_FATS];
    l.reserved = le16(b + FAT_BS_RESERVED);
    // A non-zero 16-bit field wins; zero means that the value is in the 32-bit field. The volume's
    // sector count follows the same rule.
    l.fat_length = le16(b + FAT_BS_FAT_LENGTH) ? le16(b + FAT_BS_FAT_LENGTH) : le32(b + FAT_BS_FAT32_LENGTH);
    l.volume_sectors = fat_sectors(bs) ? fat_sectors(bs) : le32(b + FAT_BS_TOTAL_SECT);
    l.fat1_start = l.reserved;
    // With a single FAT the second start equals the first, so fat2_start alone does not prove that
    // a second copy exists.
    l.fat2_start = l.reserved + (l.fats > 1 ? static_cast<uint64_t>(l.fat_length) : 0);
    l.root_entries = fat_dir_entries(bs);
    // Widened before multiplying: a damaged sector can claim 255 FATs of nearly 2^32 sectors each,
    // which would wrap in 32 bits and slip past the check of data_start.
    l.root_start = l.reserved + static_cast<uint64_t>(l.fats) * l.fat_length;
    l.data_start = fat_data_start(l.reserved, l.fats, l.fat_length, l.root_entries, l.sector_size);
    // A data area past the end would wrap the cluster count into a huge one.
    if (l.data_start > l.volume_sectors)
        return 1;
    // volume_sectors < 2^32, so the count always fits.
    l.cluster_count = static_cast<uint32_t>((l.volume_sectors - l.data_start) / l.cluster_size);
    // The type follows from the cluster count alone. The type text in the boot sector has no say;
    // test_FAT compares it later and only logs a warning.
    const unsigned bits = fat_entry_bits(l.cluster_count);
    l.upart_type = bits == 12 ? UP_FAT12 : bits == 16 ? UP_FAT16 : UP_FAT32;
    *out = l;
    return 0;
}

bool fat_label_is_valid(const char* label, size_t len)
{
    for (size_t i = 0; i < len && label[i] != '\0'; ++i) {
        const auto c = static_cast<uint8_t>(label[i]);
        // Bytes above 0x7F are refused too, so a label with national characters counts as invalid.
        // An empty label passes, because the loop ends at the first null byte.
        if (c < 0x20 || c > 0x7F || strchr("\"*/:<>?\\|", c) != nullptr)
            return false;
    }
    return true;
}

void fat_label_from_dir(partition_record* part, const uint8_t* dir, size_t len, size_t max_entries)
{
    // The smaller bound wins, so neither a large `max_entries` nor a length that is not a multiple
    // of the entry size leads past the buffer.
    const size_t n = std::min(max_entries, len / FAT_DIR_ENTRY_SIZE);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = dir + i * FAT_DIR_ENTRY_SIZE;
        if (e[0] == FAT_DE_END)
            break;
        // The walk goes on after a match: a later label entry replaces an earlier one, and leaves
        // `fsname` empty when its text is not valid.
        if (fat_de_is_label(e))
            take_label(part, e);
    }
}

// The cheap first filter. It logs nothing, so test_FAT can be run over many sectors that are no
// boot sector without filling the log; complaints start only once a sector has passed here.
bool fat_boot_sector_marked(const fat_boot_sector* bs)
{
    const uint8_t* b = bs->raw;
    const uint32_t fats = b[FAT_BS_FATS];
    return le16(b + FAT_BS_MARKER) == 0xAA55 && (b[0] == 0xEB || b[0] == 0xE9) && (fats == 1 || fats == 2);
}

// Checks single fields first, then the layout, then the rules of the type that the layout yields.
// A negative `verbose` silences everything, 0 logs errors and warnings, 1 adds the area positions
// and 2 the cluster count. `out` is written only when the sector is accepted.
int fat_boot_sector_sane(const fat_boot_sector* bs, uint32_t disk_sector_size, int verbose, fat_layout* out)
{
    const uint8_t* b = bs->raw;
    const bool say = verbose >= 0;
    // Only what is said in every case goes through here; verbose > 0 adds the geometry.
    auto err = [say](const char* text) {
        if (say)
            log_printf(kErr, "%s", text);
    };
    auto warn = [say](const char* text) {
        if (say)
            log_printf(kWarn, "%s", text);
    };
    if (!fat_boot_sector_marked(bs))
        return 1;
    // Stricter than the marker test: a short jump (0xEB) takes two bytes and must be followed by a
    // 0x90 no-operation, while a near jump (0xE9) fills all three bytes, so its third one may be
    // anything.
    if (!((b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9)) {
        err("check_FAT: Bad jump in FAT partition\n");
        return 1;
    }
    switch (b[FAT_BS_CLUSTER_SIZE]) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 128:
        break;
    default:
        err("check_FAT: Bad number of sectors per cluster\n");
        return 1;
    }
    const uint32_t fats = b[FAT_BS_FATS];
    if (fats == 1)
        warn("check_FAT: Unusual, only one FAT\n");
    const uint32_t media = b[FAT_BS_MEDIA];
    // Accepts 0xF0 and 0xF8 to 0xFF and refuses the rest, 0xF1 to 0xF7 included. Accepted values
    // other than 0xF8 still get a warning below.
    if (media != 0xF0 && media < 0xF8) {
        if (say)
            log_printf(kErr, "check_FAT: Bad media descriptor (0x%2x!=0xf8)\n", media);
        return 1;
    }
    if (media != 0xF8 && say)
        log_printf(kWarn, "check_FAT: Unusual media descriptor (0x%2x!=0xf8)\n", media);
    const uint32_t sector_size = fat_sector_size(bs);
    // A `disk_sector_size` of 0 means that it is not known: any non-zero multiple of 512 then
    // passes, such as 4096. Otherwise the volume must use exactly the disk's sector size.
    if (disk_sector_size == 0 ? sector_size == 0 || sector_size % 512 != 0
                              : sector_size == 0 || sector_size != disk_sector_size) {
        if (say)
            log_printf(kErr, "check_FAT: Incorrect number of bytes per sector %u (FAT) != %u (HD)\n", sector_size,
                       disk_sector_size);
        return 1;
    }
    fat_layout l;
    if (fat_get_layout(bs, &l) != 0) {
        err("check_FAT: Incorrect size of partition\n");
        return 1;
    }
    if (verbose > 0) {
        log_printf(kInfo, "FAT1 : %lu-%lu\n", ul(l.fat1_start), ul(l.fat1_start + l.fat_length - 1));
        log_printf(kInfo, "FAT2 : %lu-%lu\n", ul(l.fat2_start), ul(l.fat2_start + l.fat_length - 1));
        log_printf(kInfo, "start_data : %lu\n", ul(l.data_start));
        log_printf(kInfo, "sectors : %lu\n", ul(l.volume_sectors));
        if (verbose > 1)
            log_printf(kInfo, "cluster_count : %u\n", l.cluster_count);
    }

    const uint32_t reserved = l.reserved;
    const uint32_t dir_entries = fat_dir_entries(bs);
    const uint32_t fat_length16 = le16(b + FAT_BS_FAT_LENGTH);
    // A directory entry takes 32 bytes, so 16 of them fill a 512-byte sector; the multiple of 16
    // makes the fixed root directory end on such a boundary.
    const bool root_dir_ok = dir_entries != 0 && dir_entries % 16 == 0;
    switch (l.upart_type) {
    case UP_FAT12:
        // Logged but not refused: the layout has then taken the count from the 32-bit field, and
        // the volume is judged by the remaining checks.
        if (fat_sectors(bs) == 0)
            err("check_FAT: Incorrect size of partition\n");
        if (reserved != 1 && say)
            log_printf(kWarn, "check_FAT: Unusual number of reserved sectors %u (FAT), should be 1.\n", reserved);
        if (!root_dir_ok) {
            err("check_FAT: Bad number of entries in root dir\n");
            return 1;
        }
        if (fat_length16 < 1 || fat_length16 > 256) {
            err("check_FAT: Incorrect number of sectors per FAT\n");
            return 1;
        }
        break;
    case UP_FAT16:
        if (reserved != 1 && say)
            log_printf(kWarn, "check_FAT: Unusual number of reserved sectors %u (FAT), should be 1.\n", reserved);
        // Zero means that the FAT length came from the 32-bit field, which belongs to FAT32 only.
        // A sector in FAT32 form with too few clusters for that type is therefore refused here or
        // in the FAT12 case.
        if (fat_length16 == 0) {
            err("check_FAT: Incorrect number of sectors per FAT\n");
            return 1;
        }
        if (!root_dir_ok) {
            err("check_FAT: Bad number of entries in root dir\n");
            return 1;
        }
        break;
    default: {
        // FAT32 keeps its sector count in the 32-bit field and its root directory in an ordinary
        // cluster chain, so the 16-bit count and the number of root entries must both be zero.
        if (fat_sectors(bs) != 0) {
            err("check_FAT: Incorrect size of partition\n");
            return 1;
        }
        if (dir_entries != 0) {
            err("check_FAT: Bad number of entries in root dir\n");
            return 1;
        }
        if (b[FAT_BS_VERSION] != 0 || b[FAT_BS_VERSION + 1] != 0)
            err("check_FAT: Bad FAT32 version, should be 0.0\n");
        const uint64_t root = le32(b + FAT_BS_ROOT_CLUSTER);
        // Clusters are numbered from 2, so a volume with 1000 of them has 2 to 1001, and the
        // highest valid number is the count plus 1. The sum is made in 64 bits so that it cannot
        // wrap.
        if (root < 2 || root > uint64_t{l.cluster_count} + 1) {
            err("Bad root_cluster\n");
            return 1;
        }
        break;
    }
    }
    *out = l;
    return 0;
}

uint64_t fat_min_length_of(const fat_layout& l)
{
    return fat_min_length(fat_entry_bits(l.cluster_count), l.cluster_count, l.sector_size);
}

// Needs part_offset set, as the FAT copies are read relative to it. A part_size of 0 means that
// the size is not known yet. The record may be changed even when the result is 1: upart_type and
// part_size are stored before the last checks.
int test_FAT(disk_record* disk, const fat_boot_sector* bs, partition_record* part, int verbose, int dump)
{
    const uint8_t* b = bs->raw;
    if (!fat_boot_sector_marked(bs))
        return 1;
    if (verbose > 1 || dump) {
        log_printf(kInfo, "test_FAT\n");
        if (dump)
            log_hex_dump(b, sizeof bs->raw);
    }
    fat_layout l;
    // Raising a negative `verbose` to 0 means that a sector which passed the marker test has its
    // faults logged in any case.
    if (fat_boot_sector_sane(bs, disk->sector_size, std::max(verbose, 0), &l) != 0)
        return 1;
    const uint32_t sector_size = l.sector_size;
    const uint32_t fats = l.fats;
    const uint32_t reserved = l.reserved;
    const char* type_text = l.upart_type == UP_FAT12 ? "FAT12   " : l.upart_type == UP_FAT16 ? "FAT16   " : "FAT32   ";
    const char* mark_warning = l.upart_type == UP_FAT12   ? "Should be marked as FAT12\n"
                               : l.upart_type == UP_FAT16 ? "Should be marked as FAT16\n"
                                                          : "Should be marked as FAT32\n";

    part->upart_type = l.upart_type;
    const size_t text_at = l.upart_type == UP_FAT32 ? FAT32_BS_TYPE_TEXT : FAT_BS_TYPE_TEXT;
    if (memcmp(b + text_at, type_text, 8) != 0)
        log_printf(kWarn, "%s", mark_warning);

    const uint64_t part_sectors = part->part_size / sector_size;
    // A volume larger than its partition is refused. A smaller one is accepted and part_size
    // shrinks to fit: with 2048 sectors of 512 bytes in the partition and 2000 in the volume, it
    // becomes 1024000 bytes.
    if (part->part_size != 0 && part_sectors < l.volume_sectors) {
        log_printf(kErr, "test_FAT size boot_sector %lu > partition %lu\n", ul(l.volume_sectors), ul(part_sectors));
        return 1;
    }
    if (part_sectors != l.volume_sectors)
        part->part_size = l.volume_sectors * sector_size;
    // A FAT too short to hold an entry for every cluster cannot belong to this layout, however
    // plausible the single fields are.
    if (l.fat_length < fat_min_length_of(l))
        return 1;
    // The result is dropped on purpose of acceptance: differing or unreadable copies are logged by
    // comp_FAT, but do not make the volume any less a FAT volume.
    if (fats > 1)
        comp_FAT(disk, part, l.fat_length, reserved);
    warn_geometry_mismatch(disk, le16(b + FAT_BS_HEADS), le16(b + FAT_BS_SECS_TRACK), "FAT");
    return 0;
}

int check_FAT(disk_record* disk, partition_record* part, int verbose)
{
    const uint64_t sector_size = disk->sector_size;
    // Three sectors, but never less than the 512-byte boot sector and the
    // information sector's fields (488..495 of the second sector).
    const uint64_t want = std::max(3 * sector_size, sector_size + 512);
    if (sector_size == 0 || want > kMaxRead) {
        log_printf(kErr, "check_FAT: can't read FAT boot sector\n");
        return 1;
    }
    auto* buffer = static_cast<uint8_t*>(alloc_zeroed_or_exit(want));
    // The boot sector is what must come: a bad sector after it (the
    // information sector, a reserved one) reads as zeros.
    const int got = disk_pread(disk, buffer, static_cast<uint32_t>(want), part->part_offset);
    if (got < 0 || static_cast<uint64_t>(got) < std::max<uint64_t>(sector_size, 512)) {
        log_printf(kErr, "check_FAT: can't read FAT boot sector\n");
        free(buffer);
        return 1;
    }
    const fat_boot_sector* bs = fat_boot_sector_at(buffer);
    // The label is looked up only for an accepted volume, and its result is not checked: a volume
    // without a readable label is still a valid one.
    if (test_FAT(disk, bs, part, verbose, 0) == 0) {
        set_FAT_info(disk, bs, part);
        free(buffer);
        return 0;
    }
    // test_FAT stores upart_type only once the sanity check has passed. After an earlier refusal,
    // the type that the record came with decides whether the FAT32 fields are logged.
    if (verbose > 0)
        log_boot_sector_fields(buffer, buffer + sector_size, part->upart_type);
    free(buffer);
    return 1;
}

// For FAT12 and FAT16 the label comes from the boot sector alone, without a disk access. For FAT32
// the root directory is read first. The old label is cleared in every case, so none survives from
// an earlier attempt.
int set_FAT_info(disk_record* disk, const fat_boot_sector* bs, partition_record* part)
{
    part->fsname[0] = '\0';
    switch (part->upart_type) {
    case UP_FAT12:
    case UP_FAT16:
        set_info(part, part->upart_type == UP_FAT16 ? "FAT16" : "FAT12");
        if (bs->raw[FAT_BS_EXT_SIGNATURE] == 0x29)
            take_label(part, bs->raw + FAT_BS_LABEL);
        return 0;
    case UP_FAT32:
        set_info(part, "FAT32");
        fat32_set_part_name(disk, part, bs);
        return 0;
    default:
        log_printf(kErr, "set_FAT_info unknown upart_type\n");
        return 1;
    }
}

// Prefers the label entry in the root directory and falls back to the boot sector's label. Every
// failure on the way only leads to that fallback, so the result is 0 throughout.
int fat32_set_part_name(disk_record* disk, partition_record* part, const fat_boot_sector* bs)
{
    const uint8_t* b = bs->raw;
    part->fsname[0] = '\0';
    const uint32_t cluster_size = b[FAT_BS_CLUSTER_SIZE];
    fat_layout l{};
    // The cluster size and layout are tested again here, so a boot sector that did not go through
    // test_FAT cannot lead to a division by zero or an oversized buffer.
    if (cluster_size >= 1 && cluster_size <= 128 && fat_get_layout(bs, &l) == 0) {
        const uint64_t sector_size = disk->sector_size;
        const uint64_t root = le32(b + FAT_BS_ROOT_CLUSTER);
        const uint64_t size = cluster_size * sector_size;
        // Cluster 2 is the first of the data area: with data_start 2080, root cluster 5 and 8
        // sectors per cluster, the directory begins at 2080 + 3 * 8 = 2104. The fallback to 0 for
        // smaller numbers only keeps the subtraction from wrapping; the next test refuses them.
        const uint64_t sectors = l.data_start + (root >= 2 ? (root - 2) * cluster_size : 0);
        uint64_t offset = 0;
        if (root >= 2 && size != 0 && size <= kMaxRead &&
            byte_offset(part->part_offset, sectors, sector_size, &offset)) {
            // Only the first cluster of the root directory is read. The chain is not followed, so
            // a label entry further on goes unnoticed and the boot sector's label is used.
            auto* buffer = static_cast<uint8_t*>(alloc_zeroed_or_exit(size));
            if (read_all(disk, buffer, size, offset)) {
                // 16 entries a sector assumes 512-byte sectors: never walk past what was read.
                fat_label_from_dir(part, buffer, size, static_cast<size_t>(cluster_size) * 16);
            } else {
                log_printf(kErr, "fat32_set_part_name() cannot read FAT32 root cluster.\n");
            }
            free(buffer);
        } else {
            log_printf(kErr, "fat32_set_part_name() cannot read FAT32 root cluster.\n");
        }
    }
    if (part->fsname[0] == '\0') {
        log_printf(kInfo, "set_FAT_info: name from BS used\n");
        take_label(part, b + FAT32_BS_LABEL);
    }
    return 0;
}

// Fills in a partition record from a boot sector found at part_offset. A non-zero `backup` says
// that the sector is the FAT32 backup copy, so the volume starts before it; for FAT12 and FAT16
// the flag has no effect. On a result of 1 the record may already be partly changed.
int recover_FAT(disk_record* disk, const fat_boot_sector* bs, partition_record* part, int verbose, int dump,
                int backup)
{
    if (test_FAT(disk, bs, part, verbose, dump) != 0)
        return 1;
    fat_layout l;
    if (fat_get_layout(bs, &l) != 0)
        return 1;
    // test_FAT compares whole sectors and can leave a part_size with an odd remainder; here it
    // becomes the exact size of the volume.
    part->part_size = l.volume_sectors * l.sector_size;
    part->sb_origin = 0;
    part->sb_size = 512;
    part->sb_offset = 0;
    if (backup && part->upart_type == UP_FAT32) {
        // Move to the volume's start first: the root directory (and so the
        // label) lies relative to it, not to where the backup was found. The
        // backup lies in sector 6 of the volume's own sector size.
        const uint64_t distance = kBackupBootSector * l.sector_size;
        if (part->part_offset < distance)
            return 1;  // no room for the volume before its backup
        // sb_offset keeps where the sector used lies within the volume. With 512-byte sectors the
        // distance is 3072, so a backup found at 1051648 gives a volume start of 1048576.
        part->sb_offset = distance;
        part->part_offset -= distance;
    }
    set_FAT_info(disk, bs, part);

    chs_record chs;
    offset_to_chs(disk, part->part_offset, &chs);
    const bool say = verbose || dump;
    // test_FAT accepted a volume of at least one sector, so part_size > 0.
    const uint32_t last_cylinder = offset_to_cylinder(disk, part->part_offset + part->part_size - 1);
    switch (part->upart_type) {
    case UP_FAT12:
        if (say)
            log_printf(kInfo, "\nFAT12 at %u/%u/%u\n", chs.cylinder, chs.head, chs.sector);
        part->part_type = 0x01;
        memcpy(part->gpt_type_guid, kGuidBasicData, 16);
        break;
    case UP_FAT16:
        if (say)
            log_printf(kInfo, "\nFAT16 at %u/%u/%u\n", chs.cylinder, chs.head, chs.sector);
        // 0x04 stands for a sector count that fits the 16-bit field, 0x06 for a larger one. 0x0E,
        // like 0x0C for FAT32, is the LBA variant, taken when the volume's last byte lies beyond
        // cylinder 1024, where the 10-bit cylinder of a CHS address no longer reaches.
        if (fat_sectors(bs) != 0)
            part->part_type = 0x04;
        else
            part->part_type = last_cylinder > 1024 ? 0x0E : 0x06;
        memcpy(part->gpt_type_guid, kGuidBasicData, 16);
        break;
    case UP_FAT32:
        if (say)
            log_printf(kInfo, "\nFAT32 at %u/%u/%u\n", chs.cylinder, chs.head, chs.sector);
        part->part_type = last_cylinder > 1024 ? 0x0C : 0x0B;
        // Only a label that is exactly "EFI" selects the system type, so set_FAT_info must have
        // filled in `fsname` by now.
        memcpy(part->gpt_type_guid, strcmp(part->fsname, "EFI") == 0 ? kGuidEfiSystem : kGuidBasicData, 16);
        break;
    default:
        log_printf(kErr, "recover_FAT unknown FAT type\n");
        return 1;
    }
    return 0;
}

// Compares the first two FATs, taking the second to follow the first directly. Returns 0 only when
// the compared part is equal; a read failure and a difference both give 1, and only the log tells
// them apart.
int comp_FAT(disk_record* disk, const partition_record* part, uint32_t fat_length, uint32_t reserved)
{
    const uint64_t sector_size = disk->sector_size;
    constexpr uint64_t kChunkSectors = 16;
    uint64_t fat1 = 0;
    uint64_t fat2 = 0;
    if (sector_size == 0 || kChunkSectors * sector_size > kMaxRead ||
        !byte_offset(part->part_offset, reserved, sector_size, &fat1) ||
        !byte_offset(fat1, fat_length, sector_size, &fat2)) {
        log_printf(kErr, "comp_FAT: can't read FAT1\n");
        return 1;
    }
    // At most 1000 sectors are compared, which bounds the time spent on large volumes. At that
    // limit the loop makes 62 rounds of 16 sectors and a last one of 8, so 0 does not vouch for
    // what lies beyond.
    const uint64_t total = std::min<uint64_t>(fat_length, 1000);
    auto* buf1 = static_cast<uint8_t*>(alloc_zeroed_or_exit(kChunkSectors * sector_size));
    auto* buf2 = static_cast<uint8_t*>(alloc_zeroed_or_exit(kChunkSectors * sector_size));
    int result = 0;
    for (uint64_t done = 0; done < total; done += kChunkSectors) {
        const uint64_t n = std::min(kChunkSectors, total - done);
        const uint64_t bytes = n * sector_size;
        if (!read_all(disk, buf1, bytes, fat1 + done * sector_size)) {
            log_printf(kErr, "comp_FAT: can't read FAT1\n");
            result = 1;
            break;
        }
        if (!read_all(disk, buf2, bytes, fat2 + done * sector_size)) {
            log_printf(kErr, "comp_FAT: can't read FAT2\n");
            result = 1;
            break;
        }
        // The first difference ends the comparison. The range logged is the whole chunk that
        // differs, counted from the start of the FAT, not the exact sector.
        if (memcmp(buf1, buf2, bytes) != 0) {
            log_printf(kErr, "FAT differs, FAT sectors=%lu-%lu/%lu\n", ul(done), ul(done + n - 1), ul(fat_length));
            result = 1;
            break;
        }
    }
    free(buf1);
    free(buf2);
    return result;
}

// Reads the FAT entry of `cluster` straight from disk, with one read per call. `fat_start` counts
// sectors from the partition's start. The cluster number is not checked against the volume, so
// that is up to the caller. A failure returns 0, the same value as the entry of a free cluster.
uint32_t get_next_cluster(disk_record* disk, const partition_record* part, uint32_t upart_type, uint32_t fat_start,
                          uint32_t cluster)
{
    const uint64_t sector_size = disk->sector_size;
    const unsigned bits = upart_type == UP_FAT12 ? 12 : upart_type == UP_FAT16 ? 16 : upart_type == UP_FAT32 ? 32 : 0;
    if (bits == 0) {
        log_printf(kErr, "fat get_next_cluster unknown fat type\n");
        return 0;
    }
    // The smallest sector size that holds one entry.
    const uint64_t entry_bytes = fat_entry_bytes(bits);
    uint64_t sector = 0;  // of the FAT, from fat_start on
    uint64_t at = 0;      // byte of the entry in what is read
    uint64_t read_size = sector_size;
    // This test also keeps a sector size of 0 away from the divisions; it is then refused together
    // with the offset check below.
    if (sector_size >= entry_bytes) {
        if (bits == 12) {
            // A 12-bit entry may straddle two sectors.
            const uint64_t b = fat_entry_offset(bits, cluster);
            sector = b / sector_size;
            at = b % sector_size;
            // Entry 341 starts at byte 341 * 3 / 2 = 511, the last of a 512-byte sector, and ends
            // in the next one. Two sectors are read for every FAT12 entry, whether it straddles or
            // not.
            read_size = 2 * sector_size;
        } else {
            // For FAT16 with 512-byte sectors there are 256 entries a sector: cluster 1000 lies in
            // sector 3 of the FAT, at byte 232 * 2 = 464.
            const uint64_t per_sector = sector_size / entry_bytes;
            sector = cluster / per_sector;
            at = cluster % per_sector * entry_bytes;
        }
    }
    uint64_t offset = 0;
    if (sector_size < entry_bytes || read_size > kMaxRead ||
        !byte_offset(part->part_offset, fat_start + sector, sector_size, &offset)) {
        log_printf(kErr, "get_next_cluster read error\n");
        return 0;
    }
    auto* buffer = static_cast<uint8_t*>(alloc_zeroed_or_exit(read_size));
    uint32_t entry = 0;
    if (!read_all(disk, buffer, read_size, offset))
        log_printf(kErr, "get_next_cluster read error\n");
    else
        entry = fat_entry_decode(bits, buffer + at, cluster);
    free(buffer);
    return entry;
}

// Either sign is enough: a type code from the partition table or a file system type found earlier.
// The codes count only for arch_intel, since the same numbers can mean something else in other
// partition schemes.
int part_is_fat(const partition_record* part)
{
    const bool intel = part->arch == &arch_intel;
    const uint32_t t = part->part_type;
    const uint32_t up = part->upart_type;
    if ((intel && (t == 0x01 || t == 0x11)) || up == UP_FAT12)
        return 1;
    if ((intel && (t == 0x04 || t == 0x06 || t == 0x0E || t == 0x14 || t == 0x16 || t == 0x1E)) || up == UP_FAT16)
        return 1;
    if ((intel && (t == 0x0B || t == 0x0C || t == 0x1B || t == 0x1C)) || up == UP_FAT32)
        return 1;
    return 0;
}

// `sector` must hold at least 512 bytes. The type text has to be "FAT" padded with spaces, without
// the 12, 16 or 32 that test_FAT looks for. A match sets upart_type and leaves the rest of the
// record alone.
int test_OS2MB(disk_record* disk, const uint8_t* sector, partition_record* part, int verbose, int dump)
{
    if (le16(sector + FAT_BS_MARKER) != 0xAA55 || memcmp(sector + FAT_BS_TYPE_TEXT, "FAT     ", 8) != 0)
        return 1;
    if (verbose || dump) {
        chs_record chs;
        offset_to_chs(disk, part->part_offset, &chs);
        log_printf(kInfo, "OS2MB at %u/%u/%u\n", chs.cylinder, chs.head, chs.sector);
        if (dump)
            log_hex_dump(sector, 512);
    }
    part->upart_type = UP_OS2MB;
    return 0;
}

int check_OS2MB(disk_record* disk, partition_record* part, int verbose)
{
    // One sector, but at least the 512 bytes the test looks at.
    const uint64_t size = std::max<uint64_t>(disk->sector_size, 512);
    auto* buffer = static_cast<uint8_t*>(alloc_zeroed_or_exit(size));
    // The read has to be complete here, unlike in check_FAT, which puts up with missing bytes
    // after the boot sector.
    if (!read_all(disk, buffer, size, part->part_offset)) {
        log_printf(kErr, "check_OS2MB: Read error\n");
        free(buffer);
        return 1;
    }
    const int r = test_OS2MB(disk, buffer, part, verbose, 0);
    if (r != 0 && verbose > 0)
        log_printf(kInfo, "\n\ntest_OS2MB()\n");
    free(buffer);
    return r;
}
