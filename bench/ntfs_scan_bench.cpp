// Times the deleted-record scan of an NTFS volume that fills an image (no
// partition table), as the Undelete mode runs it: the record scan alone, and
// the whole mode entry with its folder tree. Prints, tab-separated:
//   deleted records found, seconds of the record scan, seconds of the mode entry
#include <chrono>
#include <cstdio>
#include <memory>

#include "arch.h"
#include "disk_cache.h"
#include "kvdisk.h"
#include "kvntfsmftrecord.h"
#include "kvntfspartition.h"
#include "kvscanmodes.h"
#include "partition.h"

namespace {

// The engine's view of the image: behind the read cache, one NTFS partition
// over all of it.
struct Volume {
    std::unique_ptr<KVDisk> disk;
    std::unique_ptr<KVNTFSPartition> part;
};

bool open_volume(const char* path, Volume* v)
{
    disk_record* raw = file_test_availability_win32(path, 0, &arch_none, DISK_MODE_READAHEAD_32K);
    if (raw == nullptr)
        return false;
    const uint64_t size = raw->disk_size;
    v->disk.reset(new KVDisk(disk_cache_wrap(raw, DISK_MODE_READAHEAD_32K)));
    partition_record* p = part_record_new(&arch_none);
    p->part_offset = 0;
    p->part_size = size;
    p->upart_type = UP_NTFS;
    v->part.reset(new KVNTFSPartition(p, v->disk.get()));
    return v->part->Init() == 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: kv_ntfs_scan_bench <image holding one NTFS volume>\n");
        return 2;
    }
    // Each run mounts afresh: the mount is part of what the user waits for.
    Volume a;
    auto t0 = std::chrono::steady_clock::now();
    if (!open_volume(argv[1], &a)) {
        fprintf(stderr, "kv_ntfs_scan_bench: cannot open the NTFS volume of %s\n", argv[1]);
        return 1;
    }
    KVNTFSMFTRecordList list;
    const int found = a.part->ScanDeletedFileRecords(list);
    const double scan = seconds_since(t0);
    size_t deleted = 0;
    for (const auto& r : list)
        deleted += r->IsDeleted() ? 1 : 0;

    Volume b;
    t0 = std::chrono::steady_clock::now();
    if (!open_volume(argv[1], &b))
        return 1;
    KVDirTreeList trees;
    ScanDeletedFileRecord(trees, b.part.get(), b.disk.get());
    const double mode = seconds_since(t0);
    if (found < 0 || trees.empty())
        return 1;
    printf("%zu\t%.3f\t%.3f\n", deleted, scan, mode);
    return 0;
}
