// The calling thread's file-system identity as the kernel holds it: user,
// group and supplementary groups, set with the raw system calls, which act
// on the calling thread alone (glibc's wrappers change every thread).
// A change costs a microsecond and more here, so only what differs from
// the thread's present identity is changed, and a thread keeps an identity
// until an operation needs another: the file layer asks for the caller's
// (or root's) before each permission check, the handle layer for root's
// before open_by_handle_at.
#pragma once

#include "exports.h"

// Puts `who` in force on this thread.  0, or EPERM when the kernel refused
// (the thread is then left with fewer rights, never with root's).
int take_credentials(const caller_identity &who);
// Puts file-system user 0 in force, with the capabilities a non-root
// file-system user loses (CAP_DAC_READ_SEARCH among them).  0 or EPERM.
int take_root_credentials();
