// Which client word names a peer, which ports pass, and as whom a caller
// acts once its export's squashing is applied.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "exports.h"

namespace {

// Checks three decisions about a caller in turn: options_for chooses the client word for an
// address, port_allowed judges the source port, and squash_caller turns the identity sent into the
// one to act as. Peer holds an IPv4 or IPv6 address in storage large enough for both, and sa()
// hands it out in the generic form those calls take. The matching and squashing cases are tables
// whose rows each run as a separate test, with PrintTo supplying the text shown for a row.
struct Peer {
    sockaddr_storage storage {};
    socklen_t length = 0;
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

// Tries the text as IPv4 first, then as IPv6. Text that is neither leaves length at 0, which the
// matching test checks before it uses the result.
Peer peer(const char *address, unsigned port = 700)
{
    Peer p;
    sockaddr_in in {};
    sockaddr_in6 in6 {};
    if (inet_pton(AF_INET, address, &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&p.storage, &in, sizeof in);
        // The length is that of the real address structure, not of the larger storage, as a socket
        // call would report it.
        p.length = sizeof in;
    } else if (inet_pton(AF_INET6, address, &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&p.storage, &in6, sizeof in6);
        p.length = sizeof in6;
    }
    return p;
}

struct MatchCase {
    const char *clients;     // the client words of a line for /usr
    const char *address;     // the peer
    int word;                // index of the word that should match; -1: none
};

// GoogleTest finds this overload by the argument's type; without it a failing row would be shown
// as raw bytes.
void PrintTo(const MatchCase &c, std::ostream *out) { *out << c.clients << " <- " << c.address; }

class ExportsMatch : public testing::TestWithParam<MatchCase> {};

// Each word gets anonuid = its index, so the options found tell which word matched.
TEST_P(ExportsMatch, FirstWordNamingThePeerWins) {
    const MatchCase &c = GetParam();
    std::string line = "/usr";
    std::string words = c.clients;
    std::size_t start = 0;
    unsigned index = 0;
    while (start < words.size()) {
        std::size_t end = words.find(' ', start);
        // The last word has no space after it; it ends at the end of the text, and start then
        // moves past the size and stops the loop.
        if (end == std::string::npos) end = words.size();
        // Appended piece by piece: GCC's -O3 analysis takes the chain of
        // temporaries of one long expression for overlapping copies.
        line.append(" ");
        line.append(words, start, end - start);
        line.append("(anonuid=");
        line.append(std::to_string(index++));
        line.append(")");
        start = end + 1;
    }
    std::vector<std::string> messages;
    auto table = parse_exports(line, "f", messages);
    // The streamed text is evaluated only when the assertion fails, so an empty vector is not
    // indexed.
    ASSERT_TRUE(messages.empty()) << messages[0];
    ASSERT_EQ(table->entries.size(), 1u);
    Peer p = peer(c.address);
    // Without this, a mistyped address in a row that expects -1 would match nothing and pass for
    // the wrong reason.
    ASSERT_GT(p.length, 0u);
    const export_options *o = options_for(table->entries[0], p.sa(), p.length);
    if (c.word < 0) {
        EXPECT_EQ(o, nullptr);
    } else {
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->anon_uid, static_cast<uid_t>(c.word));
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, ExportsMatch, testing::Values(
    MatchCase{"*", "10.9.8.7", 0},
    MatchCase{"*", "2001:db8::1", 0},
    MatchCase{"10.0.0.1", "10.0.0.1", 0},
    MatchCase{"10.0.0.1", "10.0.0.2", -1},
    MatchCase{"10.0.0.1", "::ffff:10.0.0.1", 0},
    MatchCase{"10.1.0.0/16", "10.1.255.3", 0},
    MatchCase{"10.1.0.0/16", "10.2.0.1", -1},
    MatchCase{"10.1.2.3/16", "10.1.9.9", 0},
    MatchCase{"10.1.0.0/255.255.0.0", "10.1.200.1", 0},
    MatchCase{"192.168.1.128/25", "192.168.1.127", -1},
    MatchCase{"192.168.1.128/25", "192.168.1.200", 0},
    MatchCase{"0.0.0.0/0", "203.0.113.9", 0},
    MatchCase{"0.0.0.0/0", "2001:db8::1", -1},
    MatchCase{"2001:db8::/32", "2001:db8:1::5", 0},
    MatchCase{"2001:db8::/32", "2001:db9::5", -1},
    MatchCase{"fe80::1", "fe80::1", 0},
    MatchCase{"::1", "127.0.0.1", -1},
    MatchCase{"localhost", "127.0.0.1", 0},
    MatchCase{"10.0.0.0/8 10.1.0.0/16 *", "10.1.0.1", 0},
    MatchCase{"10.1.0.0/16 10.0.0.0/8 *", "10.2.0.1", 1},
    MatchCase{"10.1.0.0/16 10.0.0.0/8 *", "192.0.2.1", 2}));

TEST(ExportsMatchPeer, UnknownFamilyOrShortAddressMatchesNothing) {
    std::vector<std::string> messages;
    auto table = parse_exports("/usr *", "f", messages);
    sockaddr_storage s {};
    // Even the word * covers only internet addresses, so a local socket's family finds no options.
    s.ss_family = AF_UNIX;
    EXPECT_EQ(options_for(table->entries[0], reinterpret_cast<sockaddr *>(&s), sizeof s), nullptr);
    Peer p = peer("10.0.0.1");
    // The bytes behind the pointer are a good address, but a length of 4 is too short for a
    // sockaddr_in, and the length given is what counts.
    EXPECT_EQ(options_for(table->entries[0], p.sa(), 4), nullptr);
    EXPECT_EQ(options_for(table->entries[0], nullptr, 0), nullptr);
}

struct PortCase {
    bool secure;
    const char *address;
    unsigned port;
    bool allowed;
};

TEST(ExportsPort, SecureRefusesPortsFrom1024) {
    // 1023 and 1024 are the two sides of the limit, for both families. Port 0 lies below it and
    // passes.
    const PortCase cases[] = {
        {true, "10.0.0.1", 1023, true},   {true, "10.0.0.1", 1024, false}, {true, "10.0.0.1", 600, true},
        {true, "::1", 1023, true},        {true, "::1", 40000, false},     {false, "10.0.0.1", 40000, true},
        {false, "::1", 1024, true},       {true, "10.0.0.1", 0, true},
    };
    for (const auto &c : cases) {
        export_options o;
        o.secure = c.secure;
        Peer p = peer(c.address, c.port);
        EXPECT_EQ(port_allowed(o, p.sa()), c.allowed) << c.address << ":" << c.port << " secure " << c.secure;
    }
    export_options o;
    // With no address there is no port to judge; under the default options, which are secure, the
    // answer is a refusal.
    EXPECT_FALSE(port_allowed(o, nullptr));
}

// Relies on a new caller_identity starting with group_count at 0, so the listed groups land from
// index 0 and the count ends as their number.
caller_identity ident(uid_t uid, gid_t gid, std::initializer_list<gid_t> groups)
{
    caller_identity c;
    c.uid = uid;
    c.gid = gid;
    for (gid_t g : groups) c.groups[c.group_count++] = g;
    return c;
}

// One caller before and after squashing. With anonymous set, the caller is treated as having
// proved no identity, whatever ids stand in sent.
struct SquashCase {
    const char *name;
    squash_mode mode;
    bool anonymous;
    caller_identity sent;
    caller_identity expected;
};

void PrintTo(const SquashCase &c, std::ostream *out) { *out << c.name; }

class ExportsSquash : public testing::TestWithParam<SquashCase> {};

TEST_P(ExportsSquash, ActsAsTheOptionsSay) {
    const SquashCase &c = GetParam();
    export_options o;
    o.squash = c.mode;
    // The two ids differ from each other and from the ids sent in the table, so a swapped or
    // unsquashed value shows up.
    o.anon_uid = 4000;
    o.anon_gid = 4001;
    caller_identity who = squash_caller(o, c.sent, c.anonymous);
    EXPECT_EQ(who.uid, c.expected.uid);
    EXPECT_EQ(who.gid, c.expected.gid);
    // Stops the test on a mismatch, so the loop below compares only groups that both sides have.
    ASSERT_EQ(who.group_count, c.expected.group_count);
    for (unsigned i = 0; i < who.group_count; ++i) EXPECT_EQ(who.groups[i], c.expected.groups[i]) << i;
}

// Under squash_mode::root each 0 is replaced on its own: uid 0 becomes 4000, gid 0 becomes 4001,
// and groups {0, 5, 0} become {4001, 5, 4001}. A user with uid 1000 keeps it even when group 0 is
// taken away. Under squash_mode::all, and for anonymous callers in either other mode, both ids are
// replaced and the group list is emptied. The names become part of the test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, ExportsSquash, testing::Values(
    SquashCase{"root_squash_root", squash_mode::root, false, ident(0, 0, {0, 5, 0}), ident(4000, 4001, {4001, 5, 4001})},
    SquashCase{"root_squash_user", squash_mode::root, false, ident(1000, 100, {10, 20}), ident(1000, 100, {10, 20})},
    SquashCase{"root_squash_user_in_group_0", squash_mode::root, false, ident(1000, 0, {0}), ident(1000, 4001, {4001})},
    SquashCase{"root_squash_root_uid_other_gid", squash_mode::root, false, ident(0, 50, {}), ident(4000, 50, {})},
    SquashCase{"no_root_squash_root", squash_mode::none, false, ident(0, 0, {0, 1}), ident(0, 0, {0, 1})},
    SquashCase{"all_squash_user", squash_mode::all, false, ident(1000, 100, {10, 20}), ident(4000, 4001, {})},
    SquashCase{"all_squash_root", squash_mode::all, false, ident(0, 0, {0}), ident(4000, 4001, {})},
    SquashCase{"auth_none_no_root_squash", squash_mode::none, true, ident(0, 0, {0}), ident(4000, 4001, {})},
    SquashCase{"auth_none_root_squash", squash_mode::root, true, ident(1000, 100, {}), ident(4000, 4001, {})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ExportsSquashBounds, GroupCountAboveTheBoundIsCut) {
    caller_identity sent = ident(1000, 100, {});
    sent.group_count = 1000;   // as a broken decoder might leave it
    // Only the entries within the bound are filled, each with its own value and none of them 0, so
    // default root squashing leaves them alone.
    for (unsigned i = 0; i < max_caller_groups; ++i) sent.groups[i] = 10 + i;
    export_options o;
    caller_identity who = squash_caller(o, sent, false);
    EXPECT_EQ(who.group_count, max_caller_groups);
    // The last group kept is the one sent at that position, which shows that the list is cut at
    // its end.
    EXPECT_EQ(who.groups[max_caller_groups - 1], 10 + max_caller_groups - 1);
}

TEST(ExportsDefaults, AnonymousIs65534AndDefaultsAreSafe) {
    export_options o;
    EXPECT_FALSE(o.read_write);
    EXPECT_EQ(o.squash, squash_mode::root);
    EXPECT_TRUE(o.secure);
    // Root goes in without any option set, so both the default squash mode and the default
    // anonymous ids show in the result.
    caller_identity who = squash_caller(o, ident(0, 0, {}), false);
    EXPECT_EQ(who.uid, 65534u);
    EXPECT_EQ(who.gid, 65534u);
}

} // namespace
