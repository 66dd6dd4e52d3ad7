// libFuzzer target of the whole dispatch of both programs: the first input
// byte picks a procedure (NFS version 2 or MOUNT version 1), the rest is
// its arguments.  Every call is answered, with its transaction id, and
// arguments shorter than the procedure's smallest (counted here from RFC
// 1094, not from the daemon's coders) answer GARBAGE_ARGS.  The export
// is an empty directory of its own; handles from the input are forged, so
// nothing in it is touched.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "call.h"
#include "dispatch.h"
#include "handles.h"
#include "udp_transport.h"

namespace {

int ends[2] = {-1, -1};
std::uint32_t next_xid = 1;

// Smallest arguments of each procedure: handles of 32 bytes, words of 4,
// strings and opaques at least their length word.
constexpr std::size_t nfs_smallest[18] = {0, 32, 64, 0, 36, 32, 44, 0, 48, 68, 36, 72, 68, 72, 68, 36, 40, 32};
constexpr std::size_t mount_smallest[6] = {0, 4, 0, 4, 0, 0};

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

std::uint32_t word_at(const unsigned char *p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    set_handle_key(key);
    char dir[] = "/tmp/nfs2d-fuzz-export-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    std::vector<std::string> messages;
    std::shared_ptr<export_table> table = parse_exports(std::string(dir) + " *(rw,insecure)\n", "fuzz", messages);
    std::string clash;
    if (table == nullptr || !tag_exports(*table, clash))
        std::abort();
    replace_exports(table);
    dispatch_start(2);
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool mount = (data[0] & 0x80) != 0;
    const std::uint32_t procedure = mount ? (data[0] & 0x7f) % 7 : (data[0] & 0x7f) % 19;
    std::vector<unsigned char> arguments(data + 1, data + size);

    nfs_call call;
    call.header.xid = next_xid++;
    call.header.program = mount ? 100005 : 100003;
    call.header.version = mount ? 1 : 2;
    call.header.procedure = procedure;
    call.header.flavor = 1;
    call.header.sent.uid = 1000;
    call.header.sent.gid = 1000;
    call.arguments = arguments.empty() ? nullptr : arguments.data();
    call.argument_length = arguments.size();
    call.route.stream = false;
    call.route.socket = ends[0];
    call.route.peer_length = 0;
    dispatch_call(call);
    dispatch_submit();
    udp_flush_replies();

    unsigned char reply[65536];
    ssize_t n = -1;
    for (int waited = 0; waited < 2000 && n < 0; ++waited) {
        n = recv(ends[1], reply, sizeof reply, MSG_DONTWAIT);
        if (n >= 0)
            break;
        pollfd p[2] = {{dispatch_done_descriptor(), POLLIN, 0}, {ends[1], POLLIN, 0}};
        if (poll(p, 2, 1) > 0 && p[0].revents != 0) {
            dispatch_take_done();
            udp_flush_replies();
        }
    }
    check(n >= 24);                                         // every call is answered
    check(word_at(reply) == call.header.xid);
    check(word_at(reply + 4) == 1 && word_at(reply + 8) == 0);
    const std::uint32_t status = word_at(reply + 20);
    const std::size_t smallest = mount ? (procedure < 6 ? mount_smallest[procedure] : 0)
                                       : (procedure < 18 ? nfs_smallest[procedure] : 0);
    const bool known = mount ? procedure < 6 : procedure < 18;
    if (!known)
        check(status == 3);                                 // PROC_UNAVAIL
    else if (arguments.size() < smallest)
        check(status == 4);                                 // GARBAGE_ARGS
    else
        check(status == 0 || status == 4);
    return 0;
}
