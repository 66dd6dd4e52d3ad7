// MNT: from a directory path to the export that holds it and the handle of
// the directory, refusing what the export's line does not allow.
#include "mount.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "files.h"

namespace {

// The names of an absolute path, "." left out; false for a relative path,
// a NUL byte or "..", which could leave an export.
bool split_path(const char *path, std::size_t length, std::vector<std::string> &names)
{
    if (length == 0 || path[0] != '/' || std::memchr(path, '\0', length) != nullptr)
        return false;
    std::size_t i = 0;
    while (i < length) {
        while (i < length && path[i] == '/')
            ++i;
        std::size_t start = i;
        while (i < length && path[i] != '/')
            ++i;
        if (i == start)
            continue;
        std::string name(path + start, i - start);
        if (name == ".")
            continue;
        if (name == "..")
            return false;
        names.push_back(std::move(name));
    }
    return true;
}

// How many of `names` the export's path covers, or -1 when it is not a
// leading part of them.
int covered(const export_entry &entry, const std::vector<std::string> &names)
{
    std::vector<std::string> own;
    if (!split_path(entry.path.c_str(), entry.path.size(), own) || own.size() > names.size())
        return -1;
    for (std::size_t i = 0; i < own.size(); ++i)
        if (own[i] != names[i])
            return -1;
    return static_cast<int>(own.size());
}

mount_grant refused(int status, const char *reason)
{
    mount_grant g;
    g.status = status;
    g.reason = reason;
    return g;
}

} // namespace

mount_grant mount_directory(const export_table &table, const char *path, std::size_t length,
                            const sockaddr *peer, socklen_t peer_length)
{
    std::vector<std::string> names;
    if (!split_path(path, length, names))
        return refused(EACCES, "not an absolute path inside an export");

    const export_entry *entry = nullptr;
    int depth = -1;
    for (const export_entry &e : table.entries) {
        const int n = covered(e, names);
        if (n > depth) {
            depth = n;
            entry = &e;
        }
    }
    if (entry == nullptr)
        return refused(EACCES, "not exported");
    const export_options *options = options_for(*entry, peer, peer_length);
    if (options == nullptr)
        return refused(EACCES, "client not allowed");
    if (!port_allowed(*options, peer))
        return refused(EACCES, "port not allowed (insecure)");

    file_ref at{entry->root_fd, entry};
    unique_fd held;
    struct stat st {};
    if (static_cast<std::size_t>(depth) == names.size() && fstat(entry->root_fd, &st) != 0)
        return refused(errno, "cannot read the export's root");
    for (std::size_t i = static_cast<std::size_t>(depth); i < names.size(); ++i) {
        unique_fd found;
        const int error = files_lookup(at, names[i], found, st);
        if (error != 0)
            return refused(error, error == ENOENT ? "no such directory"
                                  : error == ENOTDIR ? "not a directory" : "cannot be reached");
        held = std::move(found);
        at.fd = held.fd;
    }
    if (!S_ISDIR(st.st_mode))
        return refused(ENOTDIR, "not a directory");
    mount_grant g;
    g.status = make_handle(at.fd, *entry, g.handle);
    if (g.status != 0)
        g.reason = "no handle can be made for it";
    return g;
}
