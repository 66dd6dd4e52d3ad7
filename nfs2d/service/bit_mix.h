// The 64-bit finaliser that spreads every bit of a key over the whole
// word, so that the low bits that choose a table's slot depend on all.
#pragma once

#include <cstdint>

inline std::uint64_t mix64(std::uint64_t h)
{
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}
