// The procedure handlers of program 150001, as the dispatch routines call
// them.  Every handler takes the decoded arguments and the request and
// returns the address of its reply record (static storage of the handler,
// valid until the next call of the same procedure), or nullptr to send no
// reply.  The arguments belong to the dispatcher, which frees them after
// the reply has been sent; a handler must not keep pointers into them.
//
// Owners: service (null procedures, V2_SERVER_INFO, the reserved
// procedures 8, 9, 10, 11 and 14), auth (logins and id mapping), print
// (spool directories, printing, printer list, queue, status and cancel),
// config (read_config), auth (choose_dummy_setting, restore_login_bindings,
// restore_guess_table).
#pragma once

#include "quarnd_records.h"

// ---- version 1 (QUARNDVERS) ----
void               *V1_NULL(void *args, struct svc_req *req);
login_reply_v1     *V1_LOGIN(login_args_v1 *args, struct svc_req *req);
spool_dir_reply_v1 *V1_SPOOL_DIR(spool_dir_args_v1 *args, struct svc_req *req);
print_reply_v1     *V1_PRINT(print_args_v1 *args, struct svc_req *req);

// ---- version 2 (QUARNDV2) ----
void                 *V2_NULL(void *args, struct svc_req *req);
server_info_reply    *V2_SERVER_INFO(server_info_args *args, struct svc_req *req);
spool_dir_reply      *V2_SPOOL_DIR(spool_dir_args *args, struct svc_req *req);
print_reply          *V2_PRINT(print_args *args, struct svc_req *req);
// Takes no arguments: args is a dummy that the dispatcher passes.
printer_list_reply   *V2_PRINTER_LIST(void *args, struct svc_req *req);
// The reply coder of V2_PRINTER_LIST: the same bytes as
// xdr_printer_list_reply, taken for the handler's own reply from an
// encoding made once per printer list.
bool_t xdr_printer_list_reply_cached(XDR *xdrs, printer_list_reply *reply);
queue_list_reply     *V2_QUEUE_LIST(queue_list_args *args, struct svc_req *req);
printer_status_reply *V2_PRINTER_STATUS(printer_status_args *args, struct svc_req *req);
cancel_job_reply     *V2_CANCEL_JOB(cancel_job_args *args, struct svc_req *req);
reserved8_reply      *V2_RESERVED_8(reserved8_args *args, struct svc_req *req);
cancel_job_reply     *V2_RESERVED_9(reserved9_args *args, struct svc_req *req);
cancel_job_reply     *V2_RESERVED_10(cancel_job_args *args, struct svc_req *req);
cancel_job_reply     *V2_RESERVED_11(cancel_job_args *args, struct svc_req *req);
map_ids_reply        *V2_MAP_IDS(map_ids_args *args, struct svc_req *req);
login_reply          *V2_LOGIN(login_args *args, struct svc_req *req);
reserved14_reply     *V2_RESERVED_14(reserved14_args *args, struct svc_req *req);

// Reads the configuration file once, at start-up, after the transports are
// registered and before the first request.  A missing or unreadable file
// is not an error.
void read_config();

// Before the first request: reads the host's password hashes once and
// chooses the setting of the dummy password check from them.
void choose_dummy_setting();

// After the configuration, before the first request, start-up takes back
// the tables that an earlier run of the daemon saved: the login bindings
// (when printlogin is on) and the password guessing table.
void restore_login_bindings();
void restore_guess_table();
