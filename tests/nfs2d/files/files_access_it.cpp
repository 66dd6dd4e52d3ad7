// Operations as the caller: the kernel's own permission checks decide, with
// the caller's user, group and supplementary groups squashed as the export
// says, per worker thread, and `ro` exports refuse every change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "files_fixture.h"
#include "sandbox.h"

namespace {

using files_test::exported;
using files_test::no_change;
using files_test::user;

// Checks what the file operations answer, on real files, for callers with different users, groups
// and export options. A test lays out files under /srv/exp as root, reaches them through an
// `exported`, and runs files_* calls while an acting_as object holds the caller's identity for the
// current thread. Expected values are errno numbers, 0 for success. Set-up and direct looks at the
// disk are done as root, so a non-root acting_as is kept to its own scope. Several tests reuse one
// file for many callers, so an identity or descriptor left over from an earlier call shows as a
// wrong answer.
void make_file(const std::string &path, uid_t uid, gid_t gid, mode_t mode, const std::string &content = "data")
{
    sandbox::write_file(path, content, mode);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    // The mode is set last so that it is exactly the one asked for: a umask can cut the mode given
    // at creation, and chown can clear set-id bits.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Overwrites the first three bytes, so a successful call turns "data" into "newa". The identity
// ends with the function, and the test's next line runs as root again.
int write_as(const caller_identity &who, file_ref f, bool writable = true)
{
    acting_as as(who);
    EXPECT_TRUE(as.ok());
    struct stat st {};
    const unsigned char data[] = "new";
    return files_write(f, writable, 0, data, 3, st);
}

// Returns only the errno; the bytes and their count are dropped, since callers ask just whether
// the read is allowed.
int read_as(const caller_identity &who, file_ref f)
{
    acting_as as(who);
    EXPECT_TRUE(as.ok());
    unsigned char data[16];
    std::size_t got = 0;
    struct stat st {};
    return files_read(f, 0, sizeof data, data, got, st);
}

// One file on disk and one caller before squashing. The two results are the errno values expected
// once the export's squash rule has been applied.
struct AccessCase {
    const char *name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    caller_identity caller;
    squash_mode squash;
    int write_result;
    int read_result;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of as raw bytes.
void PrintTo(const AccessCase &c, std::ostream *out) { *out << c.name; }

class FilesAccess : public testing::TestWithParam<AccessCase> {};

TEST_P(FilesAccess, KernelDecidesAsTheSquashedCaller) {
    const AccessCase &c = GetParam();
    sandbox::make_dirs("/srv/exp");
    make_file("/srv/exp/f", c.owner, c.group, c.mode);
    // Squashing root is what a plain "rw" export does, so that mode adds no option of its own.
    std::string options = c.squash == squash_mode::none ? "rw,no_root_squash"
                        : c.squash == squash_mode::all  ? "rw,all_squash"
                                                        : "rw";
    exported e("/srv/exp *(" + options + ")");
    export_options o = e.entry().clients[0].options;
    caller_identity who = squash_caller(o, c.caller, false);
    file_ref f = e.at("/srv/exp/f");
    EXPECT_EQ(read_as(who, f), c.read_result);
    EXPECT_EQ(write_as(who, f), c.write_result);
    // A refused write must also leave the content alone: an errno returned after the bytes had
    // changed would pass the check above but fail here.
    if (c.write_result != 0) {
        EXPECT_EQ(sandbox::read_file("/srv/exp/f").value_or(""), "data");
    }
}

// Squashing decides which permission bits count. In root_squashed_cannot_write_roots_0644 the
// caller 0:0 becomes 65534:65534, so the "other" bits of 0644 apply: the read gives 0, the write
// EACCES. In root_squashed_group_0_dropped the user stays 1000, but group 0 would open a 0660
// file, so EACCES for both shows that it no longer counts.
INSTANTIATE_TEST_SUITE_P(Callers, FilesAccess, testing::Values(
    AccessCase{"owner_writes_own_0644", 1000, 1000, 0644, user(1000, 1000), squash_mode::root, 0, 0},
    AccessCase{"user_writes_anothers_0644", 1001, 1001, 0644, user(1000, 1000), squash_mode::root, EACCES, 0},
    AccessCase{"user_reads_anothers_0600", 1001, 1001, 0600, user(1000, 1000), squash_mode::root, EACCES, EACCES},
    AccessCase{"group_member_writes_0664", 1001, 500, 0664, user(1000, 1000, {500}), squash_mode::root, 0, 0},
    AccessCase{"primary_group_writes_0664", 1001, 500, 0664, user(1000, 500), squash_mode::root, 0, 0},
    AccessCase{"non_member_writes_0664", 1001, 500, 0664, user(1000, 1000, {501}), squash_mode::root, EACCES, 0},
    AccessCase{"root_squashed_cannot_write_roots_0644", 0, 0, 0644, user(0, 0), squash_mode::root, EACCES, 0},
    AccessCase{"root_squashed_cannot_read_roots_0600", 0, 0, 0600, user(0, 0), squash_mode::root, EACCES, EACCES},
    AccessCase{"root_squashed_group_0_dropped", 0, 0, 0660, user(1000, 1000, {0}), squash_mode::root, EACCES, EACCES},
    AccessCase{"root_squashed_writes_anonymous_file", 65534, 65534, 0644, user(0, 0), squash_mode::root, 0, 0},
    AccessCase{"no_root_squash_root_writes_0600", 1001, 1001, 0600, user(0, 0), squash_mode::none, 0, 0},
    AccessCase{"all_squash_owner_is_anonymous", 1000, 1000, 0644, user(1000, 1000), squash_mode::all, EACCES, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FilesAccessSquash, RootSquashedCreatesAs65534) {
    sandbox::make_dirs("/srv/exp");
    // The squashed caller owns nothing here, so only the "other" write bit of the directory lets
    // it create an entry.
    chmod("/srv/exp", 0777);
    exported e("/srv/exp *(rw)");
    // Group 0 is also passed as a supplementary group, so user, primary group and group list are
    // all squashed at once.
    caller_identity who = squash_caller(e.entry().clients[0].options, user(0, 0, {0}), false);
    unique_fd made;
    struct stat st {};
    {
        acting_as as(who);
        ASSERT_EQ(files_create(e.root(), true, "made-by-root", no_change(), made, st), 0);
    }
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    // The request names no mode, so 0644 is what files_create gives the file by itself.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(FilesAccessReadOnly, EveryChangeAnswersEROFS) {
    sandbox::make_dirs("/srv/exp/dir");
    // Mode 0666, together with an unsquashed root caller, means no permission bit stands in the
    // way: EROFS can come only from the export being read-only.
    make_file("/srv/exp/f", 0, 0, 0666);
    exported e("/srv/exp *(ro,no_root_squash)");
    file_ref root = e.root();
    file_ref f = e.at("/srv/exp/f");
    acting_as as(user(0, 0));
    struct stat st {};
    unique_fd made;
    const unsigned char byte = 'x';
    nfs2_set_attributes truncate = no_change();
    truncate.size = 0;
    // The `false` in this and the following calls is the export's writable flag. The targets exist
    // and the new names are free, so no other error should hide EROFS.
    EXPECT_EQ(files_write(f, false, 0, &byte, 1, st), EROFS);
    EXPECT_EQ(files_setattr(f, false, truncate, st), EROFS);
    EXPECT_EQ(files_create(root, false, "new", no_change(), made, st), EROFS);
    EXPECT_EQ(files_mkdir(root, false, "newdir", no_change(), made, st), EROFS);
    EXPECT_EQ(files_symlink(root, false, "ln", "f", no_change()), EROFS);
    EXPECT_EQ(files_link(f, root, "f2", false), EROFS);
    EXPECT_EQ(files_rename(root, "f", root, "g", false), EROFS);
    EXPECT_EQ(files_remove(root, false, "f"), EROFS);
    EXPECT_EQ(files_rmdir(root, false, "dir"), EROFS);
    // Had the truncation, rename or remove above gone through, the file would be empty or absent
    // under this name.
    EXPECT_EQ(sandbox::read_file("/srv/exp/f").value_or(""), "data");
    EXPECT_TRUE(sandbox::exists("/srv/exp/dir"));
    // Reading still works.
    unsigned char data[8];
    std::size_t got = 0;
    EXPECT_EQ(files_read(f, 0, sizeof data, data, got, st), 0);
    // The buffer has room for 8 bytes, but the file holds only the 4 of "data", so the read is
    // short and still succeeds.
    EXPECT_EQ(got, 4u);
}

// A cached descriptor never outlives a change of the file's permissions.
TEST(FilesAccessCache, ChmodTakesEffectAtOnceForCachedReaders) {
    sandbox::make_dirs("/srv/exp");
    make_file("/srv/exp/f", 1001, 1001, 0666);
    exported e("/srv/exp *(rw)");
    file_ref f = e.at("/srv/exp/f");
    // This read and the write after it succeed through the "other" bits of 0666 and give the file
    // layer the chance to keep descriptors for user 1000.
    EXPECT_EQ(read_as(user(1000, 1000), f), 0);
    EXPECT_EQ(write_as(user(1000, 1000), f), 0);
    // The mode is changed directly on disk, not through files_setattr, so the file layer gets no
    // call that tells it to drop what it keeps.
    ASSERT_EQ(chmod("/srv/exp/f", 0600), 0);
    EXPECT_EQ(read_as(user(1000, 1000), f), EACCES);
    EXPECT_EQ(write_as(user(1000, 1000), f), EACCES);
    // Now user 1000 is the owner and the owner bits of 0600 apply, so an earlier refusal must not
    // stick either.
    ASSERT_EQ(chown("/srv/exp/f", 1000, 1000), 0);
    EXPECT_EQ(read_as(user(1000, 1000), f), 0);
    // Another user does not share the first one's descriptor.
    EXPECT_EQ(read_as(user(1002, 1002), f), EACCES);
}

// A removed file's descriptors are closed at REMOVE: its space is freed.
TEST(FilesAccessCache, RemovedFileIsNotHeldOpen) {
    sandbox::make_dirs("/srv/exp");
    make_file("/srv/exp/big", 1000, 1000, 0644, std::string(1 << 20, 'b'));
    exported e("/srv/exp *(rw)");
    file_ref f = e.at("/srv/exp/big");
    // One read and one write, so that descriptors for both kinds of access may be open when the
    // file is removed.
    EXPECT_EQ(read_as(user(1000, 1000), f), 0);
    EXPECT_EQ(write_as(user(1000, 1000), f), 0);
    // Removing a name needs write permission on the directory, not on the file, and user 1000 does
    // not own /srv/exp.
    ASSERT_EQ(chmod("/srv/exp", 0777), 0);
    {
        acting_as as(user(1000, 1000));
        EXPECT_EQ(files_remove(e.root(), true, "big"), 0);
    }
    // Only the test's own O_PATH descriptor is left.
    auto r = sandbox::shell("ls -l /proc/" + std::to_string(getpid()) + "/fd | grep -c 'big (deleted)'");
    EXPECT_EQ(r.out, "1\n") << r.out;
}

// Credentials are per thread: two threads at once, each as its own user,
// while the process itself stays root.
TEST(FilesAccessThreads, EachThreadActsAsItsOwnCaller) {
    sandbox::make_dirs("/srv/exp");
    make_file("/srv/exp/a", 1000, 1000, 0600, "a");
    make_file("/srv/exp/b", 1001, 1001, 0600, "b");
    exported e("/srv/exp *(rw)");
    file_ref a = e.at("/srv/exp/a"), b = e.at("/srv/exp/b"), root = e.root();
    // Misses from all four threads are tallied here and judged once, after the joins.
    std::atomic<int> wrong{0};
    auto worker = [&](uid_t uid, file_ref mine, file_ref theirs) {
        for (int i = 0; i < 300; ++i) {
            if (read_as(user(uid, uid), mine) != 0) ++wrong;
            if (read_as(user(uid, uid), theirs) != EACCES) ++wrong;
            if (write_as(user(uid, uid), theirs) != EACCES) ++wrong;
            // The extra group, 1005 for user 1000 and 1006 for 1001, makes this identity differ
            // from the one the same thread has just used, so groups have to be switched too and
            // not only the user.
            acting_as as(user(uid, uid, {static_cast<gid_t>(uid + 5)}));
            struct stat st {};
            unique_fd found;
            if (files_lookup(root, "a", found, st) != 0) ++wrong;
        }
    };
    // Two threads for each user: the same caller runs twice at once, next to a caller who must be
    // refused the same files.
    std::thread t1(worker, 1000, a, b), t2(worker, 1001, b, a), t3(worker, 1000, a, b), t4(worker, 1001, b, a);
    t1.join();
    t2.join();
    t3.join();
    t4.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(getuid(), 0u);
    EXPECT_EQ(geteuid(), 0u);
    // setfsuid with -1 changes nothing, as that is no valid id, and returns the current value; it
    // is the way to read the calling thread's filesystem uid.
    EXPECT_EQ(syscall(SYS_setfsuid, -1), 0);
    auto status = sandbox::read_file("/proc/self/status").value_or("");
    // The four numbers are the real, effective, saved and filesystem ids, so this also catches a
    // change that getuid and geteuid do not show.
    EXPECT_NE(status.find("Uid:\t0\t0\t0\t0"), std::string::npos);
    EXPECT_NE(status.find("Gid:\t0\t0\t0\t0"), std::string::npos);
}

// Leaving an identity gives root back; each operation acts as its own
// identity, groups included, whatever the thread acted as before.
TEST(FilesAccessThreads, LeavingGivesRootBackAndEachOperationActsAsItsOwn) {
    sandbox::make_dirs("/srv/exp");
    make_file("/srv/exp/f", 0, 0, 0600);
    make_file("/srv/exp/g", 1000, 1000, 0600);
    exported e("/srv/exp *(rw,no_root_squash)");
    file_ref f = e.at("/srv/exp/f"), g = e.at("/srv/exp/g");
    EXPECT_EQ(read_as(user(1000, 1000), f), EACCES);
    // The refused read has just run as user 1000; 0 here means that leaving read_as restored the
    // thread even after an error.
    EXPECT_EQ(syscall(SYS_setfsuid, -1), 0);
    EXPECT_EQ(read_as(user(0, 0), f), 0);
    EXPECT_EQ(read_as(user(1000, 1000), g), 0);
    // User 1000 has just read this file on the same thread, so a descriptor or identity carried
    // over would wrongly give 0.
    EXPECT_EQ(read_as(user(1001, 1001), g), EACCES);
    // Outside any acting_as: root.
    EXPECT_EQ(read_as(user(1000, 1000), f), EACCES);
    unsigned char data[8];
    std::size_t got = 0;
    struct stat st {};
    // f is root's with mode 0600 and user 1000 was refused a moment ago, so success here proves
    // the call ran as root.
    EXPECT_EQ(files_read(f, 0, sizeof data, data, got, st), 0);
    EXPECT_EQ(syscall(SYS_setfsuid, -1), 0);
    // Supplementary groups follow the identity too.
    make_file("/srv/exp/grp", 0, 700, 0060);
    file_ref grp = e.at("/srv/exp/grp");
    EXPECT_EQ(read_as(user(1000, 1000, {700}), grp), 0);
    EXPECT_EQ(read_as(user(1000, 1000, {701}), grp), EACCES);
    EXPECT_EQ(read_as(user(1000, 700), grp), 0);
    EXPECT_EQ(read_as(user(1000, 1000), grp), EACCES);
    // An identity that cannot be one is refused whole.
    acting_as bad(user(static_cast<uid_t>(-1), 0));
    EXPECT_FALSE(bad.ok());
}

// Within an identity_kept a caller's identity outlives its acting_as for
// the next one of the same caller, and never serves another: each lookup
// still acts as exactly its own caller, groups included, and root's
// lookups outside an acting_as as root.
TEST(FilesAccessThreads, AKeptIdentityServesOnlyItsOwnCaller) {
    // Each directory admits one kind of caller: a and b by user, g by group 700 only, r only root.
    // A lookup needs search permission on the directory, not rights on the file, so the
    // directory's mode decides the result.
    const struct { const char *dir; uid_t uid; gid_t gid; mode_t mode; } dirs[] = {
        {"/srv/exp/a", 1000, 1000, 0700}, {"/srv/exp/b", 1001, 1001, 0700}, {"/srv/exp/g", 0, 700, 0070},
        {"/srv/exp/r", 0, 0, 0700},
    };
    for (const auto &d : dirs) {
        sandbox::make_dirs(d.dir);
        make_file(std::string(d.dir) + "/f", d.uid, d.gid, 0600);
        ASSERT_EQ(chown(d.dir, d.uid, d.gid), 0);
        ASSERT_EQ(chmod(d.dir, d.mode), 0);
    }
    exported e("/srv/exp *(rw,no_root_squash)");
    const file_ref a = e.at("/srv/exp/a"), b = e.at("/srv/exp/b"), g = e.at("/srv/exp/g"), r = e.at("/srv/exp/r");
    // The order matters. User 1000 stays the same through turns 5 to 8 while group 700 comes and
    // goes, so the results must run 0, EACCES, 0, EACCES; an identity matched by uid alone would
    // fail there. The first two turns are equal so that a kept identity can be reused.
    const struct { caller_identity who; file_ref dir; int result; } turns[] = {
        {user(1000, 1000), a, 0}, {user(1000, 1000), a, 0}, {user(1000, 1000), b, EACCES},
        {user(1001, 1001), a, EACCES}, {user(1001, 1001), b, 0}, {user(1000, 1000, {700}), g, 0},
        {user(1000, 1000), g, EACCES}, {user(1000, 700), g, 0}, {user(1000, 1000), g, EACCES},
        {user(0, 0), r, 0}, {user(1000, 1000), r, EACCES}, {user(1000, 1000), a, 0},
    };
    // Each turn adds two results, first by descriptor and then by handle, so results[13] belongs
    // to turn 6 by handle.
    std::vector<int> results, fsuids;
    int outside = -1, after = -1;
    // A thread of its own confines the kept identity to it; the join makes its results readable
    // here.
    std::thread([&] {
        {
            identity_kept keep;
            for (const auto &t : turns)
                for (bool by_handle : {false, true}) {
                    acting_as as(t.who);
                    struct stat st {};
                    if (by_handle) {
                        kernel_object_handle handle;
                        // A refused identity is recorded as -1, which matches neither 0 nor EACCES
                        // and so fails the comparison later.
                        results.push_back(as.ok() ? files_lookup_handle(t.dir, "f", handle, st) : -1);
                    } else {
                        unique_fd found;
                        results.push_back(as.ok() ? files_lookup(t.dir, "f", found, st) : -1);
                    }
                    // Read while `as` is still alive and right after the lookup.
                    fsuids.push_back(static_cast<int>(syscall(SYS_setfsuid, -1)));
                }
            // The last caller's identity is still in force, yet an
            // operation outside an acting_as acts as root.
            unique_fd found;
            struct stat st {};
            // The last turn was user 1000, whom r's mode 0700 shuts out, so 0 is possible only as
            // root.
            outside = files_lookup(r, "f", found, st);
        }
        // By now `keep` is destroyed, and the thread must be root again.
        after = static_cast<int>(syscall(SYS_setfsuid, -1));
    }).join();
    ASSERT_EQ(results.size(), 2 * std::size(turns));
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto &t = turns[i / 2];
        EXPECT_EQ(results[i], t.result) << "turn " << i / 2 << " uid " << t.who.uid;
        // Between its requests the thread is the last caller, or root.
        EXPECT_TRUE(fsuids[i] == static_cast<int>(t.who.uid) || fsuids[i] == 0) << "turn " << i / 2;
    }
    // The loop accepts 0 for every turn; this pins the second lookup of turn 0 to the caller's own
    // id.
    EXPECT_EQ(fsuids[1], 1000);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(after, 0);
}

TEST(FilesAccessSetattr, OwnerChangesAndOthersAreRefused) {
    sandbox::make_dirs("/srv/exp");
    make_file("/srv/exp/f", 1000, 1000, 0644, "0123456789");
    exported e("/srv/exp *(rw)");
    file_ref f = e.at("/srv/exp/f");
    struct stat st {};
    nfs2_set_attributes set = no_change();
    set.mode = 0600;
    set.size = 4;
    // Times are seconds and microseconds, so 250 here must come back as 250000 nanoseconds below.
    set.mtime = {1000000000, 250};
    set.atime = {1000000001, 0};
    {
        acting_as as(user(1000, 1000));
        ASSERT_EQ(files_setattr(f, true, set, st), 0);
    }
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000001);
    nfs2_set_attributes chown_to_other = no_change();
    chown_to_other.uid = 1001;
    // From here to the end of this test `chmod` names this attribute set and hides the system
    // call.
    nfs2_set_attributes chmod = no_change();
    chmod.mode = 0666;
    nfs2_set_attributes now = no_change();
    // A microseconds value of 1000000 is out of range and is the NFS version 2 convention for "the
    // server's current time"; the 5 seconds are ignored, as the last check of this test shows.
    now.atime = {5, 1000000};
    now.mtime = {5, 1000000};
    {
        acting_as as(user(1000, 1000));
        // Giving a file away needs privilege, so even its owner gets EPERM.
        EXPECT_EQ(files_setattr(f, true, chown_to_other, st), EPERM);
    }
    {
        acting_as as(user(1001, 1001));
        EXPECT_EQ(files_setattr(f, true, chmod, st), EPERM);
        // Setting times to "now" is open to whoever may write the file, so the kernel answers
        // EACCES here and not the EPERM a mode change by a non-owner gets.
        EXPECT_EQ(files_setattr(f, true, now, st), EACCES);
    }
    {
        acting_as as(user(1000, 1000));
        ASSERT_EQ(files_setattr(f, true, now, st), 0);
        EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
    }
}

} // namespace
