// What version 2 cannot express: a sparse file above 4 GiB - 1 reports
// 4 GiB - 1, a write ending past it answers EFBIG, and transfers stop at
// 8,192 bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "files_fixture.h"
#include "sandbox.h"

namespace {

using files_test::exported;
using files_test::user;

TEST(FilesSizes, LargeSparseFileIsClampedAndWritesPastTheEndAreRefused) {
    sandbox::make_dirs("/srv/exp");
    int fd = open("/srv/exp/big", O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 5ll << 30), 0);
    close(fd);
    exported e("/srv/exp *(rw,no_root_squash)");
    file_ref big = e.at("/srv/exp/big");
    acting_as as(user(0, 0));
    struct stat st {};
    ASSERT_EQ(files_getattr(big, st), 0);
    EXPECT_EQ(st.st_size, 5ll << 30);
    EXPECT_EQ(v2_attributes(st).size, 0xFFFFFFFFu);
    std::vector<unsigned char> data(8192, 'z');
    // The largest size is 4 GiB - 1 bytes: the last byte is at 4 GiB - 2.
    const std::uint32_t last = 0xFFFFFFFFu;
    EXPECT_EQ(files_write(big, true, last - 8192, data.data(), 8192, st), 0);
    EXPECT_EQ(files_write(big, true, last - 8192, data.data(), 8192 + 1, st), EINVAL);
    EXPECT_EQ(files_write(big, true, last - 8191, data.data(), 8192, st), EFBIG);
    EXPECT_EQ(files_write(big, true, last, data.data(), 1, st), EFBIG);
    EXPECT_EQ(files_write(big, true, last - 1, data.data(), 1, st), 0);
    // A fresh file grows to 4 GiB - 1 exactly and no further.
    sandbox::write_file("/srv/exp/edge", "");
    file_ref edge = e.at("/srv/exp/edge");
    ASSERT_EQ(files_write(edge, true, last - 11, data.data(), 10, st), 0);
    EXPECT_EQ(st.st_size, 0xFFFFFFFFll - 1);
    ASSERT_EQ(files_write(edge, true, last - 1, data.data(), 1, st), 0);
    EXPECT_EQ(st.st_size, 0xFFFFFFFFll);
    EXPECT_EQ(v2_attributes(st).size, 0xFFFFFFFFu);
    EXPECT_EQ(files_write(edge, true, last, data.data(), 1, st), EFBIG);
    // Reads stop at 8,192 bytes and at the end of the file.
    std::vector<unsigned char> in(20000);
    std::size_t got = 0;
    ASSERT_EQ(files_read(big, last - 8192, 20000, in.data(), got, st), 0);
    EXPECT_EQ(got, 8192u);
    EXPECT_EQ(in[0], 'z');
    ASSERT_EQ(files_read(edge, last - 5, 8192, in.data(), got, st), 0);
    EXPECT_EQ(got, 5u);
    ASSERT_EQ(files_read(edge, last, 8192, in.data(), got, st), 0);
    EXPECT_EQ(got, 0u);
}

TEST(FilesSizes, ReadAndWriteOfDirectoriesAreRefused) {
    sandbox::make_dirs("/srv/exp/d");
    exported e("/srv/exp *(rw,no_root_squash)");
    acting_as as(user(0, 0));
    unsigned char data[16] = {};
    std::size_t got = 0;
    struct stat st {};
    EXPECT_EQ(files_read(e.at("/srv/exp/d"), 0, 16, data, got, st), EISDIR);
    EXPECT_EQ(files_write(e.at("/srv/exp/d"), true, 0, data, 16, st), EISDIR);
}

} // namespace
