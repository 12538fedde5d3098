/*
 * Brings up an NTFS volume read-only on top of libntfs structures and reads attribute data from
 * it. Control runs from the boot sector (or its backup) through record 0 of $MFT to the $MFT
 * runlist, then $MFTMirr, and at mount time $Bitmap, $UpCase, $Volume and $AttrDef; each step
 * relies on volume fields filled by the ones before it. Attribute reads enter at NTFSAttrPRead,
 * which hands non-resident compressed attributes to NTFSCompressedAttrPRead; that one comes back
 * to it with the compressed mark cleared to fetch raw clusters. Handles are attached to the shared
 * ntfs_volume as they are opened, and smart pointers undo a failed start-up or mount while keeping
 * the errno that explains it.
 */
#include "kvntfswrapper.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "endian.h"
#include "logger.h"
#include "ntfs.h"
#include "ntfs_device.h"
#include "ntfs_layout.h"

namespace {

using ntfs3g::AttrPtr;
using ntfs3g::InodePtr;
using ntfs3g::MallocPtr;
using ntfs3g::SearchCtxPtr;

// Formats in at most two passes: the first tries a 512-byte stack buffer and also yields the full
// length, the second runs into a string of exactly that length. A va_list can be walked once, so
// the first pass uses a copy and leaves ap for the second. The result n excludes the terminator,
// so a 511-character text still fits the small buffer and a 512-character one takes the second
// pass.
std::string Format(const char* fmt, va_list ap)
{
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    const int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0)
        return fmt;
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string s(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&s[0], s.size(), fmt, ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

void LogE(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogE(const char* fmt, ...)
{
    // Callers log between a failing call and their return, so errno has to come out of the logger
    // as it went in; otherwise the caller of the mount would see an error left by the logging
    // itself.
    const int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    log_error(Format(fmt, ap));
    va_end(ap);
    errno = saved;
}

void LogD(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogD(const char* fmt, ...)
{
    const int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    log_debug(Format(fmt, ap));
    va_end(ap);
    errno = saved;
}

// Index of the lowest set bit; v must not be 0.
uint8_t LowBit(uint64_t v) { return static_cast<uint8_t>(__builtin_ctzll(v)); }

// v & (v - 1) clears the lowest set bit, so nothing remains when there was one bit: 4096 & 4095 is
// 0, while 6 & 5 leaves 4. Zero would pass that test too and is excluded separately.
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Attribute record field offsets.
using ntfs_layout::kAttrAllocatedSize;
using ntfs_layout::kAttrCompressionMask;
using ntfs_layout::kAttrEncrypted;
using ntfs_layout::kAttrFlags;
using ntfs_layout::kAttrHighestVcn;
using ntfs_layout::kAttrLength;
using ntfs_layout::kAttrLowestVcn;
using ntfs_layout::kAttrMappingPairsOffset;
using ntfs_layout::kAttrNonResident;

// MFT and index records: other sizes only come from damaged boot sectors (the
// library keeps record sizes in 32-bit arithmetic and would read gigabytes
// per record; below 256 bytes no record header and attribute fit).
constexpr uint64_t kMinRecordSize = 256;
constexpr uint64_t kMaxRecordSize = 65536;
using ntfs_layout::kMaxCompressionBlock;
constexpr uint32_t kSubBlockSize = ntfs_layout::kCompressionSubBlock;

// The device's open takes open(2) access modes; read-only is mode 0 (O_RDONLY).
constexpr int kOpenReadOnly = 0;

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// A cluster-size or sector-size multiple without overflowing s64.
bool ShiftFits(s64 value, unsigned bits) { return value >= 0 && value <= (INT64_MAX >> bits); }

// Closes everything a failed start-up or mount built, the way a volume is
// released, except that the device stays allocated (closed) for the caller.
void ReleaseVolume(ntfs_volume* vol)
{
    if (vol == nullptr)
        return;
    // The closes below can change errno, while the failing function returns null right after this
    // and its caller reads the reason from errno.
    const int saved = errno;
    // The volume's own handles, each closed by its owner, in this order.
    InodePtr(vol->vol_ni).reset();
    // An attribute is closed before the inode it was opened on. This matters most for $MFT, where
    // both mftbmp_na and mft_na belong to mft_ni.
    AttrPtr(vol->lcnbmp_na).reset();
    InodePtr(vol->lcnbmp_ni).reset();
    AttrPtr(vol->mftbmp_na).reset();
    AttrPtr(vol->mft_na).reset();
    InodePtr(vol->mft_ni).reset();
    AttrPtr(vol->mftmirr_na).reset();
    InodePtr(vol->mftmirr_ni).reset();
    // The device goes last, after the handles that work through it. Start-up sets vol->dev once
    // the open has succeeded, so a device whose open failed is not closed from here.
    if (vol->dev != nullptr && NDevOpen(vol->dev))
        vol->dev->d_ops->close(vol->dev);
    free(vol->vol_name);
    free(vol->upcase);
    free(vol->locase);
    free(vol->attrdef);
    free(vol);
    errno = saved;
}

// Makes VolumePtr undo a half-built volume on each early return of start-up and mount; success
// passes the volume on with release().
struct VolumeDeleter {
    void operator()(ntfs_volume* vol) const { ReleaseVolume(vol); }
};
using VolumePtr = std::unique_ptr<ntfs_volume, VolumeDeleter>;

// A resident value of the attribute the context points at, checked to lie
// inside the attribute and the record's bytes in use; null otherwise.
const uint8_t* ResidentValue(const ntfs_attr_search_ctx* ctx, uint32_t* length)
{
    const uint8_t* rec = Bytes(ctx->mrec);
    const uint8_t* a = Bytes(ctx->attr);
    const uint64_t in_use = le32(rec + ntfs_layout::kRecordBytesInUse);
    // The offset is compared with in_use before the subtraction below, which is unsigned and would
    // wrap to a huge limit for an attribute beyond the used bytes. A pointer in front of the
    // record turns into a huge offset here and is refused by the same test.
    const uint64_t at = static_cast<uint64_t>(a - rec);
    return at < in_use ? ntfs_layout::ResidentValue(a, in_use - at, length) : nullptr;
}

// Saturates instead of overflowing: when the cluster count cannot be expressed in bytes, the
// result is INT64_MAX and the size test in LoadMetadataFile falls back to its max_size alone.
s64 VolumeBytes(const ntfs_volume* vol)
{
    return ShiftFits(vol->nr_clusters, vol->cluster_size_bits) ? vol->nr_clusters << vol->cluster_size_bits
                                                               : INT64_MAX;
}

// One system file's unnamed data read whole into a malloc'd buffer that
// replaces the one at `data` (the library frees it with the volume).
// `max_size` and the volume's size bound what a damaged size may allocate. The texts are those of the file's loader.
struct MetadataTexts {
    const char* loading;
    const char* open_inode;
    const char* too_big;
    const char* read_failed;  // with the two lengths
    const char* close_failed;
};

// Works on local owners and touches *data and *data_size only in the last steps, so a failure
// leaves the previous buffer and size in place. Returns 0, or -1 with errno from the library,
// EINVAL for a refused size, ENOMEM, or EIO for a short read.
template <typename T>
int LoadMetadataFile(ntfs_volume* vol, MFT_REF inode, s64 max_size, const MetadataTexts& texts, T** data,
                     s64* data_size)
{
    LogD(texts.loading);
    InodePtr ni(ntfs_inode_open(vol, inode));
    if (!ni) {
        LogE(texts.open_inode);
        return -1;
    }
    AttrPtr na(ntfs_attr_open(ni.get(), AT_DATA, AT_UNNAMED, 0));
    if (!na) {
        LogE("Failed to open ntfs attribute");
        return -1;
    }
    const s64 size = na->data_size;
    // data_size comes from the disk and decides the allocation below, so it is bounded before
    // malloc sees it.
    if (size < 0 || size > max_size || size > VolumeBytes(vol)) {
        LogE(texts.too_big);
        errno = EINVAL;
        return -1;
    }
    // malloc(0) may return null, which would look like lack of memory; an empty file therefore
    // gets one byte.
    MallocPtr<void> buffer(malloc(static_cast<size_t>(std::max<s64>(size, 1))));
    if (!buffer) {
        errno = ENOMEM;
        return -1;
    }
    const s64 got = NTFSAttrPRead(na.get(), 0, size, buffer.get());
    if (got != size) {
        LogE(texts.read_failed, static_cast<long long>(got), static_cast<long long>(size));
        errno = EIO;
        return -1;
    }
    // The attribute has to be closed before its inode, which the next statement closes by hand to
    // learn the result.
    na.reset();
    // Closing may fail (and says so): it is not left to the owner.
    if (ntfs_inode_close(ni.release()) != 0) {
        LogE(texts.close_failed);
        return -1;
    }
    // For $UpCase this frees the default table that NTFSVolumeStartup built.
    free(*data);
    *data = static_cast<T*>(buffer.release());
    *data_size = size;
    return 0;
}

int LoadUpcase(ntfs_volume* vol)
{
    static const MetadataTexts texts = {
        "Loading $UpCase...\n", "Failed to open inode FILE_UpCase",
        "Error: Upcase table is too big (max 32-bit allowed).\n",
        "Failed to read $UpCase, unexpected length (%lld != %lld).\n", "Failed to close $UpCase"};
    s64 size = 0;
    // The limit is in bytes and the length in 2-byte units: (1 << 33) - 1 is 8589934591 bytes, and
    // shifted right by one gives 4294967295, the largest value upcase_len can hold.
    if (LoadMetadataFile(vol, FILE_UpCase, (s64(1) << 33) - 1, texts, &vol->upcase, &size) != 0)
        return -1;
    vol->upcase_len = static_cast<u32>(size >> 1);
    return 0;
}

// Fills the version, the flags and vol_name from $Volume. The inode stays attached as vol->vol_ni
// on failure as well as on success, and ReleaseVolume closes it; the search context is local and
// is gone before that.
int LoadVolumeInformation(ntfs_volume* vol)
{
    LogD("Loading $Volume...\n");
    vol->vol_ni = ntfs_inode_open(vol, FILE_Volume);
    if (vol->vol_ni == nullptr) {
        LogE("Failed to open inode FILE_Volume");
        return -1;
    }
    SearchCtxPtr ctx(ntfs_attr_get_search_ctx(vol->vol_ni, nullptr));
    if (!ctx)
        return -1;
    // An argument of 0 keeps the errno the library call has just set; another value replaces it.
    auto fail = [](int err) {
        if (err != 0)
            errno = err;
        return -1;
    };

    if (ntfs_attr_lookup(AT_VOLUME_INFORMATION, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx.get()) != 0) {
        LogE("$VOLUME_INFORMATION attribute not found in $Volume");
        return fail(0);
    }
    if (Bytes(ctx->attr)[kAttrNonResident] != 0) {
        LogE("Attribute $VOLUME_INFORMATION must be resident but it isn't.\n");
        return fail(EIO);
    }
    uint32_t len = 0;
    const uint8_t* value = ResidentValue(ctx.get(), &len);
    // The version and flags sit in its first 12 bytes.
    if (value == nullptr || len < 12) {
        LogE("$VOLUME_INFORMATION in $Volume is corrupt.\n");
        return fail(EIO);
    }
    vol->major_ver = value[8];
    vol->minor_ver = value[9];
    memcpy(&vol->flags, value + 10, sizeof vol->flags);  // stays little-endian, as the library keeps it

    // A lookup goes on from where the context stands, and attributes are sorted by type.
    // $VOLUME_NAME (0x60) comes before $VOLUME_INFORMATION (0x70), so without the restart it would
    // be missed.
    ntfs_attr_reinit_search_ctx(ctx.get());
    if (ntfs_attr_lookup(AT_VOLUME_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx.get()) != 0) {
        // A volume without a label is normal: ENOENT gives an allocated empty string, so that
        // vol_name is a string to free like a converted one. Other lookup errors fail the mount.
        if (errno != ENOENT) {
            LogE("Failed to lookup of $VOLUME_NAME in $Volume failed");
            return fail(0);
        }
        vol->vol_name = static_cast<char*>(calloc(1, 1));
        if (vol->vol_name == nullptr)
            return fail(ENOMEM);
    } else {
        if (Bytes(ctx->attr)[kAttrNonResident] != 0) {
            LogE("$VOLUME_NAME must be resident.\n");
            return fail(EIO);
        }
        const uint8_t* name = ResidentValue(ctx.get(), &len);
        if (name == nullptr) {
            LogE("$VOLUME_NAME in $Volume is corrupt.\n");
            return fail(EIO);
        }
        // The length is in bytes, the conversion counts UTF-16 units; an odd last byte is dropped.
        // The extra vector element below keeps the buffer non-empty for a name of length 0.
        const int units = static_cast<int>(len / 2);
        // ntfs_ucstombs wants aligned UTF-16; resident values are 8-byte aligned in sound records.
        std::vector<ntfschar> ucs(static_cast<size_t>(units) + 1);
        memcpy(ucs.data(), name, static_cast<size_t>(units) * sizeof(ntfschar));
        // A null output pointer makes ntfs_ucstombs allocate the string itself. The fallback frees
        // whatever it left there before allocating its own.
        vol->vol_name = nullptr;
        if (ntfs_ucstombs(ucs.data(), units, &vol->vol_name, 0) < 0) {
            LogE("Volume name could not be converted to current locale");
            LogD("Forcing name into ASCII by replacing non-ASCII characters with underscores.\n");
            free(vol->vol_name);
            vol->vol_name = static_cast<char*>(malloc(static_cast<size_t>(units) + 1));
            if (vol->vol_name == nullptr)
                return fail(ENOMEM);
            // One byte is written for each unit, so units + 1 bytes are enough. Values below 256
            // keep their low byte, larger ones become an underscore: 0x0041 gives 'A', 0x20AC
            // gives '_'.
            for (int i = 0; i < units; ++i) {
                const uint16_t u = le16(name + 2 * i);
                vol->vol_name[i] = u < 256 ? static_cast<char>(u) : '_';
            }
            vol->vol_name[units] = '\0';
        }
    }
    return 0;
}

int LoadAttrDef(ntfs_volume* vol)
{
    static const MetadataTexts texts = {
        "Loading $AttrDef...\n", "Failed to open $AttrDef",
        "Attribute definition table is too big (max 32-bit allowed).\n",
        "Failed to read $AttrDef, unexpected length (%lld != %lld).\n", "Failed to close $AttrDef"};
    s64 size = 0;
    // attrdef_len is an s32.
    if (LoadMetadataFile(vol, FILE_AttrDef, INT32_MAX, texts, &vol->attrdef, &size) != 0)
        return -1;
    vol->attrdef_len = static_cast<s32>(size);
    return 0;
}

// Reads a little-endian signed field of `n` (1..8) bytes.
s64 SignedField(const uint8_t* p, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    // Copies the sign bit of the top byte into the unused high bits: the single byte 0xF0 becomes
    // 0xFFFFFFFFFFFFFFF0, which is -16. With 8 bytes there is nothing to fill, and a shift by 64
    // would be undefined.
    if (n < 8 && (p[n - 1] & 0x80))
        v |= ~uint64_t(0) << (8 * n);
    return static_cast<s64>(v);
}

// The attribute's sizes and compressed mark, set aside while its clusters are
// read raw and put back on every way out.
class RawMode {
public:
    // With the compressed mark off, NTFSAttrPRead takes its plain runlist path instead of calling
    // NTFSCompressedAttrPRead again without end. Raising both sizes to allocated_size lets a block
    // be read up to its last stored cluster: otherwise the read would be cut at data_size, or
    // zeroed past initialized_size, in the middle of compressed data.
    explicit RawMode(ntfs_attr* na)
        : na_(na), data_(na->data_size), init_(na->initialized_size), compressed_(NAttrCompressed(na) != 0)
    {
        NAttrClearCompressed(na_);
        na_->data_size = na_->initialized_size = na_->allocated_size;
    }
    ~RawMode()
    {
        na_->data_size = data_;
        na_->initialized_size = init_;
        if (compressed_)
            NAttrSetCompressed(na_);
    }
    // A copy made while the mode is active would record the raised sizes as the originals and put
    // those back.
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

private:
    ntfs_attr* na_;
    s64 data_;
    s64 init_;
    bool compressed_;
};

// Reads exactly `count` bytes at `pos` with NTFSAttrPRead: the count, or what
// came before the first failure (-1 when nothing did).
s64 ReadFully(ntfs_attr* na, s64 pos, s64 count, uint8_t* b)
{
    // NTFSAttrPRead reports bytes read before an error as a short count, so the loop asks again
    // for the rest, and the repeated call brings the error out. A result of 0 means the attribute
    // ended early and becomes EIO. When something was read before the failure, the positive count
    // is returned with errno still describing the failure.
    s64 done = 0;
    while (done < count) {
        const s64 got = NTFSAttrPRead(na, pos + done, count - done, b + done);
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return done > 0 ? done : -1;
        }
        done += got;
    }
    return done;
}

// A compressed unnamed $DATA whose compression geometry can be used.
bool ReadsCompressed(ntfs_attr* na)
{
    // Resident data is never cut into compression blocks, and zero geometry leaves nothing to
    // compute with; both go down the ordinary path of NTFSAttrPRead. The type and name are not
    // tested here: NTFSCompressedAttrPRead refuses anything but unnamed $DATA with EINVAL.
    return NAttrNonResident(na) && NAttrCompressed(na) && na->compression_block_size != 0 &&
           na->compression_block_clusters != 0;
}

}  // namespace

// ------------------------------------------------------------------ boot sector

int NTFSBootSectorIsNTFS(const void* bootSector)
{
    // Returns 1 or 0 and sets no errno, so callers choose their own. The buffer must hold a whole
    // 512-byte sector. These are plausibility tests that let the backup search reject ordinary
    // sectors; NTFSBootSectorParse checks the geometry again more strictly.
    const uint8_t* bs = Bytes(bootSector);
    LogD("Beginning bootsector check.\n");
    LogD("Checking OEMid, NTFS signature.\n");
    if (memcmp(bs + NTFS_BS_SYSTEM_ID, "NTFS    ", 8) != 0) {
        LogE("NTFS signature is missing.\n");
        return 0;
    }
    LogD("Checking bytes per sector.\n");
    const uint32_t bps = le16(bs + NTFS_BS_BYTES_PER_SECTOR);
    if (bps < 256 || bps > 4096) {
        LogE("Unexpected bytes per sector value (%d).\n", static_cast<int>(bps));
        return 0;
    }
    LogD("Checking sectors per cluster.\n");
    const uint32_t spc = bs[NTFS_BS_SECTORS_PER_CLUSTER];
    switch (spc) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 128:
        break;
    default:
        LogE("Unexpected sectors per cluster value (%d).\n", static_cast<int>(spc));
        return 0;
    }
    LogD("Checking cluster size.\n");
    // The largest accepted cluster is 65536 bytes: 512 * 128 passes, 4096 * 32 = 131072 does not.
    // The product cannot overflow, since both factors were limited above.
    if (bps * spc > 65536) {
        LogE("Unexpected cluster size (%d).\n", static_cast<int>(bps * spc));
        return 0;
    }
    LogD("Checking reserved fields are zero.\n");
    const int reserved = le16(bs + NTFS_BS_RESERVED_SECTORS);
    const int root = le16(bs + NTFS_BS_DIR_ENTRIES);
    const int sectors = le16(bs + NTFS_BS_SECTORS16);
    const int per_fat = le16(bs + NTFS_BS_FAT_LENGTH);
    const uint32_t large = le32(bs + NTFS_BS_TOTAL_SECT32);
    const int fats = bs[NTFS_BS_FATS];
    // These fields describe a FAT volume's layout and are zero on NTFS, so a non-zero value here
    // points to another file system or to damage.
    if (reserved || root || sectors || per_fat || large || fats) {
        LogE("Reserved fields aren't zero (%d, %d, %d, %d, %d, %d).\n", reserved, root, sectors, per_fat,
             static_cast<int>(large), fats);
        return 0;
    }
    // The byte is signed when it is used. 1 to 64 count clusters; 225 to 247 stand for -31 to -9,
    // a record of 2 to the 31st down to 2 to the 9th bytes. For example 246 is -10, or 1024 bytes.
    // The parse then narrows this to the record sizes it supports.
    auto clusters_ok = [](uint8_t c) {
        return c == 1 || c == 2 || c == 4 || c == 8 || c == 16 || c == 32 || c == 64 || (c >= 225 && c <= 247);
    };
    LogD("Checking clusters per mft record.\n");
    if (!clusters_ok(bs[NTFS_BS_CLUSTERS_PER_MFT])) {
        LogE("Unexpected clusters per mft record (%d).\n", static_cast<int>(bs[NTFS_BS_CLUSTERS_PER_MFT]));
        return 0;
    }
    LogD("Checking clusters per index block.\n");
    if (!clusters_ok(bs[NTFS_BS_CLUSTERS_PER_INDEX])) {
        LogE("Unexpected clusters per index record (%d).\n", static_cast<int>(bs[NTFS_BS_CLUSTERS_PER_INDEX]));
        return 0;
    }
    // A wrong end marker is logged but does not reject the sector.
    if (le16(bs + NTFS_BS_MARKER) != 0xAA55)
        LogD("Warning: Bootsector has invalid end of sector marker.\n");
    LogD("Bootsector check completed successfully.\n");
    return 1;
}

// Fills the volume's geometry from the boot sector, in the order in which the values depend on
// each other. The device must be open, as the size is tested with a seek. On -1 some fields are
// already set, so the volume has to be discarded, which NTFSVolumeStartup does.
int NTFSBootSectorParse(ntfs_volume* vol, const void* bootSector)
{
    const uint8_t* bs = Bytes(bootSector);
    const uint32_t bps = le16(bs + NTFS_BS_BYTES_PER_SECTOR);
    if (vol == nullptr || vol->dev == nullptr || bps == 0) {
        errno = EINVAL;
        return -1;
    }
    vol->sector_size = static_cast<u16>(bps);
    vol->sector_size_bits = LowBit(bps);

    const uint32_t spc = bs[NTFS_BS_SECTORS_PER_CLUSTER];
    LogD("SectorsPerCluster = 0x%x\n", spc);
    if (!IsPowerOfTwo(spc)) {
        LogE("sectors_per_cluster (%d) is not a power of 2.\n", static_cast<int>(spc));
        errno = EINVAL;
        return -1;
    }
    const s64 sectors = static_cast<s64>(le64(bs + NTFS_BS_SECTORS_NR));
    LogD("NumberOfSectors = %lld\n", static_cast<long long>(sectors));
    if (sectors == 0) {
        LogE("Volume size is set to zero.\n");
        errno = EINVAL;
        return -1;
    }
    // A sector count whose last byte offset does not fit is as unreachable as a failed seek.
    s64 last = -1;
    // Seeking to the start of the last sector tests that the device is as large as the volume
    // claims: 2048 sectors of 512 bytes give 2047 << 9 = 1048064. A count with the top bit set is
    // negative here and leaves last at -1.
    if (sectors > 0 && ShiftFits(sectors - 1, vol->sector_size_bits))
        last = vol->dev->d_ops->seek(vol->dev, (sectors - 1) << vol->sector_size_bits, SEEK_SET);
    if (last == -1) {
        LogE("Failed to read last sector (%lld)", static_cast<long long>(sectors));
        errno = EINVAL;
        return -1;
    }
    // Sectors that do not fill a cluster are dropped: 2047 sectors at 8 per cluster give 255
    // clusters.
    vol->nr_clusters = sectors >> LowBit(spc);
    vol->mft_lcn = static_cast<s64>(le64(bs + NTFS_BS_MFT_LCN));
    vol->mftmirr_lcn = static_cast<s64>(le64(bs + NTFS_BS_MFTMIRR_LCN));
    LogD("MFT LCN = 0x%llx\n", static_cast<unsigned long long>(vol->mft_lcn));
    LogD("MFTMirr LCN = 0x%llx\n", static_cast<unsigned long long>(vol->mftmirr_lcn));
    if (vol->mft_lcn > vol->nr_clusters || vol->mftmirr_lcn > vol->nr_clusters || vol->mft_lcn < 0 ||
        vol->mftmirr_lcn < 0) {
        LogE("$MFT LCN (%lld) or $MFTMirr LCN (%lld) is greater than the number of clusters (%lld).\n",
             static_cast<long long>(vol->mft_lcn), static_cast<long long>(vol->mftmirr_lcn),
             static_cast<long long>(vol->nr_clusters));
        errno = EINVAL;
        return -1;
    }
    // This test also settles the sector size, whose sector_size_bits was taken from its lowest bit
    // alone. The sectors per cluster are already known to be a power of two, so the product is one
    // only if bps is as well: 768 * 2 = 1536 is refused.
    const uint64_t cluster = static_cast<uint64_t>(spc) * bps;
    if (!IsPowerOfTwo(cluster) || cluster > UINT32_MAX) {
        LogE("cluster_size (%d) is not a power of 2.\n", static_cast<int>(cluster));
        errno = EINVAL;
        return -1;
    }
    vol->cluster_size = static_cast<u32>(cluster);
    vol->cluster_size_bits = LowBit(cluster);

    // Negative counts are powers of two in bytes; shifts of 32 or more give 0, which is refused.
    auto record_size = [&](int8_t c) -> uint64_t {
        // Two examples: 0xF6 is -10 and gives 1 << 10 = 1024 bytes whatever the cluster size; 0x02
        // with 4096-byte clusters gives 8192.
        if (c < 0)
            return -c < 32 ? uint64_t(1) << -c : 0;
        return static_cast<uint64_t>(c) * cluster;
    };
    const uint64_t mft_record = record_size(static_cast<int8_t>(bs[NTFS_BS_CLUSTERS_PER_MFT]));
    if (!IsPowerOfTwo(mft_record)) {
        LogE("mft_record_size (%d) is not a power of 2.\n", static_cast<int>(mft_record));
        errno = EINVAL;
        return -1;
    }
    if (mft_record < kMinRecordSize || mft_record > kMaxRecordSize) {
        LogE("mft_record_size (%llu) is out of range.\n", static_cast<unsigned long long>(mft_record));
        errno = EINVAL;
        return -1;
    }
    vol->mft_record_size = static_cast<u32>(mft_record);
    vol->mft_record_size_bits = LowBit(mft_record);

    const uint64_t index_record = record_size(static_cast<int8_t>(bs[NTFS_BS_CLUSTERS_PER_INDEX]));
    if (!IsPowerOfTwo(index_record) || index_record < kMinRecordSize || index_record > kMaxRecordSize) {
        LogE("index_record_size (%llu) is not a power of 2 from 256 to 65536.\n",
             static_cast<unsigned long long>(index_record));
        errno = EINVAL;
        return -1;
    }
    vol->indx_record_size = static_cast<u32>(index_record);
    vol->indx_record_size_bits = LowBit(index_record);

    // The mirror covers four records, or a whole cluster when that holds more than four. With
    // 1024-byte records, 4096-byte clusters give 4 and 65536-byte clusters give 64.
    // NTFSMftMirrLoad derives the expected run length from this.
    vol->mftmirr_size = 4 * mft_record < cluster ? static_cast<int>(cluster / mft_record) : 4;
    return 0;
}

// ------------------------------------------------------------------ $MFT

int NTFSMftRecordCheck(ntfs_volume* vol, uint64_t recordNumber, const void* record)
{
    // Expects a record of mft_record_size bytes whose fix-ups were already applied, as
    // ntfs_mst_pread leaves it. The header is decoded first because the later tests use its
    // fields. The record number serves the log texts alone.
    const uint8_t* m = Bytes(record);
    const unsigned long long n = recordNumber;
    ntfs_layout::RecordHeader header;
    if (!ntfs_layout::DecodeRecordHeader(m, vol->mft_record_size, &header)) {
        LogE("Record %llu has no FILE magic (0x%x)\n", n, le32(m));
        errno = EIO;
        return -1;
    }
    // The record's own idea of its size has to agree with the volume's, because the bounds used on
    // it afterwards are taken from mft_record_size.
    if (header.bytesAllocated != vol->mft_record_size) {
        LogE("Record %llu has corrupt allocation size (%u <> %u)\n", n, vol->mft_record_size, header.bytesAllocated);
        errno = EIO;
        return -1;
    }
    // Beyond the first attribute's offset, the whole attribute walk is bounded
    // here: the library's lookups trust what they are given.
    if (header.firstAttribute > vol->mft_record_size || mft_record_check(m, vol->mft_record_size) != 0) {
        LogE("Record %llu is corrupt\n", n);
        errno = EIO;
        return -1;
    }
    return 0;
}

// Best effort: if $STANDARD_INFORMATION cannot be read, or is too short to contain the four bytes
// of the attributes field, ni->flags keeps its value and no failure is reported.
void NTFSReadInodeFlags(ntfs_inode* ni)
{
    s64 size = 0;
    MallocPtr<void> si(NTFSAttrReadAll(ni, AT_STANDARD_INFORMATION, AT_UNNAMED, 0, &size));
    if (!si)
        return;
    if (size >= static_cast<s64>(ntfs_layout::kSiFileAttributes + 4))
        ni->flags = static_cast<FILE_ATTR_FLAGS>(le32(Bytes(si.get()) + ntfs_layout::kSiFileAttributes));
}

namespace {

// What of $MFT (or $MFTMirr) a load attached to the volume: closed and
// detached again, errno kept, unless the load keeps it.
template <ntfs_inode* ntfs_volume::*Inode, ntfs_attr* ntfs_volume::*Attr>
class Attachment {
public:
    explicit Attachment(ntfs_volume* vol) : vol_(vol) {}
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment()
    {
        // Keep() has cleared vol_, so the handles now belong to the volume and ReleaseVolume
        // closes them.
        if (vol_ == nullptr)
            return;
        const int saved = errno;
        AttrPtr(vol_->*Attr).reset();
        // Clearing the fields prevents a second close by ReleaseVolume, and lets NTFSMftLoad run a
        // second LoadMftFrom on the same volume from an empty state.
        vol_->*Attr = nullptr;
        InodePtr(vol_->*Inode).reset();
        vol_->*Inode = nullptr;
        errno = saved;
    }
    void Keep() { vol_ = nullptr; }

private:
    ntfs_volume* vol_;
};
using MftAttachment = Attachment<&ntfs_volume::mft_ni, &ntfs_volume::mft_na>;
using MftMirrAttachment = Attachment<&ntfs_volume::mftmirr_ni, &ntfs_volume::mftmirr_na>;

// Loads $MFT from the copy of its record 0 that starts at cluster `lcn`: the
// volume's $MFT itself, or $MFTMirr, whose first record is the same record.
// On failure nothing of $MFT stays attached to the volume.
int LoadMftFrom(ntfs_volume* vol, s64 lcn)
{
    // The library reads $MFT's extension records through the volume's $MFT
    // while the load goes on, so the inode and attribute are attached at
    // once and detached again unless the load completes.
    MftAttachment attached(vol);
    // Declared after the attachment so that it is destroyed first: on a failed load the search
    // context goes before the inode it refers to is closed.
    SearchCtxPtr ctx;
    auto fail = [](int err) {
        if (err != 0)
            errno = err;
        return -1;
    };

    // $MFT's inode is put together by hand, because opening an inode normally means reading its
    // record through a loaded $MFT, and that is what is being built here.
    vol->mft_ni = ntfs_inode_allocate(vol);
    void* mrec = vol->mft_ni != nullptr ? malloc(vol->mft_record_size) : nullptr;
    if (mrec == nullptr) {
        LogE("Error allocating memory for $MFT");
        return fail(ENOMEM);
    }
    vol->mft_ni->mft_no = 0;
    vol->mft_ni->mrec = static_cast<MFT_RECORD*>(mrec);

    // ntfs_mst_pread answers with the number of records read and fixed up, so 1 is success. An lcn
    // whose byte offset does not fit is treated like a read of 0 records and becomes EIO below; -1
    // keeps the device's errno.
    const s64 got = ShiftFits(lcn, vol->cluster_size_bits)
                        ? ntfs_mst_pread(vol->dev, lcn << vol->cluster_size_bits, 1, vol->mft_record_size, mrec)
                        : 0;
    if (got != 1) {
        if (got != -1)
            errno = EIO;
        LogE("Error reading $MFT");
        return fail(0);
    }
    if (NTFSMftRecordCheck(vol, 0, mrec) != 0)
        return fail(0);

    ctx.reset(ntfs_attr_get_search_ctx(vol->mft_ni, nullptr));
    if (!ctx)
        return fail(0);

    // The attribute list has to be in place before $DATA and $BITMAP are opened: with it, lookups
    // can reach the parts of $MFT's attributes that live in extension records. ENOENT just means
    // that record 0 holds everything itself.
    if (ntfs_attr_lookup(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx.get()) != 0) {
        if (errno != ENOENT) {
            LogE("$MFT has corrupt attribute list.\n");
            return fail(EIO);
        }
    } else {
        NInoSetAttrList(vol->mft_ni);
        const s64 l = ntfs_get_attribute_value_length(ctx->attr);
        if (l <= 0 || l > 0x40000) {
            LogE("$MFT/$ATTR_LIST invalid length (%lld).\n", static_cast<long long>(l));
            return fail(EIO);
        }
        // The size and buffer are attached to the inode before the value is read, so a failure
        // below leaves them to be freed with the inode.
        vol->mft_ni->attr_list_size = static_cast<u32>(l);
        vol->mft_ni->attr_list = static_cast<u8*>(malloc(static_cast<size_t>(l)));
        if (vol->mft_ni->attr_list == nullptr)
            return fail(ENOMEM);
        const s64 read = ntfs_get_attribute_value(vol, ctx->attr, vol->mft_ni->attr_list);
        if (read == 0) {
            LogE("Failed to get value of $MFT/$ATTR_LIST.\n");
            return fail(EIO);
        }
        if (read != l) {
            LogE("Partial read of $MFT/$ATTR_LIST (%lld != %u).\n", static_cast<long long>(read),
                 static_cast<unsigned>(l));
            return fail(EIO);
        }
    }

    NTFSReadInodeFlags(vol->mft_ni);

    vol->mft_na = ntfs_attr_open(vol->mft_ni, AT_DATA, AT_UNNAMED, 0);
    if (vol->mft_na == nullptr) {
        LogE("Failed to open ntfs attribute");
        return fail(0);
    }

    // The context still stands where the attribute list search ended; the walk over the $DATA
    // extents has to begin at the start.
    ntfs_attr_reinit_search_ctx(ctx.get());
    const s64 last_vcn = vol->mft_na->allocated_size >> vol->cluster_size_bits;
    s64 highest_vcn = 0;
    s64 next_vcn = 0;
    bool found = false;
    // Takes one $DATA extent per turn and asks next for the one that starts after it: an extent
    // ending at VCN 99 leads to a lookup of VCN 100. Each extent's runs are stored at once,
    // because the extension record with the next extent may lie in the part of $MFT just mapped.
    // Any failed lookup ends the loop; the check of highest_vcn afterwards decides whether the
    // walk was complete.
    while (ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, next_vcn, nullptr, 0, ctx.get()) == 0) {
        const uint8_t* a = Bytes(ctx->attr);
        found = true;
        if (a[kAttrNonResident] == 0) {
            LogE("$MFT must be non-resident.\n");
            return fail(EIO);
        }
        if (le16(a + kAttrFlags) & (kAttrCompressionMask | kAttrEncrypted)) {
            LogE("$MFT must be uncompressed and unencrypted.\n");
            return fail(EIO);
        }
        runlist_element* rl = ntfs_mapping_pairs_decompress(vol, ctx->attr, vol->mft_na->rl);
        if (rl == nullptr) {
            LogE("ntfs_mapping_pairs_decompress() failed");
            return fail(0);
        }
        vol->mft_na->rl = rl;
        highest_vcn = static_cast<s64>(le64(a + kAttrHighestVcn));
        const s64 lowest_vcn = static_cast<s64>(le64(a + kAttrLowestVcn));
        // A highest VCN of INT64_MAX would overflow, and one of -1 gives 0; both end the walk
        // rather than ask for VCN 0 again.
        next_vcn = highest_vcn < INT64_MAX ? highest_vcn + 1 : 0;
        if (next_vcn <= 0)
            break;
        if (next_vcn < lowest_vcn) {
            LogE("$MFT has corrupt attribute list.\n");
            return fail(EIO);
        }
    }
    if (!found) {
        LogE("$MFT/$DATA attribute not found.\n");
        return fail(EIO);
    }
    // The last extent must end at the last allocated cluster: with 256 clusters allocated,
    // highest_vcn has to be 255. A gap would make part of the MFT records unreachable. A highest
    // VCN of 0 is exempt from the comparison.
    if (highest_vcn != 0 && highest_vcn != last_vcn - 1) {
        LogE("Failed to load runlist for $MFT/$DATA.\n");
        LogE("highest_vcn = 0x%llx, last_vcn - 1 = 0x%llx\n", static_cast<unsigned long long>(highest_vcn),
             static_cast<unsigned long long>(last_vcn - 1));
        return fail(EIO);
    }
    ctx.reset();

    // Opened after the $MFT runlist is complete, since $BITMAP may itself sit in an extension
    // record that is read through it.
    vol->mftbmp_na = ntfs_attr_open(vol->mft_ni, AT_BITMAP, AT_UNNAMED, 0);
    if (vol->mftbmp_na == nullptr) {
        LogE("Failed to open $MFT/$BITMAP");
        return fail(0);
    }
    attached.Keep();
    return 0;
}

}  // namespace

// Tries record 0 at its own place and then its copy in the mirror. The first attempt detaches what
// it attached, so the second starts clean. When both fail, errno is that of the second; when the
// two LCNs are equal, a second try would read the same bytes and is skipped.
int NTFSMftLoad(ntfs_volume* vol)
{
    if (LoadMftFrom(vol, vol->mft_lcn) == 0)
        return 0;
    // A damaged record 0 would cost the whole volume while $MFTMirr keeps a
    // copy of it: the runs it describes are those of the real $MFT.
    if (vol->mftmirr_lcn == vol->mft_lcn)
        return -1;
    LogE("Failed to load $MFT from its record 0, trying the copy in $MFTMirr.\n");
    if (LoadMftFrom(vol, vol->mftmirr_lcn) != 0)
        return -1;
    LogD("$MFT loaded from the copy of its record 0 in $MFTMirr.\n");
    return 0;
}

// Opens $MFTMirr through the loaded $MFT and compares its real runlist with the location given in
// the boot sector. On a mismatch both handles are detached again; NTFSVolumeStartup logs that and
// carries on without the mirror.
int NTFSMftMirrLoad(ntfs_volume* vol)
{
    MftMirrAttachment attached(vol);
    auto fail = [](int err) {
        if (err != 0)
            errno = err;
        return -1;
    };
    vol->mftmirr_ni = ntfs_inode_open(vol, FILE_MFTMirr);
    if (vol->mftmirr_ni == nullptr) {
        LogE("Failed to open inode $MFTMirr");
        return fail(0);
    }
    vol->mftmirr_na = ntfs_attr_open(vol->mftmirr_ni, AT_DATA, AT_UNNAMED, 0);
    if (vol->mftmirr_na == nullptr) {
        LogE("Failed to open $MFTMirr/$DATA");
        return fail(0);
    }
    if (ntfs_attr_map_runlist(vol->mftmirr_na, 0) < 0) {
        LogE("Failed to map runlist of $MFTMirr/$DATA");
        return fail(0);
    }
    const runlist_element* rl = vol->mftmirr_na->rl;
    // Rounds up to whole clusters: 4 records of 1024 bytes take 8 clusters of 512 bytes, or 1
    // cluster of 4096. The match below then demands a single run of that length followed directly
    // by the terminator.
    const s64 length = (static_cast<s64>(vol->mftmirr_size) * vol->mft_record_size + vol->cluster_size - 1) /
                       vol->cluster_size;
    // The second element is only looked at when the first, which is not a terminator, matched.
    const bool match = rl != nullptr && rl[0].vcn == 0 && rl[0].lcn == vol->mftmirr_lcn && rl[0].length == length &&
                       rl[1].vcn == length && rl[1].lcn == LCN_ENOENT && rl[1].length == 0;
    if (!match) {
        LogE("Error: $MFTMirr location mismatch! Run chkdsk.");
        return fail(EIO);
    }
    attached.Keep();
    return 0;
}

// ------------------------------------------------------------------ start-up and mount

ntfs_volume* NTFSVolumeStartup(ntfs_device* dev)
{
    // Builds a volume from an unopened device and returns it with $MFT loaded. On null the device
    // is closed if it had been opened, but still belongs to the caller.
    if (dev == nullptr || dev->d_ops == nullptr || dev->d_name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    uint8_t bs[512];
    VolumePtr vol(ntfs_volume_alloc());
    const size_t upcase_bytes = 65536 * sizeof(ntfschar);
    MallocPtr<ntfschar> upcase(static_cast<ntfschar*>(malloc(upcase_bytes)));
    if (!vol || !upcase) {
        errno = ENOMEM;
        return nullptr;
    }
    auto fail = []() -> ntfs_volume* { return nullptr; };
    // A generated default table of 65536 units serves until LoadUpcase replaces it with the
    // volume's own during the mount.
    vol->upcase_len = 65536;
    vol->upcase = upcase.release();
    ntfs_upcase_table_build(vol->upcase, upcase_bytes);
    NVolSetReadOnly(vol);

    if (dev->d_ops->open(dev, kOpenReadOnly) != 0)
        return fail();
    // Set after the successful open, since ReleaseVolume closes whatever open device it finds
    // here.
    vol->dev = dev;

    const s64 got = ntfs_pread(dev, 0, 512, bs);
    if (got != 512) {
        if (got != -1)
            errno = EINVAL;
        if (got != 0)
            LogE("Error reading bootsector");
        else
            LogE("Failed to read bootsector (size=0)\n");
        return fail();
    }

    // NTFS keeps a copy of the boot sector in the volume's last sector. The search starts one
    // sector before the partition's end and moves forward, so it also finds a copy just past the
    // recorded end. For a partition at 1048576 of 10485760 bytes with 512-byte sectors, the first
    // position is 11533824. Only the contents of bs change: the volume still starts where the
    // device says.
    if (!NTFSBootSectorIsNTFS(bs)) {
        LogD("Try to read the ntfs boot sector backup !");
        const auto* io = static_cast<ntfs_io_private*>(dev->d_private);
        if (io == nullptr || io->disk == nullptr || io->partition == nullptr) {
            errno = EINVAL;
            return fail();
        }
        // A disk without a sector size still advances.
        const uint64_t step = io->disk->sector_size != 0 ? io->disk->sector_size : 512;
        const uint64_t start = io->partition->part_offset;
        const uint64_t size = io->partition->part_size;
        // The first test catches a sum that wrapped around, the second a subtraction of step that
        // would go below zero.
        if (start + size < start || start + size < step) {
            errno = EINVAL;
            return fail();
        }
        uint64_t position = start + size - step;
        bool found = false;
        // The search is bounded: with 512-byte sectors, 10000 steps cover 5120000 bytes. A short
        // read, normally the end of the disk, stops it earlier with EINVAL.
        for (int i = 0; i < 10000 && !found; ++i) {
            const int r = disk_pread(io->disk, bs, 512, position);
            if (r != 512) {
                LogD("Reach the end of the disk?");
                errno = EINVAL;
                return fail();
            }
            if (NTFSBootSectorIsNTFS(bs)) {
                LogD("Find a ntfs boot sector");
                LogD("Try to mount using this backup!");
                found = true;
            } else {
                position += step;
            }
        }
        if (!found) {
            errno = EINVAL;
            return fail();
        }
    }

    if (NTFSBootSectorParse(vol.get(), bs) != 0)
        return fail();

    // A failure here is logged and ignored, as it affects speed and not correctness.
    if (ntfs_device_block_size_set(dev, vol->sector_size) != 0)
        LogD("Failed to set the device block size to the sector size.  This may affect performance but should be "
             "harmless otherwise.  Error: %s\n",
             strerror(errno));

    if (NTFSMftLoad(vol.get()) != 0) {
        LogE("Failed to load $MFT");
        return fail();
    }
    if (NTFSMftMirrLoad(vol.get()) != 0)
        LogE("Failed to load $MFTMirr");
    return vol.release();
}

// Start-up plus the system files a usable mount needs. Unlike $MFTMirr these are mandatory: if one
// fails, the whole volume is released and null returned with errno set. The caller owns the
// returned volume.
ntfs_volume* NTFSDeviceMount(ntfs_device* dev)
{
    VolumePtr vol(NTFSVolumeStartup(dev));
    if (!vol)
        return nullptr;
    auto fail = []() -> ntfs_volume* { return nullptr; };

    LogD("Loading $Bitmap...\n");
    vol->lcnbmp_ni = ntfs_inode_open(vol.get(), FILE_Bitmap);
    if (vol->lcnbmp_ni == nullptr) {
        LogE("Failed to open inode FILE_Bitmap");
        return fail();
    }
    vol->lcnbmp_na = ntfs_attr_open(vol->lcnbmp_ni, AT_DATA, AT_UNNAMED, 0);
    if (vol->lcnbmp_na == nullptr) {
        LogE("Failed to open ntfs attribute");
        return fail();
    }
    // An attribute cannot hold more data than it has space for; such a size marks a damaged
    // $Bitmap record and fails the mount before the map is used.
    if (vol->lcnbmp_na->data_size > vol->lcnbmp_na->allocated_size) {
        LogE("Corrupt cluster map size (%lld > %lld)\n", static_cast<long long>(vol->lcnbmp_na->data_size),
             static_cast<long long>(vol->lcnbmp_na->allocated_size));
        errno = EIO;
        return fail();
    }
    if (LoadUpcase(vol.get()) != 0 || LoadVolumeInformation(vol.get()) != 0 || LoadAttrDef(vol.get()) != 0)
        return fail();
    return vol.release();
}

// ------------------------------------------------------------------ runlists

runlist_element* NTFSMappingPairsDecompress(const ntfs_volume* vol, const ATTR_RECORD* attr,
                                            runlist_element* oldRl)
{
    // Unpacks one extent's mapping pairs into a runlist and, given oldRl, merges the two. On
    // success the result replaces oldRl, which must not be used again; on failure null is returned
    // with errno set and the new list is freed.
    const uint8_t* a = Bytes(attr);
    if (vol == nullptr || a == nullptr || a[kAttrNonResident] == 0 ||
        static_cast<s64>(le64(a + kAttrLowestVcn)) < 0) {
        errno = EINVAL;
        return nullptr;
    }
    const s64 lowest_vcn = static_cast<s64>(le64(a + kAttrLowestVcn));
    const uint32_t length = le32(a + kAttrLength);
    const uint32_t mp_offset = le16(a + kAttrMappingPairsOffset);
    if (mp_offset > length) {
        LogE("Corrupt attribute.\n");
        errno = EIO;
        return nullptr;
    }
    // An offset equal to the record length passes the test above but leaves no bytes, so the loop
    // does not run and the missing terminator is reported as corruption.
    const uint8_t* buf = a + mp_offset;
    const uint8_t* const end = a + length;

    size_t rl_bytes = 4096;
    MallocPtr<runlist_element> owned(static_cast<runlist_element*>(malloc(rl_bytes)));
    if (!owned) {
        errno = ENOMEM;
        return nullptr;
    }
    runlist_element* rl = owned.get();
    auto fail = [](int err) -> runlist_element* {
        if (err != 0)
            errno = err;
        return nullptr;
    };
    auto corrupt = [&]() {
        LogE("Corrupt attribute.\n");
        return fail(EIO);
    };

    size_t pos = 0;
    // An extent that does not begin at VCN 0 gets a leading element marking the clusters before it
    // as not mapped, so that the list still starts at 0 and can be merged with the earlier
    // extents.
    if (lowest_vcn != 0) {
        rl[0] = {0, LCN_RL_NOT_MAPPED, lowest_vcn};
        pos = 1;
    }
    s64 vcn = lowest_vcn;
    s64 lcn = 0;
    while (buf < end && *buf != 0) {
        // Room for this element, a possible unmapped tail and the terminator.
        if ((pos + 3) * sizeof(runlist_element) > rl_bytes) {
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // alive, and owned still has to free it. After success rl must follow the block to its
            // new address.
            auto* grown = static_cast<runlist_element*>(realloc(rl, rl_bytes + 4096));
            if (grown == nullptr)
                return fail(ENOMEM);
            (void)owned.release();  // realloc freed it
            owned.reset(grown);
            rl = grown;
            rl_bytes += 4096;
        }
        // The low half of the header byte is the size of the length field, the high half the size
        // of the LCN field; the LCN is signed and relative to the previous run. Bytes 11 10 20
        // give 16 clusters at LCN 32; the following 11 08 F0 give 8 clusters at 32 - 16 = 16. The
        // list is then {0, 32, 16}, {16, 16, 8} and vcn stands at 24.
        const unsigned len_size = *buf & 0x0F;
        const unsigned lcn_size = (*buf >> 4) & 0x0F;
        s64 delta;
        if (len_size != 0) {
            // A field wider than 64 bits cannot be a cluster count.
            if (len_size > 8 || static_cast<size_t>(end - buf) < 1u + len_size)
                return corrupt();
            delta = SignedField(buf + 1, len_size);
        } else {
            LogE("Missing length entry in mapping pairs array.\n");
            delta = -1;
        }
        if (delta < 0) {
            LogE("Invalid length in mapping pairs array.\n");
            return fail(EIO);
        }
        s64 run_lcn;
        // No LCN field means a sparse run. The running lcn is left alone, so the next run's delta
        // counts from the last run that had clusters.
        if (lcn_size == 0) {
            run_lcn = LCN_HOLE;
        } else {
            if (lcn_size > 8 || static_cast<size_t>(end - buf) < 1u + len_size + lcn_size)
                return corrupt();
            if (__builtin_add_overflow(lcn, SignedField(buf + 1 + len_size, lcn_size), &lcn))
                return corrupt();
            if (lcn < -1) {
                LogE("Invalid LCN < -1 in mapping pairs array.\n");
                return fail(EIO);
            }
            run_lcn = lcn;
        }
        rl[pos++] = {vcn, run_lcn, delta};
        if (__builtin_add_overflow(vcn, delta, &vcn))
            return corrupt();
        buf += 1 + len_size + lcn_size;
    }
    // The loop ends at a zero header byte or at the end of the record; without the zero byte the
    // array was cut off.
    if (buf >= end)
        return corrupt();

    const s64 highest_vcn = static_cast<s64>(le64(a + kAttrHighestVcn));
    // The runs must add up to what the header states: 24 clusters from VCN 0 require a highest VCN
    // of 23. A stored value of 0 is not compared.
    if (highest_vcn != 0 && vcn - 1 != highest_vcn) {
        LogE("Corrupt mapping pairs array in non-resident attribute.\n");
        return fail(EIO);
    }
    if (lowest_vcn == 0) {
        const s64 allocated = static_cast<s64>(le64(a + kAttrAllocatedSize));
        const s64 cs = vol->cluster_size;
        s64 max_cluster = -1;
        // The last cluster of the whole attribute is the allocated size rounded up to clusters,
        // minus one: 102400 bytes in 4096-byte clusters give 25 - 1 = 24. The first branch avoids
        // overflow in the rounding. The allocated size is used for the first extent alone, the one
        // whose header carries it.
        if (allocated > 0)
            max_cluster = (allocated > INT64_MAX - cs + 1 ? INT64_MAX >> vol->cluster_size_bits
                                                          : (allocated + cs - 1) >> vol->cluster_size_bits) -
                          1;
        if (highest_vcn != 0) {
            if (highest_vcn < max_cluster) {
                LogE("More extents to follow; deltaxcn = 0x%llx, max_cluster = 0x%llx\n",
                     static_cast<unsigned long long>(highest_vcn), static_cast<unsigned long long>(max_cluster));
                // The rest of the attribute is described by further extents, so it is entered as
                // not mapped; readers that reach it have it loaded. With a highest VCN of 23 and a
                // last cluster of 24 this adds one cluster at VCN 24 and moves the terminator to
                // 25.
                rl[pos++] = {vcn, LCN_RL_NOT_MAPPED, max_cluster - highest_vcn};
                vcn += max_cluster - highest_vcn;
            } else if (highest_vcn > max_cluster) {
                LogE("Corrupt attribute. deltaxcn = 0x%llx, max_cluster = 0x%llx\n",
                     static_cast<unsigned long long>(highest_vcn), static_cast<unsigned long long>(max_cluster));
                LogE("Corrupt mapping pairs array in non-resident attribute.\n");
                return fail(EIO);
            }
        }
        rl[pos] = {vcn, LCN_ENOENT, 0};
    } else {
        // LCN_ENOENT in the other branch says that the attribute ends there. A later extent on its
        // own cannot know that, so its terminator says not mapped.
        rl[pos] = {vcn, LCN_RL_NOT_MAPPED, 0};
    }

    if (oldRl == nullptr)
        return owned.release();
    runlist_element* merged = ntfs_runlists_merge(oldRl, rl);
    if (merged == nullptr) {
        // Freeing the new list and logging come between the merge's failure and the return, so its
        // errno is carried across. The old list is left to the caller.
        const int saved = errno;
        owned.reset();
        LogE("Failed to merge runlists.\n");
        errno = saved;
        return nullptr;
    }
    (void)owned.release();  // the merge took it over
    return merged;
}

// ------------------------------------------------------------------ reading

s64 NTFSAttrPRead(ntfs_attr* na, s64 pos, s64 count, void* b)
{
    // Returns the bytes delivered, 0 at or past the end of the data, or -1 with errno when nothing
    // could be read. An error after some bytes gives a short count, so a caller that needs
    // everything must compare the result with what it asked for.
    if (na == nullptr || na->ni == nullptr || na->ni->vol == nullptr || b == nullptr || pos < 0 || count < 0) {
        errno = EINVAL;
        return -1;
    }
    // Tested first so that compressed data never reaches the run loop in its stored form. RawMode
    // switches this test off for the inner reads of NTFSCompressedAttrPRead.
    if (ReadsCompressed(na))
        return NTFSCompressedAttrPRead(na, pos, count, b);
    if (NAttrNonResident(na) && NAttrEncrypted(na)) {
        errno = EACCES;
        return -1;
    }
    if (count == 0 || pos >= na->data_size)
        return 0;
    // Written as a subtraction because pos + count could overflow; pos is below data_size at this
    // point.
    if (count > na->data_size - pos)
        count = na->data_size - pos;

    ntfs_volume* vol = na->ni->vol;
    auto* out = static_cast<uint8_t*>(b);

    if (!NAttrNonResident(na)) {
        SearchCtxPtr ctx(ntfs_attr_get_search_ctx(na->ni, nullptr));
        if (!ctx)
            return -1;
        if (ntfs_attr_lookup(na->type, na->name, na->name_len, CASE_SENSITIVE, 0, nullptr, 0, ctx.get()) != 0)
            return -1;
        const uint8_t* rec = Bytes(ctx->mrec);
        const uint8_t* a = Bytes(ctx->attr);
        const uint64_t at = static_cast<uint64_t>(a - rec);
        // The bytes in use come from the record itself, so they are capped at the record size
        // before serving as the limit for the value.
        const uint64_t inUse = std::min<uint64_t>(le32(rec + ntfs_layout::kRecordBytesInUse), vol->mft_record_size);
        uint32_t value_len = 0;
        const uint8_t* value = at < inUse ? ntfs_layout::ResidentValue(a, inUse - at, &value_len) : nullptr;
        if (value == nullptr) {
            errno = EIO;
            return -1;
        }
        // The record may hold less than the size the attribute was opened with.
        s64 n = 0;
        if (static_cast<uint64_t>(pos) < value_len) {
            n = static_cast<s64>(std::min<uint64_t>(static_cast<uint64_t>(count), value_len - pos));
            memcpy(out, value + pos, static_cast<size_t>(n));
        }
        return n;
    }

    // Data past initialized_size is defined as zero although clusters may be allocated for it;
    // reading those would return old disk contents.
    if (pos >= na->initialized_size) {
        memset(out, 0, static_cast<size_t>(count));
        return count;
    }
    s64 tail = 0;
    // Splits a request that crosses initialized_size. With 6000 bytes initialized, pos 4000 and
    // count 5000, the first 2000 come from the runs and tail is 3000 bytes, zeroed here at out +
    // 2000.
    if (count > na->initialized_size - pos) {
        tail = count - (na->initialized_size - pos);
        count -= tail;
        memset(out + count, 0, static_cast<size_t>(tail));
    }

    const unsigned bits = vol->cluster_size_bits;
    runlist_element* rl = ntfs_attr_find_vcn(na, pos >> bits);
    if (rl == nullptr) {
        // The position lies inside the data, so a runlist with no entry for it is damage rather
        // than a normal end.
        if (errno == ENOENT)
            errno = EIO;
        return -1;
    }
    s64 total = 0;
    bool complete = false;
    // Cleared so that the end of the function can tell whether a failing step left a reason;
    // without one it reports EIO.
    errno = 0;
    while (true) {
        if (total == count) {
            complete = true;
            break;
        }
        // Looking the VCN up loads the extent that covers it and may move the whole runlist, so rl
        // must be replaced by the returned pointer.
        if (rl->lcn == LCN_RL_NOT_MAPPED) {
            rl = ntfs_attr_find_vcn(na, rl->vcn);
            if (rl == nullptr) {
                if (errno == ENOENT)
                    errno = EIO;
                break;
            }
            continue;
        }
        // The terminator has length 0, so this also stops the walk before it can step beyond the
        // end of the list.
        if (rl->length <= 0 || !ShiftFits(rl->vcn, bits)) {
            errno = EIO;
            break;
        }
        if (rl->lcn < 0 && rl->lcn != LCN_HOLE) {
            errno = EIO;
            break;
        }
        const s64 cur = pos + total;
        const s64 run_start = rl->vcn << bits;
        const s64 run_bytes = ShiftFits(rl->length, bits) ? rl->length << bits : INT64_MAX;
        // Offset of the wanted byte within the run: for position 10000 with 4096-byte clusters and
        // a run at VCN 2, it is 10000 - 8192 = 1808. A negative value means the list skipped the
        // position; one past the run moves on to the next element.
        const s64 ofs = cur - run_start;
        if (ofs < 0) {
            errno = EIO;
            break;
        }
        if (ofs >= run_bytes) {
            ++rl;
            continue;
        }
        const s64 to_read = std::min(count - total, run_bytes - ofs);
        if (rl->lcn == LCN_HOLE) {
            memset(out + total, 0, static_cast<size_t>(to_read));
        } else {
            if (!ShiftFits(rl->lcn, bits) || (rl->lcn << bits) > INT64_MAX - ofs) {
                errno = EIO;
                break;
            }
            s64 br;
            do {
                br = ntfs_pread(vol->dev, (rl->lcn << bits) + ofs, to_read, out + total);
            } while (br == -1 && errno == EINTR);
            // Bytes that did arrive are counted before the error is judged, so the caller gets
            // them as a short count. The continue further down skips the general addition to
            // total, which would count them twice.
            if (br > 0)
                total += br;
            if (br != to_read) {
                if (br >= 0)
                    errno = EIO;
                break;
            }
            continue;
        }
        total += to_read;
    }
    // The zeroed tail counts only when everything before it was read; after a failure it would lie
    // behind a gap.
    if (complete)
        return total + tail;
    if (total > 0)
        return total;
    if (errno == 0)
        errno = EIO;
    return -1;
}

void* NTFSAttrReadAll(ntfs_inode* ni, ATTR_TYPES type, ntfschar* name, u32 nameLen, s64* size)
{
    // Reads an entire attribute into a malloc'd buffer that the caller frees; size may be null.
    // The result is complete or null, as a short read counts as failure.
    AttrPtr na(ntfs_attr_open(ni, type, name, nameLen));
    if (!na) {
        LogE("ntfs_attr_open failed");
        return nullptr;
    }
    const s64 data_size = na->data_size;
    MallocPtr<void> data;
    if (data_size >= 0 && static_cast<uint64_t>(data_size) < SIZE_MAX)
        data.reset(malloc(static_cast<size_t>(std::max<s64>(data_size, 1))));
    if (!data)
        return nullptr;
    if (NTFSAttrPRead(na.get(), 0, data_size, data.get()) != data_size) {
        LogE("NTFSAttrPRead failed");
        return nullptr;
    }
    if (size != nullptr)
        *size = data_size;
    return data.release();
}

// ------------------------------------------------------------------ compressed data

bool NTFSIsCompressionBlockCompressed(ntfs_attr* na, runlist_element* rl, VCN vcn, int clusters)
{
    // A block whose clusters are all allocated was stored as it is; one that contains a hole was
    // compressed into fewer clusters. Of 16 clusters, a run of 5 followed by a hole of 11 means
    // compressed, a single run of 40 means not. Damaged or unloadable runlists also answer true,
    // which sends the caller down the path that reads and checks the block.
    s64 left = clusters;
    while (true) {
        // The clusters of this run from the block's first VCN on; a run that
        // does not hold that VCN is a damaged runlist, not a data block.
        const s64 held = rl->length - (vcn - rl->vcn);
        if (held <= 0)
            return true;
        left -= held;
        bool restart = false;
        while (left > 0) {
            ++rl;
            // The next element is not mapped yet, or is the terminator; the lookup loads further
            // runs and may move the list.
            if (rl->lcn < LCN_HOLE || rl->length == 0) {
                vcn = rl->vcn;
                rl = ntfs_attr_find_vcn(na, rl->vcn);
                if (rl == nullptr || rl->lcn < LCN_HOLE || rl->length == 0)
                    return true;
                // After loading, the run may have been joined to its predecessor and start before
                // the VCN in question. Counting then restarts from vcn, so that clusters already
                // subtracted from left are not counted twice.
                if (rl->vcn < vcn) {
                    restart = true;
                    break;
                }
            }
            if (rl->lcn == LCN_HOLE)
                return true;
            if (rl->length >= left)
                return false;
            left -= rl->length;
        }
        if (!restart)
            return false;
    }
}

int NTFSDecompress(uint8_t* dest, uint32_t destSize, const uint8_t* cb, uint32_t cbSize)
{
    // Expands one LZNT1 compression block, sub-block by sub-block, until a zero header, the end of
    // the input or a full destination. Returns 0, or -1 with EOVERFLOW for data that would leave
    // either buffer. Output not reached is left untouched, so the caller clears dest beforehand.
    const uint8_t* const cb_end = cb + cbSize;
    uint8_t* const dest_end = dest + destSize;
    auto overflow = []() {
        errno = EOVERFLOW;
        return -1;
    };
    while (true) {
        if (cb == cb_end || dest == dest_end)
            return 0;
        // A last single byte can only be padding.
        if (cb_end - cb < 2)
            return *cb == 0 ? 0 : overflow();
        const uint16_t header = le16(cb);
        if (header == 0)
            return 0;
        uint8_t* const sb_start = dest;
        if (static_cast<size_t>(dest_end - dest) < kSubBlockSize || cb_end - cb < 6)
            return overflow();
        uint8_t* const sb_end = dest + kSubBlockSize;
        // The low 12 bits hold the sub-block's size minus 3, with the two header bytes included.
        // 0x3FFF gives 4098, a header plus 4096 plain bytes; 0xB00A gives 13, a header plus 11
        // compressed bytes. The top bit marks compression.
        const size_t stored = (header & 0x0FFFu) + 3u;
        if (static_cast<size_t>(cb_end - cb) < stored)
            return overflow();
        const uint8_t* const cb_sb_end = cb + stored;
        cb += 2;
        if (!(header & 0x8000)) {
            if (static_cast<size_t>(cb_sb_end - cb) != kSubBlockSize)
                return overflow();
            memcpy(dest, cb, kSubBlockSize);
            cb += kSubBlockSize;
            dest += kSubBlockSize;
            continue;
        }
        while (cb < cb_sb_end) {
            uint8_t tag = *cb++;
            // The tag's bits are used from the lowest up, one per token: 0 is a literal byte, 1 a
            // two-byte back reference. The last group may end before its eighth token.
            for (int token = 0; token < 8 && cb < cb_sb_end; ++token, tag >>= 1) {
                if (!(tag & 1)) {
                    if (dest >= sb_end)
                        return overflow();
                    *dest++ = *cb++;
                    continue;
                }
                // A reference needs earlier output in the same sub-block. The test also keeps the
                // subtraction below from wrapping at position 0.
                if (dest == sb_start || cb_sb_end - cb < 2)
                    return overflow();
                unsigned k = 0;
                // The 16 bits of a reference are split by how much of the sub-block is written:
                // more output needs more distance bits and leaves fewer for the length. At
                // position 100, i runs 99, 49, 24, 12 and k is 3, so the distance is pt >> 9 and
                // the length uses the low 9 bits. 0x0A05 then means 5 + 1 = 6 bytes back and 5 + 3
                // = 8 bytes long.
                for (size_t i = static_cast<size_t>(dest - sb_start) - 1; i >= 0x10; i >>= 1)
                    ++k;
                const uint16_t pt = le16(cb);
                cb += 2;
                const size_t back = (pt >> (12 - k)) + 1u;
                const size_t length = (pt & (0x0FFFu >> k)) + 3u;
                if (back > static_cast<size_t>(dest - sb_start) || length > static_cast<size_t>(sb_end - dest))
                    return overflow();
                const uint8_t* from = dest - back;
                for (size_t i = 0; i < length; ++i)
                    *dest++ = *from++;  // bytewise: an overlapping copy repeats what it just wrote
            }
        }
        // Each sub-block stands for a fixed stretch of the output, so a short one is filled with
        // zeros to make the next start at its proper offset.
        if (dest < sb_end) {
            memset(dest, 0, static_cast<size_t>(sb_end - dest));
            dest = sb_end;
        }
    }
}

// Reads decoded data block by block, choosing for each between zeros, raw clusters and
// decompression. The result follows the rules of NTFSAttrPRead: a full count, a short count after
// a late failure, or -1 with errno.
s64 NTFSCompressedAttrPRead(ntfs_attr* na, s64 pos, s64 count, void* b)
{
    if (na == nullptr || na->ni == nullptr || na->ni->vol == nullptr || b == nullptr || pos < 0 || count < 0 ||
        na->type != AT_DATA || na->name != AT_UNNAMED || !NAttrCompressed(na)) {
        errno = EINVAL;
        return -1;
    }
    if (NAttrEncrypted(na)) {
        errno = EACCES;
        return -1;
    }
    if (count == 0 || pos >= na->data_size)
        return 0;
    if (count > na->data_size - pos)
        count = na->data_size - pos;
    // This does not bounce back here, because NTFSAttrPRead passes on non-resident attributes
    // only.
    if (!NAttrNonResident(na))
        return NTFSAttrPRead(na, pos, count, b);
    auto* out = static_cast<uint8_t*>(b);
    if (pos >= na->initialized_size) {
        memset(out, 0, static_cast<size_t>(count));
        return count;
    }
    s64 tail = 0;
    if (count > na->initialized_size - pos) {
        tail = count - (na->initialized_size - pos);
        count -= tail;
        memset(out + count, 0, static_cast<size_t>(tail));
    }

    const ntfs_volume* vol = na->ni->vol;
    const uint32_t cb_size = na->compression_block_size;
    const int cb_clusters = na->compression_block_clusters;
    const unsigned bits = vol->cluster_size_bits;
    // The geometry must agree with itself before buffers and shifts depend on it: 16 clusters of
    // 4096 bytes must make a 65536-byte block.
    if (cb_size == 0 || cb_size > kMaxCompressionBlock || !IsPowerOfTwo(cb_size) || cb_clusters == 0 ||
        (static_cast<uint64_t>(cb_clusters) << bits) != cb_size) {
        errno = EIO;
        return -1;
    }
    const unsigned cb_bits = LowBit(cb_size);
    MallocPtr<uint8_t> storedBuffer(static_cast<uint8_t*>(malloc(cb_size)));
    MallocPtr<uint8_t> expandedBuffer(static_cast<uint8_t*>(malloc(cb_size)));
    uint8_t* const stored = storedBuffer.get();
    uint8_t* const expanded = expandedBuffer.get();
    if (stored == nullptr || expanded == nullptr) {
        errno = ENOMEM;
        return -1;
    }

    s64 total = 0;
    bool complete = true;
    int err = 0;
    // With 65536-byte blocks, pos 70000 and count 100000 touch blocks 1 and 2. The first turn
    // starts at in_block 4464 and takes 61072 bytes; the second starts at 0 and takes the
    // remaining 38928.
    const s64 first_block = pos >> cb_bits;
    const s64 last_block = (pos + count - 1) >> cb_bits;
    for (s64 block = first_block; block <= last_block; ++block) {
        const s64 block_pos = block << cb_bits;
        const VCN vcn = block_pos >> bits;
        const s64 in_block = pos + total - block_pos;
        const s64 want = std::min<s64>(cb_size - in_block, count - total);
        // Looked up afresh for each block, since the reads of the previous one may have loaded
        // extents and moved the runlist.
        runlist_element* rl = ntfs_attr_find_vcn(na, vcn);
        if (rl == nullptr || rl->lcn < LCN_HOLE) {
            err = EIO;
            complete = false;
            break;
        }
        // A block that begins with a hole has no stored clusters at all and reads as zeros.
        if (rl->lcn == LCN_HOLE) {
            memset(out + total, 0, static_cast<size_t>(want));
            total += want;
            continue;
        }
        if (!NTFSIsCompressionBlockCompressed(na, rl, vcn, cb_clusters)) {
            s64 got;
            {
                // The inner scope restores the attribute's sizes and compressed mark before
                // anything else uses them.
                RawMode raw(na);
                got = ReadFully(na, block_pos + in_block, want, out + total);
            }
            if (got != want) {
                err = errno;
                if (got > 0)
                    total += got;
                complete = false;
                break;
            }
            total += want;
            continue;
        }
        // Zeroed first: nothing of an earlier block, or of the heap, can reach the caller.
        memset(stored, 0, cb_size);
        memset(expanded, 0, cb_size);
        s64 got;
        {
            // Compressed data can only be decoded from the block's start, so the whole block is
            // read even for a few bytes. Its trailing hole arrives as zeros.
            RawMode raw(na);
            got = ReadFully(na, block_pos, cb_size, stored);
        }
        if (got <= 0) {
            err = errno;
            complete = false;
            break;
        }
        // Two zero bytes after a short read form an empty header, which ends the decompression at
        // the data received. A full buffer has no room for them and ends by its size.
        if (got + 2 <= static_cast<s64>(cb_size)) {
            stored[got] = 0;
            stored[got + 1] = 0;
        }
        if (NTFSDecompress(expanded, cb_size, stored, cb_size) != 0) {
            err = errno;
            complete = false;
            break;
        }
        // Copied after the whole block decoded without error, so a damaged block contributes
        // nothing to the count returned.
        memcpy(out + total, expanded + in_block, static_cast<size_t>(want));
        total += want;
    }
    if (complete)
        return total + tail;
    if (total > 0)
        return total;
    errno = err != 0 ? err : EIO;
    return -1;
}
