// The command line of both clients, read with CLI11: the option tables made
// into CLI11 options, the layout of the help, usage errors, and the run of
// the command named.
#include "client_cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <sstream>
#include <utility>

namespace client {

std::string arguments::get(const std::string &name, const std::string &fallback) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
}

bool read_number(const std::string &text, long long min, long long max, long long &out) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    const bool signed_text = text[0] == '-' || text[0] == '+';
    if (signed_text && min >= 0) return false;
    // CLI11 reads numbers as C's base 0 does, which takes a leading zero for
    // octal: the zeros go first, so that "010" stays ten.
    const std::size_t sign = signed_text ? 1 : 0;
    std::string plain = text;
    if (text.compare(sign, 2, "0x") != 0 && text.compare(sign, 2, "0X") != 0) {
        std::size_t first = sign;
        while (first + 1 < text.size() && text[first] == '0') ++first;
        plain = text.substr(0, sign) + text.substr(first);
    }
    long long value = 0;
    if (!CLI::detail::lexical_cast(plain, value) || value < min || value > max) return false;
    out = value;
    return true;
}

namespace {

const char *const exit_help =
    "Exit status: 0 success, 1 refused by the server, 2 no answer,\n"
    "3 error reply or local failure, 64 usage error.\n";

const command *find_command(const std::vector<command> &commands, const std::string &name) {
    for (const auto &c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

// The help of the program (its commands and options) and of each command
// (its usage line, its text, its own options and the common ones).
class help_layout : public CLI::Formatter {
public:
    help_layout(const program_info &info, const std::vector<command> &commands)
        : info_(info), commands_(commands) {
        column_width(26);
    }

    std::string make_help(const CLI::App *app, std::string, CLI::AppFormatMode) const override {
        std::ostringstream out;
        const CLI::App *parent = app->get_parent();
        if (parent == nullptr) {
            out << "Usage: " << info_.name << " [options] COMMAND [arguments]\n"
                << info_.summary << "\n\nCommands:\n";
            for (const CLI::App *sub : app->get_subcommands({})) out << make_subcommand(sub);
            out << "\nOptions:\n" << option_lines(app) << "\n" << exit_help << "Run '" << info_.name
                << " COMMAND --help' for the arguments of a command.\n";
            return out.str();
        }
        const command *c = find_command(commands_, app->get_name());
        out << "Usage: " << info_.name << " [options] " << app->get_name();
        if (c != nullptr && *c->synopsis) out << " " << c->synopsis;
        out << "\n" << app->get_description() << "\n";
        if (c != nullptr && *c->details) out << "\n" << c->details;
        const std::string own = option_lines(app);
        if (!own.empty()) out << "\nOptions:\n" << own;
        out << "\nCommon options:\n" << option_lines(parent);
        return out.str();
    }

private:
    // The options shown: not positional, not hidden, and a command's own
    // help flag only once, among the common options.
    std::string option_lines(const CLI::App *app) const {
        std::string out;
        auto shown = [](const CLI::Option *o) { return o->nonpositional() && !o->get_group().empty(); };
        for (const CLI::Option *o : app->get_options(shown)) {
            if (app->get_parent() != nullptr && o == app->get_help_ptr()) continue;
            out += make_option(o, false);
        }
        return out;
    }

    const program_info &info_;
    const std::vector<command> &commands_;
};

// The options made from the tables, by name, read back after the parse.
struct option_reads {
    std::vector<std::pair<std::string, CLI::Option *>> options;

    void add(CLI::App &app, const option_spec &wanted, bool hidden) {
        std::string names = std::string("--") + wanted.name;
        if (wanted.short_name != 0) names = std::string("-") + wanted.short_name + "," + names;
        // A flag takes no value: "--json=false" is a usage error.
        CLI::Option *o = wanted.value_name != nullptr ? app.add_option(names)->type_name(wanted.value_name)
                                                      : app.add_flag(names)->disable_flag_override();
        o->description(wanted.help)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        if (hidden) o->group("");
        options.emplace_back(wanted.name, o);
    }

    void read(arguments &args) const {
        for (const auto &[name, o] : options) {
            if (o->count() == 0) continue;
            args.values[name] = o->get_type_size() == 0 ? std::string() : o->as<std::string>();
        }
    }
};

// Edits that turn one word into the other (insert, delete, replace).
std::size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The command nearest to a mistyped word, or "" when none is near.
std::string nearest_command(const std::vector<command> &commands, const std::string &word) {
    std::string best;
    std::size_t best_distance = 3;
    for (const auto &c : commands) {
        const std::size_t d = edit_distance(word, c.name);
        if (d < best_distance) {
            best_distance = d;
            best = c.name;
        }
    }
    return best;
}

bool is_option_word(const std::string &word) {
    return word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1]));
}

int usage_error(const program_info &info, const command *cmd, const std::string &problem) {
    if (cmd == nullptr) {
        std::cerr << info.name << ": " << problem << "\nRun '" << info.name << " --help' for the commands.\n";
    } else {
        std::cerr << info.name << " " << cmd->name << ": " << problem << "\nUsage: " << info.name << " [options] "
                  << cmd->name << (*cmd->synopsis ? " " : "") << cmd->synopsis << "\n";
    }
    return exit_usage;
}

// What a parse failure says, in the words of the other usage errors.
std::string problem_of(const CLI::ParseError &e, const CLI::App &app, const std::vector<command> &commands,
                       bool command_named) {
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
        const std::vector<std::string> extra = app.remaining(true);
        const std::string first = extra.empty() ? std::string() : extra.front();
        if (is_option_word(first)) return "unknown option " + first;
        if (command_named) return "too many arguments";
        const std::string near = nearest_command(commands, first);
        return "unknown command " + first + (near.empty() ? "" : " (did you mean " + near + "?)");
    }
    // CLI11's texts for an option's value: "json was given a disallowed flag
    // override", "--host: 1 required HOST missing".
    const std::string text = e.what();
    const std::string override_text = " was given a disallowed flag override";
    if (text.size() > override_text.size() &&
        text.compare(text.size() - override_text.size(), override_text.size(), override_text) == 0)
        return "option --" + text.substr(0, text.size() - override_text.size()) + " takes no value";
    const std::size_t colon = text.find(": ");
    if (text.rfind("-", 0) == 0 && colon != std::string::npos && text.size() > 8 &&
        text.compare(text.size() - 8, 8, " missing") == 0)
        return "option " + text.substr(0, colon) + " needs a value";
    return text;
}

}  // namespace

int run_cli(const program_info &info, const std::vector<command> &commands, int argc, char **argv) {
    CLI::App app{info.summary, info.name};
    app.formatter(std::make_shared<help_layout>(info, commands));
    app.set_help_flag("-h,--help", "show help");
    app.set_version_flag("--version", std::string(info.name) + " " + info.version, "show the version");
    app.require_subcommand(0, 1);

    std::vector<option_spec> globals = {
        {"host", 'H', "HOST", info.host_help},
        {"timeout", 't', "SECS", "how long to wait for each answer (default 5)"},
    };
    if (info.offers_tcp) {
        globals.push_back({"udp", 0, nullptr, "call over UDP (the default)"});
        globals.push_back({"tcp", 0, nullptr, "call over TCP"});
    }
    for (const auto &g : info.extra_global) globals.push_back(g);
    globals.push_back({"json", 0, nullptr, "print one JSON object instead of text"});

    option_reads reads;
    for (const auto &g : globals) reads.add(app, g, false);
    std::vector<std::vector<std::string>> positional(commands.size());
    std::vector<CLI::App *> subs;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const command &c = commands[i];
        CLI::App *sub = app.add_subcommand(c.name, c.summary);
        // The program's options may follow the command word.
        sub->fallthrough();
        for (const auto &o : c.options) reads.add(*sub, o, false);
        // After the command word CLI11 takes "-N" for a negative number
        // unless the command itself has that letter: a global option whose
        // letter is a digit is the command's too.
        for (const auto &g : globals)
            if (std::isdigit(static_cast<unsigned char>(g.short_name))) reads.add(*sub, g, true);
        if (c.max_args > 0) sub->add_option("arguments", positional[i]);
        subs.push_back(sub);
    }
    std::string topic;
    CLI::App *help = app.add_subcommand("help", "show the help of the program or of a command");
    help->add_option("command", topic);

    std::size_t chosen = commands.size();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);   // --help, --version
        for (std::size_t i = 0; i < subs.size(); ++i)
            if (subs[i]->parsed()) chosen = i;
        const command *cmd = chosen < commands.size() ? &commands[chosen] : nullptr;
        return usage_error(info, cmd, problem_of(e, app, commands, cmd != nullptr || help->parsed()));
    }

    if (help->parsed()) {
        if (topic.empty()) {
            // The program's own help: app.help() would show the chosen
            // command's, this one's.
            std::cout << app.get_formatter()->make_help(&app, info.name, CLI::AppFormatMode::Normal);
            return exit_ok;
        }
        for (std::size_t i = 0; i < commands.size(); ++i)
            if (topic == commands[i].name) {
                std::cout << subs[i]->help(info.name);
                return exit_ok;
            }
        return usage_error(info, nullptr, "unknown command " + topic);
    }
    for (std::size_t i = 0; i < subs.size(); ++i)
        if (subs[i]->parsed()) chosen = i;
    if (chosen == commands.size()) return usage_error(info, nullptr, "no command given");
    const command &cmd = commands[chosen];

    invocation inv;
    inv.program = info.name;
    reads.read(inv.args);
    inv.args.positional = positional[chosen];
    std::string problem;
    const std::size_t n = inv.args.positional.size();
    if (n < cmd.min_args) problem = "too few arguments";
    else if (n > cmd.max_args) problem = "too many arguments";
    inv.json = inv.args.has("json");
    inv.conn.host = inv.args.get("host", "localhost");
    inv.conn.tcp = info.offers_tcp && inv.args.has("tcp");
    if (problem.empty() && inv.args.has("tcp") && inv.args.has("udp"))
        problem = "--tcp and --udp exclude each other";
    if (problem.empty() && inv.args.has("timeout")) {
        long long t = 0;
        if (!read_number(inv.args.get("timeout"), 1, 3600, t))
            problem = "the time-out must be a number of seconds from 1 to 3600";
        else
            inv.conn.timeout_seconds = static_cast<int>(t);
    }
    if (!problem.empty()) return usage_error(info, &cmd, problem);
    return cmd.run(inv);
}

}  // namespace client
