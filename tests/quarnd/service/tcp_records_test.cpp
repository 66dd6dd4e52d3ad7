// The record assembler of quarnd's TCP connections: fragments of any number
// and size, fed in any pieces, and the bound on a record's size.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tcp_records.h"

namespace {

// Drives a record assembler with hand-built byte streams and compares the records it returns with
// those put in. mark() builds a fragment's four-byte big-endian header: the top bit flags the last
// fragment, the other 31 bits give the length. assemble() cuts a stream into pieces, feeds them to
// one assembler, collects each completed record and resets before the next. The tests vary
// fragment layout, piece size and bound; the final one calls the assembler directly to check byte
// counts and buffer size.
std::string mark(uint32_t length, bool last)
{
    uint32_t m = (last ? 0x80000000u : 0) | length;
    return {char(m >> 24), char(m >> 16), char(m >> 8), char(m)};
}

// Feeds `stream` in pieces of `piece` bytes; returns the records completed,
// or "TOO LARGE" for a record over the bound, and what was left unused.
std::vector<std::string> assemble(const std::string &stream, size_t piece, size_t max_record, std::string *rest = nullptr)
{
    record_assembler a;
    assembler_init(a, max_record);
    std::vector<std::string> out;
    size_t at = 0;
    while (at < stream.size()) {
        size_t n = std::min(piece, stream.size() - at);
        size_t used = 0;
        // A call may use fewer bytes than it was offered, because the assembler stops at the end
        // of a record. The rest is offered again, so one piece can complete several records.
        while (used < n) {
            used += assembler_feed(a, stream.data() + at + used, n - used);
            if (a.status == record_assembler::state::too_large) {
                out.push_back("TOO LARGE");
                if (rest)
                    *rest = stream.substr(at + used);
                return out;
            }
            if (a.status == record_assembler::state::complete) {
                out.emplace_back(a.record.begin(), a.record.end());
                // The 16 does not replace max_record: the random test expects records of up to
                // 3000 bytes after this reset.
                assembler_reset(a, 16);
                EXPECT_FALSE(assembler_started(a));
            }
        }
        at += n;
    }
    if (rest)
        *rest = assembler_started(a) ? "PARTIAL" : "";
    return out;
}

TEST(TcpRecordAssembler, FragmentsOfEveryShapeInPiecesOfEverySize)
{
    const std::string payload = "The quick brown fox jumps over the lazy dog, 0123456789.";
    struct Case {
        const char *what;
        std::string stream;
    } cases[] = {
        {"one fragment", mark(uint32_t(payload.size()), true) + payload},
        {"empty first and last fragments", mark(0, false) + mark(uint32_t(payload.size()), false) + payload + mark(0, true)},
        {"two fragments", mark(10, false) + payload.substr(0, 10) + mark(uint32_t(payload.size() - 10), true) +
                              payload.substr(10)},
    };
    std::string ones, threes, empties;
    for (size_t i = 0; i < payload.size(); ++i) {
        bool last = i + 1 == payload.size();
        ones += mark(1, last) + payload[i];
        empties += mark(0, false) + mark(1, last) + payload[i];
    }
    for (size_t i = 0; i < payload.size(); i += 3) {
        std::string part = payload.substr(i, 3);
        // The payload has 56 bytes, so the last part starts at 54 and holds two; only there does i
        // + 3 reach the size and set the last bit.
        threes += mark(uint32_t(part.size()), i + 3 >= payload.size()) + part;
    }
    for (const Case &c : cases) {
        // Pieces of 1 to 3 bytes split the four-byte header, 4 ends exactly behind the first one,
        // and 4096 delivers the whole stream at once.
        for (size_t piece : {1, 2, 3, 4, 5, 7, 64, 4096}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(assemble(c.stream, piece, 1000), std::vector<std::string>{payload});
        }
    }
    for (const std::string *s : {&ones, &threes, &empties})
        for (size_t piece : {1, 3, 5, 4096})
            EXPECT_EQ(assemble(*s, piece, 1000), std::vector<std::string>{payload});
}

TEST(TcpRecordAssembler, RecordsFollowingEachOtherAndRandomSplits)
{
    std::mt19937 rng(7);
    std::string stream;
    std::vector<std::string> expected;
    for (int r = 0; r < 200; ++r) {
        std::string payload(std::uniform_int_distribution<size_t>(0, 3000)(rng), '\0');
        for (char &ch : payload)
            ch = char(rng());
        expected.push_back(payload);
        size_t at = 0;
        while (true) {
            size_t n = std::uniform_int_distribution<size_t>(0, 400)(rng);
            n = std::min(n, payload.size() - at);
            // Even with all the payload placed, the draw may decline to finish; the next round
            // then has n = 0 and adds an empty fragment. An empty payload can so become several
            // empty fragments.
            bool last = at + n == payload.size() && rng() % 2;
            stream += mark(uint32_t(n), last) + payload.substr(at, n);
            at += n;
            if (last)
                break;
        }
    }
    // The payloads total at most 600,000 bytes, so the largest piece normally holds the whole
    // stream and the assembler has to find 200 record ends in it.
    for (size_t piece : {1, 13, 1000, 1 << 20})
        EXPECT_EQ(assemble(stream, piece, 4000), expected) << piece;
}

TEST(TcpRecordAssembler, TheBoundCountsEveryFragment)
{
    // Lengths add up over the fragments of a record: 60 + 41 = 101 is refused at a bound of 100.
    // The 2^31-1 streams are a bare header, so there the announced length alone must cause the
    // refusal.
    struct Case {
        const char *what;
        std::string stream;
        std::vector<std::string> records;
    } cases[] = {
        {"exactly the bound in one fragment", mark(100, true) + std::string(100, 'x'), {std::string(100, 'x')}},
        {"exactly the bound in four", mark(25, false) + std::string(25, 'x') + mark(25, false) + std::string(25, 'x') +
                                          mark(50, true) + std::string(50, 'x'),
         {std::string(100, 'x')}},
        {"one over in one fragment", mark(101, true) + std::string(101, 'x'), {"TOO LARGE"}},
        {"one over across fragments", mark(60, false) + std::string(60, 'x') + mark(41, true) + std::string(41, 'x'),
         {"TOO LARGE"}},
        {"2^31-1 announced", mark(0x7fffffffu, false), {"TOO LARGE"}},
        {"2^31-1 with the last bit", mark(0x7fffffffu, true), {"TOO LARGE"}},
        {"empty fragments do not count", mark(0, false) + mark(0, false) + mark(100, false) + std::string(100, 'x') +
                                             mark(0, true),
         {std::string(100, 'x')}},
    };
    for (const Case &c : cases)
        for (size_t piece : {1, 7, 4096}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(assemble(c.stream, piece, 100), c.records);
        }
}

TEST(TcpRecordAssembler, NothingIsHeldAheadOfTheBytesThatArrived)
{
    record_assembler a;
    assembler_init(a, 1 << 20);
    EXPECT_FALSE(assembler_started(a));
    // The announced length equals the bound and is therefore acceptable, yet only three data bytes
    // follow the header.
    std::string start = mark(1 << 20, true) + "abc";
    EXPECT_EQ(assembler_feed(a, start.data(), start.size()), start.size());
    EXPECT_TRUE(assembler_started(a));
    EXPECT_EQ(a.status, record_assembler::state::collecting);
    // Reserving the announced 1 MiB up front would fail here; the buffer has to grow with the data
    // received.
    EXPECT_LT(a.record.capacity(), size_t(4096));

    // Bytes after a complete record are left for the next.
    record_assembler b;
    assembler_init(b, 100);
    std::string two = mark(3, true) + "abc" + mark(2, true) + "de";
    size_t used = assembler_feed(b, two.data(), two.size());
    // Four header bytes plus three of data. The caller keeps the other six and offers them again
    // after the reset.
    EXPECT_EQ(used, 7u);
    EXPECT_EQ(std::string(b.record.begin(), b.record.end()), "abc");
    assembler_reset(b, 100);
    EXPECT_EQ(assembler_feed(b, two.data() + used, two.size() - used), 6u);
    EXPECT_EQ(std::string(b.record.begin(), b.record.end()), "de");

    // An empty fragment alone has started a record.
    record_assembler e;
    assembler_init(e, 100);
    std::string empty = mark(0, false);
    assembler_feed(e, empty.data(), empty.size());
    EXPECT_TRUE(assembler_started(e));
}

} // namespace
