// quarnd configuration: the configuration file reader and the spool root
// setting that it may change. The other settings it changes live with their
// users: uid_ranges, wtmp_enabled, guess_settings and printlogin_hours in auth.h, the alias
// table in the print folder's alias_table.h.
#pragma once

#include <cstddef>
#include <cstdio>

// Root of the per-client spool directories; a spooldir line replaces it.
constexpr std::size_t spool_root_size = 4096;
extern char spool_root[spool_root_size];

// Reads the configuration file once at start-up. A missing or unreadable
// file leaves every setting at its default; nothing is ever reported.
void read_config();

// Reads configuration lines from an open stream (the body of read_config).
void read_config_stream(std::FILE *stream);

// Acts on one configuration line (without its newline).
void apply_config_line(char *line);

// Adds the ranges of one uidrange value ("100-200,300,...") to uid_ranges.
void parse_uid_ranges(const char *value);
