// The fuzz entry of the NTFS record parser (ntfs_record_entry.h) run in every
// build: over every MFT record of the fixture NTFS volumes as they lie on the
// disk, over damaged copies of them, and over any corpus files in
// tests/fuzz/corpus/ntfs_record. With KV_FUZZ_SEEDS=<folder> it also writes the records
// there as the libFuzzer seed corpus (run_fuzz.sh does).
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
#include "kvntfspartition.h"
#include "ntfs_record_entry.h"
#include "partition.h"

namespace fs = std::filesystem;

namespace {

// Every record of every NTFS volume of the fixtures, undecoded, each followed
// by the volume's first clusters of data (where small files' runs point).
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
        for (uint64_t n = 0; n < count && n < 4096; ++n) {
            std::vector<uint8_t> r(size);
            if (ntfs_attr_pread(vol->mft_na, static_cast<s64>(n * size), static_cast<s64>(size), r.data()) !=
                static_cast<s64>(size))
                break;
            if (le32(r.data()) == 0)
                continue;  // never used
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

void expect_consistent(const NtfsRecordOutcome& r)
{
    ASSERT_TRUE(r.parse == 0 || r.parse == -1 || r.parse == -2 || r.parse == -3) << r.parse;
    if (r.parse < 0 || r.blockBytes == 0)
        return;
    EXPECT_EQ(r.blockBytes, r.fileSize);
}

TEST(NtfsRecordReplay, FixtureRecordsParse)
{
    const auto records = fixture_records();
    write_seeds(records);
    ASSERT_GT(records.size(), 100u);
    size_t parsed = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const NtfsRecordOutcome r = RunNtfsRecord(records[i].data(), records[i].size());
        expect_consistent(r);
        parsed += r.parse >= 0;
    }
    // Some variants are damaged on purpose; most records are sound.
    EXPECT_GT(parsed, records.size() / 2);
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
