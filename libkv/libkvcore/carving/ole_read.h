// Reading OLE2 compound files (structured storage): the header, the FAT and
// mini FAT, and the chains of streams. The reader works over a byte_source,
// either bytes in memory or a carved file of the virtual file layer; the
// kvfile_handle entry points only wrap the file in a source. Every buffer is
// zero-filled and allocated with alloc_zeroed_or_exit: callers bound the
// sizes they ask for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "byte_source.h"

struct kvfile_handle;

inline constexpr uint8_t kOleMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

inline constexpr uint32_t kOleEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kOleFreeSector = 0xFFFFFFFF;
inline constexpr uint32_t kOleHeaderSize = 512;
inline constexpr uint32_t kOleHeaderFields = 76;  // bytes the header tests read
inline constexpr uint32_t kOleHeaderDifat = 109;
inline constexpr uint32_t kOleEntrySize = 128;
inline constexpr uint32_t kOleMiniShift = 6;
inline constexpr uint32_t kOleMiniSectorSize = 1u << kOleMiniShift;

struct ole_free_deleter {
    void operator()(uint8_t* p) const { free(p); }
};
using ole_buffer = std::unique_ptr<uint8_t, ole_free_deleter>;

// `size` zero bytes (one for 0); the process ends when they cannot be had.
ole_buffer ole_alloc(uint64_t size);

struct ole_header {
    uint32_t sector_shift;
    uint32_t sector_size;
    uint32_t fat_sectors;
    uint32_t first_directory;
    uint32_t mini_cutoff;
    uint32_t first_minifat;
    uint32_t minifat_sectors;
    uint32_t first_difat;
    uint32_t difat_sectors;
};

// Every test of the header table plus the sanity rule, which bounds the FAT
// that a damaged header can ask for.
bool ole_parse_header(const uint8_t* b, uint32_t size, ole_header* h);
// The first `chars` characters of a directory entry's UTF-16LE name equal the
// ASCII `text`.
bool ole_name_begins(const uint8_t* entry, const char* text, size_t chars);
// Name length and name both match, terminating NUL included.
bool ole_name_is(const uint8_t* entry, const char* text);
// The file offset of a regular sector.
uint64_t ole_sector_offset(uint32_t sector, uint32_t sector_size);
// The FAT entry `index` of a FAT held as little-endian bytes.
uint32_t ole_table_entry(const uint8_t* table, uint64_t index);

// A carved file read through the virtual file layer (not owned).
class ole_file final : public byte_source {
public:
    explicit ole_file(kvfile_handle* file) : file_(file) {}
    uint64_t size() const override;
    bool read(uint64_t offset, void* out, uint64_t length) const override;

private:
    kvfile_handle* file_;
};

// `length` bytes at `offset`: a seek that is refused counts as a failed read.
bool ole_read_at(kvfile_handle* file, uint64_t offset, void* out, uint32_t length);

struct ole_fat {
    ole_buffer bytes;
    uint64_t entries = 0;  // E
};

// The whole FAT, gathered through the header's and the DIFAT sectors' lists.
// When `missing` is given and a sector cannot be read, it receives the file
// offset up to which the file must reach for the next try to get further (0
// when no sector was missing).
bool ole_load_fat(const byte_source& source, const uint8_t* header, const ole_header& h, ole_fat* fat,
                  uint64_t* missing = nullptr);
bool ole_load_fat(kvfile_handle* file, const uint8_t* header, const ole_header& h, ole_fat* fat,
                  uint64_t* missing = nullptr);
// `size` bytes of the chain from `first`, rounded up to whole sectors; null
// when the chain leaves the FAT or the file.
ole_buffer ole_read_chain(const byte_source& source, const ole_fat& fat, uint32_t shift, uint32_t first,
                          uint64_t size);
ole_buffer ole_read_chain(kvfile_handle* file, const ole_fat& fat, uint32_t shift, uint32_t first, uint64_t size);
// The mini FAT, no larger than a mini stream of `mini_size` bytes can use.
bool ole_load_minifat(const byte_source& source, const ole_header& h, const ole_fat& fat, uint64_t mini_size,
                      ole_buffer* minifat, uint64_t* entries);
bool ole_load_minifat(kvfile_handle* file, const ole_header& h, const ole_fat& fat, uint64_t mini_size,
                      ole_buffer* minifat, uint64_t* entries);
// `size` bytes of a stream kept in the mini stream, rounded up to whole mini
// sectors; null when the chain leaves the mini FAT.
ole_buffer ole_read_mini_chain(const uint8_t* mini_stream, uint64_t mini_stream_size, const uint8_t* minifat,
                               uint64_t minifat_entries, uint32_t first, uint64_t size);
