// The clients' command lines as a user types them: help of the program and
// of every command, the version, options in any order and with "=", and the
// usage errors (status 64, a message on standard error that names what was
// wrong). No daemon runs: where a command gets as far as calling, rpcbind
// of the sandbox says the program is not registered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients_fixture.h"
#include "sandbox.h"

namespace {

using clientstest::json_value;
using clientstest::Outcome;

// Runs a client from the build tree with empty standard input, so no test here depends on a
// terminal or on typed text.
Outcome run(const std::string &program, const std::vector<std::string> &args) {
    return clientstest::run_client(sandbox::daemon_path(program), args, "");
}

struct CommandHelp {
    const char *program;
    const char *command;
    std::vector<const char *> options;   // the command's own options, shown in its help
};

// Each row is checked twice: the command must be listed in its program's help, and its own help
// must name the options given here. A command without a row has neither checked by the help test,
// so a new one needs its line.
const std::vector<CommandHelp> kCommands = {
    {"quarn", "ping", {}},
    {"quarn", "info", {"--comment"}},
    {"quarn", "login", {"--password-file", "--system", "--comment"}},
    {"quarn", "spooldir", {"--system", "--comment"}},
    {"quarn", "print", {"--user", "--system", "--options", "--comment"}},
    {"quarn", "submit", {"--user", "--name", "--system", "--options"}},
    {"quarn", "printers", {}},
    {"quarn", "queue", {"--user", "--mine"}},
    {"quarn", "status", {"--comment"}},
    {"quarn", "cancel", {"--user"}},
    {"quarn", "check", {}},
    {"quarn", "map", {"--comment"}},
    {"selk", "ping", {}},
    {"selk", "handle", {}},
    {"selk", "auth", {"--printer", "--device", "--type", "--server-address", "--password-file"}},
    {"selk", "print", {}},
    {"selk", "gid", {}},
    {"selk", "groups", {}},
    {"selk", "users", {}},
    {"selk", "hostname", {}},
    {"selk", "share", {"--mode", "--access", "--handle", "--cookie"}},
    {"selk", "unshare", {"--mode", "--access", "--handle", "--cookie"}},
    {"selk", "lock", {"--offset", "--length", "--handle", "--cookie"}},
    {"selk", "unlock", {"--offset", "--length", "--handle", "--cookie"}},
    {"selk", "remove-owner", {}},
    {"selk", "check", {"--spool"}},
    {"selk", "dump", {"--signal"}},
};

TEST(CommandLine, HelpOfTheProgramAndOfEveryCommand) {
    for (const char *program : {"quarn", "selk"}) {
        SCOPED_TRACE(program);
        Outcome help = run(program, {"--help"});
        EXPECT_EQ(help.code, 0);
        EXPECT_EQ(help.err, "");
        // rfind with position 0 can match at the start alone, so a result of 0 means that the
        // output begins with this text.
        EXPECT_EQ(help.out.rfind(std::string("Usage: ") + program + " [options] COMMAND", 0), 0u) << help.out;
        for (const char *common : {"--host", "--timeout", "--json", "--help", "--version"})
            EXPECT_NE(help.out.find(common), std::string::npos) << common;
        EXPECT_NE(help.out.find("64 usage error"), std::string::npos) << help.out;
        EXPECT_EQ(run(program, {"help"}).out, help.out);
    }
    for (const auto &c : kCommands) {
        SCOPED_TRACE(std::string(c.program) + " " + c.command);
        // The line break, the two spaces before the name and the space after it pin a whole entry
        // of the command list. Without them "lock" would be found inside "unlock" and "print"
        // inside "printers".
        EXPECT_NE(run(c.program, {"--help"}).out.find(std::string("\n  ") + c.command + " "), std::string::npos);
        Outcome h = run(c.program, {c.command, "--help"});
        EXPECT_EQ(h.code, 0) << h.err;
        EXPECT_EQ(h.err, "");
        EXPECT_EQ(h.out.rfind(std::string("Usage: ") + c.program + " [options] " + c.command, 0), 0u) << h.out;
        EXPECT_NE(h.out.find("Common options:"), std::string::npos) << h.out;
        for (const char *option : c.options) EXPECT_NE(h.out.find(option), std::string::npos) << option;
        // The same help wherever the flag stands, and through "help COMMAND".
        EXPECT_EQ(run(c.program, {"-h", c.command}).out, h.out);
        EXPECT_EQ(run(c.program, {"help", c.command}).out, h.out);
    }
}

// "PROGRAM 1.2.3" and a line end.
bool is_version_line(const std::string &text, const std::string &program) {
    const std::string head = program + " ";
    // The minimum is the head, one character and the line end. It also keeps the loop below from
    // starting past the text.
    if (text.rfind(head, 0) != 0 || text.size() < head.size() + 2 || text.back() != '\n') return false;
    int dots = 0;
    bool digit_before = false;
    for (std::size_t i = head.size(); i + 1 < text.size(); ++i) {
        const char c = text[i];
        // A dot counts just after a digit; otherwise it falls through to the refusal, so "1..2"
        // and ".1.2" fail. "1.2.3" ends with two dots and a digit before the end, while "1.2." has
        // the dots but no last digit.
        if (c == '.' && digit_before) {
            ++dots;
            digit_before = false;
        } else if (c >= '0' && c <= '9') {
            digit_before = true;
        } else {
            return false;
        }
    }
    return dots == 2 && digit_before;
}

TEST(CommandLine, Version) {
    for (const char *program : {"quarn", "selk"}) {
        SCOPED_TRACE(program);
        // The flag is tried alone and after a command that would otherwise call a daemon. Status 0
        // with nothing listening shows that the version is printed and the call is not made. The
        // vector type is spelled out because a range of nested braces has no type to deduce.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"--version"}, std::vector<std::string>{"ping", "--version"}}) {
            Outcome v = run(program, args);
            EXPECT_EQ(v.code, 0);
            EXPECT_TRUE(is_version_line(v.out, program)) << v.out;
            EXPECT_EQ(v.err, "");
        }
    }
}

TEST(CommandLine, UsageErrorsSayWhatWasWrong) {
    struct Case {
        const char *program;
        std::vector<std::string> args;
        std::vector<std::string> said;   // each must be on standard error
    };
    // Some rows hold a rule that is easy to miss. An unknown option before the command word is
    // still reported under that command. In the statsu row the 1 belongs to -t and is not taken
    // for the command. The line end after xyzzy shows that no suggestion follows when no name is
    // close. Seventeen ids are one too many for groups. In the last row -1 is read as the value of
    // --offset and then refused as a number.
    const std::vector<Case> cases = {
        {"quarn", {"ping", "--frobnicate"}, {"quarn ping: unknown option --frobnicate", "Usage: quarn [options] ping"}},
        {"quarn", {"--frobnicate", "ping"}, {"quarn ping: unknown option --frobnicate"}},
        {"selk", {"lock", "pc1", "-z"}, {"selk lock: unknown option -z", "Usage: selk [options] lock OWNER"}},
        {"selk", {"--tcp", "ping"}, {"unknown option --tcp"}},   // selk speaks UDP only
        {"quarn", {"pnig"}, {"quarn: unknown command pnig (did you mean ping?)", "Run 'quarn --help'"}},
        {"quarn", {"-t", "1", "statsu", "lp"}, {"quarn: unknown command statsu (did you mean status?)"}},
        {"selk", {"lokc", "pc1"}, {"selk: unknown command lokc (did you mean lock?)"}},
        {"selk", {"xyzzy"}, {"selk: unknown command xyzzy\n"}},
        {"quarn", {}, {"quarn: no command given"}},
        {"quarn", {"--json"}, {"quarn: no command given"}},
        {"quarn", {"help", "pnig"}, {"quarn: unknown command pnig"}},
        {"quarn", {"print", "lp"}, {"quarn print: too few arguments", "Usage: quarn [options] print PRINTER FILE"}},
        {"selk", {"ping", "extra"}, {"selk ping: too many arguments"}},
        {"selk", {"groups", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16", "17"},
         {"selk groups: too many arguments"}},
        {"quarn", {"--tcp", "--udp", "ping"}, {"--tcp and --udp exclude each other"}},
        {"quarn", {"ping", "--timeout", "0"}, {"the time-out must be a number of seconds from 1 to 3600"}},
        {"quarn", {"ping", "-H"}, {"quarn ping: option --host needs a value"}},
        {"selk", {"auth", "ann", "--password-file"}, {"selk auth: option --password-file needs a value"}},
        {"quarn", {"--json=false", "ping"}, {"quarn: option --json takes no value"}},
        {"quarn", {"queue", "lp", "--mine=yes", "--user", "ann"}, {"quarn queue: option --mine takes no value"}},
        {"selk", {"lock", "pc1", "--offset", "-1", "--length", "1"}, {"--offset and --length need numbers"}},
    };
    for (const auto &c : cases) {
        std::string line = c.program;
        for (const auto &a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        Outcome r = run(c.program, c.args);
        EXPECT_EQ(r.code, 64) << r.out << r.err;
        // Standard output stays empty even where --json was given, so a usage error never looks
        // like a report.
        EXPECT_EQ(r.out, "");
        for (const auto &text : c.said) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    }
}

// The same request however its options are placed: nothing is registered,
// so each gets as far as the portmapper and reports it in JSON.
TEST(CommandLine, OptionsInAnyOrderAndWithValuesAfterAnEqualsSign) {
    struct Case {
        const char *program;
        // Spellings of one request; their outputs are compared with each other, so they must
        // differ in form and not in meaning.
        std::vector<std::vector<std::string>> spellings;
        // `value` is JSON text, because json_value writes it back with json.dumps: a string keeps
        // its quotes, as in "\"tcp\"", and a number has none.
        std::string field, value;
    };
    const std::vector<Case> cases = {
        {"quarn",
         {{"--json", "-t", "1", "-1", "ping"}, {"ping", "--json", "--timeout=1", "--v1"}, {"-1", "ping", "-t1", "--json"}},
         "version",
         "1"},
        {"quarn", {{"--json", "--tcp", "printers"}, {"printers", "--tcp", "--json"}}, "transport", "\"tcp\""},
        {"quarn",
         {{"--json", "queue", "lp", "--user", "ann"}, {"queue", "--user=ann", "lp", "--json"}, {"queue", "-u", "ann", "--json", "lp"}},
         "printer",
         "\"lp\""},
        // A negative number after the command word is an id, not an option.
        {"selk", {{"--json", "users", "-5", "7"}, {"users", "-5", "--json", "7"}}, "command", "\"users\""},
    };
    for (const auto &c : cases) {
        std::string first;
        for (const auto &args : c.spellings) {
            std::string line = c.program;
            for (const auto &a : args) line += " " + a;
            SCOPED_TRACE(line);
            Outcome r = run(c.program, args);
            EXPECT_EQ(r.code, 2) << r.out << r.err;
            EXPECT_EQ(json_value(r.out, "outcome"), "\"no_answer\"") << r.out;
            EXPECT_EQ(json_value(r.out, c.field), c.value) << r.out;
            // The first spelling's output becomes the reference for the rest. The comparison is
            // byte for byte, so it holds as long as the report has nothing in it that changes from
            // run to run, such as a time or a process id.
            if (first.empty()) first = r.out;
            EXPECT_EQ(r.out, first);
        }
    }
}

}  // namespace
