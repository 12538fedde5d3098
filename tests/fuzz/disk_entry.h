// The engine's parsers of disk bytes as fuzz entries: each target runs one
// scan the engine runs, on a disk in memory built from the input. Shared by
// the libFuzzer targets (FUZZ=ON, fuzz_disk_target.cpp) and the replay test
// that runs every build over the seeds and the saved crash inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class KVDisk;
struct mem_disk_state;

// How a target reads its input.
enum class DiskInput {
    Pieces,  // a sparse disk described piece by piece (see DecodePieces)
    Raw,     // the input is the disk's bytes, padded to whole sectors
};

struct DiskTarget {
    const char* name;       // "mbr" is built as fuzz_mbr
    DiskInput input;
    uint64_t max_size;      // the disk never grows past this
    void (*run)(KVDisk& disk);
    // Fixture images whose file names start with one of these (separated by
    // blanks) give this target seeds: the sectors its run reads on them, or,
    // for a raw target, windows of the image's bytes. At least one must.
    const char* images;
};

const std::vector<DiskTarget>& DiskTargets();
const DiskTarget* FindDiskTarget(const std::string& name);

// Runs the target on a disk built from `data`.
void RunDiskTarget(const DiskTarget& target, const uint8_t* data, size_t size);

// The FAT directory walk's core over bytes alone, no disk around them. The
// first byte says how the rest is read: bit 0 as a whole directory read
// through its chain (the directory rule, its "." and ".." or label dropped),
// bit 1 as a user's folder of the recycle bin, bits 4 to 7 the unit an end
// mark closes (0 the whole buffer, n: 16 << n bytes). False when the items
// break what the core promises.
bool RunFatDirItems(const uint8_t* data, size_t size);

// The piece format: le32 size (bit 31 set: 4096-byte sectors; the low bits
// count 512-byte units, 0 for "up to the last piece"), then any number of
// pieces, each le32 first unit, le16 units (0 stands for 1; bit 15 set: the
// units are all one byte, which follows) and their bytes (cut short where the
// input ends). Later pieces overwrite earlier ones;
// everything else reads as zeros. `max_size` caps the disk.
// The sparse memory disk it describes, not yet wrapped.
struct disk_record;
disk_record* DecodePieces(const uint8_t* data, size_t size, uint64_t max_size);

// A sparse memory disk holding the non-zero 512-byte units of an image file
// (null when it does not open).
disk_record* SparseDiskFromImage(const std::string& path, uint32_t sector_size);

// The engine's disk over a record: behind the read cache, its partition-table
// kind detected, as every listed disk is prepared.
KVDisk* EngineDisk(disk_record* record);

// A seed in the piece format: the non-zero units of `state` that the reads in
// its log touched, in the order first read, at most `budget` bytes of them.
std::vector<uint8_t> CutPieces(const mem_disk_state& state, uint64_t disk_size, uint32_t sector_size,
                               size_t budget);
