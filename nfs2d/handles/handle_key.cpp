// The handles' key: 16 random bytes made at the first start and kept in the
// state directory, root's alone; read again at every start.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "handles.h"
#include "handles_internal.h"

namespace {

// Takes the reason from errno at the time of the call, so a caller that must clean up first has to
// save errno and put it back, as create_key does around its last unlinkat.
std::string failure(const std::string &what) { return what + ": " + std::strerror(errno); }

// Root's alone: owned by the daemon's user, not a link, and no one else may
// write (the directory) or read (the key) it.
bool owned_alone(const struct stat &st, mode_t forbidden, const std::string &path, std::string &error)
{
    if (st.st_uid != ::geteuid()) {
        error = path + " is not owned by the daemon's user";
        return false;
    }
    // One forbidden bit is enough to refuse. With 022, mode 0755 passes and 0775 does not; with
    // 077, mode 0640 leaves 040 and is refused.
    if (st.st_mode & forbidden) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = path + " has mode " + mode + ": others could reach the handle key";
        return false;
    }
    return true;
}

bool write_all(int fd, const unsigned char *data, std::size_t length)
{
    // write may take only part of the data: if 10 of 16 bytes go out, the next round starts at
    // byte 10 with 6 left.
    while (length > 0) {
        ssize_t put = ::write(fd, data, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

// Makes a fresh key as `key` in the directory: written under a temporary
// name, synced, then renamed without replacing, so that a key that another
// start made at the same time wins and a crash never leaves half a key.
bool create_key(int dir, const std::string &path, std::string &error)
{
    unsigned char fresh[handle_key_size];
    std::size_t got = 0;
    // getrandom may be interrupted or give fewer bytes than asked, so the loop runs until the
    // whole key is filled.
    while (got < sizeof fresh) {
        ssize_t n = ::getrandom(fresh + got, sizeof fresh - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = failure("getrandom");
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    ::unlinkat(dir, "key.new", 0);
    // The unlink above clears what a crashed start left behind; O_EXCL then refuses a name that
    // has appeared again instead of writing into it.
    int fd = ::openat(dir, "key.new", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = failure("cannot create " + path + ".new");
        return false;
    }
    // The umask can take bits from openat's mode, so fchmod sets it exactly. The fsync must come
    // before the rename, or a crash could leave the final name on unwritten data.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, fresh, sizeof fresh) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        error = failure("cannot write " + path + ".new");
        ::unlinkat(dir, "key.new", 0);
        return false;
    }
    if (::renameat2(dir, "key.new", dir, "key", RENAME_NOREPLACE) != 0) {
        int why = errno;
        ::unlinkat(dir, "key.new", 0);
        // EEXIST means another start's key is already in place. That counts as success: the fresh
        // bytes are dropped.
        if (why != EEXIST) {
            errno = why;
            error = failure("cannot put " + path + " in place");
            return false;
        }
    }
    ::fsync(dir);
    return true;
}

} // namespace

// Checks the directory, then the key through its open descriptor, and installs the key only when
// all checks have passed. On false, the key in use is unchanged.
bool load_handle_key(const char *state_dir, std::string &error)
{
    const std::string dir_path = state_dir;
    const std::string key_path = dir_path + "/key";
    struct stat st {};
    if (::lstat(state_dir, &st) != 0) {
        if (errno != ENOENT) {
            error = failure("cannot reach the state directory " + dir_path);
            return false;
        }
        // EEXIST from mkdir is no failure: another start made the directory since the lstat, and
        // the second lstat looks at that one.
        if (::mkdir(state_dir, 0700) == 0) {
            // Exactly 0700, whatever the umask took away or left.
            ::chmod(state_dir, 0700);
        } else if (errno != EEXIST) {
            error = failure("cannot create the state directory " + dir_path);
            return false;
        }
        if (::lstat(state_dir, &st) != 0) {
            error = failure("cannot reach the state directory " + dir_path);
            return false;
        }
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        error = "the state directory " + dir_path + " is a symbolic link or not a directory";
        return false;
    }
    int dir = ::open(state_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        error = failure("cannot open the state directory " + dir_path);
        return false;
    }
    // owned_alone fills `error` itself, so an empty one means fstat failed. This relies on the
    // caller passing in an empty string.
    if (::fstat(dir, &st) != 0 || !owned_alone(st, 022, dir_path, error)) {
        if (error.empty())
            error = failure("cannot read the state directory " + dir_path);
        ::close(dir);
        return false;
    }
    int fd = ::openat(dir, "key", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (!create_key(dir, key_path, error)) {
            ::close(dir);
            return false;
        }
        // Read back by name, not taken from create_key, so that two starts racing each other end
        // up with the same key.
        fd = ::openat(dir, "key", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    ::close(dir);
    if (fd < 0) {
        error = errno == ELOOP ? key_path + " is a symbolic link" : failure("cannot open the handle key " + key_path);
        return false;
    }
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        error = key_path + " is not a regular file";
        ok = false;
    }
    ok = ok && owned_alone(st, 077, key_path, error);
    if (ok && st.st_size != static_cast<off_t>(handle_key_size)) {
        error = key_path + " is not " + std::to_string(handle_key_size) + " bytes long";
        ok = false;
    }
    unsigned char key[handle_key_size];
    if (ok && ::pread(fd, key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
        error = failure("cannot read the handle key " + key_path);
        ok = false;
    }
    ::close(fd);
    if (ok)
        set_handle_key(key);
    return ok;
}
