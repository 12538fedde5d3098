// The carving benchmark's two halves.
//
//   kv_carve_bench make <image> [MiB, default 2048]
//     Writes a deterministic test image: alternating regions of pseudo-random
//     bytes and zeros (left as holes), with tar archives, FAT volumes, FAT
//     directory clusters and entry runs, and runs of NTFS MFT records placed
//     in it. The same size always gives the same bytes.
//
//   kv_carve_bench carve <image> [--logs <folder>] [-v]
//     Carves the whole image through the engine's carving driver with only
//     "tar", "fat", "fatdir", "fatseg" and "mft" enabled, with the block size
//     the whole-device mode uses (512), and prints: bytes, seconds, MiB/s,
//     carved files, bytes the loop asked of the source (more than the image
//     when it jumped back and examined blocks again). --logs registers the
//     six level log files in <folder>, as the program does at start-up; -v
//     lists the carved files on stderr: name, source offset of the first
//     byte, size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "disk.h"
#include "disk_cache.h"
#include "endian.h"
#include "file_hint.h"
#include "kvcarving.h"
#include "kvdisk.h"
#include "kvfiledatablock.h"
#include "logger.h"

namespace {

// ---------------------------------------------------------------- image

constexpr uint32_t kSector = 512;
constexpr uint64_t kMiB = 1048576;

// xoshiro256**, seeded through splitmix64: fast and the same everywhere.
class prng {
public:
    explicit prng(uint64_t seed)
    {
        for (uint64_t& s : state_) {
            seed += 0x9E3779B97F4A7C15ull;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            s = z ^ (z >> 31);
        }
    }

    uint64_t next()
    {
        const uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }

    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }

    void fill(uint8_t* p, size_t n)
    {
        size_t i = 0;
        for (; i + 8 <= n; i += 8)
            put_le64(p + i, next());
        for (uint64_t v = next(); i < n; ++i, v >>= 8)
            p[i] = static_cast<uint8_t>(v);
    }

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t state_[4];
};

struct image_file {
    std::FILE* f = nullptr;
    uint64_t size = 0;

    bool write(uint64_t offset, const void* data, size_t n)
    {
        if (offset >= size)
            return true;
        if (n > size - offset)
            n = static_cast<size_t>(size - offset);
        return std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 && std::fwrite(data, 1, n, f) == n;
    }
};

void put_octal(uint8_t* field, size_t width, uint64_t value)
{
    // width - 1 digits and a NUL, as tar writes them.
    std::snprintf(reinterpret_cast<char*>(field), width, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
}

void tar_header(uint8_t* h, const std::string& name, uint64_t size, char type)
{
    memset(h, 0, kSector);
    std::snprintf(reinterpret_cast<char*>(h), 100, "%s", name.c_str());
    put_octal(h + 100, 8, type == '5' ? 0755 : 0644);
    put_octal(h + 108, 8, 1000);
    put_octal(h + 116, 8, 1000);
    put_octal(h + 124, 12, size);
    put_octal(h + 136, 12, 1700000000);
    h[156] = static_cast<uint8_t>(type);
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    memcpy(h + 265, "bench", 5);
    memcpy(h + 297, "bench", 5);
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (uint32_t i = 0; i < kSector; ++i)
        sum += h[i];
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
    h[155] = ' ';
}

// A ustar archive: one folder and a few members of random bytes. Returns its size.
uint64_t write_tar(image_file& img, uint64_t at, prng& rng, int number)
{
    std::vector<uint8_t> block(kSector);
    uint64_t pos = at;
    const std::string dir = "set" + std::to_string(number) + "/";
    tar_header(block.data(), dir, 0, '5');
    img.write(pos, block.data(), kSector);
    pos += kSector;
    const int members = 4 + static_cast<int>(rng.below(5));
    std::vector<uint8_t> data;
    for (int m = 0; m < members; ++m) {
        const uint64_t size = 1 + rng.below(768 * 1024);
        tar_header(block.data(), dir + "part" + std::to_string(m) + ".bin", size, '0');
        img.write(pos, block.data(), kSector);
        pos += kSector;
        const uint64_t padded = (size + kSector - 1) / kSector * kSector;
        data.assign(padded, 0);
        rng.fill(data.data(), size);
        img.write(pos, data.data(), data.size());
        pos += padded;
    }
    data.assign(2 * kSector, 0);
    img.write(pos, data.data(), data.size());
    return pos + data.size() - at;
}

void dir_entry(uint8_t* e, const char* name83, uint8_t attr, uint16_t cluster, uint32_t size)
{
    memset(e, 0, 32);
    memcpy(e, name83, 11);
    e[11] = attr;
    put_le16(e + 22, 0x6000);  // 12:00
    put_le16(e + 24, 0x5821);  // 2024-01-01
    put_le16(e + 26, cluster);
    put_le32(e + 28, size);
}

// A directory cluster: "." and ".." then a few files.
void fat_subdir(uint8_t* c, uint32_t bytes, uint16_t self, prng& rng)
{
    memset(c, 0, bytes);
    dir_entry(c, ".          ", 0x10, self, 0);
    dir_entry(c + 32, "..         ", 0x10, 0, 0);
    const int files = 3 + static_cast<int>(rng.below(8));
    for (int i = 0; i < files; ++i) {
        char name[24];  // 11 used
        std::snprintf(name, sizeof name, "FILE%04dBIN", i);
        dir_entry(c + 64 + 32 * i, name, 0x20, static_cast<uint16_t>(self + 1 + i), 1 + static_cast<uint32_t>(rng.below(1 << 20)));
    }
}

// A run of directory entries that does not begin a directory: a long-name
// part, its short entry, then more files.
void fat_segment(uint8_t* s, uint32_t bytes, prng& rng)
{
    memset(s, 0, bytes);
    dir_entry(s, "REPORT  TXT", 0x20, 40, 12345);
    const int files = 2 + static_cast<int>(rng.below(10));
    for (int i = 1; i <= files; ++i) {
        char name[24];  // 11 used
        std::snprintf(name, sizeof name, "DATA%04dDAT", i);
        dir_entry(s + 32 * i, name, i % 3 == 0 ? 0x10 : 0x20, static_cast<uint16_t>(50 + i),
                  i % 3 == 0 ? 0 : 1 + static_cast<uint32_t>(rng.below(1 << 24)));
    }
}

// A FAT16 volume of 16 MiB: boot sector, both FATs, a root folder and one
// subfolder cluster; the data area keeps what lies below it.
void write_fat16(image_file& img, uint64_t at, prng& rng)
{
    constexpr uint32_t kSectors = 32768;
    constexpr uint16_t kReserved = 4;
    constexpr uint16_t kFatLength = 32;
    constexpr uint16_t kRootEntries = 512;
    constexpr uint8_t kClusterSectors = 4;
    std::vector<uint8_t> s(kSector, 0);
    s[0] = 0xEB;
    s[1] = 0x3C;
    s[2] = 0x90;
    memcpy(s.data() + 3, "MSWIN4.1", 8);
    put_le16(s.data() + 11, kSector);
    s[13] = kClusterSectors;
    put_le16(s.data() + 14, kReserved);
    s[16] = 2;
    put_le16(s.data() + 17, kRootEntries);
    put_le16(s.data() + 19, 0);
    s[21] = 0xF8;
    put_le16(s.data() + 22, kFatLength);
    put_le16(s.data() + 24, 32);
    put_le16(s.data() + 26, 64);
    put_le32(s.data() + 32, kSectors);
    s[36] = 0x80;
    s[38] = 0x29;
    put_le32(s.data() + 39, static_cast<uint32_t>(rng.next()));
    memcpy(s.data() + 43, "BENCHVOL   ", 11);
    memcpy(s.data() + 54, "FAT16   ", 8);
    s[510] = 0x55;
    s[511] = 0xAA;
    img.write(at, s.data(), s.size());
    std::vector<uint8_t> zero((kReserved - 1) * kSector, 0);
    img.write(at + kSector, zero.data(), zero.size());

    std::vector<uint8_t> fat(kFatLength * kSector, 0);
    put_le16(fat.data(), 0xFFF8);
    put_le16(fat.data() + 2, 0xFFFF);
    for (uint32_t c = 2; c < 200; ++c)
        put_le16(fat.data() + 2 * c, c % 16 == 15 ? 0xFFFF : static_cast<uint16_t>(c + 1));
    img.write(at + kReserved * kSector, fat.data(), fat.size());
    img.write(at + (kReserved + kFatLength) * kSector, fat.data(), fat.size());

    const uint64_t root = at + (kReserved + 2 * kFatLength) * uint64_t{kSector};
    std::vector<uint8_t> dir(kRootEntries * 32, 0);
    dir_entry(dir.data(), "BENCHVOL   ", 0x08, 0, 0);
    dir_entry(dir.data() + 32, "PHOTOS     ", 0x10, 2, 0);
    for (int i = 2; i < 12; ++i) {
        char name[24];  // 11 used
        std::snprintf(name, sizeof name, "ROOT%04dTXT", i);
        dir_entry(dir.data() + 32 * i, name, 0x20, static_cast<uint16_t>(3 + i * 4), 4096 * static_cast<uint32_t>(i));
    }
    img.write(root, dir.data(), dir.size());
    const uint64_t data = root + dir.size();
    std::vector<uint8_t> cluster(kClusterSectors * kSector);
    fat_subdir(cluster.data(), static_cast<uint32_t>(cluster.size()), 2, rng);
    img.write(data, cluster.data(), cluster.size());
}

// `count` MFT records of 1 KiB: header, update sequence, two attributes and
// the end marker.
void write_mft_run(image_file& img, uint64_t at, uint32_t count, prng& rng)
{
    std::vector<uint8_t> r(1024);
    for (uint32_t i = 0; i < count; ++i) {
        memset(r.data(), 0, r.size());
        memcpy(r.data(), "FILE", 4);
        put_le16(r.data() + 4, 48);     // update sequence offset
        put_le16(r.data() + 6, 3);      // its count
        put_le64(r.data() + 8, rng.next() >> 24);
        put_le16(r.data() + 16, 1);     // sequence number
        put_le16(r.data() + 18, 1);     // links
        put_le16(r.data() + 20, 56);    // first attribute
        put_le16(r.data() + 22, 1);     // in use
        const uint32_t in_use = 416;
        put_le32(r.data() + 24, in_use);
        put_le32(r.data() + 28, 1024);
        put_le32(r.data() + 44, 64 + i);
        const uint16_t usn = static_cast<uint16_t>(1 + rng.below(0xFFFE));
        put_le16(r.data() + 48, usn);
        // $STANDARD_INFORMATION, then $FILE_NAME.
        put_le32(r.data() + 56, 0x10);
        put_le32(r.data() + 60, 96);
        put_le32(r.data() + 56 + 16, 72);
        put_le16(r.data() + 56 + 20, 24);
        rng.fill(r.data() + 56 + 24, 32);
        put_le32(r.data() + 152, 0x30);
        put_le32(r.data() + 156, 104);
        put_le32(r.data() + 152 + 16, 82);
        put_le16(r.data() + 152 + 20, 24);
        rng.fill(r.data() + 152 + 24, 64);
        r[152 + 24 + 64] = 8;  // name length
        put_le32(r.data() + in_use - 8, 0xFFFFFFFF);
        put_le16(r.data() + 510, usn);
        put_le16(r.data() + 1022, usn);
        img.write(at + uint64_t{i} * 1024, r.data(), r.size());
    }
}

int cmd_make(const char* path, uint64_t mib)
{
    if (mib < 64) {
        std::fprintf(stderr, "kv_carve_bench: the image needs at least 64 MiB\n");
        return 2;
    }
    image_file img;
    img.size = mib * kMiB;
    std::error_code ec;
    {
        std::FILE* f = std::fopen(path, "wb");
        if (f == nullptr) {
            std::perror(path);
            return 1;
        }
        std::fclose(f);
    }
    std::filesystem::resize_file(path, img.size, ec);
    if (ec) {
        std::fprintf(stderr, "kv_carve_bench: %s: %s\n", path, ec.message().c_str());
        return 1;
    }
    img.f = std::fopen(path, "r+b");
    if (img.f == nullptr) {
        std::perror(path);
        return 1;
    }
    std::unique_ptr<std::FILE, decltype(&std::fclose)> closer(img.f, &std::fclose);

    // 32 regions; even ones random, odd ones zeros (holes).
    const uint64_t region = img.size / 32 / kMiB * kMiB;
    prng rng(20240601);
    std::vector<uint8_t> chunk(kMiB);
    uint64_t random_bytes = 0;
    for (int k = 0; k < 32; k += 2) {
        for (uint64_t off = 0; off < region; off += chunk.size()) {
            rng.fill(chunk.data(), chunk.size());
            if (!img.write(region * k + off, chunk.data(), chunk.size())) {
                std::perror(path);
                return 1;
            }
            random_bytes += chunk.size();
        }
    }

    auto at = [&](int k, uint64_t num, uint64_t den) { return (region * k + region * num / den) / 4096 * 4096; };
    std::vector<uint8_t> buf(4096);
    int tars = 0;
    int fats = 0;
    int dirs = 0;
    int segs = 0;
    int mfts = 0;
    const int tar_regions[] = {2, 10, 16, 24};
    for (int k : tar_regions)
        write_tar(img, at(k, 1, 8), rng, tars++);
    for (int k : {6, 20}) {
        write_fat16(img, at(k, 1, 2), rng);
        ++fats;
    }
    // MFT runs come after every other structure: at block size 512 every
    // "mft" candidate is too small and rejected, but its start stays marked,
    // so each file kept later within 1 GiB sends the loop back over the bytes
    // between (the specified jump back), and the benchmark would time those
    // bytes twice. Placed before the other files (regions 4, 14, 27) they make
    // the loop read the image about 2.8 times; with FAT entry runs after them
    // (regions 28 and 30) 1.11 times.
    for (int k : {26, 29, 31}) {
        write_mft_run(img, at(k, 1, 4), 256, rng);
        ++mfts;
    }
    for (int k : {8, 12, 15, 22}) {
        fat_subdir(buf.data(), 2048, static_cast<uint16_t>(100 + dirs), rng);
        img.write(at(k, 1, 3), buf.data(), 2048);
        ++dirs;
        fat_segment(buf.data(), kSector, rng);
        img.write(at(k, 2, 3), buf.data(), kSector);
        ++segs;
    }
    for (int k : {4, 18}) {
        fat_segment(buf.data(), kSector, rng);
        img.write(at(k, 1, 2), buf.data(), kSector);
        ++segs;
    }
    if (std::fflush(img.f) != 0) {
        std::perror(path);
        return 1;
    }
    std::fprintf(stderr,
                 "%s: %llu MiB, %llu MiB random; %d tar archives, %d FAT volumes, %d FAT folders, "
                 "%d FAT entry runs, %d MFT runs\n",
                 path, static_cast<unsigned long long>(mib), static_cast<unsigned long long>(random_bytes / kMiB),
                 tars, fats, dirs, segs, mfts);
    return 0;
}

// ---------------------------------------------------------------- carve

// Counts what the carving loop asks of the source: a jump back re-reads.
int (*g_cached_pread)(disk_record*, void*, uint32_t, uint64_t) = nullptr;
uint64_t g_bytes_asked = 0;

int counting_pread(disk_record* disk, void* buffer, uint32_t count, uint64_t offset)
{
    g_bytes_asked += count;
    return g_cached_pread(disk, buffer, count, offset);
}

void register_logs(const std::string& folder)
{
    using mirel::common::log_manager;
    static const struct {
        const char* file;
        unsigned mask;
    } kLogs[] = {
        {"trace.log", mirel::common::log_level_trace},     {"debug.log", mirel::common::log_level_debug},
        {"info.log", mirel::common::log_level_info},       {"warning.log", mirel::common::log_level_warning},
        {"error.log", mirel::common::log_level_error},     {"fatal.log", mirel::common::log_level_fatal},
    };
    for (const auto& l : kLogs)
        log_manager::instance().add_logger(folder + "/" + l.file, l.mask, mirel::common::logger::log_mode::Truncate,
                                           true);
}

int cmd_carve(const char* path, const char* logs, bool verbose)
{
    if (logs != nullptr) {
        std::error_code ec;
        std::filesystem::create_directories(logs, ec);
        try {
            register_logs(logs);
        } catch (mirel::common::mr_exception* e) {
            std::fprintf(stderr, "kv_carve_bench: %s\n", e->to_string().c_str());
            delete e;
            return 1;
        }
    }
    // Prepared as the device list prepares every disk: the read cache in
    // front, the partition-table kind detected.
    disk_record* raw = file_test_availability_win32(path, 0, &arch_none, DISK_MODE_READAHEAD_32K);
    if (raw == nullptr) {
        std::fprintf(stderr, "kv_carve_bench: cannot open %s\n", path);
        return 1;
    }
    disk_record* record = disk_cache_wrap(raw, DISK_MODE_READAHEAD_32K);
    autodetect_arch(record);
    g_cached_pread = record->pread;
    record->pread = counting_pread;
    KVDisk disk(record);

    DisableAllFileTypes();
    for (const char* ext : {"tar", "fat", "fatdir", "fatseg", "mft"})
        SetFileTypeEnabled(ext, 1);
    g_bytes_asked = 0;
    const auto t0 = std::chrono::steady_clock::now();
    boost::shared_ptr<KVFileList> files = CarveDisk(&disk, 512);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    DisableAllFileTypes();

    const uint64_t bytes = record->real_size;
    std::printf("%llu\t%.3f\t%.1f\t%zu\t%llu\n", static_cast<unsigned long long>(bytes), secs,
                secs > 0 ? bytes / secs / kMiB : 0.0, files ? files->size() : 0,
                static_cast<unsigned long long>(g_bytes_asked));
    if (verbose && files) {
        for (const auto& f : *files) {
            const KVDataBlockList& runs = f->GetDataBlocks();
            const auto* first = runs.empty() ? nullptr : dynamic_cast<const KVCommonDataBlock*>(runs.front().get());
            std::fprintf(stderr, "%s\t%llu\t%llu\n", f->GetName().c_str(),
                         static_cast<unsigned long long>(first ? first->GetOffset() : 0),
                         static_cast<unsigned long long>(f->GetDataSize()));
        }
    }
    return 0;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: kv_carve_bench make <image> [MiB, default 2048]\n"
                 "       kv_carve_bench carve <image> [--logs <folder>] [-v]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string cmd = argv[1];
    if (cmd == "make") {
        const uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2048;
        return cmd_make(argv[2], mib);
    }
    if (cmd == "carve") {
        const char* logs = nullptr;
        bool verbose = false;
        for (int i = 3; i < argc; ++i) {
            if (std::strcmp(argv[i], "--logs") == 0 && i + 1 < argc)
                logs = argv[++i];
            else if (std::strcmp(argv[i], "-v") == 0)
                verbose = true;
            else
                return usage();
        }
        return cmd_carve(argv[2], logs, verbose);
    }
    return usage();
}
