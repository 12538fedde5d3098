#include "kvfiledescriptor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include <boost/locale/encoding_utf.hpp>

#include "common.h"
#include "kverror.h"
#include "kvfsutils.h"
#include "kvtaskstatus.h"
#include "logger.h"
#include "platform/files.h"

namespace {

// The reasons, worst first.
constexpr struct {
    KVVerdict reason;
    const char* name;
} kVerdictOrder[] = {
    {VerdictOverwritten, "overwritten"},
    {VerdictDamaged, "damaged"},
    {VerdictPartial, "partial"},
    {VerdictGuessed, "guessed"},
};

}  // namespace

std::string VerdictText(uint8_t verdict)
{
    std::string text;
    for (const auto& r : kVerdictOrder)
        if ((verdict & r.reason) != 0)
            text += (text.empty() ? "" : ",") + std::string(r.name);
    return text.empty() ? "whole" : text;
}

KVVerdict WorstVerdict(uint8_t verdict)
{
    for (const auto& r : kVerdictOrder)
        if ((verdict & r.reason) != 0)
            return r.reason;
    return VerdictWhole;
}

KVFileDescriptor::KVFileDescriptor() = default;

KVFileDescriptor::KVFileDescriptor(int64_t id, int64_t parentId, bool isFolder, const std::string& name,
                                   int64_t size, int32_t modifyTime, int32_t createTime, bool checked,
                                   const KVDataBlockList& blocks, bool deleted)
    : mID(id),
      mParentID(parentId),
      mDataBlocks(blocks),
      mName(name),
      mFileSize(size),
      mModifyTime(modifyTime),
      mCreateTime(createTime),
      mChecked(checked),
      mDeleted(deleted),
      mFolder(isFolder)
{
}

int KVFileDescriptor::GetMemoryUsage() const
{
    int usage = static_cast<int>(sizeof(*this));
    for (const auto& b : mDataBlocks)
        usage += b ? b->GetMemoryUsage() : 0;
    return usage;
}

void KVFileDescriptor::SetCheckedRecursive(bool checked)
{
    // A walk with its own stack: trees from damaged disks can be deep, and a
    // folder already visited is not entered again, so a damaged tree cannot loop.
    mChecked = checked;
    std::vector<KVFileDescriptor*> todo{this};
    std::set<const KVFileDescriptor*> seen{this};
    while (!todo.empty()) {
        KVFileDescriptor* folder = todo.back();
        todo.pop_back();
        for (const auto& child : folder->mChildren) {
            if (!child)
                continue;
            if (!child->IsFolder()) {
                child->SetChecked(checked);
            } else if (seen.insert(child.get()).second) {
                child->SetChecked(checked);
                todo.push_back(child.get());
            }
        }
    }
}

int KVFileDescriptor::AddDataBlock(uint64_t offset, uint64_t size, KVDisk* disk)
{
    auto run = boost::shared_ptr<KVCommonDataBlock>(new KVCommonDataBlock(offset, size, disk));
    mFileSize += run->GetSize();
    if (!mDataBlocks.empty() && mDataBlocks.back()->IsNonResident()) {
        auto* last = dynamic_cast<KVCommonDataBlock*>(mDataBlocks.back().get());
        if (last != nullptr && !last->IsFill() && last->GetOffset() + static_cast<uint64_t>(last->GetSize()) == offset) {
            last->SetSize(last->GetSize() + run->GetSize());
            return 0;
        }
    }
    mDataBlocks.push_back(run);
    return 0;
}

uint64_t KVFileDescriptor::GetDataSize() const
{
    return GetDataBlocksSize(mDataBlocks);
}

int KVFileDescriptor::ReadData(void* buf, uint64_t offset, uint64_t size)
{
    const uint64_t end = offset + size;
    if (buf == nullptr || end < offset || end > GetDataSize())
        return -1;
    auto* out = static_cast<char*>(buf);
    uint64_t cur = offset;
    uint64_t left = size;
    for (const auto& block : mDataBlocks) {
        if (left == 0)
            break;
        if (!block)
            continue;  // an empty entry holds no bytes (GetDataBlocksSize counts it 0)
        const uint64_t bsize = static_cast<uint64_t>(block->GetSize());
        if (cur >= bsize) {
            cur -= bsize;
            continue;
        }
        const uint64_t n = cur + left > bsize ? bsize - cur : left;
        int got = block->Read(out, cur, static_cast<int>(n));
        if (got < 0 || static_cast<uint64_t>(got) != n) {
            log_error("KVFileDescriptor::ReadData, 无法再DataBlock中读取指定数据.curOffset:" + std::to_string(cur) +
                      "rSize" + std::to_string(n) + block->ToString());
            return static_cast<int>(size - left);
        }
        left -= n;
        out += n;
        cur = 0;
    }
    return static_cast<int>(size);
}

int KVFileDescriptor::TruncateTo(uint64_t size)
{
    const uint64_t total = GetDataSize();
    if (size >= total) {
        log_warning("TruncateTo要求截断为" + std::to_string(size) + "，文件实际大小为" + std::to_string(total) +
                    "，无须截断！");
        return 0;
    }
    const uint64_t cut = total - size;
    const auto& last = mDataBlocks.back();
    const uint64_t last_size = static_cast<uint64_t>(last->GetSize());
    if (last_size < cut) {
        log_error("TruncateTo要求截断为" + std::to_string(size) + "，文件实际大小为" + std::to_string(total) +
                  "，最后一个DataBlock的大小为" + std::to_string(last_size) + "，超过一个DataBlock的截断是不被允许的！");
        return -1;
    }
    last->SetSize(static_cast<int64_t>(last_size - cut));
    return 0;
}

int KVFileDescriptor::CopyFileTo(std::string folder, KVCopyContext* report)
{
    if (mCorrupted) {
        log_warning("KVFileDesriptor::copy:" + mName + " is corrupted.");
        return -1;
    }
    if (folder.empty() || folder.back() != '/')
        folder += PathSeparator;
    if (!CreateDirectories(folder))
        log_debug("创建路径" + folder + "失败");
    const int dir = plat::open_dir(folder.c_str());
    if (dir < 0)
        return -1;
    KVCopyContext ctx;
    ctx.dirFd = dir;
    const int result = CopyFileInto(ctx);
    plat::close_fd(dir);
    if (report != nullptr)
        *report = ctx;
    errno = result < 0 ? ctx.error : 0;
    return result;
}

namespace {

// The temporary file being written: its folder (-1: none) and name, for
// RemoveFileBeingCopied. The name is written before the folder is published.
std::atomic<int> g_partDirFd{-1};
char g_partName[128];

class FileBeingCopied {
public:
    FileBeingCopied(int dirFd, const std::string& name)
    {
        if (name.size() >= sizeof g_partName)
            return;
        std::memcpy(g_partName, name.c_str(), name.size() + 1);
        g_partDirFd.store(dirFd);
    }
    ~FileBeingCopied() { Done(); }
    void Done() { g_partDirFd.store(-1); }
};

// Gives the whole file `temp` in ctx.dirFd the first free one of
// "name (n).ext", n counted from ctx.clashNumber (0: `name` itself); nothing
// already there is replaced. False with errno for any failure but a taken name.
bool publish_unique(KVCopyContext& ctx, const std::string& temp, const std::string& name)
{
    constexpr int kMaxNumber = 1000000;
    for (int n = ctx.clashNumber;; ++n) {
        if (n > kMaxNumber) {
            errno = EEXIST;
            return false;
        }
        const std::string candidate = NumberedName(name, n, false);
        if (plat::rename_noreplace_at(ctx.dirFd, temp.c_str(), candidate.c_str())) {
            ctx.clashNumber = n;
            ctx.writtenName = candidate;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
}

}  // namespace

void RemoveFileBeingCopied()
{
    const int dir = g_partDirFd.exchange(-1);
    if (dir >= 0)
        plat::remove_file_at(dir, g_partName);
}

int KVFileDescriptor::CopyFileInto(KVCopyContext& ctx)
{
    ctx.error = 0;
    ctx.shortRead = false;
    ctx.stopped = false;
    ctx.writtenName.clear();
    if (mCorrupted) {
        log_warning("KVFileDesriptor::copy:" + mName + " is corrupted.");
        return -1;
    }
    const std::string name = SafePathComponent(mName);
    // The bytes go into a new file of a name of its own; the file gets its
    // real name only when it is whole, so a copy that fails or is cut off
    // leaves nothing under the found file's name. A symbolic link planted at
    // any name is never followed (the program runs as root).
    std::string temp;
    const int fd = plat::create_temp_file_at(ctx.dirFd, &temp);
    if (fd < 0) {
        ctx.error = errno;
        return -1;
    }
    FileBeingCopied beingCopied(ctx.dirFd, temp);
    auto fail = [&](int err) {
        beingCopied.Done();
        if (fd >= 0)
            plat::close_fd(fd);
        plat::remove_file_at(ctx.dirFd, temp.c_str());
        ctx.error = err;
        return -1;
    };

    // Large chunks: a copy costs a read and a write per chunk. The buffer is
    // kept for the thread's next files.
    constexpr size_t kChunk = size_t{1} << 20;
    thread_local std::vector<char> chunk(kChunk);
    for (const auto& block : mDataBlocks) {
        if (!block)
            continue;
        const uint64_t bsize = block->GetSize() > 0 ? static_cast<uint64_t>(block->GetSize()) : 0;
        for (uint64_t at = 0; at < bsize; at += chunk.size()) {
            // A stop ends a large file too: what is written of it goes.
            if (g_TaskStatus.IsStopRequested()) {
                ctx.stopped = true;
                return fail(0);
            }
            const uint64_t n = std::min<uint64_t>(chunk.size(), bsize - at);
            g_TaskStatus.AddDone(n);
            // The next chunk is fetched while this one is written out.
            if (at + n < bsize)
                block->WillNeed(at + n, std::min<uint64_t>(chunk.size(), bsize - at - n));
            // The bytes of an image file go from file to file inside the
            // kernel; whatever that leaves (any other source, a failure
            // partway) is read and written here, where a failing target
            // reports its error.
            const uint64_t copied = block->CopyOut(at, n, fd);
            if (copied >= n)
                continue;
            const uint64_t rest = n - copied;
            // What a read leaves out is written as zeros, never as the bytes of
            // an earlier chunk (another file's, possibly). Past a short result
            // the disk keeps the sectors it could read after a bad one.
            std::fill(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(rest), 0);
            const int got = block->Read(chunk.data(), at + copied, static_cast<int>(rest));
            if (got < 0) {
                ReportWarning("CopyFileTo失败!无法复制文件" + mName, true, true, 1);
                return fail(0);
            }
            if (static_cast<uint64_t>(got) < rest)
                ctx.shortRead = true;
            if (!plat::write_all(fd, chunk.data(), static_cast<size_t>(rest)))
                return fail(errno);
        }
    }
    // Data that ends before the recorded size (a deleted file whose later
    // clusters are in use again, a size past its chain) is a partial copy.
    uint64_t written = 0;
    for (const auto& block : mDataBlocks)
        written += block && block->GetSize() > 0 ? static_cast<uint64_t>(block->GetSize()) : 0;
    const bool cutShort = !mFolder && written < static_cast<uint64_t>(mFileSize);
    // The file's bytes start on their way to the disk while the next files
    // are copied: the sync that ends a copy then waits for less.
    plat::start_writeback(fd);
    // Times go on the descriptor of the file just made, never through its path.
    if (ctx.setTimes && !plat::set_fd_times(fd, mCreateTime, mModifyTime))
        log_debug("无法设置文件时间: " + name + " " + plat::error_text(errno));
    beingCopied.Done();
    if (!plat::close_fd(fd)) {
        const int err = errno;
        plat::remove_file_at(ctx.dirFd, temp.c_str());
        ctx.error = err;
        return -1;
    }
    if (!publish_unique(ctx, temp, name)) {
        const int err = errno;
        plat::remove_file_at(ctx.dirFd, temp.c_str());
        ctx.error = err;
        return -1;
    }
    if (ctx.writtenName != name)
        log_warning("Existing file kept: " + name + "; the recovered file is saved as: " + ctx.writtenName + ".");
    if (ctx.shortRead)
        ReportWarning("复制文件:" + mName + "时有数据无法读取，缺少的部分以0填充！", true, true, 1);
    if (cutShort) {
        ReportWarning("复制文件:" + mName + "时只找到" + std::to_string(written) + "字节的数据，少于文件大小" +
                          std::to_string(mFileSize) + "字节！",
                      true, true, 1);
        ctx.shortRead = true;
    }
    return 0;
}

uint64_t KVFileDescriptor::GetFirstBlockOffsetOnDiks()
{
    if (mDataBlocks.empty()) {
        log_warning(">>> KVFileDescriptor::GetFirstBlockOffsetOnDiks: empty block list");
        return static_cast<uint64_t>(-1);
    }
    auto* first = dynamic_cast<KVCommonDataBlock*>(mDataBlocks.front().get());
    return first ? first->GetOffset() : static_cast<uint64_t>(-1);
}

int64_t KVFileDescriptor::GetOffsetOnDisk(const uint64_t& fileOffset)
{
    if (mDataBlocks.empty()) {
        log_warning(">>> KVFileDescriptor::GetFirstBlockOffsetOnDiks: empty block list");
        return -1;
    }
    if (static_cast<int64_t>(fileOffset) < 0)
        return -1;
    uint64_t rest = fileOffset;
    for (const auto& block : mDataBlocks) {
        auto* run = dynamic_cast<KVCommonDataBlock*>(block.get());
        if (run == nullptr || !run->IsNonResident())
            return -1;
        const uint64_t bsize = static_cast<uint64_t>(run->GetSize());
        if (rest < bsize)
            return static_cast<int64_t>(run->GetOffset() + rest);
        rest -= bsize;
    }
    return -1;
}

std::string KVFileDescriptor::GetParentPath() const
{
    // Names from the file up, joined once: prepending each would copy the
    // path again for every level.
    std::vector<std::string> names;
    for (const KVFileDescriptor* p = mpParent; p != nullptr; p = p->mpParent) {
        if (p->mID == RootParentID || names.size() >= 4096)
            break;  // the depth bound keeps a damaged tree from looping
        // The root's name is the program's own ("FAT/丢失的文件" is two levels);
        // every other name came from the disk.
        const bool root = p->mID == RootID && p->mParentID == RootParentID;
        names.push_back(root ? p->mName : SafePathComponent(p->mName));
        if (p->mpParent == p)
            break;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path += *it + PathSeparator;
    return path;
}

std::string KVFileDescriptor::GetSizeString() const
{
    if (mFolder)
        return "";
    static const char* const units[] = {"B", "KB", "MB", "GB"};
    double x = static_cast<double>(static_cast<uint64_t>(mFileSize));
    int unit = 0;
    while (x > 1024 && unit < 3) {
        x /= 1024;
        ++unit;
    }
    if (unit != 0)
        x += 1;
    return std::to_string(static_cast<uint64_t>(x)) + units[unit];
}

std::string KVFileDescriptor::GetModifyTimeString() const
{
    if (mFolder)
        return "";
    const time_t stored = static_cast<time_t>(mModifyTime);
    time_t t = stored + GetTimeZoneOffset(stored);
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr)
        return "";
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string KVFileDescriptor::GetExtension() const
{
    if (mName.size() <= 1)
        return "";
    size_t dot = mName.rfind('.');
    return dot == std::string::npos ? "" : mName.substr(dot + 1);
}

std::ostream& operator<<(std::ostream& os, const KVFileDescriptor& file)
{
    return os << std::string(40, '-') << "\nID: " << file.GetID() << "\nParentID: " << file.GetParentID()
              << "\nName: " << file.GetName() << "\n";
}

namespace {

constexpr size_t kMaxNameBytes = 255;

// The length of the well-formed UTF-8 character at s[i], or 0 when the byte
// there does not start one (overlong forms, surrogates and code points above
// U+10FFFF included).
size_t utf8_char_length(const std::string& s, size_t i)
{
    const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned c = b(0);
    const auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(k) >= lo && b(k) <= hi; };
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c == 0xE0)
        return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (c == 0xED)
        return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF)
        return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xF0)
        return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3)
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4)
        return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Cuts valid UTF-8 `name` to `limit` bytes on a character boundary, keeping an
// extension of up to 16 bytes ("." included).
std::string cut_keeping_extension(const std::string& name, size_t limit)
{
    if (name.size() <= limit)
        return name;
    const size_t dot = name.rfind('.');
    const std::string ext = (dot != std::string::npos && name.size() - dot <= 16) ? name.substr(dot) : "";
    return CutAtCharacter(name, limit - ext.size()) + ext;
}

}  // namespace

std::string SafePathComponent(const std::string& name)
{
    std::string safe;
    safe.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const size_t len = utf8_char_length(name, i);
        const auto c = static_cast<unsigned char>(name[i]);
        if (len == 0) {
            safe += '_';  // a byte that is not UTF-8: repaired, one "_" per byte
            ++i;
        } else if (len == 1) {
            safe += (c < 0x20 || c == 0x7F || strchr("/\\:*?\"<>|", c) != nullptr) ? '_' : static_cast<char>(c);
            ++i;
        } else {
            safe.append(name, i, len);
            i += len;
        }
    }
    if (safe.empty() || safe == "." || safe == "..")
        return "_" + safe;
    // A name longer than a file name may be (titles taken from contents can
    // be) is cut before its extension.
    return cut_keeping_extension(safe, kMaxNameBytes);
}

std::string CutAtCharacter(const std::string& text, size_t max)
{
    if (text.size() <= max)
        return text;
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

namespace {

// Whether the part of a file name from its last dot on is an extension:
// 1 to 15 ASCII letters and digits after a dot that is not the name's first
// byte and is no decimal point. A dot is one when a digit follows it and the
// digits before it stand alone (at the start, or after a character that is
// neither letter nor digit): "_0.078125GB" and "1.5" are numbers, "v2.7z" and
// "a.001" have extensions.
bool has_extension(const std::string& name, size_t dot)
{
    if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size() || name.size() - dot > 16)
        return false;
    for (size_t i = dot + 1; i < name.size(); ++i)
        if (!isalnum(static_cast<unsigned char>(name[i])))
            return false;
    size_t digits = dot;
    while (digits > 0 && isdigit(static_cast<unsigned char>(name[digits - 1])))
        --digits;
    const bool number_before = digits < dot && (digits == 0 || !isalpha(static_cast<unsigned char>(name[digits - 1])));
    return !(number_before && isdigit(static_cast<unsigned char>(name[dot + 1])));
}

}  // namespace

std::string NumberedName(const std::string& name, int n, bool folder)
{
    if (n <= 0)
        return name;
    const std::string number = " (" + std::to_string(n) + ")";
    const size_t dot = name.rfind('.');
    const bool has_ext = !folder && has_extension(name, dot);
    const std::string base = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : "";
    const size_t room = kMaxNameBytes - number.size() - ext.size();
    return CutAtCharacter(base, room) + number + ext;
}

std::string WideToUtf8(const std::wstring& text)
{
    return boost::locale::conv::utf_to_utf<char>(text, boost::locale::conv::skip);
}

std::string Utf8ToGbk(const std::string& text)
{
    return text;
}
