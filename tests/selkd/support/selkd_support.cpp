#include "selkd_support.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "sandbox.h"

namespace selkd_test {

namespace {

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string to_hex(const wire::Bytes &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

unsigned serial = 0;

// Only makes up a name and creates nothing. The process id keeps test programs running at the same
// time apart, and the counter keeps calls within one program apart.
std::string fresh_path(const std::string &what)
{
    return "/run/selkd-test." + what + "." + std::to_string(getpid()) + "." +
           std::to_string(++serial);
}

} // namespace

wire::Bytes default_handle()
{
    wire::Bytes handle;
    for (int i = 0; i < 32; ++i) handle.push_back(static_cast<uint8_t>(0xA0 + i));
    return handle;
}

std::string selkd_path() { return sandbox::daemon_path("selkd"); }

std::string nofork_launcher_path()
{
    return sandbox::binary_dir() + "/tests/selkd_nofork_launcher";
}

std::vector<std::string> MountStandin::records() const
{
    return lines_of(sandbox::read_file(record_path).value_or(""));
}

std::vector<std::string> MountStandin::paths() const
{
    std::vector<std::string> out;
    for (const std::string &line : records()) {
        // The first match is the field itself even if the path asked for contains " path=", since
        // only numbers stand before it. The 6 skips the length of " path=".
        auto at = line.find(" path=");
        if (at != std::string::npos) out.push_back(line.substr(at + 6));
    }
    return out;
}

MountStandin start_mount_standin(const MountConfig &config)
{
    MountStandin s;
    s.record_path = fresh_path("mnt-record");
    std::string ready = fresh_path("mnt-ready");
    sandbox::write_file(s.record_path, "");
    std::vector<std::string> argv{sandbox::binary_dir() + "/tests/selkd_mountd_standin",
                                  "--record", s.record_path, "--ready", ready,
                                  "--handle", to_hex(config.handle),
                                  "--refusal", std::to_string(config.refusal)};
    if (config.short_reply) {
        argv.push_back("--short-reply");
        argv.push_back("1");
    }
    if (config.stop_pid > 0) {
        argv.push_back("--stop-pid");
        argv.push_back(std::to_string(config.stop_pid));
    }
    for (const std::string &e : config.exports) {
        argv.push_back("--export");
        argv.push_back(e);
    }
    sandbox::SpawnOptions options;
    options.stderr_path = fresh_path("mnt-err");
    s.pid = sandbox::spawn(argv, options);
    bool up = sandbox::wait_until(
        [&] { return !sandbox::read_file(ready).value_or("").empty(); },
        std::chrono::seconds(10));
    if (!up) {
        kill(s.pid, SIGKILL);
        s.pid = -1;
        return s;
    }
    s.port = static_cast<uint16_t>(std::stoul(*sandbox::read_file(ready)));
    return s;
}

void stop_mount_standin(MountStandin &s)
{
    if (s.pid <= 0) return;
    kill(s.pid, SIGTERM);
    sandbox::wait_for(s.pid, std::chrono::seconds(5));
    s.pid = -1;
    wire::pmap_unset(kMountProgram, kMountVersion);
}

std::vector<wire::Mapping> selkd_mappings()
{
    auto dump = wire::pmap_dump();
    if (!dump) return {};
    return wire::mappings_of(*dump, kProgram);
}

std::vector<pid_t> selkd_processes()
{
    std::vector<pid_t> live;
    for (pid_t p : sandbox::pids_of("selkd"))
        if (sandbox::alive(p)) live.push_back(p);
    return live;
}

std::string Selkd::output() const
{
    return sandbox::read_file(output_path).value_or("");
}

bool Selkd::wait_output(const std::string &text, std::chrono::milliseconds timeout) const
{
    // Searches the whole file on each poll, so text written before this call counts too.
    return sandbox::wait_until([&] { return output().find(text) != std::string::npos; },
                               timeout);
}

std::optional<wire::Reply> Selkd::call(uint32_t procedure, const wire::Bytes &arguments,
                                       int timeout_ms) const
{
    wire::Udp udp("127.0.0.1", port);
    if (!udp.ok()) return std::nullopt;
    return udp.call(kProgram, kVersion, procedure, arguments, timeout_ms);
}

Selkd start_selkd(const std::vector<std::string> &arguments, const SelkdOptions &options)
{
    Selkd d;
    sandbox::make_dirs(kSpool, 0777);
    d.output_path = options.output_path.empty() ? fresh_path("selkd-output") : options.output_path;
    // An existing file keeps its contents and the daemon appends to it, so output() then also
    // returns the earlier text.
    if (!sandbox::exists(d.output_path)) sandbox::write_file(d.output_path, "");
    int input = open(d.output_path.c_str(),
                     options.stdin_read_only ? O_RDONLY : (O_RDWR | O_APPEND));

    std::vector<std::string> argv = options.launcher;
    argv.push_back(selkd_path());
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    std::string out_path = fresh_path("selkd-out"), err_path = fresh_path("selkd-err");
    sandbox::SpawnOptions spawn;
    spawn.stdin_fd = input;
    spawn.stdout_path = out_path;
    spawn.stderr_path = err_path;
    pid_t pid = sandbox::spawn(argv, spawn);
    close(input);

    auto status = sandbox::wait_for(pid, options.timeout);
    if (!status) {
        kill(pid, SIGKILL);
        sandbox::wait_for(pid, std::chrono::seconds(5));
    }
    // A start that timed out was killed and reports -1, which also skips the wait for registration
    // below.
    d.status = status ? sandbox::exit_code(*status) : -1;
    d.out = sandbox::read_file(out_path).value_or("");
    d.err = sandbox::read_file(err_path).value_or("");

    if (d.status == 0 && options.expect_registration) {
        sandbox::wait_until(
            [&] {
                // Protocol 17 is UDP. The port is stored before the daemon has answered, so a
                // non-zero port alone proves nothing.
                for (const wire::Mapping &m : selkd_mappings())
                    if (m.vers == kVersion && m.prot == 17) {
                        d.port = static_cast<uint16_t>(m.port);
                        // A stale entry has the port of no live daemon: wait
                        // until the daemon answers there.
                        wire::Udp udp("127.0.0.1", d.port);
                        if (udp.ok() && udp.call(kProgram, kVersion, 0, {}, 200)) return true;
                    }
                return false;
            },
            std::chrono::seconds(10));
        // The result of the wait is not used; this last call to procedure 0 decides.
        d.registered = d.port != 0 && d.call(0, {}, 500).has_value();
        // One live selkd process that fails the restriction check is enough to clear the flag.
        for (pid_t p : selkd_processes())
            d.registered = d.registered && sandbox::restricted_as_asked(p);
    }
    // Looked up after failed starts too, so that a daemon left running can still be stopped.
    auto live = selkd_processes();
    d.daemon = live.empty() ? 0 : live.front();
    return d;
}

bool stop_selkd(Selkd &d, int signal_number)
{
    if (d.daemon <= 0) return true;
    kill(d.daemon, signal_number);
    bool gone = sandbox::wait_until([&] { return !sandbox::alive(d.daemon); },
                                    std::chrono::seconds(10));
    // On a timeout the pid is kept, so the caller can try again with a stronger signal.
    if (gone) d.daemon = 0;
    return gone;
}

} // namespace selkd_test
