// The servers of the NFS UDP socket: a few threads that each read a batch
// of datagrams, answer at once what needs nothing of the loop's, hand the
// rest to the loop's dispatch under the loop's lock, and send the batch's
// replies with one system call.
#pragma once

#include <mutex>

// The lock of the loop's state: the clients' queues and the work pool's
// hand-over, the retransmission cache, the mount list, the TCP
// connections.  The loop holds it for each turn after its poll, a server
// while it hands calls over.
std::mutex &loop_state_lock();

// Threads that serve the NFS socket beside a pool of `workers`: 2 or 3.
// More make a LOOKUP no faster here: they contend for the same socket
// and the same directory.
unsigned udp_server_count(unsigned workers);

// Starts `count` threads (at least 2) reading `socket`, which they make
// blocking (replies are always sent without waiting).  All but one of them
// may be in a call that can wait for a disk at once (a LOOKUP, READ or
// READDIR of a hot handle), so one always reads on.
void start_udp_servers(int socket, unsigned count);

// Stops reading the socket, and waits (at most a second) for the servers
// to finish the batches they hold; the process may then end.
void stop_udp_servers();
