// nfs2d's operations on the file system as the caller (stub until they land).
#include "files.h"

#include <unistd.h>

#include <cerrno>

// Makes no system call and leaves ok_ at its initial false, so ok() reports that the identity was
// not taken.
acting_as::acting_as(const caller_identity &) {}
acting_as::~acting_as() {}

unique_fd &unique_fd::operator=(unique_fd &&o) noexcept
{
    // Without this test a self-move holding 5 would close 5 and then set its own fd to -1.
    if (this != &o) {
        // Descriptor 0 is valid, so only negative values count as empty.
        if (fd >= 0)
            ::close(fd);
        fd = o.fd;
        // Ownership must leave the source, or both destructors would close the same number, which
        // may by then belong to another open file.
        o.fd = -1;
    }
    return *this;
}

unique_fd::~unique_fd()
{
    // A moved-from or default object holds -1 and closes nothing.
    if (fd >= 0)
        ::close(fd);
}

nfs2_attributes v2_attributes(const struct stat &) { return nfs2_attributes{}; }

// The errno value is the whole result: st is not written, so callers must check it first.
int files_getattr(file_ref, struct stat &) { return ENOSYS; }
int files_setattr(file_ref, bool, const nfs2_set_attributes &, struct stat &) { return ENOSYS; }
int files_lookup(file_ref, const std::string &, unique_fd &, struct stat &) { return ENOSYS; }
int files_readlink(file_ref, char *, std::size_t, std::size_t &) { return ENOSYS; }
int files_read(file_ref, std::uint32_t, std::uint32_t, unsigned char *, std::size_t &, struct stat &) { return ENOSYS; }
int files_write(file_ref, bool, std::uint32_t, const unsigned char *, std::size_t, struct stat &) { return ENOSYS; }
int files_create(file_ref, bool, const std::string &, const nfs2_set_attributes &, unique_fd &, struct stat &) { return ENOSYS; }
int files_remove(file_ref, bool, const std::string &) { return ENOSYS; }
int files_rename(file_ref, const std::string &, file_ref, const std::string &, bool) { return ENOSYS; }
int files_link(file_ref, file_ref, const std::string &, bool) { return ENOSYS; }
int files_symlink(file_ref, bool, const std::string &, const std::string &, const nfs2_set_attributes &) { return ENOSYS; }
int files_mkdir(file_ref, bool, const std::string &, const nfs2_set_attributes &, unique_fd &, struct stat &) { return ENOSYS; }
int files_rmdir(file_ref, bool, const std::string &) { return ENOSYS; }
int files_readdir(file_ref, std::uint32_t, std::uint32_t, std::vector<dir_entry> &, bool &end)
{
    // Set despite the error, so a loop waiting for the end stops; entries is left as passed.
    end = true;
    return ENOSYS;
}
int files_statfs(file_ref, nfs2_statfs &) { return ENOSYS; }
