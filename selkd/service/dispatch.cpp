// The dispatcher create_spool: one table row per procedure, saying how its
// arguments are decoded, which handler runs and how the reply is sent.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "pending.h"
#include "selkd_common.h"
#include "service.h"

namespace {

// How the reply of the current call goes out: coder, value, and the number
// of the reply site for the message when it cannot be sent.
struct reply_plan {
    xdrproc_t coder;
    void *value;
    const char *site;
    bool fatal_if_unsent;   // the process ends when this reply is not sent
    SVCXPRT *transport;     // the call's transport, which knows the caller
    bool deferred;          // the handler handed the reply over (pending.h)
};

struct procedure_entry {
    unsigned long number;
    const char *name;
    // Argument decoding: the coder (null: nothing is decoded), the storage
    // (cleared for the call by `arguments`), and the level-1 trace line of a
    // failed decode (null: none).
    xdrproc_t decode;
    void *(*arguments)();
    const char *decode_failed;
    // Runs on the decoded arguments and adjusts the reply plan (null: the
    // reply goes out as the row says).
    void (*handler)(unsigned long number, void *arguments, reply_plan *reply);
    xdrproc_t reply;
    const char *site;
    // Runs after the reply, whether or not it was sent.
    void (*after_reply)(void *arguments, SVCXPRT *transport);
};

template <typename T> xdrproc_t coder(bool_t (*f)(XDR *, T *))
{
    return reinterpret_cast<xdrproc_t>(f);
}

// ---- Argument storage, one record per kind, cleared before each decode ----

print_request print_arguments;
auth_request auth_arguments;
char group_name[g_string_max + 1];
char *group_name_text = group_name;
id_list id_arguments;
std::uint32_t address_argument;

void *clear_print() { print_arguments = print_request{}; return &print_arguments; }
void *clear_auth() { auth_arguments = auth_request{}; return &auth_arguments; }
void *clear_group_name()
{
    std::memset(group_name, 0, sizeof group_name);
    group_name_text = group_name;
    return &group_name_text;
}
void *clear_ids() { id_arguments = id_list{}; return &id_arguments; }
void *clear_address() { address_argument = 0; return &address_argument; }
// The lock record keeps what earlier requests left in the fields that a
// layout does not carry.
void *lock_record() { return &lock_request; }

bool_t decode_address(XDR *xdrs, std::uint32_t *address) { return xdr_u_int(xdrs, address); }

// 22 and 24: a failed first decode is followed by a second one with
// xdr_lock that reads on from where the first one stopped.
bool_t decode_lock(XDR *xdrs, lock_request_record *r)
{
    if (xdrs->x_op == XDR_FREE) return TRUE;
    return xdr_lock(xdrs, r) || xdr_lock(xdrs, r);
}
bool_t decode_unlock(XDR *xdrs, lock_request_record *r)
{
    if (xdrs->x_op == XDR_FREE) return TRUE;
    return xdr_unlock(xdrs, r) || xdr_lock(xdrs, r);
}

// ---- Handlers --------------------------------------------------------------

void serve_spool_handle(unsigned long, void *, reply_plan *reply)
{
    reply->value = &spool_handle_reply;
}

// The caller's IPv4 address in network byte order; 0 otherwise.
std::uint32_t caller_network_address(SVCXPRT *transport);

void serve_print_job(void *arguments, SVCXPRT *transport)
{
    print_job_started(start_print_job(static_cast<print_request *>(arguments)),
                      caller_network_address(transport));
}

auth_reply auth_result;

// Refusals carry the status alone.
bool_t encode_status(XDR *xdrs, auth_reply *reply) { return xdr_int(xdrs, &reply->status); }

std::uint32_t caller_network_address(SVCXPRT *transport)
{
    const netbuf *caller = transport ? svc_getrpccaller(transport) : nullptr;
    if (!caller || !caller->buf || caller->len < sizeof(sockaddr_in)) return 0;
    sockaddr_in sin;
    std::memcpy(&sin, caller->buf, sizeof sin);
    return sin.sin_family == AF_INET ? sin.sin_addr.s_addr : 0;
}

// The caller's IPv4 address, first octet most significant; 0 otherwise.
std::uint32_t caller_address(SVCXPRT *transport)
{
    return ntohl(caller_network_address(transport));
}

// How an authentication's reply goes out, by its status and site.
void plan_auth_reply(const char *site, auth_reply *result, slow_reply *out)
{
    out->site = site;
    out->value = result;
    switch (result->status) {
    case auth_ok: out->coder = coder(xdr_pw); break;
    case auth_new_address: out->coder = coder(xdr_new_ip); break;
    default: out->coder = coder(encode_status); break;
    }
    out->fatal_if_unsent = std::strcmp(site, "6") == 0;
}

// An authentication whose password check runs away from the loop: its own
// copy of the request (without the password), the check and the reply.
struct auth_in_progress {
    slow_step step;
    auth_request request;
    auth_check check;
    auth_reply reply;
};

void check_auth(slow_step *step)
{
    auth_run_check(&reinterpret_cast<auth_in_progress *>(step)->check);
}

void complete_auth(slow_step *step, slow_reply *out)
{
    auto *a = reinterpret_cast<auth_in_progress *>(step);
    plan_auth_reply(auth_finish(&a->request, &a->check, &a->reply), &a->reply, out);
}

void release_auth(slow_step *step)
{
    auto *a = reinterpret_cast<auth_in_progress *>(step);
    auth_abandon(&a->check);
    delete a;
}

void serve_auth(unsigned long, void *arguments, reply_plan *reply)
{
    auto *request = static_cast<auth_request *>(arguments);
    request->client_address = caller_address(reply->transport);
    auto *a = new auth_in_progress{};
    a->step = {check_auth, complete_auth, release_auth};
    const char *site = auth_prepare(request, &a->reply, &a->check);
    // The clear password is not kept beyond the decision: what the check
    // needs is in its own record.
    volatile char *password = request->password;
    for (std::size_t i = 0; i < sizeof request->password; ++i) password[i] = 0;

    if (site != nullptr) {
        auth_result = a->reply;
        release_auth(&a->step);
        slow_reply planned{};
        plan_auth_reply(site, &auth_result, &planned);
        reply->coder = planned.coder;
        reply->value = planned.value;
        reply->site = planned.site;
        reply->fatal_if_unsent = planned.fatal_if_unsent;
        return;
    }
    a->request = *request;
    reply->deferred = true;
    reply_when_done(reply->transport, &a->step);
}

char *host_name_text;

void serve_host_name(unsigned long, void *arguments, reply_plan *reply)
{
    host_name_text = const_cast<char *>(get_host_name(*static_cast<std::uint32_t *>(arguments)));
    SELKD_TRACE(1, "selkd: [create_spool] remote = %s\n", host_name_text);
    reply->value = &host_name_text;
}

void serve_lock(unsigned long number, void *, reply_plan *reply)
{
    run_lock_procedure(static_cast<int>(number), caller_address(reply->transport));
    reply->value = &lock_request;
}

constexpr const char *request_failed = "selkd: [create_spool] svc_getargs request failed\n";
constexpr const char *getargs_failed = "selkd: [create_spool] svc_getargs failed\n";
// The empty reply (XDR void).
bool_t encode_nothing(XDR *, void *) { return TRUE; }
const xdrproc_t void_reply = coder(encode_nothing);

const procedure_entry procedure_table[] = {
    {0, "proc_null", nullptr, nullptr, nullptr, nullptr, void_reply, "1", nullptr},
    {1, "proc_spool_handle", nullptr, nullptr, nullptr, serve_spool_handle, coder(xdr_file), "2",
     nullptr},
    {2, "proc_print", coder(xdr_print), clear_print, nullptr, nullptr, void_reply, "3",
     serve_print_job},
    {3, "proc_auth", coder(xdr_auth_request), clear_auth, nullptr, serve_auth, nullptr, "8",
     nullptr},
    {4, "proc_group_gid", coder(xdr_g_string), clear_group_name, request_failed, nullptr,
     coder(xdr_send_gid), "9", nullptr},
    {5, "proc_group_names", coder(xdr_ngids), clear_ids, request_failed, nullptr,
     coder(xdr_send_names), "10", nullptr},
    {6, "proc_host_name", coder(decode_address), clear_address, request_failed, serve_host_name,
     coder(xdr_g_string), "11", nullptr},
    {7, "proc_user_names", coder(xdr_nuids), clear_ids, getargs_failed, nullptr,
     coder(xdr_send_usernames), "12", nullptr},
    {20, "proc_share", coder(xdr_share), lock_record, getargs_failed, serve_lock,
     coder(xdr_shareres), "14", nullptr},
    {21, "proc_unshare", coder(xdr_share), lock_record, getargs_failed, serve_lock,
     coder(xdr_shareres), "14", nullptr},
    {22, "proc_lock", coder(decode_lock), lock_record, nullptr, serve_lock, coder(xdr_res), "15",
     nullptr},
    {23, "proc_remove_owner", coder(xdr_get_lock_name), lock_record, getargs_failed, serve_lock,
     void_reply, "13", nullptr},
    {24, "proc_unlock", coder(decode_unlock), lock_record, nullptr, serve_lock, coder(xdr_res),
     "15", nullptr},
};

const procedure_entry *find_procedure(unsigned long number)
{
    for (const procedure_entry &entry : procedure_table)
        if (entry.number == number) return &entry;
    return nullptr;
}

} // namespace

void create_spool(struct svc_req *request, SVCXPRT *transport)
{
    SELKD_TRACE(1, "selkd: [create_spool] called\n");

    const procedure_entry *entry = find_procedure(request->rq_proc);
    if (!entry) {
        svcerr_noproc(transport);
        return;
    }

    // A request whose reply is still being worked out is not started twice.
    if (pending_retransmission(transport)) return;
    // A print request without a place for its child is dropped before its
    // decoding queues the file.
    if (entry->after_reply == serve_print_job && !print_place_free(caller_network_address(transport))) return;

    void *arguments = entry->arguments ? entry->arguments() : nullptr;
    if (entry->decode && !svc_getargs(transport, entry->decode, static_cast<char *>(arguments))) {
        if (entry->decode_failed) SELKD_TRACE(1, "%s", entry->decode_failed);
        svcerr_decode(transport);
        return;
    }

    // The value of a reply without a handler is the decoded argument record
    // (procedures 5 and 7 encode names for the ids they were sent).
    reply_plan reply{entry->reply, arguments, entry->site, false, transport, false};
    if (entry->handler) entry->handler(entry->number, arguments, &reply);
    if (reply.deferred) return;

    if (!svc_sendreply(transport, reply.coder, static_cast<char *>(reply.value))) {
        reply_failed(reply.site);
        if (reply.fatal_if_unsent) selkd_exit(1);
    }

    if (entry->after_reply) entry->after_reply(arguments, transport);
}
