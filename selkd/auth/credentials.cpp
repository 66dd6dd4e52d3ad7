// Credential descrambling and splitting.
#include "credentials.h"

#include <cstring>

// Chaining uses the scrambled bytes: with seed 0x10, the input 0x51 0x53 gives 0x41 (0x51 ^ 0x10),
// then 0x02 (0x53 ^ 0x51).
void descramble(const unsigned char *scrambled, std::size_t n, unsigned char seed,
                unsigned char *clear)
{
    unsigned char p = seed;
    for (std::size_t i = 0; i < n; ++i) {
        // Kept before the write below, so the chain still holds if both pointers name one buffer.
        unsigned char s = scrambled[i];
        clear[i] = static_cast<unsigned char>(s ^ p);
        p = s;
    }
}

bool device_name_from(const unsigned char *field, std::size_t n, char *out)
{
    if (n > device_name_max)
        n = device_name_max;
    std::size_t length = 0;
    // A NUL is refused only ahead of the first space; a leading space gives an empty name.
    while (length < n && field[length] != ' ') {
        if (field[length] == '\0')
            return false;
        ++length;
    }
    std::memcpy(out, field, length);
    out[length] = '\0';
    return true;
}

namespace {

// Copies bytes from clear[*at] up to the next NUL or the end; moves *at past
// the NUL.
void take_text(const unsigned char *clear, std::size_t n, std::size_t *at, char *out)
{
    std::size_t length = 0;
    std::size_t i = *at;
    // The length bound keeps one byte of out for the terminator.
    while (i < n && clear[i] != '\0' && length + 1 < credentials_max)
        out[length++] = static_cast<char>(clear[i++]);
    out[length] = '\0';
    if (i < n)
        ++i;  // past the NUL
    *at = i;
}

} // namespace

void split_credentials(const unsigned char *clear, std::size_t n, char *user, char *password)
{
    if (n > credentials_max)
        n = credentials_max;
    // Clear bytes x, y, 'a', 'b', NUL, 'c' give user "ab" and password "c"; fewer than two bytes
    // leave both empty.
    std::size_t at = n < 2 ? n : 2;
    take_text(clear, n, &at, user);
    take_text(clear, n, &at, password);
}

void wipe_memory(void *p, std::size_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = 0;
}
