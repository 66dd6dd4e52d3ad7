// Unit tests of the credential logic that needs no account database:
// descrambling, the user-id and shell rules, shadow aging, the crypt
// comparison and the login accounting record.
#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utmp.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "auth.h"

namespace {

// Scrambles as the PC client does: each byte XORed with the shared constant.
std::string scramble(const std::string &clear, unsigned char key = 0x5B)
{
    // XOR undoes itself, so this one function gives the bytes a client would send. A '[' in the
    // clear text equals the default key and becomes a zero byte, which would cut the string short
    // once it is passed on through c_str().
    std::string out;
    for (unsigned char c : clear)
        out.push_back(static_cast<char>(c ^ key));
    return out;
}

std::string descrambled(const std::string &scrambled, std::size_t size = clear_password_size)
{
    // One byte more than the callee is told about: the extra 'Z' at index size must survive the
    // call. The filler is not zero, so a missing terminator shows up as trailing Z's instead of
    // being hidden by cleared memory.
    std::vector<char> buffer(size + 1, 'Z');
    descramble_text(scrambled.c_str(), buffer.data(), size);
    EXPECT_EQ(buffer[size], 'Z') << "wrote past the buffer";
    return buffer.data();
}

TEST(QuarndDescramble, TurnsClientBytesBackIntoText)
{
    struct Case {
        std::string scrambled;
        std::string clear;
        const char *why;
    } cases[] = {
        {scramble("alice"), "alice", "plain name"},
        {scramble("S3cr3t!pw"), "S3cr3t!pw", "mixed characters"},
        {"", "", "empty"},
        // A byte equal to the constant descrambles to 0 and ends the text.
        {scramble("ab") + "\x5B" + scramble("cd"), "ab", "zero in the middle"},
        // Only 7 bits are kept: 0xDB ^ 0x5B = 0x80 -> 0, ends the text;
        // 0xBA ^ 0x5B = 0xE1 -> 'a'.
        {scramble("x") + "\xBA", "xa", "high bit dropped"},
        {scramble("x") + "\xDB" + scramble("y"), "x", "high bit only"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(descrambled(c.scrambled), c.clear) << c.why;
}

TEST(QuarndDescramble, StaysWithinTheClearBuffer)
{
    // 40 characters are cut to 32, while exactly 32 pass whole. The terminator has to fit inside
    // clear_name_size as well, or the guard byte in descrambled() is overwritten.
    const std::string long_name = scramble(std::string(40, 'n'));
    EXPECT_EQ(descrambled(long_name, clear_name_size), std::string(32, 'n'));
    EXPECT_EQ(descrambled(scramble(std::string(32, 'q')), clear_name_size), std::string(32, 'q'));
}

class QuarndUidRule : public ::testing::Test {
protected:
    // uid_ranges is global state, and a count of 0 selects the built-in default rule. Resetting
    // the count is enough, since entries beyond it are not meant to be consulted; doing it again
    // in TearDown keeps one test's ranges out of the next.
    void SetUp() override { uid_ranges.count = 0; }
    void TearDown() override { uid_ranges.count = 0; }
};

TEST_F(QuarndUidRule, DefaultAllows101To60002)
{
    struct Case {
        int32_t uid;
        bool allowed;
    } cases[] = {{0, false},    {1, false},     {100, false}, {101, true},  {1000, true},
                 {60002, true}, {60003, false}, {-2, false},  {-1, false},  {65534, false}};
    for (const Case &c : cases)
        EXPECT_EQ(uid_permitted(c.uid), c.allowed) << c.uid;
}

TEST_F(QuarndUidRule, ConfiguredRangesReplaceTheDefault)
{
    // Both ends of a range are inclusive, so {700, 700} admits exactly one id. The last case, 101,
    // passes under the default rule but must fail here, which shows that configured ranges replace
    // the default and do not add to it.
    uid_ranges.ranges[0] = {500, 600};
    uid_ranges.ranges[1] = {700, 700};
    uid_ranges.count = 2;
    struct Case {
        int32_t uid;
        bool allowed;
    } cases[] = {{500, true}, {550, true},  {600, true},  {601, false},
                 {650, false}, {700, true}, {701, false}, {101, false}};
    for (const Case &c : cases)
        EXPECT_EQ(uid_permitted(c.uid), c.allowed) << c.uid;
}

TEST_F(QuarndUidRule, NegativeRangesCompareSigned)
{
    // Compared as unsigned, -5 would become 4294967291, above the upper end 3, and the range would
    // admit nothing. The ids 4 and -6 lie just outside the two ends.
    uid_ranges.ranges[0] = {-5, 3};
    uid_ranges.count = 1;
    EXPECT_TRUE(uid_permitted(-2));
    EXPECT_TRUE(uid_permitted(0));
    EXPECT_FALSE(uid_permitted(4));
    EXPECT_FALSE(uid_permitted(-6));
}

TEST(QuarndShellRule, LastTwoCharactersMustBeSh)
{
    // The rule looks at the ending only and is case-sensitive. "h" is too short to hold two
    // characters and is refused, whereas an empty or null shell counts as permitted.
    struct Case {
        const char *shell;
        bool allowed;
    } cases[] = {{"/bin/sh", true},    {"/bin/csh", true},     {"/bin/bash", true},
                 {"sh", true},         {"h", false},           {"/bin/false", false},
                 {"/sbin/nologin", false}, {"/bin/SH", false}, {"/bin/shx", false},
                 {"", true},           {nullptr, true}};
    for (const Case &c : cases)
        EXPECT_EQ(shell_permitted(c.shell), c.allowed) << (c.shell ? c.shell : "(none)");
}

TEST(QuarndAging, RulesAndMessages)
{
    // Days are plain numbers handed to the check, so the results do not depend on the clock.
    const long today = 20000;
    const char *expired = "This account may no longer be used.";
    const char *pw_expired = "The password for this account has expired.";
    const char *warning = "The password for this account will shortly expire. Please change it.";
    struct Case {
        // The password limit is last change + max, and the limit day itself is still allowed. With
        // a change at today - 27, max 30 and warn 7, the limit is today + 3 and the warning start
        // is today - 4, already past, so the message appears. With today - 23 the start falls on
        // today, and no warning is given yet.
        account_aging aging;  // last change, max, warn, expire
        bool allowed;
        const char *message;
        const char *why;
    } cases[] = {
        {{-1, -1, -1, -1}, true, nullptr, "nothing set"},
        {{today - 10, -1, -1, today - 1}, false, expired, "expired yesterday"},
        {{today - 10, -1, -1, today}, true, nullptr, "expires today"},
        {{today - 10, -1, -1, 0}, true, nullptr, "expiry 0"},
        {{today - 10, -1, -1, -1}, true, nullptr, "expiry -1"},
        {{today - 30, 30, -1, -1}, true, nullptr, "limit is today"},
        {{today - 31, 30, -1, -1}, false, pw_expired, "limit was yesterday"},
        {{today - 27, 30, 7, -1}, true, warning, "limit in 3 days, warn 7"},
        {{today - 20, 30, 7, -1}, true, nullptr, "limit in 10 days, warn 7"},
        {{today - 23, 30, 7, -1}, true, nullptr, "limit minus warn is today"},
        {{today - 30, 30, 0, -1}, true, nullptr, "warn 0 on the last day"},
        {{today - 29, 30, 0, -1}, true, nullptr, "warn 0 the day before"},
        {{today - 1000, -1, 7, -1}, true, nullptr, "max -1: no age rule"},
        {{today - 1000, 0, 7, -1}, true, nullptr, "max 0: no age rule"},
        {{0, 30, -1, -1}, false, pw_expired, "last change 0"},
        {{today - 10, 30, 7, today - 1}, false, expired, "expiry comes first"},
        {{LONG_MAX - 5, 30, 7, -1}, true, nullptr, "sum overflows"},
        {{today - 27, 30, LONG_MAX, -1}, true, warning, "huge warning period"},
    };
    for (const Case &c : cases) {
        // A non-null start value proves that the check stores a null pointer when it has nothing
        // to say, rather than leaving the caller's variable untouched.
        const char *message = "unset";
        EXPECT_EQ(check_account_aging(c.aging, today, &message), c.allowed) << c.why;
        if (c.message == nullptr)
            EXPECT_EQ(message, nullptr) << c.why;
        else
            EXPECT_STREQ(message, c.message) << c.why;
    }
}

std::string system_hash(const char *prefix, const std::string &password)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A count of 0 takes the method's default cost, and null random bytes let the library fetch
    // its own salt. An empty prefix selects traditional DES.
    if (crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting) == nullptr)
        return "";
    crypt_data data = {};
    const char *hash = crypt_r(password.c_str(), setting, &data);
    // The result of crypt_r points into the local data object, so it has to be copied into the
    // returned string before that object goes away.
    return hash != nullptr ? hash : "";
}

TEST(QuarndPasswordCheck, EachHashMethod)
{
    for (const char *prefix : {"$y$", "$6$", "$5$", "$1$", "$2b$", ""}) {
        const std::string hash = system_hash(prefix, "Tr1cky pass");
        ASSERT_FALSE(hash.empty()) << prefix;
        // crypt can report failure with a string beginning with '*' instead of null, so a
        // non-empty result alone does not prove that a hash was made.
        ASSERT_NE(hash[0], '*') << prefix;
        EXPECT_TRUE(password_matches("Tr1cky pass", hash.c_str())) << hash;
        // Traditional DES looks at the first 8 characters only.
        EXPECT_FALSE(password_matches("tr1cky pass", hash.c_str())) << hash;
        // The two passwords differ only in the 11th character. DES sees "Tr1cky p" for both and
        // accepts; the other methods must refuse.
        EXPECT_EQ(password_matches("Tr1cky pasS", hash.c_str()), prefix[0] == '\0') << hash;
        EXPECT_FALSE(password_matches("", hash.c_str())) << hash;
    }
}

TEST(QuarndPasswordCheck, FieldsThatNeverMatch)
{
    for (const char *field : {"x", "*", "!", "!!", "*0", "*1", "!$6$abc$def"}) {
        EXPECT_FALSE(password_matches("x", field)) << field;
        // Using the field as its own password catches a comparison that would accept equal plain
        // text.
        EXPECT_FALSE(password_matches(field, field)) << field;
        EXPECT_FALSE(password_matches("", field)) << field;
    }
    // A typed password against an empty field: refused before crypt.
    EXPECT_FALSE(password_matches("anything", ""));
}

TEST(QuarndLoginRecordLayout, LayoutReadByTheSystemsOwnRecord)
{
    // Ties the constant to the platform's own struct, so the memcpy below fills u exactly.
    static_assert(sizeof(struct utmp) == login_record_size);
    unsigned char record[login_record_size];
    // Filling with 0xEE first exposes any byte that fill_login_record leaves unwritten.
    std::memset(record, 0xEE, sizeof record);
    fill_login_record(record, "alice", "pc17.example.org", 1700000000);

    struct utmp u;
    std::memcpy(&u, record, sizeof u);
    EXPECT_EQ(u.ut_type, 0);
    EXPECT_EQ(u.ut_pid, 0);
    // The text fields need not end in a zero when full, so strnlen bounds each read by the field's
    // size.
    EXPECT_EQ(std::string(u.ut_line, strnlen(u.ut_line, sizeof u.ut_line)), "QUARN");
    EXPECT_EQ(std::string(u.ut_user, strnlen(u.ut_user, sizeof u.ut_user)), "alice");
    EXPECT_EQ(std::string(u.ut_host, strnlen(u.ut_host, sizeof u.ut_host)), "pc17.example.org");
    EXPECT_EQ(u.ut_tv.tv_sec, 1700000000);
    EXPECT_EQ(u.ut_tv.tv_usec, 0);

    // Everything but the four fields is zero.
    unsigned char expected[login_record_size] = {};
    // The offsets are those of ut_line (8), ut_user (44), ut_host (76) and the seconds of ut_tv
    // (340), written out as numbers to pin the byte layout independently of the struct.
    std::memcpy(expected + 8, "QUARN", 5);
    std::memcpy(expected + 44, "alice", 5);
    std::memcpy(expected + 76, "pc17.example.org", 16);
    const int32_t when = 1700000000;
    std::memcpy(expected + 340, &when, 4);
    EXPECT_EQ(std::memcmp(record, expected, sizeof record), 0);
}

TEST(QuarndLoginRecordLayout, LongNamesFillTheirFields)
{
    unsigned char record[login_record_size];
    const std::string name(32, 'u');
    const std::string host(300, 'h');
    fill_login_record(record, (name + "extra").c_str(), host.c_str(), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(record + 44), 32), name);
    // The user field covers bytes 44 to 75, so a 32-character name leaves no room for a
    // terminator.
    EXPECT_EQ(record[76 - 1], 'u') << "user field ends right before the host";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(record + 76), 256), std::string(256, 'h'));
    // The host field ends at 76 + 256 = 332 and the time starts at 340. The bytes between must
    // stay zero, which a host copied beyond its 256 characters would break.
    for (std::size_t i = 332; i < 340; ++i)
        EXPECT_EQ(record[i], 0) << i;
}

class QuarndWtmpAppend : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/quarnd-auth-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The error_code overload reports a failed cleanup without throwing out of TearDown.
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
};

TEST_F(QuarndWtmpAppend, AppendsToAnExistingFileOnly)
{
    unsigned char a[login_record_size], b[login_record_size];
    fill_login_record(a, "one", "host-a", 1);
    fill_login_record(b, "two", "host-b", 2);

    const std::string missing = dir + "/missing";
    append_login_record(missing.c_str(), a);
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "the file must not be created";

    const std::string path = dir + "/wtmp";
    // The temporary stream is closed at the end of this statement, so the block of P's is in the
    // file before the first append.
    std::ofstream(path, std::ios::binary) << std::string(login_record_size, 'P');
    append_login_record(path.c_str(), a);
    append_login_record(path.c_str(), b);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Stops the test on a wrong size, because the comparisons below read at fixed offsets up to
    // the end of the third record. The old block must come first, then a, then b.
    ASSERT_EQ(content.size(), 3 * login_record_size);
    EXPECT_EQ(content.substr(0, login_record_size), std::string(login_record_size, 'P'));
    EXPECT_EQ(std::memcmp(content.data() + login_record_size, a, login_record_size), 0);
    EXPECT_EQ(std::memcmp(content.data() + 2 * login_record_size, b, login_record_size), 0);
}

}  // namespace
