// Format checkers of images (bmp, gif, ico, pcx, png/mng/jng, psd, ps/eps,
// raw, crw, x3f), of small formats (dwg, asf, chm, flv, rar, rm, swf) and of
// QuickTime/MP4 (mov): header checks through the signature index and
// directly, and block checks fed block by block as the carving loop does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "carve.h"
#include "common.h"
#include "file_hint.h"
#include "formats.h"
#include "kvdisk.h"
#include "mem_disk.h"
#include "signature.h"
#include "vfile.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- byte builders -----------------------------------------------------------

void add(Bytes& v, const std::string& s)
{
    v.insert(v.end(), s.begin(), s.end());
}
void add_u8(Bytes& v, uint8_t x)
{
    v.push_back(x);
}
void add_le16(Bytes& v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void add_le32(Bytes& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void add_le64(Bytes& v, uint64_t x)
{
    add_le32(v, static_cast<uint32_t>(x));
    add_le32(v, static_cast<uint32_t>(x >> 32));
}
void add_be16(Bytes& v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}
void add_be32(Bytes& v, uint32_t x)
{
    for (int i = 3; i >= 0; --i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void add_be64(Bytes& v, uint64_t x)
{
    add_be32(v, static_cast<uint32_t>(x >> 32));
    add_be32(v, static_cast<uint32_t>(x));
}
void add_fill(Bytes& v, size_t n, uint8_t byte)
{
    v.insert(v.end(), n, byte);
}
void set_le32(Bytes& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
Bytes bytes_of(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

uint32_t crc32_of(const uint8_t* p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// ---- sample files --------------------------------------------------------------

Bytes bmp_file(uint32_t file_size = 1000, uint32_t pixel_offset = 54, uint8_t info_size = 40)
{
    Bytes v;
    add(v, "BM");
    add_le32(v, file_size);
    add_le32(v, 0);
    add_le32(v, pixel_offset);
    add_le32(v, info_size);
    add_le32(v, 16);  // width
    add_le32(v, 16);  // height
    add_le16(v, 1);
    add_le16(v, 24);
    add_fill(v, file_size > v.size() ? file_size - v.size() : 0, 0x55);
    return v;
}

// A GIF89a: optional 256-colour global table, a graphic control and a
// comment extension, one image with a 2-entry local table and `image_blocks`
// data sub-blocks, then the trailer. Data bytes are ';' and ',' on purpose.
Bytes gif_file(bool global_table = true, std::vector<uint8_t> image_blocks = {255, 255, 255, 100})
{
    Bytes v;
    add(v, "GIF89a");
    add_le16(v, 40);
    add_le16(v, 30);
    add_u8(v, global_table ? 0xF7 : 0x00);
    add_u8(v, 0);
    add_u8(v, 0);
    if (global_table) {
        for (int i = 0; i < 768; ++i)
            add_u8(v, static_cast<uint8_t>(i));
    }
    const uint8_t gce[] = {'!', 0xF9, 4, 0, 0, 0, 0, 0};
    v.insert(v.end(), gce, gce + sizeof gce);
    add(v, "!\xFE");
    add_u8(v, 5);
    add(v, "hello");
    add_u8(v, 0);
    add(v, ",");
    add_le16(v, 0);
    add_le16(v, 0);
    add_le16(v, 40);
    add_le16(v, 30);
    add_u8(v, 0x80);  // local table of 2 entries
    add_fill(v, 6, 0x11);
    add_u8(v, 2);  // LZW minimum code size
    for (uint8_t n : image_blocks) {
        add_u8(v, n);
        for (unsigned i = 0; i < n; ++i)
            add_u8(v, i % 2 == 0 ? ';' : ',');
    }
    add_u8(v, 0);
    add(v, ";");
    return v;
}

Bytes ico_file(uint8_t width = 16, uint8_t height = 16, uint16_t bits = 32, uint32_t offset = 22)
{
    const uint32_t image_size = 40 + 16 * 16 * 4 + 16 * 4;
    Bytes v;
    add_le16(v, 0);
    add_le16(v, 1);
    add_le16(v, 1);
    add_u8(v, width);
    add_u8(v, height);
    add_u8(v, 0);  // colours
    add_u8(v, 0);  // reserved
    add_le16(v, 1);
    add_le16(v, bits);
    add_le32(v, image_size);
    add_le32(v, offset);
    add_fill(v, image_size, 0x33);
    return v;
}

Bytes pcx_file()
{
    Bytes v(128, 0);
    v[0] = 10;
    v[1] = 5;  // version
    v[2] = 1;  // RLE
    v[3] = 8;  // bits per pixel
    v[8] = 15;   // xmax
    v[10] = 15;  // ymax
    v[12] = 72;  // dpi
    v[14] = 72;
    v[65] = 1;   // planes
    v[66] = 16;  // bytes per line
    add_fill(v, 300, 0xC1);
    return v;
}

void png_chunk(Bytes& v, const char* type, const Bytes& data)
{
    add_be32(v, static_cast<uint32_t>(data.size()));
    const size_t start = v.size();
    add(v, std::string(type, 4));
    v.insert(v.end(), data.begin(), data.end());
    add_be32(v, crc32_of(v.data() + start, v.size() - start));
}

const uint8_t kPngSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const uint8_t kMngSig[8] = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const uint8_t kJngSig[8] = {0x8B, 'J', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// A real 64 x 40 grey PNG: IHDR, tEXt, `extra` (a chunk type or empty), IDAT
// holding a zlib stream of one stored block, IEND.
Bytes png_file(const char* extra = nullptr, size_t extra_length = 40)
{
    Bytes v(kPngSig, kPngSig + 8);
    Bytes ihdr;
    add_be32(ihdr, 64);
    add_be32(ihdr, 40);
    const uint8_t rest[] = {8, 0, 0, 0, 0};
    ihdr.insert(ihdr.end(), rest, rest + 5);
    png_chunk(v, "IHDR", ihdr);
    png_chunk(v, "tEXt", bytes_of(std::string("Comment\0made by hand", 20)));
    if (extra != nullptr)
        png_chunk(v, extra, Bytes(extra_length, 0x42));
    Bytes raw;
    for (int y = 0; y < 40; ++y) {
        add_u8(raw, 0);
        for (int x = 0; x < 64; ++x)
            add_u8(raw, static_cast<uint8_t>(x * 4 + y));
    }
    Bytes z = {0x78, 0x01, 0x01};
    add_le16(z, static_cast<uint16_t>(raw.size()));
    add_le16(z, static_cast<uint16_t>(~raw.size()));
    z.insert(z.end(), raw.begin(), raw.end());
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    add_be32(z, (b << 16) | a);
    png_chunk(v, "IDAT", z);
    png_chunk(v, "IEND", {});
    return v;
}

Bytes mng_file(const char* extra = nullptr)
{
    Bytes v(kMngSig, kMngSig + 8);
    png_chunk(v, "MHDR", Bytes(28, 0));
    if (extra != nullptr)
        png_chunk(v, extra, Bytes(700, 0x42));
    png_chunk(v, "TERM", Bytes(1, 0));
    png_chunk(v, "MEND", {});
    return v;
}

Bytes jng_file()
{
    Bytes v(kJngSig, kJngSig + 8);
    png_chunk(v, "JHDR", Bytes(16, 0));
    png_chunk(v, "JDAT", Bytes(900, 0x42));
    png_chunk(v, "IEND", {});
    return v;
}

// Header, then the colour mode data, image resources and layer sections of
// the given lengths, then some image data.
// With `rle`, the 3 x 40 rows are RLE coded: a table of their byte counts,
// then the rows (64 bytes each, sent as two runs of 32 in 4 bytes).
Bytes psd_file(uint32_t colour = 0, uint32_t resources = 3000, uint32_t layers = 200, bool rle = false)
{
    Bytes v;
    add(v, "8BPS");
    add_be16(v, 1);
    add_fill(v, 6, 0);
    add_be16(v, 3);
    add_be32(v, 40);
    add_be32(v, 64);
    add_be16(v, 8);
    add_be16(v, 3);
    for (uint32_t length : {colour, resources, layers}) {
        add_be32(v, length);
        add_fill(v, length < 100000 ? length : 0, 0x77);
    }
    add_be16(v, rle ? 1 : 0);
    if (!rle) {
        add_fill(v, 3 * 40 * 64, 0x99);
        return v;
    }
    for (int row = 0; row < 3 * 40; ++row)
        add_be16(v, 4);
    for (int row = 0; row < 3 * 40; ++row)
        for (uint8_t b : {0xE1, 0x99, 0xE1, 0x98})
            add_u8(v, b);
    return v;
}

Bytes ps_file(const std::string& first_line, size_t eof_at, size_t total)
{
    Bytes v = bytes_of(first_line);
    v.resize(total, 'x');
    if (eof_at + 5 <= total) {
        memcpy(v.data() + eof_at, "%%EOF", 5);
        v[eof_at - 1] = '\n';  // the marker begins a line
    }
    return v;
}

Bytes raw_file()
{
    Bytes v(25, 0x20);
    add(v, "ARECOYK");
    add_fill(v, 200, 0x01);
    return v;
}

Bytes crw_file(const char* order = "II")
{
    Bytes v;
    add(v, order);
    add_le32(v, 26);
    add(v, "HEAPCCDR");
    add_fill(v, 200, 0);
    return v;
}

Bytes x3f_file(uint32_t rotation = 90)
{
    Bytes v;
    add(v, "FOVb");
    add_fill(v, 32, 0);
    add_le32(v, rotation);
    add_fill(v, 200, 0x05);
    return v;
}

Bytes dwg_file(const char* version)
{
    Bytes v;
    add(v, version);
    add_fill(v, 5, 0);
    add_fill(v, 100, 0x41);
    return v;
}

const uint8_t kAsfHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kAsfFilePropertiesGuid[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                            0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

struct asf_object {
    uint8_t guid_byte;  // 0: File Properties, else an object of another kind
    uint64_t size;
};

// An ASF header object holding `objects`; the File Properties Object gives `file_size`.
Bytes asf_file(const std::vector<asf_object>& objects, uint64_t file_size = 123456, uint32_t count = 0)
{
    Bytes v(kAsfHeaderGuid, kAsfHeaderGuid + 16);
    add_le64(v, 5000);
    add_le32(v, count != 0 ? count : static_cast<uint32_t>(objects.size()));
    add_u8(v, 1);
    add_u8(v, 2);
    for (const asf_object& o : objects) {
        const size_t start = v.size();
        if (o.guid_byte == 0)
            v.insert(v.end(), kAsfFilePropertiesGuid, kAsfFilePropertiesGuid + 16);
        else
            add_fill(v, 16, o.guid_byte);
        add_le64(v, o.size);
        add_fill(v, 16, 0xAB);  // file ID
        add_le64(v, file_size);
        // Objects are laid out at their sizes; one the walk cannot pass gets 104 bytes.
        const uint64_t length = o.size == 0 || o.size > (1u << 20) ? 104 : o.size;
        v.resize(start + length, 0);
    }
    add_fill(v, 100, 0);
    return v;
}

Bytes chm_file(uint32_t size_field)
{
    const uint8_t magic[16] = {'I', 'T', 'S', 'F', 3, 0, 0, 0, 0x60, 0, 0, 0, 1, 0, 0, 0};
    Bytes v(magic, magic + 16);
    add_fill(v, 104 - 16, 0);
    add_le32(v, size_field);
    add_fill(v, 100, 0);
    return v;
}

Bytes flv_file(uint8_t flags)
{
    Bytes v;
    add(v, "FLV");
    add_u8(v, 1);
    add_u8(v, flags);
    add_be32(v, 9);
    add_fill(v, 100, 0);
    return v;
}

Bytes rar_file()
{
    Bytes v = bytes_of(std::string("Rar!\x1A\x07\x00", 7));
    add_fill(v, 100, 0x10);
    return v;
}

Bytes rm_file()
{
    Bytes v = bytes_of(std::string(".RMF\0\0\0\x12\0", 9));
    add_fill(v, 100, 0x10);
    return v;
}

Bytes swf_file(const char* magic, uint8_t version, uint32_t length, uint8_t byte8 = 0x78)
{
    Bytes v;
    add(v, magic);
    add_u8(v, version);
    add_le32(v, length);
    add_u8(v, byte8);
    add_fill(v, 100, 0x9C);
    return v;
}

// An atom with a 32-bit size whose body is `fill`.
Bytes atom(const char* type, uint32_t size, uint8_t fill = 0x00)
{
    Bytes v;
    add_be32(v, size);
    add(v, std::string(type, 4));
    add_fill(v, size >= 8 ? size - 8 : 0, fill);
    return v;
}

// An atom with a 64-bit size; only its header and `body` bytes are built.
Bytes atom64(const char* type, uint64_t size, size_t body = 0)
{
    Bytes v;
    add_be32(v, 1);
    add(v, std::string(type, 4));
    add_be64(v, size);
    add_fill(v, body, 0x00);
    return v;
}

Bytes ftyp(const std::vector<std::string>& brands)
{
    std::string body;
    for (const std::string& b : brands)
        body += b;
    Bytes v;
    add_be32(v, static_cast<uint32_t>(8 + body.size()));
    add(v, "ftyp");
    add(v, body);
    return v;
}

// ---- the fixture -----------------------------------------------------------------

// How a file ended when fed block by block.
struct Followed {
    bool stopped;       // a check answered BLOCK_STOP
    uint64_t blocks;    // blocks added, the stopping one included
    uint32_t last;      // the last answer
};

class Media : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override
    {
        DisableAllFileTypes();
        free_signature_registry();
        free_signature_index();
    }

    void reset()
    {
        memset(&current_, 0, sizeof current_);
        memset(&candidate_, 0, sizeof candidate_);
        clear_file_recovery(&current_);
        clear_file_recovery(&candidate_);
    }

    // The header check that `reg` files with its signatures (one per format).
    static header_check_fn check_of(void (*reg)(format_stats*))
    {
        format_stats stats{nullptr};
        reg(&stats);
        const header_check_fn fn = file_check_plist.next->check;
        for (const signature_entry* s = file_check_plist.next; s != &file_check_plist; s = s->next)
            EXPECT_EQ(s->check, fn);
        free_signature_registry();
        return fn;
    }

    // The header check on exactly the bytes given: reads past them are faults.
    int check(void (*reg)(format_stats*), const Bytes& buffer)
    {
        const header_check_fn fn = check_of(reg);
        Bytes exact(buffer);
        return fn(exact.data(), static_cast<uint32_t>(exact.size()), 0, &current_, &candidate_);
    }

    // The format found at the start of `file` by an index built with only
    // `ext` enabled, as the carving loop reads it (a window of 65536 bytes).
    const file_hint* lookup(const char* ext, const Bytes& file, uint8_t fill = 0)
    {
        DisableAllFileTypes();
        EXPECT_EQ(SetFileTypeEnabled(ext, 1), 1) << ext;
        format_stats* stats = build_format_statistics(file_type_list);
        Bytes window(file);
        if (window.size() < 65536)
            window.resize(65536, fill);
        candidate_.stats = nullptr;
        const format_stats* found =
            signature_lookup(window.data(), static_cast<uint32_t>(window.size()), 0, &current_, &candidate_);
        const file_hint* hint = found != nullptr ? found->hint : nullptr;
        free_signature_index();
        free(stats);
        DisableAllFileTypes();
        return hint;
    }

    // Feeds `data` (bytes past its end are `fill`) to the candidate's block
    // check, `b` bytes at a time, as the carving loop does: the window is the
    // previous block (zeros before the first) and the new one; carved_size
    // grows by b after each check that did not fix the final size. Stops at
    // BLOCK_STOP or after max_blocks.
    Followed follow(const Bytes& data, uint32_t b, uint64_t max_blocks, uint8_t fill = 0xEE)
    {
        carve_record& r = candidate_;
        Bytes window(2 * static_cast<size_t>(b), 0);
        Followed f{false, 0, 0};
        for (uint64_t k = 0; k < max_blocks && r.block_check != nullptr; ++k) {
            memmove(window.data(), window.data() + b, b);
            for (uint32_t i = 0; i < b; ++i) {
                const uint64_t at = k * b + i;
                window[b + i] = at < data.size() ? data[at] : fill;
            }
            f.last = r.block_check(window.data(), 2 * b, &r);
            // A check that fixed the size has set carved_size itself.
            if (r.size_fixed == 0)
                r.carved_size += b;
            ++f.blocks;
            if (f.last == BLOCK_STOP) {
                f.stopped = true;
                break;
            }
        }
        return f;
    }

    carve_record current_;
    carve_record candidate_;
};

// ---- every format through its own index ----------------------------------------

TEST_F(Media, EveryFormatIsFoundByAnIndexOfItsOwn)
{
    const Bytes movie = cat(atom("free", 32), atom("moov", 20000));
    struct Row {
        const char* ext;
        Bytes file;
        const file_hint* hint;
        const char* carved_ext;
    };
    const Row rows[] = {
        {"bmp", bmp_file(), &bmp_hint, "bmp"},
        {"gif", gif_file(), &gif_hint, "gif"},
        {"ico", ico_file(), &ico_hint, "ico"},
        {"pcx", pcx_file(), &pcx_hint, "pcx"},
        {"png", png_file(), &png_hint, "png"},
        {"png", mng_file(), &png_hint, "mng"},
        {"png", jng_file(), &png_hint, "jng"},
        {"psd", psd_file(), &psd_hint, "psd"},
        {"ps", ps_file("%!PS-Adobe-3.0\n", 400, 600), &ps_hint, "ps"},
        {"ps", ps_file("%!PS-Adobe-3.0 EPSF-3.0\n", 400, 600), &ps_hint, "eps"},
        {"raw", raw_file(), &raw_hint, "raw"},
        {"crw", crw_file("II"), &crw_hint, "crw"},
        {"crw", crw_file("MM"), &crw_hint, "crw"},
        {"x3f", x3f_file(), &x3f_hint, "x3f"},
        {"dwg", dwg_file("AC1015"), &dwg_hint, "dwg"},
        {"asf", asf_file({{0, 104}}), &asf_hint, "asf"},
        {"chm", chm_file(5000), &chm_hint, "chm"},
        {"flv", flv_file(5), &flv_hint, "flv"},
        {"rar", rar_file(), &rar_hint, "rar"},
        {"rm", rm_file(), &rm_hint, "rm"},
        {"swf", swf_file("FWS", 8, 4000), &swf_hint, "swf"},
        {"swf", swf_file("CWS", 10, 4000), &swf_hint, "swc"},
        {"mov", movie, &mov_hint, "mov"},
        {"mov", cat(ftyp({"isom", std::string(4, '\0'), "isom", "mp41"}), atom("mdat", 100)), &mov_hint, "mp4"},
    };
    for (const Row& r : rows) {
        reset();
        EXPECT_EQ(lookup(r.ext, r.file), r.hint) << r.carved_ext;
        EXPECT_STREQ(candidate_.carved_ext, r.carved_ext) << r.carved_ext;
        // A damaged first signature byte hides the file.
        Bytes damaged(r.file);
        damaged[r.hint == &raw_hint ? 25 : r.hint == &mov_hint ? 4 : 0] ^= 0x40;
        EXPECT_EQ(lookup(r.ext, damaged), nullptr) << r.carved_ext;
    }
}

TEST_F(Media, AcceptedHeaderClearsTheCandidate)
{
    auto* extent = reinterpret_cast<space_extent*>(0x1000);
    candidate_.start_extent = extent;
    candidate_.carve_block_size = 4096;
    candidate_.error_offset = 9;
    candidate_.file_time = 7;
    candidate_.rename_hook = reinterpret_cast<rename_hook_fn>(0x10);
    ASSERT_EQ(check(pcx_register, pcx_file()), 1);
    EXPECT_STREQ(candidate_.carved_ext, "pcx");
    EXPECT_EQ(candidate_.expected_size, 128u);  // the image data's start
    EXPECT_EQ(candidate_.min_size, 0u);
    EXPECT_EQ(candidate_.rename_hook, nullptr);
    EXPECT_EQ(candidate_.error_offset, 0u);
    EXPECT_EQ(candidate_.file_time, 0u);
    EXPECT_EQ(candidate_.start_extent, extent);
    EXPECT_EQ(candidate_.carve_block_size, 4096u);
    // A refused header leaves the candidate as it was.
    candidate_.expected_size = 77;
    EXPECT_EQ(check(pcx_register, Bytes(128, 0)), 0);
    EXPECT_EQ(candidate_.expected_size, 77u);
}

// Every header check on buffers cut short anywhere: no read past them (the
// sanitizers watch), and never an acceptance that needs the missing bytes.
TEST_F(Media, TruncatedHeadersAreReadWithinTheirBuffers)
{
    struct Row {
        void (*reg)(format_stats*);
        Bytes file;
        size_t needed;  // shortest prefix that is accepted
    };
    const Row rows[] = {
        {bmp_register, bmp_file(), 18},
        {gif_register, gif_file(), 11},
        {ico_register, ico_file(), 22},
        {pcx_register, pcx_file(), 128},
        {png_register, png_file(), 8},
        {psd_register, psd_file(), 6},
        {ps_register, ps_file("%!PS-Adobe-3.0\n", 400, 600), 11},
        {raw_register, raw_file(), 32},
        {crw_register, crw_file(), 14},
        {x3f_register, x3f_file(), 40},
        {dwg_register, dwg_file("AC1024"), 11},
        {asf_register, asf_file({{0x11, 200}, {0, 104}}), 4},
        {chm_register, chm_file(77), 108},
        {flv_register, flv_file(1), 5},
        {rar_register, rar_file(), 7},
        {rm_register, rm_file(), 9},
        {swf_register, swf_file("CWS", 6, 99), 9},
        {swf_register, swf_file("FWS", 6, 99), 8},
        {mov_register, cat(atom("wide", 8), atom("mdat", 64)), 9},
    };
    for (const Row& r : rows) {
        for (size_t n = 0; n <= r.needed + 2 && n <= r.file.size(); ++n) {
            reset();
            const Bytes prefix(r.file.begin(), r.file.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(check(r.reg, prefix), n >= r.needed ? 1 : 0) << r.needed << " at " << n;
        }
    }
}

// ---- bmp --------------------------------------------------------------------------

TEST_F(Media, BmpHeader)
{
    struct Row {
        const char* what;
        Bytes file;
        int accepted;
    };
    Bytes reserved = bmp_file();
    reserved[7] = 1;
    Bytes info_high = bmp_file();
    info_high[15] = 1;
    Bytes info_top = bmp_file();
    info_top[17] = 1;
    const Row rows[] = {
        {"info 40", bmp_file(1000, 54, 40), 1},
        {"info 12", bmp_file(1000, 26, 12), 1},
        {"info 124", bmp_file(1000, 138, 124), 1},
        {"info 41", bmp_file(1000, 54, 41), 0},
        {"info 0", bmp_file(1000, 54, 0), 0},
        {"reserved set", reserved, 0},
        {"info size above 255", info_high, 0},
        {"info size byte 17", info_top, 0},
        {"pixels at the file size", bmp_file(1000, 1000, 40), 0},
        {"pixels past the file size", bmp_file(1000, 1001, 40), 0},
        {"pixels just before the end", bmp_file(1000, 999, 40), 1},
    };
    for (const Row& r : rows) {
        reset();
        EXPECT_EQ(check(bmp_register, r.file), r.accepted) << r.what;
    }
    reset();
    ASSERT_EQ(check(bmp_register, bmp_file(1000)), 1);
    EXPECT_EQ(candidate_.min_size, 65u);
    EXPECT_EQ(candidate_.expected_size, 1000u);
    EXPECT_EQ(candidate_.block_check, &block_check_stop_at_expected);
    // The shared check ends the file in the block that holds byte 999: the
    // second block of 512 bytes, at exactly 1000 bytes.
    const Followed f = follow(bmp_file(1000), 512, 100);
    EXPECT_TRUE(f.stopped);
    EXPECT_EQ(f.blocks, 2u);
    EXPECT_EQ(candidate_.carved_size, 1000u);
}

// ---- gif --------------------------------------------------------------------------

TEST_F(Media, GifHeaderSizesTheGlobalColourTable)
{
    struct Row {
        const char* what;
        std::string head;
        uint8_t packed;
        int accepted;
        uint64_t expected;
    };
    const Row rows[] = {
        {"89a, 256 colours", "GIF89a", 0xF7, 1, 13 + 768},
        {"87a, 2 colours", "GIF87a", 0x80, 1, 13 + 6},
        {"no global table", "GIF89a", 0x77, 1, 13},
        {"GIF88a", "GIF88a", 0xF7, 0, 0},
        {"gif89a", "gif89a", 0xF7, 0, 0},
    };
    for (const Row& r : rows) {
        reset();
        Bytes v = bytes_of(r.head);
        add_fill(v, 4, 0x10);
        add_u8(v, r.packed);
        add_fill(v, 2, 0);
        ASSERT_EQ(check(gif_register, v), r.accepted) << r.what;
        if (r.accepted != 0) {
            EXPECT_EQ(candidate_.expected_size, r.expected) << r.what;
            EXPECT_EQ(candidate_.min_size, 42u) << r.what;
            EXPECT_NE(candidate_.block_check, nullptr) << r.what;
        }
    }
}

TEST_F(Media, GifIsFollowedToItsTrailer)
{
    struct Row {
        const char* what;
        Bytes file;
        uint32_t block;
    };
    const Row rows[] = {
        {"global table, sub-blocks across blocks", gif_file(true), 512},
        {"no global table", gif_file(false), 512},
        {"one long image", gif_file(true, std::vector<uint8_t>(40, 255)), 512},
        {"large blocks", gif_file(true, std::vector<uint8_t>(40, 255)), 4096},
        {"no image data", gif_file(false, {}), 512},
        {"trailer at 491", gif_file(false, {255, 186}), 512},
        {"trailer at 492", gif_file(false, {255, 187}), 512},
    };
    for (const Row& r : rows) {
        reset();
        ASSERT_EQ(check(gif_register, r.file), 1) << r.what;
        const Followed f = follow(r.file, r.block, 1000);
        EXPECT_TRUE(f.stopped) << r.what;
        EXPECT_EQ(candidate_.expected_size, r.file.size()) << r.what;
        // A block start is read once 21 bytes from it lie in the window: a
        // trailer in the last 20 bytes of a block is seen with the next one.
        const uint64_t trailer = r.file.size() - 1;
        EXPECT_EQ(f.blocks, (trailer + 21 + r.block - 1) / r.block) << r.what;
    }
}

TEST_F(Media, GifLocalColourTableOfTwoEntries)
{
    // Header without a global table, then an image with a 2-entry local
    // table: descriptor 10 + table 6 + code size 1, then the terminator.
    Bytes v = bytes_of("GIF89a");
    add_fill(v, 7, 0);
    add(v, ",");
    add_fill(v, 8, 0);
    add_u8(v, 0x80);
    add_fill(v, 6, 0x22);
    add_u8(v, 2);
    add_u8(v, 0);   // the sub-block terminator, at 13 + 17
    add(v, "?");   // not a block: the walk halts here
    ASSERT_EQ(check(gif_register, v), 1);
    const Followed f = follow(v, 512, 2, 0);
    EXPECT_FALSE(f.stopped);
    EXPECT_EQ(candidate_.expected_size, 13u + 17 + 1);
    // An unknown byte answers 0 (taken as "go on") and changes nothing.
    EXPECT_EQ(f.last, 0u);
}

TEST_F(Media, GifWithAnUnknownBlockRunsUntilAnotherLimit)
{
    Bytes v = gif_file(true);
    const size_t bad = 13 + 768 + 8;  // where the comment extension begins
    v[bad] = 'x';
    ASSERT_EQ(check(gif_register, v), 1);
    const Followed f = follow(v, 512, 50);
    EXPECT_FALSE(f.stopped);
    EXPECT_EQ(f.blocks, 50u);
    EXPECT_EQ(candidate_.expected_size, bad);
}

// Many tiny extensions in one large window are walked without deep calls.
TEST_F(Media, GifWalkOfManyTinyBlocksInOneLargeWindow)
{
    Bytes v = gif_file(false, {});
    const size_t trailer = v.size() - 1;
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(trailer), v.end());
    for (int i = 0; i < 1000000; ++i)
        add(v, std::string("!\xFE\0", 3));
    add(v, ";");
    ASSERT_EQ(check(gif_register, v), 1);
    const Followed f = follow(v, 4u << 20, 3);
    EXPECT_TRUE(f.stopped);
    EXPECT_EQ(candidate_.expected_size, v.size());
}

// ---- ico, pcx ------------------------------------------------------------------------

TEST_F(Media, IcoHeader)
{
    struct Row {
        const char* what;
        Bytes file;
        int accepted;
    };
    Bytes two_images = ico_file();
    two_images[4] = 2;
    Bytes reserved = ico_file();
    reserved[9] = 1;
    Bytes reserved_ff = ico_file();
    reserved_ff[9] = 255;
    Bytes planes = ico_file();
    planes[10] = 2;
    Bytes planes0 = ico_file();
    planes0[10] = 0;
    Bytes cursor = ico_file();
    cursor[2] = 2;
    const Row rows[] = {
        {"16x16, 32 bits, image at 22", ico_file(), 1},
        {"48x48, 8 bits", ico_file(48, 48, 8), 1},
        {"8 pixels wide", ico_file(8, 8, 32), 0},
        {"not square", ico_file(16, 32, 32), 0},
        {"24 bits", ico_file(16, 16, 24), 0},
        {"image inside the directory", ico_file(16, 16, 32, 21), 0},
        {"two images", two_images, 0},
        {"reserved 1", reserved, 0},
        {"reserved 255", reserved_ff, 1},
        {"planes 2", planes, 0},
        {"planes 0", planes0, 1},
        {"cursor", cursor, 0},
    };
    for (const Row& r : rows) {
        reset();
        EXPECT_EQ(check(ico_register, r.file), r.accepted) << r.what;
    }
    reset();
    Bytes big = ico_file(16, 16, 32, 0xFFFFFFF0u);
    set_le32(big, 14, 0xFFFFFFF0u);
    ASSERT_EQ(check(ico_register, big), 1);
    EXPECT_EQ(candidate_.expected_size, 0x1FFFFFFE0ull);  // summed in 64 bits
    EXPECT_EQ(candidate_.block_check, &block_check_stop_at_expected);
    reset();
    ASSERT_EQ(check(ico_register, ico_file()), 1);
    EXPECT_EQ(candidate_.expected_size, 22u + 40 + 1024 + 64);
}

TEST_F(Media, PcxHeader)
{
    struct Row {
        const char* what;
        size_t at;
        uint8_t value;
        int accepted;
    };
    // One byte changed in a 16x16 8-bit one-plane header of 16-byte lines.
    const Row rows[] = {
        {"as made", 0, 10, 1},
        {"version 0", 1, 0, 1},
        {"version 1", 1, 1, 0},
        {"version 6", 1, 6, 0},
        {"encoding 2", 2, 2, 0},
        {"encoding 0", 2, 0, 1},
        {"xmin above xmax", 4, 16, 0},
        {"ymin above ymax", 6, 16, 0},
        // The header's 16-colour palette, which palette writers fill.
        {"header palette's first byte", 16, 0xFF, 1},
        {"header palette's byte 62", 62, 5, 1},
        {"header palette's last byte", 63, 0x80, 1},
        {"reserved byte 64", 64, 1, 0},
        {"no plane", 65, 0, 0},
        {"palette kind 2 (grey)", 68, 2, 1},
        // The screen size some writers fill in.
        {"screen width", 70, 0x80, 1},
        {"screen height's low byte", 72, 0xE0, 1},
        {"screen height's high byte", 73, 1, 1},
        {"byte 126", 126, 1, 0},
        {"byte 127", 127, 1, 0},
        {"byte 0", 0, 11, 0},
    };
    for (const Row& r : rows) {
        reset();
        Bytes v = pcx_file();
        v[r.at] = r.value;
        EXPECT_EQ(check(pcx_register, v), r.accepted) << r.what;
    }

    // Bits per pixel, planes and line length against the width (xmax 15, or
    // 100 for an odd one): a line holds the width, padded by 3 bytes at most.
    const struct {
        const char* what;
        uint8_t bits, planes;
        uint16_t xmax, bytes_per_line;
        int accepted;
    } layouts[] = {
        {"monochrome", 1, 1, 15, 2, 1},
        {"monochrome, odd width padded to even", 1, 1, 100, 14, 1},
        {"EGA, 1 bit in 4 planes", 1, 4, 15, 2, 1},
        {"1 bit in 5 planes", 1, 5, 15, 2, 0},
        {"CGA, 2 bits", 2, 1, 15, 4, 1},
        {"2 bits in 2 planes", 2, 2, 15, 4, 0},
        {"EGA packed, 4 bits", 4, 1, 15, 8, 1},
        {"palette, odd width unpadded", 8, 1, 100, 101, 1},
        {"palette, odd width padded to even", 8, 1, 100, 102, 1},
        {"palette, line padded to 4 bytes", 8, 1, 100, 104, 1},
        {"palette, line padded by 4", 8, 1, 15, 20, 0},
        {"palette, line shorter than the width", 8, 1, 100, 100, 0},
        {"RGB, 3 planes", 8, 3, 15, 16, 1},
        {"RGBA, 4 planes", 8, 4, 15, 16, 1},
        {"8 bits in 2 planes", 8, 2, 15, 16, 0},
        {"24 bits in one plane", 24, 1, 15, 48, 1},
        {"24 bits in 3 planes", 24, 3, 15, 48, 0},
        {"16 bits", 16, 1, 15, 32, 0},
        {"no line", 8, 1, 15, 0, 0},
    };
    for (const auto& l : layouts) {
        reset();
        Bytes v = pcx_file();
        v[3] = l.bits;
        v[65] = l.planes;
        v[8] = static_cast<uint8_t>(l.xmax);
        v[66] = static_cast<uint8_t>(l.bytes_per_line);
        v[67] = static_cast<uint8_t>(l.bytes_per_line >> 8);
        EXPECT_EQ(check(pcx_register, v), l.accepted) << l.what;
    }
}

// ---- png, mng, jng -------------------------------------------------------------------

TEST_F(Media, PngFamilyIsFollowedToItsEnd)
{
    struct Row {
        const char* what;
        Bytes file;
        const char* ext;
        uint32_t block;
        uint64_t stop_chunk;  // offset of the chunk that ends the file; 0: IEND/MEND
        uint64_t ends_after;  // expected_size then; 0: the file size
    };
    const Bytes bad_png = png_file("tE5t");
    const Bytes bad_mng = mng_file("tE5t");
    const Row rows[] = {
        {"png", png_file(), "png", 512, 0, 0},
        {"png, large blocks", png_file(), "png", 4096, 0, 0},
        // IEND 8 bytes before a block's end: its header is seen with the next block.
        {"png, IEND at 3064", png_file("zzTX", 364), "png", 512, 0, 0},
        {"jng", jng_file(), "jng", 512, 0, 0},
        {"mng", mng_file(), "mng", 512, 0, 0},
        // A chunk type with a digit ends a PNG right after that chunk.
        {"png with a digit in a type", bad_png, "png", 512, 8 + 25 + 32, 8 + 25 + 32 + 52},
        // MNG chunks are not checked for letters: only MEND ends the file.
        {"mng with a digit in a type", bad_mng, "mng", 512, 0, 0},
    };
    for (const Row& r : rows) {
        reset();
        ASSERT_EQ(check(png_register, r.file), 1) << r.what;
        EXPECT_STREQ(candidate_.carved_ext, r.ext) << r.what;
        EXPECT_EQ(candidate_.expected_size, 8u) << r.what;
        const Followed f = follow(r.file, r.block, 1000);
        EXPECT_TRUE(f.stopped) << r.what;
        const uint64_t end = r.ends_after != 0 ? r.ends_after : r.file.size();
        const uint64_t stop_chunk = r.stop_chunk != 0 ? r.stop_chunk : r.file.size() - 12;
        EXPECT_EQ(candidate_.expected_size, end) << r.what;
        // The check sees a chunk header once 9 bytes of it lie in the window.
        EXPECT_EQ(f.blocks, (stop_chunk + 8) / r.block + 1) << r.what;
    }
}

TEST_F(Media, PngWithoutEndRunsOn)
{
    Bytes v = png_file();
    v.resize(v.size() - 12);  // no IEND; garbage after it reads as a huge chunk
    ASSERT_EQ(check(png_register, v), 1);
    const Followed f = follow(v, 512, 20, 0x41);
    EXPECT_FALSE(f.stopped);
    EXPECT_EQ(f.last, static_cast<uint32_t>(BLOCK_CONTINUE));
    EXPECT_EQ(candidate_.expected_size, v.size() + 0x41414141ull + 12);
}

TEST_F(Media, PngInsideASolidWorksDocument)
{
    format_stats doc{&doc_hint};
    format_stats zip{&zip_hint};
    struct Row {
        format_stats* open;
        const char* open_ext;
        Bytes file;
        int accepted;
    };
    const Row rows[] = {
        {&doc, "sldprt", png_file(), 0},
        {&doc, "sld", png_file(), 0},
        {&doc, "doc", png_file(), 1},
        {&doc, nullptr, png_file(), 1},
        {&zip, "sld", png_file(), 1},
        {nullptr, nullptr, png_file(), 1},
        {&doc, "sldprt", mng_file(), 1},
        {&doc, "sldprt", jng_file(), 1},
    };
    for (const Row& r : rows) {
        reset();
        current_.stats = r.open;
        current_.carved_ext = r.open_ext;
        EXPECT_EQ(check(png_register, r.file), r.accepted) << (r.open_ext ? r.open_ext : "-");
    }
}

// ---- psd ------------------------------------------------------------------------------

TEST_F(Media, PsdSectionsAreWalked)
{
    struct Row {
        const char* what;
        uint32_t colour, resources, layers;
        uint32_t block;
    };
    const Row rows[] = {
        {"small sections", 0, 30, 20, 512},
        {"resources across blocks", 768, 3000, 200, 512},
        {"layers across many blocks", 0, 10, 50000, 512},
        {"one large block", 0, 3000, 200, 65536},
    };
    for (const Row& r : rows) {
        reset();
        const Bytes v = psd_file(r.colour, r.resources, r.layers);
        ASSERT_EQ(check(psd_register, v), 1) << r.what;
        EXPECT_EQ(candidate_.min_size, 70u);
        EXPECT_EQ(candidate_.expected_size, 26u);
        const Followed f = follow(v, r.block, (v.size() / r.block) + 10, 0xFF);
        // After the three sections, the raw image data of the header's size.
        EXPECT_TRUE(f.stopped) << r.what;
        EXPECT_EQ(candidate_.carved_size, v.size()) << r.what;
        EXPECT_EQ(candidate_.carved_size, 26u + 12 + r.colour + r.resources + r.layers + 2 + 3 * 40 * 64) << r.what;
    }
}

// A section length is read once 16 bytes from it lie in the window.
TEST_F(Media, PsdSectionLengthAtTheWindowEnd)
{
    struct Row {
        uint32_t colour;  // puts the resources length at 30 + colour
        uint64_t after_two_blocks;
    };
    const Row rows[] = {
        {978, 1008 + 4 + 100},  // 1008 + 16 is the window's end at the second block
        {979, 1009},
    };
    for (const Row& r : rows) {
        reset();
        const Bytes v = psd_file(r.colour, 100, 0xFFFFFFF0u);
        ASSERT_EQ(check(psd_register, v), 1);
        const Followed f = follow(v, 512, 2, 0);
        EXPECT_FALSE(f.stopped);
        EXPECT_EQ(candidate_.expected_size, r.after_two_blocks) << r.colour;
    }
}

TEST_F(Media, PsdSectionLengthLimit)
{
    struct Row {
        uint32_t colour, resources;
        bool stopped;
    };
    const Row rows[] = {
        {0xFFFFFFFCu, 0, true},
        {0xFFFFFFFFu, 0, true},
        {0, 0xFFFFFFFCu, true},
        {0xFFFFFFFBu, 0, false},
    };
    for (const Row& r : rows) {
        reset();
        const Bytes v = psd_file(r.colour, r.resources, 0);
        ASSERT_EQ(check(psd_register, v), 1);
        const Followed f = follow(v, 512, 20, 0);
        EXPECT_EQ(f.stopped, r.stopped) << r.colour << " " << r.resources;
        if (r.stopped) {
            EXPECT_EQ(f.blocks, 1u);
        }
    }
}

// ---- ps, eps --------------------------------------------------------------------------

TEST_F(Media, PsHeaderTellsEpsFromItsFirstLine)
{
    struct Row {
        std::string head;
        const char* ext;  // nullptr: refused
    };
    const Row rows[] = {
        {"%!PS-Adobe-3.0 EPSF-3.0\n", "eps"},
        {"%!PS-Adobe-3.0\nEPSF-3.0\n", "ps"},
        {"%!PS-Adobe-EPSF-3.0\n", "eps"},                 // at 11
        {"%!PS-Adobe-3.0     EPSF-3.0\n", "eps"},         // at 19
        {"%!PS-Adobe-3.0      EPSF-3.0\n", "ps"},         // at 20
        {"%!PS-Adobe-2.0\r EPSF-2.0\n", "eps"},           // only a line feed ends the line
        {"%!PS-Adobe-", "ps"},
        {"%!PS-Adobe-3.0 EPSF", "ps"},
        {"%!PS-Adobe 3.0", nullptr},
        {"%!PS-adobe-3.0", nullptr},
    };
    for (const Row& r : rows) {
        reset();
        const int accepted = check(ps_register, bytes_of(r.head));
        ASSERT_EQ(accepted, r.ext != nullptr ? 1 : 0) << r.head;
        if (r.ext == nullptr)
            continue;
        EXPECT_STREQ(candidate_.carved_ext, r.ext) << r.head;
        EXPECT_NE(candidate_.block_check, nullptr) << r.head;
        EXPECT_EQ(candidate_.expected_size, 0u);
    }
}

TEST_F(Media, PsEndsAtItsEofMarker)
{
    struct Row {
        size_t eof_at;
        uint64_t blocks;
    };
    // A marker that ends a block is taken with the next one, which tells whether a line end follows.
    const Row rows[] = {
        {100, 1}, {506, 1}, {507, 2}, {508, 2}, {510, 2}, {1018, 2}, {1019, 3}, {1020, 3}, {5000, 10},
    };
    for (const Row& r : rows) {
        reset();
        const Bytes v = ps_file("%!PS-Adobe-3.0\n", r.eof_at, r.eof_at + 100);
        ASSERT_EQ(check(ps_register, v), 1);
        const Followed f = follow(v, 512, 100, 'y');
        EXPECT_TRUE(f.stopped) << r.eof_at;
        EXPECT_EQ(f.blocks, r.blocks) << r.eof_at;
        EXPECT_EQ(candidate_.expected_size, r.eof_at + 5) << r.eof_at;
    }
    reset();
    const Bytes none = ps_file("%!PS-Adobe-3.0\n", 9999, 3000);
    ASSERT_EQ(check(ps_register, none), 1);
    const Followed f = follow(none, 512, 4, 'y');
    EXPECT_FALSE(f.stopped);
    EXPECT_EQ(candidate_.expected_size, 3u * 512 + 512);  // carved_size + h at the last block
}

TEST_F(Media, PsEndsAfterTheEofLineOfTheOuterDocument)
{
    const std::string head = "%!PS-Adobe-3.0\n%%Pages: 1\n";
    const std::string inner = "%%BeginDocument: inner.eps\n%!PS-Adobe-3.0 EPSF-3.0\nshowpage\n%%EOF\n%%EndDocument\n";
    struct Row {
        const char* what;
        std::string file;  // the whole document; what follows it is 'y'
        uint32_t block;
    };
    const Row rows[] = {
        {"line feed", head + "showpage\n%%EOF\n", 512},
        {"carriage return and line feed", head + "showpage\r\n%%EOF\r\n", 512},
        {"carriage return", head + "showpage\r%%EOF\r", 512},
        {"no line end", head + "showpage\n%%EOF", 512},
        {"embedded document", head + inner + "showpage\n%%EOF\n", 512},
        {"two levels", head + "%%BeginDocument: a\n" + inner + "%%EOF\n%%EndDocument\n%%EOF\n", 512},
        // The end mark of a filter inside a line of the program.
        {"marker inside a line", head + "currentfile 1(%%EOF)/SubFileDecode filter\nflushfile\n%%EOF\n", 512},
        // Its inner "%%EOF" in the first block, the outer one in the third.
        {"embedded document across blocks", head + inner + std::string(1000, 'p') + "\n%%EOF\n", 512},
        {"line end in the next block", head + std::string(512 - head.size() - 6, '\n') + "%%EOF\n", 512},
        {"marker cut by the block end", head + std::string(512 - head.size() - 3, '\n') + "%%EOF\n", 512},
        {"begin marker cut by the block end",
         head + std::string(512 - head.size() - 7, '\n') + inner + "%%EOF\n", 512},
        {"one large block", head + inner + std::string(70000, 'p') + "\n%%EOF\n", 65536},
        {"encapsulated", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n" + std::string(700, 'p') + "\n%%EOF\n",
         512},
    };
    for (const Row& r : rows) {
        reset();
        const Bytes v = bytes_of(r.file);
        ASSERT_EQ(check(ps_register, v), 1) << r.what;
        const Followed f = follow(v, r.block, 1000, 'y');
        EXPECT_TRUE(f.stopped) << r.what;
        EXPECT_EQ(candidate_.carved_size, v.size()) << r.what;
        EXPECT_EQ(candidate_.size_fixed, 1u) << r.what;
    }
    // An embedded document that never ends keeps the outer one open.
    reset();
    const Bytes open = bytes_of(head + "%%BeginDocument: x\n%%EOF\n");
    ASSERT_EQ(check(ps_register, open), 1);
    EXPECT_FALSE(follow(open, 512, 4, 'y').stopped);
}

// ---- raw, crw, x3f -----------------------------------------------------------------------

TEST_F(Media, RawCrwX3fHeaders)
{
    struct Row {
        const char* what;
        void (*reg)(format_stats*);
        Bytes file;
        int accepted;
    };
    Bytes raw_bad = raw_file();
    raw_bad[31] = 'X';
    Bytes crw_bad = crw_file();
    crw_bad[13] = 'X';
    const Row rows[] = {
        {"raw", raw_register, raw_file(), 1},
        {"raw with a damaged tag", raw_register, raw_bad, 0},
        {"crw II", crw_register, crw_file("II"), 1},
        {"crw MM", crw_register, crw_file("MM"), 1},
        {"crw IM", crw_register, crw_file("IM"), 0},
        {"crw without HEAPCCDR", crw_register, crw_bad, 0},
        {"x3f 0", x3f_register, x3f_file(0), 1},
        {"x3f 180", x3f_register, x3f_file(180), 1},
        {"x3f 270", x3f_register, x3f_file(270), 1},
        {"x3f 45", x3f_register, x3f_file(45), 0},
        {"x3f 360", x3f_register, x3f_file(360), 0},
    };
    for (const Row& r : rows) {
        reset();
        EXPECT_EQ(check(r.reg, r.file), r.accepted) << r.what;
        if (r.accepted != 0) {
            EXPECT_EQ(candidate_.block_check, nullptr) << r.what;
            EXPECT_EQ(candidate_.expected_size, 0u) << r.what;
        }
    }
}

// ---- dwg, asf, chm, flv, rar, rm, swf -------------------------------------------------------

TEST_F(Media, DwgVersions)
{
    for (const char* v : {"AC1012", "AC1013", "AC1014", "AC1015", "AC1018", "AC1021", "AC1023", "AC1024"}) {
        reset();
        EXPECT_EQ(lookup("dwg", dwg_file(v)), &dwg_hint) << v;
        EXPECT_STREQ(candidate_.carved_ext, "dwg") << v;
        EXPECT_EQ(candidate_.block_check, nullptr) << v;
    }
    for (const char* v : {"AC1027", "AC1009", "AC1016"}) {
        reset();
        EXPECT_EQ(lookup("dwg", dwg_file(v)), nullptr) << v;
        EXPECT_EQ(check(dwg_register, dwg_file(v)), 0) << v;
    }
    Bytes short_zeros = dwg_file("AC1015");
    short_zeros[10] = 1;
    EXPECT_EQ(check(dwg_register, short_zeros), 0);
}

TEST_F(Media, AsfTakesItsSizeFromTheFileProperties)
{
    struct Row {
        const char* what;
        Bytes file;
        bool sized;
    };
    Bytes bare = bytes_of(std::string("\x30\x26\xB2\x75", 4));
    add_fill(bare, 200, 0x12);
    // Written as a stream: the broadcast flag (bit 0 of the flags at 88 in
    // the properties) says the sizes are not known.
    Bytes broadcast = asf_file({{0, 104}});
    broadcast[30 + 88] = 1;
    Bytes seekable = asf_file({{0, 104}});
    seekable[30 + 88] = 2;
    const Row rows[] = {
        {"file properties first", asf_file({{0, 104}}), true},
        {"file properties third", asf_file({{0x11, 40}, {0x22, 300}, {0, 104}}), true},
        {"first object claims 2 MiB", asf_file({{0x11, 2 << 20}, {0, 104}}), false},
        {"first object of size 0", asf_file({{0x11, 0}, {0, 104}}), false},
        {"object count too small", asf_file({{0x11, 40}, {0x22, 300}, {0, 104}}, 123456, 2), false},
        {"no file properties", asf_file({{0x11, 40}, {0x22, 300}}), false},
        {"only the first four bytes of the GUID", bare, false},
        {"broadcast", broadcast, false},
        {"seekable, not broadcast", seekable, true},
        {"file size 0", asf_file({{0, 104}}, 0), false},
    };
    for (const Row& r : rows) {
        reset();
        ASSERT_EQ(lookup("asf", r.file), &asf_hint) << r.what;
        EXPECT_STREQ(candidate_.carved_ext, "asf") << r.what;
        EXPECT_EQ(candidate_.expected_size, r.sized ? 123456u : 0u) << r.what;
        EXPECT_EQ(candidate_.block_check, r.sized ? &block_check_stop_at_expected : nullptr) << r.what;
    }
    // The object walk stays inside the buffer: the properties object must
    // start 56 bytes before its end.
    Bytes cut = asf_file({{0x11, 40}, {0, 104}});
    const size_t props = 30 + 40;
    for (size_t n : {props + 56, props + 57}) {
        reset();
        const Bytes prefix(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(n));
        ASSERT_EQ(check(asf_register, prefix), 1);
        EXPECT_EQ(candidate_.expected_size, n > props + 56 ? 123456u : 0u) << n;
    }
    EXPECT_EQ(check(asf_register, bytes_of(std::string("\x30\x26\xB2", 3))), 0);
}

TEST_F(Media, ChmSizeIsSignExtended)
{
    struct Row {
        uint32_t field;
        uint64_t expected;
    };
    const Row rows[] = {
        {5000, 5000},
        {0x7FFFFFFF, 0x7FFFFFFF},
        {0x80000000u, 0xFFFFFFFF80000000ull},
    };
    for (const Row& r : rows) {
        reset();
        ASSERT_EQ(check(chm_register, chm_file(r.field)), 1);
        EXPECT_STREQ(candidate_.carved_ext, "chm");
        EXPECT_EQ(candidate_.expected_size, r.expected) << r.field;
        EXPECT_EQ(candidate_.block_check, &block_check_stop_at_expected);
    }
    Bytes v2 = chm_file(5000);
    v2[4] = 2;
    EXPECT_EQ(check(chm_register, v2), 0);
}

TEST_F(Media, FlvRarRmHeaders)
{
    struct Row {
        const char* what;
        void (*reg)(format_stats*);
        Bytes file;
        const char* ext;  // nullptr: refused
        uint64_t min_size;
    };
    Bytes rar5 = rar_file();
    rar5[6] = 1;
    Bytes rm_other = rm_file();
    rm_other[7] = 0x10;
    const Row rows[] = {
        {"flv video", flv_register, flv_file(1), "flv", 0},
        {"flv audio and video", flv_register, flv_file(5), "flv", 0},
        {"flv audio only", flv_register, flv_file(4), nullptr, 0},
        {"flv no stream", flv_register, flv_file(0), nullptr, 0},
        {"rar", rar_register, rar_file(), "rar", 70},
        {"rar 5", rar_register, rar5, nullptr, 0},
        {"rm", rm_register, rm_file(), "rm", 0},
        {"rm other header size", rm_register, rm_other, nullptr, 0},
    };
    for (const Row& r : rows) {
        reset();
        ASSERT_EQ(check(r.reg, r.file), r.ext != nullptr ? 1 : 0) << r.what;
        if (r.ext == nullptr)
            continue;
        EXPECT_STREQ(candidate_.carved_ext, r.ext) << r.what;
        EXPECT_EQ(candidate_.min_size, r.min_size) << r.what;
        EXPECT_EQ(candidate_.expected_size, 0u) << r.what;
    }
}

// A RAR 4 archive: the marker block, an archive header, file blocks whose
// data follows them, and the end block.
Bytes rar_block(uint8_t type, uint16_t flags, uint16_t head, uint64_t data = 0)
{
    Bytes v;
    add_u8(v, 0x12);  // header CRC, not checked
    add_u8(v, 0x34);
    add_u8(v, type);
    add_u8(v, flags & 0xFF);
    add_u8(v, flags >> 8);
    add_u8(v, head & 0xFF);
    add_u8(v, head >> 8);
    if ((flags & 0x8000) != 0) {
        for (int k = 0; k < 4; ++k)
            add_u8(v, static_cast<uint8_t>(data >> (8 * k)));
    }
    while (v.size() < head)
        add_u8(v, v.size() == 32 ? static_cast<uint8_t>(data >> 32) : 0x61);
    if (head >= 36 && (flags & 0x100) != 0)
        for (int k = 0; k < 4; ++k)
            v[32 + k] = static_cast<uint8_t>(data >> (32 + 8 * k));
    add_fill(v, data > 100000 ? 0 : data, 0x5A);
    return v;
}

// An FLV stream ends after the size field of its last tag, whatever follows.
TEST_F(Media, FlvEndsAfterItsLastTag)
{
    auto tag = [](uint8_t type, uint32_t size, uint8_t stream = 0) {
        Bytes v;
        add_u8(v, type);
        add_u8(v, static_cast<uint8_t>(size >> 16));
        add_u8(v, static_cast<uint8_t>(size >> 8));
        add_u8(v, static_cast<uint8_t>(size));
        add_fill(v, 4, 0);  // time
        add_fill(v, 3, stream);
        add_fill(v, size, 0x5A);
        add_be32(v, 11 + size);
        return v;
    };
    auto stream = [](std::vector<Bytes> tags) {
        Bytes v;
        add(v, "FLV");
        add_u8(v, 1);
        add_u8(v, 5);
        add_be32(v, 9);
        add_be32(v, 0);
        for (const Bytes& t : tags)
            v.insert(v.end(), t.begin(), t.end());
        return v;
    };
    const Bytes two = stream({tag(18, 300), tag(9, 2000)});
    Bytes wrong_size = stream({tag(18, 300), tag(9, 2000), tag(8, 100)});
    wrong_size[13 + 311 + 4 + 2011 + 3] ^= 1;  // the second tag's size field
    struct Row {
        const char* what;
        Bytes file;
        uint8_t after;   // the bytes that follow it
        uint32_t block;
        uint64_t kept;
    };
    const Row rows[] = {
        {"script and video tags, zeros after", two, 0x00, 512, two.size()},
        {"bytes of no tag after", two, 0xEE, 512, two.size()},
        {"a video tag's type byte after", two, 0x09, 512, two.size()},  // its stream ID is no 0
        {"audio tags across blocks", stream({tag(18, 300), tag(8, 700), tag(8, 700), tag(8, 1)}), 0xEE, 512,
         13 + 311 + 4 + 2 * (711 + 4) + 12 + 4},
        {"large blocks", stream({tag(18, 300), tag(9, 9000)}), 0xEE, 4096, 13 + 311 + 4 + 9011 + 4},
        {"a size field that is not the tag's", wrong_size, 0xEE, 512, 13 + 311 + 4 + 2011 + 4},
    };
    for (const Row& r : rows) {
        reset();
        ASSERT_EQ(check(flv_register, r.file), 1) << r.what;
        const Followed f = follow(r.file, r.block, 64, r.after);
        EXPECT_TRUE(f.stopped) << r.what;
        EXPECT_EQ(candidate_.carved_size, r.kept) << r.what;
    }
}

// PCX: its RLE image data decoded to rows x planes x bytes per line, then a
// VGA palette when the byte after is 0x0C. PSD: its sections, then raw or
// RLE rows. RealMedia: its chunks, the DATA chunk's packets counted (its
// stated size may be wrong), an end header of eight zero bytes after them.
TEST_F(Media, PcxPsdRmEndAtTheirStructure)
{
    // 16 rows of one 16-byte plane line: 127 literal bytes, 16 runs of 8
    // (the pair at 127 + 128 + 64 = 319 lies across a 64-byte block's end),
    // one more literal byte.
    auto pcx = [](uint8_t encoding, bool palette) {
        Bytes v = pcx_file();
        v.resize(128);
        v[2] = encoding;
        v[64] = 0;
        v[65] = 1;   // planes
        v[66] = 16;  // bytes per line
        v[67] = 0;
        if (encoding == 0) {
            add_fill(v, 256, 0x22);
        } else {
            add_fill(v, 127, 0x05);
            for (int k = 0; k < 16; ++k) {
                add_u8(v, 0xC8);
                add_u8(v, 0x22);
            }
            add_u8(v, 0x05);
        }
        if (palette) {
            add_u8(v, 0x0C);
            add_fill(v, 768, 0x40);
        }
        return v;
    };
    // 256 rows of 250 bytes in codes of every kind: literals, runs of 0 to
    // 63 bytes, and repeated bytes of 0xC0 and above (which look like run
    // counts), so that stretches of such bytes of both lengths lie across
    // every 64-byte step of the decoding.
    auto pcx_long = [] {
        Bytes v = pcx_file();
        v.resize(128);
        v[64] = 0;  // reserved
        v[65] = 1;
        v[66] = 250;
        v[67] = 0;
        v[8] = 249;   // xmax: lines of 250 pixels
        v[10] = 255;  // ymax
        const uint64_t image = 256 * 250;
        uint64_t decoded = 0;
        uint32_t seed = 12345;
        while (decoded < image) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t r = seed >> 16;
            const uint32_t count = (r >> 4) & 63;
            if ((r & 3) != 0 && decoded + count <= image) {
                add_u8(v, static_cast<uint8_t>(0xC0 + count));
                add_u8(v, static_cast<uint8_t>((r & 8) != 0 ? 0xC0 + (r >> 10) % 64 : r >> 10));
                decoded += count;
            } else {
                add_u8(v, static_cast<uint8_t>((r >> 8) % 0xC0));
                ++decoded;
            }
        }
        return v;
    };
    const Bytes long_pcx = pcx_long();
    auto chunk = [](const char* id, uint32_t size, const Bytes& data) {
        Bytes v;
        add(v, id);
        add_be32(v, size);
        add_be16(v, 0);
        v.insert(v.end(), data.begin(), data.end());
        return v;
    };
    auto packet = [](uint16_t length) {  // of stream 0
        Bytes v;
        add_be16(v, 0);
        add_be16(v, length);
        add_be16(v, 0);
        add_fill(v, length - 6u, 0x3C);
        return v;
    };
    // .RMF, PROP, the MDPR of stream 0 and DATA of three packets (20 + 300 +
    // 12 bytes) whose size field says 10 bytes more than there are; written
    // to a pipe, DATA states a count of 0 and its header's size.
    auto rm = [&](const Bytes& after_packets, bool piped = false) {
        Bytes head;
        add_be32(head, 0);
        add_be32(head, 4);
        Bytes v = chunk(".RMF", 18, head);
        const Bytes prop = chunk("PROP", 50, Bytes(40, 0));
        v.insert(v.end(), prop.begin(), prop.end());
        const Bytes mdpr = chunk("MDPR", 40, Bytes(30, 0));
        v.insert(v.end(), mdpr.begin(), mdpr.end());
        Bytes data;
        add_be32(data, piped ? 0 : 3);
        add_be32(data, 0);
        for (uint16_t n : {20, 300, 12}) {
            const Bytes p = packet(n);
            data.insert(data.end(), p.begin(), p.end());
        }
        const Bytes d = chunk("DATA", piped ? 18 : 18 + 332 + 10, data);
        v.insert(v.end(), d.begin(), d.end());
        v.insert(v.end(), after_packets.begin(), after_packets.end());
        return v;
    };
    constexpr uint64_t kRmPackets = 18 + 50 + 40 + 18 + 332;
    // A packet of stream 1, which no MDPR chunk describes.
    Bytes foreign_packet = packet(40);
    foreign_packet[5] = 1;
    Bytes index_chunk = chunk("INDX", 20, Bytes(10, 0));
    Bytes index_and_more = index_chunk;
    add_fill(index_and_more, 30, 0x77);
    struct Row {
        const char* what;
        void (*reg)(format_stats*);
        Bytes file;
        uint8_t after;
        uint32_t block;
        uint64_t kept;
    };
    const Row rows[] = {
        {"pcx RLE, 0xFF after", pcx_register, pcx(1, false), 0xFF, 64, 128 + 160},
        {"pcx RLE, zeros after", pcx_register, pcx(1, false), 0x00, 512, 128 + 160},
        {"pcx RLE and palette", pcx_register, pcx(1, true), 0xFF, 64, 128 + 160 + 769},
        {"pcx palette mark after", pcx_register, pcx(1, false), 0x0C, 512, 128 + 160 + 769},
        {"pcx raw and palette", pcx_register, pcx(0, true), 0xFF, 64, 128 + 256 + 769},
        {"pcx raw", pcx_register, pcx(0, false), 0xFF, 512, 128 + 256},
        {"pcx RLE, long", pcx_register, long_pcx, 0xFF, 512, long_pcx.size()},
        {"pcx RLE, long, large blocks", pcx_register, long_pcx, 0x00, 4096, long_pcx.size()},
        {"psd raw", psd_register, psd_file(0, 30, 20), 0xFF, 512, 26 + 12 + 50 + 2 + 7680},
        {"psd RLE", psd_register, psd_file(0, 30, 20, true), 0xFF, 64, 26 + 12 + 50 + 2 + 240 + 480},
        {"psd RLE, large blocks", psd_register, psd_file(768, 3000, 200, true), 0x00, 4096,
         26 + 12 + 3968 + 2 + 240 + 480},
        {"rm, bytes of no chunk after", rm_register, rm({}), 0xEE, 64, kRmPackets},
        {"rm, end header, 0xFF after", rm_register, rm(Bytes(8, 0)), 0xFF, 64, kRmPackets + 8},
        {"rm and its index", rm_register, rm(index_chunk), 0xFF, 512, kRmPackets + 20},
        {"rm, index, bytes of no chunk", rm_register, rm(index_and_more), 0x00, 512, kRmPackets + 20},
        {"rm piped, end header, zeros after", rm_register, rm(Bytes(8, 0), true), 0x00, 64, kRmPackets + 8},
        {"rm piped, bytes of no packet after", rm_register, rm({}, true), 0xEE, 64, kRmPackets},
        {"rm piped and its index", rm_register, rm(index_and_more, true), 0x00, 512, kRmPackets + 20},
        {"rm piped, a packet of no stream after", rm_register, rm(foreign_packet, true), 0x00, 64, kRmPackets},
    };
    for (const Row& r : rows) {
        reset();
        ASSERT_EQ(check(r.reg, r.file), 1) << r.what;
        const Followed f = follow(r.file, r.block, r.file.size() / r.block + 10, r.after);
        EXPECT_TRUE(f.stopped) << r.what;
        EXPECT_EQ(candidate_.carved_size, r.kept) << r.what;
    }
}

TEST_F(Media, RarEndsAfterItsEndBlock)
{
    const Bytes marker = bytes_of(std::string("Rar!\x1A\x07\x00", 7));
    const Bytes main = rar_block(0x73, 0x0000, 13);
    const Bytes end = rar_block(0x7B, 0x4000, 7);
    auto archive = [&](std::vector<Bytes> parts) {
        Bytes v = marker;
        for (const Bytes& p : parts)
            v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    struct Row {
        const char* what;
        Bytes file;
        uint32_t block;
        uint64_t kept;  // 0: no end found, the archive grows on
    };
    const Row rows[] = {
        {"one small file", archive({main, rar_block(0x74, 0x8000, 40, 300), end}), 512, 367},
        {"files across blocks", archive({main, rar_block(0x74, 0x8000, 45, 3000), rar_block(0x74, 0x8000, 45, 999),
                                         end}), 512, 4116},
        {"end block across a boundary", archive({main, rar_block(0x74, 0x8000, 40, 1472), end}), 512, 1539},
        {"end block ends a block", archive({main, rar_block(0x74, 0x8000, 40, 1469), end}), 512, 1536},
        {"large-file size high bits 0", archive({main, rar_block(0x74, 0x8100, 44, 700), end}), 4096, 771},
        {"recovery record with data", archive({main, rar_block(0x7A, 0x8000, 30, 200), end}), 512, 257},
        {"no end block", archive({main, rar_block(0x74, 0x8000, 40, 300)}), 512, 0},
        {"a block that is none", archive({main, rar_block(0x30, 0, 7), end}), 512, 0},
        {"a header shorter than its fields", archive({main, rar_block(0x74, 0x8000, 9, 0), end}), 512, 0},
    };
    for (const Row& r : rows) {
        reset();
        ASSERT_EQ(check(rar_register, r.file), 1) << r.what;
        const Followed f = follow(r.file, r.block, 64, 0xAA);
        EXPECT_EQ(f.stopped, r.kept != 0) << r.what;
        if (r.kept != 0)
            EXPECT_EQ(candidate_.carved_size, r.kept) << r.what;
        else
            EXPECT_EQ(candidate_.block_check, nullptr) << r.what;  // grows as a file without an end
    }
}

TEST_F(Media, SwfHeaders)
{
    struct Row {
        const char* what;
        Bytes file;
        const char* ext;  // nullptr: refused
    };
    const Row rows[] = {
        {"CWS 10, deflate", swf_file("CWS", 10, 4321, 0x78), "swc"},
        {"CWS 6", swf_file("CWS", 6, 4321, 0x78), "swc"},
        {"CWS 20", swf_file("CWS", 20, 4321, 0x58), "swc"},
        {"CWS 5", swf_file("CWS", 5, 4321, 0x78), nullptr},
        {"CWS 21", swf_file("CWS", 21, 4321, 0x78), nullptr},
        {"CWS not deflate", swf_file("CWS", 10, 4321, 0x79), nullptr},
        {"FWS 1", swf_file("FWS", 1, 4321), "swf"},
        {"FWS 20", swf_file("FWS", 20, 4321), "swf"},
        {"FWS 0", swf_file("FWS", 0, 4321), nullptr},
        {"FWS 21", swf_file("FWS", 21, 4321), nullptr},
        {"ZWS", swf_file("ZWS", 10, 4321), nullptr},
    };
    for (const Row& r : rows) {
        reset();
        ASSERT_EQ(check(swf_register, r.file), r.ext != nullptr ? 1 : 0) << r.what;
        if (r.ext == nullptr)
            continue;
        EXPECT_STREQ(candidate_.carved_ext, r.ext) << r.what;
        EXPECT_EQ(candidate_.expected_size, 4321u) << r.what;
        EXPECT_EQ(candidate_.block_check, &block_check_stop_at_expected) << r.what;
    }
}

// ---- mov ---------------------------------------------------------------------------------

TEST_F(Media, MovHeaderWalksTheAtoms)
{
    struct Row {
        const char* what;
        Bytes buffer;
        const char* ext;  // nullptr: refused
        bool rename;
        uint64_t expected;
    };
    Bytes skip_cut = atom("skip", 1000);
    skip_cut.resize(100);
    const Bytes unknown_then_mdat = cat(ftyp({"abcd", std::string(4, '\0'), "wxyz"}), atom("mdat", 5000));
    const Row rows[] = {
        {"free then moov", cat(atom("free", 32), atom("moov", 20000)), "mov", true, 20032},
        {"moov of 16 MiB", atom("moov", 16777216), "mov", true, 16777216},
        {"moov above 16 MiB", atom("moov", 16777217), nullptr, false, 0},
        {"wide of 8 before anything", cat(atom("wide", 8), Bytes(64, 0xFF)), "mov", false, 8},
        {"pnot of 256", atom("pnot", 256), "mov", false, 256},
        {"pnot of 257", atom("pnot", 257), nullptr, false, 0},
        {"mdat", cat(atom("skip", 16), atom("mdat", 100)), "mov", false, 116},
        {"M4A then isom", ftyp({"M4A ", std::string(4, '\0'), "isom"}), "mp4", false, 20},
        {"M4A then mp42", ftyp({"M4A ", std::string(4, '\0'), "mp42"}), "mp4", false, 20},
        {"M4A only", ftyp({"M4A ", std::string(4, '\0')}), "acc", false, 16},
        {"M4B", ftyp({"M4B ", std::string(4, '\0')}), "mp4", false, 16},
        {"3gp", ftyp({"3gp4", std::string(4, '\0')}), "3gp", false, 16},
        {"3g2", ftyp({"3g2a", std::string(4, '\0')}), "3g2", false, 16},
        {"jp2", ftyp({"jp2 ", std::string(4, '\0'), "jp2 "}), "jp2", false, 20},
        {"qt", ftyp({"qt  ", std::string(4, '\0'), "qt  "}), "mov", true, 20},
        {"unknown brand, then mdat", unknown_then_mdat, "mov", false, unknown_then_mdat.size()},
        {"64-bit mdat", atom64("mdat", uint64_t{1} << 40, 16), "mov", false, uint64_t{1} << 40},
        {"64-bit size 15", atom64("mdat", 15, 16), nullptr, false, 0},
        {"64-bit size 16", atom64("mdat", 16, 16), "mov", false, 16},
        {"32-bit size 7", cat(atom("moov", 7), Bytes(32, 0)), nullptr, false, 0},
        {"32-bit size 0", cat(Bytes{0, 0, 0, 0, 'm', 'd', 'a', 't'}, Bytes(64, 0)), nullptr, false, 0},
        {"skip past the buffer", skip_cut, nullptr, false, 0},
        {"only unknown atoms", cat(atom("abcd", 16), atom("efgh", 16)), nullptr, false, 0},
        // No atom ends beyond half the 64-bit range: such a size is damage.
        {"64-bit size past the range", atom64("mdat", uint64_t{1} << 63, 16), nullptr, false, 0},
    };
    for (const Row& r : rows) {
        reset();
        ASSERT_EQ(check(mov_register, r.buffer), r.ext != nullptr ? 1 : 0) << r.what;
        if (r.ext == nullptr)
            continue;
        EXPECT_STREQ(candidate_.carved_ext, r.ext) << r.what;
        EXPECT_EQ(candidate_.rename_hook != nullptr, r.rename) << r.what;
        EXPECT_EQ(candidate_.expected_size, r.expected) << r.what;
        EXPECT_NE(candidate_.block_check, nullptr) << r.what;
    }
}

TEST_F(Media, MovHeaderAtTheNextAtomOfAnOpenMovie)
{
    format_stats mov{&mov_hint};
    format_stats other{&mp3_hint};
    struct Row {
        format_stats* open;
        uint64_t expected, carved;
        Bytes buffer;
        int accepted;
    };
    const Bytes moov = cat(atom("moov", 64), Bytes(64, 0));
    const Bytes new_file = cat(ftyp({"isom", std::string(4, '\0')}), atom("mdat", 64));
    const Row rows[] = {
        {&mov, 4096, 4096, moov, 0},
        {&mov, 4096, 4096, new_file, 1},
        {&mov, 5000, 4096, moov, 1},
        {&other, 4096, 4096, moov, 1},
    };
    for (const Row& r : rows) {
        reset();
        current_.stats = r.open;
        current_.expected_size = r.expected;
        current_.carved_size = r.carved;
        EXPECT_EQ(check(mov_register, r.buffer), r.accepted) << r.expected << " " << r.accepted;
    }
}

class MovLog : public Media {
protected:
    void SetUp() override
    {
        Media::SetUp();
        log_ = tmpfile();
        ASSERT_NE(log_, nullptr);
        old_mask_ = log_set_level_mask(0x3fe);
        old_stream_ = log_set_stream(log_);
    }
    void TearDown() override
    {
        log_set_stream(old_stream_);
        log_set_level_mask(old_mask_);
        fclose(log_);
        Media::TearDown();
    }
    std::string logged()
    {
        fflush(log_);
        std::string text;
        rewind(log_);
        char buf[256];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, log_)) > 0)
            text.append(buf, n);
        fseek(log_, 0, SEEK_END);
        return text;
    }
    FILE* log_ = nullptr;
    FILE* old_stream_ = nullptr;
    unsigned old_mask_ = 0;
};

TEST_F(MovLog, ChainIsFollowedToTheFirstForeignAtom)
{
    const Bytes chain = cat(cat(cat(ftyp({"isom", std::string(4, '\0'), "isom"}), atom("free", 8)),
                                cat(atom("mdat", 3000, 0x6D), atom("moov", 500, 0x6F))),
                            atom("uuid", 100, 0x75));
    struct Row {
        const char* what;
        Bytes tail;
        uint8_t fill;
        std::string log;
        bool extra;  // the tail's first atom belongs to the file
    };
    const Row rows[] = {
        {"jP atom", atom("jP  ", 12), 0, "file_mov: unknown atom 0x6a502020 at 3628\n", false},
        {"zero type", Bytes{0, 0, 0, 20, 0, 0, 0, 0}, 0, "", false},
        {"invalid size", Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}, 0, "", false},
        {"zeros", Bytes(16, 0), 0, "", false},
        {"wide, then garbage", atom("wide", 8), 0xEE, "file_mov: unknown atom 0xeeeeeeee at 3636\n", true},
        // A fragmented movie: its fragments and the index at its end.
        {"fragments", cat(cat(atom("moof", 600, 0x66), atom("mdat", 900, 0x6D)), atom("mfra", 24, 0x61)), 0, "",
         true},
        {"segment index", cat(cat(atom("styp", 24, 0x73), atom("sidx", 52, 0x78)), atom("moof", 300, 0x66)), 0,
         "", true},
    };
    for (const Row& r : rows) {
        reset();
        const size_t before = logged().size();
        const Bytes file = cat(chain, r.tail);
        ASSERT_EQ(check(mov_register, file), 1) << r.what;
        EXPECT_STREQ(candidate_.carved_ext, "mp4") << r.what;
        EXPECT_EQ(candidate_.expected_size, 20u) << r.what;
        const Followed f = follow(file, 512, 100, r.fill);
        EXPECT_TRUE(f.stopped) << r.what;
        const uint64_t end = chain.size() + (r.extra ? r.tail.size() : 0);
        EXPECT_EQ(candidate_.expected_size, end) << r.what;
        // The block that shows 9 bytes of the foreign header stops the file.
        EXPECT_EQ(f.blocks, (end + 8) / 512 + 1) << r.what;
        EXPECT_EQ(logged().substr(before), r.log) << r.what;
    }
}

TEST_F(Media, MovLargeSizeAcrossTheWindowEnd)
{
    // A 64-bit atom whose 16-byte header straddles the end of the window is
    // read with the next block.
    const Bytes head = ftyp({"isom", std::string(4, '\0')});
    Bytes file = cat(head, atom("free", 1012 - 16));
    file = cat(file, atom64("mdat", 40, 24));
    file = cat(file, atom("abcd", 8));
    ASSERT_EQ(check(mov_register, file), 1);
    EXPECT_EQ(candidate_.expected_size, 16u);
    Followed f = follow(file, 512, 2, 0);
    EXPECT_FALSE(f.stopped);
    EXPECT_EQ(candidate_.expected_size, 1012u);
    reset();
    ASSERT_EQ(check(mov_register, file), 1);
    f = follow(file, 512, 10, 0);
    EXPECT_TRUE(f.stopped);
    EXPECT_EQ(candidate_.expected_size, 1052u);
    EXPECT_EQ(f.blocks, 3u);
    // A size that would carry the walk past the 64-bit range stops the file:
    // wrapped, it would lead back to the atom before and round again.
    reset();
    const Bytes wrap = cat(cat(head, atom("free", 16)), atom64("mdat", UINT64_MAX - 15, 16));
    ASSERT_EQ(check(mov_register, wrap), 1);
    f = follow(wrap, 512, 10, 0);
    EXPECT_TRUE(f.stopped);
    EXPECT_EQ(f.blocks, 1u);
}

// The rename hook reads the carved file through the virtual file layer.
class MovRename : public Media {
protected:
    void SetUp() override
    {
        Media::SetUp();
        disk_ = new KVDisk(mem_disk_new({}));
        kvset_source_disk(disk_);
    }
    void TearDown() override
    {
        kvcollect_descriptors();
        kvset_source_disk(nullptr);
        delete disk_;
        Media::TearDown();
    }
    // A carved file of `length` bytes whose data come from `bytes` at source offset 8192.
    void carve(const char* name, const Bytes& bytes, uint64_t length)
    {
        std::vector<uint8_t>& disk = mem_disk_state_of(disk_->GetDiskRecord())->bytes;
        std::copy(bytes.begin(), bytes.end(), disk.begin() + 8192);
        kvappend_block(8192, length, kvfopen(name));
    }
    KVDisk* disk_ = nullptr;
};

TEST_F(MovRename, NameGetsTheFirstAtomType)
{
    struct Row {
        const char* name;
        Bytes file;
        uint64_t length;
        const char* renamed;
    };
    const Bytes qt = cat(ftyp({"qt  ", std::string(4, '\0'), "qt  "}), atom("mdat", 2000));
    const Bytes moov = cat(atom("moov", 600), atom("mdat", 2000));
    const Row rows[] = {
        {"f0000016.mov", qt, 1024, "f0000016_ftyp.mov"},
        {"f0000024.mov", moov, 512, "f0000024_moov.mov"},
        {"f0000032.mov", cat(atom("a/b:", 16), atom("moov", 600)), 1024, "f0000032_a_b_.mov"},
        {"f0000040.mov", qt, 511, "f0000040.mov"},  // shorter than 512 bytes: kept as named
    };
    for (const Row& r : rows) {
        reset();
        carve(r.name, r.file, r.length);
        ASSERT_EQ(check(mov_register, r.file), 1) << r.name;
        ASSERT_NE(candidate_.rename_hook, nullptr) << r.name;
        snprintf(candidate_.carved_name, sizeof candidate_.carved_name, "%s", r.name);
        candidate_.rename_hook(&candidate_);
        EXPECT_EQ(kvfopen(r.name)->descriptor->GetName(), r.renamed) << r.name;
    }
}

}  // namespace
