// A scratch folder per test and whole-file reads, for tests that copy out.
#pragma once

#include <filesystem>
#include <fstream>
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
