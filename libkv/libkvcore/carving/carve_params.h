// The records of one carving run: what is carved, with which block size and
// statistics, and the run's options. Built by the carving set-up, read by
// the carving loop and by block-size detection.
#pragma once

#include <cstdint>

#include "disk.h"
#include "partition.h"

struct format_stats;
struct file_type_entry;

struct carve_params {
    disk_record* disk;            // the source; read through its pread
    partition_record* partition;  // the carved partition; null for a whole disk
    uint32_t block_size;          // carving step in bytes
    format_stats* statistics;     // one per enabled format, then one with a null hint
};

struct carve_options {
    int32_t paranoid;                // final checks run only above 0 (never in this system)
    int32_t verbose;
    file_type_entry* file_type_list; // the list whose enabled entries were registered
};
