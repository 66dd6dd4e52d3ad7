// Pieces of the export table's code shared by its files: addresses in the
// table's IPv6 form, prefixes, and the limits of the file's text.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>

#include "exports.h"

// A line longer than this is reported and skipped; a file larger than
// this is refused whole.
inline constexpr std::size_t max_exports_line = 16384;
inline constexpr std::size_t max_exports_file = 4u << 20;

namespace exports_detail {

// The peer's address in the table's form (IPv4 mapped into IPv6).  False
// for families other than AF_INET and AF_INET6 or a short length.
bool address_of(const sockaddr *peer, socklen_t length, client_address &address);
// A numeric IPv4 or IPv6 address; `v4` tells which it was.
bool parse_address(const std::string &text, client_address &address, bool &v4);
// The prefix (in IPv6 bits) of a contiguous IPv4 netmask; false when the
// mask has holes.
bool mask_prefix(const client_address &mask, unsigned &prefix);
void clear_host_bits(client_address &address, unsigned prefix);
bool in_network(const client_address &address, const client_address &network, unsigned prefix);

} // namespace exports_detail
