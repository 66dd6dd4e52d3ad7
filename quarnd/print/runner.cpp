// Restricted command runner: spooler commands as a PC user, with a time limit.
#include "runner.h"
#include "runner_child.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "auth.h"
#include "command_locale.h"
#include "quarnd_common.h"
#include "quarnd_settings.h"
#include "runtime.h"

volatile sig_atomic_t timed_out = 0;

struct command_stream {
    int fd = -1;
    pid_t pid = -1;
    bool limited = false;      // an su_popen run, under the time limit
    bool root_limited = false; // a root_popen run, under its own limit
    struct timespec deadline{};
    char buffer[1024];
    size_t start = 0, end = 0;
    bool at_end = false;
    int start_report = -1;     // read end of the child's start-failure pipe
    bool start_failed = false; // the child could not start the command
};

namespace {

// The last user name asked for and its ids; -2 when the name has neither an
// account of its own nor a nobody account to fall back on.
struct user_cache_record {
    bool valid = false;
    std::string name;
    int uid = -2;
    int gid = -2;
};
user_cache_record user_cache;

command_stream user_run;       // the su_popen run
command_stream root_run;       // the root_popen run

// The child that the timer kills.  Written before the timer is armed.
volatile pid_t limited_child = -1;
struct sigaction saved_alarm_action;

// Kills the whole command: the shell and what it started share the child's
// process group.
void on_timeout(int)
{
    timed_out = 1;
    if (limited_child > 0) {
        kill(-limited_child, SIGKILL);
        kill(limited_child, SIGKILL);
    }
}

void arm_timeout(int seconds)
{
    timed_out = 0;
    struct sigaction action {};
    action.sa_handler = on_timeout;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;       // no restart: a blocked read fails at once
    sigaction(SIGALRM, &action, &saved_alarm_action);
    struct itimerval timer {};
    timer.it_value.tv_sec = seconds;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void disarm_timeout()
{
    struct itimerval timer {};
    setitimer(ITIMER_REAL, &timer, nullptr);
    sigaction(SIGALRM, &saved_alarm_action, nullptr);
}

// Closes every descriptor from 'from' upwards.
void close_from(int from)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(from), ~0U, 0) == 0)
        return;
#endif
    struct rlimit limit {};
    long top = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY)
        top = static_cast<long>(limit.rlim_max);
    for (long fd = from; fd < top; ++fd)
        close(static_cast<int>(fd));
}

// In the child: the pipe's write end becomes descriptor 1; descriptor 2 is
// the pipe too when with_stderr, else /dev/null; descriptor 0 is closed when
// keep_stdin_closed, else /dev/null.  Nothing else stays open.
void child_descriptors(int write_end, bool with_stderr, bool keep_stdin_closed, int report = -1)
{
    // The start-failure report moves to descriptor 3, closed on exec.
    if (report >= 0) {
        if (write_end == 3) {
            write_end = fcntl(write_end, F_DUPFD, 4);
        }
        if (report != 3)
            dup2(report, 3);
        fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    if (write_end != 1) {
        dup2(write_end, 1);
    }
    if (with_stderr) {
        dup2(1, 2);
    } else {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != 2) {
            dup2(null_fd, 2);
            if (null_fd > 2)
                close(null_fd);
        }
    }
    close(0);
    if (!keep_stdin_closed) {
        int null_fd = open("/dev/null", O_RDONLY);   // lowest free: 0
        if (null_fd > 0)
            close(null_fd);
    }
    close_from(report >= 0 ? 4 : 3);
    // Dispositions that the daemon may have changed are not the command's.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void start_stream(command_stream &stream, int fd, pid_t pid, bool limited, int seconds)
{
    stream.fd = fd;
    stream.pid = pid;
    stream.limited = limited;
    stream.start = stream.end = 0;
    stream.at_end = false;
    if (limited) {
        clock_gettime(CLOCK_MONOTONIC, &stream.deadline);
        stream.deadline.tv_sec += seconds;
    }
}

// Milliseconds left before the limit of the stream, plus a short grace so
// that the timer normally fires first; -1 for no limit.
int poll_timeout(const command_stream &stream)
{
    if (!stream.limited && !stream.root_limited)
        return -1;
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = (stream.deadline.tv_sec - now.tv_sec) * 1000LL
                   + (stream.deadline.tv_nsec - now.tv_nsec) / 1000000LL + 500;
    return left > 0 ? static_cast<int>(left) : 0;
}

// Fills the buffer.  Gives false at end of output, on error or on timeout.
bool fill(command_stream &stream)
{
    for (;;) {
        if (stream.limited && timed_out)
            return false;
        struct pollfd p {};
        p.fd = stream.fd;
        p.events = POLLIN;
        int ready = poll(&p, 1, poll_timeout(stream));
        if (ready < 0) {
            if (errno == EINTR && !(stream.limited && timed_out))
                continue;
            return false;
        }
        if (ready == 0) {
            if (stream.root_limited) {
                // A status command past its limit: it and what it started
                // are stopped, and its output ends here.
                kill(-stream.pid, SIGKILL);
                kill(stream.pid, SIGKILL);
                log_error("rpc.quarnd: status command timeout - killed child process");
                return false;
            }
            // The limit has passed without the timer: act as the timer would.
            on_timeout(SIGALRM);
            return false;
        }
        ssize_t got = read(stream.fd, stream.buffer, sizeof stream.buffer);
        if (got < 0) {
            if (errno == EINTR && !(stream.limited && timed_out))
                continue;
            return false;
        }
        if (got == 0)
            return false;
        stream.start = 0;
        stream.end = static_cast<size_t>(got);
        return true;
    }
}

// Looks the user up, through the one-entry cache.
void user_ids(const char *user, int &uid, int &gid)
{
    if (user_cache.valid && user_cache.name == user) {
        uid = user_cache.uid;
        gid = user_cache.gid;
        return;
    }
    struct passwd *entry = getpwnam(user);
    if (entry == nullptr)
        entry = getpwnam("nobody");
    if (entry == nullptr) {
        user_cache.valid = false;
        uid = gid = -2;
        return;
    }
    user_cache.valid = true;
    user_cache.name = user;
    user_cache.uid = uid = static_cast<int>(entry->pw_uid);
    user_cache.gid = gid = static_cast<int>(entry->pw_gid);
}

} // namespace

int wait_for(pid_t pid)
{
    int status = 0;
    for (;;) {
        pid_t got = waitpid(pid, &status, 0);
        if (got == pid)
            return status;
        if (got < 0 && errno != EINTR)
            return -1;
    }
}

std::vector<char *> command_environment()
{
    std::vector<char *> envp;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (!chooses_language(*entry))
            envp.push_back(*entry);
    envp.push_back(const_cast<char *>(command_locale_entry));
    envp.push_back(nullptr);
    return envp;
}

exec_plan shell_plan(const char *command)
{
    static char sh[] = "sh", dash_c[] = "-c";
    return {QUARND_SHELL, {sh, dash_c, const_cast<char *>(command), nullptr}, command_environment()};
}

exec_plan argv_plan(const std::vector<std::string> &argv)
{
    exec_plan plan{argv.empty() ? "" : argv[0].c_str(), {}, command_environment()};
    for (const std::string &arg : argv)
        plan.argv.push_back(const_cast<char *>(arg.c_str()));
    plan.argv.push_back(nullptr);
    return plan;
}

// Starts the program as the user, in a process group of its own: the read
// end of its output pipe and of its start-failure pipe, or false (with a
// message in the system log).
bool start_user_child(const char *user, const exec_plan &plan, pid_t &child, int &output,
                      int &start_report)
{
    int uid = -2, gid = -2;
    user_ids(user, uid, gid);
    if (uid != -2 && !uid_permitted(uid)) {
        char message[160];
        snprintf(message, sizeof message, "rpc.quarnd: rejecting request from user %s (uid %d)",
                 user, uid);
        log_error(message);
        return false;
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        log_error("rpc.quarnd: unable to create pipe in su_popen");
        return false;
    }
    // A second pipe tells whether the child got as far as the shell or the
    // program: it is closed by a successful exec and written to when the
    // start fails.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        log_error("rpc.quarnd: unable to create pipe in su_popen");
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        log_error("rpc.quarnd: fork failed");
        close(fds[0]);
        close(fds[1]);
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        close(report[0]);
        child_descriptors(fds[1], true, true, report[1]);
        const char failed = 1;
        gid_t group = static_cast<gid_t>(gid);
        if (setgroups(1, &group) != 0 || setgid(group) != 0
            || setuid(static_cast<uid_t>(uid)) != 0) {
            ssize_t ignored = write(3, &failed, 1);
            (void)ignored;
            _exit(255);
        }
        execve(plan.path, plan.argv.data(), plan.envp.data());
        ssize_t ignored = write(3, &failed, 1);
        (void)ignored;
        _exit(255);
    }
    setpgid(pid, pid);
    close(fds[1]);
    close(report[1]);
    child = pid;
    output = fds[0];
    start_report = report[0];
    return true;
}

bool start_root_child(const exec_plan &plan, pid_t &child, int &output)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        child_descriptors(fds[1], false, false);
        execve(plan.path, plan.argv.data(), plan.envp.data());
        _exit(127);
    }
    setpgid(pid, pid);
    close(fds[1]);
    child = pid;
    output = fds[0];
    return true;
}

namespace {

command_stream *start_as_user(const char *user, const exec_plan &plan, int limit_seconds)
{
    pid_t pid = -1;
    int output = -1, report = -1;
    if (!start_user_child(user, plan, pid, output, report))
        return nullptr;
    limited_child = pid;
    start_stream(user_run, output, pid, true, limit_seconds);
    user_run.start_report = report;
    user_run.start_failed = false;
    arm_timeout(limit_seconds);
    return &user_run;
}

command_stream *start_as_root(const exec_plan &plan)
{
    pid_t pid = -1;
    int output = -1;
    if (!start_root_child(plan, pid, output))
        return nullptr;
    start_stream(root_run, output, pid, false, 0);
    root_run.root_limited = true;
    clock_gettime(CLOCK_MONOTONIC, &root_run.deadline);
    root_run.deadline.tv_sec += status_limit_seconds;
    return &root_run;
}

} // namespace

bool su_start_failed()
{
    return user_run.start_failed;
}

command_stream *su_popen(const char *user, const char *command, int limit_seconds)
{
    return start_as_user(user, shell_plan(command), limit_seconds);
}

command_stream *su_exec(const char *user, const std::vector<std::string> &argv, int limit_seconds)
{
    if (argv.empty())
        return nullptr;
    return start_as_user(user, argv_plan(argv), limit_seconds);
}

command_stream *root_popen(const char *command)
{
    return start_as_root(shell_plan(command));
}

command_stream *root_exec(const std::vector<std::string> &argv)
{
    if (argv.empty())
        return nullptr;
    return start_as_root(argv_plan(argv));
}

int su_pclose(command_stream *stream)
{
    close(stream->fd);
    stream->fd = -1;
    // A command may close its output and still go on: the limit stays in
    // force until it has ended.  The child is waited for without being
    // reaped, so that its process id cannot be reused while the timer may
    // still fire.
    siginfo_t info {};
    while (waitid(P_PID, static_cast<id_t>(stream->pid), &info, WEXITED | WNOWAIT) != 0
           && errno == EINTR) {
    }
    disarm_timeout();
    limited_child = -1;
    if (timed_out)
        log_error("rpc.quarnd: su_popen timeout - killed child process");
    int status = wait_for(stream->pid);
    stream->pid = -1;
    if (stream->start_report >= 0) {
        char failed = 0;
        ssize_t got;
        do
            got = read(stream->start_report, &failed, 1);
        while (got < 0 && errno == EINTR);
        stream->start_failed = got == 1;
        close(stream->start_report);
        stream->start_report = -1;
    }
    rearm_idle_alarm();
    return status;
}

int root_pclose(command_stream *stream)
{
    close(stream->fd);
    stream->fd = -1;
    int status = wait_for(stream->pid);
    stream->pid = -1;
    return status;
}

bool read_line(command_stream *stream, std::string &line)
{
    line.clear();
    if (stream->at_end)
        return false;
    bool have_any = false;
    for (;;) {
        if (stream->start == stream->end) {
            if (!fill(*stream)) {
                stream->at_end = true;
                return have_any;
            }
        }
        have_any = true;
        const char *begin = stream->buffer + stream->start;
        size_t avail = stream->end - stream->start;
        const void *newline = memchr(begin, '\n', avail);
        size_t take = newline ? static_cast<size_t>(static_cast<const char *>(newline) - begin) : avail;
        if (line.size() < max_command_line)
            line.append(begin, std::min(take, max_command_line - line.size()));
        if (newline) {
            stream->start += take + 1;
            return true;
        }
        stream->start = stream->end;
    }
}
