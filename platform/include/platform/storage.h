// What a folder's file system and a device being recovered are stored on, so
// that a copy never lands on the device it recovers from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// One thing that holds data: a block device (by device number) or a regular
// file (an image, by device and inode).
struct storage_id {
    bool file = false;
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const storage_id& o) const { return file == o.file && dev == o.dev && ino == o.ino; }
};

// What the device or image at `path` lies on: a block device and its whole
// disk (a partition counts as its disk), the file behind a loop device, the
// devices under a mapped one; a regular file is itself. Empty when the path
// cannot be examined.
std::vector<storage_id> storage_of_device(const std::string& path);

// What holds the file system of `folder`, found through the mount table
// (its nearest existing parent when the folder is still to be made): the same
// kinds of things as storage_of_device gives. Empty when nothing is known of
// it (a memory file system, an unknown source).
std::vector<storage_id> storage_of_folder(const std::string& folder);

// Why files cannot be copied into `folder`, or the empty string when they
// can: it exists and is a folder this process may write into, or it does not
// exist yet and its nearest existing parent is such a folder (so it can be
// made). Nothing is made or written.
std::string copy_folder_problem(const std::string& folder);

// True when the file system of `folder` lies on the device or image `device`.
bool folder_on_device(const std::string& folder, const std::string& device);

}  // namespace plat
