// The target file system as the engine and the GUI use it: every error
// becomes a report and a false result, never an exception.
#pragma once

#include <ctime>
#include <string>

// Creates `path` and every missing folder above it. True when the folder
// exists afterwards; false, after a report, when it does not (or when a file
// stands where it should be), with errno set.
bool CreateDirectories(const std::string& path);
bool PathExists(const std::string& path);
// Removes `path` and, for a folder, everything under it. True also when
// nothing was there.
bool RemoveAll(const std::string& path);
// Seconds to add to the Unix time `when` to read it as the machine's local
// time: the offset of its time zone at that moment, daylight saving included.
int GetTimeZoneOffset(time_t when);
