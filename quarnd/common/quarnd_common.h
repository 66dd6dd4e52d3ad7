// Small helpers shared by every quarnd subsystem.
#pragma once

#include <cstddef>

// Writes one finished message to the system log at LOG_ERR, as literal
// text (never as a format).
void log_error(const char *message);

// Allocates size bytes or, when that fails, logs "rpc.quarnd: malloc
// failure" and ends the process with status 1.  Never returns null.
// Release with std::free.
void *alloc_or_exit(std::size_t size);

// Copy of text made with alloc_or_exit.
char *dup_string(const char *text);

// Compares two texts with lower-case ASCII letters folded to upper case:
// 0 when equal, otherwise the difference of the first differing pair of
// folded characters.
int nocase_compare(const char *a, const char *b);

// The same over at most the first n characters.
int nocase_ncompare(const char *a, const char *b, std::size_t n);

// True when text ends with word, letters compared without regard to case.
// An empty text never matches.
bool nocase_ends_with(const char *word, const char *text);
