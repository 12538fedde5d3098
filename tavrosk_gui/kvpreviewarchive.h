// Member names of ZIP and RAR archives, read from their directory structures
// only; nothing is unpacked. Every field comes from a possibly damaged disk and
// is checked against the file's size before it is used.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class byte_source;

struct KVZipEOCDInfo {
    uint16_t entryCount = 0;   // central-directory records in total
    uint32_t cdOffset = 0;     // first central-directory record, from the file's start
};

struct KVZipCDItem {
    uint16_t nameLength = 0;
    uint16_t extraLength = 0;
    uint16_t commentLength = 0;
    // 46 plus the three lengths; wider than the 16-bit fields so that a record
    // with long extra data is stepped over whole.
    uint32_t recordLength = 0;
    std::string name;          // as stored, no conversion
    uint16_t method = 0;       // 0 stored, 8 deflated
    uint32_t packedSize = 0;
    uint32_t size = 0;         // unpacked, as declared
    uint32_t localOffset = 0;  // the member's local header, from the file's start
};

// One ZIP file, read whole into memory.
class KVZipParse {
public:
    static constexpr uint64_t MaxEOCDSearch = 2097152;

    // The file's extension as named: only a ".zip" is searched for its end record.
    KVZipParse(const std::string& extension, const byte_source& file);
    // The bytes of a file known to be a ZIP package whatever its name.
    KVZipParse(std::unique_ptr<uint8_t[]> data, uint64_t size);
    // False when the file's bytes could not all be read; nothing else works then.
    bool IsLoaded() const { return mData != nullptr; }

    // Offset of the last byte equal to `value` at or before `start`; 0 when
    // there is none (offset 0 included), the file is not a ".zip" or `start`
    // is below 3 or past the end.
    uint64_t FindBitBackwards(uint8_t value, uint64_t start);
    // An end-of-central-directory signature at `r`, with room for the record.
    bool CheckEODCHead(uint64_t r);
    // The end record's offset, searched backwards from the end; 0 when none.
    uint64_t FindEOCDHead();
    int ParseEOCD(uint64_t r, KVZipEOCDInfo& info);
    int ParseCD(uint64_t c, KVZipCDItem& item);
    // The names of all central-directory records, in order; -1 when any
    // record does not fit in the file.
    int ParseCDArea(const KVZipEOCDInfo& info, std::list<std::string>& names);
    // The central-directory records themselves; -1 as above.
    int ParseCDArea(const KVZipEOCDInfo& info, std::vector<KVZipCDItem>& items);
    // Unpacks a stored or deflated member into `out`, at most `limit` bytes of
    // it: a longer member is cut there, whatever size it declares. -1 when
    // its data lies outside the file, its method is another or it is not
    // deflate data.
    int ReadMember(const KVZipCDItem& item, uint64_t limit, std::string& out);

private:
    std::unique_ptr<uint8_t[]> mData;
    uint64_t mSize = 0;
    bool mIsZip = false;
};

struct KVRarHead {
    enum Kind { Mark = 0, Main = 1, File = 2, End = 3, Other = 4 };
    int kind = Other;
    uint16_t flags = 0;
    uint64_t blockSize = 0;
};

struct KVRarFileHead {
    KVRarHead head;
    uint64_t nameOffset = 0;   // from the file's start
    uint16_t nameSize = 0;
    std::string name;
};

// The block walk of a RAR archive with 7-byte block heads, reading only the
// heads and the names.
class KVRarParse {
public:
    static int ParseHeadStart(const byte_source& file, uint64_t b, KVRarHead& head);
    static int ParseFileHead(const byte_source& file, uint64_t b, KVRarFileHead& head);
    // The file names up to the end-of-archive block; -1 when the walk does not
    // reach it or the file, by its extension as named, is no ".rar".
    static int ExtractRarNames(const std::string& extension, const byte_source& file,
                               std::list<std::string>* names);
};

