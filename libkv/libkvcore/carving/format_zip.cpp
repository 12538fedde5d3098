// ZIP archives and the document formats built on them (OpenDocument, Office
// Open XML and a few others): found by the first local file header, named
// after the first member (or the parts of an Office Open XML package), ended
// exactly after the end record of the central directory and its comment.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "carve.h"
#include "endian.h"
#include "file_hint.h"
#include "formats.h"
#include "signature.h"
#include "vfile.h"

int zip_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t safe_only, const carve_record* current,
                     carve_record* candidate);
uint32_t zip_block_check_eocd(const uint8_t* window, uint32_t window_size, carve_record* record);
void zip_rename(carve_record* record);

namespace {

const uint8_t kLocalHeader[4] = {'P', 'K', 3, 4};
const uint8_t kSplitMarker[8] = {'P', 'K', '0', '0', 'P', 'K', 3, 4};
constexpr uint32_t kEndOfCentralDirectory = 0x06054B50;
constexpr uint32_t kNameOffset = 30;
constexpr uint32_t kMimetypeData = 38;  // right after the 8-byte name, extra field taken as empty

// 0 when `bytes` does not start below `limit` with all of them inside the
// buffer, else the position just after the first occurrence.
uint32_t zip_find_bytes(const uint8_t* buffer, uint32_t buffer_size, uint32_t limit, const char* bytes,
                        uint32_t length)
{
    if (length == 0 || length > buffer_size)
        return 0;
    for (uint32_t i = 0; i < limit && i <= buffer_size - length; ++i) {
        if (memcmp(buffer + i, bytes, length) == 0)
            return i + length;
    }
    return 0;
}

bool first_name_is(const uint8_t* buffer, uint32_t buffer_size, const char* name)
{
    const uint32_t n = le16(buffer + 26);
    return n == strlen(name) && kNameOffset + n <= buffer_size && memcmp(buffer + kNameOffset, name, n) == 0;
}

struct mimetype_row {
    const char* type;
    const char* ext;
};

const mimetype_row kMimetypes[] = {
    {"image/openraster", "ora"},
    {"application/vnd.sun.xml.calc", "sxc"},
    {"application/vnd.sun.xml.draw", "sxd"},
    {"application/vnd.sun.xml.impress", "sxi"},
    {"application/vnd.sun.xml.writer", "sxw"},
    {"application/vnd.oasis.opendocument.text", "odt"},
    {"application/vnd.oasis.opendocument.graphics", "odg"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
    {"application/vnd.oasis.opendocument.presentation", "odp"},
};

bool data_begins(const uint8_t* buffer, uint32_t buffer_size, const char* text, uint32_t length)
{
    return kMimetypeData + length <= buffer_size && memcmp(buffer + kMimetypeData, text, length) == 0;
}

// The stored "mimetype" member: its size must be the text's and its data the text.
const char* mimetype_ext(const uint8_t* buffer, uint32_t buffer_size)
{
    const uint32_t compressed = le32(buffer + 18);
    for (const mimetype_row& r : kMimetypes) {
        const auto length = static_cast<uint32_t>(strlen(r.type));
        if (compressed == length && data_begins(buffer, buffer_size, r.type, length))
            return r.ext;
    }
    if (data_begins(buffer, buffer_size, "application/x-krita", 19))
        return "kra";
    return "sxw";
}

const char* content_types_ext(const uint8_t* buffer, uint32_t buffer_size)
{
    if (zip_find_bytes(buffer, buffer_size, buffer_size, "word/", 5) != 0)
        return "docx";
    if (zip_find_bytes(buffer, buffer_size, 2000, "xl/", 3) != 0)
        return "xlsx";
    if (zip_find_bytes(buffer, buffer_size, buffer_size, "ppt/", 4) != 0)
        return "pptx";
    return "docx";
}

bool first_name_begins(const uint8_t* buffer, uint32_t buffer_size, const char* prefix)
{
    const uint32_t n = le16(buffer + 26);
    const auto length = static_cast<uint32_t>(strlen(prefix));
    return n > length && kNameOffset + length <= buffer_size && memcmp(buffer + kNameOffset, prefix, length) == 0;
}

// An Office Open XML package that does not begin with its content types (its
// relationships or document properties first) is named after the first
// member of the buffer that lies in a main part's folder; NULL when none.
const char* package_part_ext(const uint8_t* buffer, uint32_t buffer_size)
{
    static const struct {
        const char* folder;
        const char* ext;
    } kParts[] = {{"word/", "docx"}, {"xl/", "xlsx"}, {"ppt/", "pptx"}};
    for (uint32_t i = 0; i + kNameOffset <= buffer_size; ++i) {
        if (buffer[i] != 'P' || memcmp(buffer + i, kLocalHeader, sizeof kLocalHeader) != 0)
            continue;
        const uint32_t n = le16(buffer + i + 26);
        const uint32_t name = i + kNameOffset;
        for (const auto& part : kParts) {
            const auto length = static_cast<uint32_t>(strlen(part.folder));
            if (n > length && name + length <= buffer_size && memcmp(buffer + name, part.folder, length) == 0)
                return part.ext;
        }
    }
    return nullptr;
}

// The end record at file offset `at` (window[i]) may close the archive that
// begins the file: its central directory ends where the record begins,
// counted from the archive's start (later when something, a self-extractor's
// program, lay before the first member). An archive stored as a member of
// this one began after the file's start: its directory ends, in the file's
// offsets, before its record, and that record is passed over. ZIP64 archives
// keep the offsets elsewhere (all ones here), which pass; one whose offsets
// still fit keeps them here too, but its ZIP64 end record and that record's
// locator stand between the directory and this record: the directory then
// ends where the ZIP64 record begins, as the locator counts it.
bool closes_this_archive(const uint8_t* window, uint32_t i, uint64_t at)
{
    constexpr uint32_t kLocatorSize = 20;
    constexpr uint32_t kZip64RecordSize = 56;  // without its extensible data
    const uint8_t* record = window + i;
    if (static_cast<uint64_t>(le32(record + 12)) + le32(record + 16) >= at)
        return true;
    if (i < kLocatorSize + kZip64RecordSize || le32(record - kLocatorSize) != 0x07064B50)
        return false;
    const uint64_t zip64_at = le64(record - kLocatorSize + 8);
    const uint32_t locator = i - kLocatorSize;
    // The ZIP64 record ends at the locator; its size counts the bytes after its first 12.
    for (uint32_t j = locator - kZip64RecordSize;; --j) {
        if (le32(window + j) == 0x06064B50 && le64(window + j + 4) == static_cast<uint64_t>(locator - j) - 12)
            return zip64_at >= at - (i - j);
        if (j == 0)
            return false;
    }
}

bool open_file_is(const carve_record* current, const file_hint* hint)
{
    return current != nullptr && current->stats != nullptr && current->stats->hint == hint;
}

bool ext_is(const char* ext, const char* text)
{
    return ext != nullptr && strcmp(ext, text) == 0;
}

struct rename_row {
    const char* name;
    bool ignore_case;
    const char* ext;
};

const rename_row kRenames[] = {
    {"doc.kml", false, "kmz"},
    {"QuickLook/Thumbnail.jpg", false, "pages"},
    {"META-INF/MANIFEST.MF", true, "jar"},
    {"chrome.manifest", true, "xpi"},
    {"xsd/MindManagerApplication.xsd", false, "mmap"},
};

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(const char* a, const char* b, uint32_t n, bool ignore_case)
{
    for (uint32_t i = 0; i < n; ++i) {
        if (ignore_case ? ascii_lower(a[i]) != ascii_lower(b[i]) : a[i] != b[i])
            return false;
    }
    return true;
}

bool read_at_start(kvfile_handle* file, void* out, uint32_t length)
{
    return kvfseek(file, 0, SEEK_SET) == 0 && kvfread(out, length, 1, file) == 1;
}

// The walk of an open archive's members, from local header to local header:
// resume_offset is the file offset of the next one, resume_state says
// whether the walk still knows it, format_flags whether the last member
// walked is compressed, or stored as it is (method 0, both sizes the same:
// not encrypted).
constexpr int32_t kMembersKnown = 0;
constexpr int32_t kMembersUnknown = 1;
constexpr uint32_t kCompressedMember = 1;
constexpr uint32_t kStoredMember = 2;

// Follows the local headers that lie in the window (file bytes carved_size - h
// to carved_size + h). A header that states no sizes (they follow its data),
// sizes of a ZIP64 archive, or anything but a local header where the next one
// should be (the central directory after the last member) ends the walk.
void walk_members(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    const uint64_t h = window_size / 2;
    while (record->resume_state == kMembersKnown) {
        const uint64_t at = record->resume_offset;
        if (at + h < record->carved_size) {
            record->resume_state = kMembersUnknown;  // fell behind the window
            return;
        }
        const uint64_t i = at + h - record->carved_size;
        if (i + kNameOffset > window_size)
            return;  // read with the next block
        const uint8_t* p = window + i;
        const uint32_t compressed = le32(p + 18);
        if (memcmp(p, kLocalHeader, sizeof kLocalHeader) != 0 || ((le16(p + 6) & 8) != 0 && compressed == 0) ||
            compressed == 0xFFFFFFFF) {
            record->resume_state = kMembersUnknown;
            return;
        }
        record->resume_offset = at + kNameOffset + le16(p + 26) + le16(p + 28) + compressed;
        record->format_flags &= ~(kCompressedMember | kStoredMember);
        if (le16(p + 8) != 0)
            record->format_flags |= kCompressedMember;
        else if (compressed == le32(p + 22))
            record->format_flags |= kStoredMember;
    }
}

// A local header at the start of the block after the open archive's blocks
// lies inside the data of a compressed member: the open archive was cut
// short there and a new one begins (compressed data holds no plain header).
bool begins_inside_compressed_member(const carve_record* current)
{
    return current->resume_state == kMembersKnown && current->resume_offset > current->carved_size &&
           (current->format_flags & kCompressedMember) != 0;
}

}  // namespace

void zip_register(format_stats* stats)
{
    register_signature(0, kLocalHeader, sizeof kLocalHeader, zip_header_check, stats);
    register_signature(0, kSplitMarker, sizeof kSplitMarker, zip_header_check, stats);
}

int zip_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t safe_only, const carve_record* current,
                     carve_record* candidate)
{
    // A local header needs its 30 fixed bytes before anything is read from it.
    if (buffer_size >= kNameOffset && memcmp(buffer, kLocalHeader, sizeof kLocalHeader) == 0) {
        // Office files keep macro logs as ZIP members inside the document.
        if (open_file_is(current, &doc_hint) &&
            (ext_is(current->carved_ext, "doc") || ext_is(current->carved_ext, "psmodel")) &&
            kNameOffset + 14 <= buffer_size && memcmp(buffer + kNameOffset, "macrolog_1.mac", 14) == 0)
            return 0;
        // Members of the archive being carved start no new file; an archive
        // that begins where the open one was cut short does.
        if (open_file_is(current, &zip_hint) && safe_only == 0 && !begins_inside_compressed_member(current))
            return 0;
        clear_file_recovery(candidate);
        candidate->min_size = 21;
        candidate->block_check = zip_block_check_eocd;
        const char* ext = zip_hint.extension;
        rename_hook_fn hook = zip_rename;
        if (first_name_is(buffer, buffer_size, "mimetype")) {
            ext = mimetype_ext(buffer, buffer_size);
            hook = nullptr;
        } else if (first_name_is(buffer, buffer_size, "[Content_Types].xml")) {
            ext = content_types_ext(buffer, buffer_size);
        } else if (first_name_is(buffer, buffer_size, "_rels/.rels") ||
                   first_name_begins(buffer, buffer_size, "docProps/")) {
            if (const char* part = package_part_ext(buffer, buffer_size))
                ext = part;
        } else if (first_name_is(buffer, buffer_size, "Song.xml")) {
            ext = "xrns";
            hook = nullptr;
        } else if (first_name_is(buffer, buffer_size, "Home")) {
            ext = "sh3d";
            hook = nullptr;
        }
        candidate->carved_ext = ext;
        candidate->rename_hook = hook;
        return 1;
    }
    if (buffer_size >= sizeof kSplitMarker && memcmp(buffer, kSplitMarker, sizeof kSplitMarker) == 0) {
        clear_file_recovery(candidate);
        candidate->carved_ext = zip_hint.extension;
        candidate->block_check = block_check_until_zeros;
        return 1;
    }
    return 0;
}

uint32_t zip_block_check_eocd(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    constexpr uint32_t kRecordSize = 22;
    walk_members(window, window_size, record);
    if (window_size < kRecordSize)
        return BLOCK_CONTINUE;
    const uint32_t h = window_size / 2;
    // On the archive's first block the previous block belongs to whatever lay
    // before it: an archive ending there must not end this one. A record cut
    // by the window's end is read whole with the next block.
    uint32_t from = record->carved_size == 0 ? h : 0;
    // The call before judged the previous block: every record that began
    // before `searched_until` and fitted its window was looked at then.
    const uint64_t seen = record->searched_until;
    if (seen != 0 && seen + h > record->carved_size) {
        const uint64_t unseen = std::min<uint64_t>(seen + h - record->carved_size, window_size);
        from = static_cast<uint32_t>(std::max<uint64_t>(from, unseen));
    }
    const uint8_t* const last = window + (window_size - kRecordSize);
    record->searched_until = record->carved_size + (window_size - kRecordSize) - h + 1;
    for (const uint8_t* p = window + from; p <= last; ++p) {
        p = static_cast<const uint8_t*>(memchr(p, 'P', static_cast<size_t>(last - p) + 1));
        if (p == nullptr)
            break;
        if (le32(p) != kEndOfCentralDirectory)
            continue;
        const auto i = static_cast<uint32_t>(p - window);
        const uint64_t at = record->carved_size + i - h;
        if (!closes_this_archive(window, i, at))
            continue;
        return block_check_end_at(record, at + kRecordSize + le16(window + i + 20), window_size);
    }
    return BLOCK_CONTINUE;
}

bool zip_stored_data_ahead(const carve_record* current)
{
    return open_file_is(current, &zip_hint) && current->resume_state == kMembersKnown &&
           current->resume_offset > current->carved_size && (current->format_flags & kStoredMember) != 0;
}

int zip_is_open(const carve_record* current)
{
    // Once the end record is seen, the file ends with it or with its comment.
    return open_file_is(current, &zip_hint) ? 1 : 0;
}

void zip_rename(carve_record* record)
{
    kvfile_handle* file = kvfopen(record->carved_name);
    uint8_t header[30];
    if (!read_at_start(file, header, 4) || memcmp(header, kLocalHeader, sizeof kLocalHeader) != 0)
        return;
    if (kvfread(header + 4, 26, 1, file) != 1)
        return;
    const uint32_t n = le16(header + 26);
    // No listed name is longer: a longer one cannot match, read or not.
    char name[32];
    if (n == 0 || n > sizeof name || kvfread(name, n, 1, file) != 1)
        return;
    for (const rename_row& r : kRenames) {
        if (n == strlen(r.name) && same_name(name, r.name, n, r.ignore_case)) {
            rename_carved_file(record->carved_name, nullptr, 0, 0, r.ext, 1);
            return;
        }
    }
}
