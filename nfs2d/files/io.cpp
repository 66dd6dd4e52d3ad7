// READ and WRITE as the caller, through the cache of opened descriptors;
// at most 8,192 bytes a call, and nothing written past 4 GiB - 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files.h"
#include "files_internal.h"

namespace {

constexpr std::uint32_t max_transfer = 8192;

// The regular file behind `f`, as fstat gives it now.
int regular_file(file_ref f, struct stat &st)
{
    if (::fstat(f.fd, &st) != 0)
        return errno;
    // A descriptor kept open past the file's last name: the file is gone.
    if (st.st_nlink == 0)
        return ESTALE;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    return 0;
}

} // namespace

int files_read(file_ref f, std::uint32_t offset, std::uint32_t count, unsigned char *data, std::size_t &got,
               struct stat &st)
{
    got = 0;
    if (int rc = regular_file(f, st))
        return rc;
    if (count > max_transfer)
        count = max_transfer;
    files_detail::opened file;
    if (int rc = files_detail::open_for(f.fd, st, files_detail::open_mode::read, file))
        return rc;
    int rc = 0;
    while (got < count) {
        ssize_t n = ::pread(file->fd, data + got, count - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = errno;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (rc == 0 && ::fstat(file->fd, &st) != 0)
        rc = errno;
    return rc;
}

int files_write(file_ref f, bool writable, std::uint32_t offset, const unsigned char *data, std::size_t length,
                struct stat &st)
{
    if (!writable)
        return EROFS;
    if (length > max_transfer)
        return EINVAL;
    // Version 2 sizes end at 4 GiB - 1: a write that would end past it is
    // refused whole rather than made to a size no client could be told.
    if (static_cast<std::uint64_t>(offset) + length > nfs2_max_size)
        return EFBIG;
    if (int rc = regular_file(f, st))
        return rc;
    files_detail::opened file;
    if (int rc = files_detail::open_for(f.fd, st, files_detail::open_mode::write, file))
        return rc;
    int rc = 0;
    std::size_t put = 0;
    while (put < length) {
        ssize_t n = ::pwrite(file->fd, data + put, length - put, static_cast<off_t>(offset) + static_cast<off_t>(put));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = errno;
            break;
        }
        if (n == 0) {
            rc = ENOSPC;
            break;
        }
        put += static_cast<std::size_t>(n);
    }
    if (rc == 0 && ::fstat(file->fd, &st) != 0)
        rc = errno;
    return rc;
}
