// Pool of range-index nodes: blocks, the free list and id lookup.
#include "range_node_pool.h"

#include <cstdlib>

static_assert(sizeof(range_node) == 256, "a range node is four cache lines");

range_node **range_node_blocks = nullptr;

namespace {

std::uint32_t block_count = 0;          // blocks allocated
std::uint32_t block_room = 0;           // places in the block table
std::uint32_t fresh = 0;                // ids below this have been handed out once
std::uint32_t free_head = range_none;   // freed nodes, linked by `spare`
std::uint32_t in_use = 0;

bool add_block()
{
    if (block_count == block_room) {
        std::uint32_t room = block_room ? block_room * 2 : 16;
        void *table = std::realloc(range_node_blocks, room * sizeof *range_node_blocks);
        if (!table)
            return false;
        range_node_blocks = static_cast<range_node **>(table);
        block_room = room;
    }
    void *block = std::aligned_alloc(alignof(range_node), range_node_block_size * sizeof(range_node));
    if (!block)
        return false;
    range_node_blocks[block_count++] = static_cast<range_node *>(block);
    return true;
}

} // namespace

std::uint32_t range_node_alloc()
{
    std::uint32_t id;
    if (free_head != range_none) {
        id = free_head;
        free_head = range_node_of(id)->spare;
    } else {
        if (fresh == range_none - 1)
            return range_none;
        if ((fresh >> range_node_block_shift) == block_count && !add_block())
            return range_none;
        id = fresh++;
    }
    range_node *n = range_node_of(id);
    n->count = 0;
    n->spare = 0;
    ++in_use;
    return id;
}

void range_node_free(std::uint32_t id)
{
    range_node *n = range_node_of(id);
    n->count = 0;
    n->spare = free_head;
    free_head = id;
    --in_use;
}

const range_node *range_node_at(std::uint32_t id)
{
    return range_node_of(id);
}

std::uint32_t range_nodes_in_use()
{
    return in_use;
}

void range_index_clear()
{
    for (std::uint32_t i = 0; i < block_count; ++i)
        std::free(range_node_blocks[i]);
    std::free(range_node_blocks);
    range_node_blocks = nullptr;
    block_count = block_room = fresh = in_use = 0;
    free_head = range_none;
}
