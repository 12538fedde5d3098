#include "kvntfsmftrecord.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include <boost/make_shared.hpp>

#include "endian.h"
#include "kvdisk.h"
#include "kverror.h"
#include "kvfiledescriptor.h"
#include "kvntfspartition.h"
#include "kvntfsutils.h"
#include "kvntfswrapper.h"
#include "logger.h"
#include "ntfs.h"
#include "ntfs_layout.h"

namespace {

// Sizes and VCNs are read as 48-bit values: anything above is damage.
constexpr uint64_t kSizeMask = 0xFFFFFFFFFFFFull;
using ntfs_layout::kAttrAllocatedSize;
using ntfs_layout::kAttrCompressionMask;
using ntfs_layout::kAttrCompressionUnit;
using ntfs_layout::kAttrDataSize;
using ntfs_layout::kAttrEnd;
using ntfs_layout::kAttrFlags;
using ntfs_layout::kAttrHighestVcn;
using ntfs_layout::kAttrInitializedSize;
using ntfs_layout::kAttrLength;
using ntfs_layout::kAttrLowestVcn;
using ntfs_layout::kAttrNameLength;
using ntfs_layout::kAttrSparse;

using ntfs_layout::kAlEntryMin;
using ntfs_layout::kAlLength;
using ntfs_layout::kAlReference;
using ntfs_layout::kFnName;
using ntfs_layout::kFnNameLength;
using ntfs_layout::kFnNameSpace;
using ntfs_layout::kFnParent;
using ntfs_layout::kSiCreation;
using ntfs_layout::kSiDataChange;
using ntfs_layout::ReferenceRecord;
using ntfs3g::SearchCtxPtr;

// Far more than any real list (a few dozen bytes per extent).
constexpr uint64_t kMaxAttrList = 4u << 20;

constexpr uint64_t kMaxImpliedCluster = 0x7FFFF;
constexpr uint64_t kSlackClusters = 100;
constexpr size_t kNameBuffer = 1024;

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// A search context on a raw record that passed the bounded walk, else none.
// The library's lookups only read the record; its signature is not const.
SearchCtxPtr SearchContext(const void* record, size_t size)
{
    if (record == nullptr || mft_record_check(record, size) != 0)
        return nullptr;
    return SearchCtxPtr(ntfs_attr_get_search_ctx(nullptr, static_cast<MFT_RECORD*>(const_cast<void*>(record))));
}

// The value of a resident attribute of a record that passed the bounded
// walk (which keeps the attribute inside the record's bytes in use).
const uint8_t* ResidentValue(const ATTR_RECORD* attr, uint32_t* length)
{
    const uint8_t* a = Bytes(attr);
    return ntfs_layout::ResidentValue(a, le32(a + kAttrLength), length);
}

bool HasAttribute(const void* record, size_t size, ATTR_TYPES type)
{
    SearchCtxPtr ctx = SearchContext(record, size);
    return ctx && mft_find_attr(type, ctx.get()) != nullptr;
}

// UTF-16LE units (on-disk byte order) to the system's text; false when the
// conversion fails (it has reported why).
bool Convert(const std::vector<uint16_t>& units, std::string* text)
{
    if (units.empty()) {
        text->clear();
        return true;
    }
    char buffer[kNameBuffer];
    char* out = buffer;
    const int n = NTFSUcsToMbs(units.data(), static_cast<int>(units.size()), &out, sizeof buffer);
    if (n < 0)
        return false;
    text->assign(buffer, static_cast<size_t>(n));
    return true;
}

// How many of `size` bytes at `offset` a block of `blockSize` bytes holds;
// -1 (reported) for an offset past its end or a negative size.
int ClipRead(int64_t blockSize, uint64_t offset, int size)
{
    const uint64_t total = blockSize > 0 ? static_cast<uint64_t>(blockSize) : 0;
    if (offset > total) {
        ReportError("读取DataBlock越界", true, true, 0);
        return -1;
    }
    if (size < 0) {
        ReportError("错误的调用!无法读取指定大小数据块!", true, true, 0);
        return -1;
    }
    return static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(size), total - offset));
}

} // namespace

// ------------------------------------------------------------ resident data

void KVNTFSResidentDataBlock::SetData(const void* bytes, uint64_t size)
{
    const auto* b = static_cast<const char*>(bytes);
    mData.assign(b, b + size);
    mSize = static_cast<int64_t>(size);
}

void KVNTFSResidentDataBlock::FreeData()
{
    std::vector<char>().swap(mData);
    mSize = 0;
}

int KVNTFSResidentDataBlock::Clip(uint64_t offset, int size) const
{
    return ClipRead(mSize, offset, size);
}

int KVNTFSResidentDataBlock::Read(char* buffer, uint64_t offset, int size)
{
    const int n = Clip(offset, size);
    if (n <= 0)
        return n;
    const uint64_t held = offset < mData.size() ? std::min<uint64_t>(static_cast<uint64_t>(n), mData.size() - offset) : 0;
    if (held > 0)
        memcpy(buffer, mData.data() + offset, held);
    memset(buffer + held, 0, static_cast<size_t>(n) - held);
    return n;
}

int KVNTFSResidentDataBlock::Write(const char* buffer, uint64_t offset, int size)
{
    const int n = Clip(offset, size);
    if (n <= 0)
        return n;
    if (offset < mData.size())
        memcpy(mData.data() + offset, buffer, std::min<uint64_t>(static_cast<uint64_t>(n), mData.size() - offset));
    return n;
}

std::string KVNTFSResidentDataBlock::ToString() const
{
    return "A Resident Data Block: size = " + std::to_string(mSize);
}

// ------------------------------------------------------------ compressed data

KVNTFSCompressedDataBlock::KVNTFSCompressedDataBlock(std::vector<Run> runs, uint32_t clusterSize,
                                                     uint32_t blockClusters, int64_t size, int64_t initializedSize,
                                                     KVDisk* disk, uint64_t partStart)
    : mRuns(std::move(runs)), mClusterSize(clusterSize), mBlockClusters(blockClusters), mSize(size),
      mInitializedSize(initializedSize), mDisk(disk), mPartStart(partStart)
{
}

bool KVNTFSCompressedDataBlock::Valid(uint32_t clusterSize, uint32_t blockClusters)
{
    const uint64_t block = static_cast<uint64_t>(clusterSize) * blockClusters;
    return block != 0 && block % ntfs_layout::kCompressionSubBlock == 0 && block <= ntfs_layout::kMaxCompressionBlock;
}

bool KVNTFSCompressedDataBlock::ReadClusters(int64_t lcn, int64_t clusters, uint8_t* out)
{
    uint64_t at;
    const uint64_t bytes = static_cast<uint64_t>(clusters) * mClusterSize;  // at most one block
    if (mDisk == nullptr || lcn < 0 || __builtin_mul_overflow(static_cast<uint64_t>(lcn), mClusterSize, &at) ||
        __builtin_add_overflow(at, mPartStart, &at))
        return false;
    return mDisk->Read(out, at, static_cast<int>(bytes)) == static_cast<int>(bytes);
}

bool KVNTFSCompressedDataBlock::LoadBlock(uint64_t index)
{
    if (index == mBlockIndex)
        return true;
    mBlockIndex = UINT64_MAX;
    const uint64_t blockBytes = mClusterSize * mBlockClusters;
    mBlock.assign(blockBytes, 0);
    const int64_t first = static_cast<int64_t>(index * mBlockClusters);
    const int64_t end = first + static_cast<int64_t>(mBlockClusters);

    // The block as it lies on the disk, sparse clusters as zeros.
    std::vector<uint8_t> stored(blockBytes, 0);
    bool sparse = false, allocated = false;
    auto run = std::upper_bound(mRuns.begin(), mRuns.end(), first,
                                [](int64_t vcn, const Run& r) { return vcn < r.vcn; });
    if (run != mRuns.begin())
        --run;
    for (int64_t vcn = first; vcn < end;) {
        while (run != mRuns.end() && run->vcn + run->length <= vcn)
            ++run;
        // Past the last run the block holds no more stored clusters.
        if (run == mRuns.end()) {
            sparse = true;
            break;
        }
        // Clusters only known as not mapped here (their runs are in another
        // record): nothing to expand.
        if (run->vcn > vcn || run->lcn == LCN_RL_NOT_MAPPED || (run->lcn < 0 && run->lcn != LCN_HOLE)) {
            mBlockIndex = index;
            return true;
        }
        const int64_t n = std::min(end, run->vcn + run->length) - vcn;
        if (run->lcn == LCN_HOLE) {
            sparse = true;
        } else {
            allocated = true;
            if (!ReadClusters(run->lcn + (vcn - run->vcn), n,
                              stored.data() + static_cast<uint64_t>(vcn - first) * mClusterSize))
                return false;
        }
        vcn += n;
    }
    if (!allocated) {
        mBlockIndex = index;  // a sparse block
        return true;
    }
    if (!sparse) {
        mBlock.swap(stored);  // stored as is
    } else if (NTFSDecompress(mBlock.data(), static_cast<uint32_t>(blockBytes), stored.data(),
                              static_cast<uint32_t>(blockBytes)) != 0) {
        return false;
    }
    mBlockIndex = index;
    return true;
}

int KVNTFSCompressedDataBlock::Read(char* buffer, uint64_t offset, int size)
{
    const int clipped = ClipRead(mSize, offset, size);
    if (clipped < 0)
        return -1;
    const uint64_t count = static_cast<uint64_t>(clipped);
    const uint64_t initialized = mInitializedSize > 0 ? static_cast<uint64_t>(mInitializedSize) : 0;
    const uint64_t blockBytes = mClusterSize * mBlockClusters;
    std::lock_guard<std::mutex> lock(mMutex);
    uint64_t done = 0;
    while (done < count) {
        const uint64_t pos = offset + done;
        if (pos >= initialized) {
            memset(buffer + done, 0, static_cast<size_t>(count - done));
            done = count;
            break;
        }
        const uint64_t in = pos % blockBytes;
        const uint64_t want = std::min({count - done, blockBytes - in, initialized - pos});
        if (!LoadBlock(pos / blockBytes)) {
            log_warning("压缩数据块无法读取或解压: " + ToString() + " 偏移" + std::to_string(pos));
            break;
        }
        memcpy(buffer + done, mBlock.data() + in, static_cast<size_t>(want));
        done += want;
    }
    if (done == count || done > 0)
        return static_cast<int>(done);
    return -1;
}

int KVNTFSCompressedDataBlock::Write(const char*, uint64_t, int)
{
    return -1;
}

int KVNTFSCompressedDataBlock::GetMemoryUsage() const
{
    // The runs and the one expanded block a read keeps.
    return static_cast<int>(64 + mRuns.size() * sizeof(Run) + mClusterSize * mBlockClusters);
}

std::string KVNTFSCompressedDataBlock::ToString() const
{
    return "A Compressed Data Block: size = " + std::to_string(mSize) + " runs = " + std::to_string(mRuns.size());
}

namespace {

// The data block of a compressed $DATA from its decoded runlist, or none when
// its compression unit cannot be expanded. The block holds the VCN range the
// runs cover, at most the larger of the data and the initialized size.
boost::shared_ptr<KVFileDataBlock> CompressedBlock(const uint8_t* attr, const runlist_element* rl, uint64_t cs,
                                                   uint64_t dataSize, uint64_t initSize, KVDisk* disk,
                                                   uint64_t partStart)
{
    const unsigned unit = attr[kAttrCompressionUnit];
    if (unit == 0 || unit > 16 || cs > UINT32_MAX ||
        !KVNTFSCompressedDataBlock::Valid(static_cast<uint32_t>(cs), 1u << unit))
        return nullptr;
    std::vector<KVNTFSCompressedDataBlock::Run> runs;
    const runlist_element* e = rl;
    for (; e->length > 0; ++e)
        runs.push_back({e->vcn, e->lcn, e->length});
    const unsigned __int128 span = static_cast<unsigned __int128>(e->vcn > 0 ? e->vcn : 0) * cs;
    const uint64_t size = static_cast<uint64_t>(std::min<unsigned __int128>(span, std::max(dataSize, initSize)));
    return boost::make_shared<KVNTFSCompressedDataBlock>(std::move(runs), static_cast<uint32_t>(cs), 1u << unit,
                                                         static_cast<int64_t>(size), static_cast<int64_t>(initSize),
                                                         disk, partStart);
}

} // namespace

// ------------------------------------------------------------ the record

namespace {

// A copy of a record that the bounded walk accepts: the record itself, or,
// when the walk fails part way (an attribute running past the record, say),
// the record ended before the attribute that fails, with `damaged` set.
// False when not even the header is sound.
bool SoundCopy(const void* record, size_t size, std::vector<uint8_t>* out, bool* damaged)
{
    const uint8_t* r = Bytes(record);
    *damaged = false;
    uint32_t bad = 0;
    if (mft_record_walk(record, size, &bad) == 0) {
        out->assign(r, r + size);
        return true;
    }
    if (bad == 0 || static_cast<uint64_t>(bad) + 8 > size ||
        static_cast<uint64_t>(bad) + 8 > le32(r + ntfs_layout::kRecordBytesAllocated))
        return false;
    out->assign(r, r + size);
    put_le32(out->data() + bad, kAttrEnd);
    put_le32(out->data() + bad + 4, 0);
    put_le32(out->data() + ntfs_layout::kRecordBytesInUse, bad + 8);
    *damaged = true;
    return mft_record_check(out->data(), size) == 0;
}

// The value of a base record's $ATTRIBUTE_LIST, resident or read from its
// clusters. `present` tells whether the record has one; false when it has
// one that cannot be read whole.
bool AttributeListValue(const uint8_t* base, size_t size, KVDisk* disk, uint64_t partStart, const ntfs_volume* vol,
                        std::vector<uint8_t>* value, bool* present)
{
    SearchCtxPtr ctx = SearchContext(base, size);
    const ATTR_RECORD* attr = ctx ? mft_find_attr(AT_ATTRIBUTE_LIST, ctx.get()) : nullptr;
    *present = attr != nullptr;
    if (attr == nullptr)
        return true;
    uint32_t length = 0;
    if (const uint8_t* v = ResidentValue(attr, &length)) {
        value->assign(v, v + length);
        return true;
    }
    const uint8_t* a = Bytes(attr);
    const uint64_t dataSize = le64(a + kAttrDataSize) & kSizeMask;
    if (dataSize > kMaxAttrList || vol == nullptr || vol->cluster_size == 0 || disk == nullptr)
        return false;
    ntfs_volume geometry{};
    geometry.cluster_size = vol->cluster_size;
    geometry.cluster_size_bits = vol->cluster_size_bits;
    runlist_element* rl = NTFSMappingPairsDecompress(&geometry, attr, nullptr);
    if (rl == nullptr)
        return false;
    const uint64_t cs = vol->cluster_size;
    value->assign(dataSize, 0);
    uint64_t covered = 0;
    for (const runlist_element* e = rl; e->length > 0 && covered < dataSize; ++e) {
        const unsigned __int128 from = static_cast<unsigned __int128>(e->vcn) * cs;
        uint64_t at;
        if (from != covered || e->lcn < 0 || __builtin_mul_overflow(static_cast<uint64_t>(e->lcn), cs, &at) ||
            __builtin_add_overflow(at, partStart, &at))
            break;
        const auto n = static_cast<uint64_t>(
            std::min<unsigned __int128>(static_cast<unsigned __int128>(e->length) * cs, dataSize - covered));
        if (disk->Read(value->data() + covered, at, static_cast<int>(n)) != static_cast<int>(n))
            break;
        covered += n;
    }
    free(rl);
    return covered == dataSize;
}

// Appends to `records` (the base record first) the records its attribute
// list names besides the base, each checked to be an extension of it. False
// when the list or one of its records cannot be read or does not belong.
bool ReadExtensions(std::vector<std::vector<uint8_t>>& records, int64_t number, const KVNTFSRecordReader& reader,
                    KVDisk* disk, uint64_t partStart, const ntfs_volume* vol)
{
    const size_t size = records[0].size();
    std::vector<uint8_t> list;
    bool present = false;
    bool sound = AttributeListValue(records[0].data(), size, disk, partStart, vol, &list, &present);
    if (!present)
        return true;
    // Without the number it was read at, the base is the record holding
    // $STANDARD_INFORMATION, which never leaves the base record.
    int64_t base = number;
    std::vector<uint64_t> listed;
    std::set<uint64_t> seen;
    size_t pos = 0;
    while (list.size() - pos >= kAlEntryMin) {
        const uint8_t* e = list.data() + pos;
        const uint32_t length = le16(e + kAlLength);
        if (length < kAlEntryMin || length > list.size() - pos)
            break;
        const uint64_t ref = ReferenceRecord(le64(e + kAlReference));
        if (base < 0 && le32(e) == AT_STANDARD_INFORMATION)
            base = static_cast<int64_t>(ref);
        if (seen.insert(ref).second)
            listed.push_back(ref);
        pos += length;
    }
    if (pos != list.size() || base < 0) {
        log_warning("MFT记录" + std::to_string(number) + "的属性列表已损坏");
        sound = false;
    }
    for (uint64_t ref : listed) {
        if (static_cast<int64_t>(ref) == base)
            continue;
        std::vector<uint8_t> raw, copy;
        bool damaged = false;
        ntfs_layout::RecordHeader header;
        if (!reader || reader(ref, &raw) != 0 || !SoundCopy(raw.data(), raw.size(), &copy, &damaged) ||
            base < 0 || !ntfs_layout::DecodeRecordHeader(copy.data(), copy.size(), &header) ||
            header.baseRecord != static_cast<uint64_t>(base)) {
            log_warning("MFT记录" + std::to_string(number) + "的扩展记录" + std::to_string(ref) + "无法读取或已不属于它");
            sound = false;
            continue;
        }
        if (damaged)
            sound = false;
        records.push_back(std::move(copy));
    }
    return sound;
}

} // namespace


void KVNTFSMFTRecord::Reset()
{
    mRecordNumber = -1;
    mCreationTime = -1;
    mModificationTime = -1;
    mDirectory = false;
    mParentRecordNumber = -1;
    mName.clear();
    mFileSize = 0;
    mDataBlocks.clear();
    mDeleted = false;
    mCorrupted = false;
}

int KVNTFSMFTRecord::ParseRecord(const void* record, uint64_t partStart, KVDisk* disk, const ntfs_volume* vol,
                                 size_t size, int64_t number, const KVNTFSRecordReader& reader)
{
    if (record == nullptr || !ntfs_layout::HasRecordMagic(record))
        return -2;
    if (size == 0)
        size = vol != nullptr && vol->mft_record_size != 0 ? vol->mft_record_size : 1024;
    if (number < 0)
        number = ntfs_layout::HeaderRecordNumber(record, size);
    std::vector<std::vector<uint8_t>> copies(1);
    bool damaged = false;
    if (!SoundCopy(record, size, &copies[0], &damaged)) {
        log_debug("MFT记录" + std::to_string(number) + "结构损坏，已跳过");
        return -2;
    }
    ntfs_layout::RecordHeader header;
    if (!ntfs_layout::DecodeRecordHeader(copies[0].data(), size, &header))
        return -2;
    if (header.IsExtension())
        return -3;
    Reset();
    mRecordNumber = number;
    if (damaged) {
        log_warning("MFT记录" + std::to_string(number) + "有属性越出记录，只取其前的属性");
        mCorrupted = true;
    }
    if (!ReadExtensions(copies, number, reader, disk, partStart, vol))
        mCorrupted = true;
    std::vector<View> views;
    for (const auto& c : copies)
        views.push_back({c.data(), c.size()});

    const uint8_t* base = views[0].bytes;
    {
        SearchCtxPtr ctx = SearchContext(base, size);
        if (ctx) {
            if (const ATTR_RECORD* si = mft_find_attr(AT_STANDARD_INFORMATION, ctx.get())) {
                uint32_t length = 0;
                const uint8_t* value = ResidentValue(si, &length);
                if (value != nullptr && length >= kSiDataChange + 8) {
                    mCreationTime = NtfsTimeToUnix(le64(value + kSiCreation));
                    mModificationTime = NtfsTimeToUnix(le64(value + kSiDataChange));
                }
            }
        }
    }
    // A folder's index may lie in an extension record: its header's flag,
    // or an index root in any record of the file, makes it a folder.
    mDirectory = header.IsDirectory();
    for (const View& view : views)
        mDirectory = mDirectory || HasAttribute(view.bytes, view.size, AT_INDEX_ROOT);

    if (FileNames(views) < 0)
        ReportError("无法从MFT中解析出文件名!", true, true, 0);
    if (Data(vol, views, mDataBlocks, disk, partStart) < 0)
        ReportError("无法获取数据流!", true, true, 0);
    return mParentRecordNumber < 0 ? -1 : 0;
}

int KVNTFSMFTRecord::GetFileNames(const void* record, size_t size)
{
    return FileNames({{Bytes(record), size}});
}

int KVNTFSMFTRecord::FileNames(const std::vector<View>& records)
{
    int count = 0;
    unsigned best = 3;
    std::string longestExtension;
    for (const View& view : records) {
        SearchCtxPtr ctx = SearchContext(view.bytes, view.size);
        if (!ctx)
            return -1;
        while (const ATTR_RECORD* attr = mft_find_attr(AT_FILE_NAME, ctx.get())) {
            ++count;
            uint32_t length = 0;
            const uint8_t* value = ResidentValue(attr, &length);
            if (value == nullptr || length < kFnName)
                continue;  // no room for a name: nothing of it can be trusted
            const uint64_t units = std::min<uint64_t>(value[kFnNameLength], (length - kFnName) / 2);
            // The name as it is, control characters included: what a copy
            // target cannot hold is replaced where the copy names its files.
            std::vector<uint16_t> raw;
            for (uint64_t i = 0; i < units; ++i) {
                const uint8_t* p = value + kFnName + 2 * i;
                if (le16(p) == 0)
                    break;
                uint16_t unit;
                memcpy(&unit, p, 2);  // stays in the on-disk byte order the conversion reads
                raw.push_back(unit);
            }
            std::string text;
            bool converted = Convert(raw, &text);
            if (!converted)
                ReportWarning("NTFS解析30H属性时转码失败！", true, true, 1);

            mParentRecordNumber = static_cast<int64_t>(ReferenceRecord(le64(value + kFnParent)));

            const unsigned nameSpace = value[kFnNameSpace];
            if (nameSpace > best)
                continue;
            best = nameSpace;
            // A name that could not be converted does not replace one that could.
            if (!converted)
                continue;
            const size_t dot = text.rfind('.');
            if (!mDirectory && dot != std::string::npos) {
                const std::string extension = text.substr(dot + 1);
                if (extension.size() > longestExtension.size())
                    longestExtension = extension;
                text = text.substr(0, dot) + "." + longestExtension;
            }
            mName = text;
        }
    }
    return count;
}

int KVNTFSMFTRecord::GetData(const ntfs_volume* vol, const void* record, size_t size, KVDataBlockList& blocks,
                             KVDisk* disk, uint64_t partStart)
{
    if (record == nullptr) {
        ReportWarning("文件" + mName + "没有找到MFT记录，无法搜索80H属性！", true, true, 1);
        return -1;
    }
    return Data(vol, {{Bytes(record), size}}, blocks, disk, partStart);
}

int KVNTFSMFTRecord::Data(const ntfs_volume* vol, const std::vector<View>& records, KVDataBlockList& blocks,
                          KVDisk* disk, uint64_t partStart)
{
    // The unnamed $DATA attributes of every record, in record order. Named
    // streams (a download's zone mark, say) are not the file's data.
    std::vector<const uint8_t*> attrs;
    for (const View& view : records) {
        SearchCtxPtr ctx = SearchContext(view.bytes, view.size);
        if (!ctx) {
            ReportError("文件" + mName + "无法创建NTFS_SEARCH_CTX!", true, true, 0);
            return -1;
        }
        while (const ATTR_RECORD* attr = mft_find_attr(AT_DATA, ctx.get()))
            if (Bytes(attr)[kAttrNameLength] == 0)
                attrs.push_back(Bytes(attr));
    }
    mFileSize = 0;
    blocks.clear();
    const uint64_t cs = vol != nullptr ? vol->cluster_size : 0;
    const unsigned csBits = vol != nullptr ? vol->cluster_size_bits : 0;
    // With an attribute list a $DATA may be split into extents, whose VCN
    // ranges say nothing about the cluster size.
    const bool listed = records.size() > 1 || HasAttribute(records[0].bytes, records[0].size, AT_ATTRIBUTE_LIST);
    // Bytes from here on were never written: they read as zeros, whatever
    // the clusters hold.
    uint64_t zeroFrom = UINT64_MAX;

    // A non-resident attribute is its extents: the one at VCN 0 starts it.
    std::vector<const uint8_t*> extents;
    auto flush = [&] {
        if (!extents.empty())
            NonResidentData(extents, listed, cs, csBits, blocks, disk, partStart, &zeroFrom);
        extents.clear();
    };
    for (const uint8_t* a : attrs) {
        uint32_t valueLength = 0;
        if (const uint8_t* value = ResidentValue(reinterpret_cast<const ATTR_RECORD*>(a), &valueLength)) {
            flush();
            auto block = boost::make_shared<KVNTFSResidentDataBlock>();
            block->SetData(value, valueLength);
            blocks.push_back(block);
            if (mFileSize == 0)
                mFileSize = valueLength;
            continue;
        }
        if (le64(a + kAttrLowestVcn) == 0)
            flush();
        extents.push_back(a);
    }
    flush();

    const uint64_t total = GetDataBlocksSize(blocks);
    if (mFileSize > total) {
        log_debug("文件" + mName + "数据流解析错误" + "fileSize = " + std::to_string(mFileSize) +
                  "allocSize = " + std::to_string(total));
        mFileSize = total;
    }
    if (total - mFileSize > kSlackClusters * cs) {
        blocks.clear();
        log_debug("文件" + mName +
                  "为文件分配的空间比文件的实际大小大了超过10个簇，数据可能已经被破坏, 安全起见，将放弃恢复这一文件！");
    } else {
        TruncateDataBlocks(blocks, mFileSize);
        if (zeroFrom < mFileSize) {
            if (zeroFrom == 0)
                blocks.clear();
            else
                TruncateDataBlocks(blocks, zeroFrom);
            auto zeros = boost::make_shared<KVCommonDataBlock>(0, 0, disk);
            zeros->SetFill(static_cast<int64_t>(mFileSize - zeroFrom), 0);
            blocks.push_back(zeros);
        }
    }
    return static_cast<int>(blocks.size());
}

void KVNTFSMFTRecord::NonResidentData(std::vector<const uint8_t*> extents, bool listed, uint64_t cs, unsigned csBits,
                                      KVDataBlockList& blocks, KVDisk* disk, uint64_t partStart, uint64_t* zeroFrom)
{
    std::stable_sort(extents.begin(), extents.end(), [](const uint8_t* x, const uint8_t* y) {
        return le64(x + kAttrLowestVcn) < le64(y + kAttrLowestVcn);
    });
    // Sizes and flags are those of the extent at VCN 0; without it nothing is known.
    const uint8_t* a = extents.front();
    if (le64(a + kAttrLowestVcn) != 0) {
        log_warning("文件记录号:" + std::to_string(mRecordNumber) + "的80H属性缺少首个片段, 该文件已经损坏！");
        mCorrupted = true;
        return;
    }
    // Sizes as 48-bit values: anything above is damage, not a size.
    const uint64_t allocated = le64(a + kAttrAllocatedSize) & kSizeMask;
    const uint64_t dataSize = le64(a + kAttrDataSize) & kSizeMask;
    const uint64_t initSize = le64(a + kAttrInitializedSize) & kSizeMask;
    const uint64_t highestVcn = le64(a + kAttrHighestVcn) & kSizeMask;

    const uint16_t flags = le16(a + kAttrFlags);
    const bool compressed = (flags & kAttrCompressionMask) != 0;
    const bool sparse = (flags & kAttrSparse) != 0;

    uint64_t acs = cs;
    unsigned acsBits = csBits;
    // A compressed or sparse attribute stores fewer clusters than its VCN
    // range spans: its sizes say nothing of the cluster size.
    if (!compressed && !sparse && !listed && extents.size() == 1) {
        const uint64_t implied = allocated / (highestVcn + 1);
        if (implied != 0 && implied % 512 == 0 && implied <= kMaxImpliedCluster && implied != cs) {
            log_debug("MFT记录的簇大小需要调整。分区的簇大小为" + std::to_string(cs) + "B,MFT的簇大小为" +
                      std::to_string(implied) + "B!");
            acs = implied;
            acsBits = 63u - static_cast<unsigned>(__builtin_clzll(implied));
        }
    }

    runlist_element* rl = nullptr;
    if (acs != 0) {
        // Only the cluster size and its bit count are read by the decoder.
        ntfs_volume geometry{};
        geometry.cluster_size = static_cast<u32>(acs);
        geometry.cluster_size_bits = static_cast<u8>(acsBits);
        rl = NTFSMappingPairsDecompress(&geometry, reinterpret_cast<const ATTR_RECORD*>(a), nullptr);
        for (size_t i = 1; rl != nullptr && i < extents.size(); ++i) {
            runlist_element* merged =
                NTFSMappingPairsDecompress(&geometry, reinterpret_cast<const ATTR_RECORD*>(extents[i]), rl);
            if (merged == nullptr) {
                log_warning("文件记录号:" + std::to_string(mRecordNumber) + "的80H属性片段无法合并, 该文件已经损坏！");
                mCorrupted = true;
                break;
            }
            rl = merged;
        }
    }
    if (rl == nullptr) {
        log_warning("文件记录号:" + std::to_string(mRecordNumber) + "无法解析80H runlist记录, 该文件已经损坏！");
        // Its stored clusters are no substitute for the file's bytes.
        if (compressed)
            mCorrupted = true;
    } else if (rl[0].length == 0) {
        free(rl);
        ReportWarning("文件" + mName + "文件的数据为空, nonresident AttData 包含runlist, 但 runlist为空. 文件名：" +
                          mName,
                      true, true, 1);
        return;
    } else {
        // Clusters of the data whose runs are in no extent at hand.
        for (const runlist_element* e = rl; e->length > 0; ++e)
            if (e->lcn == LCN_RL_NOT_MAPPED &&
                static_cast<unsigned __int128>(e->vcn) * acs < std::max(dataSize, initSize)) {
                log_warning("文件" + mName + "的部分runlist不在其MFT记录中, 该文件已经损坏！");
                mCorrupted = true;
                break;
            }
    }
    if (rl != nullptr && compressed) {
        auto block = CompressedBlock(a, rl, acs, dataSize, initSize, disk, partStart);
        free(rl);
        if (block) {
            blocks.push_back(block);
        } else {
            mCorrupted = true;
            log_warning("文件" + mName + "的压缩数据无法按其压缩单元读取, 该文件已经损坏！");
        }
    } else if (rl != nullptr) {
        if (initSize < dataSize)
            *zeroFrom = initSize;
        uint64_t clusters = 0;
        for (const runlist_element* e = rl; e->length > 0; ++e) {
            if (static_cast<unsigned __int128>(clusters) * acs >= dataSize)
                break;
            if (static_cast<__int128>(e->length - 2) * static_cast<__int128>(acs) > static_cast<__int128>(dataSize)) {
                log_debug("rl[i].length > attData->size_vcn， 一个损坏的run_list!");
                break;
            }
            // Bounded by the test above: at most the data size and two clusters.
            const uint64_t bytes = static_cast<uint64_t>(e->length) * acs;
            clusters += static_cast<uint64_t>(e->length);
            auto block = boost::make_shared<KVCommonDataBlock>(0, bytes, disk);
            if (e->lcn == LCN_RL_NOT_MAPPED) {
                log_debug("文件" + mName + "数据流为LCN_RL_NOT_MAPPED， 用 0 填充对应数据区块, 有可能为数据破坏所致!");
                block->SetFill(static_cast<int64_t>(bytes), 0);
            } else if (e->lcn == LCN_HOLE) {
                log_debug("文件" + mName + "数据流为LCN_HOLE类型， sparse data, 有可能为数据破坏所致!");
                block->SetFill(static_cast<int64_t>(bytes), 0);
            } else {
                uint64_t offset;
                if (e->lcn < 0 || __builtin_mul_overflow(static_cast<uint64_t>(e->lcn), acs, &offset) ||
                    __builtin_add_overflow(offset, partStart, &offset))
                    break;
                block->SetOffset(offset);
            }
            blocks.push_back(block);
        }
        free(rl);
    }
    if (blocks.size() > 1)
        log_debug("文件" + mName +
                  "存在多个runlist, 这一情况还没有经过完整测试,可能存在bug,如果该文件恢复不正常，请与软件开发者联系！");
    mFileSize = std::max({mFileSize, dataSize, initSize});
}

bool KVNTFSMFTRecord::IsSystemFile() const
{
    static const char* const kNames[] = {"$AttrDef", "$BadClus", "$Bitmap", "$Boot",  "$LogFile", "$MFTMirr", "$MFT",
                                         "$UpCase",  "$Volume",  "$Tops",   "$Repair", "$RmMetadata", "$Extend", ".",
                                         "$ObjId",   "$Reparse", "$Secure", "$Quota", "$Txf",     "$UsnJrnl"};
    if (mRecordNumber <= 16)
        return true;
    for (const char* name : kNames)
        if (mName == name)
            return true;
    return mName.find("$TxfLog") != std::string::npos;
}

int64_t MFTRecordParentRef(const void* record, size_t size)
{
    if (record == nullptr)
        return -1;
    if (!ntfs_layout::HasRecordMagic(record))
        return -2;
    SearchCtxPtr ctx = SearchContext(record, size);
    if (!ctx)
        return -1;
    // The name the record is shown by (a POSIX or Win32 name over a DOS
    // one, the later of equals, as FileNames chooses) says where it lies;
    // the first name when none of them is of a known kind.
    int64_t parent = -1;
    int64_t first = -1;
    unsigned best = 3;
    while (const ATTR_RECORD* attr = mft_find_attr(AT_FILE_NAME, ctx.get())) {
        uint32_t length = 0;
        const uint8_t* value = ResidentValue(attr, &length);
        if (value == nullptr || length < kFnName)
            continue;
        const auto ref = static_cast<int64_t>(ReferenceRecord(le64(value + kFnParent)));
        if (first < 0)
            first = ref;
        const unsigned nameSpace = value[kFnNameSpace];
        if (nameSpace > best)
            continue;
        best = nameSpace;
        parent = ref;
    }
    return parent >= 0 ? parent : first;
}

std::ostream& operator<<(std::ostream& os, const KVNTFSMFTRecord& record)
{
    return os << "INODE: " << record.GetRecordNumber() << "\t NAME:" << record.GetName()
              << "\tPARENT_INODE:" << record.GetParentRecordNumber();
}

// ------------------------------------------------------------ descriptors

KVFileDescriptor::KVFileDescriptor(const boost::shared_ptr<KVNTFSMFTRecord>& record)
{
    if (!record)
        return;
    mID = record->GetRecordNumber();
    mParentID = record->GetParentRecordNumber();
    mName = record->GetName();
    mFileSize = static_cast<int64_t>(record->GetFileSize());
    mModifyTime = record->GetModificationTime();
    mCreateTime = record->GetCreationTime();
    mDeleted = record->IsDeleted();
    mCorrupted = record->IsCorrupted();
    mFolder = record->IsDirectory();
    // The volume's root folder is the tree's root.
    constexpr int64_t kNtfsRoot = 5;
    if (mParentID == kNtfsRoot)
        mParentID = RootID;
    if (!mFolder && mParentID >= 0)
        mDataBlocks = record->GetDataBlocks();
}
