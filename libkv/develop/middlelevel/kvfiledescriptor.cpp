#include "kvfiledescriptor.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include <boost/locale/encoding.hpp>
#include <boost/locale/encoding_utf.hpp>

#include "common.h"
#include "kverror.h"
#include "kvfsutils.h"
#include "kvtaskstatus.h"
#include "logger.h"
#include "platform/files.h"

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
    mChecked = checked;
    for (const auto& child : KVFileList(mChildren)) {
        if (child.get() == this)
            continue;  // never its own child, but a damaged tree must not loop here
        if (child->IsFolder())
            child->SetCheckedRecursive(checked);
        else
            child->SetChecked(checked);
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

int KVFileDescriptor::CopyFileTo(std::string folder)
{
    if (mCorrupted) {
        log_warning("KVFileDesriptor::copy:" + mName + " is corrupted.");
        return -1;
    }
    if (folder.empty() || folder.back() != '/')
        folder += PathSeparator;
    if (!CreateDirectories(folder))
        log_debug("创建路径" + folder + "失败");
    const std::string path = folder + SafePathComponent(mName);
    if (PathExists(path))
        log_warning("About to override existing file: " + path + ".");
    // Never through a symbolic link planted at the name: the program runs as root.
    FILE* f = plat::fopen_truncate_nofollow(path.c_str());
    if (f == nullptr)
        return -1;
    std::vector<char> chunk(4096);
    for (const auto& block : mDataBlocks) {
        const uint64_t bsize = block->GetSize() > 0 ? static_cast<uint64_t>(block->GetSize()) : 0;
        for (uint64_t at = 0; at < bsize; at += chunk.size()) {
            const uint64_t n = std::min<uint64_t>(chunk.size(), bsize - at);
            g_TaskStatus.AddDone(n);
            int got = block->Read(chunk.data(), at, static_cast<int>(n));
            if (got < 0) {
                ReportWarning("CopyFileTo失败!无法复制文件" + mName, true, true, 1);
                fclose(f);
                return -1;
            }
            // A short read leaves zeros, not the previous chunk, in the file.
            if (static_cast<uint64_t>(got) < n)
                std::fill(chunk.begin() + got, chunk.begin() + static_cast<std::ptrdiff_t>(n), 0);
            fwrite(chunk.data(), 1, n, f);
        }
    }
    fclose(f);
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
    std::string path;
    size_t depth = 0;
    for (const KVFileDescriptor* p = mpParent; p != nullptr; p = p->mpParent) {
        if (p->mID == RootParentID || ++depth > 4096)
            break;  // the depth bound keeps a damaged tree from looping
        // The root's name is the program's own ("FAT/丢失的文件" is two levels);
        // every other name came from the disk.
        const bool root = p->mID == RootID && p->mParentID == RootParentID;
        path = (root ? p->mName : SafePathComponent(p->mName)) + PathSeparator + path;
        if (p->mpParent == p)
            break;
    }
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
    time_t t = static_cast<time_t>(mModifyTime) + GetTimeZoneOffset();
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

std::string SafePathComponent(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return "_" + name;
    std::string safe = name;
    for (char& c : safe)
        if (c == '/')
            c = '_';
    // A name longer than a file name may be (titles taken from contents can
    // be) is cut before its extension, on a UTF-8 character boundary.
    constexpr size_t kMaxName = 255;
    if (safe.size() > kMaxName) {
        size_t dot = safe.rfind('.');
        std::string ext = (dot != std::string::npos && safe.size() - dot <= 16) ? safe.substr(dot) : "";
        size_t keep = kMaxName - ext.size();
        while (keep > 0 && (static_cast<unsigned char>(safe[keep]) & 0xC0) == 0x80)
            --keep;
        safe = safe.substr(0, keep) + ext;
    }
    return safe;
}

std::string WideToUtf8(const std::wstring& text)
{
    return boost::locale::conv::utf_to_utf<char>(text, boost::locale::conv::skip);
}

std::string Utf8ToGbk(const std::string& text)
{
    return boost::locale::conv::utf_to_utf<char>(text, boost::locale::conv::skip);
}
