// The load tests' coders of MOUNT and NFS arguments and results, by hand.
#include "nfs_wire.h"

namespace nfswire {

using wire::Reader;
using wire::Writer;

namespace {

// The words carry no tags on the wire, so their order alone gives them meaning.
void put_sattr(Writer &w, const Sattr &a)
{
    w.u32(a.mode).u32(a.uid).u32(a.gid).u32(a.size).u32(a.atime_s).u32(a.atime_us).u32(a.mtime_s).u32(a.mtime_us);
}

// Reads 17 words, 68 bytes, in wire order. It does not check for a short buffer; callers must test
// failed() afterwards.
Fattr get_fattr(Reader &r)
{
    Fattr a;
    a.type = r.u32();
    a.mode = r.u32();
    a.nlink = r.u32();
    a.uid = r.u32();
    a.gid = r.u32();
    a.size = r.u32();
    a.blocksize = r.u32();
    a.rdev = r.u32();
    a.blocks = r.u32();
    a.fsid = r.u32();
    a.fileid = r.u32();
    a.atime_s = r.u32();
    a.atime_us = r.u32();
    a.mtime_s = r.u32();
    a.mtime_us = r.u32();
    a.ctime_s = r.u32();
    a.ctime_us = r.u32();
    return a;
}

// XDR sends the high word first: 0x100000002 goes out as 1, then 2.
void put_u64(Writer &w, uint64_t v)
{
    w.u32(uint32_t(v >> 32)).u32(uint32_t(v));
}

} // namespace

Bytes dirpath(const std::string &path)
{
    return Writer().string(path).bytes();
}

// A version 2 handle has a fixed size and is written without a length, so `fh` must already be
// kFhSize bytes long.
Bytes fh_only(const Bytes &fh)
{
    return Writer().fixed(fh).bytes();
}

Bytes sattr_args(const Bytes &fh, const Sattr &attrs)
{
    Writer w;
    w.fixed(fh);
    put_sattr(w, attrs);
    return w.bytes();
}

Bytes diropargs(const Bytes &dir, const std::string &name)
{
    return Writer().fixed(dir).string(name).bytes();
}

Bytes read_args(const Bytes &fh, uint32_t offset, uint32_t count)
{
    // totalcount is unused by servers; it carries the count, as clients do.
    return Writer().fixed(fh).u32(offset).u32(count).u32(count).bytes();
}

Bytes write_args(const Bytes &fh, uint32_t offset, const Bytes &data)
{
    // beginoffset and totalcount are unused by servers.
    return Writer().fixed(fh).u32(0).u32(offset).u32(0).opaque(data).bytes();
}

// The attributes come after the name; fields left at their defaults go out as all ones, meaning
// "not set".
Bytes create_args(const Bytes &dir, const std::string &name, const Sattr &attrs)
{
    Writer w;
    w.fixed(dir).string(name);
    put_sattr(w, attrs);
    return w.bytes();
}

Bytes rename_args(const Bytes &from_dir, const std::string &from, const Bytes &to_dir, const std::string &to)
{
    return Writer().fixed(from_dir).string(from).fixed(to_dir).string(to).bytes();
}

// The existing file's handle comes first, then the directory and name of the new link.
Bytes link_args(const Bytes &file, const Bytes &dir, const std::string &name)
{
    return Writer().fixed(file).fixed(dir).string(name).bytes();
}

Bytes symlink_args(const Bytes &dir, const std::string &name, const std::string &target, const Sattr &attrs)
{
    Writer w;
    w.fixed(dir).string(name).string(target);
    put_sattr(w, attrs);
    return w.bytes();
}

Bytes readdir_args(const Bytes &dir, uint32_t cookie, uint32_t count)
{
    return Writer().fixed(dir).u32(cookie).u32(count).bytes();
}

// Unlike version 2, the handle is written as variable-length data with its length in front.
Bytes v3_fh_only(const Bytes &fh)
{
    return Writer().opaque(fh).bytes();
}

Bytes v3_lookup_args(const Bytes &dir, const std::string &name)
{
    return Writer().opaque(dir).string(name).bytes();
}

Bytes v3_read_args(const Bytes &fh, uint64_t offset, uint32_t count)
{
    Writer w;
    w.opaque(fh);
    put_u64(w, offset);
    w.u32(count);
    return w.bytes();
}

Bytes v3_write_args(const Bytes &fh, uint64_t offset, const Bytes &data, uint32_t stable)
{
    Writer w;
    w.opaque(fh);
    put_u64(w, offset);
    // The size appears twice on the wire: once as the count argument, and again as the length in
    // front of the data.
    w.u32(uint32_t(data.size())).u32(stable).opaque(data);
    return w.bytes();
}

Bytes v3_readdir_args(const Bytes &dir, uint64_t cookie, uint32_t count)
{
    Writer w;
    w.opaque(dir);
    put_u64(w, cookie);
    // The eight zero bytes are the cookie verifier, which is what the protocol expects with cookie
    // 0. Continuing from a later cookie would need the verifier of an earlier reply, which this
    // function does not take.
    w.fixed(Bytes(8, 0)).u32(count);
    return w.bytes();
}

std::optional<MountResult> parse_mnt1(const Bytes &results)
{
    Reader r(results);
    MountResult m;
    m.status = r.u32();
    // A handle follows only status 0; any other status ends the result, and is returned as a
    // decoded result rather than as nullopt.
    if (m.status == 0)
        m.fh = r.fixed(kFhSize);
    if (r.failed())
        return std::nullopt;
    return m;
}

std::optional<MountResult> parse_mnt3(const Bytes &results)
{
    Reader r(results);
    MountResult m;
    m.status = r.u32();
    // The list of authentication flavours after the handle is left unread, so there is no at_end()
    // test here.
    if (m.status == 0)
        m.fh = r.opaque(64);
    if (r.failed())
        return std::nullopt;
    return m;
}

std::optional<AttrResult> parse_attrstat(const Bytes &results)
{
    Reader r(results);
    AttrResult a;
    a.status = r.u32();
    if (a.status == 0)
        a.attrs = get_fattr(r);
    // Left-over bytes are rejected as well as missing ones, so a result of the wrong length does
    // not pass as valid.
    if (r.failed() || !r.at_end())
        return std::nullopt;
    return a;
}

std::optional<DiropResult> parse_diropres(const Bytes &results)
{
    Reader r(results);
    DiropResult d;
    d.status = r.u32();
    if (d.status == 0) {
        d.fh = r.fixed(kFhSize);
        d.attrs = get_fattr(r);
    }
    if (r.failed() || !r.at_end())
        return std::nullopt;
    return d;
}

std::optional<ReadResult> parse_readres(const Bytes &results)
{
    Reader r(results);
    ReadResult d;
    d.status = r.u32();
    if (d.status == 0) {
        d.attrs = get_fattr(r);
        // The data may be shorter than kMaxData, as in a read at the end of a file; the length on
        // the wire decides.
        d.data = r.opaque(kMaxData);
    }
    if (r.failed() || !r.at_end())
        return std::nullopt;
    return d;
}

std::optional<ReaddirResult> parse_readdirres(const Bytes &results)
{
    Reader r(results);
    ReaddirResult d;
    d.status = r.u32();
    if (d.status == 0) {
        while (r.boolean()) {
            DirEntry e;
            e.fileid = r.u32();
            e.name = r.string(kNameMax);
            e.cookie = r.u32();
            // Checked for each entry so that a half-read one is never added and a truncated reply
            // ends the loop at once.
            if (r.failed())
                return std::nullopt;
            d.entries.push_back(e);
        }
        // The end-of-directory flag follows the false that closes the list. If it is false, the
        // listing goes on from the last entry's cookie.
        d.eof = r.boolean();
    }
    if (r.failed() || !r.at_end())
        return std::nullopt;
    return d;
}

// Looks at the first word only and ignores the rest, so it fits results of any procedure that
// begin with a status.
std::optional<uint32_t> status_of(const Bytes &results)
{
    Reader r(results);
    uint32_t s = r.u32();
    if (r.failed())
        return std::nullopt;
    return s;
}

wire::AuthUnix root_cred()
{
    return wire::AuthUnix{.stamp = 1, .machine = "pc", .uid = 0, .gid = 0, .gids = {}};
}

} // namespace nfswire
