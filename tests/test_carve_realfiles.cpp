// Files made by real tools, deleted, carved and compared with their originals
// (tests/fixtures/images.d/realfiles.sh): one table says, for every file, what
// a deep scan must give back, on a raw image and on FAT32, NTFS and exFAT
// volumes. A format whose own data states its size or end comes back byte
// for byte; one that states neither keeps at most one block of the bytes
// after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scratch.h"

namespace fs = std::filesystem;

namespace {

const std::string kImages = KV_IMAGE_DIR;

enum Target {
    kExact,         // the format states its size or end: the original, byte for byte
    kUpToOneBlock,  // it states neither: the original and at most one block of what follows
};

// The images, as bits of a row's known_cut.
enum Image : unsigned { kRaw = 1, kFat32 = 2, kNtfs = 4, kExfat = 8, kAll = 15 };

struct Row {
    const char* file;  // name in realfiles.sh (and in realfiles_raw.list)
    const char* ext;   // the carved file's extension
    Target target;
    // The images on which today's code misses the target (cut, padded, run
    // on, lost or misnamed): the test insists that it still does, so a fix
    // shows up here and its flag is cleared.
    unsigned known_cut;
};

// On the volumes the deleted files lie in free clusters (512 bytes on FAT32,
// 4 KiB on NTFS and exFAT); in the raw image every file is padded with zeros
// to its sector's end and followed by zeros or random bytes.
const Row kRows[] = {
    // JPEG: to the end marker, through every scan and past an EXIF thumbnail's own end marker.
    {"photo_baseline.jpg", "jpg", kExact, 0},
    {"photo_progressive.jpg", "jpg", kExact, 0},
    {"photo_exif.jpg", "jpg", kExact, 0},
    {"picture.png", "png", kExact, 0},
    {"picture.gif", "gif", kExact, 0},
    {"picture.bmp", "bmp", kExact, 0},
    {"icon.ico", "ico", kExact, 0},
    {"picture.pcx", "pcx", kExact, 0},
    {"picture.psd", "psd", kExact, 0},
    {"page.pdf", "pdf", kExact, 0},
    // PostScript with a document inside: its first "%%EOF" is not the end.
    {"page.ps", "ps", kExact, 0},
    // Text: to the first zero byte after it.
    {"notes.txt", "txt", kExact, 0},
    {"page.html", "html", kExact, 0},
    {"data.xml", "xml", kExact, 0},
    {"table.csv", "txt", kExact, 0},
    // ZIP: to its end record and comment.
    {"pictures.zip", "zip", kExact, 0},
    {"texts_stored.zip", "zip", kExact, 0},
    {"report.docx", "docx", kExact, 0},
    {"sheet.xlsx", "xlsx", kExact, 0},
    {"slides.pptx", "pptx", kExact, 0},
    {"bundle.tar", "tar", kExact, 0},
    // RIFF, Matroska and QuickTime: their sizes.
    {"tone.wav", "wav", kExact, 0},
    {"clip.avi", "avi", kExact, 0},
    {"clip.mkv", "mkv", kExact, 0},
    {"clip.mov", "mov", kExact, 0},
    {"clip.mp4", "mp4", kExact, 0},
    // MP3: its frames and its ID3v1 tag.
    {"tone.mp3", "mp3", kExact, 0},
    {"clip.flv", "flv", kExact, 0},
    {"clip.wmv", "asf", kExact, 0},
    {"clip.swf", "swf", kExact, 0},
    {"clip.mpg", "mpg", kExact, 0},
    {"clip.rm", "rm", kExact, 0},
    // OLE2: the last sector its allocation table uses; PE: its sections and certificates.
    {"document.doc", "doc", kExact, 0},
    {"program.exe", "exe", kExact, 0},
    // The last file before the free space: where its directories and strips end.
    {"picture.tif", "tif", kExact, 0},
};

struct ImageCase {
    const char* image;
    Image bit;
    const char* where;  // kvprobe carve's device and partition arguments
    size_t block;       // the carving block: a sector, or the volume's cluster
};

void PrintTo(const ImageCase& c, std::ostream* os)
{
    *os << c.image;
}

const ImageCase kImageCases[] = {
    {"realfiles_raw.img", kRaw, "0", 512},
    {"realfiles_fat32.img", kFat32, "0 0", 512},
    {"realfiles_ntfs.img", kNtfs, "0 0", 4096},
    {"realfiles_exfat.img", kExfat, "0 0", 4096},
};

std::string image_bytes(const std::string& name, uint64_t offset, size_t size)
{
    std::ifstream in(kImages + "/" + name, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string s(size, '\0');
    in.read(&s[0], static_cast<std::streamsize>(size));
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
}

struct Original {
    uint64_t offset = 0;  // in the raw image
    std::string bytes;
};

// Every original, read from the raw image where realfiles_raw.list puts it.
std::map<std::string, Original> originals()
{
    std::map<std::string, Original> out;
    std::ifstream list(kImages + "/realfiles_raw.list");
    std::string name;
    uint64_t offset = 0;
    size_t size = 0;
    while (list >> name >> offset >> size)
        out[name] = {offset, image_bytes("realfiles_raw.img", offset, size)};
    return out;
}

size_t common_prefix(const std::string& a, const std::string& b)
{
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

// How a carved file's bytes miss the target; "" when they meet it.
std::string content_verdict(const Row& row, const ImageCase& image, const Original& original,
                            const std::string& carved)
{
    const std::string& want = original.bytes;
    if (carved == want)
        return "";
    const size_t same = common_prefix(carved, want);
    if (same < want.size()) {
        if (same == carved.size())
            return "cut to " + std::to_string(carved.size()) + " of " + std::to_string(want.size()) + " bytes";
        return "differs from byte " + std::to_string(same);
    }
    const size_t extra = carved.size() - want.size();
    const std::string how = std::to_string(extra) + " bytes after its end";
    if (row.target == kExact || extra > image.block)
        return how;
    // In the raw image the bytes after it are known: they must be those.
    if (image.bit == kRaw &&
        carved.substr(want.size()) != image_bytes(image.image, original.offset + want.size(), extra))
        return how + ", not the ones that follow it";
    return "";
}

std::string verdict(const Row& row, const ImageCase& image, const Original& original, const std::string& name,
                    const std::string& carved)
{
    std::string how = content_verdict(row, image, original, carved);
    const std::string ext = name.substr(name.rfind('.') + 1);
    if (ext != row.ext)
        how = "named ." + ext + ", not ." + row.ext + (how.empty() ? "" : "; " + how);
    return how;
}

class RealFiles : public ScratchDirTest, public testing::WithParamInterface<ImageCase> {
protected:
    RealFiles() : ScratchDirTest("kv_realfiles_") {}
};

TEST_P(RealFiles, EveryFileComesBackAsTheTableSays)
{
    const ImageCase& image = GetParam();
    const auto origin = originals();
    ASSERT_EQ(origin.size(), std::size(kRows)) << "realfiles_raw.list and the table disagree";

    const fs::path out = dir_ / "carved";
    fs::create_directories(out);
    int status = -1;
    const std::string listing = kvprobe_on_image(kImages + "/" + image.image,
                                                 "carve " + std::string(image.where) + " --copy '" + out.string() + "'",
                                                 &status);
    ASSERT_EQ(status, 0) << listing;

    // Every carved file as written; the listed size is the written size.
    std::map<std::string, std::string> carved;
    std::istringstream lines(listing);
    std::string name, offset, size;
    while (std::getline(lines, name, '\t') && std::getline(lines, offset, '\t') && std::getline(lines, size)) {
        carved[name] = slurp(out / name);
        EXPECT_EQ(std::to_string(carved[name].size()), size) << name << " listed at another size than written";
    }

    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(row.file) + " on " + image.image);
        ASSERT_EQ(origin.count(row.file), 1u);
        const Original& original = origin.at(row.file);
        // Its carved copy: the one that shares the longest start with it,
        // a block at least.
        const std::string* best = nullptr;
        std::string best_name;
        size_t best_same = 0;
        for (const auto& c : carved) {
            const size_t same = common_prefix(c.second, original.bytes);
            if (same > best_same) {
                best_same = same;
                best = &c.second;
                best_name = c.first;
            }
        }
        const bool found = best != nullptr && best_same >= std::min<size_t>(original.bytes.size(), 512);
        const std::string how =
            found ? verdict(row, image, original, best_name, *best) : std::string("lost: no carved file begins with it");
        if (row.known_cut & image.bit) {
            EXPECT_NE(how, "") << "meets its target now (" << best_name << "): clear the known cut flag of "
                               << row.file << " for " << image.image;
            if (!how.empty())
                std::cout << "known cut: " << row.file << " on " << image.image << ": " << how << "\n";
        } else {
            EXPECT_EQ(how, "") << best_name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, RealFiles, testing::ValuesIn(kImageCases),
                         [](const testing::TestParamInfo<ImageCase>& info) {
                             std::string n = info.param.image;
                             n = n.substr(std::string("realfiles_").size());
                             return n.substr(0, n.find('.'));
                         });

}  // namespace
