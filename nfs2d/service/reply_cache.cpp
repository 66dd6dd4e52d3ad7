// The retransmission cache: a fixed table of entries, an index by request,
// and a recency list of the answered entries for eviction.
#include "reply_cache.h"

#include <netinet/in.h>

#include <cstring>

#include "bit_mix.h"

// Recognises requests that were sent again and hands back the first reply. An entry is free
// (listed in free_), running (in index_ only) or answered (in index_ and on the recency list).
// begin() moves a slot from free to running, finish() makes it answered or frees it, and abandon()
// frees it. Slot numbers stay meaningful because entries_ keeps its size after construction.
bool request_key::operator==(const request_key &o) const
{
    return port == o.port && xid == o.xid && std::memcmp(address, o.address, sizeof address) == 0;
}

request_key make_request_key(const sockaddr *peer, socklen_t length, std::uint32_t xid)
{
    // Zeroed first: without a usable peer address, the key differs only by xid.
    request_key key{};
    key.xid = xid;
    if (peer != nullptr && peer->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(peer);
        // The ::ffff: prefix gives an IPv4 client the same key as its mapped IPv6 form.
        key.address[10] = 0xff;
        key.address[11] = 0xff;
        std::memcpy(key.address + 12, &v4->sin_addr, 4);
        // The port stays in network byte order, as it is only compared and hashed.
        key.port = v4->sin_port;
    } else if (peer != nullptr && peer->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(peer);
        std::memcpy(key.address, &v6->sin6_addr, 16);
        key.port = v6->sin6_port;
    }
    return key;
}

std::uint64_t request_digest(std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                             const unsigned char *arguments, std::size_t length)
{
    // The length is mixed in because the tail is padded with zeros; otherwise arguments differing
    // only in trailing zero bytes could digest alike.
    std::uint64_t h = mix64((std::uint64_t{program} << 32) ^ (std::uint64_t{version} << 16) ^ procedure ^ length);
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, arguments + i, 8);
        h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
        h ^= h >> 29;
    }
    // With 20 bytes of arguments, the loop takes 16 and the last 4 go here.
    std::uint64_t tail = 0;
    if (i < length)
        std::memcpy(&tail, arguments + i, length - i);
    return mix64(h ^ tail);
}

std::size_t request_key_hash::operator()(const request_key &k) const
{
    std::uint64_t a, b;
    std::memcpy(&a, k.address, 8);
    std::memcpy(&b, k.address + 8, 8);
    return static_cast<std::size_t>(mix64(a ^ mix64(b ^ (std::uint64_t{k.port} << 32 | k.xid))));
}

reply_cache::reply_cache(std::size_t capacity) : entries_(capacity == 0 ? 1 : capacity)
{
    free_.reserve(entries_.size());
    // Filled downwards because slots are taken from the back: capacity 3 gives 2, 1, 0, and slot 0
    // goes first.
    for (std::size_t i = entries_.size(); i > 0; --i)
        free_.push_back(static_cast<int>(i - 1));
    index_.reserve(entries_.size());
}

void reply_cache::unlink(int slot)
{
    entry &e = entries_[slot];
    // From newest to oldest 5, 3, 1, removing 3 links 5 and 1 to each other. At an end of the
    // list, newest_ or oldest_ moves instead.
    if (e.newer >= 0)
        entries_[e.newer].older = e.older;
    else if (newest_ == slot)
        newest_ = e.older;
    if (e.older >= 0)
        entries_[e.older].newer = e.newer;
    else if (oldest_ == slot)
        oldest_ = e.newer;
    e.newer = e.older = -1;
}

// The slot must be off the list, so a listed entry is unlinked first.
void reply_cache::push_newest(int slot)
{
    entry &e = entries_[slot];
    e.older = newest_;
    e.newer = -1;
    if (newest_ >= 0)
        entries_[newest_].newer = slot;
    newest_ = slot;
    if (oldest_ < 0)
        oldest_ = slot;
}

void reply_cache::drop(int slot)
{
    entry &e = entries_[slot];
    // Running entries have no place on the list to be taken from.
    if (!e.running)
        unlink(slot);
    index_.erase(e.key);
    e.used = false;
    e.running = false;
    free_.push_back(slot);
}

int reply_cache::take_free()
{
    if (free_.empty()) {
        // Running entries are never on the list: every one of them is a
        // request in hand, and the cache holds far more than those.
        if (oldest_ < 0)
            return -1;
        // Dropping the oldest answer puts its slot on free_, so the pop below finds one.
        drop(oldest_);
    }
    const int slot = free_.back();
    free_.pop_back();
    return slot;
}

cache_answer reply_cache::begin(const request_key &key, std::uint64_t digest, int &slot,
                                const unsigned char *&reply, std::size_t &length)
{
    slot = -1;
    auto found = index_.find(key);
    if (found != index_.end()) {
        entry &e = entries_[found->second];
        if (e.digest == digest) {
            if (e.running)
                return cache_answer::running;
            // A replay counts as use and moves the entry away from eviction.
            unlink(found->second);
            push_newest(found->second);
            reply = e.reply;
            length = e.length;
            return cache_answer::replay;
        }
        // The same transaction id with other arguments: a new request.
        if (e.running)
            return cache_answer::running;
        // Only an answered entry gets here; a running one's slot is still owed a finish() or
        // abandon(). The old key must leave index_, since emplace would not replace it.
        drop(found->second);
    }
    slot = take_free();
    // The request still runs, but unremembered: finish() and abandon() ignore slot -1.
    if (slot < 0)
        return cache_answer::fresh;
    entry &e = entries_[slot];
    e.key = key;
    e.digest = digest;
    e.used = true;
    e.running = true;
    e.length = 0;
    index_.emplace(key, slot);
    return cache_answer::fresh;
}

void reply_cache::finish(int slot, bool keep, const unsigned char *reply, std::size_t length)
{
    if (slot < 0 || static_cast<std::size_t>(slot) >= entries_.size() || !entries_[slot].used)
        return;
    entry &e = entries_[slot];
    // A dropped entry means the same request sent again is run again.
    if (!keep || length > sizeof e.reply) {
        drop(slot);
        return;
    }
    std::memcpy(e.reply, reply, length);
    e.length = static_cast<std::uint16_t>(length);
    e.running = false;
    // Only now can the entry be evicted. Each slot is finished once, as push_newest expects an
    // unlisted entry.
    push_newest(slot);
}

void reply_cache::abandon(int slot)
{
    if (slot >= 0 && static_cast<std::size_t>(slot) < entries_.size() && entries_[slot].used)
        drop(slot);
}
