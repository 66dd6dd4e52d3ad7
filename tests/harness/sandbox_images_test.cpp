// Images on loop devices: made, mounted and writable inside the sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <linux/magic.h>

#include "sandbox.h"
#include "sandbox_images.h"

namespace {

// Checks mount_image by its effects: a parameterised test mounts an image of each listed type,
// then asks the kernel through statfs and stat what is at the directory. Two plain tests cover a
// refused type and two images mounted side by side.
struct ImageCase {
    const char *fstype;
    unsigned size_mb;
    long magic;
};

// googletest finds this by argument-dependent lookup; without it a parameter would print as raw
// bytes.
void PrintTo(const ImageCase &c, std::ostream *out) { *out << c.fstype << " " << c.size_mb << " MiB"; }

class SandboxImage : public testing::TestWithParam<ImageCase> {};

TEST_P(SandboxImage, MountsAFreshFileSystemThatTakesFiles) {
    const ImageCase &c = GetParam();
    if (!sandbox::image_type_available(c.fstype)) GTEST_SKIP() << c.fstype << " tools not installed";
    std::string dir = std::string("/srv/image-") + c.fstype;
    std::string error;
    ASSERT_TRUE(sandbox::mount_image(dir, c.fstype, c.size_mb, error)) << error;
    struct statfs fs {};
    ASSERT_EQ(statfs(dir.c_str(), &fs), 0);
    EXPECT_EQ(static_cast<long>(fs.f_type), c.magic);
    struct stat below {}, above {};
    ASSERT_EQ(stat(dir.c_str(), &below), 0);
    ASSERT_EQ(stat("/srv", &above), 0);
    // A directory merely created in /srv would share its device number, so a different one shows a
    // mount.
    EXPECT_NE(below.st_dev, above.st_dev);
    // The fresh image has no directory "a" yet, so this relies on write_file making it.
    sandbox::write_file(dir + "/a/file", "on the image");
    EXPECT_EQ(sandbox::read_file(dir + "/a/file").value_or(""), "on the image");
    // The image lives in the sandbox's tmpfs, not on the host's disk.
    auto r = sandbox::shell("ls /tmp/images");
    EXPECT_FALSE(r.out.empty());
}

// The type ends the test's name, as in ".../ext4", so a second case of one type would clash.
INSTANTIATE_TEST_SUITE_P(Types, SandboxImage,
                         testing::Values(ImageCase{"ext4", 32, EXT4_SUPER_MAGIC}, ImageCase{"xfs", 300, XFS_SUPER_MAGIC}),
                         [](const auto &info) { return std::string(info.param.fstype); });

TEST(SandboxImages, UnknownTypeIsRefusedWithAMessage) {
    std::string error;
    EXPECT_FALSE(sandbox::mount_image("/srv/none", "vfat32", 16, error));
    EXPECT_NE(error.find("vfat32"), std::string::npos) << error;
}

TEST(SandboxImages, TwoImagesAtOnceGetTwoDevices) {
    std::string error;
    ASSERT_TRUE(sandbox::mount_image("/srv/one", "ext4", 16, error)) << error;
    ASSERT_TRUE(sandbox::mount_image("/srv/two", "ext4", 16, error)) << error;
    struct stat one {}, two {};
    ASSERT_EQ(stat("/srv/one", &one), 0);
    ASSERT_EQ(stat("/srv/two", &two), 0);
    // Both are still mounted here, so equal numbers would mean one shared device.
    EXPECT_NE(one.st_dev, two.st_dev);
}

} // namespace
