// libFuzzer target over one of the disk entries (disk_entry.h), chosen when
// it is built (KV_FUZZ_TARGET names it). Seeds: tests/fuzz/run_fuzz.sh.
#include <cstdio>
#include <cstdlib>

#include "disk_entry.h"

namespace {
const DiskTarget* g_target = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_target = FindDiskTarget(KV_FUZZ_TARGET);
    if (g_target == nullptr)
        abort();
    // The parsers report damage on the console; millions of lines would only slow the run.
    if (getenv("KV_FUZZ_VERBOSE") == nullptr && freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RunDiskTarget(*g_target, data, size);
    return 0;
}
