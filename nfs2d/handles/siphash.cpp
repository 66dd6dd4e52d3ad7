// SipHash-2-4 (Aumasson and Bernstein): two compression rounds per 8-byte
// word, four finalisation rounds, 128-bit key, 64-bit result.
#include "siphash.h"

#include <cstring>

namespace {

// Turns a key and a run of bytes into a 64-bit digest: the key seeds four words of state, the data
// is absorbed word by word, and the tail goes in with the length before the state is folded.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Built byte by byte, so the value is the same on either byte order and p needs no alignment.
inline std::uint64_t load_le(const unsigned char *p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

struct state {
    std::uint64_t v0, v1, v2, v3;
    void round()
    {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void absorb(std::uint64_t m)
    {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

} // namespace

std::uint64_t siphash24(const unsigned char key[16], const void *data, std::size_t length)
{
    const std::uint64_t k0 = load_le(key), k1 = load_le(key + 8);
    state s {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
    const auto *p = static_cast<const unsigned char *>(data);
    std::size_t whole = length & ~static_cast<std::size_t>(7);
    for (std::size_t i = 0; i < whole; i += 8)
        s.absorb(load_le(p + i));
    unsigned char last[8] = {};
    if (length > whole)
        std::memcpy(last, p + whole, length - whole);
    // At most 7 tail bytes are left (20 bytes leave 4), so byte 7 is free for the length modulo
    // 256.
    last[7] = static_cast<unsigned char>(length);
    s.absorb(load_le(last));
    s.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
