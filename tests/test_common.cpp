// Record-layer utilities: bounded texts, the record-layer log and file times.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "partition.h"

namespace fs = std::filesystem;

namespace {

// Runs `fn` with the record-layer log going to a temporary file; returns what it wrote.
template <typename Fn>
std::string capture_log(Fn fn)
{
    FILE* f = tmpfile();
    FILE* old = log_set_stream(f);
    fn();
    fflush(f);
    std::string out;
    rewind(f);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    log_set_stream(old);
    fclose(f);
    return out;
}

}  // namespace

TEST(BoundedText, CopiesAtMostLenAndTerminates)
{
    char dst[8];
    memset(dst, 'x', sizeof dst);
    copy_bounded_text(dst, "abcde", 4);
    EXPECT_STREQ(dst, "abcd");
    EXPECT_EQ(dst[5], 'x');  // five bytes written, no more

    copy_bounded_text(dst, "ab", 4);
    EXPECT_STREQ(dst, "ab");
}

TEST(BoundedText, FsnameLosesTrailingBlanksOnly)
{
    partition_record* p = part_record_new(nullptr);
    part_set_fsname_trimmed(p, "DATA D      ", 11);  // an 11-character FAT label
    EXPECT_STREQ(p->fsname, "DATA D");
    part_set_fsname_trimmed(p, "NO NAME    ", 11);
    EXPECT_STREQ(p->fsname, "NO NAME");
    part_set_fsname_trimmed(p, "           ", 11);
    EXPECT_STREQ(p->fsname, "");
    // A source longer than the field is cut, never overrun.
    std::string longname(200, 'L');
    part_set_fsname_trimmed(p, longname.c_str(), longname.size());
    EXPECT_EQ(strlen(p->fsname), sizeof p->fsname - 1);
    free(p);
}

TEST(RecordLog, HexDumpLayout)
{
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<unsigned char>(0x41 + i);
    bytes[1] = 0x00;  // unprintable shows as '.'
    std::string out = capture_log([&] { log_hex_dump(bytes, sizeof bytes); });
    const std::string line1 = "0000 41004344 45464748 494a4b4c 4d4e4f50   A.CDEFGHIJKLMNOP\n";
    // Past the data: two blanks per cell, the blank after every fourth cell,
    // and two blanks per missing character.
    const std::string line2 = "0010 51525354" + std::string(1 + 3 * 9 + 2, ' ') + "QRST" + std::string(24, ' ') + "\n";
    EXPECT_EQ(out, line1 + line2);
}

TEST(RecordLog, LevelMask)
{
    // The initial mask lets every level but 1 through.
    std::string out = capture_log([] {
        log_printf(LOG_LVL_1, "one\n");
        log_printf(LOG_LVL_2, "two\n");
        log_printf(LOG_LVL_512, "five-twelve\n");
    });
    EXPECT_EQ(out, "two\nfive-twelve\n");

    unsigned old = log_set_level_mask(0);
    EXPECT_EQ(old, 0x3feu);
    out = capture_log([] { log_printf(LOG_LVL_2, "muted\n"); });
    EXPECT_EQ(out, "");
    log_set_level_mask(old);

    // Without a stream nothing is written and nothing fails.
    EXPECT_EQ(log_printf(LOG_LVL_2, "nowhere\n"), 0);
}

TEST(Alloc, ZeroBytesIsNotFatal)
{
    // A zero size can come from a damaged disk; it must not end the program.
    void* p = alloc_zeroed_or_exit(0);
    ASSERT_NE(p, nullptr);
    free(p);
    auto* q = static_cast<unsigned char*>(alloc_zeroed_or_exit(4096));
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(q[i], 0);
    free(q);
}

TEST(FileTimes, SetsAccessAndModification)
{
    fs::path dir = fs::temp_directory_path() / ("kv_times_" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path file = dir / "f.bin";
    FILE* f = fopen(file.c_str(), "w");
    fclose(f);

    EXPECT_EQ(set_file_times(file.c_str(), 1000000000, 1200000000), 1);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(st.st_mtime, 1200000000);

    EXPECT_EQ(set_file_times((dir / "missing").c_str(), 1, 2), 0);
    EXPECT_EQ(set_file_times(nullptr, 1, 2), 0);

    // A symbolic link is stamped itself; its target keeps its times.
    fs::path link = dir / "link";
    fs::create_symlink(file, link);
    EXPECT_EQ(set_file_times(link.c_str(), 5, 6), 1);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1200000000);
    fs::remove_all(dir);
}
