// The TCP side of both programs, without the RPC library: listening
// sockets, connections read and written without blocking, request records
// assembled from their fragments and handed to dispatch, replies queued
// per connection.  A slow or stuck client holds up only its own connection.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Most client connections open at once; a new one beyond it closes the one
// that has been quiet the longest.
inline constexpr std::size_t max_tcp_connections = 256;
// Largest request record (a WRITE of 8,192 bytes with the largest
// credentials is below it); a connection that sends a longer one is closed.
inline constexpr std::size_t max_tcp_record = 16384;
// Reply bytes a connection may have waiting for its client to read them;
// beyond it the connection's further requests are not read.
inline constexpr std::size_t tcp_output_bound = 256 * 1024;
// Requests of one connection in progress at once; beyond it the connection
// is not read until one is answered.
inline constexpr unsigned tcp_requests_bound = 16;
// A connection without a request in progress, on which nothing was read or
// written for this long, is closed.
inline constexpr int tcp_idle_seconds = 300;

void tcp_add_listener(int fd);

// Adds the descriptors to watch to `fds`; tcp_events then takes the same
// slice back.  `ready_now` is set when records are already buffered.
void tcp_poll_set(std::vector<pollfd> &fds, bool &ready_now);
void tcp_events(const pollfd *fds, std::size_t count);
// Closes connections idle too long.
void tcp_sweep();

void tcp_send_reply(std::uint64_t connection, const unsigned char *reply, std::size_t length);
void tcp_request_started(std::uint64_t connection);
void tcp_request_finished(std::uint64_t connection);
