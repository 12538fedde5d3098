/*
 * Builds a linked list of opened disks from a device table, whole disks first and then volumes. An
 * entry is appended only after its path proves new to the list, shows no known problem, opens and
 * yields its first 512 bytes; each refusal hands one reason to the caller's vector, if there is
 * one. Volumes are checked against the disks already in the list, so the disks have to be handled
 * first. The path listing runs the same walk without messages, copies the paths out and releases
 * what it opened.
 */
#include "disk_list.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "arch.h"
#include "common.h"
#include "platform/device.h"

// Returns the head, which changes only when the list was empty, so callers have to store the
// result. The duplicate case frees `disk`, so the pointer is not to be used after the call unless
// it is found in the list.
disk_list_node* disk_list_add(disk_list_node* list, disk_record* disk)
{
    if (disk == nullptr)
        return list;
    disk_list_node* last = nullptr;
    for (disk_list_node* n = list; n != nullptr; n = n->next) {
        // Records without a device path match nothing, so several of them can stand in one list.
        if (n->disk->device != nullptr && disk->device != nullptr && strcmp(n->disk->device, disk->device) == 0) {
            disk_record_free(disk);
            return list;
        }
        last = n;
    }
    auto* node = static_cast<disk_list_node*>(alloc_zeroed_or_exit(sizeof(disk_list_node)));
    node->disk = disk;
    node->prev = last;
    if (last == nullptr)
        return node;
    last->next = node;
    return list;
}

namespace {

bool listed(const disk_list_node* list, const std::string& device)
{
    for (const disk_list_node* n = list; n != nullptr; n = n->next)
        if (n->disk->device != nullptr && device == n->disk->device)
            return true;
    return false;
}

}  // namespace

namespace {

disk_list_node* scan_table(const plat::device_table& table, disk_list_node* list, int verbose,
                           const arch_record* arch, uint32_t mode, std::vector<std::string>* skipped)
{
    auto skip = [&](int line, const std::string& path, const std::string& why) {
        if (skipped == nullptr)
            return;
        const std::string origin = plat::entry_origin(table, line);
        skipped->push_back((origin.empty() ? std::string() : origin + ": ") + path + ": " + why + "; not listed");
    };
    // The device at `path` when it is one to list; null after saying why not.
    auto open_listed = [&](const std::string& path, int line) -> disk_record* {
        // Checked before opening, so that a path given twice is not opened a second time and the
        // reason is reported; disk_list_add would drop it without a word.
        if (listed(list, path)) {
            skip(line, path, "listed already");
            return nullptr;
        }
        const std::string problem = plat::device_problem(path);
        if (!problem.empty()) {
            skip(line, path, problem);
            return nullptr;
        }
        disk_record* disk = file_test_availability_win32(path.c_str(), verbose, arch, mode);
        if (disk == nullptr) {
            skip(line, path, "cannot be opened");
            return nullptr;
        }
        uint8_t sector[512];
        if (disk_pread(disk, sector, sizeof sector, 0) != static_cast<int>(sizeof sector)) {
            disk_record_free(disk);
            skip(line, path, "its first sector cannot be read");
            return nullptr;
        }
        return disk;
    };
    // open_listed sees `list` by reference, so each check covers the entries added just before. A
    // refused entry comes back as null, which disk_list_add passes over.
    for (const plat::disk_entry& d : table.disks)
        list = disk_list_add(list, open_listed(d.path, d.line));
    // The test asks for the disk in the list, not only in the table: when a disk was refused, its
    // volumes are still tried. A negative or too large disk_index hides nothing.
    for (const plat::volume_entry& v : table.volumes) {
        // A volume on a listed disk is one of that disk's partitions, not a
        // disk of its own: listed again, its files would show up twice.
        if ((mode & DISK_MODE_ALL) == 0 && v.disk_index >= 0 &&
            static_cast<size_t>(v.disk_index) < table.disks.size() &&
            listed(list, table.disks[static_cast<size_t>(v.disk_index)].path))
            continue;
        list = disk_list_add(list, open_listed(v.path, v.line));
    }
    return list;
}

}  // namespace

disk_list_node* disk_scan_win32(disk_list_node* list, int verbose, const arch_record* arch, uint32_t mode,
                                std::vector<std::string>* skipped)
{
    std::string error;
    const plat::device_table table = plat::scan_devices(&error);
    if (skipped != nullptr) {
        if (!error.empty())
            skipped->push_back(error + "; nothing is listed");
        skipped->insert(skipped->end(), table.warnings.begin(), table.warnings.end());
    }
    return scan_table(table, list, verbose, arch, mode, skipped);
}

std::vector<std::string> disk_listed_paths(const plat::device_table& table)
{
    std::vector<std::string> paths;
    disk_list_node* list = scan_table(table, nullptr, 0, &arch_none, DISK_MODE_READAHEAD_32K, nullptr);
    for (disk_list_node* n = list; n != nullptr; n = n->next) {
        // The path is copied into the vector before the record that holds it is released.
        paths.push_back(n->disk->device);
        disk_record_free(n->disk);
    }
    disk_list_free_nodes(list);
    return paths;
}

void disk_list_free_nodes(disk_list_node* list)
{
    while (list != nullptr) {
        disk_list_node* next = list->next;
        free(list);
        list = next;
    }
}
