// The records of NFS version 2 and MOUNT version 1 and their coders: the
// arguments are decoded from the request's bytes (names into fixed
// buffers, written data pointing into the request), the results encoded
// into a reply buffer.  A decoder returns false for arguments that are
// cut short or longer than the protocol allows: the call then answers
// GARBAGE_ARGS.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files.h"
#include "handles.h"
#include "xdr_cursor.h"

inline constexpr std::uint32_t nfs_program = 100003;
inline constexpr std::uint32_t nfs_version = 2;
inline constexpr std::uint32_t mount_program = 100005;
inline constexpr std::uint32_t mount_version = 1;

// Limits of version 2: names, paths (symbolic link text and MOUNT's
// directory paths) and the data of one READ or WRITE.
inline constexpr std::size_t nfs_max_name = 255;
inline constexpr std::size_t nfs_max_path = 1024;
inline constexpr std::size_t nfs_max_data = 8192;

enum nfs_procedure_number : std::uint32_t {
    NFSPROC_NULL = 0, NFSPROC_GETATTR, NFSPROC_SETATTR, NFSPROC_ROOT, NFSPROC_LOOKUP,
    NFSPROC_READLINK, NFSPROC_READ, NFSPROC_WRITECACHE, NFSPROC_WRITE, NFSPROC_CREATE,
    NFSPROC_REMOVE, NFSPROC_RENAME, NFSPROC_LINK, NFSPROC_SYMLINK, NFSPROC_MKDIR,
    NFSPROC_RMDIR, NFSPROC_READDIR, NFSPROC_STATFS, nfs_procedure_count
};

enum mount_procedure_number : std::uint32_t {
    MOUNTPROC_NULL = 0, MOUNTPROC_MNT, MOUNTPROC_DUMP, MOUNTPROC_UMNT, MOUNTPROC_UMNTALL,
    MOUNTPROC_EXPORT, mount_procedure_count
};

// nfsstat.
enum nfs_status : std::uint32_t {
    NFS_OK = 0, NFSERR_PERM = 1, NFSERR_NOENT = 2, NFSERR_IO = 5, NFSERR_NXIO = 6,
    NFSERR_ACCES = 13, NFSERR_EXIST = 17, NFSERR_NODEV = 19, NFSERR_NOTDIR = 20,
    NFSERR_ISDIR = 21, NFSERR_FBIG = 27, NFSERR_NOSPC = 28, NFSERR_ROFS = 30,
    NFSERR_NAMETOOLONG = 63, NFSERR_NOTEMPTY = 66, NFSERR_DQUOT = 69, NFSERR_STALE = 70
};

// The status of an errno value given by the file system; errno values
// version 2 has no status for are NFSERR_IO.
nfs_status nfs_status_of(int error);

// A name or a path as sent: `length` bytes, also NUL-terminated here.
// A NUL byte inside stays inside (the file layer refuses it).
struct nfs_name {
    std::uint32_t length;
    char text[nfs_max_name + 1];
};
struct nfs_path {
    std::uint32_t length;
    char text[nfs_max_path + 1];
};

// ---- NFS arguments ---------------------------------------------------------

struct diropargs {
    nfs_handle dir;
    nfs_name name;
};
struct sattrargs {
    nfs_handle file;
    nfs2_set_attributes attributes;
};
struct readargs {
    nfs_handle file;
    std::uint32_t offset, count, totalcount;
};
struct writeargs {
    nfs_handle file;
    std::uint32_t beginoffset, offset, totalcount;
    const unsigned char *data;        // inside the decoded bytes
    std::uint32_t length;             // at most nfs_max_data
};
struct createargs {
    diropargs where;
    nfs2_set_attributes attributes;
};
struct renameargs {
    diropargs from, to;
};
struct linkargs {
    nfs_handle from;
    diropargs to;
};
struct symlinkargs {
    diropargs from;
    nfs_path to;
    nfs2_set_attributes attributes;
};
struct readdirargs {
    nfs_handle dir;
    std::uint32_t cookie;             // nfscookie: 4 opaque bytes, taken as a big-endian word
    std::uint32_t count;
};

bool decode_handle(xdr_reader &in, nfs_handle &handle);
bool decode_diropargs(xdr_reader &in, diropargs &args);
bool decode_sattrargs(xdr_reader &in, sattrargs &args);
bool decode_readargs(xdr_reader &in, readargs &args);
bool decode_writeargs(xdr_reader &in, writeargs &args);
bool decode_createargs(xdr_reader &in, createargs &args);
bool decode_renameargs(xdr_reader &in, renameargs &args);
bool decode_linkargs(xdr_reader &in, linkargs &args);
bool decode_symlinkargs(xdr_reader &in, symlinkargs &args);
bool decode_readdirargs(xdr_reader &in, readdirargs &args);
// MOUNT's dirpath (MNT, UMNT).
bool decode_dirpath(xdr_reader &in, nfs_path &path);

// ---- NFS results -----------------------------------------------------------

void encode_fattr(xdr_writer &out, const nfs2_attributes &a);
// attrstat: the status, and the attributes when it is NFS_OK.
void encode_attrstat(xdr_writer &out, nfs_status status, const struct stat *st);
// diropres: the status, and the handle and attributes when it is NFS_OK.
void encode_diropres(xdr_writer &out, nfs_status status, const nfs_handle *handle, const struct stat *st);
void encode_statfsres(xdr_writer &out, nfs_status status, const nfs2_statfs *fs);
// Encoded size of one READDIR entry, as files_readdir counts it.
std::size_t readdir_entry_size(std::size_t name_length);

// ---- MOUNT results ---------------------------------------------------------

// fhstatus: the errno value, and the handle when it is 0.
void encode_fhstatus(xdr_writer &out, std::uint32_t status, const nfs_handle *handle);
