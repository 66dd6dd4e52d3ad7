// The checks both clients' "check" command makes: portmapper, /etc/rpc,
// registration and null procedure, own host name; and the report.
#include "check.h"

#include "xdr_text.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace client {

// ---------------------------------------------------------------- report

void check_report::pass(const std::string &name, const std::string &found) {
    // The fix stays empty because finish prints a fix only for lines whose ok is false.
    lines.push_back({name, true, found, ""});
}

// A note is stored with ok true, so all_passed and the exit status treat it as a pass. The
// separate flag only changes its label and the closing count.
void check_report::note(const std::string &name, const std::string &found) {
    lines.push_back({name, true, found, "", true});
}

void check_report::fail(const std::string &name, const std::string &found, const std::string &fix) {
    lines.push_back({name, false, found, fix});
}

// An empty report counts as passed, since all_of over no lines is true; finish then returns 0.
bool check_report::all_passed() const {
    return std::all_of(lines.begin(), lines.end(), [](const check_line &l) { return l.ok; });
}

// The status comes from all_passed before the output form is chosen, so text and JSON give the
// same exit status for the same lines.
int check_report::finish(bool as_json) const {
    int status = all_passed() ? 0 : 1;
    if (as_json) {
        json checks = json::array();
        for (const auto &l : lines)
            checks.push_back({{"name", l.name}, {"ok", l.ok}, {"found", l.found}, {"fix", l.fix}, {"note", l.note}});
        json out = json::object();
        out["command"] = command;
        // The key is the noun itself, so a caller that changes noun also renames this array in the
        // JSON, not just the word in the text's last line.
        out[noun] = checks;
        out["outcome"] = status == 0 ? "ok" : "problems";
        std::cout << json_text(out) << std::endl;
        return status;
    }
    size_t failed = 0, notes = 0;
    for (const auto &l : lines) {
        // Notes are counted apart from failures. The label below tests note before ok, because a
        // note has ok set as well and would otherwise print as a plain "ok".
        notes += l.note ? 1 : 0;
        std::cout << (l.note ? "note  " : l.ok ? "ok    " : "FAIL  ") << l.name << ": " << l.found << "\n";
        if (!l.ok) {
            ++failed;
            std::cout << "      fix: " << l.fix << "\n";
        }
    }
    // Notes are part of the total: 5 lines of which 1 is a note give "all 5 checks passed, 1 with
    // a note". Once a line has failed, the last line gives failures against the total and leaves
    // notes out.
    if (failed == 0 && notes > 0)
        std::cout << "all " << lines.size() << " " << noun << " passed, " << notes << (notes == 1 ? " with a note\n" : " with notes\n");
    else if (failed == 0)
        std::cout << "all " << lines.size() << " " << noun << " passed\n";
    else
        std::cout << failed << " of " << lines.size() << " " << noun << " failed\n";
    std::cout.flush();
    return status;
}

// The separator is chosen before each number but the first: for 1, 2, 3 the second gets ", " and
// the last, where i + 1 is the size, gets " and ". An empty list gives an empty string.
std::string spoken_list(const std::vector<unsigned long> &numbers) {
    std::string out;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) out += i + 1 == numbers.size() ? " and " : ", ";
        out += std::to_string(numbers[i]);
    }
    return out;
}

// ---------------------------------------------------------------- target

namespace {

// The address has its first octet in the top byte, so the shift by 24 leaves 127 for the whole
// loopback network. Otherwise it must equal what the host's own name resolves to; another
// interface's address counts as a different host.
bool is_own_address(std::uint32_t address) {
    if ((address >> 24) == 127) return true;
    // The buffer starts zeroed and gethostname is offered one byte less, so the text stays
    // terminated even if a long name is cut off.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return false;
    std::uint32_t own = 0;
    return resolve_ipv4(name, own) && own == address;
}

// Turns an RPC status into the words used in the report. The client handle may be null, as it is
// when creating the client failed; then no system error is added here.
std::string reason(enum clnt_stat st, CLIENT *clnt, int timeout) {
    if (st == RPC_TIMEDOUT) return "no answer within " + std::to_string(timeout) + " s";
    std::string text = clnt_sperrno(st);
    // The library's texts begin with "RPC: ", which is 5 characters; searching back from position
    // 0 matches it at the start alone.
    if (text.rfind("RPC: ", 0) == 0) text = text.substr(5);
    // For a failed send or receive the handle also keeps an errno, which tells for instance a
    // refused connection from an unreachable network.
    if (clnt && (st == RPC_CANTRECV || st == RPC_CANTSEND)) {
        rpc_err e{};
        clnt_geterr(clnt, &e);
        if (e.re_errno != 0) text += std::string(" (") + std::strerror(e.re_errno) + ")";
    }
    return text;
}

const char *protocol_name(unsigned long protocol) {
    return protocol == IPPROTO_TCP ? "tcp" : protocol == IPPROTO_UDP ? "udp" : "other";
}

// XDR integers here are 32 bits while the fields are unsigned long, which can be 64, so the values
// pass through unsigned locals. The order program, version, protocol, port is the wire order and
// must not change.
bool_t xdr_mapping(XDR *xdrs, rpc_mapping &m) {
    unsigned p = static_cast<unsigned>(m.program), v = static_cast<unsigned>(m.version),
             t = static_cast<unsigned>(m.protocol), o = static_cast<unsigned>(m.port);
    if (!xdr_u_int(xdrs, &p) || !xdr_u_int(xdrs, &v) || !xdr_u_int(xdrs, &t) || !xdr_u_int(xdrs, &o)) return FALSE;
    // The mapping is written after the four fields have gone through, so a failed decode leaves it
    // as it was.
    m = {p, v, t, o};
    return TRUE;
}

// Takes a pointer rather than a reference because clnt_call hands its result argument to the
// decoder that way; check_portmapper passes the address of target.mappings.
bool_t xdr_mapping_list(XDR *xdrs, std::vector<rpc_mapping> *list) {
    return xdr_chain(xdrs, *list, [](XDR *x, rpc_mapping &m) { return xdr_mapping(x, m) != 0; }, 10000);
}

}  // namespace

// Host and time-out are filled in before the lookup, so they are set even when this returns false.
// The address and local are meaningful only after it returns true.
bool resolve_target(const connection_options &opts, bool host_given, check_target &target, std::string &error) {
    target.host = opts.host;
    target.timeout_seconds = opts.timeout_seconds;
    if (!resolve_ipv4(opts.host, target.address)) {
        error = "unknown host " + opts.host;
        return false;
    }
    // With no host given the target is taken as local without asking is_own_address. A host named
    // explicitly must prove to be this one.
    target.local = !host_given || is_own_address(target.address);
    return true;
}

// ---------------------------------------------------------------- portmapper

void check_portmapper(check_report &report, check_target &target, const std::string &daemon) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(target.address);
    addr.sin_port = htons(111);
    int sock = RPC_ANYSOCK;
    // Program 100000 version 2 is the portmapper. With RPC_ANYSOCK the library opens the socket
    // itself and clnt_destroy closes it again.
    CLIENT *pm = clntudp_create(&addr, 100000, 2, retry_interval(target.timeout_seconds), &sock);
    std::string why;
    if (!pm) {
        // There is no handle to ask when creation fails, so the status is taken from the library's
        // global rpc_createerr.
        why = reason(rpc_createerr.cf_stat, nullptr, target.timeout_seconds);
    } else {
        // Procedure 4 is DUMP, which takes no arguments and returns the whole list; the decoder
        // fills target.mappings directly.
        enum clnt_stat st = clnt_call(pm, 4, reinterpret_cast<xdrproc_t>(xdr_nothing), nullptr,
                                      reinterpret_cast<xdrproc_t>(xdr_mapping_list),
                                      reinterpret_cast<char *>(&target.mappings), seconds(target.timeout_seconds));
        // This is the one place here that sets portmapper_answers. check_registration reads it and
        // the mappings, so this check has to run first on the same target.
        if (st == RPC_SUCCESS) target.portmapper_answers = true;
        else why = reason(st, pm, target.timeout_seconds);
        // The handle is destroyed after reason has run, because reason may still read the error
        // from it.
        clnt_destroy(pm);
    }
    if (target.portmapper_answers) {
        report.pass("rpcbind", "answers on " + target.host + " port 111 (" + std::to_string(target.mappings.size()) +
                                   " registrations)");
    } else {
        report.fail("rpcbind", "no answer on " + target.host + " port 111: " + why,
                    "start rpcbind (systemctl start rpcbind) before " + daemon);
    }
}

// ---------------------------------------------------------------- /etc/rpc

void check_rpc_name(check_report &report, unsigned long program, const std::string &name) {
    // Three outcomes follow: no entry for the number fails, an entry under another name is a note,
    // and the expected name passes.
    const std::string number = std::to_string(program);
    const std::string line = "\"" + name + " " + number + "\"";
    rpcent *e = getrpcbynumber(static_cast<int>(program));
    if (!e || !e->r_name) {
        report.fail("rpc name", "/etc/rpc has no line for " + number,
                    "add the line " + line + " to /etc/rpc");
    } else if (name != e->r_name) {
        // The name is copied before getrpcbyname runs, because the library may reuse the static
        // storage that e points into.
        const std::string shown = e->r_name;
        // A later line (or an alias) may still give the number our name.
        rpcent *ours = getrpcbyname(name.c_str());
        // True when looking up our name also leads to this number, so that either name reaches the
        // program; the note's last words depend on it.
        const bool ours_too = ours && ours->r_number == static_cast<int>(program);
        report.note("rpc name", "/etc/rpc names " + number + " \"" + shown + "\": rpcinfo shows " + name +
                                    "'s program as " + shown + ", and a super-server entry for it must use " +
                                    (ours_too ? "either name" : "that name"));
    } else {
        report.pass("rpc name", "/etc/rpc names " + number + " " + name);
    }
}

// ---------------------------------------------------------------- registration

std::vector<unsigned long> registered_versions(const check_target &target, unsigned long program,
                                               unsigned long protocol) {
    // Versions are kept once each and sorted, so check_registration can compare the udp and tcp
    // lists with == and print them in order. Entries for 3, 1 and 3 give 1, 3.
    std::vector<unsigned long> out;
    for (const auto &m : target.mappings)
        if (m.program == program && m.protocol == protocol &&
            std::find(out.begin(), out.end(), m.version) == out.end())
            out.push_back(m.version);
    std::sort(out.begin(), out.end());
    return out;
}

unsigned long registered_port(const check_target &target, unsigned long program, unsigned long version,
                              unsigned long protocol) {
    // The first matching entry wins if the list holds the same program, version and protocol more
    // than once.
    for (const auto &m : target.mappings)
        if (m.program == program && m.version == version && m.protocol == protocol) return m.port;
    return 0;
}

std::string null_call(const check_target &target, unsigned long program, unsigned long version,
                      unsigned long protocol, unsigned long port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(target.address);
    // With a port other than 0 the library goes straight to it and does not ask the portmapper, so
    // the answer comes from the port that was registered.
    addr.sin_port = htons(static_cast<unsigned short>(port));
    int sock = RPC_ANYSOCK;
    // Any protocol but TCP is called over UDP. The two zeros let the library choose its buffer
    // sizes for the TCP stream.
    CLIENT *c = protocol == IPPROTO_TCP ? clnttcp_create(&addr, program, version, &sock, 0, 0)
                                        : clntudp_create(&addr, program, version, retry_interval(target.timeout_seconds), &sock);
    if (!c) {
        std::string why = reason(rpc_createerr.cf_stat, nullptr, target.timeout_seconds);
        // Creation failures keep their errno in rpc_createerr, which reason does not read, so it
        // is appended here; for TCP this is where a refused connection shows up.
        if (rpc_createerr.cf_error.re_errno != 0)
            why += std::string(" (") + std::strerror(rpc_createerr.cf_error.re_errno) + ")";
        return why;
    }
    // Procedure 0 is the null procedure: no arguments and no result, so success shows that a
    // server for this program and version is answering.
    enum clnt_stat st = clnt_call(c, 0, reinterpret_cast<xdrproc_t>(xdr_nothing), nullptr,
                                  reinterpret_cast<xdrproc_t>(xdr_nothing), nullptr, seconds(target.timeout_seconds));
    // The reason is made while the handle still exists; the next line frees it.
    std::string why = st == RPC_SUCCESS ? "" : reason(st, c, target.timeout_seconds);
    clnt_destroy(c);
    return why;
}

// The tests run from the most basic to the most detailed, and each failure returns at once: no
// portmapper, nothing registered, registered but silent, then versions missing. The report thus
// gets exactly one line per call.
void check_registration(check_report &report, const check_target &target, const expected_registration &expected) {
    const std::string name = expected.line;
    const std::string number = std::to_string(expected.program);
    if (!target.portmapper_answers) {
        report.fail(name, "cannot be read: rpcbind does not answer", "start rpcbind first, then " + expected.daemon);
        return;
    }
    // UDP comes first, so it leads in the present and missing texts built below.
    std::vector<unsigned long> protocols = {IPPROTO_UDP};
    if (expected.tcp) protocols.push_back(IPPROTO_TCP);

    bool any = false;
    // The program number alone is compared, on whatever protocol and version; a partial
    // registration is left to the later steps.
    for (const auto &m : target.mappings) any = any || m.program == expected.program;
    if (!any) {
        report.fail(name, "not running: program " + number + " is not registered with rpcbind",
                    "start " + expected.daemon + " (systemctl start " + expected.daemon + ")");
        return;
    }

    // Every registered version on the protocols the daemon serves must answer.
    std::string silent;
    // Versions come from the portmapper's list, not from the expected ones, so an unexpected extra
    // version must answer too. Each one is called, but only the first silence is kept for the
    // report.
    for (unsigned long protocol : protocols)
        for (unsigned long v : registered_versions(target, expected.program, protocol)) {
            unsigned long port = registered_port(target, expected.program, v, protocol);
            std::string why = null_call(target, expected.program, v, protocol, port);
            if (!why.empty() && silent.empty())
                silent = "version " + std::to_string(v) + " on " + protocol_name(protocol) + " port " +
                         std::to_string(port) + ": " + why;
        }
    // Silence is reported before missing versions, because stale entries from a stopped daemon say
    // nothing about what it would register.
    if (!silent.empty()) {
        report.fail(name, "registered but not answering: " + silent,
                    expected.daemon + " is stopped or hangs, or ended without unregistering: restart it "
                                      "(systemctl restart " + expected.daemon + ")");
        return;
    }

    // Which of the expected registrations are there.
    std::string missing, present;
    bool tcp_absent = true, udp_complete = true;
    auto versions = [](const std::vector<unsigned long> &v) {
        return std::string(v.size() > 1 ? "versions " : "version ") + spoken_list(v);
    };
    std::vector<unsigned long> on_udp = registered_versions(target, expected.program, IPPROTO_UDP);
    // Equal lists are merged into one phrase. With 1 and 2 on both, the text is "versions 1 and 2
    // on udp and tcp"; with 1 on tcp alone it is "versions 1 and 2 on udp, version 1 on tcp".
    bool same_on_both = expected.tcp && on_udp == registered_versions(target, expected.program, IPPROTO_TCP);
    for (unsigned long protocol : protocols) {
        std::vector<unsigned long> have = registered_versions(target, expected.program, protocol);
        std::vector<unsigned long> lacking;
        for (unsigned long v : expected.versions)
            if (std::find(have.begin(), have.end(), v) == have.end()) lacking.push_back(v);
        // True only if none of the expected versions is on TCP. With 1 and 2 expected and just 1
        // there, one is lacking out of two, so TCP counts as partly registered.
        if (protocol == IPPROTO_TCP) tcp_absent = lacking.size() == expected.versions.size();
        if (protocol == IPPROTO_UDP) udp_complete = lacking.empty();
        // The UDP turn writes the merged phrase for both protocols, and the branch below skips the
        // TCP turn so that it is not said twice.
        if (same_on_both && !have.empty() && protocol == IPPROTO_UDP) {
            present = versions(have) + " on udp and tcp";
        } else if (!have.empty() && !(same_on_both && protocol == IPPROTO_TCP)) {
            if (!present.empty()) present += ", ";
            present += versions(have) + " on " + protocol_name(protocol);
        }
        if (!lacking.empty()) {
            if (!missing.empty()) missing += ", ";
            missing += versions(lacking) + " on " + protocol_name(protocol);
        }
    }
    // The exception for a super-server needs UDP complete and TCP wholly absent. A half-registered
    // TCP side does not fit that pattern and goes on to the failure below.
    if (!missing.empty() && expected.udp_only_allowed && tcp_absent && udp_complete) {
        report.pass(name, present + " (a super-server entry serves UDP only), each answers the null procedure");
        return;
    }
    if (!missing.empty()) {
        report.fail(name, "registered with " + present + " but not " + missing,
                    "start " + expected.daemon + " by hand (systemctl restart " + expected.daemon +
                        "), which registers every version on every transport");
        return;
    }
    report.pass(name, present + ", each answers the null procedure");
}

// ---------------------------------------------------------------- files

std::string spooler_kind_of(const std::string &content) {
    // The CUPS library is looked for first, so a program containing both strings counts as CUPS.
    if (content.find("libcups.so") != std::string::npos) return "CUPS";
    if (content.find("/var/spool/lpd") != std::string::npos) return "BSD lpd";
    return "";
}

// The whole file is read as bytes and searched as text. A file that cannot be opened yields empty
// content and so an empty kind, the same as an unrecognised one.
std::string spooler_kind(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return spooler_kind_of(content.str());
}

std::string octal_mode(unsigned mode) {
    char buf[8];
    // The mask drops the file type and keeps permissions with the setuid, setgid and sticky bits:
    // 0100644 becomes "0644". At most four digits remain, so the buffer suffices.
    std::snprintf(buf, sizeof buf, "%04o", mode & 07777u);
    return buf;
}

// ---------------------------------------------------------------- port holders

namespace {

// The socket inode listening at the port in one /proc/net table; -1 when
// none, 0 for a socket that no process holds.
long listening_inode(const std::string &table, unsigned long protocol, unsigned long port) {
    // A table that cannot be opened yields no lines and so ends in -1, like a table without a
    // match.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);   // the header
    while (std::getline(in, line)) {
        // sl local remote state queues timer retransmits uid timeout inode
        std::istringstream split(line);
        std::vector<std::string> words;
        for (std::string w; split >> w;) words.push_back(w);
        // The inode is the tenth word, so shorter lines are skipped before words[9] is read.
        if (words.size() < 10) continue;
        const std::string &local = words[1], &state = words[3];
        long inode = std::strtol(words[9].c_str(), nullptr, 10);
        // The port is the hexadecimal part after the last colon: "0100007F:0801" gives 0x0801,
        // which is 2049. The inode above is decimal.
        size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        // TCP: only the listening socket (state 0A); UDP: a bound one (07).
        if (protocol == IPPROTO_TCP ? state != "0A" : state != "07") continue;
        return inode;
    }
    return -1;
}

}  // namespace

port_holder holder_of_port(unsigned long protocol, unsigned long port) {
    port_holder holder;
    const std::string base = protocol == IPPROTO_TCP ? "/proc/net/tcp" : "/proc/net/udp";
    long inode = listening_inode(base, protocol, port);
    // The IPv6 table is tried only when the IPv4 one has no match. A server listening on an IPv6
    // socket that also takes IPv4 calls appears just there.
    if (inode < 0) inode = listening_inode(base + "6", protocol, port);
    if (inode < 0) return holder;
    if (inode == 0) {
        holder.kernel = true;
        holder.name = "the kernel";
        return holder;
    }
    // A process's descriptor links read "socket:[INODE]", so the search below looks through /proc
    // for a link with exactly this text.
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR *proc = opendir("/proc");
    // The scan ends once a pid is set; the break further down leaves only the inner loop.
    for (dirent *e; proc && (e = readdir(proc)) != nullptr && holder.pid == 0;) {
        // Process directories are named by their number; other entries of /proc are skipped.
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string fds = std::string("/proc/") + e->d_name + "/fd";
        // This fails for a process whose descriptors the user may not read, and for one that has
        // just ended. The null result skips it.
        DIR *dir = opendir(fds.c_str());
        for (dirent *f; dir && (f = readdir(dir)) != nullptr;) {
            char link[64] = {};
            // readlinkat adds no terminator, so one byte of the zeroed buffer is held back for it.
            // The names are relative to the open directory, and entries that are not links return
            // -1.
            ssize_t n = readlinkat(dirfd(dir), f->d_name, link, sizeof link - 1);
            if (n > 0 && wanted == link) {
                holder.pid = std::atoi(e->d_name);
                std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
                std::getline(comm, holder.name);
                break;
            }
        }
        if (dir) closedir(dir);
    }
    if (proc) closedir(proc);
    // A socket of a process this user may not look into.
    if (holder.pid == 0) holder.name = "a process not shown to this user";
    return holder;
}

// An empty name is tested first. The kernel and a process hidden from this user both have pid 0,
// so they are shown by name without a number.
std::string holder_text(const port_holder &holder) {
    if (holder.name.empty()) return "nothing";
    if (holder.pid == 0) return holder.name;
    return holder.name + " (pid " + std::to_string(holder.pid) + ")";
}

// ---------------------------------------------------------------- file handles

bool gives_file_handles(const std::string &path, std::string &why) {
    // file_handle ends in an array of no fixed size; the room after it provides the bytes the
    // kernel writes the handle into.
    struct {
        file_handle head;
        unsigned char room[MAX_HANDLE_SZ];
    } fh{};
    // The kernel reads this as the space available, so it must be set before the call.
    fh.head.handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (name_to_handle_at(AT_FDCWD, path.c_str(), &fh.head, &mount_id, 0) == 0) return true;
    // Saved at once, because the statfs call below can overwrite errno.
    const int err = errno;
    struct statfs fs {};
    // overlayfs's magic number: it gives handles only with nfs_export=on.
    if (statfs(path.c_str(), &fs) == 0 && fs.f_type == 0x794c7630)
        why = "it lies on overlayfs mounted without its nfs_export option, which gives no file handles";
    else if (err == EOPNOTSUPP)
        why = "its file system gives no file handles";
    else
        why = std::string("no file handle: ") + std::strerror(err);
    return false;
}

// ---------------------------------------------------------------- host name

void check_host_name(check_report &report) {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        report.fail("host name", std::string("cannot be read: ") + std::strerror(errno),
                    "give the host a name (hostnamectl set-hostname NAME)");
        return;
    }
    hostent *h = gethostbyname(name);
    // The address must be IPv4 and the list must hold at least one entry before the first is
    // copied below.
    if (!h || h->h_addrtype != AF_INET || !h->h_addr_list[0]) {
        const std::string host = name;
        std::string found = "\"", fix = "add a line \"ADDRESS ";
        found += host;
        found += "\" does not resolve to an IPv4 address";
        fix += host;
        fix += "\" to /etc/hosts with the address PCs call: selkd stops with status 255 without it";
        report.fail("host name", found, fix);
        return;
    }
    in_addr first;
    // The entries are plain char pointers, so the bytes are copied rather than read through a
    // cast. They are already in network order, as inet_ntoa expects.
    std::memcpy(&first, h->h_addr_list[0], sizeof first);
    report.pass("host name", std::string(name) + " resolves to " + inet_ntoa(first));
}

}  // namespace client
