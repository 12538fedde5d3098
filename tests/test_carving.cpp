// The carving loop, the carving driver and file types by extension.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "carve_loop.h"
#include "file_hint.h"
#include "kvcarving.h"
#include "kvdisk.h"
#include "kvfiletype.h"
#include "kvtaskstatus.h"
#include "mem_disk.h"
#include "search_space.h"
#include "signature.h"
#include "vfile.h"

namespace {

// A format of the tests: "TSTFILE", a u32 size at offset 8 and a u32 minimum
// size at 12. The file ends at that size (kept with one more block, as every
// file that this check ends); one whose size field is 0 asks the loop to stop
// the scan when its first block is judged (for stop tests).
const uint8_t kMagic[] = {'T', 'S', 'T', 'F', 'I', 'L', 'E', 0};

uint32_t stop_when_judged(const uint8_t*, uint32_t, carve_record* r)
{
    g_TaskStatus.SetStopRequested(true);
    r->expected_size = UINT64_MAX;
    return BLOCK_CONTINUE;
}

int tst_header(const uint8_t* buffer, uint32_t size, uint32_t, const carve_record*, carve_record* candidate)
{
    if (size < 12 || memcmp(buffer, kMagic, sizeof kMagic) != 0)
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = "tst";
    candidate->expected_size = static_cast<uint32_t>(buffer[8] | buffer[9] << 8 | buffer[10] << 16 | buffer[11] << 24);
    candidate->min_size = static_cast<uint32_t>(buffer[12] | buffer[13] << 8 | buffer[14] << 16 | buffer[15] << 24);
    candidate->block_check = candidate->expected_size != 0 ? block_check_stop_at_expected : stop_when_judged;
    return 1;
}

void tst_register(format_stats* stats)
{
    register_signature(0, kMagic, sizeof kMagic, tst_header, stats);
}

const file_hint tst_hint = {"tst", "test format", 0, 0, 1, 1, tst_register};

// One disk of zeros with test files written into it, carved by the loop alone.
struct Carving {
    explicit Carving(uint64_t size = 1 << 20)
    {
        mem_disk_options opt;
        opt.size = size;
        disk.reset(new KVDisk(mem_disk_new(opt)));
        bytes().assign(size, 0);
        stats[0].hint = &tst_hint;
        stats[1].hint = nullptr;
        search_space_init(&head);
        g_TaskStatus.SetStopRequested(false);
    }
    ~Carving()
    {
        search_space_free(&head);
        free_signature_index();
        kvcollect_descriptors();
        g_TaskStatus.SetStopRequested(false);
    }
    std::vector<uint8_t>& bytes() { return mem_disk_state_of(disk->GetDiskRecord())->bytes; }
    void put(uint64_t at, uint32_t size, uint8_t fill, uint32_t min_size = 16)
    {
        memset(bytes().data() + at, fill, std::min<uint64_t>(size, bytes().size() - at));
        memcpy(bytes().data() + at, kMagic, sizeof kMagic);
        bytes()[at + 8] = size & 0xff;
        bytes()[at + 9] = (size >> 8) & 0xff;
        bytes()[at + 10] = (size >> 16) & 0xff;
        bytes()[at + 11] = size >> 24;
        for (int k = 0; k < 4; ++k)
            bytes()[at + 12 + k] = (min_size >> (8 * k)) & 0xff;
    }
    std::vector<boost::shared_ptr<KVFileDescriptor>> run(uint32_t block = 512)
    {
        tst_register(&stats[0]);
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
    format_stats stats[2] = {};
    space_extent head{};
    int result = -1;
};

}  // namespace

TEST(CarvingLoop, KeepsFilesThatEndWhereTheirFormatSays)
{
    Carving c;
    c.put(1024, 1000, 'a');
    c.put(8192, 3000, 'b');
    c.put(20480, 10, 'c', 4096);  // smaller than its minimum: rejected
    auto files = c.run();
    EXPECT_EQ(c.result, 0);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]->GetName(), "f0000002.tst");
    EXPECT_EQ(files[1]->GetName(), "f0000016.tst");
    // The check ends a file at its size; the loop still counts the block it
    // was judged in, so a file keeps one block more than its size.
    EXPECT_EQ(c.content(files[0]), c.on_disk(1024, 1000 + 512));
    EXPECT_EQ(c.content(files[1]), c.on_disk(8192, 3000 + 512));
}

TEST(CarvingLoop, ANewHeaderEndsTheOpenFile)
{
    Carving c;
    c.put(0, 100000, 'a');  // claims more than lies before the next header
    c.put(4096, 600, 'b');
    auto files = c.run();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]->GetDataSize(), 4096u);  // up to the block of the new header
    EXPECT_EQ(c.content(files[1]), c.on_disk(4096, 600 + 512));
}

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

TEST(CarvingLoop, StopRequestDiscardsTheOpenFileAndKeepsTheRest)
{
    Carving c;
    c.put(0, 700, 'a');
    c.put(4096, 0, 'b');  // its block check asks the scan to stop
    auto files = c.run();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(c.content(files[0]), c.on_disk(0, 700 + 512));
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());  // the loop cleared it
}

TEST(CarvingLoop, FileAtTheEndOfTheSearchSpaceIsDiscarded)
{
    Carving c(64 << 10);
    c.put(60 << 10, 100000, 'z');  // runs past the end of the disk
    EXPECT_TRUE(c.run().empty());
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
