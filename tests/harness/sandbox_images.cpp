// File system images on loop devices inside the sandbox (see sandbox_images.h).
#include "sandbox_images.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sandbox.h"

namespace sandbox {
namespace {

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

const char *mkfs_program(const std::string &fstype)
{
    if (fstype == "ext4") return "/usr/sbin/mkfs.ext4";
    if (fstype == "xfs") return "/usr/sbin/mkfs.xfs";
    return nullptr;
}

// A device node of the sandbox's /dev, made when it is not there yet.
bool device_node(const std::string &path, mode_t type, unsigned major_number, unsigned minor_number,
                 std::string &error)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if ((st.st_mode & S_IFMT) == type && st.st_rdev == makedev(major_number, minor_number)) return true;
        error = path + " exists and is not the expected device";
        return false;
    }
    if (::mknod(path.c_str(), type | 0600, makedev(major_number, minor_number)) != 0) {
        error = errno_text("mknod " + path);
        return false;
    }
    return true;
}

// Tries to attach `image_fd` to loop device `number` (making its node in
// the sandbox's /dev) with auto-clear.  Returns the open descriptor, or -1
// with errno (EBUSY: another user has it).
int try_loop(int image_fd, unsigned number, std::string &device, std::string &error)
{
    device = "/dev/loop" + std::to_string(number);
    if (!device_node(device, S_IFBLK, 7, number, error)) {
        errno = EINVAL;
        return -1;
    }
    int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) {
        error = errno_text("open " + device);
        return -1;
    }
    loop_config config {};
    config.fd = static_cast<unsigned>(image_fd);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0)
        return loop;
    int failure = errno;
    ::close(loop);
    if (failure != EBUSY)
        error = errno_text("LOOP_CONFIGURE " + device);
    errno = failure;
    return -1;
}

// Attaches `image_fd` to a free loop device with auto-clear and returns its
// path and an open descriptor of it: auto-clear detaches the device at its
// last close, so the descriptor must stay open until the mount holds it.
// Loop devices are the kernel's, shared with the host and every other
// sandbox.  The ones that exist are tried first: asking loop-control for a
// free one makes the kernel add a device (and its node in the host's
// devtmpfs) when none is free, which stays after the sandbox.  A device
// can be taken between looking and attaching, so a busy one is passed by.
bool attach_loop(int image_fd, std::string &device, int &loop_fd, std::string &error)
{
    for (unsigned number = 0; number < 256; ++number) {
        std::string sys = "/sys/block/loop" + std::to_string(number);
        struct stat st {};
        if (::stat(sys.c_str(), &st) != 0)
            break;
        if (::stat((sys + "/loop/backing_file").c_str(), &st) == 0)
            continue;   // in use
        loop_fd = try_loop(image_fd, number, device, error);
        if (loop_fd >= 0)
            return true;
        if (errno != EBUSY)
            return false;
    }
    if (!device_node("/dev/loop-control", S_IFCHR, 10, 237, error)) return false;
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        error = errno_text("open /dev/loop-control");
        return false;
    }
    bool attached = false;
    for (int attempt = 0; attempt < 20 && !attached; ++attempt) {
        int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            error = errno_text("LOOP_CTL_GET_FREE");
            break;
        }
        loop_fd = try_loop(image_fd, static_cast<unsigned>(number), device, error);
        if (loop_fd >= 0)
            attached = true;
        else if (errno != EBUSY)
            break;
    }
    ::close(control);
    if (!attached && error.empty()) error = "no free loop device";
    return attached;
}

} // namespace

bool image_type_available(const std::string &fstype)
{
    const char *program = mkfs_program(fstype);
    return program && ::access(program, X_OK) == 0;
}

bool mount_image(const std::string &dir, const std::string &fstype, unsigned size_mb, std::string &error)
{
    error.clear();
    if (!inside()) {
        error = "mount_image runs only inside a sandbox";
        return false;
    }
    const char *program = mkfs_program(fstype);
    if (!program) {
        error = "unknown file system type '" + fstype + "'";
        return false;
    }
    if (::access(program, X_OK) != 0) {
        error = std::string(program) + " is not installed";
        return false;
    }
    if (fstype == "xfs" && size_mb < 300) size_mb = 300;
    if (size_mb == 0) size_mb = 64;

    make_dirs("/tmp/images", 0700);
    char image[] = "/tmp/images/fs.XXXXXX";
    int fd = ::mkstemp(image);
    if (fd < 0) {
        error = errno_text("mkstemp /tmp/images");
        return false;
    }
    if (::ftruncate(fd, static_cast<off_t>(size_mb) * 1024 * 1024) != 0) {
        error = errno_text(std::string("ftruncate ") + image);
        ::close(fd);
        return false;
    }
    auto made = fstype == "ext4" ? run_command({program, "-q", "-F", image})
                                 : run_command({program, "-q", "-f", image});
    if (made.exit() != 0) {
        error = std::string(program) + " failed: " + made.err + made.out;
        ::close(fd);
        return false;
    }
    std::string device;
    int loop = -1;
    bool attached = attach_loop(fd, device, loop, error);
    ::close(fd);
    if (!attached) return false;
    make_dirs(dir);
    bool mounted = ::mount(device.c_str(), dir.c_str(), fstype.c_str(), 0, nullptr) == 0;
    if (!mounted) error = errno_text("mount " + device + " on " + dir);
    // The mount holds the device now (or, on failure, nothing does): this
    // last close leaves auto-clear to detach it when the mount ends.
    ::close(loop);
    return mounted;
}

} // namespace sandbox
