// The service loop: the sockets of both programs, the work pool's finished
// requests, and the signals (SIGHUP reads the exports again, SIGTERM and
// SIGINT unregister and end the daemon).
#pragma once

// Reads the exports file into a new table and makes it the one requests
// run against; false (the old table stays) when the file cannot be read.
// `announce` logs how many exports were read (at start that is said once
// the daemon serves).
bool load_exports(const char *file, bool announce);

// Withdraws both programs' registrations with rpcbind.
void unregister_programs();

// Installs the signal handlers: before the registration, so that a
// SIGTERM that comes during the start still withdraws it.
void install_signals();

[[noreturn]] void serve_forever(const char *exports_file, int nfs_udp, int mount_udp);
