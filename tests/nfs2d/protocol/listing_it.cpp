// nfs2d on the host's file systems, where version 2's 32-bit fields meet
// 64-bit values: READDIR's cookies over the directory offsets (a directory
// of 10,000 entries, listed in pieces of many sizes, gives every entry
// exactly once, on tmpfs, on an ext4 image, whose offsets are 64-bit
// hashes, and on an xfs image, also while entries come and go between
// pieces), and inode numbers above 32 bits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "protocol_support.h"
#include "sandbox.h"
#include "sandbox_images.h"

namespace {

using namespace proto;

constexpr int kEntries = 10000;

std::string name_of(int i)
{
    // Names of several lengths, so that entries take different room.
    std::string n = "entry-" + std::to_string(i);
    return n + std::string(static_cast<std::size_t>(i % 13), 'x');
}

void fill(const std::string &dir)
{
    sandbox::make_dirs(dir);
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(d, 0);
    for (int i = 0; i < kEntries; ++i) {
        int f = openat(d, name_of(i).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(f, 0) << name_of(i);
        close(f);
    }
    close(d);
}

struct Where {
    const char *name;
    const char *fstype;   // nullptr: the sandbox's tmpfs
};
void PrintTo(const Where &where, std::ostream *out) { *out << where.name; }

class Nfs2dListing : public Nfs2dTest, public ::testing::WithParamInterface<Where> {
protected:
    // The directory to fill: on tmpfs, or on an image mounted at /mnt/image
    // and exported there.
    std::string prepare()
    {
        const Where &where = GetParam();
        std::string top = kExport;
        if (where.fstype) {
            if (!sandbox::image_type_available(where.fstype)) {
                skipped = true;
                return "";
            }
            std::string error;
            top = "/mnt/image";
            // ext4 gives an inode per 16 KiB: 256 MiB hold 10,000 files.
            EXPECT_TRUE(sandbox::mount_image(top, where.fstype, 300, error)) << error;
        }
        std::string dir = top + "/big";
        fill(dir);
        start(top + " 127.0.0.1(rw,insecure,no_root_squash)\n", top);
        return dir;
    }
    bool skipped = false;
};

// Every entry exactly once, with "." and "..", for pieces from the smallest
// that holds one entry up to the largest; and the same fileids every time.
TEST_P(Nfs2dListing, EveryEntryExactlyOnceInPiecesOfAnySize)
{
    std::string dir = prepare();
    if (skipped) GTEST_SKIP() << GetParam().fstype << " cannot be made here";
    ASSERT_FALSE(HasFailure());
    auto big = nfs->lookup(root, "big");
    ASSERT_TRUE(has_status(big, nfs2::NFS_OK));

    std::map<std::string, std::uint32_t> first_ids;
    for (std::uint32_t count : {64u, 100u, 333u, 1024u, 8192u}) {
        auto listing = nfs->list(big.handle, count);
        ASSERT_TRUE(listing.answered) << "count " << count << ": " << listing.error;
        std::map<std::string, int> seen;
        std::set<std::uint32_t> cookies;
        for (const auto &e : listing.entries) {
            ++seen[e.name];
            cookies.insert(e.cookie);
        }
        int repeated = 0, missing = 0;
        for (const auto &[name, times] : seen)
            if (times > 1) ++repeated;
        for (int i = 0; i < kEntries; ++i)
            if (!seen.count(name_of(i))) ++missing;
        EXPECT_EQ(repeated, 0) << "count " << count;
        EXPECT_EQ(missing, 0) << "count " << count;
        EXPECT_EQ(seen["."], 1) << "count " << count;
        EXPECT_EQ(seen[".."], 1) << "count " << count;
        EXPECT_EQ(listing.entries.size(), static_cast<std::size_t>(kEntries + 2)) << "count " << count;
        EXPECT_EQ(cookies.size(), listing.entries.size()) << "count " << count << ": cookies repeat";
        if (count == 64u) {
            EXPECT_GT(listing.calls, 1000u);
        }
        for (const auto &e : listing.entries) {
            auto [at, fresh] = first_ids.emplace(e.name, e.fileid);
            if (!fresh) {
                EXPECT_EQ(at->second, e.fileid) << e.name;
            }
        }
    }
    // A piece too small for any entry is no listing of nothing forever.
    auto tiny = nfs->readdir(big.handle, 0, 8);
    ASSERT_TRUE(tiny.answered) << tiny.error;
    EXPECT_FALSE(tiny.status == nfs2::NFS_OK && tiny.entries.empty() && tiny.eof);
}

// Entries removed and added between pieces never make the others repeat or
// go missing; the ones added or removed may show or not, at most once.
TEST_P(Nfs2dListing, ChangesBetweenPiecesLoseAndRepeatNothing)
{
    std::string dir = prepare();
    if (skipped) GTEST_SKIP() << GetParam().fstype << " cannot be made here";
    ASSERT_FALSE(HasFailure());
    auto big = nfs->lookup(root, "big");
    ASSERT_TRUE(has_status(big, nfs2::NFS_OK));

    std::map<std::string, int> seen;
    std::set<std::string> removed, added;
    std::uint32_t cookie = 0;
    int pieces = 0, next_removal = kEntries - 1;
    for (bool eof = false; !eof && pieces < 20000; ++pieces) {
        auto piece = nfs->readdir(big.handle, cookie, 700);
        ASSERT_TRUE(has_status(piece, nfs2::NFS_OK)) << "piece " << pieces;
        for (const auto &e : piece.entries) ++seen[e.name];
        eof = piece.eof;
        if (eof) break;
        ASSERT_FALSE(piece.entries.empty());
        cookie = piece.entries.back().cookie;
        // Remove one not yet seen (from the end of the numbering, whose
        // place in the directory order is anywhere), add one.
        while (next_removal >= 0 && seen.count(name_of(next_removal))) --next_removal;
        if (next_removal >= 0 && pieces % 2 == 0) {
            std::string gone = name_of(next_removal--);
            ASSERT_EQ(unlink((dir + "/" + gone).c_str()), 0);
            removed.insert(gone);
        }
        if (pieces % 2 == 1) {
            std::string fresh = "added-" + std::to_string(pieces);
            sandbox::write_file(dir + "/" + fresh, "");
            added.insert(fresh);
        }
        // Through the server as well.
        if (pieces % 50 == 25) {
            std::string fresh = "created-" + std::to_string(pieces);
            ASSERT_TRUE(nfs->create(big.handle, fresh).ok());
            added.insert(fresh);
        }
    }
    int repeated = 0, missing = 0;
    std::string examples;
    for (const auto &[name, times] : seen)
        if (times > 1) {
            if (++repeated < 5) examples += " repeated " + name;
        }
    for (int i = 0; i < kEntries; ++i)
        if (!removed.count(name_of(i)) && !seen.count(name_of(i))) {
            if (++missing < 5) examples += " missing " + name_of(i);
        }
    EXPECT_EQ(repeated, 0) << examples;
    EXPECT_EQ(missing, 0) << examples;
    EXPECT_GT(removed.size(), 50u);
    EXPECT_GT(added.size(), 50u);
}

// ext4's hash offsets go through the daemon's bounded cookie table: eight
// listings at once of directories holding together more entries than the
// table, interleaved piece by piece, each give every entry exactly once.
TEST(Nfs2dListingAtOnce, MoreEntriesThanTheCookieTableOnExt4)
{
    if (!sandbox::image_type_available("ext4")) GTEST_SKIP() << "ext4 cannot be made here";
    std::string error;
    // An inode per 16 KiB: 1.5 GiB hold the 72,000 files.
    ASSERT_TRUE(sandbox::mount_image("/mnt/image", "ext4", 1536, error)) << error;
    constexpr int kDirs = 8, kEach = 9000;
    for (int d = 0; d < kDirs; ++d) {
        std::string dir = "/mnt/image/d" + std::to_string(d);
        sandbox::make_dirs(dir);
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < kEach; ++i) {
            int f = openat(fd, ("n" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(f, 0);
            close(f);
        }
        close(fd);
    }
    nfs2d_test::Daemon daemon = nfs2d_test::start("/mnt/image 127.0.0.1(rw,insecure,no_root_squash)\n");
    ASSERT_TRUE(daemon.running()) << daemon.output();
    nfs2::MountClient mount;
    ASSERT_TRUE(mount.connect("127.0.0.1", daemon.mount_tcp_port)) << mount.error();
    auto top = mount.mnt("/mnt/image");
    ASSERT_TRUE(has_status(top, 0));
    nfs2::NfsClient nfs;
    ASSERT_TRUE(nfs.connect("127.0.0.1", daemon.nfs_tcp_port)) << nfs.error();

    struct Walk {
        Handle dir{};
        std::uint32_t cookie = 0;
        bool done = false;
        std::map<std::string, int> seen;
    } walks[kDirs];
    for (int d = 0; d < kDirs; ++d) {
        auto found = nfs.lookup(top.handle, "d" + std::to_string(d));
        ASSERT_TRUE(found.ok());
        walks[d].dir = found.handle;
    }
    for (int busy = kDirs, round = 0; busy > 0 && round < 100000; ++round) {
        busy = 0;
        for (Walk &w : walks) {
            if (w.done) continue;
            ++busy;
            auto piece = nfs.readdir(w.dir, w.cookie, 1024);
            ASSERT_TRUE(has_status(piece, nfs2::NFS_OK)) << "round " << round;
            for (const auto &e : piece.entries) ++w.seen[e.name];
            w.done = piece.eof;
            if (!w.done) {
                ASSERT_FALSE(piece.entries.empty());
                w.cookie = piece.entries.back().cookie;
            }
        }
    }
    for (int d = 0; d < kDirs; ++d) {
        const Walk &w = walks[d];
        EXPECT_TRUE(w.done) << "d" << d;
        int repeated = 0, missing = 0;
        for (const auto &[name, times] : w.seen) repeated += times > 1;
        for (int i = 0; i < kEach; ++i) missing += w.seen.count("n" + std::to_string(i)) == 0;
        EXPECT_EQ(repeated, 0) << "d" << d;
        EXPECT_EQ(missing, 0) << "d" << d;
    }
    EXPECT_TRUE(nfs2d_test::stop(daemon)) << daemon.output();
}

INSTANTIATE_TEST_SUITE_P(OnFileSystems, Nfs2dListing,
                         ::testing::Values(Where{"tmpfs", nullptr}, Where{"ext4", "ext4"}, Where{"xfs", "xfs"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Inode numbers above 32 bits (xfs puts them there on a file system of
// several TiB: a sparse image) are folded, high half XOR low half, the
// same in every answer.
TEST(Nfs2dWideInodes, InodeNumbersAbove32BitsAreFolded)
{
    using namespace proto;
    if (!sandbox::image_type_available("xfs")) GTEST_SKIP() << "xfs cannot be made here";
    std::string error;
    ASSERT_TRUE(sandbox::mount_image("/mnt/wide", "xfs", 4u * 1024 * 1024, error)) << error;
    // Directories spread over the allocation groups; keep the first whose
    // inode number passes 32 bits.
    std::string wide_dir;
    for (int i = 0; i < 64 && wide_dir.empty(); ++i) {
        std::string dir = "/mnt/wide/d" + std::to_string(i);
        sandbox::make_dirs(dir);
        struct stat st {};
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        if (st.st_ino > 0xFFFFFFFFull) wide_dir = dir;
    }
    if (wide_dir.empty()) GTEST_SKIP() << "no inode number above 32 bits was given";
    sandbox::write_file(wide_dir + "/file", "wide\n");
    struct stat dir_st {}, file_st {};
    ASSERT_EQ(stat(wide_dir.c_str(), &dir_st), 0);
    ASSERT_EQ(stat((wide_dir + "/file").c_str(), &file_st), 0);
    auto fold = [](ino_t ino) {
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(ino) >> 32) ^ (ino & 0xFFFFFFFFu));
    };

    nfs2d_test::Daemon daemon = nfs2d_test::start("/mnt/wide 127.0.0.1(rw,insecure,no_root_squash)\n");
    ASSERT_TRUE(daemon.running()) << daemon.output();
    nfs2::MountClient mount;
    ASSERT_TRUE(mount.connect("127.0.0.1", daemon.mount_tcp_port)) << mount.error();
    auto top = mount.mnt("/mnt/wide");
    ASSERT_TRUE(has_status(top, 0));
    nfs2::NfsClient nfs;
    ASSERT_TRUE(nfs.connect("127.0.0.1", daemon.nfs_tcp_port)) << nfs.error();
    auto dir = nfs.lookup(top.handle, wide_dir.substr(std::string("/mnt/wide/").size()));
    ASSERT_TRUE(has_status(dir, nfs2::NFS_OK));
    EXPECT_EQ(dir.attributes.fileid, fold(dir_st.st_ino));
    auto file = nfs.lookup(dir.handle, "file");
    ASSERT_TRUE(has_status(file, nfs2::NFS_OK));
    EXPECT_EQ(file.attributes.fileid, fold(file_st.st_ino));
    EXPECT_EQ(nfs.getattr(file.handle).attributes.fileid, fold(file_st.st_ino));
    auto listing = nfs.list(dir.handle, 4096);
    ASSERT_TRUE(listing.answered) << listing.error;
    bool listed = false;
    for (const auto &e : listing.entries)
        if (e.name == "file") {
            listed = true;
            EXPECT_EQ(e.fileid, fold(file_st.st_ino));
        }
    EXPECT_TRUE(listed);
    auto read = nfs.read(file.handle, 0, 100);
    ASSERT_TRUE(has_status(read, nfs2::NFS_OK));
    EXPECT_EQ(std::string(read.data.begin(), read.data.end()), "wide\n");
    EXPECT_TRUE(nfs2d_test::stop(daemon)) << daemon.output();
}

} // namespace
