// Handles made and opened on real file systems: the same bytes after a
// rename and a restart, and ESTALE for every altered byte, a forged
// handle, a removed export and a removed file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "credentials.h"
#include "handles.h"
#include "sandbox.h"
#include "sandbox_images.h"

namespace {

struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0) close(fd);
    }
};

std::shared_ptr<export_table> table_for(const std::string &text)
{
    std::vector<std::string> messages;
    auto table = parse_exports(text, "test", messages);
    EXPECT_TRUE(messages.empty()) << messages[0];
    std::string clash;
    EXPECT_TRUE(tag_exports(*table, clash)) << clash;
    return table;
}

nfs_handle handle_of(const std::string &path, const export_entry &entry)
{
    nfs_handle h {};
    int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(make_handle(fd, entry, h), 0) << path;
    close(fd);
    return h;
}

// Opens the handle and says which inode it reached (0 on failure).
int open_inode(const nfs_handle &h, const export_table &table, ino_t &inode, const export_entry **entry_out = nullptr)
{
    const export_entry *entry = nullptr;
    int fd = -1;
    int rc = open_handle(h, table, entry, fd);
    inode = 0;
    if (rc == 0) {
        struct stat st {};
        EXPECT_EQ(fstat(fd, &st), 0);
        inode = st.st_ino;
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, O_PATH);
        close(fd);
        if (entry_out) *entry_out = entry;
    }
    return rc;
}

ino_t inode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

void use_key(unsigned char seed)
{
    unsigned char key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(seed + i);
    set_handle_key(key);
}

// Export roots on tmpfs and on an ext4 image: their kernel handles differ
// in size and kind, the rules do not.
class Handles : public testing::TestWithParam<const char *> {
protected:
    std::string root;
    void SetUp() override
    {
        use_key(1);
        root = "/srv/exp";
        if (std::string(GetParam()) != "tmpfs") {
            std::string error;
            ASSERT_TRUE(sandbox::mount_image(root, GetParam(), 32, error)) << error;
        }
        sandbox::make_dirs(root + "/dir/sub");
        sandbox::write_file(root + "/dir/file", "data");
        ASSERT_EQ(symlink("/etc/passwd", (root + "/link").c_str()), 0);
    }
};

TEST_P(Handles, EveryKindOfObjectOpensAgainAsItself) {
    auto table = table_for(root + " *(rw)");
    const export_entry &e = table->entries[0];
    for (std::string p : {root, root + "/dir", root + "/dir/sub", root + "/dir/file", root + "/link"}) {
        nfs_handle h = handle_of(p, e);
        ino_t inode = 0;
        const export_entry *entry = nullptr;
        ASSERT_EQ(open_inode(h, *table, inode, &entry), 0) << p;
        EXPECT_EQ(inode, inode_of(p)) << p;
        EXPECT_EQ(entry, &e);
        // One object, one handle.
        nfs_handle again = handle_of(p, e);
        EXPECT_EQ(std::memcmp(h.bytes, again.bytes, nfs_handle_size), 0) << p;
    }
}

TEST_P(Handles, SameBytesAfterRenameAndAfterARestartWithTheSavedKey) {
    std::string error;
    ASSERT_TRUE(load_handle_key("/var/lib/nfs2d", error)) << error;
    auto table = table_for(root + " *(rw)");
    nfs_handle file = handle_of(root + "/dir/file", table->entries[0]);
    nfs_handle dir = handle_of(root + "/dir/sub", table->entries[0]);
    ASSERT_EQ(rename((root + "/dir/file").c_str(), (root + "/renamed").c_str()), 0);
    ASSERT_EQ(rename((root + "/dir/sub").c_str(), (root + "/moved-sub").c_str()), 0);
    nfs_handle file_after = handle_of(root + "/renamed", table->entries[0]);
    EXPECT_EQ(std::memcmp(file.bytes, file_after.bytes, nfs_handle_size), 0);
    ino_t inode = 0;
    ASSERT_EQ(open_inode(file, *table, inode), 0);
    EXPECT_EQ(inode, inode_of(root + "/renamed"));
    // A restart: another key in memory, then the saved one read again, and
    // the table read afresh (new descriptors).
    use_key(99);
    table.reset();
    ASSERT_TRUE(load_handle_key("/var/lib/nfs2d", error)) << error;
    table = table_for(root + " *(rw)");
    nfs_handle file_restarted = handle_of(root + "/renamed", table->entries[0]);
    EXPECT_EQ(std::memcmp(file.bytes, file_restarted.bytes, nfs_handle_size), 0);
    ASSERT_EQ(open_inode(file, *table, inode), 0);
    EXPECT_EQ(inode, inode_of(root + "/renamed"));
    ASSERT_EQ(open_inode(dir, *table, inode), 0);
    EXPECT_EQ(inode, inode_of(root + "/moved-sub"));
}

TEST_P(Handles, EveryAlteredByteIsStale) {
    auto table = table_for(root + " *(rw)");
    nfs_handle good = handle_of(root + "/dir/file", table->entries[0]);
    ino_t inode = 0;
    ASSERT_EQ(open_inode(good, *table, inode), 0);
    for (std::size_t i = 0; i < nfs_handle_size; ++i)
        for (unsigned char flip : {0x01, 0x80, 0xFF}) {
            nfs_handle bad = good;
            bad.bytes[i] ^= flip;
            EXPECT_EQ(open_inode(bad, *table, inode), ESTALE) << "byte " << i << " ^ " << int(flip);
        }
}

TEST_P(Handles, ForgedHandlesAreStale) {
    auto table = table_for(root + " *(rw)");
    nfs_handle good = handle_of(root + "/dir/file", table->entries[0]);
    ino_t inode = 0;
    // The same file's handle made under another key.
    use_key(50);
    nfs_handle other_key = handle_of(root + "/dir/file", table->entries[0]);
    use_key(1);
    EXPECT_EQ(open_inode(other_key, *table, inode), ESTALE);
    // A neighbour's kernel handle spliced into a good handle's frame.
    nfs_handle dir = handle_of(root + "/dir", table->entries[0]);
    nfs_handle spliced = good;
    std::memcpy(spliced.bytes + 2, dir.bytes + 2, 22);
    EXPECT_EQ(open_inode(spliced, *table, inode), ESTALE);
    nfs_handle zero {};
    EXPECT_EQ(open_inode(zero, *table, inode), ESTALE);
    nfs_handle ones;
    std::memset(ones.bytes, 0xFF, sizeof ones.bytes);
    EXPECT_EQ(open_inode(ones, *table, inode), ESTALE);
}

TEST_P(Handles, RemovedFileIsStaleAlsoWhileStillOpen) {
    auto table = table_for(root + " *(rw)");
    nfs_handle file = handle_of(root + "/dir/file", table->entries[0]);
    nfs_handle sub = handle_of(root + "/dir/sub", table->entries[0]);
    // Opened once before, so that the descriptors kept for hot handles are
    // what the removal has to get past.
    ino_t inode = 0;
    ASSERT_EQ(open_inode(file, *table, inode), 0);
    ASSERT_EQ(open_inode(sub, *table, inode), 0);
    int held = open((root + "/dir/file").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    fd_closer closer{held};
    ASSERT_EQ(unlink((root + "/dir/file").c_str()), 0);
    ASSERT_EQ(rmdir((root + "/dir/sub").c_str()), 0);
    EXPECT_EQ(open_inode(file, *table, inode), ESTALE);
    EXPECT_EQ(open_inode(sub, *table, inode), ESTALE);
    // A new file at the same name has a handle of its own.
    sandbox::write_file(root + "/dir/file", "new");
    nfs_handle fresh = handle_of(root + "/dir/file", table->entries[0]);
    EXPECT_NE(std::memcmp(file.bytes, fresh.bytes, nfs_handle_size), 0);
    EXPECT_EQ(open_inode(file, *table, inode), ESTALE);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Handles, testing::Values("tmpfs", "ext4", "xfs"),
                         [](const auto &info) { return std::string(info.param); });

TEST(HandlesExports, RemovedExportIsStaleAndComesBackWhenExportedAgain) {
    use_key(3);
    sandbox::make_dirs("/srv/a/in");
    sandbox::make_dirs("/srv/b");
    auto both = table_for("/srv/a *\n/srv/b *\n");
    nfs_handle in_a = handle_of("/srv/a/in", both->entries[0]);
    ino_t inode = 0;
    const export_entry *entry = nullptr;
    ASSERT_EQ(open_inode(in_a, *both, inode, &entry), 0);
    EXPECT_EQ(entry->path, "/srv/a");
    auto only_b = table_for("/srv/b *\n");
    EXPECT_EQ(open_inode(in_a, *only_b, inode), ESTALE);
    auto again = table_for("/srv/b *\n/srv/a *(rw)\n");
    ASSERT_EQ(open_inode(in_a, *again, inode, &entry), 0);
    EXPECT_EQ(entry->path, "/srv/a");
    EXPECT_EQ(inode, inode_of("/srv/a/in"));
}

// Two exports on one file system: a handle given out under one never
// opens under the other, even with the other's tag written into it.
TEST(HandlesExports, HandleOfOneExportNeverOpensUnderAnother) {
    use_key(4);
    sandbox::make_dirs("/srv/a/in");
    sandbox::make_dirs("/srv/b");
    auto table = table_for("/srv/a *\n/srv/b *\n");
    nfs_handle in_a = handle_of("/srv/a/in", table->entries[0]);
    auto only_b = table_for("/srv/b *\n");
    nfs_handle retagged = in_a;
    retagged.bytes[0] = static_cast<unsigned char>(only_b->entries[0].tag >> 8);
    retagged.bytes[1] = static_cast<unsigned char>(only_b->entries[0].tag);
    ino_t inode = 0;
    EXPECT_EQ(open_inode(retagged, *only_b, inode), ESTALE);
    EXPECT_EQ(open_inode(in_a, *only_b, inode), ESTALE);
}

// A worker may still hold a caller's identity from its last request; a
// handle not seen lately is opened all the same (as root).
TEST(HandlesExports, OpensWhileACallersIdentityIsInForce) {
    use_key(6);
    sandbox::make_dirs("/srv/a/private");
    chmod("/srv/a/private", 0700);
    sandbox::write_file("/srv/a/private/f", "x");
    auto table = table_for("/srv/a *\n");
    nfs_handle h = handle_of("/srv/a/private/f", table->entries[0]);
    use_key(6);   // empties the cache of opened handles
    caller_identity who;
    who.uid = 1000;
    who.gid = 1000;
    ASSERT_EQ(take_credentials(who), 0);
    int direct = open("/srv/a/private/f", O_RDONLY | O_CLOEXEC);
    EXPECT_LT(direct, 0);
    if (direct >= 0) close(direct);
    ino_t inode = 0;
    ASSERT_EQ(open_inode(h, *table, inode), 0);
    EXPECT_EQ(inode, inode_of("/srv/a/private/f"));
}

// Workers open handles at once while new tables come and idle descriptors
// are let go: every open still reaches its own file.
TEST(HandlesThreads, ConcurrentOpensWhileTablesChange) {
    use_key(7);
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
        paths.push_back("/srv/t/f" + std::to_string(i));
        sandbox::write_file(paths.back(), "x");
    }
    auto table = table_for("/srv/t *\n");
    std::vector<nfs_handle> handles;
    std::vector<ino_t> inodes;
    for (const auto &p : paths) {
        handles.push_back(handle_of(p, table->entries[0]));
        inodes.push_back(inode_of(p));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                std::size_t k = static_cast<std::size_t>(i + t) % handles.size();
                ino_t inode = 0;
                if (open_inode(handles[k], *table, inode) != 0 || inode != inodes[k]) ++wrong;
            }
        });
    std::thread changer([&] {
        while (!stop.load()) {
            auto fresh = table_for("/srv/t *\n");
            handles_release_idle();
        }
    });
    for (auto &w : workers) w.join();
    stop = true;
    changer.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(HandlesExports, ObjectOnAFileSystemMountedBelowGetsNoHandle) {
    use_key(5);
    sandbox::make_dirs("/srv/top/mnt");
    ASSERT_EQ(sandbox::shell("mount -t tmpfs below /srv/top/mnt").exit(), 0);
    sandbox::write_file("/srv/top/mnt/inner", "x");
    auto table = table_for("/srv/top *\n");
    int fd = open("/srv/top/mnt/inner", O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    nfs_handle h {};
    EXPECT_EQ(make_handle(fd, table->entries[0], h), EXDEV);
    close(fd);
}

} // namespace
