// The tests' synchronous NFS version 2 and MOUNT version 1 client over
// libnfs's raw calls (see nfs2_client.h).
#include "nfs2_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

extern "C" {
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
}

namespace nfs2 {

namespace {

struct Pending {
    bool done = false;
    int status = -1;
    std::string error;
    const std::function<void(void *)> *copy = nullptr;
};

void on_reply(struct rpc_context *, int status, void *data, void *private_data)
{
    auto *p = static_cast<Pending *>(private_data);
    p->done = true;
    p->status = status;
    if (status == RPC_STATUS_SUCCESS) {
        if (p->copy && *p->copy) (*p->copy)(data);
    } else if (status == RPC_STATUS_ERROR && data) {
        p->error = static_cast<const char *>(data);
    } else if (status == RPC_STATUS_TIMEOUT) {
        p->error = "timed out in the library";
    } else {
        p->error = "cancelled";
    }
}

Attributes from(const fattr2 &a)
{
    Attributes r;
    r.type = static_cast<std::uint32_t>(a.type);
    r.mode = a.mode;
    r.nlink = a.nlink;
    r.uid = a.uid;
    r.gid = a.gid;
    r.size = a.size;
    r.blocksize = a.blocksize;
    r.rdev = a.rdev;
    r.blocks = a.blocks;
    r.fsid = a.fsid;
    r.fileid = a.fileid;
    r.atime = {a.atime.seconds, a.atime.nseconds};
    r.mtime = {a.mtime.seconds, a.mtime.nseconds};
    r.ctime = {a.ctime.seconds, a.ctime.nseconds};
    return r;
}

sattr2 to_sattr(const SetAttributes &s)
{
    constexpr std::uint32_t unset = 0xFFFFFFFFu;
    sattr2 r{};
    r.mode = s.mode.value_or(unset);
    r.uid = s.uid.value_or(unset);
    r.gid = s.gid.value_or(unset);
    r.size = s.size.value_or(unset);
    r.atime.seconds = s.atime ? s.atime->seconds : unset;
    r.atime.nseconds = s.atime ? s.atime->useconds : unset;
    r.mtime.seconds = s.mtime ? s.mtime->seconds : unset;
    r.mtime.nseconds = s.mtime ? s.mtime->useconds : unset;
    return r;
}

void put(char (&to)[FHSIZE2], const Handle &h) { std::memcpy(to, h.data(), h.size()); }

Handle get(const char (&from)[FHSIZE2])
{
    Handle h;
    std::memcpy(h.data(), from, h.size());
    return h;
}

// libnfs wants writable char* for names; these live for the call.
struct Name {
    std::vector<char> text;
    explicit Name(const std::string &s) : text(s.begin(), s.end()) { text.push_back('\0'); }
    char *get() { return text.data(); }
};

} // namespace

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
            for (mountlist m = *static_cast<mountlist *>(data); m; m = m->ml_next)
                r.mounts.push_back({m->ml_hostname ? m->ml_hostname : "", m->ml_directory ? m->ml_directory : ""});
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
            for (exportnode *e = *static_cast<::exports *>(data); e; e = e->ex_next) {
                ExportEntry entry{e->ex_dir ? e->ex_dir : "", {}};
                for (groupnode *g = e->ex_groups; g; g = g->gr_next) entry.groups.push_back(g->gr_name ? g->gr_name : "");
                r.exports.push_back(entry);
            }
        });
    return r;
}

// ---- NFS version 2 -----------------------------------------------------------

Result NfsClient::null()
{
    Result r;
    run(r, [](rpc_context *c, void *s) { return rpc_nfs2_null_async(c, on_reply, s); }, {});
    return r;
}

AttrResult NfsClient::getattr(const Handle &file)
{
    AttrResult r;
    GETATTR2args args{};
    put(args.fhandle, file);
    run(r, [&](rpc_context *c, void *s) { return rpc_nfs2_getattr_async(c, on_reply, &args, s); },
        [&](void *data) {
            auto *res = static_cast<GETATTR2res *>(data);
            r.status = static_cast<std::uint32_t>(res->status);
            if (res->status == 0) r.attributes = from(res->GETATTR2res_u.resok.attributes);
        });
    return r;
}

AttrResult NfsClient::setattr(const Handle &file, const SetAttributes &set)
{
    AttrResult r;
    SETATTR2args args{};
    put(args.fhandle, file);
    args.attributes = to_sattr(set);
    run(r, [&](rpc_context *c, void *s) { return rpc_nfs2_setattr_async(c, on_reply, &args, s); },
        [&](void *data) {
            auto *res = static_cast<SETATTR2res *>(data);
            r.status = static_cast<std::uint32_t>(res->status);
            if (res->status == 0) r.attributes = from(res->SETATTR2res_u.resok.attributes);
        });
    return r;
}

DirOpResult NfsClient::lookup(const Handle &dir, const std::string &name)
{
    DirOpResult r;
    Name n(name);
    LOOKUP2args args{};
    put(args.what.dir, dir);
    args.what.name = n.get();
    run(r, [&](rpc_context *c, void *s) { return rpc_nfs2_lookup_async(c, on_reply, &args, s); },
        [&](void *data) {
            auto *res = static_cast<LOOKUP2res *>(data);
            r.status = static_cast<std::uint32_t>(res->status);
            if (res->status == 0) {
                r.handle = get(res->LOOKUP2res_u.resok.file);
                r.attributes = from(res->LOOKUP2res_u.resok.attributes);
            }
        });
    return r;
}

ReadlinkResult NfsClient::readlink(const Handle &file)
{
    ReadlinkResult r;
    READLINK2args args{};
    put(args.file, file);
    run(r, [&](rpc_context *c, void *s) { return rpc_nfs2_readlink_async(c, on_reply, &args, s); },
        [&](void *data) {
            auto *res = static_cast<READLINK2res *>(data);
            r.status = static_cast<std::uint32_t>(res->status);
            if (res->status == 0 && res->READLINK2res_u.resok.data) r.text = res->READLINK2res_u.resok.data;
        });
    return r;
}

ReadResult NfsClient::read(const Handle &file, std::uint32_t offset, std::uint32_t count)
{
    ReadResult r;
    READ2args args{};
    put(args.file, file);
    args.offset = offset;
    args.count = count;
    args.totalcount = count;
    run(r, [&](rpc_context *c, void *s) { return rpc_nfs2_read_async(c, on_reply, &args, s); },
        [&](void *data) {
            auto *res = static_cast<READ2res *>(data);
            r.status = static_cast<std::uint32_t>(res->status);
            if (res->status == 0) {
                r.attributes = from(res->READ2res_u.resok.attributes);
                const nfsdata2 &d = res->READ2res_u.resok.data;
                r.data.assign(d.nfsdata2_val, d.nfsdata2_val + d.nfsdata2_len);
            }
        });
    return r;
}

AttrResult NfsClient::write(const Handle &file, std::uint32_t offset, const Bytes &data)
{
    AttrResult r;
    Bytes copy = data;
    WRITE2args args{};
    put(args.file, file);
    args.beginoffset = offset;
    args.offset = offset;
    args.totalcount = static_cast<u_int>(copy.size());
    args.data.nfsdata2_len = static_cast<u_int>(copy.size());
    args.data.nfsdata2_val = reinterpret_cast<char *>(copy.data());
    run(r, [&](rpc_context *c, void *s) { return rpc_nfs2_write_async(c, on_reply, &args, s); },
        [&](void *d) {
            auto *res = static_cast<WRITE2res *>(d);
            r.status = static_cast<std::uint32_t>(res->status);
            if (res->status == 0) r.attributes = from(res->WRITE2res_u.resok.attributes);
        });
    return r;
}

DirOpResult NfsClient::create(const Handle &dir, const std::string &name, const SetAttributes &set)
{
    DirOpResult r;
    Name n(name);
    CREATE2args args{};
    put(args.where.dir, dir);
    args.where.name = n.get();
    args.attributes = to_sattr(set);
    run(r, [&](rpc_context *c, void *s) { return rpc_nfs2_create_async(c, on_reply, &args, s); },
        [&](void *data) {
            auto *res = static_cast<CREATE2res *>(data);
            r.status = static_cast<std::uint32_t>(res->status);
            if (res->status == 0) {
                r.handle = get(res->CREATE2res_u.resok.file);
                r.attributes = from(res->CREATE2res_u.resok.attributes);
            }
        });
    return r;
}

Result NfsClient::remove(const Handle &dir, const std::string &name)
{
    Result r;
    Name n(name);
    REMOVE2args args{};
    put(args.what.dir, dir);
    args.what.name = n.get();
    run(r, [&](rpc_context *c, void *s) { return rpc_nfs2_remove_async(c, on_reply, &args, s); },
        [&](void *data) { r.status = static_cast<std::uint32_t>(static_cast<REMOVE2res *>(data)->status); });
    return r;
}

Result NfsClient::rename(const Handle &from_dir, const std::string &from, const Handle &to_dir, const std::string &to)
{
    Result r;
    Name f(from), t(to);
    RENAME2args args{};
    put(args.from.dir, from_dir);
    args.from.name = f.get();
    put(args.to.dir, to_dir);
    args.to.name = t.get();
    run(r, [&](rpc_context *c, void *s) { return rpc_nfs2_rename_async(c, on_reply, &args, s); },
        [&](void *data) { r.status = static_cast<std::uint32_t>(static_cast<RENAME2res *>(data)->status); });
    return r;
}

Result NfsClient::link(const Handle &file, const Handle &dir, const std::string &name)
{
    Result r;
    Name n(name);
    LINK2args args{};
    put(args.from, file);
    put(args.to.dir, dir);
    args.to.name = n.get();
    run(r, [&](rpc_context *c, void *s) { return rpc_nfs2_link_async(c, on_reply, &args, s); },
        [&](void *data) { r.status = static_cast<std::uint32_t>(static_cast<LINK2res *>(data)->status); });
    return r;
}

Result NfsClient::symlink(const Handle &dir, const std::string &name, const std::string &target,
                          const SetAttributes &set)
{
    Result r;
    Name n(name), t(target);
    SYMLINK2args args{};
    put(args.from.dir, dir);
    args.from.name = n.get();
    args.to = t.get();
    args.attributes = to_sattr(set);
    run(r, [&](rpc_context *c, void *s) { return rpc_nfs2_symlink_async(c, on_reply, &args, s); },
        [&](void *data) { r.status = static_cast<std::uint32_t>(static_cast<SYMLINK2res *>(data)->status); });
    return r;
}

DirOpResult NfsClient::mkdir(const Handle &dir, const std::string &name, const SetAttributes &set)
{
    DirOpResult r;
    Name n(name);
    MKDIR2args args{};
    put(args.where.dir, dir);
    args.where.name = n.get();
    args.attributes = to_sattr(set);
    run(r, [&](rpc_context *c, void *s) { return rpc_nfs2_mkdir_async(c, on_reply, &args, s); },
        [&](void *data) {
            auto *res = static_cast<MKDIR2res *>(data);
            r.status = static_cast<std::uint32_t>(res->status);
            if (res->status == 0) {
                r.handle = get(res->MKDIR2res_u.resok.file);
                r.attributes = from(res->MKDIR2res_u.resok.attributes);
            }
        });
    return r;
}

Result NfsClient::rmdir(const Handle &dir, const std::string &name)
{
    Result r;
    Name n(name);
    RMDIR2args args{};
    put(args.what.dir, dir);
    args.what.name = n.get();
    run(r, [&](rpc_context *c, void *s) { return rpc_nfs2_rmdir_async(c, on_reply, &args, s); },
        [&](void *data) { r.status = static_cast<std::uint32_t>(static_cast<RMDIR2res *>(data)->status); });
    return r;
}

ReaddirResult NfsClient::readdir(const Handle &dir, std::uint32_t cookie, std::uint32_t count)
{
    ReaddirResult r;
    READDIR2args args{};
    put(args.dir, dir);
    for (int i = 0; i < 4; ++i) args.cookie[i] = static_cast<char>(cookie >> (24 - 8 * i));
    args.count = count;
    run(r, [&](rpc_context *c, void *s) { return rpc_nfs2_readdir_async(c, on_reply, &args, s); },
        [&](void *data) {
            auto *res = static_cast<READDIR2res *>(data);
            r.status = static_cast<std::uint32_t>(res->status);
            if (res->status != 0) return;
            for (entry2 *e = res->READDIR2res_u.resok.entries; e; e = e->nextentry) {
                DirEntry entry;
                entry.fileid = e->fileid;
                entry.name = e->name ? e->name : "";
                for (int i = 0; i < 4; ++i)
                    entry.cookie = (entry.cookie << 8) | static_cast<std::uint8_t>(e->cookie[i]);
                r.entries.push_back(std::move(entry));
            }
            r.eof = res->READDIR2res_u.resok.eof != 0;
        });
    return r;
}

StatfsResult NfsClient::statfs(const Handle &file)
{
    StatfsResult r;
    STATFS2args args{};
    put(args.dir, file);
    run(r, [&](rpc_context *c, void *s) { return rpc_nfs2_statfs_async(c, on_reply, &args, s); },
        [&](void *data) {
            auto *res = static_cast<STATFS2res *>(data);
            r.status = static_cast<std::uint32_t>(res->status);
            if (res->status != 0) return;
            const STATFS2resok &ok = res->STATFS2res_u.resok;
            r.tsize = ok.tsize;
            r.bsize = ok.bsize;
            r.blocks = ok.blocks;
            r.bfree = ok.bfree;
            r.bavail = ok.bavail;
        });
    return r;
}

NfsClient::Listing NfsClient::list(const Handle &dir, std::uint32_t count, unsigned max_calls)
{
    Listing listing;
    std::uint32_t cookie = 0;
    while (listing.calls < max_calls) {
        ReaddirResult piece = readdir(dir, cookie, count);
        ++listing.calls;
        listing.status = piece.status;
        if (!piece.answered || piece.status != NFS_OK) {
            listing.answered = piece.answered;
            listing.error = piece.error;
            return listing;
        }
        listing.entries.insert(listing.entries.end(), piece.entries.begin(), piece.entries.end());
        if (piece.eof) {
            listing.answered = true;
            return listing;
        }
        if (piece.entries.empty()) {
            listing.error = "a piece with no entries and no eof after cookie " + std::to_string(cookie);
            return listing;
        }
        cookie = piece.entries.back().cookie;
    }
    listing.error = "no eof after " + std::to_string(max_calls) + " calls";
    return listing;
}

} // namespace nfs2
