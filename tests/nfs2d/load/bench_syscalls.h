// The system calls a server makes per request under one workload, counted
// with strace -c -f (package strace) while the benchmark's client runs it:
// where a server's time goes, when no profiler is at hand.
#pragma once

#include <sys/types.h>

#include <string>

#include "bench_client.h"

namespace loadbench {

// "N per request (name n, ...)" over `seconds` of the workload at `window`
// calls outstanding, or a line saying why there is none.
std::string syscalls_per_request(pid_t server, const Workload &w, double seconds, int window);

} // namespace loadbench
