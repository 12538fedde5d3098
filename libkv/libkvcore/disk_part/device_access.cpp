// The device back end of disk records: devices and images opened read-only
// through the platform layer.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "arch.h"
#include "common.h"
#include "disk.h"
#include "platform/device.h"
#include "platform/files.h"

namespace {

// What the open obtained: 1 = read data only. Nothing here ever obtains 3
// (read and write), so every record gets the refusing write operation.
struct win32_device_data {
    int fd;
    uint32_t access;
};

constexpr uint32_t kAccessRead = 1;
constexpr uint32_t kAccessReadWrite = 3;

win32_device_data* data_of(disk_record* disk)
{
    return static_cast<win32_device_data*>(disk->data);
}

const char* ro_mark(disk_record* disk)
{
    const win32_device_data* d = data_of(disk);
    return (d == nullptr || d->access != kAccessReadWrite) ? " (RO)" : "";
}

// Where another system names a drive letter, a listed volume shows its mount
// point (or its device path when it is not mounted).
bool volume_name(const disk_record* disk, std::string* name)
{
    if (disk->device == nullptr)
        return false;
    plat::device_table t = plat::current_devices();
    const plat::volume_entry* v = plat::find_volume(t, disk->device);
    if (v == nullptr || plat::find_disk(t, disk->device) != nullptr)
        return false;
    *name = plat::volume_display_name(*v);
    return true;
}

const char* file_win32_description(disk_record* disk)
{
    char size[64];
    size_to_text(disk->disk_size, size);
    std::string vol;
    if (volume_name(disk, &vol))
        snprintf(disk->description_text, sizeof disk->description_text, "Drive %s - %s - CHS %lu %u %u%s",
                 vol.c_str(), size, static_cast<unsigned long>(disk->geom.cylinder), disk->geom.head,
                 disk->geom.sector, ro_mark(disk));
    else
        snprintf(disk->description_text, sizeof disk->description_text, "Disk %s - %s - CHS %lu %u %u%s",
                 disk->device, size, static_cast<unsigned long>(disk->geom.cylinder), disk->geom.head,
                 disk->geom.sector, ro_mark(disk));
    return disk->description_text;
}

const char* file_win32_description_short(disk_record* disk)
{
    char size[64];
    size_to_text(disk->disk_size, size);
    std::string vol;
    bool is_vol = volume_name(disk, &vol);
    const char* what = is_vol ? "Drive" : "Disk";
    const char* name = is_vol ? vol.c_str() : disk->device;
    if (disk->model != nullptr)
        snprintf(disk->short_description_text, sizeof disk->short_description_text, "%s %s - %s%s - %s",
                 what, name, size, ro_mark(disk), disk->model);
    else
        snprintf(disk->short_description_text, sizeof disk->short_description_text, "%s %s - %s%s",
                 what, name, size, ro_mark(disk));
    return disk->short_description_text;
}

int file_win32_pread(disk_record* disk, void* buffer, uint32_t count, uint64_t offset)
{
    win32_device_data* d = data_of(disk);
    if (d == nullptr)
        return -1;
    int err = 0;
    int64_t got = plat::read_at(d->fd, buffer, count, offset, &err);
    chs_record chs;
    // A read that failed, logged with where it was: -1.
    auto failed = [&](const char* what) {
        offset_to_chs(disk, offset, &chs);
        log_printf(LOG_LVL_128, "file_win32_pread(%d,%u,buffer,%lu(%u/%u/%u)) %s err %s\n", d->fd,
                   disk->sector_size ? count / disk->sector_size : count,
                   static_cast<unsigned long>(disk->sector_size ? offset / disk->sector_size : offset),
                   chs.cylinder, chs.head, chs.sector, what, plat::error_text(err).c_str());
        return -1;
    };
    if (got < 0)
        return failed("seek");
    if (static_cast<uint64_t>(got) == count)
        return static_cast<int>(got);
    // Nothing came and the device said why: a failed read, not its end.
    if (got == 0 && err != 0)
        return failed("read");
    if (!(got == 0 && offset >= disk->disk_size)) {
        offset_to_chs(disk, offset, &chs);
        log_printf(LOG_LVL_128, "file_win32_pread(%d,%u,buffer,%lu(%u/%u/%u)) read err: ", d->fd,
                   disk->sector_size ? count / disk->sector_size : count,
                   static_cast<unsigned long>(disk->sector_size ? offset / disk->sector_size : offset),
                   chs.cylinder, chs.head, chs.sector);
        log_printf(LOG_LVL_128, got > 0 ? "Partial read\n" : "read after end of file\n");
    }
    // read_at has zeroed whatever did not come.
    return static_cast<int>(got);
}

int file_win32_pread_aligned(disk_record* disk, void* buffer, uint32_t count, uint64_t offset)
{
    return disk_pread_aligned(file_win32_pread, disk, buffer, count, offset);
}

int file_win32_nopwrite(disk_record* disk, const void*, uint32_t count, uint64_t offset)
{
    chs_record chs;
    offset_to_chs(disk, offset, &chs);
    win32_device_data* d = data_of(disk);
    log_printf(LOG_LVL_64, "file_win32_nopwrite(%d,%u,buffer,%lu(%u/%u/%u)) write refused\n", d ? d->fd : -1,
               disk->sector_size ? count / disk->sector_size : count,
               static_cast<unsigned long>(disk->sector_size ? offset / disk->sector_size : offset), chs.cylinder,
               chs.head, chs.sector);
    return -1;
}

void file_win32_access_hint(disk_record* disk, int sequential)
{
    if (win32_device_data* d = data_of(disk))
        plat::advise_sequential(d->fd, sequential != 0);
}

void file_win32_will_need(disk_record* disk, uint64_t offset, uint64_t length)
{
    if (win32_device_data* d = data_of(disk))
        plat::advise_will_need(d->fd, offset, length);
}

int file_win32_sync(disk_record* disk)
{
    win32_device_data* d = data_of(disk);
    // Nothing was written through a read-only record, and on a block device
    // a flush is a command to the very disk being recovered.
    if (d != nullptr && d->access != kAccessReadWrite) {
        errno = 0;
        return 0;
    }
    if (d != nullptr && plat::sync_device(d->fd) == 0) {
        errno = 0;
        return 0;
    }
    errno = EINVAL;
    return -1;
}

int file_win32_clean(disk_record* disk)
{
    win32_device_data* d = data_of(disk);
    if (d != nullptr) {
        plat::close_device(d->fd);
        free(d);
        disk->data = nullptr;
    }
    free(disk->rbuffer);
    free(disk->wbuffer);
    disk->rbuffer = nullptr;
    disk->wbuffer = nullptr;
    disk->rbuffer_size = 0;
    disk->wbuffer_size = 0;
    return 0;
}

// With no answer from the system (an image file): what the image's first
// bytes show, else 512. Read a piece at a time, and only as far as needed: a
// volume's own boot sector tells it at once, and on a failing disk an
// unreadable sector among them costs one failed read, not the whole probe.
uint32_t disk_probe_sector_size(int fd)
{
    static thread_local uint8_t head[4096 + 512];
    memset(head, 0, sizeof head);
    if (plat::read_at(fd, head, 512, 0) == 512)
        if (const uint32_t shown = image_sector_size(head, 512))
            return shown;
    // Where a GPT header would lie with each sector size.
    for (const uint32_t at : {512u, 1024u, 2048u, 4096u})
        if (plat::read_at(fd, head + at, 8, at) == 8 && image_sector_size(head, at + 8) == at)
            return at;
    return 512;
}

}  // namespace

int file_image_fd(disk_record* disk)
{
    if (disk == nullptr || disk->pread != file_win32_pread_aligned)
        return -1;
    const win32_device_data* d = data_of(disk);
    struct stat st;
    if (d == nullptr || fstat(d->fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return d->fd;
}

uint64_t disk_get_size_win32(int fd, const char* device, int verbose)
{
    uint64_t size = plat::device_size(fd);
    if (verbose > 1)
        log_printf(LOG_LVL_8, "disk_get_size_win32(%s)=%" PRIu64 "\n", device, size);
    return size;
}

disk_record* file_test_availability_win32(const char* device, int verbose, const arch_record* arch, uint32_t mode)
{
    if ((mode & DISK_MODE_RDWR) != 0) {
        // No write path exists: a request for write access opens nothing.
        if (verbose > 1)
            log_printf(LOG_LVL_128, "file_test_availability_win32 RW failed %s\n", device);
        return nullptr;
    }
    int fd = plat::open_device(device);
    if (fd < 0) {
        if (verbose > 1)
            log_printf(LOG_LVL_128, "file_test_availability_win32 RO %s error\n", device);
        return nullptr;
    }
    auto* priv = static_cast<win32_device_data*>(alloc_zeroed_or_exit(sizeof(win32_device_data)));
    priv->fd = fd;
    priv->access = kAccessRead;

    auto* disk = static_cast<disk_record*>(alloc_zeroed_or_exit(sizeof(disk_record)));
    disk->arch = arch;
    disk->device = strdup(device);
    disk->data = priv;
    disk->description = file_win32_description;
    disk->description_short = file_win32_description_short;
    disk->read_fast = disk_read_fast_via_pread;
    disk->pread = file_win32_pread_aligned;
    disk->pwrite = file_win32_nopwrite;
    disk->sync = file_win32_sync;
    disk->access_hint = file_win32_access_hint;
    disk->will_need = file_win32_will_need;
    disk->clean = file_win32_clean;
    disk->access_mode = mode;

    // What the device list knows of this path (a device table may set the
    // sector size and model of an image).
    plat::device_table table = plat::current_devices();
    std::string vendor, product;
    uint32_t listed_sector_size = 0;
    if (const plat::disk_entry* e = plat::find_disk(table, device)) {
        vendor = e->vendor;
        product = e->product;
        listed_sector_size = e->sector_size;
    } else if (const plat::volume_entry* v = plat::find_volume(table, device)) {
        vendor = v->vendor;
        product = v->product;
        listed_sector_size = v->sector_size;
    }

    disk->sector_size = listed_sector_size;
    if (disk->sector_size == 0)
        disk->sector_size = plat::device_sector_size(fd);
    if (disk->sector_size == 0)
        disk->sector_size = disk_probe_sector_size(fd);

    plat::geometry g;
    if (plat::device_geometry(fd, &g)) {
        disk->geom.cylinder = static_cast<uint32_t>(g.cylinders);
        disk->geom.head = g.heads;
        disk->geom.sector = g.sectors;
        if (verbose > 1)
            log_printf(LOG_LVL_16, "HDIO_GETGEO %s Ok (%lu, %u, %u)\n", device,
                       static_cast<unsigned long>(disk->geom.cylinder), disk->geom.head, disk->geom.sector);
    } else {
        disk->geom.cylinder = 0;
        disk->geom.head = plat::kDefaultHeads;
        disk->geom.sector = plat::kDefaultSectors;
    }
    disk->real_size = disk_get_size_win32(fd, device, verbose);
    disk->model = disk_make_model(vendor.c_str(), product.c_str());
    disk_fix_size_from_chs(disk);

    if (disk->real_size == 0) {
        log_printf(LOG_LVL_64, "Warning: can't get size for %s\n", device);
        disk_record_free(disk);
        return nullptr;
    }
    return disk;
}

uint64_t drive_letter_get_size_win32(char letter)
{
    if (letter >= 'a' && letter <= 'z')
        letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z')
        return 0;
    plat::device_table t = plat::current_devices();
    size_t i = static_cast<size_t>(letter - 'A');
    if (i >= t.volumes.size())
        return 0;
    int fd = plat::open_device(t.volumes[i].path.c_str());
    if (fd < 0)
        return 0;
    uint64_t size = disk_get_size_win32(fd, t.volumes[i].path.c_str(), 0);
    plat::close_device(fd);
    return size;
}
