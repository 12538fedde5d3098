/*
 * Looks up one carvable format by extension and answers, outside the carving loop, whether a
 * buffer begins a file of it. Init has the format register its header checks in the global
 * registry, copies them into checkers and empties the registry again. Until Init has run there are
 * no checkers, so the buffer questions answer false. StartsFile compares signature bytes first and
 * asks a format's check only where they match.
 */
#include "kvfiletype.h"

#include <cstring>

#include "file_hint.h"
#include "logger.h"
#include "signature.h"

KVTypeChecker::KVTypeChecker(const std::vector<uint8_t>& signature_, uint32_t length_, uint32_t offset_,
                             header_check_fn check_, const std::string& type_name_,
                             boost::shared_ptr<KVFileList> found_files_)
    : signature(signature_),
      length(length_),
      offset(offset_),
      check(check_),
      type_name(type_name_),
      found_files(found_files_)
{
}

namespace {

// An empty record, made in place (its run list points at itself).
struct BlankRecord {
    carve_record record;
    BlankRecord()
    {
        // The order matters: zeroing after the clear would wipe the run list's pointers to itself.
        memset(&record, 0, sizeof record);
        clear_file_recovery(&record);
    }
};

}  // namespace

KVFileType::KVFileType(const std::string& extension) : found_files(new KVFileList), extension_(extension)
{
    // The table ends at the entry with a null hint; the first entry with the extension wins.
    for (const file_type_entry* e = file_type_list; e->hint != nullptr; ++e) {
        if (extension == e->hint->extension) {
            hint = e->hint;
            return;
        }
    }
    log_warning(">>> KVFileType constructor: unable to find file type");
    log_warning(extension);
}

std::string KVFileType::GetName() const
{
    return hint ? hint->extension : "";
}

int KVFileType::Init()
{
    if (hint == nullptr) {
        log_warning(">>> KVFileType::Init: trying to init an empty file type.");
        return 0;
    }
    if (checker_number_ != 0) {
        log_warning(">>. KVFileType::Init: wrong checker_number_, may cuased by multiple initializations");
        log_warning(extension_);
    }
    checker_number_ = 0;
    // The registry is shared and empty when its head points at itself. Entries left in it would be
    // collected below as checks of this format.
    if (file_check_plist.next != &file_check_plist) {
        log_warning(">>> KVFileType::Init: about to clean all checkers in file_check_plist.");
        log_warning(extension_);
        free_signature_registry();
    }
    format_stats scratch{};
    hint->register_fn(&scratch);
    if (file_check_plist.next == &file_check_plist) {
        log_error(">>> KVFileType::Init: Unable to init file_check_t");
        log_error(extension_);
        return 1;
    }
    for (const signature_entry* e = file_check_plist.next; e != &file_check_plist; e = e->next) {
        ++checker_number_;
        // The signature is copied because the registry entry is freed after the loop.
        std::vector<uint8_t> bytes;
        if (e->bytes != nullptr && e->length != 0)
            bytes.assign(e->bytes, e->bytes + e->length);
        signature_offsets.push_back(e->offset);
        signature_lengths.push_back(e->length);
        signatures.push_back(bytes);
        checkers.push_back(boost::shared_ptr<KVTypeChecker>(
            new KVTypeChecker(bytes, e->length, e->offset, e->check, extension_, found_files)));
        // Grows in step with checkers, so number n is index n - 1 here and CheckType need not walk
        // the list.
        checks_.push_back(e->check);
    }
    free_signature_registry();
    return 1;
}

// The signature bytes are not compared here; that is left to the caller. With three checkers
// collected, n may be 1 to 3, while 0 and 4 are logged and refused.
bool KVFileType::CheckType(const uint8_t* buffer, uint32_t size, const carve_record* current,
                           carve_record* candidate, uint32_t safe_only, int n)
{
    // Counted over all checkers collected, so that a second Init keeps the
    // numbers of the first.
    const int available = static_cast<int>(checkers.size());
    if (n < 1 || n > available || n > std::max(checker_number_, available)) {
        log_error(">>> KVFileType::CheckType: wrong checker No.");
        log_error("Input: " + std::to_string(n) + ", total checker number: " + std::to_string(checker_number_));
        return false;
    }
    // The scratch records are made once: a trace search asks for every
    // step of every type, and the records are over 2 KiB each. A check only
    // reads the open file; the candidate is emptied again, which touches its
    // few fields, not its name.
    if (current == nullptr)
        current = NoOpenFile();
    // One record per thread, so that parallel searches do not write into each other's candidate.
    thread_local BlankRecord scratch;
    if (candidate == nullptr) {
        clear_file_recovery(&scratch.record);
        scratch.record.start_extent = nullptr;
        scratch.record.carve_block_size = 0;
        candidate = &scratch.record;
    }
    const header_check_fn check = checks_[static_cast<size_t>(n - 1)];
    return check != nullptr && check(buffer, size, safe_only, current, candidate) != 0;
}

bool KVFileType::StartsFile(const uint8_t* buffer, uint32_t size, carve_record* candidate)
{
    if (buffer == nullptr)
        return false;
    int n = 0;
    for (const auto& checker : checkers) {
        // Counted before the test, so skipped checkers keep their number: if only the second
        // signature is in place, CheckType gets 2.
        ++n;
        if (InPlace(*checker, buffer, size) && CheckType(buffer, size, nullptr, candidate, 0, n))
            return true;
    }
    return false;
}

bool KVFileType::SignatureInPlace(const uint8_t* buffer, uint32_t size) const
{
    if (buffer == nullptr)
        return false;
    for (const auto& checker : checkers)
        if (InPlace(*checker, buffer, size))
            return true;
    return false;
}

bool KVFileType::InPlace(const KVTypeChecker& checker, const uint8_t* buffer, uint32_t size) const
{
    // Added in 64 bits: offset 0xFFFFFFFF with length 2 gives 0x100000001, not a wrapped 1 that
    // would pass the size test.
    const uint64_t end = static_cast<uint64_t>(checker.offset) + checker.length;
    // The size comparison keeps memcmp from reading past a signature registered with a length but
    // no bytes.
    return checker.length == 0 || (end <= size && checker.signature.size() == checker.length &&
                                   std::memcmp(buffer + checker.offset, checker.signature.data(), checker.length) == 0);
}

const carve_record* KVFileType::NoOpenFile()
{
    static const BlankRecord blank;
    return &blank.record;
}

int KVFileType::AddFile(boost::shared_ptr<KVFileDescriptor> file)
{
    if (!file)
        return 0;
    // The checkers hold this same list, so they see the added file too.
    found_files->push_back(file);
    return 1;
}
