// NTFS recognition: volumes made by mkntfs, synthetic boot sectors and MFT
// records, and the bounds of the attribute walk (run it under ASAN too).
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "arch.h"
#include "endian.h"
#include "fixture_layout.h"
#include "mem_disk.h"
#include "ntfs.h"

namespace {


// The partition type expected after a recovery, compared as raw bytes so that a wrong byte order
// cannot hide.
constexpr uint8_t BASIC_DATA_GUID[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                         0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// This is a view and not a copy: the buffer must hold a whole boot sector and outlive the pointer.
const ntfs_boot_sector* as_bs(const uint8_t* p) { return reinterpret_cast<const ntfs_boot_sector*>(p); }

// Compares the whole record byte by byte, so a refused volume may not change even a field that no
// test names.
bool same_record(const partition_record& a, const partition_record& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// ------------------------------------------------------------ MFT records

struct Attr {
    uint32_t type;
    bool resident;
    std::u16string name;
    std::vector<uint8_t> value;  // resident only
};

// Two bytes per unit, low byte first, with no terminator: U+6570 becomes 70 65. A surrogate pair
// stays two units and takes four bytes.
std::vector<uint8_t> utf16(const std::u16string& s)
{
    std::vector<uint8_t> v;
    for (char16_t c : s) {
        v.push_back(static_cast<uint8_t>(c));
        v.push_back(static_cast<uint8_t>(c >> 8));
    }
    return v;
}

// Adding 7 and clearing the low three bits rounds up to a multiple of 8: 24 stays 24, and 30
// becomes 32.
size_t align8(size_t v) { return (v + 7) & ~size_t{7}; }

// A record laid out as mkntfs does (update sequence array at 48, attributes
// from 56). `offsets` receives where each attribute starts.
std::vector<uint8_t> make_record(const std::vector<Attr>& attrs, uint32_t size = 1024,
                                 std::vector<size_t>* offsets = nullptr)
{
    // Header fields by offset: 4 and 6 place and count the update sequence array, 20 is where the
    // attributes start, 22 marks the record as in use, 24 is the number of bytes in use and 28 the
    // size of the record. The attributes and the end marker must fit in that size.
    std::vector<uint8_t> r(size, 0);
    memcpy(r.data(), "FILE", 4);
    put_le16(&r[4], 48);
    put_le16(&r[6], 3);
    put_le16(&r[20], 56);
    put_le16(&r[22], 1);
    size_t pos = 56;
    for (const Attr& a : attrs) {
        if (offsets)
            offsets->push_back(pos);
        uint8_t* p = &r[pos];
        // A resident attribute has a 24-byte header and a non-resident one 64 bytes. The name
        // follows directly, and the value or the mapping pairs start at the next multiple of 8.
        const size_t header = a.resident ? 24 : 64;
        const size_t name_bytes = 2 * a.name.size();
        put_le32(p, a.type);
        p[8] = a.resident ? 0 : 1;
        p[9] = static_cast<uint8_t>(a.name.size());
        put_le16(p + 10, static_cast<uint16_t>(header));
        if (name_bytes != 0)
            memcpy(p + header, utf16(a.name).data(), name_bytes);
        size_t len;
        if (a.resident) {
            // For the attribute named "ads" the name ends at 24 + 6 = 30, so the value starts at
            // 32; with 3 bytes of value the length becomes 40.
            const size_t value_offset = align8(header + name_bytes);
            put_le32(p + 16, static_cast<uint32_t>(a.value.size()));
            put_le16(p + 20, static_cast<uint16_t>(value_offset));
            if (!a.value.empty())
                memcpy(p + value_offset, a.value.data(), a.value.size());
            len = align8(value_offset + a.value.size());
        } else {
            const size_t pairs = align8(header + name_bytes);
            put_le16(p + 32, static_cast<uint16_t>(pairs));
            len = pairs + 8;  // one empty mapping-pairs byte, padded
        }
        put_le32(p + 4, static_cast<uint32_t>(len));
        pos += len;
    }
    // The end marker takes the place of a type. Bytes in use count 8 from its start: 4 for the
    // marker and 4 of padding.
    put_le32(&r[pos], 0xFFFFFFFF);
    put_le32(&r[24], static_cast<uint32_t>(pos + 8));
    put_le32(&r[28], size);
    return r;
}

Attr std_info() { return {0x10, true, u"", std::vector<uint8_t>(0x48, 0)}; }
Attr volume_name(const std::u16string& s) { return {0x60, true, u"", utf16(s)}; }

// ------------------------------------------------------------ boot sectors

struct Volume {
    uint64_t sectors = 2048;  // the volume's size in sectors (boot sector holds this - 1)
    uint16_t bps = 512;
    uint8_t spc = 8;
    // A positive value counts clusters per MFT record. A negative one is a power of two, so -10
    // means 1024 bytes.
    int8_t clusters_per_mft = -10;
    // Counted in clusters from the start of the volume: 4 * 8 * 512 puts the MFT at byte 16384.
    uint64_t mft_lcn = 4;
    std::u16string label = u"DATA";
};

std::array<uint8_t, 512> boot_sector(const Volume& v)
{
    std::array<uint8_t, 512> b{};
    b[0] = 0xEB;
    b[1] = 0x52;
    b[2] = 0x90;
    memcpy(&b[3], "NTFS    ", 8);
    put_le16(&b[11], v.bps);
    b[13] = v.spc;
    b[21] = 0xF8;
    put_le16(&b[24], 63);
    put_le16(&b[26], 255);
    // NTFS keeps the last sector for the backup boot sector and does not count it here, hence one
    // less than the size of the volume.
    put_le64(&b[40], v.sectors - 1);
    put_le64(&b[48], v.mft_lcn);
    put_le64(&b[56], 2);
    b[64] = static_cast<uint8_t>(v.clusters_per_mft);
    b[68] = 1;
    put_le16(&b[510], 0xAA55);
    return b;
}

// One cluster of 8 sectors of 512 bytes gives 4096, and -10 gives 1 << 10 = 1024. Use it only for
// sizes the reader accepts: a value such as -128 would shift by more than the type has bits.
uint32_t record_size_of(const Volume& v)
{
    return v.clusters_per_mft > 0 ? static_cast<uint32_t>(v.clusters_per_mft) * v.spc * v.bps
                                  : 1u << -v.clusters_per_mft;
}

// Relative to the volume, so a caller must add the volume's own offset on the disk. The 64-bit
// cluster number makes the whole product 64-bit.
uint64_t mft_offset_of(const Volume& v) { return v.mft_lcn * v.spc * v.bps; }

// A memory disk of zeros with a volume at `offset`: its boot sector and MFT
// records 0 to 3, the last ($Volume) holding the label.
class SyntheticNtfs : public ::testing::Test {
protected:
    // Tests with a table of cases call this again for each case to get a blank disk. The old disk
    // is freed, so references taken from bytes() or the statistics must not be kept across the
    // call.
    void SetUp() override { disk_.reset(new_disk(4 << 20, 512)); }

    static disk_record* new_disk(uint64_t size, uint32_t sector_size)
    {
        mem_disk_options o;
        o.size = size;
        o.sector_size = sector_size;
        disk_record* d = mem_disk_new(o);
        std::fill(mem_disk_state_of(d)->bytes.begin(), mem_disk_state_of(d)->bytes.end(), 0);
        return d;
    }

    std::vector<uint8_t>& bytes() { return mem_disk_state_of(disk_.get())->bytes; }

    // Copies straight into the disk's memory, past the read functions, so it does not show in the
    // read statistics. The range must lie within the disk.
    void put(uint64_t offset, const uint8_t* p, size_t n) { memcpy(bytes().data() + offset, p, n); }

    void write_volume(uint64_t offset, const Volume& v)
    {
        const auto bs = boot_sector(v);
        put(offset, bs.data(), bs.size());
        const uint32_t rs = record_size_of(v);
        // Four records are written because the name reader fetches records 0 to 3 in one read and
        // rejects the lot when record 0 is not sound.
        for (int i = 0; i < 4; ++i) {
            std::vector<Attr> attrs{std_info()};
            if (i == 3)
                attrs.push_back(volume_name(v.label));
            const auto rec = make_record(attrs, rs);
            put(offset + mft_offset_of(v) + i * uint64_t{rs}, rec.data(), rec.size());
        }
    }

    // A size of 0 stands for an unknown size, which turns off the comparison with the size of the
    // volume.
    partition_record part_at(uint64_t offset, uint64_t size = 0)
    {
        partition_record p{};
        p.part_offset = offset;
        p.part_size = size;
        p.arch = &arch_none;
        return p;
    }

    DiskPtr disk_;
};

// ------------------------------------------------------------ boot sector rules

TEST_F(SyntheticNtfs, EachCorruptFieldIsRefusedAndLeavesTheRecordAlone)
{
    struct Case {
        const char* what;
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    // Each case damages one field of an otherwise valid sector. For the overflows, a stored count
    // of 2^64 - 1 becomes 0 when the backup sector is added, and 2^63 sectors of 512 bytes do not
    // fit in 64 bits. Multi-byte values are low byte first: {1, 2} is 513.
    const std::vector<Case> cases = {
        {"end marker", 510, {0x55, 0xAB}},
        {"system name", 3, {'N', 'T', 'F', 'T'}},
        {"reserved sectors", 14, {1, 0}},
        {"FAT count", 16, {2}},
        {"root entries low", 17, {1}},
        {"root entries high", 18, {1}},
        {"16-bit sector count low", 19, {1}},
        {"16-bit sector count high", 20, {1}},
        {"sectors per FAT", 22, {1, 0}},
        {"32-bit sector count (a FAT boot sector)", 32, {0, 8, 0, 0}},
        {"sector count 0", 40, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"sector count overflows", 40, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"volume bytes overflow", 40, {0, 0, 0, 0, 0, 0, 0, 0x80}},
        {"sectors per cluster 0", 13, {0}},
        {"sectors per cluster 3", 13, {3}},
        {"sectors per cluster 255", 13, {255}},
        {"bytes per sector 0", 11, {0, 0}},
        {"bytes per sector 100", 11, {100, 0}},
        {"bytes per sector 513", 11, {1, 2}},
        {"bytes per sector 8192", 11, {0, 0x20}},
    };
    const Volume v;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bs = boot_sector(v);
        memcpy(&bs[c.offset], c.bytes.data(), c.bytes.size());
        // The partition is 4 MiB and the volume only 1 MiB, so a refusal cannot be due to the
        // size.
        partition_record p = part_at(0, 4 << 20);
        const partition_record before = p;
        EXPECT_EQ(test_NTFS(disk_.get(), as_bs(bs.data()), &p, 0, 0), 1);
        EXPECT_TRUE(same_record(p, before));
        EXPECT_EQ(recover_NTFS(disk_.get(), as_bs(bs.data()), &p, 0, 0, 0), 1);
        EXPECT_TRUE(same_record(p, before));
    }
    // The same sector without damage is accepted, which shows that the refusals above came from
    // the changed field alone.
    auto bs = boot_sector(v);
    partition_record p = part_at(0);
    EXPECT_EQ(test_NTFS(disk_.get(), as_bs(bs.data()), &p, 0, 0), 0);
    EXPECT_EQ(p.upart_type, UP_NTFS);
}

TEST_F(SyntheticNtfs, OnlyPowerOfTwoClusterSizesUpTo128)
{
    for (int spc = 0; spc < 256; ++spc) {
        Volume v;
        v.spc = static_cast<uint8_t>(spc);
        const auto bs = boot_sector(v);
        partition_record p = part_at(0);
        // v & (v - 1) clears the lowest set bit, leaving 0 only for a power of two: 8 & 7 is 0,
        // but 6 & 5 is 4. Zero would pass as well and is excluded separately.
        const bool valid = spc != 0 && (spc & (spc - 1)) == 0;
        EXPECT_EQ(test_NTFS(disk_.get(), as_bs(bs.data()), &p, 0, 0), valid ? 0 : 1) << spc;
    }
}

TEST_F(SyntheticNtfs, PartitionSizeAgainstTheVolume)
{
    struct Case {
        const char* what;
        uint16_t bps;
        uint64_t part_size;
        int result;
        uint64_t size_after;
    };
    const uint64_t n = 2048;
    // With 4096-byte sectors the volume measures 2048 * 4096 = 8 MiB, and a partition of that size
    // passes. Its size is then set to 2048 * 512 = 1 MiB. A refused partition keeps the size it
    // came with.
    const std::vector<Case> cases = {
        {"no size known", 512, 0, 0, 0},
        {"exact", 512, n * 512, 0, n * 512},
        {"larger partition is shrunk", 512, n * 512 + (1 << 20), 0, n * 512},
        {"one sector short is refused", 512, n * 512 - 512, 1, n * 512 - 512},
        // Bytes per sector differ from the disk: a warning; the volume is
        // measured with the boot sector's value, the correction with the disk's.
        {"4096-byte sectors on a 512-byte disk", 4096, n * 4096, 0, n * 512},
        {"4096-byte sectors, too small", 4096, n * 4096 - 512, 1, n * 4096 - 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v;
        v.sectors = n;
        v.bps = c.bps;
        const auto bs = boot_sector(v);
        partition_record p = part_at(0, c.part_size);
        EXPECT_EQ(test_NTFS(disk_.get(), as_bs(bs.data()), &p, 1, 1), c.result);
        EXPECT_EQ(p.part_size, c.size_after);
        EXPECT_EQ(p.upart_type, c.result == 0 ? UP_NTFS : UP_UNK);
    }
}

TEST_F(SyntheticNtfs, RecoverMeasuresTheVolumeWithItsOwnSectorSize)
{
    Volume v;
    // The disk has 512-byte sectors, so using the wrong sector size would show: 100 sectors must
    // give 409600 bytes and not 51200.
    v.bps = 4096;
    v.sectors = 100;
    const auto bs = boot_sector(v);
    partition_record p = part_at(1 << 20);
    // The last argument is 0, so the sector is taken as the main boot sector: the partition starts
    // where it was found and sb_offset is 0.
    ASSERT_EQ(recover_NTFS(disk_.get(), as_bs(bs.data()), &p, 2, 1, 0), 0);
    EXPECT_EQ(p.part_offset, 1u << 20);
    EXPECT_EQ(p.part_size, 100u * 4096);
    EXPECT_EQ(p.sb_offset, 0u);
    EXPECT_EQ(p.sb_size, 512u);
    EXPECT_EQ(p.part_type, 0x07u);
    EXPECT_EQ(memcmp(p.gpt_type_guid, BASIC_DATA_GUID, 16), 0);
    EXPECT_STREQ(p.info, "NTFS");
}

TEST_F(SyntheticNtfs, BackupBootSectorPlacesTheVolumeBeforeIt)
{
    struct Case {
        const char* what;
        uint64_t sectors;
        uint64_t found_at;
        int result;
        uint64_t start;
    };
    // The backup is the volume's last sector, so the start is found_at - (sectors - 1) * 512. For
    // 2048 sectors, a backup in sector 4095 gives sector 2048 and one in sector 2047 gives 0. One
    // in sector 2046 would need a start 512 bytes before the disk and is refused.
    const std::vector<Case> cases = {
        {"2 sectors, backup at the second sector", 2, 512, 0, 0},
        {"3 sectors, backup at the second sector", 3, 512, 1, 0},
        {"starts at byte 0", 2048, 2047 * 512, 0, 0},
        {"would start before the disk", 2048, 2046 * 512, 1, 0},
        {"starts further in", 2048, 4095 * 512, 0, 2048 * 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v;
        v.sectors = c.sectors;
        // One sector per cluster keeps the cluster no larger than the smallest volume here, which
        // has 2 sectors.
        v.spc = 1;
        const auto bs = boot_sector(v);
        partition_record p = part_at(c.found_at);
        const partition_record before = p;
        ASSERT_EQ(recover_NTFS(disk_.get(), as_bs(bs.data()), &p, 2, 0, 1), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(same_record(p, before));
            continue;
        }
        EXPECT_EQ(p.part_offset, c.start);
        EXPECT_EQ(p.part_size, c.sectors * 512);
        // sb_offset is relative to the start just worked out, not to the disk, so it points at the
        // volume's last sector wherever the volume lies.
        EXPECT_EQ(p.sb_offset, c.sectors * 512 - 512);
        EXPECT_EQ(p.sb_origin, 0u);
        EXPECT_EQ(p.upart_type, UP_NTFS);
        EXPECT_STREQ(p.info, "NTFS found using backup sector!");
    }
}

// ------------------------------------------------------------ MFT record size and the name

TEST_F(SyntheticNtfs, MftRecordSizeDecidesWhatIsRead)
{
    struct Case {
        const char* what;
        int8_t clusters_per_mft;
        uint8_t spc;
        uint32_t record_size;  // 0: refused
    };
    // Accepted sizes are powers of two from 256 to 65536. -7 would give 128 and -17 would give
    // 131072; 3 clusters of 512 make 1536, and 64 clusters of 4096 make 262144.
    const std::vector<Case> cases = {
        {"-10", -10, 8, 1024},
        {"one 4096-byte cluster", 1, 8, 4096},
        {"two 2048-byte clusters", 2, 4, 4096},
        {"smallest, -8", -8, 8, 256},
        {"largest, -16", -16, 8, 65536},
        {"-7 is below 256", -7, 8, 0},
        {"-17 is above 65536", -17, 8, 0},
        {"-128 (also 128 as a byte)", -128, 8, 0},
        {"0", 0, 8, 0},
        {"127 clusters is no power of two", 127, 8, 0},
        {"64 clusters of 4096 is too large", 64, 8, 0},
        {"3 clusters is no power of two", 3, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Volume v;
        v.clusters_per_mft = c.clusters_per_mft;
        v.spc = c.spc;
        const auto bs = boot_sector(v);
        EXPECT_EQ(ntfs_mft_record_size(as_bs(bs.data())), c.record_size);
        // For a refused size only the boot sector is placed, because the helpers that lay out MFT
        // records need a valid size.
        if (c.record_size != 0)
            write_volume(0, v);
        else
            put(0, bs.data(), bs.size());
        partition_record p = part_at(0);
        mem_disk_stats& stats = mem_disk_state_of(disk_.get())->stats;
        // The counters are cleared just before the call, so the log holds only the reads made for
        // the name.
        stats = {};
        // The result is 1 both when a name is found and when the record size is refused, so the
        // number of reads and fsname have to tell the two apart.
        EXPECT_EQ(ntfs_get_volume_name(disk_.get(), &p, as_bs(bs.data()), 0x60, 2), 1);
        if (c.record_size == 0) {
            EXPECT_EQ(stats.raw_reads, 0u);  // refused before any read or allocation
            EXPECT_STREQ(p.fsname, "");
        } else {
            // One read must fetch records 0 to 3 together: with 1024-byte records that is 4096
            // bytes from the start of the MFT.
            ASSERT_EQ(stats.log.size(), 1u);
            EXPECT_EQ(stats.log[0].first, mft_offset_of(v));
            EXPECT_EQ(stats.log[0].second, 4 * c.record_size);
            EXPECT_STREQ(p.fsname, "DATA");
        }
    }
}

TEST_F(SyntheticNtfs, VolumeNames)
{
    struct Case {
        const char* what;
        std::u16string label;
        std::string fsname;
    };
    // The limit is 79 bytes of UTF-8, not characters. U+6570 takes 3 bytes, so 26 of them make 78
    // and a 27th would be cut in half; it is left out whole. The label with a zero unit needs its
    // length given, or the literal would end at the zero.
    const std::vector<Case> cases = {
        {"plain", u"DATA", "DATA"},
        {"cut at 79", std::u16string(100, u'A'), std::string(79, 'A')},
        {"characters above U+00FF", u"\u6570\u636E\u76D8", "\xE6\x95\xB0\xE6\x8D\xAE\xE7\x9B\x98"},
        {"mixed scripts", u"AB\u4E2DC\u0100", "AB\xE4\xB8\xAD" "C\xC4\x80"},
        {"a pair of surrogates is one character", u"x\U0001F600", "x\xF0\x9F\x98\x80"},
        {"cut on a character boundary", std::u16string(30, u'\u6570'), [] {
             std::string s;
             for (int i = 0; i < 26; ++i)
                 s += "\xE6\x95\xB0";
             return s;
         }()},
        {"stops at a unit 0", std::u16string(u"AB\0CD", 5), "AB"},
        {"a lone surrogate is dropped", u"A\xD800" u"B\xDC00", "AB"},
        {"Latin-1 becomes UTF-8", u"Caf\u00E9", "Caf\xC3\xA9"},
        {"trailing blanks dropped", u"DATA  ", "DATA"},
        {"empty", u"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Volume v;
        v.label = c.label;
        // The volume lies 1 MiB into the disk, so a reader that forgets to add the partition's
        // offset to that of the MFT finds zeros instead of a name.
        write_volume(1 << 20, v);
        partition_record p = part_at(1 << 20);
        // Leftover text shows that the field is rewritten even when the label is empty. The 6
        // bytes include the terminator.
        memcpy(p.fsname, "stale", 6);
        ASSERT_EQ(check_NTFS(disk_.get(), &p, 0, 0), 0);
        EXPECT_EQ(std::string(p.fsname), c.fsname);
        EXPECT_STREQ(p.info, "NTFS");
    }
}

TEST_F(SyntheticNtfs, UnreadableNameStillRecognisesTheVolume)
{
    struct Case {
        const char* what;
        uint64_t mft_lcn;
        bool break_record0;
        int name_result;
    };
    // Cluster 2^20 lies at 4 GiB, far past the 4 MiB disk. 2^62 clusters of 4096 bytes make 2^74,
    // which wraps to 0 in 64 bits; unchecked, the boot sector would be read as an MFT record.
    // Result 1 is for a failed read, 2 for a bad record.
    const std::vector<Case> cases = {
        {"MFT past the disk's end", 1 << 20, false, 1},
        {"MFT position overflows", 0x4000000000000000ULL, false, 1},
        {"record 0 is not a FILE record", 4, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Volume v;
        // The sound volume is written first, with its records at cluster 4. Only then is the boot
        // sector replaced by one that points to the case's MFT position.
        write_volume(0, v);
        v.mft_lcn = c.mft_lcn;
        const auto bs = boot_sector(v);
        put(0, bs.data(), bs.size());
        if (c.break_record0)
            memcpy(bytes().data() + 4 * 8 * 512, "BAAD", 4);
        // Byte 16384 is the start of record 0. Record 3, which holds the name, is still intact,
        // yet the name is not taken from it.
        partition_record p = part_at(0);
        EXPECT_EQ(ntfs_get_volume_name(disk_.get(), &p, as_bs(bs.data()), 0x60, 0), c.name_result);
        // Failing to read the name is not a reason to refuse the volume: the type is set and the
        // name stays empty.
        EXPECT_EQ(check_NTFS(disk_.get(), &p, 0, 0), 0);
        EXPECT_EQ(p.upart_type, UP_NTFS);
        EXPECT_STREQ(p.fsname, "");
    }
}

TEST_F(SyntheticNtfs, ShortBootSectorReadIsNotRecognised)
{
    Volume v;
    write_volume(0, v);
    // Covers the first 512 bytes, the boot sector. The volume behind it is complete, so the failed
    // read alone causes the refusal.
    mem_disk_state_of(disk_.get())->bad.push_back({0, 512, true});
    partition_record p = part_at(0);
    EXPECT_EQ(check_NTFS(disk_.get(), &p, 0, 0), 1);
    EXPECT_EQ(p.upart_type, UP_UNK);
}

TEST(NtfsPartType, OnlyIntelTablesSayNtfs)
{
    struct Case {
        const arch_record* arch;
        uint32_t type;
        int expected;
    };
    // The number 0x07 means NTFS only under arch_intel, and 0x17 is accepted there too. The same
    // number with another table, or with no table, gives 0.
    const std::vector<Case> cases = {
        {&arch_intel, 0x07, 1}, {&arch_intel, 0x17, 1}, {&arch_intel, 0x0C, 0},
        {&arch_gpt, 0x07, 0},   {&arch_none, 0x07, 0},  {nullptr, 0x07, 0},
    };
    for (const auto& c : cases) {
        partition_record p{};
        p.arch = c.arch;
        p.part_type = c.type;
        EXPECT_EQ(part_type_is_ntfs(&p), c.expected) << (c.arch ? c.arch->name : "none") << " " << c.type;
    }
    EXPECT_EQ(part_type_is_ntfs(nullptr), 0);
}

// ------------------------------------------------------------ attribute walk

// $STANDARD_INFORMATION, $VOLUME_NAME "VOL", unnamed non-resident $DATA,
// resident $DATA named "ads", then the end marker.
std::vector<uint8_t> sample_record(std::vector<size_t>* offsets = nullptr)
{
    // With these sizes the attributes start at 56, 152, 184 and 256, the end marker is at 296 and
    // 304 bytes are in use. The damage cases below build on this layout.
    return make_record({std_info(), volume_name(u"VOL"), {0x80, false, u"", {}},
                        {0x80, true, u"ads", {1, 2, 3}}},
                       1024, offsets);
}

// A copy in a heap block of exactly `size` bytes, so ASAN sees any overrun.
std::unique_ptr<uint8_t[]> exact_copy(const std::vector<uint8_t>& rec, size_t size)
{
    // When more bytes are asked for than the record has, the rest is zero; when fewer, the record
    // is cut off.
    std::unique_ptr<uint8_t[]> p(new uint8_t[size]);
    memset(p.get(), 0, size);
    memcpy(p.get(), rec.data(), std::min(size, rec.size()));
    return p;
}

TEST(NtfsAttrWalk, FindsAttributesInASoundRecord)
{
    std::vector<size_t> at;
    auto rec = sample_record(&at);
    const size_t size = rec.size();
    auto buf = exact_copy(rec, size);
    auto* mrec = reinterpret_cast<MFT_RECORD*>(buf.get());

    EXPECT_EQ(mft_record_check(buf.get(), size), 0);
    ATTR_RECORD* a = mft_find_first_attr(0x60, mrec);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(a), buf.get() + at[1]);

    // errno is cleared before each call so that an old value cannot pass for a new one. ENOENT
    // means a sound record without that attribute, EINVAL a missing record or context.
    errno = 0;
    EXPECT_EQ(mft_find_first_attr(0x70, mrec), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(mft_find_first_attr(0x60, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(mft_find_attr(0x60, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // Named and unnamed attributes of one type, in record order, then none.
    ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(nullptr, mrec);
    ASSERT_NE(ctx, nullptr);
    // The context remembers the last hit, so repeated calls step through the attributes of one
    // type: first offset 184, then 256, then none.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(mft_find_attr(0x80, ctx)), buf.get() + at[2]);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(mft_find_attr(0x80, ctx)), buf.get() + at[3]);
    EXPECT_EQ(mft_find_attr(0x80, ctx), nullptr);
    // The context is released by the caller, whatever the last search returned.
    ntfs_attr_put_search_ctx(ctx);

    partition_record p{};
    // The fourth argument points just past the buffer. The result is 1 when the attribute was
    // found, 0 when a sound record does not have it and 2 when the record is malformed.
    EXPECT_EQ(ntfs_get_attr_mft(buf.get(), 0x60, &p, buf.get() + size, 2, nullptr), 1);
    EXPECT_STREQ(p.fsname, "VOL");
    partition_record q{};
    auto no_name = exact_copy(make_record({std_info()}), 1024);
    EXPECT_EQ(ntfs_get_attr_mft(no_name.get(), 0x60, &q, no_name.get() + 1024, 0, nullptr), 0);
}

TEST(NtfsAttrWalk, MalformedRecordsAreRefusedWithinTheirBuffer)
{
    using Mutate = void (*)(std::vector<uint8_t>&, const std::vector<size_t>&, size_t&);
    struct Case {
        const char* what;
        Mutate mutate;  // may shrink the buffer size (starts at 1024)
    };
    // Each case breaks one rule of the sample. Adding 0x100 to the last attribute's length of 40
    // carries it from 256 to 552, past the 304 bytes in use; 20 name units need 40 bytes, but that
    // attribute is only 40 long with its header. 0xFFFFFFF8 is a multiple of 8, so it passes the
    // alignment rule and must fail on its size.
    const std::vector<Case> cases = {
        {"shorter than a header", [](auto& r, auto&, size_t& n) { n = 40; put_le32(&r[28], 40); }},
        {"truncated before bytes_in_use",
         [](auto& r, auto&, size_t& n) { n = le32(&r[24]) - 8; put_le32(&r[28], static_cast<uint32_t>(n)); }},
        {"bytes_in_use beyond the record", [](auto& r, auto&, size_t&) { put_le32(&r[24], 4096); }},
        {"not a FILE record", [](auto& r, auto&, size_t&) { memcpy(&r[0], "BAAD", 4); }},
        {"attrs_offset past bytes_in_use", [](auto& r, auto&, size_t&) { put_le16(&r[20], 0x3F8); }},
        {"attrs_offset at bytes_in_use",
         [](auto& r, auto&, size_t&) { put_le16(&r[20], static_cast<uint16_t>(le32(&r[24]))); }},
        {"attrs_offset not a multiple of 8", [](auto& r, auto&, size_t&) { put_le16(&r[20], 60); }},
        {"attrs_offset inside the header", [](auto& r, auto&, size_t&) { put_le16(&r[20], 40); }},
        {"attribute length 0", [](auto& r, auto& at, size_t&) { put_le32(&r[at[0] + 4], 0); }},
        {"attribute length below 24", [](auto& r, auto& at, size_t&) { put_le32(&r[at[0] + 4], 16); }},
        {"attribute length not a multiple of 8",
         [](auto& r, auto& at, size_t&) { put_le32(&r[at[0] + 4], 0x5C); }},
        {"attribute running past bytes_in_use",
         [](auto& r, auto& at, size_t&) { put_le32(&r[at[3] + 4], le32(&r[at[3] + 4]) + 0x100); }},
        {"attribute length huge", [](auto& r, auto& at, size_t&) { put_le32(&r[at[1] + 4], 0xFFFFFFF8); }},
        {"name outside the attribute", [](auto& r, auto& at, size_t&) { r[at[3] + 9] = 20; }},
        {"name offset huge", [](auto& r, auto& at, size_t&) { put_le16(&r[at[1] + 10], 0xFFF0); r[at[1] + 9] = 1; }},
        {"resident value past the attribute", [](auto& r, auto& at, size_t&) { put_le32(&r[at[1] + 16], 0x1000); }},
        {"resident value offset huge", [](auto& r, auto& at, size_t&) { put_le16(&r[at[1] + 20], 0xFFF8); }},
        {"mapping pairs past the attribute", [](auto& r, auto& at, size_t&) { put_le16(&r[at[2] + 32], 0x200); }},
        {"no end marker",
         [](auto& r, auto&, size_t&) { put_le32(&r[le32(&r[24]) - 8], 0x100); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<size_t> at;
        auto rec = sample_record(&at);
        size_t size = rec.size();
        // The lookup functions are given no buffer size, so a case that shrinks the buffer also
        // writes the new size into the record at offset 28.
        c.mutate(rec, at, size);
        auto buf = exact_copy(rec, size);

        EXPECT_EQ(mft_record_check(buf.get(), size), EIO);
        partition_record p{};
        EXPECT_EQ(ntfs_get_attr_mft(buf.get(), 0x60, &p, buf.get() + size, 2, nullptr), 2);
        EXPECT_STREQ(p.fsname, "");
        // Attributes in front of the damage are not returned either: with the end marker gone,
        // type 0x10 at offset 56 is still intact, but the lookup must fail. The whole record has
        // to be sound before anything is taken from it.
        for (uint32_t type : {0x10u, 0x60u, 0x80u}) {
            errno = 0;
            EXPECT_EQ(mft_find_first_attr(type, reinterpret_cast<MFT_RECORD*>(buf.get())), nullptr);
            EXPECT_EQ(errno, EIO);
        }
    }
}

TEST(NtfsAttrWalk, StandaloneWalkStopsAtItsEnd)
{
    std::vector<size_t> at;
    const auto rec = sample_record(&at);
    // The walk is given only the first attributes: it must not read on.
    const size_t cut = at[1] + 8;
    // The copy ends 8 bytes into the name attribute, at 160. Its type and length can be read but
    // its 24-byte header is incomplete, so the walk must stop with 2 after passing the first
    // attribute.
    auto buf = exact_copy(rec, cut);
    partition_record p{};
    EXPECT_EQ(ntfs_get_attr(buf.get() + at[0], 0x60, &p, buf.get() + cut, 2, nullptr), 2);
    EXPECT_STREQ(p.fsname, "");
    // The name attribute itself runs past the end.
    const size_t cut2 = at[1] + 32;
    auto buf2 = exact_copy(rec, cut2);
    EXPECT_EQ(ntfs_get_attr(buf2.get() + at[1], 0x60, &p, buf2.get() + cut2, 0, nullptr), 2);
    EXPECT_STREQ(p.fsname, "");
}

// Random damage to a sound record: whatever the bounded check lets through
// must be safe for the library's lookup, and nothing may read outside.
TEST(NtfsAttrWalk, RandomDamageNeverEscapesTheRecord)
{
    std::vector<size_t> at;
    const auto sound = sample_record(&at);
    // 304 bytes in the sample. Damage is confined to these and the 8 that follow, since changes in
    // the unused tail would test nothing.
    const size_t in_use = le32(&sound[24]);
    // The fixed seed makes every run use the same damage, so a failure can be repeated.
    std::mt19937 rng(1234);
    int passed = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        auto rec = sound;
        const int changes = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < changes; ++k) {
            const size_t pos = rng() % (in_use + 8);
            rec[pos] = static_cast<uint8_t>(rng());
        }
        // The buffer is as large as the record says (capped), as callers guarantee.
        size_t size = std::min<size_t>(std::max<uint32_t>(le32(&rec[28]), 32), 65536);
        // Damage to the size field at offset 28 changes the size of this buffer as well. The lower
        // limit of 32 keeps that field itself inside the buffer, and the upper one bounds the
        // allocation.
        auto buf = exact_copy(rec, size);

        const int check = mft_record_check(buf.get(), size);
        partition_record p{};
        const int walk = ntfs_get_attr_mft(buf.get(), 0x60, &p, buf.get() + size, 0, nullptr);
        ASSERT_TRUE(walk == 0 || walk == 1 || walk == 2);
        // The check, the walk and the lookup must agree: a record refused by the first is refused
        // by the other two and yields no attribute.
        if (check != 0) {
            ASSERT_EQ(walk, 2);
            errno = 0;
            ASSERT_EQ(mft_find_first_attr(0x80, reinterpret_cast<MFT_RECORD*>(buf.get())), nullptr);
            ASSERT_EQ(errno, EIO);
            continue;
        }
        ++passed;
        // Read again from the copy, because the damage may have changed the number of bytes in
        // use.
        const uint32_t used = le32(buf.get() + 24);
        // The sample has no attribute of type 0x30, but a changed type byte can create one, so
        // null is a valid answer for each type.
        for (uint32_t type : {0x10u, 0x30u, 0x60u, 0x80u}) {
            auto* a = reinterpret_cast<uint8_t*>(mft_find_first_attr(type, reinterpret_cast<MFT_RECORD*>(buf.get())));
            if (a == nullptr)
                continue;
            // An attribute handed out must start in the buffer and end, by its own length field,
            // within the bytes in use. Callers rely on this when they read its value.
            ASSERT_GE(a, buf.get());
            ASSERT_LE(a + le32(a + 4), buf.get() + used);
        }
    }
    EXPECT_GT(passed, 0);  // some damage is harmless (a value byte, a flag)
}

// ------------------------------------------------------------ real images

struct ImageRow {
    std::string image;
    uint64_t offset;
    uint64_t size;
    std::string label;
};

// The volumes of make_images.sh itself: images.d adds volumes that their own
// tests read.
std::vector<ImageRow> ntfs_rows()
{
    static const std::set<std::string> base = {"mbr.img", "gpt.img", "ntfs.img", "ntfs_nosector0.img"};
    std::vector<ImageRow> rows;
    for (const layout_row& r : fixture_layout(KV_IMAGE_DIR))
        if (r.fs == "ntfs" && base.count(r.image) != 0)
            rows.push_back({r.image, r.offset, r.size, r.label});
    return rows;
}

DiskPtr open_image(const std::string& name)
{
    const std::string path = std::string(KV_IMAGE_DIR) + "/" + name;
    return DiskPtr(file_test_availability_win32(path.c_str(), 0, nullptr, 0));
}

TEST(NtfsImages, VolumesMadeByMkntfsAreRecognisedWithTheirNames)
{
    const auto rows = ntfs_rows();
    // Stops the test when the layout list is missing or has changed, since the loop would
    // otherwise pass by checking nothing. One of the four rows is skipped below, hence the 3 at
    // the end.
    ASSERT_EQ(rows.size(), 4u);
    int checked = 0;
    for (const auto& row : rows) {
        if (row.image == "ntfs_nosector0.img")
            continue;  // no main boot sector: see the backup test
        SCOPED_TRACE(row.image);
        DiskPtr disk = open_image(row.image);
        ASSERT_NE(disk, nullptr);
        partition_record p{};
        // The table kind comes from the image: an MBR, a GPT or, for the image without a partition
        // table, none.
        p.arch = row.image == "mbr.img" ? &arch_intel : row.image == "gpt.img" ? &arch_gpt : &arch_none;
        p.part_offset = row.offset;
        p.part_size = row.size;
        ASSERT_EQ(check_NTFS(disk.get(), &p, 1, 0), 0);
        // The number is written out, so renumbering the UP_ values fails here even though a
        // comparison with UP_NTFS would still pass.
        EXPECT_EQ(p.upart_type, 29u);
        EXPECT_EQ(p.part_size, row.size);  // mkntfs leaves the last sector for the backup
        EXPECT_STREQ(p.info, "NTFS");
        EXPECT_EQ(p.fsname, row.label);

        // The same partition described one sector too small is refused.
        partition_record small{};
        small.part_offset = row.offset;
        // The volume fills its partition exactly, so taking away one sector makes it too large to
        // fit.
        small.part_size = row.size - 512;
        EXPECT_EQ(check_NTFS(disk.get(), &small, 0, 0), 1);
        EXPECT_EQ(small.upart_type, UP_UNK);
        ++checked;
    }
    EXPECT_EQ(checked, 3);
}

TEST(NtfsImages, BackupBootSectorRecoversTheWholeVolume)
{
    DiskPtr disk = open_image("ntfs_nosector0.img");
    ASSERT_NE(disk, nullptr);
    const uint64_t volume = 16 << 20;

    // Nothing at offset 0 can be recognised, so the volume can be found only through its last
    // sector.
    partition_record main_sb{};
    EXPECT_EQ(check_NTFS(disk.get(), &main_sb, 0, 0), 1);

    std::array<uint8_t, 512> bs{};
    ASSERT_EQ(disk_pread(disk.get(), bs.data(), 512, volume - 512), 512);
    partition_record p{};
    p.arch = &arch_none;
    // On entry this is where the sector was found, at 16776704. The recovery moves it back by the
    // size of the volume less one sector, to 0.
    p.part_offset = volume - 512;
    ASSERT_EQ(recover_NTFS(disk.get(), as_bs(bs.data()), &p, 2, 0, 1), 0);
    EXPECT_EQ(p.part_offset, 0u);
    EXPECT_EQ(p.part_size, volume);
    EXPECT_EQ(p.sb_offset, volume - 512);
    EXPECT_EQ(p.sb_origin, 0u);
    EXPECT_EQ(p.sb_size, 512u);
    EXPECT_EQ(p.part_type, 0x07u);
    EXPECT_EQ(p.upart_type, 29u);
    EXPECT_EQ(memcmp(p.gpt_type_guid, BASIC_DATA_GUID, 16), 0);
    EXPECT_STREQ(p.info, "NTFS found using backup sector!");
    EXPECT_STREQ(p.fsname, "WHOLENTFS");

    // The same bytes read as a main boot sector describe a volume there.
    partition_record q{};
    q.part_offset = 0;
    // With the last argument 0 the offset is kept as given. It is the true start of the volume
    // here, so the MFT is found and the name comes out right, but info does not mention a backup.
    EXPECT_EQ(recover_NTFS(disk.get(), as_bs(bs.data()), &q, 0, 0, 0), 0);
    EXPECT_EQ(q.sb_offset, 0u);
    EXPECT_STREQ(q.info, "NTFS");
    EXPECT_STREQ(q.fsname, "WHOLENTFS");
}

TEST(NtfsImages, VolumeRecordAttributesFoundInTheRawRecord)
{
    DiskPtr disk = open_image("ntfs.img");
    ASSERT_NE(disk, nullptr);
    std::array<uint8_t, 512> bs{};
    ASSERT_EQ(disk_pread(disk.get(), bs.data(), 512, 0), 512);
    const uint32_t rs = ntfs_mft_record_size(as_bs(bs.data()));
    ASSERT_EQ(rs, 1024u);
    // The MFT position worked out by hand from the boot sector: cluster number at 48, sectors per
    // cluster at 13, bytes per sector. The volume starts at byte 0 of this image, so nothing is
    // added.
    const uint64_t mft = le64(&bs[48]) * bs[13] * ntfs_sector_size(as_bs(bs.data()));
    std::vector<uint8_t> rec(rs);
    // Record 3 is the volume's own record. It is used as read, without undoing the update
    // sequence, so the last two bytes of each 512-byte sector hold the check value and not data.
    ASSERT_EQ(disk_pread(disk.get(), rec.data(), rs, mft + 3 * uint64_t{rs}), static_cast<int>(rs));
    auto buf = exact_copy(rec, rs);

    auto* a = reinterpret_cast<uint8_t*>(mft_find_first_attr(0x60, reinterpret_cast<MFT_RECORD*>(buf.get())));
    ASSERT_NE(a, nullptr);
    // Only a resident attribute has its value length at 16 and its value offset at 20, so this
    // must hold before either is read.
    ASSERT_EQ(a[8], 0);
    const auto name = utf16(u"WHOLENTFS");
    // Nine characters make 18 bytes. The length has to match before the bytes are compared, or the
    // comparison could run past the value.
    ASSERT_EQ(le32(a + 16), name.size());
    EXPECT_EQ(memcmp(a + le16(a + 20), name.data(), name.size()), 0);
    // A volume made by mkntfs has this attribute too, unlike the synthetic sample, where looking
    // for 0x70 gives ENOENT.
    EXPECT_NE(mft_find_first_attr(0x70, reinterpret_cast<MFT_RECORD*>(buf.get())), nullptr);
}

} // namespace
