// Login bindings: which user logged in from which client address, and
// when, so that prints and cancels act only for a user who logged in from
// the address that asks.  Kept in a saved file, so that idle exits and
// restarts do not forget them.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "auth.h"
#include "handlers.h"
#include "quarnd_common.h"
#include "quarnd_settings.h"

// Length of the binding window in hours. Zero or less turns the bindings off: none are noted or
// restored, and may_act_for allows every request.
int printlogin_hours = 0;

const std::size_t login_binding_capacity = QUARND_LOGIN_BINDINGS;

// Records are saved as the raw bytes of login_binding, so a change to that struct's layout changes
// the file format too.
const state_file_kind login_bindings_file = {"logins", "login bindings", {'Q', 'L', 'O', 'G', 'I', 'N', 'S', '1'},
                                             sizeof(login_binding), QUARND_LOGIN_BINDINGS};

namespace {

// Entries stay ordered from oldest to newest, which lets the capacity limit drop from the front.
binding_table daemon_bindings{login_binding_capacity, {}};

int64_t window_seconds()
{
    // Widened before the multiplication, so that a large hour count does not overflow int.
    return static_cast<int64_t>(printlogin_hours) * 3600;
}

// Takes the address in host order, as the table stores it, and turns it back for inet_ntop.
std::string dotted(uint32_t address)
{
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

bool same_binding(const login_binding &b, uint32_t address, const char *name)
{
    return b.address == address && std::strcmp(b.name, name) == 0;
}

}  // namespace

// A binding ends exactly when its window does: with stamp 1000 and window 3600 it lasts through
// 4599 and is dropped at 4600. Stamps ahead of now, as left when the clock starts again from zero,
// are dropped too.
void binding_expire(binding_table &table, int64_t now, int64_t window)
{
    auto &e = table.entries;
    e.erase(std::remove_if(e.begin(), e.end(),
                           [&](const login_binding &b) { return b.stamp + window <= now || b.stamp > now; }),
            e.end());
}

void binding_note(binding_table &table, uint32_t address, const char *name, int64_t now)
{
    // A name that does not fit is refused rather than cut, since a cut name could match another
    // user. This check also keeps the strcpy below within bounds.
    if (name == nullptr || name[0] == '\0' || std::strlen(name) >= sizeof(login_binding::name) ||
        table.capacity == 0)
        return;
    auto &e = table.entries;
    // Removing the earlier binding of the same pair before appending keeps pairs unique and moves
    // a renewed login to the newest end.
    e.erase(std::remove_if(e.begin(), e.end(),
                           [&](const login_binding &b) { return same_binding(b, address, name); }),
            e.end());
    login_binding b{};
    b.address = address;
    std::strcpy(b.name, name);
    b.stamp = now;
    e.push_back(b);
    if (e.size() > table.capacity)
        e.erase(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(e.size() - table.capacity));
}

// Tests the window itself, with the same limits as binding_expire, so expired entries still in the
// table do not count.
bool binding_holds(const binding_table &table, uint32_t address, const char *name, int64_t now,
                   int64_t window)
{
    if (name == nullptr)
        return false;
    return std::any_of(table.entries.begin(), table.entries.end(), [&](const login_binding &b) {
        return same_binding(b, address, name) && b.stamp <= now && now < b.stamp + window;
    });
}

void binding_restore(binding_table &table, const std::vector<unsigned char> &records, int64_t now,
                     int64_t window)
{
    table.entries.clear();
    // The division rounds down, so an incomplete record at the end is ignored.
    const std::size_t count = records.size() / sizeof(login_binding);
    for (std::size_t i = 0; i < count; ++i) {
        login_binding b;
        // Copied out because the byte buffer promises no alignment for login_binding.
        std::memcpy(&b, records.data() + i * sizeof b, sizeof b);
        // A name without its end within the record is not taken.
        if (std::memchr(b.name, '\0', sizeof b.name) == nullptr || b.name[0] == '\0')
            continue;
        table.entries.push_back(b);
    }
    // Oldest first, as binding_note keeps them.
    std::stable_sort(table.entries.begin(), table.entries.end(),
                     [](const login_binding &a, const login_binding &b) { return a.stamp < b.stamp; });
    // Expiry comes before the capacity cut; otherwise records stamped in the future, sorted last,
    // could push out valid ones.
    binding_expire(table, now, window);
    if (table.entries.size() > table.capacity)
        table.entries.erase(table.entries.begin(),
                            table.entries.begin() +
                                static_cast<std::ptrdiff_t>(table.entries.size() - table.capacity));
}

// Whole seconds of the monotonic clock, which does not jump when the wall clock is set.
int64_t binding_clock_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// Called by settle after a successful login. Old bindings are expired first so they take no room,
// and the table is saved after each login.
void note_login_binding(in_addr_t from, const char *name)
{
    if (printlogin_hours <= 0)
        return;
    const int64_t now = binding_clock_now();
    binding_expire(daemon_bindings, now, window_seconds());
    binding_note(daemon_bindings, ntohl(from), name, now);
    state_file_keep(QUARND_STATE_DIR, login_bindings_file, daemon_bindings.entries.data(),
                    daemon_bindings.entries.size());
}

// Returns true when the action may go ahead; a refusal is logged. A null user never matches a
// binding.
bool may_act_for(in_addr_t from, const char *user, const char *action)
{
    if (printlogin_hours <= 0)
        return true;
    if (binding_holds(daemon_bindings, ntohl(from), user, binding_clock_now(), window_seconds()))
        return true;
    // The user's name comes from the request: only its printable part, cut
    // short, goes into the log line.
    char shown[clear_name_size] = "";
    std::size_t n = 0;
    // Anything outside 0x21 to 0x7E becomes '?', so "a b" is shown as "a?b" and a newline cannot
    // start a false log line.
    for (const char *p = user != nullptr ? user : ""; *p != '\0' && n + 1 < sizeof shown; ++p)
        shown[n++] = (*p >= 0x21 && *p <= 0x7E) ? *p : '?';
    shown[n] = '\0';
    char text[256];
    std::snprintf(text, sizeof text,
                  "rpc.quarnd: %s as %s from %s refused: no login from that address within %d hours",
                  action, shown, dotted(ntohl(from)).c_str(), printlogin_hours);
    log_error(text);
    return false;
}

// printlogin_hours must be set before this runs, or the saved bindings are not read.
void restore_login_bindings()
{
    if (printlogin_hours <= 0)
        return;
    std::vector<unsigned char> records;
    state_file_restore(QUARND_STATE_DIR, login_bindings_file, records);
    binding_restore(daemon_bindings, records, binding_clock_now(), window_seconds());
}
