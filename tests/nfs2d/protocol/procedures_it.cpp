// Every NFS version 2 procedure through nfs2d, each with its work done and
// its main error, in one table; ROOT and WRITECACHE; what version 2 cannot
// express; arguments that do not decode; and a retransmitted REMOVE, sent
// twice by hand over UDP, answered NFS_OK both times.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol_support.h"
#include "sandbox.h"

namespace {

using namespace proto;
using nfs2::Bytes;

class Nfs2dProcedures : public Nfs2dTest {
protected:
    void SetUp() override
    {
        sandbox::make_dirs("/export/data/dir/full");
        sandbox::write_file("/export/data/dir/full/inside", "x");
        sandbox::make_dirs("/export/data/empty");
        sandbox::write_file("/export/data/file", "0123456789");
        ASSERT_EQ(symlink("file", "/export/data/link"), 0);
        start(std::string(kExport) + " 127.0.0.1(rw,insecure,no_root_squash)\n");
    }
    Handle h(const std::string &path)
    {
        auto r = walk(*nfs, root, path);
        EXPECT_TRUE(r.ok()) << path << ": " << nfs2::status_name(r.status) << r.error;
        return r.handle;
    }
};

TEST_F(Nfs2dProcedures, EachProcedureDoesItsWorkAndAnswersItsMainError)
{
    const Handle file = h("file"), dir = h("dir"), link = h("link");
    ASSERT_FALSE(HasFailure());
    Handle stale = file;
    stale[20] ^= 0x5A;
    struct Case {
        const char *what;
        std::function<nfs2::Result()> call;
        std::uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"NULL", [&] { return nfs->null(); }, nfs2::NFS_OK},
        {"GETATTR", [&] { return nfs->getattr(file); }, nfs2::NFS_OK},
        {"GETATTR stale", [&] { return nfs->getattr(stale); }, nfs2::NFSERR_STALE},
        {"SETATTR mode", [&] { return nfs->setattr(file, {.mode = 0640}); }, nfs2::NFS_OK},
        {"SETATTR size of a directory", [&] { return nfs->setattr(dir, {.size = 0}); }, nfs2::NFSERR_ISDIR},
        {"LOOKUP", [&] { return nfs->lookup(dir, "full"); }, nfs2::NFS_OK},
        {"LOOKUP missing", [&] { return nfs->lookup(dir, "missing"); }, nfs2::NFSERR_NOENT},
        {"LOOKUP in a file", [&] { return nfs->lookup(file, "x"); }, nfs2::NFSERR_NOTDIR},
        {"READLINK", [&] { return nfs->readlink(link); }, nfs2::NFS_OK},
        {"READ", [&] { return nfs->read(file, 2, 4); }, nfs2::NFS_OK},
        {"READ a directory", [&] { return nfs->read(dir, 0, 100); }, nfs2::NFSERR_ISDIR},
        {"WRITE", [&] { return nfs->write(file, 10, Bytes{'a', 'b'}); }, nfs2::NFS_OK},
        {"WRITE a directory", [&] { return nfs->write(dir, 0, Bytes{'a'}); }, nfs2::NFSERR_ISDIR},
        {"WRITE past 4 GiB - 1", [&] { return nfs->write(file, 0xFFFFFFF0u, Bytes(100, 'z')); }, nfs2::NFSERR_FBIG},
        {"CREATE", [&] { return nfs->create(dir, "created", {.mode = 0600}); }, nfs2::NFS_OK},
        {"CREATE in a file", [&] { return nfs->create(file, "x"); }, nfs2::NFSERR_NOTDIR},
        {"REMOVE", [&] { return nfs->remove(dir, "created"); }, nfs2::NFS_OK},
        {"REMOVE missing", [&] { return nfs->remove(dir, "created"); }, nfs2::NFSERR_NOENT},
        {"RENAME", [&] { return nfs->rename(root, "empty", dir, "moved"); }, nfs2::NFS_OK},
        {"RENAME missing", [&] { return nfs->rename(root, "empty", dir, "again"); }, nfs2::NFSERR_NOENT},
        {"RENAME onto a full directory", [&] { return nfs->rename(dir, "moved", dir, "full"); }, nfs2::NFSERR_NOTEMPTY},
        {"LINK", [&] { return nfs->link(file, dir, "hard"); }, nfs2::NFS_OK},
        {"LINK onto a name taken", [&] { return nfs->link(file, dir, "hard"); }, nfs2::NFSERR_EXIST},
        {"SYMLINK", [&] { return nfs->symlink(dir, "soft", "../file"); }, nfs2::NFS_OK},
        {"SYMLINK onto a name taken", [&] { return nfs->symlink(dir, "soft", "x"); }, nfs2::NFSERR_EXIST},
        {"MKDIR", [&] { return nfs->mkdir(dir, "made", {.mode = 0750}); }, nfs2::NFS_OK},
        {"MKDIR onto a name taken", [&] { return nfs->mkdir(dir, "made"); }, nfs2::NFSERR_EXIST},
        {"RMDIR", [&] { return nfs->rmdir(dir, "made"); }, nfs2::NFS_OK},
        {"RMDIR a full directory", [&] { return nfs->rmdir(dir, "full"); }, nfs2::NFSERR_NOTEMPTY},
        {"RMDIR a file", [&] { return nfs->rmdir(dir, "hard"); }, nfs2::NFSERR_NOTDIR},
        {"READDIR", [&] { return nfs->readdir(dir, 0, 4096); }, nfs2::NFS_OK},
        {"READDIR of a file", [&] { return nfs->readdir(file, 0, 4096); }, nfs2::NFSERR_NOTDIR},
        {"STATFS", [&] { return nfs->statfs(root); }, nfs2::NFS_OK},
        {"STATFS stale", [&] { return nfs->statfs(stale); }, nfs2::NFSERR_STALE},
    };
    for (const Case &c : cases) EXPECT_TRUE(has_status(c.call(), c.expected)) << c.what;

    // What the calls left on the disk.
    struct stat st {};
    ASSERT_EQ(stat("/export/data/file", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(sandbox::read_file("/export/data/file").value_or(""), "0123456789ab");
    EXPECT_FALSE(sandbox::exists("/export/data/dir/created"));
    EXPECT_TRUE(sandbox::exists("/export/data/dir/moved"));
    EXPECT_FALSE(sandbox::exists("/export/data/dir/made"));
    char target[64] = {};
    EXPECT_EQ(readlink("/export/data/dir/soft", target, sizeof target - 1), 7);
    EXPECT_STREQ(target, "../file");

    // The results' contents.
    auto read = nfs->read(file, 2, 4);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(std::string(read.data.begin(), read.data.end()), "2345");
    EXPECT_EQ(read.attributes.size, 12u);
    EXPECT_EQ(nfs->readlink(link).text, "file");
    auto made = nfs->mkdir(dir, "with-mode", {.mode = 0750});
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made.attributes.type, 2u);
    EXPECT_EQ(made.attributes.mode & 07777, 0750u);
    EXPECT_EQ(made.attributes.mode & 0170000, 0040000u);
    auto created = nfs->create(dir, "sized", {.mode = 0604});
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(created.attributes.type, 1u);
    EXPECT_EQ(created.attributes.mode & 07777, 0604u);
    EXPECT_EQ(nfs2::hex(nfs->lookup(dir, "sized").handle), nfs2::hex(created.handle));
    // CREATE of an existing file with size 0 truncates it.
    ASSERT_TRUE(nfs->write(created.handle, 0, Bytes(100, 'q')).ok());
    auto again = nfs->create(dir, "sized", {.size = 0});
    ASSERT_TRUE(has_status(again, nfs2::NFS_OK));
    EXPECT_EQ(nfs2::hex(again.handle), nfs2::hex(created.handle));
    EXPECT_EQ(again.attributes.size, 0u);
    auto truncated = nfs->setattr(file, {.size = 4, .mtime = nfs2::Time{1000000000, 250000}});
    ASSERT_TRUE(truncated.ok());
    EXPECT_EQ(truncated.attributes.size, 4u);
    EXPECT_EQ(truncated.attributes.mtime.seconds, 1000000000u);
    EXPECT_EQ(truncated.attributes.mtime.useconds, 250000u);
    auto statfs = nfs->statfs(root);
    ASSERT_TRUE(statfs.ok());
    EXPECT_GT(statfs.tsize, 0u);
    EXPECT_LE(statfs.tsize, 8192u);
    EXPECT_GT(statfs.bsize, 0u);
    EXPECT_GE(statfs.blocks, statfs.bfree);
}

// ROOT and WRITECACHE take and give nothing; an unknown procedure is
// PROC_UNAVAIL.  Over UDP, by hand.
TEST_F(Nfs2dProcedures, RootAndWritecacheAnswerVoid)
{
    auto udp = RawUdp::reserved("127.0.0.1", daemon.nfs_port);
    ASSERT_TRUE(udp);
    for (std::uint32_t proc : {ROOT, WRITECACHE}) {
        auto reply = udp->call(100003, 2, proc, {}, unix_cred(0, 0));
        ASSERT_TRUE(reply) << proc;
        EXPECT_TRUE(reply->success()) << proc;
        EXPECT_TRUE(reply->results.empty()) << proc << ": " << wire::hex(reply->results);
    }
    for (std::uint32_t proc : {18u, 100u}) {
        auto reply = udp->call(100003, 2, proc, {}, unix_cred(0, 0));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->accept_stat, wire::PROC_UNAVAIL) << proc;
    }
    auto mount = RawUdp::reserved("127.0.0.1", daemon.mount_port);
    ASSERT_TRUE(mount);
    auto reply = mount->call(100005, 1, 6, {}, unix_cred(0, 0));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->accept_stat, wire::PROC_UNAVAIL);
}

// Sizes above 4 GiB - 1 are given as 4 GiB - 1, never wrapped; times carry
// microseconds below a million.
TEST_F(Nfs2dProcedures, WhatVersionTwoCannotExpressIsMappedSoundly)
{
    for (const auto &[name, size] : std::vector<std::pair<std::string, off_t>>{
             {"exactly", 0xFFFFFFFFLL}, {"above", 0x100000000LL + 5}, {"far-above", 0x500000000LL}}) {
        int fd = open(("/export/data/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
        auto found = nfs->lookup(root, name);
        ASSERT_TRUE(has_status(found, nfs2::NFS_OK)) << name;
        EXPECT_EQ(found.attributes.size, 0xFFFFFFFFu) << name;
        auto attr = nfs->getattr(found.handle);
        EXPECT_EQ(attr.attributes.size, 0xFFFFFFFFu) << name;
        EXPECT_LT(attr.attributes.mtime.useconds, 1000000u);
        EXPECT_LT(attr.attributes.atime.useconds, 1000000u);
        EXPECT_LT(attr.attributes.ctime.useconds, 1000000u);
        // A write whose end passes 4 GiB - 1 is refused, one before is not.
        EXPECT_TRUE(has_status(nfs->write(found.handle, 0xFFFFFFFFu, Bytes{'x'}), nfs2::NFSERR_FBIG)) << name;
    }
    auto near = nfs->create(root, "near-end");
    ASSERT_TRUE(near.ok());
    auto wrote = nfs->write(near.handle, 0xFFFFFFFEu, Bytes{'y'});
    ASSERT_TRUE(has_status(wrote, nfs2::NFS_OK));
    EXPECT_EQ(wrote.attributes.size, 0xFFFFFFFFu);
    struct stat st {};
    ASSERT_EQ(stat("/export/data/near-end", &st), 0);
    EXPECT_EQ(st.st_size, 0xFFFFFFFFLL);
}

// Arguments that end early, or carry more than their bounds, answer
// GARBAGE_ARGS; the daemon lives on.
TEST_F(Nfs2dProcedures, ArgumentsThatDoNotDecodeAreGarbage)
{
    const Handle file = h("file");
    const Bytes fh(file.begin(), file.end());
    auto udp = RawUdp::reserved("127.0.0.1", daemon.nfs_port);
    ASSERT_TRUE(udp);
    struct Case {
        const char *what;
        std::uint32_t proc;
        Bytes args;
    };
    wire::Writer oversized_write;
    oversized_write.fixed(fh).u32(0).u32(0).u32(0).opaque(Bytes(8193, 'x'));
    wire::Writer huge_name;
    huge_name.fixed(fh).u32(0x7FFFFFFF);
    wire::Writer long_path;
    long_path.fixed(fh).string("s").string(std::string(1025, 'p'));
    unset_sattr(long_path);
    const std::vector<Case> cases = {
        {"GETATTR with half a handle", GETATTR, Bytes(fh.begin(), fh.begin() + 16)},
        {"GETATTR with nothing", GETATTR, {}},
        {"LOOKUP without its name", LOOKUP, fh},
        {"LOOKUP with a name longer than the datagram", LOOKUP, huge_name.bytes()},
        {"READ without its count", READ, wire::Writer().fixed(fh).u32(0).bytes()},
        {"WRITE of 8193 bytes", WRITE, oversized_write.bytes()},
        {"SETATTR without its sattr", SETATTR, fh},
        {"SYMLINK with a 1025-byte path", SYMLINK, long_path.bytes()},
        {"READDIR without its count", READDIR, wire::Writer().fixed(fh).u32(0).bytes()},
    };
    for (const Case &c : cases) {
        auto reply = udp->call(100003, 2, c.proc, c.args, unix_cred(0, 0));
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->reply_stat, 0u) << c.what;
        EXPECT_EQ(reply->accept_stat, wire::GARBAGE_ARGS) << c.what;
    }
    // A name of 256 bytes passes filename's bound of 255: refused by the
    // decoder or as too long, never made.
    for (std::uint32_t proc : {LOOKUP, CREATE, MKDIR}) {
        wire::Writer w;
        w.fixed(Bytes(root.begin(), root.end())).string(std::string(256, 'n'));
        if (proc != LOOKUP) unset_sattr(w);
        auto reply = udp->call(100003, 2, proc, w.bytes(), unix_cred(0, 0));
        ASSERT_TRUE(reply) << proc;
        bool refused = reply->accept_stat == wire::GARBAGE_ARGS ||
                       nfs_status(reply) == std::optional<std::uint32_t>(nfs2::NFSERR_NAMETOOLONG);
        EXPECT_TRUE(refused) << "procedure " << proc << ": " << wire::hex(reply->results);
    }
    auto mount = RawUdp::reserved("127.0.0.1", daemon.mount_port);
    ASSERT_TRUE(mount);
    auto reply = mount->call(100005, 1, MNT, wire::Writer().u32(2000).raw(std::string(2000, '/')).bytes(),
                             unix_cred(0, 0));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->accept_stat, wire::GARBAGE_ARGS);
    EXPECT_TRUE(has_status(nfs->getattr(file), nfs2::NFS_OK));
}

// A REMOVE sent twice with the same xid from the same address and port
// gets the first reply again (NFS_OK), not a second execution (NOENT);
// the same arguments under a new xid, or from another port, are new calls.
// So is a retransmitted CREATE of a name that exists by then, and a
// retransmitted MKDIR.
TEST_F(Nfs2dProcedures, RetransmittedRemoveIsAnsweredOkTwice)
{
    auto udp = RawUdp::reserved("127.0.0.1", daemon.nfs_port);
    ASSERT_TRUE(udp);
    const auto cred = unix_cred(0, 0);
    auto once = [&](std::uint32_t xid, std::uint32_t proc, const Bytes &args) {
        EXPECT_TRUE(udp->send(wire::build_call(xid, 100003, 2, proc, args, cred)));
        return nfs_status(udp->reply_to(xid));
    };
    const std::optional<std::uint32_t> ok(0), noent(nfs2::NFSERR_NOENT), exist(nfs2::NFSERR_EXIST);

    sandbox::write_file("/export/data/victim", "x");
    const Bytes remove = dirop_args(root, "victim");
    std::uint32_t xid = udp->next_xid();
    EXPECT_EQ(once(xid, REMOVE, remove), ok);
    EXPECT_FALSE(sandbox::exists("/export/data/victim"));
    EXPECT_EQ(once(xid, REMOVE, remove), ok) << "the retransmission was executed again";
    EXPECT_EQ(once(xid, REMOVE, remove), ok);
    EXPECT_EQ(once(udp->next_xid(), REMOVE, remove), noent) << "a new xid is a new call";
    auto other = RawUdp::reserved("127.0.0.1", daemon.nfs_port);
    ASSERT_TRUE(other);
    other->send(wire::build_call(xid, 100003, 2, REMOVE, remove, cred));
    EXPECT_EQ(nfs_status(other->reply_to(xid)), noent) << "another port is another client";

    wire::Writer create;
    create.fixed(Bytes(root.begin(), root.end())).string("made");
    unset_sattr(create);
    xid = udp->next_xid();
    EXPECT_EQ(once(xid, CREATE, create.bytes()), ok);
    wire::Writer mkdir;
    mkdir.fixed(Bytes(root.begin(), root.end())).string("made-dir");
    unset_sattr(mkdir);
    std::uint32_t mkdir_xid = udp->next_xid();
    EXPECT_EQ(once(mkdir_xid, MKDIR, mkdir.bytes()), ok);
    EXPECT_EQ(once(mkdir_xid, MKDIR, mkdir.bytes()), ok) << "MKDIR retransmitted answered EEXIST";
    EXPECT_EQ(once(udp->next_xid(), MKDIR, mkdir.bytes()), exist);
    // A burst of retransmissions of one RMDIR while it runs: all NFS_OK.
    std::uint32_t rmdir_xid = udp->next_xid();
    const Bytes rmdir = dirop_args(root, "made-dir");
    for (int i = 0; i < 5; ++i) udp->send(wire::build_call(rmdir_xid, 100003, 2, RMDIR, rmdir, cred));
    for (int i = 0; i < 5; ++i) {
        auto reply = udp->reply_to(rmdir_xid, 3000);
        if (!reply) break;   // a retransmission seen while the call runs may be dropped
        EXPECT_EQ(nfs_status(reply), ok) << "reply " << i;
    }
    EXPECT_FALSE(sandbox::exists("/export/data/made-dir"));
}

} // namespace
