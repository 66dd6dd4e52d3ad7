// Making and checking nfs2d's 32-byte handles, and the export tags.
#include "handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "credentials.h"
#include "handle_cache.h"
#include "handles_internal.h"
#include "siphash.h"

namespace {

// Set once at start (load_handle_key) before any request runs; tests set
// it from one thread.
unsigned char handle_key[handle_key_size];

// Room for every kernel handle the file systems give (MAX_HANDLE_SZ).
struct kernel_handle {
    file_handle header;
    unsigned char bytes[128];
};

void put_le64(unsigned char *p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t get_le64(const unsigned char *p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

std::uint16_t tag_of(std::uint64_t digest) { return static_cast<std::uint16_t>(digest >> 48); }

// Constant time, so that the time a reply takes tells nothing of how much
// of a forged check was right.
bool same_check(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t d = a ^ b;
    return ((d | (0 - d)) >> 63) == 0;
}

} // namespace

namespace handles_detail {

std::uint64_t path_digest(const std::string &path)
{
    static constexpr char prefix[] = "nfs2d export path\n";
    constexpr std::size_t prefix_length = sizeof prefix - 1;
    // Export paths are at most PATH_MAX; a longer one is digested in a
    // string rather than cut.
    char text[prefix_length + 4096];
    if (path.size() > sizeof text - prefix_length) {
        std::string whole = prefix + path;
        return siphash24(handle_key, whole.data(), whole.size());
    }
    std::memcpy(text, prefix, prefix_length);
    std::memcpy(text + prefix_length, path.data(), path.size());
    return siphash24(handle_key, text, prefix_length + path.size());
}

std::uint64_t handle_check(std::uint64_t digest, const unsigned char *bytes)
{
    unsigned char text[8 + handle_check_offset];
    put_le64(text, digest);
    std::memcpy(text + 8, bytes, handle_check_offset);
    return siphash24(handle_key, text, sizeof text);
}

} // namespace handles_detail

void set_handle_key(const unsigned char key[16])
{
    std::memcpy(handle_key, key, handle_key_size);
    // Cached handles were checked under the old key.
    handles_detail::clear_handle_cache();
}

bool tag_exports(export_table &table, std::string &clash)
{
    // A new table: descriptors opened under the old one's roots go, so that
    // a removed export's file system is not held busy.
    handles_detail::clear_handle_cache();
    bool ok = true;
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        export_entry &e = table.entries[i];
        e.tag = tag_of(handles_detail::path_digest(e.path));
        for (std::size_t j = 0; j < i && ok; ++j)
            if (table.entries[j].tag == e.tag) {
                clash = e.path;
                ok = false;
            }
    }
    return ok;
}

int make_handle(int fd, const export_entry &entry, nfs_handle &handle)
{
    // Only objects on the export's own file system get handles: a kernel
    // handle means something only on the file system that made it.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    if (st.st_dev != entry.device)
        return EXDEV;
    kernel_handle kh {};
    kh.header.handle_bytes = sizeof kh.bytes;
    int mount_id = 0;
    if (::name_to_handle_at(fd, "", &kh.header, &mount_id, AT_EMPTY_PATH) != 0)
        return errno == EOVERFLOW ? EOVERFLOW : errno;
    return make_handle_from_kernel(kh.header.handle_type, kh.header.f_handle, kh.header.handle_bytes, entry,
                                   handle);
}

int make_handle_from_kernel(int type, const unsigned char *bytes, unsigned length, const export_entry &entry,
                            nfs_handle &handle)
{
    if (length == 0 || length > kernel_handle_max || type < 0 || type > 255)
        return EOVERFLOW;
    std::memset(handle.bytes, 0, sizeof handle.bytes);
    handle.bytes[0] = static_cast<unsigned char>(entry.tag >> 8);
    handle.bytes[1] = static_cast<unsigned char>(entry.tag);
    handle.bytes[2] = static_cast<unsigned char>(type);
    handle.bytes[3] = static_cast<unsigned char>(length);
    std::memcpy(handle.bytes + 4, bytes, length);
    put_le64(handle.bytes + handle_check_offset,
             handles_detail::handle_check(handles_detail::path_digest(entry.path), handle.bytes));
    return 0;
}

int open_handle(const nfs_handle &handle, const export_table &table, const export_entry *&entry, int &fd)
{
    entry = nullptr;
    fd = -1;
    const unsigned char *b = handle.bytes;
    std::uint16_t tag = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    unsigned length = b[3];
    if (length == 0 || length > kernel_handle_max)
        return ESTALE;
    // A handle seen lately: its bytes passed the check then, and its export
    // must still be in this table, under the same root.
    dev_t root_device = 0;
    ino_t root_inode = 0;
    int cached = handles_detail::cached_handle(handle, root_device, root_inode);
    if (cached >= 0) {
        const export_entry *owner = nullptr;
        for (const auto &e : table.entries)
            if (e.tag == tag && e.device == root_device && e.inode == root_inode) {
                owner = &e;
                break;
            }
        struct stat st {};
        if (!owner || ::fstat(cached, &st) != 0 || st.st_nlink == 0) {
            ::close(cached);
            if (owner)
                handles_detail::uncache_handle(handle);
            return ESTALE;
        }
        entry = owner;
        fd = cached;
        return 0;
    }
    const std::uint64_t check = get_le64(b + handle_check_offset);
    const export_entry *found = nullptr;
    // Tags are unique in a table that tag_exports accepted; a table that
    // kept a clash still finds the right one, as the check holds for one.
    for (const auto &e : table.entries)
        if (e.tag == tag && same_check(handles_detail::handle_check(handles_detail::path_digest(e.path), b), check)) {
            found = &e;
            break;
        }
    if (!found)
        return ESTALE;
    // open_by_handle_at needs CAP_DAC_READ_SEARCH, which the thread lacks
    // while a caller's identity is in force.
    if (int rc = take_root_credentials())
        return rc;
    kernel_handle kh {};
    kh.header.handle_bytes = length;
    kh.header.handle_type = b[2];
    std::memcpy(kh.header.f_handle, b + 4, length);
    int opened = ::open_by_handle_at(found->root_fd, &kh.header, O_PATH | O_CLOEXEC);
    if (opened < 0) {
        int why = errno;
        // A file that is gone, or a handle its file system does not take.
        if (why == ESTALE || why == ENOENT || why == EINVAL || why == ENOTDIR)
            return ESTALE;
        return why;
    }
    struct stat st {};
    if (::fstat(opened, &st) != 0) {
        int why = errno;
        ::close(opened);
        return why;
    }
    // Open by a handle only reaches the export's own file system; a file
    // that was removed while something still holds it open is gone too.
    if (st.st_dev != found->device || st.st_nlink == 0) {
        ::close(opened);
        return ESTALE;
    }
    handles_detail::cache_handle(handle, opened, found->device, found->inode);
    entry = found;
    fd = opened;
    return 0;
}
