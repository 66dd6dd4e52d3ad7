// The exports file's lines: good ones become entries with their options,
// faulty ones are reported with the file, line and word and skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "exports.h"

namespace {

// Gives literal text to parse_exports and checks either the entry it becomes or the exact message
// it earns. Good and faulty lines are tables run one row at a time; the single tests after them
// cover links, line counting, the client limit, lookup by path and garbage. The parser looks at
// the real file system, so /usr, /usr/share and /etc must be directories on the machine that runs
// this. A GoodLine row pairs the text with the normalised path, the number of client words and the
// options of the first.
struct GoodLine {
    const char *text;
    const char *path;
    std::size_t clients;
    export_options first;   // options of the first client word
};

// Sets every field the comparison reads, so a row does not lean on the initial values of
// export_options.
export_options opts(bool rw, squash_mode squash, uid_t uid, gid_t gid, bool secure)
{
    export_options o;
    o.read_write = rw;
    o.squash = squash;
    o.anon_uid = uid;
    o.anon_gid = gid;
    o.secure = secure;
    return o;
}

// Spelled out instead of taken from a fresh export_options, so a change to the built-in defaults
// makes the rows fail instead of moving along with it.
const export_options defaults = opts(false, squash_mode::root, 65534, 65534, true);

void PrintTo(const GoodLine &c, std::ostream *out) { *out << c.text; }

class ExportsGoodLine : public testing::TestWithParam<GoodLine> {};

TEST_P(ExportsGoodLine, BecomesAnEntryWithItsOptions) {
    const GoodLine &c = GetParam();
    std::vector<std::string> messages;
    auto table = parse_exports(c.text, "/etc/nfs2d.exports", messages);
    ASSERT_TRUE(table);
    EXPECT_TRUE(messages.empty()) << messages[0];
    ASSERT_EQ(table->entries.size(), 1u);
    const export_entry &e = table->entries[0];
    EXPECT_EQ(e.path, c.path);
    // Must stop the test on a mismatch, as the first client is read right after. Later clients are
    // only counted, and their options are not compared.
    ASSERT_EQ(e.clients.size(), c.clients);
    const export_options &o = e.clients[0].options;
    EXPECT_EQ(o.read_write, c.first.read_write);
    EXPECT_EQ(o.squash, c.first.squash);
    EXPECT_EQ(o.anon_uid, c.first.anon_uid);
    EXPECT_EQ(o.anon_gid, c.first.anon_gid);
    EXPECT_EQ(o.secure, c.first.secure);
    EXPECT_GE(e.root_fd, 0);
    struct stat st {};
    ASSERT_EQ(stat(c.path, &st), 0);
    // Device and inode must be those that stat finds for the normalised path, which ties the entry
    // to the directory itself and not just to its name.
    EXPECT_EQ(e.device, st.st_dev);
    EXPECT_EQ(e.inode, st.st_ino);
    EXPECT_EQ(e.line, 1u);
}

INSTANTIATE_TEST_SUITE_P(Lines, ExportsGoodLine, testing::Values(
    GoodLine{"/usr *", "/usr", 1, defaults},
    GoodLine{"/usr *()", "/usr", 1, defaults},
    GoodLine{"/usr *(rw)", "/usr", 1, opts(true, squash_mode::root, 65534, 65534, true)},
    GoodLine{"/usr 10.0.0.1(rw,no_root_squash,insecure)", "/usr", 1,
             opts(true, squash_mode::none, 65534, 65534, false)},
    GoodLine{"/usr 10.0.0.0/8(all_squash,anonuid=1000,anongid=100)", "/usr", 1,
             opts(false, squash_mode::all, 1000, 100, true)},
    GoodLine{"/usr 10.0.0.0/255.255.0.0(ro,secure,root_squash)", "/usr", 1, defaults},
    GoodLine{"/usr fe80::/10(rw) ::1 *(ro)", "/usr", 3, opts(true, squash_mode::root, 65534, 65534, true)},
    GoodLine{"/usr localhost(rw)", "/usr", 1, opts(true, squash_mode::root, 65534, 65534, true)},
    GoodLine{"//usr//share/ *(rw,ro)", "/usr/share", 1, defaults},
    GoodLine{"\"/usr\" 127.0.0.1", "/usr", 1, defaults},
    GoodLine{"  /usr\t* # a comment", "/usr", 1, defaults},
    GoodLine{"/usr 10.1.0.0/16(rw) \\\n   10.2.0.0/16(ro)", "/usr", 2,
             opts(true, squash_mode::root, 65534, 65534, true)},
    GoodLine{"/ *(anonuid=0,anongid=0)", "/", 1, opts(false, squash_mode::root, 0, 0, true)}));

struct BadLine {
    const char *text;
    const char *message;    // exactly as reported
};

void PrintTo(const BadLine &c, std::ostream *out) { *out << c.text; }

class ExportsBadLine : public testing::TestWithParam<BadLine> {};

// Each faulty line sits between two good ones, which are still served.
TEST_P(ExportsBadLine, IsReportedAndSkippedAndTheOthersKept) {
    const BadLine &c = GetParam();
    std::string text = "/usr *\n";
    text += c.text;
    text += "\n/etc 10.0.0.1\n";
    std::vector<std::string> messages;
    auto table = parse_exports(text, "/etc/nfs2d.exports", messages);
    ASSERT_TRUE(table);
    // One faulty line earns exactly one message.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], c.message);
    ASSERT_EQ(table->entries.size(), 2u);
    EXPECT_EQ(table->entries[0].path, "/usr");
    EXPECT_EQ(table->entries[1].path, "/etc");
    EXPECT_EQ(table->entries[1].line, 3u);
}

INSTANTIATE_TEST_SUITE_P(Lines, ExportsBadLine, testing::Values(
    BadLine{"/usr/share *(rw,sync)", "/etc/nfs2d.exports:2: unknown option: 'sync'"},
    BadLine{"/usr/share *(rw,)", "/etc/nfs2d.exports:2: unknown option: '(empty)'"},
    BadLine{"/usr/share *(anonuid=-1)", "/etc/nfs2d.exports:2: unknown option: 'anonuid=-1'"},
    BadLine{"/usr/share *(anonuid=4294967295)", "/etc/nfs2d.exports:2: unknown option: 'anonuid=4294967295'"},
    BadLine{"/usr/share *(anongid=)", "/etc/nfs2d.exports:2: unknown option: 'anongid='"},
    BadLine{"/usr/share *(rw", "/etc/nfs2d.exports:2: bad option list: '*(rw'"},
    BadLine{"/usr/share *(rw)x", "/etc/nfs2d.exports:2: bad option list: '*(rw)x'"},
    BadLine{"/usr/share (rw)", "/etc/nfs2d.exports:2: options without a client (write *(...) for every client): '(rw)'"},
    BadLine{"/usr/share 10.0.0.0/33", "/etc/nfs2d.exports:2: bad prefix or netmask: '10.0.0.0/33'"},
    BadLine{"/usr/share 10.0.0.0/255.0.255.0", "/etc/nfs2d.exports:2: bad prefix or netmask: '10.0.0.0/255.0.255.0'"},
    BadLine{"/usr/share ::1/129", "/etc/nfs2d.exports:2: bad prefix or netmask: '::1/129'"},
    BadLine{"/usr/share 10.0.0/8", "/etc/nfs2d.exports:2: bad network address: '10.0.0/8'"},
    BadLine{"/usr/share @pcs", "/etc/nfs2d.exports:2: client form not supported: '@pcs'"},
    BadLine{"/usr/share *.example.com", "/etc/nfs2d.exports:2: client form not supported: '*.example.com'"},
    BadLine{"/usr/share pc_1", "/etc/nfs2d.exports:2: bad client: 'pc_1'"},
    BadLine{"/usr/share", "/etc/nfs2d.exports:2: no client named: '/usr/share'"},
    BadLine{"usr/share *", "/etc/nfs2d.exports:2: path not absolute or not in normal form: 'usr/share'"},
    BadLine{"/usr/../etc *", "/etc/nfs2d.exports:2: path not absolute or not in normal form: '/usr/../etc'"},
    BadLine{"/usr/./share *", "/etc/nfs2d.exports:2: path not absolute or not in normal form: '/usr/./share'"},
    BadLine{"/no-such-directory-here *", "/etc/nfs2d.exports:2: no such directory: '/no-such-directory-here'"},
    BadLine{"/etc/passwd *", "/etc/nfs2d.exports:2: not a directory: '/etc/passwd'"},
    BadLine{"/usr/ *(rw)", "/etc/nfs2d.exports:2: exported twice: '/usr'"},
    BadLine{"\"/usr/share *", "/etc/nfs2d.exports:2: unterminated quote: '\"/usr/share *'"}));

// Merged /usr makes /bin a symbolic link: an export path never follows one.
TEST(ExportsPath, SymbolicLinkInThePathIsRefused) {
    struct stat st {};
    // lstat looks at the link itself where stat would follow it. On a system where /bin is a real
    // directory there is nothing to refuse, so the test is skipped.
    if (lstat("/bin", &st) != 0 || !S_ISLNK(st.st_mode)) GTEST_SKIP() << "/bin is not a link here";
    std::vector<std::string> messages;
    auto table = parse_exports("/bin/ *\n", "x", messages);
    ASSERT_EQ(messages.size(), 1u);
    // The message shows /bin without its slash: a trailing slash, which normally makes the system
    // follow a link, does not get the path accepted.
    EXPECT_EQ(messages[0], "x:1: symbolic link in the path: '/bin'");
    EXPECT_TRUE(table->entries.empty());
}

TEST(ExportsText, CommentsBlankLinesAndLineNumbersAfterContinuations) {
    std::vector<std::string> messages;
    // Counting physical lines: 1 heading, 2 empty, 3 and 4 one joined entry, 5 blanks, 6 the
    // unknown option, 7 the last entry. A joined entry keeps the number of its first line, and
    // both its lines count for what follows.
    auto table = parse_exports("# heading\n\n/usr 10.1.0.0/16 \\\n 10.2.0.0/16\n   \n/etc *(bogus)\n/usr/share *\n",
                               "f", messages);
    ASSERT_EQ(table->entries.size(), 2u);
    EXPECT_EQ(table->entries[0].line, 3u);
    EXPECT_EQ(table->entries[1].line, 7u);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "f:6: unknown option: 'bogus'");
}

TEST(ExportsText, TooManyClientsOnALineIsRefused) {
    std::string line = "/usr";
    for (unsigned i = 0; i <= max_clients_per_export; ++i)
        line += " 10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    std::vector<std::string> messages;
    auto table = parse_exports(line, "f", messages);
    // The whole line is dropped; the clients up to the limit are not kept.
    EXPECT_TRUE(table->entries.empty());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("too many clients"), std::string::npos);
}

TEST(ExportsText, FindExportTakesTheNormalisedPath) {
    std::vector<std::string> messages;
    // One export may lie inside another, and each gets its own entry.
    auto table = parse_exports("/usr *\n/usr/share *\n", "f", messages);
    ASSERT_NE(find_export(*table, "/usr/share"), nullptr);
    EXPECT_EQ(find_export(*table, "/usr/share")->path, "/usr/share");
    // Lookup needs the whole path to be equal: neither a leading part of an entry's path nor a
    // parent directory finds it.
    EXPECT_EQ(find_export(*table, "/usr/shar"), nullptr);
    EXPECT_EQ(find_export(*table, "/"), nullptr);
}

TEST(ExportsText, GarbageNeverCrashesAndIsReported) {
    // Each string is a single line, so one message is expected even where several things are wrong
    // with it. Quotes, accepted around a path, are refused around a client word.
    const std::vector<std::string> garbage = {"\x01\x02\x03", "/usr \"*\"", "/usr *((rw))", "/usr *(rw))",
                                              ")(", "/usr *(\xff)", std::string(20000, 'a')};
    for (const std::string &g : garbage) {
        std::vector<std::string> messages;
        auto table = parse_exports(g, "f", messages);
        ASSERT_TRUE(table);
        EXPECT_TRUE(table->entries.empty()) << g;
        EXPECT_EQ(messages.size(), 1u) << g;
    }
}

} // namespace
