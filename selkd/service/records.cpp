// Coders of procedures 1 and 4 to 7: the spool handle reply, the string<32>
// of group and host names, the group id reply and the two id lists.
#include <cstring>

#include "selkd_common.h"
#include "service.h"

bool_t xdr_file(XDR *xdrs, spool_handle_reply_record *reply)
{
    if (xdrs->x_op == XDR_FREE) return TRUE;
    SELKD_TRACE(1, "selkd: [xdr_file] called\n");
    if (!xdr_int(xdrs, &reply->status)) return FALSE;
    if (reply->status == 0) {
        // The handle travels as 8 ints, its bytes in the order received.
        if (!reply->handle) return FALSE;
        if (!xdr_opaque(xdrs, reinterpret_cast<char *>(reply->handle), selkd_handle_size))
            return FALSE;
    }
    SELKD_TRACE(1, "selkd: [xdr_file] returns (1)\n");
    return TRUE;
}

bool_t xdr_g_string(XDR *xdrs, char **text)
{
    // The text lives in fixed storage: nothing to free.
    if (xdrs->x_op == XDR_FREE) return TRUE;
    SELKD_TRACE(1, "selkd: [xdr_g_string] called\n");
    if (!*text) return FALSE;
    if (!xdr_string(xdrs, text, g_string_max)) return FALSE;
    SELKD_TRACE(1, "selkd: [xdr_g_string] returns (1)\n");
    return TRUE;
}

bool_t xdr_send_gid(XDR *xdrs, char **name)
{
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (xdrs->x_op != XDR_ENCODE || !*name) return FALSE;   // a reply is only sent
    SELKD_TRACE(1, "selkd: [xdr_send_gid] called with st = %s\n", *name);
    std::int32_t gid = 0;
    std::int32_t status = get_gr_gid(*name, &gid) ? 0 : 2;
    if (!xdr_int(xdrs, &status)) return FALSE;
    if (status == 0 && !xdr_int(xdrs, &gid)) return FALSE;
    SELKD_TRACE(1, "selkd: [xdr_send_gid] returns (1)\n");
    return TRUE;
}

namespace {

// count, then count ints.  A count outside 0..16 stands for an empty list:
// no ids are read or written, and the record then holds count 0.
bool_t code_id_list(XDR *xdrs, id_list *list)
{
    if (!xdr_int(xdrs, &list->count)) return FALSE;
    if (list->count < 0 || list->count > id_list_max) list->count = 0;
    for (std::int32_t i = 0; i < list->count; ++i)
        if (!xdr_int(xdrs, &list->ids[i])) return FALSE;
    return TRUE;
}

} // namespace

bool_t xdr_ngids(XDR *xdrs, id_list *list)
{
    if (xdrs->x_op == XDR_FREE) return TRUE;
    SELKD_TRACE(1, "selkd: [xdr_ngids] called\n");
    if (!code_id_list(xdrs, list)) return FALSE;
    SELKD_TRACE(1, "selkd: [xdr_ngids] returns (1)\n");
    return TRUE;
}

bool_t xdr_nuids(XDR *xdrs, id_list *list)
{
    if (xdrs->x_op == XDR_FREE) return TRUE;
    SELKD_TRACE(1, "selkd: [xdr_nuids] called\n");
    if (!code_id_list(xdrs, list)) return FALSE;
    SELKD_TRACE(1, "selkd: [xdr_nuids] returns (1)\n");
    return TRUE;
}
