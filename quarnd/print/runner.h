// Running spooler commands.
//
// su_popen / su_pclose run one command line under the shell with the
// identity of a PC user, read its standard output and standard error through
// a pipe, and stop it after a time limit; su_exec does the same for a
// program and its argument list, without a shell.  root_popen / root_exec
// and root_pclose run one of the spooler's status commands under the
// daemon's own identity, with a limit of their own.  At most one command of
// each kind runs at a time, and runs are never nested; the caller waits
// while one runs, and its limit is kept with the process-wide alarm.  The
// request loop runs its commands as watched commands instead (below), so
// that it goes on serving while they run.  The child keeps no descriptor
// of the daemon but the pipe.
#pragma once

#include <csignal>
#include <string>
#include <vector>

// The read side of a running command.  Owned by the runner.
struct command_stream;

// 1 once the time limit of the current su_popen run has expired; it keeps its
// value until the next su_popen arms a new limit.
extern volatile sig_atomic_t timed_out;

// Starts "sh -c command" as the named user with a limit of limit_seconds.
// Gives the stream to read, or nullptr (with a message in the system log).
command_stream *su_popen(const char *user, const char *command, int limit_seconds);

// The same for a program run without a shell: argv[0] is its path, and
// every argument reaches it as one word, whatever it holds.
command_stream *su_exec(const char *user, const std::vector<std::string> &argv, int limit_seconds);

// Stops the limit, closes the stream, reaps the child and gives its wait
// status, or -1 when the wait failed.  Called exactly once per stream.
int su_pclose(command_stream *stream);

// Starts "sh -c command" as the daemon itself; standard output only.  The
// command runs in a process group of its own and is killed, with a message
// in the system log, when its output has not ended within
// status_limit_seconds: the output read until then is what it gave.
command_stream *root_popen(const char *command);
constexpr int status_limit_seconds = 10;
// The same without a shell (argv[0] is the program's path).
command_stream *root_exec(const std::vector<std::string> &argv);
int root_pclose(command_stream *stream);

// Longest line that read_line gives; the rest of a longer line is dropped.
constexpr size_t max_command_line = 4096;

// Reads the next line of output into line, without its line feed.  Gives
// false at end of output, on a failed read, and once the time limit of an
// su_popen run has expired.
bool read_line(command_stream *stream, std::string &line);

// True when the child of the last su_popen run could not take on the user's
// identity or start the shell, so that nothing ran.  Read after su_pclose.
bool su_start_failed();

// ---- Commands watched by the request loop -----------------------------------
//
// The same commands, without the process-wide timer: the caller
// watches the output and exit descriptors and the deadline, so that several
// commands may run at once while other requests are served.

struct watched_command;

// Starts "sh -c command" as the named user with a limit of limit_seconds.
// nullptr (with a message in the system log) when it cannot be started.
watched_command *su_start(const char *user, const char *command, int limit_seconds);
// The same for a program run without a shell (argv[0] is its path).
watched_command *su_start_exec(const char *user, const std::vector<std::string> &argv,
                               int limit_seconds);

// Starts one of the status commands as the daemon itself, standard output
// only, in a process group of its own, with a limit of status_limit_seconds:
// killed there, with a message in the system log, and what it printed until
// then is what it gave.  nullptr when it cannot be started.
watched_command *root_start(const char *command);
// The same without a shell (argv[0] is the program's path).
watched_command *root_start_exec(const std::vector<std::string> &argv);

// Readable while output waits (or has ended); and, once the child has
// ended, readable too.
int watched_output_descriptor(const watched_command *run);
int watched_exit_descriptor(const watched_command *run);

// Milliseconds of the monotonic clock at which the limit passes.
long long watched_deadline(const watched_command *run);

// Reads what the pipe holds without waiting; whole lines (cut at
// max_command_line, and a last one without its line feed) are added to
// `lines`, none once the limit has passed.  True when the output has ended.
bool watched_read(watched_command *run, std::vector<std::string> &lines);

// The limit has passed: kills the whole command.
void watched_kill(watched_command *run);

// True once the child has ended.
bool watched_ended(watched_command *run);

// What a finished command gave.
struct watched_outcome {
    int status;          // wait status, -1 when the wait failed
    bool timed_out;      // killed at its limit
    bool start_failed;   // the child could not take on the user or start the shell
};

// Reaps the ended child (logging a user command killed at its limit as
// su_pclose does), closes everything and frees the run.
watched_outcome watched_finish(watched_command *run);
