// JPEG carving checks, and the memory manager that every libjpeg object of
// the process takes its memory from.
#pragma once

#include <cstdint>

struct carve_record;

// Accepts FF D8 followed by a marker walk that stays on FF bytes; refuses
// starts that belong inside an open JPEG or motion-JPEG AVI.
int jpg_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t safe_only, const carve_record* current,
                     carve_record* candidate);
// Walks the marker segments; hands over to data_check_jpg_scan at the start
// of a scan. The end-of-image marker ends the file exactly after it.
uint32_t data_check_jpg(const uint8_t* window, uint32_t window_size, carve_record* record);
// Walks entropy-coded data up to the end-of-image marker; the tables and scan
// headers between scans go back to the marker walk.
uint32_t data_check_jpg_scan(const uint8_t* window, uint32_t window_size, carve_record* record);

// Height and width of the first baseline frame (FF C0) of a header buffer;
// both stay as they are when there is none.
void jpg_sof0_size(const uint8_t* buffer, uint32_t buffer_size, uint32_t* height, uint32_t* width);
// 0 when the Huffman-table segment of `size` bytes (marker included) at
// window[position] is plausible, 2 when it is not. Only its first table is tested.
uint32_t jpg_dht_plausible(const uint8_t* window, uint32_t window_size, uint64_t position, uint64_t size);

// ---- libjpeg memory pool --------------------------------------------------
// The program's jinit_memory_mgr replaces libjpeg's manager for every object
// of the process (Qt's JPEG handler included). Each thread has its own pool,
// so threads decode at once without a lock; within a thread each create call
// resets that thread's pool, so only its most recently created object may be
// in use. What does not fit the fixed pool comes from memory taken for the
// object created last, up to kJpegGrowthLimit, and given back when that
// object is destroyed, at the next create, or when the thread ends.

constexpr uint32_t kJpegPoolSize = 4194304;
// Fill level that every create call starts the pool at.
constexpr uint32_t kJpegPoolStart = 84;
// Beyond the fixed pool, per object: enough for the coefficient arrays of a
// progressive picture of about 85 megapixels without chroma subsampling.
constexpr uint64_t kJpegGrowthLimit = 512ull * 1024 * 1024;

// The calling thread's pool: NULL until its first create call.
const uint8_t* jpeg_pool_base();
uint32_t jpeg_pool_fill_level();
// Memory the calling thread's last object holds beyond the fixed pool.
uint64_t jpeg_pool_grown_bytes();
