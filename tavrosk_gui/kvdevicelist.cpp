// Engine headers before Qt's: Qt's "slots" keyword clashes with the record layer.
#include "kvvolumes.h"
#include "platform/device.h"
#include "platform/files.h"

#include "kvdevicelist.h"

#include <algorithm>
#include <string>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

#include "kvappstatus.h"
#include "logger.h"

namespace {

// Whether the device opens read-only and has a size.
bool DeviceHasSize(const std::string& device)
{
    const int fd = plat::open_device(device.c_str());
    if (fd < 0)
        return false;
    const uint64_t size = plat::device_size(fd);
    plat::close_device(fd);
    return size != 0;
}

// The nearest folder at or above `path` that exists: the file system a new
// target folder would land on.
QString ExistingAncestor(const QString& path)
{
    QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    while (!QFileInfo::exists(p)) {
        const QString parent = QFileInfo(p).path();
        if (parent == p)
            break;
        p = parent;
    }
    return p;
}

// Size figures are cut (not rounded) to two decimals.
double TruncateTwoDecimals(double value)
{
    return static_cast<double>(static_cast<uint64_t>(value * 100)) / 100;
}

}  // namespace

// Built before g_AppStatus (see kvtaskstatus.cpp for the priorities): the
// partitions the application state keeps point into these disks, and a scan
// still running at exit reads them until g_AppStatus has stopped it.
KVDiskList g_DiskList __attribute__((init_priority(300)));
KVPartitionList g_PartitionList __attribute__((init_priority(301)));
KVDriverInfoList g_DriverInfoList __attribute__((init_priority(302)));

KVDeviceList::KVDeviceList(QObject* parent) : QObject(parent) {}

KVDeviceList::~KVDeviceList()
{
    ClearEntries();
}

QList<KVDeviceEntry*> KVDeviceList::Refresh()
{
    BuildEntries();
    return entries;
}

void KVDeviceList::SelectEntry(int index)
{
    selectedIndex = index;
    if (index < 0 || index >= entries.size())
        return;
    const KVDeviceEntry* entry = entries.at(index);
    if (entry->kind == 0) {
        g_AppStatus.SetCurDisk(entry->disk);
        g_AppStatus.SetCurPart({});
    } else {
        g_AppStatus.SetCurPart(entry->partition);
        g_AppStatus.SetCurDisk({});
    }
}

bool KVDeviceList::IsDriveAvailable(const QString& path)
{
    if (path.isEmpty())
        return false;
    KVVolumeInfo drive;
    if (FindVolume(path.toStdString(), &drive))
        return DeviceHasSize(drive.device);
    return plat::volume_size_by_path(ExistingAncestor(path).toLocal8Bit().constData()) != 0;
}

uint64_t KVDeviceList::GetDiskFreeSpace(const QString& path)
{
    if (path.isEmpty())
        return 0;
    return plat::free_space_by_path(ExistingAncestor(path).toLocal8Bit().constData());
}

QString KVDeviceList::GetShellDisplayName(const QString& path)
{
    // No shell names volumes here: a volume is known by its root.
    return path;
}

int KVDeviceList::GetVolumeExtent(const QString& root, int& deviceNumber, uint64_t& startOffset)
{
    KVVolumeInfo drive;
    if (!FindVolume(root.toStdString(), &drive))
        return -1;
    const int fd = plat::open_device(drive.device.c_str());
    if (fd < 0)
        return -1;
    plat::close_device(fd);
    // A volume on no single listed disk (device mapper, RAID) never matches one.
    deviceNumber = drive.diskIndex;
    startOffset = drive.startOffset;
    return 1;
}

uint32_t KVDeviceList::GetVolumeSerial(const QString& root)
{
    KVVolumeInfo drive;
    return FindVolume(root.toStdString(), &drive) ? VolumeSerial(drive) : 0;
}

bool KVDeviceList::IsFixedDrive(const QString& root)
{
    KVVolumeInfo drive;
    return FindVolume(root.toStdString(), &drive) && !drive.removable;
}

void KVDeviceList::RefreshDriverInfos()
{
    g_DriverInfoList.clear();
    // A fresh look: volumes come and go between two showings of the page.
    for (const KVVolumeInfo& drive : ListVolumes(true)) {
        const QString root = QString::fromStdString(drive.root);
        if (!IsDriveAvailable(root))
            continue;
        const uint32_t serial = GetVolumeSerial(root);
        int deviceNumber = -1;
        uint64_t startOffset = 0;
        if (GetVolumeExtent(root, deviceNumber, startOffset) < 0) {
            log_debug("get driver info failed");
            continue;
        }
        boost::shared_ptr<KVDriverInfo> info(new KVDriverInfo);
        info->path = root;
        info->startOffset = startOffset;
        info->serial = serial;
        info->deviceNumber = deviceNumber;
        info->displayName = GetShellDisplayName(root);
        g_DriverInfoList.push_back(info);
    }
}

QString KVDeviceList::GetDriveRoot(const KVPartition& partition)
{
    const KVDisk* disk = partition.GetDisk();
    if (disk == nullptr || partition.GetPartRecord() == nullptr)
        return QString();
    const std::string device = disk->GetDeviceName();
    // A volume opened as a device of its own is its own root; a disk's
    // partitions are the volumes at their offsets on it.
    const std::string ownRoot = OwnVolumeRoot(device);
    const int diskIndex = ownRoot.empty() ? DeviceIndexOf(device) : -1;
    for (const auto& info : g_DriverInfoList) {
        if (!ownRoot.empty())
            return QString::fromStdString(ownRoot);
        if (diskIndex >= 0 && info->deviceNumber == diskIndex && info->startOffset == partition.GetOffset())
            return info->path;
    }
    return QString();
}

QString KVDeviceList::GetDisplayName(const KVPartition& partition)
{
    const QString root = GetDriveRoot(partition);
    if (root.isEmpty())
        return QString();
    QString name;
    for (const auto& info : g_DriverInfoList)
        if (info->path == root)
            name = info->displayName;
    return name;
}

QString KVDeviceList::DiskSizeText(uint64_t bytes)
{
    const double g = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
    return QStringLiteral("%1GB").arg(TruncateTwoDecimals(g));
}

QString KVDeviceList::PartitionSizeText(uint64_t bytes)
{
    const double k = static_cast<double>(bytes) / 1024;
    const double m = k / 1024;
    const double g = m / 1024;
    if (g > 1)
        return QStringLiteral("%1GB").arg(TruncateTwoDecimals(g));
    if (m > 1)
        return QStringLiteral("%1MB").arg(TruncateTwoDecimals(m));
    return QStringLiteral("%1KB").arg(TruncateTwoDecimals(k));
}

bool KVDeviceList::EntryLess(const KVDeviceEntry* a, const KVDeviceEntry* b)
{
    if (a->kind != b->kind)
        return a->kind == 1;
    // The volumes the system has mounted come first, then the partitions
    // only found on the disks; within each group the rows keep the order
    // the disks and their partitions are listed in (a stable sort).
    return a->kind == 1 && a->volume && !b->volume;
}

void KVDeviceList::ClearEntries()
{
    qDeleteAll(entries);
    entries.clear();
}

void KVDeviceList::BuildEntries()
{
    const int type = g_AppStatus.GetRecoveryType();
    for (;;) {
        RefreshDriverInfos();
        ClearEntries();
        // The old disks go only now: nothing may use their partitions after this.
        g_AppStatus.SetCurDisk({});
        g_AppStatus.SetCurPart({});
        g_PartitionList.clear();
        g_DiskList.clear();
        g_DiskList = KVDisk::EnumDisks();
        for (const auto& disk : g_DiskList)
            g_PartitionList.splice(g_PartitionList.end(), disk->GetPartitions());

        if (type == KVAppStatus::PartRecovery || type == KVAppStatus::DeepRecovery) {
            for (const auto& disk : g_DiskList) {
                auto* entry = new KVDeviceEntry;
                entry->deviceText = tr("硬盘");
                entry->driveText = QString::fromStdString(disk->GetDeviceName());
                entry->sizeText = DiskSizeText(disk->GetSize());
                entry->description = QString::fromStdString(disk->GetModel());
                entry->disk = disk;
                entry->kind = 0;
                entries.append(entry);
            }
        }
        if (type != KVAppStatus::PartRecovery) {
            for (const auto& part : g_PartitionList) {
                const QString root = GetDriveRoot(*part);
                QString name = GetDisplayName(*part);
                if (name.isEmpty())
                    name = root;
                if (name.isEmpty())
                    continue;
                if (type == KVAppStatus::USBRecovery && IsFixedDrive(root))
                    continue;
                auto* entry = new KVDeviceEntry;
                entry->deviceText = tr("分区");
                entry->driveText = name;
                entry->drivePath = root;
                KVVolumeInfo volume;
                entry->volume = FindVolume(root.toStdString(), &volume) && volume.listed;
                entry->sizeText = PartitionSizeText(part->GetSize());
                // The engine names a file system it does not know "其他".
                const std::string typeName = part->GetTypeName();
                const QString typeText = typeName == "其他" ? tr("其他") : QString::fromStdString(typeName);
                entry->description = tr("%1分区").arg(typeText);
                entry->partition = part;
                entry->kind = 1;
                entries.append(entry);
            }
        }

        if (type != KVAppStatus::USBRecovery || !entries.isEmpty())
            break;
        const QMessageBox::StandardButton answer = QMessageBox::question(
            nullptr, QString(),
            tr("电脑中未发现可用移动存储设备，请插好存储设备。<br>如果是内存卡，请连接读卡器后再连接电脑，重新检测即可。<br>是否重新检测？"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            break;
    }
    std::stable_sort(entries.begin(), entries.end(), EntryLess);
    g_AppStatus.SetCurDisk({});
    g_AppStatus.SetCurPart({});
}

void KVDeviceList::RefreshFixedPartitions()
{
    RefreshDriverInfos();
    g_PartitionList.clear();
    g_DiskList.clear();
    g_DiskList = KVDisk::EnumDisks();
    for (const auto& disk : g_DiskList) {
        for (const auto& part : disk->GetPartitions()) {
            log_debug(disk->GetDeviceName());
            const QString root = GetDriveRoot(*part);
            QString name = GetDisplayName(*part);
            if (name.isEmpty())
                name = root;
            if (name.isEmpty())
                continue;
            log_debug(name.toStdString());
            if (IsFixedDrive(root))
                g_PartitionList.push_back(part);
        }
    }
}
