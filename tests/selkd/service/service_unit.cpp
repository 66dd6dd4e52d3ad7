// Option scan, spool directory and the coders of the service core, checked
// against hand-written XDR bytes.
#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "selkd_common.h"
#include "service.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Standard output of body(), through a temporary file.
template <typename F> std::string capture_stdout(F body)
{
    // Flushing before the switch keeps earlier buffered text out of the file, and flushing after
    // body() gets its text into the file before descriptor 1 is restored. An ASSERT that fails
    // inside a lambda passed as body only returns from that lambda, so standard output is put back
    // in that case too.
    std::fflush(stdout);
    std::FILE *file = std::tmpfile();
    int saved = dup(1);
    dup2(fileno(file), 1);
    body();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    // The duplicated descriptors share one file position, which stands behind the captured text,
    // so reading has to start over from the beginning.
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

// The settings are globals of the service core that outlive a scan, and -d adds to the level it
// finds, so a leftover value would falsify the next case.
void reset_settings()
{
    trace_level = 0;
    allow_any_address = false;
    use_access_table = false;
}

// XDR words are big-endian: 13 becomes 00 00 00 0D.
Bytes be32(std::uint32_t v)
{
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// XDR fills text up to a multiple of four bytes with zeros: "abc" takes 4 bytes, 32 characters
// stay 32. The length word is not included; callers put be32 in front, which also lets them write
// a wrong one.
Bytes text_bytes(const std::string &s)
{
    Bytes out(s.begin(), s.end());
    while (out.size() % 4) out.push_back(0);
    return out;
}

// Runs a coder over `input` (decode) and reports success and bytes consumed.
template <typename T, typename C> bool decode(C coder, const Bytes &input, T *value, u_int *used)
{
    XDR xdrs;
    // xdrmem_create wants a writable pointer for both directions. Decoding only reads from it, so
    // the casts do not lead to a change of the input.
    xdrmem_create(&xdrs, reinterpret_cast<char *>(const_cast<unsigned char *>(input.data())),
                  static_cast<u_int>(input.size()), XDR_DECODE);
    bool ok = coder(&xdrs, value);
    // The position has to be read before the stream is destroyed. After a failed decode it tells
    // how far the coder came, not the length of a message.
    if (used) *used = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    return ok;
}

template <typename T, typename C> bool encode(C coder, T *value, Bytes *output)
{
    // The longest message encoded here has 260 bytes, so the buffer never runs out and a failed
    // encode comes from the coder's own limit.
    std::vector<char> buffer(2048);
    XDR xdrs;
    xdrmem_create(&xdrs, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
    bool ok = coder(&xdrs, value);
    // Filled after a failure as well, then with whatever had been written by that point.
    output->assign(buffer.begin(), buffer.begin() + xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return ok;
}

// ---- Option scan ------------------------------------------------------------

struct ScanCase {
    std::vector<std::string> args;   // after argv[0]
    const char *mount_point;         // null: usage
    // The settings are checked for refused command lines too. Options take effect as the scan
    // meets them, so "-d -x /srv/spool" gives no mount point but leaves the trace level at 1.
    int trace;
    bool any_address;
};

TEST(ScanOptions, RecognisesWholeOptionsAndExactlyOneMountPoint)
{
    // Each -d adds one to the level, while a second -A changes nothing: "-d -A -d -A" ends at
    // level 2 with any address allowed.
    const ScanCase cases[] = {
        {{"/srv/spool"}, "/srv/spool", 0, false},
        {{"-d", "-d", "/srv/spool"}, "/srv/spool", 2, false},
        {{"-d", "-A", "-d", "-A", "/srv/spool"}, "/srv/spool", 2, true},
        {{"-dd", "/srv/spool"}, nullptr, 0, false},            // not an option: two arguments
        {{"-Ad", "/srv/spool"}, nullptr, 0, false},
        {{"-x"}, "-x", 0, false},                              // last: the mount point
        {{"-d", "-x", "/srv/spool"}, nullptr, 1, false},
        {{}, nullptr, 0, false},
        {{"/srv/spool", "/other"}, nullptr, 0, false},
        {{"/srv/spool", "-d"}, nullptr, 0, false},             // options only before it
        {{"-s"}, nullptr, 0, false},
        // The file must be followed by the mount point; it is not read (the
        // path does not exist, reading it would end the process).
        {{"-s", "/nonexistent/table"}, nullptr, 0, false},
        {{"-d", "-s", "/nonexistent/table"}, nullptr, 1, false},
    };
    for (const ScanCase &c : cases) {
        reset_settings();
        std::vector<std::string> storage{"selkd"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        // The pointers are taken only when storage is complete, since a growing vector may move
        // its strings. The null pointer added afterwards ends the array as in a real argv and is
        // not counted in argc.
        for (std::string &s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::string joined;
        for (const std::string &s : c.args) joined += s + " ";
        const char *got = scan_options(static_cast<int>(storage.size()), argv.data());
        if (c.mount_point) {
            ASSERT_NE(got, nullptr) << joined;
            EXPECT_STREQ(got, c.mount_point) << joined;
        } else {
            EXPECT_EQ(got, nullptr) << joined;
        }
        EXPECT_EQ(trace_level, c.trace) << joined;
        EXPECT_EQ(allow_any_address, c.any_address) << joined;
        // No case has an -s that is complete, so the flag has to stay off even where -s and a file
        // are given.
        EXPECT_FALSE(use_access_table) << joined;
    }
    reset_settings();
}

TEST(ScanOptions, AccessTableIsReadDuringTheScanAtTheLevelReachedSoFar)
{
    // mkstemp writes the chosen name over the X's, so the template has to be a writable array.
    char path[] = "/tmp/selkd-ips-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "+127.0.0.1\n", 11), 11);
    close(fd);

    std::string file = path;
    // The mount point returned points into the argument strings: they stay.
    std::vector<std::string> storage;
    auto scan = [&](std::vector<std::string> args, const char **result) {
        // Each scan replaces the strings of the one before, so a returned mount point has to be
        // checked before the next scan.
        storage = std::move(args);
        std::vector<char *> argv;
        for (std::string &s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        *result = scan_options(static_cast<int>(storage.size()), argv.data());
    };

    // -d behind -s: the table is read at level 0, the daemon then runs at 1.
    reset_settings();
    const char *mp = nullptr;
    std::string out = capture_stdout([&] { scan({"selkd", "-s", file, "-d", "/srv"}, &mp); });
    EXPECT_STREQ(mp, "/srv");
    EXPECT_TRUE(use_access_table);
    EXPECT_EQ(trace_level, 1);
    EXPECT_EQ(out.find("[read_ips]"), std::string::npos) << out;

    // -d before -s: the read is traced.
    reset_settings();
    out = capture_stdout([&] { scan({"selkd", "-d", "-s", file, "/srv"}, &mp); });
    EXPECT_STREQ(mp, "/srv");
    EXPECT_NE(out.find("selkd: [read_ips] file = " + file), std::string::npos) << out;
    reset_settings();
    unlink(path);
}

// ---- Spool directory ---------------------------------------------------------

TEST(SpoolDir, DropsOneTrailingSlashAndRefusesWhatDoesNotFit)
{
    // The limit of 159 applies to what is left once the slash is dropped. 160 characters ending in
    // a slash therefore fit, while 160 without one do not.
    struct {
        std::string mount_point;
        bool fits;
        std::string spool;
    } cases[] = {
        {"/srv/spool", true, "/srv/spool"},
        {"/srv/spool/", true, "/srv/spool"},
        {"/srv/spool//", true, "/srv/spool/"},
        {"/", true, ""},
        {"", true, ""},
        {std::string("/").append(158, 'a'), true, std::string("/").append(158, 'a')},        // 159
        {std::string("/").append(158, 'a').append("/"), true, std::string("/").append(158, 'a')},  // 160 with '/'
        {std::string("/").append(159, 'a'), false, ""},                                     // 160
        {std::string("/").append(300, 'a'), false, ""},
    };
    for (const auto &c : cases) {
        // The marker is written anew for each case. It shows that a refused mount point leaves
        // spool_dir as it was, and it keeps one case's result from passing for the next one's.
        std::strcpy(spool_dir, "unchanged");
        EXPECT_EQ(make_spool_dir(c.mount_point.c_str()), c.fits) << c.mount_point;
        EXPECT_EQ(std::string(spool_dir), c.fits ? c.spool : "unchanged") << c.mount_point;
    }
}

// ---- Coders --------------------------------------------------------------

TEST(Coders, SpoolHandleReplyIsStatusAndTheRawHandle)
{
    unsigned char handle[32];
    // The bytes run from 0xF0 down to 0xD1 and all differ, so a swapped or dropped byte would
    // show.
    for (int i = 0; i < 32; ++i) handle[i] = static_cast<unsigned char>(0xF0 - i);
    spool_handle_reply_record reply{0, 32, handle};
    Bytes out;
    std::string trace;
    trace_level = 1;
    trace = capture_stdout([&] { ASSERT_TRUE(encode(xdr_file, &reply, &out)); });
    trace_level = 0;
    // The 32 given in the record does not go on the wire: the output is the status word and the
    // bare handle, 36 bytes in all.
    EXPECT_EQ(out, cat({be32(0), Bytes(handle, handle + 32)}));
    EXPECT_EQ(trace, "selkd: [xdr_file] called\nselkd: [xdr_file] returns (1)\n");
}

TEST(Coders, GroupAndHostNameStringsAreBoundedAt32)
{
    std::string n32(32, 'g'), n33(33, 'g');
    // The coder receives the address of a pointer and stores the text in the buffer behind it. The
    // extra byte is for the terminating NUL.
    char buffer[g_string_max + 1];
    char *text = buffer;
    u_int used = 0;
    EXPECT_TRUE(decode(xdr_g_string, cat({be32(32), text_bytes(n32)}), &text, &used));
    EXPECT_EQ(std::string(buffer), n32);
    // 4 bytes of length and 32 of text, with no padding because 32 is a multiple of four.
    EXPECT_EQ(used, 36u);
    text = buffer;
    // The message itself is complete, with 33 characters padded to 36 bytes, so only the bound can
    // make this decode fail.
    EXPECT_FALSE(decode(xdr_g_string, cat({be32(33), text_bytes(n33)}), &text, &used));
    // A length word that promises more than the message holds.
    text = buffer;
    EXPECT_FALSE(decode(xdr_g_string, cat({be32(8), text_bytes("abc")}), &text, &used));

    Bytes out;
    char *name = n32.data();
    EXPECT_TRUE(encode(xdr_g_string, &name, &out));
    EXPECT_EQ(out, cat({be32(32), text_bytes(n32)}));
    name = n33.data();
    // The bound holds when encoding too, so a name that is too long is refused and not cut off.
    EXPECT_FALSE(encode(xdr_g_string, &name, &out));

    trace_level = 1;
    std::string trace = capture_stdout([&] {
        text = buffer;
        decode(xdr_g_string, cat({be32(2), text_bytes("lp")}), &text, &used);
    });
    trace_level = 0;
    EXPECT_EQ(trace, "selkd: [xdr_g_string] called\nselkd: [xdr_g_string] returns (1)\n");
}

TEST(Coders, IdListsReadAtMost16AndTakeOtherCountsAsEmpty)
{
    id_list list{};
    u_int used = 0;
    EXPECT_TRUE(decode(xdr_ngids, cat({be32(2), be32(5), be32(0xFFFFFFFE)}), &list, &used));
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(list.ids[0], 5);
    // The ids are signed, so the word 0xFFFFFFFE arrives as -2.
    EXPECT_EQ(list.ids[1], -2);

    Bytes sixteen = be32(16);
    // The longest list that is taken whole. The ids run from 100 to 115, so ids[15] tells that the
    // last one was read.
    for (int i = 0; i < 16; ++i) sixteen = cat({sixteen, be32(100 + i)});
    EXPECT_TRUE(decode(xdr_nuids, sixteen, &list, &used));
    EXPECT_EQ(list.count, 16);
    EXPECT_EQ(list.ids[15], 115);

    // 17 and negative counts: no ids are read, the decode succeeds.
    for (std::uint32_t count : {17u, 0x80000000u, 0xFFFFFFFFu}) {
        list = id_list{};
        EXPECT_TRUE(decode(xdr_ngids, cat({be32(count), be32(1), be32(2)}), &list, &used));
        EXPECT_EQ(list.count, 0);
        // Only the count word is used up and the two ids behind it stay unread. As signed values,
        // the counts 0x80000000 and 0xFFFFFFFF are negative.
        EXPECT_EQ(used, 4u);
    }
    // A count of 3 with two ids on the wire does not decode.
    EXPECT_FALSE(decode(xdr_ngids, cat({be32(3), be32(1), be32(2)}), &list, &used));
    // Two bytes are less than one XDR word, so the count itself cannot be read. That is a failure,
    // unlike a count out of range.
    EXPECT_FALSE(decode(xdr_nuids, Bytes{0, 0}, &list, &used));

    trace_level = 1;
    std::string trace = capture_stdout([&] {
        decode(xdr_ngids, be32(0), &list, &used);
        decode(xdr_nuids, be32(0), &list, &used);
    });
    trace_level = 0;
    EXPECT_EQ(trace,
              "selkd: [xdr_ngids] called\nselkd: [xdr_ngids] returns (1)\n"
              "selkd: [xdr_nuids] called\nselkd: [xdr_nuids] returns (1)\n");
}

TEST(Coders, GroupIdReplyAsksTheGroupTable)
{
    // Fills the table that xdr_send_gid searches, so it has to run before the first encode.
    get_groups();   // the host's group database; root is gid 0 everywhere
    Bytes out;
    char root[] = "root";
    char *name = root;
    ASSERT_TRUE(encode(xdr_send_gid, &name, &out));
    EXPECT_EQ(out, cat({be32(0), be32(0)}));
    char unknown[] = "ROOT";   // names are compared exactly
    name = unknown;
    trace_level = 1;
    std::string trace = capture_stdout([&] { ASSERT_TRUE(encode(xdr_send_gid, &name, &out)); });
    trace_level = 0;
    // An unknown name still encodes successfully. The result is then the status 2 alone, 4 bytes
    // in place of the 8 with a gid.
    EXPECT_EQ(out, be32(2));
    // The two lines are searched for one by one, so other trace lines may stand between them.
    EXPECT_NE(trace.find("selkd: [xdr_send_gid] called with st = ROOT\n"), std::string::npos);
    EXPECT_NE(trace.find("selkd: [xdr_send_gid] returns (1)\n"), std::string::npos);
}

TEST(Coders, MountArgumentIsTheExactPathBoundedAt255)
{
    std::string path = "/srv/spool/";
    mount_argument argument{path.c_str(), static_cast<u_int>(path.size())};
    Bytes out;
    trace_level = 2;
    std::string trace = capture_stdout([&] { ASSERT_TRUE(encode(xdr_text, &argument, &out)); });
    trace_level = 0;
    // The path keeps its trailing slash. Its 11 characters are padded to 12, which with the length
    // word makes 16 bytes.
    EXPECT_EQ(out, cat({be32(11), text_bytes(path)}));
    EXPECT_EQ(trace,
              "selkd: [xdr_text] mount request for /srv/spool/\n"
              "selkd: [xdr_text] returns (1)\n");

    std::string p255 = "/" + std::string(254, 'p'), p256 = "/" + std::string(255, 'p');
    argument = {p255.c_str(), 255};
    EXPECT_TRUE(encode(xdr_text, &argument, &out));
    // 255 characters and one byte of padding make 256, and the length word adds 4.
    EXPECT_EQ(out.size(), 4u + 256u);
    argument = {p256.c_str(), 256};
    EXPECT_FALSE(encode(xdr_text, &argument, &out));
}

TEST(Coders, MountReplyCarriesTheHandleOnlyWithStatusZero)
{
    Bytes handle;
    // The largest value is 31 * 7 = 217, so nothing wraps and all the bytes differ.
    for (int i = 0; i < 32; ++i) handle.push_back(static_cast<unsigned char>(i * 7));
    mount_result result{};
    u_int used = 0;
    trace_level = 2;
    std::string trace =
        capture_stdout([&] { ASSERT_TRUE(decode(xdr_fhstatus, cat({be32(0), handle}), &result, &used)); });
    trace_level = 0;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(Bytes(result.handle, result.handle + 32), handle);
    EXPECT_EQ(used, 36u);
    EXPECT_EQ(trace, "selkd: [xdr_fhstatus] called\nselkd: [xdr_fhstatus] returns (1)\n");

    result = mount_result{};
    // The message is the status word alone. With a status other than 0 no handle is expected, so
    // this short input decodes successfully and uses 4 bytes, against 36 above.
    EXPECT_TRUE(decode(xdr_fhstatus, be32(13), &result, &used));
    EXPECT_EQ(result.status, 13);
    EXPECT_EQ(used, 4u);
    // A handle cut short.
    EXPECT_FALSE(decode(xdr_fhstatus, cat({be32(0), Bytes(handle.begin(), handle.begin() + 16)}),
                        &result, &used));
}

TEST(Trace, NothingIsWrittenAtLevelZero)
{
    trace_level = 0;
    id_list list{};
    mount_result result{};
    u_int used = 0;
    std::string path = "/srv";
    mount_argument argument{path.c_str(), 4};
    Bytes out;
    // These coders write at least one line each at level 1, so the empty output here comes from
    // the level alone.
    std::string trace = capture_stdout([&] {
        decode(xdr_ngids, be32(0), &list, &used);
        decode(xdr_fhstatus, be32(1), &result, &used);
        encode(xdr_text, &argument, &out);
    });
    EXPECT_EQ(trace, "");
}

TEST(Trace, LevelOneLeavesOutTheLevelTwoLines)
{
    trace_level = 1;
    mount_result result{};
    u_int used = 0;
    std::string path = "/srv";
    mount_argument argument{path.c_str(), 4};
    Bytes out;
    std::string trace = capture_stdout([&] {
        encode(xdr_text, &argument, &out);
        decode(xdr_fhstatus, be32(1), &result, &used);
    });
    trace_level = 0;
    // xdr_text and xdr_fhstatus leave out their "returns (1)" at this level, whereas the id list
    // coders above write theirs.
    EXPECT_EQ(trace,
              "selkd: [xdr_text] mount request for /srv\n"
              "selkd: [xdr_fhstatus] called\n");
}

TEST(Messages, ReplyFailureNamesItsSite)
{
    // The site is passed as text, since one such as 5.1 is not a whole number, and appears
    // unchanged between the parentheses.
    std::string out = capture_stdout([] { reply_failed("5.1"); reply_failed("11"); });
    EXPECT_EQ(out,
              "selkd: [create_spool] (5.1) Can't reply to RPC call\n"
              "selkd: [create_spool] (11) Can't reply to RPC call\n");
}

} // namespace
