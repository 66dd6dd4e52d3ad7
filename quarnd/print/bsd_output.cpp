// Reader of the BSD spooler's output: lpq's fixed columns, lpc's status
// block, lprm's answers, and the lpr command line.
#include <cctype>

#include "quarnd_common.h"
#include "quarnd_settings.h"
#include "spooler_output.h"

namespace {

constexpr size_t min_job_line = 62;    // a job line reaches the size column
constexpr size_t file_column = 23;
constexpr size_t file_end_column = 60;
constexpr size_t size_column = 61;
// Columns 0 to 21, which hold rank, owner and job number.
constexpr size_t first_part_length = 22;
constexpr size_t max_queue_text = 255;

bool bsd_queue_entry(const std::string &line, const queue_columns &, queue_line &job)
{
    return parse_queue_line(line, job);
}

// The listing shows every owner whole.
std::vector<std::string> bsd_owners_command(const char *, const queue_columns &,
                                            const std::vector<queue_line> &)
{
    return {};
}

void bsd_complete_owners(const char *, const queue_columns &, const std::vector<std::string> &,
                         std::vector<queue_line> &)
{
}

// The status block says all there is.
std::vector<std::string> bsd_status_command(const char *)
{
    return {};
}

void bsd_complete_status(const char *, const std::vector<std::string> &, printer_state &)
{
}

// The answers read from the lines decide.
cancel_status bsd_cancel_end(cancel_status outcome, int, int)
{
    return outcome;
}

// For printer lp, client pc1, user anna and path /s/f the arguments are "-Plp -Cpc1 -Janna /s/f".
std::string bsd_print_command(const char *printer, const char *client, const char *user,
                              const char *, const std::string &path)
{
    return std::string(QUARND_LPR) + " -P" + printer + " -C" + client + " -J" + user + " " + path;
}

// The id as the command printed it.
std::string bsd_listed_job_id(const std::string &reported)
{
    return reported;
}

} // namespace

// The size and file are stored before the first part is checked, so job is meaningful only when
// the result is true.
bool parse_queue_line(const std::string &line, queue_line &job)
{
    if (line.size() < min_job_line)
        return false;
    // Column headings and warnings can be long enough to pass for job lines.
    if (nocase_ncompare(line.c_str(), "rank", 4) == 0
        || nocase_ncompare(line.c_str(), "warning", 7) == 0)
        return false;
    // The length check above guarantees at least one character at column 61; substr would throw if
    // the line ended before it.
    job.size = line.substr(size_column, max_queue_text);
    // 60 - 23 + 1 gives 38 characters, both end columns included. The trimming below stops at one
    // character, so an all-blank column leaves a single blank.
    job.file = line.substr(file_column, file_end_column - file_column + 1);
    while (job.file.size() > 1 && std::isspace(static_cast<unsigned char>(job.file.back())))
        job.file.pop_back();
    std::string tokens[3];
    if (split_tokens(line.substr(0, first_part_length), tokens, 3) != 3)
        return false;
    job.rank = tokens[0];
    job.owner = tokens[1];
    job.job = tokens[2];
    job.position = leading_number(job.rank);
    return true;
}

// Called line by line, with state carrying over. Once needs_attention is set, each later line that
// gets past the two early returns replaces status_text, so the last one stands.
void scan_status_line(const std::string &header, const std::string &line, printer_state &state)
{
    std::string text;
    if (!status_block_text(header, line, state, text))
        return;
    // The lowered copy serves only for matching; the status text keeps its original case.
    const std::string copy = lowered(text);
    if (scan_common_status_entry(copy, state))
        return;
    if (contains(copy, "attention") || contains(copy, "error"))
        state.needs_attention = true;
    if (state.needs_attention || contains(copy, "waiting"))
        state.status_text = text.substr(0, max_status_text);
}

// The tests are not exclusive: a later match overrides an earlier one, and a line matching none
// passes on the outcome so far.
cancel_status scan_cancel_line(const std::string &line, cancel_status outcome)
{
    if (contains(line, "dequeued"))
        outcome = cancel_removed;
    if (contains(line, "unknown printer"))
        outcome = cancel_invalid_printer;
    if (contains(line, "Permission denied"))
        outcome = cancel_not_permitted;
    return outcome;
}

const spooler_reader bsd_reader = {
    spooler_kind::bsd,   bsd_queue_entry,     bsd_owners_command, bsd_complete_owners,
    scan_status_line,    bsd_status_command,  bsd_complete_status, scan_cancel_line,
    bsd_cancel_end,      bsd_print_command,   bsd_listed_job_id,
};
