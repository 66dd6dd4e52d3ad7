// The dump fixture, shared by the unit and the integration tests.
#include <array>
#include <cstdint>
#include <string>

#include "lock_test_support.h"

namespace {

std::array<unsigned char, 32> handle(unsigned char fill, unsigned char byte17)
{
    std::array<unsigned char, 32> h{};
    h.fill(fill);
    h[17] = byte17;
    return h;
}

} // namespace

bool load_dump_fixture(const lock_request_sender &send)
{
    const auto h1 = handle(0xA1, 0x05), h2 = handle(0xB2, 0xFE), h3 = handle(0xC3, 0x05);
    bool ok = true;
    std::int32_t cookie = 100;
    // "ab" (bucket 3): five locks on h1, the last at 2^31 with length 2^32 - 1.
    const std::uint32_t ranges[][2] = {{0, 10}, {10, 10}, {20, 10}, {30, 10}, {0x80000000u, 0xFFFFFFFFu}};
    for (const auto &r : ranges)
        ok &= send(22, "ab", h1.data(), 0, 0, r[0], r[1], cookie++) == 1;
    // "Y" (bucket 89): six mode 4 shares on h3, which shares a bucket with h1.
    for (int i = 0; i < 6; ++i)
        ok &= send(20, "Y", h3.data(), 2, 4, 0, 0, cookie++) == 1;
    // "Z" (bucket 90): seven deny-none read shares on h2.
    for (int i = 0; i < 7; ++i)
        ok &= send(20, "Z", h2.data(), 1, 0, 0, 0, cookie++) == 1;
    // The empty name (bucket 0): a lock of the last byte of h2.
    ok &= send(22, "", h2.data(), 0, 0, 0xFFFFFFFFu, 1, cookie++) == 1;
    // "ghost" (bucket 7): an unshare of nothing leaves an owner without entries.
    ok &= send(21, "ghost", h1.data(), 1, 0, 0, 0, cookie++) == 1;
    return ok;
}

std::string dump_fixture_expected_path()
{
    return std::string(LOCK_TEST_DATA_DIR) + "/dump_fixture.expected";
}
