// JPEG and TIFF carving checks, and the libjpeg memory pools that every libjpeg
// object of the process uses (this test's own encoder and decoder included).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "carve.h"
#include "endian.h"
#include "file_hint.h"
#include "format_jpg.h"
#include "format_riff.h"
#include "format_tif.h"
#include "formats.h"
#include "kvdisk.h"
#include "mem_disk.h"
#include "signature.h"
#include "vfile.h"

// Exercises JPEG and TIFF recognition and end-of-file detection on pictures encoded in memory, on
// structures written byte by byte, and on fixture files, then tests the memory pool behind
// libjpeg. A header check fills a carve_record, and follow or carve_tif then feeds blocks to the
// check that record names, until it stops. The record carries the state between calls:
// expected_size is where the walk resumes, and size_fixed says that carved_size is already final.
// The signature tests change process-wide registries, which their fixture clears afterwards. The
// pool tests depend on when libjpeg objects are created and destroyed, since objects on one thread
// share a pool.
uint32_t pdf_block_check_eof(const uint8_t* window, uint32_t window_size, carve_record* record);

namespace {

using Bytes = std::vector<uint8_t>;

// ---- libjpeg helpers ---------------------------------------------------------
// The setjmp functions hold no objects with destructors: a longjmp out of
// libjpeg must not skip any.

struct JumpError {
    // Must stay the first member. libjpeg only knows a jpeg_error_mgr pointer, and jump_on_error
    // casts that pointer back to JumpError, which works only while both start at the same address.
    jpeg_error_mgr pub;
    jmp_buf jump;
    int code;
};

// Takes the place of libjpeg's error_exit, which must not return to its caller. The message code
// is saved before the jump because setjmp only hands back the 1 given to longjmp; the functions
// that called setjmp then return err.code.
void jump_on_error(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<JumpError*>(cinfo->err);
    err->code = cinfo->err->msg_code;
    longjmp(err->jump, 1);
}

// restart_rows counts rows of MCUs between restart markers, with 0 for none.
struct EncodeParams {
    int width;
    int height;
    bool progressive;
    int restart_rows;
};

// A smooth RGB gradient: JPEG keeps it close.
Bytes gradient(int width, int height)
{
    // The cast comes first so that the product is computed in size_t and not in int.
    Bytes pixels(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
            // The last column gets exactly 255: with a width of 48, x = 47 gives 47 * 255 / 47 =
            // 255, and x = 24 gives 130. A width of 1 would divide by zero, so the divisor falls
            // back to 1; the height is treated the same way. The 1x1 round trip depends on this.
            p[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
            p[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
            p[2] = 128;
        }
    }
    return pixels;
}

// 0 on success, else libjpeg's error code.
int compress_raw(const EncodeParams& params, const uint8_t* pixels, unsigned char** out, unsigned long* size)
{
    jpeg_compress_struct ci;
    JumpError err;
    // The error manager has to be in place before jpeg_create_compress, which can already report
    // errors through it.
    ci.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_on_error;
    err.code = 0;
    // Returns 0 on the direct call and 1 when jump_on_error lands here. Destroying the object on
    // this path releases what libjpeg took before the error, so a failed picture leaves nothing
    // behind for the next test.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&ci);
        return err.code;
    }
    jpeg_create_compress(&ci);
    // With *out null, libjpeg allocates the output buffer with malloc and stores its final address
    // and length at the end of compression. The caller has to free it.
    jpeg_mem_dest(&ci, out, size);
    ci.image_width = static_cast<JDIMENSION>(params.width);
    ci.image_height = static_cast<JDIMENSION>(params.height);
    ci.input_components = 3;
    ci.in_color_space = JCS_RGB;
    // Needs in_color_space to be set already, since the defaults depend on it. It also resets the
    // scan script and the restart settings, so the progressive and restart choices have to come
    // after this call.
    jpeg_set_defaults(&ci);
    jpeg_set_quality(&ci, 90, TRUE);
    if (params.progressive)
        jpeg_simple_progression(&ci);
    ci.restart_in_rows = params.restart_rows;
    jpeg_start_compress(&ci, TRUE);
    while (ci.next_scanline < ci.image_height) {
        // jpeg_write_scanlines advances next_scanline, which drives both the loop and this row
        // address. The const_cast is needed because JSAMPROW points to non-const samples, though
        // the encoder just reads them.
        JSAMPROW row = const_cast<uint8_t*>(pixels + static_cast<size_t>(ci.next_scanline) * params.width * 3);
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    return 0;
}

// Owns the pixel vector and the result so that compress_raw holds no object a longjmp could skip.
// On an error it records a test failure and returns an empty vector, which is why callers assert
// that the picture is not empty before they go on.
Bytes encode(const EncodeParams& params)
{
    const Bytes pixels = gradient(params.width, params.height);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int code = compress_raw(params, pixels.data(), &out, &size);
    EXPECT_EQ(code, 0) << "libjpeg error while encoding";
    Bytes jpeg;
    if (code == 0)
        jpeg.assign(out, out + size);
    // Matches the malloc done inside jpeg_mem_dest. If nothing was allocated, out is still null
    // and free does nothing.
    free(out);
    return jpeg;
}

// A code of 0 means success; anything else is libjpeg's message code. The other fields are filled
// as decoding proceeds, so after an error they may be unset or partly written and should not be
// compared.
struct Decoded {
    int code = 0;
    int width = 0;
    int height = 0;
    Bytes pixels;
};

// Decodes to RGB and returns 0 or libjpeg's error code. The pixel vector belongs to the caller's
// Decoded, so a longjmp out of the scanline loop passes over no destructor in this function.
int decompress_raw(const uint8_t* data, size_t size, Decoded* result)
{
    jpeg_decompress_struct ci;
    JumpError err;
    ci.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_on_error;
    err.code = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&ci);
        return err.code;
    }
    jpeg_create_decompress(&ci);
    jpeg_mem_src(&ci, data, static_cast<unsigned long>(size));
    jpeg_read_header(&ci, TRUE);
    // jpeg_read_header picks a default output colour space and jpeg_start_decompress acts on it,
    // so the override has to stand between the two.
    ci.out_color_space = JCS_RGB;
    jpeg_start_decompress(&ci);
    // The output size is final only after jpeg_start_decompress. If that call fails, as for a
    // picture too large for the pool, width and height stay 0 and pixels stays empty.
    result->width = static_cast<int>(ci.output_width);
    result->height = static_cast<int>(ci.output_height);
    result->pixels.resize(static_cast<size_t>(ci.output_width) * ci.output_height * 3);
    while (ci.output_scanline < ci.output_height) {
        JSAMPROW row = result->pixels.data() + static_cast<size_t>(ci.output_scanline) * ci.output_width * 3;
        jpeg_read_scanlines(&ci, &row, 1);
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    return 0;
}

// The result is passed in by pointer, so that the function calling setjmp has no vector of its own
// to destroy.
Decoded decode(const Bytes& jpeg)
{
    Decoded d;
    d.code = decompress_raw(jpeg.data(), jpeg.size(), &d);
    return d;
}

// Offset of the first segment with `marker` in the marker section, or 0.
size_t find_segment(const Bytes& jpeg, uint8_t marker)
{
    // Starts after the two bytes of the start of image, so 0 can never be a real hit and is free
    // to mean not found.
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        if (jpeg[pos + 1] == marker)
            return pos;
        // Entropy-coded data follows a scan header and has no segment lengths, so the walk cannot
        // go past it. The marker comparison above runs first, so a search for 0xDA itself still
        // succeeds.
        if (jpeg[pos + 1] == 0xDA)
            return 0;
        // The length counts its own two bytes but not the marker. An APP0 at 2 with length 16
        // therefore leads to 2 + 2 + 16 = 20.
        pos += 2 + be16(&jpeg[pos + 2]);
    }
    return 0;
}

// ---- building JPEG structures byte by byte ------------------------------------

// FF marker, the length (payload + 2) and the payload.
Bytes segment(uint8_t marker, size_t payload_size, uint8_t fill = 0)
{
    // A payload of 14 gives the length bytes 00 10 and a segment of 18 bytes. The total is always
    // payload_size + 4, a sum many expected offsets below rely on. The payload must stay at or
    // below 65533, or the two-byte length wraps.
    Bytes s = {0xFF, marker, static_cast<uint8_t>((payload_size + 2) >> 8), static_cast<uint8_t>(payload_size + 2)};
    s.insert(s.end(), payload_size, fill);
    return s;
}

// A baseline frame header with 8-bit samples, 19 bytes long. The height comes before the width,
// both in the file and in the parameters, so sof0(120, 160) is a picture 160 wide and 120 high.
// The component bytes stay zero, so libjpeg could not decode it; it serves the marker walks.
Bytes sof0(uint16_t height, uint16_t width)
{
    Bytes s = segment(0xC0, 15);
    s[4] = 8;
    s[5] = static_cast<uint8_t>(height >> 8);
    s[6] = static_cast<uint8_t>(height);
    s[7] = static_cast<uint8_t>(width >> 8);
    s[8] = static_cast<uint8_t>(width);
    return s;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

const Bytes kSoi = {0xFF, 0xD8};

// Grows with zeros and never cuts. The header checks are told a buffer of 65536 bytes in most
// tests, and a shorter vector would let them read past its end.
Bytes padded(Bytes b, size_t size)
{
    if (b.size() < size)
        b.resize(size, 0);
    return b;
}

// ---- following a file the way the carving loop does --------------------------

struct Followed {
    // blocks includes the block in which the check stopped, so a file that ends in its first block
    // gives 1.
    uint32_t status;
    uint64_t blocks;
};

// Feeds the file block by block (the previous block in front, zeros before
// the first) until the block check stops or `max_blocks` were added; the
// bytes after the file are zeros.
Followed follow(carve_record& rec, const Bytes& file, uint32_t block_size, uint64_t max_blocks)
{
    // The window is two blocks long: the older block in the first half, the one being judged in
    // the second. This lets a check finish a marker whose first byte closed the previous block.
    Bytes window(2 * static_cast<size_t>(block_size), 0);
    for (uint64_t k = 0; k < max_blocks; ++k) {
        memmove(window.data(), window.data() + block_size, block_size);
        memset(window.data() + block_size, 0, block_size);
        const uint64_t start = k * block_size;
        // The guard also keeps file.size() - start from wrapping below zero once the file is used
        // up; from then on the new block simply stays zero.
        if (start < file.size())
            memcpy(window.data() + block_size, file.data() + start,
                   std::min<uint64_t>(block_size, file.size() - start));
        uint32_t status = BLOCK_CONTINUE;
        if (rec.block_check != nullptr)
            status = rec.block_check(window.data(), static_cast<uint32_t>(window.size()), &rec);
        // A check that fixed the size has set carved_size itself.
        if (rec.size_fixed == 0)
            rec.carved_size += block_size;
        if (status == BLOCK_STOP)
            return {status, k + 1};
    }
    return {BLOCK_CONTINUE, max_blocks};
}

// A candidate accepted by the header check, ready to follow.
carve_record accepted(const Bytes& file)
{
    // Starts from a cleared record and passes no open file, so none of the rules about pictures
    // inside another file apply. A refusal is reported as a test failure but the record is still
    // returned, and the follow-up checks then fail as well.
    carve_record rec{};
    clear_file_recovery(&rec);
    const Bytes block = padded(file, 65536);
    EXPECT_EQ(jpg_header_check(block.data(), 65536, 0, nullptr, &rec), 1);
    return rec;
}

// Enabled types, the signature registry and the signature index live in the process, not in a
// test. Clearing them in TearDown also covers a test that left early through a failed ASSERT, so
// the next one builds its index from scratch.
class FormatIndex : public ::testing::Test {
protected:
    void TearDown() override
    {
        DisableAllFileTypes();
        free_signature_registry();
        free_signature_index();
    }
};

// =============================================================================
// JPEG header check
// =============================================================================

TEST_F(FormatIndex, EachJpegSignatureIsFoundWithOnlyJpgEnabled)
{
    // Leaves exactly one type to enable, which is what makes stats[0] the entry for it in the next
    // assertions.
    DisableAllFileTypes();
    ASSERT_EQ(SetFileTypeEnabled("jpg", 1), 1);
    format_stats* stats = build_format_statistics(file_type_list);
    ASSERT_EQ(stats[0].hint, &jpg_hint);

    const Bytes jpeg = encode({48, 32, false, 0});
    ASSERT_FALSE(jpeg.empty());
    // Stands for no open file: its stats are not set, so a found signature is judged on its own
    // bytes.
    carve_record current{};
    clear_file_recovery(&current);
    for (int app : {0xE0, 0xE1, 0xEC, 0xFE}) {
        Bytes variant = jpeg;
        variant[3] = static_cast<uint8_t>(app);  // the same segment under another marker
        const Bytes block = padded(variant, 65536);
        carve_record candidate{};
        EXPECT_EQ(signature_lookup(block.data(), 65536, 0, &current, &candidate), &stats[0]) << app;
        EXPECT_STREQ(candidate.carved_ext, "jpg");
        EXPECT_EQ(candidate.block_check, data_check_jpg);
        // 2 is the offset right behind the start of image, where data_check_jpg begins its walk
        // over the segments.
        EXPECT_EQ(candidate.expected_size, 2u);
    }
    // APP2 right after the start of image is not a filed start.
    Bytes other = jpeg;
    other[3] = 0xE2;
    const Bytes block = padded(other, 65536);
    carve_record candidate{};
    EXPECT_EQ(signature_lookup(block.data(), 65536, 0, &current, &candidate), nullptr);
    // The array from build_format_statistics is released by its caller with free.
    free(stats);
}

// The walk hops from segment to segment and reports where it stopped. Ending at a frame, a Huffman
// table or a fill byte raises the result to at least 288: the frame at 20 gives 288, the one at
// 600 stays 600. Ending at the 3072 limit or the end of the buffer gives the plain position. With
// 1002-byte segments, 3008 is still below the limit, so one more is taken and the result is 4010.
TEST(JpgHeader, MinSizeIsWhereTheMarkerWalkStopped)
{
    struct Case {
        const char* name;
        Bytes file;
        uint32_t buffer_size;
        uint64_t min_size;
    };
    // 2 + 18 (APP0) + 504 (APP1) + 76 (DQT): the frame stands at 600.
    const Bytes to600 = cat({kSoi, segment(0xE0, 14), segment(0xE1, 500), segment(0xDB, 72), sof0(8, 8)});
    const Case cases[] = {
        {"frame at 600", to600, 65536, 600},
        {"frame at 20 is raised to 288", cat({kSoi, segment(0xE0, 14), sof0(8, 8)}), 65536, 288},
        {"Huffman table first also ends the walk", cat({kSoi, segment(0xE0, 14), segment(0xC4, 40)}), 65536, 288},
        {"fill byte FF FF ends the walk", cat({kSoi, segment(0xE0, 14), {0xFF, 0xFF, 0xC0}}), 65536, 288},
        // 2 -> 1004 -> 2006 -> 3008 -> 4010: the limit, no floor.
        {"application segments past 3072", cat({kSoi, segment(0xE1, 998), segment(0xE2, 998), segment(0xE3, 998),
                                                segment(0xFE, 998)}), 65536, 4010},
        {"end of buffer", cat({kSoi, segment(0xE0, 14), {0xFF, 0xDB, 0x00}}), 23, 20},
    };
    for (const Case& c : cases) {
        // The memory is 65536 bytes in every case, while buffer_size is what the check is told. In
        // the end-of-buffer case it is told 23, so the segment at 20 lacks the last byte of its
        // length field and the walk stays at 20.
        const Bytes block = padded(c.file, 65536);
        carve_record rec{};
        ASSERT_EQ(jpg_header_check(block.data(), c.buffer_size, 0, nullptr, &rec), 1) << c.name;
        EXPECT_EQ(rec.min_size, c.min_size) << c.name;
        EXPECT_EQ(rec.expected_size, 2u) << c.name;
        EXPECT_EQ(rec.block_check, data_check_jpg) << c.name;
    }
}

TEST(JpgHeader, RefusesWhatIsNotAMarkerWalk)
{
    struct Case {
        const char* name;
        Bytes file;
        uint32_t buffer_size;
    };
    // In the second case the walk lands on 20 and finds 00 instead of FF. In the last one the
    // check is told of a single byte, so it has to refuse before it looks at the second byte of
    // the start of image.
    const Case cases[] = {
        {"no start of image", cat({{0xFF, 0xD9}, segment(0xE0, 14), sof0(8, 8)}), 65536},
        {"byte other than FF after a segment", cat({kSoi, segment(0xE0, 14), {0x00, 0xC0}}), 65536},
        {"one byte", {0xFF}, 1},
    };
    for (const Case& c : cases) {
        const Bytes block = padded(c.file, 65536);
        carve_record rec{};
        EXPECT_EQ(jpg_header_check(block.data(), c.buffer_size, 0, nullptr, &rec), 0) << c.name;
    }
}

// Whether a start is taken depends on the format of the open file, on how much of it is carved and
// on the new picture's first segment. The pairs 1024/1025 and 4096/4097 pin down the size limits,
// both of which still refuse at the limit itself. The rows at 1 << 20 show rules that hold at a
// size far beyond those two.
TEST(JpgHeader, StartsThatBelongToTheOpenFileAreRefused)
{
    format_stats jpg_stats{&jpg_hint};
    format_stats riff_stats{&riff_hint};
    format_stats tif_stats{&tif_hint};

    Bytes app12 = cat({kSoi, segment(0xE0, 14), sof0(120, 160)});
    app12[3] = 0xEC;
    const Bytes thumb = cat({kSoi, segment(0xE0, 14), sof0(120, 160)});
    const Bytes wide = cat({kSoi, segment(0xE0, 14), sof0(120, 200)});
    const Bytes tall = cat({kSoi, segment(0xE0, 14), sof0(200, 120)});
    Bytes xmp = cat({kSoi, segment(0xE1, 60), sof0(8, 8)});
    // Offset 6 is the first payload byte: two bytes of start of image, two of marker and two of
    // length. The same place holds the EXIF and AVI1 identifiers below.
    memcpy(&xmp[6], "http://ns.adobe.com/xap/1.0/", 28);
    Bytes exif = cat({kSoi, segment(0xE1, 60), sof0(8, 8)});
    memcpy(&exif[6], "Exif\0\0", 6);
    Bytes avi = cat({kSoi, segment(0xE0, 14), sof0(8, 8)});
    memcpy(&avi[6], "AVI1", 4);
    const Bytes jfif = cat({kSoi, segment(0xE0, 14), sof0(8, 8)});

    struct Case {
        const char* name;
        const Bytes* file;
        format_stats* open;
        uint64_t carved_size;
        int expected;
    };
    const Case cases[] = {
        {"APP12 in a JPEG of 1024 bytes", &app12, &jpg_stats, 1024, 0},
        {"APP12 in a JPEG of 1025 bytes", &app12, &jpg_stats, 1025, 1},
        {"APP12 in a TIFF", &app12, &tif_stats, 512, 1},
        {"160x120 JFIF in a JPEG of 4096 bytes", &thumb, &jpg_stats, 4096, 0},
        {"160x120 JFIF in a JPEG of 4097 bytes", &thumb, &jpg_stats, 4097, 1},
        {"200x120 JFIF in a small JPEG", &wide, &jpg_stats, 512, 1},
        {"120x200 JFIF in a small JPEG", &tall, &jpg_stats, 512, 1},
        {"160x120 JFIF with no file open", &thumb, nullptr, 0, 1},
        {"XMP segment in a JPEG", &xmp, &jpg_stats, 1 << 20, 0},
        {"XMP segment with no file open", &xmp, nullptr, 0, 1},
        {"EXIF segment in a JPEG", &exif, &jpg_stats, 1 << 20, 1},
        {"motion-JPEG frame in a RIFF", &avi, &riff_stats, 1 << 20, 0},
        {"motion-JPEG frame in a JPEG", &avi, &jpg_stats, 1 << 20, 1},
        {"plain JFIF in a RIFF not at its frames", &jfif, &riff_stats, 1 << 20, 1},
    };
    for (const Case& c : cases) {
        // The check learns about the open file through this record alone: stats names its format,
        // and null stats mean that no file is open, whatever the other fields hold.
        carve_record current{};
        clear_file_recovery(&current);
        current.stats = c.open;
        current.carved_size = c.carved_size;
        const Bytes block = padded(*c.file, 65536);
        carve_record candidate{};
        EXPECT_EQ(jpg_header_check(block.data(), 65536, 0, &current, &candidate), c.expected) << c.name;
    }
}

TEST(JpgHeader, PictureInsideTheFramesOfAnAviIsRefused)
{
    format_stats riff_stats{&riff_hint};
    carve_record current{};
    clear_file_recovery(&current);
    current.stats = &riff_stats;
    // This is the one thing that differs in kind from the accepted RIFF row in the table above. A
    // plain JFIF start is refused once the RIFF's block check is the one that walks its frames,
    // even without an AVI1 identifier.
    current.block_check = data_check_riff_frames;
    const Bytes block = padded(cat({kSoi, segment(0xE0, 14), sof0(8, 8)}), 65536);
    carve_record candidate{};
    EXPECT_EQ(jpg_header_check(block.data(), 65536, 0, &current, &candidate), 0);
}

// Pictures of a PDF are the data of its streams: one that begins a block
// right after the "stream" line of the open PDF is part of it.
TEST(JpgHeader, PictureRightAfterAStreamLineOfAnOpenPdfIsRefused)
{
    const Bytes picture = padded(cat({kSoi, segment(0xE0, 14), sof0(120, 160)}), 65536);
    struct Case {
        const char* name;
        std::string block_end;  // the last bytes of the PDF's block before the picture
        int expected;
    };
    // The third row ends in the same seven bytes as the first, so comparing just the end of the
    // block with a stream line would refuse it too. The fourth has 40 other bytes after the line,
    // so the picture does not follow it directly.
    const Case cases[] = {
        {"stream and LF", "<</Filter/DCTDecode/Length 9000>>stream\n", 0},
        {"stream and CR LF", "<</Filter/DCTDecode/Length 9000>>\nstream\r\n", 0},
        {"endstream", "\nendstream\n", 1},
        {"stream line earlier in the block", "stream\n" + std::string(40, 'x'), 1},
        {"no stream", "endobj\n", 1},
    };
    format_stats pdf_stats{&pdf_hint};
    for (const Case& c : cases) {
        constexpr uint32_t b = 512;
        std::vector<uint8_t> window(2 * b, ' ');
        // Sets the text flush against the end of the second half, right where the picture's block
        // would begin. The 7 bytes of the last row land at 1017 to 1023 of the 1024-byte window;
        // the rest is blanks.
        memcpy(window.data() + 2 * b - c.block_end.size(), c.block_end.data(), c.block_end.size());
        carve_record pdf{};
        clear_file_recovery(&pdf);
        pdf.stats = &pdf_stats;
        pdf.carved_size = 4 * b;
        // The JPEG check gets the picture and the PDF's record but not this window, so what it
        // knows about the stream line has to come from this call. The order is that of the carving
        // loop: judge the block, add it to carved_size, then look at the next block for a new
        // file.
        ASSERT_EQ(pdf_block_check_eof(window.data(), 2 * b, &pdf), BLOCK_CONTINUE) << c.name;
        pdf.carved_size += b;
        carve_record candidate{};
        EXPECT_EQ(jpg_header_check(picture.data(), 65536, 0, &pdf, &candidate), c.expected) << c.name;
    }
}

// jpg_sof0_size searches for a C0 frame and reports 0 by 0 when it finds none. The buffers are
// passed at their exact length, without padding, so the cut frame ends before its height and width
// and has to be given up.
TEST(JpgHeader, BaselineFrameSize)
{
    struct Case {
        const char* name;
        Bytes file;
        uint32_t height;
        uint32_t width;
    };
    const Case cases[] = {
        {"after APP0", cat({kSoi, segment(0xE0, 14), sof0(120, 160)}), 120, 160},
        {"after fill bytes", cat({kSoi, segment(0xE0, 14), {0xFF, 0xFF}, sof0(3, 4)}), 3, 4},
        {"progressive frame is not baseline", cat({kSoi, {0xFF, 0xC2, 0, 17, 8, 0, 9, 0, 9}}), 0, 0},
        {"a non-FF byte ends the search", cat({kSoi, {0x00}, sof0(1, 1)}), 0, 0},
        {"frame cut by the buffer end", cat({kSoi, {0xFF, 0xC0, 0, 17, 8, 0}}), 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t height = 0;
        uint32_t width = 0;
        jpg_sof0_size(c.file.data(), static_cast<uint32_t>(c.file.size()), &height, &width);
        EXPECT_EQ(height, c.height) << c.name;
        EXPECT_EQ(width, c.width) << c.name;
    }
}

// =============================================================================
// JPEG block checks
// =============================================================================

TEST(JpgData, RealPicturesEndAtTheEndOfImageMarker)
{
    struct Case {
        const char* name;
        EncodeParams params;
    };
    const Case cases[] = {
        {"baseline", {96, 64, false, 0}},
        {"baseline with restart markers", {200, 120, false, 1}},
        {"large baseline", {640, 480, false, 0}},
        // Tables and scan headers stand between the scans.
        {"progressive", {64, 48, true, 0}},
        {"large progressive", {640, 480, true, 0}},
        {"progressive with restart markers", {200, 120, true, 1}},
    };
    for (const Case& c : cases) {
        const Bytes jpeg = encode(c.params);
        ASSERT_FALSE(jpeg.empty()) << c.name;
        // Bytes after the picture that are no zeros: the end is the marker's, whatever follows.
        Bytes on_disk = jpeg;
        // The multiplier is odd, so the low byte runs through all 256 values. 5000 bytes are more
        // than the largest block used below, so the rest of the block in which the picture ends is
        // filled too.
        for (int k = 0; k < 5000; ++k)
            on_disk.push_back(static_cast<uint8_t>(k * 7 + 3));
        for (uint32_t block_size : {512u, 1024u, 4096u}) {
            // follow changes the record, so each block size needs a newly accepted one.
            carve_record rec = accepted(jpeg);
            const Followed f = follow(rec, on_disk, block_size, 1000);
            EXPECT_EQ(f.status, BLOCK_STOP) << c.name << " " << block_size;
            EXPECT_EQ(rec.expected_size, jpeg.size()) << c.name << " " << block_size;
            // Rounded up, because the last block is usually just partly used: 1300 bytes in blocks
            // of 512 take (1300 + 511) / 512 = 3.
            EXPECT_EQ(f.blocks, (jpeg.size() + block_size - 1) / block_size) << c.name << " " << block_size;
            // A carved size that is no multiple of the block size shows that the check cut the
            // file itself. follow adds whole blocks and stops doing so as soon as size_fixed is
            // set.
            EXPECT_EQ(rec.carved_size, jpeg.size()) << c.name << " " << block_size;
            EXPECT_EQ(rec.size_fixed, 1u) << c.name << " " << block_size;
            EXPECT_EQ(rec.error_offset, 0u) << c.name;
            // The header check installed data_check_jpg, which walks segments. On reaching a scan
            // header the record is switched to the check for entropy-coded data, and it stays
            // there after the stop.
            EXPECT_EQ(rec.block_check, data_check_jpg_scan) << c.name;
        }
    }
}

TEST(JpgData, MarkersStraddlingABlockBoundaryAreFollowed)
{
    // The comment pushes the next marker to offsets 509..512 around a 512-byte boundary.
    const Bytes tail = {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0xD9};
    for (size_t at : {508u, 509u, 510u, 511u, 512u}) {
        // The comment segment is at - 2 bytes long and starts at 2, so the scan header starts
        // exactly at `at`. With 511 the FF closes the first block and the DA opens the second;
        // with 509 or 510 the break falls inside or before the length; with 512 the header begins
        // the second block.
        const Bytes file = cat({kSoi, segment(0xFE, at - 2 - 4), tail});
        carve_record rec = accepted(file);
        const Followed f = follow(rec, file, 512, 10);
        EXPECT_EQ(f.status, BLOCK_STOP) << at;
        EXPECT_EQ(rec.expected_size, file.size()) << at;
        EXPECT_EQ(rec.error_offset, 0u) << at;
    }
}

// A bad segment ends the file behind itself, or at the offending byte if there is no marker, and
// leaves error_offset at 0. The sound table runs on to the end of image, 2 + 24 + 7 = 33, while
// the same table with id 4 ends the file at 2 + 24 = 26.
TEST(JpgData, MarkerSectionFaultsEndTheFile)
{
    // The payload is one class and id byte at offset 4, sixteen counts at 5 to 20 for code lengths
    // 1 to 16, then one byte for each code. Three codes thus need 17 + 3 bytes.
    Bytes dht_ok = segment(0xC4, 17 + 3);
    dht_ok[5] = 3;  // three codes of length 1
    Bytes dht_id4 = dht_ok;
    dht_id4[4] = 0x04;
    Bytes dht_sum256 = segment(0xC4, 17 + 256);
    // 255 codes of length 16 and one of length 15 make 256. The segment has room for 256 code
    // bytes, so it is the sum that fails here and not the length.
    dht_sum256[5 + 15] = 255;
    dht_sum256[5 + 14] = 1;
    Bytes dht_long_table = segment(0xC4, 17 + 3);
    dht_long_table[5] = 4;  // four codes, three bytes left
    const Bytes scan_end = {0xFF, 0xDA, 0x00, 0x02, 0x55, 0xFF, 0xD9};

    struct Case {
        const char* name;
        Bytes file;
        uint32_t status;
        uint64_t expected_size;  // 0: not checked
    };
    const Case cases[] = {
        {"plausible Huffman table", cat({kSoi, dht_ok, scan_end}), BLOCK_STOP, 2 + 24 + 7},
        {"Huffman segment of size 17", cat({kSoi, segment(0xC4, 13), scan_end}), BLOCK_STOP, 2 + 17},
        {"Huffman table id 4", cat({kSoi, dht_id4, scan_end}), BLOCK_STOP, 2 + 24},
        {"Huffman counts sum to 256", cat({kSoi, dht_sum256, scan_end}), BLOCK_STOP, 2 + 277},
        {"Huffman table longer than its segment", cat({kSoi, dht_long_table, scan_end}), BLOCK_STOP, 2 + 24},
        {"non-FF byte where a marker belongs", cat({kSoi, segment(0xE0, 14), {0x12, 0x34, 0x56, 0x78}}),
         BLOCK_STOP, 20},
    };
    for (const Case& c : cases) {
        // Built by hand rather than by the header check, so that a case tests the block check
        // alone. The walk starts at offset 2, behind the start of image.
        carve_record rec{};
        clear_file_recovery(&rec);
        rec.block_check = data_check_jpg;
        rec.expected_size = 2;
        const Followed f = follow(rec, c.file, 512, 4);
        EXPECT_EQ(f.status, c.status) << c.name;
        EXPECT_EQ(f.blocks, 1u) << c.name;
        EXPECT_EQ(rec.expected_size, c.expected_size) << c.name;
        EXPECT_EQ(rec.error_offset, 0u) << c.name;
    }
}

TEST(JpgData, HuffmanPlausibility)
{
    struct Case {
        const char* name;
        Bytes window;
        uint64_t position;
        uint64_t size;
        uint32_t expected;
    };
    // 23 bytes in all: 4 of marker and length, 1 of class and id, 16 counts and 2 codes. The size
    // handed to the function includes the marker, as ok.size() does.
    Bytes ok = segment(0xC4, 17 + 2);
    ok[5 + 1] = 2;
    Bytes class1 = ok;
    class1[4] = 0x13;
    Bytes id4 = ok;
    id4[4] = 0x04;
    Bytes full = segment(0xC4, 17 + 255);
    full[5 + 15] = 255;
    Bytes over = segment(0xC4, 17 + 256);
    over[5 + 15] = 255;
    over[5] = 1;
    // The result is 0 for plausible and 2 for not. The full table needs 4 + 17 + 255 = 276 bytes
    // and has them; 256 codes are refused though they fit too. In the last row just the first
    // count, 0, is visible, so the table seems to need 21 bytes and fits a size of 21. Had the two
    // hidden codes been counted, it would need 23 and be refused.
    const Case cases[] = {
        {"two codes", ok, 0, ok.size(), 0},
        {"class 1 id 3", class1, 0, class1.size(), 0},
        {"id 4", id4, 0, id4.size(), 2},
        {"size 17", ok, 0, 17, 2},
        {"255 codes fit", full, 0, full.size(), 0},
        {"256 codes", over, 0, over.size(), 2},
        {"table runs past the segment", ok, 0, 18, 2},
        {"class byte outside the window", Bytes(ok.begin(), ok.begin() + 4), 0, ok.size(), 0},
        // Counts beyond the window count 0: the two codes at count 2 are cut off.
        {"counts cut by the window end", Bytes(ok.begin(), ok.begin() + 6), 0, 21, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(jpg_dht_plausible(c.window.data(), static_cast<uint32_t>(c.window.size()), c.position, c.size),
                  c.expected)
            << c.name;
}

TEST(JpgData, EntropyCodedData)
{
    const Bytes head = cat({kSoi, segment(0xDA, 10)});  // the scan data starts at 16
    struct Case {
        const char* name;
        Bytes scan;
        uint32_t status;
        uint64_t expected_size;
        uint64_t error_offset;
    };
    // In scan data FF 00 and the restart markers are passed over, and segments that may stand
    // between scans are walked. A marker that fits neither stops the file with error_offset set to
    // the byte after its FF: the C0 at index 3 of the scan gives 16 + 3. A bad table stops it too,
    // but behind the segment and without an error offset.
    const Case cases[] = {
        {"stuffed FF 00 and restart markers go on",
         {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xD7, 0x78}, BLOCK_CONTINUE, 512, 0},
        {"end of image", {0x12, 0xFF, 0x00, 0xFF, 0xD9, 0xAB}, BLOCK_STOP, 16 + 5, 0},
        {"frame marker in the data", {0x12, 0x34, 0xFF, 0xC0, 0x00}, BLOCK_STOP, 16 + 3, 16 + 3},
        // A comment and the next scan's header between two scans.
        {"marker segments between scans", {0x12, 0xFF, 0xFE, 0x00, 0x04, 'a', 'b', 0xFF, 0xDA, 0x00, 0x02, 0x55,
                                           0xFF, 0xD9},
         BLOCK_STOP, 16 + 14, 0},
        {"implausible table between scans", {0x12, 0xFF, 0xC4, 0x00, 0x02, 0x55, 0xFF, 0xD9}, BLOCK_STOP, 16 + 5, 0},
        {"fill byte in the data", {0x12, 0xFF, 0xFF, 0xD9}, BLOCK_STOP, 16 + 2, 16 + 2},
    };
    for (const Case& c : cases) {
        const Bytes file = cat({head, c.scan});
        carve_record rec = accepted(file);
        // One block is enough to reach every stop listed. The case that goes on has then read the
        // whole block, so its expected_size is 512, the place where the next call resumes.
        const Followed f = follow(rec, file, 512, 1);
        EXPECT_EQ(f.status, c.status) << c.name;
        EXPECT_EQ(rec.expected_size, c.expected_size) << c.name;
        EXPECT_EQ(rec.error_offset, c.error_offset) << c.name;
    }
}

// The FF is the last byte of one block and the D9 the first of the next, so neither block shows
// the marker alone. The second call sees both because the window still holds the first block, and
// the end is 512 + 1 = 513.
TEST(JpgData, EndOfImageSplitAcrossBlocks)
{
    Bytes file = cat({kSoi, segment(0xDA, 10)});
    file.resize(511, 0x11);
    file.push_back(0xFF);  // offset 511
    file.push_back(0xD9);  // offset 512, first byte of the second block
    carve_record rec = accepted(file);
    const Followed f = follow(rec, file, 512, 5);
    EXPECT_EQ(f.status, BLOCK_STOP);
    EXPECT_EQ(f.blocks, 2u);
    EXPECT_EQ(rec.expected_size, 513u);
}

TEST(JpgData, NewPictureAtABlockStartEndsTheOpenOne)
{
    const Bytes next = cat({kSoi, segment(0xE0, 14)});
    // In entropy-coded data the walk reaches the D8 as a marker: the file
    // ends right before the new picture, none of whose bytes it keeps.
    Bytes file = cat({kSoi, segment(0xDA, 10)});
    file.resize(1024, 0x11);
    file.insert(file.end(), next.begin(), next.end());
    carve_record rec = accepted(file);
    const Followed f = follow(rec, file, 512, 5);
    EXPECT_EQ(f.status, BLOCK_STOP);
    // Blocks one and two hold the 1024 bytes of the open picture. The new start is at 1024, so it
    // takes the third block to find the end, and the size goes back to 1024.
    EXPECT_EQ(f.blocks, 3u);
    EXPECT_EQ(rec.error_offset, 0u);
    EXPECT_EQ(rec.carved_size, 1024u);
    EXPECT_EQ(rec.size_fixed, 1u);

    // In the marker section: a new picture inside a segment that runs past the block end.
    Bytes marker_file = cat({kSoi, segment(0xE1, 1200), sof0(8, 8)});
    // The APP1 segment covers 2 to 1205, so the walk by lengths would step over 1024 without
    // looking. The copied start sits on the block boundary inside it and has to be noticed by
    // itself.
    std::copy(next.begin(), next.end(), marker_file.begin() + 1024);
    carve_record rec2 = accepted(marker_file);
    const Followed f2 = follow(rec2, marker_file, 512, 5);
    EXPECT_EQ(f2.status, BLOCK_STOP);
    EXPECT_EQ(f2.blocks, 3u);
    EXPECT_EQ(rec2.carved_size, 1024u);

    // Past the block start too.
    Bytes mid = cat({kSoi, segment(0xDA, 10)});
    mid.resize(700, 0x11);
    mid.insert(mid.end(), next.begin(), next.end());
    carve_record rec4 = accepted(mid);
    // The new picture begins at 700, inside the second block, so the file ends in the middle of a
    // block and not at a boundary.
    EXPECT_EQ(follow(rec4, mid, 512, 5).blocks, 2u);
    EXPECT_EQ(rec4.carved_size, 700u);

    // FF D8 where the walk expects the next segment is not a new picture.
    Bytes aligned = cat({kSoi, segment(0xE1, 1018)});  // next segment at 1024
    ASSERT_EQ(aligned.size(), 1024u);
    // Here the bytes FF D8 are followed by a length of 2 and are walked like a segment of 4 bytes.
    // The APP2 then takes 1028 to 1535, the scan header starts at 1536, and the file runs on to
    // its end of image.
    const Bytes again = cat({{0xFF, 0xD8, 0x00, 0x02}, segment(0xE2, 504), {0xFF, 0xDA, 0x00, 0x02, 0x00, 0xFF, 0xD9}});
    aligned.insert(aligned.end(), again.begin(), again.end());
    carve_record rec3 = accepted(aligned);
    const Followed f3 = follow(rec3, aligned, 512, 5);
    EXPECT_EQ(f3.status, BLOCK_STOP);
    EXPECT_EQ(rec3.expected_size, aligned.size());
}

TEST(JpgData, ScanCheckWithoutAPositionFallsBackToTheMarkerWalk)
{
    const Bytes file = cat({kSoi, segment(0xE0, 14), {0xFF, 0xDA, 0x00, 0x02, 0x00, 0xFF, 0xD9}});
    carve_record rec{};
    clear_file_recovery(&rec);
    // The record gets the scan check but no expected_size, so there is no position to resume from.
    // Starting in entropy-coded mode would misread the APP0; walking from the start of image finds
    // the scan header and the end at 2 + 18 + 7 = 27.
    rec.block_check = data_check_jpg_scan;
    const Followed f = follow(rec, file, 512, 3);
    EXPECT_EQ(f.status, BLOCK_STOP);
    EXPECT_EQ(rec.expected_size, file.size());
}

TEST(JpgData, ProgressivePictureRunsThroughEveryScan)
{
    // Every scan header after the first is walked as a marker segment, and
    // the file ends right after the end-of-image marker.
    const Bytes jpeg = encode({64, 48, true, 0});
    ASSERT_FALSE(jpeg.empty());
    std::vector<uint64_t> scans;
    // Within entropy-coded data the encoder writes 00 after a data byte of FF, so the pair FF DA
    // there stands for a scan header and not for picture data.
    for (size_t pos = 2; pos + 1 < jpeg.size(); ++pos) {
        if (jpeg[pos] == 0xFF && jpeg[pos + 1] == 0xDA)
            scans.push_back(pos);
    }
    // With more than two scans, the check has to go from scan data back to segments and into scan
    // data again several times.
    ASSERT_GT(scans.size(), 2u);
    Bytes on_disk = jpeg;
    // FF bytes directly behind the picture look like fill bytes before another marker, so a check
    // that read on past the end of image would be led astray.
    on_disk.insert(on_disk.end(), 1024, 0xFF);
    carve_record rec = accepted(jpeg);
    const Followed f = follow(rec, on_disk, 512, 100);
    EXPECT_EQ(f.status, BLOCK_STOP);
    EXPECT_EQ(rec.error_offset, 0u);
    EXPECT_EQ(rec.carved_size, jpeg.size());
    EXPECT_EQ(rec.size_fixed, 1u);
}

// =============================================================================
// TIFF
// =============================================================================

struct Entry {
    // The field order is for the tests, with the defaults last so that {tag, value} is enough. It
    // is not the order in the file, where dir() writes tag, type, count and value.
    uint16_t tag;
    uint32_t value;
    uint16_t type = 2;  // ASCII
    uint32_t count = 1;
};

class Tiff {
public:
    // The buffer has its final size from here on. The writers do not grow it or check offsets, so
    // a test must choose a size that covers everything it writes. ifd0 may point anywhere, even
    // outside the buffer, since it is just stored.
    Tiff(bool big, size_t size, uint32_t ifd0 = 8) : big_(big), bytes_(size, 0)
    {
        bytes_[0] = bytes_[1] = big ? 'M' : 'I';
        u16(2, 42);
        u32(4, ifd0);
    }
    void u16(size_t at, uint16_t v)
    {
        if (big_) {
            bytes_[at] = static_cast<uint8_t>(v >> 8);
            bytes_[at + 1] = static_cast<uint8_t>(v);
        } else {
            put_le16(&bytes_[at], v);
        }
    }
    void u32(size_t at, uint32_t v)
    {
        if (big_) {
            // The shifts are 24, 16, 8 and 0, so the most significant byte comes first: 0x01040000
            // is written as 01 04 00 00.
            for (int i = 0; i < 4; ++i)
                bytes_[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        } else {
            put_le32(&bytes_[at], v);
        }
    }
    // A directory: the count, the entries, the next directory's offset.
    void dir(size_t at, const std::vector<Entry>& entries, uint32_t next = 0)
    {
        u16(at, static_cast<uint16_t>(entries.size()));
        for (size_t k = 0; k < entries.size(); ++k) {
            // Entries are 12 bytes each and follow the two-byte count. For a directory at 8 with
            // two entries they stand at 10 and 22, and the offset of the next directory at 34, so
            // the directory takes 2 + 24 + 4 = 30 bytes.
            const size_t e = at + 2 + 12 * k;
            u16(e, entries[k].tag);
            u16(e + 2, entries[k].type);
            u32(e + 4, entries[k].count);
            u32(e + 8, entries[k].value);
        }
        u32(at + 2 + 12 * entries.size(), next);
    }
    // Copies the closing zero as well, so the string needs size() + 1 bytes of room.
    void text(size_t at, const std::string& s) { memcpy(&bytes_[at], s.c_str(), s.size() + 1); }
    Bytes& bytes() { return bytes_; }

private:
    bool big_;
    Bytes bytes_;
};

// Passes the exact buffer length and no open file. A refused header gives a text that no expected
// extension equals, so it cannot pass for a result.
const char* tif_extension(const Bytes& b)
{
    carve_record rec{};
    if (tif_header_check(b.data(), static_cast<uint32_t>(b.size()), 0, nullptr, &rec) != 1)
        return "(refused)";
    return rec.carved_ext;
}

// IFD0 at 8 with a Make entry pointing to 200.
Bytes with_make(bool big, const std::string& make)
{
    Tiff t(big, 512);
    // Another entry precedes Make, so the search has to step through the directory. The directory
    // ends at 38, well before the text at 200.
    t.dir(8, {{0x0100, 1}, {0x010F, 200}});
    t.text(200, make);
    return t.bytes();
}

// The rows fix how exactly the maker is compared. Case counts, since Sony stays tif; SONY on its
// own gives sr2 but with a model after it arw; PENTAX Corporation needs the blank that follows it.
// Both byte orders have to give the same answers.
TEST(Tif, ExtensionFromMakeMarkerAndDngTag)
{
    struct Case {
        const char* name;
        Bytes file;
        const char* ext;
    };
    std::vector<Case> cases;
    for (bool big : {false, true}) {
        cases.push_back({"NIKON", with_make(big, "NIKON CORPORATION"), "nef"});
        cases.push_back({"Kodak", with_make(big, "Kodak"), "dcr"});
        cases.push_back({"PENTAX Corporation", with_make(big, "PENTAX Corporation "), "pef"});
        cases.push_back({"PENTAX padded", with_make(big, "PENTAX             "), "pef"});
        cases.push_back({"PENTAX without the blank", with_make(big, "PENTAX Corporation"), "tif"});
        cases.push_back({"SONY", with_make(big, "SONY"), "sr2"});
        cases.push_back({"SONY model", with_make(big, "SONY DSC-RX100"), "arw"});
        cases.push_back({"Sony", with_make(big, "Sony"), "tif"});
        cases.push_back({"other maker", with_make(big, "Canon"), "tif"});
        cases.push_back({"no directory entries", Tiff(big, 64).bytes(), "tif"});
    }
    {
        // The first directory is moved to 16 because the marker occupies 8 to 10, where it would
        // usually start.
        Tiff t(true, 512, 16);  // "CR" 02 at 8 wins over the maker
        t.bytes()[8] = 'C';
        t.bytes()[9] = 'R';
        t.bytes()[10] = 0x02;
        t.dir(16, {{0x010F, 200}});
        t.text(200, "NIKON CORPORATION");
        cases.push_back({"CR2 marker", t.bytes(), "cr2"});
    }
    {
        Tiff t(false, 512);  // DNG tag in IFD1 wins over the maker in IFD0
        t.dir(8, {{0x010F, 200}}, 100);
        t.dir(100, {{0x0100, 1}, {0xC612, 0x01040000}});
        t.text(200, "NIKON CORPORATION");
        cases.push_back({"DNG in IFD1", t.bytes(), "dng"});
    }
    {
        Tiff t(true, 512);  // DNG tag only in a SubIFD, which is not followed
        t.dir(8, {{0x014A, 100}});
        t.dir(100, {{0xC612, 0x01040000}});
        cases.push_back({"DNG in a SubIFD", t.bytes(), "tif"});
    }
    {
        Tiff t(false, 512);  // maker in the EXIF sub-directory
        t.dir(8, {{0x0100, 1}, {0x8769, 100}});
        t.dir(100, {{0x9000, 0}, {0x010F, 200}});
        t.text(200, "Kodak");
        cases.push_back({"Make in EXIF", t.bytes(), "dcr"});
    }
    {
        Tiff t(false, 512);  // maker in IFD1
        t.dir(8, {{0x0100, 1}}, 100);
        t.dir(100, {{0x010F, 200}});
        t.text(200, "SONY");
        cases.push_back({"Make in IFD1", t.bytes(), "sr2"});
    }
    {
        Tiff t(false, 512, 0x7FFFFFF0);
        cases.push_back({"IFD0 far outside the buffer", t.bytes(), "tif"});
    }
    for (const Case& c : cases)
        EXPECT_STREQ(tif_extension(c.file), c.ext) << c.name;
}

TEST(Tif, MakeNearTheBufferEndIsNotCompared)
{
    struct Case {
        uint32_t from_end;
        const char* ext;
    };
    // The maker is compared only when more than 20 bytes remain from its offset. In 256 bytes that
    // allows offset 235 but not 236 or 237. The text SONY with its zero would fit in all three
    // places, so it is the limit being tested and not the text.
    const Case cases[] = {{19, "tif"}, {20, "tif"}, {21, "sr2"}};
    for (const Case& c : cases) {
        Tiff t(false, 256);
        t.dir(8, {{0x010F, 256 - c.from_end}});
        t.text(256 - c.from_end, "SONY");
        EXPECT_STREQ(tif_extension(t.bytes()), c.ext) << c.from_end;
    }
}

TEST(Tif, TagSearchStaysInsideTheBuffer)
{
    // The count says 300 entries; the buffer holds 100 and nothing after them.
    for (bool big : {false, true}) {
        // The buffer ends right behind the hundredth entry, at 1210. The entries are written one
        // by one because dir() would also write the next directory's offset, four bytes past the
        // end.
        Tiff t(big, 8 + 2 + 100 * 12);
        std::vector<Entry> entries;
        for (uint16_t k = 0; k < 100; ++k)
            entries.push_back({static_cast<uint16_t>(0x1000 + k), k});
        for (size_t k = 0; k < entries.size(); ++k) {
            t.u16(8 + 2 + 12 * k, entries[k].tag);
            t.u32(8 + 2 + 12 * k + 8, entries[k].value);
        }
        // Tags run from 0x1000 to 0x1063, so the last real entry holds 99. Looking for 0x1064
        // makes the search go on to entry 101, which the count promises but the buffer does not
        // have.
        t.u16(8, 300);
        const Bytes& b = t.bytes();
        uint64_t value = 0;
        EXPECT_EQ(tiff_find_tag(b.data(), static_cast<uint32_t>(b.size()), 0x1063, &value), 1) << big;
        EXPECT_EQ(value, 99u);
        EXPECT_EQ(tiff_find_tag(b.data(), static_cast<uint32_t>(b.size()), 0x1064, &value), 0) << big;
    }

    struct Case {
        const char* name;
        Bytes file;
    };
    std::vector<Case> cases;
    cases.push_back({"seven bytes", Bytes{'I', 'I', 0x2A, 0, 8, 0, 0}});
    cases.push_back({"unknown mark", Bytes(64, 'X')});
    // A directory with one entry needs 2 + 12 = 14 bytes, so 13 is one too few.
    cases.push_back({"IFD0 of 13 bytes", Tiff(false, 8 + 13).bytes()});
    {
        Tiff t(false, 100);  // EXIF pointer past the end
        // Offset 95 leaves 5 bytes of the 100, enough for an entry count but not for an entry.
        t.dir(8, {{0x8769, 95}});
        cases.push_back({"EXIF pointer past the end", t.bytes()});
    }
    {
        Tiff t(true, 100);  // IFD1 pointer past the end
        // Near the top of the 32-bit range: adding 16 to this offset in 32 bits gives 0, so a
        // bounds check that lets the sum wrap would take it for a place inside the buffer.
        t.dir(8, {{0x0100, 1}}, 0xFFFFFFF0);
        cases.push_back({"IFD1 pointer past the end", t.bytes()});
    }
    for (const Case& c : cases) {
        uint64_t value = 0;
        EXPECT_EQ(tiff_find_tag(c.file.data(), static_cast<uint32_t>(c.file.size()), 0x010F, &value), 0) << c.name;
    }
    // The value is handed back even when it points outside the buffer.
    Tiff t(true, 64);
    // tiff_find_tag reports what the entry says and leaves the bounds to its caller. The header
    // check must therefore test the offset before it reads a maker there, and falls back to tif.
    t.dir(8, {{0x010F, 0x7FFFFFFF}});
    uint64_t value = 0;
    EXPECT_EQ(tiff_find_tag(t.bytes().data(), 64, 0x010F, &value), 1);
    EXPECT_EQ(value, 0x7FFFFFFFu);
    EXPECT_STREQ(tif_extension(t.bytes()), "tif");
}

TEST_F(FormatIndex, TiffHeadersAreFoundWithOnlyTifEnabled)
{
    DisableAllFileTypes();
    ASSERT_EQ(SetFileTypeEnabled("tif", 1), 1);
    format_stats* stats = build_format_statistics(file_type_list);
    ASSERT_EQ(stats[0].hint, &tif_hint);
    carve_record current{};
    clear_file_recovery(&current);
    for (bool big : {false, true}) {
        const Bytes block = padded(with_make(big, "NIKON CORPORATION"), 65536);
        carve_record candidate{};
        EXPECT_EQ(signature_lookup(block.data(), 65536, 0, &current, &candidate), &stats[0]) << big;
        EXPECT_STREQ(candidate.carved_ext, "nef");
        // A Nikon file is accepted without a block check, so nothing looks for its end; the test
        // on raw files further down relies on the same rule.
        EXPECT_EQ(candidate.block_check, nullptr);
        EXPECT_EQ(candidate.expected_size, 0u);
        EXPECT_EQ(candidate.min_size, 0u);
    }
    // "MM" with 42 written little-endian is neither header.
    Bytes wrong = with_make(true, "NIKON CORPORATION");
    wrong[2] = 0x2A;
    wrong[3] = 0x00;
    const Bytes block = padded(wrong, 65536);
    carve_record candidate{};
    EXPECT_EQ(signature_lookup(block.data(), 65536, 0, &current, &candidate), nullptr);
    EXPECT_EQ(tif_header_check(block.data(), 65536, 0, &current, &candidate), 0);
    free(stats);
}

// ---- where a TIFF ends -------------------------------------------------------

constexpr uint64_t kTifAt = 16 * 512;

// kept is filled only if the check stopped, so an empty vector with stopped false means that no
// end was found.
struct TifCarved {
    bool stopped = false;
    uint64_t blocks = 0;  // blocks judged, the one that stopped included
    Bytes kept;           // the carved file as the loop leaves it at the stop
};

// Carves `file` from a memory disk as the carving loop does: the header
// check on the window of its first block, then each block appended to the
// carved file before the block check judges it, until a stop or 64 KiB past
// the file. After the file the disk holds foreign bytes (a pattern that
// differs at every offset) or, with `free_space`, zeros.
TifCarved carve_tif(const Bytes& file, bool free_space, uint32_t block)
{
    mem_disk_options opt;
    // Rounded down to whole sectors. The 128 KiB behind the file cover the 65536 bytes the header
    // check is told it has, as well as the 64 KiB the loop reads on past the file, including a
    // last block that sticks out. A file of 4096 bytes gives 143360, which is 280 sectors.
    opt.size = (kTifAt + file.size() + (128 << 10)) / 512 * 512;
    disk_record* record = mem_disk_new(opt);
    std::vector<uint8_t>& disk = mem_disk_state_of(record)->bytes;
    // Clears everything from the file's position on, and the file is copied over it next; in the
    // other order the file itself would be wiped.
    if (free_space)
        std::fill(disk.begin() + kTifAt, disk.end(), 0);
    std::copy(file.begin(), file.end(), disk.begin() + kTifAt);
    auto* source = new KVDisk(record);
    kvset_source_disk(source);

    TifCarved out;
    carve_record rec{};
    clear_file_recovery(&rec);
    EXPECT_EQ(tif_header_check(disk.data() + kTifAt, 65536, 0, nullptr, &rec), 1);
    strcpy(rec.carved_name, "f0000016.tif");
    rec.vfile = kvfopen(rec.carved_name);
    const uint64_t last = kTifAt + file.size() + (64 << 10);
    for (uint64_t at = kTifAt; at < last && !out.stopped; at += block) {
        // The block goes into rec.vfile before it is judged, so during the check the carved file
        // already covers the second half of the window, while carved_size still counts just the
        // blocks before it.
        kvappend_block(at, block, rec.vfile);
        ++out.blocks;
        uint32_t status = BLOCK_CONTINUE;
        // The window starts one block before the current one. For the first block that is still on
        // the disk, because the file starts at 8192 and the largest block used is 4096.
        if (rec.block_check != nullptr)
            status = rec.block_check(disk.data() + at - block, 2 * block, &rec);
        if (rec.size_fixed == 0)
            rec.carved_size += block;
        out.stopped = status == BLOCK_STOP;
    }
    if (out.stopped) {
        // Whole blocks were appended, so the carved file can be longer than the size the check
        // settled on. A file ending at 1000 has 1024 bytes after two blocks of 512 and is cut back
        // by 24.
        kvftruncate(rec.vfile, rec.carved_size);
        out.kept.resize(rec.carved_size);
        EXPECT_EQ(read_vfile(rec.vfile, 0, out.kept.data(), static_cast<uint32_t>(out.kept.size())),
                  static_cast<int64_t>(out.kept.size()));
    }
    kvcollect_descriptors();
    // The source disk is a process-wide pointer, so it is cleared before the object it refers to
    // is deleted.
    kvset_source_disk(nullptr);
    delete source;
    return out;
}

// The TIFFs of tests/fixtures/images.d/tiffs.sh, by name.
Bytes fixture_tiff(const std::string& name)
{
    const std::string dir = KV_IMAGE_DIR;
    std::ifstream list(dir + "/carve_tiffs.list");
    std::string n;
    uint64_t offset = 0;
    size_t size = 0;
    // The list holds a name, an offset into the image and a size for each file. A missing list
    // ends the loop at once, and the caller gets an empty result, as for an unknown name.
    while (list >> n >> offset >> size) {
        if (n != name)
            continue;
        std::ifstream in(dir + "/carve_tiffs.img", std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        Bytes b(size);
        in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(size));
        // A short or failed read sets the stream's fail state. Returning nothing then keeps a
        // partly filled buffer from being taken for the fixture; the test asserts that the file is
        // not empty.
        return in ? b : Bytes();
    }
    return {};
}

TEST(TifData, RealFilesEndWhereTheirDirectoriesAndDataEnd)
{
    struct Row {
        const char* file;
        // Bytes kept past the end when zeros follow: a file that ends on an
        // odd byte cannot tell a following zero from the pad byte that other
        // writers add there.
        uint64_t zeros_kept;
    };
    const Row rows[] = {
        {"strips.tif", 0},  // the directory after the strips
        {"lzw.tif", 0},     // offsets and byte counts of 25 strips out of line
        {"zip.tif", 0},
        {"tiles.tif", 0},
        {"msb.tif", 0},     // big-endian
        {"pages.tif", 0},   // three directories in a chain, each after its strips
        {"exif.tif", 0},    // directories first; the last strip and its pad byte end it
        {"odd.tif", 1},
    };
    for (const Row& r : rows) {
        const Bytes file = fixture_tiff(r.file);
        ASSERT_FALSE(file.empty()) << r.file << ": not in carve_tiffs.list";
        // Foreign bytes show that the end does not depend on what follows; zeros show how the pad
        // byte is treated. The file must also end in the same place whether it is judged in small
        // or large blocks.
        for (bool free_space : {false, true}) {
            for (uint32_t block : {512u, 4096u}) {
                SCOPED_TRACE(std::string(r.file) + (free_space ? " before free space" : " before foreign bytes") +
                             ", blocks of " + std::to_string(block));
                const TifCarved c = carve_tif(file, free_space, block);
                ASSERT_TRUE(c.stopped);
                const uint64_t extra = free_space ? r.zeros_kept : 0;
                // For odd.tif before free space the expected file is one byte longer and that byte
                // is zero. In the other cases it is the fixture unchanged.
                Bytes want = file;
                want.resize(file.size() + extra, 0);
                EXPECT_TRUE(c.kept == want) << "kept " << c.kept.size() << " of " << want.size() << " bytes";
                // Ended in the block that holds its last byte.
                EXPECT_EQ(c.blocks, (want.size() + block - 1) / block);
            }
        }
    }
}

// Part one lists files whose end can be computed: the furthest byte that a directory or its data
// reaches. In the rest something cannot be sized or followed, and then no end is given at all,
// even where a strip with a known end is present.
TEST(TifData, DirectoriesThatCannotBeFollowedLeaveTheLoopsEnd)
{
    constexpr uint16_t kShort = 3;
    constexpr uint16_t kLong = 4;
    // A strip at 100 of 900 bytes: the file ends at 1000.
    const std::vector<Entry> strip = {{0x0100, 1, kShort}, {0x0111, 100, kLong}, {0x0117, 900, kLong}};
    struct Case {
        const char* name;
        Bytes file;
        uint64_t end;  // 0: no end found
    };
    std::vector<Case> cases;
    for (bool big : {false, true}) {
        // The buffer goes on with zeros to 4096 but the strip ends at 100 + 900 = 1000, so the
        // check must stop in the second block and keep exactly 1000 bytes.
        Tiff t(big, 4096);
        t.dir(8, strip);
        cases.push_back({big ? "strip, big-endian" : "strip", t.bytes(), 1000});
    }
    {
        Tiff t(false, 4096);  // the next directory is the first again
        // The next offset points back to 8. The walk has to recognise a directory it has already
        // seen, since following it would never finish; the end is still taken from the strip.
        t.dir(8, strip, 8);
        cases.push_back({"chain looping back", t.bytes(), 1000});
    }
    {
        // EXIF directory at 2000, past the strip; its value runs to 2130.
        Tiff t(true, 4096);
        std::vector<Entry> e = strip;
        e.push_back({0x8769, 2000, kLong});
        t.dir(8, e);
        // The directory itself ends at 2000 + 2 + 12 + 4 = 2018, and its 30-byte text runs from
        // 2100 to 2130. The largest of 1000, 2018 and 2130 is the end of the file.
        t.dir(2000, {{0x9003, 2100, 2, 30}});
        cases.push_back({"EXIF directory after the strip", t.bytes(), 2130});
    }
    {
        Tiff t(false, 4096);
        t.dir(8, {{0x0100, 1, kShort}, {0x0111, 100, kLong}});
        cases.push_back({"offsets without byte counts", t.bytes(), 0});
    }
    {
        Tiff t(false, 4096);
        t.dir(8, {});
        cases.push_back({"directory without entries", t.bytes(), 0});
    }
    {
        Tiff t(false, 4096);
        std::vector<Entry> e = strip;
        // The size of the value is the count times the size of the type, and 0x40 has no known
        // size, so 8 of them could reach anywhere. Keeping the strip's end of 1000 might cut that
        // data off.
        e.push_back({0xC000, 3000, 0x40, 8});
        t.dir(8, e);
        cases.push_back({"field type not known", t.bytes(), 0});
    }
    {
        Tiff t(false, 4096);
        std::vector<Entry> e = strip;
        e.push_back({0x0207, 3000, kLong});
        t.dir(8, e);
        cases.push_back({"old-style JPEG tables", t.bytes(), 0});
    }
    {
        Tiff t(false, 4096);
        // Such a directory would take 2 + 60000 + 4 bytes. The loop reads on for 64 KiB past the
        // file, so that many bytes do get carved, and the case still expects no end.
        t.u16(8, 5000);
        cases.push_back({"5000 entries", t.bytes(), 0});
    }
    {
        // 300 directories of one entry each, one after the other.
        Tiff t(false, 8 + 300 * 18);
        // A directory of one entry takes 2 + 12 + 4 = 18 bytes, so they lie back to back and fill
        // the buffer exactly. The chain is well formed and closes with 0; it is given up for its
        // length alone.
        for (uint32_t k = 0; k < 300; ++k)
            t.dir(8 + 18 * k, {{0x0100, 1, kShort}}, k + 1 < 300 ? 8 + 18 * (k + 1) : 0);
        cases.push_back({"300 directories", t.bytes(), 0});
    }
    cases.push_back({"first directory far past the file", Tiff(false, 4096, 0x7FFFFFF0).bytes(), 0});
    {
        // An offset of 4 would make the header's own offset field the start of the directory.
        Tiff t(false, 4096, 4);
        cases.push_back({"first directory inside the header", t.bytes(), 0});
    }
    // Raw files keep the loop's end: their maker notes point at data that no directory sizes.
    cases.push_back({"raw file", with_make(false, "NIKON CORPORATION"), 0});

    for (const Case& c : cases) {
        const TifCarved carved = carve_tif(c.file, false, 512);
        // Stopping is tested in both directions: a case with an end must stop, and one without
        // must run on until the loop gives up 64 KiB past the file.
        EXPECT_EQ(carved.stopped, c.end != 0) << c.name;
        if (c.end != 0) {
            EXPECT_TRUE(carved.kept == Bytes(c.file.begin(), c.file.begin() + c.end))
                << c.name << ": kept " << carved.kept.size();
        }
    }
}

// =============================================================================
// Damaged data
// =============================================================================

// Damaged and cut copies of valid files, in buffers of their exact size, so
// that the sanitizers see any read past the end.
TEST(Damage, ChecksStayInsideTheirBuffers)
{
    const Bytes jpeg = encode({64, 48, false, 1});
    const Bytes progressive = encode({64, 48, true, 0});
    // Holds a directory, an EXIF directory at 60 and a second directory at 120, so that damage can
    // hit each kind of pointer that the tag search follows.
    Tiff tiff(false, 300);
    tiff.dir(8, {{0x0100, 1}, {0x8769, 60}}, 120);
    tiff.dir(60, {{0x010F, 200}});
    tiff.dir(120, {{0xC612, 1}});
    tiff.text(200, "SONY");
    const Bytes sources[] = {jpeg, progressive, tiff.bytes(), with_make(true, "NIKON CORPORATION")};

    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so a failing round comes back on the next
    // run. The low eight bits are dropped because they repeat after short periods in such a
    // generator.
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 3000; ++round) {
        Bytes b = sources[round % 4];
        // The new length lies between 0 and the full size, both included, so empty buffers are
        // tested as well as uncut ones.
        b.resize(next() % (b.size() + 1));
        const int flips = static_cast<int>(next() % 8);
        for (int k = 0; k < flips && !b.empty(); ++k)
            b[next() % b.size()] = static_cast<uint8_t>(next());
        // Every third round gets a valid start of image. As 3 and 4 share no factor, this falls on
        // each of the four sources in turn, the TIFFs included.
        if (round % 3 == 0 && b.size() > 3) {
            b[0] = 0xFF;  // keep a start the checks get past
            b[1] = 0xD8;
        }
        const uint32_t size = static_cast<uint32_t>(b.size());
        carve_record rec{};
        // The results are ignored here and below, because damaged input may rightly be accepted or
        // refused. The test is about which bytes are read.
        jpg_header_check(b.data(), size, 0, nullptr, &rec);
        tif_header_check(b.data(), size, 0, nullptr, &rec);
        uint32_t height = 0;
        uint32_t width = 0;
        jpg_sof0_size(b.data(), size, &height, &width);
        uint64_t value = 0;
        tiff_find_tag(b.data(), size, 0x010F, &value);

        // Set up by hand so that the block checks run even when the header check refused the
        // bytes.
        carve_record follow_rec{};
        clear_file_recovery(&follow_rec);
        follow_rec.block_check = data_check_jpg;
        follow_rec.expected_size = 2;
        const uint32_t block_size = 512u << (next() % 3);
        // The two extra blocks cover a partly filled last block and at least one block of zeros
        // behind the data. An empty buffer still gets two calls.
        follow(follow_rec, b, block_size, b.size() / block_size + 2);
    }
}

// =============================================================================
// libjpeg memory pool
// =============================================================================

bool in_pool(const void* p)
{
    // A null base means that the thread has no pool yet, and then no pointer counts as inside.
    const uint8_t* base = jpeg_pool_base();
    const auto* b = static_cast<const uint8_t*>(p);
    return base != nullptr && b >= base && b < base + kJpegPoolSize;
}

TEST(JpegPool, EveryCreateStartsAtTheBeginningOfThePool)
{
    jpeg_error_mgr err;
    jpeg_decompress_struct a;
    a.err = jpeg_std_error(&err);
    jpeg_create_decompress(&a);
    ASSERT_NE(jpeg_pool_base(), nullptr);
    EXPECT_EQ(a.mem->max_alloc_chunk, 1000000000);
    EXPECT_EQ(a.mem->max_memory_to_use, 0);
    ASSERT_TRUE(in_pool(a.marker));
    ASSERT_TRUE(in_pool(a.master));
    // Takes the lowest of three structures, so the test does not depend on which of them libjpeg
    // allocates first. The 32 bytes of slack below leave room for alignment and bookkeeping in
    // front of it.
    const uint8_t* first = std::min({reinterpret_cast<const uint8_t*>(a.marker),
                                     reinterpret_cast<const uint8_t*>(a.inputctl),
                                     reinterpret_cast<const uint8_t*>(a.master)});
    EXPECT_GE(first, jpeg_pool_base() + kJpegPoolStart);
    EXPECT_LT(first, jpeg_pool_base() + kJpegPoolStart + 32);
    const uint32_t level_after_a = jpeg_pool_fill_level();

    jpeg_decompress_struct b;
    b.err = jpeg_std_error(&err);
    jpeg_create_decompress(&b);
    // Both objects are given the same memory manager, and the equal addresses below show that the
    // second create reuses the memory of the first. The structures of `a` are overwritten, so it
    // must not be used for decoding after this; here it is merely destroyed.
    EXPECT_EQ(b.mem, a.mem);
    EXPECT_EQ(static_cast<void*>(b.marker), static_cast<void*>(a.marker));
    EXPECT_EQ(static_cast<void*>(b.master), static_cast<void*>(a.master));
    EXPECT_EQ(jpeg_pool_fill_level(), level_after_a);

    jpeg_compress_struct c;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    EXPECT_EQ(c.mem, a.mem);
    jpeg_destroy_compress(&c);
    jpeg_destroy_decompress(&b);
    jpeg_destroy_decompress(&a);
}

TEST(JpegPool, PicturesRoundTripThroughThePool)
{
    // Odd sizes and 4:2:0 exercise padded rows; progressive ones the
    // whole-image coefficient arrays of encoder and decoder.
    struct Case {
        const char* name;
        EncodeParams params;
    };
    const Case cases[] = {
        {"baseline 173x61", {173, 61, false, 0}},
        {"progressive 173x61", {173, 61, true, 0}},
        {"baseline with restarts 300x200", {300, 200, false, 2}},
        {"progressive 1x1", {1, 1, true, 0}},
    };
    for (const Case& c : cases) {
        const Bytes jpeg = encode(c.params);
        ASSERT_FALSE(jpeg.empty()) << c.name;
        // The encoder has been destroyed by now, and the level must be back within the fixed pool
        // before the decoder starts.
        EXPECT_LE(jpeg_pool_fill_level(), kJpegPoolSize);
        const Decoded d = decode(jpeg);
        ASSERT_EQ(d.code, 0) << c.name;
        ASSERT_EQ(d.width, c.params.width) << c.name;
        ASSERT_EQ(d.height, c.params.height) << c.name;
        const Bytes original = gradient(c.params.width, c.params.height);
        // Largest difference of any single channel value. JPEG is lossy, so the pictures are
        // compared within a tolerance; a smooth gradient stays close, while rows mixed up in the
        // pool would show as large jumps.
        int worst = 0;
        for (size_t k = 0; k < original.size(); ++k)
            worst = std::max(worst, std::abs(int(original[k]) - int(d.pixels[k])));
        EXPECT_LE(worst, 40) << c.name;
    }
}

// A small progressive picture whose frame claims width x height: its
// coefficient arrays are sized by the claim, its data runs out at once.
Bytes progressive_claiming(uint16_t width, uint16_t height)
{
    Bytes jpeg = encode({16, 16, true, 0});
    // 0xC2 is the progressive frame header. find_segment returns 0 if it is missing, and patching
    // from there would overwrite the start of the file.
    const size_t sof = find_segment(jpeg, 0xC2);
    EXPECT_NE(sof, 0u);
    if (sof == 0)
        return {};
    // Behind the marker, the length and the precision byte come the height at 5 and the width at
    // 7, high byte first. 4000 is 0x0FA0 and is written as 0F A0.
    jpeg[sof + 5] = static_cast<uint8_t>(height >> 8);
    jpeg[sof + 6] = static_cast<uint8_t>(height);
    jpeg[sof + 7] = static_cast<uint8_t>(width >> 8);
    jpeg[sof + 8] = static_cast<uint8_t>(width);
    return jpeg;
}

TEST(JpegPool, LargeProgressivePictureGrowsThePoolAndGivesItBack)
{
    // 4000x4000: about 48 MB of coefficient arrays, far beyond the fixed pool.
    const Decoded d = decode(progressive_claiming(4000, 4000));
    // Running out of data is just a warning in libjpeg: it supplies an end of image and fills in
    // the rest, so jump_on_error is not called and the code stays 0.
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(d.width, 4000);
    EXPECT_EQ(d.height, 4000);
    EXPECT_LE(jpeg_pool_fill_level(), kJpegPoolSize);
    // Destroying the object gave the growth back.
    EXPECT_EQ(jpeg_pool_grown_bytes(), 0u);

    // The next create takes the whole pool back.
    const Decoded again = decode(encode({16, 16, true, 0}));
    EXPECT_EQ(again.code, 0);
    // A small picture must need less than half of the pool. If a create went on from where the
    // large picture left off, the level would be higher.
    EXPECT_LT(jpeg_pool_fill_level(), kJpegPoolSize / 2);
}

TEST(JpegPool, PictureBeyondTheLimitFailsWithOutOfMemory)
{
    // 65500x65500: gigabytes of coefficient arrays; refused before any is taken.
    const Decoded d = decode(progressive_claiming(65500, 65500));
    // 65500 is the largest dimension libjpeg accepts, so the frame itself passes and the failure
    // comes from the memory request. It is raised inside jpeg_start_decompress, before
    // decompress_raw sizes the pixel vector.
    EXPECT_EQ(d.code, JERR_OUT_OF_MEMORY);
    EXPECT_LE(jpeg_pool_fill_level(), kJpegPoolSize);
    EXPECT_EQ(jpeg_pool_grown_bytes(), 0u);

    // The failed decode left through longjmp, so this shows that the clean-up on that path leaves
    // the pool usable.
    const Decoded again = decode(encode({16, 16, true, 0}));
    EXPECT_EQ(again.code, 0);
    EXPECT_LT(jpeg_pool_fill_level(), kJpegPoolSize / 2);
}

TEST(JpegPool, DestroyingAnOlderObjectLeavesTheNewerOnesGrowth)
{
    jpeg_error_mgr err;
    jpeg_decompress_struct older;
    older.err = jpeg_std_error(&err);
    jpeg_create_decompress(&older);
    jpeg_decompress_struct newer;
    newer.err = jpeg_std_error(&err);
    jpeg_create_decompress(&newer);
    // Twice the size of the pool cannot fit into it, so this request has to be met by growth, and
    // that growth belongs to the newer object.
    void* big = newer.mem->alloc_large(reinterpret_cast<j_common_ptr>(&newer), JPOOL_IMAGE, 2 * kJpegPoolSize);
    ASSERT_NE(big, nullptr);
    EXPECT_GE(jpeg_pool_grown_bytes(), 2u * kJpegPoolSize);
    jpeg_destroy_decompress(&older);
    EXPECT_GE(jpeg_pool_grown_bytes(), 2u * kJpegPoolSize);
    // Writes to every byte after the older object is gone. If its destruction had released the
    // memory, a sanitizer would report this line.
    memset(big, 0x5A, 2 * kJpegPoolSize);
    jpeg_destroy_decompress(&newer);
    EXPECT_EQ(jpeg_pool_grown_bytes(), 0u);
}

TEST(JpegPool, ThreadsDecodeAtOnceEachInItsOwnPool)
{
    // Baseline and progressive, each thread its own picture, many rounds:
    // every decode must give what a decode on its own gives.
    const Bytes pictures[2] = {encode({321, 207, false, 0}), encode({259, 333, true, 0})};
    Decoded expected[2];
    for (int i = 0; i < 2; ++i) {
        // The reference pictures are decoded before any thread starts, with nothing running beside
        // them. This also gives the main thread its own pool, which the last comparison needs.
        expected[i] = decode(pictures[i]);
        ASSERT_EQ(expected[i].code, 0);
    }
    const uint8_t* pools[2] = {nullptr, nullptr};
    int mismatches[2] = {0, 0};
    // Works as a meeting point: neither thread leaves until both have stored their pool address. A
    // thread that ended early could have its pool released and the same address handed to the
    // other, which would look like sharing.
    std::atomic<int> arrived{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 60; ++round) {
                const Decoded d = decode(pictures[i]);
                // Each thread writes only the array elements of its own index, so no lock is
                // needed. Errors are counted rather than asserted here, and the main thread reads
                // the counts after the joins.
                if (d.code != 0 || d.pixels != expected[i].pixels)
                    ++mismatches[i];
            }
            // Both threads still live here, so their pools are distinct
            // unless they are shared.
            pools[i] = jpeg_pool_base();
            ++arrived;
            while (arrived.load() < 2)
                std::this_thread::yield();
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(mismatches[0], 0);
    EXPECT_EQ(mismatches[1], 0);
    ASSERT_NE(pools[0], nullptr);
    EXPECT_NE(pools[0], pools[1]);
    EXPECT_NE(pools[0], jpeg_pool_base());
}

}  // namespace
