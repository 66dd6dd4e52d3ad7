// Where a reply goes: its connection, or its datagram socket.
#include "call.h"
#include "tcp_connections.h"
#include "udp_transport.h"

void send_reply(const reply_route &route, const unsigned char *reply, std::size_t length)
{
    if (route.stream)
        tcp_send_reply(route.connection, reply, length);
    else
        udp_send_reply(route, reply, length);
}
