// Over UDP, LOOKUP, READ, READDIR and GETATTR of objects served a moment
// before may be answered by the threads that read the socket, side by
// side: such answers still act as the caller, see the file system as it is
// now, and go to the caller who asked.  The calls are written by hand
// (protocol_support.h), independently of the daemon's coders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol_support.h"
#include "sandbox.h"

namespace {

using namespace proto;

class Nfs2dHotDatagrams : public Nfs2dTest {
protected:
    // A call as alice or bob, each from a socket of their own.
    std::optional<wire::Reply> as(std::uint32_t uid, Proc proc, const Bytes &args)
    {
        std::unique_ptr<RawUdp> &udp = uid == kAlice ? alice_udp : bob_udp;
        if (!udp)
            udp = std::make_unique<RawUdp>("127.0.0.1", daemon.nfs_port);
        return udp->call(100003, 2, proc, args, unix_cred(uid, uid));
    }

    // alice's directory (0700) and file (0600) in the export, found by her.
    void make_alices_tree()
    {
        add_users();
        sandbox::make_dirs(kExport, 0755);
        sandbox::make_dirs("/export/data/alices", 0700);
        ASSERT_EQ(chown("/export/data/alices", kAlice, kAlice), 0);
        ASSERT_EQ(chmod("/export/data/alices", 0700), 0);
        sandbox::write_file("/export/data/alices/file", "hers\n", 0600);
        ASSERT_EQ(chown("/export/data/alices/file", kAlice, kAlice), 0);
        start();
        auto found = as(kAlice, LOOKUP, dirop_args(root, "alices"));
        ASSERT_EQ(nfs_status(found), std::optional<std::uint32_t>(nfs2::NFS_OK));
        alices_dir = handle_of(found->results, 4);
        found = as(kAlice, LOOKUP, dirop_args(alices_dir, "file"));
        ASSERT_EQ(nfs_status(found), std::optional<std::uint32_t>(nfs2::NFS_OK));
        alices_file = handle_of(found->results, 4);
    }

    std::unique_ptr<RawUdp> alice_udp, bob_udp;
    Handle alices_dir{}, alices_file{};
};

constexpr int kWarm = 20;   // calls that make an object hot

Bytes read_args(const Handle &file, std::uint32_t offset, std::uint32_t count)
{
    return wire::Writer().fixed(Bytes(file.begin(), file.end())).u32(offset).u32(count).u32(0).bytes();
}

Bytes readdir_args(const Handle &dir, std::uint32_t count)
{
    return wire::Writer().fixed(Bytes(dir.begin(), dir.end())).u32(0).u32(count).bytes();
}

// The size in a LOOKUP's attributes: after the status, the handle and
// five words of fattr.
std::uint32_t size_in_diropres(const std::optional<wire::Reply> &reply)
{
    if (!reply || reply->results.size() < 60)
        return ~0u;
    const Bytes &r = reply->results;
    return (std::uint32_t{r[56]} << 24) | (std::uint32_t{r[57]} << 16) | (std::uint32_t{r[58]} << 8) | r[59];
}

// READ's data: after the status and the 68 bytes of attributes.
std::string read_data(const std::optional<wire::Reply> &reply)
{
    if (!reply || reply->results.size() < 76)
        return "";
    const Bytes &r = reply->results;
    const std::size_t length = (std::size_t{r[72]} << 24) | (std::size_t{r[73]} << 16) | (std::size_t{r[74]} << 8) | r[75];
    if (r.size() < 76 + length)
        return "";
    return std::string(r.begin() + 76, r.begin() + 76 + static_cast<std::ptrdiff_t>(length));
}

// Each call the owner makes hot, then asked as someone the kernel refuses.
TEST_F(Nfs2dHotDatagrams, HotAnswersActAsTheCaller)
{
    ASSERT_NO_FATAL_FAILURE(make_alices_tree());

    struct Case {
        const char *what;
        Proc proc;
        Bytes args;
    };
    const std::vector<Case> cases = {
        {"LOOKUP in a directory bob may not search", LOOKUP, dirop_args(alices_dir, "file")},
        {"LOOKUP of a missing name there", LOOKUP, dirop_args(alices_dir, "missing")},
        {"READ of a file bob may not read", READ, read_args(alices_file, 0, 64)},
        {"READDIR of a directory bob may not read", READDIR, readdir_args(alices_dir, 1024)},
    };
    for (int round = 0; round < 3; ++round)
        for (const Case &c : cases) {
            for (int i = 0; i < kWarm; ++i)
                ASSERT_TRUE(nfs_status(as(kAlice, c.proc, c.args)).has_value()) << c.what;
            EXPECT_EQ(nfs_status(as(kBob, c.proc, c.args)), std::optional<std::uint32_t>(nfs2::NFSERR_ACCES))
                << c.what << ", round " << round;
        }
    EXPECT_EQ(read_data(as(kAlice, READ, read_args(alices_file, 0, 64))), "hers\n");

    // Permission taken away on the host is refused at once.
    ASSERT_EQ(chmod("/export/data/alices", 0755), 0);
    ASSERT_EQ(chmod("/export/data/alices/file", 0644), 0);
    for (int i = 0; i < kWarm; ++i) {
        ASSERT_EQ(nfs_status(as(kBob, LOOKUP, dirop_args(alices_dir, "file"))), std::optional<std::uint32_t>(nfs2::NFS_OK));
        ASSERT_EQ(read_data(as(kBob, READ, read_args(alices_file, 0, 64))), "hers\n");
    }
    ASSERT_EQ(chmod("/export/data/alices/file", 0600), 0);
    ASSERT_EQ(chmod("/export/data/alices", 0700), 0);
    for (const Case &c : cases)
        EXPECT_EQ(nfs_status(as(kBob, c.proc, c.args)), std::optional<std::uint32_t>(nfs2::NFSERR_ACCES))
            << c.what << " after the host took the permission away";
}

// Hot answers follow what the host changes behind the daemon's back: new
// content, a file replaced or removed, a directory removed.
TEST_F(Nfs2dHotDatagrams, HotAnswersFollowChangesOnTheHost)
{
    sandbox::make_dirs("/export/data/dir");
    sandbox::write_file("/export/data/dir/file", "one\n");
    start();
    RawUdp udp("127.0.0.1", daemon.nfs_port);
    auto call = [&](Proc proc, const Bytes &args) { return udp.call(100003, 2, proc, args, unix_cred(0, 0)); };
    auto found_dir = call(LOOKUP, dirop_args(root, "dir"));
    ASSERT_EQ(nfs_status(found_dir), std::optional<std::uint32_t>(nfs2::NFS_OK));
    const Handle dir = handle_of(found_dir->results, 4);
    auto found_file = call(LOOKUP, dirop_args(dir, "file"));
    ASSERT_EQ(nfs_status(found_file), std::optional<std::uint32_t>(nfs2::NFS_OK));
    Handle file = handle_of(found_file->results, 4);
    auto warm = [&] {
        for (int i = 0; i < kWarm; ++i) {
            ASSERT_TRUE(nfs_status(call(LOOKUP, dirop_args(dir, "file"))).has_value());
            ASSERT_TRUE(nfs_status(call(READ, read_args(file, 0, 64))).has_value());
            ASSERT_TRUE(nfs_status(call(READDIR, readdir_args(dir, 1024))).has_value());
            ASSERT_TRUE(nfs_status(call(GETATTR, fh_args(file))).has_value());
        }
    };
    warm();
    EXPECT_EQ(read_data(call(READ, read_args(file, 0, 64))), "one\n");
    sandbox::append_file("/export/data/dir/file", "more\n");
    EXPECT_EQ(read_data(call(READ, read_args(file, 0, 64))), "one\nmore\n");

    // Replaced by another file under the same name: the old one is gone.
    warm();
    sandbox::write_file("/export/data/dir/file", "two, longer\n");
    EXPECT_EQ(nfs_status(call(READ, read_args(file, 0, 64))), std::optional<std::uint32_t>(nfs2::NFSERR_STALE));
    found_file = call(LOOKUP, dirop_args(dir, "file"));
    ASSERT_EQ(nfs_status(found_file), std::optional<std::uint32_t>(nfs2::NFS_OK));
    EXPECT_NE(handle_of(found_file->results, 4), file);
    EXPECT_EQ(size_in_diropres(found_file), 12u) << "the attributes are the new file's";
    file = handle_of(found_file->results, 4);
    EXPECT_EQ(read_data(call(READ, read_args(file, 0, 64))), "two, longer\n");

    warm();
    ASSERT_EQ(unlink("/export/data/dir/file"), 0);
    EXPECT_EQ(nfs_status(call(READ, read_args(file, 0, 64))), std::optional<std::uint32_t>(nfs2::NFSERR_STALE));
    EXPECT_EQ(nfs_status(call(GETATTR, fh_args(file))), std::optional<std::uint32_t>(nfs2::NFSERR_STALE));
    EXPECT_EQ(nfs_status(call(LOOKUP, dirop_args(dir, "file"))), std::optional<std::uint32_t>(nfs2::NFSERR_NOENT));

    for (int i = 0; i < kWarm; ++i) {
        ASSERT_EQ(nfs_status(call(READDIR, readdir_args(dir, 1024))), std::optional<std::uint32_t>(nfs2::NFS_OK));
        ASSERT_TRUE(nfs_status(call(LOOKUP, dirop_args(dir, "file"))).has_value());
    }
    ASSERT_EQ(rmdir("/export/data/dir"), 0);
    EXPECT_EQ(nfs_status(call(READDIR, readdir_args(dir, 1024))), std::optional<std::uint32_t>(nfs2::NFSERR_STALE));
    EXPECT_EQ(nfs_status(call(LOOKUP, dirop_args(dir, "file"))), std::optional<std::uint32_t>(nfs2::NFSERR_STALE));
    EXPECT_EQ(nfs_status(call(GETATTR, fh_args(dir))), std::optional<std::uint32_t>(nfs2::NFSERR_STALE));
}

// Callers who may and who may not, each from a socket of its own, all at
// once: every answer is the one for its caller, with its own xid.
TEST_F(Nfs2dHotDatagrams, CallersAtOnceEachGetTheirOwnAnswer)
{
    ASSERT_NO_FATAL_FAILURE(make_alices_tree());

    std::atomic<int> wrong{0}, asked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            const bool owner = t % 2 == 0;
            const std::uint32_t uid = owner ? kAlice : kBob;
            const std::uint32_t expected = owner ? nfs2::NFS_OK : nfs2::NFSERR_ACCES;
            RawUdp udp("127.0.0.1", daemon.nfs_port);
            for (int i = 0; i < 300; ++i) {
                const Bytes args = i % 3 == 0   ? dirop_args(alices_dir, "file")
                                   : i % 3 == 1 ? read_args(alices_file, 0, 64)
                                                : readdir_args(alices_dir, 1024);
                const Proc proc = i % 3 == 0 ? LOOKUP : i % 3 == 1 ? READ : READDIR;
                auto reply = udp.call(100003, 2, proc, args, unix_cred(uid, uid));
                ++asked;
                if (nfs_status(reply) != std::optional<std::uint32_t>(expected))
                    ++wrong;
                else if (owner && proc == READ && read_data(reply) != "hers\n")
                    ++wrong;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(asked.load(), 1800);
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
