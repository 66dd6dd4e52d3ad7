// Reply coders of procedures 5 and 7: they look the names up while encoding.
#include "names.h"
#include "selkd_common.h"

namespace {

std::int32_t valid_count(const id_list *list)
{
    return list->count >= 0 && list->count <= id_list_max ? list->count : 0;
}

} // namespace

bool_t xdr_send_names(XDR *xdrs, id_list *gids)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (xdrs->x_op != XDR_ENCODE)
        return FALSE;  // a reply is only ever sent
    SELKD_TRACE(1, "selkd: [xdr_send_names] called\n");
    const std::int32_t count = valid_count(gids);
    for (std::int32_t i = 0; i < count; ++i) {
        char *name = const_cast<char *>(get_gr_name(static_cast<std::uint32_t>(gids->ids[i])));
        SELKD_TRACE(1, "selkd: [xdr_send_names] p = %s\n", name);
        if (!xdr_string(xdrs, &name, g_string_max))
            return FALSE;
    }
    SELKD_TRACE(1, "selkd: [xdr_send_names] returns (1)\n");
    return TRUE;
}

bool_t xdr_send_usernames(XDR *xdrs, id_list *uids)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (xdrs->x_op != XDR_ENCODE)
        return FALSE;  // a reply is only ever sent
    SELKD_TRACE(1, "selkd: [xdr_send_usernames] called\n");
    const std::int32_t count = valid_count(uids);
    for (std::int32_t i = 0; i < count; ++i) {
        const char *found = get_ui_name(static_cast<std::uint32_t>(uids->ids[i]));
        SELKD_TRACE(1, "selkd: [xdr_send_usernames] p = %s\n", found != nullptr ? found : "(none)");
        // An unknown uid is sent as an empty string: a zero length word.
        char empty[1] = {'\0'};
        char *name = found != nullptr ? const_cast<char *>(found) : empty;
        if (!xdr_string(xdrs, &name, g_string_max))
            return FALSE;
    }
    SELKD_TRACE(1, "selkd: [xdr_send_usernames] returns (1)\n");
    return TRUE;
}
