// Still images and page descriptions with simple headers: bmp, gif, ico, pcx,
// png/mng/jng, psd, ps/eps, raw (Contax), crw and x3f. Where the format tells
// its length or its structure, a block check follows it to its end.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The window of a block check holds the file offsets from carved_size - h to
// carved_size + h. True (and the window index in *pos) when the `need` bytes
// from file offset `at` all lie inside it; never overflows.
bool window_index(uint64_t at, uint32_t need, uint32_t window_size, const carve_record* record, uint64_t* pos)
{
    const uint64_t h = window_size / 2;
    if (at > UINT64_MAX - h || at + h < record->carved_size)
        return false;
    const uint64_t p = at + h - record->carved_size;
    if (need > window_size || p > window_size - need)
        return false;
    *pos = p;
    return true;
}

// ---- bmp -------------------------------------------------------------------

const uint8_t kBmpMagic[2] = {'B', 'M'};

int bmp_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (buffer_size < 18 || !begins_with(buffer, buffer_size, kBmpMagic, 2))
        return 0;
    const uint8_t info_size = buffer[14];
    const bool known_info = info_size == 12 || info_size == 64 || info_size == 40 || info_size == 52 ||
                            info_size == 56 || info_size == 108 || info_size == 124;
    if (le32(buffer + 6) != 0 || !known_info || buffer[15] != 0 || buffer[16] != 0 || buffer[17] != 0)
        return 0;
    if (le32(buffer + 10) >= le32(buffer + 2))
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = bmp_hint.extension;
    candidate->min_size = 65;
    candidate->expected_size = le32(buffer + 2);
    candidate->block_check = block_check_stop_at_expected;
    return 1;
}

// ---- gif -------------------------------------------------------------------

const uint8_t kGif87[6] = {'G', 'I', 'F', '8', '7', 'a'};
const uint8_t kGif89[6] = {'G', 'I', 'F', '8', '9', 'a'};

// Bytes of a colour table whose packed field is `packed` (bit 7: present).
uint64_t gif_colour_table_size(uint8_t packed)
{
    return (packed & 0x80) != 0 ? 3u * (2u << (packed & 7)) : 0;
}

uint32_t gif_block_check(const uint8_t* window, uint32_t window_size, carve_record* record);
uint32_t gif_subblock_check(const uint8_t* window, uint32_t window_size, carve_record* record);

// Blocks and their data sub-blocks (a length byte, that many bytes, up to a
// zero length) in one loop: calling each other per block would let a long run
// of tiny blocks in one large window run off the stack.
uint32_t gif_walk(const uint8_t* window, uint32_t window_size, carve_record* record, bool in_subblocks)
{
    uint64_t pos = 0;
    for (;;) {
        if (in_subblocks) {
            if (!window_index(record->expected_size, 3, window_size, record, &pos)) {
                record->block_check = gif_subblock_check;
                return BLOCK_CONTINUE;
            }
            const uint8_t n = window[pos];
            record->expected_size += n + 1u;
            in_subblocks = n != 0;
            continue;
        }
        if (!window_index(record->expected_size, 21, window_size, record, &pos)) {
            record->block_check = gif_block_check;
            return BLOCK_CONTINUE;
        }
        switch (window[pos]) {
        case ',':  // image descriptor, its local colour table, the LZW code size
            record->expected_size += 10 + gif_colour_table_size(window[pos + 9]) + 1;
            in_subblocks = true;
            break;
        case ';':  // trailer: the file ends right after it
            return block_check_end_at(record, record->expected_size + 1, window_size);
        case '!':  // extension: introducer and label
            record->expected_size += 2;
            in_subblocks = true;
            break;
        default:
            // Not a block start: the file goes on until another limit ends it.
            return 0;
        }
    }
}

uint32_t gif_block_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    return gif_walk(window, window_size, record, false);
}

uint32_t gif_subblock_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    return gif_walk(window, window_size, record, true);
}

int gif_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (buffer_size < 11 ||
        (!begins_with(buffer, buffer_size, kGif87, 6) && !begins_with(buffer, buffer_size, kGif89, 6)))
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = gif_hint.extension;
    candidate->min_size = 42;
    candidate->expected_size = 13 + gif_colour_table_size(buffer[10]);
    candidate->block_check = gif_block_check;
    return 1;
}

// ---- ico -------------------------------------------------------------------

const uint8_t kIcoMagic[6] = {0, 0, 1, 0, 1, 0};

int ico_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (buffer_size < 22)
        return 0;
    const uint16_t count = le16(buffer + 4);
    if (le16(buffer) != 0 || le16(buffer + 2) != 1 || count != 1)
        return 0;
    // The one directory entry.
    const uint16_t planes = le16(buffer + 10);
    const uint16_t bits = le16(buffer + 12);
    if ((buffer[9] != 0 && buffer[9] != 255) || planes > 1 || buffer[6] != buffer[7] || buffer[6] < 16)
        return 0;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 32)
        return 0;
    const uint32_t image_offset = le32(buffer + 18);
    if (image_offset < count * 16u + 6)
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = ico_hint.extension;
    candidate->expected_size = static_cast<uint64_t>(image_offset) + le32(buffer + 14);
    candidate->block_check = block_check_stop_at_expected;
    return 1;
}

// ---- pcx -------------------------------------------------------------------

const uint8_t kPcxMagic[1] = {0x0A};
const uint32_t kPcxHeaderSize = 128;
const int32_t kPcxPaletteMayFollow = 1;
const uint32_t kPcxPaletteSize = 769;  // the 0x0C byte and 256 RGB triples

// The RLE codes of the 64 bytes at `p`, the first of which is a code byte:
// the bytes they decode to, and how far the next code byte lies (64, or 65
// when the last code is a run whose repeated byte follows the 64). All 64
// bytes are looked at together: a byte of 0xC0 and above is a run count
// unless the code before it is a run count (then it is the repeated byte),
// so in each stretch of such bytes the counts are every second one from its
// start, and the byte after the stretch is repeated data when the stretch
// has an odd length.
// The set bits of `v`, without the library call that the target's
// instruction set may need for it.
uint32_t bit_count(uint64_t v)
{
    v = v - ((v >> 1) & 0x5555555555555555ULL);
    v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<uint32_t>((v * 0x0101010101010101ULL) >> 56);
}

struct pcx_codes {
    uint64_t decoded;
    uint32_t advance;
};
pcx_codes pcx_decode64(const uint8_t* p)
{
    uint64_t high = 0;  // bit i: p[i] >= 0xC0
#if defined(__SSE2__)
    const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xC0));
    __m128i x[4];
    for (int k = 0; k < 4; ++k) {
        x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i hi = _mm_cmpeq_epi8(_mm_max_epu8(x[k], c0), x[k]);
        high |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hi))) << (16 * k);
    }
#else
    for (int i = 0; i < 64; ++i) {
        if (p[i] >= 0xC0)
            high |= uint64_t{1} << i;
    }
#endif
    // Subtracting each stretch's start from the odd bit positions carries
    // through the stretch: the result marks the counts, and the byte after
    // a stretch of odd length.
    const uint64_t odd = 0xAAAAAAAAAAAAAAAAULL;
    const uint64_t counts_and_after = (((high << 1) | odd) - high) ^ odd;
    const uint64_t repeated = counts_and_after ^ high;  // data bytes of runs
    const uint64_t counts = counts_and_after & high;
    // The sum of count - 0xC0 over the counts.
    uint64_t sum = 0;
#if defined(__SSE2__)
    const __m128i low6 = _mm_set1_epi8(0x3F);
    const __m128i bit = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) {
        // Byte i of the 16 is all ones when bit i of their counts is set.
        const uint32_t m = static_cast<uint32_t>(counts >> (16 * k));
        const __m128i spread = _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(m & 0xFF)),
                                                  _mm_set1_epi8(static_cast<char>((m >> 8) & 0xFF)));
        const __m128i is_count = _mm_cmpeq_epi8(_mm_and_si128(spread, bit), bit);
        const __m128i sums = _mm_sad_epu8(_mm_and_si128(_mm_and_si128(x[k], low6), is_count), zero);
        sum += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
               static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#else
    for (uint64_t m = counts; m != 0; m &= m - 1)
        sum += p[__builtin_ctzll(m)] - 0xC0u;
#endif
    const uint64_t literals = ~high & ~repeated;
    return {uint64_t{bit_count(literals)} + sum, 64u + static_cast<uint32_t>(counts >> 63)};
}

// Decodes the RLE image data from expected_size (the next code byte; a byte
// of 0xC0 and above repeats the byte after it that many times less 0xC0),
// counting the decoded bytes in resume_offset up to extra_bytes; then the
// palette, when one may follow and its 0x0C byte is there.
uint32_t pcx_block_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    uint64_t pos = 0;
    if (!window_index(record->expected_size, 1, window_size, record, &pos))
        return BLOCK_CONTINUE;
    uint64_t decoded = record->resume_offset;
    const uint64_t image = record->extra_bytes;
    // While a code byte and the byte after it are both in the window; no
    // branch on the code's kind, which random-looking data cannot predict.
    const uint64_t start = pos;
    const uint8_t* p = window + pos;
    const uint8_t* const last = window + window_size - 1;
    // 64 bytes at a time while no code among them can end the image (each
    // decodes to 63 bytes at most) and the byte after them is in the window.
    while (decoded < image && image - decoded > 64 * 63 && last - p >= 64) {
        const pcx_codes codes = pcx_decode64(p);
        decoded += codes.decoded;
        p += codes.advance;
    }
    while (decoded < image && p < last) {
        const uint32_t code = *p;
        const uint32_t run = code >= 0xC0 ? 1 : 0;
        decoded += run != 0 ? code - 0xC0 : 1;
        p += 1 + run;
    }
    // The window's last byte: a literal is taken, a run's count waits for
    // the byte it repeats, in the next block.
    if (decoded < image && p == last && *p < 0xC0) {
        ++decoded;
        ++p;
    }
    pos = static_cast<uint64_t>(p - window);
    const uint64_t at = record->expected_size + (pos - start);
    record->expected_size = at;
    record->resume_offset = decoded;
    if (decoded < image)
        return BLOCK_CONTINUE;
    if (record->resume_state != kPcxPaletteMayFollow)
        return block_check_end_at(record, at, window_size);
    if (pos >= window_size)
        return BLOCK_CONTINUE;  // the palette's mark is read with the next block
    return block_check_end_at(record, window[pos] == 0x0C ? at + kPcxPaletteSize : at, window_size);
}

// The pixel layouts writers produce: bits per pixel of one plane, planes.
// 1 bit in 1 to 4 planes (monochrome, EGA), 2 or 4 bits in one (CGA, EGA
// packed), 8 bits in one (palette or grey), three or four (RGB, RGBA); a
// 24-bit single plane is read too.
bool pcx_layout_known(uint8_t bits, uint8_t planes)
{
    switch (bits) {
    case 1:
        return planes >= 1 && planes <= 4;
    case 2:
    case 4:
    case 24:
        return planes == 1;
    case 8:
        return planes == 1 || planes == 3 || planes == 4;
    default:
        return false;
    }
}

// The 128-byte header: 0x0A, version (0, 2 to 5), encoding (0 raw, 1 RLE),
// bits per pixel, the window xmin, ymin, xmax, ymax (u16 at 4), resolution,
// a 16-colour palette (16 to 63), a reserved zero byte (64), planes (65),
// bytes per plane line (u16 at 66), palette kind, screen size (70 to 73),
// filler. A plane line holds the window's width at least, padded by a few
// bytes at most (to an even count, as the format asks, or not at all, as
// some writers do).
int pcx_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (buffer_size < kPcxHeaderSize || buffer[0] != 10)
        return 0;
    const uint8_t version = buffer[1];
    const uint8_t bpp = buffer[3];
    const uint8_t planes = buffer[65];
    if (version > 5 || version == 1 || buffer[2] > 1 || !pcx_layout_known(bpp, planes))
        return 0;
    if (buffer[64] != 0 || le16(buffer + 8) < le16(buffer + 4) || le16(buffer + 10) < le16(buffer + 6))
        return 0;
    const uint64_t width = static_cast<uint64_t>(le16(buffer + 8)) - le16(buffer + 4) + 1;
    const uint64_t line = (width * bpp + 7) / 8;
    const uint16_t bytes_per_line = le16(buffer + 66);
    if (bytes_per_line < line || bytes_per_line > line + 3)
        return 0;
    if (buffer[126] != 0 || buffer[127] != 0)
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = pcx_hint.extension;
    // The image: rows x planes x bytes per plane line (the u16 at 66), RLE
    // coded when the byte at 2 says so; an 8-bit one-plane picture of
    // version 5 may add a 256-colour palette after a 0x0C byte.
    const uint64_t rows = static_cast<uint64_t>(le16(buffer + 10)) - le16(buffer + 6) + 1;
    const uint64_t image = rows * planes * bytes_per_line;
    candidate->expected_size = kPcxHeaderSize;
    candidate->extra_bytes = image;
    candidate->resume_offset = 0;
    candidate->resume_state = (version == 5 && bpp == 8 && planes == 1) ? kPcxPaletteMayFollow : 0;
    if (buffer[2] == 0) {
        candidate->expected_size += image;
        candidate->resume_offset = image;
    }
    candidate->block_check = pcx_block_check;
    return 1;
}

// ---- png, mng, jng ---------------------------------------------------------

const uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const uint8_t kMngMagic[8] = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const uint8_t kJngMagic[8] = {0x8B, 'J', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool ascii_letter(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Chunks: big-endian length, type, data, CRC.
uint32_t png_block_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    uint64_t pos = 0;
    while (window_index(record->expected_size, 9, window_size, record, &pos)) {
        const uint8_t* type = window + pos + 4;
        record->expected_size += static_cast<uint64_t>(be32(window + pos)) + 12;
        // The file ends with the end chunk's CRC.
        if (memcmp(type, "IEND", 4) == 0)
            return block_check_end_at(record, record->expected_size, window_size);
        if (!ascii_letter(type[0]) || !ascii_letter(type[1]) || !ascii_letter(type[2]) || !ascii_letter(type[3]))
            return BLOCK_STOP;
    }
    return BLOCK_CONTINUE;
}

uint32_t mng_block_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    uint64_t pos = 0;
    while (window_index(record->expected_size, 9, window_size, record, &pos)) {
        const uint8_t* type = window + pos + 4;
        record->expected_size += static_cast<uint64_t>(be32(window + pos)) + 12;
        if (memcmp(type, "MEND", 4) == 0)
            return BLOCK_STOP;
    }
    return BLOCK_CONTINUE;
}

// SolidWorks documents (OLE2 carved as sld/sldprt) embed PNG previews.
bool inside_solidworks_document(const carve_record* current)
{
    if (current == nullptr || current->stats == nullptr || current->stats->hint != &doc_hint ||
        current->carved_ext == nullptr)
        return false;
    return strcmp(current->carved_ext, "sld") == 0 || strcmp(current->carved_ext, "sldprt") == 0;
}

int png_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record* current,
                     carve_record* candidate)
{
    const char* ext = nullptr;
    block_check_fn check = png_block_check;
    if (begins_with(buffer, buffer_size, kPngMagic, 8)) {
        if (inside_solidworks_document(current))
            return 0;
        ext = "png";
    } else if (begins_with(buffer, buffer_size, kMngMagic, 8)) {
        ext = "mng";
        check = mng_block_check;
    } else if (begins_with(buffer, buffer_size, kJngMagic, 8)) {
        ext = "jng";
    } else {
        return 0;
    }
    clear_file_recovery(candidate);
    candidate->carved_ext = ext;
    candidate->expected_size = 8;
    candidate->block_check = check;
    return 1;
}

// ---- psd -------------------------------------------------------------------

const uint8_t kPsdMagic[6] = {'8', 'B', 'P', 'S', 0, 1};
const int32_t kPsdImageSizeUnknown = -1;

uint32_t psd_block_check_tail(const uint8_t*, uint32_t, carve_record*)
{
    return BLOCK_CONTINUE;
}

// RLE rows: the table of big-endian 16-bit byte counts, one per row of each
// channel, from expected_size; resume_state rows are left to add to
// resume_offset, the sum so far. The rows' bytes follow the table.
uint32_t psd_block_check_rle_counts(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    uint64_t pos = 0;
    while (record->resume_state > 0 && window_index(record->expected_size, 2, window_size, record, &pos)) {
        const uint32_t room = static_cast<uint32_t>((window_size - pos) / 2);
        const uint32_t n = room < static_cast<uint32_t>(record->resume_state) ? room : record->resume_state;
        uint64_t sum = 0;
        for (uint32_t i = 0; i < n; ++i)
            sum += be16(window + pos + 2 * i);
        record->resume_offset += sum;
        record->resume_state -= static_cast<int32_t>(n);
        record->expected_size += 2u * n;
    }
    if (record->resume_state > 0)
        return BLOCK_CONTINUE;
    record->block_check = psd_block_check_tail;
    return block_check_end_at(record, record->expected_size + record->resume_offset, window_size);
}

// The image data: its compression (0 raw, 1 RLE rows) at expected_size. The
// header check left the raw size in extra_bytes and the rows of all the
// channels in resume_state. Compressed by zip, its length is nowhere.
uint32_t psd_block_check_image(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    uint64_t pos = 0;
    if (record->resume_state == kPsdImageSizeUnknown) {
        record->block_check = psd_block_check_tail;
        return BLOCK_CONTINUE;
    }
    if (!window_index(record->expected_size, 2, window_size, record, &pos))
        return BLOCK_CONTINUE;
    const uint16_t compression = be16(window + pos);
    record->expected_size += 2;
    if (compression == 0) {
        record->block_check = psd_block_check_tail;
        return block_check_end_at(record, record->expected_size + record->extra_bytes, window_size);
    }
    if (compression != 1) {
        record->block_check = psd_block_check_tail;
        return BLOCK_CONTINUE;
    }
    record->resume_offset = 0;
    record->block_check = psd_block_check_rle_counts;
    return psd_block_check_rle_counts(window, window_size, record);
}

// One section length at expected_size; `next` reads the section after it.
uint32_t psd_section_step(const uint8_t* window, uint32_t window_size, carve_record* record, block_check_fn next)
{
    uint64_t pos = 0;
    if (!window_index(record->expected_size, 16, window_size, record, &pos))
        return BLOCK_CONTINUE;
    const uint32_t length = be32(window + pos);
    if (length >= 0xFFFFFFFCu)
        return BLOCK_STOP;
    record->expected_size += static_cast<uint64_t>(length) + 4;
    record->block_check = next;
    return next(window, window_size, record);
}

uint32_t psd_block_check_layers(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    return psd_section_step(window, window_size, record, psd_block_check_image);
}

uint32_t psd_block_check_resources(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    return psd_section_step(window, window_size, record, psd_block_check_layers);
}

// First step: the colour mode data length.
uint32_t psd_block_check_header(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    return psd_section_step(window, window_size, record, psd_block_check_resources);
}

int psd_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (!begins_with(buffer, buffer_size, kPsdMagic, 6))
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = psd_hint.extension;
    candidate->min_size = 70;
    candidate->expected_size = 26;
    // Channels, rows, columns and bits per channel; a raw image holds every
    // row of every channel, each padded to a whole byte. Sizes out of the
    // format's range leave the image's length unknown.
    candidate->resume_state = kPsdImageSizeUnknown;
    if (buffer_size >= 26) {
        const uint64_t channels = be16(buffer + 12);
        const uint64_t rows = be32(buffer + 14);
        const uint64_t columns = be32(buffer + 18);
        const uint64_t depth = be16(buffer + 22);
        if (channels >= 1 && channels <= 56 && rows >= 1 && rows <= 30000 && columns >= 1 && columns <= 30000 &&
            (depth == 1 || depth == 8 || depth == 16 || depth == 32)) {
            candidate->extra_bytes = channels * rows * ((columns * depth + 7) / 8);
            candidate->resume_state = static_cast<int32_t>(channels * rows);
        }
    }
    candidate->block_check = psd_block_check_header;
    return 1;
}

// ---- ps, eps ---------------------------------------------------------------

const uint8_t kPsMagic[11] = {'%', '!', 'P', 'S', '-', 'A', 'd', 'o', 'b', 'e', '-'};

bool ps_text_at(const uint8_t* window, uint64_t i, uint32_t window_size, const char* text, uint32_t length)
{
    return i + length <= window_size && memcmp(window + i, text, length) == 0;
}

// True when the bytes from window[i] to the window's end could begin `text`:
// the text is then read whole with the next block.
bool ps_text_cut(const uint8_t* window, uint64_t i, uint32_t window_size, const char* text, uint32_t length)
{
    return i + length > window_size && memcmp(window + i, text, window_size - i) == 0;
}

// The file ends with the "%%EOF" line that closes the outer document, its line
// end included; documents embedded between "%%BeginDocument" and
// "%%EndDocument" (resume_state counts how deep) have "%%EOF" lines of their
// own. These comments begin a line: the same text inside a line (a string
// of the program, such as a filter's end mark) is none of them.
// resume_offset is the next file offset to read.
uint32_t ps_block_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    static const char kBegin[] = "%%BeginDocument";
    static const char kEnd[] = "%%EndDocument";
    static const char kEof[] = "%%EOF";
    const uint64_t h = window_size / 2;
    const uint64_t window_start = record->carved_size > h ? record->carved_size - h : 0;
    uint64_t p = record->resume_offset > window_start ? record->resume_offset : window_start;
    for (; p + h < record->carved_size + window_size; ++p) {
        const uint64_t i = p + h - record->carved_size;
        if (window[i] != '%' || (i > 0 && window[i - 1] != '\n' && window[i - 1] != '\r'))
            continue;
        if (ps_text_cut(window, i, window_size, kBegin, sizeof kBegin - 1) ||
            ps_text_cut(window, i, window_size, kEnd, sizeof kEnd - 1) ||
            ps_text_cut(window, i, window_size, kEof, sizeof kEof - 1))
            break;
        if (ps_text_at(window, i, window_size, kBegin, sizeof kBegin - 1)) {
            ++record->resume_state;
        } else if (ps_text_at(window, i, window_size, kEnd, sizeof kEnd - 1)) {
            if (record->resume_state > 0)
                --record->resume_state;
        } else if (record->resume_state == 0 && ps_text_at(window, i, window_size, kEof, sizeof kEof - 1)) {
            // The line end after it: CR, LF or both, seen whole.
            const uint64_t e = i + sizeof kEof - 1;
            const int line_end = line_end_length(window, e, window_size);
            if (e == window_size || line_end < 0)
                break;
            return block_check_end_at(record, p + sizeof kEof - 1 + line_end, window_size);
        }
    }
    record->resume_offset = p;
    record->expected_size = record->carved_size + h;
    return BLOCK_CONTINUE;
}

int ps_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                    carve_record* candidate)
{
    if (!begins_with(buffer, buffer_size, kPsMagic, sizeof kPsMagic))
        return 0;
    // Encapsulated PostScript names itself on the first line.
    bool eps = false;
    for (uint32_t i = 11; i <= 19 && i < buffer_size && buffer[i] != '\n'; ++i) {
        if (i + 5 <= buffer_size && memcmp(buffer + i, "EPSF-", 5) == 0) {
            eps = true;
            break;
        }
    }
    clear_file_recovery(candidate);
    // Both end with the "%%EOF" line of the outer document.
    candidate->carved_ext = eps ? "eps" : ps_hint.extension;
    candidate->block_check = ps_block_check;
    return 1;
}

// ---- raw (Contax), crw, x3f --------------------------------------------------

constexpr uint32_t kRawMagicOffset = 25;
const uint8_t kRawMagic[7] = {'A', 'R', 'E', 'C', 'O', 'Y', 'K'};

int raw_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (buffer_size < kRawMagicOffset + sizeof kRawMagic ||
        memcmp(buffer + kRawMagicOffset, kRawMagic, sizeof kRawMagic) != 0)
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = raw_hint.extension;
    return 1;
}

const uint8_t kCrwIntel[2] = {'I', 'I'};
const uint8_t kCrwMotorola[2] = {'M', 'M'};

int crw_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (buffer_size < 14 || (!begins_with(buffer, buffer_size, kCrwIntel, 2) &&
                             !begins_with(buffer, buffer_size, kCrwMotorola, 2)))
        return 0;
    if (memcmp(buffer + 6, "HEAPCCDR", 8) != 0)
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = crw_hint.extension;
    return 1;
}

const uint8_t kX3fMagic[4] = {'F', 'O', 'V', 'b'};

int x3f_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (buffer_size < 40 || !begins_with(buffer, buffer_size, kX3fMagic, 4))
        return 0;
    const uint32_t rotation = le32(buffer + 36);
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = x3f_hint.extension;
    return 1;
}

}  // namespace

void bmp_register(format_stats* stats)
{
    register_signature(0, kBmpMagic, sizeof kBmpMagic, bmp_header_check, stats);
}

void gif_register(format_stats* stats)
{
    register_signature(0, kGif87, sizeof kGif87, gif_header_check, stats);
    register_signature(0, kGif89, sizeof kGif89, gif_header_check, stats);
}

void ico_register(format_stats* stats)
{
    register_signature(0, kIcoMagic, sizeof kIcoMagic, ico_header_check, stats);
}

void pcx_register(format_stats* stats)
{
    register_signature(0, kPcxMagic, sizeof kPcxMagic, pcx_header_check, stats);
}

void png_register(format_stats* stats)
{
    register_signature(0, kPngMagic, sizeof kPngMagic, png_header_check, stats);
    register_signature(0, kMngMagic, sizeof kMngMagic, png_header_check, stats);
    register_signature(0, kJngMagic, sizeof kJngMagic, png_header_check, stats);
}

void psd_register(format_stats* stats)
{
    register_signature(0, kPsdMagic, sizeof kPsdMagic, psd_header_check, stats);
}

void ps_register(format_stats* stats)
{
    register_signature(0, kPsMagic, sizeof kPsMagic, ps_header_check, stats);
}

void raw_register(format_stats* stats)
{
    register_signature(kRawMagicOffset, kRawMagic, sizeof kRawMagic, raw_header_check, stats);
}

void crw_register(format_stats* stats)
{
    register_signature(0, kCrwIntel, sizeof kCrwIntel, crw_header_check, stats);
    register_signature(0, kCrwMotorola, sizeof kCrwMotorola, crw_header_check, stats);
}

void x3f_register(format_stats* stats)
{
    register_signature(0, kX3fMagic, sizeof kX3fMagic, x3f_header_check, stats);
}
