// Group table, uid cache, per-user group lists and host names.
#include "names.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>

#include <cstdio>
#include <cstring>

#include "selkd_common.h"

// These three containers hold what the lookups below share. Group names are found only in
// group_table, so get_groups has to run before gids can resolve to names. The other two fill on
// demand, and nothing here removes their entries. Growing the vector can move its strings, so a
// name taken from it may not outlive another get_groups.
std::vector<group_entry> group_table;
// A deque keeps references to its elements valid while it grows at the end, so names already
// handed out survive later additions; gid_cache relies on the same.
std::deque<uid_entry> uid_cache;
std::deque<gid_list> gid_cache;

void get_groups()
{
    SELKD_TRACE(1, "selkd: [get_groups] called\n");
    setgrent();
    while (const group *g = getgrent())
        group_table.push_back({static_cast<std::int32_t>(g->gr_gid), g->gr_name});
    endgrent();
}

// The result is never null: a gid without a group comes back as its decimal digits, in a static
// buffer that the next such gid overwrites.
const char *get_gr_name(std::uint32_t gid)
{
    static char number[32];
    SELKD_TRACE(1, "selkd: [get_gr_name] for gid %u\n", gid);
    const char *result = nullptr;
    for (const group_entry &e : group_table) {
        // Gids are stored signed, so the cast lets 4294967294, kept as -2, match again.
        if (static_cast<std::uint32_t>(e.gid) == gid) {
            result = e.name.c_str();
            break;
        }
    }
    if (result == nullptr) {
        std::snprintf(number, sizeof number, "%u", gid);
        result = number;
    }
    SELKD_TRACE(1, "selkd: [get_gr_name] returns %s\n", result);
    return result;
}

// On a miss it returns 0 and leaves *gid untouched.
int get_gr_gid(const char *name, std::int32_t *gid)
{
    SELKD_TRACE(1, "selkd: [get_gr_gid] for %s\n", name);
    for (const group_entry &e : group_table) {
        if (e.name == name) {
            SELKD_TRACE(1, "selkd: [get_gr_gid] returns %d\n", e.gid);
            *gid = e.gid;
            return 1;
        }
    }
    SELKD_TRACE(1, "selkd: [get_gr_gid] returns NULL\n");
    return 0;
}

void add_uid(std::int32_t uid, const char *name)
{
    SELKD_TRACE(1, "selkd: [add_uid]  uid <%d>, name <%s>\n", uid, name);
    uid_cache.push_back({uid, name});
}

const char *get_ui_name(std::uint32_t uid)
{
    SELKD_TRACE(1, "selkd: [get_ui_name] uid <%u>\n", uid);
    for (const uid_entry &e : uid_cache)
        if (static_cast<std::uint32_t>(e.uid) == uid)
            return e.name.c_str();
    const passwd *pw = getpwuid(static_cast<uid_t>(uid));
    if (pw == nullptr) {
        SELKD_TRACE(1, "selkd: [get_ui_name] getpwuid returned NULL\n");
        return nullptr;
    }
    // Only hits are cached; an unknown uid goes to getpwuid again on each call.
    add_uid(static_cast<std::int32_t>(uid), pw->pw_name);
    const char *name = uid_cache.back().name.c_str();
    SELKD_TRACE(1, "selkd: [get_ui_name] returns %s\n", name);
    return name;
}

void fill_gid(gid_list *list, std::int32_t uid, std::int32_t gid, const char *name)
{
    add_uid(uid, name);
    SELKD_TRACE(1, "selkd: [fill_gid] uid = %u, gid = %u, user = %s\n",
               static_cast<unsigned>(uid), static_cast<unsigned>(gid), name);
    list->uid = uid;
    list->gid = gid;
    list->count = 0;
    bool primary_seen = false;
    setgrent();
    while (const group *g = getgrent()) {
        if (list->count >= gid_list_max)
            continue;  // read on to the end; the list is full
        if (g->gr_mem == nullptr)
            continue;
        for (char **m = g->gr_mem; *m != nullptr; ++m) {
            if (std::strcmp(*m, name) == 0) {
                std::int32_t g_gid = static_cast<std::int32_t>(g->gr_gid);
                list->gids[list->count++] = g_gid;
                if (g_gid == gid)
                    primary_seen = true;
                // One match is enough, so a group that lists the name twice is counted once.
                break;
            }
        }
    }
    // The primary group often does not list its user as a member, so it is added here: primary gid
    // 100 with memberships 4 and 27 gives 4, 27, 100.
    if (!primary_seen && list->count < gid_list_max)
        list->gids[list->count++] = gid;
    endgrent();
}

const gid_list *mm_gidss(std::int32_t uid, std::int32_t gid, const char *name)
{
    SELKD_TRACE(1, "selkd: [mm_gidss] uid = %u, gid = %u, name = %s\n",
               static_cast<unsigned>(uid), static_cast<unsigned>(gid), name);
    const gid_list *found = nullptr;
    for (const gid_list &l : gid_cache) {
        // The uid alone is the key; on a hit, gid and name are not looked at.
        if (l.uid == uid) {
            found = &l;
            break;
        }
    }
    if (found == nullptr) {
        // The entry is added first and filled in place, so the pointer returned is to the cached
        // list itself.
        gid_cache.push_back(gid_list{});
        fill_gid(&gid_cache.back(), uid, gid, name);
        found = &gid_cache.back();
    }
    SELKD_TRACE(1, "selkd: [mm_gidss] gids_count = %u\n",
               static_cast<unsigned>(gid_cache.size()));
    return found;
}

const char *get_host_name(std::uint32_t address)
{
    // Holds the result for the caller until the next call for an address other than the host's
    // own.
    static std::string name;
    if (address == own_address)
        return own_host_name;
    in_addr a{};
    // Addresses here carry the first octet in the top byte, while gethostbyaddr expects network
    // order.
    a.s_addr = htonl(address);
    if (const hostent *h = gethostbyaddr(&a, sizeof a, AF_INET); h != nullptr && h->h_name != nullptr) {
        name = h->h_name;
        return name.c_str();
    }
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", (address >> 24) & 0xFFu,
                  (address >> 16) & 0xFFu, (address >> 8) & 0xFFu, address & 0xFFu);
    name = dotted;
    return name.c_str();
}
