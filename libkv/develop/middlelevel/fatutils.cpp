#include "fatutils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <iterator>
#include <set>
#include <sstream>
#include <unordered_set>

#include "fat_layout.h"
#include "kvdirtree.h"
#include "kvtaskstatus.h"
#include "logger.h"

namespace {

std::atomic<FATUtils::DirHeaderCheck> g_dirHeaderCheck{nullptr};
std::atomic<FATUtils::CorruptedDirFixer> g_corruptedDirFixer{nullptr};

std::string Dump(const KVFileDescriptor& file)
{
    std::ostringstream os;
    os << file;
    return os.str();
}

std::string Hex(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

std::string LowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Where a directory lies: its first block's disk offset, or its ID without blocks.
std::pair<int, uint64_t> DirKey(KVFileDescriptor& dir)
{
    if (dir.GetDataBlockNum() != 0) {
        if (auto* run = dynamic_cast<KVCommonDataBlock*>(dir.GetDataBlocks().front().get()))
            return {1, run->GetOffset()};
    }
    return {0, static_cast<uint64_t>(dir.GetID())};
}

// One directory walk: the directories already read (a damaged volume may link
// a directory into itself or reach one twice) and whether a stop ended it.
struct DirWalk {
    std::set<std::pair<int, uint64_t>> read;
    bool stopped = false;
};

void ReadDirectoryInto(const boost::shared_ptr<KVFileDescriptor>& dir, KVFATPartition& fat, int recursive,
                       int deletedOnly, KVFileList& out, DirWalk& walk);

bool IsDotName(const std::string& name)
{
    return name == "." || name == "..";
}

}  // namespace

bool IsRecycleBinFolder(const boost::shared_ptr<KVFileDescriptor>& file)
{
    if (!file || !file->IsFolder())
        return false;
    std::string name = file->GetName();
    for (char& c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return name == "$RECYCLE.BIN" || name == "RECYCLER";
}

bool KVFATUtils::IsBlockValidDir(const KVDataBlockList& blocks)
{
    if (blocks.empty() || !blocks.front())
        return false;
    uint8_t head[64] = {};
    const int64_t size = blocks.front()->GetSize();
    if (size > 0)
        blocks.front()->Read(reinterpret_cast<char*>(head), 0, static_cast<int>(std::min<int64_t>(size, 64)));
    FATUtils::DirHeaderCheck check = g_dirHeaderCheck.load();
    if (check == nullptr)
        check = FATUtils::BuiltInDirHeaderCheck;
    if (check(head, sizeof head))
        return true;
    std::string line = ">>> KVFATUtils::IsBlockValidDir: invalid 32bit as an dir entry\n";
    char b[8];
    for (int i = 0; i < 64; ++i) {
        std::snprintf(b, sizeof b, "0x%x ", head[i]);
        line += b;
        if (i == 15 || i == 31 || i == 47)
            line += "\n";
    }
    log_info(line);
    return false;
}

void FATUtils::SetDirHeaderCheck(DirHeaderCheck check)
{
    g_dirHeaderCheck.store(check);
}

void FATUtils::SetCorruptedDirFixer(CorruptedDirFixer fixer)
{
    g_corruptedDirFixer.store(fixer);
}

bool FATUtils::BuiltInDirHeaderCheck(const uint8_t* data, size_t size)
{
    return data != nullptr && size >= 2 * FAT_DIR_ENTRY_SIZE && std::memcmp(data, ".          ", FAT_DE_NAME_LEN) == 0 &&
           fat_de_attr(data) == FAT_ATTR_DIRECTORY &&
           std::memcmp(data + FAT_DIR_ENTRY_SIZE, "..         ", FAT_DE_NAME_LEN) == 0 &&
           fat_de_attr(data + FAT_DIR_ENTRY_SIZE) == FAT_ATTR_DIRECTORY;
}

// ---------------------------------------------------------------- entry tables

boost::shared_ptr<KVDirEntryTable> FATUtils::ReadEntriesTable(const uint8_t* data, int count,
                                                              boost::shared_ptr<KVDirEntryTable>& table,
                                                              KVDirEntry::Rule rule, int unit)
{
    if (data == nullptr || count < 0 || count % FAT_DIR_ENTRY_SIZE != 0 || unit < 0 || unit % FAT_DIR_ENTRY_SIZE != 0) {
        log_warning(">>> FATUtils::ReadEntriesTable: empty buffer pointer or wrong bytes_count.");
        return table;
    }
    if (!table)
        table.reset(new KVDirEntryTable);
    static const uint8_t kZero[FAT_DIR_ENTRY_SIZE] = {};
    const int n = count / static_cast<int>(FAT_DIR_ENTRY_SIZE);
    const int perUnit = unit == 0 ? n : unit / static_cast<int>(FAT_DIR_ENTRY_SIZE);
    int start = 0;
    bool mayStart = true;
    for (int i = 0; i < n; ++i) {
        const uint8_t* raw = data + FAT_DIR_ENTRY_SIZE * static_cast<size_t>(i);
        if (std::memcmp(raw, kZero, FAT_DIR_ENTRY_SIZE) == 0) {
            // The end of this unit's entries; a name cannot run on past it.
            i = (i / perUnit + 1) * perUnit - 1;
            start = i + 1;
            mayStart = true;
            continue;
        }
        boost::shared_ptr<KVDirEntry> entry = KVDirEntry::CreateEntry(raw, rule);
        if (!entry) {
            log_warning(">>> FATUtils::ReadEntriesTable: Skipping an directory entry due to unrecognized format.");
            if (mayStart)
                start = i + 1;
            continue;
        }
        if (entry->IsLongEntry()) {
            if (mayStart) {
                start = i;
                mayStart = false;
            }
            continue;
        }
        // Only the long entries that carry this short entry's name join it.
        const int joined = KVDirEntry::LongEntriesOf(data + FAT_DIR_ENTRY_SIZE * static_cast<size_t>(start), i - start);
        if (joined < i - start)
            log_info(">>> FATUtils::ReadEntriesTable: " + std::to_string(i - start - joined) +
                     " long-name entries of another name before a short entry, left out.");
        boost::shared_ptr<KVDirEntryGroup> group =
            KVDirEntry::InitEntriesGroup(data + FAT_DIR_ENTRY_SIZE * static_cast<size_t>(i - joined), joined + 1, rule);
        if (group && !group->empty())
            table->push_back(group);
        else
            log_warning(">>> KVDirEntry: ReadEntriesTable: skip an entry group.");
        start = i + 1;
        mayStart = true;
    }
    return table;
}

// ---------------------------------------------------------------- root and recycle bin

boost::shared_ptr<KVFileDescriptor> FATUtils::GetRootDirectory(KVFATPartition& fat)
{
    KVDataBlockList blocks;
    uint64_t size = 0;
    if (fat.GetFATKind() == KVFATPartition::kKindFAT32) {
        GenerateBlockList(fat.GetRootCluster(), fat, &blocks, kMaxDirBytes);
        MergeDataBlocks(blocks);
        size = GetDataBlocksSize(blocks);
    } else {
        // FAT12 and FAT16: the fixed root area after the FATs; it needs no
        // FAT to be read.
        size = uint64_t{fat.GetRootEntries()} * FAT_DIR_ENTRY_SIZE;
        if (size != 0 && fat.GetRootStart() != 0 && fat.GetRootStart() + size <= fat.GetDataStart())
            blocks.push_back(boost::shared_ptr<KVFileDataBlock>(
                new KVCommonDataBlock(fat.GetOffset() + fat.GetRootStart(), size, fat.GetDisk())));
        else
            size = 0;
    }
    return boost::shared_ptr<KVFileDescriptor>(new KVFileDescriptor(
        KVFileDescriptor::RootID, KVFileDescriptor::RootID, true, "FAT_ROOT", static_cast<int64_t>(size), 0, 0,
        false, blocks, false));
}

boost::shared_ptr<KVFileDescriptor> FATUtils::FindRecycleBin(KVFATPartition& fat)
{
    boost::shared_ptr<KVFileDescriptor> deleted;
    boost::shared_ptr<KVFileList> items = ReadDirectory(GetRootDirectory(fat), fat, 0, 0, {});
    if (items)
        for (const auto& item : *items)
            if (IsRecycleBinFolder(item)) {
                if (!item->IsDeleted())
                    return item;
                if (!deleted)
                    deleted = item;
            }
    return deleted;
}

boost::shared_ptr<KVFileList> FATUtils::ListRecycleBin(KVFATPartition& fat)
{
    boost::shared_ptr<KVFileList> items = ReadDirectory(GetRootDirectory(fat), fat, 0, 0, {});
    // The root is read to find the bins: only their own records count.
    fat.ResetDamagedRecordCount();
    boost::shared_ptr<KVFileList> out(new KVFileList);
    if (!items)
        return out;
    for (const auto& bin : *items) {
        if (!IsRecycleBinFolder(bin))
            continue;
        if (bin->IsCorrupted())
            fat.CountDamagedRecord();
        KVFileList found;
        ReadDirectory(bin, fat, 1, 1, boost::shared_ptr<KVFileList>(&found, [](KVFileList*) {}));
        if (found.empty())
            continue;
        // The folder itself, so that what it holds has its place in a tree.
        out->push_back(bin);
        out->splice(out->end(), found);
    }
    return out;
}

// ---------------------------------------------------------------- chains

void FATUtils::GenerateBlockList(uint32_t firstCluster, KVFATPartition& fat, KVDataBlockList* list,
                                 uint64_t maxBytes)
{
    std::ostringstream addr;
    addr << static_cast<const void*>(list);
    if (firstCluster < 2 || list == nullptr) {
        log_error(">>> FATUtils::GenerateBlockList: invalid cluster_num or empty list pointer.");
        log_error("cluster_num: " + std::to_string(firstCluster) + "pointer to list: " + addr.str());
        return;
    }
    const uint32_t last = fat.GetLastCluster();
    const bool bounded = last >= 2;
    if (bounded && firstCluster > last) {
        log_error(">>> FATUtils::GenerateBlockList: cluster " + std::to_string(firstCluster) +
                  " lies outside the volume (last cluster " + std::to_string(last) + ").");
        return;
    }
    const uint32_t clusterSize = fat.GetClusterSize();
    uint64_t maxClusters = bounded ? uint64_t{last} - 1 : UINT64_MAX;
    bool limitedBySize = false;
    if (maxBytes != UINT64_MAX && clusterSize != 0) {
        const uint64_t wanted = std::max<uint64_t>(1, maxBytes / clusterSize + (maxBytes % clusterSize != 0));
        if (wanted < maxClusters) {
            maxClusters = wanted;
            limitedBySize = true;
        }
    }

    std::unordered_set<uint32_t> seen;
    uint32_t cluster = firstCluster;
    for (uint64_t taken = 0;;) {
        list->push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(
            fat.GetOffset() + fat.ClusterToOffset(cluster), clusterSize, fat.GetDisk())));
        seen.insert(cluster);
        ++taken;
        if (fat.IsFATAvailable() != 1)
            break;
        const uint32_t next = fat.GetFATEntry(cluster);
        if (next == 0 || next == 1)
            break;
        if (taken >= maxClusters) {
            if (!limitedBySize)
                log_warning(">>> FATUtils::GenerateBlockList: chain from cluster " + std::to_string(firstCluster) +
                            " is longer than the volume; cut.");
            break;
        }
        if (bounded && next > last) {
            log_warning(">>> FATUtils::GenerateBlockList: chain from cluster " + std::to_string(firstCluster) +
                        " leaves the volume at cluster " + std::to_string(next) + "; cut.");
            break;
        }
        if (!seen.insert(next).second) {
            log_warning(">>> FATUtils::GenerateBlockList: chain from cluster " + std::to_string(firstCluster) +
                        " runs in a circle at cluster " + std::to_string(next) + "; cut.");
            break;
        }
        cluster = next;
    }
}

// ---------------------------------------------------------------- descriptors

namespace {

// A deleted file keeps only its first cluster: its other clusters are taken
// to be the free ones that follow it, those in use again by other files
// skipped, and those of `others` (clusters that start another deleted
// entry) it tells to leave out, until the file's size is covered. Only a chain of that
// one cluster, itself free, grows, and only for a size the data area can
// hold; a FAT that is there but not decoded tells no cluster's state, so
// nothing grows there. Appends the clusters to `blocks` and returns the
// bytes they then hold: short of `size` when the free clusters ran out,
// which makes the copy a partial one. `straight` tells whether the clusters
// taken follow the first one without a gap: anything else is a guess.
// Clusters where other deleted entries start, each with a test whether the
// walk must leave it out.
struct OtherStarts {
    const std::set<uint32_t>* clusters = nullptr;
    std::function<bool(uint32_t)> leaveOut;
};

uint64_t FollowFreeClusters(KVFATPartition& fat, uint32_t firstCluster, uint64_t total, uint64_t size,
                            KVDataBlockList& blocks, const OtherStarts* others = nullptr, bool* straight = nullptr)
{
    if (straight != nullptr)
        *straight = true;
    const uint64_t clusterSize = fat.GetClusterSize();
    const uint64_t last = fat.GetLastCluster();
    const bool undecoded = fat.IsFATAvailable() == 1 && fat.GetFATEntrySize() == 0;
    if (undecoded || blocks.empty() || clusterSize == 0 || total > clusterSize || last < 2 ||
        size > (last - 1) * clusterSize || !fat.IsClusterFree(firstCluster))
        return total;
    uint64_t need = (size - total + clusterSize - 1) / clusterSize;
    const uint64_t next = uint64_t{firstCluster} + 1;
    uint64_t expected = next;  // the cluster a straight walk takes next
    auto take = [&](uint64_t from, uint64_t to) {
        const uint64_t n = std::min(need, to - from + 1);
        if (from != expected && straight != nullptr)
            *straight = false;
        blocks.push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(
            fat.GetOffset() + fat.ClusterToOffset(from), n * clusterSize, fat.GetDisk())));
        total += n * clusterSize;
        need -= n;
        expected = from + n;
    };
    const auto& runs = fat.GetFreeClusterMap();
    auto run = runs.upper_bound(static_cast<uint32_t>(std::min<uint64_t>(next, UINT32_MAX)));
    if (run != runs.begin() && std::prev(run)->second >= next)
        --run;
    for (; run != runs.end() && need != 0; ++run) {
        uint64_t from = std::max<uint64_t>(run->first, next);
        const uint64_t to = std::min<uint64_t>(run->second, last);
        if (from > to)
            continue;
        // Each cluster that starts another deleted entry splits the run.
        if (others != nullptr && others->clusters != nullptr) {
            const std::set<uint32_t>& starts = *others->clusters;
            for (auto o = starts.lower_bound(static_cast<uint32_t>(from)); o != starts.end() && *o <= to && need != 0;
                 ++o) {
                if (*o == firstCluster || !others->leaveOut(*o))
                    continue;
                if (*o > from)
                    take(from, *o - 1);
                from = uint64_t{*o} + 1;
            }
        }
        if (from <= to && need != 0)
            take(from, to);
    }
    MergeDataBlocks(blocks);
    return total;
}

}  // namespace

bool FATUtils::ItemOfGroup(const KVDirEntryGroup& group, bool recycleItems, DirItem& item)
{
    size_t longCount = 0;
    while (longCount < group.size() && group[longCount] && group[longCount]->IsLongEntry())
        ++longCount;
    if (group.size() - longCount != 1 || !group.back()) {
        log_warning(">>> FATUtils::GenerateFileDescriptor: invalid entries-empty or wrong order");
        return false;
    }
    const KVDirEntry& s = *group.back();
    const std::string shortName = s.GetName();
    const std::string ext = s.GetExtension();
    const uint32_t firstCluster = s.GetFirstCluster();
    const uint32_t size = s.GetFileSize();
    const bool folder = s.IsDirectory();

    if ((!shortName.empty() || !ext.empty()) && !folder && (size == 0 || firstCluster == 0)) {
        log_warning(">>> FATUtils::GenerateFileDescriptor: skip non-directory file with 0 size or 0 cluster.");
        log_warning(shortName + (ext.empty() ? "" : "." + ext) + "\tID: " + std::to_string(firstCluster) +
                    "\tSize: " + std::to_string(size));
        return false;
    }

    std::string name;
    if (longCount == 0) {
        const auto* shortEntry = dynamic_cast<const KVDirEntryShort*>(&s);
        name = shortEntry != nullptr ? shortEntry->ItemName(recycleItems)
                                     : LowerAscii(shortName + (ext.empty() ? "" : "." + ext));
    } else {
        // Disk order is the reverse of name order; join the UTF-16 pieces
        // first, so a character split between two entries survives.
        std::u16string units;
        for (size_t i = longCount; i-- > 0;) {
            if (auto* piece = dynamic_cast<const KVDirEntryLong*>(group[i].get()))
                units += piece->GetUnits();
        }
        name = Utf8ToGbk(Utf16UnitsToUtf8(units));
    }
    if (name == "System Volume Information")
        return false;

    bool deleted = true;
    for (const auto& e : group)
        deleted = deleted && e->IsDeleted();
    item.name = name;
    item.shortName = shortName;
    item.extension = ext;
    item.firstCluster = firstCluster;
    item.size = size;
    item.attributes = fat_de_attr(s.GetRaw());
    item.folder = folder;
    item.deleted = deleted;
    item.modifyTime = EntryTimeToUnix(s.GetModifyTime());
    item.createTime = EntryTimeToUnix(s.GetCreateTime());
    return true;
}

std::vector<FATUtils::DirItem> FATUtils::ParseDirItems(const uint8_t* data, size_t size, const DirParse& how)
{
    std::vector<DirItem> items;
    const uint64_t whole = std::min<uint64_t>(size, kMaxDirBytes) / FAT_DIR_ENTRY_SIZE * FAT_DIR_ENTRY_SIZE;
    if (data == nullptr || whole == 0)
        return items;
    boost::shared_ptr<KVDirEntryTable> table;
    ReadEntriesTable(data, static_cast<int>(whole), table, how.rule, how.unit);
    if (!table || table->empty()) {
        log_warning(">>> FATUtils::ParseDirItems: empty entry table.");
        return items;
    }
    for (const auto& group : *table) {
        DirItem item;
        if (group && ItemOfGroup(*group, how.recycleItems, item))
            items.push_back(std::move(item));
    }
    if (how.wholeDirectory && !items.empty()) {
        if (items.size() >= 2 && items[0].name == "." && items[1].name == "..")
            items.erase(items.begin(), items.begin() + 2);
        else if (items[0].folder && items[0].firstCluster == 0)
            items.erase(items.begin());  // the volume label
    }
    return items;
}

boost::shared_ptr<KVFileDescriptor> FATUtils::FileOfItem(const DirItem& entry, KVFATPartition& fat, int64_t parentId)
{
    DirItem item = entry;
    if (!fat.HasClusterHighHalf())
        item.firstCluster &= 0xFFFF;
    // Only what the file needs of its chain: the rest would be cut anyway.
    KVDataBlockList blocks;
    GenerateBlockList(item.firstCluster, fat, &blocks, item.folder ? kMaxDirBytes : item.size);
    MergeDataBlocks(blocks);
    const uint64_t total = GetDataBlocksSize(blocks);

    bool guessed = false;
    if (!item.folder && item.firstCluster != 0) {
        bool straight = true;
        if (total < item.size &&
            FollowFreeClusters(fat, item.firstCluster, total, item.size, blocks, nullptr, &straight) < item.size) {
            log_warning(">>> FATUtils::GenerateFileDescriptor: Adding file size failed.");
            log_warning(item.name + " : " + std::to_string(item.size));
        }
        // Without the volume's own table nothing tells which clusters were
        // free: even one run from the first is a guess (a formatted volume's
        // traces, a lost volume).
        guessed = !straight || (GetDataBlocksSize(blocks) > total && !fat.FreeMapFromTable());
        if (GetDataBlocksSize(blocks) > item.size)
            TruncateDataBlocks(blocks, item.size);
    }

    bool corrupted = false;
    if (item.folder && !IsDotName(item.shortName) && item.firstCluster != 0 && !KVFATUtils::IsBlockValidDir(blocks)) {
        blocks.clear();
        corrupted = true;
        log_warning(">>> FATUtils::GenerateFileDescriptor:Invalid entry for a directory found.");
        log_warning("Entry " + item.shortName + " with ID " + std::to_string(item.firstCluster) +
                    " does not have a valid directory in its data block.");
    }

    boost::shared_ptr<KVFileDescriptor> file(new KVFileDescriptor(item.firstCluster, parentId, item.folder, item.name,
                                                                  item.size, item.modifyTime, item.createTime, false,
                                                                  blocks, item.deleted));
    file->SetCorrupted(corrupted);
    if (guessed)
        file->AddVerdict(VerdictGuessed);
    return file;
}

boost::shared_ptr<KVFileDescriptor> FATUtils::GenerateFileDescriptor(const KVDirEntryGroup& group,
                                                                     KVFATPartition& fat, int64_t parentId,
                                                                     bool recycleItems)
{
    DirItem item;
    if (!ItemOfGroup(group, recycleItems, item))
        return {};
    return FileOfItem(item, fat, parentId);
}

void FATUtils::GenerateFileList(const std::vector<DirItem>& items, KVFATPartition& fat, KVFileList& list,
                                int64_t parentId)
{
    uint32_t order = 0;
    for (const DirItem& item : items) {
        list.push_back(FileOfItem(item, fat, parentId));
        list.back()->SetEntryOrder(++order);
        g_TaskStatus.SetDetailText("当前文件:" + item.name);
    }
}

void FATUtils::SettleDeletedFiles(KVFATPartition& fat, const std::vector<KVFileDescriptor*>& files)
{
    const uint64_t clusterSize = fat.GetClusterSize();
    std::vector<KVDiskExtent> free;
    if (clusterSize == 0 || !fat.FreeExtents(free))
        return;  // no table tells which clusters are free: nothing to weigh
    auto firstClusterOf = [&fat](KVFileDescriptor& f) -> uint32_t {
        if (f.GetDataBlocks().empty())
            return 0;
        const auto* run = dynamic_cast<const KVCommonDataBlock*>(f.GetDataBlocks().front().get());
        if (run == nullptr || run->IsFill() || run->GetOffset() < fat.GetOffset())
            return 0;
        return fat.OffsetToCluster(run->GetOffset() - fat.GetOffset());
    };
    // The clusters where a deleted entry of this volume starts, left out of
    // a file's walk where that entry's data cannot be the file's: the entry
    // was made after the file (a later creation time), so the file was in use
    // then and kept its clusters, or deleted and its clusters took the
    // entry's data; or the entry comes before the file's in their folder, so
    // it was there when the file was made (the file did not take its slot)
    // and the file was written around its clusters. Of an entry after the
    // file's, nothing tells: the file may have been written over it once it
    // was deleted, taking a slot before it.
    std::multimap<uint32_t, const KVFileDescriptor*> startOf;
    std::set<uint32_t> starts;
    for (KVFileDescriptor* f : files)
        if (f != nullptr && f->IsDeleted())
            if (const uint32_t c = firstClusterOf(*f); c != 0) {
                startOf.emplace(c, f);
                starts.insert(c);
            }
    auto notItsData = [](const KVFileDescriptor& b, const KVFileDescriptor& a) {
        if (b.GetCreateTime() > 0 && a.GetCreateTime() > 0 && b.GetCreateTime() > a.GetCreateTime())
            return true;
        return b.GetParentID() == a.GetParentID() && b.GetEntryOrder() != 0 && a.GetEntryOrder() != 0 &&
               b.GetEntryOrder() < a.GetEntryOrder();
    };
    for (KVFileDescriptor* f : files) {
        if (f == nullptr || f->IsFolder() || !f->IsDeleted())
            continue;
        const uint32_t first = firstClusterOf(*f);
        if (first == 0)
            continue;
        if (!fat.IsClusterFree(first)) {
            // Its first cluster is in use again: what it holds now is a live file's.
            f->AddVerdict(VerdictOverwritten);
            continue;
        }
        const uint64_t size = f->GetFileSize();
        if (size <= clusterSize)
            continue;
        OtherStarts others;
        others.clusters = &starts;
        others.leaveOut = [&](uint32_t cluster) {
            const auto [from, to] = startOf.equal_range(cluster);
            return std::any_of(from, to, [&](const auto& b) { return b.second != f && notItsData(*b.second, *f); });
        };
        KVDataBlockList blocks;
        blocks.push_back(boost::shared_ptr<KVFileDataBlock>(
            new KVCommonDataBlock(fat.GetOffset() + fat.ClusterToOffset(first), clusterSize, fat.GetDisk())));
        bool straight = true;
        FollowFreeClusters(fat, first, clusterSize, size, blocks, &others, &straight);
        if (GetDataBlocksSize(blocks) > size)
            TruncateDataBlocks(blocks, size);
        f->SetDataBlocks(blocks);
        f->ClearVerdict(VerdictGuessed);
        if (!straight)
            f->AddVerdict(VerdictGuessed);
    }
}

// ---------------------------------------------------------------- directories

namespace {

// One directory of the walk: its items, and how far the walk has gone
// through those it listed itself (what its subdirectories add comes after).
struct DirFrame {
    boost::shared_ptr<KVFileDescriptor> dir;
    KVFileList items;
    KVFileList::iterator next;
    size_t left = 0;
    bool holdsDeleted = false;
    bool inChild = false;  // `next` is a folder whose items are being read
    // 1 for a recycle-bin folder, 2 for a folder in it (a user's, which
    // holds the "$R" and "$I" items), and so on; 0 outside the recycle bin.
    int recycleDepth = 0;
};

// The bytes an end mark closes in a directory of clusters: a cluster, or
// the whole buffer when a cluster is no whole number of entries.
int EntryUnit(KVFATPartition& fat)
{
    const uint32_t clusterSize = fat.GetClusterSize();
    return clusterSize % FAT_DIR_ENTRY_SIZE != 0 || clusterSize > FATUtils::kMaxDirBytes
               ? 0
               : static_cast<int>(clusterSize);
}

// The directory's clusters as one stream of entries, at most kMaxDirBytes.
std::vector<uint8_t> ReadDirectoryBytes(KVFileDescriptor& dir)
{
    std::vector<uint8_t> bytes;
    for (const auto& block : dir.GetDataBlocks()) {
        if (!block || bytes.size() >= FATUtils::kMaxDirBytes)
            continue;
        const int64_t blockSize = block->GetSize();
        if (blockSize <= 0)
            continue;
        const uint64_t size = std::min<uint64_t>(static_cast<uint64_t>(blockSize), FATUtils::kMaxDirBytes - bytes.size());
        const size_t at = bytes.size();
        bytes.resize(at + size);
        block->Read(reinterpret_cast<char*>(bytes.data() + at), 0, static_cast<int>(size));
    }
    return bytes;
}

// Reads the items `dir` lists into `frame`; false when there is nothing to
// walk (no folder, no data, read before in this walk).
bool OpenDirectory(const boost::shared_ptr<KVFileDescriptor>& dir, KVFATPartition& fat, DirWalk& walk,
                   DirFrame& frame)
{
    if (!dir->IsFolder()) {
        log_info(">>> FATUtils::ReadDirectory: not a directory.");
        log_info(Dump(*dir));
        return false;
    }
    if (dir->GetDataBlockNum() == 0) {
        log_warning(">>> FATUtils::ReadDirectory: datablock list empty.");
        log_info(Dump(*dir));
        return false;
    }
    if (!walk.read.insert(DirKey(*dir)).second) {
        log_warning(">>> FATUtils::ReadDirectory: directory already read in this walk, skipped.");
        log_info(Dump(*dir));
        return false;
    }

    frame.dir = dir;
    KVFileList& items = frame.items;
    const int kind = fat.GetFATKind();
    // The fixed root area of FAT12/16 has no clusters: it is one unit.
    const bool fixedRoot = kind != KVFATPartition::kKindFAT32 && dir->GetID() == KVFileDescriptor::RootID;
    FATUtils::DirParse how;
    how.rule = KVDirEntry::Rule::Directory;
    how.unit = fixedRoot ? 0 : EntryUnit(fat);
    how.recycleItems = frame.recycleDepth == 2;
    how.wholeDirectory = true;
    const std::vector<uint8_t> bytes = ReadDirectoryBytes(*dir);
    FATUtils::GenerateFileList(FATUtils::ParseDirItems(bytes.data(), bytes.size(), how), fat, items, 0);

    if (!items.empty()) {
        for (auto it = items.begin(); it != items.end();) {
            KVFileDescriptor& item = **it;
            const int64_t id = item.GetID();
            const bool inUse = item.IsDeleted() &&
                               !(id >= 0 && id <= UINT32_MAX && fat.IsClusterFree(static_cast<uint32_t>(id)));
            if (inUse && (kind == KVFATPartition::kKindFAT16 || kind == KVFATPartition::kKindFAT12)) {
                it = items.erase(it);
                continue;
            }
            if (inUse && kind == KVFATPartition::kKindFAT32) {
                item.SetCorrupted(true);
                item.ClearDataBlocks();
            }
            ++it;
        }
        FATUtils::ResolveDuplicateIds(items, 1);
    }
    if (items.empty()) {
        log_info(">>> FATUtils::ReadDirectory: empty directory");
        log_info(Dump(*dir));
    }
    frame.next = items.begin();
    frame.left = items.size();
    return true;
}

// Whether the walk goes on with `item` (its checks and marks done): false
// for an item left out of the deleted-items count.
bool TakeItem(KVFileDescriptor& dir, KVFileDescriptor& item, KVFATPartition& fat, bool& holdsDeleted)
{
    item.SetParentID(dir.GetID());
    if (fat.GetFATKind() == KVFATPartition::kKindFAT32) {
        if (item.IsDeleted() && item.IsCorrupted() && item.IsFolder()) {
            if (FATUtils::CorruptedDirFixer fix = g_corruptedDirFixer.load())
                fix(fat, item);
            if (item.IsCorrupted()) {
                fat.CountDamagedRecord();
                return false;
            }
        }
    } else if (item.IsCorrupted()) {
        // Only a folder whose clusters hold no directory is corrupted here.
        fat.CountDamagedRecord();
        return false;
    }
    if (dir.IsDeleted())
        item.SetDeleted(true);
    else if (item.IsDeleted())
        holdsDeleted = true;
    return true;
}

void ReadDirectoryInto(const boost::shared_ptr<KVFileDescriptor>& dir, KVFATPartition& fat, int recursive,
                       int deletedOnly, KVFileList& out, DirWalk& walk)
{
    std::vector<DirFrame> stack(1);
    stack.back().recycleDepth = IsRecycleBinFolder(dir) ? 1 : 0;
    if (!OpenDirectory(dir, fat, walk, stack.back()))
        return;
    while (!stack.empty()) {
        DirFrame& frame = stack.back();
        if (frame.inChild) {
            frame.inChild = false;
            if ((*frame.next)->IsChecked())
                frame.holdsDeleted = true;
            ++frame.next;
            --frame.left;
            continue;
        }
        if (frame.left == 0) {
            // A directory is done: what it holds goes after its parent's items.
            if (!frame.items.empty()) {
                frame.dir->SetChecked(frame.holdsDeleted);
                if (deletedOnly && !frame.dir->IsChecked() && !frame.dir->IsDeleted())
                    frame.items.clear();
            }
            KVFileList done;
            done.splice(done.end(), frame.items);
            stack.pop_back();
            KVFileList& into = stack.empty() ? out : stack.back().items;
            into.splice(into.end(), done);
            continue;
        }
        const boost::shared_ptr<KVFileDescriptor> item = *frame.next;
        if (!TakeItem(*frame.dir, *item, fat, frame.holdsDeleted)) {
            ++frame.next;
            --frame.left;
            continue;
        }
        if (recursive && item->IsFolder() && !walk.stopped) {
            if (g_TaskStatus.IsStopRequested()) {
                g_TaskStatus.SetStopRequested(false);
                walk.stopped = true;
            } else {
                log_info(">>> FATUtils::ReadDirectory: reading subdirectory.");
                log_info(item->GetName() + " under " + frame.dir->GetName());
                g_TaskStatus.SetDetailText("当前文件:" + frame.dir->GetName());
                DirFrame child;
                child.recycleDepth = frame.recycleDepth > 0 ? frame.recycleDepth + 1
                                                            : (IsRecycleBinFolder(item) ? 1 : 0);
                if (OpenDirectory(item, fat, walk, child)) {
                    frame.inChild = true;
                    stack.push_back(std::move(child));  // `frame` is not used after this
                    continue;
                }
            }
        }
        if (item->IsChecked())
            frame.holdsDeleted = true;
        ++frame.next;
        --frame.left;
    }
}

}  // namespace

boost::shared_ptr<KVFileList> FATUtils::ReadDirectory(const boost::shared_ptr<KVFileDescriptor>& dir,
                                                      KVFATPartition& fat, int recursive, int deletedOnly,
                                                      boost::shared_ptr<KVFileList> list)
{
    if (!list)
        list.reset(new KVFileList);
    if (!dir) {
        log_info(">>> FATUtils::ReadDirectory: not a directory.");
        return list;
    }
    DirWalk walk;
    ReadDirectoryInto(dir, fat, recursive, deletedOnly, *list, walk);
    return list;
}

// ---------------------------------------------------------------- duplicate IDs

void FATUtils::ResolveDuplicateIds(KVFileList& list, int keepOne)
{
    if (list.empty())
        return;
    list.sort([](const boost::shared_ptr<KVFileDescriptor>& a, const boost::shared_ptr<KVFileDescriptor>& b) {
        return a->GetID() < b->GetID();
    });
    for (auto first = list.begin(); first != list.end();) {
        auto end = std::next(first);
        int n = 1;
        while (end != list.end() && (*end)->GetID() == (*first)->GetID()) {
            ++end;
            ++n;
        }
        if (n >= 2)
            ResolveDuplicates(n, list, first, end, keepOne);
        first = end;
    }
}

void FATUtils::ResolveDuplicates(int n, KVFileList& list, KVFileList::iterator first, KVFileList::iterator end,
                                 int keepOne)
{
    int undeleted = 0, folders = 0;
    std::ostringstream report;
    report << "******* " << n << " DUPLICATES FOUND *******\n";
    for (auto it = first; it != end; ++it) {
        report << **it;
        undeleted += !(*it)->IsDeleted();
        folders += (*it)->IsFolder();
    }
    report << "******* " << undeleted << " out of " << n << " not marked deleted, " << folders
           << " out of which are directories. *******\n";

    if (undeleted == 1) {
        for (auto it = first; it != end;)
            it = (*it)->IsDeleted() ? list.erase(it) : std::next(it);
        report << ">>> 1 undeleted file: only the undelete file is kept.\n";
    } else if (undeleted == 0 && (folders == 0 || folders == n)) {
        // Deleted files of different sizes are different files: the cluster
        // was written again after the first of them was deleted (a file
        // put into the holes others left). Each keeps its own name; the last
        // keeps the ID, the others take new ones.
        bool sizesDiffer = false;
        for (auto it = first; it != end && folders == 0; ++it)
            sizesDiffer = sizesDiffer || (*it)->GetFileSize() != (*first)->GetFileSize();
        if (keepOne && sizesDiffer) {
            for (auto it = first; it != std::prev(end); ++it)
                (*it)->SetID(KVDirTree::NewId());
            report << ">>> Deleted files of different sizes: each keeps its name, new reserved IDs assigned.\n";
        } else if (keepOne) {
            std::vector<std::string> names;
            for (auto it = first; it != end; ++it)
                names.push_back((*it)->GetName());
            std::string name;
            if (MergeDuplicateNames(names, name) == -1)
                name += std::to_string((*first)->GetID());
            auto keep = std::prev(end);
            (*keep)->SetName(name);
            list.erase(first, keep);
            report << ">>> All deleted directories(files): Filter the name, keep one entry only.\n"
                   << "new_name: " << name << "\n";
        } else {
            for (auto it = first; it != end; ++it)
                (*it)->SetID(KVDirTree::NewId());
            report << ">>> duplicate items under different directories, new reserved IDs assigned.\n";
        }
    } else {
        report << "### WARNING ###: unresolved duplicate situation\n"
               << n << " items. " << undeleted << " undeleted files. " << folders << " directories.\n";
        for (auto it = first; it != end; ++it)
            if (!(*it)->IsFolder())
                (*it)->SetID(KVDirTree::NewId());
        report << "#1: Files with the same ID are reassigned with new unique IDs\n";
        for (auto it = first; it != end;) {
            const bool drop = (*it)->IsDeleted() || ((*it)->IsFolder() && (*it)->GetDataBlockNum() == 0);
            it = drop ? list.erase(it) : std::next(it);
        }
        report << "#2: Deleted items and directories with no data block(corrupted) are removed.\n";
    }
    log_info(report.str());
}

int FATUtils::MergeDuplicateNames(const std::vector<std::string>& names, std::string& name)
{
    std::vector<std::string> kept(names);
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [](const std::string& s) { return s.find(".tmp") != std::string::npos; }),
               kept.end());
    if (kept.empty()) {
        name = "UNKNOWN_";
        return -1;
    }
    name.clear();
    for (const auto& s : kept)
        name += s;
    return 0;
}

bool FATUtils::IsValidClusterSize(uint32_t bytes)
{
    if (bytes == 0 || bytes % 512 != 0)
        return false;
    const uint32_t q = bytes / 512;
    return q <= 128 && (q & (q - 1)) == 0;
}

// ---------------------------------------------------------------- directory segments

int FATUtils::SegsToFiles(KVFATPartition& fat, const KVFileList& segments, int64_t parentId,
                          boost::shared_ptr<KVFileList> out, int readSubdirectories)
{
    if (segments.empty() || !out)
        return -1;
    g_TaskStatus.SetStatusText("从FAT目录碎片中读取文件");
    g_TaskStatus.SetStoppable(true);
    g_TaskStatus.SetTotal(segments.size());
    g_TaskStatus.SetDone(0);

    // A segment joined with the clusters that continue it is one stream of
    // entries; an end mark ends only the cluster it is in.
    DirParse how;
    how.unit = EntryUnit(fat);
    uint64_t useful = 0;
    for (const auto& segment : segments) {
        if (g_TaskStatus.IsStopRequested()) {
            g_TaskStatus.SetStopRequested(false);
            break;
        }
        g_TaskStatus.AddDone(1);
        if (!segment)
            continue;
        const int64_t folderId = KVDirTree::NewId();
        const std::vector<uint8_t> bytes = ReadDirectoryBytes(*segment);
        if (bytes.size() < FAT_DIR_ENTRY_SIZE) {
            log_warning(">>> FATUtils::SegsToFiles: unable to create directory entry table.");
            continue;
        }
        KVFileList files;
        GenerateFileList(ParseDirItems(bytes.data(), bytes.size(), how), fat, files, folderId);
        const uint64_t offset = segment->GetFirstBlockOffsetOnDiks() - fat.GetOffset();
        if (!files.empty()) {
            log_info("Directory Segment @ 0x" + Hex(offset) + " contains " + std::to_string(files.size()) +
                     " items\n");
            ResolveDuplicateIds(files, 1);
            out->splice(out->end(), files);
            out->push_back(KVDirTree::MakeFolder(folderId, parentId, "SEGDIR_" + std::to_string(useful)));
            ++useful;
        } else {
            log_info("Directory Segment @ 0x" + Hex(offset) + " is empty.\n");
        }
    }
    log_info("====== 一共有" + std::to_string(useful) + "个有效的目录碎片. ======");

    if (readSubdirectories) {
        const size_t present = out->size();
        auto it = out->begin();
        for (size_t i = 0; i < present; ++i, ++it) {
            const boost::shared_ptr<KVFileDescriptor> item = *it;
            const std::string name = item->GetName();
            if (!item->IsFolder() || IsDotName(name) || name.compare(0, 7, "SEGDIR_") == 0 || item->GetID() == 0)
                continue;
            ReadDirectory(item, fat, 1, 0, out);
            log_info("Reading directory: " + name);
        }
    }

    for (auto it = out->begin(); it != out->end();) {
        const int64_t id = (*it)->GetID();
        const bool free = id >= 0 && id <= UINT32_MAX && fat.IsClusterFree(static_cast<uint32_t>(id));
        it = (!(*it)->IsFolder() && !free) ? out->erase(it) : std::next(it);
    }
    return 0;
}

namespace FATUtils {

int32_t EntryTimeToUnix(const std::tm* t)
{
    if (t == nullptr || t->tm_mday == 0)
        return 0;
    std::tm c = *t;
    c.tm_isdst = -1;  // the zone's own rule for that date
    const time_t r = std::mktime(&c);
    if (r == static_cast<time_t>(-1) || r > INT32_MAX || r < INT32_MIN)
        return -1;
    return static_cast<int32_t>(r);
}

}  // namespace FATUtils
