// NTFS name conversion shared by the NTFS reader and the folder trees.
#pragma once

#include <cstdint>

// Converts at most `count` UTF-16LE units of `ins`, stopping at the first NUL
// unit, to the system's multibyte text (UTF-8 here). When *out points to a
// buffer of `outSize` bytes the NUL-terminated text goes there; otherwise a
// buffer is allocated with malloc and stored in *out. The text's length, or
// -1 after a warning naming the reason.
int NTFSUcsToMbs(const uint16_t* ins, int count, char** out, int outSize);
