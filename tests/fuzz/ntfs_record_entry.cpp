#include "ntfs_record_entry.h"

#include <algorithm>
#include <vector>

#include "endian.h"
#include "kvntfsmftrecord.h"
#include "kvntfsreaddir.h"
#include "ntfs_layout.h"

namespace {

constexpr size_t kSmallRecord = 1024;
constexpr size_t kLargeRecord = 4096;
constexpr uint32_t kCluster = 4096;
// Far more than a real list names; keeps a fuzz input's work bounded.
constexpr size_t kMaxGiven = 64;

// The record of `recordSize` bytes at `at` of the input, zero-padded, with
// its update sequence applied; empty when that fails.
std::vector<uint8_t> Record(const uint8_t* data, size_t size, size_t at, size_t recordSize)
{
    // Exactly the record's bytes on the heap, so a sanitizer sees any overrun.
    std::vector<uint8_t> record(data + at, data + std::min(size, at + recordSize));
    record.resize(recordSize, 0);
    if (NTFSApplyFixups(record.data(), record.size()) != 0)
        record.clear();
    return record;
}

}  // namespace

NtfsRecordOutcome RunNtfsRecord(const uint8_t* data, size_t size)
{
    NtfsRecordOutcome out;
    const size_t recordSize = size >= kLargeRecord && le32(data + 28) == kLargeRecord ? kLargeRecord : kSmallRecord;
    out.recordSize = recordSize;
    const std::vector<uint8_t> record = Record(data, size, 0, recordSize);
    if (record.empty()) {
        out.fixups = -1;
        return out;
    }
    out.given = 1;

    NTFSRecordGeometry geometry;
    geometry.recordSize = recordSize;
    geometry.clusterSize = kCluster;
    // What ParseRecord would read for the list, from the bytes past the base.
    NTFSRecordReads reads;
    const NTFSAttributeListPlace list = NTFSAttributeListOf(record.data(), geometry);
    const int64_t number = ntfs_layout::HeaderRecordNumber(record.data(), record.size());
    size_t at = recordSize;
    if (list.present && !list.resident && list.readable) {
        // The list's value, zeros where the input ends (the list is then not whole).
        const size_t held = static_cast<size_t>(std::min<uint64_t>(list.size, size - std::min(size, at)));
        reads.list.assign(list.size, 0);
        std::copy(data + at, data + at + held, reads.list.begin());
        reads.listRead = held == list.size;
        at += static_cast<size_t>((list.size + recordSize - 1) / recordSize * recordSize);
    }
    for (uint64_t ref : NTFSListedRecords(list.resident ? list.value : reads.list, number)) {
        if (at >= size || reads.records.size() == kMaxGiven)
            break;
        reads.records.emplace_back(ref, Record(data, size, at, recordSize));
        at += recordSize;
        ++out.given;
    }

    const NTFSRecordContents contents = ParseNTFSRecordBytes(record.data(), geometry, number, &reads);
    MFTRecordParentRef(record.data(), record.size());
    out.parse = contents.result;
    out.corrupted = contents.file.corrupted;
    out.fileSize = contents.file.fileSize;
    out.pieces = contents.data.size();
    out.nameBytes = contents.file.name.size();
    out.listed = contents.listed.size();
    out.missing = contents.missing.size();
    for (const NTFSDataPiece& p : contents.data) {
        out.pieceBytes += p.size;
        out.residentBytes += p.bytes.size();
    }
    return out;
}
