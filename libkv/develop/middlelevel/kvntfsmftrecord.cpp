#include "kvntfsmftrecord.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <set>

#include <boost/container/small_vector.hpp>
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

using ntfs_layout::kFnName;
using ntfs_layout::kFnNameLength;
using ntfs_layout::kFnNameSpace;
using ntfs_layout::kFnParent;
using ntfs_layout::kSiCreation;
using ntfs_layout::kSiDataChange;
using ntfs_layout::ReferenceRecord;

// Far more than any real list (a few dozen bytes per extent).
constexpr uint64_t kMaxAttrList = 4u << 20;

constexpr uint64_t kMaxImpliedCluster = 0x7FFFF;
constexpr uint64_t kSlackClusters = 100;
constexpr size_t kNameBuffer = 1024;

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// `count` UTF-16LE units (on-disk byte order) to the system's text; false
// when the conversion fails (it has reported why).
bool Convert(const uint16_t* units, size_t count, std::string* text)
{
    if (count == 0) {
        text->clear();
        return true;
    }
    char buffer[kNameBuffer];
    char* out = buffer;
    const int n = NTFSUcsToMbs(units, static_cast<int>(count), &out, sizeof buffer);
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

void KVNTFSCompressedDataBlock::AppendDiskExtents(std::vector<KVDiskExtent>& out) const
{
    for (const Run& run : mRuns)
        if (run.lcn >= 0 && run.length > 0)
            out.push_back({mPartStart + static_cast<uint64_t>(run.lcn) * mClusterSize,
                           static_cast<uint64_t>(run.length) * mClusterSize});
}

std::string KVNTFSCompressedDataBlock::ToString() const
{
    return "A Compressed Data Block: size = " + std::to_string(mSize) + " runs = " + std::to_string(mRuns.size());
}

// ------------------------------------------------------------ the core

namespace {

using ntfs_layout::AttributeWalk;

// A record that passed the bounded walk (in place, or a mended copy).
struct View {
    const uint8_t* bytes;
    size_t size;
};

// A file's records, the base one first: rarely more than one, kept without
// a heap allocation then.
using Views = boost::container::small_vector<View, 2>;
// The attributes of one kind of a file's records.
using Attributes = boost::container::small_vector<const uint8_t*, 4>;

// The attributes of `type` of a record that passed the bounded walk, in the
// record's order, each given to `visit`. Attributes lie sorted by type: the
// search ends at the first one of a later type, as the library's lookup's.
template <class Visit>
void ForEachAttribute(const View& record, uint32_t type, Visit visit)
{
    ntfs_layout::RecordHeader h;
    if (!ntfs_layout::DecodeRecordHeader(record.bytes, record.size, &h))
        return;
    for (AttributeWalk walk(record.bytes, h.firstAttribute, h.bytesInUse);
         walk.Read() == AttributeWalk::Step::kAttribute; walk.Advance()) {
        const uint32_t t = le32(walk.Attribute());
        if (t > type)
            return;
        if (t == type)
            visit(walk.Attribute());
    }
}

// The first attribute of `type` of a record that passed the bounded walk.
const uint8_t* FirstAttribute(const View& record, uint32_t type)
{
    const uint8_t* first = nullptr;
    ForEachAttribute(record, type, [&](const uint8_t* attr) {
        if (first == nullptr)
            first = attr;
    });
    return first;
}

bool HasAttribute(const View& record, uint32_t type)
{
    return FirstAttribute(record, type) != nullptr;
}

// The value of a resident attribute of a record that passed the bounded
// walk (which keeps the attribute inside the record's bytes in use).
const uint8_t* ResidentValue(const uint8_t* attr, uint32_t* length)
{
    return ntfs_layout::ResidentValue(attr, le32(attr + kAttrLength), length);
}

// The mended copies of a file's records: a list, whose buffers stay where
// they are while more are added.
using Mended = std::list<std::vector<uint8_t>>;

// A record that the bounded walk accepts into `view`: the record itself in
// place, or, when the walk fails part way (an attribute running past the
// record, say), a copy added to `mended` ended before the attribute that
// fails, with `damaged` set. False when not even the header is sound.
bool SoundRecord(const void* record, size_t size, Mended* mendedCopies, View* view, bool* damaged)
{
    const uint8_t* r = Bytes(record);
    *damaged = false;
    uint32_t bad = 0;
    if (mft_record_walk(record, size, &bad) == 0) {
        *view = {r, size};
        return true;
    }
    if (bad == 0 || static_cast<uint64_t>(bad) + 8 > size ||
        static_cast<uint64_t>(bad) + 8 > le32(r + ntfs_layout::kRecordBytesAllocated))
        return false;
    std::vector<uint8_t>* mended = &mendedCopies->emplace_back(r, r + size);
    put_le32(mended->data() + bad, kAttrEnd);
    put_le32(mended->data() + bad + 4, 0);
    put_le32(mended->data() + ntfs_layout::kRecordBytesInUse, bad + 8);
    *damaged = true;
    *view = {mended->data(), size};
    return mft_record_check(mended->data(), size) == 0;
}

// The runs of the non-resident attribute at `attr` in clusters of `cs`
// bytes, merged into `merged` when it holds runs already (the extents of one
// attribute); null when they cannot be decoded or merged.
runlist_element* DecodeRuns(const uint8_t* attr, uint64_t cs, unsigned csBits, runlist_element* merged)
{
    // The decoder reads nothing of a volume but these two numbers.
    ntfs_volume geometry{};
    geometry.cluster_size = static_cast<u32>(cs);
    geometry.cluster_size_bits = static_cast<u8>(csBits);
    return NTFSMappingPairsDecompress(&geometry, reinterpret_cast<const ATTR_RECORD*>(attr), merged);
}

unsigned ClusterBits(uint64_t cs)
{
    return cs != 0 ? static_cast<unsigned>(__builtin_ctzll(cs)) : 0;
}

// The cluster size an attribute's runs count in: the volume's `cs`, or the
// one its allocated size tells over its VCNs up to `lastVcn` (the last
// extent's highest). The allocated size spans the whole VCN range, of a
// compressed or sparse attribute too (what such a one stores is its
// compressed size): a volume formatted again with other clusters still
// reads its old records right.
uint64_t RunClusterSize(const uint8_t* first, uint64_t lastVcn, uint64_t cs)
{
    const uint64_t implied = (le64(first + kAttrAllocatedSize) & kSizeMask) / (lastVcn + 1);
    if (implied == 0 || implied % 512 != 0 || implied > kMaxImpliedCluster || implied == cs)
        return cs;
    log_debug("MFT记录的簇大小需要调整。分区的簇大小为" + std::to_string(cs) + "B,MFT的簇大小为" +
              std::to_string(implied) + "B!");
    return implied;
}

NTFSAttributeListPlace ListPlace(const View& base, uint64_t cs)
{
    NTFSAttributeListPlace place;
    const uint8_t* attr = FirstAttribute(base, AT_ATTRIBUTE_LIST);
    if (attr == nullptr)
        return place;
    place.present = true;
    uint32_t length = 0;
    if (const uint8_t* v = ResidentValue(attr, &length)) {
        place.resident = true;
        place.value.assign(v, v + length);
        return place;
    }
    place.size = le64(attr + kAttrDataSize) & kSizeMask;
    runlist_element* rl = nullptr;
    if (place.size <= kMaxAttrList && cs != 0) {
        // A list is never split into extents.
        place.clusterSize = RunClusterSize(attr, le64(attr + kAttrHighestVcn) & kSizeMask, cs);
        rl = DecodeRuns(attr, place.clusterSize, 63u - static_cast<unsigned>(__builtin_clzll(place.clusterSize)),
                        nullptr);
    }
    if (rl == nullptr) {
        place.readable = false;
        return place;
    }
    for (const runlist_element* e = rl; e->length > 0; ++e)
        place.runs.push_back({e->vcn, e->lcn, e->length});
    free(rl);
    return place;
}

// The records a list names besides the base, in the order listed, with the
// base record found; false when the list is damaged or names no base.
bool ListedRecords(const std::vector<uint8_t>& list, int64_t number, std::vector<uint64_t>* listed, int64_t* base)
{
    // Without the number it was read at, the base is the record holding
    // $STANDARD_INFORMATION, which never leaves the base record.
    *base = number;
    std::vector<uint64_t> all;
    std::set<uint64_t> seen;
    size_t pos = 0;
    ntfs_layout::AttributeListEntry e;
    while (ntfs_layout::DecodeAttributeListEntry(list.data(), list.size(), pos, &e)) {
        if (*base < 0 && e.type == AT_STANDARD_INFORMATION)
            *base = static_cast<int64_t>(e.record);
        if (seen.insert(e.record).second)
            all.push_back(e.record);
        pos += e.length;
    }
    listed->clear();
    for (uint64_t ref : all)
        if (static_cast<int64_t>(ref) != *base)
            listed->push_back(ref);
    return pos == list.size() && *base >= 0;
}

// Appends to `records` (the base record first) the records its attribute
// list names besides the base, from what `reads` holds, each checked to be
// an extension of it. False when the list or one of its records was not
// read or does not belong.
bool TakeExtensions(Views& records, Mended& mended, const NTFSRecordGeometry& geometry, const NTFSRecordReads* reads,
                    NTFSRecordContents* out)
{
    NTFSAttributeListPlace place = ListPlace(records[0], geometry.clusterSize);
    if (!place.present)
        return true;
    bool sound = true;
    if (!place.resident) {
        if (reads != nullptr)
            place.value = reads->list;
        sound = reads != nullptr && reads->listRead;
    }
    int64_t baseNumber = -1;
    if (!ListedRecords(place.value, out->file.number, &out->listed, &baseNumber)) {
        log_warning("MFT记录" + std::to_string(out->file.number) + "的属性列表已损坏");
        sound = false;
    }
    for (uint64_t ref : out->listed) {
        const std::vector<uint8_t>* raw = nullptr;
        if (reads != nullptr)
            for (const auto& r : reads->records)
                if (r.first == ref && !r.second.empty())
                    raw = &r.second;
        View view{nullptr, 0};
        bool damaged = false;
        ntfs_layout::RecordHeader header;
        if (raw == nullptr || !SoundRecord(raw->data(), raw->size(), &mended, &view, &damaged) || baseNumber < 0 ||
            !ntfs_layout::DecodeRecordHeader(view.bytes, view.size, &header) ||
            header.baseRecord != static_cast<uint64_t>(baseNumber)) {
            log_warning("MFT记录" + std::to_string(out->file.number) + "的扩展记录" + std::to_string(ref) +
                        "无法读取或已不属于它");
            out->missing.push_back(ref);
            sound = false;
            continue;
        }
        if (damaged)
            sound = false;
        records.push_back(view);
    }
    return sound;
}

// Name and parent from every $FILE_NAME of `records` (each passed the
// bounded walk): the number of them.
int FileNames(const Views& records, NTFSFileFacts* out)
{
    int count = 0;
    unsigned best = 3;
    std::string longestExtension;
    for (const View& view : records) {
        ForEachAttribute(view, AT_FILE_NAME, [&](const uint8_t* attr) {
            ++count;
            uint32_t length = 0;
            const uint8_t* value = ResidentValue(attr, &length);
            if (value == nullptr || length < kFnName)
                return;  // no room for a name: nothing of it can be trusted
            const uint64_t units = std::min<uint64_t>(value[kFnNameLength], (length - kFnName) / 2);
            // The name as it is, control characters included: what a copy
            // target cannot hold is replaced where the copy names its files.
            uint16_t raw[255];  // the name length is one byte
            size_t count = 0;
            for (uint64_t i = 0; i < units; ++i) {
                const uint8_t* p = value + kFnName + 2 * i;
                if (le16(p) == 0)
                    break;
                memcpy(&raw[count++], p, 2);  // stays in the on-disk byte order the conversion reads
            }
            std::string text;
            bool converted = Convert(raw, count, &text);
            if (!converted)
                ReportWarning("NTFS解析30H属性时转码失败！", true, true, 1);

            out->parent = static_cast<int64_t>(ReferenceRecord(le64(value + kFnParent)));

            const unsigned nameSpace = value[kFnNameSpace];
            if (nameSpace > best)
                return;
            best = nameSpace;
            // A name that could not be converted does not replace one that could.
            if (!converted)
                return;
            const size_t dot = text.rfind('.');
            if (!out->directory && dot != std::string::npos) {
                if (text.size() - dot - 1 > longestExtension.size())
                    longestExtension.assign(text, dot + 1, std::string::npos);
                text.resize(dot + 1);
                text += longestExtension;
            }
            out->name = std::move(text);
        });
    }
    return count;
}

uint64_t PiecesSize(const std::vector<NTFSDataPiece>& pieces)
{
    uint64_t sum = 0;
    for (const NTFSDataPiece& p : pieces)
        sum += p.size;
    return sum;
}

// The pieces cut to `size` bytes, the last one kept shortened.
void CutPieces(std::vector<NTFSDataPiece>& pieces, uint64_t size)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        sum += pieces[i].size;
        if (sum >= size) {
            pieces[i].size -= sum - size;
            pieces.resize(i + 1);
            return;
        }
    }
}

NTFSDataPiece Zeros(uint64_t size)
{
    NTFSDataPiece p;
    p.kind = NTFSDataPiece::Kind::kZeros;
    p.size = size;
    return p;
}

// The piece of a compressed $DATA from its decoded runlist, or none when its
// compression unit cannot be expanded. The piece holds the VCN range the
// runs cover, at most the larger of the data and the initialized size.
bool CompressedPiece(const uint8_t* attr, const runlist_element* rl, uint64_t cs, uint64_t dataSize,
                     uint64_t initSize, NTFSDataPiece* piece)
{
    const unsigned unit = attr[kAttrCompressionUnit];
    if (unit == 0 || unit > 16 || cs > UINT32_MAX ||
        !KVNTFSCompressedDataBlock::Valid(static_cast<uint32_t>(cs), 1u << unit))
        return false;
    piece->kind = NTFSDataPiece::Kind::kCompressed;
    const runlist_element* e = rl;
    for (; e->length > 0; ++e)
        piece->runs.push_back({e->vcn, e->lcn, e->length});
    const unsigned __int128 span = static_cast<unsigned __int128>(e->vcn > 0 ? e->vcn : 0) * cs;
    piece->size = static_cast<uint64_t>(std::min<unsigned __int128>(span, std::max(dataSize, initSize)));
    piece->clusterSize = static_cast<uint32_t>(cs);
    piece->blockClusters = 1u << unit;
    piece->initializedSize = initSize;
    return true;
}

// The pieces of one non-resident attribute from its extents (sorted here by VCN).
void NonResidentData(Attributes& extents, bool whole, const NTFSRecordGeometry& geometry,
                     NTFSFileFacts* out, std::vector<NTFSDataPiece>& pieces, uint64_t* zeroFrom)
{
    const std::string& name = out->name;
    // Mostly a single extent: a sort would still take a buffer for it.
    if (extents.size() > 1)
        std::stable_sort(extents.begin(), extents.end(), [](const uint8_t* x, const uint8_t* y) {
            return le64(x + kAttrLowestVcn) < le64(y + kAttrLowestVcn);
        });
    // Sizes and flags are those of the extent at VCN 0; without it nothing is known.
    const uint8_t* a = extents.front();
    if (le64(a + kAttrLowestVcn) != 0) {
        log_warning("文件记录号:" + std::to_string(out->number) + "的80H属性缺少首个片段, 该文件已经损坏！");
        out->corrupted = true;
        return;
    }
    // Sizes as 48-bit values: anything above is damage, not a size.
    const uint64_t dataSize = le64(a + kAttrDataSize) & kSizeMask;
    const uint64_t initSize = le64(a + kAttrInitializedSize) & kSizeMask;

    const uint16_t flags = le16(a + kAttrFlags);
    const bool compressed = (flags & kAttrCompressionMask) != 0;

    const uint64_t cs = geometry.clusterSize;
    uint64_t acs = cs;
    unsigned acsBits = ClusterBits(cs);
    // The last extent ends the VCN range when every extent is at hand and
    // each follows the one before.
    bool spanKnown = whole;
    for (size_t i = 1; spanKnown && i < extents.size(); ++i)
        spanKnown = le64(extents[i] + kAttrLowestVcn) == (le64(extents[i - 1] + kAttrHighestVcn) & kSizeMask) + 1;
    if (spanKnown) {
        acs = RunClusterSize(a, le64(extents.back() + kAttrHighestVcn) & kSizeMask, cs);
        if (acs != cs)
            acsBits = 63u - static_cast<unsigned>(__builtin_clzll(acs));
    }

    runlist_element* rl = nullptr;
    if (acs != 0) {
        rl = DecodeRuns(a, acs, acsBits, nullptr);
        for (size_t i = 1; rl != nullptr && i < extents.size(); ++i) {
            runlist_element* merged = DecodeRuns(extents[i], acs, acsBits, rl);
            if (merged == nullptr) {
                log_warning("文件记录号:" + std::to_string(out->number) + "的80H属性片段无法合并, 该文件已经损坏！");
                out->corrupted = true;
                break;
            }
            rl = merged;
        }
    }
    if (rl == nullptr) {
        log_warning("文件记录号:" + std::to_string(out->number) + "无法解析80H runlist记录, 该文件已经损坏！");
        // Its stored clusters are no substitute for the file's bytes.
        if (compressed)
            out->corrupted = true;
    } else if (rl[0].length == 0) {
        free(rl);
        ReportWarning("文件" + name + "文件的数据为空, nonresident AttData 包含runlist, 但 runlist为空. 文件名：" + name,
                      true, true, 1);
        return;
    } else {
        // Clusters of the data whose runs are in no extent at hand.
        for (const runlist_element* e = rl; e->length > 0; ++e)
            if (e->lcn == LCN_RL_NOT_MAPPED &&
                static_cast<unsigned __int128>(e->vcn) * acs < std::max(dataSize, initSize)) {
                log_warning("文件" + name + "的部分runlist不在其MFT记录中, 该文件已经损坏！");
                out->corrupted = true;
                break;
            }
    }
    if (rl != nullptr && compressed) {
        NTFSDataPiece piece;
        const bool expandable = CompressedPiece(a, rl, acs, dataSize, initSize, &piece);
        free(rl);
        if (expandable) {
            pieces.push_back(std::move(piece));
        } else {
            out->corrupted = true;
            log_warning("文件" + name + "的压缩数据无法按其压缩单元读取, 该文件已经损坏！");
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
            NTFSDataPiece piece = Zeros(bytes);
            if (e->lcn == LCN_RL_NOT_MAPPED) {
                log_debug("文件" + name + "数据流为LCN_RL_NOT_MAPPED， 用 0 填充对应数据区块, 有可能为数据破坏所致!");
            } else if (e->lcn == LCN_HOLE) {
                log_debug("文件" + name + "数据流为LCN_HOLE类型， sparse data, 有可能为数据破坏所致!");
            } else {
                uint64_t offset;
                if (e->lcn < 0 || __builtin_mul_overflow(static_cast<uint64_t>(e->lcn), acs, &offset) ||
                    __builtin_add_overflow(offset, geometry.volumeStart, &offset))
                    break;
                piece.kind = NTFSDataPiece::Kind::kDisk;
                piece.offset = offset;
            }
            pieces.push_back(std::move(piece));
        }
        free(rl);
    }
    if (pieces.size() > 1)
        log_debug("文件" + name +
                  "存在多个runlist, 这一情况还没有经过完整测试,可能存在bug,如果该文件恢复不正常，请与软件开发者联系！");
    out->fileSize = std::max({out->fileSize, dataSize, initSize});
}

// The unnamed $DATA of `records` (named streams, a download's zone mark
// say, are not the file's data) as pieces replacing `pieces`, and the file
// size: the number of pieces. Each record passed the bounded walk.
int Data(const Views& records, const NTFSRecordGeometry& geometry, NTFSFileFacts* out,
         std::vector<NTFSDataPiece>& pieces)
{
    Attributes attrs;
    for (const View& view : records) {
        ForEachAttribute(view, AT_DATA, [&](const uint8_t* attr) {
            if (attr[kAttrNameLength] == 0)
                attrs.push_back(attr);
        });
    }
    out->fileSize = 0;
    pieces.clear();
    const uint64_t cs = geometry.clusterSize;
    // With an attribute list a $DATA may be split into extents: all of them
    // are at hand only when every record the list names was read and
    // belongs to this one (a record that was not marks the file corrupted).
    const bool whole = records.size() > 1 ? !out->corrupted : !HasAttribute(records[0], AT_ATTRIBUTE_LIST);
    // Bytes from here on were never written: they read as zeros, whatever
    // the clusters hold.
    uint64_t zeroFrom = UINT64_MAX;

    // A non-resident attribute is its extents: the one at VCN 0 starts it.
    Attributes extents;
    auto flush = [&] {
        if (!extents.empty())
            NonResidentData(extents, whole, geometry, out, pieces, &zeroFrom);
        extents.clear();
    };
    for (const uint8_t* a : attrs) {
        uint32_t valueLength = 0;
        if (const uint8_t* value = ResidentValue(a, &valueLength)) {
            flush();
            NTFSDataPiece piece;
            piece.kind = NTFSDataPiece::Kind::kResident;
            piece.bytes.assign(value, value + valueLength);
            piece.size = valueLength;
            pieces.push_back(std::move(piece));
            if (out->fileSize == 0)
                out->fileSize = valueLength;
            continue;
        }
        if (le64(a + kAttrLowestVcn) == 0)
            flush();
        extents.push_back(a);
    }
    flush();

    const uint64_t total = PiecesSize(pieces);
    if (out->fileSize > total) {
        log_debug("文件" + out->name + "数据流解析错误" + "fileSize = " + std::to_string(out->fileSize) +
                  "allocSize = " + std::to_string(total));
        out->fileSize = total;
    }
    if (total - out->fileSize > kSlackClusters * cs) {
        pieces.clear();
        log_debug("文件" + out->name +
                  "为文件分配的空间比文件的实际大小大了超过10个簇，数据可能已经被破坏, 安全起见，将放弃恢复这一文件！");
    } else {
        CutPieces(pieces, out->fileSize);
        if (zeroFrom < out->fileSize) {
            if (zeroFrom == 0)
                pieces.clear();
            else
                CutPieces(pieces, zeroFrom);
            pieces.push_back(Zeros(out->fileSize - zeroFrom));
        }
    }
    return static_cast<int>(pieces.size());
}

// The pieces as data blocks on `disk`.
KVDataBlockList Blocks(const std::vector<NTFSDataPiece>& pieces, KVDisk* disk, uint64_t volumeStart)
{
    KVDataBlockList blocks;
    for (const NTFSDataPiece& p : pieces) {
        const auto size = static_cast<int64_t>(p.size);
        switch (p.kind) {
        case NTFSDataPiece::Kind::kResident: {
            auto block = boost::make_shared<KVNTFSResidentDataBlock>();
            block->SetData(p.bytes.data(), p.bytes.size());
            block->SetSize(size);
            blocks.push_back(block);
            break;
        }
        case NTFSDataPiece::Kind::kDisk:
            blocks.push_back(boost::make_shared<KVCommonDataBlock>(p.offset, p.size, disk));
            break;
        case NTFSDataPiece::Kind::kZeros: {
            auto block = boost::make_shared<KVCommonDataBlock>(0, 0, disk);
            block->SetFill(size, 0);
            blocks.push_back(block);
            break;
        }
        case NTFSDataPiece::Kind::kCompressed: {
            std::vector<KVNTFSCompressedDataBlock::Run> runs;
            for (const NTFSRun& r : p.runs)
                runs.push_back({r.vcn, r.lcn, r.length});
            blocks.push_back(boost::make_shared<KVNTFSCompressedDataBlock>(
                std::move(runs), p.clusterSize, p.blockClusters, size, static_cast<int64_t>(p.initializedSize),
                disk, volumeStart));
            break;
        }
        }
    }
    return blocks;
}

} // namespace

NTFSAttributeListPlace NTFSAttributeListOf(const void* record, const NTFSRecordGeometry& geometry)
{
    Mended mended;
    View view{nullptr, 0};
    bool damaged = false;
    if (record == nullptr || !ntfs_layout::HasRecordMagic(record) ||
        !SoundRecord(record, geometry.recordSize, &mended, &view, &damaged))
        return {};
    ntfs_layout::RecordHeader header;
    if (!ntfs_layout::DecodeRecordHeader(view.bytes, view.size, &header) || header.IsExtension())
        return {};
    return ListPlace(view, geometry.clusterSize);
}

std::vector<uint64_t> NTFSListedRecords(const std::vector<uint8_t>& list, int64_t number)
{
    std::vector<uint64_t> listed;
    int64_t base = -1;
    ListedRecords(list, number, &listed, &base);
    return listed;
}

NTFSRecordContents ParseNTFSRecordBytes(const void* record, const NTFSRecordGeometry& geometry, int64_t number,
                                        const NTFSRecordReads* reads)
{
    NTFSRecordContents out;
    if (record == nullptr || !ntfs_layout::HasRecordMagic(record))
        return out;
    const size_t size = geometry.recordSize;
    if (number < 0)
        number = ntfs_layout::HeaderRecordNumber(record, size);
    // The records are read in place; only those the walk fails part way are
    // copied, to be mended.
    Mended mended;
    Views views(1);
    bool damaged = false;
    if (!SoundRecord(record, size, &mended, &views[0], &damaged)) {
        log_debug("MFT记录" + std::to_string(number) + "结构损坏，已跳过");
        return out;
    }
    ntfs_layout::RecordHeader header;
    if (!ntfs_layout::DecodeRecordHeader(views[0].bytes, size, &header))
        return out;
    if (header.IsExtension()) {
        out.result = -3;
        return out;
    }
    out.file.number = number;
    if (damaged) {
        log_warning("MFT记录" + std::to_string(number) + "有属性越出记录，只取其前的属性");
        out.file.corrupted = true;
    }
    if (!TakeExtensions(views, mended, geometry, reads, &out))
        out.file.corrupted = true;

    if (const uint8_t* si = FirstAttribute(views[0], AT_STANDARD_INFORMATION)) {
        uint32_t length = 0;
        const uint8_t* value = ResidentValue(si, &length);
        if (value != nullptr && length >= kSiDataChange + 8) {
            out.file.creationTime = NtfsTimeToUnix(le64(value + kSiCreation));
            out.file.modificationTime = NtfsTimeToUnix(le64(value + kSiDataChange));
        }
    }
    // A folder's index may lie in an extension record: its header's flag,
    // or an index root in any record of the file, makes it a folder.
    out.file.directory = header.IsDirectory();
    for (const View& view : views)
        out.file.directory = out.file.directory || HasAttribute(view, AT_INDEX_ROOT);

    // Every record passed the walk: neither can fail.
    FileNames(views, &out.file);
    Data(views, geometry, &out.file, out.data);
    out.result = out.file.parent < 0 ? -1 : 0;
    return out;
}

// ------------------------------------------------------------ the entry points

bool ReadNTFSAttributeList(const NTFSAttributeListPlace& list, const NTFSRecordGeometry& geometry, KVDisk* disk,
                           std::vector<uint8_t>* value)
{
    if (disk == nullptr || list.resident || !list.readable || list.size > kMaxAttrList)
        return false;
    const uint64_t cs = list.clusterSize != 0 ? list.clusterSize : geometry.clusterSize;
    value->assign(list.size, 0);
    uint64_t covered = 0;
    for (const NTFSRun& e : list.runs) {
        if (covered >= list.size)
            break;
        const unsigned __int128 from = static_cast<unsigned __int128>(e.vcn) * cs;
        uint64_t at;
        if (from != covered || e.lcn < 0 || __builtin_mul_overflow(static_cast<uint64_t>(e.lcn), cs, &at) ||
            __builtin_add_overflow(at, geometry.volumeStart, &at))
            break;
        const auto n = static_cast<uint64_t>(
            std::min<unsigned __int128>(static_cast<unsigned __int128>(e.length) * cs, list.size - covered));
        if (disk->Read(value->data() + covered, at, static_cast<int>(n)) != static_cast<int>(n))
            break;
        covered += n;
    }
    return covered == list.size;
}

void KVNTFSMFTRecord::Reset()
{
    mFile = NTFSFileFacts();
    mDataBlocks.clear();
    mDeleted = false;
}

int KVNTFSMFTRecord::ParseRecord(const void* record, uint64_t partStart, KVDisk* disk, const ntfs_volume* vol,
                                 size_t size, int64_t number, const KVNTFSRecordReader& reader)
{
    NTFSRecordGeometry geometry;
    geometry.recordSize = size != 0 ? size : vol != nullptr && vol->mft_record_size != 0 ? vol->mft_record_size : 1024;
    geometry.clusterSize = vol != nullptr ? vol->cluster_size : 0;
    geometry.volumeStart = partStart;

    // What the record's attribute list needs from the device: a list kept
    // in clusters, and the records it names.
    NTFSRecordReads reads;
    const NTFSAttributeListPlace list = NTFSAttributeListOf(record, geometry);
    if (list.present) {
        if (!list.resident)
            reads.listRead = ReadNTFSAttributeList(list, geometry, disk, &reads.list);
        const std::vector<uint8_t>& value = list.resident ? list.value : reads.list;
        if (number < 0)
            number = ntfs_layout::HeaderRecordNumber(record, geometry.recordSize);
        for (uint64_t ref : NTFSListedRecords(value, number)) {
            std::vector<uint8_t> raw;
            if (reader && reader(ref, &raw) == 0)
                reads.records.emplace_back(ref, std::move(raw));
        }
    }
    NTFSRecordContents contents = ParseNTFSRecordBytes(record, geometry, number, &reads);
    if (contents.result == -2 || contents.result == -3)
        return contents.result;
    Reset();
    mFile = std::move(contents.file);
    mDataBlocks = Blocks(contents.data, disk, partStart);
    return contents.result;
}

int KVNTFSMFTRecord::GetFileNames(const void* record, size_t size)
{
    if (mft_record_check(record, size) != 0)
        return -1;
    return FileNames({View{Bytes(record), size}}, &mFile);
}

int KVNTFSMFTRecord::GetData(const ntfs_volume* vol, const void* record, size_t size, KVDataBlockList& blocks,
                             KVDisk* disk, uint64_t partStart)
{
    if (record == nullptr) {
        ReportWarning("文件" + mFile.name + "没有找到MFT记录，无法搜索80H属性！", true, true, 1);
        return -1;
    }
    NTFSRecordGeometry geometry;
    geometry.recordSize = size;
    geometry.clusterSize = vol != nullptr ? vol->cluster_size : 0;
    geometry.volumeStart = partStart;
    if (mft_record_check(record, size) != 0) {
        ReportError("文件" + mFile.name + "无法创建NTFS_SEARCH_CTX!", true, true, 0);
        return -1;
    }
    std::vector<NTFSDataPiece> pieces;
    const int count = Data({View{Bytes(record), size}}, geometry, &mFile, pieces);
    if (count >= 0)
        blocks = Blocks(pieces, disk, partStart);
    return count;
}

bool KVNTFSMFTRecord::IsSystemFile() const
{
    static const char* const kNames[] = {"$AttrDef", "$BadClus", "$Bitmap", "$Boot",  "$LogFile", "$MFTMirr", "$MFT",
                                         "$UpCase",  "$Volume",  "$Tops",   "$Repair", "$RmMetadata", "$Extend", ".",
                                         "$ObjId",   "$Reparse", "$Secure", "$Quota", "$Txf",     "$UsnJrnl"};
    if (mFile.number <= 16)
        return true;
    for (const char* name : kNames)
        if (mFile.name == name)
            return true;
    return mFile.name.find("$TxfLog") != std::string::npos;
}

int64_t MFTRecordParentRef(const void* record, size_t size)
{
    if (record == nullptr)
        return -1;
    if (!ntfs_layout::HasRecordMagic(record))
        return -2;
    if (mft_record_check(record, size) != 0)
        return -1;
    // The name the record is shown by (a POSIX or Win32 name over a DOS
    // one, the later of equals, as FileNames chooses) says where it lies;
    // the first name when none of them is of a known kind.
    int64_t parent = -1;
    int64_t first = -1;
    unsigned best = 3;
    ForEachAttribute({Bytes(record), size}, AT_FILE_NAME, [&](const uint8_t* attr) {
        uint32_t length = 0;
        const uint8_t* value = ResidentValue(attr, &length);
        if (value == nullptr || length < kFnName)
            return;
        const auto ref = static_cast<int64_t>(ReferenceRecord(le64(value + kFnParent)));
        if (first < 0)
            first = ref;
        const unsigned nameSpace = value[kFnNameSpace];
        if (nameSpace > best)
            return;
        best = nameSpace;
        parent = ref;
    });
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
