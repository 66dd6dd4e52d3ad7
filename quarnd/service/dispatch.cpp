// Procedure tables of versions 1 and 2 and the dispatch sequence that every
// call goes through: decode the arguments into a cleared record, call the
// handler, send its reply, free the arguments.

#include "dispatch.h"

#include "handlers.h"
#include "quarnd_common.h"
#include "runtime.h"
#include "udp_requests.h"

#include <cstdlib>
#include <cstring>

namespace {

using handler_fn = void *(*)(void *args, struct svc_req *req);

struct procedure {
    xdrproc_t  decode_args;   // argument record
    xdrproc_t  encode_reply;  // reply record
    handler_fn handler;
};

// Calls a typed handler through the table's untyped slot.
template <auto Handler> struct thunk;
template <typename Reply, typename Args, Reply *(*Handler)(Args *, struct svc_req *)>
struct thunk<Handler> {
    static void *call(void *args, struct svc_req *req)
    {
        return Handler(static_cast<Args *>(args), req);
    }
};

template <typename Record>
xdrproc_t coder(bool_t (*routine)(XDR *, Record *))
{
    return reinterpret_cast<xdrproc_t>(routine);
}

// The record of a procedure without arguments or without reply data.
bool_t code_nothing(XDR *, void *)
{
    return TRUE;
}

xdrproc_t no_record()
{
    return coder(code_nothing);
}

// Storage for the decoded arguments of any procedure of either version.
union argument_record {
    login_args_v1       login_v1;
    spool_dir_args_v1   spool_dir_v1;
    print_args_v1       print_v1;
    server_info_args    server_info;
    spool_dir_args      spool_dir;
    print_args          print;
    queue_list_args     queue_list;
    printer_status_args printer_status;
    cancel_job_args     cancel_job;
    reserved8_args      reserved8;
    reserved9_args      reserved9;
    map_ids_args        map_ids;
    login_args          login;
    reserved14_args     reserved14;
};

const procedure *version1_table(unsigned &count)
{
    static const procedure table[] = {
        {no_record(), no_record(), thunk<V1_NULL>::call},
        {coder(xdr_login_args_v1), coder(xdr_login_reply_v1), thunk<V1_LOGIN>::call},
        {coder(xdr_spool_dir_args_v1), coder(xdr_spool_dir_reply_v1), thunk<V1_SPOOL_DIR>::call},
        {coder(xdr_print_args_v1), coder(xdr_print_reply_v1), thunk<V1_PRINT>::call},
    };
    count = sizeof table / sizeof table[0];
    return table;
}

const procedure *version2_table(unsigned &count)
{
    static const procedure table[] = {
        {no_record(), no_record(), thunk<V2_NULL>::call},
        {coder(xdr_server_info_args), coder(xdr_server_info_reply), thunk<V2_SERVER_INFO>::call},
        {coder(xdr_spool_dir_args), coder(xdr_spool_dir_reply), thunk<V2_SPOOL_DIR>::call},
        {coder(xdr_print_args), coder(xdr_print_reply), thunk<V2_PRINT>::call},
        {no_record(), coder(xdr_printer_list_reply_cached), thunk<V2_PRINTER_LIST>::call},
        {coder(xdr_queue_list_args), coder(xdr_queue_list_reply), thunk<V2_QUEUE_LIST>::call},
        {coder(xdr_printer_status_args), coder(xdr_printer_status_reply), thunk<V2_PRINTER_STATUS>::call},
        {coder(xdr_cancel_job_args), coder(xdr_cancel_job_reply), thunk<V2_CANCEL_JOB>::call},
        {coder(xdr_reserved8_args), coder(xdr_reserved8_reply), thunk<V2_RESERVED_8>::call},
        {coder(xdr_reserved9_args), coder(xdr_cancel_job_reply), thunk<V2_RESERVED_9>::call},
        {coder(xdr_cancel_job_args), coder(xdr_cancel_job_reply), thunk<V2_RESERVED_10>::call},
        {coder(xdr_cancel_job_args), coder(xdr_cancel_job_reply), thunk<V2_RESERVED_11>::call},
        {coder(xdr_map_ids_args), coder(xdr_map_ids_reply), thunk<V2_MAP_IDS>::call},
        {coder(xdr_login_args), coder(xdr_login_reply), thunk<V2_LOGIN>::call},
        {coder(xdr_reserved14_args), coder(xdr_reserved14_reply), thunk<V2_RESERVED_14>::call},
    };
    count = sizeof table / sizeof table[0];
    return table;
}

void free_arguments(SVCXPRT *transport, const procedure &proc, argument_record *args)
{
    if (!svc_freeargs(transport, proc.decode_args, reinterpret_cast<char *>(args))) {
        log_error("unable to free arguments");
        std::exit(1);
    }
}

// Whether the reply record encodes completely.  A stream transport sends
// whatever part of a reply was encoded before a field failed, so the reply
// is checked before it is handed to the transport.  The datagram transport
// sends nothing when a field fails (and the dispatcher then answers
// SYSTEM_ERR), so there the check would only encode every reply twice.
bool reply_encodes(const procedure &proc, void *reply, const SVCXPRT *transport)
{
    if (proc.encode_reply == no_record() || datagram_transport(transport))
        return true;
    return xdr_sizeof(proc.encode_reply, reply) != 0;
}

void dispatch(const procedure *table, unsigned count, struct svc_req *req, SVCXPRT *transport)
{
    set_current_transport(transport);
    request_in_progress = 1;

    if (req->rq_proc >= count) {
        svcerr_noproc(transport);
        request_in_progress = 0;
        return;
    }
    const procedure &proc = table[req->rq_proc];

    argument_record args;
    std::memset(&args, 0, sizeof args);
    if (!svc_getargs(transport, proc.decode_args, reinterpret_cast<char *>(&args))) {
        svcerr_decode(transport);
        // Whatever was decoded before the failure is released too.
        free_arguments(transport, proc, &args);
        request_in_progress = 0;
        return;
    }

    void *reply = proc.handler(&args, req);
    if (reply != nullptr) {
        if (!reply_encodes(proc, reply, transport) ||
            !svc_sendreply(transport, proc.encode_reply, static_cast<char *>(reply)))
            svcerr_systemerr(transport);
    }

    free_arguments(transport, proc, &args);
    request_in_progress = 0;
}

} // namespace

void dispatch_v1(struct svc_req *req, SVCXPRT *transport)
{
    unsigned count = 0;
    const procedure *table = version1_table(count);
    dispatch(table, count, req, transport);
}

void dispatch_v2(struct svc_req *req, SVCXPRT *transport)
{
    unsigned count = 0;
    const procedure *table = version2_table(count);
    dispatch(table, count, req, transport);
}
