// Found-file descriptors and folder trees: reading, cutting, linking,
// recycle-bin names and copying out.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kvdirtree.h"
#include "kvdisk.h"
#include "kvfiledescriptor.h"
#include "kvtaskstatus.h"
#include "mem_disk.h"
#include "scratch.h"
#include "time_zone.h"

namespace fs = std::filesystem;

namespace {

using FilePtr = boost::shared_ptr<KVFileDescriptor>;

// Bytes held in memory, like a resident NTFS attribute; records the reads it gets
// and can raise a stop request when it is read.
class MemBlock : public KVFileDataBlock {
public:
    // With stop_when_read set, each read raises the global stop request, which lets a test stop a
    // copy in the middle of a chosen file.
    explicit MemBlock(std::string bytes, bool stop_when_read = false)
        : mBytes(std::move(bytes)), mStop(stop_when_read)
    {
    }
    // Cuts the bytes when a descriptor is shortened; a larger size would fill up with NUL bytes.
    void SetSize(int64_t size) override { mBytes.resize(static_cast<size_t>(size)); }
    int64_t GetSize() const override { return static_cast<int64_t>(mBytes.size()); }
    // Notes the requested size before any check, so failed reads are recorded too. An offset past
    // the end gives -1, an offset exactly at the end gives 0, and a request running over the end
    // is cut to what is left. The stop request does not spoil the read: the bytes are still
    // delivered.
    int Read(char* buffer, uint64_t offset, int size) override
    {
        reads.push_back(size);
        if (mStop)
            g_TaskStatus.SetStopRequested(true);
        if (offset > mBytes.size())
            return -1;
        int n = static_cast<int>(std::min<uint64_t>(size, mBytes.size() - offset));
        memcpy(buffer, mBytes.data() + offset, static_cast<size_t>(n));
        return n;
    }
    // Stores nothing and reports 0 bytes written.
    int Write(const char*, uint64_t, int) override { return 0; }
    int GetMemoryUsage() const override { return 0; }
    std::string ToString() const override { return "mem"; }
    // Marks the bytes as resident, so a run on the disk must not be merged into this block.
    bool IsNonResident() const override { return false; }
    std::vector<int> reads;

private:
    std::string mBytes;
    bool mStop;
};

// Builds a descriptor whose recorded size is the length of `data`. Without data it gets no block
// at all, which is how empty files and folders are made here. The entry starts unticked, so
// RecoverTo passes it by until a test ticks it.
FilePtr file(int64_t id, int64_t parent, const std::string& name, const std::string& data = "",
             bool folder = false, int32_t mtime = 1000, int32_t ctime = 500)
{
    KVDataBlockList blocks;
    if (!data.empty())
        blocks.push_back(boost::shared_ptr<KVFileDataBlock>(new MemBlock(data)));
    return FilePtr(new KVFileDescriptor(id, parent, folder, name, static_cast<int64_t>(data.size()), mtime, ctime,
                                        false, blocks, false));
}

FilePtr folder(int64_t id, int64_t parent, const std::string& name)
{
    return file(id, parent, name, "", true);
}

class TempDir : public ScratchDirTest {
protected:
    TempDir() : ScratchDirTest("kv_tree_") {}
};

// Joins the names in list order, so a comparison checks order as well as content.
std::string names(const KVFileList& l)
{
    std::string s;
    for (const auto& f : l)
        s += (s.empty() ? "" : ",") + f->GetName();
    return s;
}

}  // namespace

// ---------------------------------------------------------------- descriptors

TEST(Descriptor, AppendingRuns)
{
    // The first run ends at 1000 + 500 = 1500, where the second begins, so both become one block
    // of 700 bytes. That block ends at 1700; the next run starts at 2300 and needs a block of its
    // own. The recorded file size grows with each run, to 800.
    KVFileDescriptor f;
    f.AddDataBlock(1000, 500, nullptr);
    f.AddDataBlock(1500, 200, nullptr);
    EXPECT_EQ(f.GetDataBlockNum(), 1u);
    EXPECT_EQ(f.GetDataSize(), 700u);
    f.AddDataBlock(2300, 100, nullptr);
    EXPECT_EQ(f.GetDataBlockNum(), 2u);
    EXPECT_EQ(f.GetFileSize(), 800u);

    KVFileDescriptor g;
    g.GetDataBlocks().push_back(boost::shared_ptr<KVFileDataBlock>(new MemBlock(std::string(100, 'r'))));
    g.AddDataBlock(0, 100, nullptr);  // never merged with a resident block
    EXPECT_EQ(g.GetDataBlockNum(), 2u);
}

TEST(Descriptor, ReadingAcrossBlocks)
{
    // The descriptor is given a bare pointer to the disk, so this shared pointer has to stay alive
    // for as long as f is read.
    auto disk = boost::shared_ptr<KVDisk>(new KVDisk(mem_disk_new({})));
    KVFileDescriptor f;
    f.GetDataBlocks().push_back(boost::shared_ptr<KVFileDataBlock>(new MemBlock("abc")));
    f.AddDataBlock(4096, 10, disk.get());
    f.GetDataBlocks().push_back(boost::shared_ptr<KVFileDataBlock>(new MemBlock("xyz")));
    // The file is 3 + 10 + 3 = 16 bytes long. 13 bytes from offset 1 take "bc" from memory, the 10
    // bytes from the disk, and "x" from the last block, so one read crosses both borders.
    std::vector<uint8_t> want = {'b', 'c'};
    std::vector<uint8_t> mid = mem_disk_expected(4096, 10, 1 << 20);
    want.insert(want.end(), mid.begin(), mid.end());
    want.push_back('x');
    std::vector<uint8_t> buf(17);
    EXPECT_EQ(f.ReadData(buf.data(), 1, 13), 13);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 13), want);
    EXPECT_EQ(f.ReadData(buf.data(), 0, 17), -1);  // one byte past the end
    EXPECT_EQ(f.ReadData(buf.data(), 3, 13), 13);  // exactly to the end
    EXPECT_EQ(f.ReadData(buf.data(), 5, 0), 0);
    EXPECT_EQ(f.ReadData(nullptr, 0, 1), -1);
    // UINT64_MAX + 2 wraps round to 1, which looks like an end inside the file. The range check
    // has to notice this rather than compare the wrapped sum.
    EXPECT_EQ(f.ReadData(buf.data(), UINT64_MAX, 2), -1);  // the range wraps
}

TEST(Descriptor, Truncating)
{
    struct Case {
        uint64_t size;
        int result;
        int64_t last;
    };
    // Three separate runs of 100 bytes make 300. Cutting to 300 or 400 changes nothing, and 250
    // leaves 50 bytes in the last run. At 200 the last run shrinks to 0 but stays in the list. 150
    // would reach into the second run, which is refused with -1 and leaves the last run at 100.
    const Case cases[] = {{300, 0, 100}, {400, 0, 100}, {250, 0, 50}, {200, 0, 0}, {150, -1, 100}};
    for (const Case& c : cases) {
        KVFileDescriptor f;
        // The starts are 1000 apart, so the runs do not touch and are not merged; the block count
        // of 3 depends on that.
        for (int i = 0; i < 3; ++i)
            f.AddDataBlock(i * 1000, 100, nullptr);
        EXPECT_EQ(f.TruncateTo(c.size), c.result) << c.size;
        EXPECT_EQ(f.GetDataBlocks().back()->GetSize(), c.last) << c.size;
        EXPECT_EQ(f.GetDataBlockNum(), 3u);
        EXPECT_EQ(f.GetFileSize(), 300u);  // the recorded size never changes
    }
}

TEST(Descriptor, Texts)
{
    struct Size {
        int64_t bytes;
        const char* text;
    };
    // Up to 1024 of a unit the text stays in that unit, and past bytes it shows the whole units
    // plus one. 1025 and 1536 bytes both hold one whole KB and give "2KB"; 1048576 bytes are
    // exactly 1024 KB, not more, so they give "1025KB". GB is the largest unit, so 2 TB gives
    // "2049GB".
    const Size sizes[] = {
        {0, "0B"},          {1024, "1024B"},        {1025, "2KB"},
        {1536, "2KB"},      {1048576, "1025KB"},    {5LL << 30, "6GB"},
        {2LL << 40, "2049GB"},
    };
    for (const Size& s : sizes) {
        KVFileDescriptor f(1, 0, false, "x", s.bytes, 0, 0, false, {}, false);
        EXPECT_EQ(f.GetSizeString(), s.text) << s.bytes;
    }
    // Times read in the machine's time zone at that moment.
    struct Time {
        const char* zone;
        int32_t stored;
        const char* text;
    };
    // The same stored value is read in several zones: 17:59 UTC is 01:59 of the next day in
    // Shanghai (+8) and 12:59 in New York (-5). The July value is 11:59 UTC and gives 07:59 there,
    // as summer time makes the difference 4 hours. A negative value lies before 1970.
    const Time times[] = {
        {"UTC", 0, "1970-01-01 00:00:00"},
        {"UTC", -86400, "1969-12-31 00:00:00"},
        {"UTC", 1699984740, "2023-11-14 17:59:00"},
        {"Asia/Shanghai", 1699984740, "2023-11-15 01:59:00"},
        {"America/New_York", 1699984740, "2023-11-14 12:59:00"},
        {"America/New_York", 1688212740, "2023-07-01 07:59:00"},  // daylight saving time
    };
    for (const Time& tc : times) {
        // The zone is in force for one pass of the loop, so the text has to be made inside it.
        ScopedTimeZone zone(tc.zone);
        KVFileDescriptor t(1, 0, false, "x", 0, tc.stored, 0, false, {}, false);
        EXPECT_EQ(t.GetModifyTimeString(), tc.text) << tc.zone << " " << tc.stored;
    }
    // A folder has no size or time to show, even though 10 bytes were passed in.
    KVFileDescriptor dir(1, 0, true, "x", 10, 0, 0, false, {}, false);
    EXPECT_EQ(dir.GetSizeString(), "");
    EXPECT_EQ(dir.GetModifyTimeString(), "");
    EXPECT_EQ(dir.GetFileSize(), 0u);

    struct Ext {
        const char* name;
        const char* ext;
    };
    // The extension is what follows the last dot, with its case kept. A name that starts with its
    // one dot counts as all extension, and a dot at the end gives "".
    for (Ext e : {Ext{"photo.JPG", "JPG"}, Ext{"archive.tar.gz", "gz"}, Ext{".profile", "profile"},
                  Ext{"name.", ""}, Ext{"a", ""}, Ext{"a.b", "b"}, Ext{"README", ""}}) {
        KVFileDescriptor f(1, 0, false, e.name, 0, 0, 0, false, {}, false);
        EXPECT_EQ(f.GetExtension(), e.ext) << e.name;
    }
    std::ostringstream os;
    os << *file(7, 3, "n");
    EXPECT_EQ(os.str(), std::string(40, '-') + "\nID: 7\nParentID: 3\nName: n\n");
}

// "No position" has two forms: UINT64_MAX for the first block of a file without blocks, and -1 for
// an offset inside the file that has no place on the disk. With two runs of 100 bytes, offset 99
// is the last byte of the first (1099), 100 is the start of the second (5000), and 200 is one past
// the end.
TEST(Descriptor, DiskOffsets)
{
    KVFileDescriptor f;
    EXPECT_EQ(f.GetFirstBlockOffsetOnDiks(), UINT64_MAX);
    EXPECT_EQ(f.GetOffsetOnDisk(0), -1);
    f.AddDataBlock(1000, 100, nullptr);
    f.AddDataBlock(5000, 100, nullptr);
    EXPECT_EQ(f.GetFirstBlockOffsetOnDiks(), 1000u);
    EXPECT_EQ(f.GetOffsetOnDisk(99), 1099);
    EXPECT_EQ(f.GetOffsetOnDisk(100), 5000);
    EXPECT_EQ(f.GetOffsetOnDisk(200), -1);
}

TEST_F(TempDir, CopyFileTo)
{
    FilePtr f = file(5, 0, "a.txt", "hello");
    EXPECT_EQ(f->CopyFileTo((dir_ / "x").string()), 0);  // no final "/": one is added
    EXPECT_EQ(slurp(dir_ / "x/a.txt"), "hello");
    EXPECT_EQ(f->CopyFileTo((dir_ / "y/").string()), 0);
    EXPECT_EQ(slurp(dir_ / "y/a.txt"), "hello");

    // A file without blocks is still created, with length 0, so it does not go missing from the
    // recovered folder.
    FilePtr empty = file(6, 0, "empty.bin");
    EXPECT_EQ(empty->CopyFileTo(dir_.string()), 0);
    EXPECT_TRUE(fs::exists(dir_ / "empty.bin"));
    EXPECT_EQ(fs::file_size(dir_ / "empty.bin"), 0u);

    FilePtr bad = file(7, 0, "bad.bin", "data");
    // A descriptor marked as corrupted is refused before anything is created, so no useless file
    // is left in the target.
    bad->SetCorrupted(true);
    EXPECT_EQ(bad->CopyFileTo(dir_.string()), -1);
    EXPECT_FALSE(fs::exists(dir_ / "bad.bin"));

    // A symbolic link planted at the name is neither followed nor replaced:
    // the copy takes the next free name.
    fs::create_symlink(dir_ / "victim", dir_ / "link.txt");
    // The link points at a file that does not exist. Opening the name for writing through the link
    // would create "victim", and its absence is what proves the link was not followed.
    FilePtr l = file(8, 0, "link.txt", "x");
    EXPECT_EQ(l->CopyFileTo(dir_.string()), 0);
    EXPECT_FALSE(fs::exists(dir_ / "victim"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
    EXPECT_EQ(slurp(dir_ / "link (1).txt"), "x");
}

TEST_F(TempDir, CopyReadsInChunks)
{
    // 1 MiB at a time: a small run in one read, a large one in as few as that allows.
    constexpr int kMiB = 1 << 20;
    const std::string small(5000, 'a');
    // 2 * 1048576 + 1696 bytes need two full reads and one of 1696. Each block is read on its own,
    // so the 5000 bytes before it are not joined to its first read.
    const std::string large(2 * kMiB + 1696, 'b');
    KVFileDescriptor f(9, 0, false, "big.bin", static_cast<int64_t>(small.size() + large.size()), 0, 0, false,
                       {}, false);
    // The bare pointers are kept for looking at `reads` after the copy. The shared pointers in f
    // own the blocks, so a and b are valid as long as f keeps them.
    auto* a = new MemBlock(small);
    auto* b = new MemBlock(large);
    f.GetDataBlocks().push_back(boost::shared_ptr<KVFileDataBlock>(a));
    f.GetDataBlocks().push_back(boost::shared_ptr<KVFileDataBlock>(b));
    // The progress counter is global and may hold a value from an earlier test, so it is set back
    // first.
    g_TaskStatus.SetDone(0);
    EXPECT_EQ(f.CopyFileTo(dir_.string()), 0);
    EXPECT_EQ(a->reads, (std::vector<int>{5000}));
    EXPECT_EQ(b->reads, (std::vector<int>{kMiB, kMiB, 1696}));
    EXPECT_EQ(slurp(dir_ / "big.bin"), small + large);
}

// Names found on a disk can hold anything, here ".." and slashes that would lead out of the
// target. Each name is made into one path component before use, so the folder ".." becomes "_.."
// and "a/../../b" becomes "a_.._.._b".
TEST_F(TempDir, NamesFromTheDiskStayInsideTheTarget)
{
    KVDirTree tree;
    tree.SetName("丢失的文件");
    tree.InsertFile(folder(10, 0, ".."));
    tree.InsertFile(folder(11, 10, "a/../../b"));
    FilePtr evil = file(12, 11, "..", "escape");
    tree.InsertFile(evil);
    FilePtr slash = file(13, 0, "../../etc/x", "escape");
    tree.InsertFile(slash);
    ASSERT_EQ(tree.BuildDirTree(), 0);
    tree.SetAllChecked(true);
    fs::path target = dir_ / "RecoveredData";
    tree.RecoverTo(target.string());
    size_t inside = 0;
    // Walks the whole scratch folder and not just the target, since a file that got out would lie
    // beside it. Each path found must start with the target's path.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
        EXPECT_EQ(e.path().string().rfind(target.string(), 0), 0u) << e.path();
        inside += e.is_regular_file();
    }
    // Both files must arrive: staying inside must not be reached by dropping files with odd names.
    EXPECT_EQ(inside, 2u);
    EXPECT_EQ(slurp(target / "丢失的文件/_../a_.._.._b/_.."), "escape");
}

TEST(Descriptor, SafePathComponents)
{
    struct Case {
        std::string name;
        std::string safe;
    };
    const std::string cjk = "\xe6\x96\x87";  // one three-byte character
    std::string long_cjk;
    for (int i = 0; i < 100; ++i)
        long_cjk += cjk;
    // A name may take 255 bytes, and the extension is kept when it is shortened. With ".pdf" 251
    // bytes are left for the rest. With ".doc" the same 251 bytes hold 83 characters of three
    // bytes, 249 in all; using the last 2 bytes would cut a character in half.
    const Case cases[] = {
        {"a.txt", "a.txt"},
        {"..", "_.."},
        {".", "_."},
        {"", "_"},
        {"a/b", "a_b"},
        {std::string(300, 'x') + ".pdf", std::string(251, 'x') + ".pdf"},
        {long_cjk + ".doc", long_cjk.substr(0, 249) + ".doc"},  // 83 whole characters
    };
    for (const Case& c : cases) {
        std::string safe = SafePathComponent(c.name);
        EXPECT_EQ(safe, c.safe) << c.name;
        EXPECT_LE(safe.size(), 255u);
    }
}

// ---------------------------------------------------------------- trees

TEST(Tree, NewTreeAndInsertion)
{
    KVDirTree tree;
    EXPECT_TRUE(tree.IsEmpty());
    // The root counts as an entry, so a new tree has a count of 1 and is still empty.
    EXPECT_EQ(tree.GetFileCount(), 1u);
    EXPECT_EQ(tree.BuildDirTree(), 0);

    KVDirTree t2;
    // The warning goes to standard output, so it has to be captured there. An id of 0, a negative
    // id and a negative parent are all turned away, and the count stays at 1.
    testing::internal::CaptureStdout();
    t2.InsertFile(file(0, 0, "root?"));
    t2.InsertFile(file(-5, 0, "neg"));
    t2.InsertFile(file(3, -1, "noparent"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(t2.GetFileCount(), 1u);
    EXPECT_NE(out.find("Warning:一个不合法的文件被插入到文件树。 ID：-5, ParentID:0"), std::string::npos);
    FilePtr f = file(3, 0, "f");
    t2.InsertFile(f);
    // The same descriptor a second time is no conflict: it neither gets a new id nor raises the
    // count.
    t2.InsertFile(f);
    EXPECT_EQ(t2.GetFileCount(), 2u);
    EXPECT_FALSE(t2.IsEmpty());
}

TEST(Tree, ConflictingIds)
{
    for (bool equal_times : {false, true}) {
        KVDirTree tree;
        // The two files differ in the last time given, 1000 against 900 or 1000. When the added
        // one has the earlier time, it is moved. When the times are equal, the stored one is moved
        // and the added one takes over id 100. The moved entry gets a fresh id and becomes a child
        // of id 100, so neither is lost.
        FilePtr stored = file(100, 0, "stored", "", false, 0, 1000);
        FilePtr added = file(100, 0, "added", "", false, 0, equal_times ? 1000 : 900);
        tree.InsertFile(stored);
        // Calling NewId uses up an id, and ids count down, so the next one drawn is one lower.
        // Nothing else may draw an id between here and the insertion.
        const int64_t next = KVDirTree::NewId() - 1;  // the id the conflict will draw
        tree.InsertFile(added);
        FilePtr moved = equal_times ? stored : added;
        FilePtr kept = equal_times ? added : stored;
        EXPECT_EQ(kept->GetID(), 100);
        EXPECT_EQ(moved->GetID(), next);
        EXPECT_EQ(moved->GetParentID(), 100);
        EXPECT_EQ(tree.Find(100), kept);
        EXPECT_EQ(tree.Find(next), moved);
    }
}

TEST(Tree, NewIdCountsDownFromItsStart)
{
    int64_t a = KVDirTree::NewId();
    int64_t b = KVDirTree::NewId();
    EXPECT_EQ(b, a - 1);
    // The counter is shared by the process and other tests may have drawn from it, so a range
    // below the start is checked and not one exact value.
    EXPECT_LE(a, 8223372036854775807LL);
    EXPECT_GT(a, 8223372036854775807LL - 1000000);
}

TEST(Tree, MissingFolders)
{
    KVDirTree tree;
    tree.SetName("T");
    // Files whose folder is missing are gathered in made-up folders. The number is one more than
    // DIR_0 takes: 30001 files go there and the last goes to DIR_1.
    const int n = 30002;
    for (int i = 0; i < n; ++i)
        tree.InsertFile(file(1000 + i, 500000, "orphan" + std::to_string(i)));
    ASSERT_EQ(tree.BuildDirTree(), 0);
    // The made-up folders are numbered downward from INT64_MAX, far above the ids that NewId hands
    // out. DIR_1 has the lower id, which fits its place before DIR_0 in the listing below.
    FilePtr dir0 = tree.Find(INT64_MAX);
    FilePtr dir1 = tree.Find(INT64_MAX - 1);
    ASSERT_TRUE(dir0 && dir1);
    EXPECT_EQ(dir0->GetName(), "DIR_0");
    EXPECT_EQ(dir1->GetName(), "DIR_1");
    EXPECT_EQ(dir0->GetParentID(), 0);
    EXPECT_EQ(dir0->GetChildren().size(), 30001u);
    EXPECT_EQ(dir1->GetChildren().size(), 1u);
    EXPECT_EQ(names(KVDirTree::GetChildren(tree.GetRoot().get())), "DIR_1,DIR_0");
}

TEST(Tree, BrokenChainsMoveOnlyTheTopmostSurvivor)
{
    KVDirTree tree;
    tree.InsertFile(folder(20, 999, "A"));       // A's folder is gone
    tree.InsertFile(file(21, 20, "F", "f"));      // F stays in A
    tree.InsertFile(file(30, 0, "plain", "p"));
    tree.InsertFile(file(31, 30, "child", "c"));  // its parent is a file
    ASSERT_EQ(tree.BuildDirTree(), 0);
    FilePtr dir0 = tree.Find(INT64_MAX);
    ASSERT_TRUE(dir0);
    // Both A and child lack a usable parent and move to DIR_0. F is not moved, as its own parent
    // still exists; moving it as well would flatten the folder that survived.
    EXPECT_EQ(names(dir0->GetChildren()), "A,child");
    EXPECT_EQ(names(tree.Find(20)->GetChildren()), "F");
    EXPECT_TRUE(tree.Find(30)->GetChildren().empty());
    // The tree has no name here, so the path starts with a bare slash.
    EXPECT_EQ(tree.Find(21)->GetParentPath(), "/DIR_0/A/");
}

TEST(Tree, LoopsAndSelfParentsEnd)
{
    KVDirTree tree;
    tree.SetName("T");
    // A and B name each other as parent and Self names itself, so none of them leads to the root
    // by its own links. Building the tree has to break these rings, or every walk upward or
    // downward would run on without end.
    tree.InsertFile(folder(40, 41, "A"));
    tree.InsertFile(folder(41, 40, "B"));
    tree.InsertFile(file(42, 40, "in-A", "x"));
    tree.InsertFile(folder(43, 43, "Self"));
    ASSERT_EQ(tree.BuildDirTree(), 0);
    // Every entry reaches the root in a bounded number of steps.
    for (int64_t id : {40, 41, 42, 43}) {
        FilePtr f = tree.Find(id);
        ASSERT_TRUE(f);
        int steps = 0;
        // The limit of 10 makes a ring show up as a failed check instead of a test that hangs.
        for (KVFileDescriptor* p = f->GetParent(); p && steps < 10; p = p->GetParent())
            ++steps;
        EXPECT_LT(steps, 10) << id;
        EXPECT_EQ(f->GetParentPath().rfind("T/", 0), 0u) << id;
    }
    tree.GetRoot()->SetCheckedRecursive(true);
    // Ticking everything from the root must end as well. The count is 1 because in-A is the one
    // file; folders are not counted.
    EXPECT_EQ(tree.GetCheckedCount(), 1u);
}

TEST(Tree, RecycleFolderIsNamed)
{
    KVDirTree a;
    a.InsertFile(folder(50, 0, "$Recycle.Bin"));
    // Its parent, folder 60, is inserted after it. That is allowed, since links are made in
    // BuildDirTree and not on insertion.
    a.InsertFile(folder(51, 60, "RECYCLER"));  // not at the top level
    a.InsertFile(folder(60, 0, "x"));
    ASSERT_EQ(a.BuildDirTree(), 0);
    EXPECT_EQ(a.Find(50)->GetName(), "回收站");
    EXPECT_EQ(a.Find(51)->GetName(), "RECYCLER");
}

namespace {

// A "$I" item of version 1: the version, the size and the deletion time
// (24 bytes), then the old path in UTF-16LE.
std::string info_item(const std::u16string& path, size_t size)
{
    std::string s(size, '\0');
    s[0] = 1;
    // Each character takes two bytes, low byte first, and is written if both fit inside the item.
    // The rest stays zero, which ends the path.
    for (size_t i = 0; i < path.size() && 24 + 2 * i + 1 < size; ++i) {
        s[24 + 2 * i] = static_cast<char>(path[i] & 0xff);
        s[25 + 2 * i] = static_cast<char>(path[i] >> 8);
    }
    return s;
}

}  // namespace

TEST(Tree, RecycleBinItemsGetTheirNamesBack)
{
    struct Case {
        size_t info_size;
        bool renamed;
    };
    // The length decides whether a version 1 item is accepted: 544 and 534 bytes are, while 533
    // and 2048 are not, though the path itself fits in all four.
    for (Case c : {Case{544, true}, Case{534, true}, Case{533, false}, Case{2048, false}}) {
        SCOPED_TRACE(c.info_size);
        KVDirTree tree;
        tree.InsertFile(folder(70, 0, "$RECYCLE.BIN"));
        tree.InsertFile(folder(71, 70, "S-1-5-21"));
        // The two items belong together because their names match after "$R" and "$I". The first
        // holds the old contents, the second the old path.
        tree.InsertFile(file(72, 71, "$RAB12CD.docx", "contents"));
        tree.InsertFile(file(73, 71, "$IAB12CD.docx", info_item(u"C:\\Users\\me\\报告 report.docx", c.info_size)));
        ASSERT_EQ(tree.BuildDirTree(), 0);
        EXPECT_FALSE(tree.Find(73));  // every "$I" item is gone
        FilePtr r = tree.Find(72);
        if (c.renamed) {
            EXPECT_EQ(r->GetName(), "报告 report.docx");
            // A renamed file also moves up from the user's folder 71 into the recycle folder 70;
            // one that keeps its name stays where it was.
            EXPECT_EQ(r->GetParentID(), 70);
        } else {
            EXPECT_EQ(r->GetName(), "$RAB12CD.docx");
            EXPECT_EQ(r->GetParentID(), 71);
        }
    }
}

namespace {

// A "$I" item of any version: `length` is the version 2 length field
// (characters, the final NUL included); the path starts at byte 28.
std::string info_item_v2(const std::u16string& path, uint64_t version, uint32_t length, size_t size)
{
    std::string s(size, '\0');
    s[0] = static_cast<char>(version);
    // Writes the length into bytes 24 to 27, lowest byte first. It is passed in apart from the
    // path, so a test can make the two disagree.
    for (int k = 0; k < 4; ++k)
        s[24 + k] = static_cast<char>(length >> (8 * k));
    for (size_t i = 0; i < path.size() && 28 + 2 * i + 1 < size; ++i) {
        s[28 + 2 * i] = static_cast<char>(path[i] & 0xff);
        s[29 + 2 * i] = static_cast<char>(path[i] >> 8);
    }
    return s;
}

}  // namespace

TEST(Tree, RecycleBinItemsByVersion)
{
    const std::u16string long_path = u"C:\\" + std::u16string(600, u'd') + u"\\long.txt";
    const auto v2 = [](const std::u16string& path) {
        // One more than the path, for the final NUL. "plain.txt" has 9 characters, so the length
        // is 10 and the item takes 28 + 20 = 48 bytes.
        const auto n = static_cast<uint32_t>(path.size() + 1);
        return info_item_v2(path, 2, n, 28 + 2 * n);
    };
    struct Case {
        const char* what;
        std::string info;
        const char* name;  // nullptr: not renamed
    };
    // The refused items each fail one check: a path ending in a backslash leaves no name, a length
    // of 100 needs 28 + 200 = 228 bytes where the item has 48, a length of 0 holds no path,
    // versions 0 and 3 are unknown, and 20 bytes end before the path could start.
    const Case cases[] = {
        {"version 1", info_item(u"C:\\a\\one.txt", 544), "one.txt"},
        {"version 2, item as long as its path", v2(u"C:\\Users\\me\\报告.docx"), "报告.docx"},
        {"version 2, longer than version 1 can hold", v2(long_path), "long.txt"},
        {"version 2 without a backslash", v2(u"plain.txt"), "plain.txt"},
        {"version 2, a path that ends in a backslash", v2(u"C:\\dir\\"), nullptr},
        {"version 2, length past the item", info_item_v2(u"C:\\x.txt", 2, 100, 48), nullptr},
        {"version 2, length 0", info_item_v2(u"C:\\x.txt", 2, 0, 48), nullptr},
        {"version 0", info_item_v2(u"C:\\x.txt", 0, 9, 544), nullptr},
        {"version 3", info_item_v2(u"C:\\x.txt", 3, 9, 544), nullptr},
        {"too short for a header", std::string(20, '\2'), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KVDirTree tree;
        tree.InsertFile(folder(70, 0, "$Recycle.Bin"));
        tree.InsertFile(folder(71, 70, "S-1-5-21"));
        tree.InsertFile(file(72, 71, "$RXY.txt", "contents"));
        tree.InsertFile(file(73, 71, "$IXY.txt", c.info));
        ASSERT_EQ(tree.BuildDirTree(), 0);
        EXPECT_FALSE(tree.Find(73));  // paired: gone whether it could be read or not
        FilePtr r = tree.Find(72);
        EXPECT_EQ(r->GetName(), c.name ? c.name : "$RXY.txt");
        EXPECT_EQ(r->GetParentID(), c.name ? 70 : 71);
    }
}

TEST(Tree, RecycleFolderOnlyWhenSomethingWentIntoIt)
{
    // No recycle folder on the disk, and no item whose name comes back: the
    // tree gets no folder of its own, and a lone "$I" item stays.
    KVDirTree none;
    // LONELY and OTHER do not match, so the two items are no pair and both keep their names.
    none.InsertFile(file(80, 0, "$RLONELY.txt", "x"));
    none.InsertFile(file(81, 0, "$IOTHER.txt", info_item(u"C:\\other.txt", 544)));
    ASSERT_EQ(none.BuildDirTree(), 0);
    EXPECT_EQ(names(KVDirTree::GetChildren(none.GetRoot().get())), "$RLONELY.txt,$IOTHER.txt");

    KVDirTree some;
    some.InsertFile(file(80, 0, "$RBACK.txt", "x"));
    some.InsertFile(file(81, 0, "$IBACK.txt", info_item(u"C:\\back.txt", 544)));
    ASSERT_EQ(some.BuildDirTree(), 0);
    KVFileList top = KVDirTree::GetChildren(some.GetRoot().get());
    // One matched pair is enough for a recycle folder to be made. The file moves into it under its
    // old name and the "$I" item is removed, which leaves the folder alone at the top.
    ASSERT_EQ(names(top), "回收站");
    EXPECT_EQ(names(top.front()->GetChildren()), "back.txt");

    // Partners are looked for in the same folder first.
    KVDirTree two;
    two.InsertFile(folder(90, 0, "$RECYCLE.BIN"));
    two.InsertFile(folder(91, 90, "S-1"));
    two.InsertFile(folder(92, 90, "S-2"));
    two.InsertFile(file(93, 91, "$IAA.txt", info_item(u"C:\\first.txt", 544)));
    two.InsertFile(file(94, 92, "$IAA.txt", info_item(u"C:\\second.txt", 544)));
    two.InsertFile(file(95, 92, "$RAA.txt", "x"));
    ASSERT_EQ(two.BuildDirTree(), 0);
    // File 95 lies in folder 92, as does item 94, so it gets the name from there. Item 93 comes
    // earlier and has the same name, but belongs to another folder; a search by name alone would
    // have given "first.txt".
    EXPECT_EQ(two.Find(95)->GetName(), "second.txt");
    EXPECT_TRUE(two.Find(93));  // the other user's item has no partner
    EXPECT_FALSE(two.Find(94));
}

TEST(Tree, NullEntriesAreRefused)
{
    KVDirTree tree;
    tree.InsertFile(FilePtr());
    EXPECT_EQ(tree.GetFileCount(), 1u);
    EXPECT_EQ(tree.BuildDirTree(), 0);
}

TEST_F(TempDir, RecoverToWritesCheckedFilesWithTheirTimes)
{
    KVDirTree tree;
    tree.SetName("X");
    tree.InsertFile(folder(80, 0, "docs"));
    FilePtr a = file(81, 80, "a.txt", "alpha", false, 1200000000, 1100000000);
    tree.InsertFile(a);
    tree.InsertFile(file(82, 80, "b.txt", "beta"));
    tree.InsertFile(folder(83, 0, "empty"));
    ASSERT_EQ(tree.BuildDirTree(), 0);
    // The 5 entries are the root, docs, a.txt, b.txt and empty. The result counts entries visited
    // and not files written, so it cannot be used to tell how much was recovered.
    EXPECT_EQ(tree.RecoverTo(dir_.string()), 5u);  // nothing ticked: entries gone through, root included
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_EQ(g_TaskStatus.GetTotal(), 0u);

    a->SetChecked(true);
    tree.Find(83)->SetChecked(true);
    // The 5 bytes are "alpha". The ticked folder adds nothing to the size or to the number of
    // files.
    EXPECT_EQ(tree.GetCheckedSize(), 5u);
    EXPECT_EQ(tree.GetCheckedCount(), 1u);
    tree.RecoverTo(dir_.string());
    fs::path out = dir_ / "X/docs/a.txt";
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);  // before reading it, which moves the access time
    // The first stored time becomes the modification time and the second becomes the access time
    // of the recovered file.
    EXPECT_EQ(st.st_mtime, 1200000000);
    EXPECT_EQ(st.st_atime, 1100000000);
    EXPECT_EQ(slurp(out), "alpha");
    EXPECT_FALSE(fs::exists(dir_ / "X/empty"));  // a ticked empty folder is not made
    EXPECT_FALSE(fs::exists(dir_ / "X/docs/b.txt"));
}

TEST_F(TempDir, StopRequestsEndTheCopy)
{
    // Builds five ticked files of 4 bytes; the one with index stop_at raises the stop request when
    // it is read. With -1 no index matches, so none does.
    auto build = [](KVDirTree& tree, int stop_at) {
        tree.SetName("S");
        for (int i = 0; i < 5; ++i) {
            KVDataBlockList blocks{boost::shared_ptr<KVFileDataBlock>(new MemBlock("data", i == stop_at))};
            tree.InsertFile(FilePtr(new KVFileDescriptor(90 + i, 0, false, "f" + std::to_string(i), 4, 0, 0, true,
                                                         blocks, false)));
        }
        ASSERT_EQ(tree.BuildDirTree(), 0);
    };
    KVDirTree before;
    build(before, -1);
    // The request is already set before the copy starts, so not even the target folder may appear.
    g_TaskStatus.SetStopRequested(true);
    before.RecoverTo((dir_ / "a").string());
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    EXPECT_TRUE(g_TaskStatus.IsStopRequested());  // left set for the caller
    // The copy does not clear the request itself, so without this the next one would stop before
    // its first file.
    g_TaskStatus.SetStopRequested(false);

    KVDirTree during;
    build(during, 2);
    during.RecoverTo((dir_ / "b").string());
    size_t written = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "b/S"))
        written += e.is_regular_file();
    // f0 and f1 are written in full, and f2 raises the request while it is being read. That file
    // still counts as written, and f3 and f4 are not started, which makes 3.
    EXPECT_EQ(written, 3u);
}
