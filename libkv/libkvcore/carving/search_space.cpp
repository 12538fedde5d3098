#include "search_space.h"

#include <cstdlib>

#include "carve.h"
#include "common.h"
#include "file_hint.h"
#include "signature.h"
#include "used_space.h"

space_extent* space_extent_new(uint64_t first, uint64_t last, format_stats* found, uint32_t in_file)
{
    auto* e = static_cast<space_extent*>(alloc_zeroed_or_exit(sizeof(space_extent)));
    e->first = first;
    e->last = last;
    e->found = found;
    e->in_file = in_file;
    return e;
}

void space_extent_insert_after(space_extent* node, space_extent* pos)
{
    clist_insert_before(node, pos->next);
}

void space_extent_insert_before(space_extent* node, space_extent* pos)
{
    clist_insert_before(node, pos);
}

void space_extent_delete(space_extent* e)
{
    clist_unlink(e);
    free(e);
}

void search_space_init(space_extent* head)
{
    clist_init(head);
    head->first = 0;
    head->last = 0;
    head->found = nullptr;
    head->in_file = 0;
}

bool search_space_is_empty(const space_extent* head)
{
    return clist_empty(head);
}

void search_space_append(space_extent* head, uint64_t first, uint64_t last, format_stats* found)
{
    if (first > last)
        return;
    space_extent_insert_before(space_extent_new(first, last, found, 0), head);
}

void search_space_from_partition(space_extent* head, disk_record* disk, const partition_record* part)
{
    // Exclusive end, so that a partition at or past the disk's end, or of
    // size 0, gives no extent instead of one with last < first.
    uint64_t end = part->part_offset + part->part_size;
    if (end < part->part_offset)
        end = UINT64_MAX;
    if (end > disk->disk_size)
        end = disk->disk_size;
    if (end > disk->real_size)
        end = disk->real_size;
    if (end > part->part_offset)
        search_space_append(head, part->part_offset, end - 1, nullptr);
}

void search_space_from_disk(space_extent* head, disk_record* disk)
{
    if (disk->real_size > 0)
        search_space_append(head, 0, disk->real_size - 1, nullptr);
}

uint32_t search_space_drop_used(disk_record* disk, partition_record* part, space_extent* head)
{
    switch (part->upart_type) {
    case UP_FAT12:
    case UP_FAT16:
    case UP_FAT32:
        return fat_remove_used_space(disk, part, head);
    case UP_EXFAT:
        return exfat_remove_used_space(disk, part, head);
    case UP_NTFS:
        return ntfs_remove_used_space(disk, part, head);
    default:
        return 0;
    }
}

void search_space_remove(space_extent* head, uint64_t first, uint64_t last)
{
    if (first > last)
        return;
    // Each extent is cut on its own, from the end of the list: the removers'
    // ranges arrive in ascending order, so the work lies at the end. (No
    // recursion: a range over many extents must not cost stack per extent.)
    space_extent* e = head->prev;
    while (e != head && e->last >= first) {
        space_extent* earlier = e->prev;
        if (e->first <= last) {
            if (e->first < first && e->last > last) {
                space_extent_insert_after(space_extent_new(last + 1, e->last, nullptr, 0), e);
                e->last = first - 1;
            } else if (e->first < first) {
                e->last = first - 1;
            } else if (e->last > last) {
                e->first = last + 1;
                e->found = nullptr;
            } else {
                space_extent_delete(e);
            }
        }
        e = earlier;
    }
}

space_extent* search_space_mark_file_start(space_extent* extent, uint64_t location, format_stats* stats)
{
    if (extent == nullptr)
        return nullptr;
    if (location == extent->first) {
        extent->found = stats;
        extent->in_file = 1;
        return extent;
    }
    if (location < extent->first || location > extent->last)
        return extent;
    space_extent* upper = space_extent_new(location, extent->last, stats, 1);
    space_extent_insert_after(upper, extent);
    extent->last = location - 1;
    return upper;
}

int search_space_find_prev_start(space_extent* head, space_extent** current, uint64_t* location)
{
    constexpr unsigned kMaxExtents = 10;
    constexpr uint64_t kMaxBytes = 1073741824;
    space_extent* e = *current;
    unsigned visited = 0;
    uint64_t sum = 0;
    do {
        e = e->prev;
        if (e == head)
            return -1;
        ++visited;
        sum += space_extent_size(e);
        if (e->found != nullptr) {
            *current = e;
            *location = e->first;
            return 0;
        }
    } while (visited < kMaxExtents && sum < kMaxBytes);
    return -1;
}

uint64_t search_space_resume_location(const space_extent* current)
{
    return current->first;
}

uint32_t search_space_guess_block_size(const space_extent* head, uint32_t minimum, uint64_t* offset)
{
    if (offset != nullptr)
        *offset = 0;
    if (clist_empty(head))
        return minimum;
    uint64_t block = 65536;
    uint64_t rest = head->next->first % block;
    bool changed;
    do {
        changed = false;
        for (const space_extent* e = head->next; e != head; e = e->next) {
            // At block 1 every remainder is 0, so the halving ends there at the latest.
            if (e->found != nullptr && e->first % block != rest && block > minimum) {
                block /= 2;
                rest = e->first % block;
                changed = true;
            }
        }
    } while (changed);
    if (offset != nullptr)
        *offset = rest;
    return static_cast<uint32_t>(block);
}

void search_space_align_to_blocks(uint32_t block_size, space_extent* head, uint64_t offset)
{
    if (block_size == 0)
        return;
    const uint64_t block = block_size;
    const uint64_t r = offset % block;
    space_extent* e = head->next;
    while (e != head) {
        space_extent* next = e->next;
        const uint64_t base = e->first - e->first % block;
        bool gone = false;
        uint64_t aligned = base + r;
        if (e->first % block > r) {
            if (base > UINT64_MAX - block - r)
                gone = true;  // the next grid point lies past every offset
            else
                aligned = base + block + r;
        }
        if (gone || aligned > e->last)
            space_extent_delete(e);
        else
            e->first = aligned;
        e = next;
    }
}

void search_space_log(const space_extent* head, const space_extent* current, uint32_t unit, int verbosity)
{
    if (verbosity <= 0)
        return;
    if (unit == 0)
        unit = 1;
    for (const space_extent* e = head->next; e != head; e = e->next) {
        const char* ext = "(null)";
        if (e->found != nullptr) {
            const file_hint* hint = e->found->hint;
            ext = hint != nullptr && hint->extension != nullptr ? hint->extension : "";
        }
        if (e == current)
            log_printf(LOG_LVL_8, "* ");
        log_printf(LOG_LVL_8, "%lu-%lu: %s\n", static_cast<unsigned long>(e->first / unit),
                   static_cast<unsigned long>(e->last / unit), ext);
    }
}

void search_space_free(space_extent* head)
{
    while (!clist_empty(head))
        space_extent_delete(head->next);
}

void search_space_next_block(space_extent* head, space_extent** current, uint64_t* offset, uint32_t block_size)
{
    space_extent* e = *current;
    if (e == head)
        return;
    // last - offset >= block_size is offset + block_size <= last, without
    // wrapping. A block size of 0 would never move on: it leaves the extent.
    if (block_size > 0 && *offset <= e->last && e->last - *offset >= block_size) {
        *offset += block_size;
        return;
    }
    *current = e->next;
    *offset = e->next->first;
}
