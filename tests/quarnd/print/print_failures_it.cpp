// Failures of the command runner, the submission and the queue procedures,
// each with its system-log message.  The BSD spooler cannot produce some of
// these outputs; small stand-in commands (standins/) play them, each one
// said where it is used.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>

#include "print_fixture.h"

using namespace printtest;
using printclient::log_has;

namespace {

bool exists_l(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<int> open_fds(pid_t pid)
{
    std::vector<int> fds;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return fds;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            fds.push_back(std::atoi(e->d_name));
    closedir(d);
    return fds;
}

TEST_F(QuarndPrintTest, UsersOutsideTheUidRulesRunNothing)
{
    sandbox::add_user({.name = "sys2", .uid = 50, .gid = 50, .password = "s"});
    setup();
    spool("pc1", "a.txt", "system user job\n", 50);

    sandbox::clear_syslog();
    EXPECT_EQ(daemon.print_v2("pc1", "lp", "sys2", "a.txt")->status, 4);
    EXPECT_EQ(printclient::quarnd_log(),
              (std::vector<std::string>{"rpc.quarnd: rejecting request from user sys2 (uid 50)",
                                        "rpc.quarnd: su_popen failed"}));
    EXPECT_TRUE(exists_l(kRoot + "/pc1/a.txt.spl")) << "kept when nothing ran";

    sandbox::clear_syslog();
    auto q = daemon.queue_list("lp", "sys2", false);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 2);
    EXPECT_EQ(q->queue_length, 0);
    EXPECT_TRUE(q->jobs.empty());
    EXPECT_EQ(printclient::quarnd_log(),
              (std::vector<std::string>{"rpc.quarnd: rejecting request from user sys2 (uid 50)",
                                        "rpc.quarnd: unable to popen() lpq"}));

    sandbox::clear_syslog();
    EXPECT_EQ(daemon.cancel("lp", "sys2", "1")->status, 4);
    EXPECT_EQ(printclient::quarnd_log(),
              (std::vector<std::string>{"rpc.quarnd: rejecting request from user sys2 (uid 50)",
                                        "rpc.quarnd: su_popen failed"}));

    // A name without an account runs as nobody, whose uid 65534 is outside
    // the default range: the message names the requested user.
    sandbox::clear_syslog();
    EXPECT_EQ(daemon.queue_list("lp", "ghost", false)->status, 2);
    EXPECT_TRUE(log_has("rpc.quarnd: rejecting request from user ghost (uid 65534)"));
    // The print file is not printed by the spooler meanwhile.
    EXPECT_EQ(sandbox::read_file(kLpOut).value_or(""), "");
}

TEST_F(QuarndPrintTest, NameWithoutAccountAndWithoutNobodyRunsAsMinusTwo)
{
    const std::string cmd = standin("report-identity");
    // The systemd module of the name service makes up a nobody of its own.
    ASSERT_EQ(sandbox::shell("sed -i '/^nobody:/d' /etc/passwd && "
                             "sed -i 's/^passwd:.*/passwd: files/' /etc/nsswitch.conf").exit(), 0);
    setup("printer sysv - " + cmd + " $USER $HOST $FILE\n");
    spool("pc1", "a.txt", "as nobody at all\n");
    sandbox::shell("chmod 0644 " + kRoot + "/pc1/a.txt");
    auto r = daemon.print_v2("pc1", "sysv", "ghost", "a.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << testing::PrintToString(printclient::quarnd_log());
    auto report = sandbox::read_file("/tmp/identity.out").value_or("");
    EXPECT_NE(report.find("uid 4294967294 4294967294\n"), std::string::npos) << report;
    EXPECT_NE(report.find("gid 4294967294 4294967294\n"), std::string::npos) << report;
    EXPECT_NE(report.find("groups 4294967294\n"), std::string::npos) << report;
}

TEST_F(QuarndPrintTest, NoDescriptorForThePipe)
{
    setup();
    spool("pc1", "a.txt", "no pipe\n");
    ASSERT_TRUE(daemon.printer_list());   // the printer list is built before
    // A first message opens the daemon's connection to the system log.
    sandbox::write_file(kRoot + "/flat", "");
    EXPECT_EQ(daemon.spool_dir_v2("flat", "lp")->status, 2);
    ASSERT_TRUE(printclient::wait_log("rpc.quarnd: unable to set up spool directory " + kRoot + "/flat"));
    auto fds = open_fds(daemon.pid());
    ASSERT_FALSE(fds.empty());
    int top = *std::max_element(fds.begin(), fds.end());
    int free_below = top + 1 - static_cast<int>(fds.size());
    ASSERT_LE(free_below, 1) << "descriptors of the daemon have gaps";
    const std::string pid = std::to_string(daemon.pid());
    // A limit that leaves `room` descriptors free.
    auto limit = [&](int room) {
        return sandbox::shell("prlimit --pid " + pid + " --nofile=" +
                              std::to_string(top + 1 + room - free_below) + ":").exit();
    };
    // Room for the two directory descriptors of the submission, none for
    // the pipe.
    ASSERT_EQ(limit(2), 0);

    sandbox::clear_syslog();
    EXPECT_EQ(daemon.print_v2("pc1", "lp", "alice", "a.txt")->status, 4);
    EXPECT_EQ(printclient::quarnd_log(),
              (std::vector<std::string>{"rpc.quarnd: unable to create pipe in su_popen",
                                        "rpc.quarnd: su_popen failed"}));
    ASSERT_EQ(limit(1), 0);
    sandbox::clear_syslog();
    auto st = daemon.printer_status("lp");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 2);
    EXPECT_FALSE(st->queuing);
    EXPECT_EQ(st->queue_length, 0);
    EXPECT_EQ(printclient::quarnd_log(), std::vector<std::string>{"rpc.quarnd: unable to popen() lpc status"});

    // With no descriptor left at all the daemon still answers.
    ASSERT_EQ(limit(0), 0);
    auto none = daemon.print_v2("pc1", "lp", "alice", "a.txt");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 4);
    ASSERT_TRUE(daemon.printer_status("lp"));

    ASSERT_EQ(sandbox::shell("prlimit --pid " + pid + " --nofile=1024:").exit(), 0);
    EXPECT_EQ(daemon.printer_status("lp")->status, 0);
}

TEST_F(QuarndPrintTest, MissingShell)
{
    setup();
    spool("pc1", "a.txt", "never handed on\n");
    ASSERT_TRUE(daemon.printer_list());   // built while the shell is there
    // /bin is a link into /usr, which the sandbox overlays.
    ASSERT_EQ(rename("/usr/bin/sh", "/usr/bin/sh.moved"), 0);
    sandbox::clear_syslog();
    auto r = daemon.print_v2("pc1", "lp", "alice", "a.txt");
    auto q = daemon.queue_list("lp", "alice", false);
    auto c = daemon.cancel("lp", "alice", "1");
    ASSERT_EQ(rename("/usr/bin/sh.moved", "/usr/bin/sh"), 0);

    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 4) << "nothing was printed";
    EXPECT_TRUE(exists_l(kRoot + "/pc1/a.txt.spl")) << "the job stays queued";
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 0);
    EXPECT_EQ(q->queue_length, 0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, 2);
    EXPECT_EQ(printclient::quarnd_log(),
              (std::vector<std::string>{"rpc.quarnd: su_pclose alert", "rpc.quarnd: su_pclose alert"}));
}

TEST_F(QuarndPrintTest, RefusalAndLongOutputLinesFromStandIns)
{
    // Stand-ins: the BSD spooler neither prints "request id is" lines nor
    // refuses in capitals, nor writes lines over 254 characters.
    const std::string refuses = standin("refuses");
    const std::string long_lines = standin("long-lines");
    setup("printer caps - " + refuses + " $HOST $FILE\n"
          "printer long - " + long_lines + " ok $FILE\n"
          "printer longno - " + long_lines + " refuse $FILE\n");
    spool("pc1", "a.txt", "one\n");
    auto caps = daemon.print_v2("pc1", "caps", "alice", "a.txt");
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->status, 4);
    EXPECT_EQ(caps->job_id, "none-1");
    EXPECT_FALSE(exists_l(kRoot + "/pc1/a.txt.spl"));

    // The job id comes from the line that begins with the prefix, not from
    // the middle of a long line; a long line is read as one line.
    printclient::put_spool_file(kRoot + "/pc1/b.txt", "two\n", kAlice, kUsers);
    auto ok = daemon.print_v2("pc1", "long", "alice", "b.txt");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 0);
    EXPECT_EQ(ok->job_id, "real-7");
    printclient::put_spool_file(kRoot + "/pc1/c.txt", "three\n", kAlice, kUsers);
    auto no = daemon.print_v2("pc1", "longno", "alice", "c.txt");
    ASSERT_TRUE(no);
    EXPECT_EQ(no->status, 4);
    EXPECT_EQ(no->job_id, "real-7");
    // Version 1 never carries a job id.
    printclient::put_spool_file(kRoot + "/pc1/d.txt", "four\n", kAlice, kUsers);
    EXPECT_EQ(daemon.print_v1("pc1", "long", "alice", "d.txt"), 0);
}

TEST_F(QuarndPrintTest, CommandThatNeverEndsIsKilledAfterTheLimit)
{
    // Stand-in: a print command that hangs; the real spooler does not.
    const std::string hang = standin("never-ends");
    setup("printer hang - " + hang + " $FILE\n");
    spool("pc1", "a.txt", "stuck\n");
    sandbox::clear_syslog();
    auto started = std::chrono::steady_clock::now();
    auto r = daemon.print_v2("pc1", "hang", "alice", "a.txt", "", 30000);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("submission with a hung command answered after %.1f s\n", seconds);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 4);
    EXPECT_EQ(printclient::quarnd_log(),
              std::vector<std::string>{"rpc.quarnd: su_popen timeout - killed child process"});
    EXPECT_FALSE(exists_l(kRoot + "/pc1/a.txt.spl"));
    auto pid = sandbox::read_file("/tmp/never-ends.pid");
    ASSERT_TRUE(pid);
    EXPECT_FALSE(sandbox::alive(static_cast<pid_t>(std::atol(pid->c_str()))));
    // The daemon serves the next requests.
    EXPECT_TRUE(daemon.null_v2());
    ASSERT_TRUE(daemon.printer_list());

    // The queue listing under the same limit gives what it read: the hung
    // lister is a stand-in at the lister's path.
    sandbox::remove_all("/usr/ucb/lpq");
    sandbox::write_file("/usr/ucb/lpq", sandbox::read_file(hang).value_or(""), 0755);
    sandbox::clear_syslog();
    auto q = daemon.queue_list("lp", "alice", false);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 0);
    EXPECT_EQ(q->queue_length, 0);
    EXPECT_EQ(printclient::quarnd_log(),
              std::vector<std::string>{"rpc.quarnd: su_popen timeout - killed child process"});
}

TEST_F(QuarndPrintTest, AliasesWithoutARealPrinterHaveNoQueue)
{
    setup("printer memo - /bin/true\nprinter other nosuch\nprinter nosuch lp\n");
    EXPECT_EQ(daemon.queue_list("memo", "alice", false)->status, 1);
    auto st = daemon.printer_status("memo");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 1);
    EXPECT_EQ(st->comment, "No comment");
    EXPECT_EQ(daemon.cancel("memo", "alice", "1")->status, 1);
    // An alias whose real printer the spooler does not know: the status
    // output has no block for it, and the remove command says so.
    auto unknown = daemon.printer_status("other");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 1);
    EXPECT_FALSE(unknown->queuing);
    EXPECT_EQ(daemon.cancel("other", "alice", "1")->status, 1);
}

} // namespace

TEST_F(QuarndPrintTest, SpoolerCommandThatFailsKeepsTheJobQueued)
{
    // The real lpr refuses a printer that printcap does not know, and a user
    // who cannot read the file, with a non-zero exit status: that is no
    // submission, and the PC's file is kept under its queued name.
    setup();
    spool("pc1", "a.txt", "for a printer that does not exist\n");
    sandbox::clear_syslog();
    auto r = daemon.print_v2("pc1", "nosuch", "alice", "a.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 4);
    EXPECT_TRUE(exists_l(kRoot + "/pc1/a.txt.spl"));
    EXPECT_EQ(printclient::quarnd_log(),
              (std::vector<std::string>{"rpc.quarnd: print command for " + kRoot +
                                        "/pc1/a.txt.spl failed with exit status 1"}));

    // The same file name again: the new file is printed, the kept one stays.
    spool("pc1", "a.txt", "second try\n");
    auto again = daemon.print_v2("pc1", "lp", "alice", "a.txt");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 0);
    EXPECT_TRUE(exists_l(kRoot + "/pc1/a.txt.spl"));
}
