/*
 * Reads the table of partitions that goes with the fixture images and opens an image as an engine
 * disk. A lookup parses the table afresh, so nothing is shared between calls. A table that cannot
 * be opened gives no rows, and so no match.
 */
#include "fixture_layout.h"

#include "arch.h"
#include "disk_cache.h"

#include <fstream>
#include <sstream>

std::vector<layout_row> fixture_layout(const std::string& image_dir)
{
    std::vector<layout_row> rows;
    std::ifstream in(image_dir + "/layout.tsv");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        layout_row r;
        std::string order;
        if (!std::getline(f, r.image, '\t') || !std::getline(f, order, '\t'))
            continue;
        r.order = std::stoi(order);
        // Splits on any whitespace, while the two fields above are split at tabs, so a label stops
        // at its first space.
        f >> r.offset >> r.size >> r.fs >> r.label;
        rows.push_back(r);
    }
    return rows;
}

bool find_layout_row(const std::string& image_dir, const std::string& image, int order, layout_row* out)
{
    for (const layout_row& r : fixture_layout(image_dir)) {
        if (r.image == image && r.order == order) {
            *out = r;
            return true;
        }
    }
    return false;
}

disk_record* open_engine_record(const std::string& path)
{
    disk_record* raw = file_test_availability_win32(path.c_str(), 0, &arch_none, DISK_MODE_READAHEAD_32K);
    if (raw == nullptr)
        return nullptr;
    disk_record* cached = disk_cache_wrap(raw, DISK_MODE_READAHEAD_32K);
    autodetect_arch(cached);
    return cached;
}
