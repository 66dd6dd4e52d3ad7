// nfs2d's handles from outside: one file has one handle for every client,
// after a rename and a restart; any handle it did not give out answers
// NFSERR_STALE, and so do those of an export that SIGHUP took away.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <random>

#include "protocol_support.h"
#include "sandbox.h"

namespace {

using namespace proto;
using nfs2::Bytes;

class Nfs2dHandles : public Nfs2dTest {};

// Forged handles, every single-byte change of a good one, the handles of a
// removed file and of a removed directory: all NFSERR_STALE, on the
// procedures that take a handle.
TEST_F(Nfs2dHandles, HandlesNotGivenOutAreStale)
{
    sandbox::write_file("/export/data/file", "content\n");
    sandbox::write_file("/export/data/doomed", "x");
    sandbox::write_file("/export/data/read-then-gone", "read before it went\n");
    sandbox::make_dirs("/export/data/gone-dir");
    start(std::string(kExport) + " 127.0.0.1(rw,insecure,no_root_squash)\n");
    auto file = nfs->lookup(root, "file");
    auto doomed = nfs->lookup(root, "doomed");
    auto gone_dir = nfs->lookup(root, "gone-dir");
    auto read_then_gone = nfs->lookup(root, "read-then-gone");
    ASSERT_TRUE(file.ok() && doomed.ok() && gone_dir.ok() && read_then_gone.ok());
    // Read (so the daemon may keep it open), then removed behind its back.
    ASSERT_TRUE(nfs->read(read_then_gone.handle, 0, 100).ok());
    ASSERT_EQ(unlink("/export/data/read-then-gone"), 0);

    std::vector<std::pair<std::string, Handle>> bad;
    bad.push_back({"all zeros", Handle{}});
    Handle ones;
    ones.fill(0xFF);
    bad.push_back({"all ones", ones});
    std::mt19937 random(42);
    for (int i = 0; i < 8; ++i) {
        Handle forged;
        for (auto &b : forged) b = static_cast<std::uint8_t>(random());
        bad.push_back({"random " + std::to_string(i), forged});
    }
    for (std::size_t at = 0; at < 32; ++at) {
        for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            Handle altered = file.handle;
            altered[at] ^= flip;
            bad.push_back({"byte " + std::to_string(at) + " ^ " + std::to_string(flip), altered});
        }
    }
    // A file replaced by a RENAME over its name is gone as well.
    sandbox::write_file("/export/data/replaced", "old");
    sandbox::write_file("/export/data/replacement", "new");
    auto replaced = nfs->lookup(root, "replaced");
    ASSERT_TRUE(replaced.ok());
    ASSERT_TRUE(nfs->rename(root, "replacement", root, "replaced").ok());
    bad.push_back({"replaced by a rename", replaced.handle});
    ASSERT_TRUE(nfs->remove(root, "doomed").ok());
    ASSERT_TRUE(nfs->rmdir(root, "gone-dir").ok());
    bad.push_back({"removed file", doomed.handle});
    bad.push_back({"removed directory", gone_dir.handle});
    bad.push_back({"removed on the host after a read", read_then_gone.handle});

    for (const auto &[what, h] : bad) {
        EXPECT_TRUE(has_status(nfs->getattr(h), nfs2::NFSERR_STALE)) << what << " " << nfs2::hex(h);
    }
    auto late = nfs->read(read_then_gone.handle, 0, 100);
    EXPECT_TRUE(has_status(late, nfs2::NFSERR_STALE));
    EXPECT_TRUE(late.data.empty());
    // The other procedures that take a handle, with a few of them.
    for (const auto &[what, h] : std::vector<std::pair<std::string, Handle>>{bad[0], bad[10], bad[11], bad.back()}) {
        EXPECT_TRUE(has_status(nfs->lookup(h, "file"), nfs2::NFSERR_STALE)) << what;
        EXPECT_TRUE(has_status(nfs->read(h, 0, 10), nfs2::NFSERR_STALE)) << what;
        EXPECT_TRUE(has_status(nfs->write(h, 0, Bytes{'x'}), nfs2::NFSERR_STALE)) << what;
        EXPECT_TRUE(has_status(nfs->setattr(h, {.mode = 0600}), nfs2::NFSERR_STALE)) << what;
        EXPECT_TRUE(has_status(nfs->readdir(h, 0, 1024), nfs2::NFSERR_STALE)) << what;
        EXPECT_TRUE(has_status(nfs->create(h, "x"), nfs2::NFSERR_STALE)) << what;
        EXPECT_TRUE(has_status(nfs->statfs(h), nfs2::NFSERR_STALE)) << what;
        EXPECT_TRUE(has_status(nfs->readlink(h), nfs2::NFSERR_STALE)) << what;
        EXPECT_TRUE(has_status(nfs->rename(h, "a", root, "b"), nfs2::NFSERR_STALE)) << what;
        EXPECT_TRUE(has_status(nfs->link(h, root, "c"), nfs2::NFSERR_STALE)) << what;
    }
    // The good one still works, unchanged.
    auto again = nfs->getattr(file.handle);
    ASSERT_TRUE(has_status(again, nfs2::NFS_OK));
    EXPECT_EQ(again.attributes.size, 8u);
}

// One file, one handle: for two clients at different addresses, from MNT
// and from LOOKUP, after a rename, and after the daemon restarts.
TEST_F(Nfs2dHandles, SameHandleForEveryClientAfterRenameAndRestart)
{
    sandbox::make_dirs("/export/data/dir");
    sandbox::write_file("/export/data/dir/file", "content\n");
    start(std::string(kExport) + " 127.0.0.0/8(rw,insecure,no_root_squash)\n");
    auto dir = nfs->lookup(root, "dir");
    auto file = walk(*nfs, root, "dir/file");
    ASSERT_TRUE(dir.ok() && file.ok());

    // A second client, at another address, by hand over UDP.
    RawUdp other_mount("127.0.0.1", daemon.mount_port, "127.0.0.9");
    auto granted = other_mount.call(100005, 1, MNT, path_args(kExport), unix_cred(0, 0));
    ASSERT_EQ(nfs_status(granted), std::optional<std::uint32_t>(0));
    EXPECT_EQ(nfs2::hex(handle_of(granted->results, 4)), nfs2::hex(root));
    RawUdp other("127.0.0.1", daemon.nfs_port, "127.0.0.9");
    auto found = other.call(100003, 2, LOOKUP, dirop_args(dir.handle, "file"), unix_cred(0, 0));
    ASSERT_EQ(nfs_status(found), std::optional<std::uint32_t>(0));
    EXPECT_EQ(nfs2::hex(handle_of(found->results, 4)), nfs2::hex(file.handle));
    // MNT of the directory itself gives LOOKUP's handle.
    EXPECT_EQ(nfs2::hex(mnt("/export/data/dir")), nfs2::hex(dir.handle));
    // "." is the directory itself.
    auto dot = nfs->lookup(dir.handle, ".");
    ASSERT_TRUE(dot.ok());
    EXPECT_EQ(nfs2::hex(dot.handle), nfs2::hex(dir.handle));

    ASSERT_TRUE(nfs->rename(dir.handle, "file", root, "moved").ok());
    auto moved = nfs->lookup(root, "moved");
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(nfs2::hex(moved.handle), nfs2::hex(file.handle));
    ASSERT_EQ(rename("/export/data/moved", "/export/data/dir/back"), 0);   // behind the daemon's back
    auto back = nfs->lookup(dir.handle, "back");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(nfs2::hex(back.handle), nfs2::hex(file.handle));

    ASSERT_TRUE(nfs2d_test::stop(daemon)) << daemon.output();
    nfs.reset();
    daemon = nfs2d_test::start("");
    ASSERT_TRUE(daemon.running()) << daemon.output();
    EXPECT_EQ(nfs2::hex(mnt(kExport)), nfs2::hex(root));
    nfs = nfs_as({});
    auto after = nfs->getattr(file.handle);
    ASSERT_TRUE(has_status(after, nfs2::NFS_OK));
    EXPECT_EQ(after.attributes.size, 8u);
    auto read = nfs->read(file.handle, 0, 100);
    ASSERT_TRUE(has_status(read, nfs2::NFS_OK));
    EXPECT_EQ(std::string(read.data.begin(), read.data.end()), "content\n");
    auto relooked = nfs->lookup(dir.handle, "back");
    ASSERT_TRUE(relooked.ok());
    EXPECT_EQ(nfs2::hex(relooked.handle), nfs2::hex(file.handle));
    // The key stays root's alone.
    auto key_dir = sandbox::run_command({"/usr/bin/stat", "-c", "%a %u", "/var/lib/nfs2d"});
    EXPECT_EQ(key_dir.out, "700 0\n");
    auto key = sandbox::run_command({"/usr/bin/stat", "-c", "%a %u %s", "/var/lib/nfs2d/key"});
    EXPECT_EQ(key.out.substr(0, 6), "600 0 ") << key.out << key.err;
}

// SIGHUP reads the exports file again: a new export can be mounted at once,
// a removed one refuses MNT and its handles are stale; put back, its
// handles work again (they depend on the path, not on the daemon's run).
TEST_F(Nfs2dHandles, SighupAddsAndRemovesExports)
{
    sandbox::write_file("/export/data/file", "data\n", 0666);
    sandbox::make_dirs("/export/new");
    sandbox::write_file("/export/new/file", "new\n");
    const std::string first = std::string(kExport) + " 127.0.0.1(rw,insecure)\n";
    const std::string second = "/export/new 127.0.0.1(rw,insecure)\n";
    start(first);
    auto file = nfs->lookup(root, "file");
    ASSERT_TRUE(file.ok());
    auto mount = mount_as();
    EXPECT_EQ(mount->mnt("/export/new").status, 13u);
    pid_t before = daemon.pid;

    ASSERT_TRUE(nfs2d_test::reload(daemon, second)) << daemon.output();
    EXPECT_EQ(daemon.pid, before);
    EXPECT_TRUE(sandbox::alive(daemon.pid));
    auto granted = mount->mnt("/export/new");
    ASSERT_TRUE(has_status(granted, 0));
    auto fresh = nfs->lookup(granted.handle, "file");
    ASSERT_TRUE(has_status(fresh, nfs2::NFS_OK));
    EXPECT_EQ(mount->mnt(kExport).status, 13u);
    EXPECT_TRUE(has_status(nfs->getattr(root), nfs2::NFSERR_STALE));
    EXPECT_TRUE(has_status(nfs->getattr(file.handle), nfs2::NFSERR_STALE));
    EXPECT_TRUE(has_status(nfs->read(file.handle, 0, 10), nfs2::NFSERR_STALE));
    EXPECT_TRUE(has_status(nfs->lookup(root, "file"), nfs2::NFSERR_STALE));

    ASSERT_TRUE(nfs2d_test::reload(daemon, first + second)) << daemon.output();
    EXPECT_TRUE(has_status(nfs->getattr(file.handle), nfs2::NFS_OK));
    EXPECT_EQ(nfs2::hex(mount->mnt(kExport).handle), nfs2::hex(root));
    EXPECT_TRUE(has_status(nfs->getattr(fresh.handle), nfs2::NFS_OK));

    // An export's options change with the file: written a moment before,
    // a file of an export that became read-only answers NFSERR_ROFS.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(has_status(nfs->write(file.handle, 0, Bytes{'D'}), nfs2::NFS_OK));
    ASSERT_TRUE(nfs2d_test::reload(daemon, std::string(kExport) + " 127.0.0.1(ro,insecure)\n" + second));
    EXPECT_TRUE(has_status(nfs->write(file.handle, 0, Bytes{'E'}), nfs2::NFSERR_ROFS));
    EXPECT_TRUE(has_status(nfs->create(root, "after"), nfs2::NFSERR_ROFS));
    EXPECT_EQ(sandbox::read_file("/export/data/file").value_or(""), "Data\n");
}

} // namespace
