// Which export line names a client, whether its port is allowed, and as
// whom it acts: client matching and squashing of the export table.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "exports.h"
#include "exports_internal.h"

namespace exports_detail {

bool address_of(const sockaddr *peer, socklen_t length, client_address &address)
{
    if (!peer)
        return false;
    address = {};
    if (peer->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in {};
        std::memcpy(&in, peer, sizeof in);
        address[10] = 0xFF;
        address[11] = 0xFF;
        std::memcpy(&address[12], &in.sin_addr, 4);
        return true;
    }
    if (peer->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6 {};
        std::memcpy(&in6, peer, sizeof in6);
        std::memcpy(address.data(), &in6.sin6_addr, 16);
        return true;
    }
    return false;
}

bool parse_address(const std::string &text, client_address &address, bool &v4)
{
    address = {};
    in_addr a4 {};
    if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        address[10] = 0xFF;
        address[11] = 0xFF;
        std::memcpy(&address[12], &a4, 4);
        v4 = true;
        return true;
    }
    in6_addr a6 {};
    if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        std::memcpy(address.data(), &a6, 16);
        v4 = false;
        return true;
    }
    return false;
}

bool mask_prefix(const client_address &mask, unsigned &prefix)
{
    unsigned bits = 0;
    bool ended = false;
    for (unsigned i = 12; i < 16; ++i)
        for (int b = 7; b >= 0; --b) {
            bool set = (mask[i] >> b) & 1;
            if (set && ended)
                return false;
            if (set)
                ++bits;
            else
                ended = true;
        }
    prefix = 96 + bits;
    return true;
}

void clear_host_bits(client_address &address, unsigned prefix)
{
    for (unsigned i = 0; i < 16; ++i) {
        unsigned first = i * 8;
        if (first >= prefix)
            address[i] = 0;
        else if (prefix - first < 8)
            address[i] &= static_cast<unsigned char>(0xFF << (8 - (prefix - first)));
    }
}

bool in_network(const client_address &address, const client_address &network, unsigned prefix)
{
    client_address masked = address;
    clear_host_bits(masked, prefix);
    return masked == network;
}

} // namespace exports_detail

const export_options *options_for(const export_entry &entry, const sockaddr *peer, socklen_t length)
{
    client_address address {};
    if (!exports_detail::address_of(peer, length, address))
        return nullptr;
    for (const auto &client : entry.clients) {
        switch (client.kind) {
        case client_kind::any:
            return &client.options;
        case client_kind::network:
            if (exports_detail::in_network(address, client.network, client.prefix))
                return &client.options;
            break;
        case client_kind::host:
            for (const auto &a : client.host_addresses)
                if (a == address)
                    return &client.options;
            break;
        }
    }
    return nullptr;
}

bool port_allowed(const export_options &options, const sockaddr *peer)
{
    if (!options.secure)
        return true;
    if (!peer)
        return false;
    std::uint16_t port = 0;
    if (peer->sa_family == AF_INET) {
        sockaddr_in in {};
        std::memcpy(&in, peer, sizeof in);
        port = ntohs(in.sin_port);
    } else if (peer->sa_family == AF_INET6) {
        sockaddr_in6 in6 {};
        std::memcpy(&in6, peer, sizeof in6);
        port = ntohs(in6.sin6_port);
    } else {
        return false;
    }
    return port < 1024;
}

caller_identity squash_caller(const export_options &options, const caller_identity &sent, bool anonymous)
{
    caller_identity who;
    who.uid = options.anon_uid;
    who.gid = options.anon_gid;
    who.group_count = 0;
    if (anonymous || options.squash == squash_mode::all)
        return who;
    bool squash_root = options.squash == squash_mode::root;
    who.uid = squash_root && sent.uid == 0 ? options.anon_uid : sent.uid;
    who.gid = squash_root && sent.gid == 0 ? options.anon_gid : sent.gid;
    unsigned count = sent.group_count < max_caller_groups ? sent.group_count : max_caller_groups;
    for (unsigned i = 0; i < count; ++i)
        who.groups[who.group_count++] = squash_root && sent.groups[i] == 0 ? options.anon_gid : sent.groups[i];
    return who;
}
