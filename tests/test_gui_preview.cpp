// Preview texts: the dispatcher, text and PDF text, the Office conversion
// around a replaceable converter, and the ZIP and RAR listings over real,
// damaged and truncated archives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "endian.h"
#include "kvfiledescriptor.h"
#include "kvntfsmftrecord.h"
#include "kvofficeconvert.h"
#include "kvpreview.h"
#include "kvpreviewarchive.h"
#include "logger.h"
#include "scratch.h"

namespace fs = std::filesystem;

// For a function that must crash with a real memory fault. Without `no_sanitize` a sanitizer build
// would report the bad write itself before the signal is raised, and `noinline` keeps the function
// separate, so the attribute isn't lost by merging its body into an instrumented caller.
#define KV_RAW_FAULT __attribute__((noinline, no_sanitize("address", "undefined")))

namespace {

using FilePtr = boost::shared_ptr<KVFileDescriptor>;

// Every level goes to one file, so a test can look for the line it expects.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The process id keeps test processes running side by side from truncating or removing
        // each other's log, since the file is opened in Truncate mode.
        path = (fs::path(testing::TempDir()) / ("preview_" + std::to_string(getpid()) + ".log")).string();
        mirel::common::log_manager::instance().add_logger(path, 63, mirel::common::logger::log_mode::Truncate,
                                                          true);
    }
    void TearDown() override { fs::remove(path); }
    std::string path;
};

// googletest owns the environment once it is registered and deletes it itself, so this pointer
// must not be deleted. Registration happens during static initialization, early enough for SetUp
// to run before the first test; `path` is empty until then.
LogEnvironment* const g_log =
    static_cast<LogEnvironment*>(::testing::AddGlobalTestEnvironment(new LogEnvironment));

// The log written since `mark` (a size of the log taken earlier).
std::string LogSince(size_t mark)
{
    const std::string all = slurp(g_log->path);
    return mark < all.size() ? all.substr(mark) : "";
}

// Take the mark before the call under test and pass it to LogSince afterwards. Since the log is
// shared by the whole run, searching it from the start could find the same message left by an
// earlier test.
size_t LogMark()
{
    return slurp(g_log->path).size();
}

// A found file whose contents are `bytes` in memory.
FilePtr MakeFile(const std::string& name, const std::string& bytes)
{
    // The shared_ptr in the block list takes ownership of the raw block, so nothing here deletes
    // it. The descriptor's size must equal the block's, or reads would be asked for bytes the
    // block doesn't hold.
    auto* block = new KVNTFSResidentDataBlock;
    block->SetData(bytes.data(), bytes.size());
    KVDataBlockList blocks{boost::shared_ptr<KVFileDataBlock>(block)};
    return FilePtr(new KVFileDescriptor(7, 0, false, name, static_cast<int64_t>(bytes.size()), 0, 0, false,
                                        blocks, true));
}

// A found file of `size` bytes that all read as zero, held without memory.
FilePtr MakeSizedFile(const std::string& name, uint64_t size)
{
    auto* block = new KVNTFSResidentDataBlock;
    // Only the size is set, never SetData, so a case can claim more than 4 GiB without allocating
    // it. The size limits can then be tested right at their edges.
    block->SetSize(static_cast<int64_t>(size));
    KVDataBlockList blocks{boost::shared_ptr<KVFileDataBlock>(block)};
    return FilePtr(new KVFileDescriptor(7, 0, false, name, static_cast<int64_t>(size), 0, 0, false, blocks, true));
}

// Rich-text output holds no markup but its line breaks.
::testing::AssertionResult OnlyLineBreaks(std::string out)
{
    // The search resumes where the last break was cut out, so pieces that join into a new break
    // are not removed as well: "<b<br>r>" shrinks to "<br>", the search goes on from offset 2, and
    // the remaining "<" makes the check fail.
    for (size_t at = out.find("<br>"); at != std::string::npos; at = out.find("<br>", at))
        out.erase(at, 4);
    if (out.find_first_of("<>") != std::string::npos)
        return ::testing::AssertionFailure() << "markup left in " << out;
    return ::testing::AssertionSuccess();
}

// Runs one preview through the dispatcher. The output starts as "untouched", so a test can tell a
// call that left it alone from one that cleared it. The result code goes to `result`, which must
// not be null.
std::string Preview(const FilePtr& file, int* result, int count = 1024)
{
    KVPreview preview;
    std::string out = "untouched";
    *result = preview.GeneratePreviewString(file.get(), count, out);
    return out;
}

std::string Deflate(const std::string& text)
{
    // `size` goes in as the room available and comes back as the length used. compressBound gives
    // the worst case for this input, so the buffer is large enough, and the resize then drops the
    // unused tail, which would otherwise end up inside the PDF stream.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(text.data()),
             static_cast<uLong>(text.size()));
    out.resize(size);
    return out;
}

// A PDF skeleton holding the given stream bodies, each between
// "stream\r\n" and "\r\nendstream".
std::string Pdf(const std::vector<std::string>& streams)
{
    // There is no cross-reference table, so a reader has to find the streams by their keywords.
    // /Filter names FlateDecode whatever the body holds, which lets tests pass plain or damaged
    // bytes under a header that promises compressed ones.
    std::string pdf = "%PDF-1.4\n";
    int n = 1;
    for (const auto& s : streams) {
        pdf += std::to_string(n++) + " 0 obj\n<< /Length " + std::to_string(s.size()) +
               " /Filter /FlateDecode >>\nstream\r\n" + s + "\r\nendstream\nendobj\n";
    }
    return pdf + "trailer\n<< >>\n%%EOF\n";
}

// ---- dispatcher ---------------------------------------------------------------

struct DispatchCase {
    const char* label;
    FilePtr file;
    int count;
    // Expected code: 0 for a preview, 1 for a bad count, 2 for a file without data blocks, 3 for a
    // type no family takes, 4 for a file over its size limit, 5 for a preview that failed.
    int result;
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as the struct. Without it a failure would print the raw bytes of the case instead of
// its label.
void PrintTo(const DispatchCase& c, std::ostream* os)
{
    *os << c.label;
}

class PreviewDispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(PreviewDispatch, GivesTheResultOfTheFamilyThatTakesTheType)
{
    const DispatchCase& c = GetParam();
    int result = -1;
    const std::string out = Preview(c.file, &result, c.count);
    EXPECT_EQ(result, c.result);
    // Results 1 and 2 come from checks made before a preview starts, so the caller's string must
    // still hold its old value. For the other codes nothing is claimed about the text.
    if (c.result == 1 || c.result == 2) {
        EXPECT_EQ(out, "untouched");
    }
}

// The size says 10 bytes while the block list is empty, so result 2 has to come from the missing
// blocks and not from a zero size.
FilePtr NoBlocks()
{
    return FilePtr(new KVFileDescriptor(7, 0, false, "a.txt", 10, 0, 0, false, KVDataBlockList(), true));
}

// The cases also fix the order of the checks: a file without blocks gives 2 even when the count is
// bad. The PDF limit is inclusive, with 104857600 bytes accepted and one more refused. Kept as 32
// bits, 2^32 + 100 would become 100 and pass as a tiny file. The labels become test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Results, PreviewDispatch,
    ::testing::Values(
        DispatchCase{"count0", MakeFile("a.txt", "hello"), 0, 1},
        DispatchCase{"count1025", MakeFile("a.txt", "hello"), 1025, 1},
        DispatchCase{"count1", MakeFile("a.txt", "hello"), 1, 0},
        DispatchCase{"noBlocks", NoBlocks(), 1024, 2},
        DispatchCase{"noBlocksBadCount", NoBlocks(), 0, 2},
        DispatchCase{"mixedCaseText", MakeFile("Notes.Txt", "hello"), 1024, 0},
        DispatchCase{"noExtension", MakeFile("README", "hello"), 1024, 3},
        DispatchCase{"unknownType", MakeFile("a.bin", "hello"), 1024, 3},
        DispatchCase{"pdfTooLarge", MakeSizedFile("a.pdf", 104857601), 1024, 4},
        DispatchCase{"pdfAtLimit", MakeSizedFile("a.pdf", 104857600), 1024, 0},
        // A size past 4 GiB must not wrap into a small one and be read in part.
        DispatchCase{"pdfPast4GiB", MakeSizedFile("a.pdf", (uint64_t(1) << 32) + 100), 1024, 4},
        DispatchCase{"officeTooLarge", MakeSizedFile("a.docx", 209715201), 1024, 4},
        DispatchCase{"officeNoConverter", MakeFile("a.doc", "doc bytes"), 1024, 5},
        DispatchCase{"pdfCutAfterStream", MakeFile("a.pdf", "%PDF-1.4\n1 0 obj\nstream\r\nxyz"), 1024, 5},
        DispatchCase{"zipDamaged", MakeFile("a.zip", "not a zip at all, just text"), 1024, 5},
        DispatchCase{"rarDamaged", MakeFile("a.rar", "not a rar at all"), 1024, 5}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.label); });

TEST(PreviewDispatchLog, BadCountIsLoggedWithTheLimit)
{
    const size_t mark = LogMark();
    int result = 0;
    Preview(MakeFile("a.txt", "x"), &result, 1025);
    EXPECT_EQ(result, 1);
    const std::string log = LogSince(mark);
    EXPECT_NE(log.find(">>> KVPreview::GeneratePreviewString: invalid preview count."), std::string::npos);
    // The logged line puts the two parts together with no separator, so the expected text has none
    // either.
    EXPECT_NE(log.find("Input: 1025Max: 1024"), std::string::npos);
}

// ---- text -----------------------------------------------------------------------

TEST(PreviewText, GivesTheFirstBytesUnchanged)
{
    // In the second case "yz" replaces the bytes at 1023 and 1024, on both sides of the 1024-byte
    // cut: "y" is the last byte kept and "z" the first one dropped. The third case shows that a
    // text preview passes markup, CRLF and non-ASCII bytes through without escaping, unlike the
    // PDF and archive previews.
    struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"0123456789", "0123456789"},
        {std::string(5000, 'a').replace(1023, 2, "yz"), std::string(1023, 'a') + "y"},
        {"<img src=\"/etc/x\">\r\n\xe4\xb8\xad", "<img src=\"/etc/x\">\r\n\xe4\xb8\xad"},
    };
    for (const auto& c : cases) {
        int result = -1;
        EXPECT_EQ(Preview(MakeFile("t.log", c.bytes), &result), c.expected);
        EXPECT_EQ(result, 0);
    }
}

// IsSupported compares case-sensitively against upper-case names, which is why "txt" is refused
// here. The dispatcher still accepts "Notes.Txt", so the case has to be folded before this check
// is reached.
TEST(PreviewText, TakesExactlyItsTypes)
{
    TEXTFilePreview text;
    for (const char* type : {"TXT", "HTML", "MHT", "C", "PY", "CSV", "H"})
        EXPECT_TRUE(text.IsSupported(type)) << type;
    for (const char* type : {"txt", "PDF", "ZIP", "DOCX", "JPG", ""})
        EXPECT_FALSE(text.IsSupported(type)) << type;
}

TEST(PreviewText, ShortReadFails)
{
    // The size says 100 bytes, the block delivers none of them.
    class Broken : public KVFileDataBlock {
    public:
        void SetSize(int64_t) override {}
        int64_t GetSize() const override { return 100; }
        // A negative count is the read error being tested. The preview must report 5 and not treat
        // the 100 bytes promised by GetSize as delivered.
        int Read(char*, uint64_t, int) override { return -1; }
        int Write(const char*, uint64_t, int) override { return 0; }
        int GetMemoryUsage() const override { return 0; }
        std::string ToString() const override { return "broken"; }
        bool IsNonResident() const override { return true; }
    };
    KVDataBlockList blocks{boost::shared_ptr<KVFileDataBlock>(new Broken)};
    KVFileDescriptor file(7, 0, false, "a.txt", 100, 0, 0, false, blocks, true);
    KVPreview preview;
    std::string out;
    EXPECT_EQ(preview.GeneratePreviewString(&file, 1024, out), 5);
}

// ---- patterns -----------------------------------------------------------------

TEST(PreviewFindPattern, FirstOccurrenceIncludingAtTheVeryEnd)
{
    // The last possible start is the buffer length minus the pattern length: for "xxendstream"
    // that is 11 - 9 = 2, and a search stopping one earlier would miss it. A buffer shorter than
    // the pattern, including an empty one, gives -1.
    struct {
        std::string buffer;
        const char* pattern;
        int expected;
    } cases[] = {
        {"endstream", "endstream", 0},
        {"xxendstream", "endstream", 2},
        {"abc stream", "stream", 4},
        {"streamstream", "stream", 0},
        {"strea", "stream", -1},
        {"", "stream", -1},
        {"no match here", "stream", -1},
    };
    TEXTFilePreview base;
    for (const auto& c : cases)
        EXPECT_EQ(base.FindPattern(c.buffer.data(), c.pattern, static_cast<int>(c.buffer.size())), c.expected)
            << c.buffer;
}

// ---- PDF text ---------------------------------------------------------------------

struct ExtractCase {
    const char* label;
    std::string content;
    std::string expected;
};

void PrintTo(const ExtractCase& c, std::ostream* os)
{
    *os << c.label;
}

class PreviewPdfExtract : public ::testing::TestWithParam<ExtractCase> {};

// Feeds the content operators straight to ExtractText, with no PDF wrapper or compression around
// them, so a failure here points at the text rules and not at stream finding or inflating.
TEST_P(PreviewPdfExtract, ShowsTheStringsOfTextObjects)
{
    PDFFilePreview pdf;
    std::string out;
    pdf.ExtractText(out, GetParam().content.data(), static_cast<int>(GetParam().content.size()));
    EXPECT_EQ(out, GetParam().expected);
    EXPECT_TRUE(OnlyLineBreaks(out));
}

// A TD move of 14.3 starts a new line, one of 0.5 gives a tab. In a TJ array a gap of 250 gives a
// space, 1200 a tab and 50 nothing. ET adds a break only if something follows it, hence the "Q" in
// most cases. A backslash keeps the next character as it is, so \n yields the letter n. A string
// ends at the first unescaped ")", so "(a(b)c)" gives "a(b".
INSTANTIATE_TEST_SUITE_P(
    Streams, PreviewPdfExtract,
    ::testing::Values(
        ExtractCase{"linesAndEnd", "BT\n(Hello) Tj\n0 -14.3 TD\n(World) Tj\nET\nQ\n", "Hello<br>World<br>"},
        ExtractCase{"nothingAfterEnd", "BT\n(Hello) Tj\n0 -14.3 TD\n(World) Tj\nET\n", "Hello<br>World"},
        ExtractCase{"smallMoveIsATab", "BT\n(A) Tj\n0 0.5 TD\n(B) Tj\nET\nQ", "A\tB<br>"},
        ExtractCase{"kerningGaps", "BT\n[(Hel) 250 (lo) 1200 (you) 50 (!)] TJ\nET\nQ", "Hel lo\tyou!<br>"},
        ExtractCase{"escapedParenthesis", "BT\n(a\\)b\\\\c\\n) Tj\nET\nQ", "a)b\\cn<br>"},
        ExtractCase{"highBytesDropped", "BT\n(caf\xe9\x7f!) Tj\nET\nQ", "caf!<br>"},
        ExtractCase{"outsideTextObject", "(ignored) Tj\nBT\n(kept) Tj\nET\nQ", "kept<br>"},
        ExtractCase{"hexStringIgnored", "BT\n<48656c6c6f> Tj\nET\nQ", "<br>"},
        ExtractCase{"nestedParenEndsEarly", "BT\n(a(b)c) Tj\nET\nQ", "a(b<br>"},
        ExtractCase{"markupEscaped", "BT\n(<img src=\"/etc/x\"> & more) Tj\nET\nQ",
                    "&lt;img src=&quot;/etc/x&quot;&gt; &amp; more<br>"},
        ExtractCase{"operatorNeedsWhiteSpace", "BTx (a) Tj ET\nQ", ""}),
    [](const ::testing::TestParamInfo<ExtractCase>& info) { return std::string(info.param.label); });

TEST(PreviewPdfNumbers, ReadBackwardsWithoutSign)
{
    // Each window is 15 characters and the position is where the backward read begins. In the
    // first case index 10 is the "3" of "-14.3", and the read stops at the minus sign, giving
    // 14.3. Blanks before the number are skipped, as with "12  " read from index 10. Without
    // digits, or with a lone point, the answer is -1. In the last case index 0 is never read, so
    // the leading 1 is missing from the result.
    struct {
        const char* window;
        int position;
        double expected;
    } cases[] = {
        {"    0 -14.3 TD\n", 10, 14.3},
        {"xxxxxxx12  xxxx", 10, 12.0},
        {"xxxxxxxxxxxxx) ", 14, -1.0},
        {"xxxxxxxxxxx250 ", 14, 250.0},
        {"xxxxxxxxxx. TD ", 10, -1.0},
        {"123456789012345", 14, 23456789012345.0},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(static_cast<float>(PDFFilePreview::ReadNumberBefore(c.window, c.position)),
                        static_cast<float>(c.expected))
            << c.window;
    // An operator counts only with white space on both sides of it at the end of the window, and
    // its case matters. CR is as good as LF or a blank, since PDF files may use it as their line
    // end.
    EXPECT_TRUE(PDFFilePreview::EndsWithOperator("TD", "xxxxxxxxxxx TD\n"));
    EXPECT_TRUE(PDFFilePreview::EndsWithOperator("ET", "xxxxxxxxxxx\rET\r"));
    EXPECT_FALSE(PDFFilePreview::EndsWithOperator("TD", "xxxxxxxxxxx Td\n"));
    EXPECT_FALSE(PDFFilePreview::EndsWithOperator("TD", "xxxxxxxxxxxxTD\n"));
    EXPECT_FALSE(PDFFilePreview::EndsWithOperator("TD", "xxxxxxxxxxx TDx"));
}

TEST(PreviewPdf, InflatesContentStreamsInOrder)
{
    // The two streams are joined in file order with nothing added between them: the break after
    // "First page" comes from the ET of the first stream, which is why that stream carries a Q
    // after it.
    const std::string first = "BT\n(First page) Tj\nET\nQ\n";
    const std::string second = "BT\n(Second) Tj\n0 -12 TD\n(line) Tj\nET\nQ\n";
    int result = -1;
    EXPECT_EQ(Preview(MakeFile("doc.PDF", Pdf({Deflate(first), Deflate(second)})), &result),
              "First page<br>Second<br>line<br>");
    EXPECT_EQ(result, 0);
}

TEST(PreviewPdf, LineEndsAroundTheStreamAreOptional)
{
    // LF alone, and no line end at all before "endstream".
    const std::string body = Deflate("BT\n(lf) Tj\nET\nQ\n");
    // The first stream has no line end before "endstream", so the compressed data runs right up to
    // the keyword. The second has a lone LF there. Both must inflate to the same kind of text as
    // the CRLF form made by Pdf().
    const std::string pdf = "1 0 obj\nstream\n" + body + "endstream\n2 0 obj\nstream\n" +
                            Deflate("BT\n(bare) Tj\nET\nQ\n") + "\nendstream\n";
    int result = -1;
    EXPECT_EQ(Preview(MakeFile("a.pdf", pdf), &result), "lf<br>bare<br>");
    EXPECT_EQ(result, 0);
}

// A body that doesn't inflate is skipped and not treated as an error: the preview succeeds with an
// empty text, even though the header from Pdf() claims FlateDecode.
TEST(PreviewPdf, UncompressedStreamsGiveAnEmptyText)
{
    int result = -1;
    EXPECT_EQ(Preview(MakeFile("a.pdf", Pdf({"BT\n(plain) Tj\nET\nQ\n"})), &result), "");
    EXPECT_EQ(result, 0);
}

// Each stream yields 60 letters and a four-byte break, 64 bytes in all. With a count of 100 the
// second stream has room for 36 letters. The break counts as its four bytes of markup, not as one
// character.
TEST(PreviewPdf, StopsOnceEnoughTextIsCollectedAndCutsToTheCount)
{
    std::vector<std::string> streams;
    for (int i = 0; i < 30; ++i)
        streams.push_back(Deflate("BT\n(" + std::string(60, char('a' + i % 26)) + ") Tj\nET\nQ\n"));
    int result = -1;
    const std::string out = Preview(MakeFile("a.pdf", Pdf(streams)), &result, 100);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, std::string(60, 'a') + "<br>" + std::string(36, 'b'));
}

TEST(PreviewPdf, DamagedStreamsFailOrAddNothing)
{
    // Result 5 is for a file whose stream structure can't be followed: no "endstream" after the
    // last "stream", "endstream" at offset 0, or a body one byte over 2 MiB. In the first case the
    // good stream before the cut doesn't save the preview. A stream that is found but can't be
    // used gives 0 and adds no text. The text is compared only for result 0.
    struct {
        const char* label;
        std::string pdf;
        int result;
        std::string text;
    } cases[] = {
        {"cutAfterLastStream", Pdf({Deflate("BT\n(a) Tj\nET\nQ\n")}) + "9 0 obj\nstream\r\n" +
                                   Deflate("BT\n(b) Tj\nET\nQ\n").substr(0, 5),
         5, ""},
        {"endstreamAtTheStart", "endstream and more", 5, ""},
        {"endstreamWithoutStream", "xx endstream\n", 0, ""},
        {"streamAtTheStart", "stream\n" + Deflate("BT\n(a) Tj\nET\nQ\n") + "\nendstream", 0, ""},
        {"emptyStream", "1 0 obj\nstream\r\n\r\nendstream\n", 0, ""},
        {"notZlib", Pdf({"\x78\x9c garbage that does not inflate"}), 0, ""},
        {"truncatedZlib", Pdf({Deflate("BT\n(partial text) Tj\nET\nQ\n").substr(0, 12)}), 0, ""},
        // More than ten times its size when inflated: nothing from this stream.
        {"tooCompressible", Pdf({Deflate("BT\n(" + std::string(4000, 'z') + ") Tj\nET\nQ\n")}), 0, ""},
        {"streamOver2MiB", Pdf({std::string(2097153, 'x')}), 5, ""},
    };
    for (const auto& c : cases) {
        int result = -1;
        const std::string out = Preview(MakeFile("a.pdf", c.pdf), &result);
        EXPECT_EQ(result, c.result) << c.label;
        if (c.result == 0) {
            EXPECT_EQ(out, c.text) << c.label;
        }
    }
}

// ---- Office ----------------------------------------------------------------------

// Runs each test in an empty working directory and puts the converter back.
class PreviewOffice : public ScratchDirTest {
protected:
    PreviewOffice() : ScratchDirTest("kvoffice_") {}
    void SetUp() override
    {
        // The base class has to run first, because it provides `dir_`. The working directory is
        // changed since the converters are handed a relative path, so the temporary copy lands in
        // "work", where WorkFiles can look for it.
        ScratchDirTest::SetUp();
        old_ = fs::current_path();
        fs::create_directories(dir_ / "work");
        fs::current_path(dir_ / "work");
        seenPath.clear();
        seenBytes.clear();
    }
    void TearDown() override
    {
        g_OfficeConverter = All2TxtBufCvt;
        fs::current_path(old_);
        ScratchDirTest::TearDown();
    }
    std::vector<std::string> WorkFiles() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ / "work"))
            names.push_back(e.path().filename().string());
        return names;
    }

    fs::path old_;

public:
    // Static and public because the converters below are plain functions: they get no pointer to
    // the running test and have nowhere else to record what they saw.
    static std::string seenPath;
    static std::string seenBytes;
};

std::string PreviewOffice::seenPath;
std::string PreviewOffice::seenBytes;

int ConvertHello(const char* path, KVOfficeTextSink sink, int, int)
{
    PreviewOffice::seenPath = path;
    // The file is read during the call because the copy is removed once the conversion is over; a
    // test looking afterwards would find nothing.
    PreviewOffice::seenBytes = slurp(path);
    // `sizeof` covers the embedded zero, "trailing" and the final zero, so the sink gets more than
    // the visible text. The preview must stop at the first zero.
    static const char text[] = "Hello <b>office</b>\0trailing";
    sink(text, sizeof text);
    return 0;
}

// Delivers text and then reports failure. The negative result has to win, and the text already
// collected must be thrown away.
int ConvertNegative(const char* path, KVOfficeTextSink sink, int, int)
{
    PreviewOffice::seenPath = path;
    sink("text", 5);
    return -3;
}

// Reports success without ever calling the sink, so a zero result alone must not be taken as a
// finished conversion.
int ConvertNoSink(const char* path, KVOfficeTextSink, int, int)
{
    PreviewOffice::seenPath = path;
    return 0;
}

// The pointer itself is volatile, so the compiler must load it at run time. It can't see that the
// value is null and drop or replace the write that is meant to fault.
int* volatile g_null = nullptr;

// Calls the sink before it faults, so half-delivered text is already stored when the signal
// arrives. The preview has to survive the fault, remove the temporary file and clear the stored
// text, which FailedConversionsGiveFiveAndLeaveNothing checks.
KV_RAW_FAULT int ConvertFault(const char* path, KVOfficeTextSink sink, int, int)
{
    PreviewOffice::seenPath = path;
    sink("partial", 8);
    *g_null = 1;
    return 0;
}

TEST_F(PreviewOffice, ConvertsACopyNamedAfterTheExtensionAndRemovesIt)
{
    g_OfficeConverter = ConvertHello;
    int result = -1;
    const std::string out = Preview(MakeFile("Report.DOCX", "PK office bytes"), &result);
    EXPECT_EQ(result, 0);
    // The converter's own text, up to its zero; the caller shows it as plain text.
    EXPECT_EQ(out, "Hello <b>office</b>");
    // The copy's name is "temp." plus the extension in the file's own case, relative to the
    // working directory. The original base name "Report" is not used.
    EXPECT_EQ(seenPath, "temp.DOCX");
    EXPECT_EQ(seenBytes, "PK office bytes");
    EXPECT_TRUE(WorkFiles().empty());
    // The per-thread entry must be gone after the call. One left behind would stay in the table
    // and could mix old text into that thread's next preview.
    EXPECT_TRUE(g_OfficeTextByThread.empty());
}

TEST_F(PreviewOffice, FailedConversionsGiveFiveAndLeaveNothing)
{
    struct {
        const char* label;
        KVOfficeConverter converter;
    } cases[] = {
        {"negative result", ConvertNegative},
        {"no text", ConvertNoSink},
        {"fault", ConvertFault},
        {"bytes that are no document", All2TxtBufCvt},
    };
    for (const auto& c : cases) {
        g_OfficeConverter = c.converter;
        seenPath.clear();
        int result = -1;
        Preview(MakeFile("a.xls", "xls bytes"), &result);
        EXPECT_EQ(result, 5) << c.label;
        // The real converter doesn't record its path, so `seenPath` stays empty for that case and
        // can't be compared.
        if (c.converter != All2TxtBufCvt) {
            EXPECT_EQ(seenPath, "temp.xls") << c.label;
        }
        EXPECT_TRUE(WorkFiles().empty()) << c.label;
        EXPECT_TRUE(g_OfficeTextByThread.empty()) << c.label;
    }
}

TEST_F(PreviewOffice, APlantedLinkAtTheTemporaryNameIsNotFollowed)
{
    const fs::path victim = dir_ / "victim.txt";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the link to it is made.
    std::ofstream(victim) << "keep me";
    fs::create_symlink(victim, dir_ / "work" / "temp.ppt");
    g_OfficeConverter = ConvertHello;
    int result = -1;
    Preview(MakeFile("slides.ppt", "ppt bytes"), &result);
    EXPECT_EQ(result, 0);
    // The converter must see the new contents while the link's target keeps its own, so the link
    // was replaced by a fresh file and not written through. The empty directory afterwards shows
    // that the link is gone too.
    EXPECT_EQ(seenBytes, "ppt bytes");
    EXPECT_EQ(slurp(victim), "keep me");
    EXPECT_TRUE(WorkFiles().empty());
}

std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};

int ConvertSlowly(const char* path, KVOfficeTextSink sink, int, int)
{
    // The counter is 1 only while this thread is alone in the converter; a higher value means a
    // second thread entered before the first one left. The sleep that follows stretches the stay,
    // so a missing lock would very likely show up.
    if (++g_inside != 1)
        ++g_overlaps;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string text = slurp(path);
    sink(text.c_str(), static_cast<int>(text.size() + 1));
    --g_inside;
    return 0;
}

TEST_F(PreviewOffice, ConversionsOnTwoThreadsTakeTurnsAndKeepTheirOwnText)
{
    g_OfficeConverter = ConvertSlowly;
    g_overlaps = 0;
    // Failures are counted in an int owned by each thread and checked after the joins, so the
    // threads share no result variable. Both names end in "doc" and so lead to the same temporary
    // file name: without turns, one thread's copy could be replaced or removed while the other is
    // converting. The different contents reveal text that reached the wrong thread.
    auto work = [](const std::string& name, const std::string& bytes, int* bad) {
        for (int i = 0; i < 10; ++i) {
            int result = -1;
            if (Preview(MakeFile(name, bytes), &result) != bytes || result != 0)
                ++*bad;
        }
    };
    int badA = 0, badB = 0;
    std::thread a(work, "a.doc", "first document", &badA);
    std::thread b(work, "b.doc", "second document", &badB);
    a.join();
    b.join();
    EXPECT_EQ(badA, 0);
    EXPECT_EQ(badB, 0);
    EXPECT_EQ(g_overlaps.load(), 0);
    EXPECT_TRUE(WorkFiles().empty());
}

// ---- ZIP ---------------------------------------------------------------------------

class PreviewZipListing : public ScratchDirTest {
protected:
    PreviewZipListing() : ScratchDirTest("kvzip_") {}

    // Makes the files (a name ending in "/" is a folder) and zips them in
    // this order with the zip tool; the archive's bytes.
    std::string Zip(const std::vector<std::string>& names)
    {
        const fs::path src = dir_ / "src";
        fs::create_directories(src);
        std::string args;
        for (const auto& n : names) {
            if (n.back() == '/')
                fs::create_directories(src / n);
            else
                std::ofstream(src / n) << "contents of " << n;
            // Each name is put in single quotes for the shell, so <, &, blanks and double quotes
            // reach zip unchanged. A single quote inside a name closes the quoting, is added
            // escaped and opens it again: it's becomes 'it'\''s'.
            std::string quoted = "'";
            for (char ch : n)
                quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
            args += " " + quoted + "'";
        }
        const fs::path zip = dir_ / "out.zip";
        // zip adds to an archive that already exists, so members from an earlier call in the same
        // test would otherwise stay in the result.
        fs::remove(zip);
        const int rc = std::system(("cd '" + src.string() + "' && zip -q '" + zip.string() + "'" + args).c_str());
        EXPECT_EQ(rc, 0) << "the zip tool (scripts/install-deps.sh) is needed";
        return slurp(zip);
    }

    // Calls the ZIP preview directly, past the dispatcher, so tests see its own 0 or -1 and can
    // pass an extension that doesn't fit the bytes.
    static int List(const std::string& bytes, std::string& out, const std::string& extension = "zip",
                    int count = 1024)
    {
        ZipFilePreview zip;
        out.clear();
        memory_source file(bytes.data(), bytes.size());
        return zip.GeneratePreview(extension, file, count, out);
    }
};

TEST_F(PreviewZipListing, ListsMembersInDirectoryOrderFoldersIncluded)
{
    const std::string bytes = Zip({"first.txt", "docs/", "docs/inner.txt", "last.bin"});
    std::string out;
    EXPECT_EQ(List(bytes, out), 0);
    EXPECT_EQ(out, "first.txt<br>docs/<br>docs/inner.txt<br>last.bin<br>");
    int result = -1;
    // The same bytes through the dispatcher must give the same listing, with a mixed-case
    // extension.
    EXPECT_EQ(Preview(MakeFile("Archive.Zip", bytes), &result), out);
    EXPECT_EQ(result, 0);
}

TEST_F(PreviewZipListing, NamesFromTheArchiveAreEscaped)
{
    const std::string bytes = Zip({"<img src=x onerror=y>.txt", "a&b \"q\".txt"});
    std::string out;
    EXPECT_EQ(List(bytes, out), 0);
    EXPECT_EQ(out, "&lt;img src=x onerror=y&gt;.txt<br>a&amp;b &quot;q&quot;.txt<br>");
}

TEST_F(PreviewZipListing, StopsAfterTheNameThatReachesTheCount)
{
    std::vector<std::string> names;
    // Nine names make 927 bytes, or 963 with their breaks, and ten make 1030 or 1070. Either way
    // of counting first reaches 1024 at the tenth name, which is listed whole and not cut, and the
    // last two are left out.
    for (int i = 0; i < 12; ++i)
        names.push_back(std::string(99, char('a' + i)) + ".txt");  // 103 bytes each
    std::string out;
    EXPECT_EQ(List(Zip(names), out), 0);
    // Ten names make 1030 bytes, the first total at or above 1024.
    std::string expected;
    for (int i = 0; i < 10; ++i)
        expected += names[i] + "<br>";
    EXPECT_EQ(out, expected);
}

TEST_F(PreviewZipListing, DamagedArchivesGiveNoListing)
{
    const std::string good = Zip({"one.txt", "two.txt", "three.txt"});
    // The end record is found by its signature, searching from the back. The offset of the central
    // directory is the 32-bit little-endian field 16 bytes into it, and counts from the start of
    // the file.
    const size_t eocd = good.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(eocd, std::string::npos);
    const uint32_t cd = le32(good.data() + eocd + 16);

    // Overwrites one field of the end record in a copy, leaving `good` as it was. The fields used
    // are the total entry count (offset 10, two bytes) and the directory offset (offset 16, four
    // bytes).
    auto withEocdField = [&](size_t at, uint32_t value, int width) {
        std::string s = good;
        if (width == 2)
            put_le16(&s[eocd + at], static_cast<uint16_t>(value));
        else
            put_le32(&s[eocd + at], value);
        return s;
    };
    std::string longName = good;
    // Offset 28 of a central-directory record holds the name length. With 65535 there, the first
    // name would reach far beyond this small archive.
    put_le16(&longName[cd + 28], 0xFFFF);
    // The directory has three records, so a count of four sends the parser on into the end record,
    // where no further entry can be read.
    std::string tooManyEntries = withEocdField(10, 4, 2);

    // An archive that is nothing but its end record also counts as damaged. An empty `logLine` is
    // found in every log, so those cases check just the result and the empty output.
    struct {
        const char* label;
        std::string bytes;
        const char* logLine;
    } cases[] = {
        {"emptyArchive", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "CheckEODCHead: invalid offset"},
        {"directoryPastTheEnd", withEocdField(16, static_cast<uint32_t>(good.size() + 10), 4), "ParseCD: invalid input."},
        {"directoryOffsetZero", withEocdField(16, 0, 4), "EOCD struct not correctly initialized."},
        {"noEntries", withEocdField(10, 0, 2), "EOCD struct not correctly initialized."},
        {"nameRunsPastTheEnd", longName, "parse cd item failed."},
        {"moreEntriesThanRecords", tooManyEntries, "parse cd item failed."},
        {"endRecordCutOff", good.substr(0, good.size() - 5), "CheckEODCHead: invalid offset"},
        {"centralDirectoryCut", good.substr(0, cd + 20), ""},
        {"notAnArchive", std::string(4096, '\x06'), ""},
        {"tiny", "PK", ""},
    };
    for (const auto& c : cases) {
        const size_t mark = LogMark();
        std::string out;
        EXPECT_EQ(List(c.bytes, out), -1) << c.label;
        EXPECT_EQ(out, "") << c.label;
        EXPECT_NE(LogSince(mark).find(c.logLine), std::string::npos) << c.label;
    }
}

TEST_F(PreviewZipListing, TheEndRecordIsSoughtOnlyNearTheEnd)
{
    const std::string good = Zip({"one.txt", "two.txt"});
    // The limit is 2097152 bytes from the end of the data. A tail of 2097152 - 22 puts the start
    // of the 22-byte end record exactly on it, which must still be found. The 0x06 filler is the
    // last byte of the record's signature, so each byte of such a tail looks like a possible hit;
    // the zeros never do, and the search has to stop at the limit in both cases.
    struct {
        const char* label;
        std::string tail;
        int result;
    } cases[] = {
        {"shortGarbage", std::string(1000, '\x06'), 0},
        {"garbageUpToTheLimit", std::string(2097152 - 22, '\x06'), 0},
        {"longGarbage", std::string(2097152 + 100, '\x06'), -1},
        // Free space is mostly zeros: no candidate byte before the bound.
        {"longZeros", std::string(2097152 + 100, '\0'), -1},
    };
    for (const auto& c : cases) {
        const size_t mark = LogMark();
        std::string out;
        EXPECT_EQ(List(good + c.tail, out), c.result) << c.label;
        if (c.result == 0) {
            EXPECT_EQ(out, "one.txt<br>two.txt<br>") << c.label;
        } else {
            EXPECT_NE(LogSince(mark).find("max EOCD length reached, search stopped."), std::string::npos) << c.label;
        }
    }
}

TEST_F(PreviewZipListing, ARecordLongerThanSixteenBitsIsSteppedOverWhole)
{
    // Two hand-made central-directory records, the first with 40000 bytes of
    // extra data and 30000 of comment (70046 bytes in all).
    std::string cd;
    // Builds one record: 46 fixed bytes, then name, extra data and comment, with their lengths at
    // offsets 28, 30 and 32. The first one takes 46 + 7 + 40000 + 30000 = 70053 bytes. Added up in
    // 16 bits that would be 4517, a spot inside its own extra data, and "small.txt" would never be
    // reached.
    auto record = [&](const std::string& name, uint16_t extra, uint16_t comment) {
        std::string r(46, '\0');
        memcpy(&r[0], "PK\x01\x02", 4);
        put_le16(&r[28], static_cast<uint16_t>(name.size()));
        put_le16(&r[30], extra);
        put_le16(&r[32], comment);
        cd += r + name + std::string(extra, 'e') + std::string(comment, 'c');
    };
    record("big.txt", 40000, 30000);
    record("small.txt", 0, 0);
    // The 64 filler bytes move the directory away from offset 0, which the parser refuses as
    // uninitialized. The end record must name the same 64.
    std::string bytes = std::string(64, 'L') + cd;
    // Apart from the signature, just the entry count and the directory offset are filled in. The
    // directory size stays zero, so the listing must not depend on it.
    std::string eocd(22, '\0');
    memcpy(&eocd[0], "PK\x05\x06", 4);
    put_le16(&eocd[10], 2);
    put_le32(&eocd[16], 64);
    bytes += eocd;
    std::string out;
    EXPECT_EQ(List(bytes, out), 0);
    EXPECT_EQ(out, "big.txt<br>small.txt<br>");
}

TEST_F(PreviewZipListing, OnlyZipFilesAreRead)
{
    const std::string bytes = Zip({"x.txt"});
    std::string out;
    EXPECT_EQ(List(bytes, out, "rar"), -1);
    memory_source jar(bytes.data(), bytes.size());
    KVZipParse parse("jar", jar);
    // The archive does contain 0x06, in the signature of its end record, so the 0 comes from the
    // extension being refused and not from a search that found nothing.
    EXPECT_EQ(parse.FindBitBackwards(0x06, bytes.size() - 1), 0u);
}

TEST_F(PreviewZipListing, EveryTruncationAndByteFlipEndsCleanly)
{
    const std::string good = Zip({"al<pha>.txt", "beta/", "beta/<img src=x>"});
    // The loop includes the full length, so the undamaged archive is checked too. A cut or altered
    // archive may still list something, hence either result is accepted, but whatever comes out
    // must be escaped.
    for (size_t n = 0; n <= good.size(); ++n) {
        std::string out;
        const int rc = List(good.substr(0, n), out);
        EXPECT_TRUE(rc == 0 || rc == -1) << n;
        EXPECT_TRUE(OnlyLineBreaks(out)) << n;
    }
    const size_t cd = le32(good.data() + good.rfind(std::string("PK\x05\x06", 4)) + 16);
    // Changes start at the central directory, because the names and the offsets leading to them
    // are read from there on. Each byte is overwritten with three values, so lengths, offsets and
    // signatures become very small, very large or wrong.
    for (size_t i = cd; i < good.size(); ++i) {
        for (uint8_t v : {0x00, 0x7F, 0xFF}) {
            std::string bad = good;
            bad[i] = static_cast<char>(v);
            std::string out;
            const int rc = List(bad, out);
            EXPECT_TRUE(rc == 0 || rc == -1) << i;
            EXPECT_TRUE(OnlyLineBreaks(out)) << i;
        }
    }
}

// ---- RAR -------------------------------------------------------------------------

std::string RarBlock(uint8_t type, uint16_t flags, const std::string& rest)
{
    std::string b(7, '\0');
    b[2] = static_cast<char>(type);
    put_le16(&b[3], flags);
    put_le16(&b[5], static_cast<uint16_t>(7 + rest.size()));
    return b + rest;
}

// The length is given because the mark ends in a zero byte, which a plain C string would lose.
const std::string kRarMark("Rar!\x1a\x07\x00", 7);

std::string RarMain()
{
    return RarBlock(0x73, 0, std::string(6, '\0'));
}

std::string RarEnd()
{
    // This block is what makes an archive complete for the parser: without it the listing fails,
    // even if file names were read before.
    return RarBlock(0x7B, 0x4000, "");
}

// A file header with its packed data after it; `name` as stored.
std::string RarFile(const std::string& name, const std::string& data, uint16_t extraFlags = 0,
                    uint32_t packedHigh = 0)
{
    const bool large = (extraFlags & 0x100) != 0;
    // Indexes into `rest` are header offsets minus 7. The low half of the packed size is at 7, the
    // name length at 26, and the name starts at 7 + 25 = 32. With flag 0x100 eight more bytes come
    // first, beginning with the high half of the packed size at 32, and the name moves to 40.
    std::string rest(large ? 33 : 25, '\0');  // from offset 7 to the name
    put_le32(&rest[0], static_cast<uint32_t>(data.size()));
    put_le16(&rest[26 - 7], static_cast<uint16_t>(name.size()));
    if (large)
        put_le32(&rest[32 - 7], packedHigh);
    // Flag 0x8000 says that data follows the header. The data is added outside RarBlock, so the
    // next block begins at the header size plus the packed size.
    return RarBlock(0x74, static_cast<uint16_t>(0x8000 | extraFlags), rest + name) + data;
}

int RarList(const std::string& bytes, std::string& out, const std::string& extension = "rar")
{
    RarFilePreview rar;
    out.clear();
    memory_source file(bytes.data(), bytes.size());
    return rar.GeneratePreview(extension, file, 1024, out);
}

TEST(PreviewRarListing, ArchivesThatReachTheirEndBlock)
{
    // A listing is given only when the end block is reached: "noEndBlock" has read a name and
    // still returns nothing. A block of size zero would hold the parser at the same offset
    // forever. In "hugeHighPackedSize" both halves are 0xFFFFFFFF, so the size is 2^64 - 1 and
    // adding it in 64 bits would step back by one. Offset 7 in the replace calls is the low packed
    // size. Backslashes in names are kept.
    struct {
        const char* label;
        std::string bytes;
        int result;
        std::string listing;
    } cases[] = {
        {"twoFiles", kRarMark + RarMain() + RarFile("one.txt", "1111") + RarFile("dir\\two.txt", "22") + RarEnd(), 0,
         "one.txt<br>dir\\two.txt<br>"},
        {"noFiles", kRarMark + RarMain() + RarEnd(), 0, ""},
        {"unicodeNameKeepsThe8BitForm",
         kRarMark + RarMain() + RarFile(std::string("name.txt\0\x01\x02\x03", 12), "x", 0x200) + RarEnd(), 0,
         "name.txt<br>"},
        {"largeFileNameAt40", kRarMark + RarMain() + RarFile("big.iso", "", 0x100) + RarEnd(), 0, "big.iso<br>"},
        {"markupEscaped", kRarMark + RarMain() + RarFile("<img src=x>", "") + RarEnd(), 0, "&lt;img src=x&gt;<br>"},
        {"commentBlockBetween",
         kRarMark + RarMain() + RarFile("one.txt", "1") + RarBlock(0x75, 0, "cmt") + RarFile("two", "") + RarEnd(),
         -1, ""},
        {"noEndBlock", kRarMark + RarMain() + RarFile("one.txt", "1"), -1, ""},
        {"notStartingWithMark", RarMain() + RarFile("one.txt", "1") + RarEnd(), -1, ""},
        {"zeroSizedBlock", kRarMark + RarMain() + std::string("\0\0\x74\0\0\0\0", 7) + RarEnd(), -1, ""},
        {"packedSizePastTheEnd", kRarMark + RarMain() + RarFile("a", "", 0, 0).replace(7, 4, "\xff\xff\xff\x7f") + RarEnd(),
         -1, ""},
        // 2^64 - 2^32 + ...: would wrap the offset back to the start.
        {"hugeHighPackedSize",
         kRarMark + RarMain() + RarFile("a", "", 0x100, 0xFFFFFFFF).replace(7, 4, "\xff\xff\xff\xff") + RarEnd(), -1,
         ""},
        {"zipInARarName", std::string("PK\x03\x04", 4) + std::string(60, '\0'), -1, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(RarList(c.bytes, out), c.result) << c.label;
        EXPECT_EQ(out, c.listing) << c.label;
    }
}

TEST(PreviewRarListing, ADamagedFileHeaderDropsOnlyItsName)
{
    std::string broken = RarFile("xx", "");
    // Offset 26 is the name length. The block's own size is still correct, at 7 + 25 + 2 = 34
    // bytes, so the parser can step over this header and go on with "kept.txt".
    put_le16(&broken[26], 5000);  // the name would run past the end
    const size_t mark = LogMark();
    std::string out;
    EXPECT_EQ(RarList(kRarMark + RarMain() + broken + RarFile("kept.txt", "k") + RarEnd(), out), 0);
    EXPECT_EQ(out, "kept.txt<br>");
    const std::string log = LogSince(mark);
    EXPECT_NE(log.find(">>> KVRarParse::ParseFileHead: file corrupted."), std::string::npos);
    EXPECT_NE(log.find("parse file head failed, skip."), std::string::npos);
}

TEST(PreviewRarListing, OnlyRarFilesAreRead)
{
    const std::string bytes = kRarMark + RarMain() + RarFile("one.txt", "1") + RarEnd();
    std::string out;
    // The extension decides, not the contents: a valid RAR archive is refused under "zip". Through
    // the dispatcher the same bytes named "a.zip" go to the ZIP preview and fail with 5.
    EXPECT_EQ(RarList(bytes, out, "zip"), -1);
    int result = -1;
    EXPECT_EQ(Preview(MakeFile("A.RAR", bytes), &result), "one.txt<br>");
    EXPECT_EQ(result, 0);
    EXPECT_NE(Preview(MakeFile("a.zip", bytes), &result), "one.txt<br>");
    EXPECT_EQ(result, 5);
}

TEST(PreviewRarListing, EveryTruncationAndByteFlipEndsCleanly)
{
    // The second file sets 0x100 and 0x200 together, so the longer header and the two-part name
    // form are damaged as well as the plain header of the first.
    const std::string good =
        kRarMark + RarMain() + RarFile("<one>.txt", "1111") + RarFile("two", "", 0x300) + RarEnd();
    for (size_t n = 0; n <= good.size(); ++n) {
        std::string out;
        const int rc = RarList(good.substr(0, n), out);
        // The end block is the last seven bytes, so every shorter length cuts into it or loses it
        // and must fail. Just the whole archive gives 0.
        EXPECT_EQ(rc, n == good.size() ? 0 : -1) << n;
        EXPECT_TRUE(OnlyLineBreaks(out)) << n;
    }
    // Here the whole archive is covered, from the mark on, since the parser walks it block by
    // block from the start. A changed byte may hit data that doesn't matter, so both results are
    // allowed.
    for (size_t i = 0; i < good.size(); ++i) {
        for (uint8_t v : {0x00, 0x01, 0x80, 0xFF}) {
            std::string bad = good;
            bad[i] = static_cast<char>(v);
            std::string out;
            const int rc = RarList(bad, out);
            EXPECT_TRUE(rc == 0 || rc == -1) << i;
            EXPECT_TRUE(OnlyLineBreaks(out)) << i;
        }
    }
}

}  // namespace
