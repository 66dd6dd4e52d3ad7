// Credentials of an authentication request: the chained-XOR descrambling,
// the device-name rule and the split of the clear bytes into user name and
// password, each bounded within the received bytes.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t credentials_max = 64;   // opaque<64>
inline constexpr std::size_t device_field_max = 12;  // opaque<12>
inline constexpr std::size_t device_name_max = 11;   // bytes that count
// Credentials of this length or shorter mark the request as refused.
inline constexpr std::size_t credentials_short = 5;

// clear[i] = scrambled[i] XOR p, where p is the seed for the first byte and
// the scrambled byte before it afterwards.
void descramble(const unsigned char *scrambled, std::size_t n, unsigned char seed,
                unsigned char *clear);

// The device name from the received field bytes: of the first 11 bytes, those
// before the first space (all of them when there is none).  Returns false
// when a NUL byte stands among them.  out has room for 12 bytes.
bool device_name_from(const unsigned char *field, std::size_t n, char *out);

// From the n clear bytes: the user name runs from byte 2 to the first NUL,
// the password from the byte after that NUL to the next NUL; either ends at
// the end of the bytes when no NUL comes.  user and password each have room
// for credentials_max bytes and a terminator.
void split_credentials(const unsigned char *clear, std::size_t n, char *user, char *password);

// Overwrites memory so that the compiler cannot drop the stores.
void wipe_memory(void *p, std::size_t n);
