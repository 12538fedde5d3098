// What the program needs to know about its own process: whether it may read
// raw devices, whether another copy of it is already running, and how it
// starts a downloaded program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// True when the process runs with root's effective user id (raw devices
// open only for root).
bool is_administrator();

// Kernel id of the calling thread, for log lines.
uint64_t current_thread_id();

// `size` bytes of zeroed, page-aligned memory whose pages are all made
// present by the one call (a large buffer that is written at once then costs
// no fault per page); NULL when the memory cannot be had. Given back with
// release_pages and the same size.
void* zeroed_pages(size_t size);
void release_pages(void* pages, size_t size);

// A held single-instance lock. Released when destroyed, or when the
// process ends in any way.
class instance_lock {
public:
    instance_lock() = default;
    ~instance_lock();
    instance_lock(const instance_lock&) = delete;
    instance_lock& operator=(const instance_lock&) = delete;

    // Takes an exclusive, non-blocking lock on the lock file for `name` in
    // `folder` (empty: $XDG_RUNTIME_DIR when it is an absolute folder, else
    // /tmp). False when another holder has it or the file cannot be opened;
    // a symbolic link at the file's place is refused, never followed.
    bool acquire(const std::string& name, const std::string& folder = std::string());
    bool held() const { return fd_ >= 0; }
    void release();
    // The lock file's path after acquire (set even when acquire failed).
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// A downloaded program held open, so that what was checked is what runs:
// the file is opened once (a symbolic link or anything but a regular file is
// refused), its bytes are read through that descriptor, and it is started
// from the same descriptor, never by its name again.
class program_file {
public:
    program_file() = default;
    ~program_file();
    program_file(const program_file&) = delete;
    program_file& operator=(const program_file&) = delete;

    bool open(const std::string& path);
    bool is_open() const { return fd_ >= 0; }
    void close();
    // Reads up to `size` bytes at `offset`; the count read (0 at the end),
    // or -1 on an error.
    long read_at(uint64_t offset, void* buffer, size_t size) const;
    // Read, write and execute for its owner only.
    bool make_executable();
    // Starts the program detached (a session of its own, never waited for),
    // in the current working directory, with `name` as its argv[0]. True
    // once the program image has replaced the child.
    bool start_detached(const std::string& name) const;

private:
    int fd_ = -1;
};

}  // namespace plat
