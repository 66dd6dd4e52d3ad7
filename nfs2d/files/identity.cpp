// Acting as the caller: which identity this thread's operations run as.
// The kernel is told (credentials.h) only when an operation first needs a
// permission check, and only what differs from the thread's present
// identity.  Leaving acting_as gives the file-system user back to root, so
// that whatever else runs on the thread next has root's rights as before;
// group and groups stay until another identity needs others (with user 0
// the capabilities decide over them).  Within an identity_kept the
// caller's identity stays past its acting_as, for the next one of the
// same caller, and is given back when another caller comes or the keeper
// ends.
#include <cerrno>

#include "credentials.h"
#include "files.h"
#include "files_internal.h"

namespace {

struct wanted_identity {
    bool acting = false;          // an acting_as is in force
    caller_identity who;          // its identity
    bool keeping = false;         // an identity_kept is in force
    bool left_known = false;      // `left` is what the last take_identity put in force
    caller_identity left;         //   (root's, or a caller's kept after its acting_as)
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

int take_identity()
{
    const caller_identity &who = current_identity();
    const int rc = take_credentials(who);
    wanted.left_known = rc == 0;
    if (rc == 0)
        wanted.left = who;
    return rc;
}

} // namespace files_detail

acting_as::acting_as(const caller_identity &who)
{
    // (uid_t)-1 and (gid_t)-1 mean "no change" to the kernel, never a user.
    if (who.uid == static_cast<uid_t>(-1) || who.gid == static_cast<gid_t>(-1) || wanted.acting)
        return;
    for (unsigned i = 0; i < who.group_count && i < max_caller_groups; ++i)
        if (who.groups[i] == static_cast<gid_t>(-1))
            return;
    caller_identity taken = who;
    if (taken.group_count > max_caller_groups)
        taken.group_count = max_caller_groups;
    // A kept identity serves only the same caller again; for anyone else
    // the thread is root until the operation takes its own.
    if (wanted.keeping && !(wanted.left_known && files_detail::same_identity(wanted.left, taken))) {
        wanted.left_known = false;
        if (take_root_credentials() != 0)
            return;
    }
    wanted.who = taken;
    wanted.acting = true;
    ok_ = true;
}

acting_as::~acting_as()
{
    if (!ok_)
        return;
    wanted.acting = false;
    if (wanted.keeping)
        return;
    wanted.left_known = false;
    take_root_credentials();
}

identity_kept::identity_kept() { wanted.keeping = true; }

identity_kept::~identity_kept()
{
    wanted.keeping = false;
    wanted.left_known = false;
    take_root_credentials();
}
