// Unit tests of the dummy check's setting: the method and cost of most of
// the host's hashes, made by the system's crypt, and never a user's hash.
#include <gtest/gtest.h>
#include <crypt.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dummy_setting.h"

namespace {

// A hash of `password` made by the system's crypt with a fresh salt of the
// method `prefix` ("$6$", "$y$", ...) and cost `count` (0: its default).
std::string hash(const char *prefix, unsigned long count = 0, const char *password = "secret")
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn(prefix, count, nullptr, 0, setting, sizeof setting), nullptr) << prefix;
    crypt_data data{};
    const char *h = crypt_rn(password, setting, &data, sizeof data);
    return h != nullptr ? h : "";
}

std::vector<std::string> many(int n, const char *prefix, unsigned long count = 0)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(hash(prefix, count));
    return out;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(DummySetting, TakesTheMethodAndCostThatMostHashesUse)
{
    char default_setting[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn(nullptr, 0, nullptr, 0, default_setting, sizeof default_setting), nullptr);
    const std::string default_method = std::string(default_setting).substr(0, 3);
    const struct {
        const char *why;
        std::vector<std::string> hashes;
        std::string method;   // the setting begins with it
    } cases[] = {
        {"all SHA-512", many(4, "$6$"), "$6$"},
        {"SHA-512 outnumbers yescrypt", joined({many(2, "$y$"), many(3, "$6$")}), "$6$"},
        {"locked and empty fields do not count",
         joined({{"!", "*", "", "!$6$x$y", "x"}, many(1, "$y$"), {"!!", "*LK*"}}), "$y$"},
        {"a cost counts apart", joined({many(2, "$6$"), many(3, "$6$", 9000)}), "$6$rounds=9000$"},
        {"MD5", joined({many(3, "$1$"), many(1, "$6$")}), "$1$"},
        {"bcrypt with its cost", joined({many(2, "$2b$", 5), many(1, "$6$")}), "$2b$05$"},
        {"nothing usable: the system's default", {"!", "*"}, default_method},
        {"no hashes at all", {}, default_method},
    };
    for (const auto &c : cases) {
        const std::string setting = dummy_setting_from(c.hashes);
        EXPECT_EQ(setting.rfind(c.method, 0), 0u) << c.why << ": " << setting;
        // crypt does its whole work on it, and the result is not a user's hash.
        crypt_data data{};
        const char *h = crypt_rn("guess", setting.c_str(), &data, sizeof data);
        ASSERT_NE(h, nullptr) << c.why;
        EXPECT_NE(h[0], '*') << c.why;
        for (const std::string &user : c.hashes) {
            EXPECT_NE(setting, user) << c.why;
            EXPECT_NE(std::string(h), user) << c.why;
        }
    }
}

TEST(DummySetting, ReadsThePasswordFieldsOfAnAccountFile)
{
    const std::string path = std::filesystem::temp_directory_path() / "dummy-setting-shadow";
    std::ofstream(path) << "root:*:19000:0:99999:7:::\n"
                           "alice:$6$abc$def:19000::::::\n"
                           "bob::19000::::::\n"
                           "broken line without fields\n"
                           "carol:$y$j9T$s$h";
    EXPECT_EQ(hashes_in(path.c_str()), (std::vector<std::string>{"*", "$6$abc$def", "", "$y$j9T$s$h"}));
    std::filesystem::remove(path);
    EXPECT_TRUE(hashes_in(path.c_str()).empty());
}

} // namespace
