// The lock dump: the whole content of the share and lock tables as text, for
// the administrator, written on SIGUSR1 between two requests.
#pragma once

#include <cstdio>

// Writes the owner section, "File Handles\n" and the file section.
void write_lock_dump(std::FILE *out);

// Opens `path` for a fresh dump: never through a symbolic link, never through
// a file that is not a regular file of this process's user with one link
// (such a file is removed and a new one created), truncated, mode 0600.
// Returns the descriptor, or -1 when no dump can be written there.
int open_dump_file(const char *path);

// Writes the dump to the configured dump file; silently does nothing when it
// cannot be opened.
void dump_locks();

// init_locks arms SIGUSR1, which only asks for a dump and wakes the service
// loop; the loop calls lock_dump_if_requested between requests (both
// declared in handlers.h).
