// libFuzzer target over the NTFS record-parsing path (built with FUZZ=ON).
// Seeds: tests/fuzz/run_fuzz.sh cuts them from the fixture images.
#include <cstdio>
#include <cstdlib>

#include "ntfs_record_entry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The parser reports damage on the console; millions of lines would only slow the run.
    if (getenv("KV_FUZZ_VERBOSE") == nullptr && freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const NtfsRecordOutcome r = RunNtfsRecord(data, size);
    // A parsed file's pieces give exactly its size, from the records given.
    if (r.parse >= 0 && ((r.pieceBytes != 0 && r.pieceBytes != r.fileSize) ||
                         r.residentBytes > r.given * r.recordSize || r.missing > r.listed))
        abort();
    return 0;
}
