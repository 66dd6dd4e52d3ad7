// The nfs2 command's MOUNT version 1 and NFS version 2 calls over libnfs's
// raw interface, each run to its answer or its time-out.
#include "nfs_session.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

extern "C" {
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
}

namespace nfs2c {

struct session::state {
    std::uint32_t program = 0, version = 0;
    int timeout = 5;
    rpc_context *rpc = nullptr;
    bool connected = false;
};

namespace {

struct pending {
    bool done = false;
    int status = -1;
    std::string error;
    const std::function<void(void *)> *copy = nullptr;
};

void on_reply(rpc_context *, int status, void *data, void *private_data) {
    auto *p = static_cast<pending *>(private_data);
    p->done = true;
    p->status = status;
    if (status == RPC_STATUS_SUCCESS) {
        if (p->copy && *p->copy) (*p->copy)(data);
    } else if (status == RPC_STATUS_ERROR && data) {
        p->error = static_cast<const char *>(data);
    } else if (status == RPC_STATUS_TIMEOUT) {
        p->error = "timed out";
    } else {
        p->error = "cancelled";
    }
}

// Waits for the call's callback; false (with the reason) at the time-out
// or when the connection fails.
bool wait(session::state &s, pending &p, std::string &error) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.timeout);
    while (!p.done) {
        if (std::chrono::steady_clock::now() > deadline) {
            error = "no answer within " + std::to_string(s.timeout) + " s";
            rpc_disconnect(s.rpc, "timed out");
            s.connected = false;
            return false;
        }
        pollfd fd{rpc_get_fd(s.rpc), static_cast<short>(rpc_which_events(s.rpc)), 0};
        int n = poll(&fd, 1, 100);
        if (n < 0 && errno != EINTR) {
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        if (rpc_service(s.rpc, n > 0 ? fd.revents : 0) < 0) {
            const char *e = rpc_get_error(s.rpc);
            error = e ? e : "the connection failed";
            s.connected = false;
            return p.done;
        }
    }
    return true;
}

void run(session::state &s, reply &r, const std::function<int(rpc_context *, void *)> &start,
         const std::function<void(void *)> &copy) {
    if (!s.connected) {
        r.error = "not connected";
        return;
    }
    pending p;
    p.copy = &copy;
    if (start(s.rpc, &p) != 0) {
        const char *e = rpc_get_error(s.rpc);
        r.error = std::string("call not sent: ") + (e ? e : "?");
        return;
    }
    if (!wait(s, p, r.error)) return;
    if (p.status != RPC_STATUS_SUCCESS) {
        r.error = p.error;
        return;
    }
    r.answered = true;
}

// libnfs takes names as writable text; this one lives for the call.
struct name_text {
    std::vector<char> text;
    explicit name_text(const std::string &s) : text(s.begin(), s.end()) { text.push_back('\0'); }
    char *get() { return text.data(); }
};

void put(char (&to)[FHSIZE2], const handle &h) { std::memcpy(to, h.data(), h.size()); }
void take(handle &to, const char (&from)[FHSIZE2]) { std::memcpy(to.data(), from, to.size()); }

void take_attributes(reply &r, const fattr2 &a) {
    r.mode = a.mode;
    r.uid = a.uid;
    r.gid = a.gid;
    r.size = a.size;
}

// A directory operation's arguments: the directory and the name.
void put_dirop(diropargs2 &to, const handle &dir, name_text &name) {
    put(to.dir, dir);
    to.name = name.get();
}

const LOOKUP2resok &resok_of(const LOOKUP2res &res) { return res.LOOKUP2res_u.resok; }
const CREATE2resok &resok_of(const CREATE2res &res) { return res.CREATE2res_u.resok; }
const WRITE2resok &resok_of(const WRITE2res &res) { return res.WRITE2res_u.resok; }
const GETATTR2resok &resok_of(const GETATTR2res &res) { return res.GETATTR2res_u.resok; }

// An answer that carries the file's attributes when it succeeded.
template <typename Res>
void take_attrstat(reply &r, void *data) {
    const auto *res = static_cast<const Res *>(data);
    r.status = static_cast<std::uint32_t>(res->status);
    if (res->status == 0) take_attributes(r, resok_of(*res).attributes);
}

// A directory operation's answer: the status, and the new handle and
// attributes when it succeeded.
template <typename Res>
void take_dirop(reply &r, void *data) {
    const auto *res = static_cast<const Res *>(data);
    r.status = static_cast<std::uint32_t>(res->status);
    if (res->status != 0) return;
    take(r.fh, resok_of(*res).file);
    take_attributes(r, resok_of(*res).attributes);
}

}  // namespace

session::session(std::uint32_t program, std::uint32_t version, int timeout_seconds)
    : state_(std::make_unique<state>()) {
    state_->program = program;
    state_->version = version;
    state_->timeout = timeout_seconds;
    state_->rpc = rpc_init_context();
}

session::~session() {
    if (state_->rpc) rpc_destroy_context(state_->rpc);
}

void session::act_as(const caller &who) {
    if (!state_->rpc) return;
    std::vector<std::uint32_t> groups = who.groups;
    AUTH *auth = libnfs_authunix_create(who.machine.c_str(), who.uid, who.gid,
                                        static_cast<std::uint32_t>(groups.size()), groups.data());
    // The context takes the authenticator and frees the one before.
    if (auth) rpc_set_auth(state_->rpc, auth);
}

bool session::connect(const std::string &host, std::uint16_t port, std::string &error) {
    if (!state_->rpc) {
        error = "no RPC context";
        return false;
    }
    pending p;
    int queued = port == 0 ? rpc_connect_program_async(state_->rpc, host.c_str(), static_cast<int>(state_->program),
                                                       static_cast<int>(state_->version), on_reply, &p)
                           : rpc_connect_port_async(state_->rpc, host.c_str(), port,
                                                    static_cast<int>(state_->program),
                                                    static_cast<int>(state_->version), on_reply, &p);
    if (queued != 0) {
        const char *e = rpc_get_error(state_->rpc);
        error = e ? e : "the connection was not started";
        return false;
    }
    state_->connected = true;
    if (!wait(*state_, p, error)) return false;
    if (p.status != RPC_STATUS_SUCCESS) {
        state_->connected = false;
        error = p.error;
        return false;
    }
    return true;
}

reply session::mnt(const std::string &path) {
    reply r;
    name_text name(path);
    run(*state_, r, [&](rpc_context *c, void *d) { return rpc_mount1_mnt_async(c, on_reply, name.get(), d); },
        [&](void *data) {
            auto *res = static_cast<mountres1 *>(data);
            r.status = static_cast<std::uint32_t>(res->fhs_status);
            if (res->fhs_status == MNT1_OK) std::memcpy(r.fh.data(), res->mountres1_u.mountinfo.fhandle, r.fh.size());
        });
    return r;
}

reply session::lookup(const handle &dir, const std::string &name) {
    reply r;
    name_text n(name);
    LOOKUP2args args{};
    put_dirop(args.what, dir, n);
    run(*state_, r, [&](rpc_context *c, void *d) { return rpc_nfs2_lookup_async(c, on_reply, &args, d); },
        [&](void *data) { take_dirop<LOOKUP2res>(r, data); });
    return r;
}

reply session::create(const handle &dir, const std::string &name, std::uint32_t mode) {
    reply r;
    name_text n(name);
    CREATE2args args{};
    put_dirop(args.where, dir, n);
    // Every other attribute left as the server sets it.
    std::memset(&args.attributes, 0xFF, sizeof args.attributes);
    args.attributes.mode = mode;
    run(*state_, r, [&](rpc_context *c, void *d) { return rpc_nfs2_create_async(c, on_reply, &args, d); },
        [&](void *data) { take_dirop<CREATE2res>(r, data); });
    return r;
}

reply session::write(const handle &file, std::uint32_t offset, const std::string &data) {
    reply r;
    std::vector<char> copy(data.begin(), data.end());
    WRITE2args args{};
    put(args.file, file);
    args.beginoffset = offset;
    args.offset = offset;
    args.totalcount = static_cast<u_int>(copy.size());
    args.data.nfsdata2_len = static_cast<u_int>(copy.size());
    args.data.nfsdata2_val = copy.data();
    run(*state_, r, [&](rpc_context *c, void *d) { return rpc_nfs2_write_async(c, on_reply, &args, d); },
        [&](void *data) { take_attrstat<WRITE2res>(r, data); });
    return r;
}

reply session::getattr(const handle &file) {
    reply r;
    GETATTR2args args{};
    put(args.fhandle, file);
    run(*state_, r, [&](rpc_context *c, void *d) { return rpc_nfs2_getattr_async(c, on_reply, &args, d); },
        [&](void *data) { take_attrstat<GETATTR2res>(r, data); });
    return r;
}

std::string nfs_status_name(std::uint32_t status) {
    static const struct {
        std::uint32_t value;
        const char *name;
    } names[] = {
        {0, "NFS_OK"},         {1, "NFSERR_PERM"},   {2, "NFSERR_NOENT"},   {5, "NFSERR_IO"},
        {6, "NFSERR_NXIO"},    {13, "NFSERR_ACCES"}, {17, "NFSERR_EXIST"},  {19, "NFSERR_NODEV"},
        {20, "NFSERR_NOTDIR"}, {21, "NFSERR_ISDIR"}, {27, "NFSERR_FBIG"},   {28, "NFSERR_NOSPC"},
        {30, "NFSERR_ROFS"},   {63, "NFSERR_NAMETOOLONG"}, {66, "NFSERR_NOTEMPTY"}, {69, "NFSERR_DQUOT"},
        {70, "NFSERR_STALE"},  {99, "NFSERR_WFLUSH"},
    };
    for (const auto &n : names)
        if (n.value == status) return status == 0 ? n.name : std::string(n.name) + " (" + std::to_string(status) + ")";
    return "status " + std::to_string(status);
}

std::string hex(const handle &fh) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : fh) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace nfs2c
