// Unit tests of the login bindings (who logged in from where, for how
// long, the bound of the table) and of the saved files that keep them:
// what is read back, and which files are refused as damaged or foreign.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "auth.h"

namespace {

constexpr uint32_t kPc1 = 0x0A000001, kPc2 = 0x0A000002;
constexpr int64_t kHour = 3600;

TEST(LoginBindings, AnAddressActsOnlyForWhoLoggedInFromItWithinTheWindow)
{
    // The first member is the most entries the table may hold, the second the entries themselves.
    // Eight is ample here, so nothing in this test goes missing for lack of room.
    binding_table t{8, {}};
    binding_note(t, kPc1, "alice", 1000);
    binding_note(t, kPc2, "bob", 1000 + 5 * kHour);
    struct Case {
        const char *why;
        uint32_t address;
        const char *name;
        int64_t now;
        bool holds;
    } cases[] = {
        {"the login itself", kPc1, "alice", 1000, true},
        {"within the window", kPc1, "alice", 1000 + 12 * kHour - 1, true},
        {"the window is over", kPc1, "alice", 1000 + 12 * kHour, false},
        {"another address", kPc2, "alice", 2000, false},
        {"another user", kPc1, "bob", 2000, false},
        {"names compare exactly", kPc1, "Alice", 2000, false},
        {"a prefix is not the name", kPc1, "alic", 2000, false},
        {"no name", kPc1, nullptr, 2000, false},
        {"before the login (a clock from elsewhere)", kPc1, "alice", 999, false},
        {"the second binding", kPc2, "bob", 1000 + 16 * kHour, true},
    };
    // With a window of 43200 s, alice's login at 1000 holds up to 44199 and no longer at 44200.
    // Bob logged in five hours later, so at 1000 + 16 h his binding is 11 h old and holds: each
    // age counts from its own login.
    for (const Case &c : cases)
        EXPECT_EQ(binding_holds(t, c.address, c.name, c.now, 12 * kHour), c.holds) << c.why;

    // A new login renews the binding; it does not add a second one.
    binding_note(t, kPc1, "alice", 1000 + 11 * kHour);
    EXPECT_EQ(t.entries.size(), 2u);
    // Twenty hours after the first login but nine after the renewal: this holds only if the
    // renewal moved the time forward.
    EXPECT_TRUE(binding_holds(t, kPc1, "alice", 1000 + 20 * kHour, 12 * kHour));
    // At 1000 + 22 h bob's binding is 17 h old and goes, while alice's renewed one is 11 h old and
    // stays.
    binding_expire(t, 1000 + 22 * kHour, 12 * kHour);
    ASSERT_EQ(t.entries.size(), 1u);
    EXPECT_EQ(t.entries[0].address, kPc1);
}

TEST(LoginBindings, TheTableIsBoundedAndDropsTheOldestFirst)
{
    binding_table t{3, {}};
    binding_note(t, 1, "u1", 10);
    binding_note(t, 2, "u2", 20);
    binding_note(t, 3, "u3", 30);
    binding_note(t, 1, "u1", 40);   // renewed: now the newest
    binding_note(t, 4, "u4", 50);   // drops 2, the oldest
    ASSERT_EQ(t.entries.size(), 3u);
    // At 60 the binding made at 20 is far inside the window of an hour, so only the bound can have
    // removed it.
    EXPECT_FALSE(binding_holds(t, 2, "u2", 60, kHour));
    for (uint32_t a : {1u, 3u, 4u})
        EXPECT_TRUE(binding_holds(t, a, std::string("u").append(std::to_string(a)).c_str(), 60, kHour)) << a;

    // Names that do not fit a record are not bound; neither is an empty one.
    binding_note(t, 5, std::string(sizeof(login_binding::name), 'x').c_str(), 70);
    binding_note(t, 6, "", 70);
    EXPECT_EQ(t.entries.size(), 3u);
    EXPECT_FALSE(binding_holds(t, 6, "", 70, kHour));
}

// A private state directory per test, removed afterwards.
class SavedTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quarnd-state-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The name comes from the same descriptor that save and load use, so the tests damage the
        // very file that load reads.
        file = dir + "/" + login_bindings_file.name;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The records are made through binding_note, so they have the layout of real entries. The
    // times 100 and 200 make alice the older one, which the restore checks rely on.
    std::vector<login_binding> some_bindings()
    {
        binding_table t{8, {}};
        binding_note(t, kPc1, "alice", 100);
        binding_note(t, kPc2, "bob", 200);
        return t.entries;
    }
    // The size passed is a count of records, not of bytes.
    bool save(const std::vector<login_binding> &b)
    {
        return state_file_save(dir.c_str(), login_bindings_file, b.data(), b.size());
    }
    state_file_status load(std::vector<unsigned char> &records)
    {
        return state_file_load(dir.c_str(), login_bindings_file, records);
    }
    std::string bytes()
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Truncating an existing file keeps its owner and mode, so after a save the cases differ from
    // a good file in content alone.
    void put(const std::string &content)
    {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    }

    std::string dir, file;
};

TEST_F(SavedTables, WhatIsSavedComesBackAndTheFileIsRootOnly)
{
    std::vector<unsigned char> records;
    // A file that was never saved has a status of its own, apart from damaged and foreign.
    EXPECT_EQ(load(records), state_file_status::absent);
    ASSERT_TRUE(save(some_bindings()));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Compared with the effective user rather than 0, so that the test also runs without root.
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_FALSE(std::ifstream(file + ".new").good()) << "the temporary name is gone";

    ASSERT_EQ(load(records), state_file_status::loaded);
    binding_table back{8, {}};
    binding_restore(back, records, 300, kHour);
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_TRUE(binding_holds(back, kPc1, "alice", 300, kHour));
    EXPECT_TRUE(binding_holds(back, kPc2, "bob", 300, kHour));

    // Restored into a smaller table, or later: the oldest and the expired go.
    binding_table small{1, {}};
    // With room for one, bob (noted at 200) displaces alice (noted at 100).
    binding_restore(small, records, 300, kHour);
    ASSERT_EQ(small.entries.size(), 1u);
    EXPECT_EQ(std::string(small.entries[0].name), "bob");
    // At 3700 alice's binding is exactly 3600 s old, which is already too old, and bob's is 3500
    // s. The table held both before, so restoring must not leave the expired one behind.
    binding_restore(back, records, 100 + kHour, kHour);
    EXPECT_EQ(back.entries.size(), 1u);

    // An empty table is saved too: the file then holds no binding.
    ASSERT_TRUE(save({}));
    EXPECT_EQ(load(records), state_file_status::loaded);
    EXPECT_TRUE(records.empty());
}

TEST_F(SavedTables, DamagedFilesAreRefused)
{
    ASSERT_TRUE(save(some_bindings()));
    const std::string good = bytes();
    // The surplus record is a whole one of zero bytes, so the file still ends on a record boundary
    // and the length has to be held against the count in the header.
    struct Case {
        const char *why;
        std::string content;
    } cases[] = {
        {"cut inside the header", good.substr(0, 20)},
        {"cut inside a record", good.substr(0, good.size() - 5)},
        {"a record more than counted", good + std::string(sizeof(login_binding), '\0')},
        {"one byte of a record changed", [&] { auto s = good; s[good.size() - 3] ^= 1; return s; }()},
        {"the count changed", [&] { auto s = good; s[52] ^= 1; return s; }()},
        {"empty", ""},
    };
    for (const Case &c : cases) {
        put(c.content);
        // Starts with one byte in it, so that finding it empty proves that load cleared it.
        std::vector<unsigned char> records{1};
        EXPECT_EQ(load(records), state_file_status::damaged) << c.why;
        EXPECT_TRUE(records.empty()) << c.why;
    }
    // A file of another kind, or of another boot.
    put("QGUESSE1" + good.substr(8));
    std::vector<unsigned char> records;
    EXPECT_EQ(load(records), state_file_status::foreign);
    auto other_boot = good;
    // Byte 8 is the first one after the mark of the kind.
    other_boot[8] ^= 1;
    put(other_boot);
    // Either refusal will do here; what matters is that the records are not taken over.
    EXPECT_NE(load(records), state_file_status::loaded);
}

TEST_F(SavedTables, FilesThatOthersOwnOrMayOpenAreRefused)
{
    ASSERT_TRUE(save(some_bindings()));
    std::vector<unsigned char> records;

    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(load(records), state_file_status::foreign) << "readable by others";
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);

    ASSERT_EQ(rename(file.c_str(), (file + ".real").c_str()), 0);
    // The link leads to a good file with the right mode, so the link itself is the only ground for
    // refusal.
    ASSERT_EQ(symlink((file + ".real").c_str(), file.c_str()), 0);
    EXPECT_EQ(load(records), state_file_status::foreign) << "a symbolic link";
    ASSERT_EQ(unlink(file.c_str()), 0);
    // A blocking open of a FIFO for reading waits for a writer, and there is none: a load that did
    // this would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(load(records), state_file_status::foreign) << "not a regular file";
    ASSERT_EQ(unlink(file.c_str()), 0);
    // The good file goes back in place, so that the next refusals can only come from the directory
    // or the owner.
    ASSERT_EQ(rename((file + ".real").c_str(), file.c_str()), 0);

    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_EQ(load(records), state_file_status::foreign) << "a directory others may write";
    EXPECT_FALSE(save(some_bindings())) << "nor is anything written there";
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);

    // Giving a file to another user takes root, so this step is left out otherwise.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(file.c_str(), 12345, 0), 0);
        EXPECT_EQ(load(records), state_file_status::foreign) << "owned by another user";
    }
    // Saving again replaces whatever was there with the daemon's own file.
    ASSERT_TRUE(save(some_bindings()));
    EXPECT_EQ(load(records), state_file_status::loaded);
}

TEST_F(SavedTables, AMissingDirectoryIsMadeRootOnly)
{
    // Lies inside the test's own directory, so TearDown removes it as well. Only this last level
    // is missing; its parent exists.
    const std::string nested = dir + "/state";
    const std::vector<login_binding> b = some_bindings();
    ASSERT_TRUE(state_file_save(nested.c_str(), login_bindings_file, b.data(), b.size()));
    struct stat st {};
    ASSERT_EQ(stat(nested.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

} // namespace
