// Fuzz target: the configuration reader over arbitrary file contents, and
// the uidrange parser over an arbitrary value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "alias_table.h"
#include "auth.h"
#include "config.h"

// Runs each input down two paths, first as a whole configuration stream and then as a bare
// uidrange value, and traps as soon as a limit or invariant of the parsed settings fails. The
// settings are globals that outlive a call, so the counters start from zero each time. An empty
// input skips the stream step.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    uid_ranges.count = 0;
    alias_table.count = 0;
    wtmp_enabled = true;

    if (size > 0) {
        std::FILE *stream = fmemopen(const_cast<uint8_t *>(data), size, "r");
        if (stream != nullptr) {
            read_config_stream(stream);
            std::fclose(stream);
        }
    }
    if (std::strlen(spool_root) >= spool_root_size)
        __builtin_trap();
    if (uid_ranges.count < 0 || uid_ranges.count > max_uid_ranges)
        __builtin_trap();
    for (int i = 0; i < uid_ranges.count; ++i) {
        if (uid_ranges.ranges[i].low > uid_ranges.ranges[i].high)
            __builtin_trap();
    }
    if (alias_table.count < 0 || alias_table.count > max_aliases)
        __builtin_trap();
    for (int i = 0; i < alias_table.count; ++i) {
        // Every stored command must hold $FILE, whether the line had it or the reader added it.
        if (alias_table.entries[i].command.find("$FILE") == std::string::npos)
            __builtin_trap();
    }

    uid_ranges.count = 0;
    // c_str() makes the parser see the value only up to its first zero byte.
    const std::string value(reinterpret_cast<const char *>(data), size);
    parse_uid_ranges(value.c_str());
    if (uid_ranges.count < 0 || uid_ranges.count > max_uid_ranges)
        __builtin_trap();
    for (int i = 0; i < uid_ranges.count; ++i) {
        (void)uid_permitted(uid_ranges.ranges[i].low);
        if (uid_ranges.ranges[i].low > uid_ranges.ranges[i].high)
            __builtin_trap();
    }
    return 0;
}
