// The fault guard: real faults inside guarded work come back to the guard
// with the other platform's exception code, on every thread and at every
// nesting level, while faults outside any guard still end the process. Every
// test that faults does so in a forked child.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
    uint32_t code;  // the other platform's exception code
    int signal;
    int flags;
    bool dataAddress;  // the address is the data accessed, checked exactly
    const void* address;
};

const std::vector<FaultCase>& FaultCases()
{
    static const std::vector<FaultCase> cases = {
        {"null write", WriteNull, 0xC0000005, SIGSEGV, plat::fault_flag_unmapped, true, nullptr},
        {"null read", ReadNull, 0xC0000005, SIGSEGV, plat::fault_flag_unmapped, true, nullptr},
        {"write to read-only data", WriteReadOnly, 0xC0000005, SIGSEGV, plat::fault_flag_protected, true,
         g_readOnly},
        {"integer division by zero", DivideByZero, 0xC0000094, SIGFPE, plat::fault_flag_int_divide, false,
         nullptr},
        {"illegal instruction", Trap, 0xC000001D, SIGILL, any_flags, false, nullptr},
        {"stack overflow", OverflowStack, 0xC0000005, SIGSEGV, any_flags, false, nullptr},
    };
    return cases;
}

std::string Hex(uint32_t code)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

// Runs one case under a fresh guard; describes what went wrong, if anything.
std::string RunCase(const FaultCase& c)
{
    bool reachedAfterFault = false;
    SEH_HANDLER guard;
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
        problems += " code " + Hex(guard.Code()) + ";";
    if (guard.Signal() != c.signal)
        problems += " signal " + std::to_string(guard.Signal()) + ";";
    if (c.flags != any_flags && guard.Flags() != c.flags)
        problems += " flags " + std::to_string(guard.Flags()) + ";";
    if (c.dataAddress && c.address != guard.Address())
        problems += " wrong address;";
    return problems.empty() ? problems : c.name + (":" + problems) + "\n";
}

// Every fault is raised in a forked child, so that one the guard misses ends
// the child, not the test program. `check` returns what went wrong, empty
// when nothing did; the child exits 0 only then, and shows it otherwise.
void ExpectInChild(const std::function<std::string()>& check)
{
    EXPECT_EXIT(
        {
            const std::string problems = check();
            fputs(problems.c_str(), stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FaultGuard, WorkThatEndsNormallyKeepsItsResult)
{
    SEH_HANDLER guard;
    int result = 0;
    EXPECT_TRUE(guard.Run([&] { result = 42; }));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(guard.Code(), 0u);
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
    ExpectInChild([] {
        std::string problems;
        for (int round = 0; round < 2; ++round) {
            for (const auto& c : FaultCases())
                problems += RunCase(c);
        }
        return problems;
    });
}

// The signal's kind decides the code, as the other platform's exceptions do.
TEST(FaultGuard, SignalsMapToExceptionCodes)
{
    struct Case {
        int signal;
        int signalCode;
        uint32_t code;
    };
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0xC0000005}, {SIGSEGV, SEGV_ACCERR, 0xC0000005},
        {SIGBUS, BUS_ADRALN, 0x80000002},   {SIGBUS, BUS_ADRERR, 0xC0000006},
        {SIGBUS, BUS_OBJERR, 0xC0000006},   {SIGILL, ILL_ILLOPN, 0xC000001D},
        {SIGILL, ILL_ILLOPC, 0xC000001D},   {SIGILL, ILL_PRVOPC, 0xC0000096},
        {SIGFPE, FPE_INTDIV, 0xC0000094},   {SIGFPE, FPE_INTOVF, 0xC0000095},
        {SIGFPE, FPE_FLTDIV, 0xC000008E},   {SIGFPE, FPE_FLTOVF, 0xC0000091},
        {SIGFPE, FPE_FLTUND, 0xC0000093},   {SIGFPE, FPE_FLTRES, 0xC000008F},
        {SIGFPE, FPE_FLTINV, 0xC0000090},   {SIGFPE, FPE_FLTSUB, 0xC000008C},
        {SIGTERM, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(plat::fault_code(c.signal, c.signalCode)), Hex(c.code)) << c.signal << "/" << c.signalCode;
}

class CountingGuard : public SEH_HANDLER {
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
    ExpectInChild([] {
        std::string problems;
        CountingGuard guard;
        if (!guard.Run([] {}) || guard.calls != 0)
            problems += "OnException ran without a fault\n";
        if (guard.Run(DivideByZero))
            problems += "division by zero returned normally\n";
        if (guard.calls != 1)
            problems += "OnException ran " + std::to_string(guard.calls) + " times\n";
        if (guard.seen.code != plat::fault_int_divide_by_zero)
            problems += "code " + Hex(guard.seen.code) + "\n";
        if (guard.thread != std::this_thread::get_id())
            problems += "OnException ran on another thread\n";
        return problems;
    });
}

TEST(FaultGuard, InnermostGuardCatches)
{
    ExpectInChild([] {
        std::string problems;
        SEH_HANDLER outer;
        SEH_HANDLER inner;
        bool innerFinished = true;
        bool outerWentOn = false;
        if (!outer.Run([&] {
                innerFinished = inner.Run(WriteNull);
                outerWentOn = true;
            }))
            problems += "the outer guard caught the inner fault\n";
        if (innerFinished || !outerWentOn)
            problems += "the inner guard did not catch its fault\n";
        if (inner.Code() != plat::fault_access_violation || outer.Code() != 0)
            problems += "codes " + Hex(inner.Code()) + " inside, " + Hex(outer.Code()) + " outside\n";

        // Once the inner guard has ended normally, a fault belongs to the outer one.
        SEH_HANDLER outer2;
        SEH_HANDLER inner2;
        bool innerEnded = false;
        if (outer2.Run([&] {
                innerEnded = inner2.Run([] {});
                DivideByZero();
            }))
            problems += "the fault after the inner guard was not caught\n";
        if (!innerEnded)
            problems += "the inner guard without a fault did not end normally\n";
        if (outer2.Code() != plat::fault_int_divide_by_zero || inner2.Code() != 0)
            problems += "codes " + Hex(inner2.Code()) + " inside, " + Hex(outer2.Code()) + " outside\n";
        return problems;
    });
}

TEST(FaultGuard, ExceptionLeavesThroughTheGuardAndRemovesIt)
{
    ExpectInChild([] {
        std::string problems;
        SEH_HANDLER outer;
        SEH_HANDLER inner;
        bool caught = false;
        // Were the inner guard still on the chain, this fault would jump into
        // its dead frame.
        if (outer.Run([&] {
                try {
                    inner.Run([] { throw std::runtime_error("bad record"); });
                } catch (const std::runtime_error&) {
                    caught = true;
                }
                WriteNull();
            }))
            problems += "the fault after the exception was not caught\n";
        if (!caught)
            problems += "the exception did not pass through the guard\n";
        if (outer.Code() != plat::fault_access_violation || inner.Code() != 0)
            problems += "codes " + Hex(inner.Code()) + " inside, " + Hex(outer.Code()) + " outside\n";
        return problems;
    });
}

TEST(FaultGuard, EachThreadRecoversItsOwnFaults)
{
    ExpectInChild([] {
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
        std::string all;
        for (int t = 0; t < threadCount; ++t) {
            if (!problems[t].empty())
                all += "thread " + std::to_string(t) + ": " + problems[t];
        }
        return all;
    });
}

// The guard never swallows a crash that is not its own.
TEST(FaultGuardDeathTest, FaultOutsideAnyGuardStillKills)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto faultAfterGuards = [] {
        SEH_HANDLER guard;
        guard.Run([] {});
        std::thread([] {
            SEH_HANDLER other;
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
        SEH_HANDLER guard;
        guard.Run([] { std::raise(SIGSEGV); });
    };
#ifdef KV_TEST_ASAN
    EXPECT_DEATH(raiseInGuard(), "SEGV");
#else
    EXPECT_EXIT(raiseInGuard(), testing::KilledBySignal(SIGSEGV), "");
#endif
}

}  // namespace
