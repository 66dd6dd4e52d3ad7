// Smallest working forms of the share and lock procedures, until the real
// ones replace them: requests do not decode, no dump is written.
#include "handlers.h"

lock_request_record lock_request;

bool_t xdr_share(XDR *xdrs, lock_request_record *) { return xdrs->x_op == XDR_FREE; }
bool_t xdr_lock(XDR *xdrs, lock_request_record *) { return xdrs->x_op == XDR_FREE; }
bool_t xdr_unlock(XDR *xdrs, lock_request_record *) { return xdrs->x_op == XDR_FREE; }
bool_t xdr_get_lock_name(XDR *xdrs, lock_request_record *) { return xdrs->x_op == XDR_FREE; }
bool_t xdr_shareres(XDR *xdrs, lock_request_record *r) { return xdr_int(xdrs, &r->stat); }
bool_t xdr_res(XDR *xdrs, lock_request_record *r) { return xdr_int(xdrs, &r->stat); }

void run_lock_procedure(int) { lock_request.stat = 1; }

void init_locks() {}

void write_requested_lock_dump() {}
