// Credential descrambling, the device-name rule and the user/password split.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "credentials.h"
#include "selkd_settings.h"

namespace {

// The client's side, written out independently: each scrambled byte is the
// clear byte XORed with the scrambled byte before it (the seed for the first).
std::vector<unsigned char> scramble(const std::string &clear, unsigned char seed)
{
    std::vector<unsigned char> out;
    unsigned char p = seed;
    for (unsigned char c : clear) {
        unsigned char s = static_cast<unsigned char>(c ^ p);
        out.push_back(s);
        p = s;
    }
    return out;
}

TEST(Descramble, UndoesTheChainedXor)
{
    // The literal is split after \x02 because the a of alice would otherwise be read as a further
    // hex digit. The length is given since the text holds NULs: 2 + 5 + 1 + 6 + 1 = 15.
    const std::string clear("\x01\x02" "alice\0secret\0", 15);
    // The seed is a build setting, so the fixed values are compared only when it has its default;
    // the round trip below holds for any seed.
    std::vector<unsigned char> s = scramble(clear, SELKD_CREDENTIAL_SEED);
    // Known first bytes: seed 0x3C by default.
    if (SELKD_CREDENTIAL_SEED == 0x3C) {
        EXPECT_EQ(s[0], 0x01 ^ 0x3C);
        EXPECT_EQ(s[1], 0x02 ^ s[0]);
    }
    unsigned char out[64];
    descramble(s.data(), s.size(), SELKD_CREDENTIAL_SEED, out);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), s.size()), clear);
}

// Feeds chosen scrambled bytes, so an error shared by both directions cannot cancel out as it
// could in the round trip. Chaining on the clear byte would give 0x20 ^ 0x2C = 0x0C in second
// place instead of 0x30.
TEST(Descramble, EachClearByteDependsOnTheScrambledBytesOnly)
{
    const unsigned char s[] = {0x10, 0x20, 0x30};
    unsigned char out[3];
    descramble(s, 3, 0x3C, out);
    EXPECT_EQ(out[0], 0x10 ^ 0x3C);
    EXPECT_EQ(out[1], 0x20 ^ 0x10);
    EXPECT_EQ(out[2], 0x30 ^ 0x20);
}

// A field as received and the name it must give; the name is compared only where ok is true.
struct DeviceCase {
    const char *name;
    std::string field;
    bool ok;
    const char *device;
};

// The name ends at the first space or after eleven bytes, whichever comes first. A NUL makes the
// field invalid only if it lies before that end.
TEST(DeviceName, FieldRules)
{
    const DeviceCase cases[] = {
        {"four letters and seven spaces", "lpt1       ", true, "lpt1"},
        {"twelve bytes lose the twelfth", "abcdefghijkl", true, "abcdefghijk"},
        {"four bytes, no space", "lpt1", true, "lpt1"},
        {"empty", "", true, ""},
        {"leading space", " lp", true, ""},
        {"NUL padding", std::string("lp\0\0\0\0\0\0\0\0\0", 11), false, ""},
        {"NUL after the first space is not looked at", std::string("lp \0", 4), true, "lp"},
        {"NUL in the twelfth byte does not count", std::string("abcdefghijk\0", 12), true,
         "abcdefghijk"},
    };
    for (const DeviceCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand, so the rows that expect an empty name pass only if the function
        // writes the terminator itself.
        char out[device_field_max] = "junk";
        bool ok = device_name_from(reinterpret_cast<const unsigned char *>(c.field.data()),
                                   c.field.size(), out);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_STREQ(out, c.device);
        }
    }
}

struct SplitCase {
    const char *name;
    std::string clear;
    const char *user;
    const char *password;
};

// The first two bytes are skipped, the user runs to the first NUL and the password to the next one
// or to the end of the data. Input too short for a part gives an empty string.
TEST(SplitCredentials, BoundedWithinTheReceivedBytes)
{
    const SplitCase cases[] = {
        {"both terminated", std::string("xxalice\0pw\0", 11), "alice", "pw"},
        {"password not terminated", std::string("xxalice\0pw", 10), "alice", "pw"},
        {"no NUL at all", "xxalice", "alice", ""},
        {"empty password", std::string("xxbob\0\0", 7), "bob", ""},
        {"bytes after the password are ignored", std::string("xxbob\0pw\0zzz", 12), "bob", "pw"},
        {"fewer than two bytes", "x", "", ""},
        {"exactly two bytes", "xy", "", ""},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.name);
        // One byte more than the longest credentials, which leaves room for a terminator.
        char user[credentials_max + 1];
        char password[credentials_max + 1];
        split_credentials(reinterpret_cast<const unsigned char *>(c.clear.data()),
                          c.clear.size(), user, password);
        EXPECT_STREQ(user, c.user);
        EXPECT_STREQ(password, c.password);
    }
}

TEST(SplitCredentials, SixtyFourBytesWithoutNul)
{
    // 2 + 62 = 64 bytes: the user takes everything after the first two and nothing is left for the
    // password.
    std::string clear = "xx" + std::string(62, 'u');
    char user[credentials_max + 1];
    char password[credentials_max + 1];
    split_credentials(reinterpret_cast<const unsigned char *>(clear.data()), clear.size(), user,
                      password);
    EXPECT_EQ(std::string(user), std::string(62, 'u'));
    EXPECT_STREQ(password, "");
}

TEST(WipeMemory, ClearsEveryByte)
{
    char secret[16];
    // Starts from nonzero bytes, so the zeros found afterwards must come from the wipe.
    std::memset(secret, 'p', sizeof secret);
    wipe_memory(secret, sizeof secret);
    for (char c : secret)
        EXPECT_EQ(c, '\0');
}

} // namespace
