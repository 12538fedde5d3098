// The device scan and the list of disks it finds.
#pragma once

#include <cstdint>

#include "disk.h"

struct disk_list_node {
    disk_record* disk;
    disk_list_node* prev;
    disk_list_node* next;
};

// Opens the machine's whole disks (at most 16) and then its volumes (at most
// 26), in the order of the device list, and appends what opens. Unless the
// mode has DISK_MODE_ALL, a volume that lies on a listed disk is not listed
// (it is a partition of that disk), and other volumes that repeat a listed
// device are dropped (see disk_add_unique).
disk_list_node* disk_scan_win32(disk_list_node* list, int verbose, const arch_record* arch, uint32_t mode);

// Appends `disk` unless a listed record has the same device path (then `disk`
// is released). A null record leaves the list as it is.
disk_list_node* disk_list_add(disk_list_node* list, disk_record* disk);

// Appends `disk` unless it repeats a listed device: same sector size and
// either equal models or, both without a model, equal sizes. A repeat with
// 512-byte sectors is released; any other record goes through disk_list_add.
disk_list_node* disk_add_unique(disk_list_node* list, disk_record* disk, const char* device, int verbose);

// Frees the nodes only; the records stay with whoever took them.
void disk_list_free_nodes(disk_list_node* list);
