// Pieces of the file layer shared by its files: the thread's identity as
// the operations take it, the lookup that never leaves an export, the
// bounded cache of opened descriptors, the record of which object a kernel
// handle names, and the directory cookie table.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "files.h"

namespace files_detail {

// ---- identity (identity.cpp) ----
// Puts the identity of the acting_as in force on this thread into the
// kernel (file-system user, group, supplementary groups), changing only
// what differs from what the thread has now.  Without an acting_as the
// thread acts as root.  Returns 0 or EPERM when the kernel refused it.
int take_identity();
// The identity the thread's operations act as (root's when none is set).
const caller_identity &current_identity();
bool same_identity(const caller_identity &a, const caller_identity &b);

// ---- names and lookups (operations.cpp) ----
// 0 for a name that may be looked up, EACCES or ENAMETOOLONG otherwise.
int check_name(const std::string &name);
bool is_dot_or_dotdot(const std::string &name);
// Opens `name` in the directory `dir` as O_PATH, never following a
// symbolic link and never crossing a mount (EACCES).  "." and ".." as
// check_name allows them; ".." at the export's root is the root.
int lookup_at(file_ref dir, const std::string &name, int &fd, struct stat &st);
// "/proc/self/fd/N": reopening an O_PATH descriptor through it checks the
// thread's file-system identity against the object itself.
struct fd_path {
    char text[32];
    explicit fd_path(int fd);
};

// ---- opened descriptors (open_cache.cpp) ----
enum class open_mode : std::uint8_t { read, write, directory };
// A descriptor opened as a caller, closed when its last holder lets go:
// the cache and the calls using it share it without a dup.
struct open_file {
    int fd;
    std::int64_t since;         // when it was opened (coarse monotonic ms)
    open_file(int f, std::int64_t s) : fd(f), since(s) {}
    ~open_file();
    open_file(const open_file &) = delete;
    open_file &operator=(const open_file &) = delete;
};
using opened = std::shared_ptr<open_file>;
// A descriptor of the object `st` names (as fstat of `path_fd` gave it just
// now), opened from `path_fd` for `mode` as the thread's identity, or taken
// from the cache.  Read and write descriptors are shared with the cache
// (pread and pwrite keep no position); a directory's, whose position
// matters, is handed over whole and given back with give_back after use.
// Returns 0 or an errno.
int open_for(int path_fd, const struct stat &st, open_mode mode, opened &result);
void give_back(opened directory, const struct stat &st);
// Drops every cached descriptor of the object (dev, ino): it was removed.
void forget_object(dev_t device, ino_t inode);

// ---- handles found to name an object (known_handles.cpp) ----
// Records that `handle` names the object `x` describes (its device, inode
// and birth time), as a lookup that checked the name on both sides of
// taking the handle found it.  Nothing is recorded without a birth time.
void note_known_handle(const struct statx &x, const kernel_object_handle &handle);
// Whether `handle` was recorded as naming the very object `x` describes.
bool known_handle_of(const struct statx &x, const kernel_object_handle &handle);
// Forgets every record (tests).
void forget_known_handles();

// ---- directory cookies (cookies.cpp) ----
// The 64-bit offset that `cookie` stands for in directory (dev, ino);
// false when the cookie is not one given out for it (or no longer kept).
bool offset_of_cookie(dev_t device, ino_t inode, std::uint32_t cookie, std::uint64_t &offset);
// Cookies for `count` offsets of one directory, in place: offsets[i] is
// replaced by the cookie that stands for it.
void cookies_for_offsets(dev_t device, ino_t inode, std::uint64_t *offsets, std::uint32_t *cookies,
                         std::size_t count);

} // namespace files_detail
