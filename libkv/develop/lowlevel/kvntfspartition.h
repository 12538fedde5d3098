// KVNTFSPartition: an NTFS partition read through the engine's own mount of
// libntfs-3g, and the NTFS time conversion.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kvpartition.h"
#include "ntfs3g.h"

// Parsed records live a layer up (they build found files); the scans below
// are defined there too.
class KVNTFSMFTRecord;
struct ntfs_io_private;
using KVNTFSMFTRecordList = std::list<boost::shared_ptr<KVNTFSMFTRecord>>;

class KVNTFSPartition : public KVPartition {
public:
    // Takes ownership of `record`; nothing is read until Init.
    KVNTFSPartition(partition_record* record, KVDisk* disk);
    KVNTFSPartition(const KVNTFSPartition&) = delete;
    KVNTFSPartition& operator=(const KVNTFSPartition&) = delete;
    ~KVNTFSPartition() override;

    // The free clusters per $Bitmap as disk ranges, in disk order, replacing
    // the list's contents. 0, or -1 when the volume cannot be opened; where
    // no NTFS boot sector was recognised either, the whole partition (0).
    int GetFreeSpace(KVDataBlockList& list) override;
    // The free clusters per $Bitmap; false when it cannot be read whole.
    bool FreeExtents(std::vector<KVDiskExtent>& out) override;
    // Mounts read-only (falling back to the bare start-up) on the first call;
    // 0 once a volume is available, -1 when it cannot be opened. The failure
    // is reported only where a boot sector (or its backup) was recognised:
    // a partition whose type byte alone says NTFS may hold no volume at all.
    int Init() override;
    // Whether the partition's boot sector, or its backup, was recognised as
    // NTFS (not only its type byte).
    bool HasBootSector() const;
    int HasMFT() override;
    // The volume's cluster size; 4096 while no volume is mounted.
    uint32_t GetClusterSize() override;
    virtual double GetNTFSClusterSizeKB();

    ntfs_volume* GetVolume() const { return mpVolume; }

    // Appends the records the $MFT bitmap selects (0 all, -1 those not in
    // use, marked deleted, followed by the folders leading from them to the
    // root; 1 those in use), leaving out metadata and nameless empty files.
    // Honours stop requests. The list's length, or -1 when the volume cannot
    // be mounted or its $MFT bitmap opened.
    int ScanFileRecords(KVNTFSMFTRecordList& list, int selection);
    int ScanDeletedFileRecords(KVNTFSMFTRecordList& list);
    // Appends the recycle folder ("$RECYCLE.BIN" or "RECYCLER" in the root,
    // any case) and every record not in use whose parents lead into it. The
    // list's length, 0 without a recycle folder, -1 as above.
    int ScanRecycleBin(KVNTFSMFTRecordList& list);
    // Reads and parses one record, with the extension records its attribute
    // list names: ParseRecord's result (-3 for an extension record), or -1
    // when it cannot be read. A record whose fix-ups fail is not a record (-2).
    // A written record that fails so, or parses corrupted, is counted damaged.
    int ReadMFTRecord(uint64_t recordNumber, KVNTFSMFTRecord& record);
    // 1 when the $MFT bitmap marks the record in use, 0 when it is free (a
    // deleted file's), -1 when the bitmap cannot be read.
    int RecordInUse(uint64_t recordNumber);
    // The 48-bit parent of the name the record is shown by
    // (MFTRecordParentRef); negative when the record cannot be read, is no
    // "FILE" record or has no name.
    int64_t GetParentRecordNumber(uint64_t recordNumber);
    // 0 until a recycle-bin scan has found the recycle folder.
    uint64_t GetRecycleFolderRecord() const { return mRecycleFolderRecord; }

protected:
    // GetFreeSpace's walk of $Bitmap: 0 when read whole, 1 when the bitmap
    // could not be read (the list holds what was), -1 when no volume opens.
    int ReadFreeRuns(KVDataBlockList& list);

    // The device's private part, given to the device; freed after it.
    ntfs3g::MallocPtr<ntfs_io_private> mIo;
    // The device until a volume is mounted on it (the volume owns it then).
    ntfs3g::DevicePtr mDevice;
    ntfs_volume* mpVolume = nullptr;
    uint64_t mRecycleFolderRecord = 0;
};

// NTFS time (100 ns units since 1601) to seconds since 1970, as the low 32
// bits of the truncated quotient.
int32_t NtfsTimeToUnix(uint64_t ntfsTime);
