// Hand-written coders of the server-information records and of the chained
// lists (see records_hand.h).

#include "quarnd_records.h"

#include <cstdlib>

namespace {

// Strings are XDR strings with an upper bound; xdr_string takes a char **.
bool_t code_string(XDR *xdrs, char **text, u_int bound)
{
    return xdr_string(xdrs, text, bound);
}

// The fields of each element, without its link to the next one.

bool_t printer_entry_fields(XDR *xdrs, printer_entry *e)
{
    return code_string(xdrs, &e->name, QUARND_TEXT_MAX)
        && code_string(xdrs, &e->device, QUARND_TEXT_MAX)
        && code_string(xdrs, &e->extra, QUARND_TEXT_MAX)
        && code_string(xdrs, &e->comment, QUARND_COMMENT_MAX);
}

bool_t queue_entry_fields(XDR *xdrs, queue_entry *e)
{
    return xdr_int(xdrs, &e->position)
        && code_string(xdrs, &e->job_id, QUARND_COMMENT_MAX)
        && code_string(xdrs, &e->size, QUARND_COMMENT_MAX)
        && code_string(xdrs, &e->status, QUARND_COMMENT_MAX)
        && code_string(xdrs, &e->system, QUARND_TEXT_MAX)
        && code_string(xdrs, &e->user, QUARND_TEXT_MAX)
        && code_string(xdrs, &e->file, QUARND_TEXT_MAX)
        && code_string(xdrs, &e->comment, QUARND_COMMENT_MAX);
}

bool_t map_request_fields(XDR *xdrs, map_request *e)
{
    return xdr_int(xdrs, &e->kind)
        && xdr_int(xdrs, &e->id)
        && code_string(xdrs, &e->name, QUARND_TEXT_MAX);
}

bool_t map_result_fields(XDR *xdrs, map_result *e)
{
    return xdr_int(xdrs, &e->kind)
        && xdr_map_status(xdrs, &e->status)
        && xdr_int(xdrs, &e->id)
        && code_string(xdrs, &e->name, QUARND_TEXT_MAX);
}

// Codes the chain that starts at *head.  Decoding links each element into
// the chain before its fields are decoded, so that a chain that fails half
// way is still reachable from the record and freed with it.  Freeing
// releases every element and leaves the head null.
template <typename E, bool_t (*Fields)(XDR *, E *)>
bool_t code_chain(XDR *xdrs, E **head)
{
    if (xdrs->x_op == XDR_FREE) {
        E *e = *head;
        *head = nullptr;
        while (e != nullptr) {
            E *next = e->next;
            e->next = nullptr;
            Fields(xdrs, e);
            std::free(e);
            e = next;
        }
        return TRUE;
    }

    E **link = head;
    for (;;) {
        bool_t more = (*link != nullptr) ? TRUE : FALSE;
        if (!xdr_bool(xdrs, &more))
            return FALSE;
        if (!more) {
            if (xdrs->x_op == XDR_DECODE)
                *link = nullptr;
            return TRUE;
        }
        if (xdrs->x_op == XDR_DECODE && *link == nullptr) {
            *link = static_cast<E *>(std::calloc(1, sizeof(E)));
            if (*link == nullptr)
                return FALSE;
        }
        if (!Fields(xdrs, *link))
            return FALSE;
        link = &(*link)->next;
    }
}

} // namespace

extern "C" {

bool_t xdr_server_info_args(XDR *xdrs, server_info_args *objp)
{
    return code_string(xdrs, &objp->version, QUARND_COMMENT_MAX)
        && code_string(xdrs, &objp->comment, QUARND_COMMENT_MAX);
}

bool_t xdr_server_info_reply(XDR *xdrs, server_info_reply *objp)
{
    return code_string(xdrs, &objp->version, QUARND_COMMENT_MAX)
        && code_string(xdrs, &objp->comment, QUARND_COMMENT_MAX)
        && xdr_array(xdrs, reinterpret_cast<char **>(&objp->capabilities.capabilities_val),
                     &objp->capabilities.capabilities_len, QUARND_CAPS_MAX,
                     sizeof(int), reinterpret_cast<xdrproc_t>(xdr_int));
}

bool_t xdr_printer_list(XDR *xdrs, printer_list *objp)
{
    return code_chain<printer_entry, printer_entry_fields>(xdrs, objp);
}

bool_t xdr_printer_entry(XDR *xdrs, printer_entry *objp)
{
    return printer_entry_fields(xdrs, objp) && xdr_printer_list(xdrs, &objp->next);
}

bool_t xdr_queue_list(XDR *xdrs, queue_list *objp)
{
    return code_chain<queue_entry, queue_entry_fields>(xdrs, objp);
}

bool_t xdr_queue_entry(XDR *xdrs, queue_entry *objp)
{
    return queue_entry_fields(xdrs, objp) && xdr_queue_list(xdrs, &objp->next);
}

bool_t xdr_map_request_list(XDR *xdrs, map_request_list *objp)
{
    return code_chain<map_request, map_request_fields>(xdrs, objp);
}

bool_t xdr_map_request(XDR *xdrs, map_request *objp)
{
    return map_request_fields(xdrs, objp) && xdr_map_request_list(xdrs, &objp->next);
}

bool_t xdr_map_result_list(XDR *xdrs, map_result_list *objp)
{
    return code_chain<map_result, map_result_fields>(xdrs, objp);
}

bool_t xdr_map_result(XDR *xdrs, map_result *objp)
{
    return map_result_fields(xdrs, objp) && xdr_map_result_list(xdrs, &objp->next);
}

} // extern "C"
