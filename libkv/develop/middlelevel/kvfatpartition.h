// KVFATPartition: one FAT12, FAT16 or FAT32 partition as the engine reads
// it: the boot sector's geometry, single FAT entries and the runs of free
// clusters. FAT12's geometry and fixed root directory are read as FAT16's;
// its entries are 12 bits, two to three bytes.
// KVExFATPartition stands for an exFAT partition; nothing reads through it.
#pragma once

#include <cstdint>
#include <map>

#include "kvpartition.h"

class KVFATPartition : public KVPartition {
public:
    // First cluster -> last cluster of each run of free clusters (inclusive).
    using FreeClusterMap = std::map<uint32_t, uint32_t>;

    enum Kind { kKindNone = 0, kKindFAT16 = 1, kKindFAT32 = 2, kKindFAT12 = 3 };

    // Takes ownership of `record`, like KVPartition. Uninitialised: no I/O.
    KVFATPartition(partition_record* record, KVDisk* disk);
    // A copy of the base (its record duplicated), uninitialised.
    explicit KVFATPartition(const KVPartition& other);
    // The same for another FAT partition: its geometry is read again by Init.
    KVFATPartition(const KVFATPartition& other) : KVFATPartition(static_cast<const KVPartition&>(other)) {}
    ~KVFATPartition() override;

    // One block per free run, in cluster order, appended to `list`: 0, or -1
    // when the map is empty.
    int GetFreeSpace(KVDataBlockList& list) override;
    // The free runs as the volume's own table has them: false for a volume
    // whose table was not read (a lost partition, a made-up description).
    bool FreeExtents(std::vector<KVDiskExtent>& out) override;
    // See FATUtils::SettleDeletedFiles.
    void SettleDeletedFiles(const std::vector<KVFileDescriptor*>& files) override;
    // Reads the boot sector once: 0 (also when already done), -1 when it
    // cannot describe a volume.
    int Init() override;
    uint32_t GetClusterSize() override { return mClusterSize; }

    // The entry of the first FAT (of the next copy where the first cannot be
    // read) as fat_layout.h decodes it, FAT32's reserved top bits dropped (0
    // when no copy can be read).
    uint32_t ReadFATEntry(uint32_t cluster);
    // 0 free, 1 end of chain (or a reserved or bad mark), else the next cluster.
    uint32_t GetFATEntry(uint32_t cluster);
    // Fills `map` with the runs of free clusters 2..last; the free count.
    uint32_t BuildFreeClusterMap(FreeClusterMap& map);
    bool IsClusterFree(uint32_t cluster) const;
    int MarkAllClustersFree();

    // Partition-relative byte offset of a cluster; 0 for clusters 0 and 1.
    uint64_t ClusterToOffset(uint64_t cluster) const;
    // The cluster starting exactly at `offset`, or 0.
    uint32_t OffsetToCluster(uint64_t offset) const;
    uint64_t SectorsToBytes(uint64_t sectors) const { return sectors * mBytesPerSector; }
    // 512 bytes; the partition read's result.
    int ReadSector(uint64_t sector, void* buffer) const;
    // The boot sector the volume was found by: its first sector, or the
    // backup when the first one is lost.
    int ReadBootSector(void* buffer) const;

    int GetFATKind() const { return mKind; }
    // Whether bytes 20-21 of a short entry are the high half of its first
    // cluster: on FAT32, and on a description made up from found
    // directories; FAT12 and FAT16 keep other data there (an OS/2
    // extended-attribute handle), which Init finds out.
    bool HasClusterHighHalf() const { return mKind != kKindFAT16 && mKind != kKindFAT12; }
    // Bytes an entry is read from (2 for FAT12's 12 bits); 0 when the FAT is not decoded.
    uint32_t GetFATEntrySize() const;
    int IsFATAvailable() const { return mFATAvailable; }
    bool IsInitialized() const { return mInitialized != 0; }
    uint16_t GetBytesPerSector() const { return mBytesPerSector; }
    uint8_t GetSectorsPerCluster() const { return mSectorsPerCluster; }
    uint16_t GetReservedSectors() const { return mReservedSectors; }
    uint8_t GetNumberOfFATs() const { return mNumberOfFATs; }
    uint16_t GetRootEntries() const { return mRootEntries; }
    uint32_t GetSectorsPerFAT() const { return mSectorsPerFAT; }
    uint16_t GetFSInfoSector() const { return mFSInfoSector; }
    uint16_t GetBackupBootSector() const { return mBackupBootSector; }
    uint32_t GetTotalSectors() const { return mTotalSectors; }
    uint32_t GetLastCluster() const { return mLastCluster; }
    uint32_t GetRootCluster() const { return mRootCluster; }
    // Partition-relative byte offsets: the FAT12/16 root directory (its
    // size is GetRootEntries() x 32) and cluster 2.
    uint64_t GetRootStart() const { return mRootStart; }
    uint64_t GetDataStart() const { return mDataStart; }
    uint32_t GetFreeClusterCount() const { return mFreeClusterCount; }
    const FreeClusterMap& GetFreeClusterMap() const { return mFreeClusters; }
    // Whether the free runs are what the volume's own table says (not a map
    // made up for a volume whose table is gone or was not read).
    bool FreeMapFromTable() const { return mFreeMapFromTable; }

    // For a FAT description made up from found directories.
    void SetDataStart(uint64_t offset) { mDataStart = offset; }
    void SetFreeClusterMap(const FreeClusterMap& map)
    {
        mFreeClusters = map;
        mFreeMapFromTable = false;
    }
    void SetInitialized() { mInitialized = 1; }
    void SetFATAvailable(int available) { mFATAvailable = available; }
    void SetLastCluster(uint32_t cluster) { mLastCluster = cluster; }
    void SetClusterSize(uint32_t size) { mClusterSize = size; }

private:
    void ZeroBootFields();
    // Clusters first..last (inclusive) as a disk range.
    KVDiskExtent RunExtent(uint32_t first, uint32_t last) const;
    // Bits of one FAT entry: 12, 16 or 32 (0 when the FAT is not decoded).
    unsigned EntryBits() const { return mEntryBits; }
    // Entries the first FAT holds within `bytes` of it.
    uint64_t EntriesIn(uint64_t bytes) const { return mEntryBits == 0 ? 0 : bytes * 8 / mEntryBits; }
    // Byte offset of the first FAT in the partition.
    uint64_t FATOffset() const { return static_cast<uint64_t>(mReservedSectors) * mBytesPerSector; }
    // Bytes [at, at + size) of the first FAT into `out`; a sector of it that
    // cannot be read is taken from the next copy that reads. False when some
    // sector reads from no copy (it is left zero: free entries).
    bool ReadFATBytes(uint64_t at, uint32_t size, uint8_t* out) const;

    uint16_t mBytesPerSector = 0;
    uint8_t mSectorsPerCluster = 0;
    uint16_t mReservedSectors = 0;
    uint8_t mNumberOfFATs = 0;
    uint16_t mRootEntries = 0;
    uint32_t mSectorsPerFAT = 0;
    uint32_t mRootCluster = 0;
    uint16_t mFSInfoSector = 0;
    uint16_t mBackupBootSector = 0;
    uint32_t mClusterSize = 0;
    uint32_t mTotalSectors = 0;
    uint32_t mLastCluster = 0;
    uint64_t mRootStart = 0;
    uint64_t mDataStart = 0;
    unsigned mEntryBits = 0;
    FreeClusterMap mFreeClusters;
    uint32_t mFreeClusterCount = 0;
    int mFATAvailable = 1;
    int mInitialized = 0;
    bool mFreeMapFromTable = false;  // mFreeClusters is what the table says
    int mKind = kKindNone;
};

class KVExFATPartition : public KVPartition {
public:
    KVExFATPartition(partition_record* record, KVDisk* disk) : KVPartition(record, disk) {}
    ~KVExFATPartition() override = default;

    // exFAT is not read: no free space is known.
    int GetFreeSpace(KVDataBlockList& list) override;
    int Init() override { return 0; }
    virtual uint32_t GetExFATClusterSize() { return 4096; }
    virtual double GetExFATClusterSizeKB() { return GetExFATClusterSize() / 1024.0; }
};
