// Small services of the record layer: the allocator that never returns null,
// bounded text copies, the record layer's own log, and file times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Record-layer log levels in use.
enum : unsigned {
    LOG_LVL_1 = 1,
    LOG_LVL_2 = 2,
    LOG_LVL_8 = 8,
    LOG_LVL_16 = 16,
    LOG_LVL_64 = 64,
    LOG_LVL_128 = 128,
    LOG_LVL_512 = 512,
};

// `size` zero-filled bytes, never null: when memory runs out the process ends
// with exit code 1. A request for 0 bytes gets one byte (sizes come from disk
// data, and an empty structure must not end the program).
void* alloc_zeroed_or_exit(size_t size);

// The same, aligned to a memory page: the kernel fills page-aligned buffers
// markedly faster, which matters for buffers that take whole device reads.
// Free with free().
void* alloc_page_aligned_zeroed_or_exit(size_t size);

// Copies at most `len` characters of `src` (stopping at its terminating zero)
// and terminates the copy: up to len + 1 bytes are written.
void copy_bounded_text(char* dst, const char* src, size_t len);

unsigned log_set_level_mask(unsigned mask);
int log_printf(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The running program never gives the record-layer log a stream; tools and
// tests may. Returns the previous stream.
FILE* log_set_stream(FILE* stream);
// Closes the stream (when one is set), forgets it and returns the write-error flag.
int log_close();
// Logs `len` bytes as hexadecimal lines at level 8.
void log_hex_dump(const void* bytes, size_t len);

// Sets the access and modification times of a file (Unix seconds).
// 1 on success, 0 on failure (also for a null path).
int set_file_times(const char* path, int64_t access_time, int64_t modification_time);
