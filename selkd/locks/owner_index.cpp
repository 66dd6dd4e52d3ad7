// Owner index: open addressing with linear probing over the names' keys.
#include "owner_index.h"

#include <cstdlib>
#include <cstring>

#include "record_pools.h"

namespace {

// 8 bytes a slot: the key and the record's id + 1 (0: free), so that a
// zeroed table is empty.
struct owner_slot {
    std::uint32_t key;
    std::uint32_t held;
};

// A power of two, at least twice the number of owners, so that a probe
// always ends at a free slot.
owner_slot *slots = nullptr;
std::size_t slot_count = 0;
std::size_t record_count = 0;

std::size_t home_slot(std::uint32_t key, std::size_t size)
{
    return key & (size - 1);
}

void place(owner_slot *table, std::size_t size, std::uint32_t key, std::uint32_t held)
{
    std::size_t i = home_slot(key, size);
    while (table[i].held)
        i = (i + 1) & (size - 1);
    table[i] = owner_slot{key, held};
}

} // namespace

std::uint32_t owner_index_find(const char *name, std::uint32_t key)
{
    if (!slots)
        return record_none;
    const std::size_t mask = slot_count - 1;
    for (std::size_t i = home_slot(key, slot_count);; i = (i + 1) & mask) {
        const owner_slot &slot = slots[i];
        if (!slot.held)
            return record_none;
        if (slot.key == key && std::strcmp(owner_at(slot.held - 1)->name, name) == 0)
            return slot.held - 1;
    }
}

bool owner_index_reserve()
{
    if ((record_count + 1) * 2 <= slot_count)
        return true;
    const std::size_t size = slot_count ? slot_count * 2 : 64;
    auto *table = static_cast<owner_slot *>(std::calloc(size, sizeof(owner_slot)));
    if (!table)
        return false;
    for (std::size_t i = 0; i < slot_count; ++i)
        if (slots[i].held)
            place(table, size, slots[i].key, slots[i].held);
    std::free(slots);
    slots = table;
    slot_count = size;
    return true;
}

void owner_index_add(std::uint32_t id)
{
    place(slots, slot_count, owner_at(id)->name_key, id + 1);
    ++record_count;
}

// Empties the record's slot and moves later slots of the probe run back into
// it where their home allows, so that no run is broken.
void owner_index_remove(std::uint32_t id)
{
    const std::size_t mask = slot_count - 1;
    std::size_t hole = home_slot(owner_at(id)->name_key, slot_count);
    while (slots[hole].held != id + 1)
        hole = (hole + 1) & mask;
    for (std::size_t j = (hole + 1) & mask; slots[j].held; j = (j + 1) & mask) {
        const std::size_t home = home_slot(slots[j].key, slot_count);
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            slots[hole] = slots[j];
            hole = j;
        }
    }
    slots[hole] = owner_slot{0, 0};
    --record_count;
}

void owner_index_clear()
{
    std::free(slots);
    slots = nullptr;
    slot_count = 0;
    record_count = 0;
}
