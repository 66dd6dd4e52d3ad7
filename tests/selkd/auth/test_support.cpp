/*
 * Captures what test code prints by pointing descriptor 1 at an unlinked scratch file, in this
 * process or a forked child, then reading it back. Stdio buffers above that descriptor, so each
 * switch needs a flush first. Temporary directories and file writing are separate helpers.
 */
#include "test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string read_all(int fd)
{
    std::string text;
    // Duplicated and forked descriptors share one offset, which the writes left at the end of the
    // output.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    return text;
}

int scratch_file()
{
    char name[] = "/tmp/selkd-out-XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    return fd;
}

} // namespace

std::string capture_stdout(const std::function<void()> &body)
{
    std::fflush(stdout);
    int saved = dup(1);
    int fd = scratch_file();
    dup2(fd, 1);
    body();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text = read_all(fd);
    close(fd);
    return text;
}

int run_in_child(const std::function<void()> &body, std::string *out)
{
    // Text still buffered at the fork would be flushed by the child into its capture too.
    std::fflush(stdout);
    int fd = scratch_file();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 1);
        body();
        std::fflush(stdout);
        // Skips exit handlers and static destructors inherited from the parent.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (out != nullptr)
        *out = read_all(fd);
    close(fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestDir::TestDir()
{
    char name[] = "/tmp/selkd-test-XXXXXX";
    path = mkdtemp(name);
}

TestDir::~TestDir()
{
    // With an error code, a failed removal doesn't throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

