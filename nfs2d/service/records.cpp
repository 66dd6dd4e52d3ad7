// Coders of the NFS version 2 and MOUNT version 1 records on the request's
// and the reply's own bytes.
#include "records.h"

#include <cerrno>
#include <cstring>

// Translates between the XDR bytes of a call and the structures the rest of the server works on.
// The decoders read through one shared xdr_reader in wire order, larger records being built from
// the handle, name and attribute decoders, and a failed read shows in the reader's ok flag, which
// decides each result. The encoders write the status first and add the body only on success.
// Errors of the file system become protocol statuses here too.
nfs_status nfs_status_of(int error)
{
    switch (error) {
    case 0: return NFS_OK;
    case EPERM: return NFSERR_PERM;
    case ENOENT: return NFSERR_NOENT;
    case EIO: return NFSERR_IO;
    case ENXIO: return NFSERR_NXIO;
    case EACCES: return NFSERR_ACCES;
    case EEXIST: return NFSERR_EXIST;
    case ENODEV: return NFSERR_NODEV;
    case ENOTDIR: return NFSERR_NOTDIR;
    case EISDIR: return NFSERR_ISDIR;
    case EFBIG: return NFSERR_FBIG;
    case ENOSPC: return NFSERR_NOSPC;
    case EROFS: return NFSERR_ROFS;
    // The cases go by name because wire numbers are fixed while errno values belong to the
    // platform: on Linux ENAMETOOLONG is 36, yet 63 is sent.
    case ENAMETOOLONG: return NFSERR_NAMETOOLONG;
    case ENOTEMPTY: return NFSERR_NOTEMPTY;
    case EDQUOT: return NFSERR_DQUOT;
    case ESTALE: return NFSERR_STALE;
    default: return NFSERR_IO;
    }
}

namespace {

// Most is the longest text accepted, and the buffer in Text must hold Most + 1 bytes.
template <std::size_t Most, typename Text>
bool decode_text(xdr_reader &in, Text &text)
{
    std::uint32_t length = 0;
    const unsigned char *p = in.variable(Most, length);
    if (!in.ok)
        return false;
    // memcpy needs valid pointers even for zero bytes, so an empty text skips the copy.
    if (length > 0)
        std::memcpy(text.text, p, length);
    // A name of 255 bytes puts the NUL at text[255], the last byte of its buffer.
    text.text[length] = '\0';
    text.length = length;
    return true;
}

// Reports no failure itself: callers test in.ok after the eight words.
void decode_sattr(xdr_reader &in, nfs2_set_attributes &s)
{
    s.mode = in.u32();
    s.uid = in.u32();
    s.gid = in.u32();
    s.size = in.u32();
    s.atime.seconds = in.u32();
    s.atime.useconds = in.u32();
    s.mtime.seconds = in.u32();
    s.mtime.useconds = in.u32();
}

} // namespace

bool decode_handle(xdr_reader &in, nfs_handle &handle)
{
    const unsigned char *p = in.fixed(nfs_handle_size);
    if (!in.ok)
        return false;
    // Copied, so the handle does not depend on the request's bytes staying in place.
    std::memcpy(handle.bytes, p, nfs_handle_size);
    return true;
}

bool decode_diropargs(xdr_reader &in, diropargs &args)
{
    // The && also fixes the order: the handle precedes the name on the wire.
    return decode_handle(in, args.dir) && decode_text<nfs_max_name>(in, args.name);
}

bool decode_sattrargs(xdr_reader &in, sattrargs &args)
{
    if (!decode_handle(in, args.file))
        return false;
    decode_sattr(in, args.attributes);
    return in.ok;
}

bool decode_readargs(xdr_reader &in, readargs &args)
{
    if (!decode_handle(in, args.file))
        return false;
    args.offset = in.u32();
    args.count = in.u32();
    args.totalcount = in.u32();
    return in.ok;
}

bool decode_writeargs(xdr_reader &in, writeargs &args)
{
    if (!decode_handle(in, args.file))
        return false;
    // These three words precede the data, so all must be read to reach its length.
    args.beginoffset = in.u32();
    args.offset = in.u32();
    args.totalcount = in.u32();
    // Nothing is copied: args.data is usable only as long as the request's buffer is.
    args.data = in.variable(nfs_max_data, args.length);
    return in.ok;
}

bool decode_createargs(xdr_reader &in, createargs &args)
{
    if (!decode_diropargs(in, args.where))
        return false;
    decode_sattr(in, args.attributes);
    return in.ok;
}

bool decode_renameargs(xdr_reader &in, renameargs &args)
{
    return decode_diropargs(in, args.from) && decode_diropargs(in, args.to);
}

bool decode_linkargs(xdr_reader &in, linkargs &args)
{
    return decode_handle(in, args.from) && decode_diropargs(in, args.to);
}

bool decode_symlinkargs(xdr_reader &in, symlinkargs &args)
{
    // The new link's place comes first, then its target text, then the attributes.
    if (!decode_diropargs(in, args.from) || !decode_text<nfs_max_path>(in, args.to))
        return false;
    decode_sattr(in, args.attributes);
    return in.ok;
}

bool decode_readdirargs(xdr_reader &in, readdirargs &args)
{
    if (!decode_handle(in, args.dir))
        return false;
    args.cookie = in.u32();
    args.count = in.u32();
    return in.ok;
}

bool decode_dirpath(xdr_reader &in, nfs_path &path)
{
    return decode_text<nfs_max_path>(in, path);
}

// Writes 17 words, 68 bytes, in the order the protocol fixes.
void encode_fattr(xdr_writer &out, const nfs2_attributes &a)
{
    out.u32(a.type);
    out.u32(a.mode);
    out.u32(a.nlink);
    out.u32(a.uid);
    out.u32(a.gid);
    out.u32(a.size);
    out.u32(a.blocksize);
    out.u32(a.rdev);
    out.u32(a.blocks);
    out.u32(a.fsid);
    out.u32(a.fileid);
    out.u32(a.atime.seconds);
    out.u32(a.atime.useconds);
    out.u32(a.mtime.seconds);
    out.u32(a.mtime.useconds);
    out.u32(a.ctime.seconds);
    out.u32(a.ctime.useconds);
}

// st is read only for NFS_OK, so an error reply needs no attributes.
void encode_attrstat(xdr_writer &out, nfs_status status, const struct stat *st)
{
    out.u32(status);
    if (status == NFS_OK)
        encode_fattr(out, v2_attributes(*st));
}

void encode_diropres(xdr_writer &out, nfs_status status, const nfs_handle *handle, const struct stat *st)
{
    out.u32(status);
    if (status == NFS_OK) {
        out.fixed(handle->bytes, nfs_handle_size);
        encode_fattr(out, v2_attributes(*st));
    }
}

void encode_statfsres(xdr_writer &out, nfs_status status, const nfs2_statfs *fs)
{
    out.u32(status);
    if (status == NFS_OK) {
        out.u32(fs->tsize);
        out.u32(fs->bsize);
        out.u32(fs->blocks);
        out.u32(fs->bfree);
        out.u32(fs->bavail);
    }
}

std::size_t readdir_entry_size(std::size_t name_length)
{
    // Four words surround the padded name: the entry-follows flag, file id, name length and
    // cookie. A 5-byte name is padded to 8, giving 12 + 8 + 4 = 24.
    return 4 + 4 + 4 + ((name_length + 3) & ~std::size_t{3}) + 4;
}

void encode_fhstatus(xdr_writer &out, std::uint32_t status, const nfs_handle *handle)
{
    out.u32(status);
    // The handle pointer is used only for status 0.
    if (status == 0)
        out.fixed(handle->bytes, nfs_handle_size);
}
