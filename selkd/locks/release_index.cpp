// Release index: hash table of entry stacks by owner, file, type and values.
#include "release_index.h"

#include <cstdlib>

#include "entry_pool.h"

namespace {

std::uint32_t *buckets = nullptr;  // each the id of a key's newest entry, or entry_none
std::uint32_t bucket_count = 0;    // a power of two
std::uint32_t key_count = 0;

struct release_key {
    const owner_record *owner;
    const file_record *file;
    char type;
    std::uint32_t first, second;
};

release_key key_of(const entry_record *e)
{
    if (e->type == 'S')
        return {e->owner, e->file, e->type, static_cast<std::uint32_t>(static_cast<int>(e->mode)),
                static_cast<std::uint32_t>(static_cast<int>(e->access))};
    return {e->owner, e->file, e->type, e->offset, e->length};
}

bool same_key(const entry_record *e, const release_key &k)
{
    if (e->owner != k.owner || e->file != k.file || e->type != k.type)
        return false;
    if (k.type == 'S')
        return static_cast<std::uint32_t>(static_cast<int>(e->mode)) == k.first &&
               static_cast<std::uint32_t>(static_cast<int>(e->access)) == k.second;
    return e->offset == k.first && e->length == k.second;
}

std::uint64_t mix(std::uint64_t x)
{
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// Each word is mixed in fully before the next, so that the values a client
// chooses spread over the table as the record addresses do.
std::uint32_t hash_of(const release_key &k)
{
    std::uint64_t h = mix(reinterpret_cast<std::uintptr_t>(k.owner));
    h = mix(h ^ reinterpret_cast<std::uintptr_t>(k.file));
    h = mix(h ^ ((std::uint64_t{k.first} << 32) | k.second) ^ static_cast<unsigned char>(k.type));
    return static_cast<std::uint32_t>(h >> 32);
}

std::uint32_t *bucket_of(const release_key &k)
{
    return &buckets[hash_of(k) & (bucket_count - 1)];
}

// Twice the buckets, when there are more keys than buckets and memory for
// it.  Without it the table still works, with longer chains.
void grow()
{
    if (bucket_count >= 0x80000000u)
        return;
    std::uint32_t count = bucket_count ? bucket_count * 2 : 256;
    auto *table = static_cast<std::uint32_t *>(std::malloc(count * sizeof(std::uint32_t)));
    if (!table)
        return;
    for (std::uint32_t i = 0; i < count; ++i)
        table[i] = entry_none;
    for (std::uint32_t i = 0; i < bucket_count; ++i) {
        for (std::uint32_t id = buckets[i]; id != entry_none;) {
            entry_record *e = entry_at(id);
            std::uint32_t next = e->release_next;
            std::uint32_t &head = table[hash_of(key_of(e)) & (count - 1)];
            e->release_next = head;
            head = id;
            id = next;
        }
    }
    std::free(buckets);
    buckets = table;
    bucket_count = count;
}

// Takes the key's newest entry, held at *link, off its stack: the next older
// entry of the key, if any, takes its place.
void pop_newest(std::uint32_t *link, const entry_record *newest)
{
    if (newest->release_older == entry_none) {
        *link = newest->release_next;
        --key_count;
    } else {
        entry_at(newest->release_older)->release_next = newest->release_next;
        *link = newest->release_older;
    }
}

} // namespace

bool release_index_add(std::uint32_t id)
{
    if (key_count >= bucket_count)
        grow();
    if (!buckets)
        return false;
    entry_record *e = entry_at(id);
    const release_key k = key_of(e);
    // The link that holds the key's newest entry, if the key is there.
    std::uint32_t *link = bucket_of(k);
    while (*link != entry_none && !same_key(entry_at(*link), k))
        link = &entry_at(*link)->release_next;
    if (*link == entry_none) {
        e->release_older = entry_none;
        e->release_next = *bucket_of(k);
        *bucket_of(k) = id;
        ++key_count;
        return true;
    }
    entry_record *newest = entry_at(*link);
    e->release_older = *link;
    e->release_next = newest->release_next;
    newest->release_next = entry_none;
    *link = id;
    return true;
}

std::uint32_t release_index_remove(const entry_record *e)
{
    const release_key k = key_of(e);
    std::uint32_t *link = bucket_of(k);
    while (*link != entry_none && !same_key(entry_at(*link), k))
        link = &entry_at(*link)->release_next;
    if (*link == entry_none)
        return entry_none;
    std::uint32_t id = *link;
    entry_record *newest = entry_at(id);
    if (newest == e) {
        pop_newest(link, newest);
        return id;
    }
    // An older entry of the key: releases never take one, but removing an
    // owner may, in any order.
    for (entry_record *above = newest; above->release_older != entry_none;) {
        id = above->release_older;
        entry_record *older = entry_at(id);
        if (older == e) {
            above->release_older = older->release_older;
            return id;
        }
        above = older;
    }
    return entry_none;
}

entry_record *release_index_find(const owner_record *owner, const file_record *file, char type,
                                  std::uint32_t first, std::uint32_t second)
{
    if (!buckets)
        return nullptr;
    const release_key k{owner, file, type, first, second};
    for (std::uint32_t id = *bucket_of(k); id != entry_none;) {
        entry_record *e = entry_at(id);
        if (same_key(e, k))
            return e;
        id = e->release_next;
    }
    return nullptr;
}

std::uint32_t release_index_take(const owner_record *owner, const file_record *file, char type,
                                 std::uint32_t first, std::uint32_t second)
{
    if (!buckets)
        return entry_none;
    const release_key k{owner, file, type, first, second};
    for (std::uint32_t *link = bucket_of(k); *link != entry_none;) {
        const std::uint32_t id = *link;
        entry_record *e = entry_at(id);
        if (same_key(e, k)) {
            pop_newest(link, e);
            return id;
        }
        link = &e->release_next;
    }
    return entry_none;
}

void release_index_clear()
{
    std::free(buckets);
    buckets = nullptr;
    bucket_count = 0;
    key_count = 0;
}

std::uint32_t release_index_keys()
{
    return key_count;
}
