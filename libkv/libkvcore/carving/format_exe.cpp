// Executables. "exe": DOS and Windows programs behind an "MZ" header; a PE
// image is measured from its section, symbol, string and certificate tables
// and ends there, a library becomes "dll". "exs": files of one music
// application, named after the text their header carries at byte 20.
#include <cstring>
#include <string>

#include "carve.h"
#include "endian.h"
#include "file_hint.h"
#include "formats.h"
#include "signature.h"
#include "vfile.h"

int exe_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t safe_only, const carve_record* current,
                     carve_record* candidate);
int exs_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t safe_only, const carve_record* current,
                     carve_record* candidate);
uint32_t pe_string_table_check(const uint8_t* window, uint32_t window_size, carve_record* record);
void exs_rename_hook(carve_record* record);

namespace {

const uint8_t kMz[2] = {'M', 'Z'};
const uint8_t kExsMagic[8] = {0x01, 0x01, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00};

constexpr uint32_t kDosHeaderSize = 64;  // up to and with the new-header offset at 60
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint16_t kLibrary = 0x2000;
constexpr uint16_t kExecutableImage = 0x0002;
constexpr uint16_t kPe32 = 0x10B;
constexpr uint16_t kPe32Plus = 0x20B;
constexpr uint32_t kCertificateEntry = 4;  // index among the data directories
constexpr uint32_t kMaxStringTable = 16777216;  // more is damage, not names

// The PE image ends where its last section, relocation table, symbol table
// (and the string table after it) or certificate table ends. The sums are
// 32-bit, as the format's own fields are. `*strings` tells whether the image
// ends with a symbol table, which a string table then follows.
uint32_t pe_end(const uint8_t* buffer, uint32_t buffer_size, uint64_t p, bool* strings)
{
    const uint16_t sections = le16(buffer + p + 6);
    const uint32_t symbol_table = le32(buffer + p + 12);
    const uint32_t symbols = le32(buffer + p + 16);
    const uint16_t optional_size = le16(buffer + p + 20);
    uint32_t end = 0;
    uint64_t at = p + 24 + optional_size;
    for (uint32_t i = 0; i < sections && at + kSectionHeaderSize <= buffer_size; ++i, at += kSectionHeaderSize) {
        const uint8_t* s = buffer + at;
        const uint32_t raw_size = le32(s + 16);
        const uint32_t raw_offset = le32(s + 20);
        const uint32_t relocations = le32(s + 24);
        const uint16_t relocation_count = le16(s + 32);
        if (raw_size != 0 && raw_size % 32 == 0 && raw_offset + raw_size > end)
            end = raw_offset + raw_size;
        if (relocation_count != 0 && relocations + 10u * relocation_count > end)
            end = relocations + 10u * relocation_count;
    }
    uint32_t symbols_end = 0;
    if (symbols >= 1 && symbols <= 65535 && symbol_table + 18u * symbols > end)
        end = symbols_end = symbol_table + 18u * symbols;
    // The certificate table (a signature) lies after the sections, at a file
    // offset that its data directory entry gives.
    const uint64_t optional = p + 24;
    uint64_t directories = 0;
    if (optional + 2 <= buffer_size && le16(buffer + optional) == kPe32)
        directories = 96;
    else if (optional + 2 <= buffer_size && le16(buffer + optional) == kPe32Plus)
        directories = 112;
    const uint64_t entry = directories + 8 * kCertificateEntry;
    if (directories != 0 && entry + 8 <= optional_size && optional + entry + 8 <= buffer_size &&
        le32(buffer + optional + directories - 4) > kCertificateEntry) {
        const uint32_t offset = le32(buffer + optional + entry);
        const uint32_t size = le32(buffer + optional + entry + 4);
        if (size != 0 && offset + size > end)
            end = offset + size;
    }
    *strings = symbols_end != 0 && end == symbols_end;
    return end;
}

}  // namespace

// The string table after the symbol table: its first 4 bytes give its
// length, those 4 included. Read when they are in the window; then the
// image ends at expected_size.
uint32_t pe_string_table_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    const uint64_t h = window_size / 2;
    if (record->expected_size + 4 > record->carved_size + h)
        return BLOCK_CONTINUE;
    if (record->expected_size + h >= record->carved_size) {
        const uint32_t length = le32(window + (record->expected_size + h - record->carved_size));
        if (length >= 4 && length <= kMaxStringTable)
            record->expected_size += length;
    }
    record->block_check = block_check_stop_at_expected;
    return block_check_stop_at_expected(window, window_size, record);
}

void exe_register(format_stats* stats)
{
    register_signature(0, kMz, sizeof kMz, exe_header_check, stats);
}

void exs_register(format_stats* stats)
{
    register_signature(0, kExsMagic, sizeof kExsMagic, exs_header_check, stats);
}

int exe_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    // Too short to hold the DOS header: nothing to measure.
    if (buffer_size < kDosHeaderSize || memcmp(buffer, kMz, sizeof kMz) != 0)
        return 0;
    const uint32_t p = le32(buffer + 60);
    if (p != 0 && p <= buffer_size - 24) {
        if (buffer[p] == 'N' && buffer[p + 1] == 'E') {
            clear_file_recovery(candidate);
            candidate->carved_ext = "exe";
            return 1;
        }
        if (buffer[p] == 'P' && buffer[p + 1] == 'E') {
            const uint16_t characteristics = le16(buffer + p + 22);
            const char* ext = nullptr;
            if ((characteristics & kLibrary) != 0)
                ext = "dll";
            else if ((characteristics & kExecutableImage) != 0)
                ext = "exe";
            else
                return 0;
            clear_file_recovery(candidate);
            candidate->carved_ext = ext;
            bool strings = false;
            candidate->expected_size = pe_end(buffer, buffer_size, p, &strings);
            candidate->block_check = strings ? pe_string_table_check : block_check_stop_at_expected;
            return 1;
        }
    }
    // A DOS program: accepted only when a 32-bit x86 object follows its image.
    const uint16_t last_page_bytes = le16(buffer + 2);
    const uint16_t pages = le16(buffer + 4);
    const uint16_t min_extra = le16(buffer + 10);
    const uint16_t max_extra = le16(buffer + 12);
    if (last_page_bytes > 512 || pages == 0 || min_extra > max_extra)
        return 0;
    uint64_t size = uint64_t{pages} * 512;
    if (last_page_bytes != 0)
        size -= 512 - last_page_bytes;
    if (size + 1 >= buffer_size || buffer[size] != 0x4C || buffer[size + 1] != 0x01)
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = "exe";
    return 1;
}

int exs_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    if (buffer_size < sizeof kExsMagic || memcmp(buffer, kExsMagic, sizeof kExsMagic) != 0)
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = "exs";
    candidate->rename_hook = exs_rename_hook;
    return 1;
}

namespace {

// Names are UTF-8 here: a byte that does not belong to a well-formed UTF-8
// sequence becomes "_" rather than reach a file name.
std::string valid_utf8(const char* text, size_t length)
{
    std::string out;
    const auto* s = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    while (i < length) {
        const uint8_t c = s[i];
        size_t n = 0;
        uint32_t min = 0;
        if (c < 0x80)
            n = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            n = 2, min = 0x80;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 3, min = 0x800;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 4, min = 0x10000;
        bool ok = n != 0 && i + n <= length;
        uint32_t code = n == 1 ? c : n == 2 ? c & 0x1Fu : n == 3 ? c & 0x0Fu : c & 0x07u;
        for (size_t k = 1; ok && k < n; ++k) {
            ok = (s[i + k] & 0xC0) == 0x80;
            code = (code << 6) | (s[i + k] & 0x3Fu);
        }
        ok = ok && code >= min && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (ok) {
            out.append(text + i, n);
            i += n;
        } else {
            out.push_back('_');
            ++i;
        }
    }
    return out;
}

}  // namespace

void exs_rename_hook(carve_record* record)
{
    kvfile_handle* handle = kvfopen(record->carved_name);
    uint8_t header[512];
    const uint32_t got = kvfread(header, 1, sizeof header, handle);
    kvfflush(handle);
    if (got == 0) {
        rename_carved_file(record->carved_name, nullptr, 0, 0, "exs", 0);
        return;
    }
    size_t length = 0;
    while (20 + length < got && header[20 + length] != 0)
        ++length;
    const std::string text = valid_utf8(reinterpret_cast<const char*>(header + 20), length);
    rename_carved_file(record->carved_name, text.c_str(), static_cast<uint32_t>(text.size()), 0, "exs", 0);
}
