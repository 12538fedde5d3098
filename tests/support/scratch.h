// A scratch folder per test and whole-file reads, for tests that copy out.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "command.h"
#include "kvtaskstatus.h"

// The whole content of a file ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every regular file below `root`, by its path from there, with its bytes;
// none when `root` does not exist.
inline std::map<std::string, std::string> file_contents_below(const std::filesystem::path& root)
{
    std::map<std::string, std::string> files;
    if (std::filesystem::exists(root))
        for (const auto& f : std::filesystem::recursive_directory_iterator(root))
            if (f.is_regular_file())
                files[std::filesystem::relative(f.path(), root).string()] = slurp(f.path());
    return files;
}

// A fixture whose `dir_` is an empty folder of its own, named after the test
// and removed afterwards; no stop request is left over from another test.
class ScratchDirTest : public ::testing::Test {
protected:
    explicit ScratchDirTest(const char* prefix) : prefix_(prefix) {}
    void SetUp() override
    {
        dir_ = std::filesystem::path(testing::TempDir()) /
               (prefix_ + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        g_TaskStatus.SetStopRequested(false);
    }
    void TearDown() override
    {
        g_TaskStatus.SetStopRequested(false);
        std::filesystem::remove_all(dir_);
    }
    std::string prefix_;
    std::filesystem::path dir_;
};
