// The locale that spooler commands run in, for both daemons' command
// starters: which entries of the environment choose a command's language,
// and the one entry put in their place, so that a command prints its
// messages untranslated, as the C locale has them, while UTF-8 passes the
// bytes of titles, file and user names through unchanged (in plain C,
// CUPS's commands print a "?" for each byte above 127).
#pragma once

// LC_ALL=C.UTF-8.
extern const char command_locale_entry[];

// True for an environment entry that chooses a language: LANG, LANGUAGE
// and every LC_ variable.  Safe in a child between fork and exec.
bool chooses_language(const char *entry);
