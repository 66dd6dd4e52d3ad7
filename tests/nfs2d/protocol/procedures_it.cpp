// Every NFS version 2 procedure through nfs2d, each with its work done and
// its main error, in one table; ROOT and WRITECACHE; what version 2 cannot
// express; arguments that do not decode; and a retransmitted REMOVE, sent
// twice by hand over UDP, answered NFS_OK both times.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <sys/mount.h>
#include <sys/socket.h>

#include "protocol_support.h"
#include "sandbox.h"

namespace {

using namespace proto;
using nfs2::Bytes;

// Builds a small tree on the host before a test, starts the daemon over it, and lets the test act
// through handles that h() resolves below the export's root. Most checks come in two halves: the
// status or attributes of the reply, then the state of the same file seen through host calls such
// as stat and readlink. The tree must exist before start(). Calls go through the libnfs client
// where it can express them; raw TCP and UDP calls serve for exact xids, record fragments and
// arguments that are wrong on purpose.
class Nfs2dProcedures : public Nfs2dTest {
protected:
    // Each entry has a part in the tests: "full" holds a file so that it can be neither removed
    // nor replaced, "empty" is there to be renamed, "file" has ten bytes so that offsets are easy
    // to count, and "link" holds the text "file". If the symlink fails, the ASSERT leaves before
    // start() and gtest does not run the test body.
    void SetUp() override
    {
        sandbox::make_dirs("/export/data/dir/full");
        sandbox::write_file("/export/data/dir/full/inside", "x");
        sandbox::make_dirs("/export/data/empty");
        sandbox::write_file("/export/data/file", "0123456789");
        ASSERT_EQ(symlink("file", "/export/data/link"), 0);
        // no_root_squash lets uid 0 act as root on the export; without it the SETATTR that gives a
        // file to another owner and group would be refused.
        start(std::string(kExport) + " 127.0.0.1(rw,insecure,no_root_squash)\n");
    }
    // A gtest ASSERT needs a function that returns void, so a failed walk is only recorded here
    // and the handle is returned all the same. That is why tests follow their calls with
    // ASSERT_FALSE(HasFailure()), which stops them before they use a handle that names nothing.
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
    // XOR with a nonzero value is sure to change the byte, while the handle keeps its length. It
    // therefore still decodes, and the answer must be NFSERR_STALE and not GARBAGE_ARGS.
    Handle stale = file;
    stale[20] ^= 0x5A;
    // The call is kept as a closure so that it runs when the loop reaches its row, not while the
    // table is built; the rows depend on that.
    struct Case {
        const char *what;
        std::function<nfs2::Result()> call;
        std::uint32_t expected;
    };
    // The order of the rows matters, as they share one tree. CREATE makes "created", the first
    // REMOVE takes it and the second finds nothing; RENAME moves "empty" away, so its repeat gets
    // NOENT; LINK makes "hard", which the next row finds taken and RMDIR later refuses as a file.
    // The WRITE at offset 10 appends to the ten bytes of "file". The WRITE of 100 bytes at
    // 0xFFFFFFF0 would end at 4294967380, above the limit of 4294967295. A row put in between can
    // change the answers below it.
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
        {"LINK of a directory", [&] { return nfs->link(dir, root, "dir-link"); }, nfs2::NFSERR_PERM},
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
    // Two links are the file's own name and "hard"; the LINK onto the taken name and the other
    // refused calls must have added none.
    EXPECT_EQ(st.st_nlink, 2u);
    // The ten bytes from SetUp with "ab" at offset 10, and nothing of the refused WRITE near 4
    // GiB.
    EXPECT_EQ(sandbox::read_file("/export/data/file").value_or(""), "0123456789ab");
    EXPECT_FALSE(sandbox::exists("/export/data/dir/created"));
    // Still there because the RENAME onto the full directory was refused: a failed rename must
    // leave its source in place.
    EXPECT_TRUE(sandbox::exists("/export/data/dir/moved"));
    EXPECT_FALSE(sandbox::exists("/export/data/dir/made"));
    char target[64] = {};
    // readlink returns the length and writes no terminator. "../file" has 7 characters, and the
    // zeroed buffer with one byte held back ends the string for the comparison below.
    EXPECT_EQ(readlink("/export/data/dir/soft", target, sizeof target - 1), 7);
    EXPECT_STREQ(target, "../file");

    // One file, one handle: its second name gives the same.
    auto second_name = nfs->lookup(dir, "hard");
    ASSERT_TRUE(second_name.ok());
    EXPECT_EQ(nfs2::hex(second_name.handle), nfs2::hex(file));

    // The results' contents.
    auto read = nfs->read(file, 2, 4);
    ASSERT_TRUE(read.ok());
    // Four bytes from offset 2 of "0123456789ab" are "2345". The size checked next is that of the
    // whole file, 12, not of the piece read.
    EXPECT_EQ(std::string(read.data.begin(), read.data.end()), "2345");
    EXPECT_EQ(read.attributes.size, 12u);
    EXPECT_EQ(nfs->readlink(link).text, "file");
    auto made = nfs->mkdir(dir, "with-mode", {.mode = 0750});
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made.attributes.type, 2u);
    EXPECT_EQ(made.attributes.mode & 07777, 0750u);
    // A version 2 mode carries the file type in its high bits as well as in the type field, so
    // both must say directory: type 2 and 0040000.
    EXPECT_EQ(made.attributes.mode & 0170000, 0040000u);
    auto created = nfs->create(dir, "sized", {.mode = 0604});
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(created.attributes.type, 1u);
    EXPECT_EQ(created.attributes.mode & 07777, 0604u);
    EXPECT_EQ(nfs2::hex(nfs->lookup(dir, "sized").handle), nfs2::hex(created.handle));
    // The modes asked for, whatever umask the daemon was started with.
    EXPECT_EQ(nfs->create(dir, "shared", {.mode = 0666}).attributes.mode & 07777, 0666u);
    // A umask of 022 left in force would give 0755 here and 0644 for the file above.
    EXPECT_EQ(nfs->mkdir(dir, "open", {.mode = 0777}).attributes.mode & 07777, 0777u);
    // CREATE of an existing file with size 0 truncates it.
    ASSERT_TRUE(nfs->write(created.handle, 0, Bytes(100, 'q')).ok());
    auto again = nfs->create(dir, "sized", {.size = 0});
    ASSERT_TRUE(has_status(again, nfs2::NFS_OK));
    // The same handle shows that the file was truncated in place, not replaced by a new one under
    // the old name.
    EXPECT_EQ(nfs2::hex(again.handle), nfs2::hex(created.handle));
    EXPECT_EQ(again.attributes.size, 0u);
    // Cutting the file from 12 bytes to 4 itself sets the mtime to the present, so the time asked
    // for survives only if it is applied after the size. One call that sets both checks that
    // order.
    auto truncated = nfs->setattr(file, {.size = 4, .mtime = nfs2::Time{1000000000, 250000}});
    ASSERT_TRUE(truncated.ok());
    EXPECT_EQ(truncated.attributes.size, 4u);
    EXPECT_EQ(truncated.attributes.mtime.seconds, 1000000000u);
    EXPECT_EQ(truncated.attributes.mtime.useconds, 250000u);
    auto statfs = nfs->statfs(root);
    ASSERT_TRUE(statfs.ok());
    EXPECT_GT(statfs.tsize, 0u);
    // 8192 bytes is the most data one version 2 READ or WRITE carries, so a larger preferred
    // transfer size would invite calls that cannot be served.
    EXPECT_LE(statfs.tsize, 8192u);
    EXPECT_GT(statfs.bsize, 0u);
    EXPECT_GE(statfs.blocks, statfs.bfree);
}

// Edges of the procedures: CREATE makes regular files only, whatever type
// its mode asks for; READLINK of a text longer than version 2 carries;
// names of exactly 255 bytes; READ past the end; READDIR's fileids are
// GETATTR's; SETATTR of owner and group by root.
TEST_F(Nfs2dProcedures, EdgesOfTheProcedures)
{
    const Handle dir = h("dir");
    ASSERT_FALSE(HasFailure());
    // The high octal digits of each mode ask for a type other than a regular file: 0020000 a
    // character device, 0060000 a block device, 0010000 a fifo, 0140000 a socket and 0040000 a
    // directory.
    for (const auto &[name, mode] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"char", 0020644}, {"block", 0060644}, {"fifo", 0010644}, {"socket", 0140644}, {"dir", 0040755}}) {
        auto made = nfs->create(dir, "as-" + name, {.mode = mode, .size = (8u << 8) | 1u});
        ASSERT_TRUE(made.answered) << name << ": " << made.error;
        struct stat st {};
        // Two outcomes pass: a regular file was made, or the call was refused and left no name
        // behind. lstat looks at the name itself, so a symlink would not be taken for its target.
        if (made.status == nfs2::NFS_OK) {
            EXPECT_EQ(made.attributes.type, 1u) << name;
            ASSERT_EQ(lstat(("/export/data/dir/as-" + name).c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << name << ": mode " << std::oct << st.st_mode;
        } else {
            EXPECT_NE(lstat(("/export/data/dir/as-" + name).c_str(), &st), 0) << name << " refused, yet made";
        }
    }

    // Version 2 carries a path of at most 1024 bytes, yet Linux allows a longer link text, so a
    // link of 2000 bytes can only be made on the host. READLINK may answer with an error or with a
    // shorter text, but it must answer.
    const std::string long_text(2000, 't');
    ASSERT_EQ(symlink(long_text.c_str(), "/export/data/dir/long-link"), 0);
    auto long_link = nfs->lookup(dir, "long-link");
    ASSERT_TRUE(has_status(long_link, nfs2::NFS_OK));
    auto text = nfs->readlink(long_link.handle);
    ASSERT_TRUE(text.answered) << text.error;
    if (text.status == nfs2::NFS_OK) {
        EXPECT_LE(text.text.size(), 1024u);
    }

    const std::string longest(255, 'L');
    {
        // Made on the host, so that the LOOKUP is tried on a name that did not come through the
        // daemon; the CREATE of 255 times 'M' tries the other direction.
        int fd = open(("/export/data/dir/" + longest).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "255\n", 4), 4);
        close(fd);
    }
    auto found = nfs->lookup(dir, longest);
    ASSERT_TRUE(has_status(found, nfs2::NFS_OK));
    EXPECT_TRUE(has_status(nfs->create(dir, std::string(255, 'M')), nfs2::NFS_OK));

    // The file holds four bytes, "255\n". A READ from offset 1000 is a success with no data, which
    // is how a version 2 client learns of the end; a READ from offset 2 gives the last two bytes,
    // "5\n".
    auto past = nfs->read(found.handle, 1000, 100);
    ASSERT_TRUE(has_status(past, nfs2::NFS_OK));
    EXPECT_TRUE(past.data.empty());
    auto tail = nfs->read(found.handle, 2, 100);
    ASSERT_TRUE(has_status(tail, nfs2::NFS_OK));
    EXPECT_EQ(std::string(tail.data.begin(), tail.data.end()), "5\n");

    auto listing = nfs->list(dir, 8192);
    ASSERT_TRUE(listing.answered) << listing.error;
    for (const auto &e : listing.entries) {
        if (e.name == "." || e.name == "..") continue;
        auto each = nfs->lookup(dir, e.name);
        ASSERT_TRUE(has_status(each, nfs2::NFS_OK)) << e.name;
        // Clients show the fileid as the inode number, so a listing and a LOOKUP that disagree
        // would make one file look like two.
        EXPECT_EQ(each.attributes.fileid, e.fileid) << e.name;
    }

    // Over UDP, asking for more than 8 KiB of a file or of a listing gets
    // at most 8 KiB, which one datagram carries.
    for (int i = 0; i < 600; ++i) sandbox::write_file("/export/data/dir/many-" + std::to_string(i), "");
    sandbox::write_file("/export/data/dir/big", std::string(20000, 'b'));
    auto big = nfs->lookup(dir, "big");
    ASSERT_TRUE(big.ok());
    auto udp = RawUdp::reserved("127.0.0.1", daemon.nfs_port);
    ASSERT_TRUE(udp);
    wire::Writer large_read;
    // READ's arguments are the handle, the offset, the count and a total count that the protocol
    // leaves unused.
    large_read.fixed(Bytes(big.handle.begin(), big.handle.end())).u32(0).u32(60000).u32(60000);
    auto read_reply = udp->call(100003, 2, READ, large_read.bytes(), unix_cred(0, 0));
    ASSERT_EQ(nfs_status(read_reply), std::optional<std::uint32_t>(0));
    // Skips to the data: 4 bytes of status, then the attributes of 17 words, which are 11 single
    // fields and three times of two words each.
    wire::Reader data(read_reply->results, 4 + 17 * 4);
    EXPECT_LE(data.opaque().size(), 8192u);
    wire::Writer large_listing;
    // The 600 names are more than one reply holds. An entry such as "many-599" takes 24 bytes: a
    // marker, the fileid, the name's length, 8 bytes of name and the cookie. That makes 14400
    // bytes, well over 8192.
    large_listing.fixed(Bytes(dir.begin(), dir.end())).u32(0).u32(60000);
    auto listing_reply = udp->call(100003, 2, READDIR, large_listing.bytes(), unix_cred(0, 0));
    ASSERT_EQ(nfs_status(listing_reply), std::optional<std::uint32_t>(0));
    // The 4 added bytes are the status word, which stands before the listing and is not part of
    // its count.
    EXPECT_LE(listing_reply->results.size(), 8192u + 4u);
    // A listing's entries and its end fit in the count asked for.
    for (std::uint32_t count : {40u, 100u, 333u, 1000u}) {
        wire::Writer piece;
        piece.fixed(Bytes(dir.begin(), dir.end())).u32(0).u32(count);
        auto reply = udp->call(100003, 2, READDIR, piece.bytes(), unix_cred(0, 0));
        ASSERT_EQ(nfs_status(reply), std::optional<std::uint32_t>(0)) << count;
        EXPECT_LE(reply->results.size() - 4, count) << count;
        // An empty listing is 12 bytes long: the status, the marker that no entry follows and the
        // end flag. More than that means at least one entry, without which a client could not move
        // on. Even 40 bytes have room, as an entry with a one-letter name takes 20 and the end 8.
        EXPECT_GT(reply->results.size(), 12u) << count << ": no entry";
    }

    auto owned = nfs->setattr(found.handle, {.uid = kAlice, .gid = kStaff});
    ASSERT_TRUE(has_status(owned, nfs2::NFS_OK));
    EXPECT_EQ(owned.attributes.uid, kAlice);
    EXPECT_EQ(owned.attributes.gid, kStaff);
    struct stat st {};
    ASSERT_EQ(stat(("/export/data/dir/" + longest).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kAlice);
    EXPECT_EQ(st.st_gid, kStaff);
}

// A full file system answers NFSERR_NOSPC, the errno it gave.
TEST_F(Nfs2dProcedures, FullFileSystemAnswersNospc)
{
    sandbox::make_dirs("/export/small");
    // Mounted before the reload, so that the new export line is read with the small file system
    // already in place over the directory.
    ASSERT_EQ(mount("tmpfs", "/export/small", "tmpfs", 0, "size=64k"), 0);
    ASSERT_TRUE(nfs2d_test::reload(daemon, std::string(kExport) + " 127.0.0.1(rw,insecure,no_root_squash)\n"
                                           "/export/small 127.0.0.1(rw,insecure,no_root_squash)\n"));
    Handle small = mnt("/export/small");
    auto made = nfs->create(small, "filler");
    ASSERT_TRUE(made.ok());
    std::uint32_t status = nfs2::NFS_OK;
    // 64 KiB hold at most eight pieces of 8192 bytes, so the ninth WRITE must fail at the latest.
    // The bound of 1 MiB only ends the loop if the daemon never reports the full disk; the status
    // is then still NFS_OK and the check below fails.
    for (std::uint32_t at = 0; at < 1024 * 1024 && status == nfs2::NFS_OK; at += 8192) {
        auto wrote = nfs->write(made.handle, at, Bytes(8192, 'f'));
        ASSERT_TRUE(wrote.answered) << wrote.error;
        status = wrote.status;
    }
    EXPECT_EQ(status, nfs2::NFSERR_NOSPC) << nfs2::status_name(status);
}

// Over TCP: a call split into two record fragments is one call; two calls
// written at once get two replies; credentials with more than 16 groups are
// refused, not read past.
TEST_F(Nfs2dProcedures, TcpRecordsAndCredentials)
{
    const Handle file = h("file");
    ASSERT_FALSE(HasFailure());
    wire::Tcp tcp("127.0.0.1", daemon.nfs_tcp_port);
    ASSERT_TRUE(tcp.ok());
    // Writes straight to the socket, so that the test sets the record marks itself. MSG_NOSIGNAL
    // turns a connection closed by the daemon into a failed send instead of a SIGPIPE that would
    // end the test program.
    auto send_all = [&](const Bytes &bytes) {
        return ::send(tcp.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    const Bytes call = wire::build_call(7001, 100003, 2, GETATTR, fh_args(file), unix_cred(0, 0));
    const std::size_t half = call.size() / 2;
    wire::Writer split;
    // Each fragment starts with a word whose low 31 bits give its length and whose top bit marks
    // the last one. The bit is clear here and set on the second half, so the daemon must join the
    // two before it decodes the call.
    split.u32(static_cast<std::uint32_t>(half)).raw(Bytes(call.begin(), call.begin() + static_cast<long>(half)));
    split.u32(0x80000000u | static_cast<std::uint32_t>(call.size() - half))
        .raw(Bytes(call.begin() + static_cast<long>(half), call.end()));
    ASSERT_TRUE(send_all(split.bytes()));
    auto record = tcp.receive_record(10000);
    ASSERT_TRUE(record);
    auto reply = wire::parse_reply(*record);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->xid, 7001u);
    EXPECT_EQ(nfs_status(reply), std::optional<std::uint32_t>(0));

    wire::Writer both;
    for (std::uint32_t xid : {7002u, 7003u}) {
        Bytes c = wire::build_call(xid, 100003, 2, xid == 7002u ? NULLPROC : GETATTR,
                                   xid == 7002u ? Bytes{} : fh_args(file), unix_cred(0, 0));
        both.u32(0x80000000u | static_cast<std::uint32_t>(c.size())).raw(c);
    }
    // With one send, both records may reach the daemon in a single read; bytes left over after the
    // first record must be kept as the start of the second.
    ASSERT_TRUE(send_all(both.bytes()));
    std::set<std::uint32_t> answered;
    for (int i = 0; i < 2; ++i) {
        auto r = tcp.receive_record(10000);
        ASSERT_TRUE(r) << "reply " << i;
        auto parsed = wire::parse_reply(*r);
        ASSERT_TRUE(parsed && parsed->success());
        answered.insert(parsed->xid);
    }
    // Collected as a set because replies on one connection may come in any order; the xid ties
    // each to its call.
    EXPECT_EQ(answered, (std::set<std::uint32_t>{7002u, 7003u}));

    // Clients that go away before their replies: the daemon lives on.
    for (int i = 0; i < 50; ++i) {
        wire::Tcp gone("127.0.0.1", daemon.nfs_tcp_port);
        ASSERT_TRUE(gone.ok());
        wire::Writer read;
        read.fixed(Bytes(file.begin(), file.end())).u32(0).u32(8192).u32(8192);
        ASSERT_TRUE(gone.send_record(wire::build_call(8000u + static_cast<std::uint32_t>(i), 100003, 2, READ,
                                                      read.bytes(), unix_cred(0, 0))));
        // Closed with the reply unread. A daemon that writes to such a connection gets SIGPIPE,
        // which ends a process by default. The calls on the first connection below show that it
        // still runs.
        gone.close();
    }
    std::vector<std::uint32_t> groups(17);
    for (std::uint32_t i = 0; i < 17; ++i) groups[i] = 100 + i;
    auto many = tcp.call(100003, 2, GETATTR, fh_args(file), 10000, unix_cred(kAlice, kAlice, groups));
    ASSERT_TRUE(many);
    EXPECT_FALSE(many->success()) << "17 groups taken";
    // AUTH_UNIX allows 16 groups. The same list cut from 17 to 16 must be taken, so the refusal
    // above was for the number and the limit is not one too low.
    auto sixteen = tcp.call(100003, 2, GETATTR, fh_args(file), 10000,
                            unix_cred(kAlice, kAlice, std::vector<std::uint32_t>(groups.begin(), groups.begin() + 16)));
    ASSERT_TRUE(sixteen);
    EXPECT_EQ(nfs_status(sixteen), std::optional<std::uint32_t>(0));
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
    // Version 2 numbers its procedures 0 to 17, so 18 is the first one past the end. For MOUNT
    // version 1, with 0 to 5, it is 6.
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
    // The three sizes tell clamping from cutting off the high bits: 0x100000005 cut to 32 bits
    // would be 5 and 0x500000000 would be 0, while 0xFFFFFFFF fits as it is.
    for (const auto &[name, size] : std::vector<std::pair<std::string, off_t>>{
             {"exactly", 0xFFFFFFFFLL}, {"above", 0x100000000LL + 5}, {"far-above", 0x500000000LL}}) {
        int fd = open(("/export/data/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Extending with ftruncate leaves a hole, so files of many gigabytes take almost no disk
        // space.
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
    // Offsets near 4 GiB never wrap to the start of the file.
    {
        int fd = open("/export/data/far-above", O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "START", 5, 0), 5);
        close(fd);
    }
    auto far = nfs->lookup(root, "far-above");
    ASSERT_TRUE(far.ok());
    // The range starts 4096 bytes below 4 GiB and asks for 8192. An offset that wrapped in 32 bits
    // would go on at byte 0 and bring "START" in the second half of the data. The file is 20 GiB
    // long, so the true range lies in its hole and reads as zeros. An error status is accepted
    // too.
    auto high = nfs->read(far.handle, 0xFFFFF000u, 8192);
    ASSERT_TRUE(high.answered) << high.error;
    if (high.status == nfs2::NFS_OK) {
        EXPECT_EQ(std::string(high.data.begin(), high.data.end()).find("START"), std::string::npos);
        EXPECT_EQ(high.data, Bytes(high.data.size(), 0)) << "a hole reads as zeros";
    }
    // The same span for a WRITE ends at 0x100001000, above the limit, and must be refused whole.
    // The host read that follows shows that no 'W' wrapped round onto the first bytes.
    EXPECT_TRUE(has_status(nfs->write(far.handle, 0xFFFFF000u, Bytes(8192, 'W')), nfs2::NFSERR_FBIG));
    {
        char start[6] = {};
        int fd = open("/export/data/far-above", O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pread(fd, start, 5, 0), 5);
        close(fd);
        EXPECT_STREQ(start, "START");
    }

    auto near = nfs->create(root, "near-end");
    ASSERT_TRUE(near.ok());
    // One byte at 0xFFFFFFFE makes the size 0xFFFFFFFF, the largest that version 2 can state. This
    // is the last offset at which a WRITE of one byte is allowed; the next one got NFSERR_FBIG
    // above.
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
    // Complete apart from its length: the handle, the three words that precede the data, and 8193
    // bytes, one more than the bound.
    oversized_write.fixed(fh).u32(0).u32(0).u32(0).opaque(Bytes(8193, 'x'));
    wire::Writer huge_name;
    // Claims a name of 2 GiB less one byte and sends none of it, so the decoder must hold the
    // length against its bound or the bytes left before it reads or allocates.
    huge_name.fixed(fh).u32(0x7FFFFFFF);
    wire::Writer long_path;
    long_path.fixed(fh).string("s").string(std::string(1025, 'p'));
    // The attributes that SYMLINK takes last are present, so the path of 1025 bytes, one over the
    // bound, is all that is wrong.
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
        // GARBAGE_ARGS is a state of an accepted call, so the reply status must be 0. A call that
        // was silently dropped fails the ASSERT above.
        EXPECT_EQ(reply->reply_stat, 0u) << c.what;
        EXPECT_EQ(reply->accept_stat, wire::GARBAGE_ARGS) << c.what;
    }
    // A name of 256 bytes passes filename's bound of 255: refused by the
    // decoder or as too long, never made.
    for (std::uint32_t proc : {LOOKUP, CREATE, MKDIR}) {
        wire::Writer w;
        w.fixed(Bytes(root.begin(), root.end())).string(std::string(256, 'n'));
        // CREATE and MKDIR take attributes after the name. Without them the call would be garbage
        // for being short, and the length of the name would not be tested.
        if (proc != LOOKUP) unset_sattr(w);
        auto reply = udp->call(100003, 2, proc, w.bytes(), unix_cred(0, 0));
        ASSERT_TRUE(reply) << proc;
        bool refused = reply->accept_stat == wire::GARBAGE_ARGS ||
                       nfs_status(reply) == std::optional<std::uint32_t>(nfs2::NFSERR_NAMETOOLONG);
        EXPECT_TRUE(refused) << "procedure " << proc << ": " << wire::hex(reply->results);
    }
    auto mount = RawUdp::reserved("127.0.0.1", daemon.mount_port);
    ASSERT_TRUE(mount);
    // Written by hand as a length and raw bytes. 2000 is a multiple of 4, so no padding is due,
    // and the only fault is a path above MOUNT's bound of 1024.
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
    // Sends the call once and waits for its reply: a copy of a request that
    // arrives after the reply went out gets that reply again, at once.
    auto once = [&](std::uint32_t xid, std::uint32_t proc, const Bytes &args) {
        EXPECT_TRUE(udp->send(wire::build_call(xid, 100003, 2, proc, args, cred)));
        return nfs_status(udp->reply_to(xid, 10000));
    };
    const std::optional<std::uint32_t> ok(0), noent(nfs2::NFSERR_NOENT), exist(nfs2::NFSERR_EXIST);

    sandbox::write_file("/export/data/victim", "x");
    const Bytes remove = dirop_args(root, "victim");
    std::uint32_t xid = udp->next_xid();
    EXPECT_EQ(once(xid, REMOVE, remove), ok);
    EXPECT_FALSE(sandbox::exists("/export/data/victim"));
    EXPECT_EQ(once(xid, REMOVE, remove), ok) << "the retransmission was executed again";
    EXPECT_EQ(once(xid, REMOVE, remove), ok);
    // NOENT here proves that the file is gone and that a REMOVE which does run says so; the
    // earlier NFS_OK answers must then have been the stored reply.
    EXPECT_EQ(once(udp->next_xid(), REMOVE, remove), noent) << "a new xid is a new call";
    auto other = RawUdp::reserved("127.0.0.1", daemon.nfs_port);
    ASSERT_TRUE(other);
    other->send(wire::build_call(xid, 100003, 2, REMOVE, remove, cred));
    EXPECT_EQ(nfs_status(other->reply_to(xid)), noent) << "another port is another client";

    // The same xid from the same port with other arguments is a new call
    // (a client that started again), run as such.
    sandbox::write_file("/export/data/first", "x");
    sandbox::write_file("/export/data/second", "x");
    xid = udp->next_xid();
    EXPECT_EQ(once(xid, REMOVE, dirop_args(root, "first")), ok);
    // If replies were remembered by address, port and xid alone, this would be answered with the
    // NFS_OK of "first" and nothing would be removed. The status cannot show the difference, so
    // the file is looked for on disk below.
    EXPECT_EQ(once(xid, REMOVE, dirop_args(root, "second")), ok);
    EXPECT_FALSE(sandbox::exists("/export/data/first"));
    EXPECT_FALSE(sandbox::exists("/export/data/second")) << "a new call under a reused xid was taken for a copy";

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
    // The same arguments under a new xid do run and find the name taken, so the NFS_OK just before
    // was the first reply repeated.
    EXPECT_EQ(once(udp->next_xid(), MKDIR, mkdir.bytes()), exist);
    // A burst of retransmissions of one RMDIR while it runs: all NFS_OK.
    std::uint32_t rmdir_xid = udp->next_xid();
    const Bytes rmdir = dirop_args(root, "made-dir");
    // Sent without waiting, so copies can arrive while the first is still being worked on. No
    // number of replies is required, but one with NOENT would mean that the RMDIR ran twice.
    for (int i = 0; i < 5; ++i) udp->send(wire::build_call(rmdir_xid, 100003, 2, RMDIR, rmdir, cred));
    for (int i = 0; i < 5; ++i) {
        auto reply = udp->reply_to(rmdir_xid, 3000);
        if (!reply) break;   // a retransmission seen while the call runs may be dropped
        EXPECT_EQ(nfs_status(reply), ok) << "reply " << i;
    }
    EXPECT_FALSE(sandbox::exists("/export/data/made-dir"));
}

} // namespace
