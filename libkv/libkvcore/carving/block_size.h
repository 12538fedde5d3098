// Block-size detection (a dry run of the header search that marks where
// known files begin) and the names of carved files.
#pragma once

#include <cstdint>

struct carve_options;
struct carve_params;
struct carve_record;
struct space_extent;

// Steps through the whole search space block by block (params->block_size,
// the sector size) and marks every accepted file start in it, for
// search_space_guess_block_size. Reads only; the signature index must be
// built. Always 0.
int detect_block_size(carve_params* params, carve_options* options, space_extent* head);

// "f" + the file's start sector within the carved partition (or the disk),
// at least seven digits, then "_" + the byte inside that sector where the
// file begins when that is not 0, then "." + carved_ext when there is one.
void set_carved_file_name(carve_record* record, const carve_params* params);
