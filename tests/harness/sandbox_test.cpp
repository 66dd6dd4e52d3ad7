// The sandbox keeps everything inside: overlays, own /dev, rpcbind, syslog.
#include <gtest/gtest.h>
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "rpc.h"
#include "sandbox.h"

// These tests check the sandbox from the inside: its mounts, host name, process tree, port mapper,
// log capture and accounts, then the print spoolers and inetd it can start. Each test sets up what
// it needs through the sandbox helpers, acts through an ordinary command or system call, and reads
// the result back by another route. Services finish their work in the background, so their results
// are polled with a time limit. Port mapper entries, captured log records and accounts are shared
// state inside a sandbox.
TEST(Sandbox, IsolatedFilesystemHostNameAndPids) {
    EXPECT_TRUE(sandbox::inside());
    // The zeroed buffer and the size less one keep a final zero byte, because gethostname need not
    // terminate a name it had to cut short.
    char name[64] = {};
    gethostname(name, sizeof name - 1);
    EXPECT_STREQ(name, sandbox::kHostName);
    EXPECT_NE(sandbox::read_file("/etc/hosts").value_or("").find("127.0.1.1\tsandbox"), std::string::npos);
    sandbox::write_file("/usr/adm/wtmp", "");
    EXPECT_TRUE(sandbox::exists("/usr/adm/wtmp"));
    // The test body is a child of the sandbox's own init.
    EXPECT_EQ(getppid(), 1);
    EXPECT_TRUE(sandbox::exists("/dev/null"));
    // Outside the overlays and tmpfs mounts nothing can be created.
    EXPECT_NE(::mkdir("/sandbox-escape", 0755), 0);
    // errno still belongs to the failed mkdir, so no other call may come between. EROFS shows that
    // the mount itself is read-only, which a permission error would not.
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::mkdir("/srv/inside", 0755), 0);
    EXPECT_EQ(::mkdir("/export/inside", 0755), 0);
    sandbox::write_file(sandbox::binary_dir() + "/sandbox-write-check", "x");
    EXPECT_TRUE(sandbox::exists(sandbox::binary_dir() + "/sandbox-write-check"));
    ::unlink((sandbox::binary_dir() + "/sandbox-write-check").c_str());
    EXPECT_TRUE(sandbox::exists("/dev/console"));
}

TEST(Sandbox, PrivateRpcbindAnswersAndRegisters) {
    auto dump = wire::pmap_dump();
    ASSERT_TRUE(dump);
    EXPECT_TRUE(wire::mappings_of(*dump, 150001).empty());
    // 17 is the IP protocol number of UDP, and 999 is the port being registered. The check just
    // before shows that the program had no mapping yet.
    EXPECT_TRUE(wire::pmap_set(150001, 1, 17, 999));
    auto port = wire::pmap_getport(150001, 1, 17);
    ASSERT_TRUE(port);
    EXPECT_EQ(*port, 999u);
    auto r = sandbox::shell("rpcinfo -p 127.0.0.1");
    EXPECT_NE(r.out.find("150001    1   udp    999  quarnd"), std::string::npos) << r.out << r.err;
    // The new rpcbind must start with an empty table, so the mapping set above has to be gone.
    sandbox::restart_rpcbind();
    dump = wire::pmap_dump();
    ASSERT_TRUE(dump);
    EXPECT_TRUE(wire::mappings_of(*dump, 150001).empty());
}

TEST(Sandbox, SyslogCaptureKeepsPriorityIdentPidAndText) {
    openlog("harness-test", LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s", "one message");
    closelog();
    auto recs = sandbox::syslog_records("harness-test");
    ASSERT_EQ(recs.size(), 1u);
    // A syslog priority is facility and severity in one number: LOG_DAEMON (24) with LOG_ERR (3)
    // gives 27.
    EXPECT_EQ(recs[0].priority, LOG_DAEMON | LOG_ERR);
    EXPECT_EQ(recs[0].pid, getpid());
    EXPECT_EQ(recs[0].text, "one message");
    sandbox::clear_syslog();
    EXPECT_TRUE(sandbox::syslog_records("harness-test").empty());
}

TEST(Sandbox, AccountsUseSystemHashes) {
    sandbox::add_group("staff2", 2000, {"alice"});
    sandbox::add_user({.name = "alice", .uid = 2001, .gid = 2000, .password = "secret", .hash = sandbox::Hash::yescrypt});
    auto r = sandbox::shell("getent passwd alice; getent shadow alice; getent group staff2");
    EXPECT_NE(r.out.find("alice:x:2001:2000"), std::string::npos) << r.out;
    // $y$ is the prefix crypt gives to yescrypt hashes.
    EXPECT_NE(r.out.find("alice:$y$"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("staff2:x:2000:alice"), std::string::npos) << r.out;
    for (auto h : {sandbox::Hash::sha512, sandbox::Hash::md5, sandbox::Hash::des, sandbox::Hash::yescrypt})
        EXPECT_NE(sandbox::make_hash("pw", h), "*");
}

TEST(Sandbox, ProcessesRunAndAreTimedOut) {
    auto r = sandbox::shell("echo out; echo err >&2; exit 3");
    EXPECT_EQ(r.exit(), 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    auto slow = sandbox::shell("sleep 10", std::chrono::milliseconds(200));
    // A command stopped by its time limit has no exit status of its own, and exit() reports -1 for
    // it.
    EXPECT_EQ(slow.exit(), -1);
}

TEST(SandboxServices, BsdSpoolerPrintsIntoItsOutputFile) {
    sandbox::add_lpd_printer({.name = "lp", .aliases = {"laser"}});
    sandbox::start_lpd();
    sandbox::write_file("/tmp/job.txt", "hello printer\n");
    auto r = sandbox::shell("lpr -P laser /tmp/job.txt");
    ASSERT_EQ(r.exit(), 0) << r.out << r.err;
    // lpr returns once the job is queued, so the output has to be waited for. The job was sent to
    // the alias and must arrive in lp's own file.
    EXPECT_TRUE(sandbox::wait_until(
        [] { return sandbox::read_file("/var/spool/lpd/lp/out").value_or("").find("hello printer") != std::string::npos; },
        std::chrono::seconds(10)))
        << sandbox::shell("lpq -P lp; cat /var/log/lp-errs").out;
    sandbox::install_ucb_lpq();
    EXPECT_EQ(sandbox::shell("/usr/ucb/lpq -P lp").exit(), 0);
}

TEST(SandboxServices, CupsLpPrintsThroughItsDevice) {
    sandbox::start_cupsd();
    sandbox::add_cups_printer("office");
    sandbox::write_file("/tmp/doc.txt", "cups job\n");
    auto r = sandbox::shell("lp -d office -t mytitle /tmp/doc.txt");
    ASSERT_EQ(r.exit(), 0) << r.out << r.err;
    EXPECT_NE(r.out.find("request id is office-"), std::string::npos) << r.out;
    EXPECT_TRUE(sandbox::wait_until(
        [] { return sandbox::read_file(sandbox::cups_output("office")).value_or("").find("cups job") != std::string::npos; },
        std::chrono::seconds(20)))
        << sandbox::shell("lpstat -t; tail /var/log/cups/error_log").out;
    // The leading 1 is the job number, so this holds only for the first job this cupsd accepts.
    EXPECT_EQ(sandbox::read_file(sandbox::cups_output("office") + ".jobs").value_or(""), "1\troot\tmytitle\n");
}

TEST(SandboxServices, SuperServerRegistersRpcEntries) {
    // The entry covers versions 1 to 2, hence the two mappings expected below. inetd registers
    // them itself, so sleep can take the server's place.
    sandbox::start_inetd("quarnd/1-2 dgram rpc/udp wait root /bin/sleep sleep 100\n");
    ASSERT_TRUE(sandbox::wait_until(
        [] {
            auto d = wire::pmap_dump();
            return d && wire::mappings_of(*d, 150001).size() == 2;
        },
        std::chrono::seconds(5)))
        << sandbox::read_file("/run/sandbox/inetd.out").value_or("");
}
