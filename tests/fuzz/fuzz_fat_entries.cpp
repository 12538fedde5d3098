// libFuzzer target over the FAT directory walk's core (built with FUZZ=ON).
// Seeds: directories of volumes made by mkfs.fat and mtools, as icat reads
// them (make_seeds.sh).
#include <cstdint>
#include <cstdlib>

#include "disk_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!RunFatDirItems(data, size))
        abort();
    return 0;
}
