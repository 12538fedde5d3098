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

// Copying found files out: every name below the target folder comes from a
// damaged disk, so nothing there is ever followed or replaced. Descriptors
// are plain ints; -1 with errno set means failure.

// Opens the folder at `path` (links followed: the user chose it).
int open_dir(const char* path);
// Opens the folder `name` inside the open folder `dir_fd`, making it when
// nothing is there. A symbolic link or a file at the name is not followed:
// the result is -1 with errno ENOTDIR or ELOOP.
int open_or_make_dir_at(int dir_fd, const char* name);
// Creates the new file `name` inside `dir_fd` for writing; EEXIST when
// anything, a link included, is already at the name.
int create_file_at(int dir_fd, const char* name);
// Creates a new file for writing inside `dir_fd` under a name of its own
// (".kvcopy-…" that nothing else uses), stored in `name`. -1 with errno.
int create_temp_file_at(int dir_fd, std::string* name);
// Gives the file `from` in `dir_fd` the name `to` in the same folder, never
// replacing anything already at `to` (EEXIST then). True on success.
bool rename_noreplace_at(int dir_fd, const char* from, const char* to);
// Removes the file `name` from `dir_fd`; a link there is removed, not followed.
bool remove_file_at(int dir_fd, const char* name);
// Writes all `size` bytes, going on after short writes and interruptions.
bool write_all(int fd, const void* buffer, size_t size);
// Copies `count` bytes of the regular file `in_fd` from `in_offset` to `out_fd`
// at its file position (which moves on by what was copied), inside the kernel:
// the bytes never pass through a buffer of ours. Returns the bytes copied; less
// than `count` (errno set, 0 when the source ended) when the system cannot
// copy between these two, the source is not a regular file (a block device
// keeps its reads with their bad-sector handling; it is never handed to the
// call), or the copy failed partway. The caller writes the rest itself.
uint64_t copy_file_range_all(int in_fd, uint64_t in_offset, int out_fd, uint64_t count);
// Sets the access and modification times on an open file; a time of 0 means
// unknown and leaves that time as it is.
bool set_fd_times(int fd, int64_t access_time, int64_t modification_time);
// Closes `fd`; false when the close reports an error (a delayed write error).
bool close_fd(int fd);
// Flushes the whole file system that holds the open file or folder `fd`.
bool sync_fs(int fd);
// Starts writing the open file's data to its disk without waiting for it: a
// later sync then finds less to write. Errors surface at that sync.
void start_writeback(int fd);

}  // namespace plat
