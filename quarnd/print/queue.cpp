// Queue listing, printer status and job cancel; the spooler output readers
// (spooler_output.h) turn the commands' texts into fields.
#include <cstdlib>
#include <vector>
#include <sys/wait.h>

#include "handlers.h"
#include "print.h"
#include "quarnd_common.h"
#include "quarnd_settings.h"
#include "runner.h"
#include "spooler_output.h"

namespace {

constexpr int queue_limit_seconds = 10;
constexpr int cancel_limit_seconds = 10;
constexpr int max_shown = 51;          // entries in one queue reply

char empty_text[] = "";
char entry_comment[] = "-";

// The queue list of the last list_queue, kept until the next one.
queue_list last_queue = nullptr;

void free_queue_list()
{
    queue_list entry = last_queue;
    while (entry != nullptr) {
        queue_list next = entry->next;
        std::free(entry->job_id);
        std::free(entry->size);
        std::free(entry->status);
        std::free(entry->user);
        std::free(entry->file);
        std::free(entry);
        entry = next;
    }
    last_queue = nullptr;
}

// The printer name after alias mapping, or nullptr when it is not usable.
const char *usable_printer(const char *printer)
{
    const char *name = alias_lookup(printer);
    if (name == nullptr || has_shell_metachar(name) || !printer_valid(name))
        return nullptr;
    return name;
}

bool exited_255(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 255;
}

} // namespace

print_status list_queue(const char *printer, const char *user, bool mine_only, int &queue_length,
                        int &shown, queue_list &jobs)
{
    free_queue_list();
    queue_length = 0;
    shown = 0;
    jobs = nullptr;
    const char *name = usable_printer(printer);
    if (name == nullptr)
        return print_invalid_printer;

    std::string command = std::string(QUARND_LPQ) + " -P" + name;
    command_stream *out = su_popen(user, command.c_str(), queue_limit_seconds);
    if (out == nullptr) {
        log_error("rpc.quarnd: unable to popen() lpq");
        return print_failed;
    }
    // The listing is read by the BSD reader until a header line shows
    // CUPS's layout.
    const spooler_reader *reader = &bsd_reader;
    queue_columns columns;
    std::vector<queue_line> listed;
    std::string line;
    queue_line job;
    while (!timed_out && read_line(out, line)) {
        if (cups_queue_header(line, columns))
            reader = &cups_reader;
        else if (reader->queue_entry(line, columns, job))
            listed.push_back(job);
    }
    su_pclose(out);
    // A listing cut short by the time limit is given as read, without a
    // further command.
    if (!timed_out)
        reader->complete_owners(name, user, columns, listed);

    queue_list tail = nullptr;
    for (const queue_line &entry_line : listed) {
        ++queue_length;
        if (shown >= max_shown)
            continue;
        if (mine_only && nocase_compare(entry_line.owner.c_str(), user) != 0)
            continue;
        ++shown;
        auto *entry = static_cast<queue_entry *>(alloc_or_exit(sizeof(queue_entry)));
        entry->position = entry_line.position;
        entry->job_id = dup_string(entry_line.job.c_str());
        entry->size = dup_string(entry_line.size.c_str());
        entry->status = dup_string(entry_line.rank.c_str());
        entry->system = empty_text;
        entry->user = dup_string(entry_line.owner.c_str());
        entry->file = dup_string(entry_line.file.c_str());
        entry->comment = entry_comment;
        entry->next = nullptr;
        if (tail != nullptr)
            tail->next = entry;
        else
            last_queue = entry;
        tail = entry;
    }
    jobs = last_queue;
    return print_ok;
}

print_status query_printer(const char *printer, printer_state &state)
{
    state = printer_state{};
    const char *name = usable_printer(printer);
    if (name == nullptr)
        return print_invalid_printer;
    const std::string header = std::string(name) + ":";
    const std::string command = std::string(QUARND_LPC) + " status " + name;
    command_stream *out = root_popen(command.c_str());
    if (out == nullptr) {
        log_error("rpc.quarnd: unable to popen() lpc status");
        return print_failed;
    }
    // A block that begins with CUPS's device line is read by the CUPS
    // reader.
    const spooler_reader *reader = &bsd_reader;
    std::string line;
    while (!state.done && read_line(out, line)) {
        if (state.found && cups_status_marker(line))
            reader = &cups_reader;
        reader->status_line(header, line, state);
    }
    root_pclose(out);
    if (!state.found) {
        state = printer_state{};
        return print_invalid_printer;
    }
    remember_spooler(reader->kind);
    reader->complete_status(name, state);
    return print_ok;
}

cancel_status cancel_job(const char *printer, const char *user, const char *job_id)
{
    cancel_status outcome = cancel_not_removed;
    const char *name = usable_printer(printer);
    if (name == nullptr)
        return cancel_invalid_printer;
    // A job id that starts with "-" would be taken as an option.
    if (has_shell_metachar(job_id) || job_id[0] == '-')
        return cancel_not_removed;
    const std::string command = std::string(QUARND_LPRM) + " -P" + name + " " + job_id;
    command_stream *out = su_popen(user, command.c_str(), cancel_limit_seconds);
    if (out == nullptr) {
        log_error("rpc.quarnd: su_popen failed");
        return cancel_failed;
    }
    const spooler_reader &reader = reader_for(remembered_spooler());
    std::string line;
    int lines = 0;
    while (!timed_out && read_line(out, line)) {
        ++lines;
        outcome = reader.cancel_line(line, outcome);
    }
    const int status = su_pclose(out);
    if (exited_255(status))
        log_error("rpc.quarnd: su_pclose alert");
    return reader.cancel_end(outcome, lines, status);
}

// ---- Procedure handlers ----------------------------------------------------

namespace {
char no_comment[] = "No comment";
std::string status_text_buffer;
} // namespace

queue_list_reply *V2_QUEUE_LIST(queue_list_args *args, struct svc_req *)
{
    static queue_list_reply reply;
    int length = 0, shown = 0;
    queue_list jobs = nullptr;
    reply.status = list_queue(args->printer, args->user, args->mine_only != 0, length, shown, jobs);
    reply.comment = no_comment;
    reply.mine_only = args->mine_only;
    reply.queue_length = length;
    reply.shown = shown;
    reply.jobs = jobs;
    return &reply;
}

printer_status_reply *V2_PRINTER_STATUS(printer_status_args *args, struct svc_req *)
{
    static printer_status_reply reply;
    printer_state state;
    reply.status = query_printer(args->printer, state);
    status_text_buffer = state.status_text;
    reply.queuing_enabled = state.queuing_enabled;
    reply.printing_enabled = state.printing_enabled;
    reply.queue_length = state.queue_length;
    reply.needs_attention = state.needs_attention;
    reply.status_text = const_cast<char *>(status_text_buffer.c_str());
    reply.comment = no_comment;
    return &reply;
}

cancel_job_reply *V2_CANCEL_JOB(cancel_job_args *args, struct svc_req *)
{
    static cancel_job_reply reply;
    reply.status = cancel_job(args->printer, args->user, args->job_id);
    reply.comment = no_comment;
    return &reply;
}
