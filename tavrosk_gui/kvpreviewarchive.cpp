/*
 * Lists the member names of ZIP and RAR archives and unpacks single ZIP members. A ZIP is held
 * whole in memory: FindEOCDHead searches backwards for the end record, ParseEOCD takes the
 * directory's offset and entry count from it, ParseCDArea walks the records, and ReadMember uses
 * one such record to find its data. A RAR is read from the byte source head by head, each block's
 * size leading to the next. Both GeneratePreview methods append to the output only after the whole
 * walk has succeeded.
 */
#include "kvpreviewarchive.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include <zlib.h>

#include "endian.h"
#include "kvpreview.h"
#include "logger.h"

namespace {

const uint8_t EOCDSignature[4] = {0x50, 0x4B, 0x05, 0x06};
constexpr uint64_t EOCDLength = 22;
constexpr uint64_t CDHeadLength = 46;
const uint8_t LocalSignature[4] = {0x50, 0x4B, 0x03, 0x04};
constexpr uint64_t LocalHeadLength = 30;

// At least `need` bytes from `offset` to the end of a file of `size` bytes.
bool HasRoom(uint64_t offset, uint64_t need, uint64_t size)
{
    // The first test keeps the subtraction from wrapping. An offset equal to the size is refused
    // even when `need` is 0, which ReadMember has to allow for.
    return offset < size && size - offset >= need;
}

}  // namespace

// ---- ZIP --------------------------------------------------------------------

KVZipParse::KVZipParse(const std::string& extension, const byte_source& file)
{
    // A found file's read reports its count as an int: a larger (damaged)
    // size cannot be read whole.
    const uint64_t size = file.size();
    if (size > static_cast<uint64_t>(INT_MAX))
        return;
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]);
    if (!data || !file.read(0, data.get(), size))
        return;
    mData = std::move(data);
    mSize = size;
    // A file with another extension still loads, but FindBitBackwards then refuses to search and
    // FindEOCDHead returns 0.
    mIsZip = UpperExtension(extension) == "ZIP";
}

// mData is declared before mSize and so is initialized first: the test sees the pointer after the
// move. A null buffer gets size 0, which makes HasRoom refuse every offset.
KVZipParse::KVZipParse(std::unique_ptr<uint8_t[]> data, uint64_t size)
    : mData(std::move(data)), mSize(mData ? size : 0), mIsZip(true)
{
}

uint64_t KVZipParse::FindBitBackwards(uint8_t value, uint64_t start)
{
    if (!mIsZip || start < 3 || start >= mSize) {
        log_error(">>> KVZipParsse::FindBitBackwards: not a zip file or invalid offset.");
        return 0;
    }
    for (uint64_t i = start; i > 0; --i)
        if (mData[i] == value)
            return i;
    return 0;
}

bool KVZipParse::CheckEODCHead(uint64_t r)
{
    // Offset 0 is refused because FindEOCDHead returns 0 for "not found"; a file that begins with
    // its end record therefore counts as having none.
    if (r == 0 || !HasRoom(r, EOCDLength, mSize)) {
        log_error(">>> KVZipParse::CheckEODCHead: invalid offset");
        return false;
    }
    return std::memcmp(mData.get() + r, EOCDSignature, sizeof EOCDSignature) == 0;
}

// Looks for the signature's last byte, 06, and tests the four bytes ending there. In a 122-byte
// file whose record starts at 100 and has no later 06, the search goes from 121 down to 103, and
// CheckEODCHead(100) finds exactly the 22 bytes it needs. A 06 belonging to other data fails that
// check, and the search resumes one byte before it.
uint64_t KVZipParse::FindEOCDHead()
{
    if (mSize == 0)
        return 0;
    uint64_t start = mSize - 1;
    for (;;) {
        const uint64_t d = FindBitBackwards(EOCDSignature[3], start);
        if (d == 0)
            return 0;
        // The bound holds for every candidate, not only after a miss: trailing
        // zeros hold no 06 byte and would otherwise carry the search past it.
        if (mSize - d > MaxEOCDSearch) {
            log_warning(">>> KVZipParse::FindEOCDHead: max EOCD length reached, search stopped.");
            return 0;
        }
        // Wraps for d below 3, which the check then refuses as outside the file.
        if (CheckEODCHead(d - 3))
            return d - 3;
        start = d - 1;
        if (mSize - start > MaxEOCDSearch) {
            log_warning(">>> KVZipParse::FindEOCDHead: max EOCD length reached, search stopped.");
            return 0;
        }
    }
}

int KVZipParse::ParseEOCD(uint64_t r, KVZipEOCDInfo& info)
{
    // Only the room is checked here, so `r` must be an offset that CheckEODCHead has accepted.
    if (!HasRoom(r, EOCDLength, mSize)) {
        log_error(">>> KVZipParse::ParseEOCD: invalid input.");
        return -1;
    }
    info.entryCount = le16(mData.get() + r + 10);
    info.cdOffset = le32(mData.get() + r + 16);
    return 0;
}

int KVZipParse::ParseCD(uint64_t c, KVZipCDItem& item)
{
    // The fixed 46 bytes are tested first because the second test already reads the name length at
    // byte 28 of the record. Extra data and comment are not required to fit: if they run past the
    // end, the check of a following record fails.
    if (!HasRoom(c, CDHeadLength, mSize) ||
        !HasRoom(c, CDHeadLength + le16(mData.get() + c + 28), mSize)) {
        log_error(">>> KVZipPreview::ParseCD: invalid input.");
        return -1;
    }
    const uint8_t* p = mData.get() + c;
    item.nameLength = le16(p + 28);
    item.extraLength = le16(p + 30);
    item.commentLength = le16(p + 32);
    item.recordLength = static_cast<uint32_t>(CDHeadLength) + item.nameLength + item.extraLength +
                        item.commentLength;
    item.name.assign(reinterpret_cast<const char*>(p + CDHeadLength), item.nameLength);
    item.method = le16(p + 10);
    item.packedSize = le32(p + 20);
    item.size = le32(p + 24);
    item.localOffset = le32(p + 42);
    return 0;
}

int KVZipParse::ParseCDArea(const KVZipEOCDInfo& info, std::vector<KVZipCDItem>& items)
{
    // An info that ParseEOCD never filled is caught here. An archive without entries fails as well
    // and gets no listing.
    if (info.entryCount == 0 || info.cdOffset == 0) {
        log_error(">>> KVZipParse::ParseCDArea: EOCD struct not correctly initialized.");
        return -1;
    }
    uint64_t c = info.cdOffset;
    for (unsigned i = 0; i < info.entryCount; ++i) {
        KVZipCDItem item;
        if (ParseCD(c, item) != 0) {
            log_error(">>> KVZipParse::ParseCDArea: parse cd item failed.");
            return -1;
        }
        c += item.recordLength;
        items.push_back(std::move(item));
    }
    return 0;
}

int KVZipParse::ParseCDArea(const KVZipEOCDInfo& info, std::list<std::string>& names)
{
    // The local vector leaves `names` untouched on failure, whereas the other overload keeps in
    // `items` the records read before the bad one.
    std::vector<KVZipCDItem> items;
    if (ParseCDArea(info, items) != 0)
        return -1;
    for (auto& item : items)
        names.push_back(std::move(item.name));
    return 0;
}

int KVZipParse::ReadMember(const KVZipCDItem& item, uint64_t limit, std::string& out)
{
    out.clear();
    const uint64_t h = item.localOffset;
    if (!HasRoom(h, LocalHeadLength, mSize) ||
        std::memcmp(mData.get() + h, LocalSignature, sizeof LocalSignature) != 0) {
        log_error(">>> KVZipParse::ReadMember: no local header.");
        return -1;
    }
    // The local lengths may differ from the directory's; they place the data.
    const uint64_t start = h + LocalHeadLength + le16(mData.get() + h + 26) + le16(mData.get() + h + 28);
    // An empty member at the very end of the file has its data start equal to mSize, which HasRoom
    // refuses; the second condition lets it through.
    if (!HasRoom(start, item.packedSize, mSize) && !(item.packedSize == 0 && start <= mSize)) {
        log_error(">>> KVZipParse::ReadMember: member data outside the file.");
        return -1;
    }
    const uint8_t* data = mData.get() + start;
    if (item.method == 0) {
        out.assign(reinterpret_cast<const char*>(data), std::min<uint64_t>(item.packedSize, limit));
        return 0;
    }
    if (item.method != 8) {
        log_error(">>> KVZipParse::ReadMember: unsupported method.");
        return -1;
    }
    z_stream z{};
    // Negative window bits select raw deflate, since ZIP members carry no zlib header or trailer.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return -1;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = item.packedSize;
    // Grown as the data comes: the declared size is not trusted.
    const uint64_t step = 65536;
    int rc = Z_OK;
    // Each round adds at most 65536 bytes and stays within `limit`: with a limit of 100000, a long
    // member comes as 65536 and then 34464 bytes. A limit of 0 skips the loop and gives an empty
    // result.
    while (rc == Z_OK && out.size() < limit) {
        const size_t have = out.size();
        const uint64_t room = std::min<uint64_t>(step, limit - have);
        out.resize(have + room);
        z.next_out = reinterpret_cast<Bytef*>(&out[have]);
        z.avail_out = static_cast<uInt>(room);
        rc = inflate(&z, Z_NO_FLUSH);
        out.resize(have + (room - z.avail_out));
        if (rc == Z_BUF_ERROR && z.avail_in == 0)
            break;  // the data ends early: keep what came
    }
    inflateEnd(&z);
    // Z_OK here means that the limit ended the loop, Z_BUF_ERROR that the input ran out; both
    // count as success with what was unpacked so far.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        log_error(">>> KVZipParse::ReadMember: bad deflate data.");
        out.clear();
        return -1;
    }
    return 0;
}

bool ZipFilePreview::IsSupported(const std::string& type)
{
    return type == "ZIP";
}

int ZipFilePreview::GeneratePreview(const std::string& extension, const byte_source& file, int count,
                                    std::string& out)
{
    // Tested before the parser is built, because its constructor reads the whole file into memory.
    if (UpperExtension(extension) != "ZIP")
        return -1;
    KVZipParse zip(extension, file);
    if (!zip.IsLoaded())
        return -1;
    const uint64_t r = zip.FindEOCDHead();
    if (r == 0)
        return -1;
    KVZipEOCDInfo info;
    std::list<std::string> names;
    if (zip.ParseEOCD(r, info) != 0 || zip.ParseCDArea(info, names) != 0)
        return -1;
    AppendNameListing(names, count, out);
    return 0;
}

// ---- RAR --------------------------------------------------------------------

namespace {

constexpr uint16_t RarLongBlock = 0x8000;   // an added size follows the head
constexpr uint16_t RarLargeFile = 0x100;    // high 32 bits of the packed size
constexpr uint16_t RarUnicodeName = 0x200;  // 8-bit name, zero, encoded wide name

}  // namespace

// Takes the kind from byte 2 of the head, the flags from byte 3 and the size from byte 5. The
// archive's leading signature has the same shape: its third byte, the `r` of `Rar!`, is 0x72, and
// its bytes 5 and 6, 07 00, give a size of 7, so the walk steps over it like any other block.
int KVRarParse::ParseHeadStart(const byte_source& file, uint64_t b, KVRarHead& head)
{
    const uint64_t size = file.size();
    uint8_t h[7];
    if (!HasRoom(b, 7, size) || !file.read(b, h, sizeof h)) {
        log_error(">>> KVRarParse::ParseHeadStart: invalid input.");
        return -1;
    }
    switch (h[2]) {
    case 0x72: head.kind = KVRarHead::Mark; break;
    case 0x73: head.kind = KVRarHead::Main; break;
    case 0x74: head.kind = KVRarHead::File; break;
    case 0x7B: head.kind = KVRarHead::End; break;
    // An unknown kind makes ExtractRarNames give up with -1.
    default: head.kind = KVRarHead::Other; return -1;
    }
    head.flags = le16(h + 3);
    head.blockSize = le16(h + 5);
    if (head.flags & RarLongBlock) {
        uint8_t added[4];
        if (!HasRoom(b, 11, size) || !file.read(b + 7, added, sizeof added)) {
            log_error(">>> KVRarParse::ParseHeadStart: file currupted.");
            return -1;
        }
        head.blockSize += le32(added);
    }
    if (head.kind == KVRarHead::File && (head.flags & RarLargeFile)) {
        uint8_t high[4];
        if (!HasRoom(b, 36, size) || !file.read(b + 32, high, sizeof high)) {
            log_error(">>> KVRarParse::ParseHeadStart: file currupted.");
            return -1;
        }
        // At most 2^64 - 2^32 + 2^32 - 1 + 65535: saturate rather than wrap.
        const uint64_t packedHigh = static_cast<uint64_t>(le32(high)) << 32;
        head.blockSize = packedHigh > UINT64_MAX - head.blockSize ? UINT64_MAX : head.blockSize + packedHigh;
    }
    return 0;
}

int KVRarParse::ParseFileHead(const byte_source& file, uint64_t b, KVRarFileHead& head)
{
    const uint64_t size = file.size();
    if (!HasRoom(b, 32, size)) {
        log_error(">>> KVRarParse::ParseFileHead: invalid input.");
        return -1;
    }
    if (ParseHeadStart(file, b, head.head) != 0 || head.head.kind != KVRarHead::File) {
        log_error(">>> KVRarParse::ParseFileHead: not a valid file head.");
        return -1;
    }
    uint8_t nameSize[2];
    if (!file.read(b + 26, nameSize, sizeof nameSize)) {
        log_error(">>> KVRarParse::ParseFileHead: file corrupted.");
        return -1;
    }
    head.nameSize = le16(nameSize);
    // The large-file flag puts 8 more bytes before the name; ParseHeadStart reads the first 4 of
    // them.
    head.nameOffset = b + ((head.head.flags & RarLargeFile) ? 40 : 32);
    std::string name(head.nameSize, '\0');
    if (!HasRoom(head.nameOffset, head.nameSize, size) ||
        !file.read(head.nameOffset, &name[0], head.nameSize)) {
        log_error(">>> KVRarParse::ParseFileHead: file corrupted.");
        return -1;
    }
    // Keeps the 8-bit name up to its zero. Without a zero inside, strlen stops at the string's own
    // terminator and the whole name stays.
    if (head.head.flags & RarUnicodeName)
        name.resize(std::strlen(name.c_str()));
    head.name = std::move(name);
    return 0;
}

// Names are appended as they are found, so after -1 the list may hold those before the failure. A
// head that parsed proves `b` is below the size, so `size - b` cannot wrap. In a 1000-byte file, a
// 50-byte block at 900 leads to 950, while a 100-byte one leads to 1000, where the next head fails
// for lack of room.
int KVRarParse::ExtractRarNames(const std::string& extension, const byte_source& file,
                                std::list<std::string>* names)
{
    if (names == nullptr || UpperExtension(extension) != "RAR") {
        log_error(">>> KVRarParse::ExtractRarNames: invalid output.");
        return -1;
    }
    const uint64_t size = file.size();
    uint64_t b = 0;
    for (;;) {
        KVRarHead head;
        if (ParseHeadStart(file, b, head) != 0) {
            log_error(">>> KVRarParse::ExtractRarNames: parse head start failed.");
            return -1;
        }
        if (b == 0 && head.kind != KVRarHead::Mark) {
            log_error(">>> KVRarParse::ExtractRarNames: first block should be mark block.");
            return -1;
        }
        // A damaged file head costs only its own name: the block size read above still leads to
        // the next head.
        if (head.kind == KVRarHead::File) {
            KVRarFileHead fileHead;
            if (ParseFileHead(file, b, fileHead) != 0)
                log_error(">>> KVRarParse::ExtractRarNames: parse file head failed, skip.");
            else
                names->push_back(std::move(fileHead.name));
        }
        if (head.kind == KVRarHead::End)
            return 0;
        if (head.blockSize == 0)
            return -1;
        // A block reaching past the end leaves no head to read: stop there
        // instead of letting a huge size wrap the offset back into the file.
        b = head.blockSize >= size - b ? size : b + head.blockSize;
    }
}

bool RarFilePreview::IsSupported(const std::string& type)
{
    return type == "RAR";
}

int RarFilePreview::GeneratePreview(const std::string& extension, const byte_source& file, int count,
                                    std::string& out)
{
    std::list<std::string> names;
    if (KVRarParse::ExtractRarNames(extension, file, &names) != 0)
        return -1;
    AppendNameListing(names, count, out);
    return 0;
}
