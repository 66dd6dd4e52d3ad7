// Unit tests of the configuration reader: each line's effect on the
// settings, the uidrange syntax, and lines of any length or content.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alias_table.h"
#include "auth.h"
#include "config.h"
#include "quarnd_settings.h"

namespace {

using Ranges = std::vector<std::pair<int32_t, int32_t>>;

// The settings are globals that the reader changes in place, so this puts each of them back to the
// value a reader with no config lines must leave. The two tables are emptied by their count alone;
// older entries stay in the arrays, which is why the tests look no further than the count.
void reset_settings()
{
    std::strcpy(spool_root, "/var/spool/quarn");
    uid_ranges.count = 0;
    wtmp_enabled = true;
    alias_table.count = 0;
    guess_settings = {QUARND_GUESS_FAILURES, QUARND_GUESS_WINDOW, QUARND_GUESS_BACKOFF,
                      QUARND_GUESS_BACKOFF_MAX};
    printlogin_hours = 0;
}

// Gives the reader a stream over the text's own memory. The size is passed explicitly, so zero
// bytes inside the text reach the reader instead of ending it, and the const_cast is harmless
// because the stream is opened for reading only. A failed ASSERT leaves just this helper: the
// calling test goes on and compares settings that nothing was read into.
void read_text(const std::string &text)
{
    std::FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    ASSERT_NE(stream, nullptr);
    read_config_stream(stream);
    std::fclose(stream);
}

// Copies the ranges below the count in table order, so comparing the result also checks the order
// in which they were stored.
Ranges stored_ranges()
{
    Ranges out;
    for (int i = 0; i < uid_ranges.count; ++i)
        out.emplace_back(uid_ranges.ranges[i].low, uid_ranges.ranges[i].high);
    return out;
}

// A comparable copy of one alias table entry. An empty printer stands for an alias without a real
// printer, written as "-" in the config line, which differs from a printer whose name is empty.
struct Alias {
    std::string name;
    std::optional<std::string> printer;
    std::string command;
    bool operator==(const Alias &) const = default;
};

std::vector<Alias> stored_aliases()
{
    std::vector<Alias> out;
    for (int i = 0; i < alias_table.count; ++i) {
        const alias_entry &e = alias_table.entries[i];
        out.push_back({e.name, e.printer, e.command});
    }
    return out;
}

// The reset before each test makes it independent of the order of the tests, and the one
// afterwards keeps its settings from reaching other tests in the same process.
class QuarndConfigReader : public ::testing::Test {
protected:
    void SetUp() override { reset_settings(); }
    void TearDown() override { reset_settings(); }
};

// One file per case; the expected settings after reading it.
TEST_F(QuarndConfigReader, ExampleFiles)
{
    // The defaults of the fields repeat what reset_settings() sets, so a case names only what its
    // text changes, and a case with no expectations says that the text changes nothing. Both
    // places must be altered together. The initializers have to follow the order of the fields. In
    // the "odd" case three blanks follow lp3: one ends the printer's name and the other two stay
    // in the command.
    struct Case {
        const char *why;
        std::string text;
        std::string spool_root = "/var/spool/quarn";
        Ranges ranges = {};
        bool wtmp = true;
        std::vector<Alias> aliases = {};
    } cases[] = {
        {.why = "keyword in any case", .text = "SpoolDir /export/quarn\n", .spool_root = "/export/quarn"},
        {.why = "keyword alone", .text = "spooldir\n"},
        {.why = "keyword alone with blanks", .text = "spooldir   \t \n"},
        {.why = "comment after the value", .text = "spooldir /export/quarn # new disk\n",
         .spool_root = "/export/quarn"},
        {.why = "comment glued to the value", .text = "spooldir /export/quarn#new\n",
         .spool_root = "/export/quarn"},
        {.why = "whole-line comment", .text = "# spooldir /nowhere\n"},
        {.why = "later spooldir wins", .text = "spooldir /a\nspooldir /b\n", .spool_root = "/b"},
        {.why = "blanks and tabs around", .text = " \t spooldir\t\t/x  extra words\n",
         .spool_root = "/x"},
        {.why = "unknown keyword", .text = "spooldirs /x\nspool /y\n"},
        {.why = "two ranges", .text = "uidrange 100-200,300-400\n",
         .ranges = {{100, 200}, {300, 400}}},
        {.why = "list ends at a blank", .text = "uidrange 100-200, 300-400\n",
         .ranges = {{100, 200}}},
        {.why = "ranges of two lines add up", .text = "uidrange 500-600\nUIDRANGE 700\n",
         .ranges = {{500, 600}, {700, 700}}},
        {.why = "wtmp Off", .text = "wtmp Off\n", .wtmp = false},
        {.why = "wtmp 0", .text = "wtmp 0\n", .wtmp = false},
        {.why = "wtmp NO", .text = "wtmp NO\n", .wtmp = false},
        {.why = "wtmp Disable", .text = "Wtmp Disable\n", .wtmp = false},
        {.why = "wtmp yes", .text = "wtmp yes\n"},
        {.why = "wtmp 00", .text = "wtmp 00\n"},
        {.why = "wtmp cannot be switched back on", .text = "wtmp off\nwtmp on\nwtmp yes\n",
         .wtmp = false},
        {.why = "printer alone", .text = "printer laser\n",
         .aliases = {{"laser", "lp", "/usr/bin/lpr $FILE"}}},
        {.why = "no real printer, own command",
         .text = "printer memo - /usr/local/bin/memoprint $FILE\n",
         .aliases = {{"memo", std::nullopt, "/usr/local/bin/memoprint $FILE"}}},
        {.why = "command without $FILE", .text = "printer big lp2 /usr/bin/lpr -Pbig -h\n",
         .aliases = {{"big", "lp2", "/usr/bin/lpr -Pbig -h $FILE"}}},
        {.why = "command keeps leading blanks", .text = "printer odd lp3   cat $FILE >/dev/null\n",
         .aliases = {{"odd", "lp3", "  cat $FILE >/dev/null"}}},
        {.why = "command cut at a comment", .text = "printer c lp cmd $FILE # note\n",
         .aliases = {{"c", "lp", "cmd $FILE "}}},
        {.why = "printer and nothing after it", .text = "printer solo lp4\n",
         .aliases = {{"solo", "lp4", "/usr/bin/lpr $FILE"}}},
        {.why = "printer line without alias", .text = "printer\n"},
        {.why = "two aliases of one name", .text = "printer a p1\nprinter a p2\n",
         .aliases = {{"a", "p1", "/usr/bin/lpr $FILE"}, {"a", "p2", "/usr/bin/lpr $FILE"}}},
        {.why = "last line without newline", .text = "wtmp off\nspooldir /last",
         .spool_root = "/last", .wtmp = false},
        {.why = "CR LF line ends keep the CR", .text = "spooldir /crlf\r\n", .spool_root = "/crlf\r"},
        {.why = "empty file", .text = ""},
        {.why = "only newlines", .text = "\n\n\n"},
    };
    for (const Case &c : cases) {
        // SetUp runs once for the whole table, so each case needs its own reset: ranges and
        // aliases add up, and once wtmp is off no later line can turn it on again.
        reset_settings();
        read_text(c.text);
        EXPECT_STREQ(spool_root, c.spool_root.c_str()) << c.why;
        EXPECT_EQ(stored_ranges(), c.ranges) << c.why;
        EXPECT_EQ(wtmp_enabled, c.wtmp) << c.why;
        EXPECT_EQ(stored_aliases(), c.aliases) << c.why;
    }
}

// The limits of the password guessing guard: one keyword each, a number of
// seconds (or failures) from 1 to 86400; anything else leaves the default.
TEST_F(QuarndConfigReader, GuessGuardLimits)
{
    // The same four constants as in reset_settings(), so a refused line must leave exactly these.
    // The order is failures, window, backoff, backoff_max: the "all four" case therefore expects
    // {3, 20, 2, 8}. Cases that set one limit take the other three from here, which also shows
    // that a keyword touches no limit but its own.
    const guess_limits defaults = {QUARND_GUESS_FAILURES, QUARND_GUESS_WINDOW,
                                   QUARND_GUESS_BACKOFF, QUARND_GUESS_BACKOFF_MAX};
    struct Case {
        const char *why;
        std::string text;
        guess_limits expected;
    } cases[] = {
        {"no guard lines", "spooldir /x\n", defaults},
        {"all four", "guessfailures 3\nguesswindow 20\nguessbackoff 2\nguessbackoffmax 8\n",
         {3, 20, 2, 8}},
        {"keywords in any case", "GuessFailures 7\nGUESSBACKOFF 45\n",
         {7, defaults.window, 45, defaults.backoff_max}},
        {"later line wins", "guesswindow 10\nguesswindow 11\n",
         {defaults.failures, 11, defaults.backoff, defaults.backoff_max}},
        {"comment after the value", "guessbackoffmax 60 # an hour is too long\n",
         {defaults.failures, defaults.window, defaults.backoff, 60}},
        {"largest value", "guesswindow 86400\n",
         {defaults.failures, 86400, defaults.backoff, defaults.backoff_max}},
        {"zero", "guessfailures 0\n", defaults},
        {"too large", "guesswindow 86401\n", defaults},
        {"very long number", "guesswindow 99999999999999999999999\n", defaults},
        {"negative", "guessbackoff -5\n", defaults},
        {"sign", "guessbackoff +5\n", defaults},
        {"trailing letters", "guessbackoff 5s\n", defaults},
        {"keyword alone", "guessfailures\n", defaults},
        {"unknown keyword beside", "guessfailure 3\nguesses 3\n", defaults},
    };
    for (const Case &c : cases) {
        reset_settings();
        read_text(c.text);
        // The limits are compared one by one, so a failure names the limit that is wrong as well
        // as the case.
        EXPECT_EQ(guess_settings.failures, c.expected.failures) << c.why;
        EXPECT_EQ(guess_settings.window, c.expected.window) << c.why;
        EXPECT_EQ(guess_settings.backoff, c.expected.backoff) << c.why;
        EXPECT_EQ(guess_settings.backoff_max, c.expected.backoff_max) << c.why;
    }
}

// printlogin: hours from 0 (off) to 720; anything else leaves it off.
TEST_F(QuarndConfigReader, PrintLoginHours)
{
    // Zero is the default, a valid value and the result of a refused line. The case that reads 12
    // and then 0 tells them apart: its second line has to be accepted to bring the 12 back to 0.
    struct Case {
        const char *text;
        int hours;
    } cases[] = {
        {"spooldir /x\n", 0},
        {"printlogin 12\n", 12},
        {"PrintLogin 1\n", 1},
        {"printlogin 720\n", 720},
        {"printlogin 12\nprintlogin 0\n", 0},
        {"printlogin 8 # a working day\n", 8},
        {"printlogin 721\n", 0},
        {"printlogin -1\n", 0},
        {"printlogin 12h\n", 0},
        {"printlogin\n", 0},
        {"printlogin 99999999999999999999\n", 0},
    };
    for (const Case &c : cases) {
        reset_settings();
        read_text(c.text);
        EXPECT_EQ(printlogin_hours, c.hours) << c.text;
    }
}

// Calls the parser of the value directly, without a config line around it. A refused item drops
// out alone: "abc,500" still stores 500. Digits are read up to the first other character, so
// "12abc-20xyz" gives 12 to 20, and numbers too large for int32_t become INT32_MAX, as in
// "60000-4294967295". A range whose high part is below its low part is refused, as in "20-10".
TEST_F(QuarndConfigReader, UidRangeItems)
{
    struct Case {
        const char *value;
        Ranges ranges;
    } cases[] = {
        {"100-200,300-400", {{100, 200}, {300, 400}}},
        {"abc,500", {{500, 500}}},
        {"20-10", {}},
        {"10-x", {}},
        {"0-", {{0, 0}}},
        {"5-", {}},
        {"0", {{0, 0}}},
        {"0-0", {}},          // a high part written as 0 is refused
        {"007-9", {{7, 9}}},
        {"12abc-20xyz", {{12, 20}}},
        {"-5", {}},           // empty low part
        {"+5", {{5, 5}}},
        {"1-2-3", {{1, 2}}},  // the high part "2-3" converts to 2
        {",,,300,,", {{300, 300}}},
        {"", {}},
        {"99999999999-99999999999", {{INT32_MAX, INT32_MAX}}},
        {"60000-4294967295", {{60000, INT32_MAX}}},
    };
    for (const Case &c : cases) {
        // The parser adds to the ranges already stored, so the count has to go back to zero before
        // each value. The other settings are not involved.
        uid_ranges.count = 0;
        parse_uid_ranges(c.value);
        EXPECT_EQ(stored_ranges(), c.ranges) << c.value;
    }
}

// The two lines offer 40 ranges each, 80 in all, and the table takes 64. The first line fills
// entries 0 to 39 with 1000 to 1039, and the second has room for 24 more, 2000 to 2023, in entries
// 40 to 63. Uid 2024 is the first one dropped, so it must not be permitted although the config
// names it.
TEST_F(QuarndConfigReader, AtMost64RangesOverAllLines)
{
    std::string line1 = "uidrange ", line2 = "uidrange ";
    for (int i = 0; i < 40; ++i) {
        line1.append(i ? "," : "").append(std::to_string(1000 + i));
        line2.append(i ? "," : "").append(std::to_string(2000 + i));
    }
    read_text(line1 + "\n" + line2 + "\n");
    const Ranges got = stored_ranges();
    // An ASSERT, because the entries up to 63 are read below and a shorter vector would be read
    // past its end.
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got[39], std::make_pair(1039, 1039));
    EXPECT_EQ(got[40], std::make_pair(2000, 2000));
    EXPECT_EQ(got[63], std::make_pair(2023, 2023));
    EXPECT_TRUE(uid_permitted(2023));
    EXPECT_FALSE(uid_permitted(2024));
}

// Writes 129 aliases, alias0 to alias128, for a table of 128. Finding alias127 in the last entry
// shows that the surplus line was dropped and did not overwrite an entry already stored.
TEST_F(QuarndConfigReader, AtMost128Aliases)
{
    std::string text;
    for (int i = 0; i < 129; ++i)
        text += "printer alias" + std::to_string(i) + " lp\n";
    read_text(text);
    ASSERT_EQ(alias_table.count, 128);
    EXPECT_EQ(alias_table.entries[127].name, "alias127");
}

// The lengths are chosen around the cut at 1023 characters. "spooldir /" takes 10 of them, which
// leaves 1013 letters after the slash. The comment line is "#" and 1022 letters, exactly 1023, so
// the text after it begins right at the cut; a reader that took it as a new line would set the
// spool root to /tail. The sevens that remain of the first line are still far too many for
// int32_t, so both ends of the range become INT32_MAX. The final wtmp line shows that reading goes
// on at the next real line.
TEST_F(QuarndConfigReader, OverlongLinesAreCutNotSplit)
{
    // A line keeps its first 1023 characters. The tail of the long comment
    // would be a valid line by itself; it is dropped, not read as one.
    const std::string text = "uidrange " + std::string(3000, '7') + "\n" + "spooldir /" +
                             std::string(5000, 'd') + "\n" + "#" + std::string(1022, 'c') +
                             "spooldir /tail\n" + "wtmp off\n";
    read_text(text);
    EXPECT_EQ(std::string(spool_root), "/" + std::string(1023 - 10, 'd'));
    EXPECT_EQ(stored_ranges(), Ranges({{INT32_MAX, INT32_MAX}}));
    EXPECT_FALSE(wtmp_enabled);
}

// A zero byte ends the value it stands in, so the spool root is "/a" without the "zz" behind it.
// Bytes outside ASCII are kept unchanged in an alias name, and a lone control byte counts as a
// command, which gets " $FILE" added like any other command that lacks it. Only the last line has
// printer as its first word, hence the single alias.
TEST_F(QuarndConfigReader, AnyBytes)
{
    std::string text = "spooldir /a";
    text += '\0';
    text += "zz\nwtmp\0off\n";
    text += "\xff\xfe printer \x80\x81 \x01\x02\n";
    text += "printer x\xc3\xa9 lp \x7f\n";
    read_text(text);
    EXPECT_STREQ(spool_root, "/a");
    EXPECT_TRUE(wtmp_enabled) << "the word before a zero byte is all there is";
    ASSERT_EQ(alias_table.count, 1);
    EXPECT_EQ(alias_table.entries[0].name, "x\xc3\xa9");
    EXPECT_EQ(alias_table.entries[0].command, "\x7f $FILE");
}

}  // namespace
