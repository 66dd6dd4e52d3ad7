// quarnd's password guessing guard: its limits and its table, on the
// support library's guessing table (guess_table.h), and the table's saved
// file, which lets a hold outlast the daemon's idle exit and restarts.
#include <cstring>
#include <vector>

#include "auth.h"
#include "handlers.h"
#include "quarnd_settings.h"

guess_limits guess_settings = {QUARND_GUESS_FAILURES, QUARND_GUESS_WINDOW, QUARND_GUESS_BACKOFF,
                               QUARND_GUESS_BACKOFF_MAX};

const std::size_t guess_table_capacity = QUARND_GUESS_TABLE_SIZE;

guess_table &login_guess_table()
{
    static guess_table table = guess_table_made(guess_settings, guess_table_capacity);
    return table;
}

namespace {

// One record of the saved table: an address with its hold, or one of its
// failure times, which follow their address.
struct guess_record {
    uint32_t address;
    uint32_t kind;
    int64_t first;    // address: held until; failure: its time
    int64_t second;   // address: length of the latest hold
};
constexpr uint32_t record_address = 0, record_failure = 1;

}  // namespace

// At most 100 failure times are kept per address.
const state_file_kind guess_table_file = {"guesses", "guessing table", {'Q', 'G', 'U', 'E', 'S', 'S', 'E', '1'},
                                          sizeof(guess_record), QUARND_GUESS_TABLE_SIZE * 101};

void save_guess_table()
{
    std::vector<guess_kept> kept;
    std::vector<int64_t> times;
    guess_table_export(login_guess_table(), kept, times);
    std::vector<guess_record> records;
    records.reserve(kept.size() + times.size());
    std::size_t at = 0;
    for (const guess_kept &k : kept) {
        records.push_back({k.address, record_address, k.held_until, k.last_backoff});
        for (uint32_t i = 0; i < k.failures; ++i)
            records.push_back({k.address, record_failure, times[at++], 0});
    }
    state_file_keep(QUARND_STATE_DIR, guess_table_file, records.data(), records.size());
}

void restore_guess_table()
{
    std::vector<unsigned char> bytes;
    state_file_restore(QUARND_STATE_DIR, guess_table_file, bytes);
    std::vector<guess_kept> kept;
    std::vector<int64_t> times;
    for (std::size_t i = 0; i + sizeof(guess_record) <= bytes.size(); i += sizeof(guess_record)) {
        guess_record r;
        std::memcpy(&r, bytes.data() + i, sizeof r);
        if (r.kind == record_address)
            kept.push_back({r.address, 0, r.first, r.second});
        else if (r.kind == record_failure && !kept.empty() && kept.back().address == r.address) {
            times.push_back(r.first);
            ++kept.back().failures;
        }
    }
    guess_table_import(login_guess_table(), kept, times);
}
