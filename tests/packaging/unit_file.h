// A systemd unit's command lines, read and run as systemd would (it does
// not run here): a value of the unit file, its environment file, the
// expansion of a command line, and a run with the journal's kind of
// standard output.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace unitfile {

// The value of `key` in a unit file ("" when absent; the last one wins).
std::string unit_value(const std::string &unit, const std::string &key);
// Every value of `key`, in order (ExecStopPost= and other lists).
std::vector<std::string> unit_values(const std::string &unit, const std::string &key);

// An environment file: KEY=VALUE lines, comments, optional double quotes.
std::map<std::string, std::string> read_environment(const std::string &text);

// systemd's reading of a command line: words split at blanks, a word may be
// wrapped in single or double quotes, "$$" is a "$", "${NAME}" is the
// value anywhere, and "$NAME" standing as a word of its own becomes the
// value's words. A leading "-" (failure ignored) is dropped.
std::vector<std::string> systemd_argv(const std::string &line, const std::map<std::string, std::string> &env);

// Runs a unit's command as systemd does for a service whose output goes to
// the journal: standard input /dev/null, standard output and error a
// stream socket, the unit's environment added. Returns the exit status of
// the started process (which, started without a notify socket as here, is
// the parent that detaches) and hands back the socket's reading end in `stream`.
int run_as_service(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env, int &stream);

// Reads from the stream until `text` has arrived or the time is up; returns
// everything read so far (kept in `seen`).
std::string read_until(int fd, const std::string &text, std::string &seen, std::chrono::seconds limit);

} // namespace unitfile
