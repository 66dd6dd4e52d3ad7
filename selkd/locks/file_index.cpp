// File index: open addressing with linear probing over the handles' keys.
#include "file_index.h"

#include "record_pools.h"

#include <cstdlib>
#include <cstring>

namespace {

// 8 bytes a slot: the key and the record's id + 1 (0: free), so that a
// zeroed table is empty.
struct file_slot {
    std::uint32_t key;
    std::uint32_t held;
};

// A power of two, at least twice the number of records, so that a probe
// always ends at a free slot.
file_slot *slots = nullptr;
std::size_t slot_count = 0;
std::size_t record_count = 0;

std::size_t home_slot(std::uint32_t key, std::size_t size)
{
    return key & (size - 1);
}

void place(file_slot *table, std::size_t size, std::uint32_t key, std::uint32_t held)
{
    std::size_t i = home_slot(key, size);
    while (table[i].held)
        i = (i + 1) & (size - 1);
    table[i] = file_slot{key, held};
}

} // namespace

// The handle as four 64-bit words, each mixed in with a multiplication,
// then the high half folded onto the low bits, which choose the slot: a
// few cycles where a byte-at-a-time hash of 32 bytes costs a hundred.
std::uint32_t file_handle_key(const unsigned char *file_handle)
{
    std::uint64_t w[4];
    static_assert(sizeof w == file_handle_size);
    std::memcpy(w, file_handle, sizeof w);
    std::uint64_t h = w[0] * 0x9E3779B97F4A7C15ull;
    h = (h ^ w[1]) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ w[2]) * 0x94D049BB133111EBull;
    h = (h ^ w[3]) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    return static_cast<std::uint32_t>(h >> 32) ^ static_cast<std::uint32_t>(h);
}

std::uint32_t file_index_lookup(const unsigned char *file_handle)
{
    if (!slots)
        return record_none;
    const std::uint32_t key = file_handle_key(file_handle);
    const std::size_t mask = slot_count - 1;
    for (std::size_t i = home_slot(key, slot_count);; i = (i + 1) & mask) {
        const file_slot &slot = slots[i];
        if (!slot.held)
            return record_none;
        if (slot.key == key && std::memcmp(file_at(slot.held - 1)->file_handle, file_handle, file_handle_size) == 0)
            return slot.held - 1;
    }
}

file_record *file_index_find(const unsigned char *file_handle)
{
    const std::uint32_t id = file_index_lookup(file_handle);
    return id == record_none ? nullptr : file_at(id);
}

bool file_index_reserve()
{
    if ((record_count + 1) * 2 <= slot_count)
        return true;
    const std::size_t size = slot_count ? slot_count * 2 : 64;
    auto *table = static_cast<file_slot *>(std::calloc(size, sizeof(file_slot)));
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

void file_index_add(std::uint32_t id)
{
    place(slots, slot_count, file_handle_key(file_at(id)->file_handle), id + 1);
    ++record_count;
}

// Empties the record's slot and moves later slots of the probe run back into
// it where their home allows, so that no run is broken.
void file_index_remove(std::uint32_t id)
{
    const std::size_t mask = slot_count - 1;
    std::size_t hole = home_slot(file_handle_key(file_at(id)->file_handle), slot_count);
    while (slots[hole].held != id + 1)
        hole = (hole + 1) & mask;
    for (std::size_t j = (hole + 1) & mask; slots[j].held; j = (j + 1) & mask) {
        const std::size_t home = home_slot(slots[j].key, slot_count);
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            slots[hole] = slots[j];
            hole = j;
        }
    }
    slots[hole] = file_slot{0, 0};
    --record_count;
}

void file_index_clear()
{
    std::free(slots);
    slots = nullptr;
    slot_count = 0;
    record_count = 0;
}

std::uint32_t file_index_count()
{
    return static_cast<std::uint32_t>(record_count);
}
