// Reads the nfs2 command's reports (check and pc) with Python's json
// module, not the clients' own writer: one line of a report as
// "ok|found|fix" ("note" for a passing note).
#pragma once

#include <string>

#include "sandbox.h"

namespace nfs2test {

// The one line of that name of a report of `command` ("check": key
// "checks", "pc": key "steps"); "<missing>" when there is none, "<bad json>"
// when the output is not the command's one object.
inline std::string report_line(const std::string &out, const std::string &command, const std::string &name) {
    static const char *const script = R"(import json, sys
command, name = sys.argv[1], sys.argv[2]
key = 'steps' if command == 'pc' else 'checks'
lines = [l for l in sys.stdin.read().split('\n') if l]
try:
    v = json.loads(lines[0]) if len(lines) == 1 else None
except ValueError:
    v = None
if not isinstance(v, dict) or v.get('command') != command or v.get('outcome') not in ('ok', 'problems') \
        or not isinstance(v.get(key), list):
    print('<bad json>', end='')
    sys.exit(0)
for c in v[key]:
    if set(c) != {'name', 'ok', 'found', 'fix', 'note'} or (c['note'] is True and (c['ok'] is not True or c['fix'])):
        print('<bad json>', end='')
        sys.exit(0)
hits = [c for c in v[key] if c['name'] == name]
if len(hits) != 1:
    print('<missing>', end='')
else:
    c = hits[0]
    print(('note' if c['note'] is True else 'true' if c['ok'] is True else 'false') + '|' + c['found'] + '|' + c['fix'], end='')
)";
    return sandbox::run_command({"/usr/bin/python3", "-c", script, command, name}, out, std::chrono::seconds(20)).out;
}

// Field 0 (ok), 1 (found) or 2 (fix) of a report line.
inline std::string field(const std::string &line, int index) {
    size_t start = 0;
    for (int i = 0; i < index; ++i) {
        start = line.find('|', start);
        if (start == std::string::npos) return "";
        ++start;
    }
    size_t end = index == 2 ? std::string::npos : line.find('|', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace nfs2test
