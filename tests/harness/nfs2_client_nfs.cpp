// The tests' NFS client (see nfs2_client.h): the calls of NFS version 2.
#include "nfs2_client.h"

#include "nfs2_client_internal.h"

namespace nfs2 {

using namespace detail;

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
            for (entry2 *at = res->READDIR2res_u.resok.entries; at;) {
                auto e = load<entry2>(at);
                DirEntry entry;
                entry.fileid = e.fileid;
                entry.name = e.name ? e.name : "";
                for (int i = 0; i < 4; ++i)
                    entry.cookie = (entry.cookie << 8) | static_cast<std::uint8_t>(e.cookie[i]);
                r.entries.push_back(std::move(entry));
                at = e.nextentry;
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
