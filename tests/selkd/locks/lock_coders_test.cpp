// Unit tests of the coders of procedures 20 to 24 against hand-built bytes,
// and of run_lock_procedure's status and trace lines.
#include <gtest/gtest.h>

#include <rpc/rpc.h>

#include <cstring>
#include <string>
#include <vector>

#include "handlers.h"
#include "lock_tables.h"
#include "lock_wire_requests.h"
#include "selkd_common.h"

namespace {

using lockwire::Handle;

// An XDR stream that decodes its own copy of a message. xdrmem_create keeps a pointer into buf, so
// buf must not be resized while xdrs is in use, and a copied Decoder would still read the first
// one's buffer.
struct Decoder {
    std::vector<char> buf;
    XDR xdrs;
    explicit Decoder(const wire::Bytes &b) : buf(b.begin(), b.end())
    {
        xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    }
    ~Decoder() { xdr_destroy(&xdrs); }
    // Bytes consumed so far; equal to buf.size() when a coder has read the whole message, padding
    // included.
    u_int position() { return xdr_getpos(&xdrs); }
};

// Runs a coder in the encoding direction and returns just the bytes it wrote. A failing coder
// gives an empty result, so comparing it with an expected reply fails too. The stream refuses to
// write past the 256 bytes of buf.
template <typename Coder>
wire::Bytes encode(Coder coder, lock_request_record *r)
{
    char buf[256];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    bool ok = coder(&xdrs, r);
    wire::Bytes out(buf, buf + (ok ? xdr_getpos(&xdrs) : 0));
    xdr_destroy(&xdrs);
    return out;
}

// The count includes padding: XDR fills opaque data up to a multiple of four, so the body of an
// 18-byte string is string_of(20).
wire::Bytes string_of(std::size_t n)
{
    return wire::Bytes(n, 'x');
}

// The request record, the lock tables and the trace level are globals that outlive a test. Each
// test therefore starts from zeros and empty tables; the sequence numbers expected below, for
// example, count from 0.
class LocksCoders : public ::testing::Test {
protected:
    void SetUp() override
    {
        trace_level = 0;
        std::memset(&lock_request, 0, sizeof lock_request);
        clear_lock_tables();
    }
    void TearDown() override
    {
        trace_level = 0;
        clear_lock_tables();
    }
};

TEST_F(LocksCoders, ShareDecodesItsFieldsAndLeavesTheOthers)
{
    Handle h = lockwire::handle(0x21, 0x42);
    // A share message carries no offset or length, so these two values must still be there after
    // the decode.
    lock_request.offset = 1234;
    lock_request.length = 99;
    Decoder d(lockwire::share_args(-9, "PC-ONE", lockwire::bytes(h), 3, 2, 4, {1, 2, 3, 4, 5}));
    ASSERT_TRUE(xdr_share(&d.xdrs, &lock_request));
    // The trailing five-byte opaque ends up in no checked field, but it must still be consumed
    // together with its three bytes of padding.
    EXPECT_EQ(d.position(), d.buf.size());
    EXPECT_EQ(lock_request.cookie, -9);
    EXPECT_STREQ(lock_request.owner, "PC-ONE");
    EXPECT_EQ(std::memcmp(lock_request.file_handle, h.data(), 32), 0);
    EXPECT_EQ(lock_request.mode, 3);
    EXPECT_EQ(lock_request.access, 2);
    EXPECT_EQ(lock_request.offset, 1234u);
    EXPECT_EQ(lock_request.length, 99u);
}

TEST_F(LocksCoders, BoundsAndFixedWord)
{
    const wire::Bytes h32(32, 7), h33(33, 7);
    // The cases sit on both sides of each limit: 17 bytes pass for the owner and 18 fail, 32 pass
    // for the ignored opaque and 33 fail. Lengths of zero are accepted.
    struct Case {
        const char *what;
        wire::Bytes args;
        bool ok;
    } cases[] = {
        {"first word 5", lockwire::share_args(1, "pc", h32, 0, 1, 5), false},
        {"first word 0", lockwire::share_args(1, "pc", h32, 0, 1, 0), false},
        {"owner of 17", lockwire::share_args(1, std::string(17, 'o'), h32, 0, 1), true},
        {"owner of 18", lockwire::share_args(1, std::string(18, 'o'), h32, 0, 1), false},
        {"handle of 33", lockwire::share_args(1, "pc", h33, 0, 1), false},
        {"ignored opaque of 32", lockwire::share_args(1, "pc", h32, 0, 1, 4, h32), true},
        {"ignored opaque of 33", lockwire::share_args(1, "pc", h32, 0, 1, 4, h33), false},
        {"empty owner and handle", lockwire::share_args(1, "", {}, 0, 1), true},
    };
    for (const Case &c : cases) {
        Decoder d(c.args);
        EXPECT_EQ(xdr_share(&d.xdrs, &lock_request) != 0, c.ok) << c.what;
    }
    // Every decoder fails on every message cut short.
    wire::Bytes full = lockwire::lock_args(5, "pc", h32, 1, 2);
    // XDR items take whole four-byte words, so cutting at each word boundary ends the message
    // before or inside every item. The loop stops short of full.size(), where the message would be
    // complete.
    for (std::size_t n = 0; n < full.size(); n += 4) {
        Decoder d(wire::Bytes(full.begin(), full.begin() + static_cast<long>(n)));
        EXPECT_FALSE(xdr_lock(&d.xdrs, &lock_request)) << n;
    }
    wire::Bytes un = lockwire::unlock_args(5, "pc", h32, 1, 2);
    for (std::size_t n = 0; n < un.size(); n += 4) {
        Decoder d(wire::Bytes(un.begin(), un.begin() + static_cast<long>(n)));
        EXPECT_FALSE(xdr_unlock(&d.xdrs, &lock_request)) << n;
    }
    Decoder empty(wire::Bytes{});
    EXPECT_FALSE(xdr_get_lock_name(&empty.xdrs, &lock_request));
    wire::Writer w18;
    // The length word says 18 and all 20 padded bytes follow, so the decode fails because of the
    // limit and not for want of data.
    w18.raw(wire::Bytes{0, 0, 0, 18}).raw(string_of(20));
    Decoder long_name(w18.bytes());
    EXPECT_FALSE(xdr_get_lock_name(&long_name.xdrs, &lock_request));
}

TEST_F(LocksCoders, FailedDecodeLeavesOwnerAndHandleWhole)
{
    Decoder ok(lockwire::share_args(1, "keep", wire::Bytes(32, 0xAB), 0, 1));
    ASSERT_TRUE(xdr_share(&ok.xdrs, &lock_request));
    Decoder bad(lockwire::share_args(2, "other", wire::Bytes(33, 0xCD), 0, 1));
    EXPECT_FALSE(xdr_share(&bad.xdrs, &lock_request));
    EXPECT_STREQ(lock_request.owner, "other");  // the owner was read before the handle failed
    // The handle of 33 bytes is refused before anything is stored, so the one from the first call
    // remains. After a failed decode the record can thus mix the new owner with the old handle.
    EXPECT_EQ(lock_request.file_handle[0], 0xAB);
    wire::Bytes cut = lockwire::share_args(3, "seventeen-chars-x", wire::Bytes(32, 1), 0, 1);
    // First word and cookie take 8 bytes, the length word 4, and then 8 of the 17 owner bytes are
    // left. The length is acceptable but the data runs out, and the old owner must survive without
    // a partial overwrite.
    cut.resize(8 + 4 + 8);  // inside the owner's bytes
    Decoder short_owner(cut);
    EXPECT_FALSE(xdr_share(&short_owner.xdrs, &lock_request));
    EXPECT_STREQ(lock_request.owner, "other");
}

TEST_F(LocksCoders, ShortHandleIsCompletedWithZeros)
{
    // With the field filled beforehand, any of the 27 bytes after the five sent would show up as
    // 0xEE if the decoder did not clear it.
    std::memset(lock_request.file_handle, 0xEE, sizeof lock_request.file_handle);
    Decoder d(lockwire::lock_args(1, "pc", wire::Bytes{1, 2, 3, 4, 5}, 10, 20));
    ASSERT_TRUE(xdr_lock(&d.xdrs, &lock_request));
    const unsigned char expected[32] = {1, 2, 3, 4, 5};
    EXPECT_EQ(std::memcmp(lock_request.file_handle, expected, 32), 0);
    EXPECT_EQ(lock_request.offset, 10u);
    EXPECT_EQ(lock_request.length, 20u);
}

TEST_F(LocksCoders, LockAndUnlockFieldsAndTheSecondAttempt)
{
    Handle h = lockwire::handle(0x31, 0x32);
    // Both values have the top bit set and their sum exceeds 32 bits; the decoder must hand them
    // on unchanged, without a sign or range check.
    Decoder d(lockwire::lock_args(77, "locker", lockwire::bytes(h), 0xFFFFFFF0u, 0x80000000u));
    ASSERT_TRUE(xdr_lock(&d.xdrs, &lock_request));
    EXPECT_EQ(d.position(), d.buf.size());
    EXPECT_EQ(lock_request.cookie, 77);
    EXPECT_STREQ(lock_request.owner, "locker");
    EXPECT_EQ(lock_request.offset, 0xFFFFFFF0u);
    EXPECT_EQ(lock_request.length, 0x80000000u);

    Decoder u(lockwire::unlock_args(78, "unlocker", lockwire::bytes(h), 5, 6));
    ASSERT_TRUE(xdr_unlock(&u.xdrs, &lock_request));
    EXPECT_EQ(u.position(), u.buf.size());
    EXPECT_EQ(lock_request.cookie, 78);
    EXPECT_STREQ(lock_request.owner, "unlocker");
    EXPECT_EQ(lock_request.offset, 5u);

    // An unlock that fails on its owner's length word, followed by a whole
    // lock layout: the second attempt reads on and decodes the lock.
    wire::Writer w;
    w.i32(0).i32(99).u32(18).raw(lockwire::lock_args(100, "second", lockwire::bytes(h), 40, 50));
    Decoder twice(w.bytes());
    EXPECT_FALSE(xdr_unlock(&twice.xdrs, &lock_request));
    // Three words were read: 0, 99 and the length 18. The stream is not rewound after the failure,
    // so the next decoder starts exactly at the embedded lock message.
    EXPECT_EQ(twice.position(), 12u);
    ASSERT_TRUE(xdr_lock(&twice.xdrs, &lock_request));
    EXPECT_EQ(lock_request.cookie, 100);
    EXPECT_STREQ(lock_request.owner, "second");
    EXPECT_EQ(lock_request.offset, 40u);
    EXPECT_EQ(lock_request.length, 50u);
}

// Encoding a share reply advances the sequence whatever the status: from 0 it goes to 1 with stat
// 1, then to 2 with stat 0. The plain lock reply leaves it at 2.
TEST_F(LocksCoders, RepliesAndTheSequence)
{
    lock_request.cookie = -2;
    lock_request.stat = 1;
    EXPECT_EQ(encode(xdr_shareres, &lock_request), lockwire::share_result(-2, 1, 1));
    lock_request.stat = 0;
    EXPECT_EQ(encode(xdr_shareres, &lock_request), lockwire::share_result(-2, 0, 2));
    EXPECT_EQ(encode(xdr_res, &lock_request), lockwire::lock_result(-2, 0));
    EXPECT_EQ(lock_request.sequence, 2u);
    // The sequence is unsigned and wraps, so the reply after 0xFFFFFFFF carries 0.
    lock_request.sequence = 0xFFFFFFFFu;
    EXPECT_EQ(encode(xdr_shareres, &lock_request), lockwire::share_result(-2, 0, 0));
    // Nothing that frees allocates or traces.
    XDR free_xdrs;
    // Only x_op is set, so a free must succeed without touching the stream's buffer or operations.
    // It must not advance the sequence either, which stays at the 0 left by the wrap.
    free_xdrs.x_op = XDR_FREE;
    EXPECT_TRUE(xdr_share(&free_xdrs, &lock_request));
    EXPECT_TRUE(xdr_shareres(&free_xdrs, &lock_request));
    EXPECT_EQ(lock_request.sequence, 0u);
}

TEST_F(LocksCoders, RunLockProcedureSetsStat)
{
    Handle h = lockwire::handle(1, 2);
    // Fills the record as a decoded lock call would. Mode, access and stat keep their earlier
    // values, and owner must fit the field because strcpy does not check.
    auto load = [&](int cookie, const char *owner, std::uint32_t offset, std::uint32_t length) {
        lock_request.cookie = cookie;
        std::strcpy(lock_request.owner, owner);
        std::memcpy(lock_request.file_handle, h.data(), 32);
        lock_request.offset = offset;
        lock_request.length = length;
    };
    load(1, "a", 0, 10);
    run_lock_procedure(22);
    EXPECT_EQ(lock_request.stat, 0);
    // Bytes 5 to 14 overlap the 0 to 9 held by "a", so the lock is refused with stat 1.
    load(1, "b", 5, 10);
    run_lock_procedure(22);
    EXPECT_EQ(lock_request.stat, 1);
    lock_request.cookie = 3;
    lock_request.mode = 9;  // outside the table
    lock_request.access = 1;
    run_lock_procedure(20);
    EXPECT_EQ(lock_request.stat, 1);
    load(2, "b", 0, 0);
    lock_request.mode = 0;
    run_lock_procedure(21);  // nothing held: done
    EXPECT_EQ(lock_request.stat, 0);
    // A value that neither outcome produces shows that procedure 23 leaves stat alone.
    lock_request.stat = 5;
    run_lock_procedure(23);
    EXPECT_EQ(lock_request.stat, 5);  // 23 has no status
    EXPECT_EQ(locate_by_owner("b"), nullptr);
}

TEST_F(LocksCoders, TraceLines)
{
    trace_level = 2;
    // Trace lines print the record before the new message is decoded, so each expected text shows
    // the previous call's values. The formats differ: xdr_share prints this offset as signed,
    // -2147483647, and xdr_lock as unsigned, 2147483649; mode -1 comes out as 4294967295.
    lock_request.offset = 0x80000001u;
    lock_request.length = 3;
    lock_request.mode = -1;
    lock_request.access = 2;
    lock_request.stat = 1;
    lock_request.sequence = 6;
    std::strcpy(lock_request.owner, "prev");
    Decoder d(lockwire::share_args(1, "next", wire::Bytes(32, 0), 0, 1));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(xdr_share(&d.xdrs, &lock_request));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "selkd: [xdr_share] called for prev, ofs = -2147483647, len = 3\n"
              "selkd:             mode = 4294967295, access = 2, stat = 1, sequence = 6\n"
              "selkd: [xdr_share] returns (1)\n");

    // The owner is now "next" from the share above, while offset and length are still the values
    // set at the start, since a share does not change them.
    Decoder l(lockwire::lock_args(2, "lk", wire::Bytes(32, 0), 7, 8));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(xdr_lock(&l.xdrs, &lock_request));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "selkd: [xdr_lock] called by next\n"
              "selkd:            ofs = 2147483649l, len = 3l\n"
              "selkd: [xdr_lock] returns (1)\n");

    Decoder u(lockwire::unlock_args(3, "un", wire::Bytes(32, 0), 9, 10));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(xdr_unlock(&u.xdrs, &lock_request));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "selkd: [xdr_unlock] called by lk\n"
              "selkd:              ofs = 7l, len = 8l\n"
              "selkd: [xdr_unlock] returns (1)\n");

    Decoder n(lockwire::remove_args("gone"));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(xdr_get_lock_name(&n.xdrs, &lock_request));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "selkd: [xdr_get_lock_name] called\n");

    testing::internal::CaptureStdout();
    encode(xdr_shareres, &lock_request);
    encode(xdr_res, &lock_request);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "selkd: [xdr_shareres] called by gone\n"
              "selkd: [xdr_shareres] returns (1)\n"
              "selkd: [xdr_res] called\n"
              "selkd: [xdr_res] returns (1)\n");

    // At level 1 each coder prints fewer lines: xdr_res only its return, xdr_lock only its call
    // line without the range.
    trace_level = 1;
    testing::internal::CaptureStdout();
    encode(xdr_res, &lock_request);
    Decoder l1(lockwire::lock_args(2, "lk", wire::Bytes(32, 0), 7, 8));
    xdr_lock(&l1.xdrs, &lock_request);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "selkd: [xdr_res] returns (1)\n"
              "selkd: [xdr_lock] called by gone\n");

    // The lock status lines of run_lock_procedure.
    std::strcpy(lock_request.owner, "st");
    lock_request.mode = 0;
    lock_request.access = 1;
    // Each of the three calls has its own cookie, so that none can be taken for a replay of an
    // earlier one.
    lock_request.cookie = 50;
    testing::internal::CaptureStdout();
    run_lock_procedure(20);
    lock_request.mode = 3;
    lock_request.cookie = 51;
    run_lock_procedure(20);
    lock_request.cookie = 52;
    run_lock_procedure(22);
    std::string out = testing::internal::GetCapturedStdout();
    const char *lines[] = {"selkd: [create_spool] lock status = true\n", "selkd: [create_spool] lock status = false\n",
                           "selkd: [create_spool/check_lock] lock status = true\n"};
    // Each search starts after the previous match, so the lines must appear in this order, though
    // other output may stand between them.
    std::size_t at = 0;
    for (const char *line : lines) {
        std::size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in\n" << out;
        at = found + std::strlen(line);
    }
}

} // namespace
