// Directory listings in pieces: 10,000 entries, every one exactly once for
// pieces of every size, on tmpfs (small offsets) and on ext4 and xfs images
// (ext4's 64-bit hash offsets), also while entries come and go between
// pieces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "files_fixture.h"
#include "sandbox.h"
#include "sandbox_images.h"

namespace {

using files_test::exported;
using files_test::user;

// Lists directories through files_readdir piece by piece and compares the names with those the
// test created. The loops follow one pattern: start at cookie 0, pass an empty vector, continue
// from the cookie of the last entry received, and stop once `end` is set. Names are counted in a
// map, so a skipped entry is absent and a repeated one has a count of 2. The image is mounted
// before the directory is filled, because a mount hides whatever was under it.
constexpr int entry_count = 10000;

// Names run from "entry-0" to "entry-9999", so their lengths differ and pieces of one size do not
// all hold the same number of entries.
std::string name_of(int i) { return "entry-" + std::to_string(i); }

void fill(const std::string &dir)
{
    for (int i = 0; i < entry_count; ++i) {
        int fd = open((dir + "/" + name_of(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Closed at once, as ten thousand open files could exceed the descriptor limit.
        close(fd);
    }
}

// `count` is the size limit passed to files_readdir for one piece, not a number of entries.
struct ListingCase {
    const char *fstype;
    std::uint32_t count;
};

void PrintTo(const ListingCase &c, std::ostream *out) { *out << c.fstype << " count " << c.count; }

class FilesListing : public testing::TestWithParam<ListingCase> {
protected:
    std::string dir = "/srv/list";
    // A fatal failure in here, fill's included, makes GoogleTest skip the test body, so no listing
    // runs on a half-built directory.
    void SetUp() override
    {
        if (std::string(GetParam().fstype) != "tmpfs") {
            std::string error;
            ASSERT_TRUE(sandbox::mount_image(dir, GetParam().fstype, 300, error)) << error;
        }
        sandbox::make_dirs(dir + "/big");
        fill(dir + "/big");
    }
};

TEST_P(FilesListing, EveryEntryExactlyOnceInPiecesOfThisSize) {
    exported e(dir + " *(rw)");
    file_ref big = e.at(dir + "/big");
    acting_as as(user(1000, 1000));
    std::map<std::string, int> seen;
    std::uint32_t cookie = 0;
    bool end = false;
    int calls = 0;
    bool large_cookie = false;
    while (!end) {
        std::vector<dir_entry> entries;
        ASSERT_EQ(files_readdir(big, cookie, GetParam().count, entries, end), 0) << "after " << calls << " calls";
        // An empty piece without `end` would leave the cookie where it was, and the loop would ask
        // the same question again.
        ASSERT_TRUE(end || !entries.empty());
        for (const auto &d : entries) {
            ++seen[d.name];
            // The top bit marks a cookie that stands for an entry of the cookie table and is not
            // the directory offset itself.
            large_cookie = large_cookie || (d.cookie & 0x80000000u);
        }
        if (!entries.empty()) cookie = entries.back().cookie;
        // Each piece brings at least one entry, so a correct listing takes at most 10003 calls;
        // 30000 stops one that goes round in circles.
        ASSERT_LT(++calls, 3 * entry_count) << "the listing does not end";
    }
    // The 2 are "." and "..". With the size, the counts and the name check below, the listing must
    // match the directory exactly.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(entry_count + 2));
    for (const auto &[name, times] : seen) EXPECT_EQ(times, 1) << name;
    for (int i = 0; i < entry_count; ++i) EXPECT_EQ(seen.count(name_of(i)), 1u) << name_of(i);
    EXPECT_EQ(seen.count("."), 1u);
    EXPECT_EQ(seen.count(".."), 1u);
    // ext4 gives 64-bit offsets: the table's cookies were used.
    if (std::string(GetParam().fstype) == "ext4") {
        // A 64-bit offset does not fit the 32-bit cookie, so at least one has to go through the
        // table.
        EXPECT_TRUE(large_cookie);
    }
}

TEST_P(FilesListing, EntriesAddedAndRemovedBetweenPiecesDisturbNoOther) {
    exported e(dir + " *(rw)");
    file_ref big = e.at(dir + "/big");
    acting_as as(user(0, 0));
    // Seeded with the piece size, so a failing case picks the same victims when run again.
    std::mt19937 random(GetParam().count);
    std::set<std::string> removed, added;
    std::map<std::string, int> seen;
    std::uint32_t cookie = 0;
    bool end = false;
    int next_new = 0;
    while (!end) {
        std::vector<dir_entry> entries;
        ASSERT_EQ(files_readdir(big, cookie, GetParam().count, entries, end), 0);
        for (const auto &d : entries) ++seen[d.name];
        if (!entries.empty()) cookie = entries.back().cookie;
        // Between pieces: three old entries go (seen or not), three new come.
        for (int k = 0; k < 3; ++k) {
            std::string victim = name_of(static_cast<int>(random() % entry_count));
            // insert reports false for a victim drawn before, so each name is unlinked once.
            // Changes are made directly on disk, as another process would make them.
            if (removed.insert(victim).second) unlink((dir + "/big/" + victim).c_str());
            // The number only grows, so no new name is used twice and a count of 2 can only mean a
            // repeated entry.
            std::string fresh = "new-" + std::to_string(next_new++);
            int fd = open((dir + "/big/" + fresh).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
            added.insert(fresh);
        }
    }
    for (const auto &[name, times] : seen) EXPECT_EQ(times, 1) << name;
    for (int i = 0; i < entry_count; ++i) {
        std::string n = name_of(i);
        // Only entries that were there throughout must appear. A removed one may have been listed
        // before it went, and a new one may or may not turn up, but neither may come twice.
        if (!removed.count(n)) {
            EXPECT_EQ(seen.count(n), 1u) << n << " went missing";
        }
    }
}

// The case name joins both fields, as in "tmpfs_64"; GoogleTest requires these to be unique.
INSTANTIATE_TEST_SUITE_P(Pieces, FilesListing, testing::Values(
    ListingCase{"tmpfs", 64}, ListingCase{"tmpfs", 333}, ListingCase{"tmpfs", 1024}, ListingCase{"tmpfs", 8192},
    ListingCase{"ext4", 64}, ListingCase{"ext4", 333}, ListingCase{"ext4", 1024}, ListingCase{"ext4", 8192},
    ListingCase{"xfs", 100}, ListingCase{"xfs", 4096}),
    [](const auto &info) { return std::string(info.param.fstype) + "_" + std::to_string(info.param.count); });

class FilesListingCookies : public testing::TestWithParam<const char *> {};

TEST_P(FilesListingCookies, AnyEntrysCookieResumesRightAfterIt) {
    std::string dir = "/srv/c";
    if (std::string(GetParam()) != "tmpfs") {
        std::string error;
        ASSERT_TRUE(sandbox::mount_image(dir, GetParam(), 64, error)) << error;
    }
    sandbox::make_dirs(dir + "/d");
    sandbox::make_dirs(dir + "/other");
    for (int i = 0; i < 50; ++i) sandbox::write_file(dir + "/d/f" + std::to_string(i), "");
    exported e(dir + " *");
    file_ref d = e.at(dir + "/d");
    acting_as as(user(0, 0));
    std::vector<dir_entry> all;
    bool end = false;
    ASSERT_EQ(files_readdir(d, 0, 8192, all, end), 0);
    ASSERT_TRUE(end);
    // The 50 files plus "." and "..", all in one piece, are the reference order for the resumed
    // listings below.
    ASSERT_EQ(all.size(), 52u);
    // Stops one short of the end, because front() needs an entry to follow. For k = 0 the rest
    // must hold 51 entries, for k = 50 just one; the last cookie is checked separately.
    for (std::size_t k = 0; k + 1 < all.size(); ++k) {
        std::vector<dir_entry> rest;
        ASSERT_EQ(files_readdir(d, all[k].cookie, 8192, rest, end), 0);
        ASSERT_EQ(rest.size(), all.size() - k - 1) << k;
        EXPECT_EQ(rest.front().name, all[k + 1].name);
        EXPECT_TRUE(end);
    }
    std::vector<dir_entry> none;
    ASSERT_EQ(files_readdir(d, all.back().cookie, 8192, none, end), 0);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(end);
    // Too small a count for a single entry.
    EXPECT_EQ(files_readdir(d, 0, 16, none, end), EINVAL);
    // A table cookie shown for another directory is refused.
    for (const auto &entry : all)
        if (entry.cookie & 0x80000000u) {
            // The cookie is valid for d, so EINVAL shows that it is tied to its directory. One
            // such cookie is enough; if no entry has the top bit, nothing is checked here.
            EXPECT_EQ(files_readdir(e.at(dir + "/other"), entry.cookie, 8192, none, end), EINVAL);
            break;
        }
    // A file is not listed.
    sandbox::write_file(dir + "/plain", "");
    EXPECT_EQ(files_readdir(e.at(dir + "/plain"), 0, 8192, none, end), ENOTDIR);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FilesListingCookies, testing::Values("tmpfs", "ext4"),
                         [](const auto &info) { return std::string(info.param); });

// Workers list one directory at once, each in its own pieces: the cookie
// table and the directory's kept descriptors are shared, the listings not.
TEST(FilesListingThreads, ConcurrentListingsEachSeeEveryEntryOnce) {
    std::string dir = "/srv/conc";
    std::string error;
    ASSERT_TRUE(sandbox::mount_image(dir, "ext4", 64, error)) << error;
    sandbox::make_dirs(dir + "/d");
    for (int i = 0; i < 1500; ++i) sandbox::write_file(dir + "/d/" + name_of(i), "");
    exported e(dir + " *(rw)");
    file_ref d = e.at(dir + "/d");
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t)
        workers.emplace_back([&, t] {
            // Users 1000 and 1001 alternate, so each has three workers: some share a caller and
            // some do not.
            acting_as as(user(1000 + static_cast<uid_t>(t % 2), 1000));
            for (int round = 0; round < 3; ++round) {
                std::map<std::string, int> seen;
                std::uint32_t cookie = 0;
                bool end = false;
                while (!end) {
                    std::vector<dir_entry> entries;
                    // Piece sizes run from 200 to 950, so the workers stop and resume at different
                    // entries.
                    if (files_readdir(d, cookie, 200 + 150 * static_cast<std::uint32_t>(t), entries, end) != 0) {
                        ++wrong;
                        // After an error there is no cookie to go on from, so the worker gives up
                        // instead of looping.
                        return;
                    }
                    for (const auto &x : entries) ++seen[x.name];
                    if (!entries.empty()) cookie = entries.back().cookie;
                }
                // 1500 files plus "." and "..".
                if (seen.size() != 1502) ++wrong;
                for (const auto &[name, times] : seen)
                    if (times != 1) ++wrong;
            }
        });
    for (auto &w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Reading a directory needs read permission as the caller.
TEST(FilesListingAccess, UnreadableDirectoryIsRefused) {
    sandbox::make_dirs("/srv/exp/closed");
    // Mode 0711 lets others pass through the directory but not read its names.
    chmod("/srv/exp/closed", 0711);
    exported e("/srv/exp *(rw)");
    acting_as as(user(1000, 1000));
    std::vector<dir_entry> entries;
    bool end = false;
    EXPECT_EQ(files_readdir(e.at("/srv/exp/closed"), 0, 8192, entries, end), EACCES);
    // The same caller may list the parent, so the refusal above comes from the closed directory's
    // mode alone.
    EXPECT_EQ(files_readdir(e.root(), 0, 8192, entries, end), 0);
}

} // namespace
