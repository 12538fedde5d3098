// The volumes of the device list: what the program names where another
// system shows a drive letter. A volume is named by its root: its mount
// point, or its device path when it is not mounted. The volumes are the
// listed ones, the partition devices of listed disks and, for a listed disk
// the system shows no partition devices of (a disk image), the partitions of
// its table: "<disk>#<n>" for partition n, the disk itself for a file system
// on the whole disk. Disks are numbered as KVDisk::EnumDisks numbers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct KVVolumeInfo {
    std::string root;           // mount point, device path, "<disk>#<n>", or the disk
    std::string device;         // what to open to read it
    int diskIndex = -1;         // index of its disk in the device list; -1: on none
    uint64_t startOffset = 0;   // bytes from the start of that disk
    uint64_t deviceOffset = 0;  // where it starts within `device`
    bool removable = false;
    bool listed = false;        // a listed volume (mounted, or a volume of the table)
};

// Every volume, listed volumes first. `fresh` reads the machine's devices
// (or the device table) anew first. With `wanted` set, only the partition
// tables of the disks that could hold a volume of that root are read.
std::vector<KVVolumeInfo> ListVolumes(bool fresh, const std::string& wanted = std::string());

// The volume whose root is `root`; false when there is none.
bool FindVolume(const std::string& root, KVVolumeInfo* out);

// The serial the boot sector of `volume` carries (NTFS, exFAT or FAT); 0 for
// another file system or when its first sector cannot be read.
uint32_t VolumeSerial(const KVVolumeInfo& volume);
// The same of a boot sector's `size` bytes; 0 when they are fewer than 512.
uint32_t BootSectorSerial(const uint8_t* sector, size_t size);

// The index of the device at `path` in the device list, or -1.
int DeviceIndexOf(const std::string& path);

// The root of the listed volume that the device at `path` is, when it is
// listed as a device of its own (it lies on no listed disk); else empty.
std::string OwnVolumeRoot(const std::string& path);
