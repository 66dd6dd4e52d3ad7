// What both clients share: outcome names, the JSON text of reports, the
// portmapper look-up and client handle, calls, passwords and addresses.
#include "client_common.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

namespace client {

// Sets up RPC connections, makes calls over them and turns each result into an exit status, a
// message and a report. connect_service asks the host's portmapper for a port and returns a
// connection that owns the client handle; call then sends one procedure through that handle and
// sorts the RPC outcome into a call_result. Since call uses the handle as it is, a connection with
// a null handle must not reach it. open_service joins the set-up to the report, and finish ends a
// command by printing the result and handing its status back.
const char *outcome_name(int status) {
    switch (status) {
    case exit_ok: return "ok";
    case exit_refused: return "refused";
    case exit_no_answer: return "no_answer";
    case exit_usage: return "usage";
    default: return "error";
    }
}

// ---------------------------------------------------------------- JSON

namespace {

// Each byte as the character of the same number: Latin-1 written as UTF-8.
std::string latin1_as_utf8(const std::string &s) {
    std::string out;
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and pass
    // the test below as ASCII. Byte 0xE9 becomes 0xC3 0xA9, from 0xC0 | 3 and 0x80 | 0x29.
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Replaces every text of the value that the library will not write as
// UTF-8 by its Latin-1 reading.
void make_utf8(json &value) {
    if (value.is_string()) {
        // A trial dump serves as the UTF-8 test, because the library throws type_error on a text
        // it cannot write. The text is then converted as a whole, so valid sequences beside a
        // stray byte are read as Latin-1 too.
        try {
            (void)json(value.get_ref<const std::string &>()).dump();
        } catch (const json::type_error &) {
            value = latin1_as_utf8(value.get_ref<const std::string &>());
        }
        return;
    }
    // Goes down into arrays and objects by reference, so members change in place. Only values are
    // visited; the keys of an object stay as they are.
    if (value.is_structured())
        for (auto &member : value) make_utf8(member);
}

}  // namespace

std::string json_text(const json &value) {
    try {
        return value.dump();
    } catch (const json::type_error &) {
        json copy = value;
        make_utf8(copy);
        // make_utf8 leaves object keys alone, so a key that is not UTF-8 could still throw here;
        // the replace handler writes a replacement character for it instead.
        return copy.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

// ---------------------------------------------------------------- transport

connection::connection(connection &&other) noexcept
    : handle(other.handle), server(other.server), server_address(other.server_address),
      port(other.port), error(std::move(other.error)), status(other.status) {
    // Ownership moves with the pointer. Left set, it would be destroyed a second time by the other
    // object's destructor.
    other.handle = nullptr;
}

connection &connection::operator=(connection &&other) noexcept {
    // Without this test, assigning a connection to itself would destroy the handle it is meant to
    // keep. Otherwise the old handle is released first, so a connection can be used again for
    // another service.
    if (this != &other) {
        if (handle) clnt_destroy(handle);
        handle = other.handle;
        other.handle = nullptr;
        server = other.server;
        server_address = other.server_address;
        port = other.port;
        error = std::move(other.error);
        status = other.status;
    }
    return *this;
}

connection::~connection() {
    if (handle) clnt_destroy(handle);
}

namespace {

// Portmapper version 2 GETPORT: program, version, protocol, port (unused).
struct pmap_query {
    unsigned prog, vers, prot, port;
};

bool_t xdr_pmap_query(XDR *xdrs, pmap_query *q) {
    // The order of these fields is their order on the wire, four 32-bit words. The same routine
    // serves encoding and decoding, and stops at the first word that fails.
    return xdr_u_int(xdrs, &q->prog) && xdr_u_int(xdrs, &q->vers) && xdr_u_int(xdrs, &q->prot) &&
           xdr_u_int(xdrs, &q->port);
}

bool_t xdr_pmap_port(XDR *xdrs, unsigned *port) { return xdr_u_int(xdrs, port); }

// These numbers are fixed by the portmapper protocol, which is why the portmapper can be reached
// without a look-up of its own.
const unsigned pmap_program = 100000;
const unsigned pmap_version = 2;
const unsigned pmap_getport = 3;
const unsigned short pmap_port = 111;

// Decides between two exit statuses in call: the outcomes listed here become exit_no_answer,
// everything else, such as an authentication error or an undecodable reply, becomes exit_error.
bool is_no_answer(enum clnt_stat s) {
    switch (s) {
    case RPC_TIMEDOUT:
    case RPC_CANTSEND:
    case RPC_CANTRECV:
    case RPC_UNKNOWNHOST:
    case RPC_UNKNOWNPROTO:
    case RPC_UNKNOWNADDR:
    case RPC_PROGNOTREGISTERED:
    case RPC_PMAPFAILURE:
    case RPC_N2AXLATEFAILURE:
        return true;
    default:
        return false;
    }
}

std::string rpc_text(enum clnt_stat s) {
    const char *t = clnt_sperrno(s);
    std::string out = t ? t : "RPC failure";
    // clnt_sperrno gives "RPC: Timed out"; keep the reason alone.
    if (out.rfind("RPC: ", 0) == 0) out = out.substr(5);
    return out;
}

}  // namespace

bool resolve_ipv4(const std::string &text, std::uint32_t &address) {
    in_addr a{};
    if (inet_aton(text.c_str(), &a)) {
        address = ntohl(a.s_addr);
        return true;
    }
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid. Of several
    // addresses, the first one is taken.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    address = ntohl(reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return true;
}

std::string dotted(std::uint32_t address) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    return buf;
}

// Works in two stages, the portmapper query and then the handle for the service itself. Each
// failure returns early with a null handle, a status and a reason, so callers test the handle.
connection connect_service(const connection_options &opts, unsigned long program,
                           unsigned long version) {
    connection conn;
    if (!resolve_ipv4(opts.host, conn.server_address)) {
        conn.status = exit_no_answer;
        conn.error = "unknown host " + opts.host;
        return conn;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(conn.server_address);

    // Ask the portmapper on the server for the port.
    addr.sin_port = htons(pmap_port);
    // RPC_ANYSOCK lets the library open a socket of its own, which clnt_destroy then closes along
    // with the handle.
    int sock = RPC_ANYSOCK;
    CLIENT *pm = clntudp_create(&addr, pmap_program, pmap_version, retry_interval(opts.timeout_seconds),
                                &sock);
    if (!pm) {
        conn.status = exit_no_answer;
        conn.error = "cannot reach the portmapper of " + opts.host + ": " +
                     rpc_text(rpc_createerr.cf_stat);
        return conn;
    }
    pmap_query q{static_cast<unsigned>(program), static_cast<unsigned>(version),
                 static_cast<unsigned>(opts.tcp ? IPPROTO_TCP : IPPROTO_UDP), 0};
    unsigned port = 0;
    enum clnt_stat st = clnt_call(pm, pmap_getport, xdr_routine(xdr_pmap_query),
                                  reinterpret_cast<char *>(&q), xdr_routine(xdr_pmap_port),
                                  reinterpret_cast<char *>(&port), seconds(opts.timeout_seconds));
    // The error details live in the handle, so they must be copied out before clnt_destroy frees
    // it.
    rpc_err pm_err{};
    clnt_geterr(pm, &pm_err);
    clnt_destroy(pm);
    if (st != RPC_SUCCESS) {
        conn.status = exit_no_answer;
        conn.error = "no answer from the portmapper of " + opts.host + ": " + rpc_text(st);
        if ((st == RPC_CANTRECV || st == RPC_CANTSEND) && pm_err.re_errno != 0)
            conn.error += std::string(" (") + std::strerror(pm_err.re_errno) + ")";
        return conn;
    }
    // The portmapper answers 0 for a program that is not registered. Values above 65535 are turned
    // away because the cast to 16 bits below would wrap them: 65537 would become port 1.
    if (port == 0 || port > 65535) {
        conn.status = exit_no_answer;
        conn.error = "program " + std::to_string(program) + " version " + std::to_string(version) +
                     " is not registered on " + (opts.tcp ? "tcp" : "udp") + " at " + opts.host;
        return conn;
    }
    conn.port = port;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    conn.server = addr;
    // The first clntudp_create stored its descriptor here, and that socket went with pm. Without
    // the reset, the new handle would be given a closed descriptor.
    sock = RPC_ANYSOCK;
    if (opts.tcp) {
        // The two zeros choose the library's default buffer sizes. As the port in addr is already
        // set, neither create call asks the portmapper again.
        conn.handle = clnttcp_create(&addr, program, version, &sock, 0, 0);
    } else {
        conn.handle = clntudp_create(&addr, program, version, retry_interval(opts.timeout_seconds),
                                     &sock);
    }
    if (!conn.handle) {
        conn.status = exit_no_answer;
        conn.error = std::string("cannot reach the service on ") + (opts.tcp ? "tcp" : "udp") +
                     " port " + std::to_string(port) + ": " + rpc_text(rpc_createerr.cf_stat);
        if (rpc_createerr.cf_error.re_errno != 0) {
            conn.error += std::string(" (") + std::strerror(rpc_createerr.cf_error.re_errno) + ")";
        }
        return conn;
    }
    return conn;
}

call_result call(connection &conn, unsigned long procedure, xdrproc_t encode, const void *args,
                 xdrproc_t decode, void *result, int timeout_seconds) {
    call_result r;
    // The library takes a plain char pointer even for arguments that are only encoded, hence the
    // const_cast; the encode routine must leave them unchanged.
    r.rpc = clnt_call(conn.handle, procedure, encode, const_cast<char *>(static_cast<const char *>(args)),
                      decode, static_cast<char *>(result), seconds(timeout_seconds));
    if (r.rpc == RPC_SUCCESS) return r;
    r.status = is_no_answer(r.rpc) ? exit_no_answer : exit_error;
    r.error = rpc_text(r.rpc);
    if (r.rpc == RPC_TIMEDOUT) {
        r.error = "no answer within " + std::to_string(timeout_seconds) + " s";
    } else if (r.rpc == RPC_CANTRECV || r.rpc == RPC_CANTSEND) {
        rpc_err e{};
        // For a failed send or receive the handle still holds the system error of this call, which
        // says more than the RPC text alone, for example that the connection was refused.
        clnt_geterr(conn.handle, &e);
        if (e.re_errno != 0) r.error += std::string(" (") + std::strerror(e.re_errno) + ")";
    }
    return r;
}

bool_t xdr_nothing(XDR *, void *) { return TRUE; }

// ---------------------------------------------------------------- misc

std::string local_system_name() {
    // Zero-filled, with one byte held back from gethostname, so the name ends in a null byte even
    // if it was cut short.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "pc";
    std::string name = buf;
    auto dot = name.find('.');
    // "pc7.example.org" gives "pc7". A dot in first place is not cut at, since that would leave an
    // empty name.
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return name.empty() ? "pc" : name;
}

void wipe(std::string &secret) {
    // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
    // not read again. Only the current size is overwritten, so call this before the text is
    // shortened.
    volatile char *p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

static bool read_line(std::FILE *f, std::string &line) {
    line.clear();
    int c;
    // Tells an empty line from the end of input: a lone newline returns true with an empty text,
    // no byte at all returns false. "abc\r\n" gives "abc".
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        line += static_cast<char>(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

bool read_password(const std::string &file, const std::string &prompt, std::string &password,
                   std::string &error) {
    if (!file.empty() && file != "-") {
        std::FILE *f = std::fopen(file.c_str(), "r");
        if (!f) {
            error = "cannot read password file " + file + ": " + std::strerror(errno);
            return false;
        }
        bool got = read_line(f, password);
        std::fclose(f);
        if (!got) {
            error = "password file " + file + " is empty";
            return false;
        }
        return true;
    }
    // The terminal is asked only when no file was named and standard input is a terminal. "-",
    // piped input and a /dev/tty that does not open all end at the read from standard input below.
    if (file.empty() && isatty(STDIN_FILENO)) {
        std::FILE *tty = std::fopen("/dev/tty", "r+");
        if (tty) {
            int fd = fileno(tty);
            termios old{};
            bool have_term = tcgetattr(fd, &old) == 0;
            if (have_term) {
                termios quiet = old;
                quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
                // TCSAFLUSH also discards what was typed before echo went off, so it does not
                // become part of the password.
                tcsetattr(fd, TCSAFLUSH, &quiet);
            }
            std::fputs(prompt.c_str(), tty);
            std::fflush(tty);
            bool got = read_line(tty, password);
            // Echo comes back before any return, or the user's shell would be left without it. The
            // newline that follows stands in for the Enter that was not shown.
            if (have_term) tcsetattr(fd, TCSAFLUSH, &old);
            std::fputs("\n", tty);
            std::fclose(tty);
            if (!got) {
                error = "no password given";
                return false;
            }
            return true;
        }
    }
    if (!read_line(stdin, password)) {
        error = "no password on standard input";
        return false;
    }
    return true;
}

int finish(const char *program, bool as_json, json &result, int status, const std::string &error) {
    if (as_json) {
        result["outcome"] = outcome_name(status);
        if (!error.empty()) result["error"] = error;
        std::cout << json_text(result) << std::endl;
    } else if (!error.empty()) {
        std::cerr << program << ": " << error << std::endl;
    }
    return status;
}

timeval seconds(int s) {
    timeval tv{};
    tv.tv_sec = s;
    return tv;
}

timeval retry_interval(int timeout) {
    timeval tv{};
    // The interval must be shorter than the whole time-out for a lost datagram to be sent again: a
    // time-out of 1 s resends after 0.5 s, one of 5 s every second.
    if (timeout <= 1) {
        tv.tv_usec = 500000;
    } else {
        tv.tv_sec = 1;
    }
    return tv;
}

bool open_service(const char *program_name, const connection_options &opts, bool as_json,
                  unsigned long program, unsigned long version, connection &conn, json &result,
                  int &status) {
    // Move assignment releases any handle that conn held before.
    conn = connect_service(opts, program, version);
    if (conn.handle) {
        result["address"] = dotted(conn.server_address);
        result["port"] = conn.port;
        return true;
    }
    // The failure is already printed when this returns false, so the caller only has to return
    // status; calling finish again would report it twice.
    status = finish(program_name, as_json, result, conn.status, conn.error);
    return false;
}

}  // namespace client
