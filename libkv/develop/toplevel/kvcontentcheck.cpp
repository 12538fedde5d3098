#include "kvcontentcheck.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "carve_loop.h"
#include "file_hint.h"
#include "kvfiletype.h"
#include "kvtaskstatus.h"
#include "kvverdict.h"
#include "vfile.h"

namespace {

// What the header checks are shown: the loop's read window at a file's start.
constexpr uint32_t kHeadWindow = 65536;
// What is read first of every file: the judged formats' signatures lie in
// it, so that a file that begins none is passed over after one small read.
constexpr uint32_t kProbe = 4096;
// The block the checks judge the file by, and the zeros read past its end
// for checks that look ahead (a PDF's line end, a record cut by the window).
constexpr uint32_t kBlock = 4096;
constexpr uint64_t kSlack = 2 * kBlock;
// A first sector of zeros is no start of any judged format.
constexpr uint32_t kStartSector = 512;

struct JudgedFormat {
    const file_hint* hint;
    // Readers pass over bytes after the end the checks find: a camera's
    // trailer after a picture's end marker, free sectors after a compound
    // file's last used one, bytes after a PDF's last end-of-file line.
    bool trailing_bytes;
};

const JudgedFormat kFormats[] = {
    {&jpg_hint, true},  {&png_hint, false}, {&gif_hint, false}, {&bmp_hint, false},
    {&tif_hint, false}, {&zip_hint, false}, {&pdf_hint, true},  {&doc_hint, true},
    {&mov_hint, false}, {&riff_hint, false}, {&mkv_hint, false},
};

// Other names of the formats' own extensions.
const struct {
    const char* name;
    const char* extension;
} kAliases[] = {{"jpeg", "jpg"}, {"jpe", "jpg"}, {"jfif", "jpg"}, {"tiff", "tif"}};

struct Checker {
    const JudgedFormat* format;
    std::unique_ptr<KVFileType> type;
};

// The header checks of every judged format, collected once.
const std::vector<Checker>& Checkers()
{
    static std::vector<Checker> checkers;
    static std::once_flag once;
    std::call_once(once, [] {
        for (const JudgedFormat& f : kFormats) {
            std::unique_ptr<KVFileType> type(new KVFileType(f.hint->extension));
            if (type->Init() != 0)
                checkers.push_back({&f, std::move(type)});
        }
    });
    return checkers;
}

std::string LowerExtension(const KVFileDescriptor& file)
{
    std::string ext = file.GetExtension();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const auto& alias : kAliases)
        if (ext == alias.name)
            return alias.extension;
    return ext;
}

struct Start {
    const JudgedFormat* format = nullptr;
    carve_record record;
};

// The judged format that begins `head` (kHeadWindow bytes), with the record
// its header check opened.
bool FindStart(const uint8_t* head, Start& start)
{
    memset(&start.record, 0, sizeof start.record);
    clear_file_recovery(&start.record);
    for (const Checker& c : Checkers()) {
        if (c.type->StartsFile(head, kHeadWindow, &start.record)) {
            start.format = c.format;
            return true;
        }
    }
    return false;
}

bool AllZeros(const uint8_t* bytes, uint64_t size)
{
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

// The first `count` bytes at `offset` of `bytes`, zeros past its end.
bool ReadHead(const byte_source& bytes, uint64_t offset, std::vector<uint8_t>& head, uint32_t count = kHeadWindow)
{
    head.assign(count, 0);
    const uint64_t size = bytes.size();
    const uint64_t n = offset < size ? std::min<uint64_t>(count, size - offset) : 0;
    return n == 0 || bytes.read(offset, head.data(), n);
}

// Whether a judged format's signature lies in place in the kProbe bytes of `probe`.
bool AnySignature(const std::vector<uint8_t>& probe)
{
    for (const Checker& c : Checkers())
        if (c.type->SignatureInPlace(probe.data(), kProbe))
            return true;
    return false;
}

bool StopRequested()
{
    return g_TaskStatus.IsStopRequested();
}

// The bytes of `bytes` from `offset` on.
class TailSource final : public byte_source {
public:
    TailSource(const byte_source& bytes, uint64_t offset) : bytes_(bytes), offset_(offset) {}
    uint64_t size() const override { return bytes_.size() - offset_; }
    bool read(uint64_t offset, void* out, uint64_t length) const override
    {
        return bytes_.read(offset_ + offset, out, length);
    }

private:
    const byte_source& bytes_;
    uint64_t offset_;
};

// Files appended one after the other that are judged (a picture's further
// pictures, a photo's movie).
constexpr int kMaxAppended = 4;

KVContentJudgement JudgeAfterEnd(const byte_source& bytes, uint64_t end, const JudgedFormat& format, int depth);

// `bytes` as a file of the format whose header check opened `start`.
KVContentJudgement JudgeBytes(const byte_source& bytes, Start& start, kvfile_handle* vfile, int depth)
{
    carve_record& record = start.record;
    switch (carve_follow_bytes(&record, start.format->hint, bytes, vfile, kBlock, kSlack, StopRequested)) {
    case follow_end::fixed:
        break;
    case follow_end::broken:
    case follow_end::open:
        return KVContentJudgement::Damaged;
    case follow_end::unmeasured:
    case follow_end::stopped:
        return KVContentJudgement::NotJudged;
    }
    const uint64_t end = record.carved_size;
    const uint64_t size = bytes.size();
    if (end == size)
        return KVContentJudgement::Whole;
    // Shorter than its format's least, or ending past its bytes: cut.
    if (end < record.min_size || end > size)
        return KVContentJudgement::Damaged;
    return JudgeAfterEnd(bytes, end, *start.format, depth);
}

// The bytes from `end` on, after a file of `format` that ends there: a file
// of a judged format that begins there must be whole (one that another
// file's start cut short is not); other bytes are allowed when they are
// zeros or the format's readers pass over them.
KVContentJudgement JudgeAfterEnd(const byte_source& bytes, uint64_t end, const JudgedFormat& format, int depth)
{
    const TailSource rest(bytes, end);
    std::vector<uint8_t> head;
    if (!ReadHead(rest, 0, head))
        return KVContentJudgement::NotJudged;
    Start next;
    if (FindStart(head.data(), next)) {
        if (depth >= kMaxAppended)
            return KVContentJudgement::NotJudged;
        return JudgeBytes(rest, next, nullptr, depth + 1) == KVContentJudgement::Damaged
                   ? KVContentJudgement::Damaged
                   : KVContentJudgement::Whole;
    }
    if (format.trailing_bytes)
        return KVContentJudgement::Whole;
    const uint64_t size = rest.size();
    for (uint64_t at = 0; at < size; at += head.size()) {
        const uint64_t n = std::min<uint64_t>(head.size(), size - at);
        if (!rest.read(at, head.data(), n))
            return KVContentJudgement::NotJudged;
        if (!AllZeros(head.data(), n))
            return KVContentJudgement::Damaged;
    }
    return KVContentJudgement::Whole;
}

}  // namespace

KVContentJudgement JudgeFileContent(KVFileDescriptor& file)
{
    const uint64_t size = file.GetDataSize();
    if (file.IsFolder() || size == 0 || size > kContentCheckLimit || size < file.GetFileSize())
        return KVContentJudgement::NotJudged;
    const std::string ext = LowerExtension(file);
    if (ext.empty())
        return KVContentJudgement::NotJudged;
    descriptor_source bytes(&file);
    std::vector<uint8_t> head;
    if (!ReadHead(bytes, 0, head, kProbe))
        return KVContentJudgement::NotJudged;
    const bool zeroStart = AllZeros(head.data(), std::min<uint64_t>(size, kStartSector));
    Start start;
    if (!AnySignature(head) || !ReadHead(bytes, 0, head) || !FindStart(head.data(), start)) {
        for (const JudgedFormat& f : kFormats)
            if (ext == f.hint->extension && zeroStart)
                return KVContentJudgement::Damaged;
        return KVContentJudgement::NotJudged;
    }
    // The signature must be the one the name promises: a file renamed, or
    // of a kind the format's checks name otherwise, is left as it is.
    const char* named = start.record.carved_ext;
    if (ext != start.format->hint->extension && (named == nullptr || ext != named))
        return KVContentJudgement::NotJudged;

    kvfile_handle handle{0, &file, nullptr};
    return JudgeBytes(bytes, start, &handle, 0);
}

void InstallContentCheck()
{
    SetContentCheck(&JudgeFileContent);
}
