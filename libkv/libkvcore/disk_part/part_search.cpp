#include "part_search.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "arch.h"
#include "common.h"
#include "endian.h"
#include "fat.h"
#include "fs_other.h"
#include "ntfs.h"
#include "part_intel.h"
#include "task_hooks.h"

namespace {

void detail_with_size(const char* format, uint64_t size)
{
    char text[160];
    snprintf(text, sizeof text, format, static_cast<double>(size_in_gib(size)));
    task_set_detail_text(text);
}

uint64_t mul_sat(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t add_sat(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

bool has_aa55(const uint8_t* sector)
{
    return le16(sector + 510) == 0xAA55;
}

// 512 bytes at the record's offset through read_fast, copied into `buffer`.
const uint8_t* read_probe_sector(uint8_t* buffer, disk_record* disk, const partition_record* p)
{
    const void* got = disk_read_fast(disk, buffer, 512, p->part_offset);
    if (got == nullptr)
        return nullptr;
    if (got != buffer)
        memcpy(buffer, got, 512);
    return buffer;
}

}  // namespace

float size_in_gib(uint64_t size)
{
    float s = static_cast<float>(size);
    s = s / 1024 / 1024 / 1024;
    return s;
}

namespace {

// FAT32 and NTFS keep two identical copies of the boot sector, `distance`
// bytes apart. Read as the other copy, each would describe a partition that
// does not exist (a volume beginning at its own backup, or ending at its own
// first sector). When the counterpart is there and identical, the reading is
// the wrong one. A volume whose other copy is lost or damaged is kept.
bool other_copy_confirms(disk_record* disk, const uint8_t* sector, uint64_t location, uint64_t distance, bool ahead)
{
    if (distance == 0 || (!ahead && location < distance) || (ahead && location > UINT64_MAX - distance))
        return false;
    uint8_t other[512];
    const uint64_t at = ahead ? location + distance : location - distance;
    return disk_pread(disk, other, sizeof other, at) == static_cast<int>(sizeof other) &&
           memcmp(other, sector, sizeof other) == 0;
}

// Bytes from an NTFS volume's first sector to its backup.
uint64_t ntfs_backup_distance(const uint8_t* sector)
{
    const uint64_t sectors = le64(sector + 40);
    const uint64_t bps = le16(sector + 11);
    return sectors != 0 && sectors <= UINT64_MAX / (bps ? bps : 1) ? sectors * bps : 0;
}

// Bytes from a FAT32 volume's first sector to its backup (0 when it has none).
uint64_t fat32_backup_distance(const uint8_t* sector)
{
    return static_cast<uint64_t>(le16(sector + FAT_BS_BACKUP_BOOT)) * le16(sector + FAT_BS_SECTOR_SIZE);
}

// True when the 512 bytes at `at` start with `magic`.
bool starts_with(disk_record* disk, uint64_t at, const char* magic, size_t len)
{
    uint8_t head[512];
    return disk_pread(disk, head, sizeof head, at) == static_cast<int>(sizeof head) && memcmp(head, magic, len) == 0;
}

// True when a FAT starts at `at`: its first entry holds the media byte.
bool fat32_starts_at(disk_record* disk, uint64_t at, uint8_t media)
{
    uint8_t head[512];
    return disk_pread(disk, head, sizeof head, at) == static_cast<int>(sizeof head) &&
           (le32(head) & 0x0FFFFFFFu) == (0x0FFFFF00u | media);
}

// Where the FAT of a FAT32 volume described by `sector` starts when the
// volume begins at `start`.
bool fat32_fat_offset(const uint8_t* sector, uint64_t start, uint64_t* out)
{
    const uint64_t bytes = static_cast<uint64_t>(le16(sector + FAT_BS_RESERVED)) * le16(sector + FAT_BS_SECTOR_SIZE);
    return !__builtin_add_overflow(start, bytes, out);
}

// A FAT32 boot sector at `location` that is the backup of a volume starting
// its backup-sector count earlier: that volume's FAT lies where the reserved
// count says, and none lies where it would for a volume starting here.
bool fat32_is_backup(disk_record* disk, const uint8_t* sector, uint64_t location, uint64_t* volume)
{
    const uint64_t distance = fat32_backup_distance(sector);
    if (distance == 0 || location < distance)
        return false;
    const uint64_t start = location - distance;
    uint64_t fat_there = 0;
    uint64_t fat_here = 0;
    const uint8_t media = sector[FAT_BS_MEDIA];
    if (!fat32_fat_offset(sector, start, &fat_there) || !fat32_starts_at(disk, fat_there, media))
        return false;
    if (fat32_fat_offset(sector, location, &fat_here) && fat32_starts_at(disk, fat_here, media))
        return false;
    *volume = start;
    return true;
}

// Where the $MFT of an NTFS volume described by `sector` lies when the
// volume begins at `start`.
bool ntfs_mft_offset(const uint8_t* sector, uint64_t start, uint64_t* out)
{
    const uint64_t cluster = static_cast<uint64_t>(sector[13]) * le16(sector + 11);
    uint64_t bytes;
    return !__builtin_mul_overflow(le64(sector + 48), cluster, &bytes) && !__builtin_add_overflow(start, bytes, out);
}

enum class copy_role { unknown, first, backup };

// What the $MFT says of an NTFS boot sector at `location`: the first sector of
// a volume starting here, or the backup ending a volume that starts its
// sector count earlier. Only one of the two places may hold a record.
copy_role ntfs_role(disk_record* disk, const uint8_t* sector, uint64_t location)
{
    const uint64_t distance = ntfs_backup_distance(sector);
    uint64_t mft = 0;
    const bool there = distance != 0 && location >= distance &&
                       ntfs_mft_offset(sector, location - distance, &mft) && starts_with(disk, mft, "FILE", 4);
    const bool here = ntfs_mft_offset(sector, location, &mft) && starts_with(disk, mft, "FILE", 4);
    if (there == here)
        return copy_role::unknown;
    return there ? copy_role::backup : copy_role::first;
}

// A backup boot sector `s` closing a volume that starts at `start`, where the
// first sector is an NTFS boot sector of another size: the volume there now
// is another one (made anew, shrunk or grown), found by its own first
// sector, and `s` is what is left of the one before. Opened at `start`,
// that one would read the volume there now.
bool start_holds_another_ntfs(disk_record* disk, const uint8_t* s, uint64_t start)
{
    ntfs_boot_sector first;
    if (disk_pread(disk, first.raw, sizeof first.raw, start) != static_cast<int>(sizeof first.raw))
        return false;
    partition_record* scratch = part_record_new(disk->arch);
    scratch->part_offset = start;
    const bool ntfs = test_NTFS(disk, &first, scratch, 0, 0) == 0;
    free(scratch);
    return ntfs && ntfs_backup_distance(first.raw) != ntfs_backup_distance(s);
}

}  // namespace

int search_type_0(const uint8_t* buffer, disk_record* disk, partition_record* p, int verbose, int dump)
{
    const uint64_t location = p->part_offset;
    const auto* fat_bs = reinterpret_cast<const fat_boot_sector*>(buffer);
    if (has_aa55(buffer) && recover_FAT(disk, fat_bs, p, verbose, dump, 0) == 0) {
        uint64_t volume = 0;
        if (p->upart_type != UP_FAT32) {
            detail_with_size("搜索到一个FAT分区. 大小为 %f GB。", p->part_size);
            return 1;
        }
        // A FAT32 backup boot sector: when the identical first sector is in
        // place, the volume is found there; else it is the volume it backs up.
        if (!other_copy_confirms(disk, buffer, location, fat32_backup_distance(buffer), false)) {
            if (!fat32_is_backup(disk, buffer, location, &volume)) {
                detail_with_size("搜索到一个FAT分区. 大小为 %f GB。", p->part_size);
                return 1;
            }
            part_record_reset(p, p->arch);
            p->part_offset = volume;
            if (recover_FAT(disk, fat_bs, p, verbose, dump, 0) == 0) {
                p->sb_offset = location - volume;
                copy_bounded_text(p->info, "FAT found using backup sector!", sizeof p->info - 1);
                detail_with_size("搜索到一个FAT分区. 大小为 %f GB。", p->part_size);
                return 1;
            }
        }
        part_record_reset(p, p->arch);
        p->part_offset = location;
    }
    const auto* ntfs_bs = reinterpret_cast<const ntfs_boot_sector*>(buffer);
    if (has_aa55(buffer) && recover_NTFS(disk, ntfs_bs, p, verbose, dump, 0) == 0) {
        // An NTFS backup boot sector read as a first sector: the volume is
        // found at its intact first sector, else as the volume it ends.
        if (!other_copy_confirms(disk, buffer, location, ntfs_backup_distance(buffer), false)) {
            if (ntfs_role(disk, buffer, location) != copy_role::backup) {
                detail_with_size("搜索到一个NTFS分区. 大小为 %f GB。", p->part_size);
                return 1;
            }
            part_record_reset(p, p->arch);
            p->part_offset = location;
            if (recover_NTFS(disk, ntfs_bs, p, verbose, dump, 1) == 0 &&
                !start_holds_another_ntfs(disk, buffer, p->part_offset)) {
                detail_with_size("搜索到一个NTFS分区. 大小为 %f GB。", p->part_size);
                return 1;
            }
        }
        part_record_reset(p, p->arch);
        p->part_offset = location;
    }
    // An extended boot record: worth a partition only when the logical
    // partition it describes is not recognised at its own start.
    if (buffer[510] == 0x55 && buffer[511] == 0xAA && recover_logical_from_ebr(disk, buffer, p) == 0 &&
        p->upart_type == UP_UNK)
        return 1;
    return 0;
}

int search_NTFS_backup(uint8_t* buffer, disk_record* disk, partition_record* p, int verbose, int dump)
{
    const uint8_t* s = read_probe_sector(buffer, disk, p);
    if (s == nullptr)
        return -1;
    const uint64_t location = p->part_offset;
    if (has_aa55(s) && recover_NTFS(disk, reinterpret_cast<const ntfs_boot_sector*>(s), p, verbose, dump, 1) == 0) {
        // A first sector whose backup lies intact where it belongs, or whose
        // $MFT follows it, is not a backup.
        if (!other_copy_confirms(disk, s, location, ntfs_backup_distance(s), true) &&
            ntfs_role(disk, s, location) != copy_role::first && !start_holds_another_ntfs(disk, s, p->part_offset))
            return 1;
        part_record_reset(p, p->arch);
        p->part_offset = location;
    }
    return 0;
}

int search_FAT_backup(uint8_t* buffer, disk_record* disk, partition_record* p, int verbose, int dump)
{
    const uint8_t* s = read_probe_sector(buffer, disk, p);
    if (s == nullptr)
        return -1;
    if (recover_FAT(disk, reinterpret_cast<const fat_boot_sector*>(s), p, verbose, dump, 1) == 0) {
        copy_bounded_text(p->info, "FAT found using backup sector!", sizeof p->info - 1);
        return 1;
    }
    return 0;
}

int search_exFAT_backup(uint8_t* buffer, disk_record* disk, partition_record* p)
{
    const uint8_t* s = read_probe_sector(buffer, disk, p);
    if (s == nullptr)
        return -1;
    if (recover_exFAT(disk, reinterpret_cast<const exfat_boot_sector*>(s), p) == 0)
        return 1;
    return 0;
}

int check_part_backup(disk_record* disk, int verbose, partition_record* p)
{
    const uint64_t ss = disk->sector_size;
    if (ss < 512 || p->part_size < 24 * ss)
        return 1;
    uint8_t buffer[512];
    enum { kFat32, kExFat, kNtfs };
    for (int kind : {kFat32, kExFat, kNtfs}) {
        // Probed on a copy: the search functions fill in a record of a
        // volume of their own making (its type bytes and size among them).
        partition_record probe;
        copy_partition_record(&probe, p);
        part_record_reset(&probe, p->arch);
        probe.part_size = p->part_size;
        int found = 0;
        switch (kind) {
        case kFat32:
            probe.part_offset = p->part_offset + 6 * ss;
            found = search_FAT_backup(buffer, disk, &probe, verbose, 0);
            break;
        case kExFat:
            probe.part_offset = p->part_offset + 12 * ss;
            found = search_exFAT_backup(buffer, disk, &probe);
            break;
        case kNtfs:
            probe.part_offset = p->part_offset + p->part_size - ss;
            found = search_NTFS_backup(buffer, disk, &probe, verbose, 0);
            break;
        }
        // The volume the backup describes must be this partition's.
        if (found != 1 || probe.part_offset != p->part_offset || probe.part_size > p->part_size)
            continue;
        p->upart_type = probe.upart_type;
        p->sb_origin = probe.sb_origin;
        p->sb_offset = probe.sb_offset;
        p->sb_size = probe.sb_size;
        p->blocksize = probe.blocksize;
        p->part_size = probe.part_size;
        memcpy(p->fsname, probe.fsname, sizeof p->fsname);
        memcpy(p->info, probe.info, sizeof p->info);
        log_printf(LOG_LVL_8, "partition at %llu: %s\n", static_cast<unsigned long long>(p->part_offset), p->info);
        return 0;
    }
    return 1;
}

// ---- The lost-partition search ----

void location_generator_add(location_generator_table* table, uint64_t start, uint64_t step)
{
    if (step == 0)
        return;  // would never move past a location
    for (unsigned i = 0; i < table->count; ++i) {
        location_generator& e = table->gen[i];
        if (e.start == start && e.step % step == 0) {
            e.step = step;
            return;
        }
        if (e.start == start && step % e.step == 0)
            return;
        if (e.step == step && e.start >= start && (e.start - start) % step == 0) {
            e.start = start;
            return;
        }
        if (e.step == step && start >= e.start && (start - e.start) % step == 0)
            return;
    }
    if (table->count < kMaxLocationGenerators)
        table->gen[table->count++] = {start, step};
}

uint64_t location_generator_next(location_generator_table* table, uint64_t location)
{
    uint64_t next = UINT64_MAX;
    for (unsigned i = 0; i < table->count; ++i) {
        location_generator& g = table->gen[i];
        if (g.start <= location) {
            // Straight to the first term above the location: the same as
            // stepping one by one, without the loop or the overflow.
            const uint64_t terms = (location - g.start) / g.step + 1;
            uint64_t moved;
            if (__builtin_mul_overflow(terms, g.step, &moved) || __builtin_add_overflow(g.start, moved, &g.start))
                g.start = UINT64_MAX;
        }
        if (g.start < next)
            next = g.start;
    }
    return next;
}

void search_candidates_add(search_candidates* list, uint64_t offset)
{
    unsigned i = 0;
    while (i < list->count && list->offset[i] < offset)
        ++i;
    if ((i < list->count && list->offset[i] == offset) || list->count >= kMaxSearchCandidates)
        return;
    memmove(list->offset + i + 1, list->offset + i, (list->count - i) * sizeof list->offset[0]);
    list->offset[i] = offset;
    list->count++;
}

void search_candidates_drop_through(search_candidates* list, uint64_t location)
{
    unsigned n = 0;
    while (n < list->count && list->offset[n] <= location)
        ++n;
    if (n == 0)
        return;
    memmove(list->offset, list->offset + n, (list->count - n) * sizeof list->offset[0]);
    list->count -= n;
}

void log_partitions_past_disk_end(disk_record* disk, const partition_list_node* list)
{
    uint64_t highest = 0;
    unsigned count = 0;
    for (const partition_list_node* n = list; n != nullptr; n = n->next, ++count) {
        const partition_record* p = n->part;
        const uint64_t last = add_sat(p->part_offset, p->part_size > 0 ? p->part_size - 1 : 0);
        if (last > highest)
            highest = last;
    }
    if (count == 0)
        return;
    char disk_size[64];
    char needed[64];
    size_to_text(disk->disk_size, disk_size);
    size_to_text(highest, needed);
    log_printf(LOG_LVL_128, "%s\n", disk->description ? disk_description(disk) : disk->device);
    log_printf(LOG_LVL_128, "Check the harddisk size: HD jumpers settings, BIOS detection...\n");
    log_printf(LOG_LVL_128, "The harddisk (%s) seems too small! (< %s)\n", disk_size, needed);
    log_printf(LOG_LVL_128, count > 1 ? "The following partitions can't be recovered:\n"
                                      : "The following partition can't be recovered:\n");
}

namespace {

const char kFoundText[] = "搜索到一个分区. 大小为 %f GB.";

// Reads `count` bytes at `location` into `buffer`; true when at least its
// first sector came (a bad sector after it reads as zeros).
bool first_sector_read(disk_record* disk, uint8_t* buffer, uint32_t count, uint64_t location)
{
    const int got = disk_pread(disk, buffer, count, location);
    return got >= 0 && static_cast<uint32_t>(got) >= std::min(count, std::max<uint32_t>(disk->sector_size, 512));
}

struct search_state {
    disk_record* disk;
    const arch_record* arch;
    uint64_t track;       // bytes
    uint64_t cylinder;    // bytes
    uint64_t search_end;
    uint64_t disk_end;
    uint64_t start;       // no partition before it is returned
    partition_record* work;
    partition_list_node* found;
    partition_list_node* past_end;
    search_candidates candidates;
    location_generator_table generators;
};

// A fresh working record at the location, so that nothing a refusing
// recogniser left behind reaches the next partition found.
void prepare_probe(search_state* s, uint64_t location)
{
    part_record_reset(s->work, s->arch);
    s->work->part_offset = location;
    s->work->part_size = 0;
}

void insert_copy(partition_list_node** list, const partition_record* p)
{
    auto* copy = static_cast<partition_record*>(alloc_zeroed_or_exit(sizeof(partition_record)));
    copy_partition_record(copy, p);
    int duplicate = 0;
    *list = part_list_insert_sorted(*list, copy, 0, &duplicate);
    if (duplicate)
        free(copy);
}

void handle_found(search_state* s)
{
    partition_record* p = s->work;
    p->status = STATUS_DELETED;
    const bool known = s->arch == nullptr || s->arch->is_part_type_known == nullptr ||
                       s->arch->is_part_type_known(p);
    if (!known || p->part_size <= 1 || p->part_offset < s->start)
        return;
    uint64_t end;  // the byte after the partition
    const bool overflows = __builtin_add_overflow(p->part_offset, p->part_size, &end);
    if (overflows || end - 1 >= s->disk_end) {
        detail_with_size(kFoundText, p->part_size);
        insert_copy(&s->past_end, p);
        log_printf(LOG_LVL_128, "This partition ends after the disk limits.\n");
        return;
    }
    insert_copy(&s->found, p);
    search_candidates_add(&s->candidates, end);
    search_candidates_add(&s->candidates, add_sat(end, s->track));
    if (end % s->track != 0) {
        const uint64_t boundary = add_sat(mul_sat(end / s->track, s->track), s->track);
        search_candidates_add(&s->candidates, boundary);
        search_candidates_add(&s->candidates, add_sat(boundary, s->track));
    }
}

// Where a partition's last sector may hold an NTFS backup boot sector.
bool backup_probe_here(const search_state* s, uint64_t location, int mib)
{
    const disk_record* d = s->disk;
    if (s->arch == &arch_intel)
        return (offset_to_sector(d, location) == d->geom.sector && offset_to_head(d, location) == d->geom.head - 1) ||
               (mib > 0 && (location & 0xFFFFF) == 0x100000 - d->sector_size);
    // A backup boot sector fills the first 512 bytes of its sector.
    return location != 0 && d->sector_size >= 512 && location % d->sector_size == 0;
}

void set_up_locations(search_state* s, const partition_list_node* known, int mib)
{
    const uint64_t ss = s->disk->sector_size;
    for (const partition_list_node* n = known; n != nullptr; n = n->next)
        search_candidates_add(&s->candidates, n->part->part_offset);
    if (s->arch == &arch_intel) {
        // Where partitioning tools of every age put the first partitions.
        auto sectors = [ss](uint64_t n) { return mul_sat(n, ss); };
        auto tracks = [s](uint64_t n) { return mul_sat(n, s->track); };
        const uint64_t usual[] = {
            2 * ss + 16384, 1048576,       sectors(32),    sectors(63),   sectors(1008), sectors(1071),
            tracks(16),     tracks(17),    sectors(15120), sectors(15183), tracks(240),  tracks(241),
            sectors(16065), sectors(16128), tracks(255),   tracks(256),
        };
        for (uint64_t o : usual)
            search_candidates_add(&s->candidates, o);
        location_generator_add(&s->generators, 0, s->track);
        if (mib > 0)
            location_generator_add(&s->generators, 0, 1048576);
        location_generator_add(&s->generators, s->cylinder - ss, s->cylinder);
        if (mib > 0 && ss < 1048576)  // the last sector before each MiB boundary
            location_generator_add(&s->generators, 1048576 - ss, 1048576);
    } else {
        location_generator_add(&s->generators, 0, ss);
        if (mib > 0 && ss < 1048576)
            location_generator_add(&s->generators, 1048576 - ss, 1048576);
    }
}

}  // namespace

partition_list_node* search_part(disk_record* disk, const partition_list_node* known, int verbose, int dump,
                                 int /*reserved1*/, int /*reserved2*/, int mib)
{
    // Without a geometry there is no track to step by and the walk would not end.
    if (disk == nullptr || disk->sector_size == 0 || disk->geom.head == 0 || disk->geom.sector == 0)
        return nullptr;

    task_set_status_text("正在努力搜索分区痕迹");
    task_set_total(1);
    task_set_done(0);

    auto* s = static_cast<search_state*>(alloc_zeroed_or_exit(sizeof(search_state)));
    s->disk = disk;
    s->arch = disk->arch;
    const uint64_t ss = disk->sector_size;
    s->track = mul_sat(disk->geom.sector, ss);
    s->cylinder = mul_sat(disk->geom.head, s->track);
    const uint64_t whole_cylinders = mul_sat(disk->disk_size / s->cylinder + 1, s->cylinder);
    s->search_end = disk->real_size > whole_cylinders ? disk->real_size : whole_cylinders;
    // A disk smaller than one cylinder is given one all the same: that
    // cylinder says nothing of where the disk ends.
    const uint64_t chs_size = disk->disk_size >= s->cylinder ? mul_sat(disk->geom.cylinder, s->cylinder) : 0;
    s->disk_end = disk->disk_size > chs_size ? disk->disk_size : chs_size;
    if (s->arch == &arch_gpt)
        s->start = 2 * ss + 16384;  // past the header and its 16384-byte entry array
    else if (s->arch == &arch_intel)
        s->start = ss;
    else
        s->start = 0;
    s->work = part_record_new(s->arch);
    auto* backup_buffer = static_cast<uint8_t*>(alloc_zeroed_or_exit(8192));
    auto* boot_buffer = static_cast<uint8_t*>(alloc_zeroed_or_exit(8192));

    set_up_locations(s, known, mib);
    task_set_stoppable(1);
    task_set_total(s->search_end);

    uint64_t location = s->start;
    while (location < s->search_end) {
        task_set_done(location);
        search_candidates_drop_through(&s->candidates, location);

        bool backup_found = false;
        if (backup_probe_here(s, location, mib)) {
            prepare_probe(s, location);
            if (search_NTFS_backup(backup_buffer, disk, s->work, verbose, dump) == 1) {
                detail_with_size(kFoundText, s->work->part_size);
                handle_found(s);
                backup_found = true;
            }
        }

        bool last_location = false;
        if (backup_found) {
            // The boot sector here is that volume's backup, not a first sector.
        } else if (first_sector_read(disk, boot_buffer, 4096, location)) {
            prepare_probe(s, location);
            if (search_type_0(boot_buffer, disk, s->work, verbose, dump) == 1) {
                detail_with_size(kFoundText, s->work->part_size);
                handle_found(s);
            }
        } else if (disk->real_size <= location) {
            last_location = true;  // past the device's end every read fails
        }

        if (task_is_stop_requested()) {
            task_set_stop_requested(0);
            break;
        }
        if (last_location)
            break;

        uint64_t next = location_generator_next(&s->generators, location);
        if (s->candidates.count > 0 && s->candidates.offset[0] < next)
            next = s->candidates.offset[0];
        if (s->generators.count == 0 || next <= location)
            next = add_sat(location, ss);
        if (next <= location)
            break;  // at UINT64_MAX: nothing lies beyond
        location = next;
    }

    task_set_done(s->search_end);
    free(s->work);
    if (s->past_end != nullptr) {
        log_partitions_past_disk_end(disk, s->past_end);
        part_list_free_all(s->past_end);
    }
    partition_list_node* found = s->found;
    free(s);
    free(backup_buffer);
    free(boot_buffer);
    return found;
}

partition_list_node* search_part_api(disk_record* disk, const partition_list_node* known, int verbose,
                                     int dump, int reserved1, int reserved2, int mib)
{
    return search_part(disk, known, verbose, dump, reserved1, reserved2, mib);
}
