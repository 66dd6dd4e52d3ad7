// libFuzzer target of nfs2d's decoders: the call header with its
// credentials, and the argument records of every procedure of both
// programs.  The first byte picks the decoder, the rest is its input.
// Nothing may read past the input, and what decodes keeps to the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "records.h"
#include "rpc_messages.h"

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    // A copy of exactly the input's size, so that any read past it is seen.
    std::vector<unsigned char> input(data + 1, data + size);
    const unsigned char *p = input.empty() ? nullptr : input.data();
    xdr_reader in(p, input.size());
    switch (data[0] % 13) {
    case 0: {
        call_header h;
        if (parse_call(p, input.size(), h) == call_parse::call) {
            check(h.arguments <= input.size());
            check(h.sent.group_count <= max_caller_groups);
        }
        break;
    }
    case 1: {
        nfs_handle h;
        decode_handle(in, h);
        break;
    }
    case 2: {
        diropargs a;
        if (decode_diropargs(in, a))
            check(a.name.length <= nfs_max_name && a.name.text[a.name.length] == '\0');
        break;
    }
    case 3: {
        sattrargs a;
        decode_sattrargs(in, a);
        break;
    }
    case 4: {
        readargs a;
        decode_readargs(in, a);
        break;
    }
    case 5: {
        writeargs a;
        if (decode_writeargs(in, a))
            check(a.length <= nfs_max_data && a.data >= p && a.data + a.length <= p + input.size());
        break;
    }
    case 6: {
        createargs a;
        decode_createargs(in, a);
        break;
    }
    case 7: {
        renameargs a;
        if (decode_renameargs(in, a))
            check(a.from.name.length <= nfs_max_name && a.to.name.length <= nfs_max_name);
        break;
    }
    case 8: {
        linkargs a;
        decode_linkargs(in, a);
        break;
    }
    case 9: {
        symlinkargs a;
        if (decode_symlinkargs(in, a))
            check(a.to.length <= nfs_max_path);
        break;
    }
    case 10: {
        readdirargs a;
        decode_readdirargs(in, a);
        break;
    }
    case 11: {
        nfs_path path;
        if (decode_dirpath(in, path))
            check(path.length <= nfs_max_path);
        break;
    }
    case 12: {
        caller_identity who;
        if (parse_unix_credentials(p, input.size(), who))
            check(who.group_count <= max_caller_groups);
        break;
    }
    }
    check(in.at <= in.end);
    return 0;
}
