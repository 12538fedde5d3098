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
