// The scan-mode entries and the copy entry: the whole boundary between the
// wizard's worker threads and the recovery engine. Each scan entry appends
// the folder trees it builds to the caller's list; progress and stop
// requests travel only through g_TaskStatus.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "kvdirtree.h"
#include "kvpartition.h"

class KVDisk;
class KVFATPartition;

// The recycle-bin folders of the partitions. 0, or 1 when the NTFS
// recycle-bin search failed on a partition (reported; the others are still
// searched).
int ScanRecbin(KVDirTreeList& out, const KVPartitionList& partitions);
// Deleted files of one NTFS or FAT partition. 0, or -1 when the NTFS record scan failed.
int ScanDeletedFileRecord(KVDirTreeList& out, KVPartition* partition, KVDisk* disk);
// Traces of a formatted partition's files.
int ScanFormattedPartition(KVDirTreeList& out, KVPartition* partition, KVDisk* disk);
// The deleted partitions that the lost-partition search finds on a disk. 0.
int ScanLostPartitions(KVDirTreeList& out, KVDisk* disk);
// True when the file system that holds `folder` (or, for a folder still to
// be made, its nearest existing parent) lies on `disk`: the same block device
// or image file, a partition counted as its whole disk, a loop device as the
// file behind it. Writing there could overwrite what is being recovered.
bool CopyTargetOnSource(const std::string& folder, const KVDisk* disk);
// Copies the checked files of every tree under `target`; a stop request ends
// the walk between trees and is cleared when it ends. The entries gone
// through; `result`, when given, gets the files copied and failed, and the
// error that ended the copy early (a full or read-only target).
uint64_t RecoverDirTreeList(const KVDirTreeList& trees, const std::string& target,
                            KVCopyResult* result = nullptr);

// The recovery modes a scan runs.
enum class ScanMode { Undelete, Unformat, PartRecovery, Deep, USB, Recbin };

// The mode called `name` ("undelete", "unformat", "partrecovery", "deep",
// "usb", "recbin"); false for any other name.
bool ScanModeByName(const std::string& name, ScanMode* mode);

// What a scan came to, as the user is to be told.
enum class ScanOutcome {
    Found,           // files or folders were found
    NothingFound,    // the file system was read: nothing the mode looks for is there
    NoFileSystem,    // nothing found, and no file system the mode reads was found (nor
                     // from a backup boot sector), or it could not be opened
    RecordsDamaged,  // nothing found, and records were found damaged on the way
};

struct ScanResult {
    ScanOutcome outcome = ScanOutcome::NothingFound;
    // The records the scan found damaged (KVPartition::GetDamagedRecordCount),
    // whatever it found.
    uint64_t damagedRecords = 0;
};

// Runs one scan mode: the one way in for kvprobe and the window. Undelete,
// unformat and a deep scan of a partition read `partition` on `disk`; a deep
// scan without a partition, a USB scan and the lost-partition search read the
// whole `disk`; the recycle-bin scan reads `partitions`. A mode missing what
// it reads finds nothing. Undelete and the recycle-bin scan read no partition
// without a file system they read; unformat and the deep scan search it all
// the same. Returns the mode entry's own result (0 for the modes that have
// none); `result`, when given, gets what the scan came to.
int RunScanMode(ScanMode mode, KVDirTreeList& out, KVPartition* partition, KVDisk* disk,
                const KVPartitionList& partitions, ScanResult* result = nullptr);

namespace DeepRecovery {
// Files found by their signatures on a whole disk or on one partition.
void DeepRecovery(KVDirTreeList& out, KVPartition* partition, KVDisk* disk, bool wholeDisk);
}  // namespace DeepRecovery
