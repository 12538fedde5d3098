// The carving core: the format list and its enable flags, the signature
// registry and index, the checker helpers, and the tar checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "carve.h"
#include "common.h"
#include "file_hint.h"
#include "formats.h"
#include "kvdisk.h"
#include "mem_disk.h"
#include "signature.h"
#include "vfile.h"

namespace {

// Each test runs in its own process (ctest), but a run of the whole binary
// must not leak flags or index entries from one test into the next.
class CarveCore : public ::testing::Test {
protected:
    void TearDown() override
    {
        DisableAllFileTypes();
        free_signature_registry();
        free_signature_index();
    }
};

std::vector<std::string> enabled_extensions()
{
    std::vector<std::string> v;
    for (const file_type_entry* e = file_type_list; e->hint != nullptr; ++e) {
        if (e->enable != 0)
            v.push_back(e->hint->extension);
    }
    return v;
}

// ---- format list ---------------------------------------------------------

TEST_F(CarveCore, ListHasTheThirtySixFormatsInOrderThenTheTerminator)
{
    const std::vector<std::string> expected = {
        "tx?", "txt", "dwg", "asf", "bmp", "chm", "crw", "fatdir", "doc", "exe", "exs", "fat",
        "flv", "gif", "ico", "jpg", "mft", "mkv", "mov", "mp3", "mpg", "pcx", "pdf", "png",
        "ps",  "psd", "rar", "raw", "riff", "rm", "swf", "tar", "tif", "x3f", "zip", "fatseg"};
    std::vector<std::string> got;
    std::set<std::string> unique;
    for (unsigned i = 0; i < kFileTypeCount; ++i) {
        const file_hint* h = file_type_list[i].hint;
        ASSERT_NE(h, nullptr) << i;
        got.push_back(h->extension);
        unique.insert(h->extension);
        EXPECT_EQ(file_type_list[i].enable, 0u) << h->extension << " enabled at start";
        EXPECT_EQ(h->enable_by_default, 1u) << h->extension;
        EXPECT_NE(h->register_fn, nullptr) << h->extension;
        EXPECT_NE(h->description, nullptr) << h->extension;
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(unique.size(), kFileTypeCount);
    EXPECT_EQ(file_type_list[kFileTypeCount].hint, nullptr);
    EXPECT_EQ(file_type_list[kFileTypeCount].enable, 0u);
    EXPECT_EQ(file_type_list[0].hint, &txhdr_hint);
    EXPECT_EQ(file_type_list[31].hint, &tar_hint);
}

TEST_F(CarveCore, LimitsAndRecoverFlags)
{
    constexpr uint64_t kNoLimit = (uint64_t{1} << 41) - 1;
    struct Row {
        const char* ext;
        uint64_t min_header_distance;
        uint64_t max_filesize;
        int32_t recover;
    };
    const Row rows[] = {
        {"tar", 512, kNoLimit, 1},   {"fatdir", 0, 1, 0},         {"dwg", 0, 20971520, 1},
        {"exs", 0, 1048576, 1},      {"flv", 0, 209715200, 1},    {"jpg", 0, 52428800, 1},
        {"tx?", 0, kNoLimit, 1},     {"fatseg", 0, kNoLimit, 1},  {"mft", 0, kNoLimit, 1},
    };
    for (const Row& r : rows) {
        const file_type_entry* e = find_file_type(r.ext);
        ASSERT_NE(e, nullptr) << r.ext;
        EXPECT_EQ(e->hint->min_header_distance, r.min_header_distance) << r.ext;
        EXPECT_EQ(e->hint->max_filesize, r.max_filesize) << r.ext;
        EXPECT_EQ(e->hint->recover, r.recover) << r.ext;
    }
    // Every format not named above: no header distance, no practical limit, recovered.
    std::set<std::string> special;
    for (const Row& r : rows)
        special.insert(r.ext);
    for (const file_type_entry* e = file_type_list; e->hint != nullptr; ++e) {
        if (special.count(e->hint->extension) != 0)
            continue;
        EXPECT_EQ(e->hint->min_header_distance, 0u) << e->hint->extension;
        EXPECT_EQ(e->hint->max_filesize, kNoLimit) << e->hint->extension;
        EXPECT_EQ(e->hint->recover, 1) << e->hint->extension;
    }
}

TEST_F(CarveCore, LookupByExtensionIsExactAndCaseSensitive)
{
    struct Row {
        std::string ext;
        int index;  // -1: no format
    };
    const Row rows[] = {
        {"tx?", 0},   {"txt", 1},    {"fatdir", 7},   {"tar", 31},   {"fatseg", 35},
        {"JPG", -1},  {"jpeg", -1},  {"", -1},        {"fa", -1},    {"tx", -1},
        {"txa", -1},  {" jpg", -1},  {std::string("jpg\0x", 5), -1},
    };
    for (const Row& r : rows) {
        const file_type_entry* want = r.index < 0 ? nullptr : &file_type_list[r.index];
        if (r.ext.find('\0') == std::string::npos) {
            EXPECT_EQ(find_file_type(r.ext.c_str()), want) << r.ext;
        }
        EXPECT_EQ(SetFileTypeEnabled(r.ext, 1), r.index < 0 ? 0 : 1) << r.ext;
        EXPECT_EQ(count_enabled_file_types(), r.index < 0 ? 0u : 1u) << r.ext;
        if (r.index >= 0) {
            EXPECT_EQ(file_type_list[r.index].enable, 1u) << r.ext;
        }
        DisableAllFileTypes();
    }
    EXPECT_EQ(find_file_type(nullptr), nullptr);
    // A miss changes nothing.
    EnableAllFileTypes();
    EXPECT_EQ(SetFileTypeEnabled("JPG", 0), 0);
    EXPECT_EQ(count_enabled_file_types(), kFileTypeCount);
}

TEST_F(CarveCore, EnableFlagsAndTheDeepRecoverySelection)
{
    EnableAllFileTypes();
    EXPECT_EQ(count_enabled_file_types(), 36u);
    EXPECT_EQ(SetFileTypeEnabled("jpg", 0), 1);
    EXPECT_EQ(count_enabled_file_types(), 35u);
    EXPECT_EQ(SetFileTypeEnabled("jpg", 0), 1);  // again: found, nothing more changes
    EXPECT_EQ(count_enabled_file_types(), 35u);

    EnableAllFileTypes();
    for (const char* ext : {"mft", "fat", "fatseg", "fatdir"})
        EXPECT_EQ(SetFileTypeEnabled(ext, 0), 1) << ext;
    EXPECT_EQ(count_enabled_file_types(), 32u);
    for (int i : {7, 11, 16, 35})
        EXPECT_EQ(file_type_list[i].enable, 0u) << i;

    DisableAllFileTypes();
    EXPECT_EQ(count_enabled_file_types(), 0u);

    // The value is stored widened, not turned into a 0/1 flag.
    EXPECT_EQ(SetFileTypeEnabled("gif", 255), 1);
    EXPECT_EQ(find_file_type("gif")->enable, 255u);
    EXPECT_EQ(enabled_extensions(), std::vector<std::string>{"gif"});
}

// ---- signature registry and index ------------------------------------------

// Header checks that log their number and accept when told to.
std::vector<int> g_tried;
std::set<int> g_accepting;

template <int N>
int check_n(const uint8_t*, uint32_t, uint32_t, const carve_record*, carve_record* candidate)
{
    g_tried.push_back(N);
    if (g_accepting.count(N) == 0)
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = "test";
    return 1;
}

const uint8_t* u8(const char* s)
{
    return reinterpret_cast<const uint8_t*>(s);
}

class SignatureIndex : public CarveCore {
protected:
    void SetUp() override
    {
        g_tried.clear();
        g_accepting.clear();
        memset(&current_, 0, sizeof current_);
        memset(&candidate_, 0, sizeof candidate_);
        clear_file_recovery(&current_);
        clear_file_recovery(&candidate_);
    }

    // Offsets of the groups in list order.
    static std::vector<uint32_t> groups()
    {
        std::vector<uint32_t> v;
        for (const signature_group* g = signature_index.next; g != &signature_index; g = g->next)
            v.push_back(g->offset);
        return v;
    }

    static const signature_group* group_at(uint32_t offset)
    {
        for (const signature_group* g = signature_index.next; g != &signature_index; g = g->next) {
            if (g->offset == offset)
                return g;
        }
        return nullptr;
    }

    // The (offset, bytes) of the signatures of one bucket, in order.
    static std::vector<std::string> bucket(uint32_t group_offset, uint8_t byte)
    {
        std::vector<std::string> v;
        const signature_group* g = group_at(group_offset);
        if (g == nullptr)
            return v;
        const signature_entry* head = &g->buckets[byte];
        for (const signature_entry* s = head->next; s != head; s = s->next)
            v.push_back(std::to_string(s->offset) + ":" +
                        std::string(reinterpret_cast<const char*>(s->bytes), s->length));
        return v;
    }

    static size_t registry_size()
    {
        size_t n = 0;
        for (const signature_entry* s = file_check_plist.next; s != &file_check_plist; s = s->next)
            ++n;
        return n;
    }

    format_stats* lookup(const std::vector<uint8_t>& block)
    {
        return signature_lookup(block.data(), static_cast<uint32_t>(block.size()), 0, &current_, &candidate_);
    }

    carve_record current_;
    carve_record candidate_;
    format_stats a_{&gif_hint};
    format_stats b_{&jpg_hint};
};

TEST_F(SignatureIndex, CompareOrdersByEmptinessOffsetBytesThenLength)
{
    struct Row {
        uint32_t offset_a;
        const char* a;
        uint32_t offset_b;
        const char* b;
        int sign;  // of compare(a, b)
    };
    const Row rows[] = {
        {4, "", 0, "X", -1},          // length 0 goes first whatever the offset
        {0, "X", 4, "", 1},
        {0, "", 9, "", -1},           // both empty: by offset
        {0, "ZZ", 4, "AA", -1},       // offset before bytes
        {257, "a", 11, "a", 1},
        {0, "GIF87a", 0, "GIF89a", -1},
        {0, "abcd", 0, "ab", -1},     // longer of a common prefix first
        {0, "ab", 0, "abcd", 1},
        {3, "same", 3, "same", 0},
    };
    for (const Row& r : rows) {
        signature_entry a{}, b{};
        a.offset = r.offset_a;
        a.bytes = u8(r.a);
        a.length = static_cast<uint32_t>(strlen(r.a));
        b.offset = r.offset_b;
        b.bytes = u8(r.b);
        b.length = static_cast<uint32_t>(strlen(r.b));
        const int c = signature_compare(&a, &b);
        EXPECT_EQ((c > 0) - (c < 0), r.sign) << r.offset_a << ":" << r.a << " vs " << r.offset_b << ":" << r.b;
    }
}

TEST_F(SignatureIndex, GifVariantsShareTheOffsetZeroBucketInByteOrder)
{
    register_signature(0, "GIF89a", 6, check_n<1>, &a_);
    register_signature(0, "GIF87a", 6, check_n<2>, &a_);
    EXPECT_EQ(build_signature_index(), 2u);
    EXPECT_EQ(groups(), std::vector<uint32_t>{0});
    EXPECT_EQ(bucket(0, 'G'), (std::vector<std::string>{"0:GIF87a", "0:GIF89a"}));
    EXPECT_EQ(registry_size(), 0u);
    EXPECT_EQ(build_signature_index(), 0u);  // nothing registered since
}

TEST_F(SignatureIndex, GroupsEndUpInAscendingOffsetOrder)
{
    for (uint32_t off : {25u, 510u, 0u, 257u, 4u, 11u})
        register_signature(off, "\x55\xAA", 2, check_n<1>, &a_);
    EXPECT_EQ(build_signature_index(), 6u);
    EXPECT_EQ(groups(), (std::vector<uint32_t>{0, 4, 11, 25, 257, 510}));
}

TEST_F(SignatureIndex, SignatureJoinsTheFirstGroupInsideItsBytes)
{
    // Group 4 exists, group 0 does not: a 6-byte signature at 0 covers offset
    // 4 and is filed there under its fifth byte.
    register_signature(4, "WXYZ", 4, check_n<1>, &a_);
    build_signature_index();
    register_signature(0, "abcdef", 6, check_n<2>, &a_);
    build_signature_index();
    EXPECT_EQ(groups(), std::vector<uint32_t>{4});
    EXPECT_EQ(bucket(4, 'e'), (std::vector<std::string>{"0:abcdef"}));

    // At most 4 bytes at 0 do not reach offset 4: a new group 0 goes first,
    // and later offset-0 signatures join it under their first byte.
    register_signature(0, "abcd", 4, check_n<3>, &a_);
    build_signature_index();
    EXPECT_EQ(groups(), (std::vector<uint32_t>{0, 4}));
    EXPECT_EQ(bucket(0, 'a'), (std::vector<std::string>{"0:abcd"}));
    register_signature(0, "qrstuvwx", 8, check_n<4>, &a_);
    build_signature_index();
    EXPECT_EQ(bucket(0, 'q'), (std::vector<std::string>{"0:qrstuvwx"}));
    EXPECT_EQ(bucket(4, 'u'), std::vector<std::string>{});

    // Length 7 at 25 with groups 0 and 27: under the third byte of group 27.
    register_signature(27, "!!", 2, check_n<5>, &a_);
    build_signature_index();
    register_signature(25, "1234567", 7, check_n<6>, &a_);
    build_signature_index();
    EXPECT_EQ(groups(), (std::vector<uint32_t>{0, 4, 27}));
    EXPECT_EQ(bucket(27, '3'), (std::vector<std::string>{"25:1234567"}));

    // Lookups find signatures filed under another offset's byte.
    std::vector<uint8_t> block(65536, 0);
    memcpy(block.data(), "abcdef", 6);
    g_accepting = {2};
    EXPECT_EQ(lookup(block), &a_);
    memcpy(block.data() + 25, "1234567", 7);
    g_tried.clear();
    g_accepting = {6};
    EXPECT_EQ(lookup(block), &a_);
    EXPECT_EQ(g_tried.back(), 6);
}

TEST_F(SignatureIndex, LookupRunsMatchingChecksInOrderUntilOneAccepts)
{
    register_signature(0, "ab", 2, check_n<1>, &a_);
    register_signature(0, "abcd", 4, check_n<2>, &b_);
    register_signature(0, "abXY", 4, check_n<3>, &b_);  // bytes differ: never tried
    register_signature(4, "\x01\x02", 2, check_n<4>, &b_);
    build_signature_index();

    std::vector<uint8_t> block(65536, 0);
    memcpy(block.data(), "abcd\x01\x02", 6);

    // Nothing accepts: every matching check ran, the longer signature first.
    EXPECT_EQ(lookup(block), nullptr);
    EXPECT_EQ(g_tried, (std::vector<int>{2, 1, 4}));

    // The first acceptance ends the lookup, even across groups.
    g_tried.clear();
    g_accepting = {1, 4};
    EXPECT_EQ(lookup(block), &a_);
    EXPECT_EQ(g_tried, (std::vector<int>{2, 1}));
    EXPECT_STREQ(candidate_.carved_ext, "test");

    g_tried.clear();
    g_accepting = {4};
    EXPECT_EQ(lookup(block), &b_);
    EXPECT_EQ(g_tried, (std::vector<int>{2, 1, 4}));

    // A block with other bytes reaches no check.
    g_tried.clear();
    std::vector<uint8_t> other(65536, 0x20);
    EXPECT_EQ(lookup(other), nullptr);
    EXPECT_TRUE(g_tried.empty());
}

TEST_F(SignatureIndex, EqualSignaturesAreTriedInReverseRegistrationOrder)
{
    register_signature(0, "PK", 2, check_n<1>, &a_);
    register_signature(0, "PK", 2, check_n<2>, &b_);
    EXPECT_EQ(file_check_plist.next->stats, &a_);  // the registry keeps registration order
    build_signature_index();
    std::vector<uint8_t> block(65536, 0);
    memcpy(block.data(), "PK", 2);
    g_accepting = {1, 2};
    EXPECT_EQ(lookup(block), &b_);
    EXPECT_EQ(g_tried, std::vector<int>{2});
}

TEST_F(SignatureIndex, LookupStaysInsideTheReadSize)
{
    register_signature(510, "\x55\xAA", 2, check_n<1>, &a_);
    register_signature(0, "MZ", 2, check_n<2>, &a_);
    build_signature_index();
    g_accepting = {1, 2};
    // Exact-size heap buffers: a read past one shows under the sanitizers.
    for (uint32_t size : {1u, 2u, 300u, 510u, 511u}) {
        std::vector<uint8_t> small(size, 0x55);
        g_tried.clear();
        EXPECT_EQ(lookup(small), nullptr) << size;
        EXPECT_TRUE(g_tried.empty()) << size;
    }
    std::vector<uint8_t> whole(512, 0x55);
    whole[511] = 0xAA;
    EXPECT_EQ(lookup(whole), &a_);
    EXPECT_EQ(g_tried, std::vector<int>{1});
    memcpy(whole.data(), "MZ", 2);
    g_tried.clear();
    EXPECT_EQ(lookup(std::vector<uint8_t>(whole.begin(), whole.begin() + 2)), &a_);
    EXPECT_EQ(g_tried, std::vector<int>{2});
}

TEST_F(SignatureIndex, EveryByteOfASignatureDecides)
{
    // Lengths around the eight bytes compared as one word, near and far from
    // the end of the buffer.
    struct Row {
        uint32_t offset;
        uint32_t length;
    };
    const Row rows[] = {{0, 1}, {0, 7}, {0, 8}, {0, 9}, {0, 16}, {3, 1}, {3, 8}, {3, 13}, {510, 2}};
    for (const Row& r : rows) {
        TearDown();
        std::string bytes;
        for (uint32_t i = 0; i < r.length; ++i)
            bytes.push_back(static_cast<char>(0xA0 + i));
        register_signature(r.offset, bytes.data(), r.length, check_n<1>, &a_);
        build_signature_index();
        g_accepting = {1};
        const std::string what = std::to_string(r.offset) + "+" + std::to_string(r.length);
        // Ending at the buffer's end (exact-size heap buffers), then with room after.
        for (size_t size : {size_t{r.offset} + r.length, size_t{65536}}) {
            std::vector<uint8_t> block(size, 0);
            memcpy(block.data() + r.offset, bytes.data(), r.length);
            EXPECT_EQ(lookup(block), &a_) << what << " in " << size;
            for (uint32_t i = 0; i < r.length; ++i) {
                std::vector<uint8_t> changed = block;
                changed[r.offset + i] ^= 0x01;
                EXPECT_EQ(lookup(changed), nullptr) << what << " byte " << i << " in " << size;
            }
        }
        std::vector<uint8_t> short_block(r.offset + r.length - 1, 0);
        std::copy(bytes.begin(), bytes.end() - 1, short_block.begin() + r.offset);
        EXPECT_EQ(lookup(short_block), nullptr) << what << ", one byte short";
    }
}

TEST_F(SignatureIndex, FreeEmptiesTheIndex)
{
    for (uint32_t off : {0u, 100u, 257u})
        register_signature(off, "ustar", 5, check_n<1>, &a_);
    build_signature_index();
    ASSERT_EQ(groups().size(), 3u);
    free_signature_index();
    EXPECT_TRUE(groups().empty());
    std::vector<uint8_t> block(65536, 0);
    memcpy(block.data(), "ustar", 5);
    EXPECT_EQ(lookup(block), nullptr);
    free_signature_index();  // twice is harmless
    register_signature(0, "x", 1, check_n<1>, &a_);
    free_signature_registry();
    EXPECT_EQ(registry_size(), 0u);
}

TEST_F(SignatureIndex, StatisticsWithNoEnabledFormat)
{
    format_stats* stats = build_format_statistics(file_type_list);
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats[0].hint, nullptr);
    EXPECT_TRUE(groups().empty());
    std::vector<uint8_t> block(65536, 0);
    EXPECT_EQ(lookup(block), nullptr);
    free(stats);
}

TEST_F(SignatureIndex, StatisticsRegisterOnlyEnabledFormatsInListOrder)
{
    // Every signature in the index, with the format it belongs to.
    auto indexed = [] {
        std::vector<const signature_entry*> v;
        for (const signature_group* g = signature_index.next; g != &signature_index; g = g->next)
            for (const signature_entry& head : g->buckets)
                for (const signature_entry* e = head.next; e != &head; e = e->next)
                    v.push_back(e);
        return v;
    };

    // "tar" is disabled: its signatures stay out of the index.
    EnableAllFileTypes();
    SetFileTypeEnabled("tar", 0);
    format_stats* stats = build_format_statistics(file_type_list);
    size_t n = 0;
    while (stats[n].hint != nullptr)
        ++n;
    EXPECT_EQ(n, 35u);
    EXPECT_EQ(stats[0].hint, &txhdr_hint);
    EXPECT_EQ(stats[34].hint, &fatseg_hint);
    for (const signature_entry* e : indexed())
        EXPECT_NE(e->stats->hint, &tar_hint);
    free_signature_index();
    free(stats);

    // The deep-scan selection: 32 formats in list order, tar among them.
    EnableAllFileTypes();
    for (const char* ext : {"mft", "fat", "fatseg", "fatdir"})
        SetFileTypeEnabled(ext, 0);
    stats = build_format_statistics(file_type_list);
    n = 0;
    while (stats[n].hint != nullptr)
        ++n;
    EXPECT_EQ(n, 32u);
    free_signature_index();
    free(stats);

    // Tar alone: exactly its two signatures, at offset 257, logged through
    // the record-layer log.
    DisableAllFileTypes();
    SetFileTypeEnabled("tar", 1);
    FILE* log = tmpfile();
    ASSERT_NE(log, nullptr);
    FILE* old = log_set_stream(log);
    stats = build_format_statistics(file_type_list);
    log_set_stream(old);
    ASSERT_EQ(stats[0].hint, &tar_hint);
    EXPECT_EQ(stats[1].hint, nullptr);
    const format_stats* tar = &stats[0];
    EXPECT_EQ(groups(), std::vector<uint32_t>{257});
    EXPECT_EQ(bucket(257, 'u'), (std::vector<std::string>{"257:ustar" + std::string(1, '\0'),
                                                          "257:ustar  " + std::string(1, '\0')}));
    for (const signature_entry* e : indexed())
        EXPECT_EQ(e->stats, tar);

    rewind(log);
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, log), nullptr);
    EXPECT_STREQ(line, "2 first-level signatures enabled\n");
    fclose(log);
    free_signature_index();
    free(stats);
    EnableAllFileTypes();
}

// Every header check of every format on buffers that end exactly at the size
// it is given (heap blocks of that size, so that a read past them shows under
// the sanitizers): each signature at its offset where it fits, over zeros,
// 0xFF and noise. A check that accepts has its block check run on a window
// of exactly two 512-byte blocks.
TEST_F(CarveCore, ChecksReadNothingPastTheSizeTheyAreGiven)
{
    EnableAllFileTypes();
    format_stats* stats = build_format_statistics(file_type_list);
    std::vector<const signature_entry*> sigs;
    for (const signature_group* g = signature_index.next; g != &signature_index; g = g->next)
        for (const signature_entry& bucket : g->buckets)
            for (const signature_entry* e = bucket.next; e != &bucket; e = e->next)
                sigs.push_back(e);
    ASSERT_GT(sigs.size(), 100u);
    const uint32_t sizes[] = {0, 1, 8, 31, 32, 64, 100, 257, 300, 511, 512, 513, 1024, 4096};
    uint32_t noise = 12345;
    unsigned accepted = 0;
    for (const signature_entry* sig : sigs) {
        for (uint32_t size : sizes) {
            for (int fill = 0; fill < 3; ++fill) {
                std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
                for (uint32_t i = 0; i < size; ++i) {
                    noise = noise * 1103515245u + 12345u;
                    buffer[i] = fill == 0 ? 0 : fill == 1 ? 0xFF : static_cast<uint8_t>(noise >> 16);
                }
                if (static_cast<uint64_t>(sig->offset) + sig->length <= size)
                    memcpy(buffer.get() + sig->offset, sig->bytes, sig->length);
                for (uint32_t safe = 0; safe < 2; ++safe) {
                    carve_record current;
                    carve_record candidate;
                    memset(&current, 0, sizeof current);
                    memset(&candidate, 0, sizeof candidate);
                    clear_file_recovery(&current);
                    clear_file_recovery(&candidate);
                    candidate.carve_block_size = 512;
                    if (sig->check(buffer.get(), size, safe, &current, &candidate) == 0)
                        continue;
                    ++accepted;
                    ASSERT_NE(candidate.carved_ext, nullptr);
                    if (candidate.block_check == nullptr)
                        continue;
                    std::unique_ptr<uint8_t[]> window(new uint8_t[1024]());
                    memcpy(window.get() + 512, buffer.get(), std::min<uint32_t>(size, 512));
                    candidate.block_check(window.get(), 1024, &candidate);
                }
            }
        }
    }
    EXPECT_GT(accepted, 0u);
    free(stats);
}

// ---- record and checker helpers -------------------------------------------

TEST(CarveRecord, ClearEmptiesAllButStartExtentAndBlockSize)
{
    auto* r = static_cast<carve_record*>(malloc(sizeof(carve_record)));
    memset(r, 0xAB, sizeof *r);
    auto* extent = reinterpret_cast<space_extent*>(0x1000);
    r->start_extent = extent;
    r->carve_block_size = 4096;
    for (int round = 0; round < 2; ++round) {
        clear_file_recovery(r);
        EXPECT_STREQ(r->carved_name, "");
        EXPECT_TRUE(clist_empty(&r->blocks));
        EXPECT_EQ(r->blocks.prev, &r->blocks);
        EXPECT_EQ(r->blocks.first, 0u);
        EXPECT_EQ(r->blocks.last, 0u);
        EXPECT_EQ(r->blocks.tag, 0u);
        EXPECT_EQ(r->stats, nullptr);
        EXPECT_EQ(r->vfile, nullptr);
        EXPECT_EQ(r->file_time, 0u);
        EXPECT_EQ(r->carved_size, 0u);
        EXPECT_EQ(r->carved_ext, nullptr);
        EXPECT_EQ(r->min_size, 0u);
        EXPECT_EQ(r->valid_until, 0u);
        EXPECT_EQ(r->error_offset, 0u);
        EXPECT_EQ(r->extra_bytes, 0u);
        EXPECT_EQ(r->expected_size, 0u);
        EXPECT_EQ(r->block_check, nullptr);
        EXPECT_EQ(r->final_check, nullptr);
        EXPECT_EQ(r->rename_hook, nullptr);
        EXPECT_EQ(r->resume_offset, 0u);
        EXPECT_EQ(r->resume_state, 0);
        EXPECT_EQ(r->format_flags, 0u);
        EXPECT_EQ(r->size_fixed, 0u);
        EXPECT_EQ(r->start_extent, extent);
        EXPECT_EQ(r->carve_block_size, 4096u);
    }
    // Runs appended to a cleared record are freed by their owner.
    block_run_append(&r->blocks, 0, 511, 1);
    block_run_append(&r->blocks, 4096, 8191, 1);
    EXPECT_EQ(r->blocks.next->last, 511u);
    EXPECT_EQ(r->blocks.prev->first, 4096u);
    block_run_free_all(&r->blocks);
    EXPECT_TRUE(clist_empty(&r->blocks));
    free(r);
}

TEST(CarveRecord, StopAtExpectedSize)
{
    struct Row {
        uint64_t carved;
        uint64_t expected;
        uint32_t result;
        uint64_t carved_after;
    };
    // The judged block is the window's second half: 512 bytes from carved_size on.
    const Row rows[] = {
        {0, 0, BLOCK_STOP, 0},             // unknown size ends at the first call
        {512, 0, BLOCK_STOP, 0},
        {0, 600, BLOCK_CONTINUE, 0},
        {87, 600, BLOCK_CONTINUE, 87},     // the block ends one byte short of it
        {88, 600, BLOCK_STOP, 600},        // it ends with the block's last byte
        {512, 1000, BLOCK_STOP, 1000},     // it ends inside the block
        {199, 200, BLOCK_STOP, 200},
        {200, 200, BLOCK_STOP, 200},
        {4096, 1000, BLOCK_STOP, 1000},    // passed it: cut back to the expected size
    };
    uint8_t window[1024] = {};
    for (const Row& r : rows) {
        carve_record rec;
        clear_file_recovery(&rec);
        rec.carved_size = r.carved;
        rec.expected_size = r.expected;
        EXPECT_EQ(block_check_stop_at_expected(window, sizeof window, &rec), r.result) << r.carved;
        EXPECT_EQ(rec.carved_size, r.carved_after) << r.carved;
        EXPECT_EQ(rec.expected_size, r.expected) << r.carved;
        // A stop fixes the final size: the loop must not count the judged block.
        EXPECT_EQ(rec.size_fixed, r.result == BLOCK_STOP ? 1u : 0u) << r.carved;
    }
}

TEST(CarveRecord, StopAtAllZeroWindow)
{
    carve_record rec;
    clear_file_recovery(&rec);
    std::vector<uint8_t> window(1024, 0);
    EXPECT_EQ(block_check_until_zeros(window.data(), 1024, &rec), BLOCK_STOP);
    for (size_t at : {size_t{0}, size_t{511}, size_t{512}, size_t{1023}}) {
        window.assign(1024, 0);
        window[at] = 1;
        EXPECT_EQ(block_check_until_zeros(window.data(), 1024, &rec), BLOCK_CONTINUE) << at;
    }
}

TEST(CarveRecord, NameTextLosesCharactersThatLeaveOrBreakAName)
{
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"Report 2009", "Report 2009"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"C:\\Windows", "C__Windows"},
        {"a*b?c\"d<e>f|g", "a_b_c_d_e_f_g"},
        {"tab\there\nnl\x7f", "tab_here_nl\x7f"},
        {"照片-相册", "照片-相册"},  // UTF-8 bytes stay
        {"", ""},
    };
    for (const Row& r : rows) {
        std::string s = r.in;
        sanitize_name_text(&s[0]);
        EXPECT_EQ(s, r.out) << r.in;
    }
    sanitize_name_text(nullptr);
}

// A file in memory read like the virtual file layer reads: a read that passes
// the end gives nothing.
struct MemFile {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, uint32_t>> reads;
    int64_t fail_below = -1;  // reads at lower offsets fail
};

int64_t mem_read(void* context, uint64_t offset, uint8_t* buffer, uint32_t count)
{
    auto* f = static_cast<MemFile*>(context);
    f->reads.emplace_back(offset, count);
    if (static_cast<int64_t>(offset) < f->fail_below)
        return -1;
    if (offset + count > f->bytes.size())
        return 0;
    memcpy(buffer, f->bytes.data() + offset, count);
    return count;
}

TEST(FindBytesBackward, FindsTheLastOccurrenceBeforeTheEnd)
{
    const std::string footer = "%%EOF";
    struct Row {
        const char* what;
        uint64_t size;
        std::vector<uint64_t> at;  // where the footer is written
        uint64_t end;
        uint64_t found;
    };
    const Row rows[] = {
        {"none", 10000, {}, 10000, 0},
        {"single", 10000, {100}, 10000, 100},
        {"last of several", 20000, {100, 5000, 12000}, 20000, 12000},
        {"below the end given", 20000, {100, 5000, 12000}, 12000, 5000},
        {"straddles an aligned window", 12288, {4094}, 12288, 4094},
        {"straddles below an unaligned end", 5000, {4094}, 5000, 4094},
        {"straddles two windows deep down", 20000, {8190, 100}, 20000, 8190},
        {"ends exactly at the end", 9000, {8995}, 9000, 8995},
        {"crosses the end: not before it", 9000, {8997, 10}, 9000, 10},
        {"at offset 0 looks like none", 9000, {0}, 9000, 0},
        {"in the first window only", 100, {20}, 100, 20},
    };
    for (const Row& r : rows) {
        MemFile f;
        f.bytes.assign(r.size + 8, 'x');
        for (uint64_t a : r.at)
            memcpy(f.bytes.data() + a, footer.data(), footer.size());
        EXPECT_EQ(find_bytes_backward_with(r.end, u8(footer.c_str()), 5, mem_read, &f), r.found) << r.what;
    }
}

TEST(FindBytesBackward, WindowsAndFailures)
{
    MemFile f;
    f.bytes.assign(10000, 0);
    const uint8_t zeros[4] = {0, 0, 0, 0};
    const uint8_t tail[2] = {'Z', 0};
    f.bytes[8000] = 'Z';
    // The first window ends at the end given, the others are aligned.
    f.reads.clear();
    EXPECT_EQ(find_bytes_backward_with(10000, u8("nope"), 4, mem_read, &f), 0u);
    EXPECT_EQ(f.reads, (std::vector<std::pair<uint64_t, uint32_t>>{{8192, 1808}, {4096, 4096}, {0, 4096}}));

    // A footer ending in zeros is not matched against bytes past the end.
    std::vector<uint8_t> data(9000, 'x');
    data[8999] = 'Z';
    MemFile g{data, {}, -1};
    EXPECT_EQ(find_bytes_backward_with(9000, tail, 2, mem_read, &g), 0u);
    EXPECT_EQ(find_bytes_backward_with(10000, zeros, 4, mem_read, &f), 9996u);

    // A window that cannot be read ends the search: nothing lower is reported.
    MemFile h;
    h.bytes.assign(20000, 'x');
    memcpy(h.bytes.data() + 100, "END!", 4);
    h.fail_below = 4096;
    EXPECT_EQ(find_bytes_backward_with(20000, u8("END!"), 4, mem_read, &h), 0u);
    // An end past the file's size: the windows beyond give nothing, lower ones are searched.
    h.fail_below = -1;
    EXPECT_EQ(find_bytes_backward_with(30000, u8("END!"), 4, mem_read, &h), 100u);
    // Degenerate requests.
    EXPECT_EQ(find_bytes_backward_with(0, u8("END!"), 4, mem_read, &h), 0u);
    EXPECT_EQ(find_bytes_backward_with(20000, u8("END!"), 0, mem_read, &h), 0u);
}

// The same search and the rename helper over the virtual file layer: a carved
// file made of two separate source ranges.
class CarvedFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        disk_ = new KVDisk(mem_disk_new({}));
        kvset_source_disk(disk_);
    }
    void TearDown() override
    {
        kvcollect_descriptors();
        kvset_source_disk(nullptr);
        delete disk_;
    }

    // Writes `bytes` at file offset `at` of a file made of source ranges
    // [8192, 12288) and [40960, 45056).
    void put(uint64_t at, const char* bytes)
    {
        std::vector<uint8_t>& disk = mem_disk_state_of(disk_->GetDiskRecord())->bytes;
        for (size_t i = 0; bytes[i] != '\0'; ++i) {
            const uint64_t f = at + i;
            disk[f < 4096 ? 8192 + f : 40960 + (f - 4096)] = static_cast<uint8_t>(bytes[i]);
        }
    }
    kvfile_handle* open_file(const char* name)
    {
        kvfile_handle* h = kvfopen(name);
        kvappend_block(8192, 4096, h);
        kvappend_block(40960, 4096, h);
        return h;
    }

    KVDisk* disk_ = nullptr;
};

TEST_F(CarvedFile, FooterFoundAcrossSourceRanges)
{
    put(100, "%%EOF");
    put(4094, "%%EOF");  // straddles both a window boundary and the two source ranges
    put(6000, "%%EOF");
    kvfile_handle* h = open_file("f0000016.pdf");
    EXPECT_EQ(find_bytes_backward(h, 8192, u8("%%EOF"), 5), 6000u);
    EXPECT_EQ(find_bytes_backward(h, 4099, u8("%%EOF"), 5), 4094u);
    EXPECT_EQ(find_bytes_backward(h, 4098, u8("%%EOF"), 5), 100u);
    // A window past the file's end is skipped, not read at the position the
    // refused seek left behind (here 0, where another footer lies).
    kvfopen("f0000016.pdf");
    EXPECT_EQ(find_bytes_backward(h, 10000, u8("%%EOF"), 5), 6000u);
    EXPECT_EQ(find_bytes_backward(h, 8192, u8("absent"), 6), 0u);
    // An end far past the file's size: the file's own bytes are still searched.
    EXPECT_EQ(find_bytes_backward(h, (uint64_t{1} << 32) + 4096, u8("%%EOF"), 5), 6000u);
}

TEST_F(CarvedFile, FooterFoundPastTwoGiB)
{
    // A 3 GiB carved file made of 3072 runs of 1 MiB, alternately the first
    // and the third MiB of a 3 MiB disk; the footer lies 100 bytes into the
    // third MiB, so in every second run. Offsets of the file pass 2^31.
    mem_disk_options o;
    o.size = 3 << 20;
    KVDisk big(mem_disk_new(o));
    kvset_source_disk(&big);
    std::vector<uint8_t>& disk = mem_disk_state_of(big.GetDiskRecord())->bytes;
    std::fill(disk.begin(), disk.end(), 'x');
    memcpy(&disk[(2 << 20) + 100], "%%EOF", 5);
    kvfile_handle* h = kvfopen("f0000032.pdf");
    for (uint64_t run = 0; run < 3072; ++run)
        kvappend_block(run % 2 == 0 ? 0 : 2 << 20, 1 << 20, h);
    ASSERT_EQ(h->descriptor->GetDataSize(), uint64_t{3} << 30);
    const uint64_t last = (uint64_t{3071} << 20) + 100;
    EXPECT_EQ(find_bytes_backward(h, uint64_t{3} << 30, u8("%%EOF"), 5), last);
    EXPECT_EQ(find_bytes_backward(h, last + 4, u8("%%EOF"), 5), last - (2 << 20)) << "wholly before the end";
    EXPECT_EQ(find_bytes_backward(h, (uint64_t{2} << 30) + 4096, u8("%%EOF"), 5), (uint64_t{2047} << 20) + 100);
    kvcollect_descriptors();
    kvset_source_disk(disk_);
}

TEST_F(CarvedFile, RenameKeepsTheBaseNameAndCleansTheText)
{
    struct Row {
        const char* name;
        const char* text;
        const char* extension;
        const char* renamed;
    };
    const Row rows[] = {
        {"f0000016.doc", "x", nullptr, "f0000016_x.doc"},
        {"f0000024.doc", nullptr, "xls", "f0000024.xls"},
        {"f0000032.doc", "../a:b", "xls", "f0000032_.._a_b.xls"},
        {"f0000040.txt", "标题", nullptr, "f0000040_标题.txt"},
    };
    for (const Row& r : rows) {
        open_file(r.name);
        rename_carved_file(r.name, r.text, 99, 99, r.extension, 1);
        EXPECT_EQ(kvfopen(r.name)->descriptor->GetName(), r.renamed) << r.name;
    }
}

// ---- tar --------------------------------------------------------------------

// A member header as tar writes it: octal text fields, checksum over the
// header with the checksum field taken as blanks.
std::vector<uint8_t> tar_header(const char* magic_and_version, size_t magic_length, uint64_t size = 1000)
{
    std::vector<uint8_t> h(512, 0);
    auto put = [&](size_t at, const std::string& s) { memcpy(h.data() + at, s.data(), s.size()); };
    put(0, "notes.txt");
    put(100, "0000644");
    put(108, "0001750");
    put(116, "0001750");
    char field[16];
    snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
    put(124, field);
    put(136, "14247322710");
    h[156] = '0';
    memcpy(h.data() + 257, magic_and_version, magic_length);
    memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : h)
        sum += b;
    snprintf(field, sizeof field, "%06o", sum);
    put(148, field);
    h[155] = ' ';
    return h;
}

std::vector<uint8_t> posix_header(uint64_t size = 1000)
{
    return tar_header("ustar\0" "00", 8, size);
}

std::vector<uint8_t> gnu_header(uint64_t size = 1000)
{
    return tar_header("ustar  \0", 8, size);
}

// A GNU header changed by `edit`, its checksum made right again.
template <typename Edit>
std::vector<uint8_t> edited_header(uint64_t size, Edit edit)
{
    std::vector<uint8_t> h = gnu_header(size);
    edit(h.data());
    memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : h)
        sum += b;
    char field[16];
    snprintf(field, sizeof field, "%06o", sum);
    memcpy(h.data() + 148, field, 7);
    return h;
}

// The archive's bytes from tar blocks: a header, `n` blocks of member data
// ('d'), zero blocks, a block of other data ('x'), or a block of member data
// where the carving loop found another file's header ('h').
struct TarPiece {
    std::vector<uint8_t> header;  // empty: `count` blocks of `fill`
    uint8_t fill = 0;
    size_t count = 1;
};

TarPiece data(size_t n)
{
    return {{}, 'd', n};
}
TarPiece zeros(size_t n)
{
    return {{}, 0, n};
}
TarPiece other()
{
    return {{}, 'x', 1};
}
TarPiece foreign()
{
    return {{}, 'h', 1};
}

class Tar : public CarveCore {
protected:
    void SetUp() override
    {
        memset(&current_, 0, sizeof current_);
        clear_file_recovery(&current_);
        // Junk in the candidate shows what the check clears.
        memset(&candidate_, 0x5A, sizeof candidate_);
        candidate_.start_extent = nullptr;
    }

    int check(const std::vector<uint8_t>& b, uint32_t size)
    {
        return tar_header_check(b.data(), size, 0, &current_, &candidate_);
    }
    int check(const std::vector<uint8_t>& b)
    {
        return check(b, static_cast<uint32_t>(b.size()));
    }

    carve_record current_;
    carve_record candidate_;
};

TEST_F(Tar, HintIsTheListEntry)
{
    EXPECT_EQ(find_file_type("tar")->hint, &tar_hint);
    EXPECT_STREQ(tar_hint.description, "tar archive");
    EXPECT_EQ(tar_hint.min_header_distance, 512u);
    EXPECT_EQ(tar_hint.max_filesize, 2199023255551u);
    EXPECT_EQ(tar_hint.recover, 1);
}

TEST_F(Tar, MagicDecides)
{
    struct Row {
        const char* what;
        std::vector<uint8_t> header;
        int accepted;
    };
    std::vector<uint8_t> v7 = tar_header("\0\0\0\0\0\0\0\0", 8);
    std::vector<uint8_t> blank_then_zero = tar_header("ustar \0", 7);
    std::vector<uint8_t> no_zero = tar_header("ustarXX", 7);
    std::vector<uint8_t> upper = tar_header("USTAR\0" "00", 8);
    std::vector<uint8_t> posix_no_version = tar_header("ustar\0", 6);
    std::vector<uint8_t> bad_sum = posix_header();
    memcpy(bad_sum.data() + 148, "000000\0 ", 8);
    std::vector<uint8_t> bad_size = gnu_header();
    memcpy(bad_size.data() + 124, "zzzzzzzzzzz", 11);
    const Row rows[] = {
        {"POSIX", posix_header(), 1},
        {"POSIX without version digits", posix_no_version, 1},
        {"GNU", gnu_header(), 1},
        {"v7: no magic", v7, 0},
        {"ustar, blank, zero", blank_then_zero, 0},
        {"ustar without its zero", no_zero, 0},
        {"upper case", upper, 0},
        // The checksum and the size are not this check's business: the magic alone decides.
        {"wrong checksum", bad_sum, 1},
        {"size not octal", bad_size, 1},
        {"all zeros", std::vector<uint8_t>(512, 0), 0},
    };
    for (const Row& r : rows) {
        SetUp();
        EXPECT_EQ(check(r.header), r.accepted) << r.what;
    }
}

TEST_F(Tar, AcceptedHeaderClearsTheCandidateAndSetsTheWalk)
{
    auto* extent = reinterpret_cast<space_extent*>(0x2000);
    candidate_.start_extent = extent;
    candidate_.carve_block_size = 512;
    // An 8 GiB member (octal size field): the archive still has no expected size.
    ASSERT_EQ(check(posix_header(uint64_t{8} << 30)), 1);
    EXPECT_STREQ(candidate_.carved_ext, "tar");
    EXPECT_STREQ(candidate_.carved_name, "");
    EXPECT_EQ(candidate_.stats, nullptr);  // the caller sets it
    EXPECT_EQ(candidate_.expected_size, 0u);
    EXPECT_EQ(candidate_.min_size, 0u);
    EXPECT_EQ(candidate_.carved_size, 0u);
    EXPECT_NE(candidate_.block_check, nullptr);  // the walk of the member headers
    EXPECT_EQ(candidate_.rename_hook, nullptr);
    EXPECT_EQ(candidate_.file_time, 0u);
    EXPECT_EQ(candidate_.start_extent, extent);
    EXPECT_EQ(candidate_.carve_block_size, 512u);

    // A refused header leaves the candidate alone.
    std::vector<uint8_t> none(512, 0);
    candidate_.expected_size = 77;
    EXPECT_EQ(check(none), 0);
    EXPECT_EQ(candidate_.expected_size, 77u);
}

TEST_F(Tar, NoNewArchiveInsideAnOpenOne)
{
    format_stats tar{&tar_hint};
    format_stats zip{&zip_hint};
    const std::vector<uint8_t> h = posix_header();
    current_.stats = &tar;
    EXPECT_EQ(check(h), 0);
    EXPECT_EQ(check(gnu_header()), 0);
    current_.stats = &zip;  // another format's file may be interrupted
    EXPECT_EQ(check(h), 1);
    current_.stats = nullptr;
    EXPECT_EQ(check(h), 1);
    EXPECT_EQ(tar_header_check(h.data(), 512, 0, nullptr, &candidate_), 1);
}

TEST_F(Tar, ReadsOnlyTheMagicBytes)
{
    // Heap buffers that end right after the bytes read: anything further
    // would show under the sanitizers.
    const std::vector<uint8_t> posix = posix_header();
    const std::vector<uint8_t> gnu = gnu_header();
    struct Row {
        const std::vector<uint8_t>* header;
        uint32_t size;
        int accepted;
    };
    const Row rows[] = {
        {&posix, 263, 1}, {&posix, 262, 0}, {&gnu, 265, 1}, {&gnu, 264, 0}, {&posix, 0, 0},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> cut(r.header->begin(), r.header->begin() + r.size);
        SetUp();
        EXPECT_EQ(tar_header_check(cut.data(), r.size, 0, &current_, &candidate_), r.accepted) << r.size;
    }
}

struct WalkCase {
    const char* what;
    std::vector<TarPiece> pieces;
    uint64_t end;  // the archive's size; UINT64_MAX: not ended within the bytes
};

// The walk as the carving loop drives it: one block per call, the previous
// block before it, carved_size counting the blocks before the judged one; a
// block that begins with 'h' in member data, where the loop looks for
// headers, holds another file's header. Bytes that end before the archive
// does are finished as the loop finishes a file at the end of the disk.
uint64_t walk(const std::vector<uint8_t>& bytes, uint32_t b, const std::vector<uint8_t>& first_header)
{
    carve_record r;
    clear_file_recovery(&r);
    format_stats tar{&tar_hint};
    if (tar_header_check(first_header.data(), 512, 0, nullptr, &r) != 1)
        return UINT64_MAX;
    r.stats = &tar;
    std::vector<uint8_t> padded(b, 0);
    padded.insert(padded.end(), bytes.begin(), bytes.end());
    padded.resize(b + (bytes.size() + b - 1) / b * b, 0);
    for (uint64_t at = 0; at < bytes.size(); at += b) {
        if (bytes[at] == 'h' && tar_foreign_header_due(&r))
            tar_note_foreign_header(&r);
        const uint32_t status = r.block_check(padded.data() + at, 2 * b, &r);
        if (status == BLOCK_STOP)
            return r.size_fixed != 0 ? r.carved_size : UINT64_MAX - 1;
        r.carved_size += b;
    }
    tar_end_cut_short(&r);
    return r.size_fixed != 0 ? r.carved_size : UINT64_MAX;
}

TEST_F(Tar, WalksTheMemberHeadersToTheArchiveEnd)
{
    const auto dir = edited_header(1000, [](uint8_t* h) { h[156] = '5'; });  // a folder: no data
    const auto link = edited_header(1000, [](uint8_t* h) { h[156] = '2'; });
    const auto binary = edited_header(0, [](uint8_t* h) {  // 600 bytes, as tar writes sizes of 8 GiB and more
        memset(h + 124, 0, 12);
        h[124] = 0x80;
        h[134] = 600 >> 8;
        h[135] = 600 & 0xff;
    });
    const auto sparse = edited_header(1000, [](uint8_t* h) { h[156] = 'S'; h[482] = 1; });
    std::vector<uint8_t> extension(512, 0);
    extension[0] = '1';  // a sparse map entry; byte 504 is 0: the last extension header
    std::vector<uint8_t> bad_sum = gnu_header(600);
    bad_sum[0] ^= 1;
    const std::vector<uint8_t> next = gnu_header(100);  // the next archive's first header
    const WalkCase cases[] = {
        {"padded to the record, then other data",
         {{gnu_header(1000)}, data(2), zeros(2), zeros(15), other()}, 10240},
        {"padded to the record, then zeros", {{gnu_header(1000)}, data(2), zeros(2), zeros(30)}, 10240},
        {"the next archive right after the two zero blocks",
         {{gnu_header(1000)}, data(2), zeros(2), {next}, data(1)}, 2560},
        {"padding cut short by other data", {{gnu_header(1000)}, data(2), zeros(3), other()}, 3072},
        {"the two zero blocks end the record", {{gnu_header(8704)}, data(17), zeros(2), other()}, 10240},
        {"members one after the other", {{gnu_header(1)}, data(1), {posix_header(513)}, data(2), zeros(2), {next}},
         3584},
        {"member data that looks like zeros and headers",
         {{gnu_header(2048)}, zeros(2), {next}, data(1), zeros(2), {next}}, 3584},
        {"a folder and a link carry no data", {{dir}, {link}, {gnu_header(10)}, data(1), zeros(2), {next}}, 3072},
        {"a binary size field", {{binary}, data(2), zeros(2), {next}}, 2560},
        {"a sparse member and its extension header", {{sparse}, {extension}, data(2), zeros(2), {next}}, 3072},
        {"a lone zero block ends it", {{gnu_header(1000)}, data(2), zeros(1), {next}}, 2048},
        {"a damaged header ends it", {{gnu_header(1000)}, data(2), {bad_sum}, data(2)}, 1536},
        {"a damaged first header: nothing", {{bad_sum}, data(2)}, 0},
        {"no end within the bytes", {{gnu_header(100000)}, data(8)}, UINT64_MAX},
        // Cut short in the second member, whose data from 16 KiB on is
        // another file's: the archive ends with its first member, whatever
        // lies where the second member's data would end (other data, the
        // zeros of an archive's end, or nothing left to read).
        {"cut short, another file in the last member's data, then other data",
         {{gnu_header(7000)}, data(14), {gnu_header(20000)}, data(16), foreign(), data(23), other()}, 7680},
        {"cut short, another file in the last member's data, then zeros",
         {{gnu_header(7000)}, data(14), {gnu_header(20000)}, data(16), foreign(), data(23), zeros(4), {next}}, 7680},
        {"cut short, another file in the last member's data, the bytes end",
         {{gnu_header(7000)}, data(14), {gnu_header(20000)}, data(16), foreign(), data(4)}, 7680},
        {"cut short in the first member: ends where the other file begins",
         {{gnu_header(20000)}, data(15), foreign(), data(24), other()}, 8192},
        // A header in member data that the next member's header follows is
        // the member's own (a picture inside a document, an archive in an
        // archive), and so is one where the member's data begins.
        {"a file inside a member that the next one follows",
         {{gnu_header(7000)}, data(14), {gnu_header(20000)}, data(16), foreign(), data(23), {gnu_header(100)},
          data(1), zeros(2), {next}},
         30720},
        {"a file that begins the member's data",
         {{gnu_header(7000)}, data(14), {gnu_header(20000)}, foreign(), data(39), zeros(4), {next}}, 30720},
    };
    for (const WalkCase& c : cases) {
        std::vector<uint8_t> bytes;
        for (const TarPiece& p : c.pieces) {
            if (!p.header.empty())
                bytes.insert(bytes.end(), p.header.begin(), p.header.end());
            else
                bytes.insert(bytes.end(), p.count * 512, p.fill);
        }
        for (uint32_t b : {512u, 4096u, 8192u})
            EXPECT_EQ(walk(bytes, b, c.pieces.front().header), c.end) << c.what << ", blocks of " << b;
    }
}

TEST_F(Tar, FoundThroughTheIndex)
{
    SetFileTypeEnabled("tar", 1);
    SetFileTypeEnabled("jpg", 1);
    format_stats* stats = build_format_statistics(file_type_list);
    ASSERT_EQ(stats[1].hint, &tar_hint);

    std::vector<uint8_t> block(65536, 0);
    for (const std::vector<uint8_t>& h : {posix_header(), gnu_header()}) {
        memcpy(block.data(), h.data(), h.size());
        clear_file_recovery(&current_);
        EXPECT_EQ(signature_lookup(block.data(), 65536, 0, &current_, &candidate_), &stats[1]);
        EXPECT_STREQ(candidate_.carved_ext, "tar");
        // The next member of an open archive starts nothing.
        current_.stats = &stats[1];
        EXPECT_EQ(signature_lookup(block.data(), 65536, 0, &current_, &candidate_), nullptr);
    }
    // The magic somewhere else in the block is no header.
    std::vector<uint8_t> moved(65536, 0);
    memcpy(moved.data() + 1, posix_header().data(), 512);
    clear_file_recovery(&current_);
    EXPECT_EQ(signature_lookup(moved.data(), 65536, 0, &current_, &candidate_), nullptr);
    free(stats);
}

}  // namespace
