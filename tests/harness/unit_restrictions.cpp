// unit-restrictions: runs a command under the restrictions that a systemd
// unit file asks for, rebuilt by hand, since no machine here boots systemd.
//   unit-restrictions UNIT-FILE -- command [args...]
// A private mount namespace with the unit's read-only, private and hidden
// paths, its runtime and state directories, its file-creation mask, a
// private host name, a seccomp filter for its system-call restrictions and
// filter, then setpriv for the capability bounding set (and
// no-new-privileges when asked).  An option of the unit's [Service] section
// that is neither a restriction rebuilt here nor one of the plain service
// settings stops it with status 125: every restriction that a unit keeps
// must be rebuilt before the tests can show that it breaks nothing.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "unit_seccomp.h"

namespace {

using unitrestrict::syscall_rules;

[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "unit-restrictions: %s\n", why.c_str());
    std::exit(125);
}

// Settings of [Service] that restrict nothing.
const char *const plain_settings[] = {"Type", "ExecCondition", "ExecStart", "ExecStartPre", "ExecStopPost", "Restart",
                                      "EnvironmentFile", "Environment", "StandardOutput", "StandardError",
                                      "SuccessExitStatus", "PIDFile", "NotifyAccess"};

std::map<std::string, std::string> service_settings(const std::string &unit)
{
    std::ifstream in(unit);
    if (!in)
        fail("cannot read " + unit);
    std::map<std::string, std::string> out;
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        const auto eq = line.find('=');
        if (section != "[Service]" || eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        // Later lines of a list setting add to it, as systemd reads them;
        // each stays a line of its own (a filter line's "~" is the line's).
        std::string &value = out[key];
        value += (value.empty() ? "" : "\n") + line.substr(eq + 1);
    }
    return out;
}

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

void must(bool ok, const std::string &what)
{
    if (!ok)
        fail(what + ": " + std::strerror(errno));
}

// The path, seen read-only (or writable again) in this namespace.
void bind_flags(const std::string &path, bool read_only)
{
    if (!exists(path))
        return;
    must(mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind " + path);
    must(mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | (read_only ? MS_RDONLY : 0), nullptr) == 0,
         "remount " + path);
}

std::string scratch_dir()
{
    static std::string dir;
    if (dir.empty()) {
        dir = "/run/unit-restrictions." + std::to_string(getpid());
        must(mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST, "mkdir " + dir);
        must(mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") == 0, "tmpfs " + dir);
    }
    return dir;
}

// Nothing may be opened there any more: an empty node of mode 0 over it.
void make_inaccessible(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return;
    const std::string node = scratch_dir() + (S_ISDIR(st.st_mode) ? "/inaccessible-dir" : "/inaccessible-file");
    if (!exists(node)) {
        if (S_ISDIR(st.st_mode))
            must(mkdir(node.c_str(), 0) == 0, "mkdir " + node);
        else
            std::fclose(std::fopen(node.c_str(), "w"));
        chmod(node.c_str(), 0);
    }
    must(mount(node.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0, "hide " + path);
}

// A /dev with the pseudo devices only, as PrivateDevices= gives: the
// sandbox's own nodes bound into a fresh tmpfs (no console, no kmsg).
void private_devices()
{
    const std::string dev = scratch_dir() + "/dev";
    must(mkdir(dev.c_str(), 0755) == 0, "mkdir " + dev);
    must(mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID, "mode=0755") == 0, "tmpfs " + dev);
    for (const char *node : {"null", "zero", "full", "random", "urandom", "tty", "log"}) {
        const std::string from = std::string("/dev/") + node, to = dev + "/" + node;
        if (!exists(from))
            continue;
        std::fclose(std::fopen(to.c_str(), "w"));
        must(mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind " + from);
    }
    for (const char *dir : {"pts", "shm"})
        must(mkdir((dev + "/" + dir).c_str(), 0755) == 0, "mkdir");
    if (exists("/dev/pts/ptmx"))
        must(mount("/dev/pts", (dev + "/pts").c_str(), nullptr, MS_BIND, nullptr) == 0, "bind /dev/pts");
    must(mount("tmpfs", (dev + "/shm").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0, "tmpfs shm");
    for (auto [link, target] : {std::pair{"ptmx", "pts/ptmx"}, {"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"},
                                {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"}})
        must(symlink(target, (dev + "/" + link).c_str()) == 0, "symlink");
    must(mount(dev.c_str(), "/dev", nullptr, MS_MOVE, nullptr) == 0, "move /dev");
}

bool yes(const std::string &value)
{
    return value == "yes" || value == "true" || value == "on" || value == "1";
}

// SystemCallFilter= as systemd reads its lines: the first line decides
// whether the filter is an allow list ("~" makes it a deny list); later
// lines of the same kind add calls, lines of the other kind take them away.
void system_call_filter(const std::string &lines, unitrestrict::syscall_rules &rules)
{
    std::istringstream in(lines);
    std::vector<long> allowed, denied;
    bool first = true;
    for (std::string line; std::getline(in, line);) {
        const bool deny = !line.empty() && line[0] == '~';
        if (deny)
            line.erase(0, 1);
        if (first)
            rules.allow_listed = !deny;
        first = false;
        std::vector<long> calls;
        for (const std::string &word : words(line)) {
            std::string error;
            if (!unitrestrict::filter_calls(word, calls, error))
                fail("SystemCallFilter: " + error);
        }
        // An allow list's later "~" lines, and a deny list's later plain
        // lines, only take calls away from the list.
        std::vector<long> &list = rules.allow_listed ? allowed : denied;
        if (deny == !rules.allow_listed)
            list.insert(list.end(), calls.begin(), calls.end());
        else
            for (long nr : calls)
                list.erase(std::remove(list.begin(), list.end(), nr), list.end());
    }
    if (rules.allow_listed) {
        // The calls that systemd always lets pass.
        std::vector<long> always;
        std::string error;
        if (!unitrestrict::filter_calls("@default", always, error))
            fail("SystemCallFilter: " + error);
        allowed.insert(allowed.end(), always.begin(), always.end());
    }
    rules.allowed = allowed;
    rules.denied = denied;
}

// SystemCallErrorNumber=: an errno name, of the few a unit here uses.
int error_number(const std::string &name)
{
    static const struct {
        const char *name;
        int number;
    } known[] = {{"EPERM", EPERM}, {"EACCES", EACCES}, {"ENOSYS", ENOSYS}};
    for (const auto &k : known)
        if (name == k.name)
            return k.number;
    fail("SystemCallErrorNumber=" + name + " is not rebuilt here");
}

// A directory that systemd makes for the service (RuntimeDirectory=,
// StateDirectory=) under `base`, with the unit's mode (default 0755).
void service_directory(const std::string &base, const std::string &name, const std::string &mode_text)
{
    if (name.empty())
        return;
    const std::string dir = base + "/" + name;
    const mode_t mode = mode_text.empty() ? 0755 : static_cast<mode_t>(std::stoul(mode_text, nullptr, 8));
    must(mkdir(dir.c_str(), mode) == 0 || errno == EEXIST, "mkdir " + dir);
    must(chmod(dir.c_str(), mode) == 0, "chmod " + dir);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || std::strcmp(argv[2], "--") != 0)
        fail("usage: unit-restrictions UNIT-FILE -- command [args...]");
    auto settings = service_settings(argv[1]);
    for (const char *plain : plain_settings)
        settings.erase(plain);
    auto take = [&](const std::string &key) {
        auto it = settings.find(key);
        if (it == settings.end())
            return std::string();
        std::string value = it->second;
        settings.erase(it);
        return value;
    };

    const std::string caps = take("CapabilityBoundingSet");
    const bool no_new_privileges = yes(take("NoNewPrivileges"));
    const std::string protect_system = take("ProtectSystem");
    const std::vector<std::string> writable = words(take("ReadWritePaths"));
    const bool private_tmp = yes(take("PrivateTmp"));
    const bool devices = yes(take("PrivateDevices"));
    const bool tunables = yes(take("ProtectKernelTunables"));
    const bool control_groups = yes(take("ProtectControlGroups"));
    const bool hostname = yes(take("ProtectHostname"));
    const std::string protect_proc = take("ProtectProc");
    take("PrivateMounts");   // the namespace below is private in any case
    take("ExecReload");      // how the service reloads restricts nothing
    const std::string runtime_dir = take("RuntimeDirectory");
    const std::string runtime_mode = take("RuntimeDirectoryMode");
    take("RuntimeDirectoryPreserve");   // the directory is never removed here
    const std::string state_dir = take("StateDirectory");
    const std::string state_mode = take("StateDirectoryMode");
    const std::string proc_subset = take("ProcSubset");
    const std::string umask_text = take("UMask");

    syscall_rules rules;
    rules.native_only = take("SystemCallArchitectures") == "native";
    for (const std::string &family : words(take("RestrictAddressFamilies"))) {
        const int n = unitrestrict::address_family(family);
        if (n < 0)
            fail("address family " + family + " is not rebuilt here");
        rules.address_families.push_back(n);
    }
    rules.no_namespaces = yes(take("RestrictNamespaces"));
    rules.no_realtime = yes(take("RestrictRealtime"));
    rules.no_suid_sgid = yes(take("RestrictSUIDSGID"));
    rules.lock_personality = yes(take("LockPersonality"));
    rules.no_write_execute = yes(take("MemoryDenyWriteExecute"));
    rules.no_clock = yes(take("ProtectClock"));
    rules.no_hostname = hostname;
    rules.no_modules = yes(take("ProtectKernelModules"));
    rules.no_kernel_log = yes(take("ProtectKernelLogs"));
    system_call_filter(take("SystemCallFilter"), rules);
    const std::string error_name = take("SystemCallErrorNumber");
    if (!error_name.empty())
        rules.error = error_number(error_name);
    if (!settings.empty())
        fail(settings.begin()->first + "= is not rebuilt here");
    if (!protect_system.empty() && protect_system != "yes" && protect_system != "full")
        fail("ProtectSystem=" + protect_system + " is not rebuilt here");

    service_directory("/run", runtime_dir, runtime_mode);
    service_directory("/var/lib", state_dir, state_mode);

    // The service's mounts are slaves of the host's, as systemd makes them:
    // a file system mounted on the host later (below an export, say) shows
    // in the service, and nothing mounted in the service leaves it. The
    // host's mounts are shared first, as on a host that systemd boots.
    must(mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) == 0, "make / shared");
    must(unshare(CLONE_NEWNS | (hostname ? CLONE_NEWUTS : 0)) == 0, "unshare");
    must(mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0, "make / a slave");
    if (private_tmp)
        for (const char *tmp : {"/tmp", "/var/tmp"})
            if (exists(tmp))
                must(mount("tmpfs", tmp, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0, "tmpfs " + std::string(tmp));
    if (!protect_system.empty()) {
        std::vector<std::string> paths = {"/usr", "/boot", "/efi"};
        if (protect_system == "full")
            paths.push_back("/etc");
        for (const std::string &p : paths)
            bind_flags(p, true);
    }
    for (std::string path : writable) {
        const bool optional = path[0] == '-';
        if (optional)
            path.erase(0, 1);
        if (!exists(path) && !optional)
            fail("ReadWritePaths: " + path + " is not there");
        bind_flags(path, false);
    }
    if (!protect_proc.empty() || !proc_subset.empty()) {
        if (!protect_proc.empty() && protect_proc != "invisible")
            fail("ProtectProc=" + protect_proc + " is not rebuilt here");
        if (!proc_subset.empty() && proc_subset != "pid")
            fail("ProcSubset=" + proc_subset + " is not rebuilt here");
        // Processes that the daemon may not trace are not there for it;
        // with subset=pid, nothing of /proc but the processes is.
        std::string options = protect_proc.empty() ? "" : "hidepid=invisible";
        if (!proc_subset.empty())
            options += (options.empty() ? "" : ",") + std::string("subset=pid");
        must(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0,
             "mount /proc");
    }
    if (devices)
        private_devices();
    if (tunables) {
        for (const char *p : {"/proc/sys", "/proc/sysrq-trigger", "/proc/acpi", "/proc/fs", "/proc/irq", "/proc/bus",
                              "/proc/latency_stats", "/proc/timer_stats", "/sys"})
            bind_flags(p, true);
    }
    if (rules.no_modules)
        make_inaccessible("/usr/lib/modules");
    if (rules.no_kernel_log) {
        make_inaccessible("/proc/kmsg");
        make_inaccessible("/dev/kmsg");
    }
    if (control_groups)
        bind_flags("/sys/fs/cgroup", true);

    if (!umask_text.empty())
        umask(static_cast<mode_t>(std::stoul(umask_text, nullptr, 8)));

    std::string error;
    if (!unitrestrict::install_filter(rules, error))
        fail(error);

    std::vector<std::string> args = {"/usr/bin/setpriv"};
    if (no_new_privileges)
        args.push_back("--no-new-privs");
    if (!caps.empty()) {
        std::string set = "--bounding-set=-all";
        for (std::string cap : words(caps)) {
            if (cap.rfind("CAP_", 0) != 0)
                fail("capability " + cap + " is not rebuilt here");
            for (char &c : cap)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            set += ",+" + cap.substr(4);
        }
        args.push_back(set);
    }
    args.push_back("--");
    for (int i = 3; i < argc; ++i)
        args.push_back(argv[i]);
    std::vector<char *> v;
    for (auto &a : args)
        v.push_back(a.data());
    v.push_back(nullptr);
    execv(v[0], v.data());
    fail(std::string("exec setpriv: ") + std::strerror(errno));
}
