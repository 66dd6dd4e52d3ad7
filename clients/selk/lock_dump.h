// Reader of the share and lock dump that the lock server writes on SIGUSR1:
// an owner section (one record per owner, its entries newest first), the
// line "File Handles", and a file section (one record per file handle).
// Long records are continued on lines that begin with 16 spaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace selk {

struct dump_entry {
    char type = 'S';          // 'S' share reservation, 'L' byte-range lock
    unsigned tag = 0;         // owner section: the file's bucket; file section:
                              // the value of the holder's first name character
    int mode = 0;             // share entries
    long long offset = 0;     // lock entries, as printed (signed)
    long long length = 0;
};

struct dump_owner {
    int bucket = 0;
    std::string name;
    std::vector<dump_entry> entries;
};

struct dump_file {
    int bucket = 0;
    std::string handle_hex;
    std::vector<dump_entry> entries;
};

struct lock_dump {
    std::vector<dump_owner> owners;
    std::vector<dump_file> files;
};

// Parses the whole text of a dump. Returns false, with the line number and a
// reason in `error`, when the text does not have the dump's form.
bool parse_lock_dump(const std::string &text, lock_dump &out, std::string &error);

// Unsigned 32-bit view of a printed lock number (offsets of 2^31 and more
// are printed as negative numbers).
inline std::uint32_t as_unsigned(long long printed) {
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(printed));
}

}  // namespace selk
