// The password guessing guard of selkd: its limits and its table.  The
// table and its policy come from the support library (guess_table.h);
// proc_auth asks it before a check and tells it the outcome, and keeps its
// own log texts.  A failed authentication counts, and a held address has
// its requests refused without a check.
#pragma once

#include <cstddef>

#include "guess_table.h"

// The daemon's limits and table size: build settings (selkd_settings.h).
extern const guess_limits guess_settings;
extern const std::size_t guess_table_capacity;

// The daemon's own table, made from guess_settings at the first use.
guess_table &auth_guess_table();
