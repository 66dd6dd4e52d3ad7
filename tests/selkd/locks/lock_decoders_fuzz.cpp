// libFuzzer target for the argument decoders of procedures 20 to 24 (and the
// decode direction of their reply coders).  The first input byte picks the
// decoder, the rest is the argument stream.  What decodes is handed to the
// manager, so that odd but decodable requests run through it as well.
#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "handlers.h"
#include "lock_tables.h"
#include "selkd_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static unsigned runs = 0;
    if (size < 1)
        return 0;
    if (++runs % 4096 == 0)
        clear_lock_tables();  // keep the tables small
    trace_level = 0;

    std::vector<char> stream(data + 1, data + size);
    XDR xdrs;
    xdrmem_create(&xdrs, stream.data(), static_cast<u_int>(stream.size()), XDR_DECODE);
    lock_request_record &r = lock_request;
    int procedure = 0;
    bool_t ok = FALSE;
    switch (data[0] % 8) {
    case 0: ok = xdr_share(&xdrs, &r); procedure = request_share; break;
    case 1: ok = xdr_share(&xdrs, &r); procedure = request_unshare; break;
    case 2: ok = xdr_lock(&xdrs, &r); procedure = request_lock; break;
    case 3: ok = xdr_get_lock_name(&xdrs, &r); procedure = request_remove_owner; break;
    case 4:
        // Unlock, and on failure the second attempt that reads on.
        ok = xdr_unlock(&xdrs, &r) || xdr_lock(&xdrs, &r);
        procedure = request_unlock;
        break;
    case 5: ok = xdr_shareres(&xdrs, &r); break;
    case 6: ok = xdr_res(&xdrs, &r); break;
    default:
        ok = xdr_lock(&xdrs, &r) || xdr_lock(&xdrs, &r);
        procedure = request_lock;
        break;
    }
    xdr_destroy(&xdrs);
    // The owner field is always a terminated string of at most 17 characters.
    if (std::memchr(r.owner, 0, sizeof r.owner) == nullptr || std::strlen(r.owner) > 17)
        __builtin_trap();
    if (ok && procedure != 0)
        run_lock_procedure(procedure);
    return 0;
}
