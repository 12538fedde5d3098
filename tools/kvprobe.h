// Shared pieces of the kvprobe commands.
#pragma once

#include <boost/shared_ptr.hpp>

#include "kvdisk.h"
#include "kvpartition.h"

namespace probe {

// The engine's disk at `index` of `kvprobe devices`; null with a message on
// stderr when there is none.
boost::shared_ptr<KVDisk> engine_disk(const char* index);

// Line `line` (from 0) of the disk's partition list as the scan modes see it;
// null with a message on stderr when there is none.
boost::shared_ptr<KVPartition> engine_partition(const boost::shared_ptr<KVDisk>& disk, const char* line);

// Status and detail texts of the engine go to stderr while one of these lives.
class status_to_stderr {
public:
    status_to_stderr();
    ~status_to_stderr();
    status_to_stderr(const status_to_stderr&) = delete;
    status_to_stderr& operator=(const status_to_stderr&) = delete;
};

}  // namespace probe

// Commands living in their own files.
int cmd_carve(int argc, char** argv);
int cmd_ntfs_records(int argc, char** argv);
