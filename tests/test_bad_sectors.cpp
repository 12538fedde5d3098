// Failing media: images read through a preloaded library that fails every
// read touching chosen sectors with EIO (support/bad_sectors_shim.c), as a
// disk with unreadable sectors does. fat16_badsect.img (images.d/bad_sectors.sh)
// keeps its one-sector root folder right before the first file's data.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "command.h"

namespace {

const std::string kImages = KV_IMAGE_DIR;

std::string ImagePath(const std::string& image)
{
    return kImages + "/" + image;
}

// The preloaded library comes before the sanitizer's runtime, which then
// refuses to start.
bool ShimCanRun()
{
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

#define SKIP_WITHOUT_SHIM()                                                                                 \
    if (!ShimCanRun())                                                                                      \
    GTEST_SKIP() << "a sanitizer build: its runtime must be loaded first, so the failing-media library " \
                    "cannot be preloaded"

}  // namespace

// The failing media itself: a read fails exactly when it touches a listed
// sector, through read() (dd) as through pread() (kvprobe), and every failed
// read is logged once.
TEST(FailingMedia, ReadsTouchingListedSectorsFail)
{
    SKIP_WITHOUT_SHIM();
    const std::string image = ImagePath("fat16_badsect.img");
    struct Case {
        const char* sectors;
        int skip, count;  // dd's 512-byte blocks
        bool fails;
    };
    const Case cases[] = {
        {"10", 10, 1, true},       {"10", 9, 1, false},      {"10", 11, 1, false},
        {"10", 8, 4, true},        {"5-7,20", 7, 1, true},   {"5-7,20", 8, 12, false},
        {"5-7,20", 19, 2, true},   {"100000", 0, 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sectors) + " skip " + std::to_string(c.skip) + " count " +
                     std::to_string(c.count));
        const TempFile log;
        int status = 0;
        command_output(failing_media_env(image, c.sectors, log.path()) + "dd if='" + image + "' of=/dev/null bs=512 skip=" +
                           std::to_string(c.skip) + " count=" + std::to_string(c.count) + " status=none 2>/dev/null",
                       &status);
        EXPECT_EQ(WEXITSTATUS(status) != 0, c.fails);
        EXPECT_EQ(command_output("wc -l < '" + log.path() + "'"), c.fails ? "1\n" : "0\n");
    }
    // Another file is never failed.
    const TempFile log;
    int status = 0;
    command_output(failing_media_env(image, "0-100", log.path()) + "dd if='" + ImagePath("fat32.img") +
                       "' of=/dev/null bs=512 count=64 status=none 2>/dev/null",
                   &status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An unreadable boot sector leaves no volume to recognise (FAT16 keeps no
// backup of it); the engine's reads through pread() fail and are counted.
TEST(FailingMedia, KvprobeReadsThroughTheFailingMedia)
{
    SKIP_WITHOUT_SHIM();
    const std::string image = ImagePath("fat16_badsect.img");
    int status = 0;
    const std::string good = kvprobe_on_image(image, "partitions 0", &status);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_NE(good.find("BADSECT"), std::string::npos) << good;
    size_t failed = 0;
    const std::string bad = kvprobe_on_failing_image(image, "0", "partitions 0", &status, nullptr, &failed);
    EXPECT_EQ(bad.find("BADSECT"), std::string::npos) << bad;
    EXPECT_GT(failed, 0u);
}
