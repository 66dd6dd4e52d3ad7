// libFuzzer target for the argument coders of procedures 0 to 7 and for the
// mount daemon's reply.  Procedures 0 and 1 decode nothing; the first input
// byte picks one of the others' coders (2 print, 3 authentication, 4 group
// name, 5 gid list, 6 address, 7 uid list) or the MNT reply, and the rest is
// the XDR input.  Print requests are looked up in an empty directory of
// their own.
#include <rpc/rpc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "handlers.h"
#include "selkd_common.h"
#include "service.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/selkd-fuzz-spool-XXXXXX";
    if (mkdtemp(dir)) std::strcpy(spool_dir, dir);
    trace_level = 0;
    return 0;
}

namespace {

template <typename T> void run(bool_t (*coder)(XDR *, T *), T *value, std::vector<char> &input)
{
    XDR xdrs;
    xdrmem_create(&xdrs, input.data(), static_cast<u_int>(input.size()), XDR_DECODE);
    coder(&xdrs, value);
    xdr_destroy(&xdrs);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    std::vector<char> input(data + 1, data + size);
    switch (data[0] % 7) {
    case 0: {
        print_request request{};
        run(xdr_print, &request, input);
        break;
    }
    case 1: {
        auth_request request{};
        run(xdr_auth_request, &request, input);
        break;
    }
    case 2: {
        char buffer[g_string_max + 1];
        char *text = buffer;
        run(xdr_g_string, &text, input);
        break;
    }
    case 3: {
        id_list list{};
        run(xdr_ngids, &list, input);
        if (list.count < 0 || list.count > id_list_max) __builtin_trap();
        break;
    }
    case 4: {
        id_list list{};
        run(xdr_nuids, &list, input);
        if (list.count < 0 || list.count > id_list_max) __builtin_trap();
        break;
    }
    case 5: {
        u_int address = 0;
        run(xdr_u_int, &address, input);
        break;
    }
    case 6: {
        mount_result result{};
        run(xdr_fhstatus, &result, input);
        break;
    }
    }
    return 0;
}
