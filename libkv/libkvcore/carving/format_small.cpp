// Formats that need no more than a signature, a header test and sometimes a
// size from the header: dwg, asf/wma/wmv, chm, flv, rar, rm and swf; a rar
// archive is walked block by block to its end block, an flv stream tag by
// tag to its last. Without a size the
// carving loop follows the file until another limit ends it.
#include <cstring>

#include "carve.h"
#include "endian.h"
#include "file_hint.h"
#include "formats.h"
#include "signature.h"

namespace {

bool begins_with(const uint8_t* buffer, uint32_t buffer_size, const void* bytes, uint32_t length)
{
    return buffer_size >= length && memcmp(buffer, bytes, length) == 0;
}

int accept_plain(carve_record* candidate, const char* extension)
{
    clear_file_recovery(candidate);
    candidate->carved_ext = extension;
    return 1;
}

// ---- dwg -------------------------------------------------------------------

constexpr uint32_t kDwgMagicLength = 11;
const uint8_t kDwgMagic[][kDwgMagicLength] = {
    {'A', 'C', '1', '0', '1', '2', 0, 0, 0, 0, 0}, {'A', 'C', '1', '0', '1', '3', 0, 0, 0, 0, 0},
    {'A', 'C', '1', '0', '1', '4', 0, 0, 0, 0, 0}, {'A', 'C', '1', '0', '1', '5', 0, 0, 0, 0, 0},
    {'A', 'C', '1', '0', '1', '8', 0, 0, 0, 0, 0}, {'A', 'C', '1', '0', '2', '1', 0, 0, 0, 0, 0},
    {'A', 'C', '1', '0', '2', '3', 0, 0, 0, 0, 0}, {'A', 'C', '1', '0', '2', '4', 0, 0, 0, 0, 0},
};

int dwg_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    for (const uint8_t* magic : kDwgMagic) {
        if (begins_with(buffer, buffer_size, magic, kDwgMagicLength))
            return accept_plain(candidate, dwg_hint.extension);
    }
    return 0;
}

// ---- asf -------------------------------------------------------------------

const uint8_t kAsfMagic[4] = {0x30, 0x26, 0xB2, 0x75};
const uint8_t kAsfHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kAsfFilePropertiesGuid[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                            0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr uint32_t kAsfFirstObject = 30;
constexpr uint64_t kAsfMaxObjectSize = 1048576;

int asf_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (!begins_with(buffer, buffer_size, kAsfHeaderGuid, sizeof kAsfHeaderGuid)) {
        if (!begins_with(buffer, buffer_size, kAsfMagic, sizeof kAsfMagic))
            return 0;
        return accept_plain(candidate, asf_hint.extension);
    }
    accept_plain(candidate, asf_hint.extension);
    if (buffer_size < 28)
        return 1;
    // The header's objects, looking for the File Properties Object and its file size.
    const uint32_t count = le32(buffer + 24);
    uint64_t at = kAsfFirstObject;
    for (uint32_t n = 0; n < count && at + 56 < buffer_size; ++n) {
        const uint8_t* object = buffer + at;
        if (memcmp(object, kAsfFilePropertiesGuid, sizeof kAsfFilePropertiesGuid) == 0) {
            // A file written as a stream (its broadcast flag set) states no
            // size, 0 there: it runs on as an unmeasured one.
            const uint64_t file_size = le64(object + 40);
            if (file_size != 0 && (at + 92 > buffer_size || (le32(object + 88) & 1) == 0)) {
                candidate->expected_size = file_size;
                candidate->block_check = block_check_stop_at_expected;
            }
            return 1;
        }
        const uint64_t size = le64(object + 16);
        if (size == 0 || size > kAsfMaxObjectSize)
            break;
        at += size;
    }
    return 1;
}

// ---- chm -------------------------------------------------------------------

const uint8_t kChmMagic[16] = {'I', 'T', 'S', 'F', 3, 0, 0, 0, 0x60, 0, 0, 0, 1, 0, 0, 0};

int chm_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (buffer_size < 108 || !begins_with(buffer, buffer_size, kChmMagic, sizeof kChmMagic))
        return 0;
    accept_plain(candidate, chm_hint.extension);
    candidate->expected_size = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(le32(buffer + 104))));
    candidate->block_check = block_check_stop_at_expected;
    return 1;
}

// ---- flv -------------------------------------------------------------------

const uint8_t kFlvMagic[4] = {'F', 'L', 'V', 1};

// The tags of the stream, one after the other: an 11-byte header (type,
// 24-bit data size, time, stream ID 0), the data, then the 32-bit size of
// the tag just ended. The cursor `expected_size` is the file offset of the
// next tag header, resume_offset the size the 4 bytes before it must state;
// resume_state is 0 until the cursor is set from the header's data offset.
// The file ends at the first place where no tag follows the sizes.
uint32_t flv_block_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    constexpr uint64_t kTagHeader = 11;
    const uint64_t h = window_size / 2;
    if (record->resume_state == 0) {
        if (record->carved_size != 0 || window_size < 2 * 9)
            return BLOCK_CONTINUE;
        record->expected_size = static_cast<uint64_t>(be32(window + h + 5)) + 4;
        record->resume_offset = 0;
        record->resume_state = 1;
    }
    while (record->expected_size + h >= record->carved_size + 4 &&
           record->expected_size + h - record->carved_size + kTagHeader <= window_size) {
        const uint8_t* p = window + (record->expected_size + h - record->carved_size);
        const uint8_t type = p[0] & 0x1F;
        if (be32(p - 4) != record->resume_offset || (type != 8 && type != 9 && type != 18) || p[8] != 0 ||
            p[9] != 0 || p[10] != 0)
            return block_check_stop_at_expected(window, window_size, record);
        const uint64_t size = kTagHeader + (static_cast<uint64_t>(p[1]) << 16 | p[2] << 8 | p[3]);
        record->resume_offset = size;
        record->expected_size += size + 4;
    }
    return BLOCK_CONTINUE;
}

int flv_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    // Stream flags: 1 video only, 5 audio and video.
    if (buffer_size < 5 || !begins_with(buffer, buffer_size, kFlvMagic, sizeof kFlvMagic) ||
        (buffer[4] != 1 && buffer[4] != 5))
        return 0;
    accept_plain(candidate, flv_hint.extension);
    candidate->block_check = flv_block_check;
    return 1;
}

// ---- rar -------------------------------------------------------------------

const uint8_t kRarMagic[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};

constexpr uint8_t kRarFirstType = 0x72;  // the marker block the signature is
constexpr uint8_t kRarFileType = 0x74;
constexpr uint8_t kRarEndType = 0x7B;
constexpr uint16_t kRarAddSize = 0x8000;  // a 32-bit data size follows the block header
constexpr uint16_t kRarLargeFile = 0x0100;  // a file block's size has 32 more bits at 32

// Walks the archive's blocks (the cursor `expected_size` is the offset of the
// next one) to the end block, where the archive ends exactly. A block that is
// none leaves the walk: the archive then grows as a file without an end.
uint32_t rar_block_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    const uint64_t h = window_size / 2;
    while (record->expected_size + h >= record->carved_size) {
        const uint64_t i = record->expected_size + h - record->carved_size;
        if (i + 7 > window_size)
            return BLOCK_CONTINUE;
        const uint8_t* p = window + i;
        const uint8_t type = p[2];
        const uint16_t flags = le16(p + 3);
        const uint64_t head = le16(p + 5);
        uint64_t need = 7;
        if ((flags & kRarAddSize) != 0)
            need = type == kRarFileType && (flags & kRarLargeFile) != 0 ? 36 : 11;
        if (type < kRarFirstType || type > kRarEndType || head < need) {
            record->block_check = nullptr;
            return BLOCK_CONTINUE;
        }
        if (i + need > window_size)
            return BLOCK_CONTINUE;
        uint64_t data = need > 7 ? le32(p + 7) : 0;
        if (need == 36)
            data |= static_cast<uint64_t>(le32(p + 32)) << 32;
        record->expected_size += head + data;
        if (type == kRarEndType) {
            record->block_check = block_check_stop_at_expected;
            return block_check_stop_at_expected(window, window_size, record);
        }
    }
    return BLOCK_CONTINUE;
}

int rar_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (!begins_with(buffer, buffer_size, kRarMagic, sizeof kRarMagic))
        return 0;
    accept_plain(candidate, rar_hint.extension);
    candidate->min_size = 70;
    candidate->block_check = rar_block_check;
    return 1;
}

// ---- rm --------------------------------------------------------------------

const uint8_t kRmMagic[9] = {'.', 'R', 'M', 'F', 0, 0, 0, 0x12, 0};

bool rm_chunk_id(const uint8_t* p)
{
    static const char* const kIds[] = {".RMF", "PROP", "MDPR", "CONT", "DATA", "INDX", "RMMD", "RJMD", "RMJE"};
    for (const char* id : kIds)
        if (memcmp(p, id, 4) == 0)
            return true;
    return false;
}

// The chunks, one after the other: a 4-byte id, the big-endian 32-bit size
// of the whole chunk (10 at least: id, size and a 16-bit version), its data.
// The cursor `expected_size` is the file offset of the next chunk, or in a
// DATA chunk (resume_state kRmInPackets) of the next packet: a 16-bit
// version (0 or 1), the packet's 16-bit length and its 16-bit stream number,
// resume_offset packets left of the count the chunk states. A writer may
// state a DATA chunk's size wrongly, so its packets are counted instead; one
// that wrote the chunk before it knew them (a stream written to a pipe)
// states a count of 0 and the chunk's header alone: then the packets are
// followed for as long as they read as packets of the streams the MDPR
// chunks described (their count in extra_bytes). After the packets the
// writer may add an end header of eight zero bytes. The file ends where no
// known chunk follows.
constexpr int32_t kRmInChunks = 0;
constexpr int32_t kRmInPackets = 1;
constexpr int32_t kRmAfterPackets = 2;
constexpr int32_t kRmInUncountedPackets = 3;

bool rm_packet_at(const uint8_t* p, const carve_record* record)
{
    return be16(p) <= 1 && be16(p + 2) >= 12 &&
           (record->resume_state != kRmInUncountedPackets || be16(p + 4) < record->extra_bytes);
}

uint32_t rm_block_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    constexpr uint64_t kChunkHeader = 10;
    constexpr uint64_t kDataHeader = 18;
    const uint64_t h = window_size / 2;
    while (record->expected_size + h >= record->carved_size &&
           record->expected_size + h - record->carved_size + kDataHeader <= window_size) {
        const uint8_t* p = window + (record->expected_size + h - record->carved_size);
        if (record->resume_state == kRmInPackets || record->resume_state == kRmInUncountedPackets) {
            if (!rm_packet_at(p, record)) {
                if (record->resume_state == kRmInPackets)
                    return block_check_stop_at_expected(window, window_size, record);
                record->resume_state = kRmAfterPackets;
                continue;
            }
            record->expected_size += be16(p + 2);
            if (record->resume_state == kRmInPackets && --record->resume_offset == 0)
                record->resume_state = kRmAfterPackets;
            continue;
        }
        const uint32_t size = be32(p + 4);
        if (!rm_chunk_id(p) || size < kChunkHeader || be16(p + 8) > 2) {
            if (record->resume_state == kRmAfterPackets && be32(p) == 0 && be32(p + 4) == 0)
                record->expected_size += 8;
            return block_check_stop_at_expected(window, window_size, record);
        }
        record->resume_state = kRmInChunks;
        if (memcmp(p, "MDPR", 4) == 0)
            ++record->extra_bytes;
        if (memcmp(p, "DATA", 4) == 0) {
            record->resume_offset = be32(p + 10);
            record->resume_state = record->resume_offset != 0 ? kRmInPackets : kRmInUncountedPackets;
            record->expected_size += kDataHeader;
            continue;
        }
        record->expected_size += size;
    }
    return BLOCK_CONTINUE;
}

int rm_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                    carve_record* candidate)
{
    if (!begins_with(buffer, buffer_size, kRmMagic, sizeof kRmMagic))
        return 0;
    accept_plain(candidate, rm_hint.extension);
    candidate->expected_size = 0;
    candidate->block_check = rm_block_check;
    return 1;
}

// ---- swf -------------------------------------------------------------------

const uint8_t kSwfCompressed[3] = {'C', 'W', 'S'};
const uint8_t kSwfPlain[3] = {'F', 'W', 'S'};

int swf_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    const char* ext = nullptr;
    // A compressed movie's body is a deflate stream: its first byte names method 8.
    if (buffer_size >= 9 && begins_with(buffer, buffer_size, kSwfCompressed, 3) && buffer[3] >= 6 &&
        buffer[3] <= 20 && (buffer[8] & 0x0F) == 8)
        ext = "swc";
    else if (buffer_size >= 8 && begins_with(buffer, buffer_size, kSwfPlain, 3) && buffer[3] >= 1 && buffer[3] <= 20)
        ext = swf_hint.extension;
    else
        return 0;
    accept_plain(candidate, ext);
    candidate->expected_size = le32(buffer + 4);
    candidate->block_check = block_check_stop_at_expected;
    return 1;
}

}  // namespace

void dwg_register(format_stats* stats)
{
    for (const uint8_t* magic : kDwgMagic)
        register_signature(0, magic, kDwgMagicLength, dwg_header_check, stats);
}

void asf_register(format_stats* stats)
{
    register_signature(0, kAsfMagic, sizeof kAsfMagic, asf_header_check, stats);
}

void chm_register(format_stats* stats)
{
    register_signature(0, kChmMagic, sizeof kChmMagic, chm_header_check, stats);
}

void flv_register(format_stats* stats)
{
    register_signature(0, kFlvMagic, sizeof kFlvMagic, flv_header_check, stats);
}

void rar_register(format_stats* stats)
{
    register_signature(0, kRarMagic, sizeof kRarMagic, rar_header_check, stats);
}

void rm_register(format_stats* stats)
{
    register_signature(0, kRmMagic, sizeof kRmMagic, rm_header_check, stats);
}

void swf_register(format_stats* stats)
{
    register_signature(0, kSwfCompressed, sizeof kSwfCompressed, swf_header_check, stats);
    register_signature(0, kSwfPlain, sizeof kSwfPlain, swf_header_check, stats);
}
