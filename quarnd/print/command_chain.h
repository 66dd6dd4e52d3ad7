// Print requests whose spooler commands run one after another while the
// request loop serves other requests, and the printer list build that such
// requests share: one build at a time, which every request that needs the
// list meanwhile waits for.
#pragma once

#include <string>
#include <vector>

#include "pending.h"
#include "runner.h"

// The common part of such a request; the request's own record derives from
// it and fills in the three hooks, which are called on the loop.  `advance`
// is called before the first command and again once each command has
// ended, with its output in `lines` and its end in `outcome`: it starts the
// next command with chain_run and gives true, or gives false when the
// reply is ready.  `answer` gives the reply record, which lives until
// `destroy` frees the request.
struct command_chain : command_step {
    command_chain();
    bool (*advance)(command_chain *chain) = nullptr;
    void *(*answer)(command_chain *chain) = nullptr;
    void (*destroy)(command_chain *chain) = nullptr;
    // Set by the handler: the printer list is empty and must be built
    // before `advance` first runs.
    bool needs_list = false;
    std::vector<std::string> lines;
    watched_outcome outcome{};

    // The chain's own.
    watched_command *run = nullptr;
    bool building = false;     // the command that runs is the list build
    bool listed = false;       // the list it needed has been built
};

// Makes `run` (from su_start, root_start and the like) the chain's running
// command; false when it is null, that is when it could not be started.
bool chain_run(command_chain *chain, watched_command *run);

// Hands the request over to the request loop; the handler returns what
// this returns in place of its reply record.
void *chain_reply_after(command_chain *chain);
