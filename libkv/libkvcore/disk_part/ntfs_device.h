// A libntfs-3g device that reads one partition through a disk record, and the
// read-only volume opener built on it.
#pragma once

#include <iconv.h>

#include <cstdint>

#include "ntfs3g.h"

#include "disk.h"
#include "partition.h"

// Private data of a device made on ntfs_device_disk_io_ops. The library never
// frees it: whoever makes the device does, after the volume is unmounted.
struct ntfs_io_private {
    disk_record* disk;            // all reads go here (not owned)
    partition_record* partition;  // its part_offset is added to every offset, its part_size ends the device (not owned)
    uint64_t position;            // of the sequential operations, from the partition start
};

// The device operations, in the library's slot order. Nothing at or past
// part_size is ever read, and nothing is ever written: write and pwrite fail
// with EROFS without reaching the disk.
extern ntfs_device_operations ntfs_device_disk_io_ops;

// EBUSY when already open; marks the device read-only unless `flags` asks for O_RDWR.
int ntfs_device_disk_io_open(ntfs_device* dev, int flags);
// EBADF when not open. The private data stays.
int ntfs_device_disk_io_close(ntfs_device* dev);
// SEEK_SET, SEEK_CUR, SEEK_END (from part_size); another whence leaves the
// position. A position before the start fails with EINVAL. Returns the position.
s64 ntfs_device_disk_io_seek(ntfs_device* dev, s64 offset, int whence);
// All `count` bytes at the position (which then advances), or 0 with the
// position left: the library sees a short read as the end of the data.
s64 ntfs_device_disk_io_read(ntfs_device* dev, void* buffer, s64 count);
s64 ntfs_device_disk_io_write(ntfs_device* dev, const void* buffer, s64 count);
// Bytes read at `offset` (fewer at the partition's end, 0 past it), or the
// disk's negative result (errno EIO) when nothing could be read.
s64 ntfs_device_disk_io_pread(ntfs_device* dev, void* buffer, s64 count, s64 offset);
s64 ntfs_device_disk_io_pwrite(ntfs_device* dev, const void* buffer, s64 count, s64 offset);
int ntfs_device_disk_io_sync(ntfs_device* dev);
// Not available on a disk record: ENOTSUP. The library calls ioctl while it
// starts a volume and carries on when it fails.
int ntfs_device_disk_io_stat(ntfs_device* dev, struct stat* buf);
int ntfs_device_disk_io_ioctl(ntfs_device* dev, unsigned long request, void* argp);

struct ntfs_dir_private;

// A file system opened for reading, owned by the caller (usually on its stack).
struct dir_access_record {
    char current_directory[1024];
    uint32_t current_inode;
    int verbose;
    uint32_t param;
    uint32_t capabilities;
    // Listing and copy: nothing in the system calls them, so the NTFS opener
    // leaves them null.
    int (*get_dir)(dir_access_record* dir, uint64_t inode, void* out);
    int (*copy)(dir_access_record* dir, uint64_t inode, const char* local_path);
    void (*close)(dir_access_record* dir);
    char* local_dir;
    ntfs_dir_private* private_dir;
};

// What the NTFS opener keeps for a dir_access_record (heap, freed by its close).
struct ntfs_dir_private {
    void* dir_list;   // unused, null
    void* file_list;  // unused, null
    ntfs_volume* vol;
    ntfs_io_private* io;
    iconv_t cd;       // UTF-16LE to UTF-8, (iconv_t)-1 when it could not be opened
};

// Mounts the partition read-only with libntfs-3g (falling back to the
// library's basic start-up, which skips the consistency checks of a full
// mount). 0 with `dir` filled, or -1 with `dir` untouched when the partition
// is not a readable NTFS volume. `disk` and `part` must outlive the record.
int ntfs_dir_partition_open(disk_record* disk, partition_record* part, dir_access_record* dir,
                            int verbose);
// Unmounts and frees what the opener made; the record's private pointer becomes null.
void ntfs_dir_partition_close(dir_access_record* dir);
