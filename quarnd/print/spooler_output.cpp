// Telling the host's spooler by its commands' output, the kind last seen,
// and the helpers that the output readers share.
#include "spooler_output.h"

#include <cctype>
#include <climits>

namespace {

// Shared by the whole process and changed only through remember_spooler, which drops unknown, so a
// kind once seen is never forgotten, only replaced by the other.
spooler_kind last_seen_kind = spooler_kind::unknown;

// Gives line.size() for an empty or all-blank line, which callers test for. The cast matters
// because isspace is undefined for negative char values.
size_t skip_space(const std::string &line)
{
    size_t pos = 0;
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos])))
        ++pos;
    return pos;
}

} // namespace

const spooler_reader &reader_for(spooler_kind kind)
{
    return kind == spooler_kind::cups ? cups_reader : bsd_reader;
}

// Matches the six heading words in order and writes columns only on success. For the header "Rank
// Owner   Job     File(s) ..." owner becomes 8, job 16 and file 24.
bool cups_queue_header(const std::string &line, queue_columns &columns)
{
    static const char *const words[] = {"Rank", "Owner", "Job", "File(s)", "Total", "Size"};
    size_t starts[6] = {};
    size_t pos = 0;
    int found = 0;
    while (found < 6) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string::npos)
            break;
        size_t end = line.find_first_of(" \t", pos);
        if (end == std::string::npos)
            end = line.size();
        if (line.compare(pos, end - pos, words[found]) != 0)
            return false;
        starts[found++] = pos;
        pos = end;
    }
    // Rank must stand in the first column and nothing but blanks may follow Size, so an indented
    // or longer line is no header.
    if (found != 6 || starts[0] != 0 || line.find_first_not_of(" \t", pos) != std::string::npos)
        return false;
    columns.owner = starts[1];
    columns.job = starts[2];
    columns.file = starts[3];
    // "Total Size" is two words over one column, so the field starts where Total does.
    columns.size = starts[4];
    return true;
}

bool cups_status_marker(const std::string &line)
{
    const size_t start = skip_space(line);
    // The marker counts only when indented; 21 is the length of the text compared.
    return start > 0 && line.compare(start, 21, "printer is on device ") == 0;
}

void spooler_probe::feed(const std::string &line)
{
    if (!line.empty() && !std::isspace(static_cast<unsigned char>(line[0])))
        any_block = true;
    else if (cups_status_marker(line))
        marker = true;
}

spooler_kind spooler_probe::kind() const
{
    // The marker is tested first because a CUPS listing has unindented lines too, which set
    // any_block as well.
    if (marker)
        return spooler_kind::cups;
    return any_block ? spooler_kind::bsd : spooler_kind::unknown;
}

spooler_kind remembered_spooler()
{
    return last_seen_kind;
}

void remember_spooler(spooler_kind kind)
{
    if (kind != spooler_kind::unknown)
        last_seen_kind = kind;
}

std::string lowered(const std::string &text)
{
    std::string copy = text;
    for (char &c : copy)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return copy;
}

bool contains(const std::string &text, const char *word)
{
    return text.find(word) != std::string::npos;
}

int leading_number(const std::string &text)
{
    long long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            break;
        value = value * 10 + (c - '0');
        // Checked after every digit, so value cannot outgrow long long however long the number is:
        // "2147483648" gives 2147483647.
        if (value > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(value);
}

// Moves through three states: before the header line, inside the block, and done. The header line
// itself yields no text, and once done is set later lines are ignored, even a second matching
// header.
bool status_block_text(const std::string &header, const std::string &line, printer_state &state,
                       std::string &text)
{
    if (!state.found) {
        if (line.compare(0, header.size(), header) == 0)
            state.found = true;
        return false;
    }
    if (state.done)
        return false;
    const size_t text_start = skip_space(line);
    // An empty, blank or unindented line closes the block, so the next printer's entries are not
    // taken for this one's.
    if (line.empty() || text_start == 0 || text_start == line.size()) {
        state.done = true;
        return false;
    }
    text = line.substr(text_start);
    return true;
}

bool scan_common_status_entry(const std::string &copy, printer_state &state)
{
    if (copy.compare(0, 7, "queuing") == 0) {
        state.queuing_enabled = contains(copy, "enabled");
        return true;
    }
    if (copy.compare(0, 8, "printing") == 0) {
        state.printing_enabled = contains(copy, "enabled");
        return true;
    }
    // "entr" covers both "entry" and "entries": "3 entries" sets 3. A line such as "no entries"
    // has no leading digit, so it returns false and leaves queue_length as it was.
    if (std::isdigit(static_cast<unsigned char>(copy[0])) && contains(copy, "entr")) {
        state.queue_length = leading_number(copy);
        return true;
    }
    return false;
}
