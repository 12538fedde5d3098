#include "fatrebuild.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fat_layout.h"
#include "fatscan.h"
#include "fatutils.h"
#include "file_hint.h"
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

// Whether a short entry closes a long name of checksum `sum`. A deleted
// entry lost its first byte to the mark: one that may begin a name will do.
bool ClosesName(const uint8_t* raw, uint8_t sum)
{
    return raw[0] != FAT_DE_DELETED ? KVDirEntry::ShortNameChecksum(raw) == sum : KVDirEntry::DeletedFirstByte(raw, sum) >= 0;
}

// The order number of a long-name entry; 0 for a deleted one, whose mark
// took it.
int LongOrder(const uint8_t* raw)
{
    return raw[0] == FAT_DE_DELETED ? 0 : raw[0] & 0x1F;
}

// What the first and the last entries of one directory cluster tell about
// the clusters before and after it in its directory.
struct ClusterEdges {
    bool ends = false;  // an end mark: the directory goes on nowhere
    // A long name still open at the cluster's end: its checksum and the
    // order number of its last entry here.
    bool openTail = false;
    uint8_t tailSum = 0;
    int tailOrder = 0;
    // The long-name entries of one checksum the cluster starts with (maybe
    // none), and the short entry right after them.
    int leadCount = 0;
    uint8_t leadSum = 0;
    int leadOrder = 0;             // of the first of them
    bool leadStartsName = false;   // the first is flagged as a name's first
    bool leadFillsCluster = false; // nothing but them: the name goes on further
    bool hasCloser = false;
    uint8_t closer[11] = {};
};

ClusterEdges ReadEdges(const std::vector<uint8_t>& cluster)
{
    ClusterEdges e;
    const size_t n = cluster.size() / FAT_DIR_ENTRY_SIZE;
    auto at = [&](size_t i) { return cluster.data() + i * FAT_DIR_ENTRY_SIZE; };

    size_t i = 0;
    while (i < n && at(i)[0] != 0 && KVDirEntry::IsValidLongEntry(at(i)) && (i == 0 || at(i)[13] == e.leadSum)) {
        if (i == 0) {
            e.leadSum = at(i)[13];
            e.leadOrder = LongOrder(at(i));
            e.leadStartsName = at(i)[0] != FAT_DE_DELETED && (at(i)[0] & FAT_LFN_LAST) != 0;
        }
        ++e.leadCount;
        ++i;
    }
    e.leadFillsCluster = e.leadCount > 0 && i == n;
    if (i < n && at(i)[0] != 0 && KVDirEntry::IsValidShortEntry(at(i), KVDirEntry::Rule::Directory)) {
        e.hasCloser = true;
        std::memcpy(e.closer, at(i), sizeof e.closer);
    }

    bool open = false;
    for (i = 0; i < n; ++i) {
        const uint8_t* raw = at(i);
        if (raw[0] == 0) {
            e.ends = true;
            open = false;
            break;
        }
        if (!KVDirEntry::IsValidLongEntry(raw)) {
            open = false;
            continue;
        }
        const bool startsName = raw[0] != FAT_DE_DELETED && (raw[0] & FAT_LFN_LAST) != 0;
        if (!open || startsName || raw[13] != e.tailSum)
            e.tailSum = raw[13];
        open = true;
        e.tailOrder = LongOrder(raw);
    }
    e.openTail = open;
    return e;
}

// Whether `next` holds the rest of the long name `piece` leaves open. Live
// entries count down to 1 across the two; deleted ones have only their
// checksum to show.
bool ContinuesName(const ClusterEdges& piece, const ClusterEdges& next)
{
    if (!piece.openTail)
        return false;
    const bool closed = next.hasCloser && ClosesName(next.closer, piece.tailSum);
    // Only the short entry is left for the next cluster.
    if (next.leadCount == 0)
        return closed && piece.tailOrder <= 1;
    if (next.leadSum != piece.tailSum || next.leadStartsName || (!closed && !next.leadFillsCluster))
        return false;
    if (piece.tailOrder == 0 || next.leadOrder == 0)
        return true;
    return next.leadOrder == piece.tailOrder - 1 &&
           (closed ? next.leadCount == next.leadOrder : next.leadCount <= next.leadOrder);
}

// Whether `next` may simply follow a full cluster: it starts with an entry
// of its own, not with the middle of another name.
bool StartsAfresh(const ClusterEdges& next)
{
    return next.leadCount == 0 || next.leadStartsName || next.leadOrder == 0;
}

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

namespace {

// The bytes of a file's first cluster that tell its kind.
constexpr uint32_t kProbeBytes = 4096;

struct Geometry {
    uint32_t clusterSize = 0;
    uint64_t dataStart = 0;  // partition-relative
};

// What a geometry makes of a folder's entries: those whose first cluster
// begins what they say they are (a folder head naming that cluster, a file
// of a known kind starting with its header), and those whose first cluster
// does not.
struct Evidence {
    int confirmed = 0;
    int refuted = 0;
};

// The header checks by extension, made once per rebuild; null for kinds
// without a check.
class KindChecks {
public:
    KVFileType* For(std::string extension)
    {
        for (char& c : extension)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto it = types_.find(extension);
        if (it != types_.end())
            return it->second.get();
        std::unique_ptr<KVFileType> type;
        for (const file_type_entry* e = file_type_list; !extension.empty() && e->hint != nullptr; ++e) {
            if (extension == e->hint->extension) {
                type.reset(new KVFileType(extension));
                type->Init();
                break;
            }
        }
        return types_.emplace(extension, std::move(type)).first->second.get();
    }

private:
    std::map<std::string, std::unique_ptr<KVFileType>> types_;
};

// Weighs `g` by the live entries of the folder whose head lies at `headAt`
// (partition-relative): read as one cluster of that geometry.
Evidence Weigh(KVFATPartition& fat, uint64_t headAt, const Geometry& g, KindChecks& kinds)
{
    Evidence e;
    const uint64_t size = fat.GetSize();
    if (g.clusterSize > kMaxHeadBytes || headAt >= size || size - headAt < g.clusterSize)
        return e;
    std::vector<uint8_t> dir(g.clusterSize, 0);
    if (fat.Read(headAt, static_cast<int>(g.clusterSize), dir.data()) != static_cast<int>(g.clusterSize))
        return e;
    KVFileType dirType("fatdir");
    dirType.Init();
    std::vector<uint8_t> start(kProbeBytes, 0);
    // "." and ".." come first and name the folder and its parent.
    constexpr size_t kEntry = FAT_DIR_ENTRY_SIZE;
    for (size_t i = 2 * kEntry; i + kEntry <= dir.size(); i += kEntry) {
        const uint8_t* raw = dir.data() + i;
        if (raw[0] == 0)
            break;
        // A deleted file's clusters may have gone to another since.
        if (raw[0] == FAT_DE_DELETED || !KVDirEntry::IsValidShortEntry(raw, KVDirEntry::Rule::Directory))
            continue;
        boost::shared_ptr<KVDirEntry> entry = KVDirEntry::CreateEntry(raw, KVDirEntry::Rule::Directory);
        if (!entry || entry->IsLongEntry())
            continue;
        const uint64_t first = entry->GetFirstCluster();
        const bool folder = entry->IsDirectory();
        KVFileType* kind = folder ? &dirType : kinds.For(entry->GetExtension());
        if (first < 2 || kind == nullptr || (!folder && entry->GetFileSize() == 0))
            continue;
        const uint64_t at = g.dataStart + (first - 2) * g.clusterSize;
        if (first - 2 > (size - g.dataStart) / g.clusterSize || at >= size) {
            ++e.refuted;  // the entry's data would lie past the partition's end
            continue;
        }
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kProbeBytes, size - at));
        std::fill(start.begin(), start.end(), 0);
        if (fat.Read(at, static_cast<int>(n), start.data()) != static_cast<int>(n))
            continue;
        bool holds = false;
        if (folder) {
            boost::shared_ptr<KVDirEntry> dot = KVDirEntry::CreateEntry(start.data());
            holds = n >= 512 && FATUtils::CheckTraceType(dirType, start.data(), 512) && dot && !dot->IsLongEntry() &&
                    dot->GetFirstCluster() == first;
        } else {
            holds = kind->StartsFile(start.data(), n);
        }
        ++(holds ? e.confirmed : e.refuted);
    }
    return e;
}

// The geometry of the volume a lone folder head belongs to. The volume's own
// boot sector comes first: a card formatted again mostly keeps its geometry,
// and it is taken when the head lies exactly where its "." cluster does. Every
// valid cluster size with the data start it implies for the head is weighed
// too; one of them is taken instead when the folder's entries confirm it
// better, and on its own only when they confirm it more than they refute it.
// A boot sector that fits the head but that no entry confirms still wins
// over nothing: the folder is listed, with its contents as found.
bool GuessLoneHead(KVFileDescriptor& head, KVFATPartition& fat, KVFATPartition* volume, Geometry* out)
{
    const KVCommonDataBlock* run = FirstRun(head);
    const uint64_t partStart = fat.GetOffset();
    const uint64_t cluster = static_cast<uint32_t>(head.GetID());
    if (run == nullptr || cluster < 2 || run->GetOffset() < partStart)
        return false;
    const uint64_t headAt = run->GetOffset() - partStart;
    KindChecks kinds;

    bool bootFits = false;
    Geometry boot;
    Evidence bootEvidence;
    if (volume != nullptr && volume->IsInitialized() && volume->GetOffset() == partStart &&
        FATUtils::IsValidClusterSize(volume->GetClusterSize())) {
        boot.clusterSize = volume->GetClusterSize();
        boot.dataStart = volume->GetDataStart();
        bootFits = boot.dataStart != 0 && headAt >= boot.dataStart &&
                   (headAt - boot.dataStart) % boot.clusterSize == 0 &&
                   (headAt - boot.dataStart) / boot.clusterSize == cluster - 2;
        if (bootFits)
            bootEvidence = Weigh(fat, headAt, boot, kinds);
        log_info("FATUnformat: the volume's own geometry (cluster size " + std::to_string(boot.clusterSize) +
                 ", data start " + std::to_string(boot.dataStart) + ") " + (bootFits ? "fits" : "does not fit") +
                 " the lone folder head at 0x" + Hex(headAt) + ".");
    }

    Geometry best;
    Evidence bestEvidence;
    for (uint32_t size = 512; size <= kMaxHeadBytes; size *= 2) {
        if (bootFits && size == boot.clusterSize)
            continue;
        Geometry g;
        g.clusterSize = size;
        g.dataStart = FATUtils::CalcDataStart(partStart, head, static_cast<int>(size));
        if (g.dataStart == 0 || g.dataStart >= fat.GetSize())
            continue;
        const Evidence e = Weigh(fat, headAt, g, kinds);
        if (e.confirmed > e.refuted && e.confirmed > bestEvidence.confirmed) {
            best = g;
            bestEvidence = e;
        }
    }

    if (bootFits && bestEvidence.confirmed <= bootEvidence.confirmed) {
        if (bootEvidence.confirmed == 0)
            log_warning("FATUnformat: no entry of the lone folder head confirms the volume's geometry; "
                        "listed as found.");
        *out = boot;
        return true;
    }
    if (bestEvidence.confirmed == 0)
        return false;
    log_info("FATUnformat: " + std::to_string(bestEvidence.confirmed) +
             " entries of the lone folder head confirm cluster size " + std::to_string(best.clusterSize) +
             ", data start " + std::to_string(best.dataStart) + ".");
    *out = best;
    return true;
}

}  // namespace

int KVFATUtils::FakeFATPart(KVFileList& heads, KVFATPartition& fat, KVFATPartition* volume)
{
    if (heads.empty() || !heads.front())
        return -1;
    Geometry g;
    if (heads.size() == 1) {
        if (!GuessLoneHead(*heads.front(), fat, volume, &g)) {
            log_error(">>> KVFATUtils::FakeFATPart: no geometry fits the lone directory head");
            return -1;
        }
    } else {
        const int clusterSize = FATUtils::CalcClusterFromDirs(heads);
        if (clusterSize <= 0) {
            log_error(">>> KVFATUtils::FakeFATPart: calculate cluster size failed");
            return -1;
        }
        g.clusterSize = static_cast<uint32_t>(clusterSize);
        g.dataStart = FATUtils::CalcDataStart(fat.GetOffset(), *heads.front(), clusterSize);
    }
    const uint64_t dataStart = g.dataStart;
    const uint32_t clusterSize = g.clusterSize;
    const uint64_t size = fat.GetSize();
    // A data area that leaves no cluster inside the partition is no geometry either.
    if (dataStart == 0 || dataStart >= size || (size - dataStart) / clusterSize == 0) {
        log_error(">>> KVFATUtils::FakeFATPart: calculate data start failed");
        return -1;
    }
    const uint64_t last = std::min<uint64_t>((size - dataStart) / clusterSize + 1, UINT32_MAX);

    fat.SetFATAvailable(0);
    fat.SetClusterSize(clusterSize);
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

int FATUtils::LinkDirClusters(KVFATPartition& fat, KVFileList& heads, KVFileList& segments)
{
    const uint64_t clusterSize = fat.GetClusterSize();
    if (clusterSize < FAT_DIR_ENTRY_SIZE || clusterSize > kMaxDirBytes)
        return 0;

    struct Piece {
        boost::shared_ptr<KVFileDescriptor> item;
        uint64_t offset;
        bool head;
        ClusterEdges edges;
        int next = -1;
        int prev = -1;
    };
    std::vector<Piece> pieces;
    std::vector<uint8_t> cluster(clusterSize);
    auto add = [&](const boost::shared_ptr<KVFileDescriptor>& item, bool head) {
        const KVCommonDataBlock* run = item ? FirstRun(*item) : nullptr;
        if (run == nullptr || item->GetDataSize() != clusterSize)
            return;
        std::fill(cluster.begin(), cluster.end(), 0);
        item->ReadData(cluster.data(), 0, clusterSize);
        pieces.push_back({item, run->GetOffset(), head, ReadEdges(cluster)});
    };
    for (const auto& head : heads)
        add(head, true);
    for (const auto& segment : segments)
        add(segment, false);

    // Segments by disk offset, and by the checksum of the name they start in.
    std::map<uint64_t, int> byOffset;
    std::map<uint8_t, std::map<uint64_t, int>> byLeadSum;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].head)
            continue;
        byOffset.emplace(pieces[i].offset, static_cast<int>(i));
        const ClusterEdges& e = pieces[i].edges;
        if (e.leadCount > 0)
            byLeadSum[e.leadSum].emplace(pieces[i].offset, static_cast<int>(i));
        else if (e.hasCloser && e.closer[0] != FAT_DE_DELETED)
            byLeadSum[KVDirEntry::ShortNameChecksum(e.closer)].emplace(pieces[i].offset, static_cast<int>(i));
    }
    // A segment already following another, or the first of the chain that
    // `from` is in, cannot follow it.
    auto mayFollow = [&](int from, int to) {
        if (pieces[static_cast<size_t>(to)].prev >= 0)
            return false;
        int first = from;
        while (pieces[static_cast<size_t>(first)].prev >= 0)
            first = pieces[static_cast<size_t>(first)].prev;
        return first != to;
    };
    auto link = [&](int from, int to) {
        pieces[static_cast<size_t>(from)].next = to;
        pieces[static_cast<size_t>(to)].prev = from;
    };
    auto contiguous = [&](const Piece& p) {
        auto it = byOffset.find(p.offset + clusterSize);
        return it == byOffset.end() ? -1 : it->second;
    };

    // First the names left open at a cluster's end, the surest sign: the
    // cluster right after, else the nearest one further on, else the nearest
    // one before, that holds the rest of the name.
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        if (!p.edges.openTail || p.edges.ends)
            continue;
        const int from = static_cast<int>(i);
        auto fits = [&](int to) {
            return to >= 0 && mayFollow(from, to) && ContinuesName(p.edges, pieces[static_cast<size_t>(to)].edges);
        };
        int to = contiguous(p);
        if (!fits(to)) {
            to = -1;
            auto sums = byLeadSum.find(p.edges.tailSum);
            if (sums != byLeadSum.end()) {
                const auto& candidates = sums->second;
                for (auto it = candidates.upper_bound(p.offset); to < 0 && it != candidates.end(); ++it)
                    if (fits(it->second))
                        to = it->second;
                for (auto it = std::make_reverse_iterator(candidates.lower_bound(p.offset));
                     to < 0 && it != candidates.rend(); ++it)
                    if (fits(it->second))
                        to = it->second;
            }
        }
        if (to >= 0)
            link(from, to);
    }
    // Then full clusters whose directory goes on: the cluster right after,
    // when it starts with an entry of its own.
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        if (p.next >= 0 || p.edges.ends || p.edges.openTail)
            continue;
        const int to = contiguous(p);
        if (to >= 0 && mayFollow(static_cast<int>(i), to) && StartsAfresh(pieces[static_cast<size_t>(to)].edges))
            link(static_cast<int>(i), to);
    }

    // A directory is read up to kMaxDirBytes: a longer chain is cut, and
    // its rest starts a piece of its own.
    const uint64_t most = kMaxDirBytes / clusterSize;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].prev >= 0)
            continue;
        uint64_t n = 1;
        for (int at = static_cast<int>(i); pieces[static_cast<size_t>(at)].next >= 0;) {
            const int to = pieces[static_cast<size_t>(at)].next;
            if (++n > most) {
                pieces[static_cast<size_t>(at)].next = -1;
                pieces[static_cast<size_t>(to)].prev = -1;
                n = 1;
            }
            at = to;
        }
    }

    // Each chain becomes its first piece; the segments that follow another go.
    int joined = 0;
    std::set<const KVFileDescriptor*> taken;
    for (const Piece& p : pieces) {
        if (p.prev >= 0) {
            taken.insert(p.item.get());
            continue;
        }
        for (int to = p.next; to >= 0; to = pieces[static_cast<size_t>(to)].next) {
            p.item->AddDataBlock(pieces[static_cast<size_t>(to)].offset, clusterSize, fat.GetDisk());
            ++joined;
        }
    }
    segments.remove_if([&](const boost::shared_ptr<KVFileDescriptor>& s) { return taken.count(s.get()) != 0; });
    log_info("FATUtils::LinkDirClusters: " + std::to_string(joined) + " clusters joined to the directories before them.");
    return joined;
}

int FATUtils::FixCorruptedDir(KVFATPartition& fat, KVFileDescriptor& dir)
{
    const int64_t id = dir.GetID();
    if (!dir.IsCorrupted() || !dir.IsDeleted() || id < 0 || id > 65536)
        return -1;
    const uint32_t clusterSize = fat.GetClusterSize();
    const uint64_t last = fat.GetLastCluster();
    // "." and ".." must fit; an uninitialised volume has no clusters at all.
    if (clusterSize < 2 * FAT_DIR_ENTRY_SIZE)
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
        boost::shared_ptr<KVDirEntry> dotdot = KVDirEntry::CreateEntry(buffer.data() + FAT_DIR_ENTRY_SIZE);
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
    if (heads->empty() || partition == nullptr) {
        log_error(">>> Unformat FAT32: Unable to find enough FAT directories.");
        return -1;
    }

    g_TaskStatus.SetStatusText("计算FAT参数");
    g_TaskStatus.SetTotal(2);
    g_TaskStatus.SetDone(1);
    KVFATPartition fat(*partition);
    if (KVFATUtils::FakeFATPart(*heads, fat, dynamic_cast<KVFATPartition*>(partition)) != 0) {
        log_error(">>> Unformat FAT32: fail to guess FAT parameters from direcotry heads.");
        return -2;
    }
    log_info("计算出的FAT参数 :\n簇大小: " + std::to_string(fat.GetClusterSize()) + "\n数据块开始: " +
             std::to_string(fat.GetDataStart()) + "\n最大簇号: " + std::to_string(fat.GetLastCluster()));

    FATUtils::MergeDirSectors(fat, *heads, *segments);
    FATUtils::LinkDirClusters(fat, *heads, *segments);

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
    if (!heads || heads->empty() || !segments)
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
    // A lone head implies no cluster size: it is a set of its own, whose
    // geometry the volume's boot sector and the head's entries tell.
    if (heads.size() == 1) {
        boost::shared_ptr<GuessFAT> set(new GuessFAT);
        set->dirs.assign(heads.begin(), heads.end());
        fat_list_.push_back(set);
        return 0;
    }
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
