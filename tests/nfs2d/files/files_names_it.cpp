// Nothing outside an export: `..` at the root, names with '/', symbolic
// links never followed, mounts below never entered; and the operations
// that make, link, rename and remove entries.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "files_fixture.h"
#include "sandbox.h"

namespace {

using files_test::exported;
using files_test::no_change;
using files_test::user;

// Drives the lookup, create, link, rename and remove operations on real trees built in a sandbox,
// then checks the outcome from outside with lstat, readlink and the sandbox helpers. A test names
// a starting object with e.root or e.at, and e.keep turns the descriptor that an operation hands
// back into a file_ref for the next one. Inode numbers are the yardstick for identity: what an
// operation reports must equal what lstat sees at the expected path. The fixture's tests share one
// tree shape and act as root, while the last two tests build their own exports. Refusals are
// paired with checks that the files concerned are still as they were.
ino_t inode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// The tree: /srv/exp exported, with a directory, a file, and links that
// point out of it, up from it and into it; /srv/secret outside.
std::string make_tree()
{
    // Two levels below the root, so that a climb by ".." has a real parent to pass before it
    // reaches the export root.
    sandbox::make_dirs("/srv/exp/dir/sub");
    sandbox::write_file("/srv/exp/dir/file", "inside");
    sandbox::write_file("/srv/secret", "outside");
    EXPECT_EQ(symlink("/srv", "/srv/exp/out"), 0);
    // Resolved from /srv/exp this text names /srv/secret, so following it would leave the export.
    EXPECT_EQ(symlink("../secret", "/srv/exp/rel"), 0);
    EXPECT_EQ(symlink("dir", "/srv/exp/dirlink"), 0);
    return "/srv/exp *(rw,no_root_squash)";
}

class FilesNames : public testing::Test {
protected:
    // Members are built in the order they are declared: the tree first, then the export that needs
    // it, and the root identity last. Destruction runs the other way, so the identity is dropped
    // before the export goes.
    exported e{make_tree()};
    acting_as as{user(0, 0)};
};

TEST_F(FilesNames, DotDotAtTheRootIsTheRootAndBelowItTheParent) {
    unique_fd found;
    struct stat st {};
    ASSERT_EQ(files_lookup(e.root(), "..", found, st), 0);
    EXPECT_EQ(st.st_ino, inode_of("/srv/exp"));
    ASSERT_EQ(files_lookup(e.root(), ".", found, st), 0);
    EXPECT_EQ(st.st_ino, inode_of("/srv/exp"));
    ASSERT_EQ(files_lookup(e.at("/srv/exp/dir/sub"), "..", found, st), 0);
    EXPECT_EQ(st.st_ino, inode_of("/srv/exp/dir"));
    // Climbing step by step from deep down ends at the root, never above it.
    file_ref here = e.at("/srv/exp/dir/sub");
    // Five rounds for a depth of two: the first gives dir, the second the export root, and the
    // other three must stay there.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(files_lookup(here, "..", found, st), 0);
        here = e.keep(found);
    }
    EXPECT_EQ(st.st_ino, inode_of("/srv/exp"));
    // The listing's ".." of the root names the root too.
    std::vector<dir_entry> entries;
    bool end = false;
    ASSERT_EQ(files_readdir(e.root(), 0, 8192, entries, end), 0);
    bool seen = false;
    for (const auto &d : entries)
        if (d.name == "..") {
            // Without this flag the loop would also pass on a listing that has no ".." at all.
            seen = true;
            // The listing's fileid is compared in 32 bits, so the inode number from lstat is cut
            // to the same width.
            EXPECT_EQ(d.fileid, static_cast<std::uint32_t>(inode_of("/srv/exp")));
        }
    EXPECT_TRUE(seen);
}

TEST_F(FilesNames, BadNamesAreRefused) {
    // The explicit length 5 keeps the NUL inside the name; built from the bare literal, the string
    // would end at "fi". The name of 256 characters is one more than the longest accepted.
    const struct { std::string name; int error; } cases[] = {
        {"dir/file", EACCES}, {"/srv", EACCES}, {"../secret", EACCES}, {"", EACCES},
        {std::string("fi\0le", 5), EACCES}, {std::string(256, 'n'), ENAMETOOLONG}, {"out/secret", EACCES},
    };
    for (const auto &c : cases) {
        unique_fd found;
        struct stat st {};
        EXPECT_EQ(files_lookup(e.root(), c.name, found, st), c.error) << c.name;
        // A refused lookup must leave the caller's descriptor unset, not half filled.
        EXPECT_EQ(found.fd, -1);
        unique_fd made;
        EXPECT_EQ(files_create(e.root(), true, c.name, no_change(), made, st), c.error) << c.name;
        EXPECT_EQ(files_remove(e.root(), true, c.name), c.error) << c.name;
    }
    // The create and remove calls above were given names that lead to these two files, so their
    // survival shows that no refusal came after the deed.
    EXPECT_TRUE(sandbox::exists("/srv/secret"));
    EXPECT_TRUE(sandbox::exists("/srv/exp/dir/file"));
    unique_fd found;
    struct stat st {};
    // At 255 characters the name passes the length check and is simply not found, which fixes the
    // limit between 255 and 256.
    EXPECT_EQ(files_lookup(e.root(), std::string(255, 'n'), found, st), ENOENT);
}

TEST_F(FilesNames, SymbolicLinksAreNeverFollowed) {
    unique_fd found;
    struct stat st {};
    // A lookup of a link gives the link itself.
    for (const char *link : {"out", "rel", "dirlink"}) {
        ASSERT_EQ(files_lookup(e.root(), link, found, st), 0) << link;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
        file_ref l = e.keep(found);
        // Used as a directory it is not one.
        unique_fd below;
        // Behind "out" there is a "secret" and behind "dirlink" a "file", so a followed link would
        // find one of the two names instead of giving ENOTDIR.
        EXPECT_EQ(files_lookup(l, "secret", below, st), ENOTDIR) << link;
        EXPECT_EQ(files_lookup(l, "file", below, st), ENOTDIR) << link;
        std::vector<dir_entry> entries;
        bool end = false;
        EXPECT_EQ(files_readdir(l, 0, 4096, entries, end), ENOTDIR) << link;
        unique_fd made;
        EXPECT_EQ(files_create(l, true, "x", no_change(), made, st), ENOTDIR) << link;
        // Its data is not its target's.
        unsigned char data[64];
        std::size_t got = 0;
        EXPECT_EQ(files_read(l, 0, sizeof data, data, got, st), EINVAL) << link;
        EXPECT_EQ(got, 0u);
        const unsigned char bytes[] = "x";
        EXPECT_EQ(files_write(l, true, 0, bytes, 1, st), EINVAL) << link;
    }
    // Checked after the write attempts through every link, "rel" among them, whose target is this
    // file.
    EXPECT_EQ(sandbox::read_file("/srv/secret").value_or(""), "outside");
    // READLINK hands the text over as it is.
    ASSERT_EQ(files_lookup(e.root(), "rel", found, st), 0);
    char text[1024];
    std::size_t length = 0;
    ASSERT_EQ(files_readlink(e.keep(found), text, sizeof text, length), 0);
    // The text is taken by its returned length, so the check does not rely on a closing NUL.
    EXPECT_EQ(std::string(text, length), "../secret");
    EXPECT_EQ(files_readlink(e.at("/srv/exp/dir/file"), text, sizeof text, length), EINVAL);
    // Creating over a link neither follows it nor replaces it.
    unique_fd made;
    // A size of 0 asks for truncation, the one request that would empty /srv/secret if the create
    // went through the link.
    nfs2_set_attributes truncate = no_change();
    truncate.size = 0;
    EXPECT_EQ(files_create(e.root(), true, "rel", truncate, made, st), EEXIST);
    EXPECT_EQ(sandbox::read_file("/srv/secret").value_or(""), "outside");
    // SETATTR on a link changes the link, never its target.
    nfs2_set_attributes times = no_change();
    times.mtime = {12345, 0};
    times.atime = {12345, 0};
    ASSERT_EQ(files_setattr(e.at("/srv/exp/out"), true, times, st), 0);
    struct stat target {};
    // Here stat is used and not lstat, because the times of the directory behind "out" are wanted,
    // not those of the link.
    ASSERT_EQ(stat("/srv", &target), 0);
    EXPECT_NE(target.st_mtim.tv_sec, 12345);
}

TEST_F(FilesNames, AMountBelowTheExportIsNotEntered) {
    sandbox::make_dirs("/srv/exp/mnt");
    // Two kinds of mount are tried. The tmpfs has a device number of its own, but a bind mount may
    // show the same st_dev as the directory around it, so comparing devices alone would not catch
    // it.
    ASSERT_EQ(sandbox::shell("mount -t tmpfs below /srv/exp/mnt && echo x > /srv/exp/mnt/inner").exit(), 0);
    sandbox::make_dirs("/srv/elsewhere");
    sandbox::write_file("/srv/elsewhere/f", "bound");
    sandbox::make_dirs("/srv/exp/bind");
    ASSERT_EQ(sandbox::shell("mount --bind /srv/elsewhere /srv/exp/bind").exit(), 0);
    for (const char *name : {"mnt", "bind"}) {
        unique_fd found;
        struct stat st {};
        EXPECT_EQ(files_lookup(e.root(), name, found, st), EACCES) << name;
        EXPECT_EQ(found.fd, -1);
    }
}

// The lookup that gives a kernel handle without opening the object keeps
// every rule of the one that opens it: the same answer for each name, and
// on success the same object and the kernel's own handle of it.
TEST_F(FilesNames, LookupOfAHandleAnswersAsTheOpeningLookup) {
    sandbox::make_dirs("/srv/exp/mnt");
    ASSERT_EQ(sandbox::shell("mount -t tmpfs below /srv/exp/mnt").exit(), 0);
    sandbox::make_dirs("/srv/elsewhere");
    sandbox::make_dirs("/srv/exp/bind");
    ASSERT_EQ(sandbox::shell("mount --bind /srv/elsewhere /srv/exp/bind").exit(), 0);
    sandbox::make_dirs("/srv/exp/closed/inner");
    // Only the owner, root, may search this directory; the permission checks at the end of the
    // test rest on it.
    ASSERT_EQ(chmod("/srv/exp/closed", 0700), 0);
    const struct { const char *dir; std::string name; int error; } cases[] = {
        {"/srv/exp", "dir", 0}, {"/srv/exp/dir", "file", 0}, {"/srv/exp", "out", 0}, {"/srv/exp", "rel", 0},
        {"/srv/exp", "dirlink", 0}, {"/srv/exp", ".", 0}, {"/srv/exp", "..", 0}, {"/srv/exp/dir/sub", "..", 0},
        {"/srv/exp", "missing", ENOENT}, {"/srv/exp", "mnt", EACCES}, {"/srv/exp", "bind", EACCES},
        {"/srv/exp", "dir/file", EACCES}, {"/srv/exp", "", EACCES}, {"/srv/exp", std::string(256, 'n'), ENAMETOOLONG},
        {"/srv/exp/dir/file", "x", ENOTDIR}, {"/srv/exp/out", "secret", ENOTDIR},
    };
    for (const auto &c : cases) {
        file_ref dir = e.at(c.dir);
        unique_fd found;
        struct stat opened {};
        // The opening lookup sets the standard. Its descriptor stays open in found, since the
        // kernel is asked below for the handle of that very object.
        ASSERT_EQ(files_lookup(dir, c.name, found, opened), c.error) << c.dir << " " << c.name;
        kernel_object_handle handle;
        struct stat st {};
        ASSERT_EQ(files_lookup_handle(dir, c.name, handle, st), c.error) << c.dir << " " << c.name;
        // A refused name has no attributes or handle to compare.
        if (c.error != 0)
            continue;
        EXPECT_EQ(st.st_dev, opened.st_dev) << c.name;
        EXPECT_EQ(st.st_ino, opened.st_ino) << c.name;
        EXPECT_EQ(st.st_mode, opened.st_mode) << c.name;
        EXPECT_EQ(st.st_nlink, opened.st_nlink) << c.name;
        EXPECT_EQ(st.st_size, opened.st_size) << c.name;
        EXPECT_EQ(st.st_mtim.tv_sec, opened.st_mtim.tv_sec) << c.name;
        EXPECT_EQ(st.st_mtim.tv_nsec, opened.st_mtim.tv_nsec) << c.name;
        // file_handle ends in an array without a size of its own, so the bytes behind the header
        // give the kernel room to write the handle.
        struct {
            file_handle header;
            unsigned char bytes[128];
        } own {};
        // This field works both ways: it tells the kernel how much room there is and comes back as
        // the length used.
        own.header.handle_bytes = sizeof own.bytes;
        int mount_id = 0;
        // An empty path with AT_EMPTY_PATH means the object behind the descriptor itself, so a
        // symbolic link is not resolved here either.
        ASSERT_EQ(name_to_handle_at(found.fd, "", &own.header, &mount_id, AT_EMPTY_PATH), 0) << c.name;
        EXPECT_EQ(handle.type, own.header.handle_type) << c.name;
        // The lengths must agree before the bytes are compared, hence an assertion that ends the
        // test.
        ASSERT_EQ(handle.length, own.header.handle_bytes) << c.name;
        EXPECT_EQ(std::memcmp(handle.bytes, own.header.f_handle, handle.length), 0) << c.name;
    }
    // The caller's search permission decides, as the kernel checks it (on
    // a thread of its own: this one acts as root already).
    file_ref closed = e.at("/srv/exp/closed"), root = e.root();
    // None of the expected answers is -1, so a thread that returns early because the identity was
    // not taken fails the checks below.
    int inside = -1, beside = -1, as_root = -1;
    std::thread([&] {
        kernel_object_handle handle;
        struct stat st {};
        {
            // The inner block ends this identity before the root one is taken.
            acting_as other(user(1000, 1000));
            if (!other.ok())
                return;
            inside = files_lookup_handle(closed, "inner", handle, st);
            // Finding "closed" needs search permission on the export root only, not on "closed"
            // itself, so the same caller succeeds here.
            beside = files_lookup_handle(root, "closed", handle, st);
        }
        acting_as owner(user(0, 0));
        as_root = files_lookup_handle(closed, "inner", handle, st);
    }).join();
    EXPECT_EQ(inside, EACCES);
    EXPECT_EQ(beside, 0);
    EXPECT_EQ(as_root, 0);
}

TEST_F(FilesNames, CreateMakesRegularFilesAndTruncatesAnExistingOne) {
    unique_fd made;
    struct stat st {};
    nfs2_set_attributes set = no_change();
    set.mode = 0640;
    ASSERT_EQ(files_create(e.root(), true, "new", set, made, st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    file_ref f = e.keep(made);
    const unsigned char data[] = "hello";
    ASSERT_EQ(files_write(f, true, 0, data, 5, st), 0);
    EXPECT_EQ(st.st_size, 5);
    // The file now holds 5 bytes, so a size of 0 after the second create can only come from
    // truncation.
    set.size = 0;
    ASSERT_EQ(files_create(e.root(), true, "new", set, made, st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_ino, inode_of("/srv/exp/new"));
    EXPECT_EQ(files_create(e.root(), true, "dir", no_change(), made, st), EISDIR);
    EXPECT_EQ(files_create(e.root(), true, ".", no_change(), made, st), EEXIST);
    EXPECT_EQ(files_create(e.root(), true, "..", no_change(), made, st), EEXIST);
}

TEST_F(FilesNames, MkdirSymlinkLinkRenameRemoveRmdir) {
    unique_fd made;
    struct stat st {};
    // The steps from here on build on each other: "d" is filled, found not empty, emptied and then
    // removed, so their order matters.
    ASSERT_EQ(files_mkdir(e.root(), true, "d", no_change(), made, st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    file_ref d = e.keep(made);
    EXPECT_EQ(files_mkdir(e.root(), true, "d", no_change(), made, st), EEXIST);
    ASSERT_EQ(files_symlink(d, true, "ln", "/etc/passwd", no_change()), 0);
    char text[64];
    // readlink returns the number of bytes, and "/etc/passwd" has 11.
    ASSERT_EQ(readlink("/srv/exp/d/ln", text, sizeof text), 11);
    // Version 2 of the protocol limits a path to 1,024 bytes, so 1,025 is the first length
    // refused.
    EXPECT_EQ(files_symlink(d, true, "long", std::string(1025, 'x'), no_change()), ENAMETOOLONG);
    ASSERT_EQ(files_link(e.at("/srv/exp/dir/file"), d, "hard", true), 0);
    EXPECT_EQ(inode_of("/srv/exp/d/hard"), inode_of("/srv/exp/dir/file"));
    // A link of a symbolic link links the link itself.
    ASSERT_EQ(files_link(e.at("/srv/exp/out"), d, "out2", true), 0);
    EXPECT_EQ(inode_of("/srv/exp/d/out2"), inode_of("/srv/exp/out"));
    EXPECT_EQ(files_link(e.at("/srv/exp/dir"), d, "dirhard", true), EPERM);
    // This takes "hard" out of "d"; left there, it would make the rmdir at the end fail.
    ASSERT_EQ(files_rename(d, "hard", e.root(), "moved", true), 0);
    EXPECT_TRUE(sandbox::exists("/srv/exp/moved"));
    EXPECT_EQ(files_rename(e.root(), "..", d, "x", true), EACCES);
    EXPECT_EQ(files_rename(e.root(), "moved", d, "a/b", true), EACCES);
    EXPECT_EQ(files_remove(e.root(), true, "dir"), EISDIR);
    // At this point "d" still holds "ln" and "out2".
    EXPECT_EQ(files_rmdir(e.root(), true, "d"), ENOTEMPTY);
    EXPECT_EQ(files_rmdir(e.root(), true, ".."), EACCES);
    EXPECT_EQ(files_remove(d, true, "ln"), 0);
    EXPECT_EQ(files_remove(d, true, "out2"), 0);
    EXPECT_EQ(files_remove(d, true, "ln"), ENOENT);
    EXPECT_EQ(files_rmdir(e.root(), true, "d"), 0);
    EXPECT_FALSE(sandbox::exists("/srv/exp/d"));
    // "out2" was a second name of this link, so removing it must leave the first name and the
    // link's target alone.
    EXPECT_TRUE(sandbox::exists("/srv/exp/out"));
    EXPECT_TRUE(sandbox::exists("/srv"));
}

// Both exports are plain directories under /srv, so it is the border between exports, not one
// between mounts, that must give EXDEV. The index passed to root and at follows the order of the
// export lines.
TEST(FilesExports, RenameAndLinkAcrossExportsAreRefused) {
    sandbox::make_dirs("/srv/a");
    sandbox::make_dirs("/srv/b");
    sandbox::write_file("/srv/a/f", "x");
    exported e("/srv/a *(rw,no_root_squash)\n/srv/b *(rw,no_root_squash)");
    acting_as as(user(0, 0));
    EXPECT_EQ(files_rename(e.root(0), "f", e.root(1), "f", true), EXDEV);
    EXPECT_EQ(files_link(e.at("/srv/a/f", 0), e.root(1), "f", true), EXDEV);
    EXPECT_TRUE(sandbox::exists("/srv/a/f"));
    EXPECT_FALSE(sandbox::exists("/srv/b/f"));
}

TEST(FilesStatfs, SizesOfTheFileSystem) {
    sandbox::make_dirs("/srv/st");
    ASSERT_EQ(sandbox::shell("mount -t tmpfs -o size=64m st /srv/st").exit(), 0);
    exported e("/srv/st *");
    nfs2_statfs fs {};
    ASSERT_EQ(files_statfs(e.root(), fs), 0);
    EXPECT_EQ(fs.tsize, 8192u);
    // 64 MiB is 67,108,864 bytes, for example 16,384 blocks of 4,096. The product is checked and
    // not the block size, which is left to the file system.
    EXPECT_EQ(static_cast<std::uint64_t>(fs.bsize) * fs.blocks, 64ull << 20);
    // Only upper bounds are checked for the free counts, since the file system may use some blocks
    // itself.
    EXPECT_LE(fs.bavail, fs.blocks);
    EXPECT_LE(fs.bfree, fs.blocks);
}

} // namespace
