// TIFF and the camera raw formats that share its header: the byte-order mark
// and 42 start the file; the extension comes from a marker, the DNG version
// tag or the camera maker. A TIFF carries no total length, but its image
// file directories say where all of its data lies: the file ends where the
// last directory, value or strip ends. The block check walks them through
// the carved file, waiting until the file holds each one it needs. Raw files
// keep the carving loop's own end: their maker notes point at data that no
// directory sizes.
#include "format_tif.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "carve.h"
#include "endian.h"
#include "file_hint.h"
#include "formats.h"
#include "signature.h"
#include "vfile.h"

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

// ---- The end of a TIFF ---------------------------------------------------------

// Bounds of the walk: more of any of these is taken for damage, and the file
// keeps the loop's end.
constexpr uint32_t kMaxDirectories = 256;    // of every kind, in one file
constexpr uint32_t kMaxEntries = 4096;       // in one directory
constexpr uint32_t kMaxListValues = 1 << 20;  // offsets or byte counts of one entry

constexpr uint16_t kTagStripOffsets = 0x0111;
constexpr uint16_t kTagStripByteCounts = 0x0117;
constexpr uint16_t kTagFreeOffsets = 0x0120;
constexpr uint16_t kTagFreeByteCounts = 0x0121;
constexpr uint16_t kTagTileOffsets = 0x0144;
constexpr uint16_t kTagTileByteCounts = 0x0145;
constexpr uint16_t kTagSubIfds = 0x014A;
constexpr uint16_t kTagJpegFormat = 0x0201;
constexpr uint16_t kTagJpegFormatLength = 0x0202;
constexpr uint16_t kTagJpegQTables = 0x0207;
constexpr uint16_t kTagJpegAcTables = 0x0209;
constexpr uint16_t kTagGpsIfd = 0x8825;
constexpr uint16_t kTagInteropIfd = 0xA005;

// Data placed by an offset entry and sized by its partner entry.
struct extent_pair {
    uint16_t offsets;
    uint16_t counts;
};

const extent_pair kExtentPairs[] = {
    {kTagStripOffsets, kTagStripByteCounts},
    {kTagTileOffsets, kTagTileByteCounts},
    {kTagFreeOffsets, kTagFreeByteCounts},
    {kTagJpegFormat, kTagJpegFormatLength},
};

const uint16_t kDirectoryTags[] = {kTagSubIfds, kTagExifIfd, kTagGpsIfd, kTagInteropIfd};

// Bytes of one value of a field type; 0 for a type this walk does not know.
uint32_t type_size(uint16_t type)
{
    switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
        return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
        return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
        return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
        return 8;
    default:
        return 0;
    }
}

enum class walk_result { end, wait, fail };

// One walk over the directories of the carved file, which holds `have` bytes.
class tif_walk {
public:
    tif_walk(kvfile_handle* file, uint64_t have) : file_(file), have_(have) {}

    // end: `*at` is the file's end; wait: the file must hold `*at` bytes
    // before the walk can go on; fail: the directories cannot be followed.
    walk_result run(uint64_t* at)
    {
        uint8_t header[8];
        if (!read(0, sizeof header, header))
            return result(at);
        big_ = header[0] == 'M';
        pending_.push_back(u32(header + 4));
        while (!pending_.empty() && !failed_ && wait_ == 0) {
            const uint32_t ifd = pending_.back();
            pending_.pop_back();
            // A directory met again (a loop in the chain) adds nothing.
            if (std::find(seen_.begin(), seen_.end(), ifd) != seen_.end())
                continue;
            if (seen_.size() == kMaxDirectories) {
                failed_ = true;
                break;
            }
            seen_.push_back(ifd);
            directory(ifd);
        }
        return result(at);
    }

private:
    walk_result result(uint64_t* at) const
    {
        if (failed_)
            return walk_result::fail;
        *at = wait_ != 0 ? wait_ : end_;
        return wait_ != 0 ? walk_result::wait : walk_result::end;
    }

    uint16_t u16(const uint8_t* p) const { return big_ ? be16(p) : le16(p); }
    uint32_t u32(const uint8_t* p) const { return big_ ? be32(p) : le32(p); }

    // Bytes the carved file does not hold yet are waited for.
    bool read(uint64_t offset, uint32_t length, uint8_t* out)
    {
        if (offset + length > have_) {
            wait_ = offset + length;
            return false;
        }
        if (read_vfile(file_, offset, out, length) != length) {
            failed_ = true;
            return false;
        }
        return true;
    }

    // The integers of a SHORT, LONG or IFD entry, in the entry or where it points.
    bool values(const uint8_t* entry, std::vector<uint32_t>* out)
    {
        const uint16_t type = u16(entry + 2);
        const uint32_t count = u32(entry + 4);
        if ((type != 3 && type != 4 && type != 13) || count > kMaxListValues) {
            failed_ = true;
            return false;
        }
        const uint32_t size = type_size(type);
        std::vector<uint8_t> bytes(static_cast<size_t>(count) * size);
        if (bytes.size() <= 4)
            memcpy(bytes.data(), entry + 8, bytes.size());
        else if (!read(u32(entry + 8), static_cast<uint32_t>(bytes.size()), bytes.data()))
            return false;
        out->resize(count);
        for (uint32_t i = 0; i < count; ++i)
            (*out)[i] = size == 2 ? u16(&bytes[i * 2u]) : u32(&bytes[i * 4u]);
        return true;
    }

    const uint8_t* find(const std::vector<uint8_t>& entries, uint32_t count, uint16_t tag) const
    {
        for (uint32_t i = 0; i < count; ++i) {
            if (u16(&entries[i * kEntrySize]) == tag)
                return &entries[i * kEntrySize];
        }
        return nullptr;
    }

    void directory(uint32_t ifd)
    {
        uint8_t head[2];
        if (ifd < 8) {
            failed_ = true;
            return;
        }
        if (!read(ifd, 2, head))
            return;
        const uint32_t count = u16(head);
        if (count == 0 || count > kMaxEntries) {
            failed_ = true;
            return;
        }
        // The entries and the next directory's offset.
        std::vector<uint8_t> entries(count * kEntrySize + 4);
        if (!read(ifd + 2u, static_cast<uint32_t>(entries.size()), entries.data()))
            return;
        end_ = std::max<uint64_t>(end_, ifd + 2u + entries.size());

        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* entry = &entries[i * kEntrySize];
            const uint16_t tag = u16(entry);
            const uint32_t size = type_size(u16(entry + 2));
            // Data of a type not known, or old-style JPEG tables, which lie
            // where no entry gives their length: no end can be told.
            if (size == 0 || (tag >= kTagJpegQTables && tag <= kTagJpegAcTables)) {
                failed_ = true;
                return;
            }
            const uint64_t bytes = static_cast<uint64_t>(u32(entry + 4)) * size;
            if (bytes > 4)
                end_ = std::max(end_, u32(entry + 8) + bytes);
        }
        for (const extent_pair& pair : kExtentPairs) {
            const uint8_t* offsets = find(entries, count, pair.offsets);
            const uint8_t* counts = find(entries, count, pair.counts);
            if (offsets == nullptr && counts == nullptr)
                continue;
            // Offsets without their byte counts leave the end unknown.
            if (offsets == nullptr || counts == nullptr) {
                failed_ = true;
                return;
            }
            std::vector<uint32_t> at;
            std::vector<uint32_t> length;
            if (!values(offsets, &at) || !values(counts, &length))
                return;
            for (size_t k = 0; k < at.size() && k < length.size(); ++k)
                end_ = std::max<uint64_t>(end_, static_cast<uint64_t>(at[k]) + length[k]);
        }
        for (uint16_t tag : kDirectoryTags) {
            const uint8_t* entry = find(entries, count, tag);
            std::vector<uint32_t> more;
            if (entry != nullptr && !values(entry, &more))
                return;
            for (uint32_t sub : more) {
                if (sub != 0)
                    pending_.push_back(sub);
            }
        }
        const uint32_t next = u32(&entries[count * kEntrySize]);
        if (next != 0)
            pending_.push_back(next);
    }

    kvfile_handle* file_;
    uint64_t have_;
    bool big_ = false;
    uint64_t end_ = 8;
    uint64_t wait_ = 0;
    bool failed_ = false;
    std::vector<uint32_t> pending_;
    std::vector<uint32_t> seen_;
};

// Walks the directories once the carved file holds what the last walk
// waited for (`expected_size`), and ends the file where its data ends. A
// walk that fails leaves the file to the loop's own end.
uint32_t tif_block_check(const uint8_t*, uint32_t window_size, carve_record* record)
{
    const uint64_t have = record->carved_size + window_size / 2;
    if (have < record->expected_size)
        return BLOCK_CONTINUE;
    uint64_t at = 0;
    const walk_result r = record->vfile != nullptr ? tif_walk(record->vfile, have).run(&at) : walk_result::fail;
    if (r == walk_result::fail) {
        record->expected_size = 0;
        record->block_check = nullptr;
        return BLOCK_CONTINUE;
    }
    if (r == walk_result::wait) {
        record->expected_size = at;
        return BLOCK_CONTINUE;
    }
    if (at % 2 == 1) {
        // Writers that keep every value on a word boundary pad an odd last
        // one with a zero byte: a zero there is taken for that pad.
        if (at + 1 > have) {
            record->expected_size = at + 1;
            return BLOCK_CONTINUE;
        }
        uint8_t pad = 1;
        if (read_vfile(record->vfile, at, &pad, 1) == 1 && pad == 0)
            ++at;
    }
    return block_check_end_at(record, at, window_size);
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
    if (candidate->carved_ext == tif_hint.extension)
        candidate->block_check = tif_block_check;
    return 1;
}
