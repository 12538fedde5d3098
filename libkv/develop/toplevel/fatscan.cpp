/*
 * Finds FAT directory data by reading disk extents in fixed units and testing each unit against
 * the trace types, and turns the hits, or the volume's own directory tree, into lists and trees of
 * files. FindFAT32DeletedFiles walks the tree from the root; UndeleteFAT32Dirs has
 * SearchDirSectors go through the free space, joins the clusters it finds and reads their entries.
 * PartRecoverFAT32 runs the first and falls back on the second when the tree comes out empty.
 * Progress and stop requests pass through the shared g_TaskStatus.
 */
#include "fatscan.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <vector>

#include "fat_layout.h"
#include "fatrebuild.h"
#include "fatutils.h"
#include "kvdirentry.h"
#include "kvtaskstatus.h"
#include "logger.h"

namespace {

// Null stands for the type's own header check. Being atomic, it can be replaced while a search
// runs, and the next unit judged sees the new value.
std::atomic<FATUtils::TraceTypeCheck> g_traceTypeCheck{nullptr};

// Above this many sectors a deleted partition whose tree gave nothing is not
// searched for segments: the search reads the whole data area.
constexpr uint32_t kMaxSegmentSearchSectors = 4194304;

std::string Hex(uint64_t v)
{
    // A 64-bit value has at most 16 hex digits, so with the terminator 17 bytes are used at most.
    char b[24];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

// The cluster of a "." or ".." entry; 0 when the bytes are no short entry.
int64_t EntryCluster(const uint8_t* raw)
{
    boost::shared_ptr<KVDirEntry> entry = KVDirEntry::CreateEntry(raw);
    if (!entry || entry->IsLongEntry())
        return 0;
    return entry->GetFirstCluster();
}

// The descriptor refers to the unit's place on the disk and holds no copy of its bytes. Its name
// carries the partition-relative offset while its data block carries the disk offset: a head at
// partition offset 16384 is named "fatdir4000".
boost::shared_ptr<KVFileDescriptor> MakeHit(const std::string& typeName, const std::vector<uint8_t>& unit,
                                            uint64_t diskOffset, uint64_t partOffset, KVDisk* disk)
{
    const bool head = typeName == "fatdir";
    int64_t id = 0, parentId = 0;
    // Only heads begin with "." and ".." entries, so a segment keeps 0 for both IDs. A unit too
    // short for two entries does the same rather than being read past its end.
    if (head && unit.size() >= 2 * FAT_DIR_ENTRY_SIZE) {
        id = EntryCluster(unit.data());
        parentId = EntryCluster(unit.data() + FAT_DIR_ENTRY_SIZE);
    }
    KVDataBlockList blocks;
    blocks.push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(diskOffset, unit.size(), disk)));
    return boost::shared_ptr<KVFileDescriptor>(new KVFileDescriptor(
        id, parentId, head, typeName + Hex(partOffset), static_cast<int64_t>(unit.size()), 0, 0, false, blocks, false));
}

}  // namespace

void FATUtils::SetTraceTypeCheck(TraceTypeCheck check)
{
    g_traceTypeCheck.store(check);
}

bool FATUtils::CheckTraceType(KVFileType& type, const uint8_t* data, uint32_t size)
{
    // The pointer is loaded once into a local, so a reset to null from another thread cannot fall
    // between the test and the call.
    if (TraceTypeCheck check = g_traceTypeCheck.load())
        return check(type.GetName(), data, size);
    return type.CheckType(data, size, nullptr, nullptr, 0, 1);
}

int FATUtils::SearchDirSectors(KVPartition* partition, KVDataBlockList& blocks, int unit, const KVFileTypeList& types,
                               int limit)
{
    g_TaskStatus.SetTotal(GetDataBlocksSize(blocks));
    g_TaskStatus.SetDone(0);

    bool valid = partition != nullptr && unit > 0 && limit >= 0 && !types.empty() && types.size() <= 2;
    for (const auto& type : types) {
        // A null type gets an empty name and is refused here like an unknown one, so the search
        // loop can dereference every type without a test.
        const std::string name = type ? type->GetName() : "";
        valid = valid && (name == "fatdir" || name == "fatseg");
    }
    if (!valid) {
        log_error(">>> FATUtils::SearchDirSectors: invalid arguments (partition, unit " + std::to_string(unit) +
                  ", limit " + std::to_string(limit) + ", " + std::to_string(types.size()) + " types).");
        return -1;
    }

    std::vector<uint8_t> buffer(static_cast<size_t>(unit));
    size_t n = 1;
    const size_t total = blocks.size();
    const time_t start = std::time(nullptr);
    g_TaskStatus.SetStoppable(true);

    for (const auto& block : blocks) {
        auto* run = dynamic_cast<KVCommonDataBlock*>(block.get());
        if (run == nullptr || run->IsFill())
            continue;
        const uint64_t blockDisk = run->GetOffset();
        const uint64_t blockPart = blockDisk - partition->GetOffset();
        // The division drops a tail shorter than a unit: a run of 10000 bytes at unit 4096 gives 2
        // units, and the last 1808 bytes are not read.
        const uint64_t count = run->GetSize() > 0 ? static_cast<uint64_t>(run->GetSize()) / unit : 0;
        log_info("扫描" + std::to_string(n) + "/" + std::to_string(total) + "数据段.\n" + "当前数据段包含" +
                 std::to_string(count) + "个" + std::to_string(unit) + "字节的数据块.\n");
        ++n;

        for (uint64_t j = 0; j < count; ++j) {
            const uint64_t within = j * unit;
            const int got = run->Read(reinterpret_cast<char*>(buffer.data()), within, unit);
            // Bytes a failed read left behind belong to the unit before:
            // judged again here they would be recorded at the wrong place.
            if (got < unit)
                std::fill(buffer.begin() + (got > 0 ? got : 0), buffer.end(), 0);
            const uint64_t partOffset = blockPart + within;
            for (const auto& type : types) {
                const std::string name = type->GetName();
                // Each type judges the same bytes on its own, so one unit can be recorded as a
                // head and as a segment.
                if (CheckTraceType(*type, buffer.data(), static_cast<uint32_t>(unit))) {
                    log_info(name + " found at 0x" + Hex(partOffset) + " on partition.\n");
                    type->AddFile(MakeHit(name, buffer, blockDisk + within, partOffset, partition->GetDisk()));
                }
                // The test is for equality and follows every "fatdir" check, hit or not. A type
                // handed in with exactly `limit` hits ends the search after its first check, and
                // one handed in with more is not stopped by the limit.
                if (name == "fatdir" && limit != 0 && type->GetFileCount() == limit)
                    return 0;
            }
            g_TaskStatus.AddDone(static_cast<uint64_t>(unit));
            const long long spent = static_cast<long long>(std::time(nullptr) - start);
            g_TaskStatus.SetDetailText("已花费时间: " + std::to_string(spent / 60) + "分" + std::to_string(spent % 60) +
                                       "秒");
            if (g_TaskStatus.IsStopRequested()) {
                // Clearing the request makes it end this search only. The hits so far stay in
                // their types, and the caller gets the same 0 as after a full search.
                g_TaskStatus.SetStopRequested(false);
                return 0;
            }
        }
    }
    return 0;
}

int FATUtils::FindFAT32DeletedFiles(KVFATPartition& partition, boost::shared_ptr<KVFileList>& list)
{
    // Must come before ReadDirectory, which calls whichever repair is installed at that time.
    InstallCorruptedDirFixer();
    partition.ResetDamagedRecordCount();
    g_TaskStatus.SetStatusText("读取FAT目录结构");
    g_TaskStatus.SetStoppable(true);
    g_TaskStatus.SetTotal(2);
    g_TaskStatus.SetDone(1);

    log_info(">>> READING DIRECTORY TREE");
    boost::shared_ptr<KVFileDescriptor> root = GetRootDirectory(partition);
    list = ReadDirectory(root, partition, 1, 0, boost::shared_ptr<KVFileList>(new KVFileList));

    log_info(">>> REMOVING POSSIBLE DUPLICATES ID FOR DIRECTORY TREE");
    ResolveDuplicateIds(*list, 0);
    return 0;
}

int FATUtils::UndeleteFAT32Dirs(KVFATPartition& partition, boost::shared_ptr<KVFileList>& list)
{
    InstallCorruptedDirFixer();
    if (!list)
        list.reset(new KVFileList);

    boost::shared_ptr<KVFileType> segType(new KVFileType("fatseg"));
    segType->Init();
    const KVFileTypeList types{segType};

    KVDataBlockList freeSpace;
    partition.GetFreeSpace(freeSpace);

    log_info(">>> SCANNING FOR DIRECTORY SEGMENTS");
    const time_t start = std::time(nullptr);
    g_TaskStatus.SetStatusText("扫描FAT目录碎片");
    // The unit is one cluster, so each hit covers a whole cluster, as LinkDirClusters requires of
    // its segments. The last argument, 0, sets no limit.
    SearchDirSectors(&partition, freeSpace, static_cast<int>(partition.GetClusterSize()), types, 0);
    const boost::shared_ptr<KVFileList> segments = segType->GetFileList();

    const long long spent = static_cast<long long>(std::time(nullptr) - start);
    log_info("\n扫描目录碎片花费 " + std::to_string(spent) + " 秒，" + "大约 " + std::to_string(spent / 60) +
             " 分钟。" + "\n");

    log_info(">>> RECOVERING FILES FROM DIRECTORY SEGMENTS");
    if (segments && !segments->empty()) {
        // No heads were searched for, so the empty list lets every chain begin at a segment. The
        // joining has to precede SegsToFiles, or a long name that runs over a cluster's end would
        // be read as two pieces.
        KVFileList heads;
        LinkDirClusters(partition, heads, *segments);
        SegsToFiles(partition, *segments, KVFileDescriptor::RootID, list, 1);
        ResolveDuplicateIds(*list, 0);
    } else {
        log_info(">>> FATUtils::UndeleteFAT32Dirs: no directory segment found.");
    }
    return 0;
}

int FATUtils::PartRecoverFAT32(KVFATPartition& partition, KVDirTreeList& trees)
{
    // Leaves before anything is appended, so after a -1 the caller's trees are as they were.
    if (partition.Init() < 0)
        return -1;
    // The FAT of a deleted partition is not trusted: every cluster counts as
    // free, which also makes the whole data area the segment search's range.
    partition.MarkAllClustersFree();

    boost::shared_ptr<KVDirTree> files(new KVDirTree);
    boost::shared_ptr<KVDirTree> segments(new KVDirTree);
    boost::shared_ptr<KVFileList> fileList(new KVFileList);
    boost::shared_ptr<KVFileList> segmentList(new KVFileList);

    FindFAT32DeletedFiles(partition, fileList);
    for (const auto& file : *fileList)
        if (file)
            files->InsertFile(file);
    files->BuildDirTree();

    // The limit of 4194304 sectors is 2 GiB at 512 bytes a sector. A larger volume, or one whose
    // tree gave files, leaves segmentList empty, and the second tree is then built without files.
    if (files->IsEmpty() && partition.GetTotalSectors() <= kMaxSegmentSearchSectors)
        UndeleteFAT32Dirs(partition, segmentList);
    for (const auto& file : *segmentList)
        if (file)
            segments->InsertFile(file);
    segments->BuildDirTree();

    std::ostringstream prefix;
    prefix << partition.GetTypeName() << "_" << partition.GetSizeGB() << "GB";
    files->SetName(prefix.str() + "_" + "文件");
    segments->SetName(prefix.str() + "_" + "碎片");
    // Both trees are appended even when they are empty, the directory tree first.
    trees.push_back(files);
    trees.push_back(segments);
    return 0;
}
