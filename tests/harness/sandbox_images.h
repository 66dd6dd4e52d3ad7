// File system images for integration tests: a loop device made in the
// sandbox's own /dev, an image file in the sandbox's tmpfs /tmp, mkfs, mount.
#pragma once

#include <string>

namespace sandbox {

// Makes a file system of `fstype` ("ext4", or "xfs" when xfsprogs is
// installed) of `size_mb` MiB in a fresh image file under /tmp (the
// sandbox's tmpfs, sparse), attaches it to a free loop device whose node
// this makes in the sandbox's /dev (/dev/loop-control is character 10,237,
// /dev/loopN block 7,N), and mounts it on `dir` (created when missing).
// The loop device is attached with auto-clear: it detaches itself when the
// sandbox's mount namespace ends.  Existing free loop devices are taken
// first; only when all are busy does the kernel add one (an empty device,
// and its node in the host's /dev, which outlive the sandbox).  xfs
// refuses file systems below 300 MiB; smaller sizes are raised to that.
// Only inside a sandbox.  False, with `error` saying what failed.
bool mount_image(const std::string &dir, const std::string &fstype, unsigned size_mb, std::string &error);

// Whether mount_image can make `fstype` here (its mkfs program is installed).
bool image_type_available(const std::string &fstype);

} // namespace sandbox
