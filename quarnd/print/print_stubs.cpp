// Stand-in handlers until the print services land: every request fails.
#include "handlers.h"

namespace {
// Writable arrays, since the reply fields take a plain char pointer. Several replies point at the
// same storage, so no one may free or modify it through a reply.
char empty[] = "";
char no_comment[] = "No comment";
}

spool_dir_reply_v1 *V1_SPOOL_DIR(spool_dir_args_v1 *, struct svc_req *)
{
    // Static because the caller reads the record through the returned pointer after the handler
    // has ended; the next call reuses it.
    static spool_dir_reply_v1 reply;
    reply.status = print_failed;
    // An empty string rather than null, because XDR's string encoder needs a real pointer even
    // when there is no path to give.
    reply.directory = empty;
    return &reply;
}

print_reply_v1 *V1_PRINT(print_args_v1 *, struct svc_req *)
{
    static print_reply_v1 reply;
    reply.status = submit_failed;
    return &reply;
}

spool_dir_reply *V2_SPOOL_DIR(spool_dir_args *, struct svc_req *)
{
    static spool_dir_reply reply;
    reply.status = print_failed;
    reply.directory = empty;
    reply.comment = no_comment;
    return &reply;
}

print_reply *V2_PRINT(print_args *, struct svc_req *)
{
    static print_reply reply;
    reply.status = submit_failed;
    reply.job_id = empty;
    reply.comment = no_comment;
    return &reply;
}

printer_list_reply *V2_PRINTER_LIST(void *, struct svc_req *)
{
    static printer_list_reply reply;
    reply.comment = no_comment;
    // No status is set here: the caller just gets a list with no entries.
    reply.printers = nullptr;
    return &reply;
}

queue_list_reply *V2_QUEUE_LIST(queue_list_args *args, struct svc_req *)
{
    static queue_list_reply reply;
    reply.status = print_failed;
    reply.comment = no_comment;
    // The one field taken from the request, echoed back unchanged, so args must not be null.
    reply.mine_only = args->mine_only;
    reply.queue_length = 0;
    reply.shown = 0;
    // A null head ends the list at once, in step with the zero counts above.
    reply.jobs = nullptr;
    return &reply;
}

printer_status_reply *V2_PRINTER_STATUS(printer_status_args *, struct svc_req *)
{
    static printer_status_reply reply;
    reply.status = print_failed;
    reply.queuing_enabled = FALSE;
    reply.printing_enabled = FALSE;
    reply.queue_length = 0;
    reply.needs_attention = FALSE;
    reply.status_text = empty;
    reply.comment = no_comment;
    return &reply;
}

cancel_job_reply *V2_CANCEL_JOB(cancel_job_args *, struct svc_req *)
{
    static cancel_job_reply reply;
    reply.status = cancel_failed;
    reply.comment = no_comment;
    return &reply;
}
