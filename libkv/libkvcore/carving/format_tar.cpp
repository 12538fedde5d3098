// Tar archives (POSIX and GNU): found by the magic of a member header. The
// archive states no total length, but every member header states the size of
// the data after it: the block check walks from header to header to the two
// zero blocks that close the archive, and then over the zeros that pad the
// archive to a whole record, as tar writes it.
#include <cstring>

#include "carve.h"
#include "file_hint.h"
#include "formats.h"
#include "signature.h"

namespace {

constexpr uint32_t kMagicOffset = 257;
constexpr uint64_t kTarBlock = 512;
// tar writes whole records of 20 blocks: an archive is padded with zeros to
// a multiple of this size.
constexpr uint64_t kTarRecord = 20 * kTarBlock;
const uint8_t kPosixMagic[6] = {'u', 's', 't', 'a', 'r', 0};
const uint8_t kGnuMagic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', 0};

// The walk keeps its state in the record: resume_offset is the file offset
// of the next 512-byte block to read, resume_state one of these, valid_until
// where the member being walked begins (with the extended headers before
// it: every member before is whole) and, once the two zero blocks were read,
// the end of the archive proper, extra_bytes the data length of the member
// being walked (of a sparse member, the data after its extension headers),
// format_flags whether the last header read was an extended one, and, until
// the archive's end is known, expected_size the file offset of another
// file's header found in the data of the member being walked (0: none).
enum : int32_t {
    kWalkHeaders = 0,
    kWalkOneZeroBlock = 1,
    kWalkPadding = 2,
    kWalkSparseHeaders = 3,
};

// The last header read was an extended header (a long name, pax records):
// the member it belongs to begins with it.
constexpr uint32_t kExtendedHeader = 1;

bool magic_at(const uint8_t* buffer, uint32_t buffer_size, const uint8_t* magic, uint32_t length)
{
    return buffer_size >= kMagicOffset + length && memcmp(buffer + kMagicOffset, magic, length) == 0;
}

bool has_tar_magic(const uint8_t* buffer, uint32_t buffer_size)
{
    return magic_at(buffer, buffer_size, kPosixMagic, sizeof kPosixMagic) ||
           magic_at(buffer, buffer_size, kGnuMagic, sizeof kGnuMagic);
}

bool all_zero(const uint8_t* p, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// An octal field: leading blanks, digits, then a NUL or blank (or the
// field's end). false for anything else.
bool octal_field(const uint8_t* p, uint32_t length, uint64_t* value)
{
    uint32_t i = 0;
    while (i < length && p[i] == ' ')
        ++i;
    uint64_t v = 0;
    uint32_t digits = 0;
    for (; i < length && p[i] >= '0' && p[i] <= '7'; ++i, ++digits)
        v = v << 3 | static_cast<uint64_t>(p[i] - '0');
    for (; i < length; ++i)
        if (p[i] != 0 && p[i] != ' ')
            return false;
    *value = v;
    return digits > 0;
}

// The size field: octal, or (first byte 0x80) a big-endian binary number in
// the other 11 bytes, as tar writes sizes of 8 GiB and above.
bool member_size(const uint8_t* header, uint64_t* size)
{
    const uint8_t* p = header + 124;
    if (p[0] == 0x80) {
        if (p[1] != 0 || p[2] != 0 || p[3] != 0)
            return false;  // beyond 2^64
        uint64_t v = 0;
        for (int i = 4; i < 12; ++i)
            v = v << 8 | p[i];
        *size = v;
        return v < (uint64_t{1} << 62);
    }
    return octal_field(p, 12, size);
}

// The checksum: the sum of the header's bytes with its own field counted as
// blanks, unsigned or (as some old tars wrote it) signed.
bool checksum_ok(const uint8_t* header)
{
    uint64_t stored = 0;
    if (!octal_field(header + 148, 8, &stored))
        return false;
    int64_t unsigned_sum = 0;
    int64_t signed_sum = 0;
    for (uint32_t i = 0; i < kTarBlock; ++i) {
        const uint8_t c = i >= 148 && i < 156 ? ' ' : header[i];
        unsigned_sum += c;
        signed_sum += static_cast<int8_t>(c);
    }
    return static_cast<int64_t>(stored) == unsigned_sum || static_cast<int64_t>(stored) == signed_sum;
}

// Member types whose size field announces no data: links, devices,
// directories and pipes.
bool has_no_data(uint8_t type)
{
    return type >= '1' && type <= '6';
}

uint64_t round_up(uint64_t value, uint64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

uint32_t archive_ends(carve_record* record, uint64_t size)
{
    record->carved_size = size;
    record->expected_size = size;
    record->size_fixed = 1;
    return BLOCK_STOP;
}

// The archive was cut short in the member being walked, and another file
// begins in that member's data (it was written over the rest): the archive
// ends with its last whole member, or, when that member is its first, right
// before the other file.
uint32_t ends_cut_short(carve_record* record)
{
    return archive_ends(record, record->valid_until != 0 ? record->valid_until : record->expected_size);
}

// Reads the 512-byte block at the walk's position; BLOCK_STOP once the
// archive's end is known (carved_size set to it), else BLOCK_CONTINUE.
uint32_t walk_one(const uint8_t* block, carve_record* record)
{
    const uint64_t at = record->resume_offset;
    switch (record->resume_state) {
    case kWalkPadding:
        // Zeros up to the record's end belong to the archive; anything else
        // is the next file's.
        if (!all_zero(block, kTarBlock))
            return archive_ends(record, at);
        record->resume_offset = at + kTarBlock;
        return BLOCK_CONTINUE;
    case kWalkSparseHeaders:
        // Extension headers of a sparse member: byte 504 tells whether
        // another one follows; the member's data comes after the last.
        record->resume_offset = at + kTarBlock;
        if (block[504] == 0) {
            record->resume_offset += record->extra_bytes;
            record->resume_state = kWalkHeaders;
        }
        return BLOCK_CONTINUE;
    default:
        break;
    }
    // Zeros where the next header should be close a whole archive, or lie
    // after one cut short: a member whose data holds another file's header
    // is not taken as whole on them.
    const bool foreign = record->expected_size != 0;
    if (all_zero(block, kTarBlock)) {
        if (foreign)
            return ends_cut_short(record);
        record->resume_offset = at + kTarBlock;
        if (record->resume_state == kWalkOneZeroBlock) {
            record->valid_until = at + kTarBlock;
            record->resume_state = kWalkPadding;
        } else {
            record->resume_state = kWalkOneZeroBlock;
        }
        return BLOCK_CONTINUE;
    }
    // A lone zero block, or a block that is no member header: the archive
    // was cut or overwritten here and ends with what came before.
    uint64_t size = 0;
    if (record->resume_state == kWalkOneZeroBlock || !checksum_ok(block) || !member_size(block, &size))
        return foreign ? ends_cut_short(record) : archive_ends(record, at);
    const uint8_t type = block[156];
    const uint64_t data = has_no_data(type) ? 0 : round_up(size, kTarBlock);
    if ((record->format_flags & kExtendedHeader) == 0)
        record->valid_until = at;
    record->format_flags = type == 'L' || type == 'K' || type == 'x' ? kExtendedHeader : 0;
    record->expected_size = 0;
    record->extra_bytes = data;
    record->resume_offset = at + kTarBlock;
    if (type == 'S' && block[482] != 0) {
        record->resume_state = kWalkSparseHeaders;
    } else {
        record->resume_offset += data;
    }
    return BLOCK_CONTINUE;
}

// Walks every 512-byte block that the new block completes.
uint32_t tar_block_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    const uint64_t half = window_size / 2;
    const uint64_t seen = record->carved_size + half;  // file bytes up to the new block's end
    while (record->resume_offset + kTarBlock <= seen) {
        if (record->resume_state == kWalkPadding && record->resume_offset >= round_up(record->valid_until, kTarRecord))
            return archive_ends(record, record->resume_offset);
        // Blocks of at least 512 bytes never leave one behind the window.
        if (record->resume_offset + half < record->carved_size) {
            record->block_check = nullptr;
            return BLOCK_CONTINUE;
        }
        const uint8_t* block = window + (record->resume_offset + half - record->carved_size);
        if (walk_one(block, record) == BLOCK_STOP)
            return BLOCK_STOP;
    }
    if (record->resume_state == kWalkPadding && record->resume_offset >= round_up(record->valid_until, kTarRecord))
        return archive_ends(record, record->resume_offset);
    return BLOCK_CONTINUE;
}

}  // namespace

void tar_register(format_stats* stats)
{
    register_signature(kMagicOffset, kPosixMagic, sizeof kPosixMagic, tar_header_check, stats);
    register_signature(kMagicOffset, kGnuMagic, sizeof kGnuMagic, tar_header_check, stats);
}

int tar_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record* current,
                     carve_record* candidate)
{
    // Every member has a header of its own: inside an open archive it is not a new file.
    if (current != nullptr && current->stats != nullptr && current->stats->hint == &tar_hint)
        return 0;
    if (!has_tar_magic(buffer, buffer_size))
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = tar_hint.extension;
    candidate->block_check = tar_block_check;
    return 1;
}

uint64_t tar_data_ahead(const carve_record* record)
{
    if (record == nullptr || record->stats == nullptr || record->stats->hint != &tar_hint ||
        record->block_check != tar_block_check || record->resume_offset <= record->carved_size)
        return 0;
    return record->resume_offset - record->carved_size;
}

bool tar_foreign_header_due(const carve_record* record)
{
    // The member's data begins extra_bytes before its end; a file that
    // begins there is the member itself.
    return tar_data_ahead(record) != 0 && record->resume_state == kWalkHeaders && record->expected_size == 0 &&
           record->carved_size > record->resume_offset - record->extra_bytes;
}

void tar_note_foreign_header(carve_record* record)
{
    record->expected_size = record->carved_size;
}

void tar_end_cut_short(carve_record* record)
{
    if (record->stats != nullptr && record->stats->hint == &tar_hint && record->size_fixed == 0 &&
        record->expected_size != 0)
        ends_cut_short(record);
}
