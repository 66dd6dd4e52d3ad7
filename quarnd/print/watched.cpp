// Spooler commands watched by the request loop: started without the
// process-wide timer, read without waiting, killed at their own deadline.
#include "runner.h"
#include "runner_child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quarnd_common.h"
#include "runtime.h"

// One running command and the descriptors it owns. watch_child creates it; watched_finish closes
// the descriptors and frees it, so each started command needs exactly one watched_finish.
struct watched_command {
    pid_t pid = -1;
    int output = -1;
    int exit_watch = -1;     // a process descriptor of the child
    // Stays -1 for commands run as the daemon, which have no start report.
    int start_report = -1;
    long long deadline = 0;
    bool as_root = false;    // a status command, under the daemon's identity
    bool timed_out = false;
    bool output_ended = false;
    std::string partial;     // a line not yet ended
};

namespace {

// The explicit clear is needed because a moved-from string has no guaranteed content, and partial
// is reused for the next line.
void take_line(std::vector<std::string> &lines, std::string &partial)
{
    if (partial.size() > max_command_line)
        partial.resize(max_command_line);
    lines.push_back(std::move(partial));
    partial.clear();
}

watched_command *watch_child(pid_t pid, int output, int report, int limit_seconds, bool as_root)
{
    watched_command *run = new watched_command;
    run->pid = pid;
    run->output = output;
    run->start_report = report;
    run->as_root = as_root;
    // Milliseconds on the monotonic clock: a limit of 30 seconds adds 30000.
    run->deadline = monotonic_ms() + static_cast<long long>(limit_seconds) * 1000;
    // Without O_NONBLOCK, watched_read would stall the request loop as soon as the output runs
    // dry.
    fcntl(output, F_SETFL, fcntl(output, F_GETFL) | O_NONBLOCK);
    // Holds -1 when the process descriptor cannot be opened; watched_finish then has nothing to
    // close.
    run->exit_watch = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return run;
}

watched_command *start_user(const char *user, const exec_plan &plan, int limit_seconds)
{
    pid_t pid = -1;
    int output = -1, report = -1;
    if (!start_user_child(user, plan, pid, output, report))
        return nullptr;
    return watch_child(pid, output, report, limit_seconds, false);
}

watched_command *start_root(const exec_plan &plan)
{
    pid_t pid = -1;
    int output = -1;
    if (!start_root_child(plan, pid, output))
        return nullptr;
    return watch_child(pid, output, -1, status_limit_seconds, true);
}

} // namespace

watched_command *su_start(const char *user, const char *command, int limit_seconds)
{
    return start_user(user, shell_plan(command), limit_seconds);
}

watched_command *su_start_exec(const char *user, const std::vector<std::string> &argv,
                               int limit_seconds)
{
    // An empty argument list starts nothing and gives null, just as a failed start does.
    if (argv.empty())
        return nullptr;
    return start_user(user, argv_plan(argv), limit_seconds);
}

watched_command *root_start(const char *command)
{
    return start_root(shell_plan(command));
}

watched_command *root_start_exec(const std::vector<std::string> &argv)
{
    if (argv.empty())
        return nullptr;
    return start_root(argv_plan(argv));
}

int watched_output_descriptor(const watched_command *run)
{
    return run->output;
}

int watched_exit_descriptor(const watched_command *run)
{
    return run->exit_watch;
}

// Nothing in the run enforces this time; start_print passes it on as the step's deadline, and the
// kill comes through watched_kill.
long long watched_deadline(const watched_command *run)
{
    return run->deadline;
}

// Takes all output available now. False means more may come; true means the output ended or
// reading failed. Lines may span calls: "ab\ncd" followed by "e\n" gives "ab" and "cde".
bool watched_read(watched_command *run, std::vector<std::string> &lines)
{
    char buffer[4096];
    for (;;) {
        ssize_t got = read(run->output, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (got <= 0) {
            // A status command's output ends where it was killed, the line
            // it was writing included; a user command's output read by then
            // stays as it was.
            if (!run->partial.empty() && (!run->timed_out || run->as_root))
                take_line(lines, run->partial);
            run->output_ended = true;
            return true;
        }
        // After the kill the remaining output is still read, to reach its end, but dropped.
        if (run->timed_out)
            continue;
        const char *at = buffer;
        const char *end = buffer + got;
        while (at < end) {
            const char *newline = static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(end - at)));
            const char *stop = newline != nullptr ? newline : end;
            // Bytes beyond max_command_line are skipped up to the newline, so an endless line
            // cannot exhaust memory and the next line still starts correctly.
            if (run->partial.size() < max_command_line)
                run->partial.append(at, std::min(static_cast<size_t>(stop - at),
                                                 max_command_line - run->partial.size()));
            if (newline == nullptr)
                break;
            take_line(lines, run->partial);
            at = newline + 1;
        }
    }
}

// Only the first call acts. It sends the signals without waiting, so watched_finish must still
// collect the child.
void watched_kill(watched_command *run)
{
    if (run->timed_out)
        return;
    run->timed_out = true;
    // The child is not reaped before this, so its id cannot have been reused.
    kill(-run->pid, SIGKILL);
    // The negative id above reaches only a process group of that number; this signal gets the
    // child even if no such group exists.
    kill(run->pid, SIGKILL);
    if (run->as_root)
        log_error("rpc.quarnd: status command timeout - killed child process");
}

bool watched_ended(watched_command *run)
{
    siginfo_t info {};
    info.si_pid = 0;
    // WNOWAIT leaves the exit status in place, so the process id stays reserved and watched_finish
    // can still collect it.
    if (waitid(P_PID, static_cast<id_t>(run->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    // With WNOHANG, a child still running also gives success but leaves si_pid at 0.
    return info.si_pid == run->pid;
}

// Waits for the child, gathers the outcome and frees run, so callers must drop their pointer;
// complete_print sets its own to null for that reason.
watched_outcome watched_finish(watched_command *run)
{
    watched_outcome outcome {};
    // Closed before the wait, so a child still writing is not left blocked on output that nobody
    // reads.
    if (run->output >= 0)
        close(run->output);
    // Only user commands are logged here; watched_kill has already logged a timeout for the
    // daemon's own.
    if (run->timed_out && !run->as_root)
        log_error("rpc.quarnd: su_popen timeout - killed child process");
    outcome.status = wait_for(run->pid);
    outcome.timed_out = run->timed_out;
    if (run->start_report >= 0) {
        char failed = 0;
        ssize_t got;
        do
            got = read(run->start_report, &failed, 1);
        while (got < 0 && errno == EINTR);
        // One byte received means the command could not be started; end of file means no failure
        // was reported.
        outcome.start_failed = got == 1;
        close(run->start_report);
    }
    if (run->exit_watch >= 0)
        close(run->exit_watch);
    delete run;
    return outcome;
}
