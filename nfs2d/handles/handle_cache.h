// A bounded cache of descriptors opened from handles, so that a hot handle
// costs a dup instead of an open_by_handle_at (which here takes about two
// microseconds and serialises on the kernel's inode hash).
#pragma once

#include <sys/types.h>

#include "handles.h"

namespace handles_detail {

// A duplicate of the cached descriptor of `handle`, or -1.  `root_device`
// and `root_inode` say which export root it was opened under.
int cached_handle(const nfs_handle &handle, dev_t &root_device, ino_t &root_inode);
// Keeps a duplicate of `fd` for `handle` (opened under that export root).
void cache_handle(const nfs_handle &handle, int fd, dev_t root_device, ino_t root_inode);
// Drops the handle's descriptor (its file was found removed).
void uncache_handle(const nfs_handle &handle);
// Closes every cached descriptor (a new export table came).
void clear_handle_cache();

} // namespace handles_detail
