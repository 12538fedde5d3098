// The NTFS reader on real volumes written by the fixture tool
// (tests/fixtures/images.d: plain, fragmented, sparse, short-initialized and
// compressed files, names with DOS partners, alternate streams, a large
// folder, a recycle bin, then deletions): range reads against the written
// bytes, the deleted-record scan against the fixture's list and against The
// Sleuth Kit (fls, icat), the copy-out, the recycle-bin scan, and damaged
// copies of the volume.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "command.h"
#include "fixture_layout.h"
#include "kvdirtree.h"
#include "kvdisk.h"
#include "kverror.h"
#include "kvfiledescriptor.h"
#include "kvntfsmftrecord.h"
#include "kvntfspartition.h"
#include "kvntfswrapper.h"
#include "kvscanmodes.h"
#include "kvtaskstatus.h"
#include "ntfs_fixture.h"
#include "partition.h"
#include "scratch.h"

namespace fs = std::filesystem;
namespace nf = ntfs_fixture;

namespace {

const std::string kImages = KV_IMAGE_DIR;
constexpr uint64_t kPartOffset = 1 << 20;
constexpr int64_t kRoot = 5;

// ---------------------------------------------------------------- support

struct Volume {
    boost::shared_ptr<KVDisk> disk;
    boost::shared_ptr<KVPartition> part;
    KVNTFSPartition* ntfs = nullptr;
};

// An image as the engine opens a listed disk, and its NTFS partition (the
// one at `offset`).
Volume open_volume(const std::string& image, uint64_t offset = kPartOffset)
{
    Volume v;
    disk_record* record = open_engine_record(kImages + "/" + image);
    if (record == nullptr)
        return v;
    v.disk.reset(new KVDisk(record));
    for (const auto& p : v.disk->GetPartitions())
        if (p->GetOffset() == offset)
            v.part = p;
    v.ntfs = dynamic_cast<KVNTFSPartition*>(v.part.get());
    return v;
}

// The standard output of a command, or nothing when it fails.
bool run(const std::string& command, std::string* out)
{
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return false;
    out->clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    return pclose(p) == 0;
}

bool have_tool(const std::string& name) { return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

std::string read_all(KVFileDescriptor& f)
{
    std::string s(f.GetDataSize(), '\0');
    if (!s.empty() && f.ReadData(&s[0], 0, s.size()) != static_cast<int>(s.size()))
        return "<short read>";
    return s;
}

// Where bytes first differ, for messages that do not print megabytes.
std::string diff_at(const std::string& got, const std::string& want)
{
    if (got == want)
        return "equal";
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) + ", first difference at " +
           std::to_string(i);
}

int64_t modified_time(const nf::Entry& e, const std::vector<nf::Entry>& list = nf::Entries())
{
    return nf::kTime + 60 * (&e - list.data());
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Records of a scan by their path from the root, through the parent numbers
// of the records themselves (the scans bring the folders above what they find).
std::map<std::string, boost::shared_ptr<KVNTFSMFTRecord>> by_path(const KVNTFSMFTRecordList& list)
{
    std::map<int64_t, boost::shared_ptr<KVNTFSMFTRecord>> byNumber;
    for (const auto& r : list)
        byNumber[r->GetRecordNumber()] = r;
    std::map<std::string, boost::shared_ptr<KVNTFSMFTRecord>> paths;
    for (const auto& r : list) {
        std::string path = r->GetName();
        int64_t p = r->GetParentRecordNumber();
        for (int depth = 0; p != kRoot && depth < 64; ++depth) {
            auto it = byNumber.find(p);
            if (it == byNumber.end()) {
                path = "?/" + path;
                break;
            }
            path = it->second->GetName() + "/" + path;
            p = it->second->GetParentRecordNumber();
        }
        paths[path] = r;
    }
    return paths;
}

std::set<std::string> keys(const std::map<std::string, boost::shared_ptr<KVNTFSMFTRecord>>& m)
{
    std::set<std::string> s;
    for (const auto& kv : m)
        s.insert(kv.first);
    return s;
}

std::set<std::string> deleted_paths(const std::set<std::string>& except = {})
{
    std::set<std::string> s;
    for (const nf::Entry& e : nf::Entries())
        if (e.deleted && except.count(e.path) == 0)
            s.insert(e.path);
    return s;
}

// Checks the scanned records of the listed fixture entries: kind, name,
// size, times, deleted flag and every byte through a descriptor. A file
// with a hard link may be found under either name.
void expect_records_match(const std::map<std::string, boost::shared_ptr<KVNTFSMFTRecord>>& found,
                          const std::set<std::string>& paths, bool deleted,
                          const std::vector<nf::Entry>& list = nf::Entries())
{
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const nf::Entry* e = nf::Find(path, list);
        ASSERT_NE(e, nullptr);
        auto it = found.end();
        for (const std::string& name : e->Paths())
            if (it == found.end())
                it = found.find(name);
        ASSERT_NE(it, found.end());
        const KVNTFSMFTRecord& r = *it->second;
        EXPECT_EQ(r.IsDirectory(), e->folder);
        EXPECT_EQ(r.IsDeleted(), deleted);
        if (e->folder)
            continue;
        EXPECT_EQ(r.GetFileSize(), nf::Size(*e));
        EXPECT_EQ(r.GetCreationTime(), nf::kCreated);
        EXPECT_EQ(r.GetModificationTime(), modified_time(*e, list));
        KVFileDescriptor f(it->second);
        EXPECT_FALSE(f.IsCorrupted());
        const std::string got = read_all(f);
        EXPECT_TRUE(got == nf::Content(*e)) << diff_at(got, nf::Content(*e));
    }
}

class NtfsFiles : public testing::Test {
protected:
    void SetUp() override
    {
        g_TaskStatus.SetStopRequested(false);
        dir_ = fs::path(testing::TempDir()) / ("kv_ntfs_images_" + std::to_string(getpid()) + "_" +
                                                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Every regular file below `dir_`, by its path from there, with its bytes.
    std::map<std::string, std::string> copied() const
    {
        std::map<std::string, std::string> files;
        if (!fs::exists(dir_))
            return files;
        for (const auto& f : fs::recursive_directory_iterator(dir_))
            if (f.is_regular_file())
                files[fs::relative(f.path(), dir_).string()] = slurp(f.path());
        return files;
    }

    fs::path dir_;
};

// ---------------------------------------------------------------- range reads

struct Window {
    uint64_t offset;
    uint64_t count;
};

// Windows at the edges that matter to a file: its ends, its initialized
// size, cluster, fragment and compression-block boundaries and its holes,
// then some drawn at random.
std::vector<Window> windows(uint64_t size, uint64_t init, const std::vector<nf::Range>& holes, uint32_t seed)
{
    std::vector<Window> w = {{0, size}, {0, 1}, {0, size + 100}, {size, 1}, {size + 5000, 10}};
    auto around = [&](uint64_t at, uint64_t before, uint64_t after) {
        if (at >= before)
            w.push_back({at - before, before + after});
    };
    for (uint64_t edge : {size, init, nf::kCluster, 2 * nf::kCluster, nf::kPiece, 2 * nf::kPiece, uint64_t{65536},
                          uint64_t{131072}}) {
        around(edge, 1, 1);
        around(edge, 1, 0);
        around(edge, 0, 1);
        around(edge, 700, 5000);
    }
    for (const nf::Range& r : holes) {
        around(r.offset, 1, 2);
        around(r.offset + r.size, 1, 2);
        around(r.offset, 3000, r.size + 6000);
    }
    std::mt19937 rng(seed);
    for (int i = 0; i < 40 && size > 0; ++i) {
        const uint64_t at = rng() % size;
        w.push_back({at, rng() % std::min<uint64_t>(size - at + 50, 70000)});
    }
    return w;
}

// Every window of the unnamed stream (or the named one) of a live file read
// with NTFSAttrPRead and compared with the bytes the file was written with.
void expect_windows(ntfs_volume* vol, const nf::Entry& e, bool stream)
{
    ntfs_inode* ni = ntfs_pathname_to_inode(vol, nullptr, ("/" + e.path).c_str());
    ASSERT_NE(ni, nullptr);
    ntfs_attr* na;
    std::string content;
    if (stream) {
        ntfschar* name = nullptr;
        const int len = ntfs_mbstoucs(e.stream.c_str(), &name);
        na = ntfs_attr_open(ni, AT_DATA, name, static_cast<u32>(len));
        free(name);
        content = nf::StreamContent(e);
    } else {
        na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
        content = nf::Content(e);
    }
    ASSERT_NE(na, nullptr);
    EXPECT_EQ(static_cast<uint64_t>(na->data_size), content.size());
    const uint64_t init = !stream && e.layout == nf::Layout::ShortInit ? nf::InitializedSize(e) : content.size();
    const auto holes = !stream && e.layout == nf::Layout::Sparse ? nf::SparseRanges(e.size) : std::vector<nf::Range>{};
    for (const Window& w : windows(content.size(), init, holes, e.seed)) {
        const uint64_t want = w.offset >= content.size() ? 0 : std::min(w.count, content.size() - w.offset);
        std::string buf(w.count + 16, '\xAA');
        const s64 got = NTFSAttrPRead(na, static_cast<s64>(w.offset), static_cast<s64>(w.count), &buf[0]);
        ASSERT_EQ(got, static_cast<s64>(want)) << "window " << w.offset << "+" << w.count;
        EXPECT_TRUE(want == 0 || buf.compare(0, want, content, w.offset, want) == 0)
            << "window " << w.offset << "+" << w.count;
        EXPECT_EQ(buf[want], '\xAA') << "wrote past the bytes read at " << w.offset << "+" << w.count;
    }
    ntfs_attr_close(na);
    ntfs_inode_close(ni);
}

TEST_F(NtfsFiles, FixtureFilesHaveTheirLayouts)
{
    // The fixture is what the tests below rely on: fragments, holes, a short
    // initialized size and compressed blocks are really there.
    Volume v = open_volume("ntfs_files.img");
    ASSERT_NE(v.ntfs, nullptr);
    ASSERT_EQ(v.ntfs->Init(), 0);
    ntfs_volume* vol = v.ntfs->GetVolume();
    auto runs = [&](const std::string& path, int* real, int* holes, bool* compressed, s64* init) {
        ntfs_inode* ni = ntfs_pathname_to_inode(vol, nullptr, ("/" + path).c_str());
        ASSERT_NE(ni, nullptr) << path;
        ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
        ASSERT_NE(na, nullptr) << path;
        ASSERT_EQ(ntfs_attr_map_whole_runlist(na), 0) << path;
        *real = *holes = 0;
        for (const runlist_element* rl = na->rl; rl != nullptr && rl->length > 0; ++rl)
            ++*(rl->lcn >= 0 ? real : holes);
        *compressed = NAttrCompressed(na);
        *init = na->initialized_size;
        ntfs_attr_close(na);
        ntfs_inode_close(ni);
    };
    int real, holes;
    bool compressed;
    s64 init;
    runs("frag.bin", &real, &holes, &compressed, &init);
    EXPECT_GE(real, 6);
    runs("sparse.bin", &real, &holes, &compressed, &init);
    EXPECT_GE(holes, 2);
    runs("halfinit.bin", &real, &holes, &compressed, &init);
    EXPECT_EQ(init, 20000);
    runs("packed/text.txt", &real, &holes, &compressed, &init);
    EXPECT_TRUE(compressed);
    EXPECT_GE(holes, 3);  // every compressed block ends in sparse clusters
    runs("packed/random.bin", &real, &holes, &compressed, &init);
    EXPECT_TRUE(compressed);
    EXPECT_EQ(holes, 0);  // random bytes are stored as they are
}

TEST_F(NtfsFiles, RangeReadsReturnTheWrittenBytes)
{
    Volume v = open_volume("ntfs_files.img");
    ASSERT_NE(v.ntfs, nullptr);
    ASSERT_EQ(v.ntfs->Init(), 0);
    for (const nf::Entry& e : nf::Entries()) {
        if (e.folder || e.deleted)
            continue;
        SCOPED_TRACE(e.path);
        expect_windows(v.ntfs->GetVolume(), e, false);
        if (!e.stream.empty())
            expect_windows(v.ntfs->GetVolume(), e, true);
    }
}

// ---------------------------------------------------------------- deleted-record scan

TEST_F(NtfsFiles, DeletedScanFindsEveryDeletedFile)
{
    Volume v = open_volume("ntfs_files.img");
    ASSERT_NE(v.ntfs, nullptr);
    KVNTFSMFTRecordList list;
    ASSERT_GT(v.ntfs->ScanDeletedFileRecords(list), 0);
    const auto found = by_path(list);

    // The deleted records, then the live folders that lead to them.
    std::set<std::string> scanned, parents;
    for (const auto& [path, r] : found)
        (r->IsDeleted() ? scanned : parents).insert(path);
    EXPECT_EQ(scanned, deleted_paths());
    EXPECT_EQ(parents, (std::set<std::string>{"docs", "docs/deep", "docs/deep/er", "many", "packed", nf::kBin,
                                              nf::kSid}));
    expect_records_match(found, deleted_paths(), true);
    expect_records_match(found, parents, false);
}

// The Sleuth Kit's view of the deleted files of the clean volume: path ->
// inode, files and folders, without the nameless records it calls orphans
// and without named streams.
std::map<std::string, std::string> sleuthkit_deleted(const std::string& image, std::set<std::string>* folders)
{
    std::map<std::string, std::string> paths;
    int status = -1;
    const auto entries = fls_entries(image, "-rdp -o " + std::to_string(kPartOffset / 512), &status);
    if (status != 0)
        return paths;
    for (const FlsEntry& e : entries) {
        if (starts_with(e.name, "$OrphanFiles") || e.name.find(':') != std::string::npos)
            continue;
        paths[e.name] = e.inode();
        if (e.directory())
            folders->insert(e.name);
    }
    return paths;
}

TEST_F(NtfsFiles, DeletedScanAgreesWithTheSleuthKit)
{
    if (!have_tool("fls") || !have_tool("icat"))
        GTEST_SKIP() << "The Sleuth Kit (fls, icat) is not installed";
    // The second has $MFT's record 0 marked bad: both readers go to its copy in $MFTMirr.
    for (const std::string name : {"ntfs_files.img", "ntfs_files_badmft0.img"}) {
        SCOPED_TRACE(name);
        const std::string image = kImages + "/" + name;
        std::set<std::string> tskFolders;
        const auto tsk = sleuthkit_deleted(image, &tskFolders);
        ASSERT_FALSE(tsk.empty());

        Volume v = open_volume(name);
        ASSERT_NE(v.ntfs, nullptr);
        KVNTFSMFTRecordList list;
        ASSERT_GT(v.ntfs->ScanDeletedFileRecords(list), 0);
        std::map<std::string, boost::shared_ptr<KVNTFSMFTRecord>> ours;
        for (const auto& [path, r] : by_path(list))
            if (r->IsDeleted())
                ours[path] = r;

        std::set<std::string> tskPaths;
        for (const auto& kv : tsk)
            tskPaths.insert(kv.first);
        EXPECT_EQ(keys(ours), tskPaths);
        for (const auto& [path, inode] : tsk) {
            SCOPED_TRACE(path);
            auto it = ours.find(path);
            if (it == ours.end())
                continue;
            EXPECT_EQ(std::to_string(it->second->GetRecordNumber()), inode);
            EXPECT_EQ(it->second->IsDirectory(), tskFolders.count(path) != 0);
            if (it->second->IsDirectory())
                continue;
            std::string bytes;
            ASSERT_TRUE(run("icat -o " + std::to_string(kPartOffset / 512) + " '" + image + "' " + inode, &bytes));
            KVFileDescriptor f(it->second);
            const std::string got = read_all(f);
            EXPECT_TRUE(got == bytes) << diff_at(got, bytes);
        }
    }
}

// Where the Undelete mode's tree shows a fixture entry: the recycle folder is
// "回收站", and a "$R" item whose "$I" partner was found with it takes the
// old name that the partner records and moves into the recycle folder.
std::string shown_path(const nf::Entry& e)
{
    std::string path = e.path;
    const std::string sid = std::string(nf::kSid) + "/";
    if (starts_with(path, sid + "$R")) {
        const size_t end = path.find('/', sid.size());
        const std::string item = path.substr(sid.size(), end - sid.size());
        const nf::Entry* info = nf::Find(sid + "$I" + item.substr(2));
        if (info != nullptr && info->deleted == e.deleted) {
            const std::string& from = info->recycledFrom;
            path = std::string(nf::kBin) + "/" + from.substr(from.rfind('\\') + 1) +
                   (end == std::string::npos ? "" : path.substr(end));
        }
    }
    if (starts_with(path, nf::kBin))
        path = "回收站" + path.substr(std::string(nf::kBin).size());
    return path;
}

// "$I" items whose "$R" partner is in the same tree leave it.
bool paired_info(const nf::Entry& e)
{
    if (!starts_with(e.Name(), "$I"))
        return false;
    const nf::Entry* partner = nf::Find(e.Parent() + "/$R" + e.Name().substr(2));
    return partner != nullptr && partner->deleted == e.deleted;
}

TEST_F(NtfsFiles, UndeleteModeCopiesOutEveryDeletedFile)
{
    Volume v = open_volume("ntfs_files.img");
    ASSERT_NE(v.ntfs, nullptr);
    KVDirTreeList trees;
    ASSERT_EQ(ScanDeletedFileRecord(trees, v.part.get(), v.disk.get()), 0);
    ASSERT_EQ(trees.size(), 1u);
    EXPECT_EQ(trees.front()->GetName(), "丢失的文件");
    trees.front()->SetAllChecked(true);
    RecoverDirTreeList(trees, dir_.string());

    std::map<std::string, std::string> want;
    std::map<std::string, int64_t> times;
    for (const nf::Entry& e : nf::Entries()) {
        if (!e.deleted || e.folder || paired_info(e))
            continue;
        const std::string path = "丢失的文件/" + shown_path(e);
        want[path] = nf::Content(e);
        times[path] = modified_time(e);
    }
    const auto got = copied();
    std::set<std::string> gotPaths, wantPaths;
    for (const auto& kv : got)
        gotPaths.insert(kv.first);
    for (const auto& kv : want)
        wantPaths.insert(kv.first);
    EXPECT_EQ(gotPaths, wantPaths);
    for (const auto& [path, bytes] : want) {
        SCOPED_TRACE(path);
        auto it = got.find(path);
        if (it == got.end())
            continue;
        EXPECT_TRUE(it->second == bytes) << diff_at(it->second, bytes);
        struct stat st {};
        ASSERT_EQ(stat((dir_ / path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, times[path]);
    }
}

TEST_F(NtfsFiles, LiveScanFindsEveryLiveFile)
{
    // Names with DOS partners, alternate streams, compressed files.
    Volume v = open_volume("ntfs_files.img");
    ASSERT_NE(v.ntfs, nullptr);
    KVNTFSMFTRecordList list;
    ASSERT_GT(v.ntfs->ScanFileRecords(list, 1), 0);
    const auto found = by_path(list);
    std::set<std::string> live;
    for (const nf::Entry& e : nf::Entries())
        if (!e.deleted)
            live.insert(e.path);
    EXPECT_EQ(keys(found), live);
    expect_records_match(found, live, false);
}

// ---------------------------------------------------------------- recycle-bin scan

TEST_F(NtfsFiles, RecycleBinScanReturnsExactlyTheEmptiedItems)
{
    Volume v = open_volume("ntfs_files.img");
    ASSERT_NE(v.ntfs, nullptr);
    KVNTFSMFTRecordList list;
    const int n = v.ntfs->ScanRecycleBin(list);
    ASSERT_EQ(n, static_cast<int>(list.size()));
    const auto found = by_path(list);

    // What is and is not returned.
    const std::string sid = nf::kSid;
    const std::vector<std::pair<std::string, bool>> table = {
        {nf::kBin, true},                   // the recycle folder, first
        {sid, true},                        // a live folder on the way to the emptied items
        {sid + "/$IKEEP01.txt", false},     // still in the bin
        {sid + "/$RKEEP01.txt", false},
        {sid + "/$IGONE01.jpg", true},      // emptied from the bin
        {sid + "/$RGONE01.jpg", true},
        {sid + "/$IDIR01", true},
        {sid + "/$RDIR01", true},           // an emptied folder
        {sid + "/$RDIR01/a.txt", true},     // and what it held
        {sid + "/$RDIR01/b.bin", true},
        {"docs/gone.txt", false},           // deleted elsewhere
        {"olddir", false},
        {"olddir/sub/leaf.bin", false},
        {"many/f000.txt", false},
        {"docs", false},                    // live elsewhere
        {"hello.txt", false},
    };
    std::set<std::string> expected;
    for (const auto& [path, returned] : table) {
        EXPECT_EQ(found.count(path), returned ? 1u : 0u) << path;
        if (returned)
            expected.insert(path);
    }
    EXPECT_EQ(keys(found), expected);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front()->GetName(), nf::kBin);
    EXPECT_EQ(static_cast<uint64_t>(list.front()->GetRecordNumber()), v.ntfs->GetRecycleFolderRecord());
    // After the recycle folder: increasing record numbers, none marked deleted.
    int64_t last = -1;
    for (auto it = std::next(list.begin()); it != list.end(); ++it) {
        EXPECT_GT((*it)->GetRecordNumber(), last);
        last = (*it)->GetRecordNumber();
    }
    for (const auto& r : list)
        EXPECT_FALSE(r->IsDeleted()) << r->GetName();
    std::set<std::string> files;
    for (const std::string& p : expected)
        if (!nf::Find(p)->folder)
            files.insert(p);
    expect_records_match(found, files, false);
}

TEST_F(NtfsFiles, RecycleBinModeCopiesOutTheEmptiedItemsUnderTheirOldNames)
{
    Volume v = open_volume("ntfs_files.img");
    ASSERT_NE(v.ntfs, nullptr);
    KVDirTreeList trees;
    ASSERT_EQ(ScanRecbin(trees, KVPartitionList{v.part}), 0);
    ASSERT_EQ(trees.size(), 1u);
    EXPECT_EQ(trees.front()->GetName(), "回收站1_丢失的文件");
    trees.front()->SetAllChecked(true);
    RecoverDirTreeList(trees, dir_.string());
    const std::string sid = nf::kSid;
    const std::map<std::string, std::string> want = {
        {"回收站1_丢失的文件/回收站/holiday.jpg", nf::Content(*nf::Find(sid + "/$RGONE01.jpg"))},
        {"回收站1_丢失的文件/回收站/old project/a.txt", nf::Content(*nf::Find(sid + "/$RDIR01/a.txt"))},
        {"回收站1_丢失的文件/回收站/old project/b.bin", nf::Content(*nf::Find(sid + "/$RDIR01/b.bin"))},
    };
    EXPECT_EQ(copied(), want);
}

TEST_F(NtfsFiles, RecycleBinModeGoesOnPastAVolumeThatDoesNotOpen)
{
    // The first volume lost record 0 of $MFT in both copies; the scan reports
    // it and still searches the second.
    Volume broken = open_volume("ntfs_files_nomft0.img");
    Volume sound = open_volume("ntfs_files.img");
    ASSERT_NE(broken.ntfs, nullptr);
    ASSERT_NE(sound.ntfs, nullptr);
    const uint64_t errors = ReportedErrorCount();
    KVDirTreeList trees;
    EXPECT_EQ(ScanRecbin(trees, KVPartitionList{broken.part, sound.part}), 1);
    EXPECT_GT(ReportedErrorCount(), errors);
    ASSERT_EQ(trees.size(), 1u);
    EXPECT_EQ(trees.front()->GetName(), "回收站2_丢失的文件");
    trees.front()->SetAllChecked(true);
    RecoverDirTreeList(trees, dir_.string());
    const std::string sid = nf::kSid;
    const std::map<std::string, std::string> want = {
        {"回收站2_丢失的文件/回收站/holiday.jpg", nf::Content(*nf::Find(sid + "/$RGONE01.jpg"))},
        {"回收站2_丢失的文件/回收站/old project/a.txt", nf::Content(*nf::Find(sid + "/$RDIR01/a.txt"))},
        {"回收站2_丢失的文件/回收站/old project/b.bin", nf::Content(*nf::Find(sid + "/$RDIR01/b.bin"))},
    };
    EXPECT_EQ(copied(), want);
}

// ---------------------------------------------------------------- damaged copies

struct Damage {
    const char* image;
    const char* lost;       // the deleted file whose record is broken, or ""
    const char* corrupted;  // the deleted file found without its data, or ""
    uint64_t damaged;       // the records the scan counts damaged
};

std::ostream& operator<<(std::ostream& os, const Damage& d) { return os << d.image; }

class DamagedVolume : public NtfsFiles, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedVolume, EverythingElseIsStillFound)
{
    const Damage& d = GetParam();
    Volume v = open_volume(d.image);
    ASSERT_NE(v.ntfs, nullptr);
    ASSERT_EQ(v.ntfs->Init(), 0);
    KVNTFSMFTRecordList list;
    ASSERT_GT(v.ntfs->ScanDeletedFileRecords(list), 0);
    const auto found = by_path(list);
    std::set<std::string> scanned;
    for (const auto& [path, r] : found)
        if (r->IsDeleted())
            scanned.insert(path);
    EXPECT_EQ(scanned, deleted_paths({d.lost}));
    EXPECT_EQ(v.ntfs->GetDamagedRecordCount(), d.damaged);
    expect_records_match(found, deleted_paths({d.lost, d.corrupted}), true);
    // A record with a damaged attribute keeps what its sound ones give.
    if (*d.corrupted != '\0') {
        SCOPED_TRACE(d.corrupted);
        auto it = found.find(d.corrupted);
        ASSERT_NE(it, found.end());
        EXPECT_TRUE(it->second->IsCorrupted());
        EXPECT_EQ(it->second->GetCreationTime(), nf::kCreated);
        EXPECT_EQ(it->second->GetModificationTime(), modified_time(*nf::Find(d.corrupted)));
        EXPECT_TRUE(KVFileDescriptor(it->second).IsCorrupted());
    }

    KVNTFSMFTRecordList recycled;
    EXPECT_EQ(v.ntfs->ScanRecycleBin(recycled), 8);
}

INSTANTIATE_TEST_SUITE_P(NtfsFiles, DamagedVolume,
                         testing::Values(Damage{"ntfs_files_nosector0.img", "", "", 0},
                                         Damage{"ntfs_files_badmirr.img", "", "", 0},
                                         Damage{"ntfs_files_badmft0.img", "", "", 0},
                                         Damage{"ntfs_files_badfixup.img", "docs/gone.txt", "", 1},
                                         Damage{"ntfs_files_badattr.img", "", "frag_gone.bin", 1},
                                         Damage{"ntfs_files_dirty.img", "", "", 0}),
                         [](const testing::TestParamInfo<Damage>& info) {
                             std::string name = info.param.image;
                             name = name.substr(std::string("ntfs_files_").size());
                             return name.substr(0, name.find('.'));
                         });

TEST_F(NtfsFiles, DamagedVolumesMountAsTheyShould)
{
    // A wrong $MFTMirr pointer only costs the mirror; a dirty volume is used.
    Volume mirr = open_volume("ntfs_files_badmirr.img");
    ASSERT_NE(mirr.ntfs, nullptr);
    ASSERT_EQ(mirr.ntfs->Init(), 0);
    EXPECT_EQ(mirr.ntfs->GetVolume()->mftmirr_na, nullptr);
    EXPECT_NE(mirr.ntfs->GetVolume()->mft_na, nullptr);

    Volume dirty = open_volume("ntfs_files_dirty.img");
    ASSERT_NE(dirty.ntfs, nullptr);
    ASSERT_EQ(dirty.ntfs->Init(), 0);
    EXPECT_NE(dirty.ntfs->GetVolume()->flags & VOLUME_IS_DIRTY, 0);

    Volume clean = open_volume("ntfs_files.img");
    ASSERT_NE(clean.ntfs, nullptr);
    ASSERT_EQ(clean.ntfs->Init(), 0);
    EXPECT_EQ(clean.ntfs->GetVolume()->flags & VOLUME_IS_DIRTY, 0);
    EXPECT_NE(clean.ntfs->GetVolume()->mftmirr_na, nullptr);
}

// ---------------------------------------------------------------- records from other systems

// What `ntfs_fixture attrlist` writes into the root besides hello.txt.
struct ListedFile {
    const char* name;
    char tag;  // content lines are tagged by a letter and their offset
    uint64_t size;
    bool deleted;
};

const ListedFile kListed[] = {
    {"big_gone.bin", 'G', 8 * 1024 * 1024, true},
    {"big_live.bin", 'L', 3 * 1024 * 1024 + 1000, false},
    {"many_names.txt", 'N', 30000, false},
};

// ntfs_attrlist.img: files whose names or runs live in extension records
// named by an $ATTRIBUTE_LIST (an 8 MiB deleted file among them);
// ntfs_hdr42.img: the same files in records with the 42-byte header.
class OtherRecords : public NtfsFiles, public testing::WithParamInterface<const char*> {};

TEST_P(OtherRecords, EveryFileWholeUnderItsOwnRecord)
{
    Volume v = open_volume(GetParam());
    ASSERT_NE(v.ntfs, nullptr);
    KVNTFSMFTRecordList list;
    ASSERT_GT(v.ntfs->ScanFileRecords(list, 0), 0);
    std::map<int64_t, int> numbers;
    std::map<std::string, boost::shared_ptr<KVNTFSMFTRecord>> inRoot;
    for (const auto& r : list) {
        ++numbers[r->GetRecordNumber()];
        if (r->GetParentRecordNumber() == kRoot)
            inRoot[r->GetName()] = r;
    }
    // Extension records are parts of their base record's file, not files.
    for (const auto& [n, count] : numbers)
        EXPECT_EQ(count, 1) << "record " << n;
    ASSERT_EQ(inRoot.count("hello.txt"), 1u);
    std::map<std::string, int64_t> numberOf;
    for (const ListedFile& f : kListed) {
        SCOPED_TRACE(f.name);
        // A file with hard links is found once, under one of its names.
        auto it = std::find_if(inRoot.begin(), inRoot.end(), [&](const auto& kv) {
            return kv.first == f.name || starts_with(kv.first, std::string(f.name) + ".");
        });
        ASSERT_NE(it, inRoot.end());
        const KVNTFSMFTRecord& r = *it->second;
        EXPECT_EQ(r.IsDeleted(), f.deleted);
        EXPECT_EQ(r.GetFileSize(), f.size);
        EXPECT_FALSE(r.IsCorrupted());
        numberOf[f.name] = r.GetRecordNumber();
        KVFileDescriptor d(it->second);
        const std::string got = read_all(d), want = nf::TaggedContent(f.tag, f.size);
        EXPECT_TRUE(got == want) << diff_at(got, want);
    }
    // The Sleuth Kit agrees on the records.
    if (!have_tool("fls"))
        return;
    int status = -1;
    const auto entries = fls_entries(kImages + "/" + GetParam(), "-o " + std::to_string(kPartOffset / 512), &status);
    ASSERT_EQ(status, 0);
    for (const ListedFile& f : kListed) {
        const std::string address = std::to_string(numberOf[f.name]) + "-128-2";
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                                [&](const FlsEntry& e) { return e.name == f.name && e.address == address; }))
            << f.name;
    }
}

TEST_P(OtherRecords, UndeleteModeCopiesTheDeletedFileByteExact)
{
    Volume v = open_volume(GetParam());
    ASSERT_NE(v.ntfs, nullptr);
    KVDirTreeList trees;
    ASSERT_EQ(ScanDeletedFileRecord(trees, v.part.get(), v.disk.get()), 0);
    ASSERT_EQ(trees.size(), 1u);
    trees.front()->SetAllChecked(true);
    RecoverDirTreeList(trees, dir_.string());
    const auto got = copied();
    for (const ListedFile& f : kListed) {
        SCOPED_TRACE(f.name);
        auto it = got.find(std::string("丢失的文件/") + f.name);
        ASSERT_EQ(it != got.end(), f.deleted);
        if (!f.deleted)
            continue;
        const std::string want = nf::TaggedContent(f.tag, f.size);
        EXPECT_TRUE(it->second == want) << diff_at(it->second, want);
    }
}

// The folder of long names: its index root lies in an extension record
// named by its $ATTRIBUTE_LIST. Every scan takes it for a folder and keeps
// its files, deleted ones too, under it, as fls shows them.
TEST_P(OtherRecords, FolderWithAnAttributeListKeepsItsFiles)
{
    if (!have_tool("fls") || !have_tool("icat") || !have_tool("istat"))
        GTEST_SKIP() << "The Sleuth Kit (fls, icat, istat) is not installed";
    const std::string image = kImages + "/" + GetParam();
    const std::string folder = nf::LongFolder();
    const std::string sectors = " -o " + std::to_string(kPartOffset / 512) + " ";
    std::set<std::string> tskFolders;
    const auto tsk = sleuthkit_deleted(image, &tskFolders);
    std::map<std::string, std::string> want;  // the deleted files: path -> inode
    for (const auto& [path, inode] : tsk)
        if (tskFolders.count(path) == 0)
            want[path] = inode;
    for (const nf::LongFile& f : nf::kLongFiles)
        EXPECT_EQ(want.count(folder + "/" + nf::LongFileName(f)), f.deleted ? 1u : 0u) << f.tag;

    // The fixture is what it says: the folder's record needs an attribute list.
    int status = -1;
    const auto root = fls_entries(image, sectors, &status);
    ASSERT_EQ(status, 0);
    const auto entry =
        std::find_if(root.begin(), root.end(), [&](const FlsEntry& e) { return e.name == folder; });
    ASSERT_NE(entry, root.end());
    const std::string inode = entry->inode();
    std::string stat;
    ASSERT_TRUE(run("istat" + sectors + "'" + image + "' " + inode, &stat));
    EXPECT_NE(stat.find("$ATTRIBUTE_LIST"), std::string::npos);
    EXPECT_NE(stat.find("Directory"), std::string::npos);

    // The record scan.
    Volume v = open_volume(GetParam());
    ASSERT_NE(v.ntfs, nullptr);
    KVNTFSMFTRecordList list;
    ASSERT_GT(v.ntfs->ScanDeletedFileRecords(list), 0);
    const auto found = by_path(list);
    ASSERT_EQ(found.count(folder), 1u);
    EXPECT_TRUE(found.at(folder)->IsDirectory());
    EXPECT_EQ(std::to_string(found.at(folder)->GetRecordNumber()), inode);

    // kvprobe's Undelete mode lists the folder as one, its deleted files in
    // it, and copies them as icat reads them.
    const std::string listing = kvprobe_on_image(image, "scan undelete 0 0 --copy '" + dir_.string() + "'", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << listing;
    const std::string top = "丢失的文件/";
    EXPECT_NE(listing.find("\n" + top + folder + "/\t"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("DIR_"), std::string::npos) << listing;
    std::set<std::string> listed;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const std::string path = line.substr(0, line.find('\t'));
        // path, size, modification time, deleted, verdict
        const bool deleted = line.find("\t1\t", line.find('\t', line.find('\t') + 1)) != std::string::npos;
        if (starts_with(path, top) && path.back() != '/' && deleted)
            listed.insert(path.substr(top.size()));
    }
    std::set<std::string> wantPaths;
    for (const auto& kv : want)
        wantPaths.insert(kv.first);
    EXPECT_EQ(listed, wantPaths);
    const fs::path out = dir_ / "RecoveredData" / "丢失的文件";
    EXPECT_TRUE(fs::is_directory(out / folder));
    for (const auto& [path, number] : want) {
        SCOPED_TRACE(path);
        std::string bytes;
        ASSERT_TRUE(run("icat" + sectors + "'" + image + "' " + number, &bytes));
        const std::string got = fs::is_regular_file(out / path) ? slurp(out / path) : "<not copied>";
        EXPECT_TRUE(got == bytes) << diff_at(got, bytes);
    }

    // The lost-partition scan lists every record: the folder as one, all its
    // files in it (below a top folder named after the partition).
    std::map<std::string, std::string> all;  // path below the top -> "size\tdeleted"
    std::istringstream partLines(kvprobe_on_image(image, "scan partrecovery 0", &status));
    for (std::string line; std::getline(partLines, line);) {
        const size_t slash = line.find('/'), tab = line.find('\t');
        if (slash < tab && tab != std::string::npos) {
            // size, modification time, deleted, verdict
            std::istringstream fields(line.substr(tab + 1));
            std::string size, time, deleted;
            std::getline(fields, size, '\t');
            std::getline(fields, time, '\t');
            std::getline(fields, deleted, '\t');
            all[line.substr(slash + 1, tab - slash - 1)] = size + "\t" + deleted;
        }
    }
    EXPECT_EQ(all.count(folder + "/"), 1u);
    for (const nf::LongFile& f : nf::kLongFiles) {
        const std::string path = folder + "/" + nf::LongFileName(f);
        EXPECT_EQ(all[path], std::to_string(f.size) + "\t" + (f.deleted ? "1" : "0")) << path;
    }
    for (const auto& kv : all)
        EXPECT_EQ(kv.first.find("DIR_"), std::string::npos) << kv.first;

    // The copy of one record refuses the folder.
    EXPECT_EQ(kvprobe_on_image(image, "ntfs-records 0 0 --copy '" + (dir_ / "one").string() + "' " + inode, &status),
              "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_FALSE(fs::exists(dir_ / "one" / folder));
}

INSTANTIATE_TEST_SUITE_P(NtfsFiles, OtherRecords, testing::Values("ntfs_attrlist.img", "ntfs_hdr42.img"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             const std::string name = info.param;
                             return name.substr(5, name.find('.') - 5);
                         });

// ---------------------------------------------------------------- files that took more than one step

TEST_F(NtfsFiles, EdgeVolumeAgreesWithTheWrittenBytesAndTheSleuthKit)
{
    // A whole-disk volume of 512-byte clusters: data grown out of its record
    // or cut short, sizes set without data, names with surrogate pairs,
    // folders 40 deep, hard links in two folders (13 names of one file fill
    // extension records), compressed files.
    const std::vector<nf::Entry>& edges = nf::EdgeEntries();
    Volume v = open_volume("ntfs_edges.img", 0);
    ASSERT_NE(v.ntfs, nullptr);
    KVNTFSMFTRecordList list;
    ASSERT_GT(v.ntfs->ScanFileRecords(list, 0), 0);
    const auto found = by_path(list);
    std::set<std::string> live, gone;
    for (const nf::Entry& e : edges)
        (e.deleted ? gone : live).insert(e.path);
    expect_records_match(found, live, false, edges);
    expect_records_match(found, gone, true, edges);

    if (!have_tool("fls") || !have_tool("icat"))
        GTEST_SKIP() << "The Sleuth Kit (fls, icat) is not installed";
    const std::string image = kImages + "/ntfs_edges.img";
    int status = -1;
    const auto entries = fls_entries(image, "-r -p", &status);
    ASSERT_EQ(status, 0);
    std::set<std::string> listed;
    for (const FlsEntry& t : entries) {
        if (t.virtual_entry() || t.name[0] == '$' || t.directory())
            continue;
        SCOPED_TRACE(t.name);
        listed.insert(t.name);
        // A file with two names is found under one of them.
        auto it = found.find(t.name);
        for (const nf::Entry& e : edges) {
            const std::vector<std::string> names = e.Paths();
            if (it != found.end() || std::find(names.begin(), names.end(), t.name) == names.end())
                continue;
            for (const std::string& name : names)
                if (it == found.end())
                    it = found.find(name);
        }
        ASSERT_NE(it, found.end());
        EXPECT_EQ(std::to_string(it->second->GetRecordNumber()), t.inode());
        EXPECT_EQ(it->second->IsDeleted(), t.deleted);
        std::string bytes;
        ASSERT_TRUE(run("icat '" + image + "' " + t.inode(), &bytes));
        KVFileDescriptor f(it->second);
        const std::string got = read_all(f);
        EXPECT_TRUE(got == bytes) << diff_at(got, bytes);
    }
    for (const nf::Entry& e : edges) {
        if (e.folder)
            continue;
        // Every name of a live file; a deleted one keeps at least one.
        size_t names = 0;
        for (const std::string& name : e.Paths())
            names += listed.count(name);
        EXPECT_EQ(names, e.deleted ? std::max<size_t>(names, 1) : e.Paths().size()) << e.path;
    }
}

TEST_F(NtfsFiles, LabelBeyondLatin1)
{
    Volume v = open_volume("ntfs_label_cjk.img");
    ASSERT_NE(v.part, nullptr);
    EXPECT_EQ(std::string(v.part->GetPartRecord()->fsname), "数据盘");
}

}  // namespace
