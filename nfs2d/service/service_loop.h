// The service loop: the sockets of both programs, the work pool's finished
// requests, and the signals (SIGHUP reads the exports again, SIGTERM and
// SIGINT unregister and end the daemon).
#pragma once

// Reads the exports file into a new table and makes it the one requests
// run against; false (the old table stays) when the file cannot be read.
bool load_exports(const char *file);

// Withdraws both programs' registrations with rpcbind.
void unregister_programs();

[[noreturn]] void serve_forever(const char *exports_file, int nfs_udp, int mount_udp);
