// Share and lock tables: records, hashes, lookups and the request rules.
#include "lock_tables.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "selkd_common.h"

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

owner_record *locate_by_owner(const char *name)
{
    SELKD_TRACE(1, "selkd: [locate_by_owner] called for %s\n", name);
    for (owner_record *o = owner_table[owner_hash(name)]; o; o = o->next) {
        SELKD_TRACE(1, "selkd: [locate_by_owner] owner is %s\n", o->name);
        if (std::strcmp(o->name, name) == 0)
            return o;
    }
    return nullptr;
}

file_record *locate_by_handle(const unsigned char *file_handle)
{
    SELKD_TRACE(1, "selkd: [locate_by_handle] called\n");
    for (file_record *f = file_table[handle_hash(file_handle)]; f; f = f->next)
        if (std::memcmp(f->file_handle, file_handle, file_handle_size) == 0)
            return f;
    return nullptr;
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
}

void unlink_owner(owner_record *o)
{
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
}

void unlink_file(file_record *f)
{
    if (f->prev)
        f->prev->next = f->next;
    else
        file_table[handle_hash(f->file_handle)] = f->next;
    if (f->next)
        f->next->prev = f->prev;
}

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

// Takes the entry off its file's list and frees the file record when that
// list is now empty.
void unlink_entry_from_file(entry_record *e)
{
    file_record *f = e->file;
    if (e->file_prev)
        e->file_prev->file_next = e->file_next;
    else
        f->entries = e->file_next;
    if (e->file_next)
        e->file_next->file_prev = e->file_prev;
    if (!f->entries) {
        unlink_file(f);
        delete f;
    }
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

owner_record *create_owner(const char *name, std::int32_t cookie)
{
    std::size_t n = std::strlen(name);
    if (n > static_cast<std::size_t>(owner_name_max))
        return nullptr;
    owner_record *o = new (std::nothrow) owner_record{};
    if (!o)
        return nullptr;
    std::memcpy(o->name, name, n + 1);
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
    f = new (std::nothrow) file_record{};
    if (!f)
        return nullptr;
    std::memcpy(f->file_handle, file_handle, file_handle_size);
    f->entries = nullptr;
    link_file(f);
    *created = true;
    return f;
}

void drop_if_empty(file_record *f, bool created)
{
    if (created && !f->entries) {
        unlink_file(f);
        delete f;
    }
}

bool shares_agree(int mode, int access, const entry_record *held)
{
    return share_compat[mode][access - 1][held->mode][held->access - 1] != 0;
}

// Unsigned 32-bit overlap with sums taken modulo 2^32.
bool ranges_overlap(std::uint32_t offset, std::uint32_t length, const entry_record *held)
{
    if (held->offset < offset)
        return static_cast<std::uint32_t>(held->offset + held->length) > offset;
    return static_cast<std::uint32_t>(offset + length) > held->offset;
}

int add_entry(owner_record *o, file_record *f, char type, int mode, int access,
              std::uint32_t offset, std::uint32_t length)
{
    entry_record *e = new (std::nothrow) entry_record{};
    if (!e)
        return 0;
    e->type = type;
    e->mode = static_cast<std::int8_t>(mode);
    e->access = static_cast<std::int8_t>(access);
    e->offset = offset;
    e->length = length;
    e->owner = o;
    e->file = f;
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
    for (const entry_record *e = f->entries; e; e = e->file_next)
        if (e->type == 'S' && !shares_agree(mode, access, e))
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
    for (const entry_record *e = f->entries; e; e = e->file_next)
        if (e->type == 'L' && ranges_overlap(offset, length, e))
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
    entry_record *e = f->entries;
    for (; e; e = e->file_next) {
        if (e->owner != o || e->type != type)
            continue;
        if (type == 'S' && e->mode == mode && e->access == access)
            break;
        if (type == 'L' && e->offset == offset && e->length == length)
            break;
    }
    if (!e)
        return 1;
    unlink_entry_from_file(e);
    *owner_freed = unlink_entry_from_owner(e);
    delete e;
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
        unlink_entry_from_file(e);
        delete e;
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

    owner_record *o = locate_by_owner(owner);
    if (!o) {
        o = create_owner(owner, cookie);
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
            for (entry_record *e = o->entries; e;) {
                entry_record *next = e->owner_next;
                delete e;
                e = next;
            }
            delete o;
        }
    }
    for (auto &head : file_table) {
        while (file_record *f = head) {
            head = f->next;
            delete f;
        }
    }
}
