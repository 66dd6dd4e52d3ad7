// The systemd units as "cmake --install" writes them: each one's exposure
// score from "systemd-analyze security --offline=yes" stays within its
// target, and the rebuilt restrictions that the other suites run the
// daemons under (build/tests/unit-restrictions) take effect as the units
// ask: checked from inside, with probes that try what a unit forbids.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "sandbox.h"

namespace {

// Installs the build into a staging directory and tests the unit files found there, not the ones
// in the source tree. Each test installs first, because the later steps take their paths from
// kUnits. One test scores the units from outside; the others start Python under a unit's
// restrictions through sandbox::under_unit and compare what it prints with a fixed answer. Those
// tests must set SANDBOX_UNITS before they build the command, or Python would run unrestricted.
const std::string kStage = "/tmp/stage";
const std::string kUnits = kStage + "/usr/lib/systemd/system/";

// ASSERT_EQ leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
// as well. DESTDIR goes in front of the prefix, which puts /usr under /tmp/stage.
void install_stage()
{
    auto r = sandbox::run_command({"/usr/bin/env", "DESTDIR=" + kStage, "/usr/bin/cmake", "--install",
                                   sandbox::binary_dir(), "--prefix", "/usr"},
                                  "", std::chrono::seconds(120));
    ASSERT_EQ(r.exit(), 0) << r.out << r.err;
}

// The overall exposure that systemd-analyze gives a unit file, -1 when it
// gives none.
double exposure(const std::string &unit, std::string &report)
{
    auto r = sandbox::run_command({"/usr/bin/systemd-analyze", "security", "--offline=yes", unit}, "",
                                  std::chrono::seconds(60));
    report = r.out + r.err;
    const std::string mark = "Overall exposure level for ";
    const auto at = report.find(mark);
    if (at == std::string::npos)
        return -1;
    // The mark itself holds no ": ", so the first one after it follows the unit's name. From
    // "quarnd.service: 4.2 OK" atof reads 4.2 and stops at the blank.
    const auto colon = report.find(": ", at);
    return colon == std::string::npos ? -1 : std::atof(report.c_str() + colon + 2);
}

TEST(Units, InstalledUnitsScoreWithinTheirTarget)
{
    ASSERT_NO_FATAL_FAILURE(install_stage());
    const struct {
        const char *unit;
        double target;
    } units[] = {{"quarnd.service", 5.0}, {"selkd.service", 5.0}, {"nfs2d.service", 3.0}};
    for (const auto &u : units) {
        std::string report;
        const double score = exposure(kUnits + u.unit, report);
        std::printf("%s: exposure %.1f (target %.1f)\n", u.unit, score, u.target);
        // A missing score is -1, which would pass the upper limit; this lower limit turns it into
        // a failure that shows the report.
        EXPECT_GE(score, 0.0) << report;
        EXPECT_LE(score, u.target) << report;
    }
}

// Each probe runs under a unit's rebuilt restrictions and prints one word.
struct Probe {
    // Becomes part of the test's name, so it must stay distinct among the probes of one unit, even
    // after punctuation has turned into "_".
    const char *what;
    const char *unit;
    const char *script;     // Python, run by /usr/bin/python3 -c
    // Without the newline that print adds; the test appends it.
    const char *expected;   // its output
};

// Refused actions print an errno, which tells a refusal by the restriction from some other
// failure: 30 is a read-only file system, 97 an unsupported address family, 1 a call not
// permitted. Opening by handle expects 14, a bad address: the kernel looked at the null argument,
// so the filter let the call through. setfsuid returns the previous identity, so "0 2001" shows
// that the first call took effect. The probes that expect "ok" guard the other side, that a unit
// does not forbid what its daemon needs. Bounding sets are compared whole, so one capability too
// many fails like one too few.
const Probe probes[] = {
    {"bounding set", "quarnd.service",
     "print([l.split()[1] for l in open('/proc/self/status') if l.startswith('CapBnd')][0])", "00000000000004e0"},
    {"bounding set", "selkd.service",
     "print([l.split()[1] for l in open('/proc/self/status') if l.startswith('CapBnd')][0])", "00000000000004c0"},
    {"/usr read-only", "quarnd.service",
     "import os\ntry:\n open('/usr/probe','w'); print('written')\nexcept OSError as e: print(e.errno == 30)", "True"},
    {"/etc read-only", "selkd.service",
     "import os\ntry:\n open('/etc/probe','w'); print('written')\nexcept OSError as e: print(e.errno == 30)", "True"},
    {"/var writable", "quarnd.service", "open('/var/probe','w'); print('ok')", "ok"},
    {"login records writable", "quarnd.service", "open('/usr/adm/wtmp','a'); print('ok')", "ok"},
    {"private /tmp", "quarnd.service", "import os; print(os.path.exists('/tmp/outside'))", "False"},
    {"shared /tmp (the lock dump)", "selkd.service", "import os; print(os.path.exists('/tmp/outside'))", "True"},
    {"saved tables' directory", "quarnd.service", "import os; print(oct(os.stat('/run/quarnd').st_mode & 0o7777))",
     "0o700"},
    {"processes of others hidden", "selkd.service",
     "print(any('hidepid=invisible' in l for l in open('/proc/self/mountinfo') if ' /proc ' in l))", "True"},
    {"no console", "quarnd.service", "import os; print(os.path.exists('/dev/console'), os.path.exists('/dev/null'))",
     "False True"},
    {"packet sockets", "quarnd.service",
     "import socket\ntry:\n socket.socket(socket.AF_PACKET, socket.SOCK_RAW); print('made')\n"
     "except OSError as e: print(e.errno)",
     "97"},
    {"internet sockets", "selkd.service", "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM); print('ok')",
     "ok"},
    {"namespaces", "selkd.service",
     "import ctypes\nlibc = ctypes.CDLL(None, use_errno=True)\nprint(libc.unshare(0x20000), ctypes.get_errno())", "-1 1"},
    {"host name", "quarnd.service",
     "import ctypes\nlibc = ctypes.CDLL(None, use_errno=True)\nprint(libc.sethostname(b'x', 1), ctypes.get_errno())",
     "-1 1"},
    {"writable executable memory", "quarnd.service",
     "import mmap\ntry:\n mmap.mmap(-1, 4096, prot=mmap.PROT_WRITE | mmap.PROT_EXEC); print('mapped')\n"
     "except OSError as e: print(e.errno)",
     "1"},
    {"set-user-id files", "selkd.service",
     "import os\nopen('/var/probe','w')\ntry:\n os.chmod('/var/probe', 0o4755); print('set')\n"
     "except OSError as e: print(e.errno)",
     "1"},
    // nfs2d's: what a file server needs, and a system-call filter, since it
    // starts no program.
    {"bounding set", "nfs2d.service",
     "print([l.split()[1] for l in open('/proc/self/status') if l.startswith('CapBnd')][0])", "00000000000000cf"},
    {"no new privileges", "nfs2d.service",
     "print([l.split()[1] for l in open('/proc/self/status') if l.startswith('NoNewPrivs')][0])", "1"},
    {"state directory", "nfs2d.service",
     "import os; st = os.stat('/var/lib/nfs2d'); print(oct(st.st_mode & 0o7777), st.st_uid)", "0o700 0"},
    {"calls outside the filter", "nfs2d.service",
     "import ctypes\nlibc = ctypes.CDLL(None, use_errno=True)\n"
     "print(libc.mount(b'none', b'/mnt', b'tmpfs', 0, None), ctypes.get_errno(), "
     "libc.swapoff(b'/var/swap'), ctypes.get_errno())",
     "-1 1 -1 1"},
    {"per-thread identity within the filter", "nfs2d.service",
     "import ctypes\nlibc = ctypes.CDLL(None, use_errno=True)\n"
     "print(libc.setfsuid(2001), libc.setfsuid(0), libc.syscall(116, 0, None), ctypes.get_errno())",
     "0 2001 0 0"},
    {"opening by handle within the filter", "nfs2d.service",
     "import ctypes\nlibc = ctypes.CDLL(None, use_errno=True)\n"
     "print(libc.syscall(304, -1, None, 0), ctypes.get_errno())",
     "-1 14"},
    {"only the processes in /proc", "nfs2d.service",
     "import os; print(os.path.exists('/proc/sys'), os.path.exists('/proc/self/status'))", "False True"},
    {"private /tmp", "nfs2d.service", "import os; print(os.path.exists('/tmp/outside'))", "False"},
    {"/etc read-only", "nfs2d.service",
     "import os\ntry:\n open('/etc/probe','w'); print('written')\nexcept OSError as e: print(e.errno == 30)", "True"},
    {"/srv writable", "nfs2d.service", "open('/srv/probe','w'); print('ok')", "ok"},
    {"files made with the mode asked for", "nfs2d.service",
     "import os\nfd = os.open('/srv/probe', os.O_CREAT | os.O_WRONLY, 0o666)\nprint(oct(os.fstat(fd).st_mode & 0o777))",
     "0o666"},
};

// GoogleTest finds this by argument type and uses it to describe the parameter; otherwise it would
// dump the struct's bytes, here four pointers.
void PrintTo(const Probe &p, std::ostream *os)
{
    *os << p.what << " under " << p.unit;
}

// Holds no state; it only ties the table to the test, so that each probe runs and fails as a test
// of its own.
class UnitRestrictions : public ::testing::TestWithParam<Probe> {};

TEST_P(UnitRestrictions, TakeEffectAsTheUnitAsks)
{
    const Probe &p = GetParam();
    ASSERT_NO_FATAL_FAILURE(install_stage());
    // Must exist before the probe starts: a missing file would make the private /tmp probes print
    // False without any private /tmp, and the shared one fail.
    sandbox::write_file("/tmp/outside", "");
    sandbox::make_dirs("/usr/adm");
    sandbox::write_file("/usr/adm/wtmp", "", 0664);
    ::setenv("SANDBOX_UNITS", kUnits.c_str(), 1);   // under_unit wraps only when it is set
    auto r = sandbox::run_command(sandbox::under_unit(kUnits + p.unit, {"/usr/bin/python3", "-c", p.script}));
    // An exception that a script does not catch ends Python with a nonzero status, and its
    // traceback in r.err is shown here.
    EXPECT_EQ(r.exit(), 0) << r.err;
    EXPECT_EQ(r.out, std::string(p.expected) + "\n") << p.what << " under " << p.unit << "\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(Probes, UnitRestrictions, ::testing::ValuesIn(probes),
                         [](const ::testing::TestParamInfo<Probe> &info) {
                             // Test names may hold only letters, digits and "_", and must be
                             // unique. The unit's first five characters keep apart probes that
                             // several units share: "/usr read-only" under quarnd.service becomes
                             // quarn__usr_read_only.
                             std::string name = std::string(info.param.unit).substr(0, 5) + "_";
                             for (const char *c = info.param.what; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// A file system mounted on the host after the service started shows in
// the service, as systemd's slave mounts show it: nfs2d serves an export
// mounted later, or one below another export, only if it does.
TEST(UnitMounts, MadeLaterOnTheHostShowInTheService)
{
    ASSERT_NO_FATAL_FAILURE(install_stage());
    ::setenv("SANDBOX_UNITS", kUnits.c_str(), 1);
    // Made before the service starts, so that its namespace already has the directory on which the
    // later mount must appear.
    sandbox::make_dirs("/srv/later");
    // Polls for up to 200 * 0.05 = 10 seconds, well inside the 20 that the test later waits for
    // the exit. The last line prints False when the marker never showed up.
    const char *script = "import os, time\n"
                         "for i in range(200):\n"
                         "    if os.path.exists('/srv/later/marker'): break\n"
                         "    time.sleep(0.05)\n"
                         "print(os.path.exists('/srv/later/marker'))";
    // Spawned rather than run to its end, since the mount has to happen while the probe is
    // waiting.
    pid_t probe = sandbox::spawn(sandbox::under_unit(kUnits + "nfs2d.service", {"/usr/bin/python3", "-c", script}),
                                 sandbox::output_to("/tmp/probe.out"));
    // The probe's namespace is made before it runs python: mount after that.
    ASSERT_TRUE(sandbox::wait_until(
        [probe] {
            // The kernel changes comm at exec, so this name appears only once the wrapper has
            // given way to Python. It relies on the wrapper keeping its process id; a wrapper that
            // forked would never show the name under `probe`.
            return sandbox::read_file("/proc/" + std::to_string(probe) + "/comm").value_or("") == "python3\n";
        },
        std::chrono::seconds(10)));
    ASSERT_EQ(mount("tmpfs", "/srv/later", "tmpfs", 0, "mode=0755"), 0);
    // Written after the mount, so the marker lies in the tmpfs and not in the directory beneath
    // it. The probe can see it only if the mount itself reached its namespace.
    sandbox::write_file("/srv/later/marker", "");
    auto status = sandbox::wait_for(probe, std::chrono::seconds(20));
    // Stops here when the probe has not ended in time, because the next line dereferences the
    // status.
    ASSERT_TRUE(status);
    EXPECT_EQ(sandbox::exit_code(*status), 0);
    // The script exits with 0 whether or not it saw the marker, so only its output decides.
    EXPECT_EQ(sandbox::read_file("/tmp/probe.out").value_or(""), "True\n");
}

} // namespace
