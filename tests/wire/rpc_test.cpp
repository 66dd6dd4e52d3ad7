// The hand-built client's XDR must match RFC 4506 byte for byte.
#include <gtest/gtest.h>

#include "rpc.h"

using wire::Bytes;

TEST(WireXdr, StringsArePaddedAndBounded) {
    wire::Writer w;
    w.string("abcde").u32(7);
    // Five letters need three zero bytes, so the 7 starts at offset 12.
    EXPECT_EQ(w.bytes(), (Bytes{0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0, 0, 0, 0, 7}));
    wire::Reader r(w.bytes());
    EXPECT_EQ(r.string(5), "abcde");
    EXPECT_EQ(r.u32(), 7u);
    EXPECT_TRUE(r.at_end());
    wire::Reader over(w.bytes());
    // The length word says 5, over the limit of 4, so the read fails before any letter is taken.
    over.string(4);
    EXPECT_TRUE(over.failed());
}

TEST(WireXdr, NonZeroPaddingIsRejected) {
    // Length 1 leaves three padding bytes, the first of which is 1.
    Bytes b{0, 0, 0, 1, 'x', 1, 0, 0};
    wire::Reader r(b);
    r.string();
    EXPECT_TRUE(r.failed());
}

TEST(WireRpc, CallHeaderLayout) {
    Bytes call = wire::build_call(0x01020304, 150001, 2, 13, {9, 9, 9, 9});
    // 150001 is 0x000249f1. The four zero words before the arguments are the empty credentials and
    // verifier.
    Bytes expect{1, 2, 3, 4,  0, 0, 0, 0,  0, 0, 0, 2,  0, 2, 0x49, 0xf1, 0, 0, 0, 2, 0, 0, 0, 13,
                 0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  9, 9, 9, 9};
    EXPECT_EQ(call, expect);
}

TEST(WireRpc, ParsesAcceptedAndDeniedReplies) {
    Bytes ok{0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd};
    auto r = wire::parse_reply(ok);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->xid, 9u);
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->results, (Bytes{0xaa, 0xbb, 0xcc, 0xdd}));
    // The same header with accept_stat 3 still parses, as a reply without results.
    Bytes noproc{0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    r = wire::parse_reply(noproc);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->accept_stat, wire::PROC_UNAVAIL);
    // A message type of 0 marks a call, which parse_reply refuses.
    Bytes call{0, 0, 0, 9, 0, 0, 0, 0};
    EXPECT_FALSE(wire::parse_reply(call));
}
