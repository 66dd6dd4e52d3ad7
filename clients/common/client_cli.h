// The command table and the driver shared by both clients: the command line
// read with CLI11 (global options, each command's options and arguments,
// --help of the program and of every command, --version) and usage errors
// told in one form, with status 64.
#pragma once

#include "client_common.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace client {

// One option of the program or of a command: long name, short letter (0 for
// none), the name of its value in the help (nullptr for a flag) and its
// help line.
struct option_spec {
    const char *name;
    char short_name;
    const char *value_name;
    const char *help;
};

// What the command line gave a command.
struct arguments {
    std::map<std::string, std::string> values;   // option given -> value ("" for flags)
    std::vector<std::string> positional;

    bool has(const std::string &name) const { return values.count(name) != 0; }
    std::string get(const std::string &name, const std::string &fallback = "") const;
};

struct invocation {
    const char *program = "";
    connection_options conn;
    bool json = false;
    arguments args;          // the command's options and positional arguments
};

struct command {
    const char *name;
    const char *synopsis;     // arguments after the command name
    const char *summary;      // one line
    const char *details;      // further help text before the options (may be empty)
    std::vector<option_spec> options;
    std::function<int(invocation &)> run;
    unsigned min_args;
    unsigned max_args;        // ~0u for any number
};

struct program_info {
    const char *name;
    const char *version;
    const char *summary;
    const char *host_help;    // help line of --host
    bool offers_tcp;
    std::vector<option_spec> extra_global;  // global options of this program only
};

// Reads the command line, prints help, the version and usage errors, and
// runs the command named.
int run_cli(const program_info &info, const std::vector<command> &commands, int argc, char **argv);

// Reads a whole text as a whole number from min to max, as options are
// read: decimal, or hexadecimal behind "0x"; a leading zero does not make it
// octal.
bool read_number(const std::string &text, long long min, long long max, long long &out);

}  // namespace client
