// Reading call headers and AUTH_UNIX credentials, writing reply headers.
#include "rpc_messages.h"

namespace {

// Turns the bytes of a request into a call_header and writes the fixed words that begin each kind
// of reply. Parsing goes through an xdr_reader whose ok flag is tested after a run of reads, so
// the values read count only once that test has passed. The caller picks its reply by the
// call_parse result and hands back the xid, which parse_call stores first.
constexpr std::uint32_t call_message = 0;
constexpr std::uint32_t reply_message = 1;
constexpr std::uint32_t msg_accepted = 0;
constexpr std::uint32_t msg_denied = 1;
constexpr std::uint32_t rpc_mismatch_status = 0;
constexpr std::uint32_t auth_error_status = 1;
constexpr std::uint32_t rpc_version = 2;
constexpr std::size_t max_machine_name = 255;

} // namespace

bool parse_unix_credentials(const unsigned char *body, std::size_t length, caller_identity &who)
{
    xdr_reader in(body, length);
    in.u32();                                    // stamp
    std::uint32_t name_length = 0;
    in.variable(max_machine_name, name_length);
    who.uid = in.u32();
    who.gid = in.u32();
    const std::uint32_t count = in.u32();
    // The count comes from the message and bounds the index into who.groups, so it is tested
    // before the loop. A false return can leave `who` partly filled.
    if (!in.ok || count > max_caller_groups)
        return false;
    for (std::uint32_t i = 0; i < count; ++i)
        who.groups[i] = in.u32();
    who.group_count = count;
    return in.ok;
}

call_parse parse_call(const unsigned char *message, std::size_t length, call_header &header)
{
    xdr_reader in(message, length);
    header.xid = in.u32();
    if (in.u32() != call_message || !in.ok)
        return call_parse::not_a_call;
    const std::uint32_t version = in.u32();
    header.program = in.u32();
    header.version = in.u32();
    header.procedure = in.u32();
    if (!in.ok)
        return call_parse::not_a_call;
    // Tested once the xid is in the header, since the mismatch reply carries it; the credentials
    // are left unread.
    if (version != rpc_version)
        return call_parse::rpc_mismatch;
    header.flavor = in.u32();
    std::uint32_t cred_length = 0;
    const unsigned char *cred = in.variable(rpc_max_auth_bytes, cred_length);
    in.u32();                                    // verifier flavor: not checked
    std::uint32_t verf_length = 0;
    in.variable(rpc_max_auth_bytes, verf_length);
    if (!in.ok)
        return call_parse::bad_credentials;
    header.sent = caller_identity{};
    if (header.flavor == rpc_auth_unix && !parse_unix_credentials(cred, cred_length, header.sent))
        return call_parse::bad_credentials;
    // in.at stands just past the verifier. With empty credentials and verifier that is six words,
    // then two words for each of them: 24 + 16 = 40.
    header.arguments = static_cast<std::size_t>(in.at - message);
    return call_parse::call;
}

void put_accepted(xdr_writer &out, std::uint32_t xid, rpc_accept_status status, std::uint32_t low,
                  std::uint32_t high)
{
    out.u32(xid);
    out.u32(reply_message);
    out.u32(msg_accepted);
    out.u32(rpc_auth_none);
    out.u32(0);
    out.u32(status);
    // Two more words make this header 32 bytes instead of 24.
    if (status == ACCEPT_PROG_MISMATCH) {
        out.u32(low);
        out.u32(high);
    }
}

void put_auth_error(xdr_writer &out, std::uint32_t xid, rpc_auth_status status)
{
    out.u32(xid);
    out.u32(reply_message);
    out.u32(msg_denied);
    out.u32(auth_error_status);
    out.u32(status);
}

void put_rpc_mismatch(xdr_writer &out, std::uint32_t xid)
{
    out.u32(xid);
    out.u32(reply_message);
    out.u32(msg_denied);
    out.u32(rpc_mismatch_status);
    out.u32(rpc_version);
    out.u32(rpc_version);
}
