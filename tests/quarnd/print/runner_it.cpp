// The command runner itself, called directly inside a sandbox (it forks,
// changes identity and reads the system's accounts): wait statuses, the
// time limit and its hand-over of SIGALRM, the user cache, descriptors.
#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runner.h"
#include "runtime.h"
#include "sandbox.h"

namespace {

// Holds what run_as gathered from one su_popen run. When no stream came back, started stays false
// and status stays -1, so tests assert started before they decode the status. timed_out and
// su_start_failed() are not copied here: they describe the latest run and must be read before
// another one starts.
struct RunResult {
    std::vector<std::string> lines;
    int status = -1;
    bool started = false;
};

RunResult run_as(const char *user, const char *command, int limit = 10)
{
    RunResult r;
    command_stream *out = su_popen(user, command, limit);
    if (out == nullptr)
        return r;
    r.started = true;
    std::string line;
    // timed_out is looked at before each read, so a run cut off by its limit is not read again.
    // Lines that arrived before the cut are kept.
    while (!timed_out && read_line(out, line))
        r.lines.push_back(line);
    // Closing is needed after a timeout too, since it yields the wait status. This is the raw
    // value: exit 3 arrives as 3 << 8 = 768, death by signal 9 as plain 9.
    r.status = su_pclose(out);
    return r;
}

class PrintRunner : public ::testing::Test {
protected:
    void SetUp() override
    {
        sandbox::add_group("users2", 2000);
        // alice's own group is 2000 and staff2 lists her as a further member. Without this second
        // group, the id -G checks could not show that a command runs with 2000 alone.
        sandbox::add_group("staff2", 2100, {"alice"});
        sandbox::add_user({.name = "alice", .uid = 2001, .gid = 2000, .password = "a"});
        // A nobody inside the default user-id range, so that it may run.
        ASSERT_EQ(sandbox::shell("sed -i 's/^nobody:x:65534:65534:/nobody:x:60001:60001:/' /etc/passwd && "
                                 "sed -i 's/^passwd:.*/passwd: files/' /etc/nsswitch.conf").exit(), 0);
    }
};

TEST_F(PrintRunner, OutputStatusAndIdentity)
{
    // The command's error output shares the pipe with its normal output, so "err" is expected
    // between "out" and the ids, in the order written.
    RunResult r = run_as("alice", "echo out; echo err >&2; id -u; id -g; id -G; exit 3");
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"out", "err", "2001", "2000", "2000"}));
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 3);
    EXPECT_EQ(timed_out, 0);
    EXPECT_FALSE(su_start_failed());
}

TEST_F(PrintRunner, ChildKeepsOnlyThePipe)
{
    int high = open("/dev/null", O_RDONLY);
    // dup2 leaves 15 without close-on-exec, so it would survive into the command unless the runner
    // closed it. The number also leaves a gap above the low descriptors, which a loop stopping at
    // the first closed one would miss.
    ASSERT_GE(dup2(high, 15), 0);
    int inherit = open("/etc/passwd", O_RDONLY);   // without close-on-exec
    // The shell puts its own process id in place of $$, so this lists what the shell was given:
    // output and error output, but no standard input.
    RunResult r = run_as("alice", "ls /proc/$$/fd");
    EXPECT_EQ(r.lines, (std::vector<std::string>{"1", "2"}));
    close(15);
    close(high);
    close(inherit);
}

TEST_F(PrintRunner, TimeLimitKillsTheCommandAndGivesSignalNine)
{
    // Old records go first, so that the timeout message found below can only come from this run.
    sandbox::clear_syslog();
    RunResult r = run_as("alice", "echo started; sleep 100; echo never", 1);
    EXPECT_EQ(r.lines, std::vector<std::string>{"started"});
    // A raw wait status with no exit code in it: the low bits hold the signal, here 9.
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(timed_out, 1);
    EXPECT_TRUE(sandbox::wait_for_log([](const sandbox::LogRecord &rec) {
        return rec.text == "rpc.quarnd: su_popen timeout - killed child process";
    }));
    // The sleep that the shell started went with it.
    EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_of("sleep").empty(); }, std::chrono::seconds(3)));
    // timed_out keeps its value until the next run.
    EXPECT_EQ(timed_out, 1);
    run_as("alice", "true");
    EXPECT_EQ(timed_out, 0);
}

TEST_F(PrintRunner, CommandThatClosesItsOutputIsStillLimited)
{
    // Once the shell has closed 1 and 2, the reader sees the end of the output while the shell
    // lives on. run_as then goes on to su_pclose, so the limit has to stay in force while that
    // waits; otherwise it would last the whole sleep.
    RunResult r = run_as("alice", "echo bye; exec >&- 2>&-; sleep 100", 1);
    EXPECT_EQ(r.lines, std::vector<std::string>{"bye"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(timed_out, 1);
}

TEST_F(PrintRunner, MissingShellGivesExitStatus255)
{
    ASSERT_EQ(rename("/usr/bin/sh", "/usr/bin/sh.moved"), 0);
    RunResult r = run_as("alice", "echo hi");
    bool failed = su_start_failed();
    // The shell is put back before any check of the result, because a failing ASSERT leaves the
    // test at once and later tests need /usr/bin/sh.
    ASSERT_EQ(rename("/usr/bin/sh.moved", "/usr/bin/sh"), 0);
    // The stream exists even though the shell could not be run. The failure shows only in exit
    // status 255 and in su_start_failed(), which the next good run clears.
    ASSERT_TRUE(r.started);
    EXPECT_TRUE(r.lines.empty());
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 255);
    EXPECT_TRUE(failed);
    run_as("alice", "true");
    EXPECT_FALSE(su_start_failed());
}

TEST_F(PrintRunner, UserCacheKeepsTheLastNameAskedFor)
{
    // An unknown name runs as nobody, and keeps nobody's ids while it is the
    // last name asked for, even once an account of that name exists.
    EXPECT_EQ(run_as("carol", "id -u").lines, std::vector<std::string>{"60001"});
    sandbox::add_user({.name = "carol", .uid = 2003, .gid = 2000, .password = "c"});
    EXPECT_EQ(run_as("carol", "id -u").lines, std::vector<std::string>{"60001"});
    // Asking for alice pushes carol out of the cache, so the next carol is looked up afresh and
    // gets 2003 instead of the remembered 60001.
    EXPECT_EQ(run_as("alice", "id -u").lines, std::vector<std::string>{"2001"});
    EXPECT_EQ(run_as("carol", "id -u").lines, std::vector<std::string>{"2003"});
    // Names are exact.
    EXPECT_EQ(run_as("Carol", "id -u").lines, std::vector<std::string>{"60001"});
    EXPECT_EQ(run_as("", "id -u").lines, std::vector<std::string>{"60001"});
}

TEST_F(PrintRunner, TimerIsHandedBackAfterTheCommand)
{
    // Static, so that the handler lambda needs no capture and converts to a plain function
    // pointer; volatile sig_atomic_t, because a signal handler writes it.
    static volatile sig_atomic_t other_alarms = 0;
    struct sigaction mine {};
    mine.sa_handler = [](int) { other_alarms = other_alarms + 1; };
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &mine, nullptr), 0);
    struct itimerval pending {};
    // Far longer than the run, so this alarm cannot go off by itself during the test.
    pending.it_value.tv_sec = 100;
    setitimer(ITIMER_REAL, &pending, nullptr);

    run_as("alice", "true");
    struct itimerval now {};
    getitimer(ITIMER_REAL, &now);
    // The 100 seconds pending before the run are not restored; only the handler is.
    EXPECT_EQ(now.it_value.tv_sec, 0) << "started by hand: no idle alarm";
    struct sigaction back {};
    sigaction(SIGALRM, nullptr, &back);
    EXPECT_EQ(back.sa_handler, mine.sa_handler);

    // Under the super-server the idle check is armed again for a full interval.
    started_by_superserver = 1;
    run_as("alice", "true");
    getitimer(ITIMER_REAL, &now);
    struct itimerval stop {};
    // The timer is stopped and the flag reset before the values are compared, so no idle alarm is
    // left running into later tests.
    setitimer(ITIMER_REAL, &stop, nullptr);
    started_by_superserver = 0;
    // The timer counts down from the moment it is armed, so up to two seconds may be gone by the
    // time it is read.
    EXPECT_GE(now.it_value.tv_sec, static_cast<long>(idle_interval) - 2);
    EXPECT_LE(now.it_value.tv_sec, static_cast<long>(idle_interval));
    sigaction(SIGALRM, nullptr, &back);
    EXPECT_EQ(back.sa_handler, &idle_check);
    EXPECT_EQ(other_alarms, 0);
}

TEST_F(PrintRunner, StatusCommandsRunAsRootWithoutErrorOutput)
{
    // Unlike su_popen, this drops error output, so "to-error" must not show up. The final printf
    // writes no newline, which checks that read_line still delivers an unfinished last line.
    command_stream *out = root_popen("id -u; echo to-error >&2; printf 'last'");
    ASSERT_NE(out, nullptr);
    std::vector<std::string> lines;
    std::string line;
    while (read_line(out, line))
        lines.push_back(line);
    EXPECT_EQ(WEXITSTATUS(root_pclose(out)), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"0", "last"}));
}

TEST_F(PrintRunner, StatusCommandThatNeverEndsIsKilledAtItsLimit)
{
    sandbox::clear_syslog();
    command_stream *out = root_popen("echo first; sleep 100; echo never");
    ASSERT_NE(out, nullptr);
    std::vector<std::string> lines;
    std::string line;
    // timed_out is not consulted here: read_line itself has to report the end once the command is
    // killed. root_popen takes no limit from its caller.
    while (read_line(out, line))
        lines.push_back(line);
    const int status = root_pclose(out);
    EXPECT_EQ(lines, std::vector<std::string>{"first"});
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(sandbox::wait_for_log([](const sandbox::LogRecord &rec) {
        return rec.text == "rpc.quarnd: status command timeout - killed child process";
    }));
    // The sleep that the shell started went with it.
    EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_of("sleep").empty(); }, std::chrono::seconds(3)));
}

TEST_F(PrintRunner, LongLinesAreReadWholeUpToTheLimit)
{
    // The second line is 6000 zeros plus END, 6003 characters, and comes back cut to
    // max_command_line. Exactly three lines show that the cut-off rest is dropped and not returned
    // as a line of its own.
    RunResult r = run_as("alice", "printf '%0300d\\n' 0; printf '%06000dEND\\n' 0; echo next");
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0], std::string(300, '0'));
    EXPECT_EQ(r.lines[1].size(), max_command_line);
    EXPECT_EQ(r.lines[2], "next");
}

} // namespace

namespace {

// Reads a whole run that the runner started with one of its argv forms.
std::vector<std::string> read_all(command_stream *out)
{
    std::vector<std::string> lines;
    std::string line;
    // A null stream gives an empty list. The stream is left open, so the caller still has to close
    // it and collect the status.
    while (out != nullptr && !timed_out && read_line(out, line))
        lines.push_back(line);
    return lines;
}

TEST_F(PrintRunner, ProgramsRunWithoutAShellTakeEachArgumentAsOneWord)
{
    // Each argument is printed in brackets on its own line, so a word that was split or expanded
    // would change the list. The ids at the end show whom the program ran as.
    sandbox::write_file("/usr/local/bin/show-args",
                        "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; id -u; id -G\n", 0755);
    // Arguments that a shell would split, expand or run.
    const std::vector<std::string> hostile = {"-pa;touch /tmp/ran", "$(touch /tmp/ran)", "a b\tc", "`id`|x",
                                              "*"};
    std::vector<std::string> argv = {"/usr/local/bin/show-args"};
    argv.insert(argv.end(), hostile.begin(), hostile.end());
    std::vector<std::string> expected;
    for (const auto &word : hostile)
        expected.push_back("[" + word + "]");

    command_stream *out = su_exec("alice", argv, 10);
    ASSERT_NE(out, nullptr);
    std::vector<std::string> as_user = expected;
    as_user.insert(as_user.end(), {"2001", "2000"});
    EXPECT_EQ(read_all(out), as_user);
    const int status = su_pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(su_start_failed());

    out = root_exec(argv);
    ASSERT_NE(out, nullptr);
    std::vector<std::string> as_root = expected;
    as_root.insert(as_root.end(), {"0", "0"});
    EXPECT_EQ(read_all(out), as_root);
    EXPECT_EQ(root_pclose(out), 0);
    // This file would exist only if one of the words above had been run as a command.
    EXPECT_FALSE(sandbox::exists("/tmp/ran"));

    // The time limit holds as for a command line, and a program that
    // cannot be started shows as a failed start.
    out = su_exec("alice", {"/bin/sleep", "100"}, 1);
    ASSERT_NE(out, nullptr);
    // sleep prints nothing, so this just waits until the limit ends the run.
    read_all(out);
    EXPECT_EQ(su_pclose(out), 9);
    EXPECT_EQ(timed_out, 1);
    out = su_exec("alice", {"/nonexistent/lpstat", "-plp"}, 10);
    ASSERT_NE(out, nullptr);
    read_all(out);
    const int missing = su_pclose(out);
    EXPECT_TRUE(WIFEXITED(missing) && WEXITSTATUS(missing) == 255);
    EXPECT_TRUE(su_start_failed());
    // An empty list names no program, so no stream is made and there is nothing to close.
    EXPECT_EQ(su_exec("alice", {}, 10), nullptr);
}

} // namespace
