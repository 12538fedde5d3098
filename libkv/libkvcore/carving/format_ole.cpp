// OLE2 compound documents (structured storage): Office documents and the
// files of many other programs. The header check names the file after the
// stream names of the directory found in the first block; the rename hook
// reads the whole directory and the summary information of a kept file.
// The file ends with the last sector its allocation table uses: the block
// check reads the table through the carved file once the file holds it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "carve.h"
#include "common.h"
#include "endian.h"
#include "file_hint.h"
#include "formats.h"
#include "kvdirentry.h"
#include "ole_read.h"
#include "signature.h"
#include "vfile.h"

int doc_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t safe_only, const carve_record* current,
                     carve_record* candidate);
void doc_rename_hook(carve_record* record);

namespace {

constexpr uint64_t kSummaryMax = 1048576;
constexpr uint32_t kSummaryMin = 48;

// Position of the first occurrence of `length` bytes of `text`, -1 for none.
int64_t ole_find_text(const uint8_t* buffer, uint32_t size, const char* text, uint32_t length)
{
    if (length > size)
        return -1;
    for (uint32_t i = 0; i + length <= size; ++i) {
        if (memcmp(buffer + i, text, length) == 0)
            return i;
    }
    return -1;
}

bool has_text(const uint8_t* buffer, uint32_t size, const char* text)
{
    return ole_find_text(buffer, size, text, static_cast<uint32_t>(strlen(text))) >= 0;
}

bool entry_used(const uint8_t* entry)
{
    return entry[66] != 0;
}

enum name_kind : uint8_t {
    kPlain,
    kWorkbook,     // header scan: only noted; hook: only while no extension is set
    kStarDraw,     // hook: not over "sdd"
    kSummary,      // hook: read the summary information
};

struct name_row {
    const char* name;
    const char* ext;
    bool hook_only;
    bool second_only;  // only the second entry of a sector
    name_kind kind;
};

// Names differ, so at most one row can match an entry.
const name_row kNameRows[] = {
    {"Scene", "max", false, false, kPlain},
    {"Licom", "amb", false, false, kPlain},
    {"doc.det", "psmodel", true, true, kPlain},
    {"Version", "snt", true, true, kPlain},
    {"Workbook", "xls", false, false, kWorkbook},
    {"CONTENTS", "wps", false, false, kPlain},
    {"PageMaker", "p65", false, false, kPlain},
    {"JNBVersion", "jnb", false, false, kPlain},
    {"ImagesStore", "albm", false, false, kPlain},
    {"WksSSWorkBook", "xlr", false, false, kPlain},
    {"VisioDocument", "vsd", false, false, kPlain},
    {"swXmlContents", "sldprt", false, false, kPlain},
    {"manifest.camxml", "camrec", true, false, kPlain},
    {"StarCalcDocument", "sdc", false, false, kPlain},
    {"StarDrawDocument3", "sda", false, false, kStarDraw},
    {"file_COMPANY_FILE", "qbb", true, false, kPlain},
    {"NativeContent_MAIN", "qpw", false, false, kPlain},
    {"StarWriterDocument", "sdw", false, false, kPlain},
    {"PowerPoint Document", "ppt", false, false, kPlain},
    {"__nameid_version1.0", "msg", false, false, kPlain},
    {"\x05" "SummaryInformation", nullptr, true, false, kSummary},
    {"ISolidWorksInformation", "sldprt", false, false, kPlain},
    {"\x05" "WilcomDesignInformationDDD", "emb", false, false, kPlain},
};

const name_row* find_row(const uint8_t* entry, uint32_t index, bool hook)
{
    for (const name_row& r : kNameRows) {
        if (r.hook_only && !hook)
            continue;
        if (r.second_only && index != 1)
            continue;
        if (ole_name_is(entry, r.name))
            return &r;
    }
    return nullptr;
}

// Extension from the directory inside the header block, nullptr for none.
const char* ole_ext_from_directory(const uint8_t* b, uint32_t size, const ole_header& h)
{
    if (size < kOleHeaderSize)
        return nullptr;
    const uint32_t ss = h.sector_size;
    const uint64_t fat_start = ole_sector_offset(le32(b + 76), ss);
    const uint64_t in_buffer = fat_start < size ? (size - fat_start) / 4 : 0;
    const uint64_t declared = static_cast<uint64_t>(h.fat_sectors) * ss / 4;
    const uint64_t fat_entries = declared < in_buffer ? declared : in_buffer;
    const uint8_t* fat = b + (in_buffer != 0 ? fat_start : 0);

    uint32_t sector = h.first_directory;
    for (uint64_t walked = 0; walked < fat_entries && sector < fat_entries && sector != kOleEndOfChain; ++walked) {
        const uint64_t at = ole_sector_offset(sector, ss);
        if (at + kOleHeaderSize > size)
            return nullptr;
        const uint8_t* dir = b + at;
        bool workbook = false;
        int thumbs = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint8_t* e = dir + i * kOleEntrySize;
            if (!entry_used(e))
                break;
            const name_row* r = find_row(e, i, false);
            if (r != nullptr) {
                if (r->kind != kWorkbook)
                    return r->ext;
                workbook = true;
            } else if (i == 1 && ole_name_begins(e, "Dgn", 3)) {
                return "dgn";
            }
            if ((i == 1 && ole_name_is(e, "1")) || (i == 2 && (ole_name_is(e, "2") || ole_name_begins(e, "Catalog", 7))))
                ++thumbs;
        }
        if (workbook)
            return "xls";
        if (thumbs == 2)
            return "db";
        sector = ole_table_entry(fat, sector);
    }
    return nullptr;
}

struct text_row {
    const char* texts[4];
    const char* ext;
};

constexpr text_row kTextRows[] = {
    {{"WordDocument"}, "doc"},
    {{"StarDraw"}, "sda"},
    {{"StarCalc"}, "sdc"},
    {{"StarImpress"}, "sdd"},
    {{"Worksheet", "Book", "Workbook", "Calc"}, "xls"},
    {{"Power"}, "ppt"},
    {{"AccessObjSiteData"}, "mdb"},
    {{"Visio"}, "vsd"},
    {{"SfxDocument"}, "sdw"},
    {{"CPicPage"}, "fla"},
    {{"Microsoft Publisher"}, "pub"},
    {{"Microsoft Works Database", "MSWorksDBDoc"}, "wdb"},
    {{"MetaStock"}, "mws"},
};

constexpr size_t kTextRowCount = sizeof kTextRows / sizeof kTextRows[0];
static_assert(kTextRowCount <= 32, "the rows found are kept in one 32-bit mask");

// For each first byte, the (row, text) pairs whose text begins with it.
struct text_start_table {
    struct entry {
        uint8_t row;
        uint8_t length;
        const char* text;
    };
    entry entries[24];
    uint8_t begin[257];  // entries of byte c: [begin[c], begin[c + 1])
};

constexpr text_start_table make_text_start_table()
{
    text_start_table t{};
    unsigned n = 0;
    for (unsigned c = 0; c < 256; ++c) {
        t.begin[c] = static_cast<uint8_t>(n);
        for (size_t r = 0; r < kTextRowCount; ++r)
            for (const char* s : kTextRows[r].texts)
                if (s != nullptr && static_cast<uint8_t>(s[0]) == c) {
                    unsigned len = 0;
                    while (s[len] != '\0')
                        ++len;
                    t.entries[n++] = {static_cast<uint8_t>(r), static_cast<uint8_t>(len), s};
                }
    }
    t.begin[256] = static_cast<uint8_t>(n);
    return t;
}

constexpr text_start_table kTextStarts = make_text_start_table();

// The extension of the first row (in table order) one of whose texts occurs
// anywhere in the window, "doc" for none. One pass over the window: at each
// position only the texts that begin with its byte are compared.
const char* ole_ext_from_text(const uint8_t* b, uint32_t size)
{
    uint32_t found = 0;
    for (uint32_t i = 0; i < size; ++i) {
        const uint8_t c = b[i];
        const unsigned first = kTextStarts.begin[c];
        const unsigned last = kTextStarts.begin[c + 1];
        for (unsigned k = first; k < last; ++k) {
            const text_start_table::entry& e = kTextStarts.entries[k];
            if ((found >> e.row & 1) == 0 && e.length <= size - i && memcmp(b + i, e.text, e.length) == 0)
                found |= 1u << e.row;
        }
        if ((found & 1) != 0)
            break;  // the first row wins whatever else follows
    }
    return found != 0 ? kTextRows[__builtin_ctz(found)].ext : "doc";
}


const char* ole_ext_from_appname(uint32_t n, const uint8_t* text, const char* ext)
{
    auto begins = [&](const char* s) {
        const size_t len = strlen(s);
        return n >= len && memcmp(text, s, len) == 0;
    };
    // Exact texts are compared with their terminating NUL.
    auto is = [&](const char* s) {
        const size_t len = strlen(s) + 1;
        return n == len && memcmp(text, s, len) == 0;
    };
    if (begins("MicroStation"))
        return "dgn";
    if (begins("Microsoft Word"))
        return "doc";
    if (begins("Microsoft Excel"))
        return ext != nullptr && strcmp(ext, "sldprt") == 0 ? ext : "xls";
    if (begins("Microsoft PowerPoint"))
        return "ppt";
    if (begins("Microsoft Office Word"))
        return "doc";
    if (is("TurboCAD for Windows") || is("TurboCAD pour Windows"))
        return "tcw";
    return ext;
}

bool valid_utf8(const std::string& s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<uint8_t>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Lead byte: count of continuation bytes, smallest value, first bits.
        size_t more = 0;
        uint32_t min = 0;
        uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            more = 1;
            min = 0x80;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2;
            min = 0x800;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3;
            min = 0x10000;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (i + more >= s.size())
            return false;
        for (size_t k = 1; k <= more; ++k) {
            const auto d = static_cast<uint8_t>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

struct summary_result {
    const char* ext;
    bool has_title = false;
    std::string title;
};

void ole_parse_summary(const uint8_t* s, uint64_t size, summary_result* out)
{
    static const uint8_t kDelcam[34] = {'D', 0, 'e', 0, 'l', 0, 'c', 0, 'a', 0, 'm', 0, ' ', 0, 'P', 0, 'o', 0,
                                        'w', 0, 'e', 0, 'r', 0, 'S', 0, 'H', 0, 'A', 0, 'P', 0, 'E', 0};
    if (size < kSummaryMin || s[0] != 0xFE || s[1] != 0xFF)
        return;
    const uint64_t section = le32(s + 44);
    if (section + 8 > size)
        return;
    const uint64_t count = le32(s + section + 4);
    if (section + 8 + 8 * count > size)
        return;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* pair = s + section + 8 + 8 * i;
        const uint32_t id = le32(pair);
        const uint64_t value = section + le32(pair + 4) + 4;
        if (value >= size)
            return;
        const uint32_t type = le32(s + value - 4);
        const bool app8 = id == 18 && type == 30;
        const bool app16 = id == 18 && type == 31;
        const bool title8 = id == 2 && type == 30 && !out->has_title;
        if (!app8 && !app16 && !title8)
            continue;
        // The length field itself must lie in the stream too.
        if (value + 4 > size)
            return;
        const uint64_t n = le32(s + value);
        const uint64_t bytes = app16 ? 2 * n : n;
        if (value + 4 + bytes > size)
            return;
        const uint8_t* text = s + value + 4;
        if (app8) {
            out->ext = ole_ext_from_appname(static_cast<uint32_t>(n), text, out->ext);
        } else if (app16) {
            out->ext = n > 16 && memcmp(text, kDelcam, sizeof kDelcam) == 0 ? "psmodel" : nullptr;
        } else {
            out->has_title = true;
            out->title.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
        }
    }
}

void ole_read_summary(kvfile_handle* file, const ole_fat& fat, const ole_header& h, uint32_t mini_first,
                      uint64_t mini_size, uint32_t first, uint64_t size, summary_result* out)
{
    if (size < kSummaryMin || size > kSummaryMax)
        return;
    ole_buffer stream;
    if (size < h.mini_cutoff) {
        if (h.minifat_sectors == 0 || mini_size < 1 || mini_size >= kSummaryMax)
            return;
        ole_buffer minifat;
        uint64_t minifat_entries = 0;
        if (!ole_load_minifat(file, h, fat, mini_size, &minifat, &minifat_entries))
            return;
        ole_buffer mini_stream = ole_read_chain(file, fat, h.sector_shift, mini_first, mini_size);
        if (!mini_stream)
            return;
        stream = ole_read_mini_chain(mini_stream.get(), mini_size, minifat.get(), minifat_entries, first, size);
    } else {
        stream = ole_read_chain(file, fat, h.sector_shift, first, size);
    }
    if (stream)
        ole_parse_summary(stream.get(), size, out);
}

// 8-bit titles are in the document's code page: kept when they already are
// UTF-8, else read as the default code page, as 8.3 names are.
std::string title_to_utf8(const std::string& raw)
{
    const std::string text = raw.substr(0, strlen(raw.c_str()));
    return valid_utf8(text) ? text : OemNameToUtf8(text);
}

// Waits until the carved file holds the allocation table (the cursor
// `expected_size` is the offset it must reach), then ends the file after the
// last sector that the table does not list as free. A table that cannot be
// read leaves the file to grow as one without an end.
uint32_t ole_block_check(const uint8_t* window, uint32_t window_size, carve_record* record)
{
    const uint64_t have = record->carved_size + window_size / 2;
    if (have < record->expected_size)
        return BLOCK_CONTINUE;
    uint8_t header[kOleHeaderSize];
    ole_header h;
    ole_fat fat;
    uint64_t missing = 0;
    kvfile_handle* file = record->vfile;
    if (file == nullptr || !ole_read_at(file, 0, header, kOleHeaderSize) ||
        !ole_parse_header(header, kOleHeaderSize, &h) || !ole_load_fat(file, header, h, &fat, &missing)) {
        if (missing > have) {
            record->expected_size = missing;
        } else {
            record->expected_size = 0;
            record->block_check = nullptr;
        }
        return BLOCK_CONTINUE;
    }
    uint64_t used = fat.entries;
    while (used > 0 && ole_table_entry(fat.bytes.get(), used - 1) == kOleFreeSector)
        --used;
    if (used == 0) {
        record->block_check = nullptr;
        return BLOCK_CONTINUE;
    }
    record->expected_size = ole_sector_offset(static_cast<uint32_t>(used - 1), h.sector_size) + h.sector_size;
    record->block_check = block_check_stop_at_expected;
    return block_check_stop_at_expected(window, window_size, record);
}

}  // namespace

void doc_register(format_stats* stats)
{
    register_signature(0, kOleMagic, sizeof kOleMagic, doc_header_check, stats);
}

int doc_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                     carve_record* candidate)
{
    ole_header h;
    if (!ole_parse_header(buffer, buffer_size, &h))
        return 0;
    clear_file_recovery(candidate);
    candidate->rename_hook = doc_rename_hook;
    candidate->block_check = ole_block_check;
    candidate->expected_size = h.sector_size;  // the header first
    const char* ext = ole_ext_from_directory(buffer, buffer_size, h);
    if (ext != nullptr) {
        if (strcmp(ext, "sda") == 0 && has_text(buffer, buffer_size, "StarImpress"))
            ext = "sdd";
        else if (strcmp(ext, "wps") == 0 && has_text(buffer, buffer_size, "Microsoft Publisher"))
            ext = "pub";
    } else {
        ext = ole_ext_from_text(buffer, buffer_size);
    }
    candidate->carved_ext = ext;
    return 1;
}

void doc_rename_hook(carve_record* record)
{
    summary_result found;
    found.ext = strstr(record->carved_name, ".sdd") != nullptr ? "sdd" : nullptr;

    kvfile_handle* file = kvfopen(record->carved_name);
    uint8_t header[kOleHeaderSize];
    ole_header h;
    // The header is tested as the header check tested it: the shifts used
    // below come from it.
    if (!ole_read_at(file, 0, header, kOleHeaderSize) || !ole_parse_header(header, kOleHeaderSize, &h))
        return;
    ole_fat fat;
    if (!ole_load_fat(file, header, h, &fat))
        return;

    const uint32_t ss = h.sector_size;
    ole_buffer dir = ole_alloc(ss);
    uint32_t mini_first = 0;
    uint64_t mini_size = 0;
    // A chain that comes back to a sector is a loop: walking it the E times
    // allowed could mean billions of reads on a damaged FAT.
    std::vector<bool> seen(fat.entries, false);
    uint32_t sector = h.first_directory;
    for (uint64_t walked = 0; sector != kOleEndOfChain && walked < fat.entries; ++walked) {
        if (sector >= fat.entries)
            return;
        if (seen[sector])
            break;
        seen[sector] = true;
        if (!ole_read_at(file, ole_sector_offset(sector, ss), dir.get(), ss))
            return;
        for (uint32_t i = 0; i < ss / kOleEntrySize; ++i) {
            const uint8_t* e = dir.get() + i * kOleEntrySize;
            if (walked == 0 && i == 0) {
                mini_first = le32(e + 116);
                mini_size = le32(e + 120);
            }
            if (!entry_used(e))
                continue;
            const name_row* r = find_row(e, i, true);
            if (r == nullptr) {
                if (i == 1 && le16(e + 64) > 5 && ole_name_begins(e, "Dgn", 3))
                    found.ext = "dgn";
                continue;
            }
            switch (r->kind) {
            case kWorkbook:
                if (found.ext == nullptr)
                    found.ext = r->ext;
                break;
            case kStarDraw:
                if (found.ext == nullptr || strcmp(found.ext, "sdd") != 0)
                    found.ext = r->ext;
                break;
            case kSummary:
                ole_read_summary(file, fat, h, mini_first, mini_size, le32(e + 116), le32(e + 120), &found);
                break;
            case kPlain:
                found.ext = r->ext;
                break;
            }
        }
        sector = ole_table_entry(fat.bytes.get(), sector);
    }
    kvfflush(file);

    if (found.has_title) {
        const std::string title = title_to_utf8(found.title);
        rename_carved_file(record->carved_name, title.c_str(), static_cast<uint32_t>(title.size()), 0, found.ext, 1);
    } else {
        rename_carved_file(record->carved_name, nullptr, 0, 0, found.ext, 1);
    }
}
