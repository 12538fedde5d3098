// PDF and Illustrator files, found by their version line. A file ends with
// the line end after its last "%%EOF": one followed by an incremental update
// (an object or a cross-reference table) is not the last. A linearized file
// states its length in its first object; a kept PDF is named after its title.
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "carve.h"
#include "file_hint.h"
#include "formats.h"
#include "signature.h"
#include "vfile.h"

int pdf_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t safe_only, const carve_record* current,
                     carve_record* candidate);
void pdf_rename(carve_record* record);
uint32_t pdf_block_check_eof(const uint8_t* window, uint32_t window_size, carve_record* record);
uint32_t pdf_block_check_linearized(const uint8_t* window, uint32_t window_size, carve_record* record);
// First position where `bytes` lies wholly inside the first `size` bytes of
// `buffer`; -1 when nowhere. An empty `bytes` matches at 0.
int64_t pdf_find_bytes(const uint8_t* buffer, uint64_t size, const uint8_t* bytes, uint32_t length);
int hex_digit_value(int character);

namespace {

const uint8_t kMagic[6] = {'%', 'P', 'D', 'F', '-', '1'};
const char kIllustrator[] = "<</Illustrator ";
const char kLinearized[] = "Linearized";
const char kTitle[] = "/Title";

constexpr uint32_t kDictionaryArea = 512;  // the linearization dictionary is looked for here
constexpr uint32_t kTitleArea = 512;       // bytes read after the last "/Title"

const uint8_t* u8(const char* s)
{
    return reinterpret_cast<const uint8_t*>(s);
}

bool is_pdf_blank(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

// 1 when `text` lies at window[k], -1 when the window ends inside a match.
int text_at(const uint8_t* window, uint64_t k, uint32_t window_size, const char* text, uint32_t length)
{
    const uint64_t n = window_size - k < length ? window_size - k : length;
    if (memcmp(window + k, text, n) != 0)
        return 0;
    return n == length ? 1 : -1;
}

// What the bytes from window[i] on tell after an end-of-file line: 1 when an
// incremental update follows (an object "N G obj" or a cross-reference
// table), 0 when the file ends there, -1 when the window ends too early to
// tell. Zeros and other bytes end the file; blank lines do not.
int update_follows(const uint8_t* window, uint64_t i, uint32_t window_size)
{
    constexpr uint64_t kBlankLimit = 256;
    constexpr uint64_t kNumberLimit = 10;
    uint64_t k = i;
    while (k < window_size && (is_pdf_blank(window[k]) || window[k] == '\f') && k - i < kBlankLimit)
        ++k;
    if (k - i >= kBlankLimit)
        return 0;
    if (k == window_size)
        return -1;
    if (window[k] == 'x')
        return text_at(window, k, window_size, "xref", 4);
    for (int field = 0; field < 2; ++field) {
        const uint64_t start = k;
        while (k < window_size && is_digit(window[k]) && k - start <= kNumberLimit)
            ++k;
        if (k == window_size)
            return -1;
        if (k == start || !is_pdf_blank(window[k]))
            return 0;
        const uint64_t blanks = k;
        while (k < window_size && is_pdf_blank(window[k]) && k - blanks < kBlankLimit)
            ++k;
        if (k == window_size)
            return -1;
    }
    return text_at(window, k, window_size, "obj", 3);
}

// The decimal length after "/L": none when the value does not fit 64 bits.
bool read_length(const uint8_t* buffer, uint32_t end, uint32_t at, uint64_t* value)
{
    while (at < end && is_pdf_blank(buffer[at]))
        ++at;
    uint64_t v = 0;
    for (; at < end && buffer[at] >= '0' && buffer[at] <= '9'; ++at) {
        const unsigned digit = buffer[at] - '0';
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// ---- title text to a UTF-8 name ---------------------------------------------

// Length of the well-formed UTF-8 sequence at s[0] (1 to 4), 0 when there is none.
size_t utf8_sequence(const uint8_t* s, size_t left)
{
    const uint8_t c = s[0];
    size_t n = 0;
    uint32_t min = 0;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, min = 0x10000;
    if (n == 0 || n > left)
        return 0;
    uint32_t code = c & (0x7Fu >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((s[k] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (s[k] & 0x3Fu);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return n;
}

bool is_utf8(const std::string& text)
{
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence(s + i, text.size() - i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// Converts with iconv; a sequence the source code page does not define
// becomes "_". The descriptor is opened per call: renames are rare, and a
// shared descriptor would carry shift state between threads.
std::string convert(const std::string& in, const char* from, size_t unit)
{
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::string();
    std::string out;
    std::string src = in;
    char* ip = &src[0];
    size_t left = src.size();
    char chunk[256];
    while (left > 0) {
        char* op = chunk;
        size_t room = sizeof chunk;
        const size_t r = iconv(cd, &ip, &left, &op, &room);
        out.append(chunk, static_cast<size_t>(op - chunk));
        if (r != static_cast<size_t>(-1) || errno == E2BIG)
            continue;
        // EILSEQ, or EINVAL for an incomplete sequence at the end.
        out.push_back('_');
        const size_t skip = left < unit ? left : unit;
        ip += skip;
        left -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

// Single-byte titles that are not UTF-8 were written in the writer's
// 8-bit code page; shown as the Chinese code page's text, as FAT short names are.
std::string bytes_to_utf8(const std::string& bytes)
{
    if (is_utf8(bytes))
        return bytes;
    const std::string out = convert(bytes, "CP936", 1);
    if (!out.empty() && is_utf8(out))
        return out;
    std::string safe;
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = utf8_sequence(s + i, bytes.size() - i);
        if (n == 0) {
            safe.push_back('_');
            ++i;
        } else {
            safe.append(bytes, i, n);
            i += n;
        }
    }
    return safe;
}

std::string utf16be_to_utf8(const std::string& units)
{
    return convert(units, "UTF-16BE", 2);
}

bool is_octal(uint8_t c)
{
    return c >= '0' && c <= '7';
}

bool is_decimal(uint8_t c)
{
    return c >= '0' && c <= '9';
}

// The byte a two-character escape of a literal string stands for; -1 for none.
int simple_escape(uint8_t c)
{
    switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'b': return '\b';
    case 'f': return '\f';
    case '(': return '(';
    case ')': return ')';
    case '\\': return '\\';
    default: return -1;
    }
}

// The title after "(" at work[at], up to `end`. UTF-16 titles are decoded
// whole (not just their low bytes) so that any script gives a proper name.
std::string collect_title(const uint8_t* work, size_t at, size_t end)
{
    static const char kEscapedMark[] = "\\376\\377";
    if (end - at >= 8 && memcmp(work + at, kEscapedMark, 8) == 0) {
        // UTF-16 in a literal string: zero high bytes and other unprintable
        // bytes are escapes, octal ones of three digits or two-character ones.
        std::string units;
        size_t i = at + 8;
        while (i < end && work[i] != ')') {
            if (work[i] == '\\' && end - i >= 4 && is_decimal(work[i + 1]) && is_decimal(work[i + 2]) &&
                is_decimal(work[i + 3])) {
                if (is_octal(work[i + 1]) && is_octal(work[i + 2]) && is_octal(work[i + 3]))
                    units.push_back(static_cast<char>(((work[i + 1] - '0') << 6 | (work[i + 2] - '0') << 3 |
                                                       (work[i + 3] - '0')) & 0xFF));
                i += 4;
                continue;
            }
            if (work[i] == '\\' && i + 1 < end && simple_escape(work[i + 1]) >= 0) {
                units.push_back(static_cast<char>(simple_escape(work[i + 1])));
                i += 2;
                continue;
            }
            units.push_back(static_cast<char>(work[i]));
            ++i;
        }
        return utf16be_to_utf8(units);
    }
    if (end - at >= 2 && work[at] == 0xFE && work[at + 1] == 0xFF) {
        // UTF-16 written raw: pairs until one that begins with ")".
        std::string units;
        for (size_t i = at + 2; i + 1 < end && work[i] != ')'; i += 2) {
            units.push_back(static_cast<char>(work[i]));
            units.push_back(static_cast<char>(work[i + 1]));
        }
        return utf16be_to_utf8(units);
    }
    size_t i = at;
    while (i < end && work[i] != ')')
        ++i;
    return bytes_to_utf8(std::string(reinterpret_cast<const char*>(work + at), i - at));
}

bool ends_with(const std::string& text, const char* suffix)
{
    const size_t n = strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// format_flags of an open PDF: the block just judged ends with a "stream"
// keyword and its line end, so the next block begins a stream's data.
constexpr uint32_t kStreamDataFollows = 1;

// Notes whether the judged block (the window's second half) ends with the
// keyword "stream" (not "endstream") and its line end (CR LF or LF).
void note_stream_at_block_end(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    static const char kCrLf[] = "stream\r\n";
    static const char kLf[] = "stream\n";
    auto ends_with_text = [&](const char* text, uint32_t length) {
        if (window_size / 2 < length || memcmp(window + window_size - length, text, length) != 0)
            return false;
        const uint8_t before = length < window_size ? window[window_size - length - 1] : ' ';
        return !((before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z'));
    };
    const bool follows = ends_with_text(kCrLf, sizeof kCrLf - 1) || ends_with_text(kLf, sizeof kLf - 1);
    record->format_flags = follows ? record->format_flags | kStreamDataFollows
                                   : record->format_flags & ~kStreamDataFollows;
}

}  // namespace

bool pdf_stream_data_follows(const carve_record* current)
{
    return current != nullptr && current->stats != nullptr && current->stats->hint == &pdf_hint &&
           (current->format_flags & kStreamDataFollows) != 0;
}

int64_t pdf_find_bytes(const uint8_t* buffer, uint64_t size, const uint8_t* bytes, uint32_t length)
{
    if (length == 0)
        return 0;
    if (size < length)
        return -1;
    for (uint64_t i = 0; i + length <= size; ++i) {
        if (buffer[i] == bytes[0] && memcmp(buffer + i, bytes, length) == 0)
            return static_cast<int64_t>(i);
    }
    return -1;
}

int hex_digit_value(int character)
{
    if (character >= '0' && character <= '9')
        return character - '0';
    if (character >= 'A' && character <= 'F')
        return character - 'A' + 10;
    if (character >= 'a' && character <= 'f')
        return character - 'a' + 10;
    return -1;
}

void pdf_register(format_stats* stats)
{
    register_signature(0, kMagic, sizeof kMagic, pdf_header_check, stats);
}

int pdf_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (buffer_size < sizeof kMagic || memcmp(buffer, kMagic, sizeof kMagic) != 0)
        return 0;
    clear_file_recovery(candidate);
    if (pdf_find_bytes(buffer, buffer_size, u8(kIllustrator), sizeof kIllustrator - 1) >= 0) {
        candidate->carved_ext = "ai";
    } else {
        candidate->carved_ext = "pdf";
        candidate->rename_hook = pdf_rename;
    }
    candidate->block_check = pdf_block_check_eof;
    const uint32_t area = buffer_size < kDictionaryArea ? buffer_size : kDictionaryArea;
    const int64_t lin = pdf_find_bytes(buffer, area, u8(kLinearized), sizeof kLinearized - 1);
    if (lin < 0)
        return 1;
    for (uint32_t i = static_cast<uint32_t>(lin) + sizeof kLinearized - 1; i < area && buffer[i] != '>'; ++i) {
        if (buffer[i] == '/' && i + 1 < area && buffer[i + 1] == 'L') {
            uint64_t length = 0;
            // A length beyond 64 bits is no length: the file runs on as an unmeasured one.
            if (read_length(buffer, area, i + 2, &length)) {
                candidate->expected_size = length;
                candidate->block_check = pdf_block_check_linearized;
            }
            return 1;
        }
    }
    return 1;
}

// resume_offset: the next file offset to read.
uint32_t pdf_block_check_eof(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    note_stream_at_block_end(window, window_size, record);
    static const char kEof[] = "%%EOF";
    constexpr uint32_t kEofLength = sizeof kEof - 1;
    const uint64_t h = window_size / 2;
    const uint64_t window_start = record->carved_size > h ? record->carved_size - h : 0;
    uint64_t p = record->resume_offset > window_start ? record->resume_offset : window_start;
    const uint64_t window_end = record->carved_size + h;  // file offset just past the window
    while (p < window_end) {
        const uint64_t i = p + h - record->carved_size;
        const auto* mark = static_cast<const uint8_t*>(memchr(window + i, '%', window_size - i));
        if (mark == nullptr) {
            p = window_end;
            break;
        }
        p += static_cast<uint64_t>(mark - (window + i));
        const uint64_t m = p + h - record->carved_size;
        const int found = text_at(window, m, window_size, kEof, kEofLength);
        if (found < 0)
            break;
        // The marker stands at the start of a line.
        if (found == 0 || (m > 0 && window[m - 1] != '\n' && window[m - 1] != '\r')) {
            ++p;
            continue;
        }
        const int line_end = line_end_length(window, m + kEofLength, window_size);
        if (m + kEofLength == window_size || line_end < 0)
            break;
        const uint64_t end = p + kEofLength + line_end;
        const int more = update_follows(window, m + kEofLength + line_end, window_size);
        if (more < 0)
            break;
        if (more == 0)
            return block_check_end_at(record, end, window_size);
        p = end;
    }
    record->resume_offset = p;
    return BLOCK_CONTINUE;
}

// The stated length ends the file unless an incremental update follows it;
// the file then ends as an unmeasured one.
uint32_t pdf_block_check_linearized(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    note_stream_at_block_end(window, window_size, record);
    const uint64_t h = window_size / 2;
    const uint64_t end = record->expected_size;
    if (end > record->carved_size + h)
        return BLOCK_CONTINUE;
    if (end + h < record->carved_size)
        return block_check_end_at(record, end, window_size);
    const int more = update_follows(window, end + h - record->carved_size, window_size);
    if (more < 0)
        return BLOCK_CONTINUE;
    if (more == 0)
        return block_check_end_at(record, end, window_size);
    record->resume_offset = end;
    record->block_check = pdf_block_check_eof;
    return pdf_block_check_eof(window, window_size, record);
}

void pdf_rename(carve_record* record)
{
    kvfile_handle* handle = kvfopen(record->carved_name);
    const uint64_t size = handle->descriptor->GetDataSize();
    const uint64_t title = find_bytes_backward(handle, size, u8(kTitle), sizeof kTitle - 1);
    if (title == 0)
        return;
    const uint64_t after = title + sizeof kTitle - 1;
    if (after > INT32_MAX || kvfseek(handle, static_cast<int32_t>(after), SEEK_SET) != 0)
        return;
    // One spare byte: a hexadecimal string's closing ")" may land just past the bytes read.
    uint8_t work[kTitleArea + 1] = {};
    if (kvfread(work, 1, kTitleArea, handle) != kTitleArea)
        return;
    size_t i = 0;
    while (i < kTitleArea && work[i] == ' ')
        ++i;
    if (i == kTitleArea)
        return;
    size_t end = kTitleArea;
    if (work[i] == '<') {
        // Hexadecimal string: decoded in place into a literal one. Blanks
        // between digits are skipped and a last lone digit counts as its
        // high half; any other character ends the string.
        work[i] = '(';
        size_t w = i + 1;
        size_t r = i + 1;
        int high = -1;
        while (r < kTitleArea && work[r] != '>') {
            const uint8_t c = work[r++];
            if (is_pdf_blank(c))
                continue;
            const int v = hex_digit_value(c);
            if (v < 0)
                break;
            if (high < 0) {
                high = v;
            } else {
                work[w++] = static_cast<uint8_t>(high << 4 | v);
                high = -1;
            }
        }
        if (high >= 0)
            work[w++] = static_cast<uint8_t>(high << 4);
        work[w] = ')';
        end = w + 1;
    }
    if (work[i] != '(')
        return;
    std::string text = collect_title(work, i + 1, end);
    if (text.size() >= 5 && (ends_with(text, ".doc") || ends_with(text, ".xls")))
        text.resize(text.size() - 4);
    else if (text.size() > 5 && (ends_with(text, ".docx") || ends_with(text, ".xlsx")))
        text.resize(text.size() - 5);
    // A zero character would end the name text early; the rename makes the
    // rest safe for one name component.
    rename_carved_file(record->carved_name, text.c_str(), static_cast<uint32_t>(strlen(text.c_str())), 0, nullptr,
                       1);
}
