// ONC RPC message headers as nfs2d reads and writes them itself: the call
// header of a request (with its AUTH_UNIX credentials) and the headers of
// every reply, accepted or denied.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exports.h"
#include "xdr_cursor.h"

enum rpc_accept_status : std::uint32_t {
    ACCEPT_SUCCESS = 0, ACCEPT_PROG_UNAVAIL = 1, ACCEPT_PROG_MISMATCH = 2, ACCEPT_PROC_UNAVAIL = 3,
    ACCEPT_GARBAGE_ARGS = 4, ACCEPT_SYSTEM_ERR = 5
};
enum rpc_auth_status : std::uint32_t {
    DENY_BADCRED = 1, DENY_REJECTEDCRED = 2, DENY_BADVERF = 3,
    DENY_REJECTEDVERF = 4, DENY_TOOWEAK = 5
};
inline constexpr std::uint32_t rpc_auth_none = 0;
inline constexpr std::uint32_t rpc_auth_unix = 1;
// Credential and verifier bodies are at most this long.
inline constexpr std::size_t rpc_max_auth_bytes = 400;
// Accepted reply header: xid, REPLY, MSG_ACCEPTED, null verifier, status.
inline constexpr std::size_t rpc_reply_header_size = 24;

struct call_header {
    std::uint32_t xid = 0;
    std::uint32_t program = 0, version = 0, procedure = 0;
    std::uint32_t flavor = 0;            // of the credentials
    caller_identity sent;                // AUTH_UNIX: as the credentials gave it
    std::size_t arguments = 0;           // offset of the arguments in the message
};

enum class call_parse {
    call,            // a call: answer it
    not_a_call,      // not even a transaction id and a CALL: no reply
    rpc_mismatch,    // RPC version other than 2: MSG_DENIED RPC_MISMATCH
    bad_credentials  // credentials or verifier that do not decode: AUTH_BADCRED
};
call_parse parse_call(const unsigned char *message, std::size_t length, call_header &header);

// The body of AUTH_UNIX credentials: stamp, machine name (at most 255
// bytes), uid, gid and at most 16 groups.
bool parse_unix_credentials(const unsigned char *body, std::size_t length, caller_identity &who);

// An accepted reply's header with `status`; for ACCEPT_PROG_MISMATCH the
// lowest and highest versions follow.
void put_accepted(xdr_writer &out, std::uint32_t xid, rpc_accept_status status, std::uint32_t low = 0,
                  std::uint32_t high = 0);
void put_auth_error(xdr_writer &out, std::uint32_t xid, rpc_auth_status status);
void put_rpc_mismatch(xdr_writer &out, std::uint32_t xid);
