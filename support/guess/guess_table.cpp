// The password guessing table: per client address, failed password checks
// in a sliding window and the doubling hold that follows, in a bounded table.
#include <sys/random.h>

#include <algorithm>
#include <ctime>

#include "guess_table.h"

namespace {

// Bounds of the limits: a failure count beyond this would only cost memory
// (each slot keeps that many times), and a day is longer than any hold
// an administrator means.
constexpr int max_failures = 100;
constexpr int max_seconds = 86400;
constexpr std::size_t max_capacity = 1u << 20;

int clamp_to(int value, int low, int high)
{
    return std::min(std::max(value, low), high);
}

std::int64_t milliseconds(int seconds)
{
    return static_cast<std::int64_t>(seconds) * 1000;
}

std::int64_t *ring_of(guess_table &t, std::uint32_t slot)
{
    return &t.stamps[static_cast<std::size_t>(slot) * static_cast<std::size_t>(t.limits.failures)];
}

void unlink_slot(guess_table &t, std::uint32_t slot)
{
    guess_entry &e = t.entries[slot];
    if (e.newer != guess_none)
        t.entries[e.newer].older = e.older;
    else
        t.newest = e.older;
    if (e.older != guess_none)
        t.entries[e.older].newer = e.newer;
    else
        t.oldest = e.newer;
    e.newer = e.older = guess_none;
}

void link_newest(guess_table &t, std::uint32_t slot)
{
    guess_entry &e = t.entries[slot];
    e.newer = guess_none;
    e.older = t.newest;
    if (t.newest != guess_none)
        t.entries[t.newest].newer = slot;
    t.newest = slot;
    if (t.oldest == guess_none)
        t.oldest = slot;
}

void touch(guess_table &t, std::uint32_t slot)
{
    if (t.newest == slot)
        return;
    unlink_slot(t, slot);
    link_newest(t, slot);
}

void release(guess_table &t, std::uint32_t slot)
{
    unlink_slot(t, slot);
    t.index.erase(t.entries[slot].address);
    t.entries[slot].older = t.free_slots;
    t.free_slots = slot;
}

std::uint32_t find_slot(const guess_table &t, std::uint32_t address)
{
    const auto it = t.index.find(address);
    return it == t.index.end() ? guess_none : it->second;
}

// The slot of `address`, made when it has none; a full table gives up its
// least recently used address for it.
std::uint32_t slot_for(guess_table &t, std::uint32_t address)
{
    std::uint32_t slot = find_slot(t, address);
    if (slot != guess_none)
        return slot;
    if (t.free_slots == guess_none)
        release(t, t.oldest);
    slot = t.free_slots;
    t.free_slots = t.entries[slot].older;
    t.entries[slot] = guess_entry{address, guess_none, guess_none, 0, 0, 0, 0};
    t.index.emplace(address, slot);
    link_newest(t, slot);
    return slot;
}

void hold(guess_entry &e, std::int64_t length, std::int64_t now)
{
    e.held_until = now + length;
    e.last_backoff = length;
    e.stamp_count = 0;
    e.stamp_next = 0;
}

}  // namespace

std::size_t guess_hash::operator()(std::uint32_t address) const
{
    // A keyed 64-bit mix (the finaliser of splitmix64).
    std::uint64_t z = (static_cast<std::uint64_t>(address) ^ key) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(z ^ (z >> 31));
}

void guess_table_init(guess_table &table, const guess_limits &limits, std::size_t capacity)
{
    guess_limits l;
    l.failures = clamp_to(limits.failures, 1, max_failures);
    l.window = clamp_to(limits.window, 1, max_seconds);
    l.backoff = clamp_to(limits.backoff, 1, max_seconds);
    l.backoff_max = clamp_to(limits.backoff_max, l.backoff, max_seconds);
    capacity = std::clamp<std::size_t>(capacity, 1, max_capacity);

    std::uint64_t key = 0;
    if (getrandom(&key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key))
        key = static_cast<std::uint64_t>(time(nullptr)) * 0x2545F4914F6CDD1Dull;

    table.limits = l;
    table.capacity = static_cast<std::uint32_t>(capacity);
    table.entries.assign(capacity, guess_entry{0, guess_none, guess_none, 0, 0, 0, 0});
    table.stamps.assign(capacity * static_cast<std::size_t>(l.failures), 0);
    table.index = std::unordered_map<std::uint32_t, std::uint32_t, guess_hash>(0, guess_hash{key});
    table.index.reserve(capacity);
    table.newest = table.oldest = guess_none;
    // Every slot starts on the free list, in order.
    for (std::uint32_t i = 0; i < table.capacity; ++i)
        table.entries[i].older = i + 1 < table.capacity ? i + 1 : guess_none;
    table.free_slots = 0;
}

guess_table guess_table_made(const guess_limits &limits, std::size_t capacity)
{
    guess_table table;
    guess_table_init(table, limits, capacity);
    return table;
}

bool guess_check_allowed(guess_table &table, std::uint32_t address, std::int64_t now)
{
    const std::uint32_t slot = find_slot(table, address);
    if (slot == guess_none)
        return true;
    touch(table, slot);
    return now >= table.entries[slot].held_until;
}

guess_failure guess_record_failure(guess_table &table, std::uint32_t address, std::int64_t now)
{
    const std::uint32_t slot = slot_for(table, address);
    touch(table, slot);
    guess_entry &e = table.entries[slot];
    const guess_limits &l = table.limits;

    // An address that was held back is remembered until a whole ceiling has
    // passed since its hold ended; after that it starts afresh.
    if (e.last_backoff > 0 && now - e.held_until >= milliseconds(l.backoff_max)) {
        e.last_backoff = 0;
        e.stamp_count = 0;
        e.stamp_next = 0;
    }

    if (e.last_backoff > 0) {
        const std::int64_t length = std::min(e.last_backoff * 2, milliseconds(l.backoff_max));
        hold(e, length, now);
        return {true, length};
    }

    // The ring keeps the latest `failures` failure times; the window is full
    // when the oldest of them is still inside it.
    std::int64_t *ring = ring_of(table, slot);
    const std::uint32_t size = static_cast<std::uint32_t>(l.failures);
    ring[e.stamp_next] = now;
    e.stamp_next = (e.stamp_next + 1) % size;
    if (e.stamp_count < size)
        ++e.stamp_count;
    if (e.stamp_count == size && now - ring[e.stamp_next] < milliseconds(l.window)) {
        const std::int64_t length = milliseconds(l.backoff);
        hold(e, length, now);
        return {true, length};
    }
    return {false, 0};
}

void guess_record_success(guess_table &table, std::uint32_t address)
{
    const std::uint32_t slot = find_slot(table, address);
    if (slot != guess_none)
        release(table, slot);
}

std::size_t guess_table_size(const guess_table &table)
{
    return table.index.size();
}

bool guess_table_holds(const guess_table &table, std::uint32_t address)
{
    return find_slot(table, address) != guess_none;
}

std::int64_t guess_clock_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
