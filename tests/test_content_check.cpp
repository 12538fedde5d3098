// The content check of found files (kvcontentcheck.h) over the bytes of files
// made by real tools (the originals of realfiles_raw.img): each one whole,
// cut, with its end overwritten, with its first sector zeroed, padded,
// followed by foreign bytes or another picture, and named otherwise. The
// bytes lie on a memory disk and are read through a found-file descriptor,
// as a scan's files are.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kvcontentcheck.h"
#include "kvdisk.h"
#include "kvfiledescriptor.h"
#include "kvtaskstatus.h"
#include "mem_disk.h"

namespace {

const std::string kImages = KV_IMAGE_DIR;

using bytes = std::vector<uint8_t>;
using Judged = KVContentJudgement;

// The originals, as realfiles_raw.list places them in realfiles_raw.img.
const std::map<std::string, bytes>& Originals()
{
    static const std::map<std::string, bytes> files = [] {
        std::map<std::string, bytes> out;
        std::ifstream list(kImages + "/realfiles_raw.list");
        std::ifstream image(kImages + "/realfiles_raw.img", std::ios::binary);
        std::string name;
        uint64_t offset = 0;
        size_t size = 0;
        while (list >> name >> offset >> size) {
            bytes b(size);
            image.seekg(static_cast<std::streamoff>(offset));
            image.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(size));
            out[name] = b;
        }
        return out;
    }();
    return files;
}

bytes Noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto& v : b)
        v = static_cast<uint8_t>(rng());
    return b;
}

// What is done to the original before it is judged.
enum class Change {
    None,
    CutHalf,        // the second half gone
    CutLastByte,    // only its last byte gone
    NoisyEnd,       // its last quarter overwritten with random bytes
    ZeroStart,      // its first sector zeroed
    ZeroPadding,    // 4000 zeros after it
    NoiseAfter,     // 4000 random bytes after it
    PictureAfter,   // another picture after it
    CutPictureAfter,  // the first half of another picture after it
};

bytes Changed(const bytes& original, Change change)
{
    bytes b = original;
    const size_t n = b.size();
    switch (change) {
    case Change::None: break;
    case Change::CutHalf: b.resize(n / 2); break;
    case Change::CutLastByte: b.resize(n - 1); break;
    case Change::NoisyEnd: {
        const bytes noise = Noise(n - n * 3 / 4, 7);
        std::copy(noise.begin(), noise.end(), b.begin() + static_cast<std::ptrdiff_t>(n * 3 / 4));
        break;
    }
    case Change::ZeroStart: std::fill(b.begin(), b.begin() + 512, 0); break;
    case Change::ZeroPadding: b.resize(n + 4000, 0); break;
    case Change::NoiseAfter: {
        const bytes noise = Noise(4000, 11);
        b.insert(b.end(), noise.begin(), noise.end());
        break;
    }
    case Change::PictureAfter:
    case Change::CutPictureAfter: {
        const bytes& picture = Originals().at("photo_progressive.jpg");
        const size_t take = change == Change::PictureAfter ? picture.size() : picture.size() / 2;
        b.insert(b.end(), picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(take));
        break;
    }
    }
    return b;
}

// A found file named `name` whose one run holds `content` on a memory disk.
class FoundFile {
public:
    FoundFile(const std::string& name, const bytes& content)
    {
        mem_disk_options opt;
        opt.size = (content.size() + 1024 * 1024) / 512 * 512;
        disk_record* record = mem_disk_new(opt);
        std::copy(content.begin(), content.end(), mem_disk_state_of(record)->bytes.begin() + kAt);
        disk_.reset(new KVDisk(record));
        KVDataBlockList blocks;
        // The run adds its size to the file's.
        file_.reset(new KVFileDescriptor(7, 0, false, name, 0, 0, 0, false, blocks, true));
        file_->AddDataBlock(kAt, content.size(), disk_.get());
    }
    KVFileDescriptor& file() { return *file_; }

private:
    static constexpr uint64_t kAt = 65536;
    std::unique_ptr<KVDisk> disk_;
    std::unique_ptr<KVFileDescriptor> file_;
};

struct Row {
    const char* original;  // in realfiles_raw.list
    const char* name;      // the found file's name
    Change change;
    Judged want;
};

void PrintTo(const Row& r, std::ostream* os)
{
    static const char* const kChanges[] = {"whole",           "cut in half",   "cut by a byte",
                                           "noisy end",       "zeroed start",  "zeros after",
                                           "noise after",     "picture after", "cut picture after"};
    *os << r.original << " as " << r.name << ", " << kChanges[static_cast<int>(r.change)];
}

const Row kRows[] = {
    // Whole files of every judged format, under their own names and others
    // that name the same format.
    {"photo_baseline.jpg", "a.jpg", Change::None, Judged::Whole},
    {"photo_progressive.jpg", "a.JPEG", Change::None, Judged::Whole},
    {"photo_exif.jpg", "a.jpg", Change::None, Judged::Whole},
    {"picture.png", "a.png", Change::None, Judged::Whole},
    {"picture.gif", "a.gif", Change::None, Judged::Whole},
    {"picture.bmp", "a.bmp", Change::None, Judged::Whole},
    {"picture.tif", "a.tiff", Change::None, Judged::Whole},
    {"page.pdf", "a.pdf", Change::None, Judged::Whole},
    {"pictures.zip", "a.zip", Change::None, Judged::Whole},
    {"texts_stored.zip", "a.zip", Change::None, Judged::Whole},
    {"report.docx", "a.docx", Change::None, Judged::Whole},
    {"sheet.xlsx", "a.xlsx", Change::None, Judged::Whole},
    {"document.doc", "a.doc", Change::None, Judged::Whole},
    {"clip.mp4", "a.mp4", Change::None, Judged::Whole},
    {"clip.mov", "a.mov", Change::None, Judged::Whole},
    {"clip.avi", "a.avi", Change::None, Judged::Whole},
    {"tone.wav", "a.wav", Change::None, Judged::Whole},
    {"clip.mkv", "a.mkv", Change::None, Judged::Whole},

    // Cut: the format goes on past the bytes.
    {"photo_baseline.jpg", "a.jpg", Change::CutHalf, Judged::Damaged},
    {"photo_progressive.jpg", "a.jpg", Change::CutLastByte, Judged::Damaged},
    {"picture.png", "a.png", Change::CutHalf, Judged::Damaged},
    {"picture.png", "a.png", Change::CutLastByte, Judged::Damaged},
    {"picture.gif", "a.gif", Change::CutHalf, Judged::Damaged},
    {"picture.bmp", "a.bmp", Change::CutLastByte, Judged::Damaged},
    {"picture.tif", "a.tif", Change::CutHalf, Judged::Damaged},
    {"page.pdf", "a.pdf", Change::CutHalf, Judged::Damaged},
    {"pictures.zip", "a.zip", Change::CutLastByte, Judged::Damaged},
    {"report.docx", "a.docx", Change::CutHalf, Judged::Damaged},
    {"document.doc", "a.doc", Change::CutHalf, Judged::Damaged},
    {"clip.mp4", "a.mp4", Change::CutHalf, Judged::Damaged},
    {"clip.avi", "a.avi", Change::CutHalf, Judged::Damaged},
    {"tone.wav", "a.wav", Change::CutLastByte, Judged::Damaged},
    {"clip.mkv", "a.mkv", Change::CutHalf, Judged::Damaged},

    // The end overwritten by foreign bytes: the structure breaks or the end is lost.
    {"photo_baseline.jpg", "a.jpg", Change::NoisyEnd, Judged::Damaged},
    {"picture.png", "a.png", Change::NoisyEnd, Judged::Damaged},
    {"picture.gif", "a.gif", Change::NoisyEnd, Judged::Damaged},
    {"page.pdf", "a.pdf", Change::NoisyEnd, Judged::Damaged},
    {"pictures.zip", "a.zip", Change::NoisyEnd, Judged::Damaged},
    {"clip.mp4", "a.mp4", Change::NoisyEnd, Judged::Damaged},

    // The start lost to zeros.
    {"photo_baseline.jpg", "a.jpg", Change::ZeroStart, Judged::Damaged},
    {"picture.png", "a.png", Change::ZeroStart, Judged::Damaged},
    {"pictures.zip", "a.zip", Change::ZeroStart, Judged::Damaged},

    // After the end: zeros are padding, a whole picture an appended one, the
    // start of a picture cut short another file written over this one's
    // end; other bytes are not the format's, but for formats whose readers
    // pass over them (a camera's trailer after a JPEG).
    {"photo_baseline.jpg", "a.jpg", Change::ZeroPadding, Judged::Whole},
    {"picture.png", "a.png", Change::ZeroPadding, Judged::Whole},
    {"photo_baseline.jpg", "a.jpg", Change::PictureAfter, Judged::Whole},
    {"photo_baseline.jpg", "a.jpg", Change::CutPictureAfter, Judged::Damaged},
    {"picture.png", "a.png", Change::CutPictureAfter, Judged::Damaged},
    {"photo_baseline.jpg", "a.jpg", Change::NoiseAfter, Judged::Whole},
    {"picture.png", "a.png", Change::NoiseAfter, Judged::Damaged},
    {"pictures.zip", "a.zip", Change::NoiseAfter, Judged::Damaged},
    {"clip.mp4", "a.mp4", Change::NoiseAfter, Judged::Damaged},
    {"page.pdf", "a.pdf", Change::NoiseAfter, Judged::Whole},
    {"document.doc", "a.doc", Change::NoiseAfter, Judged::Whole},

    // Not judged: a type without a checker here, text, a file renamed to
    // another judged format, a name that is no format, no extension.
    {"notes.txt", "a.txt", Change::None, Judged::NotJudged},
    {"notes.txt", "a.txt", Change::CutHalf, Judged::NotJudged},
    {"tone.mp3", "a.mp3", Change::CutHalf, Judged::NotJudged},
    {"bundle.tar", "a.tar", Change::CutHalf, Judged::NotJudged},
    {"picture.png", "a.jpg", Change::CutHalf, Judged::NotJudged},
    {"photo_baseline.jpg", "a.dat", Change::CutHalf, Judged::NotJudged},
    {"photo_baseline.jpg", "photo", Change::CutHalf, Judged::NotJudged},
    {"notes.txt", "a.txt", Change::ZeroStart, Judged::NotJudged},
};

class ContentCheck : public testing::TestWithParam<Row> {};

TEST_P(ContentCheck, JudgesTheBytesAsTheirFormatsChecksDo)
{
    const Row& row = GetParam();
    ASSERT_EQ(Originals().count(row.original), 1u) << "realfiles_raw.list lacks " << row.original;
    FoundFile found(row.name, Changed(Originals().at(row.original), row.change));
    EXPECT_EQ(static_cast<int>(JudgeFileContent(found.file())), static_cast<int>(row.want));
}

INSTANTIATE_TEST_SUITE_P(RealFiles, ContentCheck, testing::ValuesIn(kRows));

// What the check leaves alone whatever the bytes: folders, files past the
// size limit, files whose runs hold less than their size, and every file
// once a stop is asked for.
TEST(ContentCheckLimits, LeavesFilesItCannotReadWhole)
{
    const bytes cut = Changed(Originals().at("photo_baseline.jpg"), Change::CutHalf);
    {
        FoundFile found("a.jpg", cut);
        found.file().SetFolder(true);
        EXPECT_EQ(JudgeFileContent(found.file()), Judged::NotJudged) << "folder";
    }
    {
        FoundFile found("a.jpg", cut);
        found.file().SetFileSize(static_cast<int64_t>(cut.size() + 1));
        EXPECT_EQ(JudgeFileContent(found.file()), Judged::NotJudged) << "runs short of the size";
    }
    {
        bytes big = Originals().at("photo_baseline.jpg");
        big.resize(kContentCheckLimit + 1, 0);
        FoundFile found("a.jpg", big);
        EXPECT_EQ(JudgeFileContent(found.file()), Judged::NotJudged) << "above the limit";
    }
    {
        FoundFile found("a.jpg", cut);
        g_TaskStatus.SetStopRequested(true);
        const Judged judged = JudgeFileContent(found.file());
        g_TaskStatus.SetStopRequested(false);
        EXPECT_EQ(judged, Judged::NotJudged) << "stop requested";
    }
}

}  // namespace
