/*
 * Wraps the system calls for opening, reading and measuring a block device or image through a
 * plain descriptor. Callers open once, pass the descriptor to the other functions and close it at
 * the end; no state is kept here between calls. The size and geometry queries look at the file
 * type first, because the block-device ioctls only make sense on a block device.
 */
#include "platform/device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

int open_device(const char* path, bool want_write)
{
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (want_write) {
        errno = EROFS;
        return -1;
    }
    // Never O_RDWR, never O_EXCL: other programs keep using the device.
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

bool open_flags_read_write(int flags)
{
    // The access mode is a small number within the flags, not a bit of its own, so it is masked
    // out and compared whole; O_WRONLY gives false.
    return (flags & O_ACCMODE) == O_RDWR;
}

void close_device(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

int64_t read_at(int fd, void* buf, uint64_t count, uint64_t offset, int* err)
{
    auto* out = static_cast<unsigned char*>(buf);
    if (err)
        *err = 0;
    // Written as a subtraction so that offset + count is never formed and cannot wrap: at offset
    // INT64_MAX - 10 a count of 11 is refused.
    if (offset > static_cast<uint64_t>(INT64_MAX) || count > static_cast<uint64_t>(INT64_MAX) - offset) {
        memset(out, 0, count);
        if (err)
            *err = EINVAL;
        return -1;
    }
    uint64_t done = 0;
    while (done < count) {
        // pread moves at most about 2 GiB at a time anyway.
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(count - done, 1u << 30));
        ssize_t r = ::pread(fd, out + done, chunk, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            if (err)
                *err = errno;
            // Bytes read before the failure still count, so a caller can get a short positive
            // result together with an errno.
            break;
        }
        if (r == 0)
            break;  // end of the device
        done += static_cast<uint64_t>(r);
    }
    if (done < count)
        memset(out + done, 0, count - done);
    return static_cast<int64_t>(done);
}

static bool valid_sector_size(uint64_t s)
{
    // s & (s - 1) clears the lowest set bit, leaving 0 only for a power of two: 4096 passes, while
    // 4608 leaves 4096 and fails.
    return s >= 512 && s <= 65536 && (s & (s - 1)) == 0;
}

uint32_t device_sector_size(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return 0;
    int ss = 0;
    if (ioctl(fd, BLKSSZGET, &ss) != 0 || ss <= 0 || !valid_sector_size(static_cast<uint64_t>(ss)))
        return 0;
    return static_cast<uint32_t>(ss);
}

uint64_t device_size(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    if (S_ISBLK(st.st_mode)) {
        uint64_t size = 0;
        if (ioctl(fd, BLKGETSIZE64, &size) == 0)
            return size;
        return 0;
    }
    if (S_ISREG(st.st_mode))
        return static_cast<uint64_t>(st.st_size);
    // Anything else (a character device, a pipe): ask where its end lies.
    off_t end = lseek(fd, 0, SEEK_END);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

bool device_geometry(int fd, geometry* out)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    struct hd_geometry g;
    memset(&g, 0, sizeof g);
    if (ioctl(fd, HDIO_GETGEO, &g) != 0 || g.sectors == 0 || g.heads == 0)
        return false;
    out->cylinders = g.cylinders;
    out->heads = g.heads;
    out->sectors = g.sectors;
    return true;
}

int sync_device(int fd)
{
    return fsync(fd) == 0 ? 0 : -1;
}

int advise_sequential(int fd, bool sequential)
{
    // Offset 0 with length 0 covers the whole file. posix_fadvise returns the error number itself
    // instead of setting errno.
    return posix_fadvise(fd, 0, 0, sequential ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_NORMAL);
}

int advise_will_need(int fd, uint64_t offset, uint64_t length)
{
    if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX))
        return EINVAL;
    return posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

}  // namespace plat
