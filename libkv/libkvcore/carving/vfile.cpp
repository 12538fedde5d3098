#include "vfile.h"

#include <climits>
#include <map>
#include <typeinfo>
#include <string>

#include "kvdirtree.h"
#include "kverror.h"

namespace {

using file_table = std::map<std::string, kvfile_handle*>;

file_table& table()
{
    static file_table files;
    return files;
}

KVDisk* g_source_disk = nullptr;

uint64_t file_size(const kvfile_handle* handle)
{
    return handle->descriptor->GetDataSize();
}

// size * count bytes at the position into `buffer` when they all lie inside
// the file; the bytes read, or 0 when the request is empty or passes the end.
uint64_t read_at_position(void* buffer, uint32_t size, uint32_t count, kvfile_handle* handle)
{
    const uint64_t total = static_cast<uint64_t>(size) * count;
    if (total == 0 || buffer == nullptr)
        return 0;
    const uint64_t end = handle->position + total;
    if (end < handle->position || end > file_size(handle))
        return 0;
    // ReadData counts in int: large requests go in pieces.
    constexpr uint64_t kPiece = 1u << 30;
    auto* out = static_cast<char*>(buffer);
    uint64_t done = 0;
    while (done < total) {
        const uint64_t want = total - done < kPiece ? total - done : kPiece;
        const int got = handle->descriptor->ReadData(out + done, handle->position + done, want);
        if (got > 0)
            done += static_cast<uint64_t>(got);
        if (got < 0 || static_cast<uint64_t>(got) != want)
            break;
    }
    return done;
}

// A name is at most 255 bytes, the most a file name may hold when copied out.
constexpr size_t kMaxNameBytes = 255;

}  // namespace

bool descriptor_source::read(uint64_t offset, void* out, uint64_t length) const
{
    return length <= INT32_MAX && file_->ReadData(out, offset, length) == static_cast<int>(length);
}

void kvset_source_disk(KVDisk* disk)
{
    g_source_disk = disk;
}

KVDisk* kvget_source_disk()
{
    return g_source_disk;
}

kvfile_handle* kvhandle_new(const char* name)
{
    auto* handle = new kvfile_handle;
    handle->position = 0;
    handle->tail = nullptr;
    handle->descriptor = new KVFileDescriptor(KVDirTree::NewId(), 0, false, name != nullptr ? name : "", 0, 0, 0,
                                              false, KVDataBlockList(), false);
    return handle;
}

void kvhandle_free(kvfile_handle* handle)
{
    if (handle == nullptr)
        return;
    delete handle->descriptor;
    delete handle;
}

kvfile_handle* kvfopen(const char* name)
{
    const std::string key = name != nullptr ? name : "";
    kvfile_handle*& slot = table()[key];
    if (slot == nullptr)
        slot = kvhandle_new(key.c_str());
    slot->position = 0;
    return slot;
}

int kvfseek(kvfile_handle* handle, int32_t offset, int /*whence*/)
{
    if (offset < 0)
        return -1;
    if (static_cast<uint64_t>(offset) >= file_size(handle))
        return 1;
    handle->position = static_cast<uint64_t>(offset);
    return 0;
}

uint64_t kvftell(kvfile_handle* handle)
{
    return handle->position;
}

int kvfeof(kvfile_handle* handle)
{
    const uint64_t size = file_size(handle);
    if (size == 0)
        return 0;
    return handle->position >= size - 1 ? 1 : 0;
}

uint32_t kvfread(void* buffer, uint32_t size, uint32_t count, kvfile_handle* handle)
{
    const uint64_t got = read_at_position(buffer, size, count, handle);
    if (size == 0)
        return 0;
    const auto n = static_cast<uint32_t>(got / size);
    if (n == count)
        handle->position += static_cast<uint64_t>(size) * count;
    return n;
}

int kvfwrite(void* /*buffer*/, uint32_t /*size*/, uint32_t /*count*/, kvfile_handle* /*handle*/)
{
    // Nothing calls it; a carved file is never written, and the caller's
    // buffer is left as it is.
    return 0;
}

int kvfflush(kvfile_handle* /*handle*/)
{
    return 0;
}

int kvfclose(kvfile_handle* /*handle*/)
{
    return 0;
}

int kvappend_block(uint64_t offset, uint64_t length, kvfile_handle* handle)
{
    KVFileDescriptor* file = handle->descriptor;
    // The carving loop appends one block per step, nearly always right after
    // the last one: that run grows in place, without a new block object.
    KVCommonDataBlock* last = handle->tail;
    if (last == nullptr) {
        KVDataBlockList& blocks = file->GetDataBlocks();
        KVFileDataBlock* back = blocks.empty() ? nullptr : blocks.back().get();
        // Carved files hold plain runs: test the exact type before the slower cast.
        last = back != nullptr && typeid(*back) == typeid(KVCommonDataBlock) ? static_cast<KVCommonDataBlock*>(back)
                                                                              : dynamic_cast<KVCommonDataBlock*>(back);
    }
    if (last != nullptr && !last->IsFill() && last->GetOffset() + static_cast<uint64_t>(last->GetSize()) == offset) {
        last->SetSize(last->GetSize() + static_cast<int64_t>(length));
        file->SetFileSize(static_cast<int64_t>(file->GetFileSize() + length));
        handle->tail = last;
        return 0;
    }
    const int result = file->AddDataBlock(offset, length, g_source_disk);
    KVFileDataBlock* back = file->GetDataBlocks().back().get();
    handle->tail = typeid(*back) == typeid(KVCommonDataBlock) ? static_cast<KVCommonDataBlock*>(back)
                                                               : dynamic_cast<KVCommonDataBlock*>(back);
    return result;
}

int kvftruncate(kvfile_handle* handle, uint64_t size)
{
    // A carved file may end in an earlier run than its last one (a block
    // check fixed its size while the loop had already appended the next
    // block, on the far side of a gap): the cut goes across runs.
    KVDataBlockList& blocks = handle->descriptor->GetDataBlocks();
    handle->tail = nullptr;
    if (size < GetDataBlocksSize(blocks))
        TruncateDataBlocks(blocks, size);
    // The size that lists show is the size that a copy writes.
    handle->descriptor->SetFileSize(static_cast<int64_t>(GetDataBlocksSize(blocks)));
    return 0;
}

void kvremove(const char* name)
{
    const auto it = table().find(name != nullptr ? name : "");
    if (it == table().end())
        return;
    kvhandle_free(it->second);
    table().erase(it);
}

void kvrename(const char* name, const char* text, uint32_t /*text_length*/, uint32_t /*text_offset*/,
              const char* new_extension)
{
    kvfile_handle* handle = kvfopen(name);
    if (handle == nullptr) {
        ReportError("kvrename无法打开指定文件", true, true, 0);
        return;
    }
    KVFileDescriptor* file = handle->descriptor;
    std::string base = name != nullptr ? name : file->GetName();
    // The descriptor carries an earlier rename: the table still knows it by
    // the name it was opened under.
    if (base != file->GetName())
        ReportError("kvrename中文件名检查错误", true, true, 0);
    std::string ext;
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos) {
        ext = base.substr(dot + 1);
        base.erase(dot);
    }
    if (text != nullptr)
        base += std::string("_") + text;
    if (new_extension != nullptr)
        ext = new_extension;
    // A text taken from the contents may be of any length: the base name
    // gives way so that the extension stays.
    if (ext.size() + 1 < kMaxNameBytes)
        base = CutAtCharacter(base, kMaxNameBytes - 1 - ext.size());
    file->SetName(CutAtCharacter(base + "." + ext, kMaxNameBytes));
}

boost::shared_ptr<KVFileList> kvcollect_descriptors()
{
    boost::shared_ptr<KVFileList> list(new KVFileList);
    for (auto& entry : table()) {
        list->push_back(boost::shared_ptr<KVFileDescriptor>(entry.second->descriptor));
        entry.second->descriptor = nullptr;
        delete entry.second;
    }
    table().clear();
    return list;
}
