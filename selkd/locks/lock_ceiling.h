// The ceiling of the share and lock tables: the entries held in all and by
// each client address, the rule that refuses an entry past either bound,
// and the report of the refusals (lock_tables.h offers the settings).
#pragma once

#include <cstdint>

// Counts one entry more for `client`; false, with nothing counted, when the
// tables hold their ceiling or the client its share, and then the refusal
// is reported (at most one line a minute).
bool ceiling_take(std::uint32_t client);
// Counts one entry of `client` less.
void ceiling_give(std::uint32_t client);
// Forgets every count (the ceiling itself stays).
void ceiling_clear();
