// FAT directory entries: one 32-byte entry as a short (8.3) or long-name
// entry, the plausibility tests that decide whether 32 bytes are an entry at
// all, and the grouping of a file's long-name entries with its short entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

class KVDirEntry;

// The long-name entries of one name in disk order, then its short entry.
using KVDirEntryGroup = std::vector<boost::shared_ptr<KVDirEntry>>;
// The groups of one buffer of entries, in disk order.
using KVDirEntryTable = std::vector<boost::shared_ptr<KVDirEntryGroup>>;

class KVDirEntry {
public:
    // Keeps `raw` (FAT_DIR_ENTRY_SIZE bytes, not copied): the entry must not outlive it.
    explicit KVDirEntry(const uint8_t* raw);
    virtual ~KVDirEntry() = default;
    KVDirEntry(const KVDirEntry&) = delete;
    KVDirEntry& operator=(const KVDirEntry&) = delete;

    virtual int Parse() = 0;
    // Short-entry properties; a long entry reports an error and answers empty.
    virtual std::string GetExtension() const = 0;
    virtual uint32_t GetFirstCluster() const = 0;
    virtual uint32_t GetFileSize() const = 0;
    virtual bool IsDirectory() const = 0;
    // Null for a long entry.
    virtual const std::tm* GetModifyTime() const = 0;
    virtual const std::tm* GetCreateTime() const = 0;
    virtual const std::tm* GetAccessTime() const = 0;
    // Long-entry properties; a short entry reports an error and answers empty.
    virtual bool IsLastLongEntry() const = 0;
    virtual int GetLongEntryOrder() const = 0;

    // UTF-8: the 8.3 base name, or this entry's piece of a long name.
    const std::string& GetName() const { return mName; }
    bool IsDeleted() const { return mDeleted; }
    bool IsLongEntry() const { return mLongEntry != 0; }
    const uint8_t* GetRaw() const { return mRaw; }

    // How much a short entry must prove. Bytes found by a raw search must
    // look like what the usual systems write (a directory or archive
    // attribute, 0x06, a label), which separates entries from noise. A
    // directory read through its cluster chain holds nothing but entries, so
    // there every attribute up to 0x3F counts (a file without the archive
    // bit, a read-only one).
    enum class Rule { Search, Directory };

    static bool IsValidEntry(const uint8_t* raw, Rule rule = Rule::Search);
    static bool IsValidShortEntry(const uint8_t* raw, Rule rule = Rule::Search);
    static bool IsValidLongEntry(const uint8_t* raw);
    // A parsed entry, or an empty pointer (logged) when the bytes are refused.
    static boost::shared_ptr<KVDirEntry> CreateEntry(const uint8_t* raw, Rule rule = Rule::Search);
    // One group from `count` consecutive entries whose long-name order
    // numbers count down to 1; an empty pointer when one is refused or out of order.
    // A deleted short entry closing a long name gets its first byte back
    // from the name's checksum.
    static boost::shared_ptr<KVDirEntryGroup> InitEntriesGroup(const uint8_t* data, int count,
                                                               Rule rule = Rule::Search);
    // How many of the `count` long-name entries at `data`, counted back from
    // the short entry right after them, are that short entry's name; 0 when
    // none is: the short entry then stands alone. They must carry its
    // checksum. A live name is live entries numbered 1, 2, ... up to the one
    // flagged last. A deleted short entry lost its first byte: the checksum
    // must hold for a first byte that fits the long name's first character,
    // and its entries (deleted ones lost their numbers) run back to the piece
    // that ends the name, or to the run's end when the 8.3 extension agrees
    // with the long name's.
    static int LongEntriesOf(const uint8_t* data, int count);
    // The checksum of an 8.3 name (11 bytes as stored) that each of its
    // long-name entries carries.
    static uint8_t ShortNameChecksum(const uint8_t* name11);
    // The first byte that gives the deleted short entry `raw` the checksum
    // `sum`, or -1 when that byte cannot begin an 8.3 name. A checksum
    // matches exactly one first byte.
    static int DeletedFirstByte(const uint8_t* raw, uint8_t sum);

protected:
    const uint8_t* mRaw;
    std::string mName;
    bool mDeleted = false;
    int mLongEntry = 1;
};

class KVDirEntryShort : public KVDirEntry {
public:
    explicit KVDirEntryShort(const uint8_t* raw) : KVDirEntry(raw) {}

    int Parse() override;
    std::string GetExtension() const override { return mExtension; }
    uint32_t GetFirstCluster() const override { return mFirstCluster; }
    uint32_t GetFileSize() const override { return mFileSize; }
    bool IsDirectory() const override { return mDirectory; }
    const std::tm* GetModifyTime() const override { return &mModifyTime; }
    const std::tm* GetCreateTime() const override { return &mCreateTime; }
    const std::tm* GetAccessTime() const override { return &mAccessTime; }
    bool IsLastLongEntry() const override;
    int GetLongEntryOrder() const override;

    // A deleted entry whose first byte the deletion mark took.
    bool IsFirstByteLost() const { return mFirstLost; }
    // Gives a deleted entry its first byte back (from its long name).
    void RestoreFirstByte(uint8_t first);
    // The name of the item: the 8.3 name and extension in lower case. A
    // deleted one that lost its first character and left nothing or a name
    // beginning with "." gets "_" in front. A deleted folder "?RECYCLE.BIN"
    // is "$recycle.bin"; with `recycleItems` (the items of a user's folder of
    // the recycle bin) "?R..." and "?I..." are "$r..." and "$i...".
    std::string ItemName(bool recycleItems = false) const;

private:
    void DecodeName(const uint8_t* name8);

    bool mFirstLost = false;
    std::string mExtension;
    uint32_t mFirstCluster = 0;
    uint32_t mFileSize = 0;
    bool mDirectory = false;
    std::tm mModifyTime{};
    std::tm mCreateTime{};
    std::tm mAccessTime{};
};

class KVDirEntryLong : public KVDirEntry {
public:
    explicit KVDirEntryLong(const uint8_t* raw) : KVDirEntry(raw) {}

    int Parse() override;
    std::string GetExtension() const override;
    uint32_t GetFirstCluster() const override;
    uint32_t GetFileSize() const override;
    bool IsDirectory() const override;
    const std::tm* GetModifyTime() const override;
    const std::tm* GetCreateTime() const override;
    const std::tm* GetAccessTime() const override;
    bool IsLastLongEntry() const override { return mLast; }
    int GetLongEntryOrder() const override { return mOrder; }

    // The piece as UTF-16 code units: a surrogate pair may be split between
    // two entries, so whole names are converted from the joined units.
    const std::u16string& GetUnits() const { return mUnits; }

private:
    std::u16string mUnits;
    bool mLast = false;
    int mOrder = 0;
};

// A FAT date and time word pair as the entry tests accept it: month 1-12, a
// day, hour <= 23, minute <= 59, seconds/2 <= 29. The year is not checked.
bool FATDateTimeValid(uint16_t date, uint16_t time);

// 8.3 name bytes (an OEM code page, CP936) to UTF-8. Bytes that do not
// convert become "_".
std::string OemNameToUtf8(const std::string& oem);
// UTF-16 code units to UTF-8, surrogate pairs joined; lone surrogates dropped.
std::string Utf16UnitsToUtf8(const std::u16string& units);
