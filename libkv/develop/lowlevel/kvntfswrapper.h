// The NTFS reader's own volume start-up and mount over libntfs-3g, and the
// attribute data routines (runlists, range reads, compressed data).
//
// These follow libntfs's conventions: 0 or a count for success, -1 or null
// with errno for failure. Messages go to the engine's debug and error logs.
// Volumes are always read-only; nothing here writes to the device.
#pragma once

#include <cstdint>

#include "ntfs3g.h"

// Boot sector and $MFT only. The device must carry ntfs_device_disk_io_ops and
// an ntfs_io_private. Release the volume with ntfs_umount (which also frees
// the device). On failure the device is left allocated and closed.
ntfs_volume* NTFSVolumeStartup(ntfs_device* dev);
// Start-up, then $Bitmap, $UpCase, $Volume and $AttrDef. Same ownership rules.
ntfs_volume* NTFSDeviceMount(ntfs_device* dev);

// 1 for a sector that passes the NTFS checks, 0 otherwise (512 bytes).
int NTFSBootSectorIsNTFS(const void* bootSector);
// Fills the geometry of `vol` from a checked boot sector; seeks vol->dev.
int NTFSBootSectorParse(ntfs_volume* vol, const void* bootSector);
// $MFT from its record 0, or from the copy in $MFTMirr when that one does not load.
int NTFSMftLoad(ntfs_volume* vol);
int NTFSMftMirrLoad(ntfs_volume* vol);
// `record` holds vol->mft_record_size bytes with the fix-ups applied.
int NTFSMftRecordCheck(ntfs_volume* vol, uint64_t recordNumber, const void* record);
// The inode's file-attribute flags from its $STANDARD_INFORMATION, when readable.
void NTFSReadInodeFlags(ntfs_inode* ni);

// Decodes the mapping pairs of a non-resident attribute record, which must lie
// whole inside its buffer (its `length` is trusted). With `oldRl` the result
// is merged into it (and `oldRl` is consumed on success). Free with free().
runlist_element* NTFSMappingPairsDecompress(const ntfs_volume* vol, const ATTR_RECORD* attr,
                                            runlist_element* oldRl);
// Bytes placed in `b` (a zero-filled tail past the initialized size counts),
// 0 at or past the end of the data, -1 with errno.
s64 NTFSAttrPRead(ntfs_attr* na, s64 pos, s64 count, void* b);
// The whole value of an attribute in a malloc'd buffer (at least one byte is
// allocated), or null. `size` receives the data size when given.
void* NTFSAttrReadAll(ntfs_inode* ni, ATTR_TYPES type, ntfschar* name, u32 nameLen, s64* size);

// The read of a compressed unnamed $DATA (NTFSAttrPRead sends those here).
s64 NTFSCompressedAttrPRead(ntfs_attr* na, s64 pos, s64 count, void* b);
// Whether the compression block starting at `vcn` (inside element `rl`) holds
// compressed data, i.e. some of its `clusters` are sparse.
bool NTFSIsCompressionBlockCompressed(ntfs_attr* na, runlist_element* rl, VCN vcn, int clusters);
// LZNT1 expansion of one compression block; 0, or -1 with errno EOVERFLOW.
int NTFSDecompress(uint8_t* dest, uint32_t destSize, const uint8_t* cb, uint32_t cbSize);
