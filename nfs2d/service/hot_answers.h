// Requests of hot handles answered by the thread that took them, without
// the hand-over to a worker: GETATTR on any thread, and LOOKUP, READ and
// READDIR, which may wait for a disk, on the threads that read the NFS
// UDP socket, a bounded number at once.  Their answers are those a worker
// would give: the same procedures, as the caller, against the same table.
#pragma once

#include <cstdint>

#include "call.h"
#include "exports.h"
#include "jobs.h"
#include "xdr_cursor.h"

using argument_decoder = bool (*)(xdr_reader &, request_arguments &);

// The status word of a job's reply, or ~0 when it has none.
std::uint32_t reply_status(const service_job &job);
// Notes the handles a finished NFS request served as hot.
void note_what_was_served(const service_job &job);

// LOOKUP, READ and READDIR: they change nothing, their first argument is
// a handle, and they may wait for a disk.
bool may_wait(std::uint32_t procedure);
// The procedures a server thread answers of a hot handle once it has
// handed the reading of the socket on: GETATTR and those above.
bool answered_beside(std::uint32_t procedure);
// How many requests that may wait may be answered at once (0 at start).
void hot_answers_may_wait(unsigned bound);

// Answers `call` (its arguments decoded with `decode`) when it is a
// GETATTR of a hot handle, or with `beside` one of may_wait's, within the
// bound; false when it is not one of these, or the bound is reached, and
// the request is for the workers.
bool answered_hot(const nfs_call &call, argument_decoder decode, const export_snapshot &table, bool beside);
