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
constexpr uint64_t kMaxDirBytes = 65536 * 32;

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

// A new folder descriptor (ID 0, "FAT_ROOT") holding the root directory.
boost::shared_ptr<KVFileDescriptor> GetRootDirectory(KVFATPartition& fat);
// The recycle-bin folder of the root directory, a live one before a deleted
// one, or an empty pointer.
boost::shared_ptr<KVFileDescriptor> FindRecycleBin(KVFATPartition& fat);
// Every recycle-bin folder of the root directory that holds something
// deleted, each followed by its items (recursively, only what is deleted at
// or below them); an empty list when there is none.
boost::shared_ptr<KVFileList> ListRecycleBin(KVFATPartition& fat);

// Appends one block per cluster of the chain from `firstCluster`. The chain
// ends at a free or end entry, a cluster outside the volume, a cluster seen
// before, after as many clusters as the volume has, or once `maxBytes` are covered.
void GenerateBlockList(uint32_t firstCluster, KVFATPartition& fat, KVDataBlockList* list,
                       uint64_t maxBytes = UINT64_MAX);

// The found file of one group (long entries, then its short entry), or
// empty. `recycleItems`: the group lies in a user's folder of the recycle
// bin, where deleted "$R"/"$I" items lost their "$" (KVDirEntryShort::ItemName).
boost::shared_ptr<KVFileDescriptor> GenerateFileDescriptor(const KVDirEntryGroup& group, KVFATPartition& fat,
                                                           int64_t parentId, bool recycleItems = false);
// Appends the found file of each group; returns `list` (made when empty), or
// `list` as given for an empty table.
boost::shared_ptr<KVFileList> GenerateFileList(const boost::shared_ptr<KVDirEntryTable>& table,
                                               KVFATPartition& fat, boost::shared_ptr<KVFileList> list,
                                               int64_t parentId, bool recycleItems = false);
// Appends the items of `dir` to `list` (made when empty), with those of its
// subdirectories when `recursive`; with `deletedOnly`, a live folder with
// nothing deleted at or below it contributes nothing. Honours stop requests
// between subdirectories. The clusters of a directory are read as one stream
// of entries; the walk keeps its own stack, so no depth of folders can
// exhaust the thread's. Returns the list.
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
