// What the integration tests of quarnd's login, identity mapping and
// configuration share: starting the daemon in the sandbox, and the login and
// id-mapping calls as a PC client sends them, built and read byte by byte.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rpc.h"
#include "sandbox.h"

namespace quarnd_client {

// Program, version and procedure numbers go together in each call: procedure 1 belongs to version
// 1, procedures 12 and 13 to version 2.
constexpr uint32_t kProg = 150001;
constexpr uint32_t kV1 = 1, kV2 = 2;
constexpr uint32_t kV1Login = 1, kV2MapIds = 12, kV2Login = 13;
// This is 2^32 - 2, the bit pattern of -2 in a signed 32-bit id. A refused login carries it as
// uid, so it must be compared unsigned.
constexpr uint32_t kFailedId = 4294967294u;
// The byte that the PC client software scrambles credentials with.
constexpr unsigned char kScramble = 0x5B;

// The defaults are no valid process and no valid ports, so an empty Daemon can be told from a
// running one.
struct Daemon {
    pid_t pid = -1;
    uint16_t udp_port = 0;
    uint16_t tcp_port = 0;
};

// Starts quarnd by hand (it detaches and registers with the sandbox's
// rpcbind) and waits until both versions are registered on both transports.
inline std::optional<Daemon> start_daemon()
{
    const pid_t parent = sandbox::spawn({sandbox::daemon_path("quarnd")});
    if (parent < 0)
        return std::nullopt;
    // The spawned process ends once the daemon has detached, and its exit code tells whether that
    // worked. Its pid is therefore not the daemon's, which is looked up by name further down.
    const auto status = sandbox::wait_for(parent, std::chrono::seconds(10));
    if (!status || sandbox::exit_code(*status) != 0)
        return std::nullopt;
    Daemon d;
    const bool registered = sandbox::wait_until(
        [&] {
            const auto udp = wire::pmap_getport(kProg, kV2, wire::IPPROTO_UDP_);
            const auto tcp = wire::pmap_getport(kProg, kV2, wire::IPPROTO_TCP_);
            // The port mapper answers 0 for a program that is not registered, so a 0 means try
            // again and is not a port. The ports are stored only when both are known.
            if (!udp || !tcp || *udp == 0 || *tcp == 0)
                return false;
            d.udp_port = static_cast<uint16_t>(*udp);
            d.tcp_port = static_cast<uint16_t>(*tcp);
            return true;
        },
        std::chrono::seconds(10));
    if (!registered)
        return std::nullopt;
    const auto pids = sandbox::pids_of("quarnd");
    // With none or several processes of that name it would be unclear which one answers, and tests
    // that measure d.pid could watch the wrong one.
    if (pids.size() != 1)
        return std::nullopt;
    d.pid = pids[0];
    if (!sandbox::restricted_as_asked(d.pid))
        return std::nullopt;
    return d;
}

// True when the daemon was built with AddressSanitizer, whose quarantine of
// freed memory and shadow mappings make memory figures meaningless.
inline bool daemon_sanitized()
{
    // Looks for the name of the sanitizer's start routine in the program file. A file that cannot
    // be read counts as not sanitized.
    const auto image = sandbox::read_file(sandbox::daemon_path("quarnd"));
    return image && image->find("__asan_init") != std::string::npos;
}

// XOR with a fixed byte undoes itself, so the same function also restores the clear text. For
// example 'a' (0x61) becomes 0x3A. The character 0x5B becomes a zero byte, which is why the result
// must be handled by length and not as a C string.
inline std::string scramble(const std::string &clear)
{
    std::string out;
    for (unsigned char c : clear)
        out.push_back(static_cast<char>(c ^ kScramble));
    return out;
}

// A status of -1 marks a reply not yet read; the tests expect 0 for an accepted login and 2 for a
// refused one.
struct LoginV1 {
    int32_t status = -1;
    uint32_t uid = 0, gid = 0;
};

struct LoginV2 {
    int32_t status = -1;
    uint32_t uid = 0, gid = 0;
    std::vector<uint32_t> groups;
    std::string home;
    int32_t umask = -1;
    std::string comment;
};

inline wire::Bytes login_v1_args(const std::string &name, const std::string &password)
{
    wire::Writer w;
    w.string(scramble(name)).string(scramble(password));
    return w.bytes();
}

// Only the name and the password are scrambled; the system name and the closing comment travel in
// the clear. The order of the four strings is the order on the wire.
inline wire::Bytes login_v2_args(const std::string &name, const std::string &password,
                                 const std::string &system = "PC01")
{
    wire::Writer w;
    w.string(system).string(scramble(name)).string(scramble(password)).string("from the test");
    return w.bytes();
}

// Reads a V1_LOGIN reply; fails the test when it is not one.
inline std::optional<LoginV1> parse_login_v1(const std::optional<wire::Reply> &reply)
{
    if (!reply || !reply->success()) {
        ADD_FAILURE() << "V1_LOGIN got no successful reply";
        return std::nullopt;
    }
    wire::Reader r(reply->results);
    LoginV1 out;
    out.status = r.i32();
    out.uid = r.u32();
    out.gid = r.u32();
    // The reader is asked once, after all the reads. Requiring the end as well catches a reply
    // with bytes left over, which the reads alone would not notice.
    if (r.failed() || !r.at_end()) {
        ADD_FAILURE() << "malformed V1_LOGIN reply: " << wire::hex(reply->results);
        return std::nullopt;
    }
    return out;
}

inline std::optional<LoginV2> parse_login_v2(const std::optional<wire::Reply> &reply)
{
    if (!reply || !reply->success()) {
        ADD_FAILURE() << "V2_LOGIN got no successful reply";
        return std::nullopt;
    }
    wire::Reader r(reply->results);
    LoginV2 out;
    out.status = r.i32();
    out.uid = r.u32();
    out.gid = r.u32();
    const uint32_t count = r.u32();
    // Checked before the loop, because a damaged count could otherwise ask for billions of
    // entries.
    if (count > 16) {
        ADD_FAILURE() << "more than 16 groups: " << count;
        return std::nullopt;
    }
    for (uint32_t i = 0; i < count; ++i)
        out.groups.push_back(r.u32());
    // The arguments are the longest strings accepted, 64 for the home directory and 255 for the
    // comment.
    out.home = r.string(64);
    out.umask = r.i32();
    out.comment = r.string(255);
    if (r.failed() || !r.at_end()) {
        ADD_FAILURE() << "malformed V2_LOGIN reply: " << wire::hex(reply->results);
        return std::nullopt;
    }
    return out;
}

// A refused login is still a proper reply and comes back with its status; nullopt means that no
// usable reply arrived, and the test has then already been marked as failed.
inline std::optional<LoginV1> login_v1(wire::Udp &udp, const std::string &name,
                                       const std::string &password)
{
    return parse_login_v1(udp.call(kProg, kV1, kV1Login, login_v1_args(name, password)));
}

inline std::optional<LoginV2> login_v2(wire::Udp &udp, const std::string &name,
                                       const std::string &password)
{
    return parse_login_v2(udp.call(kProg, kV2, kV2Login, login_v2_args(name, password)));
}

// ---- V2_MAP_IDS ----

struct MapRequest {
    int32_t kind;
    int32_t id;
    std::string name;
};

struct MapResult {
    int32_t kind;
    int32_t status;
    int32_t id;
    std::string name;
    bool operator==(const MapResult &) const = default;
};

// Lets gtest print a result in readable form when a comparison fails.
inline std::ostream &operator<<(std::ostream &os, const MapResult &m)
{
    return os << "{kind " << m.kind << ", status " << m.status << ", id " << m.id << ", name \""
              << m.name << "\"}";
}

// The list has no count: a true stands before each request and a false ends it. Two requests go
// out as true, first, true, second, false, and an empty list is the false alone.
inline wire::Bytes map_ids_args(const std::vector<MapRequest> &requests)
{
    wire::Writer w;
    w.string("map these");
    for (const MapRequest &m : requests)
        w.boolean(true).i32(m.kind).i32(m.id).string(m.name);
    w.boolean(false);
    return w.bytes();
}

struct MapReply {
    std::string comment;
    std::vector<MapResult> results;
};

inline std::optional<MapReply> parse_map_ids(const std::optional<wire::Reply> &reply)
{
    if (!reply || !reply->success()) {
        ADD_FAILURE() << "V2_MAP_IDS got no successful reply";
        return std::nullopt;
    }
    wire::Reader r(reply->results);
    MapReply out;
    out.comment = r.string(255);
    // Mirrors the list form of the request. Asking failed() first ends the loop on a reply that
    // was cut short, and the check below then reports it.
    while (!r.failed() && r.boolean()) {
        MapResult m;
        m.kind = r.i32();
        m.status = r.i32();
        m.id = r.i32();
        m.name = r.string(64);
        out.results.push_back(m);
    }
    if (r.failed() || !r.at_end()) {
        ADD_FAILURE() << "malformed V2_MAP_IDS reply: " << wire::hex(reply->results);
        return std::nullopt;
    }
    return out;
}

}  // namespace quarnd_client
