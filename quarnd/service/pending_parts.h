// What the two halves of the pending-request table share: the request
// record and its return route, the places that requests hold, and the
// way a request that finds no place is put off.  Used on the loop only.
#pragma once

#include "pending.h"
#include "work_pool.h"

#include <cstdint>
#include <string>

#include <netinet/in.h>

#include "datagrams.h"

// Where a request's reply goes, kept from the moment it was dispatched.
struct reply_route {
    SVCXPRT *transport = nullptr;   // the UDP transport, or the connection then
    bool datagram = false;
    datagram_return back;           // datagram: peer, local address, xid
    uint64_t connection = 0;        // stream: the connection's serial number
    uint32_t xid = 0;
    in_addr_t client = 0;
    enum_t verifier_flavor = AUTH_NULL;
    u_int verifier_length = 0;
    char verifier[MAX_AUTH_BYTES];
    std::string key;                // peer address and xid
};

// The places a request holds while it waits: a password check's, a spooler
// command's, or none (a step with nothing slow to do).
enum class place_kind { none, check, command };

struct pending_request {
    pool_job job;                   // first: the pool hands this back
    slow_step *step = nullptr;      // a check, or
    command_step *command = nullptr; // a spooler command
    xdrproc_t coder = nullptr;
    reply_sender send = nullptr;
    reply_route route;
    place_kind kind = place_kind::none;
    int slot = -1;                  // the command's slot while it runs
    bool killed = false;
};

// What a handler returns for a reply that comes later.
void *deferred_reply();

// The return route of the request being dispatched, its coder and sender;
// false when it cannot be found again (a stream transport that is not a
// client connection).
bool capture_route(pending_request *request);

// Whether the request's client may take a place of its kind now.
bool place_free(const pending_request *request);

// Takes the request into the table, where it holds a place of its kind.
void admit(pending_request *request);

// Sends the request's reply, frees it and gives its place back; requests
// held for a place may then take it.
void finish(pending_request *request);

// A request that finds no place: over UDP it is dropped (the PC sends it
// again) and noted in the log, over TCP it is held and its connection is
// no longer read until a place frees.
void put_off(pending_request *request);

// For the command half: a command request that has its place waits for a
// command slot (defined in pending_commands.cpp).
void queue_command(pending_request *request);
