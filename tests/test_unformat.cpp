// The Unformat mode: the trace search over hand-made free space on a memory
// disk, and whole runs on formatted copies of the fixture volumes (the copy is
// formatted with the Debian tools; the fixtures themselves are only read).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "command.h"
#include "disk.h"
#include "disk_cache.h"
#include "endian.h"
#include "kvdirtree.h"
#include "kvdisk.h"
#include "kvfatpartition.h"
#include "kvfiledescriptor.h"
#include "kvfiletype.h"
#include "kvntfspartition.h"
#include "kvpartition.h"
#include "kvtaskstatus.h"
#include "kvunformat.h"
#include "mem_disk.h"
#include "ntfs_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPart = 1 << 20;  // the memory partitions start 1 MiB into their disk

// ---------------------------------------------------------------- traces made by hand

// FAT date 2023-11-14 and time 22:13:20, valid for the entry parser.
void stamp(uint8_t* entry)
{
    put_le16(entry + 22, static_cast<uint16_t>((22 << 11) | (13 << 5) | 10));
    put_le16(entry + 24, static_cast<uint16_t>(((2023 - 1980) << 9) | (11 << 5) | 14));
}

void put_entry(uint8_t* at, const char* name83, uint8_t attr, uint32_t cluster, uint32_t size)
{
    memcpy(at, name83, 11);
    at[11] = attr;
    put_le16(at + 20, static_cast<uint16_t>(cluster >> 16));
    put_le16(at + 26, static_cast<uint16_t>(cluster));
    put_le32(at + 28, size);
    stamp(at);
}

Bytes dir_head(uint32_t self, uint32_t parent)
{
    Bytes s(512, 0);
    put_entry(&s[0], ".          ", 0x10, self, 0);
    put_entry(&s[32], "..         ", 0x10, parent, 0);
    put_entry(&s[64], "FILE    TXT", 0x20, self + 1, 100);
    return s;
}

Bytes dir_segment()
{
    Bytes s(512, 0);
    put_entry(&s[0], "NOTE    TXT", 0x20, 9, 100);
    put_entry(&s[32], "OTHER   TXT", 0x20, 10, 200);
    return s;
}

Bytes mft_record()
{
    Bytes r(1024, 0);
    memcpy(&r[0], "FILE", 4);
    put_le16(&r[4], 48);
    put_le16(&r[6], 3);
    put_le16(&r[20], 56);
    put_le32(&r[24], 64);
    put_le32(&r[28], 1024);
    put_le32(&r[56], 0xFFFFFFFF);
    return r;
}

// A partition of a memory disk (zeros, with what a test writes into it).
struct MemVolume {
    std::unique_ptr<KVDisk> disk;
    std::unique_ptr<KVPartition> part;
    mem_disk_state* state = nullptr;

    void put(uint64_t partOffset, const Bytes& bytes)
    {
        std::copy(bytes.begin(), bytes.end(), state->bytes.begin() + static_cast<std::ptrdiff_t>(kPart + partOffset));
    }
    boost::shared_ptr<KVFileDataBlock> run(uint64_t partOffset, uint64_t size)
    {
        return boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(kPart + partOffset, size, disk.get()));
    }
};

MemVolume mem_volume(uint64_t part_size, bool exfat = false)
{
    MemVolume v;
    mem_disk_options o;
    o.size = kPart + part_size;
    disk_record* d = mem_disk_new(o);
    v.state = mem_disk_state_of(d);
    std::fill(v.state->bytes.begin(), v.state->bytes.end(), 0);
    v.disk.reset(new KVDisk(d));
    partition_record* p = part_record_new(&arch_none);
    p->part_offset = kPart;
    p->part_size = part_size;
    if (exfat)
        v.part.reset(new KVExFATPartition(p, v.disk.get()));
    else
        v.part.reset(new KVPartition(p, v.disk.get()));
    return v;
}

KVFileTypeList trace_types()
{
    KVFileTypeList types;
    for (const char* name : {"fatdir", "fatseg", "mft"}) {
        boost::shared_ptr<KVFileType> type(new KVFileType(name));
        EXPECT_EQ(type->Init(), 1) << name;
        types.push_back(type);
    }
    return types;
}

// Hit names of each type, in the order found.
std::map<std::string, std::vector<std::string>> hit_names(const KVFileTypeList& types)
{
    std::map<std::string, std::vector<std::string>> names;
    for (const auto& type : types) {
        auto& list = names[type->GetName()];
        for (const auto& hit : *type->GetFileList())
            list.push_back(hit->GetName());
    }
    return names;
}

boost::shared_ptr<KVFileDescriptor> only_hit(const KVFileTypeList& types, const std::string& name)
{
    for (const auto& type : types) {
        if (type->GetName() == name && type->GetFileList()->size() == 1)
            return type->GetFileList()->front();
    }
    ADD_FAILURE() << "not exactly one " << name << " hit";
    return {};
}

class TraceSearch : public testing::Test {
protected:
    void SetUp() override { g_TaskStatus.SetStopRequested(false); }
    void TearDown() override { g_TaskStatus.SetStopRequested(false); }
};

TEST_F(TraceSearch, HitsOfEachTypeWithTheirFields)
{
    MemVolume v = mem_volume(4 << 20);
    v.put(0x2000, dir_head(0x10007, 3));  // a FAT32 cluster number with a high half
    v.put(0x2200, dir_segment());
    v.put(0x3000, mft_record());
    KVDataBlockList free_space{v.run(0x1000, 0x10000)};
    KVFileTypeList types = trace_types();
    ASSERT_EQ(SearchTraces(v.part.get(), v.disk.get(), free_space, types), 0);

    const auto names = hit_names(types);
    EXPECT_EQ(names.at("fatdir"), std::vector<std::string>{"fatdir2000"});
    EXPECT_EQ(names.at("fatseg"), std::vector<std::string>{"fatseg2200"});
    EXPECT_EQ(names.at("mft"), std::vector<std::string>{"mft3000"});

    struct Expected {
        const char* type;
        int64_t id;
        int64_t parent;
        bool folder;
        uint64_t size;
        uint64_t at;
    };
    const Expected expected[] = {
        {"fatdir", 0x10007, 3, true, 512, 0x2000},
        {"fatseg", 0, 0, false, 512, 0x2200},
        {"mft", 0, 0, false, 1024, 0x3000},
    };
    for (const Expected& e : expected) {
        auto hit = only_hit(types, e.type);
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->GetID(), e.id) << e.type;
        EXPECT_EQ(hit->GetParentID(), e.parent) << e.type;
        EXPECT_EQ(hit->IsFolder(), e.folder) << e.type;
        EXPECT_EQ(hit->GetDataSize(), e.size) << e.type;
        ASSERT_EQ(hit->GetDataBlockNum(), 1u) << e.type;
        EXPECT_EQ(hit->GetFirstBlockOffsetOnDiks(), kPart + e.at) << e.type;
        EXPECT_FALSE(hit->IsChecked());
        EXPECT_FALSE(hit->IsDeleted());
        EXPECT_EQ(hit->GetModifyTime(), 0);
    }
    EXPECT_EQ(g_TaskStatus.GetTotal(), 0x10000u);
    EXPECT_EQ(g_TaskStatus.GetProgress(), 1.0);
    EXPECT_EQ(g_TaskStatus.GetDetailText(), "扫描到的文件数量: 3");
}

TEST_F(TraceSearch, PiecesOfScatteredFreeSpaceKeepTheirOwnOffsets)
{
    MemVolume v = mem_volume(4 << 20);
    // 512-byte runs: each half of a step lies elsewhere on the disk.
    v.put(0x20000, dir_head(7, 3));
    const Bytes record = mft_record();
    v.put(0x40000, Bytes(record.begin(), record.begin() + 512));
    v.put(0x50000, Bytes(record.begin() + 512, record.end()));
    v.put(0x60000, record);
    KVDataBlockList free_space{v.run(0x10000, 512), v.run(0x20000, 512),   // step 0
                               v.run(0x40000, 512), v.run(0x50000, 512),   // step 1: a record cut in two
                               v.run(0x60000, 1024)};                      // step 2: a whole record
    KVFileTypeList types = trace_types();
    ASSERT_EQ(SearchTraces(v.part.get(), v.disk.get(), free_space, types), 0);
    const auto names = hit_names(types);
    EXPECT_EQ(names.at("fatdir"), std::vector<std::string>{"fatdir20000"});
    auto head = only_hit(types, "fatdir");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->GetFirstBlockOffsetOnDiks(), kPart + 0x20000);
    // The two halves at 0x40000 and 0x50000 are no record on the disk.
    EXPECT_EQ(names.at("mft"), std::vector<std::string>{"mft60000"});
}

TEST_F(TraceSearch, TheLastShortChunkAndAShortStepAreSearched)
{
    MemVolume v = mem_volume(4 << 20);
    // One chunk of 524288 bytes, then 1536: the last step holds only 512 bytes.
    v.put(524288 + 1024, dir_head(7, 3));
    v.put(524288 + 512, dir_segment());
    KVDataBlockList free_space{v.run(0, 524288 + 1536)};
    KVFileTypeList types = trace_types();
    ASSERT_EQ(SearchTraces(v.part.get(), v.disk.get(), free_space, types), 0);
    const auto names = hit_names(types);
    EXPECT_EQ(names.at("fatdir"), std::vector<std::string>{"fatdir80400"});
    EXPECT_EQ(names.at("fatseg"), std::vector<std::string>{"fatseg80200"});
    EXPECT_EQ(g_TaskStatus.GetTotal(), 524288u + 1536);
    EXPECT_EQ(g_TaskStatus.GetProgress(), 1.0);
}

// A run that asks to stop once the search reads past `stop_at` bytes into it.
class StoppingRun : public KVCommonDataBlock {
public:
    StoppingRun(uint64_t offset, uint64_t size, KVDisk* disk, uint64_t stop_at)
        : KVCommonDataBlock(offset, size, disk), stop_at_(stop_at)
    {
    }
    int Read(char* buffer, uint64_t offset, int size) override
    {
        if (offset >= stop_at_)
            g_TaskStatus.SetStopRequested(true);
        return KVCommonDataBlock::Read(buffer, offset, size);
    }

private:
    uint64_t stop_at_;
};

TEST_F(TraceSearch, AStopKeepsTheHitsSoFarAndIsCleared)
{
    MemVolume v = mem_volume(4 << 20);
    v.put(0x1000, dir_head(7, 3));
    v.put(0x90000, dir_head(9, 3));  // in the second chunk
    KVDataBlockList free_space{
        boost::shared_ptr<KVFileDataBlock>(new StoppingRun(kPart, 2 << 20, v.disk.get(), 524288))};
    KVFileTypeList types = trace_types();
    ASSERT_EQ(SearchTraces(v.part.get(), v.disk.get(), free_space, types), 0);
    EXPECT_EQ(hit_names(types).at("fatdir"), std::vector<std::string>{"fatdir1000"});
    EXPECT_FALSE(g_TaskStatus.IsStopRequested());
}

TEST_F(TraceSearch, NoFreeSpaceNoHits)
{
    MemVolume v = mem_volume(1 << 20);
    KVDataBlockList free_space;
    KVFileTypeList types = trace_types();
    ASSERT_EQ(SearchTraces(v.part.get(), v.disk.get(), free_space, types), 0);
    for (const auto& type : types)
        EXPECT_EQ(type->GetFileCount(), 0) << type->GetName();
    EXPECT_EQ(g_TaskStatus.GetTotal(), 0u);
}

TEST(CheckTrace, HitsAndRefusals)
{
    MemVolume v = mem_volume(1 << 20);
    auto fatdir = trace_types().front();
    struct Case {
        const char* what;
        Bytes sector;
        int result;
        int64_t id;
        int64_t parent;
    };
    Bytes bad_dot_date = dir_head(7, 0);
    put_le16(&bad_dot_date[24], 0);  // no date: "." cannot be made into an entry
    const Case cases[] = {
        {"head", dir_head(7, 3), 0, 7, 3},
        {"parent is the root", dir_head(7, 0), 0, 7, 0},
        {"undated . entry", bad_dot_date, 0, 0, 0},
        {"no head", dir_segment(), -1, 0, 0},
    };
    for (const Case& c : cases) {
        const size_t before = fatdir->GetFileList()->size();
        EXPECT_EQ(CheckTrace(v.disk.get(), 512, reinterpret_cast<const char*>(c.sector.data()), 0xABC, kPart + 0xABC,
                             fatdir),
                  c.result)
            << c.what;
        if (c.result != 0) {
            EXPECT_EQ(fatdir->GetFileList()->size(), before) << c.what;
            continue;
        }
        ASSERT_EQ(fatdir->GetFileList()->size(), before + 1) << c.what;
        const auto& hit = fatdir->GetFileList()->back();
        EXPECT_EQ(hit->GetName(), "fatdirabc") << c.what;
        EXPECT_EQ(hit->GetID(), c.id) << c.what;
        EXPECT_EQ(hit->GetParentID(), c.parent) << c.what;
    }
}

TEST(RunUnformat, NoFreeSpaceGivesOneEmptyTree)
{
    MemVolume v = mem_volume(8 << 20, true);  // exFAT: no free space known
    v.put(0x2000, dir_head(7, 3));
    KVDirTreeList out;
    EXPECT_EQ(RunUnformat(out, v.part.get(), v.disk.get()), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front()->GetName(), "格式化丢失的文件");
    EXPECT_TRUE(out.front()->IsEmpty());
    EXPECT_EQ(out.front()->GetFileCount(), 1u);
}

// Resident attribute of `type` with `value`, padded to 8 bytes.
Bytes resident(uint32_t type, const Bytes& value)
{
    Bytes a(24, 0);
    a.reserve(24 + value.size() + 8);
    put_le32(&a[0], type);
    put_le32(&a[16], static_cast<uint32_t>(value.size()));
    put_le16(&a[20], 24);
    a.insert(a.end(), value.begin(), value.end());
    a.resize((a.size() + 7) / 8 * 8, 0);
    put_le32(&a[4], static_cast<uint32_t>(a.size()));
    return a;
}

// An in-use file record as it lies on a disk: the last two bytes of each
// sector hold the update sequence number, their true bytes sit in the array.
Bytes file_record_on_disk(uint32_t number, const std::string& name, const std::string& data)
{
    Bytes r(1024, 0);
    memcpy(&r[0], "FILE", 4);
    put_le16(&r[4], 48);
    put_le16(&r[6], 3);
    put_le16(&r[16], 1);
    put_le16(&r[18], 1);
    put_le16(&r[20], 56);
    put_le16(&r[22], 1);
    put_le32(&r[28], 1024);
    put_le32(&r[44], number);
    size_t at = 56;
    auto add = [&](const Bytes& attr) {
        std::copy(attr.begin(), attr.end(), r.begin() + static_cast<std::ptrdiff_t>(at));
        at += attr.size();
    };
    add(resident(0x10, Bytes(72, 0)));
    Bytes fn(66, 0);
    put_le64(&fn[0], 5 | (uint64_t{5} << 48));  // the root folder
    put_le64(&fn[48], data.size());
    fn[64] = static_cast<uint8_t>(name.size());
    fn[65] = 1;  // Win32 name
    for (char c : name) {
        fn.push_back(static_cast<uint8_t>(c));
        fn.push_back(0);
    }
    add(resident(0x30, fn));
    add(resident(0x80, Bytes(data.begin(), data.end())));
    put_le32(&r[at], 0xFFFFFFFF);
    put_le32(&r[24], static_cast<uint32_t>(at + 8));
    const uint16_t usn = 0x0707;
    put_le16(&r[48], usn);
    for (int sector = 0; sector < 2; ++sector) {
        const size_t end = 510 + 512 * static_cast<size_t>(sector);
        r[50 + 2 * sector] = r[end];
        r[51 + 2 * sector] = r[end + 1];
        put_le16(&r[end], usn);
    }
    return r;
}

TEST(ParseFoundMFTRecords, RecordsAreReadWithTheirUpdateSequenceUndone)
{
    MemVolume v = mem_volume(1 << 20);
    // A name long enough to cross the end of the record's first sector.
    const std::string name = std::string(140, 'n') + ".txt";
    v.put(0x4000, file_record_on_disk(70, name, "resident contents\n"));
    v.put(0x4400, file_record_on_disk(3, "$Volume", ""));  // metadata is left out
    boost::shared_ptr<KVFileList> hits(new KVFileList);
    for (uint64_t at : {0x4000, 0x4400}) {
        KVDataBlockList one{v.run(at, 1024)};
        hits->push_back(boost::shared_ptr<KVFileDescriptor>(
            new KVFileDescriptor(0, 0, false, "mft", 1024, 0, 0, false, one, false)));
    }
    KVDirTreeList out;
    EXPECT_EQ(ParseFoundMFTRecords(out, hits, v.part.get(), v.disk.get()), 2);
    ASSERT_EQ(out.size(), 1u);
    const KVFileList top = KVDirTree::GetChildren(out.front()->GetRoot().get());
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top.front()->GetName(), name);
    EXPECT_EQ(top.front()->GetID(), 70);
    std::string data(top.front()->GetFileSize(), '\0');
    ASSERT_EQ(top.front()->ReadData(&data[0], 0, data.size()), static_cast<int>(data.size()));
    EXPECT_EQ(data, "resident contents\n");
}

TEST(ParseFoundMFTRecords, HitsThatAreNoRecordsAddNothing)
{
    MemVolume v = mem_volume(1 << 20);
    v.put(0x1000, mft_record());  // a sound header without attributes: no name, no parent
    boost::shared_ptr<KVFileList> hits(new KVFileList);
    KVDataBlockList one{v.run(0x1000, 1024)};
    hits->push_back(boost::shared_ptr<KVFileDescriptor>(
        new KVFileDescriptor(0, 0, false, "mft1000", 1024, 0, 0, false, one, false)));
    KVDataBlockList short_run{v.run(0x1000, 512)};
    hits->push_back(boost::shared_ptr<KVFileDescriptor>(
        new KVFileDescriptor(0, 0, false, "mft1000", 512, 0, 0, false, short_run, false)));
    KVDirTreeList out;
    EXPECT_EQ(ParseFoundMFTRecords(out, hits, v.part.get(), v.disk.get()), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front()->GetName(), "格式化丢失的文件");
    EXPECT_TRUE(out.front()->IsEmpty());
}

// ---------------------------------------------------------------- formatted copies of the fixtures

// Copies [offset, offset + size) of a fixture into a new file and runs the
// formatter on the copy. Empty on failure.
std::string formatted_copy(const std::string& image, uint64_t offset, uint64_t size, const std::string& command,
                           const std::string& tag)
{
    const std::string path = testing::TempDir() + "kv_unformat_" + std::to_string(getpid()) + "_" + tag + ".img";
    {
        std::ifstream in(std::string(KV_IMAGE_DIR) + "/" + image, std::ios::binary);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!in || !out)
            return {};
        in.seekg(static_cast<std::streamoff>(offset));
        std::vector<char> chunk(1 << 20);
        for (uint64_t left = size; left > 0;) {
            const size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
            in.read(chunk.data(), static_cast<std::streamsize>(n));
            if (static_cast<size_t>(in.gcount()) != n)
                return {};
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    if (std::system((command + " '" + path + "' >/dev/null 2>&1").c_str()) != 0) {
        std::remove(path.c_str());
        return {};
    }
    return path;
}

std::string repeat_to(const std::string& line, size_t size)
{
    std::string s;
    while (s.size() < size)
        s += line;
    s.resize(size);
    return s;
}

// Every file of a tree by its path below the root ("dir/name").
void collect(const KVFileDescriptor* dir, const std::string& prefix, std::map<std::string, KVFileDescriptor*>& out)
{
    for (const auto& child : KVDirTree::GetChildren(dir)) {
        const std::string path = prefix + child->GetName();
        out[path] = child.get();
        if (child->IsFolder())
            collect(child.get(), path + "/", out);
    }
}

std::string contents(KVFileDescriptor& file)
{
    std::string s(file.GetFileSize(), '\0');
    if (s.empty() || file.ReadData(&s[0], 0, s.size()) != static_cast<int>(s.size()))
        return "<unreadable>";
    return s;
}

class FormattedVolume : public testing::Test {
protected:
    void TearDown() override
    {
        trees_.clear();
        part_.reset();
        disk_.reset();
        if (!path_.empty())
            std::remove(path_.c_str());
    }

    // Opens the formatted copy as the program would: read-only, behind the
    // cache. The copy is removed at the end; a fixture (`copy` false) is not.
    void open(const std::string& path, uint64_t size, unsigned upart_type, bool copy = true)
    {
        if (copy)
            path_ = path;
        ASSERT_FALSE(path.empty()) << "formatting the copy failed";
        disk_record* raw = file_test_availability_win32(path.c_str(), 0, &arch_none, 8);
        ASSERT_NE(raw, nullptr);
        disk_.reset(new KVDisk(disk_cache_wrap(raw, 8)));
        partition_record* p = part_record_new(&arch_none);
        p->part_offset = 0;
        p->part_size = size;
        p->upart_type = upart_type;
        p->status = STATUS_PRIMARY;
        if (upart_type == UP_NTFS)
            part_.reset(new KVNTFSPartition(p, disk_.get()));
        else
            part_.reset(new KVFATPartition(p, disk_.get()));
    }

    // Unformat over a copy of the 16 MiB NTFS fixture `image` formatted again
    // by `mkfs`: the files of the one tree it makes (no FAT directories, only
    // the tree of the MFT records), by path.
    void UnformatNtfsCopy(const char* image, const char* mkfs, const char* tag,
                          std::map<std::string, KVFileDescriptor*>* files)
    {
        open(formatted_copy(image, 0, 16777216, mkfs, tag), 16777216, UP_NTFS);
        ASSERT_TRUE(part_);
        ASSERT_EQ(RunUnformat(trees_, part_.get(), disk_.get()), 0);
        ASSERT_EQ(trees_.size(), 1u);
        collect(trees_.front()->GetRoot().get(), "", *files);
    }

    std::string path_;
    std::unique_ptr<KVDisk> disk_;
    std::unique_ptr<KVPartition> part_;
    KVDirTreeList trees_;
};

const std::string kDataLine = "kv fixture data 0123456789 abcdefghijklmnopqrstuvwxyz\n";

TEST_F(FormattedVolume, NtfsFilesComeBackFromTheirOldRecords)
{
    std::map<std::string, KVFileDescriptor*> files;
    ASSERT_NO_FATAL_FAILURE(UnformatNtfsCopy("ntfs.img", "mkntfs -F -Q", "ntfs", &files));
    EXPECT_EQ(trees_.front()->GetName(), "格式化丢失的文件");
    const std::map<std::string, std::string> expected = {
        {"hello.txt", "hello world\n"},
        {"A long file name.txt", "a file with a long name\n"},
        {"data.bin", repeat_to(kDataLine, 40000)},
    };
    for (const auto& e : expected) {
        ASSERT_TRUE(files.count(e.first)) << e.first;
        EXPECT_FALSE(files[e.first]->IsFolder());
        EXPECT_EQ(contents(*files[e.first]), e.second) << e.first;
    }
    // The new volume's own records are in use, and metadata is never listed.
    for (const auto& f : files)
        EXPECT_NE(f.first[0], '$') << f.first;
}

TEST_F(FormattedVolume, NtfsRecordUsedToItsLastByteComesBack)
{
    // full.bin (record 65) fills its record: bytes in use 1024, a valid NTFS record.
    const std::string image = std::string(KV_IMAGE_DIR) + "/ntfs_fullrecord.img";
    int status = 0;
    const std::string want = command_output("icat '" + image + "' 65", &status);
    ASSERT_EQ(status, 0);
    ASSERT_GT(want.size(), 500u);
    ASSERT_EQ(want, repeat_to("a full record 0123456789\n", want.size()));

    std::map<std::string, KVFileDescriptor*> files;
    ASSERT_NO_FATAL_FAILURE(UnformatNtfsCopy("ntfs_fullrecord.img", "mkntfs -F -Q", "full", &files));
    for (const auto& e : std::map<std::string, std::string>{{"hello.txt", "hello world\n"}, {"full.bin", want}}) {
        ASSERT_TRUE(files.count(e.first)) << e.first;
        EXPECT_EQ(contents(*files[e.first]), e.second) << e.first;
    }
}

TEST_F(FormattedVolume, NtfsCompressedSparseAndListedFilesOfSmallerClustersComeBack)
{
    // ntfs_edges.img has 512-byte clusters; formatted again with mkntfs's
    // default of 4 KiB, only the old records' sizes tell their cluster size,
    // for compressed and sparse data as for any other, and for an attribute
    // list kept in clusters.
    const std::string image = std::string(KV_IMAGE_DIR) + "/ntfs_edges.img";
    const std::vector<ntfs_fixture::Entry>& edges = ntfs_fixture::EdgeEntries();
    std::map<std::string, std::string> inodes;
    for (const FlsEntry& e : fls_entries(image, "-r -p"))
        inodes[e.name] = e.inode();

    std::map<std::string, KVFileDescriptor*> files;
    ASSERT_NO_FATAL_FAILURE(UnformatNtfsCopy("ntfs_edges.img", "mkntfs -F -Q -q", "edges", &files));
    int checked = 0;
    for (const ntfs_fixture::Entry& e : edges) {
        if (e.folder || (!ntfs_fixture::InCompressedFolder(e, edges) && e.layout != ntfs_fixture::Layout::Hole &&
                         e.links.size() < 2))
            continue;
        SCOPED_TRACE(e.path);
        ++checked;
        // A file with hard links is found once, under one of its names.
        KVFileDescriptor* file = nullptr;
        for (const std::string& name : e.Paths())
            if (file == nullptr && files.count(name) != 0)
                file = files[name];
        ASSERT_NE(file, nullptr);
        EXPECT_FALSE(file->IsCorrupted());
        const std::string got = contents(*file);
        EXPECT_TRUE(got == ntfs_fixture::Content(e)) << got.size() << " bytes";
        ASSERT_TRUE(inodes.count(e.path));
        int status = 0;
        EXPECT_TRUE(got == command_output("icat '" + image + "' " + inodes[e.path], &status));
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(checked, 8);
}

// fls -r's names without their folders, deleted ones as "*name" (the label
// and fls's own virtual entries left out).
std::multiset<std::string> fls_leaves(const std::string& image)
{
    std::multiset<std::string> names;
    for (const FlsEntry& e : fls_entries(image, "-r"))
        if (!e.virtual_entry())
            names.insert((e.deleted ? "*" : "") + e.name);
    return names;
}

TEST_F(FormattedVolume, FatLongNamesRunningAcrossDirectoryPiecesComeBackWhole)
{
    // Before the format: three folders of 24 long names each and 24 in the
    // root, every directory in pieces far apart (3 files deleted).
    const std::string images = KV_IMAGE_DIR;
    const std::multiset<std::string> want = fls_leaves(images + "/fat_lfnunf.img");
    ASSERT_EQ(want.size(), 3u + 4 * 24);

    open(images + "/fat_lfnunf_formatted.img", 41943040, UP_FAT32, false);
    ASSERT_TRUE(part_);
    KVDirTreeList out;
    ASSERT_EQ(RunUnformat(out, part_.get(), disk_.get()), 0);
    std::multiset<std::string> got;
    std::map<std::string, KVFileDescriptor*> live;
    for (const auto& tree : out) {
        std::map<std::string, KVFileDescriptor*> files;
        collect(tree->GetRoot().get(), "", files);
        for (const auto& f : files) {
            const std::string leaf = f.first.substr(f.first.rfind('/') + 1);
            // The made-up folders that stand in for the lost ones.
            if (f.second->IsFolder() && (leaf.compare(0, 8, "DIRHEAD_") == 0 || leaf.compare(0, 7, "SEGDIR_") == 0))
                continue;
            got.insert((f.second->IsDeleted() ? "*" : "") + leaf);
            if (!f.second->IsDeleted() && !f.second->IsFolder())
                live[leaf] = f.second;
        }
    }
    std::vector<std::string> missing, extra;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_EQ(extra, std::vector<std::string>{});
    // Root files hold "root <i>" lines, those of folder <f> "folder <f> file <i>".
    EXPECT_EQ(live.size(), 4u * 24 - 3);
    for (const auto& f : live) {
        const int i = std::stoi(f.first.substr(f.first.find(" name ") + 6, 2));
        const std::string line = f.first[0] == 'R' ? "root " + std::to_string(i)
                                                   : "folder " + f.first.substr(1, 1) + " file " + std::to_string(i);
        EXPECT_EQ(contents(*f.second), repeat_to(line + "\n", 90 + i)) << f.first;
    }
}

// What `ntfs_fixture attrlist` writes besides hello.txt: files whose runs or
// names fill extension records named by an $ATTRIBUTE_LIST.
struct ListedFile {
    const char* name;
    char tag;  // content lines are tagged by a letter and their offset
    uint64_t size;
};

const ListedFile kListed[] = {
    {"big_gone.bin", 'G', 8 * 1024 * 1024},
    {"big_live.bin", 'L', 3 * 1024 * 1024 + 1000},
    {"many_names.txt", 'N', 30000},
};

// The attribute-list volumes (one with the 42-byte record header, whose
// records hold no number of their own) formatted again as they were made.
class FormattedRecords : public FormattedVolume, public testing::WithParamInterface<const char*> {};

TEST_P(FormattedRecords, FilesOfExtensionRecordsComeBackWhole)
{
    constexpr uint64_t kAt = 1048576, kSize = 41943040;
    open(formatted_copy(GetParam(), kAt, kSize, "mkntfs -F -Q -q -s 512 -c 4096 -p 2048 -H 255 -S 63", "records"), kSize,
         UP_NTFS);
    ASSERT_TRUE(part_);
    KVDirTreeList out;
    ASSERT_EQ(RunUnformat(out, part_.get(), disk_.get()), 0);
    ASSERT_EQ(out.size(), 1u);
    std::map<std::string, KVFileDescriptor*> files;
    collect(out.front()->GetRoot().get(), "", files);
    std::map<int64_t, int> ids;
    for (const auto& f : files)
        ++ids[f.second->GetID()];
    // Extension records are parts of their base record's file, not files.
    for (const auto& [id, count] : ids)
        EXPECT_EQ(count, 1) << "record " << id;
    ASSERT_TRUE(files.count("hello.txt"));
    EXPECT_EQ(contents(*files["hello.txt"]), "hello world\n");
    for (const ListedFile& f : kListed) {
        SCOPED_TRACE(f.name);
        // A file with hard links is found once, under one of its names.
        auto it = std::find_if(files.begin(), files.end(), [&](const auto& kv) {
            return kv.first == f.name || kv.first.compare(0, std::strlen(f.name) + 1, std::string(f.name) + ".") == 0;
        });
        ASSERT_NE(it, files.end());
        KVFileDescriptor& d = *it->second;
        EXPECT_GT(d.GetID(), 16);
        EXPECT_FALSE(d.IsCorrupted());
        EXPECT_EQ(d.GetFileSize(), f.size);
        EXPECT_TRUE(contents(d) == ntfs_fixture::TaggedContent(f.tag, f.size));
    }
    // The folder whose index root lies in an extension record is a folder,
    // its files (deleted ones too) in it.
    const std::string folder = ntfs_fixture::LongFolder();
    ASSERT_TRUE(files.count(folder));
    EXPECT_TRUE(files[folder]->IsFolder());
    for (const ntfs_fixture::LongFile& f : ntfs_fixture::kLongFiles) {
        const std::string path = folder + "/" + ntfs_fixture::LongFileName(f);
        ASSERT_TRUE(files.count(path)) << f.tag;
        EXPECT_EQ(contents(*files[path]), ntfs_fixture::TaggedContent(f.tag, f.size)) << f.tag;
    }
    for (const auto& f : files)
        EXPECT_EQ(f.first.find("DIR_"), std::string::npos) << f.first;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FormattedRecords, testing::Values("ntfs_attrlist.img", "ntfs_hdr42.img"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             const std::string name = info.param;
                             return name.substr(5, name.find('.') - 5);
                         });

struct FatCase {
    const char* tag;
    const char* image;
    uint64_t offset;
    uint64_t size;
    const char* mkfs;
    unsigned upart_type;
};

class FormattedFat : public FormattedVolume, public testing::WithParamInterface<FatCase> {};

TEST_P(FormattedFat, FilesOfTheOldFoldersComeBack)
{
    const FatCase& c = GetParam();
    open(formatted_copy(c.image, c.offset, c.size, c.mkfs, c.tag), c.size, c.upart_type);
    ASSERT_TRUE(part_);
    KVDirTreeList out;
    ASSERT_EQ(RunUnformat(out, part_.get(), disk_.get()), 0);
    std::vector<std::string> names;
    for (const auto& tree : out)
        names.push_back(tree->GetName());
    // The MFT tree (empty), then the two trees of the one parameter set.
    ASSERT_EQ(names, (std::vector<std::string>{"格式化丢失的文件", "1# FAT/丢失的文件", "1# FAT/文件碎片"}));
    EXPECT_TRUE(out.front()->IsEmpty());

    std::map<std::string, KVFileDescriptor*> files;
    collect((*std::next(out.begin()))->GetRoot().get(), "", files);
    // The folders themselves went with the old root; their heads stand in.
    std::map<std::string, std::string> live;
    std::vector<std::string> deleted;
    for (const auto& f : files) {
        const size_t slash = f.first.rfind('/');
        if (f.second->IsFolder() || slash == std::string::npos)
            continue;
        EXPECT_EQ(f.first.compare(0, 8, "DIRHEAD_"), 0) << f.first;
        if (f.second->IsDeleted())
            deleted.push_back(contents(*f.second));
        else
            live[f.first.substr(slash + 1)] = contents(*f.second);
    }
    EXPECT_EQ(live, (std::map<std::string, std::string>{{"nested.txt", "inside a folder\n"}}));
    // The file deleted (with its folder) before the format.
    EXPECT_EQ(deleted, std::vector<std::string>{"gone but not forgotten\n"});
}

const FatCase kFatCases[] = {
    {"fat32", "fat32.img", 0, 41943040, "mkfs.fat -F 32", UP_FAT32},
    {"fat16", "mbr.img", 1048576, 16777216, "mkfs.fat -F 16", UP_FAT16},
};
INSTANTIATE_TEST_SUITE_P(Fixtures, FormattedFat, testing::ValuesIn(kFatCases),
                         [](const testing::TestParamInfo<FatCase>& i) { return std::string(i.param.tag); });

// Camera cards whose one top folder of photos was formatted again with the
// same geometry (photo_cards.sh). kvprobe's unformat scan of the partitioned
// card is copied out and compared with what fls and icat read from the card
// before the format.
class FormattedCard : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        dir_ = testing::TempDir() + "kv_card_" + std::to_string(getpid()) + "_" + GetParam();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_P(FormattedCard, EveryPhotoComesBackByItsNameByteForByte)
{
    const std::string card = std::string(KV_IMAGE_DIR) + "/card_" + GetParam();
    int status = 0;
    kvprobe_on_image(card + "_formatted.img", "scan unformat 0 0 --copy '" + dir_ + "/out'", &status);
    ASSERT_EQ(status, 0);
    command_output("tsk_recover -a -o 2048 '" + card + ".img' '" + dir_ + "/before' >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0);

    // The files below a folder, by their paths in it.
    auto files = [](const std::filesystem::path& root) {
        std::map<std::string, std::string> all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            if (!e.is_regular_file())
                continue;
            std::ifstream in(e.path(), std::ios::binary);
            all[e.path().lexically_relative(root).string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    };
    std::map<std::string, std::string> copied = files(dir_ + "/out/RecoveredData");
    const std::map<std::string, std::string> photos = files(dir_ + "/before");
    ASSERT_EQ(photos.size(), 40u);
    EXPECT_EQ(copied.size(), photos.size());
    const std::string top = "Holiday photos/";
    for (const auto& [path, bytes] : photos) {
        ASSERT_EQ(path.compare(0, top.size(), top), 0) << path;
        // In the folder's head, made up for the lost root's entry, or, for a
        // cluster of the folder that nothing ties to the head, in a folder
        // of the pieces.
        const std::string leaf = "/" + path.substr(path.rfind('/') + 1);
        std::vector<std::string> at;
        for (const auto& c : copied)
            if (c.first.size() > leaf.size() &&
                c.first.compare(c.first.size() - leaf.size(), leaf.size(), leaf) == 0)
                at.push_back(c.first);
        ASSERT_EQ(at.size(), 1u) << path;
        const std::string& got = at.front();
        EXPECT_TRUE(got == "1# FAT/丢失的文件/DIRHEAD_0/" + path.substr(top.size()) ||
                    got.rfind("1# FAT/文件碎片/SEGDIR_", 0) == 0)
            << got;
        EXPECT_TRUE(copied[got] == bytes) << got;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FormattedCard,
                         testing::Values("fat32_s1", "fat32_s8", "fat16_s64", "fat32_s8_to_s16"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
