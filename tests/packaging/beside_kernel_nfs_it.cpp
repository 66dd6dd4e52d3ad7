// nfs2d beside the kernel's NFS server, as the installed unit starts it: on
// a host where nfs-kernel-server holds port 2049 with NFS versions 3 and 4,
// nfs2d takes a port of its own and rpcbind shows version 2 there beside
// the kernel's versions; neither server takes the other's registrations
// away when it starts or stops. The kernel's server cannot run here: a
// stand-in (build/tests/kernel-nfs-standin) holds 2049 and registers what
// it registers, 100003 versions 3 and 4 and 100005 version 3. The build is
// installed into the sandbox (its overlays keep the host untouched), and
// nfs2d runs through the installed unit's ExecStart, environment file and
// ExecStopPost lines, as systemd would run them (it does not run here).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "nfs2_client.h"
#include "rpc.h"
#include "sandbox.h"
#include "unit_file.h"

namespace {

const std::string kUnit = "/usr/lib/systemd/system/nfs2d.service";
const std::string kExport = "/srv/pcs";

// The build installed into the sandbox's own /usr and /etc, as a package
// would place it, with one export.
void install_build()
{
    auto r = sandbox::run_command({"/usr/bin/cmake", "--install", sandbox::binary_dir(), "--prefix", "/usr"}, "",
                                  std::chrono::seconds(120));
    ASSERT_EQ(r.exit(), 0) << r.out << r.err;
    ASSERT_TRUE(sandbox::exists(kUnit));
    sandbox::make_dirs(kExport, 0777);
    sandbox::append_file("/etc/nfs2d.exports", kExport + " 127.0.0.0/8(rw)\n");
}

// What rpcbind holds of a program, as (version, protocol, port).
struct Entry {
    uint32_t version, protocol, port;
    auto operator<=>(const Entry &) const = default;
};
std::set<Entry> registered(uint32_t program)
{
    std::set<Entry> out;
    for (const auto &m : wire::mappings_of(wire::pmap_dump().value_or(std::vector<wire::Mapping>{}), program))
        out.insert({m.vers, m.prot, m.port});
    return out;
}
std::set<Entry> of_version(const std::set<Entry> &all, uint32_t version)
{
    std::set<Entry> out;
    for (const Entry &e : all)
        if (e.version == version)
            out.insert(e);
    return out;
}
std::string show(const std::set<Entry> &entries)
{
    std::string s;
    for (const Entry &e : entries)
        s += " v" + std::to_string(e.version) + (e.protocol == wire::IPPROTO_UDP_ ? "/udp:" : "/tcp:") +
             std::to_string(e.port);
    return s.empty() ? " (none)" : s;
}

constexpr uint32_t udp = wire::IPPROTO_UDP_, tcp = wire::IPPROTO_TCP_;

// The stand-in's registrations, all but the mount port fixed.
bool standin_registered(uint16_t mount_port)
{
    std::set<Entry> nfs = of_version(registered(100003), 3);
    for (const Entry &e : of_version(registered(100003), 4))
        nfs.insert(e);
    return nfs == std::set<Entry>{{3, udp, 2049}, {3, tcp, 2049}, {4, tcp, 2049}} &&
           of_version(registered(100005), 3) == std::set<Entry>{{3, udp, mount_port}, {3, tcp, mount_port}};
}

class KernelServerStandin {
public:
    void start()
    {
        pid_ = sandbox::spawn({sandbox::binary_dir() + "/tests/kernel-nfs-standin"},
                              sandbox::output_to("/tmp/kernel-nfs-standin.log"));
        ASSERT_TRUE(sandbox::wait_until([] { return of_version(registered(100005), 3).size() == 2; },
                                        std::chrono::seconds(10)))
            << sandbox::read_file("/tmp/kernel-nfs-standin.log").value_or("");
        mount_port_ = static_cast<uint16_t>(of_version(registered(100005), 3).begin()->port);
        ASSERT_TRUE(standin_registered(mount_port_)) << show(registered(100003)) << show(registered(100005));
    }
    void stop()
    {
        ::kill(pid_, SIGTERM);
        ASSERT_TRUE(sandbox::wait_for(pid_, std::chrono::seconds(10)).has_value());
        pid_ = -1;
    }
    bool registered_as_started() const { return standin_registered(mount_port_); }
    ~KernelServerStandin()
    {
        if (pid_ > 0)
            ::kill(pid_, SIGKILL);
    }

private:
    pid_t pid_ = -1;
    uint16_t mount_port_ = 0;
};

// nfs2d as its installed unit runs it.
class Nfs2dUnit {
public:
    explicit Nfs2dUnit(std::map<std::string, std::string> settings = {})
    {
        unit_ = sandbox::read_file(kUnit).value_or("");
        std::string file = unitfile::unit_value(unit_, "EnvironmentFile");
        if (!file.empty() && file[0] == '-')
            file.erase(0, 1);
        env_ = unitfile::read_environment(sandbox::read_file(file).value_or(""));
        for (const auto &[k, v] : settings)
            env_[k] = v;
    }
    // ExecStart (Type=forking: the parent ends once nfs2d is registered).
    void start()
    {
        ASSERT_EQ(unitfile::unit_value(unit_, "Type"), "forking");
        const auto argv = unitfile::systemd_argv(unitfile::unit_value(unit_, "ExecStart"), env_);
        int journal = -1;
        const int status = unitfile::run_as_service(sandbox::under_unit(kUnit, argv), env_, journal);
        std::string seen;
        if (status != 0)
            unitfile::read_until(journal, "\n", seen, std::chrono::seconds(2));
        ::close(journal);
        ASSERT_EQ(status, 0) << seen;
        ASSERT_EQ(sandbox::pids_of("nfs2d").size(), 1u);
        EXPECT_TRUE(sandbox::restricted_as_asked(sandbox::pids_of("nfs2d")[0]));
        ASSERT_EQ(of_version(registered(100003), 2).size(), 2u) << show(registered(100003));
        ASSERT_EQ(of_version(registered(100005), 1).size(), 2u) << show(registered(100005));
    }
    // systemd's stop: SIGTERM to the daemon, then the ExecStopPost lines.
    void stop()
    {
        for (pid_t pid : sandbox::pids_of("nfs2d"))
            ::kill(pid, SIGTERM);
        ASSERT_TRUE(sandbox::wait_until([] { return sandbox::pids_of("nfs2d").empty(); }, std::chrono::seconds(10)));
        for (const std::string &line : unitfile::unit_values(unit_, "ExecStopPost"))
            sandbox::run_command(unitfile::systemd_argv(line, env_));
    }
    // The port rpcbind gives a PC that asks for NFS version 2.
    static uint32_t nfs_port() { return wire::pmap_getport(100003, 2, udp).value_or(0); }

private:
    std::string unit_;
    std::map<std::string, std::string> env_;
};

// A PC that asks the portmapper mounts the export and lists it.
void pc_mounts_and_lists()
{
    nfs2::MountClient mount;
    ASSERT_TRUE(mount.connect("127.0.0.1")) << mount.error();
    const auto root = mount.mnt(kExport);
    ASSERT_TRUE(root.answered) << root.error;
    ASSERT_EQ(root.status, 0u);
    nfs2::NfsClient nfs(nfs2::Credentials{2001, 2000});
    ASSERT_TRUE(nfs.connect("127.0.0.1")) << nfs.error();
    EXPECT_TRUE(nfs.getattr(root.handle).ok());
}

struct PortCase {
    const char *what;
    bool kernel_server;      // the stand-in holds 2049 first
    const char *port_setting; // NFS2D_PORT in /etc/default/nfs2d
    uint32_t expected_port;
};

void PrintTo(const PortCase &c, std::ostream *os) { *os << c.what; }

const PortCase port_cases[] = {
    {"alone on the host", false, "", 2049},
    {"beside the kernel's server", true, "", 2050},
    {"on the administrator's port", true, "3049", 3049},
};

class Nfs2dPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(Nfs2dPort, TheUnitChoosesItAndPcsFindItThroughThePortmapper)
{
    const PortCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(install_build());
    KernelServerStandin kernel;
    if (c.kernel_server) {
        ASSERT_NO_FATAL_FAILURE(kernel.start());
    }
    std::map<std::string, std::string> settings;
    if (*c.port_setting != '\0')
        settings["NFS2D_PORT"] = c.port_setting;
    Nfs2dUnit nfs2d(settings);
    ASSERT_NO_FATAL_FAILURE(nfs2d.start());

    EXPECT_EQ(Nfs2dUnit::nfs_port(), c.expected_port);
    const std::set<Entry> v2 = of_version(registered(100003), 2);
    EXPECT_EQ(v2, (std::set<Entry>{{2, udp, c.expected_port}, {2, tcp, c.expected_port}})) << show(v2);
    ASSERT_NO_FATAL_FAILURE(pc_mounts_and_lists());
    if (c.kernel_server) {
        // Side by side: the kernel's versions 3 and 4 at 2049, nfs2d's 2
        // at its own port; both mount daemons, versions 1 and 3.
        EXPECT_TRUE(kernel.registered_as_started()) << show(registered(100003)) << show(registered(100005));
        auto rpcinfo = sandbox::run_command({"/usr/sbin/rpcinfo", "-p"});
        std::printf("%s", rpcinfo.out.c_str());
        // A PC that calls 2049 without asking reaches the kernel's server,
        // which has no version 2.
        wire::Udp pc("127.0.0.1", 2049);
        auto reply = pc.call(100003, 2, 0, {});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->accept_stat, wire::PROG_MISMATCH);
        EXPECT_EQ(reply->low, 3u);
        EXPECT_EQ(reply->high, 4u);
    }
    ASSERT_NO_FATAL_FAILURE(nfs2d.stop());
}

INSTANTIATE_TEST_SUITE_P(Cases, Nfs2dPort, ::testing::ValuesIn(port_cases),
                         [](const ::testing::TestParamInfo<PortCase> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(BesideKernelServer, NeitherTakesTheOthersRegistrationsAway)
{
    ASSERT_NO_FATAL_FAILURE(install_build());
    KernelServerStandin kernel;
    ASSERT_NO_FATAL_FAILURE(kernel.start());
    Nfs2dUnit nfs2d;
    ASSERT_NO_FATAL_FAILURE(nfs2d.start());
    const std::set<Entry> nfs2d_nfs = of_version(registered(100003), 2),
                          nfs2d_mount = of_version(registered(100005), 1);
    ASSERT_TRUE(kernel.registered_as_started());

    // nfs2d stops (its SIGTERM, then the unit's ExecStopPost lines): the
    // kernel's registrations stay, nfs2d's are gone.
    ASSERT_NO_FATAL_FAILURE(nfs2d.stop());
    EXPECT_TRUE(kernel.registered_as_started()) << show(registered(100003)) << show(registered(100005));
    EXPECT_TRUE(of_version(registered(100003), 2).empty()) << show(registered(100003));
    EXPECT_TRUE(of_version(registered(100005), 1).empty()) << show(registered(100005));

    // nfs2d again; then the kernel's server stops: nfs2d's stay, and a PC
    // still mounts and reads through them.
    ASSERT_NO_FATAL_FAILURE(nfs2d.start());
    EXPECT_EQ(of_version(registered(100003), 2), nfs2d_nfs);
    EXPECT_EQ(of_version(registered(100005), 1).size(), nfs2d_mount.size());
    ASSERT_NO_FATAL_FAILURE(kernel.stop());
    EXPECT_TRUE(of_version(registered(100003), 3).empty()) << show(registered(100003));
    EXPECT_TRUE(of_version(registered(100003), 4).empty()) << show(registered(100003));
    EXPECT_TRUE(of_version(registered(100005), 3).empty()) << show(registered(100005));
    EXPECT_EQ(of_version(registered(100003), 2), nfs2d_nfs) << show(registered(100003));
    EXPECT_EQ(of_version(registered(100005), 1).size(), 2u) << show(registered(100005));
    ASSERT_NO_FATAL_FAILURE(pc_mounts_and_lists());

    // And a kernel server that starts after nfs2d replaces only its own.
    ASSERT_NO_FATAL_FAILURE(kernel.start());
    EXPECT_EQ(of_version(registered(100003), 2), nfs2d_nfs) << show(registered(100003));
    EXPECT_EQ(of_version(registered(100005), 1).size(), 2u) << show(registered(100005));
    ASSERT_NO_FATAL_FAILURE(nfs2d.stop());
    EXPECT_TRUE(kernel.registered_as_started());
}

} // namespace
