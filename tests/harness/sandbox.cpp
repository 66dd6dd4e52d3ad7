/*
 * Runs a test body as root in namespaces of its own and gives it the tools to set up and observe
 * daemons there. run() forks twice: the second child becomes pid 1, rearranges the mounts, starts
 * the syslog capture and forks the process that starts rpcbind and calls the body, whose exit
 * status travels back up the chain. The file, account, process and service helpers act on absolute
 * system paths such as /etc and /run, so they belong inside the body. Syslog records pass through
 * a file, written by the capture process and read again on every query.
 */
#include "sandbox.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef SANDBOX_BINARY_DIR
// Used only when the build defines no path and the environment variable read in binary_dir() is
// unset or empty.
#define SANDBOX_BINARY_DIR "."
#endif
#ifndef SANDBOX_SOURCE_DIR
#define SANDBOX_SOURCE_DIR "."
#endif

namespace sandbox {

namespace {

// Both files lie on the tmpfs that setup_inside() mounts on /run, so they vanish with the sandbox
// and the host never sees them.
const char *const kSyslogFile = "/run/sandbox/syslog.records";
const char *const kMarkerFile = "/run/sandbox/inside";

// Prints errno, so it must follow the failing call directly. _exit is used because this runs in
// forked copies of the test program, whose exit handlers belong to the parent. Status 125 marks a
// failed setup.
[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
    std::fflush(stderr);
    _exit(125);
}

void must(int rc, const std::string &what) {
    if (rc != 0) die(what);
}

// The type is null for bind, move and remount operations, and the message then leaves it out.
void mount_or_die(const char *src, const char *target, const char *type, unsigned long flags,
                  const char *data) {
    if (mount(src, target, type, flags, data) != 0)
        die(std::string("mount ") + (type ? type : "") + " on " + target);
}

// Returns 0 even when the removal fails, because any other value would end the nftw walk and leave
// the rest of the tree.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    ::remove(path);
    return 0;
}

void remove_tree(const std::string &path) {
    // FTW_DEPTH visits the contents before their directory, which remove() can delete only once it
    // is empty. FTW_PHYS keeps the walk from following symbolic links out of the tree.
    nftw(path.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS);
}

// ---- /dev ---------------------------------------------------------------

void bind_node(const std::string &staging, const char *name) {
    std::string target = staging + "/" + name;
    // A bind mount needs an existing target, so an empty file is created for the device node to
    // cover.
    int fd = ::open(target.c_str(), O_CREAT | O_WRONLY, 0666);
    if (fd < 0) die("create " + target);
    ::close(fd);
    mount_or_die((std::string("/dev/") + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
}

// The new /dev is assembled in a staging directory because bind_node() still needs the host's
// nodes under /dev. Only the last step puts the result in their place.
void build_dev(const std::string &staging) {
    make_dirs(staging);
    mount_or_die("tmpfs", staging.c_str(), "tmpfs", MS_NOSUID, "mode=0755");
    for (const char *n : {"null", "zero", "full", "random", "urandom", "tty"})
        bind_node(staging, n);
    make_dirs(staging + "/pts");
    // A devpts instance of its own keeps the sandbox's terminals apart from the host's. The ptmx
    // link below has to lead into this instance, or new terminals would not appear under its pts.
    mount_or_die("devpts", (staging + "/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
                 "newinstance,ptmxmode=0666,mode=0620");
    must(symlink("pts/ptmx", (staging + "/ptmx").c_str()), "ptmx link");
    make_dirs(staging + "/shm", 01777);
    mount_or_die("tmpfs", (staging + "/shm").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    // The console is a plain file, so that tests can read what a daemon
    // writes to it after detaching.
    int fd = ::open((staging + "/console").c_str(), O_CREAT | O_WRONLY, 0620);
    if (fd < 0) die("console");
    ::close(fd);
    must(symlink("/proc/self/fd", (staging + "/fd").c_str()), "fd link");
    must(symlink("/proc/self/fd/0", (staging + "/stdin").c_str()), "stdin link");
    must(symlink("/proc/self/fd/1", (staging + "/stdout").c_str()), "stdout link");
    must(symlink("/proc/self/fd/2", (staging + "/stderr").c_str()), "stderr link");
    // Moving the tmpfs takes the mounts beneath it along: the bound nodes, pts and shm.
    mount_or_die(staging.c_str(), "/dev", nullptr, MS_MOVE, nullptr);
}

// ---- network --------------------------------------------------------------

void loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) die("socket");
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that setting the two new ones leaves the others as they
    // were.
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) die("SIOCGIFFLAGS lo");
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) die("SIOCSIFFLAGS lo");
    ::close(s);
}

// ---- syslog capture -------------------------------------------------------

std::string escape(const std::string &s) {
    // Keeps one datagram on one line of the capture file. The backslash is doubled so that
    // unescape() can tell a real newline from a backslash followed by the letter n in the message.
    std::string out;
    for (unsigned char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c == 0) out += "\\0";
        else out += static_cast<char>(c);
    }
    return out;
}

std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            // A character without a special meaning stands for itself, which also turns a doubled
            // backslash back into one. A single backslash at the very end is kept as it is.
            out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == '0' ? '\0' : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The capture runs as a process of its own: it reads datagrams from
// /dev/log and appends each, escaped, as one line of kSyslogFile.
pid_t start_syslog_capture() {
    // The socket is bound before the fork, so /dev/log already exists when this function returns;
    // datagrams sent before the child reaches recv() wait in the socket.
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) die("syslog socket");
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    ::unlink(addr.sun_path);
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) die("bind /dev/log");
    // bind() creates the socket file subject to the umask; daemons that have given up root must
    // still be able to send to it.
    chmod("/dev/log", 0666);
    // Asks for 4 MiB (4 << 20 = 4194304 bytes). The kernel may grant less, and the result is not
    // checked.
    int rcvbuf = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid > 0) {
        ::close(s);
        return pid;
    }
    // A forked process inherits its parent's name; a name of its own lets pids_of() tell the
    // capture from the test program.
    prctl(PR_SET_NAME, "syslog-capture");
    int out = ::open(kSyslogFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) _exit(1);
    // A datagram longer than 65536 bytes is cut to that length.
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        // The record and its newline go out in one write, so a reader is not handed the line in
        // separate pieces.
        std::string line = escape(std::string(buf.data(), static_cast<size_t>(n))) + "\n";
        if (::write(out, line.data(), line.size()) < 0) _exit(1);
    }
}

// Splits a raw message into priority, ident, pid and text. For "<30>Jan  2 03:04:05 foo[12]: hi"
// the priority is 30 and pos becomes 4; the time stamp adds 16, so rest starts at 20, and the
// ident is foo, the pid 12 and the text hi. Parts that are not found keep their defaults.
LogRecord parse_record(const std::string &raw) {
    LogRecord r;
    r.raw = raw;
    std::string s = raw;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
    size_t pos = 0;
    if (!s.empty() && s[0] == '<') {
        size_t close = s.find('>');
        // Without a closing bracket the "<" counts as ordinary text and nothing is skipped.
        if (close != std::string::npos) {
            r.priority = std::atoi(s.substr(1, close - 1).c_str());
            pos = close + 1;
        }
    }
    // An RFC 3164 time stamp "Mmm dd hh:mm:ss " as glibc writes it.
    if (s.size() >= pos + 16 && s[pos + 3] == ' ' && s[pos + 6] == ' ' && s[pos + 9] == ':' &&
        s[pos + 12] == ':' && s[pos + 15] == ' ')
        pos += 16;
    std::string rest = s.substr(pos);
    size_t colon = rest.find(": ");
    size_t bracket = rest.find('[');
    // The first ": " ends the tag, so later colons stay in the text. A message without one has no
    // ident and is all text.
    if (colon != std::string::npos) {
        std::string tag = rest.substr(0, colon);
        // The bracket must come before the colon, or one in the message itself would be taken for
        // a pid. That test also ensures that tag is not empty when back() is called.
        if (bracket != std::string::npos && bracket < colon && tag.back() == ']') {
            r.ident = tag.substr(0, bracket);
            r.pid = static_cast<pid_t>(std::atol(tag.substr(bracket + 1).c_str()));
        } else {
            r.ident = tag;
        }
        r.text = rest.substr(colon + 2);
    } else {
        r.text = rest;
    }
    return r;
}

// Reads the whole file anew on each call, markers included, and does not wait for datagrams on
// their way. A missing file gives an empty list.
std::vector<LogRecord> read_records() {
    std::vector<LogRecord> out;
    std::ifstream in(kSyslogFile);
    std::string line;
    while (std::getline(in, line)) out.push_back(parse_record(unescape(line)));
    return out;
}

// Sends a marker datagram and waits until the capture has written it: every
// datagram sent before is then in the file, as the socket keeps their order.
void syslog_sync() {
    static unsigned counter = 0;
    // The pid and the counter make each marker unique, so one left in the file by an earlier call
    // cannot end the wait too soon.
    std::string marker = "sandbox-sync-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    std::string msg = "<191>" + marker;
    sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::close(s);
    // After five seconds the wait is given up silently, and callers go on with what the file
    // holds.
    wait_until(
        [&] {
            auto text = read_file(kSyslogFile);
            return text && text->find(marker) != std::string::npos;
        },
        std::chrono::seconds(5));
}

// Tests for the prefix that syslog_sync() sends, priority included; the two strings must be
// changed together. It keeps the markers out of the records that tests see.
bool is_marker(const LogRecord &r) { return r.raw.rfind("<191>sandbox-sync-", 0) == 0; }

// ---- rpcbind ----------------------------------------------------------------

bool rpcbind_answers() {
    // A portmapper NULL call over UDP, built by hand.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(111);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The ten words are the transaction id, the message type (0, a call), RPC version 2, program
    // 100000, program version 2, procedure 0, and an empty credential and verifier of two words
    // each.
    uint32_t call[10] = {htonl(0x5a5a0001), 0, htonl(2), htonl(100000), htonl(2), 0, 0, 0, 0, 0};
    sendto(s, call, sizeof call, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    struct pollfd p {s, POLLIN, 0};
    // Something arriving within 100 ms counts as an answer; its contents are not read. A lost or
    // early request does no harm, as start_rpcbind() repeats the call.
    bool ok = poll(&p, 1, 100) == 1;
    ::close(s);
    return ok;
}

// Set in the process that called start_rpcbind(), and 0 once stop_rpcbind() has dealt with it.
// Only that process can wait for the pid, since it is the parent.
pid_t rpcbind_pid = 0;

void start_rpcbind() {
    make_dirs("/run/rpcbind");
    // With -w rpcbind loads tables saved by an earlier run. Deleting them first means that
    // registrations do not outlive restart_rpcbind().
    remove_all("/run/rpcbind/rpcbind.xdr");
    remove_all("/run/rpcbind/portmap.xdr");
    rpcbind_pid = spawn({"/usr/sbin/rpcbind", "-w", "-f"}, output_to("/run/sandbox/rpcbind.out"));
    // A failure is only reported; the body still runs, and its tests then show what is missing.
    if (!wait_until(rpcbind_answers, std::chrono::seconds(10))) {
        std::fprintf(stderr, "sandbox: rpcbind does not answer\n");
    }
}

// The separator goes between words only: {"a", "b"} with "," gives "a,b", and an empty list gives
// an empty string.
std::string words_joined(const std::vector<std::string> &v, const std::string &sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
}

// ---- init ---------------------------------------------------------------------

// pid 1 of the sandbox: reaps every orphan, returns body's status when the
// body process ends, after killing whatever is left.
[[noreturn]] void be_init(pid_t body) {
    int body_status = 0;
    for (;;) {
        int st = 0;
        pid_t p = waitpid(-1, &st, 0);
        // Any error other than an interruption means that no child is left to wait for.
        if (p < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p == body) {
            body_status = st;
            break;
        }
    }
    // From pid 1 this reaches every other process of the namespace, including detached daemons and
    // the syslog capture. The loop below reaps them until waitpid() finds no child.
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    if (WIFEXITED(body_status)) _exit(WEXITSTATUS(body_status));
    // Death by signal is reported as a shell does it: signal 11 gives 128 + 11 = 139.
    _exit(128 + (WIFSIGNALED(body_status) ? WTERMSIG(body_status) : 0));
}

bool is_under(const std::string &path, const std::string &dir) {
    // The added slash makes this a test of whole path components: /tmp/a is under /tmp, while
    // /tmpfoo is not.
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

// Each of these is covered by an empty tmpfs, which hides the host's contents. setup_inside() uses
// the same list to decide which trees must be kept, so an entry added here takes effect in both
// places.
const char *const kTmpfsDirs[] = {"/run", "/tmp", "/home", "/srv", "/export", "/mnt"};

// The order matters. The work directory lies under /tmp by default, so the overlays, the new /dev
// and the kept trees are set up before a tmpfs hides it, and directories missing from the root are
// made before the root turns read-only.
void setup_inside(const std::string &work) {
    // Must come first: where the host's mounts are shared, the changes below would otherwise
    // spread to the host. Moving a mount also requires that its parent is not shared.
    mount_or_die(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    // A new proc shows the processes of this PID namespace. With the host's proc, pids_of(),
    // alive() and /proc/self would not match the pids in use here.
    mount_or_die("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    for (const char *dir : {"etc", "usr", "var"}) {
        std::string upper = work + "/upper/" + dir, wd = work + "/work/" + dir;
        make_dirs(upper);
        make_dirs(wd);
        // The host's directory is the read-only lower layer, and changes land in upper. Overlayfs
        // wants upperdir and workdir on the same file system, hence both are under work.
        std::string opts = std::string("lowerdir=/") + dir + ",upperdir=" + upper + ",workdir=" + wd;
        mount_or_die("overlay", (std::string("/") + dir).c_str(), "overlay", 0, opts.c_str());
    }
    build_dev(work + "/dev");
    // The build and source trees stay visible and writable even when they
    // lie under a directory that gets a tmpfs: they are bound aside first
    // and moved back on top of the tmpfs.
    struct Kept {
        // The resolved path where the tree is to appear again.
        std::string path;
        // Refers to the bound copy itself, so it still works after a tmpfs has hidden the path
        // under work.
        int fd;
    };
    std::vector<Kept> kept;
    std::vector<std::string> trees{binary_dir(), source_dir()};
    for (size_t i = 0; i < trees.size(); ++i) {
        char real[PATH_MAX];
        // Links are resolved because is_under() compares text only. A tree that does not exist is
        // skipped.
        if (!realpath(trees[i].c_str(), real)) continue;
        std::string tree = real;
        bool covered = false;
        for (const char *dir : kTmpfsDirs) covered = covered || is_under(tree, dir);
        bool nested = false;
        for (const auto &k : kept) nested = nested || is_under(tree, k.path);
        // A tree outside the tmpfs directories is not hidden, and one inside a kept tree comes
        // along with it. When both directories are the same, only the first is bound.
        if (!covered || nested) continue;
        std::string aside = work + "/keep" + std::to_string(i);
        make_dirs(aside);
        mount_or_die(tree.c_str(), aside.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
        int fd = ::open(aside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) die("open " + aside);
        kept.push_back({tree, fd});
    }
    for (const char *dir : kTmpfsDirs) {
        // A missing directory has to be made now, while the root can still be written; one that
        // cannot be made is left out.
        if (!exists(dir) && ::mkdir(dir, 0755) != 0) continue;
        mount_or_die("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV,
                     std::strcmp(dir, "/tmp") == 0 ? "mode=1777" : "mode=0755");
    }
    for (const auto &k : kept) {
        // The tmpfs is empty, so the path has to be built again as a mount point. For a tree at
        // /home/u/build, both u and build are created.
        make_dirs(k.path);
        // The name under /proc leads to the mount through the open descriptor, where the path
        // under work may no longer lead anywhere.
        std::string from = "/proc/self/fd/" + std::to_string(k.fd);
        mount_or_die(from.c_str(), k.path.c_str(), nullptr, MS_MOVE, nullptr);
        ::close(k.fd);
    }
    // Everything else of the host's file system is read-only inside: a path
    // outside the overlays and tmpfs mounts can be read but never created or
    // changed.  The build tree stays writable.
    char real_bin[PATH_MAX];
    if (realpath(binary_dir().c_str(), real_bin)) {
        bool own_mount = false;
        for (const auto &k : kept) own_mount = own_mount || is_under(real_bin, k.path);
        for (const char *dir : {"/etc", "/usr", "/var"}) own_mount = own_mount || is_under(real_bin, dir);
        // The remount below affects the root mount only. A build tree that lies directly on it is
        // bound onto itself, which makes it a separate mount that stays writable; kept trees and
        // those in the overlays already are separate.
        if (!own_mount) mount_or_die(real_bin, real_bin, nullptr, MS_BIND | MS_REC, nullptr);
    }
    // Together with MS_REMOUNT, MS_BIND changes the flags of this one mount, not of the file
    // system beneath it or of the mounts on top.
    mount_or_die(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
    make_dirs("/run/lock", 01777);
    make_dirs("/run/sandbox");
    // inside() looks for this file. It is written only now that /run is the sandbox's own tmpfs.
    write_file(kMarkerFile, "1\n");
    loopback_up();
    if (sethostname(kHostName, std::strlen(kHostName)) != 0) die("sethostname");
    write_file("/etc/hostname", std::string(kHostName) + "\n");
    write_file("/etc/hosts", std::string("127.0.0.1\tlocalhost\n") + kHostAddress + "\t" + kHostName +
                                 "\n::1\tlocalhost ip6-localhost ip6-loopback\n");
    // rpcinfo and the super-server take the first /etc/rpc line for a number.
    std::string rpc = read_file("/etc/rpc").value_or("");
    // write_file() replaces the whole file, so the old text is read first and put behind the new
    // entries.
    write_file("/etc/rpc", "quarnd\t\t150001\nselkd\t\t788585389\n" + rpc);
}

} // namespace

// ---- public: sandbox ------------------------------------------------------------

int run(const std::function<int()> &body) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "sandbox: integration tests must run as root\n");
        return 1;
    }
    // An empty variable counts as unset. The directory holds the overlays' upper layers, so
    // everything written to /etc, /usr and /var ends up there.
    const char *base = std::getenv("SANDBOX_WORKDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/sandbox.XXXXXX";
    // mkdtemp() writes the chosen name into its argument, so it needs a writable copy with a final
    // null byte.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        std::perror("sandbox: mkdtemp");
        return 1;
    }
    std::string work = buf.data();
    // Text still buffered at a fork would be printed once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t outer = fork();
    if (outer < 0) {
        std::perror("sandbox: fork");
        return 1;
    }
    if (outer == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID) != 0)
            die("unshare");
        // CLONE_NEWPID applies to children only, so this fork creates pid 1. That process asks to
        // be killed when its parent dies, and the kernel then ends everything else in its
        // namespace.
        pid_t init = fork();
        if (init < 0) die("fork");
        if (init > 0) {
            int st = 0;
            while (waitpid(init, &st, 0) < 0 && errno == EINTR) {
            }
            // Passes init's status on; 126 means that init itself died by a signal.
            _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 126);
        }
        // pid 1 of the new namespace.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setup_inside(work);
        // Needs the new /dev and /run/sandbox from setup_inside(), and comes before rpcbind and
        // the body so that their first messages are caught.
        start_syslog_capture();
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t child = fork();
        if (child < 0) die("fork");
        if (child == 0) {
            setsid();
            // Started from the body's process, not from init, because stop_rpcbind() waits for
            // rpcbind and only a parent can do that.
            start_rpcbind();
            int rc = body();
            std::fflush(stdout);
            std::fflush(stderr);
            // The streams have just been flushed by hand; _exit skips the exit handlers inherited
            // from the calling program.
            _exit(rc);
        }
        be_init(child);
    }
    int st = 0;
    while (waitpid(outer, &st, 0) < 0 && errno == EINTR) {
    }
    // Unmounts went with the namespace; the upper layers are plain files now.
    remove_tree(work);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

bool inside() { return ::access(kMarkerFile, F_OK) == 0; }

std::string binary_dir() {
    const char *e = std::getenv("PROJECT_BINARY_DIR");
    // An empty variable counts as unset, and the path compiled in is used.
    return e && *e ? e : SANDBOX_BINARY_DIR;
}

std::string source_dir() {
    const char *e = std::getenv("PROJECT_SOURCE_DIR");
    return e && *e ? e : SANDBOX_SOURCE_DIR;
}

std::string daemon_path(const std::string &name) { return binary_dir() + "/bin/" + name; }

// ---- public: files --------------------------------------------------------------

void make_dirs(const std::string &path, mode_t mode) {
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/') cur = "";
    while (std::getline(ss, part, '/')) {
        // A leading or doubled slash gives an empty part.
        if (part.empty()) continue;
        cur += "/" + part;
        // mkdir() trims the mode by the umask and may drop the sticky bit, so chmod() sets it in
        // full. Directories that already existed keep their mode.
        if (::mkdir(cur.c_str(), mode) == 0) ::chmod(cur.c_str(), mode);
    }
}

// Writes a temporary file next to the target and renames it, so a daemon reading the path
// meanwhile sees the old file or the new one, not a half-written mixture. Missing parent
// directories are created.
void write_file(const std::string &path, const std::string &content, mode_t mode) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
    std::string tmp = path + ".sandbox-tmp";
    // The umask trims this mode, and it has no effect on a file left from before; the fchmod()
    // below sets it exactly.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        std::fprintf(stderr, "sandbox: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
    ::rename(tmp.c_str(), path.c_str());
}

// Adds to the file in place, so an existing one such as /etc/shadow keeps its owner and mode. A
// new file gets 0644, less the umask.
void append_file(const std::string &path, const std::string &content) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, content.data(), content.size()) < 0) {
    }
    ::close(fd);
}

// No value means that the file could not be opened; an empty file gives an empty string. It reads
// to the end without asking for the size, since files in /proc report 0.
std::optional<std::string> read_file(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat() looks at the link itself, so a dangling symbolic link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

void remove_all(const std::string &path) {
    struct stat st;
    // A missing path is no error. A symbolic link to a directory is unlinked and its target left
    // alone.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) remove_tree(path);
    else ::unlink(path.c_str());
}

// ---- public: accounts -----------------------------------------------------------

std::string make_hash(const std::string &password, Hash method, unsigned long cost) {
    const char *prefix = nullptr;
    switch (method) {
    case Hash::yescrypt: prefix = "$y$"; break;
    case Hash::sha512: prefix = "$6$"; break;
    case Hash::sha256: prefix = "$5$"; break;
    case Hash::md5: prefix = "$1$"; break;
    case Hash::bcrypt: prefix = "$2b$"; break;
    case Hash::des: prefix = ""; break;
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes given, the library fetches its own, so the same password gives a
    // different hash each time. A cost of 0 selects the method's default.
    if (!crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting)) {
        std::fprintf(stderr, "sandbox: crypt_gensalt %s failed\n", prefix);
        return "*";
    }
    struct crypt_data data {};
    const char *h = crypt_r(password.c_str(), setting, &data);
    // The library may report an error as a string beginning with "*" instead of a null pointer.
    if (!h || h[0] == '*') return "*";
    return h;
}

// Whole days since the epoch in UTC, the unit of the date fields in /etc/shadow.
long today_days() { return static_cast<long>(std::time(nullptr) / 86400); }

// Appends the account without looking for an existing one of the same name. A raw_hash is stored
// as given and takes precedence over the password; without shadow the hash goes straight into
// /etc/passwd.
void add_user(const User &u) {
    std::string home = u.home.empty() ? "/home/" + u.name : u.home;
    std::string hash = u.raw_hash ? *u.raw_hash : make_hash(u.password, u.hash);
    // An unset value becomes an empty field, which shadow treats differently from a 0.
    auto num = [](const std::optional<long> &v) { return v ? std::to_string(*v) : std::string(); };
    append_file("/etc/passwd", u.name + ":" + (u.shadow ? "x" : hash) + ":" + std::to_string(u.uid) + ":" +
                                   std::to_string(u.gid) + ":" + u.gecos + ":" + home + ":" + u.shell + "\n");
    if (u.shadow)
        append_file("/etc/shadow", u.name + ":" + hash + ":" + num(u.last_change) + ":" + num(u.min_days) + ":" +
                                       num(u.max_days) + ":" + num(u.warn_days) + ":" + num(u.inactive_days) +
                                       ":" + num(u.expire_day) + ":\n");
    if (u.make_home) {
        make_dirs(home);
        // Only the home directory itself is given to the user; parents created on the way stay
        // with root.
        if (::chown(home.c_str(), u.uid, u.gid) != 0) {
        }
    }
}

void add_group(const std::string &name, gid_t gid, const std::vector<std::string> &members) {
    // For example, group g with id 50 and members a and b gives "g:x:50:a,b".
    append_file("/etc/group", name + ":x:" + std::to_string(gid) + ":" + words_joined(members, ",") + "\n");
}

// ---- public: processes ------------------------------------------------------

SpawnOptions output_to(const std::string &path) {
    SpawnOptions o;
    // Two equal paths make spawn() use one open file for both streams.
    o.stdout_path = path;
    o.stderr_path = path;
    return o;
}

// Returns the child's pid, or -1 when fork() fails. A program that cannot be executed shows up
// only later, as exit code 127 with a message on its standard error. The program needs a path,
// because execv() does not search PATH.
pid_t spawn(const std::vector<std::string> &given, const SpawnOptions &o) {
    const std::vector<std::string> argv = under_own_unit(given);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) return pid;
    // Child: set up descriptors 0-2, keep the listed ones, close the rest.
    auto open_out = [](const std::string &path) {
        return path.empty() ? ::open("/dev/null", O_WRONLY)
                            : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    };
    int in = o.stdin_fd >= 0 ? o.stdin_fd : ::open("/dev/null", O_RDONLY);
    int out = open_out(o.stdout_path);
    // Opening the same file once lets both streams share one descriptor, and append mode keeps
    // their output in the order written.
    int err = o.stderr_path == o.stdout_path && !o.stdout_path.empty() ? out : open_out(o.stderr_path);
    // The copies are placed at 100 or above so that filling 0 to 2 cannot overwrite a source still
    // needed. If out had been opened as descriptor 0, the first dup2() would destroy it.
    int in2 = fcntl(in, F_DUPFD, 100), out2 = fcntl(out, F_DUPFD, 100), err2 = fcntl(err, F_DUPFD, 100);
    dup2(in2, 0);
    dup2(out2, 1);
    dup2(err2, 2);
    long maxfd = sysconf(_SC_OPEN_MAX);
    // The limit may be unknown or huge; the cap bounds the number of close() calls below.
    if (maxfd < 0 || maxfd > 65536) maxfd = 65536;
    // Also closes the copies made above. A kept descriptor retains its number and loses its
    // close-on-exec flag, or execv() would close it after all.
    for (int fd = 3; fd < maxfd; ++fd) {
        bool keep = false;
        for (int k : o.keep_fds) keep = keep || k == fd;
        if (!keep) ::close(fd);
        else fcntl(fd, F_SETFD, 0);
    }
    // putenv() keeps the pointer, not a copy; the strings in o.env last until execv().
    for (const auto &e : o.env) putenv(const_cast<char *>(e.c_str()));
    // Ignored signals and the signal mask survive execv(), so a daemon would inherit whatever the
    // test program had set.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGALRM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::fprintf(stderr, "sandbox: exec %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
}

// Returns the raw wait status, to be read with exit_code(). No value means that time ran out, with
// the process left running, or that pid is no child of the caller. Success reaps the child, so a
// second wait for it finds nothing. A timeout of 0 checks once.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return st;
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Death by signal gives -1, which no normal exit can produce.
int exit_code(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

int RunResult::exit() const { return status < 0 ? -1 : exit_code(status); }

// Input and output go through files rather than pipes, so a command with much output cannot block
// while nobody reads. After a timeout the process is killed, and what it had written is still
// returned.
RunResult run_command(const std::vector<std::string> &argv, const std::string &input,
                      std::chrono::milliseconds timeout) {
    RunResult r;
    static unsigned n = 0;
    // The pid and the counter keep the names apart between calls and between processes.
    std::string base = "/run/sandbox/cmd." + std::to_string(getpid()) + "." + std::to_string(++n);
    std::string in_path = base + ".in", out_path = base + ".out", err_path = base + ".err";
    write_file(in_path, input);
    int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    SpawnOptions o;
    o.stdin_fd = in;
    o.stdout_path = out_path;
    o.stderr_path = err_path;
    pid_t pid = spawn(argv, o);
    if (in >= 0) ::close(in);
    auto st = wait_for(pid, timeout);
    if (!st) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    } else {
        r.status = *st;
    }
    r.out = read_file(out_path).value_or("");
    r.err = read_file(err_path).value_or("");
    for (auto &p : {in_path, out_path, err_path}) ::unlink(p.c_str());
    return r;
}

RunResult shell(const std::string &command_line, std::chrono::milliseconds timeout) {
    // The line reaches the shell unchanged, so callers must quote what they insert.
    return run_command({"/bin/sh", "-c", command_line}, "", timeout);
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0. Its
// own running time is not limited and can carry the call past the timeout.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Compares with the name in comm, which Linux cuts to 15 characters, so a longer name matches
// nothing.
std::vector<pid_t> pids_of(const std::string &name) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries that are not purely a number, such as "self".
        if (*end || pid <= 0) continue;
        auto comm = read_file(std::string("/proc/") + e->d_name + "/comm");
        // The process may have ended since the directory was read.
        if (!comm) continue;
        if (!comm->empty() && comm->back() == '\n') comm->pop_back();
        // Zombies are left out. The stop functions depend on this: cupsd is a child that nobody
        // waits for, and its entry would otherwise keep stop_cupsd() waiting until the timeout.
        if (*comm == name && alive(static_cast<pid_t>(pid))) out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return out;
}

bool alive(pid_t pid) {
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    // The command name stands in parentheses and may contain spaces and parentheses itself, so the
    // last one marks its end. In "7 (a) b) S 1" the state is the S two places after it.
    size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z' &&
           (*stat)[close + 2] != 'X';
}

// Returns -1 when the process is gone or has no VmRSS line, as with a zombie.
long rss_kb(pid_t pid) {
    auto status = read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return -1;
    size_t p = status->find("VmRSS:");
    if (p == std::string::npos) return -1;
    // Skips the six characters of "VmRSS:"; atol() passes over the blanks and stops before the
    // unit.
    return std::atol(status->c_str() + p + 6);
}

long cpu_time_ms(pid_t pid) {
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return -1;
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return -1;
    // Fields after the command name: state is field 3, utime 14, stime 15.
    std::istringstream fields(stat->substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    long ticks = sysconf(_SC_CLK_TCK);
    // Converts clock ticks to milliseconds: 30 user and 20 system ticks at 100 per second give 50
    // * 1000 / 100 = 500.
    return static_cast<long>((utime + stime) * 1000 / static_cast<unsigned long long>(ticks > 0 ? ticks : 100));
}

// Finds direct children only and, unlike pids_of(), includes zombies, so it can reveal children
// that were not reaped.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        auto stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        if (!stat) continue;
        size_t close = stat->rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return out;
}

// ---- public: network ------------------------------------------------------------

void add_address(const std::string &cidr) {
    auto r = run_command({"/usr/sbin/ip", "addr", "add", cidr, "dev", "lo"});
    // ip exits with 2 when the kernel refuses the request, as it does for an address already
    // present, so adding one twice is quiet.
    if (r.exit() != 0 && r.exit() != 2)
        std::fprintf(stderr, "sandbox: ip addr add %s: %s\n", cidr.c_str(), r.err.c_str());
}

// ---- public: syslog -------------------------------------------------------------

std::vector<LogRecord> syslog_records() {
    syslog_sync();
    std::vector<LogRecord> out;
    for (auto &r : read_records())
        if (!is_marker(r)) out.push_back(std::move(r));
    return out;
}

std::vector<LogRecord> syslog_records(const std::string &ident) {
    std::vector<LogRecord> out;
    for (auto &r : syslog_records())
        if (r.ident == ident) out.push_back(std::move(r));
    return out;
}

// Polls the file, so it needs no marker. It searches from the beginning each time and returns the
// first match, which may be older than the call; clear_syslog() beforehand limits it to new
// messages.
std::optional<LogRecord> wait_for_log(const std::function<bool(const LogRecord &)> &pred,
                                      std::chrono::milliseconds timeout) {
    std::optional<LogRecord> found;
    wait_until(
        [&] {
            for (auto &r : read_records())
                if (!is_marker(r) && pred(r)) {
                    found = r;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

bool wait_for_log_text(const std::string &ident, const std::string &text, std::chrono::milliseconds timeout) {
    // The text must match in full, not just contain the given words.
    return wait_for_log([&](const LogRecord &r) { return r.ident == ident && r.text == text; }, timeout)
        .has_value();
}

void clear_syslog() {
    // Without the sync, messages still in the socket would be written after the truncation and
    // look new. The capture appends, so its next record starts at the new end of the file.
    syslog_sync();
    if (::truncate(kSyslogFile, 0) != 0) {
    }
}

// ---- public: services -----------------------------------------------------------

void stop_rpcbind() {
    if (rpcbind_pid > 0) {
        // SIGTERM lets rpcbind finish by itself; after five seconds it is killed and reaped, so
        // that no zombie stays behind.
        kill(rpcbind_pid, SIGTERM);
        if (!wait_for(rpcbind_pid, std::chrono::seconds(5))) {
            kill(rpcbind_pid, SIGKILL);
            waitpid(rpcbind_pid, nullptr, 0);
        }
        rpcbind_pid = 0;
    }
    // Catches an rpcbind that this process did not start and therefore has no pid for.
    for (pid_t p : pids_of("rpcbind")) kill(p, SIGKILL);
    wait_until([] { return pids_of("rpcbind").empty(); }, std::chrono::seconds(5));
}

void restart_rpcbind() {
    stop_rpcbind();
    start_rpcbind();
}

void add_lpd_printer(const LpdPrinter &p) {
    std::string spool = "/var/spool/lpd/" + p.name;
    std::string out = p.output.empty() ? spool + "/out" : p.output;
    make_dirs(spool, 0775);
    // The printer's output is an ordinary file. Mode 0666 lets a daemon that has dropped root
    // write to it.
    write_file(out, "", 0666);
    std::string names = p.name;
    for (const auto &a : p.aliases) names += "|" + a;
    // A printer p with alias q begins "p|q:lp=/var/spool/lpd/p/out:sd=/var/spool/lpd/p". mx#0
    // lifts the size limit and sh suppresses the burst page; p.extra is added as it is.
    append_file("/etc/printcap", names + ":lp=" + out + ":sd=" + spool + ":lf=/var/log/lp-errs:mx#0:sh:" +
                                     p.extra + "\n");
    // lpd's spool directories belong to the lp group, as the package sets up.
    shell("chown root:lp '" + spool + "' 2>/dev/null; chmod 2775 '" + spool + "'");
}

namespace {

bool lpd_answers() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(515);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An accepted connection is proof enough; it is closed without sending a request.
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

} // namespace

void start_lpd() {
    make_dirs("/var/spool/lpd", 0775);
    write_file("/var/log/lp-errs", "", 0664);
    // A hosts.lpd written earlier by a test is kept.
    if (!exists("/etc/hosts.lpd")) write_file("/etc/hosts.lpd", std::string("localhost\n") + kHostName + "\n");
    remove_all("/var/spool/lpd/.seq");
    // run_command() returns when the started process ends after detaching. The daemon then has
    // another pid, so stop_lpd() finds it by name.
    auto r = run_command({"/usr/sbin/lpd"});
    if (r.exit() != 0) std::fprintf(stderr, "sandbox: lpd: %s%s\n", r.out.c_str(), r.err.c_str());
    // lpd detaches; it is ready once it accepts connections on its port.
    if (!wait_until(lpd_answers, std::chrono::seconds(5))) std::fprintf(stderr, "sandbox: lpd does not answer\n");
}

void stop_lpd() {
    for (pid_t p : pids_of("lpd")) kill(p, SIGTERM);
    wait_until([] { return pids_of("lpd").empty(); }, std::chrono::seconds(5));
}

void install_ucb_lpq() {
    make_dirs("/usr/ucb");
    // The old entry is removed first, as symlink() fails on an existing path and a repeated call
    // would report an error.
    remove_all("/usr/ucb/lpq");
    if (symlink("/usr/bin/lpq", "/usr/ucb/lpq") != 0)
        std::fprintf(stderr, "sandbox: /usr/ucb/lpq: %s\n", std::strerror(errno));
}

// A printer device is the one part of a print path that cannot exist here:
// this backend stands in for it.  It appends each job's data to the file
// named by its device URI (capture:/path) and a line "job<TAB>user<TAB>title"
// to path.jobs, so that tests see who printed what under which title.
const char *const kCaptureBackend = R"(#!/bin/sh
if [ $# -eq 0 ]; then
    echo 'direct capture "Unknown" "Test capture device"'
    exit 0
fi
out="${DEVICE_URI#capture:}"
printf '%s\t%s\t%s\n' "$1" "$2" "$3" >> "$out.jobs"
if [ -n "$6" ]; then cat "$6" >> "$out"; else cat >> "$out"; fi
exit 0
)";

void start_cupsd() {
    make_dirs("/run/cups");
    // Open to everyone, since the backend may run as an unprivileged user and creates its files
    // here.
    make_dirs("/var/spool/cups-out", 0777);
    make_dirs("/var/log/cups");
    // CUPS runs a backend as a program, so the script needs its execute bits.
    write_file("/usr/lib/cups/backend/capture", kCaptureBackend, 0755);
    write_file("/etc/cups/cupsd.conf",
               "LogLevel info\nListen /run/cups/cups.sock\nListen 127.0.0.1:631\nBrowsing Off\n"
               "WebInterface No\n"
               "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
               "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n");
    spawn({"/usr/sbin/cupsd", "-f"}, output_to("/run/sandbox/cupsd.out"));
    // Each attempt asks the scheduler through lpstat. The answer "is not running" does not contain
    // the words searched for.
    if (!wait_until([] { return shell("/usr/bin/lpstat -r").out.find("is running") != std::string::npos; },
                    std::chrono::seconds(20)))
        std::fprintf(stderr, "sandbox: cupsd did not start\n");
}

std::string cups_output(const std::string &name) { return "/var/spool/cups-out/" + name; }

void add_cups_printer(const std::string &name) {
    // Both files exist with mode 0666 before the first job, so the backend can append whichever
    // user it runs as, and a test can read them before anything is printed.
    write_file(cups_output(name), "", 0666);
    write_file(cups_output(name) + ".jobs", "", 0666);
    // Needs a running cupsd. -E after -p enables the printer and lets it accept jobs. The device
    // URI carries the path to which the backend adds ".jobs" for its list.
    auto r = run_command({"/usr/sbin/lpadmin", "-p", name, "-E", "-v", "capture:" + cups_output(name)});
    if (r.exit() != 0) std::fprintf(stderr, "sandbox: lpadmin %s: %s\n", name.c_str(), r.err.c_str());
}

void stop_cupsd() {
    for (pid_t p : pids_of("cupsd")) kill(p, SIGTERM);
    // Waits up to ten seconds and does not force the daemon to end.
    wait_until([] { return pids_of("cupsd").empty(); }, std::chrono::seconds(10));
}

pid_t start_inetd(const std::string &config_text) {
    write_file("/run/sandbox/inetd.conf", config_text);
    // With -d inetd stays in the foreground, so the returned pid is the one for the caller to
    // signal and wait for.
    pid_t pid = spawn({"/usr/sbin/inetd", "-d", "/run/sandbox/inetd.conf"}, output_to("/run/sandbox/inetd.out"));
    // inetd writes its first debug line once it has read the configuration;
    // the registrations follow at once.
    wait_until([] { return !read_file("/run/sandbox/inetd.out").value_or("").empty(); }, std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return pid;
}

} // namespace sandbox
