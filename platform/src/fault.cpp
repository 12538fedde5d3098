#include "platform/fault.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <signal.h>
#include <unistd.h>

namespace plat {

static_assert(fault_signal_segv == SIGSEGV, "signal numbers");
static_assert(fault_signal_bus == SIGBUS, "signal numbers");
static_assert(fault_signal_fpe == SIGFPE, "signal numbers");
static_assert(fault_signal_ill == SIGILL, "signal numbers");
static_assert(fault_flag_unmapped == SEGV_MAPERR, "fault flags are si_code values");
static_assert(fault_flag_protected == SEGV_ACCERR, "fault flags are si_code values");
static_assert(fault_flag_int_divide == FPE_INTDIV, "fault flags are si_code values");

uint32_t fault_code(int signal, int signal_code)
{
    switch (signal) {
    case SIGSEGV:
        return fault_access_violation;
    case SIGBUS:
        return signal_code == BUS_ADRALN ? fault_datatype_misalignment : fault_in_page_error;
    case SIGILL:
        return signal_code == ILL_PRVOPC || signal_code == ILL_PRVREG ? fault_privileged_instruction
                                                                      : fault_illegal_instruction;
    case SIGFPE:
        switch (signal_code) {
        case FPE_INTDIV: return fault_int_divide_by_zero;
        case FPE_INTOVF: return fault_int_overflow;
        case FPE_FLTDIV: return fault_float_divide_by_zero;
        case FPE_FLTOVF: return fault_float_overflow;
        case FPE_FLTUND: return fault_float_underflow;
        case FPE_FLTRES: return fault_float_inexact_result;
        case FPE_FLTSUB: return fault_array_bounds_exceeded;
        default: return fault_float_invalid_operation;
        }
    default:
        return 0;
    }
}

namespace {

constexpr int guarded_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int guarded_count = sizeof guarded_signals / sizeof guarded_signals[0];

// What each signal did before our handler; written once, before it goes in.
struct sigaction g_previous[guarded_count];

// Constant-initialised, so the handler reads it without any lazy TLS set-up.
thread_local fault_point* t_innermost = nullptr;

void on_fault(int sig, siginfo_t* info, void*)
{
    fault_point* point = t_innermost;
    // A positive si_code means the kernel raised it for an instruction of this
    // thread; a signal sent by kill or raise is nobody's fault to recover.
    if (point != nullptr && info->si_code > 0) {
        point->info.code = fault_code(sig, info->si_code);
        point->info.flags = info->si_code;
        point->info.signal = sig;
        point->info.address = info->si_addr;
        siglongjmp(point->jump, 1);
    }
    // Not ours: put back what was there and let it happen again. A faulting
    // instruction repeats on return; a sent signal has to be sent again (it
    // stays pending while this handler blocks it).
    for (int i = 0; i < guarded_count; ++i) {
        if (guarded_signals[i] == sig)
            sigaction(sig, &g_previous[i], nullptr);
    }
    if (info->si_code <= 0)
        raise(sig);
}

void install_handlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < guarded_count; ++i)
            sigaction(guarded_signals[i], nullptr, &g_previous[i]);
        struct sigaction action {};
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (int sig : guarded_signals)
            sigaction(sig, &action, nullptr);
    });
}

// A thread's own alternate signal stack, so that a stack overflow can still
// be handled. A thread that already has one (a sanitizer's) keeps it.
class alt_stack {
public:
    alt_stack()
    {
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
            return;
        size_t size = 64 * 1024;
        long wanted = sysconf(_SC_SIGSTKSZ);
        if (wanted > 0 && static_cast<size_t>(wanted) > size)
            size = static_cast<size_t>(wanted);
        memory_ = std::malloc(size);
        if (memory_ == nullptr)
            return;
        stack_t ours{};
        ours.ss_sp = memory_;
        ours.ss_size = size;
        if (sigaltstack(&ours, nullptr) != 0) {
            std::free(memory_);
            memory_ = nullptr;
        }
    }

    ~alt_stack()
    {
        if (memory_ == nullptr)
            return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory_) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            if (sigaltstack(&off, nullptr) != 0)
                return;  // still in use: leak it rather than pull it away
        }
        std::free(memory_);
    }

    alt_stack(const alt_stack&) = delete;
    alt_stack& operator=(const alt_stack&) = delete;

private:
    void* memory_ = nullptr;
};

void prepare_thread()
{
    install_handlers();
    static thread_local alt_stack stack;
    (void)stack;
}

// Takes the point off the thread's chain however run_guarded is left.
class point_scope {
public:
    explicit point_scope(fault_point& point) : point_(point) {}
    ~point_scope()
    {
        t_innermost = point_.previous;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    point_scope(const point_scope&) = delete;
    point_scope& operator=(const point_scope&) = delete;

private:
    fault_point& point_;
};

}  // namespace

bool run_guarded(fault_point& point, void (*work)(void*), void* context)
{
    prepare_thread();
    point.info = fault_info{};
    point.previous = t_innermost;
    point_scope scope(point);
    if (sigsetjmp(point.jump, 1) != 0)
        return false;
    t_innermost = &point;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    work(context);
    return true;
}

}  // namespace plat
