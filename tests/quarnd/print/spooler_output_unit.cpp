// The readers of the two spoolers' output: telling them apart, CUPS's queue
// listing, lpstat's lines, CUPS's status and cancel answers, and the print
// command line of each, and the job id that each reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "quarnd_settings.h"
#include "spooler_output.h"

namespace {

// Column positions come from this header, so its spacing is part of the test data: Owner starts at
// 8, Job at 16, File(s) at 24 and Total Size at 56. Changing a space here breaks those numbers and
// the job lines built to match.
const std::string kCupsHeader = "Rank    Owner   Job     File(s)                         Total Size";
const std::string kBsdHeader = "Rank   Owner      Job  Files                                 Total Size";

// A job line as CUPS's lpq prints it.
std::string cups_line(const char *rank, const char *owner, long job, const char *title, double size)
{
    char line[256];
    // The widths put fields at the header's offsets: 7+1=8, 8+7+1=16, 16+7+1=24, 24+31+1=56. Owner
    // and title are also cut, to 7 and 31 characters, but the job number is not: the nine digits
    // of 123456789 push the title from 24 to 26.
    std::snprintf(line, sizeof line, "%-7s %-7.7s %-7ld %-31.31s %.0f bytes", rank, owner, job, title, size);
    return line;
}

queue_columns cups_columns()
{
    queue_columns columns;
    // EXPECT, not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns one. After a failure here the caller still goes on with these columns.
    EXPECT_TRUE(cups_queue_header(kCupsHeader, columns));
    return columns;
}

TEST(SpoolerKind, HeaderAndStatusLinesTellCupsFromBsd)
{
    queue_columns columns;
    ASSERT_TRUE(cups_queue_header(kCupsHeader, columns));
    EXPECT_EQ(columns.owner, 8u);
    EXPECT_EQ(columns.job, 16u);
    EXPECT_EQ(columns.file, 24u);
    EXPECT_EQ(columns.size, 56u);
    // The header must match as a whole: a word missing, text before or after it, or other letter
    // case is enough for refusal.
    for (const std::string &other : {kBsdHeader, std::string("Rank"), std::string(""),
                                     kCupsHeader + " extra", " " + kCupsHeader,
                                     std::string("rank    owner   job     file(s)  total size")})
        EXPECT_FALSE(cups_queue_header(other, columns)) << other;

    // The leading tab belongs to the marker. The queuing line cannot serve as one, since both
    // spoolers' blocks below contain it.
    EXPECT_TRUE(cups_status_marker("\tprinter is on device 'testdev' speed -1"));
    EXPECT_FALSE(cups_status_marker("printer is on device 'testdev' speed -1"));
    EXPECT_FALSE(cups_status_marker("\tqueuing is enabled"));

    // One marker line is enough for cups, even without the printer's heading; lines without it
    // mean bsd. No lines at all stay unknown rather than counting as bsd.
    struct Case {
        std::vector<std::string> lines;
        spooler_kind kind;
    } cases[] = {
        {{"lp:", "\tprinter is on device 'testdev' speed -1", "\tqueuing is enabled"}, spooler_kind::cups},
        {{"lp:", "\tqueuing is enabled", "\tprinting is disabled", "\t2 entries in spool area"},
         spooler_kind::bsd},
        {{}, spooler_kind::unknown},
        {{"\tprinter is on device 'x' speed -1"}, spooler_kind::cups},
    };
    for (const Case &c : cases) {
        // A probe gathers evidence over the lines fed to it, so each case needs a new one, and its
        // kind is read only after the last line.
        spooler_probe probe;
        for (const auto &line : c.lines)
            probe.feed(line);
        EXPECT_EQ(probe.kind(), c.kind) << c.lines.size();
    }
    // Addresses are compared because the readers are shared objects handed out by reference. An
    // unknown spooler gets the BSD reader.
    EXPECT_EQ(&reader_for(spooler_kind::unknown), &bsd_reader);
    EXPECT_EQ(&reader_for(spooler_kind::bsd), &bsd_reader);
    EXPECT_EQ(&reader_for(spooler_kind::cups), &cups_reader);
}

TEST(CupsQueueListing, JobLinesFromTheHeadersColumns)
{
    // Fields are expected as lpq shows them, so christopher is christo here. Rows with job false
    // carry filler values that are not compared; the last of them has a rank, owner and number but
    // no file or size, and so is no job.
    struct Case {
        std::string line;
        bool job;
        int position;
        const char *rank, *owner, *id, *file, *size;
    } cases[] = {
        {cups_line("active", "alice", 1, "report.txt", 1024), true, 0, "active", "alice", "1", "report.txt",
         "1024 bytes"},
        {cups_line("2nd", "christopher", 5, "a title with spaces and much longer", 3072), true, 2, "2nd",
         "christo", "5", "a title with spaces and much lo", "3072 bytes"},
        {cups_line("11th", "bob", 42, "", 0), true, 11, "11th", "bob", "42", "", "0 bytes"},
        // A job number wider than its column moves the rest along.
        {cups_line("1st", "alice", 123456789, "doc.txt", 2048), true, 1, "1st", "alice", "123456789", "doc.txt",
         "2048 bytes"},
        {"lp is ready and printing", false, 0, "", "", "", "", ""},
        {"no entries", false, 0, "", "", "", "", ""},
        {"", false, 0, "", "", "", "", ""},
        {"1st     alice   7", false, 0, "", "", "", "", ""},
    };
    const queue_columns columns = cups_columns();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        queue_line job;
        ASSERT_EQ(parse_cups_queue_entry(c.line, columns, job), c.job);
        if (!c.job)
            continue;
        // The position is the number in the rank, all its digits: 11th gives 11, 2nd gives 2, and
        // active, which has no number, gives 0.
        EXPECT_EQ(job.position, c.position);
        EXPECT_EQ(job.rank, c.rank);
        EXPECT_EQ(job.owner, c.owner);
        EXPECT_EQ(job.job, c.id);
        // The title keeps its inner spaces but loses the padding, so a blank column yields an
        // empty name and not 31 spaces.
        EXPECT_EQ(job.file, c.file);
        EXPECT_EQ(job.size, c.size);
    }
}

TEST(CupsQueueListing, LpstatJobLinesGiveWholeOwners)
{
    // The job is what follows the whole printer name and a hyphen: my-lp-12 splits into my-lp and
    // 12, while pause does not match paused-5. An id without digits, leading blanks or a missing
    // owner make the line unusable.
    struct Case {
        const char *printer, *line;
        bool ok;
        const char *job, *owner;
    } cases[] = {
        {"paused", "paused-5                christopher       1024   Mon Dec 21 05:57:19 2026", true, "5",
         "christopher"},
        {"my-lp", "my-lp-12                unknown           1024   Mon Dec 21 05:57:19 2026", true, "12",
         "unknown"},
        {"pause", "paused-5                christopher       1024   Mon Dec 21", false, "", ""},
        {"lp", "lp-x                    bob               1024   Mon Dec 21", false, "", ""},
        {"lp", "lp-                     bob", false, "", ""},
        {"lp", "  lp-3                  bob", false, "", ""},
        {"lp", "lp-3", false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string job, owner;
        ASSERT_EQ(parse_lpstat_job(c.printer, c.line, job, owner), c.ok);
        if (c.ok) {
            EXPECT_EQ(job, c.job);
            EXPECT_EQ(owner, c.owner);
        }
    }
}

TEST(CupsPrinterStatus, LpcBlockAndLpstatStateMessage)
{
    printer_state state;
    // The state builds up line by line. The heading is passed with its colon, and the last line,
    // another printer's heading, closes the block.
    for (const char *line : {"jam:", "\tprinter is on device 'error' speed -1", "\tqueuing is enabled",
                             "\tprinting is disabled", "\t1 entries", "\tdaemon present", "lp:"})
        scan_cups_status_line("jam:", line, state);
    EXPECT_TRUE(state.found);
    EXPECT_TRUE(state.done);
    EXPECT_TRUE(state.queuing_enabled);
    EXPECT_FALSE(state.printing_enabled);
    EXPECT_EQ(state.queue_length, 1);
    // Nothing in lpc's block sets the attention: only the state message.
    EXPECT_FALSE(state.needs_attention);
    EXPECT_EQ(state.status_text, "");

    // Attention is expected only when there is a message and printing is off: refusing has a
    // message but still prints, stopped is off but has no message. A null text marks the overlong
    // message.
    struct Case {
        const char *printer;
        std::vector<std::string> lpstat;
        bool printing;
        const char *text;
        bool attention;
    } cases[] = {
        {"jam", {"printer jam disabled since Mon Dec 21 05:57:19 2026 -", "\tpaper jam in tray 2"}, false,
         "paper jam in tray 2", true},
        {"paused", {"printer paused disabled since Mon Dec 21 05:57:19 2026 -", "\tPaused"}, false, "Paused", true},
        {"refusing", {"printer refusing is idle.  enabled since Mon Dec 21 2026", "\tRejecting Jobs"}, true,
         "Rejecting Jobs", false},
        {"lp", {"printer lp is idle.  enabled since Mon Dec 21 05:57:19 2026"}, true, "", false},
        {"stopped", {"printer stopped disabled since Mon Dec 21 05:57:19 2026 -"}, false, "", false},
        // Another printer's lines, and only the first message line counts.
        {"lp", {"printer lp2 disabled since Mon -", "\tother", "printer lp disabled since Mon -", "\tfirst",
          "\tsecond"},
         false, "first", true},
        {"lp", {"printer lp disabled since Mon -", "\t" + std::string(300, 'm')}, false, nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lpstat[0]);
        // The message line does not name its printer, so in_block must carry over from the line
        // before. Both variables start afresh for each case.
        bool in_block = false;
        std::string message;
        for (const auto &line : c.lpstat)
            scan_lpstat_printer_line(c.printer, line, in_block, message);
        printer_state st;
        // lpstat's lines supply only the message; whether printing is on comes from lpc's block,
        // so it is filled in before the message is applied.
        st.printing_enabled = c.printing;
        apply_state_message(message, st);
        // The 300 letters must come back cut to max_status_text.
        if (c.text)
            EXPECT_EQ(st.status_text, c.text);
        else
            EXPECT_EQ(st.status_text, std::string(max_status_text, 'm'));
        EXPECT_EQ(st.needs_attention, c.attention);
    }
}

TEST(CupsCancel, OutputAndExitStatusDecide)
{
    struct Case {
        std::vector<std::string> lines;
        int exit_status;
        cancel_status outcome;
    } cases[] = {
        {{}, 0, cancel_removed},
        {{}, 1, cancel_not_removed},
        {{}, 255, cancel_not_removed},
        {{"/usr/bin/lprm: Forbidden"}, 1, cancel_not_permitted},
        {{"lprm: Unauthorized"}, 1, cancel_not_permitted},
        {{"lprm: Job #999 does not exist."}, 1, cancel_not_removed},
        {{"lprm: Job #4 is already canceled - can't cancel."}, 1, cancel_not_removed},
        {{"lprm: Error - unknown destination \"nope\"."}, 1, cancel_invalid_printer},
        {{"lprm: The printer or class does not exist."}, 1, cancel_invalid_printer},
        // Something said on a clean exit is no silent success.
        {{"lprm: something else"}, 0, cancel_not_removed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.empty() ? "(silent)" : c.lines[0]);
        // The outcome starts as not removed and passes through each line. Only the end step can
        // turn silence into a removal, which is why it also gets the number of lines.
        cancel_status outcome = cancel_not_removed;
        for (const auto &line : c.lines)
            outcome = scan_cups_cancel_line(line, outcome);
        // A wait status holds the exit code in its second byte: exit 1 becomes 256. An unshifted 1
        // would mean death by signal 1.
        const int wait_status = c.exit_status << 8;
        EXPECT_EQ(cups_cancel_end(outcome, static_cast<int>(c.lines.size()), wait_status), c.outcome);
    }
    // A command killed by the time limit removed nothing that it said.
    EXPECT_EQ(cups_cancel_end(cancel_not_removed, 0, 9), cancel_not_removed);
    // No lines with status 0 would count as removed; -1 is no clean exit, so silence proves
    // nothing.
    EXPECT_EQ(cups_cancel_end(cancel_not_removed, 0, -1), cancel_not_removed);
    // The BSD reader goes by the lines alone: silence is no removal there.
    EXPECT_EQ(bsd_reader.cancel_end(cancel_not_removed, 0, 0), cancel_not_removed);
}

TEST(SpoolerPrintCommand, BsdLineUnchangedAndCupsTitledWithTheFileName)
{
    const std::string path = "/var/spool/quarn/pc1/report.txt.spl";
    // Both readers take the same five arguments, but BSD's line uses the client and user and
    // leaves out the file name, while the CUPS line does the reverse. The title there is
    // report.txt, without the .spl of the queued path.
    EXPECT_EQ(bsd_reader.print_command("lp", "pc1", "alice", "report.txt", path),
              std::string(QUARND_LPR) + " -Plp -Cpc1 -Jalice " + path);
    // CUPS's lp, which reports the id of the job it queued.
    EXPECT_EQ(cups_reader.print_command("lp", "pc1", "alice", "report.txt", path),
              std::string(QUARND_LP) + " -dlp -treport.txt " + path);
}

TEST(SpoolerPrintCommand, ReportedJobIdAsTheListingShowsIt)
{
    // CUPS drops the printer name only when it is not empty and digits alone follow the last
    // hyphen: my-printer-204 gives 204, but -5, lp- and lp-1a stay whole. BSD's reader returns
    // each id unchanged.
    struct Case {
        const char *reported, *cups, *bsd;
    } cases[] = {
        {"lp-17", "17", "lp-17"},
        {"my-printer-204", "204", "my-printer-204"},
        {"17", "17", "17"},
        {"", "", ""},
        {"lp-", "lp-", "lp-"},
        {"-5", "-5", "-5"},
        {"lp-1a", "lp-1a", "lp-1a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reported);
        EXPECT_EQ(cups_reader.listed_job_id(c.reported), c.cups);
        EXPECT_EQ(bsd_reader.listed_job_id(c.reported), c.bsd);
    }
    // What lp prints, through the line scan that every print command's
    // output passes.
    std::string job;
    bool refused = false;
    // The id must be lifted out of the sentence without the file count; trailing text would leave
    // it, like lp-1a above, with the printer name still on.
    scan_submit_line("request id is paused-42 (1 file(s))", job, refused);
    EXPECT_EQ(cups_listed_job_id(job), "42");
    EXPECT_FALSE(refused);
}

} // namespace
