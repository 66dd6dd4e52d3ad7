// Pool of range-index nodes: handing nodes out empty and taking them back.
#include "range_node_pool.h"

// One global pool serves the nodes of every file's tree, so the in-use count and the clear span
// all trees.
static_assert(sizeof(range_node) == 256, "a range node is four cache lines");
static_assert(range_none == id_pool_none, "no node has the id range_none");

range_node_pool_type range_node_pool;

std::uint32_t range_node_alloc()
{
    const std::uint32_t id = range_node_pool.take();
    if (id != range_none) {
        range_node *n = range_node_of(id);
        // Only the header is reset; a caller fills the arrays before raising count.
        n->count = 0;
        n->spare = 0;
    }
    return id;
}

void range_node_free(std::uint32_t id)
{
    range_node_pool.give(id);
}

const range_node *range_node_at(std::uint32_t id)
{
    return range_node_of(id);
}

std::uint32_t range_nodes_in_use()
{
    return range_node_pool.in_use;
}

void range_index_clear()
{
    // Any range_tree still holding a root now names a dead node, so its root and height must be
    // reset too.
    range_node_pool.clear();
}
