// The carving loop, the carving driver and file types by extension.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "carve_loop.h"
#include "file_hint.h"
#include "kvcarving.h"
#include "kvdisk.h"
#include "kvfiletype.h"
#include "kvtaskstatus.h"
#include "logger.h"
#include "mem_disk.h"
#include "search_space.h"
#include "signature.h"
#include "vfile.h"

namespace {

// Formats of the tests, each found by "KVTEST" and its kind letter: "tst"
// (no limits), "tsm" (at most 4096 bytes), "tsn" (followed for one byte's
// worth, never created, as "fatdir" is), and two without a block check, as
// "tar" is: "tsp" (no header looked for within its first 2048 bytes) and
// "tsq" (at most 40000 bytes). A header holds at
//   7  an id byte (header checks count their accepts per id),
//   8  u32 expected size; 0 asks the loop to stop the scan when the file's
//      first block is judged (for stop tests),
//   12 u32 minimum size,
//   16 u32 file offset of bad data (0: none): set as error_offset when the
//      file ends,
//   20 flags: bit 0, refuse to start while a file of these formats is open;
//      bit 1, the block check ends the file only when it judges the block
//      after its end (as a check that needs to see what follows does).
// A file with a block check ends through block_check_stop_at_expected at its
// expected size; one without ends at the next header, its limit or the end.
const char kMagic[] = "KVTEST";

std::map<uint8_t, int> g_accepts;

bool is_test_format(const file_hint* hint);

uint32_t stop_when_judged(const uint8_t*, uint32_t, carve_record* r)
{
    g_TaskStatus.SetStopRequested(true);
    r->expected_size = UINT64_MAX;
    return BLOCK_CONTINUE;
}

uint32_t le32_at(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

uint32_t tst_block(const uint8_t* window, uint32_t window_size, carve_record* r)
{
    // Every byte of the window is read: a window that is not wholly inside
    // the loop's buffer shows under the sanitizers.
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < window_size; ++i)
        sum = static_cast<uint8_t>(sum + window[i]);
    // A late check ends the file only when it judges the block after its end.
    const uint64_t judged = (r->format_flags & 2) != 0 ? 0 : window_size / 2;
    if (r->carved_size + judged < r->expected_size)
        return BLOCK_CONTINUE;
    if (r->resume_offset != 0)
        r->error_offset = r->resume_offset;
    return block_check_stop_at_expected(window, window_size, r);
}

int tst_header(const uint8_t* buffer, uint32_t size, uint32_t, const carve_record* current, carve_record* candidate)
{
    if (size < 24 || memcmp(buffer, kMagic, 6) != 0)
        return 0;
    if ((buffer[20] & 1) != 0 && current != nullptr && current->stats != nullptr &&
        is_test_format(current->stats->hint))
        return 0;
    ++g_accepts[buffer[7]];
    clear_file_recovery(candidate);
    switch (buffer[6]) {
    case 'm': candidate->carved_ext = "tsm"; break;
    case 'n': candidate->carved_ext = "tsn"; break;
    case 'p': candidate->carved_ext = "tsp"; break;
    case 'q': candidate->carved_ext = "tsq"; break;
    default: candidate->carved_ext = "tst"; break;
    }
    candidate->expected_size = le32_at(buffer + 8);
    candidate->min_size = le32_at(buffer + 12);
    candidate->resume_offset = le32_at(buffer + 16);
    candidate->format_flags = buffer[20];
    candidate->block_check = candidate->expected_size != 0 ? tst_block : stop_when_judged;
    if (buffer[6] == 'p' || buffer[6] == 'q')
        candidate->block_check = nullptr;
    return 1;
}

const uint8_t kSigT[] = {'K', 'V', 'T', 'E', 'S', 'T', 't'};
const uint8_t kSigM[] = {'K', 'V', 'T', 'E', 'S', 'T', 'm'};
const uint8_t kSigN[] = {'K', 'V', 'T', 'E', 'S', 'T', 'n'};
const uint8_t kSigP[] = {'K', 'V', 'T', 'E', 'S', 'T', 'p'};
const uint8_t kSigQ[] = {'K', 'V', 'T', 'E', 'S', 'T', 'q'};

void tst_register(format_stats* stats)
{
    register_signature(0, kSigT, sizeof kSigT, tst_header, stats);
}
void tsm_register(format_stats* stats)
{
    register_signature(0, kSigM, sizeof kSigM, tst_header, stats);
}
void tsn_register(format_stats* stats)
{
    register_signature(0, kSigN, sizeof kSigN, tst_header, stats);
}
void tsp_register(format_stats* stats)
{
    register_signature(0, kSigP, sizeof kSigP, tst_header, stats);
}
void tsq_register(format_stats* stats)
{
    register_signature(0, kSigQ, sizeof kSigQ, tst_header, stats);
}

const file_hint tst_hint = {"tst", "test format", 0, 0, 1, 1, tst_register};
const file_hint tsm_hint = {"tsm", "test format with a size limit", 0, 4096, 1, 1, tsm_register};
const file_hint tsn_hint = {"tsn", "test format never created", 0, 1, 0, 1, tsn_register};
const file_hint tsp_hint = {"tsp", "test format looking for no header early", 2048, 0, 1, 1, tsp_register};
const file_hint tsq_hint = {"tsq", "test format with a size limit and no block check", 0, 40000, 1, 1, tsq_register};

bool is_test_format(const file_hint* hint)
{
    return hint == &tst_hint || hint == &tsm_hint || hint == &tsn_hint || hint == &tsp_hint || hint == &tsq_hint;
}

// A file of the test formats written into the disk.
struct Put {
    uint64_t at;
    char kind;  // 't', 'm', 'n', 'p' or 'q'
    uint32_t size;
    uint32_t min_size = 16;
    uint32_t error = 0;
    uint8_t flags = 0;
    uint8_t id = 0;
};

// One disk of zeros with test files written into it, carved by the loop alone.
struct Carving {
    explicit Carving(uint64_t size = 1 << 20, uint32_t sector_size = 512)
    {
        mem_disk_options opt;
        opt.size = size;
        opt.sector_size = sector_size;
        disk.reset(new KVDisk(mem_disk_new(opt)));
        bytes().assign(size, 0);
        stats[0].hint = &tst_hint;
        stats[1].hint = &tsm_hint;
        stats[2].hint = &tsn_hint;
        stats[3].hint = &tsp_hint;
        stats[4].hint = &tsq_hint;
        stats[5].hint = nullptr;
        search_space_init(&head);
        g_TaskStatus.SetStopRequested(false);
        g_accepts.clear();
    }
    ~Carving()
    {
        search_space_free(&head);
        free_signature_index();
        kvcollect_descriptors();
        g_TaskStatus.SetStopRequested(false);
    }
    std::vector<uint8_t>& bytes() { return mem_disk_state_of(disk->GetDiskRecord())->bytes; }
    void put(const Put& p, uint8_t fill)
    {
        memset(bytes().data() + p.at, fill, std::min<uint64_t>(p.size, bytes().size() - p.at));
        uint8_t* h = bytes().data() + p.at;
        memcpy(h, kMagic, 6);
        h[6] = static_cast<uint8_t>(p.kind);
        h[7] = p.id;
        for (int k = 0; k < 4; ++k) {
            h[8 + k] = (p.size >> (8 * k)) & 0xff;
            h[12 + k] = (p.min_size >> (8 * k)) & 0xff;
            h[16 + k] = (p.error >> (8 * k)) & 0xff;
        }
        h[20] = p.flags;
    }
    void put(uint64_t at, uint32_t size, uint8_t fill, uint32_t min_size = 16)
    {
        put(Put{at, 't', size, min_size}, fill);
    }
    std::vector<boost::shared_ptr<KVFileDescriptor>> run(uint32_t block = 512)
    {
        tst_register(&stats[0]);
        tsm_register(&stats[1]);
        tsn_register(&stats[2]);
        tsp_register(&stats[3]);
        tsq_register(&stats[4]);
        build_signature_index();
        if (search_space_is_empty(&head))
            search_space_from_disk(&head, disk->GetDiskRecord());
        carve_params params{};
        params.disk = disk->GetDiskRecord();
        params.block_size = block;
        params.statistics = stats;
        carve_options options{0, 3, file_type_list};
        kvset_source_disk(disk.get());
        result = carve_search_space(&params, &options, &head);
        auto files = kvcollect_descriptors();
        return std::vector<boost::shared_ptr<KVFileDescriptor>>(files->begin(), files->end());
    }
    std::string content(const boost::shared_ptr<KVFileDescriptor>& f)
    {
        std::string s(f->GetDataSize(), '\0');
        EXPECT_EQ(f->ReadData(s.data(), 0, s.size()), static_cast<int>(s.size()));
        return s;
    }
    std::string on_disk(uint64_t at, uint32_t size)
    {
        return std::string(reinterpret_cast<const char*>(bytes().data() + at), size);
    }
    boost::shared_ptr<KVDisk> disk;
    format_stats stats[6] = {};
    space_extent head{};
    int result = -1;
};

// What a run kept: name, disk offset of the first block, size.
struct Kept {
    std::string name;
    uint64_t offset;
    uint64_t size;
    bool operator==(const Kept& o) const { return name == o.name && offset == o.offset && size == o.size; }
};

void PrintTo(const Kept& k, std::ostream* os)
{
    *os << k.name << "@" << k.offset << "+" << k.size;
}

struct LoopCase {
    const char* name;
    std::vector<Put> files;
    std::vector<Kept> kept;
    uint32_t block = 512;
    uint64_t disk_size = 1 << 20;
    // Extents of the search space; empty: the whole disk.
    std::vector<std::pair<uint64_t, uint64_t>> space = {};
    // Header accepts per id byte (only the ids listed are compared).
    std::map<uint8_t, int> accepts = {};
    uint32_t sector_size = 512;
};

void PrintTo(const LoopCase& c, std::ostream* os)
{
    *os << c.name;
}

class CarvingLoopCases : public testing::TestWithParam<LoopCase> {};

}  // namespace

TEST_P(CarvingLoopCases, KeepsWhatItsFormatsSay)
{
    const LoopCase& c = GetParam();
    Carving carving(c.disk_size, c.sector_size);
    uint8_t fill = 'a';
    for (const Put& p : c.files)
        carving.put(p, fill++);
    for (const auto& e : c.space)
        search_space_append(&carving.head, e.first, e.second, nullptr);
    const auto files = carving.run(c.block);
    EXPECT_EQ(carving.result, 0);
    std::vector<Kept> kept;
    for (const auto& f : files) {
        kept.push_back({f->GetName(), f->GetFirstBlockOffsetOnDiks(), f->GetDataSize()});
        // A kept file is exactly the disk bytes from its start (every case
        // keeps files made of one contiguous run).
        EXPECT_EQ(f->GetDataBlockNum(), 1u) << f->GetName();
        EXPECT_EQ(carving.content(f), carving.on_disk(kept.back().offset, static_cast<uint32_t>(kept.back().size)))
            << f->GetName();
        // Listed at the size that a copy writes.
        EXPECT_EQ(f->GetFileSize(), f->GetDataSize()) << f->GetName();
    }
    EXPECT_EQ(kept, c.kept);
    for (const auto& a : c.accepts)
        EXPECT_EQ(g_accepts[a.first], a.second) << "accepts of id " << int(a.first);
}

// 10 extents of one block between [0, 1023] and the extent from 64 KiB on.
std::vector<std::pair<uint64_t, uint64_t>> gapped_space(int gaps)
{
    std::vector<std::pair<uint64_t, uint64_t>> v{{0, 1023}};
    for (int k = 1; k <= gaps; ++k)
        v.emplace_back(4096 * k, 4096 * k + 511);
    v.emplace_back(65536, (1 << 20) - 1);
    return v;
}

const LoopCase kLoopCases[] = {
    {"kept_at_exactly_its_size",
     {{1024, 't', 1000}, {8192, 't', 3000}},
     {{"f0000002.tst", 1024, 1000}, {"f0000016.tst", 8192, 3000}}},
    // The block in which the check fixed the size is not the file's: the
    // next file begins there (a file refusing to start while another is open
    // is found only then).
    {"the_judged_block_starts_the_next_file",
     {{0, 't', 678, 16, 0, 2}, {1024, 't', 600, 16, 0, 1}},
     {{"f0000000.tst", 0, 678}, {"f0000002.tst", 1024, 600}}},
    // The judged block lies across a gap of the search space, in a run of its
    // own: the cut back to the fixed size takes that whole run away.
    {"cut_back_across_a_gap",
     {{0, 't', 1000, 16, 0, 2}},
     {{"f0000000.tst", 0, 1000}},
     512, 1 << 20, {{0, 1023}, {4096, (1 << 20) - 1}}},
    {"a_new_header_ends_the_open_file",
     {{0, 't', 100000}, {4096, 't', 600}},
     {{"f0000000.tst", 0, 4096}, {"f0000008.tst", 4096, 600}}},
    {"too_small_is_rejected",
     {{0, 't', 1000}, {20480, 't', 10, 4096}},
     {{"f0000000.tst", 0, 1000}}},
    {"the_type_limit_ends_a_file",
     {{0, 'm', 100000}, {8192, 't', 600}},
     {{"f0000000.tsm", 0, 4096}, {"f0000016.tst", 8192, 600}}},
    {"followed_but_never_created",
     {{0, 'n', 100000}, {512, 't', 600}},
     {{"f0000001.tst", 512, 600}}},
    // Rejected (below its minimum) with bad data at 2048: the search goes on
    // there, where a file it had refused inside itself begins.
    {"a_rejected_file_resumes_at_its_bad_data",
     {{0, 't', 4096, 1 << 20, 2048, 1}, {2048, 't', 600, 16, 0, 1}},
     {{"f0000004.tst", 2048, 600}}},
    // After a kept file the loop steps back to the rejected file's start (10
    // extents back at most) and looks at it once more.
    {"jump_back_to_an_earlier_start",
     {{0, 't', 100, 1 << 20, 0, 0, 1}, {65536, 't', 600, 16, 0, 0, 2}},
     {{"f0000128.tst", 65536, 600}},
     512, 1 << 20, gapped_space(9), {{1, 2}, {2, 1}}},
    {"no_jump_back_past_ten_extents",
     {{0, 't', 100, 1 << 20, 0, 0, 1}, {65536, 't', 600, 16, 0, 0, 2}},
     {{"f0000128.tst", 65536, 600}},
     512, 1 << 20, gapped_space(10), {{1, 1}, {2, 1}}},
    // Blocks of half the 2 MiB read chunk and above it: the block check
    // still sees whole blocks inside the buffer.
    {"blocks_of_one_mib",
     {{0, 't', 1536 << 10}, {4 << 20, 't', 600}},
     {{"f0000000.tst", 0, 1536 << 10}, {"f0008192.tst", 4 << 20, 600}},
     1 << 20, 8 << 20},
    {"blocks_of_thirty_two_mib",
     {{32 << 20, 't', 100}},
     {{"f0065536.tst", 32 << 20, 100}},
     32 << 20, 96 << 20},
    // Files without a block check grow block by block until something ends
    // them, across the loop's reads.
    {"no_block_check_grows_to_the_next_header",
     {{0, 'p', 700000}, {700416, 't', 600}},
     {{"f0000000.tsp", 0, 700416}, {"f0001368.tst", 700416, 600}}},
    {"no_header_within_the_distance",
     {{0, 'p', 100000}, {1024, 't', 600}, {4096, 't', 600}},
     {{"f0000000.tsp", 0, 4096}, {"f0000008.tst", 4096, 600}}},
    // Signature bytes whose check refuses: the file goes on over them.
    {"a_refused_header_inside_is_file_data",
     {{0, 'p', 100000}, {8192, 't', 600, 16, 0, 1}, {589824, 't', 600}},
     {{"f0000000.tsp", 0, 589824}, {"f0001152.tst", 589824, 600}}},
    // 79 blocks reach 40000 bytes.
    {"the_type_limit_ends_a_file_without_block_check",
     {{0, 'q', 100000}, {65536, 't', 600}},
     {{"f0000000.tsq", 0, 40448}, {"f0000128.tst", 65536, 600}}},
    // A file open when the space ends is finished like any other: kept with
    // what the space holds of it.
    {"no_block_check_at_the_end_of_the_space_is_kept",
     {{0, 't', 600}, {4096, 'p', 100000}},
     {{"f0000000.tst", 0, 600}, {"f0000008.tsp", 4096, (1 << 20) - 4096}}},
    {"cut_by_the_end_of_the_space_is_kept",
     {{60 << 10, 't', 100000}},
     {{"f0000120.tst", 60 << 10, 4096}},
     512, 64 << 10},
    // The block that reaches the expected size ends the file at exactly that
    // size: also when it is the last block of the space, and when the next
    // file begins in the block right after it.
    {"ends_exactly_in_the_last_block_of_the_space",
     {{(1 << 20) - 1024, 't', 1000}},
     {{"f0002046.tst", (1 << 20) - 1024, 1000}}},
    {"ends_exactly_right_before_the_next_header",
     {{0, 't', 1000}, {1024, 't', 600}},
     {{"f0000000.tst", 0, 1000}, {"f0000002.tst", 1024, 600}}},
    {"ends_exactly_inside_a_large_block",
     {{0, 't', 5000}, {8192, 't', 4096}},
     {{"f0000000.tst", 0, 5000}, {"f0000016.tst", 8192, 4096}},
     8192},
    // Blocks smaller than a sector: files that begin in one sector get names of their own.
    {"two_files_in_one_sector_are_two_files",
     {{4096, 't', 400}, {4608, 't', 600}, {8192, 't', 300}},
     {{"f0000001.tst", 4096, 400}, {"f0000001_512.tst", 4608, 600}, {"f0000002.tst", 8192, 300}},
     512, 1 << 20, {}, {}, 4096},
};

INSTANTIATE_TEST_SUITE_P(Table, CarvingLoopCases, testing::ValuesIn(kLoopCases),
                         [](const testing::TestParamInfo<LoopCase>& i) { return std::string(i.param.name); });

TEST(CarvingLoop, ProgressCounters)
{
    Carving c(64 << 10);
    search_space_append(&c.head, 0, 10 * 512 - 1, nullptr);  // one extent of 10 blocks
    c.run();
    EXPECT_EQ(g_TaskStatus.GetTotal(), 5221u);  // S = 5119, times 1.02
    EXPECT_DOUBLE_EQ(g_TaskStatus.GetProgress(), 1.0);
    EXPECT_EQ(g_TaskStatus.GetStatusText(), "按文件类型深度搜索文件");
}

TEST(CarvingLoop, EmptySearchSpaceRunsNoStep)
{
    Carving c;
    carve_params params{};
    params.disk = c.disk->GetDiskRecord();
    params.block_size = 512;
    carve_options options{0, 3, file_type_list};
    space_extent head{};
    search_space_init(&head);
    EXPECT_EQ(carve_search_space(&params, &options, &head), 0);
    EXPECT_EQ(g_TaskStatus.GetTotal(), 0u);
}

TEST(CarvingLoop, OneByteExtentsGiveNoProgressDivision)
{
    // S is 0 although the space is not empty: every extent one byte long.
    Carving c(64 << 10);
    for (uint64_t at = 0; at < 8192; at += 1024)
        search_space_append(&c.head, at, at, nullptr);
    EXPECT_TRUE(c.run().empty());
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(g_TaskStatus.GetTotal(), 0u);
}

TEST(CarvingLoop, StopRequestFinishesTheOpenFile)
{
    Carving c;
    c.put(0, 700, 'a');
    c.put(4096, 0, 'b');  // its block check asks the scan to stop
    c.put(65536, 700, 'c');
    auto files = c.run();
    // The open file is kept with the block it had; nothing after it is looked at.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(c.content(files[0]), c.on_disk(0, 700));
    EXPECT_EQ(files[1]->GetName(), "f0000008.tst");
    EXPECT_EQ(c.content(files[1]), c.on_disk(4096, 512));
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());  // the loop cleared it
}

std::vector<int> g_hints;
void record_hint(disk_record*, int sequential)
{
    g_hints.push_back(sequential);
}

TEST(CarvingLoop, SequentialReadingIsAdvisedOnlyWhileItRuns)
{
    for (bool stop : {false, true}) {
        Carving c;
        c.disk->GetDiskRecord()->access_hint = record_hint;
        g_hints.clear();
        c.put(0, 700, 'a');
        if (stop)
            c.put(4096, 0, 'b');  // its block check asks the scan to stop
        c.run();
        EXPECT_EQ(g_hints, (std::vector<int>{1, 0})) << "stop " << stop;
    }
}

TEST(CarvingLoop, ExtentSplittingHelpers)
{
    space_extent head{};
    search_space_init(&head);
    search_space_append(&head, 0, 9999, nullptr);
    space_extent* e = head.next;
    space_extent* upper = file_add_data(e, 5000, 1);
    EXPECT_EQ(e->last, 4999u);
    EXPECT_EQ(upper->first, 5000u);
    EXPECT_EQ(upper->in_file, 1u);
    EXPECT_EQ(file_add_data(upper, 6000, 1), upper);  // already file data
    EXPECT_EQ(file_add_data(e, 20000, 1), e);         // outside: unchanged

    carve_record r{};
    clear_file_recovery(&r);
    r.start_extent = upper;
    r.carved_size = 1500;
    strcpy(r.carved_name, "f.tst");
    space_extent* after = search_space_remove_file(&head, &r, 512, 512);
    EXPECT_EQ(after, upper);
    EXPECT_EQ(upper->first, 6536u);  // two blocks taken
    search_space_free(&head);
}

TEST(CarvingDriver, GroupsByFinalExtension)
{
    auto files = boost::shared_ptr<KVFileList>(new KVFileList);
    for (const char* name : {"f0000001.jpg", "f0000009.doc", "f0000100.jpg", "f0000200", "f0000300_t.xls"})
        files->push_back(boost::shared_ptr<KVFileDescriptor>(
            new KVFileDescriptor(KVDirTree::NewId(), 0, false, name, 1, 0, 0, false, {}, false)));
    KVDirTree tree;
    tree.SetName("扫描到的文件");
    EXPECT_EQ(GroupCarvedFilesByExtension(&tree, files), 0);
    KVFileList folders = KVDirTree::GetChildren(tree.GetRoot().get());
    std::vector<std::string> names;
    for (const auto& f : folders)
        names.push_back(f->GetName() + ":" + std::to_string(f->GetChildren().size()));
    // Folders in the order their extension first occurs (made-up IDs count down).
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"___:1", "doc:1", "jpg:2", "xls:1"}));
}

TEST(CarvingDriver, CarveDiskCollectsOnlyItsOwnRun)
{
    mem_disk_options opt;
    opt.size = 256 << 10;
    auto disk = boost::shared_ptr<KVDisk>(new KVDisk(mem_disk_new(opt)));
    mem_disk_state_of(disk->GetDiskRecord())->bytes.assign(opt.size, 0);
    DisableAllFileTypes();
    auto first = CarveDisk(disk.get(), 512);
    auto second = CarveDisk(disk.get(), 512);
    EnableAllFileTypes();
    EXPECT_TRUE(first->empty());
    EXPECT_TRUE(second->empty());
    EXPECT_EQ(g_TaskStatus.GetStatusText(), "按文件类型深度搜索文件");
}

TEST(FileTypes, LookupInitAndChecks)
{
    KVFileType unknown("TAR");  // case-sensitive: not found
    EXPECT_EQ(unknown.Init(), 0);
    EXPECT_FALSE(unknown.CheckType(nullptr, 0, nullptr, nullptr, 0, 1));
    EXPECT_EQ(unknown.GetName(), "");

    // Leftovers in the registry are discarded by Init.
    format_stats scratch{};
    tst_register(&scratch);
    KVFileType tar("tar");
    EXPECT_EQ(tar.Init(), 1);
    EXPECT_EQ(file_check_plist.next, &file_check_plist);
    std::vector<uint8_t> header(512, 0);
    memcpy(header.data() + 257, "ustar", 6);
    EXPECT_TRUE(tar.CheckType(header.data(), 512, nullptr, nullptr, 0, 1));
    EXPECT_FALSE(tar.CheckType(header.data(), 512, nullptr, nullptr, 0, 0));
    EXPECT_FALSE(tar.CheckType(header.data(), 512, nullptr, nullptr, 0, 3));
    EXPECT_EQ(tar.Init(), 1);  // a second Init keeps the numbering
    EXPECT_TRUE(tar.CheckType(header.data(), 512, nullptr, nullptr, 0, 1));
    EXPECT_EQ(tar.AddFile(boost::shared_ptr<KVFileDescriptor>()), 0);
    EXPECT_EQ(tar.GetFileCount(), 0);
    EXPECT_EQ(tar.AddFile(boost::shared_ptr<KVFileDescriptor>(new KVFileDescriptor)), 1);
    EXPECT_EQ(tar.GetFileCount(), 1);
    EXPECT_EQ(tar.GetName(), "tar");
}

TEST(CarvingDriver, DebugLogStaysSmallOverSixtyFourMiB)
{
    // No line per block: a 64 MiB disk at 512 bytes a block is 131072 steps,
    // of which the log sees one progress line per percent and a few lines
    // per carved file.
    char dir_template[] = "/tmp/kv_carve_log_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string log_path = std::string(dir_template) + "/debug.log";
    mirel::common::log_manager::instance().add_logger(log_path, mirel::common::log_level_debug,
                                                      mirel::common::logger::log_mode::Truncate, true);
    mem_disk_options opt;
    opt.size = 64 << 20;
    auto disk = boost::shared_ptr<KVDisk>(new KVDisk(mem_disk_new(opt)));
    std::vector<uint8_t>& bytes = mem_disk_state_of(disk->GetDiskRecord())->bytes;
    bytes.assign(opt.size, 0);
    // A few 24-bit bitmaps of 4 x 4 pixels (102 bytes each).
    const uint8_t bmp[54] = {'B', 'M', 102, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0,
                             1, 0, 24, 0, 0, 0, 0, 0, 48, 0, 0, 0};
    for (uint64_t at : {uint64_t{1} << 20, uint64_t{17} << 20, uint64_t{40} << 20})
        memcpy(&bytes[at], bmp, sizeof bmp);

    EnableAllFileTypes();
    for (const char* ext : {"mft", "fat", "fatseg", "fatdir"})
        SetFileTypeEnabled(ext, 0);
    auto files = CarveDisk(disk.get(), 512);
    DisableAllFileTypes();
    EXPECT_EQ(files->size(), 3u);

    std::ifstream in(log_path);
    std::string line;
    size_t lines = 0, progress = 0, bytes_logged = 0;
    while (std::getline(in, line)) {
        ++lines;
        bytes_logged += line.size() + 1;
        if (line.find("扫描进度:") != std::string::npos)
            ++progress;
    }
    EXPECT_GE(progress, 90u);
    EXPECT_LE(progress, 102u) << "one progress line per whole percent";
    EXPECT_LT(lines, 400u);
    EXPECT_LT(bytes_logged, 32u * 1024);
    std::filesystem::remove_all(dir_template);
}
