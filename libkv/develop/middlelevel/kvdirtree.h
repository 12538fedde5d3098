// KVDirTree: one scan result, every found descriptor indexed by ID under a
// root folder that carries the tree's name; linking and copying out.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "kvfiledescriptor.h"

class KVDirTree;
using KVDirTreeList = std::list<boost::shared_ptr<KVDirTree>>;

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
    boost::shared_ptr<KVFileDescriptor> GetRoot() const { return mpRoot; }
    // The descriptor stored under `id`, or an empty pointer.
    boost::shared_ptr<KVFileDescriptor> Find(int64_t id) const;

    // Copies the checked files under `target`, each at its folder path in the
    // tree, with its times. Returns the number of entries gone through.
    uint64_t RecoverTo(const std::string& target);

    // Made-up IDs, counting down from 8223372036854775807, process-wide.
    static int64_t NewId();
    static boost::shared_ptr<KVFileDescriptor> MakeFolder(int64_t id, int64_t parentId, const std::string& name);
    static int MaxFilesPerMissingFolder() { return 30000; }

private:
    std::map<int64_t, boost::shared_ptr<KVFileDescriptor>> mFileMap;
    boost::shared_ptr<KVFileDescriptor> mpRoot;
    std::string mName;
    int32_t mMissingFolderFill = -1;
    int64_t mMissingFolderId = INT64_MAX;
    int32_t mMissingFolderCount = 0;
};
