#include "kvntfspartition.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "endian.h"
#include "kvdisk.h"
#include "kverror.h"
#include "kvntfswrapper.h"
#include "logger.h"
#include "ntfs_device.h"

KVNTFSPartition::KVNTFSPartition(partition_record* record, KVDisk* disk) : KVPartition(record, disk) {}

KVNTFSPartition::~KVNTFSPartition()
{
    if (mpVolume != nullptr)
        ntfs_umount(mpVolume, FALSE);  // also closes and frees the device
}

int KVNTFSPartition::Init()
{
    if (mpVolume != nullptr)
        return 0;
    if (mpPart == nullptr || GetDiskRecord() == nullptr) {
        ReportError("NTFS分区打开失败!", true, true, 0);
        return -1;
    }
    const bool recognised = HasBootSector();
    log_debug("分配ntfs_device");
    mDevice.reset(ntfs_device_alloc("/", 0, &ntfs_device_disk_io_ops, nullptr));
    if (!mDevice) {
        log_debug("创建ntfs_device失败");
        return -1;
    }
    mIo.reset(static_cast<ntfs_io_private*>(alloc_zeroed_or_exit(sizeof(ntfs_io_private))));
    mIo->disk = GetDiskRecord();
    mIo->partition = mpPart;
    mIo->position = 0;
    mDevice->d_private = mIo.get();

    log_debug("尝试挂载NTFS分区！");
    mpVolume = NTFSDeviceMount(mDevice.get());
    if (mpVolume == nullptr) {
        log_debug("挂载失败！\n尝试直接启动NTFS分区！");
        mpVolume = NTFSVolumeStartup(mDevice.get());
        if (mpVolume != nullptr)
            log_debug("启动成功！");
        else if (recognised)
            ReportError("NTFS分区打开失败!", true, true, 0);
        else
            log_info("分区类型为NTFS，但其中没有可读的NTFS卷");
    }
    if (mpVolume != nullptr) {
        mDevice.release();  // the volume owns it now
        log_debug("成功挂载NTFS分区！");
        if (mpVolume->flags & VOLUME_IS_DIRTY)
            ReportWarning("NTFS分区卷被污染.\n", true, true, 1);
        return 0;
    }
    mDevice.reset();
    return -1;
}

bool KVNTFSPartition::HasBootSector() const
{
    return mpPart != nullptr && mpPart->upart_type == UP_NTFS;
}

int KVNTFSPartition::GetFreeSpace(KVDataBlockList& list)
{
    return ReadFreeRuns(list) < 0 ? -1 : 0;
}

bool KVNTFSPartition::FreeExtents(std::vector<KVDiskExtent>& out)
{
    KVDataBlockList runs;
    if (ReadFreeRuns(runs) != 0)
        return false;
    out.clear();
    for (const auto& run : runs)
        run->AppendDiskExtents(out);
    return true;
}

int KVNTFSPartition::ReadFreeRuns(KVDataBlockList& list)
{
    if (Init() < 0) {
        if (!HasBootSector()) {
            // No volume to ask: every byte of the partition may hold what was lost.
            list.clear();
            return KVPartition::GetFreeSpace(list);
        }
        ReportError("KVNTFSPartition::GetFreeSpace中挂载NTFS分区失败!", true, true, 0);
        return -1;
    }
    // The geometry of the volume as mounted: the first sector may be damaged
    // or zeroed when the volume was started from its backup boot sector. The
    // volume's cluster count comes from its boot sector's sector count; the
    // partition may still be shorter than that.
    const uint64_t cluster = mpVolume->cluster_size;
    if (cluster == 0 || mpVolume->nr_clusters <= 0)
        return 1;
    const uint64_t clusters = std::min<uint64_t>(GetSize() / cluster, static_cast<uint64_t>(mpVolume->nr_clusters));

    list.clear();
    boost::shared_ptr<KVCommonDataBlock> run;
    auto close_run = [&]() {
        if (run) {
            list.push_back(run);
            run.reset();
        }
    };
    auto add_free = [&](uint64_t first, uint64_t count) {
        if (run)
            run->SetSize(run->GetSize() + static_cast<int64_t>(count * cluster));
        else
            run.reset(new KVCommonDataBlock(GetOffset() + first * cluster, count * cluster, mDisk));
    };

    constexpr uint64_t kWindow = 512 * 8;
    uint8_t bitmap[512];
    bool have_window = false;
    uint64_t window = 0;
    const ntfs3g::AttrPtr na(mpVolume->lcnbmp_ni != nullptr ? ntfs_attr_open(mpVolume->lcnbmp_ni, AT_DATA, AT_UNNAMED, 0)
                                                    : nullptr);
    if (!na) {
        ReportWarning("KVNTFSPartition::GetFreeSpace 调用 ntfs_attr_open 读取Bitmap失败", true, true, 1);
        return 1;
    }
    for (uint64_t i = 0; i < clusters;) {
        if (!have_window || i < window || i >= window + kWindow) {
            memset(bitmap, 0, sizeof bitmap);
            window = i - i % kWindow;
            have_window = true;
            const s64 got = NTFSAttrPRead(na.get(), static_cast<s64>(window / 8), sizeof bitmap, bitmap);
            if (got < 0) {
                ReportWarning("KVNTFSPartition::GetFreeSpace 读取Bitmap的AT_DATA属性失败", true, true, 1);
                return 1;
            }
        }
        const uint8_t byte = bitmap[(i / 8) % 512];
        // Whole bytes of one kind at once; the result is the same as bit by bit.
        if (i % 8 == 0 && clusters - i >= 8 && (byte == 0x00 || byte == 0xFF)) {
            if (byte == 0xFF)
                close_run();
            else
                add_free(i, 8);
            i += 8;
            continue;
        }
        if (byte >> (i % 8) & 1)
            close_run();
        else
            add_free(i, 1);
        ++i;
    }
    close_run();
    return 0;
}

int KVNTFSPartition::HasMFT()
{
    return 1;
}

uint32_t KVNTFSPartition::GetClusterSize()
{
    return mpVolume != nullptr ? mpVolume->cluster_size : KVPartition::GetClusterSize();
}

double KVNTFSPartition::GetNTFSClusterSizeKB()
{
    return GetClusterSize() / 1024.0;
}

int32_t NtfsTimeToUnix(uint64_t ntfsTime)
{
    // No time recorded: unknown, not 1601 cut to 32 bits (which reads as 2009).
    if (ntfsTime == 0)
        return 0;
    // 128-bit so that no stored value can overflow the subtraction.
    const __int128 since1970 = static_cast<__int128>(static_cast<int64_t>(ntfsTime)) - 116444736000000000LL;
    const auto seconds = static_cast<int64_t>(since1970 / 10000000);
    return static_cast<int32_t>(static_cast<uint32_t>(seconds));
}
