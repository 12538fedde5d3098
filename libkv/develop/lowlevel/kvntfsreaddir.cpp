#include "kvntfsreaddir.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "endian.h"
#include "ntfs.h"
#include "ntfs_layout.h"

namespace {

constexpr uint64_t kRootRecord = 5;
using namespace ntfs_layout;
using ntfs3g::AttrPtr;
using ntfs3g::SearchCtxPtr;

// Index blocks are powers of two of at most 64 KiB; anything larger is a
// damaged root, not an index.
constexpr uint64_t kMaxIndexBlock = 65536;
// Index blocks smaller than a cluster number their VCNs in 512-byte units,
// whatever the sector size.
constexpr unsigned kSmallIndexVcnBits = 9;
constexpr uint64_t kBitmapChunk = 4096;

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

int Fail(int err)
{
    errno = err;
    return -1;
}

// One entry to the callback. The entry's header and key lie inside the index
// (WalkEntries checked them).
int FillDir(s64* pos, s64 entryPos, const uint8_t* entry, void* context, ntfs_filldir_t callback)
{
    const u64 mref = le64(entry);
    if (ReferenceRecord(mref) == kRootRecord)
        return 0;
    const uint8_t* key = entry + kEntryHeader;
    const unsigned units = key[kFnNameLength];
    // The entry may sit at any offset of a damaged index: the name is handed
    // over from an aligned copy, in the on-disk byte order libntfs expects.
    ntfschar name[256];
    memcpy(name, key + kFnName, 2u * units);
    name[units] = 0;
    *pos = entryPos;
    const unsigned type = (le32(key + kFnFileAttributes) & kFileAttrIndexView) ? NTFS_DT_DIR : NTFS_DT_REG;
    return callback(context, name, static_cast<int>(units), key[kFnNameSpace], entryPos, mref, type);
}

// Walks the entries in [first, end) of `buf`, calling visit(offset, entry)
// for every entry before the last one. 0 at the last entry, 1 when visit
// answered non-zero, -1 (EIO) for an entry that does not fit.
template <typename Visit>
int WalkEntries(const uint8_t* buf, uint64_t first, uint64_t end, Visit visit)
{
    for (uint64_t off = first;;) {
        if (off + kEntryHeader > end)
            return Fail(EIO);
        const uint8_t* e = buf + off;
        const uint64_t length = le16(e + kEntryLength);
        const uint64_t keyLength = le16(e + kEntryKeyLength);
        if (off + kEntryHeader + keyLength > end)
            return Fail(EIO);
        if (le16(e + kEntryFlags) & kEntryLast)
            return 0;
        // A name must fit its key, and the next entry must lie further on.
        if (keyLength < kFnName || kFnName + 2u * e[kEntryHeader + kFnNameLength] > keyLength ||
            length < kEntryHeader + keyLength)
            return Fail(EIO);
        if (visit(off, e) != 0)
            return 1;
        off += length;
    }
}

} // namespace

int NTFSApplyFixups(void* record, size_t size)
{
    auto* r = static_cast<uint8_t*>(record);
    if (r == nullptr || size < NTFS_BLOCK_SIZE || size % NTFS_BLOCK_SIZE != 0)
        return Fail(EINVAL);
    const uint64_t usaOffset = le16(r + kRecordUsaOffset);
    const uint64_t usaCount = le16(r + kRecordUsaCount);
    // One entry for the sequence number, then one per 512-byte sector.
    if (usaOffset % 2 != 0 || usaCount != size / NTFS_BLOCK_SIZE + 1 || usaOffset + 2 * usaCount > size)
        return Fail(EIO);
    const uint16_t usn = le16(r + usaOffset);
    for (uint64_t i = 1; i < usaCount; ++i)
        if (le16(r + i * NTFS_BLOCK_SIZE - 2) != usn)
            return Fail(EIO);
    for (uint64_t i = 1; i < usaCount; ++i)
        put_le16(r + i * NTFS_BLOCK_SIZE - 2, le16(r + usaOffset + 2 * i));
    return 0;
}

u64 ntfs_mft_get_parent_ref(ntfs_inode* ni)
{
    if (ni == nullptr || ni->mrec == nullptr) {
        errno = EINVAL;
        return static_cast<u64>(-1);
    }
    SearchCtxPtr ctx(ntfs_attr_get_search_ctx(ni, nullptr));
    if (!ctx)
        return static_cast<u64>(-1);
    if (ntfs_attr_lookup(AT_FILE_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx.get()) != 0)
        return static_cast<u64>(-1);
    const uint8_t* a = Bytes(ctx->attr);
    uint32_t valueLength = 0;
    const uint8_t* value = ResidentValue(a, le32(a + kAttrLength), &valueLength);
    if (value == nullptr || valueLength < 8) {
        errno = EIO;
        return static_cast<u64>(-1);
    }
    return le64(value);
}

int NTFSReadDir(ntfs_inode* dir, s64* pos, void* context, ntfs_filldir_t callback)
{
    if (dir == nullptr || dir->vol == nullptr || dir->mrec == nullptr || pos == nullptr || callback == nullptr)
        return Fail(EINVAL);
    ntfs_volume* vol = dir->vol;
    const uint64_t mrs = vol->mft_record_size;
    const uint8_t* rec = Bytes(dir->mrec);
    // The library's lookups trust the record: it is walked with bounds first.
    if (mft_record_check(rec, mrs) != 0)
        return Fail(EIO);
    RecordHeader header;
    if (!DecodeRecordHeader(rec, mrs, &header) || !header.IsDirectory())
        return Fail(ENOTDIR);

    AttrPtr ia(ntfs_attr_open(dir, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4));
    if (!ia && errno != ENOENT)
        return -1;
    const s64 iaSize = ia ? ia->data_size : 0;
    if (iaSize < 0)
        return Fail(EIO);
    const s64 end = static_cast<s64>(mrs) + iaSize;
    if (*pos >= end)
        return 0;

    if (*pos == 0) {
        ntfschar dot[2] = {0, 0};
        put_le16(&dot[0], '.');
        const u64 self = MK_MREF(dir->mft_no, header.sequence);
        if (callback(context, dot, 1, 0, 0, self, NTFS_DT_DIR) != 0)
            return 0;
        *pos = 1;
    }
    if (*pos == 1) {
        ntfschar dotdot[3] = {0, 0, 0};
        put_le16(&dotdot[0], '.');
        put_le16(&dotdot[1], '.');
        const u64 parent = ntfs_mft_get_parent_ref(dir);
        if (parent == static_cast<u64>(-1))
            return Fail(EIO);
        if (callback(context, dotdot, 2, 0, 1, parent, NTFS_DT_DIR) != 0)
            return 0;
        *pos = 2;
    }

    // The root's value is copied out: the callback may use the volume.
    std::vector<uint8_t> root;
    {
        SearchCtxPtr ctx(ntfs_attr_get_search_ctx(dir, nullptr));
        if (!ctx)
            return -1;
        if (ntfs_attr_lookup(AT_INDEX_ROOT, NTFS_INDEX_I30, 4, CASE_SENSITIVE, 0, nullptr, 0, ctx.get()) != 0)
            return Fail(EIO);
        // An extent record has not been through the check above.
        if (ctx->mrec != dir->mrec && mft_record_check(ctx->mrec, mrs) != 0)
            return Fail(EIO);
        const uint8_t* a = Bytes(ctx->attr);
        uint32_t valueLength = 0;
        const uint8_t* value = ResidentValue(a, le32(a + kAttrLength), &valueLength);
        if (value == nullptr || valueLength < kRootHeader + kIndexHeaderSize)
            return Fail(EIO);
        root.assign(value, value + valueLength);
    }
    const uint64_t blockSize = le32(root.data() + kRootBlockSize);
    if (blockSize < NTFS_BLOCK_SIZE || blockSize > kMaxIndexBlock || (blockSize & (blockSize - 1)) != 0)
        return Fail(EIO);
    const unsigned blockBits = static_cast<unsigned>(__builtin_ctzll(blockSize));
    const unsigned vcnBits = blockSize < vol->cluster_size ? kSmallIndexVcnBits : vol->cluster_size_bits;

    if (*pos < static_cast<s64>(mrs)) {
        const uint8_t* ih = root.data() + kRootHeader;
        const uint64_t first = kRootHeader + static_cast<uint64_t>(le32(ih + kIndexFirst));
        const uint64_t last = kRootHeader + static_cast<uint64_t>(le32(ih + kIndexEnd));
        if (first < kRootHeader + kIndexHeaderSize || last > root.size())
            return Fail(EIO);
        const int r = WalkEntries(root.data(), first, last, [&](uint64_t off, const uint8_t* e) {
            return static_cast<s64>(off) >= *pos ? FillDir(pos, static_cast<s64>(off), e, context, callback) : 0;
        });
        if (r < 0)
            return -1;
        if (r > 0)
            return 0;
        *pos = static_cast<s64>(mrs);
    }
    if (!ia)
        return 0;

    AttrPtr bmp(ntfs_attr_open(dir, AT_BITMAP, NTFS_INDEX_I30, 4));
    if (!bmp)
        return Fail(EIO);
    const s64 bmpSize = bmp->data_size;
    if (bmpSize < 0 || bmp->initialized_size < 0)
        return Fail(EIO);
    uint64_t bit = static_cast<uint64_t>(*pos - static_cast<s64>(mrs)) >> blockBits;
    if ((bit >> 3) >= static_cast<uint64_t>(bmpSize))
        return Fail(EIO);
    // Bits past the allocation have no block, and bits past the initialized
    // size read as clear: neither can deliver anything, so neither is walked
    // (a damaged size would otherwise mean billions of empty steps).
    const uint64_t blocks = (static_cast<uint64_t>(iaSize) + blockSize - 1) >> blockBits;
    const uint64_t bitmapBytes = static_cast<uint64_t>(std::min(bmpSize, bmp->initialized_size));
    const uint64_t limit = std::min(blocks, bitmapBytes > (UINT64_MAX >> 3) ? UINT64_MAX : bitmapBytes << 3);

    std::vector<uint8_t> chunk(kBitmapChunk);
    uint64_t chunkStart = 0, chunkLength = 0;
    std::vector<uint8_t> block(blockSize);
    for (;; ++bit) {
        if (bit >= limit) {
            *pos = end;
            return 0;
        }
        const uint64_t byte = bit >> 3;
        if (chunkLength == 0 || byte < chunkStart || byte >= chunkStart + chunkLength) {
            chunkStart = byte;
            chunkLength = std::min<uint64_t>(kBitmapChunk, static_cast<uint64_t>(bmpSize) - byte);
            if (ntfs_attr_pread(bmp.get(), static_cast<s64>(chunkStart), static_cast<s64>(chunkLength),
                                chunk.data()) != static_cast<s64>(chunkLength))
                return Fail(EIO);
        }
        if (!(chunk[byte - chunkStart] >> (bit & 7) & 1))
            continue;

        const uint64_t blockPos = bit << blockBits;
        if (ntfs_attr_pread(ia.get(), static_cast<s64>(blockPos), static_cast<s64>(blockSize), block.data()) !=
                static_cast<s64>(blockSize) ||
            NTFSApplyFixups(block.data(), blockSize) != 0 || memcmp(block.data(), "INDX", 4) != 0)
            return Fail(EIO);
        const uint8_t* ih = block.data() + kBlockHeader;
        const uint64_t first = kBlockHeader + static_cast<uint64_t>(le32(ih + kIndexFirst));
        const uint64_t last = kBlockHeader + static_cast<uint64_t>(le32(ih + kIndexEnd));
        if (le64(block.data() + kBlockVcn) != (blockPos >> vcnBits) ||
            le32(ih + kIndexAllocated) + static_cast<uint64_t>(kBlockHeader) != blockSize || last > blockSize ||
            first < kBlockHeader + kIndexHeaderSize)
            return Fail(EIO);
        const s64 base = static_cast<s64>(mrs + blockPos);
        const int r = WalkEntries(block.data(), first, last, [&](uint64_t off, const uint8_t* e) {
            const s64 at = base + static_cast<s64>(off);
            return at >= *pos ? FillDir(pos, at, e, context, callback) : 0;
        });
        if (r < 0)
            return -1;
        if (r > 0)
            return 0;
    }
}
