// The Unformat mode: the free space of a formatted partition is searched for
// what the old file system left there (the first sectors of FAT directories,
// other sectors of FAT directory entries, NTFS MFT records). The MFT records
// become the files of one tree; the FAT sectors go to the FAT rebuild, which
// guesses the old geometry and reads the old directories.
#pragma once

#include <cstdint>
#include <list>

#include <boost/shared_ptr.hpp>

#include "kvdirtree.h"
#include "kvfiledatablock.h"
#include "kvfiledescriptor.h"
#include "kvfiletype.h"

class KVDisk;
class KVPartition;

using KVFileTypeList = std::list<boost::shared_ptr<KVFileType>>;

// Free space, trace search, MFT records to files, FAT rebuild; appends the
// trees it builds to `out`. Always 0.
int RunUnformat(KVDirTreeList& out, KVPartition* partition, KVDisk* disk);

// Tests every 1024 bytes of the free space: "fatdir" and "fatseg" on each
// 512-byte half, "mft" on the whole. Hits go to the types' found lists.
// Honours stop requests (the hits so far stay). 0.
int SearchTraces(KVPartition* partition, KVDisk* disk, KVDataBlockList& freeSpace, KVFileTypeList& types);

// The type's first header check on `buffer` (`size` bytes at `diskOffset`,
// `partOffset` into the partition): 0 and the hit appended to the type's
// list, or -1 when refused.
int CheckTrace(KVDisk* disk, int size, const char* buffer, uint64_t partOffset, uint64_t diskOffset,
               boost::shared_ptr<KVFileType> type);

// The files of the "mft" hits as the tree "格式化丢失的文件", appended to `out`
// even when empty. Its file count, the root included.
int ParseFoundMFTRecords(KVDirTreeList& out, boost::shared_ptr<KVFileList> hits, KVPartition* partition,
                         KVDisk* disk);

// Parses one "mft" hit and appends its file to `files` unless the record does
// not parse, is an extension record or is NTFS metadata. `mftStart` is the
// disk offset of the old MFT's first record (UINT64_MAX: not known): the
// record's number is then its position there unless its header holds one,
// and the records its attribute list names are read from there. 0.
int ParseFileRecordsInMFTFiles(KVFileDescriptor& hit, KVFileList& files, KVPartition* partition, KVDisk* disk,
                               uint64_t mftStart = UINT64_MAX);
