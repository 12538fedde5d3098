// The one progress channel from the engine to the GUI: a long step publishes
// its title, its counters and its current item here, and says whether it can
// be interrupted; the GUI polls them and sets the stop request. Results never
// travel through it.
//
// One engine thread writes at a time; the GUI thread reads and writes only the
// stop request. Each text and counter has its own mutex. Lock order: status,
// then done, then total, and the logger's mutex after any of them (the text
// setters log while holding their text's mutex).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class KVTaskStatus {
public:
    KVTaskStatus();
    KVTaskStatus(const KVTaskStatus&) = delete;
    KVTaskStatus& operator=(const KVTaskStatus&) = delete;

    // Starts a step: stamps the status time, logs the text at debug level,
    // stores it and clears stoppable (the stop button goes off at every step).
    void SetStatusText(const std::string& text);
    std::string GetStatusText() const;
    // Seconds since 1970 at the last SetStatusText; 0 before the first.
    int32_t GetStatusTime() const;

    // The item being worked on; logged at debug level too.
    void SetDetailText(const std::string& text);
    std::string GetDetailText() const;

    // done and total share a unit chosen by the step; only their ratio shows.
    void SetTotal(uint64_t total);
    uint64_t GetTotal() const;
    // Called once per carved block: kept inline and lock-free.
    void SetDone(uint64_t done) { done_.store(done, std::memory_order_relaxed); }
    void AddDone(uint64_t n);

    // done / total, cut (never rounded) to two decimals, or to just enough
    // decimals to show the first significant digit of a small ratio; 1.0 when
    // total is 0, 0.0 below 1e-9.
    double GetProgress() const;

    // Set while the running loop honours stop requests.
    void SetStoppable(bool stoppable);
    bool IsStoppable() const;
    // Set by the GUI; the loop that sees it clears it and ends normally.
    void SetStopRequested(bool requested);
    bool IsStopRequested() const { return stopRequested_.load(std::memory_order_relaxed); }

    // Routes the record layer's task hooks (task_hooks.h) to g_TaskStatus.
    // Done during static initialisation; exposed for whoever uninstalled them.
    static void InstallRecordLayerHooks();

private:
    mutable std::mutex statusMutex_;
    mutable std::mutex doneMutex_;
    mutable std::mutex totalMutex_;
    mutable std::mutex detailMutex_;

    std::atomic<uint64_t> done_{0};
    uint64_t total_ = 100;
    std::string statusText_;
    std::string detailText_;
    // Written under the status mutex, read without it.
    std::atomic<int32_t> statusTime_{0};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> stoppable_{false};
};

// Constructed before main, destroyed at exit.
extern KVTaskStatus g_TaskStatus;
