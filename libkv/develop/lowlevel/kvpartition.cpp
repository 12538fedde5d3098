/*
 * Gives the fallback answers for a partition whose file system has no reader of its own, plus the
 * geometry, type tests and bounded reads that derived classes share. Everything is drawn from the
 * owned partition record; with a null record the partition has offset 0, size 0 and no recognised
 * type. Reads are checked against the record's size, then shifted by its offset and handed to the
 * disk.
 */
#include "kvpartition.h"

#include <cstdlib>
#include <cstring>

#include "kvdisk.h"
#include "kverror.h"
#include "ntfs.h"

KVPartition::KVPartition(partition_record* record, KVDisk* disk) : mpPart(record), mDisk(disk) {}

// The copy gets its own record because each destructor frees the one it holds. The damaged-record
// count is not carried over and starts at 0.
KVPartition::KVPartition(const KVPartition& other) : mpPart(nullptr), mDisk(other.mDisk)
{
    if (other.mpPart == nullptr)
        return;
    mpPart = static_cast<partition_record*>(malloc(sizeof(partition_record)));
    if (mpPart == nullptr) {
        ReportError(">>> KVPartition::copy constructor: unable to malloc memory for mpPart.", true, true, 0);
        return;
    }
    memcpy(mpPart, other.mpPart, sizeof(partition_record));
}

KVPartition::~KVPartition()
{
    // The record is released with free(), so one handed to the constructor must come from malloc
    // or a relative.
    free(mpPart);
    mpPart = nullptr;
}

int KVPartition::GetFreeSpace(KVDataBlockList& list)
{
    list.push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(GetOffset(), GetSize(), mDisk)));
    return 0;
}

bool KVPartition::FreeExtents(std::vector<KVDiskExtent>&)
{
    return false;
}

void KVPartition::SettleDeletedFiles(const std::vector<KVFileDescriptor*>&) {}

int KVPartition::Init()
{
    return 0;
}

int KVPartition::HasMFT()
{
    return 0;
}

uint32_t KVPartition::GetClusterSize()
{
    return 4096;
}

double KVPartition::GetClusterSizeKB()
{
    return GetClusterSize() / 1024.0;
}

disk_record* KVPartition::GetDiskRecord() const
{
    return mDisk ? mDisk->GetDiskRecord() : nullptr;
}

uint64_t KVPartition::GetOffset() const
{
    return mpPart ? mpPart->part_offset : 0;
}

uint64_t KVPartition::GetSize() const
{
    return mpPart ? mpPart->part_size : 0;
}

double KVPartition::GetSizeGB() const
{
    return static_cast<double>(GetSize()) / 1024 / 1024 / 1024;
}

bool RecordIsNTFS(const partition_record* p)
{
    if (p == nullptr)
        return false;
    // An Intel type byte of 0x07 or 0x17 says NTFS only while no recogniser
    // has named another file system: Linux tools leave 0x07 on FAT volumes.
    return p->upart_type == UP_NTFS || (part_type_is_ntfs(p) && p->upart_type == UP_UNK);
}

bool RecordIsFAT(const partition_record* p)
{
    return p && (p->upart_type == UP_FAT12 || p->upart_type == UP_FAT16 || p->upart_type == UP_FAT32);
}

bool KVPartition::IsNTFS() const
{
    return RecordIsNTFS(mpPart);
}

bool KVPartition::IsFAT() const
{
    return RecordIsFAT(mpPart);
}

bool KVPartition::IsFAT16() const
{
    return mpPart && mpPart->upart_type == UP_FAT16;
}

bool KVPartition::IsFAT32() const
{
    return mpPart && mpPart->upart_type == UP_FAT32;
}

bool KVPartition::IsExFAT() const
{
    return mpPart && mpPart->upart_type == UP_EXFAT && !IsNTFS();
}

bool KVPartition::IsDeleted() const
{
    return mpPart && mpPart->status == STATUS_DELETED;
}

std::string KVPartition::GetTypeName() const
{
    // FAT12 passes IsFAT but neither narrower test, so it is the case that yields plain "FAT".
    if (IsFAT())
        return IsFAT16() ? "FAT16" : IsFAT32() ? "FAT32" : "FAT";
    if (IsNTFS())
        return "NTFS";
    if (IsExFAT())
        return "EXFAT";
    return "其他";
}

int KVPartition::Read(const uint64_t& offset, const int& size, void* buffer) const
{
    if (size <= 0) {
        ReportError("读取区块大小无效", true, true, 0);
        return 0;
    }
    const uint64_t end = offset + static_cast<uint64_t>(size);
    // The wrap test must precede the range test: offset 2^64 - 1 with size 2 gives end 1, which
    // would pass as in range.
    if (end < offset) {
        ReportError("超出整型范围", true, true, 0);
        return -1;
    }
    // A read may end exactly at the partition's end: with 4096 bytes, offset 4000 takes size 96,
    // while 97 returns -3.
    if (end > GetSize()) {
        ReportError("超出分区范围", true, true, 0);
        return -3;
    }
    return mDisk ? mDisk->Read(buffer, GetOffset() + offset, size) : 0;
}
