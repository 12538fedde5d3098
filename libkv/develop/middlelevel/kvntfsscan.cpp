// The MFT scans of KVNTFSPartition: records by their $MFT bitmap bit, the
// folders above deleted files, and the recycle folder's deleted contents.
// Defined here, above the partition's own layer, because they build parsed
// records.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/make_shared.hpp>

#include "kverror.h"
#include "kvntfsmftrecord.h"
#include "kvntfspartition.h"
#include "kvntfsreaddir.h"
#include "kvtaskstatus.h"
#include "logger.h"
#include "ntfs_layout.h"

namespace {

// Reads NTFS file records by number and gathers them into lists, with the bits of $MFT's bitmap
// telling which records are in use. ReadRawRecord fetches the bytes and applies the fix-ups,
// ReadMFTRecord parses them and keeps the damage count, and WalkBitmap drives both scans through
// their callbacks. The scan for deleted files climbs from each record found to its parent folders,
// while the recycle scan climbs from deleted records to see whether they lead to the recycle
// folder. Both scans share the partition's damage count and the process-wide g_TaskStatus, which
// carries progress out and stop requests in.
constexpr int64_t kRootRecord = 5;
constexpr int64_t kLastMetadataRecord = 16;
constexpr uint64_t kBitmapChunk = 8192;

using ntfs3g::AttrPtr;

template <typename T>
std::string Dump(const T& value)
{
    std::ostringstream s;
    s << value;
    return s.str();
}

// The volume's $MFT bitmap, opened afresh for one scan.
AttrPtr OpenMftBitmap(ntfs_volume* vol)
{
    AttrPtr bitmap(vol->mft_ni != nullptr ? ntfs_attr_open(vol->mft_ni, AT_BITMAP, AT_UNNAMED, 0) : nullptr);
    if (!bitmap)
        ReportError("无法定位$MFT/$BITMAP", true, true, 0);
    // May be null, after the error has been reported. Callers must test it before they use the
    // attribute.
    return bitmap;
}

// Records below this hold data of $MFT that was ever written.
uint64_t RecordCount(const ntfs_volume* vol)
{
    if (vol->mft_na == nullptr || vol->mft_na->initialized_size <= 0)
        return 0;
    // With 1024-byte records (10 size bits), 1048576 initialized bytes give 1024 records, numbered
    // 0 to 1023. The bitmap can hold more bits than that, and WalkBitmap leaves those out.
    return static_cast<uint64_t>(vol->mft_na->initialized_size) >> vol->mft_record_size_bits;
}

// Walks the bitmap in chunks, calling visit(n, inUse) for every record
// number n below `records`. visit answers false to end the walk; a stop
// request (cleared here) ends it too. onChunk(byteOffset) runs before each chunk.
template <typename OnChunk, typename Visit>
void WalkBitmap(ntfs_attr* bitmap, uint64_t records, OnChunk onChunk, Visit visit)
{
    const uint64_t size = bitmap->initialized_size > 0 ? static_cast<uint64_t>(bitmap->initialized_size) : 0;
    std::vector<uint8_t> chunk(kBitmapChunk);
    for (uint64_t at = 0; at < size;) {
        onChunk(at);
        const s64 got = ntfs_attr_pread(bitmap, static_cast<s64>(at), static_cast<s64>(std::min(kBitmapChunk, size - at)),
                                        chunk.data());
        // A read error ends the walk just as the end of the data does. The caller isn't told, and
        // keeps what was visited so far.
        if (got <= 0)
            return;
        for (uint64_t i = 0; i < static_cast<uint64_t>(got); ++i) {
            for (unsigned bit = 0; bit < 8; ++bit) {
                if (g_TaskStatus.IsStopRequested()) {
                    // The request is consumed here, so it can't also end the next task that polls
                    // the flag.
                    g_TaskStatus.SetStopRequested(false);
                    return;
                }
                // The lowest bit of a byte stands for the lowest record number. In the chunk at
                // byte 8192, i = 1 and bit = 3 give (8192 + 1) * 8 + 3 = 65547.
                const uint64_t n = (at + i) * 8 + bit;
                if (n < records && !visit(n, (chunk[i] >> bit & 1) != 0))
                    return;
            }
        }
        // Advances by what was really read, so a short read leaves no gap and record numbers stay
        // in step with their bits.
        at += static_cast<uint64_t>(got);
    }
}

// Carried through the directory reader's untyped context pointer. A found of 0 means no recycle
// folder, which is unambiguous because record 0 is $MFT itself.
struct RecycleSearch {
    KVNTFSPartition* partition;
    uint64_t found;
};

std::string UpperAscii(std::string s)
{
    // Changes only ASCII letters, whatever the locale, so the bytes of multibyte UTF-8 characters
    // stay intact.
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Each root entry's record is read. One that cannot be read or parsed is
// skipped: a damaged entry ahead of the recycle folder must not hide it.
int FindRecycleFolderCallback(void* context, const ntfschar*, const int, const int, const s64, const MFT_REF mref,
                              const unsigned)
{
    auto* search = static_cast<RecycleSearch*>(context);
    KVNTFSMFTRecord record;
    const int r = search->partition->ReadMFTRecord(ntfs_layout::ReferenceRecord(mref), record);
    if (r < 0) {
        log_debug("根目录项的MFT记录" + std::to_string(ntfs_layout::ReferenceRecord(mref)) + "无法读取，已跳过");
        return 0;
    }
    const std::string name = UpperAscii(record.GetName());
    // Windows Vista and later use $Recycle.Bin on NTFS, and earlier NT systems RECYCLER. The walk
    // goes on after a match, so with both present the later entry wins.
    if (name == "$RECYCLE.BIN" || name == "RECYCLER")
        search->found = static_cast<uint64_t>(record.GetRecordNumber());
    return 0;
}

// One record of `vol` with its fix-ups applied: 0; -1 when it cannot be read
// (reported); -2 when it is no intact record.
int ReadRawRecord(ntfs_volume* vol, uint64_t recordNumber, std::vector<uint8_t>* buffer)
{
    // ReadMFTRecord and GetParentRecordNumber don't mount the volume themselves, so a call ahead
    // of Init can end up here.
    if (vol == nullptr) {
        ReportError("错误的调用，未挂载NTFS分区，无法读取MFT记录", true, true, 0);
        return -1;
    }
    AttrPtr data(vol->mft_ni != nullptr ? ntfs_attr_open(vol->mft_ni, AT_DATA, AT_UNNAMED, 0) : nullptr);
    if (!data) {
        ReportError("无法读取$MFT文件记录的80H $DATA属性！", true, true, 0);
        return -1;
    }
    const uint64_t size = vol->mft_record_size;
    // Sized only once $MFT's data is open. After the earlier failures the buffer is left as the
    // caller passed it, which is why ReadMFTRecord checks its size before looking at the
    // signature.
    buffer->assign(size, 0);
    s64 got = -1;
    // Tests by division, since the product itself could overflow the signed offset. A zero record
    // size or a number too large leaves got at -1 and takes the same error path as a failed read.
    if (size != 0 && recordNumber <= static_cast<uint64_t>(INT64_MAX) / size)
        got = ntfs_attr_pread(data.get(), static_cast<s64>(recordNumber * size), static_cast<s64>(size),
                              buffer->data());
    if (got != static_cast<s64>(size)) {
        ReportError("读取NTFS磁盘上MFT文件记录失败!", true, true, 0);
        return -1;
    }
    // Taken before the fix-ups, so it judges the bytes as they came from the disk. A slot without
    // the signature still returns -2, but isn't logged as damaged.
    const bool magic = ntfs_layout::HasRecordMagic(buffer->data());
    if (NTFSApplyFixups(buffer->data(), size) != 0) {
        if (magic)
            log_debug("MFT记录" + std::to_string(recordNumber) + "的更新序列不符，记录已损坏");
        return -2;
    }
    return 0;
}

} // namespace

int KVNTFSPartition::ReadMFTRecord(uint64_t recordNumber, KVNTFSMFTRecord& record)
{
    std::vector<uint8_t> buffer;
    const int r = ReadRawRecord(mpVolume, recordNumber, &buffer);
    // A record that was written once (it says "FILE", or "BAAD" where a
    // system marked its update sequence failed) and cannot be read whole
    // is damaged; one never written is not.
    const bool written = buffer.size() >= 4 &&
                         (ntfs_layout::HasRecordMagic(buffer.data()) || memcmp(buffer.data(), "BAAD", 4) == 0);
    // This path returns just below, so one call adds at most one to the damage count, here or
    // after parsing.
    if (r == -2 && written)
        CountDamagedRecord();
    if (r < 0)
        return r;
    // The number the record was read at: not every header holds one.
    const int parsed = record.ParseRecord(
        buffer.data(), GetOffset(), GetDisk(), mpVolume, buffer.size(), static_cast<int64_t>(recordNumber),
        [this](uint64_t n, std::vector<uint8_t>* raw) { return ReadRawRecord(mpVolume, n, raw); });
    // A record can parse, or fail with -1, and still be flagged corrupted. Those count as well as
    // written ones rejected with -2.
    if ((parsed == -2 && written) || ((parsed == 0 || parsed == -1) && record.IsCorrupted()))
        CountDamagedRecord();
    return parsed;
}

int KVNTFSPartition::RecordInUse(uint64_t recordNumber)
{
    if (Init() < 0)
        return -1;
    AttrPtr bitmap = OpenMftBitmap(mpVolume);
    uint8_t byte = 0;
    if (!bitmap || ntfs_attr_pread(bitmap.get(), static_cast<s64>(recordNumber / 8), 1, &byte) != 1)
        return -1;
    // Record 21 is bit 5 of byte 2. A number past the bitmap's end reads no byte and has already
    // given -1, so 0 really means free.
    return (byte >> (recordNumber % 8)) & 1;
}

int64_t KVNTFSPartition::GetParentRecordNumber(uint64_t recordNumber)
{
    std::vector<uint8_t> buffer;
    const int r = ReadRawRecord(mpVolume, recordNumber, &buffer);
    if (r < 0)
        return r;
    // Works on the raw record without parsing it, so climbing through many parents leaves the
    // damage count alone. Read failures come back as negative values too, so callers need only
    // test for below zero.
    return MFTRecordParentRef(buffer.data(), buffer.size());
}

int KVNTFSPartition::ScanDeletedFileRecords(KVNTFSMFTRecordList& list)
{
    return ScanFileRecords(list, -1);
}

int KVNTFSPartition::ScanFileRecords(KVNTFSMFTRecordList& list, int selection)
{
    ResetDamagedRecordCount();
    if (Init() == -1) {
        ReportWarning("挂载NTFS分区失败!", true, true, 1);
        return -1;
    }
    AttrPtr bitmap = OpenMftBitmap(mpVolume);
    if (!bitmap)
        return -1;
    const uint64_t bitmapBytes = bitmap->initialized_size > 0 ? static_cast<uint64_t>(bitmap->initialized_size) : 0;
    g_TaskStatus.SetStatusText("正在努力搜索文件！");
    g_TaskStatus.SetStoppable(true);
    g_TaskStatus.SetTotal(bitmapBytes);

    std::unordered_set<int64_t> found;
    WalkBitmap(
        bitmap.get(), RecordCount(mpVolume), [](uint64_t at) { g_TaskStatus.SetDone(at); },
        [&](uint64_t n, bool inUse) {
            // A selection of -1 keeps records whose bit is clear, a positive one those whose bit
            // is set, and 0 takes both.
            if (selection != 0 && inUse != (selection > 0))
                return true;
            auto record = boost::make_shared<KVNTFSMFTRecord>();
            const int r = ReadMFTRecord(n, *record);
            if (r == -1) {
                log_debug("读取文件记录失败:" + Dump(*record));
                return true;
            }
            if (r < 0)
                return true;
            // Drops records with no parent to hang them under, nameless files without content, and
            // the file system's own files.
            if (record->GetParentRecordNumber() < 0 ||
                (!record->IsDirectory() && record->GetName().empty() && record->GetFileSize() == 0) ||
                record->IsSystemFile())
                return true;
            record->SetDeleted(!inUse);
            found.insert(record->GetRecordNumber());
            list.push_back(record);
            g_TaskStatus.SetDetailText("扫描到文件:" + record->GetName());
            return true;
        });
    g_TaskStatus.SetTotal(bitmapBytes);

    if (selection == -1) {
        g_TaskStatus.SetStatusText("正在仔细整理搜索到的文件!");
        g_TaskStatus.SetTotal(list.size());
        g_TaskStatus.SetDone(0);
        // Parents are gathered apart and joined on afterwards. Appended to list at once, they
        // would be walked by this loop as well.
        KVNTFSMFTRecordList parents;
        for (const auto& record : list) {
            g_TaskStatus.AddDone(1);
            g_TaskStatus.SetDetailText("当前文件:" + record->GetName());
            boost::shared_ptr<KVNTFSMFTRecord> child = record;
            int64_t p = record->GetParentRecordNumber();
            // The found set also ends cycles: every number is read once.
            while (p > 0 && p != kRootRecord && found.count(p) == 0) {
                // Marked before the read, so a parent that fails is not read and reported again
                // for each of its other children.
                found.insert(p);
                auto parent = boost::make_shared<KVNTFSMFTRecord>();
                if (ReadMFTRecord(static_cast<uint64_t>(p), *parent) < 0) {
                    ReportWarning("读取文件记录失败" + Dump(*parent), true, true, 1);
                    break;
                }
                if (parent->GetParentRecordNumber() == parent->GetRecordNumber()) {
                    ReportError("一个MFT的父目录指向自身，数据已经被破坏！", true, true, 0);
                    break;
                }
                // The folder's record may since have been reused for a file. The climb stops and
                // that file is not added as a parent.
                if (!parent->IsDirectory()) {
                    log_debug(std::string("在读取MFTRecord时记录到一个错误，父目录不是目录项, 说明存在已经丢失的目录项。") +
                              " 实际读取的父文件" + Dump(*parent) + " 子文件为" + Dump(*child) +
                              " 读取时传入的parentID为" + std::to_string(p));
                    break;
                }
                parents.push_back(parent);
                child = parent;
                p = parent->GetParentRecordNumber();
            }
        }
        list.splice(list.end(), parents);
    }

    // The total is the bitmap's bytes or the number of records, depending on the branch taken
    // above. Reading it back fills the progress either way, also after a stop.
    const uint64_t total = g_TaskStatus.GetTotal();
    g_TaskStatus.SetDone(total);
    return static_cast<int>(list.size());
}

int KVNTFSPartition::ScanRecycleBin(KVNTFSMFTRecordList& list)
{
    ResetDamagedRecordCount();
    if (Init() == -1) {
        ReportWarning("挂载NTFS分区失败!", true, true, 1);
        return -1;
    }
    // What an earlier scan found says nothing of the volume now.
    mRecycleFolderRecord = 0;
    RecycleSearch search{this, 0};
    if (ntfs_inode* root = ntfs_inode_open(mpVolume, kRootRecord)) {
        s64 pos = 2;
        if (NTFSReadDir(root, &pos, &search, FindRecycleFolderCallback) != 0)
            log_debug("根目录索引读取失败: " + std::to_string(errno));
        ntfs_inode_close(root);
    } else {
        log_debug("无法打开NTFS根目录");
    }
    mRecycleFolderRecord = search.found;
    // The root's records are read to find the recycle folder: only the
    // records of what lay in it count.
    ResetDamagedRecordCount();
    if (mRecycleFolderRecord == 0)
        return 0;

    AttrPtr bitmap = OpenMftBitmap(mpVolume);
    if (!bitmap)
        return -1;
    const uint64_t bitmapBytes = bitmap->initialized_size > 0 ? static_cast<uint64_t>(bitmap->initialized_size) : 0;
    const auto recycle = static_cast<int64_t>(mRecycleFolderRecord);
    // descendants holds records known to lie under the recycle folder, visited every record a
    // climb has touched. If the folder is record 40 and deleted record 100 has parent 120, whose
    // parent is 40, the climb from 100 lists both. When the walk gets to 120, it is already a
    // descendant with an empty chain, so it isn't listed twice.
    std::unordered_set<int64_t> descendants{recycle};
    std::unordered_set<int64_t> visited{recycle};
    {
        auto record = boost::make_shared<KVNTFSMFTRecord>();
        if (ReadMFTRecord(mRecycleFolderRecord, *record) >= 0)
            list.push_back(record);
    }
    // Counted in bits here, because the walk reports record numbers as progress.
    g_TaskStatus.SetTotal(bitmapBytes * 8);
    g_TaskStatus.SetStoppable(true);

    auto stopped = [] {
        if (!g_TaskStatus.IsStopRequested())
            return false;
        g_TaskStatus.SetStopRequested(false);
        return true;
    };
    std::set<int64_t> chain;
    WalkBitmap(
        bitmap.get(), RecordCount(mpVolume), [](uint64_t) {},
        [&](uint64_t n, bool inUse) {
            g_TaskStatus.SetDone(n);
            if (inUse)
                return true;
            chain.clear();
            // Numbers up to 16 end the climb, which covers the root folder (5): a chain that gets
            // there lies outside the recycle folder.
            for (auto c = static_cast<int64_t>(n); c > kLastMetadataRecord;) {
                if (descendants.count(c) != 0) {
                    // The chain is an ordered set, so records are listed by ascending number, not
                    // parent first.
                    for (int64_t m : chain) {
                        auto record = boost::make_shared<KVNTFSMFTRecord>();
                        if (ReadMFTRecord(static_cast<uint64_t>(m), *record) < 0)
                            continue;
                        list.push_back(record);
                        g_TaskStatus.SetDetailText("当前文件:" + record->GetName());
                        log_debug("当前文件:" + record->GetName());
                        descendants.insert(m);
                    }
                    break;
                }
                // An earlier climb passed here without making it a descendant, so the answer is
                // known. This also ends loops of parents.
                if (visited.count(c) != 0)
                    break;
                visited.insert(c);
                chain.insert(c);
                c = GetParentRecordNumber(static_cast<uint64_t>(c));
                if (c < 0)
                    break;
                // A climb can take many reads, so it polls for a stop itself. As stopped() clears
                // the request, WalkBitmap wouldn't see it, and only the false returned here ends
                // the walk.
                if (stopped())
                    return false;
            }
            return true;
        });

    g_TaskStatus.SetTotal(bitmapBytes);
    g_TaskStatus.SetDone(bitmapBytes);
    // The count includes the recycle folder's own record, if it could be read, and whatever the
    // caller's list already held.
    return static_cast<int>(list.size());
}
