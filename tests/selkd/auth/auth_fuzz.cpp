// libFuzzer target for what selkd's authentication and print subsystems read
// from outside: the procedure 3 and procedure 2 argument decoders, the -s
// access table file and the printcap file.  The first input byte picks the
// reader, the rest is its input.
//
// The access table reader looks unknown names up in the networks and hosts
// databases; the target runs in a network namespace of its own so that such
// lookups never leave the process's machine.  Where that namespace cannot be
// made, table input is held to characters that never reach a name lookup.
#include <rpc/rpc.h>
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "access_table.h"
#include "handlers.h"
#include "printer_table.h"
#include "selkd_common.h"

namespace {

bool names_allowed = false;

std::FILE *open_text(std::vector<char> &text)
{
    if (text.empty())
        text.push_back('\n');
    return fmemopen(text.data(), text.size(), "r");
}

bool numeric_char(char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == 'x' || c == 'X' || c == '+' || c == '-' ||
           c == '=' || c == '#' || c == ' ' || c == '\t' || c == '\n';
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    names_allowed = unshare(CLONE_NEWNET) == 0;
    // Trace lines and messages are formatted but not kept.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    // No spool area: the print decoder inspects nothing that exists.
    std::snprintf(spool_dir, sizeof spool_dir, "%s", "/nonexistent-selkd-fuzz-spool");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    trace_level = (data[0] >> 4) & 3;
    std::vector<char> rest(data + 1, data + size);

    switch (data[0] % 4) {
    case 0: {
        XDR xdrs;
        xdrmem_create(&xdrs, rest.data(), static_cast<u_int>(rest.size()), XDR_DECODE);
        auth_request request{};
        if (xdr_auth_request(&xdrs, &request)) {
            // The strings derived while decoding are terminated within bounds.
            if (std::memchr(request.device_name, 0, sizeof request.device_name) == nullptr ||
                std::memchr(request.user_name, 0, sizeof request.user_name) == nullptr ||
                std::memchr(request.password, 0, sizeof request.password) == nullptr)
                __builtin_trap();
        }
        xdr_destroy(&xdrs);
        break;
    }
    case 1: {
        XDR xdrs;
        xdrmem_create(&xdrs, rest.data(), static_cast<u_int>(rest.size()), XDR_DECODE);
        print_request request{};
        if (xdr_print(&xdrs, &request) && request.queued)
            __builtin_trap();  // nothing can be queued without a spool area
        xdr_destroy(&xdrs);
        break;
    }
    case 2: {
        if (!names_allowed)
            for (char &c : rest)
                if (!numeric_char(c))
                    c = ' ';
        access_table.clear();
        std::FILE *in = open_text(rest);
        read_ips_stream(in);
        std::fclose(in);
        for (const access_entry &e : access_table)
            if ((e.address & e.mask) != e.address)
                __builtin_trap();
        break;
    }
    default: {
        printer_table.clear();
        std::FILE *in = open_text(rest);
        read_printcap_stream(in);
        std::fclose(in);
        if (printer_table.size() > printer_table_max)
            __builtin_trap();
        break;
    }
    }
    std::fflush(stdout);
    return 0;
}
