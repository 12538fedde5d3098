// The record-parsing path the NTFS scans run on every MFT record, as one
// entry over raw bytes: shared by the libFuzzer target (FUZZ=ON) and the
// replay test that runs real and damaged records through it in every build.
#pragma once

#include <cstddef>
#include <cstdint>

struct NtfsRecordOutcome {
    int fixups = 0;           // NTFSApplyFixups on the copy: 0, or -1 (nothing else ran)
    int parse = -2;           // ParseNTFSRecordBytes' result
    bool corrupted = false;
    uint64_t fileSize = 0;
    uint64_t pieceBytes = 0;     // what the data's pieces add up to
    uint64_t residentBytes = 0;  // the resident bytes the pieces hold
    uint64_t pieces = 0;
    uint64_t nameBytes = 0;
    uint64_t listed = 0;         // records the attribute list names
    uint64_t missing = 0;        // of them, not given or no extension of the base
    uint64_t given = 0;          // records given with the base (its own bytes included)
    size_t recordSize = 0;
};

// `data` holds an MFT record as it lies on the disk (update sequence not yet
// applied): 4096 bytes when it is at least that long and says so
// (bytes_allocated), else 1024, zero-padded. The bytes past it are what
// ParseRecord would read for its attribute list: the list's value when it
// is kept in clusters (padded to whole records), then records of the
// record's size, undecoded, the k-th given as the k-th record the list
// names. The record is
// parsed by the parser's core (clusters of 4096 bytes), as
// KVNTFSMFTRecord::ParseRecord parses it, and its parent read as
// GetParentRecordNumber reads it.
NtfsRecordOutcome RunNtfsRecord(const uint8_t* data, size_t size);
