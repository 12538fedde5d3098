// File-system record formats: FAT boot sectors ("fat"), a directory's first
// cluster ("fatdir"), runs of directory entries ("fatseg") and MFT records
// ("mft"). Real structures are read from the fixture images; damaged ones are
// made from them or byte by byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "carve.h"
#include "endian.h"
#include "file_hint.h"
#include "formats.h"
#include "kvfiletype.h"
#include "signature.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads `count` bytes at byte `offset` of a fixture image. The checks are EXPECTs because gtest's
// fatal ASSERTs need a void function, so after a failed open or a short read the caller still gets
// a full-length buffer. The bytes that were not read are zero, and indexing the result stays in
// range as long as `count` covers the field.
Bytes read_image(const std::string& image, uint64_t offset, size_t count)
{
    std::ifstream in(std::string(KV_IMAGE_DIR) + "/" + image, std::ios::binary);
    EXPECT_TRUE(in.good()) << image;
    Bytes out(count);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
    EXPECT_EQ(static_cast<size_t>(in.gcount()), count) << image << " @" << offset;
    return out;
}

// The FAT volumes of the fixtures: image, start, size.
struct FatVolume {
    const char* image;
    // In bytes from the start of the image. cluster_offset and root_offset add it in, so their
    // results can go straight to read_image.
    uint64_t offset;
    // In bytes; this is the value the "fat" check has to deliver as expected_size.
    uint64_t size;
};
// The order matters: FileTypesByNameAnswerYesOrNo takes the fat32.img row as kFatVolumes[3], so a
// row inserted before it would give that test the wrong start.
const FatVolume kFatVolumes[] = {
    {"mbr.img", 1048576, 16777216},   // FAT16
    {"mbr.img", 35651584, 41943040},  // FAT32, logical
    {"gpt.img", 1048576, 8388608},    // FAT12
    {"fat32.img", 0, 41943040},       // FAT32, whole disk
};

// Disk offset of cluster `cluster` of a FAT volume whose boot sector is `bs`.
uint64_t cluster_offset(const FatVolume& v, const Bytes& bs, uint32_t cluster)
{
    // The sector size scales everything below: the sums are kept in sectors and turned into bytes
    // only in the return line.
    const uint64_t ss = le16(&bs[11]);
    const uint64_t spc = bs[13];
    // FAT12 and FAT16 keep the FAT length in the 16-bit field at 22. FAT32 leaves that field 0 and
    // uses the 32-bit one at 36.
    const uint64_t fat_len = le16(&bs[22]) ? le16(&bs[22]) : le32(&bs[36]);
    // The fixed root directory rounded up to whole sectors. With 512 entries and 512-byte sectors,
    // (16384 + 511) / 512 = 32. FAT32 has 0 entries here, which gives 511 / 512 = 0, so one
    // formula serves all three types.
    const uint64_t root_sectors = (le16(&bs[17]) * 32ULL + ss - 1) / ss;
    // Order on disk: reserved sectors, the FAT copies, the fixed root directory, then the data
    // area.
    const uint64_t data = le16(&bs[14]) + bs[16] * fat_len + root_sectors;
    // Cluster numbers start at 2, the first cluster of the data area. `cluster` must be at least
    // 2, because the unsigned subtraction would wrap for 0 or 1.
    return v.offset + (data + (cluster - 2) * spc) * ss;
}

// Disk offset of the root directory's first sector.
uint64_t root_offset(const FatVolume& v, const Bytes& bs)
{
    // No fixed root entries means FAT32, whose root is an ordinary cluster chain starting at the
    // cluster stored at 44. Otherwise the root lies directly behind the last FAT copy, and the
    // 16-bit FAT length is the one in use.
    if (le16(&bs[17]) == 0)
        return cluster_offset(v, bs, le32(&bs[44]));
    const uint64_t ss = le16(&bs[11]);
    return v.offset + (le16(&bs[14]) + bs[16] * static_cast<uint64_t>(le16(&bs[22]))) * ss;
}

// First cluster of the root entry named `name83` (11 bytes).
uint32_t root_entry_cluster(const Bytes& root, const char* name83)
{
    // Steps through whole 32-byte entries only, so a partial entry at the end is not read. The
    // tests pass one 512-byte sector, so the name has to be among the first 16 entries.
    for (size_t at = 0; at + 32 <= root.size(); at += 32) {
        // The name is compared as 11 raw bytes, padding blanks included, which also lets a deleted
        // entry be found by its E5 first byte. The cluster number is split: low half at 26, high
        // half at 20.
        if (memcmp(&root[at], name83, 11) == 0)
            return le16(&root[at + 26]) | (static_cast<uint32_t>(le16(&root[at + 20])) << 16);
    }
    ADD_FAILURE() << "no entry " << name83;
    // Cluster 2 is the lowest valid number, so after the reported failure cluster_offset can still
    // compute without wrapping.
    return 2;
}

// Runs the check on a heap copy of exactly the buffer's size, so that a read
// past it is caught under the address sanitiser.
int run_check(header_check_fn check, const Bytes& buffer, const carve_record* current, carve_record* candidate)
{
    // One byte is allocated for an empty buffer because malloc(0) may return null; the check is
    // still told the size is 0.
    auto* copy = static_cast<uint8_t*>(malloc(buffer.empty() ? 1 : buffer.size()));
    if (!buffer.empty())
        memcpy(copy, buffer.data(), buffer.size());
    // The copy is freed right after this call, so tests look only at the return value and at what
    // the check put into `candidate`.
    const int r = check(copy, static_cast<uint32_t>(buffer.size()), 0, current, candidate);
    free(copy);
    return r;
}

// Shared state of the tests: the format statistics built for the one enabled type, the record of
// the file that is open (`current_`) and the record a check fills in (`candidate_`). A test either
// calls enable_only and then lookup, which goes through the signature index, or takes the bare
// function from check_of and runs it with run_check.
class FsFormats : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_file_recovery(&current_);
        clear_file_recovery(&candidate_);
    }
    // The enabled flags, the registry and the index are global, so they are reset here; otherwise
    // one test's format would still be active in the next.
    void TearDown() override
    {
        free(stats_);
        DisableAllFileTypes();
        free_signature_registry();
        free_signature_index();
    }

    // Can be called repeatedly in one test, as SignaturesAsFiled does: the previous statistics and
    // index are released before new ones are built. All types are switched off first, so a later
    // lookup can only answer with `ext` or with nothing.
    void enable_only(const char* ext)
    {
        free(stats_);
        free_signature_index();
        DisableAllFileTypes();
        SetFileTypeEnabled(ext, 1);
        stats_ = build_format_statistics(file_type_list);
    }

    // The hint of the format that the index finds at the start of `buffer`
    // (a heap copy of its exact size); NULL when none.
    const file_hint* lookup(const Bytes& buffer)
    {
        // Cleared before each lookup, so that the fields a test inspects come from this buffer and
        // not from an earlier hit. `current_` is left alone, because NoNewMftFileInsideAnOpenOne
        // sets it on purpose.
        clear_file_recovery(&candidate_);
        auto* copy = static_cast<uint8_t*>(malloc(buffer.size()));
        memcpy(copy, buffer.data(), buffer.size());
        format_stats* found =
            signature_lookup(copy, static_cast<uint32_t>(buffer.size()), 0, &current_, &candidate_);
        free(copy);
        return found != nullptr ? found->hint : nullptr;
    }

    // The first header check of the format's index entries that accepts, run
    // directly (the check each signature carries).
    header_check_fn check_of(const char* ext)
    {
        // Leaves `ext` as the only enabled format, so whichever entry is met first in the index
        // belongs to it.
        enable_only(ext);
        // The groups form a ring closed by signature_index itself, so the walk ends on coming back
        // to it. A bucket is a ring as well, and an empty one points to itself.
        for (const signature_group* g = signature_index.next; g != &signature_index; g = g->next) {
            for (const auto& bucket : g->buckets) {
                if (bucket.next != &bucket)
                    return bucket.next->check;
            }
        }
        ADD_FAILURE() << "no signature for " << ext;
        return nullptr;
    }

    // Allocated by build_format_statistics and released with free, in enable_only and in TearDown.
    // It is null until the first enable_only, which free accepts.
    format_stats* stats_ = nullptr;
    carve_record current_{};
    carve_record candidate_{};
};

// ---------------------------------------------------------------- fat

TEST_F(FsFormats, RealBootSectorsAreFoundWithTheVolumeSize)
{
    enable_only("fat");
    for (const FatVolume& v : kFatVolumes) {
        const Bytes bs = read_image(v.image, v.offset, 4096);
        ASSERT_EQ(lookup(bs), &fat_hint) << v.image << " @" << v.offset;
        EXPECT_STREQ(candidate_.carved_ext, "fat");
        EXPECT_EQ(candidate_.expected_size, v.size) << v.image << " @" << v.offset;
        EXPECT_EQ(candidate_.block_check, &block_check_stop_at_expected);
    }
}

// Each case changes one structure that the check accepts, so a refusal can be put down to that
// change alone.
TEST_F(FsFormats, DamagedBootSectorsAreRefused)
{
    const header_check_fn check = check_of("fat");
    // check_of reports a missing signature without stopping the test, so this has to stop it
    // before a null function is called.
    ASSERT_NE(check, nullptr);
    const Bytes fat16 = read_image("mbr.img", 1048576, 512);
    const Bytes fat32 = read_image("fat32.img", 0, 512);
    const Bytes fat12 = read_image("gpt.img", 1048576, 512);
    struct Case {
        const char* what;
        const Bytes* base;
        std::function<void(Bytes&)> damage;
    };
    // Values are chosen to break one rule each. 520 bytes a sector and 3 sectors a cluster are not
    // powers of two. A 16-bit root entry count or sector count belongs to FAT12 and FAT16 and has
    // to be 0 on FAT32. The last case needs two writes: 65535 reserved sectors in a volume of only
    // 1000 sectors puts the data area behind the end.
    const Case cases[] = {
        {"marker", &fat16, [](Bytes& b) { b[511] = 0x55; }},
        {"first byte", &fat16, [](Bytes& b) { b[0] = 0x00; }},
        {"three FATs", &fat16, [](Bytes& b) { b[16] = 3; }},
        {"no FAT", &fat32, [](Bytes& b) { b[16] = 0; }},
        {"short jump without nop", &fat16, [](Bytes& b) { b[2] = 0x00; }},
        {"520-byte sectors", &fat16, [](Bytes& b) { put_le16(&b[11], 520); }},
        {"no sector size", &fat32, [](Bytes& b) { put_le16(&b[11], 0); }},
        {"3 sectors a cluster", &fat16, [](Bytes& b) { b[13] = 3; }},
        {"no sectors a cluster", &fat32, [](Bytes& b) { b[13] = 0; }},
        {"media F5", &fat16, [](Bytes& b) { b[21] = 0xF5; }},
        {"FAT12 root entries 0", &fat12, [](Bytes& b) { put_le16(&b[17], 0); }},
        {"FAT12 FAT of 257 sectors", &fat12, [](Bytes& b) { put_le16(&b[22], 257); }},
        {"FAT16 root entries 15", &fat16, [](Bytes& b) { put_le16(&b[17], 15); }},
        {"FAT16 FAT too short", &fat16, [](Bytes& b) { put_le16(&b[22], 8); }},
        {"FAT32 root entries", &fat32, [](Bytes& b) { put_le16(&b[17], 512); }},
        {"FAT32 16-bit sector count", &fat32, [](Bytes& b) { put_le16(&b[19], 1); }},
        {"FAT32 root cluster 1", &fat32, [](Bytes& b) { put_le32(&b[44], 1); }},
        {"FAT32 root cluster past the end", &fat32, [](Bytes& b) { put_le32(&b[44], 0x7FFFFFFF); }},
        {"FAT32 FAT too short", &fat32, [](Bytes& b) { put_le32(&b[36], 100); }},
        {"data area past the end", &fat32, [](Bytes& b) { put_le16(&b[14], 0xFFFF); put_le32(&b[32], 1000); }},
    };
    for (const Case& c : cases) {
        // A fresh copy per case, so damage does not add up and the base stays intact for the next
        // case that uses it.
        Bytes b = *c.base;
        ASSERT_EQ(run_check(check, b, &current_, &candidate_), 1) << c.what << " (undamaged)";
        c.damage(b);
        EXPECT_EQ(run_check(check, b, &current_, &candidate_), 0) << c.what;
    }
    // A jump of E9 needs no nop; a buffer shorter than a boot sector is never one.
    Bytes e9 = fat16;
    // The undamaged jump needs its third byte to be a nop, as the "short jump without nop" case
    // shows; with E9 the same zero in byte 2 has to pass.
    e9[0] = 0xE9;
    e9[2] = 0x00;
    EXPECT_EQ(run_check(check, e9, &current_, &candidate_), 1);
    EXPECT_EQ(run_check(check, Bytes(fat16.begin(), fat16.begin() + 511), &current_, &candidate_), 0);
}

// Plays the part of the carving loop: the check sets expected_size, then block_check is called
// once per block while carved_size grows, until it asks to stop.
TEST_F(FsFormats, FatFileEndsAtTheVolumeSize)
{
    const header_check_fn check = check_of("fat");
    ASSERT_NE(check, nullptr);
    const Bytes bs = read_image("gpt.img", 1048576, 512);
    ASSERT_EQ(run_check(check, bs, &current_, &candidate_), 1);
    ASSERT_EQ(candidate_.expected_size, 8388608u);
    const uint32_t block = 65536;
    // block_check gets two blocks at a time, the previous and the new one. The window stays all
    // zeros, since this stop depends on the size and not on the content.
    Bytes window(2 * block);
    uint64_t blocks = 0;
    uint32_t status = BLOCK_CONTINUE;
    // The limit of 1000 turns a check that never stops into a failed comparison instead of an
    // endless loop; the expected count is 8388608 / 65536 = 128.
    while (status != BLOCK_STOP && blocks < 1000) {
        status = candidate_.block_check(window.data(), 2 * block, &candidate_);
        // A nonzero size_fixed means carved_size is already final, and adding a block on top would
        // overshoot the volume.
        if (candidate_.size_fixed == 0)  // as the carving loop counts
            candidate_.carved_size += block;
        ++blocks;
    }
    // The stop comes in the block that ends the volume, at exactly its size.
    EXPECT_EQ(blocks, 8388608u / block);
    EXPECT_EQ(candidate_.carved_size, 8388608u);
}

// ---------------------------------------------------------------- fatdir

Bytes dir_head(uint8_t dot_attr, uint8_t dotdot_attr, size_t size)
{
    // The attribute byte is at 11 in a 32-byte entry, so the second entry's is at 32 + 11 = 43.
    // `size` therefore has to be at least 44; the tests use 64 or more. Everything not set here
    // stays zero.
    Bytes b(size, 0);
    memcpy(&b[0], ".          ", 11);
    b[11] = dot_attr;
    memcpy(&b[32], "..         ", 11);
    b[43] = dotdot_attr;
    return b;
}

TEST_F(FsFormats, RealDirectoryClustersAreFatdir)
{
    enable_only("fatdir");
    for (const FatVolume& v : kFatVolumes) {
        const Bytes bs = read_image(v.image, v.offset, 512);
        const Bytes root = read_image(v.image, root_offset(v, bs), 512);
        // The E5 first byte marks a deleted entry. Its cluster number is still in the entry, so
        // the deleted folder's cluster can be located and has to be recognised like that of a live
        // one.
        for (const char* name : {"DOCS       ", "\xE5LDDIR     "}) {
            const Bytes dir = read_image(v.image, cluster_offset(v, bs, root_entry_cluster(root, name)), 512);
            EXPECT_EQ(lookup(dir), &fatdir_hint) << v.image << " @" << v.offset << " " << name;
            EXPECT_STREQ(candidate_.carved_ext, "fatdir");
            // A directory cluster carries no length of its own, so the check sets neither a block
            // check nor an expected size.
            EXPECT_EQ(candidate_.block_check, nullptr);
            EXPECT_EQ(candidate_.expected_size, 0u);
        }
        // The root directory has no "." entry.
        EXPECT_EQ(lookup(root), nullptr) << v.image;
    }
}

TEST_F(FsFormats, FatdirNeedsBothDotEntries)
{
    const header_check_fn check = check_of("fatdir");
    ASSERT_NE(check, nullptr);
    struct Case {
        const char* what;
        Bytes buffer;
        int expected;
    };
    // Turns the second name from ".." into ".X" and leaves the attributes correct, so only the
    // name comparison can refuse it.
    Bytes renamed = dir_head(0x10, 0x10, 64);
    renamed[33] = 'X';
    Bytes dot_only = dir_head(0x10, 0x10, 64);
    // Makes the first name ".." as well, which shows that the name has to be a single dot followed
    // by blanks and not merely start with a dot.
    dot_only[1] = '.';
    Bytes first_entry_only = dir_head(0x10, 0x10, 64);
    first_entry_only.resize(32);
    // The attribute must be exactly 0x10: 0x30 (archive bit added) and 0x11 (read-only added)
    // still have the folder bit set and are refused all the same.
    const Case cases[] = {
        {"both entries, 64 bytes", dir_head(0x10, 0x10, 64), 1},
        {"both entries, a sector", dir_head(0x10, 0x10, 512), 1},
        {".. with attribute 0x30", dir_head(0x10, 0x30, 64), 0},
        {". with attribute 0x11", dir_head(0x11, 0x10, 64), 0},
        {"32 bytes", first_entry_only, 0},
        {"second name not ..", renamed, 0},
        {"first name not .", dot_only, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run_check(check, c.buffer, &current_, &candidate_), c.expected) << c.what;
}

// ---------------------------------------------------------------- fatseg

Bytes short_entry(const char* name83, uint8_t attr, uint32_t size, uint16_t cluster = 5)
{
    // `name83` has to supply 11 bytes and is copied by count, so the "name byte 0" case can pass a
    // name that starts with a NUL. The default cluster 5 makes an entry look as if it owns data;
    // the empty-file and most label cases pass 0 explicitly.
    Bytes e(32, 0);
    memcpy(&e[0], name83, 11);
    e[11] = attr;
    put_le16(&e[26], cluster);
    put_le32(&e[28], size);
    return e;
}

Bytes long_entry(uint8_t sequence, uint16_t cluster = 0)
{
    // Attribute 0x0F marks a piece of a long name. Its cluster field has to be 0, which is why the
    // parameter exists: the rules test passes 3 there to get a refusal.
    Bytes e(32, 0);
    e[0] = sequence;
    e[1] = 'a';
    e[11] = 0x0F;
    put_le16(&e[26], cluster);
    return e;
}

Bytes segment(std::initializer_list<Bytes> entries, size_t size)
{
    Bytes b;
    for (const Bytes& e : entries)
        b.insert(b.end(), e.begin(), e.end());
    // Pads with zeros, which read as unused entries, or cuts off if `size` is smaller than the
    // entries. {file, lfn} at 512 bytes is 64 bytes of entries and 448 of zeros.
    b.resize(size, 0);
    return b;
}

TEST_F(FsFormats, RealDirectoryEntriesAreFatseg)
{
    enable_only("fatseg");
    for (const FatVolume& v : kFatVolumes) {
        const Bytes bs = read_image(v.image, v.offset, 512);
        const uint64_t root = root_offset(v, bs);
        // From the entry after the volume label on: files, long names, a
        // folder and deleted entries, then the unused rest.
        const Bytes entries = read_image(v.image, root + 32, 512);
        // Reading from root + 32 also shows that a segment need not start on a sector boundary of
        // the volume.
        ASSERT_EQ(lookup(entries), &fatseg_hint) << v.image << " @" << v.offset;
        EXPECT_STREQ(candidate_.carved_ext, "fatseg");
        // A root that begins with its label is a segment too (a re-formatted
        // volume's old root is found by it); a directory's first cluster is
        // "fatdir" business.
        EXPECT_EQ(lookup(read_image(v.image, root, 512)), &fatseg_hint) << v.image;
        const Bytes root_dir = read_image(v.image, root, 512);
        // The documents folder's first cluster starts with "." and "..", and fatseg has to leave
        // it alone even though fatdir is not enabled here.
        const Bytes docs = read_image(v.image, cluster_offset(v, bs, root_entry_cluster(root_dir, "DOCS       ")), 512);
        EXPECT_EQ(lookup(docs), nullptr) << v.image;
    }
}

TEST_F(FsFormats, FatsegEntryRules)
{
    const header_check_fn check = check_of("fatseg");
    ASSERT_NE(check, nullptr);
    const Bytes file = short_entry("FILE    TXT", 0x20, 100);
    const Bytes lfn = long_entry(0x41);
    struct Case {
        const char* what;
        Bytes buffer;
        int expected;
    };
    // 4096 bytes are 128 entries, so the bad one is entry 128 counted from 0.
    Bytes past_limit = segment({file, lfn, file}, 8192);
    memcpy(&past_limit[4096], short_entry("BAD     TXT", 0x01, 1).data(), 32);  // never examined
    // Both entries are given archive attribute, a size and a cluster, so they would pass as plain
    // files. That leaves their names as the only reason for the refusal.
    Bytes dir_cluster = segment({short_entry(".          ", 0x20, 1), short_entry("..         ", 0x20, 1)}, 512);
    // Sizes go by whole entries: 500 bytes are 15 entries and 20 bytes over, and 16 bytes are half
    // an entry. Size and cluster have to agree for a file: both zero is an empty file, but size 0
    // with cluster 5 is refused. A label needs both to be 0. Checking ends at an entry of 32 zero
    // bytes, so a bad entry behind it does no harm, while attribute 0 with a name still in place
    // is not such an end.
    const Case cases[] = {
        {"file, long name, zeros", segment({file, lfn}, 512), 1},
        {"500 bytes", segment({file, lfn}, 500), 0},
        {"second entry read-only", segment({file, short_entry("RO      TXT", 0x01, 5)}, 512), 0},
        {"folder with a size", segment({file, short_entry("DIR        ", 0x10, 7)}, 512), 0},
        {"folder first", segment({short_entry("DIR        ", 0x10, 0), file}, 512), 1},
        {"archive of size 0", segment({short_entry("EMPTY   TXT", 0x20, 0)}, 512), 0},
        {"empty file: no size, no cluster", segment({file, short_entry("EMPTY   TXT", 0x20, 0, 0), file}, 512), 1},
        {"empty file first", segment({short_entry("EMPTY   TXT", 0x20, 0, 0), file}, 512), 1},
        {"name byte 0", segment({file, short_entry("\0AME    TXT", 0x20, 1)}, 512), 0},
        {"label first", segment({short_entry("LABEL      ", 0x08, 0, 0), file}, 512), 1},
        {"label with the archive bit", segment({short_entry("LABEL      ", 0x28, 0, 0), file}, 512), 1},
        {"label with a cluster", segment({short_entry("LABEL      ", 0x08, 0), file}, 512), 0},
        {"label with a size", segment({short_entry("LABEL      ", 0x08, 9, 0), file}, 512), 0},
        {"long name with a cluster", segment({long_entry(0x41, 3)}, 512), 0},
        {"long name sequence 0x60", segment({file, long_entry(0x60)}, 512), 0},
        {"deleted long name", segment({long_entry(0xE5), file}, 512), 1},
        {"long name sequence 0x05", segment({long_entry(0x05), file}, 512), 1},
        {"attribute 0 not all zeros", segment({file, short_entry("GONE    TXT", 0x00, 0)}, 512), 0},
        {"bad entry behind the zeros", segment({file, Bytes(32, 0), short_entry("RO      TXT", 0x01, 5)}, 512), 1},
        {"bad entry past 4096 bytes", past_limit, 1},
        {"one entry, 32 bytes", segment({file}, 32), 1},
        {"16 bytes", segment({file}, 16), 0},
        {". and .. entries", dir_cluster, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run_check(check, c.buffer, &current_, &candidate_), c.expected) << c.what;
}

TEST_F(FsFormats, FatsegEndsAfterOneMoreBlock)
{
    const header_check_fn check = check_of("fatseg");
    ASSERT_NE(check, nullptr);
    ASSERT_EQ(run_check(check, segment({short_entry("FILE    TXT", 0x20, 100)}, 512), &current_, &candidate_), 1);
    ASSERT_NE(candidate_.block_check, nullptr);
    EXPECT_EQ(candidate_.rename_hook, nullptr);
    // 0xAB bytes make no sensible directory entries, yet the result has to be the same: the first
    // call already stops, with an expected size of one 4096-byte block.
    Bytes window(2 * 4096, 0xAB);
    EXPECT_EQ(candidate_.block_check(window.data(), 2 * 4096, &candidate_), BLOCK_STOP);
    EXPECT_EQ(candidate_.expected_size, 4096u);
}

// ---------------------------------------------------------------- mft

// A record of 1024 bytes whose used part ends with the end marker and zeros.
Bytes mft_record(uint32_t bytes_in_use = 1016)
{
    // The fields agree with each other: the update sequence starts at 48 and has 3 two-byte
    // values, so it ends at 54, before the attributes at 56. The used size is at 24 and the
    // allocated size at 28.
    Bytes r(1024, 0);
    memcpy(&r[0], "FILE", 4);
    put_le16(&r[4], 48);
    put_le16(&r[6], 3);
    put_le16(&r[20], 56);
    put_le32(&r[24], bytes_in_use);
    put_le32(&r[28], 1024);
    // The end marker goes 8 bytes before the end of the used part, at 1008 for the default 1016.
    // The bounds keep the write inside the 1024-byte record when a test asks for an odd size.
    if (bytes_in_use >= 8 && bytes_in_use <= 1024)
        put_le32(&r[bytes_in_use - 8], 0xFFFFFFFF);
    return r;
}

Bytes read_mft(uint32_t first, uint32_t count)
{
    // An NTFS boot sector gives the first cluster of the MFT at 48. Multiplied by the cluster size
    // it is a byte offset, and record n follows n * 1024 bytes later, which takes the fixture's
    // MFT as contiguous over the records read.
    const Bytes bs = read_image("ntfs.img", 0, 512);
    const uint64_t cluster = static_cast<uint64_t>(le16(&bs[11])) * bs[13];
    return read_image("ntfs.img", le64(&bs[48]) * cluster + first * 1024ULL, count * 1024ULL);
}

TEST_F(FsFormats, RealMftRecordsAreFound)
{
    enable_only("mft");
    // The system files, unused reserved records and the three user files.
    const Bytes mft = read_mft(0, 67);
    for (uint32_t i = 0; i < 67; ++i) {
        const Bytes record(mft.begin() + i * 1024, mft.begin() + (i + 1) * 1024);
        ASSERT_EQ(lookup(record), &mft_hint) << "record " << i;
        EXPECT_STREQ(candidate_.carved_ext, "mft");
        // The least that may be kept is one whole record, even when its used part is shorter.
        EXPECT_EQ(candidate_.min_size, 1024u);
        EXPECT_NE(candidate_.block_check, nullptr);
    }
}

TEST_F(FsFormats, MftHeaderRules)
{
    const header_check_fn check = check_of("mft");
    ASSERT_NE(check, nullptr);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        int expected;
    };
    // Most refusals isolate one field. Nine update values end at 48 + 18 = 66, past the attributes
    // at 56. For attributes at 40 the update sequence moves to 30 and ends at 36, so 40 itself is
    // at fault; 60 is not a multiple of 8. The last cases concern the final 8 used bytes: the
    // marker may start later than their first byte, as at 1010, but not behind a zero byte, and
    // what follows it need not be zero.
    const Case cases[] = {
        {"consistent, 1016 bytes in use", [](Bytes&) {}, 1},
        {"1024 bytes in use (a full record)",
         [](Bytes& r) { put_le32(&r[24], 1024); put_le32(&r[1016], 0xFFFFFFFF); }, 1},
        {"more in use than a record holds",
         [](Bytes& r) {
             // Buffer, allocated size and marker (1032 - 8 = 1024) are all made to fit, so only
             // the limit of 1024 used bytes is left to refuse it.
             r.resize(2048, 0);
             put_le32(&r[28], 2048);
             put_le32(&r[24], 1032);
             put_le32(&r[1024], 0xFFFFFFFF);
         },
         0},
        {"1023 bytes in use", [](Bytes& r) { put_le32(&r[24], 1023); put_le32(&r[1015], 0xFFFFFFFF); }, 1},
        {"no magic", [](Bytes& r) { r[0] = 'B'; }, 0},
        {"update sequence into the attributes", [](Bytes& r) { put_le16(&r[6], 9); }, 0},
        {"attributes at 40", [](Bytes& r) { put_le16(&r[20], 40); put_le16(&r[4], 30); }, 0},
        {"attributes at 60", [](Bytes& r) { put_le16(&r[20], 60); }, 0},
        {"attributes past the used part", [](Bytes& r) { put_le16(&r[20], 1016); }, 0},
        {"more in use than allocated", [](Bytes& r) { put_le32(&r[28], 1000); }, 0},
        {"no end marker", [](Bytes& r) { put_le32(&r[1008], 0x12345678); }, 0},
        {"marker behind a zero byte",
         [](Bytes& r) { r[1008] = 0; put_le32(&r[1009], 0xFFFFFFFF); r[1013] = 0; }, 0},
        {"marker inside the tail",
         [](Bytes& r) { r[1008] = 0x12; r[1009] = 0x34; put_le32(&r[1010], 0xFFFFFFFF); r[1014] = 0; r[1015] = 0; }, 1},
        {"tail without a zero byte", [](Bytes& r) { put_le32(&r[1012], 0x01020304); }, 1},
    };
    for (const Case& c : cases) {
        Bytes r = mft_record();
        c.change(r);
        EXPECT_EQ(run_check(check, r, &current_, &candidate_), c.expected) << c.what;
    }
    // Only bytes the caller gave are read: a used part past the buffer is refused.
    const Bytes full = mft_record();
    // 1000 bytes hold the header but not the 1016 used bytes; 16 bytes end before the size fields
    // at 24 and 28 are reached.
    EXPECT_EQ(run_check(check, Bytes(full.begin(), full.begin() + 1000), &current_, &candidate_), 0);
    EXPECT_EQ(run_check(check, Bytes(full.begin(), full.begin() + 16), &current_, &candidate_), 0);
    // The allocated size still says 1024 while the buffer has 64 bytes. That is accepted: only the
    // used part has to be there, here with the attributes and the marker both at 56.
    Bytes small = mft_record(64);
    small.resize(64);
    EXPECT_EQ(run_check(check, small, &current_, &candidate_), 1);
}

TEST_F(FsFormats, NoNewMftFileInsideAnOpenOne)
{
    enable_only("mft");
    const Bytes record = mft_record();
    ASSERT_EQ(lookup(record), &mft_hint);
    // With only mft enabled, entry 0 of the statistics is the mft one, so this makes an mft file
    // the open one. The same record is then not reported as a new start.
    current_.stats = &stats_[0];
    EXPECT_EQ(lookup(record), nullptr);
    // Another open format does not stop it.
    format_stats other{&fat_hint};
    current_.stats = &other;
    EXPECT_EQ(lookup(record), &mft_hint);
}

TEST_F(FsFormats, MftBlockCheckCountsRecordsAndStopsAtAHeader)
{
    const header_check_fn check = check_of("mft");
    ASSERT_NE(check, nullptr);
    ASSERT_EQ(run_check(check, mft_record(), &current_, &candidate_), 1);
    // Kept in a variable because the calls below share one function, while expected_size in the
    // record is reset by hand wherever the count is compared.
    const block_check_fn block_check = candidate_.block_check;
    const uint32_t block = 4096;

    // A new block of four slots: two records without their magic and one
    // used to its last byte (counted), and a slot of zeros (not counted).
    Bytes window(2 * block, 0);
    // The records go to slots 0 and 2 of the second half of the window, the new block. With the
    // magic overwritten they are no headers, but their sizes and end marker still identify them as
    // records.
    for (uint32_t slot : {0u, 2u}) {
        Bytes r = mft_record(400);
        memcpy(&r[0], "BAAD", 4);
        memcpy(&window[block + slot * 1024], r.data(), r.size());
    }
    // Its used part ends on the last byte of the window (4096 + 3072 + 1024 = 8192), the edge case
    // for the bounds test.
    Bytes full = mft_record(1024);
    memcpy(&full[0], "BAAD", 4);
    memcpy(&window[block + 3 * 1024], full.data(), full.size());
    candidate_.expected_size = 0;
    EXPECT_EQ(block_check(window.data(), 2 * block, &candidate_), BLOCK_CONTINUE);
    // Three records of 1024 bytes; the zero slot between them adds nothing and does not end the
    // count either.
    EXPECT_EQ(candidate_.expected_size, 3072u);

    // A record header at a slot ends the file, whatever comes before it.
    memcpy(&window[block + 1024], "FILE", 4);
    candidate_.expected_size = 0;
    EXPECT_EQ(block_check(window.data(), 2 * block, &candidate_), BLOCK_STOP);
    // Slot 0 was counted before the header at slot 1 was met, and the records in slots 2 and 3 no
    // longer count.
    EXPECT_EQ(candidate_.expected_size, 1024u);
    // A header in the previous block is not looked at.
    Bytes prev_only(2 * block, 0);
    memcpy(&prev_only[1024], "FILE", 4);
    EXPECT_EQ(block_check(prev_only.data(), 2 * block, &candidate_), BLOCK_CONTINUE);

    // Real records in a row: the second block's first record ends the file.
    const Bytes mft = read_mft(0, 8);
    // Eight records of 1024 bytes fill the two 4096-byte blocks exactly, so record 4 opens the
    // second one.
    EXPECT_EQ(block_check(mft.data(), 2 * block, &candidate_), BLOCK_STOP);
}

TEST_F(FsFormats, MftBlockCheckStaysInsideSmallWindows)
{
    const header_check_fn check = check_of("mft");
    ASSERT_NE(check, nullptr);
    ASSERT_EQ(run_check(check, mft_record(), &current_, &candidate_), 1);
    // 512-byte blocks: the slot's used part would reach past the window.
    for (uint32_t in_use : {400u, 504u, 1000u}) {
        // Allocated at exactly the window's size, so that the address sanitiser catches a read
        // past it.
        auto* window = static_cast<uint8_t*>(calloc(1024, 1));
        put_le32(window + 512 + 24, in_use);
        if (512 + in_use <= 1024)
            put_le32(window + 512 + in_use - 8, 0xFFFFFFFF);
        candidate_.expected_size = 0;
        EXPECT_EQ(candidate_.block_check(window, 1024, &candidate_), BLOCK_CONTINUE);
        // A record that fits counts as a full 1024 bytes, even though the block is only 512.
        EXPECT_EQ(candidate_.expected_size, 512 + in_use <= 1024 ? 1024u : 0u) << in_use;
        free(window);
    }
    // A window too small for the header fields.
    auto* tiny = static_cast<uint8_t*>(calloc(40, 1));
    EXPECT_EQ(candidate_.block_check(tiny, 40, &candidate_), BLOCK_CONTINUE);
    free(tiny);
}

// ---------------------------------------------------------------- registration and KVFileType

TEST_F(FsFormats, SignaturesAsFiled)
{
    struct Expected {
        const char* ext;
        uint32_t count;
        uint32_t offset;
    };
    // An offset says where in the buffer the signature bytes lie: the boot sector's marker at 510,
    // and for "fatseg" the attribute byte of the first entry at 11.
    const Expected expected[] = {{"fat", 1, 510}, {"fatdir", 1, 0}, {"fatseg", 11, 11}, {"mft", 1, 0}};
    for (const Expected& e : expected) {
        enable_only(e.ext);
        uint32_t count = 0;
        // Counts over all groups and buckets, since a format's signatures may be spread over
        // several buckets; each group has to sit at the expected offset.
        for (const signature_group* g = signature_index.next; g != &signature_index; g = g->next) {
            EXPECT_EQ(g->offset, e.offset) << e.ext;
            for (const auto& bucket : g->buckets) {
                for (const signature_entry* s = bucket.next; s != &bucket; s = s->next)
                    ++count;
            }
        }
        EXPECT_EQ(count, e.count) << e.ext;
    }
}

TEST_F(FsFormats, FileTypesByNameAnswerYesOrNo)
{
    const Bytes fat32_bs = read_image("fat32.img", 0, 512);
    const Bytes root = read_image("fat32.img", root_offset(kFatVolumes[3], fat32_bs), 512);
    const Bytes docs =
        read_image("fat32.img", cluster_offset(kFatVolumes[3], fat32_bs, root_entry_cluster(root, "DOCS       ")), 512);
    // Skips the volume label, leaving 480 bytes, which is still a whole number of entries (15).
    const Bytes entries(root.begin() + 32, root.end());
    const Bytes record = read_mft(64, 1);
    struct Case {
        const char* type;
        const Bytes* buffer;
        bool expected;
    };
    const Case cases[] = {
        {"fatdir", &docs, true},     {"fatdir", &entries, false}, {"fatdir", &record, false},
        {"fatseg", &entries, true},  {"fatseg", &docs, false},    {"fatseg", &record, false},
        {"mft", &record, true},      {"mft", &docs, false},       {"fat", &fat32_bs, true},
        {"fat", &record, false},
    };
    for (const Case& c : cases) {
        // KVFileType is used without enable_only: Init sets up the named type on its own. The
        // crossed cases make sure that it answers only for that type and not for a neighbouring
        // format.
        KVFileType type(c.type);
        ASSERT_EQ(type.Init(), 1) << c.type;
        EXPECT_EQ(type.GetName(), c.type);
        EXPECT_EQ(type.CheckType(c.buffer->data(), static_cast<uint32_t>(c.buffer->size()), nullptr, nullptr, 0, 1),
                  c.expected)
            << c.type;
        // Init leaves the registry empty.
        EXPECT_EQ(file_check_plist.next, &file_check_plist);
    }
    // Every one of the eleven "fatseg" checks is the same test.
    KVFileType seg("fatseg");
    ASSERT_EQ(seg.Init(), 1);
    // The last argument picks the check by number, counted from 1. Number 12 is one past the last
    // and has to answer no.
    for (int n = 1; n <= 11; ++n)
        EXPECT_TRUE(seg.CheckType(entries.data(), static_cast<uint32_t>(entries.size()), nullptr, nullptr, 0, n)) << n;
    EXPECT_FALSE(seg.CheckType(entries.data(), static_cast<uint32_t>(entries.size()), nullptr, nullptr, 0, 12));
}

}  // namespace
