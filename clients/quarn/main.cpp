// quarn: checks a PC login and print server (program 150001) end to end,
// speaking to it as a PC does.
#include "client_cli.h"
#include "client_common.h"
#include "clients_settings.h"
#include "command_support.h"
#include "quarn_check.h"
#include "queue_commands.h"
#include "quarn_proto.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

using client::call;
using client::call_result;
using client::connection;
using client::exit_error;
using client::exit_no_answer;
using client::exit_ok;
using client::exit_refused;
using client::exit_usage;
using client::invocation;
using client::json;
using client::xdr_routine;

using quarn::base_result;
using quarn::fail_call;
using quarn::open;
using quarn::program_name;
using quarn::system_name;
using quarn::version_of;
using quarn::within;

namespace {

// ---------------------------------------------------------------- ping

int cmd_ping(invocation &inv) {
    json result = base_result(inv, "ping");
    connection conn;
    int status;
    // The status is left unset until open fails and fills it in, so it may be read on this path
    // alone. The other commands follow the same pattern.
    if (!open(inv, conn, result, status)) return status;
    // The null procedure takes and returns nothing, so a good result shows just that this program
    // answers in the chosen version over the chosen transport.
    call_result r = call(conn, quarn::proc_null, reinterpret_cast<xdrproc_t>(client::xdr_nothing), nullptr,
                         reinterpret_cast<xdrproc_t>(client::xdr_nothing), nullptr, inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    if (!inv.json)
        std::cout << "version " << version_of(inv) << " answers on " << (inv.conn.tcp ? "tcp" : "udp")
                  << " port " << conn.port << " of " << inv.conn.host << "\n";
    return client::finish(program_name, inv.json, result, exit_ok, "");
}

// ---------------------------------------------------------------- info

const char *const v2_procedure_names[15] = {
    "null", "server_info", "spool_dir", "print", "printer_list", "queue_list", "printer_status",
    "cancel_job", "reserved_8", "reserved_9", "reserved_10", "reserved_11", "map_ids", "login",
    "reserved_14"};

int cmd_info(invocation &inv) {
    // Refused before connecting, because the call below uses a version 2 procedure number and
    // would be sent on a version 1 connection.
    if (inv.args.has("v1")) {
        std::cerr << inv.program << ": info is a version 2 procedure\n";
        return exit_usage;
    }
    json result = base_result(inv, "info");
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    quarn::server_info_args args{"quarn client " PCS_VERSION, inv.args.get("comment", "")};
    quarn::server_info_reply reply;
    call_result r = call(conn, quarn::v2_server_info, xdr_routine(quarn::xdr_server_info_args), &args,
                         xdr_routine(quarn::xdr_server_info_reply), &reply, inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    result["server_version"] = reply.version;
    result["comment"] = reply.comment;
    json caps = json::array();
    // The position in this array is the procedure number and the value its cost, so the order must
    // stay as the server sent it.
    for (int c : reply.capabilities) caps.push_back(c);
    result["capabilities"] = caps;
    if (!inv.json) {
        std::cout << "server version: " << reply.version << "\n"
                  << "comment:        " << reply.comment << "\n"
                  << "procedures (cost, -1 not offered):\n";
        // The server decides how long the list is, while the name table has 15 entries, 0 to 14.
        // The test on i keeps the lookup inside the table, and entry 15 or later shows as "?".
        // Alignment stays set on the stream while setw lasts for one item, so right alignment is
        // restored before the cost and holds for the next line's number.
        for (size_t i = 0; i < reply.capabilities.size(); ++i) {
            std::cout << "  " << std::setw(2) << i << " " << std::left << std::setw(16)
                      << (i < 15 ? v2_procedure_names[i] : "?") << std::right << std::setw(6)
                      << reply.capabilities[i] << "\n";
        }
    }
    return client::finish(program_name, inv.json, result, exit_ok, "");
}

// ---------------------------------------------------------------- login

int cmd_login(invocation &inv) {
    json result = base_result(inv, "login");
    const std::string user = inv.args.positional[0];
    result["user"] = user;
    // Checked before the password is asked for, so nobody types a password for a name that cannot
    // be sent.
    if (!within(inv, "the user name", user, quarn::bound_name)) return exit_usage;
    std::string password, error;
    if (!client::read_password(inv.args.get("password-file"), "Password for " + user + ": ", password,
                               error)) {
        std::cerr << inv.program << ": " << error << "\n";
        return exit_usage;
    }
    std::string s_name, s_password;
    // Both texts are sent scrambled. If the user name fails, the password is not scrambled at all
    // and s_password stays empty; either failure is reported below as text that is not plain
    // ASCII.
    bool ok = quarn::scramble(user, CLIENT_QUARN_SCRAMBLE, s_name) &&
              quarn::scramble(password, CLIENT_QUARN_SCRAMBLE, s_password);
    // The length has to be taken before the wipe on the next line, and it is the typed password
    // that is measured, not its scrambled form.
    bool fits = password.size() <= quarn::bound_short;
    // The clear password is needed no further and goes here, ahead of both error exits. From this
    // point the scrambled form is what remains, and each way out of the function has to wipe it.
    client::wipe(password);
    if (!ok) {
        client::wipe(s_password);
        std::cerr << inv.program << ": the user name and password must be plain ASCII\n";
        return exit_usage;
    }
    if (!fits) {
        client::wipe(s_password);
        std::cerr << inv.program << ": the password is longer than 64 characters\n";
        return exit_usage;
    }
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) {
        client::wipe(s_password);
        return status;
    }
    // Set in both version branches, so that the exit status at the end can be chosen in one place.
    int login_status;
    if (version_of(inv) == quarn::version_1) {
        quarn::login_args_v1 args{s_name, s_password};
        quarn::login_reply_v1 reply;
        call_result r = call(conn, quarn::v1_login, xdr_routine(quarn::xdr_login_args_v1), &args,
                             xdr_routine(quarn::xdr_login_reply_v1), &reply, inv.conn.timeout_seconds);
        // The arguments hold their own copy of the scrambled password, so both copies are wiped,
        // and before the result is tested so that a failed call leaves neither.
        client::wipe(args.password);
        client::wipe(s_password);
        if (!r.ok()) return fail_call(inv, result, r);
        login_status = reply.status;
        result["status"] = quarn::login_status_name(reply.status);
        result["uid"] = reply.uid;
        result["gid"] = reply.gid;
        if (!inv.json) {
            if (reply.status == quarn::login_ok)
                std::cout << "login ok: " << user << " uid " << reply.uid << " gid " << reply.gid << "\n";
            else
                std::cout << "login refused (" << quarn::login_status_name(reply.status) << ")\n";
        }
    } else {
        // Version 2 also sends the client's system name and a comment, and its reply adds groups,
        // home directory, umask and a comment to the ids that version 1 returns.
        quarn::login_args args{system_name(inv), s_name, s_password, inv.args.get("comment", "")};
        quarn::login_reply reply;
        call_result r = call(conn, quarn::v2_login, xdr_routine(quarn::xdr_login_args), &args,
                             xdr_routine(quarn::xdr_login_reply), &reply, inv.conn.timeout_seconds);
        client::wipe(args.password);
        client::wipe(s_password);
        if (!r.ok()) return fail_call(inv, result, r);
        login_status = reply.status;
        result["status"] = quarn::login_status_name(reply.status);
        result["uid"] = reply.uid;
        result["gid"] = reply.gid;
        json groups = json::array();
        for (unsigned g : reply.groups) groups.push_back(g);
        result["groups"] = groups;
        result["home"] = reply.home;
        char mask[16];
        // Keeps the low twelve bits and writes them as at least four octal digits: a umask of 18
        // becomes "0022", and -1 becomes "7777". It goes into the JSON as text because a number
        // would lose the octal form and the leading zeros.
        std::snprintf(mask, sizeof mask, "%04o", static_cast<unsigned>(reply.umask) & 07777u);
        result["umask"] = mask;
        result["comment"] = reply.comment;
        if (!inv.json) {
            if (reply.status == quarn::login_ok) {
                std::cout << "login ok: " << user << " uid " << reply.uid << " gid " << reply.gid << "\n"
                          << "groups:  ";
                if (reply.groups.empty()) std::cout << "(none)";
                for (unsigned g : reply.groups) std::cout << " " << g;
                std::cout << "\numask:    " << mask << "\n";
            } else {
                std::cout << "login refused (" << quarn::login_status_name(reply.status) << ")\n";
            }
            std::cout << "comment:  " << reply.comment << "\n";
        }
    }
    // A refused login is a proper answer, not a failed call, so it finishes with an empty error
    // text and is told apart by the exit status.
    return client::finish(program_name, inv.json, result,
                          login_status == quarn::login_ok ? exit_ok : exit_refused, "");
}

// ---------------------------------------------------------------- spool directory

// Asks for the spool directory; fills `directory` and returns the status.
int spool_dir_call(invocation &inv, connection &conn, json &result, const std::string &printer,
                   std::string &directory, bool quiet) {
    // Shared by spooldir and submit. An answer is put into the result but not finished, because
    // submit still has work to do with the same result. A failed call has already been finished
    // through fail_call, so the caller must just pass that code on.
    int st;
    if (version_of(inv) == quarn::version_1) {
        quarn::spool_dir_args_v1 args{system_name(inv), printer};
        quarn::spool_dir_reply_v1 reply;
        call_result r = call(conn, quarn::v1_spool_dir, xdr_routine(quarn::xdr_spool_dir_args_v1), &args,
                             xdr_routine(quarn::xdr_spool_dir_reply_v1), &reply, inv.conn.timeout_seconds);
        if (!r.ok()) return fail_call(inv, result, r);
        st = reply.status;
        directory = reply.directory;
    } else {
        quarn::spool_dir_args args{system_name(inv), printer, inv.args.get("comment", "")};
        quarn::spool_dir_reply reply;
        call_result r = call(conn, quarn::v2_spool_dir, xdr_routine(quarn::xdr_spool_dir_args), &args,
                             xdr_routine(quarn::xdr_spool_dir_reply), &reply, inv.conn.timeout_seconds);
        if (!r.ok()) return fail_call(inv, result, r);
        st = reply.status;
        directory = reply.directory;
        result["comment"] = reply.comment;
    }
    // When submit goes on to print, print_call writes its own status over this one, while the
    // directory stays in the result.
    result["status"] = quarn::print_status_name(st);
    result["directory"] = directory;
    // Submit asks for quiet because it prints its own lines about the directory and the copy.
    if (!inv.json && !quiet) {
        if (st == quarn::print_ok)
            std::cout << "spool directory: " << directory << "\n";
        else
            std::cout << "refused (" << quarn::print_status_name(st) << ")\n";
    }
    return st == quarn::print_ok ? exit_ok : exit_refused;
}

int cmd_spooldir(invocation &inv) {
    json result = base_result(inv, "spooldir");
    std::string printer = inv.args.positional[0];
    result["printer"] = printer;
    result["system"] = system_name(inv);
    // Both names are measured before connecting, so a text that is too long costs no call to the
    // server.
    if (!within(inv, "the printer name", printer, quarn::bound_short) ||
        !within(inv, "the system name", system_name(inv), quarn::bound_short))
        return exit_usage;
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    std::string directory;
    int st = spool_dir_call(inv, conn, result, printer, directory, false);
    // A code other than these two means spool_dir_call has already reported the failure; finishing
    // again would print a second outcome.
    if (st != exit_ok && st != exit_refused) return st;
    return client::finish(program_name, inv.json, result, st, "");
}

// ---------------------------------------------------------------- print

int print_call(invocation &inv, connection &conn, json &result, const std::string &printer,
               const std::string &file) {
    // The last step of both print and submit, so it finishes the result itself. It expects the
    // names to have passed check_print_names and the file to be in the spool directory already,
    // since what it sends is the file's name and not its content.
    const std::string user = inv.args.get("user");
    int st;
    std::string job;
    if (version_of(inv) == quarn::version_1) {
        quarn::print_args_v1 args{system_name(inv), printer, user, file, inv.args.get("options", "")};
        quarn::print_reply_v1 reply;
        call_result r = call(conn, quarn::v1_print, xdr_routine(quarn::xdr_print_args_v1), &args,
                             xdr_routine(quarn::xdr_print_reply_v1), &reply, inv.conn.timeout_seconds);
        if (!r.ok()) return fail_call(inv, result, r);
        st = reply.status;
    } else {
        quarn::print_args args{system_name(inv), printer, user, file, inv.args.get("options", ""), 0,
                               inv.args.get("comment", "")};
        quarn::print_reply reply;
        call_result r = call(conn, quarn::v2_print, xdr_routine(quarn::xdr_print_args), &args,
                             xdr_routine(quarn::xdr_print_reply), &reply, inv.conn.timeout_seconds);
        if (!r.ok()) return fail_call(inv, result, r);
        st = reply.status;
        // The version 1 branch reads no job id, so job stays empty there and the text output
        // leaves the job part out.
        job = reply.job_id;
        result["job_id"] = job;
        result["comment"] = reply.comment;
    }
    result["status"] = quarn::submit_status_name(st);
    if (!inv.json) {
        if (st == quarn::submit_submitted) {
            std::cout << "submitted " << file << " to " << printer;
            if (!job.empty()) std::cout << ": job " << job;
            std::cout << "\n";
        } else {
            // A refusal can still carry a job id, which is shown so that the user can follow it
            // up.
            std::cout << "not printed (" << quarn::submit_status_name(st) << ")";
            if (!job.empty()) std::cout << ", job " << job;
            std::cout << "\n";
        }
    }
    return client::finish(program_name, inv.json, result,
                          st == quarn::submit_submitted ? exit_ok : exit_refused, "");
}

// The tests are joined with &&, so checking stops at the first text that is too long and one
// message is printed. Options that were not given are measured too, through whatever get returns
// for them.
bool check_print_names(const invocation &inv, const std::string &printer, const std::string &file) {
    return within(inv, "the printer name", printer, quarn::bound_short) &&
           within(inv, "the file name", file, quarn::bound_short) &&
           within(inv, "the user name", inv.args.get("user"), quarn::bound_short) &&
           within(inv, "the system name", system_name(inv), quarn::bound_short) &&
           within(inv, "the option text", inv.args.get("options"), quarn::bound_short);
}

int cmd_print(invocation &inv) {
    json result = base_result(inv, "print");
    std::string printer = inv.args.positional[0], file = inv.args.positional[1];
    result["printer"] = printer;
    result["file"] = file;
    result["user"] = inv.args.get("user");
    result["system"] = system_name(inv);
    // The option table has no way to mark an option as required, so the handler has to test for
    // --user itself, and does so before any connection is made.
    if (!inv.args.has("user")) {
        std::cerr << inv.program << ": print needs --user\n";
        return exit_usage;
    }
    if (!check_print_names(inv, printer, file)) return exit_usage;
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    return print_call(inv, conn, result, printer, file);
}

// Copies a local file into the spool directory, as the PC does over NFS.
bool copy_into(const std::string &source, const std::string &target, std::string &error) {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        error = "cannot read " + source + ": " + std::strerror(errno);
        return false;
    }
    // A file of the same name already in the spool directory is emptied and overwritten. Binary
    // mode on both streams keeps print data byte for byte.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = "cannot write " + target + ": " + std::strerror(errno);
        return false;
    }
    out << in.rdbuf();
    // Closed before the stream is tested, because buffered bytes are written out at the latest
    // here. An error such as a full disk may not show until then.
    out.close();
    if (!out) {
        error = "cannot write " + target;
        return false;
    }
    // Readable by the user whose spooler command prints it.
    ::chmod(target.c_str(), 0644);
    return true;
}

// Does what a PC does in three steps over one connection and one result: ask for the spool
// directory, copy the file into it, ask for it to be printed.
int cmd_submit(invocation &inv) {
    json result = base_result(inv, "submit");
    std::string printer = inv.args.positional[0], local = inv.args.positional[1];
    // The default is the part after the last slash: /tmp/report.ps gives report.ps. With no slash,
    // npos plus 1 wraps to 0 and the whole text is kept. A path that ends in a slash gives an
    // empty name, which is refused below.
    std::string file = inv.args.get("name", local.substr(local.find_last_of('/') + 1));
    result["printer"] = printer;
    result["file"] = file;
    result["user"] = inv.args.get("user");
    result["system"] = system_name(inv);
    if (!inv.args.has("user")) {
        std::cerr << inv.program << ": submit needs --user\n";
        return exit_usage;
    }
    // The name is joined to the server's directory with a slash, so it must be a single path
    // component. This holds for a name from --name as well as for the default.
    if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") {
        std::cerr << inv.program << ": unusable spool file name '" << file << "'\n";
        return exit_usage;
    }
    if (!check_print_names(inv, printer, file)) return exit_usage;
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    std::string directory;
    int st = spool_dir_call(inv, conn, result, printer, directory, true);
    // A refusal still has to be finished here, as spool_dir_call leaves answered calls open; other
    // codes have been reported already and are returned as they are.
    if (st != exit_ok) {
        if (st == exit_refused && !inv.json)
            std::cout << "no spool directory for " << printer << "\n";
        return st == exit_refused ? client::finish(program_name, inv.json, result, st, "") : st;
    }
    std::string error;
    // The copy has to be complete before the print call, which names a file the server expects to
    // find. If it fails, nothing is asked to be printed.
    if (!copy_into(local, directory + "/" + file, error))
        return client::finish(program_name, inv.json, result, exit_error, error);
    if (!inv.json) std::cout << "copied " << local << " to " << directory << "/" << file << "\n";
    return print_call(inv, conn, result, printer, file);
}

// ---------------------------------------------------------------- map

bool parse_map_request(const std::string &text, quarn::map_request &req) {
    // Either separator is accepted and the first one found splits the text, so later ones belong
    // to the value: user:a=b asks for the name a=b. False is returned without a message, and
    // cmd_map prints the one for all malformed requests.
    auto sep = text.find_first_of(":=");
    if (sep == std::string::npos) return false;
    std::string kind = text.substr(0, sep), value = text.substr(sep + 1);
    long long n = 0;
    if (kind == "uid" || kind == "gid") {
        // The range spans signed and unsigned 32-bit numbers, so an id may be written either way.
        if (!client::read_number(value, -2147483648LL, 4294967295LL, n)) return false;
        req.kind = kind == "uid" ? quarn::map_uid_to_name : quarn::map_gid_to_name;
        // The protocol field is a signed int, so large ids wrap: 4294967294 is sent as -2, the
        // same as uid:-2. The output casts back to unsigned and shows 4294967294 for both.
        req.id = static_cast<int>(static_cast<unsigned>(n));
        return true;
    }
    if (kind == "user" || kind == "group") {
        if (value.size() > quarn::bound_short) return false;
        req.kind = kind == "user" ? quarn::map_user_to_uid : quarn::map_group_to_gid;
        req.name = value;
        return true;
    }
    return false;
}

int cmd_map(invocation &inv) {
    json result = base_result(inv, "map");
    quarn::map_ids_args args;
    args.comment = inv.args.get("comment", "");
    // All requests are read before the connection is opened, so one malformed request means that
    // none is sent.
    for (const auto &p : inv.args.positional) {
        quarn::map_request req;
        if (!parse_map_request(p, req)) {
            std::cerr << inv.program << ": cannot read '" << p
                      << "': write uid:N, gid:N, user:NAME or group:NAME\n";
            return exit_usage;
        }
        args.requests.push_back(req);
    }
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    quarn::map_ids_reply reply;
    call_result r = call(conn, quarn::v2_map_ids, xdr_routine(quarn::xdr_map_ids_args), &args,
                         xdr_routine(quarn::xdr_map_ids_reply), &reply, inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    // A single result that was not found turns the exit status to refused, but the loop goes on so
    // that each result is still listed.
    bool all_found = true;
    json list = json::array();
    for (const auto &m : reply.results) {
        json e = json::object();
        e["kind"] = quarn::map_kind_name(m.kind);
        e["status"] = quarn::map_status_name(m.status);
        e["id"] = static_cast<unsigned>(m.id);
        e["name"] = m.name;
        list.push_back(e);
        if (m.status != quarn::map_found) all_found = false;
    }
    result["comment"] = reply.comment;
    result["results"] = list;
    if (!inv.json) {
        // Left alignment stays on the stream through the rows below, while each width has to be
        // given again for each column. The default right alignment is put back after the table.
        std::cout << std::left << std::setw(7) << "KIND" << std::setw(11) << "STATUS" << std::setw(12) << "ID"
                  << "NAME\n";
        for (const auto &m : reply.results)
            std::cout << std::setw(7) << quarn::map_kind_name(m.kind) << std::setw(11)
                      << quarn::map_status_name(m.status) << std::setw(12) << static_cast<unsigned>(m.id)
                      << m.name << "\n";
        std::cout << std::right;
    }
    return client::finish(program_name, inv.json, result, all_found ? exit_ok : exit_refused, "");
}

}  // namespace

int main(int argc, char **argv) {
    using client::command;
    using client::option_spec;
    const option_spec system_opt{"system", 0, "NAME", "client system name sent with the request (default: this host's name)"};
    const option_spec comment_opt{"comment", 0, "TEXT", "comment sent with the request (version 2)"};
    const option_spec options_opt{"options", 0, "TEXT", "print options sent with the request"};
    // The user option keeps its name and letter across commands, while each command supplies its
    // own help text.
    auto user_opt = [](const char *help) { return option_spec{"user", 'u', "USER", help}; };
    // The two numbers that end each entry are the fewest and most positional arguments. Handlers
    // such as cmd_login and cmd_print index positional without testing its size, so lowering a
    // minimum here needs a check added there. For map, ~0u is the largest unsigned value, so the
    // number of requests has no practical limit.
    std::vector<command> commands = {
        {"ping", "", "call the null procedure", "", {}, cmd_ping, 0, 0},
        {"info", "", "show the server's version text and the procedures it offers", "", {comment_opt}, cmd_info,
         0, 0},
        {"login", "USER", "check a user's name and password and show the identity handed out",
         "The password is read from --password-file FILE (\"-\" for standard input),\n"
         "from the terminal without echo, or from standard input.\n",
         {system_opt, comment_opt, {"password-file", 0, "FILE", "where to read the password"}}, cmd_login, 1, 1},
        {"spooldir", "PRINTER", "ask for this client's spool directory for a printer", "", {system_opt, comment_opt},
         cmd_spooldir, 1, 1},
        {"print", "PRINTER FILE --user USER", "print a file that is already in this client's spool directory", "",
         {system_opt, comment_opt, user_opt("user on whose behalf the file is printed (required)"), options_opt},
         cmd_print, 2, 2},
        {"submit", "PRINTER LOCALFILE --user USER",
         "ask for the spool directory, copy a local file into it and print it",
         "Works where the spool directory can be reached as a local path, on the\n"
         "server itself or through the same NFS mount a PC uses.\n",
         {system_opt, comment_opt, user_opt("user on whose behalf the file is printed (required)"), options_opt,
          {"name", 0, "NAME", "file name in the spool directory (default: the base name)"}},
         cmd_submit, 2, 2},
        {"printers", "", "list the printers and printer aliases", "", {}, quarn::cmd_printers, 0, 0},
        {"queue", "PRINTER --user USER", "list a printer's queue", "",
         {system_opt, comment_opt, user_opt("user as whom the queue is read (required)"),
          {"mine", 0, nullptr, "list only that user's jobs"}},
         quarn::cmd_queue, 1, 1},
        {"status", "PRINTER", "show a printer's state", "", {comment_opt}, quarn::cmd_status, 1, 1},
        {"cancel", "PRINTER JOB --user USER", "remove a job from a printer's queue", "",
         {system_opt, comment_opt, user_opt("user on whose behalf the job is removed (required)")},
         quarn::cmd_cancel, 2, 2},
        {"check", "", "look at what quarnd needs of this host, changing nothing",
         "Checks rpcbind, the /etc/rpc name, the registration of versions 1 and 2\n"
         "and their answer to the null procedure, the spooler commands and their\n"
         "kind, the spool root and the login accounting file; with -H another host,\n"
         "only what can be asked over the network. Exit status 0 when every check\n"
         "passed, 1 when any failed.\n",
         {}, quarn::cmd_check, 0, 0},
        {"map", "REQUEST...", "map user and group ids to names and names to ids in one call",
         "Each REQUEST is uid:N, gid:N, user:NAME or group:NAME. The exit status is 1\n"
         "when any of them was not found.\n",
         {comment_opt}, cmd_map, 0, ~0u},
    };
    // The v1 option is declared for the whole program, not for one command, which is why
    // version_of can look for it whichever command runs.
    client::program_info info{
        program_name,
        PCS_VERSION,
        "Checks a PC login and print server (RPC program 150001) the way a PC uses it.",
        "server to ask (default localhost)",
        true,
        {{"v1", '1', nullptr, "use protocol version 1 (login, spooldir, print, ping)"}}};
    return client::run_cli(info, commands, argc, argv);
}
