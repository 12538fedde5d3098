// Partition records, sorted partition lists, CHS arithmetic and size texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "disk.h"
#include "partition.h"

namespace {

// Builds a heap record with no arch. The defaults describe an NTFS partition, so a test names only
// the fields it varies. The status is left as part_record_new set it. A record that enters a list
// is released with that list; one that stays outside must be freed by the test.
partition_record* make(uint64_t offset, uint64_t size, uint32_t type = 0x07, uint32_t up = UP_NTFS,
                       uint64_t sb_offset = 0)
{
    partition_record* p = part_record_new(nullptr);
    p->part_offset = offset;
    p->part_size = size;
    p->part_type = type;
    p->upart_type = up;
    p->sb_offset = sb_offset;
    return p;
}

// Flattens the list into record pointers, so tests compare identity and order rather than field
// values. On the way it checks that each prev link names the node just visited, and that the
// head's is null. An empty list gives an empty vector.
std::vector<partition_record*> items(partition_list_node* head)
{
    std::vector<partition_record*> v;
    const partition_list_node* prev = nullptr;
    for (partition_list_node* n = head; n; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        prev = n;
        v.push_back(n->part);
    }
    return v;
}

constexpr uint64_t MiB = 1 << 20;

}  // namespace

TEST(PartitionRecord, ResetKeepsOffset)
{
    partition_record* p = make(4096, 100, 0x0c, UP_FAT32);
    // Fields get values that differ from the ones expected below, so a reset that skipped one of
    // them would show.
    p->status = STATUS_PRIMARY;
    p->part_guid[3] = 9;
    snprintf(p->fsname, sizeof p->fsname, "LABEL");
    part_record_reset(p, nullptr);
    EXPECT_EQ(p->part_offset, 4096u);
    EXPECT_EQ(p->part_size, 0u);
    EXPECT_EQ(p->part_type, 0u);
    EXPECT_EQ(p->upart_type, UP_UNK);
    EXPECT_EQ(p->status, STATUS_DELETED);
    EXPECT_EQ(p->order, 255u);
    EXPECT_EQ(p->part_guid[3], 0);
    EXPECT_STREQ(p->fsname, "");
    free(p);
}

TEST(PartitionList, SortedByOffsetThenSize)
{
    partition_list_node* head = nullptr;
    int dup = 0;
    partition_record* a = make(1 * MiB, 200 * MiB);
    partition_record* b = make(300 * MiB, 10 * MiB);
    partition_record* c = make(1 * MiB, 100 * MiB);  // same start, smaller: goes first
    partition_record* d = make(0, 5 * MiB);
    for (partition_record* p : {a, b, c, d}) {
        // The returned head has to be kept, because an insert can put the new record first: c
        // lands before a, then d before c.
        head = part_list_insert_sorted(head, p, 0, &dup);
        EXPECT_EQ(dup, 0);
    }
    EXPECT_EQ(items(head), (std::vector<partition_record*>{d, c, a, b}));
    part_list_free_all(head);
}

// With the flag at 0, a record of equal offset and size counts as a duplicate when its type
// matches and its file system is the same or unknown.
TEST(PartitionList, DuplicateRule)
{
    struct Case {
        const char* what;
        uint32_t type;
        uint32_t up;
        bool duplicate;
    };
    const Case cases[] = {
        {"same type and file system", 0x07, UP_NTFS, true},
        {"unknown file system", 0x07, UP_UNK, true},
        {"other file system", 0x07, UP_EXFAT, false},
        {"other Intel type", 0x0c, UP_NTFS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at neither 0 nor 1, so a result that was never written fails the check below.
        int dup = -1;
        partition_record* listed = make(1 * MiB, 100 * MiB, 0x07, UP_NTFS);
        listed->status = STATUS_DELETED;
        partition_list_node* head = part_list_insert_sorted(nullptr, listed, 0, &dup);
        partition_record* n = make(1 * MiB, 100 * MiB, c.type, c.up);
        n->status = STATUS_PRIMARY;
        head = part_list_insert_sorted(head, n, 0, &dup);
        EXPECT_EQ(dup, c.duplicate ? 1 : 0);
        std::vector<partition_record*> v = items(head);
        if (c.duplicate) {
            EXPECT_EQ(v, std::vector<partition_record*>{listed});
            EXPECT_EQ(listed->status, STATUS_PRIMARY);  // the deleted twin takes the status
            // A duplicate is not linked into the list, so freeing the list would not reach it.
            free(n);
        } else {
            EXPECT_EQ(v, (std::vector<partition_record*>{n, listed}));  // in front of the equal one
            EXPECT_EQ(listed->status, STATUS_DELETED);
        }
        part_list_free_all(head);
    }
}

// With the flag at 1, sb_offset decides between records of equal offset and size: 0 sorts ahead of
// the backup's 104857088, although the backup was inserted first.
TEST(PartitionList, BootSectorOffsetOrdersEqualEntries)
{
    int dup = -1;
    partition_record* backup = make(1 * MiB, 100 * MiB, 0x07, UP_NTFS, 100 * MiB - 512);
    partition_record* main_sb = make(1 * MiB, 100 * MiB, 0x07, UP_NTFS, 0);
    partition_record* again = make(1 * MiB, 100 * MiB, 0x07, UP_NTFS, 0);
    partition_list_node* head = part_list_insert_sorted(nullptr, backup, 1, &dup);
    head = part_list_insert_sorted(head, main_sb, 1, &dup);
    EXPECT_EQ(dup, 0);
    head = part_list_insert_sorted(head, again, 1, &dup);
    EXPECT_EQ(dup, 0);  // never a duplicate with the flag: goes behind its equals
    EXPECT_EQ(items(head), (std::vector<partition_record*>{main_sb, again, backup}));
    part_list_free_all(head);
}

// Cylinders and heads count from 0, sectors from 1. In the last case 112517 sectors are 7
// cylinders of 16065 with 62 left over, hence head 0, sector 63.
TEST(Chs, OffsetsOnAGeometry)
{
    disk_record d{};
    d.geom = {1000, 255, 63};
    d.sector_size = 512;
    struct Case {
        uint64_t offset;
        chs_record chs;
    };
    const Case cases[] = {
        {0, {0, 0, 1}},
        {512, {0, 0, 2}},
        {32256, {0, 1, 1}},                    // sector 63
        {uint64_t{255} * 63 * 512, {1, 0, 1}}, // first sector of cylinder 1
        {uint64_t{255} * 63 * 512 * 7 + 62 * 512, {7, 0, 63}},
    };
    for (const Case& c : cases) {
        chs_record got;
        offset_to_chs(&d, c.offset, &got);
        EXPECT_EQ(got.cylinder, c.chs.cylinder) << c.offset;
        EXPECT_EQ(got.head, c.chs.head) << c.offset;
        EXPECT_EQ(got.sector, c.chs.sector) << c.offset;
        // The way back yields a sector number, not a byte offset.
        EXPECT_EQ(chs_to_sector(&d, got.cylinder, got.head, got.sector), c.offset / 512);
    }
    // The sector size takes part in the conversion: this offset is sector 63 at 4096 bytes, but
    // would be sector 504, on head 8, at 512.
    d.sector_size = 4096;
    chs_record got;
    offset_to_chs(&d, 4096 * 63, &got);
    EXPECT_EQ(got.head, 1u);
    EXPECT_EQ(got.sector, 1u);
}

// Both figures are cut off, not rounded, and the binary size picks the unit for both: 10485759 is
// past 10 decimal megabytes but stays in KB until 10 MiB is reached.
TEST(SizeText, Boundaries)
{
    struct Case {
        uint64_t size;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {10239, "10239 B"},
        {10240, "10 KB / 10 KiB"},
        {10485759, "10485 KB / 10239 KiB"},
        {10485760, "10 MB / 10 MiB"},
        {10737418239ULL, "10737 MB / 10239 MiB"},
        {10737418240ULL, "10 GB / 10 GiB"},
        {500107862016ULL, "500 GB / 465 GiB"},
        {10995116277759ULL, "10995 GB / 10239 GiB"},
        {10995116277760ULL, "10 TB / 10 TiB"},
    };
    for (const Case& c : cases) {
        char out[64];
        size_to_text(c.size, out);
        EXPECT_STREQ(out, c.text) << c.size;
    }
}

TEST(PartitionRecord, TypeNames)
{
    EXPECT_STREQ(upart_type_name(UP_UNK), "Unknown");
    EXPECT_STREQ(upart_type_name(UP_FAT32), "FAT32");
    EXPECT_STREQ(upart_type_name(UP_NTFS), "NTFS");
    EXPECT_STREQ(upart_type_name(UP_EXFAT), "exFAT");
    EXPECT_STREQ(upart_type_name(UP_ZFS), "ZFS");
    // Values without a name give a null pointer, unlike UP_UNK, so a caller has to check before
    // using the result as text.
    EXPECT_EQ(upart_type_name(8), nullptr);
    EXPECT_EQ(upart_type_name(12), nullptr);
    EXPECT_EQ(upart_type_name(46), nullptr);
}
