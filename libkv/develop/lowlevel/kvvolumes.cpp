/*
 * Builds the volume list from a snapshot of the device table and reads serials out of boot
 * sectors. ListVolumes walks the snapshot twice: first its volumes, then its disks, where
 * partition devices are preferred and AddTablePartitions reads the partition table when a disk has
 * none. IndexIn supplies the disk numbers from the same snapshot, so they agree with the list
 * being built. FindVolume searches that result by root, and VolumeSerial opens the device and
 * offset recorded in an entry and hands the sector to BootSectorSerial.
 */
#include "kvvolumes.h"

#include <algorithm>

#include "arch.h"
#include "disk.h"
#include "disk_list.h"
#include "fat.h"
#include "fs_other.h"
#include "ntfs.h"
#include "partition.h"
#include "platform/device.h"

namespace {

// Compares whole strings, so another spelling of the same device path gives -1.
int IndexIn(const std::vector<std::string>& devices, const std::string& path)
{
    const auto it = std::find(devices.begin(), devices.end(), path);
    return it == devices.end() ? -1 : static_cast<int>(it - devices.begin());
}

// Whether a listed volume lies on the disk at `diskPath`, starting at `offset`.
bool ListedVolumeAt(const plat::device_table& table, const std::string& diskPath, uint64_t offset)
{
    // The index is checked before it is used because a volume may name no disk of the table. The
    // offsets must be equal: a volume that starts inside the partition does not count.
    for (const plat::volume_entry& v : table.volumes)
        if (v.disk_index >= 0 && static_cast<size_t>(v.disk_index) < table.disks.size() &&
            table.disks[static_cast<size_t>(v.disk_index)].path == diskPath && v.start_offset == offset)
            return true;
    return false;
}

// The volumes of a disk's partition table, as the engine reads it: "<disk>#<n>"
// for partition n, the disk itself for a file system on the whole disk.
// Containers of logical partitions hold no file system of their own, and a
// partition that a listed volume lies on is that volume.
void AddTablePartitions(const plat::device_table& table, const plat::disk_entry& disk, int diskIndex,
                        std::vector<KVVolumeInfo>* volumes)
{
    // Declared before the partition list, so the list is released first and the disk record after
    // it.
    const disk_record_ptr record(
        file_test_availability_win32(disk.path.c_str(), 0, &arch_none, DISK_MODE_READAHEAD_32K));
    if (!record)
        return;
    const part_list_ptr list(read_partition_table_auto(record.get()));
    // Checked after the table is read. A record still at the arch_none it was opened with is taken
    // as one file system on the whole disk, so its root gets no number.
    const bool wholeDisk = record->arch == &arch_none;
    for (const partition_list_node* n = list.get(); n != nullptr; n = n->next) {
        const partition_record* p = n->part;
        if (p->status == STATUS_EXT || p->status == STATUS_EXT_IN_EXT || ListedVolumeAt(table, disk.path, p->part_offset))
            continue;
        KVVolumeInfo v;
        // Partition 2 of /dev/sdb becomes "/dev/sdb#2".
        v.root = wholeDisk ? disk.path : disk.path + "#" + std::to_string(p->order);
        v.device = disk.path;
        v.diskIndex = diskIndex;
        v.startOffset = p->part_offset;
        // The device opened here is the whole disk, so reads must skip to the partition. The
        // entries made in ListVolumes open the volume's own device and keep 0.
        v.deviceOffset = p->part_offset;
        v.removable = disk.removable;
        volumes->push_back(v);
    }
}

}  // namespace

std::vector<KVVolumeInfo> ListVolumes(bool fresh, const std::string& wanted)
{
    const plat::device_table table = fresh ? plat::scan_devices() : plat::current_devices();
    const std::vector<std::string> devices = disk_listed_paths(table);
    std::vector<KVVolumeInfo> volumes;
    for (const plat::volume_entry& v : table.volumes) {
        KVVolumeInfo info;
        info.root = plat::volume_display_name(v);
        info.device = v.path;
        // A volume whose disk is not in the device list lies on no listed disk.
        if (v.disk_index >= 0 && static_cast<size_t>(v.disk_index) < table.disks.size())
            info.diskIndex = IndexIn(devices, table.disks[static_cast<size_t>(v.disk_index)].path);
        info.startOffset = v.start_offset;
        info.removable = v.removable;
        info.listed = true;
        volumes.push_back(info);
    }
    for (const plat::disk_entry& disk : table.disks) {
        const int index = IndexIn(devices, disk.path);
        if (index < 0)
            continue;  // left out of the device list: nothing of it is offered
        const std::vector<plat::partition_device> parts = plat::disk_partition_devices(disk.path);
        for (const plat::partition_device& p : parts) {
            // Already added by the first loop; without this test it would appear twice.
            if (plat::find_volume(table, p.path) != nullptr)
                continue;
            KVVolumeInfo info;
            info.root = p.path;
            info.device = p.path;
            info.diskIndex = index;
            info.startOffset = p.start_offset;
            info.removable = disk.removable;
            volumes.push_back(info);
        }
        // The rfind call is a prefix test: "/img/a#2" starts with "/img/a", so that disk's table
        // is read. It may also admit "/img/a" for "/img/ab#1", which costs a read but no wrong
        // match, since FindVolume compares whole roots.
        if (parts.empty() && (wanted.empty() || wanted.rfind(disk.path, 0) == 0))
            AddTablePartitions(table, disk, index, &volumes);
    }
    return volumes;
}

bool FindVolume(const std::string& root, KVVolumeInfo* out)
{
    // An empty filter would make ListVolumes read the table of every disk that has no partition
    // devices.
    if (root.empty())
        return false;
    for (const KVVolumeInfo& v : ListVolumes(false, root)) {
        if (v.root == root) {
            *out = v;
            return true;
        }
    }
    return false;
}

uint32_t BootSectorSerial(const uint8_t* sector, size_t size)
{
    if (sector == nullptr || size < 512)
        return 0;
    uint32_t serial = 0;
    // NTFS and exFAT report a match through their return value, so a matched serial is returned
    // even if it is 0. Whatever neither accepts goes to the FAT reader.
    if (ntfs_volume_serial(reinterpret_cast<const ntfs_boot_sector*>(sector), &serial) ||
        exfat_volume_serial(exfat_boot_sector_at(sector), &serial))
        return serial;
    return fat_volume_serial(fat_boot_sector_at(sector));
}

uint32_t VolumeSerial(const KVVolumeInfo& volume)
{
    const int fd = plat::open_device(volume.device.c_str());
    if (fd < 0)
        return 0;
    uint8_t sector[512];
    // For a table partition starting at byte 1048576 of a disk, this reads bytes 1048576 to
    // 1049087. A short read counts as a failure, and the device is closed before the result is
    // judged.
    const int64_t got = plat::read_at(fd, sector, sizeof sector, volume.deviceOffset);
    plat::close_device(fd);
    return got == static_cast<int64_t>(sizeof sector) ? BootSectorSerial(sector, sizeof sector) : 0;
}

int DeviceIndexOf(const std::string& path)
{
    return IndexIn(disk_listed_paths(plat::current_devices()), path);
}

std::string OwnVolumeRoot(const std::string& path)
{
    const plat::device_table table = plat::current_devices();
    // A path that is a disk of the table yields an empty root even if a volume has the same path.
    if (plat::find_disk(table, path) != nullptr)
        return std::string();
    const plat::volume_entry* v = plat::find_volume(table, path);
    return v == nullptr ? std::string() : plat::volume_display_name(*v);
}
