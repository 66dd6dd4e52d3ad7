// nfs2d's start: the command line, the handle key, the exports file, the
// ports, the registration with rpcbind, detaching, and then the service
// loop until SIGTERM.
#pragma once

#include <string>

struct daemon_options {
    bool foreground = false;
    std::string exports_file;
    int nfs_port = 2049;
    int mount_port = 0;                  // 0: chosen by the system
};

// Reads the command line; false, with `error` set, for a bad one.
bool parse_command_line(int argc, char **argv, daemon_options &options, std::string &error);

// Runs the daemon; returns only through exit (0 after SIGTERM and for the
// parent of the detaching fork, 1 for every failure at start).
[[noreturn]] void run_daemon(const daemon_options &options);
