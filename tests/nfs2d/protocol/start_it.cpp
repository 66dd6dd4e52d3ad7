// nfs2d's start seen from outside: a taken port, a missing rpcbind or an
// unreadable exports file stop it with a message naming the cause and a
// non-zero status, leaving nothing registered; a faulty exports line is
// reported with its file, line and word and skipped, the others served.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "protocol_support.h"
#include "sandbox.h"

namespace {

using namespace proto;

// A socket of `type` bound to 0.0.0.0:port (listening when TCP), without
// SO_REUSEADDR, so that no other socket may take the port.
int hold_port(int type, std::uint16_t port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    if (type == SOCK_STREAM) listen(fd, 4);
    return fd;
}

TEST(Nfs2dStart, FailedStartsNameTheirCauseAndLeaveNothingRegistered)
{
    sandbox::make_dirs(kExport);
    const std::string exports = std::string(kExport) + " 127.0.0.1(rw)\n";
    struct Case {
        const char *what;
        std::function<void()> before;
        nfs2d_test::Options options;
        std::string named;      // a word the message must hold
    };
    std::vector<int> held;
    const std::vector<Case> cases = {
        {"NFS port taken (UDP)", [&] { held.push_back(hold_port(SOCK_DGRAM, 2049)); }, {}, "2049"},
        {"NFS port taken (TCP)", [&] { held.push_back(hold_port(SOCK_STREAM, 2049)); }, {}, "2049"},
        {"MOUNT port taken", [&] { held.push_back(hold_port(SOCK_DGRAM, 3535)); }, {.mount_port = 3535}, "3535"},
        {"exports file missing", [] {}, {.exports_path = "/etc/nfs2d.missing"}, "/etc/nfs2d.missing"},
        {"no rpcbind", [] { sandbox::stop_rpcbind(); }, {}, "rpcbind"},
    };
    for (const Case &c : cases) {
        sandbox::write_file(nfs2d_test::kExportsFile, exports);
        c.before();
        nfs2d_test::Options options = c.options;
        options.wait = false;
        nfs2d_test::Daemon d = nfs2d_test::start("", options);
        auto status = sandbox::wait_for(d.pid, std::chrono::seconds(30));
        ASSERT_TRUE(status) << c.what << ": still running\n" << d.output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << c.what;
        EXPECT_NE(d.output().find(c.named), std::string::npos) << c.what << ":\n" << d.output();
        for (int fd : held) close(fd);
        held.clear();
        sandbox::restart_rpcbind();
        EXPECT_TRUE(nfs2d_test::registrations().empty()) << c.what;
    }
}

// Without -F the started process ends with status 0 once both programs are
// registered, and the daemon it left serves; with no -e it reads the
// default exports file.
TEST(Nfs2dStart, DetachesOnceRegisteredAndReadsTheDefaultFile)
{
    sandbox::make_dirs(kExport);
    sandbox::write_file("/etc/nfs2d.exports", std::string(kExport) + " 127.0.0.1(rw,insecure)\n");
    pid_t started = sandbox::spawn({sandbox::daemon_path("nfs2d")}, sandbox::output_to("/run/nfs2d-detached.out"));
    auto status = sandbox::wait_for(started, std::chrono::seconds(60));
    ASSERT_TRUE(status) << "did not detach";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << sandbox::read_file("/run/nfs2d-detached.out").value_or("");
    // Registered before the started process ended: no waiting here.
    std::set<std::string> seen;
    for (const wire::Mapping &m : nfs2d_test::registrations())
        seen.insert(std::to_string(m.prog) + " " + std::to_string(m.vers) + " " + std::to_string(m.prot));
    EXPECT_EQ(seen, (std::set<std::string>{"100003 2 17", "100003 2 6", "100005 1 17", "100005 1 6"}));
    std::vector<pid_t> live;
    for (pid_t p : sandbox::pids_of("nfs2d"))
        if (sandbox::alive(p)) live.push_back(p);
    ASSERT_EQ(live.size(), 1u);
    nfs2::MountClient mount;
    ASSERT_TRUE(mount.connect("127.0.0.1")) << mount.error();
    EXPECT_TRUE(has_status(mount.mnt(kExport), 0));
    kill(live[0], SIGTERM);
    EXPECT_TRUE(sandbox::wait_until([&] { return !sandbox::alive(live[0]); }, std::chrono::seconds(30)));
    EXPECT_TRUE(nfs2d_test::registrations().empty());
}

TEST(Nfs2dStart, FaultyExportsLinesAreReportedAndSkipped)
{
    for (const char *dir : {"/export/a", "/export/b", "/export/c", "/export/d", "/export/e"}) sandbox::make_dirs(dir);
    sandbox::write_file("/export/file", "x");
    const std::string text = "# exports of the test\n"
                             "/export/a 127.0.0.1(rw)\n"
                             "/export/b 127.0.0.1(rw,bogus)\n"
                             "/export/c 127.0.0.1(rw) 300.1.2.3/99(ro)\n"
                             "/export/missing 127.0.0.1(rw)\n"
                             "/export/file 127.0.0.1(rw)\n"
                             "relative/path 127.0.0.1(rw)\n"
                             "\n"
                             "/export/d *(ro)\n";
    sandbox::clear_syslog();
    nfs2d_test::Daemon d = nfs2d_test::start(text);
    ASSERT_TRUE(d.running()) << d.output();
    auto dirs = nfs2d_test::exported_directories(d);
    EXPECT_EQ(std::set<std::string>(dirs.begin(), dirs.end()), (std::set<std::string>{"/export/a", "/export/d"}));
    const std::string file = nfs2d_test::kExportsFile;
    for (const auto &[line, word] : std::vector<std::pair<int, std::string>>{
             {3, "bogus"}, {4, "300.1.2.3/99"}, {5, "/export/missing"}, {6, "/export/file"}, {7, "relative/path"}}) {
        std::string where = file + ":" + std::to_string(line) + ":";
        bool reported = sandbox::wait_for_log([&](const sandbox::LogRecord &r) {
                            return r.ident == "nfs2d" && r.text.find(where) != std::string::npos &&
                                   r.text.find(word) != std::string::npos;
                        }).has_value();
        EXPECT_TRUE(reported) << where << " " << word << "\n" << d.output();
        EXPECT_NE(d.output().find(where), std::string::npos) << "not on standard error with -F: " << where;
    }
    EXPECT_TRUE(nfs2d_test::stop(d)) << d.output();
}

} // namespace
