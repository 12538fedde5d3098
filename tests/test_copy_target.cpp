// Where a copy may land, and kvprobe's copy as a user runs it: never onto the
// device being recovered (mounted as an image file, through a loop device or
// one of its partitions), never through a link planted at RecoveredData, a
// listing that stays a listing, and a stop by signal that leaves whole files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kvdirtree.h"
#include "kvdisk.h"
#include "kvscanmodes.h"
#include "platform/device.h"
#include "platform/storage.h"
#include "private_mounts.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

const std::string kImages = KV_IMAGE_DIR;
const std::string kProbe = std::string(KV_BINARY_DIR) + "/tools/kvprobe";

std::string quoted(const std::string& s)
{
    return "'" + s + "'";
}

bool sh(const std::string& cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `fn` in a child process with a mount namespace of its own, so that
// nothing it mounts is seen outside it or outlives it. `fn` returns the
// failed checks, one per line ("" when all held), or "SKIP: why". Whatever
// the child reports becomes the test's result.
template <typename Fn>
std::string in_private_mounts(Fn fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        if (!enter_private_mount_namespace())
            out = "SKIP: no private mount namespace here";
        else
            out = fn();
        const ssize_t n = write(fds[1], out.data(), out.size());
        _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
    }
    close(fds[1]);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "\nthe child ended abnormally";
    return out;
}

#define CHILD_RESULT(text)                                   \
    do {                                                     \
        const std::string r_ = (text);                       \
        if (r_.rfind("SKIP:", 0) == 0)                       \
            GTEST_SKIP() << r_;                              \
        EXPECT_EQ(r_, "");                                   \
    } while (0)

// A check inside the child: the text of a failure, or "".
std::string check(bool ok, const std::string& what)
{
    return ok ? "" : what + "\n";
}

// The disk image's partition (NTFS at 1 MiB) on a loop device of its own,
// writable for ntfs-3g; "" where there is none.
std::string attach_partition(const fs::path& disk)
{
    LoopOptions options;
    options.readOnly = false;
    options.offset = 1048576;
    options.sizeLimit = 33554432;
    return attach_loop(disk.string(), options);
}

std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        out.insert(e.path().filename().string());
    return out;
}

class CopyTarget : public ScratchDirTest {
protected:
    CopyTarget() : ScratchDirTest("kv_target_") {}
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        // Copies: mounting writes to a volume, and the fixtures stay as made.
        disk_ = dir_ / "disk.img";  // MBR, NTFS at 1 MiB
        volume_ = dir_ / "volume.img";  // an NTFS volume from its first byte
        fs::copy_file(kImages + "/ntfs_files.img", disk_);
        fs::copy_file(kImages + "/ntfs.img", volume_);
        table_ = dir_ / "devices.ini";
        std::ofstream(table_) << "[disks]\n0 = " << disk_.string() << "\n";
    }
    std::string probe(const std::string& args, int* status, std::string* err = nullptr)
    {
        return kvprobe_with_table(table_.string(), args, status, err);
    }
    fs::path disk_;
    fs::path volume_;
    fs::path table_;
};

}  // namespace

TEST_F(CopyTarget, FoldersOnTheDeviceBeingRecoveredAreFound)
{
    CHILD_RESULT(in_private_mounts([&]() -> std::string {
        const fs::path on_volume = dir_ / "m_volume";
        const fs::path on_partition = dir_ / "m_partition";
        fs::create_directories(on_volume);
        fs::create_directories(on_partition);
        // The volume image mounted as a file; the disk image's partition
        // through a loop device that starts at its offset.
        if (!mount_ntfs(volume_.string(), on_volume.string()))
            return "SKIP: ntfs-3g cannot mount here";
        const std::string dev = attach_partition(disk_);
        if (dev.empty() || !mount_ntfs(dev, on_partition.string())) {
            unmount(on_volume.string());
            if (!dev.empty())
                detach_loop(dev);
            return "SKIP: no loop device here";
        }
        struct Case {
            fs::path folder;
            std::string device;
            bool on;
        };
        const Case cases[] = {
            {on_volume, volume_.string(), true},
            {on_volume / "not/made/yet", volume_.string(), true},
            {on_volume, disk_.string(), false},
            {on_partition, disk_.string(), true},
            {on_partition / "new", disk_.string(), true},
            {on_partition, dev, true},
            {on_partition, volume_.string(), false},
            {dir_, disk_.string(), false},
            {dir_ / "missing", volume_.string(), false},
        };
        std::string failed;
        for (const Case& c : cases)
            failed += check(plat::folder_on_device(c.folder.string(), c.device) == c.on,
                            c.folder.string() + " on " + c.device + " should be " + (c.on ? "true" : "false"));
        unmount(on_partition.string());
        unmount(on_volume.string());
        detach_loop(dev);
        return failed;
    }));
}

TEST_F(CopyTarget, NothingIsCopiedOntoTheScannedPartition)
{
    CHILD_RESULT(in_private_mounts([&]() -> std::string {
        const fs::path mnt = dir_ / "mnt";
        fs::create_directories(mnt);
        const std::string dev = attach_partition(disk_);
        if (dev.empty() || !mount_ntfs(dev, mnt.string())) {
            if (!dev.empty())
                detach_loop(dev);
            return "SKIP: cannot mount the partition through a loop device here";
        }
        const std::set<std::string> before = names_in(mnt);
        std::string failed;

        // kvprobe refuses every copy into it: status 2, one line saying why.
        for (const char* args : {"scan undelete 0 0 --copy ", "carve 0 0 --copy ", "ntfs-records 0 0 --copy "}) {
            int status = 0;
            std::string err;
            std::string cmd = args + quoted(mnt.string());
            if (std::string(args).rfind("ntfs-records", 0) == 0)
                cmd += " 64";
            probe(cmd, &status, &err);
            failed += check(WIFEXITED(status) && WEXITSTATUS(status) == 2, cmd + ": exit status 2");
            failed += check(err.find("the device being recovered") != std::string::npos, cmd + ": " + err);
        }

        // The engine's copy entry refuses by itself, whoever calls it.
        setenv(plat::kDeviceTableEnv, table_.c_str(), 1);
        plat::scan_devices();
        KVDiskList disks = KVDisk::EnumDisks();
        if (disks.size() != 1)
            return failed + "the table's disk does not open\n";
        KVPartitionList parts = disks.front()->GetPartitions();
        KVDirTreeList trees;
        ScanDeletedFileRecord(trees, parts.front().get(), disks.front().get());
        for (const auto& tree : trees)
            tree->SetAllChecked(true);
        KVCopyResult result;
        RecoverDirTreeList(trees, (mnt / "RecoveredData").string(), &result);
        failed += check(result.onSource, "the engine entry copied onto its source");
        failed += check(result.copied == 0 && result.partial == 0, "files were copied");

        failed += check(names_in(mnt) == before, "something was written into the mounted partition");
        parts.clear();
        disks.clear();
        unmount(mnt.string());
        detach_loop(dev);
        return failed;
    }));
}

TEST_F(CopyTarget, KvprobeNeverFollowsALinkAtRecoveredData)
{
    const fs::path chosen = dir_ / "chosen";
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(chosen);
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, chosen / "RecoveredData");
    int status = 0;
    const std::string listing = probe("scan undelete 0 0 --copy " + quoted(chosen.string()), &status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_symlink(chosen / "RecoveredData"));
    // The files went into a folder of the program's own beside the link.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(chosen / "RecoveredData (1)")));
    EXPECT_NE(listing.find("docs/gone.txt\t"), std::string::npos) << listing;
    EXPECT_EQ(fs::file_size(chosen / "RecoveredData (1)/丢失的文件/docs/gone.txt"), 200u);
}

TEST_F(CopyTarget, KvprobeListingHoldsOnlyTheListing)
{
    // A truncated copy of the disk: the files whose clusters lie past its end
    // come out partly, and a read-only target is refused before the scan;
    // errors and warnings go to stderr with their real cause, the exit
    // status says it.
    fs::resize_file(disk_, 20 << 20);
    int status = 0;
    std::string err;
    const std::string listing = probe("scan undelete 0 0 --copy " + quoted((dir_ / "out").string()), &status, &err);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::istringstream lines(listing);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4) << line;
    }
    EXPECT_GT(count, 40);
    EXPECT_NE(err.find("Warning:"), std::string::npos) << err;
    EXPECT_NE(err.find("partly"), std::string::npos) << err;

    CHILD_RESULT(in_private_mounts([&]() -> std::string {
        const fs::path ro = dir_ / "ro";
        fs::create_directories(ro);
        if (!mount_tmpfs(ro.string(), "size=64k", true))
            return "SKIP: no tmpfs mount here";
        int st = 0;
        std::string e;
        const std::string out = probe("scan undelete 0 0 --copy " + quoted(ro.string()), &st, &e);
        umount(ro.c_str());
        return check(WEXITSTATUS(st) == 2, "exit status 2 for a read-only target") +
               check(e.find("Read-only file system") != std::string::npos, "the real cause: " + e) +
               check(e.find("No such file") == std::string::npos, "a wrong cause: " + e) +
               check(out.empty(), "a listing although nothing was scanned: " + out);
    }));
}

TEST_F(CopyTarget, KvprobeEscapesControlCharactersInNames)
{
    CHILD_RESULT(in_private_mounts([&]() -> std::string {
        const fs::path mnt = dir_ / "mnt";
        fs::create_directories(mnt);
        if (!mount_ntfs(volume_.string(), mnt.string()))
            return "SKIP: ntfs-3g cannot mount here";
        const std::string name = "a\x1b[31mred\tb\nc\x7f\xc2\x9b.txt";
        std::ofstream(mnt / name) << "x";
        fs::remove(mnt / name);
        unmount(mnt.string());
        std::ofstream(table_) << "[disks]\n0 = " << volume_.string() << "\n";
        int status = 0;
        const std::string listing = probe("scan undelete 0 0", &status);
        // Whatever of the name the reader keeps, the line holds its four
        // fields and no control character reaches the terminal.
        std::string failed;
        std::istringstream lines(listing);
        std::string line;
        bool seen = false;
        while (std::getline(lines, line)) {
            failed += check(std::count(line.begin(), line.end(), '\t') == 4, "a split line: " + line);
            for (unsigned char c : line)
                if ((c < 0x20 && c != '\t') || c == 0x7f)
                    failed += check(false, "a raw control character: " + line);
            seen = seen || line.find("red") != std::string::npos;
            if (line.find("red") != std::string::npos)
                failed += check(line.find("\\x7f\\xc2\\x9b.txt\t") != std::string::npos, "not escaped: " + line);
        }
        return failed + check(seen, "the deleted file is not listed: " + listing);
    }));
}

TEST_F(CopyTarget, KvprobeStopsCleanlyOnSigterm)
{
    // A FAT32 volume of 160 deleted files of 1 MiB, each filled with its own
    // line, so that any cut file shows.
    const fs::path image = dir_ / "fat.img";
    const fs::path src = dir_ / "src";
    fs::create_directories(src);
    constexpr int kFiles = 160;
    for (int i = 0; i < kFiles; ++i) {
        char line[17];
        snprintf(line, sizeof line, "file %010d\n", i);
        std::string body;
        for (int k = 0; k < (1 << 20) / 16; ++k)
            body += line;
        std::ofstream(src / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << body;
    }
    ASSERT_TRUE(sh("truncate -s 260M " + quoted(image.string()) + " && mkfs.fat -F 32 " + quoted(image.string()) +
                   " && mcopy -i " + quoted(image.string()) + " " + quoted(src.string()) + "/* ::/ && mdel -i " +
                   quoted(image.string()) + " '::/*.bin'"));
    std::ofstream(table_) << "[disks]\n0 = " << image.string() << "\n";
    const fs::path out = dir_ / "out";
    const fs::path listing = dir_ / "listing.txt";
    const fs::path messages = dir_ / "messages.txt";

    const pid_t pid = fork();
    if (pid == 0) {
        setenv(plat::kDeviceTableEnv, table_.c_str(), 1);
        const std::string args = "exec " + kProbe + " scan undelete 0 0 --copy " + quoted(out.string()) + " >" +
                                 quoted(listing.string()) + " 2>" + quoted(messages.string());
        execl("/bin/sh", "sh", "-c", args.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The signal comes as soon as the first file is in place under its name
    // (a file being written has a temporary name of its own).
    const fs::path folder = out / "RecoveredData/FAT/丢失的文件";
    auto whole_files = [&] {
        std::set<std::string> names = names_in(folder);
        for (auto it = names.begin(); it != names.end();)
            it = it->rfind(".kvcopy-", 0) == 0 ? names.erase(it) : std::next(it);
        return names;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (whole_files().empty() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);

    // The listing was whole before the copy began.
    std::istringstream lines(slurp(listing));
    std::string line;
    int listed = 0;
    while (std::getline(lines, line))
        ++listed;
    EXPECT_EQ(listed, kFiles + 1);  // the tree's own line, then every file
    // Fewer files than found, each with all its bytes, nothing half-written.
    const std::set<std::string> copied = names_in(folder);
    EXPECT_GT(copied.size(), 0u);
    EXPECT_LT(copied.size(), static_cast<size_t>(kFiles));
    // The summary tells the files the stop left out from failed ones.
    const std::string summary = "files copied, 0 copied but overwritten, 0 copied but guessed, 0 copied but "
                                "damaged, 0 partly (unreadable parts as zeros, or cut short), 0 failed, 0 not "
                                "copied (target full), " +
                                std::to_string(kFiles - copied.size()) + " not copied (stopped)\n";
    const std::string said = slurp(messages);
    EXPECT_NE(said.find(", " + std::to_string(copied.size()) + " " + summary), std::string::npos) << said;
    for (const std::string& name : copied) {
        const std::string bytes = slurp(folder / name);
        ASSERT_EQ(bytes.size(), 1u << 20) << name;
        ASSERT_EQ(bytes.substr(0, 5), "file ") << name;
        std::string expected;
        for (int k = 0; k < (1 << 20) / 16; ++k)
            expected += bytes.substr(0, 16);
        EXPECT_TRUE(bytes == expected) << name;
    }
}
