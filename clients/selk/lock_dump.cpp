/*
 * Turns the text of a lock dump into owner and file records, or into an error message with a line
 * number. parse_lock_dump walks the lines, joins a broken record into one string until it ends in
 * "NULL", and hands it to parse_owner or parse_file, depending on whether the "File Handles" line
 * has been passed. Both read the bucket and their own key and leave the chain of entries to
 * parse_entries. The small readers under them share one convention: a position goes in by
 * reference and moves forward only when the item was matched.
 */
#include "lock_dump.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace selk {

namespace {

const char *const arrow = " -> ";
const char *const end_mark = "NULL";

// Reads an optionally signed decimal number, allowing leading blanks.
bool read_number(const std::string &text, size_t &pos, long long &value) {
    // Works on a copy of pos, which is written back only on success. A sign without digits is a
    // failure.
    size_t p = pos;
    while (p < text.size() && text[p] == ' ') ++p;
    size_t start = p;
    if (p < text.size() && (text[p] == '-' || text[p] == '+')) ++p;
    size_t digits = p;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) ++p;
    if (p == digits) return false;
    // strtoll reports a number out of range through errno and does not clear it on success, so an
    // old value has to be removed first.
    errno = 0;
    value = std::strtoll(text.substr(start, p - start).c_str(), nullptr, 10);
    if (errno != 0) return false;
    pos = p;
    return true;
}

// pos may be at most text.size(), since compare throws beyond that. The callers keep to this
// because they step only over characters they have already matched or counted. Too little text
// left is simply a mismatch.
bool expect(const std::string &text, size_t &pos, const char *what) {
    std::string w = what;
    if (text.compare(pos, w.size(), w) != 0) return false;
    pos += w.size();
    return true;
}

// Parses "X/NNN/... -> " items up to the closing "NULL", which must end the text.
bool parse_entries(const std::string &text, size_t pos, std::vector<dump_entry> &entries) {
    // parse_owner may call this several times with the same vector, so entries from a split that
    // failed must not stay behind.
    entries.clear();
    for (;;) {
        // Compares the whole rest of the text, so "NULL" followed by anything else does not end
        // the chain. A record without entries returns true here on the first round.
        if (text.compare(pos, std::string::npos, end_mark) == 0) return true;
        if (pos + 2 > text.size()) return false;
        dump_entry e;
        e.type = text[pos];
        if ((e.type != 'S' && e.type != 'L') || text[pos + 1] != '/') return false;
        pos += 2;
        long long tag = 0;
        // The tag is one byte, a bucket number or a character code, hence 0 to 255. For "S/12/2 ->
        // NULL" the tag is 12 and the mode 2.
        if (!read_number(text, pos, tag) || tag < 0 || tag > 255 || !expect(text, pos, "/")) return false;
        e.tag = static_cast<unsigned>(tag);
        if (e.type == 'S') {
            long long mode = 0;
            if (!read_number(text, pos, mode) || mode < -128 || mode > 127) return false;
            e.mode = static_cast<int>(mode);
        } else {
            // The plus sign separates the two numbers, and each may have a sign of its own:
            // "L/7/-2147483648+10 -> NULL" gives offset -2147483648 and length 10, stored as
            // printed.
            if (!read_number(text, pos, e.offset) || !expect(text, pos, "+") ||
                !read_number(text, pos, e.length))
                return false;
        }
        if (!expect(text, pos, arrow)) return false;
        entries.push_back(e);
    }
}

bool parse_owner(const std::string &rec, dump_owner &o) {
    size_t pos = 0;
    long long bucket = 0;
    if (!read_number(rec, pos, bucket) || bucket < 0 || bucket > 255 || !expect(rec, pos, " ")) return false;
    o.bucket = static_cast<int>(bucket);
    // The name may hold anything, " -> " included: take the first split
    // after which the rest reads as entries.
    for (size_t p = rec.find(arrow, pos); p != std::string::npos; p = rec.find(arrow, p + 1)) {
        if (parse_entries(rec, p + 4, o.entries)) {
            o.name = rec.substr(pos, p - pos);
            return true;
        }
    }
    return false;
}

bool parse_file(const std::string &rec, dump_file &f) {
    size_t pos = 0;
    long long bucket = 0;
    if (!read_number(rec, pos, bucket) || bucket < 0 || bucket > 255 || !expect(rec, pos, " ")) return false;
    f.bucket = static_cast<int>(bucket);
    // The handle has a fixed length of 64 hexadecimal digits. The size is tested first, so that
    // the loop below does not index past the end of the record.
    if (pos + 64 > rec.size()) return false;
    for (size_t i = pos; i < pos + 64; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(rec[i]))) return false;
    f.handle_hex = rec.substr(pos, 64);
    pos += 64;
    if (!expect(rec, pos, arrow)) return false;
    return parse_entries(rec, pos, f.entries);
}

bool ends_record(const std::string &rec) {
    return rec.size() >= 4 && rec.compare(rec.size() - 4, 4, end_mark) == 0;
}

}  // namespace

// On failure out keeps the records read before the bad one, so callers should use it only after a
// true return.
bool parse_lock_dump(const std::string &text, lock_dump &out, std::string &error) {
    out = lock_dump{};
    bool in_files = false, seen_files_line = false;
    std::string rec;
    size_t rec_line = 0;
    size_t line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++line_no;
        if (!rec.empty()) {
            // A record broken after an entry goes on behind 16 spaces.
            if (line.compare(0, 16, std::string(16, ' ')) != 0) {
                error = "line " + std::to_string(line_no) + ": expected the continuation of line " +
                        std::to_string(rec_line);
                return false;
            }
            rec += line.substr(16);
        } else {
            if (line == "File Handles") {
                if (seen_files_line) {
                    error = "line " + std::to_string(line_no) + ": a second \"File Handles\" line";
                    return false;
                }
                in_files = seen_files_line = true;
                continue;
            }
            // One empty line at the very end of the text is accepted; anywhere else it fails the
            // form test below.
            if (line.empty() && pos >= text.size()) break;
            rec = line;
            rec_line = line_no;
            // The first line of a record must either be complete or break off right after an
            // arrow; anything else is reported at once instead of being joined with the next line.
            if (!ends_record(rec) &&
                (rec.size() < 4 || rec.compare(rec.size() - 4, 4, arrow) != 0)) {
                error = "line " + std::to_string(line_no) + ": not a lock dump record: " + rec;
                return false;
            }
        }
        if (!ends_record(rec)) continue;
        bool ok;
        if (in_files) {
            dump_file f;
            ok = parse_file(rec, f);
            if (ok) out.files.push_back(f);
        } else {
            dump_owner o;
            ok = parse_owner(rec, o);
            if (ok) out.owners.push_back(o);
        }
        if (!ok) {
            // rec_line is the line on which the record began, which for a continued record is not
            // the line just read.
            error = "line " + std::to_string(rec_line) + ": not a " + (in_files ? "file" : "owner") +
                    " record: " + rec;
            return false;
        }
        rec.clear();
    }
    if (!rec.empty()) {
        error = "line " + std::to_string(rec_line) + ": record not ended with NULL";
        return false;
    }
    // The line is required even when no file is listed, so a dump cut off within its owner section
    // is not taken for a complete one.
    if (!seen_files_line) {
        error = "no \"File Handles\" line: not a lock dump";
        return false;
    }
    return true;
}

}  // namespace selk
