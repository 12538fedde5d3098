// Reads a device or image end to end through a cached disk record in fixed
// requests, as the scans do, and prints: bytes, seconds, MiB/s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "disk.h"
#include "disk_cache.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: kv_read_bench <device or image> [request bytes, default 32768]\n");
        return 2;
    }
    const uint32_t request = argc > 2 ? static_cast<uint32_t>(strtoul(argv[2], nullptr, 0)) : 32768;
    disk_record* raw = file_test_availability_win32(argv[1], 0, nullptr, DISK_MODE_READAHEAD_32K);
    if (raw == nullptr) {
        fprintf(stderr, "kv_read_bench: cannot open %s\n", argv[1]);
        return 1;
    }
    disk_record* disk = disk_cache_wrap(raw, DISK_MODE_READAHEAD_32K);
    std::vector<unsigned char> buf(request);
    uint64_t total = 0;
    unsigned sum = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t off = 0; off < disk->disk_size; off += request) {
        int got = disk_pread(disk, buf.data(), request, off);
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
