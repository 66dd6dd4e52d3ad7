// selkd against nfs2d, with no stand-in: selkd gets its spool area's handle
// from nfs2d's MNT at start and hands out exactly that handle in its
// procedure 1; two PCs that LOOKUP one file get one handle, so that their
// share reservations on it conflict in selkd.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lock_wire_requests.h"
#include "protocol_support.h"
#include "sandbox.h"
#include "selkd_support.h"

namespace {

using namespace proto;
using nfs2::Bytes;

class Nfs2dWithSelkd : public Nfs2dTest {
protected:
    void TearDown() override
    {
        if (selkd.daemon > 0) {
            EXPECT_TRUE(sandbox::alive(selkd.daemon)) << "selkd ended during the test\n" << selkd.output();
            selkd_test::stop_selkd(selkd);
        }
        Nfs2dTest::TearDown();
    }
    selkd_test::Selkd selkd;
};

// A PC at its own address: MNT of the spool area and LOOKUPs, by hand over
// UDP from a reserved port, as PCs send them.
struct Pc {
    std::unique_ptr<RawUdp> mount, nfs;
    Handle spool{};
    Pc(const std::string &address, const nfs2d_test::Daemon &d)
        : mount(RawUdp::reserved("127.0.0.1", d.mount_port, address)),
          nfs(RawUdp::reserved("127.0.0.1", d.nfs_port, address))
    {
    }
    bool mnt()
    {
        auto reply = mount->call(100005, 1, MNT, path_args(selkd_test::kSpool), unix_cred(kAlice, kAlice));
        if (nfs_status(reply) != std::optional<std::uint32_t>(0)) return false;
        spool = handle_of(reply->results, 4);
        return true;
    }
    std::optional<Handle> lookup(const std::string &name)
    {
        auto reply = nfs->call(100003, 2, LOOKUP, dirop_args(spool, name), unix_cred(kAlice, kAlice));
        if (nfs_status(reply) != std::optional<std::uint32_t>(0)) return std::nullopt;
        return handle_of(reply->results, 4);
    }
};

// The stat of a share reply (4, cookie, stat, sequence), -1 when none came.
int share_stat(const std::string &from, std::uint16_t port, std::int32_t cookie, const std::string &owner,
               const Handle &h, int mode, int access)
{
    wire::Udp udp("127.0.0.1", port, from);
    auto reply = udp.call(lockwire::program, lockwire::version, lockwire::proc_share,
                          lockwire::share_args(cookie, owner, Bytes(h.begin(), h.end()), mode, access), 5000);
    if (!reply || !reply->success()) return -1;
    wire::Reader in(reply->results);
    in.u32();
    if (in.i32() != cookie) return -2;
    std::int32_t stat = in.i32();
    return in.failed() ? -1 : stat;
}

TEST_F(Nfs2dWithSelkd, SelkdStartsOnTheMntHandleAndSharesConflictOnOneFile)
{
    add_users();
    // The spool area: root's, 1777, on the sandbox's tmpfs (it has handles).
    sandbox::make_dirs(selkd_test::kSpool, 01777);
    ASSERT_EQ(chmod(selkd_test::kSpool, 01777), 0);
    sandbox::write_file(std::string(selkd_test::kSpool) + "/document", "shared\n", 0666);
    sandbox::write_file(std::string(selkd_test::kSpool) + "/other", "other\n", 0666);
    sandbox::make_dirs(kExport);
    // Exported to the host itself (selkd asks from its own address) and to
    // the PCs' network.
    start(std::string(selkd_test::kSpool) + " " + sandbox::kHostName + "(rw) 127.0.0.0/8(rw)\n" + kExport +
          " 127.0.0.1(rw,insecure)\n");

    selkd = selkd_test::start_selkd({selkd_test::kSpool});
    ASSERT_EQ(selkd.status, 0) << selkd.out << selkd.err << "\nnfs2d:\n" << daemon.output();
    ASSERT_TRUE(selkd.registered) << selkd.out << selkd.err;

    // selkd's own MNT is in the mount list.
    auto mount = mount_as();
    auto mounts = mount->dump();
    ASSERT_TRUE(mounts.answered) << mounts.error;
    bool listed = false;
    for (const auto &m : mounts.mounts) listed = listed || m.directory == selkd_test::kSpool;
    EXPECT_TRUE(listed);

    Pc first("127.0.2.5", daemon), second("127.0.2.6", daemon);
    ASSERT_TRUE(first.mount && first.nfs && second.mount && second.nfs);
    ASSERT_TRUE(first.mnt());
    ASSERT_TRUE(second.mnt());
    EXPECT_EQ(nfs2::hex(first.spool), nfs2::hex(second.spool));

    // Procedure 1: status 0 and exactly the handle MNT gives.
    auto reply = selkd.call(1, {});
    ASSERT_TRUE(reply && reply->success());
    Bytes expected = wire::Writer().u32(0).fixed(Bytes(first.spool.begin(), first.spool.end())).bytes();
    EXPECT_EQ(wire::hex(reply->results), wire::hex(expected));

    auto document_1 = first.lookup("document"), document_2 = second.lookup("document");
    auto other_2 = second.lookup("other");
    ASSERT_TRUE(document_1 && document_2 && other_2);
    EXPECT_EQ(nfs2::hex(*document_1), nfs2::hex(*document_2));
    EXPECT_NE(nfs2::hex(*document_1), nfs2::hex(*other_2));

    // The first PC reads and denies writing; the second wants to write, on
    // the same file: refused.  On another file: granted.
    EXPECT_EQ(share_stat("127.0.2.5", selkd.port, 11, "pc-one", *document_1, 2, 1), 0);
    EXPECT_EQ(share_stat("127.0.2.6", selkd.port, 12, "pc-two", *document_2, 1, 3), 1);
    EXPECT_EQ(share_stat("127.0.2.6", selkd.port, 13, "pc-two", *other_2, 1, 3), 0);
    // After a restart of nfs2d the second PC's fresh LOOKUP still names
    // the file the first PC holds.
    ASSERT_TRUE(nfs2d_test::stop(daemon)) << daemon.output();
    nfs.reset();
    daemon = nfs2d_test::start("");
    ASSERT_TRUE(daemon.running()) << daemon.output();
    Pc again("127.0.2.6", daemon);
    ASSERT_TRUE(again.mount && again.nfs && again.mnt());
    auto document_again = again.lookup("document");
    ASSERT_TRUE(document_again);
    EXPECT_EQ(share_stat("127.0.2.6", selkd.port, 14, "pc-two", *document_again, 1, 3), 1);
}

} // namespace
