// Pieces shared by the files of the tests' NFS client (nfs2_client.h): the
// library's callback, the copies between libnfs's records and the client's,
// and the reading of libnfs's decoded list nodes.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
}

#include "nfs2_client.h"

namespace nfs2::detail {

struct Pending {
    bool done = false;
    int status = -1;
    std::string error;
    const std::function<void(void *)> *copy = nullptr;
};

inline void on_reply(struct rpc_context *, int status, void *data, void *private_data)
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

inline Attributes from(const fattr2 &a)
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

inline sattr2 to_sattr(const SetAttributes &s)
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

inline void put(char (&to)[FHSIZE2], const Handle &h) { std::memcpy(to, h.data(), h.size()); }

inline Handle get(const char (&from)[FHSIZE2])
{
    Handle h;
    std::memcpy(h.data(), from, h.size());
    return h;
}

// The nodes of decoded lists lie at 4-byte boundaries in libnfs's decode
// buffer, short of their pointers' alignment: read them by copy.
template <typename T>
inline T load(const void *at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// libnfs wants writable char* for names; these live for the call.
struct Name {
    std::vector<char> text;
    explicit Name(const std::string &s) : text(s.begin(), s.end()) { text.push_back('\0'); }
    char *get() { return text.data(); }
};

} // namespace nfs2::detail
