// Shared by nfs2d's protocol tests: a UDP sender of hand-written NFS version
// 2 and MOUNT version 1 calls (XDR written here from the protocols' layouts,
// independently of the daemon's coders and of libnfs), bound to the local
// address and port a test chooses, and the fixture that builds the
// exported tree, its users and the daemon.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nfs2_client.h"
#include "nfs2d_sandbox.h"
#include "rpc.h"

namespace proto {

using nfs2::Handle;
using wire::Bytes;

// NFS version 2 procedures.
enum Proc : std::uint32_t {
    NULLPROC = 0, GETATTR = 1, SETATTR = 2, ROOT = 3, LOOKUP = 4, READLINK = 5, READ = 6, WRITECACHE = 7,
    WRITE = 8, CREATE = 9, REMOVE = 10, RENAME = 11, LINK = 12, SYMLINK = 13, MKDIR = 14, RMDIR = 15,
    READDIR = 16, STATFS = 17,
};
// MOUNT version 1 procedures.
enum MountProc : std::uint32_t { MNT_NULL = 0, MNT = 1, MNT_DUMP = 2, UMNT = 3, UMNTALL = 4, MNT_EXPORT = 5 };

// ---- XDR of version 2's arguments, by hand -------------------------------------

Bytes fh_args(const Handle &h);                                   // fhandle
Bytes dirop_args(const Handle &dir, const std::string &name);     // diropargs
Bytes path_args(const std::string &path);                         // dirpath (MOUNT)
// sattr with every field unset (all ones).
void unset_sattr(wire::Writer &w);
Handle handle_of(const Bytes &bytes, std::size_t offset = 0);

// ---- A UDP sender bound where the test says ------------------------------------

class RawUdp {
public:
    // Bound to from:from_port (port 0: any; a port below 1024: a reserved
    // one, which root may take) and connected to to:to_port.
    RawUdp(const std::string &to, std::uint16_t to_port, const std::string &from = "127.0.0.1",
           std::uint16_t from_port = 0);
    // A socket bound to the first free reserved port from 1023 down.
    static std::unique_ptr<RawUdp> reserved(const std::string &to, std::uint16_t to_port,
                                            const std::string &from = "127.0.0.1");
    ~RawUdp();
    RawUdp(const RawUdp &) = delete;
    RawUdp &operator=(const RawUdp &) = delete;
    bool ok() const { return fd_ >= 0; }
    std::uint16_t local_port() const { return local_port_; }

    bool send(const Bytes &datagram);
    // The reply to xid, skipping other datagrams; nullopt when none came.
    std::optional<wire::Reply> reply_to(std::uint32_t xid, int timeout_ms = 10000);
    // A call with a fresh xid.
    std::optional<wire::Reply> call(std::uint32_t program, std::uint32_t version, std::uint32_t proc,
                                    const Bytes &args, const std::optional<wire::AuthUnix> &cred = std::nullopt,
                                    int timeout_ms = 10000);
    std::uint32_t next_xid() { return ++xid_; }

private:
    int fd_ = -1;
    std::uint16_t local_port_ = 0;
    std::uint32_t xid_;
};

// The status word of an accepted reply's results (the first word), or
// nullopt when the reply was not accepted with SUCCESS.
std::optional<std::uint32_t> nfs_status(const std::optional<wire::Reply> &reply);
// A caller's credentials for the hand-written calls.
wire::AuthUnix unix_cred(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> groups = {});

// ---- The exported tree and the daemon ------------------------------------------

inline constexpr const char *kExport = "/export/data";
inline constexpr std::uint32_t kAlice = 1000, kBob = 1001, kStaff = 2000;

// alice (1000) and bob (1001), group staff (2000) with neither in it.
void add_users();

class Nfs2dTest : public ::testing::Test {
protected:
    // Writes the exports text (default: kExport to 127.0.0.1 read-write
    // and insecure), starts the daemon and MNTs `top` as `root`.
    void start(const std::string &exports = "", const std::string &top = kExport);
    void TearDown() override;

    // A libnfs client on the daemon's NFS port (TCP), as `who`.
    std::unique_ptr<nfs2::NfsClient> nfs_as(const nfs2::Credentials &who);
    std::unique_ptr<nfs2::MountClient> mount_as(const nfs2::Credentials &who = {});
    // MNT over libnfs; fails the test when not granted.
    Handle mnt(const std::string &path);
    // LOOKUP of a path relative to `dir` ("a/b/c", one name per call).
    nfs2::DirOpResult walk(nfs2::NfsClient &client, const Handle &dir, const std::string &path);

    nfs2d_test::Daemon daemon;
    Handle root{};
    std::unique_ptr<nfs2::NfsClient> nfs;    // as root (uid 0)
};

// Fails with the status names when a result's status differs.
::testing::AssertionResult has_status(const nfs2::Result &result, std::uint32_t expected);

} // namespace proto
