// Unit tests of the one-piece decoding of the share, lock and unlock
// arguments: on every input, well-formed or not, the decoders give the same
// result, record and stream position as when they go field by field (a
// stream that does not hand out its bytes makes them do so), and hostile
// input never makes the one-piece path read or write out of bounds.
#include <gtest/gtest.h>

#include <rpc/rpc.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "handlers.h"
#include "lock_arguments.h"
#include "lock_wire_requests.h"

namespace {

using stream_ops = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;

int32_t *no_inline(XDR *, u_int)
{
    return nullptr;
}

// A memory stream over its own copy of the bytes; `field_by_field` makes
// it refuse to hand out bytes, so that only the library's calls decode.
struct Stream {
    std::vector<char> buf;
    XDR xdrs;
    stream_ops ops;
    Stream(const wire::Bytes &b, bool field_by_field) : buf(b.begin(), b.end())
    {
        buf.reserve(buf.size() + 1);
        xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
        if (field_by_field) {
            ops = *xdrs.x_ops;
            ops.x_inline = no_inline;
            xdrs.x_ops = &ops;
        }
    }
    ~Stream() { xdr_destroy(&xdrs); }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
};

lock_request_record filled_record()
{
    lock_request_record r;
    std::memset(&r, 0xA5, sizeof r);
    r.owner[sizeof r.owner - 1] = '\0';
    return r;
}

enum class Decoder { share, lock, unlock, unlock_then_lock, lock_then_lock };

bool_t run(Decoder d, XDR *xdrs, lock_request_record *r)
{
    switch (d) {
    case Decoder::share: return xdr_share(xdrs, r);
    case Decoder::lock: return xdr_lock(xdrs, r);
    case Decoder::unlock: return xdr_unlock(xdrs, r);
    // The dispatcher's second attempt, which reads on where the first
    // stopped.
    case Decoder::unlock_then_lock: return xdr_unlock(xdrs, r) || xdr_lock(xdrs, r);
    case Decoder::lock_then_lock: return xdr_lock(xdrs, r) || xdr_lock(xdrs, r);
    }
    return FALSE;
}

// Decodes `bytes` both ways and expects the same outcome.  Returns whether
// it decoded.
bool same_both_ways(Decoder d, const wire::Bytes &bytes)
{
    lock_request_record one_piece = filled_record(), by_field = filled_record();
    Stream a(bytes, false), b(bytes, true);
    const bool_t ok_a = run(d, &a.xdrs, &one_piece);
    const bool_t ok_b = run(d, &b.xdrs, &by_field);
    EXPECT_EQ(ok_a, ok_b);
    EXPECT_EQ(xdr_getpos(&a.xdrs), xdr_getpos(&b.xdrs));
    EXPECT_EQ(std::memcmp(&one_piece, &by_field, sizeof one_piece), 0);
    return ok_a;
}

wire::Bytes opaque_of(std::size_t n, unsigned char fill)
{
    return wire::Bytes(n, fill);
}

// Arguments of each layout with chosen owner, handle and ignored lengths.
wire::Bytes share_bytes(std::size_t owner, std::size_t handle, std::size_t ignored, std::int32_t first = 4)
{
    return lockwire::share_args(-5, std::string(owner, 'o'), opaque_of(handle, 0x33), 4, 3, first,
                                opaque_of(ignored, 0x77));
}

wire::Bytes lock_bytes(std::size_t owner, std::size_t handle, std::size_t ignored)
{
    wire::Writer w;
    w.i32(1).i32(0x10203040).i32(2).i32(3).string(std::string(owner, 'p')).opaque(opaque_of(handle, 0x44))
        .opaque(opaque_of(ignored, 0x55)).i32(4).u32(0xFFFFFFF0u).u32(0x20);
    return w.bytes();
}

wire::Bytes unlock_bytes(std::size_t owner, std::size_t handle, std::size_t ignored)
{
    wire::Writer w;
    w.i32(1).i32(-1).string(std::string(owner, 'q')).opaque(opaque_of(handle, 0x66)).opaque(opaque_of(ignored, 0x88))
        .i32(4).u32(7).u32(0x80000000u);
    return w.bytes();
}

wire::Bytes bytes_for(Decoder d, std::size_t owner, std::size_t handle, std::size_t ignored)
{
    switch (d) {
    case Decoder::share: return share_bytes(owner, handle, ignored);
    case Decoder::lock:
    case Decoder::lock_then_lock: return lock_bytes(owner, handle, ignored);
    case Decoder::unlock:
    case Decoder::unlock_then_lock: return unlock_bytes(owner, handle, ignored);
    }
    return {};
}

const Decoder all_decoders[] = {Decoder::share, Decoder::lock, Decoder::unlock, Decoder::unlock_then_lock,
                                Decoder::lock_then_lock};

TEST(LockArguments, EveryLengthWithinTheBoundsDecodesTheSameAndInOnePiece)
{
    for (Decoder d : all_decoders)
        for (std::size_t owner = 0; owner <= 17; ++owner)
            for (std::size_t handle : {0, 1, 3, 4, 31, 32})
                for (std::size_t ignored : {0, 2, 32}) {
                    SCOPED_TRACE(testing::Message() << static_cast<int>(d) << " " << owner << " " << handle << " "
                                                    << ignored);
                    wire::Bytes b = bytes_for(d, owner, handle, ignored);
                    EXPECT_TRUE(same_both_ways(d, b));
                }
    // The one-piece path itself takes a well-formed record of each layout.
    for (auto [layout, b] : {std::pair{lock_arguments_layout::share, share_bytes(6, 32, 0)},
                             std::pair{lock_arguments_layout::lock, lock_bytes(17, 32, 3)},
                             std::pair{lock_arguments_layout::unlock, unlock_bytes(1, 5, 1)}}) {
        Stream s(b, false);
        lock_request_record r = filled_record();
        EXPECT_TRUE(decode_whole_lock_arguments(&s.xdrs, &r, layout));
        EXPECT_EQ(xdr_getpos(&s.xdrs), b.size());
    }
}

TEST(LockArguments, BeyondTheBoundsAndWrongFixedWordTheSameFailure)
{
    struct Case {
        Decoder d;
        wire::Bytes bytes;
    };
    const Case cases[] = {
        {Decoder::share, share_bytes(18, 32, 0)},  {Decoder::share, share_bytes(17, 33, 0)},
        {Decoder::share, share_bytes(17, 32, 33)}, {Decoder::share, share_bytes(3, 3, 3, 5)},
        {Decoder::lock, lock_bytes(18, 1, 1)},     {Decoder::lock, lock_bytes(1, 33, 1)},
        {Decoder::lock, lock_bytes(1, 1, 33)},     {Decoder::unlock, unlock_bytes(18, 0, 0)},
        {Decoder::unlock, unlock_bytes(0, 33, 0)}, {Decoder::unlock, unlock_bytes(0, 0, 33)},
        {Decoder::unlock_then_lock, unlock_bytes(18, 2, 2)},
        {Decoder::lock_then_lock, lock_bytes(2, 40, 2)},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(same_both_ways(c.d, c.bytes));
        // The one-piece path leaves stream and record as they were.
        for (auto layout : {lock_arguments_layout::share, lock_arguments_layout::lock, lock_arguments_layout::unlock}) {
            Stream s(c.bytes, false);
            lock_request_record r = filled_record(), before = r;
            if (!decode_whole_lock_arguments(&s.xdrs, &r, layout)) {
                EXPECT_EQ(xdr_getpos(&s.xdrs), 0u);
                EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
            }
        }
    }
}

TEST(LockArguments, HugeLengthWordsFailTheSame)
{
    for (Decoder d : all_decoders) {
        wire::Bytes b = bytes_for(d, 4, 32, 0);
        // The owner's length word, set to values that overflow a sum.
        const std::size_t at = d == Decoder::share ? 8 : (d == Decoder::lock || d == Decoder::lock_then_lock) ? 16 : 8;
        ASSERT_GE(b.size(), at + 4);
        for (std::uint32_t huge : {0xFFFFFFFFu, 0xFFFFFFFDu, 0x80000000u, 18u}) {
            const std::uint8_t word[4] = {static_cast<std::uint8_t>(huge >> 24), static_cast<std::uint8_t>(huge >> 16),
                                          static_cast<std::uint8_t>(huge >> 8), static_cast<std::uint8_t>(huge)};
            wire::Bytes x(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
            x.insert(x.end(), word, word + 4);
            x.insert(x.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 4), b.end());
            same_both_ways(d, x);
        }
    }
}

TEST(LockArguments, EveryShortenedMessageAndRandomDamageTheSame)
{
    std::mt19937 rng(2024);
    for (Decoder d : all_decoders) {
        const wire::Bytes whole = bytes_for(d, 9, 32, 5);
        for (std::size_t n = 0; n < whole.size(); ++n) {
            SCOPED_TRACE(n);
            wire::Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            // A message cut short never decodes (the second attempt of the
            // retrying decoders reads on and fails as well).
            EXPECT_FALSE(same_both_ways(d, cut));
        }
        // Longer than the record: the rest is left in the stream.
        wire::Bytes longer = whole;
        longer.insert(longer.end(), {1, 2, 3, 4, 5, 6, 7, 8});
        EXPECT_TRUE(same_both_ways(d, longer));
        for (int i = 0; i < 3000; ++i) {
            wire::Bytes x = whole;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < flips; ++k)
                x[rng() % x.size()] = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 40 : rng());
            if (rng() % 3 == 0)
                x.resize(rng() % (x.size() + 1));
            same_both_ways(d, x);
        }
    }
}

} // namespace
