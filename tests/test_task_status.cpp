// The task status: the progress ratio, the status and detail texts, the stop
// flags, the record layer's hooks, and readers racing a writer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "kvtaskstatus.h"
#include "logger.h"
#include "task_hooks.h"

namespace fs = std::filesystem;

namespace {

struct ProgressCase {
    const char* name;
    uint64_t done;
    uint64_t total;
    double expected;
};

TEST(TaskStatusProgress, CutsTheRatioToItsShownDecimals)
{
    // Each row works out one cut. From 0.01 up, the ratio keeps two decimals, so 2/3 gives 0.66.
    // Below that it keeps its first non-zero digit, so 1/150 = 0.00666... gives 0.006, and
    // anything under 1e-9 reads 0. A total of 0 counts as finished, whatever done holds. The rows
    // near 2^62 and 2^56 would overflow 64 bits if done were simply multiplied by 100.
    const ProgressCase cases[] = {
        {"total 0, done 0", 0, 0, 1.0},
        {"total 0, done 5", 5, 0, 1.0},
        {"none done", 0, 100, 0.0},
        {"a third", 1, 3, 0.33},
        {"two thirds, cut not rounded", 2, 3, 0.66},
        {"all done", 7, 7, 1.0},
        {"one in a hundred", 1, 100, 0.01},
        {"one in 150, cut not rounded", 1, 150, 0.006},
        {"one in 300", 1, 300, 0.003},
        {"one in 1000", 1, 1000, 0.001},
        {"ratio exactly 1e-9", 1, 1000000000, 1e-9},
        {"ratio below 1e-9", 1, 2000000000, 0.0},
        {"done past total", 5, 4, 1.25},
        {"huge counters", 1ULL << 62, 3ULL << 62, 0.33},
        // Ratios a double holds just below their decimals (0.29 * 100 is
        // 28.999...) are not cut one step short.
        {"29 of 100", 29, 100, 0.29},
        {"57 of 100", 57, 100, 0.57},
        {"58 of 100", 58, 100, 0.58},
        {"7 of 1000 keeps its digit", 7, 1000, 0.007},
        {"29 of 100 in huge counters", 29ULL << 56, 100ULL << 56, 0.29},
        // Computed in wide integers: no 32-bit cut and no overflow.
        {"done far past total", 3000000000ULL, 1, 3000000000.0},
        {"largest done over 1", std::numeric_limits<uint64_t>::max(), 1,
         static_cast<double>(std::numeric_limits<uint64_t>::max())},
        {"largest done over largest total", std::numeric_limits<uint64_t>::max(),
         std::numeric_limits<uint64_t>::max(), 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KVTaskStatus status;
        status.SetTotal(c.total);
        status.SetDone(c.done);
        // This comparison allows a difference of only a few units in the last place, so a cut one
        // step short, such as 0.28 for 29 of 100, still fails.
        EXPECT_DOUBLE_EQ(status.GetProgress(), c.expected);
    }
}

TEST(TaskStatusProgress, FreshStatusReadsZero)
{
    KVTaskStatus status;
    // The default total is not 0, because a total of 0 would make an untouched status read as
    // finished (1.0).
    EXPECT_EQ(status.GetTotal(), 100u);
    EXPECT_DOUBLE_EQ(status.GetProgress(), 0.0);
    EXPECT_EQ(status.GetStatusTime(), 0);
    EXPECT_EQ(status.GetStatusText(), "");
    EXPECT_EQ(status.GetDetailText(), "");
    EXPECT_FALSE(status.IsStoppable());
    EXPECT_FALSE(status.IsStopRequested());
}

TEST(TaskStatusProgress, AddDoneGrowsDone)
{
    KVTaskStatus status;
    status.SetTotal(1000);
    status.SetDone(300);
    status.AddDone(33);
    status.AddDone(0);
    // 300 + 33 + 0 is 333 of 1000, and 0.333 is cut to 0.33.
    EXPECT_DOUBLE_EQ(status.GetProgress(), 0.33);
    status.SetDone(status.GetTotal());
    EXPECT_DOUBLE_EQ(status.GetProgress(), 1.0);
}

TEST(TaskStatusText, StatusTextStampsTimeAndClearsStoppable)
{
    KVTaskStatus status;
    // Both flags are raised first, so the checks below can tell the one a new status text resets
    // from the one it must leave alone.
    status.SetStoppable(true);
    status.SetStopRequested(true);
    // The clock may tick during the call, so the stamp is checked against a reading from each side
    // instead of one exact second.
    int32_t before = static_cast<int32_t>(std::time(nullptr));
    status.SetStatusText("正在搜索丢失的分区");
    int32_t after = static_cast<int32_t>(std::time(nullptr));

    EXPECT_EQ(status.GetStatusText(), "正在搜索丢失的分区");
    EXPECT_GE(status.GetStatusTime(), before);
    EXPECT_LE(status.GetStatusTime(), after);
    EXPECT_FALSE(status.IsStoppable());
    // Only the loop that honours it clears a stop request.
    EXPECT_TRUE(status.IsStopRequested());

    status.SetStoppable(true);
    // An empty text starts a new step as well: it resets the stoppable flag just as a filled one
    // does.
    status.SetStatusText("");
    EXPECT_EQ(status.GetStatusText(), "");
    EXPECT_FALSE(status.IsStoppable());
}

TEST(TaskStatusText, DetailTextLeavesTheStepAlone)
{
    KVTaskStatus status;
    status.SetStatusText("step");
    // This has to follow SetStatusText, which clears the flag; in the other order the last check
    // would fail.
    status.SetStoppable(true);
    int32_t stamped = status.GetStatusTime();
    status.SetDetailText("/照片/IMG_0001.JPG");
    EXPECT_EQ(status.GetDetailText(), "/照片/IMG_0001.JPG");
    EXPECT_EQ(status.GetStatusText(), "step");
    EXPECT_EQ(status.GetStatusTime(), stamped);
    EXPECT_TRUE(status.IsStoppable());
}

TEST(TaskStatusText, BothTextsAreLoggedAtDebugLevel)
{
    std::random_device rd;
    fs::path log = fs::temp_directory_path() /
                   ("kv_task_status_" + std::to_string(rd()) + std::to_string(rd()) + ".log");
    mirel::common::log_manager::instance().add_logger(log.string(), mirel::common::log_level_debug,
                                                      mirel::common::logger::log_mode::Truncate,
                                                      true);
    KVTaskStatus status;
    status.SetStatusText("status-line-7f3a");
    status.SetDetailText("detail-line-91c2");

    // The file is read while the logger is still registered, so both lines must have reached it by
    // the time the setters return.
    std::ifstream in(log, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    in.close();
    // With an error code, a failed removal does not throw and cannot hide the result of the checks
    // below.
    std::error_code ec;
    fs::remove(log, ec);
    EXPECT_NE(text.str().find("status-line-7f3a"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("detail-line-91c2"), std::string::npos) << text.str();
}

TEST(TaskStatusHooks, ReachTheGlobalStatus)
{
    // Raised directly on the object, so that finding it cleared later shows the hook goes through
    // the same step change as SetStatusText.
    g_TaskStatus.SetStoppable(true);
    int32_t before = static_cast<int32_t>(std::time(nullptr));
    task_set_status_text("查找分区");
    EXPECT_EQ(g_TaskStatus.GetStatusText(), "查找分区");
    EXPECT_GE(g_TaskStatus.GetStatusTime(), before);
    EXPECT_FALSE(g_TaskStatus.IsStoppable());

    task_set_detail_text("partition 3");
    EXPECT_EQ(g_TaskStatus.GetDetailText(), "partition 3");

    task_set_total(300);
    task_set_done(1);
    EXPECT_EQ(g_TaskStatus.GetTotal(), 300u);
    // 1 of 300 is 0.00333..., which is cut to 0.003.
    EXPECT_DOUBLE_EQ(g_TaskStatus.GetProgress(), 0.003);

    // Any non-zero int is true.
    task_set_stoppable(2);
    EXPECT_TRUE(g_TaskStatus.IsStoppable());
    task_set_stoppable(0);
    EXPECT_FALSE(g_TaskStatus.IsStoppable());

    task_set_stop_requested(-1);
    EXPECT_TRUE(g_TaskStatus.IsStopRequested());
    EXPECT_EQ(task_is_stop_requested(), 1);
    // Lowered on the object rather than through the hook, which shows that the query reads the
    // live flag; it also leaves no request behind for later tests.
    g_TaskStatus.SetStopRequested(false);
    EXPECT_EQ(task_is_stop_requested(), 0);
}

TEST(TaskStatusHooks, NullTextsBecomeEmpty)
{
    // Old texts are put in first, so an empty result proves that null replaces the text instead of
    // being ignored. A std::string must not be built from a null pointer, so null has to be turned
    // into an empty text on the way.
    g_TaskStatus.SetStatusText("previous step");
    g_TaskStatus.SetDetailText("previous item");
    g_TaskStatus.SetStoppable(true);
    int32_t before = static_cast<int32_t>(std::time(nullptr));

    task_set_status_text(nullptr);
    EXPECT_EQ(g_TaskStatus.GetStatusText(), "");
    EXPECT_FALSE(g_TaskStatus.IsStoppable());
    EXPECT_GE(g_TaskStatus.GetStatusTime(), before);

    task_set_detail_text(nullptr);
    EXPECT_EQ(g_TaskStatus.GetDetailText(), "");
}

TEST(TaskStatusHooks, CanBeReinstalledAfterRemoval)
{
    // Without installed hooks the query answers 0 even though the flag is up. The flag itself is
    // untouched, so the same query gives 1 once the hooks are back. They must be put back, since
    // later tests reach the global status through them.
    task_hooks_install(nullptr);
    g_TaskStatus.SetStopRequested(true);
    EXPECT_EQ(task_is_stop_requested(), 0);
    KVTaskStatus::InstallRecordLayerHooks();
    EXPECT_EQ(task_is_stop_requested(), 1);
    g_TaskStatus.SetStopRequested(false);
}

// A record-layer loop run through the hooks, stopped by the GUI thread.
TEST(TaskStatusConcurrency, StoppableLoopEndsOnRequest)
{
    // About 1.1e12 steps: even at a nanosecond each the loop would take some 18 minutes, so ending
    // below the limit means the request stopped it.
    constexpr uint64_t limit = 1ULL << 40;
    // A leftover request would end the loop at once, and the one made below would then have no
    // loop left to clear it.
    g_TaskStatus.SetStopRequested(false);
    std::atomic<uint64_t> reached{0};
    std::thread engine([&] {
        task_set_status_text("searching");
        task_set_total(limit);
        task_set_done(0);
        // Raised last, because setting the status text clears it, and because the other thread
        // takes it as the sign that the step is set up.
        task_set_stoppable(1);
        uint64_t i = 0;
        for (; i < limit; ++i) {
            if (task_is_stop_requested()) {
                task_set_stop_requested(0);
                break;
            }
            task_set_done(i);
            std::this_thread::yield();
        }
        reached = i;
        // Done is moved to the total even after a stop, so progress ends at 1.0 and not at the
        // point of the break.
        task_set_done(limit);
    });
    while (!g_TaskStatus.IsStoppable())
        std::this_thread::yield();
    g_TaskStatus.SetStopRequested(true);
    engine.join();

    EXPECT_LT(reached.load(), limit);
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());
    EXPECT_DOUBLE_EQ(g_TaskStatus.GetProgress(), 1.0);
}

// Texts are replaced whole: a reader sees the old text or the new, never a mix.
TEST(TaskStatusConcurrency, ReadersNeverSeeTornValues)
{
    // The lengths differ widely, so swapping the texts changes both size and storage, and a
    // half-made replacement would match neither string.
    const std::string longText(4096, 'L');
    const std::string shortText = "s";
    KVTaskStatus status;
    // Both texts need a known value before the reader starts, as the empty text of a fresh status
    // would count as bad.
    status.SetStatusText(shortText);
    status.SetDetailText(shortText);
    status.SetTotal(1000);

    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            const std::string& text = (i % 2) ? longText : shortText;
            status.SetStatusText(text);
            status.SetDetailText(text);
            // Done runs from 0 to 1000 and wraps, so against a total of 1000 the ratio stays
            // within 0 and 1.
            status.SetDone(static_cast<uint64_t>(i % 1001));
            // Adding 0 runs the update path of AddDone without moving the ratio out of that range.
            status.AddDone(0);
            status.SetStoppable(i % 3 == 0);
        }
        writing = false;
    });

    int reads = 0;
    int bad = 0;
    // The second condition ensures at least one pass, even if the writer finishes before the first
    // read.
    while (writing || reads == 0) {
        // The two texts are fetched by separate calls and may come from different rounds of the
        // writer, so each is checked alone and never against the other.
        std::string s = status.GetStatusText();
        std::string d = status.GetDetailText();
        double p = status.GetProgress();
        if (s != longText && s != shortText)
            ++bad;
        if (d != longText && d != shortText)
            ++bad;
        if (p < 0.0 || p > 1.0)
            ++bad;
        (void)status.IsStoppable();
        (void)status.GetStatusTime();
        ++reads;
    }
    // The writer uses locals of this test by reference, so it must end before they go out of
    // scope.
    writer.join();
    EXPECT_EQ(bad, 0) << "after " << reads << " reads";
}

}  // namespace

namespace {

// A global of default priority, like the GUI's application state, that
// writes into the task status while it is built.
struct EarlyWriter {
    EarlyWriter() { g_TaskStatus.SetDetailText("written while globals are built"); }
};
EarlyWriter g_earlyWriter;

// What the task status holds once every global is built, before any test runs.
std::string g_textAtStart;
// The text is copied before the first test because the hook tests overwrite the detail text of the
// same global.
struct CaptureAtStart : testing::Environment {
    void SetUp() override { g_textAtStart = g_TaskStatus.GetDetailText(); }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may do so.
// Registering it from a global's initializer puts it in place before the tests are run.
testing::Environment* const g_capture = testing::AddGlobalTestEnvironment(new CaptureAtStart);

}  // namespace

TEST(TaskStatusOrder, BuiltBeforeTheGlobalsThatUseIt)
{
    // Had the task status been built after the writer, its constructor would
    // have wiped the text (and the write would have hit an unbuilt object).
    EXPECT_EQ(g_textAtStart, "written while globals are built");
}
