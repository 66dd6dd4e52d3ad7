// The text logic of the print services: the name test, tokens, alias
// commands, and the readers of the spooler's output.
#include <gtest/gtest.h>

#include <string>

#include "alias_table.h"
#include "print.h"

namespace {

TEST(PrintShellMetachar, EveryRefusedCharacterAndTheAllowedOnes)
{
    const std::string refused = std::string(" \t;|&<>`'#!?*()[]^/${}\n\r\"\\:");
    // The count guards the literal itself: a lost escape or a dropped character would otherwise
    // only make the loop below test less, and nothing would fail.
    EXPECT_EQ(refused.size(), 27u);
    for (char c : refused) {
        std::string name = std::string("ab") + c + "cd";
        EXPECT_TRUE(has_shell_metachar(name.c_str())) << "char " << int(c);
        // The name that is nothing but the character puts it first and last at once, positions the
        // "ab?cd" form does not cover.
        EXPECT_TRUE(has_shell_metachar(std::string(1, c).c_str())) << "char " << int(c);
    }
    // An empty name passes too, so has_shell_metachar alone does not tell a caller that a name was
    // given. Control bytes other than tab, CR and LF, and bytes above 127, are not refused.
    for (const char *ok : {"", "pc-1", "host.example", "50%", "~user", "Laser_2", "..", "\xe9t\xe9",
                           "\x01\x7f"})
        EXPECT_FALSE(has_shell_metachar(ok)) << ok;
}

TEST(PrintTokens, SplitAtBlanksColonsAndParentheses)
{
    std::string t[4];
    // The result is the number of tokens stored. Leading blanks and runs of separators give no
    // empty tokens, and CR and LF separate like blanks.
    EXPECT_EQ(split_tokens("  lp-17 (1 file)\r\n", t, 4), 3);
    EXPECT_EQ(t[0], "lp-17");
    EXPECT_EQ(t[1], "1");
    EXPECT_EQ(t[2], "file");
    EXPECT_EQ(split_tokens(" :() \t", t, 4), 0);
    // The third argument caps the count as well as the storing: "a:b" holds two tokens, but with
    // room for one the result is 1 and "b" is dropped.
    EXPECT_EQ(split_tokens("a:b", t, 1), 1);
    EXPECT_EQ(t[0], "a");
}

TEST(PrintReplaceAll, LeftToRightWithoutRescanningInsertedText)
{
    std::string text = "x $FILE y $FILE";
    // The inserted text contains the pattern, so a search that resumed at the start of the
    // insertion would find it again without end. It has to resume behind the insertion.
    replace_all(text, "$FILE", "[$FILE]");
    EXPECT_EQ(text, "x [$FILE] y [$FILE]");
    // Two matches that touch, with nothing put in their place: the search must go on exactly where
    // the first match stood, or the second $USER would survive.
    text = "$USER$USER";
    replace_all(text, "$USER", "");
    EXPECT_EQ(text, "");
    text = "none";
    replace_all(text, "$HOST", "h");
    EXPECT_EQ(text, "none");
}

class PrintAliases : public ::testing::Test {
protected:
    // The alias table is one global shared by the whole test program. A count of 0 empties it,
    // before the test against leftovers and after it so that other tests see no aliases.
    void SetUp() override { alias_table.count = 0; }
    void TearDown() override { alias_table.count = 0; }
};

TEST_F(PrintAliases, LookupAndCommandUseTheFirstAliasOfAName)
{
    // A printer of "-" means the alias has no spooler printer behind it: alias_lookup then gives a
    // null pointer, and only the command is of use.
    add_printer_alias("memo", "-", "/usr/local/bin/memoprint $USER $FILE");
    add_printer_alias("laser", "lp", "lpr -Plp -T$HOST $FILE");
    add_printer_alias("laser", "other", "second $FILE");
    // Null arguments select the defaults, which the checks below show to be printer lp and the
    // command /usr/bin/lpr with the file as its argument.
    add_printer_alias("plain", nullptr, nullptr);

    EXPECT_EQ(alias_lookup("memo"), nullptr);
    EXPECT_STREQ(alias_lookup("laser"), "lp");
    EXPECT_STREQ(alias_lookup("plain"), "lp");
    EXPECT_STREQ(alias_lookup("LASER"), "LASER");   // exact, case-sensitive
    // An unknown name comes back unchanged, so a null result singles out the "-" alias.
    // alias_command, by contrast, reports an unknown name with false.
    EXPECT_STREQ(alias_lookup("nosuch"), "nosuch");

    std::string command;
    ASSERT_TRUE(alias_command("memo", "/var/spool/quarn/pc/a.spl", "alice", "pc", command));
    EXPECT_EQ(command, "/usr/local/bin/memoprint alice /var/spool/quarn/pc/a.spl");
    ASSERT_TRUE(alias_command("laser", "/s/f.spl", "bob", "pc1", command));
    EXPECT_EQ(command, "lpr -Plp -Tpc1 /s/f.spl");
    ASSERT_TRUE(alias_command("plain", "/s/f.spl", "bob", "pc1", command));
    EXPECT_EQ(command, "/usr/bin/lpr /s/f.spl");
    EXPECT_FALSE(alias_command("nosuch", "/s/f.spl", "bob", "pc1", command));
}

TEST_F(PrintAliases, ValueInsertedForFileIsSearchedByTheLaterPlaceholders)
{
    // $FILE is filled in before $USER and $HOST. The path /s/$USER/$HOST is therefore expanded
    // itself and becomes /s/u/h, and the $HOST of the template becomes the last h. The name test
    // refuses '$', which keeps such text out of names that pass it.
    add_printer_alias("a", "lp", "cmd $FILE $HOST");
    std::string command;
    ASSERT_TRUE(alias_command("a", "/s/$USER/$HOST", "u", "h", command));
    EXPECT_EQ(command, "cmd /s/u/h h");
}

TEST(PrintSubmitOutput, RequestIdAndDisabledRefusal)
{
    // The "request id is " prefix is matched with its case and the id is the first token behind
    // it. "disabled" is matched in either case, but not where it opens the line.
    struct Case {
        const char *line;
        const char *job;
        bool refused;
    } cases[] = {
        {"request id is lp-17 (1 file)", "lp-17", false},
        {"request id is ", "", false},
        {"Request id is lp-3", "", false},
        {"lpr: Printer queue is disabled", "", true},
        {"queue DISABLED", "", true},
        {"disabled queue", "", false},
        {"", "", false},
    };
    for (const Case &c : cases) {
        // Both results start afresh for every case, because a line that yields no id leaves the
        // caller's value standing, as the check after the loop shows.
        std::string job;
        bool refused = false;
        scan_submit_line(c.line, job, refused);
        EXPECT_EQ(job, c.job) << c.line;
        EXPECT_EQ(refused, c.refused) << c.line;
    }
    // A later line without a token keeps the id found before.
    std::string job = "lp-1";
    bool refused = false;
    scan_submit_line("request id is  ", job, refused);
    EXPECT_EQ(job, "lp-1");
    // The job id is held to its wire bound.
    scan_submit_line("request id is " + std::string(400, 'j'), job, refused);
    EXPECT_EQ(job.size(), 255u);
}

// A job line as the BSD lpq prints it: rank at 0, owner at 7, job at 18,
// files at 23, size at 61.
std::string lpq_line(const std::string &rank, const std::string &owner, const std::string &job,
                     const std::string &files, const std::string &size)
{
    // Each field overwrites as many blanks as it has characters, so the line stays 61 long until
    // the size is appended. An empty size thus gives a line of exactly 61 characters.
    std::string line(61, ' ');
    line.replace(0, rank.size(), rank);
    // The owner is written after the rank and wins where they overlap: a rank of eight characters
    // loses its last one to the owner at column 7.
    line.replace(7, owner.size(), owner);
    line.replace(18, job.size(), job);
    // 38 is 61 minus 23, the width of the file column. Longer text is cut so that it cannot push
    // the size away from column 61.
    line.replace(23, std::min<size_t>(files.size(), 38), files.substr(0, 38));
    return line + size;
}

TEST(PrintQueueListing, JobLinesHeaderLinesAndShortLines)
{
    queue_line job;
    ASSERT_TRUE(parse_queue_line(lpq_line("active", "alice", "12", "report.txt", "1234 bytes"), job));
    // The word "active" gives position 0; any other rank here gives its leading number, so "2nd"
    // below becomes 2.
    EXPECT_EQ(job.position, 0);
    EXPECT_EQ(job.rank, "active");
    EXPECT_EQ(job.owner, "alice");
    EXPECT_EQ(job.job, "12");
    EXPECT_EQ(job.file, "report.txt");
    EXPECT_EQ(job.size, "1234 bytes");

    ASSERT_TRUE(parse_queue_line(lpq_line("2nd", "bob", "13", "a b c", "9 bytes"), job));
    EXPECT_EQ(job.position, 2);
    EXPECT_EQ(job.rank, "2nd");
    EXPECT_EQ(job.file, "a b c");

    // Blank file columns keep column 23.
    ASSERT_TRUE(parse_queue_line(lpq_line("3rd", "bob", "14", "", "1 bytes"), job));
    EXPECT_EQ(job.file, " ");

    // This header is long enough and has enough tokens to pass for a job, so it is the word Rank
    // that must rule it out, in either case as the next line shows.
    EXPECT_FALSE(parse_queue_line("Rank   Owner      Job  Files                                 Total Size", job));
    EXPECT_FALSE(parse_queue_line(lpq_line("RANK", "x", "1", "f", "1"), job));
    EXPECT_FALSE(parse_queue_line(lpq_line("warning", "x", "1", "f", "1"), job));
    EXPECT_FALSE(parse_queue_line(lpq_line("Warning:", "x", "1", "f", "1"), job));
    // 61 characters: too short even with three tokens.
    EXPECT_FALSE(parse_queue_line(lpq_line("1st", "alice", "15", "f", ""), job));
    // One character of size makes 62, the shortest line accepted.
    EXPECT_TRUE(parse_queue_line(lpq_line("1st", "alice", "15", "f", "1"), job));
    // Two tokens only.
    EXPECT_FALSE(parse_queue_line(lpq_line("1st", "alice", "", "f", "1"), job));
    // A huge rank number is held, not overflowed.
    std::string huge = lpq_line("", "", "1", "f", "1");
    // The replacement is 13 characters for 13, so job and files keep their columns. It supplies
    // the rank and the owner x, and 99999999999 exceeds the int range, so the position stops at
    // the largest int.
    huge.replace(0, 13, "99999999999 x");
    ASSERT_TRUE(parse_queue_line(huge, job));
    EXPECT_EQ(job.position, 2147483647);
}

TEST(PrintPrinterStatus, BlockOfTheNamedPrinter)
{
    printer_state st;
    // The same kinds of line stand before and after the block of lp: "printing is enabled" under
    // other: and the error under next: must leave no trace in the state.
    for (const char *line : {"other:", "\tprinting is enabled", "lp:", "\tqueuing is enabled",
                             "\tprinting is disabled", "\t3 entries in spool area", "\tno daemon present",
                             "next:", "\tprinter error"})
        scan_status_line("lp:", line, st);
    EXPECT_TRUE(st.found);
    EXPECT_TRUE(st.queuing_enabled);
    EXPECT_FALSE(st.printing_enabled);
    EXPECT_EQ(st.queue_length, 3);
    EXPECT_FALSE(st.needs_attention);
    // Lines that were understood as state or length, and "no daemon present", are not kept as
    // status text.
    EXPECT_EQ(st.status_text, "");
}

TEST(PrintPrinterStatus, ErrorSetsAttentionAndLaterLinesReplaceTheText)
{
    printer_state st;
    // The line of blanks ends the block, so "after the block" does not replace the text.
    for (const char *line : {"lp:", "  Waiting for printer", "\tPaper ERROR on tray", "\tsomething else",
                             "   ", "\tafter the block"})
        scan_status_line("lp:", line, st);
    // The attention flag stays set although the line after the error replaced its text. The word
    // error counts in either case.
    EXPECT_TRUE(st.needs_attention);
    EXPECT_EQ(st.status_text, "something else");

    printer_state waiting;
    for (const char *line : {"lp:", "\tWaiting for remote", "\t1 entry in spool area"})
        scan_status_line("lp:", line, waiting);
    EXPECT_FALSE(waiting.needs_attention);
    EXPECT_EQ(waiting.status_text, "Waiting for remote");
    // The singular "entry" is counted as well, and the length line leaves the waiting text in
    // place.
    EXPECT_EQ(waiting.queue_length, 1);

    printer_state longtext;
    // The block has to be opened first. Whether a scan is inside it is remembered in the
    // printer_state, so one object must be passed for all lines of a listing.
    scan_status_line("lp:", "lp:", longtext);
    scan_status_line("lp:", "\terror " + std::string(400, 'x'), longtext);
    EXPECT_EQ(longtext.status_text.size(), max_status_text);

    printer_state missing;
    // The colon is part of the key: "lpx:" begins with lp but not with "lp:", so it opens no
    // block.
    for (const char *line : {"lpx:", "\tqueuing is enabled"})
        scan_status_line("lp:", line, missing);
    EXPECT_FALSE(missing.found);
    EXPECT_FALSE(missing.queuing_enabled);
}

TEST(PrintCancelOutput, LastMatchDecides)
{
    struct Case {
        std::vector<std::string> lines;
        cancel_status outcome;
    } cases[] = {
        {{"dfA012sandbox dequeued", "cfA012sandbox dequeued"}, cancel_removed},
        {{"lprm: lpx: unknown printer"}, cancel_invalid_printer},
        {{"dfA012 dequeued", "lprm: Permission denied"}, cancel_not_permitted},
        {{"Permission denied", "cfA013 dequeued"}, cancel_removed},
        {{"permission denied", "DEQUEUED"}, cancel_not_removed},
        {{}, cancel_not_removed},
    };
    for (const Case &c : cases) {
        // The outcome is threaded through the lines: each call gets the result so far and returns
        // it unchanged when its line says nothing. Empty output therefore ends as
        // cancel_not_removed.
        cancel_status outcome = cancel_not_removed;
        for (const std::string &line : c.lines)
            outcome = scan_cancel_line(line, outcome);
        EXPECT_EQ(outcome, c.outcome) << (c.lines.empty() ? "" : c.lines[0]);
    }
}

TEST(PrintStatusCommand, PrinterNamesFromTheLeftMargin)
{
    std::string name;
    EXPECT_TRUE(status_line_printer("lp:", name));
    EXPECT_EQ(name, "lp");
    // The name ends at the first separator, here the parenthesis, not at the colon.
    EXPECT_TRUE(status_line_printer("laser(remote): x", name));
    EXPECT_EQ(name, "laser");
    // Indentation marks a detail line of some printer's block, so a name counts only when it
    // starts in the first column. Separators alone, as in "::", give no name.
    EXPECT_FALSE(status_line_printer("\tqueuing is enabled", name));
    EXPECT_FALSE(status_line_printer(" lp:", name));
    EXPECT_FALSE(status_line_printer("", name));
    EXPECT_FALSE(status_line_printer("::", name));
}

} // namespace
