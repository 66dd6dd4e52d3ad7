// nfs2d's MOUNT procedures without their wire form: granting a directory
// of an export (MNT), the list of mounts that DUMP shows and UMNT/UMNTALL
// shorten, and the export list that EXPORT shows.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exports.h"
#include "handles.h"

// ---- MNT -------------------------------------------------------------------

// Outcome of a MNT request: `status` is 0 with the handle, or the errno
// value the reply carries (ENOENT: the path is missing; EACCES: the path
// is not in an export, leaves it, or the client or its port is not
// allowed; ENOTDIR: the path is not a directory; others as the file
// system gave them).  `reason` says in a few words why it was refused.
struct mount_grant {
    int status = EACCES;
    nfs_handle handle{};
    std::string reason;
};

// Resolves `path` (as sent, `length` bytes) for the peer against the
// table, as root: the export whose directory is the path or the nearest
// one above it, whose line names the peer, then each further name below
// it.  Touches the file system: call it off the service loop.
mount_grant mount_directory(const export_table &table, const char *path, std::size_t length,
                            const sockaddr *peer, socklen_t peer_length);

// ---- The mount list ----------------------------------------------------------

// Most (host, path) entries kept; a new one beyond it replaces the oldest.
inline constexpr std::size_t mount_list_bound = 1024;

struct mount_record {
    std::string host;     // the client's address, as text
    std::string path;     // the directory as it was mounted
};

class mount_list {
public:
    explicit mount_list(std::size_t bound = mount_list_bound) : bound_(bound) {}
    // Adds (host, path) unless it is there already.
    void add(const std::string &host, const std::string &path);
    void remove(const std::string &host, const std::string &path);
    void remove_host(const std::string &host);
    const std::vector<mount_record> &records() const { return records_; }
private:
    std::size_t bound_;
    std::vector<mount_record> records_;   // oldest first
};

// The client's address as the mount list and the log write it.
std::string peer_text(const sockaddr *peer, socklen_t length);

// ---- EXPORT ------------------------------------------------------------------

struct export_listing {
    std::string path;
    std::vector<std::string> groups;      // the client words of its line
};
std::vector<export_listing> list_exports(const export_table &table);
