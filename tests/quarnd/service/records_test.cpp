// The coders of program 150001's records against byte sequences written by
// hand (the XDR writer of tests/wire, or literal bytes).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quarnd_records.h"
#include "rpc.h"

namespace {

using wire::Bytes;
using wire::Writer;

// Decodes bytes into a zeroed record.  Returns whether the coder succeeded;
// `used` receives the number of bytes consumed.
template <typename Record>
bool decode(bool_t (*coder)(XDR *, Record *), const Bytes &bytes, Record *record, unsigned *used = nullptr)
{
    // An XDR string coder allocates only when the field's pointer is null and otherwise writes
    // through it, so stack garbage here would be used as an address. The zeros also let release()
    // run after a decode that stopped halfway. Whatever the record held before is forgotten, so a
    // reused record has to be released first.
    std::memset(record, 0, sizeof *record);
    XDR x;
    Bytes copy = bytes;
    // The stream wants a writable char pointer even for decoding, hence the copy of the const
    // input. The stream ends exactly at the copy's size, so a coder that asks for more fails.
    xdrmem_create(&x, reinterpret_cast<char *>(copy.data()), static_cast<u_int>(copy.size()), XDR_DECODE);
    bool ok = coder(&x, record) != 0;
    // The position is read before the stream is destroyed, and on failure too, where it tells only
    // how far the coder came.
    if (used)
        *used = xdr_getpos(&x);
    xdr_destroy(&x);
    return ok;
}

// Frees what decode() allocated inside the record; the record itself stays with the caller.
// xdr_free runs the same coder in its freeing mode, so the coder must match the one that decoded.
// Only decoded records belong here: the reply records built by hand in these tests point at
// literals and locals.
template <typename Record>
void release(bool_t (*coder)(XDR *, Record *), Record *record)
{
    xdr_free(reinterpret_cast<xdrproc_t>(coder), reinterpret_cast<char *>(record));
}

// Encodes a record; nullopt when the coder fails.
template <typename Record>
std::optional<Bytes> encode(bool_t (*coder)(XDR *, Record *), Record *record)
{
    // One megabyte (1048576 bytes) is the ceiling for an encoding. A larger record would give
    // nullopt just as a field over its bound does, so very long lists need another way to be
    // measured.
    Bytes buf(1 << 20);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()), XDR_ENCODE);
    bool ok = coder(&x, record) != 0;
    unsigned n = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok)
        return std::nullopt;
    // Cuts the buffer to the bytes written, so that comparing with an expected sequence checks the
    // length as well as the content.
    buf.resize(n);
    return buf;
}

// Record fields are plain char pointers while literals are const. The cast serves records that are
// only encoded, which reads the text; a record filled this way must not go to release().
char *text(const char *s) { return const_cast<char *>(s); }

TEST(Records, StringsAreLengthBytesAndZeroPadding)
{
    spool_dir_args_v1 args;
    const Bytes bytes = {0, 0, 0, 3, 'p', 'c', '1', 0,   // system "pc1"
                         0, 0, 0, 4, 'l', 'a', 's', 'r'}; // printer "lasr"
    unsigned used = 0;
    ASSERT_TRUE(decode(xdr_spool_dir_args_v1, bytes, &args, &used));
    // Each string takes 8 bytes: "pc1" is 4 of length, 3 of text and 1 of padding, while "lasr" is
    // 4 and 4 with no padding. Consuming all 16 shows that the padding was skipped and none was
    // expected after a full word.
    EXPECT_EQ(used, bytes.size());
    EXPECT_STREQ(args.system, "pc1");
    EXPECT_STREQ(args.printer, "lasr");
    release(xdr_spool_dir_args_v1, &args);
    // Freeing also clears the pointer, so nothing in the record still refers to the released text.
    EXPECT_EQ(args.system, nullptr);

    spool_dir_reply_v1 reply{print_invalid_printer, text("/var/spool/quarn/pc1")};
    auto out = encode(xdr_spool_dir_reply_v1, &reply);
    ASSERT_TRUE(out);
    // The status goes first as a 32-bit word, here 1 for print_invalid_printer, and the directory
    // is sent even though the status is not print_ok.
    EXPECT_EQ(*out, Writer().i32(1).string("/var/spool/quarn/pc1").bytes());
}

// Every argument record, decoded from bytes laid out field by field.
TEST(Records, ArgumentRecordsDecodeFieldsInOrder)
{
    {
        // The blocks below give neighbouring fields different texts, so two fields swapped in a
        // coder show up as a wrong value instead of passing unnoticed.
        login_args_v1 a;
        ASSERT_TRUE(decode(xdr_login_args_v1, Writer().string("nm").string("pw").bytes(), &a));
        EXPECT_STREQ(a.name, "nm");
        EXPECT_STREQ(a.password, "pw");
        release(xdr_login_args_v1, &a);
    }
    {
        print_args_v1 a;
        ASSERT_TRUE(decode(xdr_print_args_v1,
                           Writer().string("s").string("p").string("u").string("f").string("o").bytes(), &a));
        EXPECT_STREQ(a.system, "s");
        EXPECT_STREQ(a.printer, "p");
        EXPECT_STREQ(a.user, "u");
        EXPECT_STREQ(a.file, "f");
        EXPECT_STREQ(a.options, "o");
        release(xdr_print_args_v1, &a);
    }
    {
        server_info_args a;
        ASSERT_TRUE(decode(xdr_server_info_args, Writer().string("client 1.0").string("hi").bytes(), &a));
        EXPECT_STREQ(a.version, "client 1.0");
        EXPECT_STREQ(a.comment, "hi");
        release(xdr_server_info_args, &a);
    }
    {
        spool_dir_args a;
        ASSERT_TRUE(decode(xdr_spool_dir_args, Writer().string("s").string("p").string("c").bytes(), &a));
        EXPECT_STREQ(a.system, "s");
        EXPECT_STREQ(a.printer, "p");
        EXPECT_STREQ(a.comment, "c");
        release(xdr_spool_dir_args, &a);
    }
    {
        print_args a;
        Bytes b = Writer().string("s").string("p").string("u").string("f").string("o").i32(-7).string("c").bytes();
        unsigned used = 0;
        ASSERT_TRUE(decode(xdr_print_args, b, &a, &used));
        // Six one-letter strings at 8 bytes and one 4-byte number make 52 bytes; stopping earlier
        // would mean that a trailing field was left unread.
        EXPECT_EQ(used, b.size());
        EXPECT_STREQ(a.options, "o");
        EXPECT_EQ(a.number, -7);
        EXPECT_STREQ(a.comment, "c");
        release(xdr_print_args, &a);
    }
    {
        queue_list_args a;
        // The printer comes before the system here, the reverse of the print record, and the flag
        // travels as a whole 32-bit word.
        ASSERT_TRUE(decode(xdr_queue_list_args,
                           Writer().string("p").string("s").string("u").boolean(true).string("c").bytes(), &a));
        EXPECT_STREQ(a.printer, "p");
        EXPECT_STREQ(a.system, "s");
        EXPECT_STREQ(a.user, "u");
        EXPECT_EQ(a.mine_only, TRUE);
        EXPECT_STREQ(a.comment, "c");
        release(xdr_queue_list_args, &a);
    }
    {
        printer_status_args a;
        ASSERT_TRUE(decode(xdr_printer_status_args, Writer().string("p").string("c").bytes(), &a));
        EXPECT_STREQ(a.printer, "p");
        release(xdr_printer_status_args, &a);
    }
    {
        cancel_job_args a;
        ASSERT_TRUE(decode(xdr_cancel_job_args,
                           Writer().string("p").string("s").string("u").string("123").string("c").bytes(), &a));
        EXPECT_STREQ(a.printer, "p");
        EXPECT_STREQ(a.system, "s");
        EXPECT_STREQ(a.user, "u");
        EXPECT_STREQ(a.job_id, "123");
        release(xdr_cancel_job_args, &a);
    }
    {
        reserved8_args a;
        // The user stands between system and printer in this record, so its order cannot be copied
        // from the print record.
        ASSERT_TRUE(decode(xdr_reserved8_args,
                           Writer().string("s").string("u").string("p").string("c").bytes(), &a));
        EXPECT_STREQ(a.system, "s");
        EXPECT_STREQ(a.user, "u");
        EXPECT_STREQ(a.printer, "p");
        release(xdr_reserved8_args, &a);
    }
    {
        reserved9_args a;
        ASSERT_TRUE(decode(xdr_reserved9_args,
                           Writer().string("p").string("s").string("u").string("j").i32(42).string("c").bytes(), &a));
        EXPECT_STREQ(a.job_id, "j");
        EXPECT_EQ(a.number, 42);
        EXPECT_STREQ(a.comment, "c");
        release(xdr_reserved9_args, &a);
    }
    {
        login_args a;
        // This login record starts with the system name, which the v1 record lacks, so the same
        // bytes would put the fields one place off in the other coder.
        ASSERT_TRUE(decode(xdr_login_args,
                           Writer().string("pc").string("nm").string("pw").string("c").bytes(), &a));
        EXPECT_STREQ(a.system, "pc");
        EXPECT_STREQ(a.name, "nm");
        EXPECT_STREQ(a.password, "pw");
        EXPECT_STREQ(a.comment, "c");
        release(xdr_login_args, &a);
    }
    {
        reserved14_args a;
        ASSERT_TRUE(decode(xdr_reserved14_args,
                           Writer().string("s").string("p").string("u").string("t").bytes(), &a));
        EXPECT_STREQ(a.text, "t");
        release(xdr_reserved14_args, &a);
    }
}

// Strings over their bound make the whole record fail; at the bound they
// decode.  Whatever was decoded before the failure is freed with the record.
TEST(Records, StringBoundsAreEnforcedWhenDecoding)
{
    // One length on either side of a limit: the last that must decode and the first that must not.
    struct Case {
        const char *what;
        size_t length;
        bool accepted;
    };
    const Case login_cases[] = {{"name of 32", 32, true}, {"name of 33", 33, false}};
    for (const auto &c : login_cases) {
        // The system name is decoded before the long name is refused, so the rejected case leaves
        // one allocated string behind for release() to free.
        login_args a;
        Bytes b = Writer().string("pc").string(std::string(c.length, 'n')).string("pw").string("").bytes();
        EXPECT_EQ(decode(xdr_login_args, b, &a), c.accepted) << c.what;
        release(xdr_login_args, &a);
        // The v1 record has the same limit of 32, but there the name is the first field, so the
        // refusal comes before any string was stored.
        login_args_v1 v1;
        b = Writer().string(std::string(c.length, 'n')).string("pw").bytes();
        EXPECT_EQ(decode(xdr_login_args_v1, b, &v1), c.accepted) << c.what << " (v1)";
        release(xdr_login_args_v1, &v1);
    }
    const Case text_cases[] = {{"text of 512", 512, true}, {"text of 513", 513, false}};
    for (const auto &c : text_cases) {
        reserved14_args a;
        Bytes b = Writer().string("s").string("p").string("u").string(std::string(c.length, 't')).bytes();
        EXPECT_EQ(decode(xdr_reserved14_args, b, &a), c.accepted) << c.what;
        if (c.accepted) {
            // Measured only when accepted: a refused text is never allocated, its pointer stays
            // null, and strlen must not be given that.
            EXPECT_EQ(std::strlen(a.text), c.length);
        }
        release(xdr_reserved14_args, &a);
    }
    const Case comment_cases[] = {{"comment of 255", 255, true}, {"comment of 256", 256, false}};
    for (const auto &c : comment_cases) {
        printer_status_args a;
        Bytes b = Writer().string("p").string(std::string(c.length, 'c')).bytes();
        EXPECT_EQ(decode(xdr_printer_status_args, b, &a), c.accepted) << c.what;
        release(xdr_printer_status_args, &a);
    }
    // A record cut short fails too.
    print_args p;
    // The five strings are complete, but the number and the comment are absent. The coder fails at
    // the number, with all five strings already allocated.
    Bytes b = Writer().string("s").string("p").string("u").string("f").string("o").bytes();
    EXPECT_FALSE(decode(xdr_print_args, b, &p));
    release(xdr_print_args, &p);
    // A length that runs past the end of the data.
    spool_dir_args_v1 s;
    // The prefix announces 40 bytes and 4 follow. The coder has to compare the announced length
    // with what remains in the stream, not just with the field's own limit.
    EXPECT_FALSE(decode(xdr_spool_dir_args_v1, Bytes{0, 0, 0, 40, 'a', 'b', 'c', 'd'}, &s));
    release(xdr_spool_dir_args_v1, &s);
}

TEST(Records, ServerInfoReplyCarriesItsCapabilities)
{
    // The record only borrows this array through its count and pointer, so the array has to
    // outlive the encode call.
    int caps[15] = {100, 100, 100, 2000, 100, 2000, 2000, 2000, -1, -1, -1, -1, 100, 100, 100};
    server_info_reply r{text("rpc.quarnd V2.0"), text("No comment"), {15, caps}};
    auto out = encode(xdr_server_info_reply, &r);
    ASSERT_TRUE(out);
    Writer w;
    // A counted array is sent as its length, 15, followed by the elements, with no marker after
    // the last one.
    w.string("rpc.quarnd V2.0").string("No comment").u32(15);
    for (int c : caps)
        w.i32(c);
    EXPECT_EQ(*out, w.bytes());
    // Three values of 100 follow the last -1 and fill the final 12 bytes, so the first byte of
    // that -1 lies 16 from the end.
    EXPECT_EQ((*out)[out->size() - 16], 0xff); // -1 is sent as ff ff ff ff
}

TEST(Records, ReplyFieldsOverTheirBoundDoNotEncode)
{
    // There are 17 real elements although 16 is the limit, so raising the count later stays inside
    // the array and the failure can come only from the bound.
    unsigned groups[17];
    for (unsigned i = 0; i < 17; ++i)
        groups[i] = 100 + i;
    login_reply r{login_ok, 1000, 1000, {16, groups}, text("/home/alice"), 022, text("No comment")};
    auto out = encode(xdr_login_reply, &r);
    ASSERT_TRUE(out);
    Writer w;
    w.i32(0).u32(1000).u32(1000).u32(16);
    for (unsigned i = 0; i < 16; ++i)
        w.u32(100 + i);
    // The literal 022 is octal, so the word on the wire holds 18.
    w.string("/home/alice").i32(022).string("No comment");
    EXPECT_EQ(*out, w.bytes());
    // Nothing but the count changes between the two encodings, which ties the failure to the group
    // limit of 16.
    r.groups.groups_len = 17;
    EXPECT_FALSE(encode(xdr_login_reply, &r));

    // The directory limit is 64. The record points into these strings without copying them, so
    // they must stay alive and unchanged until the encoding is done.
    std::string dir64(64, 'd'), dir65(65, 'd');
    spool_dir_reply s{print_ok, dir64.data(), text("")};
    EXPECT_TRUE(encode(xdr_spool_dir_reply, &s));
    s.directory = dir65.data();
    EXPECT_FALSE(encode(xdr_spool_dir_reply, &s));
    // The v1 reply shares the limit. The dispatch tests rely on such a refusal to get a system
    // error for a directory of 77 characters.
    spool_dir_reply_v1 s1{print_ok, dir65.data()};
    EXPECT_FALSE(encode(xdr_spool_dir_reply_v1, &s1));
}

TEST(Records, StatusRepliesEncodeTheirValues)
{
    print_reply_v1 p1{submit_file_missing};
    // Written as literal bytes rather than through the Writer, this pins the form of a status on
    // its own: a 4-byte big-endian word, 3 for submit_file_missing.
    EXPECT_EQ(*encode(xdr_print_reply_v1, &p1), (Bytes{0, 0, 0, 3}));
    // The two ids are sent even with login_failed. The layout does not depend on the status, so a
    // client can read the same three words either way.
    login_reply_v1 l1{login_failed, 7, 8};
    EXPECT_EQ(*encode(xdr_login_reply_v1, &l1), Writer().i32(2).u32(7).u32(8).bytes());
    print_reply p{submit_already_spooled, text("lp-12"), text("c")};
    EXPECT_EQ(*encode(xdr_print_reply, &p), Writer().i32(1).string("lp-12").string("c").bytes());
    // Neighbouring booleans differ and the number between them is 3, so exchanging two adjacent
    // fields in the coder changes the bytes.
    printer_status_reply ps{print_ok, TRUE, FALSE, 3, TRUE, text("ready"), text("")};
    EXPECT_EQ(*encode(xdr_printer_status_reply, &ps),
              Writer().i32(0).boolean(true).boolean(false).i32(3).boolean(true).string("ready").string("").bytes());
    cancel_job_reply c{cancel_not_permitted, text("Not supported")};
    EXPECT_EQ(*encode(xdr_cancel_job_reply, &c), Writer().i32(3).string("Not supported").bytes());
    reserved8_reply r8{print_failed, text("x")};
    EXPECT_EQ(*encode(xdr_reserved8_reply, &r8), Writer().i32(2).string("x").bytes());
    reserved14_reply r14{reserved14_not_supported, text("x")};
    EXPECT_EQ(*encode(xdr_reserved14_reply, &r14), Writer().i32(1).string("x").bytes());
}

TEST(Records, ListsAreChainsOfOptionalItems)
{
    // The chain is built from its tail, because the first entry needs the address of the second.
    // The null pointer in the tail is what ends the list.
    printer_entry second{text("laser"), text("lp"), text(""), text("alias"), nullptr};
    printer_entry first{text("lp"), text("lp"), text(""), text(""), &second};
    printer_list_reply pl{text("No comment"), &first};
    // A true word precedes each entry and a false word closes the list. No count is sent, so a
    // reader learns of the end only from that last word.
    EXPECT_EQ(*encode(xdr_printer_list_reply, &pl), Writer()
                                                        .string("No comment")
                                                        .boolean(true).string("lp").string("lp").string("").string("")
                                                        .boolean(true).string("laser").string("lp").string("").string("alias")
                                                        .boolean(false)
                                                        .bytes());
    // An empty list is the closing word alone: a null head gives a single zero, the same four
    // bytes as a false flag.
    pl.printers = nullptr;
    EXPECT_EQ(*encode(xdr_printer_list_reply, &pl), Writer().string("No comment").u32(0).bytes());

    queue_entry job{1, text("12"), text("300 bytes"), text("active"), text("pc1"), text("alice"), text("a.txt"),
                    text(""), nullptr};
    // The 4 and the 1 are plain fields sent as given. The chain alone decides how many entries
    // follow: one is sent here although the first number is 4.
    queue_list_reply q{print_ok, text(""), TRUE, 4, 1, &job};
    EXPECT_EQ(*encode(xdr_queue_list_reply, &q), Writer()
                                                     .i32(0).string("").boolean(true).i32(4).i32(1)
                                                     .boolean(true).i32(1).string("12").string("300 bytes").string("active")
                                                     .string("pc1").string("alice").string("a.txt").string("")
                                                     .boolean(false)
                                                     .bytes());

    // The failed lookup still carries all its fields, with -1 as the id and an empty name. It is
    // declared first because the other result links to it.
    map_result r2{group_to_gid, not_found, -1, text("")};
    map_result r1{uid_to_name, found, 0, text("root"), &r2};
    map_ids_reply m{text(""), &r1};
    EXPECT_EQ(*encode(xdr_map_ids_reply, &m), Writer()
                                                  .string("")
                                                  .boolean(true).i32(0).i32(0).i32(0).string("root")
                                                  .boolean(true).i32(3).i32(1).i32(-1).string("")
                                                  .boolean(false)
                                                  .bytes());
}

TEST(Records, MapRequestsDecodeInOrderAnyKindAccepted)
{
    map_ids_args a;
    Bytes b = Writer()
                  .string("c")
                  .boolean(true).i32(uid_to_name).i32(0).string("")
                  .boolean(true).i32(group_to_gid).i32(0).string("staff")
                  .boolean(true).i32(77).i32(5).string("odd")
                  .boolean(false)
                  .bytes();
    unsigned used = 0;
    ASSERT_TRUE(decode(xdr_map_ids_args, b, &a, &used));
    // The sizes add up to 72: 8 for the comment, then 16, 24 and 20 for the three elements, and 4
    // for the closing flag. "staff" alone takes 12, with three bytes of padding.
    EXPECT_EQ(used, b.size());
    std::vector<int> kinds;
    for (map_request *r = a.requests; r; r = r->next)
        kinds.push_back(r->kind);
    // Order matters as much as content here. The kind 77 matches none of the named kinds used in
    // these tests and still arrives unchanged, so judging a kind is left to whoever handles the
    // request.
    EXPECT_EQ(kinds, (std::vector<int>{0, 3, 77}));
    EXPECT_STREQ(a.requests->next->name, "staff");
    release(xdr_map_ids_args, &a);
    EXPECT_EQ(a.requests, nullptr);

    // The record is used again, which is allowed only because the previous list was released:
    // decode() overwrites the head pointer with zeros.
    ASSERT_TRUE(decode(xdr_map_ids_args, Writer().string("").boolean(false).bytes(), &a));
    EXPECT_EQ(a.requests, nullptr);
    release(xdr_map_ids_args, &a);

    // Cut short in the second element, or a name over its bound: the whole
    // record fails and freeing it releases the elements decoded so far.
    Bytes cut = Writer().string("").boolean(true).i32(0).i32(1).string("a").boolean(true).i32(0).bytes();
    // The second element has its flag and its kind but no id, so the failure falls after a
    // complete first element.
    EXPECT_FALSE(decode(xdr_map_ids_args, cut, &a));
    // The head must already be linked when the decode fails; otherwise release() could not reach
    // the first element and its name.
    EXPECT_NE(a.requests, nullptr);
    release(xdr_map_ids_args, &a);
    EXPECT_EQ(a.requests, nullptr);
    Bytes longname = Writer().string("").boolean(true).i32(2).i32(0).string(std::string(65, 'x')).boolean(false).bytes();
    // The name has 65 characters, one over the limit of 64, and belongs to the first element, so
    // this failure happens while the list is still being started.
    EXPECT_FALSE(decode(xdr_map_ids_args, longname, &a));
    release(xdr_map_ids_args, &a);
}

// A client can send a list as long as its message allows; decoding,
// encoding and freeing such a list must not depend on the stack.
TEST(Records, VeryLongListsDoNotExhaustTheStack)
{
    // Each request takes 16 bytes: flag, kind, id and the length of an empty name. The message is
    // therefore 4800008 bytes, and a coder that called itself for each element would nest 300000
    // calls deep.
    constexpr int n = 300000;
    Writer w;
    w.string("");
    for (int i = 0; i < n; ++i)
        w.boolean(true).i32(0).i32(i).string("");
    w.boolean(false);
    map_ids_args a;
    ASSERT_TRUE(decode(xdr_map_ids_args, w.bytes(), &a));
    int count = 0;
    for (map_request *r = a.requests; r; r = r->next)
        ++count;
    // The exact count shows that the list was neither cut off at some limit nor refused.
    EXPECT_EQ(count, n);
    // Freeing visits the same 300000 elements, so it needs a loop as much as decoding does.
    release(xdr_map_ids_args, &a);

    // The vector gets its full size before any linking, so the element addresses stored as next
    // pointers stay valid. The last element, index 299999, gets null.
    std::vector<map_result> results(n);
    for (int i = 0; i < n; ++i)
        results[i] = map_result{0, found, i, text("x"), i + 1 < n ? &results[i + 1] : nullptr};
    map_ids_reply m{text(""), results.data()};
    // xdr_sizeof runs the encoder against a stream that only counts, and returns 0 if the coder
    // fails. encode() would not do: at 24 bytes a result the reply takes 7200008 bytes, far beyond
    // its one-megabyte buffer.
    EXPECT_GT(xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_map_ids_reply), &m), 0u);
}

} // namespace
