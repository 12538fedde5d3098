// A disk record backed by memory, for tests: settable geometry, sector size
// and model, bad and short ranges, and counters of what reached the "device".
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk.h"

struct mem_disk_options {
    uint64_t size = 1 << 20;
    uint32_t sector_size = 512;
    chs_record geom{0, 255, 63};
    std::string path = "mem:disk";
    std::string model;            // empty: no model
    uint32_t access_mode = 0;
    // No bytes behind the disk but the state's `sectors`: zeros elsewhere, so
    // a disk of gigabytes costs only the sectors it holds.
    bool sparse = false;
};

struct mem_disk_stats {
    uint64_t raw_reads = 0;       // reads that reached the memory "device"
    uint64_t raw_bytes = 0;
    uint64_t unaligned_reads = 0; // raw reads not made of whole sectors at sector offsets
    std::vector<std::pair<uint64_t, uint32_t>> log;  // (offset, count) of every raw read
};

// The memory behind one record, owned by the record (freed by its clean).
struct mem_disk_state {
    std::vector<uint8_t> bytes;
    // A raw read touching a bad range [begin, end) either fails outright
    // (-1, the buffer left untouched) or comes back short with the bytes before the range.
    struct bad_range {
        uint64_t begin;
        uint64_t end;
        bool fail;
    };
    std::vector<bad_range> bad;
    mem_disk_stats stats;
    // A sparse disk's contents: 512-byte units by their index, each 512 bytes.
    bool sparse = false;
    std::map<uint64_t, std::vector<uint8_t>> sectors;
};

// A record whose pread is the aligned read over the memory; its bytes start
// as a pattern that differs at every offset (see mem_disk_pattern).
disk_record* mem_disk_new(const mem_disk_options& opt);
mem_disk_state* mem_disk_state_of(disk_record* disk);
uint8_t mem_disk_pattern(uint64_t offset);

// Owners for records in tests.
struct DiskDeleter {
    void operator()(disk_record* d) const { disk_record_free(d); }
};
using DiskPtr = std::unique_ptr<disk_record, DiskDeleter>;

struct PartDeleter {
    void operator()(partition_record* p) const { free(p); }
};
using PartPtr = std::unique_ptr<partition_record, PartDeleter>;

struct ListDeleter {
    void operator()(partition_list_node* l) const { part_list_free_all(l); }
};
using ListPtr = std::unique_ptr<partition_list_node, ListDeleter>;

// The bytes a fresh memory disk of `size` bytes holds at [offset, offset + count),
// zeros past its end.
std::vector<uint8_t> mem_disk_expected(uint64_t offset, uint32_t count, uint64_t size);
