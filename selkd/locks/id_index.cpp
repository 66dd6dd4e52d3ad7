// Id index: growth, insertion and removal of the open-addressing table of record ids.
#include "id_index.h"

#include <cstdlib>

namespace {

std::size_t home_slot(std::uint32_t key, std::size_t size)
{
    return key & (size - 1);
}

// Puts the slot's contents at the first free slot from the key's home.
void place(id_slot *table, std::size_t size, std::uint32_t key, std::uint32_t held)
{
    std::size_t i = home_slot(key, size);
    while (table[i].held)
        i = (i + 1) & (size - 1);
    table[i] = id_slot{key, held};
}

} // namespace

bool id_index_reserve(id_index &index)
{
    if ((index.record_count + 1) * 2 <= index.slot_count)
        return true;
    const std::size_t size = index.slot_count ? index.slot_count * 2 : 64;
    auto *table = static_cast<id_slot *>(std::calloc(size, sizeof(id_slot)));
    if (!table)
        return false;
    for (std::size_t i = 0; i < index.slot_count; ++i)
        if (index.slots[i].held)
            place(table, size, index.slots[i].key, index.slots[i].held);
    std::free(index.slots);
    index.slots = table;
    index.slot_count = size;
    return true;
}

void id_index_add(id_index &index, std::uint32_t key, std::uint32_t id)
{
    place(index.slots, index.slot_count, key, id + 1);
    ++index.record_count;
}

// Empties the record's slot and moves later slots of the probe run back into
// it where their home allows, so that no run is broken.
void id_index_remove(id_index &index, std::uint32_t key, std::uint32_t id)
{
    id_slot *slots = index.slots;
    const std::size_t mask = index.slot_count - 1;
    std::size_t hole = home_slot(key, index.slot_count);
    while (slots[hole].held != id + 1)
        hole = (hole + 1) & mask;
    for (std::size_t j = (hole + 1) & mask; slots[j].held; j = (j + 1) & mask) {
        const std::size_t home = home_slot(slots[j].key, index.slot_count);
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            slots[hole] = slots[j];
            hole = j;
        }
    }
    slots[hole] = id_slot{0, 0};
    --index.record_count;
}

void id_index_clear(id_index &index)
{
    std::free(index.slots);
    index = id_index{};
}
