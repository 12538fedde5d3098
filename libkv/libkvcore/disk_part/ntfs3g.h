// The one way into libntfs-3g for this code base.
#pragma once

// libntfs-3g's headers have no C++ guards and need these first; Debian builds
// the library with XATTR_MAPPINGS, which changes the layout of ntfs_volume.
// Its typedefs le16/le32/le64/be16/be32/be64 would clash with the field readers
// of endian.h, so they get other names here (same types, so the same ABI).
// Include libntfs-3g through this header, not directly.
#include <sys/stat.h>
#include <cstdarg>
#include <ctime>
#ifndef XATTR_MAPPINGS
#define XATTR_MAPPINGS 1
#endif
#define le16 ntfs3g_le16
#define le32 ntfs3g_le32
#define le64 ntfs3g_le64
#define be16 ntfs3g_be16
#define be32 ntfs3g_be32
#define be64 ntfs3g_be64
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/volume.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/logging.h>
}
#undef le16
#undef le32
#undef le64
#undef be16
#undef be32
#undef be64
// Its function-like min/max macros would break std::min/std::max in includers.
#undef min
#undef max

#include <cstdlib>
#include <memory>

// Owners of the library's handles: each is released once, by its owner.
namespace ntfs3g {

struct SearchCtxDeleter {
    void operator()(ntfs_attr_search_ctx* c) const { ntfs_attr_put_search_ctx(c); }
};
struct AttrDeleter {
    void operator()(ntfs_attr* a) const { ntfs_attr_close(a); }
};
struct InodeDeleter {
    void operator()(ntfs_inode* i) const { ntfs_inode_close(i); }
};
// A device no volume has taken over (a mounted volume frees its own).
struct DeviceDeleter {
    void operator()(ntfs_device* d) const { ntfs_device_free(d); }
};
// Buffers the library allocates or takes over (and frees) with malloc.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

using SearchCtxPtr = std::unique_ptr<ntfs_attr_search_ctx, SearchCtxDeleter>;
using AttrPtr = std::unique_ptr<ntfs_attr, AttrDeleter>;
using InodePtr = std::unique_ptr<ntfs_inode, InodeDeleter>;
using DevicePtr = std::unique_ptr<ntfs_device, DeviceDeleter>;
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

}  // namespace ntfs3g
