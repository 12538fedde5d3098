/*
 * Lets libntfs-3g mount an NTFS partition whose bytes come from a disk record rather than a device
 * file. The opener hangs a small private block (disk, partition, position) on a library device;
 * the library then calls the operations in the table, and both kinds of read end in one helper
 * that clips to the partition and adds its start offset. Seek and sequential read share the stored
 * position, while positioned reads ignore it. A successful open must be paired with the close
 * function, which unmounts before it frees that block.
 */
#include "ntfs_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "platform/device.h"

namespace {

// The disk record takes u32 counts and returns int: larger requests go in pieces.
constexpr uint32_t kMaxPiece = 1u << 30;

ntfs_io_private* io_of(ntfs_device* dev) { return static_cast<ntfs_io_private*>(dev->d_private); }

// Reads what lies of [offset, offset + count) inside the partition, stopping
// at the first short piece. Bytes read, or the disk's negative result when the
// first piece failed.
s64 read_in_partition(ntfs_io_private* io, void* buffer, s64 count, uint64_t offset)
{
    const uint64_t size = io->partition->part_size;
    if (offset >= size)
        return 0;
    // The test above keeps the subtraction from wrapping, and callers have already refused a
    // negative count. With part_size 1000, offset 900 and count 200, want is 100.
    const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(count), size - offset);
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < want) {
        // A 2.5 GiB request becomes pieces of 1, 1 and 0.5 GiB, so each result fits in an int.
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(want - done, kMaxPiece));
        const int got = disk_pread(io->disk, out + done, piece, io->partition->part_offset + offset + done);
        if (got < 0) {
            // Bytes already read outweigh a later error: the caller gets a short count and errno
            // is left alone.
            if (done > 0)
                break;
            errno = EIO;
            return got;
        }
        // The clamp keeps done from passing want, even if the disk reports more than was asked
        // for.
        done += std::min<uint32_t>(static_cast<uint32_t>(got), piece);
        if (static_cast<uint32_t>(got) < piece)
            break;
    }
    return static_cast<s64>(done);
}

void not_implemented(const char* name)
{
    log_printf(LOG_LVL_64, "Warning: %s is not implemented\n", name);
    errno = ENOTSUP;
}

}  // namespace

// Changes only the library's state flags; the disk record is already usable and stays so after
// close.
int ntfs_device_disk_io_open(ntfs_device* dev, int flags)
{
    if (NDevOpen(dev)) {
        errno = EBUSY;
        return -1;
    }
    if (!plat::open_flags_read_write(flags))
        NDevSetReadOnly(dev);
    NDevSetOpen(dev);
    return 0;
}

int ntfs_device_disk_io_close(ntfs_device* dev)
{
    if (!NDevOpen(dev)) {
        errno = EBADF;
        return -1;
    }
    NDevClearOpen(dev);
    return 0;
}

s64 ntfs_device_disk_io_seek(ntfs_device* dev, s64 offset, int whence)
{
    ntfs_io_private* io = io_of(dev);
    s64 base;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = static_cast<s64>(io->position);
        break;
    case SEEK_END:
        base = static_cast<s64>(io->partition->part_size);
        break;
    default:
        return static_cast<s64>(io->position);
    }
    s64 target;
    // The sum is checked for overflow before the position changes. A target past the end is
    // accepted, and reads there return 0.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        errno = EINVAL;
        return -1;
    }
    io->position = static_cast<uint64_t>(target);
    return target;
}

s64 ntfs_device_disk_io_read(ntfs_device* dev, void* buffer, s64 count)
{
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    ntfs_io_private* io = io_of(dev);
    // With 10 bytes left and 512 requested this returns 0, though the buffer may already hold
    // those 10 bytes. A disk error also ends up as 0 here.
    if (read_in_partition(io, buffer, count, io->position) != count)
        return 0;
    io->position += static_cast<uint64_t>(count);
    return count;
}

s64 ntfs_device_disk_io_write(ntfs_device*, const void*, s64)
{
    errno = EROFS;
    return -1;
}

s64 ntfs_device_disk_io_pread(ntfs_device* dev, void* buffer, s64 count, s64 offset)
{
    // Tested while still signed: a negative offset cast to unsigned would become a huge one.
    if (count < 0 || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return read_in_partition(io_of(dev), buffer, count, static_cast<uint64_t>(offset));
}

s64 ntfs_device_disk_io_pwrite(ntfs_device*, const void*, s64, s64)
{
    errno = EROFS;
    return -1;
}

int ntfs_device_disk_io_sync(ntfs_device* dev) { return disk_sync(io_of(dev)->disk); }

int ntfs_device_disk_io_stat(ntfs_device*, struct stat*)
{
    not_implemented("ntfs_device_disk_io_stat");
    return -1;
}

int ntfs_device_disk_io_ioctl(ntfs_device*, unsigned long, void*)
{
    not_implemented("ntfs_device_disk_io_ioctl");
    return -1;
}

// Filled by position, so the order matters: close and sync have the same signature, and swapping
// them would still compile.
ntfs_device_operations ntfs_device_disk_io_ops = {
    ntfs_device_disk_io_open,  ntfs_device_disk_io_close, ntfs_device_disk_io_seek,
    ntfs_device_disk_io_read,  ntfs_device_disk_io_write, ntfs_device_disk_io_pread,
    ntfs_device_disk_io_pwrite, ntfs_device_disk_io_sync, ntfs_device_disk_io_stat,
    ntfs_device_disk_io_ioctl,
};

int ntfs_dir_partition_open(disk_record* disk, partition_record* part, dir_access_record* dir,
                            int verbose)
{
    // The library's own messages go to standard error, which nothing in the GUI shows.
    ntfs_log_set_levels(NTFS_LOG_LEVEL_VERBOSE);
    ntfs_log_set_handler(ntfs_log_handler_stderr);

    ntfs_device* dev = ntfs_device_alloc("/", 0, &ntfs_device_disk_io_ops, nullptr);
    if (dev == nullptr)
        return -1;
    // Must be attached before the mount, whose first reads already go through d_private.
    auto* io = static_cast<ntfs_io_private*>(alloc_zeroed_or_exit(sizeof(ntfs_io_private)));
    io->disk = disk;
    io->partition = part;
    io->position = 0;
    dev->d_private = io;

    // Read-only throughout: the library then neither replays nor marks
    // anything, and our write operations refuse in any case.
    ntfs_volume* vol = ntfs_device_mount(dev, NTFS_MNT_RDONLY);
    if (vol == nullptr) {
        vol = ntfs_volume_startup(dev, NTFS_MNT_RDONLY);
        if (vol != nullptr)
            log_printf(LOG_LVL_64, "NTFS filesystem need to be repaired.\n");
    }
    if (vol == nullptr) {
        free(io);
        ntfs_device_free(dev);
        return -1;
    }
    // A dirty volume is only logged; opening goes on.
    if (vol->flags & VOLUME_IS_DIRTY)
        log_printf(LOG_LVL_64, "NTFS Volume is dirty.\n");

    auto* priv = static_cast<ntfs_dir_private*>(alloc_zeroed_or_exit(sizeof(ntfs_dir_private)));
    priv->dir_list = nullptr;
    priv->file_list = nullptr;
    priv->vol = vol;
    priv->io = io;
    // A failed iconv_open does not fail the opening; the marker value stays in cd and close tests
    // for it.
    priv->cd = iconv_open("UTF-8", "UTF-16LE");
    if (priv->cd == reinterpret_cast<iconv_t>(-1))
        log_printf(LOG_LVL_128, "ntfs_ucstoutf8: iconv_open failed\n");

    // The record is first touched here, after the last failure return.
    memset(dir, 0, sizeof *dir);
    strcpy(dir->current_directory, "/");
    dir->current_inode = FILE_root;
    dir->verbose = verbose;
    dir->param = 0;
    dir->capabilities = 0;
    dir->get_dir = nullptr;
    dir->copy = nullptr;
    dir->close = ntfs_dir_partition_close;
    dir->local_dir = nullptr;
    dir->private_dir = priv;
    return 0;
}

// A second call returns at once because the first nulls private_dir. After a failed open that
// field still holds whatever the caller had put there.
void ntfs_dir_partition_close(dir_access_record* dir)
{
    if (dir == nullptr || dir->private_dir == nullptr)
        return;
    ntfs_dir_private* priv = dir->private_dir;
    // Also releases the device.
    ntfs_umount(priv->vol, FALSE);
    // Freed only after the unmount, during which the library may still call device operations that
    // use it.
    free(priv->io);
    if (priv->cd != reinterpret_cast<iconv_t>(-1))
        iconv_close(priv->cd);
    free(priv);
    dir->private_dir = nullptr;
}
