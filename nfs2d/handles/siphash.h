// SipHash-2-4: the keyed 64-bit digest behind the handles' check and the
// export tags.
#pragma once

#include <cstddef>
#include <cstdint>

std::uint64_t siphash24(const unsigned char key[16], const void *data, std::size_t length);
