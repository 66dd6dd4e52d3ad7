/*
 * Turns a command line into one call of a command's run function. run_cli first searches for the
 * command word with the global options alone, because the command's own options are not known
 * until it is found. It then parses all other arguments with both sets of options, fills an
 * invocation and hands it to the command, whose return value becomes the exit status. Help
 * requests and usage errors are dealt with before the command runs.
 */
#include "client_cli.h"

#include <cstring>
#include <iostream>

namespace client {

namespace {

// A short name of 0 means that the option has only its long form.
std::vector<option_def> global_options(const program_info &info) {
    std::vector<option_def> defs = {
        {"host", 'H', true},
        {"timeout", 't', true},
        {"json", 0, false},
        {"help", 'h', false},
    };
    // A program that does not offer TCP leaves both names undefined, so parse_args rejects --tcp
    // and --udp there as unknown options.
    if (info.offers_tcp) {
        defs.push_back({"tcp", 0, false});
        defs.push_back({"udp", 0, false});
    }
    for (const auto &s : info.extra_global) defs.push_back(s);
    return defs;
}

// Tells the search for the command word whether the next argument belongs to this one. The match
// is exact: "--host" claims the next argument, while "--host=alpha" carries its value along and
// claims nothing.
bool takes_value(const std::vector<option_def> &defs, const std::string &arg) {
    for (const auto &s : defs) {
        if (!s.takes_value) continue;
        if (arg == std::string("--") + s.name) return true;
        if (s.short_name && arg.size() == 2 && arg[0] == '-' && arg[1] == s.short_name) return true;
    }
    return false;
}

void print_program_help(const program_info &info, const std::vector<command> &commands) {
    std::cout << "Usage: " << info.name << " [options] COMMAND [arguments]\n"
              << info.summary << "\n\nCommands:\n";
    for (const auto &c : commands) {
        std::string head = std::string("  ") + c.name;
        std::cout << head;
        // Summaries start in column 16. "  check" has 7 characters and gets 9 blanks; a name of 14
        // or more characters fills the column, so its summary moves to the next line.
        if (head.size() < 16) std::cout << std::string(16 - head.size(), ' ');
        else std::cout << "\n" << std::string(16, ' ');
        std::cout << c.summary << "\n";
    }
    std::cout << "\nOptions:\n" << info.global_help
              << "\nExit status: 0 success, 1 refused by the server, 2 no answer,\n"
                 "3 error reply or local failure, 64 usage error.\n"
              << "Run '" << info.name << " COMMAND --help' for the arguments of a command.\n";
}

void print_command_help(const program_info &info, const command &c) {
    std::cout << "Usage: " << info.name << " [options] " << c.name;
    // The first character is read without a null test, so synopsis and details must point to a
    // string, if only an empty one.
    if (*c.synopsis) std::cout << " " << c.synopsis;
    std::cout << "\n" << c.summary << "\n";
    if (*c.details) std::cout << "\n" << c.details;
    std::cout << "\nCommon options:\n" << info.global_help;
}

}  // namespace

int run_cli(const program_info &info, const std::vector<command> &commands, int argc, char **argv) {
    auto globals = global_options(info);
    // Find the command word: the first argument that is neither an option
    // nor the value of a global option.
    int cmd_index = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Nothing behind "--" is considered as a command word.
        if (a == "--") break;
        if (takes_value(globals, a)) {
            ++i;
            continue;
        }
        // Options the global table does not know are skipped without their value. A separate value
        // of a command's own option would thus be taken for the command word if it came first, so
        // such options belong behind the command.
        if (!a.empty() && a[0] == '-') continue;
        cmd_index = i;
        break;
    }
    if (cmd_index < 0) {
        // Without a command only the global options are parsed, to tell a request for help from a
        // wrong option or an empty command line.
        parsed_args g = parse_args(argc, argv, 1, globals);
        if (g.error.empty() && g.has("help")) {
            print_program_help(info, commands);
            return exit_ok;
        }
        std::cerr << info.name << ": " << (g.error.empty() ? "no command given" : g.error)
                  << "\nRun '" << info.name << " --help' for the commands.\n";
        return exit_usage;
    }
    std::string name = argv[cmd_index];
    // "help" is handled before the table is searched, so a command of that name in the table would
    // never run.
    if (name == "help") {
        if (cmd_index + 1 < argc) {
            for (const auto &c : commands)
                if (std::strcmp(c.name, argv[cmd_index + 1]) == 0) {
                    print_command_help(info, c);
                    return exit_ok;
                }
            std::cerr << info.name << ": unknown command " << argv[cmd_index + 1] << "\n";
            return exit_usage;
        }
        print_program_help(info, commands);
        return exit_ok;
    }
    // Points into the caller's vector, which has to stay unchanged until run returns.
    const command *cmd = nullptr;
    for (const auto &c : commands)
        if (name == c.name) cmd = &c;
    if (!cmd) {
        std::cerr << info.name << ": unknown command " << name << "\nRun '" << info.name
                  << " --help' for the commands.\n";
        return exit_usage;
    }

    // Scan everything but the command word with the global and command options.
    std::vector<char *> rest;
    // parse_args gets a copy of the argument pointers without the command word, so options may
    // stand on either side of it: "-t 3 check --json" is parsed as "-t 3 --json". The program name
    // keeps index 0, and parsing starts at 1.
    rest.push_back(argv[0]);
    for (int i = 1; i < argc; ++i)
        if (i != cmd_index) rest.push_back(argv[i]);
    auto defs = globals;
    // The command's options come last, and parse_args keeps the last match, so they win over a
    // global option of the same name.
    for (const auto &s : cmd->options) defs.push_back(s);
    invocation inv;
    inv.program = info.name;
    inv.args = parse_args(static_cast<int>(rest.size()), rest.data(), 1, defs);
    // Help comes before the argument counts are checked, so it works without the arguments the
    // command requires.
    if (inv.args.error.empty() && inv.args.has("help")) {
        print_command_help(info, *cmd);
        return exit_ok;
    }
    // Only the first problem is kept: each later test runs only while this string is empty.
    std::string problem = inv.args.error;
    if (problem.empty()) {
        size_t n = inv.args.positional.size();
        if (n < cmd->min_args) problem = "too few arguments";
        else if (n > cmd->max_args) problem = "too many arguments";
    }
    inv.json = inv.args.has("json");
    inv.conn.host = inv.args.get("host", "localhost");
    inv.conn.tcp = info.offers_tcp && inv.args.has("tcp");
    if (problem.empty() && inv.args.has("tcp") && inv.args.has("udp"))
        problem = "--tcp and --udp exclude each other";
    if (problem.empty() && inv.args.has("timeout")) {
        long long t = 0;
        // Without --timeout, or with a bad value, conn keeps its default time-out; a bad value
        // ends in the usage error below.
        if (!parse_long(inv.args.get("timeout"), 1, 3600, t))
            problem = "the time-out must be a number of seconds from 1 to 3600";
        else
            inv.conn.timeout_seconds = static_cast<int>(t);
    }
    if (!problem.empty()) {
        std::cerr << info.name << " " << cmd->name << ": " << problem << "\nUsage: " << info.name
                  << " [options] " << cmd->name << " " << cmd->synopsis << "\n";
        return exit_usage;
    }
    return cmd->run(inv);
}

}  // namespace client
