// The descriptors of hot handles, kept open for a moment: GETATTR and
// LOOKUP answered without a worker (hot_objects.h) use them instead of
// opening the handle again.  Any thread may take one; the loop closes them.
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

// A kept descriptor in use: while it lives, the descriptor stays open,
// even when the table lets go of it meanwhile (it is then closed when the
// last one in use ends).  A descriptor that found its slot busy with
// another handle's is the lease's own, and closed with it.
class kept_lease {
public:
    kept_lease() = default;
    kept_lease(const kept_lease &) = delete;
    kept_lease &operator=(const kept_lease &) = delete;
    ~kept_lease() { end(); }
    void end();

    int fd = -1;
    const export_entry *entry = nullptr;

private:
    friend int kept_handle(const nfs_handle &, const export_table &, std::int64_t, kept_lease &);
    int slot_ = -1;          // the table's slot in use, or -1
    bool owned_ = false;     // fd is the lease's own
};

// The descriptor and export of `handle` in `table`, opened now (as root)
// when it is not kept; 0, or the errno value of open_handle.
int kept_handle(const nfs_handle &handle, const export_table &table, std::int64_t now_ms, kept_lease &lease);
// Forgets the handle's descriptor (it answered stale).
void drop_kept_handle(const nfs_handle &handle);
// Closes the descriptors of removed files (a removal or rename was
// answered), or that have served their time.
void close_removed_handles();
void close_expired_handles(std::int64_t now_ms, std::size_t how_many);
// Closes every descriptor (the export table changed).
void close_kept_handles();
bool handles_kept();
