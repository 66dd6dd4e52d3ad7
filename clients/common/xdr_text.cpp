/*
 * Moves std::string bytes to or from an XDR stream; x_op picks the direction, and decoding sizes
 * the string before xdr_opaque fills it in place.
 */
#include "xdr_text.h"

namespace client {

bool xdr_bounded(XDR *xdrs, std::string &text, unsigned max) {
    if (xdrs->x_op == XDR_FREE) return true;
    unsigned len = static_cast<unsigned>(text.size());
    if (xdrs->x_op == XDR_ENCODE && text.size() > max) return false;
    if (!xdr_u_int(xdrs, &len)) return false;
    if (xdrs->x_op == XDR_DECODE) {
        // Tested before assign, so an oversized length word is refused before memory is taken for
        // it.
        if (len > max) return false;
        text.assign(len, '\0');
    }
    if (len == 0) return true;
    return xdr_opaque(xdrs, text.data(), len);
}

bool xdr_fixed(XDR *xdrs, std::string &bytes, unsigned size) {
    if (xdrs->x_op == XDR_FREE) return true;
    if (xdrs->x_op == XDR_ENCODE && bytes.size() != size) return false;
    if (xdrs->x_op == XDR_DECODE) bytes.assign(size, '\0');
    return xdr_opaque(xdrs, bytes.data(), size);
}

}  // namespace client
