// Hand-built FAT directory entries and small readers for the FAT tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "endian.h"
#include "kvfiledescriptor.h"

using Entry = std::array<uint8_t, 32>;

constexpr uint16_t kDate = 0x576E;      // 2023-11-14
constexpr uint16_t kTime = 0xB1AA;      // 22:13:20
constexpr int32_t kStamp = 1700000000;  // the same instant; the tests run with TZ=UTC

// A short entry with valid dates; `name11` is the 8.3 field as stored.
inline Entry ShortEntry(const std::string& name11, uint8_t attr = 0x20, uint32_t cluster = 0, uint32_t size = 0)
{
    Entry e{};
    std::memcpy(e.data(), name11.data(), std::min<size_t>(11, name11.size()));
    e[11] = attr;
    put_le16(&e[14], kTime);
    put_le16(&e[16], kDate);
    put_le16(&e[18], kDate);
    put_le16(&e[20], static_cast<uint16_t>(cluster >> 16));
    put_le16(&e[22], kTime);
    put_le16(&e[24], kDate);
    put_le16(&e[26], static_cast<uint16_t>(cluster));
    put_le32(&e[28], size);
    return e;
}

// `line` repeated to exactly `size` bytes.
inline std::string Repeated(const std::string& line, size_t size)
{
    std::string out;
    while (out.size() < size)
        out += line;
    out.resize(size);
    return out;
}

// The whole contents of a found file.
inline std::string Contents(KVFileDescriptor& f)
{
    std::string data(f.GetDataSize(), '\0');
    if (!data.empty()) {
        EXPECT_EQ(f.ReadData(&data[0], 0, data.size()), static_cast<int>(data.size())) << f.GetName();
    }
    return data;
}
