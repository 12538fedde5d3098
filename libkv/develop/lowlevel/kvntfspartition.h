// KVNTFSPartition: an NTFS partition read through the engine's own mount of
// libntfs-3g, and the NTFS time conversion.
#pragma once

#include <cstdint>

#include "kvpartition.h"
#include "ntfs3g.h"

class KVNTFSPartition : public KVPartition {
public:
    // Takes ownership of `record`; nothing is read until Init.
    KVNTFSPartition(partition_record* record, KVDisk* disk);
    KVNTFSPartition(const KVNTFSPartition&) = delete;
    KVNTFSPartition& operator=(const KVNTFSPartition&) = delete;
    ~KVNTFSPartition() override;

    // The free clusters per $Bitmap as disk ranges, in disk order, replacing
    // the list's contents. 0, or -1 when the volume cannot be opened.
    int GetFreeSpace(KVDataBlockList& list) override;
    // Mounts read-only (falling back to the bare start-up) on the first call;
    // 0 once a volume is available, -1 when it cannot be opened.
    int Init() override;
    int HasMFT() override;
    // The volume's cluster size; 4096 while no volume is mounted.
    uint32_t GetClusterSize() override;
    virtual double GetNTFSClusterSizeKB();

    ntfs_volume* GetVolume() const { return mpVolume; }

protected:
    ntfs_device* mpDevice = nullptr;
    ntfs_volume* mpVolume = nullptr;
    uint64_t mRecycleFolderRecord = 0;
};

// NTFS time (100 ns units since 1601) to seconds since 1970, as the low 32
// bits of the truncated quotient.
int32_t NtfsTimeToUnix(uint64_t ntfsTime);
