// The handle's layout and the key's use, shared by the handles' files.
//
// A handle's 32 bytes:
//   0-1    export tag (big-endian): names the export in the table
//   2      the kernel handle's type (name_to_handle_at's handle_type)
//   3      the kernel handle's length, at most 20 bytes
//   4-23   the kernel handle, zero-filled past its length
//   24-31  check: SipHash-2-4 under the key of the export's path digest
//          followed by bytes 0-23
// The check binds a handle to the full 64-bit digest of its export's path,
// not only to the 16-bit tag, so that a handle of a removed export never
// opens under another export whose tag happens to be the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t handle_key_size = 16;
inline constexpr std::size_t kernel_handle_max = 20;
inline constexpr std::size_t handle_check_offset = 24;

namespace handles_detail {

// The keyed 64-bit digest of an export path; its top 16 bits are the tag.
std::uint64_t path_digest(const std::string &path);
// The check of bytes 0-23 of a handle under an export's digest.
std::uint64_t handle_check(std::uint64_t digest, const unsigned char *bytes);

} // namespace handles_detail
