// quarnd print services: spool directories and print submission through the
// host's spooler, the printer list with the configured aliases, queue
// listing, printer status and job cancel.  The procedure handlers of these
// services (V1_SPOOL_DIR, V1_PRINT, V2_SPOOL_DIR, V2_PRINT, V2_PRINTER_LIST,
// V2_QUEUE_LIST, V2_PRINTER_STATUS, V2_CANCEL_JOB) are declared with the
// rest of the procedure table in the service folder's handlers.h.  The
// command runner is in runner.h, the alias table in alias_table.h.
#pragma once

#include <string>
#include <vector>

#include "quarnd_records.h"

// ---- Request names ----------------------------------------------------------

// True when text holds a character that may not reach a path or a command
// line: blank, tab, or any of ;|&<>`'#!?*()[]^/${}"\: line feed, carriage
// return.
bool has_shell_metachar(const char *text);

// Splits text into tokens at any of blank, tab, carriage return, line feed,
// colon and both parentheses; gives the first at most `count` tokens.
int split_tokens(const std::string &text, std::string *tokens, int count);

// ---- Spool area and submission ----------------------------------------------

// The kind of spooler the host runs (spooler_output.h tells it).
enum class spooler_kind { unknown, bsd, cups };

// Makes the client's spool directory.  Gives print_ok with its path or
// print_failed; whether the printer is usable is checked after, in the
// printer list.
print_status spool_area(const char *client, const char *printer, std::string &path);

// A submission whose command is to run, between its two halves.
struct submit_run {
    int dir_fd = -1;            // the client directory, open until the end
    std::string queued;         // the file's queued name in it
    std::string queued_path;
    std::string command;        // the command line, run as `user`; empty
                                // until spool_submit_command when no alias
                                // names the printer
    std::string user;
    std::string printer, client, file;  // as the request gave them
    spooler_kind kind = spooler_kind::unknown;  // whose command runs
    submit_run() = default;
    submit_run(const submit_run &) = delete;
    submit_run &operator=(const submit_run &) = delete;
    ~submit_run();
};

// The first half of a print submission: the checks, the rename to the queued name
// and the command line.  Gives submit_submitted when the command is to run
// (`run` filled in), any other status when the submission ends there.
submit_status spool_submit_prepare(const char *client, const char *printer, const char *user,
                                   const char *file, const char *options, submit_run &run);

// Between the two: the command line of the spooler whose kind is known
// now (the printer list may have been built meanwhile), unless an alias
// gave one.
void spool_submit_command(submit_run &run);

// The second half, after the command: its output lines, wait status, and
// whether it was killed at its limit or could not start.
submit_status spool_submit_finish(submit_run &run, const std::vector<std::string> &lines, int status,
                                  bool timed_out_run, bool start_failed, std::string &job_id);

// Seconds a print command may run.
constexpr int submit_limit_seconds = 10;

// One output line of a print command: a "request id is " line sets job_id,
// any other line that ends with "disabled" (any case) sets refused.
void scan_submit_line(const std::string &line, std::string &job_id, bool &refused);

// ---- Printer aliases and the printer list -------------------------------------

// The real printer of the first alias of that name (nullptr when it has
// none), or the name itself when no alias has that name.
const char *alias_lookup(const char *printer);

// The command of the first alias of that name with "$FILE", "$USER" and
// "$HOST" filled in, in that order.  False when no alias has that name.
bool alias_command(const char *printer, const char *file, const char *user,
                   const char *host, std::string &command);

// Replaces every placeholder in text by value, left to right; inserted text
// is not searched again.
void replace_all(std::string &text, const std::string &placeholder, const std::string &value);

// Drops the cached printer list when the printcap file's modification time
// has changed since the last refresh.
void printer_list_refresh();

// Makes the printer list anew from the lines of the spooler's status
// output ("lpc status"; null when it could not be run) and the alias table.
void printer_list_fill(const std::vector<std::string> *status_lines);

// Refreshes the cache as printer_list_refresh does; true when the list is
// empty and must be built before a printer can be looked up.  Called while
// the request is dispatched (the printcap check goes by arrival group).
bool printer_list_needed();

// The cached list (null when empty).  Owned by the cache.
printer_list printer_list_head();

// A printer name from one line of the spooler's status output, or false
// when the line names none (indented lines, lines without a token).
bool status_line_printer(const std::string &line, std::string &name);

// True when the name (after alias mapping) is a printer of the list; false
// while the list is empty.
bool printer_listed(const char *printer);

// ---- Queue, status, cancel ---------------------------------------------------

// Fields of one job line of the queue listing.
struct queue_line {
    int position;
    std::string rank, owner, job, file, size;
};

// Parses one line of the BSD spooler's queue listing (without its line
// feed).  False for short lines, header and warning lines, and lines without
// the three tokens.  The readers of both spoolers are in spooler_output.h.
bool parse_queue_line(const std::string &line, queue_line &job);

// State of one printer, read from the spooler's status output.
struct printer_state {
    bool found = false;        // the printer's block header was seen
    bool done = false;         // its block has ended
    bool queuing_enabled = false;
    bool printing_enabled = false;
    int queue_length = 0;
    bool needs_attention = false;
    std::string status_text;
};

// Longest status text kept (the wire bound).
constexpr size_t max_status_text = 255;

// Feeds one line of the BSD spooler's "lpc status <printer>" output; header is the printer
// name followed by ":".
void scan_status_line(const std::string &header, const std::string &line, printer_state &state);

// One output line of the BSD spooler's remove command: gives the new
// outcome.
cancel_status scan_cancel_line(const std::string &line, cancel_status outcome);

