// The record-parsing path the NTFS scans run on every MFT record, as one
// entry over raw bytes: shared by the libFuzzer target (FUZZ=ON) and the
// replay test that runs real and damaged records through it in every build.
#pragma once

#include <cstddef>
#include <cstdint>

struct NtfsRecordOutcome {
    int fixups = 0;        // NTFSApplyFixups on the copy: 0, or -1 (nothing else ran)
    int parse = -2;        // KVNTFSMFTRecord::ParseRecord
    bool corrupted = false;
    uint64_t fileSize = 0;
    uint64_t blockBytes = 0;  // what the descriptor's data blocks add up to
    uint64_t bytesRead = 0;   // what a whole read of the data delivered
};

// `data` holds an MFT record as it lies on the disk (update sequence not yet
// applied): 4096 bytes when it is at least that long and says so
// (bytes_allocated), else 1024, zero-padded. Bytes past the record are the
// disk its runs point at (clusters of 4096 bytes, the partition at 0). The
// record is parsed the way KVNTFSPartition::ReadMFTRecord parses it, its
// parent read as GetParentRecordNumber does, and the data of a parsed file
// read through its descriptor (at most 1 MiB of it).
NtfsRecordOutcome RunNtfsRecord(const uint8_t* data, size_t size);
