#include "disk_list.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "platform/device.h"

disk_list_node* disk_list_add(disk_list_node* list, disk_record* disk)
{
    if (disk == nullptr)
        return list;
    disk_list_node* last = nullptr;
    for (disk_list_node* n = list; n != nullptr; n = n->next) {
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

disk_list_node* disk_add_unique(disk_list_node* list, disk_record* disk, const char* device, int verbose)
{
    if (disk == nullptr)
        return list;
    for (disk_list_node* n = list; n != nullptr; n = n->next) {
        const disk_record* old = n->disk;
        if (old->sector_size != disk->sector_size)
            continue;
        bool repeats = (old->model == nullptr && disk->model == nullptr && old->disk_size == disk->disk_size) ||
                       (old->model != nullptr && disk->model != nullptr && strcmp(old->model, disk->model) == 0);
        if (repeats && disk->sector_size == 512) {
            if (verbose > 1)
                log_printf(LOG_LVL_16, "%s is available but reject it to avoid duplicate disk.\n", device);
            disk_record_free(disk);
            return list;
        }
        if (repeats)
            break;
    }
    return disk_list_add(list, disk);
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

disk_list_node* disk_scan_win32(disk_list_node* list, int verbose, const arch_record* arch, uint32_t mode)
{
    const bool was_empty = list == nullptr;
    plat::device_table table = plat::scan_devices();
    for (const plat::disk_entry& d : table.disks) {
        disk_record* disk = file_test_availability_win32(d.path.c_str(), verbose, arch, mode);
        if (was_empty || (mode & DISK_MODE_ALL) != 0)
            list = disk_list_add(list, disk);
        else
            list = disk_add_unique(list, disk, d.path.c_str(), verbose);
    }
    for (const plat::volume_entry& v : table.volumes) {
        // A volume on a listed disk is one of that disk's partitions, not a
        // disk of its own: listed again, its files would show up twice.
        if ((mode & DISK_MODE_ALL) == 0 && v.disk_index >= 0 &&
            static_cast<size_t>(v.disk_index) < table.disks.size() &&
            listed(list, table.disks[static_cast<size_t>(v.disk_index)].path))
            continue;
        disk_record* disk = file_test_availability_win32(v.path.c_str(), verbose, arch, mode);
        if ((mode & DISK_MODE_ALL) != 0)
            list = disk_list_add(list, disk);
        else
            list = disk_add_unique(list, disk, v.path.c_str(), verbose);
    }
    return list;
}

void disk_list_free_nodes(disk_list_node* list)
{
    while (list != nullptr) {
        disk_list_node* next = list->next;
        free(list);
        list = next;
    }
}
