// The descriptors of hot handles, kept open for a moment by the service
// loop: GETATTR and LOOKUP answered on the loop (hot_objects.h) use them
// instead of opening the handle again.  Loop only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exports.h"
#include "handles.h"

// Descriptors kept (direct-mapped by handle), and how long one serves
// after it was opened.  A removed file's descriptor is closed once the
// removal is answered, so that none keeps a file's space from being freed.
inline constexpr std::size_t open_handle_entries = 256;
inline constexpr std::int64_t open_handle_lifetime_ms = 2000;

// The descriptor and export of `handle`, opened now (as root) when it is
// not kept; 0, or the errno value of open_handle.  The descriptor stays
// the table's.
int kept_handle(const nfs_handle &handle, const export_table &table, std::int64_t now_ms, int &fd,
                const export_entry *&entry);
// Forgets the handle's descriptor (it answered stale).
void drop_kept_handle(const nfs_handle &handle);
// Closes the descriptors of removed files (a removal or rename was
// answered), or that have served their time.
void close_removed_handles();
void close_expired_handles(std::int64_t now_ms, std::size_t how_many);
// Closes every descriptor (the export table changed).
void close_kept_handles();
bool handles_kept();
