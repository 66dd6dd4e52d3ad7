// Pool of entry records: blocks, the free list and id lookup.
#include "entry_pool.h"

#include <cstdlib>
#include <cstring>

// The record's size is most of the daemon's memory per held entry.
static_assert(sizeof(entry_record) == 64, "an entry record fills one cache line");

entry_record **entry_blocks = nullptr;

namespace {

std::uint32_t block_count = 0;     // blocks allocated
std::uint32_t block_room = 0;      // places in the block table
std::uint32_t fresh = 0;           // ids below this have been handed out once
std::uint32_t free_head = entry_none;  // freed records, linked by release_older
std::uint32_t in_use = 0;

// Ids handed out stay below this one.
constexpr std::uint32_t last_id = entry_id_limit - 1;

bool add_block()
{
    if (block_count == block_room) {
        std::uint32_t room = block_room ? block_room * 2 : 16;
        void *table = std::realloc(entry_blocks, room * sizeof *entry_blocks);
        if (!table)
            return false;
        entry_blocks = static_cast<entry_record **>(table);
        block_room = room;
    }
    // Pages of the block become resident only as its records are used.  The
    // block starts on a cache line, so that each record fills one.
    void *block = std::aligned_alloc(64, entry_block_size * sizeof(entry_record));
    if (!block)
        return false;
    entry_blocks[block_count++] = static_cast<entry_record *>(block);
    return true;
}

} // namespace

entry_record *entry_alloc(std::uint32_t *id)
{
    std::uint32_t got;
    if (free_head != entry_none) {
        got = free_head;
        free_head = entry_at(got)->release_older;
    } else {
        if (fresh == last_id)
            return nullptr;
        if ((fresh >> entry_block_shift) == block_count && !add_block())
            return nullptr;
        got = fresh++;
    }
    entry_record *e = entry_at(got);
    std::memset(static_cast<void *>(e), 0, sizeof *e);
    ++in_use;
    *id = got;
    return e;
}

void entry_free(std::uint32_t id)
{
    entry_record *e = entry_at(id);
    std::memset(static_cast<void *>(e), 0, sizeof *e);
    e->release_older = free_head;
    free_head = id;
    --in_use;
}

void entry_pool_clear()
{
    for (std::uint32_t i = 0; i < block_count; ++i)
        std::free(entry_blocks[i]);
    std::free(entry_blocks);
    entry_blocks = nullptr;
    block_count = block_room = fresh = in_use = 0;
    free_head = entry_none;
}

std::uint32_t entry_pool_in_use()
{
    return in_use;
}
