// quarn check: the host side of quarnd, read and asked, never changed.
#include "quarn_check.h"

#include "check.h"
#include "clients_settings.h"
#include "quarn_proto.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quarn {

namespace {

using client::check_report;
using client::octal_mode;

// One row of the table below. The members are bare pointers, so they must point at text that lives
// as long as the program, as string literals do; cmd_check keeps the name pointer after the loop
// step that read it.
struct spooler_command {
    const char *name;      // the check's name
    const char *path;      // where quarnd runs it
    const char *setting;   // the build setting that moves it
};

// The rows are checked and reported in this order, and the spooler line lists the commands in the
// same order. The advice in check_spooler_kind says "all four commands", so a row added here needs
// that text changed too.
const spooler_command spooler_commands[] = {
    {"lpr", CLIENT_QUARND_LPR, "QUARND_LPR"},
    {"lpq", CLIENT_QUARND_LPQ, "QUARND_LPQ"},
    {"lprm", CLIENT_QUARND_LPRM, "QUARND_LPRM"},
    {"lpc", CLIENT_QUARND_LPC, "QUARND_LPC"},
};

// Cuts the path at its last slash: "/var/spool/pc" gives "/var/spool". A slash at the very start
// is kept, so "/pc" gives "/", and a name without a slash gives "/" as well.
std::string directory_of(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// The settings of the configuration file that the checks depend on.
struct config_view {
    std::string spool_root = CLIENT_QUARND_SPOOL;
    bool wtmp_off = false;
    int printlogin_hours = 0;   // 0: off
};

// The value of a printlogin line as quarnd takes it: digits only, 0 to 720;
// anything else leaves the setting as it was.
void read_printlogin(const std::string &value, int &hours) {
    int n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return;
        n = n * 10 + (c - '0');
        if (n > 720) return;
    }
    if (!value.empty()) hours = n;
}

// Letter case is ignored, so "SpoolDir" and "spooldir" are the same keyword.
bool same_word(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

config_view read_config_view() {
    config_view view;
    std::ifstream in(CLIENT_QUARND_CONFIG);
    std::string line;
    while (std::getline(in, line)) {
        auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string keyword, value;
        if (!(words >> keyword >> value)) continue;
        if (same_word(keyword, "spooldir")) view.spool_root = value;
        else if (same_word(keyword, "wtmp") &&
                 (same_word(value, "no") || same_word(value, "off") || same_word(value, "disable") || value == "0"))
            view.wtmp_off = true;
        else if (same_word(keyword, "printlogin"))
            read_printlogin(value, view.printlogin_hours);
    }
    return view;
}

// One spooler command: there and executable; its kind goes into `kind`.
void check_command(check_report &report, const spooler_command &c, std::string &kind) {
    // Clearing first means both failure returns leave kind empty. An empty kind after a pass has
    // another meaning: the command runs but its spooler was not recognised.
    kind.clear();
    struct stat st {};
    // stat follows symbolic links, so a linked command is judged by the file it leads to.
    if (stat(c.path, &st) != 0) {
        report.fail(c.name, std::string(c.path) + " is not there",
                    "install the spooler's commands (package lpr for BSD lpd, cups-bsd for CUPS) or build "
                    "quarnd and quarn with -D" + std::string(c.setting) + "=PATH");
        return;
    }
    // All three execute bits must be set: mode 0755 leaves 0111 and passes, while 0750 leaves 0110
    // and fails.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) != 0111) {
        report.fail(c.name, std::string(c.path) + " is not a program that every user may run (mode " +
                                octal_mode(st.st_mode) + ")",
                    std::string("make it executable by everyone (chmod 755 ") + c.path + ")");
        return;
    }
    std::string shown = c.path;
    // realpath needs a buffer of PATH_MAX bytes. If it fails, the plain path is shown; the arrow
    // appears only when the resolved path differs.
    char real[PATH_MAX];
    if (realpath(c.path, real) && shown != real) shown += std::string(" -> ") + real;
    // An unrecognised kind still passes here, because this line is only about the command itself;
    // check_spooler_kind turns it into a failure.
    kind = client::spooler_kind(c.path);
    report.pass(c.name, shown + " (" + (kind.empty() ? "spooler not recognised" : kind) + ")");
}

// Takes only the commands that passed check_command and decides whether they belong together.
void check_spooler_kind(check_report &report, const std::vector<std::pair<const char *, std::string>> &kinds) {
    std::string first, listing;
    bool mixed = false, unknown = false;
    // The first recognised kind is the yardstick for the later ones. An empty kind sets only
    // `unknown` and never becomes the yardstick: "CUPS", "", "CUPS" gives unknown but not mixed.
    for (const auto &k : kinds) {
        if (!listing.empty()) listing += ", ";
        listing += std::string(k.first) + " " + (k.second.empty() ? "not recognised" : k.second);
        if (k.second.empty()) unknown = true;
        else if (first.empty()) first = k.second;
        else if (first != k.second) mixed = true;
    }
    const std::string fix = "take all four commands from one spooler: BSD lpd (package lpr) or CUPS (package "
                            "cups-bsd), whose output quarnd reads";
    // This case must come first: with no commands both flags stay false, and the last branch would
    // report a pass.
    if (kinds.empty()) {
        report.fail("spooler", "none of the spooler commands is there", fix);
    } else if (mixed || unknown) {
        report.fail("spooler", std::string(mixed ? "commands of different spoolers: " : "") + listing, fix);
    } else {
        report.pass("spooler", first + (first == "CUPS" ? " (cupsd must be running)" : " (lpd prints the jobs)"));
    }
}

void check_spool_root(check_report &report, const std::string &root) {
    struct stat st {};
    // lstat does not follow a link in the last place, so a spool root that is itself a symbolic
    // link is reported below as not a directory.
    if (lstat(root.c_str(), &st) != 0) {
        struct stat parent {};
        std::string dir = directory_of(root);
        // A missing root passes only when its direct parent is a directory: for "/var/spool/pc"
        // that is "/var/spool". The parent may be reached through a link, since stat is used here.
        if (stat(dir.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode)) {
            report.pass("spool root", root + " is not there yet: quarnd makes it (mode 0777) at the first spool request");
        } else {
            report.fail("spool root", root + " is not there, nor is " + dir,
                        "create it (mkdir -p -m 0777 " + root + ") and export it to the PCs");
        }
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        report.fail("spool root", root + " is not a directory",
                    "remove it and create the directory (mkdir -m 0777 " + root + ")");
        return;
    }
    // Mode and owner are shown for the reader and not judged.
    report.pass("spool root", root + ": directory, mode " + octal_mode(st.st_mode) + ", owner uid " +
                                  std::to_string(st.st_uid));
}

void check_wtmp(check_report &report, bool switched_off) {
    const std::string path = CLIENT_QUARND_WTMP;
    // Switched-off records pass before the file is looked at, so a missing file is then no
    // failure.
    if (switched_off) {
        report.pass("wtmp", std::string("login records are switched off in ") + CLIENT_QUARND_CONFIG);
        return;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // Installing from /dev/null creates an empty file with the wanted mode in one step.
        report.fail("wtmp", path + " is not there: quarnd keeps no login records (it never creates the file)",
                    "create it (mkdir -p " + directory_of(path) + " && install -m 0664 /dev/null " + path +
                        ") to keep login records, or write \"wtmp off\" in " + CLIENT_QUARND_CONFIG);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        report.fail("wtmp", path + " is not a regular file",
                    "replace it with a regular file (install -m 0664 /dev/null " + path + ")");
        return;
    }
    report.pass("wtmp", path + " is there: quarnd appends a login record at each login");
}

}  // namespace

int cmd_check(client::invocation &inv) {
    check_report report;
    client::check_target target;
    std::string error;
    if (!client::resolve_target(inv.conn, inv.args.has("host"), target, error)) {
        report.fail("rpcbind", error, "name a host that resolves (-H HOST)");
        return report.finish(inv.json);
    }
    client::check_portmapper(report, target, "quarnd");
    if (target.local) client::check_rpc_name(report, program, "quarnd");
    client::check_registration(report, target, {program, {version_1, version_2}, true, true, "quarnd"});
    if (!target.local) return report.finish(inv.json);

    std::vector<std::pair<const char *, std::string>> kinds;
    for (const auto &c : spooler_commands) {
        std::string kind;
        check_command(report, c, kind);
        if (report.lines.back().ok) kinds.emplace_back(c.name, kind);
    }
    check_spooler_kind(report, kinds);
    config_view config = read_config_view();
    check_spool_root(report, config.spool_root);
    check_wtmp(report, config.wtmp_off);
    if (config.printlogin_hours > 0)
        report.note("printlogin", "on: prints and cancels act for a user only from an address that user logged in "
                                  "from within the last " + std::to_string(config.printlogin_hours) + " hours");
    else
        report.note("printlogin", std::string("off: any host may print and cancel as any permitted user (write "
                                              "\"printlogin HOURS\" in ") + CLIENT_QUARND_CONFIG + " to bind them to a login)");
    return report.finish(inv.json);
}

}  // namespace quarn
