// The record of one file being carved, the four function types of a format
// checker, and the helpers that checkers share.
#pragma once

#include <cstdint>

struct format_stats;
struct kvfile_handle;
struct space_extent;

// Intrusive circular doubly linked lists with a head node: any node type with
// `next` and `prev` members. An empty list is a head linked to itself.
template <typename T>
inline void clist_init(T* head)
{
    head->next = head;
    head->prev = head;
}

template <typename T>
inline bool clist_empty(const T* head)
{
    return head->next == head;
}

// Links `node` in just before `pos` (before the head: at the end).
template <typename T>
inline void clist_insert_before(T* node, T* pos)
{
    node->prev = pos->prev;
    node->next = pos;
    pos->prev->next = node;
    pos->prev = node;
}

template <typename T>
inline void clist_unlink(T* node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = nullptr;
    node->prev = nullptr;
}

// One byte range of a file on the source: inclusive offsets.
struct block_run {
    block_run* next;
    block_run* prev;
    uint64_t first;
    uint64_t last;
    uint32_t tag;
};

// Appends a new node [first, last] to the list at `head`.
void block_run_append(block_run* head, uint64_t first, uint64_t last, uint32_t tag);
// Frees every node of the list and leaves it empty; the head stays.
void block_run_free_all(block_run* head);

struct carve_record;

// 1 when `buffer` begins a file of the format (the candidate then cleared
// and filled), 0 otherwise. Signature offsets count from buffer[0].
using header_check_fn = int (*)(const uint8_t* buffer, uint32_t buffer_size, uint32_t safe_only,
                                const carve_record* current, carve_record* candidate);
// Judges the block that starts at window + window_size / 2; the previous
// block lies before it. Answers BLOCK_CONTINUE or BLOCK_STOP.
using block_check_fn = uint32_t (*)(const uint8_t* window, uint32_t window_size, carve_record* record);
using final_check_fn = void (*)(carve_record* record);
using rename_hook_fn = void (*)(carve_record* record);

enum : uint32_t {
    BLOCK_CONTINUE = 1,
    BLOCK_STOP = 2,
};

struct carve_record {
    char carved_name[2048];
    // Head of the file's byte runs; its own `first` is the start offset of
    // the file on the source, `last` that offset - 1, `tag` 1.
    block_run blocks;
    space_extent* start_extent;   // kept by clear_file_recovery
    format_stats* stats;          // NULL: no file
    kvfile_handle* vfile;
    uint32_t file_time;           // Unix time from the contents, 0 = unknown
    uint64_t carved_size;         // 0 once finished: rejected
    const char* carved_ext;
    uint64_t min_size;
    uint64_t valid_until;
    uint64_t error_offset;        // first bad byte of the file, 0 = none
    uint64_t extra_bytes;
    uint64_t expected_size;       // 0 = unknown
    block_check_fn block_check;
    final_check_fn final_check;
    rename_hook_fn rename_hook;
    uint64_t resume_offset;
    // A block check's search for a marker: every start before this file
    // offset was looked at with all the marker's bytes (0 = none yet).
    uint64_t searched_until;
    int32_t resume_state;
    uint32_t carve_block_size;    // kept by clear_file_recovery
    uint32_t format_flags;
    // The exact end of a file: a block check that knows where the file ends
    // sets carved_size to that size (anywhere up to the end of the block it
    // judges: inside it, at its start or earlier), sets size_fixed to 1 and
    // answers BLOCK_STOP. The loop then adds nothing for the judged block,
    // cuts the carved file to carved_size and goes on at the first block that
    // holds none of the file's bytes (the judged block itself when the file
    // ends at its start).
    uint32_t size_fixed;
};

// Empties the record; `start_extent` and `carve_block_size` stay. Byte-run
// nodes are not freed here (the carving loop never appends any; whoever does
// frees them with block_run_free_all).
void clear_file_recovery(carve_record* record);

// File offset of the last occurrence of `bytes` that lies wholly before
// `end` in the virtual file; 0 when there is none (or the occurrence is at 0).
// Offsets are 64-bit throughout: a carved file may be larger than 4 GiB.
uint64_t find_bytes_backward(kvfile_handle* handle, uint64_t end, const uint8_t* bytes, uint32_t length);

// Reads `count` bytes at file offset `offset`; the count read, or a negative
// value to end the search.
using backward_read_fn = int64_t (*)(void* context, uint64_t offset, uint8_t* buffer, uint32_t count);
// The reader of a carved file (`context`, a kvfile_handle) at any 64-bit
// offset: the count read, 0 at or past its end.
int64_t read_vfile(void* context, uint64_t offset, uint8_t* buffer, uint32_t count);
// The search of find_bytes_backward over any reader: windows of 4096 bytes,
// the first ending at `end`, the others aligned, from the top down.
uint64_t find_bytes_backward_with(uint64_t end, const uint8_t* bytes, uint32_t length, backward_read_fn read,
                                  void* context);

// BLOCK_CONTINUE while the judged block (the window's second half) ends
// before expected_size; otherwise carved_size becomes expected_size, the size
// is marked as fixed, and BLOCK_STOP: the file is kept at exactly
// expected_size, ended in the block that holds its last byte.
uint32_t block_check_stop_at_expected(const uint8_t* window, uint32_t window_size, carve_record* record);
// A block check that found the file's end at file offset `end`: when `end`
// lies at or before the end of the judged block, carved_size becomes `end`,
// the size is marked as fixed and BLOCK_STOP; a later end is waited for
// through block_check_stop_at_expected (BLOCK_CONTINUE). expected_size
// becomes `end` either way.
uint32_t block_check_end_at(carve_record* record, uint64_t end, uint32_t window_size);
// Bytes of the line end at window[i]: 2 for CR LF, 1 for a lone CR or LF, 0
// for another byte or the window's end; -1 when a CR is the window's last
// byte (an LF may follow in the next block).
int line_end_length(const uint8_t* window, uint64_t i, uint32_t window_size);
// BLOCK_STOP when the whole window is zeros.
uint32_t block_check_until_zeros(const uint8_t* window, uint32_t window_size, carve_record* record);

// Characters that a Windows file name may not hold become "_" (control
// characters, \ / : * ? " < > |). Bytes of 0x80 and above (UTF-8) stay.
void sanitize_name_text(char* text);

// Renames the carved file `name` in the virtual file layer: the old name up to
// its last ".", then "_" + `text` when given, then "." + `new_extension` when
// given, else the old extension. `text` (NUL-terminated or NULL) is sanitised
// first. `text_length`, `text_offset` and `append_extension` are not used.
void rename_carved_file(const char* name, const char* text, uint32_t text_length, uint32_t text_offset,
                        const char* new_extension, int append_extension);
