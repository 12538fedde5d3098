// Format checkers of text files ("tx?", "txt"), PDF and executables ("exe",
// "exs"): header checks alone and through the signature index, the block
// checks fed block by block as the carving loop feeds them, and the rename
// hooks over the virtual file layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "carve.h"
#include "endian.h"
#include "file_hint.h"
#include "format_jpg.h"
#include "formats.h"
#include "kvdisk.h"
#include "mem_disk.h"
#include "signature.h"
#include "vfile.h"

// The checks and measures of the three format files (not in a header: the
// index reaches them through the register functions).
int exe_header_check(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
// Header checks share one shape: the bytes, their count, a flag that asks for sure matches, the
// record of the file being carved, and the record to fill for the new file. They answer 1 when a
// file starts at the first byte and 0 when none does.
int exs_header_check(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
void exs_rename_hook(carve_record* record);
// Block checks get a window of two equal blocks, the previous one and the new one, so window_size
// is twice the block size. They answer BLOCK_CONTINUE or BLOCK_STOP and may write expected_size,
// carved_size and size_fixed in the record.
uint32_t pe_string_table_check(const uint8_t* window, uint32_t window_size, carve_record* record);
int pdf_header_check(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
void pdf_rename(carve_record* record);
uint32_t pdf_block_check_eof(const uint8_t* window, uint32_t window_size, carve_record* record);
uint32_t pdf_block_check_linearized(const uint8_t* window, uint32_t window_size, carve_record* record);
// Answers the index of the first match or -1, and a length of 0 matches at index 0. The result is
// signed so that -1 cannot be mistaken for a position.
int64_t pdf_find_bytes(const uint8_t* buffer, uint64_t size, const uint8_t* bytes, uint32_t length);
int hex_digit_value(int character);
bool is_text_char(uint32_t value);
uint32_t utf8_text_length(const uint8_t* bytes, uint32_t count);
// Answers the number of input bytes consumed, which can exceed the number of bytes written, since
// a two- or three-byte UTF-8 character becomes a single byte. The output ends with a zero byte.
uint32_t text_to_lower_cp1252(uint8_t* out, const uint8_t* bytes, uint32_t count);
int txhdr_header_check_vcalendar(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
int txhdr_header_check_mail(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
int txt_header_check(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
uint32_t text_block_check(const uint8_t* window, uint32_t window_size, carve_record* record);
uint32_t html_block_check(const uint8_t* window, uint32_t window_size, carve_record* record);
uint32_t hexdump_block_check(const uint8_t* window, uint32_t window_size, carve_record* record);

namespace {

// Borrows the string's own storage, so the result lives only as long as the string does.
const uint8_t* u8(const char* s)
{
    return reinterpret_cast<const uint8_t*>(s);
}

// Copies exactly the string's bytes, embedded zeros included, and adds no terminator. The buffer
// therefore ends where the text ends, and a check that counts on a zero behind it reads out of
// bounds.
std::vector<uint8_t> bytes_of(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The carving loop's read window: the block followed by zeros.
std::vector<uint8_t> block_with(const std::string& s, size_t size = 65536)
{
    std::vector<uint8_t> b(size, 0);
    // Text longer than the window is cut, as with the PDF of more than 70000 bytes in
    // EndsAfterTheLastEofLine, whose header check sees just the first 65536 bytes.
    memcpy(b.data(), s.data(), s.size() < size ? s.size() : size);
    return b;
}

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Feeds the blocks of `file` (zeros past its end) to the record's block check
// as the carving loop does: the previous block then the new one, carved_size
// raised by a block after each call (unless the check fixed the final size).
// `before` is the source block in front of
// the file. Answers the number of blocks taken; 0 when the check never stopped.
uint32_t run_blocks(const std::vector<uint8_t>& file, uint32_t b, carve_record* r, uint32_t max_blocks,
                    const std::vector<uint8_t>& before = {})
{
    // The window holds the previous block in its first half and the new one in its second half.
    // `before` goes into the second half here because the first memmove below shifts it to the
    // front, where the first call expects the block that precedes the file.
    std::vector<uint8_t> window(2 * static_cast<size_t>(b), 0);
    for (size_t i = 0; i < before.size() && i < b; ++i)
        window[b + i] = before[i];
    // The limit keeps a check that never stops from looping for ever. Reaching it gives 0, which
    // cannot be confused with a real count because the smallest count is 1.
    for (uint32_t k = 0; k < max_blocks; ++k) {
        memmove(window.data(), window.data() + b, b);
        for (uint32_t i = 0; i < b; ++i) {
            // The offset is computed in 64 bits, and bytes past the end of the file read as zeros,
            // so a file may be shorter than the blocks it is fed in.
            const uint64_t at = uint64_t{k} * b + i;
            window[b + i] = at < file.size() ? file[at] : 0;
        }
        // During the call carved_size still excludes the new block, so it is the file offset of
        // the window's second half. A check turns a position i in the new block into carved_size +
        // i. A record without a block check just continues.
        const uint32_t status = r->block_check != nullptr ? r->block_check(window.data(), 2 * b, r) : BLOCK_CONTINUE;
        // A check that fixed the size has set carved_size itself.
        if (r->size_fixed == 0)
            r->carved_size += b;
        // Tested after the size was raised, so the block that stops the file is counted as part of
        // it. A check that wants fewer bytes has to fix the size itself.
        if (status == BLOCK_STOP)
            return k + 1;
    }
    return 0;
}

size_t registry_size()
{
    size_t n = 0;
    // The registry is a circular list whose head holds no signature. The walk ends when it comes
    // back to the head, and a list whose head points to itself counts as 0.
    for (const signature_entry* s = file_check_plist.next; s != &file_check_plist; s = s->next)
        ++n;
    return n;
}

// Shared fixture: current_ plays the file being carved, candidate_ the record that a header check
// fills. The aliases below reuse it under other suite names. Tests that walk a table call SetUp
// again for a row to get both records back to their starting state, and after lookup they go on
// using candidate_ as the carving loop would.
class Formats : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The raw memset comes first so that clear_file_recovery does not run on indeterminate
        // memory.
        memset(&current_, 0, sizeof current_);
        clear_file_recovery(&current_);
        // Junk in the candidate shows what an accepting check clears.
        memset(&candidate_, 0x5A, sizeof candidate_);
        // This pointer is set to null after the junk fill, so an accepting check does not find a
        // wild pointer in it.
        candidate_.start_extent = nullptr;
    }
    void TearDown() override
    {
        // The enabled formats, the signature registry and the index are global state. Without
        // these three calls the formats of one test would still be there in the next one, and
        // SignatureCounts would count leftovers.
        DisableAllFileTypes();
        free_signature_registry();
        free_signature_index();
    }

    // Looks `block` up in an index of the formats `exts` alone; the
    // extension the accepting check chose, or "" when no file starts there.
    // `hint` receives the format that accepted.
    std::string lookup(const std::vector<const char*>& exts, const std::vector<uint8_t>& block,
                       const file_hint** hint = nullptr)
    {
        // Starting from no formats at all makes the result depend on `exts` alone. A format that
        // is not asked for cannot accept the block and hide a refusal.
        DisableAllFileTypes();
        for (const char* e : exts)
            EXPECT_EQ(SetFileTypeEnabled(e, 1), 1) << e;
        format_stats* stats = build_format_statistics(file_type_list);
        // Replaces the junk of SetUp, or what an earlier lookup left, with a cleared record, so
        // that after a lookup without a match carved_ext is not a stale name.
        clear_file_recovery(&candidate_);
        format_stats* found = signature_lookup(block.data(), static_cast<uint32_t>(block.size()), 0, &current_,
                                               &candidate_);
        std::string ext;
        // A match without an extension is reported as "(none)" instead of "", because callers read
        // "" as a refusal.
        if (found != nullptr) {
            EXPECT_NE(candidate_.carved_ext, nullptr);
            ext = candidate_.carved_ext != nullptr ? candidate_.carved_ext : "(none)";
        }
        // The hint is taken out before the statistics are freed below. Callers thus keep a pointer
        // to the format's own description, which they compare with addresses such as &exe_hint,
        // and not one into freed memory.
        if (hint != nullptr)
            *hint = found != nullptr ? found->hint : nullptr;
        free_signature_index();
        free(stats);
        return ext;
    }

    // Makes current_ look like an open file of the format `hint`. It clears the record first, so
    // sizes and a block check must be set after this call, as GuessRespectsTheOpenFile does. The
    // name and carved_ext are set separately because checks may consult either one: with the same
    // hint, "f0000002.txt" and "f0000002.html" give different answers there.
    void open_file(const file_hint* hint, const char* name, const char* ext = nullptr)
    {
        open_stats_.hint = hint;
        clear_file_recovery(&current_);
        // Points into the fixture, so the statistics live as long as current_ does.
        current_.stats = &open_stats_;
        snprintf(current_.carved_name, sizeof current_.carved_name, "%s", name);
        current_.carved_ext = ext != nullptr ? ext : hint->extension;
    }

    carve_record current_;
    carve_record candidate_;
    format_stats open_stats_{nullptr};
};

// Damaged data: every check on exact-size buffers of random bytes behind each
// signature (deterministic), so that any read past the end or undefined
// arithmetic shows under the sanitizers.
TEST_F(Formats, RandomBytesBehindEverySignature)
{
    // The second head needs its explicit length: built from the literal alone, the string would
    // end at the first zero byte.
    const std::vector<std::string> heads = {
        "MZ", std::string("\x01\x01\x00\x00\x28\x00\x00\x00", 8), "%PDF-1.4\n<</Linearized 1/L ",
        "BEGIN:VCALENDAR\nDTSTART:", "From ", "package ", "solid ", "<?xml version=", "12345\n", "#!", "[",
        "<!DOCTYPE html"};
    const header_check_fn checks[] = {exe_header_check, exs_header_check, pdf_header_check,
                                      txhdr_header_check_vcalendar, txhdr_header_check_mail, txt_header_check};
    const block_check_fn blocks[] = {text_block_check, html_block_check, hexdump_block_check};
    // A fixed seed and a linear congruential step, whose unsigned arithmetic wraps without
    // undefined behaviour, give the same bytes on each run. A failure can be reproduced.
    uint32_t seed = 12345;
    auto next = [&]() {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the lowest bits of such a generator repeat after a short
        // period.
        return static_cast<uint8_t>(seed >> 16);
    };
    for (int round = 0; round < 300; ++round) {
        for (const std::string& head : heads) {
            // The remainder applies to next() * 3 alone, so a buffer is 0 to 699 bytes longer than
            // its head. A size equal to the head's length is possible, where the signature is the
            // whole buffer.
            const uint32_t size = static_cast<uint32_t>(head.size()) + next() * 3u % 700u;
            std::vector<uint8_t> b(size);
            // Even rounds use arbitrary bytes. Odd rounds use the printable range from 32 to 126,
            // so that the text checks get past their first few bytes and into their deeper scans.
            for (uint8_t& c : b)
                c = round % 2 == 0 ? next() : static_cast<uint8_t>(' ' + next() % 95);
            memcpy(b.data(), head.data(), head.size());
            // More than 88 bytes are needed for the offset below: the largest p is 64 + (size -
            // 89) = size - 25, so the last field written, at p + 22 and p + 23, still lies inside
            // the buffer.
            if (size > 88 && head == "MZ") {
                // A PE header somewhere inside, its section table running off the end.
                const uint32_t p = 64 + next() * 7u % (size - 88);
                put_le32(&b[60], p);
                memcpy(&b[p], "PE", 2);
                // Between 1 and 40 sections of 40 bytes each. Forty headers would take 1600 bytes,
                // more than the 701 that the largest "MZ" buffer holds, so the loop over the
                // section table has to stop at the buffer's end.
                put_le16(&b[p + 6], static_cast<uint16_t>(1 + next() % 40));
                put_le16(&b[p + 20], next());
                // The executable flag makes the header acceptable, so the check goes on to the
                // section table.
                put_le16(&b[p + 22], 0x0002);
            }
            for (header_check_fn check : checks) {
                // Fresh records for each check, since an accepting one leaves its results in
                // candidate_. The answers are ignored here: what matters is that no call reads
                // outside the buffer.
                SetUp();
                check(b.data(), size, 0, &current_, &candidate_);
            }
            for (block_check_fn check : blocks) {
                carve_record rec;
                clear_file_recovery(&rec);
                // Carved size 0 stands for the first block of a file and 512 for a later one. The
                // checks may treat the previous half of the window differently in the two cases,
                // so both occur.
                rec.carved_size = round % 3 == 0 ? 0 : 512;
                rec.expected_size = rec.carved_size;
                // The window size is whatever the buffer has, odd and tiny values included, which
                // the carving loop's pair of equal blocks would not produce.
                check(b.data(), size, &rec);
            }
        }
    }
}

// ======================================================================== exe

struct Section {
    // The fields go to offsets 16, 20, 24 and 32 of a 40-byte section header. A section's data
    // ends at raw_offset + raw_size.
    uint32_t raw_size;
    uint32_t raw_offset;
    // File offset of the relocation entries, which take 10 bytes each: three of them at 9000 end
    // at 9030.
    uint32_t relocations;
    uint16_t relocation_count;
};

constexpr uint32_t kPe = 0x80;  // offset of the PE header
// The 96 fixed bytes of a 32-bit optional header and 16 directory entries of 8 bytes: 96 + 128 =
// 224. The section table starts right after it, at 128 + 24 + 224 = 376.
constexpr uint16_t kOptionalSize = 224;

// A PE image as a linker lays it out: DOS header and stub, "PE\0\0", the file
// header, a 32-bit optional header and the section table.
std::vector<uint8_t> pe_image(uint16_t characteristics, const std::vector<Section>& sections,
                              uint32_t symbol_table = 0, uint32_t symbols = 0, size_t size = 65536)
{
    std::vector<uint8_t> b(size, 0);
    uint8_t* p = b.data();
    p[0] = 'M';
    p[1] = 'Z';
    // The DOS fields describe a program of 3 pages with 0x90 bytes in the last one, 2 * 512 + 144
    // = 1168 bytes. They matter when the new header is not recognised and the image is judged as a
    // plain DOS program.
    put_le16(p + 2, 0x90);
    put_le16(p + 4, 3);
    put_le16(p + 8, 4);
    put_le16(p + 12, 0xFFFF);
    put_le32(p + 60, kPe);
    memcpy(p + 0x40, "\x0e\x1f\xba\x0e\x00\xb4\x09\xcd\x21\xb8\x01\x4c\xcd\x21", 14);
    memcpy(p + kPe, "PE\0\0", 4);
    put_le16(p + kPe + 4, 0x14C);
    // The count comes from the whole list, even when the loop below leaves out headers that do not
    // fit in `size`.
    put_le16(p + kPe + 6, static_cast<uint16_t>(sections.size()));
    put_le32(p + kPe + 12, symbol_table);
    put_le32(p + kPe + 16, symbols);
    put_le16(p + kPe + 20, kOptionalSize);
    put_le16(p + kPe + 22, characteristics);
    put_le16(p + kPe + 24, 0x10B);
    // The section table's place follows from the optional header's size field, so kOptionalSize
    // and the field written above have to agree.
    uint32_t at = kPe + 24 + kOptionalSize;
    for (const Section& s : sections) {
        if (at + 40 > size)
            break;
        memcpy(p + at, ".text\0\0\0", 8);
        put_le32(p + at + 16, s.raw_size);
        put_le32(p + at + 20, s.raw_offset);
        put_le32(p + at + 24, s.relocations);
        put_le16(p + at + 32, s.relocation_count);
        at += 40;
    }
    return b;
}

// "MZ" with no new header: a DOS program of `pages` pages, `last` bytes in
// the last one, followed (when asked) by the x86 object signature.
std::vector<uint8_t> dos_image(uint16_t last, uint16_t pages, uint16_t min_extra, uint16_t max_extra,
                               int64_t object_at, size_t size = 65536)
{
    std::vector<uint8_t> b(size, 0);
    b[0] = 'M';
    b[1] = 'Z';
    // Bytes 2 and 4 give the length of the DOS image: the full pages before the last one and the
    // bytes used in the last. With last = 100 and pages = 3 that is 2 * 512 + 100 = 1124, the
    // offset where HeaderCases puts the object signature.
    put_le16(&b[2], last);
    put_le16(&b[4], pages);
    put_le16(&b[10], min_extra);
    put_le16(&b[12], max_extra);
    // A negative offset leaves the object signature out. Otherwise both bytes, 0x014C in
    // little-endian order, must fit in the buffer.
    if (object_at >= 0) {
        b[object_at] = 0x4C;
        b[object_at + 1] = 0x01;
    }
    return b;
}

// `image` with a certificate table of `size` bytes at file offset `offset`
// named in its optional header (PE32, or PE32+ when `plus`).
std::vector<uint8_t> with_certificate(std::vector<uint8_t> image, uint32_t offset, uint32_t size, bool plus = false,
                                      uint32_t directories = 16)
{
    // `image` was passed by value, so the caller's image stays as it was and can serve several
    // rows.
    uint8_t* optional = image.data() + kPe + 24;
    // The directory entries start at 96 in a PE32 optional header and at 112 in a PE32+ one, whose
    // address fields are wider. The entry count lies in the 4 bytes before them.
    const uint32_t first = plus ? 112 : 96;
    put_le16(optional, plus ? 0x20B : 0x10B);
    put_le32(optional + first - 4, directories);
    // The certificate table is entry 4, at 4 * 8 = 32 bytes into the directories. Unlike the other
    // entries it holds a file offset, not a memory address, so offset + size is directly an end in
    // the file. With `directories` at 4 the entries 0 to 3 are counted and this one is not.
    put_le32(optional + first + 32, offset);
    put_le32(optional + first + 36, size);
    return image;
}

using Exe = Formats;

TEST_F(Exe, HeaderCases)
{
    constexpr uint16_t kExec = 0x0002;
    constexpr uint16_t kDll = 0x2000;
    std::vector<uint8_t> ne = pe_image(kExec, {});
    // Same DOS header and offset as the PE image, with another signature: an NE file is accepted,
    // but no size is derived for it.
    memcpy(&ne[kPe], "NE", 2);
    std::vector<uint8_t> far_header = dos_image(100, 3, 0, 0xFFFF, 1124);
    put_le32(&far_header[60], 65536 - 23);  // too near the end for a new header: read as DOS
    std::vector<uint8_t> other_header = pe_image(kExec, {{4096, 1024, 0, 0}});
    memcpy(&other_header[kPe], "LE", 2);

    struct Row {
        const char* what;
        std::vector<uint8_t> image;
        int accepted;
        const char* ext;
        uint64_t expected;
        // Tells an unmeasured file from one measured as 0 bytes. Both have expected = 0, but the
        // measured one still gets a block check that ends it.
        bool sized;
        bool strings = false;  // a string table follows: its own block check
    };
    // One section of 4096 bytes at 1024, so the image ends at 5120. The certificate rows build on
    // it: a table of 2000 bytes at 5120 moves the end to 7120, while an empty entry at 9000 leaves
    // it at 5120.
    const std::vector<uint8_t> plain = pe_image(kExec, {{4096, 1024, 0, 0}});
    // The expected size is the furthest end among the parts. Two sections end at 5120 and 7168, so
    // 7168 wins. Five symbols of 18 bytes at 10000 end at 10090, and a certificate of 300 bytes at
    // 10100 moves that to 10400. A raw size of 1000 is no multiple of 32, so that section is
    // passed over. The sum 0xFFFFF000 + 0x2000 wraps in 32 bits to 0x1000.
    const Row rows[] = {
        {"two sections", pe_image(kExec, {{4096, 1024, 0, 0}, {2048, 5120, 0, 0}}), 1, "exe", 7168, true},
        {"certificate table after the sections", with_certificate(plain, 5120, 2000), 1, "exe", 7120, true},
        {"certificate table, PE32+", with_certificate(plain, 5120, 2000, true), 1, "exe", 7120, true},
        {"certificate entry not counted", with_certificate(plain, 5120, 2000, false, 4), 1, "exe", 5120, true},
        {"empty certificate entry", with_certificate(plain, 9000, 0), 1, "exe", 5120, true},
        {"certificate table after the symbols", with_certificate(pe_image(kExec, {{4096, 1024, 0, 0}}, 10000, 5),
                                                                 10100, 300), 1, "exe", 10400, true},
        {"raw size not a multiple of 32", pe_image(kExec, {{4096, 1024, 0, 0}, {1000, 9000, 0, 0}}), 1, "exe",
         5120, true},
        {"relocations end the image", pe_image(kExec, {{4096, 1024, 9000, 3}}), 1, "exe", 9030, true},
        {"symbol table ends the image", pe_image(kExec, {{4096, 1024, 0, 0}}, 10000, 5), 1, "exe", 10090, true,
         true},
        {"65536 symbols are not believed", pe_image(kExec, {{4096, 1024, 0, 0}}, 10000, 65536), 1, "exe", 5120,
         true},
        {"32-bit sums", pe_image(kExec, {{0x2000, 0xFFFFF000u, 0, 0}}), 1, "exe", 0x1000, true},
        {"no usable data: size 0", pe_image(kExec, {{0, 1024, 0, 0}}), 1, "exe", 0, true},
        {"library", pe_image(kDll, {{4096, 1024, 0, 0}}), 1, "dll", 5120, true},
        {"library and executable", pe_image(kDll | kExec, {{4096, 1024, 0, 0}}), 1, "dll", 5120, true},
        {"neither", pe_image(0x0100, {{4096, 1024, 0, 0}}), 0, nullptr, 0, false},
        {"NE", ne, 1, "exe", 0, false},
        {"DOS + x86 object", dos_image(100, 3, 0, 0xFFFF, 1124), 1, "exe", 0, false},
        {"DOS, object elsewhere", dos_image(100, 3, 0, 0xFFFF, 1536), 0, nullptr, 0, false},
        {"DOS, full last page (0)", dos_image(0, 3, 0, 0xFFFF, 1536), 1, "exe", 0, false},
        {"DOS, 512 in last page", dos_image(512, 3, 0, 0xFFFF, 1536), 1, "exe", 0, false},
        {"DOS, 513 in last page", dos_image(513, 3, 0, 0xFFFF, 1537), 0, nullptr, 0, false},
        {"DOS, no pages", dos_image(100, 0, 0, 0xFFFF, 0), 0, nullptr, 0, false},
        {"DOS, min above max", dos_image(100, 3, 5, 4, 1124), 0, nullptr, 0, false},
        {"DOS image passes the buffer", dos_image(0, 128, 0, 0xFFFF, -1), 0, nullptr, 0, false},
        {"new header too near the end", far_header, 1, "exe", 0, false},
        {"LE header read as DOS", other_header, 0, nullptr, 0, false},
        {"no MZ", std::vector<uint8_t>(65536, 0), 0, nullptr, 0, false},
    };
    for (const Row& r : rows) {
        // Refills candidate_ with junk, so a field the check forgets to set cannot pass by holding
        // the previous row's value.
        SetUp();
        ASSERT_EQ(exe_header_check(r.image.data(), static_cast<uint32_t>(r.image.size()), 0, &current_,
                                   &candidate_),
                  r.accepted)
            << r.what;
        // A refused candidate still holds junk, and comparing its carved_ext would follow a wild
        // pointer.
        if (r.accepted == 0)
            continue;
        EXPECT_STREQ(candidate_.carved_ext, r.ext) << r.what;
        EXPECT_EQ(candidate_.expected_size, r.expected) << r.what;
        // Symbols at the very end of the image may be followed by a string table whose length the
        // header does not give. That image needs the check that reads the length later, while the
        // others stop at the expected size.
        const block_check_fn check = r.strings ? pe_string_table_check : block_check_stop_at_expected;
        EXPECT_EQ(candidate_.block_check, r.sized ? check : nullptr) << r.what;
        // The executable check sets no rename hook, but the field was junk before the call, so
        // null here proves that the record was cleared.
        EXPECT_EQ(candidate_.rename_hook, nullptr) << r.what;
    }
}

TEST_F(Exe, ReadsStayInsideTheBuffer)
{
    // Buffers cut to the bytes a check may read: anything further shows under the sanitizers.
    const std::vector<uint8_t> pe = pe_image(0x0002, {{4096, 1024, 0, 0}, {2048, 5120, 0, 0}});
    // 128 + 24 + 224 = 376, so two section headers end exactly at 376 + 80 = 456. One byte less
    // cuts the second header, and its section no longer counts towards the size.
    const uint32_t table = kPe + 24 + kOptionalSize;
    struct Row {
        const std::vector<uint8_t>* image;
        uint32_t size;
        int accepted;
        uint64_t expected;
    };
    const std::vector<uint8_t> dos = dos_image(100, 3, 0, 0xFFFF, 1124);
    const Row rows[] = {
        {&pe, table + 80, 1, 7168},      // both section headers inside
        {&pe, table + 79, 1, 5120},      // the second one is cut: not counted
        {&pe, table + 39, 1, 0},         // no whole section header
        {&pe, kPe + 24, 1, 0},           // the PE header just fits
        {&pe, kPe + 23, 0, 0},           // no longer: read as DOS, which it is not
        {&dos, 1126, 1, 0},
        {&dos, 1125, 0, 0},              // the object signature is cut
        {&pe, 63, 0, 0},                 // shorter than a DOS header
        {&pe, 2, 0, 0},
    };
    for (const Row& r : rows) {
        // A copy of exactly r.size bytes, instead of the full image with a smaller size argument:
        // a read beyond the cut leaves the allocation and is reported.
        std::vector<uint8_t> cut(r.image->begin(), r.image->begin() + r.size);
        SetUp();
        ASSERT_EQ(exe_header_check(cut.data(), r.size, 0, &current_, &candidate_), r.accepted) << r.size;
        if (r.accepted != 0) {
            EXPECT_EQ(candidate_.expected_size, r.expected) << r.size;
        }
    }
}

TEST_F(Exe, FoundThroughTheIndexAndEndsAtItsSize)
{
    const std::vector<uint8_t> pe = pe_image(0x0002, {{4096, 1024, 0, 0}, {2048, 5120, 0, 0}});
    const file_hint* hint = nullptr;
    ASSERT_EQ(lookup({"exe"}, pe, &hint), "exe");
    EXPECT_EQ(hint, &exe_hint);
    // 7168 bytes in 512-byte blocks: the check stops at the 14th block,
    // which ends the image, and keeps exactly 7168 bytes.
    EXPECT_EQ(run_blocks(pe, 512, &candidate_, 100), 14u);
    // 14 * 512 = 7168, so the image ends on a block boundary and nothing has to be trimmed.
    EXPECT_EQ(candidate_.carved_size, 7168u);

    // With zeros after "MZ" the DOS header states no pages, so two matching bytes are not enough
    // to start a file.
    EXPECT_EQ(lookup({"exe"}, block_with("MZ")), "");
    EXPECT_EQ(lookup({"exs"}, pe), "");
}

TEST_F(Exe, StringTableAfterTheSymbolsEndsTheImage)
{
    // Symbols end at 10090; the string table's length (4 bytes, counting
    // themselves) follows, here across a block boundary for some blocks.
    struct Row {
        const char* what;
        uint32_t length;  // at 10090
        uint32_t block;
        uint64_t kept;
    };
    const Row rows[] = {
        {"string table of 300 bytes", 300, 512, 10390},
        {"its length across two blocks", 300, 4096, 10390},  // 10090 = 2 * 4096 + 1898: inside a block
        {"length read across the boundary", 300, 1009, 10390},  // 10090 = 10 * 1009: starts a block
        {"just its length: empty", 4, 512, 10094},
        {"a length under 4 is none", 3, 512, 10090},
        {"a huge length is damage", 0x7FFFFFFF, 512, 10090},
    };
    // In 512-byte blocks the length field at 10090 is byte 362 of the block that starts at 9728,
    // and 10090 + 300 = 10390 lies in the next block. The check has to remember the new end from
    // one call to the other.
    for (const Row& r : rows) {
        std::vector<uint8_t> pe = pe_image(0x0002, {{4096, 1024, 0, 0}}, 10000, 5, 20000);
        put_le32(&pe[10090], r.length);
        SetUp();
        // The header check is given 4096 bytes, so the string table at 10090 is out of its sight
        // and the length can be learned from the later blocks alone.
        ASSERT_EQ(exe_header_check(pe.data(), 4096, 0, &current_, &candidate_), 1) << r.what;
        ASSERT_EQ(candidate_.block_check, pe_string_table_check) << r.what;
        std::vector<uint8_t> tail(pe);
        // When the table is rejected the kept size is 10090, but its 4 length bytes must survive
        // the fill or the row would test another length. Hence the fill starts at 10094 at the
        // earliest.
        const size_t from = std::max<size_t>(r.kept, 10094);  // foreign bytes after the image
        memset(tail.data() + from, 0xAA, tail.size() - from);
        EXPECT_NE(run_blocks(tail, r.block, &candidate_, 100), 0u) << r.what;
        EXPECT_EQ(candidate_.carved_size, r.kept) << r.what;
    }
}

TEST_F(Exe, ExsSignature)
{
    // The length is given because the signature contains zero bytes.
    const std::string magic("\x01\x01\x00\x00\x28\x00\x00\x00", 8);
    const file_hint* hint = nullptr;
    ASSERT_EQ(lookup({"exs"}, block_with(magic + "............Piano"), &hint), "exs");
    EXPECT_EQ(hint, &exs_hint);
    EXPECT_EQ(candidate_.rename_hook, exs_rename_hook);
    // Neither a block check nor an expected size is set: the header check gives no end for this
    // format.
    EXPECT_EQ(candidate_.block_check, nullptr);
    EXPECT_EQ(candidate_.expected_size, 0u);

    std::string near = magic;
    // Changing one byte inside the signature must be enough for a refusal.
    near[4] = 0x29;
    EXPECT_EQ(lookup({"exs"}, block_with(near)), "");
    // Called directly and not through the index, since the point is the check's own length test:
    // seven bytes that all match are still too few for a signature of eight.
    const std::vector<uint8_t> seven = bytes_of(magic.substr(0, 7));
    EXPECT_EQ(exs_header_check(seven.data(), 7, 0, &current_, &candidate_), 0);
}

// ===================================================== virtual files for renames

class Renamed : public Formats {
protected:
    void SetUp() override
    {
        // The base part comes first and is undone last in TearDown.
        Formats::SetUp();
        mem_disk_options options;
        options.size = 8 << 20;
        disk_ = new KVDisk(mem_disk_new(options));
        // The virtual file layer reads through this global source disk, so it must be set before
        // rename_with creates a file.
        kvset_source_disk(disk_);
    }
    void TearDown() override
    {
        // Runs while the disk still exists. The global pointer is then cleared before the disk is
        // deleted, so the file layer is not left with a dangling source.
        kvcollect_descriptors();
        kvset_source_disk(nullptr);
        delete disk_;
        Formats::TearDown();
    }

    // A carved file `name` holding `contents`, each at a source offset of
    // its own; runs `hook` on it and answers the file's new name.
    std::string rename_with(rename_hook_fn hook, const char* name, const std::vector<uint8_t>& contents)
    {
        std::vector<uint8_t>& disk = mem_disk_state_of(disk_->GetDiskRecord())->bytes;
        // Files get slots of 65536 bytes, the first at 65536, so contents up to that length do not
        // overlap. The disk of 8 MiB has 128 such slots and slot 0 stays unused, which leaves room
        // for 127 files in a test.
        const uint64_t at = 65536 * ++files_;
        EXPECT_LE(at + contents.size(), disk.size());
        memcpy(disk.data() + at, contents.data(), contents.size());
        kvfile_handle* h = kvfopen(name);
        // The virtual file holds no copy: it refers to the range just written to the source disk,
        // and the rename hook reads the contents back through it.
        kvappend_block(at, contents.size(), h);
        carve_record r;
        clear_file_recovery(&r);
        snprintf(r.carved_name, sizeof r.carved_name, "%s", name);
        r.carved_size = contents.size();
        hook(&r);
        // The file can still be opened under its old name after the hook ran. The new name is
        // therefore read from the descriptor and not from the record.
        const std::string renamed = kvfopen(name)->descriptor->GetName();
        // Rows reuse the same file name, so the entry has to go before the next call creates it
        // again.
        kvremove(name);
        return renamed;
    }

    KVDisk* disk_ = nullptr;
    uint64_t files_ = 0;
};

using ExsRename = Renamed;

TEST_F(ExsRename, NamedAfterTheTextAtByte20)
{
    const std::string magic("\x01\x01\x00\x00\x28\x00\x00\x00", 8);
    // Builds a file of `size` bytes: signature at 0, text at 20, zeros elsewhere. The text is
    // clipped at the end, and a zero follows it when there is room, which is where the name stops.
    auto file = [&](const std::string& text, size_t size = 1024) {
        std::vector<uint8_t> f(size, 0);
        memcpy(f.data(), magic.data(), 8);
        memcpy(f.data() + 20, text.data(), text.size() < size - 20 ? text.size() : size - 20);
        return f;
    };
    struct Row {
        std::vector<uint8_t> contents;
        const char* renamed;
    };
    // A slash, a colon and a byte that is not valid UTF-8 each become an underscore, so "../.."
    // cannot leave the directory and turns into ".._..". The dot of ".exs" then follows the last
    // two dots. An empty text still adds the underscore.
    const Row rows[] = {
        {file("Piano"), "f0000128_Piano.exs"},
        {file(""), "f0000128_.exs"},
        {file("Bass/Drums: take 2"), "f0000128_Bass_Drums_ take 2.exs"},
        {file("../.."), "f0000128_.._...exs"},
        {file("Fl\xfcgel"), "f0000128_Fl_gel.exs"},       // not UTF-8: the byte goes
        {file("Flügel"), "f0000128_Flügel.exs"},
        {file(std::string(600, 'a')), nullptr},          // up to byte 511 only, cut to a name's length
        {file("Piano", 300), "f0000128.exs"},            // no 512 bytes to read: no text
    };
    for (const Row& r : rows) {
        // A null `renamed` marks the long text. Bytes 20 to 511 give 492 letters, and after the 9
        // bytes of "f0000128_" and the 4 of ".exs" there is room for 255 - 13 = 242 of them.
        const std::string got = rename_with(exs_rename_hook, "f0000128.exs", r.contents);
        if (r.renamed != nullptr)
            EXPECT_EQ(got, r.renamed);
        else
            EXPECT_EQ(got, "f0000128_" + std::string(255 - 9 - 4, 'a') + ".exs");  // 255 bytes
    }
}

// ======================================================================== pdf

using Pdf = Formats;

TEST_F(Pdf, Helpers)
{
    const uint8_t* s = u8("abcabc");
    EXPECT_EQ(pdf_find_bytes(s, 6, u8("bc"), 2), 1);
    // An empty pattern is found at once, without a byte being compared.
    EXPECT_EQ(pdf_find_bytes(s, 6, u8("abc"), 0), 0);
    EXPECT_EQ(pdf_find_bytes(s, 5, u8("bca"), 3), 1);
    EXPECT_EQ(pdf_find_bytes(s, 4, u8("abc"), 3), 0);
    // The index counts from the pointer passed in and not from the start of the text: "abc" is at
    // 3 in the whole string and at 2 from its second character.
    EXPECT_EQ(pdf_find_bytes(s + 1, 5, u8("abc"), 3), 2);
    EXPECT_EQ(pdf_find_bytes(s, 5, u8("cabc"), 4), -1);  // would end past the size
    // A pattern longer than the buffer: an unsigned size - length would wrap to a huge value here,
    // so the lengths must be compared first.
    EXPECT_EQ(pdf_find_bytes(s, 2, u8("abc"), 3), -1);
    // Besides valid digits the list has the neighbours of the accepted ranges: '/' and ':' around
    // the decimal digits, '@' before 'A' and 'g' after 'f'.
    const std::pair<int, int> digits[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'f', 15}, {'F', 15},
                                          {'g', -1}, {'/', -1}, {':', -1}, {'@', -1}, {0, -1}};
    for (const auto& d : digits)
        EXPECT_EQ(hex_digit_value(d.first), d.second) << d.first;
}

TEST_F(Pdf, HeaderCases)
{
    const std::string head = "%PDF-1.5\n%\xe2\xe3\xcf\xd3\n";
    std::vector<uint8_t> illustrator = block_with(head + "1 0 obj\n<</Type/Catalog>>\n");
    // Far behind the first 512 bytes, where the search for the linearized dictionary ends. The
    // Illustrator mark is looked for in the whole block.
    memcpy(&illustrator[40000], "<</Illustrator 1>>", 18);
    std::string at510 = head + "1 0 obj\n<</Linearized 1/L ";
    // Pads so that the number starts at byte 510. The digits 9 and 8 lie at 510 and 511, the rest
    // beyond the 512 bytes searched, so the length read is 98.
    at510 += std::string(510 - at510.size(), ' ') + "98765";

    struct Row {
        const char* what;
        std::vector<uint8_t> block;
        int accepted;
        const char* ext;
        uint64_t expected;  // with a block check; 0 = none
    };
    // The length counts only when "/L" belongs to the dictionary: a '>' between "/Linearized" and
    // "/L" closes it, and the file is treated as unmeasured. Blanks, tabs and line ends between
    // "/L" and the number are skipped.
    const Row rows[] = {
        {"plain", block_with(head + "1 0 obj\n<</Type/Catalog>>\n"), 1, "pdf", 0},
        {"linearized", block_with(head + "1 0 obj\n<</Linearized 1/L 123456/O 10/E 3524/N 1/T 7656/H [ 476 137]>>"),
         1, "pdf", 123456},
        {"blanks after /L", block_with(head + "1 0 obj <</Linearized 1 /L \r\n\t 777 /H [1 2]>>"), 1, "pdf", 777},
        {"'>' before /L", block_with(head + "1 0 obj <</Linearized 1>> /L 777"), 1, "pdf", 0},
        {"digits cut at 512", block_with(at510), 1, "pdf", 98},
        {"Linearized past 512", block_with(head + std::string(600, ' ') + "<</Linearized 1/L 5000>>"), 1, "pdf", 0},
        {"Illustrator anywhere", illustrator, 1, "ai", 0},
        {"PDF 2.0 has another signature", block_with("%PDF-2.0\n"), 0, nullptr, 0},
        {"lower case", block_with("%pdf-1.4\n"), 0, nullptr, 0},
    };
    for (const Row& r : rows) {
        SetUp();
        ASSERT_EQ(pdf_header_check(r.block.data(), static_cast<uint32_t>(r.block.size()), 0, &current_,
                                   &candidate_),
                  r.accepted)
            << r.what;
        if (r.accepted == 0)
            continue;
        EXPECT_STREQ(candidate_.carved_ext, r.ext) << r.what;
        // Illustrator files keep their carved name, as the title hook is set for "pdf" alone.
        EXPECT_EQ(candidate_.rename_hook, strcmp(r.ext, "pdf") == 0 ? pdf_rename : nullptr) << r.what;
        EXPECT_EQ(candidate_.expected_size, r.expected) << r.what;
        // An expected size of 0 means that no length was found, and the end must then be searched
        // for in the blocks.
        EXPECT_EQ(candidate_.block_check, r.expected != 0 ? pdf_block_check_linearized : pdf_block_check_eof)
            << r.what;
    }
}

TEST_F(Pdf, LengthThatDoesNotFitIsNoLength)
{
    // Twenty-one nines do not fit 64 bits: the file is carved as an unmeasured one.
    const std::vector<uint8_t> b = block_with("%PDF-1.4\n<</Linearized 1/L 999999999999999999999/H [1 2]>>");
    ASSERT_EQ(pdf_header_check(b.data(), 65536, 0, &current_, &candidate_), 1);
    EXPECT_EQ(candidate_.block_check, pdf_block_check_eof);
    EXPECT_EQ(candidate_.expected_size, 0u);
    // The largest value that fits is taken as it is.
    const std::vector<uint8_t> max = block_with("%PDF-1.4\n<</Linearized 1/L 18446744073709551615>>");
    // 18446744073709551615 is 2^64 - 1. An overflow test that compares too strictly would turn it
    // down.
    ASSERT_EQ(pdf_header_check(max.data(), 65536, 0, &current_, &candidate_), 1);
    EXPECT_EQ(candidate_.expected_size, UINT64_MAX);
}

TEST_F(Pdf, ShortBuffersAreReadOnlyUpToTheirEnd)
{
    const std::string text = "%PDF-1.4\n<</Linearized 1/L 4321";
    // Each length from nothing to the whole text gets its own exact buffer, so the cut falls once
    // inside the signature, the dictionary name and the number.
    for (size_t size = 0; size <= text.size(); ++size) {
        std::vector<uint8_t> cut(text.begin(), text.begin() + size);
        SetUp();
        const int accepted = pdf_header_check(cut.data(), static_cast<uint32_t>(size), 0, &current_, &candidate_);
        // Six bytes, "%PDF-1", are enough to accept. Everything after them just refines the
        // result.
        EXPECT_EQ(accepted, size >= 6 ? 1 : 0) << size;
        if (size == text.size()) {
            // The number runs up to the last byte of the buffer, so reading it has to end at the
            // size and not at a following non-digit.
            EXPECT_EQ(candidate_.expected_size, 4321u);
        }
    }
}

TEST_F(Pdf, FoundThroughTheIndexAndEndsAtTheLinearizedLength)
{
    std::string file = "%PDF-1.6\n1 0 obj\n<</Linearized 1/L 3000/O 3/E 900/N 1/T 2800/H [ 500 120]>>\nendobj\n";
    // The 6 bytes subtracted are the length of the final marker line, so the file is exactly as
    // long as its "/L 3000" states.
    file += std::string(3000 - file.size() - 6, 'x') + "%%EOF\n";
    const file_hint* hint = nullptr;
    ASSERT_EQ(lookup({"pdf"}, bytes_of(file), &hint), "pdf");
    EXPECT_EQ(hint, &pdf_hint);
    EXPECT_EQ(candidate_.expected_size, 3000u);
    // Judged with the block that holds the end, as nothing after it is an update.
    EXPECT_EQ(run_blocks(bytes_of(file), 512, &candidate_, 100), 6u);
    // 3000 = 5 * 512 + 440, so the end lies inside the sixth block. The check must fix the size
    // itself, or the loop would round it up to 3072.
    EXPECT_EQ(candidate_.size_fixed, 1u);
    EXPECT_EQ(candidate_.carved_size, 3000u);

    // The signature has to be at the very start of the block. One byte in front of it is a
    // refusal.
    EXPECT_EQ(lookup({"pdf"}, block_with("x%PDF-1.4")), "");
}

TEST_F(Pdf, EndsAfterTheLastEofLine)
{
    const std::string head = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<</Type/Catalog>>\nendobj\n";
    // Stops right before the end marker, so the rows can vary the marker's line end and what
    // follows it.
    const std::string body = head + "xref\n0 2\ntrailer\n<</Size 2/Root 1 0 R>>\nstartxref\n40\n";
    // What a writer appends when it changes a document without rewriting it. An end marker
    // followed by this is not the end of the file, so the check has to look at the bytes after a
    // marker before it stops.
    const std::string update = "2 0 obj\n<</Title (new)>>\nendobj\nxref\n0 1\ntrailer\n<</Prev 40>>\nstartxref\n90\n";
    const std::string linearized =
        "%PDF-1.6\n1 0 obj\n<</Linearized 1/L 600/O 3/E 90/N 1/T 500/H [ 50 20]>>\nendobj\n";
    struct Row {
        const char* what;
        std::string file;
        std::string after;  // the bytes on the disk after the file
        uint32_t block;
    };
    // Two rows place the marker at a block boundary. Padding to 504 and 7 marker bytes bring the
    // update to byte 511, so a single byte of it is visible in the first block. Padding to 509
    // puts "%%" last in one block and "EOF" first in the next. The row with a stream shows that a
    // marker in the middle of a line does not count.
    const Row rows[] = {
        {"line feed", body + "%%EOF\n", "yyyy", 512},
        {"carriage return and line feed", body + "%%EOF\r\n", "yyyy", 512},
        {"no line end", body + "%%EOF", "yyyy", 512},
        {"zeros after it", body + "%%EOF\n", std::string(600, '\0'), 512},
        {"incremental update", body + "%%EOF\n" + update + "%%EOF\n", "yyyy", 512},
        {"update after blank lines", body + "%%EOF\r\n\r\n" + update + "%%EOF\r\n", "yyyy", 512},
        {"update of a cross-reference table only", body + "%%EOF\nxref\n0 1\nstartxref\n9\n%%EOF\n", "y", 512},
        {"marker inside a stream", body + "stream\nab%%EOF\nendstream\n%%EOF\n", "yyyy", 512},
        {"update across the block end", body + std::string(512 - body.size() - 8, ' ') + "\n%%EOF\n" + update +
                                           "%%EOF\n",
         "yyyy", 512},
        {"marker across the block end", body + std::string(512 - body.size() - 3, ' ') + "\n%%EOF\n", "y", 512},
        {"one large block", body + std::string(70000, ' ') + "\n%%EOF\n" + update + "%%EOF\n", "y", 65536},
        {"linearized, as long as it states",
         linearized + std::string(600 - linearized.size() - 6, ' ') + "%%EOF\n", "yyyy", 512},
        {"linearized, then updated",
         linearized + std::string(600 - linearized.size() - 6, ' ') + "%%EOF\n" + update + "%%EOF\n", "yyyy", 512},
    };
    for (const Row& r : rows) {
        SetUp();
        // The header check sees the file alone, with zeros behind it. The foreign bytes of `after`
        // come in with the blocks below.
        const std::vector<uint8_t> first = block_with(r.file);
        ASSERT_EQ(pdf_header_check(first.data(), 65536, 0, &current_, &candidate_), 1) << r.what;
        EXPECT_NE(run_blocks(bytes_of(r.file + r.after), r.block, &candidate_, 1000), 0u) << r.what;
        // The exact length of the file, so neither a byte of `after` nor the rest of the last
        // block is kept.
        EXPECT_EQ(candidate_.carved_size, r.file.size()) << r.what;
        EXPECT_EQ(candidate_.size_fixed, 1u) << r.what;
    }
    // Without an end line the file runs on.
    SetUp();
    const std::vector<uint8_t> first = block_with(body);
    ASSERT_EQ(pdf_header_check(first.data(), 65536, 0, &current_, &candidate_), 1);
    // "%%EO" followed by zeros is an incomplete marker. After 8 blocks the check has not stopped,
    // which run_blocks reports as 0.
    EXPECT_EQ(run_blocks(bytes_of(body + "%%EO"), 512, &candidate_, 8), 0u);
}

using PdfRename = Renamed;

// A PDF whose last "/Title" is followed by `title` and enough bytes to read.
std::vector<uint8_t> pdf_with_title(const std::string& title, size_t after = 600)
{
    // An earlier "/Title" with another text is included, so that taking the first one instead of
    // the last gives a wrong name.
    std::string f = "%PDF-1.4\n1 0 obj\n<</Title (Old title)>>\nendobj\n2 0 obj\n<</Producer (x)/Title" + title;
    f += ">>\nendobj\n";
    // The hook reads 512 bytes after the last "/Title" and gives up when there are fewer. The
    // default of 600 guarantees them. With 400, " (Near)" and the closing lines bring 417 bytes,
    // and the file keeps its name.
    f += std::string(after, '\n');
    return bytes_of(f);
}

TEST_F(PdfRename, NamedAfterTheLastTitle)
{
    struct Row {
        const char* what;
        std::vector<uint8_t> contents;
        const char* renamed;
    };
    // 16 bytes: the parentheses, the byte-order mark and six UTF-16 units, the last four of which
    // spell ".doc". The explicit length is needed because of the zero bytes.
    const std::string chinese_raw("(\xfe\xff\x4e\x2d\x65\x87\x00\x2e\x00\x64\x00\x6f\x00\x63)", 16);
    // The title's form decides how it is decoded: hex digits in angle brackets, where a missing
    // last digit counts as 0 so that "2" gives a blank, or a literal with octal escapes, where an
    // escaped parenthesis does not close the string. An office extension is dropped unless nothing
    // would remain, as with ".doc". A reference such as "12 0 R" is not followed. An empty title
    // still renames the file.
    const Row rows[] = {
        {"literal", pdf_with_title(" (Annual Report)"), "f0000200_Annual Report.pdf"},
        {"no blank", pdf_with_title("(Annual Report)"), "f0000200_Annual Report.pdf"},
        {".docx dropped", pdf_with_title(" (Budget.docx)"), "f0000200_Budget.pdf"},
        {".doc dropped", pdf_with_title(" (Budget.doc)"), "f0000200_Budget.pdf"},
        {".xls dropped", pdf_with_title(" (Sheet.xls)"), "f0000200_Sheet.pdf"},
        {"one letter .doc", pdf_with_title(" (x.doc)"), "f0000200_x.pdf"},
        {"one letter .docx", pdf_with_title(" (x.docx)"), "f0000200_x.pdf"},
        {"only .doc", pdf_with_title(" (.doc)"), "f0000200_.doc.pdf"},
        {"hex", pdf_with_title(" <48656C6C6F>"), "f0000200_Hello.pdf"},
        {"hex with blanks and an odd digit", pdf_with_title(" <48 65 6c 6c 6F 2>"), "f0000200_Hello .pdf"},
        {"hex UTF-16", pdf_with_title(" <FEFF00480069>"), "f0000200_Hi.pdf"},
        {"escaped UTF-16", pdf_with_title(" (\\376\\377\\000T\\000i\\000t\\000l\\000e)"), "f0000200_Title.pdf"},
        {"escaped UTF-16 with escapes", pdf_with_title(" (\\376\\377\\000a\\000\\)\\000b)"), "f0000200_a)b.pdf"},
        {"raw UTF-16", pdf_with_title(std::string(" (\xfe\xff\x00H\x00i)", 9)), "f0000200_Hi.pdf"},
        {"raw UTF-16, Chinese", pdf_with_title(chinese_raw), "f0000200_中文.pdf"},
        {"UTF-8", pdf_with_title(" (年度报告)"), "f0000200_年度报告.pdf"},
        {"Chinese code page", pdf_with_title(" (\xc4\xea\xb6\xc8\xb1\xa8\xb8\xe6)"), "f0000200_年度报告.pdf"},
        {"path characters", pdf_with_title(" (../../etc/passwd)"), "f0000200_.._.._etc_passwd.pdf"},
        {"dots only", pdf_with_title(" (..)"), "f0000200_...pdf"},
        {"empty", pdf_with_title(" ()"), "f0000200_.pdf"},
        {"indirect reference", pdf_with_title(" 12 0 R"), "f0000200.pdf"},
        {"title too near the end", pdf_with_title(" (Near)", 400), "f0000200.pdf"},
        {"no title", bytes_of("%PDF-1.4\n" + std::string(2000, '\n')), "f0000200.pdf"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(rename_with(pdf_rename, "f0000200.pdf", r.contents), r.renamed) << r.what;
}

TEST_F(PdfRename, TitleAreaEdges)
{
    // A "<" as the very last byte read: the decoded string ends one past the
    // bytes read, inside the work area.
    std::string f = "%PDF-1.4\n<</Title" + std::string(511, ' ') + "<41>>\n" + std::string(600, '\n');
    EXPECT_EQ(rename_with(pdf_rename, "f0000300.pdf", bytes_of(f)), "f0000300_.pdf");
    // Only blanks follow within the bytes read: no title.
    f = "%PDF-1.4\n<</Title" + std::string(512, ' ') + "(Late)>>\n" + std::string(600, '\n');
    EXPECT_EQ(rename_with(pdf_rename, "f0000300.pdf", bytes_of(f)), "f0000300.pdf");
    // An unclosed string takes the rest of the bytes read, and the name is
    // then cut to 255 bytes.
    f = "%PDF-1.4\n<</Title (" + std::string(700, 'a');
    EXPECT_EQ(rename_with(pdf_rename, "f0000300.pdf", bytes_of(f)),
              "f0000300_" + std::string(255 - 9 - 4, 'a') + ".pdf");
}

// ======================================================================= text

using Text = Formats;

TEST_F(Text, TextCharacters)
{
    unsigned count = 0;
    for (uint32_t c = 0; c < 256; ++c)
        count += is_text_char(c) ? 1 : 0;
    // The total guards the values that the two sample lists below leave out: a change to any
    // single entry of the table alters the count.
    EXPECT_EQ(count, 162u);
    for (uint32_t c : {8u, 9u, 10u, 13u, 32u, 126u, 128u, 130u, 141u, 146u, 153u, 156u, 160u, 169u, 171u, 192u,
                       201u, 217u, 223u, 228u, 230u, 239u, 244u, 246u, 248u, 252u})
        EXPECT_TRUE(is_text_char(c)) << c;
    // The last two values are above 255. The function takes a decoded code point, so it must turn
    // these down and not use them as an index into a table of 256 entries.
    for (uint32_t c : {0u, 7u, 11u, 12u, 27u, 127u, 129u, 142u, 145u, 154u, 155u, 157u, 164u, 170u, 193u, 229u,
                       236u, 245u, 247u, 253u, 255u, 256u, 0x20ACu})
        EXPECT_FALSE(is_text_char(c)) << c;
}

TEST_F(Text, Utf8TextLength)
{
    struct Row {
        std::string bytes;
        // Number of bytes the function may look at, which can be less than the string has:
        // "abcdef" with 3 gives 3, and the euro sign cut after 2 bytes is no longer seen as one
        // character.
        uint32_t count;
        uint32_t length;
    };
    // Where a sequence is complete its decoded value is tested, otherwise the byte stands for
    // itself. The bytes C3 A9 give 233, a text character, so "café!" counts 6 bytes. The euro sign
    // gives 0x20AC, and the count stops in front of it. The literal "\xc3" "a" is split because
    // the hex escape would otherwise swallow the letter.
    const Row rows[] = {
        {"plain text\r\n", 12, 12},
        {"abcdef", 3, 3},
        {std::string("ab\0cd", 5), 5, 2},
        {"caf\xc3\xa9!", 6, 6},          // é in UTF-8: 233
        {"caf\xe9!", 5, 5},              // é as one byte: 233 too
        {"\xe2\x82\xac", 3, 0},          // the euro sign decodes above 255
        {"\xe2\x82\xac", 2, 2},          // cut: two bytes that stand for themselves
        {"a\xe2", 2, 2},
        {"a\xc0", 2, 1},
        {"a\xc1", 2, 1},
        {"a\xf7", 2, 1},
        {"a\xfd", 2, 1},
        {"a\xfc", 2, 2},
        {"\xc3" "a", 2, 0},              // no continuation: 195 is no text character
        {"\xc2\x80", 2, 2},              // U+0080
        {"a\x01", 2, 1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(utf8_text_length(u8(r.bytes.c_str()), r.count), r.length) << r.bytes;
}

TEST_F(Text, LowerCaseSingleByteText)
{
    struct Row {
        std::string bytes;
        // Input bytes, not output bytes: "it’s" takes 6 bytes, as its apostrophe has three, and
        // yields 4.
        uint32_t consumed;
        std::string out;
    };
    // Conversion ends at the first character without a place in the output, keeping what came
    // before: "ab" and a control byte give 2. Lowering touches ASCII letters alone, so C3 89
    // becomes the single byte C9 and stays a capital.
    const Row rows[] = {
        {"Hello WORLD", 11, "hello world"},
        {std::string("Ab\0cd", 5), 2, "ab"},
        {"\xe2\x82\xac" "5", 4, "\x80" "5"},
        {"it\xe2\x80\x99s", 6, "it's"},
        {"\xe2\x80\x98x", 0, ""},                 // U+2018 maps to 0x91, no text character
        {"a\xe2\x80\xa6", 4, "a\x85"},
        {"\xe2\x84\xa2", 3, "\x99"},
        {"\xe4\xb8\xad", 0, ""},                  // any other three-byte character
        {"\xc2\xa0x", 3, " x"},
        {"\xc2\xa9", 2, "\xa9"},
        {"\xc3\x89t\xc3\xa9", 5, "\xc9t\xe9"},    // only ASCII is lowered
        {"\xc3\xb3", 2, "\xa2"},
        {"\xc5\x92\xc5\x93", 4, "\x8c\x9c"},
        {"\xc6\x92", 2, "\x83"},
        {"\xcb\x86\xcb\x9c", 4, "\x88\x98"},
        {"\xc4\x84", 0, ""},
        {"ab\x01", 2, "ab"},
        {"TAB\tEND\n", 8, "tab\tend\n"},
    };
    for (const Row& r : rows) {
        uint8_t out[64];
        // A filler that is not zero makes the terminator visible. Without one, the comparison
        // below would pick up trailing 0x77 bytes.
        memset(out, 0x77, sizeof out);
        EXPECT_EQ(text_to_lower_cp1252(out, u8(r.bytes.data()), static_cast<uint32_t>(r.bytes.size())),
                  r.consumed)
            << r.bytes;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out)), r.out) << r.bytes;
    }
}

TEST_F(Text, SignatureCounts)
{
    format_stats txt{&txt_hint};
    // Registers straight into the list, without building an index. The counts change with any
    // signature added to or removed from either format, so these numbers must be updated along
    // with the tables.
    txt_register(&txt);
    EXPECT_EQ(registry_size(), 167u);
    // The second count starts from an empty list. Without this call it would include the 167
    // entries of the first.
    free_signature_registry();
    format_stats txhdr{&txhdr_hint};
    txhdr_register(&txhdr);
    EXPECT_EQ(registry_size(), 58u);
    free_signature_registry();
}

TEST_F(Text, HeadersOfTheFixedTable)
{
    struct Row {
        std::string start;
        const char* ext;
    };
    // The signatures include line ends where these set them apart: "DEFAULT" is accepted before
    // either kind of line end but refused before a blank. An interpreter line outside the table,
    // such as that of csh, is refused because the guessing format is not enabled here.
    const Row rows[] = {
        {"#!/bin/bash\necho", "sh"},
        {"#!/bin/sh\n", "sh"},
        {"FILE \"track.wav\" WAVE\n", "cue"},
        {"TABLE\r\n0,1\r\n\"x\"\r\n", "dif"},
        {"1\t\t\t\t\tthis file\tx", "emka"},
        {"\n\\version \"2.18\"\n", "ly"},
        {"--\r\n-- PostgreSQL database cluster dump\r\n", "sql"},
        {"DEFAULT\r\nx", "snz"},
        {"DEFAULT\nx", "snz"},
        {"({\"windows\":[{\"tabs\":[{\"entries\":[{\"url\":\"http://a\"", "sessionstore.js"},
        {"#SeeNez x", "SeeNezSST"},
        {"Model {\n", "mdl"},
        {"[InternetShortcut]\r\nURL=x", "url"},
        {"#!/bin/csh\n", ""},
        {"DEFAULT x", ""},
    };
    for (const Row& r : rows) {
        SetUp();
        EXPECT_EQ(lookup({"tx?"}, block_with(r.start)), r.ext) << r.start;
        if (r.ext[0] != '\0') {
            EXPECT_EQ(candidate_.block_check, text_block_check) << r.start;
        }
    }
}

TEST_F(Text, HeadersWithTheirOwnChecks)
{
    struct Row {
        std::string start;
        const char* ext;
        // Null serves two cases: a refused start, where it is not compared, and "prproj", which is
        // accepted without a check of its blocks.
        block_check_fn check;
    };
    const std::string ff09 = "FF 09 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FFFF 00\n";
    // Here the signature is ambiguous and more text decides. "package" needs a semicolon on the
    // same line and not too far along, then words such as "public" make it Java and not Perl.
    // "From" needs an address before the first blank, or MAILER-DAEMON. For XML the first known
    // element names the kind, so FictionBook wins over a later svg, and the search ends at a zero
    // byte.
    const Row rows[] = {
        {"00xxSC V10 data", "dc", text_block_check},
        {"01xxSC V10 data", "", nullptr},
        {"DatasetHeader Begin\n", "ers", text_block_check},
        {"<!DOCTYPE html>\n<html>", "html", html_block_check},
        {"<!DOCTYPE HTML PUBLIC", "html", html_block_check},
        {"<!doctype html>", "", nullptr},
        {"From alice@example.com Mon Jan  1 00:00:00 2024\n", "mbox", text_block_check},
        {"From alice Mon Jan  1 00:00:00 2024 bob@example.com\n", "", nullptr},
        {"From MAILER-DAEMON Mon Jan  1 00:00:00 2024\n", "mbox", text_block_check},
        {"Message-ID: <1@example.com>\n", "mbox", text_block_check},
        {"Return-path: <a@b>\n", "mbox", text_block_check},
        {"package Foo::Bar;\nuse strict;\n", "pm", text_block_check},
        {"package org.example;\npublic class Main {}\n", "java", text_block_check},
        {"package\tx;\nprivate static int y;\n", "java", text_block_check},
        {"package foo\n;", "", nullptr},
        {"package " + std::string(200, 'a') + ";", "", nullptr},
        {"{\\rtf1\\ansi\\deff0", "rtf", text_block_check},
        {"<smil>\n<body/>", "smil", text_block_check},
        {"solid cube\n  facet normal 0 0 1\n", "stl", text_block_check},
        {"solid state drive\n", "", nullptr},
        {"<?xml version=\"1.0\"?>\n<svg xmlns=\"x\">", "svg", text_block_check},
        {"\xef\xbb\xbf<?xml version=\"1.0\"?>\n<Grisbi>", "gsb", text_block_check},
        {"<?xml version=\"1.0\"?>\n<!-- c -->\n<HTML>", "html", html_block_check},
        {"<?xml version=\"1.0\"?>\n<premieredata Version=\"1\">", "prproj", nullptr},
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC>", "plist", text_block_check},
        {"<?xml version=\"1.0\"?>\n<FictionBook><svg>", "fb2", text_block_check},
        {"<?xml version=\"1.0\"?>\n<root/>", "xml", text_block_check},
        {std::string("<?xml version=\"1.0\"?>\0<svg>", 27), "xml", text_block_check},  // past a zero byte
        {ff09, "ttd", hexdump_block_check},
        {"<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"1\">", "xmp", text_block_check},
    };
    for (const Row& r : rows) {
        SetUp();
        // The assertion stops the test on a wrong kind, since comparing the block check of a
        // candidate that was not filled says nothing.
        ASSERT_EQ(lookup({"tx?"}, block_with(r.start)), r.ext) << r.start;
        if (r.ext[0] != '\0') {
            EXPECT_EQ(candidate_.block_check, r.check) << r.start;
        }
    }
}

TEST_F(Text, HeadersRespectTheOpenFile)
{
    struct Row {
        const file_hint* open;
        // Null takes the extension from the format's own hint. Giving another one makes the same
        // format "tx?" appear as an open mail store, XML or HTML file.
        const char* open_ext;
        std::string start;
        const char* ext;  // "" refused
    };
    // A header that often occurs inside another file does not start a new one there: HTML and mail
    // headers in a mail store, RTF in a document, XMP metadata in PDF and TIFF files. The
    // neighbouring rows change one thing, the format or the extension, and are accepted.
    const Row rows[] = {
        {&txhdr_hint, "mbox", "<!DOCTYPE html>", ""},
        {&txhdr_hint, "mbox", "Received: from x", ""},
        {&txhdr_hint, "mbox", "From a@b Mon\n", ""},
        {&txhdr_hint, "xml", "From a@b Mon\n", "mbox"},
        {&txt_hint, "mbox", "<!DOCTYPE html>", "html"},   // only a "tx?" mail store counts
        {&txhdr_hint, "html", "<!DOCTYPE html>", "html"},
        {&doc_hint, nullptr, "{\\rtf1", ""},
        {&zip_hint, nullptr, "{\\rtf1", "rtf"},
        {&pdf_hint, nullptr, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">", ""},
        {&tif_hint, nullptr, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">", ""},
        {&jpg_hint, nullptr, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">", "xmp"},
    };
    for (const Row& r : rows) {
        // The name is the same for all rows and its extension means nothing, so the answers depend
        // on the format and carved_ext.
        open_file(r.open, "f0000001.x", r.open_ext);
        EXPECT_EQ(lookup({"tx?"}, block_with(r.start)), r.ext) << r.start << " in " << r.open->extension;
    }
}

TEST_F(Text, MailSenderStaysInsideTheBuffer)
{
    // 25 bytes without an '@', a blank or a line end: the buffer's size is the one thing that
    // stops the search.
    const std::string line = "From " + std::string(20, 'a');
    std::vector<uint8_t> cut = bytes_of(line);
    EXPECT_EQ(txhdr_header_check_mail(cut.data(), static_cast<uint32_t>(cut.size()), 0, &current_, &candidate_), 0);
    cut = bytes_of(line + "@");
    EXPECT_EQ(txhdr_header_check_mail(cut.data(), static_cast<uint32_t>(cut.size()), 0, &current_, &candidate_), 1);
    // The address must start before byte 200.
    const std::vector<uint8_t> late = block_with("From " + std::string(195, 'a') + "@b");
    EXPECT_EQ(txhdr_header_check_mail(late.data(), 65536, 0, &current_, &candidate_), 0);
    const std::vector<uint8_t> in_time = block_with("From " + std::string(194, 'a') + "@b");
    EXPECT_EQ(txhdr_header_check_mail(in_time.data(), 65536, 0, &current_, &candidate_), 1);
}

TEST_F(Text, CalendarTime)
{
    const std::string cal = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART;TZID=UTC:20200102T030405\r\n";
    struct Row {
        std::string text;
        uint32_t time;
    };
    // 20200102T030405 in UTC is 1577923200 for midnight plus 3 * 3600 + 4 * 60 + 5 = 11045
    // seconds, so 1577934245. The parameter between DTSTART and the colon is skipped. A date that
    // is missing, cut or malformed gives time 0, and the calendar is accepted all the same.
    const Row rows[] = {
        {cal + "END:VEVENT\r\n", 1577934245u},
        {cal.substr(0, cal.size() - 2), 1577934245u},  // the date's last digit ends the buffer
        {cal.substr(0, cal.size() - 3), 0},            // the date is cut
        {"BEGIN:VCALENDAR\r\nDTSTART:2020x102T030405\r\n", 0},
        {"BEGIN:VCALENDAR\r\nSUMMARY:x\r\n", 0},
        {std::string("BEGIN:VCALENDAR\r\n") + '\0' + "DTSTART:20200102T030405\r\n", 0},  // after a zero byte
    };
    // The date carries no offset and is converted in the local time zone, so the expected seconds
    // hold only with TZ set. The setting stays in force for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    for (const Row& r : rows) {
        SetUp();
        // Exact sizes: a read past the text shows under the sanitizers.
        std::vector<uint8_t> exact = bytes_of(r.text);
        ASSERT_EQ(txhdr_header_check_vcalendar(exact.data(), static_cast<uint32_t>(exact.size()), 0, &current_,
                                               &candidate_),
                  1);
        EXPECT_STREQ(candidate_.carved_ext, "ics");
        EXPECT_EQ(candidate_.file_time, r.time) << r.text;
    }
}

// Text of typical prose: letters, blanks and line ends.
std::string prose(int lines)
{
    // A line is 64 characters and the two line-end bytes, 66 in total. Other tests rely on this to
    // get enough text: 21 lines give 1386 bytes to cut 1300 from, and 40 lines give 2640 to pass
    // the 2048th byte.
    return repeat("The quick brown fox jumps over the lazy dog near the river bank.\r\n", lines);
}

// Printable characters in turn: a coincidence index far below 0.03.
std::string spread_text()
{
    std::string s;
    // The 94 printable characters come up 4 or 5 times each in 400, so two characters picked at
    // random are seldom equal. The line breaks keep the text from being refused for having no line
    // end.
    for (int i = 0; i < 400; ++i) {
        s.push_back(static_cast<char>('!' + i % 94));
        if (i % 60 == 59)
            s.push_back('\n');
    }
    return s;
}

TEST_F(Text, GuessedKinds)
{
    struct Row {
        const char* what;
        std::string start;
        const char* ext;  // "" refused
    };
    // Most rows stand on one side of a limit with a partner on the other: 9 and 10 bytes of text,
    // 9 and 10 equal CSV lines, an interpreter name in the first line or after it. A clue that
    // fails is no refusal in itself, as long prose after it still makes the text a "txt". Too even
    // and too uneven a spread of characters are both refused.
    const Row rows[] = {
        {"emlx", "12345\nReturn-Path: <a@b>\n", "emlx"},
        {"emlx, Received", "77\nReceived: from x\n", "emlx"},
        {"count without mail", "12345\nSubject: x\n" + prose(3), "txt"},
        {"batch", "@ECHO OFF\r\ncls\r\n", "bat"},
        {"asp", "<%@ Language=\"VBScript\" %>", "asp"},
        {"vb", "VERSION 4.00\r\nBegin VB.Form f", "vb"},
        {"vcard", "BEGIN:VCARD\r\n", "vcf"},
        {"perl", "#!/usr/bin/perl -w\n", "pl"},
        {"python", "#!/usr/bin/env python3\nprint(1)\n", "py"},
        {"ruby", "#!/usr/bin/ruby\n", "rb"},
        {"shebang without a known word", "#!/usr/bin/awk -f\n" + prose(3), "txt"},
        {"word after the first line", "#!/bin/zsh\n# python\n" + prose(3), "txt"},
        {"rem", "REM start\r\n", "bat"},
        {"9 text bytes", "rem 1234\n", ""},
        {"10 text bytes", "rem 12345\n", "bat"},
        {"no line end in 512 bytes", std::string(600, 'a') + "\n", ""},
        {"autorun", "[autorun]\r\nopen=setup.exe\r\nicon=setup.exe,0\r\n", "inf"},
        {"ini", "[Settings]\r\nWidth=640\r\nHeight=480\r\nTitle=Main window\r\n", "ini"},
        {"ini, short name", "[ab]\r\nWidth=640\r\nHeight=480\r\nTitle=Main window 1234\r\n", ""},
        {"php", "<?php echo 'hello'; ?>\n", "php"},
        {"csv, ten lines", repeat("a;b;c\n", 10), "csv"},
        {"csv, nine lines", repeat("a;b;c\n", 9), ""},
        {"csv, uneven lines", repeat("a;b;c\n", 9) + "a;b\n" + prose(2), "txt"},
        {"tex", "\\documentclass{article}\n\\begin{document}\n", "tex"},
        {"c", "#include <stdio.h>\nint main(void) { return 0; }\n", "c"},
        {"jsp", "<%@ page contentType=\"text/html\" %>\n", "jsp"},
        {"asp, script", "<% Response.Write(\"x\") %>\n", "asp"},
        {"html", "<HTML>\n<body>hi</body>\n", "html"},
        {"java", "import java.util.List;\npublic interface Shape {}\n", "java"},
        {"java, class", "// a\n" + std::string(90, ' ') + "class A {}\n", "java"},
        {"fortran", repeat("      integer i\n", 13), "f"},
        {"lilypond", "\\version x\n\\score {\n", "ly"},
        {"header", "/* Copyright notice of a C header file */\n#define X 1\n", "h"},
        {"json", "{\"name\": \"value\", \"list\": [1, 2, 3], \"text\": \"" + prose(2) + "\"}\n", "json"},
        {"txt", prose(4), "txt"},
        {"txt with a break", prose(2) + "<br>\n" + prose(1), "html"},
        {"short text", "Hello there\nbye\n", ""},
        {"low coincidence", spread_text(), ""},
        {"high coincidence", std::string(200, 'a') + "\n", ""},
    };
    for (const Row& r : rows) {
        SetUp();
        const std::vector<uint8_t> b = block_with(r.start);
        const int accepted = txt_header_check(b.data(), 65536, 0, &current_, &candidate_);
        // An assertion rather than an expectation, because the lines below read fields that only
        // an accepting check has set.
        ASSERT_EQ(accepted, r.ext[0] != '\0' ? 1 : 0) << r.what;
        if (accepted == 0)
            continue;
        EXPECT_STREQ(candidate_.carved_ext, r.ext) << r.what;
        // An emlx message states its own length, so no block check is needed to find its end. HTML
        // ends at its closing tag, and the other kinds where the text stops.
        const block_check_fn want = strcmp(r.ext, "emlx") == 0   ? nullptr
                                    : strcmp(r.ext, "html") == 0 ? html_block_check
                                                                 : text_block_check;
        EXPECT_EQ(candidate_.block_check, want) << r.what;
    }
    const std::vector<uint8_t> emlx = block_with("12345\nReturn-Path: <a@b>\n");
    ASSERT_EQ(txt_header_check(emlx.data(), 65536, 0, &current_, &candidate_), 1);
    // The count in the first line covers the message after it, so the file is 12345 bytes plus the
    // 6 of "12345" and its line end.
    EXPECT_EQ(candidate_.expected_size, 12351u);
}

TEST_F(Text, SafeOnlyKeepsTheSureKinds)
{
    const std::vector<uint8_t> plain = block_with(prose(4));
    // The third argument is 1 here: a kind that rests on statistics of the text alone is refused,
    // although the same prose is accepted with 0 in GuessedKinds.
    EXPECT_EQ(txt_header_check(plain.data(), 65536, 1, &current_, &candidate_), 0);
    for (const char* sure : {"@echo off\r\n", "#!/usr/bin/python\n", "1\nReturn-Path: x"}) {
        const std::vector<uint8_t> b = block_with(sure);
        EXPECT_EQ(txt_header_check(b.data(), 65536, 1, &current_, &candidate_), 1) << sure;
    }
}

TEST_F(Text, GuessRespectsTheOpenFile)
{
    const std::string crlf = prose(4);
    // One carriage return without a line feed among normal line ends. Inside an open document this
    // is enough to count the text as the document's own.
    const std::string lone_cr = "line one\rline two\r\n" + prose(3);
    const std::string with_html = "<html>\n<body>\n" + prose(3);
    struct Row {
        const file_hint* open;
        const char* name;
        // Carved size and minimum size of the open file. While a JPEG is below its minimum, text
        // inside it is taken for its own data: 100 of 200 refuses, 200 of 200 accepts.
        uint64_t carved;
        uint64_t min;
        std::string text;
        const char* ext;  // "" refused
        // The open file's block check: one that follows it to its end, or a
        // JPEG's walk of its segments or of its entropy-coded data.
        block_check_fn check = nullptr;
    };
    // In a JPEG scan 0xFF followed by zero is a data byte and not a marker. The length is given
    // because the second byte would end a plain literal.
    const std::string ff00 = std::string("\xFF\x00", 2);
    // In the HTML pair the prose is cut to 506 or 507 bytes, so "<html" ends at byte 510 or 511,
    // and just the first lies within the 511 bytes searched. In the scan rows the first 0xFF after
    // the text decides: stuffed zeros, a restart marker (D3), an end of image (D9) or a table (C4)
    // continue the picture, while a start of image (D8) or 0x12 shows that the text is not part of
    // it.
    const Row rows[] = {
        {nullptr, "", 0, 0, crlf, "txt"},
        {&doc_hint, "f0000001.doc", 0, 0, crlf, "txt"},
        {&doc_hint, "f0000001.doc", 0, 0, crlf, "", block_check_stop_at_expected},  // text of the document itself
        {&doc_hint, "f0000001.doc", 0, 0, lone_cr, ""},
        {&doc_hint, "f0000001.doc", 0, 0, "one line only\r\n" + repeat("The quick brown fox jumps. ", 5), ""},
        {&doc_hint, "f0000001.xls", 0, 0, crlf, ""},
        {&txt_hint, "f0000002.txt", 0, 0, with_html, ""},
        {&txt_hint, "f0000002.html", 0, 0, crlf, ""},
        {&txt_hint, "f0000002.html", 0, 0, with_html, "html"},
        {&txhdr_hint, "f0000002.html", 0, 0, with_html, "html"},
        // A new page inside an open one: "<html" within the first 511 bytes.
        {&txt_hint, "f0000002.html", 0, 0, prose(10).substr(0, 506) + with_html, "html"},
        {&txt_hint, "f0000002.html", 0, 0, prose(10).substr(0, 507) + with_html, ""},
        {&jpg_hint, "f0000003.jpg", 100, 200, crlf, ""},
        {&jpg_hint, "f0000003.jpg", 200, 200, crlf, "txt"},
        {&jpg_hint, "f0000003.jpg", 200, 200, prose(2) + "exif:Make\n" + prose(1), ""},
        {&jpg_hint, "f0000003.jpg", 200, 200, prose(40) + "[camera info]", "txt"},  // past 2048 bytes
        // Entropy-coded data that reads as text (a flat stretch of a
        // picture) goes on with 0xFF only as the scan allows it: the
        // picture's own, up to its end-of-image marker or its next scan.
        {&jpg_hint, "f0000003.jpg", 11776, 200, crlf + "\xFF\xD9", "", data_check_jpg_scan},
        {&jpg_hint, "f0000003.jpg", 11776, 200, crlf + ff00 + "x\xFF\xD3y" + ff00 + "\xFF\xD9", "",
         data_check_jpg_scan},
        {&jpg_hint, "f0000003.jpg", 11776, 200, crlf + ff00 + "\xFF\xC4", "", data_check_jpg_scan},
        {&jpg_hint, "f0000003.jpg", 11776, 200, crlf + ff00, "", data_check_jpg_scan},
        // Text where the picture was cut short: no 0xFF after it, a new
        // picture, or a marker that no scan holds.
        {&jpg_hint, "f0000003.jpg", 11776, 200, crlf, "txt", data_check_jpg_scan},
        {&jpg_hint, "f0000003.jpg", 11776, 200, crlf + "\xFF\xD8\xFF\xE0", "txt", data_check_jpg_scan},
        {&jpg_hint, "f0000003.jpg", 11776, 200, crlf + ff00 + "\xFF\x12\xFF\xD9", "txt", data_check_jpg_scan},
        // Before its first scan the picture's segments are read as before.
        {&jpg_hint, "f0000003.jpg", 11776, 200, crlf + "\xFF\xD9", "txt", data_check_jpg},
        // A stored member of an open archive whose end record is still to come.
        {&zip_hint, "f0000004.zip", 0, 0, crlf, ""},
        {&zip_hint, "f0000004.sh3d", 0, 0, crlf, ""},
        {&zip_hint, "f0000004.zip", 0, 0, prose(4) + "PK\x03\x04", ""},
        {&gif_hint, "f0000005.gif", 0, 0, crlf, ""},
    };
    for (const Row& r : rows) {
        SetUp();
        if (r.open != nullptr) {
            open_file(r.open, r.name);
            // These follow open_file, which clears the record and would wipe them. The row without
            // an open file keeps the cleared record of SetUp.
            current_.carved_size = r.carved;
            current_.min_size = r.min;
            current_.block_check = r.check;
        }
        const std::vector<uint8_t> b = block_with(r.text);
        const int accepted = txt_header_check(b.data(), 65536, 0, &current_, &candidate_);
        EXPECT_EQ(accepted, r.ext[0] != '\0' ? 1 : 0) << r.name;
        if (accepted != 0) {
            EXPECT_STREQ(candidate_.carved_ext, r.ext) << r.name;
        }
    }
    // A mail of a mail store inside an open one is part of it.
    open_file(&txhdr_hint, "f0000006.mbox", "mbox");
    const std::vector<uint8_t> emlx = block_with("12345\nReturn-Path: <a@b>\n");
    // The same bytes are accepted as "emlx" in GuessedKinds when no file is open.
    EXPECT_EQ(txt_header_check(emlx.data(), 65536, 0, &current_, &candidate_), 0);
}

TEST_F(Text, ShortBuffersAreReadOnlyUpToTheirEnd)
{
    // The four texts lead into different branches: the mail count, the interpreter line, the
    // statistics and the CSV lines. Cutting them at each length puts the buffer's end at every
    // position of those scans.
    for (const std::string& text : {std::string("12345\nReturn-Path: "), std::string("#!/usr/bin/python"),
                                    prose(3), repeat("a;b\n", 12)}) {
        for (size_t size = 1; size <= text.size(); ++size) {
            std::vector<uint8_t> cut(text.begin(), text.begin() + size);
            SetUp();
            // The answer is ignored, as it changes with the length. Reads beyond the exact-size
            // copy are what the test is for.
            txt_header_check(cut.data(), static_cast<uint32_t>(size), 0, &current_, &candidate_);
        }
    }
}

TEST_F(Text, LongerHeaderOfTheTableBeatsTheGuess)
{
    const file_hint* hint = nullptr;
    // Both formats are enabled and both could claim a "#!" line. No table entry matches the Python
    // one, so the guess gets it, while "#!/bin/bash" is a longer signature and is tried first.
    EXPECT_EQ(lookup({"tx?", "txt"}, block_with("#!/usr/bin/python\nprint(1)\n"), &hint), "py");
    EXPECT_EQ(hint, &txt_hint);
    EXPECT_EQ(lookup({"tx?", "txt"}, block_with("#!/bin/bash\necho hi\n"), &hint), "sh");
    EXPECT_EQ(hint, &txhdr_hint);
    EXPECT_EQ(lookup({"txt"}, block_with(prose(4)), &hint), "txt");
    EXPECT_EQ(hint, &txt_hint);
    // UTF-8 text that starts with a lead byte.
    EXPECT_EQ(lookup({"txt"}, block_with("\xc3\x89t\xc3\xa9 " + prose(4))), "txt");
    // A control byte at the start is no text character, so the prose behind it is not looked at.
    EXPECT_EQ(lookup({"txt"}, block_with("\x01" + prose(4))), "");
}

TEST_F(Text, TextBlockCheck)
{
    const uint32_t b = 512;
    struct Row {
        uint32_t text_bytes;  // of the new block
        uint8_t after;        // the byte that ends the text, repeated to the block's end
        uint32_t status;
        uint64_t expected;
        // Stays 1024 when the text goes on, because the loop adds the block after the call,
        // whereas expected_size already includes it: 1024 + 512.
        uint64_t carved;      // 1024 unless the end of the text fixed the size
        uint32_t fixed;
    };
    const Row rows[] = {
        {512, 0, BLOCK_CONTINUE, 1024 + 512, 1024, 0},
        // The first byte that is no text ends the text exactly, wherever it
        // lies in the block: a zero, or any other (random bytes after it).
        {100, 0, BLOCK_STOP, 1024 + 100, 1024 + 100, 1},
        {10, 0, BLOCK_STOP, 1024 + 10, 1024 + 10, 1},
        {9, 0, BLOCK_STOP, 1024 + 9, 1024 + 9, 1},
        {0, 0, BLOCK_STOP, 1024, 1024, 1},  // the text ended with the previous block
        {100, 1, BLOCK_STOP, 1024 + 100, 1024 + 100, 1},
        {10, 0xFF, BLOCK_STOP, 1024 + 10, 1024 + 10, 1},
        {9, 1, BLOCK_STOP, 1024 + 9, 1024 + 9, 1},
        {5, 0x1B, BLOCK_STOP, 1024 + 5, 1024 + 5, 1},
        {0, 1, BLOCK_STOP, 1024, 1024, 1},
    };
    for (const Row& r : rows) {
        // The previous half is all text in each row, so the result depends on the new block alone.
        std::vector<uint8_t> window(2 * b, 'p');
        for (uint32_t i = b + r.text_bytes; i < 2 * b; ++i)
            window[i] = r.after;
        carve_record rec;
        clear_file_recovery(&rec);
        rec.carved_size = 1024;
        // A value that no row expects, which shows that the check writes the expected size in each
        // case.
        rec.expected_size = 77;
        const std::string what = std::to_string(r.text_bytes) + " then " + std::to_string(r.after);
        EXPECT_EQ(text_block_check(window.data(), 2 * b, &rec), r.status) << what;
        EXPECT_EQ(rec.expected_size, r.expected) << what;
        EXPECT_EQ(rec.carved_size, r.carved) << what;
        EXPECT_EQ(rec.size_fixed, r.fixed) << what;
    }
}

TEST_F(Text, HtmlBlockCheck)
{
    const uint32_t b = 512;
    struct Row {
        const char* what;
        // The search starts 8 bytes before the new block, at window index 504. A tag there ends
        // one byte before the block, so the size is 1024 - 8 + 7 = 1023. At 503 it is out of range
        // and the file goes on.
        int64_t tag_at;        // window index of "</html>", -1 none
        uint64_t carved;
        uint32_t status;
        uint64_t expected;
    };
    // The end is carved_size + (tag_at - 512) + 7. For a tag at 612 that is 1024 + 100 + 7 = 1131,
    // and for one at 509, which begins 3 bytes before the new block, 1024 + 4. With carved size 0
    // a tag in the previous half belongs to something else and is ignored, while one at 532 gives
    // 20 + 7 = 27.
    const Row rows[] = {
        {"in the new block", 512 + 100, 1024, BLOCK_STOP, 1024 + 107},
        {"straddling the blocks", 512 - 3, 1024, BLOCK_STOP, 1024 + 4},
        {"at the window end", 1024 - 7, 1024, BLOCK_STOP, 1024 + 512},
        {"in the previous block's tail", 512 - 8, 1024, BLOCK_STOP, 1023},
        {"earlier in the previous block", 512 - 9, 1024, BLOCK_CONTINUE, 1024 + 512},
        {"none", -1, 1024, BLOCK_CONTINUE, 1024 + 512},
        // The first block's previous block lies before the file.
        {"before the file", 512 - 8, 0, BLOCK_CONTINUE, 512},
        {"in the first block", 512 + 20, 0, BLOCK_STOP, 27},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> window(2 * b, 'p');
        // Mixed case, as the tag has to be found whatever the case of its letters.
        if (r.tag_at >= 0)
            memcpy(&window[r.tag_at], "</HtMl>", 7);
        carve_record rec;
        clear_file_recovery(&rec);
        rec.carved_size = r.carved;
        rec.expected_size = r.carved;  // as text_block_check leaves it
        EXPECT_EQ(html_block_check(window.data(), 2 * b, &rec), r.status) << r.what;
        EXPECT_EQ(rec.expected_size, r.expected) << r.what;
    }
    // Tiny windows: the search starts at 0 and stays inside.
    for (uint32_t size : {2u, 14u, 16u, 18u}) {
        std::vector<uint8_t> tiny(size, 'p');
        carve_record rec;
        clear_file_recovery(&rec);
        // Not 0, so the previous half is searched too and the start has to be limited.
        rec.carved_size = 8;
        html_block_check(tiny.data(), size, &rec);
    }
}

TEST_F(Text, HexdumpBlockCheck)
{
    const uint32_t b = 64;
    std::vector<uint8_t> window(2 * b, 0);
    // Eight lines of 9 characters make 72, enough to fill the 64 bytes of the new block after the
    // cut in the copy below.
    const std::string hex = repeat("0A FF 3C\n", 8);
    memcpy(&window[b], hex.data(), b);
    carve_record rec;
    clear_file_recovery(&rec);
    rec.carved_size = 640;
    EXPECT_EQ(hexdump_block_check(window.data(), 2 * b, &rec), BLOCK_CONTINUE);
    EXPECT_EQ(rec.expected_size, 640u + b);
    // Byte 10 of the block is the 'A' in the second line, so the change is one of case alone. The
    // dump ends there, at 640 + 10 = 650.
    window[b + 10] = 'a';  // lower case is no hex dump here
    EXPECT_EQ(hexdump_block_check(window.data(), 2 * b, &rec), BLOCK_STOP);
    EXPECT_EQ(rec.expected_size, 640u + 10);
}

TEST_F(Text, FilesEndWhereTheTextEnds)
{
    // 1300 bytes of text, then zeros: three 512-byte blocks, the last one
    // ending the file at the text's end.
    std::string file = prose(21).substr(0, 1300);
    ASSERT_EQ(lookup({"txt"}, block_with(file)), "txt");
    EXPECT_EQ(run_blocks(bytes_of(file), 512, &candidate_, 100), 3u);
    // 1300 = 2 * 512 + 276, so the text ends inside the third block.
    EXPECT_EQ(candidate_.expected_size, 1300u);

    std::string page = "<!DOCTYPE html>\n<html><body>\n" + prose(15) + "</body></html>\n" + prose(10);
    // The tag starts at 1026: 29 bytes of opening lines, 990 of prose and the 7 of "</body>". It
    // ends at 1033, and the line end makes it 1034, in the third block.
    const size_t end = page.find("</html>") + 7 + 1;  // the tag and its line end
    ASSERT_EQ(lookup({"tx?"}, block_with(page)), "html");
    // Junk in front of the file that ends like the tag does not end it.
    const std::vector<uint8_t> before = bytes_of(std::string(505, 'x') + "</html>");
    EXPECT_EQ(run_blocks(bytes_of(page), 512, &candidate_, 100, before), 3u);
    EXPECT_EQ(candidate_.expected_size, end);
    EXPECT_EQ(candidate_.carved_size, end);  // exactly, whatever follows it

    // An XML document that opens with a UTF-8 byte-order mark.
    const std::string xml = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<notes>" + prose(21).substr(0, 1250) + "</notes>\n";
    ASSERT_EQ(lookup({"tx?"}, block_with(xml)), "xml");
    EXPECT_EQ(run_blocks(bytes_of(xml), 512, &candidate_, 100), 3u);
    // 3 bytes of mark, 22 of the declaration line, 7 + 1250 of the opening tag and text and 9 of
    // the closing line make 1291, which ends in the third block. The mark counts as part of the
    // file.
    EXPECT_EQ(candidate_.expected_size, xml.size());

    const std::string dump = "FF 09 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FFFF 00\n" + repeat("00 01 02 03\n", 100);
    // The 'x' is no hex digit, so the dump ends right in front of it and none of "xyz" is counted.
    ASSERT_EQ(lookup({"tx?"}, block_with(dump + "xyz")), "ttd");
    EXPECT_EQ(run_blocks(bytes_of(dump + "xyz"), 512, &candidate_, 100), 3u);
    EXPECT_EQ(candidate_.expected_size, dump.size());
}

}  // namespace
