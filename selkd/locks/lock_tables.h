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
// Entries count against a ceiling, and those that one client address makes
// against its share of it (set_lock_ceiling).
//
// Indexes kept up to date with the lists make every request cost little
// however many entries a file or an owner holds: each file record keeps its
// locks in a B+ tree of ranges (range_index.h) and counts its shares in each
// mode/access combination.  An unlock finds its entry in the range index,
// where a lock covering its first byte is the only one at its offset; the
// release index (release_index.h) finds the entry that an unshare, or the
// unlock of any other range, names.  Entries, owners and files come from
// pools of blocks and have 32-bit ids, by which every link names them.
// Owners are also indexed by a 32-bit key of their whole name, because
// typical owner names ("PC0001", "PC0002", ...) crowd a few of the 256
// buckets, and files by a key of their whole handle (file_index.h), because
// the handles of one file system often share the byte that picks the
// bucket.  The bucket chains and the lists stay the tables proper: the dump
// and the traces walk them.
//
// One thread only: every call runs to completion, the tables have no locks.
#pragma once

#include <cstddef>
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

// Records link one another by 32-bit ids into their pools (entry_pool.h,
// record_pools.h), which halves the links and spares the C library's
// per-allocation overhead: a lock whose owner and file are new costs about
// 190 bytes, indexes included.  record_none ends a list or a chain.
inline constexpr std::uint32_t record_none = 0xFFFFFFFFu;

// One share reservation ('S') or one lock ('L').  44 bytes.
struct entry_record {
    char type;
    std::int8_t mode;       // share: deny mode 0..4
    std::int8_t access;     // share: access 1..3
    std::uint32_t offset;   // lock: first byte of the range
    std::uint32_t length;   // lock: number of bytes
    // Release index: the next older entry of the same key (only the newest
    // entry of a key is in the index's table).
    std::uint32_t release_older;
    std::uint32_t owner_next;  // entry ids
    std::uint32_t owner_prev;
    std::uint32_t file_next;
    std::uint32_t file_prev;
    std::uint32_t file;        // file id
    std::uint32_t owner;       // owner id
    std::uint32_t client;      // the client address that made it, charged for it
};

struct owner_record {
    char name[owner_name_max + 1];  // the record's own copy of the name
    std::uint32_t name_key;         // owner_name_key(name)
    std::uint32_t next;             // owner ids along the bucket's chain
    std::uint32_t prev;
    std::uint32_t entries;          // newest first (an entry id)
    std::int32_t last_cookie;       // cookie of the last request acted on
    std::int32_t last_result;       // its result, 1 or 0
    std::uint32_t client;           // the client address that named it first, charged for it
};

// A file's shares, counted by mode and access - 1; kept only while the file
// has shares.
struct share_counts {
    std::uint32_t count[share_mode_count][share_access_count];
};

struct file_record {
    unsigned char file_handle[file_handle_size];
    std::uint32_t entries;          // newest first (an entry id)
    std::uint32_t next;             // file ids along the bucket's chain
    std::uint32_t prev;
    // The lock entries on the list, in a range index, and their number.
    range_tree lock_ranges;
    std::uint32_t lock_count;
    std::uint32_t shares;           // its share_counts, or record_none
};

// The records that ids name; nullptr for record_none.
entry_record *linked_entry(std::uint32_t id);
owner_record *linked_owner(std::uint32_t id);
file_record *linked_file(std::uint32_t id);
// The file's count of shares with this mode and access (1..3).
std::uint32_t file_share_count(const file_record *f, int mode, int access);

// Bucket heads, owner and file ids.  Read by the lock dump and by tests;
// changed only here.
extern std::uint32_t owner_table[lock_table_buckets];
extern std::uint32_t file_table[lock_table_buckets];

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

// Carries out one request (codes above) for the client at `client` (an IPv4
// address).  Returns 1 when carried out or when there was nothing to do, 0
// when refused or failed.  `file_handle` points at 32 bytes; `owner` is a
// zero-terminated name of at most 17 characters.
int process_lock_request(int request, const char *owner, const unsigned char *file_handle,
                         int access, int mode, std::uint32_t offset, std::uint32_t length,
                         std::int32_t cookie, std::uint32_t client = 0);

// The ceiling of the tables: the most entries they hold (a build setting,
// SELKD_MAX_LOCK_ENTRIES), and the share of it that the entries made by one
// client address may take, a sixteenth.  Shares, locks and owner records
// each count as an entry, charged to the client address that made them.
// Past either bound, a share or lock is refused as a failed allocation is,
// and a line on the output reports the refusals, at most once a minute.
// Releases and removals always work: a release by an owner that no record
// can be made for has nothing to release.
void set_lock_ceiling(std::size_t entries);
std::size_t lock_ceiling();
std::size_t lock_address_share();
// Entries held, in all and by the entries' client address.
std::size_t entries_held();
std::size_t entries_held_by(std::uint32_t client);
// Shares and locks refused at the ceiling since the start.
unsigned long ceiling_refusals();

// Frees every record and leaves both tables empty.
void clear_lock_tables();
