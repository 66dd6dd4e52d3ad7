// The tests' synchronous NFS version 2 and MOUNT version 1 client over
// libnfs's raw calls (see nfs2_client.h): the session and MOUNT's calls.
#include "nfs2_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include "nfs2_client_internal.h"

namespace nfs2 {

using namespace detail;


std::string status_name(std::uint32_t status)
{
    static const struct {
        std::uint32_t value;
        const char *name;
    } names[] = {
        {NFS_OK, "NFS_OK"}, {NFSERR_PERM, "NFSERR_PERM"}, {NFSERR_NOENT, "NFSERR_NOENT"},
        {NFSERR_IO, "NFSERR_IO"}, {NFSERR_NXIO, "NFSERR_NXIO"}, {NFSERR_ACCES, "NFSERR_ACCES"},
        {NFSERR_EXIST, "NFSERR_EXIST"}, {NFSERR_NODEV, "NFSERR_NODEV"}, {NFSERR_NOTDIR, "NFSERR_NOTDIR"},
        {NFSERR_ISDIR, "NFSERR_ISDIR"}, {NFSERR_FBIG, "NFSERR_FBIG"}, {NFSERR_NOSPC, "NFSERR_NOSPC"},
        {NFSERR_ROFS, "NFSERR_ROFS"}, {NFSERR_NAMETOOLONG, "NFSERR_NAMETOOLONG"},
        {NFSERR_NOTEMPTY, "NFSERR_NOTEMPTY"}, {NFSERR_DQUOT, "NFSERR_DQUOT"}, {NFSERR_STALE, "NFSERR_STALE"},
        {NFSERR_WFLUSH, "NFSERR_WFLUSH"},
    };
    for (const auto &n : names)
        if (n.value == status) return std::string(n.name) + " (" + std::to_string(status) + ")";
    return "status " + std::to_string(status);
}

std::string hex(const Handle &handle)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : handle) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// ---- Session -----------------------------------------------------------------

Session::Session(std::uint32_t program, std::uint32_t version, const Credentials &who)
    : program_(program), version_(version), rpc_(rpc_init_context())
{
    if (rpc_) set_credentials(who);
}

Session::~Session()
{
    if (rpc_) rpc_destroy_context(rpc_);
}

void Session::set_credentials(const Credentials &who)
{
    if (!rpc_) return;
    struct AUTH *auth = nullptr;
    if (who.none) {
        auth = libnfs_authnone_create();
    } else {
        std::vector<std::uint32_t> groups = who.groups;
        auth = libnfs_authunix_create(who.machine.c_str(), who.uid, who.gid,
                                      static_cast<std::uint32_t>(groups.size()), groups.data());
    }
    // The context takes the authenticator and destroys the one before.
    if (auth) rpc_set_auth(rpc_, auth);
}

bool Session::wait(bool &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds_);
    while (!done) {
        if (std::chrono::steady_clock::now() > deadline) {
            error_ = "no reply in " + std::to_string(timeout_seconds_) + " s";
            return false;
        }
        pollfd p{rpc_get_fd(rpc_), static_cast<short>(rpc_which_events(rpc_)), 0};
        int n = poll(&p, 1, 100);
        if (n < 0 && errno != EINTR) {
            error_ = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        if (rpc_service(rpc_, n > 0 ? p.revents : 0) < 0) {
            const char *e = rpc_get_error(rpc_);
            error_ = std::string("connection failed: ") + (e ? e : "?");
            connected_ = false;
            return done;
        }
    }
    return true;
}

bool Session::connect(const std::string &host, std::uint16_t port)
{
    if (!rpc_) {
        error_ = "no rpc context";
        return false;
    }
    Pending pending;
    int queued = port == 0
                     ? rpc_connect_program_async(rpc_, host.c_str(), static_cast<int>(program_),
                                                 static_cast<int>(version_), on_reply, &pending)
                     : rpc_connect_port_async(rpc_, host.c_str(), port, static_cast<int>(program_),
                                              static_cast<int>(version_), on_reply, &pending);
    if (queued != 0) {
        const char *e = rpc_get_error(rpc_);
        error_ = std::string("connect not started: ") + (e ? e : "?");
        return false;
    }
    bool finished = wait(pending.done);
    if (!finished) {
        // Ends the attempt; the callback runs now, while `pending` lives.
        rpc_disconnect(rpc_, "timed out");
        return false;
    }
    if (pending.status != RPC_STATUS_SUCCESS) {
        error_ = "connect: " + pending.error;
        return false;
    }
    connected_ = true;
    return true;
}

std::uint16_t Session::local_port() const
{
    if (!connected_) return 0;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(rpc_get_fd(rpc_), reinterpret_cast<sockaddr *>(&local), &length) != 0) return 0;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&local)->sin_port);
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port);
    return 0;
}

void Session::run(Result &result, const std::function<int(struct rpc_context *, void *)> &start,
                  const std::function<void(void *)> &copy)
{
    result.answered = false;
    if (!connected_) {
        result.error = "not connected: " + error_;
        return;
    }
    Pending pending;
    pending.copy = &copy;
    if (start(rpc_, &pending) != 0) {
        const char *e = rpc_get_error(rpc_);
        result.error = std::string("call not queued: ") + (e ? e : "?");
        return;
    }
    if (!wait(pending.done)) {
        rpc_disconnect(rpc_, "timed out");
        connected_ = false;
        result.error = error_;
        return;
    }
    if (pending.status != RPC_STATUS_SUCCESS) {
        result.error = pending.error;
        return;
    }
    result.answered = true;
}

// ---- MOUNT version 1 ---------------------------------------------------------

Result MountClient::null()
{
    Result r;
    run(r, [](rpc_context *c, void *s) { return rpc_mount1_null_async(c, on_reply, s); }, {});
    return r;
}

MntResult MountClient::mnt(const std::string &path)
{
    MntResult r;
    Name name(path);
    run(r, [&](rpc_context *c, void *s) { return rpc_mount1_mnt_async(c, on_reply, name.get(), s); },
        [&](void *data) {
            auto *res = static_cast<mountres1 *>(data);
            r.status = static_cast<std::uint32_t>(res->fhs_status);
            if (res->fhs_status == MNT1_OK)
                std::memcpy(r.handle.data(), res->mountres1_u.mountinfo.fhandle, r.handle.size());
        });
    return r;
}

MountListResult MountClient::dump()
{
    MountListResult r;
    run(r, [](rpc_context *c, void *s) { return rpc_mount1_dump_async(c, on_reply, s); },
        [&](void *data) {
            for (auto *at = load<mountbody *>(data); at;) {
                auto m = load<mountbody>(at);
                r.mounts.push_back({m.ml_hostname ? m.ml_hostname : "", m.ml_directory ? m.ml_directory : ""});
                at = m.ml_next;
            }
        });
    return r;
}

Result MountClient::umnt(const std::string &path)
{
    Result r;
    Name name(path);
    run(r, [&](rpc_context *c, void *s) { return rpc_mount1_umnt_async(c, on_reply, name.get(), s); }, {});
    return r;
}

Result MountClient::umntall()
{
    Result r;
    run(r, [](rpc_context *c, void *s) { return rpc_mount1_umntall_async(c, on_reply, s); }, {});
    return r;
}

ExportListResult MountClient::exports()
{
    ExportListResult r;
    run(r, [](rpc_context *c, void *s) { return rpc_mount1_export_async(c, on_reply, s); },
        [&](void *data) {
            for (auto *at = load<exportnode *>(data); at;) {
                auto e = load<exportnode>(at);
                ExportEntry entry{e.ex_dir ? e.ex_dir : "", {}};
                for (auto *g_at = e.ex_groups; g_at;) {
                    auto g = load<groupnode>(g_at);
                    entry.groups.push_back(g.gr_name ? g.gr_name : "");
                    g_at = g.gr_next;
                }
                r.exports.push_back(entry);
                at = e.ex_next;
            }
        });
    return r;
}

} // namespace nfs2
