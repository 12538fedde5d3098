/*
 * Keeps the partition records that the rest of the library fills and passes around, together with
 * the doubly linked lists that hold them in disk order. A record starts out blank and deleted,
 * gets its place and file-system fields from a caller, may be cut to the disk's end, and is then
 * linked into a list that owns it. The other helpers turn byte offsets into cylinder, head and
 * sector through the disk's geometry, and sizes into text. There is no shared state: results
 * depend on the arguments, and notes go to the disk record or the log.
 */
#include "partition.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "disk.h"

const char* upart_type_name(uint32_t t)
{
    // The position in this array is the type number, so the nullptr entries at 8 and 12 must stay:
    // without them FAT12 (9) and all names after it would shift.
    static const char* const names[] = {
        "Unknown", "BeFS", "btrfs", "CramFS", "exFAT", "ext2", "ext3", "ext4", nullptr,
        "FAT12", "FAT16", "FAT32", nullptr, "FreeBSD", "GFS2", "HFS", "HFS+", "HFSX", "HPFS",
        "ISO", "JFS", "Linux SWAP", "Linux SWAP 2", "Linux LUKS", "Linux LVM", "Linux LVM2",
        "Linux md 0.9 RAID", "Linux md 1.x RAID", "Netware", "NTFS", "OpenBSD", "OS2 Multiboot",
        "ReiserFS 3.5", "ReiserFS 3.6", "ReiserFS 3.x", "ReiserFS 4", "Sun", "SysV 4", "UFS",
        "UFS 2", "VMFS", "XFS", "XFS 2", "XFS 3", "XFS 4", "ZFS",
    };
    return t < sizeof names / sizeof names[0] ? names[t] : nullptr;
}

partition_record* part_record_new(const arch_record* arch)
{
    // The reset leaves part_offset alone, so a new record's offset is the zero from the
    // allocation.
    auto* p = static_cast<partition_record*>(alloc_zeroed_or_exit(sizeof(partition_record)));
    part_record_reset(p, arch);
    return p;
}

// Only the first byte of each text is cleared, so old characters may remain behind the terminator.
void part_record_reset(partition_record* p, const arch_record* arch)
{
    p->part_size = 0;
    p->sb_origin = 0;
    p->sb_offset = 0;
    p->sb_size = 0;
    p->blocksize = 0;
    p->part_type = 0;
    p->upart_type = UP_UNK;
    p->status = STATUS_DELETED;
    p->errcode = 0;
    memset(p->part_guid, 0, sizeof p->part_guid);
    memset(p->gpt_type_guid, 0, sizeof p->gpt_type_guid);
    p->order = 255;
    p->fsname[0] = '\0';
    p->gpt_name[0] = '\0';
    p->info[0] = '\0';
    p->arch = arch;
}

void copy_partition_record(partition_record* dst, const partition_record* src)
{
    // A plain byte copy is enough because the texts and GUIDs lie inside the record; both records
    // then point to the same arch.
    memcpy(dst, src, sizeof *dst);
}

void part_set_fsname_trimmed(partition_record* part, const char* src, size_t len)
{
    // Keeps one byte for the terminator, which strlen below relies on: a len of 80 or more becomes
    // 79.
    if (len >= sizeof part->fsname)
        len = sizeof part->fsname - 1;
    copy_bounded_text(part->fsname, src, len);
    size_t n = strlen(part->fsname);
    // Only spaces are dropped, not tabs or other characters; a label of nothing but spaces ends up
    // empty.
    while (n > 0 && part->fsname[n - 1] == ' ')
        part->fsname[--n] = '\0';
}

partition_list_node* part_list_node_new(partition_record* part)
{
    auto* n = static_cast<partition_list_node*>(alloc_zeroed_or_exit(sizeof(partition_list_node)));
    n->part = part;
    return n;
}

partition_list_node* part_list_insert_sorted(partition_list_node* head, partition_record* part,
                                             int compare_sb, int* duplicate)
{
    *duplicate = 0;
    // The loop leaves r at the node the new one goes in front of, or null for the end of the list,
    // and prev at the node before it.
    partition_list_node* prev = nullptr;
    partition_list_node* r = head;
    for (; r != nullptr; prev = r, r = r->next) {
        const partition_record* q = r->part;
        if (part->part_offset < q->part_offset)
            break;
        if (part->part_offset != q->part_offset)
            continue;
        if (part->part_size < q->part_size)
            break;
        if (part->part_size != q->part_size)
            continue;
        // Without compare_sb the walk stops at the first node with the same offset and size, so
        // that r is the one tested as a duplicate below.
        if (!compare_sb)
            break;
        if (part->sb_offset < q->sb_offset)
            break;
    }
    if (!compare_sb && r != nullptr) {
        partition_record* q = r->part;
        // The file-system test is one-sided: an unknown newcomer folds into a listed NTFS entry,
        // while an NTFS newcomer is linked in front of a listed unknown one.
        if (q->part_offset == part->part_offset && q->part_size == part->part_size &&
            q->part_type == part->part_type &&
            (q->upart_type == part->upart_type || part->upart_type == UP_UNK)) {
            // The listed record stays but takes over the newcomer's status, so a partition first
            // found as deleted becomes primary or logical once it is added with that status.
            if (q->status == STATUS_DELETED)
                q->status = part->status;
            *duplicate = 1;
            return head;
        }
    }
    partition_list_node* node = part_list_node_new(part);
    node->prev = prev;
    node->next = r;
    if (r != nullptr)
        r->prev = node;
    if (prev != nullptr)
        prev->next = node;
    else
        head = node;
    // The head changes when the node goes in first, so callers must keep the returned pointer.
    return head;
}

void part_list_free_all(partition_list_node* head)
{
    while (head != nullptr) {
        // Read before the node is freed. Records are freed as well, so one record must not sit in
        // two lists.
        partition_list_node* next = head->next;
        free(head->part);
        free(head);
        head = next;
    }
}

uint32_t chs_to_sector(const disk_record* disk, uint32_t cylinder, uint32_t head, uint32_t sector)
{
    // Sectors count from 1, hence the final minus 1: with 255 heads and 63 sectors, 1/0/1 gives
    // 255 * 63 = 16065.
    return (cylinder * disk->geom.head + head) * disk->geom.sector + sector - 1;
}

// The geometry of an open disk always has at least one head and one sector per
// track; the guards keep a half-built record from dividing by zero.
static uint64_t lba_of(const disk_record* disk, uint64_t offset)
{
    return disk->sector_size ? offset / disk->sector_size : 0;
}

uint32_t offset_to_sector(const disk_record* disk, uint64_t offset)
{
    // The fallback is 1, not 0, because sector numbers start at 1.
    if (disk->geom.sector == 0)
        return 1;
    return static_cast<uint32_t>(lba_of(disk, offset) % disk->geom.sector + 1);
}

uint32_t offset_to_head(const disk_record* disk, uint64_t offset)
{
    if (disk->geom.sector == 0 || disk->geom.head == 0)
        return 0;
    return static_cast<uint32_t>(lba_of(disk, offset) / disk->geom.sector % disk->geom.head);
}

uint32_t offset_to_cylinder(const disk_record* disk, uint64_t offset)
{
    if (disk->geom.sector == 0 || disk->geom.head == 0)
        return 0;
    // Not limited to the disk's own cylinder count.
    return static_cast<uint32_t>(lba_of(disk, offset) / disk->geom.sector / disk->geom.head);
}

// With 512-byte sectors, 255 heads and 63 sectors per track, byte 1048576 is sector 2048 of the
// disk: cylinder 0, head 32, sector 33.
void offset_to_chs(const disk_record* disk, uint64_t offset, chs_record* out)
{
    out->cylinder = offset_to_cylinder(disk, offset);
    out->head = offset_to_head(disk, offset);
    out->sector = offset_to_sector(disk, offset);
}

void warn_geometry_mismatch(const disk_record* disk, uint32_t heads, uint32_t secs_track, const char* fs)
{
    if (heads != disk->geom.head)
        log_printf(LOG_LVL_64, "heads/cylinder %u (%s) != %u (HD)\n", heads, fs, disk->geom.head);
    if (secs_track != disk->geom.sector)
        log_printf(LOG_LVL_64, "sect/track %u (%s) != %u (HD)\n", secs_track, fs, disk->geom.sector);
}

void size_to_text(uint64_t s, char* out)
{
    const size_t n = 64;
    // Each unit lasts until 10 of the next binary one are reached, so small values keep their
    // digits: 10239 prints as bytes, 10240 as "10 KB / 10 KiB". Divisions round down.
    if (s <= 10239ULL)
        snprintf(out, n, "%llu B", static_cast<unsigned long long>(s));
    else if (s <= 10485759ULL)
        snprintf(out, n, "%llu KB / %llu KiB", static_cast<unsigned long long>(s / 1000),
                 static_cast<unsigned long long>(s / 1024));
    else if (s <= 10737418239ULL)
        snprintf(out, n, "%llu MB / %llu MiB", static_cast<unsigned long long>(s / 1000000),
                 static_cast<unsigned long long>(s >> 20));
    else if (s <= 10995116277759ULL)
        snprintf(out, n, "%llu GB / %llu GiB", static_cast<unsigned long long>(s / 1000000000ULL),
                 static_cast<unsigned long long>(s >> 30));
    else
        snprintf(out, n, "%llu TB / %llu TiB", static_cast<unsigned long long>(s / 1000000000000ULL),
                 static_cast<unsigned long long>(s >> 40));
}

int part_fit_to_disk(disk_record* disk, partition_record* part, const char* table, uint32_t number)
{
    const uint64_t end = disk->disk_size;
    // Must come first: it ensures that end - part_offset below cannot wrap. A start exactly at the
    // end is also left out.
    if (part->part_offset >= end) {
        disk_add_table_note(disk, "%s partition %u starts at byte %llu, past the disk's end (%llu bytes): not listed",
                            table, number, static_cast<unsigned long long>(part->part_offset),
                            static_cast<unsigned long long>(end));
        return 1;
    }
    // Compares with the room left rather than adding offset and size, a sum that could overflow.
    if (part->part_size > end - part->part_offset) {
        uint64_t part_end = UINT64_MAX;
        (void)__builtin_add_overflow(part->part_offset, part->part_size, &part_end);
        disk_add_table_note(disk, "%s partition %u ends at byte %llu, past the disk's end (%llu bytes): cut there",
                            table, number, static_cast<unsigned long long>(part_end),
                            static_cast<unsigned long long>(end));
        // On a 1000-byte disk, a partition at 600 with size 500 is cut to 400; one that ends
        // exactly at 1000 is neither cut nor noted.
        part->part_size = end - part->part_offset;
    }
    return 0;
}
