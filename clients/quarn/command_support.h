// What every quarn command shares: the program's name, the protocol version
// chosen, the start of each JSON result, the connection with its failure
// reported in the command's own form, and the bounds check of request texts.
#pragma once

#include "client_cli.h"
#include "client_common.h"

#include <string>

namespace quarn {

extern const char *const program_name;

unsigned long version_of(const client::invocation &inv);
client::json base_result(const client::invocation &inv, const char *command);
std::string system_name(const client::invocation &inv);
// Connects; on failure prints the outcome, sets `status` and returns false.
bool open(client::invocation &inv, client::connection &conn, client::json &result, int &status);
int fail_call(client::invocation &inv, client::json &result, const client::call_result &r);
// Checks a request text against its bound before anything is sent.
bool within(const client::invocation &inv, const std::string &what, const std::string &text, unsigned bound);

}  // namespace quarn
