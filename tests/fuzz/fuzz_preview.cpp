// libFuzzer target over the preview texts of found files (built with FUZZ=ON):
// the first byte picks the file's type, the rest is its contents. Seeds: any
// ZIP, RAR or PDF file behind a byte that selects its type (0, 1, 2).
#include <cstdint>
#include <cstdlib>

#include "gui_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!RunPreview(data, size))
        abort();
    return 0;
}
