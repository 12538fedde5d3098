// Shared pieces of the kvprobe commands.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "kvdirtree.h"
#include "kvdisk.h"
#include "kvpartition.h"

namespace probe {

// The engine's disk at `index` of `kvprobe devices`; null with a message on
// stderr when there is none.
boost::shared_ptr<KVDisk> engine_disk(const char* index);

// Line `line` (from 0) of the disk's partition list as the scan modes see it;
// null with a message on stderr when there is none.
boost::shared_ptr<KVPartition> engine_partition(const boost::shared_ptr<KVDisk>& disk, const char* line);

// Where the listing goes: the standard output as the program found it. The
// process's own standard output is sent to stderr, so that nothing else
// (an engine report, a library's message) lands in the listing.
FILE* listing();

// `text` with control characters, DEL and C1 controls escaped (\t, \n,
// \xNN; a backslash as \\), so a name from a damaged disk can neither split
// a listing line nor reach a terminal as an escape sequence.
std::string printable(const std::string& text);
// One name of a path, printable, with "/" escaped too (as \x2f): a "/"
// inside a name would read as a folder boundary.
std::string printable_component(const std::string& name);

// True, after a one-line message on stderr, when nothing may be copied into
// `folder`: it cannot be made or written, or it lies on the disk being
// recovered from. Checked before anything is scanned.
bool refuse_copy_target(const std::string& folder, const KVDisk* disk);

// The signal (SIGINT, SIGTERM) that asked the run to stop, or 0. The first
// one becomes the engine's stop request, so the step running ends cleanly;
// a second one ends the process at once, removing the file being written.
int stop_signal();

// After a command: the sectors of the device it read that could not be read,
// counted and the first runs named on stderr (every run in the log); 1 when
// there were any, else 0.
int report_unreadable();

// Prints what a copy achieved to stderr (`entries`: what it went through)
// and returns the exit status: 1 unless every file was copied whole.
int copy_summary(uint64_t entries, const KVCopyResult& copied);

// Status and detail texts of the engine go to stderr while one of these lives.
class status_to_stderr {
public:
    status_to_stderr();
    ~status_to_stderr();
    status_to_stderr(const status_to_stderr&) = delete;
    status_to_stderr& operator=(const status_to_stderr&) = delete;
};

// -q: no progress on stderr.
void set_quiet(bool quiet);

// "42.0%  310.5 MiB/s  1m20s left" for a step `fraction` done after `seconds`
// over `bytes` (0: no rate).
std::string progress_line(double fraction, double seconds, uint64_t bytes);

// While one lives, and standard error is a terminal and -q was not given, the
// engine's progress is redrawn on one line of stderr twice a second; the line
// is cleared when it goes. `bytes`: the size being read, for the rate.
class progress_meter {
public:
    explicit progress_meter(uint64_t bytes);
    ~progress_meter();
    progress_meter(const progress_meter&) = delete;
    progress_meter& operator=(const progress_meter&) = delete;

private:
    uint64_t bytes_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool drawn_ = false;
};

}  // namespace probe

// Commands living in their own files.
int cmd_carve(int argc, char** argv);
int cmd_ntfs_records(int argc, char** argv);
