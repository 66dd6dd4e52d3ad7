// The lock dump: the whole content of the share and lock tables as text, for
// the administrator, written on SIGUSR1 between two requests.
#pragma once

#include <cstdio>

// Writes the owner section, "File Handles\n" and the file section.
void write_lock_dump(std::FILE *out);

// Writes a fresh dump with `write` into a new file beside `path` (mode
// 0600, created exclusively) and renames it to `path` once whole: no link
// at `path` is followed, nothing standing there is opened or written
// through, and a reader of `path` never sees a dump half-written.  False,
// with nothing left behind, when no dump could be written there (a
// directory at `path`, say).
bool replace_dump_file(const char *path, void (*write)(std::FILE *out, void *context), void *context);

// Writes the dump to the configured dump file; false when it could not.
bool dump_locks();

// init_locks arms SIGUSR1, which only asks for a dump and wakes the service
// loop; the loop calls lock_dump_if_requested between requests (both
// declared in handlers.h), which forks a child to write it.  The loop
// reports the children it reaps to lock_dump_writer_ended (handlers.h).
