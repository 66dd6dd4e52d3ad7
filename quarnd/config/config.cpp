// The configuration file: spool root, permitted user-id ranges, login
// records, printer aliases, the limits of the password guessing guard and
// the hours of the login bindings. Read once at start-up; it reports nothing.
#include "config.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "alias_table.h"
#include "auth.h"
#include "quarnd_common.h"
#include "quarnd_settings.h"

char spool_root[spool_root_size] = QUARND_SPOOL_ROOT;

namespace {

// A line is read into this many bytes: up to 1023 characters with its
// newline. The excess of a longer line is dropped, so that the tail of an
// over-long line (a comment, say) is never taken for a line of its own.
constexpr std::size_t line_buffer_size = 1024;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Finds the next word at or after `*cursor`. Returns its start (or nullptr
// when there is none) and ends it with a zero byte unless it ends the text;
// `*cursor` is left just after the delimiter that ended the word.
char *next_word(char **cursor)
{
    char *p = *cursor;
    while (is_blank(*p))
        ++p;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char *word = p;
    while (*p != '\0' && !is_blank(*p))
        ++p;
    if (*p != '\0')
        *p++ = '\0';
    *cursor = p;
    return word;
}

// Leading decimal integer: optional blanks and sign, then digits up to the
// first other character; no digits give 0. Values outside 32 bits are held
// at the nearest end of the range.
int32_t leading_integer(const char *text)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        value = INT32_MAX;
    return static_cast<int32_t>(value);
}

// One item of a uidrange value, "low", "low-high" or "low-".
void parse_uid_item(char *item)
{
    char *high_part = std::strchr(item, '-');
    if (high_part != nullptr)
        *high_part++ = '\0';

    const int32_t low = leading_integer(item);
    if (low == 0 && item[0] != '0')
        return;
    int32_t high = low;
    if (high_part != nullptr) {
        high = leading_integer(high_part);
        if (high == 0 && high_part[0] != '\0')
            return;
        if (high < low)
            return;
    }
    uid_ranges.ranges[uid_ranges.count++] = {low, high};
}

bool switches_off(const char *value)
{
    return nocase_compare(value, "no") == 0 || nocase_compare(value, "off") == 0 ||
           nocase_compare(value, "disable") == 0 || std::strcmp(value, "0") == 0;
}

// A number of decimal digits only, from low to high.  Anything else is
// ignored, as every other malformed line is.
bool bounded_number(const char *value, long low, long high, int *out)
{
    long n = 0;
    for (const char *p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + (*p - '0');
        if (n > high)
            return false;
    }
    if (n < low)
        return false;
    *out = static_cast<int>(n);
    return true;
}

// Keywords of the guessing guard and the limit each one sets.
struct guard_keyword {
    const char *keyword;
    int guess_limits::*limit;
};
constexpr guard_keyword guard_keywords[] = {
    {"guessfailures", &guess_limits::failures},
    {"guesswindow", &guess_limits::window},
    {"guessbackoff", &guess_limits::backoff},
    {"guessbackoffmax", &guess_limits::backoff_max},
};

bool apply_guard_line(const char *keyword, const char *value)
{
    for (const guard_keyword &k : guard_keywords) {
        if (nocase_compare(keyword, k.keyword) == 0) {
            int n = 0;
            if (bounded_number(value, 1, 86400, &n))
                guess_settings.*k.limit = n;
            return true;
        }
    }
    return false;
}

}  // namespace

void parse_uid_ranges(const char *value)
{
    if (value == nullptr)
        return;
    std::string copy = value;
    char *p = copy.data();
    while (*p != '\0' && uid_ranges.count < max_uid_ranges) {
        while (*p == ',' || is_blank(*p))
            ++p;
        if (*p == '\0')
            break;
        char *item = p;
        while (*p != '\0' && *p != ',' && !is_blank(*p))
            ++p;
        if (*p != '\0')
            *p++ = '\0';
        parse_uid_item(item);
    }
}

void apply_config_line(char *line)
{
    char *comment = std::strchr(line, '#');
    if (comment != nullptr)
        *comment = '\0';

    char *cursor = line;
    char *keyword = next_word(&cursor);
    if (keyword == nullptr)
        return;
    char *value = next_word(&cursor);
    if (value == nullptr)
        return;

    if (nocase_compare(keyword, "spooldir") == 0) {
        std::strncpy(spool_root, value, spool_root_size - 1);
        spool_root[spool_root_size - 1] = '\0';
    } else if (nocase_compare(keyword, "uidrange") == 0) {
        parse_uid_ranges(value);
    } else if (nocase_compare(keyword, "wtmp") == 0) {
        if (switches_off(value))
            wtmp_enabled = false;
    } else if (nocase_compare(keyword, "printer") == 0) {
        char *printer = next_word(&cursor);
        // The command is the rest of the line after the one blank or tab
        // that ended the printer name, leading blanks included.
        const char *command = printer != nullptr && *cursor != '\0' ? cursor : nullptr;
        add_printer_alias(value, printer, command);
    } else if (nocase_compare(keyword, "printlogin") == 0) {
        int hours = 0;
        if (bounded_number(value, 0, max_printlogin_hours, &hours))
            printlogin_hours = hours;
    } else {
        apply_guard_line(keyword, value);
    }
}

void read_config_stream(std::FILE *stream)
{
    char line[line_buffer_size];
    for (;;) {
        std::size_t len = 0;
        int c = 0;
        while ((c = std::getc(stream)) != EOF && c != '\n') {
            if (len + 1 < line_buffer_size)
                line[len++] = static_cast<char>(c);
        }
        if (c == EOF && len == 0)
            break;
        line[len] = '\0';
        apply_config_line(line);
        if (c == EOF)
            break;
    }
}

void read_config()
{
    std::FILE *stream = std::fopen(QUARND_CONFIG_FILE, "re");
    if (stream == nullptr)
        return;
    read_config_stream(stream);
    std::fclose(stream);
}
