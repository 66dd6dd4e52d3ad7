// The command table and the driver shared by both clients: global options,
// per-command options, --help for the program and for every command.
#pragma once

#include "client_common.h"

#include <functional>
#include <string>
#include <vector>

namespace client {

struct invocation {
    const char *program = "";
    connection_options conn;
    bool json = false;
    parsed_args args;        // the command's options and positional arguments
};

struct command {
    const char *name;
    const char *synopsis;     // arguments after the command name
    const char *summary;      // one line
    const char *details;      // further help text (may be empty)
    std::vector<option_def> options;
    std::function<int(invocation &)> run;
    unsigned min_args;
    unsigned max_args;        // ~0u for any number
};

struct program_info {
    const char *name;
    const char *summary;
    const char *global_help;  // text describing the global options
    bool offers_tcp;
    std::vector<option_def> extra_global;  // global options of this program only
};

// Runs the command named on the command line; prints help and usage errors.
int run_cli(const program_info &info, const std::vector<command> &commands, int argc, char **argv);

}  // namespace client
