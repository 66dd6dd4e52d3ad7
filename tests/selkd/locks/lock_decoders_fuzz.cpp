// libFuzzer target for the argument decoders of procedures 20 to 24 (and the
// decode direction of their reply coders).  The first input byte picks the
// decoder, the rest is the argument stream.  What decodes is handed to the
// manager, so that odd but decodable requests run through it as well.  Each
// argument decoder runs a second time on a stream that does not hand out its
// bytes, which makes it go field by field: result, record and position must
// be the same.
#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "handlers.h"
#include "lock_tables.h"
#include "selkd_common.h"

namespace {

using stream_ops = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;

int32_t *no_inline(XDR *, u_int)
{
    return nullptr;
}

bool_t decode(int which, XDR *xdrs, lock_request_record *r)
{
    switch (which) {
    case 0:
    case 1: return xdr_share(xdrs, r);
    case 2: return xdr_lock(xdrs, r);
    case 3: return xdr_get_lock_name(xdrs, r);
    case 4: return xdr_unlock(xdrs, r) || xdr_lock(xdrs, r);
    case 7: return xdr_lock(xdrs, r) || xdr_lock(xdrs, r);
    default: return FALSE;
    }
}

// The decoder `which` on the bytes, in one piece where it can and field by
// field: any difference ends the run.
void compare_both_ways(int which, const std::vector<char> &bytes)
{
    lock_request_record one = lock_request, two = lock_request;
    std::vector<char> a(bytes), b(bytes);
    a.reserve(a.size() + 1);
    b.reserve(b.size() + 1);
    XDR xa, xb;
    xdrmem_create(&xa, a.data(), static_cast<u_int>(a.size()), XDR_DECODE);
    xdrmem_create(&xb, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
    stream_ops ops = *xb.x_ops;
    ops.x_inline = no_inline;
    xb.x_ops = &ops;
    const bool_t ok_a = decode(which, &xa, &one), ok_b = decode(which, &xb, &two);
    if (ok_a != ok_b || xdr_getpos(&xa) != xdr_getpos(&xb) || std::memcmp(&one, &two, sizeof one) != 0)
        __builtin_trap();
    xdr_destroy(&xa);
    xdr_destroy(&xb);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static unsigned runs = 0;
    if (size < 1)
        return 0;
    if (++runs % 4096 == 0)
        clear_lock_tables();  // keep the tables small
    trace_level = 0;

    std::vector<char> stream(data + 1, data + size);
    if (data[0] % 8 != 5 && data[0] % 8 != 6)
        compare_both_ways(data[0] % 8, stream);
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
