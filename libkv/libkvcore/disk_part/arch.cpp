/*
 * Handles a disk that holds one volume and no partition table, works out which kind of table a
 * disk carries, and guesses an image's sector size from its first bytes. The detection tries a
 * whole-disk volume, then GPT, then the Intel table, and leaves its answer in disk->arch. The
 * reader then goes through that pointer to list the partitions. The functions in the anonymous
 * namespace fill the slots of arch_none, the record through which a disk without a table is
 * handled like one that has a table.
 */
#include "arch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "endian.h"
#include "fat.h"
#include "fs_other.h"
#include "ntfs.h"
#include "part_gpt.h"
#include "part_intel.h"
#include "part_search.h"

namespace {

// disk->arch is set before the read because a reader may consult it: read_part_none takes its
// check_partition from there. It stays set afterwards, which is how autodetect_arch keeps the kind
// that matched.
partition_list_node* read_with(disk_record* disk, const arch_record* arch)
{
    disk->arch = arch;
    return arch->read_part_table(disk, 0, 0);
}

partition_list_node* number_partitions_none(const disk_record*, partition_list_node* list)
{
    return list;
}

void status_none(const disk_record*, partition_record*) {}

int check_table_layout_none(disk_record*, const partition_list_node*)
{
    return 0;
}

uint32_t get_part_type_none(const partition_record* part)
{
    return part->upart_type;
}

int set_part_type_none(partition_record* part, uint32_t type)
{
    part->upart_type = type;
    return 0;
}

void init_table_layout_none(disk_record*, partition_list_node* list)
{
    for (partition_list_node* n = list; n; n = n->next)
        n->part->status = STATUS_PRIMARY;
}

const char* part_type_name_none(const partition_record* part)
{
    return upart_type_name(part->upart_type);
}

int is_part_type_known_none(const partition_record*)
{
    return 1;
}

}  // namespace

// Returns 0 when nothing is recognised or the size found is not in kSizes. GPT goes first, and its
// position alone gives the size: a signature at byte 4096 means 4096-byte sectors and needs a head
// of at least 4104 bytes.
uint32_t image_sector_size(const uint8_t* head, size_t len)
{
    // Sector sizes a disk or a volume image may have been made with.
    static const uint32_t kSizes[] = {512, 1024, 2048, 4096};
    auto one_of = [](uint32_t size) {
        for (uint32_t s : kSizes)
            if (s == size)
                return true;
        return false;
    };
    // A GPT header lies in LBA 1.
    for (uint32_t s : kSizes)
        if (len >= s + 8 && memcmp(head + s, "EFI PART", 8) == 0)
            return s;
    // The boot sector tests below need the full first 512 bytes.
    if (len < 512)
        return 0;
    fat_layout fat;
    if (fat_boot_sector_marked(fat_boot_sector_at(head)) &&
        fat_boot_sector_sane(fat_boot_sector_at(head), 0, -1, &fat) == 0 && one_of(fat.sector_size))
        return fat.sector_size;
    const uint32_t ntfs = ntfs_sector_size(reinterpret_cast<const ntfs_boot_sector*>(head));
    if (memcmp(head + NTFS_BS_SYSTEM_ID, "NTFS    ", 8) == 0 && le16(head + NTFS_BS_MARKER) == 0xAA55 &&
        head[NTFS_BS_SECTORS_PER_CLUSTER] != 0 && one_of(ntfs))
        return ntfs;
    partition_record probe{};
    if (test_exFAT(exfat_boot_sector_at(head), &probe) == 0 && one_of(exfat_sector_size(exfat_boot_sector_at(head))))
        return exfat_sector_size(exfat_boot_sector_at(head));
    return 0;
}

// Leaves disk->arch at the kind found, or at its earlier value, possibly null, when no reader
// succeeds. The lists read here serve only as evidence and are freed; logging is muted during the
// probes and restored before the result is reported.
void autodetect_arch(disk_record* disk)
{
    const arch_record* old_arch = disk->arch;
    unsigned old_mask = log_set_level_mask(0);
    disk_clear_table_note(disk);

    partition_list_node* list = read_with(disk, &arch_none);
    // read_part_none hands back a record even when it recognises no volume, so an unknown type
    // counts as a miss just like an empty list.
    if (list == nullptr || list->part->upart_type == UP_UNK) {
        part_list_free_all(list);
        list = read_with(disk, &arch_gpt);
        // An empty GPT is still a GPT: its protective MBR entry is no partition.
        if (list == nullptr && gpt_table_present(disk) == 0) {
            list = read_with(disk, &arch_intel);
            if (list == nullptr)
                disk->arch = old_arch;
        }
    }
    part_list_free_all(list);
    log_set_level_mask(old_mask);
    log_printf(LOG_LVL_8, "Partition table type (auto): %s\n", disk->arch ? disk->arch->name : "(none)");
}

partition_list_node* read_partition_table_auto(disk_record* disk)
{
    autodetect_arch(disk);
    if (disk->arch == nullptr)
        disk->arch = &arch_none;
    // The detection freed its own lists, so the table is read again, this time with the caller's
    // log levels in force. The caller owns the result.
    return disk->arch->read_part_table(disk, 0, 0);
}

// Yields a single record covering the whole disk, of unknown type when no search matches. While
// the backup searches run, p->part_offset is the place to look, not the start of the volume.
partition_list_node* read_part_none(disk_record* disk, int verbose, int saveheader)
{
    partition_record* p = part_record_new(&arch_none);
    auto* buffer = static_cast<uint8_t*>(alloc_zeroed_or_exit(8192));
    bool found = false;

    // A bad sector past the first leaves zeros there: the first sector is
    // what tells a volume on the whole disk.
    const int got = disk_pread(disk, buffer, 8192, 0);
    // A failed or short read must not be searched: with 4096-byte sectors, fewer than 4096 bytes
    // read skips this test.
    if (got >= static_cast<int>(std::max<uint32_t>(disk->sector_size, 512)))
        found = search_type_0(buffer, disk, p, verbose, 0) == 1;
    if (!found)
        found = recover_ISO(disk, buffer + 512, p, verbose, 0) == 0;
    // Backup boot sectors stand in for a whole-disk volume whose first sector
    // is lost. Beside a partition table in that sector they are what is left
    // of the volume the disk held before it was partitioned.
    const bool try_backups = !found && mbr_table_kind(buffer) == MBR_NO_TABLE;
    if (try_backups) {
        // A FAT32 backup boot sector fills the first 512 bytes of sector 6.
        p->part_offset = 6ULL * disk->sector_size;
        found = search_FAT_backup(buffer, disk, p, verbose, 0) == 1;
    }
    if (try_backups && !found) {
        p->part_offset = 12ULL * disk->sector_size;
        found = search_exFAT_backup(buffer, disk, p) == 1;
    }
    // The size test keeps the subtraction from wrapping on a disk smaller than one sector. After a
    // match part_offset is the volume's start, so a value other than 0 means a volume that begins
    // further in.
    if (try_backups && !found && disk->disk_size >= disk->sector_size) {
        p->part_offset = disk->disk_size - disk->sector_size;
        // Only a volume that spans the whole disk counts.
        found = search_NTFS_backup(buffer, disk, p, verbose, 0) == 1 && p->part_offset == 0;
    }
    free(buffer);
    // Clears whatever a rejected search left in the record, such as an NTFS volume that starts
    // past the beginning of the disk.
    if (!found)
        part_record_reset(p, &arch_none);

    p->part_offset = 0;
    p->part_size = disk->disk_size;
    p->order = 255;
    p->status = STATUS_PRIMARY;
    // The check belongs to the disk's current arch, which is check_part_none when the call comes
    // through read_with. Its result is ignored, so a failed check does not by itself drop the
    // record.
    if (disk->arch != nullptr && disk->arch->check_partition != nullptr)
        disk->arch->check_partition(disk, verbose, p, saveheader);

    int duplicate = 0;
    return part_list_insert_sorted(nullptr, p, 0, &duplicate);
}

// Passes on the answer of the file system's own check, 0 meaning no objection. Types without a
// check here also give 0, so 0 does not prove that the volume was examined.
int check_part_none(disk_record* disk, int verbose, partition_record* part, int /*saveheader*/)
{
    switch (part->upart_type) {
    case UP_UNK: case UP_BEOS: case 8: case UP_FREEBSD: case UP_OPENBSD: case UP_SYSV4:
        return 0;
    case UP_BTRFS:
        return check_btrfs(disk, part, verbose);
    case UP_CRAMFS:
        return check_cramfs(disk, part, verbose);
    case UP_EXFAT:
        return check_exFAT(disk, part);
    case UP_FAT12: case UP_FAT16: case UP_FAT32:
        return check_FAT(disk, part, verbose);
    case UP_HPFS:
        return check_HPFS(disk, part, verbose);
    case UP_ISO:
        return check_ISO(disk, part);
    case UP_NETWARE:
        return check_netware(disk, part);
    case UP_NTFS:
        return check_NTFS(disk, part, verbose, 0);
    case UP_OS2MB:
        return check_OS2MB(disk, part, verbose);
    default:
        if (verbose > 0)
            log_printf(LOG_LVL_8, "check_part_none %u type %02X: no test\n", part->order, part->upart_type);
        return 0;
    }
}

// The entries are matched to the fields of arch_record by position, so their order must follow
// that declaration. A null slot is an operation this kind lacks; test a slot before calling it, as
// read_part_none does with check_partition.
const arch_record arch_none = {
    "None",
    "partition_none",
    nullptr,
    read_part_none,
    nullptr,
    number_partitions_none,
    nullptr,
    check_part_none,
    nullptr,
    status_none,
    status_none,
    check_table_layout_none,
    get_part_type_none,
    set_part_type_none,
    init_table_layout_none,
    nullptr,
    part_type_name_none,
    is_part_type_known_none,
};
