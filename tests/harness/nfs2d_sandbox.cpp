// Starts, reloads and stops nfs2d inside the test sandbox (see nfs2d_sandbox.h).
#include "nfs2d_sandbox.h"

#include <signal.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "sandbox.h"

namespace nfs2d_test {

namespace {

constexpr std::uint32_t kNfs = 100003, kMount = 100005;
unsigned serial = 0;

bool answers_null(std::uint16_t port, std::uint32_t program, std::uint32_t version)
{
    wire::Udp udp("127.0.0.1", port);
    if (!udp.ok()) return false;
    auto reply = udp.call(program, version, 0, {}, 500);
    return reply && reply->success();
}

std::set<std::string> paths_of(const std::string &exports_text)
{
    std::set<std::string> paths;
    std::istringstream in(exports_text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        if (words >> first && first[0] != '#') paths.insert(first);
    }
    return paths;
}

} // namespace

bool Daemon::running() const { return pid > 0 && registered && sandbox::alive(pid); }

std::string Daemon::output() const { return sandbox::read_file(output_path).value_or(""); }

std::vector<wire::Mapping> registrations()
{
    auto dump = wire::pmap_dump();
    if (!dump) return {};
    std::vector<wire::Mapping> out = wire::mappings_of(*dump, kNfs);
    for (const wire::Mapping &m : wire::mappings_of(*dump, kMount)) out.push_back(m);
    return out;
}

Daemon start(const std::string &exports_text, const Options &options)
{
    Daemon d;
    d.exports_path = options.exports_path;
    if (!exports_text.empty()) sandbox::write_file(d.exports_path, exports_text);
    d.output_path = "/run/nfs2d-test." + std::to_string(getpid()) + "." + std::to_string(++serial) + ".out";
    sandbox::write_file(d.output_path, "");

    std::vector<std::string> argv{sandbox::daemon_path("nfs2d"), "-F", "-e", d.exports_path};
    if (options.nfs_port) {
        argv.push_back("-p");
        argv.push_back(std::to_string(options.nfs_port));
    }
    if (options.mount_port) {
        argv.push_back("-m");
        argv.push_back(std::to_string(options.mount_port));
    }
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    // ASan's report goes to the output file too, and a leak at exit is
    // reported as a failure of the stop.
    d.pid = sandbox::spawn(argv, sandbox::output_to(d.output_path));
    if (!options.wait) return d;

    sandbox::wait_until(
        [&] {
            if (!sandbox::alive(d.pid)) return true;
            std::uint16_t nfs_udp = 0, nfs_tcp = 0, mount_udp = 0, mount_tcp = 0;
            for (const wire::Mapping &m : registrations()) {
                auto port = static_cast<std::uint16_t>(m.port);
                if (m.prog == kNfs && m.vers == 2) (m.prot == 17 ? nfs_udp : nfs_tcp) = port;
                if (m.prog == kMount && m.vers == 1) (m.prot == 17 ? mount_udp : mount_tcp) = port;
            }
            if (!nfs_udp || !nfs_tcp || !mount_udp || !mount_tcp) return false;
            // A registration left by an earlier daemon has a port where no
            // one answers: wait for this one's.
            if (!answers_null(nfs_udp, kNfs, 2) || !answers_null(mount_udp, kMount, 1)) return false;
            d.nfs_port = nfs_udp;
            d.nfs_tcp_port = nfs_tcp;
            d.mount_port = mount_udp;
            d.mount_tcp_port = mount_tcp;
            return true;
        },
        options.timeout);
    d.registered = d.nfs_port != 0 && sandbox::alive(d.pid);
    return d;
}

bool stop(Daemon &d)
{
    if (d.pid <= 0) return true;
    kill(d.pid, SIGTERM);
    auto status = sandbox::wait_for(d.pid, std::chrono::seconds(30));
    if (!status) {
        kill(d.pid, SIGKILL);
        sandbox::wait_for(d.pid, std::chrono::seconds(5));
    }
    d.pid = -1;
    d.registered = false;
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::vector<std::string> exported_directories(const Daemon &d)
{
    wire::Udp udp("127.0.0.1", d.mount_port);
    if (!udp.ok()) return {};
    auto reply = udp.call(kMount, 1, 5, {}, 3000);
    if (!reply || !reply->success()) return {};
    std::vector<std::string> dirs;
    wire::Reader in(reply->results);
    while (!in.failed() && in.boolean()) {
        dirs.push_back(in.string(1024));
        while (!in.failed() && in.boolean()) in.string(255);
    }
    return dirs;
}

bool reload(Daemon &d, const std::string &exports_text)
{
    sandbox::write_file(d.exports_path, exports_text);
    if (kill(d.pid, SIGHUP) != 0) return false;
    std::set<std::string> expected = paths_of(exports_text);
    return sandbox::wait_until(
        [&] {
            auto dirs = exported_directories(d);
            return std::set<std::string>(dirs.begin(), dirs.end()) == expected;
        },
        std::chrono::seconds(20));
}

} // namespace nfs2d_test
