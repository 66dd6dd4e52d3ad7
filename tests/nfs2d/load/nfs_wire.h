// The load tests' own coders of MOUNT versions 1 and 3 and NFS versions 2
// and 3, written by hand on the tests' XDR writer and reader, so that no
// mistake of the server's coders can be mirrored here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rpc.h"

namespace nfswire {

using wire::Bytes;

inline constexpr uint32_t kNfsProgram = 100003;
inline constexpr uint32_t kMountProgram = 100005;
inline constexpr uint32_t kFhSize = 32;      // a version 2 handle
inline constexpr uint32_t kMaxData = 8192;   // a version 2 transfer
inline constexpr uint32_t kNameMax = 255;
inline constexpr uint32_t kPathMax = 1024;

// Procedures of MOUNT version 1.
enum MountProc : uint32_t { MNT_NULL = 0, MNT = 1, DUMP = 2, UMNT = 3, UMNTALL = 4, EXPORT = 5 };

// Procedures of NFS version 2.
enum Nfs2Proc : uint32_t {
    NULLPROC = 0, GETATTR = 1, SETATTR = 2, ROOT = 3, LOOKUP = 4, READLINK = 5, READ = 6, WRITECACHE = 7,
    WRITE = 8, CREATE = 9, REMOVE = 10, RENAME = 11, LINK = 12, SYMLINK = 13, MKDIR = 14, RMDIR = 15,
    READDIR = 16, STATFS = 17
};

// Procedures of NFS version 3 that the benchmark drives.
enum Nfs3Proc : uint32_t { V3_GETATTR = 1, V3_LOOKUP = 3, V3_READ = 6, V3_WRITE = 7, V3_READDIR = 16 };

// Version 2's settable attributes; every field "not set" (all ones) unless given.
struct Sattr {
    uint32_t mode = 0xffffffffu, uid = 0xffffffffu, gid = 0xffffffffu, size = 0xffffffffu;
    uint32_t atime_s = 0xffffffffu, atime_us = 0xffffffffu, mtime_s = 0xffffffffu, mtime_us = 0xffffffffu;
};

// Version 2's file attributes (fattr), as decoded.
struct Fattr {
    uint32_t type = 0, mode = 0, nlink = 0, uid = 0, gid = 0, size = 0, blocksize = 0, rdev = 0, blocks = 0;
    uint32_t fsid = 0, fileid = 0;
    uint32_t atime_s = 0, atime_us = 0, mtime_s = 0, mtime_us = 0, ctime_s = 0, ctime_us = 0;
};

// ---- arguments (the bytes after the RPC header) -------------------------

Bytes dirpath(const std::string &path);                                  // MNT, UMNT (both versions)
Bytes fh_only(const Bytes &fh);                                          // GETATTR, READLINK, STATFS, ROOT
Bytes sattr_args(const Bytes &fh, const Sattr &attrs);                   // SETATTR
Bytes diropargs(const Bytes &dir, const std::string &name);              // LOOKUP, REMOVE, RMDIR
Bytes read_args(const Bytes &fh, uint32_t offset, uint32_t count);
Bytes write_args(const Bytes &fh, uint32_t offset, const Bytes &data);
Bytes create_args(const Bytes &dir, const std::string &name, const Sattr &attrs); // CREATE, MKDIR
Bytes rename_args(const Bytes &from_dir, const std::string &from, const Bytes &to_dir, const std::string &to);
Bytes link_args(const Bytes &file, const Bytes &dir, const std::string &name);
Bytes symlink_args(const Bytes &dir, const std::string &name, const std::string &target, const Sattr &attrs);
Bytes readdir_args(const Bytes &dir, uint32_t cookie, uint32_t count);

// Version 3 (handles of any length up to 64 bytes).
Bytes v3_fh_only(const Bytes &fh);
Bytes v3_lookup_args(const Bytes &dir, const std::string &name);
Bytes v3_read_args(const Bytes &fh, uint64_t offset, uint32_t count);
// stable: 0 UNSTABLE, 1 DATA_SYNC, 2 FILE_SYNC.
Bytes v3_write_args(const Bytes &fh, uint64_t offset, const Bytes &data, uint32_t stable);
Bytes v3_readdir_args(const Bytes &dir, uint64_t cookie, uint32_t count);

// ---- results (the bytes after accept_stat SUCCESS) ------------------------

// MNT of version 1: status 0 and a 32-byte handle, or the status alone.
struct MountResult {
    uint32_t status = 0xffffffffu;
    Bytes fh;
};
std::optional<MountResult> parse_mnt1(const Bytes &results);
// MNT of version 3: status 0 and a handle of up to 64 bytes.
std::optional<MountResult> parse_mnt3(const Bytes &results);

// attrstat (GETATTR, SETATTR, WRITE).
struct AttrResult {
    uint32_t status = 0xffffffffu;
    Fattr attrs;
};
std::optional<AttrResult> parse_attrstat(const Bytes &results);

// diropres (LOOKUP, CREATE, MKDIR).
struct DiropResult {
    uint32_t status = 0xffffffffu;
    Bytes fh;
    Fattr attrs;
};
std::optional<DiropResult> parse_diropres(const Bytes &results);

// readres (READ).
struct ReadResult {
    uint32_t status = 0xffffffffu;
    Fattr attrs;
    Bytes data;
};
std::optional<ReadResult> parse_readres(const Bytes &results);

// readdirres (READDIR).
struct DirEntry {
    uint32_t fileid = 0;
    std::string name;
    uint32_t cookie = 0;
};
struct ReaddirResult {
    uint32_t status = 0xffffffffu;
    std::vector<DirEntry> entries;
    bool eof = false;
};
std::optional<ReaddirResult> parse_readdirres(const Bytes &results);

// The leading status word of any NFS result; nullopt when there is none.
std::optional<uint32_t> status_of(const Bytes &results);

// AUTH_UNIX credentials of root on a PC, as the tests send them.
wire::AuthUnix root_cred();

} // namespace nfswire
