// NTFS boot sectors, the volume name from $Volume, and attribute lookups in
// raw MFT records. Every field comes from disk and is distrusted: sizes and
// offsets are checked in 64 bits before anything is read through them.
#include "ntfs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arch.h"
#include "common.h"
#include "endian.h"
#include "ntfs_layout.h"

namespace {

using namespace ntfs_layout;
constexpr uint32_t MFT_HEADER_MIN = kRecordHeaderWithNumber;  // NTFS 3.1 record header

// Microsoft basic data, in the on-disk GUID byte order.
constexpr uint8_t GUID_BASIC_DATA[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                         0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

const uint8_t* bytes_of(const ntfs_boot_sector* bs) { return bs->raw; }

uint64_t sectors_nr(const uint8_t* b) { return le64(b + NTFS_BS_SECTORS_NR); }

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// (sector count + 1) x bytes per sector; false when it does not fit 64 bits.
bool volume_bytes(const uint8_t* b, uint64_t* out)
{
    // NTFS does not count the volume's last sector, which holds the backup boot sector, hence the
    // extra one: a field of 204799 with 512-byte sectors gives 204800 x 512 = 104857600 bytes.
    uint64_t n;
    if (__builtin_add_overflow(sectors_nr(b), 1, &n))
        return false;
    return !__builtin_mul_overflow(n, static_cast<uint64_t>(le16(b + NTFS_BS_BYTES_PER_SECTOR)), out);
}

// The attributes whose values every reader takes fields from must hold them:
// $STANDARD_INFORMATION its times and flags (the NTFS 1.2 layout, 48 bytes),
// $FILE_NAME its header and the name its length byte announces. Both are
// always resident. Call after AttributeFieldsFit.
bool attr_value_sized(const uint8_t* a)
{
    const uint32_t type = le32(a);
    if (type != kTypeStandardInformation && type != kTypeFileName)
        return true;
    // A non-resident header has other fields where a resident one keeps its value offset and
    // length, so those must not be read from it.
    if (a[kAttrNonResident] != 0)
        return false;
    const uint8_t* value = a + le16(a + kAttrValueOffset);
    const uint32_t value_len = le32(a + kAttrValueLength);
    if (type == kTypeStandardInformation)
        return value_len >= kSiMinLength;
    // The first comparison proves that the name length byte lies inside the value before it is
    // read. That byte counts UTF-16 units, so a 5-unit name needs 10 bytes after kFnName.
    return value_len >= kFnName && value_len >= kFnName + 2u * value[kFnNameLength];
}

// The UTF-16LE name as UTF-8, cut at the first unit 0 and, on a character
// boundary, to what `fsname` holds. Lone surrogates are dropped.
void copy_volume_name(partition_record* part, const uint8_t* value, uint32_t value_len)
{
    const size_t count = value_len / 2;
    std::vector<ntfschar> name;
    for (size_t i = 0; i < count; ++i) {
        const uint16_t c = le16(value + 2 * i);
        if (c == 0)
            break;
        const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
        const uint16_t next = i + 1 < count ? le16(value + 2 * i + 2) : 0;
        // A valid pair is pushed as two units and stepped over together. At the end of the value
        // next is 0, so a high unit there counts as lone and is dropped.
        if (high && next >= 0xDC00 && next <= 0xDFFF) {
            name.push_back(cpu_to_le16(c));
            name.push_back(cpu_to_le16(next));
            ++i;
        } else if (!high && !low) {
            name.push_back(cpu_to_le16(c));
        }
    }
    char* text = nullptr;
    const int n = name.empty() ? 0 : ntfs_ucstombs(name.data(), static_cast<int>(name.size()), &text, 0);
    // A failed conversion and an empty name both end as length 0. text may then be null, so the
    // store below passes an empty string instead.
    size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    if (len > sizeof part->fsname - 1) {
        len = sizeof part->fsname - 1;
        // A byte of the form 10xxxxxx continues a character. If the limit falls on the third byte
        // of a three-byte character, len steps back twice and the whole character goes.
        while (len > 0 && (static_cast<uint8_t>(text[len]) & 0xC0) == 0x80)
            --len;
    }
    part_set_fsname_trimmed(part, len != 0 ? text : "", len);
    free(text);
}

// A record handed over without its buffer size holds bytes_allocated bytes
// (what libntfs-3g assumes too), capped at the largest record size.
size_t record_buffer_size(const MFT_RECORD* record)
{
    // The memory behind record must reach past this field. A tiny value is passed on as it is, and
    // mft_record_walk refuses it as too small.
    const uint32_t allocated = le32(reinterpret_cast<const uint8_t*>(record) + kRecordBytesAllocated);
    return allocated < NTFS_MFT_RECORD_MAX ? allocated : NTFS_MFT_RECORD_MAX;
}

} // namespace

uint32_t ntfs_sector_size(const ntfs_boot_sector* bs)
{
    return le16(bytes_of(bs) + NTFS_BS_BYTES_PER_SECTOR);
}

int ntfs_volume_serial(const ntfs_boot_sector* bs, uint32_t* serial)
{
    const uint8_t* b = bytes_of(bs);
    // All eight bytes are compared, padding included, where test_NTFS looks at the first four.
    // serial is left alone on a mismatch.
    if (memcmp(b + NTFS_BS_SYSTEM_ID, "NTFS    ", 8) != 0)
        return 0;
    *serial = le32(b + NTFS_BS_SERIAL);
    return 1;
}

uint32_t ntfs_mft_record_size(const ntfs_boot_sector* bs)
{
    const uint8_t* b = bytes_of(bs);
    // The byte is signed. Positive values count clusters: 2 clusters of one 512-byte sector are
    // 1024 bytes. Negative values give a power of two in bytes: 0xF6 is -10, so the size is 1 <<
    // 10 = 1024 whatever the cluster size. A 0 takes the second branch, yields 1 byte and is left
    // to the range check below.
    const int c = static_cast<int8_t>(b[NTFS_BS_CLUSTERS_PER_MFT]);
    uint64_t size;
    if (c > 0) {
        size = static_cast<uint64_t>(c) * b[NTFS_BS_SECTORS_PER_CLUSTER] * ntfs_sector_size(bs);
    } else {
        // Never shift by more than the largest size needs (-128 would be UB).
        if (-c > 16)
            return 0;
        size = 1ULL << -c;
    }
    if (size < NTFS_MFT_RECORD_MIN || size > NTFS_MFT_RECORD_MAX || !is_power_of_two(size))
        return 0;
    return static_cast<uint32_t>(size);
}

int part_type_is_ntfs(const partition_record* part)
{
    if (part == nullptr || part->arch != &arch_intel)
        return 0;
    // 0x17 is the hidden form of 0x07. exFAT uses 0x07 as well, so a match tells what the
    // partition table claims; the volume's contents are judged by test_NTFS.
    return part->part_type == 0x07 || part->part_type == 0x17 ? 1 : 0;
}

int test_NTFS(disk_record* disk, const ntfs_boot_sector* bs, partition_record* part, int verbose,
              int dump)
{
    const uint8_t* b = bytes_of(bs);
    // NTFS keeps these FAT parameter fields at 0, which tells it from a FAT boot sector that ends
    // in the same marker.
    if (le16(b + NTFS_BS_MARKER) != 0xAA55 || le16(b + NTFS_BS_RESERVED_SECTORS) != 0 ||
        b[NTFS_BS_FATS] != 0 || b[NTFS_BS_DIR_ENTRIES] != 0 || b[NTFS_BS_DIR_ENTRIES + 1] != 0 ||
        b[NTFS_BS_SECTORS16] != 0 || b[NTFS_BS_SECTORS16 + 1] != 0 ||
        le16(b + NTFS_BS_FAT_LENGTH) != 0 || le32(b + NTFS_BS_TOTAL_SECT32) != 0 ||
        memcmp(b + NTFS_BS_SYSTEM_ID, "NTFS", 4) != 0 || sectors_nr(b) == 0)
        return 1;
    switch (b[NTFS_BS_SECTORS_PER_CLUSTER]) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 128:
        break;
    default:
        return 1;
    }
    // Every size below is derived from these two.
    const uint32_t bps = ntfs_sector_size(bs);
    uint64_t vol_bytes;
    // A volume size that overflows 64 bits is refused here; recover_NTFS relies on that when it
    // calls volume_bytes again without looking at the result.
    if (bps < 256 || bps > 4096 || !is_power_of_two(bps) || !volume_bytes(b, &vol_bytes))
        return 1;

    if (verbose > 0 || dump) {
        log_printf(LOG_LVL_2, "NTFS at %u/%u/%u\n", offset_to_cylinder(disk, part->part_offset),
                   offset_to_head(disk, part->part_offset), offset_to_sector(disk, part->part_offset));
    }
    if (dump)
        log_hex_dump(b, sizeof bs->raw);
    warn_geometry_mismatch(disk, le16(b + NTFS_BS_HEADS), le16(b + NTFS_BS_SECTORS_PER_TRACK), "NTFS");
    if (bps != disk->sector_size)
        log_printf(LOG_LVL_64, "Warning: Incorrect number of bytes per sector %u (NTFS) != %u (HD)\n",
                   bps, disk->sector_size);

    // The size is worked out in a local and stored after the last refusal, so a return of 1 leaves
    // the record unchanged. A part_size of 0 means no size is known yet: the comparison is skipped
    // and 0 stays.
    uint64_t new_size = part->part_size;
    if (part->part_size != 0) {
        const uint32_t ss = disk->sector_size;
        if (ss == 0)
            return 1;
        const uint64_t n = sectors_nr(b) + 1;
        if (vol_bytes > part->part_size) {
            log_printf(LOG_LVL_128, "Error: size boot_sector %lu > partition %lu\n",
                       static_cast<unsigned long>(n), static_cast<unsigned long>(part->part_size / ss));
            return 1;
        }
        if (part->part_size / ss != n) {
            if (verbose > 0)
                log_printf(LOG_LVL_2, "Info: size boot_sector %lu, partition %lu\n",
                           static_cast<unsigned long>(n), static_cast<unsigned long>(part->part_size / ss));
            if (__builtin_mul_overflow(n, static_cast<uint64_t>(ss), &new_size))
                return 1;
        }
    }
    part->upart_type = UP_NTFS;
    part->part_size = new_size;
    return 0;
}

int check_NTFS(disk_record* disk, partition_record* part, int verbose, int dump)
{
    auto* bs = static_cast<ntfs_boot_sector*>(alloc_zeroed_or_exit(sizeof(ntfs_boot_sector)));
    int result = 1;
    if (disk_pread(disk, bs->raw, sizeof bs->raw, part->part_offset) == static_cast<int>(sizeof bs->raw) &&
        test_NTFS(disk, bs, part, verbose, dump) == 0) {
        // The result of the name lookup is not used: a volume whose label cannot be read still
        // counts as NTFS.
        set_NTFS_info(disk, bs, part, verbose);
        result = 0;
    }
    free(bs);
    return result;
}

int recover_NTFS(disk_record* disk, const ntfs_boot_sector* bs, partition_record* part, int verbose,
                 int dump, int backup)
{
    // A refusal after test_NTFS accepted must not leave its changes behind.
    const partition_record saved = *part;
    if (test_NTFS(disk, bs, part, verbose, dump) != 0)
        return 1;
    const uint8_t* b = bytes_of(bs);
    if (verbose > 0) {
        log_printf(LOG_LVL_2,
                   "NTFS: size %llu sectors, sectors_per_cluster %u, mft_lcn %llu, mftmirr_lcn %llu, "
                   "clusters_per_mft_record %d, clusters_per_index_record %d\n",
                   static_cast<unsigned long long>(sectors_nr(b) + 1), b[NTFS_BS_SECTORS_PER_CLUSTER],
                   static_cast<unsigned long long>(le64(b + NTFS_BS_MFT_LCN)),
                   static_cast<unsigned long long>(le64(b + NTFS_BS_MFTMIRR_LCN)),
                   static_cast<int8_t>(b[NTFS_BS_CLUSTERS_PER_MFT]),
                   static_cast<int8_t>(b[NTFS_BS_CLUSTERS_PER_INDEX]));
    }
    uint64_t size = 0;
    volume_bytes(b, &size);  // test_NTFS proved it fits
    part->sb_origin = 0;
    part->sb_size = 512;
    if (backup > 0) {
        const uint64_t ss = disk->sector_size;
        // The volume would start before the disk's first byte.
        if (size < ss || part->part_offset < size - ss) {
            log_printf(LOG_LVL_64, "NTFS part_offset=%llu, part_size=%llu, sector_size=%u\n",
                       static_cast<unsigned long long>(part->part_offset),
                       static_cast<unsigned long long>(size), disk->sector_size);
            log_printf(LOG_LVL_64, "NTFS partition cannot be added (part_offset<part_size).\n");
            *part = saved;
            return 1;
        }
        // The sector was found at the volume's end, so its distance from the start is the size
        // less one sector. With a size of 104857600, 512-byte sectors and a hit at 105905664,
        // sb_offset becomes 104857088 and part_offset 1048576.
        part->sb_offset = size - ss;
        if (verbose > 1)
            log_printf(LOG_LVL_8, "NTFS backup: part_offset=%llu, part_size=%llu, sb_offset=%llu\n",
                       static_cast<unsigned long long>(part->part_offset),
                       static_cast<unsigned long long>(size),
                       static_cast<unsigned long long>(part->sb_offset));
        part->part_offset -= part->sb_offset;
        if (verbose > 1)
            log_printf(LOG_LVL_8, "part_offset=%llu\n", static_cast<unsigned long long>(part->part_offset));
    }
    part->part_size = size;
    part->part_type = 0x07;
    memcpy(part->gpt_type_guid, GUID_BASIC_DATA, sizeof part->gpt_type_guid);
    // This has to follow the backup handling: the text depends on sb_offset, and the MFT is
    // located from the corrected part_offset.
    set_NTFS_info(disk, bs, part, verbose);
    return 0;
}

int set_NTFS_info(disk_record* disk, const ntfs_boot_sector* bs, partition_record* part, int verbose)
{
    // Cleared first, since the lookup stores a name only when it finds one and an earlier label
    // would otherwise survive.
    part->fsname[0] = '\0';
    copy_bounded_text(part->info, part->sb_offset != 0 ? "NTFS found using backup sector!" : "NTFS",
                      sizeof part->info - 1);
    return ntfs_get_volume_name(disk, part, bs, kTypeVolumeName, verbose);
}

int ntfs_get_volume_name(disk_record* disk, partition_record* part, const ntfs_boot_sector* bs,
                         uint32_t attr_type, int verbose)
{
    const uint8_t* b = bytes_of(bs);
    const uint32_t bps = ntfs_sector_size(bs);
    const uint32_t record_size = ntfs_mft_record_size(bs);
    if (record_size == 0 || bps == 0) {
        log_printf(LOG_LVL_128, "Invalid MFT record size or NTFS sector size\n");
        return 1;
    }
    // (reserved + mft_lcn x sectors_per_cluster) x bytes_per_sector + part_offset
    uint64_t mft_pos;
    // Each step is checked for overflow, as the cluster number is a 64-bit value from disk. An MFT
    // at cluster 786432 with 8 sectors per cluster, no reserved sectors and 512-byte sectors lies
    // 3221225472 bytes into the volume; a partition at 1048576 puts it at 3222274048.
    if (__builtin_mul_overflow(le64(b + NTFS_BS_MFT_LCN), static_cast<uint64_t>(b[NTFS_BS_SECTORS_PER_CLUSTER]),
                               &mft_pos) ||
        __builtin_add_overflow(mft_pos, static_cast<uint64_t>(le16(b + NTFS_BS_RESERVED_SECTORS)), &mft_pos) ||
        __builtin_mul_overflow(mft_pos, static_cast<uint64_t>(bps), &mft_pos) ||
        __builtin_add_overflow(mft_pos, part->part_offset, &mft_pos)) {
        log_printf(LOG_LVL_128, "NTFS: Can't read MFT\n");
        return 1;
    }
    const uint32_t size = 4 * record_size;  // records 0 to 3; 3 is $Volume
    auto* buffer = static_cast<uint8_t*>(alloc_zeroed_or_exit(size));
    if (disk_pread(disk, buffer, size, mft_pos) != static_cast<int>(size)) {
        log_printf(LOG_LVL_128, "NTFS: Can't read MFT\n");
        free(buffer);
        return 1;
    }
    if (verbose > 1)
        log_printf(LOG_LVL_8, "ntfs_get_volume_name: MFT at %llu, %u bytes\n",
                   static_cast<unsigned long long>(mft_pos), size);
    int result = 0;
    const uint8_t* end = buffer + size;
    // size - pos cannot wrap, because a step longer than the rest ends the loop. Records 0 to 2
    // normally hold no volume name and return 0, which moves the search on; 1 (name copied) and 2
    // (unusable record) both stop it.
    for (size_t pos = 0; size - pos >= MFT_HEADER_MIN;) {
        const uint8_t* record = buffer + pos;
        result = ntfs_get_attr_mft(record, attr_type, part, end, verbose, nullptr);
        if (result > 0)
            break;
        // The step is the record's own allocated size, not record_size. The lower bound guarantees
        // progress: a step of 0 would examine the same record forever.
        const uint32_t allocated = le32(record + kRecordBytesAllocated);
        if (allocated < MFT_HEADER_MIN)
            break;
        if (allocated > size - pos) {
            result = 0;
            break;
        }
        pos += allocated;
    }
    free(buffer);
    return result;
}

int mft_record_check(const void* record, size_t size)
{
    return mft_record_walk(record, size, nullptr);
}

int mft_record_walk(const void* record, size_t size, uint32_t* bad)
{
    // bad stays 0 when the header itself is refused; otherwise a failure gives the offset of the
    // offending attribute. The two cannot be confused, as no attribute may start before
    // MFT_HEADER_MIN.
    if (bad != nullptr)
        *bad = 0;
    if (record == nullptr)
        return EINVAL;
    const auto* r = static_cast<const uint8_t*>(record);
    RecordHeader header;
    if (size < MFT_HEADER_MIN || !DecodeRecordHeader(r, size, &header))
        return EIO;
    const uint32_t attrs_offset = header.firstAttribute;
    const uint32_t in_use = header.bytesInUse;
    const uint32_t allocated = header.bytesAllocated;
    // The attributes must begin 8-byte aligned, after the header and before the used end, and the
    // used part must fit both the buffer and the allocation. The walk is then bounded by the bytes
    // in use, so slack after them is not taken for attributes.
    if (attrs_offset % 8 != 0 || attrs_offset < MFT_HEADER_MIN || in_use > size || in_use > allocated ||
        attrs_offset >= in_use)
        return EIO;
    for (AttributeWalk walk(r, attrs_offset, in_use);; walk.Advance()) {
        // Recorded before the attribute is read, so each failing return below already points at
        // it; reaching the end marker resets it.
        if (bad != nullptr)
            *bad = static_cast<uint32_t>(walk.Offset());
        switch (walk.Read()) {
        case AttributeWalk::Step::kEnd:
            if (bad != nullptr)
                *bad = 0;
            return 0;
        case AttributeWalk::Step::kDamaged:
            return EIO;  // no end marker inside the record, or a length that does not fit
        case AttributeWalk::Step::kAttribute:
            if (!AttributeFieldsFit(walk.Attribute(), walk.Length()) || !attr_value_sized(walk.Attribute()))
                return EIO;
            break;
        }
    }
}

// Returns 1 when the volume name was copied, 0 when the end marker came first and 2 for unusable
// arguments or data. end may lie beyond this record: ntfs_get_volume_name passes the end of its
// four-record buffer.
int ntfs_get_attr_mft(const uint8_t* record, uint32_t attr_type, partition_record* part,
                      const uint8_t* end, int verbose, const char* file_name)
{
    if (record == nullptr || end == nullptr || end <= record)
        return 2;
    // The whole record first: the walk below then never leaves it.
    if (mft_record_check(record, static_cast<size_t>(end - record)) != 0)
        return 2;
    return ntfs_get_attr(record + le16(record + kRecordFirstAttribute), attr_type, part, end, verbose,
                         file_name);
}

int ntfs_get_attr(const uint8_t* attr, uint32_t attr_type, partition_record* part, const uint8_t* end,
                  int verbose, const char* file_name)
{
    (void)file_name;
    if (attr == nullptr || end == nullptr || end < attr)
        return 2;
    const uint64_t avail = static_cast<uint64_t>(end - attr);
    for (AttributeWalk walk(attr, 0, avail); walk.Offset() + kAttrResidentHeader < avail; walk.Advance()) {
        const AttributeWalk::Step step = walk.Read();
        if (step == AttributeWalk::Step::kEnd)
            return 0;
        const uint8_t* a = walk.Attribute();
        const uint64_t room = avail - walk.Offset();
        // The loop condition leaves room for a resident header at this offset, so type and length
        // can be read before the step is judged. Until the damage test below has passed, len is
        // good for logging only.
        const uint32_t type = le32(a);
        const uint32_t len = le32(a + kAttrLength);
        if (step == AttributeWalk::Step::kDamaged) {
            if (verbose > 1 && (len % 8 != 0 || len < kAttrResidentHeader))
                log_printf(LOG_LVL_8,
                           "ntfs_get_attr attr_type=%x attr_len=%u (attr_len%%8!0)||(attr_len<0x18)\n",
                           type, len);
            return 2;
        }
        if (!AttributeNameFits(a, len))
            return 2;
        const bool resident = a[kAttrNonResident] == 0;
        if (verbose > 1) {
            log_printf(LOG_LVL_8, "attr_type=%x %s\n", type, resident ? "resident" : "non resident");
            log_hex_dump(a, len);
        }
        if (resident) {
            const uint32_t value_offset = le16(a + kAttrValueOffset);
            const uint32_t value_len = le32(a + kAttrValueLength);
            // The sums are taken in 64 bits: a value length of 0xFFFFFFF0 after an offset of 24
            // would wrap to 8 in 32 bits and seem to fit.
            if (value_offset % 8 != 0 || value_offset + 26ull >= room ||
                static_cast<uint64_t>(value_offset) + value_len > len ||
                static_cast<uint64_t>(value_offset) + len >= room)
                return 2;
            // Only a resident volume name is ever copied, so a request for another type walks on
            // and returns 0 or 2.
            if (type == attr_type && value_offset != 0 && type == kTypeVolumeName) {
                copy_volume_name(part, a + value_offset, value_len);
                return 1;
            }
        }
    }
    // Leaving the loop means the data ran out with no end marker, which is reported like damage.
    if (verbose > 1)
        log_printf(LOG_LVL_8, "ntfs_get_attr attr_record+0x18>=end\n");
    return 2;
}

// The lookup goes on from the position stored in ctx, so repeated calls with one context reach
// later matches. The result points into the record, not to a copy, and is valid only as long as
// the record is. After a null result errno holds EINVAL, the record check's error or the
// library's.
ATTR_RECORD* mft_find_attr(uint32_t type, ntfs_attr_search_ctx* ctx)
{
    if (ctx == nullptr || ctx->mrec == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The lookup trusts the record; without an inode a bad name even crashes it.
    if (const int err = mft_record_check(ctx->mrec, record_buffer_size(ctx->mrec))) {
        errno = err;
        return nullptr;
    }
    if (ntfs_attr_lookup(static_cast<ATTR_TYPES>(type), nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) != 0)
        return nullptr;
    return ctx->attr;
}

ATTR_RECORD* mft_find_first_attr(uint32_t type, MFT_RECORD* record)
{
    if (record == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Checked before the library sees it at all (even creating the context reads it).
    if (const int err = mft_record_check(record, record_buffer_size(record))) {
        errno = err;
        return nullptr;
    }
    // With no inode, the context covers this one record and follows no attribute list into others.
    ntfs3g::SearchCtxPtr ctx(ntfs_attr_get_search_ctx(nullptr, record));
    if (!ctx) {
        log_printf(LOG_LVL_128, "Couldn't create a search context.\n");
        return nullptr;
    }
    ATTR_RECORD* found = mft_find_attr(type, ctx.get());
    // Releasing the context may change errno, which has to survive for the caller. found stays
    // valid afterwards, because it points into record and not into the context.
    const int saved_errno = errno;
    ctx.reset();
    errno = saved_errno;
    return found;
}
