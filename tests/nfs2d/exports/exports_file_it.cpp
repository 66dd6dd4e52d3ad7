// The exports file read from disk, host names resolved when it is read, and
// a path through a symbolic link refused, inside the sandbox.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "exports.h"
#include "sandbox.h"

namespace {

// Runs read_exports and parse_exports against real directories, links and a hosts file that the
// tests prepare through the sandbox helpers, then checks the returned table, the messages and the
// error text. Directories are made before the parse, because a path that does not exist is
// reported instead of becoming an entry. A faulty line adds to the messages and leaves the rest of
// the table usable, while an unreadable file gives no table at all. Addresses from v4 play the
// calling peer when options_for is asked about an entry.
sockaddr_in v4(const char *address)
{
    sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_port = htons(700);
    inet_pton(AF_INET, address, &in.sin_addr);
    return in;
}

TEST(ExportsFile, ReadsTheFileReportsFaultsAndResolvesHostNames) {
    sandbox::make_dirs("/srv/pub");
    sandbox::make_dirs("/export/home");
    // The second address carries two names: the exports below use pc2.lan on one line and pc2 on
    // another, and both must lead to 10.20.30.41.
    sandbox::append_file("/etc/hosts", "10.20.30.40\tpc1\n10.20.30.41\tpc2 pc2.lan\n");
    sandbox::write_file("/etc/nfs2d.exports",
                        "# PCs' shares\n"
                        "/srv/pub pc1(rw) pc2.lan(ro)\n"
                        "/export/home nosuchpc(rw)\n"
                        "/export/home pc2(rw,no_root_squash)\n");
    std::vector<std::string> messages;
    std::string error;
    auto table = read_exports("/etc/nfs2d.exports", messages, error);
    ASSERT_TRUE(table) << error;
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "/etc/nfs2d.exports:3: host name does not resolve: 'nosuchpc'");
    ASSERT_EQ(table->entries.size(), 2u);
    const export_entry &pub = table->entries[0];
    EXPECT_EQ(pub.clients[0].kind, client_kind::host);
    EXPECT_EQ(pub.clients[0].word, "pc1");
    sockaddr_in a = v4("10.20.30.40"), b = v4("10.20.30.41"), c = v4("10.20.30.42");
    const export_options *o = options_for(pub, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->read_write);
    o = options_for(pub, reinterpret_cast<sockaddr *>(&b), sizeof b);
    ASSERT_NE(o, nullptr);
    EXPECT_FALSE(o->read_write);
    EXPECT_EQ(options_for(pub, reinterpret_cast<sockaddr *>(&c), sizeof c), nullptr);
    // A host name is resolved when the file is read, not when a call comes.
    sandbox::write_file("/etc/hosts", "127.0.0.1\tlocalhost\n");
    EXPECT_NE(options_for(pub, reinterpret_cast<sockaddr *>(&a), sizeof a), nullptr);
    EXPECT_EQ(table->entries[1].path, "/export/home");
    EXPECT_EQ(table->entries[1].clients[0].options.squash, squash_mode::none);
}

TEST(ExportsFile, MissingFileIsOneClearError) {
    std::vector<std::string> messages;
    std::string error;
    EXPECT_EQ(read_exports("/etc/no-such.exports", messages, error), nullptr);
    EXPECT_EQ(error, "cannot read the exports file /etc/no-such.exports: No such file or directory");
}

TEST(ExportsFile, SymbolicLinkAnywhereInTheExportPathIsRefused) {
    sandbox::make_dirs("/srv/real/below");
    ASSERT_EQ(symlink("/srv/real", "/srv/alias"), 0);
    // Here the link is the last component and leads to a real directory; in the alias path above
    // it sits in the middle. Both positions have to be caught.
    ASSERT_EQ(symlink("/etc", "/srv/real/etc-link"), 0);
    std::vector<std::string> messages;
    auto table = parse_exports("/srv/alias/below *\n/srv/real/etc-link *\n/srv/real/below *\n", "f", messages);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "f:1: symbolic link in the path: '/srv/alias/below'");
    EXPECT_EQ(messages[1], "f:2: symbolic link in the path: '/srv/real/etc-link'");
    // The directory behind /srv/alias/below is accepted once it is named by its real path, so the
    // refusal concerns the route and not the target.
    ASSERT_EQ(table->entries.size(), 1u);
    EXPECT_EQ(table->entries[0].path, "/srv/real/below");
}

// The sandbox's /var is an overlay mounted without nfs_export: no kernel
// handles there, so no export either.
TEST(ExportsFile, FileSystemWithoutHandlesIsRefused) {
    sandbox::make_dirs("/var/tmp/share");
    sandbox::make_dirs("/srv/share");
    std::vector<std::string> messages;
    auto table = parse_exports("/var/tmp/share *\n/srv/share *\n", "f", messages);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "f:1: the file system gives no file handles: '/var/tmp/share'");
    ASSERT_EQ(table->entries.size(), 1u);
    EXPECT_EQ(table->entries[0].path, "/srv/share");
}

TEST(ExportsFile, RootDescriptorsCloseWithTheTable) {
    sandbox::make_dirs("/srv/a");
    std::vector<std::string> messages;
    int fd = -1;
    {
        auto table = parse_exports("/srv/a *", "f", messages);
        ASSERT_EQ(table->entries.size(), 1u);
        // The number is copied out because the table, and the entry with it, is gone after the
        // block.
        fd = table->entries[0].root_fd;
        // F_GETFD returns the descriptor's flags, so equality shows both that it is open and that
        // it will not survive an exec.
        EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
    }
    // Failure means the number is no longer open. Nothing may open a descriptor between the end of
    // the block and this call, or the number could be in use again.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

} // namespace
