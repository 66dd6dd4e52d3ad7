// Nothing outside an export is reached through nfs2d: `..` at a root is
// that root, names holding `/` are refused, symbolic links are never
// followed (READLINK hands out their text), and a file system mounted
// below an export is not entered.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "protocol_support.h"
#include "sandbox.h"

namespace {

using namespace proto;
using nfs2::Bytes;

class Nfs2dEscape : public Nfs2dTest {};

std::string text_of(const Bytes &b) { return std::string(b.begin(), b.end()); }

// The export is /export/data, not the root of its file system: one `..`
// too many would reach /export, where "outside" lies.
TEST_F(Nfs2dEscape, DotDotAtTheRootIsTheRoot)
{
    sandbox::make_dirs("/export/data/sub");
    sandbox::write_file("/export/outside", "outside\n");
    start(std::string(kExport) + " 127.0.0.1(rw,insecure,no_root_squash)\n");
    auto root_attr = nfs->getattr(root);
    ASSERT_TRUE(root_attr.ok());

    auto up = nfs->lookup(root, "..");
    ASSERT_TRUE(has_status(up, nfs2::NFS_OK));
    EXPECT_EQ(nfs2::hex(up.handle), nfs2::hex(root));
    EXPECT_EQ(up.attributes.fileid, root_attr.attributes.fileid);
    auto up_again = nfs->lookup(up.handle, "..");
    ASSERT_TRUE(up_again.ok());
    EXPECT_EQ(nfs2::hex(up_again.handle), nfs2::hex(root));
    EXPECT_FALSE(nfs->lookup(up_again.handle, "outside").ok());

    auto sub = nfs->lookup(root, "sub");
    ASSERT_TRUE(sub.ok());
    auto parent = nfs->lookup(sub.handle, "..");
    ASSERT_TRUE(parent.ok());
    EXPECT_EQ(nfs2::hex(parent.handle), nfs2::hex(root));

    // An export of a subdirectory: its `..` stays at it as well.
    ASSERT_TRUE(nfs2d_test::reload(daemon, std::string(kExport) + " 127.0.0.1(rw,insecure,no_root_squash)\n"
                                           "/export/data/sub 127.0.0.1(rw,insecure)\n"));
    Handle sub_root = mnt("/export/data/sub");
    auto sub_up = nfs->lookup(sub_root, "..");
    ASSERT_TRUE(sub_up.ok());
    EXPECT_EQ(nfs2::hex(sub_up.handle), nfs2::hex(sub_root));

    // Nor does a directory listing of the root lead anywhere else: its ".."
    // entry, looked up, is the root.
    auto listing = nfs->list(root, 4096);
    ASSERT_TRUE(listing.answered) << listing.error;
    for (const auto &e : listing.entries) EXPECT_NE(e.name, "outside");
}

// Names holding `/`, in every position, are refused and never reach
// what they name; nor do empty names.
TEST_F(Nfs2dEscape, NamesWithSlashesAreRefused)
{
    sandbox::make_dirs("/export/data/sub");
    sandbox::write_file("/export/data/sub/inner", "inner\n");
    sandbox::write_file("/export/outside", "outside\n");
    start(std::string(kExport) + " 127.0.0.1(rw,insecure,no_root_squash)\n");
    for (const std::string name : {"../outside", "sub/inner", "/etc/passwd", "sub/", "/", "//", "..//outside",
                                   "./sub", ""}) {
        auto r = nfs->lookup(root, name);
        ASSERT_TRUE(r.answered) << "'" << name << "': " << r.error;
        EXPECT_NE(r.status, nfs2::NFS_OK) << "LOOKUP '" << name << "' gave a handle";
        EXPECT_FALSE(nfs->create(root, name).ok()) << "CREATE '" << name << "'";
        EXPECT_FALSE(nfs->mkdir(root, name).ok()) << "MKDIR '" << name << "'";
        EXPECT_FALSE(nfs->remove(root, name).ok()) << "REMOVE '" << name << "'";
        EXPECT_FALSE(nfs->rename(root, "sub", root, name).ok()) << "RENAME to '" << name << "'";
    }
    EXPECT_TRUE(sandbox::exists("/export/outside"));
    EXPECT_TRUE(sandbox::exists("/export/data/sub/inner"));
    EXPECT_FALSE(sandbox::exists("/export/data/sub/inner/x"));
    // A bare name still works.
    EXPECT_TRUE(nfs->lookup(root, "sub").ok());

    // Names holding a NUL byte (by hand: libnfs sends C strings) are no
    // shorter names.
    auto udp = RawUdp::reserved("127.0.0.1", daemon.nfs_port);
    ASSERT_TRUE(udp);
    using namespace std::string_literals;
    for (const std::string &name : {"sub\0x"s, "\0"s, "..\0"s, "sub\0/inner"s}) {
        auto looked = udp->call(100003, 2, LOOKUP, dirop_args(root, name), unix_cred(0, 0));
        ASSERT_TRUE(looked);
        EXPECT_NE(nfs_status(looked), std::optional<std::uint32_t>(0)) << "LOOKUP of a name with NUL";
        wire::Writer create;
        create.fixed(Bytes(root.begin(), root.end())).string("made" + name);
        unset_sattr(create);
        auto made = udp->call(100003, 2, CREATE, create.bytes(), unix_cred(0, 0));
        ASSERT_TRUE(made);
        EXPECT_NE(nfs_status(made), std::optional<std::uint32_t>(0)) << "CREATE of a name with NUL";
    }
    EXPECT_FALSE(sandbox::exists("/export/data/madesub"));
    EXPECT_FALSE(sandbox::exists("/export/data/made"));
    EXPECT_FALSE(sandbox::exists("/export/data/made.."));
}

// "." and ".." as the name of a change: refused by every procedure that
// makes, removes or renames a name, at the root and below it; the tree and
// what lies above the export stay as they were.
TEST_F(Nfs2dEscape, DotAndDotDotAreNoNamesToChange)
{
    sandbox::make_dirs("/export/data/sub/inner");
    sandbox::write_file("/export/data/file", "file\n");
    sandbox::write_file("/export/above", "above\n");
    start(std::string(kExport) + " 127.0.0.1(rw,insecure,no_root_squash)\n");
    auto sub = nfs->lookup(root, "sub");
    auto file = nfs->lookup(root, "file");
    ASSERT_TRUE(sub.ok() && file.ok());
    for (const auto &[where, dir] : std::vector<std::pair<std::string, Handle>>{{"root", root}, {"sub", sub.handle}}) {
        for (const std::string name : {".", ".."}) {
            std::string what = where + " '" + name + "': ";
            EXPECT_FALSE(nfs->create(dir, name).ok()) << what << "CREATE";
            EXPECT_FALSE(nfs->mkdir(dir, name).ok()) << what << "MKDIR";
            EXPECT_FALSE(nfs->symlink(dir, name, "/etc").ok()) << what << "SYMLINK";
            EXPECT_FALSE(nfs->link(file.handle, dir, name).ok()) << what << "LINK";
            EXPECT_FALSE(nfs->remove(dir, name).ok()) << what << "REMOVE";
            EXPECT_FALSE(nfs->rmdir(dir, name).ok()) << what << "RMDIR";
            EXPECT_FALSE(nfs->rename(dir, name, root, "renamed").ok()) << what << "RENAME from";
            EXPECT_FALSE(nfs->rename(root, "file", dir, name).ok()) << what << "RENAME to";
        }
    }
    EXPECT_TRUE(sandbox::exists("/export/data/sub/inner"));
    EXPECT_EQ(sandbox::read_file("/export/data/file").value_or(""), "file\n");
    EXPECT_EQ(sandbox::read_file("/export/above").value_or(""), "above\n");
    EXPECT_FALSE(sandbox::exists("/export/data/renamed"));
    EXPECT_FALSE(sandbox::exists("/export/renamed"));
    struct stat st {};
    ASSERT_EQ(lstat("/export/data", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // SETATTR through ".." of the root changes the root, not /export.
    struct stat above_before {};
    ASSERT_EQ(stat("/export", &above_before), 0);
    auto up = nfs->lookup(root, "..");
    ASSERT_TRUE(up.ok());
    nfs->setattr(up.handle, {.mode = 0700});
    struct stat above_after {};
    ASSERT_EQ(stat("/export", &above_after), 0);
    EXPECT_EQ(above_after.st_mode, above_before.st_mode);
}

// Symbolic links pointing out of the export, made on the host or by
// SYMLINK: LOOKUP gives the link itself, READLINK its text, and using it
// as a directory answers NFSERR_NOTDIR; READ never gives what it points to.
TEST_F(Nfs2dEscape, SymbolicLinksAreNeverFollowed)
{
    sandbox::write_file("/export/secret", "outside the export\n");
    sandbox::make_dirs("/export/secret-dir");
    sandbox::write_file("/export/secret-dir/file", "outside too\n");
    sandbox::make_dirs(kExport);
    ASSERT_EQ(symlink("/export/secret", "/export/data/absolute"), 0);
    ASSERT_EQ(symlink("../secret", "/export/data/relative"), 0);
    ASSERT_EQ(symlink("../secret-dir", "/export/data/to-dir"), 0);
    ASSERT_EQ(symlink("/etc", "/export/data/etc"), 0);
    start(std::string(kExport) + " 127.0.0.1(rw,insecure,no_root_squash)\n");
    ASSERT_TRUE(has_status(nfs->symlink(root, "made", "/export/secret-dir"), nfs2::NFS_OK));

    struct Case {
        std::string name, text;
    } cases[] = {{"absolute", "/export/secret"},
                 {"relative", "../secret"},
                 {"to-dir", "../secret-dir"},
                 {"etc", "/etc"},
                 {"made", "/export/secret-dir"}};
    for (const Case &c : cases) {
        auto link = nfs->lookup(root, c.name);
        ASSERT_TRUE(has_status(link, nfs2::NFS_OK)) << c.name;
        EXPECT_EQ(link.attributes.type, 5u) << c.name << ": not given as a link";
        auto text = nfs->readlink(link.handle);
        ASSERT_TRUE(has_status(text, nfs2::NFS_OK)) << c.name;
        EXPECT_EQ(text.text, c.text);
        auto attr = nfs->getattr(link.handle);
        ASSERT_TRUE(attr.ok());
        EXPECT_EQ(attr.attributes.type, 5u) << c.name;
        EXPECT_EQ(attr.attributes.size, c.text.size()) << c.name;

        for (const char *inner : {"file", "passwd", ".", ".."})
            EXPECT_TRUE(has_status(nfs->lookup(link.handle, inner), nfs2::NFSERR_NOTDIR)) << c.name << "/" << inner;
        EXPECT_TRUE(has_status(nfs->readdir(link.handle, 0, 4096), nfs2::NFSERR_NOTDIR)) << c.name;
        EXPECT_TRUE(has_status(nfs->create(link.handle, "x"), nfs2::NFSERR_NOTDIR)) << c.name;
        EXPECT_TRUE(has_status(nfs->mkdir(link.handle, "x"), nfs2::NFSERR_NOTDIR)) << c.name;
        auto read = nfs->read(link.handle, 0, 100);
        EXPECT_NE(read.status, nfs2::NFS_OK) << c.name << " read as: " << text_of(read.data);
        EXPECT_EQ(text_of(read.data).find("outside"), std::string::npos) << c.name;
        auto write = nfs->write(link.handle, 0, Bytes{'X'});
        EXPECT_NE(write.status, nfs2::NFS_OK) << c.name;
        // SETATTR acts on the link, never on what it names.
        nfs->setattr(link.handle, {.mode = 0600});
    }
    EXPECT_EQ(sandbox::read_file("/export/secret").value_or(""), "outside the export\n");
    EXPECT_FALSE(sandbox::exists("/export/secret-dir/x"));
    struct stat st {};
    ASSERT_EQ(stat("/export/secret", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // REMOVE takes the link away, not its target.
    EXPECT_TRUE(has_status(nfs->remove(root, "absolute"), nfs2::NFS_OK));
    EXPECT_TRUE(sandbox::exists("/export/secret"));
}

// A file system mounted below an export is never entered: looking up its
// mount point does not reach the mounted tree.
TEST_F(Nfs2dEscape, MountsBelowTheExportAreNotCrossed)
{
    sandbox::make_dirs("/export/data/mnt");
    sandbox::write_file("/export/data/mnt/under", "hidden by the mount\n");
    ASSERT_EQ(mount("tmpfs", "/export/data/mnt", "tmpfs", 0, "size=1m"), 0);
    sandbox::write_file("/export/data/mnt/mounted", "on the other file system\n");
    start(std::string(kExport) + " 127.0.0.1(rw,insecure,no_root_squash)\n");
    auto point = nfs->lookup(root, "mnt");
    ASSERT_TRUE(point.answered) << point.error;
    if (point.status == nfs2::NFS_OK) {
        EXPECT_FALSE(nfs->lookup(point.handle, "mounted").ok()) << "LOOKUP entered the mounted file system";
        auto listing = nfs->list(point.handle, 4096);
        for (const auto &e : listing.entries) EXPECT_NE(e.name, "mounted");
        EXPECT_FALSE(nfs->create(point.handle, "made-there").ok());
        EXPECT_FALSE(sandbox::exists("/export/data/mnt/made-there"));
    }
    // MNT of a path inside the mounted file system is refused as well.
    auto mount = mount_as();
    EXPECT_NE(mount->mnt("/export/data/mnt").status, 0u);
}

} // namespace
