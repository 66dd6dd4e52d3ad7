// Test sandbox: every integration test case runs as root inside private
// mount, network, uts, ipc and pid namespaces, with copy-on-write overlays
// over /etc, /usr and /var, tmpfs over /run, /tmp, /home, /srv, /export and
// /mnt, the rest of the file system read-only (but the build tree), a /dev of
// its own (null, zero, full, random, urandom, tty, a devpts instance, a
// console file and a syslog capture socket at /dev/log), loopback up, the
// host name "sandbox" with a matching /etc/hosts line, /etc/rpc naming both
// programs first, and a private rpcbind.
// Nothing written inside reaches the host.
//
// Integration test binaries link the library test_sandbox, which supplies
// main(): it runs the selected GoogleTest cases inside a fresh sandbox (ctest
// runs one case per process, hence one sandbox per case).  The program
// build/tests/sandbox-run runs any command inside a fresh sandbox.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

// ---- The sandbox itself -------------------------------------------------

// Host name of the sandbox and its address in /etc/hosts.
inline constexpr const char *kHostName = "sandbox";
inline constexpr const char *kHostAddress = "127.0.1.1";

// Builds a fresh sandbox, runs body() in it as a child of the sandbox's init
// and returns body's result (or 1 when the sandbox could not be built).
// Everything started inside is killed when body returns.
int run(const std::function<int()> &body);

// True inside a sandbox made by run().
bool inside();

// Paths of the build: PROJECT_BINARY_DIR / PROJECT_SOURCE_DIR from the
// environment (set by ctest), falling back to the directories this harness
// was built for.
std::string binary_dir();
std::string source_dir();
// binary_dir() + "/bin/" + name, e.g. daemon_path("quarnd").
std::string daemon_path(const std::string &name);

// ---- Files ---------------------------------------------------------------

// Writes (creates or replaces) a file, creating missing parent directories.
void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
void append_file(const std::string &path, const std::string &content);
// Whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string &path);
void make_dirs(const std::string &path, mode_t mode = 0755);
bool exists(const std::string &path);
// Removes a file or a whole tree; missing paths are fine.
void remove_all(const std::string &path);

// ---- Accounts ------------------------------------------------------------

// Hash methods offered by the system's crypt (libxcrypt).
enum class Hash { yescrypt, sha512, sha256, md5, bcrypt, des };
// A hash of the clear password, made by the system's crypt with a fresh salt,
// at the method's default cost (0) or the one given.
std::string make_hash(const std::string &password, Hash method, unsigned long cost = 0);

struct User {
    std::string name;
    uid_t uid = 1000;
    gid_t gid = 1000;
    std::string password;          // clear text; hashed with `hash`
    Hash hash = Hash::sha512;
    std::optional<std::string> raw_hash; // stored as given instead (e.g. "*", "!", "")
    std::string gecos;
    std::string home;              // default /home/<name>
    std::string shell = "/bin/sh";
    bool make_home = true;
    bool shadow = true;            // write a shadow entry ("x" in passwd)
    // Shadow aging fields in days; empty = field left empty.
    std::optional<long> last_change;   // days since 1970-01-01
    std::optional<long> min_days, max_days, warn_days, inactive_days, expire_day;
};
// Appends the user to /etc/passwd (and /etc/shadow); creates the home.
void add_user(const User &user);
// Appends a group to /etc/group.
void add_group(const std::string &name, gid_t gid, const std::vector<std::string> &members = {});
// Today as days since 1970-01-01 (the unit of shadow dates).
long today_days();

// ---- Processes -----------------------------------------------------------

struct SpawnOptions {
    // Descriptor to hand over as the child's descriptor 0 (kept open in the
    // parent); -1 = /dev/null.
    int stdin_fd = -1;
    // Files to receive standard output and error; empty = /dev/null.
    std::string stdout_path;
    std::string stderr_path;
    // Extra environment entries "NAME=value" (added to the parent's).
    std::vector<std::string> env;
    // Descriptors (other than 0-2) that the child keeps, at the same numbers.
    std::vector<int> keep_fds;
};

// Options with standard output and error both appended to `path`.
SpawnOptions output_to(const std::string &path);

// Starts argv[0] (a path) with the arguments; returns the pid.  When the
// environment variable SANDBOX_UNITS names a directory of unit files, a
// daemon (a program named quarnd, selkd or nfs2d) runs under the
// restrictions of its unit there (see under_unit).
pid_t spawn(const std::vector<std::string> &argv, const SpawnOptions &options = {});

// The directory of SANDBOX_UNITS, empty when the daemons run unrestricted.
std::string restricting_units();
// argv to run under the restrictions of `unit_file`, rebuilt by
// build/tests/unit-restrictions (systemd does not run here); argv itself
// when SANDBOX_UNITS is not set.
std::vector<std::string> under_unit(const std::string &unit_file, const std::vector<std::string> &argv);
// True when SANDBOX_UNITS is not set, or the process runs under a system
// call filter with a narrowed capability bounding set, as a unit's
// restrictions make it: a restricted run whose daemon escaped them fails.
bool restricted_as_asked(pid_t pid);
// argv under its own unit's restrictions when argv[0] is quarnd, selkd or
// nfs2d and SANDBOX_UNITS is set; argv itself otherwise.  spawn() runs
// through it.
std::vector<std::string> under_own_unit(const std::vector<std::string> &argv);

// Waits for a child of this process.  Returns the wait status, or nullopt on
// timeout (the child is left running).
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout);
// Exit status of a wait status, -1 when it ended by a signal.
int exit_code(int wait_status);

struct RunResult {
    int status = -1;        // wait status; -1 when it timed out (and was killed)
    std::string out;
    std::string err;
    int exit() const;       // exit code, -1 for a signal or a timeout
};
// Runs a command to completion, feeding `input` on standard input.
RunResult run_command(const std::vector<std::string> &argv, const std::string &input = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Runs a shell command line with /bin/sh -c.
RunResult shell(const std::string &command_line,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls cond() every few milliseconds until it holds or the time is up.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout);

// Processes of the sandbox whose command name (comm) is `name`.
std::vector<pid_t> pids_of(const std::string &name);
bool alive(pid_t pid);          // exists and is not a zombie
// Resident set size of a process in kB, from /proc/<pid>/status; -1 if gone.
long rss_kb(pid_t pid);
// Processor time (user + system) a process has used so far, in ms, from
// /proc/<pid>/stat; -1 if gone.
long cpu_time_ms(pid_t pid);
// Processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid);

// ---- Network -------------------------------------------------------------

// Adds an address to lo, e.g. "127.0.2.5/8" or "10.20.30.40/24".
void add_address(const std::string &cidr);

// ---- System log capture ------------------------------------------------

struct LogRecord {
    int priority = -1;      // facility * 8 + severity, as sent
    std::string ident;      // tag before "[pid]:"
    pid_t pid = 0;          // 0 when the message carried none
    std::string text;       // message text after "ident[pid]: "
    std::string raw;        // the datagram as received
    int severity() const { return priority & 7; }
    int facility() const { return priority >> 3; }
};
// Every message received on /dev/log so far, in order.  Calls sync first, so
// that every message sent before this call is included.
std::vector<LogRecord> syslog_records();
// Messages whose ident is `ident`.
std::vector<LogRecord> syslog_records(const std::string &ident);
// Waits until a message satisfying pred has been captured.
std::optional<LogRecord> wait_for_log(const std::function<bool(const LogRecord &)> &pred,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Waits until a message with that ident and exact text has been captured.
bool wait_for_log_text(const std::string &ident, const std::string &text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Forgets what was captured so far.
void clear_syslog();

// ---- Services ------------------------------------------------------------

// rpcbind is started for every sandbox before body() runs.  These restart
// it (fresh, empty registrations) or stop it.
void restart_rpcbind();
void stop_rpcbind();

// BSD spooler (package lpr).  A printer that prints into a file:
//   name: queue name, aliases: further names,
//   output: the lp= file (default /var/spool/lpd/<name>/out),
// written into /etc/printcap (appended), with its spool directory.
struct LpdPrinter {
    std::string name;
    std::vector<std::string> aliases;
    std::string output;   // default /var/spool/lpd/<name>/out
    std::string extra;    // further printcap capabilities, e.g. "mx#0:"
};
void add_lpd_printer(const LpdPrinter &printer);
// Starts lpd (it detaches) and waits until it answers on its socket.
void start_lpd();
void stop_lpd();
// Places the real lpq at /usr/ucb/lpq (the path the daemon runs).
void install_ucb_lpq();

// CUPS: starts cupsd, and adds a raw printer whose device is a stand-in
// backend that appends every job to cups_output(name) and a line
// "job-id<TAB>user<TAB>title" to cups_output(name) + ".jobs".
void start_cupsd();
void add_cups_printer(const std::string &name);
// The file a CUPS printer prints into.
std::string cups_output(const std::string &name);
void stop_cupsd();

// A host that prints through CUPS, with CUPS's BSD-style commands (package
// cups-bsd, which cannot be installed beside the lpr package).
// The cups-bsd package file that scripts/install-deps downloads into
// .cache/debs/ of the source tree (or $CUPS_BSD_DEB); empty when missing.
std::string cups_bsd_package();
// Unpacks it with dpkg-deb -x and places lpr, lpq, lprm and lpc at
// /usr/bin/lpr, /usr/bin/lpq, /usr/bin/lprm and /usr/sbin/lpc.  False (with
// a message) when the package file is missing.
bool install_cups_bsd();
// Starts cupsd listening only on /run/cups/cups.sock, with Debian's default
// policy, and makes /etc/printcap a link to cupsd's /run/cups/printcap.
void start_cups_host();
// A raw queue on the stand-in device testdev: each job is appended to
// cups_device_file(name), with "job<TAB>user<TAB>title" lines in
// cups_device_file(name) + ".jobs".
void add_cups_raw_printer(const std::string &name);
std::string cups_device_file(const std::string &name);
// While held, the device keeps the job it is printing and takes no other.
void cups_hold_jobs(const std::string &name, bool hold);
// A non-empty message makes the device fail every job with that message
// and stop the printer, as on a paper jam; empty clears it.
void cups_fail_jobs(const std::string &name, const std::string &message);

// Builds a locale such as "de_DE.UTF-8" with localedef (package locales);
// false when it is not there afterwards.
bool add_locale(const std::string &name);

// Debian's openbsd-inetd in the foreground (-d) with the given configuration
// text; it registers rpc entries with rpcbind itself.  Returns its pid.
// (The sandbox's /etc/rpc starts with "quarnd 150001" and "selkd 788585389".)
pid_t start_inetd(const std::string &config_text);

} // namespace sandbox
