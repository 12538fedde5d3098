// KVFileDescriptor: one file or folder a scan found, its place in a folder
// tree, and its contents as data blocks on the source disk.
#pragma once

#include <cstdint>
#include <list>
#include <ostream>
#include <string>

#include <boost/shared_ptr.hpp>

#include "kvfiledatablock.h"

class KVDisk;
class KVFileDescriptor;
struct KVCopyContext;
class KVNTFSMFTRecord;
using KVFileList = std::list<boost::shared_ptr<KVFileDescriptor>>;

// Why a found file's bytes may not be its own, as the engine judges them from
// what the disk says before anything is copied; no reason set means whole:
// every byte lies where the file system or the format check placed it and
// nothing contradicts it. Reasons add up (a bit each).
enum KVVerdict : uint8_t {
    VerdictWhole = 0,
    // Some of its clusters are in use by the live file system (its bitmap or
    // table, or a live file's runs), or are claimed by another found file.
    VerdictOverwritten = 1,
    // Its clusters past the first were guessed: no chain told them (a deleted
    // FAT file that runs on past its first run of free clusters).
    VerdictGuessed = 2,
    // Its format's own check, run over its bytes, finds the structure broken
    // or the end somewhere else.
    VerdictDamaged = 4,
    // Its runs do not cover its size, or some of its bytes could not be read.
    VerdictPartial = 8,
};

// The reasons of `verdict` as kvprobe lists them: "whole", or the names of
// the reasons set, worst first, joined by "," ("overwritten,guessed").
std::string VerdictText(uint8_t verdict);
// The one reason a copy is counted under: overwritten, then damaged, then
// partial, then guessed; VerdictWhole when none is set.
KVVerdict WorstVerdict(uint8_t verdict);

class KVFileDescriptor {
public:
    static constexpr int64_t RootID = 0;
    static constexpr int64_t RootParentID = -1;
    static constexpr const char* PathSeparator = "/";

    KVFileDescriptor();
    KVFileDescriptor(int64_t id, int64_t parentId, bool isFolder, const std::string& name, int64_t size,
                     int32_t modifyTime, int32_t createTime, bool checked, const KVDataBlockList& blocks,
                     bool deleted);
    // From a parsed MFT record (the NTFS reader provides this constructor).
    explicit KVFileDescriptor(const boost::shared_ptr<KVNTFSMFTRecord>& record);
    virtual ~KVFileDescriptor() = default;
    virtual int GetMemoryUsage() const;

    int64_t GetID() const { return mID; }
    std::string GetIDString() const { return std::to_string(mID); }
    void SetID(int64_t id) { mID = id; }
    int64_t GetParentID() const { return mParentID; }
    std::string GetParentIDString() const { return std::to_string(mParentID); }
    void SetParentID(int64_t id) { mParentID = id; }
    KVFileDescriptor* GetParent() const { return mpParent; }
    void SetParent(KVFileDescriptor* parent) { mpParent = parent; }
    KVFileList GetChildren() const { return mChildren; }
    void AddChild(const boost::shared_ptr<KVFileDescriptor>& child) { mChildren.push_back(child); }

    KVDataBlockList& GetDataBlocks() { return mDataBlocks; }
    size_t GetDataBlockNum() const { return mDataBlocks.size(); }
    void SetDataBlocks(const KVDataBlockList& blocks) { mDataBlocks = blocks; }
    void ClearDataBlocks() { mDataBlocks.clear(); }

    std::string GetName() const { return mName; }
    void SetName(const std::string& name) { mName = name; }
    // 0 for a folder.
    uint64_t GetFileSize() const { return mFolder ? 0 : static_cast<uint64_t>(mFileSize); }
    int64_t SetFileSize(int64_t size) { return mFileSize = size; }
    int32_t GetModifyTime() const { return mModifyTime; }
    int32_t GetCreateTime() const { return mCreateTime; }

    bool IsChecked() const { return mChecked; }
    void SetChecked(bool checked) { mChecked = checked; }
    bool IsCorrupted() const { return mCorrupted; }
    void SetCorrupted(bool corrupted) { mCorrupted = corrupted; }
    // The engine's verdict on the bytes (KVVerdict bits); 0: whole.
    uint8_t GetVerdict() const { return mVerdict; }
    void AddVerdict(uint8_t reasons) { mVerdict = static_cast<uint8_t>(mVerdict | reasons); }
    void ClearVerdict(uint8_t reasons) { mVerdict = static_cast<uint8_t>(mVerdict & ~reasons); }
    bool IsWhole() const { return mVerdict == VerdictWhole; }
    // Its place among the entries of its folder as the reader met them, from
    // 1 (0: not known). Folders fill their free slots from the front, so of
    // two entries the earlier one was there when the later one was made,
    // unless that one took a slot another entry had left.
    uint32_t GetEntryOrder() const { return mEntryOrder; }
    void SetEntryOrder(uint32_t order) { mEntryOrder = order; }
    bool IsDeleted() const { return mDeleted; }
    void SetDeleted(bool deleted) { mDeleted = deleted; }
    bool IsFolder() const { return mFolder; }
    void SetFolder(bool folder) { mFolder = folder; }

    // Sets the flag here and on everything below (the GUI's tick).
    void SetCheckedRecursive(bool checked);
    // Appends the disk run (or grows the last one when it continues it) and
    // grows the recorded size. Always 0.
    int AddDataBlock(uint64_t offset, uint64_t size, KVDisk* disk);
    // Copies `size` bytes of the contents from `offset` into `buf`: the bytes
    // read, or -1 for a range past the data or a null buffer.
    int ReadData(void* buf, uint64_t offset, uint64_t size);
    // Shortens the last block so the contents hold `size` bytes: 0, or -1 when
    // that would take more than the last block.
    int TruncateTo(uint64_t size);
    // Writes the contents into a new file of this name in `folder` (made when
    // missing): 0, or -1 when refused or failed, with errno the cause of a
    // failed write (0 when the file was refused or unreadable). An existing
    // file is never replaced: the copy takes the first free "name (n).ext".
    // `report`, when given, gets what the copy met (shortRead, stopped, ...).
    int CopyFileTo(std::string folder, KVCopyContext* report = nullptr);
    // The copy itself, into the open folder of `ctx` (see KVCopyContext).
    int CopyFileInto(KVCopyContext& ctx);
    uint64_t GetDataSize() const;
    uint64_t GetFirstBlockOffsetOnDiks();
    int64_t GetOffsetOnDisk(const uint64_t& fileOffset);
    // The folder path inside the tree: the tree's name, then each folder, each
    // followed by "/". Names from the disk are made safe to use as one path
    // component, so a copy can never land outside its target folder.
    std::string GetParentPath() const;
    std::string GetSizeString() const;
    // "YYYY-MM-DD hh:mm:ss" in the machine's time zone; empty for a folder.
    std::string GetModifyTimeString() const;
    std::string GetExtension() const;

private:
    int64_t mID = 0;
    int64_t mParentID = 0;
    KVFileDescriptor* mpParent = nullptr;
    KVFileList mChildren;
    KVDataBlockList mDataBlocks;
    std::string mName;
    int64_t mFileSize = 0;
    int32_t mModifyTime = 0;
    int32_t mCreateTime = 0;
    bool mChecked = false;
    bool mCorrupted = false;
    uint8_t mVerdict = VerdictWhole;
    uint32_t mEntryOrder = 0;
    bool mDeleted = false;
    bool mFolder = false;
};

std::ostream& operator<<(std::ostream& os, const KVFileDescriptor& file);

// Where CopyFileInto writes and what it reports back.
struct KVCopyContext {
    int dirFd = -1;          // the open folder the file goes into
    bool setTimes = false;   // give the new file the descriptor's times
    int clashNumber = 0;     // in: the first n to try for "name (n).ext" (0: the name itself); out: the n taken
    int error = 0;           // out: errno of a failed create, write or close; 0 when refused or unreadable
    bool shortRead = false;  // out: bytes that could not be read were written as zeros, or the data ends before the size
    bool stopped = false;    // out: a stop request cut the file off between two chunks; nothing of it is left
    std::string writtenName; // out: the name the new file got
};

// Removes the temporary file a copy is writing, if any: for a process that
// has to end at once (a second stop signal). Safe in a signal handler.
void RemoveFileBeingCopied();

// A name as one path component of a copy: NUL, "/", "\", the characters a
// Windows name may not hold (: * ? " < > |) and control bytes become "_",
// invalid UTF-8 bytes become "_", "", "." and ".." get a "_" in front, and a
// name longer than 255 bytes is cut on a character boundary before its
// extension. No name from a damaged disk can leave its folder this way.
std::string SafePathComponent(const std::string& name);

// `text` cut to at most `max` bytes, never inside a UTF-8 character.
std::string CutAtCharacter(const std::string& text, size_t max);
// `name` with " (n)" before the extension of a file name ("a.txt" ->
// "a (2).txt") and at the end of a folder name or of a file name without one
// (an extension is 1 to 15 ASCII letters and digits after the last dot, which
// is neither the first byte nor a decimal point between two digits), cut to
// 255 bytes like SafePathComponent. n 0 gives the name unchanged.
std::string NumberedName(const std::string& name, int n, bool folder);

// UTF-16 to UTF-8; invalid characters are skipped.
std::string WideToUtf8(const std::wstring& text);
// UTF-8 to the system's multibyte text. The system's code page is UTF-8 on
// this platform, so the text is returned as it is.
std::string Utf8ToGbk(const std::string& text);
