// Load driver of the lock benchmark: sends calls to the daemon over UDP with
// a window of calls outstanding and measures loads in alternating rounds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rpc.h"

inline constexpr std::size_t cookie_at = 44;  // 40 header bytes, then the first argument word
inline constexpr std::size_t stat_at = 32;    // 24 reply header bytes, then 4 and the cookie

void put32(wire::Bytes &b, std::size_t at, std::uint32_t v);
std::uint32_t get32(const std::uint8_t *p);

// The next cookie.  Cookies are unique over the whole run, so that no call is
// taken for a replay of another owner's or slot's call.
std::uint32_t take_cookie();

// One slot of the window: a cycle of calls sent one after the other, each
// only when the previous one has been answered.  The calls are either
// prepared (`cycle`), or prepared and then changed in place for the slot's
// step (`patch`, which costs the client no more than a prepared call, so
// that such a load is not slowed by the client), or made on the way
// (`make`, given the slot's step).
struct Slot {
    std::vector<wire::Bytes> cycle;
    std::function<void(std::uint64_t, wire::Bytes &)> patch;
    std::function<wire::Bytes(std::uint64_t)> make;
    bool has_cookie = true;
    std::uint64_t next = 0;
    wire::Bytes current;
};

struct Result {
    double calls_per_second = 0;
    long calls = 0, retransmissions = 0, refused = 0;
    long all_replies = 0;  // warm-up included
    double longest_wait = 0;  // seconds between two replies, at most
    // Over the measured time (`measured` seconds), when drive was given the
    // daemon: the CPU seconds the daemon and this client ran.
    double measured = 0, daemon_cpu = 0, client_cpu = 0;
};

// Drives the window for `seconds` (after a short warm-up) and counts replies;
// `at_start` runs once the measurement has begun.  Given the daemon, also
// takes its and this client's CPU time over the measured time.
Result drive(int fd, std::vector<Slot> &slots, double seconds, const std::function<void()> &at_start = {},
             pid_t daemon = -1);

// Sends calls 0..count-1 (made by `make`, cookie filled in here) with
// `window` outstanding, retransmitting lost ones; returns the number whose
// reply was missing or refused.
long load(int fd, long count, const std::function<wire::Bytes(long)> &make, int window = 64);

// Pins the daemon and this client to the two idlest CPUs; a note for the report.
std::string pin_cpus(pid_t daemon);

double median(std::vector<double> v);

// One load of a measurement and its figures over the rounds.
struct Load {
    std::string name;
    std::vector<Slot> slots;
    bool pairs = true;
    std::vector<double> rates, ratios;
    // Per round: CPU microseconds per call of the daemon and of the client,
    // and the share of the round each was running.
    std::vector<double> cpu_us, client_us, daemon_busy, client_busy;
    // Over all rounds: the daemon's user and system clock ticks.
    double user_ticks = 0, system_ticks = 0;
    long retransmissions = 0, refused = 0;
};

// Rounds of the loads in turn (the first is the reference, procedure 0),
// every other round in reverse order; prints the medians of the per-round
// ratios and the other figures under `title`.
void measure(const char *title, int fd, pid_t daemon, std::vector<Load> &loads, double seconds, int rounds);
