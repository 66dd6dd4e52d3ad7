// Pools of owner and file records and of share counts: handing records out
// zeroed and taking them back.
#include "record_pools.h"

#include <cstring>

// Gives the lock tables their owner, file and share-count records by id: the three alloc functions
// share one template that takes an id and zeroes its record, while frees, clearing and counts go
// straight to the pools.
static_assert(sizeof(owner_record) == 48, "an owner record is 48 bytes");
static_assert(sizeof(file_record) == 68, "a file record is 68 bytes");

owner_pool_type owner_pool;
file_pool_type file_pool;
share_pool_type share_pool;

namespace {

template <class Pool>
std::uint32_t take_zeroed(Pool &pool)
{
    const std::uint32_t id = pool.take();
    // On record_none there is no record to clear, and the caller gets that id as the failure. The
    // sizeof operand is not evaluated; it only yields the pool's record size.
    if (id != record_none)
        std::memset(static_cast<void *>(pool.at(id)), 0, sizeof *pool.at(id));
    return id;
}

} // namespace

std::uint32_t owner_alloc()
{
    return take_zeroed(owner_pool);
}

std::uint32_t file_alloc()
{
    return take_zeroed(file_pool);
}

std::uint32_t shares_alloc()
{
    return take_zeroed(share_pool);
}

void owner_free(std::uint32_t id)
{
    owner_pool.give(id);
}

void file_free(std::uint32_t id)
{
    file_pool.give(id);
}

void shares_free(std::uint32_t id)
{
    share_pool.give(id);
}

// Pointers got earlier from owner_at, file_at or shares_at dangle after this.
void record_pools_clear()
{
    owner_pool.clear();
    file_pool.clear();
    share_pool.clear();
}

std::uint32_t owners_in_use()
{
    return owner_pool.in_use;
}

std::uint32_t files_in_use()
{
    return file_pool.in_use;
}
