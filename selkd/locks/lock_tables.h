// Share and lock manager of selkd: the DOS share reservations and byte-range
// locks that PC clients hold on NFS files, kept in memory only.
//
// Every request is made by an owner (a name of at most 17 characters) on a
// file named by its 32-byte NFS file handle.  Owners and files live in two
// hash tables of 256 buckets; each share or lock is one entry_record linked
// into its owner's list and its file's list (both newest first).  A cookie
// per owner makes a retransmitted request harmless: the same cookie as the
// owner's previous request is answered with the stored result.
//
// Indexes kept up to date with the lists make every request cost little
// however many entries a file or an owner holds: each file record keeps its
// locks in a B+ tree of ranges (range_index.h) and counts its shares in each
// mode/access combination.  An unlock finds its entry in the range index,
// where a lock covering its first byte is the only one at its offset; the
// release index (release_index.h) finds the entry that an unshare, or the
// unlock of any other range, names.  Entries come from a pool of blocks
// (entry_pool.h) and have 32-bit ids, by which those indexes link them.
// Owners are also indexed by a 32-bit key of their whole name, because
// typical owner names ("PC0001", "PC0002", ...) crowd a few of the 256
// buckets, and files by a key of their whole handle (file_index.h), because
// the handles of one file system often share the byte that picks the
// bucket.  The bucket chains and the lists stay the tables proper: the dump
// and the traces walk them.
//
// One thread only: every call runs to completion, the tables have no locks.
#pragma once

#include <cstdint>

#include "range_index.h"

inline constexpr int owner_name_max = 17;     // characters, without terminator
inline constexpr int file_handle_size = 32;   // NFS version 2 handle
inline constexpr int lock_table_buckets = 256;

// Request codes of process_lock_request: the procedure numbers.
inline constexpr int request_share = 20;
inline constexpr int request_unshare = 21;
inline constexpr int request_lock = 22;
inline constexpr int request_remove_owner = 23;
inline constexpr int request_unlock = 24;

// Share deny modes 0..4 and access values 1..3 that share_compat covers.
inline constexpr int share_mode_count = 5;
inline constexpr int share_access_count = 3;

struct owner_record;
struct file_record;

// One share reservation ('S') or one lock ('L').  64 bytes, one cache line.
struct entry_record {
    char type;
    std::int8_t mode;       // share: deny mode 0..4
    std::int8_t access;     // share: access 1..3
    std::uint32_t offset;   // lock: first byte of the range
    std::uint32_t length;   // lock: number of bytes
    // Release index: the next older entry of the same key (only the newest
    // entry of a key is in the index's table).
    std::uint32_t release_older;
    entry_record *owner_next;
    entry_record *owner_prev;
    entry_record *file_next;
    entry_record *file_prev;
    file_record *file;
    owner_record *owner;
};

struct owner_record {
    char name[owner_name_max + 1];  // the record's own copy of the name
    std::uint32_t name_key;         // owner_name_key(name)
    owner_record *next;
    owner_record *prev;
    entry_record *entries;          // newest first
    std::int32_t last_cookie;       // cookie of the last request acted on
    std::int32_t last_result;       // its result, 1 or 0
};

struct file_record {
    unsigned char file_handle[file_handle_size];
    entry_record *entries;          // newest first
    file_record *next;
    file_record *prev;
    // The lock entries on the list, in a range index, and their number.
    range_tree lock_ranges;
    std::uint32_t lock_count;
    // Share entries on the list, counted by mode and access - 1.
    std::uint32_t share_count[share_mode_count][share_access_count];
};

// Bucket heads.  Read by the lock dump and by tests; changed only here.
extern owner_record *owner_table[lock_table_buckets];
extern file_record *file_table[lock_table_buckets];

// share_compat[mode][access - 1][held mode][held access - 1]: 1 when a share
// with (mode, access) may be granted beside a held (held mode, held access).
extern const unsigned char share_compat[share_mode_count][share_access_count]
                                       [share_mode_count][share_access_count];

// Bucket numbers 0..255.
unsigned owner_hash(const char *name);
unsigned handle_hash(const unsigned char *file_handle);
// A 32-bit key of the whole name: equal names have equal keys.
std::uint32_t owner_name_key(const char *name);

// The record with exactly this name / these 32 handle bytes, or nullptr.
owner_record *locate_by_owner(const char *name);
file_record *locate_by_handle(const unsigned char *file_handle);

// Carries out one request (codes above).  Returns 1 when carried out or when
// there was nothing to do, 0 when refused or failed.  `file_handle` points at
// 32 bytes; `owner` is a zero-terminated name of at most 17 characters.
int process_lock_request(int request, const char *owner, const unsigned char *file_handle,
                         int access, int mode, std::uint32_t offset, std::uint32_t length,
                         std::int32_t cookie);

// Frees every record and leaves both tables empty.
void clear_lock_tables();
