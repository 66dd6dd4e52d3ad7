// selkd start-up, mount client and dispatcher, seen from outside: the real
// binary in the sandbox, the sandbox's rpcbind, and calls built by hand.
//
// The host's mount daemon is played by the stand-in of tests/selkd/support
// (selkd_mountd_standin): no mount daemon that speaks MOUNT version 1 can
// run on these machines, as the kernel's NFS server is not available.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rpc.h"
#include "sandbox.h"
#include "selkd_support.h"

using selkd_test::kSpool;
using wire::Bytes;

namespace {

// Joins encoded pieces in order, so that an argument body reads as the list of its XDR words and
// opaque parts. It adds neither lengths nor padding: each part has to be a complete XDR item
// already.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes be32(uint32_t v) { return wire::Writer().u32(v).bytes(); }

// The text is compared whole, down to the newline, so it carries the path that selkd_path() gives
// for the binary.
std::string usage_text()
{
    return "usage : " + selkd_test::selkd_path() +
           " [-A] [-d] [-s file] spool_area_mount_point\n";
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Registrations of version 1 over UDP.
std::vector<wire::Mapping> udp_v1()
{
    std::vector<wire::Mapping> out;
    // 17 is the IP protocol number of UDP, which is how the portmapper records the transport.
    for (const wire::Mapping &m : selkd_test::selkd_mappings())
        if (m.vers == 1 && m.prot == 17) out.push_back(m);
    return out;
}

// For runs in which no registration is to appear. It says nothing about the exit status: the same
// options serve a start whose parent ends with 0 and whose daemon then fails to register.
selkd_test::SelkdOptions failing_start()
{
    selkd_test::SelkdOptions o;
    o.expect_registration = false;
    return o;
}

// Starts that end before detaching leave no daemon and no registration.
void expect_nothing_left()
{
    // Processes and registrations are looked at separately, because either can be left behind
    // without the other.
    EXPECT_TRUE(selkd_test::selkd_processes().empty());
    EXPECT_TRUE(selkd_test::selkd_mappings().empty());
}

// ---- Command line ------------------------------------------------------

TEST(SelkdStart, BadCommandLinesGiveTheUsageMessage)
{
    // A table that would be read (and traced) if -s were acted on.
    sandbox::write_file("/etc/selkd.ips", "+127.0.0.1\n");
    const std::vector<std::vector<std::string>> cases = {
        {"-dd", kSpool},                          // a dash with two d's is no option
        {"-s"},                                   // -s with nothing after it
        {"-d", "-s", "/etc/selkd.ips"},           // -s file with nothing after it
        {},                                       // no argument
        {kSpool, "/srv/second"},                  // two arguments
        {"-x", kSpool},                           // an unknown dash argument before the last
    };
    for (const auto &args : cases) {
        std::string joined;
        for (const auto &a : args) joined += a + " ";
        selkd_test::Selkd d = selkd_test::start_selkd(args, failing_start());
        EXPECT_EQ(d.status, 1) << joined;
        // The whole output is compared, so a single trace line from reading the table would
        // already fail the case that has both -d and -s.
        EXPECT_EQ(d.out, usage_text()) << joined;
        EXPECT_EQ(d.err, "") << joined;
    }
    expect_nothing_left();
}

// ---- Own host and mount daemon --------------------------------------------

TEST(SelkdStart, UnknownOwnHostNameEndsWith255)
{
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
    ASSERT_GT(mountd.pid, 0);
    // The name is in neither /etc/hosts nor any name server (the one named
    // here refuses at once).
    sandbox::write_file("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    // The length leaves out the terminating NUL, 7 for "nowhere". The same name has to come back
    // in the message below.
    ASSERT_EQ(sethostname("nowhere", 7), 0);
    selkd_test::Selkd d = selkd_test::start_selkd({kSpool}, failing_start());
    EXPECT_EQ(d.status, 255);
    EXPECT_EQ(d.out,
              "selkd: host \"nowhere\" is not in the /etc/hosts file\n"
              "selkd: Please add it to the file and restart " + selkd_test::selkd_path() + "\n");
    // No path was recorded, so the start ended on the host name before any mount request went out.
    EXPECT_TRUE(mountd.paths().empty());
    expect_nothing_left();
}

TEST(SelkdStart, NoMountDaemonEndsWith255AfterTheLibraryMessage)
{
    selkd_test::Selkd d = selkd_test::start_selkd({kSpool}, failing_start());
    EXPECT_EQ(d.status, 255);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.err, "clntudp_create: RPC: Program not registered\n");
    expect_nothing_left();

    // The same failure with the trace on. The exit status stays 255 and the trace goes to standard
    // output, where it is searched for as one block, since other lines may stand around it.
    d = selkd_test::start_selkd({"-d", kSpool}, failing_start());
    EXPECT_EQ(d.status, 255);
    EXPECT_TRUE(contains(d.out,
                         "selkd: [get_mount] called\n"
                         "selkd: [get_mount] clntupd_create failed\n"))
        << d.out;
    expect_nothing_left();
}

TEST(SelkdStart, RefusedMountEndsWith1AndTheTwoMessages)
{
    selkd_test::MountConfig config;
    config.exports = {"/srv/other"};
    config.refusal = 13;
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin(config);
    ASSERT_GT(mountd.pid, 0);

    selkd_test::Selkd d = selkd_test::start_selkd({kSpool}, failing_start());
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.out,
              "selkd: Spool area mount point /srv/spool could not be mounted.\n"
              "selkd: Check that /srv/spool is in the /etc/exports file & world-writable\n");
    // Here the request did reach the mount daemon, which separates a refused mount from the starts
    // that end before asking.
    EXPECT_EQ(mountd.paths(), std::vector<std::string>{kSpool});
    expect_nothing_left();

    d = selkd_test::start_selkd({"-d", kSpool}, failing_start());
    EXPECT_EQ(d.status, 1);
    // The expected text runs from the trace line into the first message, so it checks their order
    // too: the status is traced before the user is told. Without -d the status number does not
    // appear at all.
    EXPECT_TRUE(contains(d.out, "selkd: [get_mount] returns mount status 13\n"
                                "selkd: Spool area mount point /srv/spool could not be mounted.\n"))
        << d.out;
}

TEST(SelkdStart, UndecodableMountReplyEndsWith255)
{
    // A reply that arrives but cannot be decoded ends like an unreachable mount daemon, with 255,
    // and not like a refusal, which ends with 1. The trace shows xdr_fhstatus being entered before
    // the call fails.
    selkd_test::MountConfig config;
    config.short_reply = true;
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin(config);
    ASSERT_GT(mountd.pid, 0);
    selkd_test::Selkd d = selkd_test::start_selkd({"-d", kSpool}, failing_start());
    EXPECT_EQ(d.status, 255);
    EXPECT_TRUE(contains(d.out, "selkd: [xdr_fhstatus] called\n"
                                "selkd: [get_mount] clnt_stat failed\n"))
        << d.out;
    // The part after "rpc: " is the RPC library's own wording for a result it cannot decode.
    EXPECT_EQ(d.err, "rpc: RPC: Can't decode result\n");
    expect_nothing_left();
}

TEST(SelkdStart, MountPointTooLongForTheSpoolDirectoryIsRefused)
{
    // "/srv/" and 160 letters make 165 characters, over the 159 named in the message. The path is
    // exported all the same, so that a mount request would be granted; the empty path list below
    // then shows that the length is checked first.
    std::string long_point = "/srv/" + std::string(160, 's');
    selkd_test::MountConfig config;
    config.exports = {long_point};
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin(config);
    selkd_test::Selkd d = selkd_test::start_selkd({long_point}, failing_start());
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.out, "selkd: Spool area mount point " + long_point +
                         " is too long (at most 159 characters).\n");
    EXPECT_TRUE(mountd.paths().empty());
    expect_nothing_left();
}

// ---- A normal start ------------------------------------------------------

TEST(SelkdService, NormalStartServesTheHandleAndUnregistersOnSigterm)
{
    selkd_test::MountConfig config;
    config.exports = {"/srv/spool/"};
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin(config);
    ASSERT_GT(mountd.pid, 0);

    // The trailing slash is there for two checks: the mount request has to keep it, and the paths
    // built for print requests have to be without it. The two -d give trace level 2.
    selkd_test::Selkd d = selkd_test::start_selkd({"-d", "-d", "/srv/spool/"});
    // This status is that of the process that was started, which ends once it has detached.
    // Whether the daemon behind it came up is a separate matter, hence the checks of its
    // registration and its process id.
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    ASSERT_TRUE(d.registered);
    ASSERT_NE(d.daemon, 0);
    EXPECT_EQ(udp_v1().size(), 1u);

    // The mount request carried the mount point as given, with AUTH_UNIX
    // credentials, from a reserved port.
    auto records = mountd.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(mountd.paths(), std::vector<std::string>{"/srv/spool/"});
    // AUTH_UNIX is flavor 1 in ONC RPC. The blank in the pattern keeps a value such as 10 from
    // matching.
    EXPECT_TRUE(contains(records[0], "flavor=1 "));
    auto port_at = records[0].find("port=");
    // The offset 5 skips "port=", and stoul stops at the first character that is not a digit, so
    // the rest of the record does not matter. Ports below 1024 are the reserved ones.
    EXPECT_LT(std::stoul(records[0].substr(port_at + 5)), 1024u) << records[0];

    auto null_reply = d.call(0, {});
    ASSERT_TRUE(null_reply);
    EXPECT_TRUE(null_reply->success());
    EXPECT_TRUE(null_reply->results.empty());

    // Procedure 1: status 0 and the 32 bytes exactly as the mount daemon
    // sent them, with or without arguments in the call.
    Bytes expected = cat({be32(0), selkd_test::default_handle()});
    for (const Bytes &args : {Bytes{}, cat({be32(7), be32(8), be32(9)})}) {
        auto reply = d.call(1, args);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->success());
        // The results are 4 + 32 = 36 bytes. The handle has a fixed size and no length word before
        // it, so one added to the reply would fail here.
        EXPECT_EQ(reply->results, expected) << wire::hex(reply->results);
    }

    // 8 is the first number past the procedures in use, 0 to 7. The call itself is accepted, which
    // is reply_stat 0, and only then answered with PROC_UNAVAIL.
    for (uint32_t proc : {8u, 12u, 19u, 25u, 100u}) {
        auto reply = d.call(proc, {});
        ASSERT_TRUE(reply) << proc;
        EXPECT_EQ(reply->reply_stat, 0u) << proc;
        EXPECT_EQ(reply->accept_stat, wire::PROC_UNAVAIL) << proc;
    }

    // The spool directory is the mount point without its trailing slash:
    // the print request's paths are built under it.
    Bytes print = wire::Writer()
                      .opaque(Bytes{'l', 'p', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '})
                      .opaque(Bytes{'R', 'E', 'P', 'O', 'R', 'T'})
                      .i32(7)
                      .bytes();
    // From REPORT and 7 the daemon builds /srv/spool/report.007: the name in lower case, the
    // number as three digits. A slash kept from the mount point would show up as
    // /srv/spool//report.007.
    auto reply = d.call(2, print);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->success());
    EXPECT_TRUE(d.wait_output("selkd: [xdr_print] f = /srv/spool/report.007, "
                              "f1 = /srv/spool/report.007queued\n"))
        << d.output();

    // The stop has to have succeeded before the two lists are read, since the daemon removes its
    // registration while it is ending.
    ASSERT_TRUE(selkd_test::stop_selkd(d));
    EXPECT_TRUE(selkd_test::selkd_mappings().empty());
    EXPECT_TRUE(selkd_test::selkd_processes().empty());
}

TEST(SelkdService, EveryTerminationSignalRemovesTheRegistration)
{
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
    ASSERT_GT(mountd.pid, 0);
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM}) {
        selkd_test::Selkd d = selkd_test::start_selkd({kSpool});
        ASSERT_TRUE(d.registered) << signal_number;
        ASSERT_TRUE(selkd_test::stop_selkd(d, signal_number)) << signal_number;
        // Looked at within the round: the next start would replace a leftover registration, as the
        // test below shows, and so hide what this signal left behind.
        EXPECT_TRUE(selkd_test::selkd_mappings().empty()) << signal_number;
    }
}

TEST(SelkdService, StaleRegistrationIsReplaced)
{
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
    ASSERT_GT(mountd.pid, 0);
    // As left by a daemon that was killed without unregistering.
    ASSERT_TRUE(wire::pmap_set(selkd_test::kProgram, 1, 17, 9));
    // A portmapper does not overwrite an existing entry for the same program, version and
    // protocol. The daemon can register only if it removes the entry for port 9 first.
    selkd_test::Selkd d = selkd_test::start_selkd({kSpool});
    ASSERT_TRUE(d.registered);
    auto mappings = udp_v1();
    // One entry, not the old port, and the port at which the new daemon was found: together these
    // rule out both a second entry and the old one living on.
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_NE(mappings[0].port, 9u);
    EXPECT_EQ(mappings[0].port, d.port);
    selkd_test::stop_selkd(d);
}

TEST(SelkdService, FailedDetachForkEndsWithStatus1AndNoDaemon)
{
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
    ASSERT_GT(mountd.pid, 0);
    selkd_test::SelkdOptions options = failing_start();
    // Under this launcher fork fails. The end of the message below is the system's text for
    // EAGAIN.
    options.launcher = {selkd_test::nofork_launcher_path()};
    selkd_test::Selkd d = selkd_test::start_selkd({kSpool}, options);
    // No child came into being, so the process that was started reports the failure itself. In the
    // next test it has already ended with 0 when the daemon fails.
    EXPECT_EQ(d.status, 1) << d.out << d.err;
    EXPECT_EQ(d.out, "selkd: [main] cannot detach, fork failed: Resource temporarily unavailable\n");
    // The mount had been obtained: the failure is the detach itself.
    EXPECT_EQ(mountd.paths(), std::vector<std::string>{kSpool});
    expect_nothing_left();
}

TEST(SelkdService, RefusedRegistrationEndsTheDaemonWithStatus1)
{
    auto rpcbind = sandbox::pids_of("rpcbind");
    ASSERT_EQ(rpcbind.size(), 1u);
    selkd_test::MountConfig config;
    config.stop_pid = rpcbind[0];   // gone before selkd registers
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin(config);
    ASSERT_GT(mountd.pid, 0);
    selkd_test::Selkd d = selkd_test::start_selkd({kSpool}, failing_start());
    EXPECT_EQ(d.status, 0);   // the parent had detached
    // The message comes from the detached daemon, possibly after start_selkd has returned, so it
    // is waited for in the daemon's output instead of being read from d.out.
    EXPECT_TRUE(d.wait_output("selkd: [main] Can't register SELK service\n",
                              std::chrono::seconds(30)))
        << d.output();
    EXPECT_TRUE(sandbox::wait_until([] { return selkd_test::selkd_processes().empty(); },
                                    std::chrono::seconds(30)));
}

// ---- Dispatcher ------------------------------------------------------------

TEST(SelkdService, DecodeFailuresAndReplySites)
{
    // A host name longer than a string<32> can carry.
    sandbox::append_file("/etc/hosts",
                         "10.9.8.7\tan-unusually-long-host-name-for-this-test.example\n");
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
    selkd_test::Selkd d = selkd_test::start_selkd({kSpool});
    ASSERT_TRUE(d.registered);

    // Each entry breaks its coder in another way: a name one character over the limit of 32, a
    // count of 3 with only two ids, no bytes at all where an address is due, and a count of 1 with
    // no id.
    struct {
        uint32_t proc;
        Bytes args;
    } garbage[] = {
        {4, wire::Writer().string(std::string(33, 'g')).bytes()},
        {5, cat({be32(3), be32(1), be32(2)})},
        {6, {}},
        {7, be32(1)},
    };
    for (const auto &g : garbage) {
        auto reply = d.call(g.proc, g.args);
        ASSERT_TRUE(reply) << g.proc;
        EXPECT_EQ(reply->accept_stat, wire::GARBAGE_ARGS) << g.proc;
    }

    // A count above 16 reads nothing and is answered with no names.
    auto names = d.call(5, cat({be32(17), be32(0)}));
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->success());
    EXPECT_TRUE(names->results.empty()) << wire::hex(names->results);

    // A group name of 32 characters decodes; no such group: status 2.
    auto gid = d.call(4, wire::Writer().string(std::string(32, 'g')).bytes());
    ASSERT_TRUE(gid);
    // The status word is the whole result: no gid follows a status other than 0, so a reader must
    // not expect one.
    EXPECT_EQ(gid->results, be32(2));

    // The host name does not fit its reply: no reply, message 11 at level 0.
    auto host = d.call(6, be32(0x0A090807), 1000);
    EXPECT_FALSE(host);
    EXPECT_TRUE(d.wait_output("selkd: [create_spool] (11) Can't reply to RPC call\n"))
        << d.output();
    // Still serving.
    EXPECT_TRUE(d.call(0, {}));
    selkd_test::stop_selkd(d);
}

// ---- Trace -------------------------------------------------------------------

TEST(SelkdTrace, LinesFollowTheLevel)
{
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
    ASSERT_GT(mountd.pid, 0);

    const std::string level1_mount =
        "selkd: [get_mount] called\n"
        "selkd: [xdr_text] mount request for /srv/spool\n"
        "selkd: [xdr_fhstatus] called\n"
        "selkd: [get_mount] returns mount status 0\n";
    // Level 2 adds three lines to those of level 1: the one with "dir = " and the "returns (1)" of
    // each of the two mount coders.
    const std::string level2_mount =
        "selkd: [get_mount] called\n"
        "selkd: [get_mount] dir = , directory = /srv/spool\n"
        "selkd: [xdr_text] mount request for /srv/spool\n"
        "selkd: [xdr_text] returns (1)\n"
        "selkd: [xdr_fhstatus] called\n"
        "selkd: [xdr_fhstatus] returns (1)\n"
        "selkd: [get_mount] returns mount status 0\n";
    // Unlike the mount coders, xdr_file writes its "returns (1)" at level 1 already, so this one
    // block is expected at both levels.
    const std::string handle_call =
        "selkd: [create_spool] called\n"
        "selkd: [xdr_file] called\n"
        "selkd: [xdr_file] returns (1)\n";

    struct {
        std::vector<std::string> args;
        int level;
    } cases[] = {{{kSpool}, 0}, {{"-d", kSpool}, 1}, {{"-d", "-d", kSpool}, 2}};

    // The same calls are made at each level, so a difference in output can only come from the
    // number of -d options.
    for (const auto &c : cases) {
        selkd_test::Selkd d = selkd_test::start_selkd(c.args);
        ASSERT_TRUE(d.registered) << c.level;
        ASSERT_TRUE(d.call(1, {})) << c.level;
        // Bad arguments of procedures 5 and 7 and their trace lines.
        ASSERT_TRUE(d.call(5, cat({be32(3), be32(1), be32(2)})));
        ASSERT_TRUE(d.call(7, cat({be32(2), be32(1)})));
        ASSERT_TRUE(d.call(0, {}));
        std::string after = d.output();

        if (c.level == 0) {
            // Level 0 stays silent before and after detaching, although two of the calls above
            // failed to decode.
            EXPECT_EQ(d.out, "");
            EXPECT_EQ(after, "");
        } else {
            // Before detaching, on the standard output the daemon was given.
            const std::string &mount = c.level == 1 ? level1_mount : level2_mount;
            EXPECT_TRUE(contains(d.out, mount)) << c.level << "\n" << d.out;
            if (c.level == 1) {
                // These two texts mark level 2 only in the output from before detaching.
                // Afterwards "returns (1)" is right at level 1 as well, which is why d.out is
                // searched and not the later output.
                EXPECT_FALSE(contains(d.out, "dir = ")) << d.out;
                EXPECT_FALSE(contains(d.out, "returns (1)")) << d.out;
            }
            // After detaching, where descriptor 0 points.
            EXPECT_TRUE(contains(after, handle_call)) << after;
            // No "returns" line stands between the coder's first line and the dispatcher's
            // message, because the decode failed. The message is worded differently for procedures
            // 5 and 7, and both wordings are checked as they are.
            EXPECT_TRUE(contains(after, "selkd: [create_spool] called\n"
                                        "selkd: [xdr_ngids] called\n"
                                        "selkd: [create_spool] svc_getargs request failed\n"))
                << after;
            EXPECT_TRUE(contains(after, "selkd: [create_spool] called\n"
                                        "selkd: [xdr_nuids] called\n"
                                        "selkd: [create_spool] svc_getargs failed\n"))
                << after;
            // The dispatcher runs only in the detached daemon, so its lines must not turn up in
            // the output of the start.
            EXPECT_FALSE(contains(d.out, "[create_spool]")) << d.out;
        }
        selkd_test::stop_selkd(d);
    }
}

TEST(SelkdTrace, NothingIsSeenAfterDetachingWhenStandardInputIsReadOnly)
{
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
    selkd_test::SelkdOptions options;
    // After detaching, the trace goes to wherever descriptor 0 points. If that is open for reading
    // only, the writes fail and the lines are lost, but calls have to be answered all the same.
    options.stdin_read_only = true;
    selkd_test::Selkd d = selkd_test::start_selkd({"-d", kSpool}, options);
    ASSERT_TRUE(d.registered);
    ASSERT_TRUE(d.call(1, {}));
    EXPECT_TRUE(contains(d.out, "selkd: [get_mount] returns mount status 0\n")) << d.out;
    EXPECT_EQ(d.output(), "");
    selkd_test::stop_selkd(d);
}

TEST(SelkdService, EndedPrintChildrenAreReaped)
{
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
    selkd_test::Selkd d = selkd_test::start_selkd({"-d", kSpool});
    ASSERT_TRUE(d.registered);
    // The file has the name that the daemon derives from REPORT and 7, so that the request below
    // finds something to print.
    sandbox::write_file(std::string(kSpool) + "/report.007", "text\n");

    Bytes print = wire::Writer()
                      .opaque(Bytes{'l', 'p'})
                      .opaque(Bytes{'R', 'E', 'P', 'O', 'R', 'T'})
                      .i32(7)
                      .bytes();
    auto reply = d.call(2, print);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->success());
    // The child runs the print command, which ends (queued or not); the
    // daemon then reaps it.
    EXPECT_TRUE(d.wait_output("selkd: [free_child] called\n", std::chrono::seconds(20)))
        << d.output();
    // The kernel lists the children of the daemon's main thread in this file. A child that has
    // ended stays listed until its parent waits for it, so an empty line means that no zombie is
    // left.
    auto no_zombie = [&] {
        std::ifstream children("/proc/" + std::to_string(d.daemon) + "/task/" +
                               std::to_string(d.daemon) + "/children");
        std::string pids;
        std::getline(children, pids);
        return pids.empty();
    };
    // The trace line tells only that free_child was called; the child may remain listed for a
    // moment longer, hence the wait.
    EXPECT_TRUE(sandbox::wait_until(no_zombie, std::chrono::seconds(5)));
    EXPECT_TRUE(d.call(0, {}));
    selkd_test::stop_selkd(d);
}

} // namespace
