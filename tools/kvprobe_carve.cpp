// kvprobe carve <device index> [partition line] [--copy DIR]
//
// Runs the carving driver with the formats of a deep scan: over the whole
// disk (512-byte blocks from byte 0), or over the free space of one partition
// on its file system's cluster grid. One line per carved file: name, disk
// offset of its first block, size, all in bytes. --copy DIR copies every
// carved file into DIR through the engine's copy-out.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "file_hint.h"
#include "kvcarving.h"
#include "kvfiledescriptor.h"
#include "kvprobe.h"
#include "platform/files.h"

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
    if (!copy_to.empty() && probe::refuse_copy_target(copy_to, disk.get()))
        return 2;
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
    boost::shared_ptr<KVFileList> files;
    {
        probe::progress_meter meter(part ? part->GetSize() : disk->GetDiskRecord()->disk_size);
        files = part ? CarvePartition(disk.get(), part.get(), 1, 512) : CarveDisk(disk.get(), 512);
    }
    DisableAllFileTypes();

    for (const auto& file : *files)
        fprintf(probe::listing(), "%s\t%llu\t%llu\n", probe::printable(file->GetName()).c_str(),
                static_cast<unsigned long long>(file->GetFirstBlockOffsetOnDiks()),
                static_cast<unsigned long long>(file->GetDataSize()));
    fflush(probe::listing());

    if (copy_to.empty() || probe::stop_signal() != 0)
        return 0;
    KVCopyResult copied;
    uint64_t entries = 0;
    for (const auto& file : *files) {
        if (copied.stopped || copied.error != 0) {
            // A stop leaves the rest out, and so does a target that takes no more.
            ++(copied.stopped ? copied.skipped : copied.notTried);
            continue;
        }
        if (probe::stop_signal() != 0) {
            copied.stopped = true;
            ++copied.skipped;
            continue;
        }
        ++entries;
        KVCopyContext ctx;
        if (file->CopyFileTo(copy_to, &ctx) == 0) {
            copied.CountWritten(*file, ctx.shortRead);
            continue;
        }
        if (ctx.stopped) {
            copied.stopped = true;
            ++copied.skipped;
            continue;
        }
        const int err = ctx.error;
        ++copied.failed;
        fprintf(stderr, "kvprobe: cannot copy %s into %s%s%s\n", probe::printable(file->GetName()).c_str(),
                probe::printable(copy_to).c_str(), err != 0 ? ": " : "", err != 0 ? strerror(err) : "");
        if (err == ENOSPC || err == EROFS || err == EDQUOT)
            copied.error = err;
    }
    // As the scans' copy does: the copy is done when the files are on the
    // target's disk, and a write-back failure is a failure. How long the
    // disk took for what was still in memory is told, so that a copy can be
    // timed beside a tool that leaves its files there.
    const auto written = std::chrono::steady_clock::now();
    const int target = plat::open_dir(copy_to.c_str());
    if (target >= 0) {
        if (!plat::sync_fs(target) && copied.error == 0)
            copied.error = errno;
        plat::close_fd(target);
    }
    fprintf(stderr, "kvprobe: the files were written; the sync of the target took %.3f s more\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count());
    return probe::copy_summary(entries, copied);
}
