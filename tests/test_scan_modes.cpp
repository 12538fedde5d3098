// The recovery modes end to end, as the scan and copy workers run them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>

#include "arch.h"
#include "disk_cache.h"
#include "file_hint.h"
#include "fixture_layout.h"
#include "kvdisk.h"
#include "kvscanmodes.h"
#include "kvtaskstatus.h"
#include "mem_disk.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

const std::string kImages = KV_IMAGE_DIR;

boost::shared_ptr<KVDisk> open_image(const std::string& path)
{
    disk_record* record = open_engine_record(path);
    return record ? boost::shared_ptr<KVDisk>(new KVDisk(record)) : boost::shared_ptr<KVDisk>();
}

boost::shared_ptr<KVPartition> partition_at(KVDisk& disk, uint64_t offset)
{
    for (const auto& p : disk.GetPartitions())
        if (p->GetOffset() == offset)
            return p;
    return {};
}

// "path\tsize\tdeleted" of every entry below `entry`.
void walk(const KVFileDescriptor* entry, std::vector<std::string>& out)
{
    for (const auto& c : KVDirTree::GetChildren(entry)) {
        out.push_back(c->GetParentPath() + c->GetName() + (c->IsFolder() ? "/" : "") + "\t" +
                      std::to_string(c->GetFileSize()) + "\t" + (c->IsDeleted() ? "1" : "0"));
        if (c->IsFolder())
            walk(c.get(), out);
    }
}

std::vector<std::string> entries(const KVDirTreeList& trees)
{
    std::vector<std::string> v;
    for (const auto& t : trees)
        walk(t->GetRoot().get(), v);
    return v;
}

std::vector<std::string> names(const KVDirTreeList& trees)
{
    std::vector<std::string> v;
    for (const auto& t : trees)
        v.push_back(t->GetName());
    return v;
}

class ScanModes : public ScratchDirTest {
protected:
    ScanModes() : ScratchDirTest("kv_modes_") {}
};

// A small baseline JPEG made by the JPEG library itself.
std::vector<uint8_t> make_jpeg(int w, int h)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(w * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            row[x * 3] = static_cast<uint8_t>(x * 7 + y);
            row[x * 3 + 1] = static_cast<uint8_t>(y * 5);
            row[x * 3 + 2] = static_cast<uint8_t>(x ^ y);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> v(out, out + size);
    free(out);
    return v;
}

}  // namespace

TEST_F(ScanModes, UndeleteOnFatThenCopyOut)
{
    const std::string source_hash = sha256_of(kImages + "/mbr.img");
    ASSERT_EQ(source_hash.size(), 64u);
    auto disk = open_image(kImages + "/mbr.img");
    ASSERT_TRUE(disk);
    auto fat16 = partition_at(*disk, 1 << 20);
    ASSERT_TRUE(fat16);
    KVDirTreeList trees;
    EXPECT_EQ(ScanDeletedFileRecord(trees, fat16.get(), disk.get()), 0);
    ASSERT_EQ(names(trees), std::vector<std::string>{"FAT/丢失的文件"});
    // Deleted 8.3 names lose their first letter; long names survive.
    EXPECT_EQ(entries(trees), (std::vector<std::string>{"FAT/丢失的文件/eleted.txt\t5000\t1",
                                                        "FAT/丢失的文件/Removed with a long name.txt\t3000\t1",
                                                        "FAT/丢失的文件/lddir/\t0\t1",
                                                        "FAT/丢失的文件/lddir/one.txt\t23\t1"}));
    for (const auto& t : trees)
        t->GetRoot()->SetCheckedRecursive(true);
    const fs::path target = dir_ / "RecoveredData";
    KVCopyResult result;
    EXPECT_GT(RecoverDirTreeList(trees, target.string(), &result), 0u);
    EXPECT_EQ(result.copied, 3u);
    EXPECT_EQ(result.failed, 0u);
    EXPECT_EQ(result.error, 0);
    const fs::path gone = target / "FAT/丢失的文件/lddir/one.txt";
    struct stat st;
    ASSERT_EQ(stat(gone.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
    EXPECT_EQ(slurp(gone), "gone but not forgotten\n");
    EXPECT_EQ(fs::file_size(target / "FAT/丢失的文件/eleted.txt"), 5000u);
    disk.reset();
    EXPECT_EQ(sha256_of(kImages + "/mbr.img"), source_hash);  // the source is only read
}

TEST_F(ScanModes, UndeleteOnNtfsWithoutDeletedRecordsAppendsNothing)
{
    auto disk = open_image(kImages + "/mbr.img");
    ASSERT_TRUE(disk);
    auto ntfs = partition_at(*disk, 17 << 20);
    ASSERT_TRUE(ntfs);
    KVDirTreeList trees;
    EXPECT_EQ(ScanDeletedFileRecord(trees, ntfs.get(), disk.get()), 0);
    EXPECT_TRUE(trees.empty());
}

TEST_F(ScanModes, LostPartitionsOfADiskWithoutItsTable)
{
    const fs::path img = dir_ / "lost.img";
    ASSERT_EQ(system(("cp --sparse=always '" + kImages + "/mbr.img' '" + img.string() +
                      "' && dd if=/dev/zero of='" + img.string() + "' bs=512 count=1 conv=notrunc status=none")
                         .c_str()),
              0);
    auto disk = open_image(img.string());
    ASSERT_TRUE(disk);
    KVDirTreeList trees;
    EXPECT_EQ(ScanLostPartitions(trees, disk.get()), 0);
    std::vector<std::string> all = entries(trees);
    // The NTFS partition's tree carries its size; its live files are there.
    std::vector<std::string> tree_names = names(trees);
    EXPECT_NE(std::find(tree_names.begin(), tree_names.end(), "NTFS_0.015625GB_文件"), tree_names.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "NTFS_0.015625GB_文件/data.bin\t40000\t0"), all.end());
    // The FAT partitions come back through their own recovery, with their files.
    bool fat_hello = false;
    for (const std::string& e : all)
        fat_hello = fat_hello || (e.find("FAT") == 0 && e.find("/hello.txt\t12\t") != std::string::npos);
    EXPECT_TRUE(fat_hello);
}

// Two lost FAT32 volumes of one size whose files share a name: each keeps a
// folder of its own, the second named with " (2)" at its end, and each file
// is copied with the bytes mtools reads from its own volume.
TEST_F(ScanModes, LostPartitionsOfOneKindAndSizeKeepFoldersOfTheirOwn)
{
    const std::string img = kImages + "/twin_lost.img";
    auto disk = open_image(img);
    ASSERT_TRUE(disk);
    KVDirTreeList trees;
    EXPECT_EQ(ScanLostPartitions(trees, disk.get()), 0);
    const std::string files = "FAT32_0.0390625GB_\xe6\x96\x87\xe4\xbb\xb6";  // "文件"
    const std::string pieces = "FAT32_0.0390625GB_\xe7\xa2\x8e\xe7\x89\x87";  // "碎片"
    EXPECT_EQ(names(trees), (std::vector<std::string>{files, pieces, files + " (2)", pieces + " (2)"}));
    const std::vector<std::string> all = entries(trees);
    for (const std::string& folder : {files, files + " (2)"})
        EXPECT_NE(std::find(all.begin(), all.end(), folder + "/gone1.bin\t" + (folder == files ? "11" : "12") + "\t0"),
                  all.end())
            << folder;

    for (const auto& t : trees)
        t->GetRoot()->SetCheckedRecursive(true);
    const fs::path target = dir_ / "RecoveredData";
    KVCopyResult result;
    RecoverDirTreeList(trees, target.string(), &result);
    EXPECT_EQ(result.copied, 2u);
    EXPECT_EQ(result.failed, 0u);
    const std::string first = command_output("MTOOLSRC=/dev/null MTOOLS_SKIP_CHECK=1 mtype -i '" + img + "@@" + std::to_string(2048 * 512) + "' ::gone1.bin");
    const std::string second = command_output("MTOOLSRC=/dev/null MTOOLS_SKIP_CHECK=1 mtype -i '" + img + "@@" + std::to_string(86016 * 512) + "' ::gone1.bin");
    EXPECT_EQ(first, "first twin\n");
    EXPECT_EQ(slurp(target / files / "gone1.bin"), first);
    EXPECT_EQ(slurp(target / (files + " (2)") / "gone1.bin"), second);
    EXPECT_FALSE(fs::exists(target / files / "gone1 (1).bin"));
}

TEST_F(ScanModes, DeepRecoveryOfAWholeDevice)
{
    mem_disk_options opt;
    opt.size = 2 << 20;
    auto disk = boost::shared_ptr<KVDisk>(new KVDisk(mem_disk_new(opt)));
    std::vector<uint8_t>& bytes = mem_disk_state_of(disk->GetDiskRecord())->bytes;
    bytes.assign(opt.size, 0);
    const std::vector<uint8_t> jpg = make_jpeg(64, 48);
    memcpy(bytes.data() + 8192, jpg.data(), jpg.size());
    KVDirTreeList trees;
    DeepRecovery::DeepRecovery(trees, nullptr, disk.get(), true);
    ASSERT_EQ(names(trees), std::vector<std::string>{"扫描到的文件"});
    std::vector<std::string> all = entries(trees);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0], "扫描到的文件/jpg/\t0\t0");
    EXPECT_EQ(all[1].rfind("扫描到的文件/jpg/f0000016.jpg\t", 0), 0u);
    // The carved file begins with the picture's bytes.
    KVFileList jpgs = KVDirTree::GetChildren(KVDirTree::GetChildren(trees.front()->GetRoot().get()).front().get());
    std::vector<uint8_t> head(jpg.size());
    ASSERT_GE(jpgs.front()->GetDataSize(), jpg.size());
    EXPECT_EQ(jpgs.front()->ReadData(head.data(), 0, head.size()), static_cast<int>(head.size()));
    EXPECT_EQ(head, jpg);
    EXPECT_EQ(count_enabled_file_types(), 0u);  // all off again
}

TEST_F(ScanModes, EmptyInputsAndStopBeforeTheCopy)
{
    KVDirTreeList trees;
    EXPECT_EQ(ScanRecbin(trees, KVPartitionList()), 0);
    EXPECT_TRUE(trees.empty());
    EXPECT_EQ(RecoverDirTreeList(trees, (dir_ / "x").string()), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "x"));

    boost::shared_ptr<KVDirTree> tree(new KVDirTree);
    tree->SetName("T");
    tree->BuildDirTree();
    trees.push_back(tree);
    g_TaskStatus.SetStopRequested(true);
    EXPECT_EQ(RecoverDirTreeList(trees, (dir_ / "y").string()), 0u);
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());  // cleared for the next task
}

TEST_F(ScanModes, KvprobeScanPrintsTheTreeAndCopiesOut)
{
    int status = -1;
    const std::string out =
        kvprobe_on_image(kImages + "/mbr.img", "scan undelete 0 0 --copy '" + dir_.string() + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out,
              "FAT/丢失的文件/\t0\t0\t0\t-\n"
              "FAT/丢失的文件/eleted.txt\t5000\t1700000000\t1\twhole\n"
              "FAT/丢失的文件/Removed with a long name.txt\t3000\t1700000000\t1\twhole\n"
              "FAT/丢失的文件/lddir/\t0\t1700000000\t1\t-\n"
              "FAT/丢失的文件/lddir/one.txt\t23\t1700000000\t1\twhole\n");
    EXPECT_EQ(slurp(dir_ / "RecoveredData/FAT/丢失的文件/lddir/one.txt"), "gone but not forgotten\n");
}

namespace {

// What kvprobe lists: true when a line names a file (folders and the trees
// themselves end with "/").
bool lists_a_file(const std::string& listing)
{
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const std::string path = line.substr(0, line.find('\t'));
        if (!path.empty() && path.back() != '/')
            return true;
    }
    return false;
}

}  // namespace

// A partition whose file system cannot be read is an answer of its own:
// kvprobe names it on stderr and exits 1, where a sound volume with nothing
// deleted lists nothing and says nothing, and damaged records are told.
TEST_F(ScanModes, KvprobeTellsAPartitionWithoutFileSystemFromOneWithNothingDeleted)
{
    const std::string noBoot = "no FAT or NTFS volume recognised, nor a backup boot sector of one";
    const struct {
        const char* image;
        const char* args;
        int code;
        bool files;       // a file is listed
        std::string err;  // in standard error ("": nothing there)
    } cases[] = {
        // FAT32 without its reserved sectors (its backup boot sector among
        // them), NTFS (type 0x07) without its first sectors and its last
        // (the backup), a partition never formatted.
        {"nofs.img", "undelete 0 0", 1, false, "no readable file system on partition 0: " + noBoot},
        {"nofs.img", "undelete 0 1", 1, false, "no readable file system on partition 1: " + noBoot},
        {"nofs.img", "undelete 0 2", 1, false, "no readable file system on partition 2: " + noBoot},
        {"nofs.img", "recbin 0 0", 1, false, "no readable file system on partition 0: " + noBoot},
        {"nofs.img", "recbin 0 1", 1, false, "no readable file system on partition 1: " + noBoot},
        // exFAT is recognised, but its files are not read.
        {"mbr.img", "undelete 0 5", 1, false, "no readable file system on partition 5: exFAT volumes are not read"},
        // Traces and signatures need no file system: the scan goes on and
        // tells of it only when it finds nothing.
        {"nofs.img", "unformat 0 2", 1, false, "no readable file system on partition 2: " + noBoot},
        {"nofs.img", "deep 0 2", 1, false, "no readable file system on partition 2: " + noBoot},
        {"nofs.img", "unformat 0 1", 0, true, ""},
        // Sound volumes with nothing deleted (FAT16, NTFS): nothing to say.
        {"nofs.img", "undelete 0 3", 0, false, ""},
        {"nofs.img", "recbin 0 3", 0, false, ""},
        {"mbr.img", "undelete 0 1", 0, false, ""},
        // A FAT folder whose cluster holds text; NTFS records whose fix-ups
        // fail, or whose $DATA runs past the record.
        {"fat_baddir.img", "undelete 0 0", 0, false, "nothing found; 1 damaged record(s) met"},
        {"fat_baddir.img", "recbin 0 0", 0, false, ""},
        {"ntfs_files_badfixup.img", "undelete 0 0", 0, true, "kvprobe: 1 damaged record(s) met"},
        {"ntfs_files_badattr.img", "undelete 0 0", 0, true, "kvprobe: 1 damaged record(s) met"},
        {"ntfs_files.img", "undelete 0 0", 0, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.image) + ": scan " + c.args);
        int status = -1;
        std::string err;
        const std::string out = kvprobe_on_image(kImages + "/" + c.image, std::string("-q scan ") + c.args, &status, &err);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code) << err;
        EXPECT_EQ(lists_a_file(out), c.files) << out;
        if (c.err.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
}

// Partitions of an MBR and of a GPT whose first sector is zeroed: the
// volume is read from its backup boot sector (FAT32: sector 6; NTFS: the
// partition's last sector) and lists the deleted files fls lists of the
// volume with its backup put back at its front, as it was before.
TEST_F(ScanModes, AVolumeWithoutItsFirstSectorIsReadFromItsBackup)
{
    const struct {
        int line;
        uint64_t start, sectors, backup;  // in sectors; the backup from the volume's start
        const char* partition;            // its line of kvprobe partitions, from the order on
        const char* tree;                 // what the deleted files are listed under
    } volumes[] = {
        {0, 2048, 81920, 6, "1048576\t41943040\tprimary\tFAT32\tBACKUP32\tFAT found using backup sector!",
         "FAT/丢失的文件/"},
        {1, 83968, 32768, 32767, "42991616\t16777216\tprimary\tNTFS\tBACKUPNTFS\tNTFS found using backup sector!",
         "丢失的文件/"},
    };
    for (const char* name : {"nofs_backup.img", "nofs_backup_gpt.img"}) {
        const std::string image = kImages + "/" + name;
        const std::string table = kvprobe_on_image(image, "partitions 0");
        for (const auto& v : volumes) {
            SCOPED_TRACE(std::string(name) + " partition " + std::to_string(v.line));
            EXPECT_NE(table.find(std::string("\t") + v.partition + "\n"), std::string::npos) << table;

            // The volume as it was: its backup boot sector copied to its front.
            const fs::path restored = dir_ / "restored.fs";
            const std::string copy = "dd if='" + image + "' of='" + restored.string() + "' bs=512 skip=" +
                                     std::to_string(v.start) + " count=" + std::to_string(v.sectors) +
                                     " conv=sparse status=none && dd if='" + restored.string() + "' of='" +
                                     restored.string() + "' bs=512 skip=" + std::to_string(v.backup) +
                                     " count=1 conv=notrunc status=none";
            ASSERT_EQ(system(copy.c_str()), 0);
            int flsStatus = -1;
            std::set<std::string> tsk;
            for (const FlsEntry& e : fls_entries(restored.string(), "-rdp", &flsStatus)) {
                if (e.virtual_entry() || e.name.rfind("$OrphanFiles", 0) == 0)
                    continue;
                // fls writes the lost first letter of a deleted 8.3 name as "_"; ours leave it out.
                std::string path;
                std::istringstream parts(e.name);
                for (std::string part; std::getline(parts, part, '/');)
                    path += (path.empty() ? "" : "/") + (part.rfind('_', 0) == 0 ? part.substr(1) : part);
                tsk.insert(path + (e.directory() ? "/" : ""));
            }
            ASSERT_EQ(flsStatus, 0);
            ASSERT_FALSE(tsk.empty());

            int status = -1;
            std::string err;
            const std::string out =
                kvprobe_on_image(image, "-q scan undelete 0 " + std::to_string(v.line), &status, &err);
            EXPECT_EQ(status, 0) << err;
            EXPECT_EQ(err, "");
            std::set<std::string> ours;
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);) {
                const std::string path = line.substr(0, line.find('\t'));
                ASSERT_EQ(path.rfind(v.tree, 0), 0u) << path;
                if (path != v.tree)
                    ours.insert(path.substr(strlen(v.tree)));
            }
            EXPECT_EQ(ours, tsk);
            fs::remove(restored);
        }
    }
}
