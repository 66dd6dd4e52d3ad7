// Starting nfs-ganesha in the sandbox for the benchmark.
#include "ganesha_peer.h"

#include <signal.h>

#include <chrono>
#include <cstdio>

#include "nfs_wire.h"
#include "sandbox.h"

namespace loadbench {

std::optional<Ganesha> start_ganesha(const std::string &path)
{
    const std::string conf = "/run/ganesha-bench.conf";
    sandbox::make_dirs("/run/ganesha");
    sandbox::make_dirs("/var/lib/nfs/ganesha");
    sandbox::write_file(conf, "NFS_CORE_PARAM {\n"
                              "  Protocols = 3;\n"
                              "  NFS_Port = " + std::to_string(kGaneshaNfsPort) + ";\n"
                              "  MNT_Port = " + std::to_string(kGaneshaMountPort) + ";\n"
                              "  MNT_Program = " + std::to_string(kGaneshaMountProgram) + ";\n"
                              "  Enable_NLM = false;\n"
                              "  Enable_RQUOTA = false;\n"
                              "}\n"
                              "NFSV4 { Graceless = true; }\n"
                              "EXPORT {\n"
                              "  Export_Id = 1;\n"
                              "  Path = " + path + ";\n"
                              "  Pseudo = " + path + ";\n"
                              "  Access_Type = RW;\n"
                              "  Squash = No_Root_Squash;\n"
                              "  Protocols = 3;\n"
                              "  Transports = UDP, TCP;\n"
                              "  SecType = sys;\n"
                              "  FSAL { Name = VFS; }\n"
                              "}\n"
                              "LOG { Default_Log_Level = WARN; }\n");
    Ganesha g;
    g.log_path = "/run/ganesha-bench.log";
    g.pid = sandbox::spawn({"/usr/bin/ganesha.nfsd", "-F", "-f", conf, "-L", g.log_path, "-p", "/run/ganesha/bench.pid"},
                           sandbox::output_to("/run/ganesha-bench.out"));
    bool up = sandbox::wait_until(
        [&] {
            if (!sandbox::alive(g.pid))
                return true;
            wire::Udp udp("127.0.0.1", kGaneshaNfsPort);
            return udp.call(nfswire::kNfsProgram, 3, 0, {}, 300).has_value();
        },
        std::chrono::seconds(30));
    if (!up || !sandbox::alive(g.pid)) {
        std::fprintf(stderr, "ganesha did not answer; its log:\n%s\n",
                     sandbox::read_file(g.log_path).value_or("").substr(0, 4000).c_str());
        if (sandbox::alive(g.pid))
            ::kill(g.pid, SIGKILL);
        return std::nullopt;
    }
    return g;
}

void stop_ganesha(Ganesha &g)
{
    if (g.pid <= 0)
        return;
    ::kill(g.pid, SIGTERM);
    if (!sandbox::wait_for(g.pid, std::chrono::seconds(10))) {
        ::kill(g.pid, SIGKILL);
        sandbox::wait_for(g.pid, std::chrono::seconds(5));
    }
    g.pid = -1;
}

std::optional<wire::Bytes> ganesha_root(const std::string &path)
{
    wire::Udp udp("127.0.0.1", kGaneshaMountPort);
    // Version 3 MNT may take a moment after the NFS program answers.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto reply = udp.call(kGaneshaMountProgram, 3, nfswire::MNT, nfswire::dirpath(path), 1000, nfswire::root_cred());
        if (reply && reply->success()) {
            auto m = nfswire::parse_mnt3(reply->results);
            if (m && m->status == 0)
                return m->fh;
            std::fprintf(stderr, "ganesha MNT %s: %s\n", path.c_str(), wire::hex(reply->results).substr(0, 80).c_str());
            return std::nullopt;
        }
    }
    std::fprintf(stderr, "ganesha MNT %s: no answer\n", path.c_str());
    return std::nullopt;
}

} // namespace loadbench
