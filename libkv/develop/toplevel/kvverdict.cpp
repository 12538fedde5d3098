#include "kvverdict.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kvtaskstatus.h"

namespace {

KVContentCheck g_contentCheck = nullptr;

std::vector<KVDiskExtent> DiskExtentsOf(KVFileDescriptor& file)
{
    std::vector<KVDiskExtent> extents;
    for (const auto& block : file.GetDataBlocks())
        if (block)
            block->AppendDiskExtents(extents);
    return extents;
}

// True when [offset, offset + size) lies inside the sorted, disjoint `free`.
bool InFreeSpace(const std::vector<KVDiskExtent>& free, uint64_t offset, uint64_t size)
{
    // The free range that starts at or before `offset`.
    auto it = std::upper_bound(free.begin(), free.end(), offset,
                               [](uint64_t at, const KVDiskExtent& e) { return at < e.offset; });
    if (it == free.begin())
        return false;
    --it;
    uint64_t end = it->offset + it->size;
    if (offset >= end)
        return false;
    // Neighbouring free ranges may continue one another.
    while (end < offset + size) {
        ++it;
        if (it == free.end() || it->offset != end)
            return false;
        end = it->offset + it->size;
    }
    return true;
}

// Files whose runs share bytes with another file's.
void MarkSharedRuns(const std::vector<KVFileDescriptor*>& files)
{
    // Names of one file (hard links, an entry left behind by a move) read
    // the same runs for the same size: one owner.
    std::map<std::pair<std::vector<KVDiskExtent>, uint64_t>, size_t> owners;
    struct Piece {
        uint64_t offset, end;
        size_t owner;
    };
    std::vector<Piece> pieces;
    std::vector<std::vector<KVFileDescriptor*>> named;
    for (KVFileDescriptor* f : files) {
        if (f == nullptr || f->IsFolder())
            continue;
        std::vector<KVDiskExtent> extents = DiskExtentsOf(*f);
        if (extents.empty())
            continue;
        auto [it, added] = owners.emplace(std::make_pair(extents, f->GetFileSize()), named.size());
        if (added) {
            named.emplace_back();
            for (const KVDiskExtent& e : extents)
                pieces.push_back({e.offset, e.offset + e.size, it->second});
        }
        named[it->second].push_back(f);
    }
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    auto deleted = [&](size_t owner) {
        for (KVFileDescriptor* f : named[owner])
            if (f->IsDeleted())
                return true;
        return false;
    };
    std::vector<bool> contested(named.size(), false);
    auto contest = [&](size_t a, size_t b) {
        // A live file's claim stands against a deleted one's.
        const bool da = deleted(a), db = deleted(b);
        if (da || !db)
            contested[a] = true;
        if (db || !da)
            contested[b] = true;
    };
    // The pieces still open at the current offset, by their end.
    std::multimap<uint64_t, size_t> open;
    for (const Piece& p : pieces) {
        open.erase(open.begin(), open.upper_bound(p.offset));
        for (const auto& [end, owner] : open)
            if (owner != p.owner)
                contest(owner, p.owner);
        open.emplace(p.end, p.owner);
    }
    for (size_t i = 0; i < named.size(); ++i)
        if (contested[i])
            for (KVFileDescriptor* f : named[i])
                f->AddVerdict(VerdictOverwritten);
}

}  // namespace

void SetContentCheck(KVContentCheck check)
{
    g_contentCheck = check;
}

void JudgeFoundFiles(KVDirTree& tree, KVPartition* live, KVJudgeScope scope)
{
    JudgeFoundFiles(tree.GetAllFiles(), live, scope);
}

void JudgeFoundFiles(const std::vector<KVFileDescriptor*>& files, KVPartition* live, KVJudgeScope scope)
{
    if (live != nullptr) {
        // Only the reader that found them may guess again: traces of an
        // earlier volume follow that volume's geometry, not the live one's.
        if (scope == KVJudgeScope::DeletedFiles) {
            std::vector<KVFileDescriptor*> deleted;
            for (KVFileDescriptor* f : files)
                if (f->IsDeleted())
                    deleted.push_back(f);
            live->SettleDeletedFiles(deleted);
        }

        std::vector<KVDiskExtent> free;
        if (live->FreeExtents(free)) {
            std::sort(free.begin(), free.end());
            for (KVFileDescriptor* f : files) {
                if (f->IsFolder() || (scope == KVJudgeScope::DeletedFiles && !f->IsDeleted()))
                    continue;
                for (const KVDiskExtent& e : DiskExtentsOf(*f))
                    if (!InFreeSpace(free, e.offset, e.size)) {
                        f->AddVerdict(VerdictOverwritten);
                        break;
                    }
            }
        }
    }
    MarkSharedRuns(files);
    for (KVFileDescriptor* f : files) {
        if (f->IsFolder())
            continue;
        if (f->GetDataSize() < f->GetFileSize())
            f->AddVerdict(VerdictPartial);
        if (g_TaskStatus.IsStopRequested())
            continue;
        if (g_contentCheck == nullptr || (f->GetVerdict() & VerdictPartial) != 0)
            continue;
        switch (g_contentCheck(*f)) {
        case KVContentJudgement::Damaged: f->AddVerdict(VerdictDamaged); break;
        case KVContentJudgement::Whole:
            if (scope == KVJudgeScope::AllFiles)
                f->ClearVerdict(VerdictGuessed);
            break;
        case KVContentJudgement::NotJudged: break;
        }
    }
}
