// Files, times and free space: what the engine needs of the file system it
// writes recovered data and logs to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace plat {

// Opens `path` for writing, creating it or truncating it, without following a
// symbolic link at the last component (the program runs as root and writes into
// its working directory). Returns null on failure with errno set.
FILE* fopen_truncate_nofollow(const char* path);

// Sets the access and modification times of `path` (Unix seconds); a symbolic
// link at the path is not followed. Returns true on success, errno set otherwise.
bool set_file_times(const char* path, int64_t access_time, int64_t modification_time);

// Total size and free bytes of the file system that holds `path` (statvfs).
// Both return 0 when the path cannot be queried.
uint64_t volume_size_by_path(const char* path);
uint64_t free_space_by_path(const char* path);

// Text of a system error number.
std::string error_text(int err);

}  // namespace plat
