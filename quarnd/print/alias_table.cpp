/*
 * Turns one configured printer alias into a table entry, filling in defaults first so that the
 * stored command is never empty.
 */
#include "alias_table.h"

#include <cstring>

#include "quarnd_settings.h"

alias_table_type alias_table = {};

void add_printer_alias(const char *alias, const char *printer, const char *command)
{
    if (printer == nullptr || printer[0] == '\0')
        printer = "lp";
    if (command == nullptr || command[0] == '\0')
        command = QUARND_LPR " $FILE";
    if (alias_table.count >= max_aliases)
        return;

    alias_entry &entry = alias_table.entries[alias_table.count];
    entry.name = alias != nullptr ? alias : "";
    // Tested after the default is applied, so an absent printer becomes "lp" and just "-" leaves
    // none.
    if (std::strcmp(printer, "-") == 0)
        entry.printer.reset();
    else
        entry.printer = printer;
    entry.command = command;
    if (entry.command.find("$FILE") == std::string::npos)
        entry.command += " $FILE";
    ++alias_table.count;
}
