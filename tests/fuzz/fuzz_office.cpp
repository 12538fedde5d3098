// libFuzzer target over the Office text converter (built with FUZZ=ON).
// Seeds: DOCX, XLSX and PPTX packages and compound files (run_fuzz.sh).
#include <cstdint>
#include <cstdlib>

#include "gui_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!RunOffice(data, size))
        abort();
    return 0;
}
