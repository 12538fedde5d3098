// Mounts that only the calling process (and its children) sees, for tests of
// full, read-only and foreign targets.
#pragma once

#include <sched.h>
#include <string>
#include <sys/mount.h>

// Moves the calling process into a mount namespace of its own, whose mounts
// never show outside it and go when it ends. Works only while the process
// has a single thread. False where the system refuses it.
inline bool enter_private_mount_namespace()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A tmpfs at `where` with mount `options` ("size=64k", "nr_inodes=8"),
// read-only when asked. False where mounting is refused.
inline bool mount_tmpfs(const std::string& where, const std::string& options, bool readOnly = false)
{
    return mount("kvtest", where.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) == 0;
}
