/*
 * Puts bounds-checked access in front of one disk record, which the object frees when it is
 * destroyed. Read and Write pass their arguments through InRange and then enter the record layer
 * under one mutex, so a single transfer runs at a time per disk. CopyOut makes its own range test
 * and holds that mutex only while it asks how far the data is known to be readable. Range tests
 * use the record's real_size, while GetSize reports disk_size. EnumDisks builds these objects from
 * a device scan, wrapping each record in the cache before the partition-table detection reads
 * through it.
 */
#include "kvdisk.h"

#include <cstring>

#include "arch.h"
#include "disk_cache.h"
#include "disk_list.h"
#include "kverror.h"
#include "logger.h"
#include "platform/files.h"

KVDisk::KVDisk(disk_record* record) : mpDisk(record) {}

KVDisk::~KVDisk()
{
    if (mpDisk != nullptr) {
        disk_record_free(mpDisk);
        mpDisk = nullptr;
    }
}

KVDiskList KVDisk::EnumDisks(std::vector<std::string>* skipped)
{
    std::vector<std::string> left_out;
    disk_list_node* scanned = disk_scan_win32(nullptr, 0, &arch_none, DISK_MODE_READAHEAD_32K, &left_out);
    KVDiskList disks;
    for (disk_list_node* n = scanned; n != nullptr; n = n->next) {
        n->disk = disk_cache_wrap(n->disk, DISK_MODE_READAHEAD_32K);
        autodetect_arch(n->disk);
        std::string note = n->disk->table_note;
        if (!note.empty()) {
            note.pop_back();  // the last line's end
            log_warning(std::string(n->disk->device ? n->disk->device : "") + ": " + note);
        }
        disks.push_back(boost::shared_ptr<KVDisk>(new KVDisk(n->disk)));
    }
    // Each record now belongs to a KVDisk in the list, so only the scan's nodes are released here.
    disk_list_free_nodes(scanned);
    for (const std::string& line : left_out) {
        if (skipped != nullptr)
            skipped->push_back(line);
        else
            log_warning(line);
    }
    return disks;
}

bool KVDisk::InRange(const void* buffer, uint64_t offset, int size, const char* what) const
{
    if (buffer == nullptr || size < 0) {
        ReportError(std::string("对KVDisk::") + what + "不合法的调用, 传入内存为空或者 size < 0!", true, true, 0);
        return false;
    }
    // The sign test above must come first, since a negative size would convert to a huge unsigned
    // one. A sum that wraps past 64 bits comes out below offset and is refused; an end equal to
    // real_size is still in range.
    const uint64_t end = offset + static_cast<uint64_t>(size);
    if (mpDisk == nullptr || end < offset || end > mpDisk->real_size) {
        log_debug(std::string("KVDisk::") + what + "读取硬盘越界，请检查传入的参数!");
        return false;
    }
    return true;
}

int KVDisk::Read(void* buffer, uint64_t offset, int size)
{
    // A read that runs past the device's end (the last run of a truncated
    // image) gives the bytes before the end, zeros after them.
    int count = size;
    // With real_size 1000, a read of 512 at 900 becomes 100 bytes, and buffer bytes 100 to 511 are
    // zeroed. Testing offset first keeps the subtraction from wrapping; a start at or past the end
    // is left untrimmed for InRange to refuse.
    if (buffer != nullptr && size > 0 && mpDisk != nullptr && offset < mpDisk->real_size &&
        static_cast<uint64_t>(size) > mpDisk->real_size - offset) {
        count = static_cast<int>(mpDisk->real_size - offset);
        memset(static_cast<char*>(buffer) + count, 0, static_cast<size_t>(size - count));
    }
    if (!InRange(buffer, offset, count, "Read"))
        return 0;
    std::lock_guard<std::mutex> lock(mReadMutex);
    return disk_pread(mpDisk, buffer, static_cast<uint32_t>(count), offset);
}

uint64_t KVDisk::GetUnreadableSectorCount() const
{
    uint64_t sectors = 0;
    // Both ends of a run are inclusive, so a run from 8 to 8 counts as one sector.
    for (const auto& [first, last] : disk_unreadable_runs(mpDisk))
        sectors += last - first + 1;
    return sectors;
}

void KVDisk::WillNeed(uint64_t offset, uint64_t count)
{
    if (mpDisk != nullptr && count > 0)
        disk_will_need(mpDisk, offset, count);
}

uint64_t KVDisk::CopyOut(uint64_t offset, uint64_t count, int fd)
{
    // Past the end the read path gives zeros and counts them as unread.
    if (mpDisk == nullptr || count == 0 || offset > mpDisk->real_size || count > mpDisk->real_size - offset)
        return 0;
    // The copy names its own offset: nothing the reads under the lock share
    // is touched.
    // It stops before a sector known to be unreadable: the read path gives
    // the rest, without reading that sector again.
    const int image = disk_image_file_fd(mpDisk);
    if (image < 0)
        return 0;
    uint64_t readable;
    {
        // Released before the copy starts, so a long copy does not hold up readers of the same
        // disk.
        std::lock_guard<std::mutex> lock(mReadMutex);
        readable = disk_known_readable(mpDisk, offset, count);
    }
    return readable == 0 ? 0 : plat::copy_file_range_all(image, offset, fd, readable);
}

int KVDisk::Write(const void* buffer, uint64_t offset, int size)
{
    // Nothing is trimmed here, unlike in Read: a write crossing the end is refused whole.
    if (!InRange(buffer, offset, size, "Write"))
        return 0;
    std::lock_guard<std::mutex> lock(mReadMutex);
    return disk_pwrite(mpDisk, buffer, static_cast<uint32_t>(size), offset);
}

std::string KVDisk::GetDeviceName() const
{
    return mpDisk && mpDisk->device ? mpDisk->device : "";
}

std::string KVDisk::GetModel() const
{
    return mpDisk && mpDisk->model ? mpDisk->model : "";
}

uint64_t KVDisk::GetSize() const
{
    return mpDisk ? mpDisk->disk_size : 0;
}

double KVDisk::GetSizeGB() const
{
    return static_cast<double>(GetSize()) / 1024 / 1024 / 1024;
}
