// Reads a device or image end to end through a cached disk record in fixed
// requests, as the scans do, and prints: bytes, seconds, MiB/s.
// With "fast" as the third argument it reads through read_fast, which hands
// out pointers into the cache instead of copying.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string>

#include "disk.h"
#include "disk_cache.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: kv_read_bench <device or image> [request bytes, default 32768] [fast]\n");
        return 2;
    }
    const uint32_t request = argc > 2 ? static_cast<uint32_t>(strtoul(argv[2], nullptr, 0)) : 32768;
    const bool fast = argc > 3 && std::string(argv[3]) == "fast";
    disk_record* raw = file_test_availability_win32(argv[1], 0, nullptr, DISK_MODE_READAHEAD_32K);
    if (raw == nullptr) {
        fprintf(stderr, "kv_read_bench: cannot open %s\n", argv[1]);
        return 1;
    }
    disk_record* disk = disk_cache_wrap(raw, DISK_MODE_READAHEAD_32K);
    // Page-aligned, as the engine's own transfer buffers are.
    std::unique_ptr<unsigned char, decltype(&free)> mem(
        static_cast<unsigned char*>(aligned_alloc(4096, (request + 4095) / 4096 * 4096)), &free);
    unsigned char* buf = mem.get();
    uint64_t total = 0;
    unsigned sum = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t off = 0; off < disk->disk_size; off += request) {
        if (fast) {
            uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(request, disk->disk_size - off));
            const auto* p = static_cast<const unsigned char*>(disk_read_fast(disk, buf, count, off));
            if (p == nullptr)
                break;
            total += count;
            sum += p[0];
            continue;
        }
        int got = disk_pread(disk, buf, request, off);
        if (got <= 0)
            break;
        total += static_cast<uint64_t>(got);
        sum += buf[0];
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%llu\t%.3f\t%.1f\n", static_cast<unsigned long long>(total), secs,
           secs > 0 ? total / secs / 1048576.0 : 0.0);
    disk_record_free(disk);
    return sum == 0xffffffffu ? 3 : 0;  // keeps the reads from being optimised away
}
