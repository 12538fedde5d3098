// The carving driver: one run of the carving loop over a whole disk or one
// partition, and the carved files as a folder tree with a folder per extension.
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "carve_params.h"
#include "kvdirtree.h"
#include "kvfiledescriptor.h"

class KVDisk;
class KVPartition;
struct space_extent;

boost::shared_ptr<KVFileList> CarveDisk(KVDisk* disk, uint32_t block_size);
// With `free_space_only` above 0, what the partition's file system still uses
// is left out.
boost::shared_ptr<KVFileList> CarvePartition(KVDisk* disk, KVPartition* partition, int free_space_only,
                                             uint32_t block_size);

int carve_whole_disk(KVDisk* disk, int paranoid, uint32_t block_size);
int carve_partition_area(KVDisk* disk, KVPartition* partition, int free_space_only, int paranoid,
                         uint32_t block_size);
int carve_passes_disk(carve_params* params, carve_options* options, space_extent* head, KVDisk* disk);
int carve_passes_partition(carve_params* params, carve_options* options, space_extent* head, KVDisk* disk);

// One folder per final extension below the root ("___" for names without
// one), each carved file in its folder; links the tree. 0.
int GroupCarvedFilesByExtension(KVDirTree* tree, boost::shared_ptr<KVFileList> files);
