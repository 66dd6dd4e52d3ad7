// The tests' synchronous NFS version 2 and MOUNT version 1 client: a thin
// wrapper over libnfs's raw calls (a real client that no one here wrote),
// over TCP, driven with poll until each reply's callback has run.
//
// Typical use, inside a sandbox test case:
//
//   nfs2::MountClient mount;
//   ASSERT_TRUE(mount.connect("127.0.0.1"));        // port from rpcbind
//   auto root = mount.mnt("/export/data");         // status 0 and a handle
//   nfs2::NfsClient nfs(nfs2::Credentials{1000, 1000});
//   ASSERT_TRUE(nfs.connect("127.0.0.1", 2049));
//   auto found = nfs.lookup(root.handle, "file");
//   auto data = nfs.read(found.handle, 0, 8192);
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct rpc_context;   // libnfs's, kept out of this header

namespace nfs2 {

inline constexpr std::uint32_t kNfsProgram = 100003, kNfsVersion = 2;
inline constexpr std::uint32_t kMountProgram = 100005, kMountVersion = 1;

using Handle = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// Statuses of version 2 (its stat): the errno values the server
// took them from.
enum Status : std::uint32_t {
    NFS_OK = 0, NFSERR_PERM = 1, NFSERR_NOENT = 2, NFSERR_IO = 5, NFSERR_NXIO = 6,
    NFSERR_ACCES = 13, NFSERR_EXIST = 17, NFSERR_NODEV = 19, NFSERR_NOTDIR = 20,
    NFSERR_ISDIR = 21, NFSERR_FBIG = 27, NFSERR_NOSPC = 28, NFSERR_ROFS = 30,
    NFSERR_NAMETOOLONG = 63, NFSERR_NOTEMPTY = 66, NFSERR_DQUOT = 69, NFSERR_STALE = 70,
    NFSERR_WFLUSH = 99,
};
// A name for failure messages: "NFSERR_ACCES (13)".
std::string status_name(std::uint32_t status);

// Who the calls claim to be (AUTH_UNIX), or the anonymous caller (AUTH_NONE).
struct Credentials {
    std::uint32_t uid = 0, gid = 0;
    std::vector<std::uint32_t> groups;
    std::string machine = "pc";
    bool none = false;          // AUTH_NONE instead
};

struct Time {
    std::uint32_t seconds = 0, useconds = 0;
};
struct Attributes {
    std::uint32_t type = 0, mode = 0, nlink = 0, uid = 0, gid = 0, size = 0, blocksize = 0, rdev = 0,
                  blocks = 0, fsid = 0, fileid = 0;
    Time atime, mtime, ctime;
};
// sattr: a field left unset goes as all ones.
struct SetAttributes {
    std::optional<std::uint32_t> mode, uid, gid, size;
    std::optional<Time> atime, mtime;
};

// Every result: `answered` when a reply came and libnfs decoded it (false
// on a transport failure, a timeout or an RPC-level refusal, with `error`
// saying which); `status` is the reply's stat.
struct Result {
    bool answered = false;
    std::string error;
    std::uint32_t status = 0;
    bool ok() const { return answered && status == NFS_OK; }
};
struct AttrResult : Result {
    Attributes attributes;
};
struct DirOpResult : Result {     // LOOKUP, CREATE, MKDIR
    Handle handle{};
    Attributes attributes;
};
struct ReadResult : Result {
    Attributes attributes;
    Bytes data;
};
struct ReadlinkResult : Result {
    std::string text;
};
struct DirEntry {
    std::uint32_t fileid = 0;
    std::string name;
    std::uint32_t cookie = 0;   // the 4 cookie bytes, big-endian
};
struct ReaddirResult : Result {
    std::vector<DirEntry> entries;
    bool eof = false;
};
struct StatfsResult : Result {
    std::uint32_t tsize = 0, bsize = 0, blocks = 0, bfree = 0, bavail = 0;
};
struct MntResult : Result {       // status: the errno of the refusal, 0 granted
    Handle handle{};
};
struct MountEntry {
    std::string host, directory;
    bool operator==(const MountEntry &) const = default;
};
struct MountListResult : Result {
    std::vector<MountEntry> mounts;
};
struct ExportEntry {
    std::string directory;
    std::vector<std::string> groups;
};
struct ExportListResult : Result {
    std::vector<ExportEntry> exports;
};

// One libnfs rpc_context connected over TCP to one program and version.
class Session {
public:
    explicit Session(std::uint32_t program, std::uint32_t version, const Credentials &who = {});
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Connects to host:port, or asks host's portmapper for the port when
    // port is 0.  False, with error() set, when that fails.
    bool connect(const std::string &host, std::uint16_t port = 0);
    bool connected() const { return connected_; }
    // Credentials of the calls from now on.
    void set_credentials(const Credentials &who);
    // The local port of the connection (libnfs binds a reserved one when
    // it may), 0 when not connected.
    std::uint16_t local_port() const;
    const std::string &error() const { return error_; }
    // Seconds a call may wait for its reply (default 30: the daemon may be
    // built with sanitizers).
    void set_timeout(int seconds) { timeout_seconds_ = seconds; }

protected:
    // Queues one call (start passes the library's callback and `state` to
    // an rpc_*_async function and returns its result) and waits for the
    // reply, whose decoded data `copy` reads while it is valid.  Fills
    // answered and error of `result`.
    void run(Result &result, const std::function<int(::rpc_context *, void *state)> &start,
             const std::function<void(void *data)> &copy);

private:
    std::uint32_t program_, version_;
    ::rpc_context *rpc_ = nullptr;
    bool connected_ = false;
    std::string error_;
    int timeout_seconds_ = 30;
    bool wait(bool &done);
};

class MountClient : public Session {
public:
    explicit MountClient(const Credentials &who = {}) : Session(kMountProgram, kMountVersion, who) {}
    Result null();
    MntResult mnt(const std::string &path);
    MountListResult dump();
    Result umnt(const std::string &path);
    Result umntall();
    ExportListResult exports();
};

class NfsClient : public Session {
public:
    explicit NfsClient(const Credentials &who = {}) : Session(kNfsProgram, kNfsVersion, who) {}
    Result null();
    AttrResult getattr(const Handle &file);
    AttrResult setattr(const Handle &file, const SetAttributes &set);
    DirOpResult lookup(const Handle &dir, const std::string &name);
    ReadlinkResult readlink(const Handle &file);
    ReadResult read(const Handle &file, std::uint32_t offset, std::uint32_t count);
    AttrResult write(const Handle &file, std::uint32_t offset, const Bytes &data);
    DirOpResult create(const Handle &dir, const std::string &name, const SetAttributes &set = {});
    Result remove(const Handle &dir, const std::string &name);
    Result rename(const Handle &from_dir, const std::string &from, const Handle &to_dir, const std::string &to);
    Result link(const Handle &file, const Handle &dir, const std::string &name);
    Result symlink(const Handle &dir, const std::string &name, const std::string &target,
                   const SetAttributes &set = {});
    DirOpResult mkdir(const Handle &dir, const std::string &name, const SetAttributes &set = {});
    Result rmdir(const Handle &dir, const std::string &name);
    ReaddirResult readdir(const Handle &dir, std::uint32_t cookie, std::uint32_t count);
    StatfsResult statfs(const Handle &file);

    // Every name of a directory, read in READDIR calls of `count` bytes,
    // following the cookies until eof.  answered false when a call failed
    // or the listing did not end within `max_calls`.
    struct Listing : Result {
        std::vector<DirEntry> entries;
        unsigned calls = 0;
    };
    Listing list(const Handle &dir, std::uint32_t count, unsigned max_calls = 1000000);
};

// Hex of a handle, for failure messages.
std::string hex(const Handle &handle);

} // namespace nfs2
