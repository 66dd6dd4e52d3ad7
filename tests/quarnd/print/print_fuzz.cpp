// Fuzz target: the readers of the spooler's output and the name test over
// arbitrary lines.  Every field they give must stay within its wire bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "print.h"
#include "spooler_output.h"

// Passes one input to each reader in turn and traps when a result breaks its bound. Readers
// without a checked result are run only to expose crashes and sanitizer reports.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    // Cuts at the first NUL, so the C string passed on near the end holds the same text as the
    // std::string.
    const std::string line = text.substr(0, text.find('\0'));

    queue_line job;
    if (parse_queue_line(line, job)) {
        if (job.size.size() > 255 || job.file.size() > 64 || job.owner.size() > 64
            || job.job.size() > 255 || job.rank.size() > 255 || job.position < 0)
            __builtin_trap();
    }

    printer_state state;
    // Gives the printer's heading first, so the input lines are read as what follows it.
    scan_status_line("lp:", "lp:", state);
    size_t start = 0;
    // The "<=" gives even an empty input one empty line, and "a\n" is read as "a" and then "". The
    // last step sets start to size + 1, which ends the loop.
    while (start <= line.size()) {
        size_t end = line.find('\n', start);
        if (end == std::string::npos)
            end = line.size();
        scan_status_line("lp:", line.substr(start, end - start), state);
        start = end + 1;
    }
    if (state.status_text.size() > max_status_text || state.queue_length < 0)
        __builtin_trap();

    std::string job_id;
    bool refused = false;
    scan_submit_line(line, job_id, refused);
    if (job_id.size() > 255)
        __builtin_trap();

    scan_cancel_line(line, cancel_not_removed);

    // CUPS's readers, with the columns of its header line and of the line
    // itself when it reads as a header.
    queue_columns columns;
    // A fixed, well-formed header gives usable columns whatever the input is.
    cups_queue_header("Rank    Owner   Job     File(s)                         Total Size", columns);
    queue_columns own;
    if (cups_queue_header(line, own) && !parse_cups_queue_entry(line, own, job))
        own = columns;
    for (const queue_columns &c : {columns, own})
        if (parse_cups_queue_entry(line, c, job)
            && (job.size.size() > 255 || job.file.size() > 64 || job.owner.size() > 64
                || job.job.size() > 255 || job.rank.size() > 255 || job.position < 0))
            __builtin_trap();
    std::string owner;
    // An accepted line must yield both a job id and an owner.
    if (parse_lpstat_job("lp", line, job_id, owner) && (job_id.empty() || owner.empty()))
        __builtin_trap();
    printer_state cups_state;
    // Declared outside the loop because the block flag and the message carry over from line to
    // line.
    bool in_block = false;
    std::string message;
    start = 0;
    while (start <= line.size()) {
        size_t end = line.find('\n', start);
        if (end == std::string::npos)
            end = line.size();
        scan_cups_status_line("lp:", line.substr(start, end - start), cups_state);
        scan_lpstat_printer_line("lp", line.substr(start, end - start), in_block, message);
        start = end + 1;
    }
    // Applied before the length check, so that the text it adds is held to the limit too.
    apply_state_message(message, cups_state);
    if (cups_state.status_text.size() > max_status_text || cups_state.queue_length < 0)
        __builtin_trap();
    cups_cancel_end(scan_cups_cancel_line(line, cancel_not_removed), 1, 0);
    spooler_probe probe;
    probe.feed(line);
    std::string name;
    if (status_line_printer(line, name) && name.empty())
        __builtin_trap();
    has_shell_metachar(line.c_str());
    return 0;
}
