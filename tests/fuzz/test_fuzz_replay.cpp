// Every fuzz target's entry run in every build, without clang: over seeds cut
// from the fixture images (the sectors each scan reads on them; the disk
// targets), over the
// seeds that make_seeds.sh made with real tools, and over the saved inputs in
// tests/fuzz/corpus/<target>/ (each once crashed a parser). With
// KV_FUZZ_SEEDS=<folder> the cut seeds are also written to <folder>/<target>/
// for libFuzzer (run_fuzz.sh does).
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk_entry.h"
#include "gui_entry.h"
#include "kvdisk.h"
#include "mem_disk.h"

namespace fs = std::filesystem;

namespace {

// 262144 bytes, which serves both as the length of a raw window and as the cap on the bytes
// CutPieces keeps in a seed.
constexpr size_t kSeedBudget = 256 * 1024;

std::vector<uint8_t> slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Tells whether the file name starts with one of the blank-separated prefixes. With "fat ntfs",
// "ntfs_a.img" matches and "my_fat.img" does not. A name shorter than a prefix cannot match it,
// and an empty list matches nothing.
bool name_matches(const std::string& file, const std::string& prefixes)
{
    std::istringstream words(prefixes);
    for (std::string w; words >> w;)
        if (file.compare(0, w.size(), w) == 0)
            return true;
    return false;
}

// 4096-byte sectors for the fixtures made with them.
uint32_t image_sector_size(const std::string& file)
{
    return file.find("4k") != std::string::npos ? 4096 : 512;
}

// A raw target reads its input as the disk itself: its seeds are windows of
// the image, the first kRawWindows of kSeedBudget bytes that hold data.
constexpr int kRawWindows = 8;

std::vector<std::vector<uint8_t>> raw_windows(const fs::path& image)
{
    std::vector<std::vector<uint8_t>> out;
    std::ifstream in(image, std::ios::binary);
    std::vector<uint8_t> window(kSeedBudget);
    // A read that comes up short ends the loop, so a tail smaller than a window is dropped and an
    // image under 256 KiB yields none. An image of 600 KiB gives at most two windows. All-zero
    // windows are passed over without counting towards kRawWindows.
    while (out.size() < kRawWindows && in.read(reinterpret_cast<char*>(window.data()), window.size())) {
        if (std::any_of(window.begin(), window.end(), [](uint8_t b) { return b != 0; }))
            out.push_back(window);
    }
    return out;
}

// Does nothing when `out` is null, so callers pass the result of getenv unchecked. A seed of the
// same name from an earlier run is overwritten.
void save_seed(const char* out, const char* target, const std::string& name, const std::vector<uint8_t>& seed)
{
    if (out == nullptr)
        return;
    const fs::path dir = fs::path(out) / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
}

class FixtureSeeds : public testing::TestWithParam<DiskTarget> {};

// Each matching image is turned into seeds, and each seed goes through RunDiskTarget, the call the
// fuzzer itself makes.
TEST_P(FixtureSeeds, CutAndReplayed)
{
    const DiskTarget& target = GetParam();
    const char* out = getenv("KV_FUZZ_SEEDS");
    size_t images = 0;
    for (const auto& entry : fs::directory_iterator(KV_IMAGE_DIR)) {
        const std::string file = entry.path().filename().string();
        if (entry.path().extension() != ".img" || !name_matches(file, target.images))
            continue;
        SCOPED_TRACE(file);
        if (target.input == DiskInput::Raw) {
            const auto windows = raw_windows(entry.path());
            // Adds one for an image that gave at least one window, however many it gave.
            images += !windows.empty();
            for (size_t i = 0; i < windows.size(); ++i) {
                save_seed(out, target.name, "fixture_" + entry.path().stem().string() + "_" + std::to_string(i),
                          windows[i]);
                RunDiskTarget(target, windows[i].data(), windows[i].size());
            }
            continue;
        }
        const uint32_t sector = image_sector_size(file);
        disk_record* d = SparseDiskFromImage(entry.path().string(), sector);
        ASSERT_NE(d, nullptr);
        // The record has no KVDisk around it yet, so it must be freed here by hand. Skipped images
        // do not count as giving seeds.
        if (d->real_size > target.max_size) {
            disk_record_free(d);
            continue;
        }
        ++images;
        // Taken while the record is still at hand; the state's log fills up as the target reads.
        const mem_disk_state* state = mem_disk_state_of(d);
        const uint64_t size = d->real_size;
        std::unique_ptr<KVDisk> disk(EngineDisk(d));
        target.run(*disk);
        // Must come after the run, whose logged reads decide what is kept, and before the disk is
        // reset, since `state` belongs to the record under it.
        const std::vector<uint8_t> seed = CutPieces(*state, size, sector, kSeedBudget);
        disk.reset();
        save_seed(out, target.name, "fixture_" + entry.path().stem().string(), seed);
        RunDiskTarget(target, seed.data(), seed.size());
    }
    // Keeps a target from passing without having run, as when no name matches or each matching
    // image is too large.
    EXPECT_GT(images, 0u) << "no fixture image gives this target seeds";
}

// The target's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Disk, FixtureSeeds, testing::ValuesIn(DiskTargets()),
                         [](const testing::TestParamInfo<DiskTarget>& i) { return std::string(i.param.name); });

struct Target {
    std::string name;
    std::function<bool(const uint8_t*, size_t)> run;  // false: the target's own check failed
};

std::vector<Target> all_targets()
{
    std::vector<Target> v;
    // The lambda keeps a reference to the element, which works because DiskTargets() returns a
    // reference to its list and not a copy. Disk targets have no verdict of their own, so they
    // return true and fail only by crashing or by a sanitizer's report.
    for (const DiskTarget& t : DiskTargets())
        v.push_back({t.name,
                     [&t](const uint8_t* data, size_t size) {
                         RunDiskTarget(t, data, size);
                         return true;
                     }});
    v.push_back({"fat_entries", RunFatDirItems});
    v.push_back({"preview", RunPreview});
    v.push_back({"office", RunOffice});
    return v;
}

class SavedInputs : public testing::TestWithParam<Target> {};

TEST_P(SavedInputs, Replayed)
{
    const Target& target = GetParam();
    const fs::path made = fs::path(KV_BINARY_DIR) / "fuzz_seeds" / target.name;
    const fs::path saved = fs::path(KV_SOURCE_DIR) / "tests/fuzz/corpus" / target.name;
    size_t seeds = 0;
    for (const fs::path& dir : {made, saved}) {
        // Either folder may be absent, as for a target with no saved crash input.
        if (!fs::is_directory(dir))
            continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            SCOPED_TRACE(entry.path().string());
            const std::vector<uint8_t> bytes = slurp(entry.path());
            EXPECT_TRUE(target.run(bytes.data(), bytes.size()));
            // Only generated seeds count, so saved inputs alone do not satisfy the check below.
            seeds += dir == made;
        }
    }
    EXPECT_GT(seeds, 0u) << "make_seeds.sh made no seed in " << made;
}

INSTANTIATE_TEST_SUITE_P(All, SavedInputs, testing::ValuesIn(all_targets()),
                         [](const testing::TestParamInfo<Target>& i) { return i.param.name; });

}  // namespace
