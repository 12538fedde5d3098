// Tar archives (POSIX and GNU): found by the magic of a member header. The
// archive carries no total length, so a carved tar runs until the carving
// loop ends it.
#include <cstring>

#include "carve.h"
#include "file_hint.h"
#include "formats.h"
#include "signature.h"

namespace {

constexpr uint32_t kMagicOffset = 257;
const uint8_t kPosixMagic[6] = {'u', 's', 't', 'a', 'r', 0};
const uint8_t kGnuMagic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', 0};

bool magic_at(const uint8_t* buffer, uint32_t buffer_size, const uint8_t* magic, uint32_t length)
{
    return buffer_size >= kMagicOffset + length && memcmp(buffer + kMagicOffset, magic, length) == 0;
}

bool has_tar_magic(const uint8_t* buffer, uint32_t buffer_size)
{
    return magic_at(buffer, buffer_size, kPosixMagic, sizeof kPosixMagic) ||
           magic_at(buffer, buffer_size, kGnuMagic, sizeof kGnuMagic);
}

}  // namespace

void tar_register(format_stats* stats)
{
    register_signature(kMagicOffset, kPosixMagic, sizeof kPosixMagic, tar_header_check, stats);
    register_signature(kMagicOffset, kGnuMagic, sizeof kGnuMagic, tar_header_check, stats);
}

int tar_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t, const carve_record* current,
                     carve_record* candidate)
{
    // Every member has a header of its own: inside an open archive it is not a new file.
    if (current != nullptr && current->stats != nullptr && current->stats->hint == &tar_hint)
        return 0;
    if (!has_tar_magic(buffer, buffer_size))
        return 0;
    clear_file_recovery(candidate);
    candidate->carved_ext = tar_hint.extension;
    return 1;
}

int tar_member_header(const uint8_t* header)
{
    // What tar_header_check answers with no file open, without its records.
    return has_tar_magic(header, 512) ? 1 : 0;
}
