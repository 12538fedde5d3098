/*
 * Extracts plain text from old binary Office documents held in memory and returns it as UTF-8.
 * KVCompoundDocumentText opens the buffer as a compound file and then tries the Word, presentation
 * and workbook readers in turn until one accepts it. Each reader fetches whole streams by name
 * through CompoundFile and walks their records itself, adding what it finds to one shared
 * LegacyText. Offsets and lengths come from the file, so they are compared with the buffer's size
 * before the data they point to is read.
 */
#include "kvofficecompound.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QTextCodec>

#include "endian.h"
#include "logger.h"
#include "ole_read.h"

namespace {

// Values of the type byte at offset 66 of a directory entry.
constexpr uint8_t StreamEntry = 2;
constexpr uint8_t RootEntry = 5;

// The streams of one compound file held in memory, read by the carving
// layer's reader.
class CompoundFile {
public:
    // Takes over the buffer, and has to succeed before ReadStream is called.
    bool Open(std::unique_ptr<uint8_t[]> data, uint64_t size);
    // The stream named `name` (ASCII), exactly its size; false when it is
    // missing or its chain is damaged.
    bool ReadStream(const char* name, std::string& out);

private:
    const uint8_t* FindEntry(const char* name) const;
    // With 512-byte sectors (shift 9) only the low half of the size field counts; the format lets
    // the high half hold leftovers in such files.
    uint64_t EntrySize(const uint8_t* entry) const
    {
        return mHeader.sector_shift == 9 ? le32(entry + 120) : le64(entry + 120);
    }

    // mSource is built on this buffer, so the two have to live equally long.
    std::unique_ptr<uint8_t[]> mData;
    memory_source mSource{nullptr, 0};
    uint64_t mSize = 0;
    ole_header mHeader{};
    ole_fat mFat;
    std::string mDirectory;
};

bool CompoundFile::Open(std::unique_ptr<uint8_t[]> data, uint64_t size)
{
    if (size < kOleHeaderSize || !ole_parse_header(data.get(), kOleHeaderSize, &mHeader))
        return false;
    const uint32_t ss = mHeader.sector_size;
    // Tables larger than the file would only be allocated to fail.
    if (static_cast<uint64_t>(mHeader.fat_sectors) * ss > size)
        return false;
    mData = std::move(data);
    mSource = memory_source(mData.get(), size);
    mSize = size;
    if (!ole_load_fat(mSource, mData.get(), mHeader, &mFat))
        return false;

    // The directory's length is its chain's; a loop ends at the file's size.
    uint64_t sectors = 0;
    // The end-of-chain mark is larger than any table index and so stops the walk. In a 10240 byte
    // file with 512-byte sectors, a looping chain is given up at the 21st step, as 21 * 512
    // exceeds the size.
    for (uint32_t s = mHeader.first_directory; s < mFat.entries; s = ole_table_entry(mFat.bytes.get(), s)) {
        if (++sectors * ss > size)
            return false;
    }
    if (sectors == 0)
        return false;
    ole_buffer dir = ole_read_chain(mSource, mFat, mHeader.sector_shift, mHeader.first_directory, sectors * ss);
    if (!dir)
        return false;
    mDirectory.assign(reinterpret_cast<const char*>(dir.get()), sectors * ss);
    return true;
}

// Scans the entries in stored order instead of following the directory's tree, so the first stream
// with the name wins, whichever storage it lies in. The result points into mDirectory.
const uint8_t* CompoundFile::FindEntry(const char* name) const
{
    const auto* dir = reinterpret_cast<const uint8_t*>(mDirectory.data());
    for (size_t at = 0; at + kOleEntrySize <= mDirectory.size(); at += kOleEntrySize) {
        const uint8_t* e = dir + at;
        if (e[66] == StreamEntry && ole_name_is(e, name))
            return e;
    }
    return nullptr;
}

bool CompoundFile::ReadStream(const char* name, std::string& out)
{
    const uint8_t* e = FindEntry(name);
    if (!e)
        return false;
    const uint64_t size = EntrySize(e);
    const uint32_t first = le32(e + 116);
    // No stream holds more than the file.
    if (size > mSize)
        return false;
    ole_buffer bytes;
    // Short streams are packed into the mini stream, whose start and size stand in the root entry,
    // the first of the directory. With a cutoff of 4096, a stream of 1000 bytes is read from there
    // and one of 4096 from ordinary sectors.
    if (size < mHeader.mini_cutoff) {
        const auto* root = reinterpret_cast<const uint8_t*>(mDirectory.data());
        const uint64_t miniSize = EntrySize(root);
        if (root[66] != RootEntry || miniSize > mSize)
            return false;
        ole_buffer minifat;
        uint64_t entries = 0;
        if (!ole_load_minifat(mSource, mHeader, mFat, miniSize, &minifat, &entries))
            return false;
        ole_buffer mini = ole_read_chain(mSource, mFat, mHeader.sector_shift, le32(root + 116), miniSize);
        if (!mini)
            return false;
        bytes = ole_read_mini_chain(mini.get(), miniSize, minifat.get(), entries, first, size);
    } else {
        bytes = ole_read_chain(mSource, mFat, mHeader.sector_shift, first, size);
    }
    if (!bytes)
        return false;
    // `out` is written only here, so a failed read leaves it as it was.
    out.assign(reinterpret_cast<const char*>(bytes.get()), size);
    return true;
}

// Text gathered from the documents' character runs, up to a limit.
class LegacyText {
public:
    explicit LegacyText(size_t limit) : mLimit(limit) {}
    bool Full() const { return static_cast<size_t>(mText.size()) >= mLimit; }
    QString& Text() { return mText; }

    void AddUtf16(const uint8_t* p, size_t chars)
    {
        for (size_t i = 0; i < chars && !Full(); ++i)
            mText += QChar(le16(p + 2 * i));
    }
    void AddCp1252(const uint8_t* p, size_t bytes)
    {
        static QTextCodec* const codec = QTextCodec::codecForName("Windows-1252");
        // Bounded by the whole limit, not by the room left, so this expects a collector that is
        // still empty, as both callers provide.
        const int n = static_cast<int>(std::min(bytes, mLimit));
        if (codec)
            mText += codec->toUnicode(reinterpret_cast<const char*>(p), n);
        else
            mText += QString::fromLatin1(reinterpret_cast<const char*>(p), n);
    }

private:
    size_t mLimit;
    QString mText;
};

// Word's special characters: paragraph and cell marks become line ends and
// tabs, field codes are left out and their results kept.
QString CleanWordText(const QString& raw)
{
    QString out;
    // A field is 0x13, code, 0x14, result, 0x15: the code "PAGE" with the result "7" leaves just
    // "7". Fields nest, so a character is dropped while any open field is in its code part, and a
    // field without 0x14 vanishes entirely.
    std::vector<bool> inCode;  // one per open field: still in its code part
    for (const QChar ch : raw) {
        const ushort c = ch.unicode();
        if (c == 0x13) {
            inCode.push_back(true);
            continue;
        }
        if (c == 0x14) {
            if (!inCode.empty())
                inCode.back() = false;
            continue;
        }
        if (c == 0x15) {
            if (!inCode.empty())
                inCode.pop_back();
            continue;
        }
        if (std::find(inCode.begin(), inCode.end(), true) != inCode.end())
            continue;
        if (c == '\r' || c == 0x0B || c == 0x0C)
            out += '\n';
        else if (c == 0x07)
            out += '\t';
        else if (c == 0x1E)
            out += '-';
        else if (c == '\t' || c >= 0x20)
            out += ch;
    }
    return out;
}

// The main text of a Word document through the piece table.
bool WordText(CompoundFile& cf, LegacyText& text)
{
    std::string wd;
    if (!cf.ReadStream("WordDocument", wd) || wd.size() < 34)
        return false;
    const auto* w = reinterpret_cast<const uint8_t*>(wd.data());
    const uint16_t flags = le16(w + 0x0A);
    // The first word identifies a Word document, and flag 0x0100 marks an encrypted one, whose
    // text could not be read here.
    if (le16(w) != 0xA5EC || (flags & 0x0100)) {
        log_debug(">>> WordText: no Word text or encrypted.");
        return false;
    }
    // The FIB's variable parts: 16-bit words, 32-bit longs, then offset pairs.
    uint64_t pos = 32;
    pos += 2 + 2ull * le16(w + pos);
    if (pos + 2 > wd.size())
        return false;
    const uint16_t longs = le16(w + pos);
    const uint64_t rgLw = pos + 2;
    pos = rgLw + 4ull * longs;
    if (longs < 4 || pos + 2 > wd.size())
        return false;
    // Length of the main text in characters. Footnotes, headers and the like follow it in the same
    // numbering and are cut off by this value.
    const uint32_t ccpText = le32(w + rgLw + 12);
    const uint16_t pairs = le16(w + pos);
    const uint64_t rgFcLcb = pos + 2;
    if (pairs < 34 || rgFcLcb + 34 * 8 > wd.size())
        return false;
    const uint32_t fcClx = le32(w + rgFcLcb + 33 * 8);
    const uint32_t lcbClx = le32(w + rgFcLcb + 33 * 8 + 4);

    std::string table;
    // A document may hold both table streams; flag 0x0200 says which one is current.
    if (!cf.ReadStream((flags & 0x0200) ? "1Table" : "0Table", table) ||
        static_cast<uint64_t>(fcClx) + lcbClx > table.size())
        return false;
    const auto* t = reinterpret_cast<const uint8_t*>(table.data());
    // Property runs come first; the piece table follows them.
    uint64_t at = fcClx;
    const uint64_t end = static_cast<uint64_t>(fcClx) + lcbClx;
    while (at < end && t[at] == 0x01) {
        if (at + 3 > end)
            return false;
        // A property run is its marker byte, a 16-bit length and that many bytes.
        at += 3 + le16(t + at + 1);
    }
    if (at + 5 > end || t[at] != 0x02)
        return false;
    const uint32_t lcb = le32(t + at + 1);
    const uint64_t plc = at + 5;
    // The table has one more position than pieces, at 4 bytes each, and an 8-byte descriptor for
    // each piece, so n pieces take 12n + 4 bytes. A length of 28 means 2 pieces, with the
    // descriptors starting 12 bytes in.
    if (lcb < 4 || (lcb - 4) % 12 != 0 || plc + lcb > end)
        return false;
    const uint32_t pieces = (lcb - 4) / 12;
    const uint8_t* cps = t + plc;
    const uint8_t* pcds = cps + 4ull * (pieces + 1);

    for (uint32_t k = 0; k < pieces && !text.Full(); ++k) {
        const uint32_t cpStart = le32(cps + 4ull * k);
        const uint32_t cpEnd = std::min(le32(cps + 4ull * (k + 1)), ccpText);
        if (cpStart >= ccpText)
            break;
        if (cpEnd <= cpStart)
            continue;
        // Caps one piece at 1048576 characters, so that a damaged position cannot ask for a huge
        // run.
        const uint64_t chars = std::min<uint64_t>(cpEnd - cpStart, 1u << 20);
        const uint32_t fc = le32(pcds + 8ull * k + 2);
        const bool compressed = (fc & 0x40000000) != 0;
        // Bit 30 marks text of one byte per character, whose offset is stored doubled: 0x40000800
        // points to byte 1024, while 0x00000800 points to byte 2048 with two bytes per character.
        const uint64_t offset = compressed ? (fc & 0x3FFFFFFF) / 2 : (fc & 0x3FFFFFFF);
        const uint64_t bytes = compressed ? chars : chars * 2;
        if (offset + bytes > wd.size())
            return false;
        // Collected apart from the result, because CleanWordText has to see the raw marks of the
        // piece only.
        LegacyText piece(static_cast<size_t>(chars));
        if (compressed)
            piece.AddCp1252(w + offset, bytes);
        else
            piece.AddUtf16(w + offset, chars);
        text.Text() += CleanWordText(piece.Text());
    }
    return true;
}

// The text atoms of a presentation, one line each.
bool PresentationText(CompoundFile& cf, LegacyText& text)
{
    std::string stream;
    if (!cf.ReadStream("PowerPoint Document", stream))
        return false;
    const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
    const uint64_t n = stream.size();
    for (uint64_t i = 0; i + 8 <= n && !text.Full();) {
        const uint16_t verInstance = le16(p + i);
        const uint16_t type = le16(p + i + 2);
        const uint32_t length = le32(p + i + 4);
        // Containers hold their records right after their own head.
        if ((verInstance & 0x0F) == 0x0F) {
            // Stepping over the 8-byte head alone makes the children the next records, so nested
            // containers are walked without recursion.
            i += 8;
            continue;
        }
        // A record cut off by the end of the stream stops the walk; the lines found so far are
        // kept.
        if (length > n - i - 8)
            break;
        LegacyText atom(SIZE_MAX);
        if (type == 0x0FA0)
            atom.AddUtf16(p + i + 8, length / 2);
        else if (type == 0x0FA8)
            atom.AddCp1252(p + i + 8, length);
        if (type == 0x0FA0 || type == 0x0FA8) {
            QString line = atom.Text();
            // Paragraph ends and line breaks inside an atom are stored as 0x0D and 0x0B.
            line.replace(QChar('\r'), QChar('\n')).replace(QChar(0x0B), QChar('\n'));
            line.remove(QChar(0));
            text.Text() += line + '\n';
        }
        i += 8 + length;
    }
    return true;
}

// Bytes of a record and its CONTINUE records read as one run: a string's
// characters carry on in the next record behind a fresh flags byte.
class RecordRuns {
public:
    RecordRuns(const uint8_t* base, std::vector<std::pair<uint64_t, uint64_t>> runs)
        : mBase(base), mRuns(std::move(runs))
    {
    }
    bool Byte(uint8_t& b)
    {
        // Moves past used-up and empty runs, so a number may begin in one record and end in the
        // next. A `while` is needed, as several empty runs can follow each other.
        while (mRun < mRuns.size() && mAt >= mRuns[mRun].second)
            NextRun();
        if (mRun >= mRuns.size())
            return false;
        b = mBase[mRuns[mRun].first + mAt++];
        return true;
    }
    bool U16(uint16_t& v)
    {
        uint8_t a, b;
        if (!Byte(a) || !Byte(b))
            return false;
        v = static_cast<uint16_t>(a | (b << 8));
        return true;
    }
    bool U32(uint32_t& v)
    {
        uint16_t a, b;
        if (!U16(a) || !U16(b))
            return false;
        v = a | (static_cast<uint32_t>(b) << 16);
        return true;
    }
    // Crosses record ends without expecting a flags byte, which is right for the data behind a
    // string but not for its characters.
    bool Skip(uint64_t n)
    {
        uint8_t b;
        for (uint64_t i = 0; i < n; ++i)
            if (!Byte(b))
                return false;
        return true;
    }
    // At the end of a record with more to come: the characters move on.
    bool AtRunEnd() const { return mRun < mRuns.size() && mAt >= mRuns[mRun].second; }
    void NextRun()
    {
        ++mRun;
        mAt = 0;
    }

private:
    const uint8_t* mBase;
    std::vector<std::pair<uint64_t, uint64_t>> mRuns;  // offset, length
    size_t mRun = 0;
    uint64_t mAt = 0;
};

// One shared string; false when the records end inside it.
bool SharedString(RecordRuns& in, QString& s)
{
    uint16_t chars;
    uint8_t flags;
    if (!in.U16(chars) || !in.Byte(flags))
        return false;
    uint16_t runs = 0;
    uint32_t extra = 0;
    // The order is fixed by the file: the count of formatting runs comes first, then the size of
    // the extra data, each present only if its flag is set.
    if ((flags & 0x08) && !in.U16(runs))
        return false;
    if ((flags & 0x04) && !in.U32(extra))
        return false;
    bool wide = flags & 0x01;
    for (uint16_t k = 0; k < chars; ++k) {
        // Tested before each character, since Byte would cross the border silently and take the
        // flags byte for text. The width can change there: a string of 10 may have 4 two-byte
        // characters in one record and 6 single bytes in the next.
        if (in.AtRunEnd()) {
            in.NextRun();
            uint8_t again;
            if (!in.Byte(again))
                return false;
            wide = again & 0x01;
        }
        uint16_t c;
        if (wide) {
            if (!in.U16(c))
                return false;
        } else {
            uint8_t b;
            if (!in.Byte(b))
                return false;
            c = b;
        }
        s += QChar(c);
    }
    // The formatting runs and extra data lie between this string and the next, so they have to be
    // skipped exactly. On failure `s` keeps the characters read so far.
    return in.Skip(4ull * runs) && in.Skip(extra);
}

// The shared strings of a workbook, one per line.
bool WorkbookText(CompoundFile& cf, LegacyText& text)
{
    std::string stream;
    if (!cf.ReadStream("Workbook", stream) && !cf.ReadStream("Book", stream))
        return false;
    const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
    const uint64_t n = stream.size();
    // A workbook stream has to begin with one of these begin-of-file records.
    if (n < 4 || (le16(p) != 0x0809 && le16(p) != 0x0409 && le16(p) != 0x0209))
        return false;
    for (uint64_t i = 0; i + 4 <= n;) {
        const uint16_t type = le16(p + i);
        const uint16_t length = le16(p + i + 2);
        if (length > n - i - 4)
            break;
        if (type != 0x00FC) {
            i += 4 + length;
            continue;
        }
        std::vector<std::pair<uint64_t, uint64_t>> runs{{i + 4, length}};
        // Gathers the CONTINUE records directly behind the table; the first record of another type
        // ends it.
        for (uint64_t c = i + 4 + length; c + 4 <= n && le16(p + c) == 0x003C;) {
            const uint16_t more = le16(p + c + 2);
            if (more > n - c - 4)
                break;
            runs.emplace_back(c + 4, more);
            c += 4 + more;
        }
        RecordRuns in(p, std::move(runs));
        uint32_t total, unique;
        if (!in.U32(total) || !in.U32(unique))
            return true;
        // Strings without wide characters hold their low bytes (Latin-1).
        for (uint32_t k = 0; k < unique && !text.Full(); ++k) {
            QString s;
            const bool whole = SharedString(in, s);
            s.remove(QChar(0));
            text.Text() += s + '\n';
            if (!whole)
                break;
        }
        // Only the first string table is read. A workbook without one still returns true, with no
        // text.
        break;
    }
    return true;
}

}  // namespace

// Returns 0 with the text, which may be empty, or -1 with `text` untouched if the buffer is no
// compound file or no reader accepts it. The buffer is used up either way. `limit` counts UTF-16
// units, so the UTF-8 result can take more bytes than that.
int KVCompoundDocumentText(std::unique_ptr<uint8_t[]> data, uint64_t size, size_t limit, std::string& text)
{
    CompoundFile cf;
    if (!data || !cf.Open(std::move(data), size))
        return -1;
    LegacyText collected(limit);
    if (!WordText(cf, collected) && !PresentationText(cf, collected) && !WorkbookText(cf, collected))
        return -1;
    const QByteArray utf8 = collected.Text().toUtf8();
    text.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
    return 0;
}
