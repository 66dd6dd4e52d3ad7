// One call as nfs2d's dispatch sees it, whichever transport brought it,
// and where its reply goes.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "rpc_messages.h"

struct reply_route {
    bool stream = false;             // TCP: the connection below; UDP: the socket
    int socket = -1;                 // UDP: the socket the call came in on
    sockaddr_storage peer{};
    socklen_t peer_length = 0;
    alignas(8) unsigned char control[64];   // UDP: the local address to answer from
    std::size_t control_length = 0;
    std::uint64_t connection = 0;    // TCP: the connection's serial number

    const sockaddr *peer_address() const { return reinterpret_cast<const sockaddr *>(&peer); }
};

struct nfs_call {
    call_header header;
    const unsigned char *arguments = nullptr;
    std::size_t argument_length = 0;
    reply_route route;
};

// Sends a whole reply message (the transaction id first) along `route`.
// UDP replies that find the socket full are dropped (the client sends the
// call again); TCP replies are queued on their connection.
void send_reply(const reply_route &route, const unsigned char *reply, std::size_t length);
