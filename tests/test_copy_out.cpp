// Copying found files out: names from a damaged disk, clashes with what the
// target already holds, unreadable bytes, a target that takes no more, a
// large file made of every kind of run, and runs of an image file copied
// inside the kernel.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "arch.h"
#include "disk_cache.h"
#include "fixture_layout.h"
#include "kvdirtree.h"
#include "kvdisk.h"
#include "kvfiledescriptor.h"
#include "kvntfsmftrecord.h"
#include "kvscanmodes.h"
#include "kvtaskstatus.h"
#include "mem_disk.h"
#include "platform/files.h"
#include "private_mounts.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

using FilePtr = boost::shared_ptr<KVFileDescriptor>;
using BlockPtr = boost::shared_ptr<KVFileDataBlock>;

// Bytes in memory. A block made with `answer` >= 0 returns that count for
// every read (a short read, or -1 for a failed one) and leaves the rest of
// the buffer as it was.
class MemBlock : public KVFileDataBlock {
public:
    explicit MemBlock(std::string bytes, int answer = -2) : mBytes(std::move(bytes)), mAnswer(answer) {}
    void SetSize(int64_t size) override { mBytes.resize(static_cast<size_t>(size)); }
    int64_t GetSize() const override { return static_cast<int64_t>(mBytes.size()); }
    int Read(char* buffer, uint64_t offset, int size) override
    {
        int n = static_cast<int>(std::min<uint64_t>(size, mBytes.size() - offset));
        if (mAnswer != -2)
            n = std::min(n, mAnswer);
        if (n > 0)
            memcpy(buffer, mBytes.data() + offset, static_cast<size_t>(n));
        return n;
    }
    int Write(const char*, uint64_t, int) override { return 0; }
    int GetMemoryUsage() const override { return 0; }
    std::string ToString() const override { return "mem"; }
    bool IsNonResident() const override { return false; }

private:
    std::string mBytes;
    int mAnswer;
};

FilePtr file(int64_t id, int64_t parent, const std::string& name, const std::string& data = "",
             int32_t mtime = 1000, int32_t ctime = 500)
{
    KVDataBlockList blocks;
    if (!data.empty())
        blocks.push_back(BlockPtr(new MemBlock(data)));
    return FilePtr(new KVFileDescriptor(id, parent, false, name, static_cast<int64_t>(data.size()), mtime, ctime,
                                        true, blocks, false));
}

FilePtr folder(int64_t id, int64_t parent, const std::string& name)
{
    return FilePtr(new KVFileDescriptor(id, parent, true, name, 0, 0, 0, true, {}, false));
}

boost::shared_ptr<KVDirTree> tree_of(const std::string& name, const std::vector<FilePtr>& files)
{
    boost::shared_ptr<KVDirTree> tree(new KVDirTree);
    tree->SetName(name);
    for (const auto& f : files)
        tree->InsertFile(f);
    EXPECT_EQ(tree->BuildDirTree(), 0);
    return tree;
}

bool valid_utf8(const std::string& s)
{
    // A cleaned name goes through the cleaning unchanged only when it is
    // valid UTF-8 without any character the cleaning replaces.
    return SafePathComponent(s) == s;
}

class CopyOut : public ScratchDirTest {
protected:
    CopyOut() : ScratchDirTest("kv_copy_") {}
    // Every regular file below `root`, as paths relative to it.
    std::set<std::string> files_below(const fs::path& root)
    {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file())
                out.insert(fs::relative(e.path(), root).string());
        return out;
    }
};

// A block that asks the copy to stop while it is being read, as a signal
// or the window's stop question does in the middle of a file.
class StopRequestingBlock : public MemBlock {
public:
    using MemBlock::MemBlock;
    int Read(char* buffer, uint64_t offset, int size) override
    {
        g_TaskStatus.SetStopRequested(true);
        return MemBlock::Read(buffer, offset, size);
    }
};

// The outcome of a copy run in a child process, sent back through a pipe.
struct ChildResult {
    int status = 0;  // 0 ran, 1 the set-up was refused (the test is skipped), 2 failed
    KVCopyResult first;
    KVCopyResult second;
    bool onlyWholeFiles = true;  // every file left in the target had its name and all its bytes
};

template <typename Fn>
ChildResult run_in_child(Fn fn)
{
    int fds[2];
    ChildResult r;
    if (pipe(fds) != 0) {
        r.status = 2;
        return r;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ChildResult out = fn();
        ssize_t n = write(fds[1], &out, sizeof out);
        _exit(n == static_cast<ssize_t>(sizeof out) ? 0 : 3);
    }
    close(fds[1]);
    const ssize_t n = read(fds[0], &r, sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        r.status = 2;
    return r;
}

}  // namespace

// ---------------------------------------------------------------- data blocks

TEST(DataBlocks, FillRunsAreNeverMergedWithDiskRuns)
{
    auto disk = boost::shared_ptr<KVDisk>(new KVDisk(mem_disk_new({})));
    auto run = [&](uint64_t offset, uint64_t size) { return BlockPtr(new KVCommonDataBlock(offset, size, disk.get())); };
    auto fill = [&](uint64_t offset, int64_t size) {
        auto* b = new KVCommonDataBlock(offset, 0, nullptr);
        b->SetFill(size, 'z');
        return BlockPtr(b);
    };
    // A fill run keeps the offset it had: here it touches both disk runs.
    KVDataBlockList l{run(0, 512), fill(512, 512), run(1024, 512), fill(1536, 512), fill(2048, 512)};
    MergeDataBlocks(l);
    ASSERT_EQ(l.size(), 5u);
    std::vector<char> buf(512);
    EXPECT_EQ((*std::next(l.begin()))->Read(buf.data(), 0, 512), 512);
    EXPECT_EQ(buf, std::vector<char>(512, 'z'));

    KVFileDescriptor f;
    f.GetDataBlocks().push_back(fill(0, 100));
    f.AddDataBlock(100, 50, disk.get());
    EXPECT_EQ(f.GetDataBlockNum(), 2u);
}

// ---------------------------------------------------------------- names

TEST(CopyNames, EveryComponentIsCleaned)
{
    struct Case {
        std::string name;
        std::string safe;
    };
    const std::string cjk = "\xe6\x96\x87";
    const Case cases[] = {
        {std::string("a\0b", 3), "a_b"},
        {"a\\b", "a_b"},
        {"c:d*e?f\"g<h>i|j", "c_d_e_f_g_h_i_j"},
        {"\x01tab\there\x7f", "_tab_here_"},
        {"\xff", "_"},
        {"ok\xe6\x96", "ok__"},                        // a character cut short
        {"\xc0\xaf", "__"},                            // an overlong "/"
        {"\xed\xa0\x80", "___"},                       // a UTF-16 surrogate
        {"\xf4\x90\x80\x80", "____"},                  // above U+10FFFF
        {"smile \xf0\x9f\x98\x80.png", "smile \xf0\x9f\x98\x80.png"},
        {cjk + ".txt", cjk + ".txt"},
        {"..", "_.."},
        {"", "_"},
        {std::string("\0", 1), "_"},
        {std::string(300, 'x') + ".pdf", std::string(251, 'x') + ".pdf"},
        {std::string(300, 'y'), std::string(255, 'y')},
    };
    for (const Case& c : cases) {
        const std::string safe = SafePathComponent(c.name);
        EXPECT_EQ(safe, c.safe) << c.name;
        EXPECT_LE(safe.size(), 255u);
        EXPECT_TRUE(valid_utf8(safe)) << c.name;  // cleaning twice changes nothing
    }
}

TEST(CopyNames, NumberedNames)
{
    struct Case {
        std::string name;
        int n;
        std::string file;    // numbered as a file name
        std::string folder;  // numbered as a folder name: always at the end
    };
    const std::string cjk = "\xe6\x96\x87";
    std::string long_cjk;
    for (int i = 0; i < 85; ++i)
        long_cjk += cjk;  // 255 bytes
    const Case cases[] = {
        {"a.txt", 0, "a.txt", "a.txt"},
        {"a.txt", 1, "a (1).txt", "a.txt (1)"},
        {"archive.tar.gz", 2, "archive.tar (2).gz", "archive.tar.gz (2)"},
        {"v2.7z", 1, "v2 (1).7z", "v2.7z (1)"},
        {".profile", 1, ".profile (1)", ".profile (1)"},
        {"noext", 12, "noext (12)", "noext (12)"},
        {"_..", 1, "_.. (1)", "_.. (1)"},
        // A dot between digits is a decimal point, and an extension holds
        // only ASCII letters and digits.
        {"FAT32_0.078125GB_" + cjk, 1, "FAT32_0.078125GB_" + cjk + " (1)", "FAT32_0.078125GB_" + cjk + " (1)"},
        {"version 1.5", 2, "version 1.5 (2)", "version 1.5 (2)"},
        {"3.14", 1, "3.14 (1)", "3.14 (1)"},
        {"split.001", 1, "split (1).001", "split.001 (1)"},
        {"notes.old-copy", 1, "notes.old-copy (1)", "notes.old-copy (1)"},
        {std::string(251, 'x') + ".pdf", 3, std::string(247, 'x') + " (3).pdf", std::string(251, 'x') + " (3)"},
        {long_cjk, 1, long_cjk.substr(0, 249) + " (1)", long_cjk.substr(0, 249) + " (1)"},  // whole characters only
    };
    for (const Case& c : cases) {
        for (const bool folder : {false, true}) {
            const std::string numbered = NumberedName(c.name, c.n, folder);
            EXPECT_EQ(numbered, folder ? c.folder : c.file) << c.name << (folder ? " (folder)" : "");
            EXPECT_LE(numbered.size(), 255u);
        }
    }
}

TEST(CopyNames, NameConversions)
{
    EXPECT_EQ(WideToUtf8(L"\u62a5\u544a.docx"), "\xe6\x8a\xa5\xe5\x91\x8a.docx");
    // The system's multibyte text is UTF-8 here: nothing to convert, nothing dropped.
    for (const std::string& s : {std::string("\xe6\x8a\xa5\xe5\x91\x8a"), std::string("ok\xff")})
        EXPECT_EQ(Utf8ToGbk(s), s);
}

// ---------------------------------------------------------------- copying

TEST_F(CopyOut, NamesFromTheDiskStayInsideTheTarget)
{
    struct Case {
        std::vector<std::string> folders;  // from the top of the tree down
        std::string name;
        std::string path;                  // where the file must land, below the target
    };
    const std::string d300(300, 'd');
    const Case cases[] = {
        {{}, "..", "T/_.."},  // the file takes "_.." before the folder below can
        {{}, "../../x", "T/.._.._x"},
        {{}, "/abs", "T/_abs"},
        {{"..", ".."}, "up", "T/_.. (1)/_../up"},
        {{"/etc"}, "passwd", "T/_etc/passwd"},
        {{"."}, "dot", "T/_./dot"},
        {{}, "a\\..\\..\\b", "T/a_.._.._b"},
        {{}, std::string("nul\0byte", 8), "T/nul_byte"},
        {{}, std::string(300, 'x') + ".txt", "T/" + std::string(251, 'x') + ".txt"},
        {{d300}, "f", "T/" + std::string(255, 'd') + "/f"},
        {{}, "", "T/_"},
        {{}, "\xff\xfe.txt", "T/__.txt"},
    };
    std::vector<FilePtr> files;
    int64_t id = 100;
    for (size_t i = 0; i < std::size(cases); ++i) {
        int64_t parent = 0;
        for (const std::string& name : cases[i].folders) {
            files.push_back(folder(id, parent, name));
            parent = id++;
        }
        files.push_back(file(id++, parent, cases[i].name, "case " + std::to_string(i)));
    }
    // A recycle-bin item whose information item holds a path that climbs out.
    files.push_back(folder(900, 0, "$RECYCLE.BIN"));
    files.push_back(file(901, 900, "$REVIL.txt", "from the bin"));
    const std::u16string old_path = u"C:\\d\\a/../../../../evil";
    std::string info(544, '\0');
    info[0] = 1;
    for (size_t i = 0; i < old_path.size(); ++i) {
        info[24 + 2 * i] = static_cast<char>(old_path[i] & 0xff);
        info[25 + 2 * i] = static_cast<char>(old_path[i] >> 8);
    }
    files.push_back(file(902, 900, "$IEVIL.txt", info));
    auto tree = tree_of("T", files);
    tree->SetAllChecked(true);

    const fs::path target = dir_ / "RecoveredData";
    KVCopyResult result;
    tree->RecoverTo(target.string(), &result);
    EXPECT_EQ(result.copied, std::size(cases) + 1);
    EXPECT_EQ(result.failed, 0u);
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        EXPECT_EQ(e.path().string().rfind(target.string(), 0), 0u) << e.path();
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(slurp(target / cases[i].path), "case " + std::to_string(i)) << cases[i].path;
    EXPECT_EQ(slurp(target / "T/回收站/a_.._.._.._.._evil"), "from the bin");
    EXPECT_EQ(files_below(target).size(), std::size(cases) + 1);
}

TEST_F(CopyOut, NameClashesLoseNothing)
{
    const fs::path target = dir_ / "RecoveredData";
    fs::create_directories(target / "T");
    std::ofstream(target / "T/a.txt") << "old";
    std::ofstream(target / "T/docs") << "not a folder";
    fs::create_directories(dir_ / "outside");
    fs::create_directory_symlink(dir_ / "outside", target / "T/sub");

    auto tree = tree_of("T", {file(10, 0, "a.txt", "one"), file(11, 0, "a.txt", "two"), file(12, 0, "a.txt", "three"),
                              folder(20, 0, "docs"), file(21, 20, "in.txt", "inside"), folder(30, 0, "sub"),
                              file(31, 30, "s.txt", "below a link")});
    KVCopyResult result;
    tree->RecoverTo(target.string(), &result);
    EXPECT_EQ(result.copied, 5u);
    EXPECT_EQ(result.failed, 0u);
    EXPECT_EQ(slurp(target / "T/a.txt"), "old");
    EXPECT_EQ(slurp(target / "T/a (1).txt"), "one");
    EXPECT_EQ(slurp(target / "T/a (2).txt"), "two");
    EXPECT_EQ(slurp(target / "T/a (3).txt"), "three");
    EXPECT_EQ(slurp(target / "T/docs"), "not a folder");
    EXPECT_EQ(slurp(target / "T/docs (1)/in.txt"), "inside");
    EXPECT_EQ(slurp(target / "T/sub (1)/s.txt"), "below a link");
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));

    // The same copy again replaces nothing either.
    tree->RecoverTo(target.string(), &result);
    EXPECT_EQ(result.copied, 5u);
    EXPECT_EQ(files_below(target).size(), 2u + 2 * 5u);
    EXPECT_EQ(slurp(target / "T/a (6).txt"), "three");
    EXPECT_EQ(slurp(target / "T/docs (1)/in (1).txt"), "inside");
}

TEST_F(CopyOut, TimesOnlyWhenKnown)
{
    const time_t start = time(nullptr);
    auto tree = tree_of("T", {file(1, 0, "both.txt", "b", 1200000000, 1100000000), file(2, 0, "none.txt", "n", 0, 0),
                              file(3, 0, "modified.txt", "m", 1300000000, 0)});
    tree->RecoverTo(dir_.string());
    struct Case {
        const char* name;
        time_t atime;  // 0: the copy's own time
        time_t mtime;
    };
    for (Case c : {Case{"both.txt", 1100000000, 1200000000}, Case{"none.txt", 0, 0},
                   Case{"modified.txt", 0, 1300000000}}) {
        struct stat st;
        ASSERT_EQ(stat((dir_ / "T" / c.name).c_str(), &st), 0) << c.name;
        if (c.atime != 0)
            EXPECT_EQ(st.st_atime, c.atime) << c.name;
        else
            EXPECT_GE(st.st_atime, start - 2) << c.name;
        if (c.mtime != 0)
            EXPECT_EQ(st.st_mtime, c.mtime) << c.name;
        else
            EXPECT_GE(st.st_mtime, start - 2) << c.name;
    }
}

TEST_F(CopyOut, UnreadableBytesAreWrittenAsZeros)
{
    // The second block returns 10 of 4096 bytes: the rest of that chunk must
    // not be the first block's bytes still in the buffer.
    KVDataBlockList blocks{BlockPtr(new MemBlock(std::string(4096, 'a'))),
                           BlockPtr(new MemBlock(std::string(4096, 'b'), 10))};
    FilePtr f(new KVFileDescriptor(5, 0, false, "holes.bin", 8192, 0, 0, true, blocks, false));
    auto tree = tree_of("T", {f});
    KVCopyResult result;
    testing::internal::CaptureStdout();
    tree->RecoverTo(dir_.string(), &result);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("holes.bin"), std::string::npos) << out;
    EXPECT_EQ(slurp(dir_ / "T/holes.bin"), std::string(4096, 'a') + std::string(10, 'b') + std::string(4086, '\0'));
    // Kept, with its zeros, but not counted as a whole copy.
    EXPECT_EQ(result.copied, 0u);
    EXPECT_EQ(result.partial, 1u);
    EXPECT_EQ(result.failed, 0u);
}

// A file read through the engine's disk (behind the read cache) over a bad
// sector, or running past the end of a truncated image: only the bytes that
// cannot be read are zeros, and the file is counted as partial.
TEST_F(CopyOut, OnlyUnreadableSectorsOfADiskAreZeros)
{
    constexpr uint64_t kRun = 1000 * 512 + 300;  // from the run's start
    struct Case {
        const char* what;
        uint64_t disk_size;
        std::vector<mem_disk_state::bad_range> bad;
        uint64_t hole_begin, hole_end;  // of the run
    };
    const Case cases[] = {
        {"one bad sector, the device stops short", 4 << 20, {{4096 + 300 * 512, 4096 + 301 * 512, false}},
         300 * 512, 301 * 512},
        {"one bad sector, the request fails", 4 << 20, {{4096 + 300 * 512, 4096 + 301 * 512, true}},
         300 * 512, 301 * 512},
        {"the image ends inside the run", 4096 + 700 * 512 + 100, {}, 700 * 512 + 100, kRun},
        {"nothing wrong", 4 << 20, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mem_disk_options opt;
        opt.size = c.disk_size;
        disk_record* raw = mem_disk_new(opt);
        mem_disk_state_of(raw)->bad = c.bad;
        auto disk = boost::shared_ptr<KVDisk>(new KVDisk(disk_cache_wrap(raw, DISK_MODE_READAHEAD_32K)));
        // The file's size grows with the run added.
        auto* f = new KVFileDescriptor(9, 0, false, "run.bin", 0, 0, 0, true, {}, false);
        FilePtr run(f);
        f->AddDataBlock(4096, kRun, disk.get());
        ASSERT_EQ(f->GetFileSize(), static_cast<int64_t>(kRun));

        std::vector<uint8_t> want = mem_disk_expected(4096, static_cast<uint32_t>(kRun), c.disk_size);
        std::fill(want.begin() + static_cast<std::ptrdiff_t>(c.hole_begin),
                  want.begin() + static_cast<std::ptrdiff_t>(c.hole_end), 0);
        const fs::path target = dir_ / std::to_string(&c - cases);
        auto tree = tree_of("T", {run});
        KVCopyResult result;
        testing::internal::CaptureStdout();
        tree->RecoverTo(target.string(), &result);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(slurp(target / "T/run.bin"), std::string(want.begin(), want.end()));
        const bool whole = c.hole_begin == c.hole_end;
        EXPECT_EQ(result.copied, whole ? 1u : 0u);
        EXPECT_EQ(result.partial, whole ? 0u : 1u);
        EXPECT_EQ(result.failed, 0u);
    }
}

TEST_F(CopyOut, FailedFilesAreCounted)
{
    FilePtr bad = file(2, 0, "corrupt.bin", "x");
    bad->SetCorrupted(true);
    KVDataBlockList failing{BlockPtr(new MemBlock("unreadable", -1))};
    FilePtr unreadable(new KVFileDescriptor(3, 0, false, "unreadable.bin", 10, 0, 0, true, failing, false));
    auto tree = tree_of("T", {file(1, 0, "good.txt", "good"), bad, unreadable});
    KVCopyResult result;
    testing::internal::CaptureStdout();
    tree->RecoverTo(dir_.string(), &result);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.copied, 1u);
    EXPECT_EQ(result.failed, 2u);
    EXPECT_EQ(result.error, 0);
    EXPECT_NE(out.find("复制文件:corrupt.bin失败！"), std::string::npos) << out;
    EXPECT_NE(out.find("复制文件:unreadable.bin失败！"), std::string::npos) << out;

    // The copy entry adds up the trees.
    KVDirTreeList trees{tree, tree_of("U", {file(1, 0, "more.txt", "more")})};
    testing::internal::CaptureStdout();
    RecoverDirTreeList(trees, (dir_ / "again").string(), &result);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.copied, 2u);
    EXPECT_EQ(result.failed, 2u);
}

TEST_F(CopyOut, AWriteFailureIsReportedAsFailure)
{
    // A file-size limit makes the middle file's write fail (EFBIG): that file
    // fails, the others are copied.
    const fs::path target = dir_ / "limited";
    ChildResult r = run_in_child([&] {
        ChildResult out;
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {64 * 1024, 64 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) {
            out.status = 1;
            return out;
        }
        auto tree = tree_of("T", {file(1, 0, "small1", std::string(1000, '1')),
                                  file(2, 0, "big", std::string(100 * 1024, '2')),
                                  file(3, 0, "small2", std::string(1000, '3'))});
        tree->RecoverTo(target.string(), &out.first);
        return out;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.first.copied, 2u);
    EXPECT_EQ(r.first.failed, 1u);
    EXPECT_EQ(r.first.error, 0);
    EXPECT_EQ(slurp(target / "T/small2"), std::string(1000, '3'));
}

TEST_F(CopyOut, AFullOrReadOnlyTargetEndsTheCopy)
{
    // A small file system of its own, mounted in a private mount namespace of
    // a child process: nothing outside the child sees it.
    const fs::path mnt = dir_ / "mnt";
    fs::create_directories(mnt);
    ChildResult r = run_in_child([&] {
        ChildResult out;
        if (!enter_private_mount_namespace() || !mount_tmpfs(mnt.string(), "size=64k")) {
            out.status = 1;
            return out;
        }
        KVDirTreeList trees{tree_of("T", {file(1, 0, "f0", std::string(1000, 'a')),
                                          file(2, 0, "f1", std::string(200 * 1024, 'b')),
                                          file(3, 0, "f2", std::string(1000, 'c'))}),
                            tree_of("U", {file(1, 0, "g0", std::string(1000, 'd'))})};
        RecoverDirTreeList(trees, mnt.string(), &out.first);
        // What the full target kept is whole: no cut file under a found
        // file's name, no half-written file under a name of its own.
        const std::map<std::string, std::string> expected{{"T/f0", std::string(1000, 'a')},
                                                          {"T/f1", std::string(200 * 1024, 'b')},
                                                          {"T/f2", std::string(1000, 'c')},
                                                          {"U/g0", std::string(1000, 'd')}};
        for (const auto& e : fs::recursive_directory_iterator(mnt)) {
            if (!e.is_regular_file())
                continue;
            auto want = expected.find(fs::relative(e.path(), mnt).string());
            if (want == expected.end() || slurp(e.path()) != want->second)
                out.onlyWholeFiles = false;
        }
        if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            out.status = 2;
            return out;
        }
        RecoverDirTreeList(trees, mnt.string(), &out.second);
        umount(mnt.c_str());
        return out;
    });
    if (r.status == 1)
        GTEST_SKIP() << "no private tmpfs mount here";
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.first.error, ENOSPC);
    EXPECT_EQ(r.first.copied, 1u);
    EXPECT_EQ(r.first.failed, 1u);    // f1
    EXPECT_EQ(r.first.notTried, 2u);  // f2 and g0, that the end left out
    EXPECT_TRUE(r.onlyWholeFiles);
    EXPECT_EQ(r.second.error, EROFS);
    EXPECT_EQ(r.second.copied, 0u);
    EXPECT_EQ(r.second.failed, 1u);
    EXPECT_EQ(r.second.notTried, 3u);
    EXPECT_TRUE(fs::is_empty(mnt));  // the child's mount never showed here
}

TEST_F(CopyOut, NothingIsFollowedAtTheTargetsOwnName)
{
    // The user chose dir_; "RecoveredData" inside it is the program's, and
    // whatever already has that name is neither followed nor replaced.
    struct Case {
        const char* what;
        void (*plant)(const fs::path& at, const fs::path& outside);
    };
    const Case cases[] = {
        {"a link to a folder", [](const fs::path& at, const fs::path& outside) {
             fs::create_directory_symlink(outside, at);
         }},
        {"a dangling link", [](const fs::path& at, const fs::path& outside) {
             fs::create_symlink(outside / "made", at);
         }},
        {"a file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "kept"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        const fs::path chosen = dir_ / "chosen";
        const fs::path outside = dir_ / "outside";
        fs::create_directories(chosen);
        fs::create_directories(outside);
        c.plant(chosen / "RecoveredData", outside);
        KVDirTreeList trees{tree_of("T", {file(1, 0, "a.txt", "one")})};
        KVCopyResult result;
        RecoverDirTreeList(trees, (chosen / "RecoveredData").string(), &result);
        EXPECT_EQ(result.copied, 1u);
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_FALSE(fs::exists(outside / "made"));
        EXPECT_EQ(slurp(chosen / "RecoveredData (1)/T/a.txt"), "one");
    }
    // The chosen folder itself may be a link: the user picked it.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "picked");
    KVDirTreeList trees{tree_of("T", {file(1, 0, "a.txt", "one")})};
    RecoverDirTreeList(trees, (dir_ / "picked/RecoveredData").string());
    EXPECT_EQ(slurp(dir_ / "real/RecoveredData/T/a.txt"), "one");
}

TEST_F(CopyOut, AStopEndsTheCopyBetweenChunksAndLeavesNoPartOfAFile)
{
    // The copy goes in chunks of 1 MiB; the stop comes while the first
    // chunk of the first file is read.
    const struct {
        const char* what;
        size_t size;
        std::set<std::string> left;  // what the target holds afterwards
        uint64_t copied;
        uint64_t skipped;
    } cases[] = {
        // The file ends with that chunk: it is whole, the rest is left out.
        {"one chunk", 3 * 4096 + 7, {"T/first.bin"}, 1, 3},
        // The next chunk is not written: the part written goes too.
        {"three chunks", 3 * 1048576 + 7, {}, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir_ / c.what;
        KVDataBlockList stopping{BlockPtr(new StopRequestingBlock(std::string(c.size, 's')))};
        FilePtr first(new KVFileDescriptor(1, 0, false, "first.bin", static_cast<int64_t>(c.size), 0, 0, true,
                                           stopping, false));
        KVDirTreeList trees{tree_of("T", {first, file(2, 0, "second.txt", "2"), file(3, 0, "third.txt", "3")}),
                            tree_of("U", {file(1, 0, "other.txt", "u")})};
        KVCopyResult result;
        RecoverDirTreeList(trees, out.string(), &result);
        EXPECT_TRUE(result.stopped);
        EXPECT_EQ(result.copied, c.copied);
        EXPECT_EQ(result.skipped, c.skipped);  // the files the stop left out, apart from failures
        EXPECT_EQ(result.failed, 0u);
        EXPECT_EQ(result.partial, 0u);
        // No temporary file either.
        EXPECT_EQ(files_below(out), c.left);
        if (!c.left.empty()) {
            EXPECT_EQ(slurp(out / "T/first.bin"), std::string(c.size, 's'));
        }
        EXPECT_FALSE(g_TaskStatus.IsStopRequested());  // the next task starts without it
    }
}

TEST_F(CopyOut, SixtyFourMiBFromADiskRunAFillRunAndAResidentBlock)
{
    constexpr uint64_t kMiB = 1 << 20;
    mem_disk_options opt;
    opt.size = 48 * kMiB;
    auto disk = boost::shared_ptr<KVDisk>(new KVDisk(mem_disk_new(opt)));
    const uint64_t disk_offset = 3 * kMiB + 512;
    const uint64_t disk_size = 40 * kMiB;
    const int64_t fill_size = 20 * kMiB;
    std::string resident_bytes(4 * kMiB, '\0');
    for (size_t i = 0; i < resident_bytes.size(); ++i)
        resident_bytes[i] = static_cast<char>((i * 131) >> 7);

    KVFileDescriptor* f = new KVFileDescriptor(7, 0, false, "big.bin", 0, 1600000000, 1500000000, true, {}, false);
    FilePtr big(f);
    f->AddDataBlock(disk_offset, disk_size, disk.get());
    auto* fill = new KVCommonDataBlock(0, 0, nullptr);
    fill->SetFill(fill_size, '\x5a');
    f->GetDataBlocks().push_back(BlockPtr(fill));
    auto* resident = new KVNTFSResidentDataBlock;
    resident->SetData(resident_bytes.data(), resident_bytes.size());
    f->GetDataBlocks().push_back(BlockPtr(resident));
    f->SetFileSize(static_cast<int64_t>(f->GetDataSize()));
    ASSERT_EQ(f->GetDataSize(), 64 * kMiB);

    // The same bytes, put together here from their sources.
    const fs::path expected = dir_ / "expected.bin";
    {
        std::ofstream out(expected, std::ios::binary);
        const std::vector<uint8_t> on_disk = mem_disk_expected(disk_offset, disk_size, opt.size);
        out.write(reinterpret_cast<const char*>(on_disk.data()), static_cast<std::streamsize>(on_disk.size()));
        const std::string filled(static_cast<size_t>(fill_size), '\x5a');
        out.write(filled.data(), static_cast<std::streamsize>(filled.size()));
        out.write(resident_bytes.data(), static_cast<std::streamsize>(resident_bytes.size()));
    }

    auto tree = tree_of("T", {big});
    KVCopyResult result;
    tree->RecoverTo((dir_ / "out").string(), &result);
    EXPECT_EQ(result.copied, 1u);
    const fs::path copied = dir_ / "out/T/big.bin";
    ASSERT_EQ(fs::file_size(copied), 64 * kMiB);
    const std::string want = sha256_of(expected.string());
    ASSERT_EQ(want.size(), 64u);
    EXPECT_EQ(sha256_of(copied.string()), want);
    struct stat st;
    ASSERT_EQ(stat(copied.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
}

// ---------------------------------------------------------------- image files

namespace {

const std::string kImages = KV_IMAGE_DIR;

// The read of a record that a test put its own function in front of, as the
// tests that count or fail reads do.
int (*g_replaced_pread)(disk_record*, void*, uint32_t, uint64_t) = nullptr;
int passthrough_pread(disk_record* d, void* buffer, uint32_t count, uint64_t offset)
{
    return g_replaced_pread(d, buffer, count, offset);
}

// How a copy reaches the bytes of an image.
enum class Source { ImageFile, ReadsReplaced, LoopDevice, MemoryDisk };

const char* source_name(Source s)
{
    switch (s) {
    case Source::ImageFile: return "the image file";
    case Source::ReadsReplaced: return "the image file, its read replaced";
    case Source::LoopDevice: return "the image through a loop device";
    case Source::MemoryDisk: return "a memory disk";
    }
    return "";
}

// `image` opened as the engine opens a disk, the way `source` says; `loop`
// gets the loop device to detach. Null when that way is not available here.
boost::shared_ptr<KVDisk> open_source(Source source, const std::string& image, std::string* loop)
{
    std::string path = image;
    if (source == Source::MemoryDisk)
        return boost::shared_ptr<KVDisk>(new KVDisk(mem_disk_new({})));
    if (source == Source::LoopDevice) {
        *loop = attach_loop(image);
        if (loop->empty())
            return {};
        path = *loop;
    }
    disk_record* record = open_engine_record(path);
    if (record == nullptr)
        return {};
    if (source == Source::ReadsReplaced) {
        g_replaced_pread = record->pread;
        record->pread = passthrough_pread;
    }
    return boost::shared_ptr<KVDisk>(new KVDisk(record));
}

}  // namespace

// The deleted files of real volumes, copied out through each way of reaching
// the image: the kernel's copy from the image file and the reads of every
// other source give the same bytes, those that The Sleuth Kit's icat
// recovers. The NTFS files hold every kind of run: fragments, sparse and
// compressed runs, resident data.
TEST_F(CopyOut, DeletedFilesOfAnImageAreTheSameWhicheverWayTheyAreRead)
{
    struct Original {
        const char* copied;  // below the target
        const char* inode;   // for icat
    };
    struct Case {
        const char* image;
        const char* icatOffset;  // sectors before the volume
        std::vector<Original> originals;
    };
    const Case cases[] = {
        {"carve_tars.img", "0",
         {{"FAT/丢失的文件/hotos.tar", "5"}, {"FAT/丢失的文件/ixed.tar", "9"}, {"FAT/丢失的文件/hort.bmp", "11"},
          {"FAT/丢失的文件/fter.txt", "12"}}},
        {"ntfs_files.img", "2048",
         {{"丢失的文件/frag_gone.bin", "398"}, {"丢失的文件/sparse_gone.bin", "399"},
          {"丢失的文件/halfinit_gone.bin", "400"}, {"丢失的文件/packed/gone.txt", "401"},
          {"丢失的文件/docs/gone.txt", "392"}, {"丢失的文件/docs/deep/er/gone_deep.bin", "393"}}},
    };
    for (const Case& c : cases) {
        const std::string image = kImages + "/" + c.image;
        std::map<std::string, std::string> first;  // what the first way copied
        for (Source source : {Source::ImageFile, Source::ReadsReplaced, Source::LoopDevice}) {
            SCOPED_TRACE(std::string(c.image) + ", " + source_name(source));
            std::string loop;
            auto disk = open_source(source, image, &loop);
            if (!disk) {
                ASSERT_EQ(source, Source::LoopDevice) << "the image does not open";
                std::cout << "no loop device here: " << source_name(source) << " left out\n";
                continue;
            }
            KVPartitionList parts = disk->GetPartitions();
            ASSERT_FALSE(parts.empty());
            KVDirTreeList trees;
            ASSERT_EQ(ScanDeletedFileRecord(trees, parts.front().get(), disk.get()), 0);
            for (const auto& tree : trees)
                tree->SetAllChecked(true);
            const fs::path target = dir_ / (std::to_string(&c - cases) + "_" + std::to_string(int(source)));
            KVCopyResult result;
            testing::internal::CaptureStdout();
            RecoverDirTreeList(trees, target.string(), &result);
            testing::internal::GetCapturedStdout();
            trees.clear();
            parts.clear();
            disk.reset();
            if (!loop.empty())
                detach_loop(loop);
            EXPECT_GT(result.copied, 0u);
            EXPECT_EQ(result.partial, 0u);
            EXPECT_EQ(result.failed, 0u);

            const auto copied = file_contents_below(target);
            if (first.empty())
                first = copied;
            else
                EXPECT_TRUE(copied == first) << "the copies differ from those of " << source_name(Source::ImageFile);
            for (const Original& o : c.originals) {
                const std::string want = command_output("icat -o " + std::string(c.icatOffset) + " '" + image +
                                                        "' " + o.inode);
                ASSERT_FALSE(want.empty()) << o.copied;
                auto it = copied.find(o.copied);
                ASSERT_NE(it, copied.end()) << o.copied;
                EXPECT_TRUE(it->second == want) << o.copied;
            }
        }
    }
}

// Only a run of an image file, wholly inside it, goes to the kernel's copy;
// every other source, and any range it cannot take whole, is left to the reads.
TEST_F(CopyOut, OnlyImageFilesAreCopiedInsideTheKernel)
{
    const std::string image = kImages + "/carve_tars.img";
    const uint64_t size = fs::file_size(image);
    struct Case {
        Source source;
        uint64_t offset, count;
        bool kernel;  // all `count` bytes copied there
    };
    const Case cases[] = {
        {Source::ImageFile, 147456, 3 * (1 << 20) + 1234, true},
        {Source::ImageFile, 0, size, true},
        {Source::ImageFile, size - 1000, 1000, true},
        {Source::ImageFile, size - 1000, 1001, false},  // past the end: the reads give zeros and count them
        {Source::ImageFile, size, 1, false},
        {Source::ReadsReplaced, 147456, 4096, false},
        {Source::LoopDevice, 147456, 4096, false},  // a block device keeps its reads and their bad-sector care
        {Source::MemoryDisk, 0, 4096, false},
    };
    const std::string bytes = slurp(image);
    ASSERT_EQ(bytes.size(), size);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(source_name(c.source)) + " at " + std::to_string(c.offset) + ", " +
                     std::to_string(c.count) + " bytes");
        std::string loop;
        auto disk = open_source(c.source, image, &loop);
        if (!disk) {
            ASSERT_EQ(c.source, Source::LoopDevice) << "the image does not open";
            std::cout << "no loop device here: " << source_name(c.source) << " left out\n";
            continue;
        }
        const fs::path out = dir_ / "out.bin";
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const uint64_t copied = disk->CopyOut(c.offset, c.count, fd);
        ::close(fd);
        disk.reset();
        if (!loop.empty())
            detach_loop(loop);
        EXPECT_EQ(copied, c.kernel ? c.count : 0u);
        EXPECT_TRUE(slurp(out) == (c.kernel ? bytes.substr(c.offset, c.count) : std::string()));
    }
}

// The platform's copy by the kinds of descriptor at either end: never handed
// a source that is not a regular file, and short, with the reason, wherever
// the system will not copy.
TEST_F(CopyOut, KernelCopyBetweenDescriptors)
{
    const fs::path src = dir_ / "src.bin";
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + (i >> 9));
    std::ofstream(src, std::ios::binary) << bytes;
    struct Case {
        const char* what;
        const char* source;  // "file", "pipe", "/dev/zero"
        bool pipeTarget;
        uint64_t offset, count;
        uint64_t copied;
        int error;  // errno after a short copy
    };
    const Case cases[] = {
        {"a whole file", "file", false, 0, 300000, 300000, 0},
        {"a range inside it", "file", false, 1000, 5000, 5000, 0},
        {"the source ends first", "file", false, 299000, 5000, 1000, 0},
        {"a pipe as the source", "pipe", false, 0, 4096, 0, EINVAL},
        {"a character device as the source", "/dev/zero", false, 0, 4096, 0, EINVAL},
        {"a pipe as the target", "file", true, 0, 4096, 0, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int pipeFds[2] = {-1, -1};
        ASSERT_EQ(pipe(pipeFds), 0);
        const std::string s = c.source;
        const int in = s == "file" ? ::open(src.c_str(), O_RDONLY | O_CLOEXEC)
                       : s == "pipe" ? pipeFds[0]
                                     : ::open(c.source, O_RDONLY | O_CLOEXEC);
        const fs::path dst = dir_ / "dst.bin";
        const int out = c.pipeTarget ? pipeFds[1] : ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        errno = 0;
        const uint64_t copied = plat::copy_file_range_all(in, c.offset, out, c.count);
        const int err = errno;
        EXPECT_EQ(copied, c.copied);
        if (copied < c.count) {
            EXPECT_EQ(err, c.error);
        }
        if (!c.pipeTarget) {
            EXPECT_TRUE(slurp(dst) == bytes.substr(c.offset, copied));
        }
        for (int fd : {in, out, pipeFds[0], pipeFds[1]})
            ::close(fd);
        if (!c.pipeTarget)
            fs::remove(dst);
    }
}

// A kernel copy that fills the target partway fails the file as a write
// would: ENOSPC, no file left, the files before it whole.
TEST_F(CopyOut, AKernelCopyIntoAFullTargetFails)
{
    const fs::path mnt = dir_ / "mnt";
    fs::create_directories(mnt);
    const std::string fixture = kImages + "/carve_tars.img";
    const uint64_t imageSize = fs::file_size(fixture);
    ChildResult r = run_in_child([&] {
        ChildResult out;
        // The image and the copies share one small file system, where the
        // kernel copies between them; 512 KiB stay free beside the image.
        const std::string size = "size=" + std::to_string(imageSize + (512 << 10));
        if (!enter_private_mount_namespace() || !mount_tmpfs(mnt.string(), size)) {
            out.status = 1;
            return out;
        }
        const fs::path image = mnt / "disk.img";
        fs::copy_file(fixture, image);
        std::string loop;
        auto disk = open_source(Source::ImageFile, image.string(), &loop);
        if (!disk) {
            out.status = 2;
            return out;
        }
        auto run = [&](int64_t id, const char* name, uint64_t offset, uint64_t bytes) {
            auto* f = new KVFileDescriptor(id, 0, false, name, 0, 0, 0, true, {}, false);
            f->AddDataBlock(offset, bytes, disk.get());
            return FilePtr(f);
        };
        // One chunk of the copy, 1 MiB, does not fit: the kernel copies
        // part of it before the file system is full.
        auto tree = tree_of("T", {run(1, "small.bin", 147456, 10240), run(2, "big.bin", 0, 1 << 20)});
        tree->RecoverTo((mnt / "out").string(), &out.first);
        out.onlyWholeFiles = slurp(mnt / "out/T/small.bin") == slurp(image).substr(147456, 10240) &&
                             file_contents_below(mnt / "out").size() == 1;
        disk.reset();
        umount(mnt.c_str());
        return out;
    });
    if (r.status == 1)
        GTEST_SKIP() << "no private tmpfs mount here";
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.first.error, ENOSPC);
    EXPECT_EQ(r.first.copied, 1u);
    EXPECT_EQ(r.first.failed, 1u);
    EXPECT_TRUE(r.onlyWholeFiles);
}
