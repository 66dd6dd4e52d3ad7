// What the file layer's tests share: an export read from a line, objects
// reached in it as the service would reach them, callers and empty sattrs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "exports.h"
#include "files.h"

namespace files_test {

inline caller_identity user(uid_t uid, gid_t gid, std::initializer_list<gid_t> groups = {})
{
    caller_identity c;
    c.uid = uid;
    c.gid = gid;
    for (gid_t g : groups) c.groups[c.group_count++] = g;
    return c;
}

inline nfs2_set_attributes no_change()
{
    nfs2_set_attributes s;
    s.mode = s.uid = s.gid = s.size = 0xFFFFFFFFu;
    s.atime = {0xFFFFFFFFu, 0xFFFFFFFFu};
    s.mtime = {0xFFFFFFFFu, 0xFFFFFFFFu};
    return s;
}

// One export read from its line, and O_PATH descriptors of objects in it
// (closed with the fixture), as open_handle would give them.
class exported {
public:
    explicit exported(const std::string &text)
    {
        std::vector<std::string> messages;
        table_ = parse_exports(text, "test", messages);
        EXPECT_TRUE(messages.empty()) << messages[0];
    }
    ~exported()
    {
        for (int fd : fds_) ::close(fd);
    }
    const export_entry &entry(std::size_t i = 0) const { return table_->entries.at(i); }
    file_ref root(std::size_t i = 0) { return at(entry(i).path, i); }
    // The object at an absolute path, not following a final link.
    file_ref at(const std::string &path, std::size_t i = 0)
    {
        int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        fds_.push_back(fd);
        return file_ref{fd, &entry(i)};
    }
    // Takes a descriptor that an operation made.
    file_ref keep(unique_fd &made, std::size_t i = 0)
    {
        fds_.push_back(made.fd);
        made.fd = -1;
        return file_ref{fds_.back(), &entry(i)};
    }

private:
    std::shared_ptr<export_table> table_;
    std::vector<int> fds_;
};

} // namespace files_test
