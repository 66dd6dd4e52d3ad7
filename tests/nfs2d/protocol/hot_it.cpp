// GETATTR and LOOKUP of objects served a moment before may be answered
// without a worker: such answers still follow every rule.  Each case makes
// its objects hot with calls of the one they are allowed to, then asks as
// one who is not, or after a change behind the daemon's back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "protocol_support.h"
#include "sandbox.h"

namespace {

using namespace proto;
using nfs2::Bytes;

class Nfs2dHot : public Nfs2dTest {};

constexpr int kWarm = 20;   // calls that make an object hot

// LOOKUP in a directory the caller may not search is refused, even right
// after its owner's LOOKUPs of that very name.
TEST_F(Nfs2dHot, LookupsStillActAsTheCaller)
{
    add_users();
    sandbox::make_dirs(kExport, 0755);
    sandbox::make_dirs("/export/data/alices", 0700);
    ASSERT_EQ(chown("/export/data/alices", kAlice, kAlice), 0);
    ASSERT_EQ(chmod("/export/data/alices", 0700), 0);
    sandbox::write_file("/export/data/alices/file", "hers\n", 0644);
    start();
    auto alice = nfs_as({kAlice, kAlice}), bob = nfs_as({kBob, kBob});
    auto dir = alice->lookup(root, "alices");
    ASSERT_TRUE(dir.ok());
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kWarm; ++i) ASSERT_TRUE(alice->lookup(dir.handle, "file").ok());
        EXPECT_TRUE(has_status(bob->lookup(dir.handle, "file"), nfs2::NFSERR_ACCES)) << "round " << round;
        EXPECT_TRUE(has_status(bob->lookup(dir.handle, "missing"), nfs2::NFSERR_ACCES)) << "round " << round;
    }
    // The owner and another caller at once, each on a connection of their
    // own: every answer is the one for its caller.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            bool owner = t % 2 == 0;
            nfs2::NfsClient client(owner ? nfs2::Credentials{kAlice, kAlice} : nfs2::Credentials{kBob, kBob});
            if (!client.connect("127.0.0.1", daemon.nfs_tcp_port)) {
                ++wrong;
                return;
            }
            for (int i = 0; i < 300; ++i) {
                auto r = client.lookup(dir.handle, "file");
                if (!r.answered || r.status != (owner ? nfs2::NFS_OK : nfs2::NFSERR_ACCES)) ++wrong;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);

    // Permission taken away on the host is refused at once, even for the
    // very LOOKUP that caller made a moment before.
    ASSERT_EQ(chmod("/export/data/alices", 0755), 0);
    for (int i = 0; i < kWarm; ++i) ASSERT_TRUE(bob->lookup(dir.handle, "file").ok());
    ASSERT_EQ(chmod("/export/data/alices", 0700), 0);
    EXPECT_TRUE(has_status(bob->lookup(dir.handle, "file"), nfs2::NFSERR_ACCES))
        << "a LOOKUP answered without the kernel's permission check";

    // Squashed root is no owner either.
    auto root_caller = nfs_as({0, 0});
    EXPECT_TRUE(has_status(root_caller->lookup(dir.handle, "file"), nfs2::NFSERR_ACCES));
}

// Hot answers see the file system as it is now: a name removed or renamed
// on the host, a file grown or changed in mode.
TEST_F(Nfs2dHot, HotAnswersFollowChangesBehindTheDaemonsBack)
{
    sandbox::write_file("/export/data/file", "12345");
    sandbox::write_file("/export/data/going", "x");
    start();
    auto file = nfs->lookup(root, "file");
    auto going = nfs->lookup(root, "going");
    ASSERT_TRUE(file.ok() && going.ok());
    for (int i = 0; i < kWarm; ++i) {
        ASSERT_TRUE(nfs->getattr(file.handle).ok());
        ASSERT_TRUE(nfs->lookup(root, "file").ok());
        ASSERT_TRUE(nfs->lookup(root, "going").ok());
        ASSERT_TRUE(nfs->getattr(going.handle).ok());
    }
    sandbox::append_file("/export/data/file", "6789");
    ASSERT_EQ(chmod("/export/data/file", 0600), 0);
    auto grown = nfs->getattr(file.handle);
    ASSERT_TRUE(grown.ok());
    EXPECT_EQ(grown.attributes.size, 9u);
    EXPECT_EQ(grown.attributes.mode & 07777, 0600u);
    auto looked = nfs->lookup(root, "file");
    ASSERT_TRUE(looked.ok());
    EXPECT_EQ(looked.attributes.size, 9u);

    ASSERT_EQ(rename("/export/data/file", "/export/data/moved"), 0);
    EXPECT_TRUE(has_status(nfs->lookup(root, "file"), nfs2::NFSERR_NOENT));
    auto moved = nfs->lookup(root, "moved");
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(nfs2::hex(moved.handle), nfs2::hex(file.handle));

    ASSERT_EQ(unlink("/export/data/going"), 0);
    EXPECT_TRUE(has_status(nfs->lookup(root, "going"), nfs2::NFSERR_NOENT));
    EXPECT_TRUE(has_status(nfs->getattr(going.handle), nfs2::NFSERR_STALE));
}

// A hot handle is no pass: from a port the export refuses, from an address
// it does not name, or after SIGHUP took its export away.
TEST_F(Nfs2dHot, HotHandlesKeepTheExportsRules)
{
    sandbox::write_file("/export/data/file", "secure\n");
    sandbox::make_dirs("/export/private");
    sandbox::write_file("/export/private/file", "private\n");
    const std::string exports = std::string(kExport) + " 127.0.0.1(rw)\n/export/private 127.0.0.9(rw,insecure)\n";
    start(exports);
    auto file = nfs->lookup(root, "file");
    ASSERT_TRUE(file.ok());
    for (int i = 0; i < kWarm; ++i) {
        ASSERT_TRUE(nfs->getattr(file.handle).ok());
        ASSERT_TRUE(nfs->lookup(root, "file").ok());
    }
    auto refused = [](const std::optional<wire::Reply> &reply) {
        if (!reply) return false;
        if (reply->reply_stat == 1) return true;
        auto status = nfs_status(reply);
        return status && *status != 0;
    };
    RawUdp high("127.0.0.1", daemon.nfs_port, "127.0.0.1", 40111);
    EXPECT_TRUE(refused(high.call(100003, 2, GETATTR, fh_args(file.handle), unix_cred(0, 0))));
    EXPECT_TRUE(refused(high.call(100003, 2, LOOKUP, dirop_args(root, "file"), unix_cred(0, 0))));

    // The private export's objects, hot for 127.0.0.9, asked by 127.0.0.1.
    RawUdp owner_mount("127.0.0.1", daemon.mount_port, "127.0.0.9");
    auto granted = owner_mount.call(100005, 1, MNT, path_args("/export/private"), unix_cred(0, 0));
    ASSERT_EQ(nfs_status(granted), std::optional<std::uint32_t>(0));
    Handle private_root = handle_of(granted->results, 4);
    RawUdp owner("127.0.0.1", daemon.nfs_port, "127.0.0.9");
    Handle private_file{};
    for (int i = 0; i < kWarm; ++i) {
        auto found = owner.call(100003, 2, LOOKUP, dirop_args(private_root, "file"), unix_cred(0, 0));
        ASSERT_EQ(nfs_status(found), std::optional<std::uint32_t>(0));
        private_file = handle_of(found->results, 4);
        ASSERT_EQ(nfs_status(owner.call(100003, 2, GETATTR, fh_args(private_file), unix_cred(0, 0))),
                  std::optional<std::uint32_t>(0));
    }
    EXPECT_NE(nfs->getattr(private_file).status, nfs2::NFS_OK);
    EXPECT_NE(nfs->lookup(private_root, "file").status, nfs2::NFS_OK);
    EXPECT_NE(nfs->getattr(private_root).status, nfs2::NFS_OK);

    for (int i = 0; i < kWarm; ++i) ASSERT_TRUE(nfs->getattr(file.handle).ok());
    ASSERT_TRUE(nfs2d_test::reload(daemon, "/export/private 127.0.0.9(rw,insecure)\n"));
    EXPECT_TRUE(has_status(nfs->getattr(file.handle), nfs2::NFSERR_STALE));
    EXPECT_TRUE(has_status(nfs->lookup(root, "file"), nfs2::NFSERR_STALE));
    EXPECT_TRUE(has_status(nfs->getattr(root), nfs2::NFSERR_STALE));
}

} // namespace
