// Hardware faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) turned into a return to a
// guard point on the faulting thread. A last resort for code that reads
// damaged data: what was running is abandoned where it stood, and none of its
// destructors run (siglongjmp leaves its frames as they were).
#pragma once

#include <setjmp.h>

namespace plat {

// Fault codes are the signal numbers; flags are the kernel's si_code.
constexpr int fault_access_violation = 11;  // SIGSEGV
constexpr int fault_bus_error = 7;          // SIGBUS
constexpr int fault_arithmetic = 8;         // SIGFPE
constexpr int fault_illegal_instruction = 4;  // SIGILL

constexpr int fault_flag_unmapped = 1;        // SIGSEGV: SEGV_MAPERR
constexpr int fault_flag_protected = 2;       // SIGSEGV: SEGV_ACCERR
constexpr int fault_flag_int_divide = 1;      // SIGFPE: FPE_INTDIV

struct fault_info {
    int code = 0;
    int flags = 0;
    const void* address = nullptr;  // the faulting access, or the instruction
};

// One guard point. Lives in the guarding frame for the duration of one
// run_guarded call.
struct fault_point {
    sigjmp_buf jump;
    fault_info info;
    fault_point* previous = nullptr;
};

// Runs work(context) with `point` as this thread's innermost guard point.
// Returns true when the work returned; false after a fault in it on this
// thread, with point.info filled. Guards nest; the innermost one catches.
// An exception thrown by the work passes through and removes the point.
//
// The first call installs the process-wide handlers; the first call on each
// thread gives the thread an alternate signal stack (so stack overflows are
// caught too) unless it has one. A fault on a thread with no guard point goes
// to whatever handled the signal before, so real crashes still crash.
bool run_guarded(fault_point& point, void (*work)(void*), void* context);

}  // namespace plat
