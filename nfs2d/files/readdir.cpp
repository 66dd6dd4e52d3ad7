// READDIR as the caller: entries from where a cookie left off, as many as
// fit the client's count, with a cookie each (see cookies.cpp).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "files.h"
#include "files_internal.h"

namespace {

constexpr std::uint32_t max_transfer = 8192;
// What one entry takes in a reply: value-follows, fileid, name length,
// the name padded to 4, cookie.  The list's end takes 8 more.
std::uint32_t encoded_size(std::size_t name_length)
{
    return 16 + static_cast<std::uint32_t>((name_length + 3) & ~static_cast<std::size_t>(3));
}
// Entries in one reply at most: the smallest entry is 20 bytes.
constexpr std::size_t max_entries = max_transfer / 20;

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

std::uint32_t fold64(std::uint64_t v) { return static_cast<std::uint32_t>(v ^ (v >> 32)); }

} // namespace

int files_readdir(file_ref dir, std::uint32_t cookie, std::uint32_t count, std::vector<dir_entry> &entries, bool &end)
{
    entries.clear();
    end = false;
    if (!dir.entry)
        return ESTALE;
    struct stat st {};
    if (::fstat(dir.fd, &st) != 0)
        return errno;
    // A descriptor kept open past the directory's removal: it is gone.
    if (st.st_nlink == 0)
        return ESTALE;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    std::uint64_t offset = 0;
    // A cookie no longer known (or of another directory): the listing
    // cannot go on from it without repeating or losing entries.
    if (!files_detail::offset_of_cookie(st.st_dev, st.st_ino, cookie, offset) ||
        offset > static_cast<std::uint64_t>(INT64_MAX))
        return EINVAL;
    if (count > max_transfer)
        count = max_transfer;
    files_detail::opened directory;
    if (int rc = files_detail::open_for(dir.fd, st, files_detail::open_mode::directory, directory))
        return rc;
    const bool at_root = st.st_dev == dir.entry->device && st.st_ino == dir.entry->inode;
    int rc = 0;
    if (::lseek(directory->fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        rc = errno;
    std::uint64_t offsets[max_entries];
    // Room for what the count can hold of names of ordinary length, so that
    // a listing grows the vector once at most.
    entries.reserve(std::min<std::size_t>(max_entries, count / 24 + 1));
    std::uint32_t used = 8;
    bool full = false;
    alignas(8) char buffer[16384];
    while (rc == 0 && !full) {
        long got = ::syscall(SYS_getdents64, directory->fd, buffer, sizeof buffer);
        if (got < 0) {
            rc = errno;
            break;
        }
        if (got == 0) {
            end = true;
            break;
        }
        for (long at = 0; at < got;) {
            const auto *d = reinterpret_cast<const linux_dirent64 *>(buffer + at);
            std::size_t length = ::strnlen(d->d_name, d->d_reclen - offsetof(linux_dirent64, d_name));
            std::uint32_t size = encoded_size(length);
            if (used + size > count || entries.size() >= max_entries) {
                full = true;
                break;
            }
            dir_entry e;
            // ".." of the export's root is the root itself.
            bool parent_of_root = at_root && length == 2 && d->d_name[0] == '.' && d->d_name[1] == '.';
            e.fileid = fold64(parent_of_root ? st.st_ino : d->d_ino);
            e.name.assign(d->d_name, length);
            e.cookie = 0;
            offsets[entries.size()] = static_cast<std::uint64_t>(d->d_off);
            entries.push_back(std::move(e));
            used += size;
            at += d->d_reclen;
        }
    }
    files_detail::give_back(std::move(directory), st);
    if (rc != 0) {
        entries.clear();
        return rc;
    }
    if (entries.empty() && !end)
        return EINVAL;   // the count leaves no room for one entry
    std::uint32_t cookies[max_entries];
    files_detail::cookies_for_offsets(st.st_dev, st.st_ino, offsets, cookies, entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i].cookie = cookies[i];
    return 0;
}
