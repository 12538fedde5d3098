#include "block_size.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "carve.h"
#include "carve_loop.h"
#include "carve_params.h"
#include "common.h"
#include "file_hint.h"
#include "formats.h"
#include "search_space.h"
#include "signature.h"

namespace {

constexpr uint32_t kChunk = 524288;
constexpr uint32_t kMinReadSize = 65536;

// First sector of the carved area and its last sector, for the progress line.
void area_sectors(const carve_params* params, uint64_t location, uint64_t* sector, uint64_t* last)
{
    const uint64_t ss = params->disk->sector_size != 0 ? params->disk->sector_size : 1;
    if (params->partition != nullptr) {
        *sector = (location - params->partition->part_offset) / ss;
        *last = params->partition->part_size > 0 ? (params->partition->part_size - 1) / ss : 0;
    } else {
        *sector = location / ss;
        *last = params->disk->disk_size > 0 ? (params->disk->disk_size - 1) / ss : 0;
    }
}

}  // namespace

int detect_block_size(carve_params* params, carve_options* options, space_extent* head)
{
    const uint32_t step = params->block_size;
    // No step never moves on; a step above the read chunk never fits the window.
    if (step == 0 || step > kChunk)
        return 0;
    const uint32_t read_size = step > kMinReadSize ? step : kMinReadSize;
    disk_record* disk = params->disk;

    carve_record r;
    carve_record candidate;
    memset(&r, 0, sizeof r);
    memset(&candidate, 0, sizeof candidate);
    clear_file_recovery(&r);
    clear_file_recovery(&candidate);

    // The previous block always lies right before the current one.
    auto* buffer = static_cast<uint8_t*>(alloc_zeroed_or_exit(static_cast<size_t>(step) + kChunk));
    uint8_t* const buffer_end = buffer + step + kChunk;
    uint8_t* block = buffer + step;

    space_extent* current = head->next;
    uint64_t location = current->first;
    if (options->verbose > 0)
        search_space_log(head, current, disk->sector_size, options->verbose);
    disk_pread(disk, block, kChunk, location);

    while (current != head) {
        const uint64_t old_location = location;
        // A block check that ends the open file where this block begins has
        // judged a block of the next file: the block is looked at again.
        for (bool again = true; again;) {
            again = false;
            const file_hint* open_hint = r.stats != nullptr ? r.stats->hint : nullptr;
            // The blocks inside the members of an open tar are member data, not new files.
            if ((r.stats == nullptr || open_hint == nullptr || open_hint->min_header_distance == 0 ||
                 r.carved_size > open_hint->min_header_distance) &&
                tar_data_ahead(&r) == 0) {
                candidate.stats = nullptr;
                format_stats* found = signature_lookup(block, read_size, 1, &r, &candidate);
                if (found != nullptr && found->hint != nullptr) {
                    candidate.stats = found;
                    current = search_space_mark_file_start(current, location, found);
                    copy_carve_record(&r, &candidate);
                }
            }
            if (r.stats != nullptr) {
                uint32_t status = BLOCK_CONTINUE;
                const uint64_t here = r.carved_size;
                if (r.block_check != nullptr)
                    status = r.block_check(block - step, 2 * step, &r);
                if (r.size_fixed == 0)
                    r.carved_size += step;
                if (status == BLOCK_STOP) {
                    again = r.size_fixed != 0 && r.carved_size <= here && here != 0;
                    clear_file_recovery(&r);
                }
            }
        }
        if (r.stats != nullptr && r.stats->hint != nullptr && r.stats->hint->max_filesize != 0 &&
            r.carved_size >= r.stats->hint->max_filesize)
            clear_file_recovery(&r);
        search_space_next_block(head, &current, &location, step);
        if (current == head)
            clear_file_recovery(&r);

        block += step;
        if (location == old_location + step && block + read_size <= buffer_end)
            continue;
        memmove(buffer, block - step, step);
        block = buffer + step;
        if (options->verbose > 1 && current != head) {
            uint64_t sector = 0, last = 0;
            area_sectors(params, location, &sector, &last);
            log_printf(LOG_LVL_16, "Reading sector %10" PRIu64 "/%" PRIu64 "\n", sector, last);
        }
        if (current != head)
            disk_pread(disk, block, kChunk, location);
    }
    free(buffer);
    return 0;
}

void set_carved_file_name(carve_record* record, const carve_params* params)
{
    const uint64_t start = record->blocks.first;
    const uint64_t base = params->partition != nullptr ? params->partition->part_offset : 0;
    const uint64_t ss = params->disk->sector_size != 0 ? params->disk->sector_size : 1;
    // 64-bit: on a disk of 2^32 sectors or more two files must not share a name.
    const uint64_t sector = (start - base) / ss;
    // Blocks smaller than a sector (512-byte blocks on a disk of 4096-byte
    // sectors) let two files begin in one sector: the byte where a file
    // begins inside its sector keeps their names apart.
    const uint64_t inside = (start - base) % ss;
    char number[64];
    if (inside != 0)
        snprintf(number, sizeof number, "%07" PRIu64 "_%" PRIu64, sector, inside);
    else
        snprintf(number, sizeof number, "%07" PRIu64, sector);
    if (record->carved_ext != nullptr && record->carved_ext[0] != '\0')
        snprintf(record->carved_name, 2047, "f%s.%s", number, record->carved_ext);
    else
        snprintf(record->carved_name, 2047, "f%s", number);
}
