// nfs2d's operations on the file system, run as the caller: credentials
// per worker thread, the operations themselves, attributes mapped to what
// version 2 can express, and directory cookies.  It knows no RPC: results
// are errno values (0: done), which the service maps to statuses.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exports.h"

// ---- Acting as the caller --------------------------------------------------

// Takes `who` as the identity of the calling thread's operations: its
// file-system user, group and supplementary groups, set with the raw
// system calls (setfsuid, setfsgid, setgroups act on this thread only,
// unlike the glibc wrappers that change every thread).  The kernel is told
// only when an operation first needs a permission check, and only what
// changed since the thread's last identity (each change costs a
// microsecond and more here).  Leaving gives the file-system user back to
// root (within an identity_kept, below, only once another identity comes);
// group and groups stay until the next identity needs others.
// files_* outside an acting_as act as root.  One acting_as per thread at a
// time.
class acting_as {
public:
    explicit acting_as(const caller_identity &who);
    ~acting_as();
    acting_as(const acting_as &) = delete;
    acting_as &operator=(const acting_as &) = delete;
    bool ok() const { return ok_; }      // false: the identity could not be taken
private:
    bool ok_ = false;
};

// While one is in force on a thread, leaving an acting_as keeps the
// caller's identity in the kernel, so that the next acting_as of the same
// identity (the next request of the same PC, say) changes nothing.  An
// acting_as of another identity gives root back first, so that every
// operation still acts as root or as exactly its own caller, never as
// someone before; operations outside an acting_as take root's identity
// when they need a permission check, and open_handle takes root itself.
// Leaving the keeper gives the file-system user back to root.  One per
// thread at a time, outside any acting_as.
class identity_kept {
public:
    identity_kept();
    ~identity_kept();
    identity_kept(const identity_kept &) = delete;
    identity_kept &operator=(const identity_kept &) = delete;
};

// ---- Attributes ------------------------------------------------------------

// File types of version 2 (ftype).
enum nfs2_ftype : std::uint32_t { NFNON = 0, NFREG = 1, NFDIR = 2, NFBLK = 3, NFCHR = 4, NFLNK = 5 };

struct nfs2_time {
    std::uint32_t seconds;
    std::uint32_t useconds;
};

// fattr of version 2.  Sizes above 4 GiB - 1 are given as 4 GiB - 1, never
// wrapped; inode numbers above 32 bits are folded (high half XOR low half);
// times are seconds and microseconds.
struct nfs2_attributes {
    std::uint32_t type, mode, nlink, uid, gid, size, blocksize, rdev, blocks, fsid, fileid;
    nfs2_time atime, mtime, ctime;
};
inline constexpr std::uint32_t nfs2_max_size = 0xFFFFFFFFu;
nfs2_attributes v2_attributes(const struct stat &st);

// sattr of version 2: a field of all ones (0xFFFFFFFF) is not set.
struct nfs2_set_attributes {
    std::uint32_t mode, uid, gid, size;
    nfs2_time atime, mtime;
};

// ---- Objects ---------------------------------------------------------------

// An object reached through an export: an O_PATH descriptor that the caller
// owns, and its export.
struct file_ref {
    int fd;
    const export_entry *entry;
};

// A descriptor that closes itself.
struct unique_fd {
    int fd = -1;
    unique_fd() = default;
    explicit unique_fd(int f) : fd(f) {}
    unique_fd(unique_fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    unique_fd &operator=(unique_fd &&o) noexcept;
    ~unique_fd();
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
};

// ---- Operations (run as the caller, inside acting_as) ----------------------
// Names: a name holding '/', an empty one, one longer than 255 bytes, or a
// NUL byte is refused (EACCES, ENAMETOOLONG).  "." is the directory itself;
// ".." at the export's root is that root.  Symbolic links are never
// followed: one used as a directory gives ENOTDIR.  A lookup that would
// reach another file system (a mount below the export) gives EACCES.
// `writable` false (an `ro` export): every change gives EROFS.

int files_getattr(file_ref f, struct stat &st);
int files_setattr(file_ref f, bool writable, const nfs2_set_attributes &set, struct stat &after);
int files_lookup(file_ref dir, const std::string &name, unique_fd &found, struct stat &st);
// The kernel's own handle of an object (name_to_handle_at's).
struct kernel_object_handle {
    int type = 0;
    unsigned length = 0;
    unsigned char bytes[128];     // MAX_HANDLE_SZ
};
// files_lookup under the same rules, giving the object's kernel handle
// instead of a descriptor: the name is looked up as the caller without
// opening it, and what it names is checked to be on the directory's own
// mount and to be the same object before and after its handle was taken.
int files_lookup_handle(file_ref dir, const std::string &name, kernel_object_handle &handle, struct stat &st);
// At most `capacity` bytes of the link's text (1024 for version 2).
int files_readlink(file_ref f, char *text, std::size_t capacity, std::size_t &length);
// Reads up to `count` bytes (at most 8192) at `offset`; `st` after the read.
int files_read(file_ref f, std::uint32_t offset, std::uint32_t count, unsigned char *data,
               std::size_t &got, struct stat &st);
// Writes all `length` bytes at `offset`; EFBIG when the end passes 4 GiB - 1.
int files_write(file_ref f, bool writable, std::uint32_t offset, const unsigned char *data,
                std::size_t length, struct stat &st);
// Regular files only; an existing file is opened and given `set` (a size
// of 0 truncates it).
int files_create(file_ref dir, bool writable, const std::string &name, const nfs2_set_attributes &set,
                 unique_fd &made, struct stat &st);
int files_remove(file_ref dir, bool writable, const std::string &name);
int files_rename(file_ref from_dir, const std::string &from_name, file_ref to_dir,
                 const std::string &to_name, bool writable);
int files_link(file_ref f, file_ref dir, const std::string &name, bool writable);
int files_symlink(file_ref dir, bool writable, const std::string &name, const std::string &target,
                  const nfs2_set_attributes &set);
int files_mkdir(file_ref dir, bool writable, const std::string &name, const nfs2_set_attributes &set,
                unique_fd &made, struct stat &st);
int files_rmdir(file_ref dir, bool writable, const std::string &name);

// One directory entry of a listing.  `cookie` resumes after this entry.
struct dir_entry {
    std::uint32_t fileid;
    std::string name;
    std::uint32_t cookie;
};
// Entries after `cookie` (0: from the start) whose encoded size (version
// 2's entry: 4 + 4 + 4 + name padded to 4 + 4 bytes, plus 8 for the list's
// end) fits in `count` bytes.  Cookies are 32 bits wide; the file system's
// 64-bit offsets are kept in a bounded table behind them, so that a listing
// in pieces of any size gives every entry exactly once, also while entries
// are added or removed between pieces.
int files_readdir(file_ref dir, std::uint32_t cookie, std::uint32_t count, std::vector<dir_entry> &entries,
                  bool &end);

// Closes cached descriptors that have outlived their time (2 s); the
// service may call it now and then when idle.  Bounds of this layer: 256
// cached open descriptors (fewer when RLIMIT_NOFILE / 8 is lower), 65,536
// directory cookies of offsets above 31 bits (open_cache.cpp, cookies.cpp).
void files_release_idle();

struct nfs2_statfs {
    std::uint32_t tsize, bsize, blocks, bfree, bavail;
};
int files_statfs(file_ref f, nfs2_statfs &result);
