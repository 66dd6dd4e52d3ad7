// The command line: nfs2d [-F] [-e FILE] [-p PORT] [-m PORT].
#include <cstdlib>
#include <cstring>

#include "nfs2d_settings.h"
#include "startup.h"

namespace {

// Reads the options from left to right, stopping at the first bad one with a message in the
// caller's error string. A repeated option overrides the earlier one, and after a failure the
// options read so far stay set.
bool port_number(const char *text, bool zero_allowed, int &port)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // "80x" stops at the x and a text without digits stops at its start, so both are refused; a
    // number too big for long comes back clamped and fails the range.
    if (*end != '\0' || value < (zero_allowed ? 0 : 1) || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

} // namespace

bool parse_command_line(int argc, char **argv, daemon_options &options, std::string &error)
{
    options = daemon_options{};
    options.exports_file = NFS2D_EXPORTS_FILE;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        // Null when the option is the last word, which the branches below refuse if they need a
        // value.
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (std::strcmp(arg, "-F") == 0) {
            options.foreground = true;
        } else if (std::strcmp(arg, "-e") == 0) {
            if (value == nullptr || *value == '\0') {
                error = "option -e needs the exports file";
                return false;
            }
            options.exports_file = value;
            ++i;
        } else if (std::strcmp(arg, "-p") == 0) {
            if (!port_number(value, false, options.nfs_port)) {
                error = "option -p needs a port from 1 to 65535";
                return false;
            }
            ++i;
        } else if (std::strcmp(arg, "-m") == 0) {
            if (!port_number(value, true, options.mount_port)) {
                error = "option -m needs a port from 0 to 65535";
                return false;
            }
            ++i;
        } else {
            error = std::string("unknown argument '") + arg + "'";
            return false;
        }
    }
    return true;
}
