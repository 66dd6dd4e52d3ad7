// Queue listing, printer status and job cancel; the spooler output readers
// (spooler_output.h) turn the commands' texts into fields.  Each request's
// commands run one after another while the request loop serves others
// (command_chain.h), and each request keeps its own reply record.
#include <cstdlib>
#include <vector>
#include <sys/wait.h>

#include "auth.h"
#include "command_chain.h"
#include "handlers.h"
#include "print.h"
#include "quarnd_common.h"
#include "quarnd_settings.h"
#include "runner.h"
#include "runtime.h"
#include "spooler_output.h"

namespace {

// The owner completion of a listing runs with the listing's own limit.
constexpr int queue_limit_seconds = 10;
constexpr int cancel_limit_seconds = 10;
constexpr int max_shown = 51;          // entries in one queue reply

char empty_text[] = "";
char entry_comment[] = "-";
char no_comment[] = "No comment";

// The printer named by a request, as far as it can be checked while the
// request is dispatched.
struct named_printer {
    std::string name;          // after alias mapping
    bool usable = false;       // mapped, and no character a command may not see
};

// Checks the name and tells whether the printer list must be built before
// the printer can be looked up in it.
bool check_printer(const char *printer, named_printer &named)
{
    const char *name = alias_lookup(printer);
    if (name == nullptr || has_shell_metachar(name))
        return false;
    named.name = name;
    named.usable = true;
    return printer_list_needed();
}

bool listed(const named_printer &named)
{
    return named.usable && printer_listed(named.name.c_str());
}

bool exited_255(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 255;
}

template <typename Request>
void free_request(command_chain *chain)
{
    delete static_cast<Request *>(chain);
}

// ---- Queue listing -----------------------------------------------------------

struct queue_request : command_chain {
    named_printer printer;
    std::string user;
    bool_t mine_only = FALSE;
    int stage = 0;
    const spooler_reader *reader = &bsd_reader;
    queue_columns columns;
    std::vector<queue_line> listed;
    queue_list_reply reply{};
    ~queue_request();
};

queue_request::~queue_request()
{
    queue_list entry = reply.jobs;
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
}

void fill_queue_reply(queue_request &r)
{
    int queue_length = 0, shown = 0;
    queue_list head = nullptr, tail = nullptr;
    for (const queue_line &entry_line : r.listed) {
        ++queue_length;
        if (shown >= max_shown)
            continue;
        if (r.mine_only && nocase_compare(entry_line.owner.c_str(), r.user.c_str()) != 0)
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
            head = entry;
        tail = entry;
    }
    r.reply.status = print_ok;
    r.reply.queue_length = queue_length;
    r.reply.shown = shown;
    r.reply.jobs = head;
}

// lpq as the user; on CUPS, lpstat as the user after it for the owners that
// the listing cut.
bool advance_queue(command_chain *chain)
{
    queue_request &r = *static_cast<queue_request *>(chain);
    switch (r.stage) {
    case 0: {
        if (!listed(r.printer)) {
            r.reply.status = print_invalid_printer;
            return false;
        }
        const std::string command = std::string(QUARND_LPQ) + " -P" + r.printer.name;
        if (!chain_run(chain, su_start(r.user.c_str(), command.c_str(), queue_limit_seconds))) {
            log_error("rpc.quarnd: unable to popen() lpq");
            r.reply.status = print_failed;
            return false;
        }
        r.stage = 1;
        return true;
    }
    case 1: {
        // The listing is read by the BSD reader until a header line shows
        // CUPS's layout.
        queue_line job;
        for (const std::string &line : r.lines) {
            if (cups_queue_header(line, r.columns))
                r.reader = &cups_reader;
            else if (r.reader->queue_entry(line, r.columns, job))
                r.listed.push_back(job);
        }
        // A listing cut short by the time limit is given as read, without a
        // further command.
        if (!r.outcome.timed_out) {
            const std::vector<std::string> argv
                = r.reader->owners_command(r.printer.name.c_str(), r.columns, r.listed);
            if (!argv.empty()
                && chain_run(chain, su_start_exec(r.user.c_str(), argv, queue_limit_seconds))) {
                r.stage = 2;
                return true;
            }
        }
        break;
    }
    default:
        r.reader->complete_owners(r.printer.name.c_str(), r.columns, r.lines, r.listed);
        break;
    }
    fill_queue_reply(r);
    return false;
}

void *queue_reply(command_chain *chain)
{
    return &static_cast<queue_request *>(chain)->reply;
}

// ---- Printer status ----------------------------------------------------------

struct status_request : command_chain {
    named_printer printer;
    int stage = 0;
    const spooler_reader *reader = &bsd_reader;
    printer_state state;
    std::string status_text;
    printer_status_reply reply{};
};

// lpc status as the daemon; on CUPS, lpstat as the daemon after it for the
// printer's state message.
bool advance_status(command_chain *chain)
{
    status_request &r = *static_cast<status_request *>(chain);
    switch (r.stage) {
    case 0: {
        if (!listed(r.printer)) {
            r.reply.status = print_invalid_printer;
            return false;
        }
        const std::string command = std::string(QUARND_LPC) + " status " + r.printer.name;
        if (!chain_run(chain, root_start(command.c_str()))) {
            log_error("rpc.quarnd: unable to popen() lpc status");
            r.reply.status = print_failed;
            return false;
        }
        r.stage = 1;
        return true;
    }
    case 1: {
        // A block that begins with CUPS's device line is read by the CUPS
        // reader.
        const std::string header = r.printer.name + ":";
        for (const std::string &line : r.lines) {
            if (r.state.done)
                break;
            if (r.state.found && cups_status_marker(line))
                r.reader = &cups_reader;
            r.reader->status_line(header, line, r.state);
        }
        if (!r.state.found) {
            r.state = printer_state{};
            r.reply.status = print_invalid_printer;
            return false;
        }
        remember_spooler(r.reader->kind);
        const std::vector<std::string> argv = r.reader->status_command(r.printer.name.c_str());
        if (!argv.empty() && chain_run(chain, root_start_exec(argv))) {
            r.stage = 2;
            return true;
        }
        break;
    }
    default:
        r.reader->complete_status(r.printer.name.c_str(), r.lines, r.state);
        break;
    }
    r.reply.status = print_ok;
    return false;
}

void *status_reply(command_chain *chain)
{
    status_request &r = *static_cast<status_request *>(chain);
    r.status_text = r.state.status_text;
    r.reply.queuing_enabled = r.state.queuing_enabled;
    r.reply.printing_enabled = r.state.printing_enabled;
    r.reply.queue_length = r.state.queue_length;
    r.reply.needs_attention = r.state.needs_attention;
    r.reply.status_text = const_cast<char *>(r.status_text.c_str());
    r.reply.comment = no_comment;
    return &r.reply;
}

// ---- Job cancel ------------------------------------------------------------------

struct cancel_request : command_chain {
    named_printer printer;
    std::string user, job_id;
    bool started = false;
    const spooler_reader *reader = &bsd_reader;
    cancel_job_reply reply{};
};

// lprm as the user, read by the reader of the spooler last seen.
bool advance_cancel(command_chain *chain)
{
    cancel_request &r = *static_cast<cancel_request *>(chain);
    if (!r.started) {
        if (!listed(r.printer)) {
            r.reply.status = cancel_invalid_printer;
            return false;
        }
        // A job id that starts with "-" would be taken as an option.
        if (has_shell_metachar(r.job_id.c_str()) || r.job_id[0] == '-') {
            r.reply.status = cancel_not_removed;
            return false;
        }
        const std::string command
            = std::string(QUARND_LPRM) + " -P" + r.printer.name + " " + r.job_id;
        if (!chain_run(chain, su_start(r.user.c_str(), command.c_str(), cancel_limit_seconds))) {
            log_error("rpc.quarnd: su_popen failed");
            r.reply.status = cancel_failed;
            return false;
        }
        r.reader = &reader_for(remembered_spooler());
        r.started = true;
        return true;
    }
    cancel_status outcome = cancel_not_removed;
    for (const std::string &line : r.lines)
        outcome = r.reader->cancel_line(line, outcome);
    if (exited_255(r.outcome.status))
        log_error("rpc.quarnd: su_pclose alert");
    r.reply.status = r.reader->cancel_end(outcome, static_cast<int>(r.lines.size()), r.outcome.status);
    return false;
}

void *cancel_reply(command_chain *chain)
{
    cancel_request &r = *static_cast<cancel_request *>(chain);
    r.reply.comment = no_comment;
    return &r.reply;
}

} // namespace

// ---- Procedure handlers ----------------------------------------------------

queue_list_reply *V2_QUEUE_LIST(queue_list_args *args, struct svc_req *)
{
    queue_request *r = new queue_request;
    r->advance = advance_queue;
    r->answer = queue_reply;
    r->destroy = free_request<queue_request>;
    r->user = args->user;
    r->mine_only = args->mine_only;
    r->reply.comment = no_comment;
    r->reply.mine_only = args->mine_only;
    r->needs_list = check_printer(args->printer, r->printer);
    return static_cast<queue_list_reply *>(chain_reply_after(r));
}

printer_status_reply *V2_PRINTER_STATUS(printer_status_args *args, struct svc_req *)
{
    status_request *r = new status_request;
    r->advance = advance_status;
    r->answer = status_reply;
    r->destroy = free_request<status_request>;
    r->needs_list = check_printer(args->printer, r->printer);
    return static_cast<printer_status_reply *>(chain_reply_after(r));
}

cancel_job_reply *V2_CANCEL_JOB(cancel_job_args *args, struct svc_req *)
{
    static cancel_job_reply refused;
    if (!may_act_for(client_address(), args->user, "cancel")) {
        refused = {cancel_not_permitted, no_comment};
        return &refused;
    }
    cancel_request *r = new cancel_request;
    r->advance = advance_cancel;
    r->answer = cancel_reply;
    r->destroy = free_request<cancel_request>;
    r->user = args->user;
    r->job_id = args->job_id;
    r->needs_list = check_printer(args->printer, r->printer);
    return static_cast<cancel_job_reply *>(chain_reply_after(r));
}
