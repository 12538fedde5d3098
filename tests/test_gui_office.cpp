// The Office-document converter over real packages written by an independent
// ZIP writer (python3's zipfile) and over compound files written here: the
// text of each kind of document, entities and non-ASCII text, slide order,
// damaged and oversized files, and the preview of a found document end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "endian.h"
#include "kvfiledescriptor.h"
#include "kvntfsmftrecord.h"
#include "kvofficeconvert.h"
#include "kvpreview.h"
#include "kvpreviewarchive.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

const char WordHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
const char WordTail[] = "</w:body></w:document>";

std::string Word(const std::string& body)
{
    return WordHead + body + WordTail;
}

// The text goes into the XML as it is, so callers must escape it themselves, as in "one &amp; 中".
// The empty a:bodyPr and a:rPr elements stand in for formatting that must add nothing to the
// result.
std::string Slide(const std::string& text)
{
    return "<?xml version=\"1.0\"?><p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:cSld><p:spTree><p:sp><p:txBody>"
           "<a:bodyPr/><a:p><a:r><a:rPr lang=\"en-US\"/><a:t>" +
           text + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// The converter gets a plain function pointer with no object to go with it, so a result can reach
// a test only through static members. Convert clears them before each run and copies them out
// after it, which means runs must not overlap.
class OfficeConvert : public ScratchDirTest {
protected:
    OfficeConvert() : ScratchDirTest("kvofficecvt_") {}

    // Writes the members in this order into a package named `name`, deflated
    // or stored; its path.
    fs::path Package(const std::string& name, const Members& members, bool deflate = true)
    {
        // A test may pack the same name twice, so the sources of the earlier call are removed
        // first.
        const fs::path src = dir_ / ("src_" + name);
        fs::remove_all(src);
        std::string list;
        // Sources are stored under their index rather than their member name, which keeps slashes
        // in names from needing folders. The order of the list becomes the order of the members in
        // the archive.
        for (size_t i = 0; i < members.size(); ++i) {
            const fs::path member = src / std::to_string(i);
            fs::create_directories(src);
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before the script reads the file.
            std::ofstream(member, std::ios::binary) << members[i].second;
            // The quotes keep the shell from treating names such as [Content_Types].xml as
            // patterns. A name must not itself hold a single quote.
            list += " '" + members[i].first + "'";
        }
        const fs::path out = dir_ / name;
        // The script takes the output path, the deflate flag, the source folder and then the
        // member names; the name at position i is filled from the source file called i.
        const std::string script =
            "import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED if sys.argv[2] == '1' else zipfile.ZIP_STORED)\n"
            "for i, n in enumerate(sys.argv[4:]):\n"
            "    z.write(sys.argv[3] + '/' + str(i), n)\n"
            "z.close()\n";
        std::ofstream(dir_ / "pack.py") << script;
        const std::string cmd = "python3 '" + (dir_ / "pack.py").string() + "' '" + out.string() + "' " +
                                (deflate ? "1" : "0") + " '" + src.string() + "'" + list;
        // The non-fatal form is needed because gtest's ASSERT macros return without a value and
        // this method returns a path.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "python3 is needed";
        return out;
    }

    fs::path Write(const std::string& name, const std::string& bytes)
    {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // Runs the converter; the text it handed over ("" when none).
    static int Convert(const fs::path& path, std::string& text, int* calls = nullptr)
    {
        sText.clear();
        sCalls = 0;
        // Starts as true so that a run in which the sink is not called, as when a file is
        // rejected, passes the size check below.
        sSizeMatches = true;
        const int rc = All2TxtBufCvt(path.string().c_str(), Sink, 0, 0);
        text = sText;
        if (calls)
            *calls = sCalls;
        EXPECT_TRUE(sSizeMatches) << "the size counts the text and its zero";
        return rc;
    }

    static void Sink(const char* text, int size)
    {
        ++sCalls;
        // The size includes the closing zero, so "hello\n" arrives with size 7 and 6 characters
        // are kept. The guard keeps a zero or negative size from turning into a huge length.
        sText.assign(text, static_cast<size_t>(size > 0 ? size - 1 : 0));
        // A zero within the text would make the size disagree with what a C string reader sees, so
        // it counts as a mismatch too.
        sSizeMatches = size >= 1 && text[size - 1] == '\0' && sText.find('\0') == std::string::npos;
    }

    static std::string sText;
    static int sCalls;
    static bool sSizeMatches;
};

std::string OfficeConvert::sText;
int OfficeConvert::sCalls = 0;
bool OfficeConvert::sSizeMatches = true;

TEST_F(OfficeConvert, WordTextDecodesEntitiesAndKeepsNonAscii)
{
    // The tab stop defined in w:pPr and the field code in w:instrText must leave no trace, while
    // w:tab inside a run gives a tab. The decimal 20013 and the hexadecimal 6587 are 中 and 文. The
    // empty paragraph yields a line of its own, and &#0; must stay as written, since decoding it
    // would put a zero into the text.
    const std::string body =
        "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
        "<w:r><w:t>A &lt;b&gt; &amp; &quot;q&quot; &apos;s&apos;</w:t></w:r>"
        "<w:r><w:tab/><w:t xml:space=\"preserve\">中文 &#20013;&#x6587; </w:t></w:r>"
        "<w:r><w:instrText> PAGE </w:instrText></w:r></w:p>"
        "<w:p/>"
        "<w:p><w:r><w:t>two</w:t><w:br/><w:t>lines&#0;</w:t></w:r></w:p>";
    const std::string expected = "A <b> & \"q\" 's'\t中文 中文 \n\ntwo\nlines&#0;\n";
    for (bool deflate : {true, false}) {
        const fs::path p = Package("a.docx",
                                   {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", Word(body)}},
                                   deflate);
        std::string text;
        int calls = 0;
        EXPECT_EQ(Convert(p, text, &calls), 0) << deflate;
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(text, expected) << deflate;
    }
}

TEST_F(OfficeConvert, SlidesComeInTheirNumberOrder)
{
    // The package order is 10, 1, 2 and an order by name would be 1, 10, 2, so only sorting by the
    // number gives the expected text. The relationship and layout members look similar but must
    // not be read as slides.
    const fs::path p = Package("s.pptx", {
                                             {"ppt/slides/slide10.xml", Slide("ten")},
                                             {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
                                             {"ppt/slides/slide1.xml", Slide("one &amp; 中")},
                                             {"ppt/slideLayouts/slideLayout1.xml", Slide("layout")},
                                             {"ppt/slides/slide2.xml", Slide("two")},
                                         });
    std::string text;
    EXPECT_EQ(Convert(p, text), 0);
    EXPECT_EQ(text, "one & 中\ntwo\nten\n");
}

TEST_F(OfficeConvert, WorkbookGivesSharedStringsThenTheSheetsOwnValues)
{
    // The runs of a rich string join into one line, "Rich text", and the phonetic reading in rPh
    // is left out.
    const std::string shared =
        "<?xml version=\"1.0\"?><sst xmlns=\"x\" count=\"3\" uniqueCount=\"3\">"
        "<si><t>Name</t></si>"
        "<si><r><rPr><b/></rPr><t>Rich</t></r><r><t xml:space=\"preserve\"> text</t></r>"
        "<rPh sb=\"0\" eb=\"1\"><t>よみ</t></rPh></si>"
        "<si><t>数量 &gt; 3</t></si></sst>";
    // The value of A1 is an index into the shared strings, so its 0 must not show up as text. The
    // formula of A2 is dropped in favour of its stored result, and D1, which has no value, gives
    // no line.
    const std::string sheet =
        "<?xml version=\"1.0\"?><worksheet xmlns=\"x\"><sheetData><row r=\"1\">"
        "<c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>3.5</v></c>"
        "<c r=\"C1\" t=\"inlineStr\"><is><t>inline &amp; more</t></is></c>"
        "<c r=\"D1\" s=\"1\"/></row><row r=\"2\"><c r=\"A2\" t=\"str\"><f>A1&amp;\"x\"</f><v>Namex</v></c>"
        "</row></sheetData></worksheet>";
    // The shared strings come after sheet2 in the package and sheet1 comes last, so the expected
    // order cannot come from the order of the members.
    const fs::path p = Package("b.xlsx", {
                                             {"xl/workbook.xml", "<workbook/>"},
                                             {"xl/worksheets/sheet2.xml", sheet},
                                             {"xl/sharedStrings.xml", shared},
                                             {"xl/worksheets/sheet1.xml",
                                              "<worksheet><sheetData><row><c><v>1</v></c></row></sheetData></worksheet>"},
                                         });
    std::string text;
    EXPECT_EQ(Convert(p, text), 0);
    EXPECT_EQ(text, "Name\nRich text\n数量 > 3\n1\n3.5\ninline & more\nNamex\n");
}

// The central directory record of `member` in a package's bytes.
size_t DirectoryRecord(const std::string& bytes, const std::string& member)
{
    // Searching backwards finds the end record, which closes the archive; its field at offset 16
    // is where the directory starts. The result of the search is used unchecked, so the bytes must
    // be a complete package.
    const size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
    size_t c = le32(bytes.data() + eocd + 16);
    while (c + 46 <= bytes.size() && bytes.compare(c, 4, "PK\x01\x02", 4) == 0) {
        // A record has 46 fixed bytes followed by the name, whose length stands at offset 28.
        if (bytes.compare(c + 46, le16(bytes.data() + c + 28), member) == 0)
            return c;
        // The next record follows the name, the extra field and the comment, all of variable
        // length.
        c += 46 + le16(bytes.data() + c + 28) + le16(bytes.data() + c + 30) + le16(bytes.data() + c + 32);
    }
    // Zero is also a valid offset, so the failure recorded here is what tells a caller's test that
    // the member was not found.
    ADD_FAILURE() << "no record of " << member;
    return 0;
}

TEST_F(OfficeConvert, DamagedOrForeignFilesFailWithoutText)
{
    const std::string good = slurp(Package("good.docx", {{"word/document.xml", Word("<w:p><w:r><w:t>hello</w:t></w:r></w:p>")}}));
    const size_t cd = DirectoryRecord(good, "word/document.xml");
    // Works on a copy of the good package, so each case built with it carries a single change. Any
    // width other than 2 writes four bytes.
    auto patched = [&](size_t at, uint32_t value, int width) {
        std::string s = good;
        if (width == 2)
            put_le16(&s[at], static_cast<uint16_t>(value));
        else
            put_le32(&s[at], value);
        return s;
    };
    // The one member's local header is at offset 0, so its data follows the 30 fixed bytes, the
    // name and the extra field.
    std::string garbled = good;
    // The member's deflate data, overwritten with bytes that are no deflate stream.
    const size_t data = 30 + le16(good.data() + 26) + le16(good.data() + 28);
    // In a first byte of 0xFF the block type bits are both set, a type the deflate format
    // reserves, so decoding fails at once.
    for (size_t i = data; i < data + 8; ++i)
        garbled[i] = '\xFF';

    // In a directory record the packed size is at offset 20, the local header's offset at 42 and
    // the method at 10. Offset 5 lies inside the real local header, where no signature starts.
    // Cutting 4 bytes leaves 18 of the end record's 22. The package with other members is well
    // formed and fails just because none of them is a document part.
    struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"plain text", "this is no office document at all"},
        {"empty", ""},
        {"truncated", good.substr(0, good.size() / 2)},
        {"endRecordCut", good.substr(0, good.size() - 4)},
        {"packedSizePastTheEnd", patched(cd + 20, 0x7FFFFFFF, 4)},
        {"localHeaderElsewhere", patched(cd + 42, 5, 4)},
        {"localHeaderPastTheEnd", patched(cd + 42, 0xFFFFFF00, 4)},
        {"unknownMethod", patched(cd + 10, 14, 2)},
        {"notDeflateData", garbled},
        {"otherMembersOnly", slurp(Package("other.zip", {{"readme.txt", "hello"}, {"word/other.xml", "<w:t>x</w:t>"}}))},
        {"damagedSlidesOnly", ""},
        {"compoundLookalike", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0')},
    };
    {
        // The slides case is filled in here by its position, so adding or removing a case above it
        // means changing the index 10.
        std::string slides = slurp(Package("bad.pptx", {{"ppt/slides/slide1.xml", Slide("x")}}));
        put_le16(&slides[DirectoryRecord(slides, "ppt/slides/slide1.xml") + 10], 14);
        cases[10].bytes = slides;
    }
    for (const auto& c : cases) {
        std::string text;
        // Convert overwrites this, so a 0 afterwards shows that the sink was really counted and
        // not called.
        int calls = -1;
        EXPECT_LT(Convert(Write("bad.docx", c.bytes), text, &calls), 0) << c.label;
        EXPECT_EQ(calls, 0) << c.label;
    }
    std::string text;
    EXPECT_LT(Convert(dir_ / "missing.docx", text), 0);
    // The same bytes without damage convert under the same fixture, which ties the failures above
    // to the changes made and not to the package itself.
    EXPECT_EQ(Convert(Write("good.docx", good), text), 0);
    EXPECT_EQ(text, "hello\n");
}

TEST_F(OfficeConvert, ADamagedSlideIsLeftOutAndTheOthersRead)
{
    std::string bytes = slurp(Package("p.pptx", {{"ppt/slides/slide1.xml", Slide("first")},
                                                 {"ppt/slides/slide2.xml", Slide("second")}}));
    // The method field of slide1 gets the same value that makes a package fail when its only slide
    // has it. Here a readable slide remains, so the call succeeds with what is left.
    put_le16(&bytes[DirectoryRecord(bytes, "ppt/slides/slide1.xml") + 10], 14);
    std::string text;
    EXPECT_EQ(Convert(Write("p.pptx", bytes), text), 0);
    EXPECT_EQ(text, "second\n");
}

// Decoding replaces malformed sequences, so the bytes survive the round trip only if they were
// valid. A text cut inside the three bytes of 第 would come back different.
bool ValidUtf8(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<int>(s.size())).toUtf8() == QByteArray(s.data(), static_cast<int>(s.size()));
}

TEST_F(OfficeConvert, UnpackingAndTextAreBoundedWhateverTheSizesDeclare)
{
    // 20 MiB of white space before the only text: unpacking stops before it.
    const std::string late = Word(std::string(20 * 1024 * 1024, ' ') + "<w:p><w:r><w:t>late</w:t></w:r></w:p>");
    std::string bomb = slurp(Package("bomb.docx", {{"word/document.xml", late}}));
    // Confirms that the package is tiny next to the 20 MiB it unpacks to, without which the test
    // would show nothing about bounding.
    ASSERT_LT(bomb.size(), 200000u);
    const size_t cd = DirectoryRecord(bomb, "word/document.xml");
    // Declared sizes do not matter either way.
    for (uint32_t declared : {0xFFFFFFFFu, 10u}) {
        // Offset 24 holds the declared unpacked size. One value claims far more than the member
        // holds and the other far less, and the outcome must be the same.
        put_le32(&bomb[cd + 24], declared);
        std::string text = "untouched";
        EXPECT_EQ(Convert(Write("bomb.docx", bomb), text), 0) << declared;
        EXPECT_EQ(text, "") << declared;
    }

    // Long documents give a generous head of their text, cut on a character.
    std::string body;
    // The full text would be 228,890 bytes, well above the 64 KiB bound, while the XML stays under
    // 1 MiB. The cut seen here therefore comes from the bound on text and not from the one on
    // unpacking.
    for (int i = 0; i < 20000; ++i)
        body += "<w:p><w:r><w:t>第" + std::to_string(i) + "行</w:t></w:r></w:p>";
    std::string text;
    EXPECT_EQ(Convert(Package("long.docx", {{"word/document.xml", Word(body)}}), text), 0);
    EXPECT_LE(text.size(), 64u * 1024);
    EXPECT_GT(text.size(), 60u * 1024);
    // Searching backwards from position 0 can match only there, so this tests for a prefix.
    EXPECT_EQ(text.rfind("第0行\n第1行\n", 0), 0u);
    EXPECT_TRUE(ValidUtf8(text));
}

TEST_F(OfficeConvert, MemberReadingWorksOnAnyBufferAndCutsAtTheLimit)
{
    const std::string bytes = slurp(Package("m.zip", {{"a.xml", std::string(100000, 'a')}, {"b.xml", "bee"}}));
    std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
    std::memcpy(data.get(), bytes.data(), bytes.size());
    // The parser takes over the buffer, and data is empty from here on.
    KVZipParse zip(std::move(data), bytes.size());
    KVZipEOCDInfo info;
    std::vector<KVZipCDItem> items;
    // The order is fixed: the end record fills info, and ParseCDArea needs info to find the
    // directory.
    ASSERT_EQ(zip.ParseEOCD(zip.FindEOCDHead(), info), 0);
    ASSERT_EQ(zip.ParseCDArea(info, items), 0);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "a.xml");
    EXPECT_EQ(items[0].method, 8);
    EXPECT_EQ(items[0].size, 100000u);
    std::string out;
    EXPECT_EQ(zip.ReadMember(items[0], 1000000, out), 0);
    EXPECT_EQ(out, std::string(100000, 'a'));
    // Reaching the limit is a success with the first 70000 bytes. As out still holds the 100000
    // bytes of the previous read, this also shows that it is replaced and not appended to.
    EXPECT_EQ(zip.ReadMember(items[0], 70000, out), 0);
    EXPECT_EQ(out, std::string(70000, 'a'));
    EXPECT_EQ(zip.ReadMember(items[1], 1000000, out), 0);
    EXPECT_EQ(out, "bee");
}

// ---- compound files ----------------------------------------------------------------

void Put16(std::string& s, size_t at, uint16_t v)
{
    // Grows the string when needed, as put_le16 writes in place. Passing the current size as the
    // offset therefore appends.
    if (s.size() < at + 2)
        s.resize(at + 2, '\0');
    put_le16(&s[at], v);
}

void Put32(std::string& s, size_t at, uint32_t v)
{
    if (s.size() < at + 4)
        s.resize(at + 4, '\0');
    put_le32(&s[at], v);
}

std::string Utf16(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text) {
        // Low byte first, so 中 (0x4E2D) becomes 2D 4E.
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

// A compound file (version 3, 512-byte sectors) holding `streams` in its root
// storage; streams below 4096 bytes go into the mini stream, as writers put them.
std::string Compound(const Members& streams)
{
    // End closes a chain of sectors. Free marks unused slots in the allocation table as well as
    // directory links that lead nowhere.
    constexpr uint32_t End = 0xFFFFFFFE, Free = 0xFFFFFFFF;
    std::vector<std::string> sectors;
    std::vector<uint32_t> fat;
    // Cuts data into units, appends them and links them in the table. Starting with nothing, 1100
    // bytes in 512-byte units give three units and the entries 1, 2, End. The table and the units
    // must have the same length on entry, since an entry's position is the number of its unit.
    // Empty data takes no unit and starts at End.
    auto chain = [&](const std::string& data, std::vector<uint32_t>& table, std::vector<std::string>& units,
                     size_t unit) -> uint32_t {
        if (data.empty())
            return End;
        const uint32_t first = static_cast<uint32_t>(units.size());
        for (size_t at = 0; at < data.size(); at += unit) {
            std::string u = data.substr(at, unit);
            u.resize(unit, '\0');
            units.push_back(u);
            table.push_back(static_cast<uint32_t>(units.size()));
        }
        table.back() = End;
        return first;
    };
    std::vector<std::string> miniUnits;
    std::vector<uint32_t> minifat;
    // The true size is kept because the last unit of a stream is padded with zeros.
    std::vector<std::pair<uint32_t, uint32_t>> placed;  // start, size
    for (const auto& s : streams) {
        const bool small = s.second.size() < 4096;
        // For a small stream the start counts 64-byte units within the mini stream; for a large
        // one it counts sectors of the file.
        placed.emplace_back(small ? chain(s.second, minifat, miniUnits, 64) : chain(s.second, fat, sectors, 512),
                            static_cast<uint32_t>(s.second.size()));
    }
    std::string mini;
    for (const auto& u : miniUnits)
        mini += u;
    // The mini stream is itself stored as an ordinary chain, so this has to wait until all small
    // streams are placed.
    const uint32_t miniStart = chain(mini, fat, sectors, 512);
    std::string minifatBytes;
    for (uint32_t v : minifat)
        Put32(minifatBytes, minifatBytes.size(), v);
    const uint32_t minifatStart = chain(minifatBytes, fat, sectors, 512);

    // Builds one 128-byte directory entry. Names must be ASCII, as each character is widened by
    // leaving a zero after it, and the length at offset 64 counts bytes including the closing
    // zero. The left link at 68 is always unused.
    auto entry = [](const std::string& name, uint8_t type, uint32_t right, uint32_t child, uint32_t start,
                    uint32_t size) {
        std::string e(128, '\0');
        for (size_t i = 0; i < name.size(); ++i)
            e[2 * i] = name[i];
        put_le16(&e[64], static_cast<uint16_t>(name.size() * 2 + 2));
        e[66] = static_cast<char>(type);
        e[67] = 1;
        put_le32(&e[68], 0xFFFFFFFF);
        put_le32(&e[72], right);
        put_le32(&e[76], child);
        put_le32(&e[116], start);
        put_le32(&e[120], size);
        return e;
    };
    // The root entry is number 0 and its child is the first stream. Its start and size describe
    // the mini stream.
    std::string dir = entry("Root Entry", 5, Free, streams.empty() ? Free : 1, miniStart,
                            static_cast<uint32_t>(mini.size()));
    // Stream i is entry i + 1, and its right link names entry i + 2, so the streams form a simple
    // list that ends at Free.
    for (size_t i = 0; i < streams.size(); ++i)
        dir += entry(streams[i].first, 2, i + 1 < streams.size() ? static_cast<uint32_t>(i + 2) : Free, Free,
                     placed[i].first, placed[i].second);
    // A sector holds four entries. The fillers need Free in their links because zero would point
    // to the root entry.
    while (dir.size() % 512 != 0) {
        std::string empty(128, '\0');
        put_le32(&empty[68], Free);
        put_le32(&empty[72], Free);
        put_le32(&empty[76], Free);
        dir += empty;
    }
    const uint32_t dirStart = chain(dir, fat, sectors, 512);

    uint32_t fatSectors = 1;
    // The table must also cover the sectors it occupies. With 127 other sectors one table sector
    // is enough, as 127 + 1 is 128; with 128 a second is needed.
    while ((sectors.size() + fatSectors) > fatSectors * 128u)
        ++fatSectors;
    const uint32_t fatStart = static_cast<uint32_t>(sectors.size());
    for (uint32_t i = 0; i < fatSectors; ++i) {
        sectors.emplace_back(512, '\0');
        // Marks the sector as part of the table itself. The entry lands at the right index because
        // sectors and fat have grown in step.
        fat.push_back(0xFFFFFFFD);
    }
    fat.resize(fatSectors * 128u, Free);
    // Written last, once no chain can change the table any more.
    for (uint32_t i = 0; i < fatSectors; ++i)
        for (uint32_t k = 0; k < 128; ++k)
            put_le32(&sectors[fatStart + i][k * 4], fat[i * 128 + k]);

    // The shifts 9 and 6 stand for 512 and 64 bytes and the cutoff is 4096; all three must agree
    // with the units and the limit used above.
    std::string head(512, '\0');
    head.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    put_le16(&head[24], 0x3E);
    put_le16(&head[26], 3);
    put_le16(&head[28], 0xFFFE);
    put_le16(&head[30], 9);
    put_le16(&head[32], 6);
    put_le32(&head[44], fatSectors);
    put_le32(&head[48], dirStart);
    put_le32(&head[56], 4096);
    put_le32(&head[60], minifatStart);
    put_le32(&head[64], static_cast<uint32_t>((minifatBytes.size() + 511) / 512));
    put_le32(&head[68], End);
    // The header has room for 109 table sectors and no further list is written, so a file built
    // here can have at most 13,952 sectors, about 7 MB.
    for (uint32_t i = 0; i < 109; ++i)
        put_le32(&head[76 + i * 4], i < fatSectors ? fatStart + i : Free);
    std::string file = head;
    // The header fills the first 512 bytes, so sector n starts at 512 * (n + 1).
    for (const auto& s : sectors)
        file += s;
    return file;
}

struct WordPiece {
    std::string bytes;  // 8-bit (code page 1252) or UTF-16LE
    bool compressed;
    // Must match bytes: their number when compressed, half of it for UTF-16.
    uint32_t chars;
};

// A Word document whose main text is the first `ccpText` characters of the
// pieces; `flags` go into the FIB (1Table is always the table stream).
std::string WordDocument(const std::vector<WordPiece>& pieces, uint32_t ccpText, uint16_t flags = 0x0200)
{
    // The header's arrays follow each other by their counts: 14 16-bit values from 34 end at 62,
    // 22 32-bit values from 64 end at 152, and 93 pairs of 8 bytes start at 154. Text starts at
    // 1024, clear of all of them.
    std::string wd;
    Put16(wd, 0, 0xA5EC);
    Put16(wd, 0x0A, flags);
    Put16(wd, 32, 14);
    Put16(wd, 62, 22);
    Put32(wd, 64 + 12, ccpText);
    Put16(wd, 152, 93);
    wd.resize(154 + 93 * 8, '\0');
    wd.resize(1024, '\0');
    std::string cps, pcds;
    uint32_t cp = 0;
    for (const auto& p : pieces) {
        Put32(cps, cps.size(), cp);
        const uint32_t at = static_cast<uint32_t>(wd.size());
        wd += p.bytes;
        std::string pcd(8, '\0');
        // A compressed piece stores its offset doubled with bit 30 set, so text at 1024 is written
        // as 0x40000800. A UTF-16 piece stores the plain offset.
        put_le32(&pcd[2], p.compressed ? (at * 2) | 0x40000000 : at);
        pcds += pcd;
        cp += p.chars;
    }
    // There is one position more than there are pieces; the last one closes the final piece.
    Put32(cps, cps.size(), cp);
    // A property run first, then the piece table.
    std::string table = "pad!";
    // The padding makes this offset 4, so a reader that ignored it and began at 0 would fail.
    const uint32_t fcClx = static_cast<uint32_t>(table.size());
    // The run gives its length, 2, ahead of its two bytes and has to be stepped over to reach the
    // piece table, which the byte 2 introduces.
    table += std::string("\x01\x02\x00\xAA\xBB", 5);
    table += '\x02';
    Put32(table, table.size(), static_cast<uint32_t>(cps.size() + pcds.size()));
    table += cps + pcds;
    // Pair 33 holds the offset and the length of the run and piece table within the table stream.
    Put32(wd, 154 + 33 * 8, fcClx);
    Put32(wd, 154 + 33 * 8 + 4, static_cast<uint32_t>(table.size() - fcClx));
    // At 5000 bytes this stream goes into ordinary sectors, while the short table stream goes into
    // the mini stream, so one document exercises both ways of reading.
    wd.resize(std::max<size_t>(wd.size(), 5000), '\0');
    return Compound({{"WordDocument", wd}, {"1Table", table}, {"\x05SummaryInformation", std::string(100, '\0')}});
}

std::string SampleWord()
{
    const std::string eight = "Hello caf\xE9 \x93q\x94\r";
    // Of the field between 0x13 and 0x15 only the part after 0x14, "link", is visible text; the
    // 0x07 cell marks become tabs. The literal is split before b because that letter would
    // otherwise be read as part of the hex escape.
    const std::u16string wide = u"中文 \x13 HYPERLINK \"x\" \x14link\x15\r" u"a\x07" u"b\x07\r";
    // The main text length covers the first two pieces, so the third, the footnote, must not
    // appear in the result.
    return WordDocument({{eight, true, static_cast<uint32_t>(eight.size())},
                         {Utf16(wide), false, static_cast<uint32_t>(wide.size())},
                         {"footnote text", true, 13}},
                        static_cast<uint32_t>(eight.size() + wide.size()));
}

std::string Record(uint16_t verInstance, uint16_t type, const std::string& body)
{
    std::string r;
    // The length in the header counts the body without the 8 header bytes.
    Put16(r, 0, verInstance);
    Put16(r, 2, type);
    Put32(r, 4, static_cast<uint32_t>(body.size()));
    return r + body;
}

std::string SamplePresentation()
{
    // Text appears once as UTF-16 and once as 8-bit characters, the latter nested inside another
    // record, so the reader has to descend to find it. The record with "abcd" lies between them
    // and must be skipped.
    const std::string inner = Record(0, 0x0FA0, Utf16(u"标题 one\rtwo")) + Record(0, 0x0FD9, "abcd") +
                              Record(0x000F, 0x0FF0, Record(0, 0x0FA8, "caf\xE9 bytes"));
    // The zeros push the stream over 4096 bytes and so into ordinary sectors.
    return Compound({{"Current User", std::string(40, '\0')},
                     {"PowerPoint Document", Record(0x000F, 0x03E8, inner) + std::string(5000, '\0')}});
}

std::string Biff(uint16_t type, const std::string& body)
{
    std::string r;
    Put16(r, 0, type);
    Put16(r, 2, static_cast<uint16_t>(body.size()));
    return r + body;
}

std::string SampleWorkbook()
{
    std::string sst;
    Put32(sst, 0, 5);
    Put32(sst, 4, 4);
    sst += std::string("\x04\x00\x00Name", 7);
    // The length counts characters, not bytes: 2 here for four bytes, as flag 1 marks 16-bit text.
    sst += std::string("\x02\x00\x01", 3) + Utf16(u"数量");
    // Flag 9 combines 16-bit text with formatting runs. The count of runs stands before the text
    // and their 4 bytes each after it, so misjudging them would garble the next string.
    sst += std::string("\x02\x00\x09\x01\x00", 5) + Utf16(u"Ri") + std::string(4, '\x00');  // one formatting run
    // Six characters are declared and three are present. The literal is split so that "abc" is not
    // taken into the hex escape.
    sst += std::string("\x06\x00\x00" "abc", 6);                                            // goes on in a CONTINUE
    // The continuation starts with its own flag byte, here switching the rest of the string from
    // 8-bit to 16-bit characters; the halves must still join as "abcdéf".
    const std::string more = std::string("\x01", 1) + Utf16(u"déf");
    return Compound({{"Workbook", Biff(0x0809, std::string(16, '\0')) + Biff(0x00FC, sst) + Biff(0x003C, more) +
                                      Biff(0x000A, "")}});
}

TEST_F(OfficeConvert, OlderDocumentsGiveTheirText)
{
    struct {
        const char* label;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"doc", SampleWord(), "Hello café “q”\n中文 link\na\tb\t\n"},
        {"ppt", SamplePresentation(), "标题 one\ntwo\ncafé bytes\n"},
        {"xls", SampleWorkbook(), "Name\n数量\nRi\nabcdéf\n"},
    };
    for (const auto& c : cases) {
        std::string text;
        int calls = 0;
        EXPECT_EQ(Convert(Write(std::string("old.") + c.label, c.bytes), text, &calls), 0) << c.label;
        EXPECT_EQ(calls, 1) << c.label;
        EXPECT_EQ(text, c.text) << c.label;
    }
}

TEST_F(OfficeConvert, DamagedOrUnknownCompoundFilesFail)
{
    const std::string good = SampleWord();
    std::string hugeStream = good;
    // The directory's second entry is WordDocument; the directory is the
    // sector before the FAT here.
    const size_t dir = good.find(std::string("W\0o\0r\0d\0D", 9));
    ASSERT_NE(dir, std::string::npos);
    // In a directory entry the size is at offset 120 and the start sector at 116, which the next
    // case changes.
    put_le32(&hugeStream[dir + 120], 0x7FFFFFF0);
    std::string badChain = good;
    put_le32(&badChain[dir + 116], 0x00FFFFFF);
    std::string manyFat = good;
    // Offset 44 of the header is the number of table sectors; this document has one.
    put_le32(&manyFat[44], 109);

    // The second case is built intact and damaged further down through its index, so its position
    // matters. The encrypted one differs from a readable document by the extra flag 0x0100.
    struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"encrypted", WordDocument({{"secret\r", true, 7}}, 7, 0x0200 | 0x0100)},
        {"clxPastTheTable", WordDocument({{"x\r", true, 2}}, 2)},
        {"otherStreamsOnly", Compound({{"Contents", "hello"}, {"Data", std::string(5000, 'x')}})},
        {"truncated", good.substr(0, good.size() / 2)},
        {"headerOnly", good.substr(0, 512)},
        {"streamLargerThanTheFile", hugeStream},
        {"chainOutsideTheFat", badChain},
        {"fatLargerThanTheFile", manyFat},
        {"workbookWithoutBof", Compound({{"Workbook", Biff(0x00FC, std::string(8, '\0'))}})},
    };
    // The piece table claims more bytes than the table stream holds.
    {
        std::string& s = cases[1].bytes;
        const size_t fib = s.find(std::string("\xEC\xA5", 2));
        ASSERT_NE(fib, std::string::npos);
        // This is the length in pair 33; the table stream of this document is just 30 bytes long.
        put_le32(&s[fib + 154 + 33 * 8 + 4], 4000);
    }
    for (const auto& c : cases) {
        std::string text;
        int calls = -1;
        EXPECT_LT(Convert(Write("bad.doc", c.bytes), text, &calls), 0) << c.label;
        EXPECT_EQ(calls, 0) << c.label;
    }
}

// Fixed-seed byte changes over every kind of document: each conversion either
// fails without text or gives a bounded one (run under the sanitizers too).
TEST_F(OfficeConvert, ChangedBytesNeverBreakTheConverter)
{
    const std::string samples[] = {
        slurp(Package("s.docx", {{"word/document.xml", Word("<w:p><w:r><w:t>a &amp; b</w:t></w:r></w:p>")}})),
        slurp(Package("s.pptx", {{"ppt/slides/slide1.xml", Slide("one")}, {"ppt/slides/slide2.xml", Slide("two")}})),
        SampleWord(),
        SamplePresentation(),
        SampleWorkbook(),
    };
    // The fixed seed gives the same changes on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    // The low bits of such a generator repeat in short cycles, so positions and new byte values
    // are taken from higher bits.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (const auto& sample : samples) {
        for (int round = 0; round < 200; ++round) {
            std::string bytes = sample;
            const int changes = 1 + next() % 8;
            for (int k = 0; k < changes; ++k)
                bytes[(next() >> 8) % bytes.size()] = static_cast<char>(next() >> 16);
            std::string text;
            int calls = -1;
            const int rc = Convert(Write("m.bin", bytes), text, &calls);
            // A change may leave a document readable, so both outcomes are accepted, but the
            // return code and the sink must agree.
            EXPECT_EQ(calls, rc == 0 ? 1 : 0);
            EXPECT_LE(text.size(), 64u * 1024);
        }
    }
}

TEST_F(OfficeConvert, AFoundDocumentIsPreviewedAsItsText)
{
    struct {
        const char* name;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"Report.docx",
         slurp(Package("Report.docx",
                       {{"word/document.xml", Word("<w:p><w:r><w:t>Quarterly &lt;report&gt; 报告</w:t></w:r></w:p>")}})),
         "Quarterly <report> 报告\n"},
        {"Old.DOC", SampleWord(), "Hello café “q”\n中文 link\na\tb\t\n"},
    };
    // The working directory belongs to the whole process, so it is restored at the end; later
    // tests would otherwise run inside this scratch folder.
    const fs::path old = fs::current_path();
    fs::create_directories(dir_ / "work");
    // An empty folder of its own lets the check in the loop show that a preview leaves no file
    // behind in the working directory.
    fs::current_path(dir_ / "work");
    for (const auto& c : cases) {
        // The block list takes ownership through its shared pointer, so the block must not be
        // deleted here.
        auto* block = new KVNTFSResidentDataBlock;
        block->SetData(c.bytes.data(), c.bytes.size());
        KVDataBlockList blocks{boost::shared_ptr<KVFileDataBlock>(block)};
        // The descriptor gets the name and the content directly. "Old.DOC" makes sure that an
        // extension in capitals is handled as well.
        KVFileDescriptor file(7, 0, false, c.name, static_cast<int64_t>(c.bytes.size()), 0, 0, false, blocks, true);
        KVPreview preview;
        std::string out;
        EXPECT_EQ(preview.GeneratePreviewString(&file, 1024, out), 0) << c.name;
        EXPECT_EQ(out, c.text) << c.name;
        EXPECT_TRUE(fs::is_empty(dir_ / "work")) << c.name;
    }
    fs::current_path(old);
}

}  // namespace
