// Carving end to end on real volumes (tests/fixtures/images.d/carve.sh):
// deleted files in the free clusters of FAT16, FAT32 and NTFS volumes, found
// by the carving driver and by `kvprobe carve`, compared with what The Sleuth
// Kit's icat recovers from the same images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "block_size.h"
#include "carve_params.h"
#include "file_hint.h"
#include "fixture_layout.h"
#include "kvcarving.h"
#include "kvdisk.h"
#include "kvscanmodes.h"
#include "search_space.h"
#include "signature.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

const std::string kImages = KV_IMAGE_DIR;

boost::shared_ptr<KVDisk> open_image(const std::string& name)
{
    disk_record* record = open_engine_record(kImages + "/" + name);
    return record ? boost::shared_ptr<KVDisk>(new KVDisk(record)) : boost::shared_ptr<KVDisk>();
}

// Standard output of a shell command; its exit status in `status`.
std::string run(const std::string& cmd, int* status = nullptr)
{
    return command_output(cmd, status);
}

std::string image_bytes(const std::string& name, uint64_t offset, size_t size)
{
    std::ifstream in(kImages + "/" + name, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string s(size, '\0');
    in.read(&s[0], static_cast<std::streamsize>(size));
    return s;
}

// The deleted files of a FAT image as icat recovers them, by the name that
// fls gives (first letter replaced by "_").
std::map<std::string, std::string> deleted_files(const std::string& image)
{
    std::map<std::string, std::string> files;
    std::istringstream list(run("fls -d '" + kImages + "/" + image + "'"));
    std::string line;
    while (std::getline(list, line)) {
        // "r/r * 5:\t_hotos.tar"
        const size_t star = line.find("* "), colon = line.find(':'), tab = line.find('\t');
        if (star == std::string::npos || colon == std::string::npos || tab == std::string::npos)
            continue;
        const std::string inode = line.substr(star + 2, colon - star - 2);
        files[line.substr(tab + 1)] = run("icat -r '" + kImages + "/" + image + "' " + inode);
    }
    return files;
}

// name, offset, size of every carved file.
std::string listing(const KVFileList& files)
{
    std::string out;
    for (const auto& f : files)
        out += f->GetName() + "\t" + std::to_string(f->GetFirstBlockOffsetOnDiks()) + "\t" +
               std::to_string(f->GetDataSize()) + "\n";
    return out;
}

std::string content(const boost::shared_ptr<KVFileDescriptor>& f)
{
    std::string s(f->GetDataSize(), '\0');
    EXPECT_EQ(f->ReadData(&s[0], 0, s.size()), static_cast<int>(s.size()));
    return s;
}

// The formats of a deep scan, switched on for one test.
class DeepFormats : public testing::Test {
protected:
    void SetUp() override
    {
        EnableAllFileTypes();
        for (const char* ext : {"mft", "fat", "fatseg", "fatdir"})
            SetFileTypeEnabled(ext, 0);
        dir_ = fs::temp_directory_path() / ("kv_carve_" + std::to_string(getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        DisableAllFileTypes();
        fs::remove_all(dir_);
    }
    std::string kvprobe(const std::string& image, const std::string& args, int* status)
    {
        const fs::path table = dir_ / "devices.ini";
        std::ofstream(table) << "[disks]\n0 = " << kImages << "/" << image << "\n";
        return run("KV_DEVICE_TABLE='" + table.string() + "' " + KV_BINARY_DIR + "/tools/kvprobe carve " + args +
                       " 2>/dev/null",
                   status);
    }
    fs::path dir_;
};

// carve_tars.img: the three archives, the bitmaps between them, the short
// bitmap kept at its own size and the text right after it (sectors of the
// volume, which begins at byte 0).
const char kTarsCarved[] =
    "f0000288.tar\t147456\t10240\n"
    "f0000308.bmp\t157696\t2048\n"
    "f0000312.tar\t159744\t10240\n"
    "f0000332.bmp\t169984\t2048\n"
    "f0000336.tar\t172032\t20480\n"
    "f0000376.bmp\t192512\t2560\n"
    "f0000381.bmp\t195072\t678\n"
    "f0000383.txt\t196096\t1500\n";

}  // namespace

TEST_F(DeepFormats, KvprobeCarveFindsTheThreeDeletedTarsByteExact)
{
    int status = -1;
    const std::string out = kvprobe("carve_tars.img", "0 0 --copy '" + dir_.string() + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, kTarsCarved);

    // Whole, byte for byte, as an independent reader recovers them.
    const auto deleted = deleted_files("carve_tars.img");
    const std::map<std::string, std::string> tars = {
        {"_hotos.tar", "f0000288.tar"}, {"_ocs.tar", "f0000312.tar"}, {"_ixed.tar", "f0000336.tar"}};
    for (const auto& t : tars) {
        ASSERT_EQ(deleted.count(t.first), 1u) << t.first;
        const std::string original = deleted.at(t.first);
        ASSERT_FALSE(original.empty()) << t.first;
        EXPECT_EQ(slurp(dir_ / t.second), original) << t.second;
    }
    // Every member is there, though each begins with another format's
    // signature right after its tar header.
    EXPECT_EQ(run("tar -tf '" + (dir_ / "f0000288.tar").string() + "'"), "./\n./photo.bmp\n./readme.txt\n");
    EXPECT_EQ(run("tar -tf '" + (dir_ / "f0000312.tar").string() + "'"), "./\n./page.gif\n./paper.pdf\n");
    EXPECT_EQ(run("tar -tf '" + (dir_ / "f0000336.tar").string() + "'"), "./\n./inner.tar\n./pic.bmp\n");
    // The bitmap ended by its own size keeps exactly that; the text after it
    // ends at the first zero byte, exactly.
    EXPECT_EQ(slurp(dir_ / "f0000381.bmp"), deleted.at("_hort.bmp"));
    EXPECT_EQ(slurp(dir_ / "f0000383.txt"), deleted.at("_fter.txt"));
}

TEST_F(DeepFormats, KvprobeCarveOfTheWholeDisk)
{
    // 512-byte blocks from byte 0 over everything: the same files (the live
    // hello.txt is too short to be a text file of its own).
    int status = -1;
    EXPECT_EQ(kvprobe("carve_tars.img", "0", &status), kTarsCarved);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(kvprobe("carve_tars.img", "", &status), "");
    EXPECT_NE(status, 0) << "no device given";
    EXPECT_EQ(kvprobe("carve_tars.img", "0 7", &status), "");
    EXPECT_NE(status, 0) << "no such partition";
}

TEST_F(DeepFormats, CarveDiskAndCarvePartitionOnTheTarVolume)
{
    auto disk = open_image("carve_tars.img");
    ASSERT_TRUE(disk);
    EXPECT_EQ(listing(*CarveDisk(disk.get(), 512)), kTarsCarved);
    KVPartitionList parts = disk->GetPartitions();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(listing(*CarvePartition(disk.get(), parts.front().get(), 1, 512)), kTarsCarved);
}

TEST_F(DeepFormats, Fat32WithAnUnalignedDataRegion)
{
    // The data region begins at sector 1303, off the 1 KiB cluster grid of
    // the disk: the free-space search must step on the clusters' grid.
    auto disk = open_image("carve_fat32.img");
    ASSERT_TRUE(disk);
    KVPartitionList parts = disk->GetPartitions();
    ASSERT_EQ(parts.size(), 1u);
    auto files = CarvePartition(disk.get(), parts.front().get(), 1, 512);
    EXPECT_EQ(listing(*files), "f0001307.bmp\t669184\t2814\n");
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(content(files->front()), deleted_files("carve_fat32.img").at("_ost.bmp"));
}

TEST_F(DeepFormats, NtfsFreeSpaceOnly)
{
    auto disk = open_image("carve_ntfs.img");
    ASSERT_TRUE(disk);
    KVPartitionList parts = disk->GetPartitions();
    ASSERT_EQ(parts.size(), 1u);
    const std::string live = "a live text file of the volume\n";

    // Free clusters only, 4 KiB blocks: the two planted files, not live.txt.
    auto files = CarvePartition(disk.get(), parts.front().get(), 1, 512);
    ASSERT_EQ(files->size(), 2u) << listing(*files);
    const auto bmp = files->front();
    const auto txt = files->back();
    EXPECT_EQ(bmp->GetName(), "f0024576.bmp");
    EXPECT_EQ(bmp->GetFirstBlockOffsetOnDiks(), 12u << 20);
    EXPECT_EQ(content(bmp), image_bytes("carve_ntfs.img", 12 << 20, 3126));
    EXPECT_EQ(txt->GetName(), "f0024704.txt");
    EXPECT_EQ(txt->GetFirstBlockOffsetOnDiks(), (12u << 20) + 65536);
    // The 2000 bytes of free.txt, ended by the zeros after them.
    EXPECT_EQ(content(txt), image_bytes("carve_ntfs.img", (12 << 20) + 65536, 2000));

    // The whole partition: live.txt too.
    auto all = CarvePartition(disk.get(), parts.front().get(), 0, 512);
    bool live_found = false;
    for (const auto& f : *all)
        live_found = live_found || content(f).compare(0, live.size(), live) == 0;
    EXPECT_TRUE(live_found) << listing(*all);

    // DeepRecovery carves the free space only.
    KVDirTreeList trees;
    DeepRecovery::DeepRecovery(trees, parts.front().get(), disk.get(), false);
    ASSERT_EQ(trees.size(), 1u);
    std::vector<std::string> names;
    for (const auto& folder : KVDirTree::GetChildren(trees.front()->GetRoot().get()))
        for (const auto& f : KVDirTree::GetChildren(folder.get()))
            names.push_back(folder->GetName() + "/" + f->GetName());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bmp/f0024576.bmp", "txt/f0024704.txt"}));
    EnableAllFileTypes();  // DeepRecovery switched them off; TearDown does too
}

TEST_F(DeepFormats, DetectionMarksNoStartInsideATar)
{
    // Members that begin with other formats' signatures right after their tar
    // header are member data: block-size detection marks the archives and the
    // files between them, nothing inside an archive.
    auto disk = open_image("carve_tars.img");
    ASSERT_TRUE(disk);
    carve_options options{0, 0, file_type_list};
    carve_params params{disk->GetDiskRecord(), nullptr, 512, nullptr};
    params.statistics = build_format_statistics(file_type_list);
    space_extent head{};
    search_space_init(&head);
    search_space_from_disk(&head, params.disk);
    detect_block_size(&params, &options, &head);
    std::vector<std::string> marks;
    for (const space_extent* e = head.next; e != &head; e = e->next)
        if (e->found != nullptr)
            marks.push_back(std::to_string(e->first / 512) + ":" + e->found->hint->extension);
    // (Text is not guessed in detection, which asks the checks for safe answers only.)
    EXPECT_EQ(marks, (std::vector<std::string>{"288:tar", "308:bmp", "312:tar", "332:bmp", "336:tar", "376:bmp",
                                               "381:bmp"}));
    search_space_free(&head);
    free(params.statistics);
    free_signature_index();
}
