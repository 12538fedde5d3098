// FAT scans: the search of disk extents for sectors of directory data, the
// deleted-file scan of a FAT volume, the recovery of the files listed in
// directory segments found in its free space, and the recovery of a deleted
// FAT partition.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "kvdirtree.h"
#include "kvfatpartition.h"
#include "kvfiledescriptor.h"
#include "kvfiletype.h"

using KVFileTypeList = std::list<boost::shared_ptr<KVFileType>>;

namespace FATUtils {

// How a FAT trace type ("fatdir", "fatseg") judges a buffer: its first header
// check from the file-type list, unless a replacement is installed (nullptr
// restores the type's own check).
using TraceTypeCheck = bool (*)(const std::string& typeName, const uint8_t* data, uint32_t size);
void SetTraceTypeCheck(TraceTypeCheck check);
bool CheckTraceType(KVFileType& type, const uint8_t* data, uint32_t size);

// Searches `blocks` (disk runs of the partition's disk) one `unit` at a time
// for the types ("fatdir" and/or "fatseg", initialised by the caller); each
// hit is added to its type's found files. With a `limit`, the search ends once
// the "fatdir" type holds exactly that many hits. Honours stop requests
// between units. 0, or -1 for bad arguments (nothing read).
int SearchDirSectors(KVPartition* partition, KVDataBlockList& blocks, int unit, const KVFileTypeList& types, int limit);

// Replaces `list` by the listing of the volume's whole directory tree, live
// and deleted items alike, IDs made unique; the partition counts the folders
// it found damaged anew. 0.
int FindFAT32DeletedFiles(KVFATPartition& partition, boost::shared_ptr<KVFileList>& list);
// Appends to `list` (made when empty) the files of the directory segments
// found in the volume's free space, under made-up "SEGDIR_" folders. 0.
int UndeleteFAT32Dirs(KVFATPartition& partition, boost::shared_ptr<KVFileList>& list);
// The files of a deleted FAT partition: appends the trees "<type>_<GiB>GB_文件"
// (its directory tree) and "<type>_<GiB>GB_碎片" (directory segments, searched
// only when the tree gave nothing and the volume has at most 4194304
// sectors). -1 when the boot sector cannot be read, else 0.
int PartRecoverFAT32(KVFATPartition& partition, KVDirTreeList& trees);

}  // namespace FATUtils
