// Pieces shared by the two administrator clients: exit statuses, the
// transport set-up (portmapper look-up, UDP or TCP client handle), the call
// wrapper that sorts RPC outcomes, and the JSON form of --json reports.
#pragma once

#include <nlohmann/json.hpp>
#include <rpc/rpc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace client {

// Exit statuses of every client command.
enum exit_status : int {
    exit_ok = 0,        // the server answered and did what was asked
    exit_refused = 1,   // the server answered with a refusal status
    exit_no_answer = 2, // no answer: unknown host, no portmapper entry, time-out
    exit_error = 3,     // an RPC error reply, an undecodable reply, a local failure
    exit_usage = 64,    // the command line was not understood
};

// Outcome names used in the JSON output, one per exit status.
const char *outcome_name(int status);

// ---------------------------------------------------------------- JSON

// One JSON value of a report. Objects keep their members in the order they
// are added; setting a member again replaces its value in its place.
using json = nlohmann::ordered_json;

// The report as one line of compact JSON. A text that is not UTF-8 is
// read as Latin-1, so that the line always parses and keeps every byte's
// value.
std::string json_text(const json &value);

// ---------------------------------------------------------------- transport

struct connection_options {
    std::string host = "localhost";
    int timeout_seconds = 5;
    bool tcp = false;
};

// The result of setting up a client handle.
struct connection {
    CLIENT *handle = nullptr;
    sockaddr_in server{};          // address and port of the service
    std::uint32_t server_address = 0;   // IPv4, first octet most significant
    unsigned port = 0;
    std::string error;             // why there is no handle
    int status = exit_ok;          // exit_no_answer or exit_error when no handle

    connection() = default;
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
    connection(connection &&other) noexcept;
    connection &operator=(connection &&other) noexcept;
    ~connection();
};

// Resolves the host (IPv4), asks its portmapper for the program's port on
// the chosen transport and creates a client handle. Never blocks longer
// than about the time-out for each step.
connection connect_service(const connection_options &opts, unsigned long program,
                           unsigned long version);

// The whole-seconds time-out of a call, and how often a datagram call is
// sent again within it: once a second, or every half second for time-outs
// of a second or less.
timeval seconds(int s);
timeval retry_interval(int timeout);

// Result of one call: the exit status it stands for and a readable reason
// when the call did not succeed.
struct call_result {
    int status = exit_ok;
    enum clnt_stat rpc = RPC_SUCCESS;
    std::string error;
    bool ok() const { return status == exit_ok; }
};

call_result call(connection &conn, unsigned long procedure, xdrproc_t encode, const void *args,
                 xdrproc_t decode, void *result, int timeout_seconds);

// Typed adapters: the XDR library takes routines of the form
// bool_t f(XDR *, T *); this turns them into the library's routine type.
template <typename T>
inline xdrproc_t xdr_routine(bool_t (*f)(XDR *, T *)) {
    return reinterpret_cast<xdrproc_t>(f);
}

// A routine that encodes or decodes nothing (void arguments and replies).
bool_t xdr_nothing(XDR *xdrs, void *unused);

// ---------------------------------------------------------------- misc

// The local host's name (short form), used as the default client system name.
std::string local_system_name();

// Reads a password for a login: from the file named by `file` ("-" is
// standard input), else from the terminal without echo, else from standard
// input. The line end is removed. Returns false with a reason on failure.
bool read_password(const std::string &file, const std::string &prompt, std::string &password,
                   std::string &error);

// Overwrites a text that held a secret before it is released.
void wipe(std::string &secret);

// Dotted form of an address held with the first octet most significant.
std::string dotted(std::uint32_t address);
// Parses a dotted-quad or a host name into an address with the first octet
// most significant.
bool resolve_ipv4(const std::string &text, std::uint32_t &address);

// Prints the JSON object, or nothing, and returns the status: the common
// tail of every command.
// In JSON mode the object gets "outcome" (and "error" when there is one)
// and is printed on standard output; otherwise the error, if any, is
// printed on standard error after the program name.
int finish(const char *program, bool as_json, json &result, int status, const std::string &error);

// Connects to the service and puts its address and port into the result;
// without a handle, reports the failure as finish does for `program_name`,
// sets `status` and returns false.
bool open_service(const char *program_name, const connection_options &opts, bool as_json,
                  unsigned long program, unsigned long version, connection &conn, json &result,
                  int &status);

}  // namespace client
