// A synchronous client of MOUNT version 1 and NFS version 2 over libnfs's
// raw calls, as a PC speaks them: the calls the nfs2 command makes (MNT,
// LOOKUP, CREATE, WRITE, GETATTR), each waited for within
// the time-out. libnfs's headers stay inside nfs_session.cpp: they rename
// the RPC library's own routines.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nfs2c {

using handle = std::array<unsigned char, 32>;

// One call's outcome: whether an answer came, its status (MOUNT's errno or
// NFS's status), and what a successful answer carried.
struct reply {
    bool answered = false;
    std::string error;              // why no answer came
    std::uint32_t status = 0;
    handle fh{};
    std::uint32_t mode = 0, uid = 0, gid = 0, size = 0;
    bool ok() const { return answered && status == 0; }
};

// Who the calls are made as: AUTH_UNIX with these ids.
struct caller {
    std::uint32_t uid = 0, gid = 0;
    std::vector<std::uint32_t> groups;
    std::string machine;
};

class session {
public:
    // program 100005 version 1 or program 100003 version 2.
    session(std::uint32_t program, std::uint32_t version, int timeout_seconds);
    ~session();
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    void act_as(const caller &who);
    // Connects over TCP, to the port the host's portmapper gives (port 0)
    // or to the port given. False with the reason.
    bool connect(const std::string &host, std::uint16_t port, std::string &error);

    reply mnt(const std::string &path);
    reply lookup(const handle &dir, const std::string &name);
    reply create(const handle &dir, const std::string &name, std::uint32_t mode);
    reply write(const handle &file, std::uint32_t offset, const std::string &data);
    reply getattr(const handle &file);

    struct state;

private:
    std::unique_ptr<state> state_;
};

// "NFS_OK", "NFSERR_ACCES (13)", ...
std::string nfs_status_name(std::uint32_t status);
std::string hex(const handle &fh);

}  // namespace nfs2c
