// KVNTFSMFTRecord: one NTFS MFT record parsed into what a found file needs
// (number, parent, name, times, flags, size, data blocks), and the data block
// that holds a resident attribute's bytes.
//
// Raw records are distrusted: the parser's core takes the buffer's size and
// walks the record with bounds (mft_record_walk) before it reads an
// attribute. The fix-ups must already be applied (NTFSApplyFixups).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kvfiledatablock.h"
#include "ntfs3g.h"

class KVDisk;

// A resident attribute's bytes, held in memory.
class KVNTFSResidentDataBlock : public KVFileDataBlock {
public:
    KVNTFSResidentDataBlock() = default;
    KVNTFSResidentDataBlock(const KVNTFSResidentDataBlock&) = delete;
    KVNTFSResidentDataBlock& operator=(const KVNTFSResidentDataBlock&) = delete;

    // Replaces the held bytes by a copy of `size` bytes; the size follows.
    void SetData(const void* bytes, uint64_t size);
    // Drops the held bytes; the size becomes 0.
    void FreeData();

    // Only the size: bytes past the held copy read as zeros, writes there are dropped.
    void SetSize(int64_t size) override { mSize = size; }
    int64_t GetSize() const override { return mSize; }
    // The bytes copied (the count cut at the size), 0 at the end, -1 past it
    // or for a negative count.
    int Read(char* buffer, uint64_t offset, int size) override;
    int Write(const char* buffer, uint64_t offset, int size) override;
    int GetMemoryUsage() const override { return static_cast<int>(mSize + 24); }
    std::string ToString() const override;
    bool IsNonResident() const override { return false; }

private:
    // The count an access at `offset` may move, or -1 after the report.
    int Clip(uint64_t offset, int size) const;

    int64_t mSize = 0;
    std::vector<char> mData;
};

// A compressed unnamed $DATA: its runs on the disk, expanded compression block
// by compression block on every read, so that what it reads is the file's
// bytes and never the stored LZNT1 stream. A block whose clusters are all
// allocated is stored as is; one with sparse clusters holds compressed data
// in the clusters before them; one that is all sparse (or whose runs are not
// known here) reads as zeros, as do bytes past the initialized size.
class KVNTFSCompressedDataBlock : public KVFileDataBlock {
public:
    struct Run {
        int64_t vcn;
        int64_t lcn;  // LCN_HOLE for sparse clusters, LCN_RL_NOT_MAPPED for unknown ones
        int64_t length;
    };
    // `runs` in VCN order; `blockClusters` clusters form one compression block,
    // whose size (clusterSize x blockClusters) must be a multiple of 4096 of
    // at most 2 MiB (Valid() tells). The disk offset of cluster c is
    // partStart + c x clusterSize.
    KVNTFSCompressedDataBlock(std::vector<Run> runs, uint32_t clusterSize, uint32_t blockClusters, int64_t size,
                              int64_t initializedSize, KVDisk* disk, uint64_t partStart);
    KVNTFSCompressedDataBlock(const KVNTFSCompressedDataBlock&) = delete;
    KVNTFSCompressedDataBlock& operator=(const KVNTFSCompressedDataBlock&) = delete;

    static bool Valid(uint32_t clusterSize, uint32_t blockClusters);

    void SetSize(int64_t size) override { mSize = size; }
    int64_t GetSize() const override { return mSize; }
    // The bytes delivered; -1 when nothing could be (an offset past the size,
    // a negative count, a failed disk read or a block that does not expand).
    int Read(char* buffer, uint64_t offset, int size) override;
    // Expanded data has no place on the disk to write to: refused (-1).
    int Write(const char* buffer, uint64_t offset, int size) override;
    int GetMemoryUsage() const override;
    std::string ToString() const override;
    bool IsNonResident() const override { return true; }
    void AppendDiskExtents(std::vector<KVDiskExtent>& out) const override;
    KVDisk* GetDisk() const { return mDisk; }

private:
    // The expanded compression block `index` into mBlock; false on failure.
    bool LoadBlock(uint64_t index);
    // The clusters [vcn, vcn + clusters) of one real run into `out`.
    bool ReadClusters(int64_t lcn, int64_t clusters, uint8_t* out);

    std::vector<Run> mRuns;
    uint64_t mClusterSize;
    uint64_t mBlockClusters;
    int64_t mSize;
    int64_t mInitializedSize;
    KVDisk* mDisk;
    uint64_t mPartStart;
    // The last expanded block: copies read a file in pieces far smaller than
    // a block. Several threads may read one file (preview, thumbnail, copy).
    std::mutex mMutex;
    std::vector<uint8_t> mBlock;
    uint64_t mBlockIndex = UINT64_MAX;
};

// Reads record `number` of a volume into `buffer` with its fix-ups applied:
// 0, or negative when it cannot.
using KVNTFSRecordReader = std::function<int(uint64_t number, std::vector<uint8_t>* buffer)>;

// ------------------------------------------------------------ the parser's core
// MFT record bytes in, what they say out: no disk and no volume. The
// KVNTFSMFTRecord entry points read what a record needs from the device and
// call it; tests and fuzz targets give it bytes directly.

// All of a volume the record parser needs.
struct NTFSRecordGeometry {
    size_t recordSize = 1024;
    uint32_t clusterSize = 0;   // 0: unknown, non-resident data then yields no runs
    uint64_t volumeStart = 0;   // the disk offset of cluster 0
};

// A run of a non-resident attribute, in clusters: lcn LCN_HOLE for sparse
// clusters, LCN_RL_NOT_MAPPED for clusters whose runs are not at hand.
struct NTFSRun {
    int64_t vcn;
    int64_t lcn;
    int64_t length;
};

// A piece of a file's data, in order: resident bytes (reading as zeros past
// the bytes held), a range of the disk, zeros, or a compressed attribute's
// runs (expanded block by block where it is read).
struct NTFSDataPiece {
    enum class Kind { kResident, kDisk, kZeros, kCompressed };
    Kind kind = Kind::kZeros;
    uint64_t size = 0;            // the bytes the piece gives
    std::vector<uint8_t> bytes;   // kResident
    uint64_t offset = 0;          // kDisk: from the start of the disk
    std::vector<NTFSRun> runs;    // kCompressed, in VCN order
    uint32_t clusterSize = 0;     // kCompressed
    uint32_t blockClusters = 0;   // kCompressed: clusters of a compression block
    uint64_t initializedSize = 0; // kCompressed
};

// Where a base record's $ATTRIBUTE_LIST lies: its value when resident, its
// runs and size when not.
struct NTFSAttributeListPlace {
    bool present = false;
    bool resident = false;
    std::vector<uint8_t> value;
    std::vector<NTFSRun> runs;
    // What the runs count in: the geometry's cluster size, or the one the
    // list's own sizes tell (a volume formatted again with other clusters).
    uint64_t clusterSize = 0;
    uint64_t size = 0;
    // False for a non-resident list that cannot be read whole from its runs.
    bool readable = true;
};

// What the caller read for a record with an attribute list: the value of a
// non-resident list (listRead when read whole; a list read in part holds
// zeros past what was read), and the records the list names, as read with
// their fix-ups applied (absent or empty: not read).
struct NTFSRecordReads {
    bool listRead = false;
    std::vector<uint8_t> list;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> records;
};

// What a file's MFT records say of it.
struct NTFSFileFacts {
    int64_t number = -1;
    int32_t creationTime = -1;
    int32_t modificationTime = -1;
    bool directory = false;
    int64_t parent = -1;
    std::string name;
    uint64_t fileSize = 0;
    // Its data cannot be delivered as it was (a compressed stream that
    // cannot be expanded, runs that are not known, a lost attribute).
    bool corrupted = false;
};

// What a base record and the extension records its list names say.
struct NTFSRecordContents {
    // 0 parsed; -1 parsed but without a parent; -2 not a sound "FILE"
    // record; -3 an extension record (nothing else is filled on -2 and -3).
    int result = -2;
    NTFSFileFacts file;
    std::vector<NTFSDataPiece> data;  // the unnamed $DATA, cut at the file size
    // The records the attribute list names besides the base one, and those
    // of them that were not given or are no extension of this record.
    std::vector<uint64_t> listed;
    std::vector<uint64_t> missing;
};

// Where the record of `geometry.recordSize` bytes at `record` (fix-ups
// applied) keeps its attribute list; nothing present when it has none, is
// an extension record or no sound record.
NTFSAttributeListPlace NTFSAttributeListOf(const void* record, const NTFSRecordGeometry& geometry);
// The records an attribute list's value names besides the base record
// (`number`, or where -1 the record holding $STANDARD_INFORMATION), each
// once, in the order listed.
std::vector<uint64_t> NTFSListedRecords(const std::vector<uint8_t>& list, int64_t number);
// The core of KVNTFSMFTRecord::ParseRecord over the record's bytes (and
// what `reads` holds for its attribute list), with the same rules: see there.
NTFSRecordContents ParseNTFSRecordBytes(const void* record, const NTFSRecordGeometry& geometry, int64_t number = -1,
                                        const NTFSRecordReads* reads = nullptr);
// The device half: the value of a list kept in clusters, read from its runs
// on `disk` into `value` (zeros where a run could not be read); true when it
// was read whole.
bool ReadNTFSAttributeList(const NTFSAttributeListPlace& list, const NTFSRecordGeometry& geometry, KVDisk* disk,
                           std::vector<uint8_t>* value);

class KVNTFSMFTRecord {
public:
    KVNTFSMFTRecord() = default;

    // Back to the unparsed state: number, parent and times -1, no name, size
    // 0, no blocks, both flags false.
    void Reset();

    // Parses a record of `size` bytes (0: the volume's record size, or 1024
    // when the volume holds none). Of the volume only its record and cluster
    // sizes are read. A non-resident attribute list is read from `disk`, the
    // records its list names through `reader`; the rest is the core's
    // (ParseNTFSRecordBytes). The disk and the partition start go into the
    // blocks of non-resident data. `number` is where the record was read; -1 takes
    // the header's field, which only headers of 48 bytes and more hold (the
    // number stays -1 otherwise). A base record with an $ATTRIBUTE_LIST is
    // completed from the records its list names, read through `reader`
    // (names and every extent of its data); a listed record that cannot be
    // read, or is no extension of this one, marks the record corrupted. It
    // is a folder when its header's flag says so or any of its records holds
    // an index root. A record whose attribute walk fails part way keeps the
    // attributes before the failure and is corrupted. 0 parsed; -1 parsed but without a parent;
    // -2 not a sound "FILE" record; -3 an extension record, part of another
    // record's file (this object is left as it was on -2 and -3).
    int ParseRecord(const void* record, uint64_t partStart, KVDisk* disk, const ntfs_volume* vol, size_t size = 0,
                    int64_t number = -1, const KVNTFSRecordReader& reader = nullptr);
    // Name and parent from every $FILE_NAME: the number of them, or -1 when
    // the record cannot be walked.
    int GetFileNames(const void* record, size_t size);
    // Blocks of the unnamed $DATA (the file's data; named streams are not)
    // replacing `blocks`, and the file size: the number of blocks, or -1 when
    // the record cannot be walked. A compressed $DATA gives one
    // KVNTFSCompressedDataBlock; when none can be built the record is marked
    // corrupted and the attribute adds no blocks.
    int GetData(const ntfs_volume* vol, const void* record, size_t size, KVDataBlockList& blocks, KVDisk* disk,
                uint64_t partStart);
    // NTFS metadata: records 0-16 and the metadata file names.
    bool IsSystemFile() const;

    int64_t GetRecordNumber() const { return mFile.number; }
    void SetRecordNumber(int64_t n) { mFile.number = n; }
    int64_t GetParentRecordNumber() const { return mFile.parent; }
    void SetParentRecordNumber(int64_t n) { mFile.parent = n; }
    std::string GetName() const { return mFile.name; }
    void SetName(const std::string& name) { mFile.name = name; }
    uint64_t GetFileSize() const { return mFile.fileSize; }
    void SetFileSize(uint64_t size) { mFile.fileSize = size; }
    int32_t GetCreationTime() const { return mFile.creationTime; }
    void SetCreationTime(int32_t t) { mFile.creationTime = t; }
    int32_t GetModificationTime() const { return mFile.modificationTime; }
    void SetModificationTime(int32_t t) { mFile.modificationTime = t; }
    bool IsDirectory() const { return mFile.directory; }
    void SetDirectory(bool directory) { mFile.directory = directory; }
    bool IsDeleted() const { return mDeleted; }
    void SetDeleted(bool deleted) { mDeleted = deleted; }
    // The file's data cannot be delivered as it was (a compressed stream that
    // cannot be expanded, runs that are not known, a lost attribute): its
    // descriptor is corrupted and never copied.
    bool IsCorrupted() const { return mFile.corrupted; }
    void SetCorrupted(bool corrupted) { mFile.corrupted = corrupted; }
    KVDataBlockList GetDataBlocks() const { return mDataBlocks; }
    void SetDataBlocks(const KVDataBlockList& blocks) { mDataBlocks = blocks; }

private:
    NTFSFileFacts mFile;
    KVDataBlockList mDataBlocks;
    bool mDeleted = false;
};

using KVNTFSMFTRecordList = std::list<boost::shared_ptr<KVNTFSMFTRecord>>;

// The 48-bit parent record number of the $FILE_NAME whose name the record
// is shown by (POSIX or Win32 over DOS, as its parse chooses) in a record of
// `size` bytes; -1 without a record or a name, or when it cannot be walked;
// -2 without the "FILE" magic.
int64_t MFTRecordParentRef(const void* record, size_t size);

// "INODE: <n>\t NAME:<name>\tPARENT_INODE:<parent>", for log lines.
std::ostream& operator<<(std::ostream& os, const KVNTFSMFTRecord& record);
