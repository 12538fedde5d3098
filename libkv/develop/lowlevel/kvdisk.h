// KVDisk: the engine's object for one readable disk or volume, over the
// cached record of the record layer.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

class KVDisk;
class KVPartition;
struct disk_record;
using KVDiskList = std::list<boost::shared_ptr<KVDisk>>;
using KVPartitionList = std::list<boost::shared_ptr<KVPartition>>;

class KVDisk {
public:
    // Takes ownership of `record`.
    explicit KVDisk(disk_record* record);
    ~KVDisk();
    KVDisk(const KVDisk&) = delete;
    KVDisk& operator=(const KVDisk&) = delete;

    // The device list every part of the program numbers devices by: each
    // disk and volume the device scan lists (see disk_scan_win32), in its
    // order, behind the read cache and with its partition-table kind
    // detected. A device's index is its place here. Each entry left out is
    // said once: one line in `skipped` when given, else in the log.
    static KVDiskList EnumDisks(std::vector<std::string>* skipped = nullptr);

    // Bytes read, or 0 when the request is refused (null buffer, negative
    // size, or a start at or past the device's end). A read running past the
    // end gives the bytes before it. After a short result the buffer holds
    // the sectors that could be read, zeros for the rest. Safe from several threads.
    int Read(void* buffer, uint64_t offset, int size);
    // Copies `count` bytes from `offset` to the file `fd` at its position,
    // inside the kernel, when the disk is an image file read as it is and the
    // range lies within it. Returns the bytes copied: 0 for a block device or
    // any other source, less than `count` when the copy failed partway. The
    // caller reads and writes the rest. Safe from several threads.
    uint64_t CopyOut(uint64_t offset, uint64_t count, int fd);
    // Asks the device to start fetching `count` bytes at `offset` (a hint).
    void WillNeed(uint64_t offset, uint64_t count);
    // The same tests, then the record's write, which every device refuses.
    int Write(const void* buffer, uint64_t offset, int size);

    disk_record* GetDiskRecord() const { return mpDisk; }
    // The sectors of the device found unreadable so far in this run.
    uint64_t GetUnreadableSectorCount() const;
    void SetDiskRecord(disk_record* record) { mpDisk = record; }
    std::string GetDeviceName() const;
    std::string GetModel() const;
    uint64_t GetSize() const;
    double GetSizeGB() const;

    // The partitions of the disk's table, each of the class its file system
    // needs (the file-system classes live above this layer: these two are
    // defined with them).
    KVPartitionList GetPartitions();
    // The partitions the lost-partition search finds on the disk.
    KVPartitionList SearchPartitions();

private:
    bool InRange(const void* buffer, uint64_t offset, int size, const char* what) const;

    disk_record* mpDisk;
    // The copy, preview and thumbnail threads read one disk at once; the
    // record's cache and bounce buffers are not theirs to share unguarded.
    std::mutex mReadMutex;
};
