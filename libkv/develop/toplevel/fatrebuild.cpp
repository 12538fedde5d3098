#include "fatrebuild.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fatscan.h"
#include "fatutils.h"
#include "kvdirentry.h"
#include "kvfiletype.h"
#include "kvtaskstatus.h"
#include "logger.h"

namespace {

// A head is one sector or, once grown, one cluster: never more.
constexpr uint64_t kMaxHeadBytes = 65536;

std::string Hex(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

// The disk run an item starts with, or null (no blocks, a fill block or a
// block of another kind): such an item lies nowhere on the disk.
KVCommonDataBlock* FirstRun(KVFileDescriptor& item)
{
    if (item.GetDataBlockNum() == 0)
        return nullptr;
    auto* run = dynamic_cast<KVCommonDataBlock*>(item.GetDataBlocks().front().get());
    return run != nullptr && !run->IsFill() ? run : nullptr;
}

// Whether an item's first disk run starts in [first, last].
bool LiesIn(const boost::shared_ptr<KVFileDescriptor>& item, uint64_t first, uint64_t last)
{
    if (!item)
        return false;
    const KVCommonDataBlock* run = FirstRun(*item);
    return run != nullptr && first <= run->GetOffset() && run->GetOffset() <= last;
}

// ReadDirectory calls the repair through its hook; linking this unit is enough.
[[maybe_unused]] const bool g_fixerInstalled = (FATUtils::InstallCorruptedDirFixer(), true);

const char kFrame[] = ">>> ===============================";

void FramedInfo(const std::string& line)
{
    log_info(kFrame);
    log_info(line);
    log_info(kFrame);
}

}  // namespace

// ---------------------------------------------------------------- geometry

int FATUtils::CalcClusterFromDirs(KVFileList& heads)
{
    if (heads.size() < 2) {
        log_warning(">>> FATUtils::CalcClusterFromDirs: not enough dir heads");
        log_warning(std::to_string(heads.size()));
        return -1;
    }
    KVFileType dirType("fatdir");
    dirType.Init();

    std::vector<uint64_t> offsets;
    std::vector<uint32_t> clusters;
    uint64_t previous = 0;
    for (const auto& head : heads) {
        const uint64_t size = head ? head->GetDataSize() : 0;
        const KVCommonDataBlock* run = head ? FirstRun(*head) : nullptr;
        if (size == 0 || size > kMaxHeadBytes || run == nullptr || (!offsets.empty() && size != previous))
            return -2;
        previous = size;
        std::vector<uint8_t> data(size, 0);
        head->ReadData(data.data(), 0, size);
        if (!CheckTraceType(dirType, data.data(), static_cast<uint32_t>(size)))
            return -3;
        offsets.push_back(run->GetOffset());
        clusters.push_back(static_cast<uint32_t>(head->GetID()));
    }
    if (clusters.front() == clusters.back())
        return -1;

    std::sort(offsets.begin(), offsets.end());
    std::sort(clusters.begin(), clusters.end());
    // The whole quotient is judged: cut to 32 bits, a wrong one could pass.
    const uint64_t size = (offsets.back() - offsets.front()) / (clusters.back() - clusters.front());
    if (size <= UINT32_MAX && IsValidClusterSize(static_cast<uint32_t>(size)))
        return static_cast<int>(size);
    log_error(">>> KVFATUtils::CalcClusterFromDirs: Illegal cluster size.");
    log_error(std::to_string(size));
    return -1;
}

uint64_t FATUtils::CalcDataStart(uint64_t partitionOffset, KVFileDescriptor& head, int clusterBytes)
{
    const KVCommonDataBlock* run = FirstRun(head);
    if (clusterBytes < 512 || head.GetID() == 0 || run == nullptr) {
        log_warning(">>> FATUtils::CalcDataStart: invalid cluster bytes or file");
        log_warning(std::to_string(clusterBytes));
        return 0;
    }
    const uint64_t cluster = static_cast<uint32_t>(head.GetID());
    const uint64_t offset = run->GetOffset();
    // Clusters 0 and 1 do not exist, and the data area cannot begin before
    // the partition does: no data start is implied then.
    const uint64_t before = cluster >= 2 ? (cluster - 2) * static_cast<uint64_t>(clusterBytes) : UINT64_MAX;
    if (cluster < 2 || offset < partitionOffset || offset - partitionOffset <= before) {
        log_warning(">>> FATUtils::CalcDataStart: head at 0x" + Hex(offset) + " with cluster " +
                    std::to_string(cluster) + " implies no data area inside the partition.");
        return 0;
    }
    return offset - partitionOffset - before;
}

int KVFATUtils::FakeFATPart(KVFileList& heads, KVFATPartition& fat)
{
    if (heads.size() <= 1)
        return -1;
    const int clusterSize = FATUtils::CalcClusterFromDirs(heads);
    if (clusterSize <= 0) {
        log_error(">>> KVFATUtils::FakeFATPart: calculate cluster size failed");
        return -1;
    }
    const uint64_t dataStart = FATUtils::CalcDataStart(fat.GetOffset(), *heads.front(), clusterSize);
    const uint64_t size = fat.GetSize();
    // A data area that leaves no cluster inside the partition is no geometry either.
    if (dataStart == 0 || dataStart >= size || (size - dataStart) / static_cast<uint32_t>(clusterSize) == 0) {
        log_error(">>> KVFATUtils::FakeFATPart: calculate data start failed");
        return -1;
    }
    const uint64_t last = std::min<uint64_t>((size - dataStart) / static_cast<uint32_t>(clusterSize) + 1, UINT32_MAX);

    fat.SetFATAvailable(0);
    fat.SetClusterSize(static_cast<uint32_t>(clusterSize));
    fat.SetDataStart(dataStart);
    fat.SetLastCluster(static_cast<uint32_t>(last));
    fat.SetFreeClusterMap(KVFATPartition::FreeClusterMap{{2, static_cast<uint32_t>(last)}});
    fat.SetInitialized();
    return 0;
}

// ---------------------------------------------------------------- merging and repair

int FATUtils::MergeDirSectors(KVFATPartition& fat, KVFileList& heads, KVFileList& segments)
{
    if (heads.empty() && segments.empty())
        return -1;
    const uint64_t clusterSize = fat.GetClusterSize();

    for (const auto& head : heads) {
        KVCommonDataBlock* run = head ? FirstRun(*head) : nullptr;
        if (run == nullptr)
            continue;
        const uint64_t start = run->GetOffset();
        const uint64_t size = head->GetDataSize();
        if (clusterSize > size)
            head->AddDataBlock(start + static_cast<uint64_t>(run->GetSize()), clusterSize - size, fat.GetDisk());
        const uint64_t last = start + head->GetDataSize() - 1;
        segments.remove_if([&](const boost::shared_ptr<KVFileDescriptor>& s) { return LiesIn(s, start, last); });
    }

    const bool noneLeft = segments.empty();
    if (!noneLeft) {
        // Start -> end (both on the disk, inclusive) of the rest of each
        // grown segment's cluster; empty (end < start) when nothing grew.
        std::map<uint64_t, uint64_t> ranges;
        for (const auto& segment : segments) {
            KVCommonDataBlock* run = segment ? FirstRun(*segment) : nullptr;
            if (run == nullptr || run->GetOffset() < fat.GetOffset())
                continue;
            const uint64_t start = run->GetOffset();
            if (fat.OffsetToCluster(start - fat.GetOffset()) == 0)
                continue;
            const uint64_t size = segment->GetDataSize();
            if (clusterSize > size)
                segment->AddDataBlock(start + static_cast<uint64_t>(run->GetSize()), clusterSize - size, fat.GetDisk());
            ranges[start + size] = start + segment->GetDataSize() - 1;
        }
        if (!ranges.empty()) {
            for (const auto& range : ranges) {
                if (range.second < range.first)
                    continue;
                segments.remove_if(
                    [&](const boost::shared_ptr<KVFileDescriptor>& s) { return LiesIn(s, range.first, range.second); });
            }
        } else {
            log_warning(">>> FATUtils::MergeDirSectors: no segments on current cluster offset found.");
        }
    }
    if (noneLeft)
        log_warning(">>> FATUtils:: MergeDirSectors: no directory segments actually found.");

    const std::string left = "合并文件碎片后, 还剩下" + std::to_string(segments.size()) + " 文件碎片.";
    log_info(left);
    std::string report = left + "\n";
    auto partOffset = [&](KVFileDescriptor& item) {
        const KVCommonDataBlock* run = FirstRun(item);
        return run != nullptr ? run->GetOffset() - fat.GetOffset() : UINT64_MAX;
    };
    for (const auto& head : heads)
        if (head)
            report += "DIRHEAD @ " + Hex(partOffset(*head)) + "\tsize: " + std::to_string(head->GetDataSize()) + "\n";
    for (const auto& segment : segments)
        if (segment)
            report +=
                "DIRSEG @ 0x" + Hex(partOffset(*segment)) + "\tsize: " + std::to_string(segment->GetDataSize()) + "\n";
    log_info(report);
    return 0;
}

int FATUtils::FixCorruptedDir(KVFATPartition& fat, KVFileDescriptor& dir)
{
    const int64_t id = dir.GetID();
    if (!dir.IsCorrupted() || !dir.IsDeleted() || id < 0 || id > 65536)
        return -1;
    const uint32_t clusterSize = fat.GetClusterSize();
    const uint64_t last = fat.GetLastCluster();
    // "." and ".." must fit; an uninitialised volume has no clusters at all.
    if (clusterSize < 2 * KVDirEntry::kEntrySize)
        return 0;
    std::vector<uint8_t> buffer(clusterSize, 0);
    KVFileType dirType("fatdir");
    dirType.Init();

    // 64 bits: the candidates must not wrap around below the last cluster.
    for (uint64_t candidate = static_cast<uint64_t>(id) + 65536; candidate < last; candidate += 65536) {
        fat.Read(fat.ClusterToOffset(candidate), static_cast<int>(clusterSize), buffer.data());
        if (!CheckTraceType(dirType, buffer.data(), clusterSize))
            continue;
        boost::shared_ptr<KVDirEntry> dot = KVDirEntry::CreateEntry(buffer.data());
        boost::shared_ptr<KVDirEntry> dotdot = KVDirEntry::CreateEntry(buffer.data() + KVDirEntry::kEntrySize);
        if (!dot || !dotdot || dot->IsLongEntry() || dotdot->IsLongEntry())
            continue;
        if (FATUtils::EntryTimeToUnix(dot->GetCreateTime()) != dir.GetCreateTime() ||
            static_cast<int64_t>(dotdot->GetFirstCluster()) != dir.GetParentID())
            continue;
        log_info("FATUtils::FixCorruptedDir: correct dirhead found @ cluster " + std::to_string(candidate));
        dir.SetID(static_cast<int64_t>(candidate));
        KVDataBlockList blocks;
        GenerateBlockList(dot->GetFirstCluster(), fat, &blocks, kMaxDirBytes);
        if (!blocks.empty())
            dir.SetDataBlocks(blocks);
        dir.SetCorrupted(false);
        break;
    }
    return 0;
}

void FATUtils::InstallCorruptedDirFixer()
{
    SetCorruptedDirFixer(&FixCorruptedDir);
}

// ---------------------------------------------------------------- rebuild of one parameter set

bool IsSameDirectory(const KVFileDescriptor& head, const KVFileDescriptor& candidate)
{
    return candidate.IsFolder() && candidate.GetID() == head.GetID() && candidate.GetParentID() == head.GetParentID();
}

int UnformatFAT32(KVDirTreeList& out, boost::shared_ptr<KVFileList> heads, boost::shared_ptr<KVFileList> segments,
                  KVPartition* partition)
{
    if (!heads)
        heads.reset(new KVFileList);
    if (!segments)
        segments.reset(new KVFileList);
    log_info("扫描到 " + std::to_string(heads->size()) + " 个目录头\n" + "扫描到 " + std::to_string(segments->size()) +
             " 个目录碎片\n");
    if (heads->size() < 2 || partition == nullptr) {
        log_error(">>> Unformat FAT32: Unable to find enough FAT directories.");
        return -1;
    }

    g_TaskStatus.SetStatusText("计算FAT参数");
    g_TaskStatus.SetTotal(2);
    g_TaskStatus.SetDone(1);
    KVFATPartition fat(*partition);
    if (KVFATUtils::FakeFATPart(*heads, fat) != 0) {
        log_error(">>> Unformat FAT32: fail to guess FAT parameters from direcotry heads.");
        return -2;
    }
    log_info("计算出的FAT参数 :\n簇大小: " + std::to_string(fat.GetClusterSize()) + "\n数据块开始: " +
             std::to_string(fat.GetDataStart()) + "\n最大簇号: " + std::to_string(fat.GetLastCluster()));

    FATUtils::MergeDirSectors(fat, *heads, *segments);

    FramedInfo(">>> DIRHEAD: RECOVERING FILES FROM DIRECTORY HEADS");
    g_TaskStatus.SetStatusText("从FAT32目录头中读取文件");
    g_TaskStatus.SetTotal(heads->size());
    g_TaskStatus.SetDone(0);
    boost::shared_ptr<KVFileList> files(new KVFileList);
    for (const auto& head : *heads) {
        if (!head)
            log_warning(">>> Reading Directory Heads: Empty shared pointer");
        else
            FATUtils::ReadDirectory(head, fat, 0, 0, files);
        g_TaskStatus.AddDone(1);
    }

    FramedInfo(">>> DIRHEAD: REMOVING DUPLICATE FILES");
    FATUtils::ResolveDuplicateIds(*files, 0);

    FramedInfo(">>> DIRHEAD: REMOVING EXTRA DIRECTORY HEADS");
    int k = 0;
    for (const auto& head : *heads) {
        if (!head)
            continue;
        auto same = std::find_if(files->begin(), files->end(), [&](const boost::shared_ptr<KVFileDescriptor>& f) {
            return f && IsSameDirectory(*head, *f);
        });
        if (same != files->end()) {
            log_info("Ignore " + head->GetName() + "for existing " + (*same)->GetName() + ".");
            continue;
        }
        head->SetName("DIRHEAD_" + std::to_string(k++));
        files->push_back(head);
    }

    FramedInfo(">>> DIRSEG: RECOVERING FILES FROM DIRECTORY SEGMENTS");
    g_TaskStatus.SetStatusText("从FAT目录碎片中读取文件");
    boost::shared_ptr<KVFileList> segmentFiles(new KVFileList);
    FATUtils::SegsToFiles(fat, *segments, KVFileDescriptor::RootID, segmentFiles, 0);
    FATUtils::ResolveDuplicateIds(*segmentFiles, 0);

    boost::shared_ptr<KVDirTree> headTree(new KVDirTree);
    for (const auto& file : *files)
        if (file)
            headTree->InsertFile(file);
    headTree->BuildDirTree();
    headTree->SetName("FAT/丢失的文件");
    out.push_back(headTree);

    boost::shared_ptr<KVDirTree> segmentTree(new KVDirTree);
    for (const auto& file : *segmentFiles)
        if (file)
            segmentTree->InsertFile(file);
    segmentTree->SetName("FAT/文件碎片");
    segmentTree->BuildDirTree();
    out.push_back(segmentTree);
    return static_cast<int>(headTree->GetFileCount() + segmentTree->GetFileCount());
}

// ---------------------------------------------------------------- parameter sets

boost::shared_ptr<KVFileList> FATUnformat::dir_list_;
boost::shared_ptr<KVFileList> FATUnformat::seg_list_;
KVPartition* FATUnformat::partition_ = nullptr;
FATUnformat::GuessFATList FATUnformat::fat_list_;
bool FATUnformat::inited_ = false;

namespace {
// One run at a time: the state is process-wide.
std::mutex g_unformatMutex;

void LogNotInited(const char* what, bool inited, size_t sets)
{
    log_error(std::string("FATUnformat::") + what + ": class not properly inited.");
    log_error("inited_: " + std::to_string(inited ? 1 : 0) + "\tfat_list_ size: " + std::to_string(sets));
}
}  // namespace

int FATUnformat::Run(boost::shared_ptr<KVFileList> heads, boost::shared_ptr<KVFileList> segments,
                     KVPartition* partition, KVDirTreeList& out)
{
    std::lock_guard<std::mutex> lock(g_unformatMutex);
    FATUtils::InstallCorruptedDirFixer();
    Reset();
    Init(heads, segments, partition);
    ClusterDirs();
    ClusterDirSegs();
    ConstructDirTrees(out);
    return 0;
}

int FATUnformat::Init(boost::shared_ptr<KVFileList> heads, boost::shared_ptr<KVFileList> segments,
                      KVPartition* partition)
{
    if (!heads || heads->size() <= 1 || !segments)
        return -1;
    Reset();
    SetDirList(heads);
    SetSegList(segments);
    SetPartition(partition);
    inited_ = true;
    return 0;
}

void FATUnformat::Reset()
{
    dir_list_.reset();
    seg_list_.reset();
    fat_list_.clear();
    partition_ = nullptr;
    inited_ = false;
}

int FATUnformat::ClusterDirs()
{
    if (!inited_ || !dir_list_) {
        log_error("FATUnformat::ClusterDirs: class not properly inited.");
        return -1;
    }
    const std::vector<boost::shared_ptr<KVFileDescriptor>> heads(dir_list_->begin(), dir_list_->end());
    std::vector<int> values;
    for (size_t i = 0; i + 1 < heads.size(); ++i) {
        KVFileList pair{heads[i], heads[i + 1]};
        values.push_back(FATUtils::CalcClusterFromDirs(pair));
    }
    log_info("KVFATUnformat::ClusterDirs: Calculated cluster size:");
    std::string line;
    for (int v : values)
        line += std::to_string(v) + "\t";
    log_info(line);
    if (values.empty())
        return -1;
    values.push_back(values.back());

    // Each set: a run of equal pair values with every head its pairs touch.
    // The value right behind a run belongs to a pair whose first head the set
    // already holds, so the next set starts one further.
    const size_t n = values.size();
    for (size_t p = 0; p < n;) {
        size_t e = p + 1;
        while (e < n && values[e] == values[p])
            ++e;
        if (e != n)
            ++e;
        if (e - p < 2) {
            log_error(">>> KVFATUnformat::ClusterDirs: not enough dirs.");
        } else {
            boost::shared_ptr<GuessFAT> set(new GuessFAT);
            set->dirs.assign(heads.begin() + static_cast<std::ptrdiff_t>(p),
                             heads.begin() + static_cast<std::ptrdiff_t>(e));
            fat_list_.push_back(set);
        }
        p = e;
    }
    if (fat_list_.empty()) {
        log_error("FATUnformat::ClusterDirs: fail to create even one FAT32 parameter.");
        return -1;
    }
    return 0;
}

int FATUnformat::ClusterDirSegs()
{
    if (!inited_ || fat_list_.empty() || partition_ == nullptr) {
        LogNotInited("ClusterDirSegs", inited_, fat_list_.size());
        return -1;
    }
    auto offsetOf = [](const boost::shared_ptr<KVFileDescriptor>& item) -> uint64_t {
        const KVCommonDataBlock* run = item ? FirstRun(*item) : nullptr;
        return run != nullptr ? run->GetOffset() : UINT64_MAX;
    };
    for (const auto& set : fat_list_) {
        set->start = offsetOf(set->dirs.front());
        set->end = offsetOf(set->dirs.back());
    }
    fat_list_.front()->start = partition_->GetOffset();
    fat_list_.back()->end = partition_->GetOffset() + partition_->GetSize();

    if (!seg_list_)
        return 0;
    for (const auto& segment : *seg_list_) {
        const uint64_t at = offsetOf(segment);
        bool taken = false;
        for (const auto& set : fat_list_) {
            if (at != UINT64_MAX && set->start < at && at < set->end) {
                set->segs.push_back(segment);
                taken = true;
                break;
            }
        }
        if (!taken) {
            log_warning("FATUnformat::ClusterDirSegs: fail to cluster dirseg");
            log_warning("directory segment @ " + Hex(at - partition_->GetOffset()));
        }
    }
    return 0;
}

int FATUnformat::ConstructDirTrees(KVDirTreeList& out)
{
    if (!inited_ || fat_list_.empty()) {
        LogNotInited("ConstructDirTrees", inited_, fat_list_.size());
        return -1;
    }
    int n = 1;
    for (const auto& set : fat_list_) {
        const size_t before = out.size();
        // The set's own lists: merging grows and drops items in place.
        UnformatFAT32(out, boost::shared_ptr<KVFileList>(set, &set->dirs),
                      boost::shared_ptr<KVFileList>(set, &set->segs), partition_);
        auto it = out.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(before));
        for (; it != out.end(); ++it)
            (*it)->SetName(std::to_string(n) + "# " + (*it)->GetName());
        ++n;
    }
    return 0;
}
