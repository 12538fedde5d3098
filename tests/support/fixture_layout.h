// The fixture images' layout.tsv: one row per partition (order 0: a file
// system over the whole image).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct layout_row {
    std::string image;
    int order = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string fs;
    std::string label;  // "-" when there is none
};

// Every row of KV_IMAGE_DIR/layout.tsv, in file order.
std::vector<layout_row> fixture_layout(const std::string& image_dir);
// The row of `image` with `order`; false when there is none.
bool find_layout_row(const std::string& image_dir, const std::string& image, int order, layout_row* out);

struct disk_record;

// An image opened read-only as the engine prepares every listed disk: behind
// the read cache, with its partition-table kind detected. Null when it does
// not open. The caller owns the record (a KVDisk takes it over).
disk_record* open_engine_record(const std::string& path);
