// Running a shell command from a test.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// What a shell command prints on its standard output; `status`, when given,
// gets its wait status (WEXITSTATUS tells the exit code).
inline std::string command_output(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = pclose(p);
    if (status != nullptr)
        *status = rc;
    return out;
}

// The SHA-256 of a file as sha256sum prints it ("" when it cannot be read).
inline std::string sha256_of(const std::string& path)
{
    FILE* f = popen(("sha256sum '" + path + "'").c_str(), "r");
    if (f == nullptr)
        return "";
    char line[256] = {0};
    const bool got = fgets(line, sizeof line, f) != nullptr;
    pclose(f);
    return got ? std::string(line).substr(0, 64) : "";
}

// (offset, size) in bytes of every partition The Sleuth Kit's mmls lists in
// an image, in the sector size mmls reads it with (its "Units are in N-byte
// sectors" line), its meta and unallocated rows left out; `table_type`
// (mmls -t, e.g. "gpt") names the kind of table to read.
inline std::set<std::pair<uint64_t, uint64_t>> mmls_partitions(const std::string& image_path,
                                                                const std::string& table_type = "")
{
    std::set<std::pair<uint64_t, uint64_t>> out;
    const std::string type = table_type.empty() ? "" : "-t " + table_type + " ";
    std::istringstream in(command_output("mmls " + type + "'" + image_path + "' 2>/dev/null"));
    const std::regex row(R"(^\d+:\s+\d+(:\d+)?\s+(\d+)\s+(\d+)\s+(\d+)\s+)");
    const std::regex units(R"(^Units are in (\d+)-byte sectors)");
    uint64_t unit = 512;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, units))
            unit = std::stoull(m[1]);
        else if (std::regex_search(line, m, row))
            out.insert({std::stoull(m[2]) * unit, std::stoull(m[4]) * unit});
    }
    return out;
}

// One line of The Sleuth Kit's fls, as in "+ -/r * 392-128-2(realloc):\tdocs/gone.txt".
struct FlsEntry {
    std::string type;     // "r/r", "d/d", "-/r", "v/v", ...
    bool deleted = false;
    bool realloc = false;
    std::string address;  // "392-128-2" on NTFS, "5" on FAT
    std::string name;     // the path below the root with fls -p

    // The metadata address alone: an NTFS record's number.
    std::string inode() const { return address.substr(0, address.find('-')); }
    bool directory() const { return type.size() == 3 && type[2] == 'd'; }
    // fls's own entries ($MBR, $FAT1, $OrphanFiles...) and a FAT volume's label.
    bool virtual_entry() const
    {
        return type == "v/v" || type == "V/V" || name.find("(Volume Label Entry)") != std::string::npos;
    }
};

// What fls lists with `options` ("-r -p", "-rdp -o 2048") in an image, line
// by line; `status`, when given, gets fls's wait status. `inode`, when given,
// names the directory to list instead of the root.
inline std::vector<FlsEntry> fls_entries(const std::string& image, const std::string& options = "",
                                         int* status = nullptr, const std::string& inode = "")
{
    std::vector<FlsEntry> entries;
    std::istringstream in(
        command_output("fls " + options + " '" + image + "' " + inode + " 2>/dev/null", status));
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        const size_t colon = tab == std::string::npos ? std::string::npos : line.rfind(':', tab);
        size_t at = line.find_first_not_of("+ ");  // -r's depth marks
        if (colon == std::string::npos || at >= colon)
            continue;
        FlsEntry e;
        const size_t space = line.find(' ', at);
        if (space == std::string::npos || space > colon)
            continue;
        e.type = line.substr(at, space - at);
        at = space + 1;
        if (line.compare(at, 2, "* ") == 0) {
            e.deleted = true;
            at += 2;
        }
        e.address = line.substr(at, colon - at);
        const size_t mark = e.address.find("(realloc)");
        if (mark != std::string::npos) {
            e.realloc = true;
            e.address.erase(mark);
        }
        e.name = line.substr(tab + 1);
        entries.push_back(e);
    }
    return entries;
}

// A file of its own under /tmp holding `text` (a device table, or nothing
// for a command to write into), removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& text = "")
    {
        char name[] = "/tmp/kv_test_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            return;
        const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        if (written)
            path_ = name;
        else
            unlink(name);
    }
    ~TempFile()
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // "" where it could not be written.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

#ifdef KV_BINARY_DIR
// The shell words that run kvprobe (of this build) with `args` over the
// device table in the file `table_path`.
inline std::string kvprobe_command(const std::string& table_path, const std::string& args)
{
    return "KV_DEVICE_TABLE='" + table_path + "' '" + KV_BINARY_DIR + "/tools/kvprobe' " + args;
}

// kvprobe (of this build) over a device table: `table` is either its text
// (anything with a line break, in a file of its own for the run) or the
// path of a table file. Its standard output; `status`, when given, gets the
// wait status, and `err` its standard error (else dropped).
// `env`, when given, is put before the command ("NAME=value ... ").
inline std::string kvprobe_with_table(const std::string& table, const std::string& args, int* status = nullptr,
                                      std::string* err = nullptr, const std::string& env = "")
{
    std::optional<TempFile> file;
    if (table.find('\n') != std::string::npos)
        file.emplace(table);
    const TempFile errFile;
    if ((file && file->path().empty()) || errFile.path().empty()) {
        if (status != nullptr)
            *status = -1;
        return "";
    }
    const std::string out =
        command_output(env + kvprobe_command(file ? file->path() : table, args) + " 2>'" + errFile.path() + "'",
                       status);
    if (err != nullptr) {
        err->clear();
        if (FILE* f = fopen(errFile.path().c_str(), "r")) {
            char buf[4096];
            for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
                err->append(buf, n);
            fclose(f);
        }
    }
    return out;
}

// kvprobe_with_table over one image listed as device 0 of a table of its own.
inline std::string kvprobe_on_image(const std::string& image, const std::string& args, int* status = nullptr,
                                    std::string* err = nullptr, const std::string& env = "")
{
    return kvprobe_with_table("[disks]\n0 = " + image + "\n", args, status, err, env);
}

#ifdef KV_BAD_SECTORS_SHIM
// Failing media: the environment that runs a command with the 512-byte
// `sectors` ("10,11,2048-2050") of `image` failing every read that touches
// them (support/bad_sectors_shim.c, preloaded), each failed read logged as a
// line of the file `log`.
inline std::string failing_media_env(const std::string& image, const std::string& sectors, const std::string& log)
{
    return "LD_PRELOAD='" + std::string(KV_BAD_SECTORS_SHIM) + "' KV_BAD_SECTORS_FILE='" + image +
           "' KV_BAD_SECTORS='" + sectors + "' KV_BAD_SECTORS_LOG='" + log + "' ";
}

// What kvprobe_on_image gives for `image` with `sectors` unreadable;
// `failed_reads`, when given, gets the number of reads that failed.
inline std::string kvprobe_on_failing_image(const std::string& image, const std::string& sectors,
                                            const std::string& args, int* status = nullptr,
                                            std::string* err = nullptr, size_t* failed_reads = nullptr)
{
    const TempFile log;
    const std::string out = kvprobe_on_image(image, args, status, err, failing_media_env(image, sectors, log.path()));
    if (failed_reads != nullptr) {
        *failed_reads = 0;
        if (FILE* f = fopen(log.path().c_str(), "r")) {
            for (int ch; (ch = fgetc(f)) != EOF;)
                *failed_reads += ch == '\n';
            fclose(f);
        }
    }
    return out;
}
#endif
#endif
