// The operations on names and attributes, run as the caller: lookups that
// never leave an export, attributes read and set, and the calls that make,
// link, rename and remove directory entries.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "files_internal.h"

namespace {

constexpr std::uint32_t unset = 0xFFFFFFFFu;
constexpr std::size_t max_name = 255;
constexpr std::size_t max_link_text = 1024;

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

// openat2 keeps the kernel itself from following a link or crossing a
// mount on the way; kernels before 5.6 lack it, and then the device
// check after the open is what stops a crossing.
std::atomic<bool> have_openat2{true};

int open_beneath(int dir, const char *name, std::uint64_t flags)
{
    if (have_openat2.load(std::memory_order_relaxed)) {
        open_how how {};
        how.flags = flags;
        how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS)
            return static_cast<int>(fd);
        have_openat2.store(false, std::memory_order_relaxed);
    }
    return ::openat(dir, name, static_cast<int>(flags));
}

bool is_export_root(file_ref dir, const struct stat &st)
{
    return st.st_dev == dir.entry->device && st.st_ino == dir.entry->inode;
}

// chmod of the object itself: fchmodat2 takes an O_PATH descriptor with an
// empty path; before it (kernels below 6.6), or where a system call filter
// refuses a call it does not know (EPERM), the descriptor's /proc link.
int change_mode(int fd, mode_t mode)
{
    if (::syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOSYS && errno != EPERM)
        return errno;
    files_detail::fd_path path(fd);
    return ::chmod(path.text, mode) == 0 ? 0 : errno;
}

int change_owner(int fd, std::uint32_t uid, std::uint32_t gid)
{
    uid_t u = uid == unset ? static_cast<uid_t>(-1) : uid;
    gid_t g = gid == unset ? static_cast<gid_t>(-1) : gid;
    return ::fchownat(fd, "", u, g, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// A sattr time: all ones is "not set"; a microsecond count of one million
// asks for the server's present time, as clients of this version write it.
int time_of(const nfs2_time &t, struct timespec &out)
{
    if (t.seconds == unset) {
        out.tv_sec = 0;
        out.tv_nsec = UTIME_OMIT;
        return 0;
    }
    if (t.useconds == 1000000) {
        out.tv_sec = 0;
        out.tv_nsec = UTIME_NOW;
        return 0;
    }
    if (t.useconds > 999999)
        return EINVAL;
    out.tv_sec = static_cast<time_t>(t.seconds);
    out.tv_nsec = static_cast<long>(t.useconds) * 1000;
    return 0;
}

int change_times(int fd, const nfs2_set_attributes &set)
{
    if (set.atime.seconds == unset && set.mtime.seconds == unset)
        return 0;
    struct timespec times[2];
    if (int rc = time_of(set.atime, times[0]))
        return rc;
    if (int rc = time_of(set.mtime, times[1]))
        return rc;
    return ::utimensat(fd, "", times, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// The owner a new object was asked to have, when it is not the one the
// kernel gave it; false when the change was refused (and `error` set).
bool give_asked_owner(int fd, const struct stat &st, const nfs2_set_attributes &set, int &error)
{
    bool uid_differs = set.uid != unset && set.uid != st.st_uid;
    bool gid_differs = set.gid != unset && set.gid != st.st_gid;
    if (!uid_differs && !gid_differs)
        return true;
    error = change_owner(fd, uid_differs ? set.uid : unset, gid_differs ? set.gid : unset);
    return error == 0;
}

// Checks that every name of a change may be made, in the order the
// operations share: the name, then the export's ro.
int check_change(const std::string &name, bool writable, int dot_error)
{
    if (int rc = files_detail::check_name(name))
        return rc;
    if (files_detail::is_dot_or_dotdot(name))
        return dot_error;
    return writable ? 0 : EROFS;
}

// Room for any kernel handle (MAX_HANDLE_SZ).
struct kernel_handle_room {
    file_handle header;
    unsigned char bytes[128];
};

int kernel_handle_at(int dir, const char *name, int flags, kernel_object_handle &handle, int &mount_id)
{
    kernel_handle_room room {};
    room.header.handle_bytes = sizeof room.bytes;
    if (::name_to_handle_at(dir, name, &room.header, &mount_id, flags) != 0)
        return errno;
    if (room.header.handle_bytes > sizeof handle.bytes)
        return EOVERFLOW;
    handle.type = room.header.handle_type;
    handle.length = room.header.handle_bytes;
    std::memcpy(handle.bytes, room.header.f_handle, handle.length);
    return 0;
}

// The lookup that holds the object open on the way (lookup_at), then its
// kernel handle from the descriptor.
int handle_by_descriptor(file_ref dir, const std::string &name, kernel_object_handle &handle, struct stat &st)
{
    int fd = -1;
    if (int rc = files_detail::lookup_at(dir, name, fd, st))
        return rc;
    unique_fd found(fd);
    int mount_id = -1;
    return kernel_handle_at(fd, "", AT_EMPTY_PATH, handle, mount_id);
}

// statx tells whether an object is the root of a mount and which mount it
// is on since Linux 5.8; before, every lookup holds the object open.
std::atomic<bool> have_mount_facts{true};

constexpr unsigned statx_wanted = STATX_BASIC_STATS | STATX_MNT_ID | STATX_BTIME;
constexpr int statx_flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT;

dev_t device_of(const struct statx &x) { return makedev(x.stx_dev_major, x.stx_dev_minor); }

void stat_of(const struct statx &x, struct stat &st)
{
    st = {};
    st.st_dev = device_of(x);
    st.st_ino = static_cast<ino_t>(x.stx_ino);
    st.st_mode = x.stx_mode;
    st.st_nlink = x.stx_nlink;
    st.st_uid = x.stx_uid;
    st.st_gid = x.stx_gid;
    st.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
    st.st_size = static_cast<off_t>(x.stx_size);
    st.st_blksize = static_cast<blksize_t>(x.stx_blksize);
    st.st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
    st.st_atim.tv_sec = x.stx_atime.tv_sec;
    st.st_atim.tv_nsec = x.stx_atime.tv_nsec;
    st.st_mtim.tv_sec = x.stx_mtime.tv_sec;
    st.st_mtim.tv_nsec = x.stx_mtime.tv_nsec;
    st.st_ctim.tv_sec = x.stx_ctime.tv_sec;
    st.st_ctim.tv_nsec = x.stx_ctime.tv_nsec;
}

} // namespace

namespace files_detail {

fd_path::fd_path(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }

int check_name(const std::string &name)
{
    if (name.empty())
        return EACCES;
    if (name.size() > max_name)
        return ENAMETOOLONG;
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return EACCES;
    return 0;
}

bool is_dot_or_dotdot(const std::string &name) { return name == "." || name == ".."; }

int lookup_at(file_ref dir, const std::string &name, int &fd, struct stat &st)
{
    fd = -1;
    if (!dir.entry)
        return ESTALE;
    if (int rc = check_name(name))
        return rc;
    const char *what = name.c_str();
    if (name == "..") {
        struct stat here {};
        if (::fstat(dir.fd, &here) != 0)
            return errno;
        if (is_export_root(dir, here))
            what = ".";
    }
    if (int rc = take_identity())
        return rc;
    int found = open_beneath(dir.fd, what, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (found < 0)
        return errno == EXDEV ? EACCES : errno;
    if (::fstat(found, &st) != 0) {
        int why = errno;
        ::close(found);
        return why;
    }
    // A file system mounted below the export is never entered.
    if (st.st_dev != dir.entry->device) {
        ::close(found);
        return EACCES;
    }
    fd = found;
    return 0;
}

} // namespace files_detail

unique_fd &unique_fd::operator=(unique_fd &&o) noexcept
{
    if (this != &o) {
        if (fd >= 0)
            ::close(fd);
        fd = o.fd;
        o.fd = -1;
    }
    return *this;
}

unique_fd::~unique_fd()
{
    if (fd >= 0)
        ::close(fd);
}

int files_getattr(file_ref f, struct stat &st) { return ::fstat(f.fd, &st) == 0 ? 0 : errno; }

int files_setattr(file_ref f, bool writable, const nfs2_set_attributes &set, struct stat &after)
{
    if (!writable)
        return EROFS;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        return errno;
    if (int rc = files_detail::take_identity())
        return rc;
    if (set.size != unset) {
        if (S_ISDIR(st.st_mode))
            return EISDIR;
        if (!S_ISREG(st.st_mode))
            return EINVAL;
        // truncate through the descriptor's link checks write permission
        // as the caller, which ftruncate on a root-opened descriptor would not.
        files_detail::fd_path path(f.fd);
        if (::truncate(path.text, static_cast<off_t>(set.size)) != 0)
            return errno;
    }
    // A symbolic link's mode means nothing on Linux and cannot be changed.
    if (set.mode != unset && !S_ISLNK(st.st_mode))
        if (int rc = change_mode(f.fd, static_cast<mode_t>(set.mode & 07777)))
            return rc;
    if (set.uid != unset || set.gid != unset)
        if (int rc = change_owner(f.fd, set.uid, set.gid))
            return rc;
    if (int rc = change_times(f.fd, set))
        return rc;
    return ::fstat(f.fd, &after) == 0 ? 0 : errno;
}

int files_lookup(file_ref dir, const std::string &name, unique_fd &found, struct stat &st)
{
    int fd = -1;
    int rc = files_detail::lookup_at(dir, name, fd, st);
    if (rc == 0)
        found = unique_fd(fd);
    return rc;
}

int files_lookup_handle(file_ref dir, const std::string &name, kernel_object_handle &handle, struct stat &st)
{
    if (!dir.entry)
        return ESTALE;
    if (int rc = files_detail::check_name(name))
        return rc;
    // "." and ".." (the export's bound) keep the lookup that holds them open.
    if (files_detail::is_dot_or_dotdot(name) || !have_mount_facts.load(std::memory_order_relaxed))
        return handle_by_descriptor(dir, name, handle, st);
    if (int rc = files_detail::take_identity())
        return rc;
    // One name, never a link followed: the kernel checks the caller's
    // search permission on the directory at each call.
    struct statx before {};
    if (::statx(dir.fd, name.c_str(), statx_flags, statx_wanted, &before) != 0) {
        if (errno != ENOSYS)
            return errno;
        have_mount_facts.store(false, std::memory_order_relaxed);
        return handle_by_descriptor(dir, name, handle, st);
    }
    if ((before.stx_mask & STATX_MNT_ID) == 0 || (before.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
        have_mount_facts.store(false, std::memory_order_relaxed);
        return handle_by_descriptor(dir, name, handle, st);
    }
    // A name that a file system is mounted on gives that file system's
    // root, a mount's root: never entered, nor another device.
    if ((before.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 || device_of(before) != dir.entry->device)
        return EACCES;
    int mount_id = -1;
    if (int rc = kernel_handle_at(dir.fd, name.c_str(), 0, handle, mount_id))
        return rc;
    // A handle already found to name the object the first statx saw, on
    // the same mount: both calls were of one object.
    if (static_cast<std::uint64_t>(mount_id) == before.stx_mnt_id && files_detail::known_handle_of(before, handle)) {
        stat_of(before, st);
        return 0;
    }
    struct statx after {};
    if (::statx(dir.fd, name.c_str(), statx_flags, statx_wanted, &after) != 0)
        return errno;
    // The name changed between the calls (renamed, replaced, mounted on):
    // the lookup that holds the object open answers instead, so that the
    // handle and the attributes are always of one object.
    if (static_cast<std::uint64_t>(mount_id) != before.stx_mnt_id || after.stx_mnt_id != before.stx_mnt_id ||
        after.stx_ino != before.stx_ino || device_of(after) != device_of(before) ||
        (after.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
        return handle_by_descriptor(dir, name, handle, st);
    files_detail::note_known_handle(after, handle);
    stat_of(after, st);
    return 0;
}

int files_readlink(file_ref f, char *text, std::size_t capacity, std::size_t &length)
{
    length = 0;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        return errno;
    if (!S_ISLNK(st.st_mode))
        return EINVAL;
    char buffer[max_link_text + 1];
    std::size_t room = capacity < max_link_text ? capacity : max_link_text;
    ssize_t n = ::readlinkat(f.fd, "", buffer, room + 1);
    if (n < 0)
        return errno;
    if (static_cast<std::size_t>(n) > room)
        return ENAMETOOLONG;
    std::memcpy(text, buffer, static_cast<std::size_t>(n));
    length = static_cast<std::size_t>(n);
    return 0;
}

int files_create(file_ref dir, bool writable, const std::string &name, const nfs2_set_attributes &set,
                 unique_fd &made, struct stat &st)
{
    if (int rc = check_change(name, writable, EEXIST))
        return rc;
    if (int rc = files_detail::take_identity())
        return rc;
    mode_t mode = set.mode != unset ? static_cast<mode_t>(set.mode & 07777) : 0644;
    int fd = ::openat(dir.fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
        unique_fd file(fd);
        if (::fstat(fd, &st) != 0)
            return errno;
        int rc = 0;
        if (!give_asked_owner(fd, st, set, rc)) {
        } else if (set.size != unset && set.size != 0 && ::ftruncate(fd, static_cast<off_t>(set.size)) != 0) {
            rc = errno;
        } else {
            rc = change_times(fd, set);
        }
        if (rc != 0) {
            // A file that could not be given what was asked is not left behind.
            ::unlinkat(dir.fd, name.c_str(), 0);
            return rc;
        }
        if (::fstat(fd, &st) != 0)
            return errno;
        made = std::move(file);
        return 0;
    }
    if (errno != EEXIST)
        return errno;
    // An existing regular file is opened again and truncated when asked;
    // its mode, owner and times stay as they are.
    int existing = -1;
    if (int rc = files_detail::lookup_at(dir, name, existing, st))
        return rc;
    unique_fd file(existing);
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return EEXIST;
    if (set.size != unset) {
        files_detail::fd_path path(existing);
        if (::truncate(path.text, static_cast<off_t>(set.size)) != 0)
            return errno;
        if (::fstat(existing, &st) != 0)
            return errno;
    }
    made = std::move(file);
    return 0;
}

int files_remove(file_ref dir, bool writable, const std::string &name)
{
    if (int rc = check_change(name, writable, EACCES))
        return rc;
    if (int rc = files_detail::take_identity())
        return rc;
    struct stat st {};
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (::unlinkat(dir.fd, name.c_str(), 0) != 0)
        return errno;
    // Its last name gone, the file's cached descriptors must not keep its
    // space from being freed.
    if (st.st_nlink <= 1)
        files_detail::forget_object(st.st_dev, st.st_ino);
    return 0;
}

int files_rmdir(file_ref dir, bool writable, const std::string &name)
{
    if (int rc = check_change(name, writable, EACCES))
        return rc;
    if (int rc = files_detail::take_identity())
        return rc;
    struct stat st {};
    bool known = ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (::unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR) != 0)
        return errno;
    if (known)
        files_detail::forget_object(st.st_dev, st.st_ino);
    return 0;
}

int files_rename(file_ref from_dir, const std::string &from_name, file_ref to_dir, const std::string &to_name,
                 bool writable)
{
    if (int rc = check_change(from_name, writable, EACCES))
        return rc;
    if (int rc = check_change(to_name, writable, EACCES))
        return rc;
    if (from_dir.entry != to_dir.entry)
        return EXDEV;
    if (int rc = files_detail::take_identity())
        return rc;
    struct stat replaced {};
    bool replaces = ::fstatat(to_dir.fd, to_name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0;
    if (::renameat(from_dir.fd, from_name.c_str(), to_dir.fd, to_name.c_str()) != 0)
        return errno;
    if (replaces && !S_ISDIR(replaced.st_mode) && replaced.st_nlink <= 1)
        files_detail::forget_object(replaced.st_dev, replaced.st_ino);
    return 0;
}

int files_link(file_ref f, file_ref dir, const std::string &name, bool writable)
{
    if (int rc = check_change(name, writable, EEXIST))
        return rc;
    if (f.entry != dir.entry)
        return EXDEV;
    if (int rc = files_detail::take_identity())
        return rc;
    // linkat with AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH, which the caller
    // has not; following the descriptor's /proc link links the object
    // itself (a symbolic link too, never its target).
    files_detail::fd_path path(f.fd);
    return ::linkat(AT_FDCWD, path.text, dir.fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int files_symlink(file_ref dir, bool writable, const std::string &name, const std::string &target,
                  const nfs2_set_attributes &)
{
    if (int rc = check_change(name, writable, EEXIST))
        return rc;
    if (target.size() > max_link_text)
        return ENAMETOOLONG;
    if (target.find('\0') != std::string::npos)
        return EINVAL;
    if (int rc = files_detail::take_identity())
        return rc;
    return ::symlinkat(target.c_str(), dir.fd, name.c_str()) == 0 ? 0 : errno;
}

int files_mkdir(file_ref dir, bool writable, const std::string &name, const nfs2_set_attributes &set,
                unique_fd &made, struct stat &st)
{
    if (int rc = check_change(name, writable, EEXIST))
        return rc;
    if (int rc = files_detail::take_identity())
        return rc;
    mode_t mode = set.mode != unset ? static_cast<mode_t>(set.mode & 07777) : 0755;
    if (::mkdirat(dir.fd, name.c_str(), mode) != 0)
        return errno;
    int fd = -1;
    if (int rc = files_detail::lookup_at(dir, name, fd, st))
        return rc;
    unique_fd directory(fd);
    int rc = 0;
    if (give_asked_owner(fd, st, set, rc))
        rc = change_times(fd, set);
    if (rc != 0) {
        ::unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR);
        return rc;
    }
    if (::fstat(fd, &st) != 0)
        return errno;
    made = std::move(directory);
    return 0;
}
