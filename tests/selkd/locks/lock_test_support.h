// Helpers shared by the lock manager's unit and integration tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

// One request of the dump fixture, in process_lock_request's argument order.
using lock_request_sender = std::function<int(int request, const char *owner, const unsigned char *file_handle,
                                              int access, int mode, std::uint32_t offset, std::uint32_t length,
                                              std::int32_t cookie)>;

// Makes the requests of the dump fixture (owners in five buckets, an owner
// without entries, shares and locks past the line break, offsets and lengths
// of 2^31 and more); every one must be granted.  Returns false if one is not.
bool load_dump_fixture(const lock_request_sender &send);

// The expected dump of that fixture, byte for byte.
std::string dump_fixture_expected_path();
