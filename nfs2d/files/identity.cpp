// Acting as the caller: which identity this thread's operations run as.
// The kernel is told (credentials.h) only when an operation first needs a
// permission check, and only what differs from the thread's present
// identity.  Leaving acting_as gives the file-system user back to root, so
// that whatever else runs on the thread next has root's rights as before;
// group and groups stay until another identity needs others (with user 0
// the capabilities decide over them).
#include <cerrno>

#include "credentials.h"
#include "files.h"
#include "files_internal.h"

namespace {

struct wanted_identity {
    bool acting = false;          // an acting_as is in force
    caller_identity who;          // its identity
};

thread_local wanted_identity wanted;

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

} // namespace

namespace files_detail {

bool same_identity(const caller_identity &a, const caller_identity &b)
{
    if (a.uid != b.uid || a.gid != b.gid || a.group_count != b.group_count)
        return false;
    unsigned n = a.group_count < max_caller_groups ? a.group_count : max_caller_groups;
    for (unsigned i = 0; i < n; ++i)
        if (a.groups[i] != b.groups[i])
            return false;
    return true;
}

const caller_identity &current_identity() { return wanted.acting ? wanted.who : root_identity(); }

int take_identity() { return take_credentials(current_identity()); }

} // namespace files_detail

acting_as::acting_as(const caller_identity &who)
{
    // (uid_t)-1 and (gid_t)-1 mean "no change" to the kernel, never a user.
    if (who.uid == static_cast<uid_t>(-1) || who.gid == static_cast<gid_t>(-1) || wanted.acting)
        return;
    for (unsigned i = 0; i < who.group_count && i < max_caller_groups; ++i)
        if (who.groups[i] == static_cast<gid_t>(-1))
            return;
    wanted.who = who;
    if (wanted.who.group_count > max_caller_groups)
        wanted.who.group_count = max_caller_groups;
    wanted.acting = true;
    ok_ = true;
}

acting_as::~acting_as()
{
    if (!ok_)
        return;
    wanted.acting = false;
    take_root_credentials();
}
