// exFAT (boot sectors, backup region, cluster arithmetic), ISO 9660, btrfs,
// cramfs, HPFS, NetWare and gfs2 recognisers, on synthetic superblocks in a
// memory disk and on the exFAT volumes of the fixture images.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "disk.h"
#include "endian.h"
#include "fs_other.h"
#include "mem_disk.h"
#include "partition.h"

namespace {



using Bytes = std::vector<uint8_t>;

// The defaults give a 1 MiB disk with 512-byte sectors. Tests whose offsets lie beyond that, or
// that need a superblock cut short, pass their own size.
DiskPtr mem_disk(uint64_t size = 1 << 20, uint32_t sector_size = 512)
{
    mem_disk_options o;
    o.size = size;
    o.sector_size = sector_size;
    return DiskPtr(mem_disk_new(o));
}

// Returns void because ASSERT_LE expands to a plain return. A write past the end of the disk is
// therefore recorded as a fatal failure and skipped, but the calling test carries on after it.
void place(disk_record* d, uint64_t offset, const Bytes& b)
{
    auto& v = mem_disk_state_of(d)->bytes;
    ASSERT_LE(offset + b.size(), v.size());
    memcpy(v.data() + offset, b.data(), b.size());
}

// A record with recognisable earlier values, to see what a recogniser changes.
PartPtr part_at(uint64_t offset)
{
    // Later expectations of 12345, 77, UP_LVM, "OLDNAME" and "old info" refer to the values set
    // here and mean that the recogniser left that field alone. Changing one of them means changing
    // those tests too.
    PartPtr p(part_record_new(nullptr));
    p->part_offset = offset;
    p->part_size = 12345;
    p->blocksize = 77;
    p->upart_type = UP_LVM;
    snprintf(p->fsname, sizeof p->fsname, "OLDNAME");
    snprintf(p->info, sizeof p->info, "old info");
    return p;
}

// Compares raw memory, so bytes behind the terminator of fsname and info count as well. A
// recogniser that clears a whole text field differs from one that writes just a terminator.
bool same_record(const partition_record& a, const partition_record& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// Copies the characters without a terminator and without a bounds check. The caller must make sure
// that off + s.size() stays inside b, and a zeroed buffer supplies whatever ends the text.
void put_text(Bytes& b, size_t off, const std::string& s) { memcpy(b.data() + off, s.data(), s.size()); }

// Captures the record layer's log for the lifetime of the object.
class LogCapture {
public:
    // Setting the stream and the mask each returns the previous value, which the destructor puts
    // back. Create the object before the call whose output is wanted, since earlier messages go to
    // the old stream.
    LogCapture() : file_(tmpfile()), old_(log_set_stream(file_)), old_mask_(log_set_level_mask(0x3fe)) {}
    ~LogCapture()
    {
        // The old stream goes back before fclose, so the log layer is not left pointing at a
        // closed file.
        log_set_stream(old_);
        log_set_level_mask(old_mask_);
        fclose(file_);
    }
    std::string text()
    {
        // Pending output is flushed before the position moves back to the start. Each call reads
        // from the beginning, so it returns everything logged since construction, not just what is
        // new.
        fflush(file_);
        std::string s;
        rewind(file_);
        // c is an int so that a byte 0xFF in the log stays distinct from EOF.
        for (int c; (c = fgetc(file_)) != EOF;)
            s.push_back(static_cast<char>(c));
        return s;
    }

private:
    // Must stay declared before old_: members are initialised in declaration order, and the
    // initialiser of old_ hands file_ to log_set_stream.
    FILE* file_;
    FILE* old_;
    unsigned old_mask_;
};

// ---- exFAT builders --------------------------------------------------------

struct ExfatFields {
    // Both shifts are powers of two: 9 means 512-byte sectors and 3 means 8 sectors per cluster,
    // so the default cluster is 4096 bytes.
    uint8_t sector_shift = 9;
    uint8_t cluster_shift = 3;
    // This offset, the volume length, the FAT offset and the heap offset are sector counts, not
    // bytes. The tests set partition_offset in units of the volume's own sector size.
    uint64_t partition_offset = 0;
    uint64_t volume_length = 16384;
    uint32_t fat_offset = 128;
    uint32_t heap_offset = 256;
    uint32_t cluster_count = 2000;
    uint32_t root_cluster = 4;
};

// Builds a sector that the recogniser accepts with the default fields, so a test can alter one
// field and attribute the outcome to it. Bytes not set below stay zero through the value
// initialisation.
exfat_boot_sector exfat_sector(const ExfatFields& f = {})
{
    exfat_boot_sector bs{};
    bs.raw[0] = 0xEB;
    bs.raw[1] = 0x76;
    bs.raw[2] = 0x90;
    memcpy(bs.raw + 3, "EXFAT   ", 8);
    put_le64(bs.raw + 64, f.partition_offset);
    put_le64(bs.raw + 72, f.volume_length);
    put_le32(bs.raw + 80, f.fat_offset);
    put_le32(bs.raw + 88, f.heap_offset);
    put_le32(bs.raw + 92, f.cluster_count);
    put_le32(bs.raw + 96, f.root_cluster);
    bs.raw[108] = f.sector_shift;
    bs.raw[109] = f.cluster_shift;
    // Stored little-endian, so byte 510 holds 0x55 and byte 511 holds 0xAA.
    put_le16(bs.raw + 510, 0xAA55);
    return bs;
}

Bytes exfat_bytes(const exfat_boot_sector& bs) { return Bytes(bs.raw, bs.raw + sizeof bs.raw); }

}  // namespace

// ---- exFAT boot sector -----------------------------------------------------

TEST(ExfatTest, AcceptsShiftBounds)
{
    // The pairs sit on the limits of the accepted range: sector shifts 9 and 12, and shift sums of
    // 25 (9+16, 12+13, 10+15). A sum of 25 gives the largest cluster, 1 << 25 bytes or 32 MiB.
    struct Case {
        uint8_t sector_shift, cluster_shift;
    } cases[] = {{9, 0}, {12, 0}, {9, 16}, {12, 13}, {10, 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.sector_shift) << "+" << int(c.cluster_shift));
        ExfatFields f;
        f.sector_shift = c.sector_shift;
        f.cluster_shift = c.cluster_shift;
        exfat_boot_sector bs = exfat_sector(f);
        PartPtr p = part_at(0);
        EXPECT_EQ(test_exFAT(&bs, p.get()), 0);
        EXPECT_EQ(p->upart_type, UP_EXFAT);
        EXPECT_EQ(exfat_cluster_size(&bs), 1u << (c.sector_shift + c.cluster_shift));
    }
}

TEST(ExfatTest, RefusesOneFieldCorruption)
{
    // Each lambda damages an otherwise valid sector. The two "sum 26" rows keep the sector shift
    // legal (9+17 and 12+14), so it is the limit on the sum that refuses them.
    struct Case {
        const char* name;
        std::function<void(exfat_boot_sector&)> corrupt;
    } cases[] = {
        {"marker swapped", [](exfat_boot_sector& b) { put_le16(b.raw + 510, 0x55AA); }},
        {"marker zero", [](exfat_boot_sector& b) { put_le16(b.raw + 510, 0); }},
        {"name last blank", [](exfat_boot_sector& b) { b.raw[10] = 'X'; }},
        {"name lower case", [](exfat_boot_sector& b) { memcpy(b.raw + 3, "exfat   ", 8); }},
        {"name NTFS", [](exfat_boot_sector& b) { memcpy(b.raw + 3, "NTFS    ", 8); }},
        {"sector shift 8", [](exfat_boot_sector& b) { b.raw[108] = 8; }},
        {"sector shift 13", [](exfat_boot_sector& b) { b.raw[108] = 13; }},
        {"sector shift 0", [](exfat_boot_sector& b) { b.raw[108] = 0; }},
        {"sector shift 255", [](exfat_boot_sector& b) { b.raw[108] = 255; }},
        {"cluster shift sum 26", [](exfat_boot_sector& b) { b.raw[108] = 9, b.raw[109] = 17; }},
        {"cluster shift sum 26 at 4096", [](exfat_boot_sector& b) { b.raw[108] = 12, b.raw[109] = 14; }},
        {"cluster shift 255", [](exfat_boot_sector& b) { b.raw[109] = 255; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sector for each case keeps the damage of one from carrying over into the next.
        exfat_boot_sector bs = exfat_sector();
        c.corrupt(bs);
        DiskPtr d = mem_disk();
        PartPtr p = part_at(0);
        // Taken before the calls so that a refusal can be shown to leave every byte of the record
        // as it was, including fields this test does not name.
        const partition_record before = *p;
        EXPECT_EQ(test_exFAT(&bs, p.get()), 1);
        EXPECT_EQ(recover_exFAT(d.get(), &bs, p.get()), 1);
        EXPECT_TRUE(same_record(*p, before));

        // The same sector goes through the path that reads from disk. The non-zero offset means
        // check_exFAT has to add the partition offset to find it.
        place(d.get(), 4096, exfat_bytes(bs));
        PartPtr q = part_at(4096);
        const partition_record qbefore = *q;
        EXPECT_EQ(check_exFAT(d.get(), q.get()), 1);
        EXPECT_TRUE(same_record(*q, qbefore));
    }
}

TEST(ExfatTest, OutOfRangeShiftsGiveNoSizes)
{
    ExfatFields f;
    f.sector_shift = 13;
    exfat_boot_sector bs = exfat_sector(f);
    // With shift 13, one past the limit, the helpers report failure by value: 0 for the sizes and
    // UINT64_MAX for the offset. Callers must test for these before using them in arithmetic.
    EXPECT_EQ(exfat_shifts_valid(&bs), 0);
    EXPECT_EQ(exfat_sector_size(&bs), 0u);
    EXPECT_EQ(exfat_cluster_size(&bs), 0u);
    EXPECT_EQ(exfat_cluster_to_offset(&bs, 2), UINT64_MAX);

    // Nothing reaches the disk and the buffer is left alone.
    DiskPtr d = mem_disk();
    PartPtr p = part_at(0);
    Bytes buf(64, 0xCC);
    // Clears the counters so that raw_reads reflects the exfat_read_cluster call alone.
    mem_disk_state_of(d.get())->stats = {};
    exfat_read_cluster(d.get(), p.get(), &bs, buf.data(), 2);
    EXPECT_EQ(mem_disk_state_of(d.get())->stats.raw_reads, 0u);
    EXPECT_EQ(buf, Bytes(64, 0xCC));
}

TEST(ExfatTest, ClusterToOffset)
{
    ExfatFields f;
    f.sector_shift = 9;
    f.cluster_shift = 3;
    f.heap_offset = 256;
    exfat_boot_sector bs = exfat_sector(f);
    // Cluster numbering starts at 2, so cluster 2 lies right at the heap: 256 * 512 = 131072.
    // Cluster 3 follows one 4096-byte cluster later, at 135168.
    EXPECT_EQ(exfat_cluster_to_offset(&bs, 2), 256u * 512);
    EXPECT_EQ(exfat_cluster_to_offset(&bs, 3), 256u * 512 + 4096);

    // Past 2^32 sectors: a 32-bit sector number would wrap.
    f.sector_shift = 12;
    f.cluster_shift = 13;
    f.heap_offset = 0xFFFFFFF0u;
    bs = exfat_sector(f);
    // The subtraction fits in 32 bits, but the value must be widened before the shift by 13. The
    // result stays below 2^58, so 64 bits hold it without wrapping.
    const uint64_t want = ((uint64_t{0xFFFFFFFFu - 2} << 13) + 0xFFFFFFF0u) << 12;
    EXPECT_EQ(exfat_cluster_to_offset(&bs, 0xFFFFFFFFu), want);
}

TEST(ExfatTest, ReadClusterReadsOneClusterAtPartitionOffset)
{
    ExfatFields f;
    f.sector_shift = 9;
    f.cluster_shift = 1;  // 1024-byte clusters
    f.heap_offset = 8;
    exfat_boot_sector bs = exfat_sector(f);
    DiskPtr d = mem_disk();
    const uint64_t part_offset = 65536;
    // Worked out by hand: 65536 for the partition, 8 * 512 = 4096 for the heap and 1024 for the
    // one cluster before number 3, together 70656.
    const uint64_t at = part_offset + 8 * 512 + 1024;  // cluster 3
    PartPtr p = part_at(part_offset);
    // The 16 extra bytes are a guard: they must still hold 0xCC afterwards, which shows that the
    // read stopped at the end of the cluster.
    Bytes buf(1024 + 16, 0xCC);
    exfat_read_cluster(d.get(), p.get(), &bs, buf.data(), 3);
    const auto& disk = mem_disk_state_of(d.get())->bytes;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1024, disk.begin() + at));
    EXPECT_EQ(Bytes(buf.begin() + 1024, buf.end()), Bytes(16, 0xCC));
}

TEST(ExfatTest, RecoverFindsMainOrBackupBootSector)
{
    // The backup boot sector is sector 12 of the volume, so its distance from the start depends on
    // the sector size: 12 * 512 = 6144, or 12 * 4096 = 49152. A sector counts as the backup when
    // read_at equals partition_offset in bytes plus that distance; otherwise the place where it
    // was read is taken as the start of the volume.
    struct Case {
        const char* name;
        uint8_t sector_shift;
        uint64_t partition_offset;   // field, in the volume's sectors
        uint64_t read_at;            // where the search read the sector
        uint64_t want_offset;
        uint64_t want_sb_offset;
        const char* want_info;
    } cases[] = {
        {"main", 9, 2048, 2048 * 512, 2048 * 512, 0, "exFAT"},
        {"backup", 9, 2048, 2048 * 512 + 6144, 2048 * 512, 6144, "exFAT found using backup sector!"},
        {"backup of whole-disk volume", 9, 0, 6144, 0, 6144, "exFAT found using backup sector!"},
        {"backup, 4096-byte sectors", 12, 256, 256 * 4096 + 49152, 256 * 4096, 49152,
         "exFAT found using backup sector!"},
        // 12 of its own 4096-byte sectors is 48 KiB, not 6 KiB.
        {"6 KiB is not 12 sectors of 4096", 12, 0, 6144, 6144, 0, "exFAT"},
        {"elsewhere", 9, 2048, 999424, 999424, 0, "exFAT"},
        // 2^55 sectors of 512 bytes wrap to byte 0: must not pass for a match.
        {"field overflows", 9, uint64_t{1} << 55, 6144, 6144, 0, "exFAT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExfatFields f;
        f.sector_shift = c.sector_shift;
        f.cluster_shift = 0;
        f.partition_offset = c.partition_offset;
        f.volume_length = 20000;
        exfat_boot_sector bs = exfat_sector(f);
        DiskPtr d = mem_disk();
        // The sector is passed in directly and not placed on the disk. On entry part_offset says
        // where the search found it; on success recover_exFAT moves it back to the start of the
        // volume if the sector was the backup.
        PartPtr p = part_at(c.read_at);
        EXPECT_EQ(recover_exFAT(d.get(), &bs, p.get()), 0);
        EXPECT_EQ(p->part_offset, c.want_offset);
        EXPECT_EQ(p->sb_offset, c.want_sb_offset);
        EXPECT_EQ(p->sb_origin, 0u);
        // The size covers 12 of the volume's own sectors: 6144 bytes for shift 9 and 49152 for
        // shift 12.
        EXPECT_EQ(p->sb_size, 12u << c.sector_shift);
        EXPECT_EQ(p->part_size, 20000u * 512);  // counted in the disk's sectors
        EXPECT_EQ(p->part_type, 0x07u);
        EXPECT_EQ(p->upart_type, UP_EXFAT);
        const uint8_t basic_data[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                        0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
        EXPECT_EQ(memcmp(p->gpt_type_guid, basic_data, 16), 0);
        EXPECT_STREQ(p->fsname, "");
        EXPECT_STREQ(p->info, c.want_info);
    }
}

TEST(ExfatTest, RecoverRefusesVolumeLengthOverflowingBytes)
{
    ExfatFields f;
    // UINT64_MAX / 512 + 1 is 2^55, the smallest length whose byte count, 2^55 * 512 = 2^64, no
    // longer fits in 64 bits. Wrapped, it would give a size of 0.
    f.volume_length = UINT64_MAX / 512 + 1;
    exfat_boot_sector bs = exfat_sector(f);
    DiskPtr d = mem_disk();
    PartPtr p = part_at(0);
    EXPECT_EQ(recover_exFAT(d.get(), &bs, p.get()), 1);
    // The refusal comes before the size is stored, so the earlier value survives.
    EXPECT_EQ(p->part_size, 12345u);
}

TEST(ExfatTest, CheckReadsAtPartitionOffset)
{
    DiskPtr d = mem_disk();
    place(d.get(), 8192, exfat_bytes(exfat_sector()));
    PartPtr p = part_at(8192);
    p->sb_offset = 0;
    EXPECT_EQ(check_exFAT(d.get(), p.get()), 0);
    EXPECT_EQ(p->upart_type, UP_EXFAT);
    EXPECT_STREQ(p->fsname, "");
    EXPECT_STREQ(p->info, "exFAT");
    EXPECT_EQ(p->part_size, 12345u);  // the check leaves the size to the table

    // A boot sector cut by the end of the disk is a short read.
    DiskPtr small = mem_disk(8192 + 256);
    place(small.get(), 8192, Bytes(256, 0));
    PartPtr q = part_at(8192);
    EXPECT_EQ(check_exFAT(small.get(), q.get()), 1);
}

// ---- exFAT on real volumes ---------------------------------------------------

namespace {

// Offset and size are in bytes and describe where the volume lies in the image. They must be
// updated together with the fixture if its layout changes.
struct RealExfat {
    const char* image;
    uint64_t offset;
    uint64_t size;
    const char* label;
};

const RealExfat real_volumes[] = {
    {"mbr.img", 78643200, 8388608, "MBREXFAT"},
    {"gpt.img", 51380224, 8388608, "GPTEXFAT"},
};

// The tests assert that the result is not null before using it, so an image that cannot be opened
// ends the test instead of crashing it.
DiskPtr open_image(const char* name)
{
    std::string path = std::string(KV_IMAGE_DIR) + "/" + name;
    return DiskPtr(file_test_availability_win32(path.c_str(), 0, nullptr, 0));
}

// The volume label entry (0x83) of the root directory, and whether an
// allocation bitmap entry (0x81) precedes the end of the directory.
std::string root_label(disk_record* d, const partition_record* part, const exfat_boot_sector* bs,
                       bool* has_bitmap)
{
    // Just the first cluster of the root directory is read and its chain is not followed, so the
    // label and bitmap entries have to lie in it. Invalid shifts would give an empty buffer, and
    // the loop below would not run.
    Bytes cluster(exfat_cluster_size(bs));
    exfat_read_cluster(d, part, bs, cluster.data(), exfat_root_cluster(bs));
    std::string label;
    *has_bitmap = false;
    // Directory entries are 32 bytes long, and a first byte of 0 marks the end of those in use.
    for (size_t e = 0; e + 32 <= cluster.size() && cluster[e] != 0; e += 32) {
        if (cluster[e] == 0x81)
            *has_bitmap = true;
        // Byte 1 holds the number of characters and the 16-bit characters start at byte 2. The cap
        // of 11 keeps a bad count inside the entry, as 2 + 2 * 11 = 24. Narrowing to char suits
        // the ASCII labels of the fixtures.
        if (cluster[e] == 0x83)
            for (unsigned i = 0; i < cluster[e + 1] && i < 11; ++i)
                label.push_back(static_cast<char>(le16(&cluster[e + 2 + 2 * i])));
    }
    return label;
}

}  // namespace

TEST(ExfatImageTest, CheckRecognisesRealVolumes)
{
    for (const auto& v : real_volumes) {
        SCOPED_TRACE(v.image);
        DiskPtr d = open_image(v.image);
        ASSERT_NE(d, nullptr);
        PartPtr p = part_at(v.offset);
        p->sb_offset = 0;
        EXPECT_EQ(check_exFAT(d.get(), p.get()), 0);
        EXPECT_EQ(p->upart_type, UP_EXFAT);
        EXPECT_STREQ(p->fsname, "");
        EXPECT_STREQ(p->info, "exFAT");

        // The cluster arithmetic lands on the root directory of the volume.
        exfat_boot_sector bs;
        // The boot sector is read separately because check_exFAT fills in the record but does not
        // hand back the sector that the cluster functions need.
        ASSERT_EQ(disk_pread(d.get(), bs.raw, 512, v.offset), 512);
        bool has_bitmap = false;
        EXPECT_EQ(root_label(d.get(), p.get(), &bs, &has_bitmap), v.label);
        EXPECT_TRUE(has_bitmap);
    }
}

TEST(ExfatImageTest, RecoverFromBackupBootRegion)
{
    for (const auto& v : real_volumes) {
        SCOPED_TRACE(v.image);
        DiskPtr d = open_image(v.image);
        ASSERT_NE(d, nullptr);
        exfat_boot_sector bs;
        // Both volumes use 512-byte sectors, so the backup is 6144 bytes in. For the first image
        // that is 78643200 + 6144 = 78649344, from which the recovery must get back to 78643200.
        const uint64_t backup = v.offset + 12 * 512;
        ASSERT_EQ(disk_pread(d.get(), bs.raw, 512, backup), 512);
        PartPtr p = part_at(backup);
        EXPECT_EQ(recover_exFAT(d.get(), &bs, p.get()), 0);
        EXPECT_EQ(p->part_offset, v.offset);
        EXPECT_EQ(p->part_size, v.size);
        EXPECT_EQ(p->sb_offset, 6144u);
        EXPECT_STREQ(p->info, "exFAT found using backup sector!");
    }
}

TEST(ExfatImageTest, WholeDiskVolumeWithoutMainBootSector)
{
    DiskPtr d = open_image("exfat_nosector0.img");
    ASSERT_NE(d, nullptr);
    // Sector 0 of this image is not a valid exFAT boot sector, so the plain check has to refuse
    // it. Just the backup at sector 12 can identify the volume.
    PartPtr main = part_at(0);
    EXPECT_EQ(check_exFAT(d.get(), main.get()), 1);

    exfat_boot_sector bs;
    ASSERT_EQ(disk_pread(d.get(), bs.raw, 512, 12 * 512), 512);
    PartPtr p = part_at(12 * 512);
    // ASSERT rather than EXPECT, since the label lookup below relies on what the recovery stores
    // in the record.
    ASSERT_EQ(recover_exFAT(d.get(), &bs, p.get()), 0);
    EXPECT_EQ(p->part_offset, 0u);
    EXPECT_EQ(p->part_size, 8388608u);
    EXPECT_EQ(p->sb_offset, 6144u);
    EXPECT_EQ(p->upart_type, UP_EXFAT);
    EXPECT_STREQ(p->fsname, "");
    EXPECT_STREQ(p->info, "exFAT found using backup sector!");
    bool has_bitmap = false;
    // root_label reads relative to part_offset. It finds the directory because the recovery moved
    // that field from 6144 back to 0; otherwise each cluster would be read 6144 bytes too far on.
    EXPECT_EQ(root_label(d.get(), p.get(), &bs, &has_bitmap), "WHOLEEXFAT");
    EXPECT_TRUE(has_bitmap);
}

// ---- ISO 9660 --------------------------------------------------------------

namespace {

// ISO 9660 stores these numbers twice, once in each byte order. The copies are separate fields
// here so that a test can make them disagree.
struct IsoFields {
    std::string volume_id = "MY DISC";
    uint32_t space_le = 1000, space_be = 1000;
    uint16_t block_le = 2048, block_be = 2048;
};

Bytes iso_descriptor(const IsoFields& f = {})
{
    Bytes b(2048, 0);
    b[0] = 1;
    put_text(b, 1, "CD001");
    b[6] = 1;
    // The identifier field is 32 bytes padded with blanks, so the blanks go in first and the text
    // over them. A volume_id longer than 32 would run into the bytes behind the field.
    memset(b.data() + 40, ' ', 32);
    put_text(b, 40, f.volume_id);
    put_le32(&b[80], f.space_le);
    // Big-endian by hand; storing to a byte keeps the low 8 bits. For 1000 = 0x3E8 the bytes are
    // 00 00 03 E8.
    b[84] = f.space_be >> 24, b[85] = f.space_be >> 16, b[86] = f.space_be >> 8, b[87] = f.space_be;
    put_le16(&b[128], f.block_le);
    b[130] = f.block_be >> 8, b[131] = f.block_be & 0xFF;
    return b;
}

}  // namespace

TEST(IsoTest, CheckReadsDescriptorAt32KiB)
{
    DiskPtr d = mem_disk();
    const uint64_t part = 131072;
    // The descriptor lies 32768 bytes into the partition, here at 131072 + 32768 = 163840 on the
    // disk.
    place(d.get(), part + 32768, iso_descriptor());
    PartPtr p = part_at(part);
    EXPECT_EQ(check_ISO(d.get(), p.get()), 0);
    EXPECT_EQ(p->upart_type, UP_ISO);
    EXPECT_STREQ(p->fsname, "MY DISC");
    EXPECT_STREQ(p->info, "ISO9660");
    EXPECT_EQ(p->part_size, 12345u);  // only the search's recovery sets the size
}

TEST(IsoTest, RefusesOtherDescriptors)
{
    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
    } cases[] = {
        {"supplementary descriptor", 0, 2},
        {"terminator", 0, 0xFF},
        {"lower-case c", 1, 'c'},
        {"CD002", 5, '2'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites a single byte of a valid descriptor: the type at byte 0, or a letter
        // of "CD001" at bytes 1 to 5.
        Bytes b = iso_descriptor();
        b[c.at] = c.value;
        DiskPtr d = mem_disk();
        place(d.get(), 32768, b);
        PartPtr p = part_at(0);
        const partition_record before = *p;
        EXPECT_EQ(check_ISO(d.get(), p.get()), 1);
        EXPECT_EQ(recover_ISO(d.get(), b.data(), p.get(), 0, 0), 1);
        EXPECT_TRUE(same_record(*p, before));
    }
    // The descriptor cut by the end of the disk.
    DiskPtr d = mem_disk(32768 + 1024);
    PartPtr p = part_at(0);
    EXPECT_EQ(check_ISO(d.get(), p.get()), 1);
}

TEST(IsoTest, RecoverTakesSizeOnlyWhenBothEndianCopiesAgree)
{
    // A mismatch does not refuse the descriptor. The record is still typed UP_ISO, but the shorter
    // info text is used and the old size 12345 and block size 77 stay. The "large" row needs a
    // 64-bit product, as 0xFFFFFFFF * 0xFFFF does not fit in 32 bits.
    struct Case {
        const char* name;
        IsoFields f;
        const char* info;
        uint64_t size;
        uint32_t blocksize;
    } cases[] = {
        {"agree", {"X", 1000, 1000, 2048, 2048}, "ISO9660", 1000u * 2048, 2048},
        {"large", {"X", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF, 0xFFFF}, "ISO9660", 0xFFFFFFFFull * 0xFFFF, 0xFFFF},
        {"space sizes differ", {"X", 1000, 1001, 2048, 2048}, "ISO", 12345, 77},
        {"block sizes differ", {"X", 1000, 1000, 2048, 512}, "ISO", 12345, 77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = iso_descriptor(c.f);
        PartPtr p = part_at(0);
        // No disk is passed: for these descriptors the recovery has to get by on the buffer.
        // Making it read from the disk would break this test.
        EXPECT_EQ(recover_ISO(nullptr, b.data(), p.get(), 0, 0), 0);
        EXPECT_EQ(p->upart_type, UP_ISO);
        EXPECT_STREQ(p->info, c.info);
        EXPECT_EQ(p->part_size, c.size);
        EXPECT_EQ(p->blocksize, c.blocksize);
    }
}

TEST(IsoTest, VolumeIdentifierTrimmedToItsBlanks)
{
    // A 32-character identifier fills the whole field and leaves no blank to stop at, so the
    // length has to be bounded by the field itself. "A B" shows that a blank inside the name is
    // kept.
    const std::string full(32, 'V');
    struct Case {
        std::string id;
        std::string want;
    } cases[] = {{"", ""}, {"A B", "A B"}, {full, full}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        IsoFields f;
        f.volume_id = c.id;
        Bytes b = iso_descriptor(f);
        PartPtr p = part_at(0);
        set_ISO_info(b.data(), p.get());
        EXPECT_EQ(std::string(p->fsname), c.want);
    }
}

// ---- btrfs -----------------------------------------------------------------

namespace {

// Sets the fields these tests depend on: the superblock's own address at 48, the magic at 64, the
// device sector size at 233 and the label at 299. The label is cut to 256 bytes, and the zeros
// behind it end the text.
Bytes btrfs_superblock(uint64_t bytenr, const std::string& label = "data", uint32_t sector_size = 4096)
{
    Bytes b(4096, 0);
    put_le64(&b[48], bytenr);
    put_text(b, 64, "_BHRfS_M");
    put_le32(&b[233], sector_size);
    put_text(b, 299, label.substr(0, 256));
    return b;
}

}  // namespace

TEST(BtrfsTest, CheckRecognisesPrimaryAndBackupSuperblocks)
{
    const uint64_t part = 262144;
    // Both rows put the superblock at the same place, 262144 + 65536 = 327680. Just the address
    // stored inside it differs, and that alone selects the info text.
    struct Case {
        const char* name;
        uint64_t bytenr;
        const char* info;
    } cases[] = {
        {"primary", part + 65536, "btrfs"},
        {"copy says 64 MiB", 64u << 20, "btrfs Backup superblock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskPtr d = mem_disk();
        place(d.get(), part + 65536, btrfs_superblock(c.bytenr, "root fs"));
        PartPtr p = part_at(part);
        EXPECT_EQ(check_btrfs(d.get(), p.get(), 0), 0);
        EXPECT_EQ(p->upart_type, UP_BTRFS);
        EXPECT_STREQ(p->fsname, "root fs");
        EXPECT_STREQ(p->info, c.info);
        EXPECT_EQ(p->part_size, 12345u);
    }
}

TEST(BtrfsTest, LabelCutTo79Characters)
{
    // 200 characters fit in the 256-byte label field, so the cut to 79 is made by set_btrfs_info
    // and not by the builder.
    Bytes b = btrfs_superblock(65536, std::string(200, 'L'));
    PartPtr p = part_at(0);
    set_btrfs_info(b.data(), p.get());
    EXPECT_EQ(std::string(p->fsname), std::string(79, 'L'));
}

TEST(BtrfsTest, RefusesBadSuperblocks)
{
    struct Case {
        const char* name;
        std::function<void(Bytes&)> corrupt;
    } cases[] = {
        {"magic", [](Bytes& b) { b[64] = '-'; }},
        {"magic case", [](Bytes& b) { b[71] = 'm'; }},
        {"device sector size 0", [](Bytes& b) { put_le32(&b[233], 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = btrfs_superblock(65536);
        c.corrupt(b);
        DiskPtr d = mem_disk();
        place(d.get(), 65536, b);
        PartPtr p = part_at(0);
        const partition_record before = *p;
        EXPECT_EQ(check_btrfs(d.get(), p.get(), 0), 1);
        EXPECT_TRUE(same_record(*p, before));
    }
    // Superblock present, but the 4096 bytes run past the end of the disk.
    const Bytes whole = btrfs_superblock(65536);
    // The disk ends halfway through the superblock. The magic, sector size and label all lie in
    // the 2048 bytes present, so the refusal comes from the short read and not from a missing
    // field.
    DiskPtr d = mem_disk(65536 + 2048);
    place(d.get(), 65536, Bytes(whole.begin(), whole.begin() + 2048));
    PartPtr p = part_at(0);
    EXPECT_EQ(check_btrfs(d.get(), p.get(), 0), 1);
}

// ---- cramfs ----------------------------------------------------------------

namespace {

// The name field at 48 is 16 bytes long and a full name has no terminator of its own, so a reader
// must limit the length. The 16-letter name in the next test covers this.
Bytes cramfs_superblock(const std::string& name = "Compressed")
{
    Bytes b(512, 0);
    put_le32(&b[0], 0x28CD3D45);
    put_text(b, 48, name.substr(0, 16));
    return b;
}

}  // namespace

TEST(CramfsTest, CheckReadsSuperblockAt512)
{
    DiskPtr d = mem_disk(16 << 20);
    // Cylinder 1 of a 255-head, 63-sector geometry, second sector.
    const uint64_t part = (255ull * 63 + 1) * 512;
    place(d.get(), part + 512, cramfs_superblock(std::string(16, 'N')));
    PartPtr p = part_at(part);
    LogCapture log;
    EXPECT_EQ(check_cramfs(d.get(), p.get(), 1), 0);
    EXPECT_EQ(p->upart_type, UP_CRAMFS);
    EXPECT_STREQ(p->fsname, std::string(16, 'N').c_str());
    EXPECT_STREQ(p->info, "cramfs");
    // The position logged is that of the partition, not of the superblock 512 bytes later. Sector
    // 16066 is one full cylinder of 16065 plus 1; sectors count from 1, hence 1/0/2.
    EXPECT_EQ(log.text(), "\ncramfs Marker at 1/0/2\n");
}

TEST(CramfsTest, QuietWithoutVerbose)
{
    DiskPtr d = mem_disk();
    place(d.get(), 512, cramfs_superblock("short"));
    PartPtr p = part_at(0);
    LogCapture log;
    EXPECT_EQ(check_cramfs(d.get(), p.get(), 0), 0);
    EXPECT_STREQ(p->fsname, "short");
    EXPECT_EQ(log.text(), "");
}

TEST(CramfsTest, RefusesMagicElsewhereOrSwapped)
{
    // The magic is written little-endian, so the value 0x453DCD28 puts the bytes 28 CD 3D 45 on
    // the disk, the reverse of the accepted order.
    struct Case {
        const char* name;
        uint64_t at;
        uint32_t magic;
    } cases[] = {
        {"at the partition start", 0, 0x28CD3D45},
        {"big-endian", 512, 0x453DCD28},
        {"one bit off", 512, 0x28CD3D44},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskPtr d = mem_disk();
        // Zeroes both the first sector and the one at 512, so that the outcome depends on what is
        // placed next and not on the disk's initial contents.
        place(d.get(), 0, Bytes(1024, 0));
        Bytes b = cramfs_superblock();
        put_le32(&b[0], c.magic);
        place(d.get(), c.at, b);
        PartPtr p = part_at(0);
        const partition_record before = *p;
        EXPECT_EQ(check_cramfs(d.get(), p.get(), 1), 1);
        EXPECT_TRUE(same_record(*p, before));
    }
}

// ---- HPFS ------------------------------------------------------------------

namespace {

// Takes both sector counts, the 16-bit one at byte 19 and the 32-bit one at byte 32, so that a
// test can show which of them is used.
Bytes hpfs_sector(uint16_t bytes_per_sector, uint16_t sectors16, uint32_t sectors32)
{
    Bytes b(512, 0);
    b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
    put_text(b, 3, "IBM 10.2");
    put_le16(&b[11], bytes_per_sector);
    put_le16(&b[19], sectors16);
    put_le32(&b[32], sectors32);
    put_text(b, 54, "HPFS    ");
    put_le16(&b[510], 0xAA55);
    return b;
}

}  // namespace

TEST(HpfsTest, SizeFromSectorCountFields)
{
    // A non-zero 16-bit count wins: the first row gives 20000 * 512 = 10240000 and ignores 99999.
    // With 0 there, the 32-bit count is used. A zero sector size is still accepted and gives size
    // 0.
    struct Case {
        const char* name;
        uint16_t bps, s16;
        uint32_t s32;
        uint64_t size;
    } cases[] = {
        {"16-bit count", 512, 20000, 99999, 20000u * 512},
        {"32-bit count when 16-bit is 0", 512, 0, 3000000, 3000000ull * 512},
        {"no 64-bit overflow", 0xFFFF, 0, 0xFFFFFFFFu, 0xFFFFFFFFull * 0xFFFF},
        {"zero bytes per sector", 0, 100, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskPtr d = mem_disk();
        place(d.get(), 4096, hpfs_sector(c.bps, c.s16, c.s32));
        PartPtr p = part_at(4096);
        EXPECT_EQ(check_HPFS(d.get(), p.get(), 0), 0);
        EXPECT_EQ(p->upart_type, UP_HPFS);
        EXPECT_EQ(p->part_size, c.size);
        // HPFS recognition sets the type and the size but leaves the name and the info text as
        // they were.
        EXPECT_STREQ(p->fsname, "OLDNAME");
        EXPECT_STREQ(p->info, "old info");
    }
}

TEST(HpfsTest, RefusesAndLogs)
{
    // The rows break the low marker byte at 510, the "M" at byte 5 and the "I" at byte 3.
    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
    } cases[] = {{"marker", 510, 0x54}, {"IBM", 5, 'X'}, {"IBM lower case", 3, 'i'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = hpfs_sector(512, 100, 0);
        b[c.at] = c.value;
        DiskPtr d = mem_disk();
        place(d.get(), 0, b);
        PartPtr p = part_at(0);
        const partition_record before = *p;
        LogCapture log;
        EXPECT_EQ(check_HPFS(d.get(), p.get(), 1), 1);
        EXPECT_TRUE(same_record(*p, before));
        // In verbose mode the heading is logged even though the sector is refused; the "maybe at"
        // line is missing.
        EXPECT_EQ(log.text(), "\n\ntest_HPFS()\n");
    }
}

TEST(HpfsTest, LogsPositionWhenVerboseOrDump)
{
    DiskPtr d = mem_disk();
    Bytes b = hpfs_sector(512, 100, 0);
    // Sector 63 is the first sector of head 1 with 63 sectors per head, which gives the 0/1/1
    // expected below.
    PartPtr p = part_at(63 * 512);
    {
        // Each capture has its own scope, so the first is closed and the old stream restored
        // before the second starts.
        LogCapture log;
        EXPECT_EQ(test_HPFS(d.get(), b.data(), p.get(), 0, 0), 0);
        EXPECT_EQ(log.text(), "");
    }
    {
        LogCapture log;
        // The last argument is enough to get the position logged, even with the one before it at
        // 0.
        EXPECT_EQ(test_HPFS(d.get(), b.data(), p.get(), 0, 1), 0);
        EXPECT_EQ(log.text(), "\nHPFS maybe at 0/1/1\n");
    }
}

TEST(HpfsTest, ReadsOneDiskSector)
{
    // A 4096-byte-sector disk: the first sector is read whole, so one cut
    // short by the end of the disk is a read error.
    DiskPtr d = mem_disk(65536, 4096);
    place(d.get(), 0, hpfs_sector(4096, 10, 0));
    PartPtr p = part_at(0);
    EXPECT_EQ(check_HPFS(d.get(), p.get(), 0), 0);
    // The size follows the bytes-per-sector field of the boot sector: 10 * 4096 = 40960.
    EXPECT_EQ(p->part_size, 40960u);

    // The bad range starts at 2048, well behind the 512 bytes that hold the fields. The check
    // fails all the same because it reads the full 4096-byte sector.
    mem_disk_state_of(d.get())->bad.push_back({2048, 4096, false});
    PartPtr q = part_at(0);
    const partition_record before = *q;
    LogCapture log;
    EXPECT_EQ(check_HPFS(d.get(), q.get(), 1), 1);
    EXPECT_TRUE(same_record(*q, before));
    EXPECT_EQ(log.text(), "check_HPFS: Read error\n");
}

// ---- NetWare ---------------------------------------------------------------

TEST(NetwareTest, MarkerAtByteOne)
{
    // The match is exact in position, case and length: the text must start at byte 1, and a wrong
    // last letter is enough to refuse it.
    struct Case {
        const char* name;
        size_t at;
        const char* text;
        int want;
    } cases[] = {
        {"marker", 1, "Nw_PaRtItIoN", 0},
        {"at byte 0", 0, "Nw_PaRtItIoN", 1},
        {"case", 1, "NW_PARTITION", 1},
        {"last letter", 1, "Nw_PaRtItIoM", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b(512, 0);
        put_text(b, c.at, c.text);
        DiskPtr d = mem_disk();
        place(d.get(), 1024, b);
        PartPtr p = part_at(1024);
        // Starts as a copy of the untouched record. A refusal must leave it equal, and a match may
        // change just the type, so an added side effect fails the comparison.
        partition_record want = *p;
        if (c.want == 0)
            want.upart_type = UP_NETWARE;  // and nothing else
        EXPECT_EQ(check_netware(d.get(), p.get()), c.want);
        EXPECT_TRUE(same_record(*p, want));
    }
}

// ---- gfs2 ------------------------------------------------------------------

TEST(Gfs2Test, BigEndianMagicAndFormat)
{
    // The refused values are byte-swapped or off by one. 0x64000000 is stored as 64 00 00 00,
    // which would read as 100 in little-endian order, so it catches a format read the wrong way
    // round.
    struct Case {
        const char* name;
        uint32_t magic, format;
        int want;
    } cases[] = {
        {"superblock", 0x01161970, 100, 0},
        {"little-endian magic", 0x70191601, 100, 1},
        {"format 101", 0x01161970, 101, 1},
        {"format little-endian", 0x01161970, 0x64000000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b(512, 0);
        // The fields are big-endian, so the bytes are written out by hand, highest first; put_le32
        // would reverse them.
        b[0] = c.magic >> 24, b[1] = c.magic >> 16, b[2] = c.magic >> 8, b[3] = c.magic;
        b[16] = c.format >> 24, b[17] = c.format >> 16, b[18] = c.format >> 8, b[19] = c.format;
        DiskPtr d = mem_disk();
        place(d.get(), 4096 + 65536, b);
        PartPtr p = part_at(4096);
        partition_record want = *p;
        if (c.want == 0) {
            want.upart_type = UP_GFS2;
            // Just the first byte changes. The rest of "old info" must remain behind the
            // terminator, because same_record compares those bytes too.
            want.info[0] = '\0';
        }
        EXPECT_EQ(check_gfs2(d.get(), p.get()), c.want);
        EXPECT_TRUE(same_record(*p, want));
    }
}

// ---- Linux-style -----------------------------------------------------------

TEST(LinuxFsTest, FirstRecogniserWins)
{
    Bytes gfs2(512, 0);
    // Bytes 16 to 18 stay 0, so byte 19 alone makes the big-endian format number 100.
    gfs2[0] = 0x01, gfs2[1] = 0x16, gfs2[2] = 0x19, gfs2[3] = 0x70, gfs2[19] = 100;
    // cramfs at 512 and btrfs at 65536 do not overlap, so both can be present and the order of the
    // recognisers decides. btrfs and gfs2 share offset 65536, so no row sets both.
    struct Case {
        const char* name;
        bool cramfs, btrfs, gfs2;
        uint32_t want_type;
    } cases[] = {
        {"cramfs and btrfs", true, true, false, UP_CRAMFS},
        {"btrfs", false, true, false, UP_BTRFS},
        {"gfs2", false, false, true, UP_GFS2},
        {"none", false, false, false, UP_LVM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskPtr d = mem_disk();
        if (c.cramfs)
            place(d.get(), 512, cramfs_superblock());
        if (c.btrfs)
            place(d.get(), 65536, btrfs_superblock(65536));
        else if (c.gfs2)
            place(d.get(), 65536, gfs2);
        PartPtr p = part_at(0);
        // UP_LVM is the type part_at gives the record, so here it stands for "nothing recognised":
        // the return value must be 1 and the type must be unchanged.
        EXPECT_EQ(check_linux_fs(d.get(), p.get(), 0), c.want_type == UP_LVM ? 1 : 0);
        EXPECT_EQ(p->upart_type, c.want_type);
    }
}
