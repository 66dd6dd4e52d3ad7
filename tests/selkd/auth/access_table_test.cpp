// Access table: address conversion, the file reader's messages and the match.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "access_table.h"
#include "test_support.h"

namespace {

// Checks how address text becomes an address and mask, how lines of a table file become entries or
// messages, and which entry a server address selects. Expected addresses are built by ip(), which
// puts the first number in the top byte. The entries live in the global access_table: the readers
// append to it and find_access_entry() searches it, so a test must clear it first, directly or
// through read_text(). Messages and traces are compared as exact text captured from standard
// output.
std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

struct ConvertCase {
    const char *text;
    std::uint32_t address;
    std::uint32_t mask;
};

TEST(ConvertIp, NumbersAreWidenedByValueAndAddressesAreExact)
{
    const ConvertCase cases[] = {
        {"0", 0, 0},
        {"10", ip(10, 0, 0, 0), ip(255, 0, 0, 0)},
        {"255", ip(255, 0, 0, 0), ip(255, 0, 0, 0)},
        {"192.168", ip(192, 168, 0, 0), ip(255, 255, 0, 0)},
        {"10.1.2", ip(10, 1, 2, 0), ip(255, 255, 255, 0)},
        {"0.0.1", ip(1, 0, 0, 0), ip(255, 0, 0, 0)},       // classified by value
        {"0.1.0", ip(1, 0, 0, 0), ip(255, 255, 0, 0)},     // 256
        {"0.1.0.0", ip(1, 0, 0, 0), ip(255, 255, 255, 0)}, // 65536
        {"1.2.3.4", ip(1, 2, 3, 4), ip(255, 255, 255, 255)},
        {"127.0.1.1", ip(127, 0, 1, 1), ip(255, 255, 255, 255)},
        {"0x0a", ip(10, 0, 0, 0), ip(255, 0, 0, 0)},
    };
    for (const ConvertCase &c : cases) {
        SCOPED_TRACE(c.text);
        // Both start at 1 so that the case "0", which must store zeros, fails if nothing is
        // written.
        std::uint32_t address = 1;
        std::uint32_t mask = 1;
        ASSERT_EQ(convert_ip(c.text, &address, &mask), 1);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(mask, c.mask);
        // No address bit may lie outside the mask, or a server address reduced by that mask could
        // never equal the entry.
        EXPECT_EQ(address & mask, address);
    }
}

TEST(ConvertIp, MaskIsOptional)
{
    std::uint32_t address = 0;
    ASSERT_EQ(convert_ip("10.1.2", &address, nullptr), 1);
    EXPECT_EQ(address, ip(10, 1, 2, 0));
}

TEST(ConvertIp, TraceShowsTokenAndResult)
{
    TraceLevel level(1);
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
    std::string out = capture_stdout([&] { convert_ip("192.168", &address, &mask); });
    // Address and mask appear as unsigned decimals: 192 * 2^24 + 168 * 2^16 = 3232235520.
    EXPECT_EQ(out, "selkd: [convert_ip] s = 192.168\n"
                   "selkd: [convert_ip] (1) ip = 3232235520l, mask = 4294901760l\n");

    // The new address of a '=' line keeps no mask, but the trace still shows
    // the one its conversion gives.
    out = capture_stdout([&] { convert_ip("192.168", &address, nullptr); });
    EXPECT_EQ(out, "selkd: [convert_ip] s = 192.168\n"
                   "selkd: [convert_ip] (1) ip = 3232235520l, mask = 4294901760l\n");
}

struct FileCase {
    const char *name;
    std::string text;
    std::vector<access_entry> entries;
    std::string messages;   // written at trace level 0
};

// Replaces the table with the entries of `text`. The result is returned by value, but the global
// table stays filled, and the match test relies on that.
std::vector<access_entry> read_text(const std::string &text)
{
    access_table.clear();
    // The cast is acceptable because a stream opened with "r" only reads the buffer; `text`
    // outlives it.
    std::FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    read_ips_stream(f);
    std::fclose(f);
    return access_table;
}

TEST(ReadIps, LinesEntriesAndMessages)
{
    const std::uint32_t all = 0xFFFFFFFFu;
    // A comment may follow the two addresses of a '=' line, but after the single one of a '+' line
    // it makes the line a syntax error. Syntax errors quote the whole line with its newline; a bad
    // address quotes just the token. Neither adds an entry.
    const FileCase cases[] = {
        {"comments only", "# one\n#two\n", {}, ""},
        {"plus without blank", "+192.168.1.7\n", {{'+', ip(192, 168, 1, 7), all, 0}}, ""},
        {"plus with blanks", "+ \t10\n", {{'+', ip(10, 0, 0, 0), ip(255, 0, 0, 0), 0}}, ""},
        {"minus zero", "-0\n", {{'-', 0, 0, 0}}, ""},
        {"equals, comment after", "= 10.1.2 127.0.1.1 # moved\n",
         {{'=', ip(10, 1, 2, 0), ip(255, 255, 255, 0), ip(127, 0, 1, 1)}}, ""},
        {"equals with a network as new address keeps only the address",
         "=10 192.168\n", {{'=', ip(10, 0, 0, 0), ip(255, 0, 0, 0), ip(192, 168, 0, 0)}}, ""},
        {"plus with comment", "+10 # lab\n", {},
         "selkd: [read_ips] syntax error, line ignored : +10 # lab\n"},
        {"blank line", "\n", {}, "selkd: [read_ips] syntax error, line ignored : \n"},
        {"type alone", "+\n", {}, "selkd: [read_ips] syntax error, line ignored : +\n"},
        {"blank before type", " +10\n", {},
         "selkd: [read_ips] syntax error, line ignored :  +10\n"},
        {"unknown type", "*10\n", {}, "selkd: [read_ips] syntax error, line ignored : *10\n"},
        {"equals with one token", "=10\n", {},
         "selkd: [read_ips] syntax error, line ignored : =10\n"},
        {"last line without newline", "-10", {{'-', ip(10, 0, 0, 0), ip(255, 0, 0, 0), 0}}, ""},
        {"invalid first token", "+1.2.3.4.5\n", {},
         "selkd: [read_ips] \"1.2.3.4.5\" invalid address.\n"},
        {"invalid new address", "=10 1.2.3.4.5\n", {},
         "selkd: [read_ips] \"1.2.3.4.5\" invalid address.\n"},
        {"errors do not stop the reading", "+\n-10\n",
         {{'-', ip(10, 0, 0, 0), ip(255, 0, 0, 0), 0}},
         "selkd: [read_ips] syntax error, line ignored : +\n"},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<access_entry> got;
        std::string out = capture_stdout([&] { got = read_text(c.text); });
        EXPECT_EQ(out, c.messages);
        const std::vector<access_entry> &want = c.entries;
        // Must be an ASSERT: the loop below indexes `want` by the size of `got`.
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, want[i].type);
            EXPECT_EQ(got[i].address, want[i].address);
            EXPECT_EQ(got[i].mask, want[i].mask);
            EXPECT_EQ(got[i].new_address, want[i].new_address);
        }
    }
}

TEST(ReadIps, SyntaxErrorOfAPieceWithoutNewlineStillEndsTheMessage)
{
    // Other messages take their line end from the quoted line; here the text has none, so the
    // reader has to supply it.
    std::string out = capture_stdout([] { read_text("+1 2"); });
    EXPECT_EQ(out, "selkd: [read_ips] syntax error, line ignored : +1 2\n");
}

TEST(ReadIps, OverlongLineIsReadInPieces)
{
    // 254 characters make the first piece; the rest is a line of its own.
    std::string text = "-10" + std::string(251, ' ') + "+192.168\n";
    std::vector<access_entry> got = read_text(text);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, '-');
    EXPECT_EQ(got[1].type, '+');
    EXPECT_EQ(got[1].address, ip(192, 168, 0, 0));
}

TEST(ReadIps, TraceOfAFile)
{
    TestDir dir;
    std::string path = dir.path + "/table";
    write_text(path, "#c\n+10\n");
    // read_ips() appends, so entries left by an earlier test have to go first.
    access_table.clear();
    TraceLevel level(1);
    std::string out = capture_stdout([&] { read_ips(path.c_str()); });
    // The comment line leaves no parsing trace. For the other, the text after the type character
    // is shown with its newline, which puts the closing bracket on a line of its own.
    EXPECT_EQ(out, "selkd: [read_ips] file = " + path + "\n"
                   "selkd: [read_ips] parsing <10\n>\n"
                   "selkd: [convert_ip] s = 10\n"
                   "selkd: [convert_ip] (1) ip = 167772160l, mask = 4278190080l\n"
                   "selkd: [read_ips] exiting with 1 values\n");
}

TEST(ReadIps, ASecondFileAddsBehindTheFirst)
{
    TestDir dir;
    write_text(dir.path + "/a", "+10\n");
    write_text(dir.path + "/b", "-0\n");
    access_table.clear();
    read_ips((dir.path + "/a").c_str());
    read_ips((dir.path + "/b").c_str());
    ASSERT_EQ(access_table.size(), 2u);
    EXPECT_EQ(access_table[0].type, '+');
    EXPECT_EQ(access_table[1].type, '-');
}

TEST(ReadIps, MissingFileEndsTheProcess)
{
    std::string out;
    // The reader exits the process with status 1, which would end the whole test program if it
    // were called here directly.
    int status = run_in_child([] { read_ips("/nonexistent/selkd-table"); }, &out);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "selkd: [read_ips] \"/nonexistent/selkd-table\" file not found.\n");
}

TEST(FindAccessEntry, FirstMatchWins)
{
    read_text("+10.1.2\n-10\n=192.168 1.2.3.4\n+0\n");
    struct {
        std::uint32_t server;
        char type;
    } cases[] = {
        {ip(10, 1, 2, 9), '+'},
        {ip(10, 1, 3, 9), '-'},
        {ip(192, 168, 200, 1), '='},
        {ip(8, 8, 8, 8), '+'},
    };
    for (const auto &c : cases) {
        const access_entry *e = find_access_entry(c.server);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, c.type);
    }
    // Reading a file of comments empties the table; the earlier '+0' would otherwise match this
    // address too.
    read_text("#nothing\n");
    EXPECT_EQ(find_access_entry(ip(127, 0, 1, 1)), nullptr);
}

} // namespace
