// selkd's password guessing guard: its limits and its table, on the
// support library's guessing table (guess_table.h).
#include "guess_guard.h"
#include "selkd_settings.h"

const guess_limits guess_settings = {SELKD_GUESS_FAILURES, SELKD_GUESS_WINDOW,
                                     SELKD_GUESS_BACKOFF, SELKD_GUESS_BACKOFF_MAX};

const std::size_t guess_table_capacity = SELKD_GUESS_TABLE_SIZE;

guess_table &auth_guess_table()
{
    static guess_table table = guess_table_made(guess_settings, guess_table_capacity);
    return table;
}
