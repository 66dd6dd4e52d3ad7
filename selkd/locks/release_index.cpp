// Release index: open-addressing table of entry stacks by owner, file, type
// and values.
#include "release_index.h"

#include <cstdlib>

#include "entry_pool.h"

namespace {

// A key's slot: 32 bits of its hash and the id of its newest entry.  The
// slot's home follows from those bits alone, so that the table can grow and
// close gaps without reading an entry.
struct release_slot {
    std::uint32_t tag;
    std::uint32_t id;  // entry_none: free
};

release_slot *slots = nullptr;
std::uint32_t slot_count = 0;  // a power of two, or 0
unsigned slot_bits = 0;        // log2(slot_count)
std::uint32_t key_count = 0;

struct release_key {
    std::uint32_t owner;
    std::uint32_t file;
    char type;
    std::uint32_t first, second;
};

release_key key_of(const entry_record *e)
{
    if (e->type == 'S')
        return {e->owner, e->file, e->type, static_cast<std::uint32_t>(static_cast<int>(e->mode)),
                static_cast<std::uint32_t>(static_cast<int>(e->access))};
    return {e->owner, e->file, e->type, e->offset, e->length};
}

bool same_key(const entry_record *e, const release_key &k)
{
    if (e->owner != k.owner || e->file != k.file || e->type != k.type)
        return false;
    if (k.type == 'S')
        return static_cast<std::uint32_t>(static_cast<int>(e->mode)) == k.first &&
               static_cast<std::uint32_t>(static_cast<int>(e->access)) == k.second;
    return e->offset == k.first && e->length == k.second;
}

std::uint64_t mix(std::uint64_t x)
{
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// Each word is mixed in fully before the next, so that the values a client
// chooses spread over the table as the record ids do.
std::uint32_t tag_of(const release_key &k)
{
    std::uint64_t h = mix((std::uint64_t{k.owner} << 32) | k.file);
    h = mix(h ^ ((std::uint64_t{k.first} << 32) | k.second) ^ static_cast<unsigned char>(k.type));
    return static_cast<std::uint32_t>(h >> 32);
}

std::uint32_t home_of(std::uint32_t tag, unsigned bits)
{
    return static_cast<std::uint32_t>((std::uint64_t{tag} * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

// The slot of this key, or of the free slot where it would go.
std::uint32_t probe(const release_key &k, std::uint32_t tag)
{
    const std::uint32_t mask = slot_count - 1;
    std::uint32_t i = home_of(tag, slot_bits);
    while (slots[i].id != entry_none && (slots[i].tag != tag || !same_key(entry_at(slots[i].id), k)))
        i = (i + 1) & mask;
    return i;
}

void place(release_slot *table, unsigned bits, release_slot slot)
{
    const std::uint32_t mask = (1u << bits) - 1;
    std::uint32_t i = home_of(slot.tag, bits);
    while (table[i].id != entry_none)
        i = (i + 1) & mask;
    table[i] = slot;
}

// Twice the slots, or 256 for the first table.  False when there is no
// memory for it.
bool grow()
{
    if (slot_bits >= 31)
        return false;
    const unsigned bits = slot_count ? slot_bits + 1 : 8;
    const std::uint32_t count = 1u << bits;
    auto *table = static_cast<release_slot *>(std::malloc(count * sizeof(release_slot)));
    if (!table)
        return false;
    for (std::uint32_t i = 0; i < count; ++i)
        table[i] = release_slot{0, entry_none};
    for (std::uint32_t i = 0; i < slot_count; ++i)
        if (slots[i].id != entry_none)
            place(table, bits, slots[i]);
    std::free(slots);
    slots = table;
    slot_count = count;
    slot_bits = bits;
    return true;
}

// Empties the slot and moves later slots of its probe run back where their
// home allows, so that no run is broken.
void erase_slot(std::uint32_t hole)
{
    const std::uint32_t mask = slot_count - 1;
    for (std::uint32_t j = (hole + 1) & mask; slots[j].id != entry_none; j = (j + 1) & mask) {
        const std::uint32_t home = home_of(slots[j].tag, slot_bits);
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            slots[hole] = slots[j];
            hole = j;
        }
    }
    slots[hole] = release_slot{0, entry_none};
    --key_count;
}

// Takes the key's newest entry, held in slot i, off its stack: the next older
// entry of the key, if any, takes its place.
void pop_newest(std::uint32_t i, const entry_record *newest)
{
    if (newest->release_older == entry_none)
        erase_slot(i);
    else
        slots[i].id = newest->release_older;
}

} // namespace

bool release_index_add(std::uint32_t id)
{
    // At most three quarters of the slots are used, and always one is free,
    // so that every probe ends.
    if ((key_count + 1) * 4ull > slot_count * 3ull && !grow() && key_count + 1 >= slot_count)
        return false;
    entry_record *e = entry_at(id);
    const release_key k = key_of(e);
    const std::uint32_t tag = tag_of(k);
    const std::uint32_t i = probe(k, tag);
    if (slots[i].id == entry_none) {
        e->release_older = entry_none;
        slots[i] = release_slot{tag, id};
        ++key_count;
    } else {
        e->release_older = slots[i].id;
        slots[i].id = id;
    }
    return true;
}

std::uint32_t release_index_remove(const entry_record *e)
{
    if (!slots)
        return entry_none;
    const release_key k = key_of(e);
    const std::uint32_t i = probe(k, tag_of(k));
    if (slots[i].id == entry_none)
        return entry_none;
    std::uint32_t id = slots[i].id;
    entry_record *newest = entry_at(id);
    if (newest == e) {
        pop_newest(i, newest);
        return id;
    }
    // An older entry of the key: releases never take one, but removing an
    // owner may, in any order.
    for (entry_record *above = newest; above->release_older != entry_none;) {
        id = above->release_older;
        entry_record *older = entry_at(id);
        if (older == e) {
            above->release_older = older->release_older;
            return id;
        }
        above = older;
    }
    return entry_none;
}

entry_record *release_index_find(std::uint32_t owner, std::uint32_t file, char type,
                                  std::uint32_t first, std::uint32_t second)
{
    if (!slots)
        return nullptr;
    const release_key k{owner, file, type, first, second};
    const std::uint32_t i = probe(k, tag_of(k));
    return slots[i].id == entry_none ? nullptr : entry_at(slots[i].id);
}

std::uint32_t release_index_take(std::uint32_t owner, std::uint32_t file, char type,
                                 std::uint32_t first, std::uint32_t second)
{
    if (!slots)
        return entry_none;
    const release_key k{owner, file, type, first, second};
    const std::uint32_t i = probe(k, tag_of(k));
    const std::uint32_t id = slots[i].id;
    if (id != entry_none)
        pop_newest(i, entry_at(id));
    return id;
}

void release_index_clear()
{
    std::free(slots);
    slots = nullptr;
    slot_count = 0;
    slot_bits = 0;
    key_count = 0;
}

std::uint32_t release_index_keys()
{
    return key_count;
}
