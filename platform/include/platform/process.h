// What the program needs to know about its own process: whether it may read
// raw devices, and whether another copy of it is already running.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// True when the process runs with root's effective user id (raw devices
// open only for root).
bool is_administrator();

// Kernel id of the calling thread, for log lines.
uint64_t current_thread_id();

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

}  // namespace plat
