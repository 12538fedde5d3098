/*
 * Wraps Linux file calls behind small functions that mostly report failure through their return
 * value and leave the reason in errno. Those ending in _at take a name relative to an open
 * directory descriptor, so a caller can work down a tree without resolving whole paths again.
 * Together they let a file be created under a temporary name, filled and stamped through its
 * descriptor, then renamed without replacing an existing name. The one piece of state kept between
 * calls is the counter behind the temporary names.
 */
#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace plat {

FILE* fopen_truncate_nofollow(const char* path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        // fdopen takes over the descriptor only on success, so it is still ours to close; close
        // may overwrite errno, hence the saved copy.
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

bool set_file_times(const char* path, int64_t access_time, int64_t modification_time)
{
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(access_time);
    times[0].tv_nsec = 0;
    times[1].tv_sec = static_cast<time_t>(modification_time);
    times[1].tv_nsec = 0;
    // With AT_SYMLINK_NOFOLLOW a symbolic link gets the times itself and its target is left alone.
    return utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0;
}

uint64_t volume_size_by_path(const char* path)
{
    struct statvfs sv;
    if (path == nullptr || statvfs(path, &sv) != 0)
        return 0;
    // f_blocks counts units of f_frsize, not f_bsize. A result of 0 also stands for failure.
    return static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
}

uint64_t free_space_by_path(const char* path)
{
    struct statvfs sv;
    if (path == nullptr || statvfs(path, &sv) != 0)
        return 0;
    // f_bavail leaves out blocks reserved for privileged users, so this is what an ordinary
    // process can still fill.
    return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

int open_dir(const char* path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int open_or_make_dir_at(int dir_fd, const char* name)
{
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir_fd, name, flags);
    // Only a missing name leads to creation. A plain file or symbolic link there fails with
    // another error and stays untouched.
    if (fd >= 0 || errno != ENOENT)
        return fd;
    // Another writer may make it in between: EEXIST is then as good as success.
    if (::mkdirat(dir_fd, name, 0755) != 0 && errno != EEXIST)
        return -1;
    // The same flags apply again, so whatever another writer put here must still be a real
    // directory.
    return ::openat(dir_fd, name, flags);
}

int create_file_at(int dir_fd, const char* name)
{
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // O_EXCL refuses any existing name, even a dangling link, with EEXIST; create_temp_file_at
    // relies on that to move on to its next candidate.
    return ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

int create_temp_file_at(int dir_fd, std::string* name)
{
    static std::atomic<unsigned> counter{0};
    for (int tries = 0; tries < 1000; ++tries) {
        // The process id separates processes and the atomic counter separates threads: process 412
        // starts with ".kvcopy-412-0.part".
        const std::string candidate = ".kvcopy-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".part";
        const int fd = create_file_at(dir_fd, candidate.c_str());
        if (fd >= 0) {
            if (name != nullptr)
                *name = candidate;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

bool rename_noreplace_at(int dir_fd, const char* from, const char* to)
{
    if (from == nullptr || to == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0)
        return true;
    // Only errors that can mean the flag is unsupported reach the fallbacks; others, such as
    // EEXIST, are final.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
    // File systems without the flag: a hard link fails on a taken name too.
    if (::linkat(dir_fd, from, dir_fd, to, 0) == 0) {
        ::unlinkat(dir_fd, from, 0);
        return true;
    }
    if (errno == EEXIST)
        return false;
    // No hard links either (FAT): look, then rename. A name taken in between
    // is replaced as a name, never followed.
    struct stat st;
    if (::fstatat(dir_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT)
        return false;
    return ::renameat(dir_fd, from, dir_fd, to) == 0;
}

bool remove_file_at(int dir_fd, const char* name)
{
    if (name == nullptr) {
        errno = EINVAL;
        return false;
    }
    return ::unlinkat(dir_fd, name, 0) == 0;
}

bool write_all(int fd, const void* buffer, size_t size)
{
    const auto* p = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        // A write may take only part: if 4 of 10 bytes go out, the next round starts at byte 4
        // with 6 left.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads from in_offset without moving in_fd's own position, but writes at out_fd's current
// position and advances it. On a short count errno tells why: 0 if the source ended, otherwise the
// error.
uint64_t copy_file_range_all(int in_fd, uint64_t in_offset, int out_fd, uint64_t count)
{
    struct stat st;
    if (fstat(in_fd, &st) != 0)
        return 0;
    // Subtracting from the maximum, after in_offset is known to fit, checks the end of the range
    // without a sum that could wrap.
    if (!S_ISREG(st.st_mode) || in_offset > static_cast<uint64_t>(INT64_MAX) ||
        count > static_cast<uint64_t>(INT64_MAX) - in_offset) {
        errno = EINVAL;
        return 0;
    }
    uint64_t done = 0;
    while (done < count) {
        off_t from = static_cast<off_t>(in_offset + done);
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(count - done, 1u << 30));
        const ssize_t n = ::copy_file_range(in_fd, &from, out_fd, nullptr, chunk, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0) {
            errno = 0;  // the source ends here
            break;
        }
        done += static_cast<uint64_t>(n);
    }
    return done;
}

bool set_fd_times(int fd, int64_t access_time, int64_t modification_time)
{
    if (access_time == 0 && modification_time == 0)
        return true;
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(access_time);
    // Zero means "leave this time as it is" here, whereas set_file_times stores it as the epoch.
    times[0].tv_nsec = access_time == 0 ? UTIME_OMIT : 0;
    times[1].tv_sec = static_cast<time_t>(modification_time);
    times[1].tv_nsec = modification_time == 0 ? UTIME_OMIT : 0;
    return ::futimens(fd, times) == 0;
}

bool close_fd(int fd)
{
    // Linux releases the descriptor even when close reports an error: never retry.
    return ::close(fd) == 0;
}

bool sync_fs(int fd)
{
    // Flushes the whole file system that holds fd, not just that file.
    return ::syncfs(fd) == 0;
}

// Length 0 means up to the end of the file. Writing is started but not waited for, so this gives
// no durability.
void start_writeback(int fd)
{
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::string error_text(int err)
{
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? std::string(text) : std::string("Unknown error");
}

}  // namespace plat
