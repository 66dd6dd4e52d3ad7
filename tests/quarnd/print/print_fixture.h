// Common set-up of the print integration tests: two PC users, the BSD
// spooler with one printer "lp" (also called "laser") that prints into a
// file, the real lpq at /usr/ucb/lpq, and an optional configuration file.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "print_client.h"
#include "quarnd_settings.h"
#include "sandbox.h"

namespace printtest {

constexpr uid_t kAlice = 2001;
constexpr uid_t kBob = 2002;
constexpr gid_t kUsers = 2000;
constexpr gid_t kStaff = 2100;
inline const std::string kRoot = "/var/spool/quarn";
inline const std::string kLpOut = "/var/spool/lpd/lp/out";

class QuarndPrintTest : public ::testing::Test {
protected:
    // config: text of /etc/quarnd.conf (none when empty); lpd: start lpd.
    void setup(const std::string &config = "", bool lpd = true)
    {
        sandbox::add_group("users2", kUsers);
        sandbox::add_group("staff2", kStaff, {"alice"});
        sandbox::add_user({.name = "alice", .uid = kAlice, .gid = kUsers, .password = "a"});
        sandbox::add_user({.name = "bob", .uid = kBob, .gid = kUsers, .password = "b"});
        // Only the test's printers: the packaged printcap names a device.
        sandbox::write_file("/etc/printcap", "");
        sandbox::add_lpd_printer({.name = "lp", .aliases = {"laser"}});
        sandbox::install_ucb_lpq();
        if (!config.empty())
            sandbox::write_file("/etc/quarnd.conf", config);
        if (lpd)
            sandbox::start_lpd();
        ASSERT_TRUE(daemon.start());
    }

    // Asks for the client's spool directory and writes a file into it.
    void spool(const std::string &client, const std::string &file, const std::string &content,
               uid_t owner = kAlice)
    {
        auto dir = daemon.spool_dir_v2(client, "lp");
        ASSERT_TRUE(dir);
        ASSERT_EQ(dir->status, 0);
        printclient::put_spool_file(dir->directory + "/" + file, content, owner, kUsers);
    }

    bool printed(const std::string &text, int seconds = 10)
    {
        return sandbox::wait_until(
            [&] { return sandbox::read_file(kLpOut).value_or("").find(text) != std::string::npos; },
            std::chrono::seconds(seconds));
    }

    printclient::Daemon daemon;
};

constexpr uid_t kChristopher = 2003;   // a name longer than CUPS's lpq owner column

// A CUPS host: the users alice, bob and christopher, CUPS's BSD-style
// commands unpacked and linked at the paths this quarnd was built to run,
// and cupsd started.
inline void set_up_cups_host()
{
    sandbox::add_group("users2", kUsers);
    sandbox::add_user({.name = "alice", .uid = kAlice, .gid = kUsers, .password = "a"});
    sandbox::add_user({.name = "bob", .uid = kBob, .gid = kUsers, .password = "b"});
    sandbox::add_user({.name = "christopher", .uid = kChristopher, .gid = kUsers, .password = "c"});
    ASSERT_TRUE(sandbox::install_cups_bsd());
    const std::pair<const char *, const char *> placed[] = {
        {QUARND_LPR, "/usr/bin/lpr"}, {QUARND_LPQ, "/usr/bin/lpq"},
        {QUARND_LPRM, "/usr/bin/lprm"}, {QUARND_LPC, "/usr/sbin/lpc"}};
    for (const auto &[built, packaged] : placed) {
        if (std::string(built) == packaged)
            continue;
        const std::string path = built;
        sandbox::make_dirs(path.substr(0, path.rfind('/')));
        sandbox::remove_all(path);
        ASSERT_EQ(symlink(packaged, built), 0) << built;
    }
    sandbox::start_cups_host();
}

// Installs a stand-in spooler command from tests/quarnd/print/standins/
// inside the sandbox and gives its path there.
inline std::string standin(const std::string &name)
{
    const std::string path = "/usr/local/libexec/quarnd-test/" + name;
    auto text = sandbox::read_file(sandbox::source_dir() + "/tests/quarnd/print/standins/" + name);
    EXPECT_TRUE(text) << name;
    sandbox::write_file(path, text.value_or(""), 0755);
    return path;
}

} // namespace printtest
