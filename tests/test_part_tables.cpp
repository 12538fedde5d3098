// Partition tables: Intel MBR with its extended chain, EFI GPT and the
// whole-disk layout, on synthetic tables and on real images.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "arch.h"
#include "disk_cache.h"
#include "endian.h"
#include "mem_disk.h"
#include "part_gpt.h"
#include "part_intel.h"
#include "part_search.h"

namespace {



// Flattens the linked list into a vector in list order, so tests can index records and check their
// count. The pointers are borrowed: they are good only while the ListPtr that owns the list is
// alive. A null head gives an empty vector.
std::vector<partition_record*> items(partition_list_node* head)
{
    std::vector<partition_record*> v;
    for (partition_list_node* n = head; n; n = n->next)
        v.push_back(n->part);
    return v;
}

// A blank memory disk whose bytes tests write tables into.
struct Disk {
    // The defaults give 16 MiB in 512-byte sectors, which is 32768 sectors, LBA 0 to 32767. The
    // buffer is set to exactly `size` zero bytes, so a test sees only what it wrote itself.
    explicit Disk(uint64_t size = 16 << 20, uint32_t sector = 512)
    {
        mem_disk_options opt;
        opt.size = size;
        opt.sector_size = sector;
        d.reset(mem_disk_new(opt));
        bytes().assign(size, 0);
    }
    std::vector<uint8_t>& bytes() { return mem_disk_state_of(d.get())->bytes; }
    // The offset is in bytes, not sectors, and is not checked against the buffer's end. Tests
    // write through this pointer straight into the backing store, without going through the disk's
    // own I/O.
    uint8_t* at(uint64_t offset) { return bytes().data() + offset; }
    uint32_t ss() const { return d->sector_size; }

    // One 16-byte entry of the boot record at `record`.
    void entry(uint64_t record, unsigned slot, uint8_t type, uint32_t lba, uint32_t count, uint8_t flag = 0)
    {
        // `slot` runs from 0 to 3, as a boot record has room for four entries. `lba` is stored as
        // given; whether it counts from the disk, from the extended partition or from the record
        // itself depends on which record and slot it is put in.
        uint8_t* e = at(record + MBR_ENTRIES + 16 * slot);
        e[MBR_E_BOOT_FLAG] = flag;
        e[MBR_E_SYS_TYPE] = type;
        put_le32(e + MBR_E_START_LBA, lba);
        put_le32(e + MBR_E_SECTOR_COUNT, count);
        // Every call signs the record, so one entry is enough to make it valid. A test that wants
        // a broken signature has to break it after its last call.
        at(record)[510] = 0x55;
        at(record)[511] = 0xAA;
    }
    ListPtr read_intel() { return ListPtr(read_table_i386(d.get(), 0, 0)); }
    ListPtr read_gpt() { return ListPtr(read_table_gpt(d.get(), 0, 0)); }
    DiskPtr d;
};

// What a test expects of one record. Offset and size are in bytes, so expected values are written
// as sector counts times S.
struct Part {
    uint32_t order;
    uint64_t offset;
    uint64_t size;
    uint32_t status;
    uint32_t type;
};

// Compares the list with `want` position by position, so the order of the list is tested too. It
// also demands arch_intel of each record, which rules it out for GPT lists. A wrong count leaves
// only this helper, before an index could run past the shorter vector; the calling test goes on.
void expect_parts(partition_list_node* list, const std::vector<Part>& want)
{
    std::vector<partition_record*> got = items(list);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i]->order, want[i].order);
        EXPECT_EQ(got[i]->part_offset, want[i].offset);
        EXPECT_EQ(got[i]->part_size, want[i].size);
        EXPECT_EQ(got[i]->status, want[i].status);
        EXPECT_EQ(got[i]->part_type, want[i].type);
        EXPECT_EQ(got[i]->arch, &arch_intel);
    }
}

// Sector size for the tests on 512-byte disks. The tests with 4096-byte sectors multiply by 4096
// themselves.
constexpr uint64_t S = 512;

}  // namespace

// ---------------------------------------------------------------- Intel

TEST(IntelTable, PrimariesStatusesAndSkips)
{
    Disk disk;
    disk.entry(0, 0, 0x0c, 2048, 4096, 0x01);  // any non-zero flag marks it bootable
    disk.entry(0, 1, 0x00, 8192, 100);         // unused even with LBAs set
    disk.entry(0, 2, 0x83, 10000, 0);          // listed with size 0
    disk.entry(0, 3, 0x07, 6144, 2048, 0x80);
    ListPtr l = disk.read_intel();
    // The list comes sorted by offset while `order` keeps the slot number plus one: slot 3 at LBA
    // 6144 stands before slot 2 at LBA 10000, giving the orders 1, 4, 3.
    expect_parts(l.get(), {{1, 2048 * S, 4096 * S, STATUS_PRIMARY_BOOT, 0x0c},
                           {4, 6144 * S, 2048 * S, STATUS_PRIMARY_BOOT, 0x07},
                           {3, 10000 * S, 0, STATUS_PRIMARY, 0x83}});
}

TEST(IntelTable, NoSignatureOrEmptyTableGivesNoList)
{
    Disk disk;
    EXPECT_EQ(disk.read_intel(), nullptr);
    disk.entry(0, 0, 0x00, 0, 0);  // signature, no entries
    EXPECT_EQ(disk.read_intel(), nullptr);
    // The entry is now a usable one, so the spoilt signature byte is the one reason left for
    // getting no list.
    disk.entry(0, 0, 0x06, 63, 100);
    disk.at(0)[511] = 0xAB;
    EXPECT_EQ(disk.read_intel(), nullptr);
}

TEST(IntelTable, DuplicateEntriesGiveOneRecord)
{
    Disk disk;
    disk.entry(0, 1, 0x0b, 2048, 4096);
    disk.entry(0, 3, 0x0b, 2048, 4096);
    ListPtr l = disk.read_intel();
    // The two entries differ only in their slot, and the record that stays is the first one, slot
    // 1 with order 2. The slot number therefore does not make a record distinct.
    expect_parts(l.get(), {{2, 2048 * S, 4096 * S, STATUS_PRIMARY, 0x0b}});
}

TEST(IntelTable, ExtendedChain)
{
    Disk disk;
    const uint64_t ext = 10000;  // sectors
    disk.entry(0, 0, 0x06, 2048, 4096);
    disk.entry(0, 1, 0x0f, ext, 50000);
    // EBR 1: a logical from its own start, then a link from the extended start.
    disk.entry(ext * S, 0, 0x0b, 63, 1000, 0x80);  // a flag on a logical changes nothing
    // Links count from the start of the extended partition, so 2000 leads to sector 12000.
    // Logicals count from the record that holds them: the next one, with start 63, lies at 12000 +
    // 63 = 12063.
    disk.entry(ext * S, 1, 0x05, 2000, 3000);
    // EBR 2 at ext + 2000.
    disk.entry((ext + 2000) * S, 0, 0x07, 63, 2000);
    ListPtr l = disk.read_intel();
    // The extended partition is made for 50000 sectors, more than the disk of
    // 16 MiB holds: it is cut at the disk's end.
    const uint64_t disk_sectors = (16 << 20) / S;
    // Logicals are numbered from 5 whatever the number of primaries. The link to the second record
    // is listed as well, as STATUS_EXT_IN_EXT, and shares order 6 with the logical inside it. The
    // cut size of the extended partition is 32768 - 10000 = 22768 sectors.
    expect_parts(l.get(), {{1, 2048 * S, 4096 * S, STATUS_PRIMARY, 0x06},
                           {2, ext * S, (disk_sectors - ext) * S, STATUS_EXT, 0x0f},
                           {5, (ext + 63) * S, 1000 * S, STATUS_LOGICAL, 0x0b},
                           {6, (ext + 2000) * S, 3000 * S, STATUS_EXT_IN_EXT, 0x05},
                           {6, (ext + 2063) * S, 2000 * S, STATUS_LOGICAL, 0x07}});
}

TEST(IntelTable, OnlyTheLaterExtendedChainIsRead)
{
    Disk disk;
    disk.entry(0, 0, 0x05, 1000, 5000);
    disk.entry(0, 1, 0x0f, 20000, 5000);
    disk.entry(1000 * S, 0, 0x06, 63, 100);
    disk.entry(20000 * S, 0, 0x0b, 63, 200);
    ListPtr l = disk.read_intel();
    std::vector<partition_record*> v = items(l.get());
    // Both extended partitions are listed, but only one logical: the one from the chain at 20000.
    // A logical from the first chain would have been at sector 1063 and made the count four.
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[2]->part_offset, 20063 * S);
    EXPECT_EQ(v[2]->order, 5u);
}

TEST(IntelTable, LoopingChainsEnd)
{
    struct Case {
        const char* what;
        bool self_link;
    };
    for (const Case c : {Case{"a record linking to itself", true}, Case{"two records linking to each other", false}}) {
        SCOPED_TRACE(c.what);
        Disk disk;
        const uint64_t ext = 10000;
        disk.entry(0, 0, 0x0f, ext, 50000);
        if (c.self_link) {
            // No logical on the way: the order limit alone would never stop it.
            disk.entry(ext * S, 0, 0x05, 0, 50000);
        } else {
            // The first record, at sector 10000, links to 10000 + 3000 = 13000. The second links
            // with start 0, which is the extended partition's own start, and so closes the loop at
            // 10000.
            disk.entry(ext * S, 0, 0x05, 3000, 1000);
            disk.entry((ext + 3000) * S, 0, 0x05, 0, 50000);
        }
        mem_disk_state* st = mem_disk_state_of(disk.d.get());
        ListPtr l = disk.read_intel();
        // The bound on reads is what shows that the loop was noticed early; a reader that went
        // round many times before giving up could still return a plausible list. The tables were
        // written directly into the bytes, not through reads.
        EXPECT_LE(st->stats.raw_reads, 4u);
        // The records in both loops hold nothing but links, so a logical in the list could only
        // have been made from a link.
        for (partition_record* p : items(l.get()))
            EXPECT_NE(p->status, STATUS_LOGICAL);
    }
}

TEST(IntelTable, LongChainStopsAtTheOrderLimit)
{
    // The disk has 262144 sectors, and the extended partition ends at 2048 + 200000 = 202048. All
    // 40 boot records fit inside, the last at 2048 + 39 * 4096 = 161792, so neither the disk's end
    // nor the partition's end can be what stops the chain.
    Disk disk(128 << 20);
    const uint64_t ext = 2048;
    disk.entry(0, 0, 0x0f, ext, 200000);
    for (uint64_t i = 0; i < 40; ++i) {
        uint64_t rec = (ext + i * 4096) * S;
        disk.entry(rec, 0, 0x83, 63, 100);
        disk.entry(rec, 1, 0x05, (i + 1) * 4096, 4096);
    }
    ListPtr l = disk.read_intel();
    uint32_t logicals = 0, max_order = 0;
    for (partition_record* p : items(l.get()))
        if (p->status == STATUS_LOGICAL) {
            ++logicals;
            max_order = std::max(max_order, p->order);
        }
    EXPECT_EQ(logicals, 25u);  // orders 5 to 29
    EXPECT_EQ(max_order, 29u);
}

TEST(IntelTable, FourKSectors)
{
    Disk disk(64 << 20, 4096);
    // LBAs in the table count sectors of 4096 bytes: 256 puts the extended partition at 1 MiB, and
    // the logical, one sector after its boot record, at 257 * 4096.
    disk.entry(0, 0, 0x0f, 256, 4000);
    // The extended boot record is read as 512 bytes wherever it lies.
    disk.entry(256 * 4096, 0, 0x0c, 1, 1000);
    ListPtr l = disk.read_intel();
    std::vector<partition_record*> v = items(l.get());
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->part_offset, 256u * 4096);
    EXPECT_EQ(v[0]->part_size, 4000u * 4096);
    EXPECT_EQ(v[1]->part_offset, 257u * 4096);
    EXPECT_EQ(v[1]->part_size, 1000u * 4096);
}

// A boot record found at some offset is turned into the logical partition it describes. The record
// `p` goes in with the offset of the boot record and comes out, on result 0, with the offset,
// type, order and status of the partition. Result 1 means that nothing was taken.
TEST(IntelTable, LogicalFromAFoundBootRecord)
{
    struct Case {
        const char* what;
        uint8_t slot0, slot1;
        const arch_record* arch;
        uint64_t at;
        int result;
        uint32_t type;
    };
    const Case cases[] = {
        {"link in slot 0, FAT32 in slot 1", 0x05, 0x0b, &arch_intel, 8192 * S, 0, 0x0b},
        {"NTFS in slot 0", 0x07, 0x00, &arch_intel, 8192 * S, 0, 0x07},
        {"Linux is not taken", 0x83, 0x00, &arch_intel, 8192 * S, 1, 0},
        {"never at offset 0", 0x0b, 0x00, &arch_intel, 0, 1, 0},
        {"never on a GPT disk", 0x0b, 0x00, &arch_gpt, 8192 * S, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk;
        // The boot record is handed over in a buffer while the disk itself stays blank. It carries
        // no 55 AA signature, and the first two cases are still expected to succeed.
        std::vector<uint8_t> rec(512, 0);
        put_le32(rec.data() + MBR_ENTRIES + MBR_E_START_LBA, 63);
        rec[MBR_ENTRIES + MBR_E_SYS_TYPE] = c.slot0;
        rec[MBR_ENTRIES + 16 + MBR_E_SYS_TYPE] = c.slot1;
        // The two slots get different starts, 63 and 100, so the resulting offset shows which of
        // them was used.
        put_le32(rec.data() + MBR_ENTRIES + 16 + MBR_E_START_LBA, 100);
        put_le32(rec.data() + MBR_ENTRIES + 16 + MBR_E_SECTOR_COUNT, 777);
        put_le32(rec.data() + MBR_ENTRIES + MBR_E_SECTOR_COUNT, 555);
        partition_record* p = part_record_new(c.arch);
        p->part_offset = c.at;
        EXPECT_EQ(recover_logical_from_ebr(disk.d.get(), rec.data(), p), c.result);
        if (c.result == 0) {
            EXPECT_EQ(p->part_type, c.type);
            EXPECT_EQ(p->order, 255u);
            EXPECT_EQ(p->status, STATUS_DELETED);
            // With a link in slot 0 the partition is taken from slot 1: 8192 + 100 = sector 8292.
            // Otherwise slot 0 is used: 8192 + 63 = sector 8255.
            uint32_t lba = c.slot0 == 0x05 ? 100 : 63;
            EXPECT_EQ(p->part_offset, c.at + lba * S);
        }
        // The record never went into a list, so no ListPtr frees it.
        free(p);
    }
}

// ---------------------------------------------------------------- GPT

namespace {

// One partition to be written. `last` is inclusive, as in the GPT itself. `type` points to a
// 16-byte GUID; null leaves the GUID zero, which marks the entry as unused.
struct GptEntry {
    const uint8_t* type;
    uint64_t first, last;
    std::u16string name;
};

// Writes a GPT (protective MBR, header at LBA 1, entry array) into `disk`.
struct GptSpec {
    // The defaults describe a valid table: 128 entries of 128 bytes are 16384 bytes, or 32
    // sectors, filling LBA 2 to 33 and making 34 the first usable one. With 4096-byte sectors the
    // array needs only 4 sectors, so a test sets its own `lba_start`.
    uint32_t hdr_size = 92;
    uint64_t lba_self = 1;
    uint64_t lba_table = 2;
    uint64_t lba_start = 34;
    uint64_t lba_end = 0;  // 0: the disk's last usable LBA
    uint32_t entries = 128;
    uint32_t entsz = 128;
    bool bad_hdr_crc = false;
    bool bad_table_crc = false;
};

// Builds the table from the inside out, because each checksum covers what was made before it: the
// array first, then its CRC in the header, and last the header's own CRC. Fields are stored as the
// spec gives them, so bad values reach the disk with matching checksums.
void write_gpt(Disk& disk, const GptSpec& spec, const std::vector<GptEntry>& entries)
{
    const uint32_t ss = disk.ss();
    const uint64_t lbas = disk.bytes().size() / ss;
    // The protective entry of type 0xEE covers the disk from LBA 1. Its count field has 32 bits,
    // hence the clamp.
    disk.entry(0, 0, 0xEE, 1, static_cast<uint32_t>(std::min<uint64_t>(lbas - 1, 0xFFFFFFFF)));
    std::vector<uint8_t> table(static_cast<size_t>(spec.entries) * spec.entsz, 0);
    for (size_t i = 0; i < entries.size() && i < spec.entries; ++i) {
        uint8_t* e = table.data() + i * spec.entsz;
        if (entries[i].type)
            memcpy(e, entries[i].type, 16);
        e[16] = static_cast<uint8_t>(i + 1);  // unique GUID
        put_le64(e + 32, entries[i].first);
        put_le64(e + 40, entries[i].last);
        // The name field holds 36 UTF-16 units, bytes 56 to 127 of the entry. A name of full
        // length fills it and leaves no zero unit at the end.
        for (size_t k = 0; k < entries[i].name.size() && k < 36; ++k)
            put_le16(e + 56 + 2 * k, entries[i].name[k]);
        if (spec.entsz > 128)
            memset(e + 128, 0x5A, spec.entsz - 128);  // ignored bytes
    }
    uint8_t* h = disk.at(ss);
    // Clearing the sector also leaves the CRC field at byte 16 zero, which the header checksum
    // below relies on: it is defined over the header with that field zero.
    memset(h, 0, ss);
    memcpy(h, "EFI PART", 8);
    put_le32(h + 8, 0x00010000);
    put_le32(h + 12, spec.hdr_size);
    put_le64(h + 24, spec.lba_self);
    put_le64(h + 32, lbas - 1);
    put_le64(h + 40, spec.lba_start);
    put_le64(h + 48, spec.lba_end ? spec.lba_end : lbas - 34);
    put_le64(h + 72, spec.lba_table);
    put_le32(h + 80, spec.entries);
    put_le32(h + 84, spec.entsz);
    // gpt_crc32 takes the start value and leaves the final inversion to the caller, so the usual
    // CRC-32 is the start value of all ones and a `~` on the result.
    uint32_t tcrc = ~gpt_crc32(table.data(), static_cast<uint32_t>(table.size()), 0xFFFFFFFFu);
    // The bit is flipped before the header CRC is computed, so the header stays valid and only the
    // array check can fail.
    put_le32(h + 88, spec.bad_table_crc ? tcrc ^ 1 : tcrc);
    uint32_t hcrc = ~gpt_crc32(h, std::min<uint32_t>(spec.hdr_size, ss), 0xFFFFFFFFu);
    put_le32(h + 16, spec.bad_hdr_crc ? hcrc ^ 1 : hcrc);
    // The first condition is needed because the product in the second can wrap: LBA
    // 0x0100000000000000 times 512 is 2^65, which becomes 0 in 64 bits, and the array would land
    // on sector 0.
    if (!table.empty() && spec.lba_table < disk.bytes().size() / ss &&
        spec.lba_table * ss + table.size() <= disk.bytes().size())
        memcpy(disk.at(spec.lba_table * ss), table.data(), table.size());
}

const std::vector<GptEntry> kTwo = {
    {GPT_ENT_TYPE_MS_BASIC_DATA, 2048, 4095, u"data"},
    {GPT_ENT_TYPE_EFI, 4096, 8191, u"EFI System"},
};

}  // namespace

TEST(GptTable, Crc32)
{
    const char* s = "123456789";
    // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits.
    EXPECT_EQ(~gpt_crc32(reinterpret_cast<const uint8_t*>(s), 9, 0xFFFFFFFFu), 0xCBF43926u);
}

TEST(GptTable, ReadsEntries)
{
    Disk disk;
    std::vector<GptEntry> e = kTwo;
    e.insert(e.begin(), GptEntry{nullptr, 100, 200, u"unused"});  // still counts for the order
    e.push_back({GPT_ENT_TYPE_MS_BASIC_DATA, 9000, 9000, u"one sector"});
    write_gpt(disk, {}, e);
    ListPtr l = disk.read_gpt();
    std::vector<partition_record*> v = items(l.get());
    // Four entries are written and two are listed. The unused one is dropped, and so is the one
    // whose first and last LBA are both 9000.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->order, 2u);
    EXPECT_EQ(v[0]->part_offset, 2048 * S);
    // Both ends count: 4095 - 2048 + 1 = 2048 sectors.
    EXPECT_EQ(v[0]->part_size, 2048 * S);
    EXPECT_EQ(v[0]->status, STATUS_PRIMARY);
    EXPECT_EQ(v[0]->arch, &arch_gpt);
    EXPECT_STREQ(v[0]->gpt_name, "data");
    EXPECT_EQ(memcmp(v[0]->gpt_type_guid, GPT_ENT_TYPE_MS_BASIC_DATA, 16), 0);
    // write_gpt puts the array index plus one into the first byte of the unique GUID. The unused
    // entry took index 0, so this partition has 2 there, the same as its order.
    EXPECT_EQ(v[0]->part_guid[0], 2);
    EXPECT_EQ(v[1]->order, 3u);
    EXPECT_STREQ(v[1]->gpt_name, "EFI System");
    EXPECT_EQ(v[1]->upart_type, UP_UNK);  // no recogniser runs on an EFI system partition
    EXPECT_EQ(is_type_known_gpt(v[1]), 1);
}

TEST(GptTable, HeaderAndArrayChecks)
{
    struct Case {
        const char* what;
        GptSpec spec;
        bool accepted;
    };
    // Each case starts from the valid default spec and changes only what it names, plus
    // `lba_start` where a larger array needs the room.
    auto with = [](auto change) {
        GptSpec s;
        change(s);
        return s;
    };
    // Some of the numbers: 64 entries of 128 bytes make 8192, half of the 16384 bytes a GPT array
    // must have at least. Entries of 136 bytes make 17408 bytes, or 34 sectors, LBA 2 to 35, so
    // the first usable LBA moves to 40. The 4097 entries need 1025 sectors and the entries of 4104
    // bytes 1026, hence the starts at 4200 and 2000.
    const Case cases[] = {
        {"valid", {}, true},
        {"header size 91", with([](GptSpec& s) { s.hdr_size = 91; }), false},
        {"header size 92", with([](GptSpec& s) { s.hdr_size = 92; }), true},
        {"header size 512", with([](GptSpec& s) { s.hdr_size = 512; }), true},
        {"header larger than a sector", with([](GptSpec& s) { s.hdr_size = 513; }), false},
        {"bad header CRC", with([](GptSpec& s) { s.bad_hdr_crc = true; }), false},
        {"bad array CRC", with([](GptSpec& s) { s.bad_table_crc = true; }), false},
        {"header not at LBA 1", with([](GptSpec& s) { s.lba_self = 2; }), false},
        {"first usable = last usable", with([](GptSpec& s) { s.lba_end = 34; }), false},
        {"64 entries (8192 bytes)", with([](GptSpec& s) { s.entries = 64; }), false},
        {"no entries", with([](GptSpec& s) { s.entries = 0; }), false},
        {"4097 entries", with([](GptSpec& s) { s.entries = 4097; s.lba_start = 4200; }), false},
        {"entry size 120", with([](GptSpec& s) { s.entsz = 120; s.entries = 256; }), false},
        {"entry size 132", with([](GptSpec& s) { s.entsz = 132; }), false},
        {"entry size 136", with([](GptSpec& s) { s.entsz = 136; s.lba_start = 40; }), true},
        {"entry size 4104", with([](GptSpec& s) { s.entsz = 4104; s.lba_start = 2000; }), false},
        {"array at LBA 1", with([](GptSpec& s) { s.lba_table = 1; }), false},
        {"array at the first usable LBA", with([](GptSpec& s) { s.lba_table = 34; }), false},
        {"array LBA that overflows", with([](GptSpec& s) { s.lba_table = 0x0100000000000000ULL; }), false},
        {"first usable LBA that overflows", with([](GptSpec& s) { s.lba_start = 0x0100000000000000ULL; s.lba_end = ~0ULL; }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk;
        // No backup is written here, so a rejected primary has nothing to fall back on and the
        // list is null.
        write_gpt(disk, c.spec, kTwo);
        ListPtr l = disk.read_gpt();
        EXPECT_EQ(l != nullptr, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(items(l.get()).size(), 2u);
        }
    }
}

namespace {

// Copies the primary table to where the backup lives: the array ending just
// before the last LBA, the header (pointing back at LBA 1) at the last LBA.
void write_backup(Disk& disk)
{
    const uint32_t ss = disk.ss();
    const uint64_t last = disk.bytes().size() / ss - 1;
    const uint8_t* h = disk.at(ss);
    const uint32_t array = le32(h + 80) * le32(h + 84);
    // The array size is rounded up to whole sectors. With the defaults it takes 32 sectors, and on
    // a 16 MiB disk it starts at 32767 - 32 = 32735.
    const uint64_t lba_table = last - (array + ss - 1) / ss;
    // Position and sizes are read from the primary header, so write_gpt must have run first and
    // the damage must come after.
    memcpy(disk.at(lba_table * ss), disk.at(le64(h + 72) * ss), array);
    uint8_t* b = disk.at(last * ss);
    memcpy(b, h, ss);
    put_le64(b + 24, last);
    put_le64(b + 32, 1);
    put_le64(b + 72, lba_table);
    // The copied header still holds the primary's CRC; it has to be zero while the new one is
    // computed.
    put_le32(b + 16, 0);
    put_le32(b + 16, ~gpt_crc32(b, le32(b + 12), 0xFFFFFFFFu));
}

}  // namespace

// A damaged primary header or array gives way to the backup at the last LBA;
// a sound primary is read even when the backup is damaged.
TEST(GptTable, BackupTableWhenThePrimaryIsDamaged)
{
    struct Case {
        const char* what;
        std::function<void(Disk&)> damage;
        size_t partitions;
    };
    // Byte 20 of the header is reserved but lies inside the 92 bytes that the CRC covers, so
    // flipping a bit there breaks the checksum alone. Offset 1024 is LBA 2, the start of the
    // primary array.
    const Case cases[] = {
        {"intact", [](Disk&) {}, 2},
        {"primary header zeroed", [](Disk& d) { memset(d.at(512), 0, 512); }, 2},
        {"primary header CRC", [](Disk& d) { d.at(512)[20] ^= 1; }, 2},
        {"primary array CRC", [](Disk& d) { d.at(1024)[0] ^= 1; }, 2},
        {"backup header zeroed", [](Disk& d) { memset(d.at(d.bytes().size() - 512), 0, 512); }, 2},
        {"both headers zeroed",
         [](Disk& d) {
             memset(d.at(512), 0, 512);
             memset(d.at(d.bytes().size() - 512), 0, 512);
         },
         0},
        {"backup array damaged too",
         [](Disk& d) {
             memset(d.at(512), 0, 512);
             // 33 sectors from the end is LBA 32735, the first sector of the backup array.
             d.at(d.bytes().size() - 33 * 512)[0] ^= 1;
         },
         0},
        {"primary header zeroed, sector 0 zeroed too",
         [](Disk& d) { memset(d.at(0), 0, 2 * 512); },
         2},
        {"primary header zeroed beside a hybrid MBR",
         [](Disk& d) {
             memset(d.at(512), 0, 512);
             // Slot 0 still holds the 0xEE entry, so the disk still counts as GPT and the backup
             // is used.
             d.entry(0, 1, 0x0c, 2048, 2048);
         },
         2},
        // A disk wiped at its start and partitioned anew with an MBR keeps the
        // old backup: the MBR is the live table.
        {"primary header zeroed beside an MBR of its own",
         [](Disk& d) {
             memset(d.at(0), 0, 2 * 512);
             // This takes the place of the 0xEE entry in slot 0, so no protective entry is left in
             // the MBR.
             d.entry(0, 0, 0x0c, 2048, 2048);
         },
         0},
        {"backup header not at its own LBA",
         [](Disk& d) {
             memset(d.at(512), 0, 512);
             uint8_t* b = d.at(d.bytes().size() - 512);
             put_le64(b + 24, 7);
             // The CRC is made to match again, so the wrong own LBA is the only thing left to
             // reject.
             put_le32(b + 16, 0);
             put_le32(b + 16, ~gpt_crc32(b, 92, 0xFFFFFFFFu));
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk;
        write_gpt(disk, {}, kTwo);
        write_backup(disk);
        c.damage(disk);
        ListPtr l = disk.read_gpt();
        std::vector<partition_record*> v = items(l.get());
        ASSERT_EQ(v.size(), c.partitions);
        if (!v.empty()) {
            EXPECT_EQ(v[0]->part_offset, 2048 * S);
            EXPECT_STREQ(v[0]->gpt_name, "data");
            EXPECT_EQ(v[1]->part_offset, 4096 * S);
        }
        // The presence check has to agree with the reader in each case, including those that rest
        // on the backup.
        EXPECT_EQ(gpt_table_present(disk.d.get()), c.partitions != 0 ? 1 : 0);
    }
}

TEST(GptTable, EntryLbasThatOverflowAreSkipped)
{
    Disk disk;
    std::vector<GptEntry> e = kTwo;
    // The first LBA is 2^55; times 512 it is 2^64, which wraps to 0 and would look like a
    // partition at the start of the disk. The two sound entries before it must still be listed.
    e.push_back({GPT_ENT_TYPE_MS_BASIC_DATA, 0x0080000000000000ULL, 0x0090000000000000ULL, u"huge"});
    write_gpt(disk, {}, e);
    ListPtr l = disk.read_gpt();
    EXPECT_EQ(items(l.get()).size(), 2u);
}

TEST(GptTable, Names)
{
    struct Case {
        std::u16string name;
        std::string text;
    };
    // A unit such as U+00E9 becomes the single byte E9, while the two Chinese characters, which do
    // not fit in a byte, become one question mark each.
    const Case cases[] = {
        {u"Basic data partition", "Basic data partition"},
        {u"caf\u00e9 \u4e2d\u6587", "caf\xe9 ??"},
        {std::u16string(36, u'x'), std::string(36, 'x')},  // no zero unit: kept whole
    };
    for (const Case& c : cases) {
        Disk disk;
        write_gpt(disk, {}, {{GPT_ENT_TYPE_EFI, 2048, 4095, c.name}});
        ListPtr l = disk.read_gpt();
        ASSERT_NE(l, nullptr);
        // Building the string relies on a zero after the text, so the 36-character case also shows
        // that the reader adds the end which the entry on disk lacks.
        EXPECT_EQ(std::string(l->part->gpt_name), c.text);
    }
}

TEST(GptTable, FourKSectors)
{
    Disk disk(64 << 20, 4096);
    GptSpec spec;
    spec.lba_table = 2;
    // The array of 16384 bytes takes 4 sectors here, LBA 2 to 5, so 6 is the lowest first usable
    // LBA that does not overlap it.
    spec.lba_start = 6;
    write_gpt(disk, spec, {{GPT_ENT_TYPE_EFI, 256, 511, u"esp"}});
    ListPtr l = disk.read_gpt();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->part->part_offset, 256u * 4096);
    EXPECT_EQ(l->part->part_size, 256u * 4096);
}

// ---------------------------------------------------------------- autodetection

TEST(Autodetect, ChoosesTheKind)
{
    {
        SCOPED_TRACE("GPT beats its protective MBR");
        Disk disk;
        write_gpt(disk, {}, kTwo);
        // Starting from another kind makes sure that arch_gpt below was set by the detection.
        disk.d->arch = &arch_none;
        ListPtr l(read_partition_table_auto(disk.d.get()));
        EXPECT_EQ(disk.d->arch, &arch_gpt);
        EXPECT_EQ(items(l.get()).size(), 2u);
    }
    {
        SCOPED_TRACE("a damaged GPT falls back to the Intel table");
        Disk disk;
        GptSpec spec;
        // There is no backup on this disk, so the GPT is given up altogether, and the protective
        // entry of type 0xEE shows up as an ordinary Intel partition.
        spec.bad_hdr_crc = true;
        write_gpt(disk, spec, kTwo);
        ListPtr l(read_partition_table_auto(disk.d.get()));
        EXPECT_EQ(disk.d->arch, &arch_intel);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->part->part_type, 0xEEu);
    }
    {
        SCOPED_TRACE("an empty GPT lists nothing, not its protective MBR entry");
        Disk disk;
        write_gpt(disk, {}, {});
        ListPtr l(read_partition_table_auto(disk.d.get()));
        // The list is null although a GPT was found, so the kind has to be checked: a null list
        // alone does not tell an empty table from a missing one.
        EXPECT_EQ(disk.d->arch, &arch_gpt);
        EXPECT_EQ(l, nullptr);
    }
    {
        SCOPED_TRACE("a damaged primary GPT is read from its backup");
        Disk disk;
        write_gpt(disk, {}, kTwo);
        write_backup(disk);
        memset(disk.at(512), 0, 512);
        ListPtr l(read_partition_table_auto(disk.d.get()));
        EXPECT_EQ(disk.d->arch, &arch_gpt);
        EXPECT_EQ(items(l.get()).size(), 2u);
    }
    {
        SCOPED_TRACE("a blank disk keeps its kind and reads as one whole-disk partition");
        Disk disk;
        disk.d->arch = &arch_none;
        ListPtr l(read_partition_table_auto(disk.d.get()));
        EXPECT_EQ(disk.d->arch, &arch_none);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->next, nullptr);
        EXPECT_EQ(l->part->part_offset, 0u);
        EXPECT_EQ(l->part->part_size, disk.d->disk_size);
        EXPECT_EQ(l->part->upart_type, UP_UNK);
        EXPECT_EQ(l->part->status, STATUS_PRIMARY);
        // No table slot stands behind this partition, so it gets 255 instead of a slot number, the
        // same value a recovered logical gets.
        EXPECT_EQ(l->part->order, 255u);
    }
}

TEST(Autodetect, NoneKindChecks)
{
    Disk disk;
    partition_record* p = part_record_new(&arch_none);
    p->upart_type = UP_EXT2;  // no test for it: accepted as it is
    // Zero means accepted. The disk is blank, so the two checks differ through `upart_type`: a
    // type without a test passes, while FAT32 is looked for and not found.
    EXPECT_EQ(check_part_none(disk.d.get(), 1, p, 0), 0);
    p->upart_type = UP_FAT32;  // nothing there
    EXPECT_NE(check_part_none(disk.d.get(), 0, p, 0), 0);
    // The type was just refused by the check, yet it is known and has a name: both answers come
    // from the record and not from what is on the disk.
    EXPECT_EQ(arch_none.is_part_type_known(p), 1);
    EXPECT_STREQ(arch_none.part_type_name(p), "FAT32");
    free(p);
}
