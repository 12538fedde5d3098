// The lost-partition search: its probe locations on a sparse disk of our own,
// and what it finds in copies of the fixture images whose table was wiped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "arch.h"
#include "common.h"
#include "disk_cache.h"
#include "fixture_layout.h"
#include "mem_disk.h"
#include "part_search.h"
#include "task_hooks.h"
#include "command.h"

namespace {

const std::string kImages = KV_IMAGE_DIR;
constexpr uint64_t kMiB = 1048576;

// ---- What the search reports through the task hooks ----

struct Recorder {
    std::vector<std::string> status;
    std::vector<std::string> detail;
    std::vector<uint64_t> total;
    std::vector<uint64_t> done;
    std::vector<int> stoppable;
    int stop = 0;
};

Recorder* g_rec = nullptr;

class RecordingHooks {
public:
    RecordingHooks()
    {
        g_rec = &rec;
        static const task_hooks hooks = {
            [](const char* t) { g_rec->status.emplace_back(t); },
            [](const char* t) { g_rec->detail.emplace_back(t); },
            [](uint64_t v) { g_rec->total.push_back(v); },
            [](uint64_t v) { g_rec->done.push_back(v); },
            [] { return g_rec->stop; },
            [](int v) { g_rec->stop = v; },
            [](int v) { g_rec->stoppable.push_back(v); },
        };
        task_hooks_install(&hooks);
    }
    ~RecordingHooks()
    {
        task_hooks_install(nullptr);
        g_rec = nullptr;
    }
    RecordingHooks(const RecordingHooks&) = delete;
    RecordingHooks& operator=(const RecordingHooks&) = delete;

    // The locations visited: every done value between the first 0 and the last.
    std::vector<uint64_t> visited() const
    {
        if (rec.done.size() < 2)
            return {};
        return {rec.done.begin() + 1, rec.done.end() - 1};
    }
    size_t details(const std::string& text) const
    {
        return static_cast<size_t>(std::count(rec.detail.begin(), rec.detail.end(), text));
    }

    Recorder rec;
};

// ---- A sparse disk: zeros with a few sectors placed, logging every read ----

struct SparseData {
    uint64_t size = 0;
    bool zeros_past_end = false;  // else reads past the end come back short
    std::map<uint64_t, std::vector<uint8_t>> placed;
    std::vector<uint64_t> pread_log;
    std::vector<uint64_t> fast_log;
};

SparseData* sparse(disk_record* d) { return static_cast<SparseData*>(d->data); }

int sparse_fill(disk_record* d, void* buffer, uint32_t count, uint64_t offset)
{
    const SparseData* s = sparse(d);
    auto* out = static_cast<uint8_t*>(buffer);
    memset(out, 0, count);
    for (const auto& [at, bytes] : s->placed) {
        const uint64_t begin = std::max(at, offset);
        const uint64_t end = std::min(at + bytes.size(), offset + count);
        if (begin < end)
            memcpy(out + (begin - offset), bytes.data() + (begin - at), end - begin);
    }
    if (s->zeros_past_end)
        return static_cast<int>(count);
    return offset >= s->size ? 0 : static_cast<int>(std::min<uint64_t>(count, s->size - offset));
}

int sparse_pread(disk_record* d, void* buffer, uint32_t count, uint64_t offset)
{
    sparse(d)->pread_log.push_back(offset);
    return sparse_fill(d, buffer, count, offset);
}

const void* sparse_read_fast(disk_record* d, void* buffer, uint32_t count, uint64_t offset)
{
    sparse(d)->fast_log.push_back(offset);
    return sparse_fill(d, buffer, count, offset) == static_cast<int>(count) ? buffer : nullptr;
}

int sparse_nowrite(disk_record*, const void*, uint32_t, uint64_t) { return -1; }
int sparse_sync(disk_record*) { return 0; }
int sparse_clean(disk_record* d)
{
    delete sparse(d);
    d->data = nullptr;
    return 0;
}
const char* sparse_description(disk_record* d)
{
    snprintf(d->description_text, sizeof d->description_text, "Sparse disk %s", d->device);
    return d->description_text;
}

DiskPtr sparse_disk(const arch_record* arch, uint64_t size, uint32_t sector_size = 512, uint32_t heads = 255,
                    uint32_t sectors = 63)
{
    auto* d = static_cast<disk_record*>(alloc_zeroed_or_exit(sizeof(disk_record)));
    d->device = strdup("sparse");
    auto* data = new SparseData;
    data->size = size;
    d->data = data;
    d->sector_size = sector_size;
    d->geom = {0, heads, sectors};
    const uint64_t cylinder = uint64_t{heads} * sectors * sector_size;
    if (cylinder != 0)
        d->geom.cylinder = static_cast<uint32_t>(size / cylinder);
    d->disk_size = d->real_size = size;
    d->arch = arch;
    d->description = d->description_short = sparse_description;
    d->read_fast = sparse_read_fast;
    d->pread = sparse_pread;
    d->pwrite = sparse_nowrite;
    d->sync = sparse_sync;
    d->clean = sparse_clean;
    return DiskPtr(d);
}

std::vector<uint8_t> read_file(const std::string& path, uint64_t offset, size_t count)
{
    std::vector<uint8_t> v(count);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count));
    return in ? v : std::vector<uint8_t>{};
}

struct Part {
    uint64_t offset;
    uint64_t size;
    uint32_t upart_type;
    bool operator==(const Part& o) const
    {
        return std::tie(offset, size, upart_type) == std::tie(o.offset, o.size, o.upart_type);
    }
};

std::ostream& operator<<(std::ostream& os, const Part& p)
{
    return os << "{" << p.offset << ", " << p.size << ", " << upart_type_name(p.upart_type) << "}";
}

// The list's partitions; every one must be a deleted partition of `arch`.
std::vector<Part> parts_of(const partition_list_node* list, const arch_record* arch)
{
    std::vector<Part> out;
    for (const partition_list_node* n = list; n != nullptr; n = n->next) {
        EXPECT_EQ(n->part->status, STATUS_DELETED);
        EXPECT_EQ(n->part->arch, arch);
        out.push_back({n->part->part_offset, n->part->part_size, n->part->upart_type});
    }
    return out;
}

std::string found_text(const char* kind, double gib, const char* stop)
{
    char t[128];
    snprintf(t, sizeof t, "搜索到一个%s分区. 大小为 %f GB%s", kind, gib, stop);
    return t;
}

// ---- A private copy of a fixture image ----

class ImageCopy {
public:
    ImageCopy(const std::string& image, uint64_t truncate_to = 0)
    {
        char name[] = "/tmp/kv_search_XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0)
            close(fd);
        std::error_code ec;
        std::filesystem::copy_file(kImages + "/" + image, path_, std::filesystem::copy_options::overwrite_existing,
                                   ec);
        if (!ec && truncate_to != 0)
            std::filesystem::resize_file(path_, truncate_to, ec);
        ok_ = !ec;
    }
    ~ImageCopy() { unlink(path_.c_str()); }
    ImageCopy(const ImageCopy&) = delete;
    ImageCopy& operator=(const ImageCopy&) = delete;

    void zero_sector(uint64_t offset)
    {
        std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
        const std::vector<char> zeros(512, 0);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(zeros.data(), 512);
    }

    // Opened as the engine opens a listed disk: through the read cache.
    DiskPtr open() const
    {
        if (!ok_)
            return nullptr;
        disk_record* raw = file_test_availability_win32(path_.c_str(), 0, &arch_intel, DISK_MODE_READAHEAD_32K);
        if (raw == nullptr)
            return nullptr;
        disk_record* disk = disk_cache_wrap(raw, DISK_MODE_READAHEAD_32K);
        disk->arch = &arch_intel;
        return DiskPtr(disk);
    }

private:
    std::string path_;
    bool ok_ = false;
};

// The record layer's log, captured while it lives.
class LogCapture {
public:
    LogCapture() : file_(tmpfile()) { previous_ = log_set_stream(file_); }
    ~LogCapture()
    {
        log_set_stream(previous_);
        if (file_)
            fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const
    {
        fflush(file_);
        rewind(file_);
        std::string s;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            s.append(buf, n);
        return s;
    }

private:
    FILE* file_;
    FILE* previous_;
};

}  // namespace

// ---- Generators and candidates ----

TEST(LocationGenerators, AddMergesProgressionsItCovers)
{
    using G = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Case {
        const char* what;
        G before;
        std::pair<uint64_t, uint64_t> added;
        G after;
    };
    const Case cases[] = {
        {"into an empty table", {}, {0, 63}, {{0, 63}}},
        {"same start, finer step widens", {{0, 126}}, {0, 63}, {{0, 63}}},
        {"same start, coarser step is covered", {{0, 63}}, {0, 126}, {{0, 63}}},
        {"same step, earlier start in phase extends", {{126, 63}}, {0, 63}, {{0, 63}}},
        {"same step, later start in phase is covered", {{0, 63}}, {126, 63}, {{0, 63}}},
        {"same step, other phase", {{0, 63}}, {1, 63}, {{0, 63}, {1, 63}}},
        {"unrelated steps", {{0, 32256}}, {0, 1048576}, {{0, 32256}, {0, 1048576}}},
        {"first matching generator wins", {{0, 64}, {0, 32}}, {0, 16}, {{0, 16}, {0, 32}}},
        {"step 0 would never advance", {{0, 63}}, {5, 0}, {{0, 63}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        location_generator_table t{};
        for (auto [start, step] : c.before)
            t.gen[t.count++] = {start, step};
        location_generator_add(&t, c.added.first, c.added.second);
        G got;
        for (unsigned i = 0; i < t.count; ++i)
            got.emplace_back(t.gen[i].start, t.gen[i].step);
        EXPECT_EQ(got, c.after);
    }
}

TEST(LocationGenerators, TableHoldsAtMost128)
{
    location_generator_table t{};
    for (uint64_t i = 0; i < 200; ++i)
        location_generator_add(&t, i, 1000 + i);
    EXPECT_EQ(t.count, kMaxLocationGenerators);
    EXPECT_EQ(t.gen[127].start, 127u);
}

TEST(LocationGenerators, NextIsTheSmallestStartAboveTheLocation)
{
    location_generator_table t{};
    EXPECT_EQ(location_generator_next(&t, 0), UINT64_MAX);

    location_generator_add(&t, 0, 63);
    location_generator_add(&t, 16064, 16065);
    EXPECT_EQ(location_generator_next(&t, 0), 63u);
    EXPECT_EQ(location_generator_next(&t, 63), 126u);
    EXPECT_EQ(location_generator_next(&t, 16000), 16002u);  // 254 * 63
    EXPECT_EQ(location_generator_next(&t, 16002), 16064u);
    EXPECT_EQ(location_generator_next(&t, 16064), 16065u);
    EXPECT_EQ(t.gen[1].start, 32129u);
    EXPECT_EQ(location_generator_next(&t, 100000), 100044u);  // a jump over many terms
}

TEST(LocationGenerators, StartsNearTheTopSaturateInsteadOfWrapping)
{
    location_generator_table t{};
    location_generator_add(&t, UINT64_MAX - 10, 100);
    EXPECT_EQ(location_generator_next(&t, UINT64_MAX - 5), UINT64_MAX);
    EXPECT_EQ(location_generator_next(&t, UINT64_MAX), UINT64_MAX);
}

TEST(SearchCandidates, SortedDistinctCappedAndDroppedFromTheFront)
{
    search_candidates c{};
    for (uint64_t o : {9, 3, 5, 3, 9})
        search_candidates_add(&c, o);
    ASSERT_EQ(c.count, 3u);
    EXPECT_EQ(std::vector<uint64_t>(c.offset, c.offset + c.count), (std::vector<uint64_t>{3, 5, 9}));
    search_candidates_drop_through(&c, 5);
    EXPECT_EQ(std::vector<uint64_t>(c.offset, c.offset + c.count), (std::vector<uint64_t>{9}));
    search_candidates_drop_through(&c, 4);
    EXPECT_EQ(c.count, 1u);

    search_candidates full{};
    for (uint64_t o = 0; o < 2000; ++o)
        search_candidates_add(&full, 10 + o);
    EXPECT_EQ(full.count, kMaxSearchCandidates);
    search_candidates_add(&full, 1);  // even in front: a full list takes nothing
    EXPECT_EQ(full.offset[0], 10u);
    EXPECT_EQ(full.offset[kMaxSearchCandidates - 1], 10u + kMaxSearchCandidates - 1);
}

// ---- The walk over a sparse disk ----

// Intel, 512-byte sectors, 255 heads, 63 sectors, 1 MiB steps, no known
// partitions, on a 20 MiB disk whose reads fail past its end.
TEST(SearchWalk, WorkedExampleOnAnIntelDisk)
{
    RecordingHooks hooks;
    DiskPtr disk = sparse_disk(&arch_intel, 20 * kMiB);
    EXPECT_EQ(search_part_api(disk.get(), nullptr, 0, 0, 0, 1, 1), nullptr);

    const uint64_t cylinder = 16065;                 // sectors
    const uint64_t end_sector = 20 * kMiB / 512;     // 40960, a 1 MiB boundary
    const uint64_t search_end = 3 * cylinder * 512;  // whole cylinders above the size
    std::set<uint64_t> expected = {1, 32, 34, 63, 1008, 1071, 2048, 15120, 15183, 16065, 16128};
    std::set<uint64_t> backups;
    for (uint64_t s = 63; s <= end_sector; s += 63)
        expected.insert(s);
    for (uint64_t s = 2048; s <= end_sector; s += 2048) {
        expected.insert({s - 1, s});
        backups.insert(s - 1);
    }
    for (uint64_t s = cylinder - 1; s <= end_sector; s += cylinder) {
        expected.insert(s);
        backups.insert(s);
    }
    // The walk ends at the first location whose read fails at the disk's end.
    expected.erase(expected.upper_bound(end_sector), expected.end());

    std::vector<uint64_t> sectors;
    for (uint64_t o : hooks.visited()) {
        EXPECT_EQ(o % 512, 0u);
        sectors.push_back(o / 512);
    }
    ASSERT_GE(sectors.size(), 7u);
    EXPECT_EQ(std::vector<uint64_t>(sectors.begin(), sectors.begin() + 7),
              (std::vector<uint64_t>{1, 32, 34, 63, 126, 189, 252}));
    EXPECT_EQ(sectors, std::vector<uint64_t>(expected.begin(), expected.end()));
    // One boot-record read per location, nothing else.
    EXPECT_EQ(sparse(disk.get())->pread_log, hooks.visited());

    std::vector<uint64_t> backup_offsets;
    for (uint64_t s : backups)
        backup_offsets.push_back(s * 512);
    EXPECT_EQ(sparse(disk.get())->fast_log, backup_offsets);

    EXPECT_EQ(hooks.rec.status, std::vector<std::string>{"正在努力搜索分区痕迹"});
    EXPECT_EQ(hooks.rec.total, (std::vector<uint64_t>{1, search_end}));
    EXPECT_EQ(hooks.rec.done.front(), 0u);
    EXPECT_EQ(hooks.rec.done.back(), search_end);
    EXPECT_EQ(hooks.rec.stoppable, std::vector<int>{1});
    EXPECT_TRUE(hooks.rec.detail.empty());
}

TEST(SearchWalk, EmptyDiskIsWalkedToTheSearchEnd)
{
    const uint64_t search_end = 16065 * 512;  // one cylinder above a 4 MiB disk
    for (const arch_record* arch : {&arch_intel, &arch_gpt, &arch_none}) {
        SCOPED_TRACE(arch->name);
        RecordingHooks hooks;
        DiskPtr disk = sparse_disk(arch, 4 * kMiB);
        sparse(disk.get())->zeros_past_end = true;
        EXPECT_EQ(search_part(disk.get(), nullptr, 0, 0, 0, 1, 1), nullptr);
        ASSERT_GE(hooks.rec.done.size(), 3u);
        EXPECT_EQ(hooks.rec.total.back(), search_end);
        EXPECT_EQ(hooks.rec.done.back(), search_end);
        // The last cylinder's last sector is the last location below the end.
        EXPECT_EQ(hooks.rec.done[hooks.rec.done.size() - 2], search_end - 512);
        const std::vector<uint64_t> visited = hooks.visited();
        EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));
        EXPECT_EQ(std::adjacent_find(visited.begin(), visited.end()), visited.end());
    }
}

TEST(SearchWalk, FirstLocationByTableKindAndStopBeforeTheStart)
{
    struct Case {
        const arch_record* arch;
        uint32_t sector_size;
        uint64_t first;
    };
    const Case cases[] = {
        {&arch_intel, 512, 512}, {&arch_none, 512, 0}, {&arch_gpt, 512, 17408},
        {&arch_intel, 4096, 4096}, {&arch_none, 4096, 0}, {&arch_gpt, 4096, 24576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.arch->name) + " " + std::to_string(c.sector_size));
        RecordingHooks hooks;
        hooks.rec.stop = 1;
        DiskPtr disk = sparse_disk(c.arch, 64 * kMiB, c.sector_size);
        EXPECT_EQ(search_part(disk.get(), nullptr, 0, 0, 0, 1, 1), nullptr);
        EXPECT_EQ(hooks.visited(), std::vector<uint64_t>{c.first});
        EXPECT_EQ(sparse(disk.get())->pread_log, std::vector<uint64_t>{c.first});
        EXPECT_EQ(hooks.rec.stop, 0) << "the request is cleared";
        EXPECT_EQ(hooks.rec.done.back(), hooks.rec.total.back());
    }
}

TEST(SearchWalk, StoppedSearchReturnsWhatItFound)
{
    const std::vector<uint8_t> boot = read_file(kImages + "/ntfs.img", 0, 512);
    ASSERT_EQ(boot.size(), 512u);
    RecordingHooks hooks;
    hooks.rec.stop = 1;
    DiskPtr disk = sparse_disk(&arch_none, 16 * kMiB);
    sparse(disk.get())->placed[0] = boot;
    ListPtr found(search_part(disk.get(), nullptr, 0, 0, 0, 1, 1));
    EXPECT_EQ(parts_of(found.get(), &arch_none), (std::vector<Part>{{0, 16 * kMiB, UP_NTFS}}));
    EXPECT_EQ(hooks.visited(), std::vector<uint64_t>{0});
    EXPECT_EQ(hooks.rec.stop, 0);
}

TEST(SearchWalk, DiskWithoutGeometryIsRefused)
{
    const std::tuple<uint32_t, uint32_t, uint32_t> cases[] = {{0, 255, 63}, {512, 0, 63}, {512, 255, 0}};
    for (auto [ss, heads, sectors] : cases) {
        SCOPED_TRACE(std::to_string(ss) + "/" + std::to_string(heads) + "/" + std::to_string(sectors));
        RecordingHooks hooks;
        DiskPtr disk = sparse_disk(&arch_intel, 4 * kMiB, ss, heads, sectors);
        EXPECT_EQ(search_part(disk.get(), nullptr, 0, 0, 0, 1, 1), nullptr);
        EXPECT_TRUE(sparse(disk.get())->pread_log.empty());
        EXPECT_TRUE(hooks.rec.done.empty());
    }
}

TEST(SearchWalk, FullCandidateListTakesNoMoreButGeneratorsStillRun)
{
    // 1100 known partitions at odd offsets, which no generator reaches.
    partition_list_node* known = nullptr;
    for (uint64_t k = 1100; k >= 1; --k) {
        partition_record* p = part_record_new(&arch_intel);
        p->part_offset = k * 512 + 1;
        partition_list_node* n = part_list_node_new(p);
        n->next = known;
        if (known)
            known->prev = n;
        known = n;
    }
    ListPtr known_owner(known);
    RecordingHooks hooks;
    DiskPtr disk = sparse_disk(&arch_intel, kMiB);
    EXPECT_EQ(search_part(disk.get(), known, 0, 0, 0, 1, 1), nullptr);

    const std::vector<uint64_t> v = hooks.visited();
    const std::set<uint64_t> visited(v.begin(), v.end());
    EXPECT_EQ(visited.count(1023 * 512 + 1), 1u);
    EXPECT_EQ(visited.count(1024 * 512 + 1), 0u);
    EXPECT_EQ(visited.count(32 * 512), 0u) << "the usual starts came after the list was full";
    for (uint64_t o = 63 * 512; o < kMiB; o += 63 * 512)
        EXPECT_EQ(visited.count(o), 1u) << o;
    EXPECT_EQ(visited.count(kMiB - 512), 1u);
    EXPECT_EQ(visited.count(kMiB), 1u);
}

// An NTFS backup boot sector placed where it is the last sector of a 16 MiB
// volume: kept only when the volume starts at or after the first location.
TEST(SearchWalk, BackupFoundVolumeBeforeTheStartLocationIsDropped)
{
    const std::vector<uint8_t> boot = read_file(kImages + "/ntfs.img", 0, 512);
    ASSERT_EQ(boot.size(), 512u);
    struct Case {
        const arch_record* arch;
        uint64_t volume_start;
        bool kept;
    };
    const Case cases[] = {
        {&arch_intel, 0, false},   // the table's own sector
        {&arch_intel, kMiB, true},
        {&arch_gpt, 1024, false},  // inside the header and entry array
        {&arch_gpt, 17408, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.arch->name) + " " + std::to_string(c.volume_start));
        RecordingHooks hooks;
        const uint64_t backup_at = c.volume_start + 16 * kMiB - 512;
        DiskPtr disk = sparse_disk(c.arch, backup_at + 512);
        sparse(disk.get())->placed[backup_at] = boot;
        ListPtr found(search_part(disk.get(), nullptr, 0, 0, 0, 1, 1));
        EXPECT_EQ(hooks.details(found_text("", 0.015625, ".")), 1u);
        if (c.kept) {
            EXPECT_EQ(parts_of(found.get(), c.arch), (std::vector<Part>{{c.volume_start, 16 * kMiB, UP_NTFS}}));
            ASSERT_NE(found, nullptr);
            EXPECT_STREQ(found->part->info, "NTFS found using backup sector!");
            EXPECT_EQ(found->part->sb_offset, 16 * kMiB - 512);
        } else {
            EXPECT_EQ(found, nullptr);
        }
    }
}

TEST(SearchLog, PartitionsPastTheDiskEnd)
{
    DiskPtr disk = sparse_disk(&arch_intel, 30 * kMiB);
    auto node = [](uint64_t offset, uint64_t size) {
        partition_record* p = part_record_new(&arch_intel);
        p->part_offset = offset;
        p->part_size = size;
        return part_list_node_new(p);
    };
    ListPtr one(node(17 * kMiB, 16 * kMiB));
    ListPtr two(node(17 * kMiB, 16 * kMiB));
    two->next = node(20 * kMiB, 40 * kMiB);
    two->next->prev = two.get();
    const std::string head =
        "Sparse disk sparse\n"
        "Check the harddisk size: HD jumpers settings, BIOS detection...\n";
    const std::pair<const partition_list_node*, std::string> cases[] = {
        {one.get(), head + "The harddisk (31 MB / 30 MiB) seems too small! (< 34 MB / 32 MiB)\n"
                           "The following partition can't be recovered:\n"},
        {two.get(), head + "The harddisk (31 MB / 30 MiB) seems too small! (< 62 MB / 59 MiB)\n"
                           "The following partitions can't be recovered:\n"},
    };
    for (const auto& [list, text] : cases) {
        LogCapture log;
        log_partitions_past_disk_end(disk.get(), list);
        EXPECT_EQ(log.text(), text);
    }
}

// ---- Copies of the fixture images with their table wiped ----

// mbr.img without its master boot record: the FAT16 and NTFS primaries and the
// FAT32 logical come back from their boot sectors, the NTFS one a second time
// from its backup without being listed twice. The NTFS backup at 33 MiB - 512
// is a boot sector too, but its identical first sector 16 MiB earlier shows
// that it is the backup: it makes no volume of its own.
TEST(SearchImages, LostIntelTable)
{
    ImageCopy copy("mbr.img");
    copy.zero_sector(0);
    DiskPtr disk = copy.open();
    ASSERT_NE(disk, nullptr);
    RecordingHooks hooks;
    const auto t0 = std::chrono::steady_clock::now();
    ListPtr found(search_part_api(disk.get(), nullptr, 0, 0, 0, 1, 1));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("search_ms", static_cast<int>(ms));
    printf("search over %llu bytes: %lld ms\n", static_cast<unsigned long long>(disk->disk_size),
           static_cast<long long>(ms));

    EXPECT_EQ(parts_of(found.get(), &arch_intel), (std::vector<Part>{
                                                      {1 * kMiB, 16 * kMiB, UP_FAT16},
                                                      {17 * kMiB, 16 * kMiB, UP_NTFS},
                                                      {34 * kMiB, 40 * kMiB, UP_FAT32},
                                                  }));
    EXPECT_EQ(hooks.details(found_text("FAT", 0.015625, "。")), 1u);
    EXPECT_EQ(hooks.details(found_text("NTFS", 0.015625, "。")), 1u);
    EXPECT_EQ(hooks.details(found_text("FAT", 0.0390625, "。")), 1u);
    // FAT16, NTFS by its boot sector and by its backup.
    EXPECT_EQ(hooks.details(found_text("", 0.015625, ".")), 3u);
    EXPECT_EQ(hooks.details(found_text("", 0.0390625, ".")), 1u);
    EXPECT_EQ(found_text("", 0.0390625, "."), "搜索到一个分区. 大小为 0.039062 GB.");

    // Past each partition's end: the end, a track later and the next two
    // track starts, though only the track starts lie on a generator.
    const std::vector<uint64_t> v = hooks.visited();
    const std::set<uint64_t> visited(v.begin(), v.end());
    for (uint64_t end : {17 * kMiB, 33 * kMiB, 74 * kMiB}) {
        SCOPED_TRACE(end);
        const uint64_t track = 63 * 512;
        const uint64_t next_track = (end / track + 1) * track;
        for (uint64_t o : {end, end + track, next_track, next_track + track})
            EXPECT_EQ(visited.count(o), 1u) << o;
    }
    EXPECT_EQ(hooks.rec.done.back(), hooks.rec.total.back());
}

TEST(SearchImages, NtfsFoundOnlyByItsBackupBootSector)
{
    ImageCopy copy("mbr.img");
    copy.zero_sector(0);
    copy.zero_sector(17 * kMiB);
    DiskPtr disk = copy.open();
    ASSERT_NE(disk, nullptr);
    RecordingHooks hooks;
    ListPtr found(search_part_api(disk.get(), nullptr, 0, 0, 0, 1, 1));
    std::vector<const partition_record*> ntfs;
    for (const partition_list_node* n = found.get(); n != nullptr; n = n->next)
        if (n->part->part_offset == 17 * kMiB)
            ntfs.push_back(n->part);
    ASSERT_EQ(ntfs.size(), 1u);
    EXPECT_EQ(ntfs[0]->part_size, 16 * kMiB);
    EXPECT_EQ(ntfs[0]->upart_type, UP_NTFS);
    EXPECT_STREQ(ntfs[0]->info, "NTFS found using backup sector!");
    EXPECT_EQ(ntfs[0]->sb_offset, 16 * kMiB - 512);
}

// The NTFS primary ends at 33 MiB: kept on a disk that ends there, reported
// in the log and left out on a disk even one byte shorter.
TEST(SearchImages, PartitionEndingPastTheDiskEndIsNotReturned)
{
    struct Case {
        uint64_t size;
        bool ntfs_kept;
        const char* too_small;
    };
    const Case cases[] = {
        {33 * kMiB, true, nullptr},
        {33 * kMiB - 512, false, "The harddisk (34 MB / 32 MiB) seems too small! (< 34 MB / 32 MiB)\n"},
        {33 * kMiB - 1, false, "The harddisk (34 MB / 32 MiB) seems too small! (< 34 MB / 32 MiB)\n"},
        {30 * kMiB, false, "The harddisk (31 MB / 30 MiB) seems too small! (< 34 MB / 32 MiB)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ImageCopy copy("mbr.img", c.size);
        copy.zero_sector(0);
        DiskPtr disk = copy.open();
        ASSERT_NE(disk, nullptr);
        ASSERT_EQ(disk->disk_size, c.size);
        RecordingHooks hooks;
        LogCapture log;
        ListPtr found(search_part_api(disk.get(), nullptr, 0, 0, 0, 1, 1));
        std::vector<Part> expected = {{1 * kMiB, 16 * kMiB, UP_FAT16}};
        if (c.ntfs_kept)
            expected.push_back({17 * kMiB, 16 * kMiB, UP_NTFS});
        EXPECT_EQ(parts_of(found.get(), &arch_intel), expected);

        const std::string text = log.text();
        if (c.too_small) {
            EXPECT_NE(text.find("This partition ends after the disk limits.\n"), std::string::npos);
            EXPECT_NE(text.find(c.too_small), std::string::npos) << text;
            EXPECT_NE(text.find("The following partition can't be recovered:\n"), std::string::npos);
        } else {
            EXPECT_EQ(text.find("disk limits"), std::string::npos);
        }
    }
}

// short_disk.img holds a FAT12 made for 6 MiB at 1 MiB (as fsstat reads its
// boot sector) on a disk of 4 MiB, less than one cylinder, which the disk is
// given all the same: the volume is still past the disk's end, and kept only
// once the disk has grown to hold it.
TEST(SearchImages, VolumePastTheEndOfADiskSmallerThanACylinder)
{
    const std::string fsstat = command_output("fsstat -o 2048 '" + kImages + "/short_disk.img' 2>/dev/null");
    ASSERT_NE(fsstat.find("Total Range: 0 - 12287\n"), std::string::npos) << fsstat;
    struct Case {
        uint64_t size;
        bool kept;
    };
    const Case cases[] = {{4 * kMiB, false}, {7 * kMiB - 512, false}, {7 * kMiB, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ImageCopy copy("short_disk.img", c.size);
        DiskPtr disk = copy.open();
        ASSERT_NE(disk, nullptr);
        ASSERT_EQ(disk->disk_size, c.size);
        ASSERT_LT(disk->disk_size, 255u * 63 * 512);
        RecordingHooks hooks;
        LogCapture log;
        ListPtr found(search_part_api(disk.get(), nullptr, 0, 0, 0, 1, 1));
        const std::vector<Part> expected =
            c.kept ? std::vector<Part>{{1 * kMiB, 6 * kMiB, UP_FAT12}} : std::vector<Part>{};
        EXPECT_EQ(parts_of(found.get(), &arch_intel), expected);
        EXPECT_EQ(log.text().find("This partition ends after the disk limits.\n") != std::string::npos, !c.kept);
    }
}

// ntfs_replaced.img: a 20 MiB NTFS made at 1 MiB over a 40 MiB one, whose
// backup boot sector is left at 41 MiB - 512. With the MBR in place (a walk
// by tracks and MiB) and with it wiped (every sector), the search finds the
// volume there once, as fsstat reads it; the old backup makes no volume of
// its own, which would only read the new one again.
TEST(SearchImages, BackupOfAReplacedNtfsVolumeMakesNoVolume)
{
    const std::string fsstat = command_output("fsstat -o 2048 '" + kImages + "/ntfs_replaced.img' 2>/dev/null");
    ASSERT_NE(fsstat.find("Total Sector Range: 0 - 40958\n"), std::string::npos) << fsstat;
    struct Case {
        bool wiped;
        const arch_record* arch;
    };
    for (const Case& c : {Case{false, &arch_intel}, Case{true, &arch_none}}) {
        SCOPED_TRACE(c.arch->name);
        ImageCopy copy("ntfs_replaced.img");
        if (c.wiped)
            copy.zero_sector(0);
        DiskPtr disk = copy.open();
        ASSERT_NE(disk, nullptr);
        disk->arch = &arch_none;
        autodetect_arch(disk.get());
        ASSERT_EQ(disk->arch, c.arch);
        RecordingHooks hooks;
        ListPtr found(search_part_api(disk.get(), nullptr, 0, 0, 0, 1, 1));
        EXPECT_EQ(parts_of(found.get(), c.arch), (std::vector<Part>{{1 * kMiB, 20 * kMiB, UP_NTFS}}));
    }
}

// An EFI GPT disk is probed at every sector from past its entry array; the
// fixture is only read, so it needs no copy.
TEST(SearchImages, GptDiskProbedAtEverySector)
{
    disk_record* raw = file_test_availability_win32((kImages + "/gpt.img").c_str(), 0, &arch_gpt,
                                                    DISK_MODE_READAHEAD_32K);
    ASSERT_NE(raw, nullptr);
    DiskPtr disk(disk_cache_wrap(raw, DISK_MODE_READAHEAD_32K));
    disk->arch = &arch_gpt;
    RecordingHooks hooks;
    ListPtr found(search_part_api(disk.get(), nullptr, 0, 0, 0, 1, 1));

    // Exactly the volumes there are: neither backup boot sector (FAT32 at
    // sector 6, NTFS at its end) nor the NTFS first sector read as a backup
    // makes up a partition.
    EXPECT_EQ(parts_of(found.get(), &arch_gpt), (std::vector<Part>{{1 * kMiB, 8 * kMiB, UP_FAT12},
                                                                    {9 * kMiB, 40 * kMiB, UP_FAT32},
                                                                    {57 * kMiB, 16 * kMiB, UP_NTFS}}));

    // Every sector up to the first one whose read fails, at the disk's end.
    const std::vector<uint64_t> visited = hooks.visited();
    ASSERT_FALSE(visited.empty());
    EXPECT_EQ(visited.front(), 17408u);
    EXPECT_EQ(visited.back(), disk->disk_size);
    EXPECT_EQ(std::adjacent_find(visited.begin(), visited.end(), [](uint64_t a, uint64_t b) { return b != a + 512; }),
              visited.end());
}

// ---- Volumes whose first sector is lost ----

namespace {

// kvprobe's output for the image listed as disk 0 (with its sector size).
std::string kvprobe_on(const std::string& image, const std::string& args, uint32_t sector_size = 512)
{
    return kvprobe_with_table("[disks]\n0 = " + kImages + "/" + image + "\n[disk0]\nsector_size = " +
                                  std::to_string(sector_size) + "\n",
                              args);
}

}  // namespace

// lost_backups.img is gpt.img without any table and without the first
// sectors of its FAT32 and NTFS volumes. Each comes back once, where it
// really starts, from its backup boot sector (the FAT32 one 6 sectors in, the
// NTFS one at its end), and nothing else does: no volume starting at a backup.
TEST(SearchImages, VolumesFoundByTheirBackupBootSectorsOnly)
{
    std::vector<std::string> want;
    for (const layout_row& r : fixture_layout(kImages)) {
        if (r.image != "gpt.img" || (r.fs.rfind("fat", 0) != 0 && r.fs != "ntfs"))
            continue;
        const bool lost = r.offset == 9 * kMiB || r.offset == 57 * kMiB;
        std::string fs = r.fs;
        std::transform(fs.begin(), fs.end(), fs.begin(), ::toupper);
        const std::string info = !lost ? fs : fs.rfind("FAT", 0) == 0 ? "FAT found using backup sector!"
                                                                          : "NTFS found using backup sector!";
        want.push_back("255\t" + std::to_string(r.offset) + "\t" + std::to_string(r.size) + "\tdeleted\t" + fs + "\t" +
                       r.label + "\t" + info + "\n");
    }
    ASSERT_EQ(want.size(), 3u);
    std::string expected;
    for (const std::string& line : want)
        expected += line;
    EXPECT_EQ(kvprobe_on("lost_backups.img", "search 0"), expected);

    // Partition recovery gives the same trees as on the intact disk.
    const std::string intact = kvprobe_on("gpt.img", "scan partrecovery 0");
    EXPECT_NE(intact.find("FAT32_0.0390625GB_文件/docs/nested.txt\t16\t"), std::string::npos) << intact;
    EXPECT_EQ(kvprobe_on("lost_backups.img", "scan partrecovery 0"), intact);
}

// On a disk of 4096-byte sectors the backup boot sector fills the first 512
// bytes of the volume's last sector.
TEST(SearchImages, BackupBootSectorOnFourKSectors)
{
    EXPECT_EQ(kvprobe_on("ntfs_4k_lost.img", "search 0", 4096),
              "255\t8388608\t33554432\tdeleted\tNTFS\tLOST4K\tNTFS found using backup sector!\n");
    const std::string files = kvprobe_on("ntfs_4k_lost.img", "scan partrecovery 0", 4096);
    EXPECT_NE(files.find("/hello.txt\t12\t"), std::string::npos) << files;
}

// ---- kvprobe search against an independent reader ----

// mbr_wiped.img is mbr.img without its master boot record. kvprobe search
// must give back, as deleted partitions, exactly the partitions mmls read in
// mbr.img that the search probes for: the FAT and NTFS volumes, whose boot
// sectors it reads. The exFAT logical and the empty Linux one have no boot
// sector it knows, and their extended boot records describe a recognised or
// a non-FAT/NTFS type, so they stay lost.
TEST(SearchImages, KvprobeSearchListsWhatMmlsSawBeforeTheWipe)
{
    const std::set<std::pair<uint64_t, uint64_t>> before = mmls_partitions(kImages + "/mbr.img");
    ASSERT_FALSE(before.empty()) << "mmls (sleuthkit) reads no table in mbr.img";
    EXPECT_TRUE(mmls_partitions(kImages + "/mbr_wiped.img").empty()) << "the wiped image still has a table";

    struct Expected {
        std::string fs;
        std::string label;
    };
    std::map<std::pair<uint64_t, uint64_t>, Expected> wanted;
    for (const layout_row& r : fixture_layout(kImages)) {
        if (r.image != "mbr.img" || (r.fs.rfind("fat", 0) != 0 && r.fs != "ntfs"))
            continue;
        std::string fs = r.fs;
        std::transform(fs.begin(), fs.end(), fs.begin(), ::toupper);
        ASSERT_EQ(before.count({r.offset, r.size}), 1u) << r.fs << " at " << r.offset << " is not in mmls's list";
        wanted[{r.offset, r.size}] = {fs, r.label};
    }
    ASSERT_EQ(wanted.size(), 3u);

    const std::string out = kvprobe_on_image(kImages + "/mbr_wiped.img", "search 0");

    // order, offset, size, status, file system, label, info: as kvprobe partitions.
    std::set<std::pair<uint64_t, uint64_t>> listed;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t'))
            f.push_back(field);
        ASSERT_GE(f.size(), 6u);
        const std::pair<uint64_t, uint64_t> at{std::stoull(f[1]), std::stoull(f[2])};
        EXPECT_TRUE(listed.insert(at).second) << "listed twice";
        EXPECT_EQ(before.count(at), 1u) << "not a partition mmls saw before the wipe";
        EXPECT_EQ(f[3], "deleted");
        auto w = wanted.find(at);
        if (w != wanted.end()) {
            EXPECT_EQ(f[4], w->second.fs);
            EXPECT_EQ(f[5], w->second.label);
        }
    }
    std::set<std::pair<uint64_t, uint64_t>> expected;
    for (const auto& [at, _] : wanted)
        expected.insert(at);
    EXPECT_EQ(listed, expected) << out;
}
