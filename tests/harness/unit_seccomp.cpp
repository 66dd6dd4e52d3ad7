// A seccomp filter with the effect of systemd's system-call restrictions
// (architectures, address families, namespaces, realtime, set-id modes,
// personality, writable executable memory, clock, host name, modules,
// kernel log, the system-call filter), as systemd's documentation describes
// them, for x86-64.
#include "unit_seccomp.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace unitrestrict {

namespace {

constexpr uint32_t kArgLow = offsetof(seccomp_data, args);  // low word of args[0]

class program {
public:
    // At the start: the architecture check, then the call number loaded.
    explicit program(bool native_only)
    {
        add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        if (native_only) {
            add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
            add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
        }
        load_nr();
        if (native_only) {
            // The x32 calls of the same architecture carry this bit.
            add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
            add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
        }
    }

    // The call fails with `error`.
    void refuse(long nr, int error)
    {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
        add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)));
    }

    // The call fails with EPERM when (low word of args[arg]) & mask is not 0.
    void refuse_bits(long nr, int arg, uint32_t mask)
    {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 4));
        add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow + 8 * static_cast<uint32_t>(arg)));
        add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1));
        add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
        load_nr();
    }

    // The call fails with `error` unless (low word of args[arg]) & mask
    // equals one of `allowed`.
    void allow_only(long nr, int arg, uint32_t mask, const std::vector<uint32_t> &allowed, int error)
    {
        const auto n = static_cast<uint8_t>(allowed.size());
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, static_cast<uint8_t>(n + 4)));
        add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow + 8 * static_cast<uint32_t>(arg)));
        add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask));
        for (uint8_t i = 0; i < n; ++i)
            add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, allowed[i], static_cast<uint8_t>(n - i), 0));
        add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)));
        load_nr();
    }

    // The call passes at once.
    void allow(long nr)
    {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
        add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }

    // The call fails with `error`, or kills the process when it is 0.
    void stop(long nr, int error)
    {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
        add(stop_action(error));
    }

    static sock_filter stop_action(int error)
    {
        return BPF_STMT(BPF_RET | BPF_K, error == 0 ? SECCOMP_RET_KILL_PROCESS
                                                   : SECCOMP_RET_ERRNO | static_cast<uint32_t>(error));
    }

    // Any call not decided before: allowed, or (after an allow list)
    // stopped.
    bool install(std::string &error, const sock_filter &last = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW))
    {
        add(last);
        sock_fprog prog{static_cast<unsigned short>(code_.size()), code_.data()};
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
            error = std::string("seccomp: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

private:
    void add(sock_filter f) { code_.push_back(f); }
    void load_nr() { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))); }
    std::vector<sock_filter> code_;
};

constexpr uint32_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                     CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

} // namespace

int address_family(const std::string &name)
{
    static const struct {
        const char *name;
        int family;
    } known[] = {{"AF_UNIX", AF_UNIX}, {"AF_LOCAL", AF_UNIX},     {"AF_INET", AF_INET},
                 {"AF_INET6", AF_INET6}, {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET}};
    for (const auto &k : known)
        if (name == k.name)
            return k.family;
    return -1;
}

bool install_filter(const syscall_rules &r, std::string &error)
{
    program p(r.native_only);
    if (!r.address_families.empty()) {
        std::vector<uint32_t> allowed(r.address_families.begin(), r.address_families.end());
        p.allow_only(SYS_socket, 0, 0xFFFFFFFFu, allowed, EAFNOSUPPORT);
    }
    if (r.no_namespaces) {
        p.refuse_bits(SYS_clone, 0, kNamespaceFlags);
        p.refuse_bits(SYS_unshare, 0, kNamespaceFlags);
        p.refuse(SYS_setns, EPERM);
        // Its flags are out of the filter's reach; the C library then uses clone.
        p.refuse(SYS_clone3, ENOSYS);
    }
    if (r.no_realtime) {
        p.allow_only(SYS_sched_setscheduler, 1, 0xFFu, {SCHED_OTHER, SCHED_BATCH, SCHED_IDLE}, EPERM);
        p.refuse(SYS_sched_setattr, EPERM);
    }
    if (r.no_suid_sgid) {
        p.refuse_bits(SYS_chmod, 1, S_ISUID | S_ISGID);
        p.refuse_bits(SYS_fchmod, 1, S_ISUID | S_ISGID);
        p.refuse_bits(SYS_fchmodat, 2, S_ISUID | S_ISGID);
        p.refuse_bits(SYS_open, 2, S_ISUID | S_ISGID);
        p.refuse_bits(SYS_openat, 3, S_ISUID | S_ISGID);
        p.refuse_bits(SYS_creat, 1, S_ISUID | S_ISGID);
    }
    if (r.lock_personality)
        p.allow_only(SYS_personality, 0, 0xFFFFFFFFu, {0u, 0xFFFFFFFFu}, EPERM);
    if (r.no_write_execute) {
        // Writable and executable at once, or made executable later.
        p.allow_only(SYS_mmap, 2, PROT_WRITE | PROT_EXEC, {0u, PROT_WRITE, PROT_EXEC}, EPERM);
        p.refuse_bits(SYS_mprotect, 2, PROT_EXEC);
        p.refuse_bits(SYS_pkey_mprotect, 2, PROT_EXEC);
        p.refuse_bits(SYS_shmat, 2, 0100000 /* SHM_EXEC */);
    }
    if (r.no_clock)
        for (long nr : {SYS_clock_settime, SYS_settimeofday, SYS_adjtimex, SYS_clock_adjtime})
            p.refuse(nr, EPERM);
    if (r.no_hostname)
        for (long nr : {SYS_sethostname, SYS_setdomainname})
            p.refuse(nr, EPERM);
    if (r.no_modules)
        for (long nr : {SYS_init_module, SYS_finit_module, SYS_delete_module})
            p.refuse(nr, EPERM);
    if (r.no_kernel_log)
        p.refuse(SYS_syslog, EPERM);
    for (long nr : r.denied)
        p.stop(nr, r.error);
    if (!r.allow_listed)
        return p.install(error);
    for (long nr : r.allowed)
        if (std::find(r.denied.begin(), r.denied.end(), nr) == r.denied.end())
            p.allow(nr);
    return p.install(error, program::stop_action(r.error));
}

long syscall_number(const std::string &name)
{
    static const struct {
        const char *name;
        long nr;
    } table[] = {
#include "syscall_table.inc"
    };
    for (const auto &t : table)
        if (name == t.name)
            return t.nr;
    return -1;
}

namespace {

// The members of a group as systemd-analyze lists them: one name a line,
// indented, with comment lines, after the group's own name.
bool group_members(const std::string &group, std::vector<std::string> &members, std::string &error)
{
    const std::string command = "/usr/bin/systemd-analyze syscall-filter --no-pager '" + group + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE *)> out(popen(command.c_str(), "r"), pclose);
    if (!out) {
        error = "cannot run systemd-analyze";
        return false;
    }
    char line[512];
    bool found = false;
    while (std::fgets(line, sizeof line, out.get()) != nullptr) {
        std::string text(line);
        text.erase(text.find_last_not_of(" \n") + 1);
        if (text == group) {
            found = true;
            continue;
        }
        const auto start = text.find_first_not_of(' ');
        if (!found || start == 0 || start == std::string::npos || text[start] == '#')
            continue;
        members.push_back(text.substr(start));
    }
    if (!found)
        error = "systemd knows no system-call group " + group;
    return found;
}

bool expand(const std::string &word, std::set<std::string> &seen, std::vector<long> &calls, std::string &error)
{
    if (!seen.insert(word).second)
        return true;
    if (word[0] != '@') {
        const long nr = syscall_number(word);
        if (nr >= 0)
            calls.push_back(nr);
        return true;
    }
    std::vector<std::string> members;
    if (!group_members(word, members, error))
        return false;
    for (const std::string &m : members)
        if (!expand(m, seen, calls, error))
            return false;
    return true;
}

} // namespace

bool filter_calls(const std::string &word, std::vector<long> &calls, std::string &error)
{
    std::set<std::string> seen;
    return !word.empty() && expand(word, seen, calls, error);
}

} // namespace unitrestrict
