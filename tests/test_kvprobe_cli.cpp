// kvprobe as a command-line tool: help, version and usage errors, the copy
// folder checked before a scan, the progress on a terminal; with what goes
// to standard output and what to standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "command.h"

namespace fs = std::filesystem;

namespace {

const std::string kImage = std::string(KV_IMAGE_DIR) + "/fat32.img";

struct ProbeRun {
    int code;
    std::string out, err;
};

ProbeRun run_probe(const std::string& args)
{
    ProbeRun r;
    int status = 0;
    r.out = kvprobe_on_image(kImage, args, &status, &r.err);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace

TEST(KvprobeCli, HelpVersionAndUsageErrors)
{
    const struct {
        const char* args;
        int code;
        const char* out;  // must be in standard output ("" : nothing there)
        const char* err;  // must be in standard error ("" : nothing there)
    } cases[] = {
        {"--help", 0, "usage: kvprobe", ""},
        {"-h", 0, "usage: kvprobe", ""},
        {"-q --help", 0, "usage: kvprobe", ""},
        {"--version", 0, "kvprobe " KV_EXPECTED_VERSION "\n", ""},
        {"-V", 0, "kvprobe " KV_EXPECTED_VERSION "\n", ""},
        {"", 2, "", "usage: kvprobe"},
        {"--frobnicate", 2, "", "unknown option '--frobnicate'"},
        {"frobnicate", 2, "", "unknown command 'frobnicate'"},
        {"-q", 2, "", "usage: kvprobe"},
        // Words after a command's arguments are refused, nothing is run.
        {"devices extra", 2, "", "usage: kvprobe"},
        {"partitions 0 extra", 2, "", "usage: kvprobe"},
        {"search 0 extra", 2, "", "usage: kvprobe"},
        {"scan undelete 0 0 extra", 2, "", "unexpected 'extra'"},
        {"scan undelete 0 0 --copy", 2, "", "unexpected '--copy'"},
        {"scan undelete 0 0 --copy /tmp --copy /tmp", 2, "", "unexpected '--copy'"},
        {"scan undelete 0 0 --deleted", 2, "", "unexpected '--deleted'"},
        {"scan frobnicate 0 0", 2, "", "unknown mode 'frobnicate'"},
        {"scan undelete 0", 2, "", "mode undelete needs a partition"},
        {"carve 0 0 extra", 2, "", "usage: kvprobe carve"},
        {"ntfs-records 0 0 --deleted extra", 2, "", "usage: kvprobe"},
    };
    for (const auto& c : cases) {
        const ProbeRun r = run_probe(c.args);
        EXPECT_EQ(r.code, c.code) << c.args;
        if (*c.out)
            EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << ": " << r.out;
        else
            EXPECT_EQ(r.out, "") << c.args;
        if (*c.err)
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
        else
            EXPECT_EQ(r.err, "") << c.args;
    }
}

// A copy folder that cannot be used is refused before anything is scanned:
// no listing, exit 2, the reason on stderr; one that can be made is made.
TEST(KvprobeCli, CopyFolderIsCheckedBeforeTheScan)
{
    const fs::path dir = fs::path(testing::TempDir()) / ("kvprobe_cli_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "x";
    const struct {
        std::string folder;
        int code;
        const char* err;
    } cases[] = {
        {(dir / "file").string(), 2, "is not a folder"},
        {(dir / "file/below").string(), 2, "cannot be made"},
        {(dir / "new/deeper").string(), 0, ""},
    };
    for (const char* command : {"scan undelete 0 0", "carve 0 0"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command) + " --copy " + c.folder);
            const ProbeRun r = run_probe(std::string(command) + " --copy '" + c.folder + "'");
            EXPECT_EQ(r.code, c.code) << r.err;
            if (c.code == 2) {
                EXPECT_EQ(r.out, "");
                EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            } else {
                EXPECT_NE(r.out, "");
            }
        }
        fs::remove_all(dir / "new");
    }
    fs::remove_all(dir);
}

// On a terminal the scan shows its progress on stderr, redrawn in place;
// -q and a standard error that is no terminal show none. The listing is the
// same either way.
TEST(KvprobeCli, ProgressOnATerminalOnly)
{
    const TempFile table("[disks]\n0 = " + kImage + "\n");
    // script gives kvprobe a terminal; its stdout goes to a file.
    auto on_terminal = [&](const std::string& args) {
        const TempFile out;
        const std::string shown =
            command_output("script -qec \"" + kvprobe_command(table.path(), args + " >'" + out.path() + "'") +
                           "\" /dev/null");
        std::ifstream f(out.path());
        std::string listing((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return std::make_pair(shown, listing);
    };
    const auto [shown, listing] = on_terminal("carve 0");
    EXPECT_NE(shown.find("%"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\r"), std::string::npos) << shown;
    const auto [quiet, quietListing] = on_terminal("-q carve 0");
    EXPECT_EQ(quiet.find("%"), std::string::npos) << quiet;
    EXPECT_EQ(listing, quietListing);
    EXPECT_NE(listing, "");
    std::string err;
    kvprobe_on_image(kImage, "carve 0", nullptr, &err);
    EXPECT_EQ(err.find("% "), std::string::npos) << err;
}
