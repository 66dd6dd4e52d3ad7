// The pieces every quarn command shares.
#include "command_support.h"

#include "quarn_proto.h"

#include <iostream>

namespace quarn {

using client::call_result;
using client::connection;
using client::invocation;
using client::json;

// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this file.
const char *const program_name = "quarn";

unsigned long version_of(const invocation &inv) {
    return inv.args.has("v1") ? version_1 : version_2;
}

json base_result(const invocation &inv, const char *command) {
    json j = json::object();
    j["command"] = command;
    j["host"] = inv.conn.host;
    j["transport"] = inv.conn.tcp ? "tcp" : "udp";
    j["version"] = static_cast<int>(version_of(inv));
    return j;
}

std::string system_name(const invocation &inv) {
    return inv.args.get("system", client::local_system_name());
}

// Connects with the version that version_of reports, the same test the commands use to pick their
// argument types, so the two cannot disagree.
bool open(invocation &inv, connection &conn, json &result, int &status) {
    return client::open_service(program_name, inv.conn, inv.json, program, version_of(inv), conn, result, status);
}

int fail_call(invocation &inv, json &result, const call_result &r) {
    return client::finish(program_name, inv.json, result, r.status, r.error);
}

// Counts bytes and lets a text of exactly the bound through: with a bound of 64, 64 bytes pass and
// 65 do not. The message is already printed on false, so callers just return a usage error.
bool within(const invocation &inv, const std::string &what, const std::string &text, unsigned bound) {
    if (text.size() <= bound) return true;
    std::cerr << inv.program << ": " << what << " is longer than " << bound << " characters\n";
    return false;
}

}  // namespace quarn
