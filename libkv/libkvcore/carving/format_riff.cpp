// RIFF files (wav, avi, cdr and others), sized by their RIFF header; large
// AVI files are followed through their AVIX chunks or their frame chunks.
// EBML files (Matroska, WebM), sized by their Segment element, or followed
// element by element through a Segment of unknown size.
#include <cstring>
#include <iterator>
#include <string>

#include "carve.h"
#include "endian.h"
#include "file_hint.h"
#include "format_riff.h"
#include "formats.h"
#include "signature.h"

namespace {

const uint8_t kRiffMagic[4] = {'R', 'I', 'F', 'F'};
const uint8_t kEbmlId[4] = {0x1A, 0x45, 0xDF, 0xA3};
const uint8_t kSegmentId[4] = {0x18, 0x53, 0x80, 0x67};
const uint8_t kDocTypeId[2] = {0x42, 0x82};

bool text_at(const uint8_t* buffer, const char* text)
{
    return memcmp(buffer, text, strlen(text)) == 0;
}

// True when the file's end lies in the judged block with fewer bytes after it
// than a chunk header needs, and those bytes cannot begin `next`: the file
// ends there, without waiting for the next block (where a new file's header
// would end it a block too long).
bool ends_before_next_chunk(const uint8_t* window, uint32_t window_size, const carve_record* record,
                            const char* next)
{
    const uint64_t h = window_size / 2;
    if (record->expected_size < record->carved_size || record->expected_size - record->carved_size >= h)
        return false;
    const uint64_t at = record->expected_size + h - record->carved_size;
    const uint64_t left = window_size - at;
    const size_t n = strlen(next);
    return memcmp(window + at, next, left < n ? left : n) != 0;
}

// The next chunk of an AVI after its RIFF chunk: an "AVIX" RIFF chunk goes
// on, anything else ends the file.
uint32_t data_check_riff_avix(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    const uint64_t h = window_size / 2;
    while (record->expected_size + h >= record->carved_size &&
           record->expected_size + 12 < record->carved_size + h) {
        const uint8_t* p = window + (record->expected_size + h - record->carved_size);
        if (!text_at(p, "RIFF") || !text_at(p + 8, "AVIX"))
            return block_check_stop_at_expected(window, window_size, record);
        record->expected_size += static_cast<uint64_t>(le32(p + 4)) + 8;
    }
    if (ends_before_next_chunk(window, window_size, record, "RIFF"))
        return block_check_stop_at_expected(window, window_size, record);
    return BLOCK_CONTINUE;
}


int riff_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                      carve_record* candidate)
{
    // Without its size and form type the header tells nothing.
    if (buffer_size < 12 || memcmp(buffer, kRiffMagic, sizeof kRiffMagic) != 0)
        return 0;
    const uint8_t* form = buffer + 8;
    const uint64_t size = static_cast<uint64_t>(le32(buffer + 4)) + 8;
    const char* ext = nullptr;
    uint64_t expected = size;
    bool avi = false;
    if (text_at(form, "NUND")) {
        ext = "cpr";
        expected = static_cast<uint64_t>(be32(buffer + 4)) + 12;
    } else if (text_at(form, "AVI ")) {
        ext = "avi";
        avi = true;
    } else if (text_at(form, "CDDA")) {
        ext = "cda";
    } else if (text_at(form, "CDR") || text_at(form, "cdr6")) {
        ext = "cdr";
    } else if (text_at(form, "RMP3") || text_at(form, "WAVE")) {
        ext = "wav";
    } else if (text_at(form, "RMID")) {
        ext = "mid";
    } else if (buffer_size >= 16 && text_at(form, "IDF LIST")) {
        ext = "idf";
    } else if (text_at(form, "ACON")) {
        ext = "ani";
    }
    // "RIFF" and four bytes of any other kind are no file of a known format:
    // such bytes turn up inside other files' data (a picture's pixels), and
    // the size they state would carry the carved file over what follows.
    if (ext == nullptr)
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = ext;
    candidate->expected_size = expected;
    candidate->block_check = block_check_stop_at_expected;
    if (avi) {
        static const uint8_t kEmptyMovies[12] = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'm', 'o', 'v', 'i'};
        // An AVI whose RIFF chunk ends at an empty movie list keeps its frames after it.
        const bool frames_follow = expected >= 12 && expected + 4 < buffer_size &&
                                   memcmp(buffer + expected - 12, kEmptyMovies, sizeof kEmptyMovies) == 0 &&
                                   buffer[expected + 2] == 'd' && buffer[expected + 3] == 'b';
        candidate->block_check = frames_follow ? data_check_riff_frames : data_check_riff_avix;
    }
    return 1;
}

// Length of the variable-length integer at `bytes` (value in `value`), -1 when
// it is invalid or does not fit in `count` bytes.
int ebml_read_vint(const uint8_t* bytes, uint64_t count, uint64_t* value)
{
    if (count == 0 || bytes[0] == 0)
        return -1;
    int length = 1;
    while ((bytes[0] & (0x80u >> (length - 1))) == 0)
        ++length;
    if (static_cast<uint64_t>(length) > count)
        return -1;
    uint64_t v = bytes[0] & ((0x80u >> (length - 1)) - 1);
    for (int k = 1; k < length; ++k)
        v = (v << 8) | bytes[k];
    *value = v;
    return length;
}

bool ebml_size_unknown(uint64_t value, int length)
{
    return value == (uint64_t{1} << (7 * length)) - 1;
}

// A size and that many bytes of text; the bytes used, -1 when they do not fit
// in `count`.
int64_t ebml_read_string(const uint8_t* bytes, uint64_t count, std::string* text)
{
    uint64_t n = 0;
    const int length = ebml_read_vint(bytes, count, &n);
    if (length < 0 || n > count - static_cast<uint64_t>(length))
        return -1;
    // The text ends at its first NUL: stored strings may be zero-padded.
    const char* begin = reinterpret_cast<const char*>(bytes + length);
    text->assign(begin, strnlen(begin, n));
    return length + static_cast<int64_t>(n);
}

// Just after the first occurrence of `id` in the range; -1 when there is none
// or it ends right at the range's end.
int64_t ebml_find_id(const uint8_t* range, uint64_t range_size, const uint8_t* id, uint32_t id_length)
{
    for (uint64_t pos = 0; pos + id_length < range_size; ++pos) {
        if (memcmp(range + pos, id, id_length) == 0)
            return static_cast<int64_t>(pos + id_length);
    }
    return -1;
}

// The elements of a Segment, and those of a Cluster: a Cluster of unknown
// size (a live recording's) is followed by its own elements until the next
// element of the Segment.
const uint32_t kSegmentElements[] = {0x114D9B74, 0x1549A966, 0x1654AE6B, 0x1F43B675, 0x1C53BB6B,
                                     0x1941A469, 0x1043A770, 0x1254C367, 0xEC,       0xBF};
const uint32_t kClusterElements[] = {0xE7, 0xA3, 0xA0, 0xA7, 0xAB, 0x5854, 0xAF};
constexpr uint32_t kClusterId = 0x1F43B675;
constexpr int32_t kInUnsizedCluster = 1;

bool listed(const uint32_t* ids, size_t count, uint32_t id)
{
    for (size_t k = 0; k < count; ++k) {
        if (ids[k] == id)
            return true;
    }
    return false;
}

// A Segment of unknown size: `expected_size` is the file offset of the next
// element (the window holds file bytes carved_size - h to carved_size + h);
// resume_state says whether a Cluster of unknown size is open. The file
// ends after the last element, before anything that is none of them.
uint32_t mkv_block_check_elements(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    constexpr uint64_t kLongestHeader = 12;  // a 4-byte ID and an 8-byte size
    const uint64_t h = window_size / 2;
    while (record->expected_size + h >= record->carved_size &&
           record->expected_size + h - record->carved_size + kLongestHeader <= window_size) {
        const uint8_t* p = window + (record->expected_size + h - record->carved_size);
        int id_length = 1;
        while (id_length <= 4 && (p[0] & (0x80u >> (id_length - 1))) == 0)
            ++id_length;
        if (id_length > 4)
            return block_check_stop_at_expected(window, window_size, record);
        uint32_t id = 0;
        for (int k = 0; k < id_length; ++k)
            id = id << 8 | p[k];
        const bool segment_element = listed(kSegmentElements, std::size(kSegmentElements), id);
        if (!segment_element && !(record->resume_state == kInUnsizedCluster &&
                                  listed(kClusterElements, std::size(kClusterElements), id)))
            return block_check_stop_at_expected(window, window_size, record);
        uint64_t size = 0;
        const int size_length = ebml_read_vint(p + id_length, 8, &size);
        if (size_length < 0)
            return block_check_stop_at_expected(window, window_size, record);
        const uint64_t header = static_cast<uint64_t>(id_length + size_length);
        if (ebml_size_unknown(size, size_length)) {
            if (id != kClusterId)
                return block_check_stop_at_expected(window, window_size, record);
            record->resume_state = kInUnsizedCluster;
            record->expected_size += header;
            continue;
        }
        if (segment_element && id != 0xEC && id != 0xBF)
            record->resume_state = 0;  // the open Cluster ended before this element
        if (size > UINT64_MAX / 2 - record->expected_size - header)
            return BLOCK_STOP;
        record->expected_size += header + size;
    }
    return BLOCK_CONTINUE;
}

int mkv_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (buffer_size < 4 || memcmp(buffer, kEbmlId, sizeof kEbmlId) != 0)
        return 0;
    uint64_t header_size = 0;
    const int l1 = ebml_read_vint(buffer + 4, buffer_size - 4, &header_size);
    if (l1 < 0)
        return 0;
    // 64-bit: a huge header size must not wrap round to a small offset.
    const uint64_t body = 4 + static_cast<uint64_t>(l1);
    const uint64_t p = body + header_size;
    if (p + 4 >= buffer_size || memcmp(buffer + p, kSegmentId, sizeof kSegmentId) != 0)
        return 0;
    uint64_t segment_size = 0;
    const int l2 = ebml_read_vint(buffer + p + 4, buffer_size - p - 4, &segment_size);
    if (l2 < 0)
        return 0;
    if (ebml_size_unknown(segment_size, l2))
        segment_size = 0;
    const uint64_t data = p + 4 + static_cast<uint64_t>(l2);
    const int64_t doc_type = ebml_find_id(buffer + body, header_size, kDocTypeId, sizeof kDocTypeId);
    if (doc_type < 0)
        return 0;
    std::string name;
    if (ebml_read_string(buffer + body + doc_type, header_size - static_cast<uint64_t>(doc_type), &name) < 0)
        return 0;
    clear_file_recovery(candidate);
    if (name == "matroska")
        candidate->carved_ext = mkv_hint.extension;
    else if (name == "webm")
        candidate->carved_ext = "webm";
    else
        candidate->carved_ext = "ebml";
    if (segment_size == 0) {
        candidate->expected_size = data;
        candidate->block_check = mkv_block_check_elements;
        return 1;
    }
    candidate->expected_size = data + segment_size;
    candidate->block_check = block_check_stop_at_expected;
    return 1;
}

}  // namespace

// Video frame chunks ("..db") after an empty movie list; any other chunk
// ends the file.
uint32_t data_check_riff_frames(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    const uint64_t h = window_size / 2;
    while (record->expected_size + h >= record->carved_size &&
           record->expected_size + 8 < record->carved_size + h) {
        const uint8_t* p = window + (record->expected_size + h - record->carved_size);
        if (p[2] != 'd' || p[3] != 'b')
            return block_check_stop_at_expected(window, window_size, record);
        record->expected_size += static_cast<uint64_t>(le32(p + 4)) + 8;
    }
    return BLOCK_CONTINUE;
}

void riff_register(format_stats* stats)
{
    register_signature(0, kRiffMagic, sizeof kRiffMagic, riff_header_check, stats);
}

void mkv_register(format_stats* stats)
{
    register_signature(0, kEbmlId, sizeof kEbmlId, mkv_header_check, stats);
}
