// FAT boot sectors: recognition on real images and on synthetic boot sectors,
// labels, the partition search's record, FAT entries and the OS/2 test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "arch.h"
#include "common.h"
#include "disk.h"
#include "endian.h"
#include "fat.h"
#include "fixture_layout.h"
#include "mem_disk.h"
#include "partition.h"

namespace {


// A memory disk of zeros, so no stray byte reads as a directory entry.
DiskPtr zero_disk(uint64_t size = 1 << 20, uint32_t sector_size = 512)
{
    mem_disk_options o;
    o.size = size;
    o.sector_size = sector_size;
    DiskPtr d(mem_disk_new(o));
    auto& bytes = mem_disk_state_of(d.get())->bytes;
    std::fill(bytes.begin(), bytes.end(), 0);
    return d;
}

// A size of 0 stands for "not known yet", which lets test_FAT and recover_FAT take the size from
// the boot sector. Offset and size are set after the reset, so nothing the reset writes can
// replace them.
partition_record blank_part(uint64_t offset = 0, uint64_t size = 0, const arch_record* arch = nullptr)
{
    partition_record p{};
    part_record_reset(&p, arch);
    p.part_offset = offset;
    p.part_size = size;
    return p;
}

// Collects what the record-layer log writes while it lives.
class LogCapture {
public:
    // Members are initialised in declaration order, so buf_ and len_ get their defaults before
    // open_memstream receives their addresses, and stream_ exists before it is passed to the
    // logger. Moving the fields around would break this.
    LogCapture() : stream_(open_memstream(&buf_, &len_)), old_(log_set_stream(stream_)) {}
    ~LogCapture()
    {
        // The old stream goes back first, so the logger does not hold a closed one. fclose may
        // still update buf_, so the buffer, which open_memstream leaves to its caller to release,
        // is freed last.
        log_set_stream(old_);
        fclose(stream_);
        free(buf_);
    }
    std::string text()
    {
        // open_memstream brings buf_ and len_ up to date on a flush or close. Without the flush
        // the text could be missing or stale. The result is a copy, so later log output does not
        // disturb it.
        fflush(stream_);
        return std::string(buf_, len_);
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    FILE* stream_;
    FILE* old_;
};

// "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" as its 16 on-disk bytes.
std::vector<uint8_t> guid_bytes(const std::string& text)
{
    // Dropping the dashes must leave 32 hex digits, two for each of the 16 bytes. A shorter text
    // makes substr or stoul throw.
    std::string hex;
    for (char c : text)
        if (c != '-')
            hex += c;
    std::vector<uint8_t> b(16);
    for (int i = 0; i < 16; ++i)
        b[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    // The first three GUID fields are stored little-endian and the last eight bytes in written
    // order. So EBD0A0A2 becomes A2 A0 D0 EB, B9E5 becomes E5 B9, 4433 becomes 33 44, and
    // 87C0-68B6B72699C7 stays as it is.
    std::reverse(b.begin(), b.begin() + 4);
    std::reverse(b.begin() + 4, b.begin() + 6);
    std::reverse(b.begin() + 6, b.begin() + 8);
    return b;
}

std::vector<uint8_t> guid_of(const partition_record& p)
{
    // Copying the raw bytes into a vector lets EXPECT_EQ compare them by value and print both
    // sides when they differ.
    return std::vector<uint8_t>(p.gpt_type_guid, p.gpt_type_guid + 16);
}

// The GPT type GUIDs a recovered FAT volume can get: basic data as the normal case, EFI system for
// a FAT32 volume whose label is exactly "EFI".
const std::vector<uint8_t> kBasicData = guid_bytes("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const std::vector<uint8_t> kEfiSystem = guid_bytes("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");

// ---------------------------------------------------------------- synthetic boot sectors

enum class Style { fat12, fat16, fat32 };

// Layout of a synthetic volume; the FAT is exactly as long as the check needs
// (plus `fat_extra`) and the volume ends right after the last cluster.
struct FatParams {
    // Chooses the field layout, the type text and the formula for the FAT length. It does not have
    // to agree with the cluster count: ClusterCountDecidesTheKind mixes them on purpose.
    Style style = Style::fat16;
    uint32_t clusters = 8000;
    uint32_t sector_size = 512;
    uint32_t cluster_size = 1;
    uint32_t reserved = 1;       // FAT32: 32 unless set otherwise
    uint32_t fats = 2;
    // Sectors added to each FAT beyond what the clusters need. It is signed because -1 builds a
    // FAT that is one sector too short.
    int64_t fat_extra = 0;
    // Stores the volume size in the 32-bit field even when it would fit the 16-bit one.
    bool force_total_sect = false;
    std::string label = "SYNTH";
};

// A boot sector together with the values it was built from, so tests can compare them with what
// the code under test derives. The sizes and positions count sectors of FatParams::sector_size,
// measured from the start of the volume.
struct SynthBs {
    std::vector<uint8_t> bytes;  // 512
    uint64_t volume_sectors;
    uint64_t data_start;
    uint32_t fat_length;
};

// Writes a fixed-width field without a terminating zero: longer text is cut, shorter text is
// padded with blanks. "SYNTH" in an 11-byte label is followed by six blanks.
void put_text(uint8_t* at, const std::string& s, size_t width)
{
    memset(at, ' ', width);
    memcpy(at, s.data(), std::min(s.size(), width));
}

// Works out the FAT length from the cluster count, places the data area behind it and then writes
// the fields. With the defaults, 8000 FAT16 clusters need (8000 + 257) * 2 / 512 = 32 sectors per
// FAT, the data area starts at 1 + 2 * 32 + 32 = 97, and the volume has 8097 sectors.
SynthBs make_bs(FatParams p)
{
    const bool f32 = p.style == Style::fat32;
    // The default of 1 doubles as "not set" for FAT32, so a FAT32 volume with one reserved sector
    // cannot be asked for through the parameters. A test that wants one patches the bytes
    // afterwards.
    if (f32 && p.reserved == 1)
        p.reserved = 32;
    const uint32_t dir_entries = f32 ? 0 : 512;
    const uint64_t s = p.sector_size;
    const uint64_t c = p.clusters;
    // Each formula rounds the bytes for clusters + 2 entries up to whole sectors, since entries 0
    // and 1 stand for no cluster. For FAT32 with 70000 clusters, (70000 + 129) * 4 / 512 gives 547
    // sectors, which hold 70016 entries where 70002 are needed.
    uint64_t need;
    switch (p.style) {
    case Style::fat12: need = ((c + (2 * s) / 3 + 1) * 3 / 2) / s; break;
    case Style::fat16: need = ((c + s / 2 + 1) * 2) / s; break;
    default: need = ((c + s / 4 + 1) * 4) / s; break;
    }
    const uint32_t fat_length = static_cast<uint32_t>(need + p.fat_extra);
    // The root directory area is rounded up to whole sectors. For FAT32 it has no entries and
    // comes to 0 sectors, so the data area directly follows the FATs.
    const uint64_t data_start = p.reserved + uint64_t{p.fats} * fat_length + (dir_entries * 32 + s - 1) / s;
    const uint64_t total = data_start + c * p.cluster_size;

    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    memcpy(b.data() + 3, "SYNTHFAT", 8);
    put_le16(&b[11], static_cast<uint16_t>(p.sector_size));
    b[13] = static_cast<uint8_t>(p.cluster_size);
    put_le16(&b[14], static_cast<uint16_t>(p.reserved));
    b[16] = static_cast<uint8_t>(p.fats);
    put_le16(&b[17], static_cast<uint16_t>(dir_entries));
    // One size field is filled and the other stays 0. From 65536 sectors on the 16-bit field
    // cannot hold the size, and FAT32 uses the 32-bit field whatever its size.
    if (!f32 && !p.force_total_sect && total < 65536)
        put_le16(&b[19], static_cast<uint16_t>(total));
    else
        put_le32(&b[32], static_cast<uint32_t>(total));
    b[21] = 0xF8;
    // 63 sectors per track and 255 heads. The "other geometry" case shows that different values
    // draw a warning, so these keep the log of an unpatched volume free of it.
    put_le16(&b[24], 63);
    put_le16(&b[26], 255);
    // From byte 36 on the two layouts differ: the extended signature is at 66 or 38, the label at
    // 71 or 43, the type text at 82 or 54. FAT32 also leaves the 16-bit FAT length at byte 22 zero
    // and uses the 32-bit one at 36.
    if (f32) {
        put_le32(&b[36], fat_length);
        // Cluster 2 is the first data cluster, so the root directory begins exactly at data_start.
        // Fat32WithRoot depends on this when it places its entries.
        put_le32(&b[44], 2);
        put_le16(&b[48], 1);
        // Sector number of the backup boot sector, 6 * 512 = 3072 bytes into a volume with
        // 512-byte sectors.
        put_le16(&b[50], 6);
        b[64] = 0x80;
        b[66] = 0x29;
        put_text(&b[71], p.label, 11);
        memcpy(&b[82], "FAT32   ", 8);
    } else {
        put_le16(&b[22], static_cast<uint16_t>(fat_length));
        b[36] = 0x80;
        b[38] = 0x29;
        put_text(&b[43], p.label, 11);
        memcpy(&b[54], p.style == Style::fat12 ? "FAT12   " : "FAT16   ", 8);
    }
    b[510] = 0x55;
    b[511] = 0xAA;
    return {b, total, data_start, fat_length};
}

const fat_boot_sector* as_bs(const std::vector<uint8_t>& b) { return fat_boot_sector_at(b.data()); }

// The boot sector is handed over directly and need not be on the disk, so tests can pair a patched
// sector with a disk of zeros.
int run_test_fat(disk_record* disk, const std::vector<uint8_t>& b, partition_record* part)
{
    return test_FAT(disk, as_bs(b), part, 0, 0);
}

// ---------------------------------------------------------------- real images

struct LayoutRow {
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string fs;
    std::string label;
};

// Looks up the expected values for one volume of an image. When there is no such row it returns
// false and leaves *out as it was.
bool find_layout(const std::string& image, int order, LayoutRow* out)
{
    layout_row r;
    if (!find_layout_row(KV_IMAGE_DIR, image, order, &r))
        return false;
    out->offset = r.offset;
    out->size = r.size;
    out->fs = r.fs;
    out->label = r.label;
    return true;
}

// The result can be null when the image cannot be opened, so callers assert on it before using the
// disk.
DiskPtr open_image(const std::string& name)
{
    const std::string path = std::string(KV_IMAGE_DIR) + "/" + name;
    return DiskPtr(file_test_availability_win32(path.c_str(), 0, nullptr, 0));
}

// One FAT volume inside an image and what must be found there. `order` selects the row of the
// image in the layout table.
struct RealFat {
    const char* image;
    int order;
    uint32_t upart_type;
    const char* info;
    uint32_t intel_type;  // what the partition search assigns
};

const RealFat kRealFats[] = {
    {"gpt.img", 1, UP_FAT12, "FAT12", 0x01},
    {"mbr.img", 1, UP_FAT16, "FAT16", 0x04},
    {"mbr.img", 5, UP_FAT32, "FAT32", 0x0B},
    {"gpt.img", 2, UP_FAT32, "FAT32", 0x0B},
    {"fat32.img", 0, UP_FAT32, "FAT32", 0x0B},
};

// GoogleTest finds this function through the namespace of RealFat, so it has to stay in the same
// one. Without it, failures would show the parameter as raw bytes.
void PrintTo(const RealFat& r, std::ostream* os) { *os << r.image << " partition " << r.order; }

// Test names may hold letters, digits and underscores, so the dot of the image name is replaced:
// partition 1 of gpt.img becomes "gpt_img_1". Image and order together must be unique, as
// GoogleTest rejects duplicate names.
std::string real_name(const testing::TestParamInfo<RealFat>& i)
{
    std::string s = std::string(i.param.image) + "_" + std::to_string(i.param.order);
    std::replace(s.begin(), s.end(), '.', '_');
    return s;
}

// Opens the image for each parameter and decodes the boot sector by itself, straight from the
// bytes. The tests therefore compare the code under test with a second calculation and not with
// its own results.
class RealFatVolume : public testing::TestWithParam<RealFat> {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use row_,
        // disk_ and the decoded fields without checking them again.
        ASSERT_TRUE(find_layout(GetParam().image, GetParam().order, &row_)) << "missing from layout.tsv";
        disk_ = open_image(GetParam().image);
        ASSERT_NE(disk_, nullptr);
        ASSERT_EQ(disk_pread(disk_.get(), bs_.data(), 512, row_.offset), 512);
        sector_size_ = le16(&bs_[11]);
        cluster_size_ = bs_[13];
        reserved_ = le16(&bs_[14]);
        const uint32_t fats = bs_[16];
        // A zero in the 16-bit field means the length is in FAT32's 32-bit field.
        const uint32_t fat_length = le16(&bs_[22]) ? le16(&bs_[22]) : le32(&bs_[36]);
        // Rounded up to whole sectors. FAT32 has 0 root entries here, so root_sectors is 0 and
        // data_start_ equals root_start_.
        const uint32_t root_sectors = (le16(&bs_[17]) * 32 + sector_size_ - 1) / sector_size_;
        root_start_ = reserved_ + fats * fat_length;
        data_start_ = root_start_ + root_sectors;
    }

    // Byte position of a cluster on the disk. Cluster numbers start at 2, and a smaller one would
    // wrap in the unsigned subtraction. The product is formed in 64 bits. With one sector per
    // cluster, cluster 5 lies three sectors after data_start_.
    uint64_t cluster_offset(uint32_t cluster) const
    {
        return row_.offset + (data_start_ + uint64_t{cluster - 2} * cluster_size_) * sector_size_;
    }

    // First cluster of a root-directory entry, by its 8.3 name.
    uint32_t first_cluster_of(const char name83[11])
    {
        // On FAT12 and FAT16 the whole fixed root area is read. On FAT32 the root is a cluster
        // chain, of which just the first cluster is searched, so the fixture files must have their
        // entries there.
        std::vector<uint8_t> dir;
        if (GetParam().upart_type == UP_FAT32) {
            dir.resize(cluster_size_ * sector_size_);
            EXPECT_EQ(disk_pread(disk_.get(), dir.data(), dir.size(), cluster_offset(le32(&bs_[44]))),
                      static_cast<int>(dir.size()));
        } else {
            dir.resize((data_start_ - root_start_) * sector_size_);
            EXPECT_EQ(disk_pread(disk_.get(), dir.data(), dir.size(), row_.offset + uint64_t{root_start_} * sector_size_),
                      static_cast<int>(dir.size()));
        }
        // A zero first byte marks the end of the directory. Entries with attribute 0x0F are parts
        // of long names and are skipped even if their bytes match. The cluster number is split:
        // high half at byte 20, low half at byte 26.
        for (size_t at = 0; at + 32 <= dir.size() && dir[at] != 0; at += 32)
            if (memcmp(&dir[at], name83, 11) == 0 && dir[at + 11] != 0x0F)
                return (uint32_t{le16(&dir[at + 20])} << 16) | le16(&dir[at + 26]);
        // This records a failure but does not stop the test. The 0 it returns is below the first
        // valid cluster, so the loop that follows a chain does not start.
        ADD_FAILURE() << "no " << std::string(name83, 11) << " in the root directory";
        return 0;
    }

    // Smallest end-of-chain mark of each kind. Any value from here up ends a chain, so callers
    // compare with >= and not with ==.
    uint32_t end_of_chain() const
    {
        switch (GetParam().upart_type) {
        case UP_FAT12: return 0xFF8;
        case UP_FAT16: return 0xFFF8;
        default: return 0x0FFFFFF8;
        }
    }

    LayoutRow row_;
    DiskPtr disk_;
    // A member initialiser cannot use parentheses, and braces would be read as a list of elements,
    // so the 512-byte size is given through a temporary.
    std::vector<uint8_t> bs_ = std::vector<uint8_t>(512);
    // The three positions count sectors from the start of the volume, not from the start of the
    // disk.
    uint32_t sector_size_ = 0, cluster_size_ = 0, reserved_ = 0, root_start_ = 0, data_start_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- real images

TEST_P(RealFatVolume, CheckRecognisesTypeLabelAndSize)
{
    partition_record part = blank_part(row_.offset, row_.size);
    ASSERT_EQ(check_FAT(disk_.get(), &part, 0), 0);
    EXPECT_EQ(part.upart_type, GetParam().upart_type);
    EXPECT_STREQ(part.info, GetParam().info);
    EXPECT_EQ(part.fsname, row_.label);
    // The image's size is passed in and must come back unchanged, which shows that the volume size
    // in the boot sector agrees with the layout table.
    EXPECT_EQ(part.part_size, row_.size);
    EXPECT_TRUE(part_is_fat(&part));
}

TEST_P(RealFatVolume, RecoverFillsRecordForPartitionSearch)
{
    // No size is given, so the part_size checked below must come from the boot sector.
    partition_record part = blank_part(row_.offset);
    // A value that cannot be right, so the 0 expected below proves that recover_FAT writes the
    // field.
    part.sb_offset = 99;
    ASSERT_EQ(recover_FAT(disk_.get(), as_bs(bs_), &part, 0, 0, 0), 0);
    EXPECT_EQ(part.upart_type, GetParam().upart_type);
    EXPECT_EQ(part.part_size, row_.size);
    EXPECT_EQ(part.part_type, GetParam().intel_type);
    EXPECT_EQ(guid_of(part), kBasicData);
    EXPECT_EQ(part.sb_offset, 0u);
    EXPECT_EQ(part.sb_size, 512u);
    EXPECT_EQ(part.fsname, row_.label);
    EXPECT_EQ(part.part_offset, row_.offset);
}

TEST_P(RealFatVolume, ChainOfMultiClusterFileHoldsItsData)
{
    // Rebuilds the content of DATA.BIN: a 54-byte line repeated 741 times to 40014 bytes, then cut
    // to 40000. It must match what the image was made with.
    std::string want;
    while (want.size() < 40000)
        want += "kv fixture data 0123456789 abcdefghijklmnopqrstuvwxyz\n";
    want.resize(40000);
    const uint32_t cluster_bytes = cluster_size_ * sector_size_;
    // Rounded up, since a partly filled last cluster still takes a link. With 2048-byte clusters,
    // for instance, 40000 bytes need 20.
    const size_t expected_clusters = (40000 + cluster_bytes - 1) / cluster_bytes;

    partition_record part = blank_part(row_.offset, row_.size);
    uint32_t c = first_cluster_of("DATA    BIN");
    std::string got;
    size_t links = 0;
    bool saw_odd = false, saw_even = false;
    // The limit on links ends the loop after at most one cluster too many, so a chain that runs in
    // a circle fails the count below and does not hang the test.
    while (c >= 2 && c < end_of_chain() && links <= expected_clusters) {
        std::vector<char> buf(cluster_bytes);
        ASSERT_EQ(disk_pread(disk_.get(), buf.data(), cluster_bytes, cluster_offset(c)), static_cast<int>(cluster_bytes));
        got.append(buf.data(), buf.size());
        (c & 1 ? saw_odd : saw_even) = true;
        c = get_next_cluster(disk_.get(), &part, GetParam().upart_type, reserved_, c);
        ++links;
    }
    EXPECT_EQ(links, expected_clusters);
    EXPECT_GE(c, end_of_chain()) << "chain must end with an end-of-chain mark";
    // FAT12 packs odd and even entries differently, so a chain that touched one parity alone would
    // leave half of the decoding untested.
    EXPECT_TRUE(saw_odd && saw_even);
    // Drops the unused rest of the last cluster, which is not part of the file.
    got.resize(std::min<size_t>(got.size(), 40000));
    EXPECT_EQ(got, want);

    // A one-cluster file ends at once.
    const uint32_t hello = first_cluster_of("HELLO   TXT");
    EXPECT_GE(get_next_cluster(disk_.get(), &part, GetParam().upart_type, reserved_, hello), end_of_chain());
    // One byte more than is read, and zeroed, so the 12 bytes form a terminated string for the
    // comparison.
    char text[13] = {};
    ASSERT_EQ(disk_pread(disk_.get(), text, 12, cluster_offset(hello)), 12);
    EXPECT_STREQ(text, "hello world\n");
}

INSTANTIATE_TEST_SUITE_P(Images, RealFatVolume, testing::ValuesIn(kRealFats), real_name);

TEST(FatOnImages, OtherFileSystemsAreRefused)
{
    // Volumes and table entries that hold something other than FAT. Refusing them must leave the
    // type unknown and the size as it was, and the same record then goes to check_OS2MB, which
    // must refuse it too.
    const std::pair<const char*, int> others[] = {
        {"mbr.img", 2}, {"mbr.img", 6}, {"mbr.img", 7}, {"gpt.img", 3}, {"gpt.img", 4}, {"ntfs.img", 0},
    };
    for (const auto& [image, order] : others) {
        SCOPED_TRACE(std::string(image) + " " + std::to_string(order));
        LayoutRow row;
        ASSERT_TRUE(find_layout(image, order, &row));
        DiskPtr disk = open_image(image);
        ASSERT_NE(disk, nullptr);
        partition_record part = blank_part(row.offset, row.size);
        EXPECT_EQ(check_FAT(disk.get(), &part, 2), 1);
        EXPECT_EQ(part.upart_type, UP_UNK);
        EXPECT_EQ(part.part_size, row.size);
        EXPECT_EQ(check_OS2MB(disk.get(), &part, 1), 1);
    }
}

TEST(FatOnImages, Fat32FoundByItsBackupBootSector)
{
    LayoutRow row;
    ASSERT_TRUE(find_layout("mbr.img", 5, &row));
    DiskPtr disk = open_image("mbr.img");
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> backup(512);
    // 3072 is sector 6, where the backup copy of the boot sector lies.
    ASSERT_EQ(disk_pread(disk.get(), backup.data(), 512, row.offset + 3072), 512);
    // The record starts at the backup copy, as it would if a search had met that copy first.
    // recover_FAT, told by its last argument that this is a backup, must move part_offset back by
    // 3072 and record the distance in sb_offset.
    partition_record part = blank_part(row.offset + 3072);
    ASSERT_EQ(recover_FAT(disk.get(), as_bs(backup), &part, 0, 0, 1), 0);
    EXPECT_EQ(part.part_offset, row.offset);
    EXPECT_EQ(part.sb_offset, 3072u);
    EXPECT_EQ(part.part_size, row.size);
    EXPECT_STREQ(part.fsname, "MBRFAT32");
}

TEST(FatOnImages, CopiesOfTheFatAgree)
{
    LayoutRow row;
    ASSERT_TRUE(find_layout("mbr.img", 1, &row));
    DiskPtr disk = open_image("mbr.img");
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> bs(512);
    ASSERT_EQ(disk_pread(disk.get(), bs.data(), 512, row.offset), 512);
    partition_record part = blank_part(row.offset, row.size);
    // The FAT length comes from the 16-bit field, which is filled because this partition is FAT16.
    // Both numbers are in sectors: the length of one FAT and the reserved sectors before the
    // first.
    EXPECT_EQ(comp_FAT(disk.get(), &part, le16(&bs[22]), le16(&bs[14])), 0);
}

// ---------------------------------------------------------------- synthetic boot sectors

namespace {

// One volume with at most a small change. The patch runs after make_bs, so the remaining fields
// still describe the volume as it was built, and a result can be put down to the patched bytes.
struct BsCase {
    const char* name;
    FatParams params;
    std::function<void(std::vector<uint8_t>&)> patch;  // may be empty
    const char* log;                                   // expected in the log; "" = nothing checked
};

// Builds, patches and tests one case on a fresh disk. The log is compared as a substring, so other
// warnings may come with the expected one. c.log is dereferenced and must not be null.
void run_case(const BsCase& c, int expected)
{
    SCOPED_TRACE(c.name);
    DiskPtr disk = zero_disk();
    SynthBs s = make_bs(c.params);
    if (c.patch)
        c.patch(s.bytes);
    partition_record part = blank_part();
    // Must exist before the call below, or the messages would go to the previous stream.
    LogCapture log;
    EXPECT_EQ(run_test_fat(disk.get(), s.bytes, &part), expected);
    if (*c.log != '\0') {
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
}

// 2000, 8000 and 70000 clusters each lie well inside the range of their kind (below 4085, below
// 65525, and from there up), so a patched field does not tip the volume into another kind by a
// small shift of the data area.
FatParams p12() { FatParams p; p.style = Style::fat12; p.clusters = 2000; return p; }
FatParams p16() { return FatParams{}; }
FatParams p32() { FatParams p; p.style = Style::fat32; p.clusters = 70000; return p; }

}  // namespace

// The refusal tests mean something only if the unpatched volumes pass, and this shows that they
// do. It also checks make_bs against fat_get_layout, so an error in one of the two calculations
// shows up.
TEST(FatBootSector, BuilderMakesAcceptedVolumes)
{
    for (const FatParams& p : {p12(), p16(), p32()}) {
        DiskPtr disk = zero_disk();
        SynthBs s = make_bs(p);
        fat_layout l{};
        ASSERT_EQ(fat_get_layout(as_bs(s.bytes), &l), 0);
        EXPECT_EQ(l.cluster_count, p.clusters);
        EXPECT_EQ(l.volume_sectors, s.volume_sectors);
        EXPECT_EQ(l.data_start, s.data_start);
        partition_record part = blank_part();
        EXPECT_EQ(run_test_fat(disk.get(), s.bytes, &part), 0);
        EXPECT_EQ(part.part_size, s.volume_sectors * 512);
    }
}

TEST(FatBootSector, OneFieldCorruptionsAreRefused)
{
    // Gives a style with a cluster count of its own. The case below passes 0 clusters because its
    // patch replaces the size and the FAT length anyway.
    auto fp = [](Style st, uint32_t clusters) {
        FatParams p;
        p.style = st;
        p.clusters = clusters;
        return p;
    };
    // Several cases sit right at a limit. 70000 clusters are numbered 2 to 70001, so root cluster
    // 70002 is the first one too high. A FAT16 table cut from 32 to 31 sectors holds 7936 entries
    // where 8002 are needed. The cases with an empty log text check the return value alone.
    const BsCase cases[] = {
        {"no marker", p16(), [](auto& b) { b[510] = 0; }, ""},
        {"first byte not a jump", p16(), [](auto& b) { b[0] = 0x00; }, ""},
        {"zero FATs", p16(), [](auto& b) { b[16] = 0; }, ""},
        {"three FATs", p16(), [](auto& b) { b[16] = 3; }, ""},
        {"short jump without nop", p16(), [](auto& b) { b[2] = 0x00; }, "check_FAT: Bad jump in FAT partition\n"},
        {"zero sectors per cluster", p16(), [](auto& b) { b[13] = 0; },
         "check_FAT: Bad number of sectors per cluster\n"},
        {"3 sectors per cluster", p16(), [](auto& b) { b[13] = 3; }, "check_FAT: Bad number of sectors per cluster\n"},
        {"255 sectors per cluster", p32(), [](auto& b) { b[13] = 255; },
         "check_FAT: Bad number of sectors per cluster\n"},
        {"media 0xf7", p16(), [](auto& b) { b[21] = 0xF7; }, "check_FAT: Bad media descriptor (0xf7!=0xf8)\n"},
        {"media 0", p12(), [](auto& b) { b[21] = 0x00; }, "check_FAT: Bad media descriptor"},
        {"sector size differs from the disk", p16(), [](auto& b) { put_le16(&b[11], 1024); },
         "check_FAT: Incorrect number of bytes per sector 1024 (FAT) != 512 (HD)\n"},
        {"sector size 0", p32(), [](auto& b) { put_le16(&b[11], 0); },
         "check_FAT: Incorrect number of bytes per sector 0 (FAT) != 512 (HD)\n"},
        {"FAT12 without root entries", p12(), [](auto& b) { put_le16(&b[17], 0); },
         "check_FAT: Bad number of entries in root dir\n"},
        {"FAT12 root entries not a multiple of 16", p12(), [](auto& b) { put_le16(&b[17], 500); },
         "check_FAT: Bad number of entries in root dir\n"},
        {"FAT12 without sectors per FAT", p12(), [](auto& b) { put_le16(&b[22], 0); put_le32(&b[36], 0); },
         "check_FAT: Incorrect number of sectors per FAT\n"},
        {"FAT12 with 257 sectors per FAT", p12(), [](auto& b) { put_le16(&b[22], 257); },
         "check_FAT: Incorrect number of sectors per FAT\n"},
        {"FAT16 without sectors per FAT", p16(), [](auto& b) { put_le16(&b[22], 0); put_le32(&b[36], 0); },
         "check_FAT: Incorrect number of sectors per FAT\n"},
        {"FAT16 without root entries", p16(), [](auto& b) { put_le16(&b[17], 0); },
         "check_FAT: Bad number of entries in root dir\n"},
        {"FAT32 with root entries", p32(), [](auto& b) { put_le16(&b[17], 16); },
         "check_FAT: Bad number of entries in root dir\n"},
        {"FAT32 root cluster 0", p32(), [](auto& b) { put_le32(&b[44], 0); }, "Bad root_cluster\n"},
        {"FAT32 root cluster 1", p32(), [](auto& b) { put_le32(&b[44], 1); }, "Bad root_cluster\n"},
        {"FAT32 root cluster past the last", p32(), [](auto& b) { put_le32(&b[44], 70000 + 2); },
         "Bad root_cluster\n"},
        // A 16-bit size can only reach FAT32's cluster count with a FAT that
        // is far too short; the size test comes first.
        {"FAT32 with a 16-bit size", fp(Style::fat32, 0),
         [](auto& b) {
             // One FAT of one sector and one reserved sector put the data area at sector 2. 65535
             // - 2 = 65533 clusters then reach the FAT32 range, which starts at 65525, while the
             // size is in the 16-bit field.
             b[16] = 1;
             put_le16(&b[14], 1);
             put_le32(&b[36], 1);
             put_le32(&b[32], 0);
             put_le16(&b[19], 65535);
         },
         "check_FAT: Incorrect size of partition\n"},
        {"FAT shorter than its clusters need", [] { FatParams p = p16(); p.fat_extra = -1; return p; }(), nullptr,
         ""},
        {"FAT32 FAT shorter than its clusters need", [] { FatParams p = p32(); p.fat_extra = -1; return p; }(),
         nullptr, ""},
        // Data area one sector past the end: the count must not wrap into a
        // huge FAT32 volume.
        {"data area past the end", p32(),
         [](auto& b) {
             // The data area starts at 32 + 2 * 0x02000001 = 0x04000022, one sector beyond the
             // volume size stored below. A count wrapped to 0xFFFFFFFF would even pass the FAT
             // length test, because such a FAT holds 0x100000080 entries. The size test has to
             // catch it.
             const uint32_t fat_length = 0x02000001;
             put_le32(&b[36], fat_length);
             put_le32(&b[32], 32 + 2 * fat_length - 1);
         },
         "check_FAT: Incorrect size of partition\n"},
    };
    for (const BsCase& c : cases)
        run_case(c, 1);
}

TEST(FatBootSector, UnusualValuesOnlyWarn)
{
    // The counterpart to the refusals: these values are logged at most, and the volume is still
    // accepted. A near jump (0xE9) uses byte 2 as part of its offset, so it needs no nop there,
    // unlike the short jump. Root cluster 70001 is the last valid one for 70000 clusters.
    const BsCase cases[] = {
        {"media 0xf0", p16(), [](auto& b) { b[21] = 0xF0; }, "check_FAT: Unusual media descriptor (0xf0!=0xf8)\n"},
        {"media 0xf9", p12(), [](auto& b) { b[21] = 0xF9; }, "check_FAT: Unusual media descriptor (0xf9!=0xf8)\n"},
        {"near jump", p16(), [](auto& b) { b[0] = 0xE9; b[2] = 0x00; }, ""},
        {"one FAT", [] { FatParams p = p16(); p.fats = 1; return p; }(), nullptr,
         "check_FAT: Unusual, only one FAT\n"},
        {"FAT12 with 2 reserved sectors", [] { FatParams p = p12(); p.reserved = 2; return p; }(), nullptr,
         "check_FAT: Unusual number of reserved sectors 2 (FAT), should be 1.\n"},
        {"FAT12 sized by total_sect", [] { FatParams p = p12(); p.force_total_sect = true; return p; }(), nullptr,
         "check_FAT: Incorrect size of partition\n"},
        {"FAT32 version 1.0", p32(), [](auto& b) { b[42] = 1; }, "check_FAT: Bad FAT32 version, should be 0.0\n"},
        {"FAT16 marked FAT12", p16(), [](auto& b) { memcpy(&b[54], "FAT12   ", 8); }, "Should be marked as FAT16\n"},
        {"FAT32 unmarked", p32(), [](auto& b) { memset(&b[82], 0, 8); }, "Should be marked as FAT32\n"},
        {"FAT32 root in the last cluster", p32(), [](auto& b) { put_le32(&b[44], 70000 + 1); }, ""},
        {"other geometry", p16(), [](auto& b) { put_le16(&b[26], 16); put_le16(&b[24], 32); },
         "heads/cylinder 16 (FAT) != 255 (HD)\n"},
    };
    for (const BsCase& c : cases)
        run_case(c, 0);
}

TEST(FatBootSector, ClusterCountDecidesTheKind)
{
    // The rows stand on both sides of each limit: up to 4084 clusters is FAT12, 4085 to 65524 is
    // FAT16, and from 65525 on it is FAT32. In the last two rows the layout of one kind is paired
    // with the count of another.
    struct {
        Style style;
        uint32_t clusters;
        int result;
        uint32_t upart_type;
    } const cases[] = {
        {Style::fat12, 4084, 0, UP_FAT12},
        {Style::fat16, 4085, 0, UP_FAT16},
        {Style::fat16, 65524, 0, UP_FAT16},
        {Style::fat32, 65525, 0, UP_FAT32},
        // Neither the type text nor the FAT32 fields decide, only the count.
        {Style::fat16, 4084, 0, UP_FAT12},
        {Style::fat32, 65524, 1, UP_UNK},  // seen as FAT16: no 16-bit FAT length
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.clusters) + " clusters");
        FatParams p;
        p.style = c.style;
        p.clusters = c.clusters;
        SynthBs s = make_bs(p);
        DiskPtr disk = zero_disk();
        partition_record part = blank_part();
        EXPECT_EQ(run_test_fat(disk.get(), s.bytes, &part), c.result);
        EXPECT_EQ(part.upart_type, c.upart_type);
    }
}

// The boot sector gives 8097 sectors of 512 bytes. A partition may be larger than that and is then
// cut to the volume, but one that is a single sector smaller cannot hold it and is refused with
// its size left alone.
TEST(FatBootSector, PartitionSizeAgainstVolumeSize)
{
    const SynthBs s = make_bs(p16());
    const uint64_t volume = s.volume_sectors * 512;
    struct {
        const char* name;
        uint64_t part_size;
        int result;
        uint64_t after;
    } const cases[] = {
        {"unknown size takes the volume's", 0, 0, volume},
        {"equal", volume, 0, volume},
        {"larger partition is shrunk", volume + 10 * 512, 0, volume},
        {"smaller partition is refused", volume - 512, 1, volume - 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskPtr disk = zero_disk();
        partition_record part = blank_part(0, c.part_size);
        LogCapture log;
        EXPECT_EQ(run_test_fat(disk.get(), s.bytes, &part), c.result);
        EXPECT_EQ(part.part_size, c.after);
        // The message is expected for the refusal; shrinking a larger partition is not checked for
        // one.
        if (c.result) {
            EXPECT_NE(log.text().find("test_FAT size boot_sector"), std::string::npos);
        }
    }
}

// A return value of 1 does not mean the record is untouched. The FAT here has 546 sectors, or
// 69888 entries for 70000 clusters, and it is refused after the type and the reduced size have
// been stored. A caller that tries other file systems next must allow for this.
TEST(FatBootSector, LateRejectionKeepsTypeAndSize)
{
    FatParams p = p32();
    p.fat_extra = -1;
    SynthBs s = make_bs(p);
    DiskPtr disk = zero_disk();
    // Eight sectors larger than the volume, so the reduced size can be told from the one passed
    // in.
    partition_record part = blank_part(0, (s.volume_sectors + 8) * 512);
    EXPECT_EQ(run_test_fat(disk.get(), s.bytes, &part), 1);
    EXPECT_EQ(part.upart_type, UP_FAT32);
    EXPECT_EQ(part.part_size, s.volume_sectors * 512);
}

TEST(FatBootSector, CheckReadsThroughTheDisk)
{
    DiskPtr disk = zero_disk();
    SynthBs s = make_bs(p16());
    // Unlike the tests that pass the sector directly, this one puts it on the disk at the
    // partition's offset, because check_FAT does its own reading.
    auto& bytes = mem_disk_state_of(disk.get())->bytes;
    std::copy(s.bytes.begin(), s.bytes.end(), bytes.begin() + 4096);
    partition_record part = blank_part(4096);
    EXPECT_EQ(check_FAT(disk.get(), &part, 0), 0);
    EXPECT_EQ(part.upart_type, UP_FAT16);
    EXPECT_STREQ(part.fsname, "SYNTH");

    // A bad sector after the boot sector reads as zeros; the boot sector
    // itself must arrive.
    mem_disk_state_of(disk.get())->bad.push_back({4096 + 1024, 4096 + 1536, false});
    partition_record past = blank_part(4096);
    EXPECT_EQ(check_FAT(disk.get(), &past, 0), 0);
    EXPECT_EQ(past.upart_type, UP_FAT16);
    EXPECT_STREQ(past.fsname, "SYNTH");
    // Added to the earlier range and not in its place. Now the boot sector itself is affected, and
    // check_FAT must give up with a message.
    mem_disk_state_of(disk.get())->bad.push_back({4096, 4096 + 512, false});
    partition_record again = blank_part(4096);
    LogCapture log;
    EXPECT_EQ(check_FAT(disk.get(), &again, 1), 1);
    EXPECT_NE(log.text().find("check_FAT: can't read FAT boot sector\n"), std::string::npos);
}

// ---------------------------------------------------------------- labels

TEST(FatLabel, Fat12And16LabelFromBootSector)
{
    // Trailing blanks are cut and inner ones stay. A byte from 0x80 up, a control byte or a
    // forbidden character discards the whole label and not just that byte. A zero ends the label,
    // so the 0x01 and 0x02 after it do no harm. Without signature 0x29 the label field is not
    // used.
    struct {
        const char* name;
        std::vector<uint8_t> label;  // 11 bytes
        uint8_t signature;
        const char* fsname;
    } const cases[] = {
        {"blank padded", {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0x29, "DATA"},
        {"inner blank kept", {'M', 'Y', ' ', 'D', 'I', 'S', 'K', ' ', ' ', ' ', ' '}, 0x29, "MY DISK"},
        {"lower case", {'d', 'a', 't', 'a', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0x29, "data"},
        {"double-byte code page", {'D', 0xB0, 0xA1, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0x29, ""},
        {"byte 0x80", {0x80, 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0x29, ""},
        {"control byte", {'A', 0x07, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0x29, ""},
        {"forbidden *", {'A', '*', 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0x29, ""},
        {"forbidden |", {'A', '|', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0x29, ""},
        {"zero ends it", {'A', 'B', 0, 0x01, 0x02, ' ', ' ', ' ', ' ', ' ', ' '}, 0x29, "AB"},
        {"no extended signature", {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0x28, ""},
    };
    for (const auto& c : cases) {
        for (Style st : {Style::fat12, Style::fat16}) {
            SCOPED_TRACE(c.name);
            FatParams p = st == Style::fat12 ? p12() : p16();
            SynthBs s = make_bs(p);
            std::copy(c.label.begin(), c.label.end(), s.bytes.begin() + 43);
            s.bytes[38] = c.signature;
            DiskPtr disk = zero_disk();
            partition_record part = blank_part();
            // An old name is put in first, so an empty result shows that the field was cleared and
            // not merely left alone.
            snprintf(part.fsname, sizeof part.fsname, "OLD");
            // set_FAT_info goes by the type already in the record and does not work it out from
            // the boot sector, so the test has to set it.
            part.upart_type = st == Style::fat12 ? UP_FAT12 : UP_FAT16;
            EXPECT_EQ(set_FAT_info(disk.get(), as_bs(s.bytes), &part), 0);
            EXPECT_STREQ(part.fsname, c.fsname);
            EXPECT_STREQ(part.info, st == Style::fat12 ? "FAT12" : "FAT16");
        }
    }
}

TEST(FatLabel, UnknownTypeIsRefused)
{
    DiskPtr disk = zero_disk();
    SynthBs s = make_bs(p16());
    partition_record part = blank_part();
    // The boot sector is a valid FAT16 one, so the refusal can come only from the type in the
    // record.
    part.upart_type = UP_NTFS;
    LogCapture log;
    EXPECT_EQ(set_FAT_info(disk.get(), as_bs(s.bytes), &part), 1);
    EXPECT_NE(log.text().find("set_FAT_info unknown upart_type\n"), std::string::npos);
}

namespace {

// Makes a 32-byte directory entry from a name, which must supply 11 bytes, and an attribute byte.
// `first` replaces the first name byte, as 0xE5 does for a deleted entry. Since 0 means "keep the
// name", an end mark is built as 32 zero bytes instead.
std::vector<uint8_t> entry(const char* name11, uint8_t attr, uint8_t first = 0)
{
    std::vector<uint8_t> e(32, 0);
    memcpy(e.data(), name11, 11);
    if (first)
        e[0] = first;
    e[11] = attr;
    return e;
}

// A FAT32 volume at offset 0 of a zeroed disk whose root cluster holds `dir`.
struct Fat32WithRoot {
    // Writes the boot sector at the start of the disk and the entries one after another from the
    // root cluster on. The disk is much smaller than the volume the boot sector describes, but it
    // reaches past the root cluster, which is all these tests need.
    explicit Fat32WithRoot(const std::vector<std::vector<uint8_t>>& dir, uint32_t sector_size = 512,
                           const std::string& bs_label = "BOOTLABEL")
    {
        FatParams p = p32();
        p.sector_size = sector_size;
        p.label = bs_label;
        s = make_bs(p);
        disk = zero_disk(2 << 20, sector_size);
        auto& bytes = mem_disk_state_of(disk.get())->bytes;
        std::copy(s.bytes.begin(), s.bytes.end(), bytes.begin());
        // This holds because the root is cluster 2 and the partition starts at 0. With 512-byte
        // sectors it is 1126 * 512 = 576512.
        root_offset = s.data_start * sector_size;
        size_t at = root_offset;
        for (const auto& e : dir) {
            std::copy(e.begin(), e.end(), bytes.begin() + at);
            at += 32;
        }
        part = blank_part();
        // Set by hand because the label functions are mostly called without test_FAT running
        // first.
        part.upart_type = UP_FAT32;
    }
    SynthBs s;
    DiskPtr disk;
    uint64_t root_offset;
    partition_record part;
};

}  // namespace

TEST(FatLabel, Fat32LabelFromRootDirectory)
{
    const auto label = entry("ROOTLABEL  ", 0x08);
    const auto file = entry("HELLO   TXT", 0x20);
    // Attribute bit 0x08 marks a label, but 0x0F contains that bit too and means a long-name part,
    // so it must not count. The last label before the end mark decides. If that one is invalid,
    // the boot sector's label is used, not the earlier good one.
    struct {
        const char* name;
        std::vector<std::vector<uint8_t>> dir;
        const char* fsname;
    } const cases[] = {
        {"empty root falls back to the boot sector", {}, "BOOTLABEL"},
        {"label entry", {file, label}, "ROOTLABEL"},
        {"archive bit with label bit", {entry("ARCHIVED   ", 0x28)}, "ARCHIVED"},
        {"deleted label", {entry("XOOTLABEL  ", 0x08, 0xE5)}, "BOOTLABEL"},
        {"long-name part", {entry("Along name ", 0x0F)}, "BOOTLABEL"},
        {"plain file", {file}, "BOOTLABEL"},
        {"label after the end mark", {file, std::vector<uint8_t>(32, 0), label}, "BOOTLABEL"},
        {"later label wins", {label, file, entry("SECOND     ", 0x08)}, "SECOND"},
        {"invalid label", {entry("BAD\x80      ", 0x08)}, "BOOTLABEL"},
        {"invalid label after a good one", {label, entry("A:B        ", 0x08)}, "BOOTLABEL"},
        {"EFI", {entry("EFI        ", 0x08)}, "EFI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fat32WithRoot v(c.dir);
        EXPECT_EQ(set_FAT_info(v.disk.get(), as_bs(v.s.bytes), &v.part), 0);
        EXPECT_STREQ(v.part.fsname, c.fsname);
        EXPECT_STREQ(v.part.info, "FAT32");
    }
}

TEST(FatLabel, Fat32UnreadableRootUsesBootSectorLabel)
{
    Fat32WithRoot v({entry("ROOTLABEL  ", 0x08)});
    // Covers the root cluster, which is one sector long, so the label entry in it cannot be
    // reached.
    mem_disk_state_of(v.disk.get())->bad.push_back({v.root_offset, v.root_offset + 512, true});
    LogCapture log;
    // An unreadable root directory is not an error for the caller: the function still returns 0
    // and takes the boot sector's label.
    EXPECT_EQ(fat32_set_part_name(v.disk.get(), &v.part, as_bs(v.s.bytes)), 0);
    EXPECT_STREQ(v.part.fsname, "BOOTLABEL");
    EXPECT_NE(log.text().find("fat32_set_part_name() cannot read FAT32 root cluster.\n"), std::string::npos);
    EXPECT_NE(log.text().find("set_FAT_info: name from BS used\n"), std::string::npos);
}

TEST(FatLabel, Fat32InvalidLabelsEverywhereLeaveNone)
{
    // The root directory is empty and the boot sector's label has bytes above 0x7F, so neither
    // source gives a usable name. That leaves the name empty but is no failure.
    Fat32WithRoot v({}, 512, "A\xC4\xE3");
    EXPECT_EQ(fat32_set_part_name(v.disk.get(), &v.part, as_bs(v.s.bytes)), 0);
    EXPECT_STREQ(v.part.fsname, "");
}

// With 256-byte sectors a cluster holds 8 entries, not 16: the walk must stop
// at the end of what was read.
TEST(FatLabel, RootWalkStaysInsideSmallSectors)
{
    // Eight entries of 32 bytes fill the 256-byte sector completely, with no zero entry to mark
    // the end. Only the length of what was read can stop the walk.
    std::vector<std::vector<uint8_t>> dir(8, entry("FILE    TXT", 0x20));
    dir[3] = entry("SMALLSECT  ", 0x08);
    Fat32WithRoot v(dir, 256);
    ASSERT_EQ(test_FAT(v.disk.get(), as_bs(v.s.bytes), &v.part, 0, 0), 0);
    EXPECT_EQ(set_FAT_info(v.disk.get(), as_bs(v.s.bytes), &v.part), 0);
    EXPECT_STREQ(v.part.fsname, "SMALLSECT");
}

// The root cluster lies past 4 GiB: its byte position must not wrap.
TEST(FatLabel, RootClusterPositionIs64Bit)
{
    Fat32WithRoot v({});
    // Cluster 0x00900000 is 9437184, which gives sector 1126 + 9437182 = 9438308 of the volume.
    // With the 1 MiB partition offset that is byte 4833462272, just above what 32 bits hold.
    const uint32_t root = 0x00900000;
    put_le32(&v.s.bytes[44], root);
    v.part.part_offset = 1 << 20;
    mem_disk_state* st = mem_disk_state_of(v.disk.get());
    // Clears the recorded reads, so the single entry checked below belongs to the call under test.
    st->stats.log.clear();
    EXPECT_EQ(fat32_set_part_name(v.disk.get(), &v.part, as_bs(v.s.bytes)), 0);
    const uint64_t want = v.part.part_offset + (v.s.data_start + uint64_t{root - 2}) * 512;
    ASSERT_GT(want, 0xFFFFFFFFull);
    ASSERT_EQ(st->stats.log.size(), 1u);
    EXPECT_EQ(st->stats.log[0].first, want);
    // The position lies far beyond the end of the small disk, so no root entry can be found and
    // the boot sector's label is used.
    EXPECT_STREQ(v.part.fsname, "BOOTLABEL");
}

TEST(FatLabel, LabelValidity)
{
    EXPECT_TRUE(fat_label_is_valid("NO NAME", 11));
    // Lower case, "~" and 0x7F are accepted, and an empty label counts as valid.
    EXPECT_TRUE(fat_label_is_valid("a~b\x7f", 11));
    EXPECT_TRUE(fat_label_is_valid("", 11));
    for (const char* bad : {"\"", "*", "/", ":", "<", ">", "?", "\\", "|", "\x1f", "\x80", "\xff"}) {
        // Going through uint8_t keeps bytes such as 0x80 positive, and the unsigned type makes the
        // trace show a number instead of a raw character.
        SCOPED_TRACE(static_cast<unsigned>(static_cast<uint8_t>(bad[0])));
        EXPECT_FALSE(fat_label_is_valid((std::string("AB") + bad).c_str(), 11));
    }
    // Only the first `len` bytes count.
    EXPECT_TRUE(fat_label_is_valid("ABCDEFGHIJK*", 11));
}

// ---------------------------------------------------------------- partition search

TEST(FatRecover, IntelTypeAndGptType)
{
    // One cylinder is 255 * 63 sectors, 8225280 bytes. Cylinders count from 0, so a volume ending
    // at 1025 * kCylinder has its last sector in cylinder 1024, and one sector more puts it in
    // 1025. That step changes the type from 0x06 to 0x0E and from 0x0B to 0x0C.
    constexpr uint64_t kCylinder = 255ull * 63 * 512;
    struct {
        const char* name;
        // The FAT16 rows with 65000 clusters give 65541 sectors, too many for the 16-bit size
        // field, and so get 0x06 or 0x0E. The default volume fits that field and stays 0x04 even
        // 2000 cylinders out.
        FatParams params;
        // part_offset from the volume's size in bytes
        std::function<uint64_t(uint64_t)> offset;
        uint32_t part_type;
        // The EFI GUID needs the label "EFI" exactly: "efi" and "EFISYS" get basic data. The label
        // changes the GUID but not part_type.
        const std::vector<uint8_t>* guid;
    } const cases[] = {
        {"FAT12", p12(), [](uint64_t) { return 2048ull * 512; }, 0x01, &kBasicData},
        {"FAT16 with 16-bit size, far out", p16(), [](uint64_t) { return 2000 * kCylinder; }, 0x04, &kBasicData},
        {"FAT16 ending in cylinder 1024", [] { FatParams p = p16(); p.clusters = 65000; return p; }(),
         [](uint64_t size) { return 1025 * kCylinder - size; }, 0x06, &kBasicData},
        {"FAT16 ending in cylinder 1025", [] { FatParams p = p16(); p.clusters = 65000; return p; }(),
         [](uint64_t size) { return 1025 * kCylinder - size + 512; }, 0x0E, &kBasicData},
        {"FAT32 ending in cylinder 1024", p32(), [](uint64_t size) { return 1025 * kCylinder - size; }, 0x0B,
         &kBasicData},
        {"FAT32 ending in cylinder 1025", p32(), [](uint64_t size) { return 1025 * kCylinder - size + 512; }, 0x0C,
         &kBasicData},
        {"FAT32 labelled EFI", [] { FatParams p = p32(); p.label = "EFI"; return p; }(),
         [](uint64_t) { return 2048ull * 512; }, 0x0B, &kEfiSystem},
        {"FAT32 labelled efi", [] { FatParams p = p32(); p.label = "efi"; return p; }(),
         [](uint64_t) { return 2048ull * 512; }, 0x0B, &kBasicData},
        {"FAT32 labelled EFISYS", [] { FatParams p = p32(); p.label = "EFISYS"; return p; }(),
         [](uint64_t) { return 2048ull * 512; }, 0x0B, &kBasicData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SynthBs s = make_bs(c.params);
        const uint64_t size = s.volume_sectors * 512;
        // Some offsets lie far beyond this disk, and nearer ones find zeros where the root
        // directory would be. Either way the FAT32 label comes from the boot sector.
        DiskPtr disk = zero_disk(4 << 20);
        partition_record part = blank_part(c.offset(size));
        ASSERT_EQ(recover_FAT(disk.get(), as_bs(s.bytes), &part, 1, 0, 0), 0);
        EXPECT_EQ(part.part_size, size);
        EXPECT_EQ(part.part_type, c.part_type);
        EXPECT_EQ(guid_of(part), *c.guid);
        EXPECT_EQ(part.sb_offset, 0u);
    }
}

TEST(FatRecover, RefusedBootSectorAndImpossibleBackup)
{
    DiskPtr disk = zero_disk();
    SynthBs bad = make_bs(p16());
    // Zero sectors per cluster is refused by test_FAT, and recover_FAT must pass that refusal on.
    bad.bytes[13] = 0;
    partition_record part = blank_part(1 << 20);
    EXPECT_EQ(recover_FAT(disk.get(), as_bs(bad.bytes), &part, 0, 0, 0), 1);

    // A backup boot sector needs six sectors of volume before it.
    SynthBs s = make_bs(p32());
    // The backup copy lies 3072 bytes into its volume, so one found at byte 1024 would need a
    // start before the beginning of the disk.
    partition_record early = blank_part(1024);
    EXPECT_EQ(recover_FAT(disk.get(), as_bs(s.bytes), &early, 0, 0, 1), 1);
}

// ---------------------------------------------------------------- FAT entries

namespace {

// Entries are 12 bits long, so entry c starts at byte c + c / 2 and shares a byte with a
// neighbour, whose half is kept by the masks. Storing 0xABC in cluster 3 goes to bytes 4 and 5:
// 0xC into the high half of byte 4, 0xAB into byte 5. v must fit in 12 bits.
void put_fat12(uint8_t* fat, uint32_t c, uint16_t v)
{
    uint8_t* p = fat + c + c / 2;
    if (c & 1) {
        p[0] = static_cast<uint8_t>((p[0] & 0x0F) | ((v & 0x0F) << 4));
        p[1] = static_cast<uint8_t>(v >> 4);
    } else {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>((p[1] & 0xF0) | ((v >> 8) & 0x0F));
    }
}

}  // namespace

TEST(FatEntry, ReadsEachKindAcrossSectorBoundaries)
{
    // A partition offset and a FAT start other than 0, so leaving either out of the calculation
    // reads the wrong place. The FAT begins at byte 8192 + 3 * 512 = 9728.
    constexpr uint64_t kPart = 8192;
    constexpr uint32_t kFatStart = 3;
    // The clusters are picked around the end of the first 512-byte sector: 341 + 170 = 511 for
    // FAT12, 256 * 2 = 512 for FAT16 and 128 * 4 = 512 for FAT32.
    struct {
        uint32_t type;
        uint32_t cluster;
        uint32_t stored;
        uint32_t expected;
    } const cases[] = {
        {UP_FAT12, 2, 0x003, 0x003},
        {UP_FAT12, 3, 0xABC, 0xABC},
        {UP_FAT12, 340, 0x155, 0x155},  // even, bytes 510-511
        {UP_FAT12, 341, 0x2AA, 0x2AA},  // odd, bytes 511-512: spans two sectors
        {UP_FAT12, 342, 0xFFF, 0xFFF},
        {UP_FAT16, 2, 0x0003, 0x0003},
        {UP_FAT16, 255, 0xFFF7, 0xFFF7},
        {UP_FAT16, 256, 0x1234, 0x1234},  // first entry of the second sector
        {UP_FAT32, 2, 0x00000003, 0x00000003},
        {UP_FAT32, 127, 0x0FFFFFFF, 0x0FFFFFFF},
        {UP_FAT32, 128, 0xF0000005, 0x00000005},  // top four bits are reserved
        {UP_FAT32, 129, 0xAFFFFFF8, 0x0FFFFFF8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " cluster " + std::to_string(c.cluster));
        DiskPtr disk = zero_disk();
        uint8_t* fat = mem_disk_state_of(disk.get())->bytes.data() + kPart + kFatStart * 512;
        // Neighbours set, so a wrong half or a wrong shift shows.
        for (uint32_t n : {c.cluster - 1, c.cluster + 1}) {
            if (c.type == UP_FAT12)
                put_fat12(fat, n, 0xFFF);
            else if (c.type == UP_FAT16)
                put_le16(fat + 2 * n, 0xFFFF);
            else
                put_le32(fat + 4 * n, 0xFFFFFFFF);
        }
        // The entry is written after its neighbours. For FAT12 this relies on put_fat12 leaving
        // the shared half byte alone, so the neighbours keep their ones.
        if (c.type == UP_FAT12)
            put_fat12(fat, c.cluster, static_cast<uint16_t>(c.stored));
        else if (c.type == UP_FAT16)
            put_le16(fat + 2 * c.cluster, static_cast<uint16_t>(c.stored));
        else
            put_le32(fat + 4 * c.cluster, c.stored);
        partition_record part = blank_part(kPart);
        EXPECT_EQ(get_next_cluster(disk.get(), &part, c.type, kFatStart, c.cluster), c.expected);
    }
}

TEST(FatEntry, Fat12Cluster3IsHighBitsOfByte4)
{
    DiskPtr disk = zero_disk();
    uint8_t* fat = mem_disk_state_of(disk.get())->bytes.data();
    // The bytes are written by hand, so this test does not depend on put_fat12. Cluster 3 reads
    // 0x1234 from bytes 4 and 5 and drops the low four bits, giving 0x123. Cluster 2 reads 0x3400
    // from bytes 3 and 4 and keeps the low twelve, giving 0x400.
    fat[4] = 0x34;
    fat[5] = 0x12;
    partition_record part = blank_part();
    EXPECT_EQ(get_next_cluster(disk.get(), &part, UP_FAT12, 0, 3), 0x123u);
    EXPECT_EQ(get_next_cluster(disk.get(), &part, UP_FAT12, 0, 2), 0x400u);  // low 12 bits at byte 3
}

// Entries far out: the sector's byte position must be computed in 64 bits.
TEST(FatEntry, FarClustersAreReadAtTheirTrueOffset)
{
    constexpr uint64_t kPart = 4096;
    // The FAT12 entry lies at byte 0xFFFFFFFF + 0x7FFFFFFF, which already exceeds 32 bits before
    // the sector is worked out. The leading 1 in each offset is the reserved sector. FAT12 reads
    // 1024 bytes, two sectors, because an entry can cross a sector end; the other kinds read one.
    struct {
        uint32_t type;
        uint32_t cluster;
        uint64_t offset;
        uint32_t count;
    } const cases[] = {
        {UP_FAT12, 0xFFFFFFFF, kPart + (1 + (0xFFFFFFFFull + 0x7FFFFFFF) / 512) * 512, 1024},
        {UP_FAT16, 0xFFFFFFFF, kPart + (1 + 0xFFFFFFFFull / 256) * 512, 512},
        {UP_FAT32, 0x0FFFFFFF, kPart + (1 + 0x0FFFFFFFull / 128) * 512, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        DiskPtr disk = zero_disk();
        mem_disk_state* st = mem_disk_state_of(disk.get());
        partition_record part = blank_part(kPart);
        LogCapture log;
        EXPECT_EQ(get_next_cluster(disk.get(), &part, c.type, 1, c.cluster), 0u);  // past the end of the disk
        // A read is logged even though it fails, so the test can check the position without a disk
        // of that size.
        ASSERT_EQ(st->stats.log.size(), 1u);
        EXPECT_EQ(st->stats.log[0].first, c.offset);
        EXPECT_EQ(st->stats.log[0].second, c.count);
        EXPECT_NE(log.text().find("get_next_cluster read error\n"), std::string::npos);
    }
}

TEST(FatEntry, ErrorsGiveZero)
{
    DiskPtr disk = zero_disk();
    // Filled with ones, so an entry read by mistake would not be 0. The zeros expected below can
    // then come only from the error paths.
    memset(mem_disk_state_of(disk.get())->bytes.data(), 0xFF, 4096);
    partition_record part = blank_part();
    {
        LogCapture log;
        EXPECT_EQ(get_next_cluster(disk.get(), &part, UP_NTFS, 0, 2), 0u);
        EXPECT_NE(log.text().find("fat get_next_cluster unknown fat type\n"), std::string::npos);
    }
    // Covers the FAT sector that holds cluster 2, so the failure now comes from the read and not
    // from the type.
    mem_disk_state_of(disk.get())->bad.push_back({0, 512, true});
    EXPECT_EQ(get_next_cluster(disk.get(), &part, UP_FAT16, 0, 2), 0u);
    // Sectors too small to hold one entry: no division by zero.
    for (uint32_t ss : {1u, 2u}) {
        DiskPtr tiny = zero_disk(4096, ss);
        EXPECT_EQ(get_next_cluster(tiny.get(), &part, UP_FAT32, 0, 7), 0u);
    }
}

// ---------------------------------------------------------------- FAT copies

TEST(FatCopies, ComparedOverTheFirstThousandSectors)
{
    constexpr uint32_t kReserved = 4;
    // The log texts show that the FATs are compared in runs of 16 sectors: a difference in sector
    // 20 is reported as 16-31, and one in sector 39 as the shorter last run 32-39. A difference in
    // sector 1050 lies beyond the compared part, so the copies count as equal.
    struct {
        const char* name;
        uint32_t fat_length;
        int64_t differs_at;  // byte within FAT 2, -1 = none
        bool fat2_unreadable;
        int result;
        const char* log;
    } const cases[] = {
        {"equal", 40, -1, false, 0, ""},
        {"differ in sector 20", 40, 20 * 512 + 7, false, 1, "FAT differs, FAT sectors=16-31/40\n"},
        {"differ in the last sector", 40, 39 * 512, false, 1, "FAT differs, FAT sectors=32-39/40\n"},
        {"differ past sector 1000", 1100, 1050 * 512, false, 0, ""},
        {"FAT 2 unreadable", 40, -1, true, 1, "comp_FAT: can't read FAT2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskPtr disk = zero_disk(2 << 20);
        mem_disk_state* st = mem_disk_state_of(disk.get());
        // FAT 2 follows the reserved sectors and FAT 1. With 40 sectors per FAT it starts at (4 +
        // 40) * 512 = 22528.
        const uint64_t fat2 = (kReserved + c.fat_length) * 512ull;
        // Both FATs are zeros until now, so this one byte is their only difference.
        if (c.differs_at >= 0)
            st->bytes[fat2 + c.differs_at] = 1;
        // The second sector of FAT 2, so the comparison starts on a readable sector but cannot
        // complete its read.
        if (c.fat2_unreadable)
            st->bad.push_back({fat2 + 512, fat2 + 1024, true});
        partition_record part = blank_part();
        LogCapture log;
        EXPECT_EQ(comp_FAT(disk.get(), &part, c.fat_length, kReserved), c.result);
        if (*c.log != '\0') {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
    }
}

// ---------------------------------------------------------------- FAT partitions

TEST(FatPartition, IntelTypesCountOnlyOnIntelTables)
{
    // Either sign is enough: a FAT type byte in an Intel table, the hidden forms such as 0x11 and
    // 0x1C included, or a detected FAT file system with any table. With GPT, no table or a null
    // arch the number in part_type has no say. exFAT does not count as FAT.
    struct {
        const arch_record* arch;
        uint32_t part_type;
        uint32_t upart_type;
        int fat;
    } const cases[] = {
        {&arch_intel, 0x01, UP_UNK, 1},  {&arch_intel, 0x11, UP_UNK, 1},  {&arch_intel, 0x04, UP_UNK, 1},
        {&arch_intel, 0x06, UP_UNK, 1},  {&arch_intel, 0x0E, UP_UNK, 1},  {&arch_intel, 0x14, UP_UNK, 1},
        {&arch_intel, 0x16, UP_UNK, 1},  {&arch_intel, 0x1E, UP_UNK, 1},  {&arch_intel, 0x0B, UP_UNK, 1},
        {&arch_intel, 0x0C, UP_UNK, 1},  {&arch_intel, 0x1B, UP_UNK, 1},  {&arch_intel, 0x1C, UP_UNK, 1},
        {&arch_intel, 0x07, UP_NTFS, 0}, {&arch_intel, 0x83, UP_UNK, 0},  {&arch_intel, 0x0F, UP_UNK, 0},
        {&arch_intel, 0x83, UP_FAT32, 1}, {&arch_gpt, 0x0C, UP_UNK, 0},   {&arch_gpt, 0x06, UP_FAT16, 1},
        {&arch_none, 0x01, UP_UNK, 0},   {&arch_none, 0, UP_FAT12, 1},    {nullptr, 0x0B, UP_UNK, 0},
        {&arch_gpt, 0, UP_EXFAT, 0},
    };
    for (const auto& c : cases) {
        // The arch may be null in the table, so its name is read only when there is one.
        SCOPED_TRACE(std::string(c.arch ? c.arch->name : "none") + " " + std::to_string(c.part_type) + " " +
                     std::to_string(c.upart_type));
        partition_record part = blank_part(0, 0, c.arch);
        part.part_type = c.part_type;
        part.upart_type = c.upart_type;
        EXPECT_EQ(part_is_fat(&part), c.fat);
    }
}

// ---------------------------------------------------------------- OS/2 Boot Manager

TEST(Os2BootManager, RecognisedByMarkerAndTypeText)
{
    // The boot manager is told from a FAT volume by its type text: "FAT" followed by blanks alone,
    // where a FAT16 volume has "FAT16". The 0xAA55 marker is needed as well, and a failed read
    // counts as not recognised.
    struct {
        const char* name;
        const char* text;
        bool marker;
        bool unreadable;
        int result;
    } const cases[] = {
        {"boot manager", "FAT     ", true, false, 0},
        {"FAT16 volume", "FAT16   ", true, false, 1},
        {"no marker", "FAT     ", false, false, 1},
        {"unreadable", "FAT     ", true, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskPtr disk = zero_disk();
        mem_disk_state* st = mem_disk_state_of(disk.get());
        uint8_t* s = st->bytes.data() + 8192;
        memcpy(s + 54, c.text, 8);
        if (c.marker)
            put_le16(s + 510, 0xAA55);
        if (c.unreadable)
            st->bad.push_back({8192, 8192 + 512, true});
        partition_record part = blank_part(8192);
        // The text put in here must survive both outcomes, which shows that check_OS2MB leaves
        // info alone.
        snprintf(part.info, sizeof part.info, "kept");
        EXPECT_EQ(check_OS2MB(disk.get(), &part, 1), c.result);
        EXPECT_EQ(part.upart_type, c.result == 0 ? UP_OS2MB : UP_UNK);
        EXPECT_STREQ(part.info, "kept");
    }
}

// ---------------------------------------------------------------- sector sizes below 512

// Disks whose sectors are smaller than a boot sector: the whole 512 bytes are
// read, never looked at past what was read.
TEST(FatSmallSectors, WholeBootSectorIsRead)
{
    {
        // With 128-byte sectors the boot sector spans four of them. The label at byte 43 is in the
        // first, but the marker at 510 is in the fourth, so reading a single sector would not be
        // enough.
        FatParams p = p16();
        p.sector_size = 128;
        SynthBs s = make_bs(p);
        DiskPtr disk = zero_disk(2 << 20, 128);
        std::copy(s.bytes.begin(), s.bytes.end(), mem_disk_state_of(disk.get())->bytes.begin() + 1024);
        partition_record part = blank_part(1024);
        EXPECT_EQ(check_FAT(disk.get(), &part, 2), 0);
        EXPECT_EQ(part.upart_type, UP_FAT16);
        EXPECT_STREQ(part.fsname, "SYNTH");
    }
    {
        DiskPtr disk = zero_disk(4096, 256);
        uint8_t* s = mem_disk_state_of(disk.get())->bytes.data() + 1024;
        memcpy(s + 54, "FAT     ", 8);
        put_le16(s + 510, 0xAA55);  // in the disk's second sector of the partition
        partition_record part = blank_part(1024);
        EXPECT_EQ(check_OS2MB(disk.get(), &part, 0), 0);
        EXPECT_EQ(part.upart_type, UP_OS2MB);
    }
}

TEST(FatBootSector, FieldAccessors)
{
    SynthBs s = make_bs(p12());
    // Apart from the sector size, the values have two different nonzero bytes, so swapped or
    // dropped bytes would show. 0x0200 is stored as 00 02 and would read as 2 if swapped.
    put_le16(&s.bytes[11], 0x0200);
    put_le16(&s.bytes[17], 0x1234);
    put_le16(&s.bytes[19], 0xBEEF);
    EXPECT_EQ(fat_sector_size(as_bs(s.bytes)), 0x200u);
    EXPECT_EQ(fat_dir_entries(as_bs(s.bytes)), 0x1234u);
    EXPECT_EQ(fat_sectors(as_bs(s.bytes)), 0xBEEFu);
}
