// Record marking on stream connections: collects the fragments of one record.

#include "tcp_records.h"

#include <algorithm>

namespace {

// Rebuilds one record from stream bytes that may be split anywhere. assembler_feed alternates
// between gathering a four-byte mark and copying that fragment's payload, keeping its place in the
// assembler between calls. It stops once the status leaves collecting, and assembler_reset must
// run before the next record can be fed.
constexpr uint32_t last_fragment_bit = 0x80000000u;

} // namespace

void assembler_init(record_assembler &a, size_t max_record)
{
    a.max_record = max_record;
    assembler_reset(a, 0);
}

bool assembler_started(const record_assembler &a)
{
    return a.begun;
}

void assembler_reset(record_assembler &a, size_t keep)
{
    // clear() keeps the capacity, so only swapping with an empty vector gives a large buffer back.
    if (a.record.capacity() > keep)
        std::vector<char>().swap(a.record);
    else
        a.record.clear();
    a.mark_length = 0;
    a.fragment_left = 0;
    a.last_fragment = false;
    a.in_fragment = false;
    a.begun = false;
    a.status = record_assembler::state::collecting;
}

size_t assembler_feed(record_assembler &a, const char *data, size_t length)
{
    size_t taken = 0;
    if (length > 0)
        a.begun = true;
    while (a.status == record_assembler::state::collecting && taken < length) {
        if (!a.in_fragment) {
            a.mark[a.mark_length++] = static_cast<unsigned char>(data[taken++]);
            if (a.mark_length < sizeof a.mark)
                continue;
            uint32_t mark = (uint32_t(a.mark[0]) << 24) | (uint32_t(a.mark[1]) << 16) |
                            (uint32_t(a.mark[2]) << 8) | uint32_t(a.mark[3]);
            a.mark_length = 0;
            a.in_fragment = true;
            a.last_fragment = (mark & last_fragment_bit) != 0;
            a.fragment_left = mark & ~last_fragment_bit;
            // The collected size never exceeds max_record, so the subtraction cannot wrap; with a
            // limit of 100 and 70 bytes collected, a fragment of 30 fits and one of 31 is refused.
            if (a.fragment_left > a.max_record - a.record.size()) {
                a.status = record_assembler::state::too_large;
                break;
            }
        } else {
            size_t piece = std::min<size_t>(a.fragment_left, length - taken);
            a.record.insert(a.record.end(), data + taken, data + taken + piece);
            taken += piece;
            a.fragment_left -= static_cast<uint32_t>(piece);
        }
        // Tested right after a mark as well, so an empty fragment ends at once without waiting for
        // payload bytes.
        if (a.in_fragment && a.fragment_left == 0) {
            a.in_fragment = false;
            if (a.last_fragment)
                a.status = record_assembler::state::complete;
        }
    }
    return taken;
}
