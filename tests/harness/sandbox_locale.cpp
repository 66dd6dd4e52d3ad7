// Locales of the sandbox: built with the system's localedef into the
// overlaid /usr, so that programs started with LANG set to them speak that
// language, as they do on a host configured so.
#include "sandbox.h"

#include <cstdio>

namespace sandbox {

bool add_locale(const std::string &name)
{
    // "de_DE.UTF-8": the source "de_DE" in the charmap "UTF-8".
    const size_t dot = name.find('.');
    if (dot == std::string::npos)
        return false;
    auto r = run_command({"/usr/bin/localedef", "-i", name.substr(0, dot), "-f", name.substr(dot + 1), name},
                         "", std::chrono::seconds(120));
    // localedef warns about the sources (exit 1) and still builds the locale.
    if (r.exit() != 0 && r.exit() != 1) {
        std::fprintf(stderr, "sandbox: localedef %s: %s%s\n", name.c_str(), r.out.c_str(), r.err.c_str());
        return false;
    }
    auto listed = run_command({"/usr/bin/locale", "-a"});
    std::string normalised = name.substr(0, dot) + ".utf8";
    return listed.out.find(normalised) != std::string::npos || listed.out.find(name) != std::string::npos;
}

} // namespace sandbox
