// TIFF-structured files (TIFF and camera raw formats built on it).
#pragma once

#include <cstdint>

struct carve_record;

// Accepts the "MM" and "II" headers and names the raw format the file is.
int tif_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t safe_only, const carve_record* current,
                     carve_record* candidate);

// Looks `tag` up in IFD0, then the EXIF sub-directory, then IFD1 of the TIFF
// header in `header` (byte order from its mark), reading only inside `size`
// bytes. 1 when found, with `*value` = the entry's value field, which for
// most tags is an offset from the start of the header (unchecked: it may lie
// beyond the buffer); 0 when not.
int tiff_find_tag(const uint8_t* header, uint32_t size, uint16_t tag, uint64_t* value);
