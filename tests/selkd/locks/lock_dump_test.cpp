// Unit tests of the lock dump: its text for a fixture of shares and locks,
// and the rules for the file it goes into.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lock_dump.h"
#include "lock_tables.h"
#include "lock_test_support.h"
#include "selkd_common.h"

namespace {

using Handle = std::array<unsigned char, file_handle_size>;

// Renders the current lock tables in memory through write_lock_dump, so tests can compare the
// exact text without touching the file system.
std::string dump_text()
{
    char *buf = nullptr;
    std::size_t size = 0;
    std::FILE *out = open_memstream(&buf, &size);
    write_lock_dump(out);
    // open_memstream guarantees buf and size only after a flush or close, so the stream is closed
    // before they are read. The buffer is malloc'd and must be released with free.
    std::fclose(out);
    std::string text(buf, size);
    std::free(buf);
    return text;
}

// A file that can't be opened yields an empty string, so a missing file shows up as a text
// mismatch in the caller.
std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lock tables are shared by the whole process, so they are emptied on both sides of each test
// to keep owners and remembered cookies from carrying over.
class LocksDump : public ::testing::Test {
protected:
    void SetUp() override
    {
        trace_level = 0;
        clear_lock_tables();
    }
    void TearDown() override { clear_lock_tables(); }
};

TEST_F(LocksDump, EmptyTablesAndAnOwnerWithoutEntries)
{
    EXPECT_EQ(dump_text(), "File Handles\n");
    Handle h{};
    // Unlocking something not held still returns 1 and creates the owner record, which the dump
    // then lists with no entries.
    ASSERT_EQ(process_lock_request(request_unlock, "ghost", h.data(), 0, 0, 0, 1, 1), 1);
    EXPECT_EQ(dump_text(), "  7 ghost -> NULL\nFile Handles\n");
}

TEST_F(LocksDump, FixtureMatchesTheExpectedFile)
{
    ASSERT_TRUE(load_dump_fixture([](int request, const char *owner, const unsigned char *h, int access, int mode,
                         std::uint32_t offset, std::uint32_t length, std::int32_t cookie) {
        return process_lock_request(request, owner, h, access, mode, offset, length, cookie);
    }));
    EXPECT_EQ(dump_text(), read_all(dump_fixture_expected_path()));
}

TEST_F(LocksDump, LineBreakCountsOnlyEntries)
{
    // Six shares fill 66 columns and stay on one line; a seventh breaks it.
    Handle h{};
    // The cookie changes each time because a repeat of the owner's last cookie is answered as a
    // retransmission and adds no entry.
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(process_lock_request(request_share, "s", h.data(), 1, 0, 0, 0, i), 1);
    // An owner's line names each entry by file bucket and mode; a file's line uses the owner's
    // bucket instead, here 115, the character code of "s".
    EXPECT_EQ(dump_text(), "115 s -> " + std::string() +
                               "S/  0/0 -> S/  0/0 -> S/  0/0 -> S/  0/0 -> S/  0/0 -> S/  0/0 -> NULL\n"
                               "File Handles\n"
                               "  0 0000000000000000000000000000000000000000000000000000000000000000 -> "
                               "S/115/0 -> S/115/0 -> S/115/0 -> S/115/0 -> S/115/0 -> S/115/0 -> NULL\n");
    // The count goes by entry kind, not printed width: two shares and three
    // locks make 73, and the break follows the third lock.
    clear_lock_tables();
    // The ranges 0, 1000, 2000 and 3000, each 1000 long, touch without overlapping, so all are
    // granted. Lists run newest first, so 3000 is printed before 0.
    for (std::uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(process_lock_request(request_lock, "s", h.data(), 0, 0, i * 1000, 1000, static_cast<int>(i)), 1);
    ASSERT_EQ(process_lock_request(request_share, "s", h.data(), 2, 1, 0, 0, 9), 1);
    ASSERT_EQ(process_lock_request(request_share, "s", h.data(), 2, 1, 0, 0, 10), 1);
    std::string text = dump_text();
    EXPECT_EQ(text.substr(0, text.find("File Handles")),
              "115 s -> S/  0/1 -> S/  0/1 -> L/  0/3000+1000 -> L/  0/2000+1000 -> L/  0/1000+1000 -> \n"
              "                L/  0/  0+1000 -> NULL\n");
}

class LocksDumpFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/selkd-locks-dump-XXXXXX";
        // mkdtemp writes the generated name over the X characters, so the template must be a
        // modifiable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/selklocks.dmp";
        other = dir + "/other";
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // Writes "fresh\n" through replace_dump_file; false when it refused.
    // Nothing but the dump (or what was there) is left in the directory.
    bool write_dump()
    {
        const bool written = replace_dump_file(
            path.c_str(), [](std::FILE *out, void *) { std::fputs("fresh\n", out); }, nullptr);
        // The scan runs whether or not the dump was written, so a temporary file left by a refusal
        // is caught too.
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename();
            EXPECT_TRUE(name == "selklocks.dmp" || name == "other") << "left behind: " << name;
        }
        return written;
    }

    void expect_private_dump()
    {
        // lstat examines the path itself; stat would follow a symbolic link and accept its target
        // as a regular file.
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(read_all(path), "fresh\n");
    }

    std::string dir, path, other;
};

TEST_F(LocksDumpFile, CreatedPrivate)
{
    // With no umask, the 0600 mode must come from the dump code itself. The old mask is restored
    // before the assertion, which could leave the test early.
    mode_t old = umask(0);
    bool ok = write_dump();
    umask(old);
    ASSERT_TRUE(ok);
    expect_private_dump();
}

TEST_F(LocksDumpFile, ExistingOwnFileIsTruncatedAndMadePrivate)
{
    // The old text is longer than "fresh\n", so a missing truncation would leave a visible tail.
    std::ofstream(path) << "an older and much longer dump\n";
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_TRUE(write_dump());
    expect_private_dump();
}

TEST_F(LocksDumpFile, SymbolicLinkIsNotFollowed)
{
    std::ofstream(other) << "precious\n";
    ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
    ASSERT_TRUE(write_dump());
    expect_private_dump();
    EXPECT_EQ(read_all(other), "precious\n");
}

TEST_F(LocksDumpFile, DanglingSymbolicLinkCreatesNothingThere)
{
    ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
    ASSERT_TRUE(write_dump());
    expect_private_dump();
    // The link's target must still not exist: opening the dangling link with O_CREAT would have
    // created it.
    EXPECT_NE(access(other.c_str(), F_OK), 0);
}

TEST_F(LocksDumpFile, SecondHardLinkIsNotWrittenThrough)
{
    std::ofstream(other) << "precious\n";
    // Both names now share one inode, so writing in place would change the other file as well.
    ASSERT_EQ(link(other.c_str(), path.c_str()), 0);
    ASSERT_TRUE(write_dump());
    expect_private_dump();
    EXPECT_EQ(read_all(other), "precious\n");
}

TEST_F(LocksDumpFile, FifoIsReplacedWithoutBlocking)
{
    // Opening a FIFO for writing normally waits for a reader, and there is none here, so a plain
    // open would hang the test.
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    ASSERT_TRUE(write_dump());
    expect_private_dump();
}

TEST_F(LocksDumpFile, DirectoryIsLeftAloneAndNoDumpWritten)
{
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    EXPECT_FALSE(write_dump());
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(LocksDumpFile, FileOfAnotherUserIsReplaced)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    std::ofstream(path) << "planted\n";
    ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_TRUE(write_dump());
    expect_private_dump();
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // Truncating in place would keep owner 4321; uid 0 shows that a new file took its place.
    EXPECT_EQ(st.st_uid, 0u);
}

} // namespace
