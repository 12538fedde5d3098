// KVPartition: one partition of a KVDisk, owning its partition record; the
// base of the NTFS, FAT and exFAT partition classes.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kvfiledatablock.h"

class KVDisk;
class KVFileDescriptor;
struct disk_record;
struct partition_record;

class KVPartition {
public:
    // Takes ownership of `record`; keeps `disk`, which must outlive the partition. No I/O.
    KVPartition(partition_record* record, KVDisk* disk);
    // Keeps the disk and copies the whole record (a failed allocation leaves a null record).
    KVPartition(const KVPartition& other);
    KVPartition& operator=(const KVPartition&) = delete;
    virtual ~KVPartition();

    // The free space of the file system as data blocks, appended to `list`:
    // for a file system the engine cannot read, the whole partition.
    virtual int GetFreeSpace(KVDataBlockList& list);
    // The free space as the live file system's own allocation tells it
    // (sorted disk ranges, replacing `out`): true only when the whole
    // allocation was read; false for a file system the engine cannot read.
    virtual bool FreeExtents(std::vector<KVDiskExtent>& out);
    // Reconsiders the deleted files this partition's reader found, once the
    // whole listing is known: a reader that had to guess their later runs
    // guesses again knowing the other files (nothing here).
    virtual void SettleDeletedFiles(const std::vector<KVFileDescriptor*>& files);
    virtual int Init();
    virtual int HasMFT();
    virtual uint32_t GetClusterSize();
    virtual double GetClusterSizeKB();

    partition_record* GetPartRecord() const { return mpPart; }
    KVDisk* GetDisk() { return mDisk; }
    const KVDisk* GetDisk() const { return mDisk; }
    disk_record* GetDiskRecord() const;

    uint64_t GetOffset() const;
    uint64_t GetSize() const;
    double GetSizeGB() const;

    bool IsNTFS() const;
    bool IsFAT() const;
    bool IsFAT16() const;
    bool IsFAT32() const;
    bool IsExFAT() const;
    bool IsDeleted() const;
    // "FAT16", "FAT32", "FAT", "NTFS", "EXFAT" or "其他".
    std::string GetTypeName() const;

    // The records the readers found damaged since the last reset: NTFS
    // records whose fix-ups fail, whose header is unsound or whose
    // attributes are broken; FAT folders whose clusters hold no directory.
    // Each record scan starts the count anew.
    uint64_t GetDamagedRecordCount() const { return mDamagedRecords; }
    void CountDamagedRecord() { ++mDamagedRecords; }
    void ResetDamagedRecordCount() { mDamagedRecords = 0; }

    // Reads `size` bytes at `offset` from the partition's start: the bytes
    // read; 0 for a size of 0 or less, -1 when offset + size wraps, -3 past
    // the partition's end.
    int Read(const uint64_t& offset, const int& size, void* buffer) const;

protected:
    partition_record* mpPart;
    KVDisk* mDisk;
    uint64_t mDamagedRecords = 0;
};

using KVPartitionList = std::list<boost::shared_ptr<KVPartition>>;

// What KVPartition::IsNTFS and KVPartition::IsFAT answer for a bare record:
// NTFS when a recogniser said so, or for an Intel partition of type 0x07 or
// 0x17 that no recogniser claimed; FAT for FAT12, FAT16 and FAT32.
bool RecordIsNTFS(const partition_record* p);
bool RecordIsFAT(const partition_record* p);

// The partition object for a record, of the class its file system needs
// (NTFS, FAT, exFAT, or the plain base); it takes the record over.
boost::shared_ptr<KVPartition> WrapPartition(partition_record* record, KVDisk* disk);
