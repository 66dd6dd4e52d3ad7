// Directory cookies: 32-bit stand-ins for the host's 64-bit directory
// offsets.
//
// An offset below 2^31 (tmpfs, xfs and btrfs give such) is its own cookie,
// and needs no table.  A larger one (ext4's hash offsets) gets a cookie
// from a bounded table: bit 31 set, 15 bits of the slot's generation, 16
// bits of slot number.  The same (directory, offset) keeps its cookie as
// long as it stays in the table, so listings by many clients share slots.
// Bound: 65,536 offsets (about 4 MiB with the index).  Slots are reused in
// clock order, an offset used recently is passed over once; a cookie whose
// slot was reused (its generation differs) or that was given for another
// directory is refused, never taken for a wrong position.
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "files_internal.h"

namespace files_detail {
namespace {

constexpr std::uint32_t table_bit = 0x80000000u;
constexpr std::size_t table_slots = 1u << 16;

struct cookie_key {
    dev_t device;
    ino_t inode;
    std::uint64_t offset;
    bool operator==(const cookie_key &o) const
    {
        return device == o.device && inode == o.inode && offset == o.offset;
    }
};

struct key_hash {
    std::size_t operator()(const cookie_key &k) const
    {
        std::uint64_t h = k.offset * 0x9e3779b97f4a7c15ULL;
        h ^= (static_cast<std::uint64_t>(k.inode) + 0x632be59bd9b4e019ULL) * 0xbf58476d1ce4e5b9ULL;
        h ^= static_cast<std::uint64_t>(k.device) * 0x94d049bb133111ebULL;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

struct cookie_slot {
    cookie_key key {};
    std::uint16_t generation = 0;   // 15 bits used
    bool used = false;
    bool referenced = false;
};

struct cookie_table {
    std::mutex lock;
    cookie_slot slots[table_slots];
    std::unordered_map<cookie_key, std::uint32_t, key_hash> index;
    std::size_t hand = 0;
    cookie_table() { index.reserve(table_slots); }
};

cookie_table &table()
{
    static cookie_table *t = new cookie_table;   // lives as long as the process
    return *t;
}

std::uint32_t cookie_of(std::uint32_t slot, std::uint16_t generation)
{
    return table_bit | (static_cast<std::uint32_t>(generation & 0x7FFF) << 16) | slot;
}

// A slot for a new offset (the lock held): the next one in clock order
// that is free or was not used since the hand last passed it.
std::uint32_t claim(cookie_table &t, const cookie_key &key)
{
    for (;;) {
        cookie_slot &s = t.slots[t.hand];
        std::uint32_t number = static_cast<std::uint32_t>(t.hand);
        t.hand = (t.hand + 1) % table_slots;
        if (s.used && s.referenced) {
            s.referenced = false;
            continue;
        }
        if (s.used)
            t.index.erase(s.key);
        s.key = key;
        s.generation = static_cast<std::uint16_t>((s.generation + 1) & 0x7FFF);
        s.used = true;
        s.referenced = true;
        t.index.emplace(key, number);
        return number;
    }
}

} // namespace

bool offset_of_cookie(dev_t device, ino_t inode, std::uint32_t cookie, std::uint64_t &offset)
{
    if (!(cookie & table_bit)) {
        offset = cookie;
        return true;
    }
    cookie_table &t = table();
    std::uint32_t number = cookie & 0xFFFF;
    std::uint16_t generation = static_cast<std::uint16_t>((cookie >> 16) & 0x7FFF);
    std::lock_guard<std::mutex> hold(t.lock);
    cookie_slot &s = t.slots[number];
    if (!s.used || s.generation != generation || s.key.device != device || s.key.inode != inode)
        return false;
    s.referenced = true;
    offset = s.key.offset;
    return true;
}

void cookies_for_offsets(dev_t device, ino_t inode, std::uint64_t *offsets, std::uint32_t *cookies, std::size_t count)
{
    bool any_large = false;
    for (std::size_t i = 0; i < count; ++i) {
        // 0 would mean "from the start": it goes through the table too.
        if (offsets[i] != 0 && offsets[i] < table_bit)
            cookies[i] = static_cast<std::uint32_t>(offsets[i]);
        else
            any_large = true;
    }
    if (!any_large)
        return;
    cookie_table &t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    for (std::size_t i = 0; i < count; ++i) {
        if (offsets[i] != 0 && offsets[i] < table_bit)
            continue;
        cookie_key key {device, inode, offsets[i]};
        auto found = t.index.find(key);
        std::uint32_t number;
        if (found != t.index.end()) {
            number = found->second;
            t.slots[number].referenced = true;
        } else {
            number = claim(t, key);
        }
        cookies[i] = cookie_of(number, t.slots[number].generation);
    }
}

} // namespace files_detail
