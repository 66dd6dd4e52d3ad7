// The direct-mapped table of descriptors of hot handles.
#include "open_handles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

struct kept {
    nfs_handle handle{};
    int fd = -1;
    const export_entry *entry = nullptr;
    std::int64_t since = 0;
};
kept table_of_kept[open_handle_entries];
std::size_t kept_count = 0;
std::size_t sweep_at = 0;

std::size_t slot_of(const nfs_handle &handle)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char b : handle.bytes)
        h = (h ^ b) * 0x100000001b3ULL;
    h ^= h >> 29;
    return static_cast<std::size_t>(h % open_handle_entries);
}

void release(kept &k)
{
    if (k.fd >= 0) {
        close(k.fd);
        --kept_count;
    }
    k.fd = -1;
    k.entry = nullptr;
}

} // namespace

int kept_handle(const nfs_handle &handle, const export_table &table, std::int64_t now_ms, int &fd,
                const export_entry *&entry)
{
    kept &k = table_of_kept[slot_of(handle)];
    if (k.fd >= 0 && now_ms - k.since < open_handle_lifetime_ms
        && std::memcmp(k.handle.bytes, handle.bytes, nfs_handle_size) == 0) {
        fd = k.fd;
        entry = k.entry;
        return 0;
    }
    release(k);
    int opened = -1;
    const export_entry *found = nullptr;
    const int error = open_handle(handle, table, found, opened);
    if (error != 0)
        return error;
    k.handle = handle;
    k.fd = opened;
    k.entry = found;
    k.since = now_ms;
    ++kept_count;
    fd = opened;
    entry = found;
    return 0;
}

void drop_kept_handle(const nfs_handle &handle)
{
    kept &k = table_of_kept[slot_of(handle)];
    if (k.fd >= 0 && std::memcmp(k.handle.bytes, handle.bytes, nfs_handle_size) == 0)
        release(k);
}

void close_removed_handles()
{
    if (kept_count == 0)
        return;
    for (kept &k : table_of_kept) {
        struct stat st {};
        if (k.fd >= 0 && (fstat(k.fd, &st) != 0 || st.st_nlink == 0))
            release(k);
    }
}

void close_expired_handles(std::int64_t now_ms, std::size_t how_many)
{
    for (std::size_t i = 0; i < how_many && kept_count > 0; ++i) {
        kept &k = table_of_kept[sweep_at];
        sweep_at = (sweep_at + 1) % open_handle_entries;
        if (k.fd >= 0 && now_ms - k.since >= open_handle_lifetime_ms)
            release(k);
    }
}

void close_kept_handles()
{
    for (kept &k : table_of_kept)
        release(k);
}

bool handles_kept()
{
    return kept_count > 0;
}
