// Who may do what through nfs2d: the caller's own permissions (the kernel
// decides), root and everyone squashed as the export says, read-only
// exports, the secure port rule, and MNT's refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ranges>
#include <thread>

#include "protocol_support.h"
#include "sandbox.h"

namespace {

using namespace proto;
using nfs2::Bytes;
using nfs2::Credentials;

class Nfs2dAccess : public Nfs2dTest {};

struct stat stat_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Each request runs as its caller: the kernel's checks decide, with the
// supplementary groups the credentials carry.
TEST_F(Nfs2dAccess, CallersActAsThemselves)
{
    add_users();
    sandbox::make_dirs("/export/data/alices", 0755);
    ASSERT_EQ(chown("/export/data/alices", kAlice, kAlice), 0);
    sandbox::write_file("/export/data/alices/file", "alice's\n", 0644);
    ASSERT_EQ(chown("/export/data/alices/file", kAlice, kAlice), 0);
    sandbox::write_file("/export/data/staff-file", "staff\n", 0660);
    ASSERT_EQ(chown("/export/data/staff-file", kAlice, kStaff), 0);
    start();

    const Credentials alice{kAlice, kAlice}, bob{kBob, kBob}, bob_in_staff{kBob, kBob, {kStaff}},
        bob_staff_primary{kBob, kStaff};
    auto dir = walk(*nfs, root, "alices");
    auto file = walk(*nfs, root, "alices/file");
    auto staff = walk(*nfs, root, "staff-file");
    ASSERT_TRUE(dir.ok() && file.ok() && staff.ok());
    EXPECT_EQ(file.attributes.uid, kAlice);

    struct Case {
        const char *what;
        Credentials who;
        std::function<nfs2::Result(nfs2::NfsClient &)> call;
        std::uint32_t expected;
    };
    const Bytes data{'x'};
    const std::vector<Case> cases = {
        {"bob writes alice's 0644 file", bob, [&](auto &c) { return c.write(file.handle, 0, data); }, nfs2::NFSERR_ACCES},
        {"bob reads it", bob, [&](auto &c) { return c.read(file.handle, 0, 100); }, nfs2::NFS_OK},
        {"bob changes its mode", bob, [&](auto &c) { return c.setattr(file.handle, {.mode = 0666}); }, nfs2::NFSERR_PERM},
        {"bob truncates it", bob, [&](auto &c) { return c.setattr(file.handle, {.size = 0}); }, nfs2::NFSERR_ACCES},
        {"bob creates in alice's 0755 directory", bob, [&](auto &c) { return c.create(dir.handle, "b"); },
         nfs2::NFSERR_ACCES},
        {"bob removes from it", bob, [&](auto &c) { return c.remove(dir.handle, "file"); }, nfs2::NFSERR_ACCES},
        {"bob makes a directory in it", bob, [&](auto &c) { return c.mkdir(dir.handle, "d"); }, nfs2::NFSERR_ACCES},
        {"bob writes the 0660 staff file", bob, [&](auto &c) { return c.write(staff.handle, 0, data); },
         nfs2::NFSERR_ACCES},
        {"bob, with staff among his groups, writes it", bob_in_staff,
         [&](auto &c) { return c.write(staff.handle, 0, data); }, nfs2::NFS_OK},
        {"bob, with staff as his group, writes it", bob_staff_primary,
         [&](auto &c) { return c.write(staff.handle, 1, data); }, nfs2::NFS_OK},
        {"bob creates her file again, of size 0", bob,
         [&](auto &c) { return c.create(dir.handle, "file", {.size = 0}); }, nfs2::NFSERR_ACCES},
        {"alice writes her file", alice, [&](auto &c) { return c.write(file.handle, 0, data); }, nfs2::NFS_OK},
        {"alice creates in her directory", alice, [&](auto &c) { return c.create(dir.handle, "a"); }, nfs2::NFS_OK},
    };
    for (const Case &c : cases) {
        auto client = nfs_as(c.who);
        EXPECT_TRUE(has_status(c.call(*client), c.expected)) << c.what;
    }
    EXPECT_EQ(sandbox::read_file("/export/data/alices/file").value_or(""), "xlice's\n");

    // Groups never outlive their request: callers without staff, right
    // after one with it, on whichever worker runs them.
    {
        auto with_staff = nfs_as(bob_in_staff), without = nfs_as(bob), anonymous = nfs_as({.none = true});
        for (int round = 0; round < 20; ++round) {
            ASSERT_TRUE(has_status(with_staff->write(staff.handle, 2, data), nfs2::NFS_OK)) << round;
            EXPECT_TRUE(has_status(without->write(staff.handle, 2, data), nfs2::NFSERR_ACCES)) << round;
            EXPECT_TRUE(has_status(anonymous->write(staff.handle, 2, data), nfs2::NFSERR_ACCES)) << round;
        }
    }

    // Right after alice's own reads and writes of a file (whose descriptor
    // the daemon may keep open), bob is refused what she was granted; and
    // once she takes read permission away, bob's read that worked before
    // is refused.
    auto as_alice = nfs_as(alice), as_bob = nfs_as(bob);
    auto mine = as_alice->create(dir.handle, "private", {.mode = 0600});
    ASSERT_TRUE(has_status(mine, nfs2::NFS_OK));
    ASSERT_TRUE(as_alice->write(mine.handle, 0, Bytes{'s', 'e', 'c', 'r', 'e', 't'}).ok());
    ASSERT_TRUE(as_alice->read(mine.handle, 0, 10).ok());
    for (int round = 0; round < 3; ++round) {
        auto read = as_bob->read(mine.handle, 0, 10);
        EXPECT_TRUE(has_status(read, nfs2::NFSERR_ACCES)) << "round " << round;
        EXPECT_TRUE(read.data.empty());
        EXPECT_TRUE(has_status(as_bob->write(mine.handle, 0, data), nfs2::NFSERR_ACCES)) << "round " << round;
        ASSERT_TRUE(as_alice->read(mine.handle, 0, 10).ok());
        ASSERT_TRUE(as_alice->write(mine.handle, 6, data).ok());
    }
    // alice's file is 0644: right after her write, bob may read it and
    // still may not write it.
    ASSERT_TRUE(has_status(as_alice->setattr(file.handle, {.mode = 0644}), nfs2::NFS_OK));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(as_alice->write(file.handle, 0, Bytes{'x'}).ok());
        EXPECT_TRUE(has_status(as_bob->write(file.handle, 0, Bytes{'B'}), nfs2::NFSERR_ACCES)) << "round " << round;
        EXPECT_TRUE(has_status(as_bob->read(file.handle, 0, 10), nfs2::NFS_OK)) << "round " << round;
    }
    EXPECT_TRUE(has_status(as_bob->read(file.handle, 0, 10), nfs2::NFS_OK));
    ASSERT_TRUE(has_status(as_alice->setattr(file.handle, {.mode = 0600}), nfs2::NFS_OK));
    EXPECT_TRUE(has_status(as_bob->read(file.handle, 0, 10), nfs2::NFSERR_ACCES));
    EXPECT_EQ(sandbox::read_file("/export/data/alices/private").value_or(""), "secretx");
    EXPECT_EQ(stat_of("/export/data/alices/a").st_uid, kAlice);
    EXPECT_FALSE(sandbox::exists("/export/data/alices/b"));
}

// Callers of different users at once each act as themselves: credentials
// are the worker thread's, never another request's.
TEST_F(Nfs2dAccess, ConcurrentCallersKeepTheirOwnIdentity)
{
    add_users();
    sandbox::make_dirs("/export/data/shared", 01777);
    ASSERT_EQ(chmod("/export/data/shared", 01777), 0);
    start();
    auto shared = nfs->lookup(root, "shared");
    ASSERT_TRUE(shared.ok());
    const std::vector<Credentials> callers = {{kAlice, kAlice}, {kBob, kBob}, {kAlice, kAlice}, {kBob, kBob}};
    std::vector<std::thread> threads;
    std::vector<int> failures(callers.size(), 0);
    for (std::size_t t = 0; t < callers.size(); ++t)
        threads.emplace_back([&, t] {
            nfs2::NfsClient client(callers[t]);
            if (!client.connect("127.0.0.1", daemon.nfs_tcp_port)) {
                failures[t] = -1;
                return;
            }
            for (int i = 0; i < 40; ++i) {
                auto made = client.create(shared.handle, "t" + std::to_string(t) + "-" + std::to_string(i));
                if (!made.ok() || made.attributes.uid != callers[t].uid) ++failures[t];
            }
        });
    for (auto &t : threads) t.join();
    // Every thread of the daemon has root's file-system user again once the
    // requests are done (group and groups may stay: root's capabilities
    // decide over them), so that what runs next on a thread is not a
    // caller's.
    usleep(200000);
    for (const auto &task : sandbox::run_command({"/bin/ls", "/proc/" + std::to_string(daemon.pid) + "/task"}).out
                                | std::views::split('\n')) {
        std::string id(task.begin(), task.end());
        if (id.empty()) continue;
        auto status = sandbox::read_file("/proc/" + std::to_string(daemon.pid) + "/task/" + id + "/status");
        if (!status) continue;   // the thread ended meanwhile
        auto at = status->find("Uid:");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(status->substr(at, status->find('\n', at) - at), "Uid:\t0\t0\t0\t0") << "thread " << id;
    }
    for (std::size_t t = 0; t < callers.size(); ++t) {
        EXPECT_EQ(failures[t], 0) << "caller " << t;
        for (int i = 0; i < 40; ++i) {
            std::string path = "/export/data/shared/t" + std::to_string(t) + "-" + std::to_string(i);
            struct stat st = stat_of(path);
            EXPECT_EQ(st.st_uid, callers[t].uid) << path;
            EXPECT_EQ(st.st_gid, callers[t].gid) << path;
        }
    }
}

// Root is squashed as its export says, and so is everyone with all_squash
// and every AUTH_NONE caller: what they create is owned by that user.
TEST_F(Nfs2dAccess, SquashingAsTheExportSays)
{
    add_users();
    struct Case {
        const char *dir, *options;
        Credentials who;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"/export/sq/default", "rw,insecure", {0, 0, {0}}, 65534, 65534},
        {"/export/sq/root", "rw,insecure,root_squash", {0, 0}, 65534, 65534},
        {"/export/sq/anon", "rw,insecure,anonuid=1234,anongid=4321", {0, 0}, 1234, 4321},
        {"/export/sq/none", "rw,insecure,no_root_squash", {0, 0}, 0, 0},
        {"/export/sq/all", "rw,insecure,all_squash", {kAlice, kAlice}, 65534, 65534},
        {"/export/sq/alice", "rw,insecure", {kAlice, kAlice}, kAlice, kAlice},
        {"/export/sq/root-uid", "rw,insecure", {0, kAlice}, 65534, kAlice},
        {"/export/sq/nobody", "rw,insecure,no_root_squash", {.none = true}, 65534, 65534},
    };
    std::string exports;
    for (const Case &c : cases) {
        sandbox::make_dirs(c.dir, 0777);
        ASSERT_EQ(chmod(c.dir, 0777), 0);
        exports += std::string(c.dir) + " 127.0.0.1(" + c.options + ")\n";
    }
    sandbox::make_dirs(kExport);
    exports += std::string(kExport) + " 127.0.0.1(rw,insecure)\n";
    start(exports);
    for (const Case &c : cases) {
        Handle dir = mnt(c.dir);
        auto client = nfs_as(c.who);
        auto made = client->create(dir, "made");
        ASSERT_TRUE(has_status(made, nfs2::NFS_OK)) << c.dir;
        EXPECT_EQ(made.attributes.uid, c.uid) << c.dir;
        EXPECT_EQ(made.attributes.gid, c.gid) << c.dir;
        struct stat st = stat_of(std::string(c.dir) + "/made");
        EXPECT_EQ(st.st_uid, c.uid) << c.dir;
        EXPECT_EQ(st.st_gid, c.gid) << c.dir;
    }
    // Squashed root loses group 0 too: a 0770 directory of root's group
    // refuses it.
    sandbox::make_dirs("/export/data/wheel", 0770);
    ASSERT_EQ(chmod("/export/data/wheel", 0770), 0);
    auto wheel = nfs->lookup(root, "wheel");
    ASSERT_TRUE(wheel.ok());
    auto as_root = nfs_as({0, 0, {0}});
    EXPECT_TRUE(has_status(as_root->create(wheel.handle, "x"), nfs2::NFSERR_ACCES));
    // So does anyone else claiming group 0, as primary or supplementary.
    for (const Credentials &who : {Credentials{kAlice, 0}, Credentials{kAlice, kAlice, {0}}}) {
        auto client = nfs_as(who);
        EXPECT_TRUE(has_status(client->create(wheel.handle, "y"), nfs2::NFSERR_ACCES)) << who.gid;
    }
    EXPECT_FALSE(sandbox::exists("/export/data/wheel/y"));
}

// An ro export (the default) answers every change with NFSERR_ROFS and still
// serves reads; the first client word that names the caller decides.
TEST_F(Nfs2dAccess, ReadOnlyExportsAnswerRofs)
{
    sandbox::make_dirs("/export/data/dir/inner");
    sandbox::write_file("/export/data/file", "content\n", 0666);
    sandbox::make_dirs("/export/rw");
    start(std::string(kExport) + " 127.0.0.1(insecure,no_root_squash)\n"
          "/export/rw 127.0.0.2(ro,insecure,no_root_squash) 127.0.0.0/8(rw,insecure,no_root_squash)\n");
    auto file = nfs->lookup(root, "file");
    auto dir = nfs->lookup(root, "dir");
    ASSERT_TRUE(file.ok() && dir.ok());
    struct Case {
        const char *what;
        std::function<nfs2::Result()> call;
    };
    const std::vector<Case> changes = {
        {"SETATTR", [&] { return nfs->setattr(file.handle, {.mode = 0600}); }},
        {"WRITE", [&] { return nfs->write(file.handle, 0, Bytes{'x'}); }},
        {"CREATE", [&] { return nfs->create(root, "new"); }},
        {"REMOVE", [&] { return nfs->remove(root, "file"); }},
        {"RENAME", [&] { return nfs->rename(root, "file", root, "moved"); }},
        {"LINK", [&] { return nfs->link(file.handle, root, "hard"); }},
        {"SYMLINK", [&] { return nfs->symlink(root, "soft", "file"); }},
        {"MKDIR", [&] { return nfs->mkdir(root, "newdir"); }},
        {"RMDIR", [&] { return nfs->rmdir(dir.handle, "inner"); }},
    };
    for (const Case &c : changes) EXPECT_TRUE(has_status(c.call(), nfs2::NFSERR_ROFS)) << c.what;
    EXPECT_TRUE(nfs->read(file.handle, 0, 100).ok());
    EXPECT_TRUE(nfs->readdir(root, 0, 4096).ok());
    EXPECT_EQ(sandbox::read_file("/export/data/file").value_or(""), "content\n");
    EXPECT_TRUE(sandbox::exists("/export/data/dir/inner"));

    // /export/rw: read-only for 127.0.0.2, which its first word names,
    // read-write for the rest of 127/8; a write of the read-write client
    // just before changes nothing for the read-only one.
    sandbox::write_file("/export/rw/file", "rw\n", 0666);
    for (const auto &[from, expected] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"127.0.0.3", nfs2::NFS_OK}, {"127.0.0.2", nfs2::NFSERR_ROFS}, {"127.0.0.3", nfs2::NFS_OK}}) {
        RawUdp mount("127.0.0.1", daemon.mount_port, from);
        auto granted = mount.call(100005, 1, MNT, path_args("/export/rw"), unix_cred(0, 0));
        ASSERT_EQ(nfs_status(granted), std::optional<std::uint32_t>(0)) << from;
        Handle rw = handle_of(granted->results, 4);
        RawUdp udp("127.0.0.1", daemon.nfs_port, from);
        auto found = udp.call(100003, 2, LOOKUP, dirop_args(rw, "file"), unix_cred(0, 0));
        ASSERT_EQ(nfs_status(found), std::optional<std::uint32_t>(0)) << from;
        wire::Writer write;
        write.fixed(Bytes(found->results.begin() + 4, found->results.begin() + 36)).u32(0).u32(0).u32(0);
        write.opaque(Bytes{'R'});
        EXPECT_EQ(nfs_status(udp.call(100003, 2, WRITE, write.bytes(), unix_cred(0, 0))),
                  std::optional<std::uint32_t>(expected))
            << from;
    }
    EXPECT_EQ(sandbox::read_file("/export/rw/file").value_or(""), "Rw\n");

    // Between a read-write and a read-only export of one file system,
    // nothing moves or links into the read-only one, nor out of it.
    auto rw_root = mnt("/export/rw");
    auto moving = nfs->lookup(rw_root, "file");
    ASSERT_TRUE(moving.ok());
    EXPECT_TRUE(has_status(nfs->rename(rw_root, "file", root, "moved-in"), nfs2::NFSERR_ROFS));
    EXPECT_TRUE(has_status(nfs->rename(root, "file", rw_root, "moved-out"), nfs2::NFSERR_ROFS));
    EXPECT_TRUE(has_status(nfs->link(moving.handle, root, "linked-in"), nfs2::NFSERR_ROFS));
    EXPECT_FALSE(sandbox::exists("/export/data/moved-in"));
    EXPECT_FALSE(sandbox::exists("/export/data/linked-in"));
    EXPECT_FALSE(sandbox::exists("/export/rw/moved-out"));
    EXPECT_TRUE(sandbox::exists("/export/rw/file"));
    EXPECT_TRUE(sandbox::exists("/export/data/file"));
}

// Handles are the same for every client, so a handle of an export that is
// not exported to the caller must be refused when that caller uses it.
TEST_F(Nfs2dAccess, HandlesOfExportsNotGrantedToTheCallerAreRefused)
{
    sandbox::make_dirs("/export/private/dir");
    sandbox::write_file("/export/private/secret", "secret\n", 0666);
    sandbox::write_file("/export/data/mine", "mine\n", 0666);
    start(std::string(kExport) + " 127.0.0.1(rw,insecure,no_root_squash)\n"
          "/export/private 127.0.0.9(rw,insecure,no_root_squash)\n");
    RawUdp owner_mount("127.0.0.1", daemon.mount_port, "127.0.0.9");
    auto granted = owner_mount.call(100005, 1, MNT, path_args("/export/private"), unix_cred(0, 0));
    ASSERT_EQ(nfs_status(granted), std::optional<std::uint32_t>(0));
    Handle private_root = handle_of(granted->results, 4);
    RawUdp owner("127.0.0.1", daemon.nfs_port, "127.0.0.9");
    auto found = owner.call(100003, 2, LOOKUP, dirop_args(private_root, "secret"), unix_cred(0, 0));
    ASSERT_EQ(nfs_status(found), std::optional<std::uint32_t>(0));
    Handle secret = handle_of(found->results, 4);

    // The same handles from 127.0.0.1, through libnfs.
    struct Case {
        const char *what;
        std::function<nfs2::Result()> call;
    };
    const std::vector<Case> cases = {
        {"GETATTR", [&] { return nfs->getattr(secret); }},
        {"READ", [&] { return nfs->read(secret, 0, 100); }},
        {"WRITE", [&] { return nfs->write(secret, 0, Bytes{'X'}); }},
        {"SETATTR", [&] { return nfs->setattr(secret, {.mode = 0600}); }},
        {"LOOKUP", [&] { return nfs->lookup(private_root, "secret"); }},
        {"READDIR", [&] { return nfs->readdir(private_root, 0, 4096); }},
        {"CREATE", [&] { return nfs->create(private_root, "planted"); }},
        {"REMOVE", [&] { return nfs->remove(private_root, "secret"); }},
        {"RENAME out of it", [&] { return nfs->rename(private_root, "secret", root, "taken"); }},
        {"RENAME into it", [&] { return nfs->rename(root, "mine", private_root, "moved"); }},
        {"LINK out of it", [&] { return nfs->link(secret, root, "linked"); }},
        {"RMDIR", [&] { return nfs->rmdir(private_root, "dir"); }},
        {"STATFS", [&] { return nfs->statfs(private_root); }},
    };
    for (const Case &c : cases) {
        auto r = c.call();
        ASSERT_TRUE(r.answered) << c.what << ": " << r.error;
        EXPECT_NE(r.status, nfs2::NFS_OK) << c.what << " through a handle not granted to 127.0.0.1";
    }
    EXPECT_EQ(sandbox::read_file("/export/private/secret").value_or(""), "secret\n");
    EXPECT_FALSE(sandbox::exists("/export/private/planted"));
    EXPECT_FALSE(sandbox::exists("/export/data/taken"));
    EXPECT_FALSE(sandbox::exists("/export/data/linked"));
    EXPECT_TRUE(sandbox::exists("/export/private/dir"));
    EXPECT_FALSE(sandbox::exists("/export/private/moved"));
    // The owner still uses them.
    EXPECT_EQ(nfs_status(owner.call(100003, 2, GETATTR, fh_args(secret), unix_cred(0, 0))),
              std::optional<std::uint32_t>(0));
}

// secure (the default) refuses calls from ports at or above 1024, on both
// programs; insecure takes them.  libnfs, run as root, binds a reserved
// port; the hand-written sender shows a high one.
TEST_F(Nfs2dAccess, SecureExportsRefuseHighPorts)
{
    sandbox::write_file("/export/data/file", "secret\n", 0644);
    sandbox::make_dirs("/export/open");
    sandbox::write_file("/export/open/file", "open\n", 0644);
    start(std::string(kExport) + " 127.0.0.1(rw)\n/export/open 127.0.0.1(rw,insecure)\n");
    auto found = nfs->lookup(root, "file");
    ASSERT_TRUE(found.ok()) << "libnfs from port " << nfs->local_port();
    EXPECT_LT(nfs->local_port(), 1024);

    auto refused = [](const std::optional<wire::Reply> &reply) {
        if (!reply) return false;   // silence is no refusal a PC could read
        if (reply->reply_stat == 1) return true;   // MSG_DENIED (AUTH_ERROR)
        auto status = nfs_status(reply);
        return status && *status != 0;
    };
    RawUdp high_mount("127.0.0.1", daemon.mount_port, "127.0.0.1", 40001);
    RawUdp high_nfs("127.0.0.1", daemon.nfs_port, "127.0.0.1", 40002);
    ASSERT_TRUE(high_mount.ok() && high_nfs.ok());
    EXPECT_TRUE(refused(high_mount.call(100005, 1, MNT, path_args(kExport), unix_cred(0, 0))));
    EXPECT_TRUE(refused(high_nfs.call(100003, 2, GETATTR, fh_args(found.handle), unix_cred(0, 0))));
    wire::Writer read;
    read.fixed(Bytes(found.handle.begin(), found.handle.end())).u32(0).u32(100).u32(100);
    auto leaked = high_nfs.call(100003, 2, READ, read.bytes(), unix_cred(0, 0));
    EXPECT_TRUE(refused(leaked));
    if (leaked && leaked->success()) {
        EXPECT_EQ(std::string(leaked->results.begin(), leaked->results.end()).find("secret"), std::string::npos);
    }

    // Over TCP from a high port as well.
    wire::Tcp high_tcp("127.0.0.1", daemon.nfs_tcp_port);
    ASSERT_TRUE(high_tcp.ok());
    EXPECT_TRUE(refused(high_tcp.call(100003, 2, GETATTR, fh_args(found.handle), 10000, unix_cred(0, 0))));
    wire::Tcp high_tcp_mount("127.0.0.1", daemon.mount_tcp_port);
    ASSERT_TRUE(high_tcp_mount.ok());
    EXPECT_TRUE(refused(high_tcp_mount.call(100005, 1, MNT, path_args(kExport), 10000, unix_cred(0, 0))));

    auto low_nfs = RawUdp::reserved("127.0.0.1", daemon.nfs_port);
    ASSERT_TRUE(low_nfs);
    EXPECT_EQ(nfs_status(low_nfs->call(100003, 2, GETATTR, fh_args(found.handle), unix_cred(0, 0))),
              std::optional<std::uint32_t>(0));

    auto granted = high_mount.call(100005, 1, MNT, path_args("/export/open"), unix_cred(0, 0));
    ASSERT_EQ(nfs_status(granted), std::optional<std::uint32_t>(0));
    Handle open = handle_of(granted->results, 4);
    EXPECT_EQ(nfs_status(high_nfs.call(100003, 2, LOOKUP, dirop_args(open, "file"), unix_cred(0, 0))),
              std::optional<std::uint32_t>(0));
}

// MNT answers the errno of each refusal, grants a directory below an
// export, and logs every grant and refusal with the client and the path.
TEST_F(Nfs2dAccess, MntRefusalsAndGrants)
{
    sandbox::make_dirs("/export/data/sub/deeper");
    sandbox::write_file("/export/data/plain", "x");
    sandbox::make_dirs("/export/elsewhere");
    sandbox::make_dirs("/srv/unexported");
    start(std::string(kExport) + " 127.0.0.1(rw,insecure)\n/export/elsewhere 10.9.9.9(rw,insecure)\n");
    auto sub = walk(*nfs, root, "sub/deeper");
    ASSERT_TRUE(sub.ok());

    struct Case {
        std::string path;
        std::uint32_t status;
    } cases[] = {
        {"/export/data/missing", 2},        // no such directory under an export
        {"/export/data/plain", 20},         // not a directory
        {"/srv/unexported", 13},            // exists, but no export holds it
        {"/export/elsewhere", 13},          // exported, but not to this client
        {"/export/data/../elsewhere", 13},  // leaves the export on the way
        {"/export/data/sub/deeper", 0},     // a directory below an export
    };
    sandbox::clear_syslog();
    auto mount = mount_as();
    for (const Case &c : cases) {
        auto r = mount->mnt(c.path);
        ASSERT_TRUE(r.answered) << c.path << ": " << r.error;
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.status == 0) {
            EXPECT_EQ(nfs2::hex(r.handle), nfs2::hex(sub.handle)) << "MNT and LOOKUP disagree";
        }
    }
    for (const Case &c : cases) {
        bool logged = sandbox::wait_for_log([&](const sandbox::LogRecord &rec) {
                          return rec.ident == "nfs2d" && rec.facility() == 3 &&
                                 rec.text.find(c.path) != std::string::npos &&
                                 rec.text.find("127.0.0.1") != std::string::npos;
                      }, std::chrono::seconds(5))
                          .has_value();
        EXPECT_TRUE(logged) << "no log line with the client and " << c.path;
    }
}

// MNT's path as users write it: a trailing or doubled slash names the same
// directory and gives its handle; a symbolic link on the way is not
// followed out of the export; an export named by host name is granted to
// that host's address alone.
TEST_F(Nfs2dAccess, MntPathsAndHostNames)
{
    sandbox::make_dirs("/export/data/sub");
    ASSERT_EQ(symlink("/etc", "/export/data/to-etc"), 0);
    ASSERT_EQ(symlink("sub", "/export/data/to-sub"), 0);
    sandbox::make_dirs("/export/named");
    start(std::string(kExport) + " 127.0.0.1(rw,insecure)\n/export/named " + sandbox::kHostName +
          "(rw,insecure)\n");
    auto sub = nfs->lookup(root, "sub");
    ASSERT_TRUE(sub.ok());
    auto mount = mount_as();
    for (const std::string path : {"/export/data/", "//export//data", "/export/./data"}) {
        auto r = mount->mnt(path);
        ASSERT_TRUE(r.answered) << path;
        EXPECT_EQ(r.status, 0u) << path;
        if (r.status == 0) {
            EXPECT_EQ(nfs2::hex(r.handle), nfs2::hex(root)) << path;
        }
    }
    auto with_slash = mount->mnt("/export/data/sub/");
    EXPECT_EQ(with_slash.status, 0u);
    EXPECT_EQ(nfs2::hex(with_slash.handle), nfs2::hex(sub.handle));
    for (const std::string path : {"/export/data/to-etc", "/export/data/to-etc/", "/export/data/to-etc/default"}) {
        auto r = mount->mnt(path);
        ASSERT_TRUE(r.answered) << path;
        EXPECT_NE(r.status, 0u) << path << " followed a symbolic link out of the export";
    }
    auto through_link = mount->mnt("/export/data/to-sub");
    ASSERT_TRUE(through_link.answered);
    if (through_link.status == 0) {
        EXPECT_EQ(nfs2::hex(through_link.handle), nfs2::hex(sub.handle));
    }

    EXPECT_EQ(mount->mnt("/export/named").status, 13u) << "granted to 127.0.0.1, not named";
    RawUdp host_mount("127.0.0.1", daemon.mount_port, sandbox::kHostAddress);
    EXPECT_EQ(nfs_status(host_mount.call(100005, 1, MNT, path_args("/export/named"), unix_cred(0, 0))),
              std::optional<std::uint32_t>(0));
}

// The secure rule's bound: 1023 is a reserved port, 1024 is not.
TEST_F(Nfs2dAccess, SecureBoundIsPort1024)
{
    start(std::string(kExport) + " 127.0.0.1(rw)\n");
    for (const auto &[port, granted] : std::vector<std::pair<std::uint16_t, bool>>{{1023, true}, {1024, false}}) {
        {
            RawUdp mount("127.0.0.1", daemon.mount_port, "127.0.0.1", port);
            ASSERT_TRUE(mount.ok()) << port;
            auto reply = mount.call(100005, 1, MNT, path_args(kExport), unix_cred(0, 0));
            ASSERT_TRUE(reply) << port;
            EXPECT_EQ(nfs_status(reply) == std::optional<std::uint32_t>(0), granted) << "MNT from port " << port;
        }
        RawUdp call("127.0.0.1", daemon.nfs_port, "127.0.0.1", port);
        ASSERT_TRUE(call.ok()) << port;
        auto attr = call.call(100003, 2, GETATTR, fh_args(root), unix_cred(0, 0));
        ASSERT_TRUE(attr) << port;
        EXPECT_EQ(nfs_status(attr) == std::optional<std::uint32_t>(0), granted) << "GETATTR from port " << port;
    }
}

} // namespace
