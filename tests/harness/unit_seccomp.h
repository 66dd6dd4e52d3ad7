// The system-call restrictions of a systemd unit, rebuilt as a seccomp
// filter for the tests (no machine here boots systemd): which restrictions
// the filter holds, the call that installs it, and the call names of
// SystemCallFilter= as numbers.
#pragma once

#include <string>
#include <vector>

namespace unitrestrict {

struct syscall_rules {
    bool native_only = false;          // SystemCallArchitectures=native
    std::vector<int> address_families; // RestrictAddressFamilies= (empty: any)
    bool no_namespaces = false;        // RestrictNamespaces=yes
    bool no_realtime = false;          // RestrictRealtime=yes
    bool no_suid_sgid = false;         // RestrictSUIDSGID=yes
    bool lock_personality = false;     // LockPersonality=yes
    bool no_write_execute = false;     // MemoryDenyWriteExecute=yes
    bool no_clock = false;             // ProtectClock=yes
    bool no_hostname = false;          // ProtectHostname=yes
    bool no_modules = false;           // ProtectKernelModules=yes
    bool no_kernel_log = false;        // ProtectKernelLogs=yes
    // SystemCallFilter=: when allow_listed, only the calls in `allowed`
    // (less those in `denied`) pass; without an allow list, the calls in
    // `denied` fail.  A call the filter stops fails with `error`
    // (SystemCallErrorNumber=), or kills the process when it is 0.
    bool allow_listed = false;
    std::vector<long> allowed;
    std::vector<long> denied;
    int error = 0;
};

// Installs the filter on the calling process (kept across exec). False,
// with the reason in `error`, when the kernel refuses it.
bool install_filter(const syscall_rules &rules, std::string &error);

// The number of an address family name ("AF_INET"), -1 when unknown.
int address_family(const std::string &name);

// The number of a system call on this architecture ("openat"), -1 when the
// architecture has no such call.
long syscall_number(const std::string &name);

// The calls of a SystemCallFilter= word: a call's name, or a group ("@...")
// as this host's systemd defines it (systemd-analyze syscall-filter),
// groups within it expanded. Calls that this architecture lacks are left
// out. False, with the reason in `error`, for a group systemd does not know.
bool filter_calls(const std::string &word, std::vector<long> &calls, std::string &error);

} // namespace unitrestrict
