// The device list: device tables, the device scan and its duplicate rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "command.h"
#include "disk_list.h"
#include "platform/device.h"
#include "private_mounts.h"

namespace fs = std::filesystem;

namespace {

// The fixture gives a test its own folder, image files of chosen sizes and a device table, and
// lists the devices in process through scan(). image() and table() write into dir_, so SetUp must
// have made it first. table() also points an environment variable at the table it wrote, and
// scan() depends on that setting. The variable belongs to the whole process, so TearDown takes it
// away again. Tests that run kvprobe pass it the path of a table instead.
class DevScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps simultaneous runs apart and the test name keeps the tests of one
        // process apart, so no test sees another's images or table.
        dir_ = fs::temp_directory_path() /
               ("kv_scan_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        // The variable goes first, so the scan that follows no longer reads this test's table. The
        // folder goes last, once nothing points into it.
        unsetenv(plat::kDeviceTableEnv);
        plat::scan_devices();
        fs::remove_all(dir_);
    }
    // Makes a file of exactly `size` bytes by setting its length, without writing data, so even a
    // 64 MiB image costs little and reads back as zeros. A size of 0 gives an empty file. If the
    // open fails, fd is -1 and the ftruncate expectation reports it.
    fs::path image(const char* name, uint64_t size)
    {
        fs::path p = dir_ / name;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
        return p;
    }
    // Writes the table and closes it before the variable is set, so the whole text is on disk when
    // a scan looks for it. A second call in one test replaces the first table, as the file name is
    // the same and setenv may overwrite.
    void table(const std::string& text)
    {
        fs::path p = dir_ / "table.ini";
        FILE* f = fopen(p.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        setenv(plat::kDeviceTableEnv, p.c_str(), 1);
    }
    // Runs the scan as the engine does and returns (path, model) per listed record.
    std::vector<std::pair<std::string, std::string>> scan(uint32_t mode = DISK_MODE_READAHEAD_32K)
    {
        // The pairs hold copies of the strings, so they outlive the records, which are freed in
        // the loop.
        std::vector<std::pair<std::string, std::string>> out;
        disk_list_node* list = disk_scan_win32(nullptr, 0, nullptr, mode);
        const disk_list_node* prev = nullptr;
        for (disk_list_node* n = list; n; n = n->next) {
            // The list is linked both ways: the first node has a null prev, and each later node
            // must point back at the one just visited.
            EXPECT_EQ(n->prev, prev);
            prev = n;
            // A record without a model has a null pointer, which a std::string cannot be built
            // from, so it is turned into "".
            out.emplace_back(n->disk->device, n->disk->model ? n->disk->model : "");
            disk_record_free(n->disk);
        }
        // Records and nodes are freed apart. The loop frees each record but still needs its node
        // for n->next, so the nodes go together after the walk.
        disk_list_free_nodes(list);
        return out;
    }
    fs::path dir_;
};

using Listed = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// Keys in a table are names, not positions. Disk keys 0 and 2 become entries 0 and 1, and a
// volume's "disk = 2" is translated to position 1. A volume key may be a letter: C stands for 2 (A
// is 0, B is 1), which is why the [volume2] section describes it.
TEST(DeviceTable, ParsesDisksVolumesAndDetails)
{
    const std::string text =
        "; images of a card\n"
        "[disks]\n"
        "2 = /img/b.img\n"
        "0 = \"/img/a.img\"\n"
        "[disk2]\n"
        "vendor = Generic \n"
        "model = SD Card\n"
        "sector_size = 4096\n"
        "removable = yes\n"
        "[volumes]\n"
        "C = rel/c.img\n"
        "[volume2]\n"
        "mount = /media/card\n"
        "disk = 2\n"
        "offset = 0x100000\n";
    plat::device_table t;
    std::string err;
    // The second argument is the folder that relative paths start from: "rel/c.img" becomes
    // "/base/rel/c.img", while the absolute disk paths stay as they are.
    ASSERT_TRUE(plat::parse_device_table(text, "/base", &t, &err)) << err;
    ASSERT_EQ(t.disks.size(), 2u);
    EXPECT_EQ(t.disks[0].path, "/img/a.img");  // ordered by key, not by line
    EXPECT_EQ(t.disks[1].path, "/img/b.img");
    EXPECT_EQ(t.disks[1].product, "SD Card");
    EXPECT_EQ(t.disks[1].sector_size, 4096u);
    EXPECT_TRUE(t.disks[1].removable);
    EXPECT_FALSE(t.disks[0].removable);
    ASSERT_EQ(t.volumes.size(), 1u);
    EXPECT_EQ(t.volumes[0].path, "/base/rel/c.img");
    EXPECT_EQ(t.volumes[0].mount_point, "/media/card");
    EXPECT_EQ(t.volumes[0].disk_index, 1);  // disk key 2 is the second listed disk
    EXPECT_EQ(t.volumes[0].start_offset, 0x100000u);
    // This volume has a mount point, and that is the name shown rather than the path of its image.
    EXPECT_EQ(plat::volume_display_name(t.volumes[0]), "/media/card");
}

TEST(DeviceTable, RefusesMalformedTables)
{
    // Each text breaks one rule: a disk key of 16, a disk key that is no number, a section without
    // its closing bracket, a line without "=", sector sizes of 1000 (no power of two) and 256 (a
    // power of two, but still refused), a volume key of 26, and a negative offset. One such line
    // refuses the whole table, not just the entry.
    const char* bad[] = {
        "[disks]\n16 = /x.img\n",
        "[disks]\nfirst = /x.img\n",
        "[disks\n0 = /x.img\n",
        "[disks]\n0 /x.img\n",
        "[disks]\n0 = /x.img\n[disk0]\nsector_size = 1000\n",
        "[disks]\n0 = /x.img\n[disk0]\nsector_size = 256\n",
        "[volumes]\n26 = /v.img\n",
        "[volumes]\n0 = /v.img\n[volume0]\noffset = -5\n",
    };
    for (const char* text : bad) {
        plat::device_table t;
        std::string err;
        EXPECT_FALSE(plat::parse_device_table(text, "", &t, &err)) << text;
        // A refusal must come with a message, since kvprobe has to tell the user what is wrong
        // with the table.
        EXPECT_FALSE(err.empty());
    }
}

// A ";" or "#" starts a comment after a value when a blank or a tab stands before it and it is
// outside quotes. So "card.img\t# ..." is cut to "card.img", "/srv/b#1.img" stays whole, and the
// quoted "/srv/c ; d.img" keeps its semicolon while the comment after the closing quote is
// dropped.
TEST(DeviceTable, CommentsFollowValues)
{
    const std::string text =
        "[disks]\n"
        "0 = /srv/a.img          ; the first disk\n"
        "1 = card.img\t# relative to the table's folder\n"
        "2 = /srv/b#1.img\n"              // no blank before "#": part of the path
        "3 = \"/srv/c ; d.img\"  ; quoted\n"
        "[disk1]\n"
        "sector_size = 4096 ; for images of 4K-sector disks\n"
        "removable = 1 # yes\n";
    plat::device_table t;
    std::string err;
    ASSERT_TRUE(plat::parse_device_table(text, "/tables", &t, &err)) << err;
    ASSERT_EQ(t.disks.size(), 4u);
    EXPECT_EQ(t.disks[0].path, "/srv/a.img");
    EXPECT_EQ(t.disks[1].path, "/tables/card.img");
    EXPECT_EQ(t.disks[1].sector_size, 4096u);
    EXPECT_TRUE(t.disks[1].removable);
    EXPECT_EQ(t.disks[2].path, "/srv/b#1.img");
    EXPECT_EQ(t.disks[3].path, "/srv/c ; d.img");
    // Comments must vanish without a trace: text left behind by one would make a value wrong or
    // bring up a warning.
    EXPECT_TRUE(t.warnings.empty());
}

// What a readable table passes over is named with its line; the rest is read.
TEST(DeviceTable, NamesWhatItPassesOver)
{
    // These slips are milder than those of a malformed table: parsing succeeds and the slip
    // becomes a warning. A section name needs a valid number, so both [disk] and [disk16] are
    // unknown, and a known key in the wrong kind of section, such as mount under [disk0], counts
    // as unknown too.
    const struct {
        const char* text;
        const char* warning;  // the one warning expected
    } cases[] = {
        {"[disks]\n0 = /a.img\n[disk]\nmodel = X\n", "line 3: unknown section [disk]"},
        {"[disks]\n0 = /a.img\n[disk16]\nmodel = X\n", "line 3: unknown section [disk16]"},
        {"model = X\n[disks]\n0 = /a.img\n", "line 1: keys before any section"},
        {"[disks]\n0 = /a.img\n[disk0]\nsectorsize = 4096\n", "line 4: unknown key 'sectorsize' in [disk0]"},
        {"[disks]\n0 = /a.img\n[disk0]\nmount = /m\n", "line 4: unknown key 'mount' in [disk0]"},
        {"[disks]\n0 = /b.img\n0 = /a.img\n", "line 3: '0' is given again (first on line 2)"},
    };
    for (const auto& c : cases) {
        plat::device_table t;
        std::string err;
        ASSERT_TRUE(plat::parse_device_table(c.text, "", &t, &err)) << c.text << err;
        ASSERT_EQ(t.warnings.size(), 1u) << c.text;
        // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
        // test; the warning may go on after the expected text.
        EXPECT_EQ(t.warnings[0].rfind(c.warning, 0), 0u) << t.warnings[0];
        ASSERT_EQ(t.disks.size(), 1u) << c.text;
        EXPECT_EQ(t.disks[0].path, "/a.img");
    }
}

// The keys put b.img before a.img, so the result shows key order and not name order. The entry for
// gone.img has no file behind it and drops out. Vendor and model lose their trailing blanks and
// are joined by one blank, giving "ACME Disk 1"; a disk with neither has an empty model.
TEST_F(DevScan, ListsTheTableInOrder)
{
    fs::path a = image("a.img", 8 << 20);
    fs::path b = image("b.img", 3 << 20);
    table("[disks]\n0 = " + b.string() + "\n1 = " + a.string() + "\n3 = " + (dir_ / "gone.img").string() +
          "\n[disk1]\nvendor = ACME    \nmodel = Disk 1  \n");
    EXPECT_EQ(scan(), (Listed{{b.string(), ""}, {a.string(), "ACME Disk 1"}}));
}

// Seven devices are expected from eight entries. Volume 5 repeats the path of disk 0 and is
// dropped; the others stay although they share models or sizes.
TEST_F(DevScan, DevicesAreToldApartByPathAlone)
{
    fs::path disk = image("disk.img", 64 << 20);
    fs::path disk2 = image("disk2.img", 64 << 20);
    fs::path same_model = image("vol1.img", 16 << 20);
    fs::path other_model = image("vol2.img", 16 << 20);
    fs::path big_sectors = image("vol3.img", 16 << 20);
    fs::path no_model = image("vol4.img", 16 << 20);
    fs::path no_model_twin = image("vol5.img", 16 << 20);
    table("[disks]\n0 = " + disk.string() + "\n1 = " + disk2.string() +
          "\n[disk0]\nmodel = Stick\n"
          "[disk1]\nmodel = Stick\n"  // a second disk of the same model stays
          "[volumes]\n"
          "0 = " + same_model.string() + "\n"
          "1 = " + other_model.string() + "\n"
          "2 = " + big_sectors.string() + "\n"
          "3 = " + no_model.string() + "\n"
          "4 = " + no_model_twin.string() + "\n"
          "5 = " + disk.string() + "\n"  // the same path as a disk
          "[volume0]\nmodel = Stick\n"
          "[volume1]\nmodel = Card\n"
          "[volume2]\nmodel = Stick\nsector_size = 4096\n");
    // Equal models and equal sizes are different devices; only a path
    // listed already goes.
    const Listed all{{disk.string(), "Stick"},     {disk2.string(), "Stick"},      {same_model.string(), "Stick"},
                     {other_model.string(), "Card"}, {big_sectors.string(), "Stick"}, {no_model.string(), ""},
                     {no_model_twin.string(), ""}};
    EXPECT_EQ(scan(), all);
    // The "all" bit does not bring a repeated path back, so both modes must give the same seven
    // devices in the same order.
    EXPECT_EQ(scan(DISK_MODE_READAHEAD_32K | DISK_MODE_ALL), all);
}

// A volume is left out as a partition when the disk it names is itself listed. That holds for
// volume 0, on disk 0. Volume 1 names a disk key the table does not have, and volume 2 names a
// disk whose image cannot be opened; dropping these two would hide data that no listed disk
// covers.
TEST_F(DevScan, VolumesOnAListedDiskAreItsPartitions)
{
    fs::path disk = image("disk.img", 64 << 20);
    // The four images have different sizes, so size cannot be what drops this volume; its "disk =
    // 0" setting is.
    fs::path on_disk = image("vol0.img", 16 << 20);
    fs::path on_unlisted = image("vol1.img", 12 << 20);
    fs::path on_gone = image("vol2.img", 8 << 20);
    // Disk key 1 is not in the table; disk key 2 is, but its image is gone.
    table("[disks]\n0 = " + disk.string() + "\n2 = " + (dir_ / "gone.img").string() +
          "\n[volumes]\n0 = " + on_disk.string() + "\n1 = " + on_unlisted.string() + "\n2 = " +
          on_gone.string() +
          "\n[volume0]\ndisk = 0\noffset = 1048576\n"
          "[volume1]\ndisk = 1\noffset = 1048576\n"
          "[volume2]\ndisk = 2\noffset = 1048576\n");
    plat::scan_devices();
    const Listed expected{{disk.string(), ""}, {on_unlisted.string(), ""}, {on_gone.string(), ""}};
    EXPECT_EQ(scan(), expected);
    // The "all" bit lists every device that opens.
    EXPECT_EQ(scan(DISK_MODE_READAHEAD_32K | DISK_MODE_ALL).size(), 4u);
}

TEST_F(DevScan, TableSectorSizeReachesTheRecord)
{
    fs::path a = image("a.img", 8 << 20);
    table("[disks]\n0 = " + a.string() + "\n[disk0]\nsector_size = 4096\n");
    disk_list_node* list = disk_scan_win32(nullptr, 0, nullptr, DISK_MODE_READAHEAD_32K);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->disk->sector_size, 4096u);
    // Integer division makes this small: 8388608 / 255 / 63 / 4096 comes to 0, and the expected
    // value is then 1, so a disk smaller than one cylinder still reports one.
    EXPECT_EQ(list->disk->geom.cylinder, (8u << 20) / 255 / 63 / 4096 ? (8u << 20) / 255 / 63 / 4096 : 1u);
    disk_record_free(list->disk);
    disk_list_free_nodes(list);
}

// A table that is named but missing gives an empty list and an error holding its path. The image
// in the folder shows that the scan does not go looking for files by itself.
TEST_F(DevScan, UnreadableTableListsNothing)
{
    image("a.img", 1 << 20);
    setenv(plat::kDeviceTableEnv, (dir_ / "missing.ini").c_str(), 1);
    std::string err;
    plat::device_table t = plat::scan_devices(&err);
    EXPECT_TRUE(t.disks.empty());
    EXPECT_NE(err.find("missing.ini"), std::string::npos);
    EXPECT_TRUE(scan().empty());
}

// The fields are index, path, size in bytes, sector size and model, separated by tabs. 5 << 20 is
// 5242880 and 7 << 20 is 7340032; 512 is the sector size when the table sets none. The first disk
// has no model, so its line ends in a tab, which a script splitting on tabs relies on.
TEST_F(DevScan, KvprobeDevicesPrintsOneLinePerDisk)
{
    fs::path a = image("a.img", 5 << 20);
    fs::path b = image("b.img", 7 << 20);
    table("[disks]\n0 = " + a.string() + "\n1 = " + b.string() + "\n[disk1]\nmodel = Card\n");
    int status = -1;
    const std::string out = kvprobe_with_table((dir_ / "table.ini").string(), "devices", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "0\t" + a.string() + "\t5242880\t512\t\n1\t" + b.string() + "\t7340032\t512\tCard\n");
}

namespace {

// One entry of a device table for the table of tables below.
struct Entry {
    const char* section;  // "disks" or "volumes"
    const char* name;     // a fixture image, or one of the test's own paths
};

}  // namespace

// The device-table example of the README, with its comments, as written
// there: both images are listed, nothing is passed over.
TEST_F(DevScan, ReadmeTableExampleListsBothImages)
{
    std::ifstream readme(std::string(KV_SOURCE_DIR) + "/README.md");
    std::string line, example;
    bool inside = false;
    while (std::getline(readme, line)) {
        if (!inside && line == "    [disks]") {
            // The file holds no NUL, so this reads all that is left of it in one go. The "[disks]"
            // line was already taken by the loop and has to be put back in front. If the heading
            // is not found, example stays empty and the check on card.img below ends the test.
            std::getline(readme, example, '\0');
            example = line + "\n" + example;
            break;
        }
    }
    // The indented block: up to the first line that is neither blank nor indented.
    std::istringstream rest(example);
    std::string block;
    // Blank lines inside the example are kept, and other lines lose the four blanks of
    // indentation, so the table gets the text a reader would paste.
    while (std::getline(rest, line) && (line.empty() || line.rfind("    ", 0) == 0))
        block += (line.empty() ? line : line.substr(4)) + "\n";
    ASSERT_NE(block.find("card.img"), std::string::npos) << "no device-table example in README.md";
    // Swaps the first place where `from` stands. The ASSERT returns from the lambda and not from
    // the test, so after a miss the test goes on but is already marked as failed.
    auto replace = [&](const std::string& from, const std::string& to) {
        const size_t at = block.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        block.replace(at, from.size(), to);
    };
    const std::string images = KV_IMAGE_DIR;
    replace("/srv/images/sdb.img", images + "/mbr.img");
    replace("/srv/images/sdb1.img", images + "/fat32.img");
    // The example names card.img without a folder, so it is looked for next to the table; the copy
    // has to lie in dir_ beside table.ini.
    fs::copy_file(images + "/ntfs.img", dir_ / "card.img");
    const std::string ini = (dir_ / "table.ini").string();
    // The unnamed stream is closed at the end of this statement, so the table is fully written
    // before kvprobe starts.
    std::ofstream(ini) << block;
    int status = -1;
    std::string err;
    const std::string out = kvprobe_with_table(ini, "devices", &status, &err);
    // status is in the form wait() gives, so the exit code has to be taken out with WEXITSTATUS.
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_NE(out.find("0\t" + images + "/mbr.img\t"), std::string::npos) << out;
    EXPECT_NE(out.find("1\t" + (dir_ / "card.img").string() + "\t"), std::string::npos) << out;
}

// kvprobe devices fails when the table cannot be read; a table with lines
// passed over is read, and the lines are named.
TEST_F(DevScan, KvprobeDevicesSaysWhatIsWrongWithATable)
{
    const std::string img = std::string(KV_IMAGE_DIR) + "/fat32.img";
    // The first three tables cannot be used and give exit code 1. The last has an unknown key,
    // which is passed over with a message, so the device is still listed and the code is 0. The
    // numbers that start the expected texts are line numbers in the table.
    const struct {
        const char* what;
        std::string text;  // "" : no table file at all
        int code;
        std::string err;   // in stderr, after "<table>:"
    } cases[] = {
        {"missing", "", 1, "No such file or directory"},
        {"malformed", "[disks]\n0 " + img + "\n", 1, "2: expected key = value"},
        {"bad sector size", "[disks]\n0 = " + img + "\n[disk0]\nsector_size = 1000\n", 1, "4: [disk0] sector_size"},
        {"unknown key", "[disks]\n0 = " + img + "\n[disk0]\nmodle = X\n", 0, "4: unknown key 'modle'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ini = (dir_ / (std::string(c.what) + ".ini")).string();
        // The "missing" case writes no file, so opening the table fails and the system's own
        // message is expected.
        if (!c.text.empty())
            std::ofstream(ini) << c.text;
        int status = -1;
        std::string err;
        const std::string out = kvprobe_with_table(ini, "devices", &status, &err);
        EXPECT_EQ(WEXITSTATUS(status), c.code);
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        EXPECT_NE(err.find(ini), std::string::npos) << err;
        // Standard output is empty exactly when the command fails: no half list after an error,
        // and a real list beside a warning.
        EXPECT_EQ(out.empty(), c.code != 0) << out;
    }
}

// Folders, missing, unreadable and empty entries keep no index, and every
// command means the same device by the same index: each command run on a
// device of a mixed table prints what it prints with that device alone.
TEST_F(DevScan, EveryCommandNumbersDevicesAlike)
{
    const std::string images = KV_IMAGE_DIR;
    fs::create_directories(dir_ / "folder");
    image("empty.img", 0);
    {
        std::ofstream(dir_ / "short.img") << std::string(100, 'x');  // opens, but no whole first sector
    }
    // A copy of an image: the same size and contents, a path of its own.
    fs::copy_file(images + "/fat32.img", dir_ / "fat32_copy.img");
    // Turns the short names of the cases into paths. A plain .img name that exists among the
    // shared images, such as fat32.img, goes there; others, such as "folder", "missing.img" or
    // fat32_copy.img, go to the test's own folder, whether or not something is there.
    auto path_of = [&](const std::string& name) {
        return name.find('/') == std::string::npos && name.find(".img") != std::string::npos &&
                       fs::exists(images + "/" + name)
                   ? images + "/" + name
                   : (dir_ / name).string();
    };
    struct Case {
        const char* what;
        std::vector<Entry> table;
        std::vector<std::string> listed;   // in index order
        std::vector<std::string> skipped;  // named on stderr, in table order
    };
    // The third case has disk mbr.img last in its entries but first in the list, as disks come
    // before volumes. In the last case ntfs.img is both listed and skipped: the disk keeps index 0
    // and the volume with the same path is the one named as left out.
    const Case cases[] = {
        {"a folder and a missing file first",
         {{"disks", "folder"}, {"disks", "missing.img"}, {"disks", "fat32.img"}, {"disks", "ntfs.img"}},
         {"fat32.img", "ntfs.img"},
         {"folder", "missing.img"}},
        {"unreadable and empty entries between",
         {{"disks", "ntfs.img"}, {"disks", "short.img"}, {"disks", "empty.img"}, {"volumes", "fat32.img"}},
         {"ntfs.img", "fat32.img"},
         {"short.img", "empty.img"}},
        {"two volumes of one size",
         {{"volumes", "folder"}, {"volumes", "fat32.img"}, {"volumes", "fat32_copy.img"}, {"disks", "mbr.img"}},
         {"mbr.img", "fat32.img", "fat32_copy.img"},
         {"folder"}},
        {"one path twice",
         {{"disks", "ntfs.img"}, {"volumes", "ntfs.img"}},
         {"ntfs.img"},
         {"ntfs.img"}},
    };
    const char* commands[] = {"partitions %d",         "search %d", "scan undelete %d 0", "scan partrecovery %d",
                              "ntfs-records %d 0", "carve %d"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Disks first, then volumes, each section's keys in table order.
        std::string disks = "[disks]\n", volumes = "[volumes]\n";
        // Disks and volumes are numbered separately, each from 0. These are table keys; the index
        // a command takes comes from the devices that get listed.
        int nd = 0, nv = 0;
        for (const Entry& e : c.table) {
            if (std::string(e.section) == "disks")
                disks += std::to_string(nd++) + " = " + path_of(e.name) + "\n";
            else
                volumes += std::to_string(nv++) + " = " + path_of(e.name) + "\n";
        }
        const std::string ini = (dir_ / "mixed.ini").string();
        std::ofstream(ini) << disks << volumes;

        std::string out, err;
        int status = -1;
        out = kvprobe_with_table(ini, "devices", &status, &err);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::vector<std::string> listed;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const size_t tab = line.find('\t');
            // The printed index must equal the number of devices seen so far, so a skipped entry
            // leaves no gap.
            EXPECT_EQ(line.substr(0, tab), std::to_string(listed.size()));
            // Takes the second field. For "0\t/a.img\t512" the first tab is at 1 and the next at
            // 8, so the 6 characters from 2 on are the path.
            listed.push_back(line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
        }
        std::vector<std::string> want;
        for (const std::string& n : c.listed)
            want.push_back(path_of(n));
        EXPECT_EQ(listed, want);
        // Each left-out entry is named once, with the table's file and line.
        std::vector<std::string> named;
        std::istringstream errs(err);
        for (std::string line; std::getline(errs, line);) {
            const std::string prefix = "kvprobe: " + ini + ":";
            ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
            // The search starts after the prefix, which has a ": " of its own. What follows is a
            // line number, ": " and the path, so the path is the text from there to the next ": ".
            const size_t colon = line.find(": ", prefix.size());
            named.push_back(line.substr(colon + 2, line.find(": ", colon + 2) - colon - 2));
        }
        std::vector<std::string> skipped;
        for (const std::string& n : c.skipped)
            skipped.push_back(path_of(n));
        EXPECT_EQ(named, skipped) << err;

        for (size_t i = 0; i < listed.size(); ++i) {
            for (const char* command : commands) {
                char mixed_args[64], alone_args[64];
                snprintf(mixed_args, sizeof mixed_args, command, static_cast<int>(i));
                snprintf(alone_args, sizeof alone_args, command, 0);
                SCOPED_TRACE(std::string(mixed_args) + " on " + listed[i]);
                int mixed_status = -1, alone_status = -1;
                const std::string got = kvprobe_with_table(ini, mixed_args, &mixed_status);
                // The same image is given once as entry i of the mixed table and once alone as
                // device 0. Equal output and exit codes show that the command opened the device
                // which "devices" printed under that index.
                EXPECT_EQ(got, kvprobe_on_image(listed[i], alone_args, &alone_status));
                EXPECT_EQ(WEXITSTATUS(mixed_status), WEXITSTATUS(alone_status));
            }
        }
        // An index past the list names no device.
        EXPECT_EQ(kvprobe_with_table(ini, "partitions " + std::to_string(listed.size()), &status), "");
        EXPECT_EQ(WEXITSTATUS(status), 1);
    }
}

namespace {

// An image on a loop device of the given logical sector size; "" where
// there is none (the test is skipped).
std::string attach_with_sectors(const fs::path& img, unsigned sector_size)
{
    LoopOptions options;
    options.sectorSize = sector_size;
    return attach_loop(img.string(), options);
}

}  // namespace

TEST_F(DevScan, BlockDevicesFromSysfs)
{
    // Without a table the scan turns to the block devices of the machine, which is what this test
    // needs.
    unsetenv(plat::kDeviceTableEnv);
    fs::path img512 = image("loop512.img", 24 << 20);
    fs::path img4k = image("loop4k.img", 32 << 20);
    std::string dev512 = attach_with_sectors(img512, 512);
    if (dev512.empty())
        GTEST_SKIP() << "no loop devices here";
    // The second device may fail to attach even where the first worked, for example if its sector
    // size is refused. dev4k is then empty and its checks are left out.
    std::string dev4k = attach_with_sectors(img4k, 4096);
    plat::device_table t = plat::scan_devices();
    disk_record* d512 = file_test_availability_win32(dev512.c_str(), 0, nullptr, DISK_MODE_READAHEAD_32K);
    disk_record* d4k = dev4k.empty() ? nullptr
                                     : file_test_availability_win32(dev4k.c_str(), 0, nullptr, DISK_MODE_READAHEAD_32K);
    // Both devices are detached before the first ASSERT, which could leave the test early and keep
    // them attached. The scan result and the records were taken while the devices were still
    // there.
    EXPECT_TRUE(detach_loop(dev512));
    if (!dev4k.empty()) {
        EXPECT_TRUE(detach_loop(dev4k));
    }

    // Loop devices with a backing file are whole disks of the list.
    EXPECT_NE(plat::find_disk(t, dev512), nullptr);
    ASSERT_NE(d512, nullptr);
    EXPECT_EQ(d512->disk_size, 24u << 20);
    EXPECT_EQ(d512->sector_size, 512u);
    EXPECT_EQ(d512->geom.head, 255u);
    EXPECT_EQ(d512->geom.sector, 63u);
    // A record opened by the scan must refuse to write, so a disk under recovery is not changed.
    EXPECT_EQ(disk_pwrite(d512, "x", 1, 0), -1);
    disk_record_free(d512);
    if (d4k != nullptr) {
        EXPECT_NE(plat::find_disk(t, dev4k), nullptr);
        EXPECT_EQ(d4k->sector_size, 4096u);  // the kernel's logical sector size
        EXPECT_EQ(d4k->disk_size, 32u << 20);
        disk_record_free(d4k);
    }
}

TEST_F(DevScan, PartitionDevicesOfAWholeDisk)
{
    // A made-up sysfs: sdz with three partitions (one with an unreadable
    // start) and a folder that is no partition.
    const fs::path sys = dir_ / "sys";
    const fs::path block = sys / "block" / "sdz";
    struct Child {
        const char* name;
        const char* start;  // null: no "partition" file
    };
    // The "partition" file marks a child as a partition. queue has none and is passed over; sdz3
    // has one, but its start is no number, so it is dropped rather than reported at offset 0.
    for (const Child& c : {Child{"sdz2", "1050624"}, Child{"sdz10", "4096"}, Child{"sdz1", "2048"},
                           Child{"sdz3", "x"}, Child{"queue", nullptr}}) {
        fs::create_directories(block / c.name);
        if (c.start != nullptr) {
            std::ofstream(block / c.name / "partition") << "1\n";
            std::ofstream(block / c.name / "start") << c.start << "\n";
        }
    }
    // The second argument replaces the root of sysfs, so the test needs no real disk named sdz.
    const auto parts = plat::disk_partition_devices("/dev/sdz", sys.string());
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const auto& p : parts)
        got.emplace_back(p.path, p.start_offset);
    // Starts are counted in units of 512 bytes: 2048 becomes 1048576. The expected order fits both
    // rising starts and plain string order, where "sdz10" comes before "sdz2"; it is not the order
    // of partition numbers.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{
                       {"/dev/sdz1", 2048u * 512}, {"/dev/sdz10", 4096u * 512}, {"/dev/sdz2", 1050624u * 512}}));

    // Image files, paths outside /dev and unknown disks have none.
    for (const char* path : {"/srv/sdz", "/dev/../sys/block/sdz", "/dev/sdy", "/dev/", ""})
        EXPECT_TRUE(plat::disk_partition_devices(path, sys.string()).empty()) << path;
}
