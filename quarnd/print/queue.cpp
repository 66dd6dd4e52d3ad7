// Queue listing, printer status and job cancel.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

#include "handlers.h"
#include "print.h"
#include "quarnd_common.h"
#include "quarnd_settings.h"
#include "runner.h"

namespace {

constexpr int queue_limit_seconds = 10;
constexpr int cancel_limit_seconds = 10;
constexpr int max_shown = 51;          // entries in one queue reply
constexpr size_t min_job_line = 62;    // a job line reaches the size column
constexpr size_t file_column = 23;
constexpr size_t file_end_column = 60;
constexpr size_t size_column = 61;
constexpr size_t first_part_length = 22;
constexpr size_t max_queue_text = 255;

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

std::string lowered(const std::string &text)
{
    std::string copy = text;
    for (char &c : copy)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return copy;
}

bool contains(const std::string &text, const char *word)
{
    return text.find(word) != std::string::npos;
}

// Decimal value of the leading digits of text (0 when there are none),
// held to the largest int.
int leading_number(const std::string &text)
{
    long long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            break;
        value = value * 10 + (c - '0');
        if (value > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(value);
}

bool exited_255(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 255;
}

} // namespace

bool parse_queue_line(const std::string &line, queue_line &job)
{
    if (line.size() < min_job_line)
        return false;
    if (nocase_ncompare(line.c_str(), "rank", 4) == 0
        || nocase_ncompare(line.c_str(), "warning", 7) == 0)
        return false;
    job.size = line.substr(size_column, max_queue_text);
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
    queue_list tail = nullptr;
    std::string line;
    queue_line job;
    while (!timed_out && read_line(out, line)) {
        if (!parse_queue_line(line, job))
            continue;
        ++queue_length;
        if (shown >= max_shown)
            continue;
        if (mine_only && nocase_compare(job.owner.c_str(), user) != 0)
            continue;
        ++shown;
        auto *entry = static_cast<queue_entry *>(alloc_or_exit(sizeof(queue_entry)));
        entry->position = job.position;
        entry->job_id = dup_string(job.job.c_str());
        entry->size = dup_string(job.size.c_str());
        entry->status = dup_string(job.rank.c_str());
        entry->system = empty_text;
        entry->user = dup_string(job.owner.c_str());
        entry->file = dup_string(job.file.c_str());
        entry->comment = entry_comment;
        entry->next = nullptr;
        if (tail != nullptr)
            tail->next = entry;
        else
            last_queue = entry;
        tail = entry;
    }
    su_pclose(out);
    jobs = last_queue;
    return print_ok;
}

void scan_status_line(const std::string &header, const std::string &line, printer_state &state)
{
    if (!state.found) {
        if (line.compare(0, header.size(), header) == 0)
            state.found = true;
        return;
    }
    if (state.done)
        return;
    size_t text_start = 0;
    while (text_start < line.size() && std::isspace(static_cast<unsigned char>(line[text_start])))
        ++text_start;
    if (line.empty() || text_start == 0 || text_start == line.size()) {
        state.done = true;
        return;
    }
    const std::string text = line.substr(text_start);
    const std::string copy = lowered(text);
    if (copy.compare(0, 7, "queuing") == 0) {
        state.queuing_enabled = contains(copy, "enabled");
    } else if (copy.compare(0, 8, "printing") == 0) {
        state.printing_enabled = contains(copy, "enabled");
    } else if (std::isdigit(static_cast<unsigned char>(copy[0])) && contains(copy, "entr")) {
        state.queue_length = leading_number(copy);
    } else {
        if (contains(copy, "attention") || contains(copy, "error"))
            state.needs_attention = true;
        if (state.needs_attention || contains(copy, "waiting"))
            state.status_text = text.substr(0, max_status_text);
    }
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
    std::string line;
    while (!state.done && read_line(out, line))
        scan_status_line(header, line, state);
    root_pclose(out);
    if (!state.found) {
        state = printer_state{};
        return print_invalid_printer;
    }
    return print_ok;
}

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
    std::string line;
    while (!timed_out && read_line(out, line))
        outcome = scan_cancel_line(line, outcome);
    if (exited_255(su_pclose(out)))
        log_error("rpc.quarnd: su_pclose alert");
    return outcome;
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
