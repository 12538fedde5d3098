// The virtual file layer: carved files are never written anywhere. Each one
// is a found-file descriptor whose data blocks are byte ranges of the source
// disk, reached through a small file interface keyed by the carved name.
// One process-wide table, used by one carving run at a time (no locking).
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "byte_source.h"
#include "kvfiledescriptor.h"

class KVDisk;

struct kvfile_handle {
    uint64_t position;             // read position, a byte offset in the file
    KVFileDescriptor* descriptor;  // owned until the table hands it over
    // The file's last run as the last append left it, NULL when unknown: an
    // append right after it grows it without a walk to the list's end.
    KVCommonDataBlock* tail;
};

// A found file's bytes, read through its descriptor (not owned): the bytes
// its data blocks hold. A read of more than ReadData counts in one int fails.
class descriptor_source final : public byte_source {
public:
    explicit descriptor_source(KVFileDescriptor* file) : file_(file) {}
    uint64_t size() const override { return file_->GetDataSize(); }
    bool read(uint64_t offset, void* out, uint64_t length) const override;

private:
    KVFileDescriptor* file_;
};

// The disk whose byte ranges later appends refer to (not owned).
void kvset_source_disk(KVDisk* disk);
KVDisk* kvget_source_disk();

// A new handle with a fresh descriptor (made-up ID, top level, size 0), and
// its release (the descriptor goes with it).
kvfile_handle* kvhandle_new(const char* name);
void kvhandle_free(kvfile_handle* handle);

// The handle of `name` (NULL counts as ""), made when absent; position 0.
kvfile_handle* kvfopen(const char* name);
// Offsets always count from the start (`whence` is ignored): -1 for a negative
// offset, 1 at or past the size (position unchanged), else 0.
int kvfseek(kvfile_handle* handle, int32_t offset, int whence);
uint64_t kvftell(kvfile_handle* handle);
// 1 when the position is on or past the last byte; 0 for an empty file.
int kvfeof(kvfile_handle* handle);
// Reads size * count bytes at the position: the number of whole items, 0 when
// the request passes the end. The position moves only on a full read.
uint32_t kvfread(void* buffer, uint32_t size, uint32_t count, kvfile_handle* handle);
// Carved files are never written: 0, and `buffer` is left untouched.
int kvfwrite(void* buffer, uint32_t size, uint32_t count, kvfile_handle* handle);
int kvfflush(kvfile_handle* handle);
int kvfclose(kvfile_handle* handle);
// Appends the source range [offset, offset + length) of the source disk
// (growing the last run when the range continues it). 0.
int kvappend_block(uint64_t offset, uint64_t length, kvfile_handle* handle);
// Cuts the data to `size` bytes, across as many runs as needed; the recorded
// size becomes the size of the data left. 0.
int kvftruncate(kvfile_handle* handle, uint64_t size);
// Drops the file of `name` with its descriptor.
void kvremove(const char* name);
// Renames the descriptor of `name`: its base name, "_" + `text` when given,
// "." + `new_extension` when given, else the old extension; a name longer
// than 255 bytes loses the end of its base name (never part of a UTF-8
// character). The table keeps the file under `name`. `text_length` and
// `text_offset` are not used.
void kvrename(const char* name, const char* text, uint32_t text_length, uint32_t text_offset,
              const char* new_extension);
// Every descriptor of the table, in name order; the table is left empty and
// the descriptors belong to the list.
boost::shared_ptr<KVFileList> kvcollect_descriptors();
