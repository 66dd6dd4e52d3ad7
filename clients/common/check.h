// The host checks shared by both clients' "check" command: the report (one
// line per check, what was found and the fix), the portmapper's list of
// registrations, the /etc/rpc name, a program's registration and its
// answer to the null procedure, and the host's own name.
#pragma once

#include "client_common.h"

#include <cstdint>
#include <string>
#include <vector>

namespace client {

// One check: what was looked at, whether it passed, what was found, and for a
// failure how to mend it.  A note passes: it tells of something that works
// otherwise than the operator may expect, with nothing to mend.
struct check_line {
    std::string name;
    bool ok = false;
    std::string found;
    std::string fix;
    bool note = false;
};

struct check_report {
    std::vector<check_line> lines;
    // The JSON report's "command", and what the text's last line counts.
    std::string command = "check";
    std::string noun = "checks";

    void pass(const std::string &name, const std::string &found);
    void note(const std::string &name, const std::string &found);
    void fail(const std::string &name, const std::string &found, const std::string &fix);
    bool all_passed() const;
    // Prints the report (text lines, or one JSON object) and returns the
    // exit status: 0 when every check passed (notes pass), 1 otherwise.
    int finish(bool as_json) const;
};

// One entry of the portmapper's list.
struct rpc_mapping {
    unsigned long program = 0, version = 0, protocol = 0, port = 0;
};

// What the checks know of the host they ask.
struct check_target {
    std::string host;             // as given (default localhost)
    std::uint32_t address = 0;    // first octet most significant
    bool local = true;            // this host itself: files can be looked at
    int timeout_seconds = 5;
    bool portmapper_answers = false;
    std::vector<rpc_mapping> mappings;   // the portmapper's list (DUMP)
};

// Resolves the host and decides whether it is this host. False (with the
// reason) when the name does not resolve.
bool resolve_target(const connection_options &opts, bool host_given, check_target &target, std::string &error);

// Asks the portmapper for its whole list (DUMP: an exact version is only
// known to be there when it is in this list) and reports whether it answers.
void check_portmapper(check_report &report, check_target &target, const std::string &daemon);

// The program's name in /etc/rpc, which the super-server and rpcinfo use.
// Another name for the number (as a distribution's stock file may give) is
// a note: it says which name rpcinfo shows.
void check_rpc_name(check_report &report, unsigned long program, const std::string &name);

// The registrations a program should have.
struct expected_registration {
    unsigned long program = 0;
    std::vector<unsigned long> versions;
    bool tcp = false;             // expected on TCP as well as UDP
    bool udp_only_allowed = false; // a super-server entry registers UDP only
    std::string daemon;           // "quarnd", "selkd"
    std::string line = "registration";  // the report line's name
};

// Registered as expected, and every registered version answers the null
// procedure. "not running" (nothing registered) is told apart from
// "registered but not answering".
void check_registration(check_report &report, const check_target &target, const expected_registration &expected);

// The versions of a program in the portmapper's list on one protocol.
std::vector<unsigned long> registered_versions(const check_target &target, unsigned long program,
                                               unsigned long protocol);
// Port of an exact version on a protocol, 0 when it is not in the list.
unsigned long registered_port(const check_target &target, unsigned long program, unsigned long version,
                              unsigned long protocol);

// Calls the null procedure of program/version at an exact port. Empty when
// it answered, else the reason.
std::string null_call(const check_target &target, unsigned long program, unsigned long version,
                      unsigned long protocol, unsigned long port);

// Who holds a local port: the process name and pid of the holder, "the
// kernel" for a socket that no process holds (the kernel's NFS server's),
// or "" when nothing listens there. Read from /proc.
struct port_holder {
    std::string name;   // "" when nothing holds the port
    int pid = 0;        // 0 for the kernel or nothing
    bool kernel = false;
};
port_holder holder_of_port(unsigned long protocol, unsigned long port);
// "nfs2d (pid 12)", "the kernel", "nothing".
std::string holder_text(const port_holder &holder);

// Whether the kernel gives file handles for a path (name_to_handle_at), as
// an NFS server needs. False with the reason: overlayfs mounted without its
// nfs_export option is told apart.
bool gives_file_handles(const std::string &path, std::string &why);

// The host's own name resolves to an IPv4 address (selkd stops without it).
void check_host_name(check_report &report);

// The kind of print spooler a program belongs to, from what it links and
// names: "BSD lpd", "CUPS", or "" when neither is recognised.
std::string spooler_kind_of(const std::string &content);
std::string spooler_kind(const std::string &path);

// A file's permission bits as four octal digits.
std::string octal_mode(unsigned mode);

// "1", "1 and 2", "1, 2 and 3".
std::string spoken_list(const std::vector<unsigned long> &numbers);

}  // namespace client
