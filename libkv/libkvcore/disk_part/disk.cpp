#include "disk.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"

void disk_record_free(disk_record* disk)
{
    if (disk == nullptr)
        return;
    if (disk->clean != nullptr)
        disk->clean(disk);
    free(disk->device);
    free(disk->model);
    free(disk);
}

void disk_add_table_note(disk_record* disk, const char* format, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    const size_t used = strlen(disk->table_note);
    if (used + strlen(line) + 2 > sizeof disk->table_note)
        return;
    snprintf(disk->table_note + used, sizeof disk->table_note - used, "%s\n", line);
    log_printf(LOG_LVL_2, "%s\n", line);
}

namespace {

// Requests that need the bounce buffer and would make it larger than this are
// read in pieces, so a huge request cannot make a huge allocation.
constexpr uint64_t kMaxBounce = 16u << 20;
constexpr uint32_t kBouncePiece = 8u << 20;

bool aligned_to(const void* p, uint32_t sector_size)
{
    return sector_size != 0 && reinterpret_cast<uintptr_t>(p) % sector_size == 0;
}

}  // namespace

int disk_pread_aligned(disk_raw_read_fn raw, disk_record* disk, void* buffer, uint32_t count,
                       uint64_t offset)
{
    if (count > static_cast<uint32_t>(INT_MAX))
        return -1;  // the result could not say how much was read
    const uint32_t ss = disk->sector_size ? disk->sector_size : 512;
    const uint64_t r = offset % ss;
    const uint64_t n = (r + count + ss - 1) / ss * ss;

    if (n == count && ((disk->access_mode & DISK_MODE_DIRECT) == 0 || aligned_to(buffer, ss) ||
                       (buffer == disk->rbuffer && disk->rbuffer_size >= n)))
        return raw(disk, buffer, count, offset);

    if (n > kMaxBounce) {
        // Piece by piece; each piece but the first starts on a sector boundary.
        auto* out = static_cast<uint8_t*>(buffer);
        uint32_t done = 0;
        while (done < count) {
            uint32_t piece = kBouncePiece - static_cast<uint32_t>((offset + done) % ss);
            piece = std::min(piece, count - done);
            int got = disk_pread_aligned(raw, disk, out + done, piece, offset + done);
            if (got < 0)
                return done ? static_cast<int>(done) : got;
            done += static_cast<uint32_t>(got);
            if (static_cast<uint32_t>(got) < piece) {
                memset(out + done, 0, count - done);
                break;
            }
        }
        return static_cast<int>(done);
    }

    if (disk->rbuffer == nullptr || disk->rbuffer_size < n) {
        uint64_t capacity = disk->rbuffer_size ? disk->rbuffer_size : 65536;
        while (capacity < n)
            capacity *= 2;
        free(disk->rbuffer);
        disk->rbuffer = static_cast<uint8_t*>(alloc_zeroed_or_exit(capacity));
        disk->rbuffer_size = static_cast<uint32_t>(capacity);
    }
    int res = raw(disk, disk->rbuffer, static_cast<uint32_t>(n), offset - r);
    if (res < 0) {
        // The bounce buffer still holds an earlier request's bytes.
        memset(buffer, 0, count);
        return res;
    }
    memcpy(buffer, disk->rbuffer + r, count);
    // Only the bytes from `offset` on count: the r bytes before it are not the caller's.
    int64_t mine = static_cast<int64_t>(res) - static_cast<int64_t>(r);
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(mine, 0), count));
}

const void* disk_read_fast_via_pread(disk_record* disk, void* buffer, uint32_t count, uint64_t offset)
{
    int got = disk->pread(disk, buffer, count, offset);
    return got >= 0 && static_cast<uint32_t>(got) == count ? buffer : nullptr;
}

char* disk_make_model(const char* vendor, const char* product)
{
    auto rtrim = [](std::string s) {
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    };
    std::string v = rtrim(vendor ? vendor : "");
    std::string p = rtrim(product ? product : "");
    std::string model = v.empty() ? p : v + " " + p;
    if (model.empty())
        return nullptr;
    return strdup(model.c_str());
}

void disk_fix_size_from_chs(disk_record* disk)
{
    const uint64_t heads = disk->geom.head;
    const uint64_t sectors = disk->geom.sector;
    if (disk->real_size != 0) {
        if (heads != 0 && sectors != 0 && disk->sector_size != 0) {
            uint64_t cyl = disk->real_size / heads / sectors / disk->sector_size;
            if (cyl != 0 && cyl != disk->geom.cylinder) {
                log_printf(LOG_LVL_1, "Fix cylinder count for %s: number of cylinders %lu !=  %lu (calculated)\n",
                           disk->device, static_cast<unsigned long>(disk->geom.cylinder),
                           static_cast<unsigned long>(cyl));
                disk->geom.cylinder = static_cast<uint32_t>(std::min<uint64_t>(cyl, UINT32_MAX));
            }
        }
    } else if (disk->geom.cylinder != 0) {
        log_printf(LOG_LVL_64, "Fix disk size using CHS\n");
        disk->real_size = static_cast<uint64_t>(disk->geom.cylinder) * heads * sectors * disk->sector_size;
    }
    if (disk->geom.cylinder == 0)
        disk->geom.cylinder = 1;
    disk->disk_size = disk->real_size;
}
