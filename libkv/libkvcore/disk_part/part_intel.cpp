/*
 * Reads Intel partition tables: the four entries of sector 0, then the logical partitions in the
 * chain of extended boot records. read_table_i386 builds the list of primaries first, because
 * read_ext_chain_i386 finds the start of the chain in that list. Both pass each used entry through
 * entry_to_partition_i386, which fills a record and runs check_part_i386 on it through arch_intel.
 * mbr_table_kind only classifies a sector, and recover_logical_from_ebr serves the search for lost
 * partitions by reading a single stray boot record.
 */
#include "part_intel.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common.h"
#include "endian.h"
#include "fat.h"
#include "fs_other.h"
#include "ntfs.h"
#include "part_search.h"

namespace {

bool has_signature(const uint8_t* record)
{
    return record[MBR_SIGNATURE] == 0x55 && record[MBR_SIGNATURE + 1] == 0xAA;
}

// `slot` runs from 0 to 3: the last entry starts at 446 + 48 = 494 and ends at 510, where the
// signature begins.
const uint8_t* entry_at(const uint8_t* record, unsigned slot)
{
    return record + MBR_ENTRIES + MBR_ENTRY_SIZE * slot;
}

// Links `p` into the list, or frees it when an equal partition is listed.
void insert_or_free(partition_list_node** list, partition_record* p)
{
    int duplicate = 0;
    *list = part_list_insert_sorted(*list, p, 0, &duplicate);
    // After the call `p` may be gone, so callers must take what they need from it beforehand.
    if (duplicate)
        free(p);
}

}  // namespace

int mbr_table_kind(const uint8_t* sector)
{
    if (!has_signature(sector))
        return MBR_NO_TABLE;
    bool used = false;
    bool protective = false;
    for (unsigned i = 0; i < 4; ++i) {
        const uint8_t* e = entry_at(sector, i);
        // One bad flag rejects the whole sector, even in a slot whose type is 0.
        if (e[MBR_E_BOOT_FLAG] != 0x00 && e[MBR_E_BOOT_FLAG] != 0x80)
            return MBR_NO_TABLE;
        used = used || e[MBR_E_SYS_TYPE] != 0;
        protective = protective || e[MBR_E_SYS_TYPE] == 0xEE;
    }
    if (!used)
        return MBR_NO_TABLE;
    return protective ? MBR_PROTECTIVE : MBR_OWN_TABLE;
}

int is_extended_type(uint32_t type)
{
    // Extended with CHS addressing, extended with LBA addressing, and the Linux extended type.
    return type == 0x05 || type == 0x0F || type == 0x85;
}

int is_type_known_i386(const partition_record* p)
{
    return p->part_type != 0x00 && p->part_type != 0xFF;
}

int entry_to_partition_i386(disk_record* disk, uint64_t base, partition_record* p, const uint8_t* e,
                            uint32_t status, uint32_t order, int verbose, int saveheader)
{
    // The reset comes first because it wipes the record. `base` is passed by value, so a caller
    // may hand in the record's own part_offset.
    part_record_reset(p, &arch_intel);
    p->part_type = e[MBR_E_SYS_TYPE];
    // The cast makes the product 64 bits wide: start sector 8388608 times 512 is already
    // 4294967296. `base` is 0 for sector 0, the current boot record for a logical partition, and
    // the start of the extended partition for a link.
    p->part_offset = static_cast<uint64_t>(le32(e + MBR_E_START_LBA)) * disk->sector_size + base;
    p->part_size = static_cast<uint64_t>(le32(e + MBR_E_SECTOR_COUNT)) * disk->sector_size;
    p->order = order;
    p->status = (status == STATUS_PRIMARY && e[MBR_E_BOOT_FLAG] != 0) ? STATUS_PRIMARY_BOOT : status;
    p->arch->check_partition(disk, verbose, p, saveheader);
    return 0;
}

// Tries the recognisers in turn until one returns 0, whatever the type byte says. The backup probe
// comes last, as it may also reduce the partition's size to that of the volume it finds.
int check_part_any_fs(disk_record* disk, int verbose, partition_record* p)
{
    int ret = check_FAT(disk, p, verbose);
    if (ret != 0)
        ret = check_NTFS(disk, p, verbose, 0);
    if (ret != 0)
        ret = check_exFAT(disk, p);
    if (ret != 0)
        ret = check_linux_fs(disk, p, verbose);
    if (ret != 0)
        ret = check_part_backup(disk, verbose, p);
    return ret;
}

// The type byte chooses which recogniser runs first. When that one refuses, check_part_any_fs may
// still fill the record, but in those branches its result is not returned: a nonzero value then
// means that the contents do not match the type. Type 0xA5 has no test of its own and returns the
// general result.
int check_part_i386(disk_record* disk, int verbose, partition_record* p, int /*saveheader*/)
{
    int ret = -1;
    switch (p->part_type) {
    case 0x01: case 0x04: case 0x06: case 0x0B: case 0x0C: case 0x0E:
    // The hidden variants of the types above, each 0x10 higher.
    case 0x11: case 0x14: case 0x16: case 0x1B: case 0x1C: case 0x1E:
        ret = check_FAT(disk, p, verbose);
        if (ret != 0)
            check_part_any_fs(disk, verbose, p);
        break;
    case 0x07: case 0x17:
        ret = check_NTFS(disk, p, verbose, 0);
        if (ret != 0) {
            ret = check_exFAT(disk, p);
            if (ret != 0)
                check_part_any_fs(disk, verbose, p);
        }
        break;
    case 0x83:
        ret = check_linux_fs(disk, p, verbose);
        if (ret != 0)
            check_part_any_fs(disk, verbose, p);
        break;
    case 0xA5:
        ret = check_part_any_fs(disk, verbose, p);
        break;
    case 0x65:
        ret = check_netware(disk, p);
        break;
    default:  // extended types and everything else: no test
        ret = -1;
        break;
    }
    if (ret != 0)
        log_printf(LOG_LVL_16, "check_part_i386 failed for partition type %02X\n", p->part_type);
    return ret;
}

partition_list_node* read_table_i386(disk_record* disk, int verbose, int saveheader)
{
    const uint32_t ss = disk->sector_size;
    // The signature and the entries need the first 512 bytes of the buffer.
    if (ss < 512)
        return nullptr;
    auto* buffer = static_cast<uint8_t*>(alloc_zeroed_or_exit(ss));
    if (disk_pread(disk, buffer, ss, 0) != static_cast<int>(ss) || !has_signature(buffer)) {
        free(buffer);
        return nullptr;
    }
    disk_clear_table_note(disk);
    partition_list_node* list = nullptr;
    unsigned used = 0;
    for (unsigned i = 0; i < 4; ++i) {
        const uint8_t* e = entry_at(buffer, i);
        if (e[MBR_E_SYS_TYPE] == 0)
            continue;
        // Counted before the fit test, so that a table whose entries were all refused can be told
        // from an empty one.
        ++used;
        partition_record* p = part_record_new(&arch_intel);
        entry_to_partition_i386(disk, 0, p, e, is_extended_type(e[MBR_E_SYS_TYPE]) ? STATUS_EXT : STATUS_PRIMARY,
                                i + 1, verbose, saveheader);
        // A nonzero result leaves the record with this function, which frees it. The slot number i
        // + 1 is kept, so refused or empty slots leave gaps in the numbering.
        if (part_fit_to_disk(disk, p, "MBR", i + 1) != 0) {
            free(p);
            continue;
        }
        insert_or_free(&list, p);
    }
    // A copy broken off a larger disk keeps the partitions it starts with.
    // A table none of whose partitions starts on the disk was not written
    // for it: sector 0 holds no table of this disk.
    if (used != 0 && list == nullptr) {
        disk_add_table_note(disk, "sector 0 is no partition table of this disk: none of its %u partitions starts "
                                  "before the disk's end",
                            used);
        free(buffer);
        return nullptr;
    }
    list = read_ext_chain_i386(disk, list, verbose, saveheader);
    free(buffer);
    return list;
}

partition_list_node* read_ext_chain_i386(disk_record* disk, partition_list_node* list, int verbose, int saveheader)
{
    const partition_record* first = nullptr;
    // The loop runs to the end of the list, so with several extended partitions the last one
    // listed is followed.
    for (partition_list_node* n = list; n; n = n->next)
        if (n->part->status == STATUS_EXT)
            first = n->part;
    if (first == nullptr)
        return list;
    const uint64_t ext_base = first->part_offset;
    uint64_t current = ext_base;
    // Numbers 1 to 4 belong to the slots of sector 0, so logical partitions start at 5.
    uint32_t order = 5;
    // Offsets of the boot records already read: a chain that comes back to
    // one of them is a loop on a damaged disk.
    std::vector<uint64_t> seen;
    uint8_t record[512];
    while (seen.size() < kMaxExtendedRecords) {
        seen.push_back(current);
        if (disk_pread(disk, record, sizeof record, current) != static_cast<int>(sizeof record) ||
            !has_signature(record))
            break;
        bool have_link = false;
        uint64_t link_offset = 0;
        for (unsigned i = 0; i < 4; ++i) {
            const uint8_t* e = entry_at(record, i);
            if (e[MBR_E_SYS_TYPE] == 0)
                continue;
            partition_record* p = part_record_new(&arch_intel);
            // Kept for the fit test below, since `order` has moved on by then for a logical
            // partition.
            const uint32_t number = order;
            if (is_extended_type(e[MBR_E_SYS_TYPE])) {
                // Links count from the start of the whole extended partition, logical partitions
                // from the record that describes them. With the extended partition at sector 2048,
                // a link of 204800 leads to the record at sector 206848, and a logical start of
                // 2048 in that record means sector 208896.
                entry_to_partition_i386(disk, ext_base, p, e, STATUS_EXT_IN_EXT, order, verbose, saveheader);
                // Take the value now: a duplicate record is freed on insertion.
                have_link = true;
                link_offset = p->part_offset;
            } else {
                entry_to_partition_i386(disk, current, p, e, STATUS_LOGICAL, order, verbose, saveheader);
                ++order;
            }
            if (part_fit_to_disk(disk, p, "MBR", number) != 0)
                free(p);
            else
                insert_or_free(&list, p);
        }
        // The chain ends at a record without a link, or once number 29 has been given out.
        if (!have_link || order > 29)
            break;
        bool loop = false;
        // The record just read is in `seen` too, so a link to itself also ends the chain.
        for (uint64_t s : seen)
            loop = loop || s == link_offset;
        if (loop) {
            log_printf(LOG_LVL_2, "Extended partition chain loops back to %llu; chain ended\n",
                       static_cast<unsigned long long>(link_offset));
            break;
        }
        current = link_offset;
    }
    return list;
}

// Each refusal comes before the record is changed, so on 1 the caller still has `p` as it was. A
// return of 0 says only that an entry of a suitable type was decoded; whether a file system was
// recognised shows in the record.
int recover_logical_from_ebr(disk_record* disk, const uint8_t* buffer, partition_record* p)
{
    if (p->arch != &arch_intel)
        return 1;
    // The logical partition is normally in slot 0 and the link in slot 1. When slot 0 holds the
    // link, slot 1 is read instead.
    const uint8_t* e = entry_at(buffer, 0);
    if (is_extended_type(e[MBR_E_SYS_TYPE]))
        e = entry_at(buffer, 1);
    switch (e[MBR_E_SYS_TYPE]) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
        break;
    default:
        return 1;
    }
    // Offset 0 is the master boot record, not a record of the chain.
    if (p->part_offset == 0)
        return 1;
    // Moves the record from the boot record to the partition it describes: read at sector 2048
    // with an entry start of 63, it ends up at sector 2111.
    entry_to_partition_i386(disk, p->part_offset, p, e, STATUS_DELETED, 0, 0, 0);
    p->order = 255;
    return 0;
}

// The initialisers are positional and must follow the field order of arch_record;
// entry_to_partition_i386 reaches check_part_i386 through this table.
const arch_record arch_intel = {
    "Intel",
    "partition_i386",
    "*=Primary bootable  P=Primary  L=Logical  E=Extended  D=Deleted",
    read_table_i386,
    nullptr,  // tables are never written
    nullptr,
    nullptr,
    check_part_i386,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    is_type_known_i386,
};
