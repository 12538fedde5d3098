// Carving end to end on real volumes (tests/fixtures/images.d/carve.sh,
// ends.sh): deleted files in the free clusters of FAT16, FAT32 and NTFS volumes, found
// by the carving driver and by `kvprobe carve`, compared with what The Sleuth
// Kit's icat recovers from the same images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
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
    for (const FlsEntry& e : fls_entries(kImages + "/" + image, "-d"))
        if (e.deleted)
            files[e.name] = run("icat -r '" + kImages + "/" + image + "' " + e.address);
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
        return kvprobe_with_table(table.string(), "carve " + args, status);
    }
    fs::path dir_;
};

// carve_tars.img: the three archives, the bitmaps between them, each kept at
// its own size although the next file begins right after it, and the text
// right after the short bitmap (sectors of the volume, which begins at byte 0).
const char kTarsCarved[] =
    "f0000288.tar\t147456\t10240\n"
    "f0000308.bmp\t157696\t1974\n"
    "f0000312.tar\t159744\t10240\n"
    "f0000332.bmp\t169984\t2022\n"
    "f0000336.tar\t172032\t20480\n"
    "f0000376.bmp\t192512\t2070\n"
    "f0000381.bmp\t195072\t678\n"
    "f0000383.txt\t196096\t1500\n";

}  // namespace

TEST_F(DeepFormats, KvprobeCarveFindsTheThreeDeletedTarsByteExact)
{
    int status = -1;
    const std::string out = kvprobe("carve_tars.img", "0 0 --copy '" + dir_.string() + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, kTarsCarved);
    // The copy's summary reads as the scans' copies do.
    const std::string summary = run("KV_DEVICE_TABLE='" + (dir_ / "devices.ini").string() + "' " + KV_BINARY_DIR +
                                    "/tools/kvprobe carve 0 0 --copy '" + (dir_ / "again").string() +
                                    "' 2>&1 >/dev/null");
    EXPECT_NE(summary.find("kvprobe: 8 entries gone through, 8 files copied, 0 copied but overwritten, 0 copied but "
                           "guessed, 0 copied but damaged, 0 partly (unreadable parts as zeros, or cut short), 0 "
                           "failed, 0 not copied (target full), 0 not copied (stopped)\n"),
              std::string::npos)
        << summary;
    // The bench reads how long the final sync took, to time the copy without it.
    EXPECT_TRUE(std::regex_search(summary, std::regex("the sync of the target took [0-9]+\\.[0-9]{3} s more\n")))
        << summary;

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
    // Each bitmap ended by its own size keeps exactly that, also when the
    // next file begins in the block right after it; the text after the last
    // one ends at its first zero byte, exactly.
    const std::map<std::string, std::string> bitmaps = {{"_ep1.bmp", "f0000308.bmp"},
                                                        {"_ep2.bmp", "f0000332.bmp"},
                                                        {"_ep3.bmp", "f0000376.bmp"},
                                                        {"_hort.bmp", "f0000381.bmp"}};
    for (const auto& b : bitmaps)
        EXPECT_EQ(slurp(dir_ / b.second), deleted.at(b.first)) << b.second;
    EXPECT_EQ(slurp(dir_ / "f0000383.txt"), deleted.at("_fter.txt"));
}

// Archives laid back to back: each one carved whole, byte for byte, and
// nothing found inside them.
struct BackToBack {
    const char* image;
    const char* args;  // the device, then the partition line unless the whole disk is carved
    const char* listing;
    // Carved name, then the name fls gives the deleted original ("" when the
    // image has no file system: the original is the image's bytes there).
    std::vector<std::pair<std::string, std::string>> originals;
};

TEST_F(DeepFormats, ArchivesWrittenBackToBackComeBackWhole)
{
    const BackToBack cases[] = {
        // A fresh FAT16 volume, 512-byte clusters: GNU, GNU without record
        // padding, POSIX with an extended header, GNU with a sparse member.
        {"carve_tars_back.img", "0 0",
         "f0000287.tar\t146944\t10240\n"
         "f0000307.tar\t157184\t4096\n"
         "f0000315.tar\t161280\t10240\n"
         "f0000335.tar\t171520\t30720\n",
         {{"f0000287.tar", "_nu.tar"},
          {"f0000307.tar", "_hort.tar"},
          {"f0000315.tar", "_osix.tar"},
          {"f0000335.tar", "_parse.tar"}}},
        // No file system: the last archive ends with the disk.
        {"carve_tar_end.img", "0",
         "f0000000.tar\t0\t4096\n"
         "f0000008.tar\t4096\t10240\n",
         {{"f0000000.tar", ""}, {"f0000008.tar", ""}}},
    };
    for (const BackToBack& c : cases) {
        SCOPED_TRACE(c.image);
        const fs::path dir = dir_ / c.image;
        int status = -1;
        const std::string out = kvprobe(c.image, std::string(c.args) + " --copy '" + dir.string() + "'", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, c.listing);
        const auto deleted = deleted_files(c.image);
        std::istringstream lines(out);
        std::map<std::string, std::pair<uint64_t, size_t>> where;
        std::string name, offset, size;
        while (std::getline(lines, name, '\t') && std::getline(lines, offset, '\t') && std::getline(lines, size))
            where[name] = {std::stoull(offset), std::stoul(size)};
        for (const auto& o : c.originals) {
            const std::string original = o.second.empty()
                                             ? image_bytes(c.image, where[o.first].first, where[o.first].second)
                                             : deleted.count(o.second) != 0 ? deleted.at(o.second) : "";
            ASSERT_FALSE(original.empty()) << o.first;
            EXPECT_EQ(slurp(dir / o.first), original) << o.first;
            int tar_status = -1;
            run("tar -tf '" + (dir / o.first).string() + "' >/dev/null 2>&1", &tar_status);
            EXPECT_EQ(tar_status, 0) << o.first;
        }
    }
}

// carve_ends.img: files whose format tells where they end, each followed by
// a cluster or two of noise, come back exactly as they were.
TEST_F(DeepFormats, FilesThatTellTheirEndComeBackByteExact)
{
    struct Row {
        const char* name;  // as fls lists the deleted file
        const char* ext;
    };
    const Row rows[] = {
        {"progressive.jpg", "jpg"},      // tables between the scans
        {"progressive_thumb.jpg", "jpg"},  // a whole JPEG inside its first segment
        {"baseline_thumb.jpg", "jpg"},
        {"_icture.png", "png"},
        {"animation.gif", "gif"},
        {"_tored.zip", "zip"},      // stored text members
        {"commented.zip", "zip"},   // the comment runs into the next cluster
        {"_ested.zip", "zip"},      // an archive stored inside
        {"writer.docx", "docx"},    // relationships first
        {"sheet.xlsx", "xlsx"},     // document properties first
        {"slides.pptx", "pptx"},
        {"_ocument.ps", "ps"},      // "%%EOF" inside a line of the prologue
        {"embedding.ps", "ps"},     // an embedded document with its own end line
        {"_lain.pdf", "pdf"},
        {"linearized.pdf", "pdf"},
        {"_pdated.pdf", "pdf"},     // an incremental update after the first end line
    };
    auto disk = open_image("carve_ends.img");
    ASSERT_TRUE(disk);
    KVPartitionList parts = disk->GetPartitions();
    ASSERT_EQ(parts.size(), 1u);
    auto files = CarvePartition(disk.get(), parts.front().get(), 1, 512);
    std::map<std::string, std::string> carved;  // content, name
    for (const auto& f : *files)
        carved[content(f)] = f->GetName();
    const auto deleted = deleted_files("carve_ends.img");
    for (const Row& r : rows) {
        ASSERT_EQ(deleted.count(r.name), 1u) << r.name;
        const std::string& original = deleted.at(r.name);
        const auto found = carved.find(original);
        if (found == carved.end()) {
            ADD_FAILURE() << r.name << " (" << original.size() << " bytes) not carved whole; carved:\n"
                          << listing(*files);
            continue;
        }
        EXPECT_EQ(fs::path(found->second).extension(), std::string(".") + r.ext) << r.name;
    }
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
    // Members that begin with other formats' signatures (right after their
    // tar header or deeper in) are member data: block-size detection marks the
    // archives and the files between them, nothing inside an archive, and an
    // archive that begins right where the one before it ends.
    // (Text is not guessed in detection, which asks the checks for safe answers only.)
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"carve_tars.img", {"288:tar", "308:bmp", "312:tar", "332:bmp", "336:tar", "376:bmp", "381:bmp"}},
        {"carve_tars_back.img", {"287:tar", "307:tar", "315:tar", "335:tar"}},
    };
    for (const auto& c : cases) {
        auto disk = open_image(c.first);
        ASSERT_TRUE(disk) << c.first;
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
        EXPECT_EQ(marks, c.second) << c.first;
        search_space_free(&head);
        free(params.statistics);
        free_signature_index();
    }
}

// One file laid into a raw image and what carving gives back of it: a file
// of the extension `ext` at its offset, of its own size or of `carved`
// bytes (the whole part of a file cut short), byte for byte.
struct LaidFile {
    const char* name;
    const char* ext;
    size_t carved = 0;  // 0: the laid size
};

// Carves a raw image whose sector 0 lists the files laid into it ("name
// offset size" a line) and expects each row's file carved at its offset with
// the row's extension, at exactly its size, byte for byte, and no other file
// carved out of its bytes.
template <typename Rows>
void expect_laid_files_carved_exactly(const std::string& image, const Rows& rows)
{
    std::istringstream list(image_bytes(image, 0, 512).c_str());
    std::map<std::string, std::pair<uint64_t, size_t>> laid;
    std::string name;
    uint64_t offset = 0;
    size_t size = 0;
    while (list >> name >> offset >> size)
        laid[name] = {offset, size};
    ASSERT_EQ(laid.size(), std::size(rows));

    auto disk = open_image(image);
    ASSERT_TRUE(disk);
    auto files = CarveDisk(disk.get(), 512);
    for (const auto& r : rows) {
        ASSERT_EQ(laid.count(r.name), 1u) << r.name;
        const auto [at, length] = laid.at(r.name);
        const auto found = std::find_if(files->begin(), files->end(), [at = at](const auto& f) {
            return f->GetFirstBlockOffsetOnDiks() == at;
        });
        ASSERT_NE(found, files->end()) << r.name << " not carved\n" << listing(*files);
        const std::string carved = (*found)->GetName();
        const size_t size = r.carved != 0 ? r.carved : length;
        EXPECT_EQ(carved.substr(carved.rfind('.') + 1), r.ext) << r.name;
        EXPECT_EQ((*found)->GetDataSize(), size) << r.name;
        EXPECT_TRUE(content(*found) == image_bytes(image, at, size)) << r.name;
        for (const auto& f : *files) {
            const uint64_t start = f->GetFirstBlockOffsetOnDiks();
            EXPECT_FALSE(start > at && start < at + size) << f->GetName() << " begins inside " << r.name;
        }
    }
}

// carve_exact.img (tests/fixtures/images.d/exact_ends.sh): files of the
// formats that tell their own end, made by the real tools, each followed by
// foreign bytes to the end of its last sector and by the next file in the
// very next sector. Each comes back at exactly its own size, byte for byte:
// RealMedia written to a pipe (no packet count) to its last packet and end
// header, palette PCX to the end of their VGA palette, a ZIP archive whole
// though stored pictures begin on sector boundaries inside it, a PSD whole
// though its pixels hold "RIFF" and a size on a sector boundary (no RIFF
// kind: no file starts there), a baseline JPEG to its end marker though its
// last sector reads as text. A tar archive cut short inside its second
// member ends with its first (the second member's header at byte 3584), and
// the JPEG written in the sector after the cut comes back whole.
TEST_F(DeepFormats, FilesEndWhereTheirFormatSays)
{
    const LaidFile rows[] = {
        {"tone.wav", "wav"},     {"clip.avi", "avi"},      {"clip.mkv", "mkv"},
        {"clip.mov", "mov"},     {"clip.mp4", "mp4"},      {"tagged.mp3", "mp3"},
        {"bare.mp3", "mp3"},     {"picture.bmp", "bmp"},   {"document.doc", "doc"},
        {"program.exe", "exe"},  {"clip.rm", "rm"},        {"piped.rm", "rm"},
        {"palette.pcx", "pcx"},  {"colors16.pcx", "pcx"},  {"stored.zip", "zip"},
        {"riff.psd", "psd"},     {"tail.jpg", "jpg"},      {"cut.tar", "tar", 3584},
        {"after_cut.jpg", "jpg"},
    };
    expect_laid_files_carved_exactly("carve_exact.img", rows);
}

// carve_mpeg.img (tests/fixtures/images.d/mpeg_ends.sh): MPEG-1 program
// streams of ffmpeg's muxer, which writes no program-end code, each followed
// by random bytes. Each ends where its chain of packs and packets ends.
TEST_F(DeepFormats, ProgramStreamsWithoutAnEndCodeEndWithTheirLastPacket)
{
    const LaidFile rows[] = {{"small.mpg", "mpg"}, {"with_audio.mpg", "mpg"}, {"intra.mpg", "mpg"}};
    expect_laid_files_carved_exactly("carve_mpeg.img", rows);
}

// carve_variants.img (tests/fixtures/images.d/carve_variants.sh): files
// written as streaming tools write them, each followed by its slack zeros
// and random bytes. Each still tells its end: a ZIP archive with ZIP64 end
// records before its end record, fragmented movies to their fragment index,
// Matroska and WebM of unknown Segment size to their last element, an MPEG-2
// program stream to its last packet, XML after its byte-order mark to its
// last character, Encapsulated PostScript to its "%%EOF" line.
TEST_F(DeepFormats, StreamedFilesEndWhereTheirFormatSays)
{
    const LaidFile rows[] = {
        {"piped.zip", "zip"},  {"fragmented.mp4", "mp4"}, {"fragmented.mov", "mov"}, {"piped.mkv", "mkv"},
        {"piped.webm", "webm"}, {"dvd.mpg", "mpg"},        {"marked.xml", "xml"},      {"figure.eps", "eps"},
    };
    expect_laid_files_carved_exactly("carve_variants.img", rows);
}
