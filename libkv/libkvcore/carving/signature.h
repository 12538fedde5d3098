// The signature registry that the formats fill and the two-level index
// (offset, then the byte at that offset) that the carving loop looks blocks up in.
#pragma once

#include <cstdint>

#include "carve.h"

struct file_hint;
struct file_type_entry;

// One per enabled format for a carving pass; its address names the format.
struct format_stats {
    const file_hint* hint;
};

struct signature_entry {
    signature_entry* next;
    signature_entry* prev;
    const uint8_t* bytes;     // static data of the format, not copied
    uint32_t length;          // 0: no byte test
    uint32_t offset;          // from the start of the file
    header_check_fn check;
    format_stats* stats;
};

// Signatures that inspect the byte at `offset`, one bucket per byte value.
struct signature_group {
    signature_group* next;
    signature_group* prev;
    uint32_t offset;
    signature_entry buckets[256];  // list heads
};

// Process-wide, used by one scan at a time: the registry (sorted by
// signature_compare) and the index built from it.
extern signature_entry file_check_plist;
extern signature_group signature_index;

// Negative when `a` goes before `b`: length-0 signatures first, then by
// offset, then by bytes, the longer of two equal prefixes first.
int signature_compare(const signature_entry* a, const signature_entry* b);

// Files a signature in the registry at its sorted place (after equal ones).
void register_signature(uint32_t offset, const void* bytes, uint32_t length, header_check_fn check,
                        format_stats* stats);

// Registers the signatures of every enabled entry of `list` (terminated by a
// NULL hint), then builds the index. Returns one record per enabled entry in
// list order and a last one whose hint is NULL; the caller frees it with free().
format_stats* build_format_statistics(file_type_entry* list);

// Moves every registry entry into the index; returns how many moved.
uint32_t build_signature_index();

// Frees every signature and group of the index.
void free_signature_index();
// Frees every signature left in the registry.
void free_signature_registry();

// Runs the header checks whose signature bytes match `block` (which holds
// `read_size` readable bytes); the first check that accepts ends the lookup.
// Returns the accepting signature's stats, NULL when no file starts here.
// The candidate's `stats` is left to the caller.
format_stats* signature_lookup(const uint8_t* block, uint32_t read_size, uint32_t safe_only,
                               const carve_record* current, carve_record* candidate);

// The byte test of each index group (offsets ascending), rebuilt with the index.
struct signature_byte_test {
    uint32_t offset;
    uint64_t mask[4];  // bit v: the group has signatures whose byte at `offset` is v
};
extern const signature_byte_test* signature_byte_tests;
extern uint32_t signature_byte_test_count;
// Above every group's offset.
extern uint32_t signature_byte_test_end;

// Bit i (i < 63) set: the byte of the block at group i's offset is one that
// signatures of the group begin with there; bit 63 stands for group 63 and
// every group after it. 0 when no group's byte matches, so that
// signature_lookup would run no check and return NULL. The groups' bytes are
// read and tested together, without a branch per group.
inline uint64_t signature_groups_hit(const uint8_t* block, uint32_t read_size)
{
    uint64_t hits = 0;
    const uint32_t n = signature_byte_test_count;
    if (read_size >= signature_byte_test_end) {
        for (uint32_t i = 0; i < n; ++i) {
            const signature_byte_test& t = signature_byte_tests[i];
            const uint8_t v = block[t.offset];
            hits |= ((t.mask[v >> 6] >> (v & 63)) & 1) << (i < 63 ? i : 63);
        }
        return hits;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const signature_byte_test& t = signature_byte_tests[i];
        const uint8_t v = t.offset < read_size ? block[t.offset] : 0;
        const uint64_t word = t.offset < read_size ? t.mask[v >> 6] : 0;
        hits |= ((word >> (v & 63)) & 1) << (i < 63 ? i : 63);
    }
    return hits;
}

inline bool signature_may_match(const uint8_t* block, uint32_t read_size)
{
    return signature_groups_hit(block, read_size) != 0;
}

// signature_lookup for the groups of `hits`, as signature_groups_hit gave
// them for the same block and read size.
format_stats* signature_lookup_hits(uint64_t hits, const uint8_t* block, uint32_t read_size, uint32_t safe_only,
                                    const carve_record* current, carve_record* candidate);
