// selk: checks a PC authentication, print and lock server (program
// 788585389) end to end, speaking to it as a PC does, and shows its lock
// dump as a table.
#include "client_cli.h"
#include "client_common.h"
#include "clients_settings.h"
#include "dump_command.h"
#include "selk_check.h"
#include "selk_proto.h"

#include <iomanip>
#include <iostream>
#include <random>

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

namespace {

const char *const program_name = "selk";

json base_result(const invocation &inv, const char *command) {
    json j = json::object();
    j["command"] = command;
    j["host"] = inv.conn.host;
    j["transport"] = "udp";
    return j;
}

// On a false return status holds the exit status, and the callers return it as it is. They leave
// the variable uninitialised, so it must not be read after a true return.
bool open(invocation &inv, connection &conn, json &result, int &status) {
    return client::open_service(program_name, inv.conn, inv.json, selk::program, selk::version, conn, result, status);
}

// Ends a command whose call got no usable reply. The exit status and the message both come from
// the call result, so the different kinds of failure stay apart.
int fail_call(invocation &inv, json &result, const call_result &r) {
    return client::finish(program_name, inv.json, result, r.status, r.error);
}

int usage_error(const invocation &inv, const std::string &message) {
    std::cerr << inv.program << ": " << message << "\n";
    return exit_usage;
}

// Stands for an empty body in either direction: it is passed as the argument routine, as the
// result routine, or as both, together with a null data pointer.
xdrproc_t nothing() { return reinterpret_cast<xdrproc_t>(client::xdr_nothing); }

// ---------------------------------------------------------------- ping, handle

int cmd_ping(invocation &inv) {
    json result = base_result(inv, "ping");
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    // The null procedure has neither arguments nor results, so a call that succeeds proves just
    // that the program answers at this address and port.
    call_result r = call(conn, selk::proc_null, nothing(), nullptr, nothing(), nullptr, inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    if (!inv.json) std::cout << "answers on udp port " << conn.port << " of " << inv.conn.host << "\n";
    return client::finish(program_name, inv.json, result, exit_ok, "");
}

// Asks for the spool area's handle; returns the exit status.
int fetch_handle(invocation &inv, connection &conn, json &result, std::string &handle) {
    selk::handle_reply reply;
    call_result r = call(conn, selk::proc_spool_handle, nothing(), nullptr, xdr_routine(selk::xdr_handle_reply),
                         &reply, inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    if (reply.status != 0) {
        result["handle_status"] = reply.status;
        return exit_refused;
    }
    handle = reply.handle;
    return exit_ok;
}

int cmd_handle(invocation &inv) {
    json result = base_result(inv, "handle");
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    std::string handle;
    int st = fetch_handle(inv, conn, result, handle);
    if (st == exit_refused) {
        if (!inv.json) std::cout << "no spool handle (status not 0)\n";
        return client::finish(program_name, inv.json, result, st, "");
    }
    if (st != exit_ok) return st;
    result["status"] = 0;
    result["handle"] = selk::to_hex(handle);
    if (!inv.json) std::cout << "spool area handle: " << selk::to_hex(handle) << "\n";
    return client::finish(program_name, inv.json, result, exit_ok, "");
}

// ---------------------------------------------------------------- auth

int cmd_auth(invocation &inv) {
    json result = base_result(inv, "auth");
    const std::string user = inv.args.positional[0];
    result["user"] = user;
    std::string device = inv.args.get("device", "");
    int type = selk::login_request;
    if (inv.args.has("printer")) {
        if (inv.args.has("device")) return usage_error(inv, "--printer and --device exclude each other");
        device = inv.args.get("printer");
        type = selk::printer_request;
    }
    if (inv.args.has("type")) {
        long long t = 0;
        if (!client::read_number(inv.args.get("type"), -2147483648LL, 2147483647LL, t))
            return usage_error(inv, "--type needs a number");
        type = static_cast<int>(t);
    }
    std::string padded;
    if (!selk::space_padded(device, selk::device_field, padded))
        return usage_error(inv, "the device name is longer than 11 characters");
    if (device.find(' ') != std::string::npos || device.find('\0') != std::string::npos)
        return usage_error(inv, "the device name cannot hold blanks");
    result["request_type"] = type;
    result["device"] = device;

    std::string password, error;
    if (!client::read_password(inv.args.get("password-file"), "Password for " + user + ": ", password, error))
        return usage_error(inv, error);
    selk::auth_args args;
    args.request_type = type;
    args.device = padded;
    bool fits = selk::build_credentials(user, password, CLIENT_SELK_SEED, args.credentials);
    client::wipe(password);
    if (!fits) return usage_error(inv, "the user name and password together are too long (62 bytes at most)");

    connection conn;
    int status;
    if (!open(inv, conn, result, status)) {
        client::wipe(args.credentials);
        return status;
    }
    args.server_address = conn.server_address;
    if (inv.args.has("server-address")) {
        if (!client::resolve_ipv4(inv.args.get("server-address"), args.server_address)) {
            client::wipe(args.credentials);
            return usage_error(inv, "cannot resolve " + inv.args.get("server-address"));
        }
    }
    result["server_address"] = client::dotted(args.server_address);
    selk::auth_reply reply;
    call_result r = call(conn, selk::proc_auth, xdr_routine(selk::xdr_auth_args), &args,
                         xdr_routine(selk::xdr_auth_reply), &reply, inv.conn.timeout_seconds);
    client::wipe(args.credentials);
    if (!r.ok()) return fail_call(inv, result, r);
    result["status"] = selk::auth_status_name(reply.status);
    int st = exit_refused;
    if (reply.status == selk::auth_ok) {
        st = exit_ok;
        result["uid"] = reply.uid;
        result["gid"] = reply.gid;
        json groups = json::array();
        for (int g : reply.groups) groups.push_back(g);
        result["groups"] = groups;
        if (!inv.json) {
            std::cout << "authenticated: " << user << " uid " << reply.uid << " gid " << reply.gid << "\ngroups:";
            for (int g : reply.groups) std::cout << " " << g;
            std::cout << "\n";
        }
    } else if (reply.status == selk::auth_new_address) {
        result["new_address"] = client::dotted(reply.new_address);
        if (!inv.json) std::cout << "use server address " << client::dotted(reply.new_address) << " instead\n";
    } else if (!inv.json) {
        if (reply.status == selk::auth_no_printer)
            std::cout << "refused: " << device << " is not a printer of the server\n";
        else if (reply.status == selk::auth_refused)
            std::cout << "refused (the request named server address " << client::dotted(args.server_address)
                      << ")\n";
        else
            std::cout << "refused (status " << reply.status << ")\n";
    }
    return client::finish(program_name, inv.json, result, st, "");
}

// ---------------------------------------------------------------- print

int cmd_print(invocation &inv) {
    json result = base_result(inv, "print");
    selk::print_args args;
    std::string printer = inv.args.positional[0], file = inv.args.positional[1];
    auto dot = file.rfind('.');
    long long ext = 0;
    if (dot == std::string::npos || dot == 0 || !client::read_number(file.substr(dot + 1), 0, 2147483647LL, ext) ||
        file[dot + 1] == '-' || file[dot + 1] == '+')
        return usage_error(inv, "the spool file is written NAME.NNN, for example report.007");
    args.file = file.substr(0, dot);
    args.extension = static_cast<int>(ext);
    if (args.file.size() > selk::file_field) return usage_error(inv, "the file name is longer than 8 characters");
    if (!selk::space_padded(printer, selk::printer_field, args.printer))
        return usage_error(inv, "the printer name is longer than 11 characters");
    result["printer"] = printer;
    result["file"] = args.file;
    result["extension"] = args.extension;
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    call_result r = call(conn, selk::proc_print, xdr_routine(selk::xdr_print_args), &args, nothing(), nullptr,
                         inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    if (!inv.json)
        std::cout << "print request for " << args.file << "." << std::setw(3) << std::setfill('0') << args.extension
                  << std::setfill(' ') << " on " << printer
                  << " sent (the server does not say whether the file was found)\n";
    return client::finish(program_name, inv.json, result, exit_ok, "");
}

// ---------------------------------------------------------------- names

int cmd_gid(invocation &inv) {
    json result = base_result(inv, "gid");
    std::string group = inv.args.positional[0];
    result["group"] = group;
    if (group.size() > selk::bound_name) return usage_error(inv, "the group name is longer than 32 characters");
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    selk::gid_reply reply;
    call_result r = call(conn, selk::proc_group_gid, xdr_routine(selk::xdr_group_name), &group,
                         xdr_routine(selk::xdr_gid_reply), &reply, inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    result["status"] = reply.status == 0 ? "found" : "not_found";
    if (reply.status == 0) result["gid"] = reply.gid;
    if (!inv.json) {
        if (reply.status == 0) std::cout << "group " << group << ": gid " << reply.gid << "\n";
        else std::cout << "group " << group << ": not found\n";
    }
    return client::finish(program_name, inv.json, result, reply.status == 0 ? exit_ok : exit_refused, "");
}

int names_call(invocation &inv, unsigned long proc, const char *command, const char *kind) {
    json result = base_result(inv, command);
    selk::id_list ids;
    for (const auto &p : inv.args.positional) {
        long long v = 0;
        if (!client::read_number(p, -2147483648LL, 4294967295LL, v)) return usage_error(inv, "not an id: " + p);
        ids.ids.push_back(static_cast<int>(static_cast<unsigned>(v)));
    }
    if (ids.ids.size() > selk::max_ids) return usage_error(inv, "at most 16 ids in one call");
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    selk::name_list names;
    names.expected = static_cast<unsigned>(ids.ids.size());
    call_result r = call(conn, proc, xdr_routine(selk::xdr_id_list), &ids, xdr_routine(selk::xdr_name_list), &names,
                         inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    json list = json::array();
    for (size_t i = 0; i < ids.ids.size(); ++i) {
        json e = json::object();
        e[kind] = ids.ids[i];
        e["name"] = names.names[i];
        list.push_back(e);
    }
    result["names"] = list;
    if (!inv.json) {
        std::cout << std::left << std::setw(12) << (std::string(kind) == "uid" ? "UID" : "GID") << "NAME\n";
        for (size_t i = 0; i < ids.ids.size(); ++i)
            std::cout << std::setw(12) << ids.ids[i] << (names.names[i].empty() ? "(unknown)" : names.names[i])
                      << "\n";
        std::cout << std::right;
    }
    return client::finish(program_name, inv.json, result, exit_ok, "");
}

int cmd_groups(invocation &inv) { return names_call(inv, selk::proc_group_names, "groups", "gid"); }
int cmd_users(invocation &inv) { return names_call(inv, selk::proc_user_names, "users", "uid"); }

int cmd_hostname(invocation &inv) {
    json result = base_result(inv, "hostname");
    std::uint32_t address = 0;
    if (!client::resolve_ipv4(inv.args.positional[0], address))
        return usage_error(inv, "not an address: " + inv.args.positional[0]);
    result["query"] = client::dotted(address);
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    std::string name;
    call_result r = call(conn, selk::proc_host_name, xdr_routine(selk::xdr_address), &address,
                         xdr_routine(selk::xdr_group_name), &name, inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    result["name"] = name;
    if (!inv.json) std::cout << client::dotted(address) << ": " << name << "\n";
    return client::finish(program_name, inv.json, result, exit_ok, "");
}

// ---------------------------------------------------------------- shares and locks

bool parse_mode(const std::string &text, int &mode) {
    static const std::pair<const char *, int> names[] = {
        {"deny-none", 0}, {"deny-read", 1}, {"deny-write", 2}, {"deny-all", 3}, {"deny-read-write", 3},
        {"compat", 4}, {"compatibility", 4}};
    for (const auto &n : names)
        if (text == n.first) {
            mode = n.second;
            return true;
        }
    long long v = 0;
    if (!client::read_number(text, -2147483648LL, 2147483647LL, v)) return false;
    mode = static_cast<int>(v);
    return true;
}

bool parse_access(const std::string &text, int &access) {
    static const std::pair<const char *, int> names[] = {{"read", 1}, {"write", 2}, {"read-write", 3}, {"rw", 3}};
    for (const auto &n : names)
        if (text == n.first) {
            access = n.second;
            return true;
        }
    long long v = 0;
    if (!client::read_number(text, -2147483648LL, 2147483647LL, v)) return false;
    access = static_cast<int>(v);
    return true;
}

const char *access_name(int access) {
    switch (access) {
    case 1: return "read";
    case 2: return "write";
    case 3: return "read-write";
    // Reached for numbers that parse_access let through without a name, such as 0 or 7.
    default: return "?";
    }
}

// A new value for each run keeps a request from being answered as a replay of the owner's previous
// one, except by rare chance. The conversion to int may give a negative cookie, which is as good
// as any other.
int random_cookie() {
    std::random_device rd;
    return static_cast<int>(rd());
}

// The common part of shares and locks: owner, cookie and file handle
// (given in hexadecimal, or the spool area's own handle).
bool lock_common(invocation &inv, connection &conn, json &result, int &status, std::string &owner, int &cookie,
                 std::string &handle) {
    owner = inv.args.positional[0];
    if (owner.size() > selk::bound_owner) {
        status = usage_error(inv, "the owner name is longer than 17 characters");
        return false;
    }
    cookie = random_cookie();
    if (inv.args.has("cookie")) {
        long long c = 0;
        if (!client::read_number(inv.args.get("cookie"), -2147483648LL, 4294967295LL, c)) {
            status = usage_error(inv, "--cookie needs a 32-bit number");
            return false;
        }
        cookie = static_cast<int>(static_cast<unsigned>(c));
    }
    if (inv.args.has("handle")) {
        if (!selk::from_hex(inv.args.get("handle"), handle) || handle.size() > selk::handle_size) {
            status = usage_error(inv, "--handle needs up to 64 hexadecimal digits");
            return false;
        }
    }
    result["owner"] = owner;
    result["cookie"] = cookie;
    if (!open(inv, conn, result, status)) return false;
    if (!inv.args.has("handle")) {
        int st = fetch_handle(inv, conn, result, handle);
        if (st != exit_ok) {
            status = st == exit_refused
                         ? client::finish(program_name, inv.json, result, exit_refused, "no spool area handle")
                         : st;
            return false;
        }
    }
    result["handle"] = selk::to_hex(handle);
    return true;
}

int share_call(invocation &inv, unsigned long proc, const char *command) {
    json result = base_result(inv, command);
    selk::share_args args;
    if (!inv.args.has("mode") || !inv.args.has("access"))
        return usage_error(inv, std::string(command) + " needs --mode and --access");
    if (!parse_mode(inv.args.get("mode"), args.mode)) return usage_error(inv, "unknown mode " + inv.args.get("mode"));
    if (!parse_access(inv.args.get("access"), args.access))
        return usage_error(inv, "unknown access " + inv.args.get("access"));
    connection conn;
    int status;
    if (!lock_common(inv, conn, result, status, args.owner, args.cookie, args.handle)) return status;
    result["mode"] = args.mode;
    result["access"] = args.access;
    selk::share_reply reply;
    call_result r = call(conn, proc, xdr_routine(selk::xdr_share_args), &args, xdr_routine(selk::xdr_share_reply),
                         &reply, inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    result["stat"] = reply.stat;
    result["reply_cookie"] = reply.cookie;
    result["sequence"] = reply.sequence;
    bool granted = reply.stat == 0;
    result["status"] = granted ? "granted" : "refused";
    if (!inv.json) {
        std::cout << (proc == selk::proc_share ? "share " : "unshare ") << "(" << selk::share_mode_name(args.mode)
                  << ", access " << access_name(args.access) << ") for " << args.owner << ": "
                  << (granted ? (proc == selk::proc_share ? "granted" : "done") : "refused") << " (cookie "
                  << reply.cookie << ", sequence " << reply.sequence << ")\n";
    }
    return client::finish(program_name, inv.json, result, granted ? exit_ok : exit_refused, "");
}

int cmd_share(invocation &inv) { return share_call(inv, selk::proc_share, "share"); }
int cmd_unshare(invocation &inv) { return share_call(inv, selk::proc_unshare, "unshare"); }

int lock_call(invocation &inv, unsigned long proc, const char *command) {
    json result = base_result(inv, command);
    selk::lock_args args;
    long long off = 0, len = 0;
    if (!inv.args.has("offset") || !inv.args.has("length"))
        return usage_error(inv, std::string(command) + " needs --offset and --length");
    if (!client::read_number(inv.args.get("offset"), 0, 4294967295LL, off) ||
        !client::read_number(inv.args.get("length"), 0, 4294967295LL, len))
        return usage_error(inv, "--offset and --length need numbers from 0 to 4294967295");
    args.offset = static_cast<std::uint32_t>(off);
    args.length = static_cast<std::uint32_t>(len);
    connection conn;
    int status;
    if (!lock_common(inv, conn, result, status, args.owner, args.cookie, args.handle)) return status;
    result["offset"] = static_cast<unsigned>(args.offset);
    result["length"] = static_cast<unsigned>(args.length);
    selk::lock_reply reply;
    call_result r = call(conn, proc,
                         xdr_routine(proc == selk::proc_lock ? selk::xdr_lock_args : selk::xdr_unlock_args), &args,
                         xdr_routine(selk::xdr_lock_reply), &reply, inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    bool granted = reply.stat == 0;
    result["stat"] = reply.stat;
    result["reply_cookie"] = reply.cookie;
    result["status"] = granted ? "granted" : "refused";
    if (!inv.json)
        std::cout << command << " " << args.offset << "+" << args.length << " for " << args.owner << ": "
                  << (granted ? (proc == selk::proc_lock ? "granted" : "done") : "refused") << " (cookie "
                  << reply.cookie << ")\n";
    return client::finish(program_name, inv.json, result, granted ? exit_ok : exit_refused, "");
}

int cmd_lock(invocation &inv) { return lock_call(inv, selk::proc_lock, "lock"); }
int cmd_unlock(invocation &inv) { return lock_call(inv, selk::proc_unlock, "unlock"); }

int cmd_remove_owner(invocation &inv) {
    json result = base_result(inv, "remove-owner");
    std::string owner = inv.args.positional[0];
    if (owner.size() > selk::bound_owner) return usage_error(inv, "the owner name is longer than 17 characters");
    result["owner"] = owner;
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    call_result r = call(conn, selk::proc_remove_owner, xdr_routine(selk::xdr_owner), &owner, nothing(), nullptr,
                         inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    if (!inv.json) std::cout << "everything of " << owner << " released\n";
    return client::finish(program_name, inv.json, result, exit_ok, "");
}

}  // namespace

int main(int argc, char **argv) {
    using client::command;
    using client::option_spec;
    const option_spec handle_opt{"handle", 0, "HEX",
                                 "the file's NFS handle in hexadecimal (default: the spool area's handle, asked for "
                                 "first)"};
    const option_spec share_opts[] = {
        {"mode", 0, "MODE", "deny mode: 0 deny-none, 1 deny-read, 2 deny-write, 3 deny-all, 4 compat"},
        {"access", 0, "ACCESS", "1 read, 2 write, 3 read-write"},
        handle_opt,
        {"cookie", 0, "N",
         "request identifier (default: a random one); a request with the owner's previous cookie is answered as "
         "a replay"},
    };
    const option_spec lock_opts[] = {
        {"offset", 0, "N", "first byte of the range"},
        {"length", 0, "N", "number of bytes"},
        handle_opt,
        {"cookie", 0, "N", "request identifier (default: a random one)"},
    };
    const std::vector<option_spec> share(std::begin(share_opts), std::end(share_opts));
    const std::vector<option_spec> lock(std::begin(lock_opts), std::end(lock_opts));
    std::vector<command> commands = {
        {"ping", "", "call the null procedure", "", {}, cmd_ping, 0, 0},
        {"handle", "", "show the spool area's NFS file handle", "", {}, cmd_handle, 0, 0},
        {"auth", "USER", "check a user's name and password and show the identity handed out",
         "The password is read from --password-file FILE (\"-\" for standard input),\n"
         "from the terminal without echo, or from standard input.\n",
         {{"printer", 0, "NAME", "ask as a printer request for this printer"},
          {"device", 0, "NAME", "device named in a plain login request"},
          {"type", 0, "N", "request type to send (3 printer, 1 plain login)"},
          {"server-address", 0, "ADDR", "server address to name (default: the address called)"},
          {"password-file", 0, "FILE", "where to read the password"}},
         cmd_auth, 1, 1},
        {"print", "PRINTER NAME.NNN", "print a spool file that is in the spool area",
         "NAME is the base name (at most 8 characters), NNN the extension number.\n"
         "The server answers before it looks for the file.\n",
         {}, cmd_print, 2, 2},
        {"gid", "GROUP", "look up a group's id", "", {}, cmd_gid, 1, 1},
        {"groups", "GID...", "look up the names of up to 16 group ids", "", {}, cmd_groups, 1, 16},
        {"users", "UID...", "look up the names of up to 16 user ids", "", {}, cmd_users, 1, 16},
        {"hostname", "ADDRESS", "look up the host name of an IPv4 address", "", {}, cmd_hostname, 1, 1},
        {"share", "OWNER --mode M --access A", "take a DOS share reservation", "", share, cmd_share, 1, 1},
        {"unshare", "OWNER --mode M --access A", "release a DOS share reservation", "", share, cmd_unshare, 1, 1},
        {"lock", "OWNER --offset N --length N", "take a byte-range lock", "", lock, cmd_lock, 1, 1},
        {"unlock", "OWNER --offset N --length N", "release a byte-range lock (the exact range taken)", "", lock,
         cmd_unlock, 1, 1},
        {"remove-owner", "OWNER", "release every share and lock of an owner", "", {}, cmd_remove_owner, 1, 1},
        {"check", "--spool DIR", "look at what selkd needs of this host, changing nothing",
         "Checks rpcbind, the /etc/rpc name, the registration and its answer to the\n"
         "null procedure, the host's own name, the mount daemon's MOUNT version 1\n"
         "MNT of DIR and its EXPORT list, DIR's owner and mode, the printcap, lp and\n"
         "the lock dump path; with -H another host, only what can be asked over the\n"
         "network. Exit status 0 when every check passed, 1 when any failed.\n",
         {{"spool", 0, "DIR", "the spool area's mount point, as selkd is given it"}}, selk::cmd_check, 0, 0},
        {"dump", "[FILE]", "show the server's lock dump file as a table",
         "FILE defaults to " CLIENT_SELK_LOCK_DUMP ".\n",
         {{"signal", 0, "PID",
           "first ask the server (process PID) for a new dump with SIGUSR1 and wait for it (up to the time-out)"}},
         selk::cmd_dump, 0, 1},
    };
    client::program_info info{program_name,
                              PCS_VERSION,
                              "Checks a PC authentication, print and lock server (RPC program 788585389) "
                              "the way a PC uses it.",
                              "server to ask (default localhost); the service is UDP only",
                              false,
                              {}};
    return client::run_cli(info, commands, argc, argv);
}
