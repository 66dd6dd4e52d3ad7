// Smallest working form of the print request decoder, until the real one
// replaces it: print requests do not decode.
#include "handlers.h"

bool_t xdr_print(XDR *xdrs, print_request *) { return xdrs->x_op == XDR_FREE; }
