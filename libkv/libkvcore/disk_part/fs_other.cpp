/*
 * Recognises exFAT, ISO 9660, btrfs, cramfs, HPFS, NetWare and gfs2 volumes by signature and fills
 * a partition record from what they hold. A check step reads a fixed area relative to part_offset
 * into a zeroed buffer and hands it to a test step, which judges the bytes and sets upart_type on
 * a match; where an info step exists, it then sets the label or description. The recover steps
 * take bytes already read and also derive sizes. The exFAT size and cluster arithmetic depends on
 * the two shift fields passing their range check first.
 */
#include "fs_other.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common.h"
#include "endian.h"
#include "fat.h"

namespace {

// Buffers come from the record layer's allocator and are freed on every path.
struct free_deleter {
    void operator()(void* p) const { free(p); }
};
using byte_buffer = std::unique_ptr<uint8_t, free_deleter>;

// The callers use the pointer without a null check, so the allocator must not hand one back. The
// zero fill matters to check_HPFS, which may read less than it allocates.
byte_buffer new_buffer(size_t size)
{
    return byte_buffer(static_cast<uint8_t*>(alloc_zeroed_or_exit(size)));
}

// Reads `count` bytes at part_offset + `distance`; false on a short read or
// when the position does not fit in 64 bits.
bool read_at(disk_record* disk, const partition_record* part, uint64_t distance, uint8_t* buffer,
             uint32_t count)
{
    // Comparing with the remaining space avoids a sum that wraps. The UINT64_MAX that
    // exfat_cluster_to_offset returns for bad shifts is thus refused for any part_offset above 0.
    if (part->part_offset > UINT64_MAX - distance)
        return false;
    return disk_pread(disk, buffer, count, part->part_offset + distance) == static_cast<int>(count);
}

void set_info(partition_record* part, const char* text)
{
    copy_bounded_text(part->info, text, sizeof part->info - 1);
}

// Copies a label up to its first zero byte, at most `len` characters.
void set_fsname_raw(partition_record* part, const uint8_t* src, size_t len)
{
    // On-disk names need not end in a zero byte: a cramfs name may fill all of its 16 bytes, so
    // this length is then what ends the copy.
    if (len > sizeof part->fsname - 1)
        len = sizeof part->fsname - 1;
    copy_bounded_text(part->fsname, reinterpret_cast<const char*>(src), len);
}

constexpr uint16_t BOOT_MARKER = 0xAA55;

// Microsoft basic data, in the GUID byte layout (first three groups little-endian).
constexpr uint8_t GUID_BASIC_DATA[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                         0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// exFAT boot sector offsets.
enum : size_t {
    EXFAT_BS_NAME = 3,
    EXFAT_BS_PARTITION_OFFSET = 64,
    EXFAT_BS_VOLUME_LENGTH = 72,
    EXFAT_BS_FAT_OFFSET = 80,
    EXFAT_BS_HEAP_OFFSET = 88,
    EXFAT_BS_CLUSTER_COUNT = 92,
    EXFAT_BS_ROOT_CLUSTER = 96,
    EXFAT_BS_SERIAL = 100,
    EXFAT_BS_SECTOR_SHIFT = 108,
    EXFAT_BS_CLUSTER_SHIFT = 109,
    EXFAT_BS_MARKER = 510,
};

// ISO 9660 primary volume descriptor offsets.
enum : size_t {
    ISO_VOLUME_ID = 40,
    ISO_VOLUME_ID_LEN = 32,
    ISO_SPACE_SIZE_LE = 80,
    ISO_SPACE_SIZE_BE = 84,
    ISO_BLOCK_SIZE_LE = 128,
    ISO_BLOCK_SIZE_BE = 130,
};

// btrfs superblock offsets.
enum : size_t {
    BTRFS_SB_BYTENR = 48,
    BTRFS_SB_MAGIC = 64,
    BTRFS_SB_DEV_SECTOR_SIZE = 233,
    BTRFS_SB_LABEL = 299,
    BTRFS_LABEL_MAX = 79,
};

enum : size_t { CRAMFS_SB_NAME = 48, CRAMFS_NAME_LEN = 16 };
constexpr uint32_t CRAMFS_MAGIC = 0x28CD3D45;

constexpr uint32_t GFS2_MAGIC = 0x01161970;
constexpr uint32_t GFS2_FORMAT_SB = 100;

// ISO 9660 stores these numbers twice, little-endian and then big-endian: a block size of 2048 is
// the bytes 00 08 08 00. The result picks the text in set_ISO_info and decides whether recover_ISO
// takes the size.
bool iso_pairs_agree(const uint8_t* d)
{
    return le32(d + ISO_SPACE_SIZE_LE) == be32(d + ISO_SPACE_SIZE_BE) &&
           le16(d + ISO_BLOCK_SIZE_LE) == be16(d + ISO_BLOCK_SIZE_BE);
}

}  // namespace

// ---- exFAT ----------------------------------------------------------------

uint64_t exfat_partition_offset(const exfat_boot_sector* bs)
{
    return le64(bs->raw + EXFAT_BS_PARTITION_OFFSET);
}

uint64_t exfat_volume_length(const exfat_boot_sector* bs) { return le64(bs->raw + EXFAT_BS_VOLUME_LENGTH); }
uint32_t exfat_fat_offset(const exfat_boot_sector* bs) { return le32(bs->raw + EXFAT_BS_FAT_OFFSET); }

uint32_t exfat_cluster_heap_offset(const exfat_boot_sector* bs)
{
    return le32(bs->raw + EXFAT_BS_HEAP_OFFSET);
}

uint32_t exfat_cluster_count(const exfat_boot_sector* bs) { return le32(bs->raw + EXFAT_BS_CLUSTER_COUNT); }
uint32_t exfat_root_cluster(const exfat_boot_sector* bs) { return le32(bs->raw + EXFAT_BS_ROOT_CLUSTER); }

int exfat_find_bitmap(const uint8_t* dir, size_t size, uint32_t* cluster)
{
    // The bound admits whole entries only: 100 bytes give entries at 0, 32 and 64, and the last 4
    // bytes are not read. The first match wins, and cluster is untouched when there is none.
    for (size_t at = 0; at + EXFAT_DE_SIZE <= size; at += EXFAT_DE_SIZE)
        if (dir[at + EXFAT_DE_TYPE] == EXFAT_DE_ALLOCATION_BITMAP) {
            *cluster = le32(dir + at + EXFAT_DE_FIRST_CLUSTER);
            return 1;
        }
    return 0;
}

int exfat_volume_serial(const exfat_boot_sector* bs, uint32_t* serial)
{
    // Neither the marker nor the shifts are looked at, so a serial can come from a sector that
    // test_exFAT would refuse.
    if (memcmp(bs->raw + EXFAT_BS_NAME, "EXFAT   ", 8) != 0)
        return 0;
    *serial = le32(bs->raw + EXFAT_BS_SERIAL);
    return 1;
}
uint32_t exfat_sector_shift(const exfat_boot_sector* bs) { return bs->raw[EXFAT_BS_SECTOR_SHIFT]; }

uint32_t exfat_cluster_sector_shift(const exfat_boot_sector* bs)
{
    return bs->raw[EXFAT_BS_CLUSTER_SHIFT];
}

int exfat_shifts_valid(const exfat_boot_sector* bs)
{
    const uint32_t s = exfat_sector_shift(bs);
    const uint32_t c = exfat_cluster_sector_shift(bs);
    // Shifts 9 and 3 pass and give 4096-byte clusters; 12 and 14 add up to 26 and fail. Both
    // values come from single bytes, so the sum cannot wrap, and the limit of 25 keeps the 32-bit
    // shifts in the size functions defined.
    return s >= EXFAT_MIN_SECTOR_SHIFT && s <= EXFAT_MAX_SECTOR_SHIFT && s + c <= EXFAT_MAX_CLUSTER_SHIFT;
}

uint32_t exfat_sector_size(const exfat_boot_sector* bs)
{
    return exfat_shifts_valid(bs) ? UINT32_C(1) << exfat_sector_shift(bs) : 0;
}

uint32_t exfat_cluster_size(const exfat_boot_sector* bs)
{
    if (!exfat_shifts_valid(bs))
        return 0;
    return UINT32_C(1) << (exfat_sector_shift(bs) + exfat_cluster_sector_shift(bs));
}

uint64_t exfat_cluster_to_offset(const exfat_boot_sector* bs, uint32_t cluster)
{
    if (!exfat_shifts_valid(bs))
        return UINT64_MAX;
    // The sector number is kept in 64 bits: a large heap overflows 32 bits
    // once shifted. With the shifts bounded, nothing here can overflow 64.
    const uint64_t index = static_cast<uint32_t>(cluster - 2);
    // With shifts 9 and 3 and a heap at sector 4096, cluster 5 has index 3: 3 x 8 + 4096 = sector
    // 4120, or byte 2109440. The cluster shift applies to the index alone, because the heap offset
    // is already in sectors.
    const uint64_t sector = (index << exfat_cluster_sector_shift(bs)) + exfat_cluster_heap_offset(bs);
    return sector << exfat_sector_shift(bs);
}

void exfat_read_cluster(disk_record* disk, const partition_record* part, const exfat_boot_sector* bs,
                        uint8_t* buffer, uint32_t cluster)
{
    const uint32_t size = exfat_cluster_size(bs);
    // Size 0 stands for bad shifts, and leaving here keeps the UINT64_MAX offset away from
    // read_at. Otherwise the buffer must hold a full cluster, which can be 32 MiB.
    if (size == 0)
        return;
    read_at(disk, part, exfat_cluster_to_offset(bs, cluster), buffer, size);
}

int test_exFAT(const exfat_boot_sector* bs, partition_record* part)
{
    if (le16(bs->raw + EXFAT_BS_MARKER) != BOOT_MARKER ||
        memcmp(bs->raw + EXFAT_BS_NAME, "EXFAT   ", 8) != 0)
        return 1;
    // Every size below is a shift by these fields: refuse the ones no volume has.
    if (!exfat_shifts_valid(bs))
        return 1;
    part->upart_type = UP_EXFAT;
    return 0;
}

int set_exFAT_info(partition_record* part)
{
    // The boot sector holds no label, so an earlier one is removed rather than left standing.
    part->fsname[0] = '\0';
    // sb_offset must be settled before this runs: recover_exFAT sets it for a backup, while
    // check_exFAT uses what the record already carries.
    set_info(part, part->sb_offset == 0 ? "exFAT" : "exFAT found using backup sector!");
    return 0;
}

int check_exFAT(disk_record* disk, partition_record* part)
{
    auto buf = new_buffer(sizeof(exfat_boot_sector));
    if (!read_at(disk, part, 0, buf.get(), EXFAT_BOOT_SECTOR_SIZE))
        return 1;
    if (test_exFAT(exfat_boot_sector_at(buf.get()), part) != 0)
        return 1;
    set_exFAT_info(part);
    return 0;
}

int recover_exFAT(disk_record* disk, const exfat_boot_sector* bs, partition_record* part)
{
    if (test_exFAT(bs, part) != 0)
        return 1;
    const uint32_t shift = exfat_sector_shift(bs);
    const uint64_t volume_length = exfat_volume_length(bs);
    // No disk holds 2^64 bytes: a length whose byte size overflows is garbage.
    if (disk->sector_size != 0 && volume_length > UINT64_MAX / disk->sector_size)
        return 1;
    // Twelve of the volume's own sectors: 6144 bytes at shift 9, 49152 at shift 12. This is also
    // the distance from the main boot sector to the backup.
    const uint32_t sb_size = EXFAT_BOOT_REGION_SECTORS << shift;
    part->sb_origin = 0;
    part->sb_size = sb_size;
    part->part_type = 0x07;
    memcpy(part->gpt_type_guid, GUID_BASIC_DATA, sizeof part->gpt_type_guid);
    part->part_size = volume_length * disk->sector_size;
    // Read one boot region after the volume start its own field names: the backup.
    const uint64_t start_sector = exfat_partition_offset(bs);
    // The bound comes first so that neither the shift nor the addition can wrap. With shift 9 and
    // a volume at sector 2048, the backup lies at 1048576 + 6144 = 1054720; a record at that
    // offset moves back to 1048576 and gets 6144 in sb_offset. Any other position leaves both
    // fields alone.
    if (start_sector <= (UINT64_MAX - sb_size) >> shift &&
        part->part_offset == (start_sector << shift) + sb_size) {
        part->sb_offset = sb_size;
        part->part_offset -= sb_size;
    }
    set_exFAT_info(part);
    return 0;
}

// ---- ISO 9660 -------------------------------------------------------------

int test_ISO(const uint8_t* descriptor, partition_record* part)
{
    // Type byte 1 marks the primary volume descriptor. Other descriptor types carry the same CD001
    // and fail on the first byte.
    static const uint8_t id[6] = {0x01, 'C', 'D', '0', '0', '1'};
    if (memcmp(descriptor, id, sizeof id) != 0)
        return 1;
    part->upart_type = UP_ISO;
    return 0;
}

int set_ISO_info(const uint8_t* descriptor, partition_record* part)
{
    part_set_fsname_trimmed(part, reinterpret_cast<const char*>(descriptor + ISO_VOLUME_ID),
                            ISO_VOLUME_ID_LEN);
    set_info(part, iso_pairs_agree(descriptor) ? "ISO9660" : "ISO");
    return 0;
}

int check_ISO(disk_record* disk, partition_record* part)
{
    auto buf = new_buffer(ISO_DESCRIPTOR_SIZE);
    if (!read_at(disk, part, ISO_DESCRIPTOR_OFFSET, buf.get(), ISO_DESCRIPTOR_SIZE))
        return 1;
    if (test_ISO(buf.get(), part) != 0)
        return 1;
    set_ISO_info(buf.get(), part);
    return 0;
}

int recover_ISO(disk_record*, const uint8_t* descriptor, partition_record* part, int, int)
{
    if (test_ISO(descriptor, part) != 0)
        return 1;
    set_ISO_info(descriptor, part);
    // Only a descriptor whose two copies of each number agree is trusted for the size.
    if (iso_pairs_agree(descriptor)) {
        const uint32_t block_size = le16(descriptor + ISO_BLOCK_SIZE_LE);
        // Widened before multiplying, since a 32-bit count times a 16-bit size needs up to 48
        // bits: 350000 blocks of 2048 bytes give 716800000. When the copies disagree, part_size
        // and blocksize keep the caller's values.
        part->part_size = static_cast<uint64_t>(le32(descriptor + ISO_SPACE_SIZE_LE)) * block_size;
        part->blocksize = block_size;
    }
    return 0;
}

// ---- btrfs ----------------------------------------------------------------

int test_btrfs(const uint8_t* sb, partition_record* part)
{
    // The magic has no terminating zero on disk, so exactly 8 bytes are compared. A device sector
    // size of 0 refuses the block even when the magic matches.
    if (memcmp(sb + BTRFS_SB_MAGIC, "_BHRfS_M", 8) != 0 || le32(sb + BTRFS_SB_DEV_SECTOR_SIZE) == 0)
        return 1;
    part->upart_type = UP_BTRFS;
    return 0;
}

int set_btrfs_info(const uint8_t* sb, partition_record* part)
{
    set_fsname_raw(part, sb + BTRFS_SB_LABEL, BTRFS_LABEL_MAX);
    // A superblock that names another position than the one read is a copy.
    const bool primary = part->part_offset <= UINT64_MAX - BTRFS_SUPERBLOCK_OFFSET &&
                         le64(sb + BTRFS_SB_BYTENR) == part->part_offset + BTRFS_SUPERBLOCK_OFFSET;
    set_info(part, primary ? "btrfs" : "btrfs Backup superblock");
    return 0;
}

int check_btrfs(disk_record* disk, partition_record* part, int)
{
    auto buf = new_buffer(BTRFS_SUPERBLOCK_SIZE);
    if (!read_at(disk, part, BTRFS_SUPERBLOCK_OFFSET, buf.get(), BTRFS_SUPERBLOCK_SIZE))
        return 1;
    if (test_btrfs(buf.get(), part) != 0)
        return 1;
    set_btrfs_info(buf.get(), part);
    return 0;
}

// ---- cramfs ---------------------------------------------------------------

int test_cramfs(disk_record* disk, const uint8_t* sb, partition_record* part, int verbose)
{
    if (le32(sb) != CRAMFS_MAGIC)
        return 1;
    if (verbose > 0) {
        chs_record chs;
        offset_to_chs(disk, part->part_offset, &chs);
        log_printf(LOG_LVL_8, "\ncramfs Marker at %u/%u/%u\n", chs.cylinder, chs.head, chs.sector);
    }
    part->upart_type = UP_CRAMFS;
    return 0;
}

int set_cramfs_info(const uint8_t* sb, partition_record* part)
{
    set_fsname_raw(part, sb + CRAMFS_SB_NAME, CRAMFS_NAME_LEN);
    set_info(part, "cramfs");
    return 0;
}

int check_cramfs(disk_record* disk, partition_record* part, int verbose)
{
    auto buf = new_buffer(CRAMFS_SUPERBLOCK_SIZE);
    if (!read_at(disk, part, CRAMFS_SUPERBLOCK_OFFSET, buf.get(), CRAMFS_SUPERBLOCK_SIZE))
        return 1;
    if (test_cramfs(disk, buf.get(), part, verbose) != 0)
        return 1;
    set_cramfs_info(buf.get(), part);
    return 0;
}

// ---- HPFS -----------------------------------------------------------------

int test_HPFS(disk_record* disk, const uint8_t* sector, partition_record* part, int verbose, int dump)
{
    if (le16(sector + FAT_BS_MARKER) != BOOT_MARKER || memcmp(sector + 3, "IBM", 3) != 0)
        return 1;
    const fat_boot_sector* bs = fat_boot_sector_at(sector);
    const uint32_t short_count = fat_sectors(bs);
    // The 16-bit sector count is 0 when the volume uses the 32-bit one. A short count of 0 with
    // 204800 in the long field and 512-byte sectors gives 104857600 bytes.
    const uint64_t sectors = short_count != 0 ? short_count : le32(sector + FAT_BS_TOTAL_SECT);
    if (verbose > 0 || dump) {
        chs_record chs;
        offset_to_chs(disk, part->part_offset, &chs);
        log_printf(LOG_LVL_8, "\nHPFS maybe at %u/%u/%u\n", chs.cylinder, chs.head, chs.sector);
    }
    part->part_size = sectors * fat_sector_size(bs);
    part->upart_type = UP_HPFS;
    return 0;
}

int check_HPFS(disk_record* disk, partition_record* part, int verbose)
{
    // The test reads a 512-byte layout; a smaller sector leaves the rest zero.
    const uint32_t count = disk->sector_size;
    auto buf = new_buffer(count > 512 ? count : 512);
    if (!read_at(disk, part, 0, buf.get(), count)) {
        log_printf(LOG_LVL_128, "check_HPFS: Read error\n");
        return 1;
    }
    if (test_HPFS(disk, buf.get(), part, verbose, 0) != 0) {
        if (verbose > 0)
            log_printf(LOG_LVL_8, "\n\ntest_HPFS()\n");
        return 1;
    }
    // No info step follows, so info and fsname keep what they held; the test has already replaced
    // part_size.
    return 0;
}

// ---- NetWare --------------------------------------------------------------

int test_netware(const uint8_t* sector, partition_record* part)
{
    if (memcmp(sector + 1, "Nw_PaRtItIoN", 12) != 0)
        return 1;
    part->upart_type = UP_NETWARE;
    return 0;
}

int check_netware(disk_record* disk, partition_record* part)
{
    auto buf = new_buffer(512);
    if (!read_at(disk, part, 0, buf.get(), 512))
        return 1;
    return test_netware(buf.get(), part);
}

// ---- gfs2 -----------------------------------------------------------------

int test_gfs2(const uint8_t* sb, partition_record* part)
{
    // gfs2 metadata is big-endian. The magic heads other kinds of gfs2 block too, so the format
    // number at byte 16 must also be that of a superblock.
    if (be32(sb) != GFS2_MAGIC || be32(sb + 16) != GFS2_FORMAT_SB)
        return 1;
    part->upart_type = UP_GFS2;
    return 0;
}

int set_gfs2_info(partition_record* part)
{
    part->info[0] = '\0';
    return 0;
}

int check_gfs2(disk_record* disk, partition_record* part)
{
    auto buf = new_buffer(GFS2_SUPERBLOCK_SIZE);
    if (!read_at(disk, part, GFS2_SUPERBLOCK_OFFSET, buf.get(), GFS2_SUPERBLOCK_SIZE))
        return 1;
    if (test_gfs2(buf.get(), part) != 0)
        return 1;
    set_gfs2_info(part);
    return 0;
}

// ---- Linux-style ----------------------------------------------------------

int check_linux_fs(disk_record* disk, partition_record* part, int verbose)
{
    // A recogniser that refuses leaves the record as it was, so the next one starts from the same
    // state and the first match decides the type. btrfs and gfs2 both look at 64 KiB, each with
    // its own read.
    if (check_cramfs(disk, part, verbose) == 0)
        return 0;
    if (check_btrfs(disk, part, verbose) == 0)
        return 0;
    if (check_gfs2(disk, part) == 0)
        return 0;
    return 1;
}
