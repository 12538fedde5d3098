// kvprobe as a command-line tool: help, version and usage errors, with what
// goes to standard output and what to standard error.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

#include "command.h"

namespace {

const std::string kProbe = std::string(KV_BINARY_DIR) + "/tools/kvprobe";

struct ProbeRun {
    int code;
    std::string out, err;
};

ProbeRun run_probe(const std::string& args)
{
    const std::string errFile = testing::TempDir() + "kvprobe_cli_err_" + std::to_string(getpid());
    int status = 0;
    ProbeRun r;
    r.out = command_output(kProbe + " " + args + " 2>" + errFile, &status);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = command_output("cat " + errFile);
    std::remove(errFile.c_str());
    return r;
}

}  // namespace

TEST(KvprobeCli, HelpVersionAndUsageErrors)
{
    const struct {
        const char* args;
        int code;
        const char* out;  // must be in standard output ("" : nothing there)
        const char* err;  // must be in standard error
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
