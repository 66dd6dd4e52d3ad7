// What the selkd authentication and print integration tests share: the
// sandbox's accounts, groups, hosts and networks, and procedure 3 requests
// built byte by byte, with the client's credential scrambling written out
// here independently of the daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rpc.h"

namespace auth_it {

// Dotted form to a number, first octet most significant.
std::uint32_t ip(const std::string &dotted);

// The client's scrambling: each byte XORed with the scrambled byte before it,
// the first with the shared seed.
std::string scramble(const std::string &clear);

// Clear credentials as a PC builds them: two bytes the daemon does not use,
// the user name, NUL, the password, NUL.
std::string credentials(const std::string &user, const std::string &password);

// Procedure 3 arguments.  The device field goes as given; the credentials
// are scrambled here.
wire::Bytes auth_args(std::uint32_t server, std::int32_t type, const std::string &device,
                      const std::string &clear_credentials);

struct AuthResult {
    bool answered = false;         // a successful RPC reply came
    std::uint32_t accept_stat = 0; // of the reply that came
    std::int32_t status = -1;
    std::int32_t uid = -1, gid = -1;
    std::vector<std::int32_t> gids;
    std::uint32_t new_address = 0;
    bool well_formed = false;      // the results held exactly what the status says
};
AuthResult parse_auth(const std::optional<wire::Reply> &reply);

// Passwords of the fixture users.
inline constexpr const char *kAlicePassword = "Wonder-land 7";
inline constexpr const char *kBobPassword = "b0b's yescrypt";

// Users, groups, hosts and networks of the fixture:
//   alice 2001:2001 (sha512, shadow)  member of pcusers 3001, projects 3002
//   bob   2002:2002 (yescrypt)        member of pcusers 3001 and of his own
//                                     primary group bobgrp 2002
//   carol 2003:4005 member of g01..g20 (4001..4020): primary among the first 16
//   dave  2004:5000 member of g01..g20: primary not among them
//   erin  2005:2005 (md5, hash in passwd itself) member of nothing
//   ab    2006:2006 password "c"
// Groups alicegrp 2001 and erin 2005 have no members.  Hosts: sandbox
// 127.0.1.1 (the harness), far 127.0.3.7; network labnet 172.16.
void write_fixture();

} // namespace auth_it
