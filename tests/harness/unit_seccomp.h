// The system-call restrictions of a systemd unit, rebuilt as a seccomp
// filter for the tests (no machine here boots systemd): which restrictions
// the filter holds, and the call that installs it.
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
};

// Installs the filter on the calling process (kept across exec). False,
// with the reason in `error`, when the kernel refuses it.
bool install_filter(const syscall_rules &rules, std::string &error);

// The number of an address family name ("AF_INET"), -1 when unknown.
int address_family(const std::string &name);

} // namespace unitrestrict
