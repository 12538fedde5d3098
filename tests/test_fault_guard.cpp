// The fault guard: real faults inside guarded work come back to the guard
// with their code, on every thread and at every nesting level, while faults
// outside any guard still end the process.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kvfaultguard.h"

#if defined(__SANITIZE_ADDRESS__)
#define KV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_TEST_ASAN 1
#endif
#endif

// The faulting helpers must reach the hardware: no sanitizer check may catch
// the bad access first, and no inlining may let the compiler reason about it.
#define KV_RAW_FAULT __attribute__((noinline, no_sanitize("address", "undefined")))

namespace {

int* volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_sink = 0;
volatile int g_never = -1;
const char g_readOnly[] = "read-only";

KV_RAW_FAULT void WriteNull()
{
    *g_null = 1;
}

KV_RAW_FAULT void ReadNull()
{
    g_sink = *g_null;
}

KV_RAW_FAULT void WriteReadOnly()
{
    const_cast<volatile char*>(g_readOnly)[0] = 'R';
}

KV_RAW_FAULT void DivideByZero()
{
    volatile int one = 1;
    g_sink = one / g_zero;
}

KV_RAW_FAULT void Trap()
{
    __builtin_trap();
}

KV_RAW_FAULT int Recurse(int depth)
{
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (depth == g_never)
        return 0;
    return Recurse(depth + 1) + pad[0];
}

void OverflowStack()
{
    g_sink = Recurse(0);
}

constexpr int any_flags = -1;

struct FaultCase {
    const char* name;
    void (*fault)();
    int code;
    int flags;
    bool dataAddress;  // the address is the data accessed, checked exactly
    const void* address;
};

const std::vector<FaultCase>& FaultCases()
{
    static const std::vector<FaultCase> cases = {
        {"null write", WriteNull, plat::fault_access_violation, plat::fault_flag_unmapped, true,
         nullptr},
        {"null read", ReadNull, plat::fault_access_violation, plat::fault_flag_unmapped, true,
         nullptr},
        {"write to read-only data", WriteReadOnly, plat::fault_access_violation,
         plat::fault_flag_protected, true, g_readOnly},
        {"integer division by zero", DivideByZero, plat::fault_arithmetic,
         plat::fault_flag_int_divide, false, nullptr},
        {"illegal instruction", Trap, plat::fault_illegal_instruction, any_flags, false, nullptr},
        {"stack overflow", OverflowStack, plat::fault_access_violation, any_flags, false, nullptr},
    };
    return cases;
}

// Runs one case under a fresh guard; describes what went wrong, if anything.
std::string RunCase(const FaultCase& c)
{
    bool reachedAfterFault = false;
    __SEH_HANDLER guard;
    bool finished = guard.Run([&] {
        c.fault();
        reachedAfterFault = true;
    });
    std::string problems;
    if (finished)
        problems += " returned normally;";
    if (reachedAfterFault)
        problems += " work went on after the fault;";
    if (guard.Code() != c.code)
        problems += " code " + std::to_string(guard.Code()) + ";";
    if (c.flags != any_flags && guard.Flags() != c.flags)
        problems += " flags " + std::to_string(guard.Flags()) + ";";
    if (c.dataAddress && c.address != guard.Address())
        problems += " wrong address;";
    return problems.empty() ? problems : c.name + (":" + problems);
}

TEST(FaultGuard, WorkThatEndsNormallyKeepsItsResult)
{
    __SEH_HANDLER guard;
    int result = 0;
    EXPECT_TRUE(guard.Run([&] { result = 42; }));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(guard.Code(), 0);
    EXPECT_EQ(guard.Address(), nullptr);

    // A guard can be used again, and a const callable runs too.
    const auto add = [&] { result += 1; };
    EXPECT_TRUE(guard.Run(add));
    EXPECT_EQ(result, 43);
}

// Each case twice in a row on one thread: after a recovered fault the signal
// is unblocked again and the next fault is caught as well.
TEST(FaultGuard, FaultReturnsToTheGuardWithItsCode)
{
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : FaultCases())
            EXPECT_EQ(RunCase(c), "") << "round " << round;
    }
}

class CountingGuard : public __SEH_HANDLER {
public:
    int calls = 0;
    KVFaultRecord seen;
    std::thread::id thread;

protected:
    void OnException(const KVFaultRecord& record) override
    {
        ++calls;
        seen = record;
        thread = std::this_thread::get_id();
    }
};

TEST(FaultGuard, OnExceptionRunsOnTheGuardingThread)
{
    CountingGuard guard;
    EXPECT_TRUE(guard.Run([] {}));
    EXPECT_EQ(guard.calls, 0);
    EXPECT_FALSE(guard.Run(DivideByZero));
    EXPECT_EQ(guard.calls, 1);
    EXPECT_EQ(guard.seen.code, plat::fault_arithmetic);
    EXPECT_EQ(guard.thread, std::this_thread::get_id());
}

TEST(FaultGuard, InnermostGuardCatches)
{
    __SEH_HANDLER outer;
    __SEH_HANDLER inner;
    bool innerFinished = true;
    bool outerWentOn = false;
    EXPECT_TRUE(outer.Run([&] {
        innerFinished = inner.Run(WriteNull);
        outerWentOn = true;
    }));
    EXPECT_FALSE(innerFinished);
    EXPECT_TRUE(outerWentOn);
    EXPECT_EQ(inner.Code(), plat::fault_access_violation);
    EXPECT_EQ(outer.Code(), 0);

    // Once the inner guard has ended normally, a fault belongs to the outer one.
    __SEH_HANDLER outer2;
    __SEH_HANDLER inner2;
    EXPECT_FALSE(outer2.Run([&] {
        EXPECT_TRUE(inner2.Run([] {}));
        DivideByZero();
    }));
    EXPECT_EQ(outer2.Code(), plat::fault_arithmetic);
    EXPECT_EQ(inner2.Code(), 0);
}

TEST(FaultGuard, ExceptionLeavesThroughTheGuardAndRemovesIt)
{
    __SEH_HANDLER outer;
    __SEH_HANDLER inner;
    bool caught = false;
    // Were the inner guard still on the chain, this fault would jump into its
    // dead frame.
    EXPECT_FALSE(outer.Run([&] {
        try {
            inner.Run([] { throw std::runtime_error("bad record"); });
        } catch (const std::runtime_error&) {
            caught = true;
        }
        WriteNull();
    }));
    EXPECT_TRUE(caught);
    EXPECT_EQ(outer.Code(), plat::fault_access_violation);
    EXPECT_EQ(inner.Code(), 0);
}

TEST(FaultGuard, EachThreadRecoversItsOwnFaults)
{
    constexpr int threadCount = 8;
    constexpr int rounds = 30;
    std::atomic<int> ready{0};
    std::vector<std::string> problems(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready < threadCount)
                std::this_thread::yield();
            const auto& cases = FaultCases();
            for (int i = 0; i < rounds; ++i) {
                // Threads fault with different kinds at the same time.
                problems[t] += RunCase(cases[(t + i) % cases.size()]);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < threadCount; ++t)
        EXPECT_EQ(problems[t], "") << "thread " << t;
}

// The guard never swallows a crash that is not its own.
TEST(FaultGuardDeathTest, FaultOutsideAnyGuardStillKills)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto faultAfterGuards = [] {
        __SEH_HANDLER guard;
        guard.Run([] {});
        std::thread([] {
            __SEH_HANDLER other;
            other.Run([] {});
        }).join();
        WriteNull();
    };
#ifdef KV_TEST_ASAN
    // The sanitizer's own handler, there before ours, gets the fault back.
    EXPECT_DEATH(faultAfterGuards(), "SEGV");
#else
    EXPECT_EXIT(faultAfterGuards(), testing::KilledBySignal(SIGSEGV), "");
#endif
}

TEST(FaultGuardDeathTest, SentSignalIsNotCaught)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto raiseInGuard = [] {
        __SEH_HANDLER guard;
        guard.Run([] { std::raise(SIGSEGV); });
    };
#ifdef KV_TEST_ASAN
    EXPECT_DEATH(raiseInGuard(), "SEGV");
#else
    EXPECT_EXIT(raiseInGuard(), testing::KilledBySignal(SIGSEGV), "");
#endif
}

}  // namespace
