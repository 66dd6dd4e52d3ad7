// Owner index: the id index over the names' keys, a record matched by its whole name.
#include "owner_index.h"

#include <cstring>

#include "id_index.h"
#include "record_pools.h"

namespace {

id_index owners;

} // namespace

std::uint32_t owner_index_find(const char *name, std::uint32_t key)
{
    return id_index_find(owners, key,
                         [name](std::uint32_t id) { return std::strcmp(owner_at(id)->name, name) == 0; });
}

bool owner_index_reserve()
{
    return id_index_reserve(owners);
}

void owner_index_add(std::uint32_t id)
{
    id_index_add(owners, owner_at(id)->name_key, id);
}

void owner_index_remove(std::uint32_t id)
{
    id_index_remove(owners, owner_at(id)->name_key, id);
}

void owner_index_clear()
{
    id_index_clear(owners);
}
