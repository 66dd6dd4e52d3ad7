// Pool of the range index's nodes: blocks of 256-byte nodes reached by
// 32-bit ids, as the entry pool keeps entries.  A freed node is reused by a
// later one; blocks start on a cache line.
#pragma once

#include <cstdint>

#include "range_index.h"

inline constexpr unsigned range_node_block_shift = 8;
inline constexpr std::uint32_t range_node_block_size = 1u << range_node_block_shift;

// Block table; read only through range_node_of.
extern range_node **range_node_blocks;

// The live node with this id.
inline range_node *range_node_of(std::uint32_t id)
{
    return range_node_blocks[id >> range_node_block_shift] + (id & (range_node_block_size - 1));
}

// An empty node's id, or range_none when memory is short.
std::uint32_t range_node_alloc();
// Gives the node back to the pool.
void range_node_free(std::uint32_t id);
