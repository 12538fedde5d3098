/* Failing media for tests, preloaded (LD_PRELOAD) under a program: reads of
 * one file that overlap chosen 512-byte sectors fail with EIO, as a disk with
 * unreadable sectors fails them, whatever else the read asks for.
 *
 *   KV_BAD_SECTORS_FILE  the file whose reads fail (matched by device and inode,
 *                        so any path or descriptor of it counts)
 *   KV_BAD_SECTORS       the sectors: "10,11,2048-2050" (ranges inclusive)
 *   KV_BAD_SECTORS_LOG   optional: one line "call first_sector sectors" is appended
 *                        for every read that failed, so a test can count them
 *
 * Covered: pread, pread64, preadv, preadv64, read and copy_file_range (the
 * engine's copy-out goes file to file in the kernel). Anything else passes
 * through untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define SECTOR 512u
#define MAX_RANGES 256

struct bad_range {
    uint64_t first;
    uint64_t last;
};

static struct bad_range ranges[MAX_RANGES];
static int range_count;
static dev_t bad_dev;
static ino_t bad_ino;
static int armed;
static const char* log_path;

static ssize_t (*real_pread)(int, void*, size_t, off_t);
static ssize_t (*real_pread64)(int, void*, size_t, off64_t);
static ssize_t (*real_preadv)(int, const struct iovec*, int, off_t);
static ssize_t (*real_preadv64)(int, const struct iovec*, int, off64_t);
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_copy_file_range)(int, off64_t*, int, off64_t*, size_t, unsigned int);

static void parse_sectors(const char* text)
{
    const char* p = text;
    while (*p != '\0' && range_count < MAX_RANGES) {
        char* end = NULL;
        const unsigned long long first = strtoull(p, &end, 10);
        if (end == p)
            break;
        unsigned long long last = first;
        p = end;
        if (*p == '-') {
            ++p;
            last = strtoull(p, &end, 10);
            if (end == p)
                break;
            p = end;
        }
        if (last >= first) {
            ranges[range_count].first = first;
            ranges[range_count].last = last;
            ++range_count;
        }
        while (*p == ',' || *p == ' ')
            ++p;
    }
}

__attribute__((constructor)) static void shim_init(void)
{
    real_pread = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    real_pread64 = (ssize_t(*)(int, void*, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
    real_preadv = (ssize_t(*)(int, const struct iovec*, int, off_t))dlsym(RTLD_NEXT, "preadv");
    real_preadv64 = (ssize_t(*)(int, const struct iovec*, int, off64_t))dlsym(RTLD_NEXT, "preadv64");
    real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    real_copy_file_range = (ssize_t(*)(int, off64_t*, int, off64_t*, size_t, unsigned int))dlsym(
        RTLD_NEXT, "copy_file_range");

    const char* file = getenv("KV_BAD_SECTORS_FILE");
    const char* sectors = getenv("KV_BAD_SECTORS");
    struct stat st;
    if (file == NULL || sectors == NULL || stat(file, &st) != 0)
        return;
    bad_dev = st.st_dev;
    bad_ino = st.st_ino;
    parse_sectors(sectors);
    log_path = getenv("KV_BAD_SECTORS_LOG");
    armed = range_count > 0;
}

static int is_bad_file(int fd)
{
    struct stat st;
    return armed && fstat(fd, &st) == 0 && st.st_dev == bad_dev && st.st_ino == bad_ino;
}

/* The first listed sector that [offset, offset + count) touches, or -1. */
static int64_t first_bad(uint64_t offset, uint64_t count)
{
    if (count == 0)
        return -1;
    const uint64_t lo = offset / SECTOR;
    const uint64_t hi = (offset + count - 1) / SECTOR;
    int64_t found = -1;
    for (int i = 0; i < range_count; ++i) {
        if (ranges[i].last < lo || ranges[i].first > hi)
            continue;
        const uint64_t s = ranges[i].first > lo ? ranges[i].first : lo;
        if (found < 0 || (int64_t)s < found)
            found = (int64_t)s;
    }
    return found;
}

static int fails(const char* call, int fd, uint64_t offset, uint64_t count)
{
    if (!is_bad_file(fd) || first_bad(offset, count) < 0)
        return 0;
    if (log_path != NULL) {
        const int saved = errno;
        const int log = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log >= 0) {
            char line[64];
            const int n = snprintf(line, sizeof line, "%s %llu %llu\n", call, (unsigned long long)(offset / SECTOR),
                                   (unsigned long long)((offset % SECTOR + count + SECTOR - 1) / SECTOR));
            if (n > 0 && write(log, line, (size_t)n) < 0) {
                /* a lost line only makes the count smaller */
            }
            close(log);
        }
        errno = saved;
    }
    errno = EIO;
    return 1;
}

static uint64_t iov_bytes(const struct iovec* iov, int n)
{
    uint64_t total = 0;
    for (int i = 0; i < n; ++i)
        total += iov[i].iov_len;
    return total;
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset)
{
    if (fails("pread", fd, (uint64_t)offset, count))
        return -1;
    return real_pread(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t offset)
{
    if (fails("pread64", fd, (uint64_t)offset, count))
        return -1;
    return real_pread64(fd, buf, count, offset);
}

ssize_t preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset)
{
    if (fails("preadv", fd, (uint64_t)offset, iov_bytes(iov, iovcnt)))
        return -1;
    return real_preadv(fd, iov, iovcnt, offset);
}

ssize_t preadv64(int fd, const struct iovec* iov, int iovcnt, off64_t offset)
{
    if (fails("preadv64", fd, (uint64_t)offset, iov_bytes(iov, iovcnt)))
        return -1;
    return real_preadv64(fd, iov, iovcnt, offset);
}

ssize_t read(int fd, void* buf, size_t count)
{
    if (armed && is_bad_file(fd)) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && fails("read", fd, (uint64_t)at, count))
            return -1;
    }
    return real_read(fd, buf, count);
}

ssize_t copy_file_range(int fd_in, off64_t* off_in, int fd_out, off64_t* off_out, size_t len, unsigned int flags)
{
    if (armed && is_bad_file(fd_in)) {
        const off64_t at = off_in != NULL ? *off_in : lseek(fd_in, 0, SEEK_CUR);
        if (at >= 0 && fails("copy_file_range", fd_in, (uint64_t)at, len))
            return -1;
    }
    return real_copy_file_range(fd_in, off_in, fd_out, off_out, len, flags);
}
