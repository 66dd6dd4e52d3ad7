// nfs2 pc: logs in with quarnd (version 2), mounts the spool area from the
// host's MOUNT version 1, asks quarnd for the spool directory, writes a
// print file there over NFS version 2 as the logged-in user (AUTH_UNIX),
// prints it with quarnd's V2_PRINT and finds the job in the queue.
#include "pc_session.h"

#include "check.h"
#include "client_common.h"
#include "clients_settings.h"
#include "nfs2_check.h"
#include "nfs_session.h"
#include "quarn_proto.h"
#include "selk_proto.h"
#include "selkd_print.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

namespace nfs2c {

namespace {

using client::call_result;
using client::check_report;
using client::xdr_routine;

// Version 2's largest transfer.
const std::size_t piece = 8192;

struct pc_state {
    pc_state(client::invocation &i, check_report &r) : inv(i), report(r) {}
    client::invocation &inv;
    check_report &report;
    std::string host, user, printer, system, spool_root, name;
    std::string address;       // the host's IPv4 address: libnfs would try IPv6 first for a name
    caller who;
    client::connection quarnd;
    handle root{};
    std::string directory;     // the spool directory quarnd gave
    std::string job;
    std::vector<std::string> earlier_jobs;   // the user's jobs in the queue before the print
    std::string content;       // the print file's bytes
    std::string selk_credentials;   // with --selk: the user's, scrambled for selkd
};

bool queue_of(pc_state &s, quarn::queue_list_reply &reply, call_result &r) {
    quarn::queue_list_args args{s.printer, s.system, s.user, false, ""};
    r = client::call(s.quarnd, quarn::v2_queue_list, xdr_routine(quarn::xdr_queue_list_args), &args,
                     xdr_routine(quarn::xdr_queue_list_reply), &reply, s.inv.conn.timeout_seconds);
    return r.ok();
}

std::string why_not(const call_result &r) { return r.error.empty() ? "no answer" : r.error; }

// One call to quarnd; a call that fails ends the step with its reason.
template <typename A, typename R>
bool ask_quarnd(pc_state &s, const std::string &step, unsigned long procedure, const char *what,
                bool_t (*encode)(XDR *, A *), A &args, bool_t (*decode)(XDR *, R *), R &reply) {
    call_result r = client::call(s.quarnd, procedure, xdr_routine(encode), &args, xdr_routine(decode), &reply,
                                 s.inv.conn.timeout_seconds);
    if (r.ok()) return true;
    s.report.fail(step, std::string("quarnd's ") + what + " failed: " + why_not(r),
                  "restart quarnd (systemctl restart quarnd)");
    return false;
}

bool login(pc_state &s) {
    const std::string step = "login";
    std::string password, error;
    if (!client::read_password(s.inv.args.get("password-file"), "Password for " + s.user + ": ", password, error)) {
        s.report.fail(step, "no password: " + error, "give the password on standard input (--password-file -)");
        return false;
    }
    std::string scrambled_name, scrambled_password;
    const bool ascii = quarn::scramble(s.user, CLIENT_QUARN_SCRAMBLE, scrambled_name) &&
                       quarn::scramble(password, CLIENT_QUARN_SCRAMBLE, scrambled_password);
    bool fits = password.size() <= quarn::bound_short && s.user.size() <= quarn::bound_name;
    if (s.inv.args.has("selk"))
        fits = fits && selk::build_credentials(s.user, password, CLIENT_SELK_SEED, s.selk_credentials);
    client::wipe(password);
    if (!ascii || !fits) {
        client::wipe(scrambled_password);
        s.report.fail(step, "a PC cannot send this name and password: they must be plain ASCII, at most 32 and 64 "
                            "characters",
                      "log in as a user whose name and password a PC can send");
        return false;
    }
    s.quarnd = client::connect_service(s.inv.conn, quarn::program, quarn::version_2);
    if (!s.quarnd.handle) {
        client::wipe(scrambled_password);
        s.report.fail(step, "quarnd does not answer at " + s.host + ": " + s.quarnd.error,
                      "start quarnd (systemctl start quarnd); quarn check tells more");
        return false;
    }
    quarn::login_args args{s.system, scrambled_name, scrambled_password, ""};
    quarn::login_reply reply;
    const bool answered = ask_quarnd(s, step, quarn::v2_login, "V2_LOGIN", quarn::xdr_login_args, args,
                                     quarn::xdr_login_reply, reply);
    client::wipe(args.password);
    client::wipe(scrambled_password);
    if (!answered) return false;
    if (reply.status != quarn::login_ok) {
        s.report.fail(step, "login refused: quarnd answered " + std::string(quarn::login_status_name(reply.status)) +
                                " for " + s.user,
                      "check the user's name and password, and that the account may log in on this host "
                      "(quarn login " + s.user + " and the system log tell more)");
        return false;
    }
    s.who.uid = reply.uid;
    s.who.gid = reply.gid;
    s.who.groups = {reply.gid};
    for (unsigned g : reply.groups)
        if (g != reply.gid && s.who.groups.size() < 16) s.who.groups.push_back(g);
    s.who.machine = s.system;
    std::string groups;
    for (auto g : s.who.groups) groups += (groups.empty() ? "" : " ") + std::to_string(g);
    s.report.pass(step, s.user + ": uid " + std::to_string(reply.uid) + ", gid " + std::to_string(reply.gid) +
                            ", groups " + groups);
    return true;
}

// Connects a session as the logged-in user to the port that the host's
// portmapper gives; reports the step's failure when none answers.
bool connect_as_user(pc_state &s, session &to, const std::string &step, const std::string &server) {
    to.act_as(s.who);
    std::string error;
    if (to.connect(s.address, 0, error)) return true;
    s.report.fail(step, "no " + server + " answers at " + s.host + ": " + error,
                  "start nfs2d (systemctl start nfs2d); nfs2 check tells more");
    return false;
}

bool mount(pc_state &s) {
    const std::string step = "mount";
    session m(mount_program, 1, s.inv.conn.timeout_seconds);
    if (!connect_as_user(s, m, step, "mount daemon of MOUNT version 1")) return false;
    reply r = m.mnt(s.spool_root);
    if (!r.answered) {
        s.report.fail(step, "MNT " + s.spool_root + ": " + r.error, "restart nfs2d (systemctl restart nfs2d)");
        return false;
    }
    if (r.status != 0) {
        const std::string meaning = r.status < 200 ? std::string(" (") + std::strerror(static_cast<int>(r.status)) + ")"
                                                   : "";
        const std::string handles_fix = "put the spool area on a file system that gives file handles "
                                        "(tmpfs, ext4, xfs, btrfs), or mount the overlay with -o nfs_export=on";
        // nfs2d skips an export on a file system without handles, so such a
        // spool area is refused as not exported; seen from the server
        // itself, the directory tells why.
        std::string why;
        const bool no_handles = r.status == EOPNOTSUPP ||
                                (r.status == EACCES && access(s.spool_root.c_str(), F_OK) == 0 &&
                                 !client::gives_file_handles(s.spool_root, why));
        std::string fix = r.status == 2 ? "create " + s.spool_root + " (mkdir -m 1777) and export it"
                          : r.status == 20 ? "export the spool directory itself, not a file"
                          : no_handles ? handles_fix
                                       : "add a line \"" + s.spool_root +
                                             " PC-ADDRESS(rw)\" for this PC to /etc/nfs2d.exports (an address, "
                                             "a network or *), then systemctl reload nfs2d";
        s.report.fail(step, "export not granted: MNT " + s.spool_root + " refused with error " +
                                std::to_string(r.status) + meaning + (why.empty() ? "" : "; " + why),
                      fix);
        return false;
    }
    s.root = r.fh;
    s.report.pass(step, s.spool_root + " granted, handle " + hex(r.fh));
    return true;
}

bool spool_directory(pc_state &s) {
    const std::string step = "spool directory";
    quarn::spool_dir_args args{s.system, s.printer, ""};
    quarn::spool_dir_reply reply;
    if (!ask_quarnd(s, step, quarn::v2_spool_dir, "V2_SPOOL_DIR", quarn::xdr_spool_dir_args, args,
                    quarn::xdr_spool_dir_reply, reply))
        return false;
    if (reply.status == quarn::print_invalid_printer) {
        s.report.fail(step, "printer unknown: quarnd has no printer " + s.printer,
                      "name a printer that quarn printers lists, or add it to the spooler");
        return false;
    }
    if (reply.status != quarn::print_ok) {
        s.report.fail(step, "quarnd answered " + std::string(quarn::print_status_name(reply.status)) +
                                " for printer " + s.printer,
                      "look at the spool root (quarn check) and the system log");
        return false;
    }
    const std::string &dir = reply.directory;
    const std::string &root = s.spool_root;
    const bool under = dir == root || (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0 &&
                                       (root == "/" || dir[root.size()] == '/'));
    if (!under) {
        s.report.fail(step, dir + " is not in the mounted spool area " + root,
                      "mount the export that holds quarnd's spool root (--spool DIR)");
        return false;
    }
    s.directory = dir;
    s.report.pass(step, dir + " for printer " + s.printer);
    return true;
}

// The print file's bytes: the local file given, or a one-page text.
bool content_of(pc_state &s, std::string &content) {
    if (!s.inv.args.has("file")) {
        content = "Test page of nfs2 pc: user " + s.user + ", printer " + s.printer + ", system " + s.system + "\n";
        return true;
    }
    std::ifstream in(s.inv.args.get("file"), std::ios::binary);
    if (!in) return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string not_writable_fix(const pc_state &s, std::uint32_t status) {
    if (status == 30) return "export " + s.spool_root + " rw in /etc/nfs2d.exports, then systemctl reload nfs2d";
    return "make the spool area world-writable and sticky (chmod 1777 " + s.directory +
           ") and export it rw without all_squash";
}

bool write_file(pc_state &s) {
    const std::string step = "write";
    std::string &content = s.content;
    if (!content_of(s, content)) {
        s.report.fail(step, "cannot read " + s.inv.args.get("file"), "name a local file that can be read (--file)");
        return false;
    }
    session nfs(nfs_program, 2, s.inv.conn.timeout_seconds);
    if (!connect_as_user(s, nfs, step, "NFS version 2 server")) return false;
    const std::string as = " as uid " + std::to_string(s.who.uid) + ", gid " + std::to_string(s.who.gid);
    // Down from the mounted root to the spool directory, a name at a time.
    handle dir = s.root;
    std::istringstream rest(s.directory.substr(s.spool_root.size()));
    for (std::string part; std::getline(rest, part, '/');) {
        if (part.empty()) continue;
        reply r = nfs.lookup(dir, part);
        if (!r.ok()) {
            s.report.fail(step, "spool area not reachable: LOOKUP " + part + as + ": " +
                                    (r.answered ? nfs_status_name(r.status) : r.error),
                          "let every user search the spool root (chmod a+x), and keep the spool directory on the "
                          "exported file system");
            return false;
        }
        dir = r.fh;
    }
    reply file = nfs.create(dir, s.name, 0644);
    if (!file.ok()) {
        s.report.fail(step, "spool area not writable: CREATE " + s.name + " in " + s.directory + as + ": " +
                                (file.answered ? nfs_status_name(file.status) : file.error),
                      not_writable_fix(s, file.status));
        return false;
    }
    for (std::size_t at = 0; at < content.size(); at += piece) {
        reply w = nfs.write(file.fh, static_cast<std::uint32_t>(at), content.substr(at, piece));
        if (!w.ok()) {
            s.report.fail(step, "spool area not writable: WRITE " + s.name + " at " + std::to_string(at) + as + ": " +
                                    (w.answered ? nfs_status_name(w.status) : w.error),
                          not_writable_fix(s, w.status));
            return false;
        }
    }
    reply attr = nfs.getattr(file.fh);
    if (!attr.ok() || attr.size != content.size() || attr.uid != s.who.uid) {
        std::string found = attr.ok() ? s.name + " holds " + std::to_string(attr.size) + " bytes of " +
                                            std::to_string(content.size()) + ", owner uid " + std::to_string(attr.uid)
                                      : "GETATTR " + s.name + ": " +
                                            (attr.answered ? nfs_status_name(attr.status) : attr.error);
        s.report.fail(step, "the print file is not as written: " + found,
                      "export the spool area without all_squash, so that files belong to the PC's user");
        return false;
    }
    s.report.pass(step, s.directory + "/" + s.name + ": " + std::to_string(content.size()) +
                            " bytes over NFS version 2" + as + ", owner uid " + std::to_string(attr.uid));
    return true;
}

bool print(pc_state &s) {
    const std::string step = "print";
    // The BSD spooler's lpr tells no job number: the job is then the one of
    // the user's that was not in the queue before.
    quarn::queue_list_reply before;
    call_result listed;
    if (queue_of(s, before, listed))
        for (const auto &j : before.jobs)
            if (j.user == s.user) s.earlier_jobs.push_back(j.job_id);
    quarn::print_args args{s.system, s.printer, s.user, s.name, "", 0, ""};
    quarn::print_reply reply;
    if (!ask_quarnd(s, step, quarn::v2_print, "V2_PRINT", quarn::xdr_print_args, args, quarn::xdr_print_reply,
                    reply))
        return false;
    if (reply.status != quarn::submit_submitted) {
        const std::string status = quarn::submit_status_name(reply.status);
        std::string fix = reply.status == quarn::submit_file_missing
                              ? "quarnd looks in its spool root (" CLIENT_QUARND_SPOOL
                                "): export that directory, the same one, to the PCs"
                              : "look at the printer (quarn status " + s.printer + ", lpc status) and the system log";
        s.report.fail(step, "job not queued: quarnd answered " + status + " for " + s.name + " on " + s.printer +
                                (reply.comment.empty() ? "" : " (" + reply.comment + ")"),
                      fix);
        return false;
    }
    s.job = reply.job_id;
    s.report.pass(step, s.name + " submitted to " + s.printer + (s.job.empty() ? "" : ": job " + s.job));
    return true;
}

// The job in the printer's queue; one already printed has left it, which
// only an enabled printer explains.
bool queued(pc_state &s) {
    const std::string step = "queue";
    quarn::queue_list_args args{s.printer, s.system, s.user, false, ""};
    quarn::queue_list_reply reply;
    if (!ask_quarnd(s, step, quarn::v2_queue_list, "V2_QUEUE_LIST", quarn::xdr_queue_list_args, args,
                    quarn::xdr_queue_list_reply, reply))
        return false;
    for (const auto &j : reply.jobs) {
        const bool earlier =
            std::find(s.earlier_jobs.begin(), s.earlier_jobs.end(), j.job_id) != s.earlier_jobs.end();
        if (s.job.empty() ? j.user == s.user && !earlier : j.job_id == s.job) {
            s.report.pass(step, "job " + j.job_id + " is in " + s.printer + "'s queue at position " +
                                    std::to_string(j.position) + ", owner " + j.user);
            return true;
        }
    }
    std::string listed;
    for (const auto &j : reply.jobs) listed += (listed.empty() ? "" : ", ") + ("job " + j.job_id + " of " + j.user);
    quarn::printer_status_args sa{s.printer, ""};
    quarn::printer_status_reply state;
    call_result st = client::call(s.quarnd, quarn::v2_printer_status, xdr_routine(quarn::xdr_printer_status_args),
                                  &sa, xdr_routine(quarn::xdr_printer_status_reply), &state,
                                  s.inv.conn.timeout_seconds);
    const std::string job = s.job.empty() ? s.name : "job " + s.job;
    if (st.ok() && state.status == quarn::print_ok && state.printing_enabled) {
        s.report.pass(step, job + " has left " + s.printer + "'s queue: printing is enabled, so it printed");
        return true;
    }
    s.report.fail(step, "job not queued: " + job + " is not in " + s.printer + "'s queue (" +
                            (listed.empty() ? "empty" : listed) + ")",
                  "look at the spooler (lpc status " + s.printer + ", lpq -P " + s.printer + ") and the system log");
    return false;
}

// With --selk PRINTER: the same file printed through selkd, as NAME.NNN.
bool selkd_print(pc_state &s) {
    if (!s.inv.args.has("selk")) return true;
    selkd_print_request q;
    q.conn = s.inv.conn;
    q.conn.tcp = false;
    q.address = s.address;
    q.printer = s.inv.args.get("selk");
    q.base = "nfs2pc";
    q.extension = static_cast<int>(getpid() % 1000);
    q.who = s.who;
    q.credentials = s.selk_credentials;
    const step_outcome out = print_through_selkd(q, s.content);
    client::wipe(q.credentials);
    if (out.ok) s.report.pass("selkd print", out.found);
    else s.report.fail("selkd print", out.found, out.fix);
    return out.ok;
}

}  // namespace

int cmd_pc(client::invocation &inv) {
    check_report report;
    report.command = "pc";
    report.noun = "steps";
    pc_state s(inv, report);
    s.host = inv.conn.host;
    std::uint32_t address = 0;
    s.address = client::resolve_ipv4(s.host, address) ? client::dotted(address) : s.host;
    s.user = inv.args.positional[0];
    s.printer = inv.args.positional[1];
    s.system = inv.args.get("system", client::local_system_name());
    s.spool_root = inv.args.get("spool", CLIENT_QUARND_SPOOL);
    if (s.spool_root.size() > 1 && s.spool_root.back() == '/') s.spool_root.pop_back();
    s.name = inv.args.get("name", "nfs2-pc." + std::to_string(getpid() % 1000));
    if (s.name.empty() || s.name.size() > quarn::bound_short || s.name.find('/') != std::string::npos) {
        std::cerr << inv.program << " pc: --name takes a file name of at most 64 characters, without '/'\n";
        return client::exit_usage;
    }
    if (s.printer.size() > quarn::bound_short || s.system.size() > quarn::bound_short) {
        std::cerr << inv.program << " pc: the printer and system names take at most 64 characters\n";
        return client::exit_usage;
    }
    for (bool (*step)(pc_state &) : {login, mount, spool_directory, write_file, print, queued, selkd_print})
        if (!step(s)) break;
    client::wipe(s.selk_credentials);
    return report.finish(inv.json);
}

}  // namespace nfs2c
