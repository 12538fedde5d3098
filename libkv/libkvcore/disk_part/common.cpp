#include "common.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"

namespace {
unsigned g_log_mask = 0x3fe;
FILE* g_log_stream = nullptr;
int g_log_error = 0;
}  // namespace

void* alloc_zeroed_or_exit(size_t size)
{
    if (size == 0) {
        log_printf(LOG_LVL_512, "Try to allocate 0 byte of memory\n");
        size = 1;
    }
    void* p = calloc(1, size);
    if (p == nullptr) {
        log_printf(LOG_LVL_512, "\nCan't allocate %lu bytes of memory.\n", static_cast<unsigned long>(size));
        log_close();
        exit(1);
    }
    return p;
}

void* alloc_page_aligned_zeroed_or_exit(size_t size)
{
    constexpr size_t kPage = 4096;
    size_t rounded = (size == 0 ? 1 : size + kPage - 1) / kPage * kPage;
    void* p = rounded >= size ? aligned_alloc(kPage, rounded) : nullptr;
    if (p == nullptr) {
        log_printf(LOG_LVL_512, "\nCan't allocate %lu bytes of memory.\n", static_cast<unsigned long>(size));
        log_close();
        exit(1);
    }
    memset(p, 0, rounded);
    return p;
}

void copy_bounded_text(char* dst, const char* src, size_t len)
{
    size_t i = 0;
    for (; i < len && src[i] != '\0'; ++i)
        dst[i] = src[i];
    dst[i] = '\0';
}

unsigned log_set_level_mask(unsigned mask)
{
    unsigned old = g_log_mask;
    g_log_mask = mask;
    return old;
}

FILE* log_set_stream(FILE* stream)
{
    FILE* old = g_log_stream;
    g_log_stream = stream;
    return old;
}

int log_printf(unsigned level, const char* format, ...)
{
    if ((level & g_log_mask) == 0 || g_log_stream == nullptr)
        return 0;
    va_list ap;
    va_start(ap, format);
    int r = vfprintf(g_log_stream, format, ap);
    va_end(ap);
    if (r < 0)
        g_log_error = 1;
    return r;
}

int log_close()
{
    if (g_log_stream != nullptr) {
        if (fclose(g_log_stream) != 0)
            g_log_error = 1;
        g_log_stream = nullptr;
    }
    return g_log_error;
}

void log_hex_dump(const void* bytes, size_t len)
{
    const auto* b = static_cast<const unsigned char*>(bytes);
    for (size_t line = 0; line < len; line += 16) {
        std::string s;
        char cell[8];
        snprintf(cell, sizeof cell, "%04X ", static_cast<unsigned>(line));
        s += cell;
        for (size_t i = 0; i < 16; ++i) {
            if (line + i < len) {
                snprintf(cell, sizeof cell, "%02x", b[line + i]);
                s += cell;
            } else {
                s += "  ";
            }
            if (i % 4 == 3)
                s += ' ';
        }
        s += "  ";
        for (size_t i = 0; i < 16; ++i) {
            if (line + i < len) {
                unsigned char c = b[line + i];
                s += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
            } else {
                s += "  ";
            }
        }
        s += '\n';
        log_printf(LOG_LVL_8, "%s", s.c_str());
    }
}

int set_file_times(const char* path, int64_t access_time, int64_t modification_time)
{
    if (path == nullptr)
        return 0;
    if (!plat::set_file_times(path, access_time, modification_time)) {
        log_printf(LOG_LVL_128, "ERROR: Couldn't set the file's date and time for %s\n", path);
        return 0;
    }
    return 1;
}
