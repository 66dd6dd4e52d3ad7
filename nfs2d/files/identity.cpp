// Acting as the caller: the file-system user, group and supplementary
// groups of one worker thread, set with the raw system calls.
//
// The kernel keeps credentials per thread, but glibc's setfsuid and
// setgroups wrappers act on every thread of the process; the raw calls
// act on the calling thread alone.  Changing a credential costs more than
// most operations themselves here (a microsecond and more), so the
// identity is put in force only when an operation first needs a
// permission check, and only what differs from the thread's present state
// is changed.  Leaving acting_as gives the file-system user back to root
// (which restores the capabilities a non-root file-system user loses, such
// as CAP_DAC_READ_SEARCH for open_by_handle_at); the file-system group and
// the supplementary groups are left as they are until another identity
// needs others: with user 0 the capabilities decide over them, and no
// operation creates files as root.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files.h"
#include "files_internal.h"

namespace {

struct thread_state {
    bool known = false;           // the present state was read from the kernel
    uid_t fsuid = 0;
    gid_t fsgid = 0;
    bool groups_known = false;
    unsigned group_count = 0;
    gid_t groups[max_caller_groups] = {};
    bool acting = false;          // an acting_as is in force
    caller_identity wanted;       // its identity
};

thread_local thread_state state;

const caller_identity &root_identity()
{
    static const caller_identity root = [] {
        caller_identity r;
        r.uid = 0;
        r.gid = 0;
        r.group_count = 0;
        return r;
    }();
    return root;
}

void read_present_state()
{
    // setfsuid(-1) changes nothing and returns the present value.
    state.fsuid = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
    state.fsgid = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
    gid_t groups[max_caller_groups];
    long n = ::syscall(SYS_getgroups, static_cast<int>(max_caller_groups), groups);
    state.groups_known = n >= 0;
    if (n >= 0) {
        state.group_count = static_cast<unsigned>(n);
        std::memcpy(state.groups, groups, sizeof(gid_t) * static_cast<unsigned>(n));
    }
    state.known = true;
}

bool set_fsuid(uid_t uid)
{
    ::syscall(SYS_setfsuid, uid);
    // The call returns the previous value whether it worked or not: ask again.
    uid_t now = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
    state.fsuid = now;
    return now == uid;
}

bool set_fsgid(gid_t gid)
{
    ::syscall(SYS_setfsgid, gid);
    gid_t now = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
    state.fsgid = now;
    return now == gid;
}

} // namespace

namespace files_detail {

bool same_identity(const caller_identity &a, const caller_identity &b)
{
    if (a.uid != b.uid || a.gid != b.gid || a.group_count != b.group_count)
        return false;
    unsigned n = a.group_count < max_caller_groups ? a.group_count : max_caller_groups;
    return std::memcmp(a.groups, b.groups, sizeof(gid_t) * n) == 0;
}

const caller_identity &current_identity() { return state.acting ? state.wanted : root_identity(); }

int take_identity()
{
    if (!state.known)
        read_present_state();
    const caller_identity &who = current_identity();
    unsigned count = who.group_count < max_caller_groups ? who.group_count : max_caller_groups;
    // Groups and group first: with user 0 still in force the thread may
    // change them; once the user is not root it may not.
    if (!state.groups_known || state.group_count != count ||
        std::memcmp(state.groups, who.groups, sizeof(gid_t) * count) != 0) {
        if (state.fsuid != 0 && !set_fsuid(0))
            return EPERM;
        if (::syscall(SYS_setgroups, static_cast<int>(count), who.groups) != 0) {
            state.groups_known = false;
            return EPERM;
        }
        state.groups_known = true;
        state.group_count = count;
        std::memcpy(state.groups, who.groups, sizeof(gid_t) * count);
    }
    if (state.fsgid != who.gid) {
        if (state.fsuid != 0 && !set_fsuid(0))
            return EPERM;
        if (!set_fsgid(who.gid))
            return EPERM;
    }
    if (state.fsuid != who.uid && !set_fsuid(who.uid))
        return EPERM;
    return 0;
}

} // namespace files_detail

acting_as::acting_as(const caller_identity &who)
{
    // (uid_t)-1 and (gid_t)-1 mean "no change" to the kernel, never a user.
    if (who.uid == static_cast<uid_t>(-1) || who.gid == static_cast<gid_t>(-1) || state.acting)
        return;
    for (unsigned i = 0; i < who.group_count && i < max_caller_groups; ++i)
        if (who.groups[i] == static_cast<gid_t>(-1))
            return;
    state.wanted = who;
    if (state.wanted.group_count > max_caller_groups)
        state.wanted.group_count = max_caller_groups;
    state.acting = true;
    ok_ = true;
}

acting_as::~acting_as()
{
    if (!ok_)
        return;
    state.acting = false;
    if (state.known && state.fsuid != 0)
        set_fsuid(0);
}
