// JPEG pictures: found by the start-of-image marker and an application,
// comment marker; followed through the marker segments and the entropy-coded
// data of every scan, and kept up to the end-of-image marker exactly. Also the program's libjpeg
// memory manager: a fixed pool per thread that grows for large pictures.
#include "format_jpg.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "carve.h"
#include "common.h"
#include "endian.h"
#include "file_hint.h"
#include "format_riff.h"
#include "formats.h"
#include "signature.h"

namespace {

const uint8_t kJfif[4] = {0xFF, 0xD8, 0xFF, 0xE0};
const uint8_t kExif[4] = {0xFF, 0xD8, 0xFF, 0xE1};
const uint8_t kApp12[4] = {0xFF, 0xD8, 0xFF, 0xEC};
const uint8_t kComment[4] = {0xFF, 0xD8, 0xFF, 0xFE};

// A motion-JPEG frame inside an AVI starts this way.
const uint8_t kAviFrame[20] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'A', 'V', 'I', '1',
                               0,    0,    0,    0,    0,    0,    0,   0,   0,   0};
// XMP packets ride in an APP1 segment right after the start of an EXIF picture.
const char kXmpNamespace[] = "http://ns.adobe.com/xap/";
constexpr uint32_t kXmpNamespaceLength = 24;

constexpr uint32_t kWalkLimit = 3072;
constexpr uint32_t kMinSizeAtFrame = 288;

bool begins_with(const uint8_t* buffer, uint32_t buffer_size, const uint8_t* bytes, uint32_t length)
{
    return buffer_size >= length && memcmp(buffer, bytes, length) == 0;
}

bool is_jpeg(const carve_record* record)
{
    return record != nullptr && record->stats != nullptr && record->stats->hint == &jpg_hint;
}

bool is_riff(const carve_record* record)
{
    return record != nullptr && record->stats != nullptr && record->stats->hint == &riff_hint;
}

// Starts that are part of the open file rather than a new picture.
bool refused_by_open_file(const uint8_t* buffer, uint32_t buffer_size, const carve_record* current)
{
    uint32_t height = 0;
    uint32_t width = 0;
    jpg_sof0_size(buffer, buffer_size, &height, &width);

    if (is_jpeg(current)) {
        // An APP12 picture right behind a small JPEG is its embedded preview.
        if (current->carved_size <= 1024 && begins_with(buffer, buffer_size, kApp12, 4)) {
            log_printf(LOG_LVL_8, "jpg %" PRIu64 " %" PRIu64 "\n", current->expected_size, current->carved_size);
            return true;
        }
        // A small JFIF picture early in a JPEG is its thumbnail.
        if (current->carved_size <= 4096 && begins_with(buffer, buffer_size, kJfif, 4) && width >= 1 &&
            width <= 199 && height >= 1 && height <= 199)
            return true;
        if (begins_with(buffer, buffer_size, kExif, 4) && buffer_size >= 6 + kXmpNamespaceLength &&
            memcmp(buffer + 6, kXmpNamespace, kXmpNamespaceLength) == 0)
            return true;
    }
    // A picture right after a PDF's "stream" line is the data of that stream.
    if (pdf_stream_data_follows(current))
        return true;
    if (is_riff(current)) {
        if (begins_with(buffer, buffer_size, kAviFrame, sizeof kAviFrame))
            return true;
        if (current->block_check == data_check_riff_frames)
            return true;
    }
    return false;
}

// The new block begins FF D8 where the walk does not expect a segment. The
// file's own first block begins FF D8 too: carved_size is still 0 there.
bool starts_new_picture(const uint8_t* window, uint64_t h, uint32_t window_size, const carve_record* record)
{
    return record->carved_size > 0 && h + 1 < window_size && window[h] == 0xFF && window[h + 1] == 0xD8 &&
           record->expected_size != record->carved_size;
}

}  // namespace

void jpg_register(format_stats* stats)
{
    register_signature(0, kJfif, 4, jpg_header_check, stats);
    register_signature(0, kExif, 4, jpg_header_check, stats);
    register_signature(0, kApp12, 4, jpg_header_check, stats);
    register_signature(0, kComment, 4, jpg_header_check, stats);
}

void jpg_sof0_size(const uint8_t* buffer, uint32_t buffer_size, uint32_t* height, uint32_t* width)
{
    uint64_t pos = 2;
    while (pos + 8 < buffer_size) {
        if (buffer[pos] != 0xFF)
            return;
        if (buffer[pos + 1] == 0xFF) {
            ++pos;  // fill byte
            continue;
        }
        if (buffer[pos + 1] == 0xC0) {
            *height = be16(buffer + pos + 5);
            *width = be16(buffer + pos + 7);
            return;
        }
        pos += 2 + static_cast<uint64_t>(be16(buffer + pos + 2));
    }
}

int jpg_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record* current,
                     carve_record* candidate)
{
    if (refused_by_open_file(buffer, buffer_size, current))
        return 0;
    if (buffer_size < 2 || buffer[0] != 0xFF || buffer[1] != 0xD8)
        return 0;

    uint64_t i = 2;
    while (i < kWalkLimit && i + 4 < buffer_size) {
        if (buffer[i] != 0xFF)
            return 0;
        const uint8_t marker = buffer[i + 1];
        if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE || marker == 0xDB) {
            i += 2 + static_cast<uint64_t>(be16(buffer + i + 2));
            continue;
        }
        if (i < kMinSizeAtFrame)
            i = kMinSizeAtFrame;
        break;
    }

    clear_file_recovery(candidate);
    candidate->carved_ext = jpg_hint.extension;
    candidate->min_size = i;
    candidate->block_check = data_check_jpg;
    candidate->expected_size = 2;
    return 1;
}

uint32_t jpg_dht_plausible(const uint8_t* window, uint32_t window_size, uint64_t position, uint64_t size)
{
    if (size <= 17)
        return 2;
    const uint64_t j = position + 4;
    if (j >= window_size)
        return 0;
    if ((window[j] & 0x0F) > 3)
        return 2;
    uint64_t sum = 0;
    for (uint64_t k = j + 1; k <= j + 16; ++k) {
        if (k < window_size)
            sum += window[k];
    }
    if (sum > 255)
        return 2;
    if (j + 17 + sum > position + size)
        return 2;
    return 0;
}

namespace {

// Markers that may stand between the scans of a picture (progressive
// pictures have many scans, each with its own tables): the marker walk reads
// them like the segments before the first scan.
bool between_scans(uint8_t marker)
{
    return marker == 0xC4 || marker == 0xDB || marker == 0xDD || marker == 0xDA || marker == 0xFE ||
           (marker >= 0xE0 && marker <= 0xEF);
}

// One part of the walk over the window: the marker segments, or the
// entropy-coded data of a scan. `handed_over` tells that the walk goes on in
// the other part (record->block_check names it).
uint32_t walk_markers(const uint8_t* window, uint32_t window_size, carve_record* record, bool* handed_over)
{
    const uint64_t h = window_size / 2;
    if (record->expected_size == 0)
        record->expected_size = 2;
    // The segment at expected_size must lie in the window with its length bytes.
    while (record->expected_size + h >= record->carved_size && record->expected_size + 4 < record->carved_size + h) {
        const uint64_t i = record->expected_size + h - record->carved_size;
        if (window[i] == 0xFF && window[i + 1] == 0xFF) {
            ++record->expected_size;
            continue;
        }
        if (window[i] != 0xFF)
            return BLOCK_STOP;
        const uint8_t marker = window[i + 1];
        if (marker == 0xD9)
            return block_check_end_at(record, record->expected_size + 2, window_size);
        const uint64_t size = 2 + static_cast<uint64_t>(be16(window + i + 2));
        record->expected_size += size;
        if (marker == 0xC4 && jpg_dht_plausible(window, window_size, i, size) != 0)
            return BLOCK_STOP;
        if (marker == 0xDA) {
            record->block_check = data_check_jpg_scan;
            *handed_over = true;
            return BLOCK_CONTINUE;
        }
    }
    return BLOCK_CONTINUE;
}

uint32_t walk_scan(const uint8_t* window, uint32_t window_size, carve_record* record, bool* handed_over)
{
    if (record->expected_size < 2) {
        record->block_check = data_check_jpg;
        *handed_over = true;
        return BLOCK_CONTINUE;
    }
    const uint64_t h = window_size / 2;
    // p runs over the file offsets that lie in the window after its first
    // byte (window index i = p + h - carved_size, up to 2h); only those after
    // a 0xFF byte are looked at.
    const uint64_t p0 = record->expected_size;
    if (!(p0 + h > record->carved_size && p0 < record->carved_size + h))
        return BLOCK_CONTINUE;
    const uint64_t i_end = 2 * h;
    for (uint64_t i = p0 + h - record->carved_size; i < i_end;) {
        const auto* ff = static_cast<const uint8_t*>(memchr(window + i - 1, 0xFF, i_end - i));
        if (ff == nullptr)
            break;
        i = static_cast<uint64_t>(ff - window) + 1;
        const uint64_t p = i + record->carved_size - h;
        record->expected_size = p;
        const uint8_t marker = window[i];
        if (marker == 0xD9)
            return block_check_end_at(record, p + 1, window_size);
        // Another picture begins: this one ends right before it.
        if (marker == 0xD8)
            return block_check_end_at(record, p - 1, window_size);
        if (between_scans(marker)) {
            record->expected_size = p - 1;
            record->block_check = data_check_jpg;
            *handed_over = true;
            return BLOCK_CONTINUE;
        }
        if (marker != 0x00 && (marker < 0xD0 || marker > 0xD7)) {
            record->error_offset = p;
            return BLOCK_STOP;
        }
        ++i;
    }
    record->expected_size = record->carved_size + h;
    return BLOCK_CONTINUE;
}

// Both parts in one loop: a picture of many small scans in one large window
// must not nest a call per scan.
uint32_t walk(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    for (;;) {
        bool handed_over = false;
        const uint32_t status = record->block_check == data_check_jpg_scan
                                    ? walk_scan(window, window_size, record, &handed_over)
                                    : walk_markers(window, window_size, record, &handed_over);
        if (!handed_over)
            return status;
    }
}

}  // namespace

uint32_t data_check_jpg(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    if (starts_new_picture(window, window_size / 2, window_size, record)) {
        log_printf(LOG_LVL_8, "data_check_jpg ffd8\n");
        return block_check_end_at(record, record->carved_size, window_size);
    }
    record->block_check = data_check_jpg;
    return walk(window, window_size, record);
}

uint32_t data_check_jpg_scan(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    if (starts_new_picture(window, window_size / 2, window_size, record))
        return block_check_end_at(record, record->carved_size, window_size);
    record->block_check = data_check_jpg_scan;
    return walk(window, window_size, record);
}

bool jpg_scan_data_follows(const carve_record* current, const uint8_t* buffer, uint32_t buffer_size)
{
    if (!is_jpeg(current) || current->block_check != data_check_jpg_scan)
        return false;
    // Entropy-coded data holds 0xFF only as a stuffed byte (0xFF 0x00) or a
    // restart marker, up to the end of the picture or of the scan; any other
    // file's bytes break that rule soon, text never holds 0xFF at all.
    bool seen = false;
    for (uint32_t i = 0; i + 1 < buffer_size;) {
        const auto* ff = static_cast<const uint8_t*>(memchr(buffer + i, 0xFF, buffer_size - 1 - i));
        if (ff == nullptr)
            break;
        i = static_cast<uint32_t>(ff - buffer) + 1;
        const uint8_t marker = buffer[i];
        if (marker == 0xD9 || between_scans(marker))
            return true;
        if (marker != 0x00 && (marker < 0xD0 || marker > 0xD7))
            return false;
        seen = true;
        ++i;
    }
    return seen;
}

// ---- libjpeg memory pool --------------------------------------------------
//
// libjpeg's create calls reach jinit_memory_mgr through the dynamic linker, so
// the definition below, exported by the executable, takes the place of the
// library's own manager for every libjpeg object in the process (Qt's JPEG
// plugin included). kv_carving's link options export it.

// The virtual-array controls libjpeg only knows as opaque pointers.
struct jvirt_sarray_control {
    JSAMPARRAY mem_buffer;
    JDIMENSION rows_in_array;
    JDIMENSION samplesperrow;
    JDIMENSION maxaccess;
    JDIMENSION rows_in_mem;
    JDIMENSION rowsperchunk;
    JDIMENSION cur_start_row;
    JDIMENSION first_undef_row;
    boolean pre_zero;
    boolean dirty;
    boolean b_s_open;
    jvirt_sarray_ptr next;
};

struct jvirt_barray_control {
    JBLOCKARRAY mem_buffer;
    JDIMENSION rows_in_array;
    JDIMENSION blocksperrow;
    JDIMENSION maxaccess;
    JDIMENSION rows_in_mem;
    JDIMENSION rowsperchunk;
    JDIMENSION cur_start_row;
    JDIMENSION first_undef_row;
    boolean pre_zero;
    boolean dirty;
    boolean b_s_open;
    jvirt_barray_ptr next;
};

extern "C" __attribute__((visibility("default"))) void jinit_memory_mgr(j_common_ptr cinfo);

namespace {

// Memory beyond the fixed pool, taken when a picture needs more (the
// coefficient arrays of a large progressive picture run to tens of MiB).
struct pool_chunk {
    pool_chunk* next;
    uint8_t* base;
    uint64_t size;
    uint64_t used;
};

struct pool_memory_mgr {
    jpeg_memory_mgr pub;
    jvirt_sarray_ptr virt_sarray_list;
    jvirt_barray_ptr virt_barray_list;
    JDIMENSION rows_per_chunk;
    uint8_t* pool;
    uint32_t pool_size;
    uint32_t fill_level;
    // Growth of the object created last, newest chunk first; released at the
    // next create, when that object is destroyed, or with the thread.
    pool_chunk* grown;
    uint64_t grown_bytes;
    j_common_ptr owner;
};

// libjpeg's SIMD routines load and store aligned vectors (32 bytes for AVX2)
// and write sample rows up to a multiple of 64 samples.
constexpr uint64_t kAlign = 32;
constexpr uint64_t kRowPad = 64;

uint64_t round_up(uint64_t value, uint64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

void release_grown(pool_memory_mgr* mgr)
{
    while (mgr->grown != nullptr) {
        pool_chunk* chunk = mgr->grown;
        mgr->grown = chunk->next;
        free(chunk->base);
        free(chunk);
    }
    mgr->grown_bytes = 0;
}

// Each thread has a pool of its own, so decoders on different threads (the
// preview, the thumbnails, Qt's image reading anywhere) never share memory.
struct thread_pool {
    pool_memory_mgr* mgr = nullptr;
    ~thread_pool()
    {
        if (mgr == nullptr)
            return;
        release_grown(mgr);
        free(mgr->pool);
        free(mgr);
    }
};

thread_local thread_pool t_pool;

pool_memory_mgr* manager_of(j_common_ptr cinfo)
{
    return reinterpret_cast<pool_memory_mgr*>(cinfo->mem);
}

[[noreturn]] void raise_error(j_common_ptr cinfo, int code, int parameter)
{
    cinfo->err->msg_code = code;
    cinfo->err->msg_parm.i[0] = parameter;
    (*cinfo->err->error_exit)(cinfo);
    // An error manager that returns leaves libjpeg nothing safe to go on with.
    abort();
}

[[noreturn]] void raise_out_of_memory(j_common_ptr cinfo)
{
    log_printf(LOG_LVL_8, "suspend: no memory left\n");
    raise_error(cinfo, JERR_OUT_OF_MEMORY, 0);
}

// Serves what the fixed pool cannot hold, up to kJpegGrowthLimit per object.
void* grown_alloc(j_common_ptr cinfo, pool_memory_mgr* mgr, size_t size)
{
    pool_chunk* current = mgr->grown;
    if (current != nullptr) {
        const uint64_t start = round_up(current->used, kAlign);
        if (start <= current->size && size <= current->size - start) {
            current->used = start + size;
            return current->base + start;
        }
    }
    const uint64_t room = kJpegGrowthLimit - mgr->grown_bytes;
    const uint64_t need = round_up(static_cast<uint64_t>(size), kAlign);
    if (size > kJpegGrowthLimit || need > room)
        raise_out_of_memory(cinfo);
    const uint64_t chunk_size = std::min(std::max<uint64_t>(need, kJpegPoolSize), room);
    auto* chunk = static_cast<pool_chunk*>(malloc(sizeof(pool_chunk)));
    void* base = chunk != nullptr ? aligned_alloc(kAlign, chunk_size) : nullptr;
    if (base == nullptr) {
        free(chunk);
        raise_out_of_memory(cinfo);
    }
    chunk->base = static_cast<uint8_t*>(base);
    chunk->size = chunk_size;
    chunk->used = size;
    chunk->next = mgr->grown;
    mgr->grown = chunk;
    mgr->grown_bytes += chunk_size;
    return chunk->base;
}

void* pool_alloc_small(j_common_ptr cinfo, int, size_t size)
{
    pool_memory_mgr* mgr = manager_of(cinfo);
    const uint64_t start = (static_cast<uint64_t>(mgr->fill_level) + kAlign - 1) / kAlign * kAlign;
    if (start > mgr->pool_size || size > mgr->pool_size - start)
        return grown_alloc(cinfo, mgr, size);
    mgr->fill_level = static_cast<uint32_t>(start + size);
    return mgr->pool + start;
}

JSAMPARRAY pool_alloc_sarray(j_common_ptr cinfo, int pool_id, JDIMENSION samplesperrow, JDIMENSION numrows)
{
    auto rows = static_cast<JSAMPARRAY>(pool_alloc_small(cinfo, pool_id, sizeof(JSAMPROW) * numrows));
    const uint64_t row_size = (static_cast<uint64_t>(samplesperrow) + kRowPad - 1) / kRowPad * kRowPad;
    for (JDIMENSION r = 0; r < numrows; ++r)
        rows[r] = static_cast<JSAMPROW>(pool_alloc_small(cinfo, pool_id, row_size));
    return rows;
}

JBLOCKARRAY pool_alloc_barray(j_common_ptr cinfo, int pool_id, JDIMENSION blocksperrow, JDIMENSION numrows)
{
    auto rows = static_cast<JBLOCKARRAY>(pool_alloc_small(cinfo, pool_id, sizeof(JBLOCKROW) * numrows));
    const uint64_t row_size = static_cast<uint64_t>(blocksperrow) * sizeof(JBLOCK);
    for (JDIMENSION r = 0; r < numrows; ++r)
        rows[r] = static_cast<JBLOCKROW>(pool_alloc_small(cinfo, pool_id, row_size));
    return rows;
}

template <typename Control>
Control* request_virt(j_common_ptr cinfo, int pool_id, boolean pre_zero, JDIMENSION numrows, JDIMENSION maxaccess,
                      Control** list)
{
    auto* control = static_cast<Control*>(pool_alloc_small(cinfo, pool_id, sizeof(Control)));
    memset(control, 0, sizeof(Control));
    control->rows_in_array = numrows;
    control->maxaccess = maxaccess;
    control->pre_zero = pre_zero;
    control->next = *list;
    *list = control;
    return control;
}

jvirt_sarray_ptr pool_request_virt_sarray(j_common_ptr cinfo, int pool_id, boolean pre_zero,
                                          JDIMENSION samplesperrow, JDIMENSION numrows, JDIMENSION maxaccess)
{
    jvirt_sarray_ptr control = request_virt(cinfo, pool_id, pre_zero, numrows, maxaccess,
                                            &manager_of(cinfo)->virt_sarray_list);
    control->samplesperrow = samplesperrow;
    return control;
}

jvirt_barray_ptr pool_request_virt_barray(j_common_ptr cinfo, int pool_id, boolean pre_zero,
                                          JDIMENSION blocksperrow, JDIMENSION numrows, JDIMENSION maxaccess)
{
    jvirt_barray_ptr control = request_virt(cinfo, pool_id, pre_zero, numrows, maxaccess,
                                            &manager_of(cinfo)->virt_barray_list);
    control->blocksperrow = blocksperrow;
    return control;
}

template <typename Control>
void realize_one(Control* control, decltype(Control::mem_buffer) buffer, uint64_t row_bytes)
{
    control->rows_in_mem = control->rows_in_array;
    control->mem_buffer = buffer;
    control->rowsperchunk = 0;
    control->cur_start_row = 0;
    control->first_undef_row = 0;
    control->dirty = FALSE;
    if (control->pre_zero) {
        for (JDIMENSION r = 0; r < control->rows_in_array; ++r)
            memset(buffer[r], 0, row_bytes);
    }
}

void pool_realize_virt_arrays(j_common_ptr cinfo)
{
    pool_memory_mgr* mgr = manager_of(cinfo);
    // Whether any unrealised array needs memory at all (the terms are never
    // negative, so this is "their sum is above 0" without the overflow).
    bool needed = false;
    // What the whole arrays take, so that a frame too large for the limit
    // fails at once instead of after taking all it may.
    uint64_t bytes = 0;
    for (jvirt_sarray_ptr s = mgr->virt_sarray_list; s != nullptr; s = s->next) {
        if (s->mem_buffer == nullptr && s->maxaccess > 0 && s->samplesperrow > 0)
            needed = true;
        if (s->mem_buffer == nullptr)
            bytes += static_cast<uint64_t>(s->rows_in_array) *
                     (sizeof(JSAMPROW) + round_up(s->samplesperrow, kRowPad) + kAlign);
    }
    for (jvirt_barray_ptr b = mgr->virt_barray_list; b != nullptr; b = b->next) {
        if (b->mem_buffer == nullptr && b->maxaccess > 0 && b->blocksperrow > 0)
            needed = true;
        if (b->mem_buffer == nullptr)
            bytes += static_cast<uint64_t>(b->rows_in_array) *
                     (sizeof(JBLOCKROW) + static_cast<uint64_t>(b->blocksperrow) * sizeof(JBLOCK) + kAlign);
    }
    if (!needed)
        return;
    if (bytes > kJpegPoolSize + kJpegGrowthLimit)
        raise_out_of_memory(cinfo);
    for (jvirt_sarray_ptr s = mgr->virt_sarray_list; s != nullptr; s = s->next) {
        if (s->mem_buffer == nullptr)
            realize_one(s, pool_alloc_sarray(cinfo, JPOOL_IMAGE, s->samplesperrow, s->rows_in_array),
                        s->samplesperrow);
    }
    for (jvirt_barray_ptr b = mgr->virt_barray_list; b != nullptr; b = b->next) {
        if (b->mem_buffer == nullptr)
            realize_one(b, pool_alloc_barray(cinfo, JPOOL_IMAGE, b->blocksperrow, b->rows_in_array),
                        static_cast<uint64_t>(b->blocksperrow) * sizeof(JBLOCK));
    }
}

// Every array lives whole in the pool, so access is an index; a request
// outside the array or before realisation is libjpeg's bad-access error.
template <typename Control>
decltype(Control::mem_buffer) access_virt(j_common_ptr cinfo, Control* control, JDIMENSION start_row,
                                          JDIMENSION num_rows, boolean writable)
{
    if (control->mem_buffer == nullptr || start_row < control->cur_start_row ||
        static_cast<uint64_t>(start_row) + num_rows > control->rows_in_array)
        raise_error(cinfo, JERR_BAD_VIRTUAL_ACCESS, 0);
    if (writable)
        control->dirty = TRUE;
    return control->mem_buffer + (start_row - control->cur_start_row);
}

JSAMPARRAY pool_access_virt_sarray(j_common_ptr cinfo, jvirt_sarray_ptr control, JDIMENSION start_row,
                                   JDIMENSION num_rows, boolean writable)
{
    return access_virt(cinfo, control, start_row, num_rows, writable);
}

JBLOCKARRAY pool_access_virt_barray(j_common_ptr cinfo, jvirt_barray_ptr control, JDIMENSION start_row,
                                    JDIMENSION num_rows, boolean writable)
{
    return access_virt(cinfo, control, start_row, num_rows, writable);
}

// The fixed pool comes back only at the next create call; growth also when
// the object created last is destroyed (an older object's destruction
// leaves the newer one's memory alone).
void pool_free_pool(j_common_ptr, int) {}

void pool_self_destruct(j_common_ptr cinfo)
{
    pool_memory_mgr* mgr = manager_of(cinfo);
    if (mgr->owner != cinfo)
        return;
    release_grown(mgr);
    mgr->owner = nullptr;
}

}  // namespace

void jinit_memory_mgr(j_common_ptr cinfo)
{
    cinfo->mem = nullptr;
    if (t_pool.mgr == nullptr) {
        t_pool.mgr = static_cast<pool_memory_mgr*>(alloc_zeroed_or_exit(sizeof(pool_memory_mgr)));
        t_pool.mgr->pool = static_cast<uint8_t*>(alloc_zeroed_or_exit(kJpegPoolSize));
    }
    pool_memory_mgr* mgr = t_pool.mgr;
    release_grown(mgr);
    mgr->owner = cinfo;
    mgr->pub.alloc_small = pool_alloc_small;
    mgr->pub.alloc_large = pool_alloc_small;
    mgr->pub.alloc_sarray = pool_alloc_sarray;
    mgr->pub.alloc_barray = pool_alloc_barray;
    mgr->pub.request_virt_sarray = pool_request_virt_sarray;
    mgr->pub.request_virt_barray = pool_request_virt_barray;
    mgr->pub.realize_virt_arrays = pool_realize_virt_arrays;
    mgr->pub.access_virt_sarray = pool_access_virt_sarray;
    mgr->pub.access_virt_barray = pool_access_virt_barray;
    mgr->pub.free_pool = pool_free_pool;
    mgr->pub.self_destruct = pool_self_destruct;
    mgr->pub.max_memory_to_use = 0;
    mgr->pub.max_alloc_chunk = 1000000000;
    mgr->virt_sarray_list = nullptr;
    mgr->virt_barray_list = nullptr;
    mgr->rows_per_chunk = 0;
    mgr->pool_size = kJpegPoolSize;
    mgr->fill_level = kJpegPoolStart;
    cinfo->mem = &mgr->pub;
}

const uint8_t* jpeg_pool_base()
{
    return t_pool.mgr != nullptr ? t_pool.mgr->pool : nullptr;
}

uint32_t jpeg_pool_fill_level()
{
    return t_pool.mgr != nullptr ? t_pool.mgr->fill_level : 0;
}

uint64_t jpeg_pool_grown_bytes()
{
    return t_pool.mgr != nullptr ? t_pool.mgr->grown_bytes : 0;
}
