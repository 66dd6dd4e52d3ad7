// Printer table: names of the printcap file.
#include "printer_table.h"

#include <cstring>

#include "selkd_common.h"
#include "selkd_settings.h"

std::vector<std::string> printer_table;

namespace {

void add_printer(const char *name, std::size_t length)
{
    if (printer_table.size() < printer_table_max)
        printer_table.emplace_back(name, length);
}

// One line of the file: an entry's first line contributes the names of its
// name field, each piece followed by '|' or by the ':' that ends the field.
void take_names(const char *line)
{
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '#' || *p == ':')
        return;
    const char *start = p;
    for (; *p != '\0'; ++p) {
        if (*p == '|' || *p == ':') {
            add_printer(start, static_cast<std::size_t>(p - start));
            if (*p == ':')
                return;
            start = p + 1;
        }
    }
}

} // namespace

void read_printcap_stream(std::FILE *in)
{
    char line[132];
    while (std::fgets(line, sizeof line, in) != nullptr)
        take_names(line);
}

void get_printers()
{
    SELKD_TRACE(1, "selkd: [get_printers] called\n");
    printer_table.clear();
    std::FILE *in = std::fopen(SELKD_PRINTCAP, "r");
    if (in == nullptr) {
        selkd_print("selkd: File %s was not found.\n", SELKD_PRINTCAP);
        selkd_print("        No printers are available for use.\n");
        return;
    }
    read_printcap_stream(in);
    std::fclose(in);
    SELKD_TRACE(1, "selkd: [get_printers] Following devices are available\n");
    for (const std::string &name : printer_table)
        SELKD_TRACE(1, "selkd:                 %s\n", name.c_str());
}

bool printer_known(const char *name)
{
    for (const std::string &p : printer_table)
        if (p == name)
            return true;
    return false;
}
