/*
 * Serves reads and writes on one run of a file's contents by shifting run-relative offsets onto
 * the disk, and reshapes ordered lists of such runs. A run is either a disk range or a fill, and
 * the fill flag is tested before the disk is used. Reading and writing share one range test, then
 * trim to the run's end. Merging, truncating and growing change blocks in place, so other holders
 * of the same shared pointer see the new size.
 */
#include "kvfiledatablock.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "kvdisk.h"
#include "kverror.h"

KVCommonDataBlock::KVCommonDataBlock(uint64_t offset, uint64_t size, KVDisk* disk)
    : mOffset(offset), mSize(static_cast<int64_t>(size)), mDisk(disk)
{
}

// The old offset and disk pointer stay set; mFill is what keeps Read and Write off the disk.
void KVCommonDataBlock::SetFill(int64_t size, char value)
{
    mSize = size;
    mFill = true;
    mFillByte = value;
}

void KVCommonDataBlock::SetDiskRange(uint64_t offset, int64_t size, KVDisk* disk)
{
    assert(disk != nullptr);
    mOffset = offset;
    mSize = size;
    mDisk = disk;
    mFill = false;
}

int KVCommonDataBlock::Clip(uint64_t offset, int size) const
{
    // The sign test comes first because the cast would turn a negative size into a huge one. An
    // offset equal to the size passes; on a disk run it leaves zero bytes to transfer.
    if (mSize < 0 || offset > static_cast<uint64_t>(mSize)) {
        ReportError("读取DataBlock越界", true, true, 0);
        return -1;
    }
    if (size < 0) {
        ReportError("错误的调用!无法读取指定大小数据块!", true, true, 0);
        return -1;
    }
    return size;
}

int KVCommonDataBlock::Read(char* buffer, uint64_t offset, int size)
{
    if (Clip(offset, size) < 0)
        return 0;
    if (mFill) {
        memset(buffer, mFillByte, static_cast<size_t>(size));
        return size;
    }
    int count = size;
    // In a run of 1000 bytes, 200 asked for at 900 become 100.
    if (offset + static_cast<uint64_t>(size) >= static_cast<uint64_t>(mSize))
        count = static_cast<int>(static_cast<uint64_t>(mSize) - offset);
    return mDisk ? mDisk->Read(buffer, mOffset + offset, count) : 0;
}

uint64_t KVCommonDataBlock::CopyOut(uint64_t offset, uint64_t size, int fd)
{
    // Offsets at or past the end leave here, so the subtraction below cannot wrap.
    if (mFill || mDisk == nullptr || mSize < 0 || offset >= static_cast<uint64_t>(mSize))
        return 0;
    return mDisk->CopyOut(mOffset + offset, std::min<uint64_t>(size, static_cast<uint64_t>(mSize) - offset), fd);
}

void KVCommonDataBlock::WillNeed(uint64_t offset, uint64_t size)
{
    if (mFill || mDisk == nullptr || mSize < 0 || offset >= static_cast<uint64_t>(mSize))
        return;
    mDisk->WillNeed(mOffset + offset, std::min<uint64_t>(size, static_cast<uint64_t>(mSize) - offset));
}

int KVCommonDataBlock::Write(const char* buffer, uint64_t offset, int size)
{
    if (Clip(offset, size) < 0)
        return 0;
    if (mFill) {
        ReportError("数据已经被破坏，无法写入!", true, true, 0);
        return 0;
    }
    int count = size;
    if (offset + static_cast<uint64_t>(size) >= static_cast<uint64_t>(mSize))
        count = static_cast<int>(static_cast<uint64_t>(mSize) - offset);
    return mDisk ? mDisk->Write(buffer, mOffset + offset, count) : 0;
}

std::string KVCommonDataBlock::ToString() const
{
    return "A NonResident Data Block: Offset = " + std::to_string(mOffset) + " size = " + std::to_string(mSize);
}

void MergeDataBlocks(KVDataBlockList& list)
{
    constexpr int64_t kLimit = 0x7FFFFFFD;
    if (list.empty())
        return;
    auto a = list.begin();
    for (auto b = std::next(a); b != list.end(); b = std::next(a)) {
        auto* ca = dynamic_cast<KVCommonDataBlock*>(a->get());
        auto* cb = dynamic_cast<KVCommonDataBlock*>(b->get());
        // A fill run has no disk range: it never joins a disk run (nor another fill run).
        if (ca && cb && !ca->IsFill() && !cb->IsFill() && ca->GetOffset() + static_cast<uint64_t>(ca->GetSize()) == cb->GetOffset() &&
            ca->GetSize() + cb->GetSize() <= kLimit) {
            // The later block absorbs the earlier one, so the next pass can extend it again: 4096
            // bytes at 4096 and 4096 at 8192 become 8192 at 4096.
            cb->SetOffset(ca->GetOffset());
            cb->SetSize(ca->GetSize() + cb->GetSize());
            list.erase(a);
        }
        a = b;
    }
}

int TruncateDataBlocks(KVDataBlockList& list, uint64_t size)
{
    if (list.empty())
        return 0;
    uint64_t sum = 0;
    for (auto it = list.begin(); it != list.end(); ++it) {
        sum += *it ? static_cast<uint64_t>((*it)->GetSize()) : 0;
        if (sum >= size) {
            // With three runs of 4096 cut to 6000, the sum reaches 8192 at the second: the third
            // goes and the second loses 2192, leaving 1904. Size 0 keeps the first entry, emptied.
            list.erase(std::next(it), list.end());
            if (*it)
                (*it)->SetSize((*it)->GetSize() - static_cast<int64_t>(sum - size));
            return 1;
        }
    }
    return 1;
}

uint64_t GetDataBlocksSize(const KVDataBlockList& list)
{
    uint64_t sum = 0;
    for (const auto& b : list)
        sum += b ? static_cast<uint64_t>(b->GetSize()) : 0;
    return sum;
}

void GrowLastDataBlock(KVDataBlockList& list, int64_t n)
{
    // An empty list or a null last entry is left unchanged.
    if (!list.empty() && list.back())
        list.back()->SetSize(list.back()->GetSize() + n);
}
