// QuickTime, MP4 and their relatives (3gp, 3g2, jp2): a chain of top-level
// atoms (big-endian size, type, body). The header check picks the extension
// from the file-type atom's brands; the block check follows the chain until an
// atom that does not belong to the format, and the file ends where the last
// atom of the chain ends.
#include <cinttypes>
#include <cstring>

#include "carve.h"
#include "common.h"
#include "endian.h"
#include "file_hint.h"
#include "formats.h"
#include "signature.h"
#include "vfile.h"

namespace {

using atom_type = uint8_t[4];

// Types that may start a file (at offset 4 of the block).
const atom_type kHeaderTypes[] = {
    {'c', 'm', 'o', 'v'}, {'c', 'm', 'v', 'd'}, {'d', 'c', 'o', 'm'}, {'f', 'r', 'e', 'e'},
    {'f', 't', 'y', 'p'}, {'j', 'p', '2', 'h'}, {'m', 'd', 'a', 't'}, {'m', 'd', 'i', 'a'},
    {'m', 'o', 'o', 'v'}, {'P', 'I', 'C', 'T'}, {'p', 'n', 'o', 't'}, {'s', 'k', 'i', 'p'},
    {'s', 't', 'b', 'l'}, {'t', 'r', 'a', 'k'}, {'w', 'i', 'd', 'e'}, {'j', 'P', ' ', ' '},
};

// Types that continue a file.
const atom_type kChainTypes[] = {
    {'c', 'm', 'o', 'v'}, {'c', 'm', 'v', 'd'}, {'d', 'c', 'o', 'm'}, {'f', 'r', 'e', 'e'},
    {'f', 't', 'y', 'p'}, {'j', 'p', '2', 'h'}, {'m', 'd', 'a', 't'}, {'m', 'd', 'i', 'a'},
    {'m', 'o', 'o', 'v'}, {'P', 'I', 'C', 'T'}, {'p', 'n', 'o', 't'}, {'s', 'k', 'i', 'p'},
    {'s', 't', 'b', 'l'}, {'t', 'r', 'a', 'k'}, {'u', 'u', 'i', 'd'}, {'w', 'i', 'd', 'e'},
    // A fragmented movie: its fragments, their indexes and the random-access index at its end.
    {'m', 'o', 'o', 'f'}, {'m', 'f', 'r', 'a'}, {'s', 'i', 'd', 'x'}, {'s', 's', 'i', 'x'},
    {'s', 't', 'y', 'p'}, {'e', 'm', 's', 'g'}, {'p', 'r', 'f', 't'},
};

constexpr uint64_t kMaxSmallAtom = 256;        // pnot, wide
constexpr uint64_t kMaxMovieAtom = 16777216;   // moov
// No atom ends beyond this: a 64-bit size reaching further is damage, and
// taking it would wrap the offsets back onto earlier atoms.
constexpr uint64_t kMaxAtomEnd = UINT64_MAX / 2;

bool type_is(const uint8_t* type, const char* name)
{
    return memcmp(type, name, 4) == 0;
}

// Brands of the file-type atom in the order they are tried; the first found decides.
struct brand {
    const char* bytes;
    uint32_t length;
    const char* extension;
    bool rename;
};
const brand kBrands[] = {
    {"isom", 4, "mp4", false}, {"mp41", 4, "mp4", false}, {"mp42", 4, "mp4", false},
    {"mmp4", 4, "mp4", false}, {"M4B", 3, "mp4", false},  {"M4P", 3, "mp4", false},
    {"M4A", 3, "acc", false},  {"3gp", 3, "3gp", false},  {"3g2", 3, "3g2", false},
    {"jp2", 3, "jp2", false},  {"qt", 2, "mov", true},
};

enum class size_result { ok, invalid, incomplete };

// The size of the atom at `p`, which has `available` readable bytes (at least 8).
size_result atom_size(const uint8_t* p, uint64_t available, uint64_t* size)
{
    const uint32_t small = be32(p);
    if (small != 1) {
        *size = small;
        return small >= 8 ? size_result::ok : size_result::invalid;
    }
    if (available < 16)
        return size_result::incomplete;
    *size = be64(p + 8);
    return *size >= 16 ? size_result::ok : size_result::invalid;
}

void mov_rename(carve_record* record)
{
    kvfile_handle* handle = kvfopen(record->carved_name);
    uint8_t head[512];
    if (handle == nullptr || kvfread(head, 1, sizeof head, handle) != sizeof head)
        return;
    // The type of the first atom, as text.
    char text[5];
    memcpy(text, head + 4, 4);
    text[4] = '\0';
    rename_carved_file(record->carved_name, text, 4, 0, nullptr, 1);
}

// First position of `bytes` lying wholly inside the first `size` bytes of
// `buffer`; -1 when there is none.
int64_t mov_find_bytes(const uint8_t* buffer, uint64_t size, const void* bytes, uint32_t length)
{
    if (length == 0 || size < length)
        return -1;
    for (uint64_t i = 0; i + length <= size; ++i) {
        if (memcmp(buffer + i, bytes, length) == 0)
            return static_cast<int64_t>(i);
    }
    return -1;
}

uint32_t data_check_mov(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    const uint64_t h = window_size / 2;
    // While the next atom's header lies in the window.
    while (record->expected_size + h >= record->carved_size &&
           record->expected_size + 8 < record->carved_size + h) {
        const uint64_t i = record->expected_size + h - record->carved_size;
        uint64_t size = 0;
        const size_result r = atom_size(window + i, window_size - i, &size);
        if (r == size_result::incomplete)
            return BLOCK_CONTINUE;  // the 64-bit size is read at the next block
        if (r == size_result::invalid)
            return block_check_stop_at_expected(window, window_size, record);  // the chain ended
        const uint8_t* type = window + i + 4;
        bool chained = false;
        for (const atom_type& t : kChainTypes)
            chained = chained || memcmp(type, t, 4) == 0;
        if (chained) {
            if (record->expected_size > kMaxAtomEnd || size > kMaxAtomEnd - record->expected_size)
                return BLOCK_STOP;
            record->expected_size += size;
            continue;
        }
        if (type[0] != 0 || type[1] != 0 || type[2] != 0 || type[3] != 0)
            log_printf(LOG_LVL_8, "file_mov: unknown atom 0x%02x%02x%02x%02x at %" PRIu64 "\n", type[0], type[1],
                       type[2], type[3], record->expected_size);
        // The file ends with its last atom, exactly.
        return block_check_stop_at_expected(window, window_size, record);
    }
    return BLOCK_CONTINUE;
}

int mov_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record* current,
                     carve_record* candidate)
{
    if (buffer_size <= 8)
        return 0;
    // The next atom of an open movie starts here: only a file-type atom begins a new file.
    if (current != nullptr && current->stats != nullptr && current->stats->hint == &mov_hint &&
        current->expected_size == current->carved_size && !type_is(buffer + 4, "ftyp"))
        return 0;
    uint64_t i = 0;
    while (i + 8 < buffer_size) {
        uint64_t size = 0;
        const size_result r = atom_size(buffer + i, buffer_size - i, &size);
        if (r != size_result::ok)
            return 0;  // invalid, or a 64-bit size cut off by the buffer
        const uint8_t* type = buffer + i + 4;
        const char* ext = nullptr;
        bool rename = false;
        if (type_is(type, "pnot") || type_is(type, "wide")) {
            if (size > kMaxSmallAtom)
                return 0;
            ext = "mov";
        } else if (type_is(type, "moov")) {
            if (size > kMaxMovieAtom)
                return 0;
            ext = "mov";
            rename = true;
        } else if (type_is(type, "ftyp")) {
            const uint8_t* body = buffer + i + 8;
            const uint64_t in_buffer = buffer_size - i;
            const uint64_t body_size = (size < in_buffer ? size : in_buffer) - 8;
            for (const brand& b : kBrands) {
                if (mov_find_bytes(body, body_size, b.bytes, b.length) >= 0) {
                    ext = b.extension;
                    rename = b.rename;
                    break;
                }
            }
        } else if (type_is(type, "mdat")) {
            ext = "mov";
        }
        if (ext != nullptr) {
            if (size > kMaxAtomEnd - i)
                return 0;
            clear_file_recovery(candidate);
            candidate->carved_ext = ext;
            candidate->block_check = data_check_mov;
            candidate->expected_size = i + size;
            if (rename)
                candidate->rename_hook = mov_rename;
            return 1;
        }
        if (size >= buffer_size - i)
            return 0;  // the walk runs off the buffer
        i += size;
    }
    return 0;
}

}  // namespace

void mov_register(format_stats* stats)
{
    for (const atom_type& t : kHeaderTypes)
        register_signature(4, t, 4, mov_header_check, stats);
}
