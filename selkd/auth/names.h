// Name caches of selkd: the copy of the group database taken at start, the
// uid-to-name cache that only grows, the per-user group lists handed out on
// authentication.  get_groups, get_gr_gid and get_host_name (the own host
// name for the own address, else the host database's official name, else the
// dotted form) are declared in handlers.h.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "handlers.h"

struct group_entry {
    std::int32_t gid;
    std::string name;
};
// One entry per group in database order, duplicates kept; first match wins.
extern std::vector<group_entry> group_table;

struct uid_entry {
    std::int32_t uid;
    std::string name;
};
// Append-only; the first entry with a uid wins.
extern std::deque<uid_entry> uid_cache;

inline constexpr int gid_list_max = 16;

struct gid_list {
    std::int32_t uid;
    std::int32_t gid;    // primary gid when the list was built
    std::int32_t count;  // valid entries of gids, 0..16
    std::int32_t gids[gid_list_max];
};
// Lists in order of creation, never changed once built.  A deque keeps the
// address of every list stable while further lists are appended.
extern std::deque<gid_list> gid_cache;

// The group's name, or the gid in decimal (in a buffer that the next call
// overwrites).  Never null.
const char *get_gr_name(std::uint32_t gid);

// Appends the pair to uid_cache, whether or not the uid is there already.
void add_uid(std::int32_t uid, const char *name);
// The login name of uid from uid_cache or the password database (which then
// feeds the cache), or null when the uid is unknown.
const char *get_ui_name(std::uint32_t uid);

// The group list of uid, built from the group database on first use.
const gid_list *mm_gidss(std::int32_t uid, std::int32_t gid, const char *name);
// Fills a new list: the groups that name the user as a member, in database
// order, at most 16, then the primary gid when absent and room remains.
void fill_gid(gid_list *list, std::int32_t uid, std::int32_t gid, const char *name);
