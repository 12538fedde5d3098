// MPEG audio (mp3): found by an ID3v2 tag or by two frames in a row, then
// followed frame by frame through its trailing tags. MPEG program and video
// streams (mpg): found by their start codes; an MPEG-1 or MPEG-2 program
// stream is followed pack by pack and packet by packet to where that chain
// ends, other streams end at a program-end code.
#include <cstring>

#include "carve.h"
#include "endian.h"
#include "file_hint.h"
#include "formats.h"
#include "signature.h"

namespace {

const uint8_t kId3Magic[3] = {'I', 'D', '3'};
const uint8_t kFrameSync[1] = {0xFF};
const uint8_t kStartCode[3] = {0x00, 0x00, 0x01};

constexpr uint64_t kMp3MinSize = 287;
// The frame walk of a new file looks at the first 2 KiB only.
constexpr uint32_t kFrameWalkLimit = 2048;

// kbit/s by version (0 = MPEG 2.5, 1 reserved, 2 = MPEG-2, 3 = MPEG-1), layer
// (0 reserved, 1 = III, 2 = II, 3 = I) and index; MPEG-2 and 2.5 share the
// lower-sampling-frequency row. Layer I is never accepted, so its rows stay 0.
const uint16_t kBitRate[4][4][16] = {
    {{0}, {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}, {0}},
    {{0}, {0}, {0}, {0}},
    {{0}, {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}, {0}},
    {{0}, {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0}, {0}},
};

const uint32_t kSampleRate[4][4] = {
    {11025, 12000, 8000, 0},
    {0, 0, 0, 0},
    {22050, 24000, 16000, 0},
    {44100, 48000, 32000, 0},
};

constexpr uint32_t kLayer1 = 3;
constexpr uint32_t kLayer3 = 1;
constexpr uint32_t kMpeg1 = 3;

struct audio_frame {
    uint32_t layer;
    uint32_t bit_rate;
    uint32_t sample_rate;
    uint32_t length;  // 0 when the rates are unknown
};

// Reads bytes 1 and 2 of a frame header; byte 0 is the caller's.
audio_frame decode_frame(const uint8_t* header)
{
    audio_frame f{};
    const uint32_t version = (header[1] >> 3) & 3u;
    f.layer = (header[1] >> 1) & 3u;
    f.bit_rate = kBitRate[version][f.layer][header[2] >> 4];
    f.sample_rate = kSampleRate[version][(header[2] >> 2) & 3u];
    const uint32_t padding = (header[2] >> 1) & 1u;
    if (f.bit_rate == 0 || f.sample_rate == 0 || f.layer == kLayer1)
        return f;
    const uint32_t factor = f.layer == kLayer3 && version != kMpeg1 ? 72000 : 144000;
    f.length = factor * f.bit_rate / f.sample_rate + padding;
    return f;
}

bool open_file_is(const carve_record* current, const file_hint* hint)
{
    return current != nullptr && current->stats != nullptr && current->stats->hint == hint;
}

bool bytes_at(const uint8_t* window, uint64_t window_size, uint64_t pos, const char* text)
{
    const size_t n = strlen(text);
    return pos <= window_size && n <= window_size - pos && memcmp(window + pos, text, n) == 0;
}

// Just after the first occurrence of `bytes` that starts below `limit` and
// lies wholly in the `available` bytes at `buffer`; 0 when there is none.
uint64_t mp3_find_bytes(const uint8_t* buffer, uint64_t available, uint64_t limit, const uint8_t* bytes,
                        uint32_t length)
{
    for (uint64_t pos = 0; pos < limit && pos + length <= available; ++pos) {
        if (memcmp(buffer + pos, bytes, length) == 0)
            return pos + length;
    }
    return 0;
}

// The length of a MusicMatch tag that starts at `i`, 0 when there is none.
uint64_t mp3_musicmatch_size(const uint8_t* window, uint64_t i, uint64_t size)
{
    static const uint8_t kSignature[10] = {'1', '8', '2', '7', '3', '6', '4', '5', 0, 0};
    static const uint8_t kImageEnd[14] = {0, 0, 0, 0, '1', '8', '2', '7', '3', '6', '4', '5', 0, 0};
    if (i + 10 > size)
        return 0;
    uint64_t header = 0;
    if (memcmp(window + i, kSignature, sizeof kSignature) == 0)
        header = 256;
    else if (!bytes_at(window, size, i, "    ") && !bytes_at(window, size, i, "bmp ") &&
             !bytes_at(window, size, i, "jpg "))
        return 0;
    // The image size follows the image extension, after the optional header.
    if (i + header + 8 > size)
        return 0;
    const uint64_t image = header + le32(window + i + header + 4);
    if (i + image + 22 > size || memcmp(window + i + image + 8, kImageEnd, sizeof kImageEnd) != 0)
        return 0;
    const uint64_t q = i + image + 288;
    if (q + 8133 > size)
        return 0;
    static const struct {
        uint64_t footer;
        uint64_t length;
    } kLayouts[] = {{7868, 8156}, {7936, 8224}, {8004, 8292}, {8132, 8420}};
    uint64_t length = 0;
    for (const auto& l : kLayouts) {
        if (bytes_at(window, size, q + l.footer, "Brava Software Inc.") || bytes_at(window, size, q + l.footer, "TAG")) {
            length = image + l.length;
            break;
        }
    }
    if (length == 0)
        return 0;
    return length + (bytes_at(window, size, i + length, "Brava Software Inc.") ? 48 : 128);
}

// True when `byte` may begin a frame or one of the tags the walk knows.
bool may_begin_frame_or_tag(uint8_t byte)
{
    return byte == 0xFF || (byte != 0 && strchr("LATbj 1", byte) != nullptr);
}

// True when the bytes at `p` may begin a MusicMatch tag (its signature or
// its image extension).
bool may_begin_musicmatch(const uint8_t* p)
{
    return memcmp(p, "1827", 4) == 0 || memcmp(p, "    ", 4) == 0 || memcmp(p, "bmp ", 4) == 0 ||
           memcmp(p, "jpg ", 4) == 0;
}

// The cursor `expected_size` is the file offset of the next frame or tag; the
// window holds file bytes carved_size - h to carved_size + h. The file ends
// exactly where its last frame or tag ends.
uint32_t data_check_mp3(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    static const uint8_t kLyrics200[9] = {'L', 'Y', 'R', 'I', 'C', 'S', '2', '0', '0'};
    static const uint8_t kLyricsEnd[9] = {'L', 'Y', 'R', 'I', 'C', 'S', 'E', 'N', 'D'};
    const uint64_t h = window_size / 2;
    while (record->expected_size + h >= record->carved_size &&
           record->expected_size + 16 < record->carved_size + h) {
        const uint64_t i = record->expected_size + h - record->carved_size;
        const uint8_t* p = window + i;
        if (p[0] == 0xFF && p[1] >= 0xE0) {
            const audio_frame f = decode_frame(p);
            if (f.length <= 2)
                return block_check_stop_at_expected(window, window_size, record);
            record->expected_size += f.length;
        } else if (memcmp(p, "LYRICSBEGIN", 11) == 0) {
            // Read once the window holds 5100 bytes of the tag. A tag already
            // in the previous block would fall behind the next window: it is
            // read with what this window holds.
            if (record->expected_size + 5100 >= record->carved_size + h &&
                record->expected_size >= record->carved_size)
                return BLOCK_CONTINUE;
            uint64_t end = mp3_find_bytes(p, window_size - i, 4096, kLyrics200, sizeof kLyrics200);
            if (end == 0)
                end = mp3_find_bytes(p, window_size - i, 5100, kLyricsEnd, sizeof kLyricsEnd);
            if (end == 0)
                return block_check_stop_at_expected(window, window_size, record);
            record->expected_size += end;
        } else if (memcmp(p, "APETAGEX", 8) == 0) {
            record->expected_size += static_cast<uint64_t>(le32(p + 12)) + 32;
        } else if (memcmp(p, "TAG", 3) == 0) {
            record->expected_size += 128;
        } else {
            // What may begin a MusicMatch tag waits for the next window,
            // where more of it is in view; anything else ends the file here.
            if (record->expected_size > record->carved_size && may_begin_musicmatch(p))
                return BLOCK_CONTINUE;
            const uint64_t tag = mp3_musicmatch_size(window, i, window_size);
            if (tag == 0)
                return block_check_stop_at_expected(window, window_size, record);
            record->expected_size += tag;
        }
    }
    // The last bytes of the block, too few to read a frame header from, end
    // the file when they cannot begin one: waiting for the next block would
    // let a header found there end the file a block too long.
    if (record->expected_size >= record->carved_size && record->expected_size < record->carved_size + h &&
        !may_begin_frame_or_tag(window[record->expected_size + h - record->carved_size]))
        return block_check_stop_at_expected(window, window_size, record);
    return BLOCK_CONTINUE;
}

// Zero padding after the ID3v2 tag is skipped; the first other byte begins
// the frames.
uint32_t data_check_id3_padding(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    const uint64_t h = window_size / 2;
    while (record->expected_size + h >= record->carved_size && record->expected_size + 1 < record->carved_size + h) {
        if (window[record->expected_size + h - record->carved_size] != 0) {
            record->block_check = data_check_mp3;
            return data_check_mp3(window, window_size, record);
        }
        ++record->expected_size;
    }
    return BLOCK_CONTINUE;
}

int mp3_header_check_id3(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                         carve_record* candidate)
{
    if (buffer_size < 10 || memcmp(buffer, kId3Magic, sizeof kId3Magic) != 0)
        return 0;
    const uint8_t version = buffer[3];
    if (version < 2 || version > 4 || buffer[4] != 0)
        return 0;
    uint64_t size = 10;
    for (uint32_t k = 6; k < 10; ++k)
        size += static_cast<uint64_t>(buffer[k] & 0x7Fu) << (7 * (9 - k));
    if (version == 4 && (buffer[5] & 0x10u) != 0)
        size += 10;  // footer
    clear_file_recovery(candidate);
    candidate->expected_size = size;
    candidate->min_size = kMp3MinSize;
    candidate->block_check = data_check_id3_padding;
    candidate->carved_ext = mp3_hint.extension;
    return 1;
}

int mp3_header_check_frame(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record* current,
                           carve_record* candidate)
{
    // Every frame of an open stream looks like a new one.
    if (open_file_is(current, &mp3_hint) || open_file_is(current, &mkv_hint))
        return 0;
    if (buffer_size < 2 || buffer[0] != 0xFF)
        return 0;
    const uint8_t id = buffer[1] & 0xFEu;
    if (id != 0xFA && id != 0xF2 && id != 0xE2)
        return 0;
    uint64_t pos = 0;
    uint32_t frames = 0;
    while (pos + 2 < buffer_size && pos + 1 < kFrameWalkLimit) {
        if (buffer[pos] != 0xFF)
            return 0;
        const audio_frame f = decode_frame(buffer + pos);
        if (f.length == 0)
            return 0;
        ++frames;
        pos += f.length;
    }
    if (frames < 2)
        return 0;
    clear_file_recovery(candidate);
    candidate->expected_size = pos;
    candidate->min_size = kMp3MinSize;
    candidate->block_check = data_check_mp3;
    candidate->carved_ext = mp3_hint.extension;
    return 1;
}

uint32_t data_check_mpg(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    static const uint8_t kPaddedEnd[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0xB9};
    static const uint8_t kSequenceEnd[8] = {0x00, 0x00, 0x01, 0xB7, 0x00, 0x00, 0x01, 0xB9};
    const uint32_t h = window_size / 2;
    if (h >= 4 && h + 4 <= window_size && memcmp(window + h - 4, kPaddedEnd, 8) == 0) {
        record->expected_size = record->carved_size + 4;
        return BLOCK_STOP;
    }
    if (window_size > 13) {
        for (uint32_t i = h - 7; i + 8 <= window_size; ++i) {
            if (memcmp(window + i, kSequenceEnd, 8) == 0) {
                record->expected_size = record->carved_size + (i + 8 - h);
                return BLOCK_STOP;
            }
        }
    }
    record->expected_size = record->carved_size + h;
    return BLOCK_CONTINUE;
}

// A program stream is a chain of packs (a 12-byte MPEG-1 pack header, an
// MPEG-2 one is 14 bytes and its stuffing), system headers and packets (6
// bytes and the length they state), closed by an optional program-end code;
// a video sequence-end code may stand between the packets before it.
// The cursor `expected_size` is the file offset of the next link; the window
// holds file bytes carved_size - h to carved_size + h. The file ends after
// the end code, or where the next bytes are no link of the chain.
uint32_t data_check_mpg_chain(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    constexpr uint64_t kLongestLinkHeader = 14;
    const uint64_t h = window_size / 2;
    while (record->expected_size + h >= record->carved_size &&
           record->expected_size + h - record->carved_size + kLongestLinkHeader <= window_size) {
        const uint8_t* p = window + (record->expected_size + h - record->carved_size);
        if (p[0] != 0 || p[1] != 0 || p[2] != 1)
            return block_check_stop_at_expected(window, window_size, record);
        uint64_t length;
        if (p[3] == 0xB9) {
            record->expected_size += 4;
            return block_check_stop_at_expected(window, window_size, record);
        } else if (p[3] == 0xB7) {
            length = 4;
        } else if (p[3] == 0xBA && (p[4] & 0xF0) == 0x20) {
            length = 12;
        } else if (p[3] == 0xBA && (p[4] & 0xC0) == 0x40) {
            length = 14 + (p[13] & 7u);
        } else if (p[3] >= 0xBB) {
            length = 6 + static_cast<uint64_t>(be16(p + 4));
        } else {
            return block_check_stop_at_expected(window, window_size, record);
        }
        record->expected_size += length;
    }
    return BLOCK_CONTINUE;
}

int mpg_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record* current,
                     carve_record* candidate)
{
    // Bytes past a short buffer read as 0; every test below needs one of them
    // non-zero, so a short buffer is never accepted on them.
    uint8_t b[9] = {};
    memcpy(b, buffer, buffer_size < sizeof b ? buffer_size : sizeof b);
    if (b[0] != 0 || b[1] != 0 || b[2] != 1)
        return 0;
    // A pack with clock reference 0 starts a stream, even inside another.
    const bool stream_start =
        b[3] == 0xBA && (((b[4] & 0xF1) == 0x21 && b[5] == 0 && b[6] == 1 && b[7] == 0 && b[8] == 1) ||
                         (b[4] == 0x44 && b[5] == 0 && b[6] == 4 && b[7] == 0 && (b[8] & 0xFC) == 0x04));
    if (!stream_start) {
        if (open_file_is(current, &mpg_hint))
            return 0;
        bool known = false;
        switch (b[3]) {
        case 0xBA:  // pack header, MPEG-1 or MPEG-2, with its marker bits
            known = ((b[4] & 0xF1) == 0x21 && (b[6] & 1) != 0 && (b[8] & 1) != 0) ||
                    ((b[4] & 0xC4) == 0x44 && (b[6] & 4) != 0 && (b[8] & 4) != 0);
            break;
        case 0xBB:  // system header
            known = (b[6] & 0x80) != 0 && (b[8] & 1) != 0;
            break;
        case 0xB3: {  // sequence header: picture size and aspect ratio 1 to 14
            const uint32_t width = (static_cast<uint32_t>(b[4]) << 4) | (b[5] >> 4);
            const uint32_t height = (static_cast<uint32_t>(b[5] & 0x0F) << 8) | b[6];
            known = width != 0 && height != 0 && b[7] >= 16 && b[7] <= 239;
            break;
        }
        case 0xB5:  // sequence extension
            known = b[4] >= 0x80 && b[4] <= 0x8F;
            break;
        default:
            break;
        }
        if (!known)
            return 0;
    }
    clear_file_recovery(candidate);
    candidate->carved_ext = mpg_hint.extension;
    const bool pack = b[3] == 0xBA && ((b[4] & 0xF1) == 0x21 || (b[4] & 0xC4) == 0x44);
    candidate->block_check = pack ? data_check_mpg_chain : data_check_mpg;
    return 1;
}

}  // namespace

void mp3_register(format_stats* stats)
{
    register_signature(0, kId3Magic, sizeof kId3Magic, mp3_header_check_id3, stats);
    register_signature(0, kFrameSync, sizeof kFrameSync, mp3_header_check_frame, stats);
}

void mpg_register(format_stats* stats)
{
    register_signature(0, kStartCode, sizeof kStartCode, mpg_header_check, stats);
}
