// The verdict on each found file, checked against the bytes each file held
// when it was written and against tsk_recover on the same volume: a file is
// called whole only when its copy is its own bytes, and no fewer copies come
// back as written than tsk_recover brings back.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "command.h"
#include "fat_entries.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

const std::string kImages = KV_IMAGE_DIR;

// `line` and a newline repeated to exactly `size` bytes, as `yes` writes it.
std::string Text(const std::string& line, size_t size)
{
    return Repeated(line + "\n", size);
}

struct Case {
    const char* image;
    // What a deleted file held when it was written, by its name (its first
    // letter may be lost); empty for a file the case does not follow.
    std::function<std::string(const std::string&)> original;
    size_t whole;  // files the listing should call whole
    size_t exact;  // files that come back as written
};

std::string ReusedNtfs(const std::string& name)
{
    if (name.size() == 9 && name.compare(0, 3, "old") == 0)
        return Text("old file " + name.substr(3, 2), 5000 + std::stoul(name.substr(3, 2)) * 1000);
    return {};
}

std::string AroundFat(const std::string& name)
{
    // Short names lose their first letter with the deletion.
    if (name.size() == 6 && name.compare(2, 4, ".txt") == 0)
        return Text("small " + name.substr(0, 2), 300);
    if (name.size() == 9 && name.compare(0, 4, "arge") == 0) {
        const int j = name[4] - '0';
        return Text("large " + std::to_string(j) + " around the small ones", 2000 + j * 1500);
    }
    if (name.size() == 7 && name[0] == 'p') {
        const int i = std::stoi(name.substr(1, 2));
        return Text("spacer " + name.substr(1, 2), 512 * (1 + i % 3) - 100);
    }
    return {};
}

class Verdicts : public ScratchDirTest, public ::testing::WithParamInterface<Case> {
protected:
    Verdicts() : ScratchDirTest("kv_verdicts_") {}
};

// The files below `top` by their names alone, with their bytes.
std::map<std::string, std::string> FilesBelow(const fs::path& top)
{
    std::map<std::string, std::string> files;
    for (const auto& [path, bytes] : file_contents_below(top))
        files[fs::path(path).filename().string()] = bytes;
    return files;
}

// A deleted name as both tools give it: without its first character.
std::string Key(const std::string& name)
{
    return name.empty() || name[0] != '_' ? name : name.substr(1);
}

TEST_P(Verdicts, OnlyOwnBytesAreCalledWhole)
{
    const Case& c = GetParam();
    const std::string image = kImages + "/" + c.image;
    int status = 0;
    std::string err;
    const std::string listing =
        kvprobe_on_image(image, "scan undelete 0 0 --copy '" + (dir_ / "ours").string() + "'", &status, &err);
    command_output("tsk_recover '" + image + "' '" + (dir_ / "tsk").string() + "' >/dev/null 2>&1");

    std::map<std::string, std::string> verdicts;  // name -> verdict
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line[tab - 1] == '/')
            continue;
        verdicts[line.substr(line.rfind('/', tab) + 1, tab - line.rfind('/', tab) - 1)] =
            line.substr(line.rfind('\t') + 1);
    }
    const auto ours = FilesBelow(dir_ / "ours" / "RecoveredData");
    size_t exactOurs = 0, exactTsk = 0, followed = 0, whole = 0;
    for (const auto& [name, bytes] : ours) {
        const std::string want = c.original(name);
        if (want.empty())
            continue;
        ++followed;
        exactOurs += bytes == want;
        ASSERT_EQ(verdicts.count(name), 1u) << name;
        if (verdicts[name] == "whole") {
            ++whole;
            EXPECT_EQ(bytes, want) << name << " is called whole but holds other bytes";
        }
    }
    for (const auto& [name, bytes] : FilesBelow(dir_ / "tsk")) {
        const std::string want = c.original(Key(name));
        exactTsk += !want.empty() && bytes == want;
    }
    EXPECT_GT(followed, 0u) << listing;
    EXPECT_GE(exactOurs, exactTsk);
    EXPECT_EQ(exactOurs, c.exact);
    EXPECT_EQ(whole, c.whole) << listing;
    EXPECT_NE(err.find(" " + std::to_string(whole) + " files copied, "), std::string::npos) << err;
    EXPECT_EQ(WEXITSTATUS(status), whole == verdicts.size() ? 0 : 1) << err;
}

INSTANTIATE_TEST_SUITE_P(Volumes, Verdicts,
                         ::testing::Values(Case{"ntfs_reused.img", ReusedNtfs, 7, 7},
                                           // The large files come back as written too, though
                                           // not called whole: their later pieces are a guess
                                           // (tsk_recover runs on into the small files).
                                           Case{"fat32_around.img", AroundFat, 36, 41}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.image;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace

namespace {

class RecordCopy : public ScratchDirTest {
protected:
    RecordCopy() : ScratchDirTest("kv_recordcopy_") {}
};

// The copy of one record tells as a scan does whether its bytes are its own.
TEST_F(RecordCopy, SaysWhetherTheRecordsClustersAreInUseAgain)
{
    const struct {
        const char* record;
        const char* name;
        int status;
        const char* summary;
    } cases[] = {
        // old01.txt: its clusters hold new1.txt now.
        {"64", "old01.txt", 1, " 0 files copied, 1 copied but overwritten, "},
        {"70", "old07.txt", 0, " 1 files copied, 0 copied but overwritten, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir_ / c.record;
        fs::create_directories(out);
        int status = 0;
        std::string err;
        kvprobe_on_image(kImages + "/ntfs_reused.img",
                         "ntfs-records 0 0 --copy '" + out.string() + "' " + c.record, &status, &err);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << err;
        EXPECT_NE(err.find(c.summary), std::string::npos) << err;
        EXPECT_TRUE(fs::is_regular_file(out / c.name));
    }
}

}  // namespace
