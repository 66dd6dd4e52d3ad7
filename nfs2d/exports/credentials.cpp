// The thread's file-system identity in the kernel (see credentials.h).
#include "credentials.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

struct thread_credentials {
    bool known = false;           // read from the kernel once per thread
    uid_t fsuid = 0;
    gid_t fsgid = 0;
    bool groups_known = false;
    unsigned group_count = 0;
    gid_t groups[max_caller_groups] = {};
};

thread_local thread_credentials present;

void read_present()
{
    // setfsuid(-1) changes nothing and returns the present value.
    present.fsuid = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
    present.fsgid = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
    gid_t groups[max_caller_groups];
    long n = ::syscall(SYS_getgroups, static_cast<int>(max_caller_groups), groups);
    present.groups_known = n >= 0;
    if (n >= 0) {
        present.group_count = static_cast<unsigned>(n);
        std::memcpy(present.groups, groups, sizeof(gid_t) * static_cast<unsigned>(n));
    }
    present.known = true;
}

// The calls return the previous value whether they worked or not; asking
// again with -1 (which changes nothing) tells whether they did.
bool set_fsuid(uid_t uid)
{
    ::syscall(SYS_setfsuid, uid);
    present.fsuid = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
    return present.fsuid == uid;
}

bool set_fsgid(gid_t gid)
{
    ::syscall(SYS_setfsgid, gid);
    present.fsgid = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
    return present.fsgid == gid;
}

} // namespace

int take_root_credentials()
{
    if (!present.known)
        read_present();
    if (present.fsuid == 0)
        return 0;
    return set_fsuid(0) ? 0 : EPERM;
}

int take_credentials(const caller_identity &who)
{
    if (!present.known)
        read_present();
    unsigned count = who.group_count < max_caller_groups ? who.group_count : max_caller_groups;
    // Groups and group first, while user 0 is in force: a non-root user may
    // not change them.  The user last, so that a refusal on the way leaves
    // the thread as root only until the error is returned, never acting.
    bool groups_differ = !present.groups_known || present.group_count != count ||
                         std::memcmp(present.groups, who.groups, sizeof(gid_t) * count) != 0;
    if (groups_differ || present.fsgid != who.gid) {
        if (present.fsuid != 0 && !set_fsuid(0))
            return EPERM;
        if (groups_differ) {
            if (::syscall(SYS_setgroups, static_cast<int>(count), who.groups) != 0) {
                present.groups_known = false;
                return EPERM;
            }
            present.groups_known = true;
            present.group_count = count;
            std::memcpy(present.groups, who.groups, sizeof(gid_t) * count);
        }
        if (present.fsgid != who.gid && !set_fsgid(who.gid))
            return EPERM;
    }
    if (present.fsuid != who.uid && !set_fsuid(who.uid))
        return EPERM;
    return 0;
}
