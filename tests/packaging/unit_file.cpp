// A systemd unit's command lines, read and run as systemd would (see
// unit_file.h).
#include "unit_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace unitfile {

// Turns the text of a unit file into a running process and its captured output. The lookups scan
// text line by line, so they take the file's contents, not its path. A command line found this way
// can go, with the map from read_environment, through systemd_argv to run_as_service, and
// read_until then collects what arrives on the socket handed back. Nothing is kept between calls;
// the text read so far lives in the caller's string.
std::vector<std::string> unit_values(const std::string &unit, const std::string &key)
{
    std::istringstream in(unit);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0)
            out.push_back(line.substr(key.size() + 1));
    return out;
}

std::string unit_value(const std::string &unit, const std::string &key)
{
    const auto all = unit_values(unit, key);
    return all.empty() ? "" : all.back();
}

std::map<std::string, std::string> read_environment(const std::string &text)
{
    std::map<std::string, std::string> env;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // Splits at the first "=", so a value may hold more of them: OPTS=a=b gives OPTS the value
        // a=b.
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        env[line.substr(0, eq)] = v;
    }
    return env;
}

std::vector<std::string> systemd_argv(const std::string &given, const std::map<std::string, std::string> &env)
{
    const std::string line = !given.empty() && given[0] == '-' ? given.substr(1) : given;
    std::vector<std::string> argv;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i >= line.size())
            break;
        std::string word;
        bool quoted = false;
        // Quotes count only at the start of a word. Without a closing one the rest of the line is
        // the word, since substr clamps the huge length that npos gives.
        if (line[i] == '\'' || line[i] == '"') {
            char q = line[i++];
            size_t end = line.find(q, i);
            word = line.substr(i, end - i);
            i = end == std::string::npos ? line.size() : end + 1;
            quoted = true;
        } else {
            size_t end = line.find(' ', i);
            word = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? line.size() : end;
        }
        // With OPTS holding -a -b, an unquoted $OPTS yields two arguments but ${OPTS} a single
        // one. An unknown $NAME adds no argument, an unknown ${NAME} on its own an empty one.
        if (!quoted && word.size() > 1 && word[0] == '$' && word[1] != '$' && word[1] != '{') {
            auto it = env.find(word.substr(1));
            std::istringstream vs(it == env.end() ? "" : it->second);
            std::string v;
            while (vs >> v)
                argv.push_back(v);
            continue;
        }
        std::string out;
        for (size_t k = 0; k < word.size(); ++k) {
            if (word.compare(k, 2, "$$") == 0) {
                out += '$';
                ++k;
            } else if (word.compare(k, 2, "${") == 0 && word.find('}', k) != std::string::npos) {
                // In ${A}x the brace is at 3, so the name has 3 - 0 - 2 = 1 character. Inserted
                // values are not expanded again.
                size_t close = word.find('}', k);
                auto it = env.find(word.substr(k + 2, close - k - 2));
                if (it != env.end())
                    out += it->second;
                k = close;
            } else {
                out += word[k];
            }
        }
        argv.push_back(out);
    }
    return argv;
}

int run_as_service(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env, int &stream)
{
    int pair[2];
    // Close-on-exec shuts both original ends in the started program; the copies that dup2 puts on
    // 1 and 2 lack the flag and stay open.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(pair[1], 1);
        dup2(pair[1], 2);
        for (const auto &[k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // If the parent kept this end, the reader would never see end of file.
    close(pair[1]);
    stream = pair[0];
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_until(int fd, const std::string &text, std::string &seen, std::chrono::seconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // Searching all of `seen` finds text split across two reads, and text from an earlier call
    // ends the loop at once.
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        seen.append(buf, static_cast<size_t>(n));
    }
    return seen;
}

} // namespace unitfile
