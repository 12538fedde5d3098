// Data blocks: a found file's contents as an ordered list of runs, never
// copied while scanning.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

class KVDisk;

// A byte range of a disk that a data block reads.
struct KVDiskExtent {
    uint64_t offset = 0;
    uint64_t size = 0;
    bool operator<(const KVDiskExtent& o) const { return offset != o.offset ? offset < o.offset : size < o.size; }
};

class KVFileDataBlock {
public:
    virtual ~KVFileDataBlock() = default;
    virtual void SetSize(int64_t size) = 0;
    virtual int64_t GetSize() const = 0;
    // Copies bytes of the run, from `offset` within it, into `buffer`.
    virtual int Read(char* buffer, uint64_t offset, int size) = 0;
    virtual int Write(const char* buffer, uint64_t offset, int size) = 0;
    // Copies `size` bytes of the run, from `offset` within it, to the file
    // `fd` at its position without reading them here, where the run's bytes
    // lie as they are in an image file. The bytes copied; 0 (or less than
    // `size`, after a failure) leaves the rest to Read.
    virtual uint64_t CopyOut(uint64_t, uint64_t, int) { return 0; }
    // A hint that `size` bytes from `offset` of the block are read next: the
    // disk may start fetching them while the bytes before are written out.
    virtual void WillNeed(uint64_t, uint64_t) {}
    virtual int GetMemoryUsage() const = 0;
    virtual std::string ToString() const = 0;
    virtual bool IsNonResident() const = 0;
    // Appends the disk ranges the block's bytes are read from (none for
    // bytes held in memory or a fill).
    virtual void AppendDiskExtents(std::vector<KVDiskExtent>&) const {}
};

using KVDataBlockList = std::list<boost::shared_ptr<KVFileDataBlock>>;

// A byte range on a disk, or a fill run that reads as one repeated byte.
class KVCommonDataBlock : public KVFileDataBlock {
public:
    KVCommonDataBlock(uint64_t offset, uint64_t size, KVDisk* disk);
    KVCommonDataBlock(const KVCommonDataBlock&) = default;

    void SetFill(int64_t size, char value);
    // `disk` must not be null.
    void SetDiskRange(uint64_t offset, int64_t size, KVDisk* disk);
    void SetOffset(uint64_t offset) { mOffset = offset; }
    uint64_t GetOffset() const { return mOffset; }
    bool IsFill() const { return mFill; }
    KVDisk* GetDisk() const { return mDisk; }

    void SetSize(int64_t size) override { mSize = size; }
    int64_t GetSize() const override { return mSize; }
    int Read(char* buffer, uint64_t offset, int size) override;
    int Write(const char* buffer, uint64_t offset, int size) override;
    uint64_t CopyOut(uint64_t offset, uint64_t size, int fd) override;
    void WillNeed(uint64_t offset, uint64_t size) override;
    int GetMemoryUsage() const override { return 32; }
    std::string ToString() const override;
    bool IsNonResident() const override { return true; }
    void AppendDiskExtents(std::vector<KVDiskExtent>& out) const override
    {
        if (!mFill && mSize > 0)
            out.push_back({mOffset, static_cast<uint64_t>(mSize)});
    }

private:
    // The tests reading and writing share; the count to transfer, or -1.
    int Clip(uint64_t offset, int size) const;

    uint64_t mOffset;
    int64_t mSize;
    bool mFill = false;
    char mFillByte = 0;
    KVDisk* mDisk;
};

// Joins neighbouring disk runs, as long as a run stays at most 0x7FFFFFFD
// bytes; fill runs are never joined.
void MergeDataBlocks(KVDataBlockList& list);
// Cuts the list to `size` bytes. 0 for an empty list, 1 otherwise.
int TruncateDataBlocks(KVDataBlockList& list, uint64_t size);
uint64_t GetDataBlocksSize(const KVDataBlockList& list);
void GrowLastDataBlock(KVDataBlockList& list, int64_t n);
