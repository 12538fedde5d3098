#include "part_search.h"

#include <cstdio>
#include <cstring>

#include "common.h"
#include "endian.h"
#include "fat.h"
#include "fs_other.h"
#include "ntfs.h"
#include "part_intel.h"
#include "task_hooks.h"

namespace {

void detail_with_size(const char* format, uint64_t size)
{
    char text[160];
    snprintf(text, sizeof text, format, static_cast<double>(size_in_gib(size)));
    task_set_detail_text(text);
}

bool has_aa55(const uint8_t* sector)
{
    return le16(sector + 510) == 0xAA55;
}

// 512 bytes at the record's offset through read_fast, copied into `buffer`.
const uint8_t* read_probe_sector(uint8_t* buffer, disk_record* disk, const partition_record* p)
{
    const void* got = disk_read_fast(disk, buffer, 512, p->part_offset);
    if (got == nullptr)
        return nullptr;
    if (got != buffer)
        memcpy(buffer, got, 512);
    return buffer;
}

}  // namespace

float size_in_gib(uint64_t size)
{
    float s = static_cast<float>(size);
    s = s / 1024 / 1024 / 1024;
    return s;
}

int search_type_0(const uint8_t* buffer, disk_record* disk, partition_record* p, int verbose, int dump)
{
    if (has_aa55(buffer) &&
        recover_FAT(disk, reinterpret_cast<const fat_boot_sector*>(buffer), p, verbose, dump, 0) == 0) {
        detail_with_size("搜索到一个FAT分区. 大小为 %f GB。", p->part_size);
        return 1;
    }
    if (has_aa55(buffer) &&
        recover_NTFS(disk, reinterpret_cast<const ntfs_boot_sector*>(buffer), p, verbose, dump, 0) == 0) {
        detail_with_size("搜索到一个NTFS分区. 大小为 %f GB。", p->part_size);
        return 1;
    }
    // An extended boot record: worth a partition only when the logical
    // partition it describes is not recognised at its own start.
    if (buffer[510] == 0x55 && buffer[511] == 0xAA && recover_logical_from_ebr(disk, buffer, p) == 0 &&
        p->upart_type == UP_UNK)
        return 1;
    return 0;
}

int search_NTFS_backup(uint8_t* buffer, disk_record* disk, partition_record* p, int verbose, int dump)
{
    const uint8_t* s = read_probe_sector(buffer, disk, p);
    if (s == nullptr)
        return -1;
    if (has_aa55(s) && recover_NTFS(disk, reinterpret_cast<const ntfs_boot_sector*>(s), p, verbose, dump, 1) == 0)
        return 1;
    return 0;
}

int search_FAT_backup(uint8_t* buffer, disk_record* disk, partition_record* p, int verbose, int dump)
{
    const uint8_t* s = read_probe_sector(buffer, disk, p);
    if (s == nullptr)
        return -1;
    if (recover_FAT(disk, reinterpret_cast<const fat_boot_sector*>(s), p, verbose, dump, 1) == 0) {
        copy_bounded_text(p->info, "FAT found using backup sector!", sizeof p->info - 1);
        return 1;
    }
    return 0;
}

int search_exFAT_backup(uint8_t* buffer, disk_record* disk, partition_record* p)
{
    const uint8_t* s = read_probe_sector(buffer, disk, p);
    if (s == nullptr)
        return -1;
    if (recover_exFAT(disk, reinterpret_cast<const exfat_boot_sector*>(s), p) == 0)
        return 1;
    return 0;
}
