// The password guessing table: per client address, the failed password
// checks within a sliding window and the hold that follows, in a table of
// bounded size.  It decides who may try, not how a password is checked: a
// daemon asks it before a check and tells it the outcome, and keeps its own
// limits, table and log texts.
//
// An address that reaches `failures` failed checks within `window` is held
// back for `backoff`: its requests are refused without a check.  A failed
// check after that doubles the period, up to `backoff_max`, until the
// address authenticates successfully or a whole `backoff_max` passes after
// its hold without a failure.  Limits are in seconds; the times passed in
// are milliseconds of a monotonic clock, so that tests can bring their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

struct guess_limits {
    int failures;
    int window;
    int backoff;
    int backoff_max;
};

inline constexpr std::uint32_t guess_none = 0xFFFFFFFFu;

struct guess_entry {
    std::uint32_t address;        // IPv4, first octet most significant
    std::uint32_t newer, older;   // neighbours in the order of use (guess_none: end)
    std::int64_t held_until;      // checks are refused before this time
    std::int64_t last_backoff;    // length of the latest hold; 0: none since reset
    std::uint32_t stamp_count;    // failure times held in the entry's ring
    std::uint32_t stamp_next;     // ring position of the next one
};

// Keyed so that chosen source addresses cannot pile up in one bucket.
struct guess_hash {
    std::uint64_t key;
    std::size_t operator()(std::uint32_t address) const;
};

// At most `capacity` addresses; when it is full the least recently used
// address is dropped to make room.
struct guess_table {
    guess_limits limits;
    std::uint32_t capacity;
    std::vector<guess_entry> entries;     // `capacity` slots
    std::vector<std::int64_t> stamps;     // `limits.failures` failure times per slot
    std::unordered_map<std::uint32_t, std::uint32_t, guess_hash> index;  // address -> slot
    std::uint32_t newest, oldest;         // ends of the order of use
    std::uint32_t free_slots;             // first unused slot (linked through `older`)
};

// Prepares an empty table.  Limits out of range are brought into it: at
// least one failure and one second, a ceiling no shorter than the backoff.
void guess_table_init(guess_table &table, const guess_limits &limits, std::size_t capacity);

// A new table, prepared as guess_table_init does: what a daemon keeps as its
// own table, made at the first use.
guess_table guess_table_made(const guess_limits &limits, std::size_t capacity);

// True when `address` may have a password checked at `now`.
bool guess_check_allowed(guess_table &table, std::uint32_t address, std::int64_t now);

// What a failed check did to its address.
struct guess_failure {
    bool backoff_started;
    std::int64_t backoff;         // milliseconds, when started
};

guess_failure guess_record_failure(guess_table &table, std::uint32_t address, std::int64_t now);

// A successful check: the address is forgotten.
void guess_record_success(guess_table &table, std::uint32_t address);

std::size_t guess_table_size(const guess_table &table);
bool guess_table_holds(const guess_table &table, std::uint32_t address);

// Milliseconds of the monotonic clock, the time the daemon's table runs on.
std::int64_t guess_clock_now();
