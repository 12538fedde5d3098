#include "platform/process.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {

bool is_administrator()
{
    return geteuid() == 0;
}

uint64_t current_thread_id()
{
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

namespace {

// The title may hold '/', spaces or Chinese text: keep letters and digits
// of any script, map the rest so the name stays one path component.
std::string lock_file_name(const std::string& name)
{
    std::string out;
    for (unsigned char c : name)
        out += (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                c == '-' || c == '.')
                   ? static_cast<char>(c)
                   : '_';
    if (out.empty() || out == "." || out == "..")
        out = "_" + out;
    return out + ".lock";
}

std::string default_folder()
{
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    struct stat st;
    if (run != nullptr && run[0] == '/' && stat(run, &st) == 0 && S_ISDIR(st.st_mode))
        return run;
    return "/tmp";
}

}  // namespace

instance_lock::~instance_lock()
{
    release();
}

void instance_lock::release()
{
    if (fd_ >= 0) {
        // The file stays: removing it would let a third process lock a new
        // inode while a second one still waits on the old.
        close(fd_);
        fd_ = -1;
    }
}

bool instance_lock::acquire(const std::string& name, const std::string& folder)
{
    release();
    path_ = (folder.empty() ? default_folder() : folder) + "/" + lock_file_name(name);
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    fd_ = fd;
    return true;
}

}  // namespace plat
