// Pools of fixed-size records reached by 32-bit ids, for the lock manager's
// entries and range-index nodes.
//
// Records are allocated from blocks of 2^Shift records rather than one by
// one, which saves the C library's per-allocation overhead, and the indexes
// link them by 4-byte ids instead of 8-byte pointers.  A record keeps its
// place while it lives, so pointers to it stay valid; a freed record is
// reused by a later one, and meanwhile its first four bytes link the free
// list.  Blocks start on a cache line; their pages become resident only as
// their records are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr std::uint32_t id_pool_none = 0xFFFFFFFFu;

// Adds a block of `bytes` to the table; false when memory is short.
bool id_pool_add_block(void ***blocks, std::uint32_t *count, std::uint32_t *room, std::size_t bytes);
// Frees every block and the table.
void id_pool_free_blocks(void ***blocks, std::uint32_t *count, std::uint32_t *room);

// Ids handed out stay below Limit.
template <class Record, unsigned Shift, std::uint32_t Limit>
struct id_pool {
    static constexpr std::uint32_t block_size = 1u << Shift;

    void **blocks = nullptr;
    std::uint32_t block_count = 0;  // blocks allocated
    std::uint32_t block_room = 0;   // places in the block table
    std::uint32_t fresh = 0;        // ids below this have been handed out once
    std::uint32_t free_head = id_pool_none;
    std::uint32_t in_use = 0;

    // The live record with this id.
    Record *at(std::uint32_t id) const
    {
        return static_cast<Record *>(blocks[id >> Shift]) + (id & (block_size - 1));
    }

    // A record's id (its bytes as they were left), or id_pool_none when
    // memory is short.
    std::uint32_t take()
    {
        std::uint32_t id;
        if (free_head != id_pool_none) {
            id = free_head;
            std::memcpy(&free_head, static_cast<const void *>(at(id)), sizeof free_head);
        } else {
            if (fresh == Limit)
                return id_pool_none;
            if ((fresh >> Shift) == block_count &&
                !id_pool_add_block(&blocks, &block_count, &block_room, block_size * sizeof(Record)))
                return id_pool_none;
            id = fresh++;
        }
        ++in_use;
        return id;
    }

    // Gives the record back.
    void give(std::uint32_t id)
    {
        std::memcpy(static_cast<void *>(at(id)), &free_head, sizeof free_head);
        free_head = id;
        --in_use;
    }

    // Frees every block: every record is gone.
    void clear()
    {
        id_pool_free_blocks(&blocks, &block_count, &block_room);
        fresh = in_use = 0;
        free_head = id_pool_none;
    }
};
