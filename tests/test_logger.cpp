// Logging, the engine exception and the error reporter.
//
// log_manager is one per process and its loggers live until exit, so every
// test registers its own loggers, in its own folder, for each level it checks.
// The one check that needs empty level slots runs in a fresh process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kverror.h"
#include "logger.h"

namespace fs = std::filesystem;
using mirel::common::log_manager;
using mirel::common::logger;
using mirel::common::mr_exception;
using log_mode = logger::log_mode;

namespace {

// A folder that exists as long as the object and is removed with all it holds. A test must read
// its log files back before this goes out of scope.
class TempDir {
public:
    TempDir()
    {
        std::random_device rd;
        // create_directory returns false when the folder already exists, and then another name is
        // drawn, so two runs never share a folder. Other failures throw, which also ends the loop.
        for (;;) {
            std::ostringstream name;
            name << "kv_logger_test_" << std::hex << rd() << rd();
            path_ = fs::temp_directory_path() / name.str();
            if (fs::create_directory(path_))
                break;
        }
    }
    ~TempDir()
    {
        // The overload with an error code is used because a destructor must not throw; a folder
        // that cannot be removed is left behind without failing the test.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // With a copy there would be two owners, and the first one destroyed would delete the files
    // under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& p)
{
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an
    // empty string, so a test that cares whether the file exists has to ask fs::exists as well.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& p, const std::string& text)
{
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the caller goes on. Earlier content is replaced.
    std::ofstream(p, std::ios::binary) << text;
}

// The mask is a set of level bits, so one file can serve several levels: 1 | 2 sends both trace
// and debug to it.
void add(const fs::path& p, unsigned mask, log_mode mode = log_mode::Truncate)
{
    log_manager::instance().add_logger(p.string(), mask, mode, true);
}

// The exception add_logger throws, owned; null when it does not throw.
std::unique_ptr<mr_exception> add_failure(const fs::path& p, unsigned mask, log_mode mode)
{
    // The exception is thrown as a pointer, so the handler must name a pointer type and somebody
    // must delete the object; the unique_ptr takes that over.
    try {
        add(p, mask, mode);
    } catch (mr_exception* e) {
        return std::unique_ptr<mr_exception>(e);
    }
    return nullptr;
}

// Each level is one bit, from 1 for trace to 32 for fatal. All six together make 63, the mask with
// which one file takes every level.
const std::map<unsigned, std::string> kLevelFiles = {
    {1, "trace.log"}, {2, "debug.log"},  {4, "info.log"},
    {8, "warning.log"}, {16, "error.log"}, {32, "fatal.log"},
};

// One logger per level, as start-up registers them.
void add_all_levels(const TempDir& dir)
{
    // All six levels are pointed at this folder, even if a test writes to one only. A level left
    // out would still go to the logger of an earlier test, and a misrouted line would not be seen
    // here.
    for (const auto& [mask, name] : kLevelFiles)
        add(dir / name, mask);
}

// Every level file is empty except `file`, which holds `expected`.
void expect_only(const TempDir& dir, const std::string& file, const std::string& expected)
{
    // All six files are looked at, so a line written to a wrong file, or to two files, fails. An
    // empty file name matches none of them and so demands that all are empty.
    for (const auto& [mask, name] : kLevelFiles) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(dir / name), name == file ? expected : "");
    }
}

TEST(LogRouting, EachCallReachesTheFileOfItsLevel)
{
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* file;
        const char* expected;
    };
    // A located line has the form file|function:line, a tab, then the message: a.cpp, run, 42 and
    // x give "a.cpp|run:42", a tab and "x". Null names print as nothing, and the line number is
    // printed even when negative.
    const std::vector<Case> cases = {
        {"trace", [] { log_trace("t"); }, "trace.log", "t\n"},
        {"trace located", [] { log_trace("a.cpp", "run", 42, "x"); }, "trace.log", "a.cpp|run:42\tx\n"},
        {"debug", [] { log_debug("d"); }, "debug.log", "d\n"},
        {"info, bytes as given", [] { log_info("\xe4\xb8\xad a\tb"); }, "info.log", "\xe4\xb8\xad a\tb\n"},
        {"warning", [] { log_warning("w"); }, "warning.log", "w\n"},
        {"error", [] { log_error("e"); }, "error.log", "e\n"},
        {"error located", [] { log_error("b.cpp", "scan", 7, "e"); }, "error.log", "b.cpp|scan:7\te\n"},
        {"fatal", [] { log_fatal("f"); }, "fatal.log", "f\n"},
        {"fatal located, negative line", [] { log_fatal("c.cpp", "main", -1, "f"); }, "fatal.log",
         "c.cpp|main:-1\tf\n"},
        {"null file and function", [] { log_trace(nullptr, nullptr, 3, "n"); }, "trace.log", "|:3\tn\n"},
        {"empty message", [] { log_error(""); }, "error.log", "\n"},
    };
    // Every case gets a fresh folder and fresh loggers, so the expected text can be the whole
    // content of the file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        add_all_levels(dir);
        c.call();
        expect_only(dir, c.file, c.expected);
    }
}

TEST(LogRouting, LevelThatIsNotOneMaskWritesNothing)
{
    TempDir dir;
    add_all_levels(dir);
    auto& manager = log_manager::instance();
    // No bit, two bits (3 is trace and debug, 48 is error and fatal), and single bits above fatal.
    // A level with two bits is not split between its two files; it is dropped.
    for (unsigned level : {0u, 3u, 48u, 64u, 0x80000000u}) {
        manager.write_line(level, "line");
        manager.write_located(level, "a.cpp", "run", 1, "located");
    }
    expect_only(dir, "", "");
}

TEST(LogRouting, LaterLoggerTakesOverOnlyItsLevels)
{
    TempDir dir;
    add(dir / "both.log", 1 | 2);
    log_trace("t1");
    log_debug("d1");

    // Takes the debug slot only. Trace stays with both.log, which therefore ends with t1, d1 and
    // t2, while d2 goes to the new file.
    add(dir / "debug.log", 2);
    add(dir / "nowhere.log", 64 | 128);  // no level bit: fills no slot
    log_trace("t2");
    log_debug("d2");

    EXPECT_EQ(read_file(dir / "both.log"), "t1\nd1\nt2\n");
    EXPECT_EQ(read_file(dir / "debug.log"), "d2\n");
    EXPECT_TRUE(fs::exists(dir / "nowhere.log"));
    EXPECT_EQ(read_file(dir / "nowhere.log"), "");
}

// Runs in a process whose log_manager has never been used.
int calls_without_logger_are_dropped()
{
    TempDir dir;
    add(dir / "trace.log", 1);
    log_debug("d");
    log_info("i");
    log_warning("w");
    log_error("e");
    log_error("a.cpp", "run", 1, "e");
    log_fatal("f");
    log_fatal("a.cpp", "run", 1, "f");
    // The kind picks the level: 0 is error, 1 is warning and 9, like other numbers, is debug. None
    // of these has a logger here, and console output is off, so all three must vanish.
    ReportError("r", false, true, 0);
    ReportWarning("r", false, true, 1);
    ReportError("r", false, true, 9);
    log_trace("t");  // the one registered level still works

    // Counting the folder's entries catches a log file made for a level that was never registered.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    const std::string trace = read_file(dir / "trace.log");
    // This runs in a child process, where the parent sees the exit code and not a failed EXPECT.
    // The details go to stderr and the verdict is the return value.
    if (trace != "t\n" || entries != 1) {
        std::cerr << "trace.log=[" << trace << "] entries=" << entries << "\n";
        return 1;
    }
    return 0;
}

TEST(LogManagerDeathTest, LevelWithoutLoggerIsDropped)
{
    // "threadsafe" re-runs this test in a new process, so the slots start empty.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(calls_without_logger_are_dropped()), ::testing::ExitedWithCode(0), "");
}

TEST(LogOpen, FailureThrowsPointerAndFillsNoSlot)
{
    struct Case {
        const char* name;
        std::function<fs::path(const TempDir&)> prepare;  // returns the log name
        log_mode mode;
        std::function<std::string(const fs::path&)> message;
    };
    const auto open_fail = [](const fs::path& p) { return "open log file[" + p.string() + "] fail!"; };
    const std::vector<Case> cases = {
        {"backup mode", [](const TempDir& d) { return d / "b.log"; }, log_mode::Backup,
         [](const fs::path&) { return std::string("logger::log_mode::Backup has NOT support"); }},
        {"missing folder", [](const TempDir& d) { return d / "no" / "such" / "x.log"; },
         log_mode::Truncate, open_fail},
        {"symlink at the name",
         [](const TempDir& d) {
             write_file(d / "target", "keep\n");
             fs::create_symlink(d / "target", d / "link.log");
             return d / "link.log";
         },
         log_mode::Truncate, open_fail},
        {"backup mode over a symlink",
         [](const TempDir& d) {
             // Both reasons to fail are present, and the expected message is the one about the
             // mode, so the mode is judged before the file is opened.
             write_file(d / "target", "keep\n");
             fs::create_symlink(d / "target", d / "link.log");
             return d / "link.log";
         },
         log_mode::Backup,
         [](const fs::path&) { return std::string("logger::log_mode::Backup has NOT support"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A working logger holds the error slot before the failing one asks for the same mask. The
        // last check of the loop shows that the failure did not displace it.
        add(dir / "good.log", 16);
        const fs::path name = c.prepare(dir);
        // Recorded before the attempt, because it decides which check applies afterwards: an
        // untouched link and target, or no file at all.
        const bool had_target = fs::exists(dir / "target");

        std::unique_ptr<mr_exception> e = add_failure(name, 16, c.mode);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code(), -1);
        EXPECT_EQ(e->message(), c.message(name));
        EXPECT_STREQ(e->what(), e->message().c_str());
        EXPECT_EQ(e->function(), "open");
        EXPECT_FALSE(e->file().empty());
        EXPECT_GT(e->line(), 0);

        // Nothing was created, and a symlink's target was not touched.
        if (had_target) {
            EXPECT_TRUE(fs::is_symlink(name));
            EXPECT_EQ(read_file(dir / "target"), "keep\n");
        } else {
            // symlink_status does not follow links, so even a dangling link left at the name would
            // count as something created.
            EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
        }

        log_error("still here");
        EXPECT_EQ(read_file(dir / "good.log"), "still here\n");
    }
}

TEST(LogOpen, EveryModeButBackupTruncates)
{
    for (int mode : {0, 1, 3}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        // The old line tells truncating from appending: an append would leave "old line" in front
        // of "new".
        write_file(dir / "old.log", "old line\n");
        add(dir / "old.log", 4, static_cast<log_mode>(mode));
        EXPECT_EQ(read_file(dir / "old.log"), "");
        log_info("new");
        EXPECT_EQ(read_file(dir / "old.log"), "new\n");
    }
}

TEST(Logger, WritesOnlyWhileOpenAndFlushesEveryLine)
{
    TempDir dir;
    const fs::path p = dir / "l.log";
    logger l;
    // Writing to a logger that was never opened is silently ignored; it neither fails nor creates
    // the file.
    l.write_line("before open");
    l.write_located("a.cpp", "run", 1, "before open");
    EXPECT_FALSE(fs::exists(p));

    l.open(p.string(), log_mode::Truncate, false);
    l.write_line("a");
    EXPECT_EQ(read_file(p), "a\n");  // on disk without auto_flush or close

    l.close();
    l.write_line("b");
    l.write_located("a.cpp", "run", 1, "b");
    // A second close must be harmless, and the line written after the first one must not reach the
    // file.
    l.close();
    EXPECT_EQ(read_file(p), "a\n");
}

TEST(MrException, ToStringLeavesOutEmptyParts)
{
    struct Case {
        int code;
        const char* message;
        const char* file;
        const char* function;
        int line;
        const char* expected;
    };
    // The code is always printed and empty strings are skipped. The line number appears only when
    // positive: 7 and 1 are shown, 0 and -3 are not. what() gives the bare message, not this text.
    const Case cases[] = {
        {-1, "m", "", "open", 0, "mr_exception[code:-1, message:m, function:open]"},
        {-1, "", "", "", 0, "mr_exception[code:-1]"},
        {5, "m", "f.cpp", "g", 7, "mr_exception[code:5, message:m, file:f.cpp, function:g, line:7]"},
        {0, "", "f.cpp", "", -3, "mr_exception[code:0, file:f.cpp]"},
        {0, "", "", "", 1, "mr_exception[code:0, line:1]"},
    };
    for (const Case& c : cases) {
        mr_exception e(c.code, c.message, c.file, c.function, c.line);
        EXPECT_EQ(e.to_string(), c.expected);
        EXPECT_STREQ(e.what(), c.message);
    }
}

TEST(Report, WritesConsoleAndLogOfItsKind)
{
    using report_fn = void (*)(const std::string&, bool, bool, int);
    struct Case {
        const char* name;
        report_fn report;
        const char* text;
        bool to_console;
        bool to_log;
        int kind;
        const char* console;
        const char* file;
        const char* log;
    };
    // The function called sets the prefix and the kind sets the log and its lead-in. ReportWarning
    // with kind 0 prints "Warning:k" on the console but writes "Report an error:Warning:k" to
    // error.log.
    const Case cases[] = {
        {"error", ReportError, "abc", true, true, 0, "ERROR:abc\n", "error.log",
         "Report an error:ERROR:abc\n"},
        {"warning", ReportWarning, "w", true, true, 1, "Warning:w\n", "warning.log",
         "Report an warning:Warning:w\n"},
        {"kind picks the log", ReportWarning, "k", true, true, 0, "Warning:k\n", "error.log",
         "Report an error:Warning:k\n"},
        {"other kind", ReportError, "z", true, true, 5, "ERROR:z\n", "debug.log",
         "Undefined report from KVError:ERROR:z\n"},
        {"negative kind", ReportWarning, "q", true, true, -1, "Warning:q\n", "debug.log",
         "Undefined report from KVError:Warning:q\n"},
        {"log only", ReportError, "c", false, true, 0, "", "error.log", "Report an error:ERROR:c\n"},
        {"console only", ReportWarning, "s", true, false, 1, "Warning:s\n", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        add_all_levels(dir);
        // The capture must end before the next case starts it again, so the captured text is
        // fetched right after the call, before the log files are compared.
        testing::internal::CaptureStdout();
        c.report(c.text, c.to_console, c.to_log, c.kind);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
        expect_only(dir, c.file, c.log);
    }
}

TEST(LogConcurrency, LinesFromThreadsNeverMix)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    constexpr size_t kWidth = 300;

    TempDir dir;
    // All levels share this one logger, so info and error lines from eight threads compete for the
    // same file.
    add(dir / "all.log", 63);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread writes a letter of its own, a to h, so one foreign byte inside a line
            // shows up. t is captured by value because the loop goes on changing it.
            const std::string payload(kWidth, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                // Both ways of writing are mixed, 200 located and 200 plain lines per thread.
                if (i % 2)
                    log_error("w.cpp", "work", t, payload);
                else
                    log_info(payload);
            }
        });
    }
    for (auto& th : threads)
        th.join();

    std::istringstream in(read_file(dir / "all.log"));
    std::vector<int> count(kThreads, 0);
    int total = 0;
    for (std::string line; std::getline(in, line); ++total) {
        std::string payload = line;
        int located_thread = -1;
        // The prefix is 11 characters long, so the thread number lies between position 11 and the
        // tab: "w.cpp|work:3" has its tab at 12 and yields 3.
        if (line.rfind("w.cpp|work:", 0) == 0) {
            const size_t tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << line;
            located_thread = std::stoi(line.substr(11, tab - 11));
            payload = line.substr(tab + 1);
        }
        // The width is checked first; it also makes reading payload[0] valid.
        ASSERT_EQ(payload.size(), kWidth) << line;
        const int t = payload[0] - 'a';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(payload, std::string(kWidth, payload[0])) << line;
        if (located_thread >= 0) {
            // The number in the prefix and the letter in the payload must come from one thread, or
            // two lines were joined.
            ASSERT_EQ(located_thread, t) << line;
        }
        ++count[t];
    }
    EXPECT_EQ(total, kThreads * kLines);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(count[t], kLines) << "thread " << t;
}

}  // namespace
