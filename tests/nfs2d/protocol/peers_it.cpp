// nfs2d through clients that no one here wrote: libnfs reads and writes,
// rpcinfo and showmount list what it offers, and tshark's dissector reads a
// whole session of both programs without a malformed item.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <sstream>

#include "protocol_support.h"
#include "sandbox.h"

namespace {

using namespace proto;
using nfs2::Bytes;

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Bytes pattern(std::size_t size, unsigned seed)
{
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 7) >> 3);
    return b;
}

class Nfs2dPeers : public Nfs2dTest {};

// rpcinfo -p: exactly version 2 of NFS and version 1 of MOUNT, each on UDP
// and TCP (rpcbind's DUMP: its GETPORT answers for any version); rpcinfo's
// NULL calls reach both over both; gone after SIGTERM.
TEST_F(Nfs2dPeers, RpcinfoShowsBothProgramsOnUdpAndTcp)
{
    start();
    auto listing = sandbox::run_command({"/usr/sbin/rpcinfo", "-p", "127.0.0.1"});
    ASSERT_EQ(listing.exit(), 0) << listing.err;
    std::set<std::string> seen;
    for (const std::string &line : lines_of(listing.out)) {
        std::istringstream words(line);
        std::string program, version, transport;
        unsigned port = 0;
        if (!(words >> program >> version >> transport >> port)) continue;
        if (program != "100003" && program != "100005") continue;
        seen.insert(program + " " + version + " " + transport);
        if (program == "100003") {
            EXPECT_EQ(port, 2049u) << line;   // the default NFS port
        } else {
            EXPECT_EQ(port, transport == "udp" ? daemon.mount_port : daemon.mount_tcp_port) << line;
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"100003 2 udp", "100003 2 tcp", "100005 1 udp", "100005 1 tcp"}))
        << listing.out;

    for (const char *transport : {"-u", "-t"}) {
        for (const auto &[program, version] : std::vector<std::pair<std::string, std::string>>{
                 {"100003", "2"}, {"100005", "1"}}) {
            auto ping = sandbox::run_command({"/usr/sbin/rpcinfo", transport, "127.0.0.1", program, version});
            EXPECT_EQ(ping.exit(), 0) << transport << " " << program << "\n" << ping.out << ping.err;
            EXPECT_NE(ping.out.find("ready and waiting"), std::string::npos) << ping.out;
        }
    }
    // Called at the host's own address (as selkd and PCs call it), the
    // replies come from that address: a connected socket takes no other.
    for (const char *address : {sandbox::kHostAddress, "127.0.0.1"}) {
        for (const auto &[port, program, version] : std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>>{
                 {daemon.nfs_port, 100003, 2}, {daemon.mount_port, 100005, 1}}) {
            RawUdp udp(address, port, address);
            ASSERT_TRUE(udp.ok());
            auto reply = udp.call(program, version, 0, {}, std::nullopt, 5000);
            EXPECT_TRUE(reply && reply->success()) << "NULL of " << program << " at " << address;
        }
    }
    // Version 3 is not served: the reply names version 2 as the only one.
    auto v3 = wire::Udp("127.0.0.1", daemon.nfs_port).call(100003, 3, 0, {}, 3000);
    ASSERT_TRUE(v3);
    EXPECT_EQ(v3->accept_stat, wire::PROG_MISMATCH);
    EXPECT_EQ(v3->low, 2u);
    EXPECT_EQ(v3->high, 2u);

    ASSERT_TRUE(nfs2d_test::stop(daemon)) << daemon.output();
    EXPECT_TRUE(nfs2d_test::registrations().empty());
}

// showmount -e lists the exports with their client words; showmount -a
// the mounts that MNT made, until UMNT and UMNTALL take them back.
TEST_F(Nfs2dPeers, ShowmountListsExportsAndMounts)
{
    sandbox::make_dirs("/export/data/sub");
    sandbox::make_dirs("/export/other");
    start(std::string(kExport) + " 127.0.0.1(rw,insecure) 127.0.0.9(rw,insecure) 10.1.0.0/16(ro)\n"
          "/export/other *(ro,insecure)\n");
    auto exports = sandbox::run_command({"/usr/sbin/showmount", "-e", "127.0.0.1"});
    ASSERT_EQ(exports.exit(), 0) << exports.err;
    std::map<std::string, std::string> listed;
    for (const std::string &line : lines_of(exports.out)) {
        std::istringstream words(line);
        std::string dir, clients;
        if (words >> dir >> clients && dir[0] == '/') listed[dir] = clients;
    }
    ASSERT_EQ(listed.size(), 2u) << exports.out;
    EXPECT_NE(listed[kExport].find("127.0.0.1"), std::string::npos) << exports.out;
    EXPECT_NE(listed[kExport].find("10.1.0.0/16"), std::string::npos) << exports.out;
    EXPECT_NE(listed[kExport].find("127.0.0.9"), std::string::npos) << exports.out;
    EXPECT_EQ(listed["/export/other"], "*") << exports.out;

    // The fixture's MNT of kExport is listed; a second MNT adds a line.
    auto mount = mount_as();
    ASSERT_TRUE(has_status(mount->mnt("/export/data/sub"), 0));
    auto mounts_of = [] {
        auto all = sandbox::run_command({"/usr/sbin/showmount", "-a", "127.0.0.1"});
        EXPECT_EQ(all.exit(), 0) << all.err;
        std::set<std::string> dirs;
        for (const std::string &line : lines_of(all.out)) {
            auto colon = line.rfind(':');
            if (colon != std::string::npos && colon + 1 < line.size() && line[colon + 1] == '/')
                dirs.insert(line.substr(colon + 1));
        }
        return dirs;
    };
    EXPECT_EQ(mounts_of(), (std::set<std::string>{kExport, "/export/data/sub"}));
    auto dump = mount->dump();
    ASSERT_TRUE(dump.answered) << dump.error;
    EXPECT_EQ(dump.mounts.size(), 2u);

    ASSERT_TRUE(mount->umnt("/export/data/sub").answered);
    EXPECT_EQ(mounts_of(), (std::set<std::string>{kExport}));

    // Another client's mount stays through this one's UMNTALL.
    RawUdp other("127.0.0.1", daemon.mount_port, "127.0.0.9");
    ASSERT_EQ(nfs_status(other.call(100005, 1, MNT, path_args("/export/data/sub"), unix_cred(0, 0))),
              std::optional<std::uint32_t>(0));
    EXPECT_EQ(mounts_of(), (std::set<std::string>{kExport, "/export/data/sub"}));
    ASSERT_TRUE(mount->umntall().answered);
    EXPECT_EQ(mounts_of(), (std::set<std::string>{"/export/data/sub"}));
    auto left = mount->dump();
    ASSERT_TRUE(left.answered);
    ASSERT_EQ(left.mounts.size(), 1u);
    EXPECT_NE(left.mounts[0].host.find("127.0.0.9"), std::string::npos) << left.mounts[0].host;
    ASSERT_TRUE(other.call(100005, 1, UMNTALL, {}, unix_cred(0, 0)));
    EXPECT_TRUE(mounts_of().empty());
}

// libnfs writes a file in 8 KiB pieces and reads it back; the bytes are
// those on disk, and a file written on the host reads the same through it.
TEST_F(Nfs2dPeers, LibnfsWritesAndReadsWholeFiles)
{
    add_users();
    sandbox::make_dirs(kExport);
    ASSERT_EQ(chown(kExport, kAlice, kAlice), 0);
    start();
    auto alice = nfs_as({kAlice, kAlice});
    auto made = alice->create(root, "written", {.mode = 0644});
    ASSERT_TRUE(has_status(made, nfs2::NFS_OK));
    EXPECT_EQ(made.attributes.uid, kAlice);
    EXPECT_EQ(made.attributes.type, 1u);

    Bytes content = pattern(3 * 8192 + 100, 1);
    for (std::size_t at = 0; at < content.size(); at += 8192) {
        Bytes piece(content.begin() + static_cast<long>(at),
                    content.begin() + static_cast<long>(std::min(content.size(), at + 8192)));
        auto wrote = alice->write(made.handle, static_cast<std::uint32_t>(at), piece);
        ASSERT_TRUE(has_status(wrote, nfs2::NFS_OK)) << "at " << at;
        EXPECT_EQ(wrote.attributes.size, at + piece.size());
    }
    auto on_disk = sandbox::read_file("/export/data/written");
    ASSERT_TRUE(on_disk);
    EXPECT_TRUE(*on_disk == std::string(content.begin(), content.end()));

    Bytes back;
    for (std::uint32_t at = 0;; at += 8192) {
        auto got = alice->read(made.handle, at, 8192);
        ASSERT_TRUE(has_status(got, nfs2::NFS_OK));
        EXPECT_LE(got.data.size(), 8192u);
        back.insert(back.end(), got.data.begin(), got.data.end());
        if (got.data.size() < 8192) break;
    }
    EXPECT_TRUE(back == content);

    Bytes host = pattern(20000, 2);
    sandbox::write_file("/export/data/from-host", std::string(host.begin(), host.end()));
    auto found = alice->lookup(root, "from-host");
    ASSERT_TRUE(has_status(found, nfs2::NFS_OK));
    EXPECT_EQ(found.attributes.size, host.size());
    auto part = alice->read(found.handle, 10000, 8192);
    ASSERT_TRUE(has_status(part, nfs2::NFS_OK));
    EXPECT_TRUE(part.data == Bytes(host.begin() + 10000, host.begin() + 18192));
    // A READ asking for more than 8 KiB gets at most 8 KiB.
    auto big = alice->read(found.handle, 0, 16384);
    ASSERT_TRUE(has_status(big, nfs2::NFS_OK));
    EXPECT_LE(big.data.size(), 8192u);

    // The same handle over UDP, by hand, gives the same attributes.
    auto udp = RawUdp::reserved("127.0.0.1", daemon.nfs_port);
    ASSERT_TRUE(udp);
    auto reply = udp->call(100003, 2, GETATTR, fh_args(found.handle), unix_cred(kAlice, kAlice));
    ASSERT_EQ(nfs_status(reply), std::optional<std::uint32_t>(0));
    wire::Reader in(reply->results);
    in.u32();
    std::uint32_t type = in.u32(), mode = in.u32();
    in.u32();
    std::uint32_t uid = in.u32();
    in.u32();
    std::uint32_t size = in.u32();
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(mode & 07777, found.attributes.mode & 07777);
    EXPECT_EQ(uid, found.attributes.uid);
    EXPECT_EQ(size, host.size());
}

// A session of both programs on both transports, captured on lo, read back
// by tshark: every procedure of both programs is there, decoded, with no
// malformed item and no error of the dissector.
TEST_F(Nfs2dPeers, TsharkDecodesAWholeSessionOfBothPrograms)
{
    sandbox::make_dirs("/export/data/dir");
    sandbox::write_file("/export/data/file", std::string(10000, 'x'));
    ASSERT_EQ(symlink("file", "/export/data/link"), 0);
    start(std::string(kExport) + " 127.0.0.1(rw,insecure,no_root_squash)\n");

    const std::string capture = "/tmp/session.pcapng";
    pid_t dumpcap = sandbox::spawn({"/usr/bin/dumpcap", "-q", "-i", "lo", "-w", capture},
                                   sandbox::output_to("/tmp/dumpcap.out"));
    ASSERT_TRUE(sandbox::wait_until(
        [&] { return sandbox::read_file("/tmp/dumpcap.out").value_or("").find("Capturing on") != std::string::npos; },
        std::chrono::seconds(20)))
        << sandbox::read_file("/tmp/dumpcap.out").value_or("");
    usleep(300000);

    // MOUNT: every procedure over TCP (libnfs) and over UDP (by hand).
    {
        auto mount = mount_as();
        EXPECT_TRUE(mount->null().answered);
        EXPECT_TRUE(has_status(mount->mnt(kExport), 0));
        EXPECT_TRUE(mount->dump().answered);
        EXPECT_TRUE(mount->exports().answered);
        EXPECT_TRUE(mount->umnt(kExport).answered);
        EXPECT_TRUE(mount->umntall().answered);
        auto udp = RawUdp::reserved("127.0.0.1", daemon.mount_port);
        ASSERT_TRUE(udp);
        for (std::uint32_t proc : {MNT_NULL, MNT, MNT_DUMP, UMNT, UMNTALL, MNT_EXPORT}) {
            Bytes args = (proc == MNT || proc == UMNT) ? path_args(kExport) : Bytes{};
            auto reply = udp->call(100005, 1, proc, args, unix_cred(0, 0));
            EXPECT_TRUE(reply && reply->success()) << "MOUNT procedure " << proc;
        }
    }
    // NFS: every procedure libnfs offers over TCP, the rest over UDP.
    auto file = nfs->lookup(root, "file");
    auto dir = nfs->lookup(root, "dir");
    auto link = nfs->lookup(root, "link");
    ASSERT_TRUE(file.ok() && dir.ok() && link.ok());
    EXPECT_TRUE(nfs->null().answered);
    EXPECT_TRUE(nfs->getattr(file.handle).ok());
    EXPECT_TRUE(nfs->setattr(file.handle, {.mode = 0666}).answered);
    EXPECT_TRUE(nfs->readlink(link.handle).ok());
    EXPECT_TRUE(nfs->read(file.handle, 0, 8192).ok());
    EXPECT_TRUE(nfs->write(file.handle, 0, Bytes(8192, 'y')).answered);
    auto made = nfs->create(dir.handle, "new");
    EXPECT_TRUE(made.ok());
    EXPECT_TRUE(nfs->rename(dir.handle, "new", dir.handle, "renamed").ok());
    EXPECT_TRUE(nfs->link(made.handle, dir.handle, "hard").ok());
    EXPECT_TRUE(nfs->symlink(dir.handle, "soft", "renamed").ok());
    EXPECT_TRUE(nfs->mkdir(dir.handle, "sub").ok());
    EXPECT_TRUE(nfs->readdir(dir.handle, 0, 4096).ok());
    EXPECT_TRUE(nfs->statfs(root).ok());
    EXPECT_TRUE(nfs->rmdir(dir.handle, "sub").ok());
    EXPECT_TRUE(nfs->remove(dir.handle, "hard").ok());
    EXPECT_TRUE(has_status(nfs->lookup(root, "missing"), nfs2::NFSERR_NOENT));
    {
        auto udp = RawUdp::reserved("127.0.0.1", daemon.nfs_port);
        ASSERT_TRUE(udp);
        for (std::uint32_t proc : {NULLPROC, ROOT, WRITECACHE, GETATTR, STATFS}) {
            Bytes args = (proc == GETATTR || proc == STATFS) ? fh_args(root) : Bytes{};
            auto reply = udp->call(100003, 2, proc, args, unix_cred(0, 0));
            EXPECT_TRUE(reply && reply->success()) << "NFS procedure " << proc;
        }
        wire::Writer read;
        read.fixed(Bytes(file.handle.begin(), file.handle.end())).u32(0).u32(8192).u32(8192);
        EXPECT_EQ(nfs_status(udp->call(100003, 2, READ, read.bytes(), unix_cred(0, 0))),
                  std::optional<std::uint32_t>(0));
    }
    usleep(500000);
    kill(dumpcap, SIGINT);
    ASSERT_TRUE(sandbox::wait_for(dumpcap, std::chrono::seconds(20)));

    std::vector<std::string> decode{"/usr/bin/tshark", "-n", "-r", capture};
    for (std::uint16_t port : {daemon.mount_port, daemon.nfs_port})
        decode.insert(decode.end(), {"-d", "udp.port==" + std::to_string(port) + ",rpc"});
    for (std::uint16_t port : {daemon.mount_tcp_port, daemon.nfs_tcp_port})
        decode.insert(decode.end(), {"-d", "tcp.port==" + std::to_string(port) + ",rpc"});
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = decode;
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto r = sandbox::run_command(argv, "", std::chrono::seconds(120));
        EXPECT_EQ(r.exit(), 0) << r.err;
        return r.out;
    };

    std::string bad = with({"-Y", "_ws.malformed || _ws.expert.severity == error"});
    EXPECT_EQ(bad, "") << "tshark found malformed or erroneous frames:\n" << bad;

    auto procedures = [&](const std::string &filter, const std::string &field) {
        std::set<unsigned> seen;
        for (const std::string &line : lines_of(with({"-Y", filter, "-T", "fields", "-e", field})))
            if (!line.empty()) seen.insert(static_cast<unsigned>(std::stoul(line)));
        return seen;
    };
    std::set<unsigned> all_nfs, all_mount;
    for (unsigned p = 0; p <= 17; ++p) all_nfs.insert(p);
    for (unsigned p = 0; p <= 5; ++p) all_mount.insert(p);
    // Calls and their replies alike (the dissector matches each reply to its call).
    EXPECT_EQ(procedures("nfs && rpc.msgtyp == 0", "nfs.procedure_v2"), all_nfs);
    EXPECT_EQ(procedures("nfs && rpc.msgtyp == 1", "nfs.procedure_v2"), all_nfs);
    EXPECT_EQ(procedures("mount && rpc.msgtyp == 0", "mount.procedure_v1"), all_mount);
    EXPECT_EQ(procedures("mount && rpc.msgtyp == 1", "mount.procedure_v1"), all_mount);
    // Every call has its reply.
    auto count = [&](const std::string &filter) { return lines_of(with({"-Y", filter})).size(); };
    EXPECT_EQ(count("(nfs || mount) && rpc.msgtyp == 0"), count("(nfs || mount) && rpc.msgtyp == 1"));
}

} // namespace
