// The readiness message, received on a socket of the test's own: the
// stand-in for the one systemd makes (systemd does not run here). The
// socket is abstract, so nothing is made on the host's file system.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "service_notify.h"

namespace {

class NotifySocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        name_ = "pcs-notify-test-" + std::to_string(getpid());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // An abstract address: a zero byte, then the name.
        std::memcpy(address.sun_path + 1, name_.data(), name_.size());
        const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), length), 0) << std::strerror(errno);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        unsetenv("NOTIFY_SOCKET");
    }
    // The value systemd would give the daemon for this socket.
    std::string variable() const { return "@" + name_; }
    // The next message, or nothing within the time.
    std::optional<std::string> message(int timeout_ms = 2000) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0)
            return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    std::string name_;
    int fd_ = -1;
};

TEST_F(NotifySocket, ReadyWithOneStatusLine)
{
    setenv("NOTIFY_SOCKET", variable().c_str(), 1);
    EXPECT_TRUE(service_manager_waits());
    EXPECT_TRUE(notify_ready("program 1 version 2\non udp port 3\r"));
    EXPECT_EQ(message(), "READY=1\nSTATUS=program 1 version 2 on udp port 3 ");
    // The variable is left for a later message.
    EXPECT_NE(std::getenv("NOTIFY_SOCKET"), nullptr);
}

TEST_F(NotifySocket, NothingWithoutAManager)
{
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(value == nullptr ? "unset" : "empty");
        if (value == nullptr)
            unsetenv("NOTIFY_SOCKET");
        else
            setenv("NOTIFY_SOCKET", value, 1);
        EXPECT_FALSE(service_manager_waits());
        EXPECT_FALSE(notify_ready("serving"));
        EXPECT_EQ(message(200), std::nullopt);
    }
}

TEST_F(NotifySocket, NobodyListeningIsToldApart)
{
    setenv("NOTIFY_SOCKET", "@pcs-notify-test-nobody-listens", 1);
    EXPECT_TRUE(service_manager_waits());
    EXPECT_FALSE(notify_ready("serving"));
    EXPECT_EQ(message(200), std::nullopt);
}

}  // namespace
