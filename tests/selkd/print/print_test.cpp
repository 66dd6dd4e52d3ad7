// Printer table reader, spool file names, the inspection and rename of the
// spool file, and the print request decoder.
#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "print_job.h"
#include "printer_table.h"
#include "selkd_common.h"

namespace {

// Parses the text through an in-memory stream and returns a copy of the global printer_table.
// Clearing the table first makes the result depend on this text alone. The names stay in the table
// afterwards, which the lookup test relies on.
std::vector<std::string> names_of(const std::string &text)
{
    printer_table.clear();
    // fmemopen wants a writable buffer, but a stream opened with "r" does not modify it, so
    // casting the const away leaves the caller's string unchanged.
    std::FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    read_printcap_stream(f);
    std::fclose(f);
    return printer_table;
}

TEST(Printcap, NamesOfEachEntry)
{
    using V = std::vector<std::string>;
    // A name counts only once a '|' or ':' ends it: "a|b|c" without a colon gives a and b. An
    // empty name, as before the first colon of a capability line, is not entered.
    struct {
        const char *name;
        std::string text;
        V names;
    } cases[] = {
        {"one line, names then capabilities", "lp|laser:lp=/dev/lp0:sd=/var/spool/lpd:\n",
         V{"lp", "laser"}},
        {"continuation backslash after the last name", "lp|laser|\\\n\t:sd=/x:\\\n\t:lp=/y:\n",
         V{"lp", "laser"}},
        {"a description with blanks", "ps|PostScript printer in room 2:sh:\n",
         V{"ps", "PostScript printer in room 2"}},
        {"comments and leading blanks", "# lp|x:\n  \t# y:\n  lp:\n", V{"lp"}},
        {"a capability line", "  :lp=/dev/null:\n", V{}},
        {"no colon: the last piece is not taken", "a|b|c\n", V{"a", "b"}},
        {"several entries in file order", "b:\na|c:\n", V{"b", "a", "c"}},
        {"blank line", "\n", V{}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names_of(c.text), c.names);
    }
}

TEST(Printcap, LongLineIsReadInPieces)
{
    // 131 characters make the first piece, its name ends at the '|'; the
    // rest is a line of its own.
    std::string text = std::string(130, 'p') + "|q:\n";
    EXPECT_EQ(names_of(text), (std::vector<std::string>{std::string(130, 'p'), "q"}));
}

TEST(Printcap, TableHoldsAtMost500Names)
{
    std::string text;
    for (int i = 0; i < 600; ++i)
        text.append("p").append(std::to_string(i)).append(":\n");
    // The entries run from p0 to p599. With p499 last, the first 500 were kept and the later ones
    // dropped, not swapped in for older names.
    std::vector<std::string> names = names_of(text);
    ASSERT_EQ(names.size(), 500u);
    EXPECT_EQ(names.back(), "p499");
}

TEST(Printcap, KnownPrinterIsExactAndCaseSensitive)
{
    // The returned copy is ignored; the call is made to fill the table for the lookups below.
    names_of("lp|Laser:\n");
    EXPECT_TRUE(printer_known("Laser"));
    EXPECT_FALSE(printer_known("laser"));
    EXPECT_FALSE(printer_known("La"));
    EXPECT_TRUE(printer_known("lp"));
}

TEST(SpoolNames, FieldsAndPaths)
{
    // The extension is padded with zeros to at least three digits, so 7 becomes .007 while 1234
    // stays whole. A NUL inside the field ends the name, and the byte 0xc4 passes through the
    // lower-casing unchanged.
    struct {
        std::string file_field;
        std::int32_t extension;
        const char *path;
        const char *queued;
    } cases[] = {
        {"REPORT", 7, "/srv/sp/report.007", "/srv/sp/report.007queued"},
        {"Re-Port1", 1234, "/srv/sp/re-port1.1234", "/srv/sp/re-port1.1234queued"},
        {std::string("AB\0CD", 5), 0, "/srv/sp/ab.000", "/srv/sp/ab.000queued"},
        {"\xc4" "X", 12, "/srv/sp/\xc4x.012", "/srv/sp/\xc4x.012queued"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        print_request r{};
        file_name_from(reinterpret_cast<const unsigned char *>(c.file_field.data()),
                       c.file_field.size(), r.file);
        r.extension = c.extension;
        ASSERT_TRUE(build_spool_paths(&r, "/srv/sp"));
        EXPECT_STREQ(r.spool_path, c.path);
        EXPECT_STREQ(r.queued_path, c.queued);
    }
}

TEST(SpoolNames, PrinterField)
{
    // The name ends at the first blank or NUL, so the padding disappears and a field that starts
    // with a blank yields an empty name.
    struct {
        std::string field;
        const char *name;
    } cases[] = {
        {"lp         ", "lp"},
        {std::string("lp\0xx", 5), "lp"},
        {"abcdefghijk", "abcdefghijk"},
        {" lp", ""},
    };
    for (const auto &c : cases) {
        // The extra byte holds the terminating NUL of a name that fills the whole field.
        char out[print_printer_max + 1];
        printer_name_from(reinterpret_cast<const unsigned char *>(c.field.data()), c.field.size(),
                          out);
        EXPECT_STREQ(out, c.name);
    }
}

// Gives each test a fresh directory, so fixed names like report.007 cannot collide between tests.
// Giving files to other owners and creating a device node need root privileges.
class SpoolArea : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template must be a writable array; dir keeps a
        // copy after the array is gone.
        char name[] = "/tmp/selkd-spool-XXXXXX";
        dir = mkdtemp(name);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Builds a request by hand, without the decoder. The file name must already be in lower case
    // and fit the fixed-size field, since strcpy checks no length. A failed path build is reported
    // with EXPECT because ASSERT cannot be used in a function that returns a value.
    print_request request_for(const char *file, int extension)
    {
        print_request r{};
        std::strcpy(r.printer, "lp");
        std::strcpy(r.file, file);
        r.extension = extension;
        EXPECT_TRUE(build_spool_paths(&r, dir.c_str()));
        return r;
    }
    std::string dir;
};

TEST_F(SpoolArea, RegularFileIsQueuedWithItsOwner)
{
    std::ofstream(dir + "/report.007") << "text\n";
    ASSERT_EQ(chown((dir + "/report.007").c_str(), 0, 0), 0);
    print_request r = request_for("report", 7);
    prepare_print(&r);
    EXPECT_TRUE(r.queued);
    EXPECT_FALSE(std::filesystem::exists(dir + "/report.007"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/report.007queued"));
    EXPECT_EQ(r.owner_uid, 0u);
    EXPECT_EQ(r.owner_gid, 0u);
    EXPECT_TRUE(r.has_job_name);
    EXPECT_EQ(r.job_name, "root");

    // Asked again, there is no report.007 any more.
    print_request again = request_for("report", 7);
    prepare_print(&again);
    EXPECT_FALSE(again.queued);
}

TEST_F(SpoolArea, OwnerWithoutPasswordEntryHasNoJobName)
{
    std::ofstream(dir + "/a.001") << "x";
    // Two different ids, so that a mix-up of owner and group would show.
    ASSERT_EQ(chown((dir + "/a.001").c_str(), 54321, 54322), 0);
    print_request r = request_for("a", 1);
    prepare_print(&r);
    ASSERT_TRUE(r.queued);
    EXPECT_FALSE(r.has_job_name);
    EXPECT_EQ(r.owner_uid, 54321u);
    EXPECT_EQ(r.owner_gid, 54322u);
}

TEST_F(SpoolArea, AnythingButARegularFileIsMissing)
{
    // The link's target is a regular file, so an inspection that followed links would wrongly
    // accept it.
    std::ofstream(dir + "/target") << "secret";
    ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/link.001").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", (dir + "/dangling.001").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo.001").c_str(), 0666), 0);
    ASSERT_EQ(mkdir((dir + "/dir.001").c_str(), 0777), 0);
    ASSERT_EQ(mknod((dir + "/dev.001").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    for (const char *name : {"link", "dangling", "fifo", "dir", "dev", "absent"}) {
        SCOPED_TRACE(name);
        print_request r = request_for(name, 1);
        prepare_print(&r);
        EXPECT_FALSE(r.queued);
        // symlink_status looks at the entry itself. A plain exists() follows links and would
        // report a renamed dangling link as absent.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(
            dir + "/" + name + ".001queued")));
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link.001"));
}

TEST_F(SpoolArea, FailedRenameQueuesNothingButTracesTheOwner)
{
    // The queued name is taken by a directory that is not empty: the rename
    // fails, the file keeps its name and no job is started.
    std::ofstream(dir + "/busy.003") << "x";
    ASSERT_EQ(chown((dir + "/busy.003").c_str(), 0, 0), 0);
    std::filesystem::create_directory(dir + "/busy.003queued");
    std::ofstream(dir + "/busy.003queued/keep") << "y";
    print_request r = request_for("busy", 3);

    // Empties the buffer before descriptor 1 is redirected; otherwise earlier output could end up
    // in the capture.
    std::fflush(stdout);
    std::FILE *capture = std::tmpfile();
    int saved = dup(1);
    dup2(fileno(capture), 1);
    trace_level = 1;
    prepare_print(&r);
    trace_level = 0;
    // The trace may still sit in the stdout buffer, so it must be flushed while descriptor 1
    // points to the capture file.
    std::fflush(stdout);
    // Restored before the checks, so that their failure messages reach the real stdout.
    dup2(saved, 1);
    close(saved);
    std::string out;
    // The duplicated descriptor shares its file offset with capture, which therefore stands at the
    // end of the written text.
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;)
        out += static_cast<char>(c);
    std::fclose(capture);

    EXPECT_FALSE(r.queued);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/busy.003"));
    // Comparing the whole output also shows that level 1 traced nothing else to stdout here.
    EXPECT_EQ(out, "selkd: [xdr_print] jobname = root\n");
}

TEST_F(SpoolArea, NameWithSlashIsMissing)
{
    std::filesystem::create_directory(dir + "/sub");
    // The file exists and is regular, so only the slash in the name can be the reason for the
    // refusal.
    std::ofstream(dir + "/sub/x.001") << "x";
    print_request r = request_for("sub/x", 1);
    prepare_print(&r);
    EXPECT_FALSE(r.queued);
    EXPECT_TRUE(std::filesystem::exists(dir + "/sub/x.001"));
}

using Bytes = std::vector<unsigned char>;

// Appends the most significant byte first, as XDR requires: 7 becomes 00 00 00 07.
void put_u32(Bytes &b, std::uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<unsigned char>(v >> s));
}

// Writes the length, the bytes and zero padding up to a multiple of four: "REPORT" takes 4 + 6
// bytes and two of padding. Padding by the total size works because every item before it also
// ended on such a boundary.
void put_opaque(Bytes &b, const std::string &data)
{
    put_u32(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 4 != 0)
        b.push_back(0);
}

// Takes the bytes by value because xdrmem_create needs a writable pointer, so one buffer can be
// decoded repeatedly. Decoding has a side effect: a spool file that is found gets renamed.
bool decode(Bytes b, print_request *r)
{
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(b.data()), static_cast<u_int>(b.size()),
                  XDR_DECODE);
    bool ok = xdr_print(&xdrs, r);
    xdr_destroy(&xdrs);
    return ok;
}

TEST_F(SpoolArea, DecoderRenamesAndReportsNothingMissing)
{
    // The decoder gets no directory argument; it takes the spool directory from this global.
    std::snprintf(spool_dir, sizeof spool_dir, "%s", dir.c_str());
    std::ofstream(dir + "/report.007") << "x";
    Bytes b;
    put_opaque(b, "lp         ");
    put_opaque(b, "REPORT");
    put_u32(b, 7);
    print_request r{};
    ASSERT_TRUE(decode(b, &r));
    EXPECT_STREQ(r.printer, "lp");
    EXPECT_STREQ(r.file, "report");
    EXPECT_TRUE(r.queued);
    EXPECT_EQ(std::string(r.queued_path), dir + "/report.007queued");

    print_request missing{};
    // The same bytes decode again although the first pass renamed the file. A missing file shows
    // only in queued, not as a decoding failure.
    ASSERT_TRUE(decode(b, &missing));
    EXPECT_FALSE(missing.queued);

    Bytes bad;
    put_opaque(bad, "abcdefghijkl");  // 12 bytes: too long
    put_opaque(bad, "x");
    put_u32(bad, 1);
    print_request r2{};
    EXPECT_FALSE(decode(bad, &r2));
    // Both strings are valid here, but the extension's four bytes are absent, so decoding must
    // fail.
    Bytes cut;
    put_opaque(cut, "lp");
    put_opaque(cut, "x");
    print_request r3{};
    EXPECT_FALSE(decode(cut, &r3));
    // Resets the global, since TearDown removes the directory it names.
    spool_dir[0] = '\0';
}

} // namespace
