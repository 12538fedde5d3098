// TIFF and the camera raw formats that share its header: the byte-order mark
// and 42 start the file; the extension comes from a marker, the DNG version
// tag or the camera maker. The file carries no total length, so a carved TIFF
// runs until the carving loop ends it.
#include "format_tif.h"

#include <cstring>

#include "carve.h"
#include "endian.h"
#include "file_hint.h"
#include "formats.h"
#include "signature.h"

namespace {

const uint8_t kBigEndian[4] = {'M', 'M', 0x00, 0x2A};
const uint8_t kLittleEndian[4] = {'I', 'I', 0x2A, 0x00};

constexpr uint16_t kTagMake = 0x010F;
constexpr uint16_t kTagDngVersion = 0xC612;
constexpr uint16_t kTagExifIfd = 0x8769;

constexpr uint64_t kEntrySize = 12;
// An entry count and one entry.
constexpr uint64_t kMinDirectory = 14;

struct BigEndian {
    static uint16_t u16(const uint8_t* p) { return be16(p); }
    static uint32_t u32(const uint8_t* p) { return be32(p); }
};

struct LittleEndian {
    static uint16_t u16(const uint8_t* p) { return le16(p); }
    static uint32_t u32(const uint8_t* p) { return le32(p); }
};

// Walks the entries of the directory at `ifd` while they lie whole in the
// buffer. `exif` (when given) remembers an EXIF sub-directory pointer; `end`
// gets the offset just after the last entry read.
template <typename Order>
bool find_in_directory(const uint8_t* header, uint64_t size, uint64_t ifd, uint16_t tag, uint64_t* value,
                       bool* has_exif, uint64_t* exif, uint64_t* end)
{
    const uint32_t count = Order::u16(header + ifd);
    uint64_t entry = ifd + 2;
    for (uint32_t n = 0; n < count && entry + kEntrySize <= size; ++n, entry += kEntrySize) {
        const uint16_t entry_tag = Order::u16(header + entry);
        if (entry_tag == tag) {
            *value = Order::u32(header + entry + 8);
            return true;
        }
        if (has_exif != nullptr && entry_tag == kTagExifIfd) {
            *has_exif = true;
            *exif = Order::u32(header + entry + 8);
        }
    }
    if (end != nullptr)
        *end = entry;
    return false;
}

template <typename Order>
int tiff_find_tag_in(const uint8_t* header, uint64_t size, uint16_t tag, uint64_t* value)
{
    const uint64_t ifd0 = Order::u32(header + 4);
    if (size < ifd0 + kEntrySize || size < ifd0 + kMinDirectory)
        return 0;
    bool has_exif = false;
    uint64_t exif = 0;
    uint64_t end = 0;
    if (find_in_directory<Order>(header, size, ifd0, tag, value, &has_exif, &exif, &end))
        return 1;
    if (has_exif && exif > 0 && exif + kMinDirectory <= size &&
        find_in_directory<Order>(header, size, exif, tag, value, nullptr, nullptr, nullptr))
        return 1;
    if (end + 4 > size)
        return 0;
    const uint64_t ifd1 = Order::u32(header + end);
    if (ifd1 == 0 || ifd1 + kMinDirectory > size)
        return 0;
    return find_in_directory<Order>(header, size, ifd1, tag, value, nullptr, nullptr, nullptr) ? 1 : 0;
}

int tiff_find_tag_be(const uint8_t* header, uint32_t size, uint16_t tag, uint64_t* value)
{
    return tiff_find_tag_in<BigEndian>(header, size, tag, value);
}

int tiff_find_tag_le(const uint8_t* header, uint32_t size, uint16_t tag, uint64_t* value)
{
    return tiff_find_tag_in<LittleEndian>(header, size, tag, value);
}

// The NUL-terminated text at `text` equals `expected` (its terminator included).
bool text_equals(const uint8_t* text, const char* expected)
{
    return memcmp(text, expected, strlen(expected) + 1) == 0;
}

struct MakeExtension {
    const char* make;
    bool prefix;
    const char* extension;
};

const MakeExtension kMakes[] = {
    {"PENTAX Corporation ", false, "pef"},
    {"PENTAX             ", false, "pef"},
    {"NIKON CORPORATION", false, "nef"},
    {"Kodak", false, "dcr"},
    {"SONY", false, "sr2"},
    {"SONY ", true, "arw"},
};

const char* extension_of(const uint8_t* buffer, uint32_t buffer_size)
{
    if (buffer_size > 10 && buffer[8] == 'C' && buffer[9] == 'R' && buffer[10] == 0x02)
        return "cr2";
    uint64_t value = 0;
    if (tiff_find_tag(buffer, buffer_size, kTagDngVersion, &value))
        return "dng";
    // The longest maker compared takes 20 bytes with its terminator, and the
    // text must start more than 20 bytes before the end of the buffer.
    if (tiff_find_tag(buffer, buffer_size, kTagMake, &value) && buffer_size > 20 && value < buffer_size - 20u) {
        const uint8_t* make = buffer + value;
        for (const MakeExtension& m : kMakes) {
            const bool match = m.prefix ? memcmp(make, m.make, strlen(m.make)) == 0 : text_equals(make, m.make);
            if (match)
                return m.extension;
        }
    }
    return tif_hint.extension;
}

}  // namespace

int tiff_find_tag(const uint8_t* header, uint32_t size, uint16_t tag, uint64_t* value)
{
    if (size <= 7)
        return 0;
    if (header[0] == 'M' && header[1] == 'M')
        return tiff_find_tag_be(header, size, tag, value);
    if (header[0] == 'I' && header[1] == 'I')
        return tiff_find_tag_le(header, size, tag, value);
    return 0;
}

void tif_register(format_stats* stats)
{
    register_signature(0, kBigEndian, sizeof kBigEndian, tif_header_check, stats);
    register_signature(0, kLittleEndian, sizeof kLittleEndian, tif_header_check, stats);
}

int tif_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (buffer_size < 4 || (memcmp(buffer, kBigEndian, sizeof kBigEndian) != 0 &&
                            memcmp(buffer, kLittleEndian, sizeof kLittleEndian) != 0))
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = extension_of(buffer, buffer_size);
    return 1;
}
