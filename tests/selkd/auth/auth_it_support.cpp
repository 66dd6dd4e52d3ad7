/*
 * Sets up the sandbox's accounts and databases and turns logins into procedure 3 arguments and
 * replies back into checkable fields. Clear credentials are put together first and scrambled only
 * when the arguments are encoded, so a test can alter them in between. The reply parser starts
 * from defaults that mean no answer and fills in only what the status promises.
 */
#include "auth_it_support.h"

#include <arpa/inet.h>

#include "sandbox.h"
#include "selkd_settings.h"

namespace auth_it {

std::uint32_t ip(const std::string &dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return ntohl(a.s_addr);
}

std::string scramble(const std::string &clear)
{
    std::string out;
    unsigned char previous = SELKD_CREDENTIAL_SEED;
    for (unsigned char c : clear) {
        unsigned char s = static_cast<unsigned char>(c ^ previous);
        out.push_back(static_cast<char>(s));
        // The scrambled byte is carried on, not the clear one. With seed 0x3C, the opening bytes
        // 0x12 0x34 become 0x2E and then 0x34 ^ 0x2E = 0x1A.
        previous = s;
    }
    return out;
}

std::string credentials(const std::string &user, const std::string &password)
{
    std::string c("\x12\x34", 2);
    c += user;
    c.push_back('\0');
    c += password;
    c.push_back('\0');
    return c;
}

wire::Bytes auth_args(std::uint32_t server, std::int32_t type, const std::string &device,
                      const std::string &clear_credentials)
{
    std::string s = scramble(clear_credentials);
    wire::Writer w;
    w.u32(server).i32(type);
    // Sent as counted bytes, so tests can pass NULs and lengths the daemon must reject.
    w.opaque(wire::Bytes(device.begin(), device.end()));
    w.opaque(wire::Bytes(s.begin(), s.end()));
    return w.bytes();
}

AuthResult parse_auth(const std::optional<wire::Reply> &reply)
{
    AuthResult r;
    if (!reply)
        return r;
    r.accept_stat = reply->accept_stat;
    // An RPC-level error keeps its accept_stat but leaves answered false.
    if (!reply->success())
        return r;
    r.answered = true;
    wire::Reader in(reply->results);
    r.status = in.i32();
    if (r.status == 0) {
        r.uid = in.i32();
        r.gid = in.i32();
        std::int32_t count = in.i32();
        // Reads at most 64 entries whatever the count says; a larger list leaves bytes over and so
        // fails the check below.
        for (std::int32_t i = 0; i < count && i < 64 && !in.failed(); ++i)
            r.gids.push_back(in.i32());
    } else if (r.status == 3) {
        r.new_address = in.u32();
    }
    r.well_formed = !in.failed() && in.at_end();
    return r;
}

void write_fixture()
{
    using sandbox::Hash;
    sandbox::add_user({.name = "alice", .uid = 2001, .gid = 2001, .password = kAlicePassword,
                       .hash = Hash::sha512});
    sandbox::add_user({.name = "bob", .uid = 2002, .gid = 2002, .password = kBobPassword,
                       .hash = Hash::yescrypt});
    sandbox::add_user({.name = "carol", .uid = 2003, .gid = 4005, .password = "carol pw"});
    sandbox::add_user({.name = "dave", .uid = 2004, .gid = 5000, .password = "dave pw"});
    sandbox::add_user({.name = "erin", .uid = 2005, .gid = 2005, .password = "erin pw",
                       .hash = Hash::md5, .shadow = false});
    // Short enough for credentials of six bytes in total.
    sandbox::add_user({.name = "ab", .uid = 2006, .gid = 2006, .password = "c"});

    sandbox::add_group("alicegrp", 2001);
    sandbox::add_group("pcusers", 3001, {"alice", "bob"});
    sandbox::add_group("projects", 3002, {"carl", "alice"});
    sandbox::add_group("bobgrp", 2002, {"bob"});
    sandbox::add_group("erin", 2005);
    for (int i = 1; i <= 20; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "g%02d", i);
        sandbox::add_group(name, static_cast<gid_t>(4000 + i), {"carol", "dave"});
    }

    sandbox::append_file("/etc/hosts", "127.0.3.7\tfar\n");
    sandbox::append_file("/etc/networks", "labnet\t172.16\n");
    sandbox::add_address("127.0.2.5/8");
    sandbox::add_address("127.0.3.7/8");
}

} // namespace auth_it
