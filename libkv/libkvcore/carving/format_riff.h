// What other format checkers need of the RIFF checker.
#pragma once

#include <cstdint>

struct carve_record;

// The block check of an AVI whose movie list is empty and whose video frame
// chunks follow it: the JPEG checker refuses a picture inside such a file.
uint32_t data_check_riff_frames(const uint8_t* window, uint32_t window_size, carve_record* record);
