// Print requests as a chain of spooler commands watched by the request loop,
// and the one printer list build that requests needing the list share.
//
// Process-wide state: the request whose command builds the printer list
// and the requests parked until that build is done.  Used on the loop only.
#include "command_chain.h"

#include "print.h"
#include "quarnd_settings.h"

namespace {

command_chain *list_builder = nullptr;
std::vector<command_chain *> list_waiters;

command_chain *chain_of(command_step *step)
{
    return static_cast<command_chain *>(step);
}

// The build of this chain has ended (lines: its output, or null when it
// could not be started): the cache takes the new list, and the requests
// that waited for this build go on.
void build_done(command_chain *chain, const std::vector<std::string> *lines)
{
    printer_list_fill(lines);
    chain->building = false;
    chain->listed = true;
    chain->lines.clear();
    if (list_builder != chain)
        return;
    list_builder = nullptr;
    for (command_chain *waiter : list_waiters) {
        waiter->listed = true;
        command_resume(waiter);
    }
    list_waiters.clear();
}

command_start chain_start(command_step *step)
{
    command_chain *chain = chain_of(step);
    // A build that ended while this request waited for a slot counts.
    if (chain->needs_list && !chain->listed && printer_list_head() != nullptr)
        chain->listed = true;
    if (chain->needs_list && !chain->listed) {
        if (list_builder != nullptr) {
            list_waiters.push_back(chain);
            return command_start::parked;
        }
        list_builder = chain;
        chain->building = true;
        if (chain_run(chain, root_start(QUARND_LPC " status")))
            return command_start::started;
        build_done(chain, nullptr);
    }
    return chain->advance(chain) ? command_start::started : command_start::none;
}

bool chain_read(command_step *step)
{
    command_chain *chain = chain_of(step);
    return watched_read(chain->run, chain->lines);
}

bool chain_ended(command_step *step)
{
    return watched_ended(chain_of(step)->run);
}

void chain_kill(command_step *step)
{
    watched_kill(chain_of(step)->run);
}

bool chain_next(command_step *step)
{
    command_chain *chain = chain_of(step);
    chain->outcome = watched_finish(chain->run);
    chain->run = nullptr;
    if (chain->building)
        build_done(chain, &chain->lines);
    return chain->advance(chain);
}

void *chain_complete(command_step *step)
{
    command_chain *chain = chain_of(step);
    return chain->answer(chain);
}

void chain_release(command_step *step)
{
    command_chain *chain = chain_of(step);
    if (chain->run != nullptr)
        watched_finish(chain->run);
    chain->destroy(chain);
}

} // namespace

command_chain::command_chain()
    : command_step{chain_start, chain_read,    chain_ended, chain_kill, chain_next,
                   chain_complete, chain_release, -1, -1, 0}
{
}

bool chain_run(command_chain *chain, watched_command *run)
{
    if (run == nullptr)
        return false;
    chain->run = run;
    chain->lines.clear();
    chain->output = watched_output_descriptor(run);
    chain->exit_watch = watched_exit_descriptor(run);
    chain->deadline = watched_deadline(run);
    return true;
}

void *chain_reply_after(command_chain *chain)
{
    return reply_after_command(chain);
}
