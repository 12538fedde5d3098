// The GUI's view of the machine's storage: the disks and partitions the
// engine finds, which volume each partition is, and the rows of the device
// page built from them.
//
// Where another system names a drive letter, a volume here is named by its
// root: its mount point, or its device path when it is not mounted. The
// volumes are the listed ones, the partition devices of listed disks and,
// for a listed disk the system shows no partition devices of (a disk image),
// the partitions of its table: "<disk>#<n>" for partition n, the disk itself
// for a file system on the whole disk. A "fixed" drive is a volume that is
// not removable.
#pragma once

#include <cstdint>
#include <list>

#include <QList>
#include <QObject>
#include <QString>

#include <boost/shared_ptr.hpp>

#include "kvdisk.h"
#include "kvpartition.h"

// One mounted (or table-listed) volume and where it lies.
struct KVDriverInfo {
    QString path;              // the volume's root: mount point or device path
    uint64_t startOffset = 0;  // byte offset of the volume on its disk
    uint32_t serial = 0;       // file-system serial; kept, not used for matching
    int deviceNumber = -1;     // index of its disk in the device list (KVDisk::EnumDisks); -1 matches none
    QString displayName;
};

using KVDriverInfoList = std::list<boost::shared_ptr<KVDriverInfo>>;

// One row of the device page: a whole disk (kind 0) or a partition (kind 1).
struct KVDeviceEntry {
    QString deviceText;
    QString driveText;
    QString drivePath;  // empty for a disk
    bool volume = false;  // the partition is a listed volume (it has a mount point)
    QString sizeText;
    QString description;
    boost::shared_ptr<KVDisk> disk;
    boost::shared_ptr<KVPartition> partition;
    int kind = 0;
};

class KVDeviceList : public QObject {
    Q_OBJECT
public:
    explicit KVDeviceList(QObject* parent = nullptr);
    ~KVDeviceList() override;

    // Enumerates anew for the recovery type of g_AppStatus and returns the
    // rows in display order. The pointers stay owned by this list and live
    // until the next refresh. Clears the current disk and partition.
    QList<KVDeviceEntry*> Refresh();
    // Makes the disk or partition of row `index` current in g_AppStatus.
    // `index` must name an existing row.
    void SelectEntry(int index);
    int GetSelectedIndex() const { return selectedIndex; }

    // False for an empty path; else whether the volume of `path` opens and
    // has a size. A volume root is opened as a device; any other path is
    // asked of the file system holding it (its nearest existing folder).
    static bool IsDriveAvailable(const QString& path);
    // Bytes available to the caller on the file system of `path`; 0 when it
    // cannot be queried.
    static uint64_t GetDiskFreeSpace(const QString& path);

    // Rebuilds the three device lists for the recycle-bin scan:
    // g_PartitionList then holds only the partitions of fixed volumes.
    static void RefreshFixedPartitions();

    // The root of the volume that `partition` is, or empty.
    static QString GetDriveRoot(const KVPartition& partition);
    // The display name of that volume, or empty.
    static QString GetDisplayName(const KVPartition& partition);
    static QString GetShellDisplayName(const QString& path);
    // For the volume at `root`: the index of its disk in the device list and
    // its start offset there. Returns the number of extents (1), or -1 when
    // there is no such volume or it does not open.
    static int GetVolumeExtent(const QString& root, int& deviceNumber, uint64_t& startOffset);
    // The serial of the FAT, exFAT or NTFS file system on the volume at
    // `root`; 0 when it has none or cannot be read.
    static uint32_t GetVolumeSerial(const QString& root);
    // Whether there is a volume at `root` and it is not removable.
    static bool IsFixedDrive(const QString& root);
    static void RefreshDriverInfos();

    // "%1GB" of a disk's size, and "%1GB", "%1MB" or "%1KB" of a partition's.
    static QString DiskSizeText(uint64_t bytes);
    static QString PartitionSizeText(uint64_t bytes);

    // Every partition before every disk, mounted volumes before the other
    // partitions; for a stable sort that keeps the listed order otherwise.
    static bool EntryLess(const KVDeviceEntry* a, const KVDeviceEntry* b);

private:
    void BuildEntries();
    void ClearEntries();

    QList<KVDeviceEntry*> entries;
    int selectedIndex = -1;
};

// The disks of the last refresh (they keep every listed partition's disk
// open), the partitions of the last refresh, and the known volumes. Built
// before g_AppStatus, whose chosen partitions point into these disks.
extern KVDiskList g_DiskList;
extern KVPartitionList g_PartitionList;
extern KVDriverInfoList g_DriverInfoList;
