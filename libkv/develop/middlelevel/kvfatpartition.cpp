/*
 * Turns a FAT boot sector into cluster geometry and a map of free cluster runs, and converts
 * between cluster numbers and byte offsets. For a volume read from disk, Init comes first: it
 * takes the entry width from the type name, limits mLastCluster, then has BuildFreeClusterMap scan
 * the table through ReadFATBytes, which falls back to later FAT copies. Single lookups reach the
 * same reader through GetFATEntry and ReadFATEntry. The runs in mFreeClusters feed IsClusterFree,
 * GetFreeSpace and FreeExtents, and mFreeMapFromTable tells whether they came from the table.
 */
#include "kvfatpartition.h"

#include "fatutils.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "endian.h"
#include "fat.h"
#include "fat_layout.h"
#include "logger.h"

namespace {

// FAT entries read per partition read while mapping free clusters.
constexpr uint32_t kFATChunkBytes = 64 * 1024;

}  // namespace

KVFATPartition::KVFATPartition(partition_record* record, KVDisk* disk) : KVPartition(record, disk) {}

KVFATPartition::KVFATPartition(const KVPartition& other) : KVPartition(other) {}

KVFATPartition::~KVFATPartition()
{
    mFreeClusters.clear();
}

// Leaves mFATAvailable alone, so a value set before Init still decides whether BuildFreeClusterMap
// reads the table.
void KVFATPartition::ZeroBootFields()
{
    mBytesPerSector = 0;
    mSectorsPerCluster = 0;
    mReservedSectors = 0;
    mNumberOfFATs = 0;
    mRootEntries = 0;
    mSectorsPerFAT = 0;
    mRootCluster = 0;
    mFSInfoSector = 0;
    mBackupBootSector = 0;
    mClusterSize = 0;
    mTotalSectors = 0;
    mLastCluster = 0;
    mRootStart = 0;
    mDataStart = 0;
}

int KVFATPartition::Init()
{
    if (mInitialized) {
        log_info(">>> KVFATPartition::Init: partition already initialized.");
        return 0;
    }
    ZeroBootFields();
    uint8_t sector[512] = {};
    // The buffer starts as zeros, so when the read brings nothing the zero check below ends Init
    // with -1.
    ReadBootSector(sector);
    const fat_boot_sector* bs = fat_boot_sector_at(sector);

    // The width comes from the partition's type name, not from the cluster count, and it decides
    // which boot sector fields are read below.
    const std::string type = GetTypeName();
    if (type == "FAT16") {
        mKind = kKindFAT16;
        mEntryBits = 16;
    } else if (type == "FAT32") {
        mKind = kKindFAT32;
        mEntryBits = 32;
    } else if (type == "FAT") {
        // A FAT12 volume (named "FAT"): its 12-bit entries are decoded too,
        // so its files and folders of more than one cluster are followed.
        mKind = kKindFAT12;
        mEntryBits = 12;
    } else {
        mKind = kKindNone;
        mEntryBits = 0;
    }

    // The geometry as every reader of a FAT volume computes it; the FAT12
    // and FAT16 root directory lies between the FATs and the data area.
    fat_layout layout{};
    const bool laidOut = fat_get_layout(bs, &layout) == 0;
    mBytesPerSector = static_cast<uint16_t>(fat_sector_size(bs));
    mSectorsPerCluster = sector[FAT_BS_CLUSTER_SIZE];
    mReservedSectors = le16(sector + FAT_BS_RESERVED);
    mNumberOfFATs = sector[FAT_BS_FATS];
    mSectorsPerFAT = mKind == kKindFAT32 ? le32(sector + FAT_BS_FAT32_LENGTH) : le16(sector + FAT_BS_FAT_LENGTH);
    // The 16-bit sector count is used when it is set; a zero there means the count is in the
    // 32-bit field.
    mTotalSectors = fat_sectors(bs) != 0 ? fat_sectors(bs) : le32(sector + FAT_BS_TOTAL_SECT);
    if (mKind == kKindFAT32) {
        mRootCluster = le32(sector + FAT_BS_ROOT_CLUSTER);
        mFSInfoSector = le16(sector + FAT_BS_INFO_SECTOR);
        mBackupBootSector = le16(sector + FAT_BS_BACKUP_BOOT);
    }

    // Later steps divide by these values or by products of them, ReadFATBytes by the sector size
    // for one, so zeros must stop here.
    if (mBytesPerSector == 0 || mReservedSectors == 0 || mNumberOfFATs == 0 || mSectorsPerFAT == 0 ||
        mTotalSectors == 0) {
        log_error(">>> KVFATPartition::Init(): invalid 0 parameter in FAT boot sector.");
        return -1;
    }
    switch (mSectorsPerCluster) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 128:
        break;
    default:
        log_error(">>> KVFATPartition::Init(): invalid sectors per cluster in FAT boot sector: " +
                  std::to_string(mSectorsPerCluster));
        return -1;
    }
    // A data area past the volume's end is refused (the cluster count would
    // wrap to billions), as is a FAT32 volume that also gives a 16-bit FAT
    // length: where its data area starts is not known.
    if (!laidOut) {
        log_error(">>> KVFATPartition::Init(): the data area starts past the end of the volume.");
        return -1;
    }
    if (layout.fat_length != mSectorsPerFAT) {
        log_error(">>> KVFATPartition::Init(): the 16- and 32-bit FAT lengths disagree.");
        return -1;
    }
    mClusterSize = static_cast<uint32_t>(mBytesPerSector) * mSectorsPerCluster;
    // A FAT32 root directory is a cluster chain starting at mRootCluster, so it has no fixed entry
    // count.
    mRootEntries = mKind == kKindFAT32 ? 0 : static_cast<uint16_t>(layout.root_entries);
    mRootStart = layout.root_start * mBytesPerSector;
    mDataStart = layout.data_start * mBytesPerSector;
    // Data clusters are numbered from 2, so 100 clusters end at number 101.
    uint64_t last = uint64_t{layout.cluster_count} + 1;

    // No cluster beyond what the first FAT describes, what the partition
    // holds, or the highest number that is not a mark.
    uint64_t limit = last;
    if (mEntryBits != 0) {
        const uint64_t fatBytes = uint64_t{mSectorsPerFAT} * mBytesPerSector;
        // Entries count from 0, so the highest cluster described is one less than their number: a
        // 512-byte FAT16 table holds 256 entries and ends at cluster 255, a FAT12 one holds 341
        // and ends at 340.
        limit = std::min(limit, EntriesIn(fatBytes) - 1);
        limit = std::min<uint64_t>(limit, fat_entry_max_cluster(EntryBits()));
        const uint64_t size = GetSize();
        // Counts the entries of the first FAT that lie inside the partition, for a table cut off
        // by the partition's end. With none inside, the limit becomes 1, which leaves no data
        // cluster.
        const uint64_t fatEnd = size > FATOffset() ? EntriesIn(size - FATOffset()) : 0;
        limit = std::min(limit, fatEnd == 0 ? 1 : fatEnd - 1);
    }
    const uint64_t size = GetSize();
    // Whole clusters between the data area and the partition's end: room for 10 gives 10 + 1 = 11,
    // the last of clusters 2 to 11.
    limit = std::min(limit, size > mDataStart ? (size - mDataStart) / mClusterSize + 1 : 1);
    if (limit < last) {
        log_warning(">>> KVFATPartition::Init(): clusters " + std::to_string(limit + 1) + " to " +
                    std::to_string(last) + " lie outside the FAT or the partition; ignored.");
        last = limit;
    }
    mLastCluster = static_cast<uint32_t>(last);

    // The scan needs mLastCluster, the entry width and the FAT position, so it comes after all of
    // them. A deleted partition's table is not scanned: its map stays empty and the count is just
    // total sectors over cluster size.
    if (!IsDeleted()) {
        mFreeClusterCount = BuildFreeClusterMap(mFreeClusters);
        mFreeMapFromTable = mEntryBits != 0 && mFATAvailable == 1;
    } else {
        mFreeClusterCount = mTotalSectors / mSectorsPerCluster;
    }
    // Set only on success, so after a failed Init the next call reads the boot sector again.
    mInitialized = 1;
    return 0;
}

uint32_t KVFATPartition::GetFATEntrySize() const
{
    return mEntryBits == 0 ? 0 : fat_entry_bytes(mEntryBits);
}

// Gives 0, the value of a free entry, also for a cluster beyond the first FAT and for an undecoded
// table; callers cannot tell these cases apart.
uint32_t KVFATPartition::ReadFATEntry(uint32_t cluster)
{
    if (mEntryBits == 0)
        return 0;
    const uint64_t at = fat_entry_offset(EntryBits(), cluster);
    // Only the first FAT: past it lie the second copy and the data area.
    if (at + GetFATEntrySize() > uint64_t{mSectorsPerFAT} * mBytesPerSector)
        return 0;
    uint8_t raw[4] = {};
    ReadFATBytes(at, GetFATEntrySize(), raw);
    // The cluster number is passed along because a FAT12 entry's parity decides which 12 of the 16
    // bits read belong to it.
    return fat_entry_decode(EntryBits(), raw, cluster);
}

// Tries one read for the whole range and goes to single sectors only when that falls short, so one
// bad sector does not cost its neighbours.
bool KVFATPartition::ReadFATBytes(uint64_t at, uint32_t size, uint8_t* out) const
{
    if (size == 0)
        return true;
    const int got = Read(FATOffset() + at, static_cast<int>(size), out);
    if (got >= 0 && static_cast<uint32_t>(got) == size)
        return true;
    // From the first byte that did not come on, sector by sector: the
    // record layer reads no sector it already knows to be bad.
    const uint64_t ss = mBytesPerSector;
    const uint64_t fatBytes = uint64_t{mSectorsPerFAT} * ss;
    bool whole = true;
    for (uint64_t pos = at + (got > 0 ? static_cast<uint32_t>(got) : 0); pos < at + size;) {
        // Each piece ends at a sector boundary or at the end of the range. With 512-byte sectors,
        // at 1000 and size 2000, a failed first read gives pieces 1000-1024, 1024-1536 and so on
        // up to 3000.
        const uint64_t end = std::min(at + size, (pos / ss + 1) * ss);
        const int n = static_cast<int>(end - pos);
        uint8_t* dst = out + (pos - at);
        bool read = Read(FATOffset() + pos, n, dst) == n;
        for (unsigned copy = 1; !read && copy < mNumberOfFATs; ++copy) {
            const uint64_t other = FATOffset() + copy * fatBytes + pos;
            // Later copies lie further on still, so the first one past the partition's end stops
            // the search.
            if (other + static_cast<uint64_t>(n) > GetSize())
                break;
            read = Read(other, n, dst) == n;
        }
        if (!read) {
            // A short read may have filled part of the piece, so all of it is cleared.
            memset(dst, 0, static_cast<size_t>(n));
            whole = false;
        }
        pos = end;
    }
    return whole;
}

uint32_t KVFATPartition::GetFATEntry(uint32_t cluster)
{
    // With no usable table each cluster reads as an end of chain: chains stop after one cluster
    // and the free scan finds nothing.
    if (mFATAvailable == 0)
        return 1;
    return fat_entry_next(EntryBits(), ReadFATEntry(cluster));
}

// Walks the clusters in order and joins neighbouring free ones into runs. Runs are added to what
// `map` already holds; it is not cleared here.
uint32_t KVFATPartition::BuildFreeClusterMap(FreeClusterMap& map)
{
    uint32_t count = 0;
    uint64_t runStart = 0;  // 0: no run open
    // Opens a run at the first free cluster and stores it at the next used one: with 5, 6 and 7
    // free and 8 used, map[5] becomes 7 and count grows by 3. Zero can mean "no run" because
    // clusters start at 2.
    auto take = [&](uint64_t cluster, uint32_t entry) {
        if (entry == 0) {
            if (runStart == 0)
                runStart = cluster;
            ++count;
        } else if (runStart != 0) {
            map[static_cast<uint32_t>(runStart)] = static_cast<uint32_t>(cluster - 1);
            runStart = 0;
        }
    };

    // The loops count in 64 bits, so stepping past a last cluster near the 32-bit maximum cannot
    // wrap round and run on.
    const uint64_t last = mLastCluster;
    if (mFATAvailable == 0 || mEntryBits == 0) {
        for (uint64_t c = 2; c <= last; ++c)
            take(c, GetFATEntry(static_cast<uint32_t>(c)));
    } else {
        // Whole stretches of the FAT at a time; a sector that no copy of the
        // FAT gives stays zero, as a single entry would.
        // (A 12-bit entry starts inside a byte: a stretch is read from the
        // byte its first entry starts in to the end of its last entry.)
        const uint64_t perChunk = EntriesIn(kFATChunkBytes) - 2;
        // A full FAT12 stretch is 65536 * 8 / 12 - 2 = 43688 entries and spans 65532 bytes from
        // its first byte to its last, so it fits this buffer.
        std::vector<uint8_t> chunk(kFATChunkBytes);
        for (uint64_t first = 2; first <= last; first += perChunk) {
            const uint64_t n = std::min(perChunk, last - first + 1);
            const uint64_t base = fat_entry_offset(EntryBits(), first);
            const uint64_t end = fat_entry_offset(EntryBits(), first + n - 1) + GetFATEntrySize();
            std::fill(chunk.begin(), chunk.end(), 0);
            ReadFATBytes(base, static_cast<uint32_t>(end - base), chunk.data());
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t cluster = first + i;
                const uint8_t* p = chunk.data() + (fat_entry_offset(EntryBits(), cluster) - base);
                take(cluster, fat_entry_next(EntryBits(), fat_entry_decode(EntryBits(), p, cluster)));
            }
        }
    }
    // `take` stores a run only on meeting a used cluster, so one that reaches the last cluster is
    // closed here.
    if (runStart != 0)
        map[static_cast<uint32_t>(runStart)] = static_cast<uint32_t>(last);
    return count;
}

bool KVFATPartition::IsClusterFree(uint32_t cluster) const
{
    if (cluster < 2 || cluster > mLastCluster) {
        log_debug("Invalid query for free cluster number " + std::to_string(cluster) + " for FAT32.");
        return false;
    }
    // Finds the first run starting after the cluster; the one before it is the only run that can
    // hold it, as runs do not overlap. With runs 5-7 and 10-12, cluster 8 steps back to 5-7 and is
    // not free.
    auto it = mFreeClusters.upper_bound(cluster);
    if (it == mFreeClusters.begin())
        return false;
    --it;
    return it->first <= cluster && cluster <= it->second;
}

// Replaces the map with one run over all data clusters. Since this is not the table's word,
// FreeExtents refuses it while GetFreeSpace still lists it.
int KVFATPartition::MarkAllClustersFree()
{
    mFreeClusters.clear();
    mFreeMapFromTable = false;
    if (mLastCluster >= 2)
        mFreeClusters[2] = mLastCluster;
    return 0;
}

int KVFATPartition::GetFreeSpace(KVDataBlockList& list)
{
    if (mFreeClusters.empty()) {
        log_error(">>> FAT32::GetFreeSpace: free space map uninitialized.");
        return -1;
    }
    for (const auto& run : mFreeClusters) {
        const KVDiskExtent e = RunExtent(run.first, run.second);
        list.push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(e.offset, e.size, mDisk)));
    }
    return 0;
}

// On false `out` is left untouched; otherwise its old contents are replaced, and true with an
// empty `out` means the table shows no free cluster.
bool KVFATPartition::FreeExtents(std::vector<KVDiskExtent>& out)
{
    if (!mFreeMapFromTable)
        return false;
    out.clear();
    for (const auto& run : mFreeClusters)
        out.push_back(RunExtent(run.first, run.second));
    return true;
}

KVDiskExtent KVFATPartition::RunExtent(uint32_t first, uint32_t last) const
{
    // GetOffset() turns the partition-relative offset into a disk one. With 4096-byte clusters,
    // run 5-7 starts 3 * 4096 bytes into the data area and is 3 * 4096 bytes long. `first` must be
    // at least 2, or the range would start at the partition's own start.
    return {GetOffset() + ClusterToOffset(first), (uint64_t{last} - first + 1) * mClusterSize};
}

void KVFATPartition::SettleDeletedFiles(const std::vector<KVFileDescriptor*>& files)
{
    FATUtils::SettleDeletedFiles(*this, files);
}

uint64_t KVFATPartition::ClusterToOffset(uint64_t cluster) const
{
    if (cluster < 2)
        return 0;
    return mDataStart + (cluster - 2) * mClusterSize;
}

uint32_t KVFATPartition::OffsetToCluster(uint64_t offset) const
{
    // The cluster size is tested before the remainder below divides by it; it is 0 until Init or
    // SetClusterSize.
    if (offset < mDataStart || mClusterSize == 0)
        return 0;
    const uint64_t d = offset - mDataStart;
    if (d % mClusterSize != 0)
        return 0;
    // With 4096-byte clusters, 8192 bytes into the data area is cluster 4, while 8193 was already
    // turned away as 0.
    const uint64_t cluster = d / mClusterSize + 2;
    return cluster > UINT32_MAX ? 0 : static_cast<uint32_t>(cluster);
}

// Sectors are counted in the volume's own size, but 512 bytes are read whatever that size is: on
// 4096-byte sectors this gives the first eighth.
int KVFATPartition::ReadSector(uint64_t sector, void* buffer) const
{
    return Read(SectorsToBytes(sector), 512, buffer);
}

// Uses the record's byte offset rather than mBytesPerSector, so Init can call it before any
// geometry is known.
int KVFATPartition::ReadBootSector(void* buffer) const
{
    const partition_record* p = GetPartRecord();
    return Read(p != nullptr ? p->sb_offset : 0, 512, buffer);
}

int KVExFATPartition::GetFreeSpace(KVDataBlockList& /*list*/)
{
    // Reports success with the list unchanged, unlike the FAT version, which returns -1 when it
    // has no runs.
    return 0;
}
