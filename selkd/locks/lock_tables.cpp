// Share and lock tables: records, hashes, lookups and the request rules.
#include "lock_tables.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "entry_pool.h"
#include "file_index.h"
#include "lock_ceiling.h"
#include "owner_index.h"
#include "range_index.h"
#include "record_pools.h"
#include "release_index.h"
#include "selkd_common.h"

static_assert(range_none == entry_none, "the range index names entries by their ids");
static_assert(entry_none == record_none, "an entry link ends as every other link does");

std::uint32_t owner_table[lock_table_buckets];
std::uint32_t file_table[lock_table_buckets];

namespace {

// The bucket heads start empty: id 0 is a record like any other.
struct empty_heads {
    empty_heads()
    {
        std::fill(std::begin(owner_table), std::end(owner_table), record_none);
        std::fill(std::begin(file_table), std::end(file_table), record_none);
    }
} heads_emptied;

} // namespace

// Rows: requested mode/access; columns: held mode/access.  For modes 0..3 the
// mode is a set of deny bits (1 read, 2 write) and the access a set of access
// bits (1 read, 2 write): two shares agree when neither denies what the other
// uses.  Mode 4 agrees only with mode 4.
const unsigned char share_compat[share_mode_count][share_access_count]
                                [share_mode_count][share_access_count] = {
    //        0/1 0/2 0/3    1/1 1/2 1/3    2/1 2/2 2/3    3/1 3/2 3/3    4/1 4/2 4/3
    {/*0/1*/ {{1, 1, 1}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
     /*0/2*/ {{1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
     /*0/3*/ {{1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
    {/*1/1*/ {{0, 1, 0}, {0, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 0, 0}},
     /*1/2*/ {{0, 1, 0}, {0, 1, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
     /*1/3*/ {{0, 1, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
    {/*2/1*/ {{1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}},
     /*2/2*/ {{1, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
     /*2/3*/ {{1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
    {/*3/1*/ {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
     /*3/2*/ {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
     /*3/3*/ {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
    {/*4/1*/ {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}},
     /*4/2*/ {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}},
     /*4/3*/ {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}}},
};

unsigned owner_hash(const char *name)
{
    std::size_t n = std::strlen(name);
    if (n == 0)
        return 0;
    if (n == 1)
        return static_cast<unsigned char>(name[0]);
    return static_cast<unsigned char>(name[n - 1] ^ name[n - 2]);
}

unsigned handle_hash(const unsigned char *file_handle)
{
    return file_handle[17];
}

// FNV-1a over the name's bytes.
std::uint32_t owner_name_key(const char *name)
{
    std::uint32_t key = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        key = (key ^ *p) * 16777619u;
    return key;
}


entry_record *linked_entry(std::uint32_t id)
{
    return id == record_none ? nullptr : entry_at(id);
}

owner_record *linked_owner(std::uint32_t id)
{
    return id == record_none ? nullptr : owner_at(id);
}

file_record *linked_file(std::uint32_t id)
{
    return id == record_none ? nullptr : file_at(id);
}

std::uint32_t file_share_count(const file_record *f, int mode, int access)
{
    return f->shares == record_none ? 0 : shares_at(f->shares)->count[mode][access - 1];
}

namespace {

// locate_by_owner with the name's key already known: the owner's id.
std::uint32_t find_owner(const char *name, std::uint32_t key)
{
    // The index finds the same record as the bucket walk, which is only
    // needed to show the records it visits.
    if (trace_level < 1)
        return owner_index_find(name, key);
    selkd_print("selkd: [locate_by_owner] called for %s\n", name);
    for (std::uint32_t id = owner_table[owner_hash(name)]; id != record_none; id = owner_at(id)->next) {
        selkd_print("selkd: [locate_by_owner] owner is %s\n", owner_at(id)->name);
        if (std::strcmp(owner_at(id)->name, name) == 0)
            return id;
    }
    return record_none;
}

// locate_by_handle as an id.
std::uint32_t find_file(const unsigned char *file_handle)
{
    SELKD_TRACE(1, "selkd: [locate_by_handle] called\n");
    return file_index_lookup(file_handle);
}

} // namespace

owner_record *locate_by_owner(const char *name)
{
    return linked_owner(find_owner(name, owner_name_key(name)));
}

file_record *locate_by_handle(const unsigned char *file_handle)
{
    // Handles are unique in the table, so the index finds the record that
    // the walk of the handle's bucket would.
    SELKD_TRACE(1, "selkd: [locate_by_handle] called\n");
    return file_index_find(file_handle);
}

namespace {

void trace_request(int request, const char *owner, const unsigned char *file_handle, int access,
                   int mode, std::uint32_t offset, std::uint32_t length, std::int32_t cookie)
{
    selkd_print("selkd: [process_lock_request] called with\n");
    selkd_print("selkd: request     = %d\n", request);
    selkd_print("selkd: owner       = %s\n", owner);
    selkd_print("selkd: file_handle = ");
    for (int i = 0; i < file_handle_size; ++i)
        selkd_print("%02X", file_handle[i]);
    selkd_print("\n");
    selkd_print("selkd: access      = %d\n", access);
    selkd_print("selkd: mode        = %d\n", mode);
    // Offsets and lengths are shown as signed 32-bit numbers, as in the dump.
    selkd_print("selkd: offset      = %ld\n", static_cast<long>(static_cast<std::int32_t>(offset)));
    selkd_print("selkd: length      = %ld\n", static_cast<long>(static_cast<std::int32_t>(length)));
    selkd_print("selkd: cookie      = %ld\n", static_cast<long>(cookie));
}

// ---- chains ---------------------------------------------------------------

// Owners and files chain alike from their buckets by their next and prev
// ids: a record goes in at the head of its chain, and out from anywhere.
template <typename Record>
void chain_push(std::uint32_t &head, std::uint32_t id, Record *(*at)(std::uint32_t))
{
    Record *r = at(id);
    r->prev = record_none;
    r->next = head;
    if (head != record_none)
        at(head)->prev = id;
    head = id;
}

template <typename Record>
void chain_cut(std::uint32_t &head, std::uint32_t id, Record *(*at)(std::uint32_t))
{
    Record *r = at(id);
    if (r->prev != record_none)
        at(r->prev)->next = r->next;
    else
        head = r->next;
    if (r->next != record_none)
        at(r->next)->prev = r->prev;
}

void unlink_owner(std::uint32_t id)
{
    owner_index_remove(id);
    chain_cut(owner_table[owner_hash(owner_at(id)->name)], id, owner_at);
}

void unlink_file(std::uint32_t id)
{
    file_index_remove(id);
    chain_cut(file_table[handle_hash(file_at(id)->file_handle)], id, file_at);
}

void free_file(std::uint32_t id)
{
    file_record *f = file_at(id);
    if (f->shares != record_none)
        shares_free(f->shares);
    file_free(id);
}

// ---- the file's indexes -----------------------------------------------------

// True when the entry is found through the release index.  A lock that
// covers its first byte is found through its file's range index instead:
// no other lock can share its offset.
bool released_by_key(const entry_record *e)
{
    return e->type == 'S' || !range_covers_start(e->offset, e->length);
}

// Adds the entry, all its fields set, to its file's indexes and, where it
// belongs there, to the release index; false when an index has no room.
bool index_entry(entry_record *e, std::uint32_t id)
{
    const bool by_key = released_by_key(e);
    file_record *f = file_at(e->file);
    if (e->type == 'S' && f->shares == record_none && (f->shares = shares_alloc()) == record_none)
        return false;
    if (by_key && !release_index_add(id))
        return false;
    if (e->type == 'S') {
        ++shares_at(f->shares)->count[e->mode][e->access - 1];
        return true;
    }
    if (!range_insert(&f->lock_ranges, id, e->offset, e->length)) {
        if (by_key)
            release_index_remove(e);
        return false;
    }
    ++f->lock_count;
    return true;
}

// Takes the entry with this id out of its file's indexes.
void unindex_from_file(entry_record *e, std::uint32_t id)
{
    file_record *f = file_at(e->file);
    if (e->type == 'S') {
        --shares_at(f->shares)->count[e->mode][e->access - 1];
    } else {
        range_remove(&f->lock_ranges, id, e->offset, e->length);
        --f->lock_count;
    }
}

// ---- entries ----------------------------------------------------------------

void link_entry(entry_record *e, std::uint32_t id)
{
    owner_record *o = owner_at(e->owner);
    e->owner_prev = record_none;
    e->owner_next = o->entries;
    if (o->entries != record_none)
        entry_at(o->entries)->owner_prev = id;
    o->entries = id;

    file_record *f = file_at(e->file);
    e->file_prev = record_none;
    e->file_next = f->entries;
    if (f->entries != record_none)
        entry_at(f->entries)->file_prev = id;
    f->entries = id;
}

// Takes the entry with this id, already out of the release index, out of its
// file's indexes and off its file's list, and frees the file record when
// that list is now empty.
void unlink_released_from_file(entry_record *e, std::uint32_t id)
{
    const std::uint32_t fid = e->file;
    file_record *f = file_at(fid);
    unindex_from_file(e, id);
    if (e->file_prev != record_none)
        entry_at(e->file_prev)->file_next = e->file_next;
    else
        f->entries = e->file_next;
    if (e->file_next != record_none)
        entry_at(e->file_next)->file_prev = e->file_prev;
    if (f->entries == record_none) {
        unlink_file(fid);
        free_file(fid);
    }
}

// Takes the entry out of the indexes and off its file's list, and frees the
// file record when that list is now empty.  Returns the entry's id.
std::uint32_t unlink_entry_from_file(entry_record *e)
{
    std::uint32_t id = released_by_key(e)
                           ? release_index_remove(e)
                           : range_find_covering(file_at(e->file)->lock_ranges, e->offset, e->length);
    unlink_released_from_file(e, id);
    return id;
}

// Gives the owner record with this id back, and its charge with it.
void free_owner(std::uint32_t id)
{
    ceiling_give(owner_at(id)->client);
    owner_free(id);
}

// Gives the entry with this id back, and its charge with it.
void free_entry(std::uint32_t id)
{
    ceiling_give(entry_at(id)->client);
    entry_free(id);
}

// Takes the entry off its owner's list; returns true when the owner record
// was freed because that list is now empty.
bool unlink_entry_from_owner(entry_record *e)
{
    const std::uint32_t oid = e->owner;
    owner_record *o = owner_at(oid);
    if (e->owner_prev != record_none)
        entry_at(e->owner_prev)->owner_next = e->owner_next;
    else
        o->entries = e->owner_next;
    if (e->owner_next != record_none)
        entry_at(e->owner_next)->owner_prev = e->owner_prev;
    if (o->entries == record_none) {
        unlink_owner(oid);
        free_owner(oid);
        return true;
    }
    return false;
}

// ---- requests ---------------------------------------------------------------

// A new owner record for the name, whose key is `key`, charged to `client`:
// its id, or record_none.
std::uint32_t create_owner(const char *name, std::uint32_t key, std::int32_t cookie, std::uint32_t client)
{
    std::size_t n = std::strlen(name);
    if (n > static_cast<std::size_t>(owner_name_max) || !owner_index_reserve() || !ceiling_take(client))
        return record_none;
    const std::uint32_t id = owner_alloc();
    if (id == record_none) {
        ceiling_give(client);
        return record_none;
    }
    owner_record *o = owner_at(id);
    std::memcpy(o->name, name, n + 1);
    o->name_key = key;
    o->entries = record_none;
    // A new owner's first request is never a replay.
    o->last_cookie = static_cast<std::int32_t>(static_cast<std::uint32_t>(cookie) - 1u);
    o->last_result = 0;
    o->client = client;
    chain_push(owner_table[owner_hash(o->name)], id, owner_at);
    owner_index_add(id);
    return id;
}

// The file's record, created (empty) when there is none: its id, or
// record_none; *created tells the caller to free it again should nothing be
// added.
std::uint32_t find_or_create_file(const unsigned char *file_handle, bool *created)
{
    *created = false;
    std::uint32_t id = find_file(file_handle);
    if (id != record_none)
        return id;
    if (!file_index_reserve())
        return record_none;
    id = file_alloc();
    if (id == record_none)
        return record_none;
    file_record *f = file_at(id);
    std::memcpy(f->file_handle, file_handle, file_handle_size);
    f->entries = record_none;
    f->lock_ranges = range_tree{};
    f->shares = record_none;
    chain_push(file_table[handle_hash(f->file_handle)], id, file_at);
    file_index_add(id);
    *created = true;
    return id;
}

void drop_if_empty(std::uint32_t id, bool created)
{
    if (created && file_at(id)->entries == record_none) {
        unlink_file(id);
        free_file(id);
    }
}

// True when a share (mode, access) may be granted beside every share held on
// the file.  The held shares are taken by combination: one held share of a
// combination refuses as much as many.
bool shares_agree(int mode, int access, const file_record *f)
{
    if (f->shares == record_none)
        return true;
    const share_counts &held = *shares_at(f->shares);
    const unsigned char(&row)[share_mode_count][share_access_count] = share_compat[mode][access - 1];
    for (int held_mode = 0; held_mode < share_mode_count; ++held_mode)
        for (int held_access = 0; held_access < share_access_count; ++held_access)
            if (held.count[held_mode][held_access] != 0 && row[held_mode][held_access] == 0)
                return false;
    return true;
}

int add_entry(std::uint32_t owner, std::uint32_t file, std::uint32_t client, char type, int mode, int access,
              std::uint32_t offset, std::uint32_t length)
{
    // Past the ceiling, or the client's share of it, as when memory is short.
    if (!ceiling_take(client))
        return 0;
    std::uint32_t id;
    entry_record *e = entry_alloc(&id);
    if (!e) {
        ceiling_give(client);
        return 0;
    }
    e->type = type;
    e->mode = static_cast<std::int8_t>(mode);
    e->access = static_cast<std::int8_t>(access);
    e->offset = offset;
    e->length = length;
    e->owner = owner;
    e->file = file;
    e->client = client;
    if (!index_entry(e, id)) {
        free_entry(id);
        return 0;
    }
    link_entry(e, id);
    return 1;
}

int take_share(std::uint32_t owner, std::uint32_t client, const unsigned char *file_handle, int mode, int access)
{
    // Shares outside the table are refused before anything is looked up.
    if (mode < 0 || mode >= share_mode_count || access < 1 || access > share_access_count)
        return 0;
    bool created;
    const std::uint32_t f = find_or_create_file(file_handle, &created);
    if (f == record_none)
        return 0;
    if (!shares_agree(mode, access, file_at(f)))
        return 0;
    int result = add_entry(owner, f, client, 'S', mode, access, 0, 0);
    drop_if_empty(f, created);
    return result;
}

int take_lock(std::uint32_t owner, std::uint32_t client, const unsigned char *file_handle, std::uint32_t offset,
              std::uint32_t length)
{
    bool created;
    const std::uint32_t f = find_or_create_file(file_handle, &created);
    if (f == record_none)
        return 0;
    if (range_overlaps(file_at(f)->lock_ranges, offset, length))
        return 0;
    int result = add_entry(owner, f, client, 'L', 0, 0, offset, length);
    drop_if_empty(f, created);
    return result;
}

// Releases the newest matching entry of this owner on the file.  Sets
// *owner_freed when that was the owner's last entry.
int release(std::uint32_t owner, const unsigned char *file_handle, char type, int mode, int access,
            std::uint32_t offset, std::uint32_t length, bool *owner_freed)
{
    const std::uint32_t fid = find_file(file_handle);
    if (fid == record_none)
        return 1;
    const file_record *f = file_at(fid);
    std::uint32_t id;
    if (type == 'S') {
        id = release_index_take(owner, fid, type, static_cast<std::uint32_t>(mode), static_cast<std::uint32_t>(access));
    } else if (range_covers_start(offset, length)) {
        // The one lock with this range, if it is the owner's.
        id = range_find_covering(f->lock_ranges, offset, length);
        if (id != entry_none && entry_at(id)->owner != owner)
            id = entry_none;
    } else {
        id = release_index_take(owner, fid, type, offset, length);
    }
    if (id == entry_none)
        return 1;
    entry_record *e = entry_at(id);
    unlink_released_from_file(e, id);
    *owner_freed = unlink_entry_from_owner(e);
    free_entry(id);
    return 1;
}

int remove_owner(const char *name)
{
    const std::uint32_t oid = find_owner(name, owner_name_key(name));
    if (oid == record_none)
        return 1;
    unlink_owner(oid);
    for (std::uint32_t id = owner_at(oid)->entries; id != record_none;) {
        entry_record *e = entry_at(id);
        const std::uint32_t next = e->owner_next;
        free_entry(unlink_entry_from_file(e));
        id = next;
    }
    free_owner(oid);
    return 1;
}

} // namespace

int process_lock_request(int request, const char *owner, const unsigned char *file_handle,
                         int access, int mode, std::uint32_t offset, std::uint32_t length,
                         std::int32_t cookie, std::uint32_t client)
{
    if (trace_level >= 1)
        trace_request(request, owner, file_handle, access, mode, offset, length, cookie);

    if (request == request_remove_owner)
        return remove_owner(owner);
    if (request != request_share && request != request_unshare && request != request_lock &&
        request != request_unlock)
        return 0;

    const std::uint32_t key = owner_name_key(owner);
    std::uint32_t oid = find_owner(owner, key);
    if (oid == record_none) {
        oid = create_owner(owner, key, cookie, client);
        // Without a record the owner holds nothing: a release is done, a
        // share or lock refused.  A name too long is refused whatever it asks.
        if (oid == record_none) {
            const bool release_request = request == request_unshare || request == request_unlock;
            return release_request && std::strlen(owner) <= static_cast<std::size_t>(owner_name_max) ? 1 : 0;
        }
    }
    owner_record *o = owner_at(oid);
    if (o->last_cookie == cookie)
        return o->last_result;
    o->last_cookie = cookie;

    int result = 0;
    bool owner_freed = false;
    switch (request) {
    case request_share:
        result = take_share(oid, client, file_handle, mode, access);
        break;
    case request_lock:
        result = take_lock(oid, client, file_handle, offset, length);
        break;
    case request_unshare:
        result = release(oid, file_handle, 'S', mode, access, 0, 0, &owner_freed);
        break;
    case request_unlock:
        result = release(oid, file_handle, 'L', 0, 0, offset, length, &owner_freed);
        break;
    }
    // A record taken out meanwhile is not written: its place may already be
    // another's.
    if (!owner_freed)
        owner_at(oid)->last_result = result;
    return result;
}

void clear_lock_tables()
{
    std::fill(std::begin(owner_table), std::end(owner_table), record_none);
    std::fill(std::begin(file_table), std::end(file_table), record_none);
    owner_index_clear();
    file_index_clear();
    release_index_clear();
    range_index_clear();
    entry_pool_clear();
    record_pools_clear();
    ceiling_clear();
}
