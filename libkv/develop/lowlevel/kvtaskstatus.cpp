#include "kvtaskstatus.h"

#include <cstdint>
#include <ctime>

#include "logger.h"
#include "task_hooks.h"

KVTaskStatus::KVTaskStatus() = default;

void KVTaskStatus::SetStatusText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(statusMutex_);
    statusTime_ = static_cast<int32_t>(std::time(nullptr));
    log_debug(text);
    statusText_ = text;
    stoppable_ = false;
}

std::string KVTaskStatus::GetStatusText() const
{
    std::lock_guard<std::mutex> lock(statusMutex_);
    return statusText_;
}

int32_t KVTaskStatus::GetStatusTime() const
{
    return statusTime_;
}

void KVTaskStatus::SetDetailText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(detailMutex_);
    log_debug(text);
    detailText_ = text;
}

std::string KVTaskStatus::GetDetailText() const
{
    std::lock_guard<std::mutex> lock(detailMutex_);
    return detailText_;
}

void KVTaskStatus::SetTotal(uint64_t total)
{
    std::lock_guard<std::mutex> lock(totalMutex_);
    total_ = total;
}

uint64_t KVTaskStatus::GetTotal() const
{
    std::lock_guard<std::mutex> lock(totalMutex_);
    return total_;
}

void KVTaskStatus::AddDone(uint64_t n)
{
    std::lock_guard<std::mutex> lock(doneMutex_);
    done_ += n;
}

double KVTaskStatus::GetProgress() const
{
    uint64_t done;
    uint64_t total;
    {
        std::lock_guard<std::mutex> doneLock(doneMutex_);
        std::lock_guard<std::mutex> totalLock(totalMutex_);
        done = done_;
        total = total_;
    }
    if (total == 0)
        return 1.0;
    // In integers: a ratio held in a double (29 / 100 is 0.28999...) would be
    // cut one step short. 128 bits hold every product below.
    using wide = unsigned __int128;
    constexpr uint64_t billion = 1000000000;
    if (static_cast<wide>(done) * billion < total)
        return 0.0;  // below 1e-9
    // The integer part of 1 / ratio; at most 10^9 here.
    const uint64_t inverse = total / done;
    uint64_t scale = 100;
    if (inverse >= 100) {
        scale = 1;
        for (uint64_t x = inverse; x > 0; x /= 10)
            scale *= 10;
    }
    const wide kept = static_cast<wide>(done) * scale / total;
    return static_cast<double>(kept) / static_cast<double>(scale);
}

void KVTaskStatus::SetStoppable(bool stoppable)
{
    stoppable_ = stoppable;
}

bool KVTaskStatus::IsStoppable() const
{
    return stoppable_;
}

void KVTaskStatus::SetStopRequested(bool requested)
{
    stopRequested_ = requested;
}

namespace {

void HookSetStatusText(const char* text)
{
    g_TaskStatus.SetStatusText(text ? text : "");
}

void HookSetDetailText(const char* text)
{
    g_TaskStatus.SetDetailText(text ? text : "");
}

void HookSetTotal(uint64_t total)
{
    g_TaskStatus.SetTotal(total);
}

void HookSetDone(uint64_t done)
{
    g_TaskStatus.SetDone(done);
}

int HookIsStopRequested()
{
    return g_TaskStatus.IsStopRequested() ? 1 : 0;
}

void HookSetStopRequested(int requested)
{
    g_TaskStatus.SetStopRequested(requested != 0);
}

void HookSetStoppable(int stoppable)
{
    g_TaskStatus.SetStoppable(stoppable != 0);
}

}  // namespace

void KVTaskStatus::InstallRecordLayerHooks()
{
    const task_hooks hooks{
        HookSetStatusText, HookSetDetailText,    HookSetTotal,     HookSetDone,
        HookIsStopRequested, HookSetStopRequested, HookSetStoppable,
    };
    task_hooks_install(&hooks);
}

// The GUI's globals (the application state and its task-status view) read
// and write this one while they are built and destroyed: it is built before
// every global of default priority, whichever library that global lives in,
// and destroyed after them.
KVTaskStatus g_TaskStatus __attribute__((init_priority(200)));

namespace {

// Defined after g_TaskStatus in this file, so the hooks go in once it is built
// and come out before it is destroyed. Anything that names g_TaskStatus links
// this file, and with it the installation.
struct RecordLayerHooks {
    RecordLayerHooks() { KVTaskStatus::InstallRecordLayerHooks(); }
    ~RecordLayerHooks() { task_hooks_install(nullptr); }
    RecordLayerHooks(const RecordLayerHooks&) = delete;
    RecordLayerHooks& operator=(const RecordLayerHooks&) = delete;
};

RecordLayerHooks g_recordLayerHooks __attribute__((init_priority(201)));

}  // namespace
