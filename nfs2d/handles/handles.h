// nfs2d's 32-byte file handles: made from the kernel's own file handles
// (name_to_handle_at) with a keyed check, opened again with
// open_by_handle_at.  Nothing else knows a handle's layout.  A file has
// one handle for every client for as long as it exists (the same bytes
// after a rename, a restart or a reboot); a handle the daemon did not give
// out, or one of an export no longer in the table, opens as ESTALE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "exports.h"

inline constexpr std::size_t nfs_handle_size = 32;
struct nfs_handle {
    unsigned char bytes[nfs_handle_size];
};

// Loads the key from DIR/key, creating DIR (0700) and the key (random,
// 0600, root's) at the first start.  Refuses a key or directory that is
// not root's alone, or is a symbolic link.  False with `error` set.
bool load_handle_key(const char *state_dir, std::string &error);
// Sets the key directly (tests).
void set_handle_key(const unsigned char key[16]);

// Gives every entry of a freshly read table its tag (a keyed digest of its
// path, stable across restarts).  False, with `clash` naming the path, when
// two paths of the table would share one tag: the later one must be
// dropped by the caller.
bool tag_exports(export_table &table, std::string &clash);

// The handle of the object `fd` refers to (any descriptor, O_PATH will do),
// under `entry`.  Returns 0 or an errno value.
int make_handle(int fd, const export_entry &entry, nfs_handle &handle);
// The same from the kernel's handle of an object that the caller has
// found on the export's own file system (name_to_handle_at's type, bytes
// and length).  EOVERFLOW when it does not fit in a handle.
int make_handle_from_kernel(int type, const unsigned char *bytes, unsigned length, const export_entry &entry,
                            nfs_handle &handle);

// Checks a handle and opens what it names as an O_PATH descriptor (owned by
// the caller), running as root (the kernel needs CAP_DAC_READ_SEARCH: call
// it before taking a caller's identity).  Sets `entry` to its export in
// `table`.  Returns 0, ESTALE for any handle not given out under an export
// of `table` (altered, forged, of a removed export or a removed file), or
// another errno value.
int open_handle(const nfs_handle &handle, const export_table &table, const export_entry *&entry, int &fd);

// Descriptors of handles opened lately are kept (at most 1,024, or a
// quarter of RLIMIT_NOFILE as it is at the first open_handle; each for at
// most 2 seconds) so that a hot handle needs no open_by_handle_at.  This
// closes the expired ones; the service may call it now and then when idle.
void handles_release_idle();
