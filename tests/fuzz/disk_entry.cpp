#include "disk_entry.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

#include "arch.h"
#include "disk_cache.h"
#include "endian.h"
#include "fat_layout.h"
#include "fatutils.h"
#include "kvdisk.h"
#include "kvdirtree.h"
#include "kvpartition.h"
#include "kvscanmodes.h"
#include "mem_disk.h"

namespace {

constexpr uint64_t kUnit = 512;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;
// Units a decoded disk holds at the most: fill pieces are short to write but
// each unit is stored, and a run must not spend its time allocating.
constexpr size_t kMaxUnits = 16384;

// Each table kind read as the engine reads a listed disk of that kind; the
// Intel and GPT reads run the file-system recognisers on every entry.
void RunTable(KVDisk& disk, const arch_record* arch)
{
    disk.GetDiskRecord()->arch = arch;
    for (const auto& part : disk.GetPartitions())
        part->GetTypeName();
}

void RunMbr(KVDisk& disk) { RunTable(disk, &arch_intel); }
void RunGpt(KVDisk& disk) { RunTable(disk, &arch_gpt); }

// A volume over the whole disk: the FAT, exFAT and NTFS recognisers, then
// what the FAT and exFAT classes read of the boot sector and the FAT.
void RunBootSector(KVDisk& disk)
{
    disk.GetDiskRecord()->arch = &arch_none;
    for (const auto& part : disk.GetPartitions()) {
        if (part->IsNTFS())
            continue;  // mounting is the NTFS volume target's
        part->Init();
        KVDataBlockList free;
        part->GetFreeSpace(free);
    }
}

// The deleted-file scan walks every FAT directory from the root; the
// recycle-bin scan looks for its folder and reads its entries.
void RunFatDirs(KVDisk& disk)
{
    const KVPartitionList parts = disk.GetPartitions();
    KVDirTreeList out;
    for (const auto& part : parts)
        if (part->IsFAT())
            ScanDeletedFileRecord(out, part.get(), &disk);
    KVPartitionList fat;
    std::copy_if(parts.begin(), parts.end(), std::back_inserter(fat), [](const auto& p) { return p->IsFAT(); });
    ScanRecbin(out, fat);
}

// Mounting, the recycle-bin search through the root's index (INDX blocks),
// and the scan of the MFT's records.
void RunNtfsVolume(KVDisk& disk)
{
    const KVPartitionList parts = disk.GetPartitions();
    KVPartitionList ntfs;
    std::copy_if(parts.begin(), parts.end(), std::back_inserter(ntfs), [](const auto& p) { return p->IsNTFS(); });
    KVDirTreeList out;
    ScanRecbin(out, ntfs);
    for (const auto& part : ntfs)
        ScanDeletedFileRecord(out, part.get(), &disk);
}

// The search for traces of a formatted volume's files (directory entries,
// directory pieces, MFT records) and the FAT rebuilt from them.
void RunUnformat(KVDisk& disk)
{
    KVDirTreeList out;
    for (const auto& part : disk.GetPartitions())
        ScanFormattedPartition(out, part.get(), &disk);
}

// The lost-partition search over the whole disk, then what the engine reads
// of each deleted partition it finds (MFT records, the FAT32 recovery).
void RunLostParts(KVDisk& disk)
{
    KVDirTreeList out;
    ScanLostPartitions(out, &disk);
}

// Every carving checker, reached through the signature index and the
// carving loop over the whole disk.
void RunCarve(KVDisk& disk)
{
    KVDirTreeList out;
    DeepRecovery::DeepRecovery(out, nullptr, &disk, true);
}

const std::vector<DiskTarget> kTargets = {
    {"mbr", DiskInput::Pieces, 2048 * kGiB, RunMbr, "mbr lost_backups"},
    {"gpt", DiskInput::Pieces, 2048 * kGiB, RunGpt, "gpt"},
    {"boot_sector", DiskInput::Pieces, 64 * kGiB, RunBootSector, "fat exfat ntfs mbr_fat07"},
    {"fat_dir", DiskInput::Pieces, 4 * kGiB, RunFatDirs, "fat mbr gpt carve_fat32"},
    {"ntfs_volume", DiskInput::Pieces, 4 * kGiB, RunNtfsVolume, "ntfs gpt carve_ntfs"},
    {"unformat", DiskInput::Pieces, 16 * kMiB, RunUnformat, "ntfs.img ntfs_label carve_ntfs fat_attrs fat_reuse"},
    {"lost_parts", DiskInput::Pieces, 16 * kMiB, RunLostParts, "ntfs.img ntfs_nosector0 exfat fat_reuse"},
    {"carve", DiskInput::Raw, 4 * kMiB, RunCarve, "carve_ realfiles_raw"},
};

uint64_t RoundUp(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

disk_record* RawDisk(const uint8_t* data, size_t size, uint64_t max_size)
{
    mem_disk_options o;
    o.sparse = true;
    o.size = RoundUp(std::max<uint64_t>(std::min<uint64_t>(size, max_size), kUnit), kUnit);
    disk_record* d = mem_disk_new(o);
    mem_disk_state* st = mem_disk_state_of(d);
    for (uint64_t at = 0; at < size && at < o.size; at += kUnit) {
        std::vector<uint8_t> unit(kUnit, 0);
        std::copy(data + at, data + std::min<uint64_t>(at + kUnit, size), unit.begin());
        st->sectors[at / kUnit] = std::move(unit);
    }
    return d;
}

}  // namespace

const std::vector<DiskTarget>& DiskTargets() { return kTargets; }

const DiskTarget* FindDiskTarget(const std::string& name)
{
    for (const DiskTarget& t : kTargets)
        if (name == t.name)
            return &t;
    return nullptr;
}

disk_record* DecodePieces(const uint8_t* data, size_t size, uint64_t max_size)
{
    if (size < 4)
        return nullptr;
    const uint32_t head = le32(data);
    const uint32_t sector = (head & 0x80000000u) != 0 ? 4096 : 512;
    std::map<uint64_t, std::vector<uint8_t>> units;
    uint64_t last = 0;
    // Every unit written counts, also one written again: pieces that cover
    // the same units over and over cost no more than distinct ones.
    size_t written = 0;
    for (size_t at = 4; at + 6 <= size && written < kMaxUnits;) {
        const uint64_t first = le32(data + at);
        const uint16_t field = le16(data + at + 4);
        const uint32_t count = std::max<uint32_t>(field & 0x7FFFu, 1);
        at += 6;
        if ((field & 0x8000u) != 0) {
            if (at >= size)
                break;
            for (uint32_t i = 0; i < count && written < kMaxUnits; ++i, ++written)
                units[first + i].assign(kUnit, data[at]);
            last = std::max(last, first + count);
            ++at;
            continue;
        }
        for (uint32_t i = 0; i < count && at < size && written < kMaxUnits; ++i, ++written, at += kUnit) {
            std::vector<uint8_t>& unit = units[first + i];
            unit.assign(kUnit, 0);
            std::copy(data + at, data + std::min<size_t>(at + kUnit, size), unit.begin());
            last = std::max(last, first + i + 1);
        }
    }
    const uint64_t declared = head & 0x7FFFFFFFu;
    const uint64_t wanted = (declared != 0 ? declared : std::max<uint64_t>(last, 1)) * kUnit;
    mem_disk_options o;
    o.sparse = true;
    o.sector_size = sector;
    o.size = RoundUp(std::min(wanted, max_size), sector);
    disk_record* d = mem_disk_new(o);
    mem_disk_state* st = mem_disk_state_of(d);
    for (auto& u : units)
        if (u.first * kUnit < o.size)
            st->sectors.insert(std::move(u));
    return d;
}

disk_record* SparseDiskFromImage(const std::string& path, uint32_t sector_size)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return nullptr;
    mem_disk_options o;
    o.sparse = true;
    o.sector_size = sector_size;
    std::map<uint64_t, std::vector<uint8_t>> units;
    std::vector<uint8_t> unit(kUnit);
    uint64_t n = 0;
    for (; in.read(reinterpret_cast<char*>(unit.data()), kUnit); ++n)
        if (std::any_of(unit.begin(), unit.end(), [](uint8_t b) { return b != 0; }))
            units[n] = unit;
    o.size = n * kUnit;
    if (o.size == 0)
        return nullptr;
    disk_record* d = mem_disk_new(o);
    mem_disk_state_of(d)->sectors = std::move(units);
    return d;
}

KVDisk* EngineDisk(disk_record* record)
{
    disk_record* cached = disk_cache_wrap(record, DISK_MODE_READAHEAD_32K);
    autodetect_arch(cached);
    return new KVDisk(cached);
}

void RunDiskTarget(const DiskTarget& target, const uint8_t* data, size_t size)
{
    disk_record* d = target.input == DiskInput::Raw ? RawDisk(data, size, target.max_size)
                                                   : DecodePieces(data, size, target.max_size);
    if (d == nullptr)
        return;
    std::unique_ptr<KVDisk> disk(EngineDisk(d));
    target.run(*disk);
}

bool RunFatDirItems(const uint8_t* data, size_t size)
{
    if (size == 0)
        return true;
    FATUtils::DirParse how;
    const bool whole = (data[0] & 1) != 0;
    how.rule = whole ? KVDirEntry::Rule::Directory : KVDirEntry::Rule::Search;
    how.wholeDirectory = whole;
    how.recycleItems = (data[0] & 2) != 0;
    how.unit = (data[0] >> 4) == 0 ? 0 : 16 << (data[0] >> 4);
    const std::vector<FATUtils::DirItem> items = FATUtils::ParseDirItems(data + 1, size - 1, how);
    // Each item closes its group with a short entry of its own.
    if (items.size() > std::min<uint64_t>(size - 1, FATUtils::kMaxDirBytes) / FAT_DIR_ENTRY_SIZE)
        return false;
    for (const FATUtils::DirItem& item : items) {
        const bool named = !item.shortName.empty() || !item.extension.empty();
        if (item.name == "System Volume Information" ||
            (named && !item.folder && (item.size == 0 || item.firstCluster == 0)))
            return false;
    }
    return true;
}

std::vector<uint8_t> CutPieces(const mem_disk_state& state, uint64_t disk_size, uint32_t sector_size,
                               size_t budget)
{
    std::vector<uint8_t> out(4);
    put_le32(out.data(), static_cast<uint32_t>(disk_size / kUnit) | (sector_size == 4096 ? 0x80000000u : 0));
    std::set<uint64_t> taken;
    std::vector<uint64_t> order;
    for (const auto& read : state.stats.log) {
        for (uint64_t u = read.first / kUnit; u * kUnit < read.first + read.second; ++u) {
            if (order.size() * kUnit >= budget)
                break;
            if (state.sectors.count(u) != 0 && taken.insert(u).second)
                order.push_back(u);
        }
    }
    // Runs of neighbouring units become one piece.
    for (size_t i = 0; i < order.size();) {
        size_t j = i + 1;
        while (j < order.size() && order[j] == order[j - 1] + 1 && j - i < 0x7FFF)
            ++j;
        uint8_t head[6];
        put_le32(head, static_cast<uint32_t>(order[i]));
        put_le16(head + 4, static_cast<uint16_t>(j - i));
        out.insert(out.end(), head, head + 6);
        for (size_t k = i; k < j; ++k) {
            const auto& bytes = state.sectors.at(order[k]);
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        i = j;
    }
    return out;
}
