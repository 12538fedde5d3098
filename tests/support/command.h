// Running a shell command from a test.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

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
// an image of 512-byte sectors, its meta and unallocated rows left out;
// `table_type` (mmls -t, e.g. "gpt") names the kind of table to read.
inline std::set<std::pair<uint64_t, uint64_t>> mmls_partitions(const std::string& image_path,
                                                                const std::string& table_type = "")
{
    std::set<std::pair<uint64_t, uint64_t>> out;
    const std::string type = table_type.empty() ? "" : "-t " + table_type + " ";
    std::istringstream in(command_output("mmls " + type + "'" + image_path + "' 2>/dev/null"));
    const std::regex row(R"(^\d+:\s+\d+(:\d+)?\s+(\d+)\s+(\d+)\s+(\d+)\s+)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, row))
            out.insert({std::stoull(m[2]) * 512, std::stoull(m[4]) * 512});
    }
    return out;
}

#ifdef KV_BINARY_DIR
// kvprobe (of this build) over one image listed as device 0 of a device table
// of its own: its standard output; `status`, when given, gets the wait
// status, and `err` its standard error (else dropped).
inline std::string kvprobe_on_image(const std::string& image, const std::string& args, int* status = nullptr,
                                    std::string* err = nullptr)
{
    char table[] = "/tmp/kv_probe_table_XXXXXX";
    const int fd = mkstemp(table);
    if (fd < 0) {
        if (status != nullptr)
            *status = -1;
        return "";
    }
    const std::string line = "[disks]\n0 = " + image + "\n";
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    const std::string errFile = std::string(table) + ".err";
    std::string out;
    if (written)
        out = command_output(std::string("KV_DEVICE_TABLE='") + table + "' " + KV_BINARY_DIR + "/tools/kvprobe " +
                                 args + " 2>" + (err != nullptr ? "'" + errFile + "'" : std::string("/dev/null")),
                             status);
    else if (status != nullptr)
        *status = -1;
    if (err != nullptr) {
        err->clear();
        if (FILE* f = fopen(errFile.c_str(), "r")) {
            char buf[4096];
            for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
                err->append(buf, n);
            fclose(f);
        }
        unlink(errFile.c_str());
    }
    unlink(table);
    return out;
}
#endif
