// quarnd's password guessing guard: its limits and its table, on the
// support library's guessing table (guess_table.h).
#include "auth.h"
#include "quarnd_settings.h"

guess_limits guess_settings = {QUARND_GUESS_FAILURES, QUARND_GUESS_WINDOW, QUARND_GUESS_BACKOFF,
                               QUARND_GUESS_BACKOFF_MAX};

const std::size_t guess_table_capacity = QUARND_GUESS_TABLE_SIZE;

guess_table &login_guess_table()
{
    static guess_table table = guess_table_made(guess_settings, guess_table_capacity);
    return table;
}
