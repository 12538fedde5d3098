// NTFS MFT records as they lie on the disk: the record header's and the
// attribute header's field offsets, one decoder of the record header and
// one checked accessor of a resident value, over raw bytes and reading
// nothing past the sizes they are given. The one home of these offsets:
// readers of these structures take them from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "endian.h"

namespace ntfs_layout {

// "FILE" record header fields.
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
// The type that ends a record's attributes.
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

constexpr uint16_t kAttrCompressionMask = 0x00FF;
constexpr uint16_t kAttrEncrypted = 0x4000;
constexpr uint16_t kAttrSparse = 0x8000;

// The header of a record of `size` bytes. False when the bytes are too few
// for a header or do not start with "FILE"; nothing else is checked (the
// attribute walk checks the offsets against the record).
inline bool DecodeRecordHeader(const void* record, size_t size, RecordHeader* out)
{
    const auto* r = static_cast<const uint8_t*>(record);
    if (r == nullptr || size < kRecordHeaderMin || memcmp(r, "FILE", 4) != 0)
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
