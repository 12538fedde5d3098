#include "kvunformat.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disk.h"
#include "fat_layout.h"
#include "fatrebuild.h"
#include "kvdirentry.h"
#include "kvdisk.h"
#include "kverror.h"
#include "kvntfsmftrecord.h"
#include "kvntfspartition.h"
#include "kvntfsreaddir.h"
#include "kvpartition.h"
#include "kvtaskstatus.h"
#include "logger.h"
#include "ntfs3g.h"
#include "ntfs_layout.h"

namespace {

constexpr uint32_t kStep = 1024;
constexpr uint32_t kHalfStep = 512;
constexpr uint32_t kChunk = 524288;
constexpr uint32_t kMftRecordSize = 1024;

std::string Hex(uint64_t value)
{
    std::ostringstream s;
    s << std::hex << value;
    return s.str();
}

// The first cluster of a directory entry, when the bytes make a short entry.
int64_t EntryCluster(const uint8_t* raw)
{
    boost::shared_ptr<KVDirEntry> entry = KVDirEntry::CreateEntry(raw);
    if (!entry || entry->IsLongEntry())
        return 0;
    return entry->GetFirstCluster();
}

// Reads the free space in order and maps the bytes of the chunk just read to
// their disk offsets, without walking the whole block list for every step.
class FreeSpaceReader {
public:
    explicit FreeSpaceReader(KVDataBlockList& blocks) : blocks_(blocks), block_(blocks.begin()) {}

    // Reads up to `size` bytes from where the last read ended; the count read
    // (short only at the end of the free space). A sector that cannot be read
    // reads as zeros that lie nowhere on the disk (no trace is found in
    // them), and the search goes on after it.
    uint32_t Read(char* buffer, uint32_t size)
    {
        pieces_.clear();
        uint32_t got = 0;
        while (got < size && block_ != blocks_.end()) {
            const uint64_t block_size = static_cast<uint64_t>((*block_)->GetSize());
            if (inBlock_ >= block_size) {
                ++block_;
                inBlock_ = 0;
                carefulEnd_ = 0;
                continue;
            }
            const uint64_t left = block_size - inBlock_;
            uint32_t n = static_cast<uint32_t>(left < size - got ? left : size - got);
            const auto* run = dynamic_cast<const KVCommonDataBlock*>(block_->get());
            const bool on_disk = run != nullptr && !run->IsFill();
            const uint64_t sector = SectorSize(on_disk ? run->GetDisk() : nullptr);
            // Where a read failed, sector by sector until past what it asked
            // for: the unreadable sectors among them are read once each.
            if (inBlock_ < carefulEnd_) {
                const uint64_t at = on_disk ? run->GetOffset() + inBlock_ : inBlock_;
                n = static_cast<uint32_t>(std::min<uint64_t>(n, sector - at % sector));
            }
            const int r = (*block_)->Read(buffer + got, inBlock_, static_cast<int>(n));
            const uint32_t read = r > 0 ? static_cast<uint32_t>(r) : 0;
            if (read > 0)
                pieces_.push_back({got, read, on_disk ? run->GetOffset() + inBlock_ : 0, on_disk});
            got += read;
            inBlock_ += read;
            if (read == n)
                continue;
            const uint64_t at = on_disk ? run->GetOffset() + inBlock_ : inBlock_;
            if (inBlock_ >= carefulEnd_ && n - read > sector - at % sector) {
                // A read of several sectors failed: read them again one by one.
                carefulEnd_ = inBlock_ + (n - read);
                continue;
            }
            // The unreadable sector, up to the next sector boundary of the disk.
            const uint32_t skip = static_cast<uint32_t>(std::min<uint64_t>(sector - at % sector, n - read));
            std::fill(buffer + got, buffer + got + skip, 0);
            pieces_.push_back({got, skip, 0, false});
            got += skip;
            inBlock_ += skip;
            if (unreadable_++ == 0)
                log_error("SearchTraces: unreadable bytes in the free space at " + std::to_string(at) +
                          "; the search goes on after them, " + (*block_)->ToString());
        }
        return got;
    }

    // Disk offset of byte `at` of the last chunk; -1 when it has none.
    int64_t DiskOffset(uint32_t at) const
    {
        auto next = std::upper_bound(pieces_.begin(), pieces_.end(), at,
                                     [](uint32_t value, const Piece& p) { return value < p.at; });
        if (next == pieces_.begin())
            return -1;
        const Piece& p = *std::prev(next);
        if (at - p.at >= p.size || !p.on_disk)
            return -1;
        return static_cast<int64_t>(p.disk + (at - p.at));
    }

private:
    struct Piece {
        uint32_t at;
        uint32_t size;
        uint64_t disk;
        bool on_disk;
    };
    static uint64_t SectorSize(KVDisk* disk)
    {
        const disk_record* record = disk != nullptr ? disk->GetDiskRecord() : nullptr;
        return record != nullptr && record->sector_size != 0 ? record->sector_size : 512;
    }

    KVDataBlockList& blocks_;
    KVDataBlockList::iterator block_;
    uint64_t inBlock_ = 0;
    std::vector<Piece> pieces_;
    uint64_t unreadable_ = 0;  // sectors passed over, for the log
    uint64_t carefulEnd_ = 0;  // within the block: read sector by sector up to here
};

// The first disk offset of a hit; UINT64_MAX when it has no disk run.
uint64_t HitOffset(KVFileDescriptor& hit)
{
    if (hit.GetDataBlockNum() == 0)
        return UINT64_MAX;
    const auto* run = dynamic_cast<const KVCommonDataBlock*>(hit.GetDataBlocks().front().get());
    return run != nullptr && !run->IsFill() ? run->GetOffset() : UINT64_MAX;
}

// Where the old MFT started, for each hit that lies in a run of records at
// consecutive positions: taken from a record of the run whose header holds
// its number, else from the volume's own boot sector (a volume formatted
// again keeps its MFT where it was). Hits without a known start are left out.
std::map<const KVFileDescriptor*, uint64_t> MFTStarts(const KVFileList& hits, KVPartition* partition)
{
    std::map<uint64_t, KVFileDescriptor*> byOffset;
    for (const auto& hit : hits)
        if (hit && HitOffset(*hit) != UINT64_MAX)
            byOffset.emplace(HitOffset(*hit), hit.get());
    uint64_t volumeStart = UINT64_MAX;
    if (auto* ntfs = dynamic_cast<KVNTFSPartition*>(partition)) {
        const ntfs_volume* vol = ntfs->GetVolume();
        if (vol != nullptr && vol->mft_lcn > 0)
            volumeStart = partition->GetOffset() + static_cast<uint64_t>(vol->mft_lcn) * vol->cluster_size;
    }

    std::map<const KVFileDescriptor*, uint64_t> starts;
    std::vector<uint8_t> header(48);
    for (auto first = byOffset.begin(); first != byOffset.end();) {
        auto end = std::next(first);
        while (end != byOffset.end() && end->first == std::prev(end)->first + kMftRecordSize)
            ++end;
        uint64_t start = UINT64_MAX;
        for (auto it = first; it != end && start == UINT64_MAX; ++it) {
            if (it->second->ReadData(header.data(), 0, header.size()) != static_cast<int>(header.size()))
                continue;
            const int64_t number = ntfs_layout::HeaderRecordNumber(header.data(), header.size());
            if (number >= 0 && static_cast<uint64_t>(number) * kMftRecordSize <= it->first - partition->GetOffset())
                start = it->first - static_cast<uint64_t>(number) * kMftRecordSize;
        }
        if (start == UINT64_MAX && volumeStart <= first->first)
            start = volumeStart;
        if (start != UINT64_MAX)
            for (auto it = first; it != end; ++it)
                starts[it->second] = start;
        first = end;
    }
    return starts;
}

size_t HitCount(const KVFileTypeList& types)
{
    size_t n = 0;
    for (const auto& type : types)
        n += static_cast<size_t>(type->GetFileCount());
    return n;
}

}  // namespace

int CheckTrace(KVDisk* disk, int size, const char* buffer, uint64_t partOffset, uint64_t diskOffset,
               boost::shared_ptr<KVFileType> type)
{
    if (!type || buffer == nullptr || size <= 0)
        return -1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
    if (!type->CheckType(bytes, static_cast<uint32_t>(size), nullptr, nullptr, 0, 1))
        return -1;
    const std::string name = type->GetName();
    log_info(name + " found at 0x" + Hex(partOffset) + " on partition.");
    const bool head = name == "fatdir";
    int64_t id = 0;
    int64_t parent = 0;
    // The check saw a "." and a ".." entry in the first 64 bytes.
    if (head && size >= 64) {
        id = EntryCluster(bytes);
        parent = EntryCluster(bytes + FAT_DIR_ENTRY_SIZE);
    }
    KVDataBlockList blocks;
    blocks.push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(diskOffset, size, disk)));
    type->AddFile(boost::shared_ptr<KVFileDescriptor>(
        new KVFileDescriptor(id, parent, head, name + Hex(partOffset), size, 0, 0, false, blocks, false)));
    return 0;
}

int SearchTraces(KVPartition* partition, KVDisk* disk, KVDataBlockList& freeSpace, KVFileTypeList& types)
{
    g_TaskStatus.SetStatusText("正在搜索文件痕迹");
    if (partition == nullptr)
        return 0;
    std::vector<char> buffer(kChunk);
    // The free space as one file; it is read through its blocks in order.
    KVFileDescriptor datafile(0, KVFileDescriptor::RootParentID, false, "datafile", 0, 0, 0, false, freeSpace, false);
    const uint64_t total = datafile.GetDataSize();
    g_TaskStatus.SetTotal(total);
    g_TaskStatus.SetDone(0);
    g_TaskStatus.SetStoppable(true);
    FreeSpaceReader reader(datafile.GetDataBlocks());
    const uint64_t partStart = partition->GetOffset();
    uint64_t position = 0;
    bool stop = false;
    while (!stop && position < total) {
        const uint64_t left = total - position;
        const uint32_t want = left < kChunk ? static_cast<uint32_t>(left) : kChunk;
        const uint32_t got = reader.Read(buffer.data(), want);
        if (got == 0)
            break;
        for (uint32_t i = 0; !stop && static_cast<uint64_t>(i) * kStep < got; ++i) {
            const uint32_t at = i * kStep;
            const uint64_t dataOffset = position + at;
            for (const auto& type : types) {
                if (g_TaskStatus.IsStopRequested()) {
                    stop = true;
                    break;
                }
                const bool mft = type->GetName() == "mft";
                // Only bytes read in this pass are tested; each piece keeps
                // its own disk offset, since the free space is not contiguous.
                const uint32_t pieces = mft ? 1 : 2;
                const uint32_t piece = mft ? kStep : kHalfStep;
                for (uint32_t h = 0; h < pieces; ++h) {
                    const uint32_t from = at + h * piece;
                    if (from > got || got - from < piece)
                        break;
                    const int64_t diskOffset = reader.DiskOffset(from);
                    if (diskOffset < 0 || (mft && reader.DiskOffset(from + piece - 1) != diskOffset + piece - 1))
                        continue;
                    const uint64_t partOffset = static_cast<uint64_t>(diskOffset) - partStart;
                    if (CheckTrace(disk, static_cast<int>(piece), buffer.data() + from, partOffset,
                                   static_cast<uint64_t>(diskOffset), type) == 0 &&
                        mft) {
                        log_debug("i:" + std::to_string(i) + "\t blocksize:" + std::to_string(kStep) +
                                  "\t s:" + std::to_string(got) + "\t offset:" + std::to_string(dataOffset) +
                                  "\t offDisk:" + std::to_string(diskOffset) + "\t offPart:" +
                                  std::to_string(partOffset) + "\t part:" + std::to_string(partStart));
                    }
                }
            }
        }
        position += got;
        g_TaskStatus.SetDone(position);
        g_TaskStatus.SetDetailText("扫描到的文件数量: " + std::to_string(HitCount(types)));
    }
    if (stop)
        g_TaskStatus.SetStopRequested(false);
    return 0;
}

int ParseFileRecordsInMFTFiles(KVFileDescriptor& hit, KVFileList& files, KVPartition* partition, KVDisk* disk,
                               uint64_t mftStart)
{
    if (partition == nullptr)
        return 0;
    // Only a cluster size for the runlists: the record comes from raw data.
    ntfs_volume* volume = ntfs_volume_alloc();
    if (volume == nullptr) {
        ReportError("ParseFileRecordsInMFTFiles: out of memory", true, true, 0);
        return 0;
    }
    const uint32_t clusterSize = partition->GetClusterSize();
    volume->major_ver = 4;
    volume->cluster_size = clusterSize;
    volume->cluster_size_bits = 0;
    for (uint32_t c = clusterSize; c > 1; c >>= 1)
        ++volume->cluster_size_bits;
    boost::shared_ptr<KVNTFSMFTRecord> record(new KVNTFSMFTRecord());

    std::vector<uint8_t> buffer(kMftRecordSize);
    log_debug("read mft buffer, offset: " + std::to_string(0) + " size :" + std::to_string(kMftRecordSize));
    const int got = hit.ReadData(buffer.data(), 0, kMftRecordSize);
    if (got == static_cast<int>(kMftRecordSize)) {
        // The record as it lies on the disk still carries its update sequence;
        // a record whose sectors do not all agree is parsed as found.
        std::vector<uint8_t> fixed(buffer);
        if (NTFSApplyFixups(fixed.data(), fixed.size()) == 0)
            buffer.swap(fixed);
        std::ostringstream dump;
        dump << hit;
        // The record's number is its position in the MFT where the header
        // has no such field; the extension records an attribute list names
        // are read from the same MFT.
        int64_t number = ntfs_layout::HeaderRecordNumber(buffer.data(), buffer.size());
        KVNTFSRecordReader reader;
        const uint64_t at = HitOffset(hit);
        if (mftStart != UINT64_MAX && at != UINT64_MAX && at >= mftStart) {
            if (number < 0)
                number = static_cast<int64_t>((at - mftStart) / kMftRecordSize);
            reader = [partition, mftStart](uint64_t n, std::vector<uint8_t>* raw) {
                const uint64_t from = mftStart - partition->GetOffset();
                if (n > (UINT64_MAX - from) / kMftRecordSize)
                    return -1;
                raw->assign(kMftRecordSize, 0);
                if (partition->Read(from + n * kMftRecordSize, static_cast<int>(kMftRecordSize), raw->data()) !=
                    static_cast<int>(kMftRecordSize))
                    return -1;
                return NTFSApplyFixups(raw->data(), raw->size()) == 0 ? 0 : -2;
            };
        }
        if (record->ParseRecord(buffer.data(), partition->GetOffset(), disk, volume, buffer.size(), number, reader) <
            0) {
            log_debug("解析mft数据段失败:" + dump.str());
        } else {
            log_debug("发现一个文件:");
            if (!record->IsSystemFile())
                files.push_back(boost::shared_ptr<KVFileDescriptor>(new KVFileDescriptor(record)));
        }
    } else if (got > 0) {
        ReportError("ParseFileRecordsInMFTFiles 读取 mftRecordFile 的数据流出错!", true, true, 0);
    }
    free(volume);
    return 0;
}

int ParseFoundMFTRecords(KVDirTreeList& out, boost::shared_ptr<KVFileList> hits, KVPartition* partition,
                         KVDisk* disk)
{
    g_TaskStatus.SetStatusText("正在解析扫描到的MFT(1/2)...");
    boost::shared_ptr<KVDirTree> tree(new KVDirTree());
    tree->SetName("格式化丢失的文件");
    KVFileList files;
    const size_t hitCount = hits ? hits->size() : 0;
    g_TaskStatus.SetTotal(hitCount);
    g_TaskStatus.SetDone(0);
    if (hits && partition != nullptr) {
        const std::map<const KVFileDescriptor*, uint64_t> starts = MFTStarts(*hits, partition);
        for (const auto& hit : *hits) {
            g_TaskStatus.AddDone(1);
            if (!hit)
                continue;
            auto start = starts.find(hit.get());
            ParseFileRecordsInMFTFiles(*hit, files, partition, disk, start != starts.end() ? start->second : UINT64_MAX);
        }
    }
    g_TaskStatus.SetStatusText("正在解析扫描到的MFT(2/2)...");
    g_TaskStatus.SetTotal(files.size());
    g_TaskStatus.SetDone(0);
    for (const auto& file : files) {
        g_TaskStatus.AddDone(1);
        std::ostringstream dump;
        dump << *file;
        log_debug("找到一个文件:" + dump.str());
        tree->InsertFile(file);
    }
    tree->BuildDirTree();
    out.push_back(tree);
    return static_cast<int>(tree->GetFileCount());
}

int RunUnformat(KVDirTreeList& out, KVPartition* partition, KVDisk* disk)
{
    if (partition == nullptr)
        return 0;
    // The NTFS free-space query mounts its partition itself.
    if (!partition->IsNTFS())
        partition->Init();
    KVDataBlockList freeSpace;
    partition->GetFreeSpace(freeSpace);

    KVFileTypeList types;
    for (const char* name : {"fatdir", "fatseg", "mft"}) {
        boost::shared_ptr<KVFileType> type(new KVFileType(name));
        type->Init();
        types.push_back(type);
    }
    SearchTraces(partition, disk, freeSpace, types);
    auto type = types.begin();
    boost::shared_ptr<KVFileList> heads = (*type++)->GetFileList();
    boost::shared_ptr<KVFileList> segments = (*type++)->GetFileList();
    boost::shared_ptr<KVFileList> records = (*type)->GetFileList();
    ParseFoundMFTRecords(out, records, partition, disk);
    FATUnformat::Run(heads, segments, partition, out);
    return 0;
}
