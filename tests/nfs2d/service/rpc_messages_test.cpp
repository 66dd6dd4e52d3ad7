// Call headers as the TCP path reads them, and the reply headers of every
// kind, checked against the tests' own reading of the wire.
#include <gtest/gtest.h>

#include "rpc_messages.h"
#include "wire_bytes.h"

namespace {

using wire::bytes;

// Only the credential body: call() puts its length in front. The groups are numbered from 100, so
// three of them are 100, 101 and 102, and more than 16 can be asked for to make a body that is
// refused.
bytes unix_credentials(std::uint32_t uid, std::uint32_t gid, unsigned groups, const std::string &machine = "pc1")
{
    bytes body;
    wire::word(body, 12345);
    wire::text(body, machine);
    wire::word(body, uid);
    wire::word(body, gid);
    wire::word(body, groups);
    for (unsigned i = 0; i < groups; ++i)
        wire::word(body, 100 + i);
    return body;
}

bytes call(std::uint32_t rpc_version, std::uint32_t flavor, const bytes &credentials)
{
    bytes b;
    wire::word(b, 0x01020304);   // xid
    wire::word(b, 0);            // CALL
    wire::word(b, rpc_version);
    wire::word(b, 100003);
    wire::word(b, 2);
    wire::word(b, 4);
    wire::word(b, flavor);
    // text() writes the unpadded length, then fills up to a word boundary, so six credential bytes
    // are announced as 6 and take 8.
    wire::text(b, std::string(credentials.begin(), credentials.end()));
    wire::word(b, 0);
    wire::word(b, 0);
    wire::word(b, 0xdeadbeef);   // the arguments
    return b;
}

} // namespace

TEST(RpcMessages, CallWithUnixCredentials)
{
    const bytes b = call(2, 1, unix_credentials(1000, 100, 3));
    call_header h;
    ASSERT_EQ(parse_call(b.data(), b.size(), h), call_parse::call);
    EXPECT_EQ(h.xid, 0x01020304u);
    EXPECT_EQ(h.program, 100003u);
    EXPECT_EQ(h.version, 2u);
    EXPECT_EQ(h.procedure, 4u);
    EXPECT_EQ(h.flavor, 1u);
    EXPECT_EQ(h.sent.uid, 1000u);
    EXPECT_EQ(h.sent.gid, 100u);
    ASSERT_EQ(h.sent.group_count, 3u);
    EXPECT_EQ(h.sent.groups[2], 102u);
    // Offset of the argument word: the credentials take 36 bytes and the whole call 80, so the
    // arguments start at 76.
    EXPECT_EQ(h.arguments, b.size() - 4);
}

TEST(RpcMessages, CallsThatAreRefused)
{
    // The version 3 call carries well-formed credentials, so only its version can refuse it. The
    // 401 bytes go with flavor 0, which shows that the length limit holds for that flavor too.
    const struct {
        const char *what;
        bytes message;
        call_parse expected;
    } cases[] = {
        {"RPC version 3", call(3, 1, unix_credentials(0, 0, 0)), call_parse::rpc_mismatch},
        {"17 groups", call(2, 1, unix_credentials(0, 0, 17)), call_parse::bad_credentials},
        {"machine name of 256 bytes", call(2, 1, unix_credentials(0, 0, 0, std::string(256, 'm'))),
         call_parse::bad_credentials},
        {"credentials cut short", call(2, 1, bytes(6, 0)), call_parse::bad_credentials},
        {"credentials of 401 bytes", call(2, 0, bytes(401, 0)), call_parse::bad_credentials},
        {"empty", bytes{}, call_parse::not_a_call},
        {"a reply", [] { bytes b; wire::word(b, 1); wire::word(b, 1); return b; }(), call_parse::not_a_call},
    };
    for (const auto &c : cases) {
        call_header h;
        EXPECT_EQ(parse_call(c.message.data(), c.message.size(), h), c.expected) << c.what;
    }
    // Every truncation of a good call is refused, never read past its end.
    const bytes good = call(2, 1, unix_credentials(5, 5, 16));
    // Stops before size - 4, where only the argument word is missing and the header is whole. The
    // good call has 132 bytes, so the cuts run from 0 to 127.
    for (std::size_t cut = 0; cut + 4 < good.size(); ++cut) {
        call_header h;
        EXPECT_NE(parse_call(good.data(), cut, h), call_parse::call) << "cut to " << cut;
    }
}

TEST(RpcMessages, ReplyHeaders)
{
    unsigned char buffer[64];
    {
        xdr_writer out(buffer, sizeof buffer);
        put_accepted(out, 77, ACCEPT_PROG_MISMATCH, 2, 2);
        bytes b(buffer, buffer + out.length());
        wire::reader r{b};
        // xid, reply, accepted, an empty verifier in two words, then program mismatch with the
        // lowest and highest version.
        const std::uint32_t expected[] = {77, 1, 0, 0, 0, 2, 2, 2};
        for (std::uint32_t w : expected)
            EXPECT_EQ(r.word(), w);
        // Nothing may follow the expected words: a surplus would leave the reader short of the
        // end.
        EXPECT_EQ(r.at, b.size());
    }
    {
        xdr_writer out(buffer, sizeof buffer);
        put_auth_error(out, 78, DENY_TOOWEAK);
        bytes b(buffer, buffer + out.length());
        wire::reader r{b};
        // Denied (1) for authentication (1), with reason 5, too weak.
        const std::uint32_t expected[] = {78, 1, 1, 1, 5};
        for (std::uint32_t w : expected)
            EXPECT_EQ(r.word(), w);
        EXPECT_EQ(r.at, b.size());
    }
    {
        xdr_writer out(buffer, sizeof buffer);
        put_rpc_mismatch(out, 79);
        bytes b(buffer, buffer + out.length());
        wire::reader r{b};
        // Denied (1) for the RPC version (0), followed by the supported range, 2 to 2.
        const std::uint32_t expected[] = {79, 1, 1, 0, 2, 2};
        for (std::uint32_t w : expected)
            EXPECT_EQ(r.word(), w);
        EXPECT_EQ(r.at, b.size());
    }
}
