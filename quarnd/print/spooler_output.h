// Readers of the spooler commands' output, one per kind of spooler, behind
// one interface: a parsed queue entry, a parsed status, a cancel outcome and
// the print command line.  The host's spooler is either the BSD spooler or
// CUPS with its BSD-style commands (package cups-bsd): both take the same
// arguments but print different texts, and which one runs is told by what
// the commands print, never by a setting.
#pragma once

#include <string>
#include <vector>

#include "print.h"

// Where the fields of a queue listing's job lines start, read from the
// listing's own header line.
struct queue_columns {
    size_t owner = 0, job = 0, file = 0, size = 0;
};

struct spooler_reader {
    spooler_kind kind;
    // One line of the queue listing (without its line feed): false when it
    // is no job line.
    bool (*queue_entry)(const std::string &line, const queue_columns &columns, queue_line &job);
    // The command (a program and its arguments, run as the user) whose
    // output gives the jobs of a whole listing their owners' full names
    // where the listing may have cut them; empty when none is needed.
    std::vector<std::string> (*owners_command)(const char *printer, const queue_columns &columns,
                                               const std::vector<queue_line> &jobs);
    // Completes the owners from that command's output.
    void (*complete_owners)(const char *printer, const queue_columns &columns,
                            const std::vector<std::string> &output, std::vector<queue_line> &jobs);
    // One line of the status command's output for one printer; header is
    // the printer name followed by ":".
    void (*status_line)(const std::string &header, const std::string &line, printer_state &state);
    // The command (a program and its arguments, run as the daemon) that
    // prints what the status command does not, once its block is read;
    // empty when there is none.
    std::vector<std::string> (*status_command)(const char *printer);
    // Adds what that command printed.
    void (*complete_status)(const char *printer, const std::vector<std::string> &output,
                            printer_state &state);
    // One line of the remove command's output: gives the new outcome.
    cancel_status (*cancel_line)(const std::string &line, cancel_status outcome);
    // The outcome once the remove command has ended, from the outcome read,
    // the number of lines it printed and its wait status.
    cancel_status (*cancel_end)(cancel_status outcome, int lines, int wait_status);
    // The command line that prints the spool file at path.
    std::string (*print_command)(const char *printer, const char *client, const char *user,
                                 const char *file, const std::string &path);
    // The job id that a print command reported, as the queue listing and
    // the remove command know it.
    std::string (*listed_job_id)(const std::string &reported);
};

extern const spooler_reader bsd_reader;
extern const spooler_reader cups_reader;

// The reader of a kind; the BSD one while the kind is unknown.
const spooler_reader &reader_for(spooler_kind kind);

// ---- Telling the spooler by its output ----------------------------------------

// True for the header line of a CUPS queue listing
// ("Rank    Owner   Job     File(s)                         Total Size");
// columns receives where its fields start.
bool cups_queue_header(const std::string &line, queue_columns &columns);

// True for a line of a CUPS status block ("printer is on device ...").
bool cups_status_marker(const std::string &line);

// Watches the whole output of the status command.
struct spooler_probe {
    bool any_block = false;
    bool marker = false;
    void feed(const std::string &line);
    // cups when a block carried the CUPS marker, bsd when blocks came
    // without it, unknown when there were none.
    spooler_kind kind() const;
};

// The kind that the status command showed last.  The remove and print
// commands of the two spoolers cannot be told apart by their own output (a
// silent remove is a success on CUPS and a missing job on BSD), so they go
// by this.  Unknown until the status command has been read once.
spooler_kind remembered_spooler();
void remember_spooler(spooler_kind kind);

// ---- The CUPS reader's parts (also used by the unit tests) ---------------------

bool parse_cups_queue_entry(const std::string &line, const queue_columns &columns, queue_line &job);
// A line of "lpstat -o PRINTER": the job id and owner of one of its jobs.
bool parse_lpstat_job(const std::string &printer, const std::string &line, std::string &job,
                      std::string &owner);
void scan_cups_status_line(const std::string &header, const std::string &line, printer_state &state);
// Feeds one line of "lpstat -p PRINTER"; message receives the printer's
// state message (the first indented line under its own line).
void scan_lpstat_printer_line(const std::string &printer, const std::string &line, bool &in_block,
                              std::string &message);
// What a stopped printer's state message makes of the status.
void apply_state_message(const std::string &message, printer_state &state);
// "PRINTER-17", as CUPS's lp reports a job: "17".  Anything else stays.
std::string cups_listed_job_id(const std::string &reported);
cancel_status scan_cups_cancel_line(const std::string &line, cancel_status outcome);
cancel_status cups_cancel_end(cancel_status outcome, int lines, int wait_status);

// ---- Shared by the readers -----------------------------------------------------

std::string lowered(const std::string &text);
bool contains(const std::string &text, const char *word);
// Decimal value of the leading digits of text (0 when there are none),
// held to the largest int.
int leading_number(const std::string &text);
// Reads one indented line of a status block into state when it tells the
// queuing or printing state or the number of entries; false otherwise.
// copy is the line's text after its leading white space, in lower case.
bool scan_common_status_entry(const std::string &copy, printer_state &state);
// The status block line's text after leading white space; false (and the
// block is ended) for a line that is not part of the printer's block.
bool status_block_text(const std::string &header, const std::string &line, printer_state &state,
                       std::string &text);
