// The places of a bounded resource (a pool's running slots, its waiting
// places, a table's entries) counted by client address, the rule by which
// an address that holds its share gives way to the others, and the
// once-a-minute note of what was refused to an address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

// An address may take a free place while it holds fewer than `share`
// places; once it holds its share, it takes one more only while more than
// `share` places would still be free.  One address alone can so hold
// `places - share`, and `share` places stay free for the addresses that
// hold less than their share: a PC that asks while another floods gets the
// next free place before the flooding PC's next request does.
struct address_shares {
    std::size_t places = 0;
    std::size_t share = 0;
    std::size_t used = 0;
    std::unordered_map<std::uint32_t, std::size_t> held;  // addresses holding any
};

// `places` places, of which an address's share is `share` (at least 1, at
// most `places`).
void shares_init(address_shares &s, std::size_t places, std::size_t share);

// A quarter of `places`, at least 1: the share that both daemons give an
// address of their pools and tables.
std::size_t shares_quarter(std::size_t places);

// The places that `address` holds.
std::size_t shares_held(const address_shares &s, std::uint32_t address);

// Whether `address` may take a place now (the rule above).
bool shares_may_take(const address_shares &s, std::uint32_t address);

// Counts a place taken by, or given back by, `address`.  shares_give
// ignores an address that holds none.
void shares_take(address_shares &s, std::uint32_t address);
void shares_give(address_shares &s, std::uint32_t address);

// Refusals counted by address, each address noted at most once a minute.
// The table holds at most `max_addresses` addresses: beyond that, and once
// every one was noted within the minute, refusals of new addresses are
// counted under address 0.
struct refusal_notes {
    struct note {
        long long last_ms = 0;       // when this address was last noted; 0: never
        unsigned long count = 0;     // refusals since then
    };
    std::size_t max_addresses = 1024;
    long long interval_ms = 60'000;
    std::unordered_map<std::uint32_t, note> notes;
};

// Counts a refusal for `address` at `now_ms` (a monotonic clock).  True when
// a note is due: *count is then the number of refusals it reports (those
// since the address was last noted, this one included), and the count
// starts again.
bool refusal_note_due(refusal_notes &n, std::uint32_t address, long long now_ms, unsigned long *count);
