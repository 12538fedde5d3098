// kvprobe ntfs-records: the NTFS reader's record scans, one line per record,
// and the copy-out of one record's data.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kvcontentcheck.h"
#include "kvdirtree.h"
#include "kvfiledescriptor.h"
#include "kvntfsmftrecord.h"
#include "kvntfspartition.h"
#include "kvprobe.h"
#include "kvverdict.h"

namespace {

// Returns the status for a malformed command line, 2, so callers can write "return usage()".
// Failures met on the disk or volume return 1 instead.
int usage()
{
    fprintf(stderr,
            "usage: kvprobe ntfs-records <device index> <partition line> [--deleted | --recycle]\n"
            "       kvprobe ntfs-records <device index> <partition line> --copy <folder> <record>\n");
    return 2;
}

// Six tab-separated columns: record number, parent record number, deleted flag as 1 or 0, size,
// name, modification time. The name goes through printable(), so a tab or newline in it cannot add
// a column or a line.
void print_record(const KVNTFSMFTRecord& r)
{
    fprintf(probe::listing(), "%lld\t%lld\t%d\t%llu\t%s\t%d\n", static_cast<long long>(r.GetRecordNumber()),
            static_cast<long long>(r.GetParentRecordNumber()), r.IsDeleted() ? 1 : 0,
            static_cast<unsigned long long>(r.GetFileSize()), probe::printable(r.GetName()).c_str(),
            r.GetModificationTime());
}

// A record number: decimal digits only, below 2^48.
bool parse_record_number(const char* text, uint64_t* out)
{
    if (text == nullptr || *text == '\0')
        return false;
    // strtoull alone would accept leading blanks, a sign or trailing text; "-1" would wrap to a
    // huge value and "12x" would read as 12.
    for (const char* p = text; *p != '\0'; ++p)
        if (*p < '0' || *p > '9')
            return false;
    // strtoull reports overflow only through errno and never clears it, so an older error would
    // otherwise reject a good number. 99999999999999999999 sets ERANGE here; 281474976710656
    // (2^48) converts but fails the range check.
    errno = 0;
    const unsigned long long n = strtoull(text, nullptr, 10);
    if (errno != 0 || n >= (1ull << 48))
        return false;
    *out = n;
    return true;
}

// Returns the exit status. Each check that ends the run early comes before CopyFileTo, so a
// rejected record never gets as far as the copy into the folder.
int copy_record(KVNTFSPartition* ntfs, const std::string& folder, uint64_t number)
{
    if (ntfs->Init() != 0) {
        fprintf(stderr, "kvprobe: the NTFS volume does not open\n");
        return 1;
    }
    auto record = boost::shared_ptr<KVNTFSMFTRecord>(new KVNTFSMFTRecord());
    const int r = ntfs->ReadMFTRecord(number, *record);
    // The order matters: IsDirectory() is asked only when the read succeeded, as a failed read
    // leaves no record to rely on. The message below tests r in the same way, so "a folder"
    // remains for r >= 0.
    if (r < 0 || record->IsDirectory()) {
        fprintf(stderr, "kvprobe: record %llu is %s\n", static_cast<unsigned long long>(number),
                r == -2 ? "no sound MFT record" : r < 0 ? "unreadable or without a parent" : "a folder");
        return 1;
    }
    // Deleted or not as the scans tell it: by the $MFT bitmap.
    record->SetDeleted(ntfs->RecordInUse(number) == 0);
    KVFileDescriptor file(record);
    if (file.IsCorrupted()) {
        fprintf(stderr, "kvprobe: the data of record %llu cannot be delivered (corrupted)\n",
                static_cast<unsigned long long>(number));
        return 1;
    }
    // What the volume says of its clusters now, as a scan would judge it.
    InstallContentCheck();
    // Runs after SetDeleted and before the copy, so the judgement sees the deleted state taken
    // from the bitmap.
    JudgeFoundFiles(std::vector<KVFileDescriptor*>{&file}, ntfs, KVJudgeScope::DeletedFiles);
    KVCopyResult copied;
    KVCopyContext ctx;
    if (file.CopyFileTo(folder, &ctx) == 0) {
        copied.CountWritten(file, ctx.shortRead);
    } else if (ctx.stopped) {
        // A stop counts the file as skipped, not failed, and prints no error here.
        copied.stopped = true;
        ++copied.skipped;
    } else {
        // ctx.error may be 0 on a failed copy; the message then leaves out the colon and the
        // strerror text.
        const int err = ctx.error;
        ++copied.failed;
        fprintf(stderr, "kvprobe: copying record %llu into %s failed%s%s\n", static_cast<unsigned long long>(number),
                probe::printable(folder).c_str(), err != 0 ? ": " : "", err != 0 ? strerror(err) : "");
    }
    return probe::copy_summary(1, copied);
}

}  // namespace

int cmd_ntfs_records(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    enum class Mode { All, Deleted, Recycle, Copy } mode = Mode::All;
    std::string folder;
    uint64_t number = 0;
    for (int i = 2; i < argc; ++i) {
        // An option must come last: once a mode is set, any further argument is a usage error, so
        // two options cannot be combined.
        if (mode != Mode::All)
            return usage();
        if (strcmp(argv[i], "--deleted") == 0) {
            mode = Mode::Deleted;
        } else if (strcmp(argv[i], "--recycle") == 0) {
            // Needs two more arguments: with argc 5 and i 2, argv[3] is the folder and argv[4] the
            // record. With fewer, control falls to the usage error.
            mode = Mode::Recycle;
        } else if (strcmp(argv[i], "--copy") == 0 && i + 2 < argc) {
            mode = Mode::Copy;
            folder = argv[i + 1];
            if (!parse_record_number(argv[i + 2], &number)) {
                fprintf(stderr, "kvprobe: '%s' is no record number\n", argv[i + 2]);
                return 2;
            }
            // Steps over the folder and the record; the loop's own ++i passes the option itself.
            i += 2;
        } else {
            return usage();
        }
    }

    boost::shared_ptr<KVDisk> disk = probe::engine_disk(argv[0]);
    if (!disk)
        return 1;
    boost::shared_ptr<KVPartition> part = probe::engine_partition(disk, argv[1]);
    if (!part)
        return 1;
    // A borrowed pointer: part owns the object and must outlive every use of ntfs.
    auto* ntfs = dynamic_cast<KVNTFSPartition*>(part.get());
    if (ntfs == nullptr || !part->IsNTFS()) {
        fprintf(stderr, "kvprobe: partition %s is not NTFS\n", argv[1]);
        return 1;
    }

    if (mode == Mode::Copy && probe::refuse_copy_target(folder, disk.get()))
        return 2;
    probe::status_to_stderr status;
    if (mode == Mode::Copy)
        return copy_record(ntfs, folder, number);
    KVNTFSMFTRecordList records;
    int found = -1;
    switch (mode) {
    case Mode::Deleted: found = ntfs->ScanDeletedFileRecords(records); break;
    case Mode::Recycle: found = ntfs->ScanRecycleBin(records); break;
    // Only Mode::All gets here, since Copy has already returned.
    default: found = ntfs->ScanFileRecords(records, 0); break;
    }
    // Only a negative result is a failure; a scan that finds nothing prints no lines and still
    // returns 0.
    if (found < 0) {
        fprintf(stderr, "kvprobe: the NTFS volume or its $MFT bitmap does not open\n");
        return 1;
    }
    for (const auto& r : records)
        print_record(*r);
    return 0;
}
