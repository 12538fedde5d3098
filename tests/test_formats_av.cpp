// Audio and video format checkers: mp3, mpg, riff and mkv. Files are built
// byte by byte; their blocks are fed to the block checks as the carving loop
// feeds them (the previous block, then the new one; carved_size grows by a
// block after each check).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "carve.h"
#include "endian.h"
#include "file_hint.h"
#include "formats.h"
#include "signature.h"

namespace {

using Bytes = std::vector<uint8_t>;

void add(Bytes& v, std::initializer_list<uint8_t> bytes)
{
    v.insert(v.end(), bytes);
}

void add_text(Bytes& v, const std::string& text)
{
    v.insert(v.end(), text.begin(), text.end());
}

void add_le32(Bytes& v, uint32_t value)
{
    uint8_t b[4];
    put_le32(b, value);
    v.insert(v.end(), b, b + 4);
}

void add_fill(Bytes& v, size_t count, uint8_t value)
{
    v.insert(v.end(), count, value);
}

void put_text(Bytes& v, size_t at, const std::string& text)
{
    memcpy(v.data() + at, text.data(), text.size());
}

Bytes padded(Bytes v, size_t size)
{
    if (v.size() < size)
        v.resize(size, 0);
    return v;
}

struct FeedResult {
    bool stopped;
    uint64_t blocks;
};

// The carving loop's block steps over `source` from `start` (a file start):
// the window is the block before and the block itself. Ends at the end of
// the source without a stop, or after `max_blocks`.
FeedResult feed_blocks(carve_record* record, const Bytes& source, size_t start, uint32_t block,
                       uint64_t max_blocks = 100000)
{
    Bytes window(2 * static_cast<size_t>(block));
    for (uint64_t k = 0; k < max_blocks; ++k) {
        const size_t at = start + k * block;
        if (at >= source.size())
            return {false, k};
        for (size_t j = 0; j < window.size(); ++j) {
            const size_t pos = at + j;  // source index + block
            window[j] = pos >= block && pos - block < source.size() ? source[pos - block] : 0;
        }
        const uint32_t status =
            record->block_check != nullptr ? record->block_check(window.data(), 2 * block, record) : BLOCK_CONTINUE;
        // A check that fixed the final size has counted the block itself.
        if (record->size_fixed == 0)
            record->carved_size += block;
        if (status == BLOCK_STOP)
            return {true, k + 1};
    }
    return {false, max_blocks};
}

uint64_t round_up(uint64_t value, uint64_t block)
{
    return (value + block - 1) / block * block;
}

class AvFormats : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_file_recovery(&current_);
        clear_file_recovery(&candidate_);
    }

    void TearDown() override
    {
        free(stats_);
        stats_ = nullptr;
        DisableAllFileTypes();
        free_signature_registry();
        free_signature_index();
    }

    // The index with the format `ext` alone; its statistics record.
    format_stats* enable_only(const char* ext)
    {
        free(stats_);
        free_signature_index();
        DisableAllFileTypes();
        SetFileTypeEnabled(ext, 1);
        stats_ = build_format_statistics(file_type_list);
        return &stats_[0];
    }

    // The header check filed in the index under the signature `bytes` at offset 0.
    static header_check_fn check_for(const void* bytes, uint32_t length)
    {
        for (const signature_group* g = signature_index.next; g != &signature_index; g = g->next) {
            if (g->offset != 0)
                continue;
            const signature_entry* bucket = &g->buckets[static_cast<const uint8_t*>(bytes)[0]];
            for (const signature_entry* s = bucket->next; s != bucket; s = s->next) {
                if (s->length == length && memcmp(s->bytes, bytes, length) == 0)
                    return s->check;
            }
        }
        return nullptr;
    }

    // Runs `check` on exactly the bytes of `buffer` (a heap block of that size).
    int run(header_check_fn check, const Bytes& buffer, const carve_record* current = nullptr)
    {
        clear_file_recovery(&candidate_);
        return check(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, current ? current : &current_,
                     &candidate_);
    }

    format_stats* lookup(const Bytes& buffer)
    {
        clear_file_recovery(&candidate_);
        return signature_lookup(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, &current_, &candidate_);
    }

    format_stats* stats_ = nullptr;
    carve_record current_{};
    carve_record candidate_{};
};

// ---------------------------------------------------------------- mp3

const uint8_t kId3[3] = {'I', 'D', '3'};
const uint8_t kSync[1] = {0xFF};

// MPEG-1 Layer III, 128 kbit/s, 44100 Hz: 417 bytes, 418 with padding.
constexpr uint8_t kL3B1 = 0xFB;
constexpr uint8_t kL3B2 = 0x90;
constexpr size_t kL3Len = 417;

Bytes frame(uint8_t b1, uint8_t b2, size_t length)
{
    Bytes f = {0xFF, b1, b2, 0x00};
    add_fill(f, length - 4, 0xAA);
    return f;
}

Bytes frames(size_t count, uint8_t b1 = kL3B1, uint8_t b2 = kL3B2, size_t length = kL3Len)
{
    Bytes v;
    for (size_t k = 0; k < count; ++k) {
        const Bytes f = frame(b1, b2, length);
        v.insert(v.end(), f.begin(), f.end());
    }
    return v;
}

Bytes id3_tag(uint8_t version, uint8_t revision, uint8_t flags, const uint8_t size[4], size_t body)
{
    Bytes v;
    add_text(v, "ID3");
    add(v, {version, revision, flags, size[0], size[1], size[2], size[3]});
    add_fill(v, body, 'T');
    return v;
}

TEST_F(AvFormats, Id3TagSetsTheCursorAfterTheTag)
{
    enable_only("mp3");
    const header_check_fn check = check_for(kId3, 3);
    ASSERT_NE(check, nullptr);
    const uint8_t s257[4] = {0, 0, 2, 1};
    const uint8_t s257_high[4] = {0x80, 0x80, 0x82, 0x81};  // only 7 bits of each byte count
    const uint8_t s0[4] = {0, 0, 0, 0};
    struct Row {
        const char* name;
        Bytes header;
        int accepted;
        uint64_t expected;
    } rows[] = {
        {"v2.0", id3_tag(2, 0, 0, s257, 0), 1, 267},
        {"v3.0", id3_tag(3, 0, 0, s257, 0), 1, 267},
        {"v3 flag 0x10 is no footer", id3_tag(3, 0, 0x10, s257, 0), 1, 267},
        {"v4 with footer", id3_tag(4, 0, 0x10, s257, 0), 1, 277},
        {"v4 without footer", id3_tag(4, 0, 0, s257, 0), 1, 267},
        {"high bits ignored", id3_tag(4, 0, 0, s257_high, 0), 1, 267},
        {"empty tag", id3_tag(3, 0, 0, s0, 0), 1, 10},
        {"v5", id3_tag(5, 0, 0, s257, 0), 0, 0},
        {"v1", id3_tag(1, 0, 0, s257, 0), 0, 0},
        {"revision 1", id3_tag(3, 1, 0, s257, 0), 0, 0},
        {"9 bytes", Bytes{'I', 'D', '3', 3, 0, 0, 0, 0, 2}, 0, 0},
        {"id3 lower case", Bytes{'i', 'd', '3', 3, 0, 0, 0, 0, 2, 1}, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(run(check, r.header), r.accepted);
        if (r.accepted == 0)
            continue;
        EXPECT_EQ(candidate_.expected_size, r.expected);
        EXPECT_EQ(candidate_.min_size, 287u);
        EXPECT_STREQ(candidate_.carved_ext, "mp3");
        EXPECT_NE(candidate_.block_check, nullptr);
    }
    // A tag starts a file whatever is open.
    format_stats open_mp3{&mp3_hint};
    current_.stats = &open_mp3;
    EXPECT_EQ(run(check, id3_tag(3, 0, 0, s257, 0)), 1);
}

TEST_F(AvFormats, FrameWalkNeedsTwoLayer3Frames)
{
    enable_only("mp3");
    const header_check_fn check = check_for(kSync, 1);
    ASSERT_NE(check, nullptr);
    auto with = [](Bytes v, std::initializer_list<uint8_t> tail) {
        add(v, tail);
        return v;
    };
    auto second = [](uint8_t b1, uint8_t b2) {
        Bytes v = frames(1);
        const Bytes f = frame(b1, b2, 600);
        v.insert(v.end(), f.begin(), f.end());
        return v;
    };
    struct Row {
        const char* name;
        Bytes buffer;
        int accepted;
        uint64_t expected;
    } rows[] = {
        // The walk stops once the position passes 2047: five frames.
        {"MPEG-1 128k 44100", frames(10), 1, 2085},
        {"no CRC bit", frames(10, 0xFA), 1, 2085},
        // 72000 x 64 / 22050 = 208.
        {"MPEG-2 64k 22050", frames(11, 0xF3, 0x80, 208), 1, 2080},
        // MPEG 2.5 8k 11025 with padding: 52 + 1.
        {"MPEG-2.5 padded", frames(40, 0xE3, 0x12, 53), 1, 2067},
        {"one frame, then no sync", with(frames(1), {0x00, 0xFB, 0x90}), 0, 0},
        {"one frame and 2 bytes", with(frames(1), {0xFF, 0xFB}), 0, 0},
        {"one frame and 3 bytes", with(frames(1), {0xFF, 0xFB, 0x90}), 1, 834},
        {"Layer II first", frames(10, 0xFD, 0x90, 522), 0, 0},
        {"Layer I (FF FF)", frames(10, 0xFF, 0x90, 417), 0, 0},
        {"Layer I (FF FE)", frames(10, 0xFE, 0x90, 417), 0, 0},
        {"free bit rate", frames(10, kL3B1, 0x00, 417), 0, 0},
        {"bit rate index 15", frames(10, kL3B1, 0xF0, 417), 0, 0},
        {"sampling index 3", frames(10, kL3B1, 0x9C, 417), 0, 0},
        {"second frame reserved version", second(0xEB, 0x90), 0, 0},
        {"second frame Layer I", second(0xFF, 0x90), 0, 0},
        {"not a sync byte", Bytes(4000, 0xFE), 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(run(check, r.buffer), r.accepted);
        if (r.accepted == 0)
            continue;
        EXPECT_EQ(candidate_.expected_size, r.expected);
        EXPECT_EQ(candidate_.min_size, 287u);
        EXPECT_STREQ(candidate_.carved_ext, "mp3");
        EXPECT_NE(candidate_.block_check, nullptr);
    }
}

TEST_F(AvFormats, FrameIsNoNewFileInsideMp3OrMkv)
{
    format_stats* mp3 = enable_only("mp3");
    const Bytes buffer = padded(frames(10), 65536);
    format_stats open_mkv{&mkv_hint};
    format_stats open_riff{&riff_hint};
    struct Row {
        format_stats* open;
        bool found;
    } rows[] = {{nullptr, true}, {mp3, false}, {&open_mkv, false}, {&open_riff, true}};
    for (const Row& r : rows) {
        current_.stats = r.open;
        EXPECT_EQ(lookup(buffer), r.found ? mp3 : nullptr) << (r.open ? r.open->hint->extension : "none");
    }
}

// Tags after the frames: APE (size field 100: 132 bytes) and ID3v1.
Bytes ape_tag()
{
    Bytes v;
    add_text(v, "APETAGEX");
    add_le32(v, 2000);
    add_le32(v, 100);
    add_fill(v, 132 - 16, 'a');
    return v;
}

Bytes id3v1_tag()
{
    Bytes v;
    add_text(v, "TAG");
    add_fill(v, 125, 't');
    return v;
}

struct Mp3File {
    Bytes bytes;
    uint64_t end;  // where the stream's last recognised part ends
};

Mp3File mp3_file(bool id3, size_t padding, const Bytes& middle, const Bytes& tags)
{
    Mp3File f;
    if (id3) {
        const uint8_t s100[4] = {0, 0, 0, 100};
        f.bytes = id3_tag(3, 0, 0, s100, 100);
        add_fill(f.bytes, padding, 0);
    }
    const Bytes head = frames(12);
    f.bytes.insert(f.bytes.end(), head.begin(), head.end());
    f.bytes.insert(f.bytes.end(), middle.begin(), middle.end());
    f.bytes.insert(f.bytes.end(), tags.begin(), tags.end());
    f.end = f.bytes.size();
    add_fill(f.bytes, 20000, 0x55);  // unrelated data after the file
    return f;
}

TEST_F(AvFormats, Mp3StreamIsFollowedToItsEnd)
{
    format_stats* mp3 = enable_only("mp3");
    Bytes tags = ape_tag();
    const Bytes v1 = id3v1_tag();
    tags.insert(tags.end(), v1.begin(), v1.end());
    Bytes padded_frames = frames(3, kL3B1, 0x92, 418);  // padding bit
    Bytes layer1 = frame(0xFF, 0x90, 417);
    layer1.insert(layer1.end(), padded_frames.begin(), padded_frames.end());
    Bytes free_rate = frame(kL3B1, 0x00, 417);
    free_rate.insert(free_rate.end(), padded_frames.begin(), padded_frames.end());
    const size_t frames_end = 12 * kL3Len;
    struct Row {
        const char* name;
        Mp3File file;
        uint64_t end;     // where the file ends; 0: the file's end
    } rows[] = {
        {"ID3, padding, frames, APE, ID3v1", mp3_file(true, 50, padded_frames, tags), 0},
        {"ID3 without padding", mp3_file(true, 0, padded_frames, v1), 0},
        {"frames and ID3v1", mp3_file(false, 0, padded_frames, v1), 0},
        {"a Layer I frame ends the stream", mp3_file(false, 0, layer1, v1), frames_end},
        {"a free-format frame ends the stream", mp3_file(false, 0, free_rate, v1), frames_end},
    };
    for (Row& r : rows) {
        if (r.end == 0)
            r.end = r.file.end;
        for (uint32_t block : {512u, 4096u}) {
            SCOPED_TRACE(std::string(r.name) + " block " + std::to_string(block));
            const Bytes start = padded(Bytes(r.file.bytes.begin(), r.file.bytes.begin() + 4096), 65536);
            ASSERT_EQ(lookup(start), mp3);
            const FeedResult fed = feed_blocks(&candidate_, r.file.bytes, 0, block);
            ASSERT_TRUE(fed.stopped);
            EXPECT_EQ(candidate_.expected_size, r.end);
            // Exactly: the unrelated bytes after it never join the file, and
            // the stop comes in the block that holds the end.
            EXPECT_EQ(candidate_.carved_size, r.end);
            EXPECT_EQ(fed.blocks, (r.end + block - 1) / block + (r.end % block == 0 ? 1 : 0));
        }
    }
}

// The data check at a cursor in the first half of a window: carved_size = h,
// so the cursor is the window index.
class Mp3Window : public AvFormats {
protected:
    carve_record at_cursor(const Bytes& window, uint64_t cursor)
    {
        enable_only("mp3");
        const Bytes start = padded(frames(10), 65536);
        EXPECT_EQ(run(check_for(kSync, 1), start), 1);
        carve_record r = candidate_;
        r.carved_size = window.size() / 2;
        r.expected_size = cursor;
        return r;
    }
};

TEST_F(Mp3Window, Lyrics3TagIsSkipped)
{
    constexpr uint32_t kWindow = 8192;  // 4096-byte blocks
    struct Row {
        const char* name;
        uint64_t cursor;
        uint64_t lyrics200;  // from the tag start; 0 = none
        uint64_t lyrics_end;
        uint32_t status;
        uint64_t expected;
    } rows[] = {
        {"LYRICS200", 100, 2000, 3000, BLOCK_STOP, 100 + 2009},
        {"LYRICSEND", 100, 0, 3000, BLOCK_STOP, 100 + 3009},
        {"LYRICS200 past 4096", 100, 4200, 4600, BLOCK_STOP, 100 + 4609},
        {"LYRICSEND past 5100", 100, 0, 5100, BLOCK_STOP, 100},
        {"no end", 100, 0, 0, BLOCK_STOP, 100},
        // Not 5100 bytes in view, tag in the new block: the next window reads it.
        {"tag in the new block", 4200, 1000, 0, BLOCK_CONTINUE, 4200},
        // Not 5100 bytes in view, tag in the previous block: read now, or
        // the next window would leave it behind (the zeros after it, which
        // cannot begin a tag, end the file at once).
        {"tag late in the previous block", 3500, 1000, 0, BLOCK_STOP, 3500 + 1009},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes window(kWindow, 0);
        put_text(window, r.cursor, "LYRICSBEGIN");
        if (r.lyrics200 != 0)
            put_text(window, r.cursor + r.lyrics200, "LYRICS200");
        if (r.lyrics_end != 0 && r.cursor + r.lyrics_end + 9 <= kWindow)
            put_text(window, r.cursor + r.lyrics_end, "LYRICSEND");
        carve_record record = at_cursor(window, r.cursor);
        // After the tag: zeros, which end the stream.
        EXPECT_EQ(record.block_check(window.data(), kWindow, &record), r.status);
        EXPECT_EQ(record.expected_size, r.expected);
    }
}

TEST_F(Mp3Window, MusicMatchTagIsMeasured)
{
    constexpr uint32_t kWindow = 32768;
    constexpr uint64_t kAt = 100;
    struct Row {
        const char* name;
        const char* kind;  // "18273645" (256-byte header) or the image extension
        uint32_t image;
        uint64_t footer;  // from q = tag + image + 288
        const char* footer_text;
        uint64_t length;  // 0: no tag
    } rows[] = {
        {"jpg, Brava at 7868", "jpg ", 0, 7868, "Brava Software Inc.", 8156 + 48},
        {"bmp, TAG at 7936", "bmp ", 0, 7936, "TAG", 8224 + 128},
        {"blank, image 100, Brava at 8132", "    ", 100, 8132, "Brava Software Inc.", 100 + 8420 + 48},
        {"header, TAG at 8004", "18273645", 0, 8004, "TAG", 256 + 8292 + 128},
        {"no footer", "jpg ", 0, 0, "", 0},
        {"other image extension", "png ", 0, 7868, "TAG", 0},
        {"footer at no known place", "jpg ", 0, 7900, "TAG", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes window(kWindow, 0);
        put_text(window, kAt, r.kind);  // the header's two zero bytes are there already
        const uint64_t header = strcmp(r.kind, "18273645") == 0 ? 256 : 0;
        put_le32(window.data() + kAt + header + 4, r.image);
        const uint64_t image = header + r.image;
        put_text(window, kAt + image + 12, "18273645");
        if (r.footer != 0)
            put_text(window, kAt + image + 288 + r.footer, r.footer_text);
        carve_record record = at_cursor(window, kAt);
        // Zeros after the tag end the stream in any case.
        EXPECT_EQ(record.block_check(window.data(), kWindow, &record), BLOCK_STOP);
        EXPECT_EQ(record.expected_size, kAt + r.length);
    }
    // A tag whose end would lie past a smaller window is not read.
    Bytes small(16384, 0);
    put_text(small, 8000, "jpg ");
    put_text(small, 8012, "18273645");
    put_text(small, 8000 + 288 + 7868, "TAG");
    carve_record record = at_cursor(small, 8000);
    EXPECT_EQ(record.block_check(small.data(), 16384, &record), BLOCK_STOP);
    EXPECT_EQ(record.expected_size, 8000u);
    // The 256-byte header near the end of a small window: its image size lies past the window.
    Bytes tiny(512, 0);
    put_text(tiny, 250, "18273645");
    record = at_cursor(tiny, 250);
    EXPECT_EQ(record.block_check(tiny.data(), 512, &record), BLOCK_STOP);
    EXPECT_EQ(record.expected_size, 250u);
}

TEST_F(Mp3Window, ApeAndId3v1TagsMoveTheCursor)
{
    Bytes window(8192, 0);
    const Bytes ape = ape_tag();
    std::copy(ape.begin(), ape.end(), window.begin() + 100);
    put_text(window, 100 + 132, "TAG");
    carve_record record = at_cursor(window, 100);
    EXPECT_EQ(record.block_check(window.data(), 8192, &record), BLOCK_STOP);
    EXPECT_EQ(record.expected_size, 100u + 132 + 128);
}

TEST_F(Mp3Window, OnlyWhatMayBeginATagWaitsForTheNextWindow)
{
    // Bytes after the last frame, in the new block (4096-byte blocks): the
    // start of a MusicMatch tag waits for the next window, where more of it
    // is in view; anything else ends the file there, exactly.
    struct Row {
        const char* name;
        uint64_t cursor;
        std::string bytes;
        uint32_t status;
    } rows[] = {
        {"zeros", 4096 + 200, std::string(4, '\0'), BLOCK_STOP},
        {"other bytes", 4096 + 200, "xyz!", BLOCK_STOP},
        {"MusicMatch signature", 4096 + 200, "18273645", BLOCK_CONTINUE},
        {"MusicMatch jpg image", 4096 + 200, "jpg ", BLOCK_CONTINUE},
        {"MusicMatch blank image", 4096 + 200, "    ", BLOCK_CONTINUE},
        // Fewer than 16 bytes left in the window: a frame or tag start waits.
        {"a frame's first byte at the end", 8192 - 10, "\xFF", BLOCK_CONTINUE},
        {"an ID3v1 tag's first byte at the end", 8192 - 10, "T", BLOCK_CONTINUE},
        {"zeros at the end", 8192 - 10, std::string(1, '\0'), BLOCK_STOP},
        {"other bytes at the end", 8192 - 10, "x", BLOCK_STOP},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes window(8192, 0);
        put_text(window, r.cursor, r.bytes);
        carve_record record = at_cursor(window, r.cursor);
        EXPECT_EQ(record.block_check(window.data(), 8192, &record), r.status);
        EXPECT_EQ(record.expected_size, r.cursor);
        // A stop keeps the file at exactly the cursor.
        EXPECT_EQ(record.size_fixed, r.status == BLOCK_STOP ? 1u : 0u);
        if (r.status == BLOCK_STOP) {
            EXPECT_EQ(record.carved_size, r.cursor);
        }
    }
}

// ---------------------------------------------------------------- mpg

const uint8_t kStartCode[3] = {0, 0, 1};

TEST_F(AvFormats, MpgStartCodes)
{
    format_stats* mpg = enable_only("mpg");
    const header_check_fn check = check_for(kStartCode, 3);
    ASSERT_NE(check, nullptr);
    struct Row {
        const char* name;
        Bytes header;
        int alone;        // no file open
        int inside_mpg;   // an mpg file open
    } rows[] = {
        {"MPEG-1 pack, clock 0", {0, 0, 1, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01}, 1, 1},
        {"MPEG-2 pack, clock 0", {0, 0, 1, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01}, 1, 1},
        {"MPEG-2 pack, clock 0, low bits", {0, 0, 1, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x07}, 1, 1},
        {"MPEG-1 pack, clock > 0", {0, 0, 1, 0xBA, 0x21, 0x00, 0x03, 0x00, 0x01}, 1, 0},
        {"MPEG-2 pack, clock > 0", {0, 0, 1, 0xBA, 0x44, 0x10, 0x04, 0x00, 0x04}, 1, 0},
        {"MPEG-1 pack without marker", {0, 0, 1, 0xBA, 0x21, 0x00, 0x02, 0x00, 0x01}, 0, 0},
        {"MPEG-2 pack without marker", {0, 0, 1, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x00}, 0, 0},
        {"system header", {0, 0, 1, 0xBB, 0x00, 0x0C, 0x80, 0x00, 0x01}, 1, 0},
        {"system header without marker", {0, 0, 1, 0xBB, 0x00, 0x0C, 0x80, 0x00, 0x00}, 0, 0},
        {"sequence header 352x240", {0, 0, 1, 0xB3, 0x16, 0x00, 0xF0, 0xC4}, 1, 0},
        {"sequence header, width 0", {0, 0, 1, 0xB3, 0x00, 0x00, 0xF0, 0xC4}, 0, 0},
        {"sequence header, height 0", {0, 0, 1, 0xB3, 0x16, 0x00, 0x00, 0xC4}, 0, 0},
        {"sequence header, aspect 0", {0, 0, 1, 0xB3, 0x16, 0x00, 0xF0, 0x04}, 0, 0},
        {"sequence header, aspect 15", {0, 0, 1, 0xB3, 0x16, 0x00, 0xF0, 0xF4}, 0, 0},
        {"sequence extension", {0, 0, 1, 0xB5, 0x84}, 1, 0},
        {"other extension", {0, 0, 1, 0xB5, 0x94}, 0, 0},
        {"sequence end", {0, 0, 1, 0xB7, 0, 0, 1, 0xB9, 0}, 0, 0},
        {"short pack", {0, 0, 1, 0xBA, 0x21, 0x00, 0x01, 0x00}, 0, 0},
        {"4 bytes", {0, 0, 1, 0xB5}, 0, 0},
    };
    format_stats open_riff{&riff_hint};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(run(check, r.header), r.alone);
        if (r.alone != 0) {
            EXPECT_STREQ(candidate_.carved_ext, "mpg");
            EXPECT_NE(candidate_.block_check, nullptr);
            current_.stats = &open_riff;
            EXPECT_EQ(run(check, r.header), 1);
        }
        current_.stats = mpg;
        EXPECT_EQ(run(check, r.header), r.inside_mpg);
        current_.stats = nullptr;
    }
}

TEST_F(AvFormats, MpgEndsAtProgramEnd)
{
    enable_only("mpg");
    const header_check_fn check = check_for(kStartCode, 3);
    // A video stream (no chain of packs to follow): 352x240.
    const Bytes pack = {0, 0, 1, 0xB3, 0x16, 0x00, 0xF0, 0xC4};
    constexpr uint32_t kBlock = 512;
    constexpr uint32_t h = kBlock;
    const Bytes seq_end = {0, 0, 1, 0xB7, 0, 0, 1, 0xB9};
    const Bytes padded_end = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0xB9};
    struct Row {
        const char* name;
        const Bytes* code;
        int64_t at;  // code start, from the start of the new block
        uint32_t status;
        uint64_t expected;  // from carved_size
    } rows[] = {
        {"sequence end inside the block", &seq_end, 100, BLOCK_STOP, 108},
        {"sequence end straddling", &seq_end, -7, BLOCK_STOP, 1},
        {"sequence end at the new block's start", &seq_end, 0, BLOCK_STOP, 8},
        {"sequence end at the window's end", &seq_end, h - 8, BLOCK_STOP, h},
        {"sequence end wholly in the previous block", &seq_end, -8, BLOCK_CONTINUE, h},
        {"padded program end across the boundary", &padded_end, -4, BLOCK_STOP, 4},
        {"padded program end elsewhere", &padded_end, 20, BLOCK_CONTINUE, h},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(run(check, pack), 1);
        Bytes window(2 * kBlock, 0x5A);
        std::copy(r.code->begin(), r.code->end(), window.begin() + (h + r.at));
        candidate_.carved_size = 3 * kBlock;
        EXPECT_EQ(candidate_.block_check(window.data(), 2 * kBlock, &candidate_), r.status);
        EXPECT_EQ(candidate_.expected_size, 3 * kBlock + r.expected);
    }
    // Windows too small for the scan only look across the boundary.
    Bytes tiny = {0, 0, 1, 0xB7, 0, 0, 1, 0xB9};
    candidate_.carved_size = 0;
    EXPECT_EQ(candidate_.block_check(tiny.data(), 8, &candidate_), BLOCK_CONTINUE);
    Bytes two = {0x5A, 0x5A};
    EXPECT_EQ(candidate_.block_check(two.data(), 2, &candidate_), BLOCK_CONTINUE);
}

TEST_F(AvFormats, ProgramStreamIsCarvedToItsEnd)
{
    format_stats* mpg = enable_only("mpg");
    // An MPEG-2 program stream (pack, system header, packets) is followed
    // link by link and ends exactly; a video stream is searched for its end
    // codes and kept to the end of the block that holds them.
    const Bytes mpeg2_pack = {0, 0, 1, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8};
    const Bytes video = {0, 0, 1, 0xB3, 0x16, 0x00, 0xF0, 0xC4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (const Bytes* start : {&mpeg2_pack, &video}) {
        // The file ends 348 bytes into a block, at a block's end, 3 bytes
        // into one (the codes straddle) and 8 bytes into one.
        for (size_t payload : {3000u, 2884u, 2885u, 2716u}) {
            Bytes file = *start;
            add(file, {0, 0, 1, 0xBB, 0x00, 0x06, 0x80, 0x00, 0x01, 0x04, 0xE1, 0xFF});
            for (int k = 0; k < 3; ++k) {
                add(file, {0, 0, 1, 0xE0, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload)});
                add_fill(file, payload, 0x5A);
            }
            add(file, {0, 0, 1, 0xB7, 0, 0, 1, 0xB9});
            const uint64_t end = file.size();
            add_fill(file, 4000, 0x33);
            SCOPED_TRACE(end);
            ASSERT_EQ(lookup(padded(file, 65536)), mpg);
            const FeedResult fed = feed_blocks(&candidate_, file, 0, 512);
            ASSERT_TRUE(fed.stopped);
            EXPECT_EQ(candidate_.expected_size, end);
            EXPECT_EQ(candidate_.carved_size, start == &video ? round_up(end, 512) : end);
        }
    }
}

// ---------------------------------------------------------------- riff

const uint8_t kRiff[4] = {'R', 'I', 'F', 'F'};

Bytes riff_header(uint32_t size, const std::string& form)
{
    Bytes v;
    add_text(v, "RIFF");
    add_le32(v, size);
    add_text(v, form);
    return v;
}

TEST_F(AvFormats, RiffFormTypeNamesTheFile)
{
    enable_only("riff");
    const header_check_fn check = check_for(kRiff, 4);
    ASSERT_NE(check, nullptr);
    struct Row {
        const char* name;
        Bytes header;
        const char* ext;  // NULL: refused
        uint64_t expected;
    } rows[] = {
        {"WAVE", riff_header(1000, "WAVE"), "wav", 1008},
        {"RMP3", riff_header(1000, "RMP3"), "wav", 1008},
        {"NUND size read big-endian", riff_header(0xE8030000, "NUND"), "cpr", 1012},
        {"AVI", riff_header(1000, "AVI "), "avi", 1008},
        {"CDDA", riff_header(1000, "CDDA"), "cda", 1008},
        {"CDR with any fourth byte", riff_header(1000, "CDRx"), "cdr", 1008},
        {"cdr6", riff_header(1000, "cdr6"), "cdr", 1008},
        {"cdr5", riff_header(1000, "cdr5"), nullptr, 0},
        {"RMID", riff_header(1000, "RMID"), "mid", 1008},
        {"IDF LIST", riff_header(1000, "IDF LIST"), "idf", 1008},
        {"IDF alone", riff_header(1000, "IDF "), nullptr, 0},
        {"ACON", riff_header(1000, "ACON"), "ani", 1008},
        {"unknown form", riff_header(1000, "XYZW"), nullptr, 0},
        {"pixel bytes of a picture", riff_header(120000 - 8, "HJJL"), nullptr, 0},
        {"largest size", riff_header(0xFFFFFFFF, "WAVE"), "wav", 0x100000007ull},
        {"11 bytes", riff_header(1000, "WAV"), nullptr, 0},
        {"RIFX", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, nullptr, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(run(check, r.header), r.ext != nullptr ? 1 : 0);
        if (r.ext == nullptr)
            continue;
        EXPECT_STREQ(candidate_.carved_ext, r.ext);
        EXPECT_EQ(candidate_.expected_size, r.expected);
        EXPECT_NE(candidate_.block_check, nullptr);
    }
}

Bytes wav_file(uint32_t samples)
{
    Bytes v = riff_header(4 + 8 + 16 + 8 + samples, "WAVE");
    add_text(v, "fmt ");
    add_le32(v, 16);
    add(v, {1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x88, 0x58, 0x01, 0, 2, 0, 16, 0});
    add_text(v, "data");
    add_le32(v, samples);
    for (uint32_t k = 0; k < samples; ++k)
        v.push_back(static_cast<uint8_t>(k * 7));
    return v;
}

TEST_F(AvFormats, WavIsCarvedToItsRiffSize)
{
    format_stats* riff = enable_only("riff");
    for (uint32_t samples : {100u, 4052u, 10000u}) {
        Bytes file = wav_file(samples);
        const uint64_t end = file.size();
        add_fill(file, 8192, 0x77);
        SCOPED_TRACE(samples);
        ASSERT_EQ(lookup(padded(file, 65536)), riff);
        EXPECT_STREQ(candidate_.carved_ext, "wav");
        EXPECT_EQ(candidate_.expected_size, end);
        const FeedResult fed = feed_blocks(&candidate_, file, 0, 512);
        ASSERT_TRUE(fed.stopped);
        // Exactly the RIFF size, stopped in the block that holds its end.
        EXPECT_EQ(candidate_.carved_size, end);
        EXPECT_EQ(fed.blocks, (end + 511) / 512);
    }
}

// An AVI RIFF chunk of `size` + 8 bytes whose last 12 bytes are `tail`.
Bytes avi_chunk(uint32_t size, const Bytes& tail)
{
    Bytes v = riff_header(size, "AVI ");
    add_text(v, "JUNK");
    const uint32_t junk = size + 8 - 20 - static_cast<uint32_t>(tail.size());
    add_le32(v, junk);
    add_fill(v, junk, 0x4A);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

Bytes empty_movies()
{
    Bytes v;
    add_text(v, "LIST");
    add_le32(v, 4);
    add_text(v, "movi");
    return v;
}

Bytes chunk(const std::string& id, uint32_t size, uint8_t fill)
{
    Bytes v;
    add_text(v, id);
    add_le32(v, size);
    add_fill(v, size, fill);
    return v;
}

TEST_F(AvFormats, AviFollowsAvixChunks)
{
    format_stats* riff = enable_only("riff");
    Bytes movies;
    add_text(movies, "LIST");
    add_le32(movies, 4);
    add_text(movies, "mov!");  // not an empty movie list: frames are not followed
    const Bytes avi = avi_chunk(3000, movies);
    Bytes avix = riff_header(5000 - 8, "AVIX");
    add_fill(avix, 5000 - 12, 0x58);
    struct Row {
        const char* name;
        std::vector<Bytes> parts;
        uint64_t end;
    } rows[] = {
        {"AVI alone", {avi}, 3008},
        {"AVI + 2 AVIX", {avi, avix, avix}, 13008},
        {"AVI + AVIX + WAVE", {avi, avix, wav_file(100)}, 8008},
        // Too few bytes after the end for a chunk header, and none of "RIFF".
        {"AVI ending 5 bytes before a block's end", {avi_chunk(3059, movies)}, 3067},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes file;
        for (const Bytes& p : r.parts)
            file.insert(file.end(), p.begin(), p.end());
        add_fill(file, 8192, 0x77);
        ASSERT_EQ(lookup(padded(file, 65536)), riff);
        EXPECT_STREQ(candidate_.carved_ext, "avi");
        const FeedResult fed = feed_blocks(&candidate_, file, 0, 1024);
        ASSERT_TRUE(fed.stopped);
        EXPECT_EQ(candidate_.expected_size, r.end);
        // Exactly, stopped in the block that holds the end.
        EXPECT_EQ(candidate_.carved_size, r.end);
        EXPECT_EQ(fed.blocks, round_up(r.end, 1024) / 1024);
    }
}

TEST_F(AvFormats, AviWithEmptyMovieListFollowsFrames)
{
    format_stats* riff = enable_only("riff");
    // RIFF size 200: bytes 196 to 207 are the empty movie list.
    Bytes file = avi_chunk(200, empty_movies());
    ASSERT_EQ(file.size(), 208u);
    for (const Bytes& c : {chunk("00db", 1000, 1), chunk("00db", 3001, 2), chunk("00db", 0, 0)})
        file.insert(file.end(), c.begin(), c.end());
    const uint64_t frames_end = file.size();
    const Bytes audio = chunk("01wb", 400, 3);
    file.insert(file.end(), audio.begin(), audio.end());
    add_fill(file, 8192, 0x77);

    ASSERT_EQ(lookup(padded(file, 65536)), riff);
    FeedResult fed = feed_blocks(&candidate_, file, 0, 512);
    ASSERT_TRUE(fed.stopped);
    EXPECT_EQ(candidate_.expected_size, frames_end);

    // The frame test needs the chunk ID's fourth byte in the buffer.
    enable_only("riff");
    const header_check_fn check = check_for(kRiff, 4);
    struct Row {
        size_t buffer;
        uint64_t end;  // where the AVI check stops
    } rows[] = {{212, 208}, {213, frames_end}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.buffer);
        ASSERT_EQ(run(check, Bytes(file.begin(), file.begin() + r.buffer)), 1);
        fed = feed_blocks(&candidate_, file, 0, 512);
        ASSERT_TRUE(fed.stopped);
        EXPECT_EQ(candidate_.expected_size, r.end);
    }

    // An audio chunk right after the empty movie list: the chained-RIFF check.
    Bytes no_video = avi_chunk(200, empty_movies());
    no_video.insert(no_video.end(), audio.begin(), audio.end());
    ASSERT_EQ(run(check, padded(no_video, 4096)), 1);
    fed = feed_blocks(&candidate_, no_video, 0, 512);
    ASSERT_TRUE(fed.stopped);
    EXPECT_EQ(candidate_.expected_size, 208u);
}

// ---------------------------------------------------------------- mkv

const uint8_t kEbml[4] = {0x1A, 0x45, 0xDF, 0xA3};

Bytes doc_type(const std::string& name)
{
    Bytes v = {0x42, 0x82, static_cast<uint8_t>(0x80 | name.size())};
    add_text(v, name);
    return v;
}

// EBML header with `children` (its size in one byte), then the Segment ID and `segment_size` coded.
Bytes ebml_file(const Bytes& children, const Bytes& segment_size)
{
    Bytes v(kEbml, kEbml + 4);
    v.push_back(static_cast<uint8_t>(0x80 | children.size()));
    v.insert(v.end(), children.begin(), children.end());
    add(v, {0x18, 0x53, 0x80, 0x67});
    v.insert(v.end(), segment_size.begin(), segment_size.end());
    return v;
}

Bytes children_with(const Bytes& doc)
{
    Bytes v(doc.size() + 8);
    const uint8_t version[4] = {0x42, 0x86, 0x81, 0x01};      // EBMLVersion 1
    const uint8_t doc_version[4] = {0x42, 0x87, 0x81, 0x04};  // DocTypeVersion 4
    memcpy(v.data(), version, 4);
    std::copy(doc.begin(), doc.end(), v.begin() + 4);
    memcpy(v.data() + 4 + doc.size(), doc_version, 4);
    return v;
}

TEST_F(AvFormats, EbmlHeaderAndSegment)
{
    enable_only("mkv");
    const header_check_fn check = check_for(kEbml, 4);
    ASSERT_NE(check, nullptr);
    const Bytes mkv = children_with(doc_type("matroska"));
    const Bytes size1000 = {0x43, 0xE8};
    const Bytes unknown8 = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    const Bytes other = children_with(doc_type("mka"));
    Bytes padded_name = children_with({0x42, 0x82, 0x8A, 'm', 'a', 't', 'r', 'o', 's', 'k', 'a', 0, 0});
    Bytes at_end = {0x42, 0x86, 0x81, 0x01, 0x42, 0x82};  // DocType ID ends the header
    Bytes long_name = {0x42, 0x82, 0x90, 'w', 'e', 'b', 'm'};  // size 16 past the header
    Bytes no_doc = {0x42, 0x86, 0x81, 0x01, 0x42, 0x87, 0x81, 0x04};
    Bytes wrong_segment = ebml_file(mkv, size1000);
    wrong_segment[4 + 1 + mkv.size()] = 0x19;
    Bytes zero_size = Bytes(kEbml, kEbml + 4);
    zero_size.push_back(0x00);
    Bytes long_header = Bytes(kEbml, kEbml + 4);
    add(long_header, {0x40, 0x40});  // 64 bytes of header in a 40-byte buffer
    add_fill(long_header, 34, 0);
    Bytes cut_size = ebml_file(mkv, {0x01, 0x00, 0x00});  // an 8-byte size cut after 3

    struct Row {
        const char* name;
        Bytes buffer;
        const char* ext;  // NULL: refused
        uint64_t expected;
    } rows[] = {
        {"matroska", ebml_file(mkv, size1000), "mkv", 4 + 1 + mkv.size() + 4 + 2 + 1000},
        // An unknown size: followed from the Segment's first element.
        {"webm, unknown size", ebml_file(children_with(doc_type("webm")), unknown8), "webm",
         4 + 1 + children_with(doc_type("webm")).size() + 4 + 8},
        {"unknown 1-byte size", ebml_file(children_with(doc_type("webm")), {0xFF}), "webm",
         4 + 1 + children_with(doc_type("webm")).size() + 4 + 1},
        {"other doc type", ebml_file(other, {0x81}), "ebml", 4 + 1 + other.size() + 4 + 1 + 1},
        {"zero-padded doc type", ebml_file(padded_name, {0x81}), "mkv", 4 + 1 + padded_name.size() + 4 + 1 + 1},
        {"8-byte size", ebml_file(mkv, {0x01, 0, 0, 0, 0, 0, 0x10, 0}), "mkv", 4 + 1 + mkv.size() + 4 + 8 + 4096},
        {"doc type missing", ebml_file(no_doc, {0x81}), nullptr, 0},
        {"doc type ID ends the header", ebml_file(at_end, {0x81}), nullptr, 0},
        {"doc type past the header", ebml_file(long_name, {0x81}), nullptr, 0},
        {"no Segment", wrong_segment, nullptr, 0},
        {"header size first byte 0", zero_size, nullptr, 0},
        {"header past the buffer", long_header, nullptr, 0},
        {"segment size cut", cut_size, nullptr, 0},
        {"segment size missing", ebml_file(mkv, {}), nullptr, 0},
        {"4 bytes", Bytes(kEbml, kEbml + 4), nullptr, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(run(check, r.buffer), r.ext != nullptr ? 1 : 0);
        if (r.ext == nullptr)
            continue;
        EXPECT_STREQ(candidate_.carved_ext, r.ext);
        EXPECT_EQ(candidate_.expected_size, r.expected);
        EXPECT_EQ(candidate_.block_check != nullptr, r.expected != 0);
    }

    // Segment right after a header that ends at offset 40: 40 + 4 + 2 + 1000.
    Bytes filler = children_with(doc_type("matroska"));
    add(filler, {0xEC, 0x80 | 14});  // Void element
    add_fill(filler, 14, 0);
    ASSERT_EQ(4 + 1 + filler.size(), 40u);
    ASSERT_EQ(run(check, ebml_file(filler, size1000)), 1);
    EXPECT_EQ(candidate_.expected_size, 1046u);
}

TEST_F(AvFormats, EbmlHeaderSizeIsNotCutTo32Bits)
{
    enable_only("mkv");
    const header_check_fn check = check_for(kEbml, 4);
    // Header size 2^32 + 8 in 8 bytes: its low 32 bits would put a Segment at 20.
    Bytes wrapped(kEbml, kEbml + 4);
    add(wrapped, {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08});
    Bytes doc = doc_type("webm");
    doc.push_back(0);
    wrapped.insert(wrapped.end(), doc.begin(), doc.end());
    add(wrapped, {0x18, 0x53, 0x80, 0x67, 0x81});
    add_fill(wrapped, 200, 0);
    EXPECT_EQ(run(check, wrapped), 0);
    // Header size 2^32 - 16: the Segment would be looked for 4 bytes below 4 GiB.
    Bytes huge(kEbml, kEbml + 4);
    add(huge, {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xF0});
    add_fill(huge, 200, 0);
    EXPECT_EQ(run(check, huge), 0);
    // Unknown header size.
    Bytes unknown(kEbml, kEbml + 4);
    add(unknown, {0xFF});
    add_fill(unknown, 200, 0);
    EXPECT_EQ(run(check, unknown), 0);
}

TEST_F(AvFormats, MatroskaIsCarvedToItsSegmentEnd)
{
    format_stats* mkv = enable_only("mkv");
    Bytes file = ebml_file(children_with(doc_type("matroska")), {0x10, 0x00, 0x27, 0x10});  // 10000
    const uint64_t end = file.size() + 10000;
    add_fill(file, 10000, 0x4D);
    add_fill(file, 4096, 0x77);
    ASSERT_EQ(lookup(padded(file, 65536)), mkv);
    EXPECT_EQ(candidate_.expected_size, end);
    const FeedResult fed = feed_blocks(&candidate_, file, 0, 4096);
    ASSERT_TRUE(fed.stopped);
    EXPECT_EQ(candidate_.carved_size, end);
    EXPECT_EQ(fed.blocks, (end + 4095) / 4096);
}

// An EBML element: its ID, an 8-byte size and `n` bytes of `fill`; or, with
// `n` < 0, the ID and an unknown size.
Bytes ebml_element(const Bytes& id, int64_t n, uint8_t fill = 0x4D)
{
    Bytes v = id;
    if (n < 0) {
        add(v, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        return v;
    }
    v.push_back(0x01);
    for (int k = 6; k >= 0; --k)
        v.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * k)));
    add_fill(v, static_cast<size_t>(n), fill);
    return v;
}

TEST_F(AvFormats, SegmentOfUnknownSizeEndsAfterItsLastElement)
{
    format_stats* mkv = enable_only("mkv");
    const Bytes info = {0x15, 0x49, 0xA9, 0x66}, tracks = {0x16, 0x54, 0xAE, 0x6B}, cluster = {0x1F, 0x43, 0xB6, 0x75},
                cues = {0x1C, 0x53, 0xBB, 0x6B}, timecode = {0xE7}, block = {0xA3}, group = {0xA0}, void_ = {0xEC};
    const Bytes head = ebml_file(children_with(doc_type("webm")), {0xFF});
    struct Row {
        const char* what;
        std::vector<Bytes> elements;
        Bytes after;  // not the file's
    };
    const Row rows[] = {
        {"sized clusters, then zeros",
         {ebml_element(info, 40), ebml_element(tracks, 300), ebml_element(cluster, 1500), ebml_element(cluster, 700)},
         Bytes(600, 0)},
        // A live recording: clusters of unknown size, each ended by the next.
        {"clusters of unknown size",
         {ebml_element(info, 40), ebml_element(tracks, 300), ebml_element(cluster, -1), ebml_element(timecode, 2),
          ebml_element(block, 900), ebml_element(void_, 10), ebml_element(group, 300), ebml_element(cluster, -1),
          ebml_element(timecode, 2), ebml_element(block, 1000), ebml_element(cues, 100)},
         Bytes(600, 0x77)},
        {"cluster of unknown size, then zeros",
         {ebml_element(info, 40), ebml_element(cluster, -1), ebml_element(block, 1200)}, Bytes(600, 0)},
        // A block element after a sized cluster belongs to no cluster.
        {"block after a sized cluster", {ebml_element(info, 40), ebml_element(cluster, 800)},
         ebml_element(block, 500, 0)},
        // Only a cluster may leave its size unknown.
        {"other element of unknown size", {ebml_element(info, 40), ebml_element(cluster, 800)},
         ebml_element(tracks, -1)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Bytes file = head;
        for (const Bytes& e : r.elements)
            file.insert(file.end(), e.begin(), e.end());
        const uint64_t end = file.size();
        file.insert(file.end(), r.after.begin(), r.after.end());
        add_fill(file, 2048, 0);
        ASSERT_EQ(lookup(padded(file, 65536)), mkv);
        EXPECT_STREQ(candidate_.carved_ext, "webm");
        const FeedResult fed = feed_blocks(&candidate_, file, 0, 512);
        ASSERT_TRUE(fed.stopped);
        EXPECT_EQ(candidate_.carved_size, end);
    }
}

// ---------------------------------------------------------------- index

TEST_F(AvFormats, EachFileIsFoundByItsFormatAlone)
{
    const uint8_t s100[4] = {0, 0, 0, 100};
    Bytes id3 = id3_tag(3, 0, 0, s100, 100);
    const Bytes tail = frames(4);
    id3.insert(id3.end(), tail.begin(), tail.end());
    const Bytes pack = {0, 0, 1, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x00, 0x01};
    struct Row {
        const char* ext;
        Bytes file;
    } rows[] = {
        {"mp3", id3},
        {"mp3", frames(6)},
        {"mpg", pack},
        {"riff", wav_file(100)},
        {"riff", avi_chunk(200, empty_movies())},
        {"mkv", ebml_file(children_with(doc_type("matroska")), {0x81})},
    };
    for (const Row& file : rows) {
        for (const char* ext : {"mp3", "mpg", "riff", "mkv"}) {
            SCOPED_TRACE(std::string(file.ext) + " file, " + ext + " enabled");
            format_stats* stats = enable_only(ext);
            ASSERT_EQ(stats->hint, find_file_type(ext)->hint);
            EXPECT_EQ(lookup(padded(file.file, 65536)), strcmp(file.ext, ext) == 0 ? stats : nullptr);
        }
    }
}

}  // namespace
