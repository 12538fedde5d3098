#include "platform/files.h"

#include <cerrno>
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
    return utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0;
}

uint64_t volume_size_by_path(const char* path)
{
    struct statvfs sv;
    if (path == nullptr || statvfs(path, &sv) != 0)
        return 0;
    return static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
}

uint64_t free_space_by_path(const char* path)
{
    struct statvfs sv;
    if (path == nullptr || statvfs(path, &sv) != 0)
        return 0;
    return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

std::string error_text(int err)
{
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? std::string(text) : std::string("Unknown error");
}

}  // namespace plat
