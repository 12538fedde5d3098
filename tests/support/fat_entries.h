// Hand-built FAT directory entries and small readers for the FAT tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// The checksum of an 8.3 name (the field as stored) that each of its
// long-name entries carries.
inline uint8_t ShortNameSum(const std::string& name11)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(i < name11.size() ? name11[i] : ' '));
    return sum;
}

// One long-name entry: up to 13 units, then 0x0000 and 0xFFFF padding.
inline Entry LongEntry(uint8_t seq, const std::u16string& piece, uint8_t sum = 0)
{
    static constexpr size_t kUnitOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    Entry e{};
    e[0] = seq;
    e[11] = 0x0F;
    e[13] = sum;
    for (size_t i = 0; i < 13; ++i) {
        const uint16_t u = i < piece.size() ? piece[i] : i == piece.size() ? 0x0000 : 0xFFFF;
        put_le16(&e[kUnitOffsets[i]], u);
    }
    return e;
}

// The long entries of `name` in disk order (the last piece first).
inline std::vector<Entry> LongEntries(const std::u16string& name, bool deleted = false, uint8_t sum = 0)
{
    std::vector<Entry> out;
    const size_t n = (name.size() + 12) / 13;
    for (size_t k = n; k >= 1; --k) {
        Entry e = LongEntry(static_cast<uint8_t>(k | (k == n ? 0x40 : 0)), name.substr((k - 1) * 13, 13), sum);
        if (deleted)
            e[0] = 0xE5;
        out.push_back(e);
    }
    return out;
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
