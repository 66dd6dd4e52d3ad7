// Stand-in for the host's mount daemon (no real one can run on these
// machines: the kernel's NFS server is not available).  MOUNT version 1 over
// UDP, registered with the sandbox's rpcbind; answers MNT with a configured
// handle for exported paths and a configured status otherwise, and records
// every path it is asked for.  Calls and replies are built by hand.
//
//   selkd_mountd_standin --record FILE --ready FILE --handle HEX64
//                        --refusal N [--export PATH]... [--stop-pid PID]
//                        [--short-reply 1]
//
// With --short-reply, an exported path is answered with status 0 and only
// half of the handle, a reply that cannot be decoded.
//
// With --stop-pid, the process PID (the sandbox's rpcbind) is killed when
// the first MNT call arrives, before it is answered: the daemon that asked
// then finds no portmapper when it registers.
// Writes its UDP port into the ready file once it is registered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "rpc.h"

namespace {

constexpr uint32_t kMountProgram = 100005;
constexpr uint32_t kMountVersion = 1;

struct Config {
    std::string record, ready;
    std::vector<std::string> exports;
    wire::Bytes handle;
    int32_t refusal = 13;
    pid_t stop_pid = 0;
    bool short_reply = false;
};

wire::Bytes from_hex(const std::string &hex)
{
    wire::Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Reply header: xid, REPLY, MSG_ACCEPTED, AUTH_NONE verifier, accept status.
wire::Writer reply_header(uint32_t xid, uint32_t accept_stat)
{
    wire::Writer w;
    w.u32(xid).u32(1).u32(0).u32(0).u32(0).u32(accept_stat);
    return w;
}

// Answers one datagram; returns the reply, or nothing for a message that is
// not a call.
std::optional<wire::Bytes> answer(const wire::Bytes &msg, const Config &config,
                                  uint16_t caller_port)
{
    wire::Reader r(msg);
    uint32_t xid = r.u32();
    uint32_t type = r.u32();
    uint32_t rpcvers = r.u32();
    uint32_t prog = r.u32();
    uint32_t vers = r.u32();
    uint32_t proc = r.u32();
    uint32_t flavor = r.u32();
    r.opaque(400);
    r.u32();
    r.opaque(400);
    if (r.failed() || type != 0) return std::nullopt;
    if (rpcvers != 2) {
        wire::Writer w;
        w.u32(xid).u32(1).u32(1).u32(0).u32(2).u32(2);   // MSG_DENIED, RPC_MISMATCH 2..2
        return w.bytes();
    }
    if (prog != kMountProgram) return reply_header(xid, wire::PROG_UNAVAIL).bytes();
    if (vers != kMountVersion) {
        wire::Writer w = reply_header(xid, wire::PROG_MISMATCH);
        w.u32(kMountVersion).u32(kMountVersion);
        return w.bytes();
    }
    if (proc == 0) return reply_header(xid, wire::SUCCESS).bytes();
    if (proc != 1) return reply_header(xid, wire::PROC_UNAVAIL).bytes();

    // MNT: dirpath is a string<1024>.
    wire::Bytes path = r.opaque(1024);
    if (r.failed()) return reply_header(xid, wire::GARBAGE_ARGS).bytes();
    std::string dir(path.begin(), path.end());
    std::ofstream(config.record, std::ios::app)
        << "flavor=" << flavor << " port=" << caller_port << " path=" << dir << "\n";
    if (config.stop_pid > 0) {
        kill(config.stop_pid, SIGKILL);
        for (int i = 0; i < 200 && kill(config.stop_pid, 0) == 0; ++i) usleep(10000);
        usleep(100000);
    }

    bool exported = false;
    for (const std::string &e : config.exports) exported = exported || e == dir;
    wire::Writer w = reply_header(xid, wire::SUCCESS);
    if (exported && config.short_reply) {
        w.u32(0).raw(wire::Bytes(config.handle.begin(), config.handle.begin() + 16));
    } else if (exported) {
        w.u32(0).fixed(config.handle);
    } else {
        w.i32(config.refusal);
    }
    return w.bytes();
}

} // namespace

int main(int argc, char **argv)
{
    Config config;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i], value = argv[i + 1];
        if (opt == "--record") config.record = value;
        else if (opt == "--ready") config.ready = value;
        else if (opt == "--export") config.exports.push_back(value);
        else if (opt == "--handle") config.handle = from_hex(value);
        else if (opt == "--refusal") config.refusal = std::atoi(value.c_str());
        else if (opt == "--stop-pid") config.stop_pid = std::atoi(value.c_str());
        else if (opt == "--short-reply") config.short_reply = value == "1";
    }
    if (config.handle.size() != 32 || config.record.empty() || config.ready.empty()) {
        std::fprintf(stderr, "mountd stand-in: bad arguments\n");
        return 2;
    }

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    // Replies leave from the address the call came to.
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) return 2;
    socklen_t len = sizeof any;
    getsockname(fd, reinterpret_cast<sockaddr *>(&any), &len);
    uint16_t port = ntohs(any.sin_port);

    wire::pmap_unset(kMountProgram, kMountVersion);
    if (!wire::pmap_set(kMountProgram, kMountVersion, 17, port)) {
        std::fprintf(stderr, "mountd stand-in: cannot register\n");
        return 2;
    }
    std::ofstream(config.ready) << port << "\n";

    for (;;) {
        uint8_t buffer[9000];
        sockaddr_in from{};
        iovec iov{buffer, sizeof buffer};
        alignas(cmsghdr) char control[256];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, 0);
        if (n < 0) continue;
        in_pktinfo info{};
        bool have_info = false;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                have_info = true;
            }
        auto reply = answer(wire::Bytes(buffer, buffer + n), config, ntohs(from.sin_port));
        if (!reply) continue;

        iovec out_iov{reply->data(), reply->size()};
        msghdr out{};
        out.msg_name = &from;
        out.msg_namelen = sizeof from;
        out.msg_iov = &out_iov;
        out.msg_iovlen = 1;
        alignas(cmsghdr) char out_control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        if (have_info) {
            out.msg_control = out_control;
            out.msg_controllen = sizeof out_control;
            cmsghdr *c = CMSG_FIRSTHDR(&out);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo source{};
            source.ipi_spec_dst = info.ipi_addr;
            std::memcpy(CMSG_DATA(c), &source, sizeof source);
        }
        sendmsg(fd, &out, 0);
    }
}
