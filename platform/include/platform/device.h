// Block devices and disk images, opened for reading only.
//
// There is deliberately no write path here: nothing the recovery engine does
// may change a source device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Opens a device or image read-only (O_RDONLY|O_CLOEXEC). A request for write
// access is refused (returns -1, errno EROFS). Returns a descriptor or -1.
int open_device(const char* path, bool want_write = false);
void close_device(int fd);

// True when open(2) `flags` ask for read and write access (O_RDWR), as a
// library hands them to a device it opens.
bool open_flags_read_write(int flags);

// Positioned read of `count` bytes at `offset`, looping over short reads and
// EINTR. Returns the number of bytes read (0 at or past the end, or when the
// device fails before any byte came); the unread rest of `buf` is zeroed.
// Returns -1 (nothing read, `buf` zeroed) for an offset the system cannot seek
// to. `err` (optional) receives the errno of a failure, 0 otherwise.
int64_t read_at(int fd, void* buf, uint64_t count, uint64_t offset, int* err = nullptr);

// Logical sector size reported by the kernel (BLKSSZGET); 0 for a regular file
// or when the answer is not a power of two from 512 to 65536.
uint32_t device_sector_size(int fd);

// Size in bytes: BLKGETSIZE64 for a block device, the file size otherwise;
// 0 when unknown.
uint64_t device_size(int fd);

struct geometry {
    uint64_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectors = 0;  // per track
};
// HDIO_GETGEO. False where the system gives none (image files, loop, NVMe).
bool device_geometry(int fd, geometry* out);

// Heads and sectors per track to assume when the system reports no geometry.
constexpr uint32_t kDefaultHeads = 255;
constexpr uint32_t kDefaultSectors = 63;

// Flushes what the system buffered for the descriptor. 0 or -1.
int sync_device(int fd);

// Tells the system that the descriptor will be read front to back (larger
// read-ahead), or, with false, that access is back to normal. 0 or an errno.
int advise_sequential(int fd, bool sequential);
// Asks the system to start reading `length` bytes at `offset` of the
// descriptor into its cache now, without waiting. 0 or an errno.
int advise_will_need(int fd, uint64_t offset, uint64_t length);

// ---------------------------------------------------------------------------
// The machine's disks and volumes.

struct disk_entry {
    std::string path;          // block device (/dev/sda) or image file
    std::string vendor;        // as sysfs or the device table gives it, may be empty
    std::string product;       // likewise
    uint32_t sector_size = 0;  // 0: ask the device
    bool removable = false;
    int line = 0;              // its line in the device table; 0 when not from one
};

struct volume_entry {
    std::string path;          // block device of the file system, or an image
    std::string mount_point;   // empty when not mounted
    int disk_index = -1;       // index in the disk list, -1 when unknown
    uint64_t start_offset = 0; // bytes from the start of that disk
    std::string vendor;
    std::string product;
    uint32_t sector_size = 0;
    bool removable = false;
    int line = 0;              // its line in the device table; 0 when not from one
};

struct device_table {
    std::vector<disk_entry> disks;      // at most kMaxDisks
    std::vector<volume_entry> volumes;  // at most kMaxVolumes
    bool from_table_file = false;       // true: read from KV_DEVICE_TABLE
    std::string file;                   // that file's path, else empty
    bool unreadable = false;            // the table could not be read: nothing is listed
    // What was passed over in a readable table, a line each: an unknown
    // section or key, a key given twice, an entry that cannot be used. Each
    // begins with "line N: "; scan_devices puts the table's path in front.
    std::vector<std::string> warnings;
};

constexpr size_t kMaxDisks = 16;
constexpr size_t kMaxVolumes = 26;

// Name of the environment variable that points the device scan at an INI
// file listing image files or block devices instead of the machine's disks.
constexpr const char* kDeviceTableEnv = "KV_DEVICE_TABLE";

// Lists the disks and volumes: from the file named by KV_DEVICE_TABLE when it
// is set (only what it lists), else the whole disks of /sys/block and the
// mounted block-device file systems. The result is also kept as the current
// table for the lookups below. A table file that cannot be read or parsed
// lists nothing; `error` (optional) then says why.
device_table scan_devices(std::string* error = nullptr);

// The table of the latest scan (scans once when none ran yet).
device_table current_devices();

// Parses the INI text of a device table. Relative paths are taken relative to
// `base_dir`. A ";" or "#" at a line's start or after a blank starts a
// comment (inside double quotes it is part of the value). Returns false with
// a message ("line N: ...") for a malformed table; what it passes over in a
// readable one goes to `out->warnings`.
bool parse_device_table(const std::string& text, const std::string& base_dir,
                        device_table* out, std::string* error);

// Where an entry is listed, for messages: "<table file>:<line>" for an entry
// of a device table, else the empty string.
std::string entry_origin(const device_table& table, int line);

// Why `path` cannot be a listed device, or the empty string when it looks
// like one: it does not exist or does not open (the system's words), is a
// folder, is neither a file nor a block device, or is empty.
std::string device_problem(const std::string& path);

// The entry of the current table for a device path, or null.
const disk_entry* find_disk(const device_table& table, const std::string& path);
const volume_entry* find_volume(const device_table& table, const std::string& path);

// The text shown for a volume where another system shows its drive letter:
// the mount point, or the device path when it is not mounted.
std::string volume_display_name(const volume_entry& v);

struct partition_device {
    std::string path;           // block device of the partition (/dev/sdb1)
    uint64_t start_offset = 0;  // bytes from the start of its disk
};

// The partition block devices the system shows for a whole disk
// (/sys/block/<disk>/<partition>), by start offset, mounted or not. Empty
// for an image file or a disk without partitions. `sys_root` stands for
// /sys in tests.
std::vector<partition_device> disk_partition_devices(const std::string& disk_path,
                                                     const std::string& sys_root = "/sys");

}  // namespace plat
