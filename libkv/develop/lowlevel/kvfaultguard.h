// The fault guard: a last resort for work that reads damaged data. A hardware
// fault (access violation, bus error, arithmetic fault, illegal instruction)
// raised by the guarded work on the guarding thread abandons the work and
// returns to the guard, which keeps what was raised; the caller reports it and
// takes its failure path instead of the process ending.
//
// Nothing of the abandoned work is cleaned up: the jump back skips the
// destructors of every frame between the fault and the guard, so memory,
// locks and handles the work held stay as they were. Take locks before the
// guard, not inside it. Parsers of on-disk data are bounds-checked first.
//
//     SEH_HANDLER guard;
//     bool found = false;
//     if (!guard.Run([&] { found = ScanOnce(); }))
//         log_error(... guard.Code() ... guard.Flags() ...);
//
// Guards are per thread and nest (the innermost catches). A fault on a thread
// with no guard crashes the process as it would without this.
#pragma once

#include <cstdint>

#include "platform/fault.h"

// code: the exception code of the fault (plat::fault_access_violation,
// 0xC0000005, for a bad memory access; plat::fault_int_divide_by_zero for an
// integer division by zero, and so on); flags: the detail of the signal that
// reported it (plat::fault_flag_unmapped, ...); signal: that signal's number;
// address: the faulting access, or the faulting instruction.
using KVFaultRecord = plat::fault_info;

class SEH_HANDLER {
public:
    SEH_HANDLER();
    ~SEH_HANDLER();
    SEH_HANDLER(const SEH_HANDLER&) = delete;
    SEH_HANDLER& operator=(const SEH_HANDLER&) = delete;

    // Runs work() under this guard. True when it returned; false after a
    // fault, with Record() filled and OnException called. An exception thrown
    // by the work passes through as usual.
    template <class Work>
    bool Run(Work&& work)
    {
        auto call = [&work] { work(); };
        if (plat::run_guarded(point_, &Call<decltype(call)>, &call))
            return true;
        record_ = point_.info;
        OnException(record_);
        return false;
    }

    // What the last fault raised; all zero until one has.
    const KVFaultRecord& Record() const { return record_; }
    uint32_t Code() const { return record_.code; }
    int Flags() const { return record_.flags; }
    int Signal() const { return record_.signal; }
    const void* Address() const { return record_.address; }

protected:
    // Called on the guarding thread, on its own stack, once the work has been
    // abandoned; the default does nothing more.
    virtual void OnException(const KVFaultRecord& record);

private:
    template <class W>
    static void Call(void* work)
    {
        (*static_cast<W*>(work))();
    }

    plat::fault_point point_;
    KVFaultRecord record_;
};
