// NTFS MFT records as they lie on the disk: the record header, the
// attribute header (resident and non-resident), $STANDARD_INFORMATION,
// $FILE_NAME, attribute-list entries and the index header and entries, with
// one decoder of the record header, one walk over a record's attributes,
// one attribute bounds check and one checked accessor of a resident value,
// over raw bytes and reading nothing past the sizes they are given. The one
// home of these offsets: readers of these structures take them from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "endian.h"

namespace ntfs_layout {

// "FILE" record header fields.
constexpr uint8_t kRecordMagic[4] = {'F', 'I', 'L', 'E'};
constexpr size_t kRecordUsaOffset = 4;
constexpr size_t kRecordUsaCount = 6;
constexpr size_t kRecordSequence = 16;
constexpr size_t kRecordFirstAttribute = 20;
constexpr size_t kRecordFlags = 22;
constexpr size_t kRecordBytesInUse = 24;
constexpr size_t kRecordBytesAllocated = 28;
constexpr size_t kRecordBaseReference = 32;
constexpr size_t kRecordNumber = 44;
// The shorter header of older versions ends at 42 with its update sequence
// there; the record number field is only in headers whose update sequence
// starts at 48 or later.
constexpr size_t kRecordHeaderMin = 42;
constexpr size_t kRecordHeaderWithNumber = 48;

constexpr uint16_t kRecordInUse = 0x0001;
constexpr uint16_t kRecordDirectory = 0x0002;
// MFT references: a 48-bit record number under a 16-bit sequence number.
constexpr uint64_t kReferenceMask = 0xFFFFFFFFFFFFull;

struct RecordHeader {
    uint16_t usaOffset = 0;
    uint16_t usaCount = 0;
    uint16_t sequence = 0;
    uint16_t firstAttribute = 0;
    uint16_t flags = 0;
    uint32_t bytesInUse = 0;
    uint32_t bytesAllocated = 0;
    uint64_t baseRecord = 0;  // 0 in a base record
    int64_t number = -1;      // -1 where the header holds none

    bool InUse() const { return (flags & kRecordInUse) != 0; }
    // The folder flag: a folder keeps it when it is deleted, and it stays
    // in the base record whatever extension records hold its index.
    bool IsDirectory() const { return (flags & kRecordDirectory) != 0; }
    bool IsExtension() const { return baseRecord != 0; }
};

// Attribute header: the common part, then the resident part (value length
// and offset) or the non-resident one (VCN range, runs, sizes).
constexpr size_t kAttrLength = 4;
constexpr size_t kAttrNonResident = 8;
constexpr size_t kAttrNameLength = 9;
constexpr size_t kAttrNameOffset = 10;
constexpr size_t kAttrFlags = 12;
constexpr size_t kAttrValueLength = 16;
constexpr size_t kAttrValueOffset = 20;
constexpr size_t kAttrResidentHeader = 24;
constexpr size_t kAttrLowestVcn = 16;
constexpr size_t kAttrHighestVcn = 24;
constexpr size_t kAttrMappingPairsOffset = 32;
constexpr size_t kAttrCompressionUnit = 34;
constexpr size_t kAttrAllocatedSize = 40;
constexpr size_t kAttrDataSize = 48;
constexpr size_t kAttrInitializedSize = 56;
constexpr size_t kAttrNonResidentHeader = 64;  // up to the initialized size
// The type that ends a record's attributes, and the types read here.
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;
constexpr uint32_t kTypeStandardInformation = 0x10;
constexpr uint32_t kTypeAttributeList = 0x20;
constexpr uint32_t kTypeFileName = 0x30;
constexpr uint32_t kTypeVolumeName = 0x60;

constexpr uint16_t kAttrCompressionMask = 0x00FF;
// Compressed data expands in 4 KiB sub-blocks; a compression block is 16
// clusters of at most 4 KiB, anything far larger is a damaged record.
constexpr uint32_t kCompressionSubBlock = 4096;
constexpr uint32_t kMaxCompressionBlock = 1u << 21;
constexpr uint16_t kAttrEncrypted = 0x4000;
constexpr uint16_t kAttrSparse = 0x8000;

// $STANDARD_INFORMATION: creation and data-change times; the oldest layout
// (48 bytes) already holds the times and the file attributes.
constexpr size_t kSiCreation = 0;
constexpr size_t kSiDataChange = 8;
constexpr size_t kSiFileAttributes = 32;
constexpr uint32_t kSiMinLength = 48;

// $FILE_NAME: parent reference, file attributes, name length in UTF-16
// units, namespace, then the name.
constexpr size_t kFnParent = 0;
constexpr size_t kFnFileAttributes = 56;
constexpr size_t kFnNameLength = 64;
constexpr size_t kFnNameSpace = 65;
constexpr size_t kFnName = 66;
constexpr uint32_t kFileAttrIndexView = 0x10000000;  // a folder's flag in $FILE_NAME

// $ATTRIBUTE_LIST entries: type, length, name, lowest VCN, the record
// holding the attribute, instance.
constexpr size_t kAlLength = 4;
constexpr size_t kAlReference = 16;
constexpr size_t kAlEntryMin = 26;

// One $ATTRIBUTE_LIST entry: the listed attribute's type and the record
// (its 48-bit number) that holds it.
struct AttributeListEntry {
    uint32_t type = 0;
    uint32_t length = 0;
    uint64_t record = 0;
};

// The entry at `pos` of a list of `size` bytes. False when less than an
// entry is left there, or its length is under an entry's or runs past the
// list: the list is damaged from there on.
inline bool DecodeAttributeListEntry(const uint8_t* list, size_t size, size_t pos, AttributeListEntry* out)
{
    if (list == nullptr || pos > size || size - pos < kAlEntryMin)
        return false;
    const uint8_t* e = list + pos;
    const uint32_t length = le16(e + kAlLength);
    if (length < kAlEntryMin || length > size - pos)
        return false;
    out->type = le32(e);
    out->length = length;
    out->record = le64(e + kAlReference) & kReferenceMask;
    return true;
}

// Index root value: block size at 8, index header at 16. Index block
// ("INDX"): VCN at 16, index header at 24.
constexpr size_t kRootBlockSize = 8;
constexpr size_t kRootHeader = 16;
constexpr size_t kBlockVcn = 16;
constexpr size_t kBlockHeader = 24;
// Index header: first entry, end of entries, allocated size (blocks only).
constexpr size_t kIndexFirst = 0;
constexpr size_t kIndexEnd = 4;
constexpr size_t kIndexAllocated = 8;
constexpr uint64_t kIndexHeaderSize = 16;
// Index entry: MFT reference, length, key length, flags, then the key.
constexpr size_t kEntryReference = 0;
constexpr size_t kEntryLength = 8;
constexpr size_t kEntryKeyLength = 10;
constexpr size_t kEntryFlags = 12;
constexpr uint64_t kEntryHeader = 16;
constexpr uint16_t kEntryLast = 0x0002;

// The record number an MFT reference points at.
inline uint64_t ReferenceRecord(uint64_t reference) { return reference & kReferenceMask; }

// Whether the (at least 4) bytes at `record` start an MFT record.
inline bool HasRecordMagic(const void* record) { return memcmp(record, kRecordMagic, sizeof kRecordMagic) == 0; }

// The header of a record of `size` bytes. False when the bytes are too few
// for a header or do not start with "FILE"; nothing else is checked (the
// attribute walk checks the offsets against the record).
inline bool DecodeRecordHeader(const void* record, size_t size, RecordHeader* out)
{
    const auto* r = static_cast<const uint8_t*>(record);
    if (r == nullptr || size < kRecordHeaderMin || !HasRecordMagic(r))
        return false;
    RecordHeader h;
    h.usaOffset = le16(r + kRecordUsaOffset);
    h.usaCount = le16(r + kRecordUsaCount);
    h.sequence = le16(r + kRecordSequence);
    h.firstAttribute = le16(r + kRecordFirstAttribute);
    h.flags = le16(r + kRecordFlags);
    h.bytesInUse = le32(r + kRecordBytesInUse);
    h.bytesAllocated = le32(r + kRecordBytesAllocated);
    h.baseRecord = le64(r + kRecordBaseReference) & kReferenceMask;
    if (size >= kRecordHeaderWithNumber && h.usaOffset >= kRecordHeaderWithNumber)
        h.number = le32(r + kRecordNumber);
    *out = h;
    return true;
}

// The record number a header holds, -1 where it holds none (or the bytes
// are no record header).
inline int64_t HeaderRecordNumber(const void* record, size_t size)
{
    RecordHeader h;
    return DecodeRecordHeader(record, size, &h) ? h.number : -1;
}

// Whether the attribute name at `attr` lies inside its `length` bytes.
inline bool AttributeNameFits(const uint8_t* attr, uint64_t length)
{
    const uint32_t units = attr[kAttrNameLength];
    return units == 0 || static_cast<uint64_t>(le16(attr + kAttrNameOffset)) + 2u * units <= length;
}

// Whether what a reader takes from the attribute at `attr`, of `length`
// bytes (read from its header and already within its record), lies inside
// it: its name, and a resident value or a whole non-resident header.
inline bool AttributeFieldsFit(const uint8_t* attr, uint64_t length)
{
    if (!AttributeNameFits(attr, length))
        return false;
    if (attr[kAttrNonResident] == 0)
        return static_cast<uint64_t>(le16(attr + kAttrValueOffset)) + le32(attr + kAttrValueLength) <= length;
    return length >= kAttrNonResidentHeader && le16(attr + kAttrMappingPairsOffset) <= length;
}

// A record's attributes one header at a time, from its first attribute to
// the end marker, reading nothing at or past `end` (both offsets from
// `base`). Read() looks at the header at the current offset: the end
// marker, an attribute whose length (a multiple of 8, at least a resident
// header) lies inside what is left, or damage; Advance() steps past an
// attribute. What else an attribute must hold is the reader's to check.
class AttributeWalk {
public:
    enum class Step { kAttribute, kEnd, kDamaged };

    AttributeWalk(const uint8_t* base, uint64_t first, uint64_t end) : base_(base), offset_(first), end_(end) {}

    Step Read()
    {
        length_ = 0;
        if (offset_ > end_ || end_ - offset_ < 4)
            return Step::kDamaged;
        const uint8_t* a = base_ + offset_;
        if (le32(a) == kAttrEnd)
            return Step::kEnd;
        if (end_ - offset_ < kAttrResidentHeader)
            return Step::kDamaged;
        const uint32_t length = le32(a + kAttrLength);
        if (length < kAttrResidentHeader || length % 8 != 0 || length > end_ - offset_)
            return Step::kDamaged;
        length_ = length;
        return Step::kAttribute;
    }
    void Advance() { offset_ += length_; }

    uint64_t Offset() const { return offset_; }
    const uint8_t* Attribute() const { return base_ + offset_; }
    // The length of the attribute Read() last found, 0 after anything else.
    uint32_t Length() const { return length_; }

private:
    const uint8_t* base_;
    uint64_t offset_;
    uint64_t end_;
    uint32_t length_ = 0;
};

// The value of the resident attribute at `attr` of which `room` bytes may
// be read (at most what is left of its record's bytes in use): null for a
// non-resident one, or when the value runs past the attribute or the room.
inline const uint8_t* ResidentValue(const uint8_t* attr, uint64_t room, uint32_t* length)
{
    if (attr == nullptr || room < kAttrResidentHeader || attr[kAttrNonResident] != 0)
        return nullptr;
    const uint64_t offset = le16(attr + kAttrValueOffset);
    const uint64_t valueLength = le32(attr + kAttrValueLength);
    if (offset + valueLength > le32(attr + kAttrLength) || offset + valueLength > room)
        return nullptr;
    *length = static_cast<uint32_t>(valueLength);
    return attr + offset;
}

}  // namespace ntfs_layout
