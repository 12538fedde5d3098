#include "kvscanmodes.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "fatscan.h"
#include "fatutils.h"
#include "file_hint.h"
#include "kvcarving.h"
#include "kvcontentcheck.h"
#include "kvdisk.h"
#include "kverror.h"
#include "kvfatpartition.h"
#include "kvntfsmftrecord.h"
#include "kvntfspartition.h"
#include "kvtaskstatus.h"
#include "kvunformat.h"
#include "kvverdict.h"
#include "partition.h"
#include "platform/storage.h"

namespace {

boost::shared_ptr<KVDirTree> named_tree(const std::string& name)
{
    boost::shared_ptr<KVDirTree> tree(new KVDirTree);
    tree->SetName(name);
    return tree;
}

// Every parsed record as a descriptor in `tree`.
void insert_records(KVDirTree& tree, const KVNTFSMFTRecordList& records)
{
    for (const auto& record : records)
        tree.InsertFile(boost::shared_ptr<KVFileDescriptor>(new KVFileDescriptor(record)));
}

// The size in GiB as the default stream notation writes it (465.762, 2).
std::string gib_text(double gib)
{
    std::ostringstream os;
    os << gib;
    return os.str();
}

// Gives every tree after the first `kept` of `trees` a name no tree before
// it has: a name taken already gets " (2)", " (3)", ... at its end. Each
// tree is copied into the folder of its name, so two partitions of the same
// kind and size keep folders of their own.
void give_own_names(KVDirTreeList& trees, size_t kept)
{
    std::set<std::string> taken;
    size_t i = 0;
    for (const auto& tree : trees) {
        if (i++ >= kept && taken.count(tree->GetName()) != 0) {
            const std::string name = tree->GetName();
            int n = 2;
            while (taken.count(name + " (" + std::to_string(n) + ")") != 0)
                ++n;
            tree->SetName(name + " (" + std::to_string(n) + ")");
        }
        taken.insert(tree->GetName());
    }
}

}  // namespace

int ScanRecbin(KVDirTreeList& out, const KVPartitionList& partitions)
{
    InstallContentCheck();
    const size_t n = partitions.size();
    size_t k = 0;
    int result = 0;
    for (const auto& partition : partitions) {
        ++k;
        g_TaskStatus.SetStatusText("正在努力搜索文件！(" + std::to_string(k) + "/" + std::to_string(n) + ")");
        const std::string name = "回收站" + std::to_string(k) + "_丢失的文件";
        if (auto* ntfs = dynamic_cast<KVNTFSPartition*>(partition.get()); ntfs && partition->IsNTFS()) {
            boost::shared_ptr<KVDirTree> tree = named_tree(name);
            KVNTFSMFTRecordList records;
            // One unreadable volume says nothing of the others' recycle bins.
            if (ntfs->ScanRecycleBin(records) < 0) {
                ReportError("ScanRecbin Failed!请联系软件开发者", true, true, 0);
                result = 1;
                continue;
            }
            if (records.empty())
                continue;
            insert_records(*tree, records);
            tree->BuildDirTree();
            JudgeFoundFiles(*tree, partition.get(), KVJudgeScope::DeletedFiles);
            out.push_back(tree);
        } else if (auto* fat = dynamic_cast<KVFATPartition*>(partition.get()); fat && partition->IsFAT()) {
            boost::shared_ptr<KVDirTree> tree = named_tree(name);
            fat->Init();
            boost::shared_ptr<KVFileList> items = FATUtils::ListRecycleBin(*fat);
            if (!items || items->empty())
                continue;
            for (const auto& item : *items)
                tree->InsertFile(item);
            tree->BuildDirTree();
            JudgeFoundFiles(*tree, partition.get(), KVJudgeScope::DeletedFiles);
            out.push_back(tree);
        }
    }
    return result;
}

int ScanDeletedFileRecord(KVDirTreeList& out, KVPartition* partition, KVDisk* /*disk*/)
{
    InstallContentCheck();
    if (partition == nullptr)
        return 0;
    if (auto* ntfs = dynamic_cast<KVNTFSPartition*>(partition); ntfs && partition->IsNTFS()) {
        boost::shared_ptr<KVDirTree> tree = named_tree("丢失的文件");
        KVNTFSMFTRecordList records;
        if (ntfs->ScanDeletedFileRecords(records) < 0) {
            ReportError("ScanDeletedFileRecord Failed!请联系软件开发者", true, true, 0);
            return -1;
        }
        if (records.empty())
            return 0;
        insert_records(*tree, records);
        tree->BuildDirTree();
        JudgeFoundFiles(*tree, partition, KVJudgeScope::DeletedFiles);
        out.push_back(tree);
        return 0;
    }
    if (auto* fat = dynamic_cast<KVFATPartition*>(partition); fat && partition->IsFAT()) {
        boost::shared_ptr<KVDirTree> tree = named_tree("FAT/丢失的文件");
        fat->Init();
        boost::shared_ptr<KVFileList> items;
        FATUtils::FindFAT32DeletedFiles(*fat, items);
        if (items) {
            for (const auto& item : *items) {
                if (item->IsCorrupted() || !(item->IsDeleted() || item->IsChecked()))
                    continue;
                tree->InsertFile(item);
                item->SetChecked(false);  // the result page starts with nothing ticked
            }
        }
        tree->BuildDirTree();
        JudgeFoundFiles(*tree, partition, KVJudgeScope::DeletedFiles);
        out.push_back(tree);
    }
    return 0;
}

int ScanFormattedPartition(KVDirTreeList& out, KVPartition* partition, KVDisk* disk)
{
    InstallContentCheck();
    const size_t before = out.size();
    const int result = RunUnformat(out, partition, disk);
    // The traces lie under the volume made over them: what it uses holds its own files.
    size_t i = 0;
    for (const auto& tree : out)
        if (i++ >= before && tree)
            JudgeFoundFiles(*tree, partition, KVJudgeScope::AllFiles);
    return result > 0 ? result : -1;
}

int ScanLostPartitions(KVDirTreeList& out, KVDisk* disk)
{
    InstallContentCheck();
    if (disk == nullptr)
        return 0;
    const size_t kept = out.size();
    for (const auto& partition : disk->SearchPartitions()) {
        if (!partition->IsDeleted())
            continue;
        const size_t before = out.size();
        if (auto* ntfs = dynamic_cast<KVNTFSPartition*>(partition.get()); ntfs && partition->IsNTFS()) {
            boost::shared_ptr<KVDirTree> tree = named_tree("NTFS_" + gib_text(partition->GetSizeGB()) + "GB_文件");
            KVNTFSMFTRecordList records;
            if (ntfs->ScanFileRecords(records, 0) > 0)
                insert_records(*tree, records);
            tree->BuildDirTree();
            out.push_back(tree);
        } else if (auto* fat = dynamic_cast<KVFATPartition*>(partition.get()); fat && partition->IsFAT()) {
            FATUtils::PartRecoverFAT32(*fat, out);
        }
        // What the trees were found as, for the windows to say.
        KVDirTree::FoundPartition found;
        found.fileSystem = partition->GetTypeName();
        if (const partition_record* record = partition->GetPartRecord())
            found.label.assign(record->fsname, strnlen(record->fsname, sizeof record->fsname));
        found.size = partition->GetSize();
        size_t i = 0;
        for (const auto& tree : out)
            if (i++ >= before && tree) {
                tree->SetFoundPartition(found);
                JudgeFoundFiles(*tree, partition.get(), KVJudgeScope::DeletedFiles);
            }
    }
    give_own_names(out, kept);
    return 0;
}

bool CopyTargetOnSource(const std::string& folder, const KVDisk* disk)
{
    return disk != nullptr && plat::folder_on_device(folder, disk->GetDeviceName());
}

uint64_t RecoverDirTreeList(const KVDirTreeList& trees, const std::string& target, KVCopyResult* result)
{
    uint64_t total = 0;
    KVCopyResult sum;
    // Nothing is written onto a device that the files are recovered from:
    // it may hold the very clusters still to be copied. The folder that
    // holds the target is where the writing happens (a link at the target's
    // own name is never followed).
    std::string holder = target;
    while (holder.size() > 1 && holder.back() == '/')
        holder.pop_back();
    const size_t slash = holder.rfind('/');
    holder = slash == std::string::npos ? "." : slash == 0 ? "/" : holder.substr(0, slash);
    for (const auto& tree : trees) {
        if (!tree)
            continue;
        for (KVDisk* disk : tree->GetCheckedSourceDisks()) {
            if (sum.onSource || !CopyTargetOnSource(holder, disk))
                continue;
            sum.onSource = true;
            ReportError("目标文件夹位于正在恢复的设备上，复制未进行：" + target + " (" + disk->GetDeviceName() + ")",
                        true, true, 0);
        }
    }
    for (const auto& tree : trees) {
        if (!tree)
            continue;
        // The target took no more, or a stop ended the copy: the files of
        // the trees left are not in it. The files written so far stay.
        if (sum.onSource || sum.error != 0 || sum.stopped || g_TaskStatus.IsStopRequested()) {
            sum.stopped = sum.stopped || (!sum.onSource && sum.error == 0);
            (sum.stopped ? sum.skipped : sum.notTried) += tree->GetCheckedCount();
            continue;
        }
        KVCopyResult one;
        total += tree->RecoverTo(target, &one);
        sum.Add(one);
    }
    // What the source disks could not give, whatever file it belonged to.
    std::set<KVDisk*> sources;
    for (const auto& tree : trees)
        if (tree)
            for (KVDisk* disk : tree->GetCheckedSourceDisks())
                sources.insert(disk);
    for (KVDisk* disk : sources)
        sum.unreadableSectors += disk->GetUnreadableSectorCount();
    if (result != nullptr)
        *result = sum;
    // The next task starts without a pending request.
    g_TaskStatus.SetStopRequested(false);
    return total;
}

namespace DeepRecovery {

void DeepRecovery(KVDirTreeList& out, KVPartition* partition, KVDisk* disk, bool wholeDisk)
{
    EnableAllFileTypes();
    for (const char* ext : {"mft", "fat", "fatseg", "fatdir"})
        SetFileTypeEnabled(ext, 0);
    boost::shared_ptr<KVFileList> files =
        wholeDisk ? CarveDisk(disk, 512) : CarvePartition(disk, partition, 1, 512);
    DisableAllFileTypes();
    // A folder lists its files by id, and ids count down: the files get new
    // ones from the last found, so that they are listed (and numbered) in
    // the order they lie on the disk.
    if (files) {
        std::vector<KVFileDescriptor*> byOffset;
        for (const auto& file : *files)
            byOffset.push_back(file.get());
        std::stable_sort(byOffset.begin(), byOffset.end(), [](KVFileDescriptor* a, KVFileDescriptor* b) {
            return a->GetFirstBlockOffsetOnDiks() < b->GetFirstBlockOffsetOnDiks();
        });
        for (auto it = byOffset.rbegin(); it != byOffset.rend(); ++it)
            (*it)->SetID(KVDirTree::NewId());
    }
    boost::shared_ptr<KVDirTree> tree = named_tree("扫描到的文件");
    GroupCarvedFilesByExtension(tree.get(), files);
    out.push_back(tree);
}

}  // namespace DeepRecovery

bool ScanModeByName(const std::string& name, ScanMode* mode)
{
    static const struct {
        const char* name;
        ScanMode mode;
    } kModes[] = {
        {"undelete", ScanMode::Undelete}, {"unformat", ScanMode::Unformat}, {"partrecovery", ScanMode::PartRecovery},
        {"deep", ScanMode::Deep},         {"usb", ScanMode::USB},           {"recbin", ScanMode::Recbin},
    };
    for (const auto& m : kModes)
        if (name == m.name) {
            *mode = m.mode;
            return true;
        }
    return false;
}

namespace {

int RunMode(ScanMode mode, KVDirTreeList& out, KVPartition* partition, KVDisk* disk,
            const KVPartitionList& partitions)
{
    switch (mode) {
    case ScanMode::Undelete:
        return partition != nullptr && disk != nullptr ? ScanDeletedFileRecord(out, partition, disk) : 0;
    case ScanMode::Unformat:
        return partition != nullptr && disk != nullptr ? ScanFormattedPartition(out, partition, disk) : 0;
    case ScanMode::PartRecovery:
        return disk != nullptr ? ScanLostPartitions(out, disk) : 0;
    case ScanMode::Deep:
        if (disk != nullptr)
            DeepRecovery::DeepRecovery(out, partition, disk, partition == nullptr);
        return 0;
    case ScanMode::USB:
        if (disk != nullptr)
            DeepRecovery::DeepRecovery(out, nullptr, disk, true);
        return 0;
    case ScanMode::Recbin:
        return ScanRecbin(out, partitions);
    }
    return 0;
}

// Whether the record scans can read the file system of `partition`: a FAT
// volume, or an NTFS one. Where only the partition's type byte says NTFS (no
// boot sector was recognised, nor its backup), the volume is opened to tell;
// finding none is no failure to report.
bool ReadsFileSystem(KVPartition* partition)
{
    if (partition == nullptr)
        return false;
    if (auto* fat = dynamic_cast<KVFATPartition*>(partition); fat && partition->IsFAT())
        return fat->Init() == 0;
    if (auto* ntfs = dynamic_cast<KVNTFSPartition*>(partition); ntfs && partition->IsNTFS())
        return ntfs->HasBootSector() || ntfs->Init() == 0;
    return false;
}

// Whether a tree after the first `kept` of `trees` holds anything.
bool AnythingFound(const KVDirTreeList& trees, size_t kept)
{
    return std::any_of(std::next(trees.begin(), static_cast<std::ptrdiff_t>(kept)), trees.end(),
                       [](const auto& tree) { return tree && !tree->IsEmpty(); });
}

}  // namespace

int RunScanMode(ScanMode mode, KVDirTreeList& out, KVPartition* partition, KVDisk* disk,
                const KVPartitionList& partitions, ScanResult* result)
{
    const size_t kept = out.size();
    int code = 0;
    bool readable = true;
    uint64_t damaged = 0;
    switch (mode) {
    case ScanMode::Undelete:
        // Nothing to read: the partition is not scanned, and no failure reported.
        readable = partition == nullptr || ReadsFileSystem(partition);
        if (readable) {
            code = RunMode(mode, out, partition, disk, partitions);
            damaged = partition != nullptr ? partition->GetDamagedRecordCount() : 0;
        }
        readable = readable && code >= 0;
        break;
    case ScanMode::Recbin: {
        KVPartitionList read;
        for (const auto& p : partitions)
            if (ReadsFileSystem(p.get()))
                read.push_back(p);
        readable = partitions.empty() || !read.empty();
        code = RunMode(mode, out, partition, disk, read);
        for (const auto& p : read)
            damaged += p->GetDamagedRecordCount();
        break;
    }
    case ScanMode::Unformat:
    case ScanMode::Deep:
        // Traces and signatures need no file system: the scan goes on, and
        // tells of it only when it finds nothing.
        code = RunMode(mode, out, partition, disk, partitions);
        readable = partition == nullptr || ReadsFileSystem(partition);
        break;
    default:
        code = RunMode(mode, out, partition, disk, partitions);
        break;
    }
    ScanResult r;
    r.damagedRecords = damaged;
    if (AnythingFound(out, kept))
        r.outcome = ScanOutcome::Found;
    else if (!readable)
        r.outcome = ScanOutcome::NoFileSystem;
    else if (damaged != 0)
        r.outcome = ScanOutcome::RecordsDamaged;
    else
        r.outcome = ScanOutcome::NothingFound;
    if (result != nullptr)
        *result = r;
    return code;
}
