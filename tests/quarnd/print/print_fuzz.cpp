// Fuzz target: the readers of the spooler's output and the name test over
// arbitrary lines.  Every field they give must stay within its wire bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "print.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string line = text.substr(0, text.find('\0'));

    queue_line job;
    if (parse_queue_line(line, job)) {
        if (job.size.size() > 255 || job.file.size() > 64 || job.owner.size() > 64
            || job.job.size() > 255 || job.rank.size() > 255 || job.position < 0)
            __builtin_trap();
    }

    printer_state state;
    scan_status_line("lp:", "lp:", state);
    size_t start = 0;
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
    std::string name;
    if (status_line_printer(line, name) && name.empty())
        __builtin_trap();
    has_shell_metachar(line.c_str());
    return 0;
}
