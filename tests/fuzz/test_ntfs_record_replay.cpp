// The fuzz entry of the NTFS record parser (ntfs_record_entry.h) run in every
// build: over every MFT record of the fixture NTFS volumes as they lie on the
// disk (a base record with an attribute list followed by what the parser
// would read for it), over damaged copies of them, and over any corpus files
// in tests/fuzz/corpus/ntfs_record. With KV_FUZZ_SEEDS=<folder> it also
// writes the records there as the libFuzzer seed corpus (run_fuzz.sh does).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "endian.h"
#include "fixture_layout.h"
#include "kvdisk.h"
#include "kvntfsmftrecord.h"
#include "kvntfspartition.h"
#include "kvntfsreaddir.h"
#include "ntfs_layout.h"
#include "ntfs_record_entry.h"
#include "partition.h"

namespace fs = std::filesystem;

namespace {

// Every record of every NTFS volume of the fixtures, undecoded; a base
// record with an attribute list is followed by what the parser reads for it,
// as RunNtfsRecord takes it: a list kept in clusters, then the records the
// list names.
std::vector<std::vector<uint8_t>> fixture_records()
{
    std::vector<std::vector<uint8_t>> records;
    for (const layout_row& row : fixture_layout(KV_IMAGE_DIR)) {
        if (row.fs != "ntfs")
            continue;
        disk_record* d = open_engine_record(std::string(KV_IMAGE_DIR) + "/" + row.image);
        if (d == nullptr)
            continue;
        KVDisk disk(d);
        partition_record* p = part_record_new(nullptr);
        p->part_offset = row.offset;
        p->part_size = row.size;
        p->upart_type = UP_NTFS;
        KVNTFSPartition part(p, &disk);
        if (part.Init() != 0)
            continue;  // the damaged variants that do not mount
        ntfs_volume* vol = part.GetVolume();
        const uint64_t size = vol->mft_record_size;
        const uint64_t count = static_cast<uint64_t>(vol->mft_na->initialized_size) / size;
        auto raw = [&](uint64_t n, std::vector<uint8_t>* r) {
            r->resize(size);
            return n < count && ntfs_attr_pread(vol->mft_na, static_cast<s64>(n * size), static_cast<s64>(size),
                                                r->data()) == static_cast<s64>(size);
        };
        NTFSRecordGeometry geometry;
        geometry.recordSize = size;
        geometry.clusterSize = vol->cluster_size;
        geometry.volumeStart = row.offset;
        for (uint64_t n = 0; n < count && n < 4096; ++n) {
            std::vector<uint8_t> r;
            if (!raw(n, &r))
                break;
            if (le32(r.data()) == 0)
                continue;  // never used
            std::vector<uint8_t> decoded = r;
            NTFSAttributeListPlace list;
            if (NTFSApplyFixups(decoded.data(), decoded.size()) == 0)
                list = NTFSAttributeListOf(decoded.data(), geometry);
            if (list.present && !list.resident) {
                EXPECT_TRUE(ReadNTFSAttributeList(list, geometry, &disk, &list.value)) << row.image << " " << n;
                r.insert(r.end(), list.value.begin(), list.value.end());
                r.resize((r.size() + size - 1) / size * size, 0);
            }
            const int64_t number = ntfs_layout::HeaderRecordNumber(decoded.data(), decoded.size());
            for (uint64_t ref : NTFSListedRecords(list.value, number)) {
                std::vector<uint8_t> extension;
                if (raw(ref, &extension))
                    r.insert(r.end(), extension.begin(), extension.end());
            }
            records.push_back(std::move(r));
        }
    }
    return records;
}

void write_seeds(const std::vector<std::vector<uint8_t>>& records)
{
    const char* dir = getenv("KV_FUZZ_SEEDS");
    if (dir == nullptr)
        return;
    fs::create_directories(dir);
    for (size_t i = 0; i < records.size(); ++i)
        std::ofstream(fs::path(dir) / ("record_" + std::to_string(i)), std::ios::binary)
            .write(reinterpret_cast<const char*>(records[i].data()), static_cast<std::streamsize>(records[i].size()));
}

// A $FILE_NAME holds at most 255 UTF-16 units, 3 bytes each in UTF-8 at
// most; a file's name may take the extension of another of its names.
constexpr uint64_t kMaxNameBytes = 2 * 255 * 3 + 1;

void expect_consistent(const NtfsRecordOutcome& r)
{
    ASSERT_TRUE(r.parse == 0 || r.parse == -1 || r.parse == -2 || r.parse == -3) << r.parse;
    if (r.parse < 0)
        return;
    // Nothing comes from outside the records given.
    EXPECT_LE(r.residentBytes, r.given * r.recordSize);
    EXPECT_LE(r.nameBytes, kMaxNameBytes);
    EXPECT_LE(r.missing, r.listed);
    // The pieces give exactly the file's bytes, or none at all.
    if (r.pieceBytes != 0)
        EXPECT_EQ(r.pieceBytes, r.fileSize);
}

TEST(NtfsRecordReplay, FixtureRecordsParse)
{
    const auto records = fixture_records();
    write_seeds(records);
    ASSERT_GT(records.size(), 100u);
    size_t parsed = 0, withList = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const NtfsRecordOutcome r = RunNtfsRecord(records[i].data(), records[i].size());
        expect_consistent(r);
        parsed += r.parse >= 0;
        if (r.parse >= 0 && r.listed > 0) {
            // Everything the list names was given: each record belongs.
            ++withList;
            EXPECT_EQ(r.missing, 0u);
            EXPECT_FALSE(r.corrupted);
        }
    }
    // Some variants are damaged on purpose; most records are sound.
    EXPECT_GT(parsed, records.size() / 2);
    EXPECT_GT(withList, 0u) << "no fixture record with an attribute list";
}

TEST(NtfsRecordReplay, DamagedFixtureRecords)
{
    // Bytes changed as a fuzzer would change them, the update sequence kept
    // intact so that most damage reaches the parser.
    const auto records = fixture_records();
    uint32_t seed = 0x4b56;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    size_t reached = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        for (int round = 0; round < 12; ++round) {
            std::vector<uint8_t> bad = records[i];
            const size_t in_use = std::min<size_t>(le32(bad.data() + 24), bad.size());
            for (int flips = 1 + static_cast<int>(next() % 6); flips > 0; --flips) {
                const size_t at = next() % std::max<size_t>(in_use, 48);
                if (at % 512 >= 510)
                    continue;
                bad[at] = next() % 3 == 0 ? 0xFF : static_cast<uint8_t>(next() >> 16);
            }
            SCOPED_TRACE(std::to_string(i) + "/" + std::to_string(round));
            const NtfsRecordOutcome r = RunNtfsRecord(bad.data(), bad.size());
            expect_consistent(r);
            reached += r.fixups == 0;
        }
    }
    EXPECT_GT(reached, records.size());
}

TEST(NtfsRecordReplay, CorpusFiles)
{
    // Records of the fixtures that once took the parser down odd paths (an
    // attribute list, a deleted folder) and records damaged field by field.
    const fs::path corpus = fs::path(KV_SOURCE_DIR) / "tests/fuzz/corpus/ntfs_record";
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        ++files;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        expect_consistent(RunNtfsRecord(bytes.data(), bytes.size()));
    }
    EXPECT_GT(files, 0u) << "no saved input in " << corpus;
}

}  // namespace
