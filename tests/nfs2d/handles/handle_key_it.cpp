// The handles' key file: made once, 0600 in a 0700 directory, kept across
// starts, and refused when it or its directory is not root's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "handles.h"
#include "sandbox.h"

namespace {

// Checks how the key file is created, kept and refused, by calling load_handle_key on state
// directories in a sandbox. One test follows a good directory through two loads and compares the
// stored bytes. The other runs once per KeyRefusal: a shell command prepares a single fault, then
// the load must fail with an error that names it. mode_of uses lstat, so a link in place of a file
// would show its own mode.
mode_t mode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(HandleKey, MadeAtFirstStartRootsAloneAndKeptAfterwards) {
    std::string error;
    // The load must create the directory itself, so it may not exist beforehand.
    ASSERT_FALSE(sandbox::exists("/var/lib/nfs2d-test"));
    ASSERT_TRUE(load_handle_key("/var/lib/nfs2d-test", error)) << error;
    EXPECT_EQ(mode_of("/var/lib/nfs2d-test"), 0700u);
    EXPECT_EQ(mode_of("/var/lib/nfs2d-test/key"), 0600u);
    auto first = sandbox::read_file("/var/lib/nfs2d-test/key");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 16u);
    // No file of this name may stay beside the key once the load is done.
    EXPECT_FALSE(sandbox::exists("/var/lib/nfs2d-test/key.new"));
    ASSERT_TRUE(load_handle_key("/var/lib/nfs2d-test", error)) << error;
    // The second load must read the stored key, not write a new one, so the bytes stay equal.
    EXPECT_EQ(sandbox::read_file("/var/lib/nfs2d-test/key"), first);
    // Another state directory gets another key.
    ASSERT_TRUE(load_handle_key("/var/lib/nfs2d-other", error)) << error;
    EXPECT_NE(sandbox::read_file("/var/lib/nfs2d-other/key"), first);
}

struct KeyRefusal {
    const char *name;
    const char *setup;        // shell commands run before loading /srv/state
    const char *message;      // part of the error
    // Cases that leave this out load /srv/state; only parent_missing names another path.
    const char *dir = "/srv/state";
};

// GoogleTest finds this function by the argument's type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const KeyRefusal &c, std::ostream *out) { *out << c.name; }

class HandleKeyRefused : public testing::TestWithParam<KeyRefusal> {};

TEST_P(HandleKeyRefused, WithOneClearMessage) {
    const KeyRefusal &c = GetParam();
    // A setup that fails ends the test here, so its failure cannot pass for a refusal by the load.
    ASSERT_EQ(sandbox::shell(c.setup).exit(), 0) << c.setup;
    std::string error;
    EXPECT_FALSE(load_handle_key(c.dir, error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
}

// The faults of the key all sit in a directory of mode 0700, so that the directory gives no other
// reason to refuse. In parent_missing the command "true" does nothing, which leaves /srv/none
// absent. The names become part of the test names and must be unique, with only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, HandleKeyRefused, testing::Values(
    KeyRefusal{"key_readable_by_others", "mkdir -m 700 /srv/state && head -c 16 /dev/urandom > /srv/state/key && chmod 644 /srv/state/key",
               "/srv/state/key has mode 0644"},
    KeyRefusal{"key_of_another_user", "mkdir -m 700 /srv/state && head -c 16 /dev/urandom > /srv/state/key && chmod 600 /srv/state/key && chown 1000 /srv/state/key",
               "/srv/state/key is not owned by the daemon's user"},
    KeyRefusal{"key_is_a_link", "mkdir -m 700 /srv/state && head -c 16 /dev/urandom > /srv/real-key && chmod 600 /srv/real-key && ln -s /srv/real-key /srv/state/key",
               "/srv/state/key is a symbolic link"},
    KeyRefusal{"key_is_short", "mkdir -m 700 /srv/state && head -c 8 /dev/urandom > /srv/state/key && chmod 600 /srv/state/key",
               "/srv/state/key is not 16 bytes long"},
    KeyRefusal{"key_is_a_directory", "mkdir -m 700 /srv/state && mkdir -m 700 /srv/state/key",
               "/srv/state/key is not a regular file"},
    KeyRefusal{"directory_writable_by_others", "mkdir -m 777 /srv/state",
               "/srv/state has mode 0777"},
    KeyRefusal{"directory_of_another_user", "mkdir -m 700 /srv/state && chown 1000 /srv/state",
               "/srv/state is not owned by the daemon's user"},
    KeyRefusal{"directory_is_a_link", "mkdir -m 700 /srv/real && ln -s /srv/real /srv/state",
               "the state directory /srv/state is a symbolic link"},
    KeyRefusal{"parent_missing", "true", "cannot create the state directory /srv/none/state", "/srv/none/state"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
