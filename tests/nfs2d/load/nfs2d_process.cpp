// Starting and stopping nfs2d for the load tests and the benchmark.
#include "nfs2d_process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "nfs_wire.h"
#include "sandbox.h"

namespace loadrun {

// Reads the file afresh on each call, so it shows what has been written so far; an unreadable file
// gives an empty string.
std::string Nfs2d::output() const
{
    return sandbox::read_file(output_path).value_or("");
}

std::string nfs2d_path()
{
    return sandbox::daemon_path("nfs2d");
}

// Searches the binary for the name of AddressSanitizer's start-up function. The file is read once
// and the answer kept for the life of the process.
bool sanitized()
{
    static const bool answer = [] {
        const auto image = sandbox::read_file(nfs2d_path());
        return image && image->find("__asan_init") != std::string::npos;
    }();
    return answer;
}

namespace {

bool answers_null(uint16_t port, uint32_t program, uint32_t version)
{
    wire::Udp udp("127.0.0.1", port);
    return udp.ok() && udp.call(program, version, 0, {}, 300).has_value();
}

} // namespace

std::optional<Nfs2d> start_nfs2d(const std::string &exports, std::chrono::milliseconds timeout,
                                 const std::vector<std::string> &wrapper)
{
    if (!sandbox::exists(nfs2d_path())) {
        std::fprintf(stderr, "no daemon at %s\n", nfs2d_path().c_str());
        return std::nullopt;
    }
    sandbox::write_file(kExportsFile, exports);
    Nfs2d d;
    // The caller's pid in the name keeps the output of separate test processes apart.
    d.output_path = "/run/nfs2d-load-" + std::to_string(::getpid()) + ".out";
    sandbox::write_file(d.output_path, "");
    // The wrapper's words come first, so the daemon's path and options become arguments of that
    // command.
    std::vector<std::string> argv = wrapper;
    for (const std::string &a : {nfs2d_path(), std::string("-F"), std::string("-e"), std::string(kExportsFile),
                                 std::string("-p"), std::to_string(d.nfs_port), std::string("-m"),
                                 std::to_string(d.mount_port)})
        argv.push_back(a);
    d.pid = sandbox::spawn(argv, sandbox::output_to(d.output_path));
    bool up = sandbox::wait_until(
        [&] {
            // A daemon that has died also ends the wait, which avoids sitting out the timeout.
            // `up` alone therefore doesn't prove success, and the process is checked again below.
            return !sandbox::alive(d.pid) || (answers_null(d.nfs_port, nfswire::kNfsProgram, 2) &&
                                              answers_null(d.mount_port, nfswire::kMountProgram, 1));
        },
        timeout);
    if (!up || !sandbox::alive(d.pid)) {
        std::fprintf(stderr, "nfs2d did not answer NULL on ports %u and %u; its output:\n%s\n", d.nfs_port,
                     d.mount_port, d.output().substr(0, 4000).c_str());
        if (sandbox::alive(d.pid))
            ::kill(d.pid, SIGKILL);
        return std::nullopt;
    }
    return d;
}

bool stop_nfs2d(Nfs2d &d)
{
    // Guards kill(), for which 0 and -1 address whole groups of processes. Since pid is reset to
    // -1 at the end, a second call does nothing and returns true.
    if (d.pid <= 0)
        return true;
    ::kill(d.pid, SIGTERM);
    auto status = sandbox::wait_for(d.pid, std::chrono::seconds(10));
    // SIGKILL is the fallback after 10 s; `status` stays empty then, so the result is false even
    // though the daemon is gone.
    if (!status) {
        ::kill(d.pid, SIGKILL);
        sandbox::wait_for(d.pid, std::chrono::seconds(5));
    }
    d.pid = -1;
    return status.has_value();
}

// Each way to fail has a message of its own, from silence to a refusal by the server; `why` may be
// null.
std::optional<wire::Bytes> mount_handle(const std::string &path, std::string *why, uint16_t mount_port)
{
    wire::Udp udp("127.0.0.1", mount_port);
    auto reply = udp.call(nfswire::kMountProgram, 1, nfswire::MNT, nfswire::dirpath(path), 5000, nfswire::root_cred());
    auto fail = [&](const std::string &text) -> std::optional<wire::Bytes> {
        if (why)
            *why = text;
        return std::nullopt;
    };
    if (!reply)
        return fail("no answer to MNT " + path);
    if (!reply->success())
        return fail("MNT " + path + " not accepted: " + wire::hex(reply->raw));
    auto m = nfswire::parse_mnt1(reply->results);
    if (!m)
        return fail("MNT " + path + " result undecodable: " + wire::hex(reply->results));
    if (m->status != 0)
        return fail("MNT " + path + " answered status " + std::to_string(m->status));
    return m->fh;
}

} // namespace loadrun
