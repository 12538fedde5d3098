// Bytes read by offset, apart from where they lie: a file in memory, a carved
// file, a found file on a disk. The parsers of outside bytes (the compound
// file reader, the window's previews) read through one, so they run the same
// over a buffer as over a device.
#pragma once

#include <cstdint>

class byte_source {
public:
    virtual ~byte_source() = default;
    // The bytes there are.
    virtual uint64_t size() const = 0;
    // `length` bytes at `offset` into `out`; false when any of them is not there.
    virtual bool read(uint64_t offset, void* out, uint64_t length) const = 0;
};

// Bytes held in memory (not owned).
class memory_source final : public byte_source {
public:
    memory_source(const void* data, uint64_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void* out, uint64_t length) const override;

private:
    const uint8_t* data_;
    uint64_t size_;
};
