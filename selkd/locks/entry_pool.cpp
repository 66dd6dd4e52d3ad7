// Pool of entry records: handing records out zeroed and taking them back.
#include "entry_pool.h"

#include <cstring>

// The record's size is most of the daemon's memory per held entry.  Blocks
// start on a cache line, so that each record fills one.
static_assert(sizeof(entry_record) == 64, "an entry record fills one cache line");

entry_pool_type entry_pool;

entry_record *entry_alloc(std::uint32_t *id)
{
    const std::uint32_t got = entry_pool.take();
    if (got == entry_none)
        return nullptr;
    entry_record *e = entry_at(got);
    std::memset(static_cast<void *>(e), 0, sizeof *e);
    *id = got;
    return e;
}

void entry_free(std::uint32_t id)
{
    std::memset(static_cast<void *>(entry_at(id)), 0, sizeof(entry_record));
    entry_pool.give(id);
}

void entry_pool_clear()
{
    entry_pool.clear();
}

std::uint32_t entry_pool_in_use()
{
    return entry_pool.in_use;
}
