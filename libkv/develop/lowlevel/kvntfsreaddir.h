// The NTFS reader's directory walk over a directory's $I30 index, and the
// multi-sector fix-ups of raw NTFS records (MFT records, index blocks).
//
// libntfs conventions: 0 or a count for success, -1 with errno for failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntfs3g.h"

// Lists the entries of a directory of a mounted volume in index order: "."
// (position 0), ".." (1), the index root's entries, then those of the index
// blocks the index bitmap marks in use. `*pos` says where to go on from and
// is left at the entry whose callback answered non-zero, so a later call
// delivers that entry again. The root folder's own entry (record 5) is never
// delivered. 0 when the walk is complete or was stopped by the callback; -1
// with errno (EINVAL bad arguments, ENOTDIR, EIO for any damaged structure).
// Names handed to the callback are in an aligned buffer of the walk.
int NTFSReadDir(ntfs_inode* dir, s64* pos, void* context, ntfs_filldir_t callback);

// The parent reference (sequence number included) of the inode's unnamed
// $FILE_NAME, or (u64)-1 with errno: the lookup's error when there is none,
// EIO when the attribute is not resident or its value does not fit in it.
u64 ntfs_mft_get_parent_ref(ntfs_inode* ni);

// Applies the update sequence array of a record of `size` bytes (a multiple
// of 512) in place. 0, or -1 when the array does not fit the record or a
// sector does not end with the update sequence number: the record is then
// torn or damaged and its bytes must not be used.
int NTFSApplyFixups(void* record, size_t size);
