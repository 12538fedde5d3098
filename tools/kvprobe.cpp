// kvprobe: runs the recovery engine without a window.
//
// Every output line is tab-separated, sizes and offsets in bytes, nothing else
// on stdout; messages go to stderr. Exit code 0 on success, 1 on a failure,
// 2 on a usage error.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "arch.h"
#include "disk.h"
#include "disk_cache.h"
#include "kvdirtree.h"
#include "kvfiledescriptor.h"
#include "kvprobe.h"
#include "kv_version.h"
#include "kvdisk.h"
#include "kverror.h"
#include "kvpartition.h"
#include "kvscanmodes.h"
#include "kvtaskstatus.h"
#include "logger.h"
#include "part_search.h"
#include "task_hooks.h"
#include "platform/device.h"
#include "platform/storage.h"

namespace {

// The caller picks the stream: help that was asked for goes to the listing and ends with status 0,
// while usage() sends the same text to standard error, so that a program reading the listing never
// takes it for rows.
void print_usage(FILE* out)
{
    fprintf(out,
            "usage: kvprobe [-q] <command> [arguments]\n"
            "       kvprobe -h | --help | -V | --version\n"
            "  devices    list the devices, numbered as every command numbers\n"
            "             them: index, path, size, sector size, model; a\n"
            "             listed entry that is left out is named on stderr\n"
            "  partitions <device index>\n"
            "             list the partitions of the disk's table:\n"
            "             order, offset, size, status, file system, label, info\n"
            "  search <device index>\n"
            "             search the disk for lost partitions (same columns);\n"
            "             progress goes to stderr\n"
            "  scan <mode> <device index> [partition] [--copy <folder>]\n"
            "             run a recovery mode: undelete, unformat, partrecovery,\n"
            "             deep, usb or recbin; [partition] is a line number of\n"
            "             kvprobe partitions (from 0; undelete, unformat, deep;\n"
            "             recbin reads every partition without one).\n"
            "             Prints every found entry: path, size, modification\n"
            "             time, deleted (0/1), verdict (whole, or why its\n"
            "             bytes may not be its own: overwritten, damaged,\n"
            "             partial, guessed; \"-\" for a folder); folders end\n"
            "             with \"/\". A partition without a readable file\n"
            "             system is named on stderr (exit status 1) when\n"
            "             nothing was found. With\n"
            "             --copy, every found file is copied under\n"
            "             <folder>/RecoveredData; a folder on the device\n"
            "             being recovered is refused (exit status 2).\n"
            "  carve <device index> [partition] [--copy <folder>]\n"
            "             carve the whole disk, or the free space of one\n"
            "             partition, as the deep scan does: name, disk offset\n"
            "             of the first block, size; --copy copies them into\n"
            "             <folder>.\n"
            "  ntfs-records <device index> <partition> [--deleted | --recycle]\n"
            "             the MFT records an NTFS scan returns (all by default,\n"
            "             the deleted ones with their folders, or the recycle\n"
            "             bin's): record, parent, deleted (0/1), size, name,\n"
            "             modification time (Unix seconds).\n"
            "  ntfs-records <device index> <partition> --copy <folder> <record>\n"
            "             copies one record's data into <folder>; prints nothing.\n"
            "Options:\n"
            "  -q         no progress on standard error\n"
            "  -h, --help print this text\n"
            "  -V, --version\n"
            "             print the version\n"
            "Set KV_DEVICE_TABLE=<ini> to scan image files instead of the machine's disks.\n");
}

// A usage error: the usage on standard error, exit status 2.
int usage()
{
    print_usage(stderr);
    return 2;
}

// The engine's device list; the entries it leaves out are named on stderr.
KVDiskList enumerate_devices()
{
    std::vector<std::string> skipped;
    KVDiskList disks = KVDisk::EnumDisks(&skipped);
    for (const std::string& line : skipped)
        fprintf(stderr, "kvprobe: %s\n", probe::printable(line).c_str());
    return disks;
}

// As in the other commands, argc counts only what follows the command's name, so argv[0] is the
// first argument and not the program. The index printed is the position in enumerate_devices(),
// the same list engine_disk() counts through.
int cmd_devices(int argc, char**)
{
    if (argc != 0)
        return usage();
    int index = 0;
    for (const auto& disk : enumerate_devices()) {
        const disk_record* d = disk->GetDiskRecord();
        fprintf(probe::listing(), "%d\t%s\t%llu\t%u\t%s\n", index++, probe::printable(d->device).c_str(),
                static_cast<unsigned long long>(d->disk_size), d->sector_size,
                probe::printable(d->model ? d->model : "").c_str());
    }
    // A table that cannot be read lists nothing: that is a failure, not an
    // empty machine.
    return plat::current_devices().unreadable ? 1 : 0;
}

// A value outside the known ones gives "?" and not a null pointer or an empty text, so the row
// keeps its status column.
const char* status_name(uint32_t status)
{
    switch (status) {
    case STATUS_DELETED: return "deleted";
    case STATUS_PRIMARY: return "primary";
    case STATUS_PRIMARY_BOOT: return "bootable";
    case STATUS_LOGICAL: return "logical";
    case STATUS_EXT: return "extended";
    case STATUS_EXT_IN_EXT: return "ext-in-ext";
    default: return "?";
    }
}

// An empty (null) list prints no row. The first column is the record's own order field; the
// partition argument of a scan counts positions from 0 instead (see engine_partition), so the two
// numbers need not agree.
void print_partitions(const partition_list_node* list)
{
    for (const partition_list_node* n = list; n != nullptr; n = n->next) {
        const partition_record* p = n->part;
        const char* fs = upart_type_name(p->upart_type);
        fprintf(probe::listing(), "%u\t%llu\t%llu\t%s\t%s\t%s\t%s\n", p->order,
                static_cast<unsigned long long>(p->part_offset), static_cast<unsigned long long>(p->part_size),
                status_name(p->status), fs ? fs : "Unknown", probe::printable(p->fsname).c_str(),
                probe::printable(p->info).c_str());
    }
}

// What reading the table left out, cut or refused, a line each on stderr.
void print_table_note(const disk_record* disk)
{
    // The note is split before it goes through printable(), which would turn its newlines into a
    // visible "\n". With "a\nbc", the first pass prints "a" and moves to 2; the second finds no
    // newline, takes the end (4), prints "bc" and moves to 5, which ends the loop. An empty note
    // prints nothing.
    const std::string note = disk->table_note;
    for (size_t at = 0, nl; at < note.size(); at = nl + 1) {
        nl = note.find('\n', at);
        if (nl == std::string::npos)
            nl = note.size();
        fprintf(stderr, "kvprobe: %s\n", probe::printable(note.substr(at, nl - at)).c_str());
    }
}

// Only the rows go to the listing; the notes and the table's type are messages. A disk without a
// partition table is no failure: it prints no rows, names the type "None" and returns 0.
int cmd_partitions(int argc, char** argv)
{
    if (argc != 1)
        return usage();
    const boost::shared_ptr<KVDisk> device = probe::engine_disk(argv[0]);
    if (!device)
        return 1;
    disk_record* disk = device->GetDiskRecord();
    const part_list_ptr list(read_partition_table_auto(disk));
    print_partitions(list.get());
    print_table_note(disk);
    fprintf(stderr, "kvprobe: partition table: %s\n", disk->arch ? disk->arch->name : "None");
    return 0;
}

// Serves as both the status and the detail hook. A null text becomes an empty line, since a
// std::string must not be built from a null pointer.
void print_detail(const char* text)
{
    fprintf(stderr, "%s\n", probe::printable(text ? text : "").c_str());
}

int hook_is_stop_requested()
{
    return g_TaskStatus.IsStopRequested() ? 1 : 0;
}

void hook_set_stop_requested(int requested)
{
    g_TaskStatus.SetStopRequested(requested != 0);
}

// The record layer's texts go to stderr; its stop tests see the engine's
// stop request (a signal sets it).
task_hooks stderr_hooks(bool details)
{
    // The empty braces set the members to null first, so a hook not filled in below, such as the
    // detail text when `details` is false, is null and not a stray pointer.
    task_hooks hooks{};
    hooks.set_status_text = print_detail;
    if (details)
        hooks.set_detail_text = print_detail;
    hooks.is_stop_requested = hook_is_stop_requested;
    hooks.set_stop_requested = hook_set_stop_requested;
    return hooks;
}

int cmd_search(int argc, char** argv)
{
    if (argc != 1)
        return usage();
    const boost::shared_ptr<KVDisk> device = probe::engine_disk(argv[0]);
    if (!device)
        return 1;
    disk_record* disk = device->GetDiskRecord();
    const part_list_ptr known(read_partition_table_auto(disk));
    // Declared outside the block because the result must outlive the meter and the hooks. Those
    // end with the block, the meter first and then the hooks, before the first row is printed.
    // `known` stays alive for the whole search, which is given its bare pointer.
    part_list_ptr found;
    {
        // The search reports through the record layer's hooks; the meter
        // reads the engine's task status they feed.
        probe::status_to_stderr status;
        probe::progress_meter meter(disk->disk_size);
        found.reset(search_part_api(disk, known.get(), 0, 0, 0, 1, 1));
    }
    print_partitions(found.get());
    return 0;
}

// The trees of a scan, entry by entry, depth first; with a stack of its own,
// since a tree from a damaged disk can be deeper than the thread's.
void print_tree(const KVFileDescriptor* top)
{
    // One folder on the way down, with the place to resume at. `folder` is a bare pointer: for a
    // folder below the top it stays valid because the level beneath on the stack still holds that
    // child in `children`.
    struct Level {
        const KVFileDescriptor* folder;
        std::vector<boost::shared_ptr<KVFileDescriptor>> children;
        size_t next;
        std::string path;  // as printed, up to and with the "/" after the folder
    };
    // Copies the child list into a vector, so that `next` can be a plain index that stays right
    // when the stack grows and moves its levels.
    auto levelOf = [](const KVFileDescriptor* folder, const std::string& path) {
        const KVFileList children = KVDirTree::GetChildren(folder);
        return Level{folder, {children.begin(), children.end()}, 0, path};
    };
    // The tree's own name holds "/" between its levels ("FAT/丢失的文件");
    // every name below it came from the disk and is one path component.
    std::vector<Level> stack;
    // The top folder itself gets no row here; cmd_scan prints the tree's row before calling. For a
    // tree "NTFS" holding the folder "docs" with a.txt in it, the rows from here are "NTFS/docs/"
    // and then "NTFS/docs/a.txt".
    stack.push_back(levelOf(top, probe::printable(top->GetName()) + "/"));
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.children.size()) {
            stack.pop_back();
            continue;
        }
        // `next` moves on before the child is entered, so that when the child's level is popped
        // this one continues with the following sibling. The pointer is copied because `level` may
        // be left dangling by the push below.
        const boost::shared_ptr<KVFileDescriptor> child = level.children[level.next++];
        const std::string name = probe::printable_component(child->GetName());
        fprintf(probe::listing(), "%s%s%s\t%llu\t%d\t%d\t%s\n", level.path.c_str(), name.c_str(),
                child->IsFolder() ? "/" : "", static_cast<unsigned long long>(child->GetFileSize()),
                child->GetModifyTime(), child->IsDeleted() ? 1 : 0,
                child->IsFolder() ? "-" : VerdictText(child->GetVerdict()).c_str());
        // A folder that turns up among its own children is printed but not entered; entering it
        // would push the same level again without end.
        if (child->IsFolder() && child.get() != level.folder) {
            const std::string path = level.path + name + "/";
            stack.push_back(levelOf(child.get(), path));  // `level` is not used after this
        }
    }
}

// Says on stderr what the listing alone cannot tell of a scan: that the
// partition holds no file system it reads (1: nothing could be found there),
// or that records were found damaged on the way (0).
int report_outcome(const ScanResult& result, const KVPartition* part, const char* part_arg)
{
    // The count has its own type, which need not match "%llu" on every platform; the cast makes
    // the format right.
    const auto damaged = static_cast<unsigned long long>(result.damagedRecords);
    switch (result.outcome) {
    case ScanOutcome::NoFileSystem: {
        if (part == nullptr) {
            fprintf(stderr, "kvprobe: no readable file system on any partition of this device\n");
            return 1;
        }
        // From here `part` is set, and cmd_scan sets it only from a partition argument, so
        // `part_arg` is not null when it is printed below.
        const partition_record* record = part->GetPartRecord();
        const uint32_t type = record != nullptr ? record->upart_type : UP_UNK;
        // The default stands for a partition of unknown type. A FAT or NTFS one is of a kind that
        // is read, so the trouble lies in opening the volume; any other type that has a name is
        // reported as one that is not read.
        std::string why = "no FAT or NTFS volume recognised, nor a backup boot sector of one";
        if (part->IsFAT() || type == UP_NTFS)
            why = "its " + part->GetTypeName() + " volume cannot be opened";
        else if (type != UP_UNK && upart_type_name(type) != nullptr)
            why = std::string(upart_type_name(type)) + " volumes are not read";
        fprintf(stderr, "kvprobe: no readable file system on partition %s: %s\n", probe::printable(part_arg).c_str(),
                why.c_str());
        return 1;
    }
    case ScanOutcome::RecordsDamaged:
        fprintf(stderr, "kvprobe: nothing found; %llu damaged record(s) met: what they held could not be listed\n",
                damaged);
        return 0;
    case ScanOutcome::Found:
        if (damaged != 0)
            fprintf(stderr, "kvprobe: %llu damaged record(s) met: what they held could not be listed\n", damaged);
        return 0;
    case ScanOutcome::NothingFound:
        return 0;
    }
    return 0;
}

// Arguments are checked from the cheapest to the dearest: the mode and the options first, then the
// device, the copy folder and the partition, and only then does the scan start. A wrong call gives
// 2, a device or partition that does not exist gives 1.
int cmd_scan(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string mode_name = argv[0];
    ScanMode mode;
    if (!ScanModeByName(mode_name, &mode)) {
        fprintf(stderr, "kvprobe: unknown mode '%s'\n", probe::printable(mode_name).c_str());
        return 2;
    }
    const char* part_arg = nullptr;
    std::string copy_to;
    bool copy = false;
    // The options and the partition may come in either order. "--copy" takes the next argument
    // whatever it looks like; as the last argument, or given twice, it falls through to the error.
    // So do a second partition and one that starts with "-", such as "-1".
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--copy") == 0 && !copy && i + 1 < argc) {
            copy = true;
            copy_to = argv[++i];
        } else if (part_arg == nullptr && argv[i][0] != '-') {
            part_arg = argv[i];
        } else {
            fprintf(stderr, "kvprobe: unexpected '%s'\n", argv[i]);
            return usage();
        }
    }
    boost::shared_ptr<KVDisk> disk = probe::engine_disk(argv[1]);
    if (!disk)
        return 1;
    // Refused before anything is scanned or written.
    if (copy && probe::refuse_copy_target(copy_to, disk.get()))
        return 2;
    // The partitions handed to the scan along with the disk. It is the full list unless a
    // recycle-bin scan names one partition, which narrows it below.
    KVPartitionList parts = disk->GetPartitions();
    boost::shared_ptr<KVPartition> part;
    if (part_arg != nullptr) {
        part = probe::engine_partition(disk, part_arg);
        if (!part)
            return 1;
    }
    // Tested apart from the argument loop, because whether a missing partition is an error depends
    // on the mode; the recycle-bin mode, for one, takes either.
    const bool needs_partition = mode == ScanMode::Undelete || mode == ScanMode::Unformat || mode == ScanMode::Deep;
    if (needs_partition && !part) {
        fprintf(stderr, "kvprobe: mode %s needs a partition\n", mode_name.c_str());
        return 2;
    }

    // The recycle-bin scan of one partition reads that one alone.
    if (mode == ScanMode::Recbin && part)
        parts = {part};

    // Lives until the function returns, so the hooks are in place during the copy as well. The
    // meter has a block of its own and is gone before the listing starts.
    probe::status_to_stderr status;
    KVDirTreeList trees;
    ScanResult result;
    {
        probe::progress_meter meter(part ? part->GetSize() : disk->GetDiskRecord()->disk_size);
        // The USB mode always reads the whole disk.
        RunScanMode(mode, trees, mode == ScanMode::USB ? nullptr : part.get(), disk.get(), parts, &result);
    }
    // Each tree opens with a row of its own in the form of a folder's: size, time and deleted as 0
    // and "-" for the verdict, so a reader can split it like the rest.
    for (const auto& tree : trees) {
        fprintf(probe::listing(), "%s/\t0\t0\t0\t-\n", probe::printable(tree->GetName()).c_str());
        print_tree(tree->GetRoot().get());
    }
    // The listing is whole on its way before the copy starts: a copy that
    // is cut short does not take it along.
    fflush(probe::listing());
    if (report_outcome(result, part.get(), part_arg) != 0)
        return 1;
    // A scan that was stopped still lists what it found but copies nothing. The 0 is not the final
    // status then: main() sees the signal and returns 128 plus its number.
    if (copy_to.empty() || probe::stop_signal() != 0)
        return 0;

    // The copy is meant to take the whole listing, so the entries are marked before the trees are
    // handed over.
    for (const auto& tree : trees)
        tree->SetAllChecked(true);
    KVCopyResult copied;
    const uint64_t n = RecoverDirTreeList(trees, copy_to + "/RecoveredData", &copied);
    // The same status as the refusal before the scan: the engine makes its own test of the target
    // when the copy starts.
    if (copied.onSource)
        return 2;  // the engine said why
    return probe::copy_summary(n, copied);
}

// Written by the signal handler and read by the normal flow, hence this type, which C and C++
// allow a handler to store to. 0 means that no signal has come.
volatile sig_atomic_t g_stop_signal = 0;
// Null until main() has set it up, and left null if that fails; listing() then falls back to
// standard output.
FILE* g_listing = nullptr;
// The device a command read: its unreadable sectors are told at the end.
boost::shared_ptr<KVDisk> g_read_disk;

// The first signal only leaves a mark, and the running work ends at its next stop test, so main()
// can still flush the listing. SIGINT and SIGTERM count together: one after the other is a second
// signal. That one is raised again with its default action, but is held back while its own handler
// runs, so the process ends when the handler returns.
void on_stop_signal(int sig)
{
    if (g_stop_signal != 0) {
        // The second one: the file being written is not whole and goes
        // with the process.
        RemoveFileBeingCopied();
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    g_stop_signal = sig;
    // A lock-free atomic store: safe here.
    g_TaskStatus.SetStopRequested(true);
}

}  // namespace

namespace probe {

// Returns an empty pointer after saying why. The whole text must be a number in range: "1x" stops
// at the "x", an empty text leaves `end` at the start, and a number too large for long comes back
// as LONG_MAX, which is past the end of the list. The devices are listed before the test because
// the upper bound is their count.
boost::shared_ptr<KVDisk> engine_disk(const char* index)
{
    char* end = nullptr;
    const long i = strtol(index, &end, 10);
    KVDiskList disks = enumerate_devices();
    if (*end != '\0' || end == index || i < 0 || static_cast<size_t>(i) >= disks.size()) {
        fprintf(stderr, "kvprobe: no device with index '%s' (see kvprobe devices)\n", index);
        return {};
    }
    // The global shares ownership, so the disk is still there for report_unreadable() after the
    // command has returned; main() lets go of it.
    g_read_disk = *std::next(disks.begin(), i);
    return g_read_disk;
}

// Returns 1 when sectors could not be read, 0 when there were none or when no device was opened,
// as after a failed index.
int report_unreadable()
{
    if (!g_read_disk || g_read_disk->GetDiskRecord() == nullptr)
        return 0;
    disk_record* disk = g_read_disk->GetDiskRecord();
    const auto runs = disk_unreadable_runs(disk);
    if (runs.empty())
        return 0;
    uint64_t sectors = 0;
    std::string shown;
    constexpr size_t kShown = 8;
    for (size_t k = 0; k < runs.size(); ++k) {
        const auto& [first, last] = runs[k];
        // Both ends belong to the run: 10 to 12 is three sectors and is shown as "10-12", while a
        // run of one sector is shown as a single number.
        sectors += last - first + 1;
        const std::string run = std::to_string(first) + (last != first ? "-" + std::to_string(last) : "");
        if (k < kShown)
            shown += (k == 0 ? "" : ", ") + run;
        // The whole map goes to the log.
        log_warning("unreadable sectors of " + std::string(disk->device ? disk->device : "?") + ": " + run);
    }
    // The count of sectors covers the runs that are not shown too. Ten runs give eight in the
    // message and " and 2 more run(s)".
    if (runs.size() > kShown)
        shown += " and " + std::to_string(runs.size() - kShown) + " more run(s)";
    fprintf(stderr, "kvprobe: %llu sector(s) of %u bytes could not be read (read as zeros): %s\n",
            static_cast<unsigned long long>(sectors), disk->sector_size, shown.c_str());
    return 1;
}

// Reads its number by the same rules as engine_disk() and counts positions in the disk's own list.
// The pointer returned shares ownership, so it stays valid once the local list is gone.
boost::shared_ptr<KVPartition> engine_partition(const boost::shared_ptr<KVDisk>& disk, const char* line)
{
    KVPartitionList parts = disk->GetPartitions();
    char* end = nullptr;
    const long i = strtol(line, &end, 10);
    if (*end != '\0' || end == line || i < 0 || static_cast<size_t>(i) >= parts.size()) {
        fprintf(stderr, "kvprobe: no partition '%s' on this device (see kvprobe partitions)\n", line);
        return {};
    }
    return *std::next(parts.begin(), i);
}

status_to_stderr::status_to_stderr()
{
    task_hooks hooks = stderr_hooks(true);
    task_hooks_install(&hooks);
}

// Installs null and not an earlier set of hooks, so the lives of two of these objects should not
// overlap.
status_to_stderr::~status_to_stderr()
{
    task_hooks_install(nullptr);
}

FILE* listing()
{
    return g_listing != nullptr ? g_listing : stdout;
}

// Makes any text fit one field of one line. The backslash is doubled, so a name that really holds
// "\t" as two characters prints as "\\t" and cannot be mistaken for a tab. Other control bytes
// become hex: 0x1b gives "\x1b", from the high half 1 and the low half 11.
std::string printable(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    for (size_t i = 0; i < text.size(); ++i) {
        // char may be signed; without the cast, bytes from 0x80 up would be negative, pass the
        // test for below 0x20 and have names in UTF-8 escaped to pieces.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            escape(c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F: C1 controls (CSI among them) in UTF-8.
            escape(c);
            // Takes the second byte along, so the pair c2 9b becomes "\xc2\x9b". The pair c2 a0 is
            // outside the range and goes through as it is, like other bytes from 0x80 up.
            escape(static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The slash is replaced after printable() has run; the other way round, the backslash of "\x2f"
// would be doubled. A name "a/b" prints as "a\x2fb", so a bare "/" in a path is a separator and
// not part of a disk's name.
std::string printable_component(const std::string& name)
{
    std::string out;
    for (char c : printable(name))
        if (c == '/')
            out += "\\x2f";
        else
            out += c;
    return out;
}

// True means refused, with the reason already on stderr. Whether the folder can be used at all is
// asked first, and only then whether it lies on the source.
bool refuse_copy_target(const std::string& folder, const KVDisk* disk)
{
    const std::string problem = plat::copy_folder_problem(folder);
    if (!problem.empty()) {
        fprintf(stderr, "kvprobe: cannot copy into %s: %s\n", printable(folder).c_str(), printable(problem).c_str());
        return true;
    }
    if (!CopyTargetOnSource(folder, disk))
        return false;
    fprintf(stderr, "kvprobe: refusing to copy into %s: it lies on %s, the device being recovered\n",
            printable(folder).c_str(), printable(disk->GetDeviceName()).c_str());
    return true;
}

// Returns the exit status: 1 as soon as one file failed, was cut, is not whole or was left out,
// even if the rest came back. `entries` is only shown and has no part in this. The tests search
// this line for its counts and wording, so a change of the text must be made there too.
int copy_summary(uint64_t entries, const KVCopyResult& copied)
{
    auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    fprintf(stderr,
            "kvprobe: %llu entries gone through, %llu files copied, %llu copied but overwritten, %llu copied but "
            "guessed, %llu copied but damaged, %llu partly (unreadable parts as zeros, or cut short), %llu failed, "
            "%llu not copied (target full), %llu not copied (stopped)\n",
            n(entries), n(copied.copied), n(copied.overwritten), n(copied.guessed), n(copied.damaged),
            n(copied.partial), n(copied.failed), n(copied.notTried), n(copied.skipped));
    if (copied.error != 0)
        fprintf(stderr, "kvprobe: the copy ended early: %s\n", strerror(copied.error));
    if (copied.stopped)
        fprintf(stderr, "kvprobe: the copy was stopped; the files written so far are whole\n");
    return copied.failed != 0 || copied.partial != 0 || copied.NotWhole() != 0 || copied.notTried != 0 ||
                   copied.skipped != 0 || copied.error != 0 || copied.stopped
               ? 1
               : 0;
}

int stop_signal()
{
    return g_stop_signal;
}

}  // namespace probe

namespace {

// A command's name as typed and the function behind it, which gets the arguments after the name
// and returns the exit status.
struct command {
    const char* name;
    int (*run)(int argc, char** argv);
};

const command kCommands[] = {
    {"devices", cmd_devices},
    {"partitions", cmd_partitions},
    {"search", cmd_search},
    {"scan", cmd_scan},
    {"carve", cmd_carve},
    {"ntfs-records", cmd_ntfs_records},
};

}  // namespace

int main(int argc, char** argv)
{
    // The listing keeps the real standard output; whatever else writes to
    // standard output goes to stderr.
    const int listing_fd = dup(STDOUT_FILENO);
    // If either step fails, g_listing stays null and standard output is left alone, so the listing
    // still comes out where it should. Standard output is turned to stderr only once the copy of
    // it is ready for use.
    if (listing_fd >= 0) {
        g_listing = fdopen(listing_fd, "w");
        if (g_listing != nullptr)
            dup2(STDERR_FILENO, STDOUT_FILENO);
        else
            close(listing_fd);
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = 0;  // a second signal ends the process (see the handler)
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // Options are read only up to the first argument without a "-". A "-q" after the command is
    // not seen here; it goes to the command as one of its arguments.
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        const char* option = argv[first];
        if (strcmp(option, "-h") == 0 || strcmp(option, "--help") == 0) {
            print_usage(probe::listing());
            // The flush is what shows whether the text got out, for instance on a full disk;
            // without it the status would be 0 regardless.
            return fflush(probe::listing()) == 0 ? 0 : 1;
        }
        if (strcmp(option, "-V") == 0 || strcmp(option, "--version") == 0) {
            fprintf(probe::listing(), "kvprobe %s\n", KV_VERSION);
            return fflush(probe::listing()) == 0 ? 0 : 1;
        }
        if (strcmp(option, "-q") == 0 || strcmp(option, "--quiet") == 0) {
            probe::set_quiet(true);
            continue;
        }
        fprintf(stderr, "kvprobe: unknown option '%s'\n", option);
        return usage();
    }
    if (first >= argc)
        return usage();
    const command* chosen = nullptr;
    for (const command& c : kCommands)
        if (strcmp(argv[first], c.name) == 0)
            chosen = &c;
    if (chosen == nullptr) {
        fprintf(stderr, "kvprobe: unknown command '%s'\n", argv[first]);
        return usage();
    }
    // For "kvprobe -q scan undelete 0 0", argc is 6 and `first` is 2, so the command gets 3
    // arguments starting at "undelete".
    int status = chosen->run(argc - first - 1, argv + first + 1);
    // From here on a later finding only turns a 0 into a 1; a status the command gave itself, such
    // as 2 for a usage error, is kept. A stop signal is the exception.
    if (fflush(probe::listing()) != 0 && status == 0) {
        fprintf(stderr, "kvprobe: the listing could not be written: %s\n", strerror(errno));
        status = 1;
    }
    // Goes before the remaining reports and replaces the command's status by the shell's
    // convention: SIGINT (2) gives 130, SIGTERM (15) gives 143.
    if (probe::stop_signal() != 0) {
        fprintf(stderr, "kvprobe: stopped by signal %d\n", static_cast<int>(probe::stop_signal()));
        return 128 + probe::stop_signal();
    }
    // The call stands first in the condition because it also prints the report; behind `status ==
    // 0` it would be silent after a failed command.
    if (probe::report_unreadable() != 0 && status == 0)
        status = 1;
    // Released only after the report above has used it, and here instead of when the program's
    // globals are destroyed.
    g_read_disk.reset();
    if (status == 0 && ReportedErrorCount() > 0) {
        fprintf(stderr, "kvprobe: the engine reported %llu error(s)\n",
                static_cast<unsigned long long>(ReportedErrorCount()));
        status = 1;
    }
    return status;
}
