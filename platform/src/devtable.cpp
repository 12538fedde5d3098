// The device list: the machine's whole disks and mounted volumes from sysfs,
// or what a device-table file (KV_DEVICE_TABLE) lists instead.
#include "platform/device.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "mountinfo.h"
#include "platform/files.h"

namespace plat {

namespace {

// The casts to unsigned char matter: isspace is undefined for the negative values a plain char can
// hold for non-ASCII bytes.
std::string trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads a small sysfs attribute; empty when it does not exist. Trailing line
// ends go, but blanks stay: the model text keeps its own padding rules.
std::string read_attr(const std::string& path)
{
    std::ifstream f(path);
    if (!f)
        return {};
    std::string s;
    // Only the first line is read; a multi-line file such as uevent needs a loop of its own.
    std::getline(f, s);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// "sdb" < "sdaa", "nvme0n2" < "nvme0n10": digit runs compare as numbers.
bool natural_less(const std::string& a, const std::string& b)
{
    // Walks both names together. Where both stand at a digit, the whole runs are compared as
    // numbers, and equal runs are stepped over together; otherwise single characters decide.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
            size_t i2 = i, j2 = j;
            while (i2 < a.size() && isdigit(static_cast<unsigned char>(a[i2])))
                ++i2;
            while (j2 < b.size() && isdigit(static_cast<unsigned char>(b[j2])))
                ++j2;
            unsigned long long x = strtoull(a.substr(i, i2 - i).c_str(), nullptr, 10);
            unsigned long long y = strtoull(b.substr(j, j2 - j).c_str(), nullptr, 10);
            if (x != y)
                return x < y;
            i = i2;
            j = j2;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    // One name is used up: the one with less text left sorts first. Equal names give false, as
    // std::sort requires of a strict order.
    return a.size() - i < b.size() - j;
}

bool all_digits(const std::string& s, size_t from, size_t to)
{
    // An empty range is refused, so a name must really carry a number where one is expected.
    if (from >= to)
        return false;
    for (size_t k = from; k < to; ++k)
        if (!isdigit(static_cast<unsigned char>(s[k])))
            return false;
    return true;
}

// Whole disks worth offering: SCSI/SATA/USB, NVMe namespaces, virtio, Xen,
// MMC/SD cards, and loop devices that have a backing file.
bool is_listed_disk(const std::string& sysdir, const std::string& name)
{
    auto starts = [&](const char* p) { return name.rfind(p, 0) == 0; };
    // A digit in such a name marks a partition: sda is taken, sda1 is not.
    if (starts("sd") || starts("vd") || starts("xvd"))
        return name.find_first_of("0123456789") == std::string::npos;
    if (starts("nvme")) {
        // The search starts after "nvme". For nvme0n1 the n is at 5, with digits 0 before and 1
        // after it. nvme0n1p2 fails on the p, and nvme0c0n1 fails because "0c0" is not all digits.
        size_t n = name.find('n', 4);
        return n != std::string::npos && all_digits(name, 4, n) && all_digits(name, n + 1, name.size());
    }
    // The digits must run to the end of the name, which keeps out mmcblk0p1 and mmcblk0boot0.
    if (starts("mmcblk"))
        return all_digits(name, 6, name.size());
    if (starts("loop"))
        return all_digits(name, 4, name.size()) && !read_attr(sysdir + "/loop/backing_file").empty();
    return false;
}

void read_model(const std::string& sysdir, std::string* vendor, std::string* product)
{
    *vendor = read_attr(sysdir + "/device/vendor");
    *product = read_attr(sysdir + "/device/model");
    if (product->empty())
        *product = read_attr(sysdir + "/device/name");  // MMC/SD cards
    // NVMe: the vendor file holds a PCI id, not a name.
    if (vendor->rfind("0x", 0) == 0)
        vendor->clear();
}

// A disk already taken into the table, kept at the same index as its disk_entry so that a volume
// can be matched to its disk by name.
struct sys_disk {
    std::string name;
    std::string dev;  // "major:minor"
};

// Collects the disks first and the mounted volumes second, because a volume's disk_index refers to
// the finished disk list.
device_table scan_sysfs()
{
    device_table t;
    std::vector<std::string> names;
    if (DIR* d = opendir("/sys/block")) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name[0] != '.' && is_listed_disk("/sys/block/" + name, name))
                names.push_back(name);
        }
        closedir(d);
    }
    // Sorting comes before the cut at kMaxDisks, so which disks are kept does not depend on the
    // order readdir returns them in.
    std::sort(names.begin(), names.end(), natural_less);
    std::vector<sys_disk> sys;
    for (const std::string& name : names) {
        if (t.disks.size() >= kMaxDisks)
            break;
        std::string dir = "/sys/block/" + name;
        disk_entry de;
        de.path = "/dev/" + name;
        read_model(dir, &de.vendor, &de.product);
        de.removable = read_attr(dir + "/removable") == "1";
        t.disks.push_back(de);
        // Pushed in step with t.disks; skipping one of the two would shift the disk_index of the
        // volumes.
        sys.push_back({name, read_attr(dir + "/dev")});
    }

    // Volumes: every mounted file system whose source is a block device,
    // once per device, in mount order.
    std::ifstream mi("/proc/self/mountinfo");
    std::string line;
    std::vector<std::string> seen;
    while (std::getline(mi, line) && t.volumes.size() < kMaxVolumes) {
        std::istringstream ls(line);
        std::string id, parent, devno, root, mnt;
        // The first five fields of a mountinfo line are the mount id, the parent id, major:minor,
        // the root within the file system and the mount point. The rest is not needed.
        if (!(ls >> id >> parent >> devno >> root >> mnt))
            continue;
        // The device number is the key, so a bind mount or a second mount of the same device adds
        // nothing and the first mount point stays.
        if (std::find(seen.begin(), seen.end(), devno) != seen.end())
            continue;
        std::string sysdev = "/sys/dev/block/" + devno;
        if (!exists(sysdev))
            continue;  // not a block device (proc, tmpfs, overlay...)
        std::string devname;
        {
            // The kernel's own node name is taken from the uevent file, since the source shown in
            // the mount table may be an alias.
            std::ifstream uf(sysdev + "/uevent");
            std::string kv;
            while (std::getline(uf, kv))
                if (kv.rfind("DEVNAME=", 0) == 0)
                    devname = kv.substr(8);
        }
        if (devname.empty())
            continue;
        seen.push_back(devno);
        volume_entry v;
        v.path = "/dev/" + devname;
        v.mount_point = unescape_mount(mnt);
        // A partition's sysfs folder sits inside its disk's folder.
        std::string disk_name = devname;
        if (exists(sysdev + "/partition")) {
            char real[4096];
            // The link /sys/dev/block/8:1 resolves to a path ending in /block/sda/sda1. Cutting
            // the last part leaves the disk's folder, whose own last part is "sda".
            if (realpath(sysdev.c_str(), real)) {
                std::string r = real;
                r = r.substr(0, r.rfind('/'));
                disk_name = r.substr(r.rfind('/') + 1);
            }
            // The start attribute counts 512-byte units whatever the sector size: 2048 becomes
            // byte 1048576.
            v.start_offset = strtoull(read_attr(sysdev + "/start").c_str(), nullptr, 10) * 512ULL;
        }
        // Without a match disk_index stays -1, as for a mapped device or a disk past the kMaxDisks
        // limit.
        for (size_t i = 0; i < sys.size(); ++i)
            if (sys[i].name == disk_name)
                v.disk_index = static_cast<int>(i);
        std::string diskdir = "/sys/block/" + disk_name;
        read_model(diskdir, &v.vendor, &v.product);
        v.removable = read_attr(diskdir + "/removable") == "1";
        t.volumes.push_back(v);
    }
    return t;
}

// Guards g_current and g_scanned together, so a reader never sees the flag set with a table only
// half assigned.
std::mutex g_current_mutex;
device_table g_current;
bool g_scanned = false;

}  // namespace

// Works in two stages: the whole text is first read into maps of sections and keys, then the
// entries are built from these. This lets a [disk0] section stand before or after the [disks] list
// that names it. `out` is assigned only at the very end, so a failure leaves it as it was. `error`
// is written without a test and must not be null.
bool parse_device_table(const std::string& text, const std::string& base_dir,
                        device_table* out, std::string* error)
{
    // section -> key -> value, and the line each key was set on
    std::map<std::string, std::map<std::string, std::string>> ini;
    // Mirrors ini with line numbers. A section appears here only once it has a key, so an empty
    // section draws no warning.
    std::map<std::string, std::map<std::string, int>> lines;
    std::map<std::string, int> section_lines;
    std::vector<std::string> warnings;
    auto at = [](int n) { return "line " + std::to_string(n) + ": "; };
    std::istringstream in(text);
    std::string line, section;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        // Trimming also takes off the carriage return of a file with CRLF line ends.
        std::string s = trim(line);
        if (s.empty() || s[0] == ';' || s[0] == '#')
            continue;
        if (s[0] == '[') {
            const size_t close = s.find(']');
            const std::string rest = close == std::string::npos ? std::string() : trim(s.substr(close + 1));
            // After the bracket only blanks or a comment may follow; "[disks] x" is an error, not
            // a section with a remark.
            if (close == std::string::npos || !(rest.empty() || rest[0] == ';' || rest[0] == '#')) {
                *error = at(lineno) + "unterminated section name";
                return false;
            }
            section = lower(trim(s.substr(1, close - 1)));
            // A section may be opened more than once: its keys are merged, and the first header's
            // line is kept for messages.
            if (section_lines.count(section) == 0)
                section_lines[section] = lineno;
            continue;
        }
        size_t eq = s.find('=');
        if (eq == std::string::npos) {
            *error = at(lineno) + "expected key = value";
            return false;
        }
        // Keys are lowercased like section names, so "Mount" and "mount" are one key. The value
        // keeps its case, as paths depend on it.
        std::string key = lower(trim(s.substr(0, eq)));
        std::string value = trim(s.substr(eq + 1));
        // For "a ;b" ; note, quotes included, the value is a ;b and the note is dropped. There is
        // no escape, so a quoted value cannot contain a double quote.
        if (!value.empty() && value.front() == '"') {
            // A quoted value keeps everything up to its closing quote.
            const size_t close = value.find('"', 1);
            const std::string rest = close == std::string::npos ? std::string() : trim(value.substr(close + 1));
            if (close == std::string::npos || !(rest.empty() || rest[0] == ';' || rest[0] == '#')) {
                *error = at(lineno) + "unterminated quoted value";
                return false;
            }
            value = value.substr(1, close - 1);
        } else {
            // The marker counts only at the start or after a blank: disk#1.img stays whole, while
            // "disk.img #1" becomes disk.img.
            for (size_t i = 0; i < value.size(); ++i)
                if ((value[i] == ';' || value[i] == '#') && (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t')) {
                    value = trim(value.substr(0, i));
                    break;
                }
        }
        // Looked up before the assignments below, which replace both the value and its line: a
        // repeated key is a warning, and the last value wins.
        auto seen = lines[section].find(key);
        if (seen != lines[section].end())
            warnings.push_back(at(lineno) + "'" + key + "' is given again (first on line " +
                               std::to_string(seen->second) + "); this value is used");
        ini[section][key] = value;
        lines[section][key] = lineno;
    }

    // An empty path stays empty instead of turning into the base folder, so it can still be
    // recognised as missing.
    auto absolute = [&](const std::string& p) {
        if (p.empty() || p[0] == '/' || base_dir.empty())
            return p;
        return base_dir + "/" + p;
    };
    // Accepts a whole string of digits up to max and sets n only on success.
    auto number = [&](const std::string& v, unsigned long long max, unsigned long long* n) {
        if (v.empty() || !isdigit(static_cast<unsigned char>(v[0])))
            return false;  // strtoull would take "-5" as a huge number
        char* end = nullptr;
        errno = 0;
        // Base 0 takes the C prefixes: 0x200 is 512 and 010 is 8. Text left after the number, as
        // in "12k", makes it fail. errno is cleared beforehand because strtoull sets it on
        // overflow but never resets it.
        unsigned long long x = strtoull(v.c_str(), &end, 0);
        if (errno != 0 || *end != '\0' || x > max)
            return false;
        *n = x;
        return true;
    };
    // Keys of [disks] are 0..15; keys of [volumes] are 0..25 or the letters A..Z.
    auto slot = [&](const std::string& key, unsigned max, unsigned* n) {
        unsigned long long x;
        // Letters are allowed for volumes only, which the value of max tells apart. Keys are
        // already lowercase here, so "C" arrives as c and gives 2.
        if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z' && max == kMaxVolumes - 1) {
            *n = static_cast<unsigned>(key[0] - 'a');
            return true;
        }
        if (!number(key, max, &x))
            return false;
        *n = static_cast<unsigned>(x);
        return true;
    };
    // Fills in the optional settings of one disk or volume. A missing section is fine and leaves
    // the defaults; false means that error has been set and the whole parse must stop.
    auto details = [&](const std::string& sect, std::string* vendor, std::string* product,
                       uint32_t* sector_size, bool* removable) -> bool {
        auto it = ini.find(sect);
        if (it == ini.end())
            return true;
        // The map is walked in alphabetical order, so when both model and product are given,
        // product comes later and wins.
        for (const auto& [k, v] : it->second) {
            unsigned long long x;
            if (k == "vendor") {
                *vendor = v;
            } else if (k == "model" || k == "product") {
                *product = v;
            } else if (k == "sector_size") {
                if (!number(v, 65536, &x) || x < 512 || (x & (x - 1)) != 0) {
                    *error = at(lines[sect][k]) + "[" + sect + "] sector_size must be a power of two from 512 to 65536";
                    return false;
                }
                *sector_size = static_cast<uint32_t>(x);
            } else if (k == "removable") {
                *removable = v == "1" || lower(v) == "true" || lower(v) == "yes";
            }
        }
        return true;
    };

    // Sections and keys nobody reads are named, so a misspelt one is seen.
    static const char* const kDetailKeys[] = {"vendor", "model", "product", "sector_size", "removable"};
    static const char* const kVolumeKeys[] = {"mount", "disk", "offset"};
    auto numbered = [&](const std::string& sect, const char* prefix, unsigned max) {
        const size_t n = strlen(prefix);
        unsigned long long x;
        // The prefix test has to come first: substr throws when the section name is shorter than
        // the prefix. "disks" does match "disk", but its rest "s" is no number, so the list
        // section is not taken for a single disk.
        return sect.compare(0, n, prefix) == 0 && number(sect.substr(n), max, &x);
    };
    for (const auto& [sect, keys] : lines) {
        const bool list = sect == "disks" || sect == "volumes";
        const bool disk = numbered(sect, "disk", kMaxDisks - 1);
        const bool volume = numbered(sect, "volume", kMaxVolumes - 1);
        if (!list && !disk && !volume) {
            // Keys ahead of the first header belong to the section with the empty name, which has
            // no header line, so the line of one of its keys is shown instead.
            const int where = section_lines.count(sect) ? section_lines[sect] : keys.begin()->second;
            warnings.push_back(at(where) + (sect.empty() ? std::string("keys before any section")
                                                         : "unknown section [" + sect + "]") +
                               "; passed over");
            continue;
        }
        // The keys of the two lists are checked further down, where a bad one is an error rather
        // than a warning.
        if (list)
            continue;
        for (const auto& [key, keyline] : keys) {
            bool known = std::find(std::begin(kDetailKeys), std::end(kDetailKeys), key) != std::end(kDetailKeys);
            known = known || (volume && std::find(std::begin(kVolumeKeys), std::end(kVolumeKeys), key) !=
                                            std::end(kVolumeKeys));
            if (!known)
                warnings.push_back(at(keyline) + "unknown key '" + key + "' in [" + sect + "]; passed over");
        }
    }

    device_table t;
    t.from_table_file = true;
    t.warnings = warnings;
    // Keyed by number so that the entries come out in numeric order; ini holds its keys as text,
    // where "10" sorts before "2".
    std::map<unsigned, std::string> disks, volumes;
    std::map<unsigned, int> disk_lines, volume_lines;
    for (const auto& [k, v] : ini["disks"]) {
        unsigned n;
        // A bad slot fails the whole table, unlike an unknown section or key, which is only passed
        // over with a warning.
        if (!slot(k, kMaxDisks - 1, &n)) {
            *error = at(lines["disks"][k]) + "[disks] key '" + k + "' is not a number from 0 to 15";
            return false;
        }
        disks[n] = v;
        disk_lines[n] = lines["disks"][k];
    }
    for (const auto& [k, v] : ini["volumes"]) {
        unsigned n;
        if (!slot(k, kMaxVolumes - 1, &n)) {
            *error = at(lines["volumes"][k]) + "[volumes] key '" + k + "' is not a number from 0 to 25 or a letter";
            return false;
        }
        // Two spellings can name one slot: "0" and "a" both give 0. The later in text order
        // replaces the earlier, here the value of "a".
        volumes[n] = v;
        volume_lines[n] = lines["volumes"][k];
    }
    for (const auto& [n, path] : disks) {
        disk_entry d;
        d.path = absolute(path);
        d.line = disk_lines[n];
        // The section name is built from the slot number, so a disk listed under key 0x3 takes its
        // settings from [disk3].
        if (!details("disk" + std::to_string(n), &d.vendor, &d.product, &d.sector_size, &d.removable))
            return false;
        t.disks.push_back(d);
    }
    for (const auto& [n, path] : volumes) {
        volume_entry v;
        v.path = absolute(path);
        v.line = volume_lines[n];
        // Always the number, even when the volume was listed by letter: c takes its settings from
        // [volume2].
        std::string sect = "volume" + std::to_string(n);
        if (!details(sect, &v.vendor, &v.product, &v.sector_size, &v.removable))
            return false;
        auto it = ini.find(sect);
        if (it != ini.end()) {
            auto& kv = it->second;
            unsigned long long x;
            if (kv.count("mount"))
                v.mount_point = kv["mount"];
            if (kv.count("disk")) {
                if (!number(kv["disk"], kMaxDisks - 1, &x)) {
                    *error = at(lines[sect]["disk"]) + "[" + sect + "] disk must be a disk number";
                    return false;
                }
                // The number names a [disks] key; the index is its place in the list.
                auto pos = disks.find(static_cast<unsigned>(x));
                // With disks 0 and 4 listed, "disk = 4" gives index 1. A valid number that is not
                // listed gives -1 and no error.
                v.disk_index = pos == disks.end() ? -1
                                                  : static_cast<int>(std::distance(disks.begin(), pos));
            }
            if (kv.count("offset")) {
                // With the largest 64-bit value as the limit, only a malformed number or an
                // overflow reported through errno can fail here.
                if (!number(kv["offset"], UINT64_MAX, &x)) {
                    *error = at(lines[sect]["offset"]) + "[" + sect + "] offset must be a byte count";
                    return false;
                }
                // Taken in bytes as written, without the factor of 512 that sysfs values need.
                v.start_offset = x;
            }
        }
        t.volumes.push_back(v);
    }
    *out = t;
    return true;
}

// Builds the new table completely before taking the lock, so readers of the current table do not
// wait for file or sysfs access. When scans overlap, the one that finishes last sets the current
// table.
device_table scan_devices(std::string* error)
{
    device_table t;
    if (error)
        error->clear();
    const char* table = getenv(kDeviceTableEnv);
    // A variable that is set but empty counts as not set, and the machine's own disks are listed.
    if (table != nullptr && *table != '\0') {
        t.from_table_file = true;
        std::ifstream f(table);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string base = table;
        size_t slash = base.rfind('/');
        // Relative entries are resolved against the table's folder: /tables/a.ini gives /tables. A
        // bare file name gives an empty base, and the entries stay relative to the working
        // directory.
        base = slash == std::string::npos ? std::string() : base.substr(0, slash);
        std::string why = f ? std::string() : error_text(errno);
        if (!f || !parse_device_table(ss.str(), base, &t, &why)) {
            if (error)
                *error = why.compare(0, 5, "line ") == 0 ? std::string(table) + ":" + why.substr(5)
                                                        : std::string(kDeviceTableEnv) + "=" + table + ": " + why;
            // An unreadable or malformed table lists nothing rather than the
            // machine's own disks: the user asked for images only.
            t = device_table();
            t.from_table_file = true;
            t.unreadable = true;
        }
        t.file = table;
        // The warnings get the same <table>:<line> form; after a failure the list is empty, as the
        // table was just reset.
        for (std::string& w : t.warnings)
            if (w.compare(0, 5, "line ") == 0)
                w = t.file + ":" + w.substr(5);
    } else {
        t = scan_sysfs();
    }
    std::lock_guard<std::mutex> lock(g_current_mutex);
    g_current = t;
    g_scanned = true;
    return t;
}

device_table current_devices()
{
    {
        // The inner block ends the lock before scan_devices is called. That function takes the
        // same mutex, which is not recursive, so holding it here would deadlock. Two first callers
        // may therefore both scan, which costs time but still leaves a complete table.
        std::lock_guard<std::mutex> lock(g_current_mutex);
        if (g_scanned)
            return g_current;
    }
    return scan_devices();
}

std::string entry_origin(const device_table& table, int line)
{
    if (table.file.empty() || line <= 0)
        return {};
    return table.file + ":" + std::to_string(line);
}

std::string device_problem(const std::string& path)
{
    struct stat st;
    if (path.empty())
        return "no path given";
    if (stat(path.c_str(), &st) != 0)
        return error_text(errno);
    if (S_ISDIR(st.st_mode))
        return "is a folder";
    // Tested before the open, because opening a pipe for reading would block until a writer
    // appears.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        return "is neither a file nor a block device";
    const int fd = open_device(path.c_str());
    if (fd < 0)
        return error_text(errno);
    const uint64_t size = device_size(fd);
    close_device(fd);
    // device_size also gives 0 when a size cannot be found, hence the wider wording for a block
    // device, such as a card reader without a card.
    if (size == 0)
        return S_ISREG(st.st_mode) ? "is empty" : "has no medium or no size";
    return {};
}

// The result points into the table passed in, so that table must outlive it and stay unchanged
// while it is used. Paths are compared as text: another name for the same device is not found.
const disk_entry* find_disk(const device_table& table, const std::string& path)
{
    for (const disk_entry& d : table.disks)
        if (d.path == path)
            return &d;
    return nullptr;
}

const volume_entry* find_volume(const device_table& table, const std::string& path)
{
    // The first match wins when a table lists the same path more than once. The pointer is bound
    // to the table's lifetime, as with find_disk.
    for (const volume_entry& v : table.volumes)
        if (v.path == path)
            return &v;
    return nullptr;
}

std::string volume_display_name(const volume_entry& v)
{
    return v.mount_point.empty() ? v.path : v.mount_point;
}

std::vector<partition_device> disk_partition_devices(const std::string& disk_path, const std::string& sys_root)
{
    std::vector<partition_device> parts;
    const std::string prefix = "/dev/";
    // Only a direct child of /dev/ can be looked up by name in /sys/block; an image path or
    // /dev/mapper/x gives an empty list.
    if (disk_path.rfind(prefix, 0) != 0 || disk_path.find('/', prefix.size()) != std::string::npos)
        return parts;
    const std::string name = disk_path.substr(prefix.size());
    // These names would lead to the block folder itself or its parent instead of to a disk.
    if (name.empty() || name == "." || name == "..")
        return parts;
    const std::string dir = sys_root + "/block/" + name;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return parts;
    while (dirent* e = readdir(d)) {
        const std::string child = e->d_name;
        // Only a partition's folder has a "partition" attribute, which sets it apart from others
        // beside it, such as queue and holders.
        if (child[0] == '.' || !exists(dir + "/" + child + "/partition"))
            continue;
        const std::string start = read_attr(dir + "/" + child + "/start");
        // A start that cannot be read comes back empty and fails this test, so the partition is
        // left out instead of being placed at offset 0.
        if (!all_digits(start, 0, start.size()))
            continue;
        // sysfs counts in 512-byte units whatever the sector size.
        parts.push_back({prefix + child, strtoull(start.c_str(), nullptr, 10) * 512ULL});
    }
    closedir(d);
    // readdir gives no useful order, so the list is sorted by offset, with the path deciding
    // between equal offsets.
    std::sort(parts.begin(), parts.end(), [](const partition_device& a, const partition_device& b) {
        return a.start_offset != b.start_offset ? a.start_offset < b.start_offset : natural_less(a.path, b.path);
    });
    return parts;
}

}  // namespace plat
