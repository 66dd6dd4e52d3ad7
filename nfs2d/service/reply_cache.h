// The retransmission cache: which requests are running, and the replies of
// the changing procedures (SETATTR, WRITE, CREATE, REMOVE, RENAME, LINK,
// SYMLINK, MKDIR, RMDIR), so that a request sent again gets the first
// reply again instead of a second execution.  A request is the same when
// its client address and port, transaction id, program, version,
// procedure and arguments are.  Its user holds a lock around each call.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// Most requests the cache remembers, running or answered; beyond it the
// answered one used least recently is forgotten.
inline constexpr std::size_t reply_cache_entries = 4096;
// Longest reply kept; a changing procedure's reply is at most 128 bytes.
inline constexpr std::size_t reply_cache_reply_size = 128;

// Who sent a request: IPv6-form address (IPv4 mapped), port and xid.
struct request_key {
    unsigned char address[16];
    std::uint16_t port;
    std::uint32_t xid;
    bool operator==(const request_key &o) const;
};
request_key make_request_key(const sockaddr *peer, socklen_t length, std::uint32_t xid);

// A digest of program, version, procedure and arguments.
std::uint64_t request_digest(std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                             const unsigned char *arguments, std::size_t length);

struct request_key_hash {
    std::size_t operator()(const request_key &k) const;
};

enum class cache_answer {
    fresh,      // not seen: run it
    running,    // the first is still running: drop this one
    replay      // answered: send `reply` again
};

class reply_cache {
public:
    explicit reply_cache(std::size_t capacity = reply_cache_entries);

    // Looks the request up.  For `fresh` it is entered as running, and
    // `slot` names it for finish(); for `replay`, `reply` and `length`
    // give the stored reply (valid until the next call).
    cache_answer begin(const request_key &key, std::uint64_t digest, int &slot, const unsigned char *&reply,
                       std::size_t &length);
    // The request in `slot` is answered: `keep` stores its reply (when it
    // fits), otherwise the entry is dropped.
    void finish(int slot, bool keep, const unsigned char *reply, std::size_t length);
    // Forgets a running request without a reply (it was dropped).
    void abandon(int slot);

    std::size_t size() const { return index_.size(); }
    std::size_t capacity() const { return entries_.size(); }

private:
    struct entry {
        request_key key{};
        std::uint64_t digest = 0;
        bool used = false;
        bool running = false;
        std::uint16_t length = 0;
        unsigned char reply[reply_cache_reply_size];
        int newer = -1, older = -1;    // the recency list of answered entries
    };
    void unlink(int slot);
    void push_newest(int slot);
    void drop(int slot);
    int take_free();

    std::vector<entry> entries_;
    std::vector<int> free_;
    std::unordered_map<request_key, int, request_key_hash> index_;
    int newest_ = -1, oldest_ = -1;
};
