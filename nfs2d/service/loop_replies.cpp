// The replies encoded and sent on the service loop, and MOUNT's list of
// mounts, which only the loop touches.
#include "loop_replies.h"

#include <string>

#include "dispatch.h"
#include "log.h"
#include "mount.h"

namespace {

// Each thread that answers calls encodes into its own room.
thread_local unsigned char reply_room[loop_reply_room];
// One list for the process, unlike the room above, and nothing here locks it: the functions that
// touch it rely on being called on the loop or with loop_state_lock held.
mount_list mounts;

// The writer points into this thread's one room, so a reply has to be finished before the same
// thread begins another.
xdr_writer begin(const nfs_call &call)
{
    xdr_writer out(reply_room, sizeof reply_room);
    put_accepted(out, call.header.xid, ACCEPT_SUCCESS);
    return out;
}

// Sends the reply only if everything fitted. After an overflow the partial reply is dropped and
// answer_error encodes a fresh header over it from the start of the room.
void finish(const nfs_call &call, xdr_writer &out)
{
    if (out.ok) {
        send_reply(call.route, reply_room, out.length());
        return;
    }
    answer_error(call, ACCEPT_SYSTEM_ERR);
}

// Whether `out` still has room for `bytes` more and the list's end.
bool room_for(const xdr_writer &out, std::size_t bytes)
{
    // The 8 spare bytes are two closing words: in EXPORT one ends the group list and one the
    // export list. DUMP needs only the second.
    return out.ok && out.left() >= bytes + 8;
}

std::size_t padded(std::size_t length)
{
    // XDR pads opaque data to a multiple of four: 5 becomes 8, while 0 and 8 stay as they are.
    return (length + 3) & ~std::size_t{3};
}

std::string path_of(const nfs_path &path)
{
    return std::string(path.text, path.length);
}

// A client's text as the log shows it: bytes that are not printable
// ASCII become '?', so that no path can forge a log line.
std::string shown(const std::string &text)
{
    std::string s = text;
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    return s;
}

} // namespace

void answer_empty(const nfs_call &call)
{
    xdr_writer out = begin(call);
    finish(call, out);
}

// Sends directly instead of through finish, which itself falls back on this function when a reply
// does not fit.
void answer_error(const nfs_call &call, rpc_accept_status status, std::uint32_t low, std::uint32_t high)
{
    xdr_writer out(reply_room, sizeof reply_room);
    put_accepted(out, call.header.xid, status, low, high);
    send_reply(call.route, reply_room, out.length());
}

void answer_auth_error(const nfs_call &call, rpc_auth_status status)
{
    xdr_writer out(reply_room, sizeof reply_room);
    put_auth_error(out, call.header.xid, status);
    send_reply(call.route, reply_room, out.length());
}

void mount_dump(const nfs_call &call)
{
    xdr_writer out = begin(call);
    for (const mount_record &r : mounts.records()) {
        // 12 is the "another follows" word and two length words. A host of 9 bytes and a path of 4
        // take 12 + 12 + 4 = 28. The first record that does not fit ends the list, which is still
        // closed properly below.
        if (!room_for(out, 12 + padded(r.host.size()) + padded(r.path.size())))
            break;
        out.u32(1);
        out.variable(r.host.data(), r.host.size());
        out.variable(r.path.data(), r.path.size());
    }
    out.u32(0);
    finish(call, out);
}

void mount_umnt(const nfs_call &call)
{
    nfs_path path;
    xdr_reader in(call.arguments, call.argument_length);
    if (!decode_dirpath(in, path)) {
        answer_error(call, ACCEPT_GARBAGE_ARGS);
        return;
    }
    const std::string host = peer_text(call.route.peer_address(), call.route.peer_length);
    // The list gets the path as the client sent it, as mount_mnt_done stored it; only the log gets
    // the cleaned text.
    mounts.remove(host, path_of(path));
    log_message(LOG_INFO, "unmount of %s by %s", shown(path_of(path)).c_str(), host.c_str());
    answer_empty(call);
}

void mount_umntall(const nfs_call &call)
{
    const std::string host = peer_text(call.route.peer_address(), call.route.peer_length);
    mounts.remove_host(host);
    log_message(LOG_INFO, "every mount of %s ended", host.c_str());
    answer_empty(call);
}

void mount_export(const nfs_call &call)
{
    // One snapshot serves the whole listing, so a table swapped in meanwhile cannot mix with it. A
    // null table gives an empty list.
    const export_snapshot table = current_exports();
    xdr_writer out = begin(call);
    if (table != nullptr) {
        for (const export_listing &e : list_exports(*table)) {
            // A path of 7 bytes with one group of 3 needs 8 + 8 + 8 + 4 = 28. Groups skipped below
            // for their length are counted too, so this may exceed what is written.
            std::size_t need = 8 + padded(e.path.size());
            for (const std::string &g : e.groups)
                need += 8 + padded(g.size());
            if (e.path.size() > nfs_max_path || !room_for(out, need))
                break;
            out.u32(1);
            out.variable(e.path.data(), e.path.size());
            for (const std::string &g : e.groups) {
                if (g.size() > nfs_max_name)
                    continue;
                out.u32(1);
                out.variable(g.data(), g.size());
            }
            out.u32(0);
        }
    }
    out.u32(0);
    finish(call, out);
}

// Reads the outcome run_mount_mnt left in job.grant on the worker, so the mount list is changed
// here and not there.
void mount_mnt_done(service_job &job)
{
    const std::string host = peer_text(job.route.peer_address(), job.route.peer_length);
    const std::string path = path_of(job.args.dirpath);
    const std::string logged = shown(path);
    if (job.grant.status == 0) {
        mounts.add(host, path);
        log_message(LOG_INFO, "mount of %s granted to %s", logged.c_str(), host.c_str());
    } else {
        log_message(LOG_NOTICE, "mount of %s refused to %s: %s (errno %d)", logged.c_str(), host.c_str(),
                    job.grant.reason.c_str(), job.grant.status);
    }
}
