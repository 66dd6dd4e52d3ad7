// Big-endian XDR words read from and written to byte buffers in place:
// the coders of nfs2d's records work on the request's own bytes, without
// copies or allocation, and never read or write past a buffer's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Reads words from [at, end).  Any read past the end clears `ok` and
// yields zeros, so a coder checks `ok` once when it is done.
struct xdr_reader {
    const unsigned char *at;
    const unsigned char *end;
    bool ok = true;

    xdr_reader(const unsigned char *data, std::size_t length) : at(data), end(data + length) {}

    std::size_t left() const { return static_cast<std::size_t>(end - at); }

    std::uint32_t u32()
    {
        if (!ok || left() < 4) {
            ok = false;
            return 0;
        }
        const std::uint32_t v = (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16)
                                | (std::uint32_t{at[2]} << 8) | std::uint32_t{at[3]};
        at += 4;
        return v;
    }

    // Fixed-length opaque data of `length` bytes, padded to a word.
    const unsigned char *fixed(std::size_t length)
    {
        const std::size_t padded = (length + 3) & ~std::size_t{3};
        if (!ok || left() < padded) {
            ok = false;
            return nullptr;
        }
        const unsigned char *p = at;
        at += padded;
        return p;
    }

    // Variable-length opaque data or a string of at most `most` bytes: the
    // length word, then the bytes, padded.  A longer one clears `ok`.
    const unsigned char *variable(std::size_t most, std::uint32_t &length)
    {
        length = u32();
        if (!ok || length > most) {
            ok = false;
            length = 0;
            return nullptr;
        }
        return fixed(length);
    }
};

// Writes words into [at, end).  A write past the end clears `ok` and
// writes nothing more.
struct xdr_writer {
    unsigned char *start;
    unsigned char *at;
    unsigned char *end;
    bool ok = true;

    xdr_writer(unsigned char *data, std::size_t capacity) : start(data), at(data), end(data + capacity) {}

    std::size_t length() const { return static_cast<std::size_t>(at - start); }
    std::size_t left() const { return static_cast<std::size_t>(end - at); }

    void u32(std::uint32_t v)
    {
        if (!ok || left() < 4) {
            ok = false;
            return;
        }
        at[0] = static_cast<unsigned char>(v >> 24);
        at[1] = static_cast<unsigned char>(v >> 16);
        at[2] = static_cast<unsigned char>(v >> 8);
        at[3] = static_cast<unsigned char>(v);
        at += 4;
    }

    void fixed(const void *data, std::size_t length)
    {
        const std::size_t padded = (length + 3) & ~std::size_t{3};
        if (!ok || left() < padded) {
            ok = false;
            return;
        }
        if (length > 0)
            std::memcpy(at, data, length);
        std::memset(at + length, 0, padded - length);
        at += padded;
    }

    void variable(const void *data, std::size_t length)
    {
        u32(static_cast<std::uint32_t>(length));
        fixed(data, length);
    }
};

// Stores a word at a place reserved earlier (a length known only later).
inline void xdr_put_at(unsigned char *place, std::uint32_t v)
{
    place[0] = static_cast<unsigned char>(v >> 24);
    place[1] = static_cast<unsigned char>(v >> 16);
    place[2] = static_cast<unsigned char>(v >> 8);
    place[3] = static_cast<unsigned char>(v);
}
