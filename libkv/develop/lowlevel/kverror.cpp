/*
 * Sends error and warning lines to the console, the log or both, and keeps a process-wide count of
 * errors. The prefix comes from the function called, but the log level comes from kind alone, so
 * an error reported with kind 1 is logged as a warning.
 */
#include "kverror.h"

#include <atomic>
#include <cstdio>

#include "logger.h"

namespace {

std::atomic<uint64_t> g_errors{0};

void report(const std::string& line, bool toConsole, bool toLog, int kind)
{
    if (toConsole)
        ReportToConsole(kind, line);
    if (toLog)
        ReportToLog(kind, line);
}

}  // namespace

void ReportError(const std::string& text, bool toConsole, bool toLog, int kind)
{
    // Counted even when both outputs are off. Relaxed order is enough because no other data is
    // published through this counter.
    g_errors.fetch_add(1, std::memory_order_relaxed);
    report("ERROR:" + text, toConsole, toLog, kind);
}

void ReportWarning(const std::string& text, bool toConsole, bool toLog, int kind)
{
    report("Warning:" + text, toConsole, toLog, kind);
}

uint64_t ReportedErrorCount()
{
    return g_errors.load(std::memory_order_relaxed);
}

void ReportToLog(int kind, const std::string& line)
{
    switch (kind) {
    case 0:
        log_error("Report an error:" + line);
        break;
    case 1:
        log_warning("Report an warning:" + line);
        break;
    default:
        log_debug("Undefined report from KVError:" + line);
        break;
    }
}

void ReportToConsole(int /*kind*/, const std::string& line)
{
    // One write per line keeps lines from several threads whole on stdout.
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Flushed so the line shows at once even when stdout is a buffered pipe or file.
    std::fflush(stdout);
}
