// The sandbox's CUPS host: cups-bsd's commands unpacked from their package
// file, a cupsd reachable only through its socket under /run, cupsd's
// printcap behind /etc/printcap, and the stand-in device's hold and failure.
#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

TEST(SandboxCupsHost, BsdStyleCommandsTalkToACupsdOnItsSocketOnly) {
    ASSERT_TRUE(sandbox::install_cups_bsd());
    sandbox::start_cups_host();
    sandbox::add_cups_raw_printer("desk");
    // Nothing on the IPP port (631, hex 0277), IPv4 or IPv6: only the local
    // socket.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = sandbox::read_file(table).value_or("");
        EXPECT_EQ(text.find(":0277 "), std::string::npos) << table << "\n" << text;
    }
    EXPECT_TRUE(sandbox::exists("/run/cups/cups.sock"));
    // /etc/printcap is cupsd's list.
    EXPECT_NE(sandbox::read_file("/etc/printcap").value_or("").find("desk"), std::string::npos);

    // cups-bsd's lpq, not the BSD one, answers at /usr/bin/lpq.
    sandbox::cups_hold_jobs("desk", true);
    sandbox::write_file("/tmp/page.txt", "page\n");
    ASSERT_EQ(sandbox::run_command({"/usr/bin/lpr", "-Pdesk", "-Tpage", "/tmp/page.txt"}).exit(), 0);
    ASSERT_TRUE(sandbox::wait_until(
        [] { return !sandbox::read_file(sandbox::cups_device_file("desk") + ".jobs").value_or("").empty(); },
        std::chrono::seconds(20)));
    auto lpq = sandbox::run_command({"/usr/bin/lpq", "-Pdesk"});
    EXPECT_NE(lpq.out.find("Rank    Owner   Job     File(s)                         Total Size\n"
                           "active  root    1       page"),
              std::string::npos)
        << lpq.out;
    sandbox::cups_hold_jobs("desk", false);
    ASSERT_TRUE(sandbox::wait_until(
        [] { return sandbox::read_file(sandbox::cups_device_file("desk")).value_or("") == "page\n"; },
        std::chrono::seconds(20)));

    // A failing device stops the printer with its message.
    sandbox::cups_fail_jobs("desk", "paper jam in tray 2");
    ASSERT_EQ(sandbox::run_command({"/usr/bin/lpr", "-Pdesk", "/tmp/page.txt"}).exit(), 0);
    EXPECT_TRUE(sandbox::wait_until(
        [] {
            return sandbox::run_command({"/usr/bin/lpstat", "-p", "desk"}).out.find("disabled since")
                != std::string::npos;
        },
        std::chrono::seconds(20)));
    EXPECT_NE(sandbox::run_command({"/usr/bin/lpstat", "-p", "desk"}).out.find("\tpaper jam in tray 2\n"),
              std::string::npos);
}

} // namespace
