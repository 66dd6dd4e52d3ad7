// The daemons under their systemd units' restrictions: when SANDBOX_UNITS
// names a directory of unit files, a daemon started through the sandbox runs
// under build/tests/unit-restrictions, which rebuilds its unit's
// restrictions by hand, since systemd does not run here.
#include "sandbox.h"

#include <cstdlib>

namespace sandbox {

std::string restricting_units() {
    const char *dir = std::getenv("SANDBOX_UNITS");
    return dir != nullptr ? dir : "";
}

std::vector<std::string> under_unit(const std::string &unit_file, const std::vector<std::string> &argv) {
    if (restricting_units().empty()) return argv;
    std::vector<std::string> out{binary_dir() + "/tests/unit-restrictions", unit_file, "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

bool restricted_as_asked(pid_t pid) {
    if (restricting_units().empty()) return true;
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
    return status.find("\nSeccomp:\t2\n") != std::string::npos &&
           status.find("\nCapBnd:\t000001ffffffffff\n") == std::string::npos &&
           status.find("\nCapBnd:\t000001fffeffffff\n") == std::string::npos;
}

std::vector<std::string> under_own_unit(const std::vector<std::string> &argv) {
    const std::string units = restricting_units();
    if (units.empty() || argv.empty()) return argv;
    const std::string name = argv[0].substr(argv[0].rfind('/') + 1);
    if (name != "quarnd" && name != "selkd" && name != "nfs2d") return argv;
    return under_unit(units + "/" + name + ".service", argv);
}

}  // namespace sandbox
