// Little- and big-endian field access for on-disk structures. Buffers are
// never cast to packed structs: every field is read through these.
#pragma once

#include <cstdint>

// Works byte by byte, so p needs no alignment and the result does not depend on the host's byte
// order.
inline uint16_t le16(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline uint32_t le32(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    // Each byte is widened before its shift: left as int, a top byte of 0x80 or more shifted by 24
    // would run into the sign bit.
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline uint64_t le64(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    // The low half lies first; the high half must be 64 bits wide before a shift by 32 is defined.
    return static_cast<uint64_t>(le32(b)) | (static_cast<uint64_t>(le32(b + 4)) << 32);
}

inline uint16_t be16(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

inline uint32_t be32(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

inline uint64_t be64(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return (static_cast<uint64_t>(be32(b)) << 32) | be32(b + 4);
}

inline void put_le16(void* p, uint16_t v)
{
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_le32(void* p, uint32_t v)
{
    auto* b = static_cast<uint8_t*>(p);
    // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void put_le64(void* p, uint64_t v)
{
    // The cast keeps only the low 32 bits; the high half follows four bytes later.
    put_le32(p, static_cast<uint32_t>(v));
    put_le32(static_cast<uint8_t*>(p) + 4, static_cast<uint32_t>(v >> 32));
}
