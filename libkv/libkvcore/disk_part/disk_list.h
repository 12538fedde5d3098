// The device scan and the list of disks it finds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk.h"
#include "platform/device.h"

struct disk_list_node {
    disk_record* disk;
    disk_list_node* prev;
    disk_list_node* next;
};

// Opens the machine's whole disks (at most 16) and then its volumes (at most
// 26), in the order of the device list, and appends each one that opens, has
// a size and whose first sector reads: a device's place in this list is its
// index everywhere. Devices are told apart by their path alone. Unless the
// mode has DISK_MODE_ALL, a volume that lies on a listed disk is not listed
// (it is a partition of that disk). Every other entry left out (a folder, a
// path that does not exist or does not open, an empty file, an unreadable
// first sector, a path listed already) adds one line to `skipped`, when
// given: where the entry is listed (a device table's file and line), its
// path and why; so does a device table that cannot be read (it lists nothing)
// and whatever a readable table passes over (unknown sections and keys, a key
// given twice), with its file and line.
disk_list_node* disk_scan_win32(disk_list_node* list, int verbose, const arch_record* arch, uint32_t mode,
                                std::vector<std::string>* skipped = nullptr);

// The device paths disk_scan_win32 lists over `table`, in its order (a
// device's index is its place here); nothing is reported or kept open.
std::vector<std::string> disk_listed_paths(const plat::device_table& table);

// Appends `disk` unless a listed record has the same device path (then `disk`
// is released). A null record leaves the list as it is.
disk_list_node* disk_list_add(disk_list_node* list, disk_record* disk);

// Frees the nodes only; the records stay with whoever took them.
void disk_list_free_nodes(disk_list_node* list);
