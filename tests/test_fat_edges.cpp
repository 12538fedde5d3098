// FAT volumes as other systems leave them (images.d/fat_edges.sh): files
// without the archive bit, long names whose entries run from one directory
// cluster into another, deleted files whose later clusters are in use again,
// size fields past the chain, and a chain of 50000 folders; names easy to
// get wrong (images.d/names.sh): stale long names, lost first letters, an
// emptied recycle bin, control characters and "/" in names; from a sweep of
// the edges (images.d/fat_sweep.sh): folders whose pieces hold an empty
// file, formatted again, OS/2 extended-attribute handles where FAT32 keeps
// the high half of a cluster, entries without any time, deleted long names
// beginning with punctuation. Names are compared with The Sleuth Kit's fls where it reads
// them right, contents with the bytes written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arch.h"
#include "disk.h"
#include "disk_cache.h"
#include "fat_entries.h"
#include "fatutils.h"
#include "kvdirtree.h"
#include "kvdisk.h"
#include "kvfatpartition.h"
#include "kvfiledescriptor.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

const std::string kImages = KV_IMAGE_DIR;

std::string ImagePath(const std::string& image)
{
    return kImages + "/" + image;
}

// `line` and a newline repeated to exactly `size` bytes, as `yes` writes it.
std::string Text(const std::string& line, size_t size)
{
    return Repeated(line + "\n", size);
}

struct Volume {
    boost::shared_ptr<KVDisk> disk;
    std::unique_ptr<KVFATPartition> part;
};

// A whole-disk volume, read-only through the read cache as the program opens one.
Volume OpenWhole(const std::string& image, uint32_t up)
{
    Volume v;
    const std::string path = ImagePath(image);
    disk_record* raw = file_test_availability_win32(path.c_str(), 0, &arch_none, 8);
    if (raw == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return v;
    }
    v.disk.reset(new KVDisk(disk_cache_wrap(raw, 8)));
    partition_record* p = part_record_new(&arch_none);
    p->part_offset = 0;
    p->part_size = fs::file_size(path);
    p->upart_type = up;
    p->status = STATUS_PRIMARY;
    v.part = std::make_unique<KVFATPartition>(p, v.disk.get());
    EXPECT_EQ(v.part->Init(), 0) << image;
    return v;
}

// name -> item of a recursive read of the whole volume, deleted items as "*name".
std::map<std::string, boost::shared_ptr<KVFileDescriptor>> ReadAll(Volume& v)
{
    std::map<std::string, boost::shared_ptr<KVFileDescriptor>> out;
    auto list = FATUtils::ReadDirectory(FATUtils::GetRootDirectory(*v.part), *v.part, 1, 0, {});
    for (const auto& f : *list)
        out[(f->IsDeleted() ? "*" : "") + f->GetName()] = f;
    return out;
}

// fls -r's names of regular files and folders, deleted ones as "*name";
// with `paths`, each with its folders in front (fls -p).
std::set<std::string> FlsNames(const std::string& image, bool paths = false)
{
    std::set<std::string> names;
    for (const FlsEntry& e : fls_entries(ImagePath(image), paths ? "-r -p" : "-r"))
        if (!e.virtual_entry())
            names.insert((e.deleted ? "*" : "") + e.name);
    return names;
}

// The last path element of each name fls lists, "*" in front for a deleted
// one. Where fls shows a deleted short name's first letter as "_", ours drop
// that letter: `drop_first_letter` does the same to fls's names.
std::set<std::string> FlsLeaves(const std::string& image, bool drop_first_letter)
{
    std::set<std::string> leaves;
    for (const std::string& n : FlsNames(image)) {
        const bool deleted = n[0] == '*';
        const size_t slash = n.rfind('/');
        const std::string leaf = slash == std::string::npos ? n.substr(deleted) : n.substr(slash + 1);
        leaves.insert((deleted ? "*" : "") + leaf.substr(deleted && drop_first_letter ? 1 : 0));
    }
    return leaves;
}

// The inode number fls -r -p gives the file at `path` ("" when none).
std::string FlsInode(const std::string& image, const std::string& path)
{
    for (const FlsEntry& e : fls_entries(ImagePath(image), "-r -p"))
        if (e.name == path)
            return e.address;
    return "";
}

// A copy of one found file into `dir`: what the copy reported.
KVCopyContext CopyOne(KVFileDescriptor& f, const fs::path& dir, int* result)
{
    KVCopyContext ctx;
    ctx.dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    *result = f.CopyFileInto(ctx);
    close(ctx.dirFd);
    return ctx;
}

class FatEdges : public ScratchDirTest {
protected:
    FatEdges() : ScratchDirTest("kv_fatedges_") {}
};

}  // namespace

TEST_F(FatEdges, EveryAttributeIsListedAsFlsListsIt)
{
    Volume v = OpenWhole("fat_attrs.img", UP_FAT16);
    ASSERT_TRUE(v.part);
    const auto items = ReadAll(v);
    std::set<std::string> ours;
    for (const auto& [name, f] : items)
        ours.insert(name);
    EXPECT_EQ(ours, FlsLeaves("fat_attrs.img", true));
    for (const char* a : {"00", "01", "02", "04", "07"}) {
        auto it = items.find(std::string("live") + a + ".txt");
        ASSERT_NE(it, items.end()) << a;
        EXPECT_EQ(Contents(*it->second), Text(std::string("live attribute 0x") + a, 3000));
    }
}

TEST_F(FatEdges, KvprobeCopiesDeletedFilesWithoutTheArchiveBit)
{
    int status = 0;
    std::string err;
    const std::string listing = kvprobe_on_image(ImagePath("fat_attrs.img"),
                                                 "scan undelete 0 0 --copy '" + dir_.string() + "'", &status, &err);
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_NE(listing.find("/ttr00.bin\t6000\t1700000000\t1\twhole\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("/ttr01.bin\t6000\t1700000000\t1\twhole\n"), std::string::npos) << listing;
    const fs::path out = dir_ / "RecoveredData/FAT/丢失的文件";
    EXPECT_EQ(slurp(out / "ttr00.bin"), Text("deleted attribute 0x00 0123456789", 6000));
    EXPECT_EQ(slurp(out / "ttr01.bin"), Text("deleted attribute 0x01 abcdefghij", 6000));
}

TEST_F(FatEdges, LongNamesAcrossFragmentedDirectoryClusters)
{
    Volume v = OpenWhole("fat_lfnfrag.img", UP_FAT32);
    ASSERT_TRUE(v.part);
    const auto items = ReadAll(v);
    std::set<std::string> ours;
    for (const auto& [name, f] : items)
        ours.insert(name);
    EXPECT_EQ(ours, FlsLeaves("fat_lfnfrag.img", false));
    EXPECT_EQ(ours.size(), 53u);  // 32 + 20 files and the folder, 4 of them deleted
    // Every live file's bytes as written (the name's number picks them).
    for (const auto& [name, f] : items) {
        if (name[0] == '*' || f->IsFolder())
            continue;
        const int i = std::stoi(name.substr(10, 3));
        const std::string want = i < 100 ? Text("root file " + std::to_string(i), 600 + i)
                                         : Text("folder file " + std::to_string(i), 700 + i);
        EXPECT_EQ(Contents(*f), want) << name;
    }
}

TEST_F(FatEdges, DataCutShortOfTheSizeIsAPartialCopy)
{
    Volume v = OpenWhole("fat_reuse.img", UP_FAT16);
    ASSERT_TRUE(v.part);
    const auto items = ReadAll(v);
    const std::string big = Text("big file, its later clusters reused", 10000);
    struct Case {
        const char* name;
        uint64_t size;     // as listed: the entry's size field
        std::string data;  // what the copy holds
        bool partial;
    };
    // big.bin's second cluster is newer.bin's now: like fls and icat, the
    // reader steps over it and takes the free clusters after it. Nothing
    // on the disk tells that they were big.bin's third to fifth clusters
    // rather than its second to fourth, so its bytes are icat's, not those
    // written.
    const std::string ig = command_output("icat '" + ImagePath("fat_reuse.img") + "' " + FlsInode("fat_reuse.img", "sub/_ig.bin"));
    ASSERT_EQ(ig.size(), 10000u);
    EXPECT_EQ(ig.substr(0, 2048), big.substr(0, 2048));
    const Case cases[] = {
        {"*ig.bin", 10000, ig, false},
        {"*ame.bin", 2048, big.substr(0, 2048), false},
        {"newer.bin", 2048, Text("a newer file", 2048), false},
        // 0xFFFFFFFF: the live one stops at the end of its chain, the deleted
        // one at its first cluster; neither runs on through the volume.
        {"over.bin", 0xFFFFFFFF, Text("size field 0xFFFFFFFF, live", 3000), true},
        {"*uge.bin", 0xFFFFFFFF, Text("size field 0xFFFFFFFF, deleted", 2048), true},
    };
    for (const auto& c : cases) {
        auto it = items.find(c.name);
        ASSERT_NE(it, items.end()) << c.name;
        KVFileDescriptor& f = *it->second;
        EXPECT_EQ(f.GetFileSize(), c.size) << c.name;
        int result = -1;
        const KVCopyContext ctx = CopyOne(f, dir_, &result);
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_EQ(ctx.shortRead, c.partial) << c.name;
        const std::string copied = slurp(dir_ / ctx.writtenName);
        // The chain of over.bin ends in its second cluster: its slack comes along.
        EXPECT_EQ(copied.substr(0, c.data.size()), c.data) << c.name;
        EXPECT_EQ(copied.size(), std::string(c.name) == "over.bin" ? 4096u : c.data.size()) << c.name;
    }

    // kvprobe counts them so: one deleted file partly, and none of the two
    // whole: both claim the first cluster of big.bin (same.bin was written
    // there after big.bin was deleted), and big.bin's later clusters are a
    // guess besides.
    int status = 0;
    std::string err;
    const std::string listing = kvprobe_on_image(
        ImagePath("fat_reuse.img"), "scan undelete 0 0 --copy '" + (dir_ / "probe").string() + "'", &status, &err);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(err.find(" 0 files copied, 2 copied but overwritten, 0 copied but guessed, 0 copied but damaged, 1 partly "),
              std::string::npos)
        << err;
    EXPECT_NE(listing.find("/sub/ig.bin\t10000\t1700000000\t1\toverwritten,guessed\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("/ame.bin\t2048\t1700000000\t1\toverwritten\n"), std::string::npos) << listing;
}

TEST_F(FatEdges, FiftyThousandFoldersDeep)
{
    Volume v = OpenWhole("fat_deep.img", UP_FAT16);
    ASSERT_TRUE(v.part);
    auto list = FATUtils::ReadDirectory(FATUtils::GetRootDirectory(*v.part), *v.part, 1, 0, {});
    ASSERT_EQ(list->size(), 50001u);
    boost::shared_ptr<KVFileDescriptor> bottom;
    for (const auto& f : *list)
        if (f->GetName() == "bottom.txt")
            bottom = f;
    ASSERT_TRUE(bottom);
    EXPECT_EQ(Contents(*bottom), "at the bottom\n");
    EXPECT_EQ(bottom->GetParentID(), 50001);

    // The tree of them builds, each folder under the one before.
    KVDirTree tree;
    tree.SetName("deep");
    for (const auto& f : *list)
        tree.InsertFile(f);
    ASSERT_EQ(tree.BuildDirTree(), 0);
    size_t depth = 0;
    for (const KVFileDescriptor* p = bottom->GetParent(); p != nullptr && p->GetID() != 0; p = p->GetParent())
        ++depth;
    EXPECT_EQ(depth, 50000u);
}

// A lost FAT12 volume with folders: every file fls lists is listed, under its
// path, and copied whole as icat reads it, those of several clusters too
// (their chains are in its 12-bit FAT).
TEST_F(FatEdges, Fat12LostVolumeCopiesEveryFileWhole)
{
    int status = 0;
    std::string err;
    const std::string listing = kvprobe_on_image(ImagePath("fat12_folders.img"),
                                                 "scan partrecovery 0 --copy '" + dir_.string() + "'", &status, &err);
    const std::string tree = "FAT_0.0078125GB_文件/";
    std::map<std::string, uint64_t> listed;  // path -> size, files only
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (line.compare(0, tree.size(), tree) != 0 || tab == std::string::npos || line[tab - 1] == '/')
            continue;
        listed[line.substr(tree.size(), tab - tree.size())] = std::stoull(line.substr(tab + 1));
    }
    std::set<std::string> files;
    for (const std::string& n : FlsNames("fat12_folders.img", true))
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0)
            files.insert(n);
    std::set<std::string> ours;
    for (const auto& [path, size] : listed)
        ours.insert(path);
    ASSERT_EQ(ours, files) << listing;

    size_t longer = 0;  // files of more than one 2 KiB cluster
    for (const auto& [path, size] : listed) {
        const std::string icat =
            command_output("icat '" + ImagePath("fat12_folders.img") + "' " + FlsInode("fat12_folders.img", path));
        ASSERT_EQ(icat.size(), size) << path;
        EXPECT_EQ(slurp(dir_ / "RecoveredData" / tree / path), icat) << path;
        longer += size > 2048;
    }
    EXPECT_EQ(longer, 3u);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(err.find(" 7 files copied, 0 copied but overwritten, 0 copied but guessed, 0 copied but damaged, 0 partly "),
              std::string::npos)
        << err;
}

// A FAT12 folder whose entries fill three clusters: undelete lists every
// deleted file fls lists in it, those in its later clusters too, and copies
// each as icat reads it (a file of several clusters among them).
TEST_F(FatEdges, Fat12FolderOfSeveralClustersGivesBackEveryDeletedFile)
{
    const std::string image = "fat12_bigdir.img";
    int status = 0;
    std::string err;
    const std::string listing =
        kvprobe_on_image(ImagePath(image), "scan undelete 0 0 --copy '" + dir_.string() + "'", &status, &err);
    const std::string tree = "FAT/丢失的文件/";
    std::set<std::string> ours;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        if (line.compare(0, tree.size(), tree) == 0 && tab != std::string::npos && line[tab - 1] != '/')
            ours.insert(line.substr(tree.size(), tab - tree.size()));
    }
    std::set<std::string> gone;
    for (const FlsEntry& e : fls_entries(ImagePath(image), "-r -p"))
        if (e.deleted && !e.virtual_entry())
            gone.insert(e.name);
    ASSERT_EQ(gone.size(), 5u);
    ASSERT_EQ(ours, gone) << listing;
    size_t longer = 0;
    for (const std::string& path : gone) {
        std::string inode;
        for (const FlsEntry& e : fls_entries(ImagePath(image), "-r -p"))
            if (e.deleted && e.name == path)
                inode = e.address;
        const std::string icat = command_output("icat '" + ImagePath(image) + "' " + inode);
        EXPECT_EQ(slurp(dir_ / "RecoveredData" / tree / path), icat) << path;
        longer += icat.size() > 2048;
    }
    EXPECT_GE(longer, 3u);
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
}

// Deleted FAT32 files written into the holes between live files: each lies
// in pieces (istat), and comes back under its own name, as tsk_recover gives
// it and as it was written, though its first cluster is also that of a
// deleted spacer. Every deleted file tsk_recover gives back as written comes
// back so, and only the spacers nothing wrote over are called whole.
TEST_F(FatEdges, FragmentedDeletedFilesComeBackWhole)
{
    const std::string image = ImagePath("fat32_frag.img");
    const fs::path tsk = dir_ / "tsk";
    fs::create_directories(tsk);
    command_output("tsk_recover '" + image + "' '" + tsk.string() + "' >/dev/null 2>&1");
    int status = 0;
    std::string err;
    const std::string listing = kvprobe_on_image(
        ImagePath("fat32_frag.img"), "scan undelete 0 0 --copy '" + (dir_ / "probe").string() + "'", &status, &err);
    const fs::path ours = dir_ / "probe/RecoveredData/FAT/丢失的文件";
    // Ours by the name tsk_recover gives, whose first letter it shows as "_".
    auto copyOf = [&](const std::string& tskName) {
        const std::string rest = tskName.substr(1);
        std::string found;
        for (const auto& e : fs::directory_iterator(ours)) {
            const std::string n = e.path().filename().string();
            if (n.size() >= rest.size() && n.size() <= rest.size() + 1 &&
                n.compare(n.size() - rest.size(), rest.size(), rest) == 0)
                found = slurp(e.path());
        }
        return found;
    };
    for (int j = 1; j <= 4; ++j) {
        const std::string name = "_arge" + std::to_string(j) + ".bin";
        // The sectors istat gives are not one run.
        std::istringstream sectors(command_output("istat '" + image + "' " + FlsInode("fat32_frag.img", name) +
                                                  " | sed -n '/^Sectors:/,$p' | tail -n +2"));
        std::vector<uint64_t> run;
        for (uint64_t s; sectors >> s;)
            run.push_back(s);
        ASSERT_FALSE(run.empty()) << name;
        EXPECT_NE(run.back() - run.front() + 1, run.size()) << name << ": not in pieces";

        const std::string written =
            Text("large file " + std::to_string(j) + ", written around the live ones", 3000 + j * 2345);
        EXPECT_EQ(slurp(tsk / name), written) << name;
        EXPECT_EQ(copyOf(name), written) << name;
    }
    // What each deleted file held when it was written, by tsk_recover's name.
    auto original = [](const std::string& tskName) {
        if (tskName.compare(0, 5, "_arge") == 0) {
            const int j = tskName[5] - '0';
            return Text("large file " + std::to_string(j) + ", written around the live ones", 3000 + j * 2345);
        }
        const int i = std::stoi(tskName.substr(2, 2));
        return Text("spacer " + tskName.substr(2, 2), 512 * (1 + i % 3) - 100);
    };
    // Every file tsk_recover gives back as it was written comes back so here
    // too; where both are wrong (a spacer written over), the bytes may differ.
    size_t deleted = 0, exactTsk = 0, exactOurs = 0;
    for (const auto& e : fs::directory_iterator(tsk)) {
        if (!e.is_regular_file())
            continue;
        ++deleted;
        const std::string name = e.path().filename().string();
        const bool tskExact = slurp(e.path()) == original(name);
        exactTsk += tskExact;
        exactOurs += copyOf(name) == original(name);
        if (tskExact) {
            EXPECT_EQ(copyOf(name), original(name)) << name;
        }
    }
    EXPECT_EQ(deleted, 60u) << listing;  // the large files and the spacers whose entries are left
    EXPECT_GE(exactOurs, exactTsk);
    // The bytes are the disk's, but not all of them are their file's: the
    // large files were written over the spacers, whose entries claim the same
    // clusters, and the large files' later pieces are a guess. Only what
    // nothing contests is called whole, and each of those is as written.
    size_t whole = 0;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const size_t slash = line.rfind('/', line.find('\t'));
        const std::string name = line.substr(slash + 1, line.find('\t') - slash - 1);
        if (line.size() < 6 || line.compare(line.size() - 6, 6, "\twhole") != 0)
            continue;
        ++whole;
        ASSERT_EQ(name.compare(0, 1, "p"), 0) << line;  // a spacer, "sp" without its first letter
        const int i = std::stoi(name.substr(1, 2));
        EXPECT_EQ(slurp(ours / name), Text("spacer " + name.substr(1, 2), 512 * (1 + i % 3) - 100)) << line;
    }
    EXPECT_GT(whole, 0u);
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_NE(err.find(" " + std::to_string(whole) + " files copied, " + std::to_string(60 - whole) +
                       " copied but overwritten, 0 copied but guessed, 0 copied but damaged, 0 partly "),
              std::string::npos)
        << err;
    for (int j = 1; j <= 4; ++j)
        EXPECT_NE(listing.find("/arge" + std::to_string(j) + ".bin\t" + std::to_string(3000 + j * 2345) +
                               "\t1700000000\t1\toverwritten,guessed\n"),
                  std::string::npos)
            << listing;
}

// ---------------------------------------------------------------- names (images.d/names.sh)

namespace {

// The xorshift bytes fat_names.sh writes as a recycled picture.
std::string XorshiftBytes(size_t size)
{
    std::string out;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<char>(x >> (8 * i)));
    }
    out.resize(size);
    return out;
}

}  // namespace

TEST_F(FatEdges, LongNamesJoinOnlyTheShortEntryOfTheirChecksum)
{
    // fls joins the stale long names to the short entry after them (BIG3.DAT
    // shows as "A long named file 029.bin", NOTE.TXT as "Another long
    // name.txt"): the bytes as written tell which file each entry is.
    Volume v = OpenWhole("fat_stalelfn.img", UP_FAT32);
    ASSERT_TRUE(v.part);
    const auto items = ReadAll(v);
    struct Case {
        const char* name;
        std::string data;
    };
    const Case cases[] = {
        {"*ig3.dat", Text("BIG3.DAT, deleted after taking the slot", 3554)},
        {"*longn~1.bin", Text("the old long-named file", 700)},
        {"note.txt", Text("NOTE.TXT, live after a stale long name", 1200)},
        {"*nothe~1.txt", Text("another long name, deleted", 900)},
        // Nothing left of the 8.3 name but ".txt": not a hidden name.
        {"*_.txt", Text("a.txt: its whole name was the lost letter", 300)},
        // 13 characters: no end mark, but the extension agrees.
        {"*Exactly13.txt", Text("a long name of exactly 13 characters", 400)},
        // Names as they were read, whatever a copy target makes of them.
        {"*new\nline file.txt", "line feed in the name\n"},
    };
    std::set<std::string> want = {"docs", "left/right"};
    for (const auto& c : cases) {
        want.insert(c.name);
        auto it = items.find(c.name);
        ASSERT_NE(it, items.end()) << c.name;
        EXPECT_EQ(Contents(*it->second), c.data) << c.name;
    }
    std::set<std::string> ours;
    for (const auto& [name, f] : items)
        ours.insert(name);
    EXPECT_EQ(ours, want);
}

TEST_F(FatEdges, ListingEscapesNamesAndTheCopyReplacesWhatTheTargetCannotHold)
{
    // FAT and NTFS alike: the listing shows each name as it was read, a "/"
    // inside a name escaped like a line feed (only the "/" between folders
    // separates the path); the copy gives "_" for what a name cannot hold.
    struct Case {
        const char* image;
        std::vector<std::string> lines;                  // in the listing
        std::map<std::string, std::string> copies;       // under RecoveredData
    };
    const std::string fat = "FAT/丢失的文件/";
    const Case cases[] = {
        {"fat_stalelfn.img",
         {fat + "left\\x2fright/\t0\t", fat + "left\\x2fright/new\\nline file.txt\t22\t", fat + "_.txt\t300\t",
          fat + "ig3.dat\t3554\t"},
         {{fat + "left_right/new_line file.txt", "line feed in the name\n"},
          {fat + "_.txt", Text("a.txt: its whole name was the lost letter", 300)},
          {fat + "ig3.dat", Text("BIG3.DAT, deleted after taking the slot", 3554)}}},
        {"ntfs_ctrlnames.img",
         {"丢失的文件/new\\nline.txt\t22\t", "丢失的文件/tab\\there.txt\t16\t"},
         {{"丢失的文件/new_line.txt", "line feed in the name\n"}, {"丢失的文件/tab_here.txt", "tab in the name\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const fs::path dir = dir_ / c.image;
        fs::create_directories(dir);
        int status = 0;
        std::string err;
        const std::string listing =
            kvprobe_on_image(ImagePath(c.image), "scan undelete 0 0 --copy '" + dir.string() + "'", &status, &err);
        EXPECT_EQ(WEXITSTATUS(status), 0) << err;
        for (const std::string& line : c.lines)
            EXPECT_NE(listing.find("\n" + line), std::string::npos) << line << "\n" << listing;
        for (const auto& [path, bytes] : c.copies)
            EXPECT_EQ(slurp(dir / "RecoveredData" / path), bytes) << path;
    }
}

TEST_F(FatEdges, EmptiedRecycleBinGivesItsFilesBackUnderTheirOriginalNames)
{
    const std::string bin = "RecoveredData/回收站1_丢失的文件/回收站/";
    const std::string sid = bin + "S-1-5-21-3623811015-3361044348-30300820-1001/";
    const std::string desktop = "[.ShellClassInfo]\r\nCLSID={645FF040-5081-101B-9F08-00AA002F954E}\r\n";
    const std::map<std::string, std::string> emptied = {
        {bin + "holiday.jpg", XorshiftBytes(30000)},
        {bin + "old project/alpha notes.txt", Text("alpha notes in a recycled folder", 700)},
        {bin + "old project/bravo data.bin", Text("bravo data in a recycled folder", 9000)},
        {bin + "kept.txt", Text("kept in the bin", 4000)},
    };
    struct Case {
        const char* image;
        std::string desktopIni;  // where the folder's desktop.ini lands
    };
    // The bin emptied, and the whole bin deleted: "?RECYCLE.BIN" is still the
    // recycle bin, and the "$R"/"$I" items that lost their "$" still pair.
    for (const Case& c : {Case{"fat_recycle.img", sid + "desktop.ini"}, Case{"fat_recycle_gone.img", sid + "esktop.ini"}}) {
        SCOPED_TRACE(c.image);
        const fs::path dir = dir_ / c.image;
        fs::create_directories(dir);
        int status = 0;
        std::string err;
        const std::string listing =
            kvprobe_on_image(ImagePath(c.image), "scan recbin 0 --copy '" + dir.string() + "'", &status, &err);
        EXPECT_EQ(WEXITSTATUS(status), 0) << err;
        std::map<std::string, std::string> want = emptied;
        want[c.desktopIni] = desktop;
        EXPECT_EQ(file_contents_below(dir), want);
        // No made-up folder, no "$I" item left over.
        EXPECT_EQ(listing.find("DIR_"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("dir01"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("$i"), std::string::npos) << listing;
    }
}

// ---------------------------------------------------------------- sweep (images.d/fat_sweep.sh)

// Folders whose second cluster lies apart from the first and holds an empty
// file among others, formatted again: every file tsk_recover gives from the
// volume before the format is copied once, byte for byte, from the folder's
// head or from a folder of the pieces. An empty file is itself never listed.
TEST_F(FatEdges, FormattedFolderPiecesHoldingAnEmptyFileComeBack)
{
    int status = 0;
    std::string err;
    const std::string listing =
        kvprobe_on_image(ImagePath("fat_emptyseg_formatted.img"),
                         "scan unformat 0 0 --copy '" + (dir_ / "out").string() + "'", &status, &err);
    // The notes of more than one cluster come back as written, but nothing
    // left after the format tells their later cluster: they are guessed,
    // counted apart, and the run says not every copy is whole.
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_NE(listing.find("/Note 8 with a long name.txt\t1100\t1700000000\t0\tguessed\n"), std::string::npos)
        << listing;
    EXPECT_NE(err.find(" copied but guessed, 0 copied but damaged, 0 partly "), std::string::npos) << err;
    command_output("tsk_recover -a '" + ImagePath("fat_emptyseg.img") + "' '" + (dir_ / "before").string() +
                   "' >/dev/null 2>&1");
    std::map<std::string, std::string> before;  // upper-cased leaf -> bytes
    for (const auto& [path, bytes] : file_contents_below(dir_ / "before")) {
        std::string leaf = path.substr(path.rfind('/') + 1);
        std::transform(leaf.begin(), leaf.end(), leaf.begin(), ::toupper);
        if (!bytes.empty())
            before[leaf] = bytes;
    }
    ASSERT_EQ(before.size(), 8u + 15u);
    std::map<std::string, std::string> copied;
    for (const auto& [path, bytes] : file_contents_below(dir_ / "out/RecoveredData")) {
        EXPECT_TRUE(path.rfind("1# FAT/丢失的文件/DIRHEAD_", 0) == 0 || path.rfind("1# FAT/文件碎片/SEGDIR_", 0) == 0)
            << path;
        std::string leaf = path.substr(path.rfind('/') + 1);
        std::transform(leaf.begin(), leaf.end(), leaf.begin(), ::toupper);
        EXPECT_TRUE(copied.emplace(leaf, bytes).second) << "twice: " << path;
    }
    EXPECT_EQ(copied, before);
}

// FAT12 and FAT16 entries whose bytes 20-21 hold an OS/2 extended-attribute
// handle, where FAT32 keeps the high half of the first cluster: the files,
// the folder and the deleted file are read from their clusters as mtype
// reads the live ones (fls reads the files, not into the folder).
TEST_F(FatEdges, ExtendedAttributeHandlesAreNoClusterNumbers)
{
    const std::map<std::string, std::string> want = {
        {"eafile.txt", Text("extended attributes, live", 1500)},
        {"folder/inner.txt", Text("extended attributes, in a folder", 1200)},
        {"*one.txt", Text("extended attributes, deleted", 1800)},
    };
    for (const auto& [image, up] : {std::pair<std::string, uint32_t>{"fat12_eahandle.img", UP_FAT12},
                                    std::pair<std::string, uint32_t>{"fat16_eahandle.img", UP_FAT16}}) {
        SCOPED_TRACE(image);
        for (const char* live : {"EAFILE.TXT", "FOLDER/INNER.TXT"})
            EXPECT_EQ(command_output("MTOOLSRC=/dev/null MTOOLS_SKIP_CHECK=1 mtype -i '" + ImagePath(image) + "' ::/" +
                                     live),
                      want.at(live[0] == 'E' ? "eafile.txt" : "folder/inner.txt"))
                << live;
        Volume v = OpenWhole(image, up);
        ASSERT_TRUE(v.part);
        std::map<std::string, std::string> got;
        for (const auto& [name, f] : ReadAll(v)) {
            if (f->IsFolder())
                continue;
            std::string path = name;
            if (f->GetParentID() != 0)
                path = "folder/" + name;
            got[path] = Contents(*f);
        }
        EXPECT_EQ(got, want);
    }
}

// Deleted files whose long names begin with punctuation that mtools keeps in
// the 8.3 name, or gives as "_" ("'", kept by other systems, too): each
// keeps its long name, as fls gives it, and icat's bytes.
TEST_F(FatEdges, DeletedLongNamesBeginningWithPunctuationKeepThem)
{
    Volume v = OpenWhole("fat_punct.img", UP_FAT16);
    ASSERT_TRUE(v.part);
    const auto items = ReadAll(v);
    std::set<std::string> ours;
    for (const auto& [name, f] : items)
        ours.insert(name);
    EXPECT_EQ(ours, FlsLeaves("fat_punct.img", false));
    EXPECT_EQ(ours.size(), 8u);
    for (const auto& [name, f] : items)
        EXPECT_EQ(Contents(*f), command_output("icat '" + ImagePath("fat_punct.img") + "' " +
                                               FlsInode("fat_punct.img", name.substr(1))))
            << name;
}

// FAT16 entries whose times are all zero, as a system without a clock
// leaves them: the file, the folder, the file in it and the deleted file are
// all listed, as fls lists them (8.3 names in lower case, a deleted one
// without its lost first letter), with icat's bytes and no time.
TEST_F(FatEdges, EntriesWithoutAnyTimeAreListed)
{
    const std::string image = ImagePath("fat_noclock.img");
    std::map<std::string, std::string> want;  // leaf, "*" first when deleted -> icat's bytes
    for (const FlsEntry& e : fls_entries(image, "-r -p")) {
        if (e.virtual_entry() || e.directory())
            continue;
        std::string leaf = e.name.substr(e.name.rfind('/') + 1);
        std::transform(leaf.begin(), leaf.end(), leaf.begin(), ::tolower);
        want[(e.deleted ? "*" + leaf.substr(1) : leaf)] = command_output("icat '" + image + "' " + e.address);
    }
    ASSERT_EQ(want.size(), 3u);
    Volume v = OpenWhole("fat_noclock.img", UP_FAT16);
    ASSERT_TRUE(v.part);
    std::map<std::string, std::string> got;
    for (const auto& [name, f] : ReadAll(v)) {
        EXPECT_EQ(f->GetModifyTime(), 0) << name;
        if (!f->IsFolder())
            got[name] = Contents(*f);
    }
    EXPECT_EQ(got, want);
}
