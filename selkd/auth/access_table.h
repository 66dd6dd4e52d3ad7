// Server-address access table of selkd: the ordered list of addresses and
// networks, read from the -s file, that decides which server address a PC may
// name when it authenticates ('+' accept, '-' refuse, '=' redirect).
//
// Every address here is held with the first octet of its dotted form in the
// most significant byte, the order in which addresses travel on the wire.
// read_ips (handlers.h) reads a -s file into access_table and ends the
// process with status 1 when the file cannot be opened.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "handlers.h"

struct access_entry {
    char type;                  // '+', '-' or '='
    std::uint32_t address;      // address or network to match
    std::uint32_t mask;         // bits of a server address that take part
    std::uint32_t new_address;  // '=' entries: the address sent back
};

// In file order; a further -s file appends its entries behind the others.
extern std::vector<access_entry> access_table;

// Converts one address text: a network number, an Internet address, a name in
// the networks database or a host name, tried in that order.  Network numbers
// are widened by their magnitude (1-255 a class A net, up to 65535 a /16, up
// to 16777215 a /24, larger values one address); a network of the networks
// database is first stripped of its trailing zero octets.  Stores the address and,
// when mask is not null, the mask.  Returns 1 on success, 0 otherwise.
int convert_ip(const char *text, std::uint32_t *address, std::uint32_t *mask);

// The line-by-line reader behind read_ips, for an open stream.
void read_ips_stream(std::FILE *in);

// First entry that matches the server address, or null.
const access_entry *find_access_entry(std::uint32_t server_address);
