// Hardware faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) turned into a return to a
// guard point on the faulting thread. A last resort for code that reads
// damaged data: what was running is abandoned where it stood, and none of its
// destructors run (siglongjmp leaves its frames as they were).
#pragma once

#include <cstdint>
#include <setjmp.h>

namespace plat {

// Fault codes are the exception codes the engine's other platform raises for
// the same fault, so logs read alike on both: SIGSEGV is an access violation,
// SIGFPE an integer or floating-point fault by its kind, and so on.
constexpr uint32_t fault_access_violation = 0xC0000005;     // SIGSEGV
constexpr uint32_t fault_in_page_error = 0xC0000006;        // SIGBUS: no backing data
constexpr uint32_t fault_datatype_misalignment = 0x80000002;  // SIGBUS: misaligned access
constexpr uint32_t fault_illegal_instruction = 0xC000001D;  // SIGILL
constexpr uint32_t fault_privileged_instruction = 0xC0000096;  // SIGILL: privileged opcode or register
constexpr uint32_t fault_array_bounds_exceeded = 0xC000008C;  // SIGFPE: subscript out of range
constexpr uint32_t fault_float_divide_by_zero = 0xC000008E;
constexpr uint32_t fault_float_inexact_result = 0xC000008F;
constexpr uint32_t fault_float_invalid_operation = 0xC0000090;  // and any other SIGFPE
constexpr uint32_t fault_float_overflow = 0xC0000091;
constexpr uint32_t fault_float_underflow = 0xC0000093;
constexpr uint32_t fault_int_divide_by_zero = 0xC0000094;
constexpr uint32_t fault_int_overflow = 0xC0000095;

// Signal numbers, and the kernel's si_code values kept as the fault's flags.
constexpr int fault_signal_segv = 11;
constexpr int fault_signal_bus = 7;
constexpr int fault_signal_fpe = 8;
constexpr int fault_signal_ill = 4;

constexpr int fault_flag_unmapped = 1;        // SIGSEGV: SEGV_MAPERR
constexpr int fault_flag_protected = 2;       // SIGSEGV: SEGV_ACCERR
constexpr int fault_flag_int_divide = 1;      // SIGFPE: FPE_INTDIV

struct fault_info {
    uint32_t code = 0;    // fault_access_violation and the others
    int flags = 0;        // the detail of the signal (its si_code)
    int signal = 0;       // the signal that reported it
    const void* address = nullptr;  // the faulting access, or the instruction
};

// The exception code for a signal and its si_code (0 for a signal that is
// not a fault).
uint32_t fault_code(int signal, int signal_code);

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
