// Hostile request names and hostile spool-area contents: nothing a PC sends
// or a local user plants may reach a shell or make the daemon act on a path
// outside the spool root.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "print_fixture.h"

using namespace printtest;

namespace {

// A command that a name reaching a shell would run, and the file it leaves.
const std::string kCanaryRan = "/tmp/qpwn.ran";

void install_canary()
{
    sandbox::write_file("/usr/local/bin/qpwn", "#!/bin/sh\ntouch " + kCanaryRan + "\n", 0755);
    sandbox::write_file("/usr/local/bin/qpwn.spl", "#!/bin/sh\ntouch " + kCanaryRan + "\n", 0755);
}

struct Expect {
    int setup, submit, queue, status, cancel;
};

TEST_F(QuarndPrintTest, HostileNamesReachNoShellAndNoPath)
{
    // An alias that records every command line that reaches it.
    sandbox::write_file("/usr/local/bin/record-args",
                        "#!/bin/sh\nprintf '%s|' \"$@\" >> /tmp/args.log\necho >> /tmp/args.log\n", 0755);
    setup("printer rec - /usr/local/bin/record-args $USER $HOST $FILE\n", false);
    install_canary();
    ASSERT_EQ(daemon.spool_dir_v2("pc1", "lp")->status, 0);
    printclient::put_spool_file(kRoot + "/pc1/real.txt", "x\n", kAlice, kUsers);

    std::vector<std::string> hostile;
    for (char c : std::string(" \t;|&<>`'#!?*()[]^/${}\n\r\"\\:"))
        hostile.push_back(std::string("a") + c + "qpwn");
    // Each refused character gives a refusal in every field.
    for (const std::string &bad : hostile) {
        SCOPED_TRACE(wire::hex(wire::Bytes(bad.begin(), bad.end())));
        EXPECT_EQ(daemon.spool_dir_v2(bad, "lp")->status, 2);
        EXPECT_EQ(daemon.spool_dir_v2("pc1", bad)->status, 2);
        EXPECT_EQ(daemon.print_v2(bad, "lp", "alice", "real.txt")->status, 4);
        EXPECT_EQ(daemon.print_v2("pc1", bad, "alice", "real.txt")->status, 4);
        EXPECT_EQ(daemon.print_v2("pc1", "lp", bad, "real.txt")->status, 4);
        EXPECT_EQ(daemon.print_v2("pc1", "lp", "alice", bad)->status, 4);
        EXPECT_EQ(daemon.queue_list(bad, "alice", false)->status, 1);
        EXPECT_EQ(daemon.printer_status(bad)->status, 1);
        EXPECT_EQ(daemon.cancel(bad, "alice", "1")->status, 1);
        EXPECT_EQ(daemon.cancel("lp", "alice", bad)->status, 2);
        // A user name goes only to the account lookup: no such account, and
        // nobody is outside the user-id range.
        EXPECT_EQ(daemon.queue_list("lp", bad, false)->status, 2);
        EXPECT_EQ(daemon.cancel("lp", bad, "1")->status, 4);
    }
    EXPECT_FALSE(sandbox::exists(kCanaryRan));
    // The option text goes nowhere but its first character is looked at.
    EXPECT_EQ(daemon.print_v2("pc1", "rec", "alice", "real.txt", "a;qpwn")->status, 0);
    EXPECT_FALSE(sandbox::exists(kCanaryRan));
    sandbox::remove_all("/tmp/args.log");

    // ".." as a client or file name; as a printer it is simply unknown.
    EXPECT_EQ(daemon.spool_dir_v2("..", "lp")->status, 2);
    EXPECT_EQ(daemon.print_v2("..", "lp", "alice", "quarn")->status, 4);
    EXPECT_EQ(daemon.print_v2("pc1", "lp", "alice", "..")->status, 4);
    EXPECT_EQ(daemon.spool_dir_v2("pc1", "..")->status, 1);
    EXPECT_EQ(daemon.queue_list("..", "alice", false)->status, 1);
    EXPECT_EQ(daemon.printer_status("..")->status, 1);
    EXPECT_EQ(daemon.cancel("..", "alice", "1")->status, 1);
    // A job id that would be an option of the remove command.
    EXPECT_EQ(daemon.cancel("lp", "alice", "-")->status, 2);
    EXPECT_EQ(daemon.cancel("lp", "alice", "-Pother")->status, 2);
    // ".." and bytes above 127 as a job id reach the command as one word.
    EXPECT_EQ(daemon.cancel("lp", "alice", "..")->status, 2);
    EXPECT_EQ(daemon.cancel("lp", "alice", "\xe9\xff")->status, 2);

    // Bytes above 127 are ordinary name bytes: they stay one path component
    // and one word of the command line.
    const std::string high = "pc\xe9\xff";
    auto dir = daemon.spool_dir_v2(high, "rec");
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->status, 0);
    EXPECT_EQ(dir->directory, kRoot + "/" + high);
    printclient::put_spool_file(kRoot + "/" + high + "/f\xe9.txt", "high\n", kAlice, kUsers);
    EXPECT_EQ(daemon.print_v2(high, "rec", "alice", "f\xe9.txt")->status, 0);
    EXPECT_EQ(sandbox::read_file("/tmp/args.log").value_or(""),
              "alice|" + high + "|" + kRoot + "/" + high + "/f\xe9.txt.spl|\n");

    // Names at the wire bound are served; one byte more is not decoded.
    const std::string name64(64, 'n'), name65(65, 'n');
    EXPECT_EQ(daemon.print_v2("pc1", "lp", "alice", name64)->status, 3);
    EXPECT_EQ(daemon.print_v2(name64, "lp", "alice", "f")->status, 3);
    EXPECT_EQ(daemon.print_v2("pc1", "lp", name64, "f")->status, 3);
    EXPECT_EQ(daemon.queue_list(name64, "alice", false)->status, 1);
    EXPECT_EQ(daemon.cancel("lp", "alice", std::string(255, '7'))->status, 2);
    auto garbage = daemon.call(2, 3, wire::Writer().string("pc1").string("lp").string("alice")
                                         .string(name65).string("").i32(0).string("").bytes());
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->accept_stat, wire::GARBAGE_ARGS);
    auto garbage_job = daemon.call(2, 7, wire::Writer().string("lp").string("pc1").string("alice")
                                             .string(std::string(256, '7')).string("").bytes());
    ASSERT_TRUE(garbage_job);
    EXPECT_EQ(garbage_job->accept_stat, wire::GARBAGE_ARGS);

    // Nothing appeared outside the spool root or in it but what was asked.
    EXPECT_FALSE(sandbox::exists(kCanaryRan));
    auto entries = sandbox::shell("ls -A " + kRoot);
    EXPECT_EQ(entries.out, "pc1\n" + high + "\n") << entries.out;
    EXPECT_FALSE(sandbox::exists("/var/spool/quarn/a"));
}

class QuarndPlantedFiles : public QuarndPrintTest {
protected:
    void SetUp() override
    {
        setup();
        ASSERT_EQ(daemon.spool_dir_v2("pc1", "lp")->status, 0);
        sandbox::write_file("/var/lib/secret", "root only\n", 0600);
        sandbox::make_dirs("/var/lib/elsewhere", 0755);
        sandbox::write_file("/var/lib/elsewhere/job.txt", "not in the spool area\n", 0644);
    }
    std::string dir = kRoot + "/pc1";
};

TEST_F(QuarndPlantedFiles, LinksFifosDevicesAndHardLinksAreRefused)
{
    ASSERT_EQ(symlink("/var/lib/secret", (dir + "/sym.txt").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo.txt").c_str(), 0666), 0);
    ASSERT_EQ(mknod((dir + "/dev.txt").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(link("/var/lib/secret", (dir + "/hard.txt").c_str()), 0);
    sandbox::make_dirs(dir + "/subdir.txt", 0777);
    sandbox::write_file(dir + "/subdir.txt/inner", "x\n");

    // An empty name stands for the client directory itself.
    for (const char *name : {"sym.txt", "fifo.txt", "dev.txt", "hard.txt", "subdir.txt", ""}) {
        SCOPED_TRACE(name);
        auto r = daemon.print_v2("pc1", "lp", "alice", name, "", 5000);
        ASSERT_TRUE(r) << "no answer";
        EXPECT_EQ(r->status, 4);
        struct stat st {};
        EXPECT_EQ(lstat((dir + "/" + name).c_str(), &st), 0) << "left where it was";
        EXPECT_FALSE(sandbox::exists(dir + "/" + name + ".spl"));
        EXPECT_TRUE(printclient::log_has("rpc.quarnd: refusing spool file " + dir + "/" + name));
    }
    struct stat secret {};
    ASSERT_EQ(stat("/var/lib/secret", &secret), 0);
    EXPECT_EQ(secret.st_nlink, 2u);
    EXPECT_EQ(sandbox::read_file("/var/lib/secret").value_or(""), "root only\n");
    EXPECT_EQ(sandbox::read_file(kLpOut).value_or(""), "");

    // A queued name planted as a link is only a name in the spool area: the
    // file moves beside it, and the link's target is left alone.
    ASSERT_EQ(symlink("/var/lib/secret", (dir + "/q.txt.spl").c_str()), 0);
    printclient::put_spool_file(dir + "/q.txt", "plain job\n", kAlice, kUsers);
    EXPECT_EQ(daemon.print_v2("pc1", "lp", "alice", "q.txt")->status, 0);
    EXPECT_TRUE(printed("plain job"));
    EXPECT_EQ(sandbox::read_file("/var/lib/secret").value_or(""), "root only\n");
}

TEST_F(QuarndPlantedFiles, ClientDirectoryThatIsALinkIsRefused)
{
    ASSERT_EQ(symlink("/var/lib/elsewhere", (kRoot + "/evil").c_str()), 0);
    auto setup_reply = daemon.spool_dir_v2("evil", "lp");
    ASSERT_TRUE(setup_reply);
    EXPECT_EQ(setup_reply->status, 2);
    EXPECT_EQ(setup_reply->directory, "");
    EXPECT_TRUE(printclient::wait_log("rpc.quarnd: unable to set up spool directory " + kRoot + "/evil"));

    auto submit = daemon.print_v2("evil", "lp", "alice", "job.txt");
    ASSERT_TRUE(submit);
    EXPECT_EQ(submit->status, 4);
    EXPECT_TRUE(printclient::log_has("rpc.quarnd: refusing spool directory " + kRoot + "/evil"));
    EXPECT_TRUE(sandbox::exists("/var/lib/elsewhere/job.txt"));
    EXPECT_FALSE(sandbox::exists("/var/lib/elsewhere/job.txt.spl"));
    EXPECT_EQ(sandbox::read_file(kLpOut).value_or(""), "");

    // A client directory that is a file is not a directory either.
    sandbox::write_file(kRoot + "/flat", "x\n");
    EXPECT_EQ(daemon.print_v2("flat", "lp", "alice", "job.txt")->status, 4);
}

} // namespace
