// Share and lock tables: records, hashes, lookups and the request rules.
#include "lock_tables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "entry_pool.h"
#include "file_index.h"
#include "range_index.h"
#include "release_index.h"
#include "selkd_common.h"

static_assert(range_none == entry_none, "the range index names entries by their ids");

owner_record *owner_table[lock_table_buckets];
file_record *file_table[lock_table_buckets];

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

namespace {

// ---- owner index ------------------------------------------------------------
//
// Every owner record by the key of its name, open addressing with linear
// probing.  Its size is a power of two and at least twice the number of
// owners, so a probe always ends at a free slot.

struct owner_slot {
    std::uint32_t key;
    owner_record *owner;  // nullptr: free
};

owner_slot *owner_index = nullptr;
std::size_t owner_index_size = 0;
std::size_t owner_index_count = 0;

std::size_t home_slot(std::uint32_t key, std::size_t size)
{
    return key & (size - 1);
}

owner_record *index_find(const char *name, std::uint32_t key)
{
    if (!owner_index)
        return nullptr;
    const std::size_t mask = owner_index_size - 1;
    for (std::size_t i = home_slot(key, owner_index_size);; i = (i + 1) & mask) {
        const owner_slot &slot = owner_index[i];
        if (!slot.owner)
            return nullptr;
        if (slot.key == key && std::strcmp(slot.owner->name, name) == 0)
            return slot.owner;
    }
}

void index_place(owner_slot *slots, std::size_t size, std::uint32_t key, owner_record *o)
{
    std::size_t i = home_slot(key, size);
    while (slots[i].owner)
        i = (i + 1) & (size - 1);
    slots[i] = owner_slot{key, o};
}

// Room for one more owner; false when the index cannot grow.
bool reserve_owner_slot()
{
    if ((owner_index_count + 1) * 2 <= owner_index_size)
        return true;
    std::size_t size = owner_index_size ? owner_index_size * 2 : 64;
    auto *slots = static_cast<owner_slot *>(std::calloc(size, sizeof(owner_slot)));
    if (!slots)
        return false;
    for (std::size_t i = 0; i < owner_index_size; ++i)
        if (owner_index[i].owner)
            index_place(slots, size, owner_index[i].key, owner_index[i].owner);
    std::free(owner_index);
    owner_index = slots;
    owner_index_size = size;
    return true;
}

// Room has been reserved.
void index_owner(owner_record *o)
{
    index_place(owner_index, owner_index_size, o->name_key, o);
    ++owner_index_count;
}

// Empties the record's slot and moves later slots of the probe run back into
// it where their home allows, so that no run is broken.
void unindex_owner(const owner_record *o)
{
    const std::size_t mask = owner_index_size - 1;
    std::size_t hole = home_slot(o->name_key, owner_index_size);
    while (owner_index[hole].owner != o)
        hole = (hole + 1) & mask;
    for (std::size_t j = (hole + 1) & mask; owner_index[j].owner; j = (j + 1) & mask) {
        std::size_t home = home_slot(owner_index[j].key, owner_index_size);
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            owner_index[hole] = owner_index[j];
            hole = j;
        }
    }
    owner_index[hole] = owner_slot{0, nullptr};
    --owner_index_count;
}

void clear_owner_index()
{
    std::free(owner_index);
    owner_index = nullptr;
    owner_index_size = 0;
    owner_index_count = 0;
}

} // namespace

namespace {

// locate_by_owner with the name's key already known.
owner_record *find_owner(const char *name, std::uint32_t key)
{
    // The index finds the same record as the bucket walk, which is only
    // needed to show the records it visits.
    if (trace_level < 1)
        return index_find(name, key);
    selkd_print("selkd: [locate_by_owner] called for %s\n", name);
    for (owner_record *o = owner_table[owner_hash(name)]; o; o = o->next) {
        selkd_print("selkd: [locate_by_owner] owner is %s\n", o->name);
        if (std::strcmp(o->name, name) == 0)
            return o;
    }
    return nullptr;
}

} // namespace

owner_record *locate_by_owner(const char *name)
{
    return find_owner(name, owner_name_key(name));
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

void link_owner(owner_record *o)
{
    owner_record *&head = owner_table[owner_hash(o->name)];
    o->prev = nullptr;
    o->next = head;
    if (head)
        head->prev = o;
    head = o;
    index_owner(o);
}

void unlink_owner(owner_record *o)
{
    unindex_owner(o);
    if (o->prev)
        o->prev->next = o->next;
    else
        owner_table[owner_hash(o->name)] = o->next;
    if (o->next)
        o->next->prev = o->prev;
}

void link_file(file_record *f)
{
    file_record *&head = file_table[handle_hash(f->file_handle)];
    f->prev = nullptr;
    f->next = head;
    if (head)
        head->prev = f;
    head = f;
    file_index_add(f);
}

void unlink_file(file_record *f)
{
    file_index_remove(f);
    if (f->prev)
        f->prev->next = f->next;
    else
        file_table[handle_hash(f->file_handle)] = f->next;
    if (f->next)
        f->next->prev = f->prev;
}

// ---- the file's indexes -----------------------------------------------------

std::uint32_t &share_count_of(file_record *f, int mode, int access)
{
    return f->share_count[mode][access - 1];
}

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
    if (by_key && !release_index_add(id))
        return false;
    file_record *f = e->file;
    if (e->type == 'S') {
        ++share_count_of(f, e->mode, e->access);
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
    file_record *f = e->file;
    if (e->type == 'S') {
        --share_count_of(f, e->mode, e->access);
    } else {
        range_remove(&f->lock_ranges, id, e->offset, e->length);
        --f->lock_count;
    }
}

void free_file(file_record *f)
{
    delete f;
}

// ---- entries ----------------------------------------------------------------

void link_entry(entry_record *e)
{
    owner_record *o = e->owner;
    e->owner_prev = nullptr;
    e->owner_next = o->entries;
    if (o->entries)
        o->entries->owner_prev = e;
    o->entries = e;

    file_record *f = e->file;
    e->file_prev = nullptr;
    e->file_next = f->entries;
    if (f->entries)
        f->entries->file_prev = e;
    f->entries = e;
}

// Takes the entry with this id, already out of the release index, out of its
// file's indexes and off its file's list, and frees the file record when
// that list is now empty.
void unlink_released_from_file(entry_record *e, std::uint32_t id)
{
    file_record *f = e->file;
    unindex_from_file(e, id);
    if (e->file_prev)
        e->file_prev->file_next = e->file_next;
    else
        f->entries = e->file_next;
    if (e->file_next)
        e->file_next->file_prev = e->file_prev;
    if (!f->entries) {
        unlink_file(f);
        free_file(f);
    }
}

// Takes the entry out of the indexes and off its file's list, and frees the
// file record when that list is now empty.  Returns the entry's id.
std::uint32_t unlink_entry_from_file(entry_record *e)
{
    std::uint32_t id = released_by_key(e) ? release_index_remove(e)
                                          : range_find_covering(e->file->lock_ranges, e->offset, e->length);
    unlink_released_from_file(e, id);
    return id;
}

// Takes the entry off its owner's list; returns true when the owner record
// was freed because that list is now empty.
bool unlink_entry_from_owner(entry_record *e)
{
    owner_record *o = e->owner;
    if (e->owner_prev)
        e->owner_prev->owner_next = e->owner_next;
    else
        o->entries = e->owner_next;
    if (e->owner_next)
        e->owner_next->owner_prev = e->owner_prev;
    if (!o->entries) {
        unlink_owner(o);
        delete o;
        return true;
    }
    return false;
}

// ---- requests ---------------------------------------------------------------

// A new owner record for the name, whose key is `key`.
owner_record *create_owner(const char *name, std::uint32_t key, std::int32_t cookie)
{
    std::size_t n = std::strlen(name);
    if (n > static_cast<std::size_t>(owner_name_max) || !reserve_owner_slot())
        return nullptr;
    owner_record *o = new (std::nothrow) owner_record{};
    if (!o)
        return nullptr;
    std::memcpy(o->name, name, n + 1);
    o->name_key = key;
    o->entries = nullptr;
    // A new owner's first request is never a replay.
    o->last_cookie = static_cast<std::int32_t>(static_cast<std::uint32_t>(cookie) - 1u);
    o->last_result = 0;
    link_owner(o);
    return o;
}

// The file's record, created (empty) when there is none; *created tells the
// caller to free it again should nothing be added.
file_record *find_or_create_file(const unsigned char *file_handle, bool *created)
{
    *created = false;
    file_record *f = locate_by_handle(file_handle);
    if (f)
        return f;
    if (!file_index_reserve())
        return nullptr;
    f = new (std::nothrow) file_record{};
    if (!f)
        return nullptr;
    std::memcpy(f->file_handle, file_handle, file_handle_size);
    f->entries = nullptr;
    f->lock_ranges = range_tree{};
    link_file(f);
    *created = true;
    return f;
}

void drop_if_empty(file_record *f, bool created)
{
    if (created && !f->entries) {
        unlink_file(f);
        free_file(f);
    }
}

// True when a share (mode, access) may be granted beside every share held on
// the file.  The held shares are taken by combination: one held share of a
// combination refuses as much as many.
bool shares_agree(int mode, int access, const file_record *f)
{
    const unsigned char(&row)[share_mode_count][share_access_count] = share_compat[mode][access - 1];
    for (int held_mode = 0; held_mode < share_mode_count; ++held_mode)
        for (int held_access = 0; held_access < share_access_count; ++held_access)
            if (f->share_count[held_mode][held_access] != 0 && row[held_mode][held_access] == 0)
                return false;
    return true;
}

int add_entry(owner_record *o, file_record *f, char type, int mode, int access,
              std::uint32_t offset, std::uint32_t length)
{
    std::uint32_t id;
    entry_record *e = entry_alloc(&id);
    if (!e)
        return 0;
    e->type = type;
    e->mode = static_cast<std::int8_t>(mode);
    e->access = static_cast<std::int8_t>(access);
    e->offset = offset;
    e->length = length;
    e->owner = o;
    e->file = f;
    if (!index_entry(e, id)) {
        entry_free(id);
        return 0;
    }
    link_entry(e);
    return 1;
}

int take_share(owner_record *o, const unsigned char *file_handle, int mode, int access)
{
    // Shares outside the table are refused before anything is looked up.
    if (mode < 0 || mode >= share_mode_count || access < 1 || access > share_access_count)
        return 0;
    bool created;
    file_record *f = find_or_create_file(file_handle, &created);
    if (!f)
        return 0;
    if (!shares_agree(mode, access, f))
        return 0;
    int result = add_entry(o, f, 'S', mode, access, 0, 0);
    drop_if_empty(f, created);
    return result;
}

int take_lock(owner_record *o, const unsigned char *file_handle, std::uint32_t offset,
              std::uint32_t length)
{
    bool created;
    file_record *f = find_or_create_file(file_handle, &created);
    if (!f)
        return 0;
    if (range_overlaps(f->lock_ranges, offset, length))
        return 0;
    int result = add_entry(o, f, 'L', 0, 0, offset, length);
    drop_if_empty(f, created);
    return result;
}

// Releases the newest matching entry of this owner on the file.  Sets
// *owner_freed when that was the owner's last entry.
int release(owner_record *o, const unsigned char *file_handle, char type, int mode, int access,
            std::uint32_t offset, std::uint32_t length, bool *owner_freed)
{
    file_record *f = locate_by_handle(file_handle);
    if (!f)
        return 1;
    std::uint32_t id;
    if (type == 'S') {
        id = release_index_take(o, f, type, static_cast<std::uint32_t>(mode), static_cast<std::uint32_t>(access));
    } else if (range_covers_start(offset, length)) {
        // The one lock with this range, if it is the owner's.
        id = range_find_covering(f->lock_ranges, offset, length);
        if (id != entry_none && entry_at(id)->owner != o)
            id = entry_none;
    } else {
        id = release_index_take(o, f, type, offset, length);
    }
    if (id == entry_none)
        return 1;
    entry_record *e = entry_at(id);
    unlink_released_from_file(e, id);
    *owner_freed = unlink_entry_from_owner(e);
    entry_free(id);
    return 1;
}

int remove_owner(const char *name)
{
    owner_record *o = locate_by_owner(name);
    if (!o)
        return 1;
    unlink_owner(o);
    for (entry_record *e = o->entries; e;) {
        entry_record *next = e->owner_next;
        entry_free(unlink_entry_from_file(e));
        e = next;
    }
    delete o;
    return 1;
}

} // namespace

int process_lock_request(int request, const char *owner, const unsigned char *file_handle,
                         int access, int mode, std::uint32_t offset, std::uint32_t length,
                         std::int32_t cookie)
{
    if (trace_level >= 1)
        trace_request(request, owner, file_handle, access, mode, offset, length, cookie);

    if (request == request_remove_owner)
        return remove_owner(owner);
    if (request != request_share && request != request_unshare && request != request_lock &&
        request != request_unlock)
        return 0;

    const std::uint32_t key = owner_name_key(owner);
    owner_record *o = find_owner(owner, key);
    if (!o) {
        o = create_owner(owner, key, cookie);
        if (!o)
            return 0;
    }
    if (o->last_cookie == cookie)
        return o->last_result;
    o->last_cookie = cookie;

    int result = 0;
    bool owner_freed = false;
    switch (request) {
    case request_share:
        result = take_share(o, file_handle, mode, access);
        break;
    case request_lock:
        result = take_lock(o, file_handle, offset, length);
        break;
    case request_unshare:
        result = release(o, file_handle, 'S', mode, access, 0, 0, &owner_freed);
        break;
    case request_unlock:
        result = release(o, file_handle, 'L', 0, 0, offset, length, &owner_freed);
        break;
    }
    if (!owner_freed)
        o->last_result = result;
    return result;
}

void clear_lock_tables()
{
    for (auto &head : owner_table) {
        while (owner_record *o = head) {
            head = o->next;
            delete o;
        }
    }
    for (auto &head : file_table) {
        while (file_record *f = head) {
            head = f->next;
            free_file(f);
        }
    }
    clear_owner_index();
    file_index_clear();
    release_index_clear();
    range_index_clear();
    entry_pool_clear();
}
