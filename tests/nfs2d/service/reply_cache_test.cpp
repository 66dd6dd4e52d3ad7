// The retransmission cache: a request sent again while it runs is dropped,
// once answered it gets the same reply, and the table stays bounded.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>

#include "reply_cache.h"

namespace {

// Zeroes the whole structure before filling it in, so that two calls with the same address and
// port give identical bytes, sin_zero included.
sockaddr_in peer(const char *address, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

request_key key(const char *address, std::uint16_t port, std::uint32_t xid)
{
    sockaddr_in a = peer(address, port);
    return make_request_key(reinterpret_cast<sockaddr *>(&a), sizeof a, xid);
}

// The program and version stay fixed, so two digests can differ only through the procedure number
// or the argument bytes.
std::uint64_t digest_of(std::uint32_t procedure, const std::string &arguments)
{
    return request_digest(100003, 2, procedure,
                          reinterpret_cast<const unsigned char *>(arguments.data()), arguments.size());
}

struct probe {
    cache_answer answer;
    int slot;
    std::string reply;
};

// Stands for one arriving request. After a fresh answer the caller holds the slot and hands it to
// answer() or cache.abandon(); until then the request stays entered as running.
probe ask(reply_cache &cache, const request_key &k, std::uint64_t digest)
{
    probe p{};
    const unsigned char *reply = nullptr;
    std::size_t length = 0;
    p.answer = cache.begin(k, digest, p.slot, reply, length);
    // The reply is copied into the probe at once, so later calls on the cache cannot change what a
    // test compares. For other answers it stays empty.
    if (p.answer == cache_answer::replay)
        p.reply.assign(reinterpret_cast<const char *>(reply), length);
    return p;
}

// "r" and the number (built in place: GCC's -O3 analysis takes the
// temporary of operator+ for an overlap).
std::string numbered(std::uint32_t n)
{
    std::string s = std::to_string(n);
    s.insert(s.begin(), 'r');
    return s;
}

void answer(reply_cache &cache, int slot, bool keep, const std::string &reply)
{
    cache.finish(slot, keep, reinterpret_cast<const unsigned char *>(reply.data()), reply.size());
}

} // namespace

TEST(ReplyCache, RetransmissionWhileRunningIsDroppedAndAfterwardsReplayed)
{
    reply_cache cache(16);
    const request_key k = key("10.0.0.5", 800, 42);
    const std::uint64_t d = digest_of(10, "remove this");
    probe first = ask(cache, k, d);
    ASSERT_EQ(first.answer, cache_answer::fresh);
    EXPECT_EQ(ask(cache, k, d).answer, cache_answer::running);
    answer(cache, first.slot, true, "NFS_OK reply");
    // Asked three times, because a replay must not use up the entry.
    for (int again = 0; again < 3; ++again) {
        probe p = ask(cache, k, d);
        ASSERT_EQ(p.answer, cache_answer::replay);
        EXPECT_EQ(p.reply, "NFS_OK reply");
    }
}

TEST(ReplyCache, OnlyTheSameSenderTransactionAndArgumentsMatch)
{
    reply_cache cache(16);
    const std::uint64_t d = digest_of(10, "remove this");
    probe first = ask(cache, key("10.0.0.5", 800, 42), d);
    // With a reply in the cache, a wrong match below would come back as a replay instead of fresh.
    answer(cache, first.slot, true, "kept");
    // Each row changes one thing: the first three alter the key, the last two keep the key and
    // alter only the digest (procedure 10 to 15, or the text).
    struct {
        const char *what;
        request_key k;
        std::uint64_t digest;
    } others[] = {
        {"other port", key("10.0.0.5", 801, 42), d},
        {"other address", key("10.0.0.6", 800, 42), d},
        {"other transaction", key("10.0.0.5", 800, 43), d},
        {"other procedure", key("10.0.0.5", 800, 42), digest_of(15, "remove this")},
        {"other arguments", key("10.0.0.5", 800, 42), digest_of(10, "remove that")},
    };
    for (auto &o : others) {
        probe p = ask(cache, o.k, o.digest);
        EXPECT_EQ(p.answer, cache_answer::fresh) << o.what;
        // Each fresh answer has entered its request as running; giving it up leaves the kept reply
        // as the only entry for the next row.
        cache.abandon(p.slot);
    }
}

TEST(ReplyCache, RepliesNotKeptAndAbandonedRequestsAreForgotten)
{
    reply_cache cache(16);
    const request_key k = key("10.0.0.5", 800, 7);
    const std::uint64_t d = digest_of(6, "read");
    probe p = ask(cache, k, d);
    answer(cache, p.slot, false, "read reply");
    EXPECT_EQ(ask(cache, k, d).answer, cache_answer::fresh);   // and entered again as running
    EXPECT_EQ(cache.size(), 1u);

    reply_cache other(16);
    probe q = ask(other, k, d);
    other.abandon(q.slot);
    EXPECT_EQ(other.size(), 0u);
    EXPECT_EQ(ask(other, k, d).answer, cache_answer::fresh);
}

TEST(ReplyCache, StaysWithinItsBoundAndForgetsTheLeastRecentlyUsed)
{
    reply_cache cache(8);
    const std::uint64_t d = digest_of(10, "x");
    for (std::uint32_t xid = 1; xid <= 8; ++xid) {
        probe p = ask(cache, key("10.0.0.1", 900, xid), d);
        answer(cache, p.slot, true, numbered(xid));
    }
    // xid 1 used again: xid 2 is now the least recently used.
    EXPECT_EQ(ask(cache, key("10.0.0.1", 900, 1), d).answer, cache_answer::replay);
    // Oldest use first, the order is now 2 to 8, then 1. The ninth key therefore costs xid 2 its
    // place, and the size stays 8.
    probe n = ask(cache, key("10.0.0.1", 900, 100), d);
    ASSERT_EQ(n.answer, cache_answer::fresh);
    answer(cache, n.slot, true, "r100");
    EXPECT_EQ(cache.size(), 8u);
    EXPECT_EQ(ask(cache, key("10.0.0.1", 900, 1), d).reply, "r1");
    probe gone = ask(cache, key("10.0.0.1", 900, 2), d);
    EXPECT_EQ(gone.answer, cache_answer::fresh);
    // Looking for xid 2 entered it as running; it is given up so that the flood starts with no
    // request in progress.
    cache.abandon(gone.slot);

    // A flood of new requests never grows it.
    for (std::uint32_t xid = 1000; xid < 1100; ++xid) {
        probe p = ask(cache, key("10.0.0.2", 900, xid), d);
        answer(cache, p.slot, true, "flood");
        ASSERT_LE(cache.size(), cache.capacity());
    }
}

TEST(ReplyCache, RunningRequestsAreNeverEvicted)
{
    reply_cache cache(4);
    const std::uint64_t d = digest_of(10, "x");
    probe running = ask(cache, key("10.0.0.1", 900, 1), d);
    // 48 further requests pass through a table of four while xid 1 keeps its place, and its slot
    // number must still be good for finish() afterwards.
    for (std::uint32_t xid = 2; xid < 50; ++xid) {
        probe p = ask(cache, key("10.0.0.1", 900, xid), d);
        answer(cache, p.slot, true, "done");
    }
    EXPECT_EQ(ask(cache, key("10.0.0.1", 900, 1), d).answer, cache_answer::running);
    answer(cache, running.slot, true, "first");
    EXPECT_EQ(ask(cache, key("10.0.0.1", 900, 1), d).reply, "first");
}

TEST(ReplyCache, TooLongRepliesAreNotKept)
{
    reply_cache cache(4);
    const request_key k = key("10.0.0.1", 900, 1);
    const std::uint64_t d = digest_of(10, "x");
    probe p = ask(cache, k, d);
    // One byte over the limit: the caller asks to keep the reply, yet the entry is dropped, so the
    // request sent again counts as fresh.
    answer(cache, p.slot, true, std::string(reply_cache_reply_size + 1, 'r'));
    probe again = ask(cache, k, d);
    EXPECT_EQ(again.answer, cache_answer::fresh);
}
