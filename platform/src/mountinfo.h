// The mount table of this process (/proc/self/mountinfo), read by the device
// list and by the test that keeps copies off the devices being recovered.
#pragma once

#include <string>
#include <vector>

namespace plat {

struct mount_line {
    unsigned major = 0;
    unsigned minor = 0;       // the st_dev of files on this mount
    std::string root;         // the mounted folder inside the file system
    std::string mount_point;
    std::string fs_type;
    std::string source;       // the mount source: a device path, an image file, or a name
};

// Undoes the octal escapes of mountinfo ("\040" for a blank).
std::string unescape_mount(const std::string& s);

// Every line of /proc/self/mountinfo, in mount order; empty when unreadable.
std::vector<mount_line> read_mountinfo();

// Parses the text of a mountinfo file (for tests).
std::vector<mount_line> parse_mountinfo(const std::string& text);

}  // namespace plat
