// The carving search space: extent list operations, building it for a disk
// or a partition, taking the used clusters of FAT, exFAT and NTFS out of it
// (checked cluster by cluster against the fixture volumes, read independently
// here), block-size guessing and alignment, carved names, and the virtual
// file layer over a disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "carve.h"
#include "arch.h"
#include "block_size.h"
#include "carve_params.h"
#include "common.h"
#include "disk_cache.h"
#include "endian.h"
#include "file_hint.h"
#include "kvdisk.h"
#include "fixture_layout.h"
#include "mem_disk.h"
#include "ntfs.h"
#include "ntfs_device.h"
#include "search_space.h"
#include "signature.h"
#include "used_space.h"
#include "vfile.h"

namespace {

// ---------------------------------------------------------------- list helpers

format_stats g_jpg{&jpg_hint};
// The two formats are told apart by address alone: the tests compare the `found` pointer and the
// log prints the hint's extension. Two separate objects are therefore enough to show which mark an
// extent carries.
format_stats g_txt{&txt_hint};

// A flat copy of one extent without its links, so whole lists can be written as literals and
// compared with ==. Both bounds are inclusive: {0, 999} is 1000 bytes, and an extent of one byte
// has first == last.
struct Ext {
    uint64_t first;
    uint64_t last;
    format_stats* found;
    uint32_t in_file;
    bool operator==(const Ext& o) const
    {
        return first == o.first && last == o.last && found == o.found && in_file == o.in_file;
    }
};

// googletest prints values through this operator when a comparison fails. It tells whether a mark
// is present but not which one, so two lists that differ just in g_jpg against g_txt print alike.
std::ostream& operator<<(std::ostream& os, const Ext& e)
{
    return os << "[" << e.first << ", " << e.last << "]" << (e.found ? " found" : "")
              << (e.in_file ? " in_file" : "");
}

using Exts = std::vector<Ext>;

// Owns a search space for one test.
class Space {
public:
    // The list is a ring closed by a head node that carries no extent, so an empty space is a head
    // linked to itself. It has to be initialised before anything is inserted.
    Space() { search_space_init(&head_); }
    // Inserting before the head of a ring puts the node at the end, so the list keeps the order of
    // `exts`. Nothing is sorted here: the tables have to give their extents ascending and without
    // overlap. The nodes then belong to the list and go with it in the destructor.
    explicit Space(const Exts& exts) : Space()
    {
        for (const Ext& e : exts) {
            space_extent* n = space_extent_new(e.first, e.last, e.found, e.in_file);
            space_extent_insert_before(n, &head_);
        }
    }
    ~Space() { search_space_free(&head_); }
    // The first and last nodes point at the address of head_ inside this object. A copied head
    // would leave those links on the old object, and both destructors would free the same nodes.
    Space(const Space&) = delete;
    Space& operator=(const Space&) = delete;

    space_extent* head() { return &head_; }
    // Walks i steps from the first extent. An index at or past the end gives the head itself, not
    // null, so a wrong index shows up as a failed comparison with an expected extent.
    space_extent* at(size_t i)
    {
        space_extent* e = head_.next;
        while (i-- > 0 && e != &head_)
            e = e->next;
        return e;
    }
    // Takes a snapshot and checks the ring on the way: the successor of each node must point back
    // to it, the head being the successor of the last one. A split or unlink that repairs just the
    // forward link fails here, even when the extents themselves look right.
    Exts list() const
    {
        Exts out;
        for (const space_extent* e = head_.next; e != &head_; e = e->next) {
            out.push_back({e->first, e->last, e->found, e->in_file});
            EXPECT_EQ(e->next->prev, e);
        }
        return out;
    }
    // The extents as (first, last) pairs.
    std::vector<std::pair<uint64_t, uint64_t>> ranges() const
    {
        // Leaves out the marks, for tests in which just the remaining bytes matter.
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const Ext& e : list())
            out.emplace_back(e.first, e.last);
        return out;
    }

private:
    space_extent head_;
};

// The highest byte offset. Adding 1 to it gives 0, which is what the cases at the top of the range
// turn on.
constexpr uint64_t kMax = UINT64_MAX;

// ---------------------------------------------------------------- removal

struct RemoveCase {
    // Becomes part of the googletest name, so it has to be unique in its table and made of
    // letters, digits and underscores. The same holds for the name field of the other tables.
    const char* name;
    Exts before;
    // Both ends of the removed range are inclusive, so 500 to 500 takes one byte and 500 to 499 is
    // the empty range.
    uint64_t first;
    uint64_t last;
    Exts after;
};

class SearchSpaceRemove : public testing::TestWithParam<RemoveCase> {};

// Compares marks as well as bounds, because a cut decides which of the remaining parts still
// begins a file.
TEST_P(SearchSpaceRemove, LeavesExactlyTheBytesOutsideTheRange)
{
    Space s(GetParam().before);
    search_space_remove(s.head(), GetParam().first, GetParam().last);
    EXPECT_EQ(s.list(), GetParam().after);
}

// A mark belongs to the first byte of an extent. Cutting 100-199 out of a marked 0-999 leaves 0-99
// with its marks, while 200-999 is a new extent without them. Cutting 0-99 off the front takes the
// start of the file away: 100-999 loses `found` but still counts as lying in a file. Cutting the
// end touches neither.
const RemoveCase kRemoveCases[] = {
    {"middle_splits_and_upper_part_loses_marks", {{0, 999, &g_jpg, 1}}, 100, 199,
     {{0, 99, &g_jpg, 1}, {200, 999, nullptr, 0}}},
    {"whole_extent", {{0, 999, &g_jpg, 1}}, 0, 999, {}},
    {"left_edge_loses_found_keeps_in_file", {{0, 999, &g_jpg, 1}}, 0, 99, {{100, 999, nullptr, 1}}},
    {"right_edge_keeps_found", {{0, 999, &g_jpg, 1}}, 900, 999, {{0, 899, &g_jpg, 1}}},
    {"over_a_gap", {{0, 999, nullptr, 0}, {1200, 1999, &g_txt, 0}}, 500, 1500,
     {{0, 499, nullptr, 0}, {1501, 1999, nullptr, 0}}},
    {"past_both_ends", {{100, 199, nullptr, 0}}, 0, 1000, {}},
    {"over_many_extents",
     {{0, 9, nullptr, 0}, {20, 29, nullptr, 0}, {40, 49, &g_jpg, 1}, {60, 69, nullptr, 0}, {80, 89, nullptr, 0}},
     5, 65, {{0, 4, nullptr, 0}, {66, 69, nullptr, 0}, {80, 89, nullptr, 0}}},
    {"adjacent_extents_stay_two", {{0, 99, nullptr, 0}, {100, 199, &g_jpg, 1}}, 50, 149,
     {{0, 49, nullptr, 0}, {150, 199, nullptr, 1}}},
    {"only_the_first_of_several", {{0, 99, nullptr, 0}, {200, 299, nullptr, 0}}, 0, 150, {{200, 299, nullptr, 0}}},
    {"in_a_gap_changes_nothing", {{0, 99, nullptr, 0}, {200, 299, nullptr, 0}}, 100, 199,
     {{0, 99, nullptr, 0}, {200, 299, nullptr, 0}}},
    {"past_the_end_changes_nothing", {{0, 99, nullptr, 0}}, 100, 5000, {{0, 99, nullptr, 0}}},
    {"empty_range_changes_nothing", {{0, 999, nullptr, 0}}, 500, 499, {{0, 999, nullptr, 0}}},
    {"empty_list", {}, 0, 10, {}},
    {"one_byte", {{0, 999, nullptr, 0}}, 500, 500, {{0, 499, nullptr, 0}, {501, 999, nullptr, 0}}},
    // At the top of the offset range, "the byte after the range" must not wrap to 0.
    {"last_byte_of_the_offset_range", {{0, 9, nullptr, 0}, {kMax - 9, kMax, nullptr, 0}}, kMax - 4, kMax,
     {{0, 9, nullptr, 0}, {kMax - 9, kMax - 5, nullptr, 0}}},
    {"extent_at_the_top_removed_whole", {{0, 9, nullptr, 0}, {kMax - 9, kMax, nullptr, 0}}, kMax - 9, kMax,
     {{0, 9, nullptr, 0}}},
};

INSTANTIATE_TEST_SUITE_P(Table, SearchSpaceRemove, testing::ValuesIn(kRemoveCases),
                         [](const testing::TestParamInfo<RemoveCase>& i) { return std::string(i.param.name); });

// The extents are 0-4, 10-14 and so on up to 999990-999994. Removing 2-999992 trims the first to
// 0-1 and the last to 999993-999994, and the 99998 between them disappear whole.
TEST(SearchSpaceRemove, ManyExtentsInOneRange)
{
    // One removal over a hundred thousand extents.
    Space s;
    for (uint64_t i = 0; i < 100000; ++i)
        search_space_append(s.head(), i * 10, i * 10 + 4, nullptr);
    search_space_remove(s.head(), 2, 999992);
    EXPECT_EQ(s.ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {999993, 999994}}));
}

// ---------------------------------------------------------------- marks and steps back

TEST(SearchSpaceMark, SplitsOnlyInsideTheExtent)
{
    // The steps build on each other: every call works on the list the one before has left, so
    // their order matters.
    Space s({{0, 999, nullptr, 0}});
    space_extent* e = s.at(0);
    // Offset 1000 lies just behind the inclusive end 999. The extent comes back unchanged and
    // unmarked instead of being split into a part of zero bytes.
    EXPECT_EQ(search_space_mark_file_start(e, 1000, &g_jpg), e) << "one past the last byte";
    EXPECT_EQ(s.list(), (Exts{{0, 999, nullptr, 0}}));

    // A start at the first byte needs no split; the extent itself takes the mark and is returned.
    EXPECT_EQ(search_space_mark_file_start(e, 0, &g_jpg), e) << "at the first byte";
    EXPECT_EQ(s.list(), (Exts{{0, 999, &g_jpg, 1}}));

    // A start further in splits the extent. The lower part stays in the old node with its old
    // mark, so `e` is still valid as 0-511, and the returned node is the new part that begins at
    // 512.
    space_extent* upper = search_space_mark_file_start(e, 512, &g_txt);
    EXPECT_EQ(upper, s.at(1));
    EXPECT_EQ(s.list(), (Exts{{0, 511, &g_jpg, 1}, {512, 999, &g_txt, 1}}));

    // Splitting at 999 is the smallest upper part there can be: 512-998 and the single byte
    // 999-999.
    space_extent* last = search_space_mark_file_start(upper, 999, &g_jpg);
    EXPECT_EQ(last, s.at(2)) << "at the last byte";
    EXPECT_EQ(s.list(), (Exts{{0, 511, &g_jpg, 1}, {512, 998, &g_txt, 1}, {999, 999, &g_jpg, 1}}));

    EXPECT_EQ(search_space_mark_file_start(nullptr, 5, &g_jpg), nullptr);
}

struct PrevCase {
    const char* name;
    size_t extents;        // extents of 100 bytes at 0, 1000, 2000, ...
    size_t current;        // index of the current extent (== extents: the head)
    // Equal to `extents` means that no index in the building loop matches, so the space holds no
    // mark at all.
    size_t marked;         // index of the one marked extent (extents: none)
    // Sets how fast the byte limit is reached, independently of the limit on the number of
    // extents.
    uint64_t extent_size;  // bytes per extent
    int result;
};

class SearchSpacePrev : public testing::TestWithParam<PrevCase> {};

// Steps back from the current extent to the nearest marked one. The search gives up after ten
// extents, or once the extents passed over add up to 1 GiB, whichever comes first.
TEST_P(SearchSpacePrev, StepsBackAtMostTenExtentsAndOneGiB)
{
    const PrevCase& c = GetParam();
    Space s;
    // Leaving a gap as long as an extent keeps neighbours from touching, so the list holds as many
    // extents as the case asks for.
    const uint64_t stride = c.extent_size * 2;
    for (size_t i = 0; i < c.extents; ++i)
        search_space_append(s.head(), i * stride, i * stride + c.extent_size - 1, i == c.marked ? &g_jpg : nullptr);
    // The head stands for the position behind the last extent, from which stepping back reaches
    // the last extent first.
    space_extent* current = c.current == c.extents ? s.head() : s.at(c.current);
    space_extent* const before = current;
    // An arbitrary value that no case can produce, so that a failed search which still writes its
    // output is noticed.
    uint64_t location = 4242;
    EXPECT_EQ(search_space_find_prev_start(s.head(), &current, &location), c.result);
    if (c.result == 0) {
        EXPECT_EQ(current, s.at(c.marked));
        EXPECT_EQ(location, c.marked * stride);
    } else {
        EXPECT_EQ(current, before);
        EXPECT_EQ(location, 4242u);
    }
}

// From 15 back to 5 are ten steps, from 16 eleven. In the byte cases the search passes extents 4
// and 3 on its way from 5 to 2: twice 512 MiB is 1 GiB and stops it, while with one byte less in
// each the sum is 2^30 - 2 and extent 2 is still reached.
const PrevCase kPrevCases[] = {
    {"right_before", 5, 3, 2, 100, 0},
    {"ten_back", 20, 15, 5, 100, 0},
    {"eleven_back", 20, 16, 5, 100, -1},
    {"none_marked_reaches_the_head", 5, 4, 5, 100, -1},
    {"the_current_extent_itself_is_not_a_candidate", 5, 2, 2, 100, -1},
    {"from_the_head_at_the_end", 5, 5, 3, 100, 0},
    // Two extents of 512 MiB before the marked one: the sum reaches 1 GiB first.
    {"one_gib_stops", 6, 5, 2, 512ull << 20, -1},
    {"just_under_one_gib", 6, 5, 2, (512ull << 20) - 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, SearchSpacePrev, testing::ValuesIn(kPrevCases),
                         [](const testing::TestParamInfo<PrevCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- block size and alignment

struct GuessCase {
    const char* name;
    Exts exts;
    // A floor for the result. With 0 the guess may go down to a single byte.
    uint32_t minimum;
    uint32_t block;
    // The remainder that the file starts leave on the guessed grid, not the offset of the first
    // file.
    uint64_t offset;
};

class SearchSpaceGuess : public testing::TestWithParam<GuessCase> {};

// The offset starts at 999, a value that no row expects, so an output left unwritten cannot pass.
TEST_P(SearchSpaceGuess, LargestCommonGrid)
{
    Space s(GetParam().exts);
    uint64_t offset = 999;
    EXPECT_EQ(search_space_guess_block_size(s.head(), GetParam().minimum, &offset), GetParam().block);
    EXPECT_EQ(offset, GetParam().offset);
}

// The guess is a power of two on which the marked starts leave the same remainder. 4096 and 6144
// leave 0 and 2048 modulo 4096 but 0 and 0 modulo 2048, hence 2048. Starts at 3 and 4 agree only
// at a size of 1. Starts at 512, 1024 and 1536 differ modulo 1024, yet the minimum of 1024 ends
// the search there, with remainder 512. Without marks the first extent decides: 70000 % 65536 is
// 4464.
const GuessCase kGuessCases[] = {
    {"empty_gives_the_minimum", {}, 512, 512, 0},
    {"two_starts", {{0, 4095, nullptr, 0}, {4096, 6143, &g_jpg, 1}, {6144, 9999, &g_jpg, 1}}, 512, 2048, 0},
    {"one_start", {{0, 1535, nullptr, 0}, {1536, 9999, &g_jpg, 1}}, 512, 32768, 1536},
    {"jpegs_at_4096_and_8192",
     {{0, 4095, nullptr, 0}, {4096, 8191, &g_jpg, 1}, {8192, 1048575, &g_jpg, 1}}, 512, 4096, 0},
    {"no_marks_keeps_64k_and_the_first_remainder", {{70000, 80000, nullptr, 0}}, 512, 65536, 70000 % 65536},
    {"never_below_the_minimum",
     {{0, 511, nullptr, 0}, {512, 1023, &g_jpg, 1}, {1024, 1535, &g_txt, 1}, {1536, 99999, &g_jpg, 1}}, 1024,
     1024, 512},
    {"neighbouring_bytes_end_at_one_byte", {{0, 2, nullptr, 0}, {3, 3, &g_jpg, 1}, {4, 99, &g_jpg, 1}}, 0, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, SearchSpaceGuess, testing::ValuesIn(kGuessCases),
                         [](const testing::TestParamInfo<GuessCase>& i) { return std::string(i.param.name); });

struct AlignCase {
    const char* name;
    uint32_t block;
    // Where the grid begins. It may be larger than a block; just its remainder counts.
    uint64_t offset;
    Exts before;
    Exts after;
};

class SearchSpaceAlign : public testing::TestWithParam<AlignCase> {};

// Only the first byte of an extent moves, upwards to the next grid point; the last byte stays
// where it is. An extent without a grid point inside is dropped.
TEST_P(SearchSpaceAlign, RaisesFirstOntoTheGrid)
{
    Space s(GetParam().before);
    search_space_align_to_blocks(GetParam().block, s.head(), GetParam().offset);
    EXPECT_EQ(s.list(), GetParam().after);
}

// For an offset of 4196 and blocks of 4096 the remainder is 100, so the grid is 100, 4196, 8292,
// 12388 and on. 50 rises to 100 and 8193 to 8292, while 12389-12390 would need 16484 and
// disappears. 1-512 keeps its one byte at 512. Near the top, rounding kMax - 10 up would pass 2^64
// and wrap to 0, so that extent has to be dropped and not moved to the front.
const AlignCase kAlignCases[] = {
    {"up_to_the_next_block", 512, 0, {{1000, 5000, nullptr, 0}}, {{1024, 5000, nullptr, 0}}},
    {"short_extent_disappears", 512, 0, {{1000, 1020, nullptr, 0}, {2048, 3000, &g_jpg, 1}},
     {{2048, 3000, &g_jpg, 1}}},
    {"already_aligned", 512, 0, {{0, 99, nullptr, 0}}, {{0, 99, nullptr, 0}}},
    {"offset_taken_modulo_the_block", 512, 1536,
     {{0, 99, nullptr, 0}, {100, 2000, nullptr, 0}, {2100, 2600, nullptr, 0}},
     {{0, 99, nullptr, 0}, {512, 2000, nullptr, 0}, {2560, 2600, nullptr, 0}}},
    {"with_a_remainder", 4096, 4096 + 100,
     {{50, 5000, nullptr, 0}, {8193, 12387, nullptr, 0}, {12389, 12390, nullptr, 0}},
     {{100, 5000, nullptr, 0}, {8292, 12387, nullptr, 0}}},
    {"ending_exactly_on_the_grid_point", 512, 0, {{1, 512, nullptr, 0}}, {{512, 512, nullptr, 0}}},
    {"block_zero_changes_nothing", 0, 0, {{1, 512, nullptr, 0}}, {{1, 512, nullptr, 0}}},
    {"no_grid_point_left_before_the_top", 4096, 0, {{kMax - 10, kMax, nullptr, 0}}, {}},
};

INSTANTIATE_TEST_SUITE_P(Table, SearchSpaceAlign, testing::ValuesIn(kAlignCases),
                         [](const testing::TestParamInfo<AlignCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- building

TEST(SearchSpaceBuild, WholeDisk)
{
    // 1000 sectors of 512 bytes are 512000 bytes, so the inclusive last byte is 511999.
    mem_disk_options o;
    o.size = 1000 * 512;
    DiskPtr d(mem_disk_new(o));
    Space s;
    search_space_from_disk(s.head(), d.get());
    EXPECT_EQ(s.list(), (Exts{{0, 511999, nullptr, 0}}));
}

struct PartCase {
    const char* name;
    // The disk record carries two sizes that may disagree. The space has to end at the smaller
    // one, whichever of the two that is.
    uint64_t disk_size;
    uint64_t real_size;
    uint64_t part_offset;
    uint64_t part_size;
    Exts exts;
};

class SearchSpacePartition : public testing::TestWithParam<PartCase> {};

TEST_P(SearchSpacePartition, CutAtTheDiskEnd)
{
    const PartCase& c = GetParam();
    mem_disk_options o;
    o.size = c.real_size;
    DiskPtr d(mem_disk_new(o));
    // Both sizes are set after the disk is made, so a case can choose them freely against each
    // other.
    d->disk_size = c.disk_size;
    d->real_size = c.real_size;
    PartPtr p(part_record_new(nullptr));
    p->part_offset = c.part_offset;
    p->part_size = c.part_size;
    Space s;
    search_space_from_partition(s.head(), d.get(), p.get());
    EXPECT_EQ(s.list(), c.exts);
}

// 4096 + 8192 - 1 gives 12287 for the plain case. With a size of kMax the end 4096 + kMax wraps to
// 4095, below the start; the extent must still run to the end of the disk instead of vanishing. A
// partition of no bytes, or one that begins behind the disk, gives no extent rather than one with
// last below first.
const PartCase kPartCases[] = {
    {"inside", 1 << 20, 1 << 20, 4096, 8192, {{4096, 12287, nullptr, 0}}},
    {"to_the_last_byte", 1 << 20, 1 << 20, 4096, (1 << 20) - 4096, {{4096, (1 << 20) - 1, nullptr, 0}}},
    {"past_the_end", 1 << 20, 1 << 20, 4096, 1 << 21, {{4096, (1 << 20) - 1, nullptr, 0}}},
    {"past_the_working_size", 1 << 19, 1 << 20, 4096, 1 << 21, {{4096, (1 << 19) - 1, nullptr, 0}}},
    {"past_the_reported_size", 1 << 20, 1 << 19, 4096, 1 << 21, {{4096, (1 << 19) - 1, nullptr, 0}}},
    {"starting_past_the_end", 1 << 20, 1 << 20, 1 << 21, 4096, {}},
    {"empty_partition", 1 << 20, 1 << 20, 4096, 0, {}},
    {"size_wrapping_the_offset_range", 1 << 20, 1 << 20, 4096, kMax, {{4096, (1 << 20) - 1, nullptr, 0}}},
};

INSTANTIATE_TEST_SUITE_P(Table, SearchSpacePartition, testing::ValuesIn(kPartCases),
                         [](const testing::TestParamInfo<PartCase>& i) { return std::string(i.param.name); });

// A return of 0 means that no cluster size was learned. The extent list has to be whole after each
// type, and the same space serves for all four, so a removal by an earlier type would also show in
// the later ones.
TEST(SearchSpaceBuild, OtherFileSystemsRemoveNothing)
{
    DiskPtr d(mem_disk_new({}));
    PartPtr p(part_record_new(nullptr));
    p->part_offset = 0;
    p->part_size = d->disk_size;
    Space s;
    search_space_from_partition(s.head(), d.get(), p.get());
    for (uint32_t type : {UP_UNK, UP_EXT4, UP_HFSP, UP_ISO}) {
        p->upart_type = type;
        EXPECT_EQ(search_space_drop_used(d.get(), p.get(), s.head()), 0u) << type;
        EXPECT_EQ(s.list(), (Exts{{0, d->disk_size - 1, nullptr, 0}}));
    }
}

// Record-layer log lines written while it lives.
class LogCapture {
public:
    // Members are initialised in the order they are declared, so file_ exists before the log is
    // redirected to it. The former stream and level mask are kept for the destructor.
    LogCapture() : file_(tmpfile()), old_(log_set_stream(file_)), old_mask_(log_set_level_mask(0x3ff)) {}
    // The log gets its former stream back before the file is closed; the other way round it would
    // hold a closed stream for a moment.
    ~LogCapture()
    {
        log_set_stream(old_);
        log_set_level_mask(old_mask_);
        fclose(file_);
    }
    // Flushes first, since lines may still sit in the stream's buffer, and then reads from the
    // start. The loop runs to end of file, after which C allows writing to the stream again, so
    // logging can go on. `c` is an int so that a byte of 0xFF is not taken for EOF.
    std::string text()
    {
        fflush(file_);
        rewind(file_);
        std::string s;
        for (int c; (c = fgetc(file_)) != EOF;)
            s.push_back(static_cast<char>(c));
        return s;
    }

private:
    FILE* file_;
    FILE* old_;
    unsigned old_mask_;
};

// Offsets are divided by the unit: 1024-4095 in units of 512 is 2-7. The current extent gets a
// leading star. An extent without a format prints (null), one whose format has no extension prints
// nothing after the colon, and a verbosity of 0 prints no line.
TEST(SearchSpaceLog, OneLinePerExtentInUnits)
{
    static const file_hint no_ext = {nullptr, "none", 0, 0, 1, 1, nullptr};
    format_stats bare{&no_ext};
    Space s({{0, 1023, nullptr, 0}, {1024, 4095, &g_jpg, 1}, {8192, 9215, &bare, 1}});
    {
        LogCapture log;
        search_space_log(s.head(), s.at(1), 512, 3);
        EXPECT_EQ(log.text(), "0-1: (null)\n* 2-7: jpg\n16-17: \n");
    }
    LogCapture quiet;
    search_space_log(s.head(), s.at(1), 512, 0);
    EXPECT_EQ(quiet.text(), "");
}

// ---------------------------------------------------------------- fixture volumes

struct LayoutRow {
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string fs;
};

// A row is found by image name and partition number. `out` stays untouched when there is none, so
// callers have to look at the result.
bool find_layout(const std::string& image, int order, LayoutRow* out)
{
    layout_row r;
    if (!find_layout_row(KV_IMAGE_DIR, image, order, &r))
        return false;
    out->offset = r.offset;
    out->size = r.size;
    out->fs = r.fs;
    return true;
}

// Puts the disk cache on top of the raw record, so the fixture tests read through it. An image
// that cannot be opened gives null and is not wrapped.
disk_record* open_image_record(const std::string& name)
{
    const std::string path = std::string(KV_IMAGE_DIR) + "/" + name;
    disk_record* raw = file_test_availability_win32(path.c_str(), 0, &arch_none, 8);
    return raw != nullptr ? disk_cache_wrap(raw, 8) : nullptr;
}

// A short read is recorded as a failure but does not end the test. The vector still has `count`
// bytes, zero where nothing arrived, so callers may index into it.
std::vector<uint8_t> read_bytes(disk_record* d, uint64_t offset, uint32_t count)
{
    std::vector<uint8_t> b(count);
    EXPECT_EQ(disk_pread(d, b.data(), count, offset), static_cast<int>(count)) << "at " << offset;
    return b;
}

// Fast form for walks over every cluster.
class Coverage {
public:
    // Holds a copy of the extents: build it after the removal, since later changes to the space
    // are not seen. The binary searches rely on the extents being ascending and free of overlap.
    explicit Coverage(const Space& s) : exts_(s.list()) {}
    // The whole range must lie in one extent. A range that spans two touching extents does not
    // count, so a needless split inside a free cluster would be reported too.
    bool inside(uint64_t first, uint64_t last) const
    {
        const Ext* e = find(first);
        return e != nullptr && e->first <= first && last <= e->last;
    }
    // True when no byte of the range is left in the space. It is not the opposite of inside(): a
    // cluster that was removed halfway fails both, which is how a removal off by a few bytes is
    // caught.
    bool untouched(uint64_t first, uint64_t last) const
    {
        // The first extent ending at or after `first` must begin after `last`.
        auto it = std::lower_bound(exts_.begin(), exts_.end(), first,
                                   [](const Ext& e, uint64_t v) { return e.last < v; });
        return it == exts_.end() || it->first > last;
    }

private:
    // upper_bound gives the first extent that begins behind `at`, so the one before it is the last
    // that begins at or before it. That extent may end before `at`; the caller checks the end.
    const Ext* find(uint64_t at) const
    {
        auto it = std::upper_bound(exts_.begin(), exts_.end(), at,
                                   [](uint64_t v, const Ext& e) { return v < e.first; });
        if (it == exts_.begin())
            return nullptr;
        return &*(it - 1);
    }
    Exts exts_;
};

// One fixture partition opened with a search space over it.
class FixtureVolume {
public:
    // Returns early when the layout row or the image is missing and leaves the disk null. ok()
    // then says no, and the tests assert it before they touch the disk or the partition.
    FixtureVolume(const char* image, int order, uint32_t upart_type)
    {
        if (!find_layout(image, order, &row_))
            return;
        disk_.reset(open_image_record(image));
        if (!disk_)
            return;
        part_.reset(part_record_new(nullptr));
        part_->part_offset = row_.offset;
        part_->part_size = row_.size;
        part_->upart_type = upart_type;
        search_space_from_partition(space_.head(), disk_.get(), part_.get());
    }
    bool ok() const { return disk_ != nullptr; }
    disk_record* disk() { return disk_.get(); }
    partition_record* part() { return part_.get(); }
    Space& space() { return space_; }
    uint64_t offset() const { return row_.offset; }
    // Exclusive: the first byte behind the partition, so the last byte of the space is end() - 1.
    uint64_t end() const { return row_.offset + row_.size; }

private:
    // Members are destroyed in reverse order, so the search space and the partition record go
    // before the disk.
    LayoutRow row_;
    DiskPtr disk_;
    PartPtr part_;
    Space space_;
};

// ---- FAT, read here from the boot sector on

struct FatCase {
    const char* image;
    // Number of the partition in the image's layout list; fat32.img is listed with 0.
    int order;
    uint32_t upart_type;
};

// Names the parameter in googletest's messages, which would otherwise show the raw bytes of the
// struct.
void PrintTo(const FatCase& c, std::ostream* os) { *os << c.image << " #" << c.order; }

class FatUsedSpace : public testing::TestWithParam<FatCase> {
protected:
    // Value of FAT entry k. FAT12 packs two entries into three bytes, so entry k begins at byte k
    // + k/2: for k = 3 that is byte 4, and being odd it takes the upper 12 of the 16 bits read
    // there. An even one takes the lower 12. On FAT32 the top four bits are not part of the value
    // and are masked off.
    uint32_t entry(uint64_t k) const
    {
        switch (GetParam().upart_type) {
        case UP_FAT12: {
            const uint32_t v = le16(&fat_[k + k / 2]);
            return (k & 1) ? v >> 4 : v & 0x0FFF;
        }
        case UP_FAT16:
            return le16(&fat_[2 * k]);
        default:
            return le32(&fat_[4 * k]) & 0x0FFFFFFF;
        }
    }
    // Cluster numbers begin at 2, so cluster 2 is the first of the data area. The result is an
    // absolute disk offset, ready to compare with extents.
    uint64_t cluster_at(uint64_t k) const { return base_ + data_start_ * ss_ + (k - 2) * spc_ * ss_; }

    // First cluster of an 8.3 entry in the root directory (followed through
    // the FAT on FAT32).
    uint32_t first_cluster_of(FixtureVolume& v, const char* name83)
    {
        std::vector<uint8_t> dir;
        if (GetParam().upart_type == UP_FAT32) {
            // On FAT32 the root directory is an ordinary cluster chain. Values from 0x0FFFFFF8 up
            // end it, and the hop limit ends the loop if a chain should run in a circle.
            for (uint32_t c = root_cluster_, hops = 0; c >= 2 && c < 0x0FFFFFF8 && hops < 1000; c = entry(c), ++hops) {
                const auto b = read_bytes(v.disk(), cluster_at(c), spc_ * ss_);
                dir.insert(dir.end(), b.begin(), b.end());
            }
        } else {
            // FAT12 and FAT16 keep the root directory in a fixed area right behind the last FAT,
            // 32 bytes per entry.
            dir = read_bytes(v.disk(), base_ + (reserved_ + fats_ * fat_len_) * ss_, root_entries_ * 32);
        }
        // The name field is 11 bytes, padded with spaces and without a dot, so "HELLO   TXT" is
        // hello.txt. The start cluster is split: upper half at byte 20, lower half at byte 26.
        for (size_t at = 0; at + 32 <= dir.size(); at += 32)
            if (memcmp(&dir[at], name83, 11) == 0)
                return (static_cast<uint32_t>(le16(&dir[at + 20])) << 16) | le16(&dir[at + 26]);
        ADD_FAILURE() << name83 << " not in the root directory";
        return 0;
    }

    // Has to run before entry(), cluster_at() and first_cluster_of(), which work from the fields
    // it fills.
    void read_layout(FixtureVolume& v)
    {
        base_ = v.offset();
        const auto bs = read_bytes(v.disk(), base_, 512);
        ss_ = le16(&bs[11]);
        spc_ = bs[13];
        reserved_ = le16(&bs[14]);
        fats_ = bs[16];
        root_entries_ = le16(&bs[17]);
        // A 16-bit field of 0 means that the value is in the 32-bit field instead; this holds for
        // the FAT length here and for the sector count below.
        fat_len_ = le16(&bs[22]) ? le16(&bs[22]) : le32(&bs[36]);
        const uint64_t sectors = le16(&bs[19]) ? le16(&bs[19]) : le32(&bs[32]);
        root_cluster_ = le32(&bs[44]);
        // The root directory is rounded up to whole sectors. On FAT32 the entry count is 0, so the
        // term becomes (0 + 511) / 512 = 0 and the data area follows the FATs directly.
        data_start_ = reserved_ + fats_ * fat_len_ + (root_entries_ * 32 + ss_ - 1) / ss_;
        // The division drops sectors at the end that do not fill a cluster; they belong to no FAT
        // entry.
        count_ = (sectors - data_start_) / spc_;
        fat_ = read_bytes(v.disk(), base_ + reserved_ * ss_, static_cast<uint32_t>(fat_len_ * ss_));
    }

    uint64_t base_ = 0, ss_ = 0, spc_ = 0, reserved_ = 0, fats_ = 0, root_entries_ = 0, fat_len_ = 0;
    uint64_t data_start_ = 0, count_ = 0;
    uint32_t root_cluster_ = 0;
    std::vector<uint8_t> fat_;
};

// Walks over all clusters and demands the exact answer for each: not a byte left of a used one,
// not a byte missing from a free one. It needs read_layout() first, and the removal before the
// coverage is built.
TEST_P(FatUsedSpace, EveryClusterInUseLeavesAndEveryFreeOneStays)
{
    FixtureVolume v(GetParam().image, GetParam().order, GetParam().upart_type);
    ASSERT_TRUE(v.ok());
    read_layout(v);
    ASSERT_GT(count_, 0u);

    // The return value is the cluster size in bytes, which a caller can take as the block size for
    // carving.
    EXPECT_EQ(search_space_drop_used(v.disk(), v.part(), v.space().head()), ss_ * spc_);

    const Coverage cov(v.space());
    uint64_t used = 0, free_clusters = 0;
    // With count_ clusters the numbers run from 2 to count_ + 1, as entries 0 and 1 describe no
    // cluster.
    for (uint64_t k = 2; k <= count_ + 1; ++k) {
        const uint64_t first = cluster_at(k), last = first + spc_ * ss_ - 1;
        // A value other than 0 is in use, which takes in end marks and bad clusters as well as
        // links.
        if (entry(k) != 0) {
            ++used;
            EXPECT_TRUE(cov.untouched(first, last)) << "cluster " << k << " is in use";
        } else {
            ++free_clusters;
            EXPECT_TRUE(cov.inside(first, last)) << "cluster " << k << " is free";
        }
    }
    // Without these bounds a volume read as wholly free or wholly used would let the loop pass
    // while testing just one side.
    EXPECT_GT(used, 3u);
    EXPECT_GT(free_clusters, 100u);

    const uint32_t hello = first_cluster_of(v, "HELLO   TXT");
    const uint32_t data = first_cluster_of(v, "DATA    BIN");
    ASSERT_GE(hello, 2u);
    ASSERT_GE(data, 2u);
    EXPECT_TRUE(cov.untouched(cluster_at(hello), cluster_at(hello) + spc_ * ss_ - 1));
    EXPECT_TRUE(cov.untouched(cluster_at(data), cluster_at(data) + spc_ * ss_ - 1));

    // The system area leaves on every FAT type (FAT32 included): what stays
    // begins in the cluster area, on the cluster grid.
    EXPECT_TRUE(cov.untouched(base_, base_ + data_start_ * ss_ - 1));
    // Whatever follows the last cluster up to the partition end stays.
    const uint64_t tail = cluster_at(count_ + 2);
    // The space covers the partition, not just its clusters. Sectors left over behind the last
    // whole cluster have no FAT entry that could call them used.
    if (tail < v.end()) {
        EXPECT_TRUE(cov.inside(tail, v.end() - 1));
    }
}

const FatCase kFatCases[] = {
    {"gpt.img", 1, UP_FAT12},
    {"mbr.img", 1, UP_FAT16},
    {"mbr.img", 5, UP_FAT32},
    {"gpt.img", 2, UP_FAT32},
    {"fat32.img", 0, UP_FAT32},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, FatUsedSpace, testing::ValuesIn(kFatCases),
                         [](const testing::TestParamInfo<FatCase>& i) {
                             // googletest allows no dots in test names, so "gpt.img" with order 1
                             // becomes gpt_img_1. The order keeps two partitions of one image
                             // apart.
                             std::string s = std::string(i.param.image) + "_" + std::to_string(i.param.order);
                             std::replace(s.begin(), s.end(), '.', '_');
                             return s;
                         });

// ---- FAT volumes made in memory

// A FAT16 or FAT32 volume in a memory disk: 512-byte sectors, one sector per
// cluster, reserved 1 sector (FAT32: 32), two FATs, FAT16 with 512 root
// entries. Everything but the boot sector and FAT 1 keeps the disk pattern.
struct MemFat {
    // A start other than 0 makes offsets within the volume differ from offsets on the disk, so
    // mixing the two up changes the result.
    static constexpr uint64_t kPartOffset = 64 * 512;
    static constexpr uint32_t kSectors = 8192;

    // Either FAT has room for 8192 entries: 32 sectors of 256 two-byte entries, or 64 sectors of
    // 128 four-byte ones. That is more than the volume has clusters. Just the entries passed in
    // are set; the rest of FAT 1 is zeroed and thus free.
    MemFat(uint32_t type, const std::vector<std::pair<uint32_t, uint32_t>>& entries)
        : type(type), reserved(type == UP_FAT32 ? 32 : 1), fat_length(type == UP_FAT32 ? 64 : 32),
          root_sectors(type == UP_FAT32 ? 0 : 32)
    {
        mem_disk_options o;
        // The disk goes on for 4096 bytes behind the partition, so a walk that runs past the
        // partition still finds readable bytes there and has to be stopped by the limit, not by a
        // read error.
        o.size = kPartOffset + kSectors * 512ull + 4096;
        disk.reset(mem_disk_new(o));
        auto& bytes = mem_disk_state_of(disk.get())->bytes;
        uint8_t* bs = &bytes[kPartOffset];
        memset(bs, 0, 512);
        put_le16(bs + 11, 512);
        bs[13] = 1;
        put_le16(bs + 14, static_cast<uint16_t>(reserved));
        bs[16] = 2;
        put_le16(bs + 17, type == UP_FAT32 ? 0 : 512);
        // Left at 0 so that the sector count is taken from the 32-bit field at byte 32, for FAT16
        // too.
        put_le16(bs + 19, 0);
        put_le32(bs + 32, kSectors);
        if (type == UP_FAT32)
            put_le32(bs + 36, fat_length);
        else
            put_le16(bs + 22, static_cast<uint16_t>(fat_length));
        put_le16(bs + 510, 0xAA55);
        uint8_t* fat = bs + reserved * 512;
        memset(fat, 0, fat_length * 512);
        for (const auto& e : entries) {
            if (type == UP_FAT32)
                put_le32(fat + 4 * e.first, e.second);
            else
                put_le16(fat + 2 * e.first, static_cast<uint16_t>(e.second));
        }
        part.reset(part_record_new(nullptr));
        part->part_offset = kPartOffset;
        part->part_size = kSectors * 512ull;
        part->upart_type = type;
        search_space_from_partition(space.head(), disk.get(), part.get());
    }
    // In sectors from the volume start: FAT16 gives 1 + 2 * 32 + 32 = 97, FAT32 gives 32 + 2 * 64
    // = 160.
    uint64_t data_start() const { return reserved + 2 * fat_length + root_sectors; }
    uint64_t cluster(uint64_t k) const { return kPartOffset + (data_start() + k - 2) * 512; }
    // Disk offset of sector n of the first FAT, for a test that wants to make one FAT sector
    // unreadable.
    uint64_t fat_sector(uint32_t n) const { return kPartOffset + (reserved + n) * 512ull; }
    uint64_t end() const { return kPartOffset + kSectors * 512ull; }

    uint32_t type, reserved, fat_length, root_sectors;
    DiskPtr disk;
    PartPtr part;
    Space space;
};

// Entries for a file in consecutive clusters, both ends included: chain(2, 4, 0xFFFF) gives 2 to
// 3, 3 to 4 and 4 to the end mark.
std::vector<std::pair<uint32_t, uint32_t>> chain(uint32_t from, uint32_t to, uint32_t end_mark)
{
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (uint32_t k = from; k <= to; ++k)
        v.emplace_back(k, k == to ? end_mark : k + 1);
    return v;
}

TEST(FatUsedSpaceMem, Fat16ClustersTwoToTenThenFree)
{
    MemFat f(UP_FAT16, chain(2, 10, 0xFFFF));
    EXPECT_EQ(search_space_drop_used(f.disk.get(), f.part.get(), f.space.head()), 512u);
    // The system area and clusters 2 to 10 lie back to back, so one extent is left, from cluster
    // 11 to the end of the partition.
    EXPECT_EQ(f.space.ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{f.cluster(11), f.end() - 1}}));
}

TEST(FatUsedSpaceMem, Fat32RemovesTheSystemAreaAndReadsOnly28Bits)
{
    // 5 bad (allocated), 6 free although its top bits are set, 7 and 8 a chain.
    MemFat f(UP_FAT32, {{2, 0x0FFFFFFF}, {5, 0x0FFFFFF7}, {6, 0xF0000000}, {7, 8}, {8, 0x0FFFFFF8}});
    // Clusters 3 and 4 have zero entries and form the first extent. Cluster 6 alone makes the
    // second, 512 bytes long; were its top four bits read, it would count as used and the extent
    // would be missing.
    EXPECT_EQ(search_space_drop_used(f.disk.get(), f.part.get(), f.space.head()), 512u);
    EXPECT_EQ(f.space.ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{f.cluster(3), f.cluster(5) - 1},
                                                                            {f.cluster(6), f.cluster(7) - 1},
                                                                            {f.cluster(9), f.end() - 1}}));
}

TEST(FatUsedSpaceMem, ClustersClaimedPastThePartitionAreNotWalked)
{
    // The boot sector claims 2^32 - 16 sectors; the partition holds 8192. The
    // walk stops at the partition's last cluster instead of reading some
    // sixteen million FAT sectors.
    MemFat f(UP_FAT16, chain(2, 10, 0xFFFF));
    put_le32(&mem_disk_state_of(f.disk.get())->bytes[MemFat::kPartOffset + 32], 0xFFFFFFF0u);
    // Cleared after the volume is set up, so that just the reads of the removal are counted.
    mem_disk_state_of(f.disk.get())->stats = {};
    EXPECT_EQ(search_space_drop_used(f.disk.get(), f.part.get(), f.space.head()), 512u);
    // The partition has room for 8095 clusters, whose entries fill 32 FAT sectors of 256 each; 100
    // leaves space for the boot sector and the like.
    EXPECT_LT(mem_disk_state_of(f.disk.get())->stats.raw_reads, 100u);
    for (const auto& r : f.space.ranges())
        EXPECT_LE(r.second, f.end() - 1);
}

TEST(FatUsedSpaceMem, UnreadableFatSectorCountsAsFree)
{
    // Clusters 2..10 use FAT sector 0, clusters 600..605 FAT sector 2, which
    // cannot be read: its clusters stay searchable, they do not inherit the
    // entries of the sector read before (sector 1, all free).
    auto entries = chain(2, 10, 0xFFFF);
    // A FAT16 sector holds 256 entries, so clusters 512 to 767 are in sector 2 and 600 is entry 88
    // of it.
    const auto second = chain(600, 605, 0xFFFF);
    entries.insert(entries.end(), second.begin(), second.end());
    // Placed at the same index as cluster 600 has in sector 2. If the buffer of sector 1 were used
    // again after the failed read, entry 88 would mark cluster 600 as used and split the last
    // extent.
    entries.emplace_back(256 + 88, 0xFFFF);  // entry 88 of sector 1: cluster 344
    MemFat f(UP_FAT16, entries);
    mem_disk_state_of(f.disk.get())->bad.push_back({f.fat_sector(2), f.fat_sector(2) + 512, true});
    EXPECT_EQ(search_space_drop_used(f.disk.get(), f.part.get(), f.space.head()), 512u);
    EXPECT_EQ(f.space.ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{f.cluster(11), f.cluster(344) - 1},
                                                                            {f.cluster(345), f.end() - 1}}));
}

// One overwritten field, little-endian when it is wider than a byte. A case may hold several, as
// some damage needs two fields to agree.
struct Patch {
    size_t offset;  // byte of the boot sector
    uint32_t value;
    int width;      // 1, 2 or 4 bytes
};

struct BadFatCase {
    const char* name;
    std::vector<Patch> patches;
};

class FatUsedSpaceDamaged : public testing::TestWithParam<BadFatCase> {};

// An implausible boot sector has to leave the system area in the space as well: the result is 0
// and the list is the same as before, with no partial removal.
TEST_P(FatUsedSpaceDamaged, RemovesNothingAndGivesNoBlockSize)
{
    MemFat f(UP_FAT16, chain(2, 10, 0xFFFF));
    uint8_t* bs = &mem_disk_state_of(f.disk.get())->bytes[MemFat::kPartOffset];
    for (const Patch& c : GetParam().patches) {
        if (c.width == 1)
            bs[c.offset] = static_cast<uint8_t>(c.value);
        else if (c.width == 2)
            put_le16(bs + c.offset, static_cast<uint16_t>(c.value));
        else
            put_le32(bs + c.offset, c.value);
    }
    const Exts before = f.space.list();
    EXPECT_EQ(search_space_drop_used(f.disk.get(), f.part.get(), f.space.head()), 0u);
    EXPECT_EQ(f.space.list(), before);
}

// The row with 50 sectors in all has its data area beginning at sector 97, as the other fields are
// intact. Unsigned, 50 - 97 in 32 bits would be 4294967249 sectors, so the order of the two has to
// be checked before subtracting.
const BadFatCase kBadFats[] = {
    {"no_sector_size", {{11, 0, 2}}},
    {"no_cluster_size", {{13, 0, 1}}},
    {"sector_size_below_an_entry", {{11, 2, 2}, {17, 0, 2}}},
    // The data area would begin past the volume's end: the cluster count
    // must not wrap into four billion clusters.
    {"data_area_past_the_end", {{32, 50, 4}}},
};

INSTANTIATE_TEST_SUITE_P(Table, FatUsedSpaceDamaged, testing::ValuesIn(kBadFats),
                         [](const testing::TestParamInfo<BadFatCase>& i) { return std::string(i.param.name); });

TEST(FatUsedSpaceMem, BootSectorPastTheDiskEnd)
{
    MemFat f(UP_FAT16, chain(2, 10, 0xFFFF));
    // Moved after the volume was built, so the boot sector is no longer found through the
    // partition record. f.space still belongs to the old place, which is why a space of its own is
    // used below.
    f.part->part_offset = f.disk->disk_size - 512;  // only one of three sectors there
    Space s({{0, 99, nullptr, 0}});
    // Calls the FAT remover directly instead of going through search_space_drop_used().
    EXPECT_EQ(fat_remove_used_space(f.disk.get(), f.part.get(), s.head()), 0u);
    EXPECT_EQ(s.list(), (Exts{{0, 99, nullptr, 0}}));
}

// ---- exFAT

// The allocation bitmap, read here through the FAT chain of its entry.
struct ExfatView {
    uint64_t base;
    uint32_t cs;
    // Counted from the volume start; cluster() adds the base. It is also the length of everything
    // in front of the clusters: the boot regions and the FAT.
    uint64_t heap;
    uint32_t count;
    uint32_t root;
    uint32_t bitmap_cluster = 0;
    uint32_t upcase_cluster = 0;
    // Filled by whole clusters, so it may be longer than the bitmap itself. Bits behind the
    // cluster count have no meaning.
    std::vector<uint8_t> bitmap;
    uint64_t cluster(uint64_t k) const { return base + heap + (k - 2) * cs; }
    // Bit 0 of byte 0 is cluster 2 and the lowest bit comes first: cluster 10 is bit 8, the lowest
    // bit of byte 1. There is no range check, so the caller has to know that the bitmap covers k.
    bool allocated(uint64_t k) const { return bitmap[(k - 2) / 8] & (1u << ((k - 2) % 8)); }
};

// Sizes are stored as powers of two: byte 108 for the sector, byte 109 for sectors per cluster.
// With 9 and 3 that is 512 bytes and 4096. Just the first cluster of the root directory is read,
// which suffices when the bitmap and up-case entries are in it; if they are not, their cluster
// numbers stay 0 and the test's assertions say so.
ExfatView read_exfat(disk_record* d, uint64_t base)
{
    const auto bs = read_bytes(d, base, 512);
    ExfatView v{};
    v.base = base;
    const uint32_t ss = 1u << bs[108];
    v.cs = ss << bs[109];
    v.heap = static_cast<uint64_t>(le32(&bs[88])) * ss;
    v.count = le32(&bs[92]);
    v.root = le32(&bs[96]);
    const uint64_t fat = base + static_cast<uint64_t>(le32(&bs[80])) * ss;
    const auto root = read_bytes(d, v.cluster(v.root), v.cs);
    uint64_t bitmap_len = 0;
    for (uint32_t at = 0; at + 32 <= v.cs; at += 32) {
        // Entry type 0x81 is the allocation bitmap and 0x82 the up-case table. The first bitmap
        // entry is kept if there should be a second.
        if (root[at] == 0x81 && v.bitmap_cluster == 0) {
            v.bitmap_cluster = le32(&root[at + 20]);
            bitmap_len = le64(&root[at + 24]);
        }
        if (root[at] == 0x82)
            v.upcase_cluster = le32(&root[at + 20]);
    }
    // Ends when enough bytes are gathered or the chain leaves the heap. A chain that runs in a
    // circle ends too, because each round adds a cluster to the bitmap.
    for (uint32_t c = v.bitmap_cluster; v.bitmap.size() < bitmap_len && c >= 2 && c <= v.count + 1;) {
        const auto b = read_bytes(d, v.cluster(c), v.cs);
        v.bitmap.insert(v.bitmap.end(), b.begin(), b.end());
        // The temporary vector lives until the end of the full expression, so its data is still
        // there when le32 reads it.
        c = le32(read_bytes(d, fat + 4ull * c, 4).data());
    }
    return v;
}

class ExfatUsedSpace : public testing::TestWithParam<std::pair<const char*, int>> {};

// The same check as for FAT, with the allocation bitmap saying what is in use in place of the FAT
// entries.
TEST_P(ExfatUsedSpace, EveryClusterInUseLeavesAndEveryFreeOneStays)
{
    FixtureVolume v(GetParam().first, GetParam().second, UP_EXFAT);
    ASSERT_TRUE(v.ok());
    const ExfatView x = read_exfat(v.disk(), v.offset());
    ASSERT_NE(x.bitmap_cluster, 0u);
    ASSERT_NE(x.upcase_cluster, 0u);
    // allocated() indexes without a check, so the bitmap must cover all clusters before the walk
    // begins; hence an assertion and not an expectation.
    ASSERT_GE(x.bitmap.size() * 8, x.count);

    EXPECT_EQ(search_space_drop_used(v.disk(), v.part(), v.space().head()), x.cs);

    const Coverage cov(v.space());
    uint64_t used = 0;
    // The 64-bit 1 keeps the sum from wrapping at the top of 32 bits.
    for (uint64_t k = 2; k <= x.count + 1ull; ++k) {
        const uint64_t first = x.cluster(k), last = first + x.cs - 1;
        if (x.allocated(k)) {
            ++used;
            EXPECT_TRUE(cov.untouched(first, last)) << "cluster " << k << " is in use";
        } else {
            EXPECT_TRUE(cov.inside(first, last)) << "cluster " << k << " is free";
        }
    }
    EXPECT_GE(used, 3u);  // bitmap, up-case table, root directory
    for (uint32_t k : {x.bitmap_cluster, x.upcase_cluster, x.root})
        EXPECT_TRUE(cov.untouched(x.cluster(k), x.cluster(k) + x.cs - 1)) << "cluster " << k;
    // The boot regions and the FAT leave with the used clusters: what stays
    // begins in the cluster heap, on its grid.
    EXPECT_TRUE(cov.untouched(v.offset(), v.offset() + x.heap - 1));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ExfatUsedSpace,
                         testing::Values(std::make_pair("gpt.img", 3), std::make_pair("mbr.img", 6)),
                         [](const testing::TestParamInfo<std::pair<const char*, int>>& i) {
                             // Three letters of the image name and the order, "gpt_3" for example,
                             // which also leaves out the dot.
                             return std::string(i.param.first).substr(0, 3) + "_" + std::to_string(i.param.second);
                         });

// A fixture volume copied into a memory disk, to be damaged there.
DiskPtr copy_to_memory(const char* image, uint64_t offset, uint64_t size)
{
    DiskPtr src(open_image_record(image));
    if (!src)
        return nullptr;
    mem_disk_options o;
    o.size = size;
    DiskPtr d(mem_disk_new(o));
    auto& bytes = mem_disk_state_of(d.get())->bytes;
    for (uint64_t at = 0; at < size; at += 1 << 20) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(1 << 20, size - at));
        if (disk_pread(src.get(), &bytes[at], n, offset + at) != static_cast<int>(n))
            return nullptr;
    }
    return d;
}

TEST(ExfatUsedSpaceMem, NoBitmapEntryRemovesNothing)
{
    LayoutRow row;
    ASSERT_TRUE(find_layout("gpt.img", 3, &row));
    DiskPtr d = copy_to_memory("gpt.img", row.offset, row.size);
    ASSERT_NE(d, nullptr);
    const ExfatView x = read_exfat(d.get(), 0);
    auto& bytes = mem_disk_state_of(d.get())->bytes;
    // Clearing the top bit of an exFAT entry type marks the entry as not in use, so 0x81 becomes
    // 0x01 and a search for the bitmap passes over it.
    for (uint32_t at = 0; at + 32 <= x.cs; at += 32)
        if (bytes[x.cluster(x.root) + at] == 0x81)
            bytes[x.cluster(x.root) + at] = 0x01;
    PartPtr p(part_record_new(nullptr));
    p->part_offset = 0;
    p->part_size = row.size;
    p->upart_type = UP_EXFAT;
    Space s;
    search_space_from_partition(s.head(), d.get(), p.get());
    LogCapture log;
    EXPECT_EQ(search_space_drop_used(d.get(), p.get(), s.head()), 0u);
    // Without a bitmap entry the boot regions and the FAT stay as well, unlike in the test below,
    // where the entry exists and just its chain is broken.
    EXPECT_EQ(s.list(), (Exts{{0, row.size - 1, nullptr, 0}}));
    EXPECT_NE(log.text().find("exFAT: Can't find bitmap.\n"), std::string::npos);
}

TEST(ExfatUsedSpaceMem, BrokenBitmapChainEndsTheWalk)
{
    // A bitmap that names a cluster outside the heap: nothing is known of the
    // clusters, all stay; only what lies before the heap leaves.
    LayoutRow row;
    ASSERT_TRUE(find_layout("gpt.img", 3, &row));
    DiskPtr d = copy_to_memory("gpt.img", row.offset, row.size);
    ASSERT_NE(d, nullptr);
    const ExfatView x = read_exfat(d.get(), 0);
    auto& bytes = mem_disk_state_of(d.get())->bytes;
    // Byte 20 of the entry holds the first cluster of the bitmap; the new value is far above the
    // highest cluster number. The entry's type stays, so it is still found.
    for (uint32_t at = 0; at + 32 <= x.cs; at += 32)
        if (bytes[x.cluster(x.root) + at] == 0x81)
            put_le32(&bytes[x.cluster(x.root) + at + 20], 0xFFFFFFF0);
    PartPtr p(part_record_new(nullptr));
    p->part_offset = 0;
    p->part_size = row.size;
    p->upart_type = UP_EXFAT;
    Space s;
    search_space_from_partition(s.head(), d.get(), p.get());
    // The cluster size comes from the boot sector and is still known, so it is returned although
    // no cluster could be judged.
    EXPECT_EQ(search_space_drop_used(d.get(), p.get(), s.head()), x.cs);
    EXPECT_EQ(s.list(), (Exts{{x.heap, row.size - 1, nullptr, 0}}));
}

struct ExfatDamage {
    const char* name;
    size_t offset;  // byte of the boot sector
    uint8_t value;
};

class ExfatUsedSpaceDamaged : public testing::TestWithParam<ExfatDamage> {};

// The list must come back whole: the fields have to be checked before the area in front of the
// heap is removed, because its length is worked out from them.
TEST_P(ExfatUsedSpaceDamaged, ImpossibleShiftsRemoveNothing)
{
    // Every size of the remover is a shift by these fields: checked first,
    // never used to shift by 40 or more.
    LayoutRow row;
    ASSERT_TRUE(find_layout("gpt.img", 3, &row));
    DiskPtr d = copy_to_memory("gpt.img", row.offset, row.size);
    ASSERT_NE(d, nullptr);
    mem_disk_state_of(d.get())->bytes[GetParam().offset] = GetParam().value;
    PartPtr p(part_record_new(nullptr));
    p->part_offset = 0;
    p->part_size = row.size;
    p->upart_type = UP_EXFAT;
    Space s;
    search_space_from_partition(s.head(), d.get(), p.get());
    EXPECT_EQ(search_space_drop_used(d.get(), p.get(), s.head()), 0u);
    EXPECT_EQ(s.list(), (Exts{{0, row.size - 1, nullptr, 0}}));
}

// Byte 108 is the exponent of the sector size and byte 109 that of the sectors per cluster. An
// exponent of 8 would mean sectors of 256 bytes, which exFAT does not have; shifting a 32-bit
// value by 40 or 255 is undefined in C++.
const ExfatDamage kExfatDamage[] = {
    {"sector_shift_40", 108, 40},
    {"sector_shift_below_512", 108, 8},
    {"cluster_shift_30", 109, 30},
    {"both_255", 108, 255},
};

INSTANTIATE_TEST_SUITE_P(Table, ExfatUsedSpaceDamaged, testing::ValuesIn(kExfatDamage),
                         [](const testing::TestParamInfo<ExfatDamage>& i) { return std::string(i.param.name); });

// ---- NTFS, cross-checked through libntfs-3g

class NtfsVolume {
public:
    // Opens the volume a second time, apart from the remover, so that libntfs-3g can serve as the
    // reference. The disk and the partition record have to outlive this object.
    NtfsVolume(disk_record* d, partition_record* p) { ok_ = ntfs_dir_partition_open(d, p, &dir_, 0) == 0; }
    // Closes just what was opened: after a failed open, dir_ may have no close function to call.
    ~NtfsVolume()
    {
        if (ok_)
            dir_.close(&dir_);
    }
    bool ok() const { return ok_; }
    // Valid only when ok() is true, and no longer than this object.
    ntfs_volume* vol() { return dir_.private_dir->vol; }

private:
    dir_access_record dir_{};
    bool ok_ = false;
};

// First cluster (LCN) holding the file's data: its first run, or for a
// resident file the cluster of its MFT record.
int64_t first_lcn(ntfs_volume* vol, const char* path)
{
    // Null for a path that does not exist. The function then gives -1, which the test rejects, as
    // no real cluster number is negative.
    ntfs_inode* ni = ntfs_pathname_to_inode(vol, nullptr, path);
    if (ni == nullptr)
        return -1;
    int64_t lcn = -1;
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (na != nullptr) {
        if (NAttrNonResident(na)) {
            // The run list is loaded on demand, so it has to be mapped before its first run is
            // looked at.
            if (ntfs_attr_map_whole_runlist(na) == 0 && na->rl != nullptr)
                lcn = na->rl[0].lcn;
        } else {
            // A resident file has its bytes inside its MFT record. The record number times the
            // record size, divided by the cluster size, is the cluster within $MFT: record 64 of
            // 1024 bytes with 4096-byte clusters is 64 * 1024 / 4096 = 16. $MFT's own runs then
            // turn that into a cluster of the volume.
            const int64_t vcn = (static_cast<int64_t>(ni->mft_no) << vol->mft_record_size_bits) >>
                                vol->cluster_size_bits;
            lcn = ntfs_attr_vcn_to_lcn(vol->mft_na, vcn);
        }
        // The attribute belongs to the inode and is closed before it.
        ntfs_attr_close(na);
    }
    ntfs_inode_close(ni);
    return lcn;
}

// A bitmap in memory; the reader notes where it was asked to read and can
// fail from a given call on.
struct MemBitmap {
    std::vector<uint8_t> bits;
    std::vector<uint64_t> reads;
    // Counts successful reads. A refused call is not added to `reads`, so once the limit is
    // reached each later call fails as well. With SIZE_MAX no call fails.
    size_t fail_from = SIZE_MAX;
    int failure = NTFS_BITMAP_NO_READ;

    // Lowest bit first, as in $Bitmap: cluster 10 is bit 2 of byte 1.
    void set(uint64_t n) { bits[n / 8] |= static_cast<uint8_t>(1u << (n % 8)); }
    // Has the signature of the walker's read callback; `context` is the MemBitmap. Bytes behind
    // the end of the bitmap are left as the caller handed them over, and the call still succeeds,
    // so a last chunk may ask for more than there is.
    static int read(void* context, uint64_t byte_offset, uint8_t* chunk, uint32_t size)
    {
        auto* b = static_cast<MemBitmap*>(context);
        if (b->reads.size() >= b->fail_from)
            return b->failure;
        b->reads.push_back(byte_offset);
        for (uint32_t i = 0; i < size && byte_offset + i < b->bits.size(); ++i)
            chunk[i] = b->bits[byte_offset + i];
        return NTFS_BITMAP_OK;
    }
};

class NtfsBitmapWalk : public testing::Test {
protected:
    // Stands for a partition that does not begin at byte 0, so that a cluster number turned into
    // an offset without the base would show.
    static constexpr uint64_t kBase = 1 << 20;
    static constexpr uint64_t kCs = 4096;
    static constexpr uint64_t kClusters = 10000;
    void SetUp() override
    {
        // 10000 clusters need 1250 bytes, and the next multiple of 8 is 1256.
        bitmap_.bits.assign(1256, 0);  // rounded up to 8 bytes, like $Bitmap
        // A chunk of 512 bytes covers 4096 clusters. The runs 4095-4097 and 8191-8192 each cross
        // the border between two chunks, and 9999 is a run that ends with the last cluster, so it
        // has to be removed after the loop has no further bit to see.
        for (uint64_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 4095, 4096, 4097, 8191, 8192, 9999})
            bitmap_.set(n);
        // It lies in the same byte range as valid bits, so the walk has to stop by the cluster
        // count and not by the size of the bitmap.
        bitmap_.set(10003);  // past the cluster count: never looked at
        search_space_append(space_.head(), kBase, kBase + kClusters * kCs - 1, nullptr);
    }
    static uint64_t at(uint64_t n) { return kBase + n * kCs; }
    MemBitmap bitmap_;
    Space space_;
};

TEST_F(NtfsBitmapWalk, ThreeChunksForTenThousandClusters)
{
    EXPECT_EQ(ntfs_remove_clusters_by_bitmap(space_.head(), kBase, kClusters, kCs, MemBitmap::read, &bitmap_),
              NTFS_BITMAP_OK);
    // The offsets are in bytes of the bitmap: 0, 4096 / 8 and 8192 / 8. A fourth read would mean
    // that the cluster count is not respected.
    EXPECT_EQ(bitmap_.reads, (std::vector<uint64_t>{0, 512, 1024}));
    // Runs continue across chunk boundaries.
    EXPECT_EQ(space_.ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{
                                   {at(10), at(4095) - 1}, {at(4098), at(8191) - 1}, {at(8193), at(9999) - 1}}));
}

TEST_F(NtfsBitmapWalk, AFailingChunkKeepsWhatWasRemoved)
{
    // The first chunk is delivered and the second is refused.
    bitmap_.fail_from = 1;
    LogCapture log;
    EXPECT_EQ(ntfs_remove_clusters_by_bitmap(space_.head(), kBase, kClusters, kCs, MemBitmap::read, &bitmap_),
              NTFS_BITMAP_NO_READ);
    EXPECT_EQ(log.text(), "Couldn't read $Bitmap\n");
    // Clusters 0-9 were removed; the run begun at 4095 was still pending.
    EXPECT_EQ(space_.ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{at(10), at(kClusters) - 1}}));
}

// Failing at the very first call with the other code tells an unopenable bitmap from an unreadable
// one; the two log different lines, and the walker hands the code on to its caller.
TEST_F(NtfsBitmapWalk, NoBitmapRemovesNothing)
{
    bitmap_.fail_from = 0;
    bitmap_.failure = NTFS_BITMAP_NO_OPEN;
    LogCapture log;
    EXPECT_EQ(ntfs_remove_clusters_by_bitmap(space_.head(), kBase, kClusters, kCs, MemBitmap::read, &bitmap_),
              NTFS_BITMAP_NO_OPEN);
    EXPECT_EQ(log.text(), "Couldn't open $Bitmap\n");
    EXPECT_EQ(space_.ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{at(0), at(kClusters) - 1}}));
}

// The cluster count is the smaller of volume and partition, both in sectors, divided by the
// sectors per cluster and rounded down: 32767 / 8 is 4095. (2^33 + 100) / 8 is 2^30 + 12, which a
// sector count cut to 32 bits would turn into 12. With 0 sectors per cluster the answer is 0 and
// not a division by zero.
TEST(NtfsUsedSpaceCount, SixtyFourBitsFromTheSmallerOfVolumeAndPartition)
{
    struct Row {
        const char* what;
        uint64_t volume_sectors;
        uint64_t part_size;
        uint8_t sectors_per_cluster;
        uint64_t clusters;
    };
    const Row rows[] = {
        {"volume inside its partition", 32767, 32768ull * 512, 8, 4095},
        {"partition cut short", 32767, 16384ull * 512, 8, 2048},
        {"past 2^32 sectors", (1ull << 33) + 100, (1ull << 34) * 512, 8, ((1ull << 33) + 100) / 8},
        {"partition past 2^32 sectors cuts it", 1ull << 40, ((1ull << 32) + 64) * 512, 1, (1ull << 32) + 64},
        {"no cluster size", 32767, 32768ull * 512, 0, 0},
    };
    for (const Row& r : rows) {
        // Zeroed, so that just the three fields that matter carry values: bytes per sector at 11,
        // sectors per cluster at 13 and the 64-bit sector count at 40.
        ntfs_boot_sector bs{};
        put_le16(bs.raw + 11, 512);
        bs.raw[13] = r.sectors_per_cluster;
        put_le64(bs.raw + 40, r.volume_sectors);
        EXPECT_EQ(ntfs_walked_clusters(&bs, r.part_size), r.clusters) << r.what;
    }
}

class NtfsUsedSpace : public testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(NtfsUsedSpace, EveryClusterInUseLeavesAndEveryFreeOneStays)
{
    FixtureVolume v(GetParam().first, GetParam().second, UP_NTFS);
    ASSERT_TRUE(v.ok());
    // Runs before the test opens the volume for itself, so the remover has to manage its own mount
    // and close it again.
    const uint32_t result = search_space_drop_used(v.disk(), v.part(), v.space().head());

    NtfsVolume n(v.disk(), v.part());
    ASSERT_TRUE(n.ok());
    ntfs_volume* vol = n.vol();
    EXPECT_EQ(result, vol->cluster_size);
    const uint64_t cs = vol->cluster_size;
    ntfs_attr* na = ntfs_attr_open(vol->lcnbmp_ni, AT_DATA, AT_UNNAMED, 0);
    ASSERT_NE(na, nullptr);
    std::vector<uint8_t> bitmap(static_cast<size_t>(na->data_size));
    // The library reads $Bitmap through its run list, so the reference does not depend on the
    // chunked walk that is being tested.
    ASSERT_EQ(ntfs_attr_pread(na, 0, na->data_size, bitmap.data()), na->data_size);
    ntfs_attr_close(na);
    ASSERT_GE(bitmap.size() * 8, static_cast<uint64_t>(vol->nr_clusters));

    const Coverage cov(v.space());
    uint64_t used = 0, free_clusters = 0;
    // NTFS counts clusters from 0 at the first byte of the partition, so there is neither the
    // offset of 2 nor a separate system area; the boot sector and metadata are files whose
    // clusters are set in the bitmap.
    for (uint64_t k = 0; k < static_cast<uint64_t>(vol->nr_clusters); ++k) {
        const uint64_t first = v.offset() + k * cs, last = first + cs - 1;
        if (bitmap[k / 8] & (1u << (k % 8))) {
            ++used;
            EXPECT_TRUE(cov.untouched(first, last)) << "cluster " << k << " is in use";
        } else {
            ++free_clusters;
            EXPECT_TRUE(cov.inside(first, last)) << "cluster " << k << " is free";
        }
    }
    EXPECT_GT(used, 10u);
    EXPECT_GT(free_clusters, 100u);
    // Two known files tie the bitmap to real contents, whether their data lies in runs of its own
    // or inside an MFT record.
    for (const char* path : {"/hello.txt", "/data.bin"}) {
        const int64_t lcn = first_lcn(vol, path);
        ASSERT_GE(lcn, 0) << path;
        EXPECT_TRUE(cov.untouched(v.offset() + lcn * cs, v.offset() + (lcn + 1) * cs - 1)) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtfsUsedSpace,
                         testing::Values(std::make_pair("ntfs.img", 0), std::make_pair("mbr.img", 2),
                                         std::make_pair("gpt.img", 4)),
                         [](const testing::TestParamInfo<std::pair<const char*, int>>& i) {
                             return std::string(i.param.first).substr(0, 3) + "_" + std::to_string(i.param.second);
                         });

// When the volume does not open, the result is 0 and the whole partition stays searchable, with a
// message in the log to say why.
TEST(NtfsUsedSpaceDamaged, UnopenableVolumeRemovesNothing)
{
    FixtureVolume v("ntfs_nosector0.img", 0, UP_NTFS);
    ASSERT_TRUE(v.ok());
    const Exts before = v.space().list();
    LogCapture log;
    EXPECT_EQ(search_space_drop_used(v.disk(), v.part(), v.space().head()), 0u);
    EXPECT_EQ(v.space().list(), before);
    EXPECT_NE(log.text().find("Can't open filesystem. Filesystem seems damaged.\n"), std::string::npos);
}

TEST(NtfsUsedSpaceDamaged, FallbackStartUpWithoutBitmapRemovesNothing)
{
    // $MFTMirr no longer matching $MFT fails the full mount; the library's
    // basic start-up still opens the volume, but without a $Bitmap inode.
    LayoutRow row;
    ASSERT_TRUE(find_layout("ntfs.img", 0, &row));
    DiskPtr d = copy_to_memory("ntfs.img", 0, row.size);
    ASSERT_NE(d, nullptr);
    auto& bytes = mem_disk_state_of(d.get())->bytes;
    // Bytes per sector times sectors per cluster. The start of $MFTMirr at byte 56 is a cluster
    // number, so it has to be multiplied by this.
    const uint64_t cs = static_cast<uint64_t>(le16(&bytes[11])) * bytes[13];
    const uint64_t mirror = le64(&bytes[56]) * cs;
    // XOR with a nonzero value changes the byte whatever it held before.
    bytes[mirror + 0x50 + 2] ^= 0x5A;  // inside $MFT's standard information, not a fix-up

    PartPtr p(part_record_new(nullptr));
    p->part_offset = 0;
    p->part_size = row.size;
    p->upart_type = UP_NTFS;
    {
        // Makes sure that the damage has the intended effect; if the volume mounted fully, the
        // checks below would test something else. The block closes the volume again before the
        // remover opens it.
        NtfsVolume n(d.get(), p.get());
        ASSERT_TRUE(n.ok());
        ASSERT_EQ(n.vol()->lcnbmp_ni, nullptr) << "the volume was mounted fully after all";
    }
    Space s;
    search_space_from_partition(s.head(), d.get(), p.get());
    LogCapture log;
    EXPECT_EQ(search_space_drop_used(d.get(), p.get(), s.head()), 0u);
    EXPECT_EQ(s.list(), (Exts{{0, row.size - 1, nullptr, 0}}));
    EXPECT_NE(log.text().find("Couldn't open $Bitmap\n"), std::string::npos);
}

// ---------------------------------------------------------------- virtual file layer

// Empties the process-wide table around each test.
class VirtualFiles : public testing::Test {
protected:
    // The table of opened files is shared by the process. Collecting empties it, and the result is
    // thrown away, so files left by an earlier test cannot be found by name here.
    void SetUp() override
    {
        kvcollect_descriptors();
        mem_disk_options o;
        o.size = 1 << 20;
        disk_.reset(new KVDisk(mem_disk_new(o)));
        kvset_source_disk(disk_.get());
    }
    // Clears the shared pointer while disk_ is still alive; the disk goes with the fixture object
    // afterwards, and nothing may go on pointing at it.
    void TearDown() override
    {
        kvcollect_descriptors();
        kvset_source_disk(nullptr);
    }
    std::unique_ptr<KVDisk> disk_;
};

TEST_F(VirtualFiles, OpenTwiceGivesTheSameHandleAtPositionZero)
{
    kvfile_handle* h = kvfopen("f0000001.jpg");
    ASSERT_NE(h, nullptr);
    // A file without data has no position to seek to, so a block is needed before the seek below
    // can succeed.
    kvappend_block(0, 512, h);
    ASSERT_EQ(kvfseek(h, 100, SEEK_SET), 0);
    // Opening a known name does not make a second file: it gives the handle again and moves it
    // back to 0, which affects everyone who holds that handle.
    EXPECT_EQ(kvfopen("f0000001.jpg"), h);
    EXPECT_EQ(kvftell(h), 0u);
    EXPECT_NE(kvfopen("f0000002.jpg"), h);
    EXPECT_EQ(kvfopen(nullptr), kvfopen("")) << "a null name is the empty name";
}

// Seeking gives 0 when it worked, 1 for a position at or behind the end and -1 for a negative one;
// a refused seek leaves the position alone. Reading takes either everything asked for or nothing.
TEST_F(VirtualFiles, SeekEofAndReadLimits)
{
    kvfile_handle* h = kvfopen("a");
    EXPECT_EQ(kvfeof(h), 0) << "empty file";
    EXPECT_EQ(kvfseek(h, 0, SEEK_SET), 1) << "nothing to seek into";
    kvappend_block(4096, 1000, h);

    EXPECT_EQ(kvfseek(h, 1000, SEEK_SET), 1);
    EXPECT_EQ(kvftell(h), 0u);
    EXPECT_EQ(kvfseek(h, -1, SEEK_SET), -1);
    EXPECT_EQ(kvfseek(h, 999, SEEK_END), 0) << "offsets always count from the start";
    EXPECT_EQ(kvftell(h), 999u);
    // The end is reported at size - 1 already, here 999 of 1000, while one byte can still be read.
    // Loops that test for the end before reading have to allow for that.
    EXPECT_EQ(kvfeof(h), 1) << "on the last byte";
    ASSERT_EQ(kvfseek(h, 998, SEEK_SET), 0);
    EXPECT_EQ(kvfeof(h), 0);

    ASSERT_EQ(kvfseek(h, 900, SEEK_SET), 0);
    std::vector<uint8_t> buf(4096, 0xEE);
    // 900 + 4096 passes the end at 1000, so nothing is copied and the position stays. 101 single
    // bytes are refused likewise, instead of being cut to 100.
    EXPECT_EQ(kvfread(buf.data(), 4096, 1, h), 0u) << "only 100 bytes follow";
    EXPECT_EQ(kvfread(buf.data(), 1, 101, h), 0u);
    EXPECT_EQ(buf[0], 0xEE) << "nothing read";
    EXPECT_EQ(kvftell(h), 900u);
    EXPECT_EQ(kvfread(buf.data(), 0, 10, h), 0u);
    EXPECT_EQ(kvfread(buf.data(), 10, 0, h), 0u);

    // 25 * 4 is just the 100 bytes that remain. The result counts items, not bytes, and the
    // position may reach 1000 by reading although a seek to it is refused.
    EXPECT_EQ(kvfread(buf.data(), 25, 4, h), 4u) << "exactly to the end";
    EXPECT_EQ(kvftell(h), 1000u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), mem_disk_expected(4096 + 900, 100, 1 << 20));
}

TEST_F(VirtualFiles, BlocksReadAsTheDiskBytes)
{
    kvfile_handle* h = kvfopen("f0000008.txt");
    kvappend_block(8 * 512, 512, h);
    kvappend_block(9 * 512, 512, h);    // continues the first run
    kvappend_block(100 * 512, 512, h);  // a run elsewhere
    // The first two blocks touch and become one run; the third begins elsewhere and opens a
    // second.
    EXPECT_EQ(h->descriptor->GetDataBlockNum(), 2u);
    EXPECT_EQ(h->descriptor->GetDataSize(), 1536u);

    std::vector<uint8_t> expected = mem_disk_expected(8 * 512, 1024, 1 << 20);
    const auto tail = mem_disk_expected(100 * 512, 512, 1 << 20);
    expected.insert(expected.end(), tail.begin(), tail.end());
    std::vector<uint8_t> got(1536);
    ASSERT_EQ(kvfread(got.data(), 512, 3, h), 3u);
    EXPECT_EQ(got, expected);

    // Across the joint of the two runs.
    ASSERT_EQ(kvfseek(h, 1000, SEEK_SET), 0);
    // The joint is at byte 1024, so a read of 48 bytes from 1000 takes 24 from either run, and the
    // second half comes from a distant place on the disk.
    std::vector<uint8_t> mid(48);
    ASSERT_EQ(kvfread(mid.data(), 48, 1, h), 1u);
    EXPECT_EQ(mid, std::vector<uint8_t>(expected.begin() + 1000, expected.begin() + 1048));

    // Carved files are never written, and the caller's buffer stays as it was.
    ASSERT_EQ(kvfseek(h, 512, SEEK_SET), 0);
    std::vector<uint8_t> w(100, 0x5A);
    EXPECT_EQ(kvfwrite(w.data(), 10, 10, h), 0);
    EXPECT_EQ(w, std::vector<uint8_t>(100, 0x5A));
    EXPECT_EQ(kvftell(h), 512u);
    // Asks for 2000 bytes from a vector of 100, which is valid only because the write is refused
    // without looking at the buffer.
    EXPECT_EQ(kvfwrite(w.data(), 1, 2000, h), 0);
    std::vector<uint8_t> again(1536);
    ASSERT_EQ(kvfseek(h, 0, SEEK_SET), 0);
    ASSERT_EQ(kvfread(again.data(), 1536, 1, h), 1u);
    EXPECT_EQ(again, expected);
    EXPECT_EQ(kvfflush(h), 0);
    EXPECT_EQ(kvfclose(h), 0);
}

// With three runs of 4096 bytes, 9000 ends 808 bytes into the third and 8192 exactly behind the
// second, which leaves two. Cutting to 0 keeps one run although the size is 0. A size at or above
// 12288 changes nothing: truncating does not make a file longer.
TEST_F(VirtualFiles, TruncateCutsTheDataAndTheListedSize)
{
    struct Row {
        const char* what;
        uint64_t size;
        size_t runs_left;
    };
    const Row rows[] = {
        {"inside the last run", 9000, 3},
        {"at a joint", 8192, 2},
        {"across two runs", 100, 1},
        {"to nothing", 0, 1},
        {"not below the size", 12288, 3},
        {"past the size", 20000, 3},
    };
    for (const Row& r : rows) {
        // The row's text serves as file name, so each row works on a file of its own.
        kvfile_handle* h = kvfopen(r.what);
        kvappend_block(0, 4096, h);
        kvappend_block(8192, 4096, h);
        kvappend_block(65536, 4096, h);
        EXPECT_EQ(kvftruncate(h, r.size), 0) << r.what;
        EXPECT_EQ(h->descriptor->GetDataSize(), std::min<uint64_t>(r.size, 12288)) << r.what;
        EXPECT_EQ(h->descriptor->GetDataBlockNum(), r.runs_left) << r.what;
        // Listed at the size that a copy writes.
        EXPECT_EQ(h->descriptor->GetFileSize(), std::min<uint64_t>(r.size, 12288)) << r.what;
        if (r.size > 0 && r.size < 12288) {
            std::vector<uint8_t> got(r.size);
            ASSERT_EQ(kvfread(got.data(), static_cast<uint32_t>(r.size), 1, h), 1u) << r.what;
            // The new size is the new end, so a seek to it is refused, although the data on the
            // disk goes on there.
            EXPECT_EQ(kvfseek(h, static_cast<int32_t>(r.size), SEEK_SET), 1) << r.what;
        }
    }
}

TEST_F(VirtualFiles, AppendGrowsTheLastRunInPlace)
{
    kvfile_handle* h = kvfopen("g");
    kvappend_block(4096, 512, h);
    // Kept to show later that appending has enlarged this very run and not replaced it by a merged
    // one.
    const auto first = h->descriptor->GetDataBlocks().front();
    // Adds 99 blocks, each beginning where the last one ends, to make 100 in all.
    for (uint64_t at = 4608; at < 4096 + 100 * 512; at += 512)
        kvappend_block(at, 512, h);
    EXPECT_EQ(h->descriptor->GetDataBlockNum(), 1u);
    EXPECT_EQ(h->descriptor->GetDataBlocks().front(), first) << "the same run, grown";
    EXPECT_EQ(h->descriptor->GetDataSize(), 100u * 512);
    EXPECT_EQ(h->descriptor->GetFileSize(), 100u * 512);
    kvappend_block(0, 512, h);  // elsewhere: a run of its own
    EXPECT_EQ(h->descriptor->GetDataBlockNum(), 2u);
    EXPECT_EQ(h->descriptor->GetFileSize(), 101u * 512);
}

// A file stays in the table under the name it was opened with. A rename changes just the name
// shown and is built from that key, not from the previous result, which is why _a is followed by
// _b and not by _a_b.
TEST_F(VirtualFiles, RenameKeepsTheTableKey)
{
    kvfile_handle* h = kvfopen("f0000010.txt");
    kvrename("f0000010.txt", "a", 1, 0, nullptr);
    EXPECT_EQ(h->descriptor->GetName(), "f0000010_a.txt");
    // Under its old name again: the check reports, the rename goes on from the old name.
    kvrename("f0000010.txt", "b", 1, 0, nullptr);
    EXPECT_EQ(h->descriptor->GetName(), "f0000010_b.txt");
    // Without a text just the extension changes, and the _b of the rename before is gone.
    kvrename("f0000010.txt", nullptr, 0, 0, "xls");
    EXPECT_EQ(h->descriptor->GetName(), "f0000010.xls");
    EXPECT_EQ(kvfopen("f0000010.txt"), h);

    kvrename("f0000020.doc", "x.y", 3, 0, "docx");
    EXPECT_EQ(kvfopen("f0000020.doc")->descriptor->GetName(), "f0000020_x.y.docx")
        << "a never-opened name is created, then renamed";
    EXPECT_EQ(kvfopen("f0000020.doc")->descriptor->GetDataSize(), 0u);
    // A key without an extension still gets the dot in front of the empty one.
    kvrename("f0000030", "t", 1, 0, nullptr);
    EXPECT_EQ(kvfopen("f0000030")->descriptor->GetName(), "f0000030_t.");
}

TEST_F(VirtualFiles, RenamedNamesStayWithinAFileNameLength)
{
    // A title taken from the contents may be of any length: the name keeps
    // its extension and at most 255 bytes, cut between characters.
    const std::string han = "\xe6\xa0\x87";  // one three-byte character
    struct Row {
        const char* what;
        std::string text;
        const char* ext;
        std::string expected;
    };
    std::string long_ascii(300, 'a');
    std::string chars;
    for (int i = 0; i < 100; ++i)
        chars += han;
    const Row rows[] = {
        {"ascii", long_ascii, nullptr, "f0000040_" + std::string(255 - 9 - 4, 'a') + ".doc"},
        // 9 + 3k bytes of base must fit 251: k = 80, the 81st character would be cut.
        {"utf8", chars, nullptr, [&] {
             std::string s = "f0000040_";
             for (int i = 0; i < 80; ++i)
                 s += han;
             return s + ".doc";
         }()},
        {"new extension", long_ascii, "docx", "f0000040_" + std::string(255 - 9 - 5, 'a') + ".docx"},
        {"short", "t", nullptr, "f0000040_t.doc"},
    };
    for (const Row& r : rows) {
        kvfile_handle* h = kvfopen("f0000040.doc");
        kvrename("f0000040.doc", r.text.c_str(), 0, 0, r.ext);
        const std::string name = h->descriptor->GetName();
        EXPECT_EQ(name, r.expected) << r.what;
        EXPECT_LE(name.size(), 255u) << r.what;
        // The finished name must already be acceptable as one path component, so that a later pass
        // through that function does not change it again.
        EXPECT_EQ(SafePathComponent(name), name) << r.what;
        // Takes the entry out of the table so that the next row starts with a new file under the
        // same key. The handle must not be used after this.
        kvremove("f0000040.doc");
    }
}

// Collecting moves the descriptors out of the table in the order of the names they were opened
// with: f0000001.png comes first although it was opened second and renamed since. A removed file
// is not handed over, and removing a name that was never opened does nothing.
TEST_F(VirtualFiles, CollectHandsOverEveryDescriptorOnce)
{
    kvappend_block(0, 512, kvfopen("f0000002.jpg"));
    kvappend_block(512, 1024, kvfopen("f0000001.png"));
    kvappend_block(4096, 512, kvfopen("f0000003.gone"));
    kvremove("f0000003.gone");
    kvremove("never.opened");
    kvrename("f0000001.png", "cover", 5, 0, nullptr);

    const auto list = kvcollect_descriptors();
    ASSERT_EQ(list->size(), 2u);
    const auto& first = list->front();
    const auto& second = list->back();
    EXPECT_EQ(first->GetName(), "f0000001_cover.png") << "in the order of the opened names";
    EXPECT_EQ(second->GetName(), "f0000002.jpg");
    EXPECT_NE(first->GetID(), second->GetID());
    for (const auto& f : *list) {
        EXPECT_EQ(f->GetParentID(), 0);
        EXPECT_FALSE(f->IsFolder());
        EXPECT_FALSE(f->IsChecked());
        EXPECT_FALSE(f->IsDeleted());
        EXPECT_EQ(f->GetModifyTime(), 0);
        EXPECT_GT(f->GetID(), 0);
    }
    EXPECT_EQ(first->GetFileSize(), 1024u);
    std::vector<uint8_t> got(1024);
    // The descriptor still reads from the disk after it has left the table, so the source disk has
    // to live as long as the collected files are used.
    ASSERT_EQ(first->ReadData(got.data(), 0, 1024), 1024);
    EXPECT_EQ(got, mem_disk_expected(512, 1024, 1 << 20));

    // A second call finds nothing, and opening an old name then starts an empty file instead of
    // bringing back the one handed over.
    EXPECT_TRUE(kvcollect_descriptors()->empty());
    EXPECT_EQ(kvfopen("f0000002.jpg")->descriptor->GetDataSize(), 0u) << "a fresh file after the hand-over";
}

TEST(VirtualFilesImage, CarvedFileReadsTheFixtureFile)
{
    // data.bin of fat32.img, appended cluster by cluster from its FAT chain
    // and truncated to its size, reads as its known contents.
    kvcollect_descriptors();
    disk_record* rec = open_image_record("fat32.img");
    ASSERT_NE(rec, nullptr);
    KVDisk disk(rec);
    kvset_source_disk(&disk);
    const auto bs = read_bytes(rec, 0, 512);
    // Works out the FAT32 layout from the boot sector alone, without the partition code, as the
    // volume begins at byte 0 of the image.
    const uint64_t ss = le16(&bs[11]), spc = bs[13], reserved = le16(&bs[14]), fats = bs[16];
    const uint64_t fat_len = le32(&bs[36]);
    const uint64_t data_start = (reserved + fats * fat_len) * ss;
    const auto fat = read_bytes(rec, reserved * ss, static_cast<uint32_t>(fat_len * ss));
    const uint64_t cs = ss * spc;
    auto cluster_at = [&](uint64_t k) { return data_start + (k - 2) * cs; };
    std::vector<uint8_t> root;
    // `r` is advanced at the end of the body, after its cluster has been read. The hop limit
    // guards against a chain that runs in a circle.
    for (uint32_t r = le32(&bs[44]), hops = 0; r >= 2 && r < 0x0FFFFFF8 && hops < 1000; ++hops) {
        const auto b = read_bytes(rec, cluster_at(r), static_cast<uint32_t>(cs));
        root.insert(root.end(), b.begin(), b.end());
        r = le32(&fat[4ull * r]) & 0x0FFFFFFF;
    }
    uint32_t c = 0;
    uint32_t size = 0;
    for (size_t at = 0; at + 32 <= root.size(); at += 32)
        if (memcmp(&root[at], "DATA    BIN", 11) == 0) {
            c = (static_cast<uint32_t>(le16(&root[at + 20])) << 16) | le16(&root[at + 26]);
            size = le32(&root[at + 28]);
        }
    // If the entry were missing, the size would still be 0 and the comparison below would pass on
    // two empty strings.
    ASSERT_EQ(size, 40000u);

    kvfile_handle* h = kvfopen("f0000100.bin");
    for (int hops = 0; c >= 2 && c < 0x0FFFFFF8 && hops < 1000; ++hops) {
        kvappend_block(cluster_at(c), cs, h);
        c = le32(&fat[4ull * c]) & 0x0FFFFFFF;
    }
    // The chain gives whole clusters, so the last one usually brings bytes behind the end of the
    // file; the size from the directory entry cuts them off.
    ASSERT_EQ(kvftruncate(h, size), 0);
    std::string expected;
    while (expected.size() < size)
        expected += "kv fixture data 0123456789 abcdefghijklmnopqrstuvwxyz\n";
    expected.resize(size);

    const auto list = kvcollect_descriptors();
    ASSERT_EQ(list->size(), 1u);
    std::string got(size, '\0');
    ASSERT_EQ(list->front()->ReadData(&got[0], 0, size), static_cast<int>(size));
    EXPECT_EQ(got, expected);
    // `disk` is a local variable, so the shared pointer has to be cleared before it goes out of
    // scope.
    kvset_source_disk(nullptr);
}

// ---------------------------------------------------------------- block-size detection

const uint8_t kMagic[6] = {'K', 'V', 'H', 'D', 'R', '!'};

// The length is checked before comparing, so a short buffer is never read past its end. The
// candidate is cleared before the extension is set, since clearing afterwards would wipe it. 1
// accepts the header, 0 rejects it.
int test_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record*,
                      carve_record* candidate)
{
    if (buffer_size < sizeof kMagic || memcmp(buffer, kMagic, sizeof kMagic) != 0)
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = "tst";
    return 1;
}

// Ends a file at the first block it is asked about, whatever the data, to stand for a format that
// can tell where it ends.
uint32_t stop_at_once(const uint8_t*, uint32_t, carve_record*)
{
    return BLOCK_STOP;
}

// The block check is installed after the plain check has accepted, because that one clears the
// candidate.
int header_check_with_stop(const uint8_t* buffer, uint32_t buffer_size, uint32_t safe_only,
                           const carve_record* current, carve_record* candidate)
{
    const int r = test_header_check(buffer, buffer_size, safe_only, current, candidate);
    if (r != 0)
        candidate->block_check = stop_at_once;
    return r;
}

int g_pwrites = 0;
// Counts the attempt and fails it. Detection is meant to read only, so a test can demand that the
// count is still 0.
int counting_pwrite(disk_record*, const void*, uint32_t, uint64_t)
{
    ++g_pwrites;
    return -1;
}

// A zeroed memory disk with the test signature at the given offsets, and a
// signature index holding that one format.
class Detection : public testing::Test {
protected:
    // Has to be called first in a test: it fills params_ and options_, so changes to them must
    // come afterwards. hint_ and stats_ are members because the signature index keeps using them
    // after this returns.
    void make(uint64_t size, const std::vector<uint64_t>& headers, uint64_t min_distance, uint64_t max_size,
              header_check_fn check = test_header_check)
    {
        mem_disk_options o;
        o.size = size;
        disk_.reset(mem_disk_new(o));
        disk_->pwrite = counting_pwrite;
        // The memory disk normally holds a pattern. Zeros make sure that the signature is found at
        // the given offsets and nowhere else.
        auto& bytes = mem_disk_state_of(disk_.get())->bytes;
        std::fill(bytes.begin(), bytes.end(), 0);
        for (uint64_t at : headers)
            memcpy(&bytes[at], kMagic, sizeof kMagic);
        hint_ = {"tst", "test format", min_distance, max_size, 1, 1, nullptr};
        stats_.hint = &hint_;
        // The index is built from the registered signatures, so registering has to come first. It
        // is shared by the process, and TearDown frees it so that the next test does not find this
        // format twice.
        register_signature(0, kMagic, sizeof kMagic, check, &stats_);
        build_signature_index();
        params_ = {disk_.get(), nullptr, 512, &stats_};
        options_ = {0, 0, nullptr};
    }
    void TearDown() override { free_signature_index(); }

    // Offsets of the extents marked with the test format.
    std::vector<uint64_t> marks()
    {
        std::vector<uint64_t> out;
        for (const Ext& e : space_.list())
            if (e.found == &stats_)
                out.push_back(e.first);
        return out;
    }

    DiskPtr disk_;
    file_hint hint_{};
    format_stats stats_{};
    carve_params params_{};
    carve_options options_{};
    Space space_;
};

TEST_F(Detection, TwoFilesOnAWholeDiskGiveTheirGrid)
{
    make(1 << 20, {4096, 8192}, 0, 0);
    search_space_from_disk(space_.head(), disk_.get());
    // The counter is global and may hold the count of an earlier test.
    g_pwrites = 0;
    EXPECT_EQ(detect_block_size(&params_, &options_, space_.head()), 0);
    EXPECT_EQ(marks(), (std::vector<uint64_t>{4096, 8192}));
    uint64_t offset = 1;
    // Ties detection to guessing: the marks set at 4096 and 8192 are what the guess works from,
    // and they agree on blocks of 4096 but not of 8192.
    EXPECT_EQ(search_space_guess_block_size(space_.head(), 512, &offset), 4096u);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(g_pwrites, 0);
    // 2048 blocks through a few 512 KiB reads, not one read per block.
    EXPECT_LE(mem_disk_state_of(disk_.get())->stats.log.size(), 4u);
}

// The extents begin off the 512-byte grid and are shorter than a block, so the search has to look
// at the first byte of each one instead of stepping on from the previous position. The header at
// 300000 lies in an extent of just 11 bytes.
TEST_F(Detection, ExtentsShorterThanABlockAreEachRead)
{
    make(1 << 20, {1000, 300000}, 0, 0);
    for (auto r : std::vector<std::pair<uint64_t, uint64_t>>{{0, 99}, {1000, 1099}, {5000, 5100}, {300000, 300010}})
        search_space_append(space_.head(), r.first, r.second, nullptr);
    EXPECT_EQ(detect_block_size(&params_, &options_, space_.head()), 0);
    EXPECT_EQ(marks(), (std::vector<uint64_t>{1000, 300000}));
    EXPECT_EQ(space_.ranges().size(), 4u) << "a start at an extent's first byte splits nothing";
}

struct LimitCase {
    const char* name;
    uint64_t min_distance;
    uint64_t max_size;
    bool stop_check;
    std::vector<uint64_t> marks;
};

class DetectionLimits : public Detection, public testing::WithParamInterface<LimitCase> {};

// Whether the header at 2048 is noticed depends on the state of the file begun at 0, so the marks
// show which of the limits has ended it.
TEST_P(DetectionLimits, AnEndedFileLetsLaterHeadersBeFound)
{
    // Headers at 0 and 2048; no header is looked for inside an open file
    // below 4096 bytes, so the second is seen only once the first has ended.
    const LimitCase& c = GetParam();
    make(65536, {0, 2048}, c.min_distance, c.max_size, c.stop_check ? header_check_with_stop : test_header_check);
    search_space_from_disk(space_.head(), disk_.get());
    detect_block_size(&params_, &options_, space_.head());
    EXPECT_EQ(marks(), c.marks);
}

// With a maximum of 1024 bytes the first file is over before 2048 is reached; with the block check
// it ends at once. A distance of 0 allows a header at any block, even inside an open file. In the
// first row none of these apply, and the second header is passed over as part of the first file.
const LimitCase kLimitCases[] = {
    {"followed_past_the_second_header", 4096, 0, false, {0}},
    {"maximum_size_reached_first", 4096, 1024, false, {0, 2048}},
    {"block_check_ends_it", 4096, 0, true, {0, 2048}},
    {"no_header_distance", 0, 0, false, {0, 2048}},
};

INSTANTIATE_TEST_SUITE_P(Table, DetectionLimits, testing::ValuesIn(kLimitCases),
                         [](const testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

// The extent lines count sectors from the start of the disk, so 1 MiB is 2048. The progress line
// counts from the start of the partition: the jump to 2 MiB is 4096 - 2048 = 2048, out of a last
// sector of 4095 in a partition of 2 MiB.
TEST_F(Detection, LogsTheSpaceAndEachJumpInPartitionSectors)
{
    make(4 << 20, {(2 << 20) + 0}, 0, 0);
    PartPtr p(part_record_new(nullptr));
    p->part_offset = 1 << 20;
    p->part_size = 2 << 20;
    params_.partition = p.get();
    options_.verbose = 3;
    search_space_append(space_.head(), 1 << 20, (1 << 20) + 1023, nullptr);
    search_space_append(space_.head(), 2 << 20, (2 << 20) + 511, nullptr);
    LogCapture log;
    detect_block_size(&params_, &options_, space_.head());
    EXPECT_EQ(log.text(), "* 2048-2049: (null)\n4096-4096: (null)\nReading sector       2048/4095\n");
    EXPECT_EQ(marks(), (std::vector<uint64_t>{2 << 20}));
}

TEST_F(Detection, EmptySpaceAndNoStep)
{
    make(65536, {0}, 0, 0);
    EXPECT_EQ(detect_block_size(&params_, &options_, space_.head()), 0);
    search_space_from_disk(space_.head(), disk_.get());
    // A block size of 0 gives a step of 0, so the search has to return before it begins. The
    // header at byte 0 therefore stays unmarked.
    params_.block_size = 0;
    EXPECT_EQ(detect_block_size(&params_, &options_, space_.head()), 0) << "must not loop for ever";
    EXPECT_TRUE(marks().empty());
}

// ---------------------------------------------------------------- carved names

struct NameCase {
    const char* name;
    bool partition;
    uint32_t sector_size;
    uint64_t start;  // from the start of the carved area
    const char* ext;
    const char* expected;
};

class CarvedName : public testing::TestWithParam<NameCase> {};

// The number in the name is the sector counted from the start of the carved area, not of the disk:
// with a partition at 1 MiB, sector 1234 of it is sector 3282 of the disk but gives f0001234.
TEST_P(CarvedName, SectorNumberAndExtension)
{
    const NameCase& c = GetParam();
    mem_disk_options o;
    o.sector_size = c.sector_size;
    DiskPtr d(mem_disk_new(o));
    PartPtr p(part_record_new(nullptr));
    p->part_offset = 1 << 20;
    const uint64_t base = c.partition ? p->part_offset : 0;
    carve_params params{d.get(), c.partition ? p.get() : nullptr, 512, nullptr};
    carve_record r;
    memset(&r, 0, sizeof r);
    clear_file_recovery(&r);
    // Old contents that the call must replace completely, including in the cases where no
    // extension is added.
    strcpy(r.carved_name, "stale");
    r.blocks.first = base + c.start;
    r.carved_ext = c.ext;
    set_carved_file_name(&r, &params);
    EXPECT_STREQ(r.carved_name, c.expected);
}

// Seven digits are the least, not the most: 12345678 is printed in full. The part behind the
// underscore is the remainder within the sector, 1023 = 1 * 512 + 511 giving 1_511, and it is left
// out when it is 0. The large offsets lie far behind the end of the small memory disk, as just the
// arithmetic is used.
const NameCase kNameCases[] = {
    {"disk_start", false, 512, 0, "jpg", "f0000000.jpg"},
    {"partition_sector", true, 512, 1234 * 512, "jpg", "f0001234.jpg"},
    {"no_extension", true, 512, 1234 * 512, nullptr, "f0001234"},
    {"empty_extension", true, 512, 1234 * 512, "", "f0001234"},
    {"eight_digits", false, 512, 12345678ull * 512, "txt", "f12345678.txt"},
    {"large_sectors", true, 4096, 7 * 4096, "mov", "f0000007.mov"},
    // A file that begins inside a sector (blocks smaller than a sector) is
    // named with its byte in that sector: two files in one sector never share a name.
    {"inside_a_sector", false, 512, 1023, "doc", "f0000001_511.doc"},
    {"second_block_of_a_large_sector", true, 4096, 7 * 4096 + 512, "jpg", "f0000007_512.jpg"},
    // Past 2^32 sectors the number is not cut to 32 bits (two files would share a name).
    {"sector_number_in_64_bits", false, 512, ((1ull << 32) + 5) * 512, "jpg", "f4294967301.jpg"},
    {"partition_past_2_TiB", true, 512, (1ull << 32) * 512, nullptr, "f4294967296"},
};

INSTANTIATE_TEST_SUITE_P(Table, CarvedName, testing::ValuesIn(kNameCases),
                         [](const testing::TestParamInfo<NameCase>& i) { return std::string(i.param.name); });

// Characters that would split a path or that file systems reject become underscores, as do control
// characters such as 0x01, while 0x7f stays. The two dots at the front are harmless once the slash
// behind them is gone, because the text is just the middle of a longer name. Bytes of UTF-8
// characters pass unchanged.
TEST_F(VirtualFiles, RenameHelperKeepsTextsInsideOneName)
{
    kvfile_handle* h = kvfopen("f0000010.doc");
    rename_carved_file("f0000010.doc", "x", 1, 0, nullptr, 1);
    EXPECT_EQ(h->descriptor->GetName(), "f0000010_x.doc");
    rename_carved_file("f0000010.doc", nullptr, 0, 0, "xls", 1);
    EXPECT_EQ(h->descriptor->GetName(), "f0000010.xls");
    rename_carved_file("f0000010.doc", "../a\\b:c*d?e\"f<g>h|i\x01j\x7f", 0, 0, nullptr, 1);
    EXPECT_EQ(h->descriptor->GetName(), "f0000010_.._a_b_c_d_e_f_g_h_i_j\x7f.doc");
    rename_carved_file("f0000010.doc", "报告/2024", 0, 0, nullptr, 0);
    EXPECT_EQ(h->descriptor->GetName(), "f0000010_报告_2024.doc");
    // The result must already be what SafePathComponent gives, so running the name through it once
    // more changes nothing.
    EXPECT_EQ(SafePathComponent(h->descriptor->GetName()), h->descriptor->GetName());
}

}  // namespace
