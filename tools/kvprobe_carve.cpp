// kvprobe carve <device index> [partition line] [--copy DIR]
//
// Runs the carving driver with the formats of a deep scan: over the whole
// disk (512-byte blocks from byte 0), or over the free space of one partition
// on its file system's cluster grid. One line per carved file: name, disk
// offset of its first block, size, all in bytes. --copy DIR copies every
// carved file into DIR through the engine's copy-out.
#include <cstdio>
#include <cstring>
#include <string>

#include "file_hint.h"
#include "kvcarving.h"
#include "kvprobe.h"

namespace {

int carve_usage()
{
    fprintf(stderr, "usage: kvprobe carve <device index> [partition] [--copy <folder>]\n");
    return 2;
}

}  // namespace

int cmd_carve(int argc, char** argv)
{
    const char* device = nullptr;
    const char* line = nullptr;
    std::string copy_to;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--copy") == 0) {
            if (i + 1 >= argc)
                return carve_usage();
            copy_to = argv[++i];
        } else if (device == nullptr) {
            device = argv[i];
        } else if (line == nullptr) {
            line = argv[i];
        } else {
            return carve_usage();
        }
    }
    if (device == nullptr)
        return carve_usage();

    boost::shared_ptr<KVDisk> disk = probe::engine_disk(device);
    if (!disk)
        return 1;
    boost::shared_ptr<KVPartition> part;
    if (line != nullptr) {
        part = probe::engine_partition(disk, line);
        if (!part)
            return 1;
    }

    probe::status_to_stderr status;
    // The selection of a deep scan: every format but the file-system records.
    EnableAllFileTypes();
    for (const char* ext : {"mft", "fat", "fatseg", "fatdir"})
        SetFileTypeEnabled(ext, 0);
    boost::shared_ptr<KVFileList> files =
        part ? CarvePartition(disk.get(), part.get(), 1, 512) : CarveDisk(disk.get(), 512);
    DisableAllFileTypes();

    for (const auto& file : *files)
        printf("%s\t%llu\t%llu\n", file->GetName().c_str(),
               static_cast<unsigned long long>(file->GetFirstBlockOffsetOnDiks()),
               static_cast<unsigned long long>(file->GetDataSize()));

    if (copy_to.empty())
        return 0;
    int failed = 0;
    for (const auto& file : *files) {
        if (file->CopyFileTo(copy_to) != 0) {
            fprintf(stderr, "kvprobe: cannot copy %s into %s\n", file->GetName().c_str(), copy_to.c_str());
            ++failed;
        }
    }
    return failed == 0 ? 0 : 1;
}
