// The tests' own XDR writer and reader: big-endian words and padded
// opaques, written here independently of the daemon's coders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wire {

using bytes = std::vector<unsigned char>;

inline void word(bytes &b, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(static_cast<unsigned char>(v >> shift));
}

// Pads by the size of the whole buffer, so b must start on a word boundary: 8 bytes plus "pc1"
// make 11, and one zero follows. No length is written.
inline void opaque(bytes &b, const std::string &s)
{
    b.insert(b.end(), s.begin(), s.end());
    while (b.size() % 4 != 0)
        b.push_back(0);
}

inline void text(bytes &b, const std::string &s)
{
    word(b, static_cast<std::uint32_t>(s.size()));
    opaque(b, s);
}

// A fixed 32 bytes, so no length goes before it.
inline void handle(bytes &b, unsigned char fill = 0xab)
{
    b.insert(b.end(), 32, fill);
}

// All ones in an NFS version 2 attribute means leave it unchanged.
inline void sattr(bytes &b)
{
    for (int i = 0; i < 8; ++i)
        word(b, 0xffffffffu);
}

// Refers to the bytes without copying them, so they must outlive the reader. Once ok is false it
// stays false.
struct reader {
    const bytes &b;
    std::size_t at = 0;
    bool ok = true;
    std::uint32_t word()
    {
        if (at + 4 > b.size()) {
            ok = false;
            return 0;
        }
        std::uint32_t v = (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16)
                          | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
        at += 4;
        return v;
    }
    std::string text()
    {
        const std::uint32_t n = word();
        if (!ok || at + n > b.size()) {
            ok = false;
            return {};
        }
        std::string s(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        // Skips the padding too: n = 5 moves on by 8.
        at += (n + 3) & ~3u;
        return s;
    }
};

} // namespace wire
