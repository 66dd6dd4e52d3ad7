// Pools of records by id: growing and freeing the block tables.
#include "id_pool.h"

#include <cstdlib>

// Growth reallocates only the table of block pointers; the blocks themselves never move, so record
// addresses stay valid.
bool id_pool_add_block(void ***blocks, std::uint32_t *count, std::uint32_t *room, std::size_t bytes)
{
    if (*count == *room) {
        std::uint32_t more = *room ? *room * 2 : 16;
        // A failed realloc leaves the old table intact and still referenced.
        void *table = std::realloc(*blocks, more * sizeof **blocks);
        if (!table)
            return false;
        *blocks = static_cast<void **>(table);
        *room = more;
    }
    // On failure the count is unchanged, so a later call can retry.
    void *block = std::aligned_alloc(64, bytes);
    if (!block)
        return false;
    (*blocks)[(*count)++] = block;
    return true;
}

void id_pool_free_blocks(void ***blocks, std::uint32_t *count, std::uint32_t *room)
{
    for (std::uint32_t i = 0; i < *count; ++i)
        std::free((*blocks)[i]);
    // Resetting to null and zero lets the pool grow again from empty.
    std::free(*blocks);
    *blocks = nullptr;
    *count = *room = 0;
}
