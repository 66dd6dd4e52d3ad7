// File index: the id index over the handles' keys, a record matched by its whole handle.
#include "file_index.h"

#include <cstring>

#include "id_index.h"
#include "record_pools.h"

namespace {

id_index files;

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
    return id_index_find(files, file_handle_key(file_handle), [file_handle](std::uint32_t id) {
        return std::memcmp(file_at(id)->file_handle, file_handle, file_handle_size) == 0;
    });
}

file_record *file_index_find(const unsigned char *file_handle)
{
    const std::uint32_t id = file_index_lookup(file_handle);
    return id == record_none ? nullptr : file_at(id);
}

bool file_index_reserve()
{
    return id_index_reserve(files);
}

void file_index_add(std::uint32_t id)
{
    id_index_add(files, file_handle_key(file_at(id)->file_handle), id);
}

void file_index_remove(std::uint32_t id)
{
    id_index_remove(files, file_handle_key(file_at(id)->file_handle), id);
}

void file_index_clear()
{
    id_index_clear(files);
}

std::uint32_t file_index_count()
{
    return static_cast<std::uint32_t>(files.record_count);
}
