// Pool of the range index's 256-byte nodes, reached by 32-bit ids
// (id_pool.h).
#pragma once

#include <cstdint>

#include "id_pool.h"
#include "range_index.h"

using range_node_pool_type = id_pool<range_node, 8, range_none>;
// The pool; read only through range_node_of.
extern range_node_pool_type range_node_pool;

// The live node with this id.
inline range_node *range_node_of(std::uint32_t id)
{
    return range_node_pool.at(id);
}

// An empty node's id, or range_none when memory is short.
std::uint32_t range_node_alloc();
// Gives the node back to the pool.
void range_node_free(std::uint32_t id);
