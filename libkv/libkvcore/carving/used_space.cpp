#include "used_space.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common.h"
#include "endian.h"
#include "fat.h"
#include "fs_other.h"
#include "ntfs.h"
#include "ntfs_device.h"
#include "search_space.h"

namespace {

constexpr unsigned kTrace = LOG_LVL_1;
constexpr unsigned kErr = LOG_LVL_128;

// Joins allocated clusters that lie back to back into one run, so that the
// search space sees one removal per run rather than one per cluster.
class used_runs {
public:
    explicit used_runs(space_extent* space) : space_(space) {}
    void add(uint64_t first_byte, uint64_t size)
    {
        if (open_ && first_byte == end_ + 1) {
            end_ += size;
            return;
        }
        flush();
        start_ = first_byte;
        end_ = first_byte + size - 1;
        open_ = true;
    }
    void flush()
    {
        if (open_)
            search_space_remove(space_, start_, end_);
        open_ = false;
    }

private:
    space_extent* space_;
    uint64_t start_ = 0;
    uint64_t end_ = 0;
    bool open_ = false;
};

// Reads `count` bytes; the buffer is cleared first, so whatever a failed or
// short read did not deliver reads as zeros (free) rather than as the entries
// of some other sector.
void read_or_zeros(disk_record* disk, uint8_t* buffer, uint32_t count, uint64_t offset)
{
    memset(buffer, 0, count);
    disk_pread(disk, buffer, count, offset);
}

uint64_t cluster_start(const partition_record* part, uint32_t data_start, uint64_t cluster,
                       uint32_t cluster_sectors, uint32_t sector_size)
{
    return part->part_offset +
           (static_cast<uint64_t>(data_start) + (cluster - 2) * cluster_sectors) * sector_size;
}

void remove_system_area(partition_record* part, space_extent* space, uint32_t data_start, uint32_t sector_size)
{
    const uint64_t size = static_cast<uint64_t>(data_start) * sector_size;
    if (size > 0)
        search_space_remove(space, part->part_offset, part->part_offset + size - 1);
}

// FAT16 and FAT32 share the walk: one FAT sector of `sector_size / entry_size`
// entries at a time.
void fat_walk_fixed(disk_record* disk, partition_record* part, space_extent* space, uint32_t fat_start,
                    uint32_t cluster_count, uint32_t data_start, uint32_t cluster_sectors, uint32_t sector_size,
                    uint32_t entry_size)
{
    const uint32_t per_sector = sector_size / entry_size;
    if (per_sector == 0 || cluster_sectors == 0)
        return;
    const uint64_t c = static_cast<uint64_t>(cluster_sectors) * sector_size;
    const uint64_t fat_offset = part->part_offset + static_cast<uint64_t>(fat_start) * sector_size;
    std::vector<uint8_t> bytes(sector_size);
    uint8_t* buffer = bytes.data();
    used_runs runs(space);
    const uint64_t last_cluster = static_cast<uint64_t>(cluster_count) + 1;
    for (uint64_t k = 2; k <= last_cluster; ++k) {
        const uint64_t index = k % per_sector;
        if (k == 2 || index == 0)
            read_or_zeros(disk, buffer, sector_size, fat_offset + k / per_sector * sector_size);
        const uint32_t entry = fat_entry_decode(entry_size * 8, buffer + index * entry_size, k);
        if (entry != 0)
            runs.add(cluster_start(part, data_start, k, cluster_sectors, sector_size), c);
    }
    runs.flush();
}

}  // namespace

void fat12_remove_used_space(disk_record* disk, partition_record* part, space_extent* space, uint32_t fat_start,
                             uint32_t cluster_count, uint32_t data_start, uint32_t cluster_sectors,
                             uint32_t sector_size)
{
    log_printf(kTrace, "fat12_remove_used_space\n");
    if (sector_size == 0 || cluster_sectors == 0)
        return;
    remove_system_area(part, space, data_start, sector_size);
    const uint64_t c = static_cast<uint64_t>(cluster_sectors) * sector_size;
    const uint64_t fat_offset = part->part_offset + static_cast<uint64_t>(fat_start) * sector_size;
    // Two sectors: a 12-bit entry may straddle a sector boundary.
    std::vector<uint8_t> bytes(2 * static_cast<size_t>(sector_size));
    uint8_t* buffer = bytes.data();
    used_runs runs(space);
    uint64_t loaded = 0;
    const uint64_t last_cluster = static_cast<uint64_t>(cluster_count) + 1;
    for (uint64_t k = 2; k <= last_cluster; ++k) {
        const uint64_t b = fat_entry_offset(12, k);
        const uint64_t sector = b / sector_size;
        if (k == 2 || sector != loaded) {
            read_or_zeros(disk, buffer, 2 * sector_size, fat_offset + sector * sector_size);
            loaded = sector;
        }
        const uint32_t entry = fat_entry_decode(12, buffer + b % sector_size, k);
        if (entry != 0)
            runs.add(cluster_start(part, data_start, k, cluster_sectors, sector_size), c);
    }
    runs.flush();
}

void fat16_remove_used_space(disk_record* disk, partition_record* part, space_extent* space, uint32_t fat_start,
                             uint32_t cluster_count, uint32_t data_start, uint32_t cluster_sectors,
                             uint32_t sector_size)
{
    log_printf(kTrace, "fat16_remove_used_space\n");
    if (sector_size < 2 || cluster_sectors == 0)
        return;
    remove_system_area(part, space, data_start, sector_size);
    fat_walk_fixed(disk, part, space, fat_start, cluster_count, data_start, cluster_sectors, sector_size, 2);
}

void fat32_remove_used_space(disk_record* disk, partition_record* part, space_extent* space, uint32_t fat_start,
                             uint32_t cluster_count, uint32_t data_start, uint32_t cluster_sectors,
                             uint32_t sector_size)
{
    log_printf(kTrace, "fat32_remove_used_space\n");
    if (sector_size < 4 || cluster_sectors == 0)
        return;
    // The reserved sectors and the FATs leave as FAT12/16's system area does:
    // the first extent then begins in the cluster area, so a preset block
    // grid taken from it follows the clusters even when the data region is
    // not aligned to the cluster size.
    remove_system_area(part, space, data_start, sector_size);
    fat_walk_fixed(disk, part, space, fat_start, cluster_count, data_start, cluster_sectors, sector_size, 4);
}

uint32_t fat_remove_used_space(disk_record* disk, partition_record* part, space_extent* space)
{
    const uint32_t disk_sector = disk->sector_size;
    if (disk_sector == 0)
        return 0;
    // Three sectors, and never less than the boot sector itself.
    const uint32_t want = std::max<uint32_t>(3 * disk_sector, 512);
    std::vector<uint8_t> buffer(want);
    const int got = disk_pread(disk, buffer.data(), want, part->part_offset);
    fat_layout l{};
    // A sector below 4 bytes cannot hold a FAT32 entry: no volume has one.
    const bool usable = got >= 0 && static_cast<uint32_t>(got) == want &&
                        fat_get_layout(fat_boot_sector_at(buffer.data()), &l) == 0 && l.sector_size >= 4;
    if (!usable)
        return 0;
    // data_start <= volume_sectors < 2^32 (fat_get_layout refuses anything else).
    const auto data_start = static_cast<uint32_t>(l.data_start);
    // No cluster lies past the partition, whatever the boot sector claims.
    const uint64_t part_sectors = part->part_size / l.sector_size;
    const uint64_t fits = part_sectors > data_start ? (part_sectors - data_start) / l.cluster_size : 0;
    if (l.cluster_count > fits)
        l.cluster_count = static_cast<uint32_t>(fits);
    switch (part->upart_type) {
    case UP_FAT12:
        fat12_remove_used_space(disk, part, space, l.reserved, l.cluster_count, data_start, l.cluster_size,
                                l.sector_size);
        break;
    case UP_FAT16:
        fat16_remove_used_space(disk, part, space, l.reserved, l.cluster_count, data_start, l.cluster_size,
                                l.sector_size);
        break;
    case UP_FAT32:
        fat32_remove_used_space(disk, part, space, l.reserved, l.cluster_count, data_start, l.cluster_size,
                                l.sector_size);
        break;
    default:
        break;
    }
    return l.sector_size * l.cluster_size;
}

uint32_t exfat_remove_used_space(disk_record* disk, partition_record* part, space_extent* space)
{
    exfat_boot_sector bs{};
    if (disk_pread(disk, bs.raw, sizeof bs.raw, part->part_offset) != static_cast<int>(sizeof bs.raw)) {
        log_printf(kErr, "Can't read exFAT boot sector.\n");
        return 0;
    }
    // Every size below is a shift by these fields; out of range, nothing is a size.
    const uint32_t cs = exfat_cluster_size(&bs);
    if (cs == 0 || disk->sector_size == 0) {
        log_printf(kErr, "Can't read exFAT boot sector.\n");
        return 0;
    }
    std::vector<uint8_t> bytes(cs);
    uint8_t* buffer = bytes.data();
    const uint64_t root_offset = exfat_cluster_to_offset(&bs, exfat_root_cluster(&bs));
    const int got = root_offset > UINT64_MAX - part->part_offset
                        ? -1
                        : disk_pread(disk, buffer, cs, part->part_offset + root_offset);
    if (got < 0 || static_cast<uint32_t>(got) != cs) {
        log_printf(kErr, "exFAT: Can't root directory cluster.\n");
        return 0;
    }
    uint32_t bitmap_cluster = 0;
    if (!exfat_find_bitmap(buffer, cs, &bitmap_cluster)) {
        log_printf(kErr, "exFAT: Can't find bitmap.\n");
        return 0;
    }
    log_printf(kTrace, "exfat_remove_used_space\n");
    // The boot regions and the FAT leave as a FAT volume's system area does,
    // so that the first extent begins in the cluster heap, on its grid.
    const uint64_t heap = static_cast<uint64_t>(exfat_cluster_heap_offset(&bs)) << exfat_sector_shift(&bs);
    if (heap > 0)
        search_space_remove(space, part->part_offset, part->part_offset + heap - 1);
    // The FAT in the disk's sectors, as get_next_cluster counts.
    const uint64_t fat_bytes = static_cast<uint64_t>(exfat_fat_offset(&bs)) << exfat_sector_shift(&bs);
    const auto fat_start = static_cast<uint32_t>(std::min<uint64_t>(fat_bytes / disk->sector_size, UINT32_MAX));
    const uint64_t cluster_count = exfat_cluster_count(&bs);
    // Cluster numbers are 32 bits wide.
    const uint64_t last_cluster = std::min<uint64_t>(cluster_count + 1, UINT32_MAX);
    const uint64_t bits_per_cluster = 8ULL * cs;
    used_runs runs(space);
    uint32_t next_bitmap = bitmap_cluster;
    for (uint64_t k = 2; k <= last_cluster; ++k) {
        const uint64_t i = (k - 2) % bits_per_cluster;
        if (i == 0) {
            // A chain that leaves the cluster heap (end mark, free entry,
            // damage) ends what is known: the rest counts as free.
            if (next_bitmap < 2 || next_bitmap > last_cluster)
                break;
            const uint32_t current = next_bitmap;
            memset(buffer, 0, cs);
            exfat_read_cluster(disk, part, &bs, buffer, current);
            next_bitmap = get_next_cluster(disk, part, UP_FAT32, fat_start, current);
        }
        if (buffer[i / 8] & (1u << (i % 8)))
            runs.add(part->part_offset + exfat_cluster_to_offset(&bs, static_cast<uint32_t>(k)), cs);
    }
    runs.flush();
    return cs;
}

namespace {

struct ntfs_bitmap_context {
    ntfs_inode* bitmap_inode;  // null on a volume from the library's fallback start-up
};

int read_ntfs_bitmap(void* context, uint64_t byte_offset, uint8_t* chunk, uint32_t size)
{
    auto* ctx = static_cast<ntfs_bitmap_context*>(context);
    ntfs_attr* na =
        ctx->bitmap_inode != nullptr ? ntfs_attr_open(ctx->bitmap_inode, AT_DATA, AT_UNNAMED, 0) : nullptr;
    if (na == nullptr)
        return NTFS_BITMAP_NO_OPEN;
    const s64 got = ntfs_attr_pread(na, static_cast<s64>(byte_offset), size, chunk);
    ntfs_attr_close(na);
    return got < 0 ? NTFS_BITMAP_NO_READ : NTFS_BITMAP_OK;
}

}  // namespace

int ntfs_remove_clusters_by_bitmap(space_extent* space, uint64_t part_offset, uint64_t cluster_count,
                                   uint32_t cluster_size, ntfs_bitmap_reader read, void* context)
{
    constexpr uint64_t kChunkClusters = NTFS_BITMAP_CHUNK * 8;
    uint8_t chunk[NTFS_BITMAP_CHUNK];
    bool loaded = false;
    uint64_t base = 0;
    used_runs runs(space);
    for (uint64_t n = 0; n < cluster_count; ++n) {
        if (!loaded || n < base || n >= base + kChunkClusters) {
            // Bytes past a short read stay 0: free.
            memset(chunk, 0, sizeof chunk);
            base = n - n % kChunkClusters;
            const int r = read(context, base / 8, chunk, NTFS_BITMAP_CHUNK);
            if (r != NTFS_BITMAP_OK) {
                log_printf(kErr, r == NTFS_BITMAP_NO_OPEN ? "Couldn't open $Bitmap\n" : "Couldn't read $Bitmap\n");
                return r;
            }
            loaded = true;
        }
        if (chunk[(n / 8) % NTFS_BITMAP_CHUNK] & (1u << (n % 8)))
            runs.add(part_offset + n * cluster_size, cluster_size);
    }
    runs.flush();
    return NTFS_BITMAP_OK;
}

uint64_t ntfs_walked_clusters(const ntfs_boot_sector* bs, uint64_t part_size)
{
    const uint32_t bytes_per_sector = ntfs_sector_size(bs);
    const uint32_t sectors_per_cluster = bs->raw[NTFS_BS_SECTORS_PER_CLUSTER];
    if (bytes_per_sector == 0 || sectors_per_cluster == 0)
        return 0;
    const uint64_t sectors = std::min<uint64_t>(le64(bs->raw + NTFS_BS_SECTORS_NR), part_size / bytes_per_sector);
    return sectors / sectors_per_cluster;
}

uint32_t ntfs_remove_used_space(disk_record* disk, partition_record* part, space_extent* space)
{
    dir_access_record dir;
    if (ntfs_dir_partition_open(disk, part, &dir, 0) != 0) {
        log_printf(kErr, "Can't open filesystem. Filesystem seems damaged.\n");
        return 0;
    }
    log_printf(kTrace, "ntfs_remove_used_space\n");
    ntfs_boot_sector bs{};
    if (disk_pread(disk, bs.raw, sizeof bs.raw, part->part_offset) != static_cast<int>(sizeof bs.raw)) {
        dir.close(&dir);
        return 0;
    }
    const uint32_t c = ntfs_sector_size(&bs) * bs.raw[NTFS_BS_SECTORS_PER_CLUSTER];
    if (c == 0) {
        dir.close(&dir);
        return 0;
    }
    ntfs_bitmap_context ctx{dir.private_dir->vol->lcnbmp_ni};
    const int r = ntfs_remove_clusters_by_bitmap(space, part->part_offset, ntfs_walked_clusters(&bs, part->part_size),
                                                 c, read_ntfs_bitmap, &ctx);
    dir.close(&dir);
    return r == NTFS_BITMAP_OK ? c : 0;
}
