// The engine's usual way to report a problem: the text goes to the console and
// to the error or warning log, and the caller carries on with its own result.
#pragma once

#include <cstdint>
#include <string>

// kind 0 reports to the error log, 1 to the warning log, anything else to the
// debug log. Neither call fails or throws.
void ReportError(const std::string& text, bool toConsole, bool toLog, int kind);
void ReportWarning(const std::string& text, bool toConsole, bool toLog, int kind);

// How many errors ReportError has reported in this process: a driver without
// a window tells from it that a run met a failure.
uint64_t ReportedErrorCount();

void ReportToLog(int kind, const std::string& line);
void ReportToConsole(int kind, const std::string& line);
