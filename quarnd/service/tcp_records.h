// Assembles RPC request records from the bytes of a stream connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Record marking: every fragment starts with a 4-byte big-endian mark whose
// top bit says "last fragment of the record" and whose other 31 bits give the
// fragment's length.  A record may be split into any number of fragments,
// empty ones included; its size is the sum of its fragments' lengths.
//
// The assembler takes bytes in whatever pieces the socket hands over and
// collects one record at a time.  It never allocates ahead of the bytes it
// has been given, so a mark that announces a large fragment costs nothing
// until the bytes arrive.
struct record_assembler {
    enum class state { collecting, complete, too_large };

    size_t max_record = 0;          // largest record taken, in bytes
    std::vector<char> record;       // payload of the record being collected
    unsigned char mark[4] = {};     // the fragment mark being read
    unsigned mark_length = 0;       // bytes of it read so far
    uint32_t fragment_left = 0;     // payload bytes of the fragment still due
    bool last_fragment = false;     // the fragment being read ends the record
    bool in_fragment = false;       // a whole mark has been read
    bool begun = false;             // some byte of this record has been taken
    state status = state::collecting;
};

// Makes an empty assembler for records of at most max_record bytes.
void assembler_init(record_assembler &a, size_t max_record);

// Takes bytes from data[0..length) until the record is complete or found to
// be too large; returns how many were taken.  Bytes after the end of a
// complete record are left for the next one.  Call only while collecting.
size_t assembler_feed(record_assembler &a, const char *data, size_t length);

// True when some byte of a record (a mark included) has been taken.
bool assembler_started(const record_assembler &a);

// Forgets the record (complete or not) and starts collecting the next one.
// A buffer that grew past `keep` bytes is released.
void assembler_reset(record_assembler &a, size_t keep);
