// Engine disks, partitions, data blocks and file-system helpers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "arch.h"
#include "common.h"
#include "kvdisk.h"
#include "kvfiledatablock.h"
#include "kvfsutils.h"
#include "kvpartition.h"
#include "logger.h"
#include "mem_disk.h"
#include "platform/device.h"
#include "time_zone.h"

namespace fs = std::filesystem;

namespace {

// A KVDisk over a memory disk of `size` bytes (pattern bytes).
boost::shared_ptr<KVDisk> mem_kvdisk(uint64_t size = 1 << 20)
{
    mem_disk_options opt;
    opt.size = size;
    return boost::shared_ptr<KVDisk>(new KVDisk(mem_disk_new(opt)));
}

// A KVDisk whose record only claims a size; nothing may read it.
boost::shared_ptr<KVDisk> sized_kvdisk(uint64_t size)
{
    // Zeroed memory leaves the device and model pointers null, which the test of the empty texts
    // relies on.
    auto* d = static_cast<disk_record*>(alloc_zeroed_or_exit(sizeof(disk_record)));
    d->disk_size = d->real_size = size;
    return boost::shared_ptr<KVDisk>(new KVDisk(d));
}

// The defaults describe a partition of unknown file system with type 0 in an MBR table, so a test
// names only what matters to it.
partition_record* make_part(uint64_t offset, uint64_t size, uint32_t up = UP_UNK, uint32_t type = 0,
                            const arch_record* arch = &arch_intel)
{
    partition_record* p = part_record_new(arch);
    p->part_offset = offset;
    p->part_size = size;
    p->upart_type = up;
    p->part_type = type;
    return p;
}

// Returns all that fn prints to standard output. Captures cannot be nested, so fn must not call
// this again. A failed EXPECT inside fn also prints there and ends up in the returned text.
std::string captured_stdout(const std::function<void()>& fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(KVDiskTest, ReadBounds)
{
    auto disk = mem_kvdisk(1 << 20);
    const uint64_t size = disk->GetDiskRecord()->real_size;
    std::vector<char> buf(1024);
    EXPECT_EQ(disk->Read(buf.data(), size - 512, 512), 512);  // ends exactly at the end
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 512), mem_disk_expected(size - 512, 512, size));
    // A read of no bytes at the very end is a valid request and gives 0.
    EXPECT_EQ(disk->Read(buf.data(), size, 0), 0);
    // Running past the end (a truncated image's last run): clipped to the
    // bytes before the end, zeros after them.
    for (uint64_t from_end : {511u, 1u}) {
        SCOPED_TRACE(from_end);
        // The refill removes the bytes of the turn before, so the zeros after the end must come
        // from this read.
        std::fill(buf.begin(), buf.end(), 'z');
        // With 511 bytes left, a request for 1024 returns 511 and clears the other 513.
        EXPECT_EQ(disk->Read(buf.data(), size - from_end, 1024), static_cast<int>(from_end));
        std::vector<uint8_t> want = mem_disk_expected(size - from_end, 1024, size);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.end()), want);
    }
    std::fill(buf.begin(), buf.end(), 'z');
    EXPECT_EQ(disk->Read(buf.data(), size, 512), 0);  // at the end: nothing to read
    EXPECT_EQ(disk->Read(buf.data(), size + 512, 512), 0);
    // UINT64_MAX - 10 plus 512 wraps round to 501, which would look like an end inside the disk if
    // only the sum were compared with the size.
    EXPECT_EQ(disk->Read(buf.data(), UINT64_MAX - 10, 512), 0);  // the end wraps: refused
    // A read that starts at or after the end leaves the buffer as it was, unlike a clipped one,
    // which fills the rest with zeros.
    EXPECT_EQ(buf[0], 'z');
    // A null buffer and a negative size each return 0 and print one line, so a caller cannot tell
    // them from the end of the disk by the result.
    std::string out = captured_stdout([&] {
        EXPECT_EQ(disk->Read(nullptr, 0, 512), 0);
        EXPECT_EQ(disk->Read(buf.data(), 0, -1), 0);
    });
    EXPECT_EQ(out, "ERROR:对KVDisk::Read不合法的调用, 传入内存为空或者 size < 0!\n"
                   "ERROR:对KVDisk::Read不合法的调用, 传入内存为空或者 size < 0!\n");
    EXPECT_EQ(disk->Write(buf.data(), 0, 512), -1);  // every device refuses writes
}

TEST(KVDiskTest, SizesAndTexts)
{
    auto disk = sized_kvdisk(500107862016ULL);
    // The size is divided by 1024 three times, not by a thousand million, which would give 500.11.
    EXPECT_NEAR(disk->GetSizeGB(), 465.76, 0.01);
    EXPECT_EQ(disk->GetDeviceName(), "");
    EXPECT_EQ(disk->GetModel(), "");
}

// Four threads read through one KVDisk. The odd length of 3000 bytes keeps requests off whole
// sectors, so a scratch buffer shared without a lock would hand one thread the bytes of another.
TEST(KVDiskTest, ConcurrentReadersSeeTheirOwnBytes)
{
    auto disk = mem_kvdisk(8 << 20);
    const uint64_t size = 8 << 20;
    std::vector<std::thread> threads;
    // The threads only count mismatches; the one check is made after they are joined.
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<char> buf(3000);
            for (int i = 0; i < 2000; ++i) {
                // Each thread walks the disk with its own start and step: thread 1 reads at
                // 1000003, then at 1015841. The modulo keeps all 3000 bytes inside the disk, so a
                // shorter result is an error.
                uint64_t off = (static_cast<uint64_t>(t) * 1000003 + i * 7919ULL * (t + 1)) % (size - 3000);
                int got = disk->Read(buf.data(), off, 3000);
                std::vector<uint8_t> want = mem_disk_expected(off, 3000, size);
                if (got != 3000 || memcmp(buf.data(), want.data(), 3000) != 0)
                    ++bad;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(KVDiskTest, EnumDisksOverADeviceTable)
{
    fs::path dir = fs::path(testing::TempDir()) / ("kv_enum_" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path tiny = dir / "tiny.img";
    // 100 bytes are less than one sector, so the file opens and has a size, yet the first sector
    // cannot be read whole.
    std::ofstream(tiny) << std::string(100, 'x');  // opens, but its first sector does not read
    fs::path ini = dir / "table.ini";
    std::ofstream(ini) << "[disks]\n0 = " << KV_IMAGE_DIR << "/mbr.img\n1 = " << tiny.string() << "\n2 = "
                       << KV_IMAGE_DIR << "/gpt.img\n3 = " << KV_IMAGE_DIR << "/fat32.img\n[disk2]\nmodel = GPT disk\n";
    setenv(plat::kDeviceTableEnv, ini.c_str(), 1);
    std::vector<std::string> skipped;
    // EnumDisks has to run while the variable is set, as the table names its disks.
    KVDiskList disks = KVDisk::EnumDisks(&skipped);
    unsetenv(plat::kDeviceTableEnv);
    // The scan without the variable clears the table's entries before other tests look for
    // devices.
    plat::scan_devices();

    // The entry left out is named once, with the table's file and line.
    EXPECT_EQ(skipped, std::vector<std::string>{ini.string() + ":3: " + tiny.string() +
                                                ": its first sector cannot be read; not listed"});
    // Three of the four entries remain, in table order; leaving one out does not end the listing.
    ASSERT_EQ(disks.size(), 3u);
    auto it = disks.begin();
    EXPECT_EQ((*it)->GetDeviceName(), std::string(KV_IMAGE_DIR) + "/mbr.img");
    EXPECT_EQ((*it)->GetDiskRecord()->arch, &arch_intel);
    EXPECT_EQ((*it)->GetSize(), 104857600u);
    ++it;
    EXPECT_EQ((*it)->GetDiskRecord()->arch, &arch_gpt);
    EXPECT_EQ((*it)->GetModel(), "GPT disk");
    ++it;
    // This image starts with a file system and has no partition table, so it is listed with
    // arch_none and its first sector stays readable.
    EXPECT_EQ((*it)->GetDiskRecord()->arch, &arch_none);
    char sector[512];
    EXPECT_EQ((*it)->Read(sector, 0, 512), 512);
    // A FAT32 boot sector holds its file system name at byte 82.
    EXPECT_EQ(memcmp(sector + 82, "FAT32", 5), 0);
    fs::remove_all(dir);
}

// A table that is no table of its disk (every partition of it starts past the
// disk's end) is named in the engine's warning log when the disks are listed,
// and the disk reads as one without a table.
TEST(KVDiskTest, EnumDisksLogsATableThatIsNoTableOfItsDisk)
{
    using namespace mirel::common;
    fs::path dir = fs::path(testing::TempDir()) / ("kv_enum_note_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path log = dir / "warning.log";
    // The log has to be in place before the disks are listed, because the warnings are written
    // during the listing.
    log_manager::instance().add_logger(log.string(), log_level_warning, logger::log_mode::Truncate, true);
    const std::string image = std::string(KV_IMAGE_DIR) + "/mbr_past_end.img";
    fs::path ini = dir / "table.ini";
    std::ofstream(ini) << "[disks]\n0 = " << image << "\n";
    setenv(plat::kDeviceTableEnv, ini.c_str(), 1);
    // No list for skipped entries is passed here; the disk is kept, so its warnings are looked for
    // in the log.
    KVDiskList disks = KVDisk::EnumDisks();
    unsetenv(plat::kDeviceTableEnv);
    plat::scan_devices();

    // A useless table does not remove the disk: it is still listed, only without a partition
    // scheme.
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks.front()->GetDiskRecord()->arch, &arch_none);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& line :
         {image + ": MBR partition 1 starts at byte 983000154112, past the disk's end (2097152 bytes): not listed",
          std::string("sector 0 is no partition table of this disk: none of its 2 partitions starts before the "
                      "disk's end")}) {
        // Each text is searched for within the whole log, so anything the logger puts around a
        // message does not matter.
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    fs::remove_all(dir);
}

TEST(KVPartitionTest, ReadBounds)
{
    auto disk = mem_kvdisk(1 << 20);
    // The partition covers disk bytes 65536 to 73727, and the offsets given to its Read count from
    // its own start.
    KVPartition part(make_part(65536, 8192), disk.get());
    std::vector<char> buf(512);
    struct Case {
        uint64_t offset;
        int size;
        int result;
        const char* report;
    };
    // Unlike a disk read, a partition read is not clipped: 8192 - 511 + 512 is 8193, one byte too
    // far, and gives -3. UINT64_MAX - 255 plus 512 wraps to 256, which has its own check and gives
    // -1, so it cannot pass as a small end.
    const Case cases[] = {
        {8192 - 512, 512, 512, ""},
        {8192 - 511, 512, -3, "ERROR:超出分区范围\n"},
        {0, 0, 0, "ERROR:读取区块大小无效\n"},
        {0, -1, 0, "ERROR:读取区块大小无效\n"},
        {UINT64_MAX - 255, 512, -1, "ERROR:超出整型范围\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        int got = 0;
        std::string out = captured_stdout([&] { got = part.Read(c.offset, c.size, buf.data()); });
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(out, c.report);
    }
    // Partition offset 100 is disk byte 65636; the comparison shows that the partition's start is
    // added exactly once.
    part.Read(100, 512, buf.data());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.end()), mem_disk_expected(65536 + 100, 512, 1 << 20));
}

TEST(KVPartitionTest, FileSystemPredicates)
{
    struct Case {
        uint32_t up;
        uint32_t type;
        const arch_record* arch;
        const char* name;
        bool ntfs, exfat;
    };
    // A known file system decides first, which keeps exFAT apart from NTFS, since both use MBR
    // type 0x07. Only for UP_UNK does the type byte count, and only in an MBR table: 0x17 gives
    // NTFS there, while 0x07 under GPT means nothing and falls to the name for other systems.
    const Case cases[] = {
        {UP_EXFAT, 0x07, &arch_intel, "EXFAT", false, true},
        {UP_UNK, 0x17, &arch_intel, "NTFS", true, false},
        {UP_UNK, 0x07, &arch_gpt, "其他", false, false},
        {UP_NTFS, 0, &arch_none, "NTFS", true, false},
        {UP_FAT12, 0x01, &arch_intel, "FAT", false, false},
        {UP_FAT16, 0x06, &arch_intel, "FAT16", false, false},
        {UP_FAT32, 0x0c, &arch_intel, "FAT32", false, false},
        {UP_ISO, 0, &arch_none, "其他", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No disk is attached, so the names and predicates have to come from the partition record
        // alone.
        KVPartition p(make_part(0, 1 << 20, c.up, c.type, c.arch), nullptr);
        EXPECT_EQ(p.GetTypeName(), c.name);
        EXPECT_EQ(p.IsNTFS(), c.ntfs);
        EXPECT_EQ(p.IsExFAT(), c.exfat);
    }
}

TEST(KVPartitionTest, BaseSlotsAndCopy)
{
    auto disk = mem_kvdisk();
    KVPartition part(make_part(4096, 65536, UP_FAT32, 0x0c), disk.get());
    part.GetPartRecord()->status = STATUS_PRIMARY;
    // The base class knows no file system, so it answers with fixed values: 4 KB clusters, no MFT
    // and an Init that succeeds.
    EXPECT_DOUBLE_EQ(part.GetClusterSizeKB(), 4.0);
    EXPECT_EQ(part.Init(), 0);
    EXPECT_EQ(part.HasMFT(), 0);
    EXPECT_FALSE(part.IsDeleted());

    KVDataBlockList list;
    // The list starts with one run to show that GetFreeSpace appends and does not clear what the
    // caller already has.
    list.push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(1, 2, disk.get())));
    EXPECT_EQ(part.GetFreeSpace(list), 0);
    ASSERT_EQ(list.size(), 2u);
    auto* whole = dynamic_cast<KVCommonDataBlock*>(list.back().get());
    ASSERT_NE(whole, nullptr);
    // Without a file system to ask, the whole partition is given as one free run. Its offset
    // counts from the start of the disk: 4096, not 0.
    EXPECT_EQ(whole->GetOffset(), 4096u);
    EXPECT_EQ(whole->GetSize(), 65536);

    KVPartition copy(part);
    // The copy has a record of its own with the same bytes, so a change to one partition's record
    // does not show in the other, while both point to the same disk.
    ASSERT_NE(copy.GetPartRecord(), part.GetPartRecord());
    EXPECT_EQ(memcmp(copy.GetPartRecord(), part.GetPartRecord(), sizeof(partition_record)), 0);
    EXPECT_EQ(copy.GetDisk(), disk.get());
}

TEST(DataBlocks, ReadingRuns)
{
    auto disk = mem_kvdisk();
    const uint64_t size = 1 << 20;
    KVCommonDataBlock run(1000, 100, disk.get());
    KVCommonDataBlock fill(0, 0, nullptr);
    // A fill run has no disk behind it; reads produce the given byte, here 0, for a length of 100.
    fill.SetFill(100, 0);
    struct Case {
        KVCommonDataBlock* block;
        uint64_t offset;
        int size;
        int result;
        const char* report;
    };
    // Offset 90 of a 100-byte run leaves 10 bytes, so 20 become 10. Offset 100, exactly at the
    // end, quietly gives 0, while 101 is past it and is reported.
    const Case cases[] = {
        {&run, 90, 20, 10, ""},
        {&run, 0, 100, 100, ""},
        {&run, 100, 10, 0, ""},
        {&run, 101, 10, 0, "ERROR:读取DataBlock越界\n"},
        {&run, 0, -1, 0, "ERROR:错误的调用!无法读取指定大小数据块!\n"},
        {&fill, 90, 20, 20, ""},  // a fill run is not cut at its end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.size));
        std::vector<char> buf(128, 'z');
        int got = 0;
        std::string out = captured_stdout([&] { got = c.block->Read(buf.data(), c.offset, c.size); });
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(out, c.report);
        if (c.block == &run && got > 0) {
            // Block offsets are added to the run's start, so offset 90 is disk byte 1090.
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + got), mem_disk_expected(1000 + c.offset, got, size));
        }
        if (c.block == &fill) {
            // All 20 bytes are checked, including the 10 beyond the fill run's length of 100.
            EXPECT_EQ(std::string(buf.begin(), buf.begin() + 20), std::string(20, '\0'));
        }
    }
    // A fill run has no place on a disk to write to, so the write is refused with 0 and a message.
    std::string out = captured_stdout([&] { EXPECT_EQ(fill.Write("x", 0, 1), 0); });
    EXPECT_EQ(out, "ERROR:数据已经被破坏，无法写入!\n");
    EXPECT_EQ(run.ToString(), "A NonResident Data Block: Offset = 1000 size = 100");
    EXPECT_EQ(run.GetMemoryUsage(), 32);
    EXPECT_TRUE(run.IsNonResident());
}

namespace {

// Builds a list from pairs of offset and size. The blocks have no disk, so they suit only
// functions that work on positions and lengths, not reads.
KVDataBlockList runs(std::initializer_list<std::pair<uint64_t, uint64_t>> r)
{
    KVDataBlockList l;
    for (auto [o, s] : r)
        l.push_back(boost::shared_ptr<KVFileDataBlock>(new KVCommonDataBlock(o, s, nullptr)));
    return l;
}

// Turns a list into pairs that can be compared in one check. The unchecked cast holds because the
// lists passed in come from runs(), which makes only KVCommonDataBlock objects.
std::vector<std::pair<uint64_t, int64_t>> shape(const KVDataBlockList& l)
{
    std::vector<std::pair<uint64_t, int64_t>> v;
    for (const auto& b : l)
        v.emplace_back(static_cast<KVCommonDataBlock*>(b.get())->GetOffset(), b->GetSize());
    return v;
}

using Shape = std::vector<std::pair<uint64_t, int64_t>>;

}  // namespace

TEST(DataBlocks, MergeTruncateSizeGrow)
{
    // The first run ends at 512, where the second starts, so they become one; the gap before 2048
    // keeps the third apart.
    KVDataBlockList l = runs({{0, 512}, {512, 512}, {2048, 512}});
    MergeDataBlocks(l);
    EXPECT_EQ(shape(l), (Shape{{0, 1024}, {2048, 512}}));

    // A merged run may not grow past 2147483645 bytes, two below the largest 32-bit int. Runs that
    // touch but would exceed it stay separate.
    const uint64_t limit = 0x7FFFFFFD;
    l = runs({{0, limit - 100}, {limit - 100, 101}});
    MergeDataBlocks(l);
    EXPECT_EQ(l.size(), 2u);  // one byte over the limit
    l = runs({{0, limit - 100}, {limit - 100, 100}, {limit, 10}});
    MergeDataBlocks(l);
    EXPECT_EQ(shape(l), (Shape{{0, int64_t(limit)}, {limit, 10}}));  // at the limit; the next starts anew

    struct Case {
        uint64_t size;
        Shape after;
    };
    // Cutting to 150 keeps the first run, shortens the second to 50 and drops the third. A size at
    // or above the total of 300 changes nothing, so the function never lengthens a list. Size 0
    // leaves one run of length 0, not an empty list.
    const Case cases[] = {
        {150, {{0, 100}, {100, 50}}},
        {300, {{0, 100}, {100, 100}, {200, 100}}},
        {400, {{0, 100}, {100, 100}, {200, 100}}},
        {0, {{0, 0}}},
    };
    for (const Case& c : cases) {
        l = runs({{0, 100}, {100, 100}, {200, 100}});
        // The result is 1 even when nothing had to be cut; only the empty list below gives 0.
        EXPECT_EQ(TruncateDataBlocks(l, c.size), 1);
        EXPECT_EQ(shape(l), c.after) << c.size;
    }
    KVDataBlockList empty;
    EXPECT_EQ(TruncateDataBlocks(empty, 10), 0);
    EXPECT_EQ(GetDataBlocksSize(empty), 0u);
    // With no last block to lengthen, the call does nothing and adds no block.
    GrowLastDataBlock(empty, 5);
    EXPECT_TRUE(empty.empty());
    l = runs({{0, 100}, {100, 100}});
    // Only the last run grows, from 100 to 128, so the total goes from 200 to 228.
    GrowLastDataBlock(l, 28);
    EXPECT_EQ(GetDataBlocksSize(l), 228u);
}

TEST(FsHelpers, CreateExistsRemove)
{
    fs::path dir = fs::path(testing::TempDir()) / ("kv_fs_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string out = captured_stdout([&] {
        EXPECT_TRUE(CreateDirectories((dir / "a/b/c").string()));
        // Creating a path that already exists succeeds and, as the capture shows, prints nothing.
        EXPECT_TRUE(CreateDirectories((dir / "a/b/c").string()));
    });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(PathExists((dir / "a/b").string()));
    std::ofstream(dir / "file") << "x";
    // errno tells the caller why (read at once: the capture may change it).
    int error = 0;
    auto create = [&error](const fs::path& p) {
        const bool made = CreateDirectories(p.string());
        error = errno;
        return made;
    };
    // A plain file stands in the middle of this path, so no folder can be made below it and the
    // reason is ENOTDIR.
    out = captured_stdout([&] { EXPECT_FALSE(create(dir / "file/sub")); });
    EXPECT_EQ(error, ENOTDIR);
    EXPECT_NE(out.find("ERROR:"), std::string::npos);
    EXPECT_NE(out.find("  名称:" + (dir / "file/sub").string()), std::string::npos);
    // A file where the folder should be is no folder: the copy-out must not
    // go on as if it could write into it.
    out = captured_stdout([&] { EXPECT_FALSE(create(dir / "file")); });
    EXPECT_EQ(error, EEXIST);
    EXPECT_NE(out.find("  名称:" + (dir / "file").string()), std::string::npos);
    // The refused call must leave the existing file in place and not replace it with a folder.
    EXPECT_TRUE(PathExists((dir / "file").string()));
    // Removing something that does not exist counts as success, so callers need not check for it
    // first.
    EXPECT_TRUE(RemoveAll((dir / "nothing").string()));
    EXPECT_TRUE(RemoveAll(dir.string()));
    EXPECT_FALSE(PathExists(dir.string()));
}

TEST(FsHelpers, TimeZoneOffsetIsTheMachinesAtThatTime)
{
    struct Case {
        const char* zone;
        time_t when;
        int offset;
    };
    const time_t winter = 1673784000;  // 2023-01-15 12:00:00 UTC
    const time_t summer = 1688212740;  // 2023-07-01 11:59:00 UTC
    // Offsets are seconds to add to UTC, so zones west of it are negative and Kolkata gives 19800.
    // New York appears in winter and summer because the offset must follow the moment passed in,
    // not the time of the run.
    const Case cases[] = {
        {"UTC", winter, 0},
        {"UTC", 0, 0},
        {"Asia/Shanghai", winter, 8 * 3600},
        {"Asia/Shanghai", summer, 8 * 3600},
        {"America/New_York", winter, -5 * 3600},
        {"America/New_York", summer, -4 * 3600},  // daylight saving time
        {"America/New_York", -86400, -5 * 3600},  // before 1970
        {"Asia/Kolkata", summer, 5 * 3600 + 1800},
    };
    for (const Case& c : cases) {
        // The zone object lives for one turn of the loop, so each case sets its zone before the
        // offset is asked for.
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(GetTimeZoneOffset(c.when), c.offset) << c.zone << " " << c.when;
    }
}
