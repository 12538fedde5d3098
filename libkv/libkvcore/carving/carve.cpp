#include "carve.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "vfile.h"

void block_run_append(block_run* head, uint64_t first, uint64_t last, uint32_t tag)
{
    auto* node = static_cast<block_run*>(alloc_zeroed_or_exit(sizeof(block_run)));
    node->first = first;
    node->last = last;
    node->tag = tag;
    clist_insert_before(node, head);
}

void block_run_free_all(block_run* head)
{
    while (!clist_empty(head)) {
        block_run* node = head->next;
        clist_unlink(node);
        free(node);
    }
}

void clear_file_recovery(carve_record* record)
{
    record->carved_name[0] = '\0';
    record->file_time = 0;
    record->stats = nullptr;
    record->vfile = nullptr;
    record->carved_size = 0;
    clist_init(&record->blocks);
    record->blocks.first = 0;
    record->blocks.last = 0;
    record->blocks.tag = 0;
    record->carved_ext = nullptr;
    record->min_size = 0;
    record->expected_size = 0;
    record->block_check = nullptr;
    record->final_check = nullptr;
    record->rename_hook = nullptr;
    record->error_offset = 0;
    record->valid_until = 0;
    record->resume_state = 0;
    record->resume_offset = 0;
    record->searched_until = 0;
    record->format_flags = 0;
    record->extra_bytes = 0;
    record->size_fixed = 0;
}

namespace {
constexpr uint32_t kWindow = 4096;
}  // namespace

uint64_t find_bytes_backward_with(uint64_t end, const uint8_t* bytes, uint32_t length, backward_read_fn read,
                                  void* context)
{
    if (length == 0 || bytes == nullptr)
        return 0;
    // One window plus the first length - 1 bytes of the window above it, so
    // that an occurrence straddling the two is found in the lower one.
    const size_t size = static_cast<size_t>(length) + kWindow - 1;
    auto* buffer = static_cast<uint8_t*>(alloc_zeroed_or_exit(size));
    uint32_t carried = 0;  // valid bytes at buffer + kWindow from the window above
    while (end > 0) {
        const uint32_t step = end % kWindow != 0 ? static_cast<uint32_t>(end % kWindow) : kWindow;
        end -= step;
        const int64_t got = read(context, end, buffer, step);
        if (got < 0)
            break;
        const uint32_t n = got > step ? step : static_cast<uint32_t>(got);
        // Carried bytes continue this window only when it was read whole and
        // ends where they begin (every window but the first is 4096 bytes).
        const uint64_t valid = n == kWindow ? static_cast<uint64_t>(n) + carried : n;
        for (uint32_t i = n; i-- > 0;) {
            if (i + static_cast<uint64_t>(length) <= valid && buffer[i] == bytes[0] &&
                memcmp(buffer + i, bytes, length) == 0) {
                free(buffer);
                return end + i;
            }
        }
        carried = length - 1 < n ? length - 1 : n;
        memmove(buffer + kWindow, buffer, carried);
    }
    free(buffer);
    return 0;
}

uint32_t block_check_stop_at_expected(const uint8_t*, uint32_t window_size, carve_record* record)
{
    // The file ends in the block being judged as soon as that block reaches
    // the expected size: the file is whole even when that block is the last
    // of the search space or the next file begins right after it.
    if (record->carved_size + window_size / 2 < record->expected_size)
        return BLOCK_CONTINUE;
    record->carved_size = record->expected_size;
    record->size_fixed = 1;
    return BLOCK_STOP;
}

uint32_t block_check_end_at(carve_record* record, uint64_t end, uint32_t window_size)
{
    record->expected_size = end;
    if (end > record->carved_size + window_size / 2) {
        record->block_check = block_check_stop_at_expected;
        return BLOCK_CONTINUE;
    }
    record->carved_size = end;
    record->size_fixed = 1;
    return BLOCK_STOP;
}

int line_end_length(const uint8_t* window, uint64_t i, uint32_t window_size)
{
    if (i >= window_size)
        return 0;
    if (window[i] == '\n')
        return 1;
    if (window[i] != '\r')
        return 0;
    if (i + 1 == window_size)
        return -1;
    return window[i + 1] == '\n' ? 2 : 1;
}

uint32_t block_check_until_zeros(const uint8_t* window, uint32_t window_size, carve_record*)
{
    for (uint32_t i = 0; i < window_size; ++i) {
        if (window[i] != 0)
            return BLOCK_CONTINUE;
    }
    return BLOCK_STOP;
}

void sanitize_name_text(char* text)
{
    if (text == nullptr)
        return;
    for (char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || strchr("\\/:*?\"<>|", c) != nullptr)
            *p = '_';
    }
}

int64_t read_vfile(void* context, uint64_t offset, uint8_t* buffer, uint32_t count)
{
    auto* handle = static_cast<kvfile_handle*>(context);
    // Positioned directly rather than through kvfseek, whose offset is a
    // signed 32-bit number: windows above 2 GiB must be searched too.
    // At or past the end nothing is read, as the seek would refuse there.
    if (offset >= handle->descriptor->GetDataSize())
        return 0;
    handle->position = offset;
    return kvfread(buffer, 1, count, handle);
}

uint64_t find_bytes_backward(kvfile_handle* handle, uint64_t end, const uint8_t* bytes, uint32_t length)
{
    // Nothing lies past the file's end: the search starts at most there
    // (an end far beyond it would otherwise cost one empty window per 4 KiB).
    const uint64_t size = handle->descriptor->GetDataSize();
    return find_bytes_backward_with(end < size ? end : size, bytes, length, read_vfile, handle);
}

void rename_carved_file(const char* name, const char* text, uint32_t text_length, uint32_t text_offset,
                        const char* new_extension, int /*append_extension*/)
{
    if (text == nullptr) {
        kvrename(name, nullptr, text_length, text_offset, new_extension);
        return;
    }
    std::string safe(text);
    sanitize_name_text(&safe[0]);
    kvrename(name, safe.c_str(), text_length, text_offset, new_extension);
}
