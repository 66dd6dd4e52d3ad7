// CUPS hosts in the sandbox: a cupsd that listens only on its socket under
// /run, raw queues on a stand-in device, and CUPS's BSD-style commands
// (package cups-bsd) unpacked from their package file into the sandbox.
#include "sandbox.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sandbox {

namespace {

const char *const kCupsOut = "/var/spool/cups-out";

// A printer device is the one part of a print path that cannot exist here:
// this backend stands in for it.  For the device testdev:/path it appends a
// line "job<TAB>user<TAB>title" to path.jobs, waits while path.hold exists
// (the job stays the one being printed), and when path.fail holds a text it
// reports that text as an error and tells cupsd to stop the printer, as a
// device with a paper jam does; otherwise it appends the job to path.
const char *const kTestBackend = R"SH(#!/bin/sh
if [ $# -eq 0 ]; then
    echo 'direct testdev "Unknown" "Test device"'
    exit 0
fi
out="${DEVICE_URI#testdev:}"
printf '%s\t%s\t%s\n' "$1" "$2" "$3" >> "$out.jobs"
while [ -e "$out.hold" ]; do sleep 0.1; done
if [ -s "$out.fail" ]; then
    echo "ERROR: $(cat "$out.fail")" >&2
    exit 4
fi
if [ -n "$6" ]; then cat "$6" >> "$out"; else cat >> "$out"; fi
exit 0
)SH";

// Debian's default configuration and policy (cups-daemon), but listening
// on the local socket only, without browsing or the web interface, and
// writing its files (/run/cups/printcap among them) at once rather than up
// to half a minute later.
const char *const kCupsdConf = R"(LogLevel warn
DirtyCleanInterval 0
MaxLogSize 0
ErrorPolicy retry-job
Listen /run/cups/cups.sock
Browsing No
DefaultAuthType Basic
WebInterface No
<Location />
  Order allow,deny
</Location>
<Location /admin>
  Order allow,deny
</Location>
<Policy default>
  JobPrivateAccess default
  JobPrivateValues default
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit Create-Job Print-Job Print-URI Validate-Job>
    Order deny,allow
  </Limit>
  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs Set-Job-Attributes Create-Job-Subscription Renew-Subscription Cancel-Subscription Get-Notifications Reprocess-Job Cancel-Current-Job Suspend-Current-Job Resume-Job Cancel-My-Jobs Close-Job CUPS-Move-Job>
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit CUPS-Get-Document>
    AuthType Default
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class CUPS-Delete-Class CUPS-Set-Default CUPS-Get-Devices>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>
  <Limit Pause-Printer Resume-Printer Enable-Printer Disable-Printer Pause-Printer-After-Current-Job Hold-New-Jobs Release-Held-New-Jobs Deactivate-Printer Activate-Printer Restart-Printer Shutdown-Printer Startup-Printer Promote-Job Schedule-Job-After Cancel-Jobs CUPS-Accept-Jobs CUPS-Reject-Jobs>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>
  <Limit Cancel-Job CUPS-Authenticate-Job>
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
)";

bool scheduler_running() {
    return run_command({"/usr/bin/lpstat", "-r"}).out.find("is running") != std::string::npos;
}

} // namespace

std::string cups_bsd_package() {
    const char *given = std::getenv("CUPS_BSD_DEB");
    if (given && *given) return given;
    std::string pattern = source_dir() + "/.cache/debs/cups-bsd_*.deb";
    glob_t found{};
    std::string path;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        path = found.gl_pathv[found.gl_pathc - 1];
    globfree(&found);
    return path;
}

bool install_cups_bsd() {
    const std::string deb = cups_bsd_package();
    if (deb.empty() || !exists(deb)) {
        std::fprintf(stderr, "sandbox: no cups-bsd package file (run scripts/install-deps)\n");
        return false;
    }
    const std::string unpacked = "/run/sandbox/cups-bsd";
    remove_all(unpacked);
    auto r = run_command({"/usr/bin/dpkg-deb", "-x", deb, unpacked});
    if (r.exit() != 0) {
        std::fprintf(stderr, "sandbox: dpkg-deb -x %s: %s\n", deb.c_str(), r.err.c_str());
        return false;
    }
    for (const char *command : {"/usr/bin/lpr", "/usr/bin/lpq", "/usr/bin/lprm", "/usr/sbin/lpc"}) {
        auto text = read_file(unpacked + command);
        if (!text) {
            std::fprintf(stderr, "sandbox: %s missing from %s\n", command, deb.c_str());
            return false;
        }
        remove_all(command);
        write_file(command, *text, 0755);
    }
    return true;
}

void start_cups_host() {
    make_dirs("/run/cups");
    make_dirs(kCupsOut, 0777);
    chmod(kCupsOut, 0777);
    make_dirs("/var/log/cups");
    write_file("/usr/lib/cups/backend/testdev", kTestBackend, 0755);
    write_file("/etc/cups/cupsd.conf", kCupsdConf);
    // As on a Debian host that prints through CUPS: /etc/printcap is
    // cupsd's own list of printers.
    remove_all("/etc/printcap");
    if (symlink("/run/cups/printcap", "/etc/printcap") != 0)
        std::fprintf(stderr, "sandbox: /etc/printcap link: %s\n", std::strerror(errno));
    spawn({"/usr/sbin/cupsd", "-f"}, output_to("/run/sandbox/cupsd.out"));
    if (!wait_until(scheduler_running, std::chrono::seconds(20)))
        std::fprintf(stderr, "sandbox: cupsd did not start\n");
}

void add_cups_raw_printer(const std::string &name) {
    const std::string out = std::string(kCupsOut) + "/" + name;
    write_file(out, "", 0666);
    write_file(out + ".jobs", "", 0666);
    chmod(out.c_str(), 0666);
    chmod((out + ".jobs").c_str(), 0666);
    auto r = run_command({"/usr/sbin/lpadmin", "-p", name, "-E", "-v", "testdev:" + out});
    if (r.exit() != 0) std::fprintf(stderr, "sandbox: lpadmin %s: %s\n", name.c_str(), r.err.c_str());
}

std::string cups_device_file(const std::string &name) { return std::string(kCupsOut) + "/" + name; }

void cups_hold_jobs(const std::string &name, bool hold) {
    const std::string flag = cups_device_file(name) + ".hold";
    if (hold) write_file(flag, "", 0644);
    else remove_all(flag);
}

void cups_fail_jobs(const std::string &name, const std::string &message) {
    const std::string flag = cups_device_file(name) + ".fail";
    if (message.empty()) remove_all(flag);
    else write_file(flag, message + "\n", 0644);
}

} // namespace sandbox
