// The compound-file reader shared by the carving checker and the Office
// text preview.
#include "ole_read.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "endian.h"
#include "vfile.h"

bool ole_name_begins(const uint8_t* entry, const char* text, size_t chars)
{
    for (size_t i = 0; i < chars; ++i) {
        if (entry[2 * i] != static_cast<uint8_t>(text[i]) || entry[2 * i + 1] != 0)
            return false;
    }
    return true;
}

bool ole_name_is(const uint8_t* entry, const char* text)
{
    const size_t chars = strlen(text) + 1;
    return le16(entry + 64) == chars * 2 && ole_name_begins(entry, text, chars);
}

ole_buffer ole_alloc(uint64_t size)
{
    return ole_buffer(static_cast<uint8_t*>(alloc_zeroed_or_exit(static_cast<size_t>(size != 0 ? size : 1))));
}

// Every test of the header table plus the sanity rule, which bounds the FAT
// that a damaged header can ask for.
bool ole_parse_header(const uint8_t* b, uint32_t size, ole_header* h)
{
    if (size < kOleHeaderFields || memcmp(b, kOleMagic, sizeof kOleMagic) != 0)
        return false;
    const uint16_t major = le16(b + 26);
    const uint16_t shift = le16(b + 30);
    const uint32_t directory_sectors = le32(b + 40);
    if (major == 3) {
        if (shift != 9 || directory_sectors != 0)
            return false;
    } else if (major == 4) {
        if (shift != 12 || directory_sectors == 0)
            return false;
    } else {
        return false;
    }
    if (le16(b + 28) != 0xFFFE || le16(b + 32) != kOleMiniShift || le16(b + 34) != 0 || le32(b + 36) != 0)
        return false;
    h->sector_shift = shift;
    h->sector_size = 1u << shift;
    h->fat_sectors = le32(b + 44);
    h->first_directory = le32(b + 48);
    h->mini_cutoff = le32(b + 56);
    h->first_minifat = le32(b + 60);
    h->minifat_sectors = le32(b + 64);
    h->first_difat = le32(b + 68);
    h->difat_sectors = le32(b + 72);
    if (h->fat_sectors == 0 || h->difat_sectors > 50)
        return false;
    const uint64_t reach = kOleHeaderDifat + static_cast<uint64_t>(h->difat_sectors) * (h->sector_size / 4 - 1);
    return h->fat_sectors <= reach;
}

uint64_t ole_sector_offset(uint32_t sector, uint32_t sector_size)
{
    return (static_cast<uint64_t>(sector) + 1) * sector_size;
}

// The FAT entry `index` of a FAT held as little-endian bytes.
uint32_t ole_table_entry(const uint8_t* table, uint64_t index)
{
    return le32(table + index * 4);
}

bool memory_source::read(uint64_t offset, void* out, uint64_t length) const
{
    if (offset > size_ || length > size_ - offset)
        return false;
    if (length != 0)
        memcpy(out, data_ + offset, length);
    return true;
}

uint64_t ole_file::size() const
{
    return file_->descriptor != nullptr ? file_->descriptor->GetDataSize() : 0;
}

bool ole_file::read(uint64_t offset, void* out, uint64_t length) const
{
    return length <= UINT32_MAX && ole_read_at(file_, offset, out, static_cast<uint32_t>(length));
}

// `length` bytes at `offset`: a seek that is refused counts as a failed read.
bool ole_read_at(kvfile_handle* file, uint64_t offset, void* out, uint32_t length)
{
    if (offset > INT32_MAX)
        return false;
    if (kvfseek(file, static_cast<int32_t>(offset), SEEK_SET) != 0)
        return false;
    return kvfread(out, length, 1, file) == 1;
}

// The whole FAT, gathered through the header's and the DIFAT sectors' lists.
bool ole_load_fat(const byte_source& source, const uint8_t* header, const ole_header& h, ole_fat* fat,
                  uint64_t* missing)
{
    const uint32_t ss = h.sector_size;
    const uint32_t per = ss / 4;
    const uint64_t room = kOleHeaderDifat + static_cast<uint64_t>(h.difat_sectors) * per;
    ole_buffer list = ole_alloc(room * 4);
    memcpy(list.get(), header + kOleHeaderFields, kOleHeaderDifat * 4);
    uint64_t filled = kOleHeaderDifat;
    uint32_t sector = h.first_difat;
    if (missing != nullptr)
        *missing = 0;
    for (uint32_t k = 0; k < h.difat_sectors && sector != kOleFreeSector && sector != kOleEndOfChain; ++k) {
        const uint64_t at = ole_sector_offset(sector, ss);
        if (!source.read(at, list.get() + filled * 4, ss)) {
            if (missing != nullptr)
                *missing = at + ss;
            return false;
        }
        // The last slot names the next DIFAT sector; the next one overwrites it.
        sector = ole_table_entry(list.get(), filled + per - 1);
        filled += per - 1;
    }
    const uint64_t fat_bytes = static_cast<uint64_t>(h.fat_sectors) * ss;
    fat->bytes = ole_alloc(fat_bytes);
    bool whole = true;
    for (uint32_t i = 0; i < h.fat_sectors; ++i) {
        const uint64_t at = ole_sector_offset(ole_table_entry(list.get(), i), ss);
        if (!source.read(at, fat->bytes.get() + static_cast<uint64_t>(i) * ss, ss)) {
            // Asked for: the end of the furthest sector that could not be read.
            if (missing == nullptr)
                return false;
            whole = false;
            if (at + ss > *missing)
                *missing = at + ss;
        }
    }
    fat->entries = fat_bytes / 4;
    return whole;
}

// `size` bytes of the chain from `first`, rounded up to whole sectors.
ole_buffer ole_read_chain(const byte_source& source, const ole_fat& fat, uint32_t shift, uint32_t first,
                          uint64_t size)
{
    const uint32_t ss = 1u << shift;
    const uint64_t sectors = (size + ss - 1) / ss;
    ole_buffer out = ole_alloc(sectors * ss);
    uint32_t sector = first;
    for (uint64_t k = 0; k < sectors; ++k) {
        if (sector >= fat.entries)
            return nullptr;
        if (!source.read(ole_sector_offset(sector, ss), out.get() + k * ss, ss))
            return nullptr;
        sector = ole_table_entry(fat.bytes.get(), sector);
    }
    return out;
}

// The mini FAT, no larger than the mini stream can use: mini sectors past
// the mini stream hold nothing, and an untrusted count would otherwise size
// the table.
bool ole_load_minifat(const byte_source& source, const ole_header& h, const ole_fat& fat, uint64_t mini_size,
                      ole_buffer* minifat, uint64_t* entries)
{
    const uint32_t ss = h.sector_size;
    const uint64_t mini_sectors = (mini_size + kOleMiniSectorSize - 1) / kOleMiniSectorSize;
    const uint64_t useful = (mini_sectors * 4 + ss - 1) / ss;
    const uint64_t count = h.minifat_sectors < useful ? h.minifat_sectors : useful;
    ole_buffer table = ole_alloc(count * ss);
    uint32_t sector = h.first_minifat;
    for (uint64_t k = 0; k < count; ++k) {
        if (sector >= fat.entries)
            break;
        if (!source.read(ole_sector_offset(sector, ss), table.get() + k * ss, ss))
            return false;
        sector = ole_table_entry(fat.bytes.get(), sector);
    }
    *minifat = std::move(table);
    *entries = count * ss / 4;
    return true;
}

bool ole_load_fat(kvfile_handle* file, const uint8_t* header, const ole_header& h, ole_fat* fat, uint64_t* missing)
{
    return ole_load_fat(ole_file(file), header, h, fat, missing);
}

ole_buffer ole_read_chain(kvfile_handle* file, const ole_fat& fat, uint32_t shift, uint32_t first, uint64_t size)
{
    return ole_read_chain(ole_file(file), fat, shift, first, size);
}

bool ole_load_minifat(kvfile_handle* file, const ole_header& h, const ole_fat& fat, uint64_t mini_size,
                      ole_buffer* minifat, uint64_t* entries)
{
    return ole_load_minifat(ole_file(file), h, fat, mini_size, minifat, entries);
}

// `size` bytes of a stream kept in the mini stream.
ole_buffer ole_read_mini_chain(const uint8_t* mini_stream, uint64_t mini_stream_size, const uint8_t* minifat,
                            uint64_t minifat_entries, uint32_t first, uint64_t size)
{
    const uint64_t count = (size + kOleMiniSectorSize - 1) / kOleMiniSectorSize;
    ole_buffer out = ole_alloc(count * kOleMiniSectorSize);
    uint32_t sector = first;
    for (uint64_t k = 0; k < count; ++k) {
        if (sector >= minifat_entries)
            return nullptr;
        const uint64_t at = static_cast<uint64_t>(sector) * kOleMiniSectorSize;
        if (at + kOleMiniSectorSize <= mini_stream_size)
            memcpy(out.get() + k * kOleMiniSectorSize, mini_stream + at, kOleMiniSectorSize);
        sector = ole_table_entry(minifat, sector);
    }
    return out;
}
