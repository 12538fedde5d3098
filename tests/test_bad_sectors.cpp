// Failing media: images read through a preloaded library that fails every
// read touching chosen sectors with EIO (support/bad_sectors_shim.c), as a
// disk with unreadable sectors does. fat16_badsect.img (images.d/bad_sectors.sh)
// keeps its one-sector root folder right before the first file's data.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arch.h"
#include "command.h"
#include "disk_cache.h"
#include "kvdisk.h"
#include "kvfatpartition.h"
#include "mem_disk.h"
#include "scratch.h"

namespace {

const std::string kImages = KV_IMAGE_DIR;

std::string ImagePath(const std::string& image)
{
    return kImages + "/" + image;
}

// The preloaded library comes before the sanitizer's runtime, which then
// refuses to start.
bool ShimCanRun()
{
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

#define SKIP_WITHOUT_SHIM()                                                                                 \
    if (!ShimCanRun())                                                                                      \
    GTEST_SKIP() << "a sanitizer build: its runtime must be loaded first, so the failing-media library " \
                    "cannot be preloaded"

}  // namespace

// The failing media itself: a read fails exactly when it touches a listed
// sector, through read() (dd) as through pread() (kvprobe), and every failed
// read is logged once.
TEST(FailingMedia, ReadsTouchingListedSectorsFail)
{
    SKIP_WITHOUT_SHIM();
    const std::string image = ImagePath("fat16_badsect.img");
    struct Case {
        const char* sectors;
        int skip, count;  // dd's 512-byte blocks
        bool fails;
    };
    const Case cases[] = {
        {"10", 10, 1, true},       {"10", 9, 1, false},      {"10", 11, 1, false},
        {"10", 8, 4, true},        {"5-7,20", 7, 1, true},   {"5-7,20", 8, 12, false},
        {"5-7,20", 19, 2, true},   {"100000", 0, 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sectors) + " skip " + std::to_string(c.skip) + " count " +
                     std::to_string(c.count));
        const TempFile log;
        int status = 0;
        command_output(failing_media_env(image, c.sectors, log.path()) + "dd if='" + image + "' of=/dev/null bs=512 skip=" +
                           std::to_string(c.skip) + " count=" + std::to_string(c.count) + " status=none 2>/dev/null",
                       &status);
        EXPECT_EQ(WEXITSTATUS(status) != 0, c.fails);
        EXPECT_EQ(command_output("wc -l < '" + log.path() + "'"), c.fails ? "1\n" : "0\n");
    }
    // Another file is never failed.
    const TempFile log;
    int status = 0;
    command_output(failing_media_env(image, "0-100", log.path()) + "dd if='" + ImagePath("fat32.img") +
                       "' of=/dev/null bs=512 count=64 status=none 2>/dev/null",
                   &status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An unreadable boot sector leaves no volume to recognise (FAT16 keeps no
// backup of it); the engine's reads through pread() fail and are counted.
TEST(FailingMedia, KvprobeReadsThroughTheFailingMedia)
{
    SKIP_WITHOUT_SHIM();
    const std::string image = ImagePath("fat16_badsect.img");
    int status = 0;
    const std::string good = kvprobe_on_image(image, "partitions 0", &status);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_NE(good.find("BADSECT"), std::string::npos) << good;
    size_t failed = 0;
    const std::string bad = kvprobe_on_failing_image(image, "0", "partitions 0", &status, nullptr, &failed);
    EXPECT_EQ(bad.find("BADSECT"), std::string::npos) << bad;
    EXPECT_GT(failed, 0u);
}

namespace {

// Bytes [begin, end) of a file that lie on an unreadable sector.
struct Hole {
    const char* file;
    size_t begin, end;
};

// The files of the whole-disk volume of `image` as The Sleuth Kit reads them:
// name to bytes (fls, icat).
std::map<std::string, std::string> TskFiles(const std::string& image)
{
    std::map<std::string, std::string> files;
    for (const FlsEntry& e : fls_entries(image, "-r -p"))
        if (!e.virtual_entry() && !e.directory() && !e.deleted)
            files[e.name] = command_output("icat '" + image + "' " + e.address);
    return files;
}

// The names kvprobe lists right below `folder`.
std::set<std::string> ListedIn(const std::string& listing, const std::string& folder)
{
    std::set<std::string> names;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, folder.size(), folder) == 0 && line.size() > folder.size())
            names.insert(line.substr(folder.size(), line.find('\t') - folder.size()));
    names.erase("");
    return names;
}

class BadSectors : public ScratchDirTest {
protected:
    BadSectors() : ScratchDirTest("kv_badsect_") {}
};

}  // namespace

// A found volume copied out of a disk with unreadable sectors: every entry of
// the one-sector root folder is listed, every file without a bad sector comes
// back exact (as Sleuth Kit reads it from the whole image), a file with one
// comes back whole but for zeros in place of its bad sectors and counts as
// partly copied. A bad sector of the first FAT is read from the second. Each
// bad sector costs at most three failed reads, and the run ends naming the
// sectors it could not read, with exit status 1.
TEST_F(BadSectors, FilesAroundBadSectorsComeBackExact)
{
    SKIP_WITHOUT_SHIM();
    const std::string image = ImagePath("fat16_badsect.img");
    const std::map<std::string, std::string> want = TskFiles(image);
    ASSERT_EQ(want.size(), 8u);
    const std::string folder = "FAT16_0.0078125GB_文件/";
    struct Case {
        const char* what;
        const char* sectors;
        size_t bad_count;
        std::vector<Hole> holes;  // none: every file exact
    };
    const std::vector<Case> cases = {
        {"a bad sector in the file right after the root folder", "135", 1, {{"near.bin", 1024, 1536}}},
        {"bad sectors in two files", "140,150,190", 3,
         {{"near.bin", 3584, 4096}, {"near.bin", 8704, 9216}, {"far.bin", 1536, 2048}}},
        {"a run of bad sectors across two files", "179-184", 6,
         {{"near.bin", 23552, 24576}, {"hello.txt", 0, 12}, {"two.txt", 0, 7}, {"three.txt", 0, 7},
          {"four.txt", 0, 7}}},
        // The second copy of the FAT gives the chains whole.
        {"the first FAT's first sector", "4", 1, {}},
        {"a reserved sector after the boot sector", "2", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path out = dir_ / std::to_string(&c - cases.data());
        int status = 0;
        std::string err;
        size_t failed = 0;
        const std::string listing = kvprobe_on_failing_image(
            image, c.sectors, "-q scan partrecovery 0 --copy '" + out.string() + "'", &status, &err, &failed);
        // Every unreadable sector read is named, and the run ends with 1.
        std::string named = c.sectors;
        for (size_t at = named.find(','); at != std::string::npos; at = named.find(',', at + 2))
            named.replace(at, 1, ", ");
        EXPECT_EQ(WEXITSTATUS(status), 1) << err;
        EXPECT_NE(err.find(std::to_string(c.bad_count) + " sector(s) of 512 bytes could not be read (read as zeros): " +
                           named + "\n"),
                  std::string::npos)
            << err;
        std::set<std::string> names;
        for (const auto& [name, bytes] : want)
            names.insert(name);
        EXPECT_EQ(ListedIn(listing, folder), names) << listing;
        std::map<std::string, std::string> expected = want;
        for (const Hole& h : c.holes)
            std::fill(expected[h.file].begin() + static_cast<std::ptrdiff_t>(h.begin),
                      expected[h.file].begin() + static_cast<std::ptrdiff_t>(h.end), '\0');
        const std::map<std::string, std::string> got = file_contents_below(out / "RecoveredData" / folder);
        EXPECT_EQ(got.size(), expected.size());
        for (const auto& [name, bytes] : expected) {
            const auto it = got.find(name);
            ASSERT_NE(it, got.end()) << name;
            EXPECT_EQ(it->second.size(), bytes.size()) << name;
            EXPECT_TRUE(it->second == bytes)
                << name << " differs from byte "
                << std::mismatch(bytes.begin(), bytes.end(), it->second.begin(), it->second.end()).first -
                       bytes.begin();
        }
        EXPECT_GE(failed, c.bad_count);
        EXPECT_LE(failed, 3 * c.bad_count);
    }
}

// A volume is recognised as it is on a good disk when a sector other than
// its boot sector cannot be read, and not from its backup boot sector.
TEST(FailingMedia, ABadSectorBesideTheBootSectorKeepsTheVolume)
{
    SKIP_WITHOUT_SHIM();
    struct Case {
        const char* image;
        const char* sectors;
    };
    const Case cases[] = {
        {"ntfs.img", "10"},          // inside $Boot, after the boot sector
        {"fat16_badsect.img", "2"},  // a reserved sector
        {"fat16_badsect.img", "4"},  // the first FAT
        {"fat32.img", "1"},          // the information sector
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " sectors " + c.sectors);
        const std::string image = ImagePath(c.image);
        int status = 0;
        const std::string good = kvprobe_on_image(image, "-q partitions 0", &status);
        ASSERT_EQ(WEXITSTATUS(status), 0);
        size_t failed = 0;
        std::string err;
        EXPECT_EQ(kvprobe_on_failing_image(image, c.sectors, "-q partitions 0", &status, &err, &failed), good);
        // The listing is whole, and the run says what it could not read.
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(err.find("could not be read (read as zeros): " + std::string(c.sectors) + "\n"), std::string::npos)
            << err;
        EXPECT_GE(failed, 1u);
        EXPECT_LE(failed, 3u);
    }
}

namespace {

// fat16_badsect.img as a memory disk whose `bad` ranges fail every read
// touching them, read through the read cache as the program reads a disk.
struct FailingVolume {
    boost::shared_ptr<KVDisk> disk;
    std::unique_ptr<KVFATPartition> part;
};

FailingVolume OpenFailing(const std::vector<mem_disk_state::bad_range>& bad)
{
    FailingVolume v;
    const std::string bytes = slurp(ImagePath("fat16_badsect.img"));
    if (bytes.size() != 8u << 20) {
        ADD_FAILURE() << "fat16_badsect.img is " << bytes.size() << " bytes";
        return v;
    }
    mem_disk_options opt;
    opt.size = bytes.size();
    disk_record* mem = mem_disk_new(opt);
    mem_disk_state_of(mem)->bytes.assign(bytes.begin(), bytes.end());
    mem_disk_state_of(mem)->bad = bad;
    v.disk.reset(new KVDisk(disk_cache_wrap(mem, DISK_MODE_READAHEAD_32K)));
    partition_record* p = part_record_new(&arch_none);
    p->part_offset = 0;
    p->part_size = bytes.size();
    p->upart_type = UP_FAT16;
    p->status = STATUS_PRIMARY;
    v.part = std::make_unique<KVFATPartition>(p, v.disk.get());
    EXPECT_EQ(v.part->Init(), 0);
    return v;
}

}  // namespace

// The FAT's entries and its map of free clusters when sectors of the first
// FAT (4-67) cannot be read: taken from the second (68-131), and zero (free)
// only where neither copy reads.
TEST(FatCopies, AnUnreadableSectorOfTheFirstFATIsReadFromTheSecond)
{
    FailingVolume good = OpenFailing({});
    ASSERT_TRUE(good.part);
    struct Case {
        const char* what;
        std::vector<mem_disk_state::bad_range> bad;
        uint32_t lost_first, lost_last;  // clusters read from no copy (none: 0, 0)
    };
    const Case cases[] = {
        {"the first FAT's first sector", {{4 * 512, 5 * 512, true}}, 0, 0},
        {"two sectors of the first FAT", {{4 * 512, 6 * 512, true}}, 0, 0},
        {"the same sector of both copies", {{4 * 512, 5 * 512, true}, {68 * 512, 69 * 512, true}}, 2, 255},
    };
    KVFATPartition::FreeClusterMap goodMap;
    const uint32_t goodFree = good.part->BuildFreeClusterMap(goodMap);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailingVolume bad = OpenFailing(c.bad);
        ASSERT_TRUE(bad.part);
        for (uint32_t cluster = 2; cluster < 1024; ++cluster) {
            const bool lost = c.lost_first <= cluster && cluster <= c.lost_last;
            ASSERT_EQ(bad.part->ReadFATEntry(cluster), lost ? 0u : good.part->ReadFATEntry(cluster)) << cluster;
        }
        KVFATPartition::FreeClusterMap map;
        const uint32_t free = bad.part->BuildFreeClusterMap(map);
        if (c.lost_last == 0) {
            EXPECT_EQ(map, goodMap);
            EXPECT_EQ(free, goodFree);
        } else {
            EXPECT_GT(free, goodFree);
        }
    }
}

// A camera card formatted again, one bad sector in the file written before
// the photo folder: the search for the old folders goes on past it, and
// every photo comes back by name, as tsk_recover gave it before the format.
TEST_F(BadSectors, UnformatFindsThePhotosAfterABadSector)
{
    SKIP_WITHOUT_SHIM();
    // "Readme first.txt" lay in partition sectors 1515-1642, the folder after it.
    const std::string sectors = std::to_string(2048 + 1575);
    const std::filesystem::path before = dir_ / "before";
    command_output("tsk_recover -a -o 2048 '" + ImagePath("card_fat32_s1_lead.img") + "' '" + before.string() +
                   "' >/dev/null 2>&1");
    std::map<std::string, std::string> photos;  // name -> bytes
    for (const auto& [path, bytes] : file_contents_below(before))
        if (path.find(".jpg") != std::string::npos)
            photos[std::filesystem::path(path).filename().string()] = bytes;
    ASSERT_EQ(photos.size(), 40u);

    int status = 0;
    std::string err;
    size_t failed = 0;
    kvprobe_on_failing_image(ImagePath("card_fat32_s1_lead_formatted.img"), sectors,
                             "-q scan unformat 0 0 --copy '" + (dir_ / "out").string() + "'", &status, &err, &failed);
    std::map<std::string, std::string> ours;
    for (const auto& [path, bytes] : file_contents_below(dir_ / "out" / "RecoveredData"))
        if (path.find(".jpg") != std::string::npos)
            ours[std::filesystem::path(path).filename().string()] = bytes;
    EXPECT_EQ(ours.size(), photos.size()) << err;
    for (const auto& [name, bytes] : photos)
        EXPECT_TRUE(ours[name] == bytes) << name;
    EXPECT_GE(failed, 1u);
    EXPECT_LE(failed, 3u);
}

// The lost-partition search over a disk with 64 bad sectors, spread over
// its first volume: each is read and fails at most three times.
TEST_F(BadSectors, TheSearchReadsEachBadSectorAtMostThreeTimes)
{
    SKIP_WITHOUT_SHIM();
    std::string sectors;
    for (int i = 0; i < 64; ++i)
        sectors += (i == 0 ? "" : ",") + std::to_string(4096 + i * 613);
    int status = 0;
    size_t failed = 0;
    const std::string good = kvprobe_on_image(ImagePath("mbr_wiped.img"), "-q search 0", &status);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string found =
        kvprobe_on_failing_image(ImagePath("mbr_wiped.img"), sectors, "-q search 0", &status, nullptr, &failed);
    EXPECT_EQ(found, good);
    EXPECT_GE(failed, 1u);
    EXPECT_LE(failed, 3u * 64);
}

// The readers go on past a bad sector and lose only what lay on it: an MFT
// record's sectors lose that record (here the deleted docs/gone.txt) and
// nothing else; carving through bad sectors finds every file it finds on a
// good disk. Either way each bad sector costs at most three failed reads and
// the run names them, exit status 1.
TEST(FailingMedia, ReadersGoOnPastABadSectorAndLoseOnlyWhatLayThere)
{
    SKIP_WITHOUT_SHIM();
    struct Case {
        const char* what;
        const char* image;
        const char* args;
        const char* sectors;
        size_t bad_count;
        std::set<std::string> lost;  // paths (the listing's first column) gone from the listing
    };
    const Case cases[] = {
        // ntfs_files.img: the MFT from partition cluster 4, 1 KiB records;
        // record 392 in sectors 2048 + 816 and 817.
        {"an MFT record's first sector", "ntfs_files.img", "-q scan undelete 0 0", "2864", 1,
         {"丢失的文件/docs/gone.txt"}},
        {"carving through bad sectors", "carve_exact.img", "-q carve 0", "100,101,400", 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = ImagePath(c.image);
        int status = 0;
        const std::string good = kvprobe_on_image(image, c.args, &status);
        ASSERT_EQ(WEXITSTATUS(status), 0);
        std::string expected;
        std::istringstream lines(good);
        for (std::string line; std::getline(lines, line);)
            if (c.lost.count(line.substr(0, line.find('\t'))) == 0)
                expected += line + "\n";
        EXPECT_EQ(expected.size() < good.size(), !c.lost.empty()) << good;
        std::string err;
        size_t failed = 0;
        EXPECT_EQ(kvprobe_on_failing_image(image, c.sectors, c.args, &status, &err, &failed), expected);
        EXPECT_EQ(WEXITSTATUS(status), 1) << err;
        EXPECT_NE(err.find(std::to_string(c.bad_count) + " sector(s) of 512 bytes could not be read"),
                  std::string::npos)
            << err;
        EXPECT_GE(failed, c.bad_count);
        EXPECT_LE(failed, 3 * c.bad_count);
    }
}
