// The procedures that the service core answers itself: the null
// procedures, V2_SERVER_INFO and the reserved procedures of version 2.

#include "handlers.h"

namespace {

char version_text[] = "rpc.quarnd V2.0";
char no_comment[] = "No comment";
char not_supported[] = "Not supported";

// Capability values, indexed by version-2 procedure number: -1 for a
// procedure that is not implemented, 2000 for those that run a spooler
// command on every call, 100 for the rest.
constexpr int capability_count = 15;
int capabilities[capability_count];
bool capabilities_unfilled = true;

void fill_capabilities()
{
    static const int values[capability_count] = {
        100,  // 0  V2_NULL
        100,  // 1  V2_SERVER_INFO
        100,  // 2  V2_SPOOL_DIR
        2000, // 3  V2_PRINT
        100,  // 4  V2_PRINTER_LIST
        2000, // 5  V2_QUEUE_LIST
        2000, // 6  V2_PRINTER_STATUS
        2000, // 7  V2_CANCEL_JOB
        -1,   // 8  V2_RESERVED_8
        -1,   // 9  V2_RESERVED_9
        -1,   // 10 V2_RESERVED_10
        -1,   // 11 V2_RESERVED_11
        100,  // 12 V2_MAP_IDS
        100,  // 13 V2_LOGIN
        100,  // 14 V2_RESERVED_14 (answers "Not supported" all the same)
    };
    for (int i = 0; i < capability_count; ++i)
        capabilities[i] = values[i];
}

// An empty reply for the null procedures; any non-null address will do.
char null_reply;

} // namespace

void *V1_NULL(void *, struct svc_req *)
{
    return &null_reply;
}

void *V2_NULL(void *, struct svc_req *)
{
    return &null_reply;
}

server_info_reply *V2_SERVER_INFO(server_info_args *, struct svc_req *)
{
    static server_info_reply reply;
    if (capabilities_unfilled) {
        fill_capabilities();
        capabilities_unfilled = false;
    }
    reply.version = version_text;
    reply.comment = no_comment;
    reply.capabilities.capabilities_len = capability_count;
    reply.capabilities.capabilities_val = capabilities;
    return &reply;
}

reserved8_reply *V2_RESERVED_8(reserved8_args *, struct svc_req *)
{
    static reserved8_reply reply;
    reply.status = print_failed;
    reply.comment = not_supported;
    return &reply;
}

cancel_job_reply *V2_RESERVED_9(reserved9_args *, struct svc_req *)
{
    static cancel_job_reply reply;
    reply.status = cancel_failed;
    reply.comment = not_supported;
    return &reply;
}

cancel_job_reply *V2_RESERVED_10(cancel_job_args *, struct svc_req *)
{
    static cancel_job_reply reply;
    reply.status = cancel_failed;
    reply.comment = not_supported;
    return &reply;
}

cancel_job_reply *V2_RESERVED_11(cancel_job_args *, struct svc_req *)
{
    static cancel_job_reply reply;
    reply.status = cancel_failed;
    reply.comment = not_supported;
    return &reply;
}

reserved14_reply *V2_RESERVED_14(reserved14_args *, struct svc_req *)
{
    static reserved14_reply reply;
    reply.status = reserved14_not_supported;
    reply.comment = not_supported;
    return &reply;
}
