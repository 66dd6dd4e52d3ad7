// selk check: the host side of selkd, read and asked, never changed.
#include "selk_check.h"

#include "check.h"
#include "clients_settings.h"
#include "selk_proto.h"
#include "xdr_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace selk {

namespace {

using client::check_report;
using client::check_target;
using client::octal_mode;

// The program and procedure numbers are fixed by the MOUNT protocol, so a changed value would ask
// for something else. The failure text in check_mount spells 100005 out again.
const unsigned long mount_program = 100005;
const unsigned long mount_mnt = 1;
const unsigned long mount_export = 5;
// A spool directory longer than this does not fit selkd's spool paths.
const size_t spool_dir_max = 159;

const char *const mount_v1_fix =
    "serve MOUNT version 1 with nfs2d, the PCs' file server of this package (systemctl start nfs2d), with the "
    "spool area in /etc/nfs2d.exports: the kernel's mount daemon and nfs-ganesha no longer serve the version 1 MNT";

std::string no_mount_daemon_fix() {
    return "start nfs2d (systemctl start nfs2d) and export the spool directory to this host in /etc/nfs2d.exports";
}

// How to export the spool area to this host (and the PCs), in the file of
// the mount daemon that answers.
std::string export_fix(const std::string &spool, bool nfs2d) {
    if (nfs2d)
        return "export " + spool + " to this host and the PCs (a line \"" + spool +
               " 127.0.0.1(rw) PC-NETWORK(rw)\" in /etc/nfs2d.exports, then systemctl reload nfs2d)";
    return "export " + spool + " to this host (a line \"" + spool + " HOST(rw)\" in /etc/exports, then exportfs -ra)";
}

const char *const handles_fix =
    "put the spool area on a file system that gives file handles (tmpfs, ext4, xfs, btrfs), or mount the overlay "
    "with -o nfs_export=on";

// Which process answers the mount daemon's version 1 port on this host.
client::port_holder mount_holder(const check_target &target, unsigned long port) {
    if (!target.local || port == 0) return {};
    return client::holder_of_port(IPPROTO_UDP, port);
}

std::string served_by(const client::port_holder &holder) {
    return holder.name.empty() ? "" : ", served by " + client::holder_text(holder);
}

// Whole seconds only; the value-initialised tv leaves tv_usec at 0.
timeval seconds(int s) {
    timeval tv{};
    tv.tv_sec = s;
    return tv;
}

// A client for an exact mount daemon version and port.
CLIENT *mount_client(const check_target &target, unsigned long version, unsigned long protocol,
                     unsigned long port, std::string &why) {
    // The address is held in host byte order, hence htonl here. Callers pass a port that is not 0,
    // because with port 0 the RPC library would look the port up itself. On success the caller
    // owns the client and must give it to drop_client; on failure the result is null and why holds
    // the reason.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(target.address);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    int sock = RPC_ANYSOCK;
    // Mount daemons answer only calls from a reserved port unless told
    // otherwise, as selkd's own call comes from one.
    if (protocol == IPPROTO_UDP && geteuid() == 0) {
        sock = socket(AF_INET, SOCK_DGRAM, 0);
        // With a null address bindresvport picks a free reserved port itself. If none can be had,
        // the socket is dropped and RPC_ANYSOCK lets the library open one, so the call is still
        // made, though perhaps from a port the daemon refuses.
        if (sock >= 0 && bindresvport(sock, nullptr) != 0) {
            close(sock);
            sock = RPC_ANYSOCK;
        }
    }
    // This is the UDP resend interval, not the limit for the whole call: a lost datagram is sent
    // again after a second until the timeout given to clnt_call runs out.
    timeval wait{1, 0};
    CLIENT *c = protocol == IPPROTO_TCP ? clnttcp_create(&addr, mount_program, version, &sock, 0, 0)
                                        : clntudp_create(&addr, mount_program, version, wait, &sock);
    if (!c) {
        why = clnt_sperrno(rpc_createerr.cf_stat);
        if (sock >= 0) close(sock);
        return nullptr;
    }
    // The client closes a socket it was given only when told to.
    clnt_control(c, CLSET_FD_CLOSE, nullptr);
    // This replaces the empty credentials a new client starts with by the caller's uid, gid and
    // groups. The handle is allocated separately, which is why drop_client destroys it as well.
    c->cl_auth = authunix_create_default();
    return c;
}

// A timeout is worded with the limit that was applied, as the library's text does not give it.
// Other texts lose the library's "RPC: " prefix, five characters, so that they read on after the
// caller's own words.
std::string call_reason(enum clnt_stat st, int timeout) {
    if (st == RPC_TIMEDOUT) return "no answer within " + std::to_string(timeout) + " s";
    std::string text = clnt_sperrno(st);
    if (text.rfind("RPC: ", 0) == 0) text = text.substr(5);
    return text;
}

void drop_client(CLIENT *c) {
    // The credentials go first: clnt_destroy does not free them, and once it has run c may no
    // longer be read to find them.
    if (c->cl_auth) auth_destroy(c->cl_auth);
    clnt_destroy(c);
}

std::string versions_text(const std::vector<unsigned long> &v) {
    return std::string(v.size() > 1 ? "versions " : "version ") + client::spoken_list(v);
}

// MNT of the spool directory with MOUNT version 1 over UDP, as selkd asks.
void check_mount(check_report &report, const check_target &target, const std::string &spool) {
    const std::string name = "mount daemon";
    if (!target.portmapper_answers) {
        report.fail(name, "cannot be read: rpcbind does not answer", "start rpcbind first, then the NFS server");
        return;
    }
    std::vector<unsigned long> udp = client::registered_versions(target, mount_program, IPPROTO_UDP);
    std::vector<unsigned long> tcp = client::registered_versions(target, mount_program, IPPROTO_TCP);
    if (udp.empty() && tcp.empty()) {
        report.fail(name, "no mount daemon: program 100005 is not registered with rpcbind", no_mount_daemon_fix());
        return;
    }
    unsigned long port = client::registered_port(target, mount_program, 1, IPPROTO_UDP);
    if (port == 0) {
        std::vector<unsigned long> all = udp;
        for (unsigned long v : tcp)
            if (std::find(all.begin(), all.end(), v) == all.end()) all.push_back(v);
        std::sort(all.begin(), all.end());
        std::string found = std::find(all.begin(), all.end(), 1ul) != all.end()
                                ? "version 1 not offered on udp (only on tcp)"
                                : "version 1 not offered (only " + versions_text(all) + ")";
        report.fail(name, found, mount_v1_fix);
        return;
    }
    const client::port_holder holder = mount_holder(target, port);
    const bool nfs2d = holder.name == "nfs2d";
    if (!target.local) {
        report.pass(name, "version 1 offered on udp port " + std::to_string(port) +
                              " (MNT is asked only on the server itself)");
        return;
    }
    std::string why;
    CLIENT *c = mount_client(target, 1, IPPROTO_UDP, port, why);
    if (!c) {
        report.fail(name, "registered but not answering: version 1 on udp port " + std::to_string(port) + ": " + why,
                    "restart the NFS server's mount daemon (systemctl restart nfs-mountd)");
        return;
    }
    std::string path = spool;
    fhstatus reply;
    enum clnt_stat st = clnt_call(c, mount_mnt, client::xdr_routine(xdr_dirpath), reinterpret_cast<char *>(&path),
                                  client::xdr_routine(xdr_fhstatus), reinterpret_cast<char *>(&reply),
                                  seconds(target.timeout_seconds));
    drop_client(c);
    const std::string where = "version 1 on udp port " + std::to_string(port) + served_by(holder);
    if (st == RPC_PROCUNAVAIL) {
        report.fail(name, "version 1 registered on udp port " + std::to_string(port) +
                              ", but its MNT is not served (procedure unavailable)" + served_by(holder),
                    mount_v1_fix);
    } else if (st == RPC_TIMEDOUT || st == RPC_CANTRECV || st == RPC_CANTSEND) {
        report.fail(name, "registered but not answering: " + where + ": " + call_reason(st, target.timeout_seconds),
                    "restart the NFS server's mount daemon (systemctl restart nfs-mountd)");
    } else if (st != RPC_SUCCESS) {
        report.fail(name, "MNT failed: " + call_reason(st, target.timeout_seconds) + " (" + where + ")",
                    mount_v1_fix);
    } else if (reply.status != 0) {
        std::string meaning = reply.status > 0 && reply.status < 200 ? std::string(" (") +
                                                                           std::strerror(reply.status) + ")"
                                                                     : "";
        // selkd asks as root, from a reserved port; a mount daemon may refuse
        // anyone else.
        std::string found = "MNT refused with status " + std::to_string(reply.status) + meaning + " for " + spool +
                            " (" + where + ")";
        if (geteuid() != 0) found += "; asked from a port that is not reserved: run the check as root";
        // A mount daemon that cannot make a handle for the directory says
        // so with EOPNOTSUPP: the file system gives none.
        report.fail(name, found, reply.status == EOPNOTSUPP ? handles_fix : export_fix(spool, nfs2d));
    } else {
        report.pass(name, "handle returned for " + spool + ": " + to_hex(reply.handle) + " (" + where + ")");
    }
}

// This host's IPv4 addresses as PCs and selkd call it: loopback and the
// address of its own name.
bool is_this_host(std::uint32_t address) {
    if ((address >> 24) == 127) return true;
    char own[256] = {};
    std::uint32_t mine = 0;
    return gethostname(own, sizeof own - 1) == 0 && client::resolve_ipv4(own, mine) && mine == address;
}

// A group word of an EXPORT list: "*", a wildcard or netgroup, an address,
// ADDRESS/PREFIX or ADDRESS/MASK, or a host name.
bool group_network(const std::string &group, std::uint32_t &network, unsigned &prefix) {
    const size_t slash = group.find('/');
    in_addr a{};
    if (inet_pton(AF_INET, group.substr(0, slash).c_str(), &a) != 1) return false;
    network = ntohl(a.s_addr);
    prefix = 32;
    if (slash == std::string::npos) return true;
    const std::string rest = group.substr(slash + 1);
    in_addr mask{};
    if (inet_pton(AF_INET, rest.c_str(), &mask) == 1) {
        prefix = static_cast<unsigned>(__builtin_popcount(ntohl(mask.s_addr)));
        return true;
    }
    char *end = nullptr;
    unsigned long n = std::strtoul(rest.c_str(), &end, 10);
    if (rest.empty() || *end != '\0' || n > 32) return false;
    prefix = static_cast<unsigned>(n);
    return true;
}

bool group_names_this_host(const std::string &group) {
    if (group == "*" || group == "everyone") return true;
    std::uint32_t network = 0, address = 0;
    unsigned prefix = 32;
    if (group_network(group, network, prefix)) {
        const std::uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
        for (std::uint32_t own : {0x7F000001u, 0x7F000101u})
            if ((own & mask) == (network & mask)) return true;
        return prefix == 32 && is_this_host(network);
    }
    return group.find_first_of("*?@") == std::string::npos && client::resolve_ipv4(group, address) &&
           is_this_host(address);
}

bool group_names_others(const std::string &group) {
    std::uint32_t network = 0, address = 0;
    unsigned prefix = 32;
    if (group_network(group, network, prefix)) return prefix < 32 || !is_this_host(network);
    // A wildcard or netgroup names PCs; a host name names them unless it is
    // this host's own.
    if (group.find_first_of("*?@") != std::string::npos) return true;
    return !client::resolve_ipv4(group, address) || !is_this_host(address);
}

// What the mount daemon's EXPORT list holds.
void check_exports(check_report &report, const check_target &target, const std::string &spool) {
    const std::string name = "exports";
    // EXPORT has the same form in versions 1 and 3: ask whichever is there.
    unsigned long version = 0, protocol = 0, port = 0;
    for (unsigned long v : {1ul, 3ul})
        for (unsigned long p : {static_cast<unsigned long>(IPPROTO_UDP), static_cast<unsigned long>(IPPROTO_TCP)})
            if (port == 0 && (port = client::registered_port(target, mount_program, v, p)) != 0) {
                version = v;
                protocol = p;
            }
    if (port == 0) {
        report.fail(name, "not asked: no mount daemon", no_mount_daemon_fix());
        return;
    }
    const bool nfs2d = mount_holder(target, port).name == "nfs2d";
    const std::string fix = spool.empty() ? no_mount_daemon_fix() : export_fix(spool, nfs2d);
    std::string why;
    CLIENT *c = mount_client(target, version, protocol, port, why);
    std::vector<export_entry> list;
    enum clnt_stat st = RPC_SYSTEMERROR;
    if (c) {
        st = clnt_call(c, mount_export, reinterpret_cast<xdrproc_t>(client::xdr_nothing), nullptr,
                       client::xdr_routine(xdr_exports), reinterpret_cast<char *>(&list),
                       seconds(target.timeout_seconds));
        drop_client(c);
        why = call_reason(st, target.timeout_seconds);
    }
    if (st != RPC_SUCCESS) {
        report.fail(name, "no EXPORT list: " + why,
                    "restart the NFS server's mount daemon (systemctl restart nfs-mountd)");
        return;
    }
    std::string listing;
    const export_entry *covering = nullptr;
    for (const auto &e : list) {
        if (!listing.empty()) listing += ", ";
        listing += e.directory + " (";
        if (e.groups.empty()) listing += "everyone";
        for (size_t i = 0; i < e.groups.size(); ++i) listing += (i ? " " : "") + e.groups[i];
        listing += ")";
        if (!covering && !spool.empty() && lies_under(spool, e.directory)) covering = &e;
    }
    if (list.empty()) listing = "nothing";
    if (!spool.empty() && !covering) {
        report.fail(name, "EXPORT lists " + listing + ", not " + spool, fix);
        return;
    }
    if (!covering || !target.local) {
        report.pass(name, "EXPORT lists " + listing);
        return;
    }
    // selkd's own MNT comes from this host; the PCs come from elsewhere.
    bool host = covering->groups.empty(), others = covering->groups.empty();
    for (const auto &g : covering->groups) {
        host = host || group_names_this_host(g);
        others = others || group_names_others(g);
    }
    if (!host)
        report.fail(name, "EXPORT lists " + listing + ": " + covering->directory +
                              " is not exported to this host, whose MNT selkd makes at start",
                    fix);
    else if (!others)
        report.fail(name, "EXPORT lists " + listing + ": " + covering->directory +
                              " is exported to this host only: no PC may mount it",
                    fix);
    else
        report.pass(name, "EXPORT lists " + listing + ": " + covering->directory + " to this host and to the PCs");
}

void check_spool_dir(check_report &report, const std::string &spool) {
    const std::string name = "spool directory";
    if (spool.size() > spool_dir_max) {
        report.fail(name, spool + " is longer than 159 characters", "use a shorter mount point");
        return;
    }
    struct stat st {};
    if (stat(spool.c_str(), &st) != 0) {
        report.fail(name, spool + " is not there",
                    "create it (mkdir -p -m 1777 " + spool + ") and export it to this host and the PCs");
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        report.fail(name, spool + " is not a directory", "give the mount point of the exported spool directory");
        return;
    }
    std::string found = spool + ": owner uid " + std::to_string(st.st_uid) + ", mode " + octal_mode(st.st_mode);
    std::vector<std::string> fixes;
    std::string wrong;
    if (st.st_uid != 0) {
        wrong += ", not root's";
        fixes.push_back("chown root " + spool);
    }
    if ((st.st_mode & 01002) != 01002) {
        wrong += ", not world-writable and sticky";
        fixes.push_back("chmod 1777 " + spool);
    }
    std::string why;
    if (fixes.empty() && !client::gives_file_handles(spool, why)) {
        report.fail(name, found + ", but no NFS server can export it: " + why, handles_fix);
        return;
    }
    if (fixes.empty()) {
        report.pass(name, found + " (world-writable and sticky: every PC user writes print files, none removes "
                                  "another's; its file system gives file handles)");
        return;
    }
    std::string fix;
    for (const auto &f : fixes) fix += (fix.empty() ? "" : " && ") + f;
    report.fail(name, found + wrong, fix);
}

void check_printcap(check_report &report) {
    const std::string path = CLIENT_SELKD_PRINTCAP;
    std::ifstream in(path);
    if (!in) {
        report.fail("printcap", path + " cannot be read: selkd has no printers and refuses every printer request",
                    "install a spooler that provides it (lpr, or CUPS, whose printer list it links to)");
        return;
    }
    std::vector<std::string> names = printcap_names(in);
    if (names.empty()) {
        report.fail("printcap", path + " names no printer: selkd refuses every printer request",
                    "add the printers to the spooler");
        return;
    }
    std::string list;
    // At most eight names are shown, while the count covers them all: nine names give "9
    // printers", eight of them listed and then ", ...". Every alias counts as a name.
    for (size_t i = 0; i < names.size() && i < 8; ++i) list += (i ? ", " : "") + names[i];
    if (names.size() > 8) list += ", ...";
    report.pass("printcap", path + " names " + std::to_string(names.size()) + " printer" +
                                (names.size() == 1 ? "" : "s") + ": " + list);
}

void check_lp(check_report &report) {
    const std::string path = CLIENT_SELKD_LP;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        report.fail("lp", path + " is not there: print jobs fail and their files are removed",
                    "install the System V print command (package cups-client) or build selkd and selk with "
                    "-DSELKD_LP=PATH");
        return;
    }
    // Owner, group and others must all have execute permission: 0755 passes, but 0750 leaves 0110
    // and fails.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) != 0111) {
        report.fail("lp", path + " is not a program that every user may run (mode " + octal_mode(st.st_mode) + ")",
                    "make it executable by everyone (chmod 755 " + path + ")");
        return;
    }
    // A spooler that is not recognised is only remarked on; the check passes all the same.
    std::string kind = client::spooler_kind(path);
    report.pass("lp", path + " (" + (kind.empty() ? "spooler not recognised" : kind) + ")");
}

void check_lock_dump(check_report &report) {
    const std::string path = CLIENT_SELK_LOCK_DUMP;
    const std::string name = "lock dump";
    struct stat st {};
    // lstat looks at the path itself. With stat a symbolic link would be judged by its target and
    // the link test below could never match.
    if (lstat(path.c_str(), &st) != 0) {
        report.pass(name, path + " is not there: selkd creates it, root's alone, at the first SIGUSR1");
        return;
    }
    // The first deviation found is the one reported, and what stays empty only for a regular file
    // owned by root, with a single link and no permission for group or others. The file type is
    // settled first, because owner, link count and mode are judged here for a regular file only.
    std::string what;
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX] = {};
        // readlink does not terminate the text. The zeroed buffer and the byte held back do that,
        // and a result of -1 leaves the target out of the message.
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        what = "a symbolic link" + (n > 0 ? std::string(" to ") + target : std::string());
    } else if (S_ISDIR(st.st_mode)) {
        what = "a directory";
    } else if (!S_ISREG(st.st_mode)) {
        what = "not a regular file";
    } else if (st.st_uid != 0) {
        what = "a file of uid " + std::to_string(st.st_uid);
    } else if (st.st_nlink != 1) {
        what = "a file with " + std::to_string(st.st_nlink) + " links";
    } else if ((st.st_mode & 077) != 0) {
        // Any bit for group or others counts: 0600 passes, while 0640 leaves 040 and is reported.
        what = "root's file, but others may read it (mode " + octal_mode(st.st_mode) + ")";
    }
    if (what.empty()) {
        report.pass(name, path + ": root's regular file, mode " + octal_mode(st.st_mode));
        return;
    }
    report.fail(name, path + " is " + what + ", planted there",
                std::string("remove it (rm ") + (S_ISDIR(st.st_mode) ? "-r " : "") + path +
                    ") and find out who put it there: the dump holds NFS file handles");
}

}  // namespace

bool_t xdr_dirpath(XDR *xdrs, std::string *path) { return client::xdr_bounded(xdrs, *path, 1024); }

bool_t xdr_fhstatus(XDR *xdrs, fhstatus *r) {
    if (!xdr_int(xdrs, &r->status)) return FALSE;
    // A refusal carries no handle, so decoding ends here with success and r->handle is not filled.
    // Reading on would run past the end of the reply and turn the daemon's status into a decoding
    // error.
    if (r->status != 0) return TRUE;
    return client::xdr_fixed(xdrs, r->handle, handle_size);
}

bool_t xdr_exports(XDR *xdrs, std::vector<export_entry> *list) {
    // The fields are read in wire order: for each entry the directory, then its own chain of
    // groups, then the next entry. Changing the order within the lambda would misread everything
    // that follows.
    return client::xdr_chain(
        xdrs, *list,
        [](XDR *x, export_entry &e) {
            return client::xdr_bounded(x, e.directory, 1024) &&
                   client::xdr_chain(
                       x, e.groups, [](XDR *y, std::string &g) { return client::xdr_bounded(y, g, 255); }, 1000);
        },
        10000);
}

// Purely a comparison of text, without a look at the file system. Plain prefixes are not enough:
// "/export/spool" lies under "/export", but "/exports" does not, because its character after the
// prefix is "s" and not "/". The root needs its own case, as its slash is already part of the
// prefix.
bool lies_under(const std::string &dir, const std::string &exported) {
    if (dir == exported) return true;
    if (exported == "/") return !dir.empty() && dir[0] == '/';
    return dir.size() > exported.size() && dir.compare(0, exported.size(), exported) == 0 &&
           dir[exported.size()] == '/';
}

std::vector<std::string> printcap_names(std::istream &in) {
    std::vector<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        size_t i = line.find_first_not_of(" \t");
        // Blank lines, comments and lines that begin with ':', which continue an entry with its
        // capabilities, hold no names.
        if (i == std::string::npos || line[i] == '#' || line[i] == ':') continue;
        // Each name is followed by '|' or by the ':' that ends the field; on
        // a line without ':' the piece after the last '|' is no name.
        size_t end = line.find(':', i);
        std::string field = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
        size_t start = 0;
        // For "lp|laser:sh:" the field is "lp|laser": the loop takes "lp" and the line after it
        // takes "laser". Without the ':' only "lp" is taken. Empty pieces, as in "lp||laser:", are
        // skipped.
        for (size_t bar; (bar = field.find('|', start)) != std::string::npos; start = bar + 1)
            if (bar > start) names.push_back(field.substr(start, bar - start));
        if (end != std::string::npos && start < field.size()) names.push_back(field.substr(start));
    }
    return names;
}

int cmd_check(client::invocation &inv) {
    check_report report;
    check_target target;
    std::string error;
    std::string spool = inv.args.get("spool");
    // Takes off one trailing slash, so that "/spool/" matches an exported "/spool" in lies_under,
    // which compares text. The size test keeps "/" from becoming empty.
    if (spool.size() > 1 && spool.back() == '/') spool.pop_back();
    // Without an address none of the later checks can run, so the report ends here with this one
    // failure.
    if (!client::resolve_target(inv.conn, inv.args.has("host"), target, error)) {
        report.fail("rpcbind", error, "name a host that resolves (-H HOST)");
        return report.finish(inv.json);
    }
    // A missing option is a usage error and not a finding: it goes to stderr with its own exit
    // code, and no report is printed.
    if (target.local && !inv.args.has("spool")) {
        std::cerr << inv.program << " check: --spool DIR names the spool area's mount point\n";
        return client::exit_usage;
    }
    client::check_portmapper(report, target, "selkd");
    if (target.local) client::check_rpc_name(report, program, "selkd");
    client::check_registration(report, target, {program, {version}, false, false, "selkd"});
    if (target.local) client::check_host_name(report);
    check_mount(report, target, inv.args.get("spool"));
    check_exports(report, target, spool);
    // The checks from here on read files on this machine, so they would say nothing about a remote
    // host.
    if (!target.local) return report.finish(inv.json);
    check_spool_dir(report, spool);
    check_printcap(report);
    check_lp(report);
    check_lock_dump(report);
    return report.finish(inv.json);
}

}  // namespace selk
