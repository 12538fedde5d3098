// Progress of a long kvprobe step on standard error, from the engine's task
// status: percent, rate and time left, redrawn in place on a terminal.
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "kvprobe.h"
#include "kvtaskstatus.h"

namespace {

bool g_quiet = false;

std::string duration_text(double seconds)
{
    // Rounding comes before the unit is chosen, so 59.6 seconds gives "1m00s" and not "60s".
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        snprintf(text, sizeof text, "%ldh%02ldm", s / 3600, s / 60 % 60);
    else if (s >= 60)
        snprintf(text, sizeof text, "%ldm%02lds", s / 60, s % 60);
    else
        snprintf(text, sizeof text, "%lds", s);
    return text;
}

}  // namespace

namespace probe {

void set_quiet(bool quiet)
{
    g_quiet = quiet;
}

std::string progress_line(double fraction, double seconds, uint64_t bytes)
{
    if (fraction < 0)
        fraction = 0;
    if (fraction > 1)
        fraction = 1;
    char text[96];
    int n = snprintf(text, sizeof text, "%5.1f%%", fraction * 100);
    if (bytes > 0 && seconds > 0) {
        // Average since the start, not the current speed: 0.25 of 400 MiB in 10 seconds gives 10.0
        // MiB/s.
        const double rate = fraction * static_cast<double>(bytes) / seconds / (1024.0 * 1024.0);
        n += snprintf(text + n, sizeof text - n, "  %.1f MiB/s", rate);
    }
    // Assumes the rest runs at the average pace so far: 25% after 30 seconds gives 30 * 0.75 /
    // 0.25 = 90, "1m30s left". The test for a fraction above 0 also prevents a division by zero.
    if (fraction > 0 && seconds >= 1 && fraction < 1)
        n += snprintf(text + n, sizeof text - n, "  %s left",
                      duration_text(seconds * (1 - fraction) / fraction).c_str());
    else if (fraction < 1)
        n += snprintf(text + n, sizeof text - n, "  -- left");
    return text;
}

progress_meter::progress_meter(uint64_t bytes) : bytes_(bytes)
{
    // The quiet flag is read just here, so set_quiet() affects only meters constructed after it.
    if (g_quiet || isatty(STDERR_FILENO) != 1)
        return;
    worker_ = std::thread([this] {
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        do {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The carriage return redraws over the old line, and the escape sequence erases what a
            // longer one left behind.
            fprintf(stderr, "\r%s\033[K", progress_line(g_TaskStatus.GetProgress(), seconds, bytes_).c_str());
            fflush(stderr);
            drawn_ = true;
        } while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return done_; }));
    });
}

progress_meter::~progress_meter()
{
    if (!worker_.joinable())
        return;
    {
        // Without the lock, done_ could change between the worker's test and its sleep; the
        // notification would be lost and the join delayed by up to 500 ms.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    worker_.join();
    if (drawn_) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
    }
}

}  // namespace probe
