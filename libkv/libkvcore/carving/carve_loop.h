// The carving loop: walks a search space block by block, opens a file where
// a known header begins, grows it block by block and finishes it when its
// format says so, a new header appears or a size limit is reached.
#pragma once

#include <cstdint>

#include "carve.h"
#include "carve_params.h"

class byte_source;
struct file_hint;
struct kvfile_handle;
struct space_extent;

// Runs the loop over the whole search space. 0, or 2 when a carved file could
// not be created, 3 when a block could not be appended.
int carve_search_space(carve_params* params, carve_options* options, space_extent* head);

// Finishes the open file. 1: kept (or followed without a virtual file) and its
// bytes left the search space, the position moved after it; -1: rejected with
// bad data at error_offset, the position moved there; 0 otherwise.
int carve_finish_file(carve_record* record, carve_params* params, carve_options* options, space_extent* head,
                      space_extent** current, uint64_t* offset);

// Marks the bytes from `location` to the extent's end as file data.
space_extent* file_add_data(space_extent* extent, uint64_t location, uint32_t value);
// Takes a kept file's bytes out of the search space; returns the extent after them.
space_extent* search_space_remove_file(space_extent* head, const carve_record* record, uint32_t sector_size,
                                       uint32_t block_size);
// Splits the search space at the bad block of a rejected file; the extent
// that begins there, or NULL.
space_extent* File_error_aux(space_extent* head, space_extent* start, uint64_t error_offset, uint32_t block_size);
// The whole record, with the copy's (empty) byte-run list on its own head.
void copy_carve_record(carve_record* dst, const carve_record* src);
kvfile_handle* carve_open_file(const char* name);

// How the block checks of one file judged its bytes when they were followed
// by nothing (carve_follow_bytes).
enum class follow_end {
    fixed,      // a check fixed the file's size (record->carved_size)
    broken,     // a check stopped on bytes its format does not allow there
    open,       // the checks still followed the file where its bytes ran out
    unmeasured, // the checks let go of the file, or a size limit ended it
    stopped,    // a stop request, or bytes that could not be read
};

// Grows the file that a header check opened in `record` (at the start of
// `bytes`) block by block as the loop grows it, the window of each block
// check being the block before and the block judged, and the blocks after
// `bytes` read as zeros: at most `slack` bytes of them. `vfile` is what the
// checks read the file through (NULL: checks that need it let go). Nothing
// is renamed, appended or taken out of a search space. `stop` is asked
// between reads.
follow_end carve_follow_bytes(carve_record* record, const file_hint* hint, const byte_source& bytes,
                              kvfile_handle* vfile, uint32_t block_size, uint64_t slack, bool (*stop)());
