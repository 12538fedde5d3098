#include "kvdirtree.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <set>
#include <unordered_set>
#include <vector>

#include "common.h"
#include "endian.h"
#include "kverror.h"
#include "kvntfsmftrecord.h"
#include "kvntfsutils.h"
#include "kvtaskstatus.h"
#include "kvfsutils.h"
#include "logger.h"
#include "platform/files.h"

namespace {

std::atomic<int64_t> g_next_id{8223372036854775807LL};

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

bool starts_with(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

KVDirTree::KVDirTree()
    : mpRoot(new KVFileDescriptor(KVFileDescriptor::RootID, KVFileDescriptor::RootParentID, true, "", 0, 0, 0,
                                  false, KVDataBlockList(), true))
{
    mFileMap[KVFileDescriptor::RootID] = mpRoot;
}

int64_t KVDirTree::NewId()
{
    return g_next_id.fetch_sub(1);
}

boost::shared_ptr<KVFileDescriptor> KVDirTree::MakeFolder(int64_t id, int64_t parentId, const std::string& name)
{
    boost::shared_ptr<KVFileDescriptor> f(new KVFileDescriptor());
    f->SetID(id);
    f->SetParentID(parentId);
    f->SetName(name);
    f->SetFolder(true);
    f->SetFileSize(0);
    f->SetCorrupted(false);
    return f;
}

void KVDirTree::SetName(const std::string& name)
{
    mName = name;
    if (mpRoot)
        mpRoot->SetName(name);
}

boost::shared_ptr<KVFileDescriptor> KVDirTree::Find(int64_t id) const
{
    auto it = mFileMap.find(id);
    return it == mFileMap.end() ? boost::shared_ptr<KVFileDescriptor>() : it->second;
}

void KVDirTree::InsertFile(boost::shared_ptr<KVFileDescriptor> file)
{
    if (!file)
        return;
    if (file->GetID() < 0 || file->GetParentID() < 0 || file->GetID() == KVFileDescriptor::RootID) {
        ReportWarning("一个不合法的文件被插入到文件树。 ID：" + file->GetIDString() + ", ParentID:" +
                          file->GetParentIDString(),
                      true, true, 1);
        return;
    }
    auto it = mFileMap.find(file->GetID());
    if (it == mFileMap.end()) {
        mFileMap[file->GetID()] = file;
        return;
    }
    log_debug("要插入到DirTree的文件索引已经存在!");
    boost::shared_ptr<KVFileDescriptor> stored = it->second;
    if (stored == file) {
        log_debug("同一个文件记录项被多次添加到DirTree! 文件名为" + file->GetName() + " ID:" + file->GetIDString());
        return;
    }
    auto describe = [](const KVFileDescriptor& f) {
        return f.GetName() + " ParentID: " + f.GetParentIDString() + " IsDeleted: " + (f.IsDeleted() ? "1" : "0") +
               (f.IsFolder() ? " " : " 非") + "目录";
    };
    log_debug("文件记录项分配的ID不唯一，冲突的ID：" + file->GetIDString());
    log_debug("已有文件：" + describe(*stored));
    log_debug("新的文件：" + describe(*file));
    // The older one moves under the other, which keeps the contested ID.
    const bool stored_older = stored->GetCreateTime() <= file->GetCreateTime();
    boost::shared_ptr<KVFileDescriptor> older = stored_older ? stored : file;
    boost::shared_ptr<KVFileDescriptor> keeper = stored_older ? file : stored;
    const int64_t contested = keeper->GetID();
    older->SetID(NewId());
    older->SetParentID(contested);
    mFileMap[contested] = keeper;
    mFileMap[older->GetID()] = older;
}

boost::shared_ptr<KVFileDescriptor> KVDirTree::AddMissingFolder(boost::shared_ptr<KVFileDescriptor> orphan)
{
    if (mMissingFolderFill >= 0 && mMissingFolderFill < MaxFilesPerMissingFolder()) {
        ++mMissingFolderFill;
        orphan->SetParentID(mMissingFolderId);
        boost::shared_ptr<KVFileDescriptor> folder = Find(mMissingFolderId);
        if (!folder)
            ReportWarning("MissFolderPtr为空，软件逻辑错误", true, true, 1);
        return folder;
    }
    mMissingFolderFill = 0;
    boost::shared_ptr<KVFileDescriptor> folder(new KVFileDescriptor());
    folder->SetFolder(true);
    folder->SetParentID(0);
    folder->SetID(mMissingFolderId);
    while (mFileMap.count(folder->GetID()) != 0) {
        if (mMissingFolderId == 0) {
            ReportError(" KVDirTree::AddMissingFolder  id越界!", true, true, 0);
            return boost::shared_ptr<KVFileDescriptor>();
        }
        --mMissingFolderId;
        folder->SetID(mMissingFolderId);
    }
    folder->SetName("DIR_" + std::to_string(mMissingFolderCount));
    ++mMissingFolderCount;
    mFileMap[folder->GetID()] = folder;
    orphan->SetParentID(folder->GetID());
    return folder;
}

bool ParseRecycleInfo(const uint8_t* data, size_t size, std::string* path)
{
    if (data == nullptr || path == nullptr || size < 28)
        return false;
    size_t at = 0;
    size_t count = 0;
    switch (le64(data)) {
    case 1:
        // A fixed area of 260 characters; the system reads 534 bytes of the
        // item and at most 255 characters of it.
        if (size < 534 || size > 2047)
            return false;
        at = 24;
        count = 255;
        break;
    case 2: {
        const uint32_t length = le32(data + 24);  // characters, the final NUL included
        if (length == 0 || length > (size - 28) / 2)
            return false;
        at = 28;
        count = length;
        break;
    }
    default:
        return false;
    }
    std::vector<uint16_t> units(count);
    for (size_t k = 0; k < count; ++k)
        units[k] = le16(data + at + 2 * k);
    std::vector<char> text(4 * count + 1);
    char* out = text.data();
    const int len = NTFSUcsToMbs(units.data(), static_cast<int>(count), &out, static_cast<int>(text.size()));
    if (len < 1 || static_cast<size_t>(len) >= text.size())
        return false;
    path->assign(text.data(), static_cast<size_t>(len));
    return true;
}

void KVDirTree::ProcessRecycleBin()
{
    std::vector<boost::shared_ptr<KVFileDescriptor>> content, info;
    boost::shared_ptr<KVFileDescriptor> recycle;
    for (const auto& [id, f] : mFileMap) {
        if (!f)
            continue;
        const std::string& name = f->GetName();
        // In any case: a FAT 8.3 name is read in lower case.
        if (starts_with(upper(name.substr(0, 2)), "$R"))
            content.push_back(f);
        else if (starts_with(upper(name.substr(0, 2)), "$I"))
            info.push_back(f);
        if (f->GetParentID() == 0 && (upper(name) == "$RECYCLE.BIN" || upper(name) == "RECYCLER"))
            recycle = f;
    }
    // The names "$RECYCLE.BIN" and "RECYCLER" themselves begin with "$R"/"R":
    // the folder is not one of its own items.
    content.erase(std::remove(content.begin(), content.end(), recycle), content.end());
    bool made = false;
    if (!recycle) {
        recycle = MakeFolder(NewId(), 0, "");
        made = true;
    }
    recycle->SetName("回收站");

    // The largest item read: version 2 with a path of 32767 characters and its NUL.
    constexpr uint64_t kMaxInfoSize = 28 + 2 * 32768;
    std::set<KVFileDescriptor*> paired;
    bool moved = false;
    for (const auto& r : content) {
        std::string partner = r->GetName();
        partner[1] = partner[1] == 'r' ? 'i' : 'I';
        // The partner in the same folder first: each user has a folder of his own.
        auto same_name = [&](const auto& i) { return i->GetName() == partner; };
        auto it = std::find_if(info.begin(), info.end(), [&](const auto& i) {
            return same_name(i) && i->GetParentID() == r->GetParentID();
        });
        if (it == info.end())
            it = std::find_if(info.begin(), info.end(), same_name);
        if (it == info.end())
            continue;
        paired.insert(it->get());
        const uint64_t size = (*it)->GetFileSize();
        if (size < 28 || size > kMaxInfoSize)
            continue;
        std::vector<uint8_t> bytes(size);
        if ((*it)->ReadData(bytes.data(), 0, size) != static_cast<int>(size))
            continue;
        std::string path;
        if (!ParseRecycleInfo(bytes.data(), bytes.size(), &path))
            continue;
        const size_t slash = path.rfind('\\');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty())
            continue;
        r->SetName(name);
        r->SetParentID(recycle->GetID());
        moved = true;
    }
    // A folder made here joins the tree only when something went into it.
    if (made && moved)
        mFileMap[recycle->GetID()] = recycle;
    // An information item without its content item stays: it is all that is left.
    for (const auto& i : info)
        if (paired.count(i.get()) != 0)
            mFileMap.erase(i->GetID());
}

int KVDirTree::BuildDirTree()
{
    g_TaskStatus.SetStatusText("正在整理文件目录结构!");
    if (mFileMap.empty()) {
        ReportWarning("DirTree不包含任何文件！", true, true, 1);
        return -1;
    }
    g_TaskStatus.SetTotal(mFileMap.size());
    g_TaskStatus.SetDone(0);
    ProcessRecycleBin();

    // Entries whose chain of folders is known to end at the root: a walk
    // stops at one, so a deep tree is not walked again for every entry.
    std::unordered_set<int64_t> rooted;
    for (auto it = mFileMap.begin(); it != mFileMap.end(); ++it) {
        g_TaskStatus.AddDone(1);
        boost::shared_ptr<KVFileDescriptor> entry = it->second;
        if (!entry) {
            ReportError("如果这一行代码被执行，则说明 KVDirTree::BuildDirTree存在逻辑错误，FileMap包含不合法的项。", true,
                        true, 0);
            break;
        }
        if (it->first != entry->GetID()) {
            ReportError("KVDirTree构造异常，Key检测未通过,软件逻辑错误，请联系软件开发者！(" + std::to_string(it->first) +
                            "," + entry->GetIDString() + ")",
                        true, true, 0);
            return -1;
        }
        // An entry that names itself as its folder would become its own child.
        if (entry->GetParentID() == entry->GetID())
            AddMissingFolder(entry);
        boost::shared_ptr<KVFileDescriptor> cursor = entry;
        std::set<int64_t> seen;  // a chain of folders that loops is cut where it closes
        while (cursor && rooted.count(cursor->GetID()) == 0 &&
               cursor->GetParentID() != KVFileDescriptor::RootParentID && cursor->GetParentID() != cursor->GetID()) {
            seen.insert(cursor->GetID());
            auto parent_it = mFileMap.find(cursor->GetParentID());
            if (parent_it == mFileMap.end()) {
                log_debug("发现一个文件，无法在DirTree中找到其父目录！该文件的目录关系已被破坏。\n文件名：" +
                          cursor->GetName() + " ID:" + cursor->GetIDString() + " 父目录ID:" +
                          cursor->GetParentIDString() + "。将为此项目创建一个文件夹。");
                cursor = AddMissingFolder(cursor);
            } else if (!parent_it->second) {
                ReportWarning("mFilMap中包含NULL, 可能存在逻辑错误。出错的ID: " + cursor->GetParentIDString(), true,
                              true, 1);
                cursor = AddMissingFolder(cursor);
            } else if (!parent_it->second->IsFolder()) {
                log_debug("一个文件包含子目录，说明存在丢失的文件夹。子项名称:" + cursor->GetName() + "子项ID:" +
                          cursor->GetIDString() + "父项名称:" + parent_it->second->GetName() + "父项ID:" +
                          parent_it->second->GetIDString());
                cursor = AddMissingFolder(cursor);
            } else if (seen.count(parent_it->first) != 0) {
                log_debug("文件夹的父目录关系形成环路，将为此项目创建一个文件夹。文件名：" + cursor->GetName());
                cursor = AddMissingFolder(cursor);
            } else {
                cursor = parent_it->second;
            }
        }
        if (!cursor)
            ReportWarning("ParentFile为空，软件逻辑错误", true, true, 1);
        else
            rooted.insert(seen.begin(), seen.end());
        g_TaskStatus.SetDetailText("当前文件:" + entry->GetName());
    }

    g_TaskStatus.SetStatusText("正在检查文件目录结构！");
    g_TaskStatus.SetDone(0);
    for (const auto& [id, entry] : mFileMap) {
        g_TaskStatus.AddDone(1);
        if (!entry || entry->GetParentID() == KVFileDescriptor::RootParentID || entry->GetParentID() == id)
            continue;
        boost::shared_ptr<KVFileDescriptor> parent = Find(entry->GetParentID());
        if (!parent)
            continue;
        parent->AddChild(entry);
        entry->SetParent(parent.get());
    }
    g_TaskStatus.SetDone(g_TaskStatus.GetTotal());
    return 0;
}

KVFileList KVDirTree::GetChildren(const KVFileDescriptor* file)
{
    return file ? file->GetChildren() : KVFileList();
}

void KVDirTree::SetAllChecked(bool checked)
{
    for (const auto& [id, f] : mFileMap)
        if (f)
            f->SetChecked(checked);
}

uint64_t KVDirTree::GetCheckedSize() const
{
    uint64_t sum = 0;
    for (const auto& [id, f] : mFileMap)
        if (f && f->IsChecked() && !f->IsFolder())
            sum += f->GetFileSize();
    return sum;
}

std::vector<KVFileDescriptor*> KVDirTree::GetAllFiles() const
{
    std::vector<KVFileDescriptor*> files;
    files.reserve(mFileMap.size());
    for (const auto& [id, f] : mFileMap)
        if (f && f != mpRoot)
            files.push_back(f.get());
    return files;
}

uint64_t KVDirTree::GetCheckedCount() const
{
    uint64_t n = 0;
    for (const auto& [id, f] : mFileMap)
        if (f && f->IsChecked() && !f->IsFolder())
            ++n;
    return n;
}

namespace {

// A target that cannot take more: copying further files would only fail again.
bool ends_the_copy(int err)
{
    return err == ENOSPC || err == EROFS || err == EDQUOT;
}

// The folder path of a tree ("FAT/丢失的文件/docs/") as path components, each
// made safe again (the tree's own name is not cleaned by GetParentPath).
std::vector<std::string> split_path(const std::string& path)
{
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > from)
            parts.push_back(SafePathComponent(path.substr(from, slash - from)));
        from = slash + 1;
    }
    return parts;
}

// Opens (or makes) the folder `name` in `dir_fd`; when a file or a link has
// the name, the first free "name (n)" is taken instead, so that nothing is
// followed and no folder is lost. -1 with errno.
int open_unique_dir(int dir_fd, const std::string& name)
{
    constexpr int kMaxNumber = 100000;
    for (int n = 0; n <= kMaxNumber; ++n) {
        const int fd = plat::open_or_make_dir_at(dir_fd, NumberedName(name, n, true).c_str());
        if (fd >= 0 || (errno != ENOTDIR && errno != ELOOP))
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// The open folders of one copy: the target and the folder of the last file.
class CopyFolders {
public:
    explicit CopyFolders(const std::string& target)
    {
        std::string t = target;
        while (t.size() > 1 && t.back() == '/')
            t.pop_back();
        const size_t slash = t.rfind('/');
        if (t == "/") {
            mParent = t;
        } else if (slash == std::string::npos) {
            mParent = ".";
            mLeaf = t;
        } else {
            mParent = slash == 0 ? "/" : t.substr(0, slash);
            mLeaf = t.substr(slash + 1);
        }
    }
    ~CopyFolders()
    {
        if (mLastFd >= 0 && mLastFd != mTargetFd)
            plat::close_fd(mLastFd);
        if (mTargetFd >= 0)
            plat::close_fd(mTargetFd);
    }
    CopyFolders(const CopyFolders&) = delete;
    CopyFolders& operator=(const CopyFolders&) = delete;

    // The open folder for a tree's folder path, made as needed; -1 with errno.
    int Open(const std::string& path)
    {
        if (mLastFd >= 0 && path == mLastPath)
            return mLastFd;
        if (mTargetFd < 0 && !OpenTarget())
            return -1;
        if (mLastFd >= 0 && mLastFd != mTargetFd)
            plat::close_fd(mLastFd);
        mLastFd = -1;
        int fd = mTargetFd;
        for (const std::string& part : split_path(path)) {
            const int next = open_unique_dir(fd, part);
            const int err = errno;
            if (fd != mTargetFd)
                plat::close_fd(fd);
            if (next < 0) {
                errno = err;
                return -1;
            }
            fd = next;
        }
        mLastFd = fd;
        mLastPath = path;
        return fd;
    }

    // Flushes the target's file system; true when nothing was written.
    bool Sync() const { return mTargetFd < 0 || plat::sync_fs(mTargetFd); }
    // The target folder itself could not be made or opened.
    bool TargetFailed() const { return mTargetFailed; }

private:
    // The folder that holds the target is the user's choice: made with its
    // parents and opened as it is, links followed. The target's own folder
    // ("RecoveredData") is made inside it like every folder below it, so a
    // link planted at its name is never followed. False with errno.
    bool OpenTarget()
    {
        if (!PathExists(mParent) && !CreateDirectories(mParent)) {
            const int err = errno;
            log_debug("创建路径" + mParent + "失败");
            mTargetFailed = true;
            errno = err;
            return false;
        }
        const int parent = plat::open_dir(mParent.c_str());
        if (parent < 0 || mLeaf.empty()) {
            const int err = errno;
            mTargetFailed = parent < 0;
            mTargetFd = parent;
            errno = err;
            return parent >= 0;
        }
        mTargetFd = open_unique_dir(parent, SafePathComponent(mLeaf));
        const int err = errno;
        plat::close_fd(parent);
        if (mTargetFd < 0) {
            mTargetFailed = true;
            errno = err;
            return false;
        }
        return true;
    }

    std::string mParent;
    std::string mLeaf;
    bool mTargetFailed = false;
    int mTargetFd = -1;
    int mLastFd = -1;
    std::string mLastPath;
};

}  // namespace

void KVCopyResult::CountWritten(KVFileDescriptor& file, bool shortRead)
{
    // What the copy met joins what the disk said of the file.
    if (shortRead)
        file.AddVerdict(VerdictPartial);
    switch (WorstVerdict(file.GetVerdict())) {
    case VerdictWhole: ++copied; break;
    case VerdictOverwritten: ++overwritten; break;
    case VerdictDamaged: ++damaged; break;
    case VerdictPartial: ++partial; break;
    case VerdictGuessed: ++guessed; break;
    }
}

void KVCopyResult::Add(const KVCopyResult& one)
{
    copied += one.copied;
    overwritten += one.overwritten;
    guessed += one.guessed;
    damaged += one.damaged;
    partial += one.partial;
    failed += one.failed;
    notTried += one.notTried;
    skipped += one.skipped;
    error = one.error;
    stopped = one.stopped;
}

uint64_t KVDirTree::RecoverTo(const std::string& target, KVCopyResult* result)
{
    g_TaskStatus.SetStatusText("恢复文件到目标文件夹");
    g_TaskStatus.SetTotal(GetCheckedSize());
    g_TaskStatus.SetDone(0);
    KVCopyResult sum;
    uint64_t bytes = 0;
    uint64_t entries = 0;
    CopyFolders folders(target);
    // Numbers already taken per target name ("name (n).ext"), so that many
    // files of one name do not each try every number again.
    std::map<std::string, int> clashes;
    for (const auto& [id, f] : mFileMap) {
        if (!sum.stopped && g_TaskStatus.IsStopRequested())
            sum.stopped = true;
        if (sum.stopped) {
            // The files a stop leaves out are not in the target.
            if (f && f->IsChecked() && !f->IsFolder())
                ++sum.skipped;
            continue;
        }
        ++entries;
        if (!f || !f->IsChecked())
            continue;
        g_TaskStatus.SetDetailText("当前文件:" + f->GetName());
        // Folders are made as the folder paths of the files they hold.
        if (f->IsFolder())
            continue;
        if (sum.error != 0) {
            ++sum.notTried;  // the target took no more: the rest of the files are not there
            continue;
        }
        const std::string path = f->GetParentPath();
        KVCopyContext ctx;
        ctx.setTimes = true;
        ctx.dirFd = folders.Open(path);
        int copied = -1;
        if (ctx.dirFd < 0) {
            ctx.error = errno;
        } else {
            const std::string key = path + '\0' + SafePathComponent(f->GetName());
            auto clash = clashes.find(key);
            ctx.clashNumber = clash == clashes.end() ? 0 : clash->second;
            copied = f->CopyFileInto(ctx);
            if (ctx.clashNumber > 0 || clash != clashes.end())
                clashes[key] = ctx.clashNumber + 1;
        }
        if (copied < 0 && ctx.stopped) {
            // Cut off between two chunks: the part written is gone.
            sum.stopped = true;
            ++sum.skipped;
        } else if (copied < 0) {
            ++sum.failed;
            ReportWarning("复制文件:" + f->GetName() + "失败！", true, true, 1);
            if (ctx.error != 0)
                log_warning("复制文件:" + f->GetName() + " " + plat::error_text(ctx.error));
            if (ends_the_copy(ctx.error) || folders.TargetFailed()) {
                sum.error = ctx.error != 0 ? ctx.error : EIO;
                ReportError("目标文件夹无法继续写入(" + plat::error_text(ctx.error) + ")，复制中止：" + target, true,
                            true, 0);
            }
        } else {
            sum.CountWritten(*f, ctx.shortRead);
        }
        bytes += f->GetFileSize();
        g_TaskStatus.SetDone(bytes);
    }
    // Completion is reported only when the copies are on the target's disk.
    if (!folders.Sync()) {
        const int err = errno;
        if (sum.error == 0)
            sum.error = err;
        ReportError("目标文件夹数据写入磁盘失败(" + plat::error_text(err) + ")：" + target, true, true, 0);
    }
    g_TaskStatus.SetDone(g_TaskStatus.GetTotal());
    if (result != nullptr)
        *result = sum;
    return entries;
}

std::vector<KVDisk*> KVDirTree::GetCheckedSourceDisks() const
{
    std::vector<KVDisk*> disks;
    auto add = [&disks](KVDisk* disk) {
        if (disk != nullptr && std::find(disks.begin(), disks.end(), disk) == disks.end())
            disks.push_back(disk);
    };
    for (const auto& [id, f] : mFileMap) {
        if (!f || !f->IsChecked() || f->IsFolder())
            continue;
        for (const auto& block : f->GetDataBlocks()) {
            if (auto* run = dynamic_cast<const KVCommonDataBlock*>(block.get()))
                add(run->IsFill() ? nullptr : run->GetDisk());
            else if (auto* packed = dynamic_cast<const KVNTFSCompressedDataBlock*>(block.get()))
                add(packed->GetDisk());
        }
    }
    return disks;
}
