/*
 * Turns the bytes of a found file into a short preview text. KVPreview checks the requested
 * length, puts the extension in upper case and asks its list of preview families in order; the
 * first that supports the type and succeeds ends the search. Text files are copied, PDF streams
 * are inflated and scanned for shown strings, and Office files go through a temporary copy and an
 * external converter. That converter answers through a callback, so its text travels in
 * g_OfficeTextByThread, which is used only while g_OfficeConvertLock is held. The other helpers
 * keep no state between calls.
 */
#include "kvpreview.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include <zlib.h>

#include "kvfaultguard.h"
#include "kvfiledescriptor.h"
#include "kvfsutils.h"
#include "kvofficeconvert.h"
#include "kvpreviewarchive.h"
#include "logger.h"
#include "platform/files.h"
#include "vfile.h"

std::mutex g_OfficeConvertLock;
std::map<std::thread::id, std::string> g_OfficeTextByThread;

namespace {

constexpr uint64_t MaxPdfSize = 104857600;
constexpr uint64_t MaxOfficeSize = 209715200;
// Bounds the output buffer, which is ten times the compressed length: a stream of up to 2097152
// bytes is taken, and one byte more ends the PDF preview with -1.
constexpr uint64_t MaxInflatedStream = 20971520;

// Tabs do not count, so an operator framed by a tab is not recognised by EndsWithOperator().
bool IsLineSpace(char c)
{
    return c == ' ' || c == '\r' || c == '\n';
}

// Reads the whole file into a new buffer: null after the logged failure.
std::unique_ptr<char[]> ReadWholeFile(const byte_source& file, uint64_t size)
{
    // The nothrow form turns a failed allocation into the null tested below instead of an
    // exception. Callers limit the size beforehand.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
    if (!buffer) {
        log_error(">>> PDFPreview: unable to allocate buffer!");
        return nullptr;
    }
    if (!file.read(0, buffer.get(), size)) {
        log_error(">>> PDFPreview: read data error!");
        return nullptr;
    }
    return buffer;
}

}  // namespace


namespace {

void AppendEscaped(std::string& out, char c)
{
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    default: out += c; break;
    }
}

}  // namespace

// Changes a to z only and ignores the locale, so the result can be compared with the fixed type
// names on any system.
std::string UpperExtension(std::string extension)
{
    for (char& c : extension)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return extension;
}

std::string UpperExtension(const KVFileDescriptor* file)
{
    return UpperExtension(file->GetExtension());
}

// The comparison is exact, so "jpg" is not found; pass the extension through UpperExtension()
// first.
bool IsPictureType(const std::string& upperExtension)
{
    static const char* const kTypes[] = {"BMP", "JPG", "PNG", "TIF", "TIFF", "GIF", "JPEG"};
    for (const char* type : kTypes)
        if (upperExtension == type)
            return true;
    return false;
}

std::string PreviewEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        AppendEscaped(out, c);
    return out;
}

void AppendNameListing(const std::list<std::string>& names, int count, std::string& out)
{
    uint64_t total = 0;
    for (const auto& name : names) {
        out += PreviewEscape(name);
        out += KVFilePreviewBase::LineBreak();
        total += name.size();
        // Tested after the name is appended, so names are never cut and the first is always
        // listed. With a count of 10 and names of 6, 5 and 4 bytes, the total reaches 11 after the
        // second and the third is left out.
        if (total >= static_cast<uint64_t>(count))
            break;
    }
}

int KVFilePreviewBase::FindPattern(const char* buffer, const char* pattern, int length)
{
    const int n = static_cast<int>(std::strlen(pattern));
    if (buffer == nullptr || length < n)
        return -1;
    // Compares raw bytes, so zeros in binary data do not end the search. The last start tried is
    // length - n, which keeps each comparison inside the buffer.
    for (int i = 0; i <= length - n; ++i)
        if (std::memcmp(buffer + i, pattern, static_cast<size_t>(n)) == 0)
            return i;
    return -1;
}

// ---- text -------------------------------------------------------------------

bool TEXTFilePreview::IsSupported(const std::string& type)
{
    static const std::set<std::string> types = {
        "TXT", "HTML", "LOG", "RTF", "XML", "XHTML", "MBOX", "IMM", "PM",   "RAM", "REG",
        "SH",  "SLK",  "STP", "JAD", "URL", "ASP",   "BAT",  "C",   "JSP",  "PERL", "PHP",
        "PY",  "EMLX", "H",   "CPP", "CXX", "HPP",   "CSV",  "HTM", "MHT"};
    return types.count(type) != 0;
}

int TEXTFilePreview::TXTPreview(const byte_source& file, int count, std::string& out)
{
    // A file shorter than the request is returned whole: 40 bytes with a count of 1024 give 40
    // bytes.
    const uint64_t n = std::min<uint64_t>(file.size(), static_cast<uint64_t>(count));
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[n]);
    if (!buffer) {
        log_error(">>> TXTPreview: unable to allocate buffer.");
        return -1;
    }
    if (!file.read(0, buffer.get(), n)) {
        log_error(">>> TXTPreview: read data error.");
        return -1;
    }
    out.assign(buffer.get(), n);
    return 0;
}

// ---- PDF --------------------------------------------------------------------

bool PDFFilePreview::IsSupported(const std::string& type)
{
    return type == "PDF";
}

int PDFFilePreview::PDFPreview(const byte_source& file, int count, std::string& out)
{
    // The size is judged in 64 bits: a huge damaged size must not wrap into a
    // small one and be read in part.
    const uint64_t size = file.size();
    if (size == 0)
        return -1;
    if (size > MaxPdfSize)
        return -2;
    std::unique_ptr<char[]> data = ReadWholeFile(file, size);
    if (!data)
        return -1;

    const char* rest = data.get();
    // Fits an int because the size was limited to MaxPdfSize above.
    int restLength = static_cast<int>(size);
    do {
        // Both offsets count from rest, not from the start of the file. In "<<>>stream", line
        // feed, "ABC", line feed, "endstream", p is 4 and e is 15; dropping the line feeds gives
        // begin 11, end 14 and length 3. The next round starts at 14 + 7 = 21, beyond the "s" of
        // "endstream", so that word is not taken for a new "stream".
        const int p = FindPattern(rest, "stream", restLength);
        const int e = FindPattern(rest, "endstream", restLength);
        if (e == 0)
            return -1;
        // This is the normal end of the walk. It leads to result 0, so a PDF without any stream
        // succeeds with an empty text.
        if (p <= 0)
            break;  // "stream" right at the start, or none left
        if (e < 0)
            return -1;  // cut off after "stream"
        // The "stream" found is then the tail of "endstream" itself, at p = e + 3, and opens
        // nothing.
        if (e <= p)
            break;

        int begin = p + 6;
        // The line end after the keyword is not part of the data; left in, it would stand where
        // zlib expects its header.
        if (begin + 1 < restLength && rest[begin] == '\r' && rest[begin + 1] == '\n')
            begin += 2;
        else if (begin < restLength && rest[begin] == '\n')
            begin += 1;
        int end = e;
        if (end >= 2 && rest[end - 2] == '\r' && rest[end - 1] == '\n')
            end -= 2;
        else if (end >= 1 && rest[end - 1] == '\n')
            end -= 1;
        // "stream" and "endstream" sharing one line end leave nothing between them.
        const int length = end > begin ? end - begin : 0;

        const uint64_t outSize = static_cast<uint64_t>(length) * 10;
        if (outSize > MaxInflatedStream)
            return -1;
        if (length > 0) {
            std::vector<Bytef> inflated(outSize, 0);
            z_stream zs;
            // Zeroed allocator fields make zlib use its own memory functions; inflateInit() reads
            // them, so this has to come first.
            std::memset(&zs, 0, sizeof zs);
            // The byte after the stream is inside the file: "endstream" follows.
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest + begin));
            zs.avail_in = static_cast<uInt>(length + 1);
            zs.next_out = inflated.data();
            zs.avail_out = static_cast<uInt>(outSize);
            if (inflateInit(&zs) == Z_OK) {
                // The whole stream must inflate in this one call. Data that is not zlib, or that
                // outgrows the buffer, gives a negative code; the stream is then skipped and the
                // walk goes on.
                const int rc = inflate(&zs, Z_FINISH);
                if (rc >= 0)
                    ExtractText(out, reinterpret_cast<const char*>(inflated.data()),
                                static_cast<int>(zs.total_out));
                // Paired with a successful inflateInit() only, and needed whatever inflate()
                // returned, to free zlib's state.
                inflateEnd(&zs);
            }
        }

        // Past "stream" (end > p), so the walk always moves on.
        const int next = end + 7;
        if (next >= restLength)
            break;
        rest += next;
        restLength -= next;
    } while (out.size() <= static_cast<size_t>(count));

    if (out.size() > static_cast<size_t>(count))
        out.resize(static_cast<size_t>(count));
    return 0;
}

bool PDFFilePreview::EndsWithOperator(const char* op, const char* window)
{
    // Looks at positions 11 to 14 of the 15-character window. Asking for white space on both sides
    // keeps the two letters from matching inside a longer word.
    return window[12] == op[0] && window[13] == op[1] && IsLineSpace(window[11]) && IsLineSpace(window[14]);
}

// For "0 -14 TD " the window holds "4" at position 10 and "-" at 8, so a call with i = 10 copies
// "14" and returns 14.0. The scan stops at position 0, which is never part of the number.
double PDFFilePreview::ReadNumberBefore(const char* window, int i)
{
    int j = i;
    while (j > 0 && window[j] == ' ')
        --j;
    while (j > 0 && ((window[j] >= '0' && window[j] <= '9') || window[j] == '.'))
        --j;
    const int n = i - j;
    if (n <= 0)
        return -1.0;
    // Zero-filled and longer than the window, so the copied text is always terminated. Spaces
    // copied along after the digits do no harm, as sscanf stops there; spaces alone yield no
    // number and give -1.0.
    char text[WindowLength + 5] = {};
    std::memcpy(text, window + j + 1, static_cast<size_t>(n));
    float value = 0;
    if (std::sscanf(text, "%f", &value) != 1)
        return -1.0;
    return value;
}

// Walks the stream one character at a time as a small state machine: outside text, inside BT...ET,
// inside a bracketed string. While c is handled, the window holds the 15 characters before it, so
// TD and ET are noticed one character after the white space that closes them.
void PDFFilePreview::ExtractText(std::string& out, const char* data, int length)
{
    char window[WindowLength];
    // Blanks stand in for the white space before the first operator, so a "BT" at the very start
    // of the stream is recognised.
    std::memset(window, ' ', sizeof window);
    bool inText = false;
    bool inString = false;
    bool escape = false;
    for (int k = 0; k < length; ++k) {
        const char c = data[k];
        if (inText) {
            // Strings pass through the window too; without the inString test a shown " TD " would
            // count as an operator. The number read is the last operand, without its sign: 14
            // starts a new line, while 0 or no number at all gives a tab.
            if (!inString && EndsWithOperator("TD", window)) {
                const double x = ReadNumberBefore(window, 10);
                if (x > 1.0)
                    out += LineBreak();
                else if (x < 1.0)
                    out += '\t';
            }
            if (!inString && EndsWithOperator("ET", window)) {
                inText = false;
                out += LineBreak();
            } else if (c == '(' && !inString && !escape) {
                inString = true;
                // A number between two strings shifts the second one, and a large shift stands for
                // a gap. "(Hel) -20 (lo)" gives "Hello", -250 in its place puts a space between
                // the parts and -1200 a tab. No number gives -1 and adds nothing.
                const int n = static_cast<int>(ReadNumberBefore(window, WindowLength - 1));
                if (n > 1000)
                    out += '\t';
                else if (n > 100)
                    out += ' ';
            } else if (c == ')' && inString && !escape) {
                inString = false;
            } else if (inString) {
                // The backslash is dropped and the character after it is taken literally, so an
                // escaped ")" is added to the text without closing the string.
                if (c == '\\' && !escape) {
                    escape = true;
                } else {
                    escape = false;
                    if (c >= 0x20 && c <= 0x7E)
                        AppendEscaped(out, c);
                }
            }
        }
        // Shifted only after c was handled. BT is tested on the shifted window, so text mode
        // begins with the character after its white space.
        std::memmove(window, window + 1, static_cast<size_t>(mWindowLength - 1));
        window[mWindowLength - 1] = c;
        if (!inText && EndsWithOperator("BT", window))
            inText = true;
    }
}

// ---- Office -----------------------------------------------------------------

bool MSOfficeFilePreview::IsSupported(const std::string& type)
{
    return type == "DOC" || type == "DOCX" || type == "PPT" || type == "PPTX" || type == "XLS" ||
           type == "XLSX";
}

// Runs inside the converter call, while GeneratePreview() holds g_OfficeConvertLock. It must not
// take that lock itself: the mutex is not recursive. A second call on the same thread replaces the
// earlier text.
void MSOfficeFilePreview::TextSink(const char* text, int size)
{
    if (text == nullptr || size < 0)
        return;
    g_OfficeTextByThread[std::this_thread::get_id()] = std::string(text, static_cast<size_t>(size));
}

namespace {

// Writes the copy the converter reads. A name left from an earlier run (or
// planted) is unlinked first and the copy is created new without following a
// link, so the bytes land in a fresh file of our own. False, with nothing of
// ours left behind, when that fails.
bool WriteTempCopy(const std::string& name, const char* data, uint64_t size)
{
    std::remove(name.c_str());
    const int dir = plat::open_dir(".");
    if (dir < 0)
        return false;
    const int fd = plat::create_file_at(dir, name.c_str());
    plat::close_fd(dir);
    if (fd < 0)
        return false;
    const bool written = plat::write_all(fd, data, size);
    // close_fd() stands first so that the descriptor is closed even after a failed write; a failed
    // close also counts as a failed copy.
    if (plat::close_fd(fd) && written)
        return true;
    std::remove(name.c_str());
    return false;
}

}  // namespace

int MSOfficeFilePreview::GeneratePreview(const std::string& extension, const byte_source& file, int,
                                         std::string& out)
{
    const uint64_t size = file.size();
    if (size == 0)
        return -1;
    if (size > MaxOfficeSize)
        return -2;
    std::unique_ptr<char[]> data = ReadWholeFile(file, size);
    if (!data)
        return -1;

    // Files with the same extension share one temporary name, so two conversions at once would
    // overwrite each other's copy. The file is read before this point, which keeps slow reads
    // outside the lock.
    std::lock_guard<std::mutex> lock(g_OfficeConvertLock);
    const std::string path = "temp." + extension;
    if (!WriteTempCopy(path, data.get(), size)) {
        log_error(">>> MSOfficeFilePreview: unable to write " + path);
        return -1;
    }
    // Releases up to 200 MiB before the converter starts; the copy on disk is all it needs.
    data.reset();

    const auto self = std::this_thread::get_id();
    int rc = -1;
    SEH_HANDLER guard;
    if (!guard.Run([&] { rc = g_OfficeConverter(path.c_str(), &MSOfficeFilePreview::TextSink, 0, 0); })) {
        log_debug("生成office预览失败！");
        // Text delivered before the failure is dropped, or a later preview on this thread could
        // pick it up as its own.
        g_OfficeTextByThread.erase(self);
        RemoveAll(path);
        return -1;
    }
    RemoveAll(path);

    int result = -1;
    // Success takes both a text from the sink and a code of 0 or more. The entry is erased in
    // either case, so the map does not grow.
    auto it = g_OfficeTextByThread.find(self);
    if (it != g_OfficeTextByThread.end()) {
        if (rc >= 0) {
            const std::string& text = it->second;
            // Cut at the first zero byte; without one, find() returns npos and the whole text is
            // kept.
            out = text.substr(0, text.find('\0'));
            result = 0;
        }
        g_OfficeTextByThread.erase(it);
    }
    return result;
}

// ---- dispatcher -------------------------------------------------------------

KVPreview::KVPreview()
{
    // Each shared_ptr is built straight from the derived pointer and remembers that type for
    // deletion. This matters because the base destructor is protected and not virtual; a pointer
    // already converted to the base could not be deleted.
    mPreviews.push_back(boost::shared_ptr<KVFilePreviewBase>(new PDFFilePreview));
    mPreviews.push_back(boost::shared_ptr<KVFilePreviewBase>(new TEXTFilePreview));
    mPreviews.push_back(boost::shared_ptr<KVFilePreviewBase>(new ZipFilePreview));
    mPreviews.push_back(boost::shared_ptr<KVFilePreviewBase>(new RarFilePreview));
    mPreviews.push_back(boost::shared_ptr<KVFilePreviewBase>(new MSOfficeFilePreview));
}

int KVPreview::GeneratePreviewString(KVFileDescriptor* file, int count, std::string& out)
{
    if (file == nullptr || file->GetDataBlockNum() == 0) {
        log_error(">>> KVPreview::GeneratePreviewString: empty datablock list for file.");
        return 2;
    }
    descriptor_source source(file);
    return GeneratePreview(file->GetExtension(), source, count, out);
}

int KVPreview::GeneratePreview(const std::string& extension, const byte_source& file, int count, std::string& out)
{
    // Checked before out is cleared, so a refused count leaves the caller's text untouched.
    if (count < 1 || count > MaxCount) {
        log_error(">>> KVPreview::GeneratePreviewString: invalid preview count.");
        log_error("Input: " + std::to_string(count) + "Max: " + std::to_string(MaxCount));
        return 1;
    }
    out.clear();
    const std::string type = UpperExtension(extension);
    // Stays 3 until a family takes the type. A result of -1 makes it 5 but lets later families
    // try, -2 ends the search with 4, and anything else counts as success. Since out is not
    // cleared between families, a failed one may leave partial text there: use it only when the
    // result is 0.
    int result = 3;
    for (const auto& preview : mPreviews) {
        if (!preview->IsSupported(type))
            continue;
        const int rc = preview->GeneratePreview(extension, file, count, out);
        if (rc == -2)
            return 4;
        if (rc == -1) {
            result = 5;
            continue;
        }
        return 0;
    }
    return result;
}
