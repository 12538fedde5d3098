#include "ntfs_record_entry.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/make_shared.hpp>

#include "endian.h"
#include "kvdisk.h"
#include "kvfiledescriptor.h"
#include "kvntfsmftrecord.h"
#include "kvntfsreaddir.h"
#include "mem_disk.h"

namespace {

constexpr size_t kSmallRecord = 1024;
constexpr size_t kLargeRecord = 4096;
constexpr uint32_t kCluster = 4096;
constexpr size_t kDiskMax = 256 * 1024;
constexpr uint64_t kReadMax = 1 << 20;

}  // namespace

NtfsRecordOutcome RunNtfsRecord(const uint8_t* data, size_t size)
{
    NtfsRecordOutcome out;
    const size_t recordSize = size >= kLargeRecord && le32(data + 28) == kLargeRecord ? kLargeRecord : kSmallRecord;
    // Exactly the record's bytes on the heap, so a sanitizer sees any overrun.
    std::vector<uint8_t> record(data, data + std::min(size, recordSize));
    record.resize(recordSize, 0);
    out.fixups = NTFSApplyFixups(record.data(), record.size());
    if (out.fixups != 0)
        return out;

    mem_disk_options o;
    const size_t rest = size > recordSize ? std::min(size - recordSize, kDiskMax) : 0;
    o.size = (std::max<size_t>(rest, 512) + 511) & ~size_t{511};
    disk_record* d = mem_disk_new(o);
    auto& bytes = mem_disk_state_of(d)->bytes;
    std::fill(bytes.begin(), bytes.end(), 0);
    std::copy(data + recordSize, data + recordSize + rest, bytes.begin());
    KVDisk disk(d);

    ntfs_volume vol{};
    vol.cluster_size = kCluster;
    vol.cluster_size_bits = 12;
    vol.mft_record_size = static_cast<u32>(recordSize);
    vol.mft_record_size_bits = recordSize == kLargeRecord ? 12 : 10;

    auto rec = boost::make_shared<KVNTFSMFTRecord>();
    out.parse = rec->ParseRecord(record.data(), 0, &disk, &vol, record.size());
    MFTRecordParentRef(record.data(), record.size());
    if (out.parse == -2)
        return out;
    out.corrupted = rec->IsCorrupted();
    out.fileSize = rec->GetFileSize();
    KVFileDescriptor file(rec);
    out.blockBytes = file.GetDataSize();
    std::vector<char> buffer(static_cast<size_t>(std::min(out.blockBytes, kReadMax)));
    if (!buffer.empty() && file.ReadData(buffer.data(), 0, buffer.size()) == static_cast<int>(buffer.size()))
        out.bytesRead = buffer.size();
    return out;
}
