// Preview text of a found file that is not a picture: the first bytes of a
// text file, the text of a PDF's compressed content streams, the text an
// Office converter extracts, the member names of a ZIP or RAR archive.
//
// The text is a byte string in the local 8-bit code page. Text and Office
// previews are the file's own bytes: show them as plain text. PDF, ZIP and RAR
// previews separate lines with "<br>" and are meant to be shown as rich text;
// every piece taken from the file is escaped (see PreviewEscape), so nothing
// from a disk can become markup.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "byte_source.h"

class KVFileDescriptor;

// One family of file types. The classes hold constants only, so one object
// serves any number of previews on one thread.
class KVFilePreviewBase {
public:
    // `type`: the file's extension in upper case.
    virtual bool IsSupported(const std::string& type) = 0;
    // 0 with the text in `out`, -1 on failure, -2 when the file is too large
    // for this preview. `extension`: the file's own, as named; `count` is the
    // text length the caller asks for.
    virtual int GeneratePreview(const std::string& extension, const byte_source& file, int count,
                                std::string& out) = 0;
    // Offset of the first occurrence of the zero-terminated `pattern` in the
    // `length` bytes at `buffer`; -1 when there is none.
    virtual int FindPattern(const char* buffer, const char* pattern, int length);

    static const char* LineBreak() { return "<br>"; }

protected:
    ~KVFilePreviewBase() = default;
};

class TEXTFilePreview final : public KVFilePreviewBase {
public:
    bool IsSupported(const std::string& type) override;
    int GeneratePreview(const std::string&, const byte_source& file, int count, std::string& out) override
    {
        return TXTPreview(file, count, out);
    }
    // The first `count` bytes, unchanged.
    int TXTPreview(const byte_source& file, int count, std::string& out);
};

class PDFFilePreview final : public KVFilePreviewBase {
public:
    bool IsSupported(const std::string& type) override;
    int GeneratePreview(const std::string&, const byte_source& file, int count, std::string& out) override
    {
        return PDFPreview(file, count, out);
    }
    // Text of the zlib content streams, cut to `count` bytes.
    int PDFPreview(const byte_source& file, int count, std::string& out);
    // Appends the shown strings of one inflated content stream.
    void ExtractText(std::string& out, const char* data, int length);
    // The window's last four bytes are white space, `op`'s two letters, white space.
    static bool EndsWithOperator(const char* op, const char* window);
    // The number that ends at window position `i` (spaces before `i` skipped),
    // without its sign; -1.0 when there is none.
    static double ReadNumberBefore(const char* window, int i);

    static constexpr int WindowLength = 15;

private:
    int mWindowLength = WindowLength;
};

class MSOfficeFilePreview final : public KVFilePreviewBase {
public:
    bool IsSupported(const std::string& type) override;
    // Converts a copy "temp.<ext>" in the working directory; the text is not
    // cut to `count`.
    int GeneratePreview(const std::string& extension, const byte_source& file, int count,
                        std::string& out) override;
    // The converter's sink: keeps a copy of the text for the calling thread.
    static void TextSink(const char* text, int size);
};

class ZipFilePreview final : public KVFilePreviewBase {
public:
    bool IsSupported(const std::string& type) override;
    int GeneratePreview(const std::string& extension, const byte_source& file, int count,
                        std::string& out) override;
};

class RarFilePreview final : public KVFilePreviewBase {
public:
    bool IsSupported(const std::string& type) override;
    int GeneratePreview(const std::string& extension, const byte_source& file, int count,
                        std::string& out) override;
};

// The preview families in the order they are asked. Each worker that makes
// previews owns one.
class KVPreview {
public:
    static constexpr int MaxCount = 1024;

    KVPreview();
    // The preview of a file with this extension (as named, any case) and
    // these bytes. 0: `out` holds the text; 1: count not within 1..1024;
    // 3: no family takes the type; 4: the file is too large; 5: the preview failed.
    int GeneratePreview(const std::string& extension, const byte_source& file, int count, std::string& out);
    // The same for a found file, read through its descriptor; 2 when it has
    // no data blocks.
    int GeneratePreviewString(KVFileDescriptor* file, int count, std::string& out);

private:
    std::list<boost::shared_ptr<KVFilePreviewBase>> mPreviews;
};

// The file's extension in ASCII upper case.
std::string UpperExtension(const KVFileDescriptor* file);
std::string UpperExtension(std::string extension);
// Whether files of this upper-case extension are shown as the picture their
// bytes decode to (previews and thumbnails), not as text.
bool IsPictureType(const std::string& upperExtension);

// `text` with & < > " as entities. Byte-wise, which is safe for UTF-8 and GBK
// alike: none of the four bytes occurs inside a multibyte character.
std::string PreviewEscape(const std::string& text);

// Appends each name, escaped, followed by "<br>", until the names listed add
// up to `count` bytes or more (the names' own lengths count, not the markup).
void AppendNameListing(const std::list<std::string>& names, int count, std::string& out);

// The Office conversion runs on one thread at a time: the temporary copy, the
// converter call, the copy's removal and the use of the thread's text.
extern std::mutex g_OfficeConvertLock;
// The text the converter handed back, by the thread it ran on.
extern std::map<std::thread::id, std::string> g_OfficeTextByThread;
