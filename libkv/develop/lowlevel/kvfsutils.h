// The target file system as the engine and the GUI use it: every error
// becomes a report and a false result, never an exception.
#pragma once

#include <string>

// Creates `path` and every missing folder above it. True when the folder
// exists afterwards; false, after a report, when it does not (or when a file
// stands where it should be), with errno set.
bool CreateDirectories(const std::string& path);
bool PathExists(const std::string& path);
// Removes `path` and, for a folder, everything under it. True also when
// nothing was there.
bool RemoveAll(const std::string& path);
// Seconds added to stored Unix times when they are shown (times read in UTC+8).
int GetTimeZoneOffset();
