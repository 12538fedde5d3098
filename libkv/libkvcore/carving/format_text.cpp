// Text files. "tx?" knows text formats by a fixed first line; "txt" takes
// any block that starts with readable text and guesses its kind from the
// first 2 KiB. Both follow the file while its blocks stay text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "carve.h"
#include "file_hint.h"
#include "formats.h"
#include "signature.h"

// Text measures and the checks, callable by name (the index files them).
bool is_text_char(uint32_t value);
uint32_t utf8_text_length(const uint8_t* bytes, uint32_t count);
uint32_t text_to_lower_cp1252(uint8_t* out, const uint8_t* bytes, uint32_t count);

int txhdr_header_check_table(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
int txhdr_header_check_scv10(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
int txhdr_header_check_dataset(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
int txhdr_header_check_html(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
int txhdr_header_check_vcalendar(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
int txhdr_header_check_mail(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
int txhdr_header_check_perl(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
int txhdr_header_check_rtf(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
int txhdr_header_check_smil(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
int txhdr_header_check_solid(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
int txhdr_header_check_xml(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
int txhdr_header_check_ff09(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
int txhdr_header_check_xmp(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
int txt_header_check(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
uint32_t text_block_check(const uint8_t* window, uint32_t window_size, carve_record* record);
uint32_t html_block_check(const uint8_t* window, uint32_t window_size, carve_record* record);
uint32_t hexdump_block_check(const uint8_t* window, uint32_t window_size, carve_record* record);

namespace {

// ---- text characters --------------------------------------------------------

struct text_set {
    bool member[256];
    constexpr text_set() : member()
    {
        const uint8_t singles[] = {8, 9, 10, 13, 128, 156, 171, 174, 176, 180, 183, 187,
                                   192, 199, 201, 214, 215, 217, 244, 246};
        for (uint8_t c : singles)
            member[c] = true;
        const uint8_t ranges[][2] = {{32, 126},  {130, 141}, {146, 153}, {160, 163}, {167, 169},
                                     {223, 228}, {230, 235}, {237, 239}, {248, 252}};
        for (const auto& r : ranges)
            for (int c = r[0]; c <= r[1]; ++c)
                member[c] = true;
    }
};
constexpr text_set kTextChars;

// ---- bounded byte searches -----------------------------------------------------

uint8_t lower_ascii(uint8_t c)
{
    // The C locale's tolower: the program never changes the process locale.
    return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

bool starts_with(const uint8_t* buffer, uint64_t size, const char* text)
{
    const size_t n = strlen(text);
    return size >= n && memcmp(buffer, text, n) == 0;
}

bool starts_with_nocase(const uint8_t* buffer, uint64_t size, const char* text)
{
    const size_t n = strlen(text);
    if (size < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (lower_ascii(buffer[i]) != lower_ascii(static_cast<uint8_t>(text[i])))
            return false;
    }
    return true;
}

// First position of `text` wholly inside [0, size); -1 when absent.
int64_t find_text(const uint8_t* buffer, uint64_t size, const char* text)
{
    const size_t n = strlen(text);
    if (n == 0)
        return 0;
    if (size < n)
        return -1;
    // The first byte is looked for with memchr: in most data it is rare.
    const uint8_t* p = buffer;
    const uint8_t* const last = buffer + (size - n);
    while (p <= last) {
        p = static_cast<const uint8_t*>(memchr(p, static_cast<uint8_t>(text[0]), static_cast<size_t>(last - p) + 1));
        if (p == nullptr)
            return -1;
        if (memcmp(p, text, n) == 0)
            return p - buffer;
        ++p;
    }
    return -1;
}

bool contains(const uint8_t* buffer, uint64_t size, const char* text)
{
    return find_text(buffer, size, text) >= 0;
}

uint64_t min64(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

// The bytes before the first zero byte: what a NUL-terminated copy of the
// buffer would hold.
uint32_t c_string_length(const uint8_t* buffer, uint32_t size)
{
    const void* zero = memchr(buffer, 0, size);
    return zero == nullptr ? size : static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - buffer);
}

// ---- several strings in one pass ----------------------------------------------

// Up to 32 strings looked for together: one pass over the buffer, where a
// table of first bytes tells which strings may begin at each position.
struct needle_set {
    const char* text[32];
    uint8_t length[32];
    uint32_t count;
    uint32_t starting[256];  // bit i: string i begins with this byte

    template <size_t N>
    constexpr explicit needle_set(const char* const (&list)[N]) : text(), length(), count(N), starting()
    {
        static_assert(N <= 32, "one bit per string");
        for (size_t i = 0; i < N; ++i) {
            text[i] = list[i];
            size_t n = 0;
            while (list[i][n] != '\0')
                ++n;
            length[i] = static_cast<uint8_t>(n);
            starting[static_cast<uint8_t>(list[i][0])] |= uint32_t{1} << i;
        }
    }
};

// The strings among `may` (bits of `set`) that begin at buffer[i] and end
// inside [0, size).
inline uint32_t needles_at(const needle_set& set, uint32_t may, const uint8_t* buffer, uint64_t size, uint64_t i)
{
    uint32_t found = 0;
    while (may != 0) {
        const int k = __builtin_ctz(may);
        may &= may - 1;
        const uint32_t n = set.length[k];
        if (i + n <= size && memcmp(buffer + i, set.text[k], n) == 0)
            found |= uint32_t{1} << k;
    }
    return found;
}

// Bit i set when string i of `set` lies wholly inside [0, size); with
// `first_only`, the pass ends at the first string found.
uint32_t find_needles(const needle_set& set, const uint8_t* buffer, uint64_t size, bool first_only = false)
{
    uint32_t found = 0;
    for (uint64_t i = 0; i < size; ++i) {
        const uint32_t may = set.starting[buffer[i]] & ~found;
        if (may == 0)
            continue;
        found |= needles_at(set, may, buffer, size, i);
        if (first_only && found != 0)
            break;
    }
    return found;
}

// ---- the open file ------------------------------------------------------------

const file_hint* open_format(const carve_record* current)
{
    return current != nullptr && current->stats != nullptr ? current->stats->hint : nullptr;
}

bool open_mbox(const carve_record* current)
{
    return open_format(current) == &txhdr_hint && current->carved_ext != nullptr &&
           strcmp(current->carved_ext, "mbox") == 0;
}

bool open_name_contains(const carve_record* current, const char* text)
{
    return strstr(current->carved_name, text) != nullptr;
}

int accept(carve_record* candidate, const char* ext, block_check_fn check = text_block_check)
{
    clear_file_recovery(candidate);
    candidate->carved_ext = ext;
    candidate->block_check = check;
    return 1;
}

// ---- "tx?" signatures ------------------------------------------------------------

struct header_row {
    const char* bytes;
    uint32_t length;
    const char* ext;
};

#define ROW(text, ext) {text, sizeof(text) - 1, ext}
const header_row kHeaderTable[] = {
    ROW("#!/bin/bash", "sh"),
    ROW("#!/bin/ksh", "sh"),
    ROW("#!/bin/sh", "sh"),
    ROW("Opera Hotlist version 2.0", "adr"),
    ROW("VERSION 1.0 CLASS\r\nBEGIN", "cls"),
    ROW("REM GENRE ", "cue"),
    ROW("FILE \"", "cue"),
    ROW("TABLE\r\n0,1\r\n", "dif"),
    ROW("vSg4q7j8GLrtf", "dp"),
    ROW("1\t\t\t\t\tthis file\t", "emka"),
    ROW("ENVI\r\ndescription", "hdr"),
    ROW("MIDlet-1:", "jad"),
    ROW("{\"title\":\"\",\"id\":1,\"dateAdded\":", "json"),
    ROW("#LyX 1.", "lyx"),
    ROW("\n\\version \"", "ly"),
    ROW("#EXTM3U", "m3u"),
    ROW("--- Mnemosyne Data Base --- Format Version 2 ---", "mem"),
    ROW("// <!-- <mdb:mork:z", "msf"),
    ROW("-- MySQL dump ", "sql"),
    ROW("-- phpMyAdmin SQL Dump", "sql"),
    ROW("--\n-- PostgreSQL database cluster dump", "sql"),
    ROW("--\r\n-- PostgreSQL database cluster dump", "sql"),
    ROW("# ptGui project file", "pts"),
    ROW("<!DOCTYPE qgis ", "qgs"),
    ROW("rtsp://", "ram"),
    ROW("REGEDIT4", "reg"),
    ROW("<REAPER_PROJECT ", "rpp"),
    ROW("#SeeNez ", "SeeNezSST"),
    ROW("ID;PSCALC3", "slk"),
    ROW("DEFAULT\n", "snz"),
    ROW("DEFAULT\r\n", "snz"),
    ROW("ISO-10303-21;", "stp"),
    ROW("[InternetShortcut]", "url"),
    ROW("<?wpl version=\"1.0\"?>", "wpl"),
    ROW("BEGIN:VBKM", "url"),
    ROW("({\"windows\":[{\"tabs\":[{\"entries\":[{\"url\":\"", "sessionstore.js"),
    ROW("Model {", "mdl"),
    {nullptr, 0, nullptr},
};
#undef ROW

const char kScv10[] = "SC V10";
const char kFf09[] = "FF 09 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FFFF 00";
static_assert(sizeof kFf09 - 1 == 55, "the hex-dump header is 55 characters");
const char kXmp[] = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"";
const char kXmlBom[] = "\xEF\xBB\xBF<?xml version=";

void reg(const char* text, header_check_fn check, format_stats* stats, uint32_t offset = 0)
{
    register_signature(offset, text, static_cast<uint32_t>(strlen(text)), check, stats);
}

// ---- "txt" statistics ---------------------------------------------------------------

constexpr uint32_t kExamined = 2048;  // bytes of a block that the "txt" guess looks at
constexpr uint32_t kNewlineArea = 512;

// The conversion buffer of the "txt" guess: kept between calls and grown
// when a call needs more. One per thread, since type checks may run on
// other threads than the carving one.
uint8_t* conversion_buffer(size_t needed)
{
    thread_local std::vector<uint8_t> buffer;
    if (buffer.size() < needed)
        buffer.assign(needed, 0);
    return buffer.data();
}

// The words of the "txt" guess, in the order of its rules.
enum : uint32_t {
    W_AUTORUN, W_PHP, W_BEGIN, W_INCLUDE, W_JSP_AT, W_JSP_EQ, W_ASP, W_HTML, W_PRIVATE_STATIC,
    W_PUBLIC_INTERFACE, W_CLASS, W_INTEGER, W_SCORE, W_COMMENT, W_BR, W_P, W_INDENT, W_COUNT
};
constexpr const char* kWordList[] = {
    "[autorun]", "<?php", "\\begin{", "#include", "<%@", "<%=", "<% ", "<html", "private static",
    "public interface", "class", "integer", "\\score {", "/*", "<br>", "<p>", "\n      ",
};
static_assert(sizeof kWordList / sizeof kWordList[0] == W_COUNT, "one word per name");
constexpr needle_set kWords(kWordList);

// What the "txt" guess asks of the lower-case text, gathered in one pass.
struct text_profile {
    uint32_t words = 0;             // bit per kWordList entry found
    uint32_t indents = 0;           // occurrences of "\n      "
    uint32_t head_newlines = 0;     // "\n" in the first 512 bytes
    uint32_t html_at = UINT32_MAX;  // first "<html"
    bool csv = false;               // ten lines or more, each with the same non-zero number of ";"
    bool lone_cr = false;           // a "\r" not followed by "\n"
    uint32_t counts[256] = {};

    bool has(uint32_t word) const { return (words >> word & 1) != 0; }
};

text_profile profile_text(const uint8_t* text, uint32_t length)
{
    text_profile p;
    uint32_t lines = 0;
    uint32_t in_line = 0;
    uint32_t first = 0;
    bool csv = true;
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t c = text[i];
        ++p.counts[c];
        if (c == ';') {
            ++in_line;
        } else if (c == '\n') {
            if (i < 512)
                ++p.head_newlines;
            if (in_line == 0 || (lines > 0 && in_line != first))
                csv = false;
            first = in_line;
            ++lines;
            in_line = 0;
        } else if (c == '\r' && (i + 1 >= length || text[i + 1] != '\n')) {
            p.lone_cr = true;
        }
        // "\n      " is counted at every place, the others looked for once.
        const uint32_t may = kWords.starting[c] & ~(p.words & ~(uint32_t{1} << W_INDENT));
        if (may == 0)
            continue;
        const uint32_t here = needles_at(kWords, may, text, length, i);
        if ((here >> W_INDENT & 1) != 0)
            ++p.indents;
        if ((here >> W_HTML & 1) != 0)
            p.html_at = i;  // the first: found words are not looked for again
        p.words |= here;
    }
    p.csv = csv && lines >= 10;
    return p;
}

double coincidence_index(const uint32_t* counts, uint32_t t)
{
    if (t < 2)
        return 0;
    double sum = 0;
    for (uint32_t i = 0; i < 256; ++i)
        sum += static_cast<double>(counts[i]) * (counts[i] > 0 ? counts[i] - 1 : 0);
    return sum / (static_cast<double>(t) * (t - 1));
}

bool is_alnum_or_blank(uint8_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
}

// "[" + at least three letters, digits or blanks + "]".
bool is_ini_section(const uint8_t* text, uint32_t length)
{
    if (length == 0 || text[0] != '[')
        return false;
    uint32_t i = 1;
    while (i < length && is_alnum_or_blank(text[i]))
        ++i;
    return i - 1 >= 3 && i < length && text[i] == ']';
}

// The rules before the statistics; NULL when none applies.
const char* guess_by_start(const uint8_t* buffer, uint32_t size)
{
    if (starts_with_nocase(buffer, size, "@echo off"))
        return "bat";
    if (starts_with_nocase(buffer, size, "<%@ language=\"vbscript"))
        return "asp";
    if (starts_with_nocase(buffer, size, "version 4.00\r\nbegin"))
        return "vb";
    if (starts_with_nocase(buffer, size, "begin:vcard"))
        return "vcf";
    if (starts_with(buffer, size, "#!")) {
        const uint32_t line_end = static_cast<uint32_t>(min64(size, 510));
        uint32_t n = 2;
        while (n < line_end && buffer[n] != '\n')
            ++n;
        uint8_t line[510];
        for (uint32_t i = 0; i < n; ++i)
            line[i] = lower_ascii(buffer[i]);
        if (contains(line, n, "perl"))
            return "pl";
        if (contains(line, n, "python"))
            return "py";
        if (contains(line, n, "ruby"))
            return "rb";
    }
    return nullptr;
}

// The open-file rules before the guess: true when the block may still begin
// a text file, as far as the open file's format and name tell.
bool may_interrupt(const carve_record* current)
{
    const file_hint* open = open_format(current);
    if (open == nullptr)
        return true;
    // A document still following its allocation table to its end holds its
    // own text; one without a readable table may be text's neighbour.
    if (open == &doc_hint)
        return open_name_contains(current, ".doc") && current->block_check == nullptr;
    if (open == &txhdr_hint || open == &txt_hint)
        return open_name_contains(current, ".html");
    if (open == &jpg_hint)
        return current->carved_size >= current->min_size;
    if (open == &zip_hint)
        return !open_name_contains(current, ".sh3d");
    return false;
}

// The open-file rules that read the block: true when its words show it is
// still the open file's (a picture's metadata or compressed data, a member
// of an archive).
bool open_file_claims(const carve_record* current, const uint8_t* buffer, uint32_t buffer_size, uint32_t examined)
{
    const file_hint* open = open_format(current);
    if (open == &jpg_hint) {
        if (jpg_scan_data_follows(current, buffer, buffer_size))
            return true;
        static constexpr const char* kList[] = {"8BIM",   "adobe",  "exif:",            "<rdf:",
                                                "<?xpacket", "<dict>", "xmp:CreatorTool>", "[camera info]"};
        static constexpr needle_set kMetadata(kList);
        return find_needles(kMetadata, buffer, examined, true) != 0;
    }
    if (open == &zip_hint)
        return contains(buffer, examined, "PK\x03\x04");
    return false;
}

}  // namespace

// ---- text measures --------------------------------------------------------------------

bool is_text_char(uint32_t value)
{
    return value < 256 && kTextChars.member[value];
}

uint32_t utf8_text_length(const uint8_t* bytes, uint32_t count)
{
    uint32_t i = 0;
    while (i < count) {
        const uint8_t c = bytes[i];
        if (c < 0x80) {
            // Plain ASCII, most of any text: one table look-up.
            if (!kTextChars.member[c])
                break;
            ++i;
            continue;
        }
        if (c == 0xC0 || c == 0xC1 || c == 0xF7 || c > 0xFC)
            break;
        uint32_t code = c;
        uint32_t n = 1;
        if (c >= 0xE0 && c <= 0xEF && count - i > 2 && (bytes[i + 1] & 0xC0) == 0x80 &&
            (bytes[i + 2] & 0xC0) == 0x80) {
            code = (c & 0x0Fu) << 12 | (bytes[i + 1] & 0x3Fu) << 6 | (bytes[i + 2] & 0x3Fu);
            n = 3;
        } else if (c >= 0xC0 && c <= 0xDF && count - i > 1 && (bytes[i + 1] & 0xC0) == 0x80) {
            code = (c & 0x1Fu) << 6 | (bytes[i + 1] & 0x3Fu);
            n = 2;
        }
        if (!is_text_char(code))
            break;
        i += n;
    }
    return i;
}

uint32_t text_to_lower_cp1252(uint8_t* out, const uint8_t* bytes, uint32_t count)
{
    uint32_t i = 0;
    uint32_t o = 0;
    while (i < count && bytes[i] != 0) {
        const uint8_t c = bytes[i];
        uint32_t value = 0;
        uint32_t n = 1;
        if (c >= 0xE0 && c <= 0xEF && count - i > 2 && (bytes[i + 1] & 0xC0) == 0x80 &&
            (bytes[i + 2] & 0xC0) == 0x80) {
            const uint32_t code = (c & 0x0Fu) << 12 | (bytes[i + 1] & 0x3Fu) << 6 | (bytes[i + 2] & 0x3Fu);
            n = 3;
            switch (code) {
            case 0x20AC: value = 0x80; break;
            case 0x2122: value = 0x99; break;
            case 0x2013: value = 0x96; break;
            case 0x2014: value = 0x97; break;
            case 0x2018: value = 0x91; break;
            case 0x2019: value = 0x27; break;
            case 0x201A: value = 0x82; break;
            case 0x201C: value = 0x93; break;
            case 0x201D: value = 0x94; break;
            case 0x201E: value = 0x84; break;
            case 0x2020: value = 0x86; break;
            case 0x2021: value = 0x87; break;
            case 0x2022: value = 0x95; break;
            case 0x2026: value = 0x85; break;
            case 0x2030: value = 0x89; break;
            case 0x2039: value = 0x8B; break;
            case 0x203A: value = 0x9B; break;
            default: value = 0; break;
            }
        } else if (c >= 0xC0 && c <= 0xDF && count - i > 1 && (bytes[i + 1] & 0xC0) == 0x80) {
            const uint8_t second = bytes[i + 1];
            const uint32_t code = (c & 0x1Fu) << 6 | (second & 0x3Fu);
            n = 2;
            switch (c) {
            case 0xC2: value = code == 0xA0 ? 0x20 : ((second & 0x3Fu) | 0x80); break;
            case 0xC3: value = code == 0xF3 ? 0xA2 : (second | 0xC0u); break;
            case 0xC5:
                switch (code) {
                case 0x152: value = 0x8C; break;
                case 0x153: value = 0x9C; break;
                case 0x160: value = 0x8A; break;
                case 0x161: value = 0x9A; break;
                case 0x178: value = 0x8F; break;
                case 0x17D: value = 0x8E; break;
                case 0x17E: value = 0x9E; break;
                default: value = 0; break;
                }
                break;
            case 0xC6: value = code == 0x192 ? 0x83 : 0; break;
            case 0xCB: value = code == 0x2C6 ? 0x88 : code == 0x2DC ? 0x98 : 0; break;
            default: value = 0; break;
            }
        } else {
            value = lower_ascii(c);
        }
        if (value == 0 || !is_text_char(value))
            break;
        out[o++] = static_cast<uint8_t>(value);
        i += n;
    }
    out[o] = 0;
    return i;
}

// ---- registration ----------------------------------------------------------------------

void txhdr_register(format_stats* stats)
{
    for (const header_row* r = kHeaderTable; r->length != 0; ++r)
        register_signature(0, r->bytes, r->length, txhdr_header_check_table, stats);
    reg(kScv10, txhdr_header_check_scv10, stats, 4);
    reg("DatasetHeader Begin", txhdr_header_check_dataset, stats);
    reg("<!DOCTYPE html", txhdr_header_check_html, stats);
    reg("<!DOCTYPE HTML", txhdr_header_check_html, stats);
    reg("BEGIN:VCALENDAR", txhdr_header_check_vcalendar, stats);
    for (const char* m : {"From ", "Message-ID: ", "MIME-Version:", "Received: from ", "Reply-To: ",
                          "Return-path: ", "Return-Path: "})
        reg(m, txhdr_header_check_mail, stats);
    reg("package ", txhdr_header_check_perl, stats);
    reg("package\t", txhdr_header_check_perl, stats);
    reg("{\\rtf", txhdr_header_check_rtf, stats);
    reg("<smil>", txhdr_header_check_smil, stats);
    reg("solid ", txhdr_header_check_solid, stats);
    reg("<?xml version=", txhdr_header_check_xml, stats);
    reg(kXmlBom, txhdr_header_check_xml, stats);
    reg(kFf09, txhdr_header_check_ff09, stats);
    reg(kXmp, txhdr_header_check_xmp, stats);
}

void txt_register(format_stats* stats)
{
    static uint8_t bytes[256];
    static const uint8_t kUtf8Leads[] = {194, 195, 197, 198, 203, 226};
    for (uint32_t c = 0; c < 256; ++c) {
        bytes[c] = static_cast<uint8_t>(c);
        bool wanted = is_text_char(c);
        for (uint8_t lead : kUtf8Leads)
            wanted = wanted || c == lead;
        if (wanted)
            register_signature(0, &bytes[c], 1, txt_header_check, stats);
    }
}

// ---- "tx?" header checks ------------------------------------------------------------------

int txhdr_header_check_table(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                             carve_record* candidate)
{
    for (const header_row* r = kHeaderTable; r->length != 0; ++r) {
        if (buffer_size >= r->length && memcmp(buffer, r->bytes, r->length) == 0)
            return accept(candidate, r->ext);
    }
    return 0;
}

int txhdr_header_check_scv10(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                             carve_record* candidate)
{
    if (!starts_with(buffer, buffer_size, "00"))
        return 0;
    return accept(candidate, "dc");
}

int txhdr_header_check_dataset(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record* candidate)
{
    return accept(candidate, "ers");
}

int txhdr_header_check_html(const uint8_t*, uint32_t, uint32_t, const carve_record* current,
                            carve_record* candidate)
{
    if (open_mbox(current))
        return 0;
    return accept(candidate, "html", html_block_check);
}

int txhdr_header_check_vcalendar(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                                 carve_record* candidate)
{
    accept(candidate, "ics");
    const uint32_t n = c_string_length(buffer, buffer_size);
    const int64_t start = find_text(buffer, n, "DTSTART");
    if (start < 0)
        return 1;
    const void* colon_at = memchr(buffer + start, ':', n - static_cast<uint32_t>(start));
    if (colon_at == nullptr)
        return 1;
    const uint64_t colon = static_cast<const uint8_t*>(colon_at) - buffer;
    // YYYYMMDDTHHMMSS: all 15 characters must lie inside the buffer.
    if (colon + 15 >= buffer_size)
        return 1;
    const uint8_t* d = buffer + colon + 1;
    int v[14];
    for (int i = 0, k = 0; i < 15; ++i) {
        if (i == 8)
            continue;  // the "T"
        if (d[i] < '0' || d[i] > '9')
            return 1;
        v[k++] = d[i] - '0';
    }
    struct tm when = {};
    when.tm_year = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3] - 1900;
    when.tm_mon = v[4] * 10 + v[5] - 1;
    when.tm_mday = v[6] * 10 + v[7];
    when.tm_hour = v[8] * 10 + v[9];
    when.tm_min = v[10] * 10 + v[11];
    when.tm_sec = v[12] * 10 + v[13];
    when.tm_isdst = -1;
    const time_t t = mktime(&when);
    if (t > 0 && static_cast<uint64_t>(t) <= UINT32_MAX)
        candidate->file_time = static_cast<uint32_t>(t);
    return 1;
}

int txhdr_header_check_mail(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record* current,
                            carve_record* candidate)
{
    if (open_mbox(current))
        return 0;
    if (starts_with(buffer, buffer_size, "From ") && !starts_with(buffer, buffer_size, "From MAILER-DAEMON ")) {
        // The envelope sender of an mbox "From " line is an address.
        const uint32_t end = static_cast<uint32_t>(min64(buffer_size, 200));
        uint32_t i = 5;
        while (i < end && buffer[i] != ' ' && buffer[i] != '@')
            ++i;
        if (i >= end || buffer[i] != '@')
            return 0;
    }
    return accept(candidate, "mbox");
}

int txhdr_header_check_perl(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                            carve_record* candidate)
{
    const uint32_t end = static_cast<uint32_t>(min64(buffer_size, 128));
    uint32_t i = 0;
    while (i < end && buffer[i] != ';' && buffer[i] != '\n')
        ++i;
    if (i >= end || buffer[i] != ';')
        return 0;
    const uint32_t examined = static_cast<uint32_t>(min64(buffer_size, kExamined));
    const bool java = contains(buffer, examined, "class") || contains(buffer, examined, "private static") ||
                      contains(buffer, examined, "public interface");
    return accept(candidate, java ? "java" : "pm");
}

int txhdr_header_check_rtf(const uint8_t*, uint32_t, uint32_t, const carve_record* current,
                           carve_record* candidate)
{
    // An RTF text is often stored inside an OLE2 document.
    if (open_format(current) == &doc_hint)
        return 0;
    return accept(candidate, "rtf");
}

int txhdr_header_check_xmp(const uint8_t*, uint32_t, uint32_t, const carve_record* current,
                           carve_record* candidate)
{
    // PDF and TIFF files embed XMP packets.
    const file_hint* open = open_format(current);
    if (open == &pdf_hint || open == &tif_hint)
        return 0;
    return accept(candidate, "xmp");
}

int txhdr_header_check_smil(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record* candidate)
{
    return accept(candidate, "smil");
}

int txhdr_header_check_solid(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                             carve_record* candidate)
{
    if (!contains(buffer, min64(buffer_size, 512), "facet normal"))
        return 0;
    return accept(candidate, "stl");
}

int txhdr_header_check_xml(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                           carve_record* candidate)
{
    struct kind {
        const char* tag;
        const char* ext;
        block_check_fn check;
    };
    static const kind kKinds[] = {
        {"<Grisbi>", "gsb", text_block_check},
        {"<collection type=\"GC", "gcs", text_block_check},
        {"<html", "html", html_block_check},
        {"<Version>QBFSD", "fst", text_block_check},
        {"<svg", "svg", text_block_check},
        {"<!DOCTYPE plist ", "plist", text_block_check},
        {"<PremiereData Version=", "prproj", nullptr},
        {"<SCRIBUS", "sla", text_block_check},
        {"<FictionBook", "fb2", text_block_check},
    };
    const uint32_t n = c_string_length(buffer, buffer_size);
    for (uint32_t i = 0; i < n; ++i) {
        if (buffer[i] != '<')
            continue;
        for (const kind& k : kKinds) {
            if (starts_with_nocase(buffer + i, n - i, k.tag))
                return accept(candidate, k.ext, k.check);
        }
    }
    return accept(candidate, "xml");
}

int txhdr_header_check_ff09(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record* candidate)
{
    return accept(candidate, "ttd", hexdump_block_check);
}

// ---- "txt" header check ----------------------------------------------------------------------

int txt_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t safe_only, const carve_record* current,
                     carve_record* candidate)
{
    // Text inside an open archive is a stored member of it.
    if (safe_only == 0 && zip_is_open(current))
        return 0;
    // A mail of a mail store: its first line gives the length of the message.
    uint32_t d = 0;
    uint64_t v = 0;
    while (d < 10 && d < buffer_size && buffer[d] >= '0' && buffer[d] <= '9')
        v = v * 10 + (buffer[d++] - '0');
    if (d > 0 && d < buffer_size && buffer[d] == '\n' &&
        (starts_with(buffer + d + 1, buffer_size - d - 1, "Return-Path: ") ||
         starts_with(buffer + d + 1, buffer_size - d - 1, "Received: from")) &&
        !open_mbox(current)) {
        accept(candidate, "emlx", nullptr);
        candidate->expected_size = d + v + 1;
        return 1;
    }
    if (const char* ext = guess_by_start(buffer, buffer_size))
        return accept(candidate, ext);
    if (safe_only != 0)
        return 0;
    if (!may_interrupt(current))
        return 0;
    // The text test before the searches through the block: it ends at the
    // first byte that is no text, so most binary blocks are refused at once.
    const uint32_t examined = static_cast<uint32_t>(min64(buffer_size, kExamined));
    uint8_t* text = conversion_buffer(examined + 16);
    const uint32_t t = text_to_lower_cp1252(text, buffer, examined);
    if (t <= 9 || memchr(buffer, '\n', min64(t, kNewlineArea)) == nullptr)
        return 0;
    if (open_file_claims(current, buffer, buffer_size, examined))
        return 0;
    if (starts_with_nocase(buffer, buffer_size, "rem "))
        return accept(candidate, "bat");

    const uint32_t length = static_cast<uint32_t>(strlen(reinterpret_cast<const char*>(text)));
    const text_profile p = profile_text(text, length);
    const double ic = coincidence_index(p.counts, t);
    auto has = [&](uint32_t word) { return p.has(word); };

    const char* ext = nullptr;
    if (has(W_AUTORUN))
        ext = "inf";
    else if (buffer[0] == '[' && t > 50 && is_ini_section(text, length))
        ext = "ini";
    else if (has(W_PHP))
        ext = "php";
    else if (p.csv)
        ext = "csv";
    else if (has(W_BEGIN))
        ext = "tex";
    else if (has(W_INCLUDE))
        ext = "c";
    else if (t > 20 && (has(W_JSP_AT) || has(W_JSP_EQ)))
        ext = "jsp";
    else if (t > 20 && has(W_ASP))
        ext = "asp";
    else if (has(W_HTML))
        ext = "html";
    else if (has(W_PRIVATE_STATIC) || has(W_PUBLIC_INTERFACE) || (has(W_CLASS) && t > 99))
        ext = "java";
    else if (p.indents > 10 && ic < 0.9 && has(W_INTEGER))
        ext = "f";
    else if (has(W_SCORE))
        ext = "ly";
    else if (has(W_COMMENT) && t > 50)
        ext = "h";
    else if (t < 100 || ic < 0.03 || ic > 0.9)
        return 0;
    else if (starts_with(text, length, "{\""))
        ext = "json";
    else
        ext = (has(W_BR) || has(W_P)) ? "html" : "txt";

    const file_hint* open = open_format(current);
    if (open == &doc_hint) {
        // Word keeps its own text with lone "\r" paragraph marks: such text
        // belongs to the open document.
        if (ic > 0.2 || p.lone_cr || p.head_newlines < 2)
            return 0;
    } else if (open == &txhdr_hint || open == &txt_hint) {
        if (p.html_at == UINT32_MAX || p.html_at + 5 > std::min<uint32_t>(length, 511))
            return 0;
    }
    return accept(candidate, ext, strcmp(ext, "html") == 0 ? html_block_check : text_block_check);
}

// ---- block checks -------------------------------------------------------------------------------

uint32_t text_block_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    const uint32_t h = window_size / 2;
    // A UTF-8 byte-order mark may open the file (an XML document's is one of
    // the signatures); it is no character of the text.
    const uint32_t mark = record->carved_size == 0 && h >= 3 && memcmp(window + h, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    const uint32_t n = mark + utf8_text_length(window + h + mark, h - mark);
    if (n == h) {
        record->expected_size = record->carved_size + h;
        return BLOCK_CONTINUE;
    }
    // The first byte that is no text (a zero, or the random bytes of free
    // space) ends the text exactly: what follows is not the file's.
    record->expected_size = record->carved_size + n;
    record->carved_size = record->expected_size;
    record->size_fixed = 1;
    return BLOCK_STOP;
}

uint32_t html_block_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    const uint32_t h = window_size / 2;
    // A closing tag may straddle the two blocks; before the file's first
    // block there is nothing of the file to look at.
    uint32_t i = window_size <= 17 ? 0 : h - 8;
    if (record->carved_size == 0)
        i = h;
    for (; i + 7 <= window_size; ++i) {
        if (starts_with_nocase(window + i, window_size - i, "</html>")) {
            // The page ends with its closing tag and the line end after it.
            // window[h] is the file's byte carved_size.
            const int line_end = line_end_length(window, i + 7, window_size);
            const uint64_t end = record->carved_size + i + 7 + (line_end > 0 ? line_end : 0) - h;
            return block_check_end_at(record, end, window_size);
        }
    }
    return text_block_check(window, window_size, record);
}

uint32_t hexdump_block_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    const uint32_t h = window_size / 2;
    for (uint32_t i = h; i < 2 * h; ++i) {
        const uint8_t c = window[i];
        if (!((c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ' ' || c == '\n')) {
            record->expected_size = record->carved_size + i - h;
            return BLOCK_STOP;
        }
    }
    record->expected_size = record->carved_size + h;
    return BLOCK_CONTINUE;
}
