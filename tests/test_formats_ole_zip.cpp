// The OLE2 compound-document and ZIP checkers: header checks called directly
// and through the signature index, ZIP end detection driven block by block
// as the carving loop drives it, and both rename hooks over carved files in
// the virtual file layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int txt_header_check(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record*);
uint32_t zip_block_check_eocd(const uint8_t* window, uint32_t window_size, carve_record* record);

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t kEnd = 0xFFFFFFFE;
constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kWindow = 65536;  // the carving loop's smallest read window

// The check that `reg` files, with the signatures it registered.
struct Registered {
    header_check_fn check = nullptr;
    std::vector<std::pair<uint32_t, bytes>> signatures;  // offset, bytes
};

Registered registered(void (*reg)(format_stats*))
{
    free_signature_registry();
    format_stats stats{nullptr};
    reg(&stats);
    Registered r;
    for (const signature_entry* e = file_check_plist.next; e != &file_check_plist; e = e->next) {
        r.check = e->check;
        r.signatures.emplace_back(e->offset, bytes(e->bytes, e->bytes + e->length));
    }
    free_signature_registry();
    return r;
}

carve_record empty_record()
{
    carve_record r;
    memset(&r, 0, sizeof r);
    clear_file_recovery(&r);
    return r;
}

// The first `size` bytes of `file`, zero-padded: what the loop's read window
// holds at the file's first block.
bytes window_of(const bytes& file, size_t size = kWindow)
{
    bytes w(size, 0);
    std::copy_n(file.begin(), std::min(file.size(), size), w.begin());
    return w;
}

// `tail` appended to `b` (written without vector::insert, which GCC 12
// misreports under -Warray-bounds for small vectors).
template <typename Range>
void append(bytes& b, const Range& tail)
{
    const size_t at = b.size();
    b.resize(at + tail.size());
    std::copy(tail.begin(), tail.end(), b.begin() + at);
}

void put_text(bytes& b, size_t at, const std::string& s)
{
    if (b.size() < at + s.size())
        b.resize(at + s.size(), 0);
    memcpy(b.data() + at, s.data(), s.size());
}

// ---- OLE2 files ------------------------------------------------------------

struct DirEntry {
    std::string name;      // ASCII, stored as UTF-16LE
    uint8_t type = 2;      // 0 unused, 2 stream, 5 root
    uint32_t start = kEnd;
    uint32_t size = 0;
};

// A compound file: sector 0 holds the FAT, the rest is laid out as added.
class OleBuilder {
public:
    explicit OleBuilder(uint16_t major = 3, uint32_t cutoff = 4096)
        : ss(major == 4 ? 4096 : 512), major(major), cutoff(cutoff), fat(ss / 4, kFree)
    {
        fat[0] = 0xFFFFFFFD;
        sectors.emplace_back(ss, 0);
    }

    uint32_t add_chain(const bytes& data)
    {
        const size_t n = std::max<size_t>(1, (data.size() + ss - 1) / ss);
        const auto first = static_cast<uint32_t>(sectors.size());
        for (size_t k = 0; k < n; ++k) {
            bytes s(ss, 0);
            const size_t from = k * ss;
            std::copy_n(data.begin() + from, std::min<size_t>(ss, data.size() - from), s.begin());
            sectors.push_back(s);
            fat.at(first + k) = k + 1 < n ? static_cast<uint32_t>(first + k + 1) : kEnd;
        }
        return first;
    }

    // A stream below the cutoff goes to the mini stream, as writers do.
    void stream(const std::string& name, const bytes& data)
    {
        DirEntry e{name, 2, kEnd, static_cast<uint32_t>(data.size())};
        if (data.size() < cutoff) {
            const auto first = static_cast<uint32_t>(mini.size() / 64);
            const auto n = static_cast<uint32_t>((data.size() + 63) / 64);
            mini.resize(mini.size() + n * 64, 0);
            std::copy(data.begin(), data.end(), mini.begin() + first * 64);
            for (uint32_t k = 0; k < n; ++k)
                minifat.push_back(k + 1 < n ? first + k + 1 : kEnd);
            e.start = first;
        } else {
            e.start = add_chain(data);
        }
        entries.push_back(e);
    }
    void name(const std::string& n, uint8_t type = 2) { entries.push_back(DirEntry{n, type}); }

    bytes build()
    {
        DirEntry root{"Root Entry", 5};
        uint32_t minifat_first = kEnd;
        uint32_t minifat_sectors = 0;
        if (!mini.empty()) {
            root.start = add_chain(mini);
            root.size = static_cast<uint32_t>(mini.size());
            bytes table(minifat.size() * 4);
            for (size_t i = 0; i < minifat.size(); ++i)
                put_le32(table.data() + 4 * i, minifat[i]);
            minifat_first = add_chain(table);
            minifat_sectors = static_cast<uint32_t>((table.size() + ss - 1) / ss);
        }
        std::vector<DirEntry> all{root};
        all.insert(all.end(), entries.begin(), entries.end());
        bytes dir(all.size() * 128, 0);
        for (size_t i = 0; i < all.size(); ++i) {
            uint8_t* e = dir.data() + 128 * i;
            if (all[i].type == 0)
                continue;
            for (size_t c = 0; c < all[i].name.size(); ++c)
                e[2 * c] = static_cast<uint8_t>(all[i].name[c]);
            put_le16(e + 64, static_cast<uint16_t>((all[i].name.size() + 1) * 2));
            e[66] = all[i].type;
            put_le32(e + 68, kFree);
            put_le32(e + 72, kFree);
            put_le32(e + 76, kFree);
            put_le32(e + 116, all[i].start);
            put_le32(e + 120, all[i].size);
        }
        directory_first = add_chain(dir);
        const auto directory_sectors = static_cast<uint32_t>((dir.size() + ss - 1) / ss);
        for (size_t i = 0; i < fat.size(); ++i)
            put_le32(sectors[0].data() + 4 * i, fat[i]);

        bytes out(ss, 0);  // the header block
        const uint8_t magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        memcpy(out.data(), magic, 8);
        put_le16(out.data() + 24, 0x3E);
        put_le16(out.data() + 26, major);
        put_le16(out.data() + 28, 0xFFFE);
        put_le16(out.data() + 30, major == 4 ? 12 : 9);
        put_le16(out.data() + 32, 6);
        put_le32(out.data() + 40, major == 4 ? directory_sectors : 0);
        put_le32(out.data() + 44, 1);
        put_le32(out.data() + 48, directory_first);
        put_le32(out.data() + 56, cutoff);
        put_le32(out.data() + 60, minifat_first);
        put_le32(out.data() + 64, minifat_sectors);
        put_le32(out.data() + 68, kEnd);
        put_le32(out.data() + 72, 0);
        put_le32(out.data() + 76, 0);
        for (int i = 1; i < 109; ++i)
            put_le32(out.data() + 76 + 4 * i, kFree);
        for (const bytes& s : sectors)
            out.insert(out.end(), s.begin(), s.end());
        return out;
    }

    // Changes FAT entry `index` of a built file.
    void set_fat(bytes& file, uint32_t index, uint32_t value) const
    {
        put_le32(file.data() + ss + 4 * index, value);
    }

    uint32_t ss;
    uint16_t major;
    uint32_t cutoff;
    std::vector<uint32_t> fat;
    std::vector<bytes> sectors;
    std::vector<DirEntry> entries;  // after the root
    bytes mini;
    std::vector<uint32_t> minifat;
    uint32_t directory_first = kEnd;
};

// A file whose directory holds the root and `names`.
bytes ole_with(const std::vector<std::string>& names, uint16_t major = 3)
{
    OleBuilder b(major);
    for (const std::string& n : names)
        b.name(n);
    return b.build();
}

// Summary information: one property section of the given properties.
struct Prop {
    uint32_t id;
    uint32_t type;
    bytes value;  // after the type: length and text
};

bytes lpstr(const std::string& text)  // 8-bit, counted with its NUL
{
    bytes v(4);
    put_le32(v.data(), static_cast<uint32_t>(text.size() + 1));
    append(v, text);
    v.push_back(0);
    return v;
}

bytes lpwstr(const std::string& ascii)  // UTF-16, counted in characters with the NUL
{
    bytes v(4);
    put_le32(v.data(), static_cast<uint32_t>(ascii.size() + 1));
    for (char c : ascii) {
        v.push_back(static_cast<uint8_t>(c));
        v.push_back(0);
    }
    v.push_back(0);
    v.push_back(0);
    return v;
}

bytes summary(const std::vector<Prop>& props)
{
    bytes s(48, 0);
    s[0] = 0xFE;
    s[1] = 0xFF;
    put_le32(s.data() + 24, 1);
    const uint8_t fmtid[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                               0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
    memcpy(s.data() + 28, fmtid, 16);
    put_le32(s.data() + 44, 48);
    const size_t section = s.size();
    s.resize(section + 8 + 8 * props.size(), 0);
    put_le32(s.data() + section + 4, static_cast<uint32_t>(props.size()));
    for (size_t i = 0; i < props.size(); ++i) {
        put_le32(s.data() + section + 8 + 8 * i, props[i].id);
        put_le32(s.data() + section + 12 + 8 * i, static_cast<uint32_t>(s.size() - section));
        s.resize(s.size() + 4);
        put_le32(s.data() + s.size() - 4, props[i].type);
        s.insert(s.end(), props[i].value.begin(), props[i].value.end());
        s.resize((s.size() + 3) / 4 * 4, 0);
    }
    put_le32(s.data() + section, static_cast<uint32_t>(s.size() - section));
    return s;
}

const std::string kSummaryName = std::string("\x05") + "SummaryInformation";

class Ole : public ::testing::Test {
protected:
    void SetUp() override
    {
        check_ = registered(doc_register).check;
        current_ = empty_record();
        candidate_ = empty_record();
    }
    void TearDown() override
    {
        DisableAllFileTypes();
        free_signature_registry();
        free_signature_index();
    }

    // The extension chosen, or "" when the header is refused.
    std::string ext_of(const bytes& buffer, uint32_t size)
    {
        candidate_ = empty_record();
        if (check_(buffer.data(), size, 0, &current_, &candidate_) == 0)
            return "";
        EXPECT_NE(candidate_.carved_ext, nullptr);
        return candidate_.carved_ext != nullptr ? candidate_.carved_ext : "(null)";
    }
    std::string ext_of(const bytes& file)
    {
        const bytes w = window_of(file);
        return ext_of(w, kWindow);
    }

    header_check_fn check_ = nullptr;
    carve_record current_;
    carve_record candidate_;
};

TEST_F(Ole, RegistersTheMagicAndIsFoundThroughTheIndexAlone)
{
    const Registered r = registered(doc_register);
    ASSERT_EQ(r.signatures.size(), 1u);
    EXPECT_EQ(r.signatures[0].first, 0u);
    EXPECT_EQ(r.signatures[0].second, (bytes{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}));

    DisableAllFileTypes();
    ASSERT_EQ(SetFileTypeEnabled("doc", 1), 1);
    format_stats* stats = build_format_statistics(file_type_list);
    ASSERT_EQ(stats[0].hint, &doc_hint);
    ASSERT_EQ(stats[1].hint, nullptr);

    const bytes file = window_of(ole_with({"PowerPoint Document"}));
    EXPECT_EQ(signature_lookup(file.data(), kWindow, 0, &current_, &candidate_), &stats[0]);
    EXPECT_STREQ(candidate_.carved_ext, "ppt");
    // A document is followed until its allocation table is in the file: the
    // block check waits for the header sector first.
    EXPECT_EQ(candidate_.expected_size, 512u);
    EXPECT_EQ(candidate_.min_size, 0u);
    EXPECT_NE(candidate_.block_check, nullptr);
    EXPECT_EQ(candidate_.final_check, nullptr);
    EXPECT_NE(candidate_.rename_hook, nullptr);

    bytes moved(kWindow, 0);
    std::copy_n(file.begin(), kWindow - 1, moved.begin() + 1);
    EXPECT_EQ(signature_lookup(moved.data(), kWindow, 0, &current_, &candidate_), nullptr);
    bytes broken = file;
    put_le16(broken.data() + 28, 0xFEFF);
    EXPECT_EQ(signature_lookup(broken.data(), kWindow, 0, &current_, &candidate_), nullptr);
    free(stats);
}

TEST_F(Ole, HeaderFieldsDecide)
{
    const bytes v3 = window_of(ole_with({}));
    const bytes v4 = window_of(ole_with({}, 4));
    struct Row {
        const char* what;
        const bytes* base;
        uint32_t offset;
        uint32_t width;  // 2 or 4
        uint32_t value;
        int accepted;
    };
    const Row rows[] = {
        {"version 3", &v3, 0, 0, 0, 1},
        {"version 4", &v4, 0, 0, 0, 1},
        {"version 3 with 4096-byte sectors", &v3, 30, 2, 12, 0},
        {"version 4 with 512-byte sectors", &v4, 30, 2, 9, 0},
        {"version 4 without directory sectors", &v4, 40, 4, 0, 0},
        {"version 3 with directory sectors", &v3, 40, 4, 1, 0},
        {"version 2", &v3, 26, 2, 2, 0},
        {"version 5", &v4, 26, 2, 5, 0},
        {"byte order", &v3, 28, 2, 0xFEFF, 0},
        {"mini sector shift 7", &v3, 32, 2, 7, 0},
        {"reserved u16", &v3, 34, 2, 1, 0},
        {"reserved u32", &v3, 36, 4, 0x100, 0},
        {"no FAT sector", &v3, 44, 4, 0, 0},
        {"51 DIFAT sectors", &v3, 72, 4, 51, 0},
        {"50 DIFAT sectors", &v3, 72, 4, 50, 1},
        {"109 FAT sectors, no DIFAT", &v3, 44, 4, 109, 1},
        {"110 FAT sectors, no DIFAT", &v3, 44, 4, 110, 0},
        {"magic", &v3, 7, 2, 0xE100, 0},
    };
    for (const Row& r : rows) {
        bytes b = *r.base;
        if (r.width == 2)
            put_le16(b.data() + r.offset, static_cast<uint16_t>(r.value));
        else if (r.width == 4)
            put_le32(b.data() + r.offset, r.value);
        EXPECT_EQ(ext_of(b, kWindow).empty() ? 0 : 1, r.accepted) << r.what;
    }
    // One DIFAT sector of 512 bytes lists 127 more FAT sectors: 236 in all.
    for (const auto& [fat_sectors, accepted] : {std::pair<uint32_t, int>{236, 1}, {237, 0}}) {
        bytes b = v3;
        put_le32(b.data() + 72, 1);
        put_le32(b.data() + 44, fat_sectors);
        EXPECT_EQ(ext_of(b, kWindow).empty() ? 0 : 1, accepted) << fat_sectors;
    }
}

TEST_F(Ole, ShortBuffersAreReadOnlyWithinTheirSize)
{
    const bytes file = ole_with({"PowerPoint Document"});
    // Heap copies that end where the size says: a read past shows under ASAN.
    struct Row {
        uint32_t size;
        const char* ext;
    };
    const Row rows[] = {
        {0, ""}, {8, ""}, {75, ""},
        {76, "doc"},    // the header tests pass; no directory in reach
        {511, "doc"},
        {1024, "doc"},  // the FAT is in, the directory (sector 1) is not
        {1535, "doc"},
        {1536, "ppt"},
    };
    for (const Row& r : rows) {
        bytes cut(file.begin(), file.begin() + r.size);
        EXPECT_EQ(ext_of(cut, r.size), r.ext) << r.size;
    }
}

TEST_F(Ole, ExtensionFromTheDirectoryInTheFirstBlock)
{
    struct Row {
        std::vector<std::string> names;  // after the root entry
        uint16_t major;
        const char* ext;
    };
    const std::string wilcom = std::string("\x05") + "WilcomDesignInformationDDD";
    const Row rows[] = {
        {{"PowerPoint Document"}, 3, "ppt"},
        {{"Workbook"}, 3, "xls"},
        // A named stream answers at once; "Workbook" only after the sector.
        {{"Workbook", "PowerPoint Document"}, 3, "ppt"},
        {{"Workbook", "x", "Scene"}, 3, "max"},
        {{"Scene"}, 3, "max"},
        {{"Licom"}, 3, "amb"},
        {{"CONTENTS"}, 3, "wps"},
        {{"PageMaker"}, 3, "p65"},
        {{"JNBVersion"}, 3, "jnb"},
        {{"ImagesStore"}, 3, "albm"},
        {{"WksSSWorkBook"}, 3, "xlr"},
        {{"VisioDocument"}, 3, "vsd"},
        {{"swXmlContents"}, 3, "sldprt"},
        {{"StarCalcDocument"}, 3, "sdc"},
        {{"StarDrawDocument3"}, 3, "sda"},
        {{"NativeContent_MAIN"}, 3, "qpw"},
        {{"StarWriterDocument"}, 3, "sdw"},
        {{"__nameid_version1.0"}, 3, "msg"},
        {{"ISolidWorksInformation"}, 3, "sldprt"},
        {{wilcom}, 3, "emb"},
        // Thumbnail stores.
        {{"1", "Catalog"}, 3, "db"},
        {{"1", "2"}, 3, "db"},
        {{"1", "Catalog2"}, 3, "db"},
        {{"Catalog", "1"}, 3, "doc"},
        {{"1"}, 3, "doc"},
        // "Dgn..." counts only as the second entry of a sector.
        {{"DgnFile"}, 3, "dgn"},
        {{"x", "DgnFile"}, 3, "doc"},
        // Names of the rename hook only, and near misses.
        {{"doc.det"}, 3, "doc"},
        {{"manifest.camxml"}, 3, "doc"},
        {{kSummaryName}, 3, "doc"},
        {{"workbook"}, 3, "doc"},
        {{"PowerPoint"}, 3, "doc"},
        // The second directory sector (512-byte sectors hold four entries)...
        {{"a", "b", "c", "PowerPoint Document"}, 3, "ppt"},
        // ...but only the first four entries of a sector are looked at.
        {{"a", "b", "c", "PowerPoint Document"}, 4, "doc"},
        {{"a", "PowerPoint Document"}, 4, "ppt"},
    };
    for (const Row& r : rows) {
        std::string what;
        for (const std::string& n : r.names)
            what += n + "|";
        EXPECT_EQ(ext_of(ole_with(r.names, r.major)), r.ext) << what << " v" << r.major;
    }
}

TEST_F(Ole, UnusedEntryEndsTheHeaderScanOfASector)
{
    OleBuilder b;
    b.name("", 0);
    b.name("PowerPoint Document");
    EXPECT_EQ(ext_of(b.build()), "doc");
}

TEST_F(Ole, StoredNameLengthMustMatch)
{
    bytes file = ole_with({"Workbook"});
    // Entry 1 of the directory in sector 1: name length 18 becomes 20.
    put_le16(file.data() + 2 * 512 + 128 + 64, 20);
    EXPECT_EQ(ext_of(file), "doc");
}

TEST_F(Ole, TextsInTheFirstBlockWhenNoStreamNameIsKnown)
{
    struct Row {
        std::vector<std::string> names;
        std::vector<std::string> texts;  // 8-bit, placed after the file
        const char* ext;
    };
    const Row rows[] = {
        {{}, {}, "doc"},
        {{}, {"Book"}, "xls"},
        {{}, {"Calc"}, "xls"},
        {{}, {"WordDocument", "Book"}, "doc"},
        {{}, {"Book", "StarCalc"}, "sdc"},  // table order, not text order
        {{}, {"Power"}, "ppt"},
        {{}, {"AccessObjSiteData"}, "mdb"},
        {{}, {"Visio"}, "vsd"},
        {{}, {"SfxDocument"}, "sdw"},
        {{}, {"CPicPage"}, "fla"},
        {{}, {"Microsoft Publisher"}, "pub"},
        {{}, {"MSWorksDBDoc"}, "wdb"},
        {{}, {"MetaStock"}, "mws"},
        {{}, {"StarImpress"}, "sdd"},
        // A stream name decides first; two texts then refine it.
        {{"StarDrawDocument3"}, {"StarImpress"}, "sdd"},
        {{"StarDrawDocument3"}, {"Book"}, "sda"},
        {{"CONTENTS"}, {"Microsoft Publisher"}, "pub"},
        {{"PowerPoint Document"}, {"WordDocument"}, "ppt"},
    };
    for (const Row& r : rows) {
        bytes file = ole_with(r.names);
        size_t at = file.size() + 100;
        std::string what;
        for (const std::string& t : r.texts) {
            put_text(file, at, t);
            at += t.size() + 50;
            what += t + "|";
        }
        EXPECT_EQ(ext_of(file), r.ext) << what;
    }
    // The text reaches the window's last byte.
    bytes file = ole_with({});
    bytes w = window_of(file);
    memcpy(w.data() + kWindow - 4, "Book", 4);
    EXPECT_EQ(ext_of(w, kWindow), "xls");
    EXPECT_EQ(ext_of(w, kWindow - 1), "doc");
}

TEST_F(Ole, DamagedDirectoryChainsEndTheScan)
{
    // The directory sector chains to itself: the walk stops after at most
    // as many sectors as the FAT has entries.
    OleBuilder loop;
    loop.name("x");
    bytes file = loop.build();
    loop.set_fat(file, loop.directory_first, loop.directory_first);
    EXPECT_EQ(ext_of(file), "doc");

    // A directory sector past the FAT's entries is not read.
    OleBuilder far;
    far.name("PowerPoint Document");
    file = far.build();
    put_le32(file.data() + 48, 128);
    EXPECT_EQ(ext_of(file), "doc");
    put_le32(file.data() + 48, kEnd);
    EXPECT_EQ(ext_of(file), "doc");

    // The FAT's first sector lies outside the window.
    file = ole_with({"PowerPoint Document"});
    put_le32(file.data() + 76, 200);
    EXPECT_EQ(ext_of(file), "doc");
    put_le32(file.data() + 76, kEnd);
    EXPECT_EQ(ext_of(file), "doc");
}

// ---- carving kept files: the rename hooks ------------------------------------

constexpr uint64_t kFileAt = 16 * 512;  // names start "f0000016."

// Carves `file` from a memory disk as the loop would: the header check on the
// first block's window, the file's blocks appended to its virtual file (all
// of them, or `kept` bytes), then the rename hook. The final name, or "" when
// the header check refused.
// A 4 MiB memory disk, made the carving source, holding `file` at kFileAt
// and `fill` bytes up to 2 MiB after it. Its bytes stay reachable through
// `disk`; the caller ends the source with end_source.
KVDisk* source_with(const bytes& file, uint8_t fill, std::vector<uint8_t>** disk)
{
    mem_disk_options opt;
    opt.size = 4 << 20;
    disk_record* record = mem_disk_new(opt);
    *disk = &mem_disk_state_of(record)->bytes;
    std::fill((*disk)->begin() + kFileAt, (*disk)->begin() + kFileAt + (2 << 20), fill);
    std::copy(file.begin(), file.end(), (*disk)->begin() + kFileAt);
    auto* source = new KVDisk(record);
    kvset_source_disk(source);
    return source;
}

void end_source(KVDisk* source)
{
    kvcollect_descriptors();
    kvset_source_disk(nullptr);
    delete source;
}

std::string carve_and_rename(const bytes& file, header_check_fn check, uint64_t kept = 0)
{
    std::vector<uint8_t>* bytes_of_disk = nullptr;
    KVDisk* source = source_with(file, 0, &bytes_of_disk);
    const std::vector<uint8_t>& disk = *bytes_of_disk;

    const bytes w(disk.begin() + kFileAt, disk.begin() + kFileAt + kWindow);
    carve_record current = empty_record();
    carve_record r = empty_record();
    std::string name;
    if (check(w.data(), kWindow, 0, &current, &r) != 0) {
        snprintf(r.carved_name, sizeof r.carved_name, "f%07u.%s", static_cast<unsigned>(kFileAt / 512),
                 r.carved_ext);
        kvfile_handle* h = kvfopen(r.carved_name);
        kvappend_block(kFileAt, kept != 0 ? kept : (file.size() + 511) / 512 * 512, h);
        if (r.rename_hook != nullptr)
            r.rename_hook(&r);
        name = kvfopen(r.carved_name)->descriptor->GetName();
    }
    end_source(source);
    return name;
}

// Carves `file` (foreign bytes 0xAA after it) as the carving loop does, in
// blocks of `block` bytes through the virtual file layer, with the block
// check the header check chose. The size kept at the stop; 0 when the check
// never stopped (the file would grow as one without an end).
uint64_t carve_to_stop(const bytes& file, header_check_fn check, uint32_t block)
{
    std::vector<uint8_t>* bytes_of_disk = nullptr;
    KVDisk* source = source_with(file, 0xAA, &bytes_of_disk);
    const std::vector<uint8_t>& disk = *bytes_of_disk;

    const bytes w(disk.begin() + kFileAt, disk.begin() + kFileAt + kWindow);
    carve_record current = empty_record();
    carve_record r = empty_record();
    uint64_t kept = 0;
    EXPECT_EQ(check(w.data(), kWindow, 0, &current, &r), 1);
    strcpy(r.carved_name, "f0000016.doc");
    r.vfile = kvfopen(r.carved_name);
    for (uint64_t at = kFileAt; at + block <= kFileAt + (2 << 20) && r.block_check != nullptr; at += block) {
        kvappend_block(at, block, r.vfile);
        const uint32_t status = r.block_check(disk.data() + at - block, 2 * block, &r);
        if (r.size_fixed == 0)
            r.carved_size += block;
        if (status == BLOCK_STOP) {
            kept = r.carved_size;
            break;
        }
    }
    end_source(source);
    return kept;
}

TEST_F(Ole, EndsAfterTheLastSectorItsTableUses)
{
    auto with_stream = [](uint16_t major) {
        OleBuilder b(major);
        b.stream("Large", bytes(20000, 0x33));
        b.stream("Small", bytes(300, 0x44));
        return b.build();
    };
    const bytes plain = with_stream(3);
    // The table moved to a sector after the streams: the check waits for it.
    bytes fat_last = plain;
    const auto last = static_cast<uint32_t>(plain.size() / 512 - 1);
    append(fat_last, bytes(plain.begin() + 512, plain.begin() + 1024));
    put_le32(fat_last.data() + 76, last);
    put_le32(fat_last.data() + fat_last.size() - 512, kFree);  // sector 0 free now
    put_le32(fat_last.data() + fat_last.size() - 512 + 4 * last, 0xFFFFFFFD);
    // Sectors at the end that the table calls free are not part of the file.
    bytes free_tail = plain;
    append(free_tail, bytes(3 * 512, 0x55));
    // The table listed far beyond anything carved: never read.
    bytes fat_far = plain;
    put_le32(fat_far.data() + 76, 0x7FFFFF00);
    // Every sector free: no end to take.
    bytes all_free = plain;
    for (size_t i = 0; i < 128; ++i)
        put_le32(all_free.data() + 512 + 4 * i, kFree);

    struct Row {
        const char* what;
        bytes file;
        uint32_t block;
        uint64_t kept;  // 0: no stop
    };
    const Row rows[] = {
        {"table first, 512-byte blocks", plain, 512, plain.size()},
        {"table first, 4096-byte blocks", plain, 4096, plain.size()},
        {"table last", fat_last, 512, fat_last.size()},
        {"table last, 4096-byte blocks", fat_last, 4096, fat_last.size()},
        {"free sectors at the end", free_tail, 512, plain.size()},
        {"4096-byte sectors", with_stream(4), 512, with_stream(4).size()},
        {"table out of reach", fat_far, 512, 0},
        {"every sector free", all_free, 512, 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(carve_to_stop(r.file, check_, r.block), r.kept) << r.what;
}

class OleRename : public Ole {};

TEST_F(OleRename, TitleAndApplicationNameOfTheSummary)
{
    const bytes budget = summary({{18, 30, lpstr("Microsoft Excel")}, {2, 30, lpstr("Budget")}});
    // In the mini stream, as writers keep small streams.
    OleBuilder mini;
    mini.stream(kSummaryName, budget);
    const bytes in_mini = mini.build();
    EXPECT_EQ(ext_of(in_mini), "doc");
    EXPECT_EQ(carve_and_rename(in_mini, check_), "f0000016_Budget.xls");
    // In sectors of its own (the cutoff is below its size).
    OleBuilder plain(3, 64);
    plain.stream(kSummaryName, budget);
    EXPECT_EQ(carve_and_rename(plain.build(), check_), "f0000016_Budget.xls");
    // Version 4, 4096-byte sectors.
    OleBuilder v4(4);
    v4.stream(kSummaryName, budget);
    EXPECT_EQ(carve_and_rename(v4.build(), check_), "f0000016_Budget.xls");
}

TEST_F(OleRename, ApplicationNames)
{
    struct Row {
        std::vector<std::string> names_before;  // directory entries before the summary
        std::vector<Prop> props;
        const char* renamed;
    };
    const Row rows[] = {
        {{}, {{18, 30, lpstr("MicroStation 8")}}, "f0000016.dgn"},
        {{}, {{18, 30, lpstr("Microsoft Word 8.0")}}, "f0000016.doc"},
        {{}, {{18, 30, lpstr("Microsoft PowerPoint")}}, "f0000016.ppt"},
        {{}, {{18, 30, lpstr("Microsoft Office Word")}}, "f0000016.doc"},
        {{}, {{18, 30, lpstr("TurboCAD for Windows")}}, "f0000016.tcw"},
        {{}, {{18, 30, lpstr("TurboCAD pour Windows")}}, "f0000016.tcw"},
        {{"Scene"}, {{18, 30, lpstr("TurboCAD for Windows 2")}}, "f0000016.max"},
        {{"swXmlContents"}, {{18, 30, lpstr("Microsoft Excel")}}, "f0000016.sldprt"},
        {{"Scene"}, {{18, 30, lpstr("Microsoft Excel")}}, "f0000016.xls"},
        {{"Scene"}, {{18, 30, lpstr("Unknown Writer")}}, "f0000016.max"},
        {{}, {{18, 31, lpwstr("Delcam PowerSHAPE")}}, "f0000016.psmodel"},
        // Any other UTF-16 name drops what the directory said so far: the
        // header check's extension stays.
        {{"manifest.camxml"}, {{18, 30, lpstr("Unknown Writer")}}, "f0000016.camrec"},
        {{"manifest.camxml"}, {{18, 31, lpwstr("Other")}}, "f0000016.doc"},
        {{"PowerPoint Document"}, {{18, 31, lpwstr("Other")}}, "f0000016.ppt"},
        // Property 18 of another type and a UTF-16 title are not read.
        {{"Scene"}, {{18, 3, bytes{1, 0, 0, 0}}, {2, 31, lpwstr("T")}}, "f0000016.max"},
        // Only the first 8-bit title counts.
        {{}, {{2, 30, lpstr("One")}, {2, 30, lpstr("Two")}}, "f0000016_One.doc"},
    };
    for (const Row& r : rows) {
        OleBuilder b;
        for (const std::string& n : r.names_before)
            b.name(n);
        b.stream(kSummaryName, summary(r.props));
        EXPECT_EQ(carve_and_rename(b.build(), check_), r.renamed) << r.renamed;
    }
    // A name later in the directory counts again.
    OleBuilder after;
    after.stream(kSummaryName, summary({{18, 31, lpwstr("Other")}}));
    after.name("manifest.camxml");
    EXPECT_EQ(carve_and_rename(after.build(), check_), "f0000016.camrec");
}

TEST_F(OleRename, TitlesBecomeSafeUtf8NameParts)
{
    struct Row {
        std::string title;
        const char* renamed;
    };
    const Row rows[] = {
        {"a\\b", "f0000016_a_b.doc"},
        {"../x:y", "f0000016_.._x_y.doc"},
        {"\xD4\xA4\xCB\xE3", "f0000016_预算.doc"},  // 8-bit GBK
        {"预算", "f0000016_预算.doc"},               // already UTF-8
    };
    for (const Row& r : rows) {
        OleBuilder b;
        b.stream(kSummaryName, summary({{2, 30, lpstr(r.title)}}));
        EXPECT_EQ(carve_and_rename(b.build(), check_), r.renamed) << r.renamed;
    }
    // The title ends at its first NUL.
    OleBuilder b;
    b.stream(kSummaryName, summary({{2, 30, lpstr(std::string("ab\0cd", 5))}}));
    EXPECT_EQ(carve_and_rename(b.build(), check_), "f0000016_ab.doc");
}

TEST_F(OleRename, DirectoryNamesOfTheWholeDirectory)
{
    struct Row {
        std::vector<std::string> names;
        const char* renamed;
    };
    const std::string wilcom = std::string("\x05") + "WilcomDesignInformationDDD";
    const Row rows[] = {
        {{"doc.det"}, "f0000016.psmodel"},
        {{"x", "doc.det"}, "f0000016.doc"},  // only as a sector's second entry
        {{"Version"}, "f0000016.snt"},
        {{"manifest.camxml"}, "f0000016.camrec"},
        {{"file_COMPANY_FILE"}, "f0000016.qbb"},
        {{"PowerPoint Document", "Workbook"}, "f0000016.ppt"},
        {{"Workbook", "PowerPoint Document"}, "f0000016.ppt"},
        {{"Workbook"}, "f0000016.xls"},
        // The last match wins, also past the first four entries.
        {{"Scene", "a", "b", "c", "d", "e", "Licom"}, "f0000016.amb"},
        {{"DgnX"}, "f0000016.dgn"},
        {{wilcom}, "f0000016.emb"},
        {{"nothing known"}, "f0000016.doc"},
    };
    for (const Row& r : rows) {
        OleBuilder b;
        for (const std::string& n : r.names)
            b.name(n);
        EXPECT_EQ(carve_and_rename(b.build(), check_), r.renamed) << r.renamed;
    }
    // Unused entries are skipped, not a stop as in the header scan.
    OleBuilder gap;
    gap.name("", 0);
    gap.name("PowerPoint Document");
    EXPECT_EQ(carve_and_rename(gap.build(), check_), "f0000016.ppt");
}

TEST_F(OleRename, ImpressDrawingsKeepTheirExtension)
{
    OleBuilder b;
    b.name("StarDrawDocument3");
    bytes file = b.build();
    put_text(file, file.size() + 64, "StarImpress");
    EXPECT_EQ(ext_of(file), "sdd");
    EXPECT_EQ(carve_and_rename(file, check_), "f0000016.sdd");
    // Without the text the drawing is a drawing.
    EXPECT_EQ(carve_and_rename(b.build(), check_), "f0000016.sda");
}

TEST_F(OleRename, DamagedFilesKeepTheirName)
{
    const bytes good = [] {
        OleBuilder b;
        b.name("PowerPoint Document");
        b.stream(kSummaryName, summary({{2, 30, lpstr("T")}}));
        return b.build();
    }();
    // Header check: "ppt" (the first directory sector). Renamed when whole.
    ASSERT_EQ(carve_and_rename(good, check_), "f0000016_T.ppt");

    OleBuilder layout;
    layout.name("PowerPoint Document");
    layout.stream(kSummaryName, summary({{2, 30, lpstr("T")}}));
    bytes sample = layout.build();
    const uint32_t dir = layout.directory_first;

    // The carve ended before the directory.
    EXPECT_EQ(carve_and_rename(good, check_, (dir + 1) * 512), "f0000016.ppt");
    // A directory chain through a sector past the FAT's entries.
    bytes chain = sample;
    layout.set_fat(chain, dir, 5000);
    EXPECT_EQ(carve_and_rename(chain, check_), "f0000016.ppt");
    // A FAT sector past the end of the file.
    bytes fat = sample;
    put_le32(fat.data() + 44, 2);
    put_le32(fat.data() + 80, 3000);
    EXPECT_EQ(carve_and_rename(fat, check_), "f0000016.ppt");
    // A directory that chains to itself is walked a bounded number of times.
    bytes loop = sample;
    layout.set_fat(loop, dir, dir);
    EXPECT_EQ(carve_and_rename(loop, check_), "f0000016_T.ppt");
}

TEST_F(OleRename, FatListedInADifatSector)
{
    // 110 FAT sectors: 109 in the header, the last in a DIFAT sector. Every
    // listed FAT sector is the real one (sector 0) but the DIFAT's entry.
    OleBuilder b;
    b.name("manifest.camxml");
    bytes difat(512, 0xFF);
    const uint32_t difat_sector = b.add_chain(difat);
    bytes file = b.build();
    const uint32_t total_sectors = static_cast<uint32_t>(file.size() / 512 - 1);
    put_le32(file.data() + 44, 110);
    put_le32(file.data() + 68, difat_sector);
    put_le32(file.data() + 72, 1);
    for (int i = 0; i < 109; ++i)
        put_le32(file.data() + 76 + 4 * i, 0);
    uint8_t* list = file.data() + (difat_sector + 1) * 512;
    put_le32(list + 508, kEnd);

    struct Row {
        uint32_t listed;  // the 110th FAT sector
        const char* renamed;
    };
    const Row rows[] = {
        {0, "f0000016.camrec"},
        {total_sectors - 1, "f0000016.camrec"},
        {total_sectors + 100, "f0000016.doc"},  // past the end: no FAT
    };
    for (const Row& r : rows) {
        put_le32(list, r.listed);
        // The header check sees only the header's FAT sectors.
        EXPECT_EQ(ext_of(file), "doc");
        EXPECT_EQ(carve_and_rename(file, check_), r.renamed) << r.listed;
    }
    // More DIFAT sectors announced than the chain has: the chain's end stops the walk.
    put_le32(list, 0);
    put_le32(file.data() + 72, 3);
    EXPECT_EQ(carve_and_rename(file, check_), "f0000016.camrec");
}

TEST_F(OleRename, LoopingDirectoryUnderTheLargestFat)
{
    // Version 4 with every FAT sector the header rule allows (109 + 50 x 1023),
    // all of them sector 0, listed by one DIFAT sector that names itself as
    // the next: E is 52 million entries, and the directory chains to itself.
    OleBuilder b(4);
    b.name("manifest.camxml");
    const uint32_t difat_sector = b.add_chain(bytes(4096, 0));
    bytes file = b.build();
    put_le32(file.data() + 44, 109 + 50 * 1023);
    put_le32(file.data() + 68, difat_sector);
    put_le32(file.data() + 72, 50);
    for (int i = 0; i < 109; ++i)
        put_le32(file.data() + 76 + 4 * i, 0);
    put_le32(file.data() + (difat_sector + 1) * 4096 + 4092, difat_sector);
    b.set_fat(file, b.directory_first, b.directory_first);
    EXPECT_EQ(ext_of(file), "doc");
    EXPECT_EQ(carve_and_rename(file, check_), "f0000016.camrec");
}

TEST_F(OleRename, DamagedSummariesAreReadWithinTheStream)
{
    const bytes base = summary({{18, 30, lpstr("Microsoft Excel")}, {2, 30, lpstr("Budget")}});
    // Offsets in `base`: section at 48, pairs at 56 (id, offset) and 64.
    const uint32_t section = 48;
    const uint32_t title_value = section + le32(base.data() + section + 20);  // the title's type field
    const auto size = static_cast<uint32_t>(base.size());
    struct Row {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> patches;  // u32 at, value
        const char* renamed;
    };
    const Row rows[] = {
        {"intact", {}, "f0000016_Budget.xls"},
        {"not FE FF", {{0, 0xFEFF}}, "f0000016.doc"},
        {"section past the stream", {{44, 0x10000}}, "f0000016.doc"},
        {"section offset wraps", {{44, 0xFFFFFFF8}}, "f0000016.doc"},
        {"too many properties", {{section + 4, 0x20000000}}, "f0000016.doc"},
        {"property offset past the stream", {{section + 12, 0xFFFFFFFF}}, "f0000016.doc"},
        // The application name is read before the title goes wrong.
        {"title length past the stream", {{title_value + 4, 0xFFFFFFF0}}, "f0000016.xls"},
        {"title offset at the stream's end", {{section + 20, size - section - 4}}, "f0000016.xls"},
        {"title: no room for its length", {{size - 6, 30}, {section + 20, size - section - 6}}, "f0000016.xls"},
    };
    for (const Row& r : rows) {
        bytes s = base;
        for (const auto& [at, value] : r.patches)
            put_le32(s.data() + at, value);
        for (uint32_t cutoff : {4096u, 64u}) {  // mini stream and own sectors
            OleBuilder b(3, cutoff);
            b.stream(kSummaryName, s);
            EXPECT_EQ(carve_and_rename(b.build(), check_), r.renamed) << r.what << " cutoff " << cutoff;
        }
    }
}

TEST_F(OleRename, SummaryStreamSizesAndMiniStreamLimits)
{
    const bytes s = summary({{2, 30, lpstr("T")}});
    OleBuilder b;
    b.stream(kSummaryName, s);
    const bytes file = b.build();
    ASSERT_EQ(carve_and_rename(file, check_), "f0000016_T.doc");
    // The summary's entry is the second of the first directory sector.
    const uint32_t entry = (b.directory_first + 1) * 512 + 128;
    const uint32_t root = (b.directory_first + 1) * 512;
    struct Row {
        const char* what;
        uint32_t at;
        uint32_t value;
        const char* renamed;
    };
    const Row rows[] = {
        {"under 48 bytes", entry + 120, 47, "f0000016.doc"},
        {"cut before the title's text", entry + 120, 73, "f0000016.doc"},
        {"over 1 MiB", entry + 120, 1048577, "f0000016.doc"},
        {"mini sector past the mini FAT", entry + 116, 5000, "f0000016.doc"},
        {"mini sector past the mini stream reads zeros", entry + 116, 100, "f0000016.doc"},
        {"no mini-FAT sector", 64, 0, "f0000016.doc"},
        {"empty mini stream", root + 120, 0, "f0000016.doc"},
        {"mini stream of 1 MiB", root + 120, 1048576, "f0000016.doc"},
        {"mini stream past the file", root + 120, 1048575, "f0000016.doc"},
        {"mini FAT past the FAT", 60, 4000, "f0000016.doc"},
        {"huge mini-FAT count", 64, 0xFFFFFFFF, "f0000016_T.doc"},
    };
    for (const Row& r : rows) {
        bytes f = file;
        put_le32(f.data() + r.at, r.value);
        EXPECT_EQ(carve_and_rename(f, check_), r.renamed) << r.what;
    }
}

TEST_F(OleRename, HookOnAFileThatIsNoDocument)
{
    // The hook reads the kept file itself: another header there renames nothing.
    mem_disk_options opt;
    disk_record* record = mem_disk_new(opt);
    bytes file = ole_with({"PowerPoint Document"});
    std::copy(file.begin(), file.end(), mem_disk_state_of(record)->bytes.begin() + kFileAt);
    put_le16(mem_disk_state_of(record)->bytes.data() + kFileAt + 30, 10);
    auto* source = new KVDisk(record);
    kvset_source_disk(source);
    carve_record r = empty_record();
    strcpy(r.carved_name, "f0000016.doc");
    kvappend_block(kFileAt, file.size(), kvfopen(r.carved_name));
    const bytes w = window_of(file);
    ASSERT_EQ(check_(w.data(), kWindow, 0, &current_, &r), 1);
    strcpy(r.carved_name, "f0000016.doc");
    r.rename_hook(&r);
    EXPECT_EQ(kvfopen(r.carved_name)->descriptor->GetName(), "f0000016.doc");
    // An empty carved file.
    strcpy(r.carved_name, "f0000024.doc");
    r.rename_hook(&r);
    EXPECT_EQ(kvfopen(r.carved_name)->descriptor->GetName(), "f0000024.doc");
    kvcollect_descriptors();
    kvset_source_disk(nullptr);
    delete source;
}

// ---- ZIP archives ----------------------------------------------------------------

uint32_t crc32_of(const std::string& data)
{
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

struct Member {
    std::string name;
    std::string data;
};

// A stored (uncompressed) archive: local headers and data, central
// directory, end record.
bytes make_zip(const std::vector<Member>& members)
{
    bytes out;
    bytes central;
    auto le16_to = [](bytes& b, uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto le32_to = [&](bytes& b, uint32_t v) {
        le16_to(b, static_cast<uint16_t>(v));
        le16_to(b, static_cast<uint16_t>(v >> 16));
    };
    for (const Member& m : members) {
        const auto offset = static_cast<uint32_t>(out.size());
        const uint32_t crc = crc32_of(m.data);
        const auto size = static_cast<uint32_t>(m.data.size());
        le32_to(out, 0x04034B50);
        le16_to(out, 10);
        le16_to(out, 0);
        le16_to(out, 0);
        le16_to(out, 0x6000);
        le16_to(out, 0x5A21);
        le32_to(out, crc);
        le32_to(out, size);
        le32_to(out, size);
        le16_to(out, static_cast<uint16_t>(m.name.size()));
        le16_to(out, 0);
        out.insert(out.end(), m.name.begin(), m.name.end());
        out.insert(out.end(), m.data.begin(), m.data.end());

        le32_to(central, 0x02014B50);
        le16_to(central, 0x031E);
        le16_to(central, 10);
        le16_to(central, 0);
        le16_to(central, 0);
        le16_to(central, 0x6000);
        le16_to(central, 0x5A21);
        le32_to(central, crc);
        le32_to(central, size);
        le32_to(central, size);
        le16_to(central, static_cast<uint16_t>(m.name.size()));
        le16_to(central, 0);
        le16_to(central, 0);
        le16_to(central, 0);
        le16_to(central, 0);
        le32_to(central, 0);
        le32_to(central, offset);
        central.insert(central.end(), m.name.begin(), m.name.end());
    }
    const auto central_at = static_cast<uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    le32_to(out, 0x06054B50);
    le16_to(out, 0);
    le16_to(out, 0);
    le16_to(out, static_cast<uint16_t>(members.size()));
    le16_to(out, static_cast<uint16_t>(members.size()));
    le32_to(out, static_cast<uint32_t>(central.size()));
    le32_to(out, central_at);
    le16_to(out, 0);
    return out;
}

class Zip : public ::testing::Test {
protected:
    void SetUp() override
    {
        check_ = registered(zip_register).check;
        current_ = empty_record();
        candidate_ = empty_record();
    }
    void TearDown() override
    {
        DisableAllFileTypes();
        free_signature_registry();
        free_signature_index();
    }

    int check(const bytes& buffer, uint32_t size, uint32_t safe_only = 0)
    {
        candidate_ = empty_record();
        return check_(buffer.data(), size, safe_only, &current_, &candidate_);
    }
    // The extension chosen, or "" when refused.
    std::string ext_of(const bytes& file, uint32_t safe_only = 0)
    {
        const bytes w = window_of(file);
        if (check(w, kWindow, safe_only) == 0)
            return "";
        return candidate_.carved_ext != nullptr ? candidate_.carved_ext : "(null)";
    }

    // The block check that an archive gets.
    block_check_fn eocd_check()
    {
        EXPECT_EQ(ext_of(make_zip({{"a.txt", "x"}})), "zip");
        return candidate_.block_check;
    }

    header_check_fn check_ = nullptr;
    carve_record current_;
    carve_record candidate_;
};

TEST_F(Zip, RegistersBothSignaturesAndIsFoundThroughTheIndexAlone)
{
    const Registered r = registered(zip_register);
    ASSERT_EQ(r.signatures.size(), 2u);
    EXPECT_EQ(r.signatures[0], (std::pair<uint32_t, bytes>{0, {'P', 'K', 3, 4}}));
    EXPECT_EQ(r.signatures[1], (std::pair<uint32_t, bytes>{0, {'P', 'K', '0', '0', 'P', 'K', 3, 4}}));

    DisableAllFileTypes();
    ASSERT_EQ(SetFileTypeEnabled("zip", 1), 1);
    format_stats* stats = build_format_statistics(file_type_list);
    ASSERT_EQ(stats[0].hint, &zip_hint);

    bytes archive = window_of(make_zip({{"a.txt", "hello"}}));
    EXPECT_EQ(signature_lookup(archive.data(), kWindow, 0, &current_, &candidate_), &stats[0]);
    EXPECT_STREQ(candidate_.carved_ext, "zip");
    bytes split = window_of(bytes{'P', 'K', '0', '0'});
    std::copy_n(archive.begin(), kWindow - 4, split.begin() + 4);
    EXPECT_EQ(signature_lookup(split.data(), kWindow, 0, &current_, &candidate_), &stats[0]);
    bytes moved(kWindow, 0);
    std::copy_n(archive.begin(), kWindow - 1, moved.begin() + 1);
    EXPECT_EQ(signature_lookup(moved.data(), kWindow, 0, &current_, &candidate_), nullptr);
    free(stats);
}

TEST_F(Zip, FirstMemberNamesTheFile)
{
    struct Row {
        const char* what;
        std::vector<Member> members;
        const char* ext;
        bool hook;
    };
    auto mimetype = [](const std::string& type) {
        return std::vector<Member>{{"mimetype", type}, {"content.xml", "<x/>"}};
    };
    const std::string ooxml_types = "<Types><Override PartName=\"/";
    const Row rows[] = {
        {"openraster", mimetype("image/openraster"), "ora", false},
        {"calc", mimetype("application/vnd.sun.xml.calc"), "sxc", false},
        {"draw", mimetype("application/vnd.sun.xml.draw"), "sxd", false},
        {"impress", mimetype("application/vnd.sun.xml.impress"), "sxi", false},
        {"writer", mimetype("application/vnd.sun.xml.writer"), "sxw", false},
        {"odt", mimetype("application/vnd.oasis.opendocument.text"), "odt", false},
        {"odg", mimetype("application/vnd.oasis.opendocument.graphics"), "odg", false},
        {"ods", mimetype("application/vnd.oasis.opendocument.spreadsheet"), "ods", false},
        {"odp", mimetype("application/vnd.oasis.opendocument.presentation"), "odp", false},
        {"krita", mimetype("application/x-krita"), "kra", false},
        {"krita, longer", mimetype("application/x-krita-extra"), "kra", false},
        {"another type", mimetype("application/epub+zip"), "sxw", false},
        // The size must equal the text's: a longer member is another type.
        {"odt prefix of a longer type", mimetype("application/vnd.oasis.opendocument.textual"), "sxw", false},
        {"docx", {{"[Content_Types].xml", ooxml_types + "word/document.xml\"/></Types>"}}, "docx", true},
        {"xlsx", {{"[Content_Types].xml", ooxml_types + "xl/workbook.xml\"/></Types>"}}, "xlsx", true},
        {"pptx", {{"[Content_Types].xml", ooxml_types + "ppt/presentation.xml\"/></Types>"}}, "pptx", true},
        {"word beats xl", {{"[Content_Types].xml", "xl/ word/"}}, "docx", true},
        {"xl beats ppt", {{"[Content_Types].xml", "ppt/ xl/"}}, "xlsx", true},
        {"no part named", {{"[Content_Types].xml", "<Types/>"}}, "docx", true},
        {"renoise", {{"Song.xml", "<x/>"}}, "xrns", false},
        {"sweet home", {{"Home", "data"}}, "sh3d", false},
        // Packages written with their relationships or properties first.
        {"docx, relationships first",
         {{"_rels/.rels", "<Relationships/>"}, {"docProps/core.xml", "<x/>"}, {"word/document.xml", "<w/>"}},
         "docx", true},
        {"xlsx, properties first", {{"docProps/app.xml", "<x/>"}, {"xl/workbook.xml", "<x/>"}}, "xlsx", true},
        {"pptx, relationships first", {{"_rels/.rels", "<x/>"}, {"ppt/presentation.xml", "<x/>"}}, "pptx", true},
        {"relationships, no main part", {{"_rels/.rels", "<x/>"}, {"a.txt", "y"}}, "zip", true},
        {"a folder named in data only", {{"_rels/.rels", "word/document.xml"}}, "zip", true},
        {"folder entry of the properties", {{"docProps/", ""}, {"word/document.xml", "<w/>"}}, "zip", true},
        {"plain", {{"a.txt", "hello"}}, "zip", true},
        {"longer name", {{"mimetypes", "image/openraster"}}, "zip", true},
        {"shorter name", {{"Hom", "x"}}, "zip", true},
        {"no name", {{"", "x"}}, "zip", true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ext_of(make_zip(r.members)), r.ext) << r.what;
        EXPECT_EQ(candidate_.rename_hook != nullptr, r.hook) << r.what;
        EXPECT_EQ(candidate_.min_size, 21u) << r.what;
        EXPECT_NE(candidate_.block_check, nullptr) << r.what;
        EXPECT_EQ(candidate_.expected_size, 0u) << r.what;
    }
}

TEST_F(Zip, MimetypeSizeAndPartPositions)
{
    // The right text with a compressed size one short is no longer "odt".
    bytes odt = make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"}});
    EXPECT_EQ(ext_of(odt), "odt");
    put_le32(odt.data() + 18, 38);
    EXPECT_EQ(ext_of(odt), "sxw");
    // Krita needs no size.
    bytes kra = make_zip({{"mimetype", "application/x-krita"}});
    put_le32(kra.data() + 18, 1000);
    EXPECT_EQ(ext_of(kra), "kra");

    // "xl/" counts only in the first 2000 bytes; "word/" and "ppt/" anywhere.
    struct Row {
        const char* part;
        size_t at;
        const char* ext;
    };
    const Row rows[] = {
        {"xl/", 1900, "xlsx"}, {"xl/", 1999, "xlsx"}, {"xl/", 2000, "docx"}, {"xl/", 2100, "docx"},
        {"ppt/", 60000, "pptx"}, {"word/", 65000, "docx"}, {"ppt/", kWindow - 4, "pptx"},
    };
    for (const Row& r : rows) {
        bytes w = window_of(make_zip({{"[Content_Types].xml", "<Types/>"}}));
        memcpy(w.data() + r.at, r.part, strlen(r.part));
        ASSERT_EQ(check(w, kWindow), 1);
        EXPECT_STREQ(candidate_.carved_ext, r.ext) << r.part << " at " << r.at;
    }
    // A part name cut by the end of the buffer is not seen.
    bytes w = window_of(make_zip({{"[Content_Types].xml", "<Types/>"}}));
    memcpy(w.data() + kWindow - 4, "ppt/", 4);
    ASSERT_EQ(check(w, kWindow - 1), 1);
    EXPECT_STREQ(candidate_.carved_ext, "docx");
}

TEST_F(Zip, OpenFilesThatRefuseANewArchive)
{
    format_stats zip{&zip_hint};
    format_stats doc{&doc_hint};
    format_stats jpg{&jpg_hint};
    const bytes plain = make_zip({{"a.txt", "hello"}});
    const bytes macro = make_zip({{"macrolog_1.mac", "x"}});
    const bytes macro2 = make_zip({{"macrolog_1.mac2", "x"}});
    bytes split(4, 0);
    memcpy(split.data(), "PK00", 4);
    append(split, plain);
    struct Row {
        const char* what;
        format_stats* open;
        const char* open_ext;
        const bytes* file;
        uint32_t safe_only;
        int accepted;
    };
    const Row rows[] = {
        {"nothing open", nullptr, nullptr, &plain, 0, 1},
        {"zip open", &zip, "zip", &plain, 0, 0},
        {"zip open, docx", &zip, "docx", &plain, 0, 0},
        {"zip open, block-size detection", &zip, "zip", &plain, 1, 1},
        {"jpg open", &jpg, "jpg", &plain, 0, 1},
        {"split marker, zip open", &zip, "zip", &split, 0, 1},
        {"macro log in a doc", &doc, "doc", &macro, 0, 0},
        {"macro log in a doc, safe", &doc, "doc", &macro, 1, 0},
        {"macro log in a psmodel", &doc, "psmodel", &macro, 0, 0},
        {"longer macro name", &doc, "doc", &macro2, 0, 0},  // 14 bytes compared
        {"macro log in an xls", &doc, "xls", &macro, 0, 1},
        {"other member in a doc", &doc, "doc", &plain, 0, 1},
        {"macro log in a jpg", &jpg, "doc", &macro, 0, 1},
    };
    for (const Row& r : rows) {
        current_ = empty_record();
        current_.stats = r.open;
        current_.carved_ext = r.open_ext;
        const bytes w = window_of(*r.file);
        EXPECT_EQ(check(w, kWindow, r.safe_only), r.accepted) << r.what;
    }
    current_ = empty_record();
    EXPECT_EQ(check_(window_of(plain).data(), kWindow, 0, nullptr, &candidate_), 1);
}

TEST_F(Zip, SplitArchiveMarker)
{
    bytes split = {'P', 'K', '0', '0'};
    const bytes plain = make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"}});
    append(split, plain);
    ASSERT_EQ(ext_of(split), "zip");
    EXPECT_EQ(candidate_.min_size, 0u);
    EXPECT_EQ(candidate_.rename_hook, nullptr);
    EXPECT_EQ(candidate_.block_check, &block_check_until_zeros);
    // Ends with the first all-zero block that follows an all-zero block.
    const uint32_t b = 512;
    bytes area(b * 8, 0);
    std::copy(split.begin(), split.end(), area.begin() + b);
    uint32_t stopped = 0;
    for (uint32_t k = 1; k < 8 && stopped == 0; ++k) {
        if (candidate_.block_check(area.data() + (k - 1) * b, 2 * b, &candidate_) == BLOCK_STOP)
            stopped = k;
        candidate_.carved_size += b;
    }
    EXPECT_EQ(stopped, 3u);
    // "PK00" alone or followed by something else is nothing.
    EXPECT_EQ(ext_of(bytes{'P', 'K', '0', '0', 'P', 'K', 5, 6}), "");
}

TEST_F(Zip, ShortBuffersAreReadOnlyWithinTheirSize)
{
    const bytes odt = make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"}});
    const bytes xlsx = make_zip({{"[Content_Types].xml", "xl/"}});
    bytes split = {'P', 'K', '0', '0'};
    append(split, odt);
    struct Row {
        const bytes* file;
        uint32_t size;
        const char* ext;
    };
    const Row rows[] = {
        {&odt, 0, ""},     {&odt, 4, ""},      {&odt, 29, ""},
        {&odt, 30, "zip"},  // the name is not in the buffer
        {&odt, 37, "zip"}, {&odt, 38, "sxw"}, {&odt, 76, "sxw"}, {&odt, 77, "odt"},
        {&xlsx, 48, "zip"}, {&xlsx, 49, "docx"}, {&xlsx, 51, "docx"}, {&xlsx, 52, "xlsx"},
        {&split, 7, ""},   {&split, 8, "zip"},
    };
    for (const Row& r : rows) {
        bytes cut(r.file->begin(), r.file->begin() + r.size);
        candidate_ = empty_record();
        const int accepted = check_(cut.data(), r.size, 0, &current_, &candidate_);
        EXPECT_EQ(accepted != 0 ? std::string(candidate_.carved_ext) : std::string(), r.ext) << r.size;
    }
}

TEST_F(Zip, EndRecordEndsTheArchiveExactly)
{
    const uint32_t b = 512;
    struct Row {
        const char* what;
        int64_t at;            // window offset of the record, -1: none
        uint64_t carved_size;  // before this block
        int64_t directory_end;  // the record's directory ends this far from the record's offset
        uint16_t comment;
        uint32_t expected;
        uint64_t carved_after;  // carved_size after the check
    };
    const Row rows[] = {
        {"none", -1, 512, 0, 0, BLOCK_CONTINUE, 512},
        {"in the block", b + 100, 512, 0, 0, BLOCK_STOP, 612 + 22},
        {"in the previous block", 100, 512, 0, 0, BLOCK_STOP, 100 + 22},
        {"across the two blocks", b - 2, 512, 0, 0, BLOCK_STOP, 510 + 22},
        {"with a comment", b + 100, 512, 0, 300, BLOCK_STOP, 612 + 22 + 300},
        {"last whole record", 2 * b - 22, 512, 0, 0, BLOCK_STOP, 1024},
        // Offsets counted from a program before the first member.
        {"self-extractor", b + 100, 512, 4000, 0, BLOCK_STOP, 612 + 22},
        // Read whole with the next block.
        {"cut by the window end", 2 * b - 21, 512, 0, 0, BLOCK_CONTINUE, 512},
        // The end record of an archive stored as a member of this one.
        {"record of another archive", b + 100, 512, -40, 0, BLOCK_CONTINUE, 512},
        // The archive's first block: what lies before it is another file's.
        {"before the archive", 100, 0, 0, 0, BLOCK_CONTINUE, 0},
        {"across into the first block", b - 2, 0, 0, 0, BLOCK_CONTINUE, 0},
        {"in the first block", b + 30, 0, 0, 0, BLOCK_STOP, 30 + 22},
    };
    for (const Row& r : rows) {
        bytes window(2 * b, 0x5A);
        carve_record rec = empty_record();
        rec.carved_size = r.carved_size;
        if (r.at >= 0) {
            bytes end = make_zip({});
            const uint64_t at = r.carved_size + r.at - b;
            put_le32(end.data() + 12, 10);
            put_le32(end.data() + 16, static_cast<uint32_t>(at - 10 + r.directory_end));
            end[20] = static_cast<uint8_t>(r.comment);
            end[21] = static_cast<uint8_t>(r.comment >> 8);
            // A record cut by the window's end keeps only the bytes that fit.
            std::copy_n(end.begin(), std::min<size_t>(end.size(), window.size() - r.at), window.begin() + r.at);
        }
        EXPECT_EQ(eocd_check()(window.data(), 2 * b, &rec), r.expected) << r.what;
        EXPECT_EQ(rec.size_fixed, r.expected == BLOCK_STOP ? 1u : 0u) << r.what;
        EXPECT_EQ(rec.carved_size, r.carved_after) << r.what;
    }
    // A ZIP64 archive keeps the directory's place elsewhere: its record is taken as it is.
    bytes window(2 * b, 0);
    bytes end = make_zip({});
    put_le32(end.data() + 16, 0xFFFFFFFF);
    std::copy(end.begin(), end.end(), window.begin() + b + 40);
    carve_record rec = empty_record();
    rec.carved_size = 4096;
    EXPECT_EQ(eocd_check()(window.data(), 2 * b, &rec), BLOCK_STOP);
    EXPECT_EQ(rec.carved_size, 4096u + 40 + 22);

    // A ZIP64 archive whose offsets still fit keeps them in the end record
    // too, with its ZIP64 end record and locator between its directory and
    // the end record: its directory ends where the ZIP64 record begins.
    struct Zip64Row {
        const char* what;
        uint32_t extensible;      // bytes of the ZIP64 record past its 56
        int64_t directory_end;    // from the ZIP64 record's offset, as the locator counts it
        bool record;              // the ZIP64 record is there
        uint32_t expected;
    };
    const Zip64Row zip64_rows[] = {
        {"ZIP64 records", 0, 0, true, BLOCK_STOP},
        {"ZIP64 record with extensible data", 36, 0, true, BLOCK_STOP},
        {"self-extractor", 0, 3000, true, BLOCK_STOP},
        {"ZIP64 records of an archive stored in this one", 0, -40, true, BLOCK_CONTINUE},
        {"locator without its record", 0, 0, false, BLOCK_CONTINUE},
    };
    for (const Zip64Row& r : zip64_rows) {
        bytes zwindow(2 * b, 0x5A);
        carve_record zrec = empty_record();
        zrec.carved_size = 4096;
        const uint32_t z = b + 60;  // the ZIP64 record's window offset
        const uint64_t z_at = zrec.carved_size + z - b;
        const uint64_t directory_end = z_at + r.directory_end;
        const uint32_t locator = z + 56 + r.extensible;
        if (r.record) {
            put_le32(zwindow.data() + z, 0x06064B50);
            put_le64(zwindow.data() + z + 4, 44 + r.extensible);
        }
        put_le32(zwindow.data() + locator, 0x07064B50);
        put_le32(zwindow.data() + locator + 4, 0);
        put_le64(zwindow.data() + locator + 8, directory_end);
        put_le32(zwindow.data() + locator + 16, 1);
        bytes end = make_zip({});
        put_le32(end.data() + 12, 10);
        put_le32(end.data() + 16, static_cast<uint32_t>(directory_end - 10));
        std::copy(end.begin(), end.end(), zwindow.begin() + locator + 20);
        EXPECT_EQ(eocd_check()(zwindow.data(), 2 * b, &zrec), r.expected) << r.what;
        EXPECT_EQ(zrec.carved_size, r.expected == BLOCK_STOP ? z_at + 56 + r.extensible + 20 + 22 : 4096u)
            << r.what;
    }
}

// An archive of `length` bytes: one stored member, then the central
// directory and the 22-byte end record.
bytes zip_of_length(size_t length)
{
    return make_zip({{"a.bin", std::string(length - 108, 'z')}});
}

TEST_F(Zip, EndsExactlyAfterTheEndRecord)
{
    DisableAllFileTypes();
    ASSERT_EQ(SetFileTypeEnabled("zip", 1), 1);
    format_stats* stats = build_format_statistics(file_type_list);
    const uint32_t b = 512;
    struct Row {
        const char* what;
        size_t length;
        bool end_record_before;  // the block before the archive ends another one
        uint16_t comment;
        uint32_t blocks;  // judged until the end was known
    };
    const Row rows[] = {
        {"end record inside a block", 3000, false, 0, 6},
        // End record at 3068..3089, across the end of block 5: read whole with block 6.
        {"end record across a block boundary", 3090, false, 0, 7},
        {"end record ending a block", 3094, false, 0, 7},
        // The last record the window of block 6 holds whole, and the first one it cuts.
        {"end record ending with block 6", 3072, false, 0, 6},
        {"end record one byte past block 6", 3073, false, 0, 7},
        {"another archive ends just before", 3000, true, 0, 6},
        {"one block", 108, true, 0, 1},
        // The comment runs on into the blocks after the record's: the file
        // ends in the block that holds its last byte.
        {"long comment", 3000, false, 1200, 9},  // ends at 4200, in the ninth block
    };
    for (const Row& r : rows) {
        bytes archive = zip_of_length(r.length);
        ASSERT_EQ(archive.size(), r.length);
        archive[r.length - 2] = static_cast<uint8_t>(r.comment);
        archive[r.length - 1] = static_cast<uint8_t>(r.comment >> 8);
        archive.resize(r.length + r.comment, 'c');
        // What follows the archive on the disk is no zeros.
        bytes area(b + kWindow + 16 * b, 0x33);
        if (r.end_record_before)
            memcpy(area.data() + b - 22, make_zip({}).data(), 22);
        std::copy(archive.begin(), archive.end(), area.begin() + b);

        carve_record open = empty_record();
        carve_record rec = empty_record();
        ASSERT_EQ(signature_lookup(area.data() + b, kWindow, 0, &open, &rec), &stats[0]) << r.what;
        ASSERT_NE(rec.block_check, nullptr);
        uint32_t judged = 0;
        for (uint32_t k = 1; k < 16 && judged == 0; ++k) {
            const uint32_t status = rec.block_check(area.data() + (k - 1) * b, 2 * b, &rec);
            if (rec.size_fixed == 0)
                rec.carved_size += b;
            if (status == BLOCK_STOP)
                judged = k;
        }
        EXPECT_EQ(judged, r.blocks) << r.what;
        EXPECT_EQ(rec.carved_size, archive.size()) << r.what;
        EXPECT_GE(rec.carved_size, rec.min_size);
    }
    free(stats);
}

// An archive cut short, then a whole one from the next block on: the new
// local header starts a file where the open archive's own members say it
// lies inside compressed data, and only there.
TEST_F(Zip, ArchiveThatBeginsWhereTheOpenOneWasCutShort)
{
    DisableAllFileTypes();
    ASSERT_EQ(SetFileTypeEnabled("zip", 1), 1);
    format_stats* stats = build_format_statistics(file_type_list);
    const uint32_t b = 512;
    const bytes next = make_zip({{"next.txt", "the archive after"}});
    struct Row {
        const char* what;
        std::vector<Member> members;  // of the archive cut after its second block
        uint16_t method;              // of its members
        uint16_t flags;
        int accepted;
    };
    const Row rows[] = {
        {"inside a compressed member", {{"big.bin", std::string(3000, 'd')}}, 8, 0, 1},
        {"inside a stored member (an archive in it)", {{"big.bin", std::string(3000, 'd')}}, 0, 0, 0},
        // 30 + 1 + 993 bytes: the second member's header is due at the cut.
        {"where the next member is due", {{"a", std::string(993, 'd')}, {"b", std::string(3000, 'd')}}, 8, 0, 0},
        {"sizes after the data", {{"big.bin", std::string(3000, 'd')}}, 8, 8, 0},
    };
    for (const Row& r : rows) {
        bytes cut = make_zip(r.members);
        for (size_t at = 0; at + 30 <= cut.size();) {  // every local header
            if (memcmp(&cut[at], "PK\x03\x04", 4) != 0)
                break;
            cut[at + 6] = static_cast<uint8_t>(r.flags);
            cut[at + 8] = static_cast<uint8_t>(r.method);
            if (r.flags != 0)
                memset(&cut[at + 18], 0, 4);  // the compressed size is not stated
            at += 30 + (cut[at + 26] | cut[at + 27] << 8) + (r.flags != 0 ? 3000 : (cut[at + 18] | cut[at + 19] << 8));
        }
        cut.resize(2 * b);
        bytes area(b, 0x33);
        append(area, cut);
        append(area, next);
        area.resize(area.size() + kWindow, 0);

        carve_record open = empty_record();
        carve_record rec = empty_record();
        ASSERT_EQ(signature_lookup(area.data() + b, kWindow, 0, &open, &rec), &stats[0]) << r.what;
        rec.stats = &stats[0];
        for (uint32_t k = 1; k <= 2; ++k) {
            ASSERT_EQ(rec.block_check(area.data() + (k - 1) * b, 2 * b, &rec), BLOCK_CONTINUE) << r.what;
            rec.carved_size += b;
        }
        current_ = rec;
        EXPECT_EQ(check_(area.data() + 3 * b, kWindow, 0, &current_, &candidate_), r.accepted) << r.what;
    }
    free(stats);
}

TEST_F(Zip, TextInsideAnOpenArchiveStartsNoFile)
{
    format_stats zip{&zip_hint};
    format_stats jpg{&jpg_hint};
    std::string prose;
    for (int k = 0; k < 20; ++k)
        prose += "The quick brown fox jumps over the lazy dog, line " + std::to_string(k) + ".\n";
    bytes text(prose.begin(), prose.end());
    const bytes batch = {'@', 'e', 'c', 'h', 'o', ' ', 'o', 'f', 'f', '\r', '\n'};
    struct Row {
        const char* what;
        format_stats* open;
        block_check_fn check;  // of the open file
        const bytes* start;
        uint32_t safe_only;
        int accepted;
    };
    const Row rows[] = {
        {"nothing open", nullptr, nullptr, &text, 0, 1},
        {"archive open", &zip, zip_block_check_eocd, &text, 0, 0},
        {"split archive open", &zip, block_check_until_zeros, &text, 0, 0},
        // Its end record was seen; its comment is still to come.
        {"archive open, in its comment", &zip, block_check_stop_at_expected, &text, 0, 0},
        {"picture open", &jpg, data_check_jpg, &text, 0, 1},
        {"archive open, block-size detection", &zip, zip_block_check_eocd, &batch, 1, 1},
    };
    for (const Row& r : rows) {
        current_ = empty_record();
        current_.stats = r.open;
        current_.block_check = r.check;
        const bytes w = window_of(*r.start);
        candidate_ = empty_record();
        EXPECT_EQ(txt_header_check(w.data(), kWindow, r.safe_only, &current_, &candidate_), r.accepted) << r.what;
    }
}

TEST_F(Zip, RenameByTheFirstMember)
{
    struct Row {
        std::string first;
        const char* renamed;
    };
    const Row rows[] = {
        {"doc.kml", "f0000016.kmz"},
        {"doc.KML", "f0000016.zip"},
        {"doc.kml2", "f0000016.zip"},
        {"QuickLook/Thumbnail.jpg", "f0000016.pages"},
        {"quicklook/thumbnail.jpg", "f0000016.zip"},
        {"META-INF/MANIFEST.MF", "f0000016.jar"},
        {"meta-inf/manifest.mf", "f0000016.jar"},
        {"META-INF/MANIFEST.MF.bak", "f0000016.zip"},
        {"chrome.manifest", "f0000016.xpi"},
        {"CHROME.Manifest", "f0000016.xpi"},
        {"xsd/MindManagerApplication.xsd", "f0000016.mmap"},
        {"xsd/mindmanagerapplication.xsd", "f0000016.zip"},
        {"a.txt", "f0000016.zip"},
        // Office Open XML keeps the header check's name.
        {"[Content_Types].xml", "f0000016.docx"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(carve_and_rename(make_zip({{r.first, "data"}, {"b", "c"}}), check_), r.renamed) << r.first;
    // An OpenDocument file has no rename hook.
    EXPECT_EQ(carve_and_rename(make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"}}), check_),
              "f0000016.odt");
}

TEST_F(Zip, RenameOfAShortOrForeignFileChangesNothing)
{
    const bytes kml = make_zip({{"doc.kml", "data"}});
    // The name needs 30 + 7 bytes of the carved file.
    EXPECT_EQ(carve_and_rename(kml, check_, 36), "f0000016.zip");
    EXPECT_EQ(carve_and_rename(kml, check_, 37), "f0000016.kmz");
    EXPECT_EQ(carve_and_rename(kml, check_, 29), "f0000016.zip");

    // The kept file does not begin with a local header (the hook reads the
    // file, not the window the header check saw).
    mem_disk_options opt;
    disk_record* record = mem_disk_new(opt);
    std::vector<uint8_t>& disk = mem_disk_state_of(record)->bytes;
    std::copy(kml.begin(), kml.end(), disk.begin() + kFileAt);
    disk[kFileAt + 3] = 5;
    auto* source = new KVDisk(record);
    kvset_source_disk(source);
    const bytes w = window_of(kml);
    carve_record r = empty_record();
    ASSERT_EQ(check_(w.data(), kWindow, 0, &current_, &r), 1);
    strcpy(r.carved_name, "f0000016.zip");
    kvappend_block(kFileAt, 512, kvfopen(r.carved_name));
    r.rename_hook(&r);
    EXPECT_EQ(kvfopen(r.carved_name)->descriptor->GetName(), "f0000016.zip");
    // An empty carved file.
    strcpy(r.carved_name, "f0000024.zip");
    r.rename_hook(&r);
    EXPECT_EQ(kvfopen(r.carved_name)->descriptor->GetName(), "f0000024.zip");
    kvcollect_descriptors();
    kvset_source_disk(nullptr);
    delete source;
}

}  // namespace
