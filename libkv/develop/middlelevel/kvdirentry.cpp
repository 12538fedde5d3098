/*
 * Turns raw 32-byte FAT entries into parsed objects and ties a run of long-name entries to the
 * short entry that closes it. CreateEntry is the gate: bytes pass the plausibility tests, become a
 * short or long object and are parsed, or are logged and refused. LongEntriesOf judges a run on
 * raw bytes alone, while InitEntriesGroup builds the objects and then repairs a deleted closer.
 * Both lean on the 8.3 checksum, which ties the two kinds of entry together and can give back the
 * byte that deletion overwrote. Parsed objects keep pointing into the caller's buffer.
 */
#include "kvdirentry.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "endian.h"
#include "fat_layout.h"
#include "kverror.h"
#include "kvfiledescriptor.h"
#include "logger.h"

namespace {

constexpr uint8_t kDeletedMark = FAT_DE_DELETED;
// In the first name byte, 0x05 stands for a real 0xE5 (a lead byte of a
// double-byte character), since 0xE5 there would mean "deleted".
constexpr uint8_t kE5StandIn = FAT_DE_E5_STAND_IN;
constexpr uint8_t kAttrVolumeLabel = FAT_ATTR_VOLUME;
constexpr uint8_t kAttrDirectory = FAT_ATTR_DIRECTORY;

// Logged when a long entry is asked for a property of short ones; kShortAsLong serves the reverse
// case.
const char kLongAsShort[] = "长目录项没有相应属性\n";
const char kShortAsLong[] = "短目录项没有相应属性\n";

// Drops blanks anywhere in the field, not just the padding at its end, so "A B" comes out as "AB".
std::string StripBlanks(const uint8_t* p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0x20)
            s.push_back(static_cast<char>(p[i]));
    return s;
}

// Touches ASCII letters only, so the bytes of multi-byte UTF-8 characters, all 0x80 or above, pass
// through unchanged whatever the locale.
std::string LowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string UpperAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The units of one long-name entry up to the 0x0000 that ends a name;
// `ends` tells whether it was there.
std::u16string LongPiece(const uint8_t* raw, bool* ends = nullptr)
{
    std::u16string units;
    bool end = false;
    // A piece whose units are all in use holds no 0x0000, so `ends` stays false even where the
    // name does stop there, as for one of exactly 13 characters. The break also keeps the padding
    // after the terminator out of the units.
    for (size_t off : FAT_LFN_UNIT_OFFSETS) {
        const char16_t u = le16(raw + off);
        if (u == 0) {
            end = true;
            break;
        }
        units.push_back(u);
    }
    if (ends != nullptr)
        *ends = end;
    return units;
}

// Whether `b`, the 8.3 name's byte for the ASCII character `c` of a long
// name, is the one a system makes of it: `c` in upper case, or "_" for a
// character that is no letter or digit (every system for one an 8.3 name
// cannot hold, "+,;=[]", some also for others, as mtools for "'").
bool AsciiFits(int b, char16_t c)
{
    const bool alnum = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    return b == ((c >= u'a' && c <= u'z') ? c - u'a' + 'A' : c) || (!alnum && b == '_');
}

// Whether `b`, as the first byte of an 8.3 name, fits the long name `name`:
// the system that made the 8.3 name took the long name's first character
// after any dots and blanks (AsciiFits); a character beyond ASCII became a
// code-page byte, "_", or the letter it is drawn from ("E" for "É").
bool FirstByteFits(int b, const std::u16string& name)
{
    // For ".bashrc" the dot is skipped and "b" is compared, so the byte must be "B". A name of
    // nothing but dots and blanks gives no character to compare and never fits.
    size_t i = 0;
    while (i < name.size() && (name[i] == u'.' || name[i] == u' '))
        ++i;
    if (i == name.size())
        return false;
    const char16_t c = name[i];
    if (c >= 0x80)
        return b >= 0x80 || b == kE5StandIn || b == '_' || (b >= 'A' && b <= 'Z');
    return AsciiFits(b, c);
}

// Whether the extension of the 8.3 entry `raw` is the one its system would
// make of the long name `name`: the first three characters after the last
// dot (blanks left out) as AsciiFits takes them; a character beyond ASCII
// matches a code-page byte or "_".
bool ExtensionFits(const uint8_t* raw, const std::u16string& name)
{
    std::u16string ext;
    const size_t dot = name.rfind(u'.');
    // A dot with only dots before it starts no extension: ".bashrc" has none and needs three
    // blanks in the 8.3 entry. "a.jpeg" gives "jpe", which matches "JPE".
    if (dot != std::u16string::npos && name.find_first_not_of(u'.') < dot)
        for (size_t i = dot + 1; i < name.size() && ext.size() < 3; ++i)
            if (name[i] != u' ')
                ext.push_back(name[i]);
    for (size_t i = 0; i < 3; ++i) {
        const uint8_t b = raw[8 + i];
        // Past the end of the extension only padding may follow: for "a.c" the bytes must be "C"
        // and two blanks.
        if (i >= ext.size()) {
            if (b != ' ')
                return false;
            continue;
        }
        const char16_t c = ext[i];
        if (c >= 0x80) {
            if (b < 0x80 && b != '_')
                return false;
        } else if (!AsciiFits(b, c)) {
            return false;
        }
    }
    return true;
}

// Unpacks the bit fields without any range check. The year counts from 1980 and tm_year from 1900,
// hence the 80: date 0x5A21 gives 45 + 80 = 125 (2025), tm_mon 0, day 1. Seconds are stored
// halved. An all-zero date comes out as day 0 and month -1, so test the day before using the
// result.
std::tm DateTimeToTm(uint16_t date, uint16_t time)
{
    std::tm t{};
    t.tm_year = (date >> 9) + 80;
    t.tm_mon = ((date >> 5) & 0x0F) - 1;
    t.tm_mday = date & 0x1F;
    t.tm_hour = time >> 11;
    t.tm_min = (time >> 5) & 0x3F;
    t.tm_sec = (time & 0x1F) * 2;
    return t;
}

std::string HexDump(const uint8_t* raw, size_t n)
{
    std::string out;
    char b[8];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "0x%x ", raw[i]);
        out += b;
        // Breaks the row after 16 bytes, so a 32-byte entry prints as two rows.
        if (i == 15)
            out += "\n";
    }
    return out;
}

// One converter per thread: an iconv descriptor keeps shift state and must
// not be shared.
class Cp936Converter {
public:
    // iconv_open answers -1 when it does not know the conversion; the destructor and Convert both
    // test for that value before using the descriptor.
    Cp936Converter() : cd_(iconv_open("UTF-8", "CP936")) {}
    ~Cp936Converter()
    {
        if (cd_ != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd_);
    }
    Cp936Converter(const Cp936Converter&) = delete;
    Cp936Converter& operator=(const Cp936Converter&) = delete;

    std::string Convert(const std::string& in)
    {
        // Without a converter each byte beyond ASCII becomes its own "_", so a double-byte
        // character leaves two unless its trail byte is ASCII.
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            return AsciiOnly(in);
        // The descriptor is reused from name to name, so any state left by the previous one is
        // cleared first.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string out;
        std::string src = in;
        char* ip = &src[0];
        size_t ileft = src.size();
        char buf[256];
        while (ileft > 0) {
            char* op = buf;
            size_t oleft = sizeof buf;
            const size_t r = iconv(cd_, &ip, &ileft, &op, &oleft);
            // Output made before an error is kept, so this comes ahead of the error test. With
            // E2BIG the loop simply goes on with an emptied buffer and the remaining input.
            out.append(buf, static_cast<size_t>(op - buf));
            if (r != static_cast<size_t>(-1))
                continue;
            if (errno == E2BIG)
                continue;
            // EILSEQ: a byte that is no character; EINVAL: a lead byte at the end.
            out.push_back('_');
            // Steps over one byte only, so the next may begin a character of its own. The input
            // shrinks on each error, which lets the loop end: "A" followed by a lone lead byte
            // gives "A_".
            ++ip;
            --ileft;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        return out;
    }

private:
    static std::string AsciiOnly(const std::string& in)
    {
        std::string out = in;
        for (char& c : out)
            if (static_cast<uint8_t>(c) >= 0x80)
                c = '_';
        return out;
    }

    iconv_t cd_;
};

}  // namespace

std::string OemNameToUtf8(const std::string& oem)
{
    bool ascii = true;
    for (char c : oem)
        ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    // ASCII reads the same in both encodings, so plain names, and the empty one, never need iconv.
    if (ascii)
        return oem;
    thread_local Cp936Converter converter;
    return converter.Convert(oem);
}

std::string Utf16UnitsToUtf8(const std::u16string& units)
{
    std::wstring wide;
    for (size_t i = 0; i < units.size(); ++i) {
        const char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                // Units 0xD83D 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. This needs a
                // wchar_t wider than 16 bits, as on Linux.
                wide.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
                ++i;
            }
            continue;
        }
        if (u >= 0xDC00 && u <= 0xDFFF)
            continue;
        wide.push_back(static_cast<wchar_t>(u));
    }
    return WideToUtf8(wide);
}

// The day is not matched to the month, so 31 February passes. An all-zero date fails on its month,
// which is why IsValidShortEntry looks for unset times before calling this.
bool FATDateTimeValid(uint16_t date, uint16_t time)
{
    const unsigned month = (date >> 5) & 0x0F;
    const unsigned day = date & 0x1F;
    return month >= 1 && month <= 12 && day != 0 && (time >> 11) <= 23 && ((time >> 5) & 0x3F) <= 59 &&
           (time & 0x1F) <= 29;
}

// ---------------------------------------------------------------- KVDirEntry

KVDirEntry::KVDirEntry(const uint8_t* raw) : mRaw(raw) {}

// `rule` bears on short entries alone; long ones are tested the same way under both rules.
bool KVDirEntry::IsValidEntry(const uint8_t* raw, Rule rule)
{
    if (raw == nullptr)
        return false;
    return fat_de_is_long(raw) ? IsValidLongEntry(raw) : IsValidShortEntry(raw, rule);
}

bool KVDirEntry::IsValidShortEntry(const uint8_t* raw, Rule rule)
{
    if (raw == nullptr)
        return false;
    const uint8_t attr = fat_de_attr(raw);
    const uint8_t high = attr >> 4;
    // The high half 1 is a directory and 2 an archive file, whatever the low bits say: 0x21
    // passes. A plain read-only file, 0x01, is refused here but accepted under Rule::Directory.
    if (rule == Rule::Search && !(high == 1 || high == 2 || attr == 0x06 || attr == kAttrVolumeLabel))
        return false;
    if (attr > 0x3F || attr == FAT_ATTR_LONG_NAME)
        return false;
    const uint8_t caseFlags = raw[FAT_DE_CASE];
    if (caseFlags != 0 && caseFlags != 8 && caseFlags != 16 && caseFlags != 24)
        return false;
    if (attr != kAttrVolumeLabel) {
        // This byte counts hundredths of a second within the two-second step of the time word,
        // hence at most 199. A volume label skips all the time checks and must have no first
        // cluster instead.
        if (raw[FAT_DE_CTIME_MS] > 199)
            return false;
        const uint16_t cdate = le16(raw + FAT_DE_CDATE), ctime = le16(raw + FAT_DE_CTIME);
        // Systems that keep no creation time leave it all zero.
        const bool noCreation = cdate == 0 && ctime == 0 && raw[FAT_DE_CTIME_MS] == 0;
        if (!noCreation && !FATDateTimeValid(cdate, ctime))
            return false;
        // Nor does a system without a clock keep a write time: all zero.
        const uint16_t mdate = le16(raw + FAT_DE_MDATE), mtime = le16(raw + FAT_DE_MTIME);
        if (!(mdate == 0 && mtime == 0) && !FATDateTimeValid(mdate, mtime))
            return false;
    } else if (fat_de_first_cluster(raw) != 0) {
        return false;
    }
    if (((attr & kAttrDirectory) != 0 || attr == kAttrVolumeLabel) && fat_de_size(raw) != 0 && raw[0] != kDeletedMark &&
        raw[0] != kE5StandIn)
        return false;
    return true;
}

bool KVDirEntry::IsValidLongEntry(const uint8_t* raw)
{
    if (raw == nullptr)
        return false;
    const uint8_t order = raw[FAT_LFN_ORDER];
    // The deletion mark 0xE5 itself has bit 0x20 set, so it must be let through before that bit is
    // tested. The order number is not judged here; LongEntriesOf and InitEntriesGroup compare it
    // with the entry's place.
    return fat_de_is_long(raw) && le16(raw + FAT_LFN_CLUSTER) == 0 && (order == kDeletedMark || (order & 0x20) == 0) &&
           raw[FAT_LFN_TYPE] == 0;
}

boost::shared_ptr<KVDirEntry> KVDirEntry::CreateEntry(const uint8_t* raw, Rule rule)
{
    if (raw == nullptr)
        return {};
    const char* failure = nullptr;
    std::string what;
    if (!IsValidEntry(raw, rule)) {
        failure = "invalid input buffer";
    } else {
        try {
            boost::shared_ptr<KVDirEntry> entry;
            if (fat_de_is_long(raw))
                entry.reset(new KVDirEntryLong(raw));
            else
                entry.reset(new KVDirEntryShort(raw));
            // Parse is virtual and so runs after construction, on the finished object. The entry
            // is handed out only once it has succeeded.
            entry->Parse();
            return entry;
        } catch (const std::exception& e) {
            // The text is copied because the exception is gone once the handler ends, while
            // `failure` is still read below.
            what = e.what();
            failure = what.c_str();
        }
    }
    log_error(std::string("Exception raised in directory entry init: ") + failure + "\n" +
              HexDump(raw, FAT_DIR_ENTRY_SIZE));
    return {};
}

boost::shared_ptr<KVDirEntryGroup> KVDirEntry::InitEntriesGroup(const uint8_t* data, int count, Rule rule)
{
    if (data == nullptr || count <= 0)
        return {};
    boost::shared_ptr<KVDirEntryGroup> group(new KVDirEntryGroup);
    bool stopped = false;
    for (int i = 0; i < count; ++i) {
        boost::shared_ptr<KVDirEntry> entry = CreateEntry(data + FAT_DIR_ENTRY_SIZE * static_cast<size_t>(i), rule);
        if (!entry) {
            log_warning("KVDirEnty::InitEntriesGroup: unrecognized item in the entries group");
            log_warning("create entry group failed.");
            stopped = true;
            break;
        }
        group->push_back(entry);
        // With three entries the first must be numbered 2 and the second 1; the last is not
        // tested. Deleted entries have lost their numbers and are skipped. A live short entry
        // before the end answers 0, which never equals `wanted`, so the group is refused.
        if (i + 1 < count && !entry->IsDeleted()) {
            const int wanted = count - i - 1;
            const int actual = entry->GetLongEntryOrder();
            if (actual != wanted) {
                log_warning(">>> KVDirEntry: InitEntriesGroup: wrong sequence number for LFNs.");
                log_warning("Wanted: " + std::to_string(wanted) + "\tActual: " + std::to_string(actual));
                stopped = true;
                break;
            }
        }
    }
    // One bad entry discards the whole group; no partial one is returned.
    if (stopped) {
        log_warning(">>> KVDirEntry: InitEntriesGroup: unrecognized entry group, process interrupted by error.");
        return {};
    }
    if (group->size() > 1) {
        auto* closer = dynamic_cast<KVDirEntryShort*>(group->back().get());
        const KVDirEntry& nearest = *(*group)[group->size() - 2];
        // The entry before the closer may be a deleted short one, since the order test skips
        // deleted entries. Its byte 13 would then be no checksum, hence the IsLongEntry test.
        if (closer != nullptr && closer->IsFirstByteLost() && nearest.IsLongEntry()) {
            const int first = DeletedFirstByte(closer->GetRaw(), nearest.GetRaw()[13]);
            if (first >= 0)
                closer->RestoreFirstByte(static_cast<uint8_t>(first));
        }
    }
    return group;
}

uint8_t KVDirEntry::ShortNameChecksum(const uint8_t* name11)
{
    uint8_t sum = 0;
    // Rotates the sum right by one bit, then adds the next byte modulo 256: after "A" it is 0x41,
    // and "B" makes it 0xA0 + 0x42 = 0xE2. No step loses information, so with the other ten bytes
    // fixed, different first bytes give different sums.
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

int KVDirEntry::DeletedFirstByte(const uint8_t* raw, uint8_t sum)
{
    uint8_t name[11];
    std::memcpy(name, raw, sizeof name);
    // Tries the values in turn and stops at the one that matches, whether or not it may begin a
    // name. The ten bytes after the first must still be as they were when the name was live.
    for (int b = 0; b <= 0xFF; ++b) {
        name[0] = static_cast<uint8_t>(b);
        if (ShortNameChecksum(name) != sum)
            continue;
        // No blank, no deletion mark, no control byte but the 0xE5
        // stand-in, nothing an 8.3 name may not hold, no lower case.
        const bool fits = b != ' ' && b != kDeletedMark && (b > 0x20 || b == kE5StandIn) &&
                          std::strchr("\"*+,./:;<=>?[\\]|", b) == nullptr && !(b >= 'a' && b <= 'z') && b != 0x7F;
        return fits ? b : -1;
    }
    return -1;
}

int KVDirEntry::LongEntriesOf(const uint8_t* data, int count)
{
    if (data == nullptr || count <= 0)
        return 0;
    // The short entry lies just past the `count` long ones, so the buffer must hold count + 1
    // entries.
    const uint8_t* closer = data + FAT_DIR_ENTRY_SIZE * static_cast<size_t>(count);
    const bool deleted = closer[0] == kDeletedMark;
    const uint8_t* nearest = closer - FAT_DIR_ENTRY_SIZE;
    if (!IsValidLongEntry(nearest))
        return 0;
    const uint8_t sum = nearest[FAT_LFN_CHECKSUM];
    // A live name can be checked at once. A deleted one has lost a byte the sum covers, so its
    // test waits until the pieces are joined.
    if (!deleted && ShortNameChecksum(closer) != sum)
        return 0;
    // A long name has at most 255 characters: 20 entries.
    constexpr int kMaxPieces = 20;
    std::u16string name;
    bool complete = false;
    int k = 0;
    // Walks backwards from the short entry. The pieces lie on disk in reverse, so appending them
    // this way builds the name in reading order. Stopping at the complete name keeps an older run
    // with the same checksum from being swallowed.
    while (k < count && k < kMaxPieces && !complete) {
        const uint8_t* e = closer - FAT_DIR_ENTRY_SIZE * static_cast<size_t>(k + 1);
        if (!IsValidLongEntry(e) || e[FAT_LFN_CHECKSUM] != sum)
            break;
        const bool live = e[0] != kDeletedMark;
        // A live piece must carry its place: the third one back has k = 2 and needs number 3. A
        // deleted piece is accepted only before a deleted short entry, since its number was
        // overwritten.
        if (live ? (e[0] & 0x1F) != k + 1 : !deleted)
            break;
        bool ends = false;
        name += LongPiece(e, &ends);
        ++k;
        // Deletion also wiped the "last" flag, so a deleted name is known to end only by its
        // terminator. One that fills its final entry exactly never counts as complete and is left
        // to the extension test.
        complete = live ? (e[FAT_LFN_ORDER] & FAT_LFN_LAST) != 0 : ends;
    }
    if (k == 0 || (!deleted && !complete))
        return 0;
    if (deleted) {
        // Without the piece that ends it, the run may have lost its first
        // entries to a newer name: the extension tells.
        if (!complete && !ExtensionFits(closer, name))
            return 0;
        // Some first byte always satisfies the checksum, so a solution alone proves little. The
        // run is accepted only if that byte may begin an 8.3 name and agrees with the long name.
        const int first = DeletedFirstByte(closer, sum);
        if (first < 0 || !FirstByteFits(first, name))
            return 0;
    }
    return k;
}

// ---------------------------------------------------------------- short entries

int KVDirEntryShort::Parse()
{
    mLongEntry = 0;
    mExtension = OemNameToUtf8(StripBlanks(mRaw + FAT_DE_EXT, 3));
    DecodeName(mRaw);
    mFirstCluster = fat_de_first_cluster(mRaw);
    mFileSize = fat_de_size(mRaw);
    const uint8_t attr = fat_de_attr(mRaw);
    // A volume label counts as a directory only when no other attribute bit is set.
    mDirectory = attr == kAttrVolumeLabel || (attr & kAttrDirectory) != 0;
    mModifyTime = DateTimeToTm(le16(mRaw + FAT_DE_MDATE), le16(mRaw + FAT_DE_MTIME));
    mCreateTime = DateTimeToTm(le16(mRaw + FAT_DE_CDATE), le16(mRaw + FAT_DE_CTIME));
    // The format stores no time of day for the last access, so it reads as midnight.
    mAccessTime = DateTimeToTm(le16(mRaw + FAT_DE_ADATE), 0);
    return 0;
}

// Runs on the stored bytes from Parse and again on a patched copy from RestoreFirstByte.
// mFirstLost is worked out anew each time, but mDeleted is never cleared, so an entry with its
// byte restored still counts as deleted.
void KVDirEntryShort::DecodeName(const uint8_t* name8)
{
    std::string name = StripBlanks(name8, 8);
    mFirstLost = false;
    if (!name.empty()) {
        const auto first = static_cast<uint8_t>(name[0]);
        if (first == kDeletedMark) {
            mDeleted = true;
            mFirstLost = true;
            name.erase(0, 1);
            // The deletion mark overwrote a lead byte: its trail byte is no
            // character on its own.
            if (!name.empty() && (static_cast<uint8_t>(name[0]) < 0x20 || static_cast<uint8_t>(name[0]) > 0x7E))
                name.erase(0, 1);
        } else if (first == kE5StandIn) {
            // Tested after the deletion mark, so the real 0xE5 put back here is not mistaken for a
            // deletion.
            name[0] = static_cast<char>(kDeletedMark);
        }
    }
    mName = OemNameToUtf8(name);
}

void KVDirEntryShort::RestoreFirstByte(uint8_t first)
{
    if (!mFirstLost)
        return;
    // Patches a copy, leaving the caller's buffer as it was read. Afterwards mFirstLost is
    // normally false, so ItemName adds no "$" or "_" of its own.
    uint8_t name8[8];
    std::memcpy(name8, mRaw, sizeof name8);
    name8[0] = first;
    DecodeName(name8);
}

std::string KVDirEntryShort::ItemName(bool recycleItems) const
{
    std::string base = mName;
    // A "$" is put back only while the first byte is still missing; one restored from the checksum
    // is already in mName. With `recycleItems`, "?RAB12C.TXT" becomes "$rab12c.txt".
    if (mFirstLost) {
        const std::string upperBase = UpperAscii(base);
        if (mDirectory && upperBase == "RECYCLE" && UpperAscii(mExtension) == "BIN")
            base = "$" + base;
        else if (recycleItems && base.size() >= 2 && (upperBase[0] == 'R' || upperBase[0] == 'I'))
            base = "$" + base;
    }
    std::string name = LowerAscii(base + (mExtension.empty() ? "" : "." + mExtension));
    // An entry "?.TXT" has an empty base and would read ".txt"; it becomes "_.txt".
    if (mFirstLost && (name.empty() || name[0] == '.'))
        name = "_" + name;
    return name;
}

bool KVDirEntryShort::IsLastLongEntry() const
{
    ReportError(kShortAsLong, true, true, 0);
    return false;
}

int KVDirEntryShort::GetLongEntryOrder() const
{
    ReportError(kShortAsLong, true, true, 0);
    // InitEntriesGroup relies on this 0: long entries are numbered from 1, so a misplaced live
    // short entry cannot pass for one.
    return 0;
}

// ---------------------------------------------------------------- long entries

int KVDirEntryLong::Parse()
{
    mLongEntry = 1;
    mUnits = LongPiece(mRaw);
    mName = Utf8ToGbk(Utf16UnitsToUtf8(mUnits));
    // A deleted entry keeps order 0 and is never flagged last, because the mark replaced the byte
    // that held both. A live 0x42 gives order 2 and the last flag.
    if (mRaw[0] == kDeletedMark) {
        mDeleted = true;
    } else {
        mOrder = mRaw[FAT_LFN_ORDER] & 0x1F;
        mLast = (mRaw[FAT_LFN_ORDER] & FAT_LFN_LAST) != 0;
    }
    return 0;
}

// The empty answers of these getters look like real ones, such as a file without an extension or
// of size 0. Ask IsLongEntry first to tell them apart.
std::string KVDirEntryLong::GetExtension() const
{
    ReportError(kLongAsShort, true, true, 0);
    return {};
}

uint32_t KVDirEntryLong::GetFirstCluster() const
{
    ReportError(kLongAsShort, true, true, 0);
    return 0;
}

uint32_t KVDirEntryLong::GetFileSize() const
{
    ReportError(kLongAsShort, true, true, 0);
    return 0;
}

bool KVDirEntryLong::IsDirectory() const
{
    ReportError(kLongAsShort, true, true, 0);
    return false;
}

// Short entries return the address of a member, long ones null, so test the pointer before reading
// through it.
const std::tm* KVDirEntryLong::GetModifyTime() const
{
    ReportError(kLongAsShort, true, true, 0);
    return nullptr;
}

const std::tm* KVDirEntryLong::GetCreateTime() const
{
    ReportError(kLongAsShort, true, true, 0);
    return nullptr;
}

const std::tm* KVDirEntryLong::GetAccessTime() const
{
    ReportError(kLongAsShort, true, true, 0);
    return nullptr;
}
