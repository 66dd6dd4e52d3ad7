// Replies answered on the service loop itself, encoded into one buffer of
// the loop's: empty results and RPC errors, and the MOUNT procedures that
// need no file system (DUMP, UMNT, UMNTALL, EXPORT, and MNT's bookkeeping).
#pragma once

#include <cstddef>

#include "call.h"
#include "jobs.h"

// Largest reply answered on the loop (DUMP and EXPORT lists are cut there).
inline constexpr std::size_t loop_reply_room = 32768;

void answer_empty(const nfs_call &call);
void answer_error(const nfs_call &call, rpc_accept_status status, std::uint32_t low = 0, std::uint32_t high = 0);
void answer_auth_error(const nfs_call &call, rpc_auth_status status);

void mount_dump(const nfs_call &call);
void mount_umnt(const nfs_call &call);
void mount_umntall(const nfs_call &call);
void mount_export(const nfs_call &call);
// Before a MNT's reply goes out: the log line and the mount list.
void mount_mnt_done(service_job &job);
