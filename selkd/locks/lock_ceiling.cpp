// The tables' ceiling, the share of one client address, and the report of
// the requests refused at them.
#include "lock_ceiling.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "address_shares.h"
#include "lock_tables.h"
#include "selkd_common.h"
#include "selkd_settings.h"

static_assert(SELKD_MAX_LOCK_ENTRIES >= 16, "the lock tables must hold at least 16 entries");

namespace {

// The places are the entries; an address may hold a sixteenth of them.
address_shares held;
bool ready = false;
std::size_t ceiling = SELKD_MAX_LOCK_ENTRIES;
unsigned long refused = 0;
refusal_notes notes;

void prepare()
{
    if (ready)
        return;
    shares_init(held, ceiling, ceiling / 16);
    ready = true;
}

// One line a minute, whoever was refused: the count since the last line and
// the latest refusal's address.
void report(std::uint32_t client)
{
    unsigned long count = 0;
    if (!refusal_note_due(notes, 0, selkd_monotonic_ms(), &count))
        return;
    char dotted[INET_ADDRSTRLEN] = "";
    const std::uint32_t address = htonl(client);
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    selkd_print("selkd: [process_lock_request] %lu share or lock request%s refused: the tables hold %zu of %zu "
                "entries, %s holds %zu of its %zu\n",
                count, count == 1 ? "" : "s", held.used, held.places, dotted, shares_held(held, client), held.share);
}

} // namespace

bool ceiling_take(std::uint32_t client)
{
    prepare();
    if (held.used >= held.places || shares_held(held, client) >= held.share) {
        ++refused;
        report(client);
        return false;
    }
    shares_take(held, client);
    return true;
}

void ceiling_give(std::uint32_t client)
{
    prepare();
    shares_give(held, client);
}

void ceiling_clear()
{
    ready = false;
    prepare();
}

void set_lock_ceiling(std::size_t entries)
{
    ceiling = entries < 16 ? 16 : entries;
    ready = false;
    refused = 0;
    notes.notes.clear();
    prepare();
}

std::size_t lock_ceiling()
{
    return ceiling;
}

std::size_t lock_address_share()
{
    prepare();
    return held.share;
}

std::size_t entries_held()
{
    return held.used;
}

std::size_t entries_held_by(std::uint32_t client)
{
    return shares_held(held, client);
}

unsigned long ceiling_refusals()
{
    return refused;
}
