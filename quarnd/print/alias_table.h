// Printer aliases from the configuration file: a printer name of its own,
// optionally tied to a real printer, with its own print command.
#pragma once

#include <optional>
#include <string>

struct alias_entry {
    std::string name;                    // the name PCs use as a printer name
    std::optional<std::string> printer;  // the real printer; none for "-"
    std::string command;                 // print command line, always holds "$FILE"
};

constexpr int max_aliases = 128;

// Aliases in configuration order. Filled while the configuration is read at
// start-up and read-only afterwards.
struct alias_table_type {
    int count;
    alias_entry entries[max_aliases];
};
extern alias_table_type alias_table;

// Adds one alias. An absent or empty printer means "lp", the printer "-"
// means none; an absent or empty command means "/usr/bin/lpr $FILE", and a
// command without "$FILE" gets " $FILE" appended. Aliases beyond the 128th
// are dropped without a message.
void add_printer_alias(const char *alias, const char *printer, const char *command);
