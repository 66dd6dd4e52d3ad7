// Unit tests of the administrator clients' own logic: credential scrambling,
// record coders against bytes built by hand, the lock dump reader, the JSON
// text of reports, the reading of numbers, and the check command's readers
// of the mount daemon's records, printcaps and spooler programs.
#include <gtest/gtest.h>

#include <rpc/rpc.h>

#include "check.h"
#include "clients_settings.h"
#include "client_cli.h"
#include "client_common.h"
#include "lock_dump.h"
#include "quarn_proto.h"
#include "quarnd_settings.h"
#include "rpc.h"
#include "selk_check.h"
#include "selk_proto.h"
#include "selkd_settings.h"

#include <sstream>

namespace {

using wire::Bytes;
using wire::Writer;

// Runs an XDR coder in the encode direction and returns just the bytes it wrote, for comparison
// with a record put together by Writer. The value is a copy because coders take a pointer they may
// write through. A record over 8192 bytes makes the coder fail; that is recorded as a test
// failure, and the bytes written so far are still returned.
template <typename T>
Bytes encode(bool_t (*coder)(XDR *, T *), T value) {
    std::vector<char> buf(8192);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    EXPECT_TRUE(coder(&x, &value));
    Bytes out(buf.begin(), buf.begin() + xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

// Same set-up as encode, but hands back the coder's verdict instead of expecting success, for
// values that the coder must refuse.
template <typename T>
bool encodes(bool_t (*coder)(XDR *, T *), T value) {
    std::vector<char> buf(8192);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    bool ok = coder(&x, &value);
    xdr_destroy(&x);
    return ok;
}

// Feeds hand-made bytes to a coder and returns its verdict. `value` goes in as well as out:
// xdr_name_list takes the number of names from `expected`, so the caller prepares the object
// first.
template <typename T>
bool decode(bool_t (*coder)(XDR *, T *), const Bytes &bytes, T &value) {
    std::vector<char> buf(bytes.begin(), bytes.end());
    // Keeps the vector from being empty, since data() could then be null. The byte is no part of
    // the record: the stream length is bytes.size(), so a coder that reads too far still fails.
    buf.push_back(0);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    bool ok = coder(&x, &value);
    xdr_destroy(&x);
    return ok;
}


// ---------------------------------------------------------------- scrambling

TEST(QuarnScramble, EveryByteIsXoredWithTheConstantAndZeroIsAvoided) {
    std::string out;
    ASSERT_TRUE(quarn::scramble("ab[", 0x5B, out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 'a' ^ 0x5B);
    EXPECT_EQ(static_cast<unsigned char>(out[1]), 'b' ^ 0x5B);
    // '[' is the constant itself: sent with the high bit so that the
    // server's 7-bit descrambling gives '[' back instead of ending the text.
    EXPECT_EQ(static_cast<unsigned char>(out[2]), 0x80);
    EXPECT_EQ((0x80 ^ 0x5B) & 0x7F, '[');
    // The server's rule undoes the client's for every ASCII character.
    for (int c = 1; c < 0x80; ++c) {
        std::string s;
        ASSERT_TRUE(quarn::scramble(std::string(1, static_cast<char>(c)), 0x5B, s));
        // A zero byte would end a C string early. Plain XOR gives zero for c = 0x5B, so that
        // character needs the high bit.
        ASSERT_NE(s[0], '\0');
        EXPECT_EQ((static_cast<unsigned char>(s[0]) ^ 0x5B) & 0x7F, c);
    }
    // A byte above 0x7F would not survive the 7-bit mask: 0xC3 would come back as 0x43, a 'C'. The
    // text is refused instead.
    EXPECT_FALSE(quarn::scramble("caf\xc3\xa9", 0x5B, out));
}

TEST(SelkScramble, ChainedXorFromTheSeed) {
    std::string s;
    // The seed is the key for the first byte, and each scrambled byte is the key for the next. The
    // two leading zeros both become 0x3C, 'a' becomes 0x61 ^ 0x3C = 0x5D, and the first 'n'
    // becomes 0x6E ^ 0x5D = 0x33.
    ASSERT_TRUE(selk::build_credentials("ann", "pw", 0x3C, s));
    // Clear layout: two unused bytes, name, NUL, password, NUL.
    std::string clear("\0\0ann\0pw\0", 9);
    // Asserted, not just expected, because the loop indexes `clear` up to the size of `s`.
    ASSERT_EQ(s.size(), clear.size());
    unsigned char p = 0x3C;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        EXPECT_EQ(static_cast<unsigned char>(b ^ p), static_cast<unsigned char>(clear[i])) << i;
        p = b;
    }
    EXPECT_EQ(selk::descramble(s, 0x3C), clear);
    // 2 + 30 + 1 + 30 + 1 = 64 fits; one more byte does not.
    EXPECT_TRUE(selk::build_credentials(std::string(30, 'u'), std::string(30, 'p'), 0x3C, s));
    EXPECT_EQ(s.size(), 64u);
    EXPECT_FALSE(selk::build_credentials(std::string(31, 'u'), std::string(30, 'p'), 0x3C, s));
}

// ---------------------------------------------------------------- quarn coders

TEST(QuarnCoders, LoginArgumentsAndReply) {
    quarn::login_args a{"pc1", "NAME", "PW", ""};
    EXPECT_EQ(encode(quarn::xdr_login_args, a),
              Writer().string("pc1").string("NAME").string("PW").string("").bytes());
    a.name = std::string(33, 'n');
    EXPECT_FALSE(encodes(quarn::xdr_login_args, a));

    // Status, uid and gid come first, then the groups as a count and that many numbers, a string,
    // the umask and the comment. 4294967294 is 2^32 - 2 and shows that group ids stay unsigned.
    Bytes reply = Writer()
                      .i32(0).u32(1001).u32(100)
                      .u32(3).u32(20).u32(27).u32(4294967294u)
                      .string("").i32(022).string("No comment")
                      .bytes();
    quarn::login_reply r;
    ASSERT_TRUE(decode(quarn::xdr_login_reply, reply, r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.uid, 1001u);
    EXPECT_EQ(r.gid, 100u);
    EXPECT_EQ(r.groups, (std::vector<unsigned>{20, 27, 4294967294u}));
    EXPECT_EQ(r.umask, 022);
    EXPECT_EQ(r.comment, "No comment");

    // 17 groups are over the bound.
    Writer w;
    // The record is whole, with 17 groups and the fields after them, so the refusal comes from the
    // bound and not from bytes running out.
    w.i32(0).u32(1).u32(1).u32(17);
    for (int i = 0; i < 17; ++i) w.u32(static_cast<uint32_t>(i));
    w.string("").i32(0).string("");
    EXPECT_FALSE(decode(quarn::xdr_login_reply, w.bytes(), r));
}

TEST(QuarnCoders, MapIdsChainsInBothDirections) {
    // These lists carry no count. A true stands before each element and a false after the last, so
    // an empty list is a lone false. A result has one number more than a request: the status,
    // right after the kind.
    quarn::map_ids_args a;
    a.requests = {{0, 1000, ""}, {2, 0, "alice"}};
    EXPECT_EQ(encode(quarn::xdr_map_ids_args, a),
              Writer().string("")
                  .boolean(true).i32(0).i32(1000).string("")
                  .boolean(true).i32(2).i32(0).string("alice")
                  .boolean(false).bytes());
    a.requests.clear();
    EXPECT_EQ(encode(quarn::xdr_map_ids_args, a), Writer().string("").boolean(false).bytes());

    Bytes reply = Writer().string("No comment")
                      .boolean(true).i32(0).i32(0).i32(1000).string("alice")
                      .boolean(true).i32(7).i32(1).i32(5).string("")
                      .boolean(false).bytes();
    quarn::map_ids_reply r;
    ASSERT_TRUE(decode(quarn::xdr_map_ids_reply, reply, r));
    ASSERT_EQ(r.results.size(), 2u);
    EXPECT_EQ(r.results[0].name, "alice");
    EXPECT_EQ(r.results[1].kind, 7);
    EXPECT_EQ(r.results[1].status, 1);
    // A chain cut short does not decode.
    Bytes cut(reply.begin(), reply.end() - 4);
    // Four bytes are one XDR boolean, here the closing false. Both results are still complete in
    // `cut`, so it is the missing end mark that makes the decode fail.
    EXPECT_FALSE(decode(quarn::xdr_map_ids_reply, cut, r));
}

TEST(QuarnCoders, QueueAndStatusReplies) {
    // The jobs follow the fixed fields as a chain with true and false marks. queue_length is 3
    // while the chain holds one job: the length is a field of its own and is not counted from the
    // jobs.
    Bytes q = Writer().i32(0).string("No comment").boolean(false).i32(3).i32(1)
                  .boolean(true).i32(0).string("12").string("1024 bytes").string("active")
                  .string("").string("ann").string("memo.txt").string("-")
                  .boolean(false).bytes();
    quarn::queue_list_reply r;
    ASSERT_TRUE(decode(quarn::xdr_queue_list_reply, q, r));
    EXPECT_EQ(r.queue_length, 3);
    ASSERT_EQ(r.jobs.size(), 1u);
    EXPECT_EQ(r.jobs[0].job_id, "12");
    EXPECT_EQ(r.jobs[0].status, "active");
    EXPECT_EQ(r.jobs[0].file, "memo.txt");

    Bytes s = Writer().i32(0).boolean(true).boolean(false).i32(3).boolean(true)
                  .string("waiting for printer").string("No comment").bytes();
    quarn::printer_status_reply st;
    ASSERT_TRUE(decode(quarn::xdr_printer_status_reply, s, st));
    EXPECT_TRUE(st.queuing_enabled);
    EXPECT_FALSE(st.printing_enabled);
    EXPECT_TRUE(st.needs_attention);
    EXPECT_EQ(st.status_text, "waiting for printer");

    quarn::print_args p{"pc1", "lp", "ann", "memo.txt", "", 0, ""};
    EXPECT_EQ(encode(quarn::xdr_print_args, p),
              Writer().string("pc1").string("lp").string("ann").string("memo.txt").string("")
                  .i32(0).string("").bytes());
}

// ---------------------------------------------------------------- selk coders

TEST(SelkCoders, ShareLockAndUnlockLayouts) {
    std::string fh(32, '\x11');
    Bytes handle(fh.begin(), fh.end());
    // The cookie travels as four counted bytes, the length 4 and then the number, which is why the
    // record starts with two words.
    selk::share_args s{7, "pc1", fh, 3, 1};
    EXPECT_EQ(encode(selk::xdr_share_args, s),
              Writer().i32(4).i32(7).string("pc1").opaque(handle).opaque({}).i32(3).i32(1).bytes());

    // One lock_args serves two coders. The lock record has two extra words, zero here, between
    // cookie and owner; the unlock record goes straight on to the owner. The length is above the
    // signed range and must go out unchanged.
    selk::lock_args l{-5, "pc1", fh, 100, 0xFFFFFFF0u};
    EXPECT_EQ(encode(selk::xdr_lock_args, l),
              Writer().i32(4).i32(-5).i32(0).i32(0).string("pc1").opaque(handle).opaque({})
                  .i32(0).u32(100).u32(0xFFFFFFF0u).bytes());
    EXPECT_EQ(encode(selk::xdr_unlock_args, l),
              Writer().i32(4).i32(-5).string("pc1").opaque(handle).opaque({})
                  .i32(0).u32(100).u32(0xFFFFFFF0u).bytes());

    s.owner = std::string(18, 'o');
    EXPECT_FALSE(encodes(selk::xdr_share_args, s));

    selk::share_reply sr;
    ASSERT_TRUE(decode(selk::xdr_share_reply, Writer().i32(4).i32(7).i32(1).u32(2).bytes(), sr));
    EXPECT_EQ(sr.cookie, 7);
    EXPECT_EQ(sr.stat, 1);
    EXPECT_EQ(sr.sequence, 2u);
}

TEST(SelkCoders, AuthenticationRequestAndItsThreeReplyForms) {
    selk::auth_args a;
    a.server_address = 0x7F000101;  // 127.0.1.1
    a.request_type = 3;
    // Padding fills the name to 11 characters, so "lp" gets nine spaces; the record still sends it
    // as a counted string.
    ASSERT_TRUE(selk::space_padded("lp", 11, a.device));
    a.credentials = std::string("\x01\x02\x03\x04\x05\x06", 6);
    EXPECT_EQ(encode(selk::xdr_auth_args, a),
              Writer().u32(0x7F000101).i32(3).string("lp         ")
                  .opaque({1, 2, 3, 4, 5, 6}).bytes());

    // The status decides what follows: 0 brings uid, gid and a counted list of groups, 3 brings an
    // address, and 1 brings nothing. Each form is decoded into a fresh object so that no field is
    // left over from the one before.
    selk::auth_reply r;
    ASSERT_TRUE(decode(selk::xdr_auth_reply, Writer().i32(0).i32(1001).i32(100).i32(2).i32(20).i32(100).bytes(), r));
    EXPECT_EQ(r.uid, 1001);
    EXPECT_EQ(r.groups, (std::vector<int>{20, 100}));
    selk::auth_reply n;
    ASSERT_TRUE(decode(selk::xdr_auth_reply, Writer().i32(3).u32(0x0A000001).bytes(), n));
    EXPECT_EQ(n.new_address, 0x0A000001u);
    selk::auth_reply f;
    ASSERT_TRUE(decode(selk::xdr_auth_reply, Writer().i32(1).bytes(), f));
    EXPECT_EQ(f.status, 1);
}

TEST(SelkCoders, HandleIdListsAndNames) {
    Bytes fh(32);
    // Steps of five give 32 different bytes, from 0 to 155, so a shifted handle would show: the
    // first four print as 00, 05, 0A and 0F.
    for (int i = 0; i < 32; ++i) fh[i] = static_cast<uint8_t>(i * 5);
    selk::handle_reply h;
    ASSERT_TRUE(decode(selk::xdr_handle_reply, Writer().i32(0).fixed(fh).bytes(), h));
    EXPECT_EQ(selk::to_hex(h.handle).substr(0, 8), "00050A0F");

    selk::id_list ids{{0, 100, -2}};
    EXPECT_EQ(encode(selk::xdr_id_list, ids), Writer().i32(3).i32(0).i32(100).i32(-2).bytes());
    selk::name_list names;
    // The names come back without a count, so the reader must be told how many to take. The same
    // bytes decode with 3 and run out with 4. An empty name keeps its place in the list.
    names.expected = 3;
    ASSERT_TRUE(decode(selk::xdr_name_list, Writer().string("root").string("users").string("").bytes(), names));
    EXPECT_EQ(names.names, (std::vector<std::string>{"root", "users", ""}));
    names.expected = 4;
    EXPECT_FALSE(decode(selk::xdr_name_list, Writer().string("root").string("users").string("").bytes(), names));

    selk::print_args p{"lp         ", "report", 7};
    EXPECT_EQ(encode(selk::xdr_print_args, p), Writer().string("lp         ").string("report").i32(7).bytes());

    std::string back;
    EXPECT_TRUE(selk::from_hex("00ff7A", back));
    EXPECT_EQ(back, std::string("\x00\xff\x7a", 3));
    EXPECT_FALSE(selk::from_hex("0g", back));
}

// ---------------------------------------------------------------- lock dump

TEST(LockDump, EmptyTables) {
    // The heading divides the owners' table from the files' table and must be there even when both
    // are empty. So the heading alone is a valid dump, the empty text is not, and a stray line
    // before it fails the whole text.
    selk::lock_dump d;
    std::string err;
    ASSERT_TRUE(selk::parse_lock_dump("File Handles\n", d, err)) << err;
    EXPECT_TRUE(d.owners.empty());
    EXPECT_TRUE(d.files.empty());
    EXPECT_FALSE(selk::parse_lock_dump("", d, err));
    EXPECT_FALSE(selk::parse_lock_dump("hello\nFile Handles\n", d, err));
}

TEST(LockDump, OwnersFilesBreaksAndNegativeNumbers) {
    std::string hex = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
    std::string text;
    // An owner with five locks: the fifth takes the count above 70 and is
    // followed by a break before NULL.
    text += " 49 pc1 -> L/ 17/  0+ 10 -> L/ 17/ 10+ 10 -> L/ 17/ 20+ 10 -> L/ 17/ 30+ 10 -> L/ 17/-16+ 32 -> \n";
    // This line continues the record of bucket 49 after the break, so the reader must join it to
    // the line before.
    text += std::string(16, ' ') + "NULL\n";
    text += " 50 ann ->  -> S/ 17/3 -> NULL\n";          // a name holding " -> "
    text += "  0  -> NULL\n";                             // the empty name, no entries
    text += "File Handles\n";
    // Here a handle stands where the owners' table has a name. An S entry is tag and mode, an L
    // entry is tag, offset and length: L/112/100+ 10 means tag 112, offset 100, length 10.
    text += " 17 " + hex + " -> S/ 97/3 -> L/112/100+ 10 -> NULL\n";
    selk::lock_dump d;
    std::string err;
    ASSERT_TRUE(selk::parse_lock_dump(text, d, err)) << err;
    ASSERT_EQ(d.owners.size(), 3u);
    EXPECT_EQ(d.owners[0].bucket, 49);
    EXPECT_EQ(d.owners[0].name, "pc1");
    ASSERT_EQ(d.owners[0].entries.size(), 5u);
    EXPECT_EQ(d.owners[0].entries[4].offset, -16);
    // The dump shows offsets as signed 32-bit numbers, so -16 stands for 2^32 - 16 = 4294967280.
    EXPECT_EQ(selk::as_unsigned(d.owners[0].entries[4].offset), 4294967280u);
    EXPECT_EQ(d.owners[0].entries[4].tag, 17u);
    // The line reads "ann ->  -> S/", so the name runs up to the last " -> " before the entry.
    // Cutting at the first one would give "ann".
    EXPECT_EQ(d.owners[1].name, "ann -> ");
    EXPECT_EQ(d.owners[1].entries[0].mode, 3);
    EXPECT_EQ(d.owners[2].name, "");
    EXPECT_TRUE(d.owners[2].entries.empty());
    ASSERT_EQ(d.files.size(), 1u);
    EXPECT_EQ(d.files[0].handle_hex, hex);
    ASSERT_EQ(d.files[0].entries.size(), 2u);
    EXPECT_EQ(d.files[0].entries[0].type, 'S');
    EXPECT_EQ(d.files[0].entries[1].tag, 112u);
    EXPECT_EQ(d.files[0].entries[1].length, 10);

    // A record left open at the end of the file is an error.
    EXPECT_FALSE(selk::parse_lock_dump(" 49 pc1 -> L/ 17/  0+ 10 -> \n", d, err));
}

// ---------------------------------------------------------------- JSON text, numbers

TEST(JsonText, EscapesOrderAndTextsThatAreNotUtf8) {
    struct Case {
        std::string text, written;
    };
    // In Latin-1 the byte 0xFF is U+00FF, which UTF-8 writes as C3 BF, and 0x80 becomes C2 80.
    // Text that is valid UTF-8 already, as in the second case, passes unchanged.
    const std::vector<Case> cases = {
        {"a\"b\\c\n\x01", "\"a\\\"b\\\\c\\n\\u0001\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        // Not UTF-8: each byte read as Latin-1, so the line still parses.
        {"bad\xff", "\"bad\xc3\xbf\""},
        {"caf\xe9 \x80", "\"caf\xc3\xa9 \xc2\x80\""},
        {"", "\"\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(client::json_text(client::json(c.text)), c.written);
    }

    client::json j = client::json::object();
    j["n"] = 3;
    j["s"] = "x";
    j["b"] = true;
    j["a"] = client::json::array({-1, nullptr});
    j["n"] = 4;  // replaces, keeps the place
    EXPECT_EQ(client::json_text(j), "{\"n\":4,\"s\":\"x\",\"b\":true,\"a\":[-1,null]}");
    // A text deep in the report that is not UTF-8 leaves the others as they are.
    j["a"].push_back({{"name", "pr\xe9"}, {"ok", "\xc3\xa9"}});
    // The conversion goes text by text. Converting the whole report because of "pr\xe9" would also
    // turn the valid C3 A9 into C3 83 C2 A9.
    EXPECT_EQ(client::json_text(j),
              "{\"n\":4,\"s\":\"x\",\"b\":true,\"a\":[-1,null,{\"name\":\"pr\xc3\xa9\",\"ok\":\"\xc3\xa9\"}]}");
}

TEST(ReadNumber, DecimalOrHexadecimalWithinBounds) {
    struct Case {
        const char *text;
        long long min, max;
        bool ok;
        long long value;
    };
    // Both bounds are included: 4294967295 passes as its own maximum and the next number does not.
    // The twenty-digit text is beyond long long, so overflow must be noticed while reading; a
    // wrapped value could land within the bounds.
    const Case cases[] = {
        {"42", 0, 100, true, 42},
        {"0x10", 0, 100, true, 16},
        {"0X1f", 0, 100, true, 31},
        {"010", 0, 100, true, 10},      // a leading zero is not octal
        {"007", 0, 100, true, 7},
        {"0", 0, 100, true, 0},
        {"-5", -10, 10, true, -5},
        {"-010", -10, 10, true, -10},
        {"4294967295", -2147483648LL, 4294967295LL, true, 4294967295LL},
        {"4294967296", -2147483648LL, 4294967295LL, false, 0},
        {"101", 0, 100, false, 0},
        {"12abc", 0, 100, false, 0},
        {"", 0, 100, false, 0},
        {" 5", 0, 100, false, 0},
        {"-1", 0, 100, false, 0},       // no sign where the number cannot be negative
        {"+1", 0, 100, false, 0},
        {"0x", 0, 100, false, 0},
        {"99999999999999999999", 0, 100, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // No case expects -999, so a reader that returns true without storing a number is caught.
        // Nothing is asked of `v` when the text is refused.
        long long v = -999;
        EXPECT_EQ(client::read_number(c.text, c.min, c.max, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// ---------------------------------------------------------------- check

TEST(CheckMountRecords, MntPathReplyAndExportList) {
    EXPECT_EQ(encode(selk::xdr_dirpath, std::string("/srv/selk")), Writer().string("/srv/selk").bytes());

    Bytes handle(32);
    for (size_t i = 0; i < handle.size(); ++i) handle[i] = static_cast<uint8_t>(0xA0 + i);
    // Status 0 is followed by a 32-byte handle without a count, while an error status ends the
    // record, which is why 13 alone decodes. Sixteen bytes are half a handle and must fail.
    selk::fhstatus ok;
    ASSERT_TRUE(decode(selk::xdr_fhstatus, Writer().u32(0).fixed(handle).bytes(), ok));
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.handle, std::string(handle.begin(), handle.end()));
    selk::fhstatus refused;
    ASSERT_TRUE(decode(selk::xdr_fhstatus, Writer().i32(13).bytes(), refused));
    EXPECT_EQ(refused.status, 13);
    selk::fhstatus short_reply;
    EXPECT_FALSE(decode(selk::xdr_fhstatus, Writer().u32(0).fixed(Bytes(16)).bytes(), short_reply));

    // Two directories: one for two named groups, one for everyone.
    Bytes list = Writer()
                     .boolean(true).string("/export/pc")
                     .boolean(true).string("pc1").boolean(true).string("10.1.2.0/24").boolean(false)
                     .boolean(true).string("/srv").boolean(false)
                     .boolean(false)
                     .bytes();
    std::vector<selk::export_entry> exports;
    ASSERT_TRUE(decode(selk::xdr_exports, list, exports));
    ASSERT_EQ(exports.size(), 2u);
    EXPECT_EQ(exports[0].directory, "/export/pc");
    EXPECT_EQ(exports[0].groups, (std::vector<std::string>{"pc1", "10.1.2.0/24"}));
    EXPECT_EQ(exports[1].directory, "/srv");
    EXPECT_TRUE(exports[1].groups.empty());
    EXPECT_FALSE(decode(selk::xdr_exports, Bytes(list.begin(), list.end() - 4), exports)) << "no end of list";
}

TEST(CheckMountRecords, ExportedDirectoryCoversItsSubdirectories) {
    // An exported path covers itself and what lies below it, compared by whole components. A plain
    // prefix test would wrongly put "/srv/selkish" under "/srv/selk" and "/srv/selk" under
    // "/srv/sel".
    struct Case {
        const char *dir, *exported;
        bool covered;
    };
    const Case cases[] = {
        {"/srv/selk", "/srv/selk", true}, {"/srv/selk", "/srv", true},   {"/srv/selk", "/", true},
        {"/srv/selk", "/srv/sel", false}, {"/srv", "/srv/selk", false},  {"/srv/selkish", "/srv/selk", false},
    };
    for (const auto &c : cases) EXPECT_EQ(selk::lies_under(c.dir, c.exported), c.covered) << c.dir << " " << c.exported;
}

TEST(CheckPrintcap, NamesOfEntryLinesOnly) {
    // Names stand before the first colon, separated by '|', and may hold spaces. The comment line
    // and the indented line that starts with a colon give none. Indentation alone does not mark a
    // continuation, since memo counts as an entry, and a line without a colon is read as names to
    // its end.
    std::istringstream text("# comment|x:\n"
                            "lp|laser|Office printer:\\\n"
                            "\t:lp=/dev/lp0:sd=/var/spool/lpd/lp:\n"
                            "  memo:sh:\n"
                            "\n"
                            "no-colon-line|y\n");
    EXPECT_EQ(selk::printcap_names(text),
              (std::vector<std::string>{"lp", "laser", "Office printer", "memo", "no-colon-line"}));
}

TEST(CheckSpooler, KindFromWhatTheProgramLinksAndNames) {
    struct Case {
        std::string content;
        const char *kind;
    };
    // The literals are split after \x7f because the E of ELF would otherwise be taken as another
    // hexadecimal digit. The third text names both spoolers, and CUPS takes precedence; a script
    // or an empty file gives no kind.
    const std::vector<Case> cases = {
        {std::string("\x7f" "ELF...libcups.so.2\0..."), "CUPS"},
        {std::string("\x7f" "ELF.../var/spool/lpd\0printcap"), "BSD lpd"},
        {"libcups.so.2 /var/spool/lpd", "CUPS"},
        {"#!/bin/sh\necho queue\n", ""},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(client::spooler_kind_of(c.content), c.kind) << c.content;
}

TEST(CheckReport, VersionListsAndModes) {
    EXPECT_EQ(client::spoken_list({}), "");
    EXPECT_EQ(client::spoken_list({1}), "1");
    EXPECT_EQ(client::spoken_list({1, 2}), "1 and 2");
    EXPECT_EQ(client::spoken_list({1, 2, 3}), "1, 2 and 3");
    // The file type bits are dropped: 041777 is a directory, 040000, with mode 1777. Short modes
    // are filled to four digits, hence 0644.
    EXPECT_EQ(client::octal_mode(041777), "1777");
    EXPECT_EQ(client::octal_mode(0100644), "0644");
}

// The check looks where the daemons were built to look.
TEST(CheckSettings, PathsAreTheDaemonsOwn) {
    // Clients and daemons define these paths in separate settings headers, both included here to
    // be compared. A path changed on one side alone fails the test; a path added to both needs its
    // own pair in this table.
    const std::pair<const char *, const char *> same[] = {
        {CLIENT_QUARND_CONFIG, QUARND_CONFIG_FILE}, {CLIENT_QUARND_WTMP, QUARND_WTMP_FILE},
        {CLIENT_QUARND_SPOOL, QUARND_SPOOL_ROOT},   {CLIENT_QUARND_LPR, QUARND_LPR},
        {CLIENT_QUARND_LPQ, QUARND_LPQ},            {CLIENT_QUARND_LPRM, QUARND_LPRM},
        {CLIENT_QUARND_LPC, QUARND_LPC},            {CLIENT_QUARND_PRINTCAP, QUARND_PRINTCAP},
        {CLIENT_SELKD_LP, SELKD_LP},                {CLIENT_SELKD_PRINTCAP, SELKD_PRINTCAP},
        {CLIENT_SELK_LOCK_DUMP, SELKD_LOCK_DUMP},
    };
    // Compares the characters; EXPECT_EQ on two const char pointers would compare addresses.
    for (const auto &[client_path, daemon_path] : same) EXPECT_STREQ(client_path, daemon_path);
}

}  // namespace
