#include "kvdirtree.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <vector>

#include "common.h"
#include "kverror.h"
#include "kvntfsutils.h"
#include "kvtaskstatus.h"
#include "logger.h"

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

void KVDirTree::ProcessRecycleBin()
{
    std::vector<boost::shared_ptr<KVFileDescriptor>> content, info;
    boost::shared_ptr<KVFileDescriptor> recycle;
    for (const auto& [id, f] : mFileMap) {
        if (!f)
            continue;
        const std::string& name = f->GetName();
        if (starts_with(name, "$R"))
            content.push_back(f);
        else if (starts_with(name, "$I"))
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

    bool moved = false;
    for (const auto& r : content) {
        std::string partner = r->GetName();
        partner[1] = 'I';
        auto it = std::find_if(info.begin(), info.end(), [&](const auto& i) { return i->GetName() == partner; });
        if (it == info.end())
            continue;
        const uint64_t size = (*it)->GetFileSize();
        if (size < 534 || size > 2047)
            continue;
        std::vector<uint8_t> head(534);
        if ((*it)->ReadData(head.data(), 0, head.size()) != static_cast<int>(head.size()))
            continue;
        uint16_t units[255];
        for (int k = 0; k < 255; ++k)
            units[k] = static_cast<uint16_t>(head[24 + 2 * k] | (head[25 + 2 * k] << 8));
        char text[1024];
        char* out = text;
        int len = NTFSUcsToMbs(units, 255, &out, sizeof text);
        if (len < 1 || len > 1023)
            continue;
        std::string path(text, static_cast<size_t>(len));
        size_t slash = path.rfind('\\');
        r->SetName(slash == std::string::npos ? path : path.substr(slash + 1));
        r->SetParentID(recycle->GetID());
        moved = true;
    }
    // A folder made here joins the tree only when something went into it.
    if (made && moved)
        mFileMap[recycle->GetID()] = recycle;
    for (const auto& i : info)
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
        while (cursor && cursor->GetParentID() != KVFileDescriptor::RootParentID &&
               cursor->GetParentID() != cursor->GetID()) {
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

uint64_t KVDirTree::GetCheckedCount() const
{
    uint64_t n = 0;
    for (const auto& [id, f] : mFileMap)
        if (f && f->IsChecked() && !f->IsFolder())
            ++n;
    return n;
}

uint64_t KVDirTree::RecoverTo(const std::string& target)
{
    g_TaskStatus.SetStatusText("恢复文件到目标文件夹");
    g_TaskStatus.SetTotal(GetCheckedSize());
    g_TaskStatus.SetDone(0);
    uint64_t bytes = 0;
    uint64_t entries = 0;
    for (const auto& [id, f] : mFileMap) {
        if (g_TaskStatus.IsStopRequested())
            break;
        ++entries;
        if (!f || !f->IsChecked())
            continue;
        const std::string folder = target + KVFileDescriptor::PathSeparator + f->GetParentPath();
        g_TaskStatus.SetDetailText("当前文件:" + f->GetName());
        if (f->IsFolder())
            continue;
        if (f->CopyFileTo(folder) < 0)
            ReportWarning("复制文件:" + f->GetName() + "失败！", true, true, 1);
        bytes += f->GetFileSize();
        g_TaskStatus.SetDone(bytes);
        std::string dir = folder;
        if (dir.empty() || dir.back() != '/')
            dir += KVFileDescriptor::PathSeparator;
        const std::string path = dir + SafePathComponent(f->GetName());
        set_file_times(path.c_str(), f->GetCreateTime(), f->GetModifyTime());
    }
    g_TaskStatus.SetDone(g_TaskStatus.GetTotal());
    return entries;
}
