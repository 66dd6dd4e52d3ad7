/*
 * Holds what the commands of both clients share: building JSON output, parsing options and
 * numbers, reaching an RPC service, and reading a password. A command usually goes through
 * open_service, which asks the server's portmapper for the port and connects to it, then makes its
 * requests with call, and ends with finish, which prints the outcome and passes the exit status
 * on. Failures travel as a status and a text in connection and call_result, not as exceptions.
 * Addresses are kept in host byte order and swapped only where they enter or leave a socket
 * structure.
 */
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

const char *outcome_name(int status) {
    switch (status) {
    case exit_ok: return "ok";
    case exit_refused: return "refused";
    case exit_no_answer: return "no_answer";
    case exit_usage: return "usage";
    // Covers exit_error and any status without a name of its own.
    default: return "error";
    }
}

// ---------------------------------------------------------------- JSON

json json::object() {
    // Objects and arrays keep their members as finished JSON text. The scalar factories below
    // store their text in raw_ instead, and text() returns that unchanged.
    json j;
    j.kind_ = k_object;
    return j;
}

json json::array() {
    json j;
    j.kind_ = k_array;
    return j;
}

json json::string(const std::string &s) {
    json j;
    j.raw_ = json_quote(s);
    return j;
}

json json::number(long long v) {
    json j;
    j.raw_ = std::to_string(v);
    return j;
}

json json::unsigned_number(unsigned long long v) {
    json j;
    j.raw_ = std::to_string(v);
    return j;
}

json json::boolean(bool b) {
    json j;
    j.raw_ = b ? "true" : "false";
    return j;
}

json json::null() {
    json j;
    j.raw_ = "null";
    return j;
}

// The value is turned into text at once, so changing it afterwards has no effect on this object;
// nested objects must be complete before they are set. A key that exists already keeps its place
// and gets the new value.
json &json::set(const std::string &key, const json &value) {
    for (auto &m : members_) {
        if (m.first == key) {
            m.second = value.text();
            return *this;
        }
    }
    members_.emplace_back(key, value.text());
    return *this;
}

json &json::set(const std::string &key, const std::string &value) { return set(key, string(value)); }
// Without this overload a string literal would go to the bool one, because C++ prefers the
// built-in conversion from pointer to bool over building a std::string.
json &json::set(const std::string &key, const char *value) { return set(key, string(value)); }
json &json::set(const std::string &key, long long value) { return set(key, number(value)); }
json &json::set(const std::string &key, int value) { return set(key, number(value)); }
json &json::set(const std::string &key, unsigned value) { return set(key, unsigned_number(value)); }
json &json::set(const std::string &key, bool value) { return set(key, boolean(value)); }

json &json::push(const json &value) {
    // Array elements share the member list with objects. Their key is left empty, and text() does
    // not print it for an array.
    members_.emplace_back(std::string(), value.text());
    return *this;
}

std::string json::text() const {
    if (kind_ == k_raw) return raw_;
    std::string out(1, kind_ == k_object ? '{' : '[');
    bool first = true;
    // Members are written in the order they were added and need no further quoting, since they
    // were rendered when set or pushed.
    for (const auto &m : members_) {
        if (!first) out += ',';
        first = false;
        if (kind_ == k_object) {
            out += json_quote(m.first);
            out += ':';
        }
        out += m.second;
    }
    out += kind_ == k_object ? '}' : ']';
    return out;
}

// Length of a valid UTF-8 sequence starting at s[i], or 0.
static size_t utf8_length(const std::string &s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned min;
    unsigned cp;
    // The first byte gives the length, the leading bits of the code point and the smallest value
    // allowed for that length. C0 and C1 are left out because they could only begin overlong
    // forms, F5 and above because they lie beyond 10FFFF.
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the string is invalid; this test also keeps the loop below
    // inside the string.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        // Each following byte adds six bits. For C3 A9 the start value is 3, and 3 shifted by six
        // with 29 hex added gives E9, above the minimum of 80.
        cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects longer forms than needed, such as E0 80 80, which gives 0 although three bytes start
    // at 800 hex, and the surrogate range: ED A0 80 would give D800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Returns the string with its quotes. Whatever bytes come in, the result is valid UTF-8, so names
// from a server in another encoding cannot break the JSON.
std::string json_quote(const std::string &s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char buf[8];
        // Each continue moves the surrounding for loop on to the next byte; only bytes without a
        // short escape reach the tests below.
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (size_t n = utf8_length(s, i)) {
            out.append(s, i, n);
            // Skips the rest of the copied sequence; one is subtracted because the loop adds one
            // itself.
            i += n - 1;
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
    }
    out += '"';
    return out;
}

// ---------------------------------------------------------------- command line

std::string parsed_args::get(const std::string &name, const std::string &fallback) const {
    // The fallback is used only when the option was not given. An option given with an empty value
    // returns that empty value.
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
}

// Sorts the arguments from index first onwards into options and positional ones. Parsing stops at
// the first error, which leaves the values read so far in place, so a caller has to look at error
// before using the rest.
parsed_args parse_args(int argc, char **argv, int first, const std::vector<option_def> &defs) {
    parsed_args out;
    bool options_done = false;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        // A lone "-" and an empty argument are positional, as is everything behind "--".
        if (options_done || a.size() < 2 || a[0] != '-') {
            out.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        const option_def *option = nullptr;
        std::string inline_value;
        bool has_inline = false;
        if (a[1] == '-') {
            std::string name = a.substr(2);
            // The split is at the first equals sign, so a value may contain more of them:
            // "--host=a=b" gives the value "a=b".
            auto eq = name.find('=');
            if (eq != std::string::npos) {
                inline_value = name.substr(eq + 1);
                name = name.substr(0, eq);
                has_inline = true;
            }
            // The loop does not stop at a match, so the last definition with the name wins.
            // run_cli builds on this by putting a command's options behind the global ones.
            for (const auto &s : defs)
                if (name == s.name) option = &s;
        } else {
            // A short option must be an argument of its own. "-t5" is neither split nor taken as a
            // group, and ends as an unknown option.
            if (a.size() == 2)
                for (const auto &s : defs)
                    if (s.short_name != 0 && a[1] == s.short_name) option = &s;
            // Otherwise a negative number is a positional argument (ids may
            // be negative).
            bool numeric = true;
            for (size_t k = 1; k < a.size(); ++k)
                if (a[k] < '0' || a[k] > '9') numeric = false;
            // A defined option goes first, so "-5" is an option if one has the short name 5 and
            // otherwise a positional number. Digits only: "-0x5" is not taken as a number.
            if (!option && numeric) {
                out.positional.push_back(a);
                continue;
            }
        }
        if (!option) {
            out.error = "unknown option " + a;
            return out;
        }
        if (option->takes_value) {
            if (has_inline) {
                out.values[option->name] = inline_value;
            } else if (i + 1 < argc) {
                // The next argument is taken whatever it looks like, so "-t -5" stores "-5" and
                // leaves it to the caller to reject it. If an option is repeated, the last value
                // stays.
                out.values[option->name] = argv[++i];
            } else {
                out.error = "option " + a + " needs a value";
                return out;
            }
        } else {
            if (has_inline) {
                out.error = "option --" + std::string(option->name) + " takes no value";
                return out;
            }
            // A switch is recorded by its key alone; the empty value only marks it as present.
            out.values[option->name] = "";
        }
    }
    return out;
}

// Decimal, or hexadecimal behind "0x" (a leading zero does not mean octal).
static int number_base(const std::string &text) {
    // Steps over a sign, so "-0x10" is found to be hexadecimal. The index is 1 only if the text
    // has a character, which keeps compare within its allowed range. "010" gets base 10 and means
    // ten.
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    return text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0 ? 16 : 10;
}

bool parse_long(const std::string &text, long long min, long long max, long long &out) {
    if (text.empty()) return false;
    // strtoll sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, number_base(text));
    // The whole text must have been used. "12x" stops at the x, and a bare "0x" is read as 0 with
    // the x left over, so both are refused. out is not touched on failure.
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

bool parse_ulong(const std::string &text, unsigned long long max, unsigned long long &out) {
    // strtoull accepts a minus sign and wraps the result, so "-1" would come out as the largest
    // number. Signs are therefore refused before converting.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, number_base(text));
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

// ---------------------------------------------------------------- transport

connection::connection(connection &&other) noexcept
    : handle(other.handle), server(other.server), server_address(other.server_address),
      port(other.port), error(std::move(other.error)), status(other.status) {
    // The handle has one owner. Clearing it in the source keeps its destructor from destroying the
    // client a second time.
    other.handle = nullptr;
}

connection &connection::operator=(connection &&other) noexcept {
    if (this != &other) {
        // The client held so far is released before the new one is taken over. The test for
        // self-assignment is needed, as otherwise the handle would be destroyed and then kept.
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
    // A connection that failed or was moved from has no handle and needs no release.
    if (handle) clnt_destroy(handle);
}

namespace {

// Portmapper version 2 GETPORT: program, version, protocol, port (unused).
struct pmap_query {
    // The fields are encoded in this order, which is the order the portmapper expects.
    unsigned prog, vers, prot, port;
};

bool_t xdr_pmap_query(XDR *xdrs, pmap_query *q) {
    return xdr_u_int(xdrs, &q->prog) && xdr_u_int(xdrs, &q->vers) && xdr_u_int(xdrs, &q->prot) &&
           xdr_u_int(xdrs, &q->port);
}

bool_t xdr_pmap_port(XDR *xdrs, unsigned *port) { return xdr_u_int(xdrs, port); }

const unsigned pmap_program = 100000;
const unsigned pmap_version = 2;
const unsigned pmap_getport = 3;
const unsigned short pmap_port = 111;

// Separates the statuses where the service was not reached or gave no reply, which end in
// exit_no_answer, from those such as a refused credential or an unknown procedure, where the
// server did reply and exit_error applies.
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
    // Numeric addresses are tried first and need no name service. inet_aton also takes short
    // forms, so "127.1" means 127.0.0.1.
    if (inet_aton(text.c_str(), &a)) {
        address = ntohl(a.s_addr);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo would list the same address once for each type. Only the
    // first result is used anyway.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    address = ntohl(reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return true;
}

std::string dotted(std::uint32_t address) {
    char buf[32];
    // Expects host order: 7F000001 hex is shifted and masked into 127, 0, 0 and 1.
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    return buf;
}

connection connect_service(const connection_options &opts, unsigned long program,
                           unsigned long version) {
    // The outcome is read from the handle: null means failure, and then status and error are
    // filled in. Each failing step returns at once, so the text names the step that went wrong.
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
    int sock = RPC_ANYSOCK;
    // The portmapper is always asked over UDP; opts.tcp decides only which protocol the query is
    // about and how the service itself is reached.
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
    rpc_err pm_err{};
    // The error is copied out before clnt_destroy frees the client that holds it. It is used below
    // only if sending or receiving failed.
    clnt_geterr(pm, &pm_err);
    clnt_destroy(pm);
    if (st != RPC_SUCCESS) {
        conn.status = exit_no_answer;
        conn.error = "no answer from the portmapper of " + opts.host + ": " + rpc_text(st);
        if ((st == RPC_CANTRECV || st == RPC_CANTSEND) && pm_err.re_errno != 0)
            conn.error += std::string(" (") + std::strerror(pm_err.re_errno) + ")";
        return conn;
    }
    // The portmapper answers 0 for a program it does not know, so a successful call can still mean
    // that nothing is there. Values above 65535 are refused because the cast below would cut them
    // to another port: 65647 would become 111.
    if (port == 0 || port > 65535) {
        conn.status = exit_no_answer;
        conn.error = "program " + std::to_string(program) + " version " + std::to_string(version) +
                     " is not registered on " + (opts.tcp ? "tcp" : "udp") + " at " + opts.host;
        return conn;
    }
    conn.port = port;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    conn.server = addr;
    // The first create stored its own descriptor in sock, and clnt_destroy has closed it. Without
    // the reset the new client would try to use that closed descriptor.
    sock = RPC_ANYSOCK;
    if (opts.tcp) {
        // The port in addr is not 0, so the library connects to it directly and does not ask the
        // portmapper again.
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
    // The connection must have a handle, which open_service returning true ensures. clnt_call
    // takes the argument as a plain char pointer, hence the casts that also drop const.
    r.rpc = clnt_call(conn.handle, procedure, encode, const_cast<char *>(static_cast<const char *>(args)),
                      decode, static_cast<char *>(result), seconds(timeout_seconds));
    if (r.rpc == RPC_SUCCESS) return r;
    r.status = is_no_answer(r.rpc) ? exit_no_answer : exit_error;
    r.error = rpc_text(r.rpc);
    // A time-out is worded with the number of seconds waited, since the library's text does not
    // give it.
    if (r.rpc == RPC_TIMEDOUT) {
        r.error = "no answer within " + std::to_string(timeout_seconds) + " s";
    } else if (r.rpc == RPC_CANTRECV || r.rpc == RPC_CANTSEND) {
        rpc_err e{};
        clnt_geterr(conn.handle, &e);
        if (e.re_errno != 0) r.error += std::string(" (") + std::strerror(e.re_errno) + ")";
    }
    return r;
}

// Stands in for an empty argument or result. It moves no bytes and ignores both pointers, so the
// data pointer passed with it may be null.
bool_t xdr_nothing(XDR *, void *) { return TRUE; }

// ---------------------------------------------------------------- misc

std::string local_system_name() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "pc";
    std::string name = buf;
    auto dot = name.find('.');
    // Keeps the part before the first dot: "alpha.lan" becomes "alpha". A name that begins with a
    // dot is left whole, since cutting it would leave nothing.
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return name.empty() ? "pc" : name;
}

void wipe(std::string &secret) {
    // Writing through a volatile pointer keeps the compiler from dropping the zeros as useless
    // before clear(), which by itself only resets the length. The loop must come first, because
    // after clear() the size is 0.
    volatile char *p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

static bool read_line(std::FILE *f, std::string &line) {
    line.clear();
    int c;
    // Tells an empty line from the end of input: a lone newline returns true with an empty line,
    // and false means that not one character could be read.
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        line += static_cast<char>(c);
    }
    // Drops the carriage return of files with DOS line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

bool read_password(const std::string &file, const std::string &prompt, std::string &password,
                   std::string &error) {
    // A named file comes first, and "-" asks for standard input outright. With no file given, the
    // terminal is used if standard input is one; piped input is read without a prompt.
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
    if (file.empty() && isatty(STDIN_FILENO)) {
        // The prompt goes to the terminal itself, so it does not end up in redirected output. If
        // the terminal cannot be opened, reading falls through to standard input below.
        std::FILE *tty = std::fopen("/dev/tty", "r+");
        if (tty) {
            int fd = fileno(tty);
            termios old{};
            bool have_term = tcgetattr(fd, &old) == 0;
            if (have_term) {
                termios quiet = old;
                quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
                // Switches the echo off before the prompt appears. TCSAFLUSH also throws away what
                // was typed earlier, so that it does not become part of the password.
                tcsetattr(fd, TCSAFLUSH, &quiet);
            }
            std::fputs(prompt.c_str(), tty);
            std::fflush(tty);
            bool got = read_line(tty, password);
            // The old settings come back before the result is looked at, so the echo returns on
            // the failing path as well.
            if (have_term) tcsetattr(fd, TCSAFLUSH, &old);
            // The Enter key was not echoed, so the line is ended here.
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
    // With JSON the error becomes part of the one object on standard output. Otherwise only the
    // error is printed, on standard error, and result is not used. The status is returned
    // unchanged, so a command can end with a return of this call.
    if (as_json) {
        result.set("outcome", outcome_name(status));
        if (!error.empty()) result.set("error", error);
        std::cout << result.text() << std::endl;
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
    // The interval has to be shorter than the whole time-out, or a lost UDP packet would never be
    // sent again. A time-out of 1 s resends after half a second, one of 5 s after each second.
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
    // The move assignment releases a client that conn may still hold from before.
    conn = connect_service(opts, program, version);
    if (conn.handle) {
        result.set("address", dotted(conn.server_address));
        result.set("port", conn.port);
        return true;
    }
    // finish has already printed the error here, so on false the caller only has to return status.
    // On success status is left untouched.
    status = finish(program_name, as_json, result, conn.status, conn.error);
    return false;
}

}  // namespace client
