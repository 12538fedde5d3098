/*
 * Turns the process's mount table into a list of mount_line records. Text is split into lines and
 * blank-separated fields first, and escapes are undone last, because a decoded blank would
 * otherwise split a field. Malformed lines are skipped, and an unreadable table yields an empty
 * list.
 */
#include "mountinfo.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace plat {

std::string unescape_mount(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The bound keeps three characters available after the backslash: "\040" is read as octal
        // 040, which is 32, a blank.
        if (s[i] == '\\' && i + 3 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out += static_cast<char>(strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<mount_line> parse_mountinfo(const std::string& text)
{
    std::vector<mount_line> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional fields...] - type source super-options
        std::istringstream ls(line);
        std::string id, parent, devno, root, mnt, options, field;
        if (!(ls >> id >> parent >> devno >> root >> mnt >> options))
            continue;
        while (ls >> field && field != "-") {
        }
        // The number of optional fields varies, so without the dash the type and source cannot be
        // located.
        if (field != "-")
            continue;
        mount_line m;
        if (!(ls >> m.fs_type >> m.source))
            continue;
        const size_t colon = devno.find(':');
        if (colon == std::string::npos)
            continue;
        m.major = static_cast<unsigned>(strtoul(devno.c_str(), nullptr, 10));
        // For "8:1" the first strtoul stops at the colon, giving 8, and this one gives 1.
        m.minor = static_cast<unsigned>(strtoul(devno.c_str() + colon + 1, nullptr, 10));
        m.root = unescape_mount(root);
        m.mount_point = unescape_mount(mnt);
        m.fs_type = unescape_mount(m.fs_type);
        m.source = unescape_mount(m.source);
        lines.push_back(std::move(m));
    }
    return lines;
}

std::vector<mount_line> read_mountinfo()
{
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return parse_mountinfo(text.str());
}

}  // namespace plat
