// How the command runner starts its children, shared by the blocking runs
// (runner.cpp) and the runs watched by the request loop (watched.cpp).
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

// The program to run, its argument list and its environment, ready before
// the fork so that the child allocates nothing.
struct exec_plan {
    const char *path;
    std::vector<char *> argv;
    std::vector<char *> envp;
};

// The daemon's environment with every locale variable taken out and
// LC_ALL=C.UTF-8 put in: the spooler's commands then print their messages
// untranslated, as the C locale has them, which is the only language the
// readers know; and with UTF-8 as the character set they pass the bytes of
// titles, file and user names through unchanged (in plain C, CUPS's
// commands print a "?" for each byte above 127).
std::vector<char *> command_environment();

// "sh -c command"; the plan points into command.
exec_plan shell_plan(const char *command);
// argv[0] is the program's path; the plan points into argv.
exec_plan argv_plan(const std::vector<std::string> &argv);

// Starts the program as the user, in a process group of its own, with
// standard output and standard error on one pipe: the read end of that pipe
// and of its start-failure pipe, or false (with a message in the system
// log).
bool start_user_child(const char *user, const exec_plan &plan, pid_t &child, int &output,
                      int &start_report);

// Starts the program as the daemon, in a process group of its own, with
// standard output on a pipe and standard error on /dev/null: the read end.
bool start_root_child(const exec_plan &plan, pid_t &child, int &output);

// Reaps the child: its wait status, or -1 when the wait failed.
int wait_for(pid_t pid);
