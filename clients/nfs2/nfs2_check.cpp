// nfs2 check: the exports file (read by nfs2d's own export table, so that
// the check reports exactly the lines nfs2d skips), the exported paths as
// the file system has them, the handle key, both registrations and what
// holds the NFS port.
#include "nfs2_check.h"

#include "check.h"
#include "exports.h"
#include "nfs2d_settings.h"

#include <netinet/in.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nfs2c {

namespace {

using client::check_report;
using client::check_target;
using client::octal_mode;

// Gathers findings about an nfs2d host in one check_report, most failures with a remedy beside
// them. cmd_check resolves the target and looks at the portmapper and both registrations for
// whichever host was named; the exports file, the exported paths, the state key and the holder of
// port 2049 are looked at only when the target is local. The checks hand nothing to each other but
// the report and the target, and a failed one does not stop those after it. Only a host that does
// not resolve ends the run early.
const char *const reload_hint = "then systemctl reload nfs2d";

void check_exports_file(check_report &report, const std::string &file) {
    const std::string name = "exports file";
    std::vector<std::string> messages;
    std::string error;
    std::shared_ptr<export_table> table = read_exports(file.c_str(), messages, error);
    // A null table means the file could not be used at all, and error says why. This must be
    // tested before anything below reads table->entries.
    if (!table) {
        report.fail(name, error, "create " + file + " (see nfs2d.exports(5)); nfs2d does not start without it");
        return;
    }
    // Comes before the test for an empty table, so a file whose only line is faulty is reported as
    // a failure and not as one without exports.
    if (!messages.empty()) {
        std::string found;
        for (const auto &m : messages) found += (found.empty() ? "" : "; ") + m;
        report.fail(name, found + " (nfs2d skips " + (messages.size() == 1 ? "that line" : "those lines") + ")",
                    "mend or remove " + std::string(messages.size() == 1 ? "that line" : "those lines") +
                        " (see nfs2d.exports(5)), " + reload_hint);
        return;
    }
    // A note and not a failure: the file is valid, there is just nothing to serve.
    if (table->entries.empty()) {
        report.note(name, file + " holds no export line: nfs2d serves nothing");
        return;
    }
    std::string list;
    for (const auto &e : table->entries) list += (list.empty() ? "" : ", ") + e.path;
    report.pass(name, file + " reads cleanly: " + std::to_string(table->entries.size()) +
                          (table->entries.size() == 1 ? " export: " : " exports: ") + list);
}

// The first word of every line that is not blank or a comment, read apart
// from nfs2d's parser: each must be a directory that gives file handles.
void check_exported_paths(check_report &report, const std::string &file) {
    const std::string name = "exported paths";
    std::ifstream in(file);
    std::vector<std::string> paths;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        // The extraction skips leading blanks, so an indented comment is passed over too, and a
        // blank line yields no word. From "/srv/spool pc1" only "/srv/spool" is kept.
        if (words >> first && first[0] != '#') paths.push_back(first);
    }
    if (paths.empty()) {
        report.pass(name, "none to look at");
        return;
    }
    std::string wrong, fixes;
    for (const auto &p : paths) {
        struct stat st {};
        std::string why, fix;
        // lstat looks at the name itself, where stat would follow a symbolic link and report the
        // directory behind it. The link test comes before the directory test so that a link gets
        // its own reason.
        if (lstat(p.c_str(), &st) != 0) {
            why = "not there";
            fix = "create " + p + " or remove its line";
        } else if (S_ISLNK(st.st_mode)) {
            why = "a symbolic link (nfs2d follows none)";
            fix = "name the directory itself in place of " + p;
        } else if (!S_ISDIR(st.st_mode)) {
            why = "not a directory";
            fix = "export a directory in place of " + p;
        } else if (!client::gives_file_handles(p, why)) {
            fix = "put " + p + " on a file system that gives file handles (tmpfs, ext4, xfs, btrfs), or mount the "
                  "overlay with -o nfs_export=on";
        }
        // An empty fix is the mark of a path that passed, so every branch that finds a fault has
        // to set one. All faulty paths are gathered before the report is made.
        if (fix.empty()) continue;
        wrong += (wrong.empty() ? "" : "; ") + p + ": " + why;
        fixes += (fixes.empty() ? "" : "; ") + fix;
    }
    if (wrong.empty()) {
        std::string list;
        for (const auto &p : paths) list += (list.empty() ? "" : ", ") + p;
        report.pass(name, list + ": each a directory that gives file handles");
    } else {
        report.fail(name, wrong, fixes + ", " + reload_hint);
    }
}

// The state directory and its key: root's alone, as nfs2d makes them.
void check_state_key(check_report &report) {
    const std::string name = "state key";
    const std::string dir = NFS2D_STATE_DIR, key = dir + "/key";
    const std::string fix = "chown root:root " + dir + " " + key + " && chmod 0700 " + dir + " && chmod 0600 " + key;
    struct stat st {};
    // A missing directory passes, since nfs2d creates it at its first start.
    if (lstat(dir.c_str(), &st) != 0) {
        report.pass(name, dir + " is not there: nfs2d makes it, root's alone, at its first start");
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        report.fail(name, dir + " is not a directory: nfs2d cannot keep its handle key",
                    "remove " + dir + "; nfs2d makes the directory at its next start");
        return;
    }
    // The mask 077 covers the permissions of group and others: 0700 leaves 0 and passes, 0750
    // leaves 050 and fails. The directory is judged before the key, because access to it decides
    // who can reach the key.
    if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
        report.fail(name, dir + ": owner uid " + std::to_string(st.st_uid) + ", mode " + octal_mode(st.st_mode) +
                              ": others could reach the handle key, and nfs2d does not start",
                    fix);
        return;
    }
    // From here on st describes the key and no longer the directory.
    if (lstat(key.c_str(), &st) != 0) {
        report.pass(name, dir + " is root's alone; no key yet: nfs2d makes it at its first start");
        return;
    }
    // Only the first fault in this order is told: a key owned by uid 1000 with mode 0644 is
    // reported for its owner alone. The file type comes first, as size and links say little about
    // anything but a regular file.
    std::string wrong;
    if (!S_ISREG(st.st_mode)) wrong = "is not a regular file";
    else if (st.st_uid != 0) wrong = "belongs to uid " + std::to_string(st.st_uid);
    else if ((st.st_mode & 077) != 0) wrong = "has mode " + octal_mode(st.st_mode) + ": others may read it";
    else if (st.st_nlink != 1) wrong = "has " + std::to_string(st.st_nlink) + " links";
    else if (st.st_size != 16) wrong = "holds " + std::to_string(st.st_size) + " bytes, not 16";
    if (wrong.empty()) {
        report.pass(name, key + ": root's alone (mode " + octal_mode(st.st_mode) + "), 16 bytes");
        return;
    }
    // A key that others could read lets them forge handles; a changed key
    // makes every handle that PCs hold stale.
    report.fail(name, key + " " + wrong, S_ISREG(st.st_mode) && st.st_size == 16
                                             ? fix
                                             : "stop nfs2d, remove " + key +
                                                   " and start nfs2d, which makes a new one (PCs then mount again)");
}

// What holds the NFS port, beside where nfs2d serves version 2.
void check_nfs_port(check_report &report, const check_target &target) {
    const std::string name = "port 2049";
    const client::port_holder udp = client::holder_of_port(IPPROTO_UDP, nfs_port);
    const client::port_holder tcp = client::holder_of_port(IPPROTO_TCP, nfs_port);
    // 0 stands for no registration of version 2 on UDP, and also for a portmapper that did not
    // answer. The branches below take both alike.
    const unsigned long ours = target.portmapper_answers
                                   ? client::registered_port(target, nfs_program, 2, IPPROTO_UDP)
                                   : 0;
    std::string holders = client::holder_text(udp) + " on udp";
    // One process on both transports is named once, as "X on udp and tcp"; a different name or pid
    // gives each transport its own holder.
    holders += udp.name == tcp.name && udp.pid == tcp.pid ? " and tcp" : ", " + client::holder_text(tcp) + " on tcp";
    // Needs both signs, the process name on UDP and the registration at 2049. With nfs2d
    // registered at another port, say 2050, the result is only a note, since PCs that ask the
    // portmapper still find it; with no registration it is a failure.
    const bool nfs2d_holds = udp.name == "nfs2d" && ours == nfs_port;
    if (nfs2d_holds) {
        report.pass(name, "held by " + holders + ": PCs that call 2049 without asking the portmapper reach nfs2d");
    } else if (ours != 0 && udp.name.empty() && tcp.name.empty()) {
        report.note(name, "nothing holds 2049; nfs2d serves version 2 at port " + std::to_string(ours) +
                              ": PCs that do not ask the portmapper find no server");
    } else if (ours != 0) {
        report.note(name, "held by " + holders + ", another NFS server; nfs2d serves version 2 at port " +
                              std::to_string(ours) +
                              ": PCs that ask the portmapper find it, PCs that call 2049 reach the other server");
    } else if (udp.name.empty() && tcp.name.empty()) {
        report.fail(name, "nothing holds 2049 and no NFS version 2 is registered",
                    "start nfs2d (systemctl start nfs2d)");
    } else {
        report.fail(name, "held by " + holders + ", and no NFS version 2 is registered",
                    "start nfs2d beside it (systemctl start nfs2d): its unit then takes NFS2D_BESIDE_PORT "
                    "(see /etc/default/nfs2d)");
    }
}

}  // namespace

int cmd_check(client::invocation &inv) {
    check_report report;
    check_target target;
    std::string error;
    // Whether a host was named is passed separately, because inv.conn.host defaults to localhost
    // and cannot show it. With no address there is nothing more to look at, so the report ends
    // here.
    if (!client::resolve_target(inv.conn, inv.args.has("host"), target, error)) {
        report.fail("rpcbind", error, "name a host that resolves (-H HOST)");
        return report.finish(inv.json);
    }
    const std::string file = inv.args.get("exports", NFS2D_EXPORTS_FILE);
    // The portmapper is looked at ahead of the registrations, which are asked from it, so the
    // cause stands before its consequences in the report.
    client::check_portmapper(report, target, "nfs2d");
    if (target.local) {
        check_exports_file(report, file);
        check_exported_paths(report, file);
        check_state_key(report);
    }
    // The versions differ by protocol, 2 for NFS and 1 for MOUNT, but both are expected from the
    // same server, nfs2d.
    client::expected_registration nfs{nfs_program, {2}, true, false, "nfs2d", "nfs registration"};
    client::expected_registration mount{mount_program, {1}, true, false, "nfs2d", "mount registration"};
    client::check_registration(report, target, nfs);
    client::check_registration(report, target, mount);
    if (target.local) check_nfs_port(report, target);
    return report.finish(inv.json);
}

}  // namespace nfs2c
