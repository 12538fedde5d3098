#include "signature.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common.h"
#include "file_hint.h"

signature_entry file_check_plist = {&file_check_plist, &file_check_plist, nullptr, 0, 0, nullptr, nullptr};
signature_group signature_index = {&signature_index, &signature_index, 0, {}};
const signature_byte_test* signature_byte_tests = nullptr;
uint32_t signature_byte_test_count = 0;
uint32_t signature_byte_test_end = 0;

int signature_compare(const signature_entry* a, const signature_entry* b)
{
    if (a->length == 0 && b->length != 0)
        return -1;
    if (b->length == 0 && a->length != 0)
        return 1;
    if (a->offset != b->offset)
        return static_cast<int32_t>(a->offset - b->offset);
    const uint32_t shorter = a->length < b->length ? a->length : b->length;
    if (shorter > 0) {
        const int r = memcmp(a->bytes, b->bytes, shorter);
        if (r != 0)
            return r;
    }
    return static_cast<int32_t>(b->length - a->length);
}

namespace {

std::vector<signature_byte_test> g_tests;

// The index's signatures copied into one array, group by group and, in a
// group, bucket by bucket in list order: a lookup walks a few neighbouring
// entries instead of following list links through the heap.
struct flat_signature {
    // The first (up to 8) bytes as one word and the mask of the bytes that
    // count: most tests then need no memcmp.
    uint64_t head;
    uint64_t head_mask;
    const uint8_t* bytes;
    uint32_t length;
    uint32_t offset;
    header_check_fn check;
    format_stats* stats;
};
std::vector<flat_signature> g_flat;
// Group i's bucket v: g_flat[g_begin[i * 257 + v]] up to g_flat[g_begin[i * 257 + v + 1]].
std::vector<uint32_t> g_begin;

constexpr uint32_t kHead = 8;

flat_signature flat_copy(const signature_entry* s)
{
    flat_signature f{0, 0, s->bytes, s->length, s->offset, s->check, s->stats};
    const uint32_t n = s->length < kHead ? s->length : kHead;
    const uint8_t ones[kHead] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (n != 0) {
        memcpy(&f.head, s->bytes, n);
        memcpy(&f.head_mask, ones, n);
    }
    return f;
}

// True when the signature's bytes are in the block at its offset.
bool bytes_match(const flat_signature* s, const uint8_t* block, uint32_t read_size)
{
    const uint64_t end = static_cast<uint64_t>(s->offset) + s->length;
    if (end > read_size)
        return false;
    const uint8_t* at = block + s->offset;
    if (static_cast<uint64_t>(s->offset) + kHead > read_size)
        return memcmp(at, s->bytes, s->length) == 0;
    uint64_t word;
    memcpy(&word, at, kHead);
    if ((word & s->head_mask) != s->head)
        return false;
    return s->length <= kHead || memcmp(at + kHead, s->bytes + kHead, s->length - kHead) == 0;
}

void rebuild_flat()
{
    g_tests.clear();
    g_flat.clear();
    g_begin.clear();
    for (signature_group* g = signature_index.next; g != &signature_index; g = g->next) {
        signature_byte_test t{g->offset, {0, 0, 0, 0}};
        for (unsigned v = 0; v < 256; ++v) {
            g_begin.push_back(static_cast<uint32_t>(g_flat.size()));
            if (!clist_empty(&g->buckets[v]))
                t.mask[v >> 6] |= uint64_t{1} << (v & 63);
            for (const signature_entry* s = g->buckets[v].next; s != &g->buckets[v]; s = s->next)
                g_flat.push_back(flat_copy(s));
        }
        g_begin.push_back(static_cast<uint32_t>(g_flat.size()));
        g_tests.push_back(t);
    }
    signature_byte_tests = g_tests.data();
    signature_byte_test_count = static_cast<uint32_t>(g_tests.size());
    signature_byte_test_end = g_tests.empty() ? 0 : g_tests.back().offset + 1;
}

// Before the first entry that `entry` sorts before, else at the end: equal
// entries keep their insertion order.
void insert_sorted(signature_entry* head, signature_entry* entry)
{
    signature_entry* pos = head->next;
    while (pos != head && signature_compare(entry, pos) >= 0)
        pos = pos->next;
    clist_insert_before(entry, pos);
}

signature_group* group_new(uint32_t offset)
{
    auto* group = static_cast<signature_group*>(alloc_zeroed_or_exit(sizeof(signature_group)));
    group->offset = offset;
    for (signature_entry& bucket : group->buckets)
        clist_init(&bucket);
    return group;
}

// Files `entry` under the first group whose offset falls inside its bytes, or
// in a new group at its own offset, placed to keep the offsets ascending.
void file_in_index(signature_entry* entry)
{
    const uint64_t begin = entry->offset;
    const uint64_t end = begin + entry->length;
    signature_group* before = &signature_index;
    if (entry->length > 0) {
        for (signature_group* g = signature_index.next; g != &signature_index; g = g->next) {
            if (g->offset >= begin && g->offset < end) {
                insert_sorted(&g->buckets[entry->bytes[g->offset - begin]], entry);
                return;
            }
            if (g->offset > begin) {
                before = g;
                break;
            }
        }
    }
    signature_group* group = group_new(entry->offset);
    clist_insert_before(group, before);
    insert_sorted(&group->buckets[entry->length > 0 ? entry->bytes[0] : 0], entry);
}

void free_entries(signature_entry* head)
{
    while (!clist_empty(head)) {
        signature_entry* entry = head->next;
        clist_unlink(entry);
        free(entry);
    }
}

}  // namespace

void register_signature(uint32_t offset, const void* bytes, uint32_t length, header_check_fn check,
                        format_stats* stats)
{
    auto* entry = static_cast<signature_entry*>(alloc_zeroed_or_exit(sizeof(signature_entry)));
    entry->bytes = static_cast<const uint8_t*>(bytes);
    entry->length = length;
    entry->offset = offset;
    entry->check = check;
    entry->stats = stats;
    insert_sorted(&file_check_plist, entry);
}

uint32_t build_signature_index()
{
    uint32_t moved = 0;
    // From the last entry backwards: groups of higher offsets are made first.
    while (!clist_empty(&file_check_plist)) {
        signature_entry* entry = file_check_plist.prev;
        clist_unlink(entry);
        file_in_index(entry);
        ++moved;
    }
    rebuild_flat();
    return moved;
}

void free_signature_index()
{
    while (!clist_empty(&signature_index)) {
        signature_group* group = signature_index.next;
        for (signature_entry& bucket : group->buckets)
            free_entries(&bucket);
        clist_unlink(group);
        free(group);
    }
    g_tests.clear();
    g_flat.clear();
    g_begin.clear();
    signature_byte_tests = nullptr;
    signature_byte_test_count = 0;
    signature_byte_test_end = 0;
}

void free_signature_registry()
{
    free_entries(&file_check_plist);
}

format_stats* build_format_statistics(file_type_entry* list)
{
    size_t enabled = 0;
    for (const file_type_entry* e = list; e->hint != nullptr; ++e) {
        if (e->enable != 0)
            ++enabled;
    }
    auto* stats = static_cast<format_stats*>(alloc_zeroed_or_exit((enabled + 1) * sizeof(format_stats)));
    format_stats* next = stats;
    for (const file_type_entry* e = list; e->hint != nullptr; ++e) {
        if (e->enable == 0)
            continue;
        next->hint = e->hint;
        if (e->hint->register_fn != nullptr)
            e->hint->register_fn(next);
        ++next;
    }
    next->hint = nullptr;
    const uint32_t indexed = build_signature_index();
    log_printf(LOG_LVL_8, "%u first-level signatures enabled\n", indexed);
    return stats;
}

namespace {

// The checks of group i's bucket for the block's byte at the group's offset,
// in list order; the accepting signature's stats or NULL.
format_stats* lookup_group(uint32_t i, const uint8_t* block, uint32_t read_size, uint32_t safe_only,
                           const carve_record* current, carve_record* candidate)
{
    const uint8_t v = block[g_tests[i].offset];
    const uint32_t* span = &g_begin[static_cast<size_t>(i) * 257 + v];
    const flat_signature* const end = g_flat.data() + span[1];
    for (const flat_signature* s = g_flat.data() + span[0]; s != end; ++s) {
        if (s->length > 0 && !bytes_match(s, block, read_size))
            continue;
        if (s->check != nullptr && s->check(block, read_size, safe_only, current, candidate) != 0)
            return s->stats;
    }
    return nullptr;
}

}  // namespace

format_stats* signature_lookup_hits(uint64_t hits, const uint8_t* block, uint32_t read_size, uint32_t safe_only,
                                    const carve_record* current, carve_record* candidate)
{
    // The groups in offset order, as their bits come.
    for (uint64_t m = hits & ~(uint64_t{1} << 63); m != 0; m &= m - 1) {
        if (format_stats* found =
                lookup_group(static_cast<uint32_t>(__builtin_ctzll(m)), block, read_size, safe_only, current, candidate))
            return found;
    }
    if ((hits >> 63) == 0)
        return nullptr;
    // Bit 63: every group from the 64th on, each with its own byte test.
    for (uint32_t i = 63; i < signature_byte_test_count; ++i) {
        const signature_byte_test& t = g_tests[i];
        // Bounded by the read size: the carving loop's window always covers
        // every registered offset, shorter callers' buffers may not.
        if (t.offset >= read_size)
            continue;
        const uint8_t v = block[t.offset];
        if (((t.mask[v >> 6] >> (v & 63)) & 1) == 0)
            continue;
        if (format_stats* found = lookup_group(i, block, read_size, safe_only, current, candidate))
            return found;
    }
    return nullptr;
}

format_stats* signature_lookup(const uint8_t* block, uint32_t read_size, uint32_t safe_only,
                               const carve_record* current, carve_record* candidate)
{
    return signature_lookup_hits(signature_groups_hit(block, read_size), block, read_size, safe_only, current,
                                 candidate);
}
