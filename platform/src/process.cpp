#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace plat {

bool is_administrator()
{
    return geteuid() == 0;
}

uint64_t current_thread_id()
{
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

void* zeroed_pages(size_t size)
{
    void* p = ::mmap(nullptr, size == 0 ? 1 : size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                     -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void release_pages(void* pages, size_t size)
{
    if (pages != nullptr)
        ::munmap(pages, size == 0 ? 1 : size);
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

program_file::~program_file()
{
    close();
}

void program_file::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool program_file::open(const std::string& path)
{
    close();
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

long program_file::read_at(uint64_t offset, void* buffer, size_t size) const
{
    if (fd_ < 0)
        return -1;
    for (;;) {
        const ssize_t n = pread(fd_, buffer, size, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR)
            return static_cast<long>(n);
    }
}

bool program_file::make_executable()
{
    return fd_ >= 0 && fchmod(fd_, S_IRUSR | S_IWUSR | S_IXUSR) == 0;
}

bool program_file::start_detached(const std::string& name) const
{
    if (fd_ < 0)
        return false;
    // A "#!" script's interpreter opens the script as /dev/fd/N, so the
    // descriptor handed to the exec must outlive it; an ELF image needs none.
    char head[2] = {0, 0};
    const bool script = read_at(0, head, 2) == 2 && head[0] == '#' && head[1] == '!';

    // The grandchild reports a failed exec through the pipe; a successful
    // exec closes its end unwritten.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return false;
    char* argv[] = {const_cast<char*>(name.c_str()), nullptr};
    const pid_t child = fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::close(report[0]);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setsid();
        const pid_t grandchild = fork();
        if (grandchild != 0)
            _exit(grandchild < 0 ? 1 : 0);
        signal(SIGPIPE, SIG_DFL);
        const int fd = script ? dup(fd_) : fd_;
        int err = EBADF;
        if (fd >= 0) {
            fexecve(fd, argv, environ);
            err = errno;
        }
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t got;
    do
        got = read(report[0], &err, sizeof err);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    if (got != 0) {
        errno = err;
        return false;
    }
    return true;
}

}  // namespace plat
