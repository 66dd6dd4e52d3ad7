// XDR helpers over std::string and std::vector for the clients' own
// record coders: bounded strings and opaques, and optional-data chains.
#pragma once

#include <rpc/rpc.h>

#include <string>
#include <vector>

namespace client {

// A string or opaque of at most `max` bytes: length word, bytes, padding.
// Encoding refuses a longer text; decoding refuses a longer length word.
bool xdr_bounded(XDR *xdrs, std::string &text, unsigned max);

// A fixed number of bytes with no length word (padded to a multiple of 4).
bool xdr_fixed(XDR *xdrs, std::string &bytes, unsigned size);

// A chain of optional-data items: a boolean before each element, 0 at the end.
template <typename T, typename F>
bool xdr_chain(XDR *xdrs, std::vector<T> &items, F element, unsigned limit = 100000) {
    if (xdrs->x_op == XDR_ENCODE) {
        for (auto &item : items) {
            bool_t more = TRUE;
            if (!xdr_bool(xdrs, &more) || !element(xdrs, item)) return false;
        }
        bool_t end = FALSE;
        return xdr_bool(xdrs, &end);
    }
    if (xdrs->x_op == XDR_DECODE) {
        items.clear();
        for (;;) {
            bool_t more = FALSE;
            if (!xdr_bool(xdrs, &more)) return false;
            if (!more) return true;
            if (items.size() >= limit) return false;
            items.emplace_back();
            if (!element(xdrs, items.back())) return false;
        }
    }
    return true;
}

}  // namespace client
