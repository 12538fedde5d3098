// KVDirTree: one scan result, every found descriptor indexed by ID under a
// root folder that carries the tree's name; linking and copying out.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kvfiledescriptor.h"

class KVDirTree;
using KVDirTreeList = std::list<boost::shared_ptr<KVDirTree>>;

// What a copy out achieved, next to the entry count that the copy calls return.
struct KVCopyResult {
    uint64_t copied = 0;       // checked files written whole, every byte read from the source, judged whole
    uint64_t overwritten = 0;  // written whole from the source, but judged overwritten (see KVVerdict)
    uint64_t guessed = 0;      // written whole from the source, but their later clusters were guessed
    uint64_t damaged = 0;      // written whole from the source, but their format's check fails on them
    uint64_t partial = 0;      // checked files written with unreadable parts as zeros, or cut short of their size
    uint64_t failed = 0;       // checked files tried and not in the target
    uint64_t notTried = 0;     // checked files not tried: a full or read-only target, or a refused one, took no more
    uint64_t skipped = 0;      // checked files a stop left out: never begun, or cut off (and removed) by it
    int error = 0;          // errno that ended the copy early or failed its final flush; 0 otherwise
    bool stopped = false;   // a stop request ended the copy before every checked file was gone through
    bool onSource = false;  // refused before writing anything: the target lies on a device being recovered
    uint64_t unreadableSectors = 0;  // sectors of the source disks that could not be read (read as zeros)

    // Every checked file written in full but not judged whole.
    uint64_t NotWhole() const { return overwritten + guessed + damaged; }
    // Counts `file`, just written in full: a copy that met unreadable bytes
    // (`shortRead`) makes it partial, and it counts under its worst reason.
    void CountWritten(KVFileDescriptor& file, bool shortRead);
    void Add(const KVCopyResult& one);
};

// The old path that a recycle-bin information item ("$I") holds, from its
// bytes: version 1 keeps it at byte 24 (at most 255 characters), version 2
// keeps its length in characters at byte 24 and the path at byte 28. True
// with the path converted to UTF-8; false for any other version, a length
// past the data or an empty path.
bool ParseRecycleInfo(const uint8_t* data, size_t size, std::string* path);

class KVDirTree {
public:
    KVDirTree();
    KVDirTree(const KVDirTree&) = delete;
    KVDirTree& operator=(const KVDirTree&) = delete;

    void InsertFile(boost::shared_ptr<KVFileDescriptor> file);
    // Links parents and children once, after the last insertion: 0, or -1.
    int BuildDirTree();
    boost::shared_ptr<KVFileDescriptor> AddMissingFolder(boost::shared_ptr<KVFileDescriptor> orphan);
    void ProcessRecycleBin();

    static KVFileList GetChildren(const KVFileDescriptor* file);
    void SetAllChecked(bool checked);
    uint64_t GetCheckedSize() const;
    uint64_t GetCheckedCount() const;
    uint64_t GetFileCount() const { return mFileMap.size(); }
    bool IsEmpty() const { return !mpRoot || mFileMap.size() < 2; }
    std::string GetName() const { return mName; }
    void SetName(const std::string& name);
    // The found partition a tree holds the files of: its file system ("NTFS",
    // "FAT32", ...), its label as the disk has it (may be empty) and its size
    // in bytes. Empty for the trees of the other scans.
    struct FoundPartition {
        std::string fileSystem;
        std::string label;
        uint64_t size = 0;
    };
    const FoundPartition& GetFoundPartition() const { return mFoundPartition; }
    void SetFoundPartition(const FoundPartition& found) { mFoundPartition = found; }
    boost::shared_ptr<KVFileDescriptor> GetRoot() const { return mpRoot; }
    // Every descriptor of the tree but its root, by ID.
    std::vector<KVFileDescriptor*> GetAllFiles() const;
    // The descriptor stored under `id`, or an empty pointer.
    boost::shared_ptr<KVFileDescriptor> Find(int64_t id) const;

    // Copies the checked files under `target`, each at its folder path in the
    // tree, with its times, into new files only (a taken name becomes
    // "name (n).ext"), and flushes the target's file system at the end. The
    // folder that holds `target` is the user's choice and is opened as it is
    // (links followed); `target`'s own last component and everything below it
    // are made inside it without following any link. A file gets its name
    // only once it is whole; one that fails is removed.
    // Returns the number of entries gone through; `result`, when given, gets
    // the files copied and failed. A target that is full or read-only ends
    // the copy (result->error).
    uint64_t RecoverTo(const std::string& target, KVCopyResult* result = nullptr);
    // The disks that the checked files' data lie on.
    std::vector<KVDisk*> GetCheckedSourceDisks() const;

    // Made-up IDs, counting down from 8223372036854775807, process-wide.
    static int64_t NewId();
    static boost::shared_ptr<KVFileDescriptor> MakeFolder(int64_t id, int64_t parentId, const std::string& name);
    static int MaxFilesPerMissingFolder() { return 30000; }

private:
    std::map<int64_t, boost::shared_ptr<KVFileDescriptor>> mFileMap;
    boost::shared_ptr<KVFileDescriptor> mpRoot;
    std::string mName;
    FoundPartition mFoundPartition;
    int32_t mMissingFolderFill = -1;
    int64_t mMissingFolderId = INT64_MAX;
    int32_t mMissingFolderCount = 0;
};
