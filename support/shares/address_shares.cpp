// Places held per client address, the share rule, and the refusal notes.
#include "address_shares.h"

#include <algorithm>

void shares_init(address_shares &s, std::size_t places, std::size_t share)
{
    s.places = places;
    // With no places the upper bound is still 1, because std::clamp needs a low bound no greater
    // than the high one.
    s.share = std::clamp<std::size_t>(share, 1, places > 0 ? places : 1);
    s.used = 0;
    s.held.clear();
}

std::size_t shares_quarter(std::size_t places)
{
    return std::max<std::size_t>(1, places / 4);
}

std::size_t shares_held(const address_shares &s, std::uint32_t address)
{
    const auto found = s.held.find(address);
    return found == s.held.end() ? 0 : found->second;
}

bool shares_may_take(const address_shares &s, std::uint32_t address)
{
    // Tested first so that the unsigned subtraction below cannot wrap.
    if (s.used >= s.places)
        return false;
    // With 8 places and a share of 2, a lone address gets its sixth place while 3 are free, and is
    // refused a seventh when 2 are.
    return shares_held(s, address) < s.share || s.places - s.used > s.share;
}

void shares_take(address_shares &s, std::uint32_t address)
{
    ++s.held[address];
    ++s.used;
}

void shares_give(address_shares &s, std::uint32_t address)
{
    const auto found = s.held.find(address);
    if (found == s.held.end())
        return;
    // Dropping the entry at zero keeps the map to addresses that hold places.
    if (--found->second == 0)
        s.held.erase(found);
    --s.used;
}

namespace {

// Forgets the addresses whose minute has passed with nothing counted since.
void forget_quiet(refusal_notes &n, long long now_ms)
{
    for (auto it = n.notes.begin(); it != n.notes.end();) {
        // An entry with refusals not yet reported stays, so that its count is not lost.
        if (it->second.count == 0 && now_ms - it->second.last_ms >= n.interval_ms)
            it = n.notes.erase(it);
        else
            ++it;
    }
}

} // namespace

bool refusal_note_due(refusal_notes &n, std::uint32_t address, long long now_ms, unsigned long *count)
{
    if (n.notes.find(address) == n.notes.end() && n.notes.size() >= n.max_addresses) {
        forget_quiet(n, now_ms);
        if (n.notes.size() >= n.max_addresses)
            address = 0;
    }
    refusal_notes::note &note = n.notes[address];
    ++note.count;
    // For refusals at 1000, 5000 and 61000 ms, the first is due at once with count 1, the second
    // is only counted, and the third reports 2.
    if (note.last_ms != 0 && now_ms - note.last_ms < n.interval_ms)
        return false;
    *count = note.count;
    note.count = 0;
    // 0 stands for "never": a clock that reads 0 is taken as a moment later.
    note.last_ms = now_ms != 0 ? now_ms : 1;
    return true;
}
