/*
 * Finds a GUID partition table on a disk and turns its entries into a sorted list of partition
 * records. read_table_gpt asks find_gpt for a checked entry array; find_gpt tries load_gpt at LBA
 * 1 and, failing that, at the disk's last LBA. Each used entry then becomes a record that
 * check_part_gpt probes for a file system before it is fitted to the disk and listed. The entry
 * array is malloc'ed in load_gpt and belongs to whoever called find_gpt, which must free it.
 * arch_gpt at the end exposes these functions to the code that works on any table kind.
 */
#include "part_gpt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "endian.h"
#include "fat.h"
#include "fs_other.h"
#include "ntfs.h"
#include "part_intel.h"
#include "part_search.h"

// EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
const uint8_t GPT_ENT_TYPE_MS_BASIC_DATA[16] = {0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
                                                0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7};
// E3C9E316-0B5C-4DB8-817D-F92DF00215AE
const uint8_t GPT_ENT_TYPE_MS_RESERVED[16] = {0x16, 0xe3, 0xc9, 0xe3, 0x5c, 0x0b, 0xb8, 0x4d,
                                              0x81, 0x7d, 0xf9, 0x2d, 0xf0, 0x02, 0x15, 0xae};
// C12A7328-F81F-11D2-BA4B-00A0C93EC93B
const uint8_t GPT_ENT_TYPE_EFI[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                      0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};

namespace {

// Header fields (byte offsets in LBA 1).
enum : uint32_t {
    HDR_SIGNATURE = 0,
    HDR_SIZE = 12,
    HDR_CRC = 16,
    HDR_LBA_SELF = 24,
    HDR_LBA_START = 40,
    HDR_LBA_END = 48,
    HDR_LBA_TABLE = 72,
    HDR_ENTRIES = 80,
    HDR_ENTSZ = 84,
    HDR_TABLE_CRC = 88,
    HDR_MIN_SIZE = 92,
};

// Entry fields.
enum : uint32_t {
    ENT_TYPE = 0,
    ENT_GUID = 16,
    ENT_LBA_START = 32,
    ENT_LBA_END = 40,
    ENT_NAME = 56,
    ENT_NAME_UNITS = 36,
};

// Each entry is the CRC of one byte value, so gpt_crc32 takes eight bits per step. For i = 128
// seven plain shifts leave 1 and the eighth step gives 0xEDB88320.
const uint32_t* crc_table()
{
    static uint32_t table[256];
    // A local static is initialised once, even when two threads make the first call together, so
    // no reader sees a half-filled table.
    static bool ready = [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return true;
    }();
    (void)ready;
    return table;
}

bool all_zero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// a × b, false when it does not fit 64 bits: LBAs come from the disk.
bool mul_u64(uint64_t a, uint64_t b, uint64_t* out)
{
    return !__builtin_mul_overflow(a, b, out);
}

const arch_record* const kArch = &arch_gpt;

}  // namespace

uint32_t gpt_crc32(const uint8_t* buffer, uint32_t len, uint32_t crc)
{
    const uint32_t* t = crc_table();
    // The low byte of the running value, mixed with the input byte, picks the entry. With len 0
    // the value comes back unchanged.
    for (uint32_t i = 0; i < len; ++i)
        crc = t[(crc ^ buffer[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

uint32_t gpt_name_to_text(char* out, const uint8_t* name, uint32_t n)
{
    uint32_t i = 0;
    for (; i < n; ++i) {
        uint16_t unit = le16(name + 2 * i);
        if (unit == 0)
            break;
        // A character outside the 16-bit range takes two units in UTF-16 and so becomes two
        // question marks.
        out[i] = (unit >> 8) != 0 ? '?' : static_cast<char>(unit & 0xff);
    }
    // A name that fills all n units gets no terminator, so a caller reading `out` as a string
    // needs a zero byte of its own after them.
    if (i < n)
        out[i] = '\0';
    return i;
}

// The first three fields are stored little-endian and are swapped for printing, while the last
// eight bytes print in stored order. The EFI type, stored as 28 73 2a c1, begins "C12A7328".
void gpt_guid_to_text(const uint8_t* g, char* out)
{
    snprintf(out, 37, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32(g), le16(g + 4), le16(g + 6), g[8],
             g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

int is_type_known_gpt(const partition_record* part)
{
    return all_zero(part->gpt_type_guid, 16) ? 0 : 1;
}

// Only the two Microsoft types are probed; for any other type the result stays -1. The probes run
// until one returns 0, and check_part_backup comes last because it looks for backup boot sectors,
// which matter only when the volume's own start was not recognised.
int check_part_gpt(disk_record* disk, int verbose, partition_record* part, int /*saveheader*/)
{
    int ret = -1;
    if (memcmp(part->gpt_type_guid, GPT_ENT_TYPE_MS_BASIC_DATA, 16) == 0 ||
        memcmp(part->gpt_type_guid, GPT_ENT_TYPE_MS_RESERVED, 16) == 0) {
        ret = check_FAT(disk, part, verbose);
        if (ret != 0)
            ret = check_exFAT(disk, part);
        if (ret != 0)
            ret = check_NTFS(disk, part, verbose, 0);
        if (ret != 0)
            ret = check_linux_fs(disk, part, verbose);
        if (ret != 0)
            ret = check_part_backup(disk, verbose, part);
    }
    if (ret != 0)
        log_printf(LOG_LVL_16, "check_part_gpt failed for partition\n");
    return ret;
}

namespace {

// A header and its entry array that passed every check.
struct gpt_table {
    uint8_t* table;  // entries x entsz bytes, malloc'ed
    uint32_t entries;
    uint32_t entsz;
};

// Reads and checks the header at `lba` and its entry array. The primary
// header (LBA 1) keeps its array between itself and the first usable LBA; the
// backup (the last LBA) keeps it after the last usable LBA, before itself.
bool load_gpt(disk_record* disk, uint64_t lba, bool backup, int verbose, gpt_table* out)
{
    const uint32_t ss = disk->sector_size;
    uint64_t hdr_offset = 0;
    if (!mul_u64(lba, ss, &hdr_offset))
        return false;
    auto* hdr = static_cast<uint8_t*>(alloc_zeroed_or_exit(ss));
    // Common exit for all failures after the header buffer exists. Freeing a null table does
    // nothing, so the early checks can pass nullptr. `*out` is left untouched.
    auto fail = [&](uint8_t* table) {
        free(table);
        free(hdr);
        return false;
    };
    if (disk_pread(disk, hdr, ss, hdr_offset) != static_cast<int>(ss) || memcmp(hdr + HDR_SIGNATURE, "EFI PART", 8) != 0)
        return fail(nullptr);

    const uint32_t hdr_size = le32(hdr + HDR_SIZE);
    // A smaller header would lack fields read below, and a larger one would make the CRC run past
    // the one-sector buffer.
    if (hdr_size < HDR_MIN_SIZE || hdr_size > ss)
        return fail(nullptr);
    const uint32_t stored_crc = le32(hdr + HDR_CRC);
    // The header's CRC is computed with its own field taken as zero, so the field is cleared for
    // the sum and then put back.
    put_le32(hdr + HDR_CRC, 0);
    const uint32_t crc = ~gpt_crc32(hdr, hdr_size, 0xFFFFFFFFu);
    put_le32(hdr + HDR_CRC, stored_crc);
    if (crc != stored_crc) {
        if (verbose > 0)
            log_printf(LOG_LVL_2, backup ? "Bad GPT backup header CRC\n" : "Bad GPT partition header CRC\n");
        return fail(nullptr);
    }
    const uint64_t lba_self = le64(hdr + HDR_LBA_SELF);
    const uint64_t lba_start = le64(hdr + HDR_LBA_START);
    const uint64_t lba_end = le64(hdr + HDR_LBA_END);
    const uint64_t lba_table = le64(hdr + HDR_LBA_TABLE);
    const uint32_t entries = le32(hdr + HDR_ENTRIES);
    const uint32_t entsz = le32(hdr + HDR_ENTSZ);
    // A header must name the LBA it was read from, which rejects a copy that lies in the wrong
    // place.
    if (lba_self != lba || lba_start >= lba_end)
        return fail(nullptr);
    // These limits keep the 32-bit product below from overflowing. An entry of at least 128 bytes
    // also holds the whole name, which ends at 56 + 36 * 2 = 128.
    if (entries < 1 || entries > 4096 || entsz % 8 != 0 || entsz < 128 || entsz > 4096)
        return fail(nullptr);
    const uint32_t table_size = entries * entsz;  // at most 16 MiB
    // 16384 bytes is 128 entries of 128 bytes. A table of 64 such entries, 8192 bytes, is refused.
    if (table_size < 16384)
        return fail(nullptr);
    uint64_t table_offset = 0;
    uint64_t start_offset = 0;
    uint64_t end_offset = 0;
    if (!mul_u64(lba_table, ss, &table_offset) || !mul_u64(lba_start, ss, &start_offset) ||
        !mul_u64(lba_end, ss, &end_offset))
        return fail(nullptr);
    if (backup) {
        // The order matters: the subtraction cannot wrap once table_offset is known not to exceed
        // hdr_offset. With 512-byte sectors a 16384-byte array must start at least 32 sectors
        // before the header.
        if (table_offset <= end_offset || table_offset > hdr_offset || hdr_offset - table_offset < table_size)
            return fail(nullptr);
    } else {
        // With 512-byte sectors and a 92-byte header the last header byte is 512 + 92 - 1 = 603,
        // so an array at LBA 2, byte 1024, passes.
        const uint64_t hdr_last = hdr_offset + hdr_size - 1;
        if (table_offset <= hdr_last || table_offset >= start_offset)
            return fail(nullptr);
    }

    auto* table = static_cast<uint8_t*>(alloc_zeroed_or_exit(table_size));
    if (disk_pread(disk, table, table_size, table_offset) != static_cast<int>(table_size) ||
        ~gpt_crc32(table, table_size, 0xFFFFFFFFu) != le32(hdr + HDR_TABLE_CRC)) {
        if (verbose > 0)
            log_printf(LOG_LVL_2, "Bad GPT partition entries\n");
        return fail(table);
    }
    free(hdr);
    *out = {table, entries, entsz};
    return true;
}

// True when sector 0 holds an MBR with partitions of its own, none guarding a GPT.
bool own_mbr_table(disk_record* disk)
{
    const uint32_t ss = disk->sector_size;
    auto* sector = static_cast<uint8_t*>(alloc_zeroed_or_exit(ss));
    const bool own = disk_pread(disk, sector, ss, 0) == static_cast<int>(ss) && mbr_table_kind(sector) == MBR_OWN_TABLE;
    free(sector);
    return own;
}

// The primary table, else the backup at the disk's last LBA (as every GPT
// reader falls back to when the primary header or its array is damaged).
// Not beside an MBR of its own: a disk whose first sectors were wiped and
// partitioned anew keeps the old GPT's backup at its end, and the table in
// sector 0 is the live one.
bool find_gpt(disk_record* disk, int verbose, gpt_table* out)
{
    const uint32_t ss = disk->sector_size;
    // mbr_table_kind reads up to byte 511 of a one-sector buffer.
    if (ss < 512)
        return false;
    if (load_gpt(disk, 1, false, verbose, out))
        return true;
    if (own_mbr_table(disk))
        return false;
    const uint64_t lbas = disk->real_size / ss;
    // With two sectors the last LBA would be 1, already tried as the primary, and with none lbas -
    // 1 would wrap.
    if (lbas < 3)
        return false;
    if (!load_gpt(disk, lbas - 1, true, verbose, out))
        return false;
    log_printf(LOG_LVL_2, "GPT: the primary header is damaged, the backup header is used\n");
    return true;
}

}  // namespace

int gpt_table_present(disk_record* disk)
{
    // find_gpt reports the use of a backup header whatever `verbose` says, so the log is muted for
    // this query and its mask restored afterwards.
    unsigned old_mask = log_set_level_mask(0);
    gpt_table t{};
    const bool found = find_gpt(disk, 0, &t);
    free(t.table);
    log_set_level_mask(old_mask);
    return found ? 1 : 0;
}

partition_list_node* read_table_gpt(disk_record* disk, int verbose, int saveheader)
{
    const uint32_t ss = disk->sector_size;
    disk_clear_table_note(disk);
    gpt_table t{};
    if (!find_gpt(disk, verbose, &t))
        return nullptr;

    partition_list_node* list = nullptr;
    for (uint32_t i = 0; i < t.entries; ++i) {
        const uint8_t* e = t.table + static_cast<size_t>(i) * t.entsz;
        // An all-zero type GUID marks an unused slot. Used slots may follow it, so the scan goes
        // on.
        if (all_zero(e + ENT_TYPE, 16))
            continue;
        const uint64_t first = le64(e + ENT_LBA_START);
        const uint64_t last = le64(e + ENT_LBA_END);
        uint64_t offset = 0;
        uint64_t size = 0;
        // The last LBA is inclusive, hence the + 1: 2048 to 4095 is 2048 sectors. Entries whose
        // byte offset or size does not fit 64 bits are skipped.
        if (first >= last || !mul_u64(first, ss, &offset) || !mul_u64(last - first + 1, ss, &size))
            continue;
        partition_record* p = part_record_new(kArch);
        p->part_offset = offset;
        p->part_size = size;
        memcpy(p->part_guid, e + ENT_GUID, 16);
        memcpy(p->gpt_type_guid, e + ENT_TYPE, 16);
        gpt_name_to_text(p->gpt_name, e + ENT_NAME, ENT_NAME_UNITS);
        p->status = STATUS_PRIMARY;
        // The number comes from the slot, not from the count of used entries: slots 0 and 2 give
        // partitions 1 and 3.
        p->order = i + 1;
        // The result is ignored on purpose of listing: a partition with no recognised file system
        // still goes into the list.
        p->arch->check_partition(disk, verbose, p, saveheader);
        if (part_fit_to_disk(disk, p, "GPT", p->order) != 0) {
            free(p);
            continue;
        }
        // An equal partition already listed leaves this record unlinked, so it is freed here.
        int duplicate = 0;
        list = part_list_insert_sorted(list, p, 0, &duplicate);
        if (duplicate)
            free(p);
    }
    free(t.table);
    return list;
}

// The initialisers are positional and must follow the field order of arch_record.
const arch_record arch_gpt = {
    "EFI GPT",
    "partition_gpt",
    "                P=Primary  D=Deleted",
    read_table_gpt,
    nullptr,  // tables are never written
    nullptr,
    nullptr,
    check_part_gpt,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    is_type_known_gpt,
};
