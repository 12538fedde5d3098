// FAT directories as found files: cluster chains as data blocks, entry
// groups as descriptors, directory listings (optionally recursive, optionally
// only what is deleted), the root and recycle-bin folders, descriptors that
// share an ID, and directory segments found on the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "fat_layout.h"
#include "kvdirentry.h"
#include "kvfatpartition.h"
#include "kvfiledescriptor.h"

// A folder that is the recycle bin: named "$RECYCLE.BIN" or "RECYCLER" in
// any case, live or deleted (a deleted "?RECYCLE.BIN" is read as "$recycle.bin").
bool IsRecycleBinFolder(const boost::shared_ptr<KVFileDescriptor>& file);

namespace KVFATUtils {
// True when the first block starts with the "." and ".." entries of a directory.
bool IsBlockValidDir(const KVDataBlockList& blocks);
}  // namespace KVFATUtils

namespace FATUtils {

// An entry's local date and time (as the machine's zone had it then, summer
// time included) as Unix seconds; 0 for an entry without a date (day 0), -1
// when it does not fit.
int32_t EntryTimeToUnix(const std::tm* t);

// A FAT directory holds at most 65536 entries; no more is read of one.
constexpr uint64_t kMaxDirBytes = 65536 * FAT_DIR_ENTRY_SIZE;

// What the reader needs of parts that live elsewhere. The file-type list
// provides the "fatdir" header check (its first check on a 64-byte buffer);
// until one is installed the same rule is checked here. The repair of a
// deleted FAT32 folder whose first cluster lost its high half is called when
// installed; without it such a folder stays corrupted. Set before scans start.
using DirHeaderCheck = bool (*)(const uint8_t* data, size_t size);
using CorruptedDirFixer = int (*)(KVFATPartition& fat, KVFileDescriptor& dir);
void SetDirHeaderCheck(DirHeaderCheck check);
void SetCorruptedDirFixer(CorruptedDirFixer fixer);
// The rule: 64 bytes or more, the first entry a folder "." (".", ten
// blanks), the second a folder ".." ("..", nine blanks).
bool BuiltInDirHeaderCheck(const uint8_t* data, size_t size);

// Splits a buffer of entries into groups appended to `table` (made when
// empty); returns the table, or `table` untouched for a bad buffer. The
// buffer is one stream: a name's entries may run on from one cluster into
// the next. An all-zero entry ends the entries of its `unit` (bytes, a
// cluster; 0: the whole buffer).
boost::shared_ptr<KVDirEntryTable> ReadEntriesTable(const uint8_t* data, int count,
                                                    boost::shared_ptr<KVDirEntryTable>& table,
                                                    KVDirEntry::Rule rule = KVDirEntry::Rule::Search,
                                                    int unit = 0);

// ---------------------------------------------------------------- the walk's core

// One item of a directory as its entries alone tell it, before any cluster
// of the volume is looked at.
struct DirItem {
    // The long name of its group of entries, else the 8.3 name as
    // KVDirEntryShort::ItemName gives it.
    std::string name;
    std::string shortName;  // the 8.3 base name (UTF-8), "." and ".." as they are
    std::string extension;
    uint32_t firstCluster = 0;
    uint32_t size = 0;
    uint8_t attributes = 0;
    bool folder = false;   // a directory, or the volume label
    bool deleted = false;  // every entry of the group is deleted
    // The short entry's local times as EntryTimeToUnix gives them.
    int32_t modifyTime = 0;
    int32_t createTime = 0;
};

// How a buffer of entries is read.
struct DirParse {
    KVDirEntry::Rule rule = KVDirEntry::Rule::Search;
    int unit = 0;  // bytes an end mark closes, as for ReadEntriesTable
    // The buffer lies in a user's folder of the recycle bin (see
    // GenerateFileDescriptor).
    bool recycleItems = false;
    // The buffer is a whole directory read through its chain: the "." and
    // ".." at its head, or the volume label heading a root, are no items.
    bool wholeDirectory = false;
};

// The items `size` bytes of entries at `data` list, in disk order: the
// entries split into groups (ReadEntriesTable), long names joined, deleted
// entries given back what they lost. Bytes past kMaxDirBytes and a last
// partial entry are not read. A group makes no item when it is broken, or is
// a file (not a folder) of size 0 or without a first cluster, or is named
// "System Volume Information". Reads nothing but the buffer.
std::vector<DirItem> ParseDirItems(const uint8_t* data, size_t size, const DirParse& how);
// The item of one group (long entries, then its short entry); false when
// the group makes none (see ParseDirItems).
bool ItemOfGroup(const KVDirEntryGroup& group, bool recycleItems, DirItem& item);

// A new folder descriptor (ID 0, "FAT_ROOT") holding the root directory.
boost::shared_ptr<KVFileDescriptor> GetRootDirectory(KVFATPartition& fat);
// The recycle-bin folder of the root directory, a live one before a deleted
// one, or an empty pointer.
boost::shared_ptr<KVFileDescriptor> FindRecycleBin(KVFATPartition& fat);
// Every recycle-bin folder of the root directory that holds something
// deleted, each followed by its items (recursively, only what is deleted at
// or below them); an empty list when there is none. The partition counts
// the folders it found damaged anew.
boost::shared_ptr<KVFileList> ListRecycleBin(KVFATPartition& fat);

// Appends one block per cluster of the chain from `firstCluster`. The chain
// ends at a free or end entry, a cluster outside the volume, a cluster seen
// before, after as many clusters as the volume has, or once `maxBytes` are covered.
void GenerateBlockList(uint32_t firstCluster, KVFATPartition& fat, KVDataBlockList* list,
                       uint64_t maxBytes = UINT64_MAX);

// Once every deleted file of `fat` is known (`files`: the deleted files and
// folders a listing found): a deleted file whose first cluster is in use
// again is overwritten; the later clusters of a longer one are taken again
// from the free clusters after its first, leaving out the clusters where
// another deleted entry starts whose data cannot be the file's (an entry
// made later, or one before the file's in their folder), and are guessed
// unless they follow the first one without a gap. Needs the volume's table
// (FreeExtents).
void SettleDeletedFiles(KVFATPartition& fat, const std::vector<KVFileDescriptor*>& files);

// The found file of an item of `fat`, its ID its first cluster (only the
// low half where `fat` has no high half, KVFATPartition::HasClusterHighHalf): the
// clusters of its chain as far as its size needs (a folder's up to
// kMaxDirBytes), a deleted file's continued over the free clusters after its
// first one; a folder whose first cluster holds no directory is corrupted
// and has no blocks.
boost::shared_ptr<KVFileDescriptor> FileOfItem(const DirItem& item, KVFATPartition& fat, int64_t parentId);
// The found file of one group (long entries, then its short entry), or
// empty. `recycleItems`: the group lies in a user's folder of the recycle
// bin, where deleted "$R"/"$I" items lost their "$" (KVDirEntryShort::ItemName).
boost::shared_ptr<KVFileDescriptor> GenerateFileDescriptor(const KVDirEntryGroup& group, KVFATPartition& fat,
                                                           int64_t parentId, bool recycleItems = false);
// Appends the found file of each item to `list`.
void GenerateFileList(const std::vector<DirItem>& items, KVFATPartition& fat, KVFileList& list, int64_t parentId);
// Appends the items of `dir` to `list` (made when empty), with those of its
// subdirectories when `recursive`; with `deletedOnly`, a live folder with
// nothing deleted at or below it contributes nothing. Honours stop requests
// between subdirectories. The clusters of a directory are read as one stream
// of entries (ParseDirItems); the walk keeps its own stack, so no depth of
// folders can exhaust the thread's. Returns the list.
boost::shared_ptr<KVFileList> ReadDirectory(const boost::shared_ptr<KVFileDescriptor>& dir, KVFATPartition& fat,
                                            int recursive, int deletedOnly, boost::shared_ptr<KVFileList> list);

// Sorts by ID and resolves each run of equal IDs: `keepOne` 1 merges a run of
// deleted items into one (one directory's listing), 0 gives new IDs (a tree).
void ResolveDuplicateIds(KVFileList& list, int keepOne);
void ResolveDuplicates(int n, KVFileList& list, KVFileList::iterator first, KVFileList::iterator end,
                       int keepOne);
// The distinct names that are not ".tmp" files, sorted and joined: 0; or
// "UNKNOWN_" and -1 when none is left.
int MergeDuplicateNames(const std::vector<std::string>& names, std::string& name);
// 512 times 1, 2, 4, ... 128.
bool IsValidClusterSize(uint32_t bytes);

// The entries of each directory segment (a cluster, or the clusters joined
// into one piece of a directory, read as one stream) under a made-up folder
// "SEGDIR_<n>" whose parent is `parentId`; appended to `out`.
// -1 when there are no segments or no output list, else 0.
int SegsToFiles(KVFATPartition& fat, const KVFileList& segments, int64_t parentId,
                boost::shared_ptr<KVFileList> out, int readSubdirectories);

}  // namespace FATUtils
