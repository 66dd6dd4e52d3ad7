// Attributes as version 2 can express them: 32-bit sizes, file ids, device
// numbers and block counts, times in seconds and microseconds.
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "files.h"

namespace {

std::uint32_t clamp32(std::uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

// Inode numbers above 32 bits are folded: high half XOR low half, so that
// inodes that differ only above bit 31 still get different file ids.
std::uint32_t fold64(std::uint64_t v) { return static_cast<std::uint32_t>(v ^ (v >> 32)); }

// A device number in 32 bits: the kernel's own compact layout (12 bits of
// major, 20 of minor, the low minor byte first), exact for every number
// below major 4096 and minor 2^20.
std::uint32_t encode_device(dev_t device)
{
    std::uint32_t major_number = gnu_dev_major(device) & 0xFFFu;
    std::uint32_t minor_number = gnu_dev_minor(device) & 0xFFFFFu;
    return (minor_number & 0xFFu) | (major_number << 8) | ((minor_number & ~0xFFu) << 12);
}

nfs2_time v2_time(const struct timespec &t)
{
    // Before 1970 cannot be written; after 2106 neither: both are clamped.
    nfs2_time out;
    if (t.tv_sec < 0) {
        out.seconds = 0;
        out.useconds = 0;
    } else if (static_cast<std::uint64_t>(t.tv_sec) > 0xFFFFFFFFu) {
        out.seconds = 0xFFFFFFFFu;
        out.useconds = 999999;
    } else {
        out.seconds = static_cast<std::uint32_t>(t.tv_sec);
        out.useconds = static_cast<std::uint32_t>(t.tv_nsec / 1000);
    }
    return out;
}

std::uint32_t type_of(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return NFREG;
    case S_IFDIR: return NFDIR;
    case S_IFBLK: return NFBLK;
    case S_IFCHR: return NFCHR;
    case S_IFLNK: return NFLNK;
    default: return NFNON;   // FIFOs and sockets: the mode's type bits still say which
    }
}

} // namespace

nfs2_attributes v2_attributes(const struct stat &st)
{
    nfs2_attributes a {};
    a.type = type_of(st.st_mode);
    a.mode = static_cast<std::uint32_t>(st.st_mode);
    a.nlink = clamp32(st.st_nlink);
    a.uid = st.st_uid;
    a.gid = st.st_gid;
    a.size = st.st_size < 0 ? 0 : clamp32(static_cast<std::uint64_t>(st.st_size));
    a.blocksize = st.st_blksize > 0 ? clamp32(static_cast<std::uint64_t>(st.st_blksize)) : 4096;
    // blocks counts units of blocksize (st_blocks counts 512-byte units).
    std::uint64_t bytes = st.st_blocks > 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
    a.blocks = clamp32((bytes + a.blocksize - 1) / a.blocksize);
    a.rdev = (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) ? encode_device(st.st_rdev) : 0;
    a.fsid = encode_device(st.st_dev);
    a.fileid = fold64(st.st_ino);
    a.atime = v2_time(st.st_atim);
    a.mtime = v2_time(st.st_mtim);
    a.ctime = v2_time(st.st_ctim);
    return a;
}

int files_statfs(file_ref f, nfs2_statfs &result)
{
    struct statfs fs {};
    if (::fstatfs(f.fd, &fs) != 0)
        return errno;
    std::uint64_t bsize = fs.f_frsize > 0 ? static_cast<std::uint64_t>(fs.f_frsize)
                                          : static_cast<std::uint64_t>(fs.f_bsize > 0 ? fs.f_bsize : 4096);
    std::uint64_t blocks = fs.f_blocks, bfree = fs.f_bfree, bavail = fs.f_bavail;
    // Counts above 32 bits are given in larger blocks rather than cut, so
    // that a large disk still shows its true size and free space.
    while (blocks > 0xFFFFFFFFu && bsize < (1u << 30)) {
        bsize *= 2;
        blocks /= 2;
        bfree /= 2;
        bavail /= 2;
    }
    result.tsize = 8192;
    result.bsize = static_cast<std::uint32_t>(bsize);
    result.blocks = clamp32(blocks);
    result.bfree = clamp32(bfree);
    result.bavail = clamp32(bavail);
    return 0;
}
