/*
 * Traces a path down to the block devices and image files its data rests on, and checks whether a
 * folder shares storage with a device. add_path and add_block call each other: a path leads to a
 * device or a regular file, and a device leads through sysfs to its disk, its loop backing and the
 * devices it is made of. The ids gather in one list without duplicates, and folder_on_device looks
 * for an id common to both sides. copy_folder_problem stands apart and puts into words why a
 * folder cannot take copies.
 */
#include "platform/storage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "mountinfo.h"

namespace plat {

namespace {

constexpr int kMaxDepth = 8;  // stacked devices (a loop on a partition of a mapped device...)

std::string read_line(const std::string& path)
{
    // A file that cannot be opened gives an empty string. The callers count on that: parse_devno
    // refuses it, and an empty backing file is skipped.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    return line;
}

bool parse_devno(const std::string& text, dev_t* out)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    char* end = nullptr;
    const unsigned long ma = strtoul(text.c_str(), &end, 10);
    // The number must end exactly at the colon: "8:1" gives major 8, minor 1, while "8x:1" is
    // refused. *out is written only on success, so callers may leave theirs unset until then.
    if (end != text.c_str() + colon)
        return false;
    const unsigned long mi = strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0')
        return false;
    *out = makedev(ma, mi);
    return true;
}

void add(std::vector<storage_id>& ids, const storage_id& id)
{
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
        ids.push_back(id);
}

void add_path(std::vector<storage_id>& ids, const std::string& path, int depth);

// A block device, the disk it is a partition of, the file or device behind a
// loop device and the devices a mapped device is made of.
void add_block(std::vector<storage_id>& ids, dev_t dev, int depth)
{
    // Levels 0 to 8 are followed. This limit is what bounds the recursion, since add drops a
    // repeated id but does not stop the walk.
    if (depth > kMaxDepth)
        return;
    // Added before sysfs is consulted, so the device itself counts even when nothing more can be
    // learned about it.
    add(ids, {false, static_cast<uint64_t>(dev), 0});
    const std::string link = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    char real[PATH_MAX];
    if (realpath(link.c_str(), real) == nullptr)
        return;
    const std::string dir = real;
    struct stat st;
    // The resolved folder of a partition lies inside that of its disk: for .../sda/sda1 the
    // parent's "dev" file might hold "8:0", and the walk goes on with the disk.
    if (stat((dir + "/partition").c_str(), &st) == 0) {
        dev_t disk;
        if (parse_devno(read_line(dir.substr(0, dir.rfind('/')) + "/dev"), &disk))
            add_block(ids, disk, depth + 1);
    }
    std::string backing = read_line(dir + "/loop/backing_file");
    // The kernel appends this to the name of a backing file that was unlinked; it is not part of
    // the path.
    const std::string deleted = " (deleted)";
    if (backing.size() > deleted.size() && backing.compare(backing.size() - deleted.size(), deleted.size(), deleted) == 0)
        backing.resize(backing.size() - deleted.size());
    if (!backing.empty())
        add_path(ids, backing, depth + 1);
    if (DIR* d = opendir((dir + "/slaves").c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            dev_t slave;
            if (parse_devno(read_line(dir + "/slaves/" + e->d_name + "/dev"), &slave))
                add_block(ids, slave, depth + 1);
        }
        closedir(d);
    }
}

void add_path(std::vector<storage_id>& ids, const std::string& path, int depth)
{
    struct stat st;
    // Mount sources such as "tmpfs" are names, not paths, and end here. stat follows symbolic
    // links, so an alias of a device node leads to the same device number.
    if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0)
        return;
    if (S_ISBLK(st.st_mode))
        add_block(ids, st.st_rdev, depth);
    else if (S_ISREG(st.st_mode))
        add(ids, {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
}

// `path` made absolute against the working folder, without touching the disk.
std::string absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

std::vector<storage_id> storage_of_device(const std::string& path)
{
    std::vector<storage_id> ids;
    add_path(ids, absolute(path), 0);
    return ids;
}

std::vector<storage_id> storage_of_folder(const std::string& folder)
{
    std::vector<storage_id> ids;
    std::string path = absolute(folder);
    struct stat st;
    // A folder still to be made lands on the file system of its nearest
    // existing parent.
    while (stat(path.c_str(), &st) != 0) {
        // Only a missing component lets the search climb; on other errors, such as a denied
        // search, the list stays empty.
        if (errno != ENOENT && errno != ENOTDIR)
            return ids;
        // Trailing slashes go first, or the cut would remove only the slash: "/mnt/a/b/" becomes
        // "/mnt/a", then "/mnt".
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return ids;
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    const dev_t dev = st.st_dev;
    struct stat sys;
    const std::string link = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    // Major 0 marks a device number with no block device behind it; such a folder gets its ids
    // from the mount table alone.
    if (major(dev) != 0 && stat(link.c_str(), &sys) == 0)
        add_block(ids, dev, 0);
    // File systems without a device number of their own (FUSE, btrfs) name
    // their device or image as the mount source.
    for (const mount_line& m : read_mountinfo())
        if (m.major == major(dev) && m.minor == minor(dev))
            add_path(ids, m.source, 0);
    return ids;
}

bool folder_on_device(const std::string& folder, const std::string& device)
{
    // Two partitions of one disk count as shared storage: sda1 yields {sda1, sda}, a folder on
    // sda2 yields {sda2, sda}, and sda matches. False is also the answer when the device yields no
    // ids.
    const std::vector<storage_id> source = storage_of_device(device);
    if (source.empty())
        return false;
    for (const storage_id& id : storage_of_folder(folder))
        if (std::find(source.begin(), source.end(), id) != source.end())
            return true;
    return false;
}

std::string copy_folder_problem(const std::string& folder)
{
    // An empty result means no problem was found; otherwise the text is the reason.
    if (folder.empty())
        return "no folder given";
    std::string path = folder;
    bool exists = true;
    struct stat st;
    while (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            return strerror(errno);
        exists = false;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        const size_t slash = path.rfind('/');
        path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }
    // From here path is the nearest existing parent. If "/mnt/f" is a plain file, asking for
    // "/mnt/f/x" gives "cannot be made: /mnt/f is not a folder".
    const std::string prefix = exists ? std::string() : "cannot be made: " + path + " ";
    if (!S_ISDIR(st.st_mode))
        return prefix + "is not a folder";
    // Making an entry in a folder takes search permission as well as write permission.
    if (access(path.c_str(), W_OK | X_OK) != 0)
        return prefix.empty() ? std::string(strerror(errno)) : prefix + "cannot be written: " + strerror(errno);
    return {};
}

}  // namespace plat
