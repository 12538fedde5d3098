// The verdicts that `kvprobe scan undelete` lists for deleted files made by
// real tools (tests/fixtures/images.d/content.sh): whole ones, copies broken
// off, and ones whose second half another file's start was written over
// after the delete, on FAT16 and NTFS. Each copy is compared with the bytes
// the file held when it was deleted (content_files.img).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "scratch.h"

namespace fs = std::filesystem;

namespace {

const std::string kImages = KV_IMAGE_DIR;

enum Bytes {
    kSame,     // the copy is the file as it was deleted
    kForeign,  // another file's bytes lie in the copy
};

struct Row {
    const char* name;
    const char* verdict;
    Bytes bytes;
};

const Row kRows[] = {
    {"intact_photo.jpg", "whole", kSame},
    {"intact_picture.png", "whole", kSame},
    {"intact_anim.gif", "whole", kSame},
    {"intact_bitmap.bmp", "whole", kSame},
    {"intact_page.pdf", "whole", kSame},
    {"intact_archive.zip", "whole", kSame},
    {"intact_report.docx", "whole", kSame},
    {"intact_clip.mp4", "whole", kSame},
    {"intact_clip.avi", "whole", kSame},
    {"intact_tone.wav", "whole", kSame},
    {"intact_notes.txt", "whole", kSame},
    // Broken off: the bytes are the file's, its format goes on past them.
    {"cut_photo.jpg", "damaged", kSame},
    {"cut_picture.png", "damaged", kSame},
    {"cut_archive.zip", "damaged", kSame},
    {"cut_document.pdf", "damaged", kSame},
    {"cut_movie.mp4", "damaged", kSame},
    // Written over after the delete by a file whose entry is gone: nothing
    // of the file system tells, the format checks do.
    {"over_photo.jpg", "damaged", kForeign},
    {"over_picture.png", "damaged", kForeign},
    {"over_archive.zip", "damaged", kForeign},
    {"over_page.pdf", "damaged", kForeign},
    // Text has no format check: it keeps the file system's verdict.
    {"over_notes.txt", "whole", kForeign},
};

struct Volume {
    const char* image;
    const char* tree;  // the folder of the deleted files in the listing and the copy
};

void PrintTo(const Volume& v, std::ostream* os)
{
    *os << v.image;
}

const Volume kVolumes[] = {
    {"content_fat16.img", "FAT/丢失的文件"},
    {"content_ntfs.img", "丢失的文件"},
};

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The bytes of every file as it was deleted, by name.
std::map<std::string, std::string> Originals()
{
    std::map<std::string, std::string> out;
    const std::string all = Slurp(kImages + "/content_files.img");
    std::ifstream list(kImages + "/content_files.list");
    std::string name;
    size_t offset = 0, size = 0;
    while (list >> name >> offset >> size)
        out[name] = all.substr(offset, size);
    return out;
}

class ContentVerdicts : public ScratchDirTest, public testing::WithParamInterface<Volume> {
protected:
    ContentVerdicts() : ScratchDirTest("kv_content_") {}
};

TEST_P(ContentVerdicts, DeletedFilesAreJudgedByTheirBytes)
{
    const Volume& volume = GetParam();
    const auto originals = Originals();
    ASSERT_EQ(originals.size(), std::size(kRows)) << "content_files.list and the table disagree";

    const fs::path out = dir_ / "out";
    int status = -1;
    const std::string listing = kvprobe_on_image(kImages + "/" + volume.image,
                                                 "scan undelete 0 0 --copy '" + out.string() + "'", &status);
    // Damaged files are copied, and counted as not judged whole: status 1.
    ASSERT_TRUE(WIFEXITED(status)) << listing;
    ASSERT_EQ(WEXITSTATUS(status), 1) << listing;
    std::map<std::string, std::string> verdicts;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string path, size, time, deleted, verdict;
        std::getline(fields, path, '\t');
        fields >> size >> time >> deleted >> verdict;
        verdicts[path] = verdict;
    }

    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        const std::string path = std::string(volume.tree) + "/" + row.name;
        ASSERT_EQ(verdicts.count(path), 1u) << listing;
        EXPECT_EQ(verdicts[path], row.verdict);
        const std::string copy = Slurp(out / "RecoveredData" / path);
        const std::string& original = originals.at(row.name);
        EXPECT_EQ(copy.size(), original.size());
        if (row.bytes == kSame)
            EXPECT_TRUE(copy == original) << "the copy differs from the file as deleted";
        else
            EXPECT_FALSE(copy == original) << "no foreign bytes in the copy";
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, ContentVerdicts, testing::ValuesIn(kVolumes));

}  // namespace
