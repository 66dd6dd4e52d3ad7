// Printer names of selkd: read once at start from the printcap file and used
// to check the printer that an authentication request asks for.  get_printers
// (handlers.h) fills the table from the printcap file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "handlers.h"

inline constexpr std::size_t printer_table_max = 500;

// Names in file order, at most printer_table_max; further names are dropped.
extern std::vector<std::string> printer_table;

// The line reader behind get_printers, for an open stream: appends the names.
void read_printcap_stream(std::FILE *in);

// True when the name is in printer_table (exact, case-sensitive).
bool printer_known(const char *name);
