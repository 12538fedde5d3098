#include "carve_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "block_size.h"
#include "byte_source.h"
#include "common.h"
#include "fat.h"
#include "file_hint.h"
#include "formats.h"
#include "kvtaskstatus.h"
#include "logger.h"
#include "platform/files.h"
#include "platform/process.h"
#include "search_space.h"
#include "signature.h"
#include "vfile.h"

namespace {

// What one read brings: large enough that the bytes held over at each refill
// (a read window, 64 KiB for small blocks) are a small share of it.
constexpr uint32_t kReadChunk = 2097152;
constexpr uint64_t kFatFileLimit = 4294967295ULL;
// How far past each read-ahead the disk is asked to fetch.
constexpr uint64_t kWillNeedAhead = 8388608;

uint64_t extent_size(const space_extent* e)
{
    return e->last - e->first + 1;
}

// Reads `count` bytes at `offset` into `to`; the bytes past the source's end
// are zeros, as the disk layer gives them, without being asked of it (which
// would cost a read into a zeroed buffer of its own and a copy). `count`
// when every byte is there, else what the read of the source's bytes gave.
int read_window(disk_record* disk, uint8_t* to, uint32_t count, uint64_t offset)
{
    const uint64_t end = disk->real_size;
    const auto n = static_cast<uint32_t>(offset >= end ? 0 : std::min<uint64_t>(count, end - offset));
    if (n != 0) {
        const int got = disk_pread(disk, to, n, offset);
        if (got != static_cast<int>(n))
            return got;
    }
    memset(to + n, 0, count - n);
    return static_cast<int>(count);
}

// The per-block decisions of the loop, shared by its fast path and its full
// step.

// A header is looked for at a block unless the open file's format keeps new
// headers out of its first bytes and the file (of `size` bytes so far) is
// not past them yet.
bool header_search_due(const carve_record& open_file, uint64_t size)
{
    const file_hint* hint = open_file.stats != nullptr ? open_file.stats->hint : nullptr;
    return hint == nullptr || hint->min_header_distance == 0 || size > hint->min_header_distance;
}

// The open file has reached its format's largest size.
bool reaches_format_limit(const file_hint* hint, uint64_t size)
{
    return hint != nullptr && hint->max_filesize > 0 && size >= hint->max_filesize;
}

// One more block would take the open file to FAT's largest file size.
bool reaches_fat_limit(uint64_t size, uint32_t block_size, bool on_fat)
{
    return on_fat && size + block_size >= kFatFileLimit;
}

// The read window of the carving loop, in two buffers: while the loop checks
// the blocks of one, a reader thread reads the bytes that follow them into the
// other, at the place where the next refill would read them. The loop's
// refill then only moves the previous block and the bytes still held over.
// The reader asks the disk for exactly the range the refill would ask for,
// and only one thread reads the disk at a time: a jump, or a read that did not
// bring every byte, is read again by the loop itself as before.
class window_reader {
public:
    // Each buffer: `pad` bytes so that the data after the previous block
    // starts page-aligned, then `size` bytes.
    window_reader(disk_record* disk, size_t pad, size_t size) : disk_(disk), pad_(pad), bytes_(pad + size)
    {
        // Zeroed pages made present in one go: a fault per page of the
        // buffers would cost as much as the scan of a few megabytes.
        for (auto*& m : memory_) {
            m = static_cast<uint8_t*>(plat::zeroed_pages(bytes_));
            if (m == nullptr) {
                mapped_ = false;
                break;
            }
        }
        if (!mapped_) {
            for (auto*& m : memory_) {
                plat::release_pages(m, bytes_);
                m = static_cast<uint8_t*>(alloc_page_aligned_zeroed_or_exit(bytes_));
            }
        }
        thread_ = std::thread([this] { run(); });
    }
    window_reader(const window_reader&) = delete;
    window_reader& operator=(const window_reader&) = delete;
    ~window_reader()
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
        for (auto* m : memory_) {
            if (mapped_)
                plat::release_pages(m, bytes_);
            else
                free(m);
        }
    }

    uint8_t* buffer() const { return memory_[current_] + pad_; }

    // Starts reading `count` bytes at `offset` into the other buffer, `at`
    // bytes from its start.
    void read_ahead(size_t at, uint32_t count, uint64_t offset)
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            job_ = {at, count, offset, 0, true};
        }
        changed_.notify_all();
    }

    // Waits until the reader is idle; afterwards the loop may read the disk.
    void wait() const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return !job_.pending; });
    }

    // After wait(): the other buffer holds all `count` bytes at `offset`
    // `at` bytes from its start.
    bool holds(size_t at, uint32_t count, uint64_t offset) const
    {
        return job_.count != 0 && job_.at == at && job_.count == count && job_.offset == offset &&
               job_.got == static_cast<int>(count);
    }

    // Makes the other buffer the current one; the read-ahead is used up.
    uint8_t* swap()
    {
        current_ ^= 1;
        job_.count = 0;
        return buffer();
    }
    uint8_t* other() const { return memory_[current_ ^ 1] + pad_; }
    // Forgets the read-ahead (after wait()).
    void drop() { job_.count = 0; }

private:
    struct job {
        size_t at;
        uint32_t count;
        uint64_t offset;
        int got;
        bool pending;
    };

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return quit_ || job_.pending; });
            if (quit_)
                return;
            const job j = job_;
            uint8_t* to = memory_[current_ ^ 1] + pad_ + j.at;
            lock.unlock();
            const int got = read_window(disk_, to, j.count, j.offset);
            // The reads after this one, started now: from a disk the next
            // refill's bytes are on their way while these are checked. Going
            // on where the last one ended, only the bytes not asked for yet
            // are asked for (the rest is on its way already).
            if (got == static_cast<int>(j.count)) {
                const uint64_t from = j.offset + j.count;
                const uint64_t until = from + kWillNeedAhead;
                const uint64_t start = advised_end_ > from && advised_end_ <= until ? advised_end_ : from;
                if (start < until)
                    disk_will_need(disk_, start, until - start);
                advised_end_ = until;
            }
            lock.lock();
            job_.got = got;
            job_.pending = false;
            idle_.notify_all();
        }
    }

    disk_record* disk_;
    size_t pad_;
    size_t bytes_;
    bool mapped_ = true;  // else from alloc_page_aligned_zeroed_or_exit
    uint64_t advised_end_ = 0;  // the end of the bytes last asked for ahead (reader thread only)
    uint8_t* memory_[2] = {nullptr, nullptr};
    int current_ = 0;
    job job_{0, 0, 0, 0, false};
    bool quit_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    mutable std::condition_variable idle_;
    std::thread thread_;
};

}  // namespace

void copy_carve_record(carve_record* dst, const carve_record* src)
{
    memcpy(dst, src, sizeof *dst);
    clist_init(&dst->blocks);
}

kvfile_handle* carve_open_file(const char* name)
{
    kvfile_handle* h = kvfopen(name);
    for (int wait_ms : {1000, 2000}) {
        if (h != nullptr)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        h = kvfopen(name);
    }
    return h;
}

space_extent* file_add_data(space_extent* extent, uint64_t location, uint32_t value)
{
    if (location < extent->first || location > extent->last) {
        log_debug("file_add_data: bug\n");
        return extent;
    }
    if (location == extent->first) {
        extent->in_file = value;
        return extent;
    }
    if (extent->in_file == value)
        return extent;
    space_extent* upper = space_extent_new(location, extent->last, nullptr, value);
    space_extent_insert_after(upper, extent);
    extent->last = location - 1;
    return upper;
}

space_extent* search_space_remove_file(space_extent* head, const carve_record* record, uint32_t sector_size,
                                       uint32_t block_size)
{
    const uint64_t size = record->carved_size;
    const uint64_t b = block_size ? block_size : 1;
    const uint64_t z = (size + b - 1) / b * b;
    const uint64_t ss = sector_size ? sector_size : 1;
    std::ostringstream os;
    os << record->carved_name << "\t-------------\nfile_size:" << size << "\nfile_size_on_disk:" << z
       << "\nblocksize:" << block_size << "\nsectorsize:" << sector_size << "\n-------------------\n";
    log_debug(os.str());
    uint64_t sum = 0;
    space_extent* e = record->start_extent;
    while (e != nullptr && e != head) {
        if (sum >= size)
            return e;
        std::ostringstream step;
        step << "-------------\nsize:" << sum << "\nelement->data:" << e->in_file << "\nend:" << e->last
             << "\nstart:" << e->first << "\n-------------------\n";
        log_debug(step.str());
        const uint64_t len = extent_size(e);
        if (sum + len > z) {
            log_debug(std::to_string(e->first / ss) + "-" + std::to_string((e->first + z - sum - 1) / ss));
            e->first += z - sum;
            e->found = nullptr;
            e->in_file = 1;
            return e;
        }
        sum += len;
        log_debug(std::to_string(e->first / ss) + "-" + std::to_string(e->last / ss));
        space_extent* next = e->next;
        space_extent_delete(e);
        e = next;
    }
    return head;
}

space_extent* File_error_aux(space_extent* head, space_extent* start, uint64_t error_offset, uint32_t block_size)
{
    const uint64_t b = block_size ? block_size : 1;
    const uint64_t t = error_offset / b * b;
    uint64_t sum = 0;
    for (space_extent* e = start; e != nullptr && e != head; e = e->next) {
        if (sum >= error_offset)
            return nullptr;
        if (e->in_file == 0)
            continue;
        const uint64_t len = extent_size(e);
        if (sum + len <= t) {
            sum += len;
            continue;
        }
        if (t <= sum)
            continue;
        const uint64_t c = e->first + (t - sum);
        if (e->found == nullptr)
            return nullptr;
        space_extent* next = e->next;
        if (next != head && next->first == e->last + 1 && next->found == nullptr) {
            next->first = c;
            e->last = c - 1;
            return next;
        }
        space_extent* piece = space_extent_new(c, e->last, nullptr, e->in_file);
        space_extent_insert_after(piece, e);
        e->last = c - 1;
        return piece;
    }
    return nullptr;
}

int carve_finish_file(carve_record* record, carve_params* params, carve_options* options, space_extent* head,
                      space_extent** current, uint64_t* offset)
{
    int result = 0;
    // A tar whose member data holds another file's start, unconfirmed by a
    // next member, was cut short: it ends with its last whole member.
    tar_end_cut_short(record);
    if (record->vfile != nullptr) {
        if (record->stats != nullptr && record->final_check != nullptr && options->paranoid > 0)
            record->final_check(record);
        if (record->carved_size > params->disk->disk_size)
            record->carved_size = params->disk->disk_size;
        if (record->carved_size > params->disk->real_size)
            record->carved_size = params->disk->real_size;
        if (record->stats != nullptr && record->carved_size > 0 && record->carved_size < record->min_size) {
            log_debug("File too small ( " + std::to_string(record->carved_size) + " < " +
                      std::to_string(record->min_size) + "), reject it\n");
            record->carved_size = 0;
        }
        if (kvftruncate(record->vfile, record->carved_size) < 0)
            log_debug("ftruncate failed.\n");
        record->vfile = nullptr;
        if (record->carved_size == 0)
            kvremove(record->carved_name);
        else if (record->rename_hook != nullptr)
            record->rename_hook(record);
    }
    if (record->stats != nullptr) {
        if (record->carved_size != 0) {
            *current = search_space_remove_file(head, record, params->disk->sector_size, params->block_size);
            *offset = (*current)->first;
            result = 1;
        } else if (record->error_offset != 0) {
            space_extent* at = File_error_aux(head, record->start_extent, record->error_offset, params->block_size);
            if (at != nullptr) {
                *current = at;
                *offset = at->first;
                result = -1;
            }
        }
    }
    if (!(record->carved_size == 0 && record->error_offset != 0))
        clear_file_recovery(record);
    return result;
}

int carve_search_space(carve_params* params, carve_options* options, space_extent* head)
{
    const uint32_t b = params->block_size;
    uint64_t total = 0;
    for (const space_extent* e = head->next; e != head; e = e->next)
        total += e->last - e->first;
    g_TaskStatus.SetStatusText("按文件类型深度搜索文件");
    g_TaskStatus.SetTotal(static_cast<uint64_t>(static_cast<double>(total) * 1.02));
    g_TaskStatus.SetDone(0);
    if (b == 0 || search_space_is_empty(head)) {
        g_TaskStatus.SetDone(g_TaskStatus.GetTotal());
        return 0;  // a block size of 0 would never move on
    }

    space_extent* current = head->next;
    uint64_t offset = search_space_resume_location(current);
    carve_record open_file;
    carve_record candidate;
    memset(&open_file, 0, sizeof open_file);
    memset(&candidate, 0, sizeof candidate);
    clear_file_recovery(&open_file);
    clear_file_recovery(&candidate);
    open_file.carve_block_size = b;
    int stop_code = 0;
    uint64_t step_count = 0;

    // The previous block, then what one read brings: at least 2 MiB, and
    // never less than the read window, so that the window of a header check
    // and the two blocks of a block check lie inside the buffer for any block
    // size (exFAT clusters reach 32 MiB).
    const uint32_t window = std::max<uint32_t>(b, 65536);
    const uint32_t chunk = std::max<uint32_t>(kReadChunk, window);
    const size_t buffer_size = static_cast<size_t>(b) + chunk;
    const size_t pad = (4096 - b % 4096) % 4096;
    window_reader reader(params->disk, pad, buffer_size);
    uint8_t* buffer = reader.buffer();
    uint8_t* buffer_end = buffer + buffer_size;
    uint8_t* block = buffer + b;  // P lies right before it
    // Going on block by block from a refill, the next refill falls due after
    // `step` blocks' bytes: it keeps chunk - step bytes and reads `step` more
    // at the end of what the buffer held. That read is made ahead.
    const uint32_t step = static_cast<uint32_t>((chunk - window) / b + 1) * b;
    const auto read_next = [&](uint64_t held_end) {
        if (held_end < params->disk->real_size)
            reader.read_ahead(b + chunk - step, step, held_end);
    };
    disk_access_hint(params->disk, 1);
    read_window(params->disk, block, chunk, offset);
    // The source offset of `block` right after the last refill: the buffer
    // holds the bytes of [window_base, window_base + chunk) from `buffer + b`
    // on (read past the source's end as zeros).
    uint64_t window_base = offset;
    // Bytes before this offset may have been overwritten by a P of a jump.
    uint64_t valid_from = offset;
    read_next(offset + chunk);
    uint64_t logged_percent = UINT64_MAX;
    const bool on_fat = params->partition != nullptr && part_is_fat(params->partition) == 1;

    // The groups that a block's bytes hit, found by the fast path below on
    // the block where it stopped: the full step that follows takes them.
    const uint8_t* hit_block = nullptr;
    uint64_t hit_groups = 0;
    const auto stop_at_hits = [&](uint64_t hits) {
        if (hits == 0)
            return false;
        hit_block = block;
        hit_groups = hits;
        return true;
    };

    // Blocks that change nothing but the position, the counters and the
    // length of the open file: no header starts in them (no group's byte
    // matches, so no check would run), no block check judges them and no size
    // limit ends the file. They are passed over while the next block stays in
    // this extent and in the buffer and no progress line falls due; the full
    // step below takes the block that ends the run.
    const auto pass_blocks = [&]() {
        const bool growing = open_file.stats != nullptr;
        // Inside the member data of a tar the walk of its headers has nothing
        // to read, and a header is only looked for to tell the walk of it.
        const uint64_t tar_data = growing ? tar_data_ahead(&open_file) : 0;
        if ((growing && (open_file.vfile == nullptr || (open_file.block_check != nullptr && tar_data < b) ||
                         stop_code != 0)) ||
            offset > current->last || block + window > buffer_end)
            return uint64_t{0};
        uint64_t run = std::min<uint64_t>((current->last - offset) / b,
                                          static_cast<size_t>(buffer_end - block - window) / b);
        if (tar_data != 0)
            run = std::min<uint64_t>(run, tar_data / b);
        if (total != 0) {
            // The first step count at which the progress test below holds.
            const unsigned __int128 next = static_cast<unsigned __int128>(logged_percent + 1) * total;
            const unsigned __int128 slack = total / 1000;
            const unsigned __int128 per_step = static_cast<unsigned __int128>(b) * 100;
            const unsigned __int128 due = next > slack ? (next - slack + per_step - 1) / per_step : 0;
            const unsigned __int128 room = due > step_count + 1 ? due - step_count - 1 : 0;
            if (room < run)
                run = static_cast<uint64_t>(room);
        }
        const file_hint* hint = growing ? open_file.stats->hint : nullptr;
        const uint64_t grow = growing && open_file.size_fixed == 0 ? b : 0;
        uint64_t passed = 0;
        for (; passed < run; ++passed) {
            if (growing) {
                // The tests of the full step, in its order.
                const uint64_t size = open_file.carved_size;
                const bool search =
                    (tar_data == 0 || tar_foreign_header_due(&open_file)) && header_search_due(open_file, size);
                if (search && stop_at_hits(signature_groups_hit(block, window)))
                    break;
                if (reaches_format_limit(hint, size + grow))
                    break;
                if (reaches_fat_limit(size + grow, b, on_fat))
                    break;
                if (current->in_file != 1)
                    current = file_add_data(current, offset + passed * b, 1);
                open_file.carved_size = size + grow;
            } else if (stop_at_hits(signature_groups_hit(block, window))) {
                break;
            }
            const size_t ahead = 64 * static_cast<size_t>(b);
            if (static_cast<size_t>(buffer_end - block) >= ahead + 512)
                for (unsigned k = 0; k < 512; k += 64)
                    __builtin_prefetch(block + ahead + k);
            block += b;
        }
        if (passed != 0) {
            // One run for the blocks passed; the next block appended joins it.
            if (growing)
                kvappend_block(offset, passed * b, open_file.vfile);
            offset += passed * b;
            step_count += passed;
            g_TaskStatus.SetDone(static_cast<uint64_t>(b) * step_count);
        }
        return passed;
    };

    g_TaskStatus.SetStoppable(true);
    bool ending = false;
    while (current != head && !ending) {
        pass_blocks();

        const uint64_t step_start = offset;
        int finished = 0;
        // The signatures lie in a block's first bytes: ask for those of a
        // block a few steps ahead while this one is examined.
        const size_t ahead = 16 * static_cast<size_t>(b);
        if (static_cast<size_t>(buffer_end - block) >= ahead + 512)
            for (unsigned k = 0; k < 512; k += 64)
                __builtin_prefetch(block + ahead + k);
        candidate.carve_block_size = b;
        const bool hits_known = hit_block == block;
        hit_block = nullptr;

        // Header search.
        bool search = header_search_due(open_file, open_file.carved_size);
        // A block that begins inside a member of the open tar, or inside a
        // stored member of the open ZIP archive, is member data.
        if (search && (tar_data_ahead(&open_file) != 0 || zip_stored_data_ahead(&open_file)))
            search = false;
        // In a tar member's data a header starts no file, but tells the walk
        // that the archive may have been cut short and written over there.
        if (tar_foreign_header_due(&open_file)) {
            const uint32_t readable = static_cast<uint32_t>(std::min<size_t>(window, buffer_end - block));
            const uint64_t hits = hits_known ? hit_groups : signature_groups_hit(block, readable);
            const format_stats* found =
                hits != 0 ? signature_lookup_hits(hits, block, readable, 1, &open_file, &candidate) : nullptr;
            candidate.stats = nullptr;
            if (found != nullptr && found->hint != nullptr)
                tar_note_foreign_header(&open_file);
        }
        if (search) {
            candidate.stats = nullptr;
            const uint32_t readable = static_cast<uint32_t>(std::min<size_t>(window, buffer_end - block));
            // The fast path tests whole windows only, as readable is then.
            const uint64_t hits = hits_known ? hit_groups : signature_groups_hit(block, readable);
            format_stats* found =
                hits != 0 ? signature_lookup_hits(hits, block, readable, 0, &open_file, &candidate) : nullptr;
            if (found != nullptr) {
                candidate.stats = found;
                if (candidate.carved_ext != nullptr)
                    g_TaskStatus.SetDetailText(std::string("当前文件:.") + candidate.carved_ext);
            }
            if (found != nullptr && found->hint != nullptr) {
                current = search_space_mark_file_start(current, offset, found);
                candidate.start_extent = current;
                candidate.blocks.first = offset;
                candidate.blocks.last = offset - 1;
                candidate.blocks.tag = 1;
                log_debug("A known header has been found recovery of the previous file is finished\n");
                finished = carve_finish_file(&open_file, params, options, head, &current, &offset);
                log_debug("File saved!");
                clear_file_recovery(&open_file);
                if (finished == 0)
                    copy_carve_record(&open_file, &candidate);
            }
        }

        // Creating the carved file.
        if (open_file.stats != nullptr && open_file.vfile == nullptr && open_file.stats->hint != nullptr) {
            set_carved_file_name(&open_file, params);
            if (open_file.stats->hint->recover == 1) {
                open_file.vfile = carve_open_file(open_file.carved_name);
                if (open_file.vfile == nullptr) {
                    log_fatal(std::string("Cannot create file ") + open_file.carved_name + ": " +
                              plat::error_text(errno));
                    stop_code = 2;
                }
            }
        }

        // Adding the block.
        if (open_file.stats != nullptr && finished == 0) {
            uint32_t status = BLOCK_CONTINUE;
            if (open_file.vfile != nullptr && stop_code == 0 && kvappend_block(offset, b, open_file.vfile) < 0) {
                log_fatal(std::string("Cannot write to file ") + open_file.carved_name + ":" +
                          plat::error_text(errno));
                if (errno == EFBIG) {
                    status = BLOCK_STOP;
                } else {
                    log_debug("Append data failed!\n");
                    stop_code = 3;
                }
            }
            if (stop_code != 0)
                log_debug("ind_stop:" + std::to_string(stop_code) + "\n");
            if (stop_code == 0) {
                current = file_add_data(current, offset, 1);
                if (open_file.block_check != nullptr)
                    status = open_file.block_check(block - b, 2 * b, &open_file);
                // A check that fixed the final size has judged a block that
                // lies past the file: it is not counted.
                if (open_file.size_fixed == 0)
                    open_file.carved_size += b;
                if (status == BLOCK_STOP && options->verbose > 1)
                    log_info("EOF found\n");
            }
            const file_hint* hint = open_file.stats->hint;
            if (status != BLOCK_STOP && reaches_format_limit(hint, open_file.carved_size)) {
                status = BLOCK_STOP;
                log_debug("File should not be bigger than " + std::to_string(hint->max_filesize) +
                          "(reaching file type limit), stop adding data\n");
            }
            if (status != BLOCK_STOP && reaches_fat_limit(open_file.carved_size, b, on_fat)) {
                status = BLOCK_STOP;
                log_debug("File should not be bigger than " + std::to_string(kFatFileLimit) +
                          "(reaching file system limit), stop adding data.\n");
            }
            if (status == BLOCK_STOP) {
                finished = carve_finish_file(&open_file, params, options, head, &current, &offset);
                clear_file_recovery(&open_file);
            }
        }

        // Stop request, or moving on.
        if (g_TaskStatus.IsStopRequested()) {
            log_debug("user stop");
            g_TaskStatus.SetStopRequested(false);
            ending = true;
        } else if (finished == 0) {
            search_space_next_block(head, &current, &offset, b);
        } else if (finished > 0) {
            search_space_find_prev_start(head, &current, &offset);
        }
        // The end of the search space, or a stop, finishes the open file as a
        // new header would: it is kept when its format keeps it. At the end
        // of the space the loop goes on from where the finishing put it (the
        // blocks after a rejected file's bad data, an earlier start).
        if ((current == head || ending) && open_file.stats != nullptr) {
            log_debug("End of the search space: the open file is finished\n");
            const int at_end = carve_finish_file(&open_file, params, options, head, &current, &offset);
            clear_file_recovery(&open_file);
            if (at_end != 0)
                finished = at_end;
            if (at_end > 0 && !ending)
                search_space_find_prev_start(head, &current, &offset);
        }
        if (current == head)
            ending = true;

        // The buffer: P and B move on by a block; refill when the position
        // jumped or the read window would pass the buffer's end.
        block += b;
        if (finished == 1 || offset != step_start + b || block + window > buffer_end) {
            const bool onward = finished != 1 && offset == step_start + b && block <= buffer_end;
            // A jump forward inside what the buffer holds (past a file just
            // kept, over a gap of the search space) needs no read: B moves
            // there, and P before it gets what a refill would put there. The
            // read-ahead stays good: the refill that follows asks for it.
            const uint64_t ahead = offset - window_base;
            if (!onward && !ending && offset >= valid_from && ahead < chunk && ahead + window <= chunk) {
                uint8_t* at = buffer + b + ahead;
                if (finished == 1)
                    memset(at - b, 0, b);
                else
                    memmove(at - b, block - b, b);
                block = at;
                valid_from = offset;
            } else {
                const size_t held = onward ? static_cast<size_t>(buffer_end - block) : 0;
                const auto count = static_cast<uint32_t>(chunk - held);
                reader.wait();
                if (onward && !ending && reader.holds(b + held, count, offset + held)) {
                    memcpy(reader.other(), block - b, b + held);
                    buffer = reader.swap();
                    buffer_end = buffer + buffer_size;
                    block = buffer + b;
                } else {
                    reader.drop();
                    if (finished == 1)
                        memset(buffer, 0, b);
                    else
                        memmove(buffer, block - b, b + held);
                    block = buffer + b;
                    if (!ending)
                        read_window(params->disk, block + held, count, offset + held);
                }
                window_base = offset;
                valid_from = offset;
                if (!ending)
                    read_next(offset + chunk);
            }
        }

        // Progress.
        ++step_count;
        g_TaskStatus.SetDone(static_cast<uint64_t>(b) * step_count);
        // The ratio only matters near the next whole percent: the exact test
        // runs within a thousandth of a percent of it, far wider than the
        // rounding of the floating-point ratio.
        const unsigned __int128 done100 = static_cast<unsigned __int128>(b) * step_count * 100;
        const unsigned __int128 next = static_cast<unsigned __int128>(logged_percent + 1) * total;
        if (total != 0 && done100 + total / 1000 >= next) {
            const double ratio = static_cast<double>(step_count) * b / static_cast<double>(total);
            // One line as each whole percent is reached (many steps share one).
            const auto percent = static_cast<uint64_t>(ratio * 100);
            if (percent != logged_percent) {
                logged_percent = percent;
                std::ostringstream os;
                os << "\r扫描进度:" << step_count << "/" << total / b << "(" << ratio << ")\n";
                log_debug(os.str());
            }
        }
    }
    g_TaskStatus.SetDone(g_TaskStatus.GetTotal());
    reader.wait();
    disk_access_hint(params->disk, 0);
    return stop_code;
}

follow_end carve_follow_bytes(carve_record* record, const file_hint* hint, const byte_source& bytes,
                              kvfile_handle* vfile, uint32_t block_size, uint64_t slack, bool (*stop)())
{
    const uint32_t b = block_size;
    if (b == 0)
        return follow_end::unmeasured;
    const uint64_t size = bytes.size();
    const uint64_t end = size + slack;
    // The previous block, then one read's worth of blocks.
    const uint64_t chunk = std::max<uint64_t>(b, kReadChunk / b * b);
    std::vector<uint8_t> buffer(b + chunk, 0);
    record->vfile = vfile;
    for (uint64_t offset = 0;; offset += chunk) {
        if (stop != nullptr && stop())
            return follow_end::stopped;
        const uint64_t n = offset < size ? std::min(chunk, size - offset) : 0;
        if (n != 0 && !bytes.read(offset, buffer.data() + b, n))
            return follow_end::stopped;
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(b + n), buffer.end(), 0);
        for (uint64_t k = 0; k < chunk; k += b) {
            if (offset + k >= end)
                return record->block_check != nullptr ? follow_end::open : follow_end::unmeasured;
            if (record->block_check == nullptr)
                return follow_end::unmeasured;
            // The loop's order: the check judges the block, then it counts.
            const uint32_t status = record->block_check(buffer.data() + k, 2 * b, record);
            if (record->size_fixed == 0)
                record->carved_size += b;
            if (status == BLOCK_STOP)
                return record->size_fixed != 0 ? follow_end::fixed : follow_end::broken;
            if (reaches_format_limit(hint, record->carved_size))
                return follow_end::unmeasured;
        }
        memcpy(buffer.data(), buffer.data() + chunk, b);
    }
}
