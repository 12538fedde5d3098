// Loop devices and mounts for tests: images attached as block devices, NTFS
// volumes mounted by ntfs-3g, and mounts that only the calling process (and
// its children) sees, for tests of full, read-only and foreign targets.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "command.h"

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

// How an image is attached to a loop device.
struct LoopOptions {
    bool readOnly = true;
    bool partitions = false;  // its partitions as devices too ("<device>p1"...)
    unsigned sectorSize = 0;  // the device's logical sector size; 0: the default
    uint64_t offset = 0;      // where in the image the device begins
    uint64_t sizeLimit = 0;   // how many bytes it holds; 0: up to the image's end
};

// Attaches `image` to a free loop device: its path, "" where that is not
// possible here (loop devices need root).
inline std::string attach_loop(const std::string& image, const LoopOptions& options = {})
{
    std::string cmd = "losetup -f --show";
    if (options.readOnly)
        cmd += " -r";
    if (options.partitions)
        cmd += " -P";
    if (options.sectorSize != 0)
        cmd += " -b " + std::to_string(options.sectorSize);
    if (options.offset != 0)
        cmd += " -o " + std::to_string(options.offset);
    if (options.sizeLimit != 0)
        cmd += " --sizelimit " + std::to_string(options.sizeLimit);
    int status = -1;
    std::string dev = command_output(cmd + " '" + image + "' 2>/dev/null", &status);
    while (!dev.empty() && dev.back() == '\n')
        dev.pop_back();
    if (status != 0 || dev.empty())
        return "";
    // Where the kernel did not read the partition table itself.
    if (options.partitions && system(("partx -a " + dev + " >/dev/null 2>&1").c_str()) != 0 &&
        access((dev + "p1").c_str(), F_OK) != 0) {
        command_output("losetup -d " + dev + " 2>/dev/null");
        return "";
    }
    return dev;
}

// Detaches a loop device, its partition devices first: whether it went.
inline bool detach_loop(const std::string& device)
{
    command_output("partx -d " + device + " >/dev/null 2>&1");
    int status = -1;
    command_output("losetup -d " + device + " 2>/dev/null", &status);
    return status == 0;
}

// An NTFS volume (an image file or a device) mounted at `where` by ntfs-3g.
// False where that is refused.
inline bool mount_ntfs(const std::string& volume, const std::string& where)
{
    int status = -1;
    command_output("ntfs-3g '" + volume + "' '" + where + "' >/dev/null 2>&1", &status);
    return status == 0;
}

// Unmounts what is mounted at `where`: whether it went.
inline bool unmount(const std::string& where)
{
    int status = -1;
    command_output("umount '" + where + "' >/dev/null 2>&1", &status);
    return status == 0;
}
