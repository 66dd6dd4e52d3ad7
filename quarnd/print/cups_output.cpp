// Reader of the output of CUPS's BSD-style commands (package cups-bsd),
// with CUPS's lpstat for what those commands do not print: the whole owner
// name of a job and a printer's state message.
//
// lpq prints "%-7s %-7.7s %-7d %-31.31s %.0f bytes" under its header line,
// cutting owners to the width of their column; lpc's status block never
// holds the state message; lprm prints nothing when it removes a job and a
// message ending in "Forbidden" or "Unauthorized" when it may not.
#include <cctype>
#include <map>
#include <sys/wait.h>

#include "quarnd_settings.h"
#include "spooler_output.h"

namespace {

constexpr size_t max_queue_text = 255;  // job id, size and rank on the wire
constexpr size_t max_owner = 64;         // owner on the wire

// Start and end of the first `count` blank-separated tokens.
int blank_tokens(const std::string &line, size_t *starts, size_t *ends, int count)
{
    int found = 0;
    size_t pos = 0;
    while (found < count) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string::npos)
            break;
        size_t end = line.find_first_of(" \t", pos);
        if (end == std::string::npos)
            end = line.size();
        starts[found] = pos;
        ends[found++] = end;
        pos = end;
    }
    return found;
}

bool all_digits(const std::string &text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// An owner that fills its column may have been cut.
bool may_be_cut(const std::string &owner, const queue_columns &columns)
{
    return columns.job > columns.owner && owner.size() + 1 >= columns.job - columns.owner;
}

std::vector<std::string> cups_owners_command(const char *printer, const queue_columns &columns,
                                             const std::vector<queue_line> &jobs)
{
    bool needed = false;
    for (const queue_line &job : jobs)
        needed = needed || may_be_cut(job.owner, columns);
    if (!needed)
        return {};
    // Run with the same identity and time limit as the listing itself; the
    // printer name is one argument of its own, and attached to its option
    // so that it can never be read as another option.
    return {QUARND_LPSTAT, std::string("-o") + printer};
}

void cups_complete_owners(const char *printer, const queue_columns &columns,
                          const std::vector<std::string> &output, std::vector<queue_line> &jobs)
{
    std::map<std::string, std::string> owners;
    std::string job_id, owner;
    for (const std::string &line : output)
        if (parse_lpstat_job(printer, line, job_id, owner))
            owners[job_id] = owner;
    for (queue_line &job : jobs) {
        auto found = owners.find(job.job);
        if (found != owners.end() && may_be_cut(job.owner, columns) && found->second.size() <= max_owner
            && found->second.compare(0, job.owner.size(), job.owner) == 0)
            job.owner = found->second;
    }
}

// Run like the status command itself: as the daemon, without a shell.
std::vector<std::string> cups_status_command(const char *printer)
{
    return {QUARND_LPSTAT, std::string("-p") + printer};
}

void cups_complete_status(const char *printer, const std::vector<std::string> &output,
                          printer_state &state)
{
    bool in_block = false;
    std::string message;
    for (const std::string &line : output)
        scan_lpstat_printer_line(printer, line, in_block, message);
    apply_state_message(message, state);
}

std::string cups_print_command(const char *printer, const char *, const char *, const char *file,
                               const std::string &path)
{
    // CUPS's lpr reports no job id, and the queue cannot tell which of the
    // jobs that PCs sent at one moment is whose; lp (cups-client) reports
    // "request id is PRINTER-N (1 file(s))" for the very job it queued.  The
    // PC's file name is the title (the job runs as the user, who owns it).
    return std::string(QUARND_LP) + " -d" + printer + " -t" + file + " " + path;
}

} // namespace

bool parse_cups_queue_entry(const std::string &line, const queue_columns &columns, queue_line &job)
{
    size_t starts[3], ends[3];
    if (blank_tokens(line, starts, ends, 3) != 3)
        return false;
    job.rank = line.substr(starts[0], ends[0] - starts[0]);
    job.owner = line.substr(starts[1], ends[1] - starts[1]);
    job.job = line.substr(starts[2], ends[2] - starts[2]);
    // Status lines ("lp is ready") and "no entries" have no job number; a
    // line whose fields the reply could not carry is no job line either.
    if (!all_digits(job.job) || job.job.size() > max_queue_text || job.rank.size() > max_queue_text
        || job.owner.size() > max_owner)
        return false;
    // A job number wider than its column pushes the rest of the line on.
    const size_t shift = ends[2] + 1 > columns.file ? ends[2] + 1 - columns.file : 0;
    const size_t file_start = columns.file + shift;
    const size_t size_start = columns.size + shift;
    if (size_start <= file_start || line.size() <= size_start)
        return false;
    job.file = line.substr(file_start, size_start - file_start);
    while (!job.file.empty() && std::isspace(static_cast<unsigned char>(job.file.back())))
        job.file.pop_back();
    job.size = line.substr(size_start, max_queue_text);
    job.position = leading_number(job.rank);
    return true;
}

bool parse_lpstat_job(const std::string &printer, const std::string &line, std::string &job,
                      std::string &owner)
{
    size_t starts[2], ends[2];
    if (blank_tokens(line, starts, ends, 2) != 2 || starts[0] != 0)
        return false;
    const std::string id = line.substr(0, ends[0]);
    if (id.size() <= printer.size() + 1 || id.compare(0, printer.size(), printer) != 0
        || id[printer.size()] != '-' || !all_digits(id.substr(printer.size() + 1)))
        return false;
    job = id.substr(printer.size() + 1);
    owner = line.substr(starts[1], ends[1] - starts[1]);
    return true;
}

void scan_cups_status_line(const std::string &header, const std::string &line, printer_state &state)
{
    // Only the queuing and printing states and the entries count mean
    // something here; the state message comes from lpstat.
    std::string text;
    if (status_block_text(header, line, state, text))
        scan_common_status_entry(lowered(text), state);
}

void scan_lpstat_printer_line(const std::string &printer, const std::string &line, bool &in_block,
                              std::string &message)
{
    if (line.empty())
        return;
    if (!std::isspace(static_cast<unsigned char>(line[0]))) {
        const std::string own = "printer " + printer + " ";
        in_block = line.compare(0, own.size(), own) == 0;
        return;
    }
    if (!in_block || !message.empty())
        return;
    const size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos)
        message = line.substr(start, max_status_text);
}

void apply_state_message(const std::string &message, printer_state &state)
{
    state.status_text = message.substr(0, max_status_text);
    // A printer that CUPS has stopped prints nothing until someone acts.
    state.needs_attention = !state.printing_enabled && !message.empty();
}

std::string cups_listed_job_id(const std::string &reported)
{
    const size_t dash = reported.rfind('-');
    if (dash == std::string::npos || dash == 0 || !all_digits(reported.substr(dash + 1)))
        return reported;
    return reported.substr(dash + 1);
}

cancel_status scan_cups_cancel_line(const std::string &line, cancel_status outcome)
{
    if (contains(line, "Forbidden") || contains(line, "Unauthorized"))
        return cancel_not_permitted;
    if (contains(line, "unknown destination") || contains(line, "printer or class does not exist"))
        return cancel_invalid_printer;
    // Anything else it says ("Job #5 does not exist.", "is already
    // canceled") means that nothing was removed.
    return outcome == cancel_removed ? cancel_not_removed : outcome;
}

cancel_status cups_cancel_end(cancel_status outcome, int lines, int wait_status)
{
    // Silence and a clean exit are its way of saying that the job is gone.
    if (lines == 0 && wait_status != -1 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
        return cancel_removed;
    return outcome;
}

const spooler_reader cups_reader = {
    spooler_kind::cups,    parse_cups_queue_entry, cups_owners_command,  cups_complete_owners,
    scan_cups_status_line, cups_status_command,    cups_complete_status, scan_cups_cancel_line,
    cups_cancel_end,       cups_print_command,     cups_listed_job_id,
};
