// Pool of entry records: handing records out zeroed and taking them back.
#include "entry_pool.h"

#include <cstring>

// The record's size is much of the daemon's memory per held entry.
static_assert(sizeof(entry_record) == 44, "an entry record is 44 bytes");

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
