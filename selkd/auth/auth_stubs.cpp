// Smallest working forms of the authentication procedure and the two name
// coders, until the real ones replace them: authentication requests do not
// decode, name lists encode as nothing.
#include "handlers.h"

bool_t xdr_auth_request(XDR *xdrs, auth_request *) { return xdrs->x_op == XDR_FREE; }

bool_t xdr_pw(XDR *xdrs, auth_reply *reply) { return xdr_int(xdrs, &reply->status); }

bool_t xdr_new_ip(XDR *xdrs, auth_reply *reply) { return xdr_int(xdrs, &reply->status); }

const char *proc_auth(auth_request *, auth_reply *reply)
{
    reply->status = auth_refused;
    return "5";
}

bool_t xdr_send_names(XDR *, id_list *) { return TRUE; }

bool_t xdr_send_usernames(XDR *, id_list *) { return TRUE; }
