/*
 * Provides the logging, allocation and case-blind text helpers. The copying helper allocates
 * through the one that exits on failure, so its callers need no null check, and the comparisons
 * share one ASCII-only folding step that does not depend on the locale.
 */
#include "quarnd_common.h"

#include <cstdlib>
#include <cstring>
#include <syslog.h>

void log_error(const char *message)
{
    syslog(LOG_ERR, "%s", message);
}

void *alloc_or_exit(std::size_t size)
{
    // malloc(0) may legitimately give null; always ask for at least a byte.
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        log_error("rpc.quarnd: malloc failure");
        std::exit(1);
    }
    return p;
}

char *dup_string(const char *text)
{
    std::size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(alloc_or_exit(n));
    std::memcpy(copy, text, n);
    return copy;
}

namespace {

int fold(char c)
{
    // Unsigned, so that bytes above 127 give positive values and sort after ASCII.
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'a' && u <= 'z')
        return u - 'a' + 'A';
    return u;
}

} // namespace

int nocase_compare(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        int fa = fold(*a), fb = fold(*b);
        if (fa != fb)
            return fa - fb;
        // Both characters are equal here, so a zero means both texts ended together.
        if (fa == 0)
            return 0;
    }
}

int nocase_ncompare(const char *a, const char *b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        int fa = fold(a[i]), fb = fold(b[i]);
        if (fa != fb)
            return fa - fb;
        if (fa == 0)
            return 0;
    }
    return 0;
}

bool nocase_ends_with(const char *word, const char *text)
{
    std::size_t tl = std::strlen(text), wl = std::strlen(word);
    // The length test also keeps tl - wl from wrapping below zero.
    if (tl == 0 || wl > tl)
        return false;
    return nocase_compare(text + (tl - wl), word) == 0;
}
