// Attributes in version 2's terms: sizes clamped at 4 GiB - 1, inode
// numbers folded, times in microseconds, types and device numbers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "files.h"

namespace {

// Passes hand-filled stat structures to v2_attributes and checks the narrower fields that come
// back, without touching a file. base() supplies a plain regular file with the remaining fields
// zero, and each test overrides only what it is about. Values too wide for 32 bits are the main
// concern: sizes, times and link counts stop at 0xFFFFFFFF, while inode numbers have their halves
// combined.
struct stat base()
{
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    st.st_uid = 1000;
    st.st_gid = 100;
    st.st_blksize = 4096;
    return st;
}

TEST(FilesAttributes, SizesAbove4GiBMinus1AreClampedNeverWrapped) {
    // Plain truncation would turn 0x100000000 into 0 and make a 4 GiB file look empty; it must
    // give 0xFFFFFFFF instead.
    const struct { off_t size; std::uint32_t expected; } cases[] = {
        {0, 0}, {1, 1}, {0xFFFFFFFEll, 0xFFFFFFFEu}, {0xFFFFFFFFll, 0xFFFFFFFFu},
        {0x100000000ll, 0xFFFFFFFFu}, {0x100000001ll, 0xFFFFFFFFu}, {5ll << 32, 0xFFFFFFFFu},
        {INT64_MAX, 0xFFFFFFFFu},
    };
    for (const auto &c : cases) {
        struct stat st = base();
        st.st_size = c.size;
        EXPECT_EQ(v2_attributes(st).size, c.expected) << c.size;
    }
}

TEST(FilesAttributes, InodeNumbersAbove32BitsAreFoldedAndKeptApart) {
    // The upper and lower halves both take part: 0x0000000100000002 gives 3, from 1 and 2. A
    // number that fits in 32 bits stays as it is.
    const struct { ino_t inode; std::uint32_t expected; } cases[] = {
        {1, 1}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {0x100000000ull, 1}, {0x1234567800000000ull, 0x12345678u},
        {0x0000000100000002ull, 3}, {0xFFFFFFFF00000000ull, 0xFFFFFFFFu},
    };
    for (const auto &c : cases) {
        struct stat st = base();
        st.st_ino = c.inode;
        EXPECT_EQ(v2_attributes(st).fileid, c.expected) << std::hex << c.inode;
    }
    // Inodes that differ only above bit 31 get different file ids.
    struct stat a = base(), b = base();
    a.st_ino = 0x100000005ull;
    b.st_ino = 0x200000005ull;
    EXPECT_NE(v2_attributes(a).fileid, v2_attributes(b).fileid);
}

TEST(FilesAttributes, TimesAreSecondsAndMicroseconds) {
    struct stat st = base();
    // Nanoseconds are cut down to microseconds, not rounded: 999999999 gives 999999, where
    // rounding would give a full million.
    st.st_atim = {1700000000, 999999999};
    st.st_mtim = {1, 1000};
    // The seconds field is unsigned, so a time before 1970 becomes 0 and does not wrap to a date
    // far ahead.
    st.st_ctim = {-5, 0};
    nfs2_attributes a = v2_attributes(st);
    EXPECT_EQ(a.atime.seconds, 1700000000u);
    EXPECT_EQ(a.atime.useconds, 999999u);
    EXPECT_EQ(a.mtime.seconds, 1u);
    EXPECT_EQ(a.mtime.useconds, 1u);
    EXPECT_EQ(a.ctime.seconds, 0u);
    EXPECT_EQ(a.ctime.useconds, 0u);
    st.st_mtim = {0x100000005ll, 0};
    EXPECT_EQ(v2_attributes(st).mtime.seconds, 0xFFFFFFFFu);
}

TEST(FilesAttributes, TypesModesAndDevices) {
    // FIFOs and sockets map to NFNON, but the mode returned still carries their type bits.
    const struct { mode_t mode; std::uint32_t type; } cases[] = {
        {S_IFREG | 0644, NFREG}, {S_IFDIR | 0755, NFDIR}, {S_IFLNK | 0777, NFLNK},
        {S_IFCHR | 0666, NFCHR}, {S_IFBLK | 0660, NFBLK}, {S_IFIFO | 0600, NFNON}, {S_IFSOCK | 0755, NFNON},
    };
    for (const auto &c : cases) {
        struct stat st = base();
        st.st_mode = c.mode;
        // Set for every type on purpose: only character and block devices may report it, here as 4
        // * 256 + 64 = 1088, and the others must give 0.
        st.st_rdev = makedev(4, 64);
        nfs2_attributes a = v2_attributes(st);
        EXPECT_EQ(a.type, c.type) << std::oct << c.mode;
        EXPECT_EQ(a.mode, static_cast<std::uint32_t>(c.mode));
        bool device = S_ISCHR(c.mode) || S_ISBLK(c.mode);
        EXPECT_EQ(a.rdev, device ? (4u << 8 | 64u) : 0u);
    }
    struct stat st = base();
    // Neither number fits in 8 bits. 70000 is 0x11170: its low byte 0x70 stays at the bottom, the
    // rest moves up 12 bits to 0x11100000, and major 300 fills the gap as 0x12C00, giving
    // 0x11112C70.
    st.st_rdev = makedev(300, 70000);
    st.st_mode = S_IFCHR | 0600;
    EXPECT_EQ(v2_attributes(st).rdev, (70000u & 0xFF) | (300u << 8) | ((70000u & ~0xFFu) << 12));
}

TEST(FilesAttributes, OwnersLinksAndBlocks) {
    struct stat st = base();
    st.st_nlink = 0x100000000ull;
    // st_blocks counts units of 512 bytes, and a partly filled block counts as a whole one.
    st.st_blocks = 9;   // 4608 bytes: two blocks of 4096
    nfs2_attributes a = v2_attributes(st);
    EXPECT_EQ(a.nlink, 0xFFFFFFFFu);
    EXPECT_EQ(a.uid, 1000u);
    EXPECT_EQ(a.gid, 100u);
    EXPECT_EQ(a.blocksize, 4096u);
    EXPECT_EQ(a.blocks, 2u);
    // A block size of 0 is replaced by 4096 and not passed on.
    st.st_blksize = 0;
    EXPECT_EQ(v2_attributes(st).blocksize, 4096u);
}

} // namespace
